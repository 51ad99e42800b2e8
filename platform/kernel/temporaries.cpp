// Temporaries of the suite: every file that GetTempFileNameW makes is held by its process (a read
// lock of an open file description on a byte far past any content) for as long as it carries a
// temporary's name, so that a later start can tell the temporaries of a process that died, which
// nobody holds, from those in use, and wipe and remove them. The lock goes with the process
// whatever kills it.
//
// A temporary is recognised by its name, "<up to three characters><one to four hex digits>.tmp"
// as GetTempFileNameW makes it, or by the folder of an opened file ("<same stem>DIR") beside it in
// the temporary folder. One made in another folder (a file taken out of its name before it is
// wiped, a new version written beside the file it replaces) is named by a record in the
// temporary folder, "krhold-<16 hex digits>", held together with it.
//
// A temporary's name appears only once it is held: it is created under a staging name
// ("krstage-..."), locked and then linked to its name, so a sweep never finds it unheld.
//
// A folder that a program makes for clear files of its own (CreateHeldTemporaryFolder) is held
// through a record made, and held, before the folder: "<path>/", a line break and the folder's
// device, inode and birth time, so that a sweep takes only that very folder, never one made again
// under its name. A rename makes the record anew for the new name. One descriptor per folder,
// however many a long session makes.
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
#include <mutex>
#include <vector>

#include "kernel/internal.h"
#include "platform/core.h"

