// Dialogs from templates, the dialog manager, message boxes, icons and cursors. Included by
// platform/ui.h.
//
// A dialog is a window of class "#32770" whose procedure calls the caller's dialog procedure and
// does the rest (DefDlgProc). Creation follows the system's order: the dialog window (WM_CREATE),
// its controls in template order, the template's initialisation data, WM_SETFONT, WM_INITDIALOG
// (a TRUE answer puts the focus on the first tab stop), then the first show (WS_VISIBLE, or the
// modal loop's show once the loop starts). The dialog manager keeps one default push button
// (DM_SETDEFID / DM_GETDEFID): Enter presses it, Esc and the close box send IDCANCEL, Tab moves
// the focus among the tab stops, an accelerator letter ("&Add") presses its button.
//
// Modal runs (DialogBoxParam, MessageBox) disable the owner (a window of any thread) for the
// run and enable it again, and end when EndDialog is called from any thread. WM_QUIT ends a modal
// run and is posted again so the thread's own loop sees it. While the run's queue is empty the
// UI driver (platform/ui_driver.h) is told the dialog is idle.
#pragma once

#include "platform/resources.h"
#include "platform/ui.h"

using DLGTEMPLATE = platform::DialogTemplate;
using LPCDLGTEMPLATEW = const platform::DialogTemplate*;
using LPCDLGTEMPLATE = const platform::DialogTemplate*;

// -1 with ERROR_RESOURCE_NAME_NOT_FOUND / ERROR_RESOURCE_TYPE_NOT_FOUND when the template is
// missing, ERROR_INVALID_WINDOW_HANDLE for a bad owner. Otherwise the code given to EndDialog
// (0 when WM_QUIT ended the run, or when the UI driver could give no answer).
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam);
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam);
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC proc,
                                LPARAM initParam);
inline INT_PTR DialogBoxW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc)
{
    return DialogBoxParamW(instance, templateName, owner, proc, 0);
}
// Modeless: the caller's loop passes messages through IsDialogMessage.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam);
HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC proc,
                                LPARAM initParam);
// Ends a modal run with `result` (from any thread); a modeless dialog is only hidden.
BOOL EndDialog(HWND dialog, INT_PTR result);
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Keyboard handling of the dialog manager for `msg` (Enter, Esc, Tab, accelerators, characters
// into the focused control). TRUE when the message was for the dialog and was handled.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg);
inline BOOL IsDialogMessage(HWND dialog, LPMSG msg)
{
    return IsDialogMessageW(dialog, msg);
}
// Dialog units to pixels with the fixed base units 6 x 13 (every font here measures so).
BOOL MapDialogRect(HWND dialog, LPRECT rect);
LONG GetDialogBaseUnits();

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);

// ---------------------------------------------------------------------------------------------
// Message boxes
// ---------------------------------------------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR 0x00000010u
#define MB_ICONSTOP 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION 0x00000040u
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_HELP 0x00004000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

// The box is a real dialog ("#32770", caption, a static icon with id 20, a static text with id
// 0xFFFF, then the buttons with their IDOK... ids in order), modal to `owner`, so code and the UI
// driver find and press its buttons. A null caption gives "Error". Esc and the close box answer
// IDCANCEL when the box has a Cancel button (IDOK for a lone OK) and do nothing otherwise.
// Returns the id of the pressed button, 0 when the box cannot be shown or no answer can be given.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD language);
#define MESSAGEBOX_ICON_ID 20
#define MESSAGEBOX_TEXT_ID 0xFFFF

// ---------------------------------------------------------------------------------------------
// Icons and cursors
// ---------------------------------------------------------------------------------------------
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_ERROR MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_WARNING MAKEINTRESOURCEW(32515)
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_INFORMATION MAKEINTRESOURCEW(32516)
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_HAND MAKEINTRESOURCEW(32649)
#define IDC_APPSTARTING MAKEINTRESOURCEW(32650)
#define LR_DEFAULTCOLOR 0x0000u
#define LR_LOADMAP3DCOLORS 0x1000u
#define LR_DEFAULTSIZE 0x0040u
#define LR_SHARED 0x8000u

// A null instance gives the system icons (IDI_*), which are never destroyed. Otherwise the
// module's icon resource; null with ERROR_RESOURCE_NAME_NOT_FOUND.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// IMAGE_ICON and IMAGE_CURSOR as LoadIcon; IMAGE_BITMAP gives a bitmap handle for a data
// resource of type RT_BITMAP.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);
// The shell's icon of a file: null when the file does not exist, else a new icon (DestroyIcon)
// whose IconName is the file's path, a comma and the index, e.g. "/usr/lib/x.dll,-154".
HICON ExtractIconW(HINSTANCE instance, LPCWSTR file, UINT index);
// The cursor is state of the process (nothing draws it): SetCursor returns the one it replaces and
// GetCursor reads it, so tests see a busy cursor (IconName "wait", "app starting") while it shows.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
BOOL DeleteObject(HGDIOBJ object);

namespace platform::ui {

// What an icon handle stands for: "warning", "error", "information", "question", "application"
// for the system icons, the resource's description for a module's icon; empty for null or an
// unknown handle. This is what the UI driver reports for static icons.
std::u16string IconName(HICON icon);
// The dialog template id a dialog was made from (0 for an indirect template or a non-dialog).
platform::ResourceId DialogTemplateId(HWND dialog);
// Whether `dialog` runs a modal loop now.
bool IsModalDialog(HWND dialog);

}  // namespace platform::ui
