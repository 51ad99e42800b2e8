/*
 * Writes log entries to one file per application and decides which levels each named logger lets
 * through. Callers turn a name into a numeric handle, ask whether a level is enabled and then
 * write; each entry is formatted, optionally captured in memory and appended to the file. One
 * mutex guards all this state, and the methods ending in Locked expect it to be held. Settings
 * come from the registry and are read again at most once a second during normal calls, which is
 * also when a file replaced by another process is noticed. Failures never reach the caller: a line
 * that can't be opened or written for is counted as dropped.
 */
#include "log_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/registry.h"

namespace platform_logging {
namespace {

constexpr char16_t kSettingsKey[] = u"Software\\Orvanta\\KrLogging";
// Each DWORD value here is named after a logger or a dotted prefix of one, and its data is the
// level.
constexpr char16_t kLevelsKey[] = u"Software\\Orvanta\\KrLogging\\Levels";
constexpr auto kRefreshEvery = std::chrono::seconds(1);
// The pause after a failed open or write. Lines arriving during it are dropped at once, so a
// broken folder doesn't cost an open attempt per line.
constexpr auto kRetryEvery = std::chrono::seconds(1);

// Applied to the names in the Levels key and to logger names alike, which makes their comparison
// ignore ASCII case whatever the locale.
std::string AsciiLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Leaves *out alone on every failure. A value of another type or size counts as absent, so callers
// simply keep their defaults.
bool ReadDword(HKEY root, const char16_t* key, const char16_t* name, DWORD* out)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
    DWORD type = 0, value = 0, size = sizeof value;
    LSTATUS st = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return false;
    *out = value;
    return true;
}

bool ReadSetting(const char16_t* name, DWORD* out)
{
    // The user's value wins and the machine's is only a fallback, decided separately for each
    // setting.
    return ReadDword(HKEY_CURRENT_USER, kSettingsKey, name, out) ||
           ReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, name, out);
}

// The DWORD values of the Levels key; the user's entries override the machine's.
void ReadLevels(HKEY root, std::vector<std::pair<std::string, int>>* levels)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, kLevelsKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return;
    // Registry value names have at most 16383 characters, so this holds the longest one plus its
    // terminator.
    std::u16string name(16384, u'\0');
    for (DWORD i = 0;; ++i) {
        // These are set again on every turn because RegEnumValueW overwrites the lengths with what
        // it returned. A short name would otherwise shrink the space for the next one.
        DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, value = 0, size = sizeof value;
        LSTATUS st = RegEnumValueW(k, i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (st == ERROR_NO_MORE_ITEMS) break;
        // An unsuitable value, including one too large for a DWORD, is skipped and the loop goes
        // on with the next index.
        if (st != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) continue;
        std::string utf8;
        if (!platform::Utf16ToUtf8(std::u16string_view(name.data(), nameLen), utf8) || utf8.empty()) continue;
        utf8 = AsciiLower(utf8);
        // The minimum is taken while the value is still unsigned, so 0xFFFFFFFF becomes kDebug and
        // not -1.
        int level = static_cast<int>(std::min<DWORD>(value, platform::logging::kDebug));
        auto it = std::find_if(levels->begin(), levels->end(), [&](auto& p) { return p.first == utf8; });
        if (it != levels->end())
            it->second = level;
        else
            levels->emplace_back(utf8, level);
    }
    RegCloseKey(k);
}

}  // namespace

