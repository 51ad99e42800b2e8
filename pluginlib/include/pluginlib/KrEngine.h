// The engine's view of the world outside it: the person (KrUser), the message it fills
// (KrArchivedMessage), the message it reads (KrReceivedMessage), byte streams, and the exceptions
// by which it reports conditions. The COM layer supplies the implementations over host objects;
// the engine never touches a host, a COM object or a window itself.
//
// Objects are held by std::shared_ptr; an engine object keeps its own pointer to whatever it is
// given. Wide texts are UTF-16; byte strings are said to be so where they are.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include "platform/com_stream.h"
#include "platform/core_types.h"
#include "platform/ui.h"

class ToskException;

using KrStringList = std::list<std::u16string>;

// Every question, notice and display text the engine needs from the person. An operation that asks
// answers false (index -1, empty text) when the person cancels or the host's prompt fails; an
// implementation that shows its own boxes throws KrUserCancelledException when a box cannot be
// shown at all. Nothing reports failure through a status.
class KrUser {
public:
    virtual ~KrUser() = default;

    virtual void SetParentHwnd(HWND window) = 0;
    virtual void SetCaption(const std::u16string& caption) = 0;
    virtual HWND ParentHwnd() = 0;
    virtual std::u16string IdentityDisplayText(const std::u16string& account, const std::u16string& district) = 0;
    virtual std::u16string Caption() = 0;
    virtual void NotifyNoPolicy() = 0;
    virtual void NotifyInvalidPolicy() = 0;
    virtual void NotifyPolicyResetFailed() = 0;
    virtual void NotifyInvalidUserIdentity() = 0;
    virtual void NotifyExistingUserIdentity() = 0;
    virtual void NotifyDeterminingDistrict() = 0;
    virtual void NotifyRetrievingKeys() = 0;
    virtual void NotifyNetworkConnectError() = 0;
    virtual std::u16string AttachmentInsecureText() = 0;
    virtual std::u16string AttachmentVersionTooAdvancedText() = 0;
    virtual std::u16string NotAuthorizedText(const std::u16string& account, const std::u16string& district) = 0;
    virtual std::u16string DecryptionFailedText() = 0;
    virtual std::u16string InvalidSecureObjectText() = 0;
    // True with the chosen zero-based index; false with -1 when the list is empty or nothing was
    // chosen.
    virtual bool PickIdentityIndex(const KrStringList& texts, int& index) = 0;
    virtual bool ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district) = 0;
    virtual bool RetryKeyServer(const std::u16string& account, const std::u16string& district,
                                const std::u16string& server) = 0;
    virtual std::u16string AuthenticMessageText(const std::u16string& sender) = 0;
    virtual std::u16string FraudulentMessageText(const std::u16string& sender) = 0;
    virtual std::u16string UnverifiableMessageText(const std::u16string& sender) = 0;
    virtual void NotifySignatureUnverifiable(const std::u16string& text) = 0;
    virtual void NotifySignatureFraudulent(const std::u16string& text) = 0;
    virtual bool ConfirmSelectedIdentity(const std::u16string& /*address*/, const std::u16string& /*domain*/)
    {
        return true;
    }
    // The rejected attempt is passed back; an empty answer means none was given.
    virtual std::u16string PickPassword(const std::u16string& previous) = 0;
};

class KrInputStream {
public:
    virtual ~KrInputStream() = default;
    // The count read; 0 at the end of the stream.
    virtual uint32_t ReadBytes(void* buffer, uint32_t capacity) = 0;
    // Moves the read position back, so the next read returns those bytes again.
    virtual void UnreadBytes(uint32_t count) = 0;
};

class KrOutputStream {
public:
    virtual ~KrOutputStream() = default;
    virtual void WriteBytes(const void* buffer, uint32_t count) = 0;
};

class KrArchivedAttachment {
public:
    virtual ~KrArchivedAttachment() = default;
    virtual void Load() = 0;
    virtual std::shared_ptr<KrOutputStream> OutputStream() = 0;
    virtual void Rewind() = 0;
    virtual std::shared_ptr<KrInputStream> InputStream() = 0;
    virtual void Unsupported1() = 0;
    virtual std::u16string Name() = 0;
    virtual void Unsupported2() = 0;
    virtual uint32_t Id() = 0;
};

