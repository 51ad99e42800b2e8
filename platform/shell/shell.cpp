// Known folders, environment strings, associations, ShellExecute and the browser launch.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/com_base.h"
#include "platform/core_library.h"
#include "platform/shell.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------------------------

enum class Folder { Roaming, Local, LocalLow, Documents };

// Maps the folder to a path below the platform's data area and creates it on demand, so a
// successful call means that the folder exists. Callers need no separate creation step, and must
// expect file system errors even from a mere query.
DWORD FolderPath(Folder folder, std::u16string* out)
{
    std::filesystem::path data, dir;
    DWORD err = platform::GetPlatformFolder(platform::PlatformArea::Data, &data);
    if (err != ERROR_SUCCESS) return err;
    const char* relative = folder == Folder::Roaming     ? "AppData/Roaming"
                           : folder == Folder::Local     ? "AppData/Local"
                           : folder == Folder::Documents ? "Documents"
                                                         : "AppData/LocalLow";
    err = platform::JoinUnderRoot(data, std::string_view(relative), &dir);
    if (err != ERROR_SUCCESS) return err;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A folder that is already there is no error: create_directories leaves the error code clear
    // for it.
    if (ec) return ec.value() == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    ::chmod(dir.c_str(), 0700);
    if (!platform::Utf8ToUtf16(dir.string(), *out)) return ERROR_NO_UNICODE_TRANSLATION;
    return ERROR_SUCCESS;
}

// The create flag is masked off because FolderPath creates the folder in either case. Other flag
// bits stay in the value, so an id that carries one matches no case and is refused.
std::optional<Folder> FolderOfCsidl(int csidl)
{
    switch (csidl & ~CSIDL_FLAG_CREATE) {
        case CSIDL_APPDATA:
            return Folder::Roaming;
        case CSIDL_LOCAL_APPDATA:
            return Folder::Local;
        case CSIDL_PERSONAL:
            return Folder::Documents;
        default:
            return std::nullopt;
    }
}

std::optional<Folder> FolderOfId(const GUID& id)
{
    if (id == FOLDERID_RoamingAppData) return Folder::Roaming;
    if (id == FOLDERID_LocalAppData) return Folder::Local;
    if (id == FOLDERID_LocalAppDataLow) return Folder::LocalLow;
    return std::nullopt;
}

// The copy lies in task memory, and the caller of the exported function releases it with
// CoTaskMemFree. Null means that memory ran out, which the callers turn into E_OUTOFMEMORY.
LPWSTR TaskString(const std::u16string& text)
{
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (p == nullptr) return nullptr;
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return p;
}

std::mutex gModeMutex;
// Has three states: while it is empty the environment variable decides, and a value from
// SetProtectedMode wins over the environment, even when it is false.
std::optional<bool> gProtectedMode;

bool InProtectedMode()
{
    {
        std::lock_guard<std::mutex> lock(gModeMutex);
        if (gProtectedMode) return *gProtectedMode;
    }
    const char* v = std::getenv("KR_BROWSER_PROTECTED_MODE");
    return v != nullptr && std::string(v) == "1";
}

// ---------------------------------------------------------------------------------------------
// Registry look-ups
// ---------------------------------------------------------------------------------------------

struct RegValue {
    DWORD type = REG_NONE;
    std::u16string text;
};

// The string value `name` (null: default) of HKCR\`path`.
std::optional<RegValue> ReadClassValue(const std::u16string& path, LPCWSTR name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<RegValue> result;
    // The first call asks only for the size in bytes, the second reads the data. If the value
    // grows in between, the second call fails and the result stays empty.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        // The extra unit makes up for the rounding down of an odd size: 11 bytes give 5 + 1 = 6
        // units, which hold 12 bytes.
        std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
        DWORD got = size;
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got) ==
            ERROR_SUCCESS) {
            // `got` counts bytes and may include stored terminators. They are stripped because the
            // text is joined into key paths and split into arguments, where an embedded NUL would
            // cut it short.
            buffer.resize(got / sizeof(char16_t));
            while (!buffer.empty() && buffer.back() == 0) buffer.pop_back();
            result = RegValue{type, buffer};
        }
    }
    RegCloseKey(key);
    return result;
}

bool KeyExists(const std::u16string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A single registry key name: text from callers or from stored values must not walk elsewhere.
bool IsKeyPart(std::u16string_view part)
{
    return !part.empty() && part.find(u'\\') == std::u16string_view::npos &&
           part.find(u'/') == std::u16string_view::npos;
}

bool EqualsAscii(std::u16string_view a, std::u16string_view b)
{
    return platform::EqualsNoCase(a, b);
}

// "scheme:" of a URL (two characters at least, so that nothing drive-like counts), lower-cased.
std::optional<std::u16string> UrlScheme(std::u16string_view text)
{
    std::size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos || colon < 2) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char16_t c = text[i];
        bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        // Digits, '+', '-' and '.' count only after the first character: "a1:" is a scheme, "1a:"
        // is not. A slash ends the check as well, so "/a/b:c" is taken for a file.
        bool ok = alpha || (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'));
        if (!ok) return std::nullopt;
    }
    return platform::LowerCase(text.substr(0, colon));
}

