// The shell-execute hook for Outlook Express: the program itself, the Start menu's e-mail entry,
// mailto: links and .eml files go through the Outlook Express launcher, so that Outlook Express
// always runs hooked; wrapper attachments open in KrFiler2 when the user switched that on.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrResourceLibrary.h"
#include "outlookexpress/OELaunchParameters.h"
#include "platform/core_library.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "shell/KrHookQPTImpl.h"

#define KR_SHELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

HMODULE g_module = nullptr;
HMODULE g_resourceLibrary = nullptr;
UINT g_startAndHookMessage = 0;
// How long the running launcher is given to take a hand-over.
constexpr UINT kHandOverMs = 3000;

enum class Action { kNone, kLauncher, kWrapper };

struct Request {
    HWND owner = nullptr;
    std::u16string file, parameters, verb;
    bool startMenuItem = false;  // an empty file that is the Start menu's e-mail entry
};

HINSTANCE Handled()
{
    return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(33));
}

bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    return KrBase::LoweredString(a) == KrBase::LoweredString(b);
}

bool EndsWith(const std::u16string& text, const std::u16string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::u16string FileNamePart(const std::u16string& file)
{
    // As deep as the file lies: paths have no length limit here.
    std::u16string full(GetFullPathNameW(file.c_str(), 0, nullptr, nullptr), u'\0');
    LPWSTR part = nullptr;
    const DWORD n =
        full.empty() ? 0 : GetFullPathNameW(file.c_str(), static_cast<DWORD>(full.size()), full.data(), &part);
    if (n == 0 || n >= full.size()) return std::u16string();
    return part ? std::u16string(part) : std::u16string();
}

// The Start menu's e-mail entry: the item's display and type names are the shell's own, and the
// default mail client is Outlook Express.
bool IsStartMenuEmail(ULONG mask, void* items)
{
    if (!(mask & SEE_MASK_IDLIST) || !items) return false;
    SHFILEINFOW info{};
    if (!SHGetFileInfoW(static_cast<LPCWSTR>(items), 0, &info, sizeof info,
                        SHGFI_PIDL | SHGFI_DISPLAYNAME | SHGFI_TYPENAME))
        return false;
    const auto shellString = [](const char16_t* module, UINT id) {
        WCHAR text[260] = {};
        HMODULE library = LoadLibraryW(module);
        const int n = library ? LoadStringW(library, id, text, 260) : 0;
        if (library) FreeLibrary(library);
        return std::u16string(text, static_cast<std::size_t>(std::max(n, 0)));
    };
    if (!EqualsIgnoringCase(info.szDisplayName, shellString(u"explorer.exe", 7025))) return false;
    if (!EqualsIgnoringCase(info.szTypeName, shellString(u"shell32.dll", 9407))) return false;
    std::u16string client = KrBase::GetUserRegistryString(u"Software\\Clients\\Mail", u"", 260);
    if (client.empty()) client = KrBase::GetMachineRegistryString(u"Software\\Clients\\Mail", u"", 260);
    return EqualsIgnoringCase(client, u"Outlook Express");
}

std::u16string ProgramPath(const std::u16string& path)
{
    return EndsWith(KrBase::LoweredString(path), u".exe") ? path.substr(0, path.size() - 4) : path;
}

struct Processes {
    bool outlookExpress = false;
    std::vector<DWORD> launchers;
};

// The running Outlook Express and the launchers: only a process whose program is oePath (as
// started here, without its ".exe") is taken for the launcher.
std::optional<Processes> RunningProcesses(const std::u16string& launcherPath)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    Processes found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        const std::u16string name = KrBase::LoweredString(entry.szExeFile);
        if (name == u"msimn.exe" || name == u"msimn") found.outlookExpress = true;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        WCHAR image[4096] = {};
        DWORD size = 4096;
        if (QueryFullProcessImageNameW(process, 0, image, &size)) {
            const std::u16string path(image, size);
            if (path == launcherPath || path == ProgramPath(launcherPath))
                found.launchers.push_back(entry.th32ProcessID);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

// Starts a program with its arguments, each one argument of its own; false when it cannot start.
bool Start(const std::u16string& program, std::vector<std::u16string> arguments)
{
    arguments.insert(arguments.begin(), program);
    std::u16string commandLine = platform::JoinCommandLine(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
}

// Hands the arguments to the running launcher's window; without its window the request goes to
// the shell, never to every window.
bool HandOver(const std::u16string& arguments)
{
    HWND launcher = FindWindowExW(nullptr, nullptr, outlookexpress::kLauncherClass, outlookexpress::kLauncherTitle);
    if (!launcher) return false;
    if (!arguments.empty()) {
        COPYDATASTRUCT data{};
        data.dwData = outlookexpress::kOELaunchDataGuard;
        data.cbData = static_cast<DWORD>(arguments.size() * sizeof(char16_t));
        data.lpData = const_cast<char16_t*>(arguments.data());
        // A launcher whose window does not answer (stopped or hung) would hold up the shell for as
        // long: it is given a few seconds, and the request is left to the shell when it has not
        // taken it (should it take it later, it only keeps it for a start request, never sent).
        DWORD_PTR taken = 0;
        if (!SendMessageTimeoutW(launcher, WM_COPYDATA, outlookexpress::kOELaunchGuard, reinterpret_cast<LPARAM>(&data),
                                 SMTO_ABORTIFHUNG, kHandOverMs, &taken))
            return false;
    }
    PostMessageW(launcher, g_startAndHookMessage, 0, 0);
    return true;
}

bool RunLauncher(const std::u16string& arguments)
{
    const std::u16string launcher = KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"oePath", 260);
    // What the launcher cannot take whole is left to the shell rather than cut.
    if (launcher.empty() || arguments.size() > shell::kMaxLaunchArguments) return false;
    const std::optional<Processes> running = RunningProcesses(launcher);
    if (!running) return false;
    if (running->outlookExpress) return !running->launchers.empty() && HandOver(arguments);
    for (DWORD pid : running->launchers) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        const bool ended = process && TerminateProcess(process, 0);
        if (process) CloseHandle(process);
        if (!ended) return false;
    }
    return Start(launcher, arguments.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{arguments});
}

// KrFiler2 at filer2Path, else the one beside this library: never looked for in the working folder
// or PATH.
bool OpenWrapper(const std::u16string& file)
{
    if (KrBase::GetUserRegistryDword(u"Software\\Orvanta\\Postvane", u"EnableGlassvane", 0) == 0) return false;
    std::u16string filer2 = KrBase::GetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", 512);
    if (filer2.empty()) {
        WCHAR module[4096] = {};
        const DWORD n = GetModuleFileNameW(g_module, module, 4096);
        const std::u16string path(module, n < 4096 ? n : 0);
        const std::size_t slash = path.rfind(u'/');
        if (slash == std::u16string::npos) return false;
        filer2 = path.substr(0, slash) + u"/KrFiler2";
    }
    return Start(filer2, {u"open", file});
}

LONG Execute(const Request& request)
{
    std::u16string file = request.file;
    Action action = Action::kNone;
    std::u16string arguments;
    if (file.empty()) {
        if (!request.startMenuItem) return S_FALSE;
        action = Action::kLauncher;
    } else {
        if (file.size() > 2 && file.front() == u'"' && file.back() == u'"') file = file.substr(1, file.size() - 2);
        const std::u16string name = KrBase::LoweredString(FileNamePart(file));
        const std::u16string lowered = KrBase::LoweredString(file);
        if (name == u"msimn.exe" || name == u"msimn") {
            action = Action::kLauncher;
            arguments = request.parameters;
        }
        static const char16_t* const kWrapperEndings[] = {u"_qln.html", u"_qln.htm",  u"_wpr.html",
                                                          u"_wpr.htm",  u"_wpx.html", u"_wpx.htm"};
        if (action == Action::kNone && std::any_of(std::begin(kWrapperEndings), std::end(kWrapperEndings),
                                                   [&](const char16_t* end) { return EndsWith(lowered, end); })) {
            action = Action::kWrapper;
        } else if (action == Action::kNone && file.rfind(u"mailto:", 0) == 0 &&
                   KrBase::GetMachineRegistryString(u"Software\\Classes\\mailto\\shell\\open\\command", u"", 260)
                           .find(u"Outlook Express") != std::u16string::npos) {
            action = Action::kLauncher;
            arguments = u"/mailurl:" + file;
        } else if (action == Action::kNone && EndsWith(file, u".eml")) {
            action = Action::kLauncher;
            arguments = u"/eml:" + file;
        }
        if (action == Action::kNone) return S_FALSE;
        if (!request.parameters.empty() && EqualsIgnoringCase(request.parameters, shell::kPassThroughMarker)) {
            return S_FALSE;
        }
        if (!request.verb.empty() && !EqualsIgnoringCase(request.verb, u"Open") &&
            !EqualsIgnoringCase(request.verb, u"opennew")) {
            return S_FALSE;
        }
    }
    const bool done = action == Action::kLauncher ? RunLauncher(arguments) : OpenWrapper(file);
    return done ? S_OK : S_FALSE;
}

std::u16string Wide(LPCSTR text)
{
    return text ? KrBase::WStringFromA(text) : std::u16string();
}

}  // namespace

