#include "platform/core_ending.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
constexpr int kMaxSteps = 12;

std::atomic<EndingStep> g_steps[kMaxSteps];
std::atomic<EndingOutcome> g_outcome{nullptr};
std::atomic<EndingRest> g_rest{nullptr};
std::atomic<int> g_stepCount{0};
// 0: not run; 1: running; 2: done.
std::atomic<int> g_run{0};
// The thread that runs them.
std::atomic<pid_t> g_runner{0};

// Files whose names the steps removed, to be overwritten once every step has run (WipeAfterSteps):
// for as long as kWipeMs allows, and cut short by a further ending signal, so that an interrupt is
// answered at once whatever their size. However the steps and wipes fare, the process ends
// kLastSeconds after its signal at the latest: a drive that stops answering holds it no longer.
constexpr int kMaxWipes = 64;
std::atomic<int> g_wipes[kMaxWipes];
std::atomic<int> g_wipeCount{0};
constexpr long kWipeMs = 2000;
constexpr unsigned kLastSeconds = 5;
// A further ending signal came while the steps or the wipes ran.
std::atomic<bool> g_hurry{false};

// The process's other threads, held still while the steps run: a thread still writing a file that
// a step wipes would write its clear bytes again after the wipe. Each waits in a handler with every
// signal blocked until the process ends.
std::atomic<int> g_parkSignal{0};
std::atomic<int> g_parked{0};
constexpr int kParkWaitMs = 2000;

void OnPark(int)
{
    g_parked.fetch_add(1);
    for (;;) ::pause();
}

// Sends each other thread of the process the park signal, and waits for them to be held (a thread
// in the middle of a system call is held as it comes back), a moment at most: one that blocks the
// signal, or a call that does not come back, is not waited for. Async-signal-safe.
void ParkOtherThreads()
{
    const int park = g_parkSignal.load();
    if (park <= 0) return;
    struct sigaction action {};
    action.sa_handler = &OnPark;
    sigfillset(&action.sa_mask);
    if (::sigaction(park, &action, nullptr) != 0) return;
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const pid_t process = ::getpid();
    int sent = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, tasks, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t tid = 0;
            bool number = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; number && *c; ++c) {
                number = *c >= '0' && *c <= '9';
                tid = tid * 10 + (*c - '0');
            }
            if (!number || tid == self) continue;
            if (::syscall(SYS_tgkill, process, tid, park) == 0) ++sent;
        }
    }
    ::close(tasks);
    for (int waited = 0; waited < kParkWaitMs && g_parked.load() < sent && !g_hurry.load(); ++waited) {
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

bool IsEnding(int signal)
{
    for (int s : kSignals)
        if (s == signal) return true;
    return false;
}

long MillisecondsSince(const timespec& start)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Zeros over the open file `fd` from its start, then to the disk, until `start` is kWipeMs past or
// a further signal hurries the end. Async-signal-safe.
void WipeForAWhile(int fd, const timespec& start)
{
    static const char kZeros[1 << 16] = {};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    for (off_t done = 0; done < st.st_size;) {
        if (g_hurry.load() || MillisecondsSince(start) >= kWipeMs) return;
        const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - done, static_cast<off_t>(sizeof kZeros)));
        const ssize_t w = ::pwrite(fd, kZeros, n, done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
    ::fdatasync(fd);
}

// Sets `signal` at its default action, not blocked in this thread. Async-signal-safe.
void AtDefault(int signal)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void OnEnding(int signal)
{
    const int saved = errno;
    RunEndingSteps(signal);
    // At its default again: the signal, delivered once this returns, ends the process as it would
    // have with no step at all.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    ::raise(signal);
    errno = saved;
}

void TakeDefaults()
{
    struct sigaction ending {};
    ending.sa_handler = &OnEnding;
    sigemptyset(&ending.sa_mask);
    // A second signal waits for the steps of the first rather than cut them short (RunEndingSteps
    // lets it in once they have run, while the wipes after them go on).
    for (int s : kSignals) sigaddset(&ending.sa_mask, s);
    for (int s : kSignals) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        ::sigaction(s, &ending, nullptr);
    }
}

}  // namespace