// The result includes the dot and comes from the last component alone: "/a/b.tar.gz" gives ".gz",
// "/a.d/file" gives nothing. A name that ends in a dot has no extension either.
std::u16string ExtensionOf(std::u16string_view file)
{
    std::size_t slash = file.rfind(u'/');
    std::u16string_view name = slash == std::u16string_view::npos ? file : file.substr(slash + 1);
    std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == name.size()) return u"";
    return std::u16string(name.substr(dot));
}

// Fills a command template into an argument vector.
std::vector<std::u16string> FillTemplate(const RegValue& command, std::u16string_view file,
                                         std::u16string_view parameters)
{
    std::u16string text = command.text;
    if (command.type == REG_EXPAND_SZ) {
        // The placeholders pass through this step because names that are not defined stay as
        // written. The size counts the terminator, which the resize drops. If the two calls
        // disagree on the size, the unexpanded text is used.
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::u16string expanded(needed, u'\0');
        if (needed > 0 && ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed) == needed) {
            expanded.resize(needed - 1);
            text = expanded;
        }
    }
    std::vector<std::u16string> params;
    if (!parameters.empty()) {
        // Parameters follow the argument rules of later arguments: split behind a dummy program.
        params = platform::SplitCommandLine(u"x " + std::u16string(parameters));
        params.erase(params.begin());
    }
    bool usedFile = false, usedParams = false;
    std::vector<std::u16string> argv;
    // The template is split before its placeholders are filled, so a file name with spaces or
    // quotes stays inside one argument and cannot add others.
    for (const auto& token : platform::SplitCommandLine(text)) {
        // A token that is just %* becomes one argument per parameter. Inside a longer token the
        // parameters are joined with spaces instead: for a and b, "--args=%*" gives the single
        // argument "--args=a b".
        if (token == u"%*") {
            argv.insert(argv.end(), params.begin(), params.end());
            usedParams = true;
            continue;
        }
        std::u16string out;
        for (std::size_t i = 0; i < token.size(); ++i) {
            // A '%' at the very end of a token has no character after it to select a placeholder,
            // so it is plain text.
            if (token[i] != u'%' || i + 1 >= token.size()) {
                out += token[i];
                continue;
            }
            char16_t next = token[i + 1];
            if (next == u'1' || next == u'L' || next == u'l') {
                out += file;
                usedFile = true;
                ++i;
            } else if (next >= u'2' && next <= u'9') {
                // %1 is the file, so %2 is the first parameter: '2' gives index 0 and '9' index 7.
                // A number past the last parameter adds nothing, yet it marks the parameters as
                // used, so they are not appended again at the end.
                std::size_t index = static_cast<std::size_t>(next - u'2');
                if (index < params.size()) out += params[index];
                usedParams = true;
                ++i;
            } else if (next == u'%') {
                out += u'%';
                ++i;
            } else if (next == u'*') {
                for (std::size_t p = 0; p < params.size(); ++p) out += (p ? u" " : u"") + params[p];
                usedParams = true;
                ++i;
            } else {
                // An unknown placeholder stays as written: the '%' is copied here and the
                // character after it on the next turn.
                out += token[i];
            }
        }
        argv.push_back(std::move(out));
    }
    // What the template did not place goes to the end, the file before the parameters: "viewer -q"
    // with file /a and parameter b gives viewer, -q, /a, b.
    if (!argv.empty() && !usedFile) argv.emplace_back(file);
    if (!usedParams) argv.insert(argv.end(), params.begin(), params.end());
    return argv;
}

// The outcome of Resolve. A caller checks `error` first, since `argv` is meant for use only when
// it is ERROR_SUCCESS.
struct Resolution {
    DWORD error = ERROR_SUCCESS;  // ERROR_NO_ASSOCIATION, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER
    std::vector<std::u16string> argv;
    // How the program gets the terminal: a program named itself is started as the suite starts its
    // own; a registered command is lent the terminal only when its registration says it runs on one.
    platform::StartTerminal terminal = platform::StartTerminal::Lent;
};

// Whether the command of `verbKey` (a "shell\<verb>" key) runs on a terminal, as its registration
// says with the value "Terminal" ("true" or "1"), as a desktop entry's key of that name does.
// Any other command is a program of its own windows, which reads nothing on the terminal.
platform::StartTerminal TerminalOf(const std::u16string& verbKey)
{
    const auto value = ReadClassValue(verbKey, platform::kRunsOnTerminalValue);
    const bool yes = value && (EqualsAscii(value->text, u"true") || value->text == u"1");
    return yes ? platform::StartTerminal::Lent : platform::StartTerminal::Withheld;
}

