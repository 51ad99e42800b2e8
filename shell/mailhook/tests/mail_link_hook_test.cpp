// The mail-link hook as its shim uses it: loaded by name, each request handed to the export of
// ordinal 2 (wide) or 1 (8-bit), with the launcher and Outlook Express played by processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "outlookexpress/OELaunchParameters.h"
#include "platform/com.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "shell/KrHookQPTImpl.h"

namespace {

namespace fs = std::filesystem;

const std::u16string kFiler2 = u"/opt/Orvanta/KrFiler2";

// What the launcher's window in this process received.
std::vector<std::u16string> g_handedOver;
int g_starts = 0;
UINT g_startMessage = 0;

LRESULT CALLBACK LauncherWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (wParam == outlookexpress::kOELaunchGuard && data && data->dwData == outlookexpress::kOELaunchDataGuard) {
            g_handedOver.emplace_back(static_cast<const char16_t*>(data->lpData), data->cbData / sizeof(char16_t));
        }
        return TRUE;
    }
    if (message != 0 && message == g_startMessage) ++g_starts;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class MailLinkHookTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        const fs::path library = fs::read_symlink("/proc/self/exe").parent_path() / "postvane" / "KrHookQPTImpl.so";
        library_ = LoadLibraryW(KrBase::WStringFromUTF8(library.string()).c_str());
        ASSERT_NE(library_, nullptr);
        executeW = reinterpret_cast<shell::FnExecuteW>(GetProcAddress(library_, MAKEINTRESOURCEA(2)));
        executeA = reinterpret_cast<shell::FnExecuteA>(GetProcAddress(library_, MAKEINTRESOURCEA(1)));
        ASSERT_NE(executeW, nullptr);
        ASSERT_NE(executeA, nullptr);
        launcher = root().path() / "Orvanta" / "KrOEPlugin";
        fs::create_directories(launcher.parent_path());
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"oePath",
                                         KrBase::WStringFromUTF8(launcher.string()) + u".exe");
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", kFiler2);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    }
    void TearDown() override
    {
        for (HANDLE p : started_) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        platform::ClearLaunchJournalModeSetting();
        if (library_) FreeLibrary(library_);
        PlatformRootTest::TearDown();
    }

    // A process of this name (a copy of sleep), as a stand-in for a program that runs.
    HANDLE Run(const fs::path& program)
    {
        fs::create_directories(program.parent_path());
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        HANDLE process = platform::SpawnProcess({KrBase::WStringFromUTF8(program.string()), u"600"}, u"");
        EXPECT_NE(process, nullptr);
        started_.push_back(process);
        return process;
    }
    static LONG Request(shell::FnExecuteW execute, const std::u16string& file, const std::u16string& parameters = u"",
                        const std::u16string& verb = u"", HINSTANCE* result = nullptr)
    {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpFile = file.c_str();
        info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        info.lpVerb = verb.empty() ? nullptr : verb.c_str();
        const LONG hr = execute(&info);
        if (result) *result = info.hInstApp;
        return hr;
    }
    LONG RequestA(const std::u16string& file, const std::u16string& parameters = u"", const std::u16string& verb = u"")
    {
        const std::string f = KrBase::AStringFromW(file), p = KrBase::AStringFromW(parameters),
                          v = KrBase::AStringFromW(verb);
        SHELLEXECUTEINFOA info{};
        info.cbSize = sizeof info;
        info.lpFile = f.c_str();
        info.lpParameters = p.empty() ? nullptr : p.c_str();
        info.lpVerb = v.empty() ? nullptr : v.c_str();
        return executeA(&info);
    }
    static std::vector<std::vector<std::u16string>> Launches()
    {
        std::vector<std::vector<std::u16string>> out;
        for (const auto& r : platform::ReadLaunchJournal()) out.push_back(r.argv);
        return out;
    }

    shell::FnExecuteW executeW = nullptr;
    shell::FnExecuteA executeA = nullptr;
    fs::path launcher;