bool AddEndingStep(EndingStep step)
{
    // A slot not yet filled reads empty and is passed over.
    const int at = g_stepCount.fetch_add(1);
    if (at >= kMaxSteps) {
        g_stepCount.store(kMaxSteps);
        return false;
    }
    g_steps[at].store(step);
    // Read here, outside any handler: a real-time signal the C library keeps for none of its own.
    if (g_parkSignal.load() == 0) g_parkSignal.store(SIGRTMIN + 5 <= SIGRTMAX ? SIGRTMIN + 5 : -1);
    TakeDefaults();
    return true;
}

void RunEndingSteps(int signal)
{
    if (!IsEnding(signal)) return;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    int expected = 0;
    if (!g_run.compare_exchange_strong(expected, 1)) {
        // A further signal while this thread wipes: the process ends now, as the caller ends it.
        if (g_runner.load() == self) {
            g_hurry.store(true);
            return;
        }
        // Another thread's signal runs them: this one ends the process once they are done.
        while (g_run.load() == 1) {
            timespec pause{0, 2000000};
            ::nanosleep(&pause, nullptr);
        }
        return;
    }
    g_runner.store(self);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // The last word on how long the end takes: at its default, an alarm ends the process as a kill
    // does, even one of its threads that waits on a drive that does not answer.
    AtDefault(SIGALRM);
    ::alarm(kLastSeconds);
    ParkOtherThreads();
    const int n = g_stepCount.load() < kMaxSteps ? g_stepCount.load() : kMaxSteps;
    for (int i = 0; i < n; ++i)
        if (EndingStep step = g_steps[i].load()) step(signal);
    // What the steps had to do is done (the names removed): a further signal may now cut the wipes
    // short. Taken by this handler while it runs, it hurries them, and the process ends as the
    // first signal ends it.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : kSignals) sigaddset(&ending, s);
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    const int wipes = g_wipeCount.load() < kMaxWipes ? g_wipeCount.load() : kMaxWipes;
    for (int i = 0; i < wipes; ++i) {
        const int fd = g_wipes[i].exchange(-1);
        if (fd < 0) continue;
        WipeForAWhile(fd, start);
        ::close(fd);
    }
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // Before the steps count as done: a signal on another thread waits, and does not end the
    // process as the signal would, while the outcome is told.
    int code = -1;
    if (EndingOutcome outcome = g_outcome.load()) code = outcome(signal);
    if (EndingRest rest = g_rest.load()) code = rest(signal, code);
    if (code >= 0) ::_exit(code);
    g_run.store(2);
}

void SetEndingOutcome(EndingOutcome outcome)
{
    g_outcome.store(outcome);
    if (outcome) TakeDefaults();
}

void SetEndingRest(EndingRest rest)
{
    g_rest.store(rest);
    if (rest) TakeDefaults();
}

bool WipeAfterSteps(int fd)
{
    const int at = g_wipeCount.fetch_add(1);
    if (at >= kMaxWipes) {
        g_wipeCount.store(kMaxWipes);
        return false;
    }
    g_wipes[at].store(fd);
    return true;
}

void TellEnding(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0') ++length;
    // On a terminal whose output is taken raw, a line feed alone does not return the carriage.
    termios modes{};
    const bool raw = ::tcgetattr(STDERR_FILENO, &modes) == 0 && !((modes.c_oflag & OPOST) && (modes.c_oflag & ONLCR));
    // A reader of the standard error that has gone never ends the process midway: it ends as its
    // signal ends it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const char* line[] = {raw ? "\r" : "", text, raw ? "\r\n" : "\n"};
    const size_t lengths[] = {raw ? size_t{1} : 0, length, raw ? size_t{2} : 1};
    for (int part = 0; part < 3; ++part) {
        for (size_t done = 0; done < lengths[part];) {
            const ssize_t w = ::write(STDERR_FILENO, line[part] + done, lengths[part] - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
}

void TakeDefaultEndingSignals()
{
    if (g_stepCount.load() > 0 || g_outcome.load() || g_rest.load()) TakeDefaults();
}

}  // namespace platform
