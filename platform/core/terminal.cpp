#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/core_terminal.h"

namespace platform {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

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
constexpr std::size_t kPromptRoom = 1024;
char g_prompt[kPromptRoom];
std::atomic<std::size_t> g_promptLength{0};
// The holder's events: a pipe it polls, and what happened.
int g_events[2] = {-1, -1};
std::atomic<bool> g_continued{false};
std::atomic<bool> g_lost{false};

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

// Puts the found mode back when the terminal is in the held mode now. Safe in a signal handler.
bool GiveBack()
{
    if (!g_held.load() || !g_modeSet.load() || !TerminalIn(g_fd, CurrentMode())) return false;
    return ::tcsetattr(g_fd, g_discardOnGiveBack.load() ? TCSAFLUSH : TCSANOW, &g_found) == 0;
}

void OnEnding(int signal)
{
    const int saved = errno;
    if (GiveBack()) {
        // The prompt's line ends here: what is printed next (the shell's prompt) starts a line.
        [[maybe_unused]] const ssize_t n = ::write(g_fd, "\n", 1);
    }
    for (int i = 0; i < kEndingCount; ++i) {
        if (kEndingSignals[i] != signal) continue;
        ::sigaction(signal, &g_previousEnding[i], nullptr);
        g_takenEnding[i] = false;
    }
    // Should the process go on after it, the holder takes the terminal again.
    g_lost = true;
    Poke();
    // Delivered once this handler returns, with the disposition it had before.
    ::raise(signal);
    errno = saved;
}

// Puts the held mode on again after a stop, with the prompt written again, when it was given back at
// the stop or, with `orFound`, when the shell put the found mode back (a stop from elsewhere); never
// over a program that reads with a mode of its own. Safe in a signal handler.
void TakeBack(bool orFound)
{
    if (!g_held.load() || !g_modeSet.load()) return;
    const bool gaveBack = g_gaveBackAtStop.exchange(false);
    if (!gaveBack && !(orFound && TerminalIn(g_fd, g_found))) return;
    if (::tcsetattr(g_fd, TCSANOW, &CurrentMode()) != 0) return;
    if (const std::size_t n = g_promptLength.load(); n > 0) {
        [[maybe_unused]] const ssize_t w = ::write(g_fd, g_prompt, n);
    }
    g_continued = true;
    Poke();
}

void OnStop(int)
{
    const int saved = errno;
    if (GiveBack()) g_gaveBackAtStop = true;
    // Stopped as the default does, so that the shell sees a stop from the keyboard.
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    // Continued (or never stopped: a process group with no shell to continue it ignores the stop).
    ::sigaction(SIGTSTP, &g_stopAction, nullptr);
    TakeBack(false);
    errno = saved;
}

void OnContinue(int signal)
{
    const int saved = errno;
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

}  // namespace

bool TerminalIn(int fd, const termios& mode)
{
    termios now{};
    return ::tcgetattr(fd, &now) == 0 && SameMode(now, mode);
}

TerminalHold::TerminalHold(int fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held) return;
    termios found{};
    if (::tcgetattr(fd, &found) != 0) return;
    if (g_events[0] < 0 && ::pipe2(g_events, O_CLOEXEC | O_NONBLOCK) != 0) g_events[0] = g_events[1] = -1;
    Drain();
    g_fd = fd;
    g_found = found;
    g_modes[0] = found;
    g_modeSlot = 0;
    g_modeSet = false;
    g_discardOnGiveBack = false;
    g_gaveBackAtStop = false;
    g_promptLength = 0;
    g_continued = false;
    g_lost = false;
    found_ = mode_ = found;

    struct sigaction ending {};
    ending.sa_handler = &OnEnding;
    sigemptyset(&ending.sa_mask);
    for (int s : kEndingSignals) sigaddset(&ending.sa_mask, s);
    sigaddset(&ending.sa_mask, SIGTSTP);
    sigaddset(&ending.sa_mask, SIGCONT);
    g_stopAction = ending;
    g_stopAction.sa_handler = &OnStop;
    g_stopAction.sa_flags = SA_RESTART;
    struct sigaction continued = ending;
    continued.sa_handler = &OnContinue;
    continued.sa_flags = SA_RESTART;
    // A signal the process ignores (as a script's background command ignores an interrupt) is left
    // ignored: taking it would give the terminal back while the prompt reads on. A stop is taken only
    // where it stops the process by default (a handler of the program's own is its to keep).
    for (int i = 0; i < kEndingCount; ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &g_previousEnding[i]);
        g_takenEnding[i] = !Ignored(g_previousEnding[i]);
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
    GiveBackHandlers();
    GiveBack();
    g_held = false;
    g_modeSet = false;
    g_promptLength = 0;
}

bool TerminalHold::Set(const termios& mode, bool discardTyped, bool discardOnGiveBack)
{
    if (!active_) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    const int next = 1 - g_modeSlot.load();
    if (::tcsetattr(g_fd, discardTyped ? TCSAFLUSH : TCSANOW, &mode) != 0) return false;
    termios now{};
    if (::tcgetattr(g_fd, &now) != 0) now = mode;
    g_modes[next] = now;
    g_modeSlot = next;
    g_discardOnGiveBack = discardOnGiveBack;
    g_modeSet = !SameMode(now, g_found);
    mode_ = now;
    return true;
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

PromptTerminal::PromptTerminal(int fd, std::string_view prompt, bool echo, bool discard)
{
    hold_.emplace(fd);
    if (!hold_->Active()) {
        hold_.reset();
        return;
    }
    termios line = hold_->Found();
    if (echo)
        line.c_lflag |= ECHO;
    else
        line.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    line.c_lflag |= ICANON;
    // The mark that tells a holder of the same terminal in another process (which waits with the
    // found mode on) that a prompt of another program reads now.
    line.c_iflag ^= IMAXBEL;
    hold_->SetPromptAgain(prompt);
    if (!hold_->Set(line, true, discard)) hold_.reset();
}

}  // namespace platform
