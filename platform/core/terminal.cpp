#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core_ending.h"
#include "platform/core_terminal.h"

namespace platform {

namespace {

// Every signal whose default ends the process. Those from SIGUSR1 on are taken only where they still
// end it (at their default): a handler of the program's own means they do not (a timer, a profiler's
// tick), and each would otherwise give the terminal back.
constexpr int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGHUP,  SIGTERM, SIGABRT, SIGPIPE, SIGSEGV,
                                  SIGBUS,  SIGILL,  SIGFPE,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGTRAP, SIGSYS,  SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr int kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
constexpr int kTakenWhenHandled = 10;  // the first ones, taken whatever handler they have

// The one terminal held, read by the signal handlers. The handlers read only what was written
// before they were installed, or a mode slot published after it was written in full (Set writes the
// slot the handlers do not read, then switches them to it).
std::mutex g_mutex;
std::atomic<bool> g_held{false};
int g_fd = -1;
termios g_found{};
termios g_modes[2]{};
std::atomic<int> g_modeSlot{0};
// A mode other than the found one is on (Set), so that there is something to give back.
std::atomic<bool> g_modeSet{false};
std::atomic<bool> g_discardOnGiveBack{false};
// The terminal was given back at a stop: it is taken again at the continue.
std::atomic<bool> g_gaveBackAtStop{false};
// What was typed of the prompt's line, if anything, went as the terminal was given back at the stop
// (so that the shell never reads it): told at the continue, before the prompt is written again. A line
// mode tells only whole lines as typed, and a look at the line in part would hand it to the reader.
std::atomic<bool> g_typedGoneAtStop{false};
constexpr char kTypedGoneAtStop[] = "(anything typed of it before the stop is not kept: type it whole)\n";
constexpr std::size_t kPromptRoom = 1024;
char g_prompt[kPromptRoom];
std::atomic<std::size_t> g_promptLength{0};
// The holder's events: a pipe it polls, and what happened.
int g_events[2] = {-1, -1};
std::atomic<bool> g_continued{false};
std::atomic<bool> g_lost{false};

// The process is ending (its exit has begun, or a signal ends it): the terminal is given back and
// not taken again.
std::atomic<bool> g_exiting{false};
// Mode changes (Set) in flight: the terminal may already be in a mode not recorded yet.
std::atomic<int> g_setting{0};
// The continues (SIGCONT) handled.
std::atomic<unsigned> g_continues{0};
bool g_atExitTaken = false;

// The programs the terminal is lent to (TerminalLending), read by the signal handlers as a count.
constexpr int kMaxLends = 16;
struct Lend {
    bool used = false;
    int pidfd = -1;
    int readEnd = -1;  // the program's descriptor: a byte or its closing gives the terminal back
};
std::recursive_mutex g_lendMutex;
Lend g_lends[kMaxLends];
std::atomic<int> g_lentCount{0};
// The lends begun so far: one that began and ended between two looks of a holder leaves the count of
// lends on as it was, but not this.
std::uint64_t g_lendsBegun = 0;
int g_lendEpoll = -1;
int g_lendChanged[2] = {-1, -1};
// The lend this program keeps (it reads on the terminal it was lent): its pipe turns to an error once
// the program that lent it is gone.
int g_borrowed = -1;
// How long a program that ends while it lends the terminal waits for the program it lent it to, which
// gives the person's mode back while the job is still the terminal's (after it, the shell takes the
// terminal back and sets nothing for a process left behind).
constexpr int kLendEndWaitMs = 3000;

struct sigaction g_previousEnding[kEndingCount];
bool g_takenEnding[kEndingCount];
struct sigaction g_previousStop;
bool g_takenStop = false;
struct sigaction g_previousContinue;
bool g_takenContinue = false;
struct sigaction g_stopAction;

bool Ignored(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

bool Default(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

const termios& CurrentMode()
{
    return g_modes[g_modeSlot.load()];
}

void Poke()
{
    if (g_events[1] >= 0) {
        const char x = 'x';
        [[maybe_unused]] const ssize_t n = ::write(g_events[1], &x, 1);
    }
}

// Puts the found mode back when the terminal is in the held mode now and not lent to a program this
// one started (which gives the person's mode back itself); with `lineEnd`, the prompt's line ends
// there, so that what is printed next (the shell's prompt) starts a line. Safe in a signal handler.
// Done from the background as well (the shell took the terminal as the job's first process ended or
// stopped): the terminal is still in this program's mode, the person's mode is theirs to have back,
// and a give-back that stopped the process instead (SIGTTOU), or failed in a job no shell is left
// for, would leave the terminal in this program's mode for good.
bool GiveBack(bool lineEnd = false)
{
    if (!g_held.load() || !g_modeSet.load() || g_lentCount.load() > 0 || !TerminalIn(g_fd, CurrentMode())) return false;
    sigset_t fromBackground, was;
    sigemptyset(&fromBackground);
    sigaddset(&fromBackground, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &fromBackground, &was);
    const bool done = ::tcsetattr(g_fd, g_discardOnGiveBack.load() ? TCSAFLUSH : TCSANOW, &g_found) == 0;
    if (done && lineEnd) {
        [[maybe_unused]] const ssize_t n = ::write(g_fd, "\n", 1);
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return done;
}

// Waits a moment at most for a mode change in flight on another thread (Set) to be recorded, so that
// the give-back that follows knows the mode on the terminal as its own. Safe in a signal handler.
void SettleSetting()
{
    for (int i = 0; i < 500 && g_setting.load() > 0; ++i) {
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

bool IsFault(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// The programs this one lent the terminal to are told that it ends (their lend's pipe has no reader
// left), and waited for within a bound, so that each gives the person's mode back and ends its prompt
// while this program's job still has the terminal. Safe in a signal handler.
void EndLendsAtExit()
{
    if (g_lentCount.load() <= 0) return;
    int waited[kMaxLends];
    int n = 0;
    for (Lend& lend : g_lends) {
        if (!lend.used) continue;
        const int readEnd = lend.readEnd;
        lend.readEnd = -1;
        if (readEnd >= 0) ::close(readEnd);
        if (lend.pidfd >= 0) waited[n++] = lend.pidfd;
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < n;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= kLendEndWaitMs) break;
        pollfd p{waited[i], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(kLendEndWaitMs - spent));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ++i;
    }
}

void OnEnding(int signal, siginfo_t* details, void* context)
{
    const int saved = errno;
    struct sigaction previous {};
    for (int i = 0; i < kEndingCount; ++i) {
        if (kEndingSignals[i] != signal) continue;
        previous = g_previousEnding[i];
        ::sigaction(signal, &previous, nullptr);
        g_takenEnding[i] = false;
    }
    // At its default the signal ends the process once this returns: from now on nothing takes the
    // terminal again, not the reader woken for something else nor a mode change under way.
    const bool info = (previous.sa_flags & SA_SIGINFO) != 0;
    const auto handler = info ? reinterpret_cast<std::uintptr_t>(previous.sa_sigaction)
                              : reinterpret_cast<std::uintptr_t>(previous.sa_handler);
    const bool ends = handler == reinterpret_cast<std::uintptr_t>(SIG_DFL);
    if (ends) {
        g_exiting = true;
        EndLendsAtExit();
    }
    SettleSetting();
    GiveBack(true);
    if (IsFault(signal) && details && details->si_code > 0) {
        // A fault comes again from the same instruction once this handler returns, with what it knows
        // of the fault.
        if (!ends) {
            g_lost = true;
            Poke();
        }
    } else if (ends) {
        // The terminal is the person's again first: what the process still does before it ends
        // (its temporaries wiped) may take a moment.
        RunEndingSteps(signal);
        ::raise(signal);
    } else if (handler != reinterpret_cast<std::uintptr_t>(SIG_IGN)) {
        // A handler of the program's own, run from here so that it is known whether the process goes
        // on: one that raises the signal again to end the process has it delivered as this returns.
        if (previous.sa_flags & SA_RESETHAND) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigemptyset(&reset.sa_mask);
            ::sigaction(signal, &reset, nullptr);
        }
        sigset_t mask = previous.sa_mask;
        if (!(previous.sa_flags & SA_NODEFER)) sigaddset(&mask, signal);
        ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        if (info)
            previous.sa_sigaction(signal, details, context);
        else
            previous.sa_handler(signal);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (sigismember(&pending, signal)) {
            struct sigaction now {};
            ::sigaction(signal, nullptr, &now);
            if (Default(now)) {
                // The process ends as this returns. While its handler ran (the ending steps), the
                // terminal was taken again as a program lent it gave it back, or its mode set anew on
                // another thread: given back once more, now that nothing takes it again.
                g_exiting = true;
                EndLendsAtExit();
                SettleSetting();
                GiveBack();
            }
        } else {
            // The process goes on: the holder takes the terminal again.
            g_lost = true;
            Poke();
        }
    }
    errno = saved;
}

// Puts the held mode on again after a stop, with the prompt written again, when it was given back at
// the stop or, with `orFound`, when the shell put the found mode back (a stop from elsewhere); never
// over a program that reads with a mode of its own. Safe in a signal handler.
void TakeBack(bool orFound)
{
    if (!g_held.load() || !g_modeSet.load() || g_exiting.load()) return;
    // A program this one started reads on the terminal: it takes its own mode again itself.
    if (g_lentCount.load() > 0) {
        g_gaveBackAtStop = false;
        return;
    }
    const bool gaveBack = g_gaveBackAtStop.exchange(false);
    if (!gaveBack && !(orFound && TerminalIn(g_fd, g_found))) return;
    if (::tcsetattr(g_fd, TCSANOW, &CurrentMode()) != 0) return;
    const bool typedGone = g_typedGoneAtStop.exchange(false);
    if (const std::size_t n = g_promptLength.load(); n > 0) {
        if (typedGone) {
            [[maybe_unused]] const ssize_t t = ::write(g_fd, kTypedGoneAtStop, sizeof kTypedGoneAtStop - 1);
        }
        [[maybe_unused]] const ssize_t w = ::write(g_fd, g_prompt, n);
    }
    g_continued = true;
    Poke();
}

void OnStop(int)
{
    const int saved = errno;
    // The stop is made pending first, while this handler blocks it: a continue that comes from now on
    // (`fg` as soon as the terminal is given back, before this process stopped: a shell waits only for
    // its job's first process) drops it, as a continue drops any stop still pending. It is sent
    // straight to this thread, nothing else coming between.
    const unsigned continues = g_continues.load();
    ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGTSTP);
    if (GiveBack()) {
        g_gaveBackAtStop = true;
        g_typedGoneAtStop = g_discardOnGiveBack.load();
    }
    // Stopped as the default does, so that the shell sees a stop from the keyboard.
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    if (g_continues.load() == continues) {
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    } else {
        // Continued meanwhile on another thread: the stop is dropped as well.
        timespec now{0, 0};
        ::sigtimedwait(&set, nullptr, &now);
    }
    // Continued (or never stopped: a process group with no shell to continue it ignores the stop).
    ::sigaction(SIGTSTP, &g_stopAction, nullptr);
    TakeBack(false);
    errno = saved;
}

void OnContinue(int signal)
{
    const int saved = errno;
    ++g_continues;
    TakeBack(true);
    if (g_takenContinue && !(g_previousContinue.sa_flags & SA_SIGINFO) && g_previousContinue.sa_handler != SIG_DFL &&
        g_previousContinue.sa_handler != SIG_IGN)
        g_previousContinue.sa_handler(signal);
    errno = saved;
}

void GiveBackHandlers()
{
    for (int i = 0; i < kEndingCount; ++i)
        if (g_takenEnding[i]) ::sigaction(kEndingSignals[i], &g_previousEnding[i], nullptr);
    if (g_takenStop) ::sigaction(SIGTSTP, &g_previousStop, nullptr);
    if (g_takenContinue) ::sigaction(SIGCONT, &g_previousContinue, nullptr);
    for (bool& taken : g_takenEnding) taken = false;
    g_takenStop = g_takenContinue = false;
    // A default given back is the steps' handler again where the process has steps to run at its end.
    TakeDefaultEndingSignals();
}

void Drain()
{
    char buf[64];
    while (g_events[0] >= 0 && ::read(g_events[0], buf, sizeof buf) > 0) {}
}

bool SameMode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

void AtExit()
{
    g_exiting = true;
    EndLendsAtExit();
    SettleSetting();
    GiveBack(true);
}

// This thread's stack for the signal handlers, so that a stack overflow (a fault on a stack with no
// room left for a handler) still gives the terminal back. One the thread has already (a sanitizer's)
// is kept.
struct SignalStack {
    void* base = nullptr;
    std::size_t size = 0;
    ~SignalStack()
    {
        if (!base) return;
        stack_t now{};
        if (::sigaltstack(nullptr, &now) == 0 && now.ss_sp == base) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(base, size);
    }
};
thread_local SignalStack t_signalStack;

void EnsureSignalStack()
{
    if (t_signalStack.base) return;
    stack_t now{};
    if (::sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_DISABLE)) return;
    const long least = ::sysconf(_SC_SIGSTKSZ);
    const std::size_t size = std::max<std::size_t>(64 * 1024, least > 0 ? 4 * static_cast<std::size_t>(least) : 0);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, size);
        return;
    }
    t_signalStack.base = base;
    t_signalStack.size = size;
}

// ---- the person's mode, as one program hands it to the next -------------------------------------
// "<device>:<input>:<output>:<control>:<line>:<control characters>", in hexadecimal, the control
// characters two digits each: the terminal it is of, and its flags.
std::string EncodeMode(dev_t device, const termios& t)
{
    char head[128];
    std::snprintf(head, sizeof head, "%llx:%x:%x:%x:%x:", static_cast<unsigned long long>(device),
                  static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag), static_cast<unsigned>(t.c_cflag),
                  static_cast<unsigned>(t.c_lflag));
    std::string out = head;
    for (cc_t c : t.c_cc) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(c));
        out += pair;
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One hexadecimal number up to `end` (':'), at most `max`; false for anything else.
bool ReadHex(const char*& p, char end, unsigned long long max, unsigned long long* value)
{
    unsigned long long v = 0;
    const char* start = p;
    for (int d; (d = HexDigit(*p)) >= 0; ++p) {
        if (v > (max - static_cast<unsigned>(d)) / 16) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (p == start || *p != end) return false;
    ++p;
    *value = v;
    return true;
}

bool DecodeMode(const char* text, dev_t* device, termios* t)
{
    if (!text) return false;
    const char* p = text;
    unsigned long long dev = 0, flags[4] = {};
    if (!ReadHex(p, ':', ~0ull, &dev)) return false;
    for (auto& f : flags)
        if (!ReadHex(p, ':', 0xffffffffull, &f)) return false;
    termios out{};
    for (cc_t& c : out.c_cc) {
        const int hi = HexDigit(p[0]);
        const int lo = hi >= 0 ? HexDigit(p[1]) : -1;
        if (lo < 0) return false;
        c = static_cast<cc_t>(hi * 16 + lo);
        p += 2;
    }
    if (*p != 0) return false;
    out.c_iflag = static_cast<tcflag_t>(flags[0]);
    out.c_oflag = static_cast<tcflag_t>(flags[1]);
    out.c_cflag = static_cast<tcflag_t>(flags[2]);
    out.c_lflag = static_cast<tcflag_t>(flags[3]);
    // The speeds are the terminal's own: taken as they are now when the mode is put back.
    *device = static_cast<dev_t>(dev);
    *t = out;
    return true;
}

// The terminal device of `fd`; for /dev/tty, the controlling terminal it stands for (as the kernel's
// record of the process tells it).
bool DeviceOf(int fd, dev_t* device)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    *device = st.st_rdev;
    if (major(st.st_rdev) != 5 || minor(st.st_rdev) != 0) return true;
    // /proc/self/stat: "pid (name) state ppid pgrp session tty_nr ...", the name possibly holding
    // blanks and parentheses.
    char text[1024];
    const int stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (stat < 0) return false;
    const ssize_t n = ::read(stat, text, sizeof text - 1);
    ::close(stat);
    if (n <= 0) return false;
    text[n] = 0;
    const char* p = std::strrchr(text, ')');
    unsigned long long tty = 0;
    int ppid = 0, group = 0, session = 0;
    char state = 0;
    if (!p || std::sscanf(p + 1, " %c %d %d %d %llu", &state, &ppid, &group, &session, &tty) != 5 || tty == 0)
        return false;
    *device = makedev(static_cast<unsigned>((tty >> 8) & 0xfff),
                      static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00)));
    return true;
}

