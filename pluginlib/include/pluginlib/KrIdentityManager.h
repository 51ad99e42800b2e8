// The identity manager: the engine's one way to the districts' key servers. It enrols an e-mail
// address (finds its district, fetches keys and certificate, records the enrolment), completes an
// enrolment that waited for the browser sign-in, extends an enrolment into the next week, and
// makes sure the keys and certificates an identity needs for decryption, encryption and signing
// are held, downloading what the key store lacks.
//
// Key-server failures come back as a tagEnrollmentResult from the enrolment operations and as a
// ToskException from the others, carrying the properties a caller needs to send the person to a
// sign-in page: "url", "redirect-url", "response-code", "account" and "district".
//
// One instance serves one thread at a time; the process's library and the store are shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core_types.h"

class KrStored;
class KrUser;
class ToskIdentity;
class ToskKey;
class ToskLib;
class ToskTransport;

// Counted from 0 as the type library has them.
// The mail server's type library declares the same enumeration (32 bits, so a value out of its
// list stays representable); whichever header comes first defines it.
#ifndef KR_TAG_ENROLLMENT_RESULT
#define KR_TAG_ENROLLMENT_RESULT
enum tagEnrollmentResult : int {
    ENROLL_RESULT_INVALID = 0,
    ENROLL_RESULT_STOPPED_INVALID_EMAIL = 1,
    ENROLL_RESULT_STOPPED_EXISTING_EMAIL = 2,
    ENROLL_RESULT_STOPPED_ERROR = 3,
    ENROLL_RESULT_STOPPED_NETWORK_ERROR = 4,
    ENROLL_RESULT_PENDING_AUTH = 5,
    ENROLL_RESULT_AUTH_DENIED = 6,
    ENROLL_RESULT_FINISHED = 7,
};
#endif

class KrIdentityManager {
public:
    virtual ~KrIdentityManager() = default;

    virtual void SetUser(const std::shared_ptr<KrUser>& user) = 0;
    virtual void SetStored(const std::shared_ptr<KrStored>& store) = 0;
    // A transport that carries every download from now on (none: one is made per download).
    virtual void SetTransport(const std::shared_ptr<ToskTransport>& transport) = 0;

    // Never throws. url receives the sign-in address for ENROLL_RESULT_PENDING_AUTH only.
    virtual tagEnrollmentResult EnrollUserEmail(std::u16string address, std::u16string& url) = 0;
    // The key server's token document after the browser sign-in: stores the token and fetches the
    // keys. Never throws; success tells whether the keys came, address whose they are.
    virtual void ReceiveAuthTokenResponse(const std::u16string& response, bool& success, std::u16string& address) = 0;
    // Certificates for the week of now and the week after. Never throws.
    virtual tagEnrollmentResult ExtendEnrollment(const std::u16string& address, const std::u16string& district,
                                                 std::u16string& url) = 0;
    // Keys and certificate of the key period holding time (Unix seconds), unless the store holds
    // its certificate. Throws ToskException ("url" set for status 577).
    virtual void MakeKeysAndCertLocalForEmailDistrictAndTime(const std::u16string& address,
                                                             const std::u16string& district, int64_t time) = 0;
    // The decryption key of the encoded identity. Throws ToskException with "account" and
    // "district" (and "redirect-url" for 577); status 1 for an encoding that does not decode.
    virtual void PrepareIdentityForDecryption(const std::string& encoding) = 0;
    // The address's identity with its district and parameters known; empty on any failure.
    // encodingMode true encodes as a signer does, false as an encrypting sender does.
    virtual std::shared_ptr<ToskIdentity> GetIdentityForEncryption(const std::u16string& address,
                                                                   bool encodingMode) = 0;
    // Signing key and certificate. Throws ToskException ("url" and "redirect-url" for 577).
    virtual void PrepareIdentityForSigning(const std::shared_ptr<ToskIdentity>& identity) = 0;
    // Whether keys fetched for the document at hand (a decryption key, a signing key) are used
    // without the store's record that they are here, which could not be written: they are fetched
    // again the next time, and the caller may tell why.
    virtual bool KeyStatusUnsaved() const { return false; }
    virtual std::shared_ptr<ToskLib> GetToskLib() = 0;
    // Credentials applied to the transport of every download.
    virtual void SetCredentials(const std::string& userName, const std::string& password) = 0;

