// Synthesised keyboard input, the clipboard and the system's default language.
//
// Injected keys go where a person's would: to the focus of the foreground window (the foreground
// window itself when its focus lies elsewhere), posted to that window's thread as WM_KEYDOWN /
// WM_KEYUP, or WM_SYSKEYDOWN / WM_SYSKEYUP while Alt is down. Every injected key is also kept in
// a record that tests read back (platform::ui::InjectedKeys).
//
// The clipboard belongs to the process: OpenClipboard fails while another window holds it open,
// SetClipboardData and EmptyClipboard need it open. Data are global memory blocks whose
// ownership passes to the clipboard. Every SetClipboardData is kept in a record
// (platform::ui::ClipboardRecord) with the format's name and the bytes.
#pragma once

#include <string>
#include <vector>

#include "platform/shell_ext.h"
#include "platform/ui.h"

#define KEYEVENTF_EXTENDEDKEY 0x0001u
#define KEYEVENTF_KEYUP 0x0002u
#define INPUT_MOUSE 0
#define INPUT_KEYBOARD 1

struct KEYBDINPUT {
    WORD wVk;
    WORD wScan;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};
struct MOUSEINPUT {
    LONG dx;
    LONG dy;
    DWORD mouseData;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};
struct INPUT {
    DWORD type;
    union {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
    };
};
using LPINPUT = INPUT*;

void keybd_event(BYTE virtualKey, BYTE scan, DWORD flags, ULONG_PTR extra);
// The keyboard inputs in order; mouse inputs are counted but go nowhere. The number of inputs
// taken (0 with ERROR_INVALID_PARAMETER for a wrong structure size).
UINT SendInput(UINT count, LPINPUT inputs, int size);

#define WM_KEYFIRST 0x0100
#define WM_SYSKEYUP 0x0105
#define WM_UNICHAR 0x0109
#define WM_KEYLAST 0x0109

#define CF_TEXT 1
#define CF_BITMAP 2
#define CF_DIB 8
#define CF_UNICODETEXT 13

BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
// The clipboard takes the block (freed when replaced or emptied); null with
// ERROR_CLIPBOARD_NOT_OPEN when this process has not opened it.
#define ERROR_CLIPBOARD_NOT_OPEN 1418
HANDLE SetClipboardData(UINT format, HANDLE data);
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
// A format number from 0xC000 on, the same for the same name (case-insensitive).
UINT RegisterClipboardFormatA(LPCSTR name);
UINT RegisterClipboardFormatW(LPCWSTR name);

using LANGID = WORD;
// The system's default language: the setting KR_SYSTEM_LANGUAGE (a number, decimal or 0x hex),
// else 0x0409 (English, United States).
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();

namespace platform::ui {

struct InjectedKey {
    WORD virtualKey = 0;
    bool up = false;
    HWND target = nullptr;  // where it was posted; null when no window had the foreground
};
std::vector<InjectedKey> InjectedKeys();
void ClearInjectedKeys();

struct ClipboardEntry {
    UINT format = 0;
    std::string name;  // registered formats' names; "CF_DIB" etc. for the standard ones
    std::string bytes;
};
std::vector<ClipboardEntry> ClipboardRecord();
void ClearClipboardRecord();

}  // namespace platform::ui
