// The write side of a send: the protected form of a message, poured back into the outgoing
// mail-store message (attachments first, then the cipher bodies). Every path overwrites or removes
// each of the three body properties, so no clear body survives. Failures of the message layer's
// writers reach the caller as their exceptions; nothing is saved here.
#pragma once

#include <string>

#include "baselib/KrLogging.h"
#include "platform/mapi.h"

class EncryptionSink {
public:
    virtual ~EncryptionSink();
    // 0 removes every attachment (the only count the message layer accepts).
    virtual void SetAttachmentCount(int count) = 0;
    virtual void AppendAttachment(std::u16string name, IStream* data) = 0;
    // Replacing one attachment in place; no send path asks for it.
    virtual void ReplaceAttachment(int index, std::u16string name, IStream* data) = 0;
    // `textCodepage` is the code page of the cipher bytes, `messageCodepage` the one recorded in
    // the message.
    virtual void SetHtmlAndTextCipher(const std::string& htmlCipher, const std::string& textCipher, int textCodepage,
                                      int messageCodepage) = 0;
    virtual void SetTextCipher(const std::string& textCipher, int textCodepage, int messageCodepage) = 0;
};

class OutlookEncryptionSink : public EncryptionSink {
public:
    explicit OutlookEncryptionSink(IMessage* message);
    ~OutlookEncryptionSink() override;
    OutlookEncryptionSink(const OutlookEncryptionSink&) = delete;
    OutlookEncryptionSink& operator=(const OutlookEncryptionSink&) = delete;

    void SetAttachmentCount(int count) override;
    void AppendAttachment(std::u16string name, IStream* data) override;
    void ReplaceAttachment(int index, std::u16string name, IStream* data) override;
    void SetHtmlAndTextCipher(const std::string& htmlCipher, const std::string& textCipher, int textCodepage,
                              int messageCodepage) override;
    void SetTextCipher(const std::string& textCipher, int textCodepage, int messageCodepage) override;

private:
    IMessage* message_ = nullptr;  // one reference
    KrClassLog log_{"KROL.OutlookEncryptionSink"};
};
