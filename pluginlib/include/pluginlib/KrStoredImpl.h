// The client store's implementation, over the database, the process's library and its key store.
// Made only through New, so that the stored objects and the key store's password callback can hold
// the store by shared and weak pointer.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pluginlib/KrStored.h"

class ToskLib;
class SqlDb;

class KrStoredImpl : public KrStored, public std::enable_shared_from_this<KrStoredImpl> {
public:
    // Uses the library's key store, or makes one in the active store folder's "Store" and installs
    // it; toolkit errors are thrown as ToskException. An empty database makes every database
    // operation find nothing. The schema is created when the file has none.
    static std::shared_ptr<KrStoredImpl> New(const std::u16string& userFolder, const std::u16string& lowIntegrityFolder,
                                             const std::u16string& baseRegistryPath,
                                             const std::shared_ptr<sqlite3>& database,
                                             const std::shared_ptr<ToskLib>& library, bool protectedMode);
    ~KrStoredImpl() override;
    KrStoredImpl(const KrStoredImpl&) = delete;
    KrStoredImpl& operator=(const KrStoredImpl&) = delete;

    TnStorageCtx* GetTnStorageCtx() override;
    std::shared_ptr<ToskStorage> Storage() override { return storage_; }
    std::u16string BaseRegistryPath() override { return baseRegistryPath_; }
    void SynchronizeData() override { SyncDbWithStorage(); }
    void PurgeDataOlderThanAge(int seconds) override;
    void PurgeTokensOlderThanMaxAge(unsigned seconds) override;
    bool GetHasPasshash() override;
    bool GetHasPasskey() override;
    bool SetPasshash(const std::u16string& oldPassword, const std::u16string& newPassword) override;
    bool SetPasskey(std::u16string password) override;
    void SetPasswordUser(const std::shared_ptr<KrUser>& user) override;
    int UserIdentitiesCount() override;
    std::shared_ptr<KrStoredUserIdentity> FindUserIdentityByIndex(unsigned index) override;
    void DeleteUserIdentity(const std::u16string& email, const std::u16string& district) override;
    EnrollmentPtr DefaultEnrollment() override;
    bool SetDefaultEnrollment(const std::u16string& account, const std::u16string& district) override;
    std::u16string GetDefaultEnrollmentName() override;
    EnrollmentPtr FindEnrollment(const std::u16string& account, const std::u16string& district) override;
    EnrollmentList FindEnrollmentsForAccount(const std::u16string& account) override;
    EnrollmentSet FindActiveEnrollments() override;
    void DeleteEnrollment(const std::u16string& account, const std::u16string& district) override;
    bool MigrateDataFromLowIntegrityStorage() override;
    bool HasLowIntegrityStorage() override;
    std::shared_ptr<District> FindDistrict(const std::string& qualifiedName) override;
    bool DistrictSerialIsCurrentForDomain(const std::string& serial, const std::string& domain) override;
    std::u16string FindCurrentDistrictNameForDomain(const std::u16string& domain) override;
    bool HaveDecryptionKeyForIdentity(const ToskIdentity& identity) override;
    bool HaveSigningCertAndDecryptionKeyForIdentity(const ToskIdentity& identity) override;
    void SaveAuthTokenForIdentity(const std::string& token, const ToskIdentity& identity) override;
    bool SigningCertExistsForAccountDistrictAndTime(const std::u16string& account, const std::u16string& district,
                                                    int64_t time) override;
    bool UpdateKeyCertStatus(const std::shared_ptr<ToskIdentity>& identity, int decryptionKey, int signingKey,
                             int signingCert) override;
    std::shared_ptr<Policy> FindPolicy(bool takeRulesFile) override;
    int64_t PolicyUpdatedTime() override;
    int64_t PolicyRequestTime() override;
    void SetPolicyRequestTime(int64_t time) override;
    void SetPolicyLastUpdate(uint32_t time) override;
    void DeletePolicyResetFlagFromReg() override;
    std::u16string PolicyUrl() override;
    void SetPolicyFromFilepath(const std::u16string& path) override;
    void DeletePolicy() override;
    std::u16string EncryptionRulesXmlFilepath() override;
    std::u16string EncryptionRulesDtdFilepath() override;
    int GetDefaultTransportTimeout() override;
    int GetKeyDownloadTransportTimeout() override;
    int GetParamDownloadTransportTimeout() override;
    EnrollmentList FindEnrollmentsByParts(const std::u16string& email, const std::u16string& district) override;

