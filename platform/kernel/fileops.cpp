// Operations on files by name: attributes, path names, delete, move, copy, folders, listings and
// temporary names.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "kernel/file_object.h"
#include "platform/file_identity.h"
#include "platform/logging.h"

using namespace platform::kernel;

namespace {

BOOL Fail(DWORD err)
{
    SetLastError(err);
    return FALSE;
}

DWORD AttributesOf(const std::string& path, const struct stat& st)
{
    DWORD attrs = ReadExtraAttributes(path);
    if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    if (ModeIsReadOnly(st.st_mode)) attrs |= FILE_ATTRIBUTE_READONLY;
    std::string name = std::filesystem::path(path).filename().string();
    if (name.size() > 1 && name[0] == '.' && name != "..") attrs |= FILE_ATTRIBUTE_HIDDEN;
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    return attrs;
}

// Whether the last component of `path` is a symbolic link, whatever it leads to (or a dangling
// one). A link answers for itself, as the system's links do: it is marked a reparse point, and it
// is removed as a link, never through it.
bool IsLinkPath(const std::string& path)
{
    struct stat own;
    return ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
}

// What a rename moves or replaces at `path`: the link itself where the name is one, else the
// file `followed` describes. A link moved or replaced as itself leaves what it leads to its holding
// and its record as a temporary.
struct stat NameItself(const std::string& path, const struct stat& followed)
{
    struct stat own;
    return ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode) ? own : followed;
}

// The attributes of a link whose target has `targetAttributes`: the target's, marked as a link.
DWORD LinkAttributes(DWORD targetAttributes)
{
    return (targetAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
}

// stat() with the system's error for a missing file or folder.
DWORD StatPath(const std::string& path, struct stat* st)
{
    if (::stat(path.c_str(), st) == 0) return ERROR_SUCCESS;
    if (errno == ENOENT) return MissingFileError(path);
    if (errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return ErrnoToWin32(errno);
}

// What a move or a copy may do with a file found at its target: keep it (fail), replace whatever
// is there, or replace only the very file a person agreed to replace.
enum class AtTarget { Keep, Replace, ReplaceOnly };

// The identity of what `path` names: the name itself (`follow` false) or what it leads to.
bool IdentityAt(const std::string& path, bool follow, platform::FileIdentity* identity)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    identity->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    identity->inode = sx.stx_ino;
    identity->birthSeconds = (sx.stx_mask & STATX_BTIME) ? static_cast<long long>(sx.stx_btime.tv_sec) : -1;
    identity->birthNanoseconds = (sx.stx_mask & STATX_BTIME) ? static_cast<long long>(sx.stx_btime.tv_nsec) : 0;
    return true;
}

bool IdentityOfOpen(int fd, platform::FileIdentity* identity)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    identity->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    identity->inode = sx.stx_ino;
    identity->birthSeconds = (sx.stx_mask & STATX_BTIME) ? static_cast<long long>(sx.stx_btime.tv_sec) : -1;
    identity->birthNanoseconds = (sx.stx_mask & STATX_BTIME) ? static_cast<long long>(sx.stx_btime.tv_nsec) : 0;
    return true;
}

bool SameFile(const platform::FileIdentity& a, const platform::FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.birthSeconds == b.birthSeconds &&
           a.birthNanoseconds == b.birthNanoseconds;
}

// Whether `path` still leads to the very file `agreed` names (a link at the name stands for the
// file it leads to, as the person was asked about that file).
bool StillTheAgreedFile(const std::string& path, const platform::FileIdentity* agreed)
{
    platform::FileIdentity there;
    return agreed != nullptr && IdentityAt(path, true, &there) && SameFile(there, *agreed);
}

bool NoSuchRename(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

std::mutex g_placementHookMutex;
std::function<void(const char*, const std::string&)> g_placementHook;

// A step of a placement at the name `name`, where a test plays what another program does then.
void PlacementStep(const char* step, const std::string& name)
{
    std::function<void(const char*, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_placementHookMutex);
        hook = g_placementHook;
    }
    if (hook) hook(step, name);
}

// Whether the name `path` itself (a link as itself) is the very one `identity` names.
bool NameIs(const std::string& path, const platform::FileIdentity& identity)
{
    platform::FileIdentity there;
    return IdentityAt(path, false, &there) && SameFile(there, identity);
}

// A name beside `to` where nothing is, given to another program's file that an exchange left at
// the source's name when the file meant to go to `to` was taken from there meanwhile: kept, and
// where the person finds it, never where a caller would wipe its source. Empty when none could be.
std::string PutAsideBeside(const std::string& from, const std::string& to)
{
    const std::size_t slash = to.rfind('/');
    const std::size_t dot = to.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? to.substr(0, dot) : to;
    const std::string extension = hasExtension ? to.substr(dot) : std::string();
    for (int n = 1; n < 1000; ++n) {
        const std::string name = stem + "(" + std::to_string(n) + ")" + extension;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) break;
    }
    return {};
}

