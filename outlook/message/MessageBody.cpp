// The body operations of the message layer.
#include <cstring>
#include <memory>

#include "MapiBlock.h"
#include "OlLog.h"
#include "baselib/KrBase.h"
#include "outlook/KrGlobals.h"
#include "outlook/MessageHandler.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RtfHtml.h"
#include "platform/core_string.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;

namespace {

const OlLog& Log()
{
    static const OlLog log("KROL.OutlookMessage");
    return log;
}

int VersionLevel()
{
    return gGlobals.m_versionLevel;
}

// Removes the listed properties in one call. A null message or a failed allocation makes it do
// nothing, and the null second argument means MAPI is not asked which single properties it could
// not delete.
void DeleteProps(IMessage* message, std::initializer_list<ULONG> tags)
{
    if (!message) return;
    std::vector<ULONG> list(tags);
    // SPropTagArray ends in a variable number of tags, so the macro adds one ULONG per tag to the
    // count field: two tags take 4 + 2 * 4 = 12 bytes.
    LPSPropTagArray array = static_cast<LPSPropTagArray>(std::malloc(CbNewSPropTagArray(list.size())));
    if (!array) return;
    array->cValues = static_cast<ULONG>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) array->aulPropTag[i] = list[i];
    message->DeleteProps(array, nullptr);
    std::free(array);
}

// Neither the HRESULT nor `updated` is passed on, so the body setters carry on in the same way
// after a failed sync.
void Sync(IMessage* message, ULONG flags)
{
    BOOL updated = FALSE;
    Log()(OlLog::kDebug, FormatString("Calling RTFSync. flags = %u", flags));
    RTFSync(message, flags, &updated);
}

// The text of `bytes` (code page `from`) in code page `to`.
std::string Recoded(const std::string& bytes, UINT from, UINT to)
{
    return KrBase::CPStringFromW(KrBase::WStringFromCP(bytes, from), to);
}

// The HTML in the ANSI code page, each character that code page cannot hold written as a numeric
// character reference, so the text survives the store's lack of HTML.
std::string AnsiHtml(const std::u16string& html)
{
    const UINT ansi = GetACP();
    std::string whole = KrBase::CPStringFromW(html, ansi);
    // Converting there and back shows whether the code page holds the whole text. One character
    // replaced by a substitute such as '?' makes the comparison fail, and the text is then rebuilt
    // character by character.
    if (KrBase::WStringFromCP(whole, ansi) == html) return whole;
    std::string out;
    for (std::size_t i = 0; i < html.size(); ++i) {
        std::size_t units = 1;
        char32_t point = html[i];
        // A high surrogate followed by a low one is one character. For D83D DE00 the sum is
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the fallback below writes as
        // "&#128512;".
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < html.size() && html[i + 1] >= 0xDC00 && html[i + 1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (html[i + 1] - 0xDC00);
            units = 2;
        }
        std::u16string one = html.substr(i, units);
        // ASCII is copied without conversion, so markup such as '<' and '&' stays markup. Other
        // characters have to survive their own round trip, or a look-alike substitute would be
        // taken for the real character.
        std::string narrow = point < 0x80 ? std::string(1, static_cast<char>(point)) : KrBase::CPStringFromW(one, ansi);
        if (point < 0x80 || (!narrow.empty() && KrBase::WStringFromCP(narrow, ansi) == one)) {
            out += narrow;
        } else {
            // With code page 1252, U+0416 cannot be held and becomes "&#1046;", while U+00E9 stays
            // a single byte.
            out += "&#" + std::to_string(static_cast<unsigned long>(point)) + ";";
        }
        // The loop's own increment covers one unit. Without this step the low half of a pair would
        // be visited again and written as a second reference.
        i += units - 1;
    }
    return out;
}

}  // namespace

// Encodes the text first and passes the same code page as source and target, so the other overload
// has nothing to recode when the store takes HTML.
bool OutlookMessage::SetHTMLBodyInMessage(IMessage* message, const std::u16string& html, UINT codePage)
{
    std::string bytes = KrBase::CPStringFromW(html, codePage);
    return SetHTMLBodyInMessage(&bytes, message, codePage, codePage);
}

