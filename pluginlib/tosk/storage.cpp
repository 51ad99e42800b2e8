/*
 * Runs a toolkit storage context over Windows file storage: it reads, writes and deletes
 * districts, keys, certificates and tokens by entry type, reference and index, and supplies
 * passwords when the toolkit asks for them. The basic entry calls turn a nonzero status into a
 * ToskException, while several lookups catch it and answer with false, null or what was read so
 * far. The constructor registers the provider and then PasswordCallback, which reads fields that
 * SetPassword and IsCorrectPassword fill. The mutex passwords_ guards those fields and is released
 * before any toolkit call or collection function that can lead back here.
 */
#include "pluginlib/ToskStorage.h"

#include <openssl/crypto.h>

#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "tn/status.h"
#include "toskwipe.h"

namespace {

// The old text is wiped before the assignment, because assigning can move the string to a new
// buffer or leave the tail of a longer old value behind. The value must not be the field itself,
// since it would be wiped before it is read.
void Replace(std::string& field, const std::string& value)
{
    ToskWipe(field);
    field = value;
}

// Hands a field to the toolkit; the pointer stays valid until the field changes.
void Hand(std::string& field, char** text, uint32_t* length)
{
    // Either output may be null and is then skipped. The length counts bytes without the
    // terminating zero.
    if (text) *text = field.data();
    if (length) *length = static_cast<uint32_t>(field.size());
}

}  // namespace

ToskStorage::ToskStorage(TnStorageCtx* handle, const std::string& location, bool classic,
                         const std::shared_ptr<ToskLib>& lib)
    : ToskContext(lib), handle_(handle)
{
    try {
        location_ = location;
        logger_ = KrLoggingManager::Module().GetLogger("KrPluginLib.ToskStorage");
        int status = 0;
        if (classic) {
            status = TnAddStorageProvider(handle_, TnStorageFileWin32Client, nullptr);
        } else {
            // The path pointer comes from the member, which outlives this constructor, and not
            // from the caller's string. The classic provider above gets no path at all, so there
            // the location is only remembered.
            TnStorageFileWin32Info info{nullptr, location_.c_str()};
            status = TnAddStorageProvider(handle_, TnStorageFileWin32, &info);
        }
        if (status != 0) throw ToskException(status, logger_);
        // The toolkit gets this object's address and passes it back to PasswordCallback with each
        // request, so the object must stay at that address for as long as the context can ask.
        TnStoragePasswordManagerInfo manager{PasswordCallback, this, nullptr, nullptr};
        status = TnSetStorageParam(handle_, TnStorageParamPasswordManager, &manager);
        if (status != 0) throw ToskException(status, logger_);
    } catch (...) {
        // The factory that made the handle destroys it.
        handle_ = nullptr;
        throw;
    }
}

ToskStorage::~ToskStorage()
{
    // The context goes first: while it exists it still holds this object's address for password
    // requests, and those read the fields wiped below.
    if (handle_) TnDestroyStorageCtx(&handle_);
    ToskWipe(password_);
    ToskWipe(extraPassword_);
    ToskWipe(cachedPassword_);
    for (auto& [thread, handed] : handed_) {
        ToskWipe(handed.first);
        ToskWipe(handed.second);
    }
    ToskWipe(candidate_);
}

void ToskStorage::InstallInLibCtx(const std::shared_ptr<ToskLib>& lib)
{
    Install(lib, TnLibCtxParamStorageCtx, handle_);
}

void ToskStorage::SetCollectPassword(CollectPasswordFunction collect, void* userData)
{
    // The function and its user data change under one lock, so CollectPassword never pairs a new
    // function with old data.
    std::lock_guard<std::mutex> lock(collector_);
    collectPassword_ = std::move(collect);
    collectUserData_ = userData;
}

// False means only that no function is set. An empty answer still returns true, and TakeCollected
// later treats it as a cancel.
bool ToskStorage::CollectPassword(const std::string& previous, std::string& out)
{
    CollectPasswordFunction collect;
    void* userData = nullptr;
    {
        // A copy, called outside the lock: another thread's store may set its own meanwhile, and a
        // collection function may take as long as the person answering it.
        std::lock_guard<std::mutex> lock(collector_);
        collect = collectPassword_;
        userData = collectUserData_;
    }
    if (!collect) return false;
    out = collect(userData, previous);
    return true;
}

