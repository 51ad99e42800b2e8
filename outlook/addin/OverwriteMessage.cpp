// A received message rewritten with its decrypted form: the carrier attachments hidden or
// deleted, the decrypted attachments appended, the body replaced in its format, the signature
// text for the newer mail clients, and the secure-conversation mark.
#include <cstdio>
#include <string>

#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "message/OlLog.h"
#include "outlook/ConversationIndex.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

const OlLog& Log()
{
    static const OlLog log("KROL.OutlookMessage");
    return log;
}

// The resource string with its "%s" replaced by `value` (the value is never read as a format).
std::string Filled(UINT id, const std::string& value)
{
    // The text comes from the resource table, so its wording and the place of the marker can
    // differ by language.
    std::string text = LoadResourceString(id);
    // The first "%s" is the one filled: in "by %s." it sits at offset 3, and the two characters
    // there give way to the value. A text without the marker comes back unchanged, with the value
    // dropped.
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

void AppendDecryptedAttachments(IMessage* message, ITemporaryMessage* temporary)
{
    LONG count = 0;
    // An unreadable count aborts the whole rewrite, unlike a single bad item below. By then the
    // caller has already dealt with the carrier attachments.
    if (FAILED(temporary->get_AttachmentCount(&count))) throw OutlookMessageException();
    for (LONG i = 0; i < count; ++i) {
        // One attachment that cannot be had is missing from the result; the others still come.
        try {
            Log()(OlLog::kDebug,
                  "OverwriteMessageWithDecryptedMessage: calling ITemporaryMessage::GetAttachmentItem. index : " +
                      std::to_string(i));
            LONG id = 0;
            Bstr name;
            ComPtr<IUnknown> item;
            // Indexes start at zero. An item that is refused, null or not readable as a stream is
            // passed over without an error line; the catch below logs just the thrown failures.
            if (FAILED(temporary->get_AttachmentItem(i, &id, &name, &item)) || !item) continue;
            ComPtr<IStream> stream;
            if (FAILED(item.As(&stream)) || !stream) continue;
            OutlookMessage::AppendAttachmentToMessage(message, stream.Get(), name.Str());
        } catch (...) {
            Log()(OlLog::kError, "OverwriteMessageWithDecryptedMessage: an attachment could not be copied.");
        }
    }
}

// Within a branch the null bodies go to the setters first and the real body follows, so a stale
// alternative is not left beside the new text. The format mark is set last.
void ReplaceBody(IMessage* message, ITemporaryMessage* temporary)
{
    Bstr format, originalFormat, body;
    LONG codePageValue = 0;
    if (FAILED(temporary->get_Body(&format, &originalFormat, &codePageValue, &body))) throw OutlookMessageException();
    // Without a format the body stays as it was, though the attachments have been appended by now.
    if (!format.Get()) return;
    // A null body counts as an empty one, so the old body is still replaced, by empty text.
    const std::u16string text = body.Get() ? body.Str() : std::u16string();
    const UINT codePage = static_cast<UINT>(codePageValue);
    // The fixed text takes 65 characters, and an int at most 11 more plus the terminator, 77 in
    // all, so the line fits. The size counts UTF-16 units, not bytes.
    char line[96];
    std::snprintf(line, sizeof line, "OverwriteMessageWithDecryptedMessage: Decrypted message size is: %d",
                  static_cast<int>(text.size()));
    Log()(OlLog::kInfo, line);
    // The comparison is exact and case-sensitive. A type other than these three leaves the body
    // alone and raises no error.
    const std::u16string type = format.Str();
    if (type == u"text/html") {
        Log()(OlLog::kInfo, "OverwriteMessageWithDecryptedMessage: mailformat: text/html.");
        OutlookMessage::SetTextBodyInMessage(nullptr, message, codePage, codePage);
        OutlookMessage::SetRTFBodyInMessage(nullptr, codePage, message);
        OutlookMessage::SetHTMLBodyInMessage(message, text, codePage);
        OutlookMessage::SetFormatInMessage(message, OLMF_HTML);
    } else if (type == u"text/plain") {
        Log()(OlLog::kInfo, "OverwriteMessageWithDecryptedMessage: mailformat: text/plain.");
        OutlookMessage::SetHTMLBodyInMessage(nullptr, message, codePage, codePage);
        OutlookMessage::SetTextBodyInMessage(nullptr, message, codePage, codePage);
        OutlookMessage::SetRTFBodyInMessage(nullptr, codePage, message);
        // Level 7 and up receive plain text as bytes in the message's code page. Level 6 and below
        // take the other branch and receive HTML, with the format mark set to match.
        if (gGlobals.m_versionLevel > 6) {
            const std::string bytes = KrBase::CPStringFromW(text, codePage);
            OutlookMessage::SetTextBodyInMessage(&bytes, message, codePage, codePage);
            OutlookMessage::SetFormatInMessage(message, OLMF_TEXT);
        } else {
            Log()(
                OlLog::kInfo,
                "OverwriteMessageWithDecryptedMessage: Detected OL2002 with plain text body, conveting text to HTML.");
            // Escaped: the sender's text must not become markup in the reader.
            OutlookMessage::SetHTMLBodyInMessage(message, KrBase::HtmlFromText(text, codePage), codePage);
            OutlookMessage::SetFormatInMessage(message, OLMF_HTML);
        }
    } else if (type == u"text/rtf") {
        Log()(OlLog::kInfo, "OverwriteMessageWithDecryptedMessage: mailformat: text/rtf.");
        OutlookMessage::SetTextBodyInMessage(nullptr, message, codePage, codePage);
        OutlookMessage::SetHTMLBodyInMessage(nullptr, message, codePage, codePage);
        const std::string rtf = KrBase::AStringFromW(text);
        OutlookMessage::SetRTFBodyInMessage(rtf.c_str(), codePage, message);
        // The RTF is narrowed without the message's code page, and the message is then marked with
        // the system's ANSI code page instead of the one get_Body returned.
        OutlookMessage::SetCodepageInMessage(GetACP(), message);
        OutlookMessage::SetFormatInMessage(message, OLMF_RTF);
    }
}

}  // namespace

