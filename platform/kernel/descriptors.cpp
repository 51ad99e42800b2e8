// The other processes' open descriptors of one file, found from what /proc tells of each
// descriptor alone. A stat() through /proc/<pid>/fd/<n> asks the file system the descriptor is
// open on, and a mount whose server has stopped (FUSE, sshfs, NFS) never answers it: one such
// descriptor anywhere on the machine would hold every look for any file. The link's text and the
// descriptor's fdinfo (its mount id and inode number) come from the kernel's own tables.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/internal.h"

namespace platform::kernel {
namespace {

// One mount of a table: its id, the device its files report there, and where it is mounted.
struct Mount {
    unsigned long long id = 0;
    dev_t dev = 0;
    std::string at;
};

// The whole of a /proc file, read by its descriptor (the files of /proc have no size to trust).
bool ReadProcFile(const std::string& path, std::string* out)
{
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out->append(buffer, static_cast<std::size_t>(n));
    }
}

// A mount point as the table writes it: space, tab, newline and backslash as octal escapes.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<Mount> ReadMounts(const std::string& table)
{
    std::vector<Mount> mounts;
    std::string text;
    if (!ReadProcFile(table, &text)) return mounts;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned long long id = 0, parent = 0;
        unsigned major = 0, minor = 0;
        char root[4096], point[4096];
        if (std::sscanf(line.c_str(), "%llu %llu %u:%u %4095s %4095s", &id, &parent, &major, &minor, root, point) != 6)
            continue;
        mounts.push_back(Mount{id, makedev(major, minor), Unescape(point)});
    }
    return mounts;
}

// The device a mount id stands for in `mounts`; 0 where the table has no such mount.
dev_t DeviceOf(const std::vector<Mount>& mounts, unsigned long long id)
{
    for (const Mount& m : mounts) {
        if (m.id == id) return m.dev;
    }
    return 0;
}

// Whether `path` lies below the mount point `at` (or is it).
bool Below(const std::string& path, const std::string& at)
{
    if (at == "/") return true;
    return path.compare(0, at.size(), at) == 0 && (path.size() == at.size() || path[at.size()] == '/');
}

// A number after `key` at the start of a line of an fdinfo text.
bool FieldOf(const std::string& info, const char* key, unsigned long long* value)
{
    const std::size_t length = std::strlen(key);
    for (std::size_t at = 0; at < info.size();) {
        if (info.compare(at, length, key) == 0) {
            *value = std::strtoull(info.c_str() + at + length, nullptr, 10);
            return true;
        }
        const std::size_t next = info.find('\n', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return false;
}

std::string LinkText(const std::string& link)
{
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n))
                                                                : std::string();
}

}  // namespace

bool WalkOpenDescriptors(const std::string& path, const DescriptorVisit& visit, int boundMilliseconds)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return true;
    const dev_t fileDev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    const std::vector<Mount> mine = ReadMounts("/proc/self/mountinfo");
    // The device the mount table gives the file's mount: descriptors are compared by their mount's
    // device in the same table, as a file's own device may differ from its mount's (subvolumes).
    dev_t tableDev = (sx.stx_mask & STATX_MNT_ID) ? DeviceOf(mine, sx.stx_mnt_id) : 0;
    if (tableDev == 0) tableDev = fileDev;
    // A descriptor whose link names a place in this process's view is on the file system mounted
    // deepest above it (any of those stacked there): one on another file system is passed by its
    // text alone.
    auto possible = [&](const std::string& text) {
        std::size_t deepest = 0;
        bool ours = false;
        for (const Mount& m : mine) {
            if (!Below(text, m.at)) continue;
            const std::size_t depth = m.at.size();
            if (depth > deepest) {
                deepest = depth;
                ours = m.dev == tableDev;
            } else if (depth == deepest) {
                ours = ours || m.dev == tableDev;
            }
        }
        return ours || deepest == 0;
    };
    std::map<std::string, std::vector<Mount>> otherSpaces;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMilliseconds);
    DIR* processes = ::opendir("/proc");
    if (!processes) return true;
    const pid_t self = ::getpid();
    bool whole = true;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            whole = false;
            break;
        }
        const std::string proc = std::string("/proc/") + entry->d_name;
        DIR* descriptors = ::opendir((proc + "/fd").c_str());
        if (!descriptors) continue;  // another user's, or gone
        std::string info;
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            const std::string text = LinkText(proc + "/fd/" + fd->d_name);
            if (text.empty() || text[0] != '/') continue;  // a socket, a pipe, an anonymous inode
            if (!possible(text)) continue;
            if (!ReadProcFile(proc + "/fdinfo/" + fd->d_name, &info)) continue;
            unsigned long long mountId = 0, inode = 0;
            OpenDescriptor found;
            found.pid = static_cast<int>(pid);
            found.link = text;
            found.info = info;
            if (FieldOf(info, "mnt_id:", &mountId) && FieldOf(info, "ino:", &inode) && inode == sx.stx_ino) {
                // A mount this process's table does not hold is one of another mount namespace's,
                // told by that namespace's own table.
                dev_t dev = DeviceOf(mine, mountId);
                if (dev == 0) {
                    const std::string space = LinkText(proc + "/ns/mnt");
                    auto it = otherSpaces.find(space);
                    if (it == otherSpaces.end()) it = otherSpaces.emplace(space, ReadMounts(proc + "/mountinfo")).first;
                    dev = DeviceOf(it->second, mountId);
                }
                found.sameFile = dev == tableDev;
            }
            if (visit(found)) break;
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return whole;
}

}  // namespace platform::kernel