// Converts strictly first and falls back to the loop below only for malformed UTF-16, so a log
// text is never refused for its content.
std::string LossyUtf8(std::u16string_view in)
{
    std::string out;
    if (platform::Utf16ToUtf8(in, out)) return out;
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair; ++i consumes the second half. D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half of a pair standing alone becomes U+FFFD, written as the bytes EF BF BD.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

// Each name is five characters wide, so the columns after it line up. A level outside the listed
// ones is shown as DEBUG.
const char* LevelName(int level)
{
    switch (level) {
        case platform::logging::kFatal:
            return "FATAL";
        case platform::logging::kError:
            return "ERROR";
        case platform::logging::kWarn:
            return "WARN ";
        case platform::logging::kInfo:
            return "INFO ";
        default:
            return "DEBUG";
    }
}

// One line per entry: continuation lines of a multi-line text are indented, so that a text can
// never pass itself off as an entry of its own.
std::string FormatLine(int level, const std::string& logger, std::string_view text)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so both parts of the stamp belong together.
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    // tm counts years from 1900 and months from 0, hence the additions. The process and thread ids
    // tell apart entries from several writers in one file.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s [%d:%ld] ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, LevelName(level),
                  static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    std::string line = stamp;
    line += logger.empty() ? "-" : logger;
    line += ": ";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Skips the first half of a CR LF pair so that it gives one break. "a\r\nb\n" loses its
        // last newline above and comes out as "a", then a line with four spaces and "b".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\r' || c == '\n') {
            line += "\n    ";
        } else {
            line.push_back(c);
        }
    }
    line.push_back('\n');
    return line;
}

// write may accept only part of the data, so the loop continues from where it stopped. An
// interrupted call is repeated; a return of 0 counts as failure, since it could otherwise loop
// forever.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

LogCore& LogCore::Get()
{
    // Never destroyed: modules may still log while the process exits.
    static LogCore* core = new LogCore();
    return *core;
}

// Returns the known handle for a name or registers a new one. A handle is an index into names_ and
// levels_, and entries are never removed, so it stays valid for the life of the process. Empty
// names and failures give 0.
LONG LogCore::Handle(std::string_view name) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(mu_);
        std::string key(name);
        if (key.empty()) return 0;
        auto it = byName_.find(key);
        if (it != byName_.end()) return it->second;
        // Must come before the name is added: it brings the settings up to date for LevelOfLocked,
        // and its loop expects names_ and levels_ to be equally long.
        RefreshLocked(false);
        const LONG handle = static_cast<LONG>(names_.size());
        names_.push_back(key);
        levels_.push_back(LevelOfLocked(key));
        byName_.emplace(std::move(key), handle);
        return handle;
    } catch (...) {
        return 0;
    }
}

bool LogCore::Enabled(LONG handle, int level) noexcept
{
    try {
        if (level < platform::logging::kFatal || level > platform::logging::kDebug) return false;
        std::lock_guard<std::mutex> lock(mu_);
        RefreshLocked(false);
        // A negative or unknown handle is treated as handle 0, which relies on entry 0 existing.
        // Write does the same.
        const size_t h = handle >= 0 && static_cast<size_t>(handle) < levels_.size() ? static_cast<size_t>(handle) : 0;
        // A higher number means more detail, so a logger set to kDebug passes every level accepted
        // above.
        return levels_[h] >= level;
    } catch (...) {
        return false;
    }
}

void LogCore::Write(LONG handle, int level, std::string_view text) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(mu_);
        const size_t h = handle >= 0 && static_cast<size_t>(handle) < names_.size() ? static_cast<size_t>(handle) : 0;
        const std::string& logger = names_[h];
        // Captured before the append, so a record is kept even when the line can't reach the file.
        if (capturing_) {
            captured_.push_back({static_cast<platform::logging::Level>(level), logger, std::string(text)});
        }
        AppendLocked(FormatLine(level, logger, text));
    } catch (...) {
        // A line that cannot even be formatted is lost; the caller goes on.
    }
}

void LogCore::SetApplication(std::u16string_view name) noexcept
{
    try {
        std::string clean;
        // The name becomes part of a file name, so only ASCII letters, digits, '.', '-' and '_'
        // survive. "My App/1" becomes "MyApp1". Leading dots are removed afterwards.
        for (char c : LossyUtf8(name)) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_') {
                clean.push_back(c);
            }
        }
        while (!clean.empty() && clean.front() == '.') clean.erase(0, 1);
        // When nothing usable is left, the previous name and its file stay in use.
        if (clean.empty()) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (clean == application_) return;
        application_ = clean;
        // The next append then opens the file under the new name. Clearing retryAt_ as well keeps
        // an earlier failure from delaying that.
        CloseLocked();
        retryAt_ = {};
    } catch (...) {
    }
}