// Renames `from` to `to` where nothing is there, or over the very file `agreed` names (null: over
// none); ERROR_FILE_EXISTS, both names as they were, where another file is there. The rename
// refuses an existing name itself where the file system can; else a second name is made and the
// first let go; else, where the file system has neither, the name is looked at just before.
DWORD RenameOverNoOtherFile(const std::string& from, const std::string& to, const platform::FileIdentity* agreed)
{
    int error = 0;
    PlacementStep("place", to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ERROR_SUCCESS;
    error = errno;
    if (NoSuchRename(error)) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return ERROR_SUCCESS;
        }
        error = errno;
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK) {
            struct stat there;
            if (::lstat(to.c_str(), &there) != 0 && errno == ENOENT) {
                if (::rename(from.c_str(), to.c_str()) == 0) return ERROR_SUCCESS;
                return errno == ENOENT ? MissingFileError(to) : ErrnoToWin32(errno);
            }
            error = EEXIST;
        }
    }
    if (error != EEXIST) return error == ENOENT ? MissingFileError(to) : ErrnoToWin32(error);
    // The name agreed to is known as itself (a link as the link, which leads elsewhere once it is
    // in another folder, where its text is read from there), and the file put there as itself.
    platform::FileIdentity name, ours;
    if (!StillTheAgreedFile(to, agreed) || !IdentityAt(to, false, &name)) return ERROR_FILE_EXISTS;
    if (!IdentityAt(from, false, &ours)) return errno == ENOENT ? MissingFileError(from) : ErrnoToWin32(errno);
    PlacementStep("exchange", to);
    // The two names swapped in one step, and the name taken out looked at: the one agreed to is
    // let go; any other that took its place meanwhile is swapped back.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        PlacementStep("exchanged", to);
        if (NameIs(from, name)) {
            struct stat old;
            const bool known = ::lstat(from.c_str(), &old) == 0;
            PlacementStep("let go", from);
            // Looked at again at the step that removes it: a file put at the source's name since is
            // another program's, and stays.
            if (NameIs(from, name) && ::unlink(from.c_str()) == 0 && known) ReleaseTemporary(old.st_dev, old.st_ino);
            return ERROR_SUCCESS;
        }
        // Another file took the agreed one's place: it gets its name back, while the file put
        // there is still where the exchange put it.
        if (NameIs(to, ours)) {
            PlacementStep("swap back", to);
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
                if (NameIs(from, ours)) return ERROR_FILE_EXISTS;
                // A save came to the name just before the swap back and took the place of the
                // file put there: it is the newest, and goes back where it was saved.
                ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
            }
        }
        // The file meant for `to` was taken from there by another program's save, which now
        // holds the name: the other file at the source's name is that program's too.
        if (!NameIs(from, ours)) {
            const std::string aside = PutAsideBeside(from, to);
            TellTemporaries(platform::logging::kWarn, "A file saved at " + to +
                                                          " while it was being replaced took the place of the one " +
                                                          "put there; the file it had replaced is " +
                                                          (aside.empty() ? "at " + from : "kept as " + aside) + ".");
            return ERROR_FILE_NOT_FOUND;
        }
        return ERROR_FILE_EXISTS;
    }
    if (!NoSuchRename(errno)) return ErrnoToWin32(errno);
    if (!StillTheAgreedFile(to, agreed)) return ERROR_FILE_EXISTS;
    return ::rename(from.c_str(), to.c_str()) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

std::u16string Wide(const std::string& s)
{
    std::u16string out;
    platform::Utf8ToUtf16(s, out);
    return out;
}

std::string CurrentDirectory()
{
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string("/") : cwd.string();
}

// Joins to the current folder and resolves "." and ".." by text alone.
std::string LexicalFullPath(const std::string& path)
{
    std::string full = path[0] == '/' ? path : CurrentDirectory() + "/" + path;
    bool trailing = full.size() > 1 && full.back() == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < full.size()) {
        std::size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    if (out.empty()) out.push_back('/');
    if (trailing && out != "/") out += "/";
    return out;
}

// Copies the bytes of one open file into another.
DWORD CopyContents(int from, int to)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoToWin32(errno);
        }
        if (n == 0) return ERROR_SUCCESS;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return ErrnoToWin32(errno);
            }
            done += w;
        }
    }
}

