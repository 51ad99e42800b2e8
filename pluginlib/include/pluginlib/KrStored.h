// The client store: one SQLite database per user (db1.dat) recording the districts, enrolments and
// identities for which the toolkit key store holds keys and certificates, the key store itself,
// the client policy files and a few registry settings. Everything it hands out (enrolments,
// districts, user identities, the policy) keeps the store alive through a shared pointer.
//
// Database failures are silent: a look-up that cannot run finds nothing, an update that cannot run
// changes nothing (UpdateKeyCertStatus alone reports it). Key-store failures are thrown as
// ToskException.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

struct sqlite3;
struct TnStorageCtx;
class KrUser;
class ToskIdentity;
class ToskStorage;

class KrStored {
public:
    class Enrollment;
    class District;
    class Policy;
    using EnrollmentPtr = std::shared_ptr<Enrollment>;
    using EnrollmentList = std::list<EnrollmentPtr>;
    using EnrollmentSet = std::set<EnrollmentPtr>;

    virtual ~KrStored() = default;

    virtual TnStorageCtx* GetTnStorageCtx() = 0;
    virtual std::shared_ptr<ToskStorage> Storage() = 0;
    virtual std::u16string BaseRegistryPath() = 0;
    virtual void SynchronizeData() = 0;
    virtual void PurgeDataOlderThanAge(int seconds) = 0;
    virtual void PurgeTokensOlderThanMaxAge(unsigned seconds) = 0;
    virtual bool GetHasPasshash() = 0;
    virtual bool GetHasPasskey() { return false; }
    virtual bool SetPasshash(const std::u16string& oldPassword, const std::u16string& newPassword) = 0;
    virtual bool SetPasskey(std::u16string /*password*/) { return false; }
    virtual void SetPasswordUser(const std::shared_ptr<KrUser>& user) = 0;
    virtual int UserIdentitiesCount() = 0;
    virtual std::shared_ptr<class KrStoredUserIdentity> FindUserIdentityByIndex(unsigned index) = 0;
    virtual void DeleteUserIdentity(const std::u16string& email, const std::u16string& district) = 0;
    virtual EnrollmentPtr DefaultEnrollment() = 0;
    // False when the default could not be written (the registry held by another process): the
    // default is then as it was.
    virtual bool SetDefaultEnrollment(const std::u16string& account, const std::u16string& district) = 0;
    virtual std::u16string GetDefaultEnrollmentName() = 0;
    virtual EnrollmentPtr FindEnrollment(const std::u16string& account, const std::u16string& district) = 0;
    virtual EnrollmentList FindEnrollmentsForAccount(const std::u16string& account) = 0;
    virtual EnrollmentSet FindActiveEnrollments() = 0;
    virtual void DeleteEnrollment(const std::u16string& account, const std::u16string& district) = 0;
    virtual bool MigrateDataFromLowIntegrityStorage() = 0;
    virtual bool HasLowIntegrityStorage() = 0;
    virtual std::shared_ptr<District> FindDistrict(const std::string& qualifiedName) = 0;
    virtual bool DistrictSerialIsCurrentForDomain(const std::string& serial, const std::string& domain) = 0;
    virtual std::u16string FindCurrentDistrictNameForDomain(const std::u16string& domain) = 0;
    virtual bool HaveDecryptionKeyForIdentity(const ToskIdentity& identity) = 0;
    virtual bool HaveSigningCertAndDecryptionKeyForIdentity(const ToskIdentity& identity) = 0;
    virtual void SaveAuthTokenForIdentity(const std::string& token, const ToskIdentity& identity) = 0;
    virtual bool SigningCertExistsForAccountDistrictAndTime(const std::u16string& account,
                                                            const std::u16string& district, int64_t time) = 0;
    // Each status: 0 (or negative) leaves the flag, 1 present, any other positive value absent.
    virtual bool UpdateKeyCertStatus(const std::shared_ptr<ToskIdentity>& identity, int decryptionKey, int signingKey,
                                     int signingCert) = 0;
    virtual std::shared_ptr<Policy> FindPolicy(bool takeRulesFile) = 0;
    virtual int64_t PolicyUpdatedTime() = 0;
    virtual int64_t PolicyRequestTime() = 0;
    virtual void SetPolicyRequestTime(int64_t time) = 0;
    virtual void SetPolicyLastUpdate(uint32_t time) = 0;
    virtual void DeletePolicyResetFlagFromReg() = 0;
    virtual std::u16string PolicyUrl() = 0;
    virtual void SetPolicyFromFilepath(const std::u16string& path) = 0;
    virtual void DeletePolicy() = 0;
    virtual std::u16string EncryptionRulesXmlFilepath() = 0;
    virtual std::u16string EncryptionRulesDtdFilepath() = 0;
    virtual int GetDefaultTransportTimeout() = 0;
    virtual int GetKeyDownloadTransportTimeout() = 0;
    virtual int GetParamDownloadTransportTimeout() = 0;
    virtual EnrollmentList FindEnrollmentsByParts(const std::u16string& email, const std::u16string& district) = 0;
};