private:
    HMODULE library_ = nullptr;
    std::vector<HANDLE> started_;
};

// With neither Outlook Express nor the launcher running, a request the hook takes starts the
// launcher (or KrFiler2) with its arguments, each one argument.
TEST_F(MailLinkHookTest, RequestsAndWhatTheyStart)
{
    const std::u16string oe = KrBase::WStringFromUTF8(launcher.string()) + u".exe";
    const std::u16string wrapper = KrBase::WStringFromUTF8((root().path() / "note \"x\"_wpx.html").string());
    const std::u16string eml = KrBase::WStringFromUTF8((root().path() / "mail.eml").string());
    const std::u16string emlUpper = KrBase::WStringFromUTF8((root().path() / "mail.EML").string());
    KrBase::SetMachineRegistryString(u"Software\\Classes\\mailto\\shell\\open\\command", u"",
                                     u"\"C:\\Program Files\\Outlook Express\\msimn.exe\" /mailurl:%1");
    struct Case {
        const char* name;
        std::u16string file, parameters, verb;
        DWORD glassvane;
        std::vector<std::u16string> started;  // empty: S_FALSE and nothing started
    };
    const std::vector<Case> cases{
        {"msimn", u"/opt/oe/msimn.exe", u"/newsgroups", u"", 0, {oe, u"/newsgroups"}},
        {"MSIMN in capitals, no parameters", u"/opt/oe/MSIMN", u"", u"", 0, {oe}},
        {"wrapper, switched off", wrapper, u"", u"", 0, {}},
        {"wrapper", wrapper, u"", u"", 1, {kFiler2, u"open", wrapper}},
        {"quoted wrapper", u"\"" + wrapper + u"\"", u"", u"", 1, {kFiler2, u"open", wrapper}},
        {"qln wrapper in capitals", u"/tmp/A_QLN.HTM", u"", u"", 1, {kFiler2, u"open", u"/tmp/A_QLN.HTM"}},
        {"mailto",
         u"mailto:bob@example.test?subject=a b",
         u"",
         u"",
         0,
         {oe, u"/mailurl:mailto:bob@example.test?subject=a b"}},
        {"MAILTO in capitals", u"MAILTO:bob@example.test", u"", u"", 0, {}},
        {"eml", eml, u"", u"", 0, {oe, u"/eml:" + eml}},
        {"EML in capitals", emlUpper, u"", u"", 0, {}},
        {"pass-through marker", eml, shell::kPassThroughMarker, u"", 0, {}},
        {"pass-through marker in lower case", eml, KrBase::LoweredString(shell::kPassThroughMarker), u"", 0, {}},
        {"verb Open", eml, u"", u"Open", 0, {oe, u"/eml:" + eml}},
        {"verb opennew", eml, u"", u"OPENNEW", 0, {oe, u"/eml:" + eml}},
        {"verb print", eml, u"", u"print", 0, {}},
        {"other file", u"/tmp/report.txt", u"", u"", 1, {}},
        {"as long as the launcher takes",
         u"mailto:" + std::u16string(1007, u'a'),
         u"",
         u"",
         0,
         {oe, u"/mailurl:mailto:" + std::u16string(1007, u'a')}},
        {"too long for the launcher", u"mailto:" + std::u16string(1010, u'a'), u"", u"", 0, {}},
    };
    for (const bool wide : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (wide ? "" : " (8-bit)"));
            KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Postvane", u"EnableGlassvane", c.glassvane);
            platform::ClearLaunchJournal();
            const LONG hr =
                wide ? Request(executeW, c.file, c.parameters, c.verb) : RequestA(c.file, c.parameters, c.verb);
            EXPECT_EQ(hr, c.started.empty() ? S_FALSE : S_OK);
            const auto launches = Launches();
            if (c.started.empty()) {
                EXPECT_TRUE(launches.empty());
            } else {
                ASSERT_EQ(launches.size(), 1u);
                EXPECT_EQ(launches[0], c.started);
            }
        }
    }
    // Without filer2Path, the KrFiler2 beside this library, never one of the working folder or PATH.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"filer2Path"), ERROR_SUCCESS);
    RegCloseKey(key);
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\Postvane", u"EnableGlassvane", 1);
    platform::ClearLaunchJournal();
    EXPECT_EQ(Request(executeW, wrapper), S_OK);
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "postvane" / "KrFiler2";
    EXPECT_EQ(Launches(),
              (std::vector<std::vector<std::u16string>>{{KrBase::WStringFromUTF8(beside.string()), u"open", wrapper}}));
    // The mail client's own mailto command: links go to it.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\mailto\\shell\\open\\command", u"", u"/usr/bin/mailer %1");
    EXPECT_EQ(Request(executeW, u"mailto:bob@example.test"), S_FALSE);
    // An empty file that is not the Start menu's e-mail entry, and no request at all.
    HINSTANCE result = nullptr;
    EXPECT_EQ(Request(executeW, u"", u"", u"", &result), S_FALSE);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(result), 33u);
    EXPECT_EQ(executeW(nullptr), S_FALSE);
    EXPECT_EQ(executeA(nullptr), S_FALSE);
}

