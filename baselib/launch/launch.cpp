// Starting programs and documents: through the shell with a verb, from a command line, or from a
// registry open-command template.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/core_library.h"

namespace {

// KrScopeLogger::WriteAt sends level 5 out as debug and level 4 as info.
constexpr int kDebug = 5;
constexpr int kInfo = 4;
constexpr char kChannel[] = "KrBaseLib";
// The blank at the end parts the entry point from the quoted path appended to it; without it the
// two would run together into one argument.
constexpr char16_t kOpenAs[] = u"shell32.dll, OpenAs_RunDLL ";

// Asynchronous launches whose thread has not ended yet.
std::mutex g_launchMutex;
std::condition_variable g_launchEnded;
// Guarded by g_launchMutex. The caller raises it before the thread exists, so a wait begun right
// after an asynchronous call already counts that launch.
int g_launches = 0;

// The shell's verdict: above 32 success, 28 (the application did not answer in time) counts too.
bool Launched(std::int64_t result, bool ddeTimeoutCounts)
{
    // With 33 the answer is true and with 31 (no association) false, whatever the flag; 28 is true
    // when ddeTimeoutCounts is set and false otherwise.
    return result > 32 || (ddeTimeoutCounts && result == SE_ERR_DDETIMEOUT);
}

std::int64_t ResultOf(HINSTANCE instance)
{
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(instance));
}

// `info` must be complete, and the strings it points to must live until this returns. The trace
// lines can throw, so both callers sit inside a try block.
bool RunShellExecute(const KrScopeLogger& trace, SHELLEXECUTEINFOW& info)
{
    if (ShellExecuteExW(&info)) {
        trace.WriteAt(kDebug, "ShellExecuteExW succeeded ...");
        return true;
    }
    trace.WriteAt(kDebug, "ShellExecuteExW failed ...");
    KrLog_WriteLastError(trace);
    return false;
}

// Replaces "%1" and "%L" in one argument by the path in a single pass: the inserted path is never
// searched again.
std::u16string Substitute(const std::u16string& argument, const std::u16string& path)
{
    std::u16string out;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        // A "%" at the very end has no next character and is copied as it is. "--in=%L" becomes
        // "--in=" and the path; in "%%1" the first "%" is copied and the "%1" after it replaced.
        if (argument[i] == u'%' && i + 1 < argument.size() && (argument[i + 1] == u'1' || argument[i + 1] == u'L')) {
            out += path;
            ++i;
        } else {
            out.push_back(argument[i]);
        }
    }
    return out;
}

// Checks names that are spliced into a registry path: "KrDoc\shell" would reach another key than
// the one the caller builds. An empty name is refused too, as it would leave an empty step in the
// path.
bool HoldsSeparator(const std::u16string& name)
{
    return name.empty() || name.find_first_of(u"\\/") != std::u16string::npos;
}

}  // namespace

// A failed query gives 0, which the test for "runas" below takes for an old system.
DWORD KrBase::GetWindowsMajorVersion()
{
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExW(&info) ? info.dwMajorVersion : 0;
}

