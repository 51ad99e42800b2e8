// The stored client policy: loaded once from the policy file, read-only afterwards except for the
// two rules-file paths.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "pluginlib/KrStored.h"

// Answers questions about one client policy from values held in memory. Init hands the work to
// InitPrimitive, which parses the file and fills the members; the accessors return those members,
// so before a successful Init they give the defaults declared below. The pattern questions match
// the lowered name against a set of wildcards, while the two single-district questions test for
// equality. The rules file is read only inside Init, so its path has to be set before an Init that
// takes that file.
class KrStoredPolicyImpl : public KrStored::Policy {
public:
    explicit KrStoredPolicyImpl(std::shared_ptr<KrStored> store);

    // True when loaded (now or before); false when the file is missing, empty or not well-formed.
    bool Init(const std::u16string& path, bool takeRulesFile);

    std::string PolicyXml() override { return xml_; }
    int Version() override { return version_; }
    bool SecureConversationsEnabled() override { return secureConversations_; }
    bool PrefetchFeatureEnabled() override { return prefetch_; }
    int DecryptionSettings() override { return decryptionSettings_; }
    int PasswordCaching() override { return passwordCaching_; }
    int KeyPurgeTime() override { return keyPurgeTime_; }
    bool BccSupportEnabled() override { return bccSupport_; }
    std::u16string BccXHeaderName() override { return bccHeaderName_; }
    std::u16string BccXHeaderValue() override { return bccHeaderValue_; }
    std::u16string MessageFooter() override { return footer_; }
    std::string MessageHeaderInternalAndProvisioned() override { return headerInternalAndProvisioned_; }
    std::string MessageHeaderInternal() override { return headerInternal_; }
    std::string QLRTemplate() override { return qlrTemplate_; }
    std::string MsgBodyTemplate() override { return msgBodyTemplate_; }
    std::string QLR2Template() override { return qlr2Template_; }
    // A rules file that cannot be read counts as rules: what it held may ask for encryption.
    bool HasEncryptionRules() override { return !rules_.empty() || rulesFileUnreadable_; }
    // Can be empty although HasEncryptionRules is true: an unreadable rules file sets only the
    // flag, and the embedded rules, if valid, are still returned here.
    std::string EncryptionRules() override { return rules_; }
    std::u16string EncryptionRulesXmlFilepath() override { return rulesXmlPath_; }
    std::u16string EncryptionRulesDtdFilepath() override { return rulesDtdPath_; }
    // After a successful Init this changes only the path reported; the rules are not read again.
    void set_EncryptionRulesXmlFilepath(const std::u16string& path) override { rulesXmlPath_ = path; }
    void set_EncryptionRulesDtdFilepath(const std::u16string& path) override { rulesDtdPath_ = path; }
    std::string ProvisionedUserDistrict() override { return provisionedUserDistrict_; }
    std::string FallThroughDistrict() override { return fallThroughDistrict_; }
    std::string DefaultQLN() override { return defaultQln_; }
    std::u16string LocalDomain() override { return localDomain_; }
    // In both rates a missing or empty attribute gives the default, but text without leading
    // digits gives 0: "90s" reads as 90, "abc" as 0.
    int64_t ParameterRefreshRatePositive() override { return refreshPositive_; }
    int64_t ParameterRefreshRateNegative() override { return refreshNegative_; }
    bool IsParameterAggressiveDistrict(const std::string& name) override;
    bool IsLocalDomain(const std::string& name) override;
    bool IsTrustedDistrict(const std::string& name) override;
    bool IsProvisionedUserDistrict(const std::string& name) override;
    bool IsFallThroughDistrict(const std::string& name) override;
    bool IsProvisionedUser(const std::string& name) override;

private:
    // Returns false before any member is touched, so a failed load can be tried again.
    bool InitPrimitive(const std::u16string& path, bool takeRulesFile);

    std::shared_ptr<KrStored> store_;
    // Set last; from then on Init returns true without reading, even for another path.
    bool loaded_ = false;
    std::string xml_;
    int version_ = 0;
    bool secureConversations_ = false;
    bool prefetch_ = false;
    int decryptionSettings_ = 0;
    int passwordCaching_ = 0;
    int keyPurgeTime_ = -1;
    bool bccSupport_ = false;
    std::u16string bccHeaderName_;
    std::u16string bccHeaderValue_;
    std::u16string footer_;
    std::string headerInternalAndProvisioned_;
    std::string headerInternal_;
    std::string qlrTemplate_;
    std::string msgBodyTemplate_;
    std::string qlr2Template_;
    // Kept only if it parses and has a RuleSet under a Document root.
    std::string rules_;
    // A missing or zero-length rules file leaves this false.
    bool rulesFileUnreadable_ = false;
    std::u16string rulesXmlPath_;
    std::u16string rulesDtdPath_;
    // Trimmed and lowered at load, so comparing with a lowered name is enough.
    std::string provisionedUserDistrict_;
    std::string fallThroughDistrict_;
    std::string defaultQln_;
    std::u16string localDomain_;
    int refreshPositive_ = 3600;
    int refreshNegative_ = 60;
    // One trimmed line per pattern, blank lines dropped; case is kept here and lowered at each
    // match.
    std::set<std::string> aggressiveDistricts_;
    std::set<std::string> localDomains_;
    std::set<std::string> trustedDistricts_;
    std::set<std::string> provisionedUsers_;
};
