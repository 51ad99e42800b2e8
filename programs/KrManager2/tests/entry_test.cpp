// Program entry: one instance per user, the start modes, the messages between instances, the
// hidden main window with its tray icon and menu, and the help path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "../ManagerWindows.h"
#include "baselib/KrBase.h"
#include "manager_fixture.h"
#include "platform/core_library.h"
#include "platform/core_testaccount.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/logging.h"
#include "platform/shell.h"

namespace {

using mgrtest::Script;
using mgrtest::TheScript;
using platform::ui::Match;
using platform::ui::WindowView;

// A top-level window of "another program" that records the registered messages it receives.
struct Listener {
    HWND hwnd = nullptr;
    std::vector<std::pair<UINT, WPARAM>> got;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
    {
        auto* self = reinterpret_cast<Listener*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && m >= 0xC000) self->got.emplace_back(m, wp);
        return DefWindowProcW(hwnd, m, wp, lp);
    }
    Listener()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Proc;
        wc.lpszClassName = u"ManagerTestListener";
        RegisterClassExW(&wc);
        hwnd = CreateWindowExW(0, u"ManagerTestListener", u"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                               nullptr);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Listener() { DestroyWindow(hwnd); }
    void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
};

std::vector<std::u16string> Args(std::initializer_list<const char16_t*> words)
{
    std::vector<std::u16string> args{u"/opt/kr/KrManager2"};
    for (const char16_t* w : words) args.emplace_back(w);
    return args;
}

class EntryTest : public mgrtest::ManagerTest {
protected:
    // Runs a first instance on a thread of its own; Finish waits for its exit code.
    void Start(std::vector<std::u16string> args)
    {
        result_ = std::async(std::launch::async, [args] { return krmanager::ManagerMain(args); });
    }
    int Finish()
    {
        EXPECT_EQ(result_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result_.get();
    }
    // The manager's tray icon once it is there.
    platform::NotifyIconView WaitForIcon()
    {
        for (int i = 0; i < 2000; ++i) {
            auto icons = platform::NotifyIcons();
            if (!icons.empty()) return icons.front();
            Sleep(5);
        }
        ADD_FAILURE() << "no tray icon";
        return {};
    }
    void Quit() { PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(krmanager::kQuitMessageName), 0, 0); }
    std::future<int> result_;
};

// Clear content that a program of the suite left in a temporary when it was killed is gone once the
// manager has started; a living program's stays.
TEST_F(EntryTest, TheStartRemovesTheTemporaryOfAKilledProgram)
{
    const platform::testing::KilledAndLivingHolders held;
    ASSERT_TRUE(held.Ready());
    TheScript().identities = {{u"alice@example.test", {{u"example.test", u"", true, 200000, false, true}}}};
    Start(Args({u"startup"}));
    WaitForIcon();
    EXPECT_TRUE(held.KilledOnesGone());
    EXPECT_TRUE(held.LivingOneKept());
    Quit();
    Finish();
}

// The records folder of temporaries a link: what the manager opens could not be swept after a
// crash, so a first instance tells the platform's reason in a box of its own and ends with a
// failure before any session, window or sweep; the user's own folder with another mode is put right.
TEST_F(EntryTest, WhereTemporariesAreRefusedTheManagerSaysWhyAndDoesNotStart)
{
    std::filesystem::path state;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &state), ERROR_SUCCESS);
    const std::filesystem::path records = state / "temporaries", elsewhere = root().path() / "elsewhere";
    std::filesystem::remove_all(records);
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(state);
    std::filesystem::create_directory_symlink(elsewhere, records);
    TheScript().identities = {{u"alice@example.test", {{u"example.test", u"", true, 200000, false, true}}}};
    platform::logging::StartCapture();
    Start(Args({u"startup"}));
    // A start that went on anyway is ended, so that the test tells it rather than wait for it.
    if (result_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) Quit();
    EXPECT_EQ(Finish(), 1);
    const auto logged = platform::logging::TakeCaptured();
    platform::logging::StopCapture();
    const std::u16string reason =
        u"Temporaries are refused: the records folder " + platform::U16(records.string()) + u" is a link.";
    EXPECT_EQ(Boxes(),
              std::vector<std::u16string>{reason + u"\n\nThe Orvanta Encryption Manager does not start: what it "
                                                   u"opens could leave clear content where no later start removes "
                                                   u"it.  Make that folder a private folder of your own, not a link, "
                                                   u"and try again."});
    EXPECT_TRUE(TheScript().calls.empty());  // no session was started
    EXPECT_TRUE(platform::NotifyIcons().empty());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const platform::logging::Record& line) {
        return line.text.find("The manager does not start: " + platform::U8(reason)) != std::string::npos;
    }));

    std::filesystem::remove(records);
    std::filesystem::create_directory(records);
    std::filesystem::permissions(records, std::filesystem::perms(0750));
    Start(Args({u"startup"}));
    WaitForIcon();
    EXPECT_EQ(std::filesystem::status(records).permissions(), std::filesystem::perms::owner_all);
    Quit();
    Finish();
    EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(EntryTest, ASecondInstanceHandsItsModeOverAndExits)
{
    HANDLE running = CreateMutexW(nullptr, TRUE, krmanager::kInstanceName);
    ASSERT_NE(running, nullptr);
    const UINT show = RegisterWindowMessageW(krmanager::kInstanceName);
    const UINT quit = RegisterWindowMessageW(krmanager::kQuitMessageName);
    struct Row {
        std::vector<std::u16string> args;
        int exit;
        UINT message;  // 0: nothing posted
        WPARAM mode;
    };
    const Row rows[] = {
        {Args({u"quit"}), 0, quit, 0},
        {Args({u"silent"}), 0, 0, 0},
        {Args({u"startup"}), 0, 0, 0},
        {Args({u"postinstall"}), 0, 0, 0},
        {Args({u"support"}), 1, show, 4},
        {Args({u"about"}), 1, show, 5},
        {Args({u"about", u"support"}), 1, show, 4},
        {Args({u"enrollments"}), 1, show, 2},
        {Args({u"newenrollment"}), 1, show, 3},
        {Args({u"safelist"}), 1, show, 6},
        {Args({}), 1, show, 2},
        {Args({u"Support"}), 1, show, 2},
        {Args({u"/support"}), 1, show, 2},
        {Args({u"silent", u"support"}), 1, show, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(mgrtest::U8(row.args.size() > 1 ? row.args[1] : u"(none)"));
        Listener listener;
        EXPECT_EQ(krmanager::ManagerMain(row.args), row.exit);
        listener.Pump();
        if (row.message) {
            ASSERT_EQ(listener.got.size(), 1u);
            EXPECT_EQ(listener.got[0].first, row.message);
            EXPECT_EQ(listener.got[0].second, row.mode);
        } else {
            EXPECT_TRUE(listener.got.empty());
        }
    }
    EXPECT_TRUE(TheScript().calls.empty());  // no session was started
    CloseHandle(running);
}

TEST_F(EntryTest, QuitWithoutARunningInstanceExitsAtOnce)
{
    Listener listener;
    EXPECT_EQ(krmanager::ManagerMain(Args({u"quit"})), 0);
    listener.Pump();
    EXPECT_TRUE(listener.got.empty());
    EXPECT_TRUE(TheScript().calls.empty());
    EXPECT_TRUE(platform::NotifyIcons().empty());
}

TEST_F(EntryTest, TheFirstRunRuleAndTheOrderOfTheModeWords)
{
    struct Row {
        std::vector<std::u16string> args;
        DWORD machineRun, userRun;
        int mode;
        DWORD userRunAfter;
    };
    const Row rows[] = {
        {Args({}), 0, 0, krmanager::kModeWizard, 1},
        {Args({u"startup"}), 0, 0, krmanager::kModeWizard, 1},
        {Args({u"Support"}), 0, 0, krmanager::kModeWizard, 1},
        {Args({}), 1, 0, krmanager::kModeIdentities, 0},
        {Args({u"postinstall"}), 1, 0, krmanager::kModeSilent, 0},
        {Args({}), 0, 1, krmanager::kModeIdentities, 1},
        {Args({u"startup"}), 0, 1, krmanager::kModeSilent, 1},
        {Args({u"about", u"support"}), 0, 0, krmanager::kModeSupport, 0},
        {Args({u"safelist", u"newenrollment"}), 0, 0, krmanager::kModeWizard, 0},
        {Args({u"enrollments", u"silent"}), 0, 0, krmanager::kModeSilent, 0},
    };
    for (const Row& row : rows) {
        KrBase::DeleteUserRegistryValue(krmanager::kUserKey, u"run");
        KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"run", row.machineRun);
        if (row.userRun) KrBase::SetUserRegistryDword(krmanager::kUserKey, u"run", row.userRun);
        std::set<std::u16string> words(row.args.begin(), row.args.end());
        EXPECT_EQ(krmanager::ChooseStartMode(words), row.mode);
        EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"run", 0), row.userRunAfter);
    }
}