// The Start menu's e-mail entry comes as an item list with no file: it starts the launcher
// without arguments when Outlook Express is the default mail client; other items, another mail
// client or a request without the item-list flag are left to the shell.
TEST_F(MailLinkHookTest, StartMenuEmailEntryStartsTheLauncher)
{
    const std::u16string oe = KrBase::WStringFromUTF8(launcher.string()) + u".exe";
    const std::u16string file = KrBase::WStringFromUTF8((root().path() / "E-mail").string());
    std::ofstream(root().path() / "E-mail") << "";
    LPITEMIDLIST entry = platform::NewStartMenuEmailItem();
    ASSERT_NE(entry, nullptr);
    struct Case {
        const char* name;
        const void* items;
        ULONG mask;
        const char16_t* client;  // the default mail client
        bool started;
    };
    const std::vector<Case> cases{
        {"the entry", entry, SEE_MASK_IDLIST, u"outlook express", true},
        {"the entry, another mail client", entry, SEE_MASK_IDLIST, u"Other Mail", false},
        {"the entry without the item-list flag", entry, 0, u"Outlook Express", false},
        {"a file's item of the same name", file.c_str(), SEE_MASK_IDLIST, u"Outlook Express", false},
    };
    for (const bool wide : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (wide ? "" : " (8-bit)"));
            KrBase::SetMachineRegistryString(u"Software\\Clients\\Mail", u"", c.client);
            platform::ClearLaunchJournal();
            HINSTANCE result = nullptr;
            LONG hr = S_FALSE;
            if (wide) {
                SHELLEXECUTEINFOW info{};
                info.cbSize = sizeof info;
                info.fMask = c.mask;
                info.lpIDList = const_cast<void*>(c.items);
                hr = executeW(&info);
                result = info.hInstApp;
            } else {
                SHELLEXECUTEINFOA info{};
                info.cbSize = sizeof info;
                info.fMask = c.mask;
                info.lpIDList = const_cast<void*>(c.items);
                hr = executeA(&info);
                result = info.hInstApp;
            }
            EXPECT_EQ(hr, c.started ? S_OK : S_FALSE);
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(result), 33u);
            EXPECT_EQ(Launches(), c.started ? std::vector<std::vector<std::u16string>>{{oe}}
                                            : std::vector<std::vector<std::u16string>>{});
        }
    }
    CoTaskMemFree(entry);
}

