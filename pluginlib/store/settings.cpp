// The store's settings outside the database: registry values, transport time-outs, the policy
// folder and the key store's password state.
#include <openssl/crypto.h>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/TgRulesGrammar.h"
#include "pluginlib/ToskStorage.h"
#include "policy.h"
#include "stored_objects.h"

namespace {

// Builds the registry key shared by the policy times, the reset flag and the policy address. The
// time-outs use another key under the same base path, `\KrCOM`.
std::u16string PolicyReg(const std::u16string& base)
{
    return base + u"\\ClientPolicy";
}

// Written whole beside the file, read back and renamed over it: a reader sees the old file or the
// new one, never a cut one (a full disk leaves the old file as it was).
bool PutFileWhole(const std::u16string& target, const std::string& content)
{
    // The staging file sits in the target's own folder, so the move stays a rename on one volume
    // and not a copy that could stop halfway.
    const std::u16string staging = target + u".new";
    KrBase::WriteStringToFile(staging, content);
    // WriteStringToFile's own result is not looked at; reading the text back stands in for it, so
    // a short write shows as a mismatch and the target is left alone.
    if (KrBase::ReadFileToString(staging) != content ||
        !MoveFileExW(staging.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(staging.c_str());
        return false;
    }
    return true;
}

}  // namespace

// ---- Policy files ----

std::u16string KrStoredImpl::PolicyDirpath()
{
    // The folder is made on each call and the result is ignored, since a folder that is already
    // there is the normal case. The path functions below go through here, so asking for a path
    // also creates its folder.
    const std::u16string folder = userFolder_ + u"/ClientPolicy";
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return folder;
}

std::u16string KrStoredImpl::PolicyFilepath()
{
    return PolicyDirpath() + u"/clientPolicy.xml";
}

std::u16string KrStoredImpl::EncryptionRulesXmlFilepath()
{
    return PolicyDirpath() + u"/rules.xml";
}

std::u16string KrStoredImpl::EncryptionRulesDtdFilepath()
{
    return PolicyDirpath() + u"/rules.dtd";
}

// Removes only clientPolicy.xml. The rules files and the registry times stay, so PolicyUpdatedTime
// still answers with the old time afterwards.
void KrStoredImpl::DeletePolicy()
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::DeletePolicy");
    DeleteFileW(PolicyFilepath().c_str());
}

// ---- Registry ----

int64_t KrStoredImpl::PolicyUpdatedTime()
{
    // Read as an unsigned 32-bit value and then widened, so the result is never negative; 0 stands
    // for a value that is not there.
    return static_cast<int64_t>(KrBase::GetUserRegistryDword(PolicyReg(baseRegistryPath_), u"lastUpdated", 0));
}

int64_t KrStoredImpl::PolicyRequestTime()
{
    return static_cast<int64_t>(KrBase::GetUserRegistryDword(PolicyReg(baseRegistryPath_), u"lastRequest", 0));
}

// The registry value has 32 bits, so the cast keeps only the low half of the time.
// PolicyRequestTime reads it back unsigned, which carries times up to 4294967295.
void KrStoredImpl::SetPolicyRequestTime(int64_t time)
{
    KrBase::SetUserRegistryDword(PolicyReg(baseRegistryPath_), u"lastRequest", static_cast<uint32_t>(time));
}

void KrStoredImpl::SetPolicyLastUpdate(uint32_t time)
{
    KrBase::SetUserRegistryDword(PolicyReg(baseRegistryPath_), u"lastUpdate", time);
}

void KrStoredImpl::SetDWORDToPolicyUserRegistry(const std::u16string& name, uint32_t value)
{
    KrBase::SetUserRegistryDword(PolicyReg(baseRegistryPath_), name, value);
}

void KrStoredImpl::DeletePolicyResetFlagFromReg()
{
    KrBase::DeleteUserRegistryValue(PolicyReg(baseRegistryPath_), u"Reset");
}

// The user's own setting wins over the machine's. An empty user value counts as none, so it cannot
// be used to switch the machine's address off.
std::u16string KrStoredImpl::PolicyUrl()
{
    const std::u16string key = PolicyReg(baseRegistryPath_);
    std::u16string url = KrBase::GetUserRegistryString(key, u"url", 512);
    if (url.empty()) url = KrBase::GetMachineRegistryString(key, u"url", 512);
    return url;
}

// ---- Time-outs ----

int KrStoredImpl::CachedTimeout(std::atomic<int>& cache, const char16_t* name, unsigned defaultSeconds)
{
    // A value that reads as 0 is read again on the next call; threads that read it at once store
    // the same value.
    int value = cache.load();
    if (value == 0) {
        // The registry holds seconds and the cache milliseconds: the default of 5 becomes 5000.
        // Once a value other than 0 is cached, a later change in the registry is not seen through
        // that cache.
        value = static_cast<int>(KrBase::GetUserRegistryDword(baseRegistryPath_ + u"\\KrCOM", name, defaultSeconds) *
                                 1000u);
        cache.store(value);
    }
    return value;
}

int KrStoredImpl::GetDefaultTransportTimeout()
{
    return CachedTimeout(defaultTimeout_, u"defaultTransportTimeout", 5);
}

