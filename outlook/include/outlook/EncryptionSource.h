// The read-only view of an outgoing message that the encryptor questions (through the composed
// message object): sender, subject, recipients by kind, the body in the form the encryptor takes,
// the attachments it cannot carry and the S/MIME state. OutlookEncryptionSource reads one
// mail-store message; the format, the content with its code pages, the sender and the recipients
// are read once and kept, so repeated questions cost one read. Nothing is written to the message.
#pragma once

#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "outlook/KrMapi.h"
#include "platform/mapi.h"

class EncryptionSource {
public:
    using Addresses = std::vector<std::u16string>;

    virtual ~EncryptionSource();
    // The message with a reference of the caller's, or null.
    virtual IMessage* message();
    virtual std::string sender() = 0;
    virtual std::u16string subject() = 0;
    virtual int bccRecipientsCount() = 0;
    virtual std::string utf8Subject() = 0;
    virtual bool CannotResolveRecipients();
    virtual bool NoRecipientsPresent();
    virtual bool BccRecipientsPresent();
    // Throw UnresolvedRecipientException when the recipients cannot be resolved.
    virtual Addresses ToRecipients() = 0;
    virtual Addresses CcRecipients() = 0;
    virtual Addresses BccRecipients() = 0;
    virtual const RecipientArray* recipientInfo();
    // The body as wide text; `format` and `originalFormat` get content types, `codepage` the
    // message's original code page.
    virtual std::u16string body(std::u16string& format, std::u16string& originalFormat, int& codepage) = 0;
    virtual bool ContainsUnencryptableAttachments() = 0;
    // A KrmSMIMESignEncryptMode value.
    virtual int smimeSignEncryptMode() = 0;
};

// Body formats of a source.
enum : int { ESF_UNKNOWN = 0, ESF_TEXT = 1, ESF_HTML = 2, ESF_RTF = 3 };

class OutlookEncryptionSource : public EncryptionSource {
public:
    explicit OutlookEncryptionSource(IMessage* message);
    ~OutlookEncryptionSource() override;
    OutlookEncryptionSource(const OutlookEncryptionSource&) = delete;
    OutlookEncryptionSource& operator=(const OutlookEncryptionSource&) = delete;

    IMessage* message() override;
    std::string sender() override;
    std::u16string subject() override;
    int bccRecipientsCount() override;
    std::string utf8Subject() override;
    bool CannotResolveRecipients() override;
    bool NoRecipientsPresent() override;
    bool BccRecipientsPresent() override;
    Addresses ToRecipients() override;
    Addresses CcRecipients() override;
    Addresses BccRecipients() override;
    const RecipientArray* recipientInfo() override;
    std::u16string body(std::u16string& format, std::u16string& originalFormat, int& codepage) override;
    bool ContainsUnencryptableAttachments() override;
    int smimeSignEncryptMode() override;

    // ESF_*; 0 when nothing decides (not kept then).
    int format();
    // The body's bytes in contentCodepage, or null for an RTF or unknown format.
    const char* content();
    // Bytes of content, -1 when there is none.
    int contentLength();
    const char* contentType();
    int contentCodepage();
    int contentOriginalCodepage();
    bool RTFMasqueradingAsText() const { return asText_; }
    void SetRTFMasqueradingAsText(bool on);
    bool RTFMasqueradingAsHTML() const { return asHtml_; }
    void SetRTFMasqueradingAsHTML(bool on);

private:
    void ResolveRecipients();
    void PrepRecipientLists();
    int formatFromFormatProperty();
    int formatFromEditorType();
    int formatFromRtfBody();
    int formatFromHtmlBody();
    int formatFromTextBody();
    void BuildHtmlContent();
    bool ContainsEmbeddedAttachments();
    void ForgetContent();

    IMessage* message_ = nullptr;  // one reference
    int format_ = ESF_UNKNOWN;
    bool resolved_ = false;
    bool resolutionFailed_ = false;
    RecipientArray recipients_;
    std::string sender_;
    std::string content_;
    int contentCodepage_ = 0;
    int originalCodepage_ = 0;
    bool asText_ = false;
    bool asHtml_ = false;
    Addresses to_;
    Addresses cc_;
    Addresses bcc_;
    KrClassLog log_{"KROL.OutlookEncryptionSource"};
};