// ---- lends ------------------------------------------------------------------------------------
void LendChanged()
{
    if (g_lendChanged[1] >= 0) {
        const char x = 'x';
        [[maybe_unused]] const ssize_t n = ::write(g_lendChanged[1], &x, 1);
    }
}

// With g_lendMutex held.
bool LendReady()
{
    if (g_lendEpoll >= 0) return true;
    g_lendEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (g_lendEpoll < 0) return false;
    if (::pipe2(g_lendChanged, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_lendChanged[0] = g_lendChanged[1] = -1;
        return true;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = g_lendChanged[0];
    ::epoll_ctl(g_lendEpoll, EPOLL_CTL_ADD, g_lendChanged[0], &e);
    return true;
}

void Watch(int fd)
{
    if (fd < 0 || g_lendEpoll < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(g_lendEpoll, EPOLL_CTL_ADD, fd, &e);
}

// With g_lendMutex held.
void EndLend(Lend& lend)
{
    for (int fd : {lend.pidfd, lend.readEnd}) {
        if (fd < 0) continue;
        if (g_lendEpoll >= 0) ::epoll_ctl(g_lendEpoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }
    lend = Lend{};
    --g_lentCount;
    LendChanged();
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// With g_lendMutex held: forgets the lends whose program ended or gave the terminal back.
bool LentLocked()
{
    for (Lend& lend : g_lends) {
        if (!lend.used) continue;
        bool ended = lend.pidfd >= 0 && Readable(lend.pidfd);
        if (!ended && lend.readEnd >= 0 && Readable(lend.readEnd)) {
            char c;
            const ssize_t n = ::read(lend.readEnd, &c, 1);
            ended = n >= 0 || (errno != EINTR && errno != EAGAIN);
        }
        if (ended) EndLend(lend);
    }
    return g_lentCount.load() > 0;
}

// The lend this program was started with, when it was (KR_TERMINAL_LEND: "<descriptor>:<inode>",
// the descriptor being a pipe of that inode): a program that does not read on the terminal gives it
// back at once; one that does (KR_CONSOLE_PROGRAM) keeps it until it ends. Either way the descriptor
// reaches no program this one starts, and its name no program at all.
__attribute__((constructor)) void TakeLend()
{
    const char* text = std::getenv(kTerminalLendVariable);
    if (!text) return;
    const char* p = text;
    unsigned long long fd = 0, inode = 0;
    const bool read = ReadHex(p, ':', 0x7fffffff, &fd) && ReadHex(p, 0, ~0ull, &inode);
    ::unsetenv(kTerminalLendVariable);
    if (!read) return;
    const int lend = static_cast<int>(fd);
    struct stat st {};
    if (::fstat(lend, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino != static_cast<ino_t>(inode)) return;
    if (::dlsym(RTLD_DEFAULT, "kr_console_program") == nullptr) {
        ::close(lend);
        return;
    }
    ::fcntl(lend, F_SETFD, FD_CLOEXEC);
    g_borrowed = lend;
}

// Whether a terminal now in `now` is in the mode `given` or in one that a program of the suite puts
// on over it (a window's key by key, a prompt's line with its mark): a recorded mode that is none of
// these (left in the environment from another terminal or an earlier session) is not this terminal's.
bool ModeOfThisTerminal(const termios& now, const termios& given)
{
    for (int i = 0; i < NCCS; ++i)
        if (i != VMIN && i != VTIME && now.c_cc[i] != given.c_cc[i]) return false;
    if (now.c_oflag != given.c_oflag) return false;
    if (now.c_iflag == given.c_iflag && now.c_lflag == given.c_lflag) return true;
    // Key by key: the line mode off, the echo, the extended keys and the signal keys as its holder wants.
    constexpr tcflag_t kKeyed = ICANON | ECHO | ECHONL | IEXTEN | ISIG;
    if (now.c_iflag == given.c_iflag && !(now.c_lflag & ICANON) && (now.c_lflag & ~kKeyed) == (given.c_lflag & ~kKeyed))
        return true;
    return (now.c_iflag ^ given.c_iflag) == IMAXBEL && (now.c_lflag & ICANON) &&
           (now.c_lflag & ~static_cast<tcflag_t>(ECHO)) == ((given.c_lflag | ICANON) & ~static_cast<tcflag_t>(ECHO));
}

// The mode of a prompt's line over the person's mode: a line at a time, the echo as given, and the
// mark that tells a holder of the same terminal in another process (which waits with the found mode
// on) that a prompt of another program reads now. A terminal in it with the echo off is one that
// ModeOfThisTerminal knows as the person's with a prompt over it.
termios MarkedLine(const termios& person, bool echo)
{
    termios line = person;
    if (echo)
        line.c_lflag |= ECHO;
    else
        line.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    line.c_lflag |= ICANON;
    line.c_iflag ^= IMAXBEL;
    return line;
}

// `size` bytes at `offset` of `fd`, all of them or false.
bool ReadAt(int fd, std::uint64_t offset, void* to, std::size_t size)
{
    auto* p = static_cast<char*>(to);
    while (size > 0) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The mark KR_CONSOLE_PROGRAM leaves: a defined object of that name among the dynamic symbols of a
// program of this machine's kind (64-bit ELF in its byte order). A table that stops short, or runs past
// the bounds it gives, is no mark.
bool HasConsoleMark(int fd)
{
    constexpr std::uint64_t kMostTable = 64ull << 20;
    constexpr char kName[] = "kr_console_program";
    Elf64_Ehdr header{};
    if (!ReadAt(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_VERSION] != EV_CURRENT ||
        header.e_ident[EI_DATA] != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB) ||
        (header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shnum == 0 || header.e_shnum >= SHN_LORESERVE)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
    for (const Elf64_Shdr& table : sections) {
        if (table.sh_type != SHT_DYNSYM) continue;
        if (table.sh_entsize != sizeof(Elf64_Sym) || table.sh_size % sizeof(Elf64_Sym) != 0 ||
            table.sh_size > kMostTable || table.sh_link >= sections.size())
            return false;
        const Elf64_Shdr& names = sections[table.sh_link];
        if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMostTable) return false;
        std::vector<Elf64_Sym> symbols(table.sh_size / sizeof(Elf64_Sym));
        std::vector<char> text(names.sh_size);
        if (!ReadAt(fd, table.sh_offset, symbols.data(), table.sh_size) ||
            !ReadAt(fd, names.sh_offset, text.data(), text.size()))
            return false;
        for (const Elf64_Sym& symbol : symbols) {
            if (symbol.st_name >= text.size() || text.size() - symbol.st_name < sizeof kName) continue;
            if (std::memcmp(text.data() + symbol.st_name, kName, sizeof kName) == 0 && symbol.st_shndx != SHN_UNDEF &&
                ELF64_ST_TYPE(symbol.st_info) == STT_OBJECT)
                return true;
        }
    }
    return false;
}

}  // namespace

bool ReadsOnTheTerminal(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool marked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && HasConsoleMark(fd);
    ::close(fd);
    return marked;
}

bool PromptOfAnotherProgram(int fd)
{
    termios now{}, person{};
    if (::tcgetattr(fd, &now) != 0 || !PersonsMode(fd, &person)) return false;
    return (now.c_lflag & ICANON) && ((now.c_iflag ^ person.c_iflag) & IMAXBEL);
}

bool PersonsMode(int fd, termios* mode)
{
    termios now{};
    if (::tcgetattr(fd, &now) != 0) return false;
    dev_t device = 0, named = 0;
    termios given{};
    if (DeviceOf(fd, &device) && DecodeMode(std::getenv(kTerminalModeVariable), &named, &given) && named == device &&
        ModeOfThisTerminal(now, given)) {
        // The speeds and the control flags are the terminal's; the mode is what the person had.
        now.c_iflag = given.c_iflag;
        now.c_oflag = given.c_oflag;
        now.c_lflag = given.c_lflag;
        std::memcpy(now.c_cc, given.c_cc, sizeof now.c_cc);
    }
    *mode = now;
    return true;
}

TerminalLending::TerminalLending(bool suiteTerminalProgram)
{
    std::lock_guard<std::recursive_mutex> lock(g_lendMutex);
    dev_t device = 0;
    termios person{};
    bool known = false;
    {
        std::lock_guard<std::mutex> holdLock(g_mutex);
        if (g_held && DeviceOf(g_fd, &device)) {
            person = g_found;
            known = true;
        }
    }
    if (!known) {
        // Not held here: what this program was given passes on as it is.
        if (const char* given = std::getenv(kTerminalModeVariable)) mode_ = given;
        return;
    }
    mode_ = EncodeMode(device, person);
    if (g_exiting || !LendReady()) return;
    int slot = -1;
    for (int i = 0; i < kMaxLends && slot < 0; ++i)
        if (!g_lends[i].used) slot = i;
    int ends[2];
    if (slot < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
    g_lends[slot].used = true;
    g_lends[slot].readEnd = ends[0];
    Watch(ends[0]);
    ++g_lentCount;
    ++g_lendsBegun;
    slot_ = slot;
    fd_ = ends[1];
    // The program lent the terminal finds it in the person's mode, as a shell hands its terminal to a
    // job: one not of the suite knows no other. One of the suite that asks on it finds it as its prompts
    // hold it, the echo off, from now until its prompt asks: it may take a while to get ready (a sign-in
    // fetches its page), and a person who knows the question types ahead meanwhile.
    if (g_held) {
        const termios lent = suiteTerminalProgram ? MarkedLine(person, false) : person;
        ::tcsetattr(g_fd, TCSANOW, &lent);
    }
    LendChanged();
}

TerminalLending::~TerminalLending()
{
    if (fd_ < 0) return;
    ::close(fd_);
    std::lock_guard<std::recursive_mutex> lock(g_lendMutex);
    EndLend(g_lends[slot_]);
    // No program was started on the terminal, so none gives it back: the person's mode put on for it
    // goes, and the holder finds its own mode as it left it (it may never have seen the lend).
    if (g_lentCount.load() == 0) {
        std::lock_guard<std::mutex> holdLock(g_mutex);
        if (g_held && g_modeSet && !g_exiting) ::tcsetattr(g_fd, TCSANOW, &CurrentMode());
    }
}

std::vector<std::string> TerminalLending::Environment() const
{
    std::vector<std::string> env;
    if (!mode_.empty()) env.push_back(std::string(kTerminalModeVariable) + "=" + mode_);
    if (fd_ >= 0) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%s=%x:%llx", kTerminalLendVariable, static_cast<unsigned>(fd_),
                          static_cast<unsigned long long>(st.st_ino));
            env.push_back(text);
        }
    }
    return env;
}

void TerminalLending::Started(pid_t pid)
{
    if (fd_ < 0) return;
    // The program's own copy is the one that counts now.
    ::close(fd_);
    fd_ = -1;
    std::lock_guard<std::recursive_mutex> lock(g_lendMutex);
    Lend& lend = g_lends[slot_];
    lend.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Watch(lend.pidfd);
    LendChanged();
}

TerminalUse::TerminalUse() : lock_(g_lendMutex), lent_(LentLocked())
{
    EnsureSignalStack();
}

bool TerminalLent(std::uint64_t* begun)
{
    std::lock_guard<std::recursive_mutex> lock(g_lendMutex);
    const bool lent = LentLocked();
    if (begun) *begun = g_lendsBegun;
    return lent;
}

int TerminalLendEvents()
{
    std::lock_guard<std::recursive_mutex> lock(g_lendMutex);
    return LendReady() ? g_lendEpoll : -1;
}

void TakeTerminalLendEvents()
{
    char buf[64];
    while (g_lendChanged[0] >= 0 && ::read(g_lendChanged[0], buf, sizeof buf) > 0) {}
}

int TerminalLender()
{
    return g_borrowed;
}

bool AwaitTerminalKeys(int fd)
{
    const int lender = g_borrowed;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {lender, 0, 0}};
        const int n = ::poll(p, lender >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (lender >= 0 && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        // A failed poll or a terminal gone: its read tells.
        return true;
    }
}

bool TerminalIn(int fd, const termios& mode)
{
    termios now{};
    return ::tcgetattr(fd, &now) == 0 && SameMode(now, mode);
}

TerminalHold::TerminalHold(int fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held || g_exiting) return;
    termios found{};
    if (!PersonsMode(fd, &found)) return;
    EnsureSignalStack();
    if (!g_atExitTaken) g_atExitTaken = std::atexit(&AtExit) == 0;
    if (g_events[0] < 0 && ::pipe2(g_events, O_CLOEXEC | O_NONBLOCK) != 0) g_events[0] = g_events[1] = -1;
    Drain();
    g_fd = fd;
    g_found = found;
    g_modes[0] = found;
    g_modeSlot = 0;
    g_modeSet = false;
    g_discardOnGiveBack = false;
    g_gaveBackAtStop = false;
    g_typedGoneAtStop = false;
    g_promptLength = 0;
    g_continued = false;
    g_lost = false;
    found_ = mode_ = found;

    struct sigaction ending {};
    ending.sa_sigaction = &OnEnding;
    ending.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ending.sa_mask);
    for (int s : kEndingSignals) sigaddset(&ending.sa_mask, s);
    sigaddset(&ending.sa_mask, SIGTSTP);
    sigaddset(&ending.sa_mask, SIGCONT);
    g_stopAction = ending;
    g_stopAction.sa_handler = &OnStop;
    g_stopAction.sa_flags = SA_RESTART | SA_ONSTACK;
    struct sigaction continued = g_stopAction;
    continued.sa_handler = &OnContinue;
    // A signal the process ignores (as a script's background command ignores an interrupt) is left
    // ignored: taking it would give the terminal back while the prompt reads on. A stop is taken only
    // where it stops the process by default (a handler of the program's own is its to keep).
    for (int i = 0; i < kEndingCount; ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &g_previousEnding[i]);
        g_takenEnding[i] = i < kTakenWhenHandled ? !Ignored(g_previousEnding[i]) : Default(g_previousEnding[i]);
    }
    ::sigaction(SIGTSTP, nullptr, &g_previousStop);
    g_takenStop = Default(g_previousStop);
    ::sigaction(SIGCONT, nullptr, &g_previousContinue);
    g_takenContinue = !(g_previousContinue.sa_flags & SA_SIGINFO);
    g_held = true;
    for (int i = 0; i < kEndingCount; ++i)
        if (g_takenEnding[i]) ::sigaction(kEndingSignals[i], &ending, nullptr);
    if (g_takenStop) ::sigaction(SIGTSTP, &g_stopAction, nullptr);
    if (g_takenContinue) ::sigaction(SIGCONT, &continued, nullptr);
    active_ = true;
}

