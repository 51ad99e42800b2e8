// ToskLib: owner of one toolkit library context and the only road by which the upper layers make
// toolkit objects. It keeps the support contexts every toolkit operation needs (error, random,
// policy, storage, transport), installs them into the library context, makes every wrapper with a
// shared pointer back to itself and turns every failing create call into a ToskException.
//
// A process keeps one, reached through GetSharedToskLib (KrSharedToskLib.h), and its threads use it
// at once: the members are read and written under a lock, and a policy is replaced while other
// threads' operations run, without taking any context from under them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core_types.h"
#include "tn/libctx.h"
#include "tn/time.h"

class ToskContext;
class ToskError;
class ToskIBECache;
class ToskMpInt;
class ToskRandom;
class ToskFile;
class ToskPolicy;
class ToskTransport;
class ToskCertVerify;
class ToskStorage;
class ToskKey;
class ToskCert;
class ToskDistrict;
class ToskIdentity;
class ToskIdentityList;
class ToskPkcs7WriteEnvelopeIBE;
class ToskPkcs7WriteEncryptedData;
class ToskPkcs7ReadEncryptedData;
class ToskPkcs7ReadEnvelopedData;
class ToskAlgorithm;
class ToskAlgorithmAES;
class ToskKeyDefault;
class ToskFileReader;
class ToskFileWriter;
class ToskPostvaneReader;
class ToskQLNReader;
class ToskQLNWriter;

class ToskLib : public std::enable_shared_from_this<ToskLib> {
public:
    // Creates the library context (memory and multi-threaded providers); a failure is thrown as
    // ToskException. clientName is handed to every transport as the client's component version.
    explicit ToskLib(const std::string& clientName);
    ~ToskLib();
    ToskLib(const ToskLib&) = delete;
    ToskLib& operator=(const ToskLib&) = delete;

    TnLibCtx* LibCtx() const noexcept { return libCtx_; }
    const std::string& ClientName() const noexcept { return clientName_; }
    LONG Logger() const noexcept { return logger_; }
    // Throws std::bad_weak_ptr when the library is not held by a shared pointer.
    std::shared_ptr<ToskLib> SharedFromThis() { return shared_from_this(); }

    // Installs the context into the library context and keeps it until the library goes.
    void AddContext(const std::shared_ptr<ToskContext>& context);
    void SetRandom(const std::shared_ptr<ToskRandom>& random);
    // Also records the current time as the policy time.
    void SetPolicy(const std::shared_ptr<ToskPolicy>& policy);
    void SetStorage(const std::shared_ptr<ToskStorage>& storage);
    void SetError(const std::shared_ptr<ToskError>& error);
    void SetTransport(const std::shared_ptr<ToskTransport>& transport);

    std::shared_ptr<ToskRandom> Random() const;
    std::shared_ptr<ToskPolicy> Policy() const;
    std::shared_ptr<ToskStorage> Storage() const;
    std::shared_ptr<ToskError> Error() const;
    std::shared_ptr<ToskTransport> Transport() const;
    int64_t PolicyTime() const;
    // The library's key store; when it has none, one made over path (NewStorage) and installed,
    // one caller at a time. Toolkit errors are thrown as ToskException.
    std::shared_ptr<ToskStorage> StorageOrNew(const std::string& path);

    // Replaces the policy of a running library in one step: operations on other threads find
    // either policy, and every other context stays installed. False, with policy, time and
    // installed contexts as they were, when the library was never set up (no cache, math or file
    // context) or the library context refuses the policy (it belongs to another library).
    bool UpdatePolicy(const std::shared_ptr<ToskPolicy>& policy);

    // Adds a shared secret to the delegated (authentication-token) transport, made on the first
    // call; from then on NewTransport answers that transport. A secret the toolkit refuses, or a
    // pattern with a NUL inside, is thrown as ToskException and leaves nothing recorded.
    void SetSharedSecret(const std::string& pattern, const std::string& secondPattern, const std::string& secret);
    void SharedSecretPatterns(std::list<std::string>& out) const;

