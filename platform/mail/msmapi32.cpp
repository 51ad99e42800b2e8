// The mail client's extended library: WrapCompressedRTFStreamEx, which also tells a body's native
// type and hands out the HTML or text that an RTF body carries.
#include <string>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/mapi.h"

namespace {

using platform::com::ComPtr;

// Unpacks a compressed RTF stream and, on request, gives the body in its native form instead of
// the RTF around it. Without MAPI_NATIVE_BODY the work goes to WrapCompressedRTFStream. With it
// the unpacked stream is read whole by ReadAll, DeencapsulateRtf finds the type and the text, and
// the caller gets either that stream or a new one filled from Encode.
HRESULT ReadAll(IStream* stream, std::string* out)
{
    char buffer[65536];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
        if (FAILED(hr)) return hr;
        if (got == 0) return S_OK;
        out->append(buffer, got);
    }
}

// The text in the out code page (UTF-16LE bytes for 1200).
std::string Encode(const std::u16string& text, UINT codePage)
{
    if (text.empty()) return {};
    if (codePage == 1200) {
        std::string out;
        for (char16_t c : text) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    }
    int len = static_cast<int>(text.size());
    // The first call measures and the second fills; a conversion that fails yields an empty text,
    // not an error.
    int n = WideCharToMultiByte(codePage, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), len, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT WrapCompressedRTFStreamEx(LPSTREAM compressed,
                                                                                    const RTF_WCSINFO* info,
                                                                                    LPSTREAM* uncompressed,
                                                                                    RTF_WCSRETINFO* retInfo)
{
    if (!compressed || !info || !uncompressed || info->size < sizeof(RTF_WCSINFO)) return MAPI_E_INVALID_PARAMETER;
    *uncompressed = nullptr;
    // This path does not touch retInfo, so it may be null here.
    if (!(info->ulFlags & MAPI_NATIVE_BODY)) return WrapCompressedRTFStream(compressed, info->ulFlags, uncompressed);
    if (!retInfo || retInfo->size < sizeof(RTF_WCSRETINFO)) return MAPI_E_INVALID_PARAMETER;
    ComPtr<IStream> plain;
    if (HRESULT hr = WrapCompressedRTFStream(compressed, 0, &plain); FAILED(hr)) return hr;
    std::string rtf;
    if (HRESULT hr = ReadAll(plain.Get(), &rtf); FAILED(hr)) return hr;
    ULONG type = 0;
    // A code page of 0 stands for the system's ANSI one, here and for the output.
    UINT in = info->ulInCodePage ? info->ulInCodePage : GetACP();
    std::u16string text = platform::mail::DeencapsulateRtf(rtf, in, &type);
    retInfo->ulStreamFlags = type;
    if (type == MAPI_NATIVE_BODY_TYPE_RTF) {
        LARGE_INTEGER start{};
        // ReadAll left the stream at its end; without the seek the caller would read nothing.
        plain->Seek(start, STREAM_SEEK_SET, nullptr);
        *uncompressed = plain.Detach();
        return S_OK;
    }
    std::string body = Encode(text, info->ulOutCodePage ? info->ulOutCodePage : GetACP());
    ComPtr<IStream> out;
    // TRUE makes the stream free its memory with its last reference.
    if (HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &out); FAILED(hr)) return hr;
    ULONG written = 0;
    if (HRESULT hr = out->Write(body.data(), static_cast<ULONG>(body.size()), &written); FAILED(hr)) return hr;
    LARGE_INTEGER start{};
    // Writing moved the position behind the text, so it goes back to the start.
    out->Seek(start, STREAM_SEEK_SET, nullptr);
    *uncompressed = out.Detach();
    return S_OK;
}