bool IsExecutable(const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to a program counts as one. The regular-file test is needed
    // because folders usually pass the X_OK check too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Checks the input, finds the class key from the override, the URL scheme or the extension,
// settles the verb and fills that verb's command. Programs and the "openas" verb return before the
// class look-up. Nothing is started here, which lets FindExecutableW and ResolveShellCommand share
// it with ShellExecuteExW.
Resolution Resolve(std::u16string_view file, std::u16string_view verbIn, std::u16string_view parameters,
                   std::u16string_view classOverride)
{
    Resolution r;
    if (file.empty()) {
        r.error = ERROR_FILE_NOT_FOUND;
        return r;
    }
    for (char16_t c : file) {
        if (c < 0x20) {
            r.error = ERROR_INVALID_PARAMETER;
            return r;
        }
    }
    std::u16string verb(verbIn);
    // The verb is joined into a key path below, so one that holds a separator must be refused
    // first. An empty verb passes, because the class's default is looked up for it later.
    if (!verb.empty() && !IsKeyPart(verb)) {
        r.error = ERROR_NO_ASSOCIATION;
        return r;
    }
    std::u16string progId;
    auto scheme = UrlScheme(file);
    // A class given by the caller outranks both the scheme and the extension, so even a URL is
    // then opened by that class.
    if (!classOverride.empty()) {
        if (!IsKeyPart(classOverride)) {
            r.error = ERROR_NO_ASSOCIATION;
            return r;
        }
        progId = classOverride;
    } else if (scheme) {
        // A scheme counts as registered when its class key has this value. Its presence is enough;
        // the text may be empty.
        if (!ReadClassValue(*scheme, u"URL Protocol")) {
            r.error = ERROR_NO_ASSOCIATION;
            return r;
        }
        progId = *scheme;
    } else {
        std::string path;
        if (!platform::Utf16ToUtf8(file, path)) {
            r.error = ERROR_NO_UNICODE_TRANSLATION;
            return r;
        }
        std::u16string ext = ExtensionOf(file);
        bool isExe = EqualsAscii(ext, u".exe");
        bool exists = ::access(path.c_str(), F_OK) == 0;
        // A name with no slash, no extension and no such file in the current folder is taken for a
        // program to be found elsewhere: "tool" resolves to the vector {"tool"}. A missing
        // "dir/tool" goes on to ERROR_FILE_NOT_FOUND.
        bool onPath = file.find(u'/') == std::u16string_view::npos;
        // A program: started itself with the parameters.
        if ((isExe || (ext.empty() && (IsExecutable(path) || (onPath && !exists)))) &&
            (verb.empty() || EqualsAscii(verb, u"open") || EqualsAscii(verb, u"runas"))) {
            r.argv.emplace_back(file);
            if (!parameters.empty()) {
                auto params = platform::SplitCommandLine(u"x " + std::u16string(parameters));
                r.argv.insert(r.argv.end(), params.begin() + 1, params.end());
            }
            return r;
        }
        if (!exists) {
            r.error = ERROR_FILE_NOT_FOUND;
            return r;
        }
        // The shell's own verb for any file: its Open With dialog, which the system runs as this
        // command.
        if (EqualsAscii(verb, u"openas")) {
            WCHAR buffer[4096];
            // A buffer that is too small makes the call return the size needed, so a result of
            // 4096 or more means that the buffer holds no path. As on failure, the name is then
            // passed on as given.
            DWORD n = GetFullPathNameW(std::u16string(file).c_str(), 4096, buffer, nullptr);
            r.argv = {u"rundll32.exe", u"shell32.dll,", u"OpenAs_RunDLL",
                      n > 0 && n < 4096 ? std::u16string(buffer, n) : std::u16string(file)};
            return r;
        }
        if (ext.empty()) {
            r.error = ERROR_NO_ASSOCIATION;
            return r;
        }
        // The default value of the extension's key names the class that holds its verbs. It is
        // followed only when it is a single key name and that key exists; a stale entry falls back
        // to the extension's own key.
        auto type = ReadClassValue(ext, nullptr);
        if (type && IsKeyPart(type->text) && KeyExists(type->text)) {
            progId = type->text;
        } else {
            progId = ext;  // verbs may sit on the extension's own key
        }
    }
    if (verb.empty()) {
        // The default value of the class's "shell" key names the default verb. Without a usable
        // one the verb is "open".
        auto defaultVerb = ReadClassValue(progId + u"\\shell", nullptr);
        verb = defaultVerb && IsKeyPart(defaultVerb->text) ? defaultVerb->text : u"open";
    }
    auto command = ReadClassValue(progId + u"\\shell\\" + verb + u"\\command", nullptr);
    if (!command || command->text.empty()) {
        r.error = ERROR_NO_ASSOCIATION;
        return r;
    }
    r.terminal = TerminalOf(progId + u"\\shell\\" + verb);
    // Documents are named by their full path, as the system hands them over; a relative name could
    // otherwise reach the program looking like an option.
    std::u16string target(file);
    // URLs and targets with a class override are left as they are: a full path would put the
    // current folder in front of text that may be no file name.
    if (!scheme && classOverride.empty() && !target.empty() && target[0] != u'/') {
        WCHAR buffer[4096];
        DWORD n = GetFullPathNameW(target.c_str(), 4096, buffer, nullptr);
        if (n > 0 && n < 4096) target.assign(buffer, n);
    }
    r.argv = FillTemplate(*command, target, parameters);
    if (r.argv.empty() || r.argv[0].empty()) {
        r.argv.clear();
        r.error = ERROR_NO_ASSOCIATION;
    }
    return r;
}

// Values up to 32 mean failure to callers of ShellExecute. Several errors share SE_ERR_FNF, so the
// last error set by ShellExecuteExW tells more than this code does.
INT_PTR ShellErrorOf(DWORD err)
{
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
            return SE_ERR_FNF;
        case ERROR_PATH_NOT_FOUND:
            return SE_ERR_PNF;
        case ERROR_ACCESS_DENIED:
            return SE_ERR_ACCESSDENIED;
        case ERROR_NOT_ENOUGH_MEMORY:
            return SE_ERR_OOM;
        case ERROR_NO_ASSOCIATION:
            return SE_ERR_NOASSOC;
        default:
            return SE_ERR_FNF;
    }
}

