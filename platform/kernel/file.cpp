// File handles: CreateFileW and the operations on an open file.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/file_object.h"
#include "platform/file_identity.h"
#include "platform/kernel_testing.h"

namespace platform::kernel {

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LeafOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Files to delete on close that are still open: removed at a normal exit, as the system removes
// them when the process ends.
struct PendingDeletes {
    std::mutex mutex;
    std::map<FileObject*, std::string> files;
};

PendingDeletes& Pending()
{
    static PendingDeletes* pending = new PendingDeletes;
    return *pending;
}

// Removes the name `path` while it is still the file opened (device `dev`, inode `ino`). What the
// name is now decides, never what it leads to: a link put at the name, even to that very file, is
// not the file, and is left; the file then keeps its record as a temporary, so that a sweep finds
// it once it is back under its name and its process has gone. A temporary of the suite (clear
// content, as a rule) is wiped first, through the descriptor that was checked, as every temporary
// the suite removes itself.
void DeleteIfSame(const std::string& path, dev_t dev, ino_t ino)
{
    const std::string leaf = LeafOf(path);
    const int parent = ::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || leaf.empty()) {
        if (parent >= 0) ::close(parent);
        return;
    }
    const bool held = IsHeldTemporary(dev, ino);
    // Opened for writing only where it is to be wiped, else only to be looked at; never through a
    // link. Where it cannot be opened (a read-only file), what the name itself is decides.
    const int fd =
        ::openat(parent, leaf.c_str(), (held ? O_WRONLY : O_PATH) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    const bool seen = fd >= 0 ? ::fstat(fd, &st) == 0 : ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (seen && st.st_dev == dev && st.st_ino == ino) {
        if (held && fd >= 0) WipeDescriptor(fd);
        struct stat now;
        if (::fstatat(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev && now.st_ino == ino &&
            ::unlinkat(parent, leaf.c_str(), 0) == 0) {
            ReleaseTemporary(dev, ino);
        }
    }
    if (fd >= 0) ::close(fd);
    ::close(parent);
}

void RememberDelete(FileObject* file)
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] {
            PendingDeletes& p = Pending();
            std::lock_guard<std::mutex> lock(p.mutex);
            for (auto& [file, path] : p.files) DeleteIfSame(path, file->dev, file->ino);
            p.files.clear();
        });
    });
    PendingDeletes& p = Pending();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.files[file] = file->path;
}

// What tests have another program do within the next open of a file, each with the file's path.
struct OpenActs {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::function<void()>>> queued;
};

OpenActs& QueuedOpenActs()
{
    static OpenActs* acts = new OpenActs;
    return *acts;
}

// Runs the first act queued for `path`, outside the lock, so that it may open files itself.
void RunOpenAct(const std::string& path)
{
    OpenActs& acts = QueuedOpenActs();
    std::function<void()> act;
    {
        std::lock_guard<std::mutex> lock(acts.mutex);
        const auto found = std::find_if(acts.queued.begin(), acts.queued.end(),
                                        [&](const auto& queued) { return queued.first == path; });
        if (found == acts.queued.end()) return;
        act = std::move(found->second);
        acts.queued.erase(found);
    }
    act();
}

}  // namespace

FileObject::~FileObject()
{
    if (deleteOnClose && !path.empty()) {
        {
            PendingDeletes& p = Pending();
            std::lock_guard<std::mutex> lock(p.mutex);
            p.files.erase(this);
        }
        DeleteIfSame(path, dev, ino);
    }
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle)
{
    auto file = LookupAs<FileObject>(handle, Kind::File);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

unsigned AccessBits(DWORD desiredAccess)
{
    unsigned bits = 0;
    // Executing counts as reading for sharing, as on the system.
    if (desiredAccess & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE))
        bits |= kShareRead;
    if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kShareWrite;
    if (desiredAccess & (GENERIC_ALL | DELETE)) bits |= kShareDelete;
    return bits;
}

