// The four entry points of the KrCOM3 shared library; nothing else is exported.
#include "doccom/KrCOM3Module.h"

#define KRCOM3_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The process attach runs at the first entry; the detach with the module when the library is
// unloaded.
CKrCOM3Module& AttachedModule()
{
    CKrCOM3Module& module = CKrCOM3Module::Instance();
    module.Attach();
    return module;
}

}  // namespace

KRCOM3_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return AttachedModule().GetClassObject(clsid, iid, object);
}

KRCOM3_EXPORT HRESULT DllCanUnloadNow()
{
    return AttachedModule().CanUnloadNow();
}

KRCOM3_EXPORT HRESULT DllRegisterServer()
{
    return AttachedModule().RegisterServer();
}

KRCOM3_EXPORT HRESULT DllUnregisterServer()
{
    return AttachedModule().UnregisterServer();
}
