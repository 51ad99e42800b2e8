// The hook library: carried into Outlook Express by the launcher's CBT hook, it hooks every later
// thread there, loads the plug-in library on the first window event and hands it the main
// windows, note windows and attachment dialogs as they are created or activated, and the main and
// note windows as they close. When Outlook Express ends it tells the launcher.
#include "KrHook.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "baselib/KrLogging.h"
#include "outlookexpress/OELaunchParameters.h"
#include "outlookexpress/OEResourceLibrary.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/ui.h"

namespace {

using AttachFn = int (*)(HWND, HWND);
using DetachFn = void (*)(HWND);

constexpr char16_t kSharedMemoryName[] = u"OrvantaSharedMemory";
constexpr DWORD kSharedMemorySize = 8;
constexpr char16_t kPluginLibrary[] = u"KrOutlookExpress.dll";
constexpr char16_t kResourceLibrary[] = u"KrHookRes.dll";
constexpr char kLogChannel[] = "KROE.KrHook";
constexpr int kError = 1;

// Process-wide state. Only the shared memory is seen by other processes.
HMODULE g_module = nullptr;
HINSTANCE g_resourceModule = nullptr;
HMODULE g_resourceLibrary = nullptr;
std::mutex g_memoryMutex;
HANDLE g_mapping = nullptr;
BYTE* g_view = nullptr;
// Made at first use and deleted when the library is unloaded by FreeLibrary; at process exit it is
// left alone, as it may be needed after the library's static objects are gone.
std::mutex g_hooksMutex;
std::vector<HHOOK>* g_hooks = nullptr;
std::atomic<HMODULE> g_plugin{nullptr};
std::atomic<bool> g_firstEventTaken{false};
std::atomic<bool> g_failed{false};
UINT g_detachMessage = 0;
// Set while this thread is inside the hook procedure: the plug-in's own windows are not handed
// back to it. Per thread, so that other threads' events are never held up or swallowed.
thread_local bool t_inHook = false;

// With g_memoryMutex held.
bool MapLocked()
{
    if (g_view) return true;
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSharedMemorySize, kSharedMemoryName);
    if (!mapping) return false;
    auto* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
        CloseHandle(mapping);
        return false;
    }
    g_mapping = mapping;
    g_view = view;
    return true;
}

void CloseLocked()
{
    if (g_view) UnmapViewOfFile(g_view);
    if (g_mapping) CloseHandle(g_mapping);
    g_view = nullptr;
    g_mapping = nullptr;
}

// The launcher recorded in the shared memory: its window (bytes 0-3) and process id (4-7).
bool ReadLauncher(HWND* window, DWORD* processId)
{
    std::lock_guard<std::mutex> lock(g_memoryMutex);
    if (!MapLocked()) return false;
    std::uint32_t value = 0;
    std::memcpy(&value, g_view, 4);
    if (window) *window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value));
    std::memcpy(&value, g_view + 4, 4);
    if (processId) *processId = value;
    return true;
}

std::u16string ClassOf(HWND hwnd)
{
    char16_t buffer[1000];
    int n = GetClassNameW(hwnd, buffer, 1000);
    return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool SameIgnoringCase(const std::u16string& a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - 32 : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - 32 : b[i];
        if (x != y) return false;
    }
    return true;
}

bool IsMainOrNote(const std::u16string& cls)
{
    return SameIgnoringCase(cls, outlookexpress::kOEMainWindowClass) ||
           SameIgnoringCase(cls, outlookexpress::kOENoteWindowClass);
}

// The failure message, shown once in the life of the process; from then on the plug-in is never
// called here.
void Fail(UINT id)
{
    if (g_failed.exchange(true)) return;
    char text[1000] = {};
    char caption[128] = {};
    LoadStringA(g_resourceModule, id, text, sizeof text);
    LoadStringA(g_resourceModule, 205, caption, sizeof caption);
    MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
}

