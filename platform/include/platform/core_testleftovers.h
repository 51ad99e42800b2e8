// Test helper: what a test process made that must not outlive it (its platform root, with what is
// mounted and running there; a loop device it took), recorded so that when the process is killed
// before its destructors run (CTest at a test's time limit kills it and its children outright) the
// next test process that makes a root undoes it first.
//
// Each record is a file of its own in a folder of this account below the temporary folder, named
// after its owner: the process id and the process's start time, so that an id reused by another
// process never keeps a record alive or ends one early. Only records whose owner is gone are acted
// on, and only on what they name: a root by its name (kr-platform-test-* in the temporary folder, the
// folder known by its device and inode, however TMPDIR spells it),
// a loop device only while it is still backed by the file the record names.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core_testprocesses.h"

extern char** environ;

namespace platform::testing {

inline constexpr const char* kTestRootPrefix = "kr-platform-test-";

// The temporary folder, as the system names it: resolved, so that a root made in it is spelled as the
// system's list of mounts spells what is mounted below it, however TMPDIR names the folder (a
// trailing slash, a symbolic link on the way).
inline std::filesystem::path TestTemporaryFolder()
{
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::filesystem::path resolved = std::filesystem::canonical(tmp, ec);
    if (!ec) return resolved;
    tmp = tmp.lexically_normal();
    return tmp.has_filename() ? tmp : tmp.parent_path();
}

// Whether two paths lead to the same folder (its device and inode, however each is spelled).
inline bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// When process `pid` started (clock ticks after boot); 0 when it has ended (a zombie has).
inline unsigned long long ProcessStart(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // The fields after the name: the state is the third, the start time the twenty-second.
    std::istringstream rest(stat.substr(close + 1));
    std::string field, state;
    rest >> state;
    for (int i = 4; i <= 22 && rest >> field; ++i) {}
    if (!rest || state == "Z" || state == "X") return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

// The mount points of this namespace at `folder` or below it, the latest mounted first.
inline std::vector<std::string> MountsBelow(const std::filesystem::path& folder)
{
    const std::string base = folder.lexically_normal().string();
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        if (!(fields >> id >> parent >> device >> source >> point)) continue;
        // Spaces, tabs, newlines and backslashes of the path are written as octal escapes.
        std::string path;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size() &&
                point.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
                path += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                path += point[i];
            }
        }
        if (path == base ||
            (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/'))
            found.push_back(path);
    }
    std::reverse(found.begin(), found.end());
    return found;
}

// Detaches everything mounted at `folder` or below it, without waiting on any of it (a FUSE mount
// whose server is gone or stopped answers nothing): true when nothing is left mounted there.
inline bool DetachMountsBelow(const std::filesystem::path& folder)
{
    for (int round = 0; round < 5; ++round) {
        const std::vector<std::string> points = MountsBelow(folder);
        if (points.empty()) return true;
        for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    return MountsBelow(folder).empty();
}

// Runs the system's program `argv[0]` with the arguments `argv` and waits for it: true when it ends
// with 0. What it writes is dropped.
inline bool RunQuietly(std::vector<std::string> argv)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (::access((folder + argv[0]).c_str(), X_OK) == 0) {
            argv[0] = folder + argv[0];
            break;
        }
    }
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace leftovers {

// This account's folder of records; empty when it cannot be had as this account's alone.
inline std::filesystem::path Folder()
{
    const std::filesystem::path folder = TestTemporaryFolder() / ("kr-test-records-" + std::to_string(::geteuid()));
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return folder;
}

// Undoes what one record names; false when something of it is still there.
inline bool Undo(const std::string& kind, const std::string& what, const std::string& backing)
{
    namespace fs = std::filesystem;
    if (kind == "root") {
        fs::path named = fs::path(what).lexically_normal();
        if (!named.has_filename()) named = named.parent_path();
        // The folder it is in is known by what it is, never by its spelling (TMPDIR may have named the
        // temporary folder another way when the root was made); the root itself is not looked
        // through (a mount there may not answer), only its folder resolved.
        if (named.filename().string().rfind(kTestRootPrefix, 0) != 0 ||
            !SameFolder(named.parent_path(), TestTemporaryFolder()))
            return true;  // not a root of the tests: never touched
        std::error_code ec;
        const fs::path root = fs::canonical(named.parent_path(), ec) / named.filename();
        struct stat st {};
        if (ec || ::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
        // Its processes first (a FUSE server among them), so that nothing holds what is detached:
        // they name the root as it was named to them.
        EndProcessesOfRoot(named);
        if (root != named) EndProcessesOfRoot(root);
        if (!DetachMountsBelow(root)) return false;
        fs::remove_all(root, ec);
        return !ec;
    }
    if (kind == "loop") {
        // A loop device a test attached by hand (mount's own go with their mounts): freed only
        // while the file it was given still backs it.
        const std::string name = fs::path(what).filename().string();
        if (what.rfind("/dev/loop", 0) != 0 || name.find_first_not_of("loop0123456789") != std::string::npos)
            return true;
        std::ifstream in("/sys/block/" + name + "/loop/backing_file");
        std::string file;
        std::getline(in, file);
        if (file != backing && file != backing + " (deleted)") return true;
        return RunQuietly({"losetup", "-d", what});
    }
    return true;
}

// Undoes what the records of processes that are gone name, loop devices before roots.
inline void Sweep()
{
    const std::filesystem::path folder = Folder();
    if (folder.empty()) return;
    struct Found {
        std::filesystem::path record;
        std::string kind, what, backing;
        int handle;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        unsigned long pid = 0;
        unsigned long long start = 0;
        if (std::sscanf(name.c_str(), "%lu-%llu-", &pid, &start) != 2) continue;
        if (ProcessStart(static_cast<pid_t>(pid)) == start) continue;
        // A record its owner did not finish writing names nothing it did.
        if (name.ends_with(".part")) {
            ::unlink(entry.path().c_str());
            continue;
        }
        const int handle = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0) continue;
        struct stat st {};
        // Another process that sweeps now has it, or has just done with it.
        if (::flock(handle, LOCK_EX | LOCK_NB) != 0 || ::fstat(handle, &st) != 0 || st.st_nlink == 0) {
            ::close(handle);
            continue;
        }
        std::string text(static_cast<std::size_t>(std::min<off_t>(st.st_size, 8192)), '\0');
        const ssize_t got = ::pread(handle, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        std::istringstream lines(text);
        Found f{entry.path(), {}, {}, {}, handle};
        std::getline(lines, f.kind);
        std::getline(lines, f.what);
        std::getline(lines, f.backing);
        found.push_back(std::move(f));
    }
    std::stable_partition(found.begin(), found.end(), [](const Found& f) { return f.kind != "root"; });
    for (const Found& f : found) {
        // A record whose undoing did not finish stays for the next sweep.
        if (Undo(f.kind, f.what, f.backing)) ::unlink(f.record.c_str());
        ::close(f.handle);
    }
}

}  // namespace leftovers

// Records `kind` `what` (and the file backing it) for this process while it lives: written before
// the act it records, removed once that is undone.
class LeftoverRecord {
public:
    LeftoverRecord(const std::string& kind, const std::string& what, const std::string& backing = {})
    {
        static std::atomic<unsigned> serial{0};
        const std::filesystem::path folder = leftovers::Folder();
        if (folder.empty()) return;
        const pid_t self = ::getpid();
        const std::string name =
            std::to_string(self) + "-" + std::to_string(ProcessStart(self)) + "-" + std::to_string(serial++);
        const std::filesystem::path part = folder / (name + ".part");
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << kind << '\n' << what << '\n' << backing << '\n';
            if (!out.flush()) return;
        }
        // Whole or not there: a sweep never reads half a record (nor a .part, which it skips).
        if (::rename(part.c_str(), (folder / name).c_str()) == 0) path_ = folder / name;
    }
    ~LeftoverRecord()
    {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // Left in place when this goes: what it records is still there.
    void Keep() { path_.clear(); }
    LeftoverRecord(const LeftoverRecord&) = delete;
    LeftoverRecord& operator=(const LeftoverRecord&) = delete;

private:
    std::filesystem::path path_;
};

}  // namespace platform::testing