// A null `html` asks for the body to be removed. Both returns give true; a failed write leaves as
// an OutlookMessageException from propData or SetRTFBodyInMessage.
bool OutlookMessage::SetHTMLBodyInMessage(const std::string* html, IMessage* message, UINT source, UINT target)
{
    OlScope scope(Log(), "SetHTMLBodyInMessage");
    if (!html) {
        Log()(OlLog::kInfo, "SetHTMLBodyInMessage: Body is NULL.");
        DeleteProps(message, {PR_BODY_HTML_A});
        return true;
    }
    if (VersionLevel() < 7) Sync(message, RTF_SYNC_BODY_CHANGED);
    const bool html_ok = MessageSupportsHTML(message);
    if (!html_ok) {
        UINT rtfCodePage = target;
        std::string text;
        // The RTF is built in the ANSI code page when UTF-8 is asked for, and AnsiHtml turns what
        // that page lacks into references. A source already in ANSI needs neither step. The
        // message is still marked with `target`.
        if (target == CP_UTF8) {
            const UINT ansi = GetACP();
            rtfCodePage = ansi;
            text = source == ansi ? *html : AnsiHtml(KrBase::WStringFromCP(*html, source));
        } else {
            text = source == target ? *html : Recoded(*html, source, target);
        }
        Log()(
            OlLog::kWarn,
            "SetHTMLBodyInMessage: Message does not support HTML, non English characters will not display correctly.");
        std::string rtf;
        RtfFromHtml(rtf, text, rtfCodePage);
        SetRTFBodyInMessage(rtf.c_str(), target, message);
    } else {
        std::string text = source == target ? *html : Recoded(*html, source, target);
        int level = VersionLevel();
        // The tag depends on the version level, which is why HTMLBodyFromMessage tries both tags
        // when it reads.
        ULONG tag = level == 5 || level == 6 ? PR_HTML : PR_BODY_HTML_A;
        propData(message, tag, reinterpret_cast<const BYTE*>(text.data()), static_cast<ULONG>(text.size()));
    }
    // The recorded code page has to agree with the body, because HTMLBodyFromMessage reports what
    // the message says and does not inspect the text.
    SetCodepageInMessage(target, message);
    return true;
}

// A null `rtf` removes the RTF body. Otherwise the text is measured with strlen, so it ends at its
// first NUL. If writing fails, the exception leaves before the sync and before the code page is
// changed.
void OutlookMessage::SetRTFBodyInMessage(const char* rtf, UINT codePage, IMessage* message)
{
    OlScope scope(Log(), "SetRTFBodyInMessage");
    if (!rtf) {
        DeleteProps(message, {PR_RTF_COMPRESSED, PR_RTF_IN_SYNC});
        MapiBlock<SPropValue> mask;
        // After a removal the sync runs just for a store that says it keeps RTF, and just at level
        // 7. The returned tag is compared before the union is read as a mask.
        if (message && SUCCEEDED(HrGetOneProp(message, PR_STORE_SUPPORT_MASK, &mask)) && mask.get() &&
            mask->ulPropTag == PR_STORE_SUPPORT_MASK && (mask->Value.ul & STORE_RTF_OK) && VersionLevel() == 7) {
            Sync(message, RTF_SYNC_RTF_CHANGED | RTF_SYNC_BODY_CHANGED);
        }
        return;
    }
    try {
        static const BYTE kLineEnd[] = {'\r', '\n'};
        // Makes sure the property exists with a short placeholder before UpdateRTFBodyNoSync opens
        // it again and writes through the compressing stream.
        propData(message, PR_RTF_COMPRESSED, kLineEnd, sizeof kLineEnd);
        HRESULT hr =
            UpdateRTFBodyNoSync(message, reinterpret_cast<const BYTE*>(rtf), static_cast<ULONG>(std::strlen(rtf)));
        if (FAILED(hr)) {
            Log()(OlLog::kError, FormatString("SetRTFBodyInMessage: UpdateRTFBodyNoSync Failed. hres = 0x%x", hr));
            throw OutlookMessageException();
        }
    } catch (...) {
        // Whatever was thrown while writing, callers see the one exception type.
        throw OutlookMessageException();
    }
    // The holder adds its own reference and drops it on return, so the caller's reference is
    // untouched. It has no callback, which limits what IsIMAP can find out.
    OutlookMessage holder(message);
    int level = VersionLevel();
    // Has to come after the write: the flag tells MAPI that the RTF is the newer body, from which
    // the plain text is brought up to date.
    if (level < 7 || (level == 7 && holder.IsIMAP())) Sync(message, RTF_SYNC_RTF_CHANGED);
    SetCodepageInMessage(codePage, message);
}