// Starts or journals a resolved vector. Returns ERROR_SUCCESS with the process (or null when
// journaled) in `process`.
DWORD Launch(const std::vector<std::u16string>& argv, std::u16string_view source, std::u16string_view verb,
             std::u16string_view file, std::u16string_view directory, platform::StartTerminal terminal, HANDLE* process)
{
    *process = nullptr;
    if (platform::GetLaunchJournalMode() != platform::LaunchJournalMode::Off) {
        platform::LaunchRecord record;
        record.source = source;
        record.verb = verb;
        record.file = file;
        record.directory = directory;
        record.argv = argv;
        return platform::AppendLaunchRecord(record);
    }
    HANDLE h = platform::SpawnProcess(argv, std::u16string(directory), terminal);
    // The error is read at once, before another call can change it.
    if (h == nullptr) return GetLastError();
    *process = h;
    return ERROR_SUCCESS;
}

std::u16string Text(LPCWSTR s)
{
    return s ? std::u16string(s) : std::u16string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------------------------

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path)
{
    if (path == nullptr) return E_INVALIDARG;
    // Emptied before the checks, so that a caller who ignores a failure finds an empty string and
    // not old contents.
    path[0] = 0;
    auto which = FolderOfCsidl(folder);
    if (!which) return E_INVALIDARG;
    std::u16string text;
    DWORD err = FolderPath(*which, &text);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    // The function takes no buffer size; by contract the buffer holds MAX_PATH units. The text may
    // thus have MAX_PATH - 1 at most, which leaves one for the terminator.
    if (text.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
    std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL)
{
    return SUCCEEDED(SHGetFolderPathW(owner, folder, nullptr, SHGFP_TYPE_CURRENT, path)) ? TRUE : FALSE;
}

extern "C" HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path)
{
    if (path == nullptr) return E_INVALIDARG;
    *path = nullptr;
    auto which = FolderOfId(id);
    if (!which) return E_INVALIDARG;
    std::u16string text;
    DWORD err = FolderPath(*which, &text);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    *path = TaskString(text);
    return *path ? S_OK : E_OUTOFMEMORY;
}

extern "C" HRESULT IEIsProtectedModeProcess(BOOL* result)
{
    if (result == nullptr) return E_POINTER;
    *result = InProtectedMode() ? TRUE : FALSE;
    return S_OK;
}

extern "C" HRESULT IEGetWriteableFolderPath(REFGUID folder, LPWSTR* path)
{
    if (path == nullptr) return E_POINTER;
    *path = nullptr;
    // This check comes first, so outside protected mode the answer is E_NOTIMPL whatever folder
    // was asked for.
    if (!InProtectedMode()) return E_NOTIMPL;
    if (folder != FOLDERID_LocalAppDataLow) return E_INVALIDARG;
    std::u16string text;
    DWORD err = FolderPath(Folder::LocalLow, &text);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    *path = TaskString(text);
    return *path ? S_OK : E_OUTOFMEMORY;
}

// Found by name at run time, as callers on systems without them must look them up.
PLATFORM_SYSTEM_EXPORT("shell32.dll", SHGetKnownFolderPath);
PLATFORM_SYSTEM_EXPORT("ieframe.dll", IEIsProtectedModeProcess);
PLATFORM_SYSTEM_EXPORT("ieframe.dll", IEGetWriteableFolderPath);

void platform::SetProtectedMode(bool on)
{
    std::lock_guard<std::mutex> lock(gModeMutex);
    gProtectedMode = on;
}

// From here on the environment variable decides again. Setting the mode to false instead would
// keep overriding it.
void platform::ClearProtectedModeSetting()
{
    std::lock_guard<std::mutex> lock(gModeMutex);
    gProtectedMode.reset();
}

