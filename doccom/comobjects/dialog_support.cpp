// The shared pieces of the document server's dialogs.
#include "doccom/DialogSupport.h"

#include <algorithm>
#include <stdexcept>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"

namespace {

// Gives the server's dialogs their shared behaviour: key handling in edit and combo boxes, reading
// and filling address boxes, context menus, the help button, icons and modal running. For key
// handling, Attach ties an object to a control through a window property and swaps the window
// procedure. WindowProc finds the object again by that property and hands key presses to the
// derived class's OnKeyDown, which posts a message to the dialog or passes the key on through
// Previous. Control and object may end in either order, as both the destructor and WM_NCDESTROY
// lead to Detach.
constexpr char16_t kSubclassProperty[] = u"KrCOM3.EnterAsTab";
constexpr int kEmailComboId = 202;

// Gives the wParam for WM_NEXTDLGCTL: 1 moves to the previous control, 0 to the next. GetKeyState
// is negative while the key is held down.
WPARAM ShiftDirection()
{
    return GetKeyState(VK_SHIFT) < 0 ? 1 : 0;
}

}  // namespace

namespace WTL {

// Without this the control would keep a property pointing at a destroyed object, and its next
// message would use it.
CEnterAsTabSubclass::~CEnterAsTabSubclass()
{
    Detach();
}

bool CEnterAsTabSubclass::Attach(HWND control)
{
    // One object serves one control and the reverse: an object already attached, or a control that
    // already carries the property, is refused.
    if (!control || m_hWnd || GetPropW(control, kSubclassProperty)) return false;
    // The property goes on before the procedure is swapped, because WindowProc can find its object
    // only through it.
    if (!SetPropW(control, kSubclassProperty, reinterpret_cast<HANDLE>(this))) return false;
    previous_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CEnterAsTabSubclass::WindowProc)));
    // Zero means the swap failed, so the property is taken off again. m_hWnd is set only after
    // full success, which is why Detach can take a null handle as nothing to undo.
    if (!previous_) {
        RemovePropW(control, kSubclassProperty);
        return false;
    }
    m_hWnd = control;
    return true;
}

// Gives the control its procedure back, when ours is still the one it calls.
void CEnterAsTabSubclass::Detach()
{
    if (!m_hWnd) return;
    // A window that is already gone needs no restoring; then only the handle is forgotten.
    if (IsWindow(m_hWnd)) {
        RemovePropW(m_hWnd, kSubclassProperty);
        if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC)) == &CEnterAsTabSubclass::WindowProc)
            SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
    }
    m_hWnd = nullptr;
}

LRESULT CEnterAsTabSubclass::Previous(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcW(previous_, m_hWnd, message, wParam, lParam);
}

LRESULT CALLBACK CEnterAsTabSubclass::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CEnterAsTabSubclass*>(GetPropW(hwnd, kSubclassProperty));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_GETDLGCODE:
            // Adds to the control's own answer instead of replacing it. Without this flag the
            // dialog manager would keep Tab, Enter and Escape for itself and OnKeyDown would not
            // see them.
            return self->Previous(message, wParam, lParam) | DLGC_WANTALLKEYS;
        // WM_CHAR carries a character, not a key code, but VK_RETURN is 13, the same number as the
        // carriage return, so the test holds.
        case WM_CHAR:
            // Enter neither beeps nor types anything.
            if (wParam == VK_RETURN) return 0;
            return self->Previous(message, wParam, lParam);
        case WM_KEYDOWN:
            return self->OnKeyDown(wParam, lParam);
        case WM_NCDESTROY: {
            // Detach clears m_hWnd, which Previous relies on. The old procedure is therefore kept
            // aside and called directly with hwnd, so the control still gets to clean up after
            // itself.
            WNDPROC previous = self->previous_;
            self->Detach();
            return CallWindowProcW(previous, hwnd, message, wParam, lParam);
        }
        default:
            return self->Previous(message, wParam, lParam);
    }
}

// The container is the window that holds the edit, such as the combo box around it or the dialog
// itself, while the parent receives the cancel command. The fields are filled before Attach so
// that they are ready for the first key. A null container makes Attach fail and the result false.
bool CEditEnterAsTabT::SubclassDlgItem(HWND containerWindow, int id, HWND parentWindow, bool cancels)
{
    container = containerWindow;
    controlId = id;
    parent = parentWindow;
    escapeCancels = cancels;
    return Attach(containerWindow ? GetDlgItem(containerWindow, id) : nullptr);
}

