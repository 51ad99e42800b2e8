// The read-only view of a received message that the decryptor questions (through the received
// message object): delivery time, subject, senders, the by-value attachments and the body as text,
// as HTML or in the form the message keeps it. OutlookDecryptionSource reads one mail-store
// message afresh on every question; only the opened attachments are kept, from
// WillAccessAttachments to ReleaseAttachments. Nothing throws: missing data give empty answers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "baselib/KrLogging.h"
#include "platform/mapi.h"

class DecryptionSource {
public:
    using Addresses = std::vector<std::u16string>;

    virtual ~DecryptionSource();
    // Seconds since 1970 (UTC); 0 for a message without a delivery time.
    virtual unsigned long long DeliveryTime() = 0;
    virtual std::u16string Subject() = 0;
    // The primary address first, then the others; duplicates are kept.
    virtual Addresses SenderAddresses() = 0;
    virtual void WillAccessAttachments() = 0;
    virtual void ReleaseAttachments() = 0;
    virtual int OpenedAttachmentCount() = 0;
    // Empty for an index out of range.
    virtual std::u16string AttachmentFilename(int index) = 0;
    // The body by the message's format: text ("text/plain"), HTML ("text/html"), else empty with
    // an empty format. `codepage` gets the message's original code page.
    virtual std::u16string MailBody(std::u16string& format, int& codepage) = 0;
    virtual std::u16string TextBody(int& codepage) = 0;
    virtual std::u16string HtmlBody(int& codepage) = 0;
    // The body's bytes as the message stores them.
    virtual std::string ArchiveBody(std::string& format, std::string& originalFormat, int& codepage,
                                    int& originalCodepage) = 0;
    // The message (borrowed: the caller must not release it), or null.
    virtual IMessage* message();
};

class OutlookDecryptionSource final : public DecryptionSource {
public:
    // References to both are held; the session is not otherwise used.
    OutlookDecryptionSource(IMessage* message, IMAPISession* session);
    ~OutlookDecryptionSource() override;
    OutlookDecryptionSource(const OutlookDecryptionSource&) = delete;
    OutlookDecryptionSource& operator=(const OutlookDecryptionSource&) = delete;

    unsigned long long DeliveryTime() override;
    std::u16string Subject() override;
    Addresses SenderAddresses() override;
    void WillAccessAttachments() override;
    void ReleaseAttachments() override;
    int OpenedAttachmentCount() override;
    std::u16string AttachmentFilename(int index) override;
    std::u16string MailBody(std::u16string& format, int& codepage) override;
    std::u16string TextBody(int& codepage) override;
    std::u16string HtmlBody(int& codepage) override;
    std::string ArchiveBody(std::string& format, std::string& originalFormat, int& codepage,
                            int& originalCodepage) override;
    IMessage* message() override { return message_; }

private:
    IMessage* message_ = nullptr;      // one reference
    IMAPISession* session_ = nullptr;  // one reference
    IMAPITable* table_ = nullptr;      // open between WillAccessAttachments and ReleaseAttachments
    std::vector<int> numbers_;
    std::map<int, IAttach*> attachments_;
    std::map<int, int> seen_;
    std::map<int, std::u16string> names_;
    KrClassLog log_{"KROL.OutlookDecryptionSource"};
};
