// The recording Manager as an in-process server library, for KrFiler2 processes started by tests.
#include "doccom/KrCOM3Lib.h"
#include "recording_manager.h"

#define TESTMANAGER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
platform::com::ServerModule g_module;
}

TESTMANAGER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_Manager) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::com::GetClassFactory<filertest::RecordingManager>(&g_module, iid, object);
}

TESTMANAGER_EXPORT HRESULT DllCanUnloadNow()
{
    return g_module.CanUnloadNow();
}
