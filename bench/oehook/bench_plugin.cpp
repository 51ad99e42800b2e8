// Stands in for the plug-in library: marks each window it is given as subclassed.
#include "platform/ui.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int AttachOEWindow(HWND window, HWND)
{
    if (window) SetPropW(window, u"oldproc", reinterpret_cast<HANDLE>(1));
    return 1;
}

EXPORT void DetachOEWindow(HWND) {}
