// Menus: pop-up menus built in code or loaded from a module's menu template, and the tracking of
// a pop-up menu, which the UI driver answers (platform/ui_driver.h). Included by platform/ui.h.
//
// A menu handle names a menu object of this process until DestroyMenu (which also destroys its
// sub-menus); every function refuses other values (ERROR_INVALID_MENU_HANDLE).
#pragma once

#include "platform/resources.h"
#include "platform/ui.h"

#define MF_BYCOMMAND 0x00000000u
#define MF_STRING 0x00000000u
#define MF_ENABLED 0x00000000u
#define MF_UNCHECKED 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u
#define MF_CHECKED 0x00000008u
#define MF_POPUP 0x00000010u
#define MF_HILITE 0x00000080u
#define MF_OWNERDRAW 0x00000100u
#define MF_SEPARATOR 0x00000800u
#define MF_BYPOSITION 0x00000400u
#define MFS_GRAYED 0x00000003u

#define TPM_LEFTALIGN 0x0000u
#define TPM_CENTERALIGN 0x0004u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_VCENTERALIGN 0x0010u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u
#define TPM_RIGHTBUTTON 0x0002u

#define MIIM_STATE 0x00000001u
#define MIIM_ID 0x00000002u
#define MIIM_SUBMENU 0x00000004u
#define MIIM_TYPE 0x00000010u
#define MIIM_STRING 0x00000040u
#define MIIM_FTYPE 0x00000100u
#define MFT_STRING 0x00000000u
#define MFT_SEPARATOR 0x00000800u
#define MFT_OWNERDRAW 0x00000100u

struct MENUITEMINFOW {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    void* hbmpChecked;
    void* hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPWSTR dwTypeData;
    UINT cch;
    void* hbmpItem;
};
using LPMENUITEMINFOW = MENUITEMINFOW*;
using LPCMENUITEMINFOW = const MENUITEMINFOW*;

// Owner-drawn menu items.
#define ODA_DRAWENTIRE 0x0001u
#define ODA_SELECT 0x0002u
#define ODS_SELECTED 0x0001u
#define ODS_GRAYED 0x0002u
#define ODT_MENU 1u

struct MEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
};
using LPMEASUREITEMSTRUCT = MEASUREITEMSTRUCT*;

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;

HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
// `item` is the command id, or the sub-menu handle with MF_POPUP (the menu then owns it).
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, LPCWSTR text);
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, LPCWSTR text);
// DeleteMenu destroys a sub-menu it removes; RemoveMenu hands it back to the caller.
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);
// Inserts before the item at `item` (a position when byPosition, else a command id; past the end
// appends). Reads the type (MIIM_TYPE or MIIM_FTYPE: MFT_SEPARATOR), the text (MIIM_TYPE or
// MIIM_STRING), the state, the id and the sub-menu (which the menu then owns) that fMask names.
// FALSE with ERROR_INVALID_PARAMETER for a null description or a bad sub-menu.
BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info);
// The item (a position when byPosition, else a command id; -1 (as UINT): none) becomes the one a
// double click or Enter chooses. FALSE for a missing item.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
// The default item's position (byPosition) or id; -1 (as UINT) when there is none.
UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags);
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);                      // -1 for a bad handle
UINT GetMenuItemID(HMENU menu, int position);          // -1 (as UINT) for a sub-menu or no item
UINT GetMenuState(HMENU menu, UINT item, UINT flags);  // -1 (as UINT) when missing
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags);
// The previous state (MF_GRAYED/MF_DISABLED, MF_CHECKED), or -1 when the item is missing.
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
// From the module's menu template; null with ERROR_RESOURCE_NAME_NOT_FOUND (or _TYPE_).
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// Shows the menu over `owner` and runs its loop on this thread, as the system does:
//   - the owner gets WM_INITMENUPOPUP, then for every owner-drawn item (MF_OWNERDRAW, whose text
//     argument is the item's data) WM_MEASUREITEM and WM_DRAWITEM (ODT_MENU; the drawing context
//     is one of GetDC(owner), the items stacked from the top);
//   - the keys and clicks the UI driver gives (Driver::OnMenuInput) go first to the thread's
//     WH_MSGFILTER hooks (CallMsgFilterW, MSGF_MENU); a key no hook takes that is Escape closes
//     the menu; after each the thread's posted messages are dispatched;
//   - WM_CANCELMODE delivered to any window of the thread (sent or posted) closes the menu;
//   - otherwise the driver chooses a command (Driver::OnMenu); greyed, disabled and separator
//     items cannot be chosen;
//   - the owner gets WM_MENUSELECT for the chosen item, WM_MENUSELECT (0xFFFF, null menu) as the
//     menu closes, and WM_UNINITMENUPOPUP.
// TPM_NONOTIFY leaves out the owner's notifications. With TPM_RETURNCMD the command is returned
// (0: none chosen); otherwise TRUE is returned and WM_COMMAND is posted to the owner. 0 for a bad
// menu or owner.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, void* params);

namespace platform::ui {

struct MenuItemView {
    std::u16string text;
    UINT id = 0;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    bool popup = false;
    bool isDefault = false;
    bool ownerDraw = false;
    ULONG_PTR data = 0;  // an owner-drawn item's data
};
// The items of a menu as a person sees them; empty for a bad handle.
std::vector<MenuItemView> MenuItems(HMENU menu);

}  // namespace platform::ui
