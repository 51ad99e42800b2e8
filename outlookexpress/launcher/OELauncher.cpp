/*
 * Starts Outlook Express, has its first thread hooked, and waits until the counted processes are
 * gone. RunLauncher sets up the resources, the single-instance mutex and the window, makes the
 * first start and then repeats Pump, which turns ended processes and posted messages into calls on
 * the launcher. A later start takes two steps: WM_COPYDATA leaves text in a buffer through the
 * window procedure, and the posted start message uses it up. The counter and the map of process
 * handles change together, and when the last entry goes, a posted WM_DESTROY ends the loop.
 */
#include "OELauncher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "baselib/KrLogging.h"
#include "launcher_resources.h"
#include "outlookexpress/OELaunchParameters.h"
#include "outlookexpress/OEResourceLibrary.h"
#include "platform/core_debug.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"

PLATFORM_RESOURCES(FillLauncherResources)

namespace outlookexpress {
namespace {

constexpr char kLogChannel[] = "KROE.Launcher";
constexpr int kError = 1;
constexpr int kInfo = 4;
constexpr char16_t kCaption[] = u"Orvanta Postvane";
constexpr DWORD kInputIdleLimit = 60000;  // a process that never gets idle is hooked after a minute

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kLogChannel, function, 5);
    trace.WriteAt(level, text);
}

// The folder of Outlook Express's program: "ProgramFiles", else "SystemDrive" and "Program
// Files"; empty (after telling the user) when neither is set.
std::u16string ProgramPath()
{
    char16_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(u"ProgramFiles", buffer, 1024);
    if (n > 0 && n < 1024) return std::u16string(buffer, n) + u"/Outlook Express/msimn.exe";
    n = GetEnvironmentVariableW(u"SystemDrive", buffer, 1024);
    if (n > 0 && n < 1024) return std::u16string(buffer, n) + u"/Program Files/Outlook Express/msimn.exe";
    MessageBoxW(nullptr, u"Environment variable SystemDrive is not set", kCaption, MB_OK);
    return {};
}

// Folds only the ASCII capitals of `text`, so `prefix` has to be given in lower case: "/EML:a"
// matches "/eml:".
bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? text[i] + 32 : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

OELauncher* g_launcher = nullptr;  // the one launcher of the process, for its window procedure