// Outlook Express and the launcher played by processes: a running pair gets the arguments by
// WM_COPYDATA and the start message; Outlook Express alone is left to the shell; a launcher alone is
// ended and started again.
TEST_F(MailLinkHookTest, RunningLauncherAndOutlookExpress)
{
    const std::u16string eml = KrBase::WStringFromUTF8((root().path() / "mail.eml").string());
    g_startMessage = RegisterWindowMessageW(outlookexpress::kStartAndHookOEMessage);

    // A launcher alone: ended, and started again.
    HANDLE alone = Run(launcher);
    platform::ClearLaunchJournal();
    EXPECT_EQ(Request(executeW, eml), S_OK);
    EXPECT_EQ(WaitForSingleObject(alone, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(Launches().size(), 1u);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &LauncherWindow;
    wc.lpszClassName = outlookexpress::kLauncherClass;
    RegisterClassExW(&wc);
    const auto window = [] {
        return CreateWindowExW(0, outlookexpress::kLauncherClass, outlookexpress::kLauncherTitle, 0, 0, 0, 0, 0,
                               nullptr, nullptr, nullptr, nullptr);
    };

    // Outlook Express with a program of the launcher's name elsewhere, which is no launcher: left
    // to the shell, although a launcher's window is there.
    Run(root().path() / "elsewhere" / "KrOEPlugin");
    Run(root().path() / "oe" / "msimn");
    HWND first = window();
    ASSERT_NE(first, nullptr);
    platform::ClearLaunchJournal();
    EXPECT_EQ(Request(executeW, eml), S_FALSE);
    DestroyWindow(first);
    // The launcher without its window: left to the shell, never broadcast.
    Run(launcher);
    EXPECT_EQ(Request(executeW, eml), S_FALSE);
    EXPECT_TRUE(Launches().empty());

    HWND second = window();
    ASSERT_NE(second, nullptr);
    g_handedOver.clear();
    g_starts = 0;
    EXPECT_EQ(Request(executeW, eml), S_OK);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(g_handedOver, std::vector<std::u16string>{u"/eml:" + eml});
    EXPECT_EQ(g_starts, 1);
    EXPECT_TRUE(Launches().empty());
    DestroyWindow(second);
}

// A running launcher whose window does not answer (hung, or stopped once its window was found)
// holds up no request: a request for the running pair ends within 20 s, left to the shell, with
// nothing started. A watchdog ends the launcher after 20 s, which lets a request held up by it go.
TEST_F(MailLinkHookTest, ALauncherWhoseWindowDoesNotAnswerHoldsUpNoRequest)
{
    const std::u16string eml = KrBase::WStringFromUTF8((root().path() / "mail.eml").string());
    Run(root().path() / "oe" / "msimn");
    Run(launcher);
    const fs::path ready = root().path() / "launcher-ready";
    HANDLE window = platform::SpawnProcess(
        {KrBase::WStringFromUTF8(
             (fs::read_symlink("/proc/self/exe").parent_path() / "shell_mailhook_hung_launcher").string()),
         KrBase::WStringFromUTF8(root().path().string()), KrBase::WStringFromUTF8(ready.string())},
        u"");
    ASSERT_NE(window, nullptr);
    // It never ends by itself: it is ended on every way out of the test, a failed check's too.
    struct Ends {
        HANDLE process;
        ~Ends()
        {
            TerminateProcess(process, 9);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    } ends{window};
    for (int waited = 0; !fs::exists(ready) && waited < 6000; ++waited) {
        if (WaitForSingleObject(window, 10) != WAIT_TIMEOUT) break;
    }
    ASSERT_TRUE(fs::exists(ready));
    platform::ClearLaunchJournal();
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false, ended = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return answered; })) {
            ended = true;
            TerminateProcess(window, 9);
        }
    });
    EXPECT_EQ(Request(executeW, eml), S_FALSE);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answered = true;
    }
    changed.notify_all();
    watchdog.join();
    EXPECT_FALSE(ended) << "the request waited for the launcher until it was ended";
    EXPECT_TRUE(Launches().empty());
}

}  // namespace
