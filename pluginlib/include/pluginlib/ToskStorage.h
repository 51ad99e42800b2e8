// ToskStorage: the toolkit storage context in which keys, certificates, district parameters and
// authentication tokens lie, and the store's password manager: the toolkit asks it for the store
// password whenever a protected entry is touched, and it answers from the passwords it was given,
// from its cache, or by asking its owner's collection function.
//
// Passwords are held only here, wiped whenever one is replaced and when the wrapper goes, and
// never written to a log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pluginlib/ToskContext.h"
#include "tn/storage.h"
#include "tn/time.h"

class ToskKey;
class ToskCert;
class ToskDistrict;
class ToskIdentity;

class ToskStorage : public ToskContext {
public:
    // (user data, previous password or empty) -> new password (UTF-8); empty when the user gave none.
    using CollectPasswordFunction = std::function<std::string(void* userData, const std::string& previous)>;

    // Entry types of the toolkit storage.
    enum EntryType : uint32_t {
        kCurrentDistrict = 1,
        kDistrictParams = 2,
        kAuthToken = 3,
        kDecryptingKey = 4,
        kSigningKey = 5,
        kSigningCert = 6,
        kSigningKeyAndCert = 10,
    };

    // Adds the file store at location (or, classic, the older client store) and installs this
    // wrapper as the password manager; a failure is thrown as ToskException.
    ToskStorage(TnStorageCtx* handle, const std::string& location, bool classic, const std::shared_ptr<ToskLib>& lib);
    ~ToskStorage() override;

    TnStorageCtx* Handle() const noexcept { return handle_; }
    const std::string& Location() const noexcept { return location_; }
    void InstallInLibCtx(const std::shared_ptr<ToskLib>& lib) override;

    // Set by the owner right after construction; each store opened on the process's library sets
    // its own, while other threads' operations may be asking for the password.
    void SetCollectPassword(CollectPasswordFunction collect, void* userData);

    // Thin entry access; failures throw.
    uint32_t GetEntryCount(uint32_t type, void* reference);
    void GetEntry(uint32_t type, void* reference, uint32_t index, void* entry, TnTime* time = nullptr);
    void StoreEntry(uint32_t type, void* reference, void* entry);
    // An index past the last entry deletes nothing.
    void DeleteEntry(uint32_t type, void* reference, uint32_t index);
    // Every entry of the type for the reference (of the type at all for none).
    void DeleteAll(uint32_t type, void* reference = nullptr);

    // Districts.
    bool HasDistrictParams(const std::shared_ptr<ToskDistrict>& district);
    std::string DistrictQualifiedName(const std::string& domain);
    bool District(const std::string& domain, std::string& qualifiedName, TnTime& time);
    bool StoreDistrict(const std::string& domain, const std::shared_ptr<ToskDistrict>& district);
    std::list<std::shared_ptr<ToskDistrict>> AllDistrictParams();
    void StoreDistrictParams(const std::list<std::shared_ptr<ToskDistrict>>& districts);
    void DeleteAllDistrictParams();

    // Keys and certificates.
    std::list<std::shared_ptr<ToskKey>> DecryptingKeys(bool suppressPrompt);
    std::shared_ptr<ToskKey> SigningKey(const std::shared_ptr<ToskIdentity>& identity);
    std::shared_ptr<ToskCert> SigningCert(const std::shared_ptr<ToskIdentity>& identity);
    void StoreKeysAndCert(const std::shared_ptr<ToskKey>& decryptingKey, const std::shared_ptr<ToskKey>& signingKey,
                          const std::shared_ptr<ToskCert>& signingCert, const std::shared_ptr<ToskIdentity>& identity);
    void DeleteDecryptingKeysForAccount(const std::string& account, const std::string& district);
    void DeleteSigningCertsForAccount(const std::string& account, const std::string& district);
    void DeleteKeysAndCertsForIdentity(const std::shared_ptr<ToskIdentity>& identity);
    void DeleteAllKeysAndCerts();
    void DeleteAllCombinedSigningKeyAndCertEntries();

    // Tokens.
    void StoreToken(const std::string& token, const std::shared_ptr<ToskDistrict>& district);
    void StoreTokens(const std::list<std::string>& tokens, const std::shared_ptr<ToskDistrict>& district);
    std::list<std::string> TokensForDistrict(const std::shared_ptr<ToskDistrict>& district);
    void DeleteTokensForDistrict(const std::shared_ptr<ToskDistrict>& district);

    // Passwords.
    static bool PasswordCacheEnabled();
    // Protects the store with the two passwords, or removes the extra password when both are
    // empty; the extra password becomes the cached one.
    bool SetPassword(const std::u16string& password, const std::u16string& extraPassword);
    bool IsExtraPassword();
    // A copy of the cached password, for the one caller that needs it; wipe it after use.
    std::string Passkey() const;
    // True, and the candidate cached, when it opens the store; the cached password stays otherwise.
    bool IsCorrectPassword(const std::string& candidate);
    void ResetPasswordEntered() noexcept { passwordEntered_ = false; }
    // The cached password answers every later request of the session, as if it had been typed.
    void MarkPasswordEntered() noexcept { passwordEntered_ = true; }
    int PromptSuppression() const noexcept { return promptSuppression_; }

private:
    struct Handed {
        std::string first;
        std::string second;
        bool cacheHandedOut = false;  // the cached password was handed out, not a typed one
    };

    static int PasswordCallback(TnLibCtx* libCtx, void* userData, int request, char** first, uint32_t* firstLength,
                                char** second, uint32_t* secondLength);
    int Unlock(char** text, uint32_t* length);
    int Retry(char** text, uint32_t* length);
    // With the password lock held: hands the toolkit a copy of the password for this thread's use,
    // kept until released.
    int HandOut(const std::string& password, char** text, uint32_t* length);
    // With the password lock held: this thread's hand-outs.
    Handed& ThisThreadsHanded();
    // Caches a collected password (wiping the given one) and hands it out; cancel when empty.
    int TakeCollected(std::string& collected, bool entered, char** text, uint32_t* length);
    // Runs the collection function set last; false when there is none.
    bool CollectPassword(const std::string& previous, std::string& out);
    // The first entry of a type for an identity, or empty on any failure.
    template <class Object>
    std::shared_ptr<Object> FirstEntry(uint32_t type, const std::shared_ptr<ToskIdentity>& identity,
                                       std::shared_ptr<Object> (ToskLib::*make)());
    template <class Object>
    void DeleteForAccount(uint32_t type, const std::string& account, const std::string& district);

    TnStorageCtx* handle_;
    std::string location_;
    std::mutex collector_;  // guards the collection function and its data
    CollectPasswordFunction collectPassword_;
    void* collectUserData_ = nullptr;
    // Guards the passwords below; never held while the toolkit or a collection function runs.
    mutable std::mutex passwords_;
    std::string password_;
    std::string extraPassword_;
    std::string cachedPassword_;
    // What each thread's running use of the store's password was handed, until the toolkit gives
    // it back; the toolkit asks on several threads at once, and a thread's copies stay its own.
    std::map<std::thread::id, Handed> handed_;
    // One candidate is checked at a time: the toolkit's ask during a check finds that one.
    std::mutex checks_;
    // The thread checking a candidate password, and the candidate.
    std::thread::id checking_;
    std::string candidate_;
    std::atomic<int> promptSuppression_{0};
    std::atomic<bool> passwordEntered_{false};
    LONG logger_ = 0;
};
