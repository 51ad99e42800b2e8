// The hook library's exports, as the launcher links them.
#pragma once

#include "platform/ui.h"

#define KRHOOK_EXPORT __attribute__((visibility("default")))

extern "C" {

// Maps the shared memory when it is not yet mapped and, when its launcher window is still 0,
// records `launcherWindow` and `launcherProcessId` there; then hooks `threadId` as HookOEThread
// does. Always 1.
KRHOOK_EXPORT int HookOEWindow(HWND launcherWindow, DWORD launcherProcessId, DWORD threadId);
// Installs the CBT hook on `threadId` (of this or another process) and keeps its handle, also a
// null one from a failed installation.
KRHOOK_EXPORT void HookOEThread(DWORD threadId);
// Removes every hook this process installed, first to last.
KRHOOK_EXPORT void DeleteHook();
// Creates or opens the shared memory and zeroes it.
KRHOOK_EXPORT void InitializeKrHookSharedMemory();
// Flushes and closes this process's view of the shared memory.
KRHOOK_EXPORT void ReleaseKrHookSharedMemory();
// The CBT hook procedure; exported so that it can be found by name, as a hook library's
// procedure usually is.
KRHOOK_EXPORT LRESULT CbtHookProc(int code, WPARAM wParam, LPARAM lParam);
}
