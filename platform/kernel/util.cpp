// Text, error and attribute helpers shared by the kernel module; environment and local memory.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/internal.h"

extern char** environ;

namespace platform::kernel {

// Translates an errno value into the Win32 error that callers of this module expect. Several errno
// values share one result, so the mapping can't be reversed. An unlisted value becomes
// ERROR_GEN_FAILURE, so a real failure never turns into ERROR_SUCCESS.
DWORD ErrnoToWin32(int error)
{
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EBUSY:
            return ERROR_BUSY;
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case EIO:
            return ERROR_GEN_FAILURE;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        // What the platform says of a file system that cannot keep what the suite needs there
        // (temporaries it could know again).
        case EMEDIUMTYPE:
            return ERROR_FILE_SYSTEM_LIMITATION;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Checks a UTF-16 path and converts it to UTF-8. Null and empty paths give ERROR_PATH_NOT_FOUND,
// and *out is written only on success, so a caller's string survives a refusal.
DWORD CheckedPath(LPCWSTR path, std::string* out)
{
    if (path == nullptr || path[0] == 0) return ERROR_PATH_NOT_FOUND;
    std::u16string_view view(path);
    for (char16_t c : view) {
        // Backslash is refused with the control characters and wildcards, so paths must arrive
        // here with forward slashes. For example, u"a\\b" gives ERROR_INVALID_NAME, while u"a/b"
        // passes.
        if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*' || c == u'\\') {
            return ERROR_INVALID_NAME;
        }
    }
    std::string utf8;
    if (!Utf16ToUtf8(view, utf8)) return ERROR_NO_UNICODE_TRANSLATION;
    *out = std::move(utf8);
    return ERROR_SUCCESS;
}

// The 8-bit counterpart of CheckedPath, but it only widens the text. The character checks are not
// repeated here; they happen when the result goes through CheckedPath.
DWORD CheckedPathA(LPCSTR path, std::u16string* out)
{
    if (path == nullptr || path[0] == 0) return ERROR_PATH_NOT_FOUND;
    // A path that does not convert is refused: a replacement character would name another file.
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    // The first call only measures. A result of 0 means the conversion failed, and the last error
    // holds the reason.
    if (n <= 0) return GetLastError();
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
    // Because the length was given as -1, n counts the terminator. For "abc" n is 4, so the string
    // is cut back to 3 characters.
    wide.resize(static_cast<std::size_t>(n - 1));
    *out = std::move(wide);
    return ERROR_SUCCESS;
}

// Chooses between the two Win32 "not found" errors for a path already known to be missing:
// ERROR_FILE_NOT_FOUND when the parent directory exists, ERROR_PATH_NOT_FOUND when it doesn't.
DWORD MissingFileError(const std::string& path)
{
    std::filesystem::path p(path);
    std::filesystem::path parent = p.parent_path();
    // A bare name such as "a.txt" has no parent part. It is relative to the current directory, so
    // only the file itself can be missing.
    if (parent.empty()) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

// Follows the Win32 buffer convention. On success it returns the length without the terminator;
// when the buffer is null or too small it writes nothing and returns the size needed with the
// terminator. "abc" with size 3 returns 4, and with size 4 it returns 3.
DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD size)
{
    if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Resolves a folder below the runtime area and makes sure it exists with mode 0700. *out is set
// only when every step succeeded.
DWORD RuntimeFolder(std::string_view relative, std::filesystem::path* out)
{
    std::filesystem::path base;
    DWORD err = GetPlatformFolder(PlatformArea::Runtime, &base);
    if (err != ERROR_SUCCESS) return err;
    std::filesystem::path dir;
    err = JoinUnderRoot(base, relative, &dir);
    if (err != ERROR_SUCCESS) return err;
    std::error_code ec;
    const auto now = std::filesystem::status(dir, ec);
    // The folder is left alone only if it is a directory with exactly 0700. Masking with
    // perms::all ignores the set-id and sticky bits, so 01700 passes while 0750 goes to the repair
    // below.
    if (ec || !std::filesystem::is_directory(now) ||
        (now.permissions() & std::filesystem::perms::all) != std::filesystem::perms::owner_all) {
        // create_directories also makes missing parents, and it reports no error when the
        // directory already exists. The chmod that follows therefore covers both a new folder,
        // whose mode depends on the umask, and an old one with other permissions.
        std::filesystem::create_directories(dir, ec);
        if (ec) return ErrnoToWin32(ec.value());
        ::chmod(dir.c_str(), 0700);
    }
    *out = dir;
    return ERROR_SUCCESS;
}

// A file counts as read-only when nobody may write to it: 0444 is read-only, 0464 is not. Who is
// asking plays no part.
bool ModeIsReadOnly(mode_t mode)
{
    return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

namespace {
constexpr const char* kAttrName = "user.kr.attributes";
// The attributes that a POSIX mode can't express. Both the reader and the writer apply this mask,
// so other bits are neither stored nor reported. FILE_ATTRIBUTE_READONLY is left out because the
// mode already carries that information.
constexpr DWORD kExtraMask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
}  // namespace

DWORD ReadExtraAttributes(const std::string& path)
{
    DWORD value = 0;
    ssize_t n = ::getxattr(path.c_str(), kAttrName, &value, sizeof(value));
    // Every failure, including a missing attribute or a value of another size, reads as "no extra
    // attributes".
    if (n != static_cast<ssize_t>(sizeof(value))) return 0;
    return value & kExtraMask;
}

void WriteExtraAttributes(const std::string& path, DWORD attributes)
{
    // When nothing is left after masking, the stored attribute is removed instead of being written
    // as zero. FILE_ATTRIBUTE_READONLY alone takes that path. ReadExtraAttributes returns 0 either
    // way.
    DWORD value = attributes & kExtraMask;
    if (value == 0) {
        ::removexattr(path.c_str(), kAttrName);
        return;
    }
    ::setxattr(path.c_str(), kAttrName, &value, sizeof(value), 0);  // unsupported file systems drop it
}

// Converts to 100 ns units and shifts from the Unix epoch to the FILETIME epoch. The division
// drops the remainder: 250 ns becomes 2 units.
FILETIME TimespecToFileTime(const struct timespec& ts)
{
    LONGLONG v =
        static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + static_cast<LONGLONG>(kFileTimeUnixEpoch);
    // FILETIME is unsigned. A time before its epoch would wrap to a date far in the future, so it
    // is held at 0.
    if (v < 0) v = 0;
    return UInt64ToFileTime(static_cast<ULONGLONG>(v));
}

struct timespec FileTimeToTimespec(const FILETIME& ft)
{
    LONGLONG v = static_cast<LONGLONG>(FileTimeToUInt64(ft)) - static_cast<LONGLONG>(kFileTimeUnixEpoch);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(v / 10000000);
    ts.tv_nsec = static_cast<long>((v % 10000000) * 100);
    // Times before 1970 give a negative remainder, but tv_nsec must lie in 0 to 999999999. For v =
    // -1 the division gives 0 s and -100 ns, which becomes -1 s and 999999900 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

}  // namespace platform::kernel

using namespace platform::kernel;

// ---------------------------------------------------------------------------------------------
// Local memory: plain heap blocks (fixed; the movable kinds are not needed here).
// ---------------------------------------------------------------------------------------------
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // A request for 0 bytes gets a 1-byte block, so a null return only ever means that memory ran
    // out. LMEM_ZEROINIT is the only flag that is looked at.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Returning null is how Win32 reports success. A null argument is fine, because free ignores it.
HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------------------------
namespace {
// Held while LookupEnvironment walks environ and while SetEnvironmentVariableW changes it, because
// setenv and unsetenv may move the array under a reader.
std::mutex gEnvMutex;

// Folds only A to Z and doesn't depend on the locale. Bytes of non-ASCII UTF-8 characters must
// match exactly.
bool AsciiEqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

namespace platform::kernel {
// Value of an environment variable by the system's rules (exact name, then any letter case).
std::optional<std::string> LookupEnvironment(std::string_view name)
{
    std::lock_guard<std::mutex> lock(gEnvMutex);
    std::string key(name);
    // The value is copied while the lock is held, since the pointer from getenv may become stale
    // after a later setenv.
    if (const char* v = ::getenv(key.c_str())) return std::string(v);
    // Reached only without an exact match, so "Path" finds PATH only when no "Path" exists. If
    // several names differ only in case, the first in environ wins.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (AsciiEqualNoCase(entry.substr(0, eq), name)) return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}
}  // namespace platform::kernel

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    std::string key;
    if (name == nullptr || !platform::Utf16ToUtf8(name, key) || key.empty()) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    auto value = LookupEnvironment(key);
    std::u16string wide;
    if (!value || !platform::Utf8ToUtf16(*value, wide)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // An empty value also returns 0 once the buffer has room for the terminator. Clearing the last
    // error lets callers tell that from a missing variable.
    SetLastError(ERROR_SUCCESS);
    return CopyOut(wide, buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value)
{
    std::string key, text;
    // A name containing '=' is refused because entries are split at their first '=', so it could
    // never be found again.
    if (name == nullptr || !platform::Utf16ToUtf8(name, key) || key.empty() || key.find('=') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (value != nullptr && !platform::Utf16ToUtf8(value, text)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(gEnvMutex);
    // A null value deletes the variable, while an empty string sets it to empty.
    int rc = value == nullptr ? ::unsetenv(key.c_str()) : ::setenv(key.c_str(), text.c_str(), 1);
    if (rc != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// System version
// ---------------------------------------------------------------------------------------------
namespace {
std::mutex gVersionMutex;
bool gVersionSet = false;
DWORD gMajor = 6, gMinor = 1;
}  // namespace

void platform::SetReportedVersion(DWORD major, DWORD minor)
{
    std::lock_guard<std::mutex> lock(gVersionMutex);
    gVersionSet = true;
    gMajor = major;
    gMinor = minor;
}

void platform::ClearReportedVersion()
{
    std::lock_guard<std::mutex> lock(gVersionMutex);
    // The stored numbers stay as they are; GetVersionExW reads them only while the flag is set.
    gVersionSet = false;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info)
{
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A version set through SetReportedVersion comes first, then the environment variable, then
    // this default of 6.1.
    DWORD major = 6, minor = 1;
    {
        std::lock_guard<std::mutex> lock(gVersionMutex);
        if (gVersionSet) {
            major = gMajor;
            minor = gMinor;
        } else if (const char* text = std::getenv("KR_WINDOWS_VERSION")) {
            // "major.minor", digits only; anything else keeps the default.
            char* end = nullptr;
            errno = 0;
            // strtoul would accept leading spaces and a sign, hence the digit check first. If it
            // fails, end stays null and the default is kept.
            const unsigned long a = std::isdigit(static_cast<unsigned char>(*text)) ? std::strtoul(text, &end, 10) : 0;
            if (end && *end == '.' && std::isdigit(static_cast<unsigned char>(end[1]))) {
                const unsigned long b = std::strtoul(end + 1, &end, 10);
                // errno catches overflow in either number, and *end rejects trailing text. "10.0"
                // gives 10 and 0, while "6.1x" keeps the default.
                if (errno == 0 && *end == 0 && a <= 0xFFFF && b <= 0xFFFF) {
                    major = static_cast<DWORD>(a);
                    minor = static_cast<DWORD>(b);
                }
            }
        }
    }
    // The size field belongs to the caller, so it is kept across the memset.
    DWORD size = info->dwOSVersionInfoSize;
    std::memset(info, 0, sizeof(*info));
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = major == 6 && minor == 1 ? 7601 : 0;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    return TRUE;
}
