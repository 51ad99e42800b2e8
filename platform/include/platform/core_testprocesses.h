// Test helper: the processes that a test started in a platform root of its own, and their end.
//
// A program a test starts may start others (the background agent, a program it launches), which
// outlive it and go on writing below the root: a folder removed under them throws, or they make it
// again. A process belongs to a root when its environment, as it was started, names the root or a
// folder below it as KR_PLATFORM_ROOT; processes a test forks keep the environment the test
// process started with, and are the test's own to end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::testing {

// Whether process `pid`'s environment names `root` or a folder below it as its platform root.
inline bool ProcessOfRoot(pid_t pid, const std::filesystem::path& root)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = "KR_PLATFORM_ROOT=";
    const std::string folder = root.lexically_normal().string();
    for (std::size_t at = 0; at < environment.size();) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos) end = environment.size();
        const std::string entry = environment.substr(at, end - at);
        at = end + 1;
        if (entry.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string named = std::filesystem::path(entry.substr(prefix.size())).lexically_normal().string();
        if (named == folder || (named.size() > folder.size() && named.compare(0, folder.size(), folder) == 0 &&
                                (folder.back() == '/' || named[folder.size()] == '/')))
            return true;
    }
    return false;
}

// Ends every process of `root` but this one: each is killed, and this returns once each has
// ended (its files are closed), looking again for what those started meanwhile. A process found is
// held by a descriptor of its own (pidfd) and looked at again before it is killed, so that an id
// reused meanwhile is never killed for it.
inline void EndProcessesOfRoot(const std::filesystem::path& root)
{
    for (int round = 0; round < 20; ++round) {
        std::vector<int> ending;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
            if (pid == ::getpid() || !ProcessOfRoot(pid, root)) continue;
            const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (handle < 0) continue;
            if (ProcessOfRoot(pid, root) && ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
                ending.push_back(handle);
            } else {
                ::close(handle);
            }
        }
        if (ending.empty()) return;
        for (const int handle : ending) {
            // Bounded all the same: a process in an uninterruptible wait ends only when that does.
            pollfd p{handle, POLLIN, 0};
            while (::poll(&p, 1, 60000) < 0 && errno == EINTR) {}
            ::close(handle);
        }
    }
}

}  // namespace platform::testing
