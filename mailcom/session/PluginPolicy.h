// The client policy as the mail hosts read it: a snapshot holder over the policy the session
// applied, with the directory groups its rules test loaded on first use. An object made through
// the class factory holds no policy and fails every member.
#pragma once

#include <memory>

#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrStored.h"

class CPluginPolicy final : public platform::com::Object<CPluginPolicy, IPluginPolicy> {
public:
    CPluginPolicy();
    ~CPluginPolicy() override;
    // A policy object over the stored policy, as IPluginPolicy with one reference; null on failure.
    static platform::com::ComPtr<IPluginPolicy> Over(std::shared_ptr<KrStored::Policy> policy);

    STDMETHODIMP get_BccSupportEnabled(VARIANT_BOOL* enabled) override;
    STDMETHODIMP get_BccXHeaderName(BSTR* name) override;
    STDMETHODIMP get_BccXHeaderValue(BSTR* value) override;
    STDMETHODIMP get_SecureConversationsEnabled(VARIANT_BOOL* enabled) override;
    STDMETHODIMP get_EncryptionRules(BSTR* rules) override;
    STDMETHODIMP get_StoreEncryptedEnabled(VARIANT_BOOL* enabled) override;
    STDMETHODIMP get_MessageFooter(BSTR* footer) override;
    STDMETHODIMP get_ActiveDirectoryInRulesCount(LONG* count) override;
    STDMETHODIMP get_ActiveDirectoryInRulesItem(LONG itemId, BSTR* group) override;
    STDMETHODIMP get_AutoKeyPrefetchEnabled(LONG* enabled) override;

    PLATFORM_DISPATCH_FROM_TABLE(CPluginPolicy, Table())
    static const platform::com::DispatchTable<CPluginPolicy>& Table();

private:
    // Loads the groups while none are loaded; a failed load leaves the count negative, and throws
    // when a rules file that holds bytes does not load (its groups are not known, never none).
    void LoadGroups();
    void FreeGroups();
    // The policy, or throws when the object holds none.
    KrStored::Policy& Held();

    std::shared_ptr<KrStored::Policy> policy_;
    char** groups_ = nullptr;  // the rules engine's malloc'd array
    int groupCount_ = -1;
};
