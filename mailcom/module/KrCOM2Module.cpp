#include "module/KrCOM2Module.h"

#include <cstring>
#include <vector>

#include "baselib/KrBase.h"
#include "crypt/CMessageDecryptor.h"
#include "crypt/CMessageEncryptor.h"
#include "message/PlaceholderMessages.h"
#include "message/TemporaryMessage.h"
#include "platform/ui.h"
#include "session/Plugin.h"
#include "session/PluginPolicy.h"
#include "session/UserIdentity.h"
#include "user/CDefaultPluginUser.h"
#include "user/CIDListCom.h"
#include "user/UserResources.h"

namespace {

constexpr UINT kAppIdScript = 101;
constexpr UINT kTypeLibraryScript = 190;  // the type library's and its interfaces' keys
constexpr UINT kProjectNameString = 100;

// One class of the object map, in map order.
struct ClassEntry {
    const CLSID* clsid;
    const char16_t* name;
    UINT script;
    bool apartment;     // ThreadingModel "Apartment"
    bool programmable;  // the "Programmable" key
    bool emptyTypeLib;  // TypeLib written as "{}"
    // The class object, or null for a class that is registered only.
    HRESULT (*classObject)(platform::com::ServerModule*, REFIID, void**);
};

template <class T>
HRESULT Factory(platform::com::ServerModule* module, REFIID iid, void** out)
{
    return platform::com::GetClassFactory<T>(module, iid, out);
}

// Classes whose objects come with the session and user issues are registered here already and
// answer CLASS_E_CLASSNOTAVAILABLE until they are built.
const ClassEntry kClasses[] = {
    {&CLSID_ComposedMessage, u"ComposedMessage", 106, true, false, false, &Factory<CComposedMessage>},
    {&CLSID_ComposedMessageEx1, u"ComposedMessageEx1", 182, false, false, false, &Factory<CComposedMessageEx1>},
    {&CLSID_DefaultPluginUser, u"DefaultPluginUser", 111, true, true, false, &Factory<CDefaultPluginUser>},
    {&CLSID_Plugin, u"Plugin", 102, true, true, false, &Factory<CPlugin>},
    {&CLSID_IDListCom, u"IDListCom", 179, true, true, false, &Factory<CIDListCom>},
    {&CLSID_MessageDecryptor, u"MessageDecryptor", 104, true, true, false, &Factory<CMessageDecryptor>},
    {&CLSID_MessageEncryptor, u"MessageEncryptor", 105, true, true, false, &Factory<CMessageEncryptor>},
    {&CLSID_PluginPolicy, u"PluginPolicy", 103, true, true, false, &Factory<CPluginPolicy>},
    {&CLSID_UserIdentity, u"UserIdentity", 109, true, false, true, &Factory<CUserIdentity>},
    {&CLSID_ReceivedMessage, u"ReceivedMessage", 108, true, false, false, &Factory<CReceivedMessage>},
    {&CLSID_SMIMESignEncryptUI, u"SMIMESignEncryptUI", 183, false, false, false, &Factory<CSMIMESignEncryptUI>},
    {&CLSID_TemporaryMessage, u"TemporaryMessage", 107, true, false, false, &Factory<CTemporaryMessage>},
    {&CLSID_UserEnrollment, u"UserEnrollment", 110, true, false, false, &Factory<CUserEnrollment>},
};

// Scripts that the resources hold but no class of the map runs.
const ClassEntry kUnmappedScripts[] = {
    {&CLSID_SafeListUI, u"SafeListUI", 180, true, false, false, nullptr},
    {&CLSID_TemporaryMessage1, u"TemporaryMessage1", 184, true, false, false, nullptr},
};

// The interfaces of the type library, for its registration.
struct InterfaceEntry {
    const IID* iid;
    const char16_t* name;
};
const InterfaceEntry kInterfaces[] = {
    {&IID_IPlugin, u"IPlugin"},
    {&IID_IPluginPolicy, u"IPluginPolicy"},
    {&IID_IPluginUser, u"IPluginUser"},
    {&IID_IPluginUser1, u"IPluginUser1"},
    {&IID_IDefaultPluginUser, u"IDefaultPluginUser"},
    {&IID_IComposedMessage, u"IComposedMessage"},
    {&IID_IComposedMessageEx1, u"IComposedMessageEx1"},
    {&IID_IReceivedMessage, u"IReceivedMessage"},
    {&IID_ITemporaryMessage, u"ITemporaryMessage"},
    {&IID_ITemporaryMessageEx1, u"ITemporaryMessageEx1"},
    {&IID_IMessageEncryptor, u"IMessageEncryptor"},
    {&IID_IMessageEncryptor1, u"IMessageEncryptor1"},
    {&IID_IMessageDecryptor, u"IMessageDecryptor"},
    {&IID_IIDListCom, u"IIDListCom"},
    {&IID_ISafeListUI, u"ISafeListUI"},
    {&IID_ISMIMESignEncryptUI, u"ISMIMESignEncryptUI"},
    {&IID_IUserIdentity, u"IUserIdentity"},
    {&IID_IUserEnrollment, u"IUserEnrollment"},
};

std::u16string ClassScript(const ClassEntry& c)
{
    const std::u16string name = c.name;
    return platform::com::ClassRegistrationScript(
        {*c.clsid, name + u" Class", u"KrCOM2." + name + u".1", u"KrCOM2." + name, c.apartment ? u"Apartment" : u"",
         c.programmable, c.emptyTypeLib ? std::u16string(u"{}") : platform::GuidToString(LIBID_KrCOM2Lib)});
}

// What registering the type library writes: the library's key and one key per interface naming
// the library and the proxy of the module (the first interface's id, as merged proxy code does).
std::u16string TypeLibraryScript()
{
    std::u16string libid = platform::GuidToString(LIBID_KrCOM2Lib);
    std::u16string s = u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove '" + libid +
                       u"'\n    {\n      '1.0' = s 'KrCOM2 1.0 Type Library'\n      {\n"
                       u"        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
                       u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n";
    s += u"  NoRemove Interface\n  {\n";
    std::u16string proxy = platform::GuidToString(IID_IPlugin);
    for (const auto& i : kInterfaces) {
        s += u"    ForceRemove '" + platform::GuidToString(*i.iid) + u"' = s '" + i.name + u"'\n    {\n";
        s += u"      ProxyStubClsid32 = s '" + proxy + u"'\n";
        s += u"      TypeLib = s '" + libid + u"'\n      {\n        val Version = s '1.0'\n      }\n    }\n";
    }
    s += u"  }\n}\n";
    return s;
}

void FillResources(platform::ResourceTable& t)
{
    t.String(kProjectNameString, u"KrCOM2");
    t.RegistryScript(kAppIdScript, platform::com::AppIdRegistrationScript(u"KrCOM2"));
    for (const auto& c : kClasses) t.RegistryScript(c.script, ClassScript(c));
    for (const auto& c : kUnmappedScripts) t.RegistryScript(c.script, ClassScript(c));
    t.RegistryScript(kTypeLibraryScript, TypeLibraryScript());
    krcom2::FillUserResources(t);
}
PLATFORM_RESOURCES(FillResources)

// The library this code is in, or the program when it is linked into the program itself.
HMODULE OwnModule()
{
    return platform::ModuleOfAddress(reinterpret_cast<const void*>(&FillResources));
}

// Runs registration script `id` from the server's own resources.
HRESULT RunScript(UINT id, bool doRegister)
{
    std::u16string module = KrCOM2ModulePath();
    std::u16string folder = module.substr(0, module.rfind(u'/'));
    platform::com::RegistrarReplacements replacements = {
        {u"MODULE", module}, {u"MODULEDIR", folder}, {u"APPID", platform::GuidToString(APPID_KrCOM2)}};
    return platform::com::UpdateRegistryFromResource(OwnModule(), id, replacements, doRegister);
}

}  // namespace

