// A session object that records what a token handler asks of the mail COM server, put in place
// of the server's Plugin class through the class registry's test override.
#pragma once

#include <string>
#include <vector>

#include "mailcom/KrCOM2Lib.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace krbrowser {

// What every RecordingPlugin of the process answers and was asked (one record per test).
struct SessionScript {
    bool beginSucceeds = true;
    bool stores = true;
    std::u16string identity = u"bob@sign.test";
    std::vector<std::string> calls;  // "ComponentID KRIET/4.6.3.1", "SetupKrLogging", "BeginSession", ...
    std::vector<std::u16string> tokens;
    // What get_MessageDecryptor hands out (E_NOTIMPL while null); the test clears it.
    platform::com::ComPtr<IMessageDecryptor> decryptor;
};
SessionScript& Script();

class RecordingPlugin final : public platform::com::Object<RecordingPlugin, IPlugin> {
public:
    // IDispatch: no members.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
    // IPlugin: the calls a token handler makes are recorded; the rest are not for it.
    STDMETHODIMP get_ParentHwnd(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ParentHwnd(LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP BeginSession(LONGLONG startupHwnd) override;
    STDMETHODIMP get_Policy(IPluginPolicy**) override { return E_NOTIMPL; }
    // Recorded ("MessageEncryptor"), answered E_NOTIMPL: a caller that checks a send asks for it.
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor**) override
    {
        Script().calls.push_back("MessageEncryptor");
        return E_NOTIMPL;
    }
    STDMETHODIMP get_BaseRegistryPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor** decryptor) override;
    STDMETHODIMP get_UserIdentityCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIdentityItem(LONG, IUserIdentity**) override { return E_NOTIMPL; }
    STDMETHODIMP EnrollUserIdentity(BSTR, LONGLONG, BSTR, LONG, LONG, BSTR*, tagEnrollmentResult*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DeleteUserIdentity(BSTR, BSTR, LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP SelectDefaultUserIdentity(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP StoreAuthToken(BSTR token, BSTR* userIdentity, LONG* tokenStored) override;
    STDMETHODIMP get_RefreshKeysMessageID(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP DecryptFilestreamToFilestream(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DecryptFilestreamToTemporaryMessage(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetDefaultEnrollment(BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP EncryptFilestreamToFilestream(LONGLONG, BSTR, SAFEARRAY*, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*,
                                               BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_PasswordIsSet(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPassword(LONGLONG, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetupKrLogging(IUnknown* logController) override;
    STDMETHODIMP DownloadKeysForEnrollment(LONGLONG, BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_StartupPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_StartupPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP get_EnrollmentPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_EnrollmentPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadKeysForActiveEnrollments() override { return E_NOTIMPL; }
    STDMETHODIMP RefreshStorage() override { return E_NOTIMPL; }
    STDMETHODIMP EndSession() override;
    STDMETHODIMP put_ComponentID(BSTR componentId) override;
    STDMETHODIMP SetSharedSecret(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadPolicy() override { return E_NOTIMPL; }
    STDMETHODIMP UpdatePolicy() override { return E_NOTIMPL; }
    STDMETHODIMP IsStorageRefreshRequired(LONG*) override { return E_NOTIMPL; }
};

}  // namespace krbrowser
