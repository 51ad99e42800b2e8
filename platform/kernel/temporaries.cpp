// Temporaries of the suite. A file that GetTempFileNameW makes, and a folder that a program makes
// for clear files of its own (CreateHeldTemporaryFolder), is held by its process (a read lock of an
// open file description on a byte far past any content) and named by a record, held too, in a
// folder of the platform's state that only the suite writes ("temporaries"): the object's path and
// its identity, "<path>\n<device> <inode> <birth seconds> <birth nanoseconds>" ("<path>/" for a
// folder). The locks go with the process however it ends; a later sweep then finds the record
// unheld and wipes and removes what it names, but only that very object: the path must still lead
// to the same device, inode and birth time. Nothing else is ever swept: how a name looks, or what
// else lies in the temporary folder, decides nothing.
//
// The holding follows an object only while it stays the suite's: a file moved onto a temporary's
// name that its process holds (a clear source taken out of its name before its wipe), a held
// folder renamed within its own folder. Moved anywhere else (to a name its caller chose: a Save
// As, the final name of a new version, a file put into a held folder, which holds it from then
// on), deleted or removed, it is no longer held or recorded.
//
// Where the file system keeps no birth time, a record cannot tell its object from one made later
// under its name on a freed inode, so the sweep leaves such an object. A file with another link
// loses only the name the suite gave it, unwiped: its bytes are still someone's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kernel/internal.h"
#include "platform/core.h"
#include "platform/core_root.h"

