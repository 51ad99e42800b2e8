// A client store that answers as the one it wraps, except that the enrolments of the addresses in
// `pending` are still waiting for their sign-in (the store itself never has such enrolments) and
// that the districts in `districts` are held, current or not.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "pluginlib/KrStored.h"

namespace enginetest {

// Forwards each call to the enrolment it wraps, apart from IsPending, which is fixed to true. The
// wrapped pointer is dereferenced without a check, so it must not be null;
// PendingStore::FindEnrollment tests its lookup result before it builds one of these.
class PendingEnrollment : public KrStored::Enrollment {
public:
    // The parameter hides the member of the same name. The initializer moves the parameter into
    // the member, so code added to the body would find the emptied parameter under the name
    // `inner`.
    explicit PendingEnrollment(KrStored::EnrollmentPtr inner) : inner(std::move(inner)) {}
    // Gives whatever store the wrapped enrolment gives. The PendingStore is not put in its place
    // here, so lookups made through the result need not see `pending` or `districts`.
    std::shared_ptr<KrStored> Stored() override { return inner->Stored(); }
    std::u16string AccountName() override { return inner->AccountName(); }
    std::u16string DistrictName() override { return inner->DistrictName(); }
    bool IsPending() override { return true; }
    bool IsDefault() override { return inner->IsDefault(); }
    bool HasSigningCertForTime(int64_t time) override { return inner->HasSigningCertForTime(time); }
    bool HasDecryptionKeyForTime(int64_t time) override { return inner->HasDecryptionKeyForTime(time); }
    int64_t TimeOnSendClock() override { return inner->TimeOnSendClock(); }
    bool CanExtendSendClock() override { return inner->CanExtendSendClock(); }
    int64_t LastAttemptToExtend() override { return inner->LastAttemptToExtend(); }
    // Written through rather than kept here: FindEnrollment builds a new wrapper at each hit, so a
    // time held in the wrapper would be lost with it. The failure count below is handled the same
    // way.
    void SetLastAttemptToExtend(int64_t time) override { inner->SetLastAttemptToExtend(time); }
    int TimesFailedToExtend() override { return inner->TimesFailedToExtend(); }
    void SetTimesFailedToExtend(int count) override { inner->SetTimesFailedToExtend(count); }

    KrStored::EnrollmentPtr inner;
};

// A district with fixed answers, built from one entry of PendingStore::districts. It keeps its own
// copies, so changing or erasing the entry later does not alter a district already handed out.
class HeldDistrict : public KrStored::District {
public:
    HeldDistrict(std::string name, bool current) : name(std::move(name)), current(current) {}
    std::string QualifiedName() override { return name; }
    bool IsCurrent() override { return current; }

