// The launcher's start requests, counting and main function, run in this process against the test
// host's program (hooking is left out: the hook functions only count their calls here).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OELauncher.h"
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
using outlookexpress::OELauncher;
using platform::ui::ScriptedDriver;

// Atomic because in MainFunction the ender thread reads it while RunLauncher hooks on the test's
// thread. SetUp puts it back to 0, but the cases inside one test share it.
std::atomic<int> g_hooked{0};
// Takes the place that main.cpp gives to HookOEWindow, so one call here stands for one host
// hooked.
int HookCounted(HWND, DWORD, DWORD)
{
    ++g_hooked;
    return 1;
}
// The null places are those main.cpp fills with InitializeKrHookSharedMemory and DeleteHook, so
// the launcher has to run without either.
const outlookexpress::HookFunctions kHooks{nullptr, &HookCounted, nullptr};

// Sets an environment variable for the life of the object (unset: null).
class ScopedEnv {
public:
    // The name is kept as a pointer, not copied: pass a literal or something else that outlives
    // the object.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        // The old value is copied before the change, since setenv and unsetenv may invalidate what
        // getenv returned.
        if (const char* old = getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        // An empty old_ means the variable was not set at all, which is not the same as set to an
        // empty text, so it is removed again.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Gives each test a platform root, a recorder in place of message boxes, an exchange folder
// through which the started hosts are watched and commanded, and a ProgramFiles that leads to the
// test host.
class LauncherTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base class goes first, because the exchange folder is made below its root.
        PlatformRootTest::SetUp();
        driver_ = oehost::MessageBoxRecorder(&boxes_);
        platform::ui::SetDriver(driver_);
        exchange_.emplace(root().path() / "exchange");
        exchangeEnv_.emplace("KR_OEHOST_EXCHANGE", exchange_->Folder().string());
        // ProgramFiles names the folder above "Outlook Express", as the link made in MainFunction
        // shows.
        programFiles_.emplace("ProgramFiles", (fs::read_symlink("/proc/self/exe").parent_path() / "oehost").string());
        // For the launchers a test builds itself; RunLauncher makes a window of its own. Without
        // WS_VISIBLE it is not shown.
        window_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        g_hooked = 0;
    }
    void TearDown() override
    {
        // Goes to every host, also to those a test has already told to quit: a failed ASSERT
        // leaves the test early, with its hosts still running.
        for (unsigned host : exchange_->Hosts()) exchange_->Command(host, "quit");
        // Every host has gone before the next test's world is made.
        oehost::Exchange::Wait(10000, [&] {
            for (unsigned host : exchange_->Hosts())
                if (platform::StartTimeOf(host) != 0 && IsRunning(host)) return false;
            return true;
        });
        DestroyWindow(window_);
        MSG msg;
        // The queue belongs to the thread and outlives the test. A message left in it, a quit
        // message above all, would reach the next test's loop.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
        programFiles_.reset();
        exchangeEnv_.reset();
        platform::ui::ResetDriver();
        // The base class goes last, as the exchange folder lies below its root.
        PlatformRootTest::TearDown();
    }

