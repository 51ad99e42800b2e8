// The root folder of all platform state.
//
// Every module keeps its state (registry hives, key files, logs, kernel object names...) below
// one root so that a test can give each run a clean world. The root is the environment variable
// KR_PLATFORM_ROOT when it is set and not empty; it must then be an absolute path without "."
// or ".." parts. Otherwise the user's XDG base folders are used, each with a "kr-platform"
// subfolder; one not named by its variable lies below the user's home (HOME, else the user
// database's entry), and where neither tells a home there is no such folder: no shared folder
// ever stands in for it. The variable is read on every call, so a test may change it between
// cases.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core_types.h"

namespace platform {

enum class PlatformArea {
    Config,   // settings: the registry hives  (root/config,  or $XDG_CONFIG_HOME/kr-platform)
    Data,     // user data: protected keys      (root/data,    or $XDG_DATA_HOME/kr-platform)
    State,    // logs, journals                  (root/state,   or $XDG_STATE_HOME/kr-platform)
    Cache,    // re-creatable files             (root/cache,   or $XDG_CACHE_HOME/kr-platform)
    Runtime,  // sockets, locks of live objects (root/run,     or $XDG_RUNTIME_DIR/kr-platform)
};

// The folder of an area, created (mode 0700) when missing. Returns ERROR_SUCCESS, or
// ERROR_BAD_PATHNAME for a KR_PLATFORM_ROOT that is relative or holds "." or "..", or
// ERROR_ENVVAR_NOT_FOUND when the folder would lie below a home that nothing tells, or
// ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED when the folder cannot be made. `out` is set only on
// success.
DWORD GetPlatformFolder(PlatformArea area, std::filesystem::path* out);

// Whether a program has the folders it keeps its state in: the folder of every area is had, made
// where missing, as GetPlatformFolder has it (state first). ERROR_SUCCESS with `reason` (may be
// null) emptied; else the error GetPlatformFolder gives for the first area that fails, with
// `reason` set to a sentence that tells why in words: "There is no folder for the platform's
// state: the user has no home folder (HOME is not set, and the user database has no entry for the
// user id 54321), and XDG_STATE_HOME does not name a folder in its place.", or "The folder for the
// platform's state, /.local/state/kr-platform, cannot be made: /.local cannot be made in /
// (Permission denied)." A program checks this first, and tells the person the reason rather than
// fail later with no word.
DWORD CheckPlatformFolders(std::u16string* reason);

// The root itself (KR_PLATFORM_ROOT, or the XDG data folder's kr-platform subfolder), not created;
// the same errors but those of making it.
DWORD GetPlatformRoot(std::filesystem::path* out);

// Joins `relative` (UTF-8 or UTF-16, '/' separated; '\' also accepted as a separator) below
// `root` and checks that the result stays inside it: empty parts, ".", "..", a leading separator
// and NUL characters are refused with ERROR_BAD_PATHNAME; ill-formed UTF-16 gives
// ERROR_NO_UNICODE_TRANSLATION. Nothing is created. `out` is set only on success.
DWORD JoinUnderRoot(const std::filesystem::path& root, std::string_view relative, std::filesystem::path* out);
DWORD JoinUnderRoot(const std::filesystem::path& root, std::u16string_view relative, std::filesystem::path* out);

}  // namespace platform