// The copy, where no recorded temporary can be made in the target's folder: written beside it
// under a name that says it is unfinished (recorded, so that a start after a writer that was
// stopped wipes and removes it), and put in place only when whole: at a name where nothing is, or
// over the very file `expected` names (the one found there, or the one agreed to). Whatever fails
// or stops it, the name holds what it held before.
DWORD CopyByName(int from, const struct stat& src, const std::string& to, const platform::FileIdentity* expected)
{
    std::string unfinished;
    const int out = CreateUnfinished(to, &unfinished);
    if (out < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
    struct stat mine;
    ::fstat(out, &mine);
    DWORD err = CopyContents(from, out);
    if (err == ERROR_SUCCESS && ::fchmod(out, src.st_mode & 07777) != 0) err = ErrnoToWin32(errno);
    if (err == ERROR_SUCCESS && ::fsync(out) != 0 && errno != EINVAL) err = ErrnoToWin32(errno);
    if (err == ERROR_SUCCESS) {
        struct timespec times[2] = {src.st_atim, src.st_mtim};
        ::futimens(out, times);
    }
    bool placed = false;
    if (err == ERROR_SUCCESS) {
        struct stat there {};
        const bool replacing = expected != nullptr && ::lstat(to.c_str(), &there) == 0;
        // What is replaced may be an unfinished file of this process's own: its record then holds
        // the copy under that name.
        TemporaryMove move(unfinished, to, mine, replacing ? &there : nullptr);
        auto place = [&]() -> DWORD {
            if (move.Error() != ERROR_SUCCESS) return move.Error();
            const DWORD put = RenameOverNoOtherFile(unfinished, to, expected);
            if (put == ERROR_SUCCESS) {
                move.Moved();
                placed = true;
            }
            return put;
        };
        // Replacing needs write and delete access that open handles of the target allow.
        err = replacing ? WithShareProbe(there.st_dev, there.st_ino, kShareWrite | kShareDelete, place) : place();
    }
    if (err != ERROR_SUCCESS) {
        // What was written goes, wiped: only while the name still leads to the file made here.
        struct stat there;
        if (::lstat(unfinished.c_str(), &there) == 0 && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) {
            WipeDescriptor(out);
            ::unlink(unfinished.c_str());
        }
    }
    if (!placed) ReleaseTemporary(mine.st_dev, mine.st_ino);
    return err;
}

DWORD CopyFileImpl(const std::string& from, const std::string& to, AtTarget rule,
                   const platform::FileIdentity* agreed = nullptr)
{
    struct stat src;
    DWORD err = StatPath(from, &src);
    if (err != ERROR_SUCCESS) return err;
    if (S_ISDIR(src.st_mode)) return ERROR_ACCESS_DENIED;
    // The source is read through a handle, so its share modes are honoured.
    std::shared_ptr<FileObject> in;
    HANDLE hin = OpenFileObject(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &in);
    if (hin == INVALID_HANDLE_VALUE) return GetLastError();
    struct CloseOnExit {
        HANDLE h;
        ~CloseOnExit() { CloseHandle(h); }
    } closeIn{hin};

    struct stat dst {};
    bool targetExists = ::stat(to.c_str(), &dst) == 0;
    if (targetExists) {
        if (rule == AtTarget::Keep) return ERROR_FILE_EXISTS;
        if (rule == AtTarget::ReplaceOnly && !StillTheAgreedFile(to, agreed)) return ERROR_FILE_EXISTS;
        if (S_ISDIR(dst.st_mode) || ModeIsReadOnly(dst.st_mode)) return ERROR_ACCESS_DENIED;
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return ERROR_SHARING_VIOLATION;
    } else if (errno != ENOENT) {
        return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
    }
    // The target is written under a temporary's name in its folder and renamed over it at the
    // end; held meanwhile, so that what a process killed on the way leaves is swept.
    const std::string folder = FolderOf(to);
    std::string tempPath;
    int held = -1;
    for (int attempt = 0; attempt < 64 && held < 0; ++attempt) {
        unsigned number = 0;
        if (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number))
            number = ::getpid() + attempt;
        char name[16];
        std::snprintf(name, sizeof name, "KrC%X.tmp", (number & 0xFFFFu) | 1u);
        tempPath = folder + "/" + name;
        held = CreateHeldTemporary(tempPath);
        if (held < 0 && errno == EMEDIUMTYPE) {
            // No temporary can be made there that a sweep would know again: the copy is the
            // caller's file from its first byte, under its own name.
            platform::FileIdentity found;
            const platform::FileIdentity* expected = nullptr;
            if (targetExists) {
                if (rule == AtTarget::ReplaceOnly) {
                    expected = agreed;
                } else if (IdentityAt(to, true, &found)) {
                    expected = &found;
                } else {
                    return ERROR_FILE_EXISTS;
                }
            }
            return CopyByName(in->fd, src, to, expected);
        }
        if (held < 0 && errno != EEXIST) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
    }
    if (held < 0) return ERROR_FILE_EXISTS;
    struct stat made;
    ::fstat(held, &made);
    int out = ::open(tempPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        err = ErrnoToWin32(errno);
        ::unlink(tempPath.c_str());
        ReleaseTemporary(made.st_dev, made.st_ino);
        return err;
    }
    err = CopyContents(in->fd, out);
    if (err == ERROR_SUCCESS && ::fchmod(out, src.st_mode & 07777) != 0) err = ErrnoToWin32(errno);
    if (err == ERROR_SUCCESS) {
        struct timespec times[2] = {src.st_atim, src.st_mtim};
        ::futimens(out, times);
    }
    ::close(out);
    bool renamed = false;
    if (err == ERROR_SUCCESS) {
        auto replace = [&]() -> DWORD {
            if (rule != AtTarget::Replace) {
                // Never over a file that appeared meanwhile, nor over another than the one agreed to.
                return RenameOverNoOtherFile(tempPath, to, rule == AtTarget::ReplaceOnly ? agreed : nullptr);
            }
            // The copy stays held only where it replaces a temporary that this process holds (not a
            // link to one: the link is what is replaced).
            const struct stat dstName = NameItself(to, dst);
            TemporaryMove move(tempPath, to, made, targetExists ? &dstName : nullptr);
            if (move.Error() != ERROR_SUCCESS) return move.Error();
            if (::rename(tempPath.c_str(), to.c_str()) != 0) return ErrnoToWin32(errno);
            move.Moved();
            renamed = true;
            return ERROR_SUCCESS;
        };
        if (targetExists) {
            // Replacing needs write and delete access that open handles of the target allow.
            err = WithShareProbe(dst.st_dev, dst.st_ino, kShareWrite | kShareDelete, replace);
        } else {
            err = replace();
        }
    }
    if (err != ERROR_SUCCESS) ::unlink(tempPath.c_str());
    if (!renamed) ReleaseTemporary(made.st_dev, made.st_ino);
    return err;
}