// Changes the open message but does not save it; saving is up to the caller. With no decrypted
// form the message is left untouched. An exception from the attachment count or the body passes to
// the caller with the rewrite half done.
void OutlookMessage::OverwriteMessageWithDecryptedMessage(IMessage* message, ITemporaryMessage* temporary,
                                                          bool overwrite)
{
    Log()(OlLog::kInfo, "OverwriteMessageWithDecryptedMessage: Entering.");
    if (!temporary) {
        Log()(OlLog::kInfo, "OverwriteMessageWithDecryptedMessage: No decrypted Message.");
        return;
    }
    // This has to come before the append: a count set to 0 afterwards would take the decrypted
    // attachments away as well.
    if (overwrite)
        SetAttachmentCountInMessage(message, 0);
    else
        HideAndMarkOrvantaAttachmentsInMessage(message);
    AppendDecryptedAttachments(message, temporary);
    ReplaceBody(message, temporary);
    if (gGlobals.m_versionLevel >= 8) {
        Log()(OlLog::kInfo,
              "OverwriteMessageWithDecryptedMessage:Setting Signature to a named property for OL2007 support");
        OutlookMessage holder(message);
        // The leading colons name the global type, because inside this class SignerInfo means the
        // member function called on the right.
        const ::SignerInfo info = holder.SignerInfo();
        std::string text = Filled(170, info.signer()) + " (" + Filled(169, info.district()) + ")\n";
        // The first line holds signer and district, the second the message. A valid signature
        // shows its message as it is; otherwise the message is placed inside resource text 196.
        text += info.valid() ? info.message() : Filled(196, info.message());
        SetUserPropertyStringInMessage(u"SignatureInfo", message, text.c_str());
    }
    MarkConversationIndex(message);
    Log()(OlLog::kInfo, "OverwriteMessageWithDecryptedMessage : Exiting.");
}
