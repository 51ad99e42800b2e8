#include "doccom/KrCOM3Module.h"

#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrResourceLibrary.h"
#include "doccom/IBEDocAccessList.h"
#include "doccom/IBEDocBody.h"
#include "doccom/IBEDocHeader.h"
#include "doccom/IBEIdentity.h"
#include "doccom/IBEStorage.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/Manager.h"
#include "doccom/WPXScriptObjects.h"
#include "module_resources.h"

namespace {

constexpr UINT kAppIdScript = 101;
// The keys the type library and the merged proxy code write; no class script uses these ids.
constexpr UINT kTypeLibraryScript = 190;
constexpr UINT kProxyStubScript = 191;

// One class of the class table, in registration-script order.
struct ClassEntry {
    const CLSID* clsid;
    const char16_t* name;
    UINT script;
    // The versioned ProgID where it is not "KrCOM3.<name>.1".
    const char16_t* progId;
    // The class object, or null for a class that is registered but not served here.
    HRESULT (*classObject)(platform::com::ServerModule*, REFIID, void**);
};

template <class T>
HRESULT Factory(platform::com::ServerModule* module, REFIID iid, void** out)
{
    return platform::com::GetClassFactory<T>(module, iid, out);
}

// Classes that are told their module when they are made, so that their objects count as live.
template <class T>
struct CountedIn {
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out)
    {
        return T::CreateInstance(outer, iid, out, &CKrCOM3Module::Instance().Objects());
    }
};

// Classes without a factory are registered and answer CLASS_E_CLASSNOTAVAILABLE: their objects
// are handed out by other objects only.
const ClassEntry kClasses[] = {
    {&CLSID_IBEStorage, u"IBEStorage", 102, nullptr, &Factory<CIBEStorage>},
    {&CLSID_IBEWeek, u"IBEWeek", 103, nullptr, &Factory<CIBEWeek>},
    {&CLSID_StoredIBEWeek, u"StoredIBEWeek", 104, nullptr, &Factory<CStoredIBEWeek>},
    {&CLSID_StoredIBEEnrollment, u"StoredIBEEnrollment", 105, nullptr, &Factory<CStoredIBEEnrollment>},
    {&CLSID_IBEStorageItem, u"IBEStorageItem", 106, nullptr, &Factory<CIBEStorageItem>},
    {&CLSID_OrvantaIBEStorage, u"OrvantaIBEStorage", 107, nullptr, &Factory<COrvantaIBEStorage>},
    {&CLSID_IBEIdentityRequest, u"IBEIdentityRequest", 108, nullptr, &Factory<CIBEIdentityRequest>},
    {&CLSID_IBEIdentity, u"IBEIdentity", 109, nullptr, &Factory<CIBEIdentity>},
    {&CLSID_StoredIBEDistrict, u"StoredIBEDistrict", 110, nullptr, &Factory<CStoredIBEDistrict>},
    {&CLSID_Manager, u"Manager", 111, nullptr, &Factory<CManager>},
    {&CLSID_IBEDocHeaderWriter, u"IBEDocHeaderWriter", 112, nullptr, &Factory<CountedIn<CIBEDocHeaderWriter>>},
    {&CLSID_IBEDocHeaderReader, u"IBEDocHeaderReader", 113, nullptr, &Factory<CountedIn<CIBEDocHeaderReader>>},
    {&CLSID_IBEDocUser, u"IBEDocUser", 114, nullptr, &Factory<CountedIn<CIBEDocUser>>},
    {&CLSID_IBEDocAccessList, u"IBEDocAccessList", 115, nullptr, &Factory<CountedIn<CIBEDocAccessList>>},
    {&CLSID_IBEDocBodyWriter, u"IBEDocBodyWriter", 116, nullptr, &Factory<CountedIn<CIBEDocBodyWriter>>},
    {&CLSID_IBEDocBodyReader, u"IBEDocBodyReader", 117, nullptr, &Factory<CountedIn<CIBEDocBodyReader>>},
    // Handed out by the constructor only.
    {&CLSID_WPXEncryptAccessList, u"WPXEncryptAccessList", 118, nullptr, nullptr},
    // The registered versioned ProgID lacks the class name's last letter; hosts know it so.
    {&CLSID_WPXEncryptAccessListConstructor, u"WPXEncryptAccessListConstructor", 119,
     u"KrCOM3.WPXEncryptAccessListConstructo.1", &Factory<CountedIn<CWPXEncryptAccessListConstructor>>},
    {&CLSID_WPXFromCLEAR, u"WPXFromCLEAR", 120, nullptr, &Factory<CountedIn<CWPXFromCLEAR>>},
    {&CLSID_CLEARFromWPX, u"CLEARFromWPX", 121, nullptr, &Factory<CountedIn<CCLEARFromWPX>>},
    // Handed out by CLEARFromWPX only.
    {&CLSID_CLEARFromWPXAccessList, u"CLEARFromWPXAccessList", 122, nullptr, nullptr},
    {&CLSID_RefreshAndValidateClientPolicy, u"RefreshAndValidateClientPolicy", 123, nullptr,
     &Factory<CRefreshAndValidateClientPolicy>},
};