KR_SHELL_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = static_cast<HMODULE>(instance);
        g_startAndHookMessage = RegisterWindowMessageW(outlookexpress::kStartAndHookOEMessage);
        g_resourceLibrary = LoadResourceLibrary(u"KrHookQPTImplRes.dll", ResourcesInstallDir());
    } else if (reason == DLL_PROCESS_DETACH) {
        if (g_resourceLibrary) FreeLibrary(g_resourceLibrary);
        g_resourceLibrary = nullptr;
    }
    return TRUE;
}

KR_SHELL_EXPORT LONG fnExecuteW(SHELLEXECUTEINFOW* info)
{
    if (!info) return S_FALSE;
    info->hInstApp = Handled();
    try {
        Request request;
        request.owner = info->hwnd;
        request.file = info->lpFile ? info->lpFile : u"";
        request.parameters = info->lpParameters ? info->lpParameters : u"";
        request.verb = info->lpVerb ? info->lpVerb : u"";
        request.startMenuItem = request.file.empty() && IsStartMenuEmail(info->fMask, info->lpIDList);
        return Execute(request);
    } catch (...) {
        return S_FALSE;
    }
}

// The same over 8-bit texts in the ANSI code page; the launcher still gets UTF-16.
KR_SHELL_EXPORT LONG fnExecute(SHELLEXECUTEINFOA* info)
{
    if (!info) return S_FALSE;
    info->hInstApp = Handled();
    try {
        Request request;
        request.owner = info->hwnd;
        request.file = Wide(info->lpFile);
        request.parameters = Wide(info->lpParameters);
        request.verb = Wide(info->lpVerb);
        request.startMenuItem = request.file.empty() && IsStartMenuEmail(info->fMask, info->lpIDList);
        return Execute(request);
    } catch (...) {
        return S_FALSE;
    }
}

PLATFORM_EXPORT_ORDINAL(1, fnExecute);
PLATFORM_EXPORT_ORDINAL(2, fnExecuteW);