TEST_F(EntryTest, AFirstStartWithoutIdentityOpensTheWizardAndQuitRemovesTheIcon)
{
    KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"MessageStorageMode", 2);
    driver->Expect(Match::Caption(u"Orvanta Encryption Manager"));
    Start(Args({}));
    auto wizard = driver->WaitForWindow(Match::Caption(u"Orvanta Encryption Manager"));
    ASSERT_TRUE(wizard);
    ASSERT_NE(wizard->Control(1037), nullptr);
    EXPECT_EQ(wizard->Control(1037)->text, u"Welcome to Orvanta Encryption!");
    const auto icon = WaitForIcon();
    EXPECT_EQ(icon.tip, u"Orvanta Encryption Manager");
    EXPECT_EQ(icon.callbackMessage, static_cast<UINT>(WM_USER));
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"MessageStorageMode", 0), 2u);
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"run", 0), 1u);
    platform::ui::PressId(wizard->hwnd, IDCANCEL);
    driver->WaitGone(wizard->hwnd);
    Quit();
    EXPECT_EQ(Finish(), 1);
    EXPECT_TRUE(platform::NotifyIcons().empty());
    const std::vector<std::string> start = {"ComponentID KRCEM/4.6.3.1", "SetupKrLogging", "BeginSession"};
    ASSERT_GE(TheScript().calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(TheScript().calls.begin(), TheScript().calls.begin() + 3), start);
}

