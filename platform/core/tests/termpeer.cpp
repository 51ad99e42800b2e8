// The programs of the terminal tests that share a terminal with another program.
//   platform_core_termpeer prompt <terminal> <result file>
//       asks for a secret on the terminal named, with the echo off (the prompt "Secret: "), and
//       writes the line read to the result file; it waits for each key with a poll before it reads
//       it, as many programs do; should the program that lent it the terminal end meanwhile, it gives
//       the terminal back and writes "(the launcher is gone)"
//   platform_core_termpeer mode <terminal> <result file>
//       writes how it found the terminal named as it started: "echo" or "quiet", "line" or "keys",
//       and "person-echo" or "person-quiet" for the person's mode it was told
//   platform_core_termpeer launch <terminal> <result file>
//       holds the terminal key by key, as a program showing a window does, and starts the prompt
//       above on it, which it waits for
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/core_line.h"
#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "platform/kernel.h"

KR_CONSOLE_PROGRAM;

namespace {

int Prompt(const char* terminal, const char* result)
{
    const int tty = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return 2;
    std::string line;
    {
        platform::QuietTerminal quiet(tty, "Secret: ");
        [[maybe_unused]] ssize_t n = ::write(tty, "Secret: ", 8);
        // Edited as every prompt of the suite edits its line.
        platform::LineEditor editor(quiet.Keys());
        char c = 0;
        bool lenderGone = false;
        for (;;) {
            if (!platform::AwaitTerminalKeys(tty)) {
                // The prompt ends, and gives the terminal back even from outside the shell's job.
                sigset_t stop;
                sigemptyset(&stop);
                sigaddset(&stop, SIGTTOU);
                ::sigprocmask(SIG_BLOCK, &stop, nullptr);
                lenderGone = true;
                break;
            }
            if ((n = ::read(tty, &c, 1)) != 1 || c == '\n') break;
            editor.Key(static_cast<unsigned char>(c));
        }
        n = ::write(tty, "\n", 1);
        line = lenderGone ? "(the launcher is gone)" : std::string(editor.Text().View());
    }
    std::ofstream(result) << line;
    return 0;
}

int Mode(const char* terminal, const char* result)
{
    const int tty = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios now{}, person{};
    if (tty < 0 || ::tcgetattr(tty, &now) != 0 || !platform::PersonsMode(tty, &person)) return 2;
    std::ofstream(result) << ((now.c_lflag & ECHO) ? "echo " : "quiet ") << ((now.c_lflag & ICANON) ? "line " : "keys ")
                          << ((person.c_lflag & ECHO) ? "person-echo" : "person-quiet");
    return 0;
}

int Launch(const char* self, const char* terminal, const char* result)
{
    const int tty = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return 2;
    platform::TerminalHold hold(tty);
    termios keys = hold.Found();
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (!hold.Set(keys)) return 2;
    HANDLE child =
        platform::SpawnProcess({platform::U16(self), u"prompt", platform::U16(terminal), platform::U16(result)}, u"");
    if (!child) return 2;
    WaitForSingleObject(child, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child, &code);
    CloseHandle(child);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    const std::string what = argv[1];
    if (what == "prompt") return Prompt(argv[2], argv[3]);
    if (what == "launch") return Launch(argv[0], argv[2], argv[3]);
    if (what == "mode") return Mode(argv[2], argv[3]);
    return 2;
}