    // Each refreshes the store (RefreshStored) after the event it names.
    virtual void MessageDidDecrypt() = 0;
    virtual void MessageDidEncrypt() = 0;
    virtual void UserDidEnroll() = 0;
    virtual void KeysDidDownload() = 0;
    virtual void TokenDidArrive() = 0;
    // Synchronises the store and purges what is older than the policy's key purge time (nothing
    // for a negative one). Never throws.
    virtual void RefreshStored() = 0;
};

class KrIdentityManagerImpl : public KrIdentityManager {
public:
    KrIdentityManagerImpl();
    // Wipes the kept password.
    ~KrIdentityManagerImpl() override;
    KrIdentityManagerImpl(const KrIdentityManagerImpl&) = delete;
    KrIdentityManagerImpl& operator=(const KrIdentityManagerImpl&) = delete;

    void SetUser(const std::shared_ptr<KrUser>& user) override { user_ = user; }
    void SetStored(const std::shared_ptr<KrStored>& store) override { store_ = store; }
    void SetTransport(const std::shared_ptr<ToskTransport>& transport) override { transport_ = transport; }
    tagEnrollmentResult EnrollUserEmail(std::u16string address, std::u16string& url) override;
    void ReceiveAuthTokenResponse(const std::u16string& response, bool& success, std::u16string& address) override;
    tagEnrollmentResult ExtendEnrollment(const std::u16string& address, const std::u16string& district,
                                         std::u16string& url) override;
    void MakeKeysAndCertLocalForEmailDistrictAndTime(const std::u16string& address, const std::u16string& district,
                                                     int64_t time) override;
    void PrepareIdentityForDecryption(const std::string& encoding) override;
    std::shared_ptr<ToskIdentity> GetIdentityForEncryption(const std::u16string& address, bool encodingMode) override;
    void PrepareIdentityForSigning(const std::shared_ptr<ToskIdentity>& identity) override;
    bool KeyStatusUnsaved() const override { return keyStatusUnsaved_; }
    std::shared_ptr<ToskLib> GetToskLib() override;
    void SetCredentials(const std::string& userName, const std::string& password) override;
    void MessageDidDecrypt() override { RefreshStored(); }
    void MessageDidEncrypt() override { RefreshStored(); }
    void UserDidEnroll() override { RefreshStored(); }
    void KeysDidDownload() override { RefreshStored(); }
    void TokenDidArrive() override { RefreshStored(); }
    void RefreshStored() override;

private:
    enum class Wanted { kDecryptionKey, kKeysAndCert, kSigningKeyAndCert };

    // The injected transport, or a new one (empty without a library); the credentials are put on
    // it each time.
    std::shared_ptr<ToskTransport> NewAlertingTransport(int timeout);
    // One key-server round for the identity; answers the decryption key when one was wanted.
    std::shared_ptr<ToskKey> Download(const std::shared_ptr<ToskIdentity>& identity, Wanted wanted);
    std::shared_ptr<ToskKey> DownloadDecryptKeyForIdentity(const std::shared_ptr<ToskIdentity>& identity)
    {
        return Download(identity, Wanted::kDecryptionKey);
    }
    std::shared_ptr<ToskKey> DownloadKeysAndCertForIdentity(const std::shared_ptr<ToskIdentity>& identity)
    {
        return Download(identity, Wanted::kKeysAndCert);
    }
    void DownloadSigningKeyAndCertForIdentity(const std::shared_ptr<ToskIdentity>& identity)
    {
        Download(identity, Wanted::kSigningKeyAndCert);
    }
    // Makes the first enrolment the default one.
    void DefaultIfNone(const std::shared_ptr<ToskIdentity>& identity);

    std::shared_ptr<KrUser> user_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskTransport> transport_;
    std::string userName_;
    std::string password_;
    LONG logger_ = 0;
    std::atomic<bool> keyStatusUnsaved_{false};
};

// An address as it may be written to a log: without its query, which may carry identity data.
std::string KrUrlForLog(const std::string& url);
