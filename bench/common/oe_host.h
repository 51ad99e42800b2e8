// What the Outlook Express benchmarks share when they play the hook library's part in the test
// host: a window's class test, the message pump between steps, and the mail server's classes
// served from this process as Outlook Express loads the server.
#ifndef BENCH_COMMON_OE_HOST_H
#define BENCH_COMMON_OE_HOST_H

#include <string>

#include "check.h"
#include "module/KrCOM2Module.h"
#include "platform/com_ptr.h"
#include "platform/kernel.h"
#include "platform/ui.h"

namespace krbench {

inline bool IsClass(HWND window, const std::u16string& name)
{
    char16_t buffer[64] = {};
    GetClassNameW(window, buffer, 64);
    return name == buffer;
}

inline void Pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

inline void RegisterClassOf(REFCLSID clsid)
{
    platform::com::ComPtr<IClassFactory> factory;
    DWORD cookie = 0;
    Check(SUCCEEDED(
              CKrCOM2Module::Instance().GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) &&
              CoRegisterClassObject(clsid, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) == S_OK,
          "mail server class");
}

}  // namespace krbench

#endif