    // Factories: each answers a new wrapper owning a new toolkit object; a failing create call is
    // thrown as ToskException and leaves nothing behind.
    std::shared_ptr<ToskError> NewError();
    std::shared_ptr<ToskIBECache> NewIBECache();
    std::shared_ptr<ToskMpInt> NewMpInt();
    std::shared_ptr<ToskRandom> NewRandom();
    std::shared_ptr<ToskFile> NewFile();
    // The client policy as a NUL-terminated XML text.
    std::shared_ptr<ToskPolicy> NewPolicy(const char* policyXml);
    // A new HTTPS transport, or the delegated one (its time-out set to timeout) once a shared
    // secret is set.
    std::shared_ptr<ToskTransport> NewTransport(void* owner, uint32_t timeout, uint32_t httpsFlags);
    std::shared_ptr<ToskTransport> NewDelegatedTransport();
    std::shared_ptr<ToskCertVerify> NewCertVerify();
    std::shared_ptr<ToskStorage> NewStorage(const std::string& path);
    std::shared_ptr<ToskStorage> NewClassicStorage(const std::string& path);
    std::shared_ptr<ToskKey> NewKey();
    std::shared_ptr<ToskCert> NewCert();
    std::shared_ptr<ToskDistrict> NewDistrict();
    std::shared_ptr<ToskIdentity> NewIdentity();
    // Empty, and nothing thrown, when the bytes are no identity encoding.
    std::shared_ptr<ToskIdentity> NewIdentityFromEncoding(const std::string& encoding);
    std::shared_ptr<ToskIdentityList> NewIdentityList();

    // Readers and writers of protected content. The readers decode with the ten DER coders of the
    // formats and the e-mail identity schema.
    std::shared_ptr<ToskFileReader> NewFileReader();
    std::shared_ptr<ToskFileWriter> NewFileWriter();
    std::shared_ptr<ToskPostvaneReader> NewPostvaneReader();
    // Readers of version-2 and -3 pages and of version-1 pages; the writer of versions 2 and 3.
    std::shared_ptr<ToskQLNReader> NewQLN2Reader();
    std::shared_ptr<ToskQLNReader> NewQLNReader();
    std::shared_ptr<ToskQLNWriter> NewQLN2Writer();

    // PKCS#7 for the document server: the two writers come with AES-256-CBC chosen; the
    // EncryptedData reader uses the library's DER coders.
    std::shared_ptr<ToskPkcs7WriteEnvelopeIBE> NewPkcs7WriteEnvelopeIBE();
    std::shared_ptr<ToskPkcs7WriteEncryptedData> NewPkcs7WriteEncryptedData();
    std::shared_ptr<ToskPkcs7ReadEncryptedData> NewPkcs7ReadEncryptedData();
    std::shared_ptr<ToskPkcs7ReadEnvelopedData> NewPkcs7ReadEnvelopedData();
    // HMAC over SHA-256.
    std::shared_ptr<ToskAlgorithm> NewHmacSha256Algorithm();
    // The cipher a DER AlgorithmIdentifier names.
    std::shared_ptr<ToskAlgorithmAES> NewAlgorithmFromDer(const std::string& algorithmIdentifier);
    std::shared_ptr<ToskKeyDefault> NewDefaultKey();

    // UTC calendar time of a Unix time, and back; neither looks at the time zone.
    static TnTime TnTimeFromLocalUnixTime(int64_t unixTime);

private:
    std::shared_ptr<ToskStorage> MakeStorage(const std::string& path, bool classic);

    // Guards the members below the library context; never held while a caller's code runs.
    mutable std::mutex members_;
    // Makes StorageOrNew's look-up, making and installing one step.
    std::mutex storageSetUp_;
    // One shared secret at a time into the delegated transport; taken before members_, never after.
    std::mutex sharedSecrets_;

    TnLibCtx* libCtx_ = nullptr;
    std::vector<std::shared_ptr<ToskContext>> contexts_;
    std::shared_ptr<ToskRandom> random_;
    std::shared_ptr<ToskPolicy> policy_;
    std::shared_ptr<ToskStorage> storage_;
    std::shared_ptr<ToskError> error_;
    std::shared_ptr<ToskTransport> delegated_;
    std::shared_ptr<ToskTransport> transport_;
    int64_t policyTime_ = 0;
    std::list<std::string> sharedSecretPatterns_;
    LONG logger_ = 0;
    std::string clientName_;
};

// Reads the fields as UTC.
int64_t UnixTimeFromTnTime(const TnTime& time);

// Sets a transport parameter on a toolkit transport; a non-zero status is thrown as ToskException
// with logger handle 0.
struct TnTransportCtx;
void ToskSetTransportParam(TnTransportCtx* transport, int (*param)(void*, void*, int), void* info);