// ---------------------------------------------------------------------------------------------
// Environment strings
// ---------------------------------------------------------------------------------------------

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size)
{
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The environment comes first, so a variable that is set wins over the folders below. The
    // fallback names are compared in upper case, so "%AppData%" finds its folder too. An empty
    // optional means undefined, which is not the same as an empty value.
    auto lookup = [](const std::u16string& name) -> std::optional<std::u16string> {
        DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
        if (n > 0) {
            // The size query counts the terminator but the second call does not, so the resize
            // trims the string to the text itself.
            std::u16string value(n, u'\0');
            DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
            value.resize(got);
            return value;
        }
        std::u16string upper = platform::UpperCase(name);
        std::u16string folder;
        // FolderPath creates the folder, so expanding this name can change the file system.
        if (upper == u"APPDATA" && FolderPath(Folder::Roaming, &folder) == ERROR_SUCCESS) return folder;
        if (upper == u"LOCALAPPDATA" && FolderPath(Folder::Local, &folder) == ERROR_SUCCESS) return folder;
        if (upper == u"TEMP" || upper == u"TMP") {
            WCHAR buffer[4096];
            DWORD len = GetTempPathW(4096, buffer);
            if (len > 0 && len < 4096) {
                std::u16string temp(buffer, len);
                // The trailing slash goes, so that "%TEMP%/x" does not come out with two. A bare
                // "/" is kept.
                if (temp.size() > 1 && temp.back() == u'/') temp.pop_back();
                return temp;
            }
        }
        if (upper == u"USERPROFILE") {
            DWORD h = GetEnvironmentVariableW(u"HOME", nullptr, 0);
            if (h > 0) {
                std::u16string home(h, u'\0');
                home.resize(GetEnvironmentVariableW(u"HOME", home.data(), h));
                return home;
            }
        }
        return std::nullopt;
    };
    std::u16string in(source), out;
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] == u'%') {
            std::size_t end = in.find(u'%', i + 1);
            // Two '%' in a row enclose no name. The first is copied and the scan moves on by one,
            // so a lone "%%" comes out unchanged and FillTemplate can still turn it into one '%'.
            if (end != std::u16string::npos && end > i + 1) {
                auto value = lookup(in.substr(i + 1, end - i - 1));
                if (value) {
                    out += *value;
                    i = end + 1;
                    continue;
                }
                // Undefined: the text stays, and the closing '%' may open the next name.
                out += in.substr(i, end - i);
                // With A undefined and B set, "%A%B%" keeps "%A" and then expands "%B%".
                i = end;
                continue;
            }
        }
        out += in[i++];
    }
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    // A buffer that is too small is left untouched, and the result is the size needed either way.
    // The caller has to compare it with its own size; a null destination just asks for that size.
    if (destination != nullptr && size >= needed) {
        std::memcpy(destination, out.c_str(), needed * sizeof(char16_t));
    }
    return needed;
}

// ---------------------------------------------------------------------------------------------
// Launching
// ---------------------------------------------------------------------------------------------

namespace {

// Counts the RunHooks calls active on this thread. A hook may itself call ShellExecuteExW, which
// offers the new request to the hooks again. At depth 4 they are passed over and the request is
// resolved in the ordinary way, which ends the recursion.
thread_local int tHookDepth = 0;

// Offers the request to the registered hooks. True when one of them handled it.
bool RunHooks(LPSHELLEXECUTEINFOW info)
{
    if (tHookDepth >= 4) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::kShellExecuteHooksKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    // The class ids are collected and the key is closed before the first hook runs, so a hook that
    // changes the registry does not disturb the enumeration.
    std::vector<CLSID> classes;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        LSTATUS rc = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        CLSID clsid;
        // A hook is registered by the name of the value, which holds its class id; the data is not
        // read. Names that are no GUID are skipped.
        if (platform::GuidFromString(std::u16string_view(name, length), &clsid)) classes.push_back(clsid);
    }
    RegCloseKey(key);
    if (classes.empty()) return false;
    // This fails when the thread already uses another threading model, and the hooks are tried all
    // the same. Only a successful call, S_FALSE included, may be balanced by CoUninitialize below.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool handled = false;
    ++tHookDepth;
    for (const CLSID& clsid : classes) {
        IShellExecuteHookW* hook = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExecuteHookW,
                                    reinterpret_cast<void**>(&hook))) ||
            hook == nullptr) {
            continue;
        }
        HRESULT hr = hook->Execute(info);
        hook->Release();
        // Only S_OK means handled. S_FALSE and errors alike pass the request on to the next hook.
        if (hr == S_OK) {
            handled = true;
            break;
        }
    }
    --tHookDepth;
    if (SUCCEEDED(init)) CoUninitialize();
    return handled;
}

}  // namespace

