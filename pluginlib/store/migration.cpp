// Moving older key storages into the store's own: the classic storage of earlier releases, and the
// key store that a client in the browser's protected mode keeps in the low-integrity folder.
//
// An item leaves its source only once the destination holds it, and a source folder goes only
// when nothing is left in it: a cancelled password or a failed read must never lose a private key.
#include <openssl/crypto.h>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"

namespace {

class MigrationLog {
public:
    MigrationLog() : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrStoredImpl")) {}
    void Debug(const std::string& text) const
    {
        KrLoggingManager& log = KrLoggingManager::Module();
        if (log.IsDebugEnabled(logger_)) log.Debug(logger_, "MigrateDataFromClassicStorage: " + text);
    }
    void Info(const char* text) const
    {
        KrLoggingManager& log = KrLoggingManager::Module();
        if (log.IsInfoEnabled(logger_)) log.Info(logger_, text);
    }
    void Error(const char* text) const
    {
        KrLoggingManager& log = KrLoggingManager::Module();
        if (log.IsErrorEnabled(logger_)) log.Error(logger_, text);
    }

private:
    LONG logger_;
};

// Runs one step; a failure is logged and the migration goes on with the next.
template <class Step>
void Guarded(const MigrationLog& log, const char* failure, Step step)
{
    try {
        step();
    } catch (...) {
        log.Debug(failure);
    }
}

// Keys and certificates left in a storage; a storage that cannot be counted has something left.
bool HoldsKeys(ToskStorage& storage)
{
    try {
        for (uint32_t type : {uint32_t{ToskStorage::kDecryptingKey}, uint32_t{ToskStorage::kSigningKey},
                              uint32_t{ToskStorage::kSigningCert}, uint32_t{ToskStorage::kSigningKeyAndCert}})
            if (storage.GetEntryCount(type, nullptr) != 0) return true;
        return false;
    } catch (...) {
        return true;
    }
}

// Moves the tokens of every current district; the districts' entries follow as one list.
// Answers the districts found.
std::list<std::shared_ptr<ToskDistrict>> MoveDistrictsAndTokens(ToskStorage& source, ToskStorage& destination,
                                                                const MigrationLog* log)
{
    std::list<std::shared_ptr<ToskDistrict>> districts = source.AllDistrictParams();
    if (log) log->Debug(FormatString("Found %d districts in classic store", static_cast<int>(districts.size())));
    int number = 0;
    for (const std::shared_ptr<ToskDistrict>& district : districts) {
        ++number;
        auto moveTokens = [&] {
            if (log) log->Debug(FormatString("Getting Tokens for district #%d", number));
            std::list<std::string> tokens = source.TokensForDistrict(district);
            if (!tokens.empty()) {
                if (log) log->Debug("Found tokens ... store them in new storage");
                destination.StoreTokens(tokens, district);
                if (log) log->Debug("Delete token from old district");
                source.DeleteTokensForDistrict(district);
            }
            for (std::string& token : tokens) OPENSSL_cleanse(token.data(), token.size());
        };
        if (log) {
            Guarded(*log, "Error deleting token from old district", moveTokens);
        } else {
            moveTokens();
        }
    }
    return districts;
}

}  // namespace