// The plug-in library, loaded by full path from this library's own folder; null after showing
// message 203 when it cannot be loaded.
HMODULE Plugin()
{
    if (HMODULE plugin = g_plugin.load()) return plugin;
    std::u16string folder = outlookexpress::ModuleFolder(g_module);
    HMODULE plugin = nullptr;
    if (!folder.empty()) {
        std::u16string path = folder + u"/" + kPluginLibrary;
        plugin = LoadLibraryExW(path.c_str(), nullptr, 0);
    }
    if (!plugin) {
        KrScopeLogger trace(kLogChannel, "Plugin", 5);
        trace.WriteAt(kError, "Unable to load KrOutlookExpress.dll");
        Fail(203);
        return nullptr;
    }
    HMODULE expected = nullptr;
    if (!g_plugin.compare_exchange_strong(expected, plugin)) FreeLibrary(plugin);  // another thread was first
    return g_plugin.load();
}

template <typename Fn>
Fn Export(const char* name)
{
    HMODULE plugin = Plugin();
    if (!plugin) return nullptr;
    auto fn = reinterpret_cast<Fn>(GetProcAddress(plugin, name));
    if (!fn) Fail(204);
    return fn;
}

void Attach(HWND hwnd)
{
    auto attach = Export<AttachFn>("AttachOEWindow");
    if (!attach) return;
    HWND launcher = nullptr;
    ReadLauncher(&launcher, nullptr);
    attach(hwnd, launcher);
}

// Main and note windows whatever their title; a dialog of a note window whatever its title; a
// dialog of the main window only with the attachment dialog's title (string 202, so a localised
// resource library changes what is matched).
bool IsCandidate(HWND hwnd, const std::u16string& cls)
{
    if (IsMainOrNote(cls)) return true;
    if (!SameIgnoringCase(cls, u"#32770")) return false;
    HWND parent = GetParent(hwnd);
    if (!parent) return false;
    std::u16string parentClass = ClassOf(parent);
    if (parentClass == outlookexpress::kOENoteWindowClass) return true;
    if (parentClass != outlookexpress::kOEMainWindowClass) return false;
    char16_t title[1000];
    int n = GetWindowTextW(hwnd, title, 1000);
    char16_t wanted[1000];
    int m = LoadStringW(g_resourceModule, 202, wanted, 1000);
    return m > 0 && n == m &&
           std::u16string_view(title, static_cast<std::size_t>(n)) ==
               std::u16string_view(wanted, static_cast<std::size_t>(m));
}

void HandleEvent(int code, HWND hwnd)
{
    switch (code) {
        case HCBT_CREATEWND:
        case HCBT_ACTIVATE: {
            std::u16string cls = ClassOf(hwnd);
            if (IsCandidate(hwnd, cls) && !GetPropW(hwnd, u"oldproc")) Attach(hwnd);
            break;
        }
        case HCBT_DESTROYWND: {
            // Dialogs are not detached: the plug-in lets go of them itself.
            if (!IsMainOrNote(ClassOf(hwnd))) break;
            if (auto detach = Export<DetachFn>("DetachOEWindow")) detach(hwnd);
            break;
        }
        default:
            break;
    }
}

void ThreadAttach()
{
    HWND window = nullptr;
    DWORD launcher = 0;
    // Threads of the launcher itself are never hooked.
    if (ReadLauncher(&window, &launcher) && launcher == GetCurrentProcessId()) return;
    HookOEThread(GetCurrentThreadId());
}

void ProcessDetach()
{
    HWND window = nullptr;
    DWORD launcher = 0;
    if (!ReadLauncher(&window, &launcher)) {
        window = FindWindowW(outlookexpress::kLauncherClass, outlookexpress::kLauncherTitle);
        if (window) GetWindowThreadProcessId(window, &launcher);
    }
    if (launcher == GetCurrentProcessId()) {
        ReleaseKrHookSharedMemory();
    } else {
        // An Outlook Express process is ending: the launcher counts it down.
        if (window) PostMessageW(window, g_detachMessage, GetCurrentProcessId(), 0);
        DeleteHook();
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        CloseLocked();
    }
    if (g_resourceLibrary) {
        FreeLibrary(g_resourceLibrary);
        g_resourceLibrary = nullptr;
        g_resourceModule = g_module;
    }
}

