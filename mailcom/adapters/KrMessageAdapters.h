// The engine's message interfaces over the host's COM messages: the received message it decrypts
// (over IReceivedMessage) and the result message it fills (over ITemporaryMessage).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrEngine.h"

// Reads the host's received message. Senders come lower-cased; bodies come as UTF-8 whatever code
// page the host reports; each attachment is asked of the host once and kept.
class KrReceivedMessageKrCOM2Impl : public KrReceivedMessage {
public:
    KrReceivedMessageKrCOM2Impl() = default;
    explicit KrReceivedMessageKrCOM2Impl(IReceivedMessage* message) { SetReceivedMessage(message); }
    void SetReceivedMessage(IReceivedMessage* message) { message_ = platform::com::ComPtr<IReceivedMessage>(message); }

    uint64_t ReceivedTime() override;
    KrStringList SenderAddresses() override;
    std::string TextBody() override;
    std::string HTMLBody() override;
    uint32_t AttachmentCount() override;
    // An attachment whose host object is no IStream reads as a failing stream (KrStreamException).
    std::shared_ptr<KrInputStream> AttachmentInputStream(uint32_t index) override;
    std::u16string AttachmentName(uint32_t index) override;
    uint32_t AttachmentId(uint32_t index) override;

private:
    struct Attachment {
        std::shared_ptr<KrInputStream> stream;
        std::u16string name;
        uint32_t id = 0;
    };
    const Attachment& Fetch(uint32_t index);

    platform::com::ComPtr<IReceivedMessage> message_;
    std::map<uint32_t, Attachment> attachments_;
};

// One attachment of a temporary message, fetched by index on first use and kept.
class KrArchivedAttachmentITMImpl : public KrArchivedAttachment {
public:
    KrArchivedAttachmentITMImpl(ITemporaryMessage* message, LONG index);

    void Load() override;
    std::shared_ptr<KrOutputStream> OutputStream() override;
    void Rewind() override;
    std::shared_ptr<KrInputStream> InputStream() override;
    void Unsupported1() override;
    std::u16string Name() override;
    void Unsupported2() override;
    uint32_t Id() override;

private:
    platform::com::ComPtr<ITemporaryMessage> message_;
    LONG index_;
    platform::com::ComPtr<IStream> stream_;
    LONG id_ = 0;
    std::u16string name_;
};

// The engine's result message written into (and read from) a temporary message. Subject, version,
// body and attachments throw std::exception when the temporary message refuses; the other
// fields are not checked. Bodies come back as UTF-8 with their original code page.
class KrArchivedMessageITMImpl : public KrArchivedMessage {
public:
    explicit KrArchivedMessageITMImpl(ITemporaryMessage* message);

    void SetSubject(const std::string& subject) override;
    std::string Subject() override;
    void SetVersion(int32_t version) override;
    int32_t Version() override;
    void SetBody(const std::string& body, const std::string& format, const std::string& originalFormat, UINT codePage,
                 UINT originalCodePage) override;
    std::string Body(std::string& format, std::string& originalFormat, UINT& originalCodePage) override;
    std::shared_ptr<KrArchivedAttachment> NewAttachment(uint32_t id, const std::u16string& name) override;
    void Unsupported1() override;
    void Unsupported2() override;
    KrStringList ToAddresses() override;
    void AddToAddress(const KrStringList& addresses) override;
    KrStringList CcAddresses() override;
    void AddCcAddress(const KrStringList& addresses) override;
    std::u16string SenderAddress() override;
    void SetSenderAddress(const std::u16string& address) override;
    std::u16string SignerAddress() override;
    void SetSignerAddress(const std::u16string& address) override;
    std::u16string SigningDistrict() override;
    void SetSigningDistrict(const std::u16string& district) override;
    std::u16string PrintedSigningDistrict() override;
    void SetPrintedSigningDistrict(const std::u16string& district) override;
    int32_t SignatureCode() override;
    void SetSignatureCode(int32_t code) override;
    std::u16string SignatureMessage() override;
    void SetSignatureMessage(const std::u16string& text) override;

private:
    platform::com::ComPtr<ITemporaryMessage> message_;
    std::vector<std::shared_ptr<KrArchivedAttachment>> attachments_;
};