void KrStoredImpl::MigrateDataFromClassicStorage(const std::u16string& folder)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::MigrateDataFromClassicStorage");
    const MigrationLog log;
    log.Info("MigrateDataFromClassicStorage: Entering...");
    try {
        log.Debug("Creating classic storeage object");
        std::shared_ptr<ToskStorage> classic = library_->NewClassicStorage(KrBase::AStringFromW(folder));
        log.Debug("Setting up password callback function");
        std::weak_ptr<KrStoredImpl> weak = weak_from_this();
        classic->SetCollectPassword(
            [weak](void*, const std::string& previous) {
                std::shared_ptr<KrStoredImpl> alive = weak.lock();
                return CollectPasswordFunc(alive.get(), previous);
            },
            nullptr);

        log.Debug("Getting districts from classic storage");
        std::list<std::shared_ptr<ToskDistrict>> districts = MoveDistrictsAndTokens(*classic, *storage_, &log);
        for (const std::shared_ptr<ToskDistrict>& district : districts) {
            log.Debug("Getting current district from Classic storage");
            const std::string qualified = district->QualifiedName();
            if (qualified.empty()) continue;
            log.Debug("Extract DomainName and Serial from classic district");
            std::string name, serial;
            SplitQualifiedDistrictNameA(qualified, name, serial);
            log.Debug("Get CurrentDistrict info of the district from classic district");
            try {
                std::shared_ptr<ToskDistrict> parameters = library_->NewDistrict();
                classic->GetEntry(ToskStorage::kCurrentDistrict, const_cast<char*>(name.c_str()), 0,
                                  parameters->Handle());
                log.Debug("Found CurrentDistrict Infor, Setting current district infor into new storage");
                storage_->StoreDistrict(name, parameters);
                log.Debug("Done saving current district");
            } catch (const ToskException&) {
                // No parameters stored under that name.
            }
        }
        if (!districts.empty()) {
            log.Debug("Store all districts into new storage");
            storage_->StoreDistrictParams(districts);
        }

        std::list<std::shared_ptr<ToskKey>> keys;
        bool keysRead = false;
        Guarded(log, "Error getting decryption keys from classic storage", [&] {
            log.Debug("Getting decrypting keys from classic storage");
            keys = classic->DecryptingKeys(false);
            keysRead = true;
            log.Debug(FormatString("Found %d decrypting keys in classic store", static_cast<int>(keys.size())));
        });

        std::list<std::shared_ptr<ToskIdentity>> moved;
        Guarded(log, "Error transferring data to new storage", [&] {
            int number = 0;
            for (const std::shared_ptr<ToskKey>& key : keys) {
                log.Debug(FormatString("Getting Identity for Key #%d", ++number));
                std::shared_ptr<ToskIdentity> identity = key->Identity();
                log.Debug("Getting Signing Key for Identity");
                std::shared_ptr<ToskKey> signingKey = classic->SigningKey(identity);
                log.Debug("Getting Signing Cert for Identity");
                std::shared_ptr<ToskCert> signingCert = classic->SigningCert(identity);
                log.Debug("Storing Decrypting Key, Signing Key and Cert for Identity in new storage");
                storage_->StoreKeysAndCert(key, signingKey, signingCert, identity);
                moved.push_back(identity);
            }
            log.Debug("Synchronizing data in the new Storage");
            SynchronizeData();
        });

        Guarded(log, "Error deleting All keys and certs in the old Storage", [&] {
            log.Debug("Deleting All keys and certs in the old storage");
            for (const std::shared_ptr<ToskIdentity>& identity : moved)
                classic->DeleteKeysAndCertsForIdentity(identity);
        });
        // A store whose keys could not be read (a cancelled password) may still hold anything; its
        // districts stay too, since its keys are found through them.
        const bool keysLeft = !keysRead || HoldsKeys(*classic);
        if (!districts.empty() && !keysLeft) {
            Guarded(log, "Error deleting All Districts in Old Storage", [&] {
                log.Debug("Deleting All Districts from the old storage");
                classic->DeleteAllDistrictParams();
            });
        }
        if (classic->IsExtraPassword()) {
            log.Debug("Old Store has password set ... try getting it and convert it to widechar from UTF8");
            std::string passkey = classic->Passkey();
            std::u16string password = KrBase::WStringFromUTF8(passkey);
            OPENSSL_cleanse(passkey.data(), passkey.size());
            if (!password.empty()) {
                log.Debug("Old Store password is not empty");
                if (!storage_->IsExtraPassword()) {
                    log.Debug("New Store has no password set ... so set the new store with old store's password");
                    // The old password becomes the new store's password (there is no previous one).
                    storage_->SetPassword(u"", password);
                }
            }
            OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
        }

        // What could not be moved stays where it was, with the password that protects it.
        if (!keysLeft) {
            log.Debug("Removing all Old Store Directories one at a time");
            for (const char16_t* sub : {u"/Tokens", u"/SigningKeys", u"/SigningCerts", u"/Keys", u"/KeyData",
                                        u"/CertStore", u"/cached", u"/ActiveEnrollments"})
                KrBase::RemoveDirectoryTree(folder + sub);
            const std::u16string krcom = baseRegistryPath_ + u"\\KrCOM";
            KrBase::DeleteUserRegistryValue(krcom, u"passHash");
            KrBase::DeleteUserRegistryValue(krcom, u"passSalt");
        }
    } catch (...) {
        log.Error(
            "KrPluginLib:KrStoredImpl::MigrateDataFromClassicStorage: Error During migration of Classic Storage "
            "to New Storage");
    }
}

bool KrStoredImpl::MigrateDataFromToskStorage(const std::u16string& folder)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::MigrateDataFromToskStorage");
    try {
        std::shared_ptr<ToskStorage> source = library_->NewStorage(KrBase::AStringFromW(folder));
        if (source->Handle() == storage_->Handle() || source->Location() == storage_->Location()) return false;
        std::list<std::shared_ptr<ToskDistrict>> districts = MoveDistrictsAndTokens(*source, *storage_, nullptr);
        if (!districts.empty()) storage_->StoreDistrictParams(districts);

        // Nobody is asked for a password here: a store that needs one stays where it is.
        for (const std::shared_ptr<ToskKey>& key : source->DecryptingKeys(true)) {
            try {
                std::shared_ptr<ToskIdentity> identity = key->Identity();
                storage_->StoreKeysAndCert(key, source->SigningKey(identity), source->SigningCert(identity), identity);
                source->DeleteKeysAndCertsForIdentity(identity);
            } catch (...) {
                // This key stays in the source; the others go on.
            }
        }
        SynchronizeData();
        if (!districts.empty()) {
            try {
                source->DeleteAllDistrictParams();
            } catch (...) {
            }
        }
        const bool left = HoldsKeys(*source);
        source.reset();
        if (left) return false;
        KrBase::RemoveDirectoryTree(folder);
        return true;
    } catch (...) {
        return false;
    }
}