bool MatchWildcard(std::u16string_view pattern, std::u16string_view name)
{
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

class FindObject : public KernelObject {
public:
    FindObject() : KernelObject(Kind::Find) {}
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
};

// The attribute, time and size fields that find data and attribute data have in common.
template <class Data>
void FillStatData(const std::string& path, const struct stat& st, Data* data)
{
    data->dwFileAttributes = AttributesOf(path, st);
    data->ftCreationTime = TimespecToFileTime(st.st_ctim);
    data->ftLastAccessTime = TimespecToFileTime(st.st_atim);
    data->ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
}

bool FillFindData(const std::string& folder, const std::string& name, WIN32_FIND_DATAW* data)
{
    std::u16string wide;
    if (!platform::Utf8ToUtf16(name, wide) || wide.size() >= MAX_PATH) return false;
    std::string full = folder + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return false;
    std::memset(data, 0, sizeof(*data));
    if (S_ISLNK(st.st_mode)) {
        // Listed as the link it is, with the folder mark where it leads to a folder, so that no
        // one who removes a tree walks into what it leads to; a dangling one is listed too, so
        // that it can be removed.
        struct stat target;
        const bool leads = ::stat(full.c_str(), &target) == 0;
        FillStatData(full, leads ? target : st, data);
        data->dwFileAttributes = LinkAttributes(leads ? data->dwFileAttributes : 0);
        if (!leads) data->nFileSizeHigh = data->nFileSizeLow = 0;
        data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    } else {
        FillStatData(full, st, data);
    }
    std::copy(wide.begin(), wide.end(), data->cFileName);
    return true;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    std::string path;
    DWORD err = CheckedPath(fileName, &path);
    struct stat st;
    if (err == ERROR_SUCCESS) err = StatPath(path, &st);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = AttributesOf(path, st);
    return IsLinkPath(path) ? LinkAttributes(attributes) : attributes;
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    if (level != GetFileExInfoStandard || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    DWORD err = CheckedPath(fileName, &path);
    struct stat st;
    if (err == ERROR_SUCCESS) err = StatPath(path, &st);
    if (err != ERROR_SUCCESS) return Fail(err);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    FillStatData(path, st, data);
    if (IsLinkPath(path)) data->dwFileAttributes = LinkAttributes(data->dwFileAttributes);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes)
{
    std::string path;
    DWORD err = CheckedPath(fileName, &path);
    struct stat st;
    if (err == ERROR_SUCCESS) err = StatPath(path, &st);
    if (err != ERROR_SUCCESS) return Fail(err);
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else {
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) return Fail(ErrnoToWin32(errno));
    WriteExtraAttributes(path, attributes);
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart)
{
    std::string path;
    DWORD err = CheckedPath(fileName, &path);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return 0;
    }
    std::u16string full = Wide(LexicalFullPath(path));
    DWORD n = CopyOut(full, buffer, bufferLength);
    if (filePart) {
        *filePart = nullptr;
        if (n == full.size() && full.back() != u'/') *filePart = buffer + full.rfind(u'/') + 1;
    }
    return n;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength)
{
    std::string path;
    DWORD err = CheckedPath(shortPath, &path);
    struct stat st;
    if (err == ERROR_SUCCESS) err = StatPath(path, &st);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return 0;
    }
    return CopyOut(std::u16string(shortPath), longPath, bufferLength);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer)
{
    return CopyOut(Wide(CurrentDirectory()), buffer, bufferLength);
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName)
{
    std::string path;
    DWORD err = CheckedPath(pathName, &path);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (::chdir(path.c_str()) != 0) return Fail(errno == ENOENT ? MissingFileError(path) : ErrnoToWin32(errno));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    std::string path;
    DWORD err = CheckedPath(fileName, &path);
    if (err == ERROR_SUCCESS) PlacementStep("delete", path);
    if (err == ERROR_SUCCESS && IsLinkPath(path)) {
        // The link itself goes: what it leads to, its share modes, its mode and its record as a
        // temporary are another name's. A link to a folder is RemoveDirectoryW's, as a folder is.
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        return ::unlink(path.c_str()) == 0 ? TRUE : Fail(ErrnoToWin32(errno));
    }
    struct stat st;
    if (err == ERROR_SUCCESS) err = StatPath(path, &st);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (S_ISDIR(st.st_mode) || ModeIsReadOnly(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    err = WithShareProbe(st.st_dev, st.st_ino, kShareDelete,
                         [&]() -> DWORD { return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno); });
    if (err != ERROR_SUCCESS) return Fail(err);
    ReleaseTemporary(st.st_dev, st.st_ino);
    return TRUE;
}

namespace {

// Syncs a folder's entries. File systems that cannot sync a folder answer EINVAL: nothing more
// can be done there.
DWORD SyncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoToWin32(errno);
    DWORD err = ::fsync(fd) == 0 || errno == EINVAL ? ERROR_SUCCESS : ErrnoToWin32(errno);
    ::close(fd);
    return err;
}

std::mutex g_moveFailuresMutex;
std::vector<std::pair<std::string, DWORD>> g_moveFailures;  // destination, error

DWORD TakeMoveFailure(const std::string& to)
{
    std::lock_guard<std::mutex> lock(g_moveFailuresMutex);
    for (auto it = g_moveFailures.begin(); it != g_moveFailures.end(); ++it) {
        if (it->first != to) continue;
        const DWORD err = it->second;
        g_moveFailures.erase(it);
        return err;
    }
    return ERROR_SUCCESS;
}

}  // namespace

void platform::kernel::testing::FailNextMoveTo(const std::u16string& destination, DWORD error)
{
    std::string to;
    if (CheckedPath(destination.c_str(), &to) != ERROR_SUCCESS) return;
    std::lock_guard<std::mutex> lock(g_moveFailuresMutex);
    g_moveFailures.emplace_back(to, error);
}

void platform::kernel::testing::SetPlacementStepHook(
    std::function<void(const char* step, const std::string& name)> hook)
{
    std::lock_guard<std::mutex> lock(g_placementHookMutex);
    g_placementHook = std::move(hook);
}

void platform::kernel::testing::ClearMoveFailures()
{
    std::lock_guard<std::mutex> lock(g_moveFailuresMutex);
    g_moveFailures.clear();
}

