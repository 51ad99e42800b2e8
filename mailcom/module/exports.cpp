// The four entry points of the KrCOM2 shared library; nothing else is exported.
#include "module/KrCOM2Module.h"

#define KRCOM2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The process attach runs at the first entry; the detach with the module when the library is
// unloaded.
CKrCOM2Module& AttachedModule()
{
    CKrCOM2Module& module = CKrCOM2Module::Instance();
    module.Attach();
    return module;
}

}  // namespace

KRCOM2_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return AttachedModule().GetClassObject(clsid, iid, object);
}

KRCOM2_EXPORT HRESULT DllCanUnloadNow()
{
    return AttachedModule().CanUnloadNow();
}

KRCOM2_EXPORT HRESULT DllRegisterServer()
{
    return AttachedModule().RegisterServer();
}

KRCOM2_EXPORT HRESULT DllUnregisterServer()
{
    return AttachedModule().UnregisterServer();
}