// WM_COPYDATA is a sent message, so it arrives here while Pump is inside PeekMessageW and never
// shows up as a message in Pump's loop. That is why the procedure needs g_launcher.
LRESULT CALLBACK LauncherWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_DESTROY:
        case WM_USERCHANGED:
            PostQuitMessage(0);
            return 0;
        case WM_COPYDATA:
            // The result is not used: DefWindowProcW gives the sender its answer whether or not
            // the text was taken.
            if (g_launcher) g_launcher->OnCopyData(wParam, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// Works by position and leaves the rest of the line as it is: for "a b" /x, with the quotes, the
// closing quote is at 4, `end` becomes 5, the blank moves it to 6 and "/x" is left. Without a
// closing quote the whole line counts as the path and the result is empty.
std::u16string LaunchParametersFromCommandLine(std::u16string_view line)
{
    std::size_t end = 0;
    if (!line.empty() && line[0] == u'"') {
        std::size_t close = line.find(u'"', 1);
        end = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
        // With no blank in the line find_first_of gives npos, which min cuts to the line's size,
        // so substr gets a valid start and returns empty text.
        end = std::min(line.find_first_of(u" \t"), line.size());
    }
    if (end < line.size() && (line[end] == u' ' || line[end] == u'\t')) ++end;
    return std::u16string(line.substr(end));
}

bool IsAcceptableHandOver(std::u16string_view text)
{
    if (!StartsWithIgnoringCase(text, u"/mailurl:") && !StartsWithIgnoringCase(text, u"/eml:")) return false;
    // Blanks pass, since the text later travels as one element of an argument vector.
    return std::none_of(text.begin(), text.end(), [](char16_t c) { return c == u'"' || c < 0x20 || c == 0x7F; });
}

OELauncher::OELauncher(HWND window, DWORD processId, HookFunctions hooks)
    : window_(window),
      processId_(processId),
      hooks_(hooks),
      startMessage_(RegisterWindowMessageW(kStartAndHookOEMessage)),
      detachMessage_(RegisterWindowMessageW(kHookDetachMessage))
{
    g_launcher = this;
}

// Closes the handles still counted; the processes themselves run on.
OELauncher::~OELauncher()
{
    for (auto& [pid, process] : counted_) CloseHandle(process);
    if (g_launcher == this) g_launcher = nullptr;
}

// One buffer serves every hand-over, so a newer text replaces one still waiting. True says only
// that both guards matched: it is also returned when the buffer cannot be allocated or the text is
// dropped.
bool OELauncher::OnCopyData(WPARAM wParam, const COPYDATASTRUCT* data)
{
    if (wParam != kOELaunchGuard || !data || data->dwData != kOELaunchDataGuard) return false;
    if (!parameters_) parameters_.reset(new (std::nothrow) char16_t[kParametersCapacity + 1]);
    if (!parameters_) return true;
    std::size_t units = data->cbData / 2;  // an odd last byte is no whole code unit
    // 2047 bytes give 1023 units, which just fit beside the terminator; 2048 bytes give 1024 and
    // are dropped. An empty text may come with a null pointer.
    if (units > kParametersCapacity || (units > 0 && !data->lpData)) {
        // A cut mail link or file name would start Outlook Express on something else.
        Log(kError, "OELauncher::OnCopyData", "Launch parameters too long; dropped");
        // Text waiting from an earlier hand-over goes too, so the next start has no argument.
        parameters_[0] = 0;
        return true;
    }
    if (units > 0) std::memcpy(parameters_.get(), data->lpData, units * sizeof(char16_t));
    parameters_[units] = 0;
    return true;
}

std::u16string OELauncher::WaitingParameters() const
{
    return parameters_ ? std::u16string(parameters_.get()) : std::u16string();
}

bool OELauncher::OnStartRequest()
{
    std::u16string text = WaitingParameters();
    // Emptied before the launch, so a text serves one start only, even when it is refused or the
    // launch fails.
    if (parameters_) parameters_[0] = 0;
    std::vector<std::u16string> arguments;
    if (!text.empty()) {
        if (IsAcceptableHandOver(text)) {
            arguments.push_back(text);
        } else {
            Log(kError, "OELauncher::OnStartRequest",
                "Launch parameters are not one mail link or message file; dropped");
        }
    }
    // A refused text still starts Outlook Express, only without an argument.
    return LaunchAndHookOE(arguments);
}

bool OELauncher::LaunchAndHookOE(const std::vector<std::u16string>& arguments)
{
    std::u16string program = ProgramPath();
    if (program.empty()) return false;
    // An argument vector: the program path is one argument, whatever blanks it holds, and each
    // argument reaches Outlook Express as it is.
    std::vector<std::u16string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Kept in a variable of its own because CreateProcessW may write to the command line it is
    // given.
    std::u16string commandLine = platform::JoinCommandLine(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        MessageBoxW(nullptr, u"CreateProcess failed.", nullptr, MB_OK);
        return false;
    }
    // Hooking needs only the thread's id, so its handle can go at once.
    CloseHandle(process.hThread);
    Sleep(100);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // A process that has already ended is neither counted nor hooked, yet the start counts as
    // successful.
    if (code != STILL_ACTIVE) {
        CloseHandle(process.hProcess);
        return true;
    }
    if (counter_ >= 2) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        return true;
    }
    ++counter_;
    // The map owns the handle from here on. Counting comes before hooking, so Pump notices the end
    // of the process even if the hook never reports it.
    counted_[process.dwProcessId] = process.hProcess;
    if (WaitForInputIdle(process.hProcess, kInputIdleLimit) == WAIT_TIMEOUT)
        Log(kInfo, "OELauncher::LaunchAndHookOE", "Outlook Express did not get idle; hooking it anyway");
    OutputDebugStringW(u"Calling HookOEWindow\n");
    if (hooks_.hookOEWindow) hooks_.hookOEWindow(window_, processId_, process.dwThreadId);
    return true;
}

void OELauncher::OnDetach(DWORD processId)
{
    // The launcher's own process is never one of those counted.
    if (processId == processId_) return;
    CountDown(processId);
}

void OELauncher::CountDown(DWORD processId)
{
    // Only processes this launcher started and counted, once each: any local process can post the
    // detach message, and a process may both post it and end.
    auto it = counted_.find(processId);
    if (it == counted_.end()) return;
    CloseHandle(it->second);
    counted_.erase(it);
    // With two counted, the first end leaves 1 and the second 0, which posts the WM_DESTROY that
    // Pump takes as its end.
    if (--counter_ == 0) PostMessageW(window_, WM_DESTROY, 0, 0);
}