TEST_F(EntryTest, AUserWithIdentitiesGetsTheTrayOnlyAndRunningInstancesAnswerMessagesAndTheMenu)
{
    TheScript().identities = {{u"alice@example.test", {{u"example.test", u"", true, 200000, false, true}}}};
    KrBase::SetUserRegistryDword(krmanager::kUserKey, u"MessageStorageMode", 5);
    Start(Args({u"newenrollment"}));
    const auto icon = WaitForIcon();
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"MessageStorageMode", 0), 5u);

    // The same word from another instance opens the wizard in its add-an-identity form.
    driver->Expect(Match::Caption(u"Orvanta Encryption Manager"));
    EXPECT_EQ(krmanager::ManagerMain(Args({u"newenrollment"})), 1);
    auto wizard = driver->WaitForWindow(Match::Caption(u"Orvanta Encryption Manager"));
    ASSERT_TRUE(wizard && wizard->Control(1037));
    EXPECT_EQ(wizard->Control(1037)->text, u"Add an Identity");
    platform::ui::PressId(wizard->hwnd, IDCANCEL);
    driver->WaitGone(wizard->hwnd);

    // Explorer restarts: the icon comes back.
    platform::RestartTaskbar();
    WaitForIcon();

    // The tray menu's About and Help, then a double click on the icon.
    driver->QueueMenu(platform::ui::ScriptedDriver::Choose(krmanager::kTrayAbout));
    ASSERT_TRUE(platform::ClickNotifyIcon(icon.hwnd, 0, WM_RBUTTONUP));
    auto about = driver->WaitForWindow(Match::Caption(u"Orvanta Encryption Manager"));
    ASSERT_TRUE(about);
    for (int i = 0; i < 200 && !platform::ui::Snapshot(about->hwnd).Control(16006); ++i) Sleep(5);
    EXPECT_EQ(platform::ui::Snapshot(about->hwnd).Control(16006)->text, u"Version v4.6.3 (4.6.3.1)");

    platform::ClearLaunchJournal();
    // The help viewer of the system folder by its own path, the help text one argument whatever
    // blanks the installation folder holds.
    KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"HubvaneResourcesInstallDir", u"/opt/Orvanta Suite/res");
    driver->QueueMenu(platform::ui::ScriptedDriver::Choose(krmanager::kTrayHelp));
    ASSERT_TRUE(platform::ClickNotifyIcon(icon.hwnd, 0, WM_RBUTTONUP));
    std::vector<platform::LaunchRecord> launches;
    for (int i = 0; i < 400 && launches.empty(); ++i, Sleep(5)) launches = platform::ReadLaunchJournal();
    ASSERT_EQ(launches.size(), 1u);
    char16_t system[1024] = {};
    EXPECT_EQ(launches[0].source, u"CreateProcessW");
    EXPECT_EQ(launches[0].argv,
              (std::vector<std::u16string>{std::u16string(system, GetSystemDirectoryW(system, 1024)) + u"/hh.exe",
                                           u"/opt/Orvanta Suite/res/Orvanta_Encryption_Help.chm::/Welcome.htm"}));
    EXPECT_EQ(launches[0].directory, u"/opt/Orvanta Suite/res");
    // Where the viewer does not start, the person is told where the help would be.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    std::u16string told;
    driver->Queue(Match::MessageBox(), [&told](const WindowView& v) {
        told = v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u"";
        platform::ui::PressId(v.hwnd, IDOK);
    });
    driver->QueueMenu(platform::ui::ScriptedDriver::Choose(krmanager::kTrayHelp));
    ASSERT_TRUE(platform::ClickNotifyIcon(icon.hwnd, 0, WM_RBUTTONUP));
    for (int i = 0; i < 400 && told.empty(); ++i) Sleep(5);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    EXPECT_EQ(told,
              u"Help cannot be shown: the help file '/opt/Orvanta Suite/res/Orvanta_Encryption_Help.chm' is "
              u"not installed on this computer.  Ask your administrator for the help of Orvanta Encryption.");

    ASSERT_TRUE(platform::ClickNotifyIcon(icon.hwnd, 0, WM_LBUTTONDBLCLK));
    for (int i = 0; i < 200 && !platform::ui::Snapshot(about->hwnd).Control(1019); ++i) Sleep(5);
    const auto identities = platform::ui::Snapshot(about->hwnd);
    ASSERT_NE(identities.Control(1019), nullptr);
    EXPECT_EQ(identities.Control(1019)->items.size(), 1u);

    driver->QueueMenu(platform::ui::ScriptedDriver::Choose(krmanager::kTrayQuit));
    ASSERT_TRUE(platform::ClickNotifyIcon(icon.hwnd, 0, WM_RBUTTONUP));
    EXPECT_EQ(Finish(), 1);
    EXPECT_TRUE(platform::NotifyIcons().empty());
}