// The hooks see the request first, then Resolve finds the argument vector and Launch starts or
// journals it. Failures of the later steps go through `fail`, which sets hInstApp and the last
// error together, so callers may look at either.
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info)
{
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    auto fail = [&](DWORD err) {
        info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(ShellErrorOf(err)));
        SetLastError(err);
        return FALSE;
    };
    if (RunHooks(info)) {
        // A hook that handled the request reports the outcome in hInstApp itself, where a value
        // above 32 means success. Otherwise its value is left for the caller and the last error
        // becomes ERROR_CANCELLED.
        if (reinterpret_cast<INT_PTR>(info->hInstApp) > 32) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    if (info->lpFile == nullptr || info->lpFile[0] == 0) return fail(ERROR_FILE_NOT_FOUND);
    std::u16string verb = Text(info->lpVerb);
    // lpClass counts only when the mask says so; without the flag the field may hold anything and
    // must not be read.
    std::u16string cls = (info->fMask & SEE_MASK_CLASSNAME) ? Text(info->lpClass) : std::u16string();
    Resolution r = Resolve(info->lpFile, verb, Text(info->lpParameters), cls);
    if (r.error != ERROR_SUCCESS) return fail(r.error);
    HANDLE process = nullptr;
    DWORD err = Launch(r.argv, u"ShellExecuteExW", verb, info->lpFile, Text(info->lpDirectory), r.terminal, &process);
    if (err != ERROR_SUCCESS) return fail(err);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_LAUNCHED));
    // The handle is null when the launch was only journaled. The caller gets it only on request
    // and must then close it; otherwise it is closed here, which does not end the process.
    if (process != nullptr) {
        if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
            info->hProcess = process;
        } else {
            CloseHandle(process);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The mask stays 0, so there is no class override and no process handle for the caller to close.
// Success or failure is read from hInstApp, which is why the BOOL is dropped.
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show)
{
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.hwnd = owner;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = directory;
    info.nShow = show;
    ShellExecuteExW(&info);
    return info.hInstApp;
}

HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show)
{
    auto wide = [](LPCSTR s, std::u16string* out) -> bool {
        // A null argument succeeds without output. The final call passes null on again, so the
        // wide function can tell it from an empty string.
        if (s == nullptr) return true;
        if (s[0] == 0) {
            out->clear();
            return true;
        }
        // Text that does not convert is refused rather than launched as something else.
        int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
        if (n <= 0) return false;
        // The length -1 makes the call count the terminator, so n includes it and it is popped
        // after the conversion.
        out->assign(static_cast<std::size_t>(n), u'\0');
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, -1, out->data(), n);
        out->pop_back();
        return true;
    };
    std::u16string v, f, p, d;
    if (!wide(verb, &v) || !wide(file, &f) || !wide(parameters, &p) || !wide(directory, &d)) {
        return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_FNF));
    }
    return ShellExecuteW(owner, verb ? v.c_str() : nullptr, file ? f.c_str() : nullptr,
                         parameters ? p.c_str() : nullptr, directory ? d.c_str() : nullptr, show);
}

// Resolves the file for the verb "open" without starting anything and reports the first argument.
// For a document that is the program of its registered command; for a program it is the name as
// given. The result buffer must hold MAX_PATH units.
HINSTANCE FindExecutableW(LPCWSTR file, LPCWSTR, LPWSTR result)
{
    auto code = [](INT_PTR v) { return reinterpret_cast<HINSTANCE>(v); };
    if (result != nullptr) result[0] = 0;
    if (file == nullptr || result == nullptr) return code(SE_ERR_FNF);
    Resolution r = Resolve(file, u"open", u"", u"");
    if (r.error != ERROR_SUCCESS) return code(ShellErrorOf(r.error));
    const std::u16string& program = r.argv[0];
    if (program.size() >= MAX_PATH) return code(SE_ERR_OOM);
    std::memcpy(result, program.c_str(), (program.size() + 1) * sizeof(char16_t));
    return code(SE_ERR_LAUNCHED);
}

int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*)
{
    if (path == nullptr || path[0] != u'/') return ERROR_BAD_PATHNAME;
    DWORD attrs = GetFileAttributesW(path);
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    }
    // Still the error of GetFileAttributesW above, so no other call may come in between. An
    // invalid name is reported as such here, before a single folder is made.
    if (GetLastError() == ERROR_INVALID_NAME) return ERROR_INVALID_NAME;
    std::u16string full(path);
    while (full.size() > 1 && full.back() == u'/') full.pop_back();
    // Create each missing folder from the top down.
    for (std::size_t pos = full.find(u'/', 1);; pos = full.find(u'/', pos + 1)) {
        // "/a/b/c" gives "/a", "/a/b" and at last the whole path, when no further slash is found.
        // The search starts at index 1 to step over the root.
        std::u16string part = full.substr(0, pos == std::u16string::npos ? full.size() : pos);
        if (!CreateDirectoryW(part.c_str(), nullptr)) {
            DWORD err = GetLastError();
            // Existing upper folders are the normal case, and another process may create one at
            // the same moment. What exists must be a folder, though, or nothing can be made below
            // it.
            if (err != ERROR_ALREADY_EXISTS) return static_cast<int>(err);
            DWORD partAttrs = GetFileAttributesW(part.c_str());
            // INVALID_FILE_ATTRIBUTES has all bits set and so passes the directory test, hence the
            // second condition.
            if (!(partAttrs & FILE_ATTRIBUTE_DIRECTORY) || partAttrs == INVALID_FILE_ATTRIBUTES) {
                return ERROR_PATH_NOT_FOUND;
            }
        }
        if (pos == std::u16string::npos) break;
    }
    return ERROR_SUCCESS;
}

