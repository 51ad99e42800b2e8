// Window hooks on this thread and on a thread of another process, the library entry calls they
// bring with them, input idle, and accelerator tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_seen;
HWND g_window = nullptr;

LRESULT CALLBACK Recorder(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_NCCREATE || m == WM_ACTIVATE || m == WM_DESTROY) g_seen.push_back("msg " + std::to_string(m));
    return DefWindowProcW(hwnd, m, wp, lp);
}

// Newest hook: writes the event down and passes it on.
LRESULT Newer(int code, WPARAM wp, LPARAM lp)
{
    if (reinterpret_cast<HWND>(wp) == g_window || code == HCBT_CREATEWND) {
        g_seen.push_back("newer " + std::to_string(code));
        if (code == HCBT_CREATEWND) g_window = reinterpret_cast<HWND>(wp);
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

// Older hook: answers 7 so the newer one's pass-on can be seen.
LRESULT Older(int code, WPARAM wp, LPARAM)
{
    if (reinterpret_cast<HWND>(wp) == g_window) g_seen.push_back("older " + std::to_string(code));
    return code == HCBT_CREATEWND || code == HCBT_ACTIVATE ? 0 : 7;
}

LRESULT g_passedOn = -1;
LRESULT Passer(int code, WPARAM wp, LPARAM lp)
{
    g_passedOn = CallNextHookEx(nullptr, code, wp, lp);
    return 0;
}

class HooksTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        platform::ui::SetDriver(nullptr);
        g_seen.clear();
        g_window = nullptr;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Recorder;
        wc.lpszClassName = u"HookRecorder";
        RegisterClassExW(&wc);
    }
    void TearDown() override
    {
        UnregisterClassW(u"HookRecorder", nullptr);
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }
};

HWND MakeShownWindow()
{
    return CreateWindowExW(0, u"HookRecorder", u"w", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
}

TEST_F(HooksTest, ThreadHooksSeeCreateActivateDestroyFirstNewestFirst)
{
    HHOOK older = SetWindowsHookExW(WH_CBT, &Older, nullptr, GetCurrentThreadId());
    HHOOK newer = SetWindowsHookExW(WH_CBT, &Newer, nullptr, GetCurrentThreadId());
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    HWND w = MakeShownWindow();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w, g_window);
    EXPECT_TRUE(DestroyWindow(w));
    const std::vector<std::string> expected{
        "newer 3", "older 3", "msg 129", "newer 5", "older 5", "msg 6", "newer 4", "older 4", "msg 2",
    };
    EXPECT_EQ(g_seen, expected);

    // The newer hook hands back what the older one answered.
    HHOOK passer = SetWindowsHookExW(WH_CBT, &Passer, nullptr, GetCurrentThreadId());
    g_window = MakeShownWindow();
    DestroyWindow(g_window);
    EXPECT_EQ(g_passedOn, 7);  // the destroy went through all three and Older's answer came back
    EXPECT_TRUE(UnhookWindowsHookEx(passer));

    // Unhooked: nothing is called any more, and a second unhook fails.
    EXPECT_TRUE(UnhookWindowsHookEx(newer));
    EXPECT_TRUE(UnhookWindowsHookEx(older));
    g_seen.clear();
    g_window = nullptr;
    w = MakeShownWindow();
    DestroyWindow(w);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"msg 129", "msg 6", "msg 2"}));
    EXPECT_FALSE(UnhookWindowsHookEx(older));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HOOK_HANDLE));
    // Hooks are per thread: a window of another thread is not seen by this thread's hooks.
    HHOOK again = SetWindowsHookExW(WH_CBT, &Newer, nullptr, GetCurrentThreadId());
    g_seen.clear();
    std::thread([] { DestroyWindow(MakeShownWindow()); }).join();
    EXPECT_EQ(g_seen, (std::vector<std::string>{"msg 129", "msg 6", "msg 2"}));
    UnhookWindowsHookEx(again);
}

TEST_F(HooksTest, RefusesWhatCannotBeHooked)
{
    struct Case {
        int type;
        HOOKPROC proc;
        DWORD thread;
        DWORD error;
    } cases[] = {
        {2, &Older, GetCurrentThreadId(), ERROR_INVALID_FILTER_PROC},
        {WH_CBT, nullptr, GetCurrentThreadId(), ERROR_INVALID_FILTER_PROC},
        {WH_CBT, &Older, 0, ERROR_GLOBAL_ONLY_HOOK},
        {WH_CBT, &Older, 0x7FFFFFF0u, ERROR_INVALID_PARAMETER},
        // A thread of another process (init's) needs a library to load there.
        {WH_CBT, &Older, 1, ERROR_HOOK_NEEDS_HMOD},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(SetWindowsHookExW(c.type, c.proc, nullptr, c.thread), nullptr) << c.type << " " << c.thread;
        EXPECT_EQ(GetLastError(), c.error) << c.type << " " << c.thread;
    }
    EXPECT_EQ(CallNextHookEx(nullptr, HCBT_ACTIVATE, 0, 0), 0);  // no hook running
}

