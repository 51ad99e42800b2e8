// Temporaries of the suite. A file that GetTempFileNameW makes, and a folder that a program makes
// for clear files of its own (CreateHeldTemporaryFolder), is held by its process (a read lock of an
// open file description on a byte far past any content) and named by a record, held too, in a
// folder of the platform's state that only the suite writes ("temporaries"): the object's path and
// its identity, "<path>\n<device> <inode> <birth seconds> <birth nanoseconds> <file system id>
// <file system type> <handle> <file system UUID>" ("<path>/" for a folder; "-" for a UUID not
// had). The locks go with the process however it ends; a later sweep then finds the record unheld
// and wipes and removes what it names, but only that very object: the path must still lead to the same inode of the
// same file system, with the same birth time. Nothing else is ever swept: how a name looks, or what else lies in the
// temporary folder, decides nothing.
//
// A record is made with no name, locked and written, and only then named in the records folder
// (where the file system cannot make a file with no name: under a staged name that a sweep may
// take while it is unlocked, its maker then trying again under another): no sweep ever meets a
// record between its making and its lock, so none takes the record of a process that lives, and
// no program ever waits for a lock that another process holds (a process can be stopped). A
// temporary that cannot be recorded is not made: the records folder must be the user's own folder,
// never a link (its mode is put right when it is not 0700); otherwise no temporary is made, nothing
// is swept, and the log says why. A record of the user's own that the sweep cannot open (a
// recursive chmod) has its mode put right, said in the log.
//
// The holding follows an object only while it stays the suite's: a file moved onto a temporary's
// name that its process holds (a clear source taken out of its name before its wipe), a held
// folder renamed within its own folder. Moved anywhere else (to a name its caller chose: a Save
// As, the final name of a new version, a file put into a held folder, which holds it from then
// on), deleted or removed, it is no longer held or recorded.
//
// Where the file system keeps no birth time (ext4 with small inodes, NFSv3, many FUSE file
// systems), the handle it gives the object, as it gives one to an NFS server, tells it instead:
// built to tell an inode from the next use of it, it carries the inode's generation number on
// ext2/3/4, xfs, btrfs and tmpfs, and the server's own handle on NFS ("-" where the birth time
// tells). Where neither can be had (ramfs, 9p, overlay without its export option over a file system
// without birth times), no temporary is made (the log says why; the programs' start refuses a
// temporary folder there): what a stopped program left could not be told from a file made later
// under its name. Nor where the file system names its files afresh: a FUSE server (fuse, fuseblk,
// virtiofs: statfs says FUSE) hands out the node numbers that are its inodes and its handles anew
// once its cache forgets a node or it is mounted again, with generation 0 and no file-system id, so
// that the next file made there may be given the very numbers of one that a stopped program left;
// an SMB share mounted without the server's inode numbers (noserverino, in the mount table) has its
// client make them up. Making nothing there keeps both promises, no user's file taken and no clear
// temporary kept, at the cost of no command writing a file of its own in such a folder; the caller
// is told the file system is the cause (EMEDIUMTYPE, ERROR_FILE_SYSTEM_LIMITATION for the Win32
// calls). Records of earlier versions end at the birth time; one there without a birth time, or
// one naming an object on a file system that names its files afresh, names nothing that can be
// judged: its object is left, said in the log.
//
// The file system is known by what it keeps across devices: its own UUID (FS_IOC_GETFSUUID, else
// the block device's UUID that /dev/disk/by-uuid names), so that a removable drive that comes back
// on another device number is still itself, xfs included, whose file-system id is its device
// number; else by its file-system id (statfs), which ext4 and btrfs take from their UUID; by its
// device number where it has neither, and in records of earlier versions. A record is kept, with a
// line in the log, while its object cannot be judged or taken now: its folder cannot be reached,
// or is missing while the nearest folder above it that is there lies on another file system (a
// drive or a share not mounted now), or its file system is read-only. It goes when its folder is
// there and its name leads to nothing or to another object, or when the file system it was on
// keeps nothing once unmounted (tmpfs).
//
// An unfinished file (CreateUnfinished: where no temporary can be made, bytes written beside their
// final name until they are whole) is named by its record by its path alone, the record made
// before the file under a name with random digits that nothing else makes: a sweep takes the
// user's own plain file at that name once its record is unheld, and nothing else. The record also
// says where its folder lay ("unfinished <type> <mount point> <source> <file system UUID>", as the
// mount table writes them, the UUID where the file system has one): while the folder is missing,
// or lies on another drive, with the nearest folder above it not on that drive (a drive taken
// away, its mount point left empty or removed, another drive mounted there), the record waits. A
// drive is known by its UUID where it has one, whatever device or folder it is mounted from; by
// its type, mount point and source where it has none.
//
// A record kept for a later sweep is told in the log once by a process while it stays so (again
// a day later), not at every sweep.
//
// An interrupt, a hang-up, a termination or a quit that ends the process removes the files and
// folders it holds first (RemoveHeldAtEnd, a step of platform::AddEndingStep), each only while its
// name leads to it, with its record, and says so on the terminal; their bytes are overwritten once
// the names are gone, for a moment at most (platform::WipeAfterSteps), so that the end comes at once.
//
// A file with another link loses only the name the suite gave it, unwiped: its bytes are still
// someone's. A held folder is taken whole, however deep, without following a link; a read-only
// file or folder of the user's own in it has its mode put right to be wiped and removed. What can
// never be taken (another account's file, what is mounted in it, a tree deeper than the
// descriptors at hand) is left, and its record goes with a line in the log, so that no record is
// kept for good.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel/internal.h"
#include "logging/log_core.h"
#include "platform/core.h"
#include "platform/core_ending.h"
#include "platform/core_root.h"

namespace platform::kernel {

namespace {

// The sweep of what lies where the file system may not answer runs on a thread nobody waits for,
// which may still run while the process ends: the log reads its settings from stores that the end
// takes down, so once the end has begun that thread tells nothing. Never destroyed, as that thread
// may outlive every static.
struct SideSweepGate {
    std::mutex mutex;
    bool closed = false;
};
SideSweepGate& SideGate()
{
    static SideSweepGate* const gate = [] {
        auto* made = new SideSweepGate();
        // A child forked while that thread wrote a line has no such thread: its end would wait on
        // the gate for good.
        ::pthread_atfork(nullptr, nullptr, [] { new (&SideGate().mutex) std::mutex(); });
        return made;
    }();
    return *gate;
}
thread_local bool t_onSideSweep = false;
void CloseSideGate()
{
    std::lock_guard<std::mutex> lock(SideGate().mutex);
    SideGate().closed = true;
}

}  // namespace

void TellTemporaries(int level, const std::string& text)
{
    std::unique_lock<std::mutex> gate;
    if (t_onSideSweep) {
        gate = std::unique_lock<std::mutex>(SideGate().mutex);
        if (SideGate().closed) return;
    }
    platform_logging::LogCore& log = platform_logging::LogCore::Get();
    const LONG logger = log.Handle("KrPlatform.Temporaries");
    if (log.Enabled(logger, level)) log.Write(logger, level, text);
}

namespace {

// What was last told in this process of each record kept for a later sweep (by the path of what it
// names), and when: a sweep every few seconds (the agent's) tells it again only once it reads
// otherwise, or a day later.
struct KeptTold {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> told;
};
KeptTold& Kept()
{
    static KeptTold* kept = new KeptTold;
    return *kept;
}
constexpr auto kTellKeptAgain = std::chrono::hours(24);

// Tells `text`, of a record of `path` kept for a later sweep, unless this process told it last of
// that record less than a day ago.
void TellKept(const std::string& path, const std::string& text)
{
    const auto now = std::chrono::steady_clock::now();
    {
        KeptTold& kept = Kept();
        std::lock_guard<std::mutex> lock(kept.mutex);
        auto at = kept.told.find(path);
        if (at != kept.told.end() && at->second.first == text && now - at->second.second < kTellKeptAgain) return;
        // Bounded as the records are: one told long ago makes room.
        if (at == kept.told.end() && kept.told.size() >= 4096) kept.told.erase(kept.told.begin());
        kept.told[path] = {text, now};
    }
    TellTemporaries(platform::logging::kWarn, text);
}

// The record of `path` is kept no longer.
void ForgetKept(const std::string& path)
{
    KeptTold& kept = Kept();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.told.erase(path);
}

}  // namespace

std::string ModeText(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode & 07777));
    return text;
}

struct TemporaryHold {
    dev_t dev = 0;
    ino_t ino = 0;
    // The file itself, locked; a folder, open. Either way its inode stays the object's while it is
    // held, whoever removes its name: no file or folder made meanwhile can take it and pass for it.
    int fd = -1;
    int recordFd = -1;    // the record naming it, locked
    std::string record;   // the record's path
    bool byName = false;  // an unfinished file, which its record names by its name alone
    // The object's path as its record names it, and whether it is a folder.
    std::string path;
    bool folder = false;
    // The process that made it: a child forked meanwhile has its descriptors, not its temporaries.
    pid_t maker = ::getpid();
};

