// The entry points of the KrTokenHandler shared library; nothing else is exported.
#include "TokenFilterModule.h"
#include "platform/core_library.h"

// The C linkage keeps the names unmangled, so a loader can look each entry point up by its plain
// name, and the default visibility exports it even where the build hides symbols.
#define KRTOKENHANDLER_EXPORT extern "C" __attribute__((visibility("default")))

KRTOKENHANDLER_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        TokenFilterModule::Instance().Attach(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        TokenFilterModule::Instance().Detach();
    }
    // Attach and Detach report no result, so loading is not refused here; thread notifications
    // fall through to the same answer.
    return TRUE;
}

KRTOKENHANDLER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object)
{
    return TokenFilterModule::Instance().GetClassObject(clsid, iid, object);
}

KRTOKENHANDLER_EXPORT HRESULT DllCanUnloadNow()
{
    return TokenFilterModule::Instance().CanUnloadNow();
}

KRTOKENHANDLER_EXPORT HRESULT DllRegisterServer()
{
    return TokenFilterModule::Instance().RegisterServer();
}

KRTOKENHANDLER_EXPORT HRESULT DllUnregisterServer()
{
    return TokenFilterModule::Instance().UnregisterServer();
}