// An asynchronous call answers true once a thread has been started; whether the program started is
// then logged, not returned. A direct call waits for the shell's answer.
bool KrBase::LaunchCommandUsingShell(const std::u16string& file, const std::u16string& parameters,
                                     const std::u16string& verb, bool hidden, bool asynchronous)
{
    KrScopeLogger trace(kChannel, "KrBase::LaunchCommandUsingShell", 5);
    trace.WriteWideAt(kDebug, u"Incoming Command:" + file);
    std::u16string chosen = verb;
    // On major version 5 "runas" is cleared here and becomes "open" on the next line; on 6 it
    // stays. The comparison is exact, so "RunAs" passes unchanged on 5 too.
    if (chosen == u"runas" && GetWindowsMajorVersion() < 6) chosen.clear();
    if (chosen.empty()) chosen = u"open";

    if (asynchronous) {
        trace.WriteAt(kDebug, "Async Request. Setup Thread data for ShellExecute");
        auto data = std::make_unique<KrShellExecuteThreadData>();
        data->verb = chosen;
        data->file = file;
        data->parameters = parameters;
        data->hidden = hidden;
        trace.WriteAt(kDebug, "Create Shell Execute thread in supended mode");
        // The thread gets a plain pointer while `data` stays the owner: if no thread can be
        // started, `data` still frees the block.
        KrShellExecuteThreadData* handedOver = data.get();
        try {
            {
                std::lock_guard<std::mutex> lock(g_launchMutex);
                ++g_launches;
            }
            std::thread([handedOver] {
                ShellExecuteInThreadProc(handedOver);
                std::lock_guard<std::mutex> lock(g_launchMutex);
                --g_launches;
                // Notified with the lock still held, after ShellExecuteInThreadProc has freed its
                // data, so a waiter goes on when the launch is completely over.
                g_launchEnded.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(g_launchMutex);
            --g_launches;
            return false;  // no thread: nothing is launched and the block goes with `data`
        }
        data.release();  // the thread owns it now
        trace.WriteAt(kDebug, "Start Shell Excute Thread");
        trace.WriteAt(kDebug, "Successfully started the Shell Execute Thread");
        return true;
    }

    try {
        trace.WriteAt(kDebug, "Sync Request. Calling ShellExecuteExW directly...");
        SHELLEXECUTEINFOW info{};
        info.cbSize = 60;
        // SEE_MASK_NOASYNC has the shell finish the launch before the call returns, so a caller
        // that ends right afterwards does not cut it short. A hidden launch also suppresses the
        // shell's error boxes.
        info.fMask = SEE_MASK_UNICODE | SEE_MASK_NOASYNC | (hidden ? SEE_MASK_FLAG_NO_UI : 0);
        info.lpVerb = chosen.c_str();
        info.lpFile = file.c_str();
        info.lpParameters = parameters.c_str();
        info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
        return RunShellExecute(trace, info);
    } catch (...) {
        // The log itself may be what failed, so a second failure is swallowed here and the caller
        // gets false.
        try {
            trace.WriteAt(kDebug, "Exception when calling ShellExecuteW");
        } catch (...) {
        }
    }
    return false;
}

void KrBase::WaitForAsynchronousLaunches()
{
    std::unique_lock<std::mutex> lock(g_launchMutex);
    // Returns at once when nothing is pending. There is no time limit: a launch that hangs keeps
    // the caller here.
    g_launchEnded.wait(lock, [] { return g_launches == 0; });
}

DWORD ShellExecuteInThreadProc(KrShellExecuteThreadData* data)
{
    // Owns the block from the first statement on, so each way out frees it, an exception included.
    std::unique_ptr<KrShellExecuteThreadData> owned(data);
    try {
        KrScopeLogger trace(kChannel, "ShellExecuteInThreadProc", 5);
        if (!owned) {
            trace.WriteAt(2, "Invalid Thread Data. Exiting");
            return 1;
        }
        try {
            trace.WriteAt(kDebug, "Getting Thread Data");
            trace.WriteAt(kDebug, "Got Thread Data.");
            trace.WriteAt(kDebug, "Calling ShellExecuteExW ...");
            SHELLEXECUTEINFOW info{};
            info.cbSize = 60;
            info.fMask = SEE_MASK_ASYNCOK | SEE_MASK_UNICODE | (owned->hidden ? SEE_MASK_FLAG_NO_UI : 0);
            info.lpVerb = owned->verb.c_str();
            info.lpFile = owned->file.c_str();
            info.lpParameters = owned->parameters.c_str();
            info.lpDirectory = owned->directory.empty() ? nullptr : owned->directory.c_str();
            info.nShow = owned->hidden ? SW_HIDE : SW_SHOWNORMAL;
            RunShellExecute(trace, info);
        } catch (...) {
            trace.WriteAt(kDebug, "Exception when calling ShellExecuteW");
        }
        trace.WriteAt(kDebug, "Deleting thread data ...");
    } catch (...) {
        // Nobody waits for this thread: a failing log must not take the process down.
    }
    // The result says whether there was data, not whether the program started: a launch the shell
    // refused also gives 0.
    return owned ? 0 : 1;
}

// waitMode 1 waits without limit until the program is idle for input, 2 waits for its end but at
// most 60,000 ms (one minute), and other values do not wait. The outcome of the wait is not looked
// at: true means that the process was created.
bool KrBase::LaunchCommand(const std::u16string& commandLine, int waitMode)
{
    KrScopeLogger trace(kChannel, "KrBase::LaunchCommand", 5);
    trace.WriteAt(kInfo, "Entering...");
    trace.WriteAt(kDebug, "Create process and pass in the command");
    STARTUPINFOW startup{};
    startup.cb = 68;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, so it gets a copy and not the caller's
    // constant string.
    std::u16string writable = commandLine;
    const bool created = CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                        nullptr, nullptr, &startup, &process) != FALSE;
    if (created) {
        trace.WriteAt(kDebug, "Create Process with command successful. Closing handles");
        if (waitMode == 1) {
            WaitForInputIdle(process.hProcess, INFINITE);
        } else if (waitMode == 2) {
            WaitForSingleObject(process.hProcess, 60000);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        trace.WriteAt(kDebug, "Create Process with command failed.");
    }
    trace.WriteAt(kInfo, "Exiting...");
    return created;
}

bool KrBase::LaunchOpenCommand(const std::u16string& commandTemplate, const std::u16string& path, int waitMode)
{
    KrScopeLogger trace(kChannel, "KrBase::LaunchOpenCommand", 5);
    trace.WriteAt(kInfo, "Entering...");
    trace.WriteAt(kDebug, "Expand the command arguments...");
    // Split first, then fill in: a path holding quotes, blanks or placeholders stays one argument
    // exactly as it is, and the program receives the vector without any shell.
    std::vector<std::u16string> arguments = platform::SplitCommandLine(commandTemplate);
    // A template without a placeholder starts the program without the path; nothing appends it.
    for (std::u16string& argument : arguments) argument = Substitute(argument, path);
    trace.WriteAt(kDebug, "Call LaunchCommand() to launch the app");
    // LaunchCommand takes a single string, so the arguments are quoted and joined again. A
    // template that yields no arguments gives false without a launch.
    const bool launched = !arguments.empty() && LaunchCommand(platform::JoinCommandLine(arguments), waitMode);
    trace.WriteAt(kInfo, "Exiting...");
    return launched;
}

bool KrBase::LaunchOpenAsCommand(const std::u16string& path)
{
    KrScopeLogger trace(kChannel, "KrBase::LaunchOpenAsCommand", 5);
    trace.WriteAt(kInfo, "Entering...");
    trace.WriteAt(kDebug, "NormalizeFile Path");
    std::u16string full = NormalizedFilepathFromFilepath(path);
    trace.WriteAt(kDebug, "Call ShellExecute");
    SHELLEXECUTEINFOW info{};
    info.cbSize = 60;
    info.fMask = SEE_MASK_UNICODE | SEE_MASK_NOASYNC;
    info.lpVerb = u"openas";
    info.lpFile = full.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool launched = ShellExecuteExW(&info) != FALSE;
    if (!launched) {
        trace.WriteAt(kDebug, "ShellExecuteExW failed ...");
        KrLog_WriteLastError(trace);
    }
    trace.WriteAt(kInfo, "Exiting...");
    return launched;
}

// Without a verb the shell uses the file type's default one. Failure is read from the returned
// status, 32 or less, which is why the call's own result is not used.
std::int64_t KrBase::ShellExecuteFile(HWND owner, const std::u16string& file, const std::u16string& parameters)
{
    SHELLEXECUTEINFOW info{};
    info.cbSize = 60;
    info.fMask = SEE_MASK_UNICODE | SEE_MASK_NOASYNC;
    info.hwnd = owner;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&info);
    return ResultOf(info.hInstApp);
}

bool KrBase::ShowOpenWithDialog(HWND owner, const std::u16string& file)
{
    std::int64_t result = ShellExecuteFile(owner, file, u"");
    // A missing association alone leads to the chooser; another failure, such as 2 for a missing
    // file, gives false without one.
    if (result == SE_ERR_NOASSOC) {
        result = ShellExecuteFile(owner, u"rundll32.exe", kOpenAs + platform::QuoteArgument(file));
    }
    return Launched(result, true);
}

bool KrBase::OpenFileWithShell(const std::u16string& file)
{
    std::int64_t result = ResultOf(ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result == SE_ERR_NOASSOC) {
        std::u16string parameters = kOpenAs + platform::QuoteArgument(file);
        result = ResultOf(ShellExecuteW(nullptr, nullptr, u"rundll32.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
    }
    return Launched(result, true);
}

bool KrBase::OpenFileWithShellA(const std::string& file)
{
    std::int64_t result = ResultOf(ShellExecuteA(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result == SE_ERR_NOASSOC) {
        std::string parameters = AStringFromW(kOpenAs + platform::QuoteArgument(WStringFromA(file)));
        result = ResultOf(ShellExecuteA(nullptr, nullptr, "rundll32.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
    }
    // Unlike in OpenFileWithShell, a DDE timeout is a failure here: 28 gives false.
    return Launched(result, false);
}

bool KrBase::LaunchHtmlHelp(const std::u16string& parameters)
{
    return LaunchHtmlHelpInFolder(parameters, u"");
}

bool KrBase::LaunchHtmlHelpInFolder(const std::u16string& parameters, const std::u16string& folder)
{
    // The viewer of the system folder by its full path, never one found by a search, and the help
    // text as its one argument: an installation folder with blanks reaches it whole.
    char16_t system[1024] = {};
    const UINT length = GetSystemDirectoryW(system, 1024);
    const std::u16string viewer = std::u16string(system, length) + u"/hh.exe";
    std::u16string commandLine = platform::JoinCommandLine({viewer, parameters});
    STARTUPINFOW startup{};
    startup.cb = 68;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(viewer.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
        // Kept before the log is touched, since logging may change the thread's last error, and
        // put back so that the caller reads CreateProcessW's reason.
        const DWORD error = GetLastError();
        KrScopeLogger trace(kChannel, "KrBase::LaunchHtmlHelpInFolder", 5);
        KrLog_WriteLastError(trace);
        SetLastError(error);
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

std::u16string KrBase::GetOpenCommandForFileType(const std::u16string& type)
{
    // A refused name looks to the caller like a type without a command: both give an empty string.
    if (HoldsSeparator(type)) return {};
    return GetMachineRegistryString(u"Software\\Classes\\" + type + u"\\shell\\open\\command", u"", 512);
}

std::u16string KrBase::GetApplicationOpenCommand(const std::u16string& application)
{
    if (HoldsSeparator(application)) return {};
    return GetMachineRegistryString(u"Software\\Classes\\Applications\\" + application + u"\\shell\\open\\command", u"",
                                    512);
}

// Writes under the current user, while GetApplicationOpenCommand reads the machine's key. A
// refused name is dropped without a report.
void KrBase::SetApplicationOpenCommand(const std::u16string& application, const std::u16string& command)
{
    if (HoldsSeparator(application)) return;
    SetUserRegistryString(u"Software\\Classes\\Applications\\" + application + u"\\shell\\open\\command", u"", command);
}