namespace {

using Hold = TemporaryHold;

// Far beyond any content, so that no byte-range lock a caller takes on the file meets it.
constexpr off_t kMark = 0x7FFFFFFFFFFFFF00;
constexpr std::string_view kRecordPrefix = "krhold-";
// What a record of an unfinished file holds in place of an object's numbers.
constexpr std::string_view kUnfinishedMark = "unfinished";
constexpr std::string_view kUnfinishedSuffix = ".unfinished";
constexpr size_t kUnfinishedDigits = 16;
// A record before it is locked and in place, where it cannot be made with no name (and what
// earlier versions named one before it was locked): taken by a sweep when unheld.
constexpr std::string_view kStagePrefix = "krstage-";
// Held, exclusively, by a maker of an earlier version from a record's creation to its lock. Never
// taken now; only looked at, never waited for, before a record that reads empty is dropped.
constexpr const char* kGuardName = "guard";
// The longest record read: a path of the longest the system takes, its numbers and the longest
// handle written out.
constexpr size_t kRecordMax = PATH_MAX + 128 + 2 * MAX_HANDLE_SZ;

std::mutex g_mutex;
std::vector<Hold> g_holds;

// Closes `fd` keeping errno.
void CloseKeepingError(int fd)
{
    const int e = errno;
    ::close(fd);
    errno = e;
}

bool SameObject(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the record `hold` names, only while its path still leads to that record.
void DropRecord(Hold& hold)
{
    if (hold.recordFd < 0) return;
    struct stat mine, there;
    if (::fstat(hold.recordFd, &mine) == 0 && ::lstat(hold.record.c_str(), &there) == 0 && SameObject(mine, there))
        ::unlink(hold.record.c_str());
    ::close(hold.recordFd);
    hold.recordFd = -1;
    hold.record.clear();
}

void CloseHold(Hold& hold)
{
    DropRecord(hold);
    if (hold.fd >= 0) ::close(hold.fd);
    hold = Hold{};
}

std::vector<Hold>::iterator Find(dev_t dev, ino_t ino)
{
    return std::find_if(g_holds.begin(), g_holds.end(), [&](const Hold& h) { return h.dev == dev && h.ino == ino; });
}

bool HeldLocked(dev_t dev, ino_t ino)
{
    return Find(dev, ino) != g_holds.end();
}

}  // namespace

void RemoveHeldAtEnd(int signal);

namespace {

// What an interrupt, a hang-up, a termination or a quit takes before the process ends (see
// RemoveHeldAtEnd): the process's held files and folders, as a signal handler can read them, in two
// tables that Publish writes in turn, so that one is always whole.
struct EndSlot {
    dev_t dev;
    ino_t ino;
    int recordFd;
    bool folder;
    char path[PATH_MAX];
    char record[PATH_MAX];
};
constexpr int kEndSlots = 32;
struct EndTable {
    int count;
    pid_t owner;
    EndSlot slots[kEndSlots];
};
EndTable g_endTables[2];
std::atomic<int> g_endActive{0};
// The end has begun: the tables are no longer written.
std::atomic<bool> g_ending{false};

// Fills the table not read now with the held files and folders of this process, then has the end
// read it. Called with g_mutex held, after every change of the holds.
void Publish()
{
    static const bool stepAdded = platform::AddEndingStep(&RemoveHeldAtEnd);
    (void)stepAdded;
    if (g_ending.load()) return;
    const int next = 1 - g_endActive.load();
    EndTable& table = g_endTables[next];
    table.owner = ::getpid();
    table.count = 0;
    for (const Hold& hold : g_holds) {
        if (hold.maker != table.owner || hold.path.size() >= PATH_MAX || hold.record.size() >= PATH_MAX ||
            table.count == kEndSlots)
            continue;
        EndSlot& slot = table.slots[table.count++];
        slot.dev = hold.dev;
        slot.ino = hold.ino;
        slot.recordFd = hold.recordFd;
        slot.folder = hold.folder;
        std::memcpy(slot.path, hold.path.c_str(), hold.path.size() + 1);
        std::memcpy(slot.record, hold.record.c_str(), hold.record.size() + 1);
    }
    g_endActive.store(next);
}

// Says on the terminal that the end that `signal` brings removes `path`. Async-signal-safe.
void TellRemovedAtEnd(int signal, const char* path)
{
    const char* say = signal == SIGINT    ? "Interrupted: removing "
                      : signal == SIGTERM ? "Terminated: removing "
                      : signal == SIGHUP  ? "Hung up: removing "
                                          : "Quit: removing ";
    char line[32 + PATH_MAX];
    size_t at = 0;
    for (const char* c = say; *c; ++c) line[at++] = *c;
    for (const char* c = path; *c && at + 1 < sizeof line; ++c) line[at++] = *c;
    line[at] = '\0';
    platform::TellEnding(line);
}

// The name `name` in the folder open as `folder` goes; a regular file of the user's own whose
// only name it was is overwritten once the steps have run. Async-signal-safe.
void RemoveNameAtEnd(int folder, const char* name, const struct stat& st)
{
    int fd = -1;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        fd = ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // A read-only file of the user's own is the user's to wipe.
        if (fd < 0 && errno == EACCES && ::fchmodat(folder, name, S_IRUSR | S_IWUSR, 0) == 0)
            fd = ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (::unlinkat(folder, name, 0) == 0 && fd >= 0 && st.st_nlink == 1 && platform::WipeAfterSteps(fd)) return;
    if (fd >= 0) ::close(fd);
}

// Empties the folder open as `folder` (on device `dev`), however deep down to `depth` more levels,
// never following a link nor going into what is mounted in it: its files' names removed (their
// bytes overwritten once the steps have run), its folders removed. Async-signal-safe.
void EmptyFolderAtEnd(int folder, dev_t dev, int depth)
{
    alignas(8) char buffer[1024];
    // Names removed as they are read may hide others from the same reading: read again from the
    // start until a reading removes nothing.
    for (int pass = 0; pass < 64; ++pass) {
        bool removed = false;
        if (::lseek(folder, 0, SEEK_SET) != 0) return;
        for (;;) {
            const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                struct stat st;
                if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev) continue;
                if (S_ISDIR(st.st_mode)) {
                    if (depth <= 0) continue;
                    const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (inner < 0) continue;
                    EmptyFolderAtEnd(inner, dev, depth - 1);
                    ::close(inner);
                    if (::unlinkat(folder, name, AT_REMOVEDIR) == 0) removed = true;
                    continue;
                }
                RemoveNameAtEnd(folder, name, st);
                removed = true;
            }
        }
        if (!removed) return;
    }
}

}  // namespace

