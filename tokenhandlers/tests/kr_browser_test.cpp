#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "baselib/KrBase.h"
#include "handler_fixture.h"
#include "platform/kernel.h"
#include "platform/shell.h"

namespace tokentest {
namespace {

// Runs a program to its end; its exit status, or -1.
int RunProgram(const std::vector<std::u16string>& argv)
{
    HANDLE process = platform::SpawnProcess(argv, u"");
    if (!process) return -1;
    DWORD code = 255;
    if (WaitForSingleObject(process, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process, 9);
        code = 254;
    } else {
        GetExitCodeProcess(process, &code);
    }
    CloseHandle(process);
    return static_cast<int>(code);
}

// Whether `condition` holds within a generous bound, looked at again and again meanwhile.
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool SameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal as a person has one (echo on, lines, Ctrl-C, and Ctrl-S and Ctrl-Q that hold and
// release the output), which a program started in it has as its controlling terminal.
class PersonsTerminal {
public:
    PersonsTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        if (const char* name = ::ptsname(master_)) {
            name_ = name;
            slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~PersonsTerminal()
    {
        for (int fd : {master_, slave_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    void Type(const std::string& keys)
    {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    termios State() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    // The bytes of whole lines typed and not read yet.
    int Queued() const
    {
        int n = -1;
        ::ioctl(slave_, FIONREAD, &n);
        return n;
    }
    // Starts `argv` in a session of its own with this terminal as its controlling terminal and
    // standard streams (standard error to the file `errors` when one is named).
    pid_t Start(const std::vector<std::string>& argv, const std::string& errors = {})
    {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawn_file_actions_t actions;
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
        sigset_t none, interrupt;
        sigemptyset(&none);
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        ::posix_spawnattr_setsigmask(&attr, &none);
        ::posix_spawnattr_setsigdefault(&attr, &interrupt);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Opened by a session leader that has no controlling terminal: it becomes that terminal.
        ::posix_spawn_file_actions_addopen(&actions, 0, name_.c_str(), O_RDWR, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
        if (errors.empty())
            ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
        else
            ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        if (::posix_spawn(&child, args[0], &actions, &attr, args.data(), environ) != 0) child = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
        return child;
    }
    // Whether `child` has ended (it is left to be waited for).
    static bool Ended(pid_t child)
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }
    // Gathers what `child` writes to the terminal into `screen` until `text` shows after `from`;
    // false when it ended first or took longer than a generous bound.
    bool ReadUntil(pid_t child, std::string* screen, const std::string& text, std::size_t from = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (screen->find(text, from) == std::string::npos) {
            if (Ended(child) || std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) screen->append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    // What `child` writes to the terminal until it ends (killed when it outlives a generous bound);
    // its wait status.
    int Run(pid_t child, std::string* screen)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (bool ended = false;;) {
            pollfd p{master_, POLLIN, 0};
            while (::poll(&p, 1, ended ? 0 : 100) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;
                screen->append(buf, static_cast<std::size_t>(n));
            }
            if (ended) break;
            ended = Ended(child);
            if (!ended && std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ended = true;
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// The console browser as the user's browser: bob's sign-in address is opened in it, and it signs
// him in with the password from a file.
class KrBrowserTest : public HandlerTest {
protected:
    void TearDown() override
    {
        ::unsetenv("KR_BROWSER_USER");
        ::unsetenv("KR_BROWSER_PASSWORD_FILE");
        ::unsetenv("KR_LAUNCH_JOURNAL");
        HandlerTest::TearDown();
    }
};

TEST_F(KrBrowserTest, StartedAsTheBrowserItSignsBobInWithHisPasswordFile)
{
    const std::u16string program = KrBase::WStringFromUTF8(BesideTests("kr-browser").string());
    ASSERT_EQ(RunProgram({program, u"--register"}), 0);
    // It asks on the terminal: the program that opens a page in it lends it the terminal.
    EXPECT_EQ(KrBase::GetUserRegistryString(u"Software\\Classes\\KrBrowser.htm\\shell\\open", u"Terminal", 64),
              u"true");

    platform::ClearLaunchJournal();
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    // The enrolling program opens the address in the user's browser (journaled here, and started
    // below as the platform would).
    ASSERT_EQ(platform::OpenUrlInBrowser(KrBase::WStringFromUTF8(signIn)), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<std::u16string> browser;
    for (const platform::LaunchRecord& r : platform::ReadLaunchJournal()) {
        if (r.source == u"OpenUrlInBrowser") browser = r.argv;
    }
    ASSERT_EQ(browser, (std::vector<std::u16string>{program, KrBase::WStringFromUTF8(signIn)}));

    const fs::path passwordFile = root().path() / "password";
    ::setenv("KR_BROWSER_USER", "bob@sign.test", 1);
    ::setenv("KR_BROWSER_PASSWORD_FILE", passwordFile.c_str(), 1);
    // The browser's session starts the background agent: journaled, so that none outlives the test.
    ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
    Broadcasts();
    // A wrong password: the district asks again, and nothing is stored.
    std::ofstream(passwordFile) << "not-bobs\n";
    EXPECT_EQ(RunProgram(browser), 1);
    EXPECT_EQ(StoredKeys(), 0u);

    std::ofstream(passwordFile) << "bob-pass\n";
    EXPECT_EQ(RunProgram(browser), 0);
    EXPECT_GT(StoredKeys(), 0u);
    EXPECT_EQ(Broadcasts(), 1);
}

// At a terminal, nothing typed shows from the sign-in's start: the echo is off before the page is
// fetched. What was typed before the prompt asked (before the sign-in started, or after, while the
// output was held (Ctrl-S) so that the prompt could not be written) goes to no prompt, and a line says
// so and that Enter alone, or a pause in the typing, has it ask; then the password is taken at the prompt. The terminal
// comes back as it was, also when Ctrl-C ends the sign-in there (the prompt's line is ended, no "^C" shows). The
// password is edited as the terminal edits a line.
TEST_F(KrBrowserTest, AtATerminalNothingTypedAtThePasswordPromptShows)
{
    const std::string program = BesideTests("kr-browser").string();
    ASSERT_EQ(RunProgram({KrBase::WStringFromUTF8(program), u"--register"}), 0);
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    ::setenv("KR_BROWSER_USER", "bob@sign.test", 1);
    ::unsetenv("KR_BROWSER_PASSWORD_FILE");
    ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
    const std::string typedAhead = "typed-ahead\n";
    const std::string notTaken = "typed before the sign-in asked is not taken";
    struct Case {
        const char* unseen;  // typed once the echo is off, the output held, before the prompt asked
        const char* typed;   // at the prompt
        bool signedIn;
    } cases[] = {{"", "\x03", false},
                 {"", "bob-pass\n", true},
                 {"bob-pass\n", "bob-pass\n", true},
                 // Edited with the terminal's own keys (word erase, kill, erase); an arrow is ignored.
                 {"",
                  "zz yy\x17\x15"
                  "bob-pax\x7f\x1b[Dss\n",
                  true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unseen) + "|" + c.typed);
        PersonsTerminal term;
        ASSERT_TRUE(term.ok());
        const termios before = term.State();
        ASSERT_NE(before.c_lflag & ECHO, 0u);
        term.Type(typedAhead);
        ASSERT_TRUE(WaitFor([&] { return term.Queued() == static_cast<int>(typedAhead.size()); }));
        const pid_t browser = term.Start({program, signIn});
        ASSERT_GT(browser, 0);
        EXPECT_TRUE(WaitFor([&] { return (term.State().c_lflag & ECHO) == 0 || PersonsTerminal::Ended(browser); }) &&
                    (term.State().c_lflag & ECHO) == 0)
            << "the echo was still on as the sign-in started";
        if (*c.unseen) term.Type(std::string("\x13") + c.unseen + "\x11");
        std::string screen;
        // The password's prompt is the last and shows nothing: a pause in the typing has it ask.
        EXPECT_TRUE(term.ReadUntil(browser, &screen, "Password of bob@sign.test")) << screen;
        EXPECT_NE(screen.find(notTaken), std::string::npos) << "the keys typed ahead were not said dropped\n" << screen;
        EXPECT_EQ(term.Queued(), 0) << "a line typed before the prompt was kept";
        // The prompt has been written whole (its last words) before its first key is typed.
        EXPECT_TRUE(term.ReadUntil(browser, &screen, "gives up the sign-in): ")) << screen;
        term.Type(c.typed);
        const int status = term.Run(browser, &screen);
        if (c.signedIn) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
            EXPECT_GT(StoredKeys(), 0u);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << screen;
            EXPECT_TRUE(screen.ends_with("\r\n")) << screen;
            EXPECT_EQ(StoredKeys(), 0u);
        }
        EXPECT_EQ(screen.find("bob-pass"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("^C"), std::string::npos) << screen;
        EXPECT_TRUE(SameSettings(term.State(), before));
    }
}

// Lines typed ahead of the sign-in, the address and then the password after a pause long or short,
// go to no prompt, whatever the pause: the password never lands at the address's prompt, where it
// would show and be sent as the address. Each line is said dropped; Enter alone (no pause: the
// address's prompt shows what is typed) has the prompts ask in order.
TEST_F(KrBrowserTest, LinesTypedAheadGoToNoPromptWhateverThePause)
{
    const std::string program = BesideTests("kr-browser").string();
    ASSERT_EQ(RunProgram({KrBase::WStringFromUTF8(program), u"--register"}), 0);
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    ::unsetenv("KR_BROWSER_USER");
    ::unsetenv("KR_BROWSER_PASSWORD_FILE");
    ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
    for (const int pauseMs : {0, 1100}) {
        SCOPED_TRACE(pauseMs);
        PersonsTerminal term;
        ASSERT_TRUE(term.ok());
        const termios before = term.State();
        term.Type("bob@sign.test\n");
        const pid_t browser = term.Start({program, signIn});
        ASSERT_GT(browser, 0);
        std::string screen;
        EXPECT_TRUE(term.ReadUntil(browser, &screen, "press Enter alone, then")) << screen;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const std::size_t typed = screen.size();
        term.Type("bob-pass\n");
        EXPECT_TRUE(term.ReadUntil(browser, &screen, "not taken either", typed)) << screen;
        EXPECT_EQ(screen.find("E-mail address to sign in with"), std::string::npos) << screen;
        term.Type("\n");
        EXPECT_TRUE(term.ReadUntil(browser, &screen, "E-mail address to sign in with")) << screen;
        term.Type("bob@sign.test\n");
        EXPECT_TRUE(term.ReadUntil(browser, &screen, "gives up the sign-in): ")) << screen;
        term.Type("bob-pass\n");
        const int status = term.Run(browser, &screen);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
        EXPECT_EQ(screen.find("bob-pass"), std::string::npos) << screen;
        EXPECT_TRUE(SameSettings(term.State(), before));
    }
    EXPECT_GT(StoredKeys(), 0u);
}

// A refused sign-in says so, and how to try again, where the person is: on the terminal of the prompt,
// whatever standard error was sent to (and in that file too).
TEST_F(KrBrowserTest, ARefusedSignInIsToldOnTheTerminalWhereverErrorsGo)
{
    const std::string program = BesideTests("kr-browser").string();
    ASSERT_EQ(RunProgram({KrBase::WStringFromUTF8(program), u"--register"}), 0);
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    ::setenv("KR_BROWSER_USER", "bob@sign.test", 1);
    ::unsetenv("KR_BROWSER_PASSWORD_FILE");
    ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
    PersonsTerminal term;
    ASSERT_TRUE(term.ok());
    const fs::path errors = root().path() / "errors";
    const pid_t browser = term.Start({program, signIn}, errors.string());
    ASSERT_GT(browser, 0);
    std::string screen;
    EXPECT_TRUE(term.ReadUntil(browser, &screen, "gives up the sign-in): ")) << screen;
    term.Type("not-bobs\n");
    const int status = term.Run(browser, &screen);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << screen;
    // The advice fits whatever program opened the page: it names none of any program's windows.
    EXPECT_EQ(screen.find("Wait for Web Authentication"), std::string::npos) << screen;
    for (const char* told :
         {"did not accept the sign-in", "to try again, go back to the program that opened the sign-in"}) {
        EXPECT_NE(screen.find(told), std::string::npos) << told << "\n" << screen;
        std::ifstream in(errors);
        EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find(told), std::string::npos) << told;
    }
    EXPECT_EQ(StoredKeys(), 0u);
}

// Usage errors and addresses it will not sign in at.
TEST_F(KrBrowserTest, RefusesWhatItCannotSignInAt)
{
    const std::u16string program = KrBase::WStringFromUTF8(BesideTests("kr-browser").string());
    EXPECT_EQ(RunProgram({program}), 2);
    EXPECT_EQ(RunProgram({program, u"--unknown"}), 2);
    EXPECT_EQ(RunProgram({program, u"http://keys.sign.test/v1/auth"}), 1);  // never over plain HTTP
    EXPECT_EQ(StoredKeys(), 0u);
}

}  // namespace
}  // namespace tokentest
