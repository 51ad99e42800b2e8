// A program that asks its person through the platform's own driver (the one KR_UI_DRIVER and
// KR_UI_ANSWERS choose), for the tests of what a terminal, a stop and no terminal do to it.
//   platform_ui_askpeer password <result file>   a password dialog; writes the password typed, or
//                                                "cancelled"
//   platform_ui_askpeer question <result file>   a yes/no box; writes "yes", "no" or "none"
//   platform_ui_askpeer replace <result file>    "Confirm Save As" about notes.txt beside the result
//                                                file, Yes its default: Yes replaces it; writes the
//                                                answer as "question" does
//   platform_ui_askpeer wait <result file>       a wait that only its Cancel ends; writes "cancelled"
//   platform_ui_askpeer password-wait <result file>
//       a password dialog on one thread; at the first step a wait shown over it from another
//       thread, at the second the wait ended by a posted message and the dialog's label changed to
//       "Enter it again:"; writes the password once the dialog ended, and goes on running until a
//       third step
//   platform_ui_askpeer password-sent <result file>
//       a password dialog on one thread; at the first step another thread sends it a message whose
//       handling holds it, and a third thread asks a yes/no question meanwhile; at the second the
//       message is delivered and the dialog ended with EndDialog; writes the question's answer once
//       it is answered, and goes on running until a third step
//   platform_ui_askpeer password-start <result file>
//       a password dialog on one thread; at the first step another thread starts a program on the
//       terminal that ends at once (a step of "f": one whose start fails), over before the driver's
//       reader can look; writes the password typed, as "password" does
//   (a step: a byte written to the named pipe "<result file>.go", which the test made)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/ui.h"

namespace {

constexpr int kField = 210;

INT_PTR CALLBACK PasswordProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        return TRUE;
    }
    if (m != WM_COMMAND || (LOWORD(wp) != IDOK && LOWORD(wp) != IDCANCEL)) return FALSE;
    auto* typed = reinterpret_cast<std::u16string*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    char16_t buf[128] = {};
    GetDlgItemTextW(hwnd, kField, buf, 128);
    *typed = LOWORD(wp) == IDOK ? std::u16string(buf) : u"cancelled";
    EndDialog(hwnd, LOWORD(wp));
    return TRUE;
}

platform::DialogTemplate PasswordTemplate()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.caption = u"Password";
    d.cx = 200;
    d.cy = 60;
    d.items = {
        {u"STATIC", u"Enter Password:", 208, SS_LEFT, 0, 7, 9, 58, 8},
        {u"EDIT", u"", kField, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, 0, 70, 7, 120, 12},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 90, 40, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 145, 40, 50, 14},
    };
    return d;
}

platform::DialogTemplate WaitTemplate()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.caption = u"Please wait";
    d.cx = 186;
    d.cy = 62;
    d.items = {
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 67, 39, 50, 16},
        {u"STATIC", u"Working...", 213, SS_LEFT, 0, 27, 10, 152, 24},
    };
    return d;
}

// The dialogs of the probes that go on running: each keeps its window where another thread finds it.
std::atomic<HWND> g_password{nullptr};
std::atomic<HWND> g_wait{nullptr};
constexpr UINT kHold = WM_APP + 1;
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

INT_PTR CALLBACK KeptPasswordProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) g_password = hwnd;
    if (m == kHold) {
        // Held delivering the message until released (bounded: a probe never hangs).
        g_held = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!g_release && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return TRUE;
    }
    return PasswordProc(hwnd, m, wp, lp);
}

INT_PTR CALLBACK KeptWaitProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) g_wait = hwnd;
    return PasswordProc(hwnd, m, wp, lp);
}

