// The message encryptor: turns one composed message into a browser-readable secure message. The
// body and the attachments are encrypted for every recipient and the sender and signed with the
// sender's key; the protected page becomes the result message's one attachment
// "message_qln.html", and the result's body becomes an HTML overlay that a mail program shows in
// place of the protected content.
//
// One encryptor serves one message, fed in this order: SetArchivedMessage, SetParentHwnd,
// SetSender, SetToRecipients, SetCcRecipients, LoadRecipientParameters, SetSubject, EncryptBody,
// EncryptAttachment per attachment, EncryptionResult. Each failure is thrown as an exception that
// names what failed and for whom, so the caller can put the right question to the person; where
// the engine cannot tell which recipient or server failed, fixed placeholder texts stand in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core_types.h"
#include "pluginlib/KrEngine.h"

class KrStored;
class ToskIdentity;
class ToskLib;
class ToskQLNWriter;
class ToskTransport;

class KrMessageEncryptor {
public:
    // The sender's failures; each carries the sender, trimmed except for a bad address.
    class InvalidSenderException {
    public:
        std::u16string sender;
    };
    class InvalidSenderExceptionBadAddress : public InvalidSenderException {};
    class InvalidSenderExceptionNoDistrict : public InvalidSenderException {};
    class InvalidSenderExceptionNoResponseFromParameterServer : public InvalidSenderException {
    public:
        std::u16string server;
    };
    class InvalidSenderExceptionNoPermissionFromKeyServer : public InvalidSenderException {
    public:
        std::u16string district;
        std::u16string server;
    };
    class InvalidSenderExceptionNoResponseFromKeyServer : public InvalidSenderException {
    public:
        std::u16string district;
        std::u16string server;
    };
    class InvalidSenderExceptionRedirectFromKeyServer : public InvalidSenderException {
    public:
        std::u16string district;
        std::u16string server;
        std::u16string redirectUrl;
    };
    // The recipients' district parameters could not be had.
    class NoServerResponseExceptionForRecipientParameters {
    public:
        std::u16string recipient;
        std::u16string server;
    };
    class NoNetworkExceptionForRecipientParameters {
    public:
        std::u16string recipient;
    };
    class GenericExceptionForRecipientParameters {
    public:
        std::u16string recipient;
    };
    // Some recipient's district reads only the oldest pages, which are no longer written.
    class VersionNotSupportedExceptionForRecipient {
    public:
        std::u16string recipient;
    };
    // The key server refused a key when the message was finished.
    class AuthorizationDeniedExceptionForKeyRequest {
    public:
        std::u16string name;
        std::u16string email;
        std::u16string district;
    };

    virtual ~KrMessageEncryptor() = default;
    virtual void SetArchivedMessage(const std::shared_ptr<KrArchivedMessage>& message) = 0;
    // Passed on to the person, when there is one.
    virtual void SetParentHwnd(HWND window) = 0;
    virtual void SetToRecipients(const KrStringList& addresses) = 0;
    virtual void SetCcRecipients(const KrStringList& addresses) = 0;
    // Finds the sender's district (written to district as soon as it is known) and makes the
    // sender's keys and signing certificate local. Throws the InvalidSender exceptions.
    virtual void SetSender(const std::u16string& sender, std::u16string& district) = 0;
    // Fetches the districts and parameters of every recipient; a second call does nothing.
    // Throws the recipient-parameter exceptions and VersionNotSupportedExceptionForRecipient.
    virtual void LoadRecipientParameters() = 0;
    virtual bool RecipientParametersLoaded() = 0;
    // After LoadRecipientParameters.
    virtual void SetSubject(const std::u16string& subject) = 0;
    // The whole body in one piece; codePage names the original body's character set. Throws
    // KrEncryptException before LoadRecipientParameters succeeded.
    virtual void EncryptBody(const std::u16string& body, const std::u16string& contentType, UINT codePage) = 0;
    // Streams one attachment; a null stream adds nothing. Throws KrEncryptException before
    // EncryptBody.
    virtual void EncryptAttachment(const std::shared_ptr<KrInputStream>& stream, const std::u16string& name) = 0;
    // Writes the result message: 1 when it holds the encrypted message, 4 when encryption failed.
    // Throws KrEncryptException before EncryptBody, AuthorizationDeniedExceptionForKeyRequest when
    // the key server refused a key, and the toolkit's failure while the page is written out.
    virtual int32_t EncryptionResult() = 0;
    // The writer's brand name, locale and brand charset; false when any is missing. After
    // LoadRecipientParameters.
    virtual bool GetBrandInfoFromQLN(std::string& brand, std::string& locale, std::string& charset) = 0;
    // The client policy's brand name and locale and the charset that goes with them ("utf-8" even
    // when false is answered).
    virtual bool GetBrandInfoFromPolicy(std::string& brand, std::string& locale, std::string& charset) = 0;
};

