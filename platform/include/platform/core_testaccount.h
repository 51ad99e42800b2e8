// For tests of what a program does for an account that is not the tester's: a program run as
// another user id, with an environment of the test's choosing, and the setups in which the platform
// has no folder for its state. Only the superuser can take another id: elsewhere a run tells why it
// did not run, and the test skips with that.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform::testing {

// A user id that the user database has no entry for, as a container started with an arbitrary id
// runs under: the first free one from 54321 up.
inline uid_t UnknownUserId()
{
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

struct AccountRun {
    std::string skipped;  // why the program did not run (the test skips with it); empty when it ran
    int status = -1;      // its exit status, 128 + the signal when one ended it
    std::string output;   // its standard output
    std::string errors;   // its standard error
};

// Runs `argv` (the program by its full path first) as `uid`, its group id the same and no other
// groups, in "/", standard input from /dev/null, with exactly `environment` ("NAME=value") and this
// process's sanitizer options. A run still going after `limitSeconds` is killed (a hang is then a
// failure of the test, never a wait for good). Not the superuser, or a program the other account
// cannot reach: `skipped` says so.
inline AccountRun RunAs(uid_t uid, const std::vector<std::string>& argv, std::vector<std::string> environment,
                        int limitSeconds = 60)
{
    AccountRun run;
    if (::geteuid() != 0) {
        run.skipped = "only the superuser can run a program as another account here";
        return run;
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    constexpr char kNotStarted[] = "kr-test: the program could not be started as the other account\n";
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        run.skipped = "no pipe for the program's output";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls of the system from here on: the parent may have had other threads.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::chdir("/") != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        [[maybe_unused]] const ssize_t n = ::write(2, kNotStarted, sizeof kNotStarted - 1);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        run.skipped = "no child process";
        return run;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.output, &run.errors};
    bool killed = false;
    for (int open = 2; open > 0;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (::poll(fds, 2, left > 0 ? static_cast<int>(left) : 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.status == 126 || (run.status == 127 && run.errors == kNotStarted)) {
        run.skipped = "the program " + argv[0] + " cannot be started as the user id " + std::to_string(uid) +
                      " (is its folder closed to other accounts?)";
    }
    return run;
}

// A report of the address or undefined-behaviour sanitizer in what a program wrote on its standard
// error (a sanitizer's own exit status may be the very one the test expects): empty when none.
inline std::string SanitizerReport(const std::string& errors)
{
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (const std::size_t at = errors.find(mark); at != std::string::npos) return errors.substr(at, 2000);
    }
    return {};
}

// The setups in which the platform has no folder for its state, for a program run as `uid` with
// nothing else set but PATH: no home told (HOME unset, and `uid` has no entry in the user
// database), and a home the program cannot write ("/", for an account that is not the
// superuser's). `reason` is what the platform says of it (only its start where "/" has a .local).
struct FolderlessStart {
    const char* what;
    std::vector<std::string> environment;
    std::string reason;
};

inline std::vector<FolderlessStart> FolderlessStarts(uid_t uid)
{
    return {
        {"no home folder",
         {"PATH=/usr/bin:/bin"},
         "There is no folder for the platform's state: the user has no home folder (HOME is not set, and the user "
         "database has no entry for the user id " +
             std::to_string(uid) + "), and XDG_STATE_HOME does not name a folder in its place."},
        {"a home folder that cannot be written",
         {"PATH=/usr/bin:/bin", "HOME=/"},
         std::string("The folder for the platform's state, /.local/state/kr-platform, cannot be made: ") +
             (::access("/.local", F_OK) != 0 ? "/.local cannot be made in / (Permission denied)." : "")},
    };
}

}  // namespace platform::testing
