// The hook library against the test host's windows and a stub plug-in library that writes down
// its calls. Each test loads its own copy of the library from a folder of its own, beside the
// stub it is to find there, so that each starts with the state of a fresh process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oehost.h"
#include "oehost_exchange.h"
#include "outlookexpress/OELaunchParameters.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::ScriptedDriver;

fs::path BuildFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// What a test calls of its copy of the library.
struct HookLibrary {
    HMODULE module = nullptr;
    int (*hookOEWindow)(HWND, DWORD, DWORD) = nullptr;
    void (*initialize)() = nullptr;
    void (*deleteHook)() = nullptr;
};

// Events a hook older than the library's sees on this thread: what the library passed on.
std::vector<std::pair<int, HWND>> g_passedOn;
LRESULT OlderHook(int code, WPARAM wp, LPARAM lp)
{
    g_passedOn.push_back({code, reinterpret_cast<HWND>(wp)});
    return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK LauncherProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, m, wp, lp);
}

class HookLibraryTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = oehost::MessageBoxRecorder(&boxes_);
        platform::ui::SetDriver(driver_);
        log_ = root().path() / "stub.log";
        setenv("KR_OE_STUB_LOG", log_.c_str(), 1);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &LauncherProc;
        wc.lpszClassName = outlookexpress::kLauncherClass;
        RegisterClassExW(&wc);
        launcher_ = CreateWindowExW(0, outlookexpress::kLauncherClass, outlookexpress::kLauncherTitle,
                                    WS_OVERLAPPEDWINDOW, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        g_passedOn.clear();
    }

    void TearDown() override
    {
        if (older_) UnhookWindowsHookEx(older_);
        if (library_.module) FreeLibrary(library_.module);
        DestroyWindow(launcher_);
        // What the unload posted stays out of the next test's way (window handles start again
        // with each platform root).
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
        UnregisterClassW(outlookexpress::kLauncherClass, nullptr);
        unsetenv("KR_OE_STUB_LOG");
        unsetenv("KR_OE_STUB_REENTER");
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }

    // Copies the library into a folder of its own with `stub` as its plug-in ("" for none) and
    // loads it.
    void Load(const std::string& stub)
    {
        fs::path folder = root().path() / "install";
        fs::create_directories(folder);
        fs::copy_file(BuildFolder() / "KrHook.so", folder / "KrHook.so");
        if (!stub.empty()) fs::copy_file(BuildFolder() / (stub + ".so"), folder / "KrOutlookExpress.so");
        library_.module = LoadLibraryW(platform::U16((folder / "KrHook.so").string()).c_str());
        ASSERT_NE(library_.module, nullptr);
        library_.hookOEWindow =
            reinterpret_cast<int (*)(HWND, DWORD, DWORD)>(GetProcAddress(library_.module, "HookOEWindow"));
        library_.initialize =
            reinterpret_cast<void (*)()>(GetProcAddress(library_.module, "InitializeKrHookSharedMemory"));
        library_.deleteHook = reinterpret_cast<void (*)()>(GetProcAddress(library_.module, "DeleteHook"));
        ASSERT_TRUE(library_.hookOEWindow && library_.initialize && library_.deleteHook);
        library_.initialize();
    }

    // Hooks this thread as the launcher hooks Outlook Express, with a hook of the test's own
    // installed before it.
    void HookThisThread(DWORD launcherProcessId)
    {
        older_ = SetWindowsHookExW(WH_CBT, &OlderHook, nullptr, GetCurrentThreadId());
        EXPECT_EQ(library_.hookOEWindow(launcher_, launcherProcessId, GetCurrentThreadId()), 1);
    }

    // The stub's lines since the last call, without their process id.
    std::vector<std::string> NewLines()
    {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) {
            if (n++ < seen_) continue;
            lines.push_back(line.substr(line.find(' ') + 1));
        }
        seen_ = n;
        return lines;
    }

    std::string Attach(const std::string& cls, const std::string& title = "") const
    {
        return "attach " + cls + " " + std::to_string(reinterpret_cast<ULONG_PTR>(launcher_)) + " " + title;
    }

    std::shared_ptr<ScriptedDriver> driver_;
    std::vector<std::string> boxes_;
    fs::path log_;
    std::size_t seen_ = 0;
    HWND launcher_ = nullptr;
    HookLibrary library_;
    HHOOK older_ = nullptr;
};

HWND Plain(HWND owner = nullptr)
{
    return CreateWindowExW(0, u"STATIC", u"plain", WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, owner, nullptr, nullptr, nullptr);
}

