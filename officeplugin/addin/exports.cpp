// DeskvaneDocs: the Office add-in library's entry points.
#include "baselib/KrResourceLibrary.h"
#include "officeplugin/Connect.h"
#include "officeplugin/Registration.h"
#include "platform/com_object.h"

#define KR_ADDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
platform::com::ServerModule g_objects;
HMODULE g_resourceLibrary = nullptr;
bool g_attached = false;
}  // namespace

KR_ADDIN_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH && !g_attached) {
        g_attached = true;
        // A failed load does not fail the attach: no module is set then, and the add-in's own
        // resources serve.
        g_resourceLibrary = LoadResourceLibrary(u"DeskvaneDocsRes.dll", ResourcesInstallDir());
        if (g_resourceLibrary) deskvane::SetResourceModule(g_resourceLibrary);
    } else if (reason == DLL_PROCESS_DETACH) {
        // The module is reset before the library is freed, so that ResourceModule does not go on
        // handing out the handle of an unloaded library.
        deskvane::SetResourceModule(nullptr);
        if (g_resourceLibrary) FreeLibrary(g_resourceLibrary);
        g_resourceLibrary = nullptr;
        g_attached = false;
    }
    return TRUE;
}

KR_ADDIN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    // The out pointer is already null here, so a request for another class leaves the caller no
    // stale pointer.
    if (clsid != deskvane::CLSID_Connect) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::com::GetClassFactory<deskvane::CConnect>(&g_objects, iid, object);
}

KR_ADDIN_EXPORT HRESULT DllCanUnloadNow()
{
    return g_objects.CanUnloadNow();
}

KR_ADDIN_EXPORT HRESULT DllRegisterServer()
{
    // The address of a function in this library identifies the module, so the registered path is
    // the add-in's file and not that of the program that loaded it.
    return deskvane::RunRegistration(platform::com::ModulePathOf(reinterpret_cast<const void*>(&DllCanUnloadNow)),
                                     true);
}

KR_ADDIN_EXPORT HRESULT DllUnregisterServer()
{
    return deskvane::RunRegistration(platform::com::ModulePathOf(reinterpret_cast<const void*>(&DllCanUnloadNow)),
                                     false);
}
