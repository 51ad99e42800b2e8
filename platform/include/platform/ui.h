// Windows, message queues, dialogs, message boxes, timers and registered messages.
//
// Nothing here draws: a window is state (class, text, style, children, properties) that its
// window procedure keeps through messages, and that one UI driver (platform/ui_driver.h) reads
// and operates in place of a person. The semantics are those of the system functions of the same
// names, for the subset the suite calls; departures are stated where a function is declared.
//
// Handles are 32-bit values unique in the session: every process of the user that shares the
// platform root draws them from one table below the root, so a handle names one window in one
// process and is never reused. Top-level windows are reachable from other processes of the
// session: PostMessage, SendMessage(Timeout), IsWindow, GetWindowThreadProcessId and broadcasts
// to HWND_BROADCAST cross the process boundary (arguments travel as numbers; WM_COPYDATA carries
// its block along). A window of a process that has ended is an invalid handle.
//
// Threads: each thread that creates a window or asks for messages gets a message queue. Sent
// messages between threads are synchronous and re-entrant: a thread blocked in SendMessage still
// serves messages sent to it meanwhile. Every wait for messages (GetMessage, modal loops,
// MsgWaitForMultipleObjects) also runs the calls other threads hand over with
// platform::ui::RunOnThread, which is how cross-thread COM calls reach a thread in a modal loop.
// When a thread ends, its windows are destroyed and senders waiting on it get 0.
//
// A and W forms: W takes UTF-16, A takes text in the ANSI code page (core_string.h). Window
// procedures registered through the A functions receive text messages (WM_SETTEXT, WM_GETTEXT,
// WM_CREATE names) in the ANSI form; the conversion is done at the boundary as the system does.
#pragma once

#include <functional>
#include <string>

#include "platform/core.h"
#include "platform/kernel.h"

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------
struct HWND__;
using HWND = HWND__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HMENU__;
using HMENU = HMENU__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HFONT__;
using HFONT = HFONT__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HDC__;
using HDC = HDC__*;
using HGDIOBJ = void*;
using ATOM = WORD;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using COLORREF = DWORD;
using PDWORD_PTR = DWORD_PTR*;

#define CALLBACK
#define WINAPI

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
using SENDASYNCPROC = void (*)(HWND, UINT, ULONG_PTR, LRESULT);

struct POINT {
    LONG x;
    LONG y;
};
using LPPOINT = POINT*;
struct SIZE {
    LONG cx;
    LONG cy;
};
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

#define MAKEWPARAM(l, h) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELRESULT(l, h) (static_cast<LRESULT>(static_cast<DWORD>(MAKELONG(l, h))))
#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<short>(LOWORD(lp))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<short>(HIWORD(lp))))

#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0xffff)))
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
#define HWND_DESKTOP (static_cast<HWND>(nullptr))
#define HWND_TOP (static_cast<HWND>(nullptr))
#define HWND_BOTTOM (reinterpret_cast<HWND>(static_cast<LONG_PTR>(1)))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-2)))

// Errors only the window functions report.
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_INVALID_MENU_HANDLE 1401
#define ERROR_CANNOT_FIND_WND_CLASS 1407
#define ERROR_WINDOW_OF_OTHER_THREAD 1408
#define ERROR_CLASS_ALREADY_EXISTS 1410
#define ERROR_CONTROL_ID_NOT_FOUND 1421
#define ERROR_CLASS_DOES_NOT_EXIST 1411
#define ERROR_CLASS_HAS_WINDOWS 1412
#define ERROR_INVALID_INDEX 1413
#define ERROR_TLW_WITH_WSCHILD 1406
#define ERROR_NOT_ENOUGH_QUOTA 1816

// ---------------------------------------------------------------------------------------------
// Window styles
// ---------------------------------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_NOPARENTNOTIFY 0x00000004u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TRANSPARENT 0x00000020u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_CONTROLPARENT 0x00010000u
#define WS_EX_APPWINDOW 0x00040000u

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

// Class styles (kept, not acted on).
#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_GLOBALCLASS 0x4000u

