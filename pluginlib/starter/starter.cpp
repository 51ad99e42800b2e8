// The plug-in starter: the stored policy checked, fetched when due and installed into the shared
// library.
#include "pluginlib/KrPluginStarter.h"

#include "../store/stored_objects.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/kernel.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrPolicyDownload.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"

namespace {

constexpr int64_t kPolicyLifetime = 86400;  // seconds
constexpr int64_t kRequestPause = 60;       // seconds between automatic requests

}  // namespace

void KrPluginStarterProductionImpl::Start(HWND window, const std::shared_ptr<KrStored>& stored,
                                          const std::shared_ptr<KrUser>& user)
{
    KrScopeLogger trace("KrPluginLib", "KrPluginStarterProductionImpl::Start");
    stored_ = stored;
    user_ = user;
    if (user_) user_->SetParentHwnd(window);
    std::shared_ptr<KrStored::Policy> policy;
    if (stored_) {
        DownloadPolicyIfDue();
        policy = stored_->FindPolicy(true);
    }
    if (!policy) {
        trace.WriteAt(1, "No client policy is stored.");
        if (user_) user_->NotifyNoPolicy();
        throw KrPolicyMissingException();
    }
    if (policy->QLRTemplate().empty()) {
        trace.WriteAt(1, "The stored client policy has no reader template; it is deleted.");
        stored_->DeletePolicy();
        if (user_) user_->NotifyInvalidPolicy();
        throw KrPolicyInvalidException();
    }
    std::shared_ptr<ToskLib> library = GetSharedToskLib(u"");
    installedXml_ = policy->PolicyXml();
    library->SetPolicy(library->NewPolicy(installedXml_.c_str()));
    installedTime_ = stored_->PolicyUpdatedTime();
    installedTimeSettled_ = false;
}

void KrPluginStarterProductionImpl::Release()
{
    user_.reset();
    stored_.reset();
}

void KrPluginStarterProductionImpl::DownloadPolicyIfDue()
{
    if (stored_->FindPolicy(true)) {
        const int64_t now = KrStoreNow();
        const int64_t age = now - stored_->PolicyUpdatedTime();
        // A negative age means the clock was turned back: the policy counts as fresh.
        if (age < 0 || age <= kPolicyLifetime) return;
        if (stored_->PolicyRequestTime() >= now - kRequestPause) return;
    }
    DownloadPolicy();
}

bool KrPluginStarterProductionImpl::DownloadPolicy()
{
    KrScopeLogger trace("KrPluginLib", "KrPluginStarterProductionImpl::DownloadPolicy");
    if (!stored_) return false;
    const std::u16string url = stored_->PolicyUrl();
    if (url.empty()) return false;
    stored_->SetPolicyRequestTime(KrStoreNow());
    const std::u16string file = DownloadPolicyFile(url);
    if (file.empty()) return false;
    if (!IsClientPolicyDocument(KrBase::ReadFileToString(file))) {
        trace.WriteAt(2, "The downloaded file is not a client policy.");
        DeleteFileW(file.c_str());
        return false;
    }
    // The store takes the file away when it installs it; one that does not load stays behind and
    // goes here, and the answer says the download was refused.
    stored_->SetPolicyFromFilepath(file);
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    DeleteFileW(file.c_str());
    return false;
}

bool KrPluginStarterProductionImpl::UpdatePolicy()
{
    KrScopeLogger trace("KrPluginLib", "KrPluginStarterProductionImpl::UpdatePolicy");
    if (!stored_) return false;
    const int64_t updated = stored_->PolicyUpdatedTime();
    std::shared_ptr<KrStored::Policy> policy;
    if (updated == installedTime_) {
        // The update time counts whole seconds: a policy stored in the second of the last
        // installation carries the same time, so its text tells whether it changed. Once the text
        // has been found unchanged after that second, any later store carries a later time, and
        // every hand-out of a decryptor or encryptor no longer reads and parses the policy again.
        if (installedTimeSettled_) return true;
        const bool pastThatSecond = KrStoreNow() > installedTime_;
        policy = stored_->FindPolicy(true);
        if (!policy) return true;
        if (policy->PolicyXml() == installedXml_) {
            installedTimeSettled_ = pastThatSecond;
            return true;
        }
    } else {
        policy = stored_->FindPolicy(true);
    }
    if (!policy) return false;
    if (policy->QLRTemplate().empty()) {
        stored_->DeletePolicy();
        return false;
    }
    std::string xml = policy->PolicyXml();
    if (xml.empty()) return false;
    try {
        std::shared_ptr<ToskLib> library = GetSharedToskLib(u"");
        std::shared_ptr<ToskPolicy> toolkitPolicy = library->NewPolicy(xml.c_str());
        if (!toolkitPolicy || !library->UpdatePolicy(toolkitPolicy)) return false;
    } catch (const ToskException&) {
        return false;
    }
    installedXml_ = std::move(xml);
    installedTime_ = updated;
    installedTimeSettled_ = false;
    return true;
}