    static bool IsRunning(unsigned pid)
    {
        // A reaped or zombie host is over.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The stat line reads "pid (name) state ...", and the name may itself hold blanks or
        // parentheses, so the last ')' is the one to count from. In "42 (a) b) Z 1" the state is
        // the Z two places after it. A process that has gone gives an empty text and so false.
        std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    static COPYDATASTRUCT HandOver(const std::u16string& text, DWORD bytes)
    {
        // The structure only points at the text, so the text must outlive it: keep it in a
        // variable, not in a temporary. The separate byte count lets a case claim another size
        // than the text has.
        return COPYDATASTRUCT{outlookexpress::kOELaunchDataGuard, bytes, const_cast<char16_t*>(text.data())};
    }
    static COPYDATASTRUCT HandOver(const std::u16string& text)
    {
        // The size is in bytes, two for each code unit: the 15 units of "/eml:/tmp/a.eml" give 30.
        return HandOver(text, static_cast<DWORD>(text.size() * 2));
    }

    // The host started last: the one whose folder is new since `before`.
    std::optional<unsigned> NewHost(const std::vector<unsigned>& before)
    {
        // `before` must be read ahead of the start, or the new host is already in it and the wait
        // is for one too many. Hosts that have ended stay listed, so this also works after the
        // launcher has returned.
        if (!exchange_->WaitForHosts(before.size() + 1)) return std::nullopt;
        for (unsigned host : exchange_->Hosts())
            if (std::find(before.begin(), before.end(), host) == before.end()) return host;
        return std::nullopt;
    }

    std::shared_ptr<ScriptedDriver> driver_;
    // The recorder holds a pointer to this vector and writes each box as "title: text".
    std::vector<std::string> boxes_;
    // Optional, because these three can be built only in SetUp, once the root is there.
    std::optional<oehost::Exchange> exchange_;
    std::optional<ScopedEnv> exchangeEnv_;
    std::optional<ScopedEnv> programFiles_;
    HWND window_ = nullptr;
};

// Covers the two ways in: a command line loses its program path and keeps the rest as typed,
// quotes included, while a hand-over is taken or refused as a whole.
TEST_F(LauncherTest, CommandLinesAndHandOversBecomeArguments)
{
    struct Line {
        const char16_t* line;
        const char16_t* parameters;
    } lines[] = {
        {u"/opt/KrOEPlugin", u""},
        {u"\"/opt/KrOEPlugin\"", u""},
        {u"/opt/KrOEPlugin /eml:/tmp/a.eml", u"/eml:/tmp/a.eml"},
        {u"\"/opt/Kr OEPlugin\" /eml:\"/tmp/a b.eml\" x", u"/eml:\"/tmp/a b.eml\" x"},
        {u"\"/opt/KrOEPlugin\"  two", u" two"},  // only the one blank after the path goes
    };
    for (const Line& l : lines) EXPECT_EQ(outlookexpress::LaunchParametersFromCommandLine(l.line), l.parameters);

    // Blanks are accepted since the whole text becomes one argument, and the prefix may be in
    // either case. A line break is refused as a control character, and an empty text because it
    // has no prefix.
    struct Text {
        const char16_t* text;
        bool accepted;
    } texts[] = {
        {u"/mailurl:mailto:bob@example.test", true},
        {u"/eml:/home/alice/a message.eml", true},
        {u"/EML:/tmp/a.eml", true},
        {u"/eml:/tmp/a.eml\" /other", false},  // a quote would end the argument
        {u"/mailurl:mailto:x\n/eml:y", false},
        {u"/newsurl:news:x", false},
        {u"mailto:bob@example.test", false},
        {u"", false},
    };
    for (const Text& t : texts)
        EXPECT_EQ(outlookexpress::IsAcceptableHandOver(t.text), t.accepted) << platform::U8(t.text);
}

// Each case does something to a fresh launcher, then checks what still waits and whether a host
// was started, and with which arguments.
TEST_F(LauncherTest, HandOversWaitForTheNextStartRequest)
{
    const std::u16string a = u"/eml:/tmp/a.eml";
    const std::u16string b = u"/mailurl:mailto:bob@example.test";
    const std::u16string crafted = u"/eml:x\" /other";
    // "/eml:/" is 6 units, so the text is exactly kParametersCapacity units long, the most that
    // fits.
    const std::u16string longest = u"/eml:/" + std::u16string(OELauncher::kParametersCapacity - 6, u'x');
    struct Case {
        const char* what;
        std::function<void(OELauncher&)> handOver;
        std::u16string waiting;
        std::optional<std::vector<std::string>> started;  // the new host's arguments; none: no start
    };
    std::vector<Case> cases = {
        {"first guard wrong",
         [&](OELauncher& l) {
             COPYDATASTRUCT cds = HandOver(a);
             EXPECT_FALSE(l.OnCopyData(outlookexpress::kOELaunchGuard + 1, &cds));
         },
         u"", std::nullopt},
        {"second guard wrong",
         [&](OELauncher& l) {
             COPYDATASTRUCT cds = HandOver(a);
             // The first guard's value in the second one's place: each place accepts only its own.
             cds.dwData = outlookexpress::kOELaunchGuard;
             EXPECT_FALSE(l.OnCopyData(outlookexpress::kOELaunchGuard, &cds));
         },
         u"", std::nullopt},
        {"odd byte count",
         [&](OELauncher& l) {
             // 29 bytes instead of 30 hold 14 whole units, so the final "l" is lost and
             // "/eml:/tmp/a.em" waits.
             COPYDATASTRUCT cds = HandOver(a, static_cast<DWORD>(a.size() * 2 - 1));
             EXPECT_TRUE(l.OnCopyData(outlookexpress::kOELaunchGuard, &cds));
         },
         a.substr(0, a.size() - 1), std::nullopt},
        {"the longest",
         [&](OELauncher& l) {
             COPYDATASTRUCT cds = HandOver(longest);
             EXPECT_TRUE(l.OnCopyData(outlookexpress::kOELaunchGuard, &cds));
         },
         longest, std::nullopt},
        {"one unit too long",
         [&](OELauncher& l) {
             // A text that fits goes first, so the empty result shows that one too long also
             // clears what was waiting.
             COPYDATASTRUCT first = HandOver(a);
             l.OnCopyData(outlookexpress::kOELaunchGuard, &first);
             std::u16string tooLong = longest + u"x";
             COPYDATASTRUCT cds = HandOver(tooLong);
             EXPECT_TRUE(l.OnCopyData(outlookexpress::kOELaunchGuard, &cds));
         },
         u"", std::nullopt},
        {"two hand-overs, then a start",
         [&](OELauncher& l) {
             // The later hand-over replaces the earlier one, and the start uses it up: nothing
             // waits afterwards.
             COPYDATASTRUCT first = HandOver(a);
             COPYDATASTRUCT second = HandOver(b);
             l.OnCopyData(outlookexpress::kOELaunchGuard, &first);
             l.OnCopyData(outlookexpress::kOELaunchGuard, &second);
             EXPECT_EQ(l.WaitingParameters(), b);
             EXPECT_TRUE(l.OnStartRequest());
         },
         u"", std::vector<std::string>{platform::U8(b)}},
        {"a start without hand-over", [&](OELauncher& l) { EXPECT_TRUE(l.OnStartRequest()); }, u"",
         std::vector<std::string>{}},
        {"a crafted hand-over",
         [&](OELauncher& l) {
             // The quote makes the text unacceptable as an argument. It still waits after the
             // hand-over, but the start drops it and opens the host with no arguments.
             COPYDATASTRUCT cds = HandOver(crafted);
             l.OnCopyData(outlookexpress::kOELaunchGuard, &cds);
             EXPECT_TRUE(l.OnStartRequest());
         },
         u"", std::vector<std::string>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OELauncher launcher(window_, GetCurrentProcessId(), kHooks);
        // Read before the case acts, since the case may itself start a host.
        std::vector<unsigned> before = exchange_->Hosts();
        c.handOver(launcher);
        EXPECT_EQ(launcher.WaitingParameters(), c.waiting);
        // No value means that no host may start; an empty list means that one starts without
        // arguments.
        if (c.started) {
            std::optional<unsigned> host = NewHost(before);
            ASSERT_TRUE(host);
            EXPECT_EQ(exchange_->Arguments(*host), *c.started);
            exchange_->Command(*host, "quit");
        } else {
            EXPECT_EQ(exchange_->Hosts(), before);
        }
    }
}

// The counter follows the hosts the launcher watches, and each may lower it once, whether its
// detach message or its end comes first.
TEST_F(LauncherTest, CountsAtMostTwoAndCountsEachDownOnce)
{
    OELauncher launcher(window_, GetCurrentProcessId(), kHooks);
    ASSERT_TRUE(launcher.LaunchAndHookOE({}));
    std::optional<unsigned> first = NewHost({});
    ASSERT_TRUE(first);
    ASSERT_TRUE(launcher.LaunchAndHookOE({}));
    std::optional<unsigned> second = NewHost({*first});
    ASSERT_TRUE(second);
    EXPECT_EQ(launcher.Counter(), 2);
    // A third still running after 100 ms is ended and not counted.
    ASSERT_TRUE(launcher.LaunchAndHookOE({}));
    EXPECT_EQ(launcher.Counter(), 2);
    // The third host was not hooked either.
    EXPECT_EQ(g_hooked, 2);

    // Starts at -1 so that the 0 checked at the end must have come from Pump.
    int code = -1;
    // The steps run in order on one launcher, each building on the count before it: 2, 2, 1, 1, 0
    // after the first, which leaves it at 2.
    struct Step {
        const char* what;
        std::function<void()> act;
        int counter;
    } steps[] = {
        {"detach with the launcher's own id", [&] { launcher.OnDetach(GetCurrentProcessId()); }, 2},
        {"detach of a process never started", [&] { launcher.OnDetach(1); }, 2},
        // The first host ends without a word: its end counts it down.
        {"first host ends",
         [&] {
             exchange_->Command(*first, "quit");
             // Pump handles the host's end, so it is called until the count moves. The loop also
             // stops when Pump returns false.
             while (launcher.Counter() == 2 && launcher.Pump(nullptr, &code)) {}
         },
         1},
        {"its late detach message", [&] { launcher.OnDetach(*first); }, 1},
        // The second says it is ending first: its end later does not count again.
        {"second host's detach", [&] { launcher.OnDetach(*second); }, 0},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(launcher.Counter(), step.counter) << step.what;
    }
    // At 0 the loop ends.
    EXPECT_FALSE(launcher.Pump(nullptr, &code));
    EXPECT_EQ(code, 0);
    // Only the test's call said that this host was ending; the process itself still runs.
    exchange_->Command(*second, "quit");
}

// Runs RunLauncher whole, from command line to exit code, with the environment and the open
// windows or mutex that each case sets up.
TEST_F(LauncherTest, MainFunction)
{
    fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path drive = root().path() / "drive";
    fs::create_directories(drive / "Program Files");
    // Makes the test host reachable through SystemDrive, for the case in which ProgramFiles is not
    // set.
    fs::create_directory_symlink(bin / "oehost" / "Outlook Express", drive / "Program Files" / "Outlook Express");
    // A program where a command line split at the blank of "Program Files" would find one.
    fs::path decoy = drive / "Program";
    // If it is ever run, the script leaves "Program.ran" beside itself, which each case looks for
    // at its end.
    std::ofstream(decoy) << "#!/bin/sh\ntouch \"$0.ran\"\n";
    fs::permissions(decoy, fs::perms::owner_all);
    const std::string kNotSet = "Orvanta Postvane: Environment variable SystemDrive is not set";
    // The text is string 104 of launcher_resources.h, after the box's title.
    const std::string kStillOpen =
        "Orvanta Postvane: There are some Outlook Express windows still open. Please close all windows before "
        "relaunching Outlook Express.";
    struct Case {
        const char* what;
        std::u16string commandLine;
        std::optional<std::string> programFiles;  // unset: the test host's folder
        std::optional<std::string> systemDrive;
        std::function<HANDLE()> before;  // what is there already (a handle to close after)
        int exitCode;
        std::vector<std::string> boxes;
        std::optional<std::vector<std::string>> started;
    };
    std::string hosts = (bin / "oehost").string();
    // On a command line quotes group and blanks separate, so /eml:"/tmp/a b.eml" /x arrives as two
    // arguments, unlike a hand-over. Only a launcher already running gives exit code 1, and
    // without a box; a missing variable or an open window gives a box and 0.
    std::vector<Case> cases = {
        {"no arguments", u"/opt/KrOEPlugin", hosts, std::nullopt, nullptr, 0, {}, std::vector<std::string>{}},
        {"quoted path, no arguments",
         u"\"/opt/Kr OEPlugin\"",
         hosts,
         std::nullopt,
         nullptr,
         0,
         {},
         std::vector<std::string>{}},
        {"arguments",
         u"/opt/KrOEPlugin /eml:\"/tmp/a b.eml\" /x",
         hosts,
         std::nullopt,
         nullptr,
         0,
         {},
         std::vector<std::string>{"/eml:/tmp/a b.eml", "/x"}},
        {"quoted path and arguments",
         u"\"/opt/Kr OEPlugin\" /mailurl:mailto:bob@example.test",
         hosts,
         std::nullopt,
         nullptr,
         0,
         {},
         std::vector<std::string>{"/mailurl:mailto:bob@example.test"}},
        {"no ProgramFiles: SystemDrive",
         u"/opt/KrOEPlugin",
         std::nullopt,
         drive.string(),
         nullptr,
         0,
         {},
         std::vector<std::string>{}},
        {"neither", u"/opt/KrOEPlugin", std::nullopt, std::nullopt, nullptr, 0, {kNotSet}, std::nullopt},
        {"another launcher runs",
         u"/opt/KrOEPlugin",
         hosts,
         std::nullopt,
         [] { return CreateMutexW(nullptr, TRUE, u"QuillexMainBinary"); },
         1,
         {},
         std::nullopt},
        {"a main window is open",
         u"/opt/KrOEPlugin",
         hosts,
         std::nullopt,
         [] { return static_cast<HANDLE>(oehost::CreateMainWindow()); },
         0,
         {kStillOpen},
         std::nullopt},
        {"a note window is open",
         u"/opt/KrOEPlugin",
         hosts,
         std::nullopt,
         [] { return static_cast<HANDLE>(oehost::CreateNoteWindow(oehost::NoteKind::Read)); },
         0,
         {kStillOpen},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        // Overrides the fixture's ProgramFiles for this case only and puts it back at the end of
        // the turn.
        ScopedEnv programFiles("ProgramFiles", c.programFiles);
        ScopedEnv systemDrive("SystemDrive", c.systemDrive);
        HANDLE there = c.before ? c.before() : nullptr;
        std::vector<unsigned> before = exchange_->Hosts();
        // The started host is ended once the launcher has counted and hooked it, which ends the
        // launcher's loop.
        int hooked = g_hooked;
        // RunLauncher does not return while its host runs, so another thread has to end the host.
        std::thread ender([&] {
            if (!c.started) return;
            std::optional<unsigned> host = NewHost(before);
            oehost::Exchange::Wait(10000, [&] { return g_hooked > hooked; });
            if (host) exchange_->Command(*host, "quit");
        });
        int code = outlookexpress::RunLauncher(nullptr, c.commandLine, kHooks);
        // The launcher's window, destroyed at the end, posted its quit message here.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
        // Joined before this turn's variables, which the thread uses by reference, go out of
        // scope.
        ender.join();
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(boxes_, c.boxes);
        std::vector<unsigned> after = exchange_->Hosts();
        if (c.started) {
            ASSERT_EQ(after.size(), before.size() + 1);
            std::optional<unsigned> host = NewHost(before);
            ASSERT_TRUE(host);
            EXPECT_EQ(exchange_->Arguments(*host), *c.started);
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_FALSE(fs::exists(drive / "Program.ran"));
        // The handle may be a window or a mutex, and each is released in its own way. Left behind,
        // either would stop the next case's launcher from starting a host.
        if (there && IsWindow(static_cast<HWND>(there))) {
            DestroyWindow(static_cast<HWND>(there));
        } else if (there) {
            CloseHandle(there);
        }
    }
}

}  // namespace