namespace {

BOOL MoveFileImpl(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags, AtTarget rule,
                  const platform::FileIdentity* agreed, const struct stat* moving = nullptr)
{
    std::string from, to;
    DWORD err = CheckedPath(existingFileName, &from);
    if (err == ERROR_SUCCESS) err = CheckedPath(newFileName, &to);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
    err = TakeMoveFailure(to);
    if (err != ERROR_SUCCESS) return Fail(err);
    struct stat src = {}, dst = {};
    err = StatPath(from, &src);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (moving != nullptr) {
        // What is moved, and recorded where it goes, is the file meant, never one put at its name.
        const struct stat named = NameItself(from, src);
        if (named.st_dev != moving->st_dev || named.st_ino != moving->st_ino) return Fail(ERROR_FILE_INVALID);
    }
    bool targetExists = ::stat(to.c_str(), &dst) == 0;
    if (targetExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        targetExists = false;  // a rename onto itself (or onto another name of the same file)
    }
    // The error a target that is kept gives: MoveFileExW's, or the one a copy gives.
    const DWORD kept = rule == AtTarget::ReplaceOnly ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    if (targetExists) {
        if (rule == AtTarget::Keep || S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode)) return Fail(kept);
        if (rule == AtTarget::ReplaceOnly && !StillTheAgreedFile(to, agreed)) return Fail(kept);
        if (ModeIsReadOnly(dst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    }
    auto renameStep = [&]() -> DWORD {
        if (rule != AtTarget::Replace) {
            // A target that appears meanwhile, or another than the one agreed to, is kept.
            const DWORD err = RenameOverNoOtherFile(from, to, rule == AtTarget::ReplaceOnly ? agreed : nullptr);
            return err == ERROR_FILE_EXISTS ? kept : err;
        }
        if (::rename(from.c_str(), to.c_str()) == 0) return ERROR_SUCCESS;
        if (errno == ENOENT) return MissingFileError(to);
        return ErrnoToWin32(errno);
    };
    // Guards of both records are taken in (device, inode) order so that two opposite moves cannot
    // wait for each other.
    struct Probe {
        dev_t dev;
        ino_t ino;
    };
    std::vector<Probe> probes;
    if (S_ISREG(src.st_mode)) probes.push_back({src.st_dev, src.st_ino});
    if (targetExists) probes.push_back({dst.st_dev, dst.st_ino});
    std::sort(probes.begin(), probes.end(),
              [](const Probe& a, const Probe& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; });
    std::vector<std::pair<int, std::string>> held;
    err = ERROR_SUCCESS;
    for (const auto& probe : probes) {
        int guard = -1;
        std::string record;
        err = ShareProbeBegin(probe.dev, probe.ino, kShareDelete, &guard, &record);
        if (err != ERROR_SUCCESS) break;
        held.emplace_back(guard, record);
    }
    if (err == ERROR_SUCCESS) {
        const struct stat srcName = NameItself(from, src), dstName = NameItself(to, dst);
        TemporaryMove temporary(from, to, srcName, targetExists ? &dstName : nullptr);
        err = temporary.Error();
        if (err == ERROR_SUCCESS && rule == AtTarget::Replace) PlacementStep("move", to);
        if (err == ERROR_SUCCESS) err = renameStep();
        if (err == ERROR_SUCCESS) temporary.Moved();
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) ShareProbeEnd(it->first, it->second);
    if (err == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(src.st_mode)) {
        err = CopyFileImpl(from, to, rule, agreed);
        if (err == ERROR_SUCCESS) {
            if (!DeleteFileW(existingFileName)) {
                DWORD del = GetLastError();
                // A read-only source is moved all the same, as the system's copy-and-delete does.
                if (del == ERROR_ACCESS_DENIED) {
                    ::chmod(from.c_str(), (src.st_mode & 07777) | S_IWUSR);
                    if (DeleteFileW(existingFileName)) return TRUE;
                    del = GetLastError();
                }
                std::string target = to;
                ::unlink(target.c_str());
                err = del;
            }
        }
    }
    // Write-through promises that the move is on disk when the call returns: the folder entries it
    // changed are synced, or a crash can bring back the old name.
    if (err == ERROR_SUCCESS && (flags & MOVEFILE_WRITE_THROUGH)) {
        err = SyncFolder(FolderOf(to));
        if (err == ERROR_SUCCESS && FolderOf(from) != FolderOf(to)) err = SyncFolder(FolderOf(from));
    }
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

}  // namespace

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    return MoveFileImpl(existingFileName, newFileName, flags,
                        (flags & MOVEFILE_REPLACE_EXISTING) ? AtTarget::Replace : AtTarget::Keep, nullptr);
}

BOOL platform::MoveOpenFileEx(HANDLE file, LPCWSTR from, LPCWSTR to, DWORD flags)
{
    auto object = LookupFile(file);
    struct stat open;
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (::fstat(object->fd, &open) != 0) return Fail(ErrnoToWin32(errno));
    return MoveFileImpl(from, to, flags & ~static_cast<DWORD>(MOVEFILE_COPY_ALLOWED),
                        (flags & MOVEFILE_REPLACE_EXISTING) ? AtTarget::Replace : AtTarget::Keep, nullptr, &open);
}

BOOL platform::MoveFileReplacingOnly(LPCWSTR from, LPCWSTR to, const FileIdentity* replacing, DWORD flags)
{
    return MoveFileImpl(from, to, flags & ~static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING), AtTarget::ReplaceOnly,
                        replacing);
}

