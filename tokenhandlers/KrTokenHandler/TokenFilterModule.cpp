/*
 * Holds what the token filter's library needs as a COM server: its registry scripts, the instance
 * handles, the class factory and registration. FillResources puts the scripts and answer pages
 * into the module's resource table, from which RunScript takes a script by number and applies or
 * reverts it. Attach and Detach load and free the separate resource library under one mutex.
 * Attach also records the module's own handle, which RunScript relies on.
 */
#include "TokenFilterModule.h"

#include "KrTokenHandler/KrTokenHandlerLib.h"
#include "TokenFilter.h"
#include "baselib/KrResourceLibrary.h"
#include "platform/com_registrar.h"
#include "tokenhandlers/TokenHandling.h"

namespace {

constexpr UINT kRegistrationScript = 101;
constexpr UINT kTypeLibraryScript = 102;
// The dispatch interfaces' standard proxy.
constexpr char16_t kDispatchProxy[] = u"{00020424-0000-0000-C000-000000000046}";

// NoRemove marks keys shared with other software, which must survive unregistration; ForceRemove
// marks the filter's own, which are replaced whole. The entry under PROTOCOLS\Filter is the one
// that leads from the MIME type to this class.
std::u16string RegistrationScript()
{
    const std::u16string clsid = platform::GuidToString(CLSID_TokenFilter);
    const std::u16string libid = platform::GuidToString(LIBID_KRTOKENHANDLERLib);
    return u"HKCR\n{\n"
           u"  'KrTokenHandler.TokenFilter.1' = s 'TokenFilter Class'\n  {\n    CLSID = s '" +
           clsid +
           u"'\n  }\n"
           u"  'KrTokenHandler.TokenFilter' = s 'TokenFilter Class'\n  {\n    CLSID = s '" +
           clsid +
           u"'\n    CurVer = s 'KrTokenHandler.TokenFilter.1'\n  }\n"
           u"  NoRemove CLSID\n  {\n    ForceRemove '" +
           clsid +
           u"' = s 'TokenFilter Class'\n    {\n"
           u"      ProgID = s 'KrTokenHandler.TokenFilter.1'\n"
           u"      VersionIndependentProgID = s 'KrTokenHandler.TokenFilter'\n"
           u"      ForceRemove 'Programmable'\n"
           u"      InprocServer32 = s '%MODULE%'\n      {\n        val ThreadingModel = s 'Apartment'\n      }\n"
           u"      'TypeLib' = s '" +
           libid +
           u"'\n    }\n  }\n"
           u"  NoRemove PROTOCOLS\n  {\n    NoRemove Filter\n    {\n"
           u"      ForceRemove 'application/x-kr-authtoken' = s 'Orvanta TokenFilter'\n      {\n"
           u"        val CLSID = s '" +
           clsid + u"'\n      }\n    }\n  }\n}\n";
}

// %MODULE% and %MODULEDIR% are filled in by RunScript. The interface entry names the library id
// and version 1.0, which must agree with the TypeLib key written above it.
std::u16string TypeLibraryScript()
{
    const std::u16string libid = platform::GuidToString(LIBID_KRTOKENHANDLERLib);
    return u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove '" + libid +
           u"'\n    {\n      '1.0' = s 'KrTokenHandler 1.0 Type Library'\n      {\n"
           u"        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
           u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n"
           u"  NoRemove Interface\n  {\n    ForceRemove '" +
           platform::GuidToString(IID_ITokenFilter) + u"' = s 'ITokenFilter'\n    {\n      ProxyStubClsid32 = s '" +
           kDispatchProxy + u"'\n      TypeLib = s '" + libid +
           u"'\n      {\n        val Version = s '1.0'\n      }\n"
           u"    }\n  }\n}\n";
}

void FillResources(platform::ResourceTable& t)
{
    t.RegistryScript(kRegistrationScript, RegistrationScript());
    t.RegistryScript(kTypeLibraryScript, TypeLibraryScript());
    krtoken::FillAnswerPages(t);
}
PLATFORM_RESOURCES(FillResources)

}  // namespace

std::u16string TokenFilterModulePath()
{
    // The address of a function compiled into this library identifies the library, so the path
    // found is its own and not that of the program that loaded it.
    return platform::com::ModulePathOf(reinterpret_cast<const void*>(&FillResources));
}

TokenFilterModule& TokenFilterModule::Instance()
{
    // Unloading only follows DllCanUnloadNow's S_OK, when no object is left to use it.
    static TokenFilterModule module;
    return module;
}

void TokenFilterModule::Attach(HINSTANCE self)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a handle the program's own module is taken.
    resources_.SetSelf(self ? self : GetModuleHandleW(nullptr));
    // A repeated Attach keeps the library already loaded. After a failed load the pointer is still
    // null, so the next Attach tries again.
    if (resourceLibrary_) return;
    if (HMODULE library = LoadResourceLibrary(u"KrTokenHandlerRes.dll", ResourcesInstallDir())) {
        resourceLibrary_ = library;
        resources_.SetResourceInstance(library);
    }
}

void TokenFilterModule::Detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange leaves null behind, so a second Detach frees nothing. The resource instance is
    // reset before FreeLibrary, so that it does not go on naming an unloaded library.
    if (HMODULE library = std::exchange(resourceLibrary_, nullptr)) {
        resources_.SetResourceInstance(nullptr);
        FreeLibrary(library);
    }
}

HRESULT TokenFilterModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_TokenFilter) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::com::GetClassFactory<CTokenFilter>(&objects_, iid, out);
}

HRESULT TokenFilterModule::RunScript(UINT id, bool doRegister)
{
    const std::u16string module = TokenFilterModulePath();
    // The folder is all that precedes the last slash: "/opt/kr/filter.so" gives "/opt/kr".
    const std::u16string folder = module.substr(0, module.rfind(u'/'));
    return platform::com::UpdateRegistryFromResource(resources_.Self(), id,
                                                     {{u"MODULE", module}, {u"MODULEDIR", folder}}, doRegister);
}

HRESULT TokenFilterModule::RegisterServer()
{
    // The type library is registered only after the class has been.
    if (HRESULT hr = RunScript(kRegistrationScript, true); FAILED(hr)) return hr;
    return RunScript(kTypeLibraryScript, true);
}

// Both scripts are reverted whatever the first one returns, so one failure does not leave the
// other's entries behind. The first failure is the one reported.
HRESULT TokenFilterModule::UnregisterServer()
{
    HRESULT first = RunScript(kRegistrationScript, false);
    HRESULT second = RunScript(kTypeLibraryScript, false);
    return FAILED(first) ? first : second;
}
