// Private plumbing of the kernel module: the handle table, object kinds, text and error helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kernel.h"
#include "platform/kernel_holders.h"

namespace platform::kernel {

enum class Kind { File, Sync, Mapping, Process, Thread, Find, Timer };

// Base of everything a handle can refer to. Objects are shared: the handle table keeps one
// reference per handle, and a wait in progress keeps its own.
class KernelObject {
public:
    explicit KernelObject(Kind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Something a wait function can wait on (synchronisation objects, processes, threads).
class Waitable : public KernelObject {
public:
    using KernelObject::KernelObject;
    // kBusy: the object's state could not be looked at within the time given, as another process
    // holds the guard of that state (one stopped or hung in the moment it changes the object).
    enum Result { kNotReady = 0, kAcquired = 1, kAbandoned = 2, kBusy = 3 };
    // Takes the object if it is signalled (consuming an auto-reset event, a semaphore count or
    // mutex ownership), waiting at most `milliseconds` (0: not at all) for the guard of its state.
    // When not ready or busy, `token` receives what Block needs to sleep without missing a change
    // that happens after this call.
    virtual Result TryAcquire(std::uint32_t* token, int milliseconds) = 0;
    // Sleeps until the object may have changed since TryAcquire gave `token`, or `milliseconds`.
    virtual void Block(std::uint32_t token, int milliseconds) = 0;
    // Wait-all support: a total order over objects, a guard held across all objects at once (false
    // when it cannot be had at once: kBusy), and a test and a take that run under that guard.
    virtual std::pair<std::uint64_t, std::uint64_t> OrderKey() const = 0;
    virtual bool TryLock() { return true; }
    virtual void Unlock() {}
    virtual bool ReadyLocked() = 0;
    virtual Result TakeLocked() = 0;
    virtual std::uint32_t TokenLocked() = 0;
    // Milliseconds until the object turns signalled by itself (a timer), so that a wait on several
    // objects looks again then; INT_MAX when it never does.
    virtual int DueWithin() { return INT_MAX; }
    // The name of its guard in the record of waits that ran out (platform/kernel_holders.h);
    // empty for an object whose state no other process guards.
    virtual std::string GuardResource() const { return {}; }
    // The processes holding that guard now (none known: empty).
    virtual std::vector<int> GuardHolders() const { return {}; }
};

// The wait functions' body: WaitForMultipleObjects, with `*busySince` (0 at first) the steady
// time since which an object's state could not be looked at, kept across the calls of a caller
// that looks again and again with a short time-out (the message waits). An object out of sight for
// about 5 s in a row fails the wait with WAIT_FAILED and ERROR_TIMEOUT, unless its time-out came
// first (WAIT_TIMEOUT); it is never waited for for good. One whose last wait failed so, and that is
// still out of sight, fails the next at once.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, ULONGLONG* busySince);

// Inserts an object and returns its new handle (null with ERROR_NO_SYSTEM_RESOURCES if full).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (last error untouched).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes a handle; returns the object it held, or null when the handle was not open.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, Kind kind)
{
    auto object = LookupHandle(handle);
    if (!object || object->kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}

// errno to the nearest Win32 error.
DWORD ErrnoToWin32(int error);

// A wide path checked for the characters the system refuses, converted to UTF-8.
// Returns ERROR_SUCCESS, ERROR_PATH_NOT_FOUND (null or empty), ERROR_INVALID_NAME,
// ERROR_NO_UNICODE_TRANSLATION.
DWORD CheckedPath(LPCWSTR path, std::string* out);
// Same for a narrow (ANSI code page) path, through the code-page conversion.
DWORD CheckedPathA(LPCSTR path, std::u16string* out);
// ERROR_FILE_NOT_FOUND when the folder of `path` exists, else ERROR_PATH_NOT_FOUND.
DWORD MissingFileError(const std::string& path);

// Value of an environment variable: the exact name, else the first name equal without regard to
// ASCII case (the system's variables are case-insensitive).
std::optional<std::string> LookupEnvironment(std::string_view name);

// Copies `text` and its NUL into a caller's buffer by the system's sizing convention: returns the
// length without NUL when it fits, else the size needed including the NUL.
DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD size);

// Steady milliseconds used for time-outs (includes AdvanceClock).
ULONGLONG SteadyMilliseconds();

// Folder below the platform's runtime area, created with mode 0700.
DWORD RuntimeFolder(std::string_view relative, std::filesystem::path* out);

// A descriptor of another process that may be open on the file a walk looks for: `sameFile` when
// its fdinfo names that very file (its mount's device and its inode number).
struct OpenDescriptor {
    int pid = 0;
    std::string link;  // what /proc/<pid>/fd/<n> reads as (the name it was opened by, as it is now)
    std::string info;  // its /proc/<pid>/fdinfo/<n>
    bool sameFile = false;
};
// Answers true when the walk is done with that descriptor's process.
using DescriptorVisit = std::function<bool(const OpenDescriptor&)>;
// Shows `visit` the descriptors of the other processes (those this one may look at) that may be
// open on the file `path` leads to, judged from /proc alone: no file system but the one `path` is
// on is asked anything, so a mount that does not answer holds no walk. A descriptor on another
// file system is passed by its link's text; the rest by their fdinfo. False when the walk was cut
// short after `boundMilliseconds`, some processes unseen.
bool WalkOpenDescriptors(const std::string& path, const DescriptorVisit& visit, int boundMilliseconds);
// How long a walk of the descriptors of every process may take before it gives up.
inline constexpr int kDescriptorWalkMilliseconds = 2000;

// True when the file's permission bits grant no write access (the read-only attribute).
bool ModeIsReadOnly(mode_t mode);

// Share-mode records (share.cpp). Access and deny bits: 1 read, 2 write, 4 delete.
enum ShareBits : unsigned { kShareRead = 1, kShareWrite = 2, kShareDelete = 4, kShareAll = 7 };

// Holds the share of one open handle on one file until destroyed.
class ShareLock {
public:
    ShareLock() = default;
    ~ShareLock();
    ShareLock(ShareLock&& other) noexcept;
    ShareLock& operator=(ShareLock&& other) noexcept;
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;

    // Checks `access` against the deny bits of every other holder, and the deny bits implied by
    // `share` against their access, then records both. ERROR_SHARING_VIOLATION on conflict.
    static DWORD Acquire(dev_t dev, ino_t ino, unsigned access, unsigned share, ShareLock* out);

private:
    int fd_ = -1;
    std::string record_;
};

// Runs `action` while no other handle could be opened on the file, after checking that an access
// `access` by someone who shares everything would be allowed now (ERROR_SHARING_VIOLATION
// otherwise). For deletes and renames, which have no handle of their own.
template <class F>
DWORD WithShareProbe(dev_t dev, ino_t ino, unsigned access, F action);
DWORD ShareProbeBegin(dev_t dev, ino_t ino, unsigned access, int* guardFd, std::string* record);
void ShareProbeEnd(int guardFd, const std::string& record);

template <class F>
DWORD WithShareProbe(dev_t dev, ino_t ino, unsigned access, F action)
{
    int guard = -1;
    std::string record;
    DWORD err = ShareProbeBegin(dev, ino, access, &guard, &record);
    if (err != ERROR_SUCCESS) return err;
    DWORD result = action();
    ShareProbeEnd(guard, record);
    return result;
}

// Open-file-description byte-range locks: they belong to a descriptor, not to a process, and the
// kernel drops them when the process dies. SetLock retries when interrupted; SetLockWithin waits
// at most about `milliseconds` for a lock another holds (a process can be stopped holding it),
// false with errno EAGAIN or EACCES then; Taken is true when another description holds a lock on
// the byte at `start` that conflicts with a write lock, or when that cannot be told.
bool SetLock(int fd, short type, off_t start, off_t length, bool wait);
bool SetLockWithin(int fd, short type, off_t start, off_t length, int milliseconds);
// An exclusive (or shared) flock of the whole file, waited for at most about `milliseconds` (a
// process can be stopped holding it; 0: only when it can be had at once); false with errno
// EWOULDBLOCK then.
bool LockFileWithin(int fd, int milliseconds, bool shared = false);
bool Taken(int fd, off_t start);

// How long a lock or guard that every process holds for a moment only is waited for: one held
// this long is held by a process that is stopped (Ctrl-Z, a debugger) or hung, and the call fails
// rather than wait for good. Once such a wait has run out on holders seen stopped, later ones for
// the same thing only look while they are still stopped (platform/kernel_holders.h): see
// LockWithinAllowance.
constexpr int kMomentaryHoldMilliseconds = kHolderWaitMilliseconds;

// `lock(milliseconds)` (a bounded wait that fails with errno EAGAIN, EACCES or EWOULDBLOCK when the
// holder kept it) given the allowance of `resource`, whose record it then keeps: a wait that ran
// out on holders (`holders`) that are all stopped makes later ones only look while they stay so;
// a live holder is waited for the whole bound every time.
template <class Lock>
bool LockWithinAllowance(const std::string& resource, const HolderFinder& holders, Lock lock)
{
    if (lock(HolderWaitAllowance(resource))) {
        HolderHad(resource);
        return true;
    }
    const int e = errno;
    if (e == EAGAIN || e == EACCES || e == EWOULDBLOCK) HolderStopped(resource, holders);
    errno = e;
    return false;
}

// A table file that every process reads and rewrites under its exclusive flock: opened (made 0600
// where missing) and locked for the object's life, the lock waited for kMomentaryHoldMilliseconds
// at most (only looked at while an earlier wait for it ran out on a holder still stopped). Without it, fd() is -1 and
// error() says why: ERROR_TIMEOUT when another process kept it.
class LockedTableFile {
public:
    explicit LockedTableFile(const std::filesystem::path& path);
    ~LockedTableFile();
    LockedTableFile(const LockedTableFile&) = delete;
    LockedTableFile& operator=(const LockedTableFile&) = delete;
    int fd() const { return fd_; }
    DWORD error() const { return error_; }

private:
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

// Extra attribute bits kept beside the file (HIDDEN, SYSTEM, ARCHIVE, TEMPORARY,
// NOT_CONTENT_INDEXED); 0 when none or unsupported.
DWORD ReadExtraAttributes(const std::string& path);
void WriteExtraAttributes(const std::string& path, DWORD attributes);

// Unix time (seconds, nanoseconds) to FILETIME and back.
FILETIME TimespecToFileTime(const struct timespec& ts);
struct timespec FileTimeToTimespec(const FILETIME& ft);

// The folder of `path` ("." for a bare name, "/" for one at the root) and its last component.
std::string FolderOf(const std::string& path);
std::string LeafOf(const std::string& path);

// A line in the process's log about temporaries and their folder (never while a lock the log may
// need is held: the log reads the registry).
void TellTemporaries(int level, const std::string& text);
// The permission bits of `mode` as the log tells them ("0700").
std::string ModeText(mode_t mode);

// Temporaries (temporaries.cpp): files made by GetTempFileNameW and folders made by
// CreateHeldTemporaryFolder, held by this process and named by a record while they are the
// suite's; see platform::SweepAbandonedTemporaries.
// Creates `path` (0600, empty) exclusively and holds it; its descriptor (kept by the holding) or
// -1 with errno set (EEXIST when the name is taken; EACCES when the records folder is refused: a
// temporary that no record names is never made; EMEDIUMTYPE where the file system could not tell
// it again: no birth time nor handle, or files named afresh). Made with no name and given its name
// only once it is held and recorded, where the file system can, so that a maker stopped on the way
// leaves nothing a sweep would not take.
int CreateHeldTemporary(const std::string& path);
bool IsHeldTemporary(dev_t dev, ino_t ino);
// Where no temporary can be made in the folder of `path` (its file system names its files afresh),
// a new empty file (0600) beside it for bytes that are to go there: "<name>.<16 hex
// digits>.unfinished", made only where nothing is, held by this process and named by a record
// (made before the file) that names it by that name alone, its random digits being what tells it
// as the suite's. A start after this process has gone wipes and removes it. Its descriptor (kept by
// the holding, open for reading and writing) and its path in `*made`, or -1 with errno set. A file
// renamed onto that name while it is held takes over its holding (a file taken out of its name
// before its wipe); a rename elsewhere or a delete ends it.
int CreateUnfinished(const std::string& path, std::string* made);
// Whether `leaf` has the form CreateUnfinished names its files by.
bool IsUnfinishedName(std::string_view leaf);
// Creates the folder `path` (0700) and holds it; 0, or -1 with errno set (as CreateHeldTemporary).
int CreateHeldFolder(const std::string& path);
// Whether `path` itself (not a link) is a folder this process holds: the very folder it made, as
// a held folder's inode is never another's while it is held.
bool IsHeldFolder(const std::string& path);
// The file is gone (deleted) or is no longer the suite's: its holding ends.
void ReleaseTemporary(dev_t dev, ino_t ino);
// Overwrites a regular file's bytes with zeros and syncs them, unless another name still leads to
// them (a link): only the name being removed is the suite's. Where the overwrite cannot reach the
// bytes it replaces (OverwriteMisses), the log says so.
void WipeDescriptor(int fd);
// What an overwrite of a file on a file system of statfs type `type`, on a device that spins
// (`rotational` 1), does not (0: flash memory) or does not say (-1), cannot reach: the cause, which
// completes "A wipe cannot reach the bytes it overwrites ...: "; empty where it reaches the bytes it
// overwrites as far as the system tells. Copy-on-write and log-structured file systems (btrfs, ZFS,
// bcachefs, f2fs, nilfs2) write the new bytes to new blocks; flash memory may keep the old ones.
std::string OverwriteMisses(unsigned long long type, int rotational);
// The same for the file open as `fd`, its file system and device asked.
std::string OverwriteMisses(int fd);

struct TemporaryHold;
// One rename of `from` (whose status is `source`) to `to`, replacing the file `replaced` when not
// null: made before the rename, it holds the object at `to` when it stays the suite's there (a file
// onto a temporary's name that this process holds, a held folder renamed within its folder);
// Moved() after a rename that succeeded moves the holding to the new place, or ends it when the
// object is its caller's now, and ends the holding of the replaced file. Without Moved() nothing
// changes. Where the object would stay the suite's but cannot be recorded there, Error() tells
// why, and the move must not be made: no sweep could find what it leaves under a temporary's name.
class TemporaryMove {
public:
    TemporaryMove(const std::string& from, const std::string& to, const struct stat& source,
                  const struct stat* replaced);
    ~TemporaryMove();
    TemporaryMove(const TemporaryMove&) = delete;
    TemporaryMove& operator=(const TemporaryMove&) = delete;
    DWORD Error() const { return error_; }
    void Moved();

private:
    dev_t dev_;
    ino_t ino_;
    bool replaces_ = false;
    dev_t replacedDev_ = 0;
    ino_t replacedIno_ = 0;
    bool takesOverName_ = false;  // onto an unfinished file's name that this process holds
    DWORD error_ = ERROR_SUCCESS;
    std::unique_ptr<TemporaryHold> prepared_;
};

}  // namespace platform::kernel
