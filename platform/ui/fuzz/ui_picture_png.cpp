// Bitmaps read from PNG streams: never a crash or a read outside the input; an image that reads
// reads the same twice and is refused once its last byte is cut.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/com_ptr.h"
#include "platform/ui_picture.h"

namespace {

Gdiplus::Status Read(const std::uint8_t* data, std::size_t size, UINT* width, UINT* height)
{
    platform::com::ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (size) stream->Write(data, static_cast<ULONG>(size), nullptr);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::unique_ptr<Gdiplus::Bitmap> bitmap(Gdiplus::Bitmap::FromStream(stream.Get()));
    *width = bitmap->GetWidth();
    *height = bitmap->GetHeight();
    return bitmap->GetLastStatus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ULONG_PTR token = [] {
        ULONG_PTR t = 0;
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&t, &input, nullptr);
        return t;
    }();
    (void)token;
    UINT width = 0, height = 0;
    if (Read(data, size, &width, &height) != Gdiplus::Ok) return 0;
    UINT again = 0, againHeight = 0;
    if (Read(data, size, &again, &againHeight) != Gdiplus::Ok || again != width || againHeight != height)
        __builtin_trap();
    if (size > 0 && Read(data, size - 1, &again, &againHeight) == Gdiplus::Ok) __builtin_trap();
    return 0;
}
