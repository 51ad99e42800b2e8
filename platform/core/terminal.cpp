#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/core_terminal.h"

namespace platform {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// The one terminal held quiet, read by the signal handler: written only while no handler of ours
// is installed, so the handler sees a complete state.
std::mutex g_mutex;
int g_fd = -1;
termios g_saved{};
struct sigaction g_previous[kSignalCount];
// The signals our handler takes. One that was ignored (as a script's background command ignores
// an interrupt) is left ignored: taking it would give the echo back while the prompt reads on.
bool g_taken[kSignalCount];
std::atomic<bool> g_held{false};

bool Ignored(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

void GiveBackHandlers()
{
    for (int i = 0; i < kSignalCount; ++i)
        if (g_taken[i]) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
}

void GiveBack(int signal)
{
    if (g_held.exchange(false)) {
        ::tcsetattr(g_fd, TCSANOW, &g_saved);
        // The prompt's line ends here: what is printed next (the shell's prompt) starts a line.
        [[maybe_unused]] const ssize_t n = ::write(g_fd, "\n", 1);
    }
    for (int i = 0; i < kSignalCount; ++i)
        if (kEndingSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
    // Delivered once this handler returns, with the disposition it had before.
    ::raise(signal);
}

}  // namespace

QuietTerminal::QuietTerminal(int fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held) return;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return;
    g_fd = fd;
    g_saved = saved;
    struct sigaction action {};
    action.sa_handler = &GiveBack;
    sigemptyset(&action.sa_mask);
    for (int s : kEndingSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < kSignalCount; ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
        g_taken[i] = !Ignored(g_previous[i]);
    }
    g_held = true;
    for (int i = 0; i < kSignalCount; ++i)
        if (g_taken[i]) ::sigaction(kEndingSignals[i], &action, &g_previous[i]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // What was typed before the prompt (shown, or meant for another reader) never becomes the secret.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        g_held = false;
        GiveBackHandlers();
        return;
    }
    active_ = true;
}

QuietTerminal::~QuietTerminal()
{
    if (!active_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Keys typed unseen after the secret's line are not handed to the next reader either.
    if (g_held.exchange(false)) ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
    GiveBackHandlers();
}

}  // namespace platform