// The held files and folders of this process, removed as a signal ends it, each only while its
// name still leads to it, each record with its object; a file's bytes are overwritten once every
// step has run (platform::WipeAfterSteps: for a moment at most, so that the end comes at once); a
// file another name leads to loses only the suite's name, unwiped. A folder is emptied as deep as
// a handler may go (what is left keeps the folder and its record for the next sweep). The names go
// first: a thread still at work that puts a file in its place (a rename onto the person's name)
// then finds nothing to move, and the person's name is never the one wiped. Each is said on the
// terminal as it goes. What cannot be taken now keeps its record for the next sweep.
// Async-signal-safe: it reads only the table published last.
void RemoveHeldAtEnd(int signal)
{
    g_ending.store(true);
    const EndTable& table = g_endTables[g_endActive.load()];
    if (table.owner != ::getpid()) return;
    for (int i = 0; i < table.count; ++i) {
        const EndSlot& slot = table.slots[i];
        const int flags = slot.folder ? O_RDONLY | O_DIRECTORY : O_WRONLY | O_NONBLOCK | O_NOCTTY;
        const int fd = ::open(slot.path, flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, now;
        bool removed = false;
        const bool same = ::fstat(fd, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino &&
                          ::lstat(slot.path, &now) == 0 && SameObject(now, st);
        if (same && slot.folder && S_ISDIR(st.st_mode)) {
            TellRemovedAtEnd(signal, slot.path);
            EmptyFolderAtEnd(fd, st.st_dev, 16);
            removed = ::lstat(slot.path, &now) == 0 && SameObject(now, st) && ::rmdir(slot.path) == 0;
            ::close(fd);
        } else if (same && S_ISREG(st.st_mode)) {
            TellRemovedAtEnd(signal, slot.path);
            removed = ::unlink(slot.path) == 0;
            // Its only name gone (a FUSE server may keep it under a hidden one of its own until it
            // is closed): its bytes are nobody's now.
            if (!(removed && st.st_nlink == 1 && platform::WipeAfterSteps(fd))) ::close(fd);
        } else {
            ::close(fd);
        }
        struct stat mine, there;
        if (removed && slot.recordFd >= 0 && ::fstat(slot.recordFd, &mine) == 0 && ::lstat(slot.record, &there) == 0 &&
            SameObject(mine, there))
            ::unlink(slot.record);
    }
}

namespace {

// The folder of the suite's records, open, and its path: the user's own folder and never a link,
// its mode put right where it is not 0700. -1 with errno set when there is none fit for records
// (EACCES where it is a link, not a folder or another account's), the reason in the log and in
// `*reason` (when given): a record there could be read or removed by another account, or never be
// found by a sweep.
int OpenRecordFolder(std::string* path, std::string* reason = nullptr)
{
    // Said once, the same to the log and to the caller who asked.
    auto refuse = [reason](const std::string& why, int error) {
        const std::string text = "Temporaries are refused: " + why;
        TellTemporaries(platform::logging::kError, text);
        if (reason) *reason = text;
        errno = error;
        return -1;
    };
    std::filesystem::path state, folder;
    DWORD saved = GetLastError();
    DWORD err = platform::GetPlatformFolder(platform::PlatformArea::State, &state);
    if (err == ERROR_SUCCESS) err = platform::JoinUnderRoot(state, std::string_view("temporaries"), &folder);
    SetLastError(saved);
    if (err != ERROR_SUCCESS)
        return refuse("the platform's state folder cannot be had (error " + std::to_string(err) + ").", EACCES);
    *path = folder.string();
    const bool made = ::mkdir(path->c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        const int e = errno;
        return refuse("the records folder " + *path + " cannot be made (" + std::strerror(e) + ").", e);
    }
    int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat there;
        const bool link = ::lstat(path->c_str(), &there) == 0 && S_ISLNK(there.st_mode);
        const std::string why = link ? "is a link" : e == ENOTDIR ? "is not a folder" : std::strerror(e);
        return refuse("the records folder " + *path + " " + why + ".", link || e == ELOOP || e == ENOTDIR ? EACCES : e);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse("the records folder " + *path + " cannot be examined (" + std::strerror(e) + ").", e);
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return refuse(
            "the records folder " + *path + " is not the user's own (its owner is " + std::to_string(st.st_uid) + ").",
            EACCES);
    }
    if ((st.st_mode & 07777) != 0700) {
        if (::fchmod(fd, 0700) != 0) {
            const int e = errno;
            ::close(fd);
            return refuse(
                "the mode of the records folder " + *path + " (" + ModeText(st.st_mode) + ") cannot be put right.", e);
        }
        // One just made has only the process's umask to blame.
        if (!made) {
            TellTemporaries(platform::logging::kWarn, "The records folder " + *path + " had mode " +
                                                          ModeText(st.st_mode) + "; it was put back to 0700.");
        }
    }
    return fd;
}

std::string RandomHex()
{
    unsigned long long value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        value = static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(::getpid()) << 32);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", value);
    return text;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// How making a record in one way went.
enum class Making {
    Made,
    Failed,  // errno set: no record can be made now
    Unable,  // this way is not to be had here: another is tried
};

// Names the open, nameless record `fd` in `folder` as `name`: through the process's own view of
// its descriptors, or (where that is not mounted) by the descriptor itself, which the superuser's
// powers allow. False with errno set (EEXIST when the name is taken).
bool LinkNameless(int fd, int folder, const std::string& name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// A record made with no name, locked and written, then named in `folder`: a sweep meets it only
// whole and held, and no lock is shared with any other process on the way.
Making MakeNameless(int folder, std::string_view content, int* out, std::string* name)
{
    const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Making::Unable;
    // Nobody else can reach it yet: its lock is had at once.
    if (!SetLock(fd, F_RDLCK, kMark, 1, false) || !WriteAll(fd, content.data(), content.size())) {
        CloseKeepingError(fd);
        return Making::Failed;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string candidate = std::string(kRecordPrefix) + RandomHex();
        if (LinkNameless(fd, folder, candidate)) {
            *out = fd;
            *name = candidate;
            return Making::Made;
        }
        if (errno != EEXIST) {
            ::close(fd);
            return Making::Unable;
        }
    }
    ::close(fd);
    // Not the object's name that is taken: never to be read as one.
    errno = EIO;
    return Making::Failed;
}

// Puts the staged file `staged` below `folder`, open as `fd`, in place as `name`, never over
// another file. False with errno set: ENOENT when a sweep took the staged file, EEXIST when the
// name is taken.
bool PutInPlace(int folder, int fd, const std::string& staged, const std::string& name)
{
    if (::renameat2(folder, staged.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // A file system that cannot refuse to replace in a rename: a second name, then the first let go.
    struct stat mine, there;
    if (::linkat(folder, staged.c_str(), folder, name.c_str(), 0) == 0) {
        if (::fstat(fd, &mine) == 0 && ::fstatat(folder, staged.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameObject(mine, there))
            ::unlinkat(folder, staged.c_str(), 0);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // Nor one with hard links: a name of random bits, taken only while nothing has it.
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(folder, staged.c_str(), folder, name.c_str()) == 0;
}

// Where a record cannot be made with no name: made under a staged name, locked without waiting,
// written, and put in place under its record's name. A sweep that meets a staged file unlocked
// removes it (it names nothing yet); its maker then fails its lock or its rename and tries again
// under a fresh name, so that neither ever waits for the other.
Making MakeStaged(int folder, std::string_view content, int* out, std::string* name)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string staged = std::string(kStagePrefix) + RandomHex();
        const int fd = ::openat(folder, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Making::Failed;
        }
        const std::string candidate = std::string(kRecordPrefix) + RandomHex();
        bool again = false;
        if (!SetLock(fd, F_RDLCK, kMark, 1, false)) {
            again = true;  // a sweep has it: it is going
        } else if (WriteAll(fd, content.data(), content.size())) {
            if (PutInPlace(folder, fd, staged, candidate)) {
                *out = fd;
                *name = candidate;
                return Making::Made;
            }
            again = errno == ENOENT || errno == EEXIST;
        }
        // Its staged name let go, unless a sweep took it first.
        const int e = errno;
        struct stat mine, there;
        if (::fstat(fd, &mine) == 0 && ::fstatat(folder, staged.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameObject(mine, there))
            ::unlinkat(folder, staged.c_str(), 0);
        ::close(fd);
        if (!again) {
            errno = e;
            return Making::Failed;
        }
    }
    errno = EIO;
    return Making::Failed;
}

// A held record naming an object by `text` in the records folder `folder` (its path `where`);
// false with errno set when none can be made.
bool MakeRecord(int folder, const std::string& where, const std::string& text, int* fd, std::string* record)
{
    if (text.empty()) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::string name;
    Making making = MakeNameless(folder, text, fd, &name);
    if (making == Making::Unable) making = MakeStaged(folder, text, fd, &name);
    if (making != Making::Made) return false;
    *record = where + "/" + name;
    return true;
}

// Whether a record can be made in `folder` now, tried as one is made, leaving nothing there.
bool RecordCanBeMade(int folder)
{
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const std::string staged = std::string(kStagePrefix) + RandomHex();
    fd = ::openat(folder, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::unlinkat(folder, staged.c_str(), 0);
    ::close(fd);
    return true;
}

// File-system types (statfs) that the decisions below name, spelled out as not every system
// header carries them.
constexpr unsigned long long kFuseType = 0x65735546;  // fuse, fuseblk and virtiofs alike
constexpr unsigned long long kCifsType = 0xFF534D42;
constexpr unsigned long long kSmb2Type = 0xFE534D42;
constexpr unsigned long long kBtrfsType = 0x9123683E;
constexpr unsigned long long kZfsType = 0x2FC12FC1;
constexpr unsigned long long kBcachefsType = 0xCA451A4E;
constexpr unsigned long long kF2fsType = 0xF2F52010;
constexpr unsigned long long kNilfsType = 0x3434;

// The file system's own UUID, as kernels from 6.5 on give it to whoever has a file of it open.
struct FsUuid {
    unsigned char len;
    unsigned char uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// What a record says of its object besides its path: the numbers that tell it from any other
// object, then or later.
struct Identity {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    // Both 0 where the file system keeps no birth time: with the inode it names one object for
    // good, as a freed inode soon goes to the next file or folder made.
    long long birthSeconds = 0;
    long long birthNanoseconds = 0;
    // Written by an earlier version: the numbers end at the birth time.
    bool earlier = false;
    // The file system's id and type (statfs): the id is 0 where it has none.
    unsigned long long fsid = 0;
    unsigned long long type = 0;
    // The file system's handle for the object where it keeps no birth time, "-" where it does.
    std::string handle = "-";
    // The file system's UUID in lower-case hexadecimal digits, "-" where none was had. A record of
    // the version before ends at the handle.
    bool withUuid = true;
    std::string uuid = "-";

    bool HasBirth() const { return birthSeconds != 0 || birthNanoseconds != 0; }
};

// The birth time of the object open as `fd`; false where its file system keeps none.
bool BirthOf(int fd, long long* seconds, long long* nanoseconds)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME) ||
        (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0)) {
        return false;
    }
    *seconds = sx.stx_btime.tv_sec;
    *nanoseconds = sx.stx_btime.tv_nsec;
    return true;
}

// The handle that the file system of the object open as `fd` (any descriptor, O_PATH too) gives it,
// as "<type>.<bytes in hex>"; empty where it gives none. It needs no access to the object.
std::string HandleOf(int fd)
{
    alignas(struct file_handle) unsigned char room[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(room);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (::name_to_handle_at(fd, "", handle, &mount, AT_EMPTY_PATH) != 0 || handle->handle_bytes == 0 ||
        handle->handle_bytes > MAX_HANDLE_SZ) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = std::to_string(handle->handle_type) + ".";
    // Read from the room itself: the header declares f_handle with no length, and an optimising
    // gcc takes every index into it as out of bounds.
    const unsigned char* bytes = room + offsetof(struct file_handle, f_handle);
    for (unsigned i = 0; i < handle->handle_bytes; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    return text;
}

// The id (0 where it has none) and type of the file system of the object open as `fd`.
bool FileSystemOf(int fd, unsigned long long* fsid, unsigned long long* type)
{
    struct statfs sf;
    if (::fstatfs(fd, &sf) != 0) return false;
    *fsid = (static_cast<unsigned long long>(static_cast<unsigned>(sf.f_fsid.__val[0])) << 32) |
            static_cast<unsigned>(sf.f_fsid.__val[1]);
    *type = static_cast<unsigned long long>(sf.f_type);
    return true;
}

// `bytes` in lower-case hexadecimal digits; empty where they are all zero (no UUID was set).
std::string UuidText(const unsigned char* bytes, size_t size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    bool set = false;
    for (size_t i = 0; i < size; ++i) {
        set = set || bytes[i] != 0;
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    return set ? text : std::string();
}

// A UUID as a name in /dev/disk/by-uuid spells it ("a3f0...-...", "1A2B-3C4D") in the digits a
// record keeps: lower case, without dashes. Empty for a name holding any other byte, none but
// zeros, or more digits than a record takes.
std::string UuidFromName(std::string_view name)
{
    std::string text;
    for (char c : name) {
        if (c == '-') continue;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
        text += c;
    }
    return text.size() <= 64 && text.find_first_not_of('0') != std::string::npos ? text : std::string();
}

// The UUID of the block device `dev` as the links in `links` say (a folder such as
// /dev/disk/by-uuid, each link named by the UUID of the device it leads to); empty where none leads
// to it.
std::string UuidOfDevice(const std::string& links, dev_t dev)
{
    DIR* listing = ::opendir(links.c_str());
    if (!listing) return {};
    std::string uuid;
    while (struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (name == "." || name == ".." || ::fstatat(::dirfd(listing), name.c_str(), &st, 0) != 0) continue;
        if (S_ISBLK(st.st_mode) && st.st_rdev == dev) {
            uuid = UuidFromName(name);
            break;
        }
    }
    ::closedir(listing);
    return uuid;
}

// The UUID of the file system of the object open as `fd` (any descriptor, O_PATH too, of a file
// or a folder), which lies on device `dev` and is of `type`: what the file system keeps across
// devices and mounts. Empty where none can be had.
std::string UuidOf(int fd, dev_t dev, unsigned long long type)
{
    // A FUSE server would be asked, and its answer would prove nothing.
    if (type == kFuseType) return {};
    FsUuid got{};
    int result = ::ioctl(fd, kGetFsUuid, &got);
    struct stat st;
    if (result != 0 && errno == EBADF && ::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        // A descriptor that only names its object takes no request: the object opened again.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int opened = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (opened >= 0) {
            result = ::ioctl(opened, kGetFsUuid, &got);
            ::close(opened);
        }
    }
    if (result == 0 && got.len > 0 && got.len <= sizeof got.uuid) {
        std::string text = UuidText(got.uuid, got.len);
        if (!text.empty()) return text;
    }
    // Major 0 is a number the kernel made up for a file system without a device.
    return ::major(dev) != 0 ? UuidOfDevice("/dev/disk/by-uuid", dev) : std::string();
}

// Whether the comma-separated `options` hold `option` itself.
bool HasOption(std::string_view options, std::string_view option)
{
    for (size_t from = 0; from <= options.size();) {
        const size_t comma = std::min(options.find(',', from), options.size());
        if (options.substr(from, comma - from) == option) return true;
        from = comma + 1;
    }
    return false;
}

// The mount `id` in `table`, as /proc/self/mountinfo writes it (a line per mount: its number
// first, its mount point fifth, and after the word "-" its type, its source and its super options,
// each as the table escapes it, with no space in it); false where the table is cut short or the
// mount's line does not read so.
struct MountEntry {
    std::string point;
    std::string source;
    std::string options;
};
bool MountIn(std::string_view table, unsigned long long id, MountEntry* entry)
{
    while (!table.empty()) {
        const size_t end = table.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view line = table.substr(0, end);
        table.remove_prefix(end + 1);
        std::vector<std::string_view> words;
        for (size_t from = 0; from <= line.size();) {
            const size_t space = std::min(line.find(' ', from), line.size());
            words.push_back(line.substr(from, space - from));
            from = space + 1;
        }
        unsigned long long mount = 0;
        const char* first = words[0].data();
        const auto [last, error] = std::from_chars(first, first + words[0].size(), mount);
        if (words[0].empty() || error != std::errc() || last != first + words[0].size() || mount != id) continue;
        // Six words before the optional fields: a "-" among them is no separator.
        const auto dash = std::find(words.begin() + static_cast<long>(std::min<size_t>(words.size(), 6)), words.end(),
                                    std::string_view("-"));
        if (dash == words.end() || words.end() - dash != 4 || dash[3].empty() || words[4].empty()) return false;
        entry->point = std::string(words[4]);
        entry->source = std::string(dash[2]);
        entry->options = std::string(dash[3]);
        return true;
    }
    return false;
}

bool SuperOptionsIn(std::string_view table, unsigned long long id, std::string* options)
{
    MountEntry entry;
    if (!MountIn(table, id, &entry)) return false;
    *options = entry.options;
    return true;
}

// The mount that the object open as `fd` lies on; false where it cannot be had.
bool MountOf(int fd, MountEntry* entry)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return false;
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table < 0) return false;
    std::string text;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        const ssize_t n = ::read(table, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk.data(), static_cast<size_t>(n));
    }
    ::close(table);
    return MountIn(text, sx.stx_mnt_id, entry);
}

// The super options of the mount that the object open as `fd` lies on; empty where they cannot be
// had.
std::string SuperOptionsOf(int fd)
{
    MountEntry entry;
    return MountOf(fd, &entry) ? entry.options : std::string();
}

// Where the folder open as `fd` lies, as a record of an unfinished file keeps it: its file system's
// type (statfs, in hexadecimal), the point it is mounted at and what is mounted there, as the
// mount table writes them, then the file system's UUID (UuidOf) where it has one. A drive taken
// away leaves another file system at its folder's path, or none. Empty where it cannot be told.
std::string PlaceOf(int fd)
{
    unsigned long long fsid = 0, type = 0;
    MountEntry entry;
    struct stat st;
    if (!FileSystemOf(fd, &fsid, &type) || !MountOf(fd, &entry) || ::fstat(fd, &st) != 0) return {};
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", type);
    std::string place = std::string(hex) + " " + entry.point + " " + entry.source;
    if (const std::string uuid = UuidOf(fd, st.st_dev, type); !uuid.empty()) place += " " + uuid;
    return place;
}

// Whether the place `now` (PlaceOf) is the drive a record keeps as `recorded`: by the file
// system's UUID where both name one, whatever device it is mounted from or where (another drive
// at the same folder, even from the same device, is another); else, as records of earlier
// versions and drives with no UUID (FUSE) say it, by its type, mount point and source.
bool SamePlace(std::string_view recorded, std::string_view now)
{
    auto words = [](std::string_view text) {
        std::vector<std::string_view> list;
        for (size_t from = 0; from <= text.size();) {
            const size_t space = std::min(text.find(' ', from), text.size());
            list.push_back(text.substr(from, space - from));
            from = space + 1;
        }
        return list;
    };
    const std::vector<std::string_view> was = words(recorded), is = words(now);
    if (was.size() == 4 && is.size() == 4) return was[0] == is[0] && was[3] == is[3];
    return was.size() >= 3 && is.size() >= 3 && was[0] == is[0] && was[1] == is[1] && was[2] == is[2];
}

// Why a file system of `type`, mounted with the super options `options`, names its files afresh:
// the inode numbers and handles it gives are handed out anew once its cache forgets a file or it
// is mounted again, so that none of them tells a file again, and a file made later may be given
// those of one that a stopped program left. Empty where it names them for good. The reason
// completes "its file system ...".
std::string NamesFilesAfresh(unsigned long long type, std::string_view options)
{
    if (type == kFuseType) {
        return "names its files afresh (FUSE: its server hands out the numbers it knows files by anew once its "
               "cache forgets them or it is mounted again)";
    }
    if ((type == kCifsType || type == kSmb2Type) && HasOption(options, "noserverino")) {
        return "names its files afresh (a share mounted with noserverino: its client makes up the inode numbers of "
               "its files)";
    }
    return {};
}

// The identity of the object open as `fd`, whose status is `st`; false with errno set where it has
// none that a sweep could know it by later (EMEDIUMTYPE: its file system names its files afresh, or
// keeps neither a birth time nor a handle for it), the reason in `why` (completing "its file
// system ...").
bool IdentityOf(int fd, const struct stat& st, Identity* identity, std::string* why)
{
    identity->dev = st.st_dev;
    identity->ino = st.st_ino;
    if (!FileSystemOf(fd, &identity->fsid, &identity->type)) {
        const int e = errno;
        *why = std::string("cannot be examined (") + std::strerror(e) + ")";
        errno = e;
        return false;
    }
    const bool share = identity->type == kCifsType || identity->type == kSmb2Type;
    *why = NamesFilesAfresh(identity->type, share ? SuperOptionsOf(fd) : std::string());
    if (!why->empty()) {
        errno = EMEDIUMTYPE;
        return false;
    }
    if (const std::string uuid = UuidOf(fd, st.st_dev, identity->type); !uuid.empty()) identity->uuid = uuid;
    if (BirthOf(fd, &identity->birthSeconds, &identity->birthNanoseconds)) return true;
    identity->handle = HandleOf(fd);
    if (!identity->handle.empty()) return true;
    *why = "keeps neither a birth time nor a handle for what it holds";
    errno = EMEDIUMTYPE;
    return false;
}

std::string NumbersOf(const Identity& identity)
{
    std::string text = std::to_string(identity.dev) + " " + std::to_string(identity.ino) + " " +
                       std::to_string(identity.birthSeconds) + " " + std::to_string(identity.birthNanoseconds);
    if (identity.earlier) return text;
    text += " " + std::to_string(identity.fsid) + " " + std::to_string(identity.type) + " " + identity.handle;
    return identity.withUuid ? text + " " + identity.uuid : text;
}

// The identity that the numbers of a record say, earlier versions' included; false unless they
// read exactly as they are written.
bool ReadIdentity(std::string_view numbers, Identity* identity)
{
    std::vector<std::string_view> words;
    for (size_t from = 0;;) {
        const size_t space = numbers.find(' ', from);
        words.push_back(numbers.substr(from, space == std::string_view::npos ? space : space - from));
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    if (words.size() != 4 && words.size() != 7 && words.size() != 8) return false;
    auto number = [](std::string_view word, auto* value) {
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *value);
        return !word.empty() && error == std::errc() && end == word.data() + word.size();
    };
    identity->earlier = words.size() == 4;
    if (!number(words[0], &identity->dev) || !number(words[1], &identity->ino) ||
        !number(words[2], &identity->birthSeconds) || !number(words[3], &identity->birthNanoseconds)) {
        return false;
    }
    if (!identity->earlier) {
        if (!number(words[4], &identity->fsid) || !number(words[5], &identity->type) || words[6].empty()) return false;
        identity->handle = std::string(words[6]);
        // A handle stands only where the birth time does not tell.
        if (identity->HasBirth() != (identity->handle == "-")) return false;
        identity->withUuid = words.size() == 8;
        if (identity->withUuid) {
            identity->uuid = std::string(words[7]);
            if (identity->uuid.empty() || (identity->uuid != "-" && UuidFromName(identity->uuid) != identity->uuid))
                return false;
        }
    }
    // Leading zeros, a sign or any other spelling of the same numbers: not as written.
    return NumbersOf(*identity) == numbers;
}

// The record's text for the object at `path` whose status is `st`: the path made absolute, as the
// sweep may run in another working folder. Empty when it cannot be told.
std::string RecordText(const std::string& path, const struct stat& st, const Identity& identity)
{
    std::string absolute = path;
    if (absolute.empty()) return {};
    if (absolute[0] != '/') {
        char here[4096];
        if (!::getcwd(here, sizeof here)) return {};
        absolute = std::string(here) + "/" + path;
    }
    if (S_ISDIR(st.st_mode)) absolute += '/';
    return absolute + "\n" + NumbersOf(identity);
}

// Says in the log that no temporary is made in `folder`, as its file system `why`.
void TellRefused(const std::string& folder, const std::string& why)
{
    TellTemporaries(platform::logging::kError, "Temporaries are refused in " + folder + ": its file system " + why +
                                                   ", so what a stopped program left there could not be told from "
                                                   "what is made later under its name.");
}

// Whether the folder of `path` lies on a file system that names its files afresh, where nothing is
// made, not even for a moment: a FUSE server may keep a file removed while it is open under a
// hidden name of its own. errno EMEDIUMTYPE then, and the log says why. A folder that cannot be
// had is not told here: making something there fails with its own error.
bool FolderNamesAfresh(const std::string& path)
{
    const std::string folder = FolderOf(path);
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    unsigned long long fsid = 0, type = 0;
    std::string why;
    if (FileSystemOf(dir, &fsid, &type))
        why = NamesFilesAfresh(type, type == kCifsType || type == kSmb2Type ? SuperOptionsOf(dir) : std::string());
    ::close(dir);
    if (why.empty()) return false;
    TellRefused(folder, why);
    errno = EMEDIUMTYPE;
    return true;
}

// A held record for the object at `path` (status `st`, open as `fd`) in `hold`; false with errno
// set when none can be made: the object must then not be kept as a temporary, as no sweep could
// find it, nor know it from what is made later under its name.
bool Record(Hold& hold, const std::string& path, const struct stat& st, int fd)
{
    Identity identity;
    std::string why;
    if (!IdentityOf(fd, st, &identity, &why)) {
        const int e = errno;
        TellRefused(FolderOf(path), why);
        errno = e;
        return false;
    }
    std::string where;
    const int folder = OpenRecordFolder(&where);
    if (folder < 0) return false;
    const std::string text = RecordText(path, st, identity);
    const bool made = MakeRecord(folder, where, text, &hold.recordFd, &hold.record);
    CloseKeepingError(folder);
    if (made) {
        hold.folder = S_ISDIR(st.st_mode);
        hold.path = text.substr(0, text.rfind('\n') - (hold.folder ? 1 : 0));
    }
    return made;
}

// The file `path` made with no name in its folder, held, recorded under `path`, and only then
// given that name, never over another, into `hold`: a maker stopped on the way leaves nothing that
// no sweep would take (a file with no name goes with its last descriptor, a record whose name leads
// to nothing at the next sweep). Failed with errno set (EEXIST when the name is taken); Unable where
// the file system makes no file without a name, or the system cannot name one.
Making MakeNamelessTemporary(const std::string& path, Hold* hold)
{
    const std::string leaf = LeafOf(path);
    if (leaf.empty()) return Making::Unable;
    const int dir = ::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Making::Unable;
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        ::close(dir);
        if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS) return Making::Unable;
        errno = e;
        return Making::Failed;
    }
    struct stat st;
    Hold made;
    if (::fstat(fd, &st) != 0 || !SetLock(fd, F_RDLCK, kMark, 1, false) || !Record(made, path, st, fd)) {
        // Never the object's name taken: that is EEXIST from the naming alone.
        const int e = errno == EEXIST ? EIO : errno;
        CloseHold(made);
        ::close(fd);
        ::close(dir);
        errno = e;
        return Making::Failed;
    }
    if (!LinkNameless(fd, dir, leaf)) {
        const int e = errno;
        CloseHold(made);
        ::close(fd);
        ::close(dir);
        errno = e;
        return e == EEXIST ? Making::Failed : Making::Unable;
    }
    ::close(dir);
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    made.fd = fd;
    *hold = std::move(made);
    return Making::Made;
}

// Takes the record of `from` for `hold`, closing the one it had.
void TakeRecord(Hold& hold, Hold& from)
{
    DropRecord(hold);
    hold.recordFd = from.recordFd;
    hold.record = std::move(from.record);
    hold.path = std::move(from.path);
    from.recordFd = -1;
    from.record.clear();
}

bool Held(int fd)
{
    return Taken(fd, kMark);
}

// `name` below `dir` opened for `flags` once its owner's bits `need` are put right: only the
// user's own file or folder, never through a link, never a file that another name leads to (its
// mode is someone's). The mode it had in `*was`. -1 when it cannot be.
int OpenMended(int dir, const std::string& name, int flags, mode_t need, mode_t* was)
{
    int path = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0) return -1;
    struct stat st;
    int fd = -1;
    if (::fstat(path, &st) == 0 && st.st_uid == ::geteuid() &&
        (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
        // Through the descriptor, so that the mode changed and the object opened are the one seen.
        const std::string self = "/proc/self/fd/" + std::to_string(path);
        if (::chmod(self.c_str(), (st.st_mode & 07777) | need) == 0) {
            *was = st.st_mode & 07777;
            fd = ::open(self.c_str(), flags | O_CLOEXEC);
            if (fd < 0) ::chmod(self.c_str(), st.st_mode & 07777);
        }
    }
    ::close(path);
    return fd;
}

// What became of something the sweep tried to take.
enum class Taking {
    Taken,  // gone
    Held,   // held by a living process: asked again later
    Later,  // cannot be written now (its file system read-only): asked again later
    Left,   // cannot be taken (another account's, a mode that cannot be put right, no descriptor)
    Other,  // not the file expected, or no file: not to be taken
};

// Removes the regular file `name` below `dir` when nobody holds it and it is still the file
// `expected` (when given), wiping it first unless another name still leads to its bytes; a
// read-only file of the user's own has its mode put right to be wiped.
Taking RemoveFileAt(int dir, const std::string& name, const struct stat* expected)
{
    const int flags = O_RDWR | O_NONBLOCK;
    int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    mode_t was = 0;
    bool mended = false;
    if (fd < 0 && errno == EROFS) return Taking::Later;
    if (fd < 0 && errno == EACCES) {
        fd = OpenMended(dir, name, flags, S_IRUSR | S_IWUSR, &was);
        mended = fd >= 0;
    }
    if (fd < 0) {
        // Not to be written: one that another name leads to loses only this name, unwiped.
        fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Taking::Left;
        struct stat st, now;
        Taking taking = Taking::Left;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (expected && !SameObject(st, *expected))) {
            taking = Taking::Other;
        } else if (st.st_nlink > 1) {
            if (Held(fd)) {
                taking = Taking::Held;
            } else if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(now, st) &&
                       ::unlinkat(dir, name.c_str(), 0) == 0) {
                taking = Taking::Taken;
            }
        }
        ::close(fd);
        return taking;
    }
    struct stat st, now;
    Taking taking = Taking::Left;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (expected && !SameObject(st, *expected))) {
        // Another file has the name now: not one to take, nor to leave with another mode.
        if (mended) ::fchmod(fd, was);
        taking = Taking::Other;
    } else if (!SetLock(fd, F_WRLCK, kMark, 1, false)) {
        if (mended) ::fchmod(fd, was);
        taking = Taking::Held;
    } else {
        WipeDescriptor(fd);
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(now, st) &&
            ::unlinkat(dir, name.c_str(), 0) == 0) {
            taking = Taking::Taken;
        } else if (errno == EROFS) {
            taking = Taking::Later;
        }
    }
    ::close(fd);
    return taking;
}

