// What the document server's dialogs share: Enter moving on as Tab does in an edit field or a
// combo box, the splitting of a typed list of e-mail addresses, the bitmap Help button (control 4)
// and the context menu of the access-list dialogs.
//
// The two subclasses attach to controls of a dialog that exists; each object serves one control
// and must live as long as the control or until it is destroyed (the dialog's members do). They
// run on the dialog's thread.
#pragma once

#include <functional>
#include <list>
#include <string>

#include "platform/ui.h"

namespace WTL {

// The subclassing both classes share: the control's procedure is replaced by one that hands its
// keys to the object, and given back when the object or the control goes.
class CEnterAsTabSubclass {
public:
    CEnterAsTabSubclass(const CEnterAsTabSubclass&) = delete;
    CEnterAsTabSubclass& operator=(const CEnterAsTabSubclass&) = delete;

    HWND m_hWnd = nullptr;

protected:
    CEnterAsTabSubclass() = default;
    virtual ~CEnterAsTabSubclass();
    // False when there is no control, or the control or this object is subclassed already.
    bool Attach(HWND control);
    LRESULT Previous(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT OnKeyDown(WPARAM wParam, LPARAM lParam) = 0;

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void Detach();

    WNDPROC previous_ = nullptr;
};

// An edit field (also the edit inside a drop-down combo box) where Enter moves to the next
// control, or posts `enterMessage` to the dialog when `enterPostsMessage` is set, Tab and Shift+Tab
// move the focus, and Escape cancels the dialog when asked to and no drop-down list is open.
class CEditEnterAsTabT : public CEnterAsTabSubclass {
public:
    // Stores the four values and replaces the procedure of the container's child `id`; false when
    // there is no such child or it is subclassed already.
    bool SubclassDlgItem(HWND container, int id, HWND parent, bool escapeCancels);

    HWND parent = nullptr;
    bool escapeCancels = false;
    bool enterPostsMessage = false;
    UINT enterMessage = 0;
    // True after a key other than Backspace or Delete went down in the field, false after one of
    // those two: the dialog completes typed text only while it is set.
    bool completionAllowed = false;
    int controlId = 0;
    HWND container = nullptr;

private:
    LRESULT OnKeyDown(WPARAM wParam, LPARAM lParam) override;
    HWND Target() const { return parent ? parent : container; }
};

// A combo box where Enter moves to the next control unless its list is open, Tab and Shift+Tab move
// the focus, and Escape cancels the dialog unless its list is open (Escape then closes the list).
class CComboBoxEnterAsTabT : public CEnterAsTabSubclass {
public:
    bool SubclassDlgItem(HWND parent, int id);

    HWND parent = nullptr;
    int controlId = 0;

private:
    LRESULT OnKeyDown(WPARAM wParam, LPARAM lParam) override;
    bool Dropped();
};

}  // namespace WTL

// The text of the dialog's control 202 cut at every "," into pieces trimmed of " \t\n\r"; empty
// pieces stay (an empty text gives one empty string).
std::list<std::u16string> SplitEmailAddressList(HWND dialog);

// The Help button (control 4) of a dialog as a bitmap button: images 211 (normal) and 212
// (pushed, focused or hovered) of the server's resources in a 32 by 32 masked image list, the tool
// tip "Help", the button sized to its images. The bitmaps are loaded when the object is made, the
// image list and tool tip live until the object is destroyed.
class CBitmapHelpButton {
public:
    static constexpr int kButtonId = 4;
    static constexpr int kImageSize = 32;

    CBitmapHelpButton();
    ~CBitmapHelpButton();
    CBitmapHelpButton(const CBitmapHelpButton&) = delete;
    CBitmapHelpButton& operator=(const CBitmapHelpButton&) = delete;

    // Turns the dialog's control 4 into the bitmap button; std::exception when the image list
    // cannot be made. A dialog without control 4 is left alone.
    void Attach(HWND dialog);

    HIMAGELIST ImageList() const { return imageList_; }
    HWND ToolTip() const { return toolTip_; }
    // The image index of a state: 0 normal, 1 pushed and focused or hovered, -1 disabled (none).
    int NormalImage() const { return imageList_ ? 0 : -1; }
    int PushedImage() const { return imageList_ ? 1 : -1; }
    int DisabledImage() const { return -1; }

private:
    HBITMAP normal_ = nullptr;
    HBITMAP pushed_ = nullptr;
    HIMAGELIST imageList_ = nullptr;
    HWND toolTip_ = nullptr;
};

// The small and large icons of icon group 204 set on a dialog, destroyed with the object.
class CDialogIcons {
public:
    CDialogIcons() = default;
    ~CDialogIcons();
    CDialogIcons(const CDialogIcons&) = delete;
    CDialogIcons& operator=(const CDialogIcons&) = delete;
    void Set(HWND dialog);

private:
    HICON small_ = nullptr;
    HICON big_ = nullptr;
};

// Runs the server's dialog template modally over `owner`, `object` handed to its procedure.
INT_PTR RunServerDialog(UINT templateId, HWND owner, DLGPROC proc, void* object);

// The object of a dialog run by RunServerDialog: kept in the dialog at WM_INITDIALOG, when its
// window member is set too; null for the messages before.
template <class Dialog>
Dialog* DialogObject(HWND dialog, UINT message, LPARAM lParam, HWND Dialog::*window)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<Dialog*>(lParam)->*window = dialog;
    }
    return reinterpret_cast<Dialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

// Ends the dialog with IDCANCEL when `message` is the close-dialogs message; true when it was.
bool EndDialogOnCloseDialogsMessage(HWND dialog, UINT message);

// The messages of a dialog that chooses one row of list `listId`, other than WM_INITDIALOG: OK
// or a double click on the list calls `useSelected`, Cancel ends the dialog, Help opens
// `helpTopic` in the help file, and the close-dialogs message ends it. Only the buttons' own
// commands (notification code 0) count.
INT_PTR RouteRowChoiceMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, int listId,
                              const char16_t* helpTopic, const std::function<void()>& useSelected);

// Whether the e-mail field (control 202) holds addresses to add: the chosen drop-down item
// (`fromSelection`) or the typed text cut at ","; at least one non-empty piece, each a valid
// address.
bool EmailEntryIsAddable(HWND dialog, bool fromSelection);

// Empties the combo box (no selection), fills it with `entries` in their order and makes it tall
// enough for every entry, as wide as before or (`droppedWidth`) as its drop-down list.
void FillComboBoxList(HWND combo, const std::list<std::u16string>& entries, bool droppedWidth);

// The user list's context menu (menu 207) for a WM_CONTEXTMENU at `point` (screen coordinates):
// 0 without showing it when the point is on neither a row of `list` nor its empty area; on the
// empty area Edit and Remove are greyed. The command chosen, 0 for none.
UINT TrackUserListContextMenu(HWND dialog, HWND list, LPARAM point);

// Shows `popup` at the screen point and returns the chosen command (0 for none), vertically
// centred on the point. A point on no screen first has its x moved into the work area.
UINT TrackDialogContextMenu(HMENU popup, HWND owner, POINT point);
