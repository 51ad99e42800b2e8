// The plug-in library KrOutlookExpress: its entry (the load check, the resource library, and the
// release of every window at unload) and its exports; nothing else is exported.
#include <atomic>
#include <string>

#include "KrAttachmentHandler.h"
#include "KrOEClasses.h"
#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "outlookexpress/OEResourceLibrary.h"
#include "platform/com_object.h"
#include "platform/com_registrar.h"
#include "platform/core_guid.h"
#include "platform/core_library.h"

#define KROE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char16_t kResourceLibrary[] = u"KrOutlookExpressRes.dll";
constexpr char16_t kAppId[] = u"{B7D9F140-1AD7-44D6-A38F-93AD80EAC9F4}";
constexpr char16_t kTypeLibrary[] = u"{C7282BFD-A65E-4659-8FE6-7885D41BCBAD}";

HMODULE g_module = nullptr;
HMODULE g_resourceLibrary = nullptr;

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Only Outlook Express and the launcher may load the library. Programs here carry no ".exe", so
// the name is taken with or without it.
bool IsHostProgram()
{
    char16_t buffer[1024];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 1024);
    if (n == 0 || n >= 1024) return false;
    std::u16string path(buffer, n);
    std::u16string name = path.substr(path.rfind(u'/') + 1);
    for (std::u16string_view host : {u"msimn.exe", u"KrOEPlugin.exe"}) {
        if (SameIgnoringCase(name, host) || SameIgnoringCase(name, host.substr(0, host.size() - 4))) return true;
    }
    return false;
}

bool InitInstance(HMODULE module)
{
    if (!IsHostProgram()) return false;
    g_module = module;
    g_resourceLibrary = outlookexpress::LoadOEResourceLibrary(kResourceLibrary, module);
    kroe::SetResourceModule(g_resourceLibrary ? g_resourceLibrary : module);
    return true;
}

// At process exit (`atExit`) the windows go with the process: nothing is sent to them.
void ExitInstance(bool atExit)
{
    if (!atExit) kroe::ReleaseGUI();
    kroe::SetResourceModule(nullptr);
    if (g_resourceLibrary) FreeLibrary(g_resourceLibrary);
    g_resourceLibrary = nullptr;
    RemoveTempFolders();
}

std::u16string ClassScript(const KrOEClass& c)
{
    std::u16string name = c.name;
    platform::com::ClassScriptEntry entry;
    entry.clsid = *c.clsid;
    entry.description = name + u" Class";
    entry.progId = u"KrOutlookExpress." + name + u".1";
    entry.versionIndependentProgId = u"KrOutlookExpress." + name;
    entry.threadingModel = c.threadingModel;
    entry.programmable = true;
    entry.typeLib = kTypeLibrary;
    return platform::com::ClassRegistrationScript(entry);
}

std::u16string TypeLibraryScript()
{
    return std::u16string(u"HKCR\n{\n  NoRemove TypeLib\n  {\n    ForceRemove '") + kTypeLibrary +
           u"'\n    {\n      '1.0' = s 'KrOutlookExpress 1.0 Type Library'\n      {\n"
           u"        '0'\n        {\n          win32 = s '%MODULE%'\n        }\n"
           u"        FLAGS = s '0'\n        HELPDIR = s '%MODULEDIR%'\n      }\n    }\n  }\n}\n";
}

HRESULT RunScripts(bool doRegister)
{
    std::u16string module = platform::com::ModulePathOf(reinterpret_cast<const void*>(&InitInstance));
    std::u16string folder = module.substr(0, module.rfind(u'/'));
    platform::com::RegistrarReplacements replacements = {
        {u"MODULE", module}, {u"MODULEDIR", folder}, {u"APPID", kAppId}};
    std::u16string appId = platform::com::AppIdRegistrationScript(u"KrOutlookExpress");
    if (doRegister) {
        if (HRESULT hr = platform::com::UpdateRegistryFromScript(appId, replacements, true); FAILED(hr)) return hr;
        for (const KrOEClass& c : KrOEClassTable()) {
            HRESULT hr = platform::com::UpdateRegistryFromScript(ClassScript(c), replacements, true);
            if (FAILED(hr)) return hr;
        }
        return platform::com::UpdateRegistryFromScript(TypeLibraryScript(), replacements, true);
    }
    HRESULT first = S_OK;
    for (const KrOEClass& c : KrOEClassTable()) {
        HRESULT hr = platform::com::UpdateRegistryFromScript(ClassScript(c), replacements, false);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    HRESULT library = platform::com::UpdateRegistryFromScript(TypeLibraryScript(), replacements, false);
    HRESULT second = platform::com::UpdateRegistryFromScript(appId, replacements, false);
    if (FAILED(first)) return first;
    return FAILED(library) ? library : second;
}

}  // namespace

KROE_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) return InitInstance(static_cast<HMODULE>(instance)) ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) ExitInstance(reserved != nullptr);
    return TRUE;
}

KROE_EXPORT int AttachOEWindow(HWND window, HWND launcher)
{
    return kroe::AttachOEWindow(window, launcher);
}

KROE_EXPORT void DetachOEWindow(HWND window)
{
    kroe::DetachOEWindow(window);
}

KROE_EXPORT HRESULT DllCanUnloadNow()
{
    return KrOEObjects().CanUnloadNow();
}

KROE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    for (const KrOEClass& c : KrOEClassTable())
        if (*c.clsid == clsid) return c.getClassObject(&KrOEObjects(), iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

KROE_EXPORT HRESULT DllRegisterServer()
{
    return RunScripts(true);
}

KROE_EXPORT HRESULT DllUnregisterServer()
{
    return RunScripts(false);
}