// A driver that plays a person with no notification area, as on a terminal.
class NoTrayDriver final : public platform::ui::ScriptedDriver {
public:
    bool ReachesNotificationArea() const override { return false; }
};

// Where the person cannot click the icon, the manager lives only while it shows them a window: it
// ends with the window its start showed, saying by its exit status how that ended; a start that
// would show nothing ends at once. The first setup's wizard ends 0 with a new identity in the store,
// 3 cancelled, 1 on its error page.
TEST_F(EntryTest, WithoutANotificationAreaTheManagerEndsWithTheWindowItShowed)
{
    auto person = [] {
        auto terminal = std::make_shared<NoTrayDriver>();
        terminal->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        platform::ui::SetDriver(terminal);
        return terminal;
    };
    auto terminal = person();
    const Match manager = Match::Caption(u"Orvanta Encryption Manager");
    const mgrtest::Identity alice{u"alice@example.test", {{u"example.test", u"", true, 200000, false, true}}};

    // Its exit status; one that does not end by itself is told to quit (and fails the test).
    auto ended = [&](std::initializer_list<const char16_t*> words, const std::function<void()>& person = {}) {
        Start(Args(words));
        if (person) person();
        const bool itself = result_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!itself) Quit();
        EXPECT_TRUE(itself) << "the manager did not end";
        return Finish();
    };
    TheScript().identities = {alice};
    EXPECT_EQ(ended({u"silent"}), 0);
    // The wizard asked for is not shown to a user with an identity: nothing was added.
    EXPECT_EQ(ended({u"newenrollment"}), 1);
    EXPECT_TRUE(platform::NotifyIcons().empty());
    // The sheet is modeless: the person closes it from here, as the console's reader would.
    for (bool closeBox : {false, true}) {
        EXPECT_EQ(ended({u"about"},
                        [&] {
                            auto sheet = terminal->WaitForWindow(manager);
                            ASSERT_TRUE(sheet);
                            EXPECT_TRUE(closeBox ? platform::ui::Close(sheet->hwnd)
                                                 : platform::ui::PressId(sheet->hwnd, IDCANCEL));
                        }),
                  0);
        EXPECT_TRUE(platform::NotifyIcons().empty());
    }

    struct Row {
        bool cancel;
        tagEnrollmentResult result;
        int exit;
    };
    for (const Row& row : {Row{true, ENROLL_RESULT_FINISHED, 3}, Row{false, ENROLL_RESULT_STOPPED_ERROR, 1},
                           Row{false, ENROLL_RESULT_FINISHED, 0}}) {
        TheScript().identities.clear();
        TheScript().enrollResult = row.result;
        terminal = person();
        terminal->Rule(manager, [&](const WindowView& v) {
            auto visible = [&](int id) { return v.Control(id) && v.Control(id)->visible; };
            if (row.cancel) {
                platform::ui::PressId(v.hwnd, IDCANCEL);
            } else if (visible(1037)) {
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            } else if (visible(1030) && v.Control(1030)->text.empty()) {
                platform::ui::SetText(
                    GetDlgItem(reinterpret_cast<HWND>(SendMessageW(v.hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)), 1030),
                    u"alice@example.test");
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            } else if (visible(1042)) {
                // The session's enrolment put the identity in the store.
                if (row.result == ENROLL_RESULT_FINISHED) TheScript().identities = {alice};
                platform::ui::PressId(v.hwnd, ID_WIZFINISH);
            }
        });
        EXPECT_EQ(ended({u"newenrollment"}), row.exit);
        EXPECT_TRUE(platform::NotifyIcons().empty());
    }
}

