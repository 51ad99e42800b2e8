// A program that asks its person through the platform's own driver (the one KR_UI_DRIVER and
// KR_UI_ANSWERS choose), for the tests of what a terminal, a stop and no terminal do to it.
//   platform_ui_askpeer password <result file>   a password dialog; writes the password typed, or
//                                                "cancelled"
//   platform_ui_askpeer question <result file>   a yes/no box; writes "yes", "no" or "none"
//   platform_ui_askpeer wait <result file>       a wait that only its Cancel ends; writes "cancelled"
#include <fstream>
#include <string>

#include "platform/core_string.h"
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string what = argv[1];
    std::string result;
    if (what == "password") {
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
        std::u16string typed;
        DialogBoxIndirectParamW(nullptr, &d, nullptr, &PasswordProc, reinterpret_cast<LPARAM>(&typed));
        result = platform::U8(typed);
    } else if (what == "wait") {
        platform::DialogTemplate d;
        d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
        d.caption = u"Please wait";
        d.cx = 186;
        d.cy = 62;
        d.items = {
            {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 67, 39, 50, 16},
            {u"STATIC", u"Working...", 213, SS_LEFT, 0, 27, 10, 152, 24},
        };
        std::u16string typed;
        DialogBoxIndirectParamW(nullptr, &d, nullptr, &PasswordProc, reinterpret_cast<LPARAM>(&typed));
        result = platform::U8(typed);
    } else if (what == "question") {
        const int r = MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNO);
        result = r == IDYES ? "yes" : r == IDNO ? "no" : "none";
    } else {
        return 2;
    }
    std::ofstream(argv[2]) << result;
    return 0;
}
