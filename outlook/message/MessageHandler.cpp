/*
 * Moves message bodies between the compressed RTF property and plain byte buffers. Both readers
 * open PR_RTF_COMPRESSED as a stream and take the message's code page from OutlookMessage. The
 * native reader depends on the extended MAPI wrapper and reports false without it, while the RTF
 * reader can fall back to ordinary decompression. The writer sends its data through the
 * compressing wrapper in pieces and commits after the last one; syncing the bodies and saving the
 * message are left to its caller.
 */
#include "outlook/MessageHandler.h"

#include <memory>

#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/KrMapi.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"

using outlook::OlLog;
using outlook::OlScope;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
    static const OlLog log("KROL.MessageHandler");
    return log;
}

constexpr ULONG kPiece = 1024;

ComPtr<IStream> OpenCompressed(IMessage* message)
{
    ComPtr<IStream> stream;
    if (!message) return stream;
    // Flags of 0 open the property for reading. Anything other than S_OK, including a success code
    // with a warning, is treated as no RTF body.
    if (message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(&stream)) != S_OK) {
        stream = nullptr;
    }
    return stream;
}

// The extended wrap with the native body in the code page, or null.
ComPtr<IStream> WrapNative(IStream* compressed, UINT codePage, ULONG* type)
{
    ComPtr<IStream> out;
    if (!gKrMapi) return out;
    gKrMapi->LoadExtendedMapi();
    LPWRAPCOMPRESSEDRTFSTREAMEX wrap = gKrMapi->WrapCompressedRTFStreamEx();
    // Without the extended function the result is null, which callers have to treat as "no native
    // body" and not as an empty one.
    if (!wrap) return out;
    RTF_WCSINFO info{sizeof(RTF_WCSINFO), MAPI_NATIVE_BODY, codePage, codePage};
    RTF_WCSRETINFO ret{sizeof(RTF_WCSRETINFO), 0};
    if (FAILED(wrap(compressed, &info, &out, &ret)) || !out) return nullptr;
    *type = ret.ulStreamFlags;
    return out;
}

}  // namespace

// The outputs count only when the result is true. `codePage` is overwritten from the message
// whatever the caller put in it, and may already be changed when the wrap then fails.
bool NativeDataArrayFromMessage(IMessage* message, std::string& body, ULONG& type, UINT& codePage)
{
    OlScope scope(Log(), "NativeDataArrayFromMessage");
    try {
        ComPtr<IStream> compressed = OpenCompressed(message);
        if (!compressed) return false;
        codePage = OutlookMessage::CodepageFromMessage(message);
        ULONG native = 0;
        ComPtr<IStream> plain = WrapNative(compressed.Get(), codePage, &native);
        if (!plain) {
            Log()(OlLog::kDebug, "NativeDataArrayFromMessage: WrapCompressedRTFStreamEx is not available or failed.");
            return false;
        }
        type = native;
        body = OutlookMessage::StringFromStream(plain.Get());
        // Each UTF-8 byte order mark becomes a space wherever it stands in the body, not just at
        // its start.
        if (codePage == CP_UTF8) KrBase::ReplaceAllA(body, "\xEF\xBB\xBF", " ");
        return true;
    } catch (...) {
        return false;
    }
}

// Returns a new[] array that the caller must delete[], or null on failure. ArrayFromStream adds a
// NUL after the data, which `count` leaves out.
BYTE* RtfArrayFromMessage(IMessage* message, ULONG* count)
{
    OlScope scope(Log(), "RtfArrayFromMessage");
    if (count) *count = 0;
    ComPtr<IStream> compressed = OpenCompressed(message);
    if (!compressed) return nullptr;
    UINT codePage = OutlookMessage::CodepageFromMessage(message);
    if (KrBase::GetFamilyCodePage(codePage) != GetACP()) {
        ULONG native = 0;
        ComPtr<IStream> plain = WrapNative(compressed.Get(), codePage, &native);
        // A native body of another type, such as HTML, is not RTF, so it is dropped here and the
        // ordinary wrap below supplies the RTF form.
        if (plain && native == MAPI_NATIVE_BODY_TYPE_RTF) return OutlookMessage::ArrayFromStream(plain.Get(), count);
    }
    LARGE_INTEGER start{};
    // The native attempt may have read from the compressed stream, and the second wrap has to
    // start at its first byte.
    compressed->Seek(start, STREAM_SEEK_SET, nullptr);
    ComPtr<IStream> plain;
    if (FAILED(WrapCompressedRTFStream(compressed.Get(), 0, &plain)) || !plain) {
        Log()(OlLog::kError, "RtfArrayFromMessage: WrapCompressedRTFStream Failed.");
        return nullptr;
    }
    return OutlookMessage::ArrayFromStream(plain.Get(), count);
}

// Replaces the RTF body without calling RTFSync. A count of 0 skips the loop and commits an empty
// body.
HRESULT UpdateRTFBodyNoSync(IMessage* message, const BYTE* rtf, ULONG count)
{
    OlScope scope(Log(), "UpdateRTFBodyNoSync");
    if (!message) return E_POINTER;
    ComPtr<IStream> compressed;
    HRESULT hr = message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                       reinterpret_cast<IUnknown**>(&compressed));
    if (FAILED(hr) || !compressed) {
        Log()(OlLog::kError, "UpdateRTFBodyNoSync: MESSAGE::OpenProperty Failed.");
        // A success code without a stream becomes E_FAIL, so a caller that tests the result cannot
        // take it for a stored body.
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComPtr<IStream> plain;
    hr = WrapCompressedRTFStream(compressed.Get(), MAPI_MODIFY, &plain);
    if (FAILED(hr) || !plain) {
        Log()(OlLog::kError, FormatString("UpdateRTFBodyNoSync: WrapCompressedRTFStream Failed. hres = %lu",
                                          static_cast<unsigned long>(static_cast<ULONG>(hr))));
        return FAILED(hr) ? hr : E_FAIL;
    }
    // A body cut short must not be stored as whole: a failed or short write is the answer, and
    // nothing is committed.
    for (ULONG done = 0; done < count;) {
        // The last piece is whatever remains: 2500 bytes go out as 1024, 1024 and 452.
        ULONG piece = std::min(kPiece, count - done);
        ULONG written = 0;
        hr = plain->Write(rtf + done, piece, &written);
        if (FAILED(hr) || written != piece) {
            Log()(OlLog::kDebug, FormatString("UpdateRTFBodyNoSync: pStreamRTFUn->Write Failed. hres = %lu.",
                                              static_cast<unsigned long>(static_cast<ULONG>(hr))));
            return FAILED(hr) ? hr : E_FAIL;
        }
        done += piece;
    }
    hr = plain->Commit(STGC_OVERWRITE);
    if (FAILED(hr))
        Log()(OlLog::kError, FormatString("UpdateRTFBodyNoSync: Commit Failed. hres = %lu",
                                          static_cast<unsigned long>(static_cast<ULONG>(hr))));
    return FAILED(hr) ? hr : S_OK;
}
