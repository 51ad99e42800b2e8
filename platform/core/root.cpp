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

using platform::PlatformArea;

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
// user's state where another account can make or replace it. ERROR_ENVVAR_NOT_FOUND then, with
// `why` (when given) telling what was looked at.
DWORD HomeFolder(fs::path* out, std::string* why)
{
    const char* home = std::getenv("HOME");
    if (home && *home == '/') {
        *out = home;
        return ERROR_SUCCESS;
    }
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    const uid_t user = getuid();
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        *out = found->pw_dir;
        return ERROR_SUCCESS;
    }
    if (why) {
        const std::string told = !home    ? "HOME is not set"
                                 : !*home ? "HOME is empty"
                                          : "HOME (\"" + std::string(home) + "\") is not an absolute path";
        const std::string entryText =
            found ? "the user database's entry for the user id " + std::to_string(user) + " names no absolute folder"
                  : "the user database has no entry for the user id " + std::to_string(user);
        *why = "the user has no home folder (" + told + ", and " + entryText + ")";
    }
    return ERROR_ENVVAR_NOT_FOUND;
}

// An XDG variable counts only when it holds an absolute path (relative values are ignored).
DWORD XdgFolder(const char* variable, const char* fallbackUnderHome, fs::path* out, std::string* why = nullptr)
{
    const char* v = std::getenv(variable);
    if (v && *v == '/') {
        *out = v;
        return ERROR_SUCCESS;
    }
    fs::path home;
    if (DWORD e = HomeFolder(&home, why)) return e;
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

// Why `p` could not be made, in words: the first part of it that is missing and the folder in
// which it could not be made, with the system's reason.
std::string WhyNotMade(const fs::path& p, const std::error_code& ec)
{
    fs::path there = p, missing;
    std::error_code ignored;
    while (there.has_relative_path() && !fs::exists(fs::symlink_status(there, ignored))) {
        missing = there;
        there = there.parent_path();
    }
    if (missing.empty()) return ec.message();
    return missing.string() + " cannot be made in " + there.string() + " (" + ec.message() + ")";
}

DWORD MakeFolder(const fs::path& p, std::string* why = nullptr)
{
    std::error_code ec;
    // Asked on every use of a folder: one look when it is already there as it should be.
    const fs::file_status now = fs::status(p, ec);
    if (!ec && fs::is_directory(now) && (now.permissions() & fs::perms::all) == fs::perms::owner_all)
        return ERROR_SUCCESS;
    fs::create_directories(p, ec);
    if (ec) {
        if (why) *why = WhyNotMade(p, ec);
        return ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    }
    if (!fs::is_directory(p, ec)) {
        if (why) *why = "it is there but is not a folder";
        return ERROR_DIRECTORY;
    }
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

// What the folders of the areas hold, as a person is told it.
const char* AreaText(PlatformArea area)
{
    switch (area) {
        case PlatformArea::Config:
            return "settings";
        case PlatformArea::Data:
            return "data";
        case PlatformArea::State:
            return "state";
        case PlatformArea::Cache:
            return "cache";
        case PlatformArea::Runtime:
            return "runtime files";
    }
    return "files";
}

// The folder of an area, made where missing; with `why`, a failure is told in a sentence that
// names the folder, or what should have named it.
DWORD AreaFolder(PlatformArea area, fs::path* out, std::string* why)
{
    const std::string what = AreaText(area);
    fs::path root;
    if (DWORD e = ExplicitRoot(&root)) {
        if (why) {
            const char* told = std::getenv("KR_PLATFORM_ROOT");
            *why = "There is no folder for the platform's " + what + ": KR_PLATFORM_ROOT (\"" +
                   std::string(told ? told : "") + "\") is not an absolute path free of \".\" and \"..\" parts.";
        }
        return e;
    }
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
        std::string noHome;
        const char* unnamed = nullptr;  // what would have named the folder without a home
        switch (area) {
            case PlatformArea::Config:
                unnamed = "XDG_CONFIG_HOME does not name";
                e = XdgFolder("XDG_CONFIG_HOME", ".config", &folder, &noHome);
                folder /= kAppFolder;
                break;
            case PlatformArea::Data:
                unnamed = "XDG_DATA_HOME does not name";
                e = XdgFolder("XDG_DATA_HOME", ".local/share", &folder, &noHome);
                folder /= kAppFolder;
                break;
            case PlatformArea::State:
                unnamed = "XDG_STATE_HOME does not name";
                e = XdgFolder("XDG_STATE_HOME", ".local/state", &folder, &noHome);
                folder /= kAppFolder;
                break;
            case PlatformArea::Cache:
                unnamed = "XDG_CACHE_HOME does not name";
                e = XdgFolder("XDG_CACHE_HOME", ".cache", &folder, &noHome);
                folder /= kAppFolder;
                break;
            case PlatformArea::Runtime: {
                const char* v = std::getenv("XDG_RUNTIME_DIR");
                if (v && *v == '/') {
                    folder = fs::path(v) / kAppFolder;
                } else {
                    unnamed = "neither XDG_RUNTIME_DIR nor XDG_STATE_HOME names";
                    e = XdgFolder("XDG_STATE_HOME", ".local/state", &folder, &noHome);
                    folder = folder / kAppFolder / "run";
                }
                break;
            }
        }
        if (e != ERROR_SUCCESS) {
            if (why) {
                *why = "There is no folder for the platform's " + what + ": " + noHome + ", and " + unnamed +
                       " a folder in its place.";
            }
            return e;
        }
    }
    std::string notMade;
    if (DWORD e = MakeFolder(folder, why ? &notMade : nullptr)) {
        if (why)
            *why =
                "The folder for the platform's " + what + ", " + folder.string() + ", cannot be made: " + notMade + ".";
        return e;
    }
    *out = folder;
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
    return AreaFolder(area, out, nullptr);
}

DWORD CheckPlatformFolders(std::u16string* reason)
{
    // State first: without it nothing of the run is even logged.
    for (const PlatformArea area :
         {PlatformArea::State, PlatformArea::Config, PlatformArea::Data, PlatformArea::Cache, PlatformArea::Runtime}) {
        fs::path folder;
        std::string why;
        if (const DWORD e = AreaFolder(area, &folder, &why)) {
            if (reason) *reason = Utf8ToUtf16Replacing(why);
            return e;
        }
    }
    if (reason) reason->clear();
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