// Stores the text as UTF-16 where the store supports Unicode and in the ANSI code page elsewhere.
// A null `text` removes the ANSI body property instead.
bool OutlookMessage::SetTextBodyInMessage(const std::string* text, IMessage* message, UINT source, UINT target)
{
    OlScope scope(Log(), "SetTextBodyInMessage");
    if (!text) {
        Log()(OlLog::kInfo, "SetTextBodyInMessage: body = null.");
        DeleteProps(message, {PR_BODY_A});
        return true;
    }
    if (MessageSupportsUnicode(message)) {
        std::u16string wide = KrBase::WStringFromCP(*text, source);
        unicodePropData(message, wide.data(), static_cast<ULONG>(wide.size()));
        SetCodepageInMessage(target, message);
    } else {
        const UINT ansi = GetACP();
        std::string bytes = source == ansi ? std::string(text->c_str()) : Recoded(*text, source, ansi);
        propData(message, PR_BODY_A, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(bytes.size()));
        SetCodepageInMessage(VersionLevel() < 5 ? ansi : target, message);
    }
    // Runs once the new text is in place, since the flag makes MAPI derive the RTF from the plain
    // text body.
    if (VersionLevel() <= 6) Sync(message, RTF_SYNC_BODY_CHANGED);
    return true;
}

// Prefers the native body and falls back to the HTML properties, so an empty result means that
// none of the three gave any text.
std::string OutlookMessage::HTMLBodyFromMessage(IMessage* message, UINT* codePage, UINT* originalCodePage)
{
    OlScope scope(Log(), "HTMLBodyFromMessage");
    UINT cp = CodepageFromMessage(message);
    std::string body;
    ULONG type = 0;
    UINT native = cp;
    // The call can succeed with plain text or RTF in `body`. The type check keeps that from being
    // returned as HTML, and the fallback overwrites it.
    if (NativeDataArrayFromMessage(message, body, type, native) && type == MAPI_NATIVE_BODY_TYPE_HTML) {
        cp = native;
    } else {
        body = PropertyStringFromMessage(message, PR_BODY_HTML_A);
        if (body.empty()) body = PropertyStringFromMessage(message, PR_HTML);
    }
    if (codePage) *codePage = cp;
    if (originalCodePage) *originalCodePage = cp;
    return body;
}

std::string OutlookMessage::RTFBodyFromMessage(IMessage* message, UINT* codePage, UINT* originalCodePage)
{
    OlScope scope(Log(), "RTFBodyFromMessage");
    UINT cp = CodepageFromMessage(message);
    // Set before the body is read, so the caller gets a code page even when the result is empty.
    if (codePage) *codePage = cp;
    if (originalCodePage) *originalCodePage = cp;
    ULONG count = 0;
    // RtfArrayFromMessage hands over a new[] array, which the unique_ptr frees. Building the
    // string from `count` keeps any zero bytes inside the body.
    std::unique_ptr<BYTE[]> rtf(RtfArrayFromMessage(message, &count));
    return rtf ? std::string(reinterpret_cast<const char*>(rtf.get()), count) : std::string();
}

// Takes the RTF by value because the conversion overwrites the buffer with the HTML. RTF that does
// not carry HTML gives an empty string.
std::string OutlookMessage::HTMLFromRTFBody(std::string rtf, UINT codePage)
{
    auto* bytes = reinterpret_cast<BYTE*>(rtf.data());
    ULONG length = static_cast<ULONG>(rtf.size());
    if (!RtfContainsHtml(bytes, length)) return {};
    const UINT written = RtfCodePage(bytes, length, codePage);
    // The length counts the NUL the conversion writes after the HTML.
    if (!ConvertRtfToHtml(bytes, &length) || length <= 1) return {};
    // For the HTML "<p>" the length comes back as 4, so the string is cut to 3. A length of 1 is a
    // lone NUL and was answered above as empty.
    rtf.resize(length - 1);
    if (written == codePage) return rtf;
    // A number that names no code page the system reads leaves the text in the message's own,
    // rather than losing it whole.
    std::string recoded = Recoded(rtf, written, codePage);
    return recoded.empty() ? rtf : recoded;
}

