// Share-mode records: one small file per open file (named after its device and inode) below the
// runtime area. Each handle holds read locks on it through its own open file description:
//   bytes 0..2  the handle has read / write / delete access
//   bytes 3..5  the handle denies read / write / delete to others
//   byte  8     guard, held (write lock) while an open checks and records its bits; waited for
//                only so long (a process can be stopped holding it)
// Open-file-description locks belong to the handle's descriptor, not to the process, so handles
// of one process conflict with each other exactly as handles of different processes do, and the
// kernel drops them when the process dies, whatever kills it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kernel/internal.h"

namespace platform::kernel {

bool SetLock(int fd, short type, off_t start, off_t length, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

namespace {

// Tries `once` until it succeeds, fails for a reason other than a holder (`busy` of its errno), or
// about `milliseconds` have passed, in pauses that grow to 50 ms.
template <class Once, class Busy>
bool RetryWithin(int milliseconds, Once once, Busy busy)
{
    int slept = 0;
    for (int pause = 1; !once(); pause = std::min(pause * 2, 50)) {
        if (!busy(errno) || slept >= milliseconds) return false;
        ::poll(nullptr, 0, pause);
        slept += pause;
    }
    return true;
}

}  // namespace

bool SetLockWithin(int fd, short type, off_t start, off_t length, int milliseconds)
{
    return RetryWithin(
        milliseconds, [&] { return SetLock(fd, type, start, length, false); },
        [](int e) { return e == EAGAIN || e == EACCES; });
}

bool LockFileWithin(int fd, int milliseconds, bool shared)
{
    const auto once = [&] {
        int rc;
        while ((rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB)) != 0 && errno == EINTR) {}
        return rc == 0;
    };
    return RetryWithin(milliseconds, once, [](int e) { return e == EWOULDBLOCK; });
}

LockedTableFile::LockedTableFile(const std::filesystem::path& path)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = ErrnoToWin32(errno);
    } else if (!LockWithinAllowance(
                   path.string(), [&] { return FileLockHolders(path.string(), 0, 0); },
                   [&](int ms) { return LockFileWithin(fd_, ms); })) {
        error_ = errno == EWOULDBLOCK ? ERROR_TIMEOUT : ErrnoToWin32(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

LockedTableFile::~LockedTableFile()
{
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
}

bool Taken(int fd, off_t start)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: be strict
    return fl.l_type != F_UNLCK;
}

namespace {

constexpr off_t kAccessBase = 0;
constexpr off_t kDenyBase = 3;
constexpr off_t kGuard = 8;

DWORD RecordPath(dev_t dev, ino_t ino, std::string* out)
{
    std::filesystem::path dir;
    DWORD err = RuntimeFolder("kernel/share", &dir);
    if (err != ERROR_SUCCESS) return err;
    char name[64];
    std::snprintf(name, sizeof(name), "%llx-%llx", static_cast<unsigned long long>(dev),
                  static_cast<unsigned long long>(ino));
    *out = (dir / name).string();
    return ERROR_SUCCESS;
}

// Opens the record and takes its guard, making sure the guard is on the file that is still at the
// record's path (a closing handle may have removed it in between).
DWORD OpenGuarded(const std::string& record, int* out)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return ErrnoToWin32(errno);
        // Held for a moment by whoever opens the file; a holder that is stopped (or hung) makes
        // the file in use, never a wait for good, and after one wait only a look while it stays
        // stopped.
        if (!LockWithinAllowance(
                record, [&] { return FileLockHolders(record, kGuard, 1); },
                [&](int ms) { return SetLockWithin(fd, F_WRLCK, kGuard, 1, ms); })) {
            const int e = errno;
            ::close(fd);
            return e == EAGAIN || e == EACCES ? ERROR_SHARING_VIOLATION : ErrnoToWin32(e);
        }
        struct stat a, b;
        if (::fstat(fd, &a) == 0 && ::stat(record.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
            *out = fd;
            return ERROR_SUCCESS;
        }
        ::close(fd);
    }
    return ERROR_SHARING_VIOLATION;
}

DWORD Conflict(int fd, unsigned access, unsigned share)
{
    for (unsigned bit = 0; bit < 3; ++bit) {
        if ((access & (1u << bit)) && Taken(fd, kDenyBase + bit)) return ERROR_SHARING_VIOLATION;
        if (!(share & (1u << bit)) && Taken(fd, kAccessBase + bit)) return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

// Removes the record when no handle holds anything in it. Called with the guard held on `fd`.
void RemoveIfUnused(int fd, const std::string& record)
{
    for (off_t b = 0; b < 6; ++b) {
        if (Taken(fd, b)) return;
    }
    ::unlink(record.c_str());
}

}  // namespace

ShareLock::~ShareLock()
{
    if (fd_ < 0) return;
    ::close(fd_);
    int guard = -1;
    if (OpenGuarded(record_, &guard) == ERROR_SUCCESS) {
        RemoveIfUnused(guard, record_);
        ::close(guard);
    }
}

ShareLock::ShareLock(ShareLock&& other) noexcept : fd_(other.fd_), record_(std::move(other.record_))
{
    other.fd_ = -1;
}

ShareLock& ShareLock::operator=(ShareLock&& other) noexcept
{
    if (this != &other) {
        ShareLock dying(std::move(*this));
        fd_ = other.fd_;
        record_ = std::move(other.record_);
        other.fd_ = -1;
    }
    return *this;
}

DWORD ShareLock::Acquire(dev_t dev, ino_t ino, unsigned access, unsigned share, ShareLock* out)
{
    std::string record;
    DWORD err = RecordPath(dev, ino, &record);
    if (err != ERROR_SUCCESS) return err;
    int fd = -1;
    err = OpenGuarded(record, &fd);
    if (err != ERROR_SUCCESS) return err;
    err = Conflict(fd, access, share);
    if (err == ERROR_SUCCESS) {
        for (unsigned bit = 0; bit < 3; ++bit) {
            if (access & (1u << bit)) SetLock(fd, F_RDLCK, kAccessBase + bit, 1, false);
            if (!(share & (1u << bit))) SetLock(fd, F_RDLCK, kDenyBase + bit, 1, false);
        }
    } else {
        RemoveIfUnused(fd, record);
    }
    SetLock(fd, F_UNLCK, kGuard, 1, false);
    if (err != ERROR_SUCCESS) {
        ::close(fd);
        return err;
    }
    *out = ShareLock();
    out->fd_ = fd;
    out->record_ = std::move(record);
    return ERROR_SUCCESS;
}

DWORD ShareProbeBegin(dev_t dev, ino_t ino, unsigned access, int* guardFd, std::string* record)
{
    DWORD err = RecordPath(dev, ino, record);
    if (err != ERROR_SUCCESS) return err;
    err = OpenGuarded(*record, guardFd);
    if (err != ERROR_SUCCESS) return err;
    err = Conflict(*guardFd, access, kShareAll);
    if (err != ERROR_SUCCESS) {
        ShareProbeEnd(*guardFd, *record);
        *guardFd = -1;
    }
    return err;
}

void ShareProbeEnd(int guardFd, const std::string& record)
{
    if (guardFd < 0) return;
    RemoveIfUnused(guardFd, record);
    ::close(guardFd);
}

}  // namespace platform::kernel
