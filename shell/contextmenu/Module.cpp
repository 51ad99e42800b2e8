// The context-menu library's load and unload: its resource library and its state.
#include "baselib/KrResourceLibrary.h"
#include "context_menu_module.h"

namespace shell {
namespace {

HMODULE g_module = nullptr;
HMODULE g_resourceLibrary = nullptr;

}  // namespace

HMODULE ResourceModule()
{
    return g_resourceLibrary ? g_resourceLibrary : g_module;
}

std::u16string ModuleFolder()
{
    WCHAR path[4096] = {};
    const DWORD n = g_module ? GetModuleFileNameW(g_module, path, 4096) : 0;
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so 4096 means an
    // incomplete path and is treated as unknown.
    if (n == 0 || n >= 4096) return std::u16string();
    std::u16string module(path, n);
    const std::size_t slash = module.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : module.substr(0, slash);
}

}  // namespace shell

extern "C" KR_SHELL_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    using namespace shell;
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = static_cast<HMODULE>(instance);
        g_resourceLibrary = LoadResourceLibrary(u"KrContextMenuImplRes.dll", ResourcesInstallDir());
        // The verb table takes its texts from the resources, so it is built after
        // g_resourceLibrary is set; ResourceModule() would otherwise return this library.
        BuildVerbTable();
    } else if (reason == DLL_PROCESS_DETACH) {
        ClearModuleState();
        if (g_resourceLibrary) FreeLibrary(g_resourceLibrary);
        // With the handle cleared, ResourceModule() falls back to g_module and hands out no freed
        // library.
        g_resourceLibrary = nullptr;
    }
    return TRUE;
}