// A first start whose sign-in in the browser added no identity (refused, given up): the person is
// told so over the manager's window, with Retry running the wizard again; Cancel ends it as not
// done, and the next start without a word is a first start again, so its wizard shows, not an
// empty sheet. The browser here is a program that signs nobody in.
TEST_F(EntryTest, ASignInThatAddedNoIdentityIsToldWithRetryAndTheFirstStartStaysFirst)
{
    auto terminal = std::make_shared<NoTrayDriver>();
    terminal->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    platform::ui::SetDriver(terminal);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    KrBase::SetUserRegistryString(u"Software\\Classes\\http\\shell\\open\\command", u"", u"/bin/false \"%1\"");
    const Match manager = Match::Caption(u"Orvanta Encryption Manager");
    const mgrtest::Identity alice{u"alice@example.test", {{u"example.test", u"", true, 200000, false, true}}};
    TheScript().enrollResult = ENROLL_RESULT_PENDING_AUTH;
    TheScript().enrollUrl = u"https://sign.test/form?id=1";
    struct Row {
        std::vector<int> answers;  // to the boxes, in turn
        bool addedAtLast;          // the last wizard's sign-in adds the identity
        int exit;
        DWORD runAfter;
    };
    for (const Row& row : {Row{{IDCANCEL}, false, 1, 0}, Row{{IDRETRY}, true, 0, 1}}) {
        TheScript().identities.clear();
        KrBase::SetUserRegistryDword(krmanager::kUserKey, u"run", 0);
        int wizards = 0;
        std::vector<std::u16string> told;
        terminal->Rule(manager, [&](const WindowView& v) {
            if (v.messageBox) {
                told.push_back(v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u"");
                const std::size_t turn = told.size() - 1;
                platform::ui::PressId(v.hwnd, turn < row.answers.size() ? row.answers[turn] : IDCANCEL);
                return;
            }
            auto visible = [&](int id) { return v.Control(id) && v.Control(id)->visible; };
            if (visible(1037)) {
                ++wizards;
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            } else if (visible(1030) && v.Control(1030)->text.empty()) {
                platform::ui::SetText(
                    GetDlgItem(reinterpret_cast<HWND>(SendMessageW(v.hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)), 1030),
                    u"alice@example.test");
                platform::ui::PressId(v.hwnd, ID_WIZNEXT);
            } else if (visible(1042)) {
                if (row.addedAtLast && wizards == static_cast<int>(row.answers.size()) + 1)
                    TheScript().identities = {alice};
                platform::ui::PressId(v.hwnd, ID_WIZFINISH);
            }
        });
        Start(Args({}));
        const bool itself = result_.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!itself) Quit();
        ASSERT_TRUE(itself) << "the manager did not end";
        EXPECT_EQ(Finish(), row.exit);
        EXPECT_EQ(wizards, static_cast<int>(row.answers.size()) + (row.addedAtLast ? 1 : 0));
        ASSERT_EQ(told.size(), row.answers.size());
        EXPECT_EQ(told[0],
                  u"No identity was added: the key server did not accept the sign-in, or the sign-in was given "
                  u"up.\r\n\r\nClick Retry to enter your identity again and sign in anew, or Cancel to stop.");
        EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"run", 0), row.runAfter);
        EXPECT_EQ(krmanager::ChooseStartMode({}) == krmanager::kModeWizard, row.runAfter == 0);
    }
    platform::ClearLaunchJournalModeSetting();
}