// The next step the test tells: a byte on "<result file>.go", a named pipe it made and holds open.
char AwaitStep(int steps)
{
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(steps, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        std::_Exit(3);  // the test has gone
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string what = argv[1];
    std::string result;
    if (what == "password" || what == "wait") {
        const platform::DialogTemplate d = what == "password" ? PasswordTemplate() : WaitTemplate();
        std::u16string typed;
        DialogBoxIndirectParamW(nullptr, &d, nullptr, &PasswordProc, reinterpret_cast<LPARAM>(&typed));
        result = platform::U8(typed);
    } else if (what == "question") {
        const int r = MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNO);
        result = r == IDYES ? "yes" : r == IDNO ? "no" : "none";
    } else if (what == "replace") {
        const int r = MessageBoxW(nullptr, u"notes.txt already exists.\nDo you want to replace it?", u"Confirm Save As",
                                  MB_YESNO | MB_ICONWARNING);
        if (r == IDYES) std::ofstream(std::filesystem::path(argv[2]).parent_path() / "notes.txt") << "replaced";
        result = r == IDYES ? "yes" : r == IDNO ? "no" : "none";
    } else if (what == "password-start") {
        const int set = ::open((argv[2] + std::string(".go")).c_str(), O_RDONLY | O_CLOEXEC);
        if (set < 0) return 2;
        std::u16string typed;
        std::thread box([&] {
            const platform::DialogTemplate d = PasswordTemplate();
            DialogBoxIndirectParamW(nullptr, &d, nullptr, &PasswordProc, reinterpret_cast<LPARAM>(&typed));
        });
        const bool fails = AwaitStep(set) == 'f';
        // Marked as a program, but no program: the start itself fails, after the terminal was lent.
        const std::string notAProgram = argv[2] + std::string(".bad");
        if (fails) {
            std::ofstream(notAProgram) << "not a program\n";
            std::filesystem::permissions(notAProgram, std::filesystem::perms::owner_all);
        }
        {
            // The driver's reader looks whether the terminal is lent under the same lock: held off it
            // until the program has ended, as a reader that is not scheduled in time is.
            platform::TerminalUse unseen;
            HANDLE child = platform::SpawnProcess({fails ? platform::U16(notAProgram) : u"/bin/true"}, u"");
            if ((child == nullptr) != fails) std::_Exit(4);
            if (child) {
                const DWORD waited = WaitForSingleObject(child, 60000);
                CloseHandle(child);
                if (waited != WAIT_OBJECT_0) std::_Exit(5);
            }
        }
        box.join();
        std::filesystem::remove(notAProgram);
        result = platform::U8(typed);
    } else if (what == "password-wait" || what == "password-sent" || what == "password-sent-owned") {
        const int set = ::open((argv[2] + std::string(".go")).c_str(), O_RDONLY | O_CLOEXEC);
        if (set < 0) return 2;
        std::u16string typed;
        std::thread box([&] {
            const platform::DialogTemplate d = PasswordTemplate();
            DialogBoxIndirectParamW(nullptr, &d, nullptr, &KeptPasswordProc, reinterpret_cast<LPARAM>(&typed));
        });
        AwaitStep(set);
        if (what == "password-wait") {
            std::u16string waited;
            std::thread wait([&] {
                const platform::DialogTemplate d = WaitTemplate();
                DialogBoxIndirectParamW(nullptr, &d, nullptr, &KeptWaitProc, reinterpret_cast<LPARAM>(&waited));
            });
            AwaitStep(set);
            while (!g_wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PostMessageW(g_wait, WM_COMMAND, IDCANCEL, 0);
            wait.join();
            // Its label changed once the wait has gone, so that the test knows which showing of the
            // box asks after it.
            SetDlgItemTextW(g_password, 208, u"Enter it again:");
            box.join();
            result = platform::U8(typed);
        } else {
            while (!g_password) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::thread sender([&] {
                SendMessageW(g_password, kHold, 0, 0);
                EndDialog(g_password, IDCANCEL);
            });
            int answer = 0;
            std::thread question([&] {
                while (!g_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                answer =
                    MessageBoxW(what == "password-sent-owned" ? g_password.load() : nullptr, u"Go on?", u"Q", MB_YESNO);
            });
            AwaitStep(set);
            g_release = true;
            sender.join();
            box.join();
            question.join();
            result = answer == IDYES ? "yes" : answer == IDNO ? "no" : "none";
        }
        {
            std::ofstream out(argv[2] + std::string(".part"));
            out << result;
        }
        std::rename((argv[2] + std::string(".part")).c_str(), argv[2]);
        // Goes on running with no window asking, until told to end.
        AwaitStep(set);
        return 0;
    } else {
        return 2;
    }
    std::ofstream(argv[2]) << result;
    return 0;
}