LRESULT CEditEnterAsTabT::OnKeyDown(WPARAM wParam, LPARAM lParam)
{
    // Set afresh for each key and cleared for Backspace and Delete before the control handles
    // them, so code that runs on the resulting text change already sees the right value.
    completionAllowed = true;
    switch (wParam & 0xFFFF) {
        case VK_BACK:
        case VK_DELETE:
            completionAllowed = false;
            return Previous(WM_KEYDOWN, wParam, lParam);
        case VK_TAB:
            // Posted, not sent, so the focus moves only after this key has been dealt with.
            PostMessageW(Target(), WM_NEXTDLGCTL, ShiftDirection(), 0);
            return 0;
        case VK_RETURN:
            // Enter either posts the message chosen by the owner or moves on to the next control;
            // Shift does not turn it round as it does for Tab.
            if (enterPostsMessage)
                PostMessageW(Target(), enterMessage, 0, 0);
            else
                PostMessageW(Target(), WM_NEXTDLGCTL, 0, 0);
            return 0;
        case VK_ESCAPE:
            // While the container's list is open, Escape belongs to the control and closes the
            // list. Only with the list closed does it cancel the dialog.
            if (escapeCancels && container && parent && SendMessageW(container, CB_GETDROPPEDSTATE, 0, 0) == 0)
                return PostMessageW(parent, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(m_hWnd));
            return Previous(WM_KEYDOWN, wParam, lParam);
        default:
            return Previous(WM_KEYDOWN, wParam, lParam);
    }
}

bool CComboBoxEnterAsTabT::SubclassDlgItem(HWND parentWindow, int id)
{
    parent = parentWindow;
    controlId = id;
    return Attach(parentWindow ? GetDlgItem(parentWindow, id) : nullptr);
}

LRESULT CComboBoxEnterAsTabT::OnKeyDown(WPARAM wParam, LPARAM lParam)
{
    switch (wParam & 0xFFFF) {
        case VK_RETURN:
            // With the list open, Enter goes to the combo box, which takes the highlighted row and
            // closes; with it closed, Enter moves to the next control.
            if (Dropped()) return Previous(WM_KEYDOWN, wParam, lParam);
            PostMessageW(parent, WM_NEXTDLGCTL, 0, 0);
            return 0;
        case VK_TAB:
            PostMessageW(parent, WM_NEXTDLGCTL, ShiftDirection(), 0);
            return 0;
        case VK_ESCAPE:
            if (parent && !Dropped()) {
                PostMessageW(parent, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(m_hWnd));
                return 0;
            }
            return Previous(WM_KEYDOWN, wParam, lParam);
        default:
            return Previous(WM_KEYDOWN, wParam, lParam);
    }
}

// Asks the combo box's former procedure directly, without a second trip through WindowProc.
bool CComboBoxEnterAsTabT::Dropped()
{
    return Previous(CB_GETDROPPEDSTATE, 0, 0) != 0;
}

}  // namespace WTL

// Reads the combo box text and splits it at commas. A dialog without that combo box, or an empty
// one, hands an empty text to the split.
std::list<std::u16string> SplitEmailAddressList(HWND dialog)
{
    std::u16string text;
    if (HWND combo = GetDlgItem(dialog, kEmailComboId)) {
        const int length = GetWindowTextLengthW(combo);
        text.resize(static_cast<std::size_t>(length) + 1);
        const int got = GetWindowTextW(combo, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    }
    return KrBase::SplitString(text, u",", u" \t\n\r");
}

// Tells whether the entry holds at least one address and all of them are valid. On a selection
// change the box does not yet show the new text, so fromSelection reads the chosen list row
// instead.
bool EmailEntryIsAddable(HWND dialog, bool fromSelection)
{
    std::list<std::u16string> candidates;
    if (fromSelection) {
        HWND combo = GetDlgItem(dialog, kEmailComboId);
        const LRESULT chosen = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        std::u16string text;
        // CB_ERR is -1: with no row chosen the text stays empty, is removed below, and the answer
        // is false.
        if (chosen >= 0) {
            text.resize(static_cast<std::size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(chosen), 0)) +
                        1);
            const LRESULT got =
                SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(chosen), reinterpret_cast<LPARAM>(text.data()));
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        candidates.push_back(text);
    } else {
        candidates = SplitEmailAddressList(dialog);
    }
    candidates.remove(std::u16string());
    // all_of is true for an empty list, so emptiness needs its own test. An entry whose pieces are
    // all blank is not addable, while an empty piece beside valid addresses does no harm.
    return !candidates.empty() && std::all_of(candidates.begin(), candidates.end(), [](const std::u16string& address) {
        return KrBase::IsValidEmailAddress(address);
    });
}