HANDLE OpenFileObject(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD disposition, DWORD flags,
                      std::shared_ptr<FileObject>* created)
{
    auto fail = [](DWORD err) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    };
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return fail(ERROR_INVALID_PARAMETER);
    if (flags & FILE_FLAG_OVERLAPPED) return fail(ERROR_INVALID_PARAMETER);
    const bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    unsigned access = AccessBits(desiredAccess);
    if (deleteOnClose) access |= kShareDelete;
    const bool wantsWrite = (access & kShareWrite) != 0;
    if (disposition == TRUNCATE_EXISTING && !wantsWrite) return fail(ERROR_INVALID_PARAMETER);

    // Without following a link as the last component, the file opened is the very one the name
    // holds: a link put there between a look and the open is refused by the open itself.
    const bool noFollow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    const int follow = noFollow ? O_NOFOLLOW : 0;
    struct stat st;
    bool exists = (noFollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR) return fail(ErrnoToWin32(errno));
    if (!exists && errno == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
    if (exists && S_ISLNK(st.st_mode)) return fail(ERROR_CANT_RESOLVE_FILENAME);
    if (exists && S_ISDIR(st.st_mode)) {
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail(ERROR_ACCESS_DENIED);
        if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return fail(ERROR_ACCESS_DENIED);
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
        if (fd < 0) return fail(ErrnoToWin32(errno));
        auto object = std::make_shared<FileObject>();
        object->fd = fd;
        object->isDirectory = true;
        object->path = path;
        object->dev = st.st_dev;
        object->ino = st.st_ino;
        HANDLE h = InsertHandle(object);
        if (h == nullptr) return INVALID_HANDLE_VALUE;
        SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        if (created) *created = object;
        return h;
    }
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (exists) {
        if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
        if ((wantsWrite || truncates || deleteOnClose) && ModeIsReadOnly(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        return fail(MissingFileError(path));
    }

    int oflags = O_CLOEXEC | O_NOCTTY | follow;
    const bool readsData = (access & kShareRead) != 0;
    if (readsData && wantsWrite) {
        oflags |= O_RDWR;
    } else if (wantsWrite) {
        oflags |= O_WRONLY;
    } else if (readsData) {
        oflags |= O_RDONLY;
    } else if (exists) {
        oflags |= O_PATH;  // attributes only: no data access, like an open for zero access
    } else {
        oflags |= O_RDONLY;
    }
    bool createdNew = false;
    int fd = -1;
    if (exists) {
        fd = ::open(path.c_str(), oflags);
        if (fd < 0 && errno == ENOENT && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING)
            exists = false;
    }
    if (!exists) {
        fd = ::open(path.c_str(), oflags | O_CREAT | O_EXCL, 0600);
        createdNew = fd >= 0;
        if (fd < 0 && errno == EEXIST && disposition != CREATE_NEW) fd = ::open(path.c_str(), oflags);
    }
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return fail(MissingFileError(path));
        if (e == EEXIST) return fail(ERROR_FILE_EXISTS);
        return fail(ErrnoToWin32(e));
    }
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(ErrnoToWin32(e));
    }
    auto object = std::make_shared<FileObject>();
    object->fd = fd;
    object->path = path;
    object->dev = st.st_dev;
    object->ino = st.st_ino;
    object->canRead = readsData;
    object->canWrite = wantsWrite;
    object->appendOnly = wantsWrite && (desiredAccess & FILE_APPEND_DATA) &&
                         !(desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    // A handle without data or delete access neither checks nor records a share, as on the system.
    if (S_ISREG(st.st_mode) && access != 0) {
        RunOpenAct(path);
        DWORD err = ShareLock::Acquire(st.st_dev, st.st_ino, access, shareMode & kShareAll, &object->share);
        if (err != ERROR_SUCCESS) {
            object->path.clear();  // nothing to delete on close
            if (createdNew) ::unlink(path.c_str());
            return fail(err);
        }
    }
    if (truncates && !createdNew && ::ftruncate(fd, 0) != 0) return fail(ErrnoToWin32(errno));
    if (object->appendOnly) ::lseek(fd, 0, SEEK_END);
    if (createdNew) {
        DWORD extra = flags & 0xFFFFu;
        if (extra & FILE_ATTRIBUTE_READONLY) ::fchmod(fd, 0400);
        WriteExtraAttributes(path, extra);
    }
    object->deleteOnClose = deleteOnClose;
    if (deleteOnClose) RememberDelete(object.get());
    HANDLE h = InsertHandle(object);
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    if (created) *created = object;
    return h;
}

}  // namespace platform::kernel

using namespace platform::kernel;