// ---------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETREDRAW 0x000B
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_SETTINGCHANGE 0x001A
#define WM_WININICHANGE 0x001A
#define WM_ACTIVATEAPP 0x001C
#define WM_CANCELMODE 0x001F
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_GETMINMAXINFO 0x0024
#define WM_NEXTDLGCTL 0x0028
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_COPYDATA 0x004A
#define WM_NOTIFY 0x004E
#define WM_USERCHANGED 0x0054
#define WM_HELP 0x0053
#define WM_CONTEXTMENU 0x007B
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_NCHITTEST 0x0084
#define WM_GETDLGCODE 0x0087
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSCHAR 0x0106
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_INITMENUPOPUP 0x0117
#define WM_MENUSELECT 0x011F
#define WM_UNINITMENUPOPUP 0x0125
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSTATIC 0x0138
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSELAST 0x020D
#define WM_PARENTNOTIFY 0x0210
#define WM_CAPTURECHANGED 0x0215
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define WM_ENTERIDLE 0x0121
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_SETICON / WM_GETICON: which of the window's two icons.
#define ICON_SMALL 0
#define ICON_BIG 1

#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define SC_CLOSE 0xF060

// Dialog messages.
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define DLGWINDOWEXTRA 30

#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// Dialog template styles.
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_SETFOREGROUND 0x200u
#define DS_CONTROL 0x400u
#define DS_CENTER 0x800u
#define DS_SHELLFONT (DS_SETFONT | 0x48u)

// Command ids.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
#define IDTRYAGAIN 10
#define IDCONTINUE 11
#define IDC_STATIC (-1)

// Virtual keys (the ones the dialog manager and the driver use).
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_DELETE 0x2E
#define VK_F1 0x70

// ---------------------------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------------------------
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};
struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};
struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

// A class name may be an atom (MAKEINTATOM). Registered classes are per process and keyed by
// name without regard to case; the system classes below always exist:
//   "#32770" (dialog), "BUTTON", "STATIC", "EDIT", "COMBOBOX" (its drop-down kinds get an EDIT
//   child with id 1001), "LISTBOX", "SysListView32" (report view), "ToolbarWindow32",
//   "tooltips_class32", "msctls_progress32", "RichEdit20W" / "RichEdit20A", "Message".
// ERROR_CLASS_ALREADY_EXISTS for a name already registered; 0 on failure.
#ifndef MAKEINTATOM
#define MAKEINTATOM(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#endif
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
ATOM RegisterClassW(const WNDCLASSW* wc);
// ERROR_CLASS_HAS_WINDOWS while windows of the class exist; system classes cannot be removed.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
// Fills `wc` from a registered or system class (how superclasses are made: take the system
// class's procedure, register a new name, call the old procedure with CallWindowProc).
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wc);
BOOL GetClassInfoExA(HINSTANCE instance, LPCSTR className, WNDCLASSEXA* wc);
int GetClassNameW(HWND hwnd, LPWSTR buffer, int size);
int GetClassNameA(HWND hwnd, LPSTR buffer, int size);

// ---------------------------------------------------------------------------------------------
// Creating and destroying windows
// ---------------------------------------------------------------------------------------------
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
using LPCREATESTRUCTW = CREATESTRUCTW*;

// WM_NCCREATE then WM_CREATE reach the new window (a FALSE / -1 answer destroys it and the call
// returns null); a child without WS_EX_NOPARENTNOTIFY then sends WM_PARENTNOTIFY to its parent
// chain. For a child, `menu` is its control id. A top-level window may have an owner (`parent`
// without WS_CHILD) on any thread. WS_VISIBLE shows it after creation. Null with
// ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE (bad parent), ERROR_TLW_WITH_WSCHILD
// (WS_CHILD without parent).
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
inline HWND CreateWindowW(LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width, int height,
                          HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    return CreateWindowExW(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}
// Children first (WM_DESTROY reaches the parent before its children, WM_NCDESTROY after them),
// then owned windows. Only the window's own thread may destroy it (ERROR_ACCESS_DENIED).
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);

// ---------------------------------------------------------------------------------------------
// Window state
// ---------------------------------------------------------------------------------------------
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_ID (-12)
#define GWLP_ID (-12)
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_USERDATA (-21)
#define GWL_USERDATA (-21)