// The wizard cancelled while its enrolment talks to the key server: the enrolment goes on behind
// it, but the manager, which ends with the wizard where nobody reaches its icon, cancels that
// exchange and waits for the enrolment before it returns (the process's clean-up would otherwise
// take the network library from under it).
TEST_F(EntryTest, AnEnrolmentLeftRunningIsStoppedBeforeTheManagerEnds)
{
    // A server that takes the connection and never answers.
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 4), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    TheScript().enrollTransfer = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/keys";

    auto terminal = std::make_shared<NoTrayDriver>();
    terminal->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    platform::ui::SetDriver(terminal);
    std::atomic<HWND> wizard{nullptr};
    terminal->Rule(Match::Caption(u"Orvanta Encryption Manager"), [&](const WindowView& v) {
        wizard = v.hwnd;
        auto visible = [&](int id) { return v.Control(id) && v.Control(id)->visible; };
        if (visible(1037)) {
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (visible(1030) && v.Control(1030)->text.empty()) {
            platform::ui::SetText(
                GetDlgItem(reinterpret_cast<HWND>(SendMessageW(v.hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)), 1030),
                u"alice@example.test");
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        }
    });
    Start(Args({u"newenrollment"}));
    ASSERT_TRUE(TheScript().WaitFor([] { return TheScript().enrollmentsRunning == 1; }, 20000));
    platform::ui::PressId(wizard.load(), IDCANCEL);
    const bool itself = result_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!itself) Quit();
    EXPECT_TRUE(itself) << "the manager did not end";
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        EXPECT_EQ(script.enrollmentsRunning, 0) << "the manager ended while its enrolment ran";
        EXPECT_EQ(script.enrollmentsEnded, 1);
        EXPECT_EQ(script.enrollTransferError, static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED));
    }
    EXPECT_EQ(Finish(), 3);
    // An exchange left running ends with the server gone, before the test's root does.
    close(server);
    EXPECT_TRUE(TheScript().WaitFor([] { return TheScript().enrollmentsRunning == 0; }, 120000));
}

