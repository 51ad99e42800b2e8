// Helpers shared by the kernel tests: wide paths below the test root and forked helpers.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"

namespace kerneltest {

inline std::u16string W(const std::string& s)
{
    return platform::U16(s);
}
inline std::u16string W(const std::filesystem::path& p)
{
    return platform::U16(p.string());
}

inline std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A forked child that runs `body`, tells the parent through a pipe that it is ready, then waits
// to be killed (or returns the body's code when `stay` is false). The parent side waits for the
// ready byte. Only async-signal-safe work and platform calls happen in the child.
class Child {
public:
    Child(std::function<int()> body, bool stay)
    {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            int rc = body();
            char ready = static_cast<char>(rc);
            (void)!::write(fds[1], &ready, 1);
            if (stay) {
                for (;;) ::pause();
            }
            ::_exit(rc);
        }
        ::close(fds[1]);
        char ready = 0;
        ssize_t n = ::read(fds[0], &ready, 1);
        ::close(fds[0]);
        result_ = n == 1 ? ready : -1;
    }
    ~Child() { Kill(); }
    int result() const { return result_; }
    pid_t pid() const { return pid_; }
    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    int Wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int result_ = -1;
};

// Runs `body` in a forked child: its exit status, or -1 when it has not ended within `seconds`
// (it is killed then), as a bound on a hang.
inline int EndsWithin(int seconds, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    for (int waited = 0; pid > 0 && waited < seconds * 100; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        ::poll(nullptr, 0, 10);
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return -1;
}

}  // namespace kerneltest
