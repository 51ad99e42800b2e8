// The COM entry points of the KrOutlook shared library.
#include "outlook/KrExtension.h"
#include "outlook/KrMenuHandler.h"
#include "outlook/KrOutlookModule.h"

#define KROUTLOOK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The process attach runs at the first entry; the detach with the module when the library is
// unloaded.
KrOutlookModule& AttachedModule()
{
    KrOutlookModule& module = KrOutlookModule::Instance();
    module.Attach();
    return module;
}

}  // namespace

KROUTLOOK_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return AttachedModule().GetClassObject(clsid, iid, object);
}

KROUTLOOK_EXPORT HRESULT DllCanUnloadNow()
{
    return AttachedModule().CanUnloadNow();
}

KROUTLOOK_EXPORT HRESULT DllRegisterServer()
{
    return AttachedModule().RegisterServer();
}

KROUTLOOK_EXPORT HRESULT DllUnregisterServer()
{
    return AttachedModule().UnregisterServer();
}

// The mail client calls this once for every extension context it opens.
KROUTLOOK_EXPORT IExchExt* ExchEntryPoint()
{
    AttachedModule();
    return KrExtensionEntryPoint();
}

// The encryption manager on its about page.
KROUTLOOK_EXPORT HRESULT ShowAboutDialog()
{
    AttachedModule();
    static const KrClassLog log("KROL.AboutDlg");
    return KrMenuHandler(log).InvokeKrManager("about");
}