namespace platform::kernel {

struct TemporaryHold {
    dev_t dev = 0;
    ino_t ino = 0;
    // The file itself, locked; a folder, open. Either way its inode stays the object's while it is
    // held, whoever removes its name: no file or folder made meanwhile can take it and pass for it.
    int fd = -1;
    int recordFd = -1;   // the record naming it, locked; -1 when none could be made
    std::string record;  // the record's path
};

namespace {

using Hold = TemporaryHold;

// Far beyond any content, so that no byte-range lock a caller takes on the file meets it.
constexpr off_t kMark = 0x7FFFFFFFFFFFFF00;
constexpr std::string_view kRecordPrefix = "krhold-";
constexpr std::string_view kStagePrefix = "krstage-";
// The longest record read: a path of the longest the system takes and its numbers.
constexpr size_t kRecordMax = PATH_MAX + 128;
// What a record says of an object whose file system keeps no birth time.
constexpr std::string_view kNoBirth = "0 0";

std::mutex g_mutex;
std::vector<Hold> g_holds;

void CloseHold(Hold& hold)
{
    if (hold.recordFd >= 0) {
        ::unlink(hold.record.c_str());
        ::close(hold.recordFd);
    }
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

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of the suite's records, private to the user; empty when there is none.
std::string RecordFolder()
{
    std::filesystem::path state, folder;
    DWORD saved = GetLastError();
    DWORD err = platform::GetPlatformFolder(platform::PlatformArea::State, &state);
    if (err == ERROR_SUCCESS) err = platform::JoinUnderRoot(state, std::string_view("temporaries"), &folder);
    SetLastError(saved);
    if (err != ERROR_SUCCESS) return {};
    const std::string path = folder.string();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077))
        return {};
    return path;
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

// Creates `path` (0600) holding `content`, locked before its name appears, so that no sweep meets
// a record unheld while its process lives. -1 with errno set (EEXIST when the name is taken).
int CreateLocked(const std::string& path, std::string_view content)
{
    const std::string stage = FolderOf(path) + "/" + std::string(kStagePrefix) + RandomHex();
    int fd = ::open(stage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!WriteAll(fd, content.data(), content.size()) || !SetLock(fd, F_RDLCK, kMark, 1, false)) {
        int e = errno;
        ::unlink(stage.c_str());
        ::close(fd);
        errno = e;
        return -1;
    }
    int linked = ::link(stage.c_str(), path.c_str());
    int e = errno;
    ::unlink(stage.c_str());
    if (linked == 0) return fd;
    ::close(fd);
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) {
        errno = e;
        return -1;
    }
    // A file system without links: created under its name and locked at once. A sweep that meets
    // it before the lock reads no record in it and takes nothing.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!SetLock(fd, F_RDLCK, kMark, 1, false) || !WriteAll(fd, content.data(), content.size())) {
        e = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A held record naming an object by `text`; false when none can be made.
bool MakeRecord(const std::string& text, int* fd, std::string* record)
{
    const std::string folder = RecordFolder();
    if (folder.empty() || text.empty()) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = folder + "/" + std::string(kRecordPrefix) + RandomHex();
        int made = CreateLocked(path, text);
        if (made >= 0) {
            *fd = made;
            *record = std::move(path);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// An object's birth time as "<seconds> <nanoseconds>", "0 0" where the file system keeps none:
// with the device and inode it names one object for good, as a freed inode soon goes to the next
// file or folder made.
std::string BirthOf(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME) ||
        (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0)) {
        return std::string(kNoBirth);
    }
    return std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + " " + std::to_string(sx.stx_btime.tv_nsec);
}

// The record's text for the object at `path` whose status is `st` and birth `birth`: the path
// made absolute, as the sweep may run in another working folder. Empty when it cannot be told.
std::string RecordText(const std::string& path, const struct stat& st, const std::string& birth)
{
    std::string absolute = path;
    if (absolute.empty()) return {};
    if (absolute[0] != '/') {
        char here[4096];
        if (!::getcwd(here, sizeof here)) return {};
        absolute = std::string(here) + "/" + path;
    }
    if (S_ISDIR(st.st_mode)) absolute += '/';
    return absolute + "\n" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + birth;
}

// Takes the record of `from` for `hold`, closing the one it had.
void TakeRecord(Hold& hold, Hold& from)
{
    if (hold.recordFd >= 0) {
        ::unlink(hold.record.c_str());
        ::close(hold.recordFd);
    }
    hold.recordFd = from.recordFd;
    hold.record = std::move(from.record);
    from.recordFd = -1;
    from.record.clear();
}

bool Held(int fd)
{
    return Taken(fd, kMark);
}

// Removes the regular file at `path` when nobody holds it and it is still the file `expected`
// (when given), wiping it first unless another name still leads to its bytes. True when removed.
bool RemoveFile(const std::string& path, const struct stat* expected)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st, now;
    bool removed = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (!expected || (st.st_dev == expected->st_dev && st.st_ino == expected->st_ino)) &&
        SetLock(fd, F_WRLCK, kMark, 1, false)) {
        WipeDescriptor(fd);
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            removed = ::unlink(path.c_str()) == 0;
        }
    }
    ::close(fd);
    return removed;
}

// True when nothing in the tree below `dir` is held; links are not followed.
bool TreeUnheld(const std::string& dir, int depth)
{
    if (depth > 16) return false;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return false;
    bool unheld = true;
    while (struct dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            unheld = TreeUnheld(path, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            unheld = fd < 0 || !Held(fd);
            if (fd >= 0) ::close(fd);
        }
        if (!unheld) break;
    }
    ::closedir(listing);
    return unheld;
}

void RemoveTree(const std::string& dir, int depth)
{
    if (depth > 16) return;
    if (DIR* listing = ::opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
        for (const std::string& name : names) {
            std::string path = dir + "/" + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                RemoveTree(path, depth + 1);
            } else if (S_ISREG(st.st_mode)) {
                RemoveFile(path, nullptr);
            } else {
                ::unlink(path.c_str());
            }
        }
    }
    ::rmdir(dir.c_str());
}

enum class Swept {
    Removed,  // the object was the one recorded, and is gone
    Held,     // the object is the one recorded, but it (or something in it) is held: asked again later
    Other,    // nothing there is the object recorded
};