TEST_F(HookLibraryTest, HandsMainNoteAndAttachmentWindowsToThePlugin)
{
    ASSERT_NO_FATAL_FAILURE(Load("oe_stub_plugin"));
    HookThisThread(1);  // the launcher is another process
    const std::string kMain = "Outlook Express Browser Class";
    HWND plain = nullptr, main = nullptr, note = nullptr, noteDialog = nullptr;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> lines;
    };
    std::vector<Step> steps = {
        // The first event attaches the main window found by class: none yet.
        {"first event", [&] { plain = Plain(); }, {Attach("null")}},
        // Attached at creation (before its title is set); activated when shown, it has "oldproc".
        {"main window", [&] { main = oehost::CreateMainWindow(); }, {Attach(kMain)}},
        {"main activated again",
         [&] {
             SetActiveWindow(plain);
             SetActiveWindow(main);
         },
         {}},
        {"note window", [&] { note = oehost::CreateNoteWindow(oehost::NoteKind::Read); }, {Attach("ATH_Note")}},
        // A note's dialog, whatever its title, at creation and again when shown.
        {"note dialog",
         [&] { noteDialog = oehost::CreateDialogWindow(note, u"Anything"); },
         {Attach("#32770"), Attach("#32770", "Anything")}},
        {"main's attachment dialog",
         [&] { oehost::CreateDialogWindow(main, u"Save Attachments"); },
         {Attach("#32770", "Save Attachments")}},
        {"title compared with case", [&] { oehost::CreateDialogWindow(main, u"save attachments"); }, {}},
        {"main's other dialog", [&] { oehost::CreateDialogWindow(main, u"Find"); }, {}},
        {"dialog without owner", [&] { oehost::CreateDialogWindow(nullptr, u"Save Attachments"); }, {}},
        {"dialog of another window", [&] { oehost::CreateDialogWindow(plain, u"Save Attachments"); }, {}},
        // A thread started now is hooked at its thread attach.
        {"note on a new thread",
         [&] { std::thread([] { DestroyWindow(oehost::CreateNoteWindow(oehost::NoteKind::Write)); }).join(); },
         {Attach("ATH_Note"), "detach ATH_Note"}},
        {"dialogs are not detached", [&] { DestroyWindow(noteDialog); }, {}},
        {"note closes", [&] { DestroyWindow(note); }, {"detach ATH_Note"}},
        {"main closes", [&] { DestroyWindow(main); }, {"detach " + kMain}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(NewLines(), step.lines) << step.what;
    }
    EXPECT_TRUE(boxes_.empty());

    // A second HookOEWindow (here for another thread) keeps the launcher recorded first.
    HWND other = Plain();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD helper = 0;
    std::thread worker([&] {
        helper = GetCurrentThreadId();
        platform::ui::EnsureThreadQueue();
        WaitForSingleObject(go, INFINITE);
        DestroyWindow(oehost::CreateNoteWindow(oehost::NoteKind::Read));
    });
    while (helper == 0) std::this_thread::yield();
    EXPECT_EQ(library_.hookOEWindow(other, 2, helper), 1);
    SetEvent(go);
    worker.join();
    CloseHandle(go);
    std::vector<std::string> lines = NewLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), Attach("ATH_Note"));

    // Unloaded as at the end of the process: the launcher hears of it with this process's id, and
    // no hook of the library is left to be called.
    UINT detach = RegisterWindowMessageW(outlookexpress::kHookDetachMessage);
    FreeLibrary(library_.module);
    library_.module = nullptr;
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, launcher_, detach, detach, PM_REMOVE));
    EXPECT_EQ(msg.wParam, GetCurrentProcessId());
    DestroyWindow(oehost::CreateNoteWindow(oehost::NoteKind::Read));
    DestroyWindow(plain);
    DestroyWindow(other);
    EXPECT_TRUE(NewLines().empty());
}

TEST_F(HookLibraryTest, ThreadsOfTheLauncherAreNeverHooked)
{
    ASSERT_NO_FATAL_FAILURE(Load("oe_stub_plugin"));
    // This process is the launcher, and hooks its own thread as it would Outlook Express's.
    library_.hookOEWindow(launcher_, GetCurrentProcessId(), GetCurrentThreadId());
    std::thread([] { DestroyWindow(oehost::CreateNoteWindow(oehost::NoteKind::Read)); }).join();
    EXPECT_TRUE(NewLines().empty());  // the new thread was not hooked
    DestroyWindow(oehost::CreateNoteWindow(oehost::NoteKind::Read));
    EXPECT_EQ(NewLines(), (std::vector<std::string>{Attach("null"), Attach("ATH_Note"), "detach ATH_Note"}));
    library_.deleteHook();
}

