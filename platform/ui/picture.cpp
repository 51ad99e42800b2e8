// GDI+ bitmaps read from PNG streams, bitmap handles and OLE pictures.
#include "platform/ui_picture.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/com_object.h"

namespace {

// Startups not yet matched by a shutdown. Bitmap::FromStream refuses to decode while this is zero.
std::atomic<int> g_tokens{0};
// Starts at 1, so that 0 can mean "no token" to GdiplusShutdown.
std::atomic<ULONG_PTR> g_nextToken{1};

// What a bitmap handle stands for. It holds the size alone; the decoded lines stay with the
// Bitmap.
struct BitmapData {
    UINT width = 0;
    UINT height = 0;
};

std::mutex& BitmapMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::map<HBITMAP, std::unique_ptr<BitmapData>>& Bitmaps()
{
    // Never deleted, so the map outlives static destruction. Its entries own their data, and each
    // key is the address of the data it leads to.
    static auto* bitmaps = new std::map<HBITMAP, std::unique_ptr<BitmapData>>();
    return *bitmaps;
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// 2^26 pixels, for example 8192 x 8192, is the most an image may have. At four samples of 16 bits
// that is 512 MiB plus a filter byte per line, which bounds what DecodePng will inflate.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 26;

// Reads four bytes in PNG's big-endian order: 00 00 01 02 gives 258. The casts come before the
// shifts because a byte of 0x80 or more moved up 24 bits would not fit in an int.
std::uint32_t Be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Samples per pixel of a colour type and the bit depths it allows; 0 for a type PNG has not.
int Channels(std::uint8_t colourType, std::uint8_t depth)
{
    const auto depthIn = [&](std::initializer_list<int> allowed) {
        for (int d : allowed)
            if (d == depth) return true;
        return false;
    };
    switch (colourType) {
        case 0:
            return depthIn({1, 2, 4, 8, 16}) ? 1 : 0;
        case 2:
            return depthIn({8, 16}) ? 3 : 0;
        case 3:
            return depthIn({1, 2, 4, 8}) ? 1 : 0;
        case 4:
            return depthIn({8, 16}) ? 2 : 0;
        case 6:
            return depthIn({8, 16}) ? 4 : 0;
        default:
            return 0;
    }
}

// The decompressed lines of a PNG, or false.
bool DecodePng(const std::vector<std::uint8_t>& in, UINT& width, UINT& height, std::vector<std::uint8_t>& lines)
{
    // Decoding has three stages: walk and check the chunks, inflate the joined IDAT data, then
    // check each line's filter byte. `width` and `height` are written as soon as the header is
    // accepted, so they mean nothing when the result is false.
    if (in.size() < sizeof kSignature || std::memcmp(in.data(), kSignature, sizeof kSignature) != 0) return false;
    std::size_t at = sizeof kSignature;
    bool header = false, palette = false, data = false, dataEnded = false, end = false;
    std::uint8_t colourType = 0;
    std::uint64_t rowBytes = 0;
    std::vector<std::uint8_t> compressed;
    while (!end) {
        // A chunk takes at least 12 bytes: length, type and CRC of 4 bytes each. `at` does not
        // pass in.size(), so this subtraction cannot wrap, and the test has to come before the
        // next one, which takes 12 more away.
        if (in.size() - at < 12) return false;
        const std::uint32_t length = Be32(&in[at]);
        if (length > 0x7FFFFFFFu || in.size() - at - 12 < length) return false;
        const std::uint8_t* type = &in[at + 4];
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t c = type[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        }
        const std::uint8_t* body = type + 4;
        // The CRC covers the type and the body but not the length field, hence 4 + length bytes
        // starting at `type`.
        const uLong crc = crc32(crc32(0, nullptr, 0), type, 4 + length);
        if (crc != Be32(body + length)) return false;
        const bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        if (header == isHeader) return false;  // the header comes first and once
        if (isHeader) {
            if (length != 13) return false;
            const std::uint32_t w = Be32(body), h = Be32(body + 4);
            const std::uint8_t depth = body[8];
            colourType = body[9];
            const int channels = Channels(colourType, depth);
            if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu || channels == 0) return false;
            if (body[10] != 0 || body[11] != 0 || body[12] != 0) return false;  // deflate, filter 0, no interlace
            if (std::uint64_t(w) * h > kMaxPixels) return false;
            width = w;
            height = h;
            // Rounded up because each PNG line starts on a new byte: 10 pixels of one 1-bit sample
            // give (10 + 7) / 8 = 2 bytes. The 64-bit product cannot overflow at the sizes let
            // through above.
            rowBytes = (std::uint64_t(w) * channels * depth + 7) / 8;
            header = true;
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            // One palette at most, ahead of the image data, made of whole 3-byte entries; 256
            // entries make the limit of 768 bytes.
            if (palette || data || length == 0 || length % 3 != 0 || length > 768) return false;
            palette = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (dataEnded || (colourType == 3 && !palette)) return false;
            data = true;
            // The bodies are joined because all IDAT chunks together form one zlib stream, which
            // may be split at any byte.
            compressed.insert(compressed.end(), body, body + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            if (length != 0 || !data) return false;
            end = true;
        } else if (!(type[0] & 0x20)) {
            // Bit 0x20 makes an ASCII letter lower case. A type such as tEXt is therefore optional
            // and falls through to be skipped, its CRC already checked.
            return false;  // a critical chunk this reader does not know
        }
        // Any other chunk after the first IDAT closes the data, so a later IDAT is refused: the
        // data chunks must follow one another directly.
        if (data && std::memcmp(type, "IDAT", 4) != 0) dataEnded = true;
        at += 12 + length;
    }
    if (at != in.size()) return false;
    // Every line has one filter byte in front of its pixels: 2 lines of 2 bytes need 2 * (1 + 2) =
    // 6 bytes.
    const std::uint64_t expected = std::uint64_t(height) * (1 + rowBytes);
    // Inflated piece by piece, so that a small stream that claims a large image costs no more than
    // what it inflates to; one byte beyond the image is a fault as much as one byte short.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    lines.clear();
    z.next_in = compressed.data();
    z.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        const std::size_t done = lines.size();
        // The + 1 makes room for one byte too many, so that excess can be noticed. With 6 bytes
        // expected the first pass offers 7: a fitting stream writes 6 and ends, while a longer one
        // writes 7 and is refused below.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(65536, expected + 1 - done));
        if (room == 0) break;
        lines.resize(done + room);
        z.next_out = lines.data() + done;
        z.avail_out = static_cast<uInt>(room);
        result = inflate(&z, Z_NO_FLUSH);
        // Cuts the buffer back to what was really written, because the next pass takes
        // lines.size() as its starting point.
        lines.resize(done + room - z.avail_out);
        if (result == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // The stream must have ended, checksum included, with no compressed bytes left over behind it.
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole || lines.size() != expected) return false;
    for (std::uint64_t row = 0; row < height; ++row) {
        // PNG's filter types run from 0 to 4. The filters are not undone here; the lines are kept
        // as inflated.
        if (lines[static_cast<std::size_t>(row * (1 + rowBytes))] > 4) return false;
    }
    return true;
}

// A COM picture around a bitmap handle. The size is fixed at construction and not looked up again;
// with `own` set, the handle is deleted together with the object.
class Picture final : public platform::com::Object<Picture, IPictureDisp> {
    PLATFORM_DISPATCH_NONE
public:
    Picture(HBITMAP bitmap, UINT width, UINT height, bool own)
        : bitmap_(bitmap), width_(width), height_(height), own_(own)
    {
    }
    ~Picture() override
    {
        if (own_) DeleteObject(bitmap_);
    }
    STDMETHODIMP get_Handle(OLE_HANDLE* handle) override
    {
        if (!handle) return E_POINTER;
        *handle = static_cast<OLE_HANDLE>(reinterpret_cast<std::uintptr_t>(bitmap_));
        return S_OK;
    }
    STDMETHODIMP get_Type(SHORT* type) override
    {
        if (!type) return E_POINTER;
        *type = PICTYPE_BITMAP;
        return S_OK;
    }
    STDMETHODIMP get_Width(OLE_XSIZE_HIMETRIC* width) override
    {
        if (!width) return E_POINTER;
        *width = static_cast<LONG>(width_);
        return S_OK;
    }
    STDMETHODIMP get_Height(OLE_YSIZE_HIMETRIC* height) override
    {
        if (!height) return E_POINTER;
        *height = static_cast<LONG>(height_);
        return S_OK;
    }

private:
    HBITMAP bitmap_;
    UINT width_;
    UINT height_;
    bool own_;
};

}  // namespace

namespace Gdiplus {

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void*)
{
    if (!token || !input || input->GdiplusVersion != 1) return InvalidParameter;
    *token = g_nextToken.fetch_add(1);
    g_tokens.fetch_add(1);
    return Ok;
}

void GdiplusShutdown(ULONG_PTR token)
{
    if (token != 0 && g_tokens.load() > 0) g_tokens.fetch_sub(1);
}

// Failures are reported by the status of the returned object. A null result means only that the
// object itself could not be allocated. The stream is read from its current position to the end
// before decoding starts.
Bitmap* Bitmap::FromStream(IStream* stream, BOOL)
{
    Bitmap* bitmap = new (std::nothrow) Bitmap();
    if (!bitmap) return nullptr;
    if (g_tokens.load() == 0) {
        bitmap->status_ = GdiplusNotInitialized;
        return bitmap;
    }
    if (!stream) {
        bitmap->status_ = InvalidParameter;
        return bitmap;
    }
    try {
        std::vector<std::uint8_t> bytes;
        std::array<std::uint8_t, 65536> buffer;
        for (;;) {
            ULONG got = 0;
            // A read may deliver less than was asked for, so only a failure or zero bytes ends the
            // loop. DecodePng then judges whatever has arrived.
            if (FAILED(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got)) || got == 0) break;
            bytes.insert(bytes.end(), buffer.data(), buffer.data() + got);
        }
        bitmap->status_ = DecodePng(bytes, bitmap->width_, bitmap->height_, bitmap->lines_) ? Ok : UnknownImageFormat;
    } catch (const std::bad_alloc&) {
        bitmap->status_ = OutOfMemory;
    }
    if (bitmap->status_ != Ok) {
        // DecodePng may have set the size and part of the lines before it failed, so they are
        // reset to leave a failed bitmap empty.
        bitmap->width_ = bitmap->height_ = 0;
        bitmap->lines_.clear();
    }
    return bitmap;
}

