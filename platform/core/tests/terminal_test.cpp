// The quiet terminal of a password prompt, through a pseudo-terminal: echo off while it lives, and
// the terminal as it was afterwards, also when a signal ends the process at the prompt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core_ending.h"
#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "platform/kernel.h"

namespace {

bool Within(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The state letter of process `pid` (R, S, T, Z...), 0 when it is gone.
char StateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

bool Stopped(pid_t pid)
{
    return StateOf(pid) == 'T';
}

// Whether process `pid` has ended (gone, or a zombie nobody waits for).
bool Ended(pid_t pid)
{
    const char state = StateOf(pid);
    return state == 0 || state == 'Z';
}

bool Alive(pid_t pid)
{
    const char state = StateOf(pid);
    return state != 0 && state != '?' && state != 'Z';
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BesideTests(const char* program)
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
}

// A file of this test process's own in the temporary folder, not there yet.
std::filesystem::path Scratch(const std::string& prefix)
{
    const auto file = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::remove(file);
    return file;
}

// A whole value sent down a pipe by another process.
template <typename T>
bool Receive(int fd, T& value)
{
    return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// `found` with the line editing and the echo off, as a window that reads key by key sets it.
termios KeyByKey(termios found)
{
    found.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    return found;
}

class PseudoTerminal {
public:
    PseudoTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name) {
            name_ = name;
            slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~PseudoTerminal()
    {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    int Slave() const { return slave_; }
    const std::string& Name() const { return name_; }
    void Type(const std::string& keys) const
    {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The bytes of whole lines typed and not read yet, once they are `expected` (within a
    // generous bound).
    int Queued(int expected) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int n = -1;
        while (::ioctl(slave_, FIONREAD, &n) == 0 && n != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return n;
    }
    // The next line typed, as a reader of the terminal gets it.
    std::string Line() const
    {
        char buf[256];
        const ssize_t n = ::read(slave_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // What was written to the terminal up to `mark`, which is written after it.
    std::string WrittenBefore(const std::string& mark) const
    {
        EXPECT_EQ(::write(slave_, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.find(mark) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            out += Written();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return out.substr(0, out.find(mark));
    }
    // What has been written to the terminal and not read yet.
    std::string Written() const
    {
        std::string out;
        char buf[256];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    termios State() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    bool EchoOff() const { return (State().c_lflag & ECHO) == 0; }
    // A line at a time with no echo, as a prompt for a secret reads.
    bool Prompting() const
    {
        const termios t = State();
        return (t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
    }
    // Gathers what is written into `screen` until `text` shows in it after `from` (within a
    // generous bound).
    bool Shows(std::string& screen, const std::string& text, std::size_t from = 0) const
    {
        return Within([&] {
            screen += Written();
            return screen.find(text, from) != std::string::npos;
        });
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

bool Same(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// How a program at its prompt ends: a signal sent to it, or what it does itself.
enum class Way { Answer, Signal, Abort, Fault, ExitFromAThread, Overflow };

// Every signal whose default ends a program.
constexpr int kEnding[] = {SIGINT,  SIGQUIT, SIGHUP,  SIGTERM, SIGABRT, SIGPIPE, SIGSEGV,
                           SIGBUS,  SIGILL,  SIGFPE,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGTRAP, SIGSYS,  SIGIO,   SIGPWR,  SIGSTKFLT};

// A recursion with no end but the stack's.
int Deeper(volatile char* above, int depth)
{
    volatile char room[4096];
    room[0] = above ? above[0] : 1;
    if (depth == -1) return room[0];
    return Deeper(room, depth + 1) + room[1];
}

// A child that holds the terminal quiet and waits at its "prompt" until `signal` ends it, or, with
// signal 0, leaves it in the `way` told. Answers how the child ended.
int AtThePrompt(const PseudoTerminal& pty, int signal, bool* echoOffMeanwhile, Way way = Way::Answer)
{
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        // No core is written for the signals that would write one.
        ::prctl(PR_SET_DUMPABLE, 0);
        // Each signal as a program gets it by default, whatever the test runner set.
        for (int s : kEnding) ::signal(s, SIG_DFL);
        {
            platform::QuietTerminal quiet(pty.Slave());
            const char mark = quiet.Active() ? 'q' : 'n';
            [[maybe_unused]] ssize_t n = ::write(ready[1], &mark, 1);
            // The answer comes (or the signal does) once the parent has looked at the terminal.
            char answer;
            n = ::read(go[0], &answer, 1);
            switch (way) {
                case Way::Abort:
                    std::abort();
                case Way::Fault: {
                    volatile int* volatile nowhere = nullptr;
                    *nowhere = 1;
                    break;
                }
                case Way::Overflow:
                    n = Deeper(nullptr, 0);
                    break;
                case Way::ExitFromAThread: {
                    // The prompt's own thread is still in its read when another thread ends the program.
                    std::thread([] { std::exit(0); }).detach();
                    for (;;) n = ::read(go[0], &answer, 1);
                }
                default:
                    break;
            }
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char mark = 0;
    [[maybe_unused]] ssize_t n = ::read(ready[0], &mark, 1);
    ::close(ready[0]);
    *echoOffMeanwhile = mark == 'q' && (pty.State().c_lflag & ECHO) == 0;
    if (signal != 0) {
        ::kill(child, signal);
    } else {
        n = ::write(go[1], "\n", 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(go[1]);
    return status;
}

TEST(QuietTerminalTest, TheTerminalIsGivenBackAsItWasOnEveryWayOut)
{
    for (int signal :
         {0,       SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE,
          SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGTRAP, SIGSYS,  SIGIO,  SIGPWR, SIGSTKFLT}) {
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        ASSERT_NE(before.c_lflag & ECHO, 0u);
        bool echoOff = false;
        const int status = AtThePrompt(pty, signal, &echoOff);
        EXPECT_TRUE(echoOff) << signal;
        if (signal == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(pty.Written(), "");  // the prompt's own reader ends its line
        } else {
            // The signal still ends the process as it would have (under a sanitizer, a fault's signal
            // ends it with the sanitizer's report), and the prompt's line ends.
            const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                        (fault && WIFEXITED(status) && WEXITSTATUS(status) != 0))
                << signal;
            EXPECT_EQ(pty.Written(), "\r\n") << signal;
        }
        EXPECT_TRUE(Same(pty.State(), before)) << signal;
    }
}

// What the program does itself at its prompt: it aborts, it faults, its stack overflows, another of
// its threads ends it. The terminal comes back as it was and the prompt's line ends; an abort and a
// fault end it as they would have (under a sanitizer, a fault ends it with the sanitizer's report
// instead).
TEST(QuietTerminalTest, TheTerminalIsGivenBackWhenTheProgramEndsItself)
{
    struct Case {
        Way way;
        int signal;  // the signal that ends it, else 0: its exit status is 0
    } cases[] = {{Way::Abort, SIGABRT}, {Way::Fault, SIGSEGV}, {Way::Overflow, SIGSEGV}, {Way::ExitFromAThread, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.way));
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        bool echoOff = false;
        const int status = AtThePrompt(pty, 0, &echoOff, c.way);
        EXPECT_TRUE(echoOff);
        if (c.signal == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ||
                        (c.signal == SIGSEGV && WIFEXITED(status) && WEXITSTATUS(status) != 0))
                << status;
        }
        EXPECT_EQ(pty.Written(), "\r\n");
        EXPECT_TRUE(Same(pty.State(), before));
    }
}

// Forks a child that runs `body`, which writes a byte to the descriptor it is given once it is under
// way and does not return; waits until it has. Answers the child's pid.
pid_t ForkUnderWay(const std::function<void(int ready)>& body)
{
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        body(ready[1]);
        ::_exit(0);
    }
    ::close(ready[1]);
    char mark = 0;
    EXPECT_EQ(::read(ready[0], &mark, 1), 1) << "the child did not get under way";
    ::close(ready[0]);
    return child;
}

// The program exits from one thread while another changes the terminal's mode over and over: the
// exit gives the person's mode back whatever the other thread was doing at that moment.
TEST(QuietTerminalTest, AnExitGivesTheTerminalBackWhileAnotherThreadChangesItsMode)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        const pid_t child = ForkUnderWay([&](int ready) {
            platform::TerminalHold hold(pty.Slave());
            termios keys = KeyByKey(hold.Found());
            keys.c_cc[VMIN] = 1;
            keys.c_cc[VTIME] = 0;
            termios other = keys;
            other.c_cc[VMIN] = 2;
            hold.Set(keys);
            std::thread([&] {
                for (;;) {
                    hold.Set(other);
                    hold.Set(keys);
                }
            }).detach();
            [[maybe_unused]] const ssize_t n = ::write(ready, "r", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
            std::exit(0);
        });
        ASSERT_GT(child, 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(Same(pty.State(), before)) << "left in the program's mode";
        if (HasFailure()) break;
    }
}

// A prompt that ends just as an interrupt comes (a program done asking, or that ends its prompt
// as its launcher is gone, the person pressing Ctrl-C then): whatever step of the ending the
// interrupt meets, the terminal comes back as it was.
TEST(QuietTerminalTest, AnInterruptAsAPromptEndsGivesTheTerminalBack)
{
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        const pid_t child = ForkUnderWay([&](int ready) {
            ::signal(SIGINT, SIG_DFL);
            bool told = false;
            for (;;) {
                {
                    platform::QuietTerminal quiet(pty.Slave());
                }
                if (!told) {
                    [[maybe_unused]] const ssize_t n = ::write(ready, "r", 1);
                    told = true;
                }
            }
        });
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(37 * (round % 27)));
        ::kill(child, SIGINT);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_TRUE(Same(pty.State(), before)) << "left in the prompt's mode";
        if (HasFailure()) break;
    }
}

namespace {
int g_stepDone = -1;
std::atomic<bool> g_wrote{false};
// The step: says it ran, and whether the writer thread was held still by then.
void TellStepRan(int)
{
    g_wrote = false;
    timespec pause{0, 50000000};
    ::nanosleep(&pause, nullptr);
    const char mark = g_wrote.load() ? 'w' : 's';
    [[maybe_unused]] const ssize_t n = ::write(g_stepDone, &mark, 1);
}
}  // namespace

// An interrupt, a hang-up or a termination runs the process's ending steps, with its other threads
// held still, before the process ends as the signal ends it, wherever the terminal's hold stands:
// a step added before the hold, during it, or after a hold that gave the default back at its end,
// and with no terminal at all. The terminal comes back as it was.
TEST(QuietTerminalTest, AnEndingSignalRunsTheEndingStepsWhereverTheHoldStands)
{
    enum class When { BeforeTheHold, DuringTheHold, AfterTheHold, NoHold };
    const struct {
        When when;
        int signal;
    } rows[] = {{When::BeforeTheHold, SIGINT}, {When::DuringTheHold, SIGINT}, {When::DuringTheHold, SIGHUP},
                {When::AfterTheHold, SIGTERM}, {When::NoHold, SIGINT},        {When::NoHold, SIGTERM}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.when)) + " " + strsignal(row.signal));
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ForkUnderWay([&](int ready) {
            ::close(done[0]);
            for (int s : {SIGINT, SIGHUP, SIGTERM}) ::signal(s, SIG_DFL);
            g_stepDone = done[1];
            // A thread that goes on writing, as a command's worker writes its file.
            std::thread([] {
                for (;;) g_wrote = true;
            }).detach();
            std::optional<platform::TerminalHold> hold;
            if (row.when == When::BeforeTheHold) platform::AddEndingStep(&TellStepRan);
            if (row.when != When::NoHold) {
                hold.emplace(pty.Slave());
                hold->Set(KeyByKey(hold->Found()));
            }
            if (row.when == When::DuringTheHold || row.when == When::AfterTheHold || row.when == When::NoHold)
                platform::AddEndingStep(&TellStepRan);
            if (row.when == When::AfterTheHold) hold.reset();
            [[maybe_unused]] const ssize_t n = ::write(ready, "r", 1);
            for (;;) ::pause();
        });
        ASSERT_GT(child, 0);
        ::close(done[1]);
        ::kill(child, row.signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
        char mark = 0;
        EXPECT_EQ(::read(done[0], &mark, 1), 1) << "the step did not run";
        EXPECT_EQ(mark, 's') << "another thread still ran while the step did";
        ::close(done[0]);
        EXPECT_TRUE(Same(pty.State(), before)) << "left in the program's mode";
    }
}

namespace {
platform::TerminalHold* g_holdAgain = nullptr;
pid_t g_borrower = -1;
// The step: the program's mode put on again while the steps run, as a window's reader takes the
// terminal back from a sign-in that the same interrupt ended first.
void SetTheModeAgain(int)
{
    if (g_borrower > 0) {
        ::kill(g_borrower, SIGKILL);
        ::waitpid(g_borrower, nullptr, 0);
        while (platform::TerminalLent()) {}
    }
    g_holdAgain->Set(KeyByKey(g_holdAgain->Found()));
}
}  // namespace

// Ctrl-C at a sign-in's password: the launcher's mode goes on again while its ending steps run (its
// reader takes the terminal back as the sign-in, ended by the same interrupt, gives it back). The
// process ends with the person's mode on the terminal, whether its own mode was on or lent out when
// the interrupt came.
TEST(QuietTerminalTest, AModePutOnWhileTheEndingStepsRunIsGivenBack)
{
    for (const bool lent : {false, true}) {
        SCOPED_TRACE(lent ? "lent to a program it started" : "held");
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        const pid_t child = ForkUnderWay([&](int ready) {
            ::signal(SIGINT, SIG_DFL);
            platform::AddEndingStep(&SetTheModeAgain);
            static std::optional<platform::TerminalHold> hold;
            hold.emplace(pty.Slave());
            g_holdAgain = &*hold;
            hold->Set(KeyByKey(hold->Found()));
            std::optional<platform::TerminalLending> lending;
            if (lent) {
                lending.emplace();
                const pid_t borrower = ::fork();
                if (borrower == 0) {
                    for (;;) ::pause();
                }
                lending->Started(borrower);
                g_borrower = borrower;
            }
            [[maybe_unused]] const ssize_t n = ::write(ready, "r", 1);
            for (;;) ::pause();
        });
        ASSERT_GT(child, 0);
        ::kill(child, SIGINT);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_TRUE(Same(pty.State(), before)) << "left in the program's mode";
    }
}

// What was typed before the echo went off (shown, or meant for another reader) never starts the
// secret, and what was typed unseen after the secret's line never reaches the next reader.
TEST(QuietTerminalTest, WhatWasTypedBeforeAndAfterTheSecretsLineIsDiscarded)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    pty.Type("typed-ahead\n");
    ASSERT_EQ(pty.Queued(12), 12);
    {
        platform::QuietTerminal quiet(pty.Slave());
        ASSERT_TRUE(quiet.Active());
        EXPECT_EQ(pty.Queued(0), 0);
        pty.Type("secret\nunseen\n");
        EXPECT_EQ(pty.Line(), "secret\n");
        ASSERT_EQ(pty.Queued(7), 7);
    }
    EXPECT_EQ(pty.Queued(0), 0);
    pty.Type("next\n");
    EXPECT_EQ(pty.Line(), "next\n");
}

// An interrupt the process ignores (a command a script started in the background) ends nothing: it
// stays ignored, the echo stays off, and the rest of the password is typed unseen into the same
// line. The interrupt is raised on this thread, so whatever it does is done when raise returns.
TEST(QuietTerminalTest, AnIgnoredInterruptLeavesThePasswordHidden)
{
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    std::string line;
    {
        platform::QuietTerminal quiet(pty.Slave());
        ASSERT_TRUE(quiet.Active());
        struct sigaction taken {};
        ::sigaction(SIGINT, nullptr, &taken);
        EXPECT_EQ(taken.sa_handler, SIG_IGN);
        pty.Type("sec");
        ::raise(SIGINT);
        EXPECT_EQ(pty.State().c_lflag & ECHO, 0u);
        pty.Type("ret\n");
        line = pty.Line();
    }
    EXPECT_EQ(line, "secret\n");
    EXPECT_EQ(pty.WrittenBefore("|"), "");  // nothing echoed, no line ended
    struct sigaction after {};
    ::sigaction(SIGINT, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST(QuietTerminalTest, NotATerminalIsLeftAloneAndTheSignalsAsTheyWere)
{
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        platform::QuietTerminal quiet(fds[0]);
        EXPECT_FALSE(quiet.Active());
    }
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    {
        platform::QuietTerminal quiet(pty.Slave());
        EXPECT_TRUE(quiet.Active());
        // One at a time: a second one leaves the first in charge.
        platform::QuietTerminal second(pty.Slave());
        EXPECT_FALSE(second.Active());
    }
    EXPECT_NE(pty.State().c_lflag & ECHO, 0u);
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A child of process `parent` (the first one found), or -1.
pid_t ChildOf(pid_t parent)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// The stand-in for a job-control shell: it leads a session on the terminal, starts `job` (given the
// terminal's descriptor) as its foreground job, sends the job's id down `tell`, and then does
// `then`, which answers its exit status. By default it waits for the job and ends as the job did.
pid_t StandInShell(const PseudoTerminal& pty, int tell, const std::function<void(int tty)>& job,
                   const std::function<int(int tty, pid_t job)>& then = nullptr)
{
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::setsid();
        const int tty = ::open(pty.Name().c_str(), O_RDWR);
        ::ioctl(tty, TIOCSCTTY, 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_IGN);
            ::tcsetpgrp(tty, ::getpid());
            ::signal(SIGTTOU, SIG_DFL);
            job(tty);
            ::_exit(0);
        }
        [[maybe_unused]] const ssize_t n = ::write(tell, &child, sizeof child);
        if (then) ::_exit(then(tty, child));
        int status = 0;
        ::waitpid(child, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    return shell;
}

// As a shell does when its job ends or stops: the terminal is its own again, in the mode it finds.
void TakeTheTerminalBack(int tty)
{
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(tty, ::getpgrp());
}

// Runs the helper program in `mode` ("prompt", or "launch" for a launcher holding the terminal key by
// key with a prompt started over it) on the terminal, the secret read going to `result`.
[[noreturn]] void RunPeer(const char* mode, const PseudoTerminal& pty, const std::filesystem::path& result)
{
    const std::string program = BesideTests("platform_core_termpeer");
    ::execl(program.c_str(), program.c_str(), mode, pty.Name().c_str(), result.c_str(), nullptr);
    ::_exit(127);
}

// The helper program started as a prompt on the terminal, the way the suite starts its programs.
HANDLE StartPrompt(const PseudoTerminal& pty, const std::filesystem::path& result)
{
    return platform::SpawnProcess({platform::U16(BesideTests("platform_core_termpeer")), u"prompt",
                                   platform::U16(pty.Name()), platform::U16(result.string())},
                                  u"");
}

// Ctrl-Z at the prompt gives the terminal back as it was while the prompt's process is stopped; at
// the continue (`fg`) the echo is off again and the prompt written again, and the secret typed then
// is read unseen. The prompt's process is the foreground job of a session that a stand-in for the
// shell leads, so that Ctrl-Z stops it as a job-control shell's job is stopped.
TEST(QuietTerminalTest, AStopGivesTheTerminalBackAndTheContinueTakesItAgain)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    int job[2], secret[2];
    ASSERT_EQ(::pipe(job), 0);
    ASSERT_EQ(::pipe(secret), 0);
    const pid_t shell = StandInShell(pty, job[1], [&](int tty) {
        char line[64] = {};
        {
            platform::QuietTerminal quiet(tty, "Secret: ");
            [[maybe_unused]] ssize_t n = ::write(tty, "Secret: ", 8);
            std::size_t got = 0;
            while (got + 1 < sizeof line && (n = ::read(tty, line + got, 1)) == 1 && line[got] != '\n') ++got;
            line[got] = 0;
        }
        [[maybe_unused]] ssize_t n = ::write(secret[1], line, std::strlen(line));
    });
    ::close(job[1]);
    ::close(secret[1]);
    pid_t child = -1;
    ASSERT_TRUE(Receive(job[0], child));
    std::string screen;
    EXPECT_TRUE(pty.Shows(screen, "Secret: "));
    EXPECT_TRUE(Within([&] { return pty.EchoOff(); }));
    pty.Type("vbjq");  // a part of the secret: it goes at the stop, never to the shell, and that is told
    pty.Type("\x1a");  // Ctrl-Z
    EXPECT_TRUE(Within([&] { return Stopped(child); })) << "not stopped";
    EXPECT_TRUE(Same(pty.State(), before)) << "the terminal was not given back while stopped";
    EXPECT_EQ(pty.Queued(0), 0) << "the part typed before the stop was left for the shell";
    const std::size_t stopped = screen.size();
    ::kill(-child, SIGCONT);  // fg
    EXPECT_TRUE(pty.Shows(screen, "not kept: type it whole)\r\nSecret: ", stopped))
        << "the prompt was not written again after a line saying the part typed went";
    EXPECT_TRUE(Within([&] { return pty.EchoOff(); })) << "the echo is on after fg";
    pty.Type("zqxkwy\n");
    char got[64] = {};
    const ssize_t n = ::read(secret[0], got, sizeof got - 1);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "zqxkwy");
    int status = 0;
    ::waitpid(shell, &status, 0);
    screen += pty.Written();
    for (const char* unseen : {"zqx", "vbj"}) EXPECT_EQ(screen.find(unseen), std::string::npos) << screen;
    EXPECT_TRUE(Same(pty.State(), before));
    ::close(job[0]);
    ::close(secret[0]);
}

// `fg` as soon as Ctrl-Z gave the terminal back, before the prompt's process stopped (a shell waits
// only for its job's first process, and the job's other processes may stop later): the continue is
// not lost, the process is not left stopped for good, and the prompt asks again in its mode. Each
// round holds the process (SIGSTOP) the moment the terminal is given back, before it continues it.
TEST(QuietTerminalTest, AContinueBeforeThePromptStoppedLeavesItAsking)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    const auto result = Scratch("termpeer-cont-");
    int job[2];
    ASSERT_EQ(::pipe2(job, O_CLOEXEC), 0);
    const pid_t shell = StandInShell(pty, job[1], [&](int) { RunPeer("prompt", pty, result); });
    ::close(job[1]);
    pid_t child = -1;
    ASSERT_TRUE(Receive(job[0], child));
    ::close(job[0]);
    std::string screen;
    EXPECT_TRUE(pty.Shows(screen, "Secret: "));
    EXPECT_TRUE(Within([&] { return pty.Prompting(); }));
    for (int round = 0; round < 30 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        pty.Type("\x1a");  // Ctrl-Z
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Same(pty.State(), before) && std::chrono::steady_clock::now() < deadline) {}
        ::kill(child, SIGSTOP);
        EXPECT_TRUE(Within([&] { return Stopped(child); }));
        const std::size_t stopped = screen.size();
        ::kill(child, SIGCONT);  // fg
        if (!pty.Shows(screen, "Secret: ", stopped)) {
            ADD_FAILURE() << "left stopped: the prompt was not written again";
            break;
        }
        EXPECT_TRUE(Within([&] { return pty.Prompting(); })) << "the prompt's mode is not on after fg";
    }
    if (HasFailure()) {
        ::kill(child, SIGKILL);
    } else {
        pty.Type("zqx\n");
    }
    int status = 0;
    ::waitpid(shell, &status, 0);
    if (!HasFailure()) {
        EXPECT_EQ(ReadFile(result), "zqx");
    }
    EXPECT_TRUE(Same(pty.State(), before));
    std::filesystem::remove(result);
}

// A hang-up while the shell ends: a shell that gets one sends it to its job, takes the terminal back
// and ends, the terminal staying open (the session's leader lives on). The prompt's process, in the
// background by then, gives the person's mode back all the same, and is not stopped for it (which
// would leave it stopped for good once the shell is gone).
TEST(QuietTerminalTest, AHangUpWhileTheShellEndsGivesTheTerminalBackAndStopsNothing)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    const auto result = Scratch("termpeer-hup-");
    int job[2], go[2], told[2], stay[2];
    ASSERT_EQ(::pipe2(job, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stay, O_CLOEXEC), 0);
    // Here the session's leader is not the shell: the shell is a job of its own in the session.
    const pid_t leader = StandInShell(
        pty, -1,
        [&](int tty) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);
                ::tcsetpgrp(tty, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                RunPeer("prompt", pty, result);
            }
            [[maybe_unused]] ssize_t n = ::write(job[1], &child, sizeof child);
            char c;
            n = ::read(go[0], &c, 1);
            ::kill(child, SIGHUP);
            TakeTheTerminalBack(tty);
            int status = 0;
            ::waitpid(child, &status, WUNTRACED);
            const char what = WIFSTOPPED(status) ? 's' : 'e';
            n = ::write(told[1], &what, 1);
        },
        [&](int, pid_t shell) {
            ::close(stay[1]);
            ::waitpid(shell, nullptr, 0);
            char c;
            [[maybe_unused]] const ssize_t n = ::read(stay[0], &c, 1);
            return 0;
        });
    for (int fd : {job[1], go[0], told[1], stay[0]}) ::close(fd);
    pid_t child = -1;
    ASSERT_TRUE(Receive(job[0], child));
    std::string screen;
    EXPECT_TRUE(pty.Shows(screen, "Secret: "));
    EXPECT_TRUE(Within([&] { return pty.EchoOff(); }));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char what = 0;
    EXPECT_EQ(::read(told[0], &what, 1), 1);
    EXPECT_EQ(what, 'e') << "stopped as it gave the terminal back";
    EXPECT_TRUE(Within([&] { return Ended(child); })) << "not ended";
    EXPECT_TRUE(Same(pty.State(), before)) << "the prompt's mode was left on the terminal";
    for (int fd : {job[0], go[1], told[0], stay[1]}) ::close(fd);
    ::waitpid(leader, nullptr, 0);
    std::filesystem::remove(result);
}

}  // namespace

namespace {

// A program started while this one holds the terminal key by key (as a window of the console driver
// does) is lent the terminal until it ends, and gives back the person's mode, never the key-by-key
// one it found: when its prompt is answered, and when it is ended by a signal there.
TEST(TerminalLendTest, AProgramStartedOnTheTerminalGivesThePersonsModeBack)
{
    for (const int signal : {0, SIGTERM}) {
        SCOPED_TRACE(signal);
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios before = pty.State();
        const auto result = Scratch("termpeer-");
        {
            platform::TerminalHold hold(pty.Slave());
            ASSERT_TRUE(hold.Active());
            ASSERT_TRUE(hold.Set(KeyByKey(hold.Found())));
            EXPECT_FALSE(platform::TerminalLent());
            HANDLE child = StartPrompt(pty, result);
            ASSERT_NE(child, nullptr);
            EXPECT_TRUE(platform::TerminalLent());
            std::string screen;
            EXPECT_TRUE(pty.Shows(screen, "Secret: "));
            EXPECT_TRUE(pty.Prompting());
            if (signal == 0) {
                pty.Type("zqx\n");
            } else {
                ::kill(static_cast<pid_t>(GetProcessId(child)), signal);
            }
            EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
            CloseHandle(child);
            EXPECT_TRUE(Within([] { return !platform::TerminalLent(); })) << "still lent after the program ended";
            EXPECT_TRUE(Same(pty.State(), before)) << "the program gave back another mode than the person's";
        }
        EXPECT_TRUE(Same(pty.State(), before));
        if (signal == 0) {
            EXPECT_EQ(ReadFile(result), "zqx");
        }
        std::filesystem::remove(result);
    }
}

// Ctrl-Z at the prompt of a program started over another that holds the terminal key by key (the
// launcher's window), then `fg`: the terminal is the person's while the job is stopped, and after
// each continue it is the prompt's (a line at a time, no echo), never the launcher's key-by-key mode
// under it, so that the terminal's own erase key edits the secret.
TEST(TerminalLendTest, AStopAtAPromptOverALauncherLeavesThePromptItsMode)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    const auto result = Scratch("termpeer-stop-");
    int job[2];
    ASSERT_EQ(::pipe(job), 0);
    const pid_t shell = StandInShell(pty, job[1], [&](int) { RunPeer("launch", pty, result); });
    ::close(job[1]);
    pid_t launcher = -1;
    ASSERT_TRUE(Receive(job[0], launcher));
    ::close(job[0]);
    std::string screen;
    EXPECT_TRUE(pty.Shows(screen, "Secret: "));
    EXPECT_TRUE(Within([&] { return pty.Prompting(); }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pty.Type("\x1a");  // Ctrl-Z
        EXPECT_TRUE(Within([&] { return Stopped(launcher); })) << "not stopped";
        EXPECT_TRUE(Within([&] { return Same(pty.State(), before); })) << "not given back while stopped";
        const std::size_t stopped = screen.size();
        ::kill(-launcher, SIGCONT);  // fg
        EXPECT_TRUE(pty.Shows(screen, "Secret: ", stopped)) << "the prompt was not written again";
        EXPECT_TRUE(Within([&] { return pty.Prompting(); })) << "the prompt's mode is not on after fg";
    }
    pty.Type("zqy\x7fx\n");
    int status = 0;
    ::waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(result), "zqx") << "the erase key went into the secret";
    screen += pty.Written();
    EXPECT_EQ(screen.find("zq"), std::string::npos) << screen;
    std::filesystem::remove(result);
}

// Ctrl-C at the prompt of a program whose launcher ended first: the shell took the terminal back as
// the launcher ended, and the prompt's process, in a job no shell is left for, still gives the
// person's mode back as the interrupt ends it.
TEST(TerminalLendTest, AnInterruptAfterTheLauncherEndedGivesThePersonsModeBack)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    const auto result = Scratch("termpeer-int-");
    int job[2], taken[2], stay[2];
    ASSERT_EQ(::pipe2(job, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(taken, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stay, O_CLOEXEC), 0);
    const pid_t shell = StandInShell(
        pty, job[1], [&](int) { RunPeer("launch", pty, result); },
        [&](int tty, pid_t child) {
            ::close(stay[1]);
            ::waitpid(child, nullptr, 0);
            // As a shell does when its job ends (for a shell that keeps no mode of its own).
            TakeTheTerminalBack(tty);
            [[maybe_unused]] ssize_t n = ::write(taken[1], "t", 1);
            char c;
            n = ::read(stay[0], &c, 1);
            return 0;
        });
    for (int fd : {job[1], taken[1], stay[0]}) ::close(fd);
    pid_t launcher = -1;
    ASSERT_TRUE(Receive(job[0], launcher));
    std::string screen;
    EXPECT_TRUE(pty.Shows(screen, "Secret: "));
    EXPECT_TRUE(Within([&] { return pty.EchoOff(); }));
    pid_t prompt = -1;
    EXPECT_TRUE(Within([&] { return (prompt = ChildOf(launcher)) > 0; }));
    ::kill(launcher, SIGKILL);
    char mark = 0;
    EXPECT_EQ(::read(taken[0], &mark, 1), 1);
    if (prompt > 0) {
        ::kill(prompt, SIGINT);
        EXPECT_TRUE(Within([&] { return Ended(prompt); })) << "not ended";
    }
    EXPECT_TRUE(Same(pty.State(), before)) << "the prompt's mode was left on the terminal";
    for (int fd : {job[0], taken[0], stay[1]}) ::close(fd);
    ::waitpid(shell, nullptr, 0);
    std::filesystem::remove(result);
}

// Ctrl-Z reaching the job's processes one after the other, the launcher first: the shell takes the
// terminal as soon as the launcher stopped, and the prompt's process, stopped later in the background,
// gives the person's mode back all the same (the shell is not left without its echo) and stops. After
// `fg` the prompt asks again with the echo off, and the secret typed then shows nowhere.
TEST(TerminalLendTest, APromptStoppedAfterItsLauncherAsksAgainAfterFg)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    const auto result = Scratch("termpeer-late-");
    int job[2], says[2], told[2];
    ASSERT_EQ(::pipe2(job, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(says, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t shell = StandInShell(
        pty, job[1], [&](int) { RunPeer("launch", pty, result); },
        [&](int tty, pid_t child) {
            ::signal(SIGTTOU, SIG_IGN);
            int status = 0;
            // As a job-control shell does: the terminal is its own while its job is stopped, and the
            // job's again at `fg`.
            while (::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status)) {
                ::tcsetpgrp(tty, ::getpgrp());
                [[maybe_unused]] ssize_t n = ::write(told[1], "s", 1);
                char c = 0;
                if (::read(says[0], &c, 1) != 1) break;
                ::tcsetpgrp(tty, child);
                ::kill(-child, SIGCONT);
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        });
    for (int fd : {job[1], says[0], told[1]}) ::close(fd);
    pid_t launcher = -1;
    ASSERT_TRUE(Receive(job[0], launcher));
    std::string screen;
    EXPECT_TRUE(pty.Shows(screen, "Secret: "));
    EXPECT_TRUE(Within([&] { return pty.Prompting(); }));
    pid_t prompt = -1;
    EXPECT_TRUE(Within([&] { return (prompt = ChildOf(launcher)) > 0; }));
    ::kill(launcher, SIGTSTP);
    char mark = 0;
    EXPECT_EQ(::read(told[0], &mark, 1), 1);
    ::kill(prompt, SIGTSTP);
    EXPECT_TRUE(Within([&] { return Stopped(prompt); })) << "the prompt's process was not stopped";
    EXPECT_TRUE(Within([&] { return Same(pty.State(), before); })) << "not given back while stopped";
    const std::size_t stopped = screen.size();
    ASSERT_EQ(::write(says[1], "f", 1), 1);  // fg
    const bool asked = pty.Shows(screen, "Secret: ", stopped);
    EXPECT_TRUE(asked) << "the prompt was not written again";
    EXPECT_TRUE(Within([&] { return pty.Prompting(); })) << "the prompt's mode is not on after fg";
    if (asked) {
        pty.Type("zqx\n");
    } else {
        ::kill(-launcher, SIGKILL);
    }
    ::close(says[1]);
    int status = 0;
    ::waitpid(shell, &status, 0);
    if (asked) {
        EXPECT_EQ(ReadFile(result), "zqx");
    }
    screen += pty.Written();
    EXPECT_EQ(screen.find("zqx"), std::string::npos) << screen;
    EXPECT_TRUE(Same(pty.State(), before));
    for (int fd : {job[0], told[0]}) ::close(fd);
    std::filesystem::remove(result);
}

}  // namespace

namespace {

// The first child of `pid`, 0 when it has none (yet).
pid_t FirstChildOf(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

// A launcher holding the terminal key by key, with a prompt lent the terminal over it, ended from
// elsewhere (SIGTERM or SIGKILL, as from another shell) while the prompt asks: the prompt ends too and
// gives the person's mode back, and the line typed next is the shell's, which takes the terminal back
// as soon as the launcher is gone (as dash does, repairing nothing). A launcher that a signal ends
// waits for the prompt first, so that the shell finds the person's mode already.
TEST(TerminalLendTest, ALauncherEndedWhileItLendsLeavesNothingReading)
{
    for (const int signal : {SIGTERM, SIGKILL}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", try " + std::to_string(round));
            PseudoTerminal pty;
            ASSERT_GE(pty.Slave(), 0);
            const termios before = pty.State();
            const auto result = Scratch("termpeer-gone-");
            int job[2], hold[2];
            ASSERT_EQ(::pipe(job), 0);
            ASSERT_EQ(::pipe(hold), 0);
            const pid_t shell = StandInShell(
                pty, job[1],
                [&](int) {
                    ::close(hold[1]);
                    RunPeer("launch", pty, result);
                },
                [&](int tty, pid_t child) {
                    ::close(hold[1]);
                    int status = 0;
                    ::waitpid(child, &status, 0);
                    // The shell's turn: it takes the terminal back at once, in the mode it finds.
                    TakeTheTerminalBack(tty);
                    termios found{};
                    ::tcgetattr(tty, &found);
                    [[maybe_unused]] ssize_t n = ::write(job[1], &found, sizeof found);
                    // Stays until the test has typed its line, as a shell reading it would.
                    char c;
                    n = ::read(hold[0], &c, 1);
                    return 0;
                });
            ::close(job[1]);
            ::close(hold[0]);
            pid_t launcher = -1;
            ASSERT_TRUE(Receive(job[0], launcher));
            std::string screen;
            EXPECT_TRUE(pty.Shows(screen, "Secret: "));
            const pid_t prompt = FirstChildOf(launcher);
            ASSERT_GT(prompt, 0);
            pty.Type("zq");  // part of a secret, typed before the launcher went
            ::kill(launcher, signal);
            const bool ended = Within([&] { return !Alive(prompt); });
            EXPECT_TRUE(ended) << "the prompt lives on after its launcher";
            if (!ended) ::kill(prompt, SIGKILL);
            EXPECT_EQ(ReadFile(result), "(the launcher is gone)");
            termios atShell{};
            ASSERT_TRUE(Receive(job[0], atShell));
            if (signal == SIGTERM) {
                EXPECT_TRUE(Same(atShell, before)) << "the shell found the prompt's mode";
            }
            EXPECT_TRUE(Same(pty.State(), before)) << "the terminal is not in the person's mode";
            pty.Type("zqx\n");
            EXPECT_EQ(pty.Queued(4), 4) << "the line typed for the shell went elsewhere";
            EXPECT_EQ(pty.Line(), "zqx\n");
            ::close(job[0]);
            ::close(hold[1]);
            int status = 0;
            ::waitpid(shell, &status, 0);
            std::filesystem::remove(result);
            if (HasFailure()) return;
        }
    }
}

}  // namespace

namespace {

// A lend puts the person's mode on for the program lent the terminal; a lend withdrawn because the
// start failed gives the terminal back to its holder in the holder's mode at once: no program is
// there to give it back, and the holder may never have seen the lend come and go.
TEST(TerminalLendTest, AWithdrawnLendGivesTheHolderItsModeBack)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        platform::TerminalHold hold(pty.Slave());
        if (!hold.Active() || !hold.Set(KeyByKey(hold.Found()))) ::_exit(3);
        {
            platform::TerminalLending lend;
            if (!platform::TerminalIn(pty.Slave(), hold.Found())) ::_exit(4);
        }
        if (platform::TerminalLent()) ::_exit(5);
        ::_exit(platform::TerminalIn(pty.Slave(), hold.Mode()) ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
}

// A program started while this one holds the terminal key by key: one that reads on the terminal is
// lent it (its standard input the terminal, in the person's mode, the lend's values in its
// environment, this program standing off); one that does not is given nothing of it (standard input elsewhere, no value
// of a lend, stale ones this program was given included) and this program keeps the terminal meanwhile.
TEST(TerminalLendTest, OnlyAProgramThatReadsOnTheTerminalIsLentIt)
{
    for (const auto how : {platform::StartTerminal::Lent, platform::StartTerminal::Withheld}) {
        const bool lent = how == platform::StartTerminal::Lent;
        SCOPED_TRACE(lent ? "lent" : "withheld");
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const auto seen = Scratch("termpeer-env-");
        const pid_t launcher = ::fork();
        if (launcher == 0) {
            // The launcher's own standard input is the terminal, and it was given a stale lend.
            ::dup2(pty.Slave(), STDIN_FILENO);
            ::setenv("KR_TERMINAL_LEND", "3:1", 1);
            platform::TerminalHold hold(pty.Slave());
            if (!hold.Set(KeyByKey(hold.Found()))) ::_exit(2);
            const std::string script =
                "{ if [ -t 0 ]; then echo terminal; stty -a; else echo elsewhere; fi; env; } > '" + seen.string() +
                ".part' && mv '" + seen.string() + ".part' '" + seen.string() + "' && sleep 60";
            HANDLE child = platform::SpawnProcess({u"/bin/sh", u"-c", platform::U16(script)}, u"", how);
            if (!child) ::_exit(3);
            Within([&] { return std::filesystem::exists(seen); });
            const bool standsOff = platform::TerminalLent();
            TerminateProcess(child, 0);
            WaitForSingleObject(child, 60000);
            CloseHandle(child);
            ::_exit(standsOff ? 10 : 11);
        }
        int status = 0;
        ::waitpid(launcher, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), lent ? 10 : 11) << "whether the launcher stands off its terminal";
        const std::string env = ReadFile(seen);
        EXPECT_EQ(env.starts_with("terminal\n"), lent) << env;
        if (lent) {
            // The person's mode, not the launcher's key by key.
            EXPECT_EQ(env.find("-icanon"), std::string::npos) << env;
            EXPECT_EQ(env.find("-echo "), std::string::npos) << env;
        }
        EXPECT_EQ(env.find("KR_TERMINAL_MODE=") != std::string::npos, lent) << env;
        EXPECT_EQ(env.find("KR_TERMINAL_LEND=") != std::string::npos, lent) << env;
        EXPECT_EQ(env.find("KR_TERMINAL_LEND=3:1"), std::string::npos) << env;
        std::filesystem::remove(seen);
    }
}

}  // namespace

namespace {

// A program of the suite that does not read on the terminal, started while this one holds it, gives
// the lend back as it starts: this program is not kept off its terminal while that one runs.
TEST(TerminalLendTest, AProgramOfTheSuiteThatIsNotAConsoleProgramGivesTheLendBackAtItsStart)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const auto release = Scratch("termguest-");
    {
        platform::TerminalHold hold(pty.Slave());
        ASSERT_TRUE(hold.Active());
        ASSERT_TRUE(hold.Set(KeyByKey(hold.Found())));
        HANDLE child = platform::SpawnProcess(
            {platform::U16(BesideTests("platform_core_termguest")), platform::U16(release.string())}, u"");
        ASSERT_NE(child, nullptr);
        EXPECT_TRUE(Within([] { return !platform::TerminalLent(); })) << "still lent to a program that does not read";
        EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it ended before it was seen";
        std::ofstream(release.string()) << "x";
        EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
        DWORD code = 9;
        GetExitCodeProcess(child, &code);
        EXPECT_EQ(code, 0u) << "it kept the lend";
        CloseHandle(child);
    }
    std::filesystem::remove(release);
}

}  // namespace

namespace {

// A prompt's line is edited as every prompt of the suite edits one, whatever the person's settings
// of the terminal: a character erased whole with the UTF-8 input flag off, a control key typed alone
// dropped, one typed after the literal-next key kept.
TEST(TerminalLendTest, APromptsLineIsEditedAsTheDialogsEditTheirs)
{
    struct Row {
        const char* typed;
        const char* line;
    };
    const Row rows[] = {
        {"a\x16\x01"
         "b\n",
         "a\x01"
         "b"},  // Ctrl-V Ctrl-A
        {"a\x01"
         "b\n",
         "ab"},                      // Ctrl-A alone
        {"z\xc3\xa9\x7fq\n", "zq"},  // é, then Backspace
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        termios person = pty.State();
        person.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
        person.c_lflag |= ICANON | IEXTEN;
        person.c_cc[VERASE] = 0x7f;
        person.c_cc[VLNEXT] = 0x16;
        ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &person), 0);
        const termios before = pty.State();
        const auto result = Scratch("termpeer-edit-");
        HANDLE child = StartPrompt(pty, result);
        ASSERT_NE(child, nullptr);
        std::string screen;
        EXPECT_TRUE(pty.Shows(screen, "Secret: ") && Within([&] { return pty.EchoOff(); }));
        pty.Type(row.typed);
        EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
        CloseHandle(child);
        EXPECT_EQ(ReadFile(result), row.line);
        EXPECT_TRUE(Same(pty.State(), before));
        std::filesystem::remove(result);
    }
}

}  // namespace