bool OELauncher::Pump(HACCEL accelerators, int* exitCode)
{
    // A copy in the same order as `handles`, so the index from the wait leads back to a process
    // id. It is built anew on each call because starts and ends change the map.
    std::vector<std::pair<DWORD, HANDLE>> processes(counted_.begin(), counted_.end());
    std::vector<HANDLE> handles;
    for (auto& p : processes) handles.push_back(p.second);
    DWORD r =
        MsgWaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE, QS_ALLINPUT);
    // The subtraction is unsigned: a message gives exactly handles.size() and WAIT_FAILED a huge
    // value, so both go on to the queue.
    if (r - WAIT_OBJECT_0 < handles.size()) {  // WAIT_OBJECT_0 is 0
        CountDown(processes[r - WAIT_OBJECT_0].first);
        return true;
    }
    MSG msg{};
    // Empties the whole queue, because MsgWaitForMultipleObjects does not wake again for messages
    // that were already there when the queue was last looked at.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            *exitCode = static_cast<int>(msg.wParam);
            return false;
        }
        // This is the one CountDown posts. It is not dispatched, so the window still exists and
        // RunLauncher's Cleanup destroys it.
        if (msg.message == WM_DESTROY) {
            *exitCode = static_cast<int>(msg.wParam);
            return false;
        }
        if (msg.message == detachMessage_) {
            OnDetach(static_cast<DWORD>(msg.wParam));
        } else if (msg.message == startMessage_) {
            OnStartRequest();
        }
        if (!accelerators || !TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

int RunLauncher(HINSTANCE module, const std::u16string& commandLine, const HookFunctions& hooks)
{
    HMODULE resourceLibrary = LoadOEResourceLibrary(u"OEPluginBinaryRes.dll", module);
    HINSTANCE resources = resourceLibrary ? resourceLibrary : module;
    // Declared outside the try block, so every return releases what was acquired so far, and the
    // catch handler can still load its texts from the library.
    struct Cleanup {
        HMODULE library = nullptr;
        HANDLE mutex = nullptr;
        HWND window = nullptr;
        bool registered = false;
        ~Cleanup()
        {
            // The window goes before its class, which cannot be unregistered while a window of it
            // exists.
            if (window) DestroyWindow(window);
            if (registered) UnregisterClassW(kLauncherClass, nullptr);
            if (mutex) CloseHandle(mutex);  // the process's end would let it go as well
            if (library) FreeLibrary(library);
        }
    } cleanup{resourceLibrary};
    // The launcher's lock and window, and the plug-in in Outlook Express, live in the platform's
    // folders: where one cannot be had, the person is told why (on the standard error stream where
    // no box can be shown) rather than see nothing start.
    std::u16string missing;
    if (platform::CheckPlatformFolders(&missing) != ERROR_SUCCESS) {
        Log(kError, "RunLauncher", "The launcher does not start: " + platform::U8(missing));
        char16_t buffer[1024] = {};
        const int n = LoadStringW(resources, 111, buffer, 1024);
        std::u16string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::size_t at = text.find(u"%s");
        // A text without the "%s" place, or one that could not be loaded, still names the folder:
        // it is put in front.
        text = at == std::u16string::npos ? missing + u"\n\n" + text : text.replace(at, 2, missing);
        // Zero means that no box could be shown.
        if (MessageBoxW(nullptr, text.c_str(), kCaption, MB_OK | MB_ICONERROR) == 0) {
            const std::string line = platform::U8(kCaption) + ": " + platform::U8(text) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        return 1;
    }
    try {
        cleanup.mutex = CreateMutexW(nullptr, TRUE, u"QuillexMainBinary");
        // CreateMutexW returns a valid handle even when the mutex exists already; only the last
        // error tells, so it is read before any other call.
        if (cleanup.mutex && GetLastError() == ERROR_ALREADY_EXISTS) return 1;  // another launcher runs
        if (FindWindowW(kOEMainWindowClass, nullptr) || FindWindowW(kOENoteWindowClass, nullptr)) {
            char16_t text[1024] = {};
            LoadStringW(resources, 104, text, 1024);
            MessageBoxW(nullptr, text, kCaption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
            return 0;
        }
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &LauncherWindowProc;
        wc.hInstance = module;
        wc.hIcon = LoadIconW(resources, MAKEINTRESOURCEW(108));
        wc.hIconSm = wc.hIcon;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The class takes a system colour as its index plus one, so that no colour looks like a
        // null brush.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
        wc.lpszClassName = kLauncherClass;
        cleanup.registered = RegisterClassExW(&wc) != 0;
        cleanup.window =
            CreateWindowExW(0, kLauncherClass, kLauncherTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, module, nullptr);
        // A failed class registration also ends here, since no window can be made without the
        // class.
        if (!cleanup.window) return 0;
        DWORD processId = 0;
        GetWindowThreadProcessId(cleanup.window, &processId);
        HACCEL accelerators = LoadAcceleratorsW(resources, MAKEINTRESOURCEW(110));
        if (hooks.initializeSharedMemory) hooks.initializeSharedMemory();

        // Made after the window and inside the try block, so it is gone before Cleanup destroys
        // the window, and g_launcher is null by then.
        OELauncher launcher(cleanup.window, processId, hooks);
        // The user's own arguments reach Outlook Express unchanged.
        std::vector<std::u16string> arguments =
            platform::SplitCommandLine(u"program " + LaunchParametersFromCommandLine(commandLine));
        arguments.erase(arguments.begin());
        if (!launcher.LaunchAndHookOE(arguments)) return 0;
        int exitCode = 0;
        while (launcher.Pump(accelerators, &exitCode)) {}
        if (hooks.deleteHook) hooks.deleteHook();
        return exitCode;
    } catch (...) {
        char16_t text[256] = {};
        char16_t caption[256] = {};
        LoadStringW(resources, 109, text, 256);
        LoadStringW(resources, 106, caption, 256);
        MessageBoxW(nullptr, text, caption, MB_OK);
        return 1;
    }
}

}  // namespace outlookexpress