// Without a registry value this gives 10 seconds, that is 10000, twice the default of the general
// transport time-out.
int KrStoredImpl::GetKeyDownloadTransportTimeout()
{
    return CachedTimeout(keyDownloadTimeout_, u"keyDownloadTransportTimeout", 10);
}

int KrStoredImpl::GetParamDownloadTransportTimeout()
{
    return CachedTimeout(paramDownloadTimeout_, u"paramDownloadTransportTimeout", 10);
}

// ---- Password state ----

bool KrStoredImpl::GetHasPasshash()
{
    return storage_->IsExtraPassword();
}

// Only whether a key exists leaves this method; the copy fetched to find that out is wiped before
// it is released.
bool KrStoredImpl::GetHasPasskey()
{
    std::string key = storage_->Passkey();
    const bool has = !key.empty();
    OPENSSL_cleanse(key.data(), key.size());
    return has;
}

bool KrStoredImpl::SetPasshash(const std::u16string& oldPassword, const std::u16string& newPassword)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SetPasshash");
    storage_->SetPassword(oldPassword, newPassword);
    return true;
}

// The password comes by value so that this copy can be wiped here; the caller's own string is
// untouched and remains the caller's to clear. MarkPasswordEntered runs before the check, so a
// wrong password is marked as entered too.
bool KrStoredImpl::SetPasskey(std::u16string password)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SetPasskey");
    std::string utf8 = KrBase::UTF8StringFromW(password);
    storage_->MarkPasswordEntered();
    const bool correct = storage_->IsCorrectPassword(utf8);
    OPENSSL_cleanse(utf8.data(), utf8.size());
    OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
    return correct;
}

// The callback installed by New passes the store as context, or null once the store is gone; null
// gives an empty answer and nobody is asked.
std::string KrStoredImpl::CollectPasswordFunc(void* context, const std::string& previous)
{
    if (!context) return {};
    return static_cast<KrStoredImpl*>(context)->OnCollectPassword(previous);
}

void KrStoredImpl::SetPasswordUser(const std::shared_ptr<KrUser>& user)
{
    std::lock_guard<std::mutex> lock(cached_);
    passwordUser_ = user;
}

std::string KrStoredImpl::OnCollectPassword(const std::string& previous)
{
    // The user object is copied under the lock and asked outside it. A prompt can wait on a
    // person, and cached_ also guards the list of user identities, which would be blocked for as
    // long.
    std::shared_ptr<KrUser> user;
    {
        std::lock_guard<std::mutex> lock(cached_);
        user = passwordUser_;
    }
    if (!user) return {};
    std::u16string answer = user->PickPassword(KrBase::WStringFromUTF8(previous));
    std::string utf8 = KrBase::UTF8StringFromW(answer);
    OPENSSL_cleanse(answer.data(), answer.size() * sizeof(char16_t));
    return utf8;
}

// ---- Policy ----

std::shared_ptr<KrStored::Policy> KrStoredImpl::FindPolicy(bool takeRulesFile)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::FindPolicy");
    const std::u16string path = PolicyFilepath();
    auto policy = std::make_shared<KrStoredPolicyImpl>(shared_from_this());
    // Both rules paths are set before Init runs, here and in SetPolicyFromFilepath, so that
    // loading can already use them.
    policy->set_EncryptionRulesXmlFilepath(EncryptionRulesXmlFilepath());
    policy->set_EncryptionRulesDtdFilepath(EncryptionRulesDtdFilepath());
    if (!policy->Init(path, takeRulesFile)) return nullptr;
    return policy;
}

// Loads the file as a candidate, stores its XML as the current policy, and only then removes the
// source and records the time. A failure before that point leaves the source file and the stored
// policy in place.
void KrStoredImpl::SetPolicyFromFilepath(const std::u16string& path)
{
    KrScopeLogger trace("KrPluginLib", "KrStoredImpl::SetPolicyFromFilepath");
    if (path.empty()) return;
    // The candidate must load before it replaces anything: a policy that does not load would make
    // every later session start fail.
    auto candidate = std::make_shared<KrStoredPolicyImpl>(shared_from_this());
    candidate->set_EncryptionRulesXmlFilepath(EncryptionRulesXmlFilepath());
    candidate->set_EncryptionRulesDtdFilepath(EncryptionRulesDtdFilepath());
    if (!candidate->Init(path, false)) {
        trace.WriteAt(2, "The downloaded policy does not load; the stored policy stays.");
        return;
    }
    if (!PutFileWhole(PolicyFilepath(), candidate->PolicyXml())) {
        trace.WriteAt(2, "The policy could not be stored; the stored policy stays.");
        return;
    }
    // From here on the new policy is in force. Trouble with the rules files below is only logged
    // and does not bring the old policy back.
    DeleteFileW(path.c_str());
    SetDWORDToPolicyUserRegistry(u"lastUpdated", static_cast<uint32_t>(KrStoreNow()));
    // The grammar first: the rules are read against it.
    if (!PutFileWhole(EncryptionRulesDtdFilepath(), kTgRulesDtd) ||
        !PutFileWhole(EncryptionRulesXmlFilepath(), candidate->EncryptionRules()))
        trace.WriteAt(1, "The encryption rules could not be stored whole (" +
                             KrBase::UTF8StringFromW(EncryptionRulesXmlFilepath()) +
                             "); the rules file stays as it was.");
}