// The interfaces of the type library, for its registration and the proxy code's.
struct InterfaceEntry {
    const IID* iid;
    const char16_t* name;
};
const InterfaceEntry kInterfaces[] = {
    {&IID_IIBEStorage, u"IIBEStorage"},
    {&IID_IIBEWeek, u"IIBEWeek"},
    {&IID_IStoredIBEWeek, u"IStoredIBEWeek"},
    {&IID_IStoredIBEEnrollment, u"IStoredIBEEnrollment"},
    {&IID_IIBEStorageItem, u"IIBEStorageItem"},
    {&IID_IOrvantaIBEStorage, u"IOrvantaIBEStorage"},
    {&IID_IIBEIdentityRequest, u"IIBEIdentityRequest"},
    {&IID_IIBEIdentity, u"IIBEIdentity"},
    {&IID_IStoredIBEDistrict, u"IStoredIBEDistrict"},
    {&IID_IIBEDocUser, u"IIBEDocUser"},
    {&IID_IIBEDocAccessList, u"IIBEDocAccessList"},
    {&IID_IIBEDocHeaderWriter, u"IIBEDocHeaderWriter"},
    {&IID_IIBEDocHeaderReader, u"IIBEDocHeaderReader"},
    {&IID_IWPXEncryptAccessList, u"IWPXEncryptAccessList"},
    {&IID_IWPXEncryptAccessListConstructor, u"IWPXEncryptAccessListConstructor"},
    {&IID_IWPXFromCLEAR, u"IWPXFromCLEAR"},
    {&IID_ICLEARFromWPX, u"ICLEARFromWPX"},
    {&IID_ICLEARFromWPXAccessList, u"ICLEARFromWPXAccessList"},
    {&IID_IIBEDocBodyWriter, u"IIBEDocBodyWriter"},
    {&IID_IIBEDocBodyReader, u"IIBEDocBodyReader"},
    {&IID_IManager, u"IManager"},
    {&IID_IRefreshAndValidateClientPolicy, u"IRefreshAndValidateClientPolicy"},
};

std::u16string Quoted(const std::u16string& text)
{
    return u"'" + text + u"'";
}

std::u16string ClassScript(const ClassEntry& c)
{
    const std::u16string name = c.name;
    return platform::com::ClassRegistrationScript(
        {*c.clsid, name + u" Class", c.progId ? std::u16string(c.progId) : u"KrCOM3." + name + u".1", u"KrCOM3." + name,
         u"Apartment", true, platform::GuidToString(LIBID_KrCOM3Lib)});
}

// What registering the type library writes: the library's key.
std::u16string TypeLibraryScript()
{
    return u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove " + Quoted(platform::GuidToString(LIBID_KrCOM3Lib)) +
           u"\n    {\n      '1.0' = s 'KrCOM3 1.0 Type Library'\n      {\n"
           u"        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
           u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n}\n";
}

// What registering the merged proxy code writes: one key per interface naming the library and the
// proxy class of the module (the first interface's id, as merged proxy code does).
std::u16string ProxyStubScript()
{
    const std::u16string libid = Quoted(platform::GuidToString(LIBID_KrCOM3Lib));
    const std::u16string proxy = Quoted(platform::GuidToString(*kInterfaces[0].iid));
    std::u16string s = u"HKCR\n{\n  NoRemove Interface\n  {\n";
    for (const auto& i : kInterfaces) {
        s += u"    ForceRemove " + Quoted(platform::GuidToString(*i.iid)) + u" = s " + Quoted(i.name) + u"\n    {\n";
        s += u"      ProxyStubClsid32 = s " + proxy + u"\n";
        s += u"      TypeLib = s " + libid + u"\n      {\n        val Version = s '1.0'\n      }\n    }\n";
    }
    s += u"  }\n}\n";
    return s;
}