// ---- Entries ----

uint32_t ToskStorage::GetEntryCount(uint32_t type, void* reference)
{
    KrScopeLogger trace("KrPluginLib", "ToskStorage::GetEntryCount");
    uint32_t count = 0;
    const int status = TnGetEntryCount(LibCtx(logger_), handle_, type, reference, &count);
    if (status != 0) throw ToskException(status, logger_);
    return count;
}

void ToskStorage::GetEntry(uint32_t type, void* reference, uint32_t index, void* entry, TnTime* time)
{
    KrScopeLogger trace("KrPluginLib", "ToskStorage::GetEntry");
    const int status = TnRetrieveEntry(LibCtx(logger_), handle_, type, index, reference, entry, time);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskStorage::StoreEntry(uint32_t type, void* reference, void* entry)
{
    const int status = TnStoreEntry(LibCtx(logger_), type, reference, entry, handle_);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskStorage::DeleteEntry(uint32_t type, void* reference, uint32_t index)
{
    KrScopeLogger trace("KrPluginLib", "ToskStorage::DeleteEntry");
    const int status = TnDeleteEntry(LibCtx(logger_), handle_, type, reference, index);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskStorage::DeleteAll(uint32_t type, void* reference)
{
    // Deletes index 0 and counts again each time, so no index can go stale as entries disappear.
    // With 3 entries the count runs 3, 2, 1, 0; if it is still 3 after the first deletion, the
    // loop ends with an exception.
    uint32_t count = GetEntryCount(type, reference);
    while (count != 0) {
        DeleteEntry(type, reference, 0);
        const uint32_t left = GetEntryCount(type, reference);
        // A provider that lists an entry it cannot delete would keep this loop going for ever.
        if (left >= count) throw ToskException(TN_ERROR_GENERAL, logger_);
        count = left;
    }
}

// ---- Districts ----

bool ToskStorage::HasDistrictParams(const std::shared_ptr<ToskDistrict>& district)
{
    return GetEntryCount(kDistrictParams, district ? district->Handle() : nullptr) != 0;
}

// The result of the lookup is ignored on purpose of the return type: a district that cannot be
// read gives an empty name.
std::string ToskStorage::DistrictQualifiedName(const std::string& domain)
{
    std::string name;
    TnTime time{};
    District(domain, name, time);
    return name;
}

// For this entry type the domain text itself is the reference. Both outputs are written only after
// the entry and its name have been read, so on false the caller's values are unchanged.
bool ToskStorage::District(const std::string& domain, std::string& qualifiedName, TnTime& time)
{
    try {
        std::shared_ptr<ToskDistrict> district = Library()->NewDistrict();
        if (!district) return false;
        TnTime stored{};
        GetEntry(kCurrentDistrict, const_cast<char*>(domain.c_str()), 0, district->Handle(), &stored);
        std::string name = district->QualifiedName();
        qualifiedName = std::move(name);
        time = stored;
        return true;
    } catch (...) {
        return false;
    }
}

bool ToskStorage::StoreDistrict(const std::string& domain, const std::shared_ptr<ToskDistrict>& district)
{
    // Having no district to store counts as success; false is kept for a store that failed.
    if (!district) return true;
    try {
        StoreEntry(kCurrentDistrict, const_cast<char*>(domain.c_str()), district->Handle());
        return true;
    } catch (...) {
        return false;
    }
}

std::list<std::shared_ptr<ToskDistrict>> ToskStorage::AllDistrictParams()
{
    std::list<std::shared_ptr<ToskDistrict>> out;
    try {
        const uint32_t count = GetEntryCount(kDistrictParams, nullptr);
        for (uint32_t index = 0; index < count; ++index) {
            std::shared_ptr<ToskDistrict> district = Library()->NewDistrict();
            if (!district) break;
            TnTime time{};
            GetEntry(kDistrictParams, nullptr, index, district->Handle(), &time);
            // A district joins the list only after its entry was read, so a read that throws
            // leaves no half-filled object in the answer.
            out.push_back(district);
        }
    } catch (...) {
        // What was read so far is the answer.
    }
    return out;
}

void ToskStorage::StoreDistrictParams(const std::list<std::shared_ptr<ToskDistrict>>& districts)
{
    // The entries are stored one by one with no rollback: when one throws, those before it stay in
    // the store.
    for (const std::shared_ptr<ToskDistrict>& district : districts)
        StoreEntry(kDistrictParams, nullptr, district ? district->Handle() : nullptr);
}

void ToskStorage::DeleteAllDistrictParams()
{
    DeleteAll(kDistrictParams);
}

// ---- Keys and certificates ----

std::list<std::shared_ptr<ToskKey>> ToskStorage::DecryptingKeys(bool suppressPrompt)
{
    KrScopeLogger trace("KrPluginLib", "ToskStorage::DecryptingKeys");
    // Raises the store's suppression count for the length of this call and lowers it again even
    // when a read throws. A count, unlike a flag, lets calls overlap: with two running it is 2,
    // and the first to finish leaves it at 1. While it is above zero, Unlock and Retry fail
    // instead of calling the collection function, on whichever thread they run.
    struct Suppression {
        std::atomic<int>& counter;
        bool on;
        Suppression(std::atomic<int>& c, bool s) : counter(c), on(s)
        {
            if (on) ++counter;
        }
        ~Suppression()
        {
            if (on) --counter;
        }
    } suppression(promptSuppression_, suppressPrompt);
    std::list<std::shared_ptr<ToskKey>> keys;
    const uint32_t count = GetEntryCount(kDecryptingKey, nullptr);
    for (uint32_t index = 0; index < count; ++index) {
        std::shared_ptr<ToskKey> key = Library()->NewKey();
        if (!key) continue;
        // Unlike AllDistrictParams, nothing is caught here: one unreadable key makes the whole
        // call throw, and the keys read before it are lost to the caller.
        GetEntry(kDecryptingKey, nullptr, index, key->Handle());
        keys.push_back(key);
    }
    return keys;
}

// The member pointer picks the ToskLib factory, so one body serves both keys and certificates. No
// entry, no object and a failed read all come back as null, which means callers cannot tell them
// apart.
template <class Object>
std::shared_ptr<Object> ToskStorage::FirstEntry(uint32_t type, const std::shared_ptr<ToskIdentity>& identity,
                                                std::shared_ptr<Object> (ToskLib::*make)())
{
    try {
        void* reference = identity ? identity->Handle() : nullptr;
        if (GetEntryCount(type, reference) == 0) return {};
        std::shared_ptr<Object> object = (*Library().*make)();
        if (object) GetEntry(type, reference, 0, object->Handle());
        return object;
    } catch (...) {
        return {};
    }
}

std::shared_ptr<ToskKey> ToskStorage::SigningKey(const std::shared_ptr<ToskIdentity>& identity)
{
    return FirstEntry<ToskKey>(kSigningKey, identity, &ToskLib::NewKey);
}

std::shared_ptr<ToskCert> ToskStorage::SigningCert(const std::shared_ptr<ToskIdentity>& identity)
{
    return FirstEntry<ToskCert>(kSigningCert, identity, &ToskLib::NewCert);
}

void ToskStorage::StoreKeysAndCert(const std::shared_ptr<ToskKey>& decryptingKey,
                                   const std::shared_ptr<ToskKey>& signingKey,
                                   const std::shared_ptr<ToskCert>& signingCert,
                                   const std::shared_ptr<ToskIdentity>& identity)
{
    // All parts given are stored under the same identity reference, and null parts are skipped. An
    // exception leaves the parts already written in place.
    void* reference = identity ? identity->Handle() : nullptr;
    if (decryptingKey) StoreEntry(kDecryptingKey, reference, decryptingKey->Handle());
    if (signingKey) StoreEntry(kSigningKey, reference, signingKey->Handle());
    if (signingCert) StoreEntry(kSigningCert, reference, signingCert->Handle());
}

namespace {

// Tells DeleteForAccount how to make and compare a key. Account and district must both be equal,
// so the same account name in another district is left alone.
struct KeyMatch {
    static std::shared_ptr<ToskKey> Make(ToskLib& lib) { return lib.NewKey(); }
    static bool Matches(ToskKey& key, const std::string& account, const std::string& district)
    {
        return key.IdentityCommonName() == account && key.IdentityDistrictName() == district;
    }
};

// The counterpart for certificates, which carry the account as the subject's common name.
struct CertMatch {
    static std::shared_ptr<ToskCert> Make(ToskLib& lib) { return lib.NewCert(); }
    static bool Matches(ToskCert& cert, const std::string& account, const std::string& district)
    {
        return cert.SubjectCommonName() == account && cert.DistrictName() == district;
    }
};

}  // namespace

// Walks all entries of a type and deletes those that match. After a deletion it starts again at
// index 0, since the positions of the remaining entries may have changed. With entries A, B, A and
// A to be deleted, the first A goes (count 2), B is passed, the second A goes (count 1), B is
// passed again and the loop ends. A count that does not fall after a deletion throws, or the same
// entry could be found for ever.
template <class Match>
void ToskStorage::DeleteForAccount(uint32_t type, const std::string& account, const std::string& district)
{
    std::shared_ptr<ToskLib> lib = Library();
    if (!lib) throw ToskException(TN_ERROR_INVALID_LIB_CTX, logger_);
    uint32_t count = GetEntryCount(type, nullptr);
    uint32_t index = 0;
    while (index < count) {
        auto object = Match::Make(*lib);
        if (!object) throw ToskException(TN_ERROR_GENERAL, logger_);
        GetEntry(type, nullptr, index, object->Handle());
        if (!Match::Matches(*object, account, district)) {
            ++index;
            continue;
        }
        // Only a certificate leads to a signing key here, through its identity. The key is deleted
        // first: if that throws, the certificate is still in the store and a later call can find
        // the pair again.
        if constexpr (std::is_same_v<Match, CertMatch>) {
            if (std::shared_ptr<ToskIdentity> identity = object->Identity())
                DeleteEntry(kSigningKey, identity->Handle(), 0);
        }
        DeleteEntry(type, nullptr, index);
        const uint32_t left = GetEntryCount(type, nullptr);
        if (left >= count) throw ToskException(TN_ERROR_GENERAL, logger_);
        count = left;
        index = 0;
    }
}

void ToskStorage::DeleteDecryptingKeysForAccount(const std::string& account, const std::string& district)
{
    DeleteForAccount<KeyMatch>(kDecryptingKey, account, district);
}

void ToskStorage::DeleteSigningCertsForAccount(const std::string& account, const std::string& district)
{
    DeleteForAccount<CertMatch>(kSigningCert, account, district);
}

void ToskStorage::DeleteKeysAndCertsForIdentity(const std::shared_ptr<ToskIdentity>& identity)
{
    void* reference = identity ? identity->Handle() : nullptr;
    // Takes the first entry of each type, in this order. A deletion that fails throws, and the
    // types after it are not touched.
    DeleteEntry(kSigningCert, reference, 0);
    DeleteEntry(kSigningKey, reference, 0);
    DeleteEntry(kDecryptingKey, reference, 0);
}

void ToskStorage::DeleteAllKeysAndCerts()
{
    DeleteAll(kSigningCert);
    DeleteAll(kDecryptingKey);
    DeleteAll(kSigningKey);
}

void ToskStorage::DeleteAllCombinedSigningKeyAndCertEntries()
{
    KrScopeLogger trace("KrPluginLib", "ToskStorage::DeleteAllCombinedSigningKeyAndCertEntries");
    DeleteAll(kSigningKeyAndCert);
}

// ---- Tokens ----

void ToskStorage::StoreToken(const std::string& token, const std::shared_ptr<ToskDistrict>& district)
{
    StoreEntry(kAuthToken, district ? district->Handle() : nullptr, const_cast<char*>(token.c_str()));
}

void ToskStorage::StoreTokens(const std::list<std::string>& tokens, const std::shared_ptr<ToskDistrict>& district)
{
    // Empty tokens are passed over here, and TokensForDistrict also drops empty ones when it
    // reads.
    for (const std::string& token : tokens)
        if (!token.empty()) StoreToken(token, district);
}

std::list<std::string> ToskStorage::TokensForDistrict(const std::shared_ptr<ToskDistrict>& district)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    auto info = [&](const std::string& text) {
        if (log.IsInfoEnabled(logger_)) log.Info(logger_, text.c_str());
    };
    auto debug = [&](const std::string& text) {
        if (log.IsDebugEnabled(logger_)) log.Debug(logger_, text);
    };
    std::list<std::string> tokens;
    try {
        info("TokensForDistrict: Entering ...");
        debug("TokensForDistrict: Getting Tokens Count..");
        void* reference = district ? district->Handle() : nullptr;
        const uint32_t count = GetEntryCount(kAuthToken, reference);
        debug(FormatString("TokensForDistrict: Found %d tokens for district", count));
        for (uint32_t index = 0; index < count; ++index) {
            debug(FormatString("TokensForDistrict: Getting tokens for index %d", index));
            const char* text = nullptr;
            // For tokens the entry argument is the address of a text pointer, which the toolkit
            // sets. The text is copied into the list below, so the result does not depend on the
            // toolkit's buffer.
            GetEntry(kAuthToken, reference, index, &text);
            if (text && *text) {
                // Tokens are secrets: the log names their index only.
                debug(FormatString("TokensForDistrict: Got Token for %d. Putting the token in the list.", index));
                tokens.emplace_back(text);
            }
        }
    } catch (...) {
        // The tokens read so far are the answer.
    }
    // This message has its own guard so that a logging failure cannot throw away the tokens
    // already read.
    try {
        info("TokensForDistrict: Exiting ...");
    } catch (...) {
    }
    return tokens;
}

void ToskStorage::DeleteTokensForDistrict(const std::shared_ptr<ToskDistrict>& district)
{
    DeleteAll(kAuthToken, district ? district->Handle() : nullptr);
}

// ---- Passwords ----

bool ToskStorage::PasswordCacheEnabled()
{
    const std::u16string key = u"Software\\Orvanta\\KrManager";
    // The value has to exist and be exactly 1; a missing value or any other number leaves the
    // cache off.
    return KrBase::HasRegistryDword(HKEY_CURRENT_USER, key, u"PasswordCache") &&
           KrBase::GetUserRegistryDword(key, u"PasswordCache", 0) == 1;
}

// Sets, changes or removes the extra password. The texts are not passed as arguments to the
// toolkit: they are placed in password_ and extraPassword_, and PasswordCallback hands them over
// when it is asked during TnSetStorageParam. The lock is therefore released before that call, as
// the callback takes the same mutex, which is not recursive.
bool ToskStorage::SetPassword(const std::u16string& password, const std::u16string& extraPassword)
{
    std::string utf8 = KrBase::UTF8StringFromW(password);
    std::string extraUtf8 = KrBase::UTF8StringFromW(extraPassword);
    bool remove = false;
    {
        std::lock_guard<std::mutex> lock(passwords_);
        Replace(password_, utf8);
        Replace(extraPassword_, extraUtf8);
        // Removal needs both texts to be empty. A current password with an empty new one still
        // takes the other path.
        remove = password_.empty() && extraPassword_.empty();
    }
    ToskWipe(utf8);
    ToskWipe(extraUtf8);
    int status = 0;
    if (remove) {
        status = TnSetStorageParam(handle_, TnStorageParamWinDeleteExtraPassword, nullptr);
    } else {
        std::shared_ptr<ToskLib> lib = Library();
        std::shared_ptr<ToskRandom> random = lib ? lib->Random() : nullptr;
        status = TnSetStorageParam(handle_, TnStorageParamWinExtraPassword, random ? random->Handle() : nullptr);
    }
    std::lock_guard<std::mutex> lock(passwords_);
    // The two passwords are asked for only during that call.
    ToskWipe(password_);
    if (status != 0) {
        ToskWipe(extraPassword_);
        throw ToskException(status, logger_);
    }
    // Only a successful change reaches this line, so after a failure the cached password is still
    // the earlier one. After a removal the cache becomes empty.
    Replace(cachedPassword_, extraPassword_);
    ToskWipe(extraPassword_);
    return true;
}

bool ToskStorage::IsExtraPassword()
{
    uint32_t* flag = nullptr;
    const int status = TnGetStorageParam(handle_, TnStorageParamIsExtraPassword, &flag);
    if (status != 0) throw ToskException(status, logger_);
    // The toolkit answers with a pointer to its flag; a null pointer counts as no extra password.
    return flag && *flag != 0;
}

std::string ToskStorage::Passkey() const
{
    std::lock_guard<std::mutex> lock(passwords_);
    return cachedPassword_;
}

bool ToskStorage::IsCorrectPassword(const std::string& candidate)
{
    // An empty candidate is not checked with the toolkit: it makes the store forget the cached
    // password and returns true.
    if (candidate.empty()) {
        std::lock_guard<std::mutex> lock(passwords_);
        ToskWipe(cachedPassword_);
        return true;
    }
    // The toolkit asks this thread for the password during the check: it gets the candidate, while
    // other threads' uses of the store go on with the cached password until the candidate is found
    // correct. Another thread's check waits, or it would put its candidate in place of this one.
    std::lock_guard<std::mutex> checking(checks_);
    {
        std::lock_guard<std::mutex> lock(passwords_);
        Replace(candidate_, candidate);
        // Unlock and Retry compare this id with their own thread. Unlock then hands out the
        // candidate, and Retry refuses a second attempt, so a wrong candidate ends the check
        // without asking anyone.
        checking_ = std::this_thread::get_id();
    }
    uint32_t* answer = nullptr;
    const int status = TnGetStorageParam(handle_, TnStorageParamIsCorrectPassword, &answer);
    const bool correct = status == 0 && answer && *answer == 1;
    std::lock_guard<std::mutex> lock(passwords_);
    // A default id equals no running thread, so later requests on this thread use the cached
    // password or the collection function again. It is reset before the status is examined, so a
    // failed check does not leave it set.
    checking_ = std::thread::id();
    if (correct) Replace(cachedPassword_, candidate_);
    ToskWipe(candidate_);
    if (status != 0) throw ToskException(status, logger_);
    return correct;
}

// The toolkit asks on several threads at once, and calls this with no lock of its own held, since
// a collection function may take as long as the person answering it and that person may be served
// by a thread that needs the store meanwhile. Each thread is handed copies of its own, kept until
// its release: what other threads are handed or change meanwhile (the cached password above all)
// never reaches a use already running.
int ToskStorage::PasswordCallback(TnLibCtx*, void* userData, int request, char** first, uint32_t* firstLength,
                                  char** second, uint32_t* secondLength)
{
    auto* self = static_cast<ToskStorage*>(userData);
    if (!self) return TN_ERROR_INVALID_CALLBACK_INFO;
    try {
        switch (request) {
            // A new password needs only the second output. A change, below, also fills the first
            // with the current password, and both are handed out as this thread's copies.
            case TN_PASSWORD_NEW: {
                std::lock_guard<std::mutex> lock(self->passwords_);
                Handed& handed = self->ThisThreadsHanded();
                Replace(handed.second, self->extraPassword_);
                Hand(handed.second, second, secondLength);
                return 0;
            }
            case TN_PASSWORD_CHANGE: {
                std::lock_guard<std::mutex> lock(self->passwords_);
                Handed& handed = self->ThisThreadsHanded();
                Replace(handed.first, self->password_);
                Replace(handed.second, self->extraPassword_);
                Hand(handed.first, first, firstLength);
                Hand(handed.second, second, secondLength);
                return 0;
            }
            // No lock is taken for this request or for a retry, because Unlock and Retry lock
            // passwords_ themselves.
            case TN_PASSWORD_GET:
                return self->Unlock(second, secondLength);
            // The current password came from SetPassword's caller and nobody is asked for another,
            // so handing out the same text again would change nothing.
            case TN_PASSWORD_CHANGE_RETRY:
                return TN_ERROR_PASSWORD_CALLBACK;
            case TN_PASSWORD_GET_RETRY:
                return self->Retry(second, secondLength);
            case TN_PASSWORD_RELEASE: {
                // A use begun on this thread from inside a collection function (a dialog that tries
                // the typed text on the store, or decrypts through it, before it answers) is
                // released before that answer is handed out: what goes here is never what the
                // asking use is handed, nor a flag its next question reads.
                std::lock_guard<std::mutex> lock(self->passwords_);
                auto found = self->handed_.find(std::this_thread::get_id());
                if (found != self->handed_.end()) {
                    ToskWipe(found->second.first);
                    ToskWipe(found->second.second);
                    self->handed_.erase(found);
                }
                return 0;
            }
            default:
                return TN_ERROR_INVALID_CALLBACK_INFO;
        }
    } catch (...) {
        // Nothing may cross the toolkit: a collection function that failed gave no password.
        return TN_ERROR_PASSWORD_CALLBACK;
    }
}

// Creates this thread's entry on first use, so the caller must hold passwords_. The entry lasts
// until the thread's release request erases it.
ToskStorage::Handed& ToskStorage::ThisThreadsHanded()
{
    return handed_[std::this_thread::get_id()];
}

// Call with passwords_ held. The toolkit receives a pointer into this thread's copy, so replacing
// or wiping the source afterwards does not disturb it.
int ToskStorage::HandOut(const std::string& password, char** text, uint32_t* length)
{
    Handed& handed = ThisThreadsHanded();
    Replace(handed.second, password);
    Hand(handed.second, text, length);
    return 0;
}

// Picks the password in a fixed order: the candidate if this thread is checking one, then the
// cached password if it may be used, then the collection function.
int ToskStorage::Unlock(char** text, uint32_t* length)
{
    std::unique_lock<std::mutex> lock(passwords_);
    if (checking_ == std::this_thread::get_id()) return HandOut(candidate_, text, length);
    Handed& handed = ThisThreadsHanded();
    // The cached password is used if the registry setting allows it or one was already typed in
    // for this store. With the setting off and a cache filled only by SetPassword, the user is
    // still asked. The result is remembered per thread, because Retry must know whether the
    // refused password came from the cache.
    handed.cacheHandedOut = (PasswordCacheEnabled() || passwordEntered_) && !cachedPassword_.empty();
    if (handed.cacheHandedOut) return HandOut(cachedPassword_, text, length);
    // Collecting can take long and can come back into the store, and TakeCollected locks again
    // itself.
    lock.unlock();
    std::string collected;
    // Suppression is tested first, so that the collection function is not even called while it is
    // on.
    if (promptSuppression_ > 0 || !CollectPassword(std::string(), collected)) return TN_ERROR_PASSWORD_CALLBACK;
    return TakeCollected(collected, true, text, length);
}

int ToskStorage::Retry(char** text, uint32_t* length)
{
    std::unique_lock<std::mutex> lock(passwords_);
    if (checking_ == std::this_thread::get_id()) return TN_ERROR_PASSWORD_CALLBACK;
    // The refused password came from the cache, so it is dropped and the request starts over in
    // Unlock. The lock must be released first, as Unlock takes it again.
    if (ThisThreadsHanded().cacheHandedOut) {
        ToskWipe(cachedPassword_);
        lock.unlock();
        return Unlock(text, length);
    }
    // The refused password was typed, so the collection function is told what it was. For example,
    // after "b" was collected by Unlock the flag is false, and a refusal leads here with "b" as
    // the previous text.
    std::string previous = cachedPassword_;
    lock.unlock();
    std::string collected;
    const bool asked = promptSuppression_ == 0 && CollectPassword(previous, collected);
    ToskWipe(previous);
    if (!asked) return TN_ERROR_PASSWORD_CALLBACK;
    return TakeCollected(collected, false, text, length);
}

// Takes the text by reference so that the caller's copy is wiped too. Whatever was collected
// replaces the cached password, even an empty answer, which then ends the request as cancelled.
int ToskStorage::TakeCollected(std::string& collected, bool entered, char** text, uint32_t* length)
{
    std::lock_guard<std::mutex> lock(passwords_);
    Replace(cachedPassword_, collected);
    ToskWipe(collected);
    if (cachedPassword_.empty()) return TN_ERROR_PASSWORD_CANCEL;
    // Set only after the test for an empty answer, so a cancelled prompt does not open the cache
    // to later requests. Retry passes false and leaves the flag as it was.
    if (entered) passwordEntered_ = true;
    return HandOut(cachedPassword_, text, length);
}