std::u16string KrCOM2ModulePath()
{
    return platform::com::ModulePathOf(reinterpret_cast<const void*>(&FillResources));
}

CKrCOM2Module& CKrCOM2Module::Instance()
{
    // Unloading only follows DllCanUnloadNow's S_OK, when no object is left to use it.
    static CKrCOM2Module module;
    return module;
}

CKrCOM2Module::CKrCOM2Module() : resources_(OwnModule()) {}

void CKrCOM2Module::Attach()
{
    std::call_once(attached_, [this] {
        RegisterKrCOM2Proxies();
        std::u16string folder =
            KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", 1024);
        if (folder.empty()) {
            std::u16string module = KrCOM2ModulePath();
            auto slash = module.rfind(u'/');
            if (slash != std::u16string::npos) folder = module.substr(0, slash);
        }
        // By full path only: a bare name would take the first library of that name on the
        // search path into every mail host.
        HMODULE library = folder.empty() ? nullptr : KrBase::LoadLibraryFromFolder(u"KrCom2Res.dll", folder);
        if (library) {
            resourceLibrary_ = library;
            resources_.SetResourceInstance(library);
        }
    });
}

void CKrCOM2Module::Detach()
{
    RevokeKrCOM2Proxies();
    if (HMODULE library = std::exchange(resourceLibrary_, nullptr)) {
        resources_.SetResourceInstance(nullptr);
        FreeLibrary(library);
    }
}

IGlobalInterfaceTable* CKrCOM2Module::GlobalInterfaceTable()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!git_) {
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git_));
    }
    return git_;
}

UINT CKrCOM2Module::KeyStoreRefreshMessage()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keyStoreMessageAsked_) {
        keyStoreMessageAsked_ = true;
        keyStoreMessage_ = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    }
    return keyStoreMessage_;
}

HRESULT CKrCOM2Module::GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    for (const auto& c : kClasses) {
        if (*c.clsid != clsid) continue;
        if (!c.classObject) return CLASS_E_CLASSNOTAVAILABLE;
        return c.classObject(&objects_, iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CKrCOM2Module::RegisterServer()
{
    if (HRESULT hr = RunScript(kAppIdScript, true); FAILED(hr)) return hr;
    for (const auto& c : kClasses) {
        if (HRESULT hr = RunScript(c.script, true); FAILED(hr)) return hr;
    }
    return RunScript(kTypeLibraryScript, true);
}

HRESULT CKrCOM2Module::UnregisterServer()
{
    HRESULT first = S_OK;
    auto keep = [&first](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    for (const auto& c : kClasses) keep(RunScript(c.script, false));
    keep(RunScript(kTypeLibraryScript, false));
    keep(RunScript(kAppIdScript, false));
    return first;
}