// Writes *argv only on success. With a null argv it just tests whether the command resolves.
DWORD platform::ResolveShellCommand(std::u16string_view file, std::u16string_view verb, std::u16string_view parameters,
                                    std::vector<std::u16string>* argv)
{
    Resolution r = Resolve(file, verb, parameters, u"");
    if (r.error == ERROR_SUCCESS && argv) *argv = std::move(r.argv);
    return r.error;
}

DWORD platform::OpenUrlInBrowser(std::u16string_view url)
{
    HANDLE process = nullptr;
    const DWORD err = OpenUrlInBrowser(url, &process);
    if (process != nullptr) CloseHandle(process);
    return err;
}

DWORD platform::OpenUrlInBrowser(std::u16string_view url, HANDLE* process)
{
    *process = nullptr;
    auto scheme = UrlScheme(url);
    if (!scheme) return ERROR_INVALID_PARAMETER;
    // A well-formed scheme other than these two is denied, while text without a scheme is an
    // invalid parameter, so callers can tell the cases apart.
    if (*scheme != u"http" && *scheme != u"https") return ERROR_ACCESS_DENIED;
    std::u16string_view rest = url.substr(scheme->size() + 1);
    if (rest.substr(0, 2) != u"//" || rest.size() <= 2 || rest[2] == u'/') return ERROR_INVALID_PARAMETER;
    for (char16_t c : url) {
        if (c <= 0x20 || c == 0x7F) return ERROR_INVALID_PARAMETER;
    }
    // The browser: the open command of the .htm type, else of the http scheme.
    std::optional<RegValue> command;
    // Follows the command that is chosen, because TerminalOf must read the terminal setting from
    // the same verb key that supplied the command.
    std::u16string verbKey;
    auto htmType = ReadClassValue(u".htm", nullptr);
    if (htmType && IsKeyPart(htmType->text)) {
        verbKey = htmType->text + u"\\shell\\open";
        command = ReadClassValue(verbKey + u"\\command", nullptr);
    }
    if (!command || command->text.empty()) {
        verbKey = u"http\\shell\\open";
        command = ReadClassValue(verbKey + u"\\command", nullptr);
    }
    if (!command || command->text.empty()) return ERROR_NO_ASSOCIATION;
    std::vector<std::u16string> argv = FillTemplate(*command, url, u"");
    if (argv.empty() || argv[0].empty()) return ERROR_NO_ASSOCIATION;
    return Launch(argv, u"OpenUrlInBrowser", u"open", url, u"", TerminalOf(verbKey), process);
}