void FillComboBoxList(HWND combo, const std::list<std::u16string>& entries, bool droppedWidth)
{
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    for (const std::u16string& entry : entries)
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    RECT dropped{}, box{};
    SendMessageW(combo, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    GetWindowRect(combo, &box);
    // An empty list still counts as one row, so the height below does not come out as zero.
    const LONG rows = std::max<LONG>(1, static_cast<LONG>(entries.size()));
    const LONG width = droppedWidth ? dropped.right - dropped.left : box.right - box.left;
    // For a drop-down combo box this height sets how far the list opens, not the size of the
    // closed box.
    SetWindowPos(combo, nullptr, 0, 0, width, (dropped.bottom - dropped.top) * rows,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Shows the user list's menu at a screen point and returns the chosen command, or 0 if nothing was
// chosen or no menu could be shown. Carrying the command out is left to the caller.
UINT TrackUserListContextMenu(HWND dialog, HWND list, LPARAM point)
{
    const POINT screen{GET_X_LPARAM(point), GET_Y_LPARAM(point)};
    // The hit test wants client coordinates, the menu screen coordinates, so the point is kept in
    // both forms.
    LVHITTESTINFO hit{};
    hit.pt = screen;
    if (!ScreenToClient(list, &hit.pt)) return 0;
    const int row = static_cast<int>(SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // The empty area inside the list still gets a menu; a point outside the list gets none.
    if (row < 0 && !(hit.flags & LVHT_NOWHERE)) return 0;
    HMENU menu = LoadMenuW(KrCOM3Resources().GetResourceInstance(), MAKEINTRESOURCEW(IDR_USER_LIST_MENU));
    if (!menu) return 0;
    HMENU popup = GetSubMenu(menu, 0);
    if (popup && row < 0) {
        // Without a row under the pointer these two commands have nothing to act on.
        EnableMenuItem(popup, ID_USER_LIST_EDIT, MF_BYCOMMAND | MF_GRAYED);
        EnableMenuItem(popup, ID_USER_LIST_REMOVE, MF_BYCOMMAND | MF_GRAYED);
    }
    const UINT command = popup ? TrackDialogContextMenu(popup, dialog, screen) : 0;
    // This also destroys the submenu. The command is already in hand by then, since tracking
    // returns it directly.
    DestroyMenu(menu);
    return command;
}

CBitmapHelpButton::CBitmapHelpButton()
{
    HINSTANCE resources = KrCOM3Resources().GetResourceInstance();
    normal_ = static_cast<HBITMAP>(LoadImageW(resources, MAKEINTRESOURCEW(IDB_HELP_NORMAL), IMAGE_BITMAP, 0, 0, 0));
    pushed_ = static_cast<HBITMAP>(LoadImageW(resources, MAKEINTRESOURCEW(IDB_HELP_PUSHED), IMAGE_BITMAP, 0, 0, 0));
}

CBitmapHelpButton::~CBitmapHelpButton()
{
    // The tooltip is owned by the dialog and normally goes down with it, so its handle may be
    // stale by now.
    if (toolTip_ && IsWindow(toolTip_)) DestroyWindow(toolTip_);
    if (imageList_) ImageList_Destroy(imageList_);
    if (normal_) DeleteObject(normal_);
    if (pushed_) DeleteObject(pushed_);
}

void CBitmapHelpButton::Attach(HWND dialog)
{
    HWND button = GetDlgItem(dialog, kButtonId);
    // The image list doubles as the mark of a finished Attach: a second call does nothing, and
    // neither does one for a dialog without the button.
    if (!button || imageList_) return;
    imageList_ = ImageList_Create(kImageSize, kImageSize, ILC_COLOR32 | ILC_MASK, 2, 1);
    if (!imageList_) throw std::runtime_error("The help button's image list could not be made");
    // Pixels of this colour become transparent. The order of the two additions fixes the indexes:
    // 0 is the normal image, 1 the pushed one.
    const COLORREF mask = RGB(0, 128, 128);
    ImageList_AddMasked(imageList_, normal_, mask);
    ImageList_AddMasked(imageList_, pushed_, mask);

    // The button takes the size of its images.
    SetWindowLongPtrW(button, GWL_STYLE, GetWindowLongPtrW(button, GWL_STYLE) | BS_BITMAP);
    SetWindowPos(button, nullptr, 0, 0, kImageSize, kImageSize, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    const std::u16string tip = KrCOM3Resources().LoadString(IDS_HELP_TIP);
    toolTip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, dialog, nullptr, nullptr, nullptr);
    if (toolTip_) {
        TTTOOLINFOW info{};
        info.cbSize = sizeof info;
        // TTF_IDISHWND makes uId the button's window handle, not its control id. TTF_SUBCLASS lets
        // the tooltip watch the button's mouse messages itself, so the dialog need not relay them.
        info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        info.hwnd = dialog;
        info.uId = reinterpret_cast<UINT_PTR>(button);
        info.lpszText = const_cast<LPWSTR>(tip.c_str());
        SendMessageW(toolTip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    }
}

// WM_SETICON does not hand over ownership, so the icons are destroyed here and this object has to
// outlive the dialog that shows them.
CDialogIcons::~CDialogIcons()
{
    if (small_) DestroyIcon(small_);
    if (big_) DestroyIcon(big_);
}

void CDialogIcons::Set(HWND dialog)
{
    HINSTANCE resources = KrCOM3Resources().GetResourceInstance();
    // Each icon is loaded once and reused by later calls; one that failed to load is tried again
    // next time.
    if (!small_)
        small_ = static_cast<HICON>(LoadImageW(resources, MAKEINTRESOURCEW(IDI_KRCOM3), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_LOADMAP3DCOLORS));
    if (!big_)
        big_ = static_cast<HICON>(LoadImageW(resources, MAKEINTRESOURCEW(IDI_KRCOM3), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                             LR_LOADMAP3DCOLORS));
    if (small_) SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_));
    if (big_) SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_));
}

// Runs a modal dialog and returns the value given to EndDialog, or -1 if it could not be created.
// The object reaches the procedure as lParam of WM_INITDIALOG.
INT_PTR RunServerDialog(UINT templateId, HWND owner, DLGPROC proc, void* object)
{
    return DialogBoxParamW(KrCOM3Resources().GetResourceInstance(), MAKEINTRESOURCEW(templateId), owner, proc,
                           reinterpret_cast<LPARAM>(object));
}

// Ends a modal dialog as cancelled when the program's registered close message arrives. The range
// test comes first, so an ordinary message cannot match, not even WM_NULL should the registered
// number be 0.
bool EndDialogOnCloseDialogsMessage(HWND dialog, UINT message)
{
    // Registered messages are counted from 0xC000.
    if (message < 0xC000 || message > 0xFFFF || message != KrBase::GetCloseDialogsMessage()) return false;
    EndDialog(dialog, IDCANCEL);
    return true;
}

INT_PTR RouteRowChoiceMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, int listId,
                              const char16_t* helpTopic, const std::function<void()>& useSelected)
{
    switch (message) {
        case WM_COMMAND:
            // A button click has notification code 0; other notifications from controls are left
            // alone.
            if (HIWORD(wParam) != 0) return FALSE;
            switch (LOWORD(wParam)) {
                case IDOK:
                    useSelected();
                    return TRUE;
                case IDCANCEL:
                    EndDialog(dialog, IDCANCEL);
                    return TRUE;
                case IDC_HELP_BUTTON:
                    GlobalTools::LaunchHelp(GlobalTools::GetHelpFilePath() + helpTopic, dialog);
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // A double click on the list acts like OK. It is also reported for the empty area
            // below the rows, so useSelected has to cope with no row being selected.
            if (header && static_cast<int>(header->idFrom) == listId && header->code == NM_DBLCLK) {
                useSelected();
                return TRUE;
            }
            return FALSE;
        }
        default:
            return EndDialogOnCloseDialogsMessage(dialog, message) ? TRUE : FALSE;
    }
}

UINT TrackDialogContextMenu(HMENU popup, HWND owner, POINT point)
{
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    // A menu opened from the keyboard comes with the point -1, -1. Off-screen points have x pulled
    // into the work area: with edges 0 and 1920, -1 becomes 0 and 2000 becomes 1919. If the work
    // area cannot be read, the whole screen stands in for it.
    if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height) {
        RECT work{0, 0, width, height};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        if (point.x < work.left) point.x = work.left;
        if (point.x >= work.right) point.x = work.right - 1;
    }
    return static_cast<UINT>(
        TrackPopupMenu(popup, TPM_RETURNCMD | TPM_VCENTERALIGN, point.x, point.y, 0, owner, nullptr));
}