// Indices >= 0 address the window's extra bytes (cbWndExtra; dialogs have DLGWINDOWEXTRA, with
// DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER). Setting GWLP_WNDPROC subclasses the window and
// returns the previous procedure, which the new one passes on to with CallWindowProc. A
// procedure set through the A form receives ANSI text messages.
// 0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_INDEX on failure.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
inline LONG GetWindowLongW(HWND hwnd, int index)
{
    return static_cast<LONG>(GetWindowLongPtrW(hwnd, index));
}
inline LONG SetWindowLongW(HWND hwnd, int index, LONG value)
{
    return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, value));
}
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Text goes through WM_SETTEXT / WM_GETTEXT for windows of this process. GetWindowText copies
// at most size-1 characters and terminates; returns the count copied.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size);
int GetWindowTextA(HWND hwnd, LPSTR buffer, int size);
int GetWindowTextLengthW(HWND hwnd);

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
// Returns whether the window was visible before. WM_SHOWWINDOW reaches the window when the
// state changes.
BOOL ShowWindow(HWND hwnd, int command);
// A window is visible when it and all its parents have WS_VISIBLE.
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
// Returns whether the window was disabled before; WM_ENABLE on change. Allowed from any thread.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOREDRAW 0x0008u
#define SWP_NOACTIVATE 0x0010u
#define SWP_FRAMECHANGED 0x0020u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_NOOWNERZORDER 0x0200u
struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x;
    int y;
    int cx;
    int cy;
    UINT flags;
};
// WM_WINDOWPOSCHANGING (the window may change the WINDOWPOS, e.g. clear SWP_SHOWWINDOW) then
// WM_WINDOWPOSCHANGED; HWND_TOPMOST sets WS_EX_TOPMOST. Coordinates are kept, never drawn.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// Rectangles: window rectangles are in screen coordinates (a child's origin is its parent's
// client origin plus its position); the client rectangle is the window's size at 0,0 (no frame).
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL GetClientRect(HWND hwnd, LPRECT rect);
BOOL ScreenToClient(HWND hwnd, LPPOINT point);
BOOL ClientToScreen(HWND hwnd, LPPOINT point);
int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);

#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3
// Children are kept in creation order; GW_CHILD is the first created.
HWND GetWindow(HWND hwnd, UINT command);
HWND GetParent(HWND hwnd);  // the parent of a child, the owner of an owned top-level window
HWND GetAncestor(HWND hwnd, UINT flags);
HWND SetParent(HWND child, HWND newParent);
BOOL IsChild(HWND parent, HWND hwnd);
// A fixed non-zero handle below every window's value: IsWindow answers TRUE for it, and as the
// parent or owner of a new window or dialog it means none (the window is top-level and unowned).
// No other function treats it as a window.
HWND GetDesktopWindow();
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);

// Focus and activation are per thread; the foreground window is per process here.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND GetActiveWindow();
HWND SetActiveWindow(HWND hwnd);
HWND GetForegroundWindow();
BOOL SetForegroundWindow(HWND hwnd);
BOOL BringWindowToTop(HWND hwnd);
BOOL AttachThreadInput(DWORD attach, DWORD attachTo, BOOL doAttach);
// The state of a key as of the keyboard messages this thread has taken from its queue (the
// driver's key presses): the high bit set (a negative value) while the key is down, the low bit
// toggled by every press.
SHORT GetKeyState(int virtualKey);

// Window properties: name -> handle, per window. RemoveProp returns the value it removed.
BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data);
HANDLE GetPropW(HWND hwnd, LPCWSTR name);
HANDLE RemovePropW(HWND hwnd, LPCWSTR name);

// Top-level windows of this process in creation order (EnumWindows), children in creation order,
// depth first (EnumChildWindows). FindWindowEx: children of `parent` after `childAfter`, matching
// class (name or atom) and title when given; with a null parent the top-level windows of this
// process, then those of the session's other processes (matched by class name and title).
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam);
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName);
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// ---------------------------------------------------------------------------------------------
// Messages and queues
// ---------------------------------------------------------------------------------------------
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