// The result message the engine writes. Subjects are in the ANSI code page; format names are
// byte strings.
class KrArchivedMessage {
public:
    virtual ~KrArchivedMessage() = default;
    virtual void SetSubject(const std::string& subject) = 0;
    virtual std::string Subject() = 0;
    virtual void SetVersion(int32_t version) = 0;
    virtual int32_t Version() = 0;
    virtual void SetBody(const std::string& body, const std::string& format, const std::string& originalFormat,
                         UINT codePage, UINT originalCodePage) = 0;
    // The body in its original code page.
    virtual std::string Body(std::string& format, std::string& originalFormat, UINT& originalCodePage) = 0;
    virtual std::shared_ptr<KrArchivedAttachment> NewAttachment(uint32_t id, const std::u16string& name) = 0;
    virtual void Unsupported1() = 0;
    virtual void Unsupported2() = 0;
    virtual KrStringList ToAddresses() = 0;
    virtual void AddToAddress(const KrStringList& addresses) = 0;
    virtual KrStringList CcAddresses() = 0;
    virtual void AddCcAddress(const KrStringList& addresses) = 0;
    virtual std::u16string SenderAddress() = 0;
    virtual void SetSenderAddress(const std::u16string& address) = 0;
    virtual std::u16string SignerAddress() = 0;
    virtual void SetSignerAddress(const std::u16string& address) = 0;
    virtual std::u16string SigningDistrict() = 0;
    virtual void SetSigningDistrict(const std::u16string& district) = 0;
    virtual std::u16string PrintedSigningDistrict() = 0;
    virtual void SetPrintedSigningDistrict(const std::u16string& district) = 0;
    virtual int32_t SignatureCode() = 0;
    virtual void SetSignatureCode(int32_t code) = 0;
    virtual std::u16string SignatureMessage() = 0;
    virtual void SetSignatureMessage(const std::u16string& text) = 0;
};

// The received message as the decryptor reads it; attachments by zero-based index.
class KrReceivedMessage {
public:
    virtual ~KrReceivedMessage() = default;
    // Seconds since 1970-01-01; 0 when the host has none.
    virtual uint64_t ReceivedTime() = 0;
    virtual KrStringList SenderAddresses() = 0;
    virtual std::string TextBody() = 0;  // UTF-8
    virtual std::string HTMLBody() = 0;  // UTF-8
    virtual uint32_t AttachmentCount() = 0;
    virtual std::shared_ptr<KrInputStream> AttachmentInputStream(uint32_t index) = 0;
    virtual std::u16string AttachmentName(uint32_t index) = 0;
    virtual uint32_t AttachmentId(uint32_t index) = 0;
};

// Streams over a COM IStream: one reference held from construction to destruction, and no seeking
// of their own, so the position is wherever the last call left it.
class KrInputStreamIStreamImpl : public KrInputStream {
public:
    explicit KrInputStreamIStreamImpl(IStream* stream);
    ~KrInputStreamIStreamImpl() override;
    KrInputStreamIStreamImpl(const KrInputStreamIStreamImpl&) = delete;
    KrInputStreamIStreamImpl& operator=(const KrInputStreamIStreamImpl&) = delete;

    // Throws KrStreamException when the read fails or there is no stream.
    uint32_t ReadBytes(void* buffer, uint32_t capacity) override;
    void UnreadBytes(uint32_t count) override;

private:
    IStream* stream_;
    LONG logger_;
};

class KrOutputStreamIStreamImpl : public KrOutputStream {
public:
    explicit KrOutputStreamIStreamImpl(IStream* stream);
    ~KrOutputStreamIStreamImpl() override;
    KrOutputStreamIStreamImpl(const KrOutputStreamIStreamImpl&) = delete;
    KrOutputStreamIStreamImpl& operator=(const KrOutputStreamIStreamImpl&) = delete;

    // Throws std::exception when the write fails.
    void WriteBytes(const void* buffer, uint32_t count) override;

private:
    IStream* stream_;
};

// Whether a write of this thread through KrOutputStreamIStreamImpl failed for want of room (the
// disk full) since the last call; the call clears it.
bool TakeOutputOutOfRoom();

// Collects what is written in memory; grows without bound.
class KrOutputStreamStringStreamImpl : public KrOutputStream {
public:
    void WriteBytes(const void* buffer, uint32_t count) override;
    std::string Contents() const { return stream_.str(); }

private:
    std::ostringstream stream_{std::ios::out | std::ios::binary};
};

// Engine conditions: empty markers, thrown by value and caught by type.
struct KrDecryptException {};
struct KrEncryptException {};
struct KrAttachmentInsecureException {};
struct KrAttachmentVersionTooAdvancedException {};
struct KrParameterException {};
struct KrEmptyContainerException {};
struct KrMessageCorruptException {};
struct KrUserCancelledException {};
struct KrStreamException {};
struct KrPolicyMissingException {};
struct KrPolicyInvalidException {};

// The key must come through the browser sign-in (toolkit status 577). The four texts come from the
// toolkit exception's properties "account", "district", "url" and "redirect-url"; a missing one is
// empty.
class KrRedirectFromKeyServer {
public:
    KrRedirectFromKeyServer() = default;
    explicit KrRedirectFromKeyServer(const ToskException& cause);

    std::u16string account;
    std::u16string district;
    std::u16string url;
    std::u16string redirectUrl;
};

// Each decrypting or encrypting component has its own pair, so that a caller can tell which one
// asked for the sign-in; the component declares
//   using Exception = KrEngineException<Component>;
//   using ExceptionRedirectFromKeyServer = KrEngineRedirectException<Component>;
// Only the redirect exceptions are thrown.
template <class Component>
class KrEngineException : public std::exception {
public:
    const char* what() const noexcept override { return "engine exception"; }
};

template <class Component>
class KrEngineRedirectException : public KrEngineException<Component>, public KrRedirectFromKeyServer {
public:
    KrEngineRedirectException() = default;
    explicit KrEngineRedirectException(const ToskException& cause) : KrRedirectFromKeyServer(cause) {}
};