BOOL platform::CopyFileReplacingOnly(LPCWSTR from, LPCWSTR to, const FileIdentity* replacing)
{
    std::string source, target;
    DWORD err = CheckedPath(from, &source);
    if (err == ERROR_SUCCESS) err = CheckedPath(to, &target);
    if (err == ERROR_SUCCESS) err = CopyFileImpl(source, target, AtTarget::ReplaceOnly, replacing);
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

platform::ChangeRefusal platform::WhyFileCannotBeChanged(LPCWSTR path)
{
    std::string name;
    if (CheckedPath(path, &name) != ERROR_SUCCESS) return ChangeRefusal::kNone;
    // The mark outranks the mode: even the superuser, whom no mode stops, is stopped by it.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        int flags = 0;
        const bool marked =
            ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
        ::close(fd);
        if (marked) return ChangeRefusal::kImmutable;
    }
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
        return ChangeRefusal::kAnotherAccounts;
    return ChangeRefusal::kNone;
}

BOOL platform::GetFileIdentityByHandle(HANDLE file, FileIdentity* identity)
{
    auto object = LookupFile(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (identity == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return IdentityOfOpen(object->fd, identity) ? TRUE : Fail(ErrnoToWin32(errno));
}

BOOL platform::GetFileIdentity(LPCWSTR path, FileIdentity* identity)
{
    std::string name;
    DWORD err = CheckedPath(path, &name);
    if (err != ERROR_SUCCESS || identity == nullptr) return Fail(err != ERROR_SUCCESS ? err : ERROR_INVALID_PARAMETER);
    if (!IdentityAt(name, true, identity)) {
        struct stat st;
        const DWORD why = StatPath(name, &st);
        return Fail(why != ERROR_SUCCESS ? why : ERROR_ACCESS_DENIED);
    }
    return TRUE;
}

BOOLEAN CreateSymbolicLinkW(LPCWSTR symlinkFileName, LPCWSTR targetFileName, DWORD)
{
    std::string link, target;
    DWORD err = CheckedPath(symlinkFileName, &link);
    if (err == ERROR_SUCCESS) err = CheckedPath(targetFileName, &target);
    if (err == ERROR_SUCCESS && ::symlink(target.c_str(), link.c_str()) != 0) {
        err = errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
    }
    if (err != ERROR_SUCCESS) {
        Fail(err);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName)
{
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists)
{
    std::string from, to;
    DWORD err = CheckedPath(existingFileName, &from);
    if (err == ERROR_SUCCESS) err = CheckedPath(newFileName, &to);
    if (err == ERROR_SUCCESS) err = CopyFileImpl(from, to, failIfExists ? AtTarget::Keep : AtTarget::Replace);
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPPROGRESS_ROUTINE, LPVOID, LPBOOL cancel,
                 DWORD copyFlags)
{
    if (cancel && *cancel) return Fail(ERROR_REQUEST_ABORTED);
    return CopyFileW(existingFileName, newFileName, (copyFlags & COPY_FILE_FAIL_IF_EXISTS) ? TRUE : FALSE);
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES)
{
    std::string path;
    DWORD err = CheckedPath(pathName, &path);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (::mkdir(path.c_str(), 0700) == 0) return TRUE;
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(ErrnoToWin32(errno));
}

BOOL RemoveDirectoryW(LPCWSTR pathName)
{
    std::string path;
    DWORD err = CheckedPath(pathName, &path);
    if (err == ERROR_SUCCESS && IsLinkPath(path)) {
        // A link to a folder is removed as the link it is, whatever the folder holds; the folder
        // and its record as a held folder stay. A link to a file is DeleteFileW's.
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return Fail(ERROR_DIRECTORY);
        return ::unlink(path.c_str()) == 0 ? TRUE : Fail(ErrnoToWin32(errno));
    }
    struct stat st;
    if (err == ERROR_SUCCESS) err = StatPath(path, &st);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (::rmdir(path.c_str()) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno));
    ReleaseTemporary(st.st_dev, st.st_ino);
    return TRUE;
}

BOOL platform::CreateHeldTemporaryFolder(LPCWSTR pathName)
{
    std::string path;
    DWORD err = CheckedPath(pathName, &path);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (CreateHeldFolder(path) == 0) return TRUE;
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(ErrnoToWin32(errno));
}

BOOL platform::CreateUnfinishedFile(LPCWSTR pathName, std::u16string* made)
{
    std::string path, name;
    DWORD err = CheckedPath(pathName, &path);
    if (err != ERROR_SUCCESS) return Fail(err);
    if (made == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (CreateUnfinished(path, &name) < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
        return Fail(ErrnoToWin32(errno));
    }
    *made = Wide(name);
    return TRUE;
}

BOOL platform::IsHeldTemporaryFolder(LPCWSTR pathName)
{
    std::string path;
    DWORD err = CheckedPath(pathName, &path);
    if (err != ERROR_SUCCESS) return Fail(err);
    return IsHeldFolder(path) ? TRUE : FALSE;
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData)
{
    std::u16string pattern16;
    std::string folder;
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    {
        // Wildcards are allowed in the last component only.
        std::u16string_view full(fileName);
        auto slash = full.rfind(u'/');
        std::u16string dir16 =
            slash == std::u16string_view::npos ? u"." : std::u16string(full.substr(0, slash == 0 ? 1 : slash));
        pattern16 = std::u16string(slash == std::u16string_view::npos ? full : full.substr(slash + 1));
        DWORD err = CheckedPath(dir16.c_str(), &folder);
        if (err == ERROR_SUCCESS && pattern16.empty()) err = ERROR_FILE_NOT_FOUND;
        for (char16_t c : pattern16) {
            if (err == ERROR_SUCCESS && (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'\\')) {
                err = ERROR_INVALID_NAME;
            }
        }
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return INVALID_HANDLE_VALUE;
        }
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    // The system's old rule: "*.*" matches every name, with or without a dot.
    if (pattern16 == u"*.*") pattern16 = u"*";
    auto object = std::make_shared<FindObject>();
    for (const auto& name : names) {
        std::u16string wide;
        if (!platform::Utf8ToUtf16(name, wide) || !MatchWildcard(pattern16, wide)) continue;
        WIN32_FIND_DATAW data;
        if (FillFindData(folder, name, &data)) object->entries.push_back(data);
    }
    if (object->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = object->entries[0];
    object->next = 1;
    HANDLE h = InsertHandle(object);
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData)
{
    auto object = LookupAs<FindObject>(findFile, Kind::Find);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (object->next >= object->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *findData = object->entries[object->next++];
    return TRUE;
}

BOOL FindClose(HANDLE findFile)
{
    if (!LookupAs<FindObject>(findFile, Kind::Find)) return Fail(ERROR_INVALID_HANDLE);
    RemoveHandle(findFile);
    return TRUE;
}

namespace {

// A folder only its owner, the caller, can enter (not a link): temporary files hold clear
// content, as a Windows user's temporary folder keeps them to that user.
bool IsPrivateFolder(const std::string& folder)
{
    struct stat st;
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The folder made (0700) when missing; a folder of ours that others may enter is closed to them.
// ERROR_SUCCESS when it is private now; otherwise `why` tells what it is (a link, another
// account's...).
DWORD MakePrivateFolder(const std::string& folder, std::string* why = nullptr)
{
    auto refuse = [&](DWORD error, const std::string& text) {
        if (why) *why = folder + " " + text;
        return error;
    };
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(ErrnoToWin32(errno), std::string("cannot be made (") + std::strerror(errno) + ")");
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return refuse(ErrnoToWin32(errno), std::string("cannot be examined (") + std::strerror(errno) + ")");
    const std::string owner = "(its owner is " + std::to_string(st.st_uid) + ", mode " + ModeText(st.st_mode) + ")";
    if (S_ISLNK(st.st_mode)) return refuse(ERROR_ACCESS_DENIED, "is a link " + owner);
    if (!S_ISDIR(st.st_mode)) return refuse(ERROR_ACCESS_DENIED, "is not a folder " + owner);
    if (st.st_uid != ::geteuid()) return refuse(ERROR_ACCESS_DENIED, "is not the user's own " + owner);
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return refuse(ErrnoToWin32(errno), "is open to others and its mode cannot be put right " + owner);
    return IsPrivateFolder(folder) ? ERROR_SUCCESS : refuse(ERROR_ACCESS_DENIED, "is not private " + owner);
}

// Why another account could take what lies at a name in `folder` (a path without links) from the
// user, replacing it or putting a link in its place: `folder` or a folder above it is another
// account's (not the superuser's), or others may write it without the sticky bit that keeps each
// name in it to its owner. Empty when none can.
std::string OpenToOthers(const std::string& folder)
{
    std::vector<std::string> paths{"/"};
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        paths.push_back(folder.substr(0, at));
        if (at == std::string::npos) break;
    }
    for (const std::string& path : paths) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return path + " cannot be examined (" + std::strerror(errno) + ")";
        if (st.st_uid != 0 && st.st_uid != ::geteuid())
            return path + " is another account's (its owner is " + std::to_string(st.st_uid) + ")";
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
            return path + " may be written by other accounts (mode " + ModeText(st.st_mode) + ")";
    }
    return {};
}

// The user's own folder for temporaries where `named` (the value of TMP or TEMP, an existing
// folder) says: the folder itself when it is private, else "kr-<uid>" in it (a shared folder
// such as /tmp), made where missing. Empty where no other account is kept out of it, with `why`
// telling what keeps it open: a "kr-<uid>" of another account's (made first), a link, one others
// could write, or a folder where another account could replace it.
std::string UsersOwnTemporaryFolder(const std::string& named, std::string* why)
{
    char real[PATH_MAX];
    if (!::realpath(named.c_str(), real)) {
        *why = named + " cannot be resolved (" + std::strerror(errno) + ")";
        return {};
    }
    const std::string folder = real;
    if (const std::string open = OpenToOthers(folder); !open.empty()) {
        *why = open;
        return {};
    }
    if (IsPrivateFolder(folder)) return folder;
    const std::string mine = (folder == "/" ? "" : folder) + "/kr-" + std::to_string(::geteuid());
    // The user's own, but one that others could write: what lies in it (a link at a name a
    // temporary takes) may be theirs. One others could only read is closed again.
    struct stat st;
    if (::lstat(mine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) != 0) {
        *why = mine + " has been open to other accounts' writing (mode " + ModeText(st.st_mode) +
               "): what lies in it may be theirs";
        return {};
    }
    if (MakePrivateFolder(mine, why) != ERROR_SUCCESS) return {};
    return mine;
}

// Said once in the process's log for each folder refused: temporaries are looked up often.
void TellTemporaryFolderRefused(int level, const std::string& text)
{
    static std::mutex mutex;
    static std::vector<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(told.begin(), told.end(), text) != told.end()) return;
        told.push_back(text);
    }
    TellTemporaries(level, text);
}

}  // namespace

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer)
{
    std::string folder, refused;
    for (const char* name : {"TMP", "TEMP"}) {
        auto value = LookupEnvironment(name);
        struct stat st;
        if (value && !value->empty() && (*value)[0] == '/' && ::stat(value->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Never a folder another account can read, replace or link into, whoever made it: the
            // platform's own serves instead, so that nobody can stop the user's commands by making
            // the user's folder in a shared one first.
            std::string why;
            folder = UsersOwnTemporaryFolder(*value, &why);
            if (folder.empty()) {
                refused = "The temporary folder that " + std::string(name) + " names (" + *value +
                          ") is not used: " + why + ".";
            }
            break;
        }
    }
    if (folder.empty()) {
        std::filesystem::path cache, dir;
        DWORD err = platform::GetPlatformFolder(platform::PlatformArea::Cache, &cache);
        if (err == ERROR_SUCCESS) err = platform::JoinUnderRoot(cache, std::string_view("tmp"), &dir);
        if (err == ERROR_SUCCESS) err = MakePrivateFolder(dir.string());
        if (err != ERROR_SUCCESS) {
            if (!refused.empty()) {
                TellTemporaryFolderRefused(platform::logging::kError,
                                           refused + " Nor can the platform's own be had (error " +
                                               std::to_string(err) + "): no temporary can be made.");
            }
            SetLastError(err);
            return 0;
        }
        folder = dir.string();
        if (!refused.empty()) {
            TellTemporaryFolderRefused(platform::logging::kWarn,
                                       refused + " Temporaries are made in the platform's own, " + folder + ".");
        }
    }
    if (folder.back() != '/') folder += '/';
    return CopyOut(Wide(folder), buffer, bufferLength);
}

namespace {

// GetTempFileNameW's work, the name given in `*tempFileName`; a name of `limit` characters or more
// is ERROR_BUFFER_OVERFLOW, before any file is made.
UINT MakeTempFileName(LPCWSTR pathName, LPCWSTR prefix, UINT unique, std::u16string* tempFileName, std::size_t limit)
{
    std::string folder;
    DWORD err = CheckedPath(pathName, &folder);
    if (err != ERROR_SUCCESS || tempFileName == nullptr) {
        SetLastError(err != ERROR_SUCCESS ? err : ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string pre = prefix ? std::u16string(prefix).substr(0, 3) : std::u16string();
    for (char16_t c : pre) {
        if (c == u'/' || c == u'\\' || c == u'.' || c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' ||
            c == u'?' || c == u'*') {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    std::u16string base = Wide(folder);
    if (base.back() != u'/') base += u'/';
    base += pre;
    auto nameFor = [&](UINT number) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%X", number & 0xFFFFu);
        return base + Wide(hex) + u".tmp";
    };
    auto emit = [&](const std::u16string& name) -> bool {
        if (name.size() >= limit) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return false;
        }
        *tempFileName = name;
        return true;
    };
    if (unique != 0) {
        if (!emit(nameFor(unique))) return 0;
        SetLastError(ERROR_SUCCESS);
        return unique & 0xFFFFu;
    }
    // A random place to start from, so that the next name cannot be guessed from the time; the
    // exclusive creation below is what makes the name ours.
    UINT start = 0;
    if (::getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        start = static_cast<UINT>((now.tv_nsec / 1000) ^ ::getpid());
    }
    start &= 0xFFFFu;
    for (UINT i = 0; i < 0x10000u; ++i) {
        UINT number = (start + i) & 0xFFFFu;
        if (number == 0) continue;
        std::u16string name = nameFor(number);
        if (name.size() >= limit) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        std::string utf8;
        platform::Utf16ToUtf8(name, utf8);
        // Held from the start, so that no sweep takes it for one whose process has gone.
        int fd = CreateHeldTemporary(utf8);
        if (fd >= 0) {
            emit(name);
            SetLastError(ERROR_SUCCESS);
            return number;
        }
        if (errno != EEXIST) {
            SetLastError(ErrnoToWin32(errno));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

}  // namespace

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR tempFileName)
{
    if (tempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name;
    const UINT number = MakeTempFileName(pathName, prefix, unique, &name, MAX_PATH);
    if (number != 0) std::copy(name.c_str(), name.c_str() + name.size() + 1, tempFileName);
    return number;
}

UINT platform::TempFileName(LPCWSTR pathName, LPCWSTR prefix, UINT unique, std::u16string* tempFileName)
{
    return MakeTempFileName(pathName, prefix, unique, tempFileName, std::u16string::npos);
}

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer)
{
    WCHAR wide[4096];
    DWORD n = GetTempPathW(4096, wide);
    if (n == 0 || n >= 4096) return 0;
    int needed = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return 0;
    if (buffer == nullptr || bufferLength <= static_cast<DWORD>(needed)) return static_cast<DWORD>(needed + 1);
    WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(n), buffer, needed, nullptr, nullptr);
    buffer[needed] = 0;
    return static_cast<DWORD>(needed);
}

UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName)
{
    std::u16string path, pre;
    DWORD err = CheckedPathA(pathName, &path);
    if (err == ERROR_SUCCESS && prefix != nullptr && prefix[0] != 0) err = CheckedPathA(prefix, &pre);
    if (err != ERROR_SUCCESS || tempFileName == nullptr) {
        SetLastError(err != ERROR_SUCCESS ? err : ERROR_INVALID_PARAMETER);
        return 0;
    }
    WCHAR wide[MAX_PATH];
    UINT number = GetTempFileNameW(path.c_str(), pre.c_str(), unique, wide);
    if (number == 0) return 0;
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, tempFileName, MAX_PATH, nullptr, nullptr);
    if (n <= 0) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    return number;
}