    std::string name;
    bool current;
};

// Changes the answers of two lookups, FindEnrollment and FindDistrict, and passes the rest
// straight to the wrapped store, so writes and deletions made through this class land there. A
// virtual method added to KrStored needs a forwarder here as well; otherwise the class becomes
// abstract or the base class answers in place of the wrapped store.
class PendingStore : public KrStored {
public:
    explicit PendingStore(std::shared_ptr<KrStored> inner) : inner(std::move(inner)) {}
    TnStorageCtx* GetTnStorageCtx() override { return inner->GetTnStorageCtx(); }
    std::shared_ptr<ToskStorage> Storage() override { return inner->Storage(); }
    std::u16string BaseRegistryPath() override { return inner->BaseRegistryPath(); }
    void SynchronizeData() override { return inner->SynchronizeData(); }
    void PurgeDataOlderThanAge(int seconds) override { return inner->PurgeDataOlderThanAge(seconds); }
    void PurgeTokensOlderThanMaxAge(unsigned seconds) override { return inner->PurgeTokensOlderThanMaxAge(seconds); }
    bool GetHasPasshash() override { return inner->GetHasPasshash(); }
    bool GetHasPasskey() override { return inner->GetHasPasskey(); }
    bool SetPasshash(const std::u16string& oldPassword, const std::u16string& newPassword) override
    {
        return inner->SetPasshash(oldPassword, newPassword);
    }
    bool SetPasskey(std::u16string password) override { return inner->SetPasskey(password); }
    void SetPasswordUser(const std::shared_ptr<KrUser>& user) override { return inner->SetPasswordUser(user); }
    int UserIdentitiesCount() override { return inner->UserIdentitiesCount(); }
    std::shared_ptr<class KrStoredUserIdentity> FindUserIdentityByIndex(unsigned index) override
    {
        return inner->FindUserIdentityByIndex(index);
    }
    void DeleteUserIdentity(const std::u16string& email, const std::u16string& district) override
    {
        return inner->DeleteUserIdentity(email, district);
    }
    EnrollmentPtr DefaultEnrollment() override { return inner->DefaultEnrollment(); }
    bool SetDefaultEnrollment(const std::u16string& account, const std::u16string& district) override
    {
        return inner->SetDefaultEnrollment(account, district);
    }
    std::u16string GetDefaultEnrollmentName() override { return inner->GetDefaultEnrollmentName(); }
    EnrollmentPtr FindEnrollment(const std::u16string& account, const std::u16string& district) override
    {
        // The wrapped store is asked first: an address in `pending` that it has no enrolment for
        // still gives an empty result, since `pending` marks enrolments and does not create them.
        EnrollmentPtr found = inner->FindEnrollment(account, district);
        if (found && pending.count(account)) return std::make_shared<PendingEnrollment>(found);
        return found;
    }
    EnrollmentList FindEnrollmentsForAccount(const std::u16string& account) override
    {
        // The list is handed on unwrapped, so its enrolments give their own answer to IsPending.
        return inner->FindEnrollmentsForAccount(account);
    }
    EnrollmentSet FindActiveEnrollments() override { return inner->FindActiveEnrollments(); }
    void DeleteEnrollment(const std::u16string& account, const std::u16string& district) override
    {
        return inner->DeleteEnrollment(account, district);
    }
    bool MigrateDataFromLowIntegrityStorage() override { return inner->MigrateDataFromLowIntegrityStorage(); }
    bool HasLowIntegrityStorage() override { return inner->HasLowIntegrityStorage(); }
    std::shared_ptr<District> FindDistrict(const std::string& qualifiedName) override
    {
        auto held = districts.find(qualifiedName);
        // An entry here wins over the wrapped store, which is then not asked. With districts =
        // {{"open.test#1", false}}, a lookup of "open.test#1" gives a district whose IsCurrent is
        // false; that is a different answer from an empty pointer, which would mean that no
        // district was found.
        if (held != districts.end()) return std::make_shared<HeldDistrict>(held->first, held->second);
        return inner->FindDistrict(qualifiedName);
    }
    bool DistrictSerialIsCurrentForDomain(const std::string& serial, const std::string& domain) override
    {
        // Does not consult `districts`; an entry there affects FindDistrict alone.
        return inner->DistrictSerialIsCurrentForDomain(serial, domain);
    }
    std::u16string FindCurrentDistrictNameForDomain(const std::u16string& domain) override
    {
        return inner->FindCurrentDistrictNameForDomain(domain);
    }
    bool HaveDecryptionKeyForIdentity(const ToskIdentity& identity) override
    {
        return inner->HaveDecryptionKeyForIdentity(identity);
    }
    bool HaveSigningCertAndDecryptionKeyForIdentity(const ToskIdentity& identity) override
    {
        return inner->HaveSigningCertAndDecryptionKeyForIdentity(identity);
    }
    void SaveAuthTokenForIdentity(const std::string& token, const ToskIdentity& identity) override
    {
        return inner->SaveAuthTokenForIdentity(token, identity);
    }
    bool SigningCertExistsForAccountDistrictAndTime(const std::u16string& account, const std::u16string& district,
                                                    int64_t time) override
    {
        return inner->SigningCertExistsForAccountDistrictAndTime(account, district, time);
    }
    bool UpdateKeyCertStatus(const std::shared_ptr<ToskIdentity>& identity, int decryptionKey, int signingKey,
                             int signingCert) override
    {
        return inner->UpdateKeyCertStatus(identity, decryptionKey, signingKey, signingCert);
    }
    std::shared_ptr<Policy> FindPolicy(bool takeRulesFile) override { return inner->FindPolicy(takeRulesFile); }
    int64_t PolicyUpdatedTime() override { return inner->PolicyUpdatedTime(); }
    int64_t PolicyRequestTime() override { return inner->PolicyRequestTime(); }
    void SetPolicyRequestTime(int64_t time) override { return inner->SetPolicyRequestTime(time); }
    void SetPolicyLastUpdate(uint32_t time) override { return inner->SetPolicyLastUpdate(time); }
    void DeletePolicyResetFlagFromReg() override { return inner->DeletePolicyResetFlagFromReg(); }
    std::u16string PolicyUrl() override { return inner->PolicyUrl(); }
    void SetPolicyFromFilepath(const std::u16string& path) override { return inner->SetPolicyFromFilepath(path); }
    void DeletePolicy() override { return inner->DeletePolicy(); }
    std::u16string EncryptionRulesXmlFilepath() override { return inner->EncryptionRulesXmlFilepath(); }
    std::u16string EncryptionRulesDtdFilepath() override { return inner->EncryptionRulesDtdFilepath(); }
    int GetDefaultTransportTimeout() override { return inner->GetDefaultTransportTimeout(); }
    int GetKeyDownloadTransportTimeout() override { return inner->GetKeyDownloadTransportTimeout(); }
    int GetParamDownloadTransportTimeout() override { return inner->GetParamDownloadTransportTimeout(); }
    EnrollmentList FindEnrollmentsByParts(const std::u16string& email, const std::u16string& district) override
    {
        return inner->FindEnrollmentsByParts(email, district);
    }

    // Must not be null, since the forwarders dereference it unchecked. Ownership is shared, so the
    // wrapped store lives at least as long as this one.
    std::shared_ptr<KrStored> inner;
    // Read at each FindEnrollment call, so a test may change it at any point. Erasing an address
    // affects the next lookup; a wrapper already handed out stays pending.
    std::set<std::u16string> pending;
    // Qualified district name to the answer of IsCurrent. A value of false still means the
    // district is held.
    std::map<std::string, bool> districts;
};

}  // namespace enginetest