// Runs registration script `id` from the server's own resources (never the resource library's).
HRESULT RunScript(UINT id, bool doRegister)
{
    const std::u16string module = KrCOM3ModulePath();
    const std::u16string folder = module.substr(0, module.rfind(u'/'));
    const platform::com::RegistrarReplacements replacements = {
        {u"MODULE", module}, {u"MODULEDIR", folder}, {u"APPID", platform::GuidToString(APPID_KrCOM3)}};
    return platform::com::UpdateRegistryFromResource(KrCOM3Resources().Self(), id, replacements, doRegister);
}

// Registration runs under the system's default locale; the caller's is put back however it ends.
class SystemThreadLocale {
public:
    SystemThreadLocale() : callers_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemThreadLocale() { SetThreadLocale(callers_); }
    SystemThreadLocale(const SystemThreadLocale&) = delete;
    SystemThreadLocale& operator=(const SystemThreadLocale&) = delete;

private:
    LCID callers_;
};

}  // namespace

void FillRegistrationScripts(platform::ResourceTable& t)
{
    t.RegistryScript(kAppIdScript, platform::com::AppIdRegistrationScript(u"KrCOM3"));
    for (const auto& c : kClasses) t.RegistryScript(c.script, ClassScript(c));
    t.RegistryScript(kTypeLibraryScript, TypeLibraryScript());
    t.RegistryScript(kProxyStubScript, ProxyStubScript());
}

std::u16string KrCOM3ModulePath()
{
    return platform::com::ModulePathOf(reinterpret_cast<const void*>(&FillRegistrationScripts));
}

CKrCOM3Module& CKrCOM3Module::Instance()
{
    // Unloading only follows DllCanUnloadNow's S_OK, when no object is left to use it.
    static CKrCOM3Module module;
    return module;
}

// The resource instances are made first, so that they outlive the module, whose end frees the
// resource library through them.
CKrCOM3Module::CKrCOM3Module()
{
    KrCOM3Resources();
}

void CKrCOM3Module::Attach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (attached_) return;
    attached_ = true;
    const std::u16string folder = ResourcesInstallDir();
    // By full path only: a bare name would take the first library of that name on the search
    // path into every host of the server, and a relative folder one under the working folder.
    HMODULE library =
        folder.empty() || folder.front() != u'/' ? nullptr : KrBase::LoadLibraryFromFolder(u"KrCom3Res.dll", folder);
    if (library) {
        resourceLibrary_ = library;
        KrCOM3Resources().SetResourceInstance(library);
    }
}

void CKrCOM3Module::Detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = false;
    if (HMODULE library = std::exchange(resourceLibrary_, nullptr)) {
        KrCOM3Resources().SetResourceInstance(nullptr);
        FreeLibrary(library);
    }
}

HMODULE CKrCOM3Module::ResourceLibrary() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resourceLibrary_;
}

HRESULT CKrCOM3Module::GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // The server's first class in a process: clear content that a host killed on the way left in
    // temporaries goes before any object of this one writes its own.
    KrBase::RemoveAbandonedTempFilesOnce();
    for (const auto& c : kClasses) {
        if (*c.clsid != clsid) continue;
        if (!c.classObject) return CLASS_E_CLASSNOTAVAILABLE;
        return c.classObject(&objects_, iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CKrCOM3Module::RegisterServer()
{
    SystemThreadLocale locale;
    if (HRESULT hr = RunScript(kAppIdScript, true); FAILED(hr)) return hr;
    for (const auto& c : kClasses) {
        if (HRESULT hr = RunScript(c.script, true); FAILED(hr)) return hr;
    }
    if (HRESULT hr = RunScript(kTypeLibraryScript, true); FAILED(hr)) return hr;
    return RunScript(kProxyStubScript, true);
}

HRESULT CKrCOM3Module::UnregisterServer()
{
    SystemThreadLocale locale;
    HRESULT first = S_OK;
    auto keep = [&first](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    for (const auto& c : kClasses) keep(RunScript(c.script, false));
    keep(RunScript(kTypeLibraryScript, false));
    keep(RunScript(kAppIdScript, false));
    // The merged proxy code is registered before it is taken out, as its own unregistration asks.
    HRESULT proxies = RunScript(kProxyStubScript, true);
    keep(proxies);
    if (SUCCEEDED(proxies)) keep(RunScript(kProxyStubScript, false));
    return first;
}