// The folder `name` below `dir`, open to be listed and emptied: a folder of the user's own that
// refuses it has its mode put right. Never through a link. -1 when it cannot be.
int OpenFolderToEmpty(int dir, const std::string& name)
{
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    mode_t was = 0;
    if (fd < 0) return errno == EACCES ? OpenMended(dir, name, O_RDONLY | O_DIRECTORY, S_IRWXU, &was) : -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid())
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return fd;
}

// The names in the open folder `dir`, but "." and "..".
std::vector<std::string> NamesIn(int dir)
{
    std::vector<std::string> names;
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing);
    while (struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// A walk down a tree that never follows a link and keeps one folder open at a time, however deep:
// a folder's names are read when the walk goes down into it, and the folder above is opened again
// through ".." when the walk comes back up, only while it is still the folder the walk came from.
class Walk {
public:
    explicit Walk(int top)
    {
        fd_ = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
        if (fd_ >= 0) Enter(fd_, {});
    }
    ~Walk()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    bool Done() const { return levels_.empty(); }
    // The folder the walk is in, and the device it lies on.
    int fd() const { return fd_; }
    dev_t dev() const { return levels_.back().dev; }
    // The next name in the folder the walk is in; false when it has no more.
    bool Next(std::string* name)
    {
        Level& level = levels_.back();
        if (level.next == level.names.size()) return false;
        *name = level.names[level.next++];
        return true;
    }
    // Goes down into the folder `fd`, opened below the one the walk is in as `name`.
    void Down(int fd, const std::string& name)
    {
        ::close(fd_);
        fd_ = fd;
        Enter(fd, name);
    }
    // Comes back up from a folder whose names are all done, to the folder above, where it is named
    // `*name`; at the top, the walk is done. False, and done, when the folder above is no longer
    // the one the walk came from: someone moved what is walked.
    bool Up(std::string* name)
    {
        *name = levels_.back().name;
        levels_.pop_back();
        if (levels_.empty()) return true;
        const int up = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd_);
        fd_ = up;
        struct stat st;
        if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != levels_.back().dev || st.st_ino != levels_.back().ino) {
            levels_.clear();
            return false;
        }
        return true;
    }
    bool AtTop() const { return levels_.size() == 1; }