class KrMessageEncryptorImpl : public KrMessageEncryptor {
public:
    static constexpr int32_t kResultEncrypted = 1;
    static constexpr int32_t kResultFailed = 4;
    static constexpr char kResultAttachmentName[] = "message_qln.html";

    KrMessageEncryptorImpl(const std::shared_ptr<KrStored>& store, const std::shared_ptr<KrUser>& user);
    ~KrMessageEncryptorImpl() override;
    KrMessageEncryptorImpl(const KrMessageEncryptorImpl&) = delete;
    KrMessageEncryptorImpl& operator=(const KrMessageEncryptorImpl&) = delete;

    void SetArchivedMessage(const std::shared_ptr<KrArchivedMessage>& message) override { message_ = message; }
    void SetParentHwnd(HWND window) override;
    void SetToRecipients(const KrStringList& addresses) override { to_ = addresses; }
    void SetCcRecipients(const KrStringList& addresses) override { cc_ = addresses; }
    void SetSender(const std::u16string& sender, std::u16string& district) override;
    void LoadRecipientParameters() override;
    bool RecipientParametersLoaded() override { return parametersLoaded_; }
    void SetSubject(const std::u16string& subject) override;
    void EncryptBody(const std::u16string& body, const std::u16string& contentType, UINT codePage) override;
    void EncryptAttachment(const std::shared_ptr<KrInputStream>& stream, const std::u16string& name) override;
    int32_t EncryptionResult() override;
    bool GetBrandInfoFromPolicy(std::string& brand, std::string& locale, std::string& charset) override;

    bool GetBrandInfoFromQLN(std::string& brand, std::string& locale, std::string& charset) override;
    // The charset of the policy's brand locale.
    void BrandCharset(std::string& charset);
    void CharsetForLocale(const std::string& locale, std::string& charset);

protected:
    // The version every recipient's district reads (the writer asks the districts); a seam for
    // tests of districts that cannot say every version.
    virtual uint32_t SupportedVersionOf(ToskQLNWriter& writer);

private:
    std::shared_ptr<ToskLib> Lib();
    std::shared_ptr<ToskTransport> Transport(int timeout);
    std::shared_ptr<ToskQLNWriter> NewQLN2Writer();
    void EncryptBodyQLN(const std::u16string& body, const std::u16string& contentType, UINT codePage);
    void EncryptAttachQLN(const std::shared_ptr<KrInputStream>& stream, const std::u16string& name);
    int32_t EncryptionResultQLN();
    void SetEntry(uint32_t entry);
    // The HTML overlay of the written message.
    std::string Overlay();

    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrUser> user_;
    std::shared_ptr<KrArchivedMessage> message_;
    int32_t outputVersion_ = -1;
    KrStringList to_;
    KrStringList cc_;
    std::u16string subject_;
    std::u16string sender_;
    int32_t phase_ = 0;
    std::shared_ptr<ToskQLNWriter> writer_;
    bool parametersLoaded_ = false;
    int32_t supportedVersion_ = -1;
    std::shared_ptr<ToskIdentity> senderIdentity_;
    LONG logger_ = 0;
};