Status Bitmap::GetHBITMAP(const Color&, HBITMAP* out)
{
    if (!out) return InvalidParameter;
    *out = nullptr;
    if (status_ != Ok) return status_;
    auto data = std::make_unique<BitmapData>();
    data->width = width_;
    data->height = height_;
    // The address of the data serves as the handle. Moving the unique_ptr into the map does not
    // change it, and it stays unique while the entry exists. Each call makes a new handle, to be
    // deleted separately.
    HBITMAP handle = reinterpret_cast<HBITMAP>(data.get());
    std::lock_guard<std::mutex> lock(BitmapMutex());
    Bitmaps()[handle] = std::move(data);
    *out = handle;
    return Ok;
}

}  // namespace Gdiplus

namespace platform::ui {

int GdiplusTokenCount()
{
    return g_tokens.load();
}

// Counts the handles made by GetHBITMAP and not yet deleted.
int LiveBitmapCount()
{
    std::lock_guard<std::mutex> lock(BitmapMutex());
    return static_cast<int>(Bitmaps().size());
}

bool BitmapSize(HBITMAP bitmap, UINT* width, UINT* height)
{
    std::lock_guard<std::mutex> lock(BitmapMutex());
    const auto found = Bitmaps().find(bitmap);
    if (found == Bitmaps().end()) return false;
    // Either pointer may be null when the caller does not need that value.
    if (width) *width = found->second->width;
    if (height) *height = found->second->height;
    return true;
}

namespace detail {
// DeleteObject's part for bitmap handles: true when `object` was one.
bool DeleteBitmap(HGDIOBJ object)
{
    std::lock_guard<std::mutex> lock(BitmapMutex());
    // Erasing the entry frees its BitmapData too. The handle is only compared as a key and never
    // followed, so handles of other kinds may be passed in.
    return Bitmaps().erase(reinterpret_cast<HBITMAP>(object)) != 0;
}
}  // namespace detail

}  // namespace platform::ui

HRESULT OleCreatePictureIndirect(PICTDESC* desc, REFIID iid, BOOL own, void** picture)
{
    if (!picture) return E_POINTER;
    *picture = nullptr;
    UINT width = 0, height = 0;
    // BitmapSize doubles as the check that the handle is a live bitmap, so a deleted or unknown
    // one is refused before any picture can take ownership of it.
    if (!desc || desc->picType != PICTYPE_BITMAP || !platform::ui::BitmapSize(desc->bmp.hbitmap, &width, &height))
        return E_INVALIDARG;
    return Picture::CreateInstance(nullptr, iid, picture, desc->bmp.hbitmap, width, height, own != FALSE);
}
