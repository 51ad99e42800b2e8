// The Outlook Express launcher: starts Outlook Express with the user's arguments, hooks its main
// thread with the hook library, and stays in the background with one hidden window until every
// Outlook Express process it hooked has ended, starting Outlook Express again on request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace outlookexpress {

// What the launcher calls of the hook library (its imports; tests put their own in).
struct HookFunctions {
    void (*initializeSharedMemory)() = nullptr;
    int (*hookOEWindow)(HWND launcherWindow, DWORD launcherProcessId, DWORD threadId) = nullptr;
    void (*deleteHook)() = nullptr;
};

// The text after the program's own path in a command line: the path as it is written there
// (with its quotes when quoted) and the one blank after it are removed.
std::u16string LaunchParametersFromCommandLine(std::u16string_view commandLine);

// The hand-over text of a start request, as the one argument Outlook Express is started with:
// "/mailurl:" or "/eml:" followed by text without quotes or control characters. Anything else
// gives false (it would add switches or arguments of its own to Outlook Express's command line).
bool IsAcceptableHandOver(std::u16string_view text);

class OELauncher {
public:
    // The parameters buffer: 1023 UTF-16 code units and the terminator.
    static constexpr std::size_t kParametersCapacity = 1023;

    OELauncher(HWND window, DWORD processId, HookFunctions hooks);
    ~OELauncher();
    OELauncher(const OELauncher&) = delete;
    OELauncher& operator=(const OELauncher&) = delete;

    // WM_COPYDATA to the launcher's window: true when it was a start request's hand-over (both
    // guard values right), whose text then waits for the next start.
    bool OnCopyData(WPARAM wParam, const COPYDATASTRUCT* data);
    // The start request: starts Outlook Express with the waiting hand-over, if any, and empties it.
    bool OnStartRequest();
    // The hook library's word that Outlook Express process `processId` is ending.
    void OnDetach(DWORD processId);

    // Starts Outlook Express with `arguments` and hooks it when it still runs after 100 ms and
    // fewer than two are counted (it is ended with code 1 when two are); false when it could
    // not be started.
    bool LaunchAndHookOE(const std::vector<std::u16string>& arguments);

    // Waits for the next message or for a counted process to end. A process that ends counts
    // down as its detach message would. Returns false when the loop is over (WM_QUIT, whose code
    // goes to *exitCode, or WM_DESTROY).
    bool Pump(HACCEL accelerators, int* exitCode);

    int Counter() const { return counter_; }
    // The waiting hand-over text (empty when none).
    std::u16string WaitingParameters() const;

private:
    void CountDown(DWORD processId);

    HWND window_;
    DWORD processId_;
    HookFunctions hooks_;
    UINT startMessage_;
    UINT detachMessage_;
    std::unique_ptr<char16_t[]> parameters_;  // allocated at first use
    int counter_ = 0;
    std::map<DWORD, HANDLE> counted_;  // the processes counted, by id, with their handles
};

// The program's main function: the command line is the program's own (its path first).
// Returns the exit code: 1 where a folder of the platform's cannot be had (the person is told why,
// on the standard error stream where no box can be shown) or another launcher runs.
int RunLauncher(HINSTANCE module, const std::u16string& commandLine, const HookFunctions& hooks);

}  // namespace outlookexpress