namespace platform::kernel {

struct TemporaryHold {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;         // the file itself, locked
    int folderFd = -1;   // the folder of an opened file that holds it, locked; -1 when none
    int recordFd = -1;   // the record naming it, locked; -1 when none
    std::string record;  // the record's path
};

namespace {

using Hold = TemporaryHold;

// Far beyond any content, so that no byte-range lock a caller takes on the file meets it.
constexpr off_t kMark = 0x7FFFFFFFFFFFFF00;
constexpr std::string_view kRecordPrefix = "krhold-";
constexpr std::string_view kStagePrefix = "krstage-";
// The longest record read: a path of the longest the system takes and a folder's numbers.
constexpr size_t kRecordMax = PATH_MAX + 128;

std::mutex g_mutex;
std::vector<Hold> g_holds;

void CloseHold(Hold& hold)
{
    if (hold.recordFd >= 0) {
        ::unlink(hold.record.c_str());
        ::close(hold.recordFd);
    }
    if (hold.folderFd >= 0) ::close(hold.folderFd);
    if (hold.fd >= 0) ::close(hold.fd);
    hold = Hold{};
}

std::vector<Hold>::iterator Find(dev_t dev, ino_t ino)
{
    return std::find_if(g_holds.begin(), g_holds.end(), [&](const Hold& h) { return h.dev == dev && h.ino == ino; });
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// "<up to three characters><one to four hex digits>", without a dot or a separator.
bool IsTemporaryStem(std::string_view stem)
{
    if (stem.empty() || stem.size() > 7 || stem.find_first_of("./") != std::string_view::npos) return false;
    size_t hex = 0;
    while (hex < stem.size() && hex < 4 && IsUpperHex(stem[stem.size() - 1 - hex])) ++hex;
    return hex >= 1 && stem.size() - hex <= 3;
}

bool EndsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool IsTemporaryFolderName(std::string_view name)
{
    return EndsWith(name, "DIR") && IsTemporaryStem(name.substr(0, name.size() - 3));
}

// The user's temporary folder without its closing separator; empty when there is none.
std::string TemporaryFolder()
{
    WCHAR buffer[4096];
    DWORD saved = GetLastError();
    DWORD n = GetTempPathW(4096, buffer);
    SetLastError(saved);
    std::string folder;
    if (n == 0 || n >= 4096 || !Utf16ToUtf8(std::u16string_view(buffer, n), folder)) return {};
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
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

// Creates `path` (0600) holding `content`, locked before its name appears. -1 with errno set
// (EEXIST when the name is taken).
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
    // A file system without links: created under its name and locked at once.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!WriteAll(fd, content.data(), content.size()) || !SetLock(fd, F_RDLCK, kMark, 1, false)) {
        e = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A held record in the temporary folder naming `target`; false when none can be made.
bool MakeRecord(const std::string& temporaryFolder, const std::string& target, int* fd, std::string* record)
{
    if (temporaryFolder.empty()) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = temporaryFolder + "/" + std::string(kRecordPrefix) + RandomHex();
        int made = CreateLocked(path, target);
        if (made >= 0) {
            *fd = made;
            *record = std::move(path);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// A folder's birth time as "<seconds> <nanoseconds>", "0 0" where the file system keeps none:
// with the device and inode it names one folder for good, as a freed inode soon goes to the next
// folder made.
std::string BirthOf(int dirFd, const char* path, int flags)
{
    struct statx sx {};
    if (::statx(dirFd, path, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return "0 0";
    return std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + " " + std::to_string(sx.stx_btime.tv_nsec);
}

std::string BirthOf(int fd)
{
    return BirthOf(fd, "", AT_EMPTY_PATH);
}

// The record's text for the folder `path` whose status is `st` and birth `birth`: the path made
// absolute, as the sweep may run in another working folder.
std::string FolderRecordText(const std::string& path, const struct stat& st, const std::string& birth)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char here[4096];
        if (!::getcwd(here, sizeof here)) return {};
        absolute = std::string(here) + "/" + path;
    }
    return absolute + "/\n" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + birth;
}

// Replaces the text of the held record `fd`.
bool RewriteRecord(int fd, const std::string& text)
{
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// What holds a temporary at `path` besides the file's own lock.
enum class Place {
    None,        // not a temporary's place: the file stops being one there
    Temporary,   // a temporary's name in the temporary folder
    OpenFolder,  // inside the folder of an opened file in the temporary folder
    Elsewhere,   // a temporary's name in another folder: a record names it
};

Place PlaceOf(const std::string& path, const std::string& temporaryFolder)
{
    const std::string folder = FolderOf(path);
    const bool temporaryName = IsTemporaryStem(EndsWith(path, ".tmp") ? NameOf(path.substr(0, path.size() - 4)) : "");
    if (!temporaryFolder.empty()) {
        if (folder == temporaryFolder) return temporaryName ? Place::Temporary : Place::None;
        if (FolderOf(folder) == temporaryFolder && IsTemporaryFolderName(NameOf(folder))) return Place::OpenFolder;
    }
    return temporaryName ? Place::Elsewhere : Place::None;
}

// Opens and locks what a temporary at `path` needs besides its own lock. False when it cannot.
bool PrepareExtras(const std::string& path, Place place, const std::string& temporaryFolder, Hold* extras)
{
    if (place == Place::OpenFolder) {
        int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        if (!SetLock(fd, F_RDLCK, kMark, 1, false)) {
            ::close(fd);
            return false;
        }
        extras->folderFd = fd;
    } else if (place == Place::Elsewhere) {
        return MakeRecord(temporaryFolder, path, &extras->recordFd, &extras->record);
    }
    return true;
}

void ReplaceExtras(Hold& hold, Hold& extras)
{
    if (hold.recordFd >= 0) {
        ::unlink(hold.record.c_str());
        ::close(hold.recordFd);
    }
    if (hold.folderFd >= 0) ::close(hold.folderFd);
    hold.recordFd = extras.recordFd;
    hold.record = std::move(extras.record);
    hold.folderFd = extras.folderFd;
    extras = Hold{};
}

bool Held(int fd)
{
    return Taken(fd, kMark);
}

// Wipes and removes a file nobody holds. True when it was removed.
bool SweepFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st, now;
    bool removed = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && SetLock(fd, F_WRLCK, kMark, 1, false)) {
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
                SweepFile(path);
            } else {
                ::unlink(path.c_str());
            }
        }
    }
    ::rmdir(dir.c_str());
}

// The folder of an opened file, once neither its temporary beside it nor anything in it is held.
bool SweepOpenFolder(const std::string& dir)
{
    // The temporary is moved into the folder only after the folder is held, so a missing
    // temporary means the folder is held already or its process has gone.
    const std::string sibling = dir.substr(0, dir.size() - 3) + ".tmp";
    struct stat st;
    if (::lstat(sibling.c_str(), &st) == 0) return false;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool unheld = !Held(fd) && TreeUnheld(dir, 0);
    ::close(fd);
    if (!unheld) return false;
    RemoveTree(dir, 0);
    return ::lstat(dir.c_str(), &st) != 0;
}

// The held folder a record names ("<path>/\n<device> <inode> <birth>"), once nobody holds it or
// anything in it; false when the text names none or the folder is not that very one. The record
// must read exactly as this folder's own record would be written: a text cut short or holding any
// other byte names nothing.
bool SweepFolder(const std::string& text)
{
    // The numbers hold no line break: what is before the last one is the path, whatever it holds.
    const size_t end = text.rfind("/\n");
    if (end == std::string::npos || end == 0 || text[0] != '/') return false;
    const std::string path = text.substr(0, end);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat now;
    // Its record (which nobody holds) named it; what is in it may still be held on its own.
    const bool unheld = ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                        FolderRecordText(path, now, BirthOf(fd)) == text && TreeUnheld(path, 0);
    ::close(fd);
    if (!unheld) return false;
    RemoveTree(path, 0);
    return ::lstat(path.c_str(), &st) != 0;
}

// A record nobody holds: the temporary or folder it names (when nobody holds that either), then
// the record.
bool SweepRecord(const std::string& record)
{
    int fd = ::open(record.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    if (SetLock(fd, F_WRLCK, kMark, 1, false)) {
        // A byte past the longest record: one longer is refused, never read cut short.
        std::string target(kRecordMax + 1, '\0');
        ssize_t n = ::pread(fd, target.data(), target.size(), 0);
        target.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // Only a temporary's name or a held folder is ever recorded; anything else is left alone. A
        // path ends at its first zero byte for the system: a record holding one names another file.
        const bool whole = target.size() <= kRecordMax && target.find('\0') == std::string::npos;
        if (whole && target.find("/\n") != std::string::npos) {
            removed = SweepFolder(target);
        } else if (whole && !target.empty() && target[0] == '/' && EndsWith(target, ".tmp") &&
                   IsTemporaryStem(NameOf(target.substr(0, target.size() - 4)))) {
            removed = SweepFile(target);
        }
        ::unlink(record.c_str());
    }
    ::close(fd);
    return removed;
}

}  // namespace

// Zeros, as the toolkit wipes its own buffers: a file the toolkit already wiped reads the same
// after this second pass.
void WipeDescriptor(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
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

bool IsTemporaryName(std::string_view name)
{
    return EndsWith(name, ".tmp") && IsTemporaryStem(name.substr(0, name.size() - 4));
}

int CreateHeldTemporary(const std::string& path)
{
    int fd = CreateLocked(path, {});
    if (fd < 0) return -1;
    Hold hold;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = e;
        return -1;
    }
    // Without a record (no temporary folder to put it in) the file is held all the same; only a
    // sweep cannot find it.
    const std::string temporaryFolder = TemporaryFolder();
    if (!PrepareExtras(path, PlaceOf(path, temporaryFolder), temporaryFolder, &hold)) CloseHold(hold);
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
    hold.fd = fd;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holds.push_back(std::move(hold));
    return fd;
}

int CreateHeldFolder(const std::string& path)
{
    // The record is held before the folder exists, so that no sweep meets the folder unnamed or
    // the record before it names the folder.
    Hold hold;
    const std::string temporaryFolder = TemporaryFolder();
    if (!MakeRecord(temporaryFolder, {}, &hold.recordFd, &hold.record)) CloseHold(hold);
    if (::mkdir(path.c_str(), 0700) != 0) {
        int e = errno;
        CloseHold(hold);
        errno = e;
        return -1;
    }
    struct stat st;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::rmdir(path.c_str());
        CloseHold(hold);
        errno = e;
        return -1;
    }
    // Without a record (no temporary folder) the folder is kept as held all the same; only a sweep
    // cannot find it.
    if (hold.recordFd >= 0 && !RewriteRecord(hold.recordFd, FolderRecordText(path, st, BirthOf(fd)))) {
        ::unlink(hold.record.c_str());
        ::close(hold.recordFd);
        hold.recordFd = -1;
        hold.record.clear();
    }
    ::close(fd);
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holds.push_back(std::move(hold));
    return 0;
}

bool IsHeldTemporary(dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Find(dev, ino) != g_holds.end();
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
    if (S_ISDIR(source.st_mode)) {
        // A held folder keeps its holding wherever it goes: its record is made anew for `to`.
        if (!IsHeldTemporary(dev_, ino_)) return;
        Hold extras;
        const std::string text = FolderRecordText(to, source, BirthOf(AT_FDCWD, from.c_str(), AT_SYMLINK_NOFOLLOW));
        if (!MakeRecord(TemporaryFolder(), text, &extras.recordFd, &extras.record)) return;
        extras.dev = dev_;
        extras.ino = ino_;
        prepared_ = std::make_unique<Hold>(std::move(extras));
        return;
    }
    if (!S_ISREG(source.st_mode)) return;
    const std::string temporaryFolder = TemporaryFolder();
    const Place place = PlaceOf(to, temporaryFolder);
    if (place == Place::None) return;
    // Whatever lands on a temporary's place is held before it gets there.
    Hold extras;
    if (!PrepareExtras(to, place, temporaryFolder, &extras)) CloseHold(extras);
    if (!IsHeldTemporary(dev_, ino_)) {
        int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ ||
            !SetLock(fd, F_RDLCK, kMark, 1, false)) {
            if (fd >= 0) ::close(fd);
            CloseHold(extras);
            return;
        }
        extras.fd = fd;
    }
    extras.dev = dev_;
    extras.ino = ino_;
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
        // No longer in a temporary's place: the file is the caller's now.
        if (it != g_holds.end()) {
            CloseHold(*it);
            g_holds.erase(it);
        }
        return;
    }
    if (it != g_holds.end()) {
        ReplaceExtras(*it, *prepared_);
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
    const std::string folder = TemporaryFolder();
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
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && name.rfind(kRecordPrefix, 0) == 0) {
            removed += SweepRecord(path) ? 1 : 0;
        } else if (S_ISREG(st.st_mode) && name.rfind(kStagePrefix, 0) == 0) {
            SweepFile(path);  // never named: nothing of it was ever used
        } else if (S_ISREG(st.st_mode) && IsTemporaryName(name)) {
            removed += SweepFile(path) ? 1 : 0;
        } else if (S_ISDIR(st.st_mode) && IsTemporaryFolderName(name)) {
            removed += SweepOpenFolder(path) ? 1 : 0;
        }
    }
    return removed;
}
