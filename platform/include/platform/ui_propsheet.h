// Property sheets and wizards of the common controls. Included by platform/ui.h.
//
// A sheet is a dialog ("#32770") that holds its pages as child dialogs made from the pages'
// templates, each created the first time it is selected and kept (hidden) afterwards. A tabbed
// sheet has a tab strip (class "SysTabControl32", id 12320) and the OK, Cancel and Apply buttons;
// a wizard has Back, Next, Finish and Cancel and, in the Wizard 97 form, a header (title and
// subtitle statics, ids 12328 and 12329) for interior pages. The UI driver reads the sheet with
// the controls of the page shown, picks tabs in the strip and presses the buttons as a person
// would; the sheet turns that into the notifications each page receives (WM_NOTIFY, a PSHNOTIFY
// from the sheet): PSN_KILLACTIVE on leaving a page (a nonzero result keeps it), PSN_SETACTIVE on
// arriving (in a wizard, -1 moves on in the same direction), PSN_WIZBACK / PSN_WIZNEXT (0: the
// neighbouring page, -1: stay, another value: the page made from that template id),
// PSN_WIZFINISH (nonzero: stay), PSN_APPLY to every created page on OK (PSNRET_INVALID...: stay)
// and PSN_QUERYCANCEL then PSN_RESET on Cancel. Results are the pages' DWLP_MSGRESULT.
//
// PropertySheetW runs a modal sheet (1 after OK or Finish, 0 after Cancel, -1 when it cannot be
// made) or, with PSH_MODELESS, returns the new sheet's window; a modeless sheet that OK or Cancel
// would end is only told so through PSM_GETCURRENTPAGEHWND, which then answers null.
#pragma once

#include "platform/resources.h"
#include "platform/ui.h"

struct _PSP;
using HPROPSHEETPAGE = _PSP*;
struct PROPSHEETPAGEW;
using LPFNPSPCALLBACKW = UINT (*)(HWND, UINT, PROPSHEETPAGEW*);
using PFNPROPSHEETCALLBACK = int (*)(HWND, UINT, LPARAM);

#define PSP_DEFAULT 0x00000000u
#define PSP_DLGINDIRECT 0x00000001u
#define PSP_USEHICON 0x00000002u
#define PSP_USETITLE 0x00000008u
#define PSP_HASHELP 0x00000020u
#define PSP_USEREFPARENT 0x00000040u
#define PSP_USECALLBACK 0x00000080u
#define PSP_HIDEHEADER 0x00000800u
#define PSP_USEHEADERTITLE 0x00001000u
#define PSP_USEHEADERSUBTITLE 0x00002000u

#define PSPCB_ADDREF 0
#define PSPCB_RELEASE 1
#define PSPCB_CREATE 2

struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    LPCWSTR pszTemplate;                        // a template name; with PSP_DLGINDIRECT see pResource
    const platform::DialogTemplate* pResource;  // PSP_DLGINDIRECT
    HICON hIcon;
    LPCWSTR pszTitle;  // PSP_USETITLE: the tab's text (a string id or text); else the template's caption
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKW pfnCallback;
    UINT* pcRefParent;
    LPCWSTR pszHeaderTitle;     // PSP_USEHEADERTITLE (string id or text)
    LPCWSTR pszHeaderSubTitle;  // PSP_USEHEADERSUBTITLE
};
using LPPROPSHEETPAGEW = PROPSHEETPAGEW*;
using LPCPROPSHEETPAGEW = const PROPSHEETPAGEW*;

#define PSH_DEFAULT 0x00000000u
#define PSH_PROPTITLE 0x00000001u
#define PSH_USEHICON 0x00000002u
#define PSH_USEICONID 0x00000004u
#define PSH_PROPSHEETPAGE 0x00000008u
#define PSH_WIZARDHASFINISH 0x00000010u
#define PSH_WIZARD 0x00000020u
#define PSH_USEPSTARTPAGE 0x00000040u
#define PSH_NOAPPLYNOW 0x00000080u
#define PSH_USECALLBACK 0x00000100u
#define PSH_HASHELP 0x00000200u
#define PSH_MODELESS 0x00000400u
#define PSH_WIZARD97 0x01000000u
#define PSH_WATERMARK 0x00008000u
#define PSH_USEHBMWATERMARK 0x00010000u
#define PSH_HEADER 0x00080000u
#define PSH_USEHBMHEADER 0x00100000u
#define PSH_NOCONTEXTHELP 0x02000000u
#define PSH_AEROWIZARD 0x00004000u

