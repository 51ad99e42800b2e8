// The mail server's plug-in as a host starts it for the benchmarks that measure it beside the
// engine alone: a session begun and the sender enrolled with the local district, and a client store
// of the same folder for the engine's side. Set up once, before any measurement.
#ifndef BENCH_COMMON_PLUGIN_SESSION_H
#define BENCH_COMMON_PLUGIN_SESSION_H

#include <stdlib.h>

#include <memory>
#include <string>

#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "sized_runs.h"

namespace krbench {

// The server as a mail host loads it: attached, its prompt class registered (`promptsCookie`), and
// the class object of its temporary message, which is registered too when `temporaryCookie` is given.
inline platform::com::ComPtr<IClassFactory> AttachServer(DWORD* promptsCookie, DWORD* temporaryCookie = nullptr)
{
    CKrCOM2Module::Instance().Attach();
    platform::com::ComPtr<IClassFactory> prompts, temporaries;
    Check(SUCCEEDED(CKrCOM2Module::Instance().GetClassObject(CLSID_DefaultPluginUser, IID_IClassFactory,
                                                             reinterpret_cast<void**>(&prompts))) &&
              CoRegisterClassObject(CLSID_DefaultPluginUser, prompts.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    promptsCookie) == S_OK,
          "prompt class");
    Check(SUCCEEDED(CKrCOM2Module::Instance().GetClassObject(CLSID_TemporaryMessage, IID_IClassFactory,
                                                             reinterpret_cast<void**>(&temporaries))),
          "temporary message class");
    if (temporaryCookie)
        Check(CoRegisterClassObject(CLSID_TemporaryMessage, temporaries.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    temporaryCookie) == S_OK,
              "temporary message registration");
    return temporaries;
}

inline platform::com::ComPtr<IPlugin> EnrolledSession(const char16_t* sender)
{
    platform::com::ComPtr<IClassFactory> factory;
    Check(SUCCEEDED(CKrCOM2Module::Instance().GetClassObject(CLSID_Plugin, IID_IClassFactory,
                                                             reinterpret_cast<void**>(&factory))),
          "class object");
    platform::com::ComPtr<IPlugin> plugin;
    factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin));
    Check(plugin && plugin->BeginSession(0) == S_OK, "session");
    platform::com::Bstr address(sender);
    BSTR url = nullptr;
    tagEnrollmentResult result{};
    Check(plugin->EnrollUserIdentity(address.Get(), 0, nullptr, 0, 0, &url, &result) == S_OK &&
              result == ENROLL_RESULT_FINISHED,
          "enrolment");
    SysFreeString(url);
    return plugin;
}

// The process as a mail host with nobody at the screen (dialogs only wait, launches are journaled),
// its client policy fetched from `policyUrl`, and the session of `sender` begun and enrolled.
inline platform::com::ComPtr<IPlugin> HostedSession(const char16_t* sender, const char16_t* policyUrl)
{
    setenv("KR_UI_DRIVER", "none", 1);
    platform::ui::ResetDriver();
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    CoInitialize(nullptr);
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", policyUrl);
    return EnrolledSession(sender);
}

// The store the session keeps in the user's application-data folder.
inline std::shared_ptr<KrStored> SessionStore()
{
    WCHAR appData[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData);
    const std::u16string folder = std::u16string(appData) + u"/Orvanta";
    return KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"),
                             GetSharedToskLib(u""), false);
}

}  // namespace krbench

#endif  // BENCH_COMMON_PLUGIN_SESSION_H
