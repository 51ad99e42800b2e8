// KrHookQPTShim: the shell-execute hook that hands every request to KrHookQPTImpl.
#include "baselib/KrBase.h"
#include "platform/com_errorinfo.h"
#include "platform/shell.h"
#include "shell/ShellShims.h"
#include "shim_module.h"

namespace {

// A COM hook object passes each shell-execute request to a function in KrHookQPTImpl.dll. The
// library is loaded on demand from the install directory named in the registry and is held by the
// hook object. If the library or the function cannot be found, the hook answers S_FALSE and the
// shell carries on as if there were no hook. The exported entry points create the object and run
// its registration scripts in either direction.
shell::ShimResources g_resources;
platform::com::ServerModule g_objects;

using ExecuteW = LONG (*)(SHELLEXECUTEINFOW*);

class KrHook final : public platform::com::Object<KrHook, IShellExecuteHookW, ISupportErrorInfo, IKrHook> {
public:
    KrHook() : Object(&g_objects) {}

    PLATFORM_DISPATCH_NONE
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_IKrHook ? S_OK : S_FALSE; }

    STDMETHODIMP Execute(SHELLEXECUTEINFOW* info) override
    {
        // The directory is read from the registry for every request, before Load is called.
        if (!library_.Load(u"KrHookQPTImpl.dll",
                           KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"PostvaneInstallDirectory", 1024))) {
            return S_FALSE;
        }
        // The function is looked up by ordinal 2 and not by name, so the implementation has to
        // keep that export number.
        const auto execute = library_.Find<ExecuteW>(MAKEINTRESOURCEA(2));
        return execute ? execute(info) : S_FALSE;
    }

private:
    shell::ImplementationLibrary library_;
};

std::u16string ClassScript()
{
    // "Both" lets COM create the hook directly in a single-threaded or a multithreaded apartment.
    return platform::com::ClassRegistrationScript({shell::kKrHookClsid, u"KrHook Class", u"KrHookQPTShim.KrHook.1",
                                                   u"KrHookQPTShim.KrHook", u"Both", false, shell::kKrHookTypeLibrary,
                                                   true, false});
}

HRESULT RunScripts(bool doRegister)
{
    // The same scripts are used for registering and removing, so the class, the type library and
    // the interface stay in step.
    return shell::RunShimScripts(
        reinterpret_cast<const void*>(&ClassScript), u"",
        {ClassScript(), shell::TypeLibraryScript(shell::kKrHookTypeLibrary, u"KrHookQPTShim 1.0 Type Library"),
         shell::DualInterfaceScript(shell::kKrHookTypeLibrary, IID_IKrHook, u"IKrHook")},
        doRegister);
}

}  // namespace

KR_SHIM_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) g_resources.Attach(u"KrHookQPTShimRes.dll");
    if (reason == DLL_PROCESS_DETACH) g_resources.Detach();
    return TRUE;
}

KR_SHIM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return shell::ClassObject<KrHook>(shell::kKrHookClsid, clsid, iid, object, &g_objects);
}

KR_SHIM_EXPORT HRESULT DllCanUnloadNow()
{
    return g_objects.CanUnloadNow();
}

KR_SHIM_EXPORT HRESULT DllRegisterServer()
{
    return RunScripts(true);
}

KR_SHIM_EXPORT HRESULT DllUnregisterServer()
{
    return RunScripts(false);
}