void LogCore::StartCapture() noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    capturing_ = true;
}

std::vector<platform::logging::Record> LogCore::TakeCaptured() noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<platform::logging::Record> out;
    // Hands over the records and leaves an empty list. Capturing itself goes on until StopCapture,
    // which throws away whatever hasn't been taken.
    out.swap(captured_);
    return out;
}

void LogCore::StopCapture() noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    capturing_ = false;
    captured_.clear();
}

void LogCore::Reload() noexcept
{
    try {
        std::lock_guard<std::mutex> lock(mu_);
        // Ignores the one-second limit. The retry pause is cleared too, so the next line tries to
        // open the file at once.
        RefreshLocked(true);
        retryAt_ = {};
    } catch (...) {
    }
}

std::uint64_t LogCore::Dropped() noexcept
{
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

// Re-reads the settings, recomputes the cached levels and checks the open file. Without force it
// returns straight away if the last load is less than kRefreshEvery old, which keeps Enabled
// cheap.
void LogCore::RefreshLocked(bool force)
{
    const auto now = Clock::now();
    if (!force && loaded_ && now - loadedAt_ < kRefreshEvery) return;
    loaded_ = true;
    loadedAt_ = now;

    // Starting from a fresh Settings means that a value deleted from the registry goes back to its
    // default. settings_ is replaced only once everything has been read.
    Settings s;
    DWORD v = 0;
    if (ReadSetting(u"Level", &v)) s.defaultLevel = static_cast<int>(std::min<DWORD>(v, platform::logging::kDebug));
    // The level a user picks on the encryption manager's Support page: it has the last word.
    if (ReadSetting(u"CustomLevel", &v))
        s.defaultLevel = v == 0   ? platform::logging::kOff
                         : v == 2 ? platform::logging::kDebug
                                  : platform::logging::kInfo;
    // Has a floor of 4096 bytes, so a tiny value can't cause a rotation on nearly every line.
    if (ReadSetting(u"MaxFileSize", &v)) s.maxFileSize = std::max<DWORD>(v, 4096);
    if (ReadSetting(u"MaxFiles", &v)) s.maxFiles = std::clamp<DWORD>(v, 1, 100);
    // The order matters: ReadLevels replaces entries with the same name, so reading the user's key
    // second lets it win.
    ReadLevels(HKEY_LOCAL_MACHINE, &s.levels);
    ReadLevels(HKEY_CURRENT_USER, &s.levels);
    settings_ = std::move(s);
    for (size_t i = 0; i < names_.size(); ++i) levels_[i] = LevelOfLocked(names_[i]);

    // The file may have been rotated by another process, or the platform root may have changed:
    // reopen by name when the open file is no longer the one the name leads to.
    if (fd_ >= 0) {
        std::filesystem::path folder;
        struct stat byName {
        }, byFd{};
        const bool samePlace =
            platform::logging::GetLogFolder(&folder) == ERROR_SUCCESS && folder / (application_ + ".log") == filePath_;
        // A file is identified by inode and device together, as inode numbers repeat across
        // devices. The stat calls stand first, so the comparison sees only filled structures.
        if (!samePlace || ::stat(filePath_.c_str(), &byName) != 0 || ::fstat(fd_, &byFd) != 0 ||
            byName.st_ino != byFd.st_ino || byName.st_dev != byFd.st_dev) {
            CloseLocked();
        }
    }
}

// The longest matching entry wins, and a match must end at a dot or at the end of the name. With
// "net" and "net.http", the logger "Net.Http.Client" takes the second; "network" matches neither
// and gets the default level.
int LogCore::LevelOfLocked(const std::string& name) const
{
    const std::string lower = AsciiLower(name);
    int level = settings_.defaultLevel;
    size_t best = 0;
    for (const auto& [prefix, l] : settings_.levels) {
        const bool matches =
            lower == prefix || (lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0 &&
                                lower[prefix.size()] == '.');
        if (matches && prefix.size() > best) {
            best = prefix.size();
            level = l;
        }
    }
    return level;
}

bool LogCore::OpenLocked()
{
    std::filesystem::path folder;
    if (platform::logging::GetLogFolder(&folder) != ERROR_SUCCESS) return false;
    filePath_ = folder / (application_ + ".log");
    // O_APPEND puts each write at the current end of the file, so several processes can share it
    // without overwriting each other. O_CLOEXEC keeps the descriptor out of programs started with
    // exec.
    fd_ = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    struct stat st {};
    // Starting from the existing size makes content from earlier runs count towards the rotation
    // limit.
    fileSize_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

// May be called with no file open. filePath_ is kept, because RotateLocked still needs it
// afterwards.
void LogCore::CloseLocked()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fileSize_ = 0;
}

void LogCore::RotateLocked()
{
    CloseLocked();
    const std::string base = filePath_.string();
    // Renames from the oldest down, or each step would overwrite a file not yet moved. With
    // maxFiles = 3, .2 replaces .3, .1 becomes .2, and the current file becomes .1.
    for (unsigned i = settings_.maxFiles; i > 1; --i) {
        ::rename((base + "." + std::to_string(i - 1)).c_str(), (base + "." + std::to_string(i)).c_str());
    }
    ::rename(base.c_str(), (base + ".1").c_str());
}

void LogCore::AppendLocked(const std::string& line)
{
    const auto now = Clock::now();
    RefreshLocked(false);
    // Rotates before the limit is passed: with 4096 allowed and 4000 used, 96 bytes still fit and
    // 100 don't. An empty file is never rotated, so a line above the limit still gets written.
    // After rotation fd_ is -1 and the file is opened again below.
    if (fd_ >= 0 && fileSize_ > 0 && fileSize_ + line.size() > settings_.maxFileSize) RotateLocked();
    if (fd_ < 0) {
        if (now < retryAt_ || !OpenLocked()) {
            // A new pause starts only when an open was really tried. Lines dropped during the
            // pause don't extend it.
            if (now >= retryAt_) retryAt_ = now + kRetryEvery;
            ++dropped_;
            return;
        }
    }
    if (!WriteAll(fd_, line)) {
        // Full disk, removed folder...: this line is lost; try again later.
        ++dropped_;
        CloseLocked();
        // The file is closed and opened again after the pause, which also recreates it if it was
        // removed.
        retryAt_ = now + kRetryEvery;
        return;
    }
    fileSize_ += line.size();
}

}  // namespace platform_logging

namespace platform::logging {

// Returns the "logs" folder below the platform's state area, creating it with mode 0700 if needed.
// *folder is set only on success.
DWORD GetLogFolder(std::filesystem::path* folder)
{
    if (!folder) return ERROR_INVALID_PARAMETER;
    std::filesystem::path state;
    DWORD err = platform::GetPlatformFolder(platform::PlatformArea::State, &state);
    if (err != ERROR_SUCCESS) return err;
    std::filesystem::path logs = state / "logs";
    if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    struct stat st {};
    // mkdir also reports EEXIST when something other than a directory has that name, so the type
    // is checked here.
    if (::stat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    *folder = logs;
    return ERROR_SUCCESS;
}

void StartCapture()
{
    platform_logging::LogCore::Get().StartCapture();
}
std::vector<Record> TakeCaptured()
{
    return platform_logging::LogCore::Get().TakeCaptured();
}
void StopCapture()
{
    platform_logging::LogCore::Get().StopCapture();
}
void ReloadSettings()
{
    platform_logging::LogCore::Get().Reload();
}
std::uint64_t DroppedLineCount()
{
    return platform_logging::LogCore::Get().Dropped();
}

}  // namespace platform::logging