private:
    struct Level {
        dev_t dev;
        ino_t ino;
        std::vector<std::string> names;
        std::string name;  // its name in the folder above
        size_t next = 0;
    };
    void Enter(int fd, const std::string& name)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            levels_.clear();
            return;
        }
        levels_.push_back({st.st_dev, st.st_ino, NamesIn(fd), name});
    }

    int fd_ = -1;
    std::vector<Level> levels_;
};

// Whether `name` below `dir` (status `st`) is the root of a mount: a file system, or a file or
// folder bound there. What lies there is not the folder's, however it came there, and is never
// walked, wiped or removed. Where the system cannot say, another file system than `dir`'s tells.
bool MountedAt(int dir, const std::string& name, const struct stat& st, dev_t folderDev)
{
    struct statx sx {};
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return st.st_dev != folderDev;
}

// True when nothing that can be reached below the open folder `top` is held; links are not
// followed. A folder that cannot be opened yet is checked file by file when it is emptied.
bool TreeUnheld(int top)
{
    Walk walk(top);
    std::string name;
    while (!walk.Done()) {
        if (!walk.Next(&name)) {
            // Moved while it is walked: someone is at work in it.
            if (!walk.Up(&name)) return false;
            continue;
        }
        struct stat st;
        if (::fstatat(walk.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (MountedAt(walk.fd(), name, st, walk.dev())) continue;
        if (S_ISDIR(st.st_mode)) {
            int fd = ::openat(walk.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) walk.Down(fd, name);
        } else if (S_ISREG(st.st_mode)) {
            int fd = ::openat(walk.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            const bool held = fd >= 0 && Held(fd);
            if (fd >= 0) ::close(fd);
            if (held) return false;
        }
    }
    return true;
}

struct Emptied {
    bool held = false;   // something in it is held by a living process
    bool later = false;  // something in it cannot be written now
    size_t left = 0;     // how many things in it could not be taken
};

// Takes everything below the open folder `top` (not `top` itself), however deep: files wiped,
// links and other entries removed as themselves, folders emptied and removed. Never through a
// link.
Emptied EmptyTree(int top)
{
    Emptied emptied;
    Walk walk(top);
    std::string name;
    while (!walk.Done()) {
        if (!walk.Next(&name)) {
            const bool atTop = walk.AtTop();
            if (!walk.Up(&name)) {
                ++emptied.left;
                break;
            }
            if (!atTop && ::unlinkat(walk.fd(), name.c_str(), AT_REMOVEDIR) != 0) ++emptied.left;
            continue;
        }
        struct stat st;
        if (::fstatat(walk.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (MountedAt(walk.fd(), name, st, walk.dev())) {
            ++emptied.left;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int fd = OpenFolderToEmpty(walk.fd(), name);
            if (fd < 0) {
                ++emptied.left;
                continue;
            }
            walk.Down(fd, name);
        } else if (S_ISREG(st.st_mode)) {
            switch (RemoveFileAt(walk.fd(), name, nullptr)) {
                case Taking::Taken:
                    break;
                case Taking::Held:
                    emptied.held = true;
                    break;
                case Taking::Later:
                    emptied.later = true;
                    break;
                case Taking::Left:
                case Taking::Other:
                    ++emptied.left;
                    break;
            }
        } else if (::unlinkat(walk.fd(), name.c_str(), 0) != 0) {
            ++emptied.left;
        }
    }
    return emptied;
}

enum class Swept {
    Removed,  // the object was the one recorded, and is gone
    Held,     // the object is the one recorded, but it (or something in it) is held: asked again later
    Later,    // the object may be the one recorded, but cannot be judged or taken now: asked again later
    Left,     // the object is the one recorded, but not all of it can be taken: left, said in the log
    Other,    // nothing there is the object recorded
};

// What tells a file system now: its type, id (0 where it has none), device and UUID (empty where
// none is had, or none was asked for).
struct FileSystemNow {
    unsigned long long type = 0;
    unsigned long long fsid = 0;
    unsigned long long dev = 0;
    std::string uuid;
};

// Whether `now` is the file system that `recorded` names: the same UUID where the record and the
// file system have one, which it keeps on any device; else the same id where both have one; else
// the same device. UUIDs that differ decide nothing by themselves: a UUID read another way (the
// kernel's, the device's) may be spelled otherwise, and what the file system was known by before
// it was had still tells.
bool SameFileSystem(const Identity& recorded, const FileSystemNow& now)
{
    if (recorded.earlier) return now.dev == recorded.dev;
    if (recorded.uuid != "-" && !now.uuid.empty() && now.uuid == recorded.uuid && now.type == recorded.type)
        return true;
    if (recorded.fsid != 0 && now.fsid != 0) return now.fsid == recorded.fsid && now.type == recorded.type;
    return now.dev == recorded.dev;
}

// Whether the object open as `fd` (status `st`) lies on the file system that `recorded` names.
bool OnRecordedFileSystem(const Identity& recorded, int fd, const struct stat& st)
{
    FileSystemNow now;
    now.dev = st.st_dev;
    if (!FileSystemOf(fd, &now.fsid, &now.type))
        now = FileSystemNow{0, 0, st.st_dev, {}};
    else if (!recorded.earlier && recorded.uuid != "-")
        now.uuid = UuidOf(fd, st.st_dev, now.type);
    return SameFileSystem(recorded, now);
}

// Whether the file system that `recorded` names keeps nothing once it is unmounted (tmpfs): where
// it is not mounted, what was on it is gone for good. An earlier version's record names it by its
// device alone: one that no block device holds is taken for such, as that version took it.
bool GoneWhenUnmounted(const Identity& recorded)
{
    if (recorded.earlier) return ::major(static_cast<dev_t>(recorded.dev)) == 0;
    return recorded.type == TMPFS_MAGIC || recorded.type == RAMFS_MAGIC;
}

// The folder `folder` of a recorded object cannot be opened (`error`). When the nearest folder
// above it that is there lies on the recorded file system, the folder is gone from it, and the
// object with it; anywhere else, that file system may only be away (a removable drive or a share
// not mounted now, its mount point missing or left empty), and the record waits for it, unless
// the file system keeps nothing once unmounted. Why it waits, in `why`.
Swept FolderMissing(const std::string& folder, const Identity& recorded, int error, std::string* why)
{
    for (std::string up = FolderOf(folder); error == ENOENT || error == ENOTDIR; up = FolderOf(up)) {
        const int fd = ::open(up.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            const bool on = ::fstat(fd, &st) == 0 && OnRecordedFileSystem(recorded, fd, st);
            ::close(fd);
            if (on) return Swept::Other;
            if (GoneWhenUnmounted(recorded)) return Swept::Other;
            *why = "its folder is not there, nor the file system it was on";
            return Swept::Later;
        }
        error = errno;
        if (up == "/") break;
    }
    *why = std::string("its folder cannot be reached now: ") + std::strerror(error);
    return Swept::Later;
}

// Whether `numbers` mark a record of an unfinished file: the mark alone (an earlier version's), or
// followed by where its folder lay (PlaceOf), in `place`.
bool UnfinishedMark(std::string_view numbers, std::string_view* place)
{
    if (numbers.substr(0, kUnfinishedMark.size()) != kUnfinishedMark) return false;
    numbers.remove_prefix(kUnfinishedMark.size());
    if (!numbers.empty() && numbers[0] != ' ') return false;
    *place = numbers.empty() ? numbers : numbers.substr(1);
    return true;
}

// Says in the log why the record of the unfinished file `path` is kept for a later sweep.
Swept UnfinishedLater(const std::string& path, const std::string& why)
{
    TellKept(path, "An unfinished file cannot be reached now, and its record is kept for a later sweep: " + path +
                       " (" + why + ").");
    return Swept::Later;
}

// The folder `folder` of an unfinished file that lay at `place` (PlaceOf) is not there. When the
// nearest folder above it that is there lies at that place, the folder is gone from its drive, and
// the file with it; anywhere else, the drive may only be away (taken out, or not mounted now), and
// the record waits for it.
Swept UnfinishedFolderMissing(const std::string& path, const std::string& folder, std::string_view place, int error)
{
    for (std::string up = FolderOf(folder); error == ENOENT || error == ENOTDIR; up = FolderOf(up)) {
        const int fd = ::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            const std::string there = PlaceOf(fd);
            ::close(fd);
            if (SamePlace(place, there)) return Swept::Other;
            return UnfinishedLater(path, "its folder is not there, nor the drive it was on");
        }
        error = errno;
        if (up == "/") break;
    }
    return UnfinishedLater(path, std::string("its folder cannot be reached now: ") + std::strerror(error));
}

// An unfinished file that a writer now gone left at `path`: wiped and removed when its name has the
// form only CreateUnfinished gives (its random digits recorded before the file was made) and it is
// the user's own plain file (one with another name loses only this one, unwiped). Nothing else
// there is looked at. While its folder cannot be reached, or its drive (`place`, where the record
// names it) is not where it was, it is asked again later; a folder that is gone from its drive takes
// it with it (an earlier version's record, which names no drive: a folder that is not there).
Swept SweepUnfinished(const std::string& path, std::string_view place)
{
    const std::string leaf = LeafOf(path);
    if (!IsUnfinishedName(leaf)) return Swept::Other;
    const std::string folder = FolderOf(path);
    const int parent = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) {
            return place.empty() ? Swept::Other : UnfinishedFolderMissing(path, folder, place, e);
        }
        return UnfinishedLater(path, std::strerror(e));
    }
    // A folder of that path on another drive (the mount point left when its drive was taken away).
    if (!place.empty() && !SamePlace(place, PlaceOf(parent))) {
        ::close(parent);
        return UnfinishedLater(path, "its folder lies on another file system now: the drive it was on is not there");
    }
    struct stat st;
    Swept swept = Swept::Other;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
        switch (RemoveFileAt(parent, leaf, &st)) {
            case Taking::Taken:
                swept = Swept::Removed;
                break;
            case Taking::Held:
                swept = Swept::Held;
                break;
            case Taking::Later:
                swept = Swept::Later;
                break;
            case Taking::Left:
            case Taking::Other:
                break;
        }
    }
    ::close(parent);
    if (swept == Swept::Removed)
        TellTemporaries(platform::logging::kInfo,
                        "An unfinished file a stopped program left was wiped and removed: " + path + ".");
    return swept;
}

// The object a record names by `text`, taken only when it reads exactly as that object's own
// record would be written: a text cut short or holding any other byte names nothing. The object
// must be the one recorded: the same inode of the same file system, born at the same time or,
// where its file system keeps no birth time, given the same handle. While it cannot be judged or
// taken now, it is asked again later.
Swept SweepObject(const std::string& text)
{
    // The numbers hold no line break: what is before the last one is the path, whatever it holds.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos || end == 0 || text[0] != '/') return Swept::Other;
    if (std::string_view place; UnfinishedMark(std::string_view(text).substr(end + 1), &place))
        return SweepUnfinished(text.substr(0, end), place);
    Identity recorded;
    if (!ReadIdentity(std::string_view(text).substr(end + 1), &recorded)) return Swept::Other;
    const bool folder = text[end - 1] == '/';
    const std::string path = text.substr(0, folder ? end - 1 : end);
    const std::string leaf = LeafOf(path);
    if (path.empty() || leaf.empty() || leaf == "." || leaf == "..") return Swept::Other;
    // Made where the file system names its files afresh (by an earlier version): its numbers may be
    // those of whatever is there now.
    if (!recorded.earlier && !NamesFilesAfresh(recorded.type, {}).empty()) {
        TellTemporaries(platform::logging::kWarn,
                        "A temporary recorded on a file system that names its files afresh cannot be told from what "
                        "was made later under its name: it is left as it is, and its record removed: " +
                            path + ".");
        return Swept::Other;
    }
    std::string why;
    auto later = [&](const std::string& reason) {
        TellKept(path,
                 "An abandoned temporary cannot be judged or taken now, and its record is kept for a later "
                 "sweep: " +
                     path + " (" + reason + ").");
        return Swept::Later;
    };
    const int parent = ::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        const Swept missing = FolderMissing(FolderOf(path), recorded, errno, &why);
        return missing == Swept::Later ? later(why) : missing;
    }
    struct stat st;
    if (::fstat(parent, &st) != 0 || !OnRecordedFileSystem(recorded, parent, st)) {
        ::close(parent);
        if (GoneWhenUnmounted(recorded)) return Swept::Other;
        return later("its folder lies on another file system now: the one it was on is not mounted");
    }
    // Known by what it is, whatever its mode: the path itself, never a link.
    int fd = ::openat(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        const int e = errno;
        ::close(parent);
        return later(std::string("it cannot be reached now: ") + std::strerror(e));
    }
    bool same = fd >= 0 && ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                OnRecordedFileSystem(recorded, fd, st) && static_cast<unsigned long long>(st.st_ino) == recorded.ino;
    long long seconds = 0, nanoseconds = 0;
    if (same && recorded.HasBirth()) {
        same = BirthOf(fd, &seconds, &nanoseconds) && seconds == recorded.birthSeconds &&
               nanoseconds == recorded.birthNanoseconds;
    } else if (same && !recorded.earlier) {
        same = HandleOf(fd) == recorded.handle;
    } else if (same) {
        TellTemporaries(
            platform::logging::kWarn,
            "A temporary that an earlier version recorded where the file system keeps no birth time cannot be told "
            "from what was made later under its name on its inode: it is left as it is, and its record removed: " +
                path + ".");
        same = false;
    }
    struct statvfs volume;
    const bool readOnly = same && ::fstatvfs(fd, &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
    if (fd >= 0) ::close(fd);
    if (readOnly) {
        ::close(parent);
        return later("its file system is read-only now");
    }
    Swept swept = Swept::Other;
    if (same && !folder) {
        switch (RemoveFileAt(parent, leaf, &st)) {
            case Taking::Taken:
                swept = Swept::Removed;
                break;
            case Taking::Held:
                swept = Swept::Held;
                break;
            case Taking::Later:
                swept = Swept::Later;
                why = "it cannot be written now";
                break;
            case Taking::Left:
                swept = Swept::Left;
                break;
            case Taking::Other:
                break;
        }
    } else if (same) {
        fd = OpenFolderToEmpty(parent, leaf);
        struct stat opened, now;
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !SameObject(opened, st)) {
            swept = Swept::Left;
        } else if (!TreeUnheld(fd)) {
            swept = Swept::Held;
        } else {
            const Emptied emptied = EmptyTree(fd);
            if (emptied.held) {
                swept = Swept::Held;
            } else if (emptied.later) {
                swept = Swept::Later;
                why = "not all in it can be written now";
            } else if (::fstatat(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(now, st) &&
                       ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0) {
                swept = Swept::Removed;
            } else {
                swept = Swept::Left;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    ::close(parent);
    if (swept == Swept::Left) {
        TellTemporaries(platform::logging::kWarn,
                        "An abandoned temporary could not be taken whole and is left: " + path +
                            " (another account's, or out of reach); its record is removed.");
    }
    return swept == Swept::Later ? later(why) : swept;
}

// A file of the records folder `folder` (a record, or a staged one), open to be locked and read:
// only the user's own regular file, never through a link. One of the user's own that refuses to be
// opened so (a recursive chmod) has its mode put right, as the folder's is, said in the log; what
// cannot be read is told in the log and left. -1 when it is not to be read.
int OpenRecordFile(int folder, const std::string& name)
{
    const int flags = O_RDWR | O_NONBLOCK;
    int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    mode_t was = 0;
    bool mended = false;
    if (fd < 0 && errno == EACCES) {
        fd = OpenMended(folder, name, flags, S_IRUSR | S_IWUSR, &was);
        mended = fd >= 0;
    }
    struct stat st;
    if (fd < 0 ? ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 : ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::string why;
    if (st.st_uid != ::geteuid()) {
        why = "is not the user's own (its owner is " + std::to_string(st.st_uid) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a file";
    } else if (fd < 0) {
        why = "cannot be opened (mode " + ModeText(st.st_mode) + ")";
    }
    if (!why.empty()) {
        if (fd >= 0) ::close(fd);
        TellTemporaries(platform::logging::kWarn,
                        "A record of temporaries " + why + "; it is left unread: " + name + ".");
        return -1;
    }
    if (mended) {
        TellTemporaries(platform::logging::kWarn, "A record of temporaries had mode " + ModeText(was) +
                                                      "; it was put back to " + ModeText(st.st_mode) + ": " + name +
                                                      ".");
    }
    return fd;
}

// Whether a maker of an earlier version may be making a record now: it held the records folder's
// guard from before it made a record until it locked it. Looked at, never waited for.
bool EarlierMakerAtWork(int folder)
{
    const int fd = ::openat(folder, kGuardName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    const bool busy = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Taken(fd, 0);
    ::close(fd);
    return busy;
}

// Whether the file system a record names answers from this machine alone: one kept on a local
// device or in memory. Any other (a network share, FUSE, whose server may be stopped) may hold
// whoever asks it for as long as it does not answer. An earlier version's record names it by its
// device alone: one on a block device is local. A record of an unfinished file names no file
// system: such a file is made only where no recorded temporary can be (FUSE above all).
bool AnswersByItself(const std::string& text)
{
    const size_t end = text.rfind('\n');
    if (end == std::string::npos || end == 0 || text[0] != '/') return true;  // names nothing to ask
    const std::string_view numbers = std::string_view(text).substr(end + 1);
    if (std::string_view place; UnfinishedMark(numbers, &place)) return false;
    Identity recorded;
    if (!ReadIdentity(numbers, &recorded)) return true;
    if (recorded.earlier) return ::major(static_cast<dev_t>(recorded.dev)) != 0;
    switch (recorded.type) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case 0xca451a4e:  // bcachefs
        case NILFS_SUPER_MAGIC:
        case 0x2fc12fc1:  // zfs
        case 0x3153464a:  // jfs
        case REISERFS_SUPER_MAGIC:
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        case 0x7366746e:  // ntfs3
        case ECRYPTFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// The record `name` below `folder`, unless its process lives: the object it names, then the
// record, unless that object is still held. Only the user's own record, never through a link.
// With `away` given, a record whose object lies where the file system may not answer is not
// looked at beyond its own text: its name goes to `away`, and it stays as it is.
bool SweepRecord(int folder, const std::string& name, std::vector<std::string>* away = nullptr)
{
    const int fd = OpenRecordFile(folder, name);
    if (fd < 0) return false;
    // A record is locked before it has its name: one that is not locked now is one whose process
    // has gone, or has given it up.
    struct stat st;
    const bool mine = SetLock(fd, F_WRLCK, kMark, 1, false);
    // A record its process removed before it let it go names nothing to sweep.
    if (!mine || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        return false;
    }
    // A byte past the longest record: one longer is refused, never read cut short.
    std::string text(kRecordMax + 1, '\0');
    ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // An earlier version named a record before it locked and wrote it: one that reads empty while
    // such a maker is at work may be its, and is left for a later sweep.
    if (text.empty() && EarlierMakerAtWork(folder)) {
        ::close(fd);
        return false;
    }
    // A path ends at its first zero byte for the system: a record holding one names another.
    const bool whole = text.size() <= kRecordMax && text.find('\0') == std::string::npos;
    if (away && whole && !AnswersByItself(text)) {
        away->push_back(name);
        ::close(fd);
        return false;
    }
    const Swept swept = whole ? SweepObject(text) : Swept::Other;
    // Kept no longer: told again should it be kept once more.
    if (whole && swept != Swept::Later) {
        std::string path = text.substr(0, text.rfind('\n'));
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        ForgetKept(path);
    }
    struct stat now;
    if (swept != Swept::Held && swept != Swept::Later &&
        ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(now, st)) {
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::close(fd);
    return swept == Swept::Removed;
}

// Whether what is made in the temporary folder (GetTempPathW) can be known again by a sweep once
// its process has gone: its file system names its files for good, and keeps a birth time, or
// gives a handle, for what it holds.
// Tried on a file with no name where the file system makes one, so that nothing is left however the
// process ends, else on the folder itself. A folder that cannot be had is not told here: making a
// temporary there fails with its own error. False with the reason in `*reason` and in the log.
bool TemporaryFolderKnowsItsObjects(std::string* reason)
{
    WCHAR wide[4096];
    const DWORD saved = GetLastError();
    const DWORD n = GetTempPathW(4096, wide);
    SetLastError(saved);
    if (n == 0 || n >= 4096) return true;
    std::string folder;
    platform::Utf16ToUtf8(std::u16string(wide, n), folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return true;
    const int probe = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int fd = probe >= 0 ? probe : dir;
    struct stat st;
    Identity identity;
    std::string why;
    const bool knows = ::fstat(fd, &st) != 0 || IdentityOf(fd, st, &identity, &why) || errno != EMEDIUMTYPE;
    if (probe >= 0) ::close(probe);
    ::close(dir);
    if (knows) return true;
    *reason = "Temporaries are refused: the temporary folder " + folder + " is on a file system that " + why +
              ", so what a stopped program left there could not be told from what is made later under its name. "
              "Set TMP to a folder on another file system.";
    TellTemporaries(platform::logging::kError, *reason);
    return false;
}

// Removes `path`, made as `made`, again when it cannot be kept: only while it is still the one
// made.
void Unmake(const std::string& path, const struct stat& made, bool folder)
{
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || !SameObject(now, made)) return;
    if (folder) {
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

namespace {

// Whether the device `dev` spins: 1 yes, 0 no (flash memory, as the device reports it), -1 where the
// system does not say (a file system with no device of its own).
int Rotational(dev_t dev)
{
    if (::major(dev) == 0) return -1;
    const std::string device = "/sys/dev/block/" + std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev));
    // A partition tells it through the disk it is part of.
    for (const std::string& queue : {device + "/queue/rotational", device + "/../queue/rotational"}) {
        const int fd = ::open(queue.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[4] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n >= 1 && (text[0] == '0' || text[0] == '1') && (n == 1 || text[1] == '\n')) return text[0] - '0';
        return -1;
    }
    return -1;
}

}  // namespace

std::string OverwriteMisses(unsigned long long type, int rotational)
{
    switch (type) {
        case kBtrfsType:
            return "btrfs writes every change to new blocks (copy-on-write), and the old ones keep the bytes "
                   "overwritten until it reuses them, as its snapshots keep them for good";
        case kZfsType:
            return "ZFS writes every change to new blocks (copy-on-write), and the old ones keep the bytes "
                   "overwritten until it reuses them, as its snapshots keep them for good";
        case kBcachefsType:
            return "bcachefs writes every change to new blocks (copy-on-write), and the old ones keep the bytes "
                   "overwritten until it reuses them, as its snapshots keep them for good";
        case kF2fsType:
        case kNilfsType:
            return "the file system writes every change to new blocks (log-structured), and the old ones keep the "
                   "bytes overwritten until it reuses them";
        default:
            break;
    }
    if (rotational == 0) {
        return "it lies on flash memory (a device that reports no spinning disk), which writes changed blocks "
               "elsewhere and may keep the old ones";
    }
    return {};
}

std::string OverwriteMisses(int fd)
{
    struct statfs sf;
    struct stat st;
    if (::fstatfs(fd, &sf) != 0 || ::fstat(fd, &st) != 0) return {};
    return OverwriteMisses(static_cast<unsigned long long>(sf.f_type), Rotational(st.st_dev));
}

// Zeros, as the toolkit wipes its own buffers: a file the toolkit already wiped reads the same
// after this second pass. A file that another name still leads to is someone's: left as it is.
// Where the overwrite cannot reach the bytes it replaces, the log says so.
void WipeDescriptor(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
    if (const std::string misses = OverwriteMisses(fd); !misses.empty()) {
        char path[PATH_MAX] = {};
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(self.c_str(), path, sizeof path - 1) <= 0) std::strcpy(path, "a temporary");
        TellTemporaries(platform::logging::kWarn,
                        std::string("A wipe cannot reach the bytes it overwrites in ") + path + ": " + misses + ".");
    }
    const std::vector<unsigned char> zeros(1 << 20, 0);
    for (off_t done = 0; done < st.st_size;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - done, static_cast<off_t>(zeros.size())));
        ssize_t w = ::pwrite(fd, zeros.data(), n, done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
    ::fdatasync(fd);
}

int CreateHeldTemporary(const std::string& path)
{
    if (FolderNamesAfresh(path)) return -1;
    Hold hold;
    const Making nameless = MakeNamelessTemporary(path, &hold);
    if (nameless != Making::Unable) {
        if (nameless == Making::Failed) return -1;
        const int fd = hold.fd;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_holds.push_back(std::move(hold));
        Publish();
        return fd;
    }
    // Named from the start: a maker stopped before its record is made leaves an empty file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        CloseKeepingError(fd);
        return -1;
    }
    if (!SetLock(fd, F_RDLCK, kMark, 1, false) || !Record(hold, path, st, fd)) {
        // Never the object's name taken: that is EEXIST from the creation alone.
        const int e = errno == EEXIST ? EIO : errno;
        Unmake(path, st, false);
        ::close(fd);
        errno = e;
        return -1;
    }
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
    hold.fd = fd;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holds.push_back(std::move(hold));
    Publish();
    return fd;
}

int CreateHeldFolder(const std::string& path)
{
    if (FolderNamesAfresh(path)) return -1;
    if (::mkdir(path.c_str(), 0700) != 0) return -1;
    struct stat st;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::rmdir(path.c_str());
        errno = e;
        return -1;
    }
    Hold hold;
    if (!Record(hold, path, st, fd)) {
        const int e = errno == EEXIST ? EIO : errno;
        Unmake(path, st, true);
        ::close(fd);
        errno = e;
        return -1;
    }
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
    hold.fd = fd;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holds.push_back(std::move(hold));
    Publish();
    return 0;
}

bool IsUnfinishedName(std::string_view leaf)
{
    const size_t tail = 1 + kUnfinishedDigits + kUnfinishedSuffix.size();
    if (leaf.size() <= tail || leaf.substr(leaf.size() - kUnfinishedSuffix.size()) != kUnfinishedSuffix) return false;
    const std::string_view digits = leaf.substr(leaf.size() - tail + 1, kUnfinishedDigits);
    return leaf[leaf.size() - tail] == '.' && std::all_of(digits.begin(), digits.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

int CreateUnfinished(const std::string& path, std::string* made)
{
    const std::string folder = FolderOf(path);
    std::string leaf = LeafOf(path);
    // Room for the mark within the longest name a folder takes, cut at a character's start.
    const size_t room = NAME_MAX - 1 - kUnfinishedDigits - kUnfinishedSuffix.size();
    if (leaf.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(leaf[cut]) & 0xC0) == 0x80) --cut;
        leaf.resize(cut);
    }
    std::string where;
    const int records = OpenRecordFolder(&where);
    if (records < 0) return -1;
    // Where the folder lies, so that a sweep while its drive is away keeps the record.
    std::string mark(kUnfinishedMark);
    if (const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        const std::string place = PlaceOf(dir);
        ::close(dir);
        if (!place.empty()) mark += " " + place;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned long long random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            CloseKeepingError(records);
            errno = EIO;
            return -1;
        }
        char digits[kUnfinishedDigits + 1];
        std::snprintf(digits, sizeof digits, "%016llx", random);
        const std::string name = folder + "/" + leaf + "." + digits + std::string(kUnfinishedSuffix);
        // Recorded before it is made: a writer stopped between the two leaves a record of nothing.
        Hold hold;
        hold.byName = true;
        hold.path = name;
        if (!MakeRecord(records, where, name + "\n" + mark, &hold.recordFd, &hold.record)) {
            CloseKeepingError(records);
            return -1;
        }
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int e = errno;
            if (fd >= 0) {
                ::unlink(name.c_str());
                ::close(fd);
            }
            CloseHold(hold);
            if (e == EEXIST) continue;
            ::close(records);
            errno = e;
            return -1;
        }
        ::close(records);
        hold.dev = st.st_dev;
        hold.ino = st.st_ino;
        hold.fd = fd;
        *made = name;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_holds.push_back(std::move(hold));
        Publish();
        return fd;
    }
    ::close(records);
    errno = EEXIST;
    return -1;
}

bool IsHeldTemporary(dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return HeldLocked(dev, ino);
}

bool IsHeldFolder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsHeldTemporary(st.st_dev, st.st_ino);
}

void ReleaseTemporary(dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Find(dev, ino);
    if (it == g_holds.end()) return;
    CloseHold(*it);
    g_holds.erase(it);
    Publish();
}

TemporaryMove::TemporaryMove(const std::string& from, const std::string& to, const struct stat& source,
                             const struct stat* replaced)
    : dev_(source.st_dev), ino_(source.st_ino)
{
    if (replaced) {
        replacedDev_ = replaced->st_dev;
        replacedIno_ = replaced->st_ino;
        replaces_ = true;
    }
    bool stays = false;
    int fd = -1;
    if (S_ISDIR(source.st_mode)) {
        // A held folder renamed where it is stays the suite's; moved into another folder, it is
        // the caller's with all it holds.
        struct stat was, now;
        stays = IsHeldTemporary(dev_, ino_) && ::stat(FolderOf(from).c_str(), &was) == 0 &&
                ::stat(FolderOf(to).c_str(), &now) == 0 && was.st_dev == now.st_dev && was.st_ino == now.st_ino;
        if (stays) fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } else if (S_ISREG(source.st_mode)) {
        // An unfinished file's name is recorded as a name: what comes onto it is held by that
        // record as it stands.
        if (replaced && !(replacedDev_ == dev_ && replacedIno_ == ino_)) {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = Find(replacedDev_, replacedIno_);
            takesOverName_ = it != g_holds.end() && it->byName;
        }
        if (takesOverName_) return;
        // Only a temporary's name that this process holds is the suite's to move onto; any other
        // name is its caller's choice.
        stays =
            replaced && !(replacedDev_ == dev_ && replacedIno_ == ino_) && IsHeldTemporary(replacedDev_, replacedIno_);
        if (stays) fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (!stays) return;
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
        if (fd >= 0) ::close(fd);
        return;
    }
    Hold extras;
    extras.dev = dev_;
    extras.ino = ino_;
    // What stays the suite's under its new name is recorded there before it moves, or not moved.
    if (!Record(extras, to, st, fd)) {
        error_ = ErrnoToWin32(errno == EEXIST ? EIO : errno);
        ::close(fd);
        return;
    }
    // Whatever lands on a held temporary's name is held before it gets there.
    if (S_ISREG(st.st_mode) && !IsHeldTemporary(dev_, ino_)) {
        if (!SetLock(fd, F_RDLCK, kMark, 1, false)) {
            error_ = ERROR_SHARING_VIOLATION;
            ::close(fd);
            CloseHold(extras);
            return;
        }
        extras.fd = fd;
    } else {
        ::close(fd);
    }
    prepared_ = std::make_unique<Hold>(std::move(extras));
}

TemporaryMove::~TemporaryMove()
{
    if (prepared_) CloseHold(*prepared_);
}

void TemporaryMove::Moved()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    struct PublishOnReturn {
        ~PublishOnReturn() { Publish(); }
    } publish;
    if (takesOverName_) {
        auto mine = Find(dev_, ino_);
        if (mine != g_holds.end()) {
            CloseHold(*mine);
            g_holds.erase(mine);
        }
        auto old = Find(replacedDev_, replacedIno_);
        if (old != g_holds.end()) {
            if (old->fd >= 0) ::close(old->fd);
            old->fd = -1;
            old->dev = dev_;
            old->ino = ino_;
        }
        return;
    }
    if (replaces_ && !(replacedDev_ == dev_ && replacedIno_ == ino_)) {
        auto old = Find(replacedDev_, replacedIno_);
        if (old != g_holds.end()) {
            CloseHold(*old);
            g_holds.erase(old);
        }
    }
    auto it = Find(dev_, ino_);
    if (!prepared_) {
        // Not a place of the suite's: the object is the caller's now.
        if (it != g_holds.end()) {
            CloseHold(*it);
            g_holds.erase(it);
        }
        return;
    }
    if (it != g_holds.end()) {
        TakeRecord(*it, *prepared_);
        CloseHold(*prepared_);
    } else {
        g_holds.push_back(std::move(*prepared_));
        *prepared_ = Hold{};
    }
    prepared_.reset();
}

}  // namespace platform::kernel

