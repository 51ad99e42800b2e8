/*
 * Writes an encrypted body and encrypted attachments into a MAPI message, on which the sink holds
 * a reference of its own from construction to destruction. The message pointer is the only state
 * the setters share; each of them hands it to static OutlookMessage helpers. The two body setters
 * deal with all three body forms, HTML, RTF and plain text, and mark the message format last.
 */
#include "outlook/EncryptionSink.h"

#include "OlLog.h"
#include "outlook/OutlookMessage.h"

using outlook::OlLog;
using outlook::OlScope;

EncryptionSink::~EncryptionSink() = default;

OutlookEncryptionSink::OutlookEncryptionSink(IMessage* message) : message_(message)
{
    if (message_) message_->AddRef();
}

OutlookEncryptionSink::~OutlookEncryptionSink()
{
    if (message_) message_->Release();
}

void OutlookEncryptionSink::SetAttachmentCount(int count)
{
    OlScope scope(log_, "SetAttachmentCount");
    log_(OlLog::kDebug, "SetAttachmentCount: Calling OutlookMessage::SetAttachmentCountInMessage.");
    OutlookMessage::SetAttachmentCountInMessage(message_, static_cast<ULONG>(count));
}

void OutlookEncryptionSink::AppendAttachment(std::u16string name, IStream* data)
{
    OlScope scope(log_, "AppendAttachment");
    log_(OlLog::kDebug, "AppendAttachment: Calling OutlookMessage::AppendAttachmentToMessage.");
    OutlookMessage::AppendAttachmentToMessage(message_, data, name);
    // Done after the append, so that a hide mark already on the message does not keep the new
    // attachment out of view.
    OutlookMessage::RemoveHideAttachmentsPropFromMessage(message_);
}

void OutlookEncryptionSink::ReplaceAttachment(int, std::u16string, IStream*) {}

void OutlookEncryptionSink::SetTextCipher(const std::string& textCipher, int textCodepage, int messageCodepage)
{
    OlScope scope(log_, "SetTextCipher");
    // HTML and RTF get null before the text is written, so that no readable body from before the
    // encryption stays beside the cipher.
    OutlookMessage::SetHTMLBodyInMessage(nullptr, message_, 0, 0);
    OutlookMessage::SetRTFBodyInMessage(nullptr, 0, message_);
    OutlookMessage::SetTextBodyInMessage(&textCipher, message_, static_cast<UINT>(textCodepage),
                                         static_cast<UINT>(messageCodepage));
    OutlookMessage::SetFormatInMessage(message_, OLMF_TEXT);
}

void OutlookEncryptionSink::SetHtmlAndTextCipher(const std::string& htmlCipher, const std::string& textCipher,
                                                 int textCodepage, int messageCodepage)
{
    OlScope scope(log_, "SetHtmlAndTextCipher");
    static const std::string kSpace = " ";
    // Without HTML the result is a plain text message: a text cipher goes to SetTextCipher, and
    // with both ciphers empty the body becomes one space, marked as text.
    if (htmlCipher.empty()) {
        if (!textCipher.empty()) {
            SetTextCipher(textCipher, textCodepage, messageCodepage);
            return;
        }
        OutlookMessage::SetHTMLBodyInMessage(nullptr, message_, 0, 0);
        OutlookMessage::SetRTFBodyInMessage(nullptr, 0, message_);
        OutlookMessage::SetTextBodyInMessage(&kSpace, message_, CP_UTF8, static_cast<UINT>(messageCodepage));
        OutlookMessage::SetFormatInMessage(message_, OLMF_TEXT);
        return;
    }
    if (OutlookMessage::MessageSupportsHTML(message_))
        OutlookMessage::SetRTFBodyInMessage(nullptr, 0, message_);
    else
        OutlookMessage::SetHTMLBodyInMessage(nullptr, message_, 0, 0);
    // An HTML cipher without a text cipher still gets a text body, one space, which replaces
    // whatever plain text the message had.
    OutlookMessage::SetTextBodyInMessage(textCipher.empty() ? &kSpace : &textCipher, message_,
                                         static_cast<UINT>(textCodepage), static_cast<UINT>(messageCodepage));
    OutlookMessage::SetHTMLBodyInMessage(&htmlCipher, message_, static_cast<UINT>(textCodepage),
                                         static_cast<UINT>(messageCodepage));
    OutlookMessage::SetFormatInMessage(message_, OLMF_HTML);
}