// One enrolment: an e-mail address at a district, with the bookkeeping of its send clock.
class KrStored::Enrollment {
public:
    virtual ~Enrollment() = default;
    virtual std::shared_ptr<KrStored> Stored() = 0;
    virtual std::u16string AccountName() = 0;
    virtual std::u16string DistrictName() = 0;
    virtual bool IsPending() = 0;
    virtual bool IsDefault() = 0;
    // A signing certificate of an identity starting in [t - 1 week, t).
    virtual bool HasSigningCertForTime(int64_t time) = 0;
    // A decryption key of an identity starting in (t - 1 week, t].
    virtual bool HasDecryptionKeyForTime(int64_t time) = 0;
    // Seconds the held signing certificates still cover; -1 when it could not be worked out.
    // Computed once per object.
    virtual int64_t TimeOnSendClock() = 0;
    virtual bool CanExtendSendClock() = 0;
    virtual int64_t LastAttemptToExtend() = 0;
    virtual void SetLastAttemptToExtend(int64_t time) = 0;
    virtual int TimesFailedToExtend() = 0;
    virtual void SetTimesFailedToExtend(int count) = 0;
};

// Stored district parameters.
class KrStored::District {
public:
    virtual ~District() = default;
    virtual std::string QualifiedName() = 0;
    virtual bool IsCurrent() = 0;
};

// The client policy as loaded from clientPolicy.xml. Narrow texts are UTF-8 unless said otherwise.
class KrStored::Policy {
public:
    virtual ~Policy() = default;
    virtual std::string PolicyXml() = 0;
    virtual int Version() = 0;
    virtual bool SecureConversationsEnabled() = 0;
    virtual bool PrefetchFeatureEnabled() = 0;
    virtual int DecryptionSettings() = 0;
    virtual int PasswordCaching() = 0;
    // Seconds; negative: no purge.
    virtual int KeyPurgeTime() = 0;
    virtual bool BccSupportEnabled() = 0;
    virtual std::u16string BccXHeaderName() = 0;
    virtual std::u16string BccXHeaderValue() = 0;
    virtual std::u16string MessageFooter() = 0;
    virtual std::string MessageHeaderInternalAndProvisioned() = 0;
    virtual std::string MessageHeaderInternal() = 0;
    virtual std::string QLRTemplate() = 0;
    virtual std::string MsgBodyTemplate() = 0;
    virtual std::string QLR2Template() = 0;
    virtual bool HasEncryptionRules() = 0;
    virtual std::string EncryptionRules() = 0;
    virtual std::u16string EncryptionRulesXmlFilepath() = 0;
    virtual std::u16string EncryptionRulesDtdFilepath() = 0;
    virtual void set_EncryptionRulesXmlFilepath(const std::u16string& path) = 0;
    virtual void set_EncryptionRulesDtdFilepath(const std::u16string& path) = 0;
    virtual std::string ProvisionedUserDistrict() = 0;
    virtual std::string FallThroughDistrict() = 0;
    // In the ANSI code page.
    virtual std::string DefaultQLN() = 0;
    virtual std::u16string LocalDomain() = 0;
    virtual int64_t ParameterRefreshRatePositive() = 0;
    virtual int64_t ParameterRefreshRateNegative() = 0;
    virtual bool IsParameterAggressiveDistrict(const std::string& name) = 0;
    virtual bool IsLocalDomain(const std::string& name) = 0;
    virtual bool IsTrustedDistrict(const std::string& name) = 0;
    virtual bool IsProvisionedUserDistrict(const std::string& name) = 0;
    virtual bool IsFallThroughDistrict(const std::string& name) = 0;
    virtual bool IsProvisionedUser(const std::string& name) = 0;
};

// Whether the bytes of a file are a client policy document: "<clientPolicy" at the very start
// and a reader template somewhere.
bool IsClientPolicyDocument(const std::string& bytes);

// One e-mail address with all of its enrolments.
class KrStoredUserIdentity {
public:
    virtual ~KrStoredUserIdentity() = default;
    virtual std::u16string Name() = 0;
    // Reloads the list; EnrollmentAt reads the list of the last count.
    virtual int EnrollmentCount() = 0;
    virtual KrStored::EnrollmentPtr EnrollmentAt(unsigned index) = 0;
};

// Splits "district#serial" at the first '#'; without one the serial is empty.
void SplitQualifiedDistrictNameA(const std::string& qualified, std::string& district, std::string& serial);
void SplitQualifiedDistrictNameW(const std::u16string& qualified, std::u16string& district, std::u16string& serial);

// How many statements of this thread have not run because another process held the store past the
// wait. A reader that finds nothing compares it before and after: an answer read while the store
// was held is no answer (the store is busy, not empty).
std::uint64_t KrStoreHeldFailuresOnThisThread();

// Opens (creating when missing) the store database at path, with the busy time-out every store
// connection uses; empty when it cannot be opened.
std::shared_ptr<sqlite3> KrOpenStoreDatabase(const std::u16string& path);