BOOL platform::CanRecordTemporaries(std::u16string* reason)
{
    using namespace platform::kernel;
    std::string where, why;
    int folder = OpenRecordFolder(&where, &why);
    // Asked as a record is made, so that the answer is the one a temporary would meet.
    if (folder >= 0 && !RecordCanBeMade(folder)) {
        const int e = errno;
        ::close(folder);
        folder = -1;
        why = "Temporaries are refused: no record can be made in the records folder " + where + " (" +
              std::strerror(e) + ").";
        TellTemporaries(platform::logging::kError, why);
    }
    if (folder >= 0) ::close(folder);
    const bool unfit = folder >= 0 && !TemporaryFolderKnowsItsObjects(&why);
    if (folder >= 0 && !unfit) {
        if (reason) reason->clear();
        return TRUE;
    }
    // A path that is not UTF-8 is still told, its stray bytes as replacement characters.
    if (reason) *reason = platform::Utf8ToUtf16Replacing(why);
    SetLastError(unfit ? ERROR_FILE_SYSTEM_LIMITATION : ERROR_ACCESS_DENIED);
    return FALSE;
}

namespace platform::kernel {
namespace {

// Whether a sweep of what lies where the file system may not answer is under way in this process:
// one that waits on such a file system is not joined by another.
std::atomic<bool> g_sweepingAway{false};

std::size_t Sweep(bool inPassing)
{
    std::string where;
    const int folder = OpenRecordFolder(&where);
    if (folder < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    std::size_t removed = 0;
    std::vector<std::string> away;
    for (const std::string& name : NamesIn(folder)) {
        if (name.rfind(kRecordPrefix, 0) == 0) {
            removed += SweepRecord(folder, name, inPassing ? &away : nullptr) ? 1 : 0;
        } else if (name.rfind(kStagePrefix, 0) == 0) {
            // Not yet a record: one that is not locked names nothing, and its maker, if it lives,
            // fails its lock or its rename and makes its record again under another name.
            const int fd = OpenRecordFile(folder, name);
            if (fd >= 0 && SetLock(fd, F_WRLCK, kMark, 1, false)) {
                struct stat mine, there;
                if (::fstat(fd, &mine) == 0 && ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                    SameObject(mine, there))
                    ::unlinkat(folder, name.c_str(), 0);
            }
            if (fd >= 0) ::close(fd);
        }
    }
    // On a thread of its own that nobody waits for: a stopped FUSE server or a share that does not
    // answer holds that thread alone, and the process still ends (such waits yield to a kill). Each
    // record is locked again there, and stays for a later sweep until its object is judged.
    const int copy = away.empty() ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && !g_sweepingAway.exchange(true)) {
        // Registered after every static the log reads from is made, so run before their end.
        static const int closesAtExit = std::atexit(CloseSideGate);
        (void)closesAtExit;
        try {
            std::thread([copy, names = std::move(away)] {
                t_onSideSweep = true;
                for (const std::string& name : names) SweepRecord(copy, name);
                ::close(copy);
                g_sweepingAway = false;
            }).detach();
        } catch (const std::system_error&) {
            ::close(copy);
            g_sweepingAway = false;
        }
    } else if (copy >= 0) {
        ::close(copy);
    }
    ::close(folder);
    return removed;
}

}  // namespace
}  // namespace platform::kernel

