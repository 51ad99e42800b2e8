// Loaded by the loader tests: reports its DllMain calls through a counter the test hands in.
#include "platform/core.h"

namespace {
int* g_detachCounter = nullptr;
int g_attaches = 0;
int Seven()
{
    return 7;
}
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // Counts this library's own attaches from zero at load, so a test reading 1 knows the code ran
    // once for this mapping.
    if (reason == DLL_PROCESS_ATTACH) ++g_attaches;
    // The counter belongs to the test and must still exist when the library unloads; a detach
    // before TestLibWatchDetach is not counted.
    if (reason == DLL_PROCESS_DETACH && g_detachCounter) ++*g_detachCounter;
    return TRUE;
}

EXPORT int TestLibAttaches()
{
    return g_attaches;
}
EXPORT void TestLibWatchDetach(int* counter)
{
    g_detachCounter = counter;
}

EXPORT DWORD TestLibOwnPath(LPWSTR buffer, DWORD size)
{
    HMODULE self = nullptr;
    // An address inside this function identifies the module, and the unchanged reference count
    // leaves nothing to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&TestLibOwnPath), &self)) {
        return 0;
    }
    return GetModuleFileNameW(self, buffer, size);
}

PLATFORM_EXPORT_ORDINAL(2, Seven);
