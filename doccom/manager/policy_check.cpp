/*
 * Refreshes the stored client policy when needed and brings the library up to date with it. Run
 * downloads when no policy is stored or the stored one is too old, checks what the store then
 * holds, and installs it if it is newer than the library's. A download that yields no file does
 * not end the run: an older stored policy still serves.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/KrRefreshAndValidateClientPolicy.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "pluginlib/KrPolicyDownload.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"

namespace {

// Seconds since 1970 on the platform's clock, which the store's policy times also use.
int64_t Now()
{
    // Counts 100-nanosecond units and drops the fraction: 25,000,000 units past the epoch give 2.
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((platform::FileTimeToUInt64(ft) - platform::kFileTimeUnixEpoch) / 10000000ull);
}

}  // namespace

KrRefreshAndValidateClientPolicy::KrRefreshAndValidateClientPolicy(std::shared_ptr<ToskLib> library,
                                                                   std::shared_ptr<KrStored> store, HWND owner)
    : library_(std::move(library)), store_(std::move(store)), owner_(owner)
{
}

void KrRefreshAndValidateClientPolicy::Run()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.KrRefreshAndValidateClientPolicy.Run");
    if (!store_) throw std::invalid_argument("no client store");

    // Stays true when no policy is stored, so neither age nor pause delays that download.
    bool download = true;
    if (store_->FindPolicy(true)) {
        const int64_t now = Now();
        const int64_t age = now - store_->PolicyUpdatedTime();
        // A negative age means the clock was turned back: the policy counts as fresh.
        download = age > kPolicyLifetime && store_->PolicyRequestTime() < now - kRequestPause;
    }
    if (download) {
        const std::u16string url = store_->PolicyUrl();
        if (!url.empty()) {
            trace.WriteAt(5, "Downloading the client policy.");
            // Noted before the download, so a failed attempt also starts the pause.
            store_->SetPolicyRequestTime(Now());
            const std::u16string file = DownloadPolicyFile(url);
            if (!file.empty()) {
                store_->SetPolicyFromFilepath(file);
                // The store takes the file when it installs it; one it refused is removed here.
                DeleteFileW(file.c_str());
            }
        }
    }

    // Looked up again, as the download may have changed what is stored.
    const std::shared_ptr<KrStored::Policy> policy = store_->FindPolicy(true);
    if (!policy) throw NoPolicyException();
    if (policy->QLRTemplate().empty()) {
        trace.WriteAt(2, "The client policy has no reader template; it is deleted.");
        store_->DeletePolicy();
        throw InvalidPolicyException();
    }
    // Tested only here, so a missing library does not prevent the refresh.
    if (!library_) throw std::invalid_argument("no library");
    // Equal times count as current: 1000 against 1000 returns, 999 against 1000 installs.
    if (library_->PolicyTime() >= store_->PolicyUpdatedTime()) return;

    const std::string xml = policy->PolicyXml();
    if (xml.empty()) {
        store_->DeletePolicy();
        throw InvalidPolicyException();
    }
    std::shared_ptr<ToskPolicy> made;
    try {
        made = library_->NewPolicy(xml.c_str());
    } catch (const ToskException&) {
        throw GeneralException();
    }
    if (!made) throw GeneralException();
    if (!library_->UpdatePolicy(made)) throw GeneralException();
    trace.WriteAt(5, "Installed the stored client policy in the library.");
}