std::size_t platform::SweepAbandonedTemporaries()
{
    return platform::kernel::Sweep(false);
}

std::size_t platform::SweepAbandonedTemporariesInPassing()
{
    return platform::kernel::Sweep(true);
}

int platform::kernel::testing::RecordNamesFileSystem(std::string_view numbers, std::uint64_t type, std::uint64_t fsid,
                                                     std::uint64_t dev, const std::string& uuid)
{
    platform::kernel::Identity recorded;
    if (!platform::kernel::ReadIdentity(numbers, &recorded)) return -1;
    return platform::kernel::SameFileSystem(recorded, {type, fsid, dev, uuid}) ? 1 : 0;
}

std::string platform::kernel::testing::NamesFilesAfresh(std::uint64_t type, std::string_view options)
{
    return platform::kernel::NamesFilesAfresh(type, options);
}

bool platform::kernel::testing::SuperOptionsIn(std::string_view table, std::uint64_t id, std::string* options)
{
    return platform::kernel::SuperOptionsIn(table, id, options);
}

std::string platform::kernel::testing::UuidOfDevice(const std::string& links, std::uint64_t dev)
{
    return platform::kernel::UuidOfDevice(links, static_cast<dev_t>(dev));
}

std::string platform::kernel::testing::OverwriteMisses(std::uint64_t type, int rotational)
{
    return platform::kernel::OverwriteMisses(static_cast<unsigned long long>(type), rotational);
}