namespace {

// A program of the suite that asks on the terminal is lent it with the echo off, a line at a time, so
// that nothing typed while it gets ready to ask shows, and it is told the person's mode, which it takes
// as the person's (with the echo on) over that mode; any other program finds the person's mode.
TEST(TerminalLendTest, AProgramOfTheSuiteThatAsksFindsTheEchoOffAndIsToldThePersonsMode)
{
    for (const bool suite : {true, false}) {
        SCOPED_TRACE(suite ? "of the suite" : "not of the suite");
        PseudoTerminal pty;
        ASSERT_GE(pty.Slave(), 0);
        const termios person = pty.State();
        ASSERT_TRUE(person.c_lflag & ECHO);
        const pid_t launcher = ::fork();
        if (launcher == 0) {
            platform::TerminalHold hold(pty.Slave());
            if (!hold.Active() || !hold.Set(KeyByKey(hold.Found()))) ::_exit(2);
            platform::TerminalLending lend(suite);
            const termios now = pty.State();
            const bool echo = (now.c_lflag & ECHO) != 0;
            if (!(now.c_lflag & ICANON) || echo == suite) ::_exit(3);
            for (const std::string& entry : lend.Environment())
                if (entry.starts_with("KR_TERMINAL_MODE=")) ::setenv("KR_TERMINAL_MODE", entry.c_str() + 17, 1);
            termios told{};
            if (!platform::PersonsMode(pty.Slave(), &told)) ::_exit(4);
            ::_exit(told.c_lflag == person.c_lflag && told.c_iflag == person.c_iflag ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    }
    // As a program is started: the suite's that asks finds the echo off as it starts, and the person's
    // mode it was told with the echo on.
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const auto result = Scratch("termpeer-mode-");
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        platform::TerminalHold hold(pty.Slave());
        if (!hold.Active() || !hold.Set(KeyByKey(hold.Found()))) ::_exit(2);
        HANDLE child = platform::SpawnProcess({platform::U16(BesideTests("platform_core_termpeer")), u"mode",
                                               platform::U16(pty.Name()), platform::U16(result.string())},
                                              u"");
        if (!child) ::_exit(3);
        WaitForSingleObject(child, 60000);
        CloseHandle(child);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(ReadFile(result), "quiet line person-echo");
    std::filesystem::remove(result);
}

// Only a program file that carries the mark of a program of the suite that asks on the terminal is
// one: not another program, not a file cut short of its mark's table, not text, not a missing file.
TEST(TerminalLendTest, OnlyAProgramMarkedAsOneThatAsksOnTheTerminalIsOne)
{
    const std::string marked = BesideTests("platform_core_termpeer");
    const auto cut = Scratch("termpeer-cut-");
    const auto text = Scratch("termpeer-text-");
    {
        std::ifstream in(marked, std::ios::binary);
        std::string whole(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(whole.size(), 4096u);
        // The section headers are at the end of the file: cut, the mark's table cannot be found.
        std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
        std::ofstream(text) << "#!/bin/sh\nkr_console_program\n";
    }
    EXPECT_TRUE(platform::ReadsOnTheTerminal(marked));
    EXPECT_FALSE(platform::ReadsOnTheTerminal("/bin/sh"));
    EXPECT_FALSE(platform::ReadsOnTheTerminal(BesideTests("platform_core_termguest")));
    EXPECT_FALSE(platform::ReadsOnTheTerminal(cut.string()));
    EXPECT_FALSE(platform::ReadsOnTheTerminal(text.string()));
    EXPECT_FALSE(platform::ReadsOnTheTerminal(text.string() + ".missing"));
    EXPECT_FALSE(platform::ReadsOnTheTerminal("/"));
    std::filesystem::remove(cut);
    std::filesystem::remove(text);
}

// A prompt held from before it asks: nothing typed meanwhile shows; what was typed ahead goes to no
// prompt, a line in part with its rest and every line typed on, however long the pause before it,
// until Enter is pressed alone (never the Enter that ends the line in part), or, where a pause is
// asked to end it too, until the typing pauses after a line; what follows is the prompt's; lines typed
// ahead after a prompt's line stay whole for the next.
TEST(TerminalLendTest, WhatIsTypedBeforeAPromptAsksShowsNowhereAndGoesWhole)
{
    PseudoTerminal pty;
    ASSERT_GE(pty.Slave(), 0);
    const termios before = pty.State();
    std::string screen;
    {
        platform::PromptTerminal term(pty.Slave());
        ASSERT_TRUE(term.Active());
        EXPECT_TRUE(pty.Prompting()) << "the echo is on before the prompt asks";
        pty.Type("qzx");
        platform::TypedAhead dropped = platform::TypedAhead::None;
        EXPECT_TRUE(Within([&] { return (dropped = term.Drop()) != platform::TypedAhead::None; }));
        EXPECT_EQ(dropped, platform::TypedAhead::LineInPart);
        std::thread typist([&] {
            const struct {
                int pauseMs;
                const char* keys;
            } typed[] = {{50, "jw"}, {50, "\n"}, {1200, "vbq"}, {50, "\x1bOk\n"}, {50, "\nmine\n"}};
            for (const auto& t : typed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(t.pauseMs));
                pty.Type(t.keys);
            }
        });
        EXPECT_TRUE(term.DropUntilEnterAlone(dropped));
        typist.join();
        term.Ask("Q: ", true, true);
        EXPECT_FALSE(pty.EchoOff());
        EXPECT_EQ(pty.Line(), "mine\n") << "what was typed after the Enter alone was not the prompt's";
        term.Asked();
        EXPECT_TRUE(pty.Prompting());
        pty.Type("next\nthird\n");
        EXPECT_EQ(pty.Queued(11), 11) << "lines typed ahead of the next prompt were not kept whole";
        EXPECT_EQ(term.Drop(), platform::TypedAhead::Lines);
        // The last prompt without echo asks once the typing pauses after a line, too.
        EXPECT_TRUE(term.DropUntilEnterAlone(platform::TypedAhead::Lines, 100));
        EXPECT_EQ(term.Drop(), platform::TypedAhead::None);
        screen = pty.WrittenBefore("|end|");
    }
    for (const char* unseen : {"qzx", "jw", "vbq", "mine", "next", "third"})
        EXPECT_EQ(screen.find(unseen), std::string::npos) << unseen << " shows in " << screen;
    EXPECT_TRUE(Same(pty.State(), before));
}

}  // namespace
