#include "platform/core_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/core_errors.h"
#include "platform/core_string.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "kr-platform";

bool HasDotParts(const fs::path& p)
{
    for (const auto& part : p) {
        if (part == "." || part == "..") return true;
    }
    return false;
}

// The user's home: HOME when it is an absolute path, else the user database's entry. With neither
// there is none, and no other folder stands in for it: a shared one such as /tmp would put the
// user's state where another account can make or replace it. ERROR_ENVVAR_NOT_FOUND then.
DWORD HomeFolder(fs::path* out)
{
    const char* home = std::getenv("HOME");
    if (home && *home == '/') {
        *out = home;
        return ERROR_SUCCESS;
    }
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        *out = found->pw_dir;
        return ERROR_SUCCESS;
    }
    return ERROR_ENVVAR_NOT_FOUND;
}

// An XDG variable counts only when it holds an absolute path (relative values are ignored).
DWORD XdgFolder(const char* variable, const char* fallbackUnderHome, fs::path* out)
{
    const char* v = std::getenv(variable);
    if (v && *v == '/') {
        *out = v;
        return ERROR_SUCCESS;
    }
    fs::path home;
    if (DWORD e = HomeFolder(&home)) return e;
    *out = home / fallbackUnderHome;
    return ERROR_SUCCESS;
}

// Reads KR_PLATFORM_ROOT: empty path when unset.
DWORD ExplicitRoot(fs::path* out)
{
    const char* v = std::getenv("KR_PLATFORM_ROOT");
    if (!v || !*v) {
        out->clear();
        return ERROR_SUCCESS;
    }
    fs::path p(v);
    if (!p.is_absolute() || HasDotParts(p)) return ERROR_BAD_PATHNAME;
    *out = p;
    return ERROR_SUCCESS;
}

DWORD MakeFolder(const fs::path& p)
{
    std::error_code ec;
    // Asked on every use of a folder: one look when it is already there as it should be.
    const fs::file_status now = fs::status(p, ec);
    if (!ec && fs::is_directory(now) && (now.permissions() & fs::perms::all) == fs::perms::owner_all)
        return ERROR_SUCCESS;
    fs::create_directories(p, ec);
    if (ec) return ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    if (!fs::is_directory(p, ec)) return ERROR_DIRECTORY;
    ::chmod(p.c_str(), 0700);
    return ERROR_SUCCESS;
}

template <typename Ch>
DWORD Join(const fs::path& root, std::basic_string_view<Ch> relative, fs::path* out)
{
    if (!out) return ERROR_INVALID_PARAMETER;
    if (relative.empty()) return ERROR_BAD_PATHNAME;
    fs::path result = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && relative[end] != '/' && relative[end] != '\\') ++end;
        std::basic_string_view<Ch> part = relative.substr(start, end - start);
        bool last = end >= relative.size();
        // A single trailing separator is tolerated ("a/b/"); any other empty part is not.
        if (part.empty() && !(last && start > 0)) return ERROR_BAD_PATHNAME;
        if (!part.empty()) {
            for (Ch c : part) {
                if (c == 0) return ERROR_BAD_PATHNAME;
            }
            std::string narrow;
            if constexpr (sizeof(Ch) == 1) {
                narrow.assign(part.begin(), part.end());
                if (!platform::IsValidUtf8(narrow)) return ERROR_NO_UNICODE_TRANSLATION;
            } else {
                if (!platform::Utf16ToUtf8(std::u16string_view(part.data(), part.size()), narrow))
                    return ERROR_NO_UNICODE_TRANSLATION;
            }
            if (narrow == "." || narrow == "..") return ERROR_BAD_PATHNAME;
            result /= narrow;
        }
        if (last) break;
        start = end + 1;
    }
    *out = result;
    return ERROR_SUCCESS;
}

}  // namespace

namespace platform {

DWORD GetPlatformRoot(fs::path* out)
{
    if (!out) return ERROR_INVALID_PARAMETER;
    fs::path root;
    if (DWORD e = ExplicitRoot(&root)) return e;
    if (root.empty()) {
        if (DWORD e = XdgFolder("XDG_DATA_HOME", ".local/share", &root)) return e;
        root /= kAppFolder;
    }
    *out = root;
    return ERROR_SUCCESS;
}

DWORD GetPlatformFolder(PlatformArea area, fs::path* out)
{
    if (!out) return ERROR_INVALID_PARAMETER;
    fs::path root;
    if (DWORD e = ExplicitRoot(&root)) return e;
    fs::path folder;
    if (!root.empty()) {
        switch (area) {
            case PlatformArea::Config:
                folder = root / "config";
                break;
            case PlatformArea::Data:
                folder = root / "data";
                break;
            case PlatformArea::State:
                folder = root / "state";
                break;
            case PlatformArea::Cache:
                folder = root / "cache";
                break;
            case PlatformArea::Runtime:
                folder = root / "run";
                break;
        }
    } else {
        DWORD e = ERROR_SUCCESS;
        switch (area) {
            case PlatformArea::Config:
                e = XdgFolder("XDG_CONFIG_HOME", ".config", &folder);
                folder /= kAppFolder;
                break;
            case PlatformArea::Data:
                e = XdgFolder("XDG_DATA_HOME", ".local/share", &folder);
                folder /= kAppFolder;
                break;
            case PlatformArea::State:
                e = XdgFolder("XDG_STATE_HOME", ".local/state", &folder);
                folder /= kAppFolder;
                break;
            case PlatformArea::Cache:
                e = XdgFolder("XDG_CACHE_HOME", ".cache", &folder);
                folder /= kAppFolder;
                break;
            case PlatformArea::Runtime: {
                const char* v = std::getenv("XDG_RUNTIME_DIR");
                if (v && *v == '/') {
                    folder = fs::path(v) / kAppFolder;
                } else {
                    e = XdgFolder("XDG_STATE_HOME", ".local/state", &folder);
                    folder = folder / kAppFolder / "run";
                }
                break;
            }
        }
        if (e != ERROR_SUCCESS) return e;
    }
    if (DWORD e = MakeFolder(folder)) return e;
    *out = folder;
    return ERROR_SUCCESS;
}

DWORD JoinUnderRoot(const fs::path& root, std::string_view relative, fs::path* out)
{
    return Join(root, relative, out);
}
DWORD JoinUnderRoot(const fs::path& root, std::u16string_view relative, fs::path* out)
{
    return Join(root, relative, out);
}

}  // namespace platform