// Sent messages run at once on the window's thread (directly when that is this thread); while
// waiting, this thread serves messages sent to it. 0 for an invalid window
// (ERROR_INVALID_WINDOW_HANDLE) or a window whose thread ended. HWND_BROADCAST sends to every
// top-level window of the session (this process and the others) and returns TRUE.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u
// Returns nonzero when the message was handled within `timeout` ms (result in *result);
// 0 with ERROR_TIMEOUT when it was not, ERROR_INVALID_WINDOW_HANDLE for a bad window. A receiver
// that is late still runs the message; its answer is dropped. With HWND_BROADCAST each window
// gets the time-out on its own; nonzero.
LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);
LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);
// Queues the message to the window's thread (null window: this thread's queue, as
// PostThreadMessage). Any thread may post. HWND_BROADCAST posts to every top-level window of
// the session, waiting about a second at most for each other process to take the post (one that
// is stopped or hung is passed by, and still gets it when it goes on). WM_COPYDATA cannot be posted
// (ERROR_INVALID_PARAMETER, as the system refuses pointers in posts); ERROR_INVALID_WINDOW_HANDLE for a bad window.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID (1444) when the thread has no queue.
#define ERROR_INVALID_THREAD_ID 1444
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Sends without waiting for the answer (the message runs on the window's thread).
BOOL SendNotifyMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Returns 0 on WM_QUIT, -1 for a bad window filter, else 1. Filters: window (and its children),
// and message range (0,0 = all). Sent messages are served first, then posted ones in order, then
// WM_QUIT, then due timers (WM_TIMER).
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// WM_TIMER with a timer procedure in lParam calls it; everything else goes to the window's
// procedure. A message for a window of another thread is refused (0).
LRESULT DispatchMessageW(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
// WM_KEYDOWN of a printable key (or with the character in its high word, as the driver posts
// it) posts WM_CHAR.
BOOL TranslateMessage(const MSG* msg);
BOOL WaitMessage();
// Whether this thread is inside SendMessage processing for another thread.
BOOL InSendMessage();
// Answers a sent message early: the sender continues with `result`.
BOOL ReplyMessage(LRESULT result);
DWORD GetMessageTime();
DWORD GetQueueStatus(UINT flags);
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_INPUT (QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_KEY)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)
#define MWMO_INPUTAVAILABLE 0x0004u
// Waits for the handles or for queue input; WAIT_OBJECT_0 + count means input arrived. Sent
// messages and handed-over calls are served while waiting (as the system does for sent
// messages). A handle out of sight fails the wait as WaitForMultipleObjects says.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask, DWORD flags);

// Registered messages: one id per name (compared without regard to case) in every process of the
// session, counted from 0xC000 up and kept in a table below the platform root. 0 with
// ERROR_INVALID_PARAMETER for an empty name, or when the table cannot be read or written.
UINT RegisterWindowMessageW(LPCWSTR name);
UINT RegisterWindowMessageA(LPCSTR name);

struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

// ---------------------------------------------------------------------------------------------
// Window hooks
// ---------------------------------------------------------------------------------------------
struct HHOOK__;
using HHOOK = HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

#define WH_MSGFILTER (-1)
#define WH_CBT 5

// CBT codes, each raised on the thread that owns the window, before the window hears of it:
//   HCBT_CREATEWND  wParam the new window, lParam a CBT_CREATEWNDW; before WM_NCCREATE (nonzero
//                   answer: the window is not made)
//   HCBT_DESTROYWND wParam the window, lParam 0; before its WM_DESTROY
//   HCBT_ACTIVATE   wParam the window, lParam a CBTACTIVATESTRUCT; before it becomes the active
//                   window (nonzero: it does not). Showing a top-level window activates it, so a
//                   dialog or message box is activated when it is shown, after its controls exist.
#define HCBT_CREATEWND 3
#define HCBT_DESTROYWND 4
#define HCBT_ACTIVATE 5
struct CBT_CREATEWNDW {
    CREATESTRUCTW* lpcs;
    HWND hwndInsertAfter;
};
struct CBTACTIVATESTRUCT {
    BOOL fMouse;
    HWND hWndActive;
};

#define ERROR_INVALID_HOOK_HANDLE 1404
#define ERROR_INVALID_FILTER_PROC 1427
#define ERROR_HOOK_NEEDS_HMOD 1428
#define ERROR_GLOBAL_ONLY_HOOK 1429

// Installs `proc` on thread `threadId`, of this process or of another process of the session
// (WH_CBT and WH_MSGFILTER; system-wide hooks, thread 0, are refused with ERROR_GLOBAL_ONLY_HOOK).
// A hook on another process's thread needs `module`, the library that holds `proc`: it is
// recorded below the platform root (library path, the procedure's place in the library, thread),
// and the target thread, at its next hook event, loads that library by path in its own process
// (LoadLibrary: DllMain's process attach on the first load) and calls the procedure there
// (ERROR_HOOK_NEEDS_HMOD when `module` is null or `proc` lies in a program rather than a
// library). Hooks of a thread chain newest first; CallNextHookEx hands an event to the next older
// one. A hook whose thread or installing process has ended is gone. Null on failure
// (ERROR_INVALID_PARAMETER for an unknown thread, ERROR_INVALID_FILTER_PROC for another type).
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
// ERROR_INVALID_HOOK_HANDLE for a hook that is not installed (any more).
BOOL UnhookWindowsHookEx(HHOOK hook);
// Calls the next older hook of the chain whose procedure is running on this thread and returns
// its answer; 0 when there is none (or when no hook procedure is running). `hook` is not needed,
// as on the system.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
// Hands `msg` to the thread's WH_MSGFILTER hooks with `code` (MSGF_MENU inside a menu's loop);
// nonzero when a hook took the message (the loop then does nothing more with it).
#define MSGF_MENU 2
BOOL CallMsgFilterW(LPMSG msg, int code);

// ---------------------------------------------------------------------------------------------
// Accelerators
// ---------------------------------------------------------------------------------------------
struct HACCEL__;
using HACCEL = HACCEL__*;
// Loads an accelerator table resource of the module (platform::ResourceTable::Accelerators);
// null with ERROR_RESOURCE_NAME_NOT_FOUND. Tables live as long as the process.
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
// A key message that matches an entry of the table becomes WM_COMMAND (MAKEWPARAM(command, 1),
// 0) sent to `hwnd`; returns nonzero then, else 0. Character entries match WM_CHAR (WM_SYSCHAR
// with FALT); FVIRTKEY entries match WM_KEYDOWN (WM_SYSKEYDOWN with FALT) of that key.
int TranslateAcceleratorW(HWND hwnd, HACCEL table, LPMSG msg);

// ---------------------------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------------------------
// Timers run on the tick count of the platform clock (kernel_time.h), so platform::AdvanceClock
// makes due timers fire at once. A timer is due when `elapse` ms have passed since it was set or
// last fired; WM_TIMER comes out of GetMessage/PeekMessage only when no other message is waiting,
// at most once per timer per due time (late timers do not pile up). A window timer belongs to
// the window's thread; SetTimer with an existing (window, id) resets it. With a null window a new
// id is returned. Elapse is clamped to at least 10 ms. 0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---------------------------------------------------------------------------------------------
// Handy system answers
// ---------------------------------------------------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50
// A fixed 1024 x 768 screen; icons 32 and 16.
int GetSystemMetrics(int index);
BOOL MessageBeep(UINT type);
#define SPI_GETWORKAREA 0x0030
#define SPI_SETNONCLIENTMETRICS 0x002A
BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni);
DWORD GetSysColor(int index);
// Where the cursor is: the screen point of the last mouse input the UI driver gave (0,0 at first).
BOOL GetCursorPos(LPPOINT point);
BOOL SetCursorPos(int x, int y);
#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_GRAYTEXT 17
#define RGB(r, g, b)                                                                                 \
    (static_cast<COLORREF>((static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8)) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))

// Common-controls initialisation: the classes always exist; these only answer TRUE.
void InitCommonControls();
struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

namespace platform::ui {

// Runs `call` on thread `threadId` the next time that thread waits for or looks at its messages
// (GetMessage, PeekMessage, modal loops, SendMessage waits, MsgWaitForMultipleObjects), and
// waits for it, serving this thread's own sent messages and calls meanwhile. Returns false when
// the thread has no queue or ended before running it. On the thread itself the call runs at once.
bool RunOnThread(DWORD threadId, const std::function<void()>& call);

// This thread's message queue, created when missing (what the system does on the first call
// that needs one). Lets a thread that will only be posted to make its queue before announcing
// its id.
void EnsureThreadQueue();

// Depth of modal loops (dialogs, message boxes) running on this thread.
int ModalDepth();

}  // namespace platform::ui

#include "platform/ui_commdlg.h"
#include "platform/ui_controls.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_menus.h"
#include "platform/ui_propsheet.h"