TerminalHold::~TerminalHold()
{
    if (!active_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The mode first: a signal that comes once the handlers are the program's again ends the process
    // at its default with nothing left to give back.
    GiveBack();
    GiveBackHandlers();
    g_held = false;
    g_modeSet = false;
    g_promptLength = 0;
}

bool TerminalHold::Set(const termios& mode, bool discardTyped, bool discardOnGiveBack)
{
    if (!active_ || g_exiting) return false;
    EnsureSignalStack();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Until the mode is recorded, the signals that give the terminal back wait on this thread; on
    // another thread, and at the exit, the give-back waits for it (SettleSetting), and a change that
    // comes after the process began to end is given back here.
    sigset_t wait, was;
    sigemptyset(&wait);
    for (int s : kEndingSignals)
        if (!IsFault(s)) sigaddset(&wait, s);
    sigaddset(&wait, SIGTSTP);
    // Nor is the thread held still here by the ending steps (which do so with a real-time signal), the
    // mode on the terminal and not recorded.
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&wait, s);
    ::pthread_sigmask(SIG_BLOCK, &wait, &was);
    ++g_setting;
    bool done = false;
    if (!g_exiting && ::tcsetattr(g_fd, discardTyped ? TCSAFLUSH : TCSANOW, &mode) == 0) {
        const int next = 1 - g_modeSlot.load();
        termios now{};
        if (::tcgetattr(g_fd, &now) != 0) now = mode;
        g_modes[next] = now;
        g_modeSlot = next;
        g_discardOnGiveBack = discardOnGiveBack;
        g_modeSet = !SameMode(now, g_found);
        mode_ = now;
        done = true;
    }
    --g_setting;
    if (done && g_exiting) {
        GiveBack();
        done = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return done;
}

void TerminalHold::SetPromptAgain(std::string_view text)
{
    if (!active_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_promptLength = 0;
    const std::size_t n = std::min(text.size(), kPromptRoom);
    if (n > 0) std::memcpy(g_prompt, text.data(), n);
    g_promptLength = n;
}

int TerminalHold::Events() const
{
    return active_ ? g_events[0] : -1;
}

TerminalHold::Happened TerminalHold::TakeEvents()
{
    Happened h;
    if (!active_) return h;
    Drain();
    h.continued = g_continued.exchange(false);
    h.lost = g_lost.exchange(false);
    return h;
}

PromptTerminal::PromptTerminal(int fd) : fd_(fd)
{
    hold_.emplace(fd);
    if (!hold_->Active()) {
        hold_.reset();
        return;
    }
    keys_ = LineKeys::Of(hold_->Found());
    keys_.erase = keys_.wordErase = keys_.kill = keys_.end = -1;
    // What is typed unseen while no prompt asks never reaches the next reader.
    if (!hold_->Set(Line(false), false, true)) hold_.reset();
}

PromptTerminal::PromptTerminal(int fd, std::string_view prompt, bool echo, bool discard) : PromptTerminal(fd)
{
    dropped_ = Drop();
    Ask(prompt, echo, discard);
}

termios PromptTerminal::Line(bool echo) const
{
    termios line = MarkedLine(hold_->Found(), echo);
    // The line is edited as at every prompt of the suite: a character erased whole (the suite's texts
    // are UTF-8), and the literal-next key handed to the reader's editor, so that a control key typed
    // alone goes while one typed after it stays.
    line.c_iflag |= IUTF8;
    if (keys_.literalNext >= 0) line.c_cc[VLNEXT] = _POSIX_VDISABLE;
    return line;
}

// Quiet, key by key, so that a line in part is read too (a line at a time keeps it from a reader).
bool PromptTerminal::KeyByKey()
{
    termios keys = Line(false);
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    return hold_->Set(keys, false, true);
}

// Reads what was typed and not read yet, wiped as it is read; whether there was any, and its last key.
bool PromptTerminal::Drain(unsigned char* last)
{
    bool typed = false;
    unsigned char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        typed = true;
        *last = buf[n - 1];
        ::explicit_bzero(buf, sizeof buf);
    }
    return typed;
}

namespace {

bool EndsALine(unsigned char last, const termios& mode)
{
    const auto is = [&](cc_t key) { return key != _POSIX_VDISABLE && last == key; };
    return last == '\n' || is(mode.c_cc[VEOL]) || is(mode.c_cc[VEOL2]) || is(mode.c_cc[VEOF]) ||
           (last == '\r' && !(mode.c_iflag & (ICRNL | IGNCR)));
}

}  // namespace

TypedAhead PromptTerminal::Drop()
{
    if (!hold_) return TypedAhead::None;
    unsigned char last = 0;
    const bool typed = KeyByKey() && Drain(&last);
    // Not flushed: a key that comes between the last read and this starts the line the prompt takes
    // whole, never one it takes the rest of unseen.
    const termios found = hold_->Found();
    if (!hold_->Set(Line(false), false, true)) hold_.reset();
    if (!typed) return TypedAhead::None;
    return EndsALine(last, found) ? TypedAhead::Lines : TypedAhead::LineInPart;
}

bool PromptTerminal::DropUntilEnterAlone(TypedAhead dropped, int pauseMs, const std::function<void()>& lineDropped)
{
    if (!hold_ || dropped == TypedAhead::None) return true;
    const termios found = hold_->Found();
    // Each line is edited as the person's keys edit it: a line they killed or erased to nothing is
    // empty too. The rest of a line begun before the drop is never a line alone.
    LineKeys keys = LineKeys::Of(found);
    keys.end = -1;
    LineEditor line(keys);
    bool inPart = dropped == TypedAhead::LineInPart;
    bool alone = false;
    bool gone = false;
    bool hungUp = false;
    if (KeyByKey()) {
        const int lender = TerminalLender();
        while (!alone) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {lender, 0, 0}};
            // With a pause that ends it too: counted once a line has ended.
            const int n = ::poll(p, lender >= 0 ? 2 : 1, pauseMs >= 0 && !inPart && line.Text().empty() ? pauseMs : -1);
            if (n < 0 && errno == EINTR) continue;
            if (lender >= 0 && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                gone = true;
                break;
            }
            if (n <= 0) break;
            // A key at a time: what follows the Enter alone is typed for the prompt that asks now, and
            // stays for it.
            for (;;) {
                unsigned char c = 0;
                const ssize_t got = ::read(fd_, &c, 1);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    hungUp = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                    break;
                }
                if (!EndsALine(c, found)) {
                    line.Key(c);
                    c = 0;
                    continue;
                }
                line.SequenceTimedOut();
                alone = !inPart && line.Text().empty();
                line.Clear();
                inPart = false;
                if (alone) break;
                if (lineDropped) lineDropped();
            }
            if (hungUp) break;
        }
    }
    if (!hold_->Set(Line(false), false, true)) hold_.reset();
    return !gone;
}

void PromptTerminal::Ask(std::string_view prompt, bool echo, bool discardOnGiveBack)
{
    if (!hold_) return;
    hold_->SetPromptAgain(prompt);
    if (!hold_->Set(Line(echo), false, discardOnGiveBack)) hold_.reset();
}

void PromptTerminal::Asked()
{
    if (!hold_) return;
    hold_->SetPromptAgain({});
    if (!hold_->Set(Line(false), false, true)) hold_.reset();
}

}  // namespace platform
