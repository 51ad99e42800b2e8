// WPXShellHookShim: the shell-execute hook that hands every request to WPXShellHookImpl.
#include "platform/shell.h"
#include "shell/ShellShims.h"
#include "shim_module.h"

namespace {

// Each hook object and the class factory are given this one module, and DllCanUnloadNow answers
// from it, so a live object can keep the library loaded.
platform::com::ServerModule g_objects;

using Execute = LONG (*)(SHELLEXECUTEINFOW*);

class WPXShellExecuteHookObj final
    : public platform::com::Object<WPXShellExecuteHookObj, IShellExecuteHookW, IWPXShellExecuteHookObj> {
public:
    WPXShellExecuteHookObj() : Object(&g_objects) {}

    PLATFORM_DISPATCH_NONE

    STDMETHODIMP Execute(SHELLEXECUTEINFOW* info) override
    {
        if (!info) return S_FALSE;
        // Load returns at once when a library is already held and tries again when an earlier
        // attempt failed. Its result can be ignored because Find gives null without a library.
        library_.Load(u"WPXShellHookImpl.dll");
        // The leading :: picks the function-pointer type; a plain Execute would name this method.
        const auto execute = library_.Find<::Execute>("fnExecute");
        if (!execute) {
            // A missing library and a missing export both end here: S_FALSE leaves the request to
            // the shell, with hInstApp set to 33.
            info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(33));
            return S_FALSE;
        }
        return execute(info);
    }

private:
    shell::ImplementationLibrary library_;
};

std::u16string ClassScript()
{
    return platform::com::ClassRegistrationScript(
        {shell::kWPXShellExecuteHookClsid, u"WPXShellExecuteHookObj Class", u"WPXShellHookShim.WPXShellExecuteHookO.1",
         u"WPXShellHookShim.WPXShellExecuteHookObj", u"Apartment", true, shell::kWPXShellHookTypeLibrary});
}

std::u16string AppId()
{
    return platform::GuidToString(shell::kWPXShellExecuteHookClsid);
}

}  // namespace

KR_SHIM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return shell::ClassObject<WPXShellExecuteHookObj>(shell::kWPXShellExecuteHookClsid, clsid, iid, object, &g_objects);
}

KR_SHIM_EXPORT HRESULT DllCanUnloadNow()
{
    return g_objects.CanUnloadNow();
}

static HRESULT RunScripts(bool doRegister)
{
    // The address of ClassScript only serves to find the path of the library that contains it, so
    // it must belong to this server.
    return shell::RunShimScripts(
        reinterpret_cast<const void*>(&ClassScript), AppId(),
        {platform::com::AppIdRegistrationScript(u"WPXShellHookShim"), ClassScript(),
         shell::TypeLibraryScript(shell::kWPXShellHookTypeLibrary, u"WPXShellHookShim 1.0 Type Library"),
         shell::DualInterfaceScript(shell::kWPXShellHookTypeLibrary, IID_IWPXShellExecuteHookObj,
                                    u"IWPXShellExecuteHookObj")},
        doRegister);
}

KR_SHIM_EXPORT HRESULT DllRegisterServer()
{
    return RunScripts(true);
}

KR_SHIM_EXPORT HRESULT DllUnregisterServer()
{
    return RunScripts(false);
}