// The hook library's lines written by process `pid`; thread attaches go to `attaches` (the
// platform's own threads may get queues at any time, so only their presence is checked).
std::vector<std::string> LinesOf(const fs::path& log, DWORD pid, std::vector<std::string>* attaches = nullptr)
{
    std::vector<std::string> lines;
    std::ifstream in(log);
    std::string line;
    std::string prefix = std::to_string(pid) + " ";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        line = line.substr(prefix.size());
        if (line.rfind("main 2 ", 0) == 0) {
            if (attaches) attaches->push_back(line.substr(7));
        } else {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(HooksTest, HookOnAnotherProcessRunsThereWithItsLibrary)
{
    fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path log = root().path() / "hooklib.log";
    ASSERT_EQ(setenv("KR_HOOKLIB_LOG", log.c_str(), 1), 0);
    fs::path ready = root().path() / "ready";
    HANDLE process = platform::SpawnProcess(
        {platform::U16((bin / "platform_ui_hookpeer").string()), u"host", platform::U16(ready.string())}, u"");
    ASSERT_NE(process, nullptr);
    struct Ender {
        HANDLE process;
        ~Ender() { TerminateProcess(process, 9); }  // a peer left by a failed check must not linger
    } ender{process};
    // Idle once its main thread waits for messages, which it does only after writing the file.
    ASSERT_EQ(WaitForInputIdle(process, 10000), 0u);
    ASSERT_TRUE(fs::exists(ready));
    ULONG_PTR value = 0;
    std::ifstream(ready) >> value;
    HWND peer = reinterpret_cast<HWND>(value);
    DWORD pid = GetProcessId(process);
    DWORD thread = GetWindowThreadProcessId(peer, nullptr);
    EXPECT_EQ(thread, pid);

    std::u16string libraryPath = platform::U16((bin / "platform_ui_hooklib.so").string());
    HMODULE library = LoadLibraryW(libraryPath.c_str());
    ASSERT_NE(library, nullptr);
    auto proc = reinterpret_cast<HOOKPROC>(GetProcAddress(library, "HookLibCbt"));
    ASSERT_NE(proc, nullptr);
    HHOOK hook = SetWindowsHookExW(WH_CBT, proc, library, thread);
    ASSERT_NE(hook, nullptr);
    std::string tid = " " + std::to_string(thread);
    EXPECT_TRUE(LinesOf(log, pid).empty());  // nothing happens there before its next event

    struct Step {
        UINT message;
        std::vector<std::string> lines;  // what the peer's copy of the library writes for it
    } steps[] = {
        // The first event loads the library there (process attach once) and runs the hook.
        {WM_USER, {"main 1" + tid, "cbt 3" + tid, "cbt 5" + tid, "cbt 4" + tid}},
        {WM_USER, {"cbt 3" + tid, "cbt 5" + tid, "cbt 4" + tid}},
        // A thread that gets its queue now is announced (below); its own windows are not hooked.
        {WM_USER + 1, {}},
    };
    std::size_t seen = 0;
    std::vector<std::string> attaches;
    for (const Step& step : steps) {
        attaches.clear();
        EXPECT_EQ(SendMessageW(peer, step.message, 0, 0), 1);
        std::vector<std::string> lines = LinesOf(log, pid, &attaches);
        std::vector<std::string> added(lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end());
        EXPECT_EQ(added, step.lines);
        seen = lines.size();
    }
    // The new thread: its id is neither the main thread's nor one seen before it started.
    ASSERT_FALSE(attaches.empty());
    EXPECT_NE(attaches.back(), std::to_string(thread));

    // Unhooked here: the peer calls it no more.
    EXPECT_TRUE(UnhookWindowsHookEx(hook));
    EXPECT_EQ(SendMessageW(peer, WM_USER, 0, 0), 1);
    EXPECT_EQ(LinesOf(log, pid).size(), seen);

    // A hook whose installer has ended is gone.
    HANDLE installer = platform::SpawnProcess({platform::U16((bin / "platform_ui_hookpeer").string()), u"install",
                                               libraryPath, platform::U16(std::to_string(thread))},
                                              u"");
    ASSERT_NE(installer, nullptr);
    ASSERT_EQ(WaitForSingleObject(installer, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(installer, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(installer);
    EXPECT_EQ(SendMessageW(peer, WM_USER, 0, 0), 1);
    EXPECT_EQ(LinesOf(log, pid).size(), seen);

    // A normal exit detaches the library once.
    PostMessageW(peer, WM_USER + 2, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
    std::vector<std::string> lines = LinesOf(log, pid);
    ASSERT_EQ(lines.size(), seen + 1);
    EXPECT_EQ(lines.back(), "main 0" + tid);
    FreeLibrary(library);
    unsetenv("KR_HOOKLIB_LOG");
}

TEST_F(HooksTest, AcceleratorsTurnKeysIntoCommands)
{
    // Table 110 of this program is declared beside the driver tests' resources.
    HACCEL accel = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(110));
    ASSERT_NE(accel, nullptr);
    static std::vector<WPARAM> commands;
    commands.clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_COMMAND) commands.push_back(wp);
        return DefWindowProcW(h, m, wp, lp);
    };
    wc.lpszClassName = u"AccelTarget";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, u"AccelTarget", u"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    struct Case {
        UINT message;
        WPARAM key;
        int translated;
    } cases[] = {
        {WM_SYSCHAR, u'?', 1}, {WM_SYSCHAR, u'/', 1},  {WM_CHAR, u'?', 0},
        {WM_SYSCHAR, u'x', 0}, {WM_KEYDOWN, VK_F1, 1}, {WM_SYSKEYDOWN, VK_F1, 0},
    };
    for (const Case& c : cases) {
        MSG msg{w, c.message, c.key, 0, 0, {}};
        EXPECT_EQ(TranslateAcceleratorW(w, accel, &msg), c.translated) << c.message << " " << c.key;
    }
    EXPECT_EQ(commands, (std::vector<WPARAM>{MAKEWPARAM(104, 1), MAKEWPARAM(104, 1), MAKEWPARAM(9, 1)}));
    EXPECT_EQ(LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(111)), nullptr);
    DestroyWindow(w);
    UnregisterClassW(u"AccelTarget", nullptr);
}

}  // namespace