// The object a record names by `text`, taken only when it reads exactly as that object's own
// record would be written: a text cut short or holding any other byte names nothing, and neither
// does one whose object's file system keeps no birth time.
Swept SweepObject(const std::string& text)
{
    // The numbers hold no line break: what is before the last one is the path, whatever it holds.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos || end == 0 || text[0] != '/') return Swept::Other;
    if (text.size() >= kNoBirth.size() && text.compare(text.size() - kNoBirth.size(), kNoBirth.size(), kNoBirth) == 0)
        return Swept::Other;
    const bool folder = text[end - 1] == '/';
    const std::string path = text.substr(0, folder ? end - 1 : end);
    if (path.empty()) return Swept::Other;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return Swept::Other;
    struct stat st;
    const bool same = ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                      RecordText(path, st, BirthOf(fd)) == text;
    ::close(fd);
    if (!same) return Swept::Other;
    if (folder) {
        if (!TreeUnheld(path, 0)) return Swept::Held;
        RemoveTree(path, 0);
        struct stat now;
        return ::lstat(path.c_str(), &now) != 0 ? Swept::Removed : Swept::Held;
    }
    return RemoveFile(path, &st) ? Swept::Removed : Swept::Held;
}

// A record nobody holds: the object it names, then the record, unless that object is still held.
bool SweepRecord(const std::string& record)
{
    int fd = ::open(record.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    Swept swept = Swept::Held;
    if (SetLock(fd, F_WRLCK, kMark, 1, false)) {
        // A byte past the longest record: one longer is refused, never read cut short.
        std::string text(kRecordMax + 1, '\0');
        ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // A path ends at its first zero byte for the system: a record holding one names another.
        const bool whole = text.size() <= kRecordMax && text.find('\0') == std::string::npos;
        swept = whole ? SweepObject(text) : Swept::Other;
        if (swept != Swept::Held) ::unlink(record.c_str());
    }
    ::close(fd);
    return swept == Swept::Removed;
}

// A held record for the object at `path` (status `st`, birth `birth`) in `hold`; left without one
// when none can be made (the object is held all the same; only a sweep cannot find it).
void Record(Hold& hold, const std::string& path, const struct stat& st, const std::string& birth)
{
    if (!MakeRecord(RecordText(path, st, birth), &hold.recordFd, &hold.record)) {
        hold.recordFd = -1;
        hold.record.clear();
    }
}

}  // namespace

// Zeros, as the toolkit wipes its own buffers: a file the toolkit already wiped reads the same
// after this second pass. A file that another name still leads to is someone's: left as it is.
void WipeDescriptor(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (!SetLock(fd, F_RDLCK, kMark, 1, false) || ::fstat(fd, &st) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = e;
        return -1;
    }
    Hold hold;
    Record(hold, path, st, BirthOf(fd));
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
    hold.fd = fd;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holds.push_back(std::move(hold));
    return fd;
}

int CreateHeldFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0) return -1;
    struct stat st;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::rmdir(path.c_str());
        errno = e;
        return -1;
    }
    Hold hold;
    Record(hold, path, st, BirthOf(fd));
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
    hold.fd = fd;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holds.push_back(std::move(hold));
    return 0;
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
    Record(extras, to, st, BirthOf(fd));
    // Whatever lands on a held temporary's name is held before it gets there.
    if (S_ISREG(st.st_mode) && !IsHeldTemporary(dev_, ino_)) {
        if (!SetLock(fd, F_RDLCK, kMark, 1, false)) {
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

std::size_t platform::SweepAbandonedTemporaries()
{
    using namespace platform::kernel;
    const std::string folder = RecordFolder();
    if (folder.empty()) return 0;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return 0;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    std::size_t removed = 0;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name.rfind(kRecordPrefix, 0) == 0) {
            removed += SweepRecord(path) ? 1 : 0;
        } else if (name.rfind(kStagePrefix, 0) == 0) {
            // A record whose process died before it was named: it names nothing yet.
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd >= 0 && SetLock(fd, F_WRLCK, kMark, 1, false)) ::unlink(path.c_str());
            if (fd >= 0) ::close(fd);
        }
    }
    return removed;
}