namespace {

// The decisions both text readers share: the Unicode body, the native body of a message outside
// the ANSI family (plain text, or RTF through the rich-edit control), else the ANSI body.
struct TextBody {
    // `wide` carries the text for kUnicode and kRtf, `bytes` for the other two. `codePage` stays 0
    // for kUnicode, so each reader has to choose the value it reports.
    enum Source { kUnicode, kNativeText, kRtf, kAnsi } source = kAnsi;
    UINT codePage = 0;
    std::string bytes;
    std::u16string wide;
};

TextBody ReadTextBody(IMessage* message, UINT original)
{
    TextBody body;
    if (OutlookMessage::MessageSupportsUnicode(message)) {
        body.source = TextBody::kUnicode;
        body.wide = OutlookMessage::UnicodeTextBodyFromMessage(message);
        return body;
    }
    // PR_BODY_A may lose characters of a message from another code page family, so the native body
    // is tried before it.
    if (KrBase::GetFamilyCodePage(original) != GetACP()) {
        body.codePage = original;
        ULONG type = 0;
        UINT native = original;
        if (NativeDataArrayFromMessage(message, body.bytes, type, native)) {
            if (type == MAPI_NATIVE_BODY_TYPE_PLAINTEXT) {
                body.source = TextBody::kNativeText;
                body.codePage = native;
                return body;
            }
            if (type == MAPI_NATIVE_BODY_TYPE_RTF) {
                UINT a = 0, b = 0;
                std::string rtf = OutlookMessage::RTFBodyFromMessage(message, &a, &b);
                // An empty RTF body or a failed conversion is not an error here; control drops to
                // the ANSI body below.
                if (!rtf.empty() && KrBase::RtfToText(nullptr, rtf, body.wide)) {
                    body.source = TextBody::kRtf;
                    return body;
                }
            }
        }
    }
    // Every field the ANSI case uses is set again, since a native attempt that came to nothing may
    // have left its own bytes and code page behind.
    body.source = TextBody::kAnsi;
    body.codePage = GetACP();
    body.bytes = OutlookMessage::ACPTextBodyFromMessage(message);
    return body;
}

}  // namespace

std::string OutlookMessage::TextBodyFromMessage(IMessage* message, UINT* originalCodePage, UINT* textCodePage)
{
    OlScope scope(Log(), "TextBodyFromMessage");
    UINT original = CodepageFromMessage(message);
    if (originalCodePage) *originalCodePage = original;
    TextBody body = ReadTextBody(message, original);
    // A Unicode body is returned as UTF-8 and reported so, while `originalCodePage` still gets the
    // message's own code page.
    UINT cp = body.source == TextBody::kUnicode ? CP_UTF8 : body.codePage;
    if (textCodePage) *textCodePage = cp;
    switch (body.source) {
        case TextBody::kUnicode:
            return KrBase::CPStringFromW(body.wide, CP_UTF8);
        case TextBody::kRtf:
            return KrBase::CPStringFromW(body.wide, cp);
        default:
            return body.bytes;
    }
}

// Unlike the narrow overload, this one reports the message's code page for a Unicode body, because
// the result is UTF-16 and has no byte encoding to name.
std::u16string OutlookMessage::TextBodyFromMessage(IMessage* message, UINT* codePage)
{
    OlScope scope(Log(), "TextBodyFromMessage");
    UINT original = CodepageFromMessage(message);
    TextBody body = ReadTextBody(message, original);
    if (codePage) *codePage = body.source == TextBody::kUnicode ? original : body.codePage;
    switch (body.source) {
        case TextBody::kUnicode:
        case TextBody::kRtf:
            return body.wide;
        case TextBody::kNativeText:
            return KrBase::WStringFromCP(body.bytes, body.codePage);
        default:
            return KrBase::WStringFromA(body.bytes);
    }
}

std::u16string OutlookMessage::UnicodeTextBodyFromMessage(IMessage* message)
{
    return UnicodePropertyStringFromMessage(message);
}

std::string OutlookMessage::ACPTextBodyFromMessage(IMessage* message)
{
    return PropertyStringFromMessage(message, PR_BODY_A);
}