    // Moves the classic storage of the user folder into this store's key store. Never throws.
    void MigrateDataFromClassicStorage(const std::u16string& folder);
    // Moves another key store of the current format; false when an error ended it early.
    bool MigrateDataFromToskStorage(const std::u16string& folder);

    // The key store's password-collection callback (context: the store).
    static std::string CollectPasswordFunc(void* context, const std::string& previous);
    std::string OnCollectPassword(const std::string& previous);

    // Database helpers of the stored objects. Table and column names are pasted into the SQL, so
    // they must be the fixed names of the schema, never outside input.
    int DbCreateIBEDistrict(const std::string& name);
    int DbCreateUserEnrollment(const std::string& email, int districtId);
    int DbCreateIBEIdentity(int enrollmentId, int64_t startTime, const std::string& encoding);
    int DbCreateIBEIdentity(const std::shared_ptr<ToskIdentity>& identity);
    bool DbSetTime(const char* table, const char* column, int id, int64_t value);
    bool DbSetInt(const char* table, const char* column, int id, int value);
    int64_t DbGetTime(const char* table, const char* column, int id);
    int DbGetInt(const char* table, const char* column, int id);
    std::string DbGetString(const char* table, const char* column, int id);
    void DbPurgeIBEIdentitiesWithKeyOrCertOlderThanAge(int age);
    std::vector<std::string> DbGetIBEIdentitiesWithKeyOrCertOlderThanAge(int age);
    int DbGetIBEIdentityWithCertByEnrollmentAndStartRange(int enrollmentId, int64_t from, int64_t to);
    int DbGetIBEIdentityWithDKeyByEnrollmentAndStartRange(int enrollmentId, int64_t from, int64_t to);
    std::vector<std::u16string> DbGetUserEnrollmentUserEmails();
    void DbDeleteUserEnrollmentByEmailAndDistrictName(const std::string& email, const std::string& district);
    void SyncDbWithStorage();

    const std::u16string& StoreFolder() const { return protectedMode_ ? lowIntegrityFolder_ : userFolder_; }
    std::shared_ptr<ToskLib> Library() const { return library_; }

private:
    KrStoredImpl(const std::u16string& userFolder, const std::u16string& lowIntegrityFolder,
                 const std::u16string& baseRegistryPath, const std::shared_ptr<sqlite3>& database,
                 const std::shared_ptr<ToskLib>& library, bool protectedMode);

    SqlDb Db() const;
    template <class Value>
    bool DbSet(const char* table, const char* column, int id, Value value);
    int RangeLookup(const char* sql, int enrollmentId, int64_t from, int64_t to);
    // Both with the cache lock held.
    void CacheUserIdentities();
    void UncacheUserIdentities() { userIdentityNames_.clear(); }
    std::u16string DefaultAccountNameFromRegistry();
    std::u16string DefaultDistrictNameFromRegistry();
    bool SetDefaultAccountNameInRegistry(const std::u16string& account);
    bool SetDefaultDistrictNameInRegistry(const std::u16string& district);
    std::vector<std::string> EnrollmentIdentityEncodings(const std::string& email, const std::string& district);
    int CachedTimeout(std::atomic<int>& cache, const char16_t* name, unsigned defaultSeconds);
    void SetDWORDToPolicyUserRegistry(const std::u16string& name, uint32_t value);
    std::u16string PolicyDirpath();
    std::u16string PolicyFilepath();

    std::u16string userFolder_;
    std::u16string lowIntegrityFolder_;
    std::filesystem::path lowIntegrityMarker_;  // its marker file
    bool protectedMode_;
    std::u16string baseRegistryPath_;
    std::shared_ptr<sqlite3> database_;
    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<ToskStorage> storage_;
    // The session's threads share the store: what it keeps between calls is read and written
    // under this lock, and handed out as copies.
    std::mutex cached_;
    // Addresses only: an identity object holds the store, so keeping those here would keep the
    // store alive for ever.
    std::vector<std::u16string> userIdentityNames_;
    std::shared_ptr<KrUser> passwordUser_;
    std::atomic<int> defaultTimeout_{0};
    std::atomic<int> keyDownloadTimeout_{0};
    std::atomic<int> paramDownloadTimeout_{0};
};