// The hook procedure's work on an event that may concern the plug-in; kept out of the
// procedure itself so that the events passed straight on cost no more than the pass-on.
[[gnu::noinline]] LRESULT HandleHookEvent(int code, WPARAM wParam, LPARAM lParam)
{
    // Events raised by the plug-in's own work on this thread go on to the other hooks only.
    if (t_inHook) return CallNextHookEx(nullptr, code, wParam, lParam);
    t_inHook = true;
    if (!g_firstEventTaken.load(std::memory_order_relaxed) && !g_firstEventTaken.exchange(true)) {
        // The first event of the process, whatever its code: the main window that already exists
        // is attached before the event itself.
        if (auto attach = Export<AttachFn>("AttachOEWindow")) {
            attach(FindWindowW(outlookexpress::kOEMainWindowClass, nullptr),
                   FindWindowW(outlookexpress::kLauncherClass, nullptr));
        }
    }
    if (!g_failed.load()) HandleEvent(code, reinterpret_cast<HWND>(wParam));
    t_inHook = false;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

extern "C" {

KRHOOK_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            if (!g_module) g_module = static_cast<HMODULE>(instance);
            if (!g_resourceLibrary)
                g_resourceLibrary = outlookexpress::LoadOEResourceLibrary(kResourceLibrary, g_module);
            g_resourceModule = g_resourceLibrary ? g_resourceLibrary : g_module;
            g_detachMessage = RegisterWindowMessageW(outlookexpress::kHookDetachMessage);
            {
                std::lock_guard<std::mutex> lock(g_memoryMutex);
                MapLocked();
            }
            break;
        case DLL_THREAD_ATTACH:
            ThreadAttach();
            break;
        case DLL_PROCESS_DETACH:
            ProcessDetach();
            if (!reserved) {  // unloaded by FreeLibrary, not at process exit
                std::lock_guard<std::mutex> lock(g_hooksMutex);
                delete g_hooks;
                g_hooks = nullptr;
            }
            break;
        default:
            break;
    }
    return TRUE;
}

KRHOOK_EXPORT LRESULT CbtHookProc(int code, WPARAM wParam, LPARAM lParam)
{
    // Every event goes on to the other hooks. Once the first event has been handled, only the
    // three window codes are of interest here: the rest pass on before anything else is looked
    // at (the procedure sees every CBT event of every thread).
    bool windowCode = code == HCBT_CREATEWND || code == HCBT_ACTIVATE || code == HCBT_DESTROYWND;
    if (code < 0 || g_failed.load(std::memory_order_relaxed) ||
        (!windowCode && g_firstEventTaken.load(std::memory_order_relaxed)))
        return CallNextHookEx(nullptr, code, wParam, lParam);
    return HandleHookEvent(code, wParam, lParam);
}

KRHOOK_EXPORT int HookOEWindow(HWND launcherWindow, DWORD launcherProcessId, DWORD threadId)
{
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        if (MapLocked()) {
            std::uint32_t recorded = 0;
            std::memcpy(&recorded, g_view, 4);
            if (recorded == 0) {
                auto window = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(launcherWindow));
                std::uint32_t pid = launcherProcessId;
                std::memcpy(g_view, &window, 4);
                std::memcpy(g_view + 4, &pid, 4);
            }
        }
    }
    HookOEThread(threadId);
    return 1;
}

KRHOOK_EXPORT void HookOEThread(DWORD threadId)
{
    // A failed installation leaves a null handle; unhooking it later fails quietly.
    HHOOK hook = SetWindowsHookExW(WH_CBT, &CbtHookProc, g_module, threadId);
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    if (!g_hooks) g_hooks = new std::vector<HHOOK>();
    g_hooks->push_back(hook);
}

KRHOOK_EXPORT void DeleteHook()
{
    std::vector<HHOOK> hooks;
    {
        std::lock_guard<std::mutex> lock(g_hooksMutex);
        if (g_hooks) hooks.swap(*g_hooks);
    }
    for (HHOOK hook : hooks) UnhookWindowsHookEx(hook);
}

KRHOOK_EXPORT void InitializeKrHookSharedMemory()
{
    std::lock_guard<std::mutex> lock(g_memoryMutex);
    if (MapLocked()) std::memset(g_view, 0, kSharedMemorySize);
}

KRHOOK_EXPORT void ReleaseKrHookSharedMemory()
{
    std::lock_guard<std::mutex> lock(g_memoryMutex);
    if (g_view) FlushViewOfFile(g_view, kSharedMemorySize);
    CloseLocked();
}

}  // extern "C"
