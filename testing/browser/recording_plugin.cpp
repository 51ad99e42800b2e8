/*
 * Answers a token handler's calls from the one SessionScript of the process and writes down what
 * was asked. Tests set the answers in Script() beforehand and read its call list and tokens
 * afterwards. Nothing here empties the record, so entries pile up until a test resets it.
 */
#include "recording_plugin.h"

#include "platform/core_string.h"

namespace krbrowser {

SessionScript& Script()
{
    static SessionScript script;
    return script;
}

STDMETHODIMP RecordingPlugin::GetTypeInfoCount(UINT* count)
{
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

STDMETHODIMP RecordingPlugin::put_ComponentID(BSTR componentId)
{
    Script().calls.push_back("ComponentID " + platform::U8(platform::com::BstrView(componentId)));
    return S_OK;
}

STDMETHODIMP RecordingPlugin::SetupKrLogging(IUnknown*)
{
    Script().calls.push_back("SetupKrLogging");
    return S_OK;
}

STDMETHODIMP RecordingPlugin::BeginSession(LONGLONG)
{
    Script().calls.push_back("BeginSession");
    return Script().beginSucceeds ? S_OK : E_FAIL;
}

// A refusal is told by tokenStored 0, while the call itself still returns S_OK.
STDMETHODIMP RecordingPlugin::StoreAuthToken(BSTR token, BSTR* userIdentity, LONG* tokenStored)
{
    Script().calls.push_back("StoreAuthToken");
    Script().tokens.emplace_back(platform::com::BstrView(token));
    *tokenStored = Script().stores ? 1 : 0;
    *userIdentity = SysAllocString(Script().stores ? Script().identity.c_str() : u"");
    return S_OK;
}

// Not entered in the call list. The caller gets a reference of its own and must release it; the
// script keeps its own.
STDMETHODIMP RecordingPlugin::get_MessageDecryptor(IMessageDecryptor** decryptor)
{
    if (!decryptor) return E_POINTER;
    *decryptor = Script().decryptor.Get();
    if (!*decryptor) return E_NOTIMPL;
    (*decryptor)->AddRef();
    return S_OK;
}

STDMETHODIMP RecordingPlugin::EndSession()
{
    Script().calls.push_back("EndSession");
    return S_OK;
}

}  // namespace krbrowser
