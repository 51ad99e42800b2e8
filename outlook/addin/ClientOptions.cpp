/*
 * Answers option questions, all but the constant Enabled by fetching the plug-in's policy object
 * over COM afresh, with failed reads thrown as OlComError.
 */
#include "outlook/ClientOptions.h"

#include "message/OlLog.h"

namespace {

using outlook::OlLog;
using platform::com::ComPtr;

const OlLog& Log()
{
    static const OlLog log("KROL.ClientOptions");
    return log;
}

// Without a plug-in the result is an empty pointer, which Usable reports as false and Switch turns
// into an E_POINTER error; a failing get_Policy throws, even out of Usable.
ComPtr<IPluginPolicy> Policy()
{
    ComPtr<IPluginPolicy> policy;
    ComPtr<IPlugin>& plugin = AddinPlugin();
    if (!plugin) return policy;
    HRESULT hr = plugin->get_Policy(&policy);
    if (FAILED(hr)) {
        Log()(OlLog::kError, "Policy: get_Policy failed.");
        throw OlComError(hr);
    }
    return policy;
}

bool Switch(HRESULT (IPluginPolicy::*get)(VARIANT_BOOL*))
{
    ComPtr<IPluginPolicy> policy = Policy();
    if (!policy) throw OlComError(E_POINTER);
    VARIANT_BOOL value = VARIANT_FALSE;
    HRESULT hr = (policy.Get()->*get)(&value);
    if (FAILED(hr)) throw OlComError(hr);
    return value == VARIANT_TRUE;
}

}  // namespace

bool ClientOptions::Usable()
{
    return static_cast<bool>(Policy());
}

bool ClientOptions::Enabled()
{
    return true;
}

bool SecureConversationsEnabled()
{
    return Switch(&IPluginPolicy::get_SecureConversationsEnabled);
}

bool ClientOptions::StoreEncrypted()
{
    return Switch(&IPluginPolicy::get_StoreEncryptedEnabled);
}