namespace {

// Folders standing for network shares whose connection a test has cut.
std::mutex g_unreachableMutex;
std::vector<std::string> g_unreachable;

bool IsUnreachable(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_unreachableMutex);
    for (const std::string& folder : g_unreachable) {
        if (path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace

void platform::kernel::testing::SetUnreachable(const std::u16string& folder, bool unreachable)
{
    std::string path;
    if (CheckedPath(folder.c_str(), &path) != ERROR_SUCCESS) return;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::lock_guard<std::mutex> lock(g_unreachableMutex);
    g_unreachable.erase(std::remove(g_unreachable.begin(), g_unreachable.end(), path), g_unreachable.end());
    if (unreachable) g_unreachable.push_back(path);
}

void platform::kernel::testing::WithinTheNextOpen(const std::u16string& path, std::function<void()> act)
{
    std::string checked;
    if (CheckedPath(path.c_str(), &checked) != ERROR_SUCCESS) return;
    OpenActs& acts = QueuedOpenActs();
    std::lock_guard<std::mutex> lock(acts.mutex);
    acts.queued.emplace_back(checked, std::move(act));
}

void platform::kernel::testing::ClearOpenActs()
{
    OpenActs& acts = QueuedOpenActs();
    std::lock_guard<std::mutex> lock(acts.mutex);
    acts.queued.clear();
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    std::string path;
    DWORD err = CheckedPath(fileName, &path);
    if (err == ERROR_SUCCESS && IsUnreachable(path)) err = ERROR_NETWORK_UNREACHABLE;
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    return OpenFileObject(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes, nullptr);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    std::u16string wide;
    DWORD err = CheckedPathA(fileName, &wide);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), desiredAccess, shareMode, security, creationDisposition, flagsAndAttributes,
                       templateFile);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read) *read = 0;
    auto file = LookupFile(handle);
    if (!file) return FALSE;
    if (overlapped != nullptr || (buffer == nullptr && toRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!file->canRead || file->isDirectory) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD total = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    while (total < toRead) {
        ssize_t n = ::read(file->fd, p + total, toRead - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrnoToWin32(errno));
            if (read) *read = total;
            return FALSE;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    if (read) *read = total;
    return TRUE;
}

namespace {

struct KillAfter {
    std::mutex mutex;
    std::string folder;  // with its closing separator; empty when not armed
    std::uint64_t left = 0;
};

KillAfter& KillSetting()
{
    static KillAfter* setting = new KillAfter;
    return *setting;
}

void CountWritten(const std::string& path, std::uint64_t bytes)
{
    KillAfter& k = KillSetting();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.folder.empty() || path.compare(0, k.folder.size(), k.folder) != 0) return;
    if (bytes >= k.left) ::raise(SIGKILL);
    k.left -= bytes;
}

}  // namespace

void platform::kernel::testing::KillAfterWriting(const std::u16string& folder, std::uint64_t bytes)
{
    KillAfter& k = KillSetting();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.folder.clear();
    if (!platform::Utf16ToUtf8(folder, k.folder) || k.folder.empty()) return;
    if (k.folder.back() != '/') k.folder += '/';
    k.left = bytes;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written) *written = 0;
    auto file = LookupFile(handle);
    if (!file) return FALSE;
    if (overlapped != nullptr || (buffer == nullptr && toWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!file->canWrite || file->isDirectory) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (file->appendOnly) ::lseek(file->fd, 0, SEEK_END);
    DWORD total = 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (total < toWrite) {
        ssize_t n = ::write(file->fd, p + total, toWrite - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrnoToWin32(errno));
            if (written) *written = total;
            return FALSE;
        }
        total += static_cast<DWORD>(n);
    }
    if (written) *written = total;
    CountWritten(file->path, total);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod)
{
    auto file = LookupFile(handle);
    if (!file) return FALSE;
    if (file->isDirectory) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    off_t base;
    switch (moveMethod) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = ::lseek(file->fd, 0, SEEK_CUR);
            break;
        case FILE_END: {
            struct stat st;
            if (::fstat(file->fd, &st) != 0) {
                SetLastError(ErrnoToWin32(errno));
                return FALSE;
            }
            base = st.st_size;
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    if (base < 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    LONGLONG target;
    if (__builtin_add_overflow(static_cast<LONGLONG>(base), distance.QuadPart, &target) || target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    if (::lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    if (newPosition) newPosition->QuadPart = target;
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD moveMethod)
{
    LARGE_INTEGER d;
    if (distanceHigh) {
        d.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                           static_cast<DWORD>(distance));
    } else {
        d.QuadPart = distance;
    }
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(handle, d, &pos, moveMethod)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) {
        *distanceHigh = pos.u.HighPart;
    } else if (pos.QuadPart > 0xFFFFFFFFll) {
        // Without a high word the caller cannot see a position past 4 GB; the system refuses it too.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    SetLastError(ERROR_SUCCESS);
    return pos.u.LowPart;
}

namespace {

// The handle's file with what the file system says of it now; null with the last error set when
// there is none.
std::shared_ptr<FileObject> StatOpenFile(HANDLE handle, struct stat* st)
{
    auto file = LookupFile(handle);
    if (file && ::fstat(file->fd, st) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    return file;
}

}  // namespace

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    auto file = StatOpenFile(handle, &st);
    if (!file) return FALSE;
    size->QuadPart = file->isDirectory ? 0 : st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
    SetLastError(ERROR_SUCCESS);
    return size.u.LowPart;
}

BOOL SetEndOfFile(HANDLE handle)
{
    auto file = LookupFile(handle);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    off_t pos = ::lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(file->fd, pos) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle)
{
    auto file = LookupFile(handle);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::fsync(file->fd) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE handle, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite)
{
    struct stat st;
    if (!StatOpenFile(handle, &st)) return FALSE;
    if (creation) *creation = TimespecToFileTime(st.st_ctim);
    if (lastAccess) *lastAccess = TimespecToFileTime(st.st_atim);
    if (lastWrite) *lastWrite = TimespecToFileTime(st.st_mtim);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info)
{
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    auto file = StatOpenFile(handle, &st);
    if (!file) return FALSE;
    *info = {};
    DWORD attributes = file->path.empty() ? 0 : ReadExtraAttributes(file->path);
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (ModeIsReadOnly(st.st_mode)) attributes |= FILE_ATTRIBUTE_READONLY;
    const std::string name = LeafOf(file->path);
    if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
    info->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    info->ftCreationTime = TimespecToFileTime(st.st_ctim);
    info->ftLastAccessTime = TimespecToFileTime(st.st_atim);
    info->ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    const auto size = static_cast<std::uint64_t>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    info->nNumberOfLinks = static_cast<DWORD>(std::min<std::uint64_t>(st.st_nlink, 0xFFFFFFFFu));
    const auto index = static_cast<std::uint64_t>(st.st_ino);
    info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite)
{
    auto file = LookupFile(handle);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (lastAccess) times[0] = FileTimeToTimespec(*lastAccess);
    if (lastWrite) times[1] = FileTimeToTimespec(*lastWrite);
    if (::futimens(file->fd, times) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

namespace {

// Where the bytes of the open regular file `fd` (of `size` bytes) lie, as far as an overwrite in
// place needs to know: the ranges that hold no block yet (holes), the bytes whose blocks another
// file shares (a copy that shares them, a snapshot). Where the file system maps no extents (tmpfs,
// FUSE), its holes are found by seeking, and nothing is known shared.
struct Layout {
    std::vector<std::pair<off_t, off_t>> holes;  // offset, length
    unsigned long long holeBytes = 0;
    unsigned long long shared = 0;
    // The longest run of the file's own blocks that the map gives (it joins neighbouring extents).
    unsigned long long largestOwn = 0;
};

void AddHole(Layout& layout, off_t from, off_t to)
{
    if (to <= from) return;
    layout.holes.emplace_back(from, to - from);
    layout.holeBytes += static_cast<unsigned long long>(to - from);
}

bool MapExtents(int fd, off_t size, Layout* layout)
{
    constexpr unsigned kBatch = 128;
    std::vector<unsigned char> room(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(room.data());
    off_t at = 0, covered = 0;
    for (;;) {
        std::fill(room.begin(), room.end(), 0);
        map->fm_start = static_cast<__u64>(at);
        map->fm_length = static_cast<__u64>(size - at);
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        bool last = map->fm_mapped_extents == 0;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            const off_t from = std::max<off_t>(static_cast<off_t>(extent.fe_logical), covered);
            const off_t to = std::min<off_t>(static_cast<off_t>(extent.fe_logical + extent.fe_length), size);
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            if (to <= from) continue;
            AddHole(*layout, covered, from);
            covered = to;
            const auto bytes = static_cast<unsigned long long>(to - from);
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
                layout->shared += bytes;
            else if (!(extent.fe_flags & FIEMAP_EXTENT_DATA_INLINE))
                layout->largestOwn = std::max(layout->largestOwn, bytes);
        }
        if (last || covered >= size || map->fm_mapped_extents < kBatch) break;
        const struct fiemap_extent& tail = map->fm_extents[map->fm_mapped_extents - 1];
        const off_t next = static_cast<off_t>(tail.fe_logical + tail.fe_length);
        if (next <= at) break;
        at = next;
    }
    AddHole(*layout, covered, size);
    return true;
}

void SeekHoles(int fd, off_t size, Layout* layout)
{
    for (off_t at = 0; at < size;) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= size) return;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0 || data > size) data = size;
        AddHole(*layout, hole, data);
        at = data;
    }
}

constexpr unsigned long long kBtrfsType = 0x9123683EULL;
constexpr unsigned long long kNilfsType = 0x3434ULL;
// The longest extent btrfs makes of data it writes: an overwrite holds an old extent and the new
// blocks written over it until the whole of it is written anew, then frees it.
constexpr unsigned long long kBtrfsLongestExtent = 128ULL << 20;

bool Measure(int fd, const struct stat& st, platform::OverwriteRoom* room, Layout* layout)
{
    *room = {};
    struct statfs sf;
    if (::fstatfs(fd, &sf) != 0) return false;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        if (!MapExtents(fd, st.st_size, layout)) {
            *layout = {};
            SeekHoles(fd, st.st_size, layout);
        }
        room->shared = layout->shared;
        room->holes = layout->holeBytes;
        const auto type = static_cast<unsigned long long>(sf.f_type);
        const unsigned long long own = static_cast<unsigned long long>(st.st_size) - layout->shared - layout->holeBytes;
        int flags = 0;
        const bool inPlace = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
        // nilfs2 keeps every block it wrote until its cleaner runs: all of the file is written anew.
        if (type == kNilfsType) room->rewritten = own;
        // btrfs frees an extent once all of it is written anew: its longest one is held twice.
        if (type == kBtrfsType && !inPlace) room->rewritten = std::min({layout->largestOwn, own, kBtrfsLongestExtent});
        // What a file system that writes changes to new blocks has taken for data not yet written
        // out (the protected file just written) is not counted off its free room until it is.
        if (room->shared + room->holes + room->rewritten > 0 && (type == kBtrfsType || type == kNilfsType))
            ::syncfs(fd);
    }
    struct statvfs sv;
    if (::fstatvfs(fd, &sv) != 0) return false;
    room->available = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
    return true;
}

// Fills the holes of `layout` in the file open as `fd`: all of them, or none (what was filled is
// given back). 0, or the error of the system.
int FillHoles(int fd, const Layout& layout)
{
    size_t filled = 0;
    int error = 0;
    for (; filled < layout.holes.size(); ++filled) {
        const auto& [from, length] = layout.holes[filled];
        int made;
        do made = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, length);
        while (made != 0 && errno == EINTR);
        if (made != 0) {
            error = errno;
            break;
        }
    }
    if (error == 0) return 0;
    // A fill that failed may have taken blocks for part of its range: every range that was a
    // hole is one again, and the disk has the room it had.
    for (size_t i = 0; i <= filled && i < layout.holes.size(); ++i) {
        const auto& [from, length] = layout.holes[i];
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, length);
    }
    return error;
}

}  // namespace

