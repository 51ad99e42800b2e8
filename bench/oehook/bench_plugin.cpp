// Stands in for the plug-in library: marks each window it is given as subclassed. It also holds
// the benchmark's anchor, a hook procedure that only passes the event on, so that both sides are
// called alike: from another library, through its import of CallNextHookEx.
#include "platform/ui.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int AttachOEWindow(HWND window, HWND)
{
    if (window) SetPropW(window, u"oldproc", reinterpret_cast<HANDLE>(1));
    return 1;
}

EXPORT void DetachOEWindow(HWND) {}

EXPORT LRESULT PassOnHook(int code, WPARAM wParam, LPARAM lParam)
{
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