TEST_F(EntryTest, TheKeyStoreMessageRefreshesTheStorage)
{
    TheScript().identities = {{u"alice@example.test", {{u"example.test", u"", true, 200000, false, true}}}};
    TheScript().refreshMessage = static_cast<LONG>(RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}"));
    Start(Args({u"silent"}));
    WaitForIcon();
    PostMessageW(HWND_BROADCAST, static_cast<UINT>(TheScript().refreshMessage), 0, 0);
    EXPECT_TRUE(TheScript().WaitFor([] {
        for (const auto& c : TheScript().calls)
            if (c == "RefreshStorage") return true;
        return false;
    }));
    Quit();
    EXPECT_EQ(Finish(), 1);
}

// Without its session nothing of the manager works: the person is told which step failed and the
// start ends as a failure, never as a start that worked (no mail server installed, or one whose
// session does not begin).
TEST_F(EntryTest, WithoutASessionTheStartSaysWhyAndFails)
{
    const std::u16string advice =
        u".  Install the suite for this user (its mail server registered, as the installer does) and try again.";
    TheScript().beginSucceeds = false;
    EXPECT_EQ(krmanager::ManagerMain(Args({u"silent"})), 1);
    EXPECT_TRUE(platform::NotifyIcons().empty());
    pluginOverride.reset();
    EXPECT_EQ(krmanager::ManagerMain(Args({u"enrollments"})), 1);
    EXPECT_TRUE(platform::NotifyIcons().empty());
    const std::u16string start = u"The Orvanta Encryption Manager does not start: ";
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{start + u"the mail server's session does not begin" + advice,
                                                    start + u"the mail server cannot be created" + advice}));
}

TEST_F(EntryTest, TheHelpPathComesFromTheInstallSettings)
{
    const char16_t* help = u"SOFTWARE\\Microsoft\\Windows\\Help";
    const char16_t* kit = u"SOFTWARE\\Orvanta\\KrKit";
    KrBase::SetMachineRegistryString(kit, u"Install Directory", u"/opt/kit");
    auto path = krmanager::HelpPath();
    EXPECT_EQ(path.folder, u"/opt/kit");
    EXPECT_EQ(path.parameters,
              u"/opt/kit/Orvanta_Encryption_Help.chm::/Orvanta_Client_Manager_Help.chm::/"
              u"Using_the_Orvanta_Client_Manager.htm");
    KrBase::SetMachineRegistryString(help, u"Orvanta_Encryption_Help.chm", u"/opt/help");
    EXPECT_EQ(krmanager::HelpPath().folder, u"/opt/help");
    KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"HubvaneResourcesInstallDir", u"/opt/res");
    path = krmanager::HelpPath();
    EXPECT_EQ(path.folder, u"/opt/res");
    EXPECT_EQ(path.parameters, u"/opt/res/Orvanta_Encryption_Help.chm::/Welcome.htm");
}

// Where there is no folder for the platform's state (a container's arbitrary user id with no home,
// or a home it cannot write), the manager does not start: the person reads why on the standard
// error (no box can be shown without the platform's folders), it fails, and it ends cleanly under
// the sanitizers (the log shut down before the thread's COM goes).
TEST(ManagerStart, WithNoFolderForThePlatformsStateItSaysWhyAndFails)
{
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "KrManager2").string();
    const uid_t uid = platform::testing::UnknownUserId();
    for (const auto& setup : platform::testing::FolderlessStarts(uid)) {
        for (const char* word : {"startup", "quit"}) {
            SCOPED_TRACE(std::string(setup.what) + ", " + word);
            const auto ended = platform::testing::RunAs(uid, {program, word}, setup.environment);
            if (!ended.skipped.empty()) GTEST_SKIP() << ended.skipped;
            EXPECT_EQ(platform::testing::SanitizerReport(ended.errors), "");
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(ended.output, "");
            EXPECT_EQ(ended.errors.rfind("Orvanta Encryption Manager: " + setup.reason, 0), 0u) << ended.errors;
            EXPECT_NE(ended.errors.find("\n\nThe Orvanta Encryption Manager does not start: it keeps its settings, "
                                        "keys, logs and temporary files in these folders."),
                      std::string::npos)
                << ended.errors;
        }
    }
}

}  // namespace