#define PSCB_INITIALIZED 1
#define PSCB_PRECREATE 2

struct PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HICON hIcon;      // PSH_USEHICON
    LPCWSTR pszIcon;  // PSH_USEICONID
    LPCWSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
    LPCWSTR pStartPage;      // PSH_USEPSTARTPAGE: the start page's title
    LPCPROPSHEETPAGEW ppsp;  // PSH_PROPSHEETPAGE
    HPROPSHEETPAGE* phpage;  // otherwise
    PFNPROPSHEETCALLBACK pfnCallback;
    HBITMAP hbmWatermark;    // PSH_USEHBMWATERMARK
    LPCWSTR pszbmWatermark;  // otherwise: a bitmap resource
    HBITMAP hbmHeader;       // PSH_USEHBMHEADER
    LPCWSTR pszbmHeader;
};
using LPCPROPSHEETHEADERW = const PROPSHEETHEADERW*;

// Copies the description; null when the template cannot be found. A page handed to a sheet is
// the sheet's to destroy; one never handed over is destroyed by DestroyPropertySheetPage.
HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header);

// Sheet messages.
#define PSM_SETCURSEL (WM_USER + 101)   // wParam index, lParam page handle (either): TRUE when selected
#define PSM_REMOVEPAGE (WM_USER + 102)  // wParam index
#define PSM_ADDPAGE (WM_USER + 103)     // lParam page handle
#define PSM_CHANGED (WM_USER + 104)     // wParam the page: enables Apply
#define PSM_UNCHANGED (WM_USER + 109)   // wParam the page
#define PSM_APPLY (WM_USER + 110)
#define PSM_SETTITLEW (WM_USER + 120)      // lParam the caption
#define PSM_SETWIZBUTTONS (WM_USER + 112)  // lParam PSWIZB_*
#define PSM_PRESSBUTTON (WM_USER + 113)    // wParam PSBTN_*
#define PSM_SETFINISHTEXTW (WM_USER + 121)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define PSM_HWNDTOINDEX (WM_USER + 129)
#define PSM_INDEXTOHWND (WM_USER + 130)
#define PSM_GETRESULT (WM_USER + 135)

#define PSWIZB_BACK 0x00000001
#define PSWIZB_NEXT 0x00000002
#define PSWIZB_FINISH 0x00000004
#define PSWIZB_DISABLEDFINISH 0x00000008

#define PSBTN_BACK 0
#define PSBTN_NEXT 1
#define PSBTN_FINISH 2
#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5

// Control ids of the sheet's own controls.
#define ID_TABCONTROL 0x3020
#define ID_APPLY_NOW 0x3021
#define ID_WIZBACK 0x3023
#define ID_WIZNEXT 0x3024
#define ID_WIZFINISH 0x3025
#define ID_WIZHEADERTITLE 0x3028
#define ID_WIZHEADERSUBTITLE 0x3029

// Page notifications.
#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0U)
#define PSN_KILLACTIVE (PSN_FIRST - 1U)
#define PSN_APPLY (PSN_FIRST - 2U)
#define PSN_RESET (PSN_FIRST - 3U)
#define PSN_HELP (PSN_FIRST - 5U)
#define PSN_WIZBACK (PSN_FIRST - 6U)
#define PSN_WIZNEXT (PSN_FIRST - 7U)
#define PSN_WIZFINISH (PSN_FIRST - 8U)
#define PSN_QUERYCANCEL (PSN_FIRST - 9U)
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

// PSHNOTIFY, the notification's block, is declared beside NMHDR (platform/ui_controls.h).

// The tab strip.
#define TCM_FIRST 0x1300
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_INSERTITEMW (TCM_FIRST + 62)
#define TCM_GETITEMW (TCM_FIRST + 60)
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCIF_TEXT 0x0001u
struct TCITEMW {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1U)
#define TCN_SELCHANGING (TCN_FIRST - 2U)
#define WC_TABCONTROLW u"SysTabControl32"

namespace platform::ui {

// What a sheet is, for tests and the driver.
struct SheetInfo {
    bool wizard = false;
    bool wizard97 = false;
    bool modeless = false;
    HBITMAP header = nullptr;     // the Wizard 97 header bitmap, null when none
    HBITMAP watermark = nullptr;  // the Wizard 97 watermark bitmap
    int current = -1;             // index of the page shown
    int pages = 0;
    std::vector<HWND> created;  // page windows made so far, by index (null when not yet)
};
// False when `sheet` is no property sheet of this process.
bool GetSheetInfo(HWND sheet, SheetInfo* info);

}  // namespace platform::ui