TEST_F(HookLibraryTest, AMissingOrCorruptPluginIsReportedOnceAndEventsStillPassOn)
{
    struct Case {
        const char* stub;
        const char* message;
    } cases[] = {
        {"", "Unable to load KrOutlookExpress.dll"},
        {"oe_stub_plugin_corrupt", "KrOutlookExpress.dll is corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stub);
        TearDown();
        SetUp();
        boxes_.clear();
        ASSERT_NO_FATAL_FAILURE(Load(c.stub));
        HookThisThread(1);
        HWND main = oehost::CreateMainWindow();
        HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Read);
        DestroyWindow(note);
        DestroyWindow(main);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].rfind("Orvanta Postvane: ", 0), 0u) << boxes_[0];
        EXPECT_NE(boxes_[0].find(c.message), std::string::npos) << boxes_[0];
        EXPECT_TRUE(NewLines().empty());
        // The older hook saw every event of both windows, also the one the failure came up in.
        for (HWND w : {main, note}) {
            for (int code : {HCBT_CREATEWND, HCBT_ACTIVATE, HCBT_DESTROYWND}) {
                EXPECT_NE(std::find(g_passedOn.begin(), g_passedOn.end(), std::make_pair(code, w)), g_passedOn.end())
                    << code;
            }
        }
    }
}

TEST_F(HookLibraryTest, ThePluginsOwnWindowsPassOnAndOtherThreadsAreServedMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(Load("oe_stub_plugin"));
    setenv("KR_OE_STUB_REENTER", "1", 1);
    HookThisThread(1);
    HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Read);
    // While the note is being attached the plug-in makes a note window on this thread, which is
    // not handed back to it but still reaches the older hook, and one on a new thread, which is
    // attached there.
    EXPECT_EQ(NewLines(),
              (std::vector<std::string>{Attach("null"), Attach("ATH_Note"), Attach("ATH_Note"), "detach ATH_Note"}));
    int creates = 0;
    for (const auto& [code, w] : g_passedOn) creates += code == HCBT_CREATEWND;
    EXPECT_GE(creates, 2);  // the note and the plug-in's own window on this thread
    DestroyWindow(note);
}

TEST_F(HookLibraryTest, OutlookExpressProcessHandsItsWindowsOverAndTellsTheLauncherWhenItEnds)
{
    ASSERT_NO_FATAL_FAILURE(Load("oe_stub_plugin"));
    fs::path exchange = root().path() / "exchange";
    fs::create_directories(exchange);
    setenv("KR_OEHOST_EXCHANGE", exchange.c_str(), 1);
    HANDLE host =
        platform::SpawnProcess({platform::U16((BuildFolder() / "oehost" / "Outlook Express" / "msimn").string())}, u"");
    unsetenv("KR_OEHOST_EXCHANGE");
    ASSERT_NE(host, nullptr);
    oehost::ProcessEnder ender{host};
    ASSERT_EQ(WaitForInputIdle(host, 10000), 0u);
    DWORD pid = GetProcessId(host);
    EXPECT_EQ(library_.hookOEWindow(launcher_, GetCurrentProcessId(), pid), 1);
    oehost::Exchange commands(exchange);
    for (const char* command : {"activate", "note read", "save-attachments", "note-dialog Check Names", "quit"})
        EXPECT_TRUE(commands.Command(pid, command)) << command;
    ASSERT_EQ(WaitForSingleObject(host, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(host, &code);
    EXPECT_EQ(code, 0u);
    UINT detach = RegisterWindowMessageW(outlookexpress::kHookDetachMessage);
    MSG msg{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!PeekMessageW(&msg, launcher_, detach, detach, PM_REMOVE) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(msg.message, detach);
    EXPECT_EQ(msg.wParam, pid);
    const std::string kMain = "Outlook Express Browser Class";
    EXPECT_EQ(NewLines(), (std::vector<std::string>{
                              Attach(kMain, "Outlook Express"),  // the first event: the main window by class
                              Attach("ATH_Note"),
                              Attach("#32770", "Save Attachments"),
                              Attach("#32770"),
                              Attach("#32770", "Check Names"),
                              "detach ATH_Note",
                              "detach " + kMain,
                          }));
}

}  // namespace