// ---------------------------------------------------------------------------------------------
// File operations
// ---------------------------------------------------------------------------------------------
namespace {

// Each name ends in a NUL and an empty name ends the list: "a\0b\0\0" gives a and b. The caller
// must supply the second NUL, or the loop reads past the end.
std::vector<std::u16string> NameList(LPCWSTR list)
{
    std::vector<std::u16string> names;
    if (list == nullptr) return names;
    while (*list) {
        std::u16string name(list);
        list += name.size() + 1;
        names.push_back(std::move(name));
    }
    return names;
}

bool IsFolder(const std::u16string& path)
{
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name.
std::u16string BaseName(const std::u16string& path)
{
    std::u16string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == u'/') trimmed.pop_back();
    std::size_t slash = trimmed.rfind(u'/');
    return slash == std::u16string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Removes the contents before the folder itself, since RemoveDirectoryW takes only empty folders.
// The first error ends the work, and what was deleted until then stays deleted.
DWORD DeleteTree(const std::u16string& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link goes as a link: neither what a folder link leads to nor a linked file's mode is
        // touched.
        const BOOL removed =
            (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
        return removed ? ERROR_SUCCESS : GetLastError();
    }
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
            // DeleteFileW refuses read-only files, so the attribute is cleared first. If that
            // fails, the delete below reports the error.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + u"/*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::u16string name(data.cFileName);
            // Following "." would recurse without end, and ".." would lead out of the tree being
            // deleted.
            if (name == u"." || name == u"..") continue;
            DWORD err = DeleteTree(path + u"/" + name);
            if (err != ERROR_SUCCESS) {
                FindClose(find);
                return err;
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    return RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
}

// With `replace` an existing target folder is merged: files of the same name are overwritten and
// others stay. Without it, an existing target is an error. CopyFileW takes the opposite sense,
// fail if it exists, hence the swapped TRUE and FALSE.
DWORD CopyTree(const std::u16string& from, const std::u16string& to, bool replace)
{
    if (!IsFolder(from))
        return CopyFileW(from.c_str(), to.c_str(), replace ? FALSE : TRUE) ? ERROR_SUCCESS : GetLastError();
    if (!CreateDirectoryW(to.c_str(), nullptr)) {
        DWORD err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS || !IsFolder(to) || !replace) return err;
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((from + u"/*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    DWORD err = ERROR_SUCCESS;
    do {
        std::u16string name(data.cFileName);
        if (name == u"." || name == u"..") continue;
        err = CopyTree(from + u"/" + name, to + u"/" + name, replace);
    } while (err == ERROR_SUCCESS && FindNextFileW(find, &data));
    FindClose(find);
    return err;
}

DWORD MoveOne(const std::u16string& from, const std::u16string& to, bool replace)
{
    if (IsFolder(from)) {
        // MoveFileExW cannot replace an existing folder, so the target is removed first. Unlike
        // CopyTree, this leaves nothing of the old target's contents.
        if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (!replace) return ERROR_ALREADY_EXISTS;
            DWORD err = DeleteTree(to);
            if (err != ERROR_SUCCESS) return err;
        }
        return MoveFileExW(from.c_str(), to.c_str(), 0) ? ERROR_SUCCESS : GetLastError();
    }
    // A file does not take the place of a folder, even with `replace`.
    if (IsFolder(to)) return ERROR_ALREADY_EXISTS;
    // The copy flag lets a file move to another file system, where a plain rename is impossible.
    DWORD flags = MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0u);
    return MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW op)
{
    if (op == nullptr) return ERROR_INVALID_PARAMETER;
    op->fAnyOperationsAborted = FALSE;
    if (op->fFlags & FOF_MULTIDESTFILES) return ERROR_NOT_SUPPORTED;
    std::vector<std::u16string> sources = NameList(op->pFrom);
    if (sources.empty()) return ERROR_INVALID_PARAMETER;
    // All sources are checked before the first change, so one missing name leaves the others
    // untouched.
    for (const auto& s : sources) {
        if (GetFileAttributesW(s.c_str()) == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
    }
    // No question is put to the user here: the flag that suppresses confirmation is taken as
    // consent to replace existing targets.
    const bool replace = (op->fFlags & FOF_NOCONFIRMATION) != 0;
    if (op->wFunc == FO_DELETE) {
        for (const auto& s : sources) {
            DWORD err = DeleteTree(s);
            if (err != ERROR_SUCCESS) return static_cast<int>(err);
        }
        return 0;
    }
    std::vector<std::u16string> targets = NameList(op->pTo);
    if (targets.size() != 1) return ERROR_INVALID_PARAMETER;
    std::u16string to = targets[0];
    while (to.size() > 1 && to.back() == u'/') to.pop_back();
    if (op->wFunc == FO_RENAME) {
        if (sources.size() != 1) return ERROR_INVALID_PARAMETER;
        return static_cast<int>(MoveOne(sources[0], to, replace));
    }
    if (op->wFunc != FO_MOVE && op->wFunc != FO_COPY) return ERROR_INVALID_PARAMETER;
    // An existing folder receives the sources under their own names; otherwise a single source
    // takes `to` as its new name. "/a/f" copied to an existing folder "/b" becomes "/b/f", and
    // copied to a missing "/b/g" it becomes "/b/g".
    bool intoFolder = IsFolder(to);
    if (!intoFolder) {
        if (sources.size() > 1) {
            // Several sources go into a folder, made when allowed.
            if (!(op->fFlags & FOF_NOCONFIRMMKDIR)) return ERROR_PATH_NOT_FOUND;
            int err = SHCreateDirectoryExW(nullptr, to.c_str(), nullptr);
            if (err != ERROR_SUCCESS) return err;
            intoFolder = true;
        } else {
            std::size_t slash = to.rfind(u'/');
            std::u16string parent = slash == std::u16string::npos || slash == 0 ? u"/" : to.substr(0, slash);
            if (!IsFolder(parent)) {
                if (!(op->fFlags & FOF_NOCONFIRMMKDIR)) return ERROR_PATH_NOT_FOUND;
                int err = SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
                // The parent may have appeared since the check above, so finding it there is no
                // failure.
                if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) return err;
            }
        }
    }
    for (const auto& s : sources) {
        std::u16string target = intoFolder ? to + u"/" + BaseName(s) : to;
        // The first failure ends the loop; sources handled before it stay moved or copied.
        DWORD err = op->wFunc == FO_MOVE ? MoveOne(s, target, replace) : CopyTree(s, target, replace);
        if (err != ERROR_SUCCESS) return static_cast<int>(err);
    }
    return 0;
}