BOOL platform::MeasureOverwriteRoom(HANDLE handle, OverwriteRoom* room)
{
    auto file = LookupFile(handle);
    if (!file || file->isDirectory || !room) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st;
    Layout layout;
    if (::fstat(file->fd, &st) != 0 || !Measure(file->fd, st, room, &layout)) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL platform::ReserveOverwrite(HANDLE handle)
{
    auto file = LookupFile(handle);
    if (!file || file->isDirectory) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return TRUE;
    OverwriteRoom room;
    Layout layout;
    // A file that cannot be measured is overwritten as it is: the write tells what fails.
    if (!Measure(file->fd, st, &room, &layout)) return TRUE;
    if (room.shared + room.holes + room.rewritten > room.available) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    // Holes filled before the first write, so that a disk that still has not the room stops the
    // wipe before it begins. Shared blocks are not made the file's own first: the overwrite itself
    // writes them anew (xfs's unshare would take up to twice that room for the same end).
    const int error = layout.holes.empty() ? 0 : FillHoles(file->fd, layout);
    if (error == 0 || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) return TRUE;
    SetLastError(error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ErrnoToWin32(error));
    return FALSE;
}

std::u16string platform::WhatAnOverwriteCannotReach(HANDLE handle)
{
    const DWORD saved = GetLastError();
    auto file = LookupFile(handle);
    SetLastError(saved);
    if (!file || file->isDirectory) return {};
    std::u16string text;
    platform::Utf8ToUtf16(OverwriteMisses(file->fd), text);
    return text;
}
