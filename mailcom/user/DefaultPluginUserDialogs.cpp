/*
 * Runs the user prompts as modal dialogs over template resources. Each dialog class hands its own
 * pointer to DialogBoxParamW; its static Proc stores that pointer in the dialog at WM_INITDIALOG
 * and turns later messages into changes of the object's fields, which the caller reads once
 * DoModal returns. The safe-list dialog also builds a scrolling list of child windows: a click in
 * a link window goes to the list window, from there unchanged to the dialog, and is mapped back to
 * a row by control id. Both custom window classes share the system edit procedure, so they must be
 * registered before such a window is created.
 */
#include "user/DefaultPluginUserDialogs.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "user/UserResources.h"

namespace krcom2 {

namespace {

constexpr char16_t kLinkClass[] = u"KrCOM2HyperlinkText";
constexpr char16_t kIdListClass[] = u"KrCOM2CustomIdListStatic";
// Window property holding 1 for an active link and 0 for plain text.
constexpr char16_t kLinkFlag[] = u"KrCOM2.Link";
// Window property holding the CCustomIdListStatic pointer, through which the static window
// procedure finds its object.
constexpr char16_t kListObject[] = u"KrCOM2.IdList";
constexpr char kChannel[] = "KrCOM2";
constexpr LRESULT kHitClient = 1;  // the hit-test answer for the client area
// Scroll requests (the low word of WM_VSCROLL and WM_HSCROLL).
enum ScrollCode {
    kScrollLineUp = 0,
    kScrollLineDown = 1,
    kScrollPageUp = 2,
    kScrollPageDown = 3,
    kScrollThumbPosition = 4,
    kScrollThumbTrack = 5,
    kScrollTop = 6,
    kScrollBottom = 7,
};

// The dialog's template comes from the first resource instance that holds it.
HINSTANCE DialogInstance(int id)
{
    platform::ModuleResources& resources = CKrCOM2Module::Instance().Resources();
    HINSTANCE found = resources.FindDialogInstance(id);
    return found ? found : resources.GetResourceInstance();
}

// MoveWindow takes a child's position in its parent's client coordinates while GetWindowRect
// reports screen coordinates, so both corners are converted here.
RECT ChildRect(HWND parent, HWND child)
{
    RECT r{};
    GetWindowRect(child, &r);
    POINT tl{r.left, r.top}, br{r.right, r.bottom};
    ScreenToClient(parent, &tl);
    ScreenToClient(parent, &br);
    return RECT{tl.x, tl.y, br.x, br.y};
}

// The extra character leaves room for the terminator that GetWindowTextW writes. The string is
// then cut to the count really copied, and a failed or empty read gives an empty string.
std::u16string WindowText(HWND window)
{
    int n = GetWindowTextLengthW(window);
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    n = GetWindowTextW(window, text.data(), n + 1);
    text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return text;
}

// The system edit procedure, filled in by RegisterClasses before either class exists. The
// procedures of both classes end in it for whatever they don't handle themselves.
WNDPROC g_editProc = nullptr;

// Procedure of the link and status texts. It swallows the mouse buttons so that the edit
// underneath shows no caret, selection or context menu, and turns a left press on a link text into
// kLinkClickMessage for the parent.
LRESULT CALLBACK LinkProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_SETCURSOR:
            SetCursor(LoadCursorW(nullptr, IsHyperlinkActive(window) ? IDC_HAND : IDC_ARROW));
            // TRUE ends the cursor handling, so the edit cannot put its text cursor back.
            return TRUE;
        case WM_NCHITTEST:
            return kHitClient;
        case WM_LBUTTONDOWN: {
            // Only the three link texts act; the press never reaches the edit (no caret).
            std::u16string text = WindowText(window);
            // The window's current text, not its link flag, selects the action. Once
            // SetHyperlinkText has put a status text in place of a link text, a press matches
            // nothing and has no effect, so the status texts must differ from the three link
            // texts.
            int action = -1;
            if (text == ServerText(IDS_ADD_TO_SAFELIST))
                action = kLinkAdd;
            else if (text == ServerText(IDS_REMOVE_FROM_MESSAGE))
                action = kLinkRemove;
            else if (text == ServerText(IDS_SHOW_SAFELIST))
                action = kLinkShow;
            // A string missing from the table is empty and would match a window without text,
            // hence the test for empty. The handler of this message may destroy this very window,
            // as a click on a remove link does, so nothing after the call may use the window.
            if (action >= 0 && !text.empty())
                SendMessageW(GetParent(window), kLinkClickMessage, static_cast<WPARAM>(GetDlgCtrlID(window)), action);
            return 0;
        }
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
            return 0;
        case WM_NCDESTROY:
            // Properties have to be removed before their window is gone; the message then goes on
            // to the edit procedure for its own cleanup.
            RemovePropW(window, kLinkFlag);
            break;
        default:
            break;
    }
    return CallWindowProcW(g_editProc, window, message, wParam, lParam);
}

// Both window classes stand on the system's edit class.
bool RegisterClasses()
{
    // The initialiser runs once and its outcome is kept: after a failure every later call returns
    // false and no window of these classes is created.
    static const bool registered = [] {
        WNDCLASSEXW edit{};
        edit.cbSize = sizeof edit;
        if (!GetClassInfoExW(nullptr, u"EDIT", &edit)) return false;
        g_editProc = edit.lpfnWndProc;
        // Starting from a copy of the edit's class data keeps its extra window bytes, which the
        // edit procedure relies on. Only the procedure, instance and name are replaced.
        WNDCLASSEXW link = edit;
        link.lpfnWndProc = &LinkProc;
        link.hInstance = nullptr;
        link.lpszClassName = kLinkClass;
        WNDCLASSEXW list = edit;
        // Plain forwarding is enough at class level, because CCustomIdListStatic::Create puts its
        // own procedure on the window after creation.
        list.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            return CallWindowProcW(g_editProc, w, m, wp, lp);
        };
        list.hInstance = nullptr;
        list.lpszClassName = kIdListClass;
        return RegisterClassExW(&link) != 0 && RegisterClassExW(&list) != 0;
    }();
    return registered;
}

// The high word of the dialog base units is the system font's character height, the low word its
// average width. With units of 8 by 16 a row is 16 pixels high.
int RowHeight()
{
    return HIWORD(GetDialogBaseUnits());
}

}  // namespace

std::u16string ServerText(unsigned id)
{
    return CKrCOM2Module::Instance().LoadString(id);
}

// An estimate that needs no device context: at an average width of 8, a text of 10 characters gets
// 80 pixels. The row layout and the scroll range both use it, so positions and window widths
// agree.
int TextWidth(const std::u16string& text)
{
    return static_cast<int>(text.size()) * LOWORD(GetDialogBaseUnits());
}

HWND CreateHyperlinkText(HWND parent, int id, const std::u16string& text, int x, int y, bool link)
{
    if (!RegisterClasses()) return nullptr;
    HWND window = CreateWindowExW(
        0, kLinkClass, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | ES_READONLY, x, y,
        TextWidth(text), RowHeight(), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    // Zero is stored for plain text, and GetPropW then returns null just as it does for a property
    // that was never set. IsHyperlinkActive therefore needs only one test.
    if (window) SetPropW(window, kLinkFlag, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(link ? 1 : 0)));
    return window;
}

// Text, width and flag change together, because the click handling goes by the text and the cursor
// by the flag. The window is moved without repainting first, and setting the text then draws it at
// its new width.
void SetHyperlinkText(HWND window, const std::u16string& text, bool link)
{
    RECT r = ChildRect(GetParent(window), window);
    MoveWindow(window, r.left, r.top, TextWidth(text), RowHeight(), FALSE);
    SetWindowTextW(window, text.c_str());
    SetPropW(window, kLinkFlag, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(link ? 1 : 0)));
}

bool IsHyperlinkActive(HWND window)
{
    return GetPropW(window, kLinkFlag) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Prompt dialogs
// ---------------------------------------------------------------------------------------------
INT_PTR CDefaultPluginUserDlg::DoModal(HWND owner)
{
    // The call returns only after EndDialog, so passing this is valid even for an object on the
    // caller's stack.
    return DialogBoxParamW(DialogInstance(template_), MAKEINTRESOURCEW(template_), owner, &Proc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CDefaultPluginUserDlg::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        // Later messages carry no object pointer, so it is kept in the dialog's user slot.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<CDefaultPluginUserDlg*>(lParam)->window_ = dialog;
    }
    auto* self = reinterpret_cast<CDefaultPluginUserDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG; the slot is still null then
    // and they are left to default handling.
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            self->OnInitDialog();
            self->SetUpDefaultButton();
            // Returning FALSE keeps the dialog manager from moving the focus to the first control
            // and undoing the choice made in SetUpDefaultButton.
            return FALSE;  // the focus is set
        case WM_WINDOWPOSCHANGING:
            self->SetUpDefaultButton();
            return FALSE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                case IDCANCEL:
                case IDC_ACTION1:
                case IDC_ACTION2:
                    // The box is read before EndDialog, while the control still exists; DontAsk()
                    // is called when the windows are gone.
                    self->dontAsk_ = IsDlgButtonChecked(dialog, IDC_DONT_ASK) == BST_CHECKED;
                    EndDialog(dialog, LOWORD(wParam));
                    return TRUE;
                case IDC_DONT_ASK:
                    self->dontAsk_ = IsDlgButtonChecked(dialog, IDC_DONT_ASK) == BST_CHECKED;
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

void CDefaultPluginUserDlg::OnInitDialog()
{
    SetWindowTextW(window_, caption_.c_str());
    LPCWSTR icon = icon_ == kError ? IDI_ERROR : icon_ == kWarning ? IDI_WARNING : IDI_INFORMATION;
    if (icon_ == kNoIcon)
        ShowWindow(GetDlgItem(window_, IDC_ICON), SW_HIDE);
    else
        SendDlgItemMessageW(window_, IDC_ICON, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, icon)), 0);
    SetDlgItemTextW(window_, IDC_SUMMARY, summary_.c_str());
    SetDlgItemTextW(window_, IDC_ACTION1, first_.c_str());
    // A single space counts as no second action, just like an empty text, and hides the button.
    if (second_.empty() || second_ == u" ")
        ShowWindow(GetDlgItem(window_, IDC_ACTION2), SW_HIDE);
    else
        SetDlgItemTextW(window_, IDC_ACTION2, second_.c_str());
    // No prompt sets a details text: "More" stays hidden.
    ShowWindow(GetDlgItem(window_, IDC_MORE), SW_HIDE);
    ShowWindow(GetDlgItem(window_, IDC_DONT_ASK), showDontAsk_ ? SW_SHOW : SW_HIDE);
    // With its own label, Cancel trades places with the first action and grows by 24 pixels. If
    // the first action starts at 50 and Cancel at 200, Cancel's left edge becomes 176 and the
    // distance 126: Cancel moves to 50 with its extra width, and the first action moves to 176.
    if (template_ == IDD_PROMPT && !cancelLabel_.empty()) {
        HWND cancel = GetDlgItem(window_, IDCANCEL), first = GetDlgItem(window_, IDC_ACTION1);
        SetWindowTextW(cancel, cancelLabel_.c_str());
        RECT c = ChildRect(window_, cancel), f = ChildRect(window_, first);
        c.left -= 24;
        int distance = c.left - f.left;
        MoveWindow(cancel, c.left - distance, c.top, c.right - c.left, c.bottom - c.top, TRUE);
        MoveWindow(first, f.left + distance, f.top, f.right - f.left, f.bottom - f.top, TRUE);
    }
}

// Works once per object: positioned_ is set on the first call, so the calls from later
// WM_WINDOWPOSCHANGING messages do nothing and cannot pull the focus back from where the user has
// moved it.
void CDefaultPluginUserDlg::SetUpDefaultButton()
{
    if (positioned_) return;
    positioned_ = true;
    SendDlgItemMessageW(window_, IDC_MORE, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    int chosen = defaultButton_ == 1 ? IDC_ACTION1 : defaultButton_ == 2 ? IDC_ACTION2 : IDCANCEL;
    // The other buttons get the plain style before the chosen one gets the default style, so that
    // only one carries the default border.
    for (int id : {IDC_ACTION1, IDC_ACTION2, static_cast<int>(IDCANCEL)})
        if (id != chosen) SendDlgItemMessageW(window_, id, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    // Sets which button Enter presses; the BM_SETSTYLE messages change only how the buttons look.
    SendMessageW(window_, DM_SETDEFID, static_cast<WPARAM>(chosen), 0);
    SendDlgItemMessageW(window_, chosen, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    SetFocus(GetDlgItem(window_, chosen));
}

// ---------------------------------------------------------------------------------------------
// Password dialog
// ---------------------------------------------------------------------------------------------
CEnterPasswordDlg::~CEnterPasswordDlg()
{
    Wipe();
}

void CEnterPasswordDlg::Wipe()
{
    // Clearing a string leaves its characters in memory, and a plain overwrite might be optimised
    // away, so OPENSSL_cleanse runs while the size still covers the text.
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size() * sizeof(char16_t));
    password_.clear();
}

// Copies rather than moves: a moved-from string would normally be empty, Wipe would then skip it,
// and a short password held inside the string object could stay behind. The returned copy is the
// caller's to wipe.
std::u16string CEnterPasswordDlg::TakePassword()
{
    std::u16string out(password_);
    Wipe();
    return out;
}

INT_PTR CEnterPasswordDlg::DoModal(HWND owner)
{
    return DialogBoxParamW(DialogInstance(IDD_ENTER_PASSWORD), MAKEINTRESOURCEW(IDD_ENTER_PASSWORD), owner, &Proc,
                           reinterpret_cast<LPARAM>(this));
}

// Runs at start-up and at each change of the field, so OK is enabled only while something is
// typed.
void CEnterPasswordDlg::UpdateOk()
{
    EnableWindow(GetDlgItem(window_, IDOK), GetWindowTextLengthW(GetDlgItem(window_, IDC_PASSWORD)) > 0);
}

INT_PTR CALLBACK CEnterPasswordDlg::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<CEnterPasswordDlg*>(lParam)->window_ = dialog;
    }
    auto* self = reinterpret_cast<CEnterPasswordDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            SetWindowTextW(dialog, self->caption_.c_str());
            // The line above the field says whose password is asked for until an attempt failed:
            // a person who has just signed in at the key server would otherwise type that one.
            if (!self->showInvalid_)
                SetDlgItemTextW(dialog, IDC_INVALID_PASSWORD, ServerText(IDS_LOCAL_STORE_PASSWORD).c_str());
            ShowWindow(GetDlgItem(dialog, IDC_INVALID_PASSWORD), SW_SHOW);
            self->UpdateOk();
            SetFocus(GetDlgItem(dialog, IDC_PASSWORD));
            return FALSE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_PASSWORD && HIWORD(wParam) == EN_CHANGE) {
                self->UpdateOk();
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK) {
                // The edit's text goes straight into the buffer that is wiped later.
                self->Wipe();
                HWND edit = GetDlgItem(dialog, IDC_PASSWORD);
                int n = GetWindowTextLengthW(edit);
                // One character more than the text, for the terminator; the resize below takes it
                // off again, so the stored size is the password's own length.
                self->password_.assign(static_cast<std::size_t>(n) + 1, u'\0');
                n = GetWindowTextW(edit, self->password_.data(), n + 1);
                self->password_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
                // Empties the control so that the password does not stay in the edit window while
                // the dialog closes.
                SetWindowTextW(edit, u"");
                EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                self->Wipe();
                SetDlgItemTextW(dialog, IDC_PASSWORD, u"");
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// ---------------------------------------------------------------------------------------------
// Identity dialog
// ---------------------------------------------------------------------------------------------
INT_PTR CSelectIdentityDlg::DoModal(HWND owner)
{
    return DialogBoxParamW(DialogInstance(IDD_SELECT_IDENTITY), MAKEINTRESOURCEW(IDD_SELECT_IDENTITY), owner, &Proc,
                           reinterpret_cast<LPARAM>(this));
}

// The list row is used directly as an index into the choices, so the list box must keep them in
// the order they were added. With no selection LB_GETCURSEL returns -1, which becomes the result
// although the dialog still ends with IDOK.
void CSelectIdentityDlg::OnOk()
{
    LRESULT selected = SendDlgItemMessageW(window_, IDC_IDENTITY_LIST, LB_GETCURSEL, 0, 0);
    result_ = selected >= 0 && static_cast<std::size_t>(selected) < choices_.size() ? static_cast<long>(selected) : -1;
    EndDialog(window_, IDOK);
}

INT_PTR CALLBACK CSelectIdentityDlg::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<CSelectIdentityDlg*>(lParam)->window_ = dialog;
    }
    auto* self = reinterpret_cast<CSelectIdentityDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            SetWindowTextW(dialog, self->caption_.c_str());
            SetDlgItemTextW(dialog, IDC_IDENTITY_LABEL, self->label_.c_str());
            for (const auto& choice : self->choices_)
                SendDlgItemMessageW(dialog, IDC_IDENTITY_LIST, LB_ADDSTRING, 0,
                                    reinterpret_cast<LPARAM>(choice.c_str()));
            // Preselects the first choice. With no choices there is nothing to select, and OK
            // gives -1.
            SendDlgItemMessageW(dialog, IDC_IDENTITY_LIST, LB_SETCURSEL, 0, 0);
            // Puts the dialog above all windows that are not topmost; the two SWP_NO flags make
            // the zero position and size ignored.
            SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_IDENTITY_LIST && HIWORD(wParam) == LBN_DBLCLK) {
                // A double click takes the same path as the OK button, so the selection is checked
                // in one place.
                SendMessageW(dialog, WM_COMMAND, IDOK, 0);
                return TRUE;
            }
            if (LOWORD(wParam) == IDOK) {
                self->OnOk();
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                self->result_ = -1;
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// ---------------------------------------------------------------------------------------------
// Id list window
// ---------------------------------------------------------------------------------------------
void CCustomIdListStatic::SetIds(const std::u16string& ids, std::u16string componentId)
{
    componentId_ = std::move(componentId);
    entries_.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = ids.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
        Entry e;
        e.id = ids.substr(start, end - start);
        entries_.push_back(std::move(e));
    }
}

HWND CCustomIdListStatic::Create(HWND parent, const RECT& rect, int id)
{
    if (!RegisterClasses()) return nullptr;
    window_ = CreateWindowExW(WS_EX_CLIENTEDGE, kIdListClass, u"",
                              WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_READONLY, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    if (!window_) return nullptr;
    // The property is set before the procedure is exchanged, so Proc finds its object from its
    // first message on.
    SetPropW(window_, kListObject, reinterpret_cast<HANDLE>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc));
    // Messages sent during CreateWindowExW went to the class procedure, so the rows and the first
    // scroll ranges are set up by this direct call.
    OnCreate();
    return window_;
}

// Builds one row of child windows per entry, each with its base id plus the row number, which is
// how CSafeListErrDlg::OnLinkClick finds the row again. Entries beyond the first 1000 get no
// windows and keep null handles.
void CCustomIdListStatic::OnCreate()
{
    const int row = rowHeight_ = RowHeight();
    charWidth_ = LOWORD(GetDialogBaseUnits());
    const std::u16string add = ServerText(IDS_ADD_TO_SAFELIST), remove = ServerText(IDS_REMOVE_FROM_MESSAGE);
    // The Outlook Express host cannot take recipients out of its message.
    const bool removable = componentId_.find(u"KROEP") == std::u16string::npos;
    int widest = 0;
    for (std::size_t i = 0; i < entries_.size() && i < 1000; ++i) {
        Entry& e = entries_[i];
        const int top = 3 + static_cast<int>(i) * row;
        const int idWidth = TextWidth(e.id);
        widest = std::max(widest, idWidth);
        e.text = CreateHyperlinkText(window_, kIdTextBase + static_cast<int>(i), e.id, 1, top, false);
        // Columns follow this row's own id width. With 8-pixel characters, an id of 10 characters
        // takes 80 pixels from x 1, so the add link starts at 82; if its text has 15 characters,
        // the remove link starts at 82 + 120 + 1 = 203.
        int x = 1 + idWidth + 1;
        e.add = CreateHyperlinkText(window_, kAddLinkBase + static_cast<int>(i), add, x, top, true);
        if (removable) {
            x += TextWidth(add) + 1;
            e.remove = CreateHyperlinkText(window_, kRemoveLinkBase + static_cast<int>(i), remove, x, top, true);
        }
    }
    // The widest id counts here, not the last one, so horizontal scrolling can reach the end of
    // the longest row.
    contentWidth_ = TextWidth(add) + (removable ? TextWidth(remove) : 0) + widest + charWidth_ + 2;
    RECT client{};
    GetClientRect(window_, &client);
    OnSize(client.right - client.left, client.bottom - client.top);
}

// Ranges are in rows and characters, not pixels: a height of 100 with rows of 16 gives a page of
// 6. The vertical maximum is the last row's index and at least 0, which the clamp in OnScroll
// needs as a valid upper bound.
void CCustomIdListStatic::OnSize(int width, int height)
{
    vertical_.maximum = std::max(0, static_cast<int>(entries_.size()) - 1);
    vertical_.page = rowHeight_ ? height / rowHeight_ : 0;
    horizontal_.maximum = charWidth_ ? contentWidth_ / charWidth_ : 0;
    horizontal_.page = charWidth_ ? width / charWidth_ : 0;
}

void CCustomIdListStatic::OnScroll(Scroll& scroll, int code, int thumb, bool vertical)
{
    int position = scroll.position;
    switch (code) {
        case kScrollLineUp:
            --position;
            break;
        case kScrollLineDown:
            ++position;
            break;
        case kScrollPageUp:
            position -= scroll.page;
            break;
        case kScrollPageDown:
            position += scroll.page;
            break;
        // Vertically the rows follow the thumb while it is dragged; horizontally they move only
        // when it is released.
        case kScrollThumbPosition:
            if (!vertical) position = thumb;
            break;
        case kScrollThumbTrack:
            if (vertical) position = thumb;
            break;
        case kScrollTop:
            position = 0;
            break;
        case kScrollBottom:
            position = scroll.maximum;
            break;
        default:
            break;
    }
    // From position 2 with page 6 and maximum 9, a page down goes to 8 and moves the rows up by 6
    // row heights. The next one asks for 14, is held at 9 and moves them by one.
    position = std::clamp(position, 0, scroll.maximum);
    if (position == scroll.position) return;
    const int change = position - scroll.position;
    scroll.position = position;
    // The parent's area under the list is drawn again; the rows move by the change.
    RECT area = ChildRect(GetParent(window_), window_);
    InvalidateRect(GetParent(window_), &area, TRUE);
    // The rows move against the scroll direction: a higher position shifts them up or left.
    const int dx = vertical ? 0 : -change * charWidth_, dy = vertical ? -change * rowHeight_ : 0;
    for (const Entry& e : entries_) {
        for (HWND w : {e.text, e.add, e.remove}) {
            // Handles are null for rows without windows, for a remove link that was not created,
            // and for one destroyed after a click.
            if (!w) continue;
            RECT r = ChildRect(window_, w);
            MoveWindow(w, r.left + dx, r.top + dy, r.right - r.left, r.bottom - r.top, FALSE);
        }
    }
}

LRESULT CALLBACK CCustomIdListStatic::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CCustomIdListStatic*>(GetPropW(window, kListObject));
    switch (message) {
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
            return 0;
        // Size and scroll messages end here and do not reach the edit procedure, which would
        // otherwise apply its own scrolling.
        case WM_SIZE:
            if (self) self->OnSize(LOWORD(lParam), HIWORD(lParam));
            return 0;
        case WM_VSCROLL:
            if (self) self->OnScroll(self->vertical_, LOWORD(wParam), HIWORD(wParam), true);
            return 0;
        case WM_HSCROLL:
            if (self) self->OnScroll(self->horizontal_, LOWORD(wParam), HIWORD(wParam), false);
            return 0;
        case WM_NCDESTROY:
            RemovePropW(window, kListObject);
            // Clears the handle so that the object does not keep one to a destroyed window.
            if (self) self->window_ = nullptr;
            break;
        default:
            if (message == kLinkClickMessage) {
                // Passed on unchanged: the dialog acts on the row.
                return SendMessageW(GetParent(window), message, wParam, lParam);
            }
            break;
    }
    return CallWindowProcW(g_editProc, window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// Safe-list dialog
// ---------------------------------------------------------------------------------------------
INT_PTR CSafeListErrDlg::DoModal(HWND owner)
{
    return DialogBoxParamW(DialogInstance(IDD_SAFELIST), MAKEINTRESOURCEW(IDD_SAFELIST), owner, &Proc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CSafeListErrDlg::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<CSafeListErrDlg*>(lParam)->window_ = dialog;
    }
    auto* self = reinterpret_cast<CSafeListErrDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            self->OnInitDialog();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_SEND_SECURE:
                    self->result_ = 1;
                    EndDialog(dialog, IDC_SEND_SECURE);
                    return TRUE;
                case IDC_SAFELIST_CANCEL:
                    self->result_ = 3;
                    EndDialog(dialog, IDC_SAFELIST_CANCEL);
                    return TRUE;
                case IDOK:
                case IDCANCEL:
                    EndDialog(dialog, LOWORD(wParam));
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            if (message == kLinkClickMessage) {
                self->OnLinkClick(wParam, lParam);
                return TRUE;
            }
            return FALSE;
    }
}

void CSafeListErrDlg::OnInitDialog()
{
    SetDlgItemTextW(window_, IDC_SAFELIST_TEXT, ServerText(IDS_SAFELIST_QUESTION).c_str());
    // The ids must be set before Create, which builds the rows from them.
    list_.SetIds(ids_, componentId_);
    HWND placeholder = GetDlgItem(window_, IDC_ID_LIST);
    // The placeholder supplies only position and size. Its rectangle is read before it is
    // destroyed, and the new list window takes over its control id.
    RECT rect = ChildRect(window_, placeholder);
    DestroyWindow(placeholder);
    list_.Create(window_, rect, IDC_ID_LIST);
    SendDlgItemMessageW(window_, IDC_SAFELIST_ICON, STM_SETICON,
                        reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_WARNING)), 0);
    RECT send = ChildRect(window_, GetDlgItem(window_, IDC_SEND_SECURE));
    RECT cancel = ChildRect(window_, GetDlgItem(window_, IDC_SAFELIST_CANCEL));
    // Places the link one button step to the left of the send button: with send at 120 and cancel
    // at 220 it starts at 20.
    int left = send.left - (cancel.left - send.left);
    HWND show = CreateHyperlinkText(window_, IDC_SHOW_SAFELIST, ServerText(IDS_SHOW_SAFELIST), left, send.top, true);
    if (show) MoveWindow(show, left, send.top, send.right - send.left + 6, send.bottom - send.top, FALSE);
}

// The lower bound is tested before the subtraction because the values are unsigned and a smaller
// id would wrap to a huge row. The upper test then keeps the row inside the entries.
void CSafeListErrDlg::OnLinkClick(WPARAM id, LPARAM action)
{
    auto& entries = list_.Entries();
    if (action == kLinkAdd && id >= static_cast<WPARAM>(kAddLinkBase) && id - kAddLinkBase < entries.size()) {
        AddToSafeList(id - kAddLinkBase);
    } else if (action == kLinkRemove && id >= static_cast<WPARAM>(kRemoveLinkBase) &&
               id - kRemoveLinkBase < entries.size()) {
        RemoveFromMessage(id - kRemoveLinkBase);
    } else if (action == kLinkShow) {
        ShowSafeList();
    }
}

void CSafeListErrDlg::AddToSafeList(std::size_t row)
{
    KrScopeLogger trace(kChannel, "KrCOM2.CSafeListErrDlg.AddToSafeList");
    trace.WriteAt(3, "User clicked Add To SafeList.");
    auto& entry = list_.Entries()[row];
    // Stays -1 when the store object cannot be created, so that case ends in the general error
    // branch below.
    LONG result = -1;
    platform::com::ComPtr<IIDListCom> store;
    if (SUCCEEDED(CoCreateInstance(CLSID_IDListCom, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&store))) && store) {
        platform::com::Bstr name(u"SafeList"), id(entry.id);
        BSTR ids = nullptr;
        store->Add(name.Get(), id.Get(), &ids, &result);
        // The returned text isn't needed here, but the caller owns it and must release it; a null
        // pointer is allowed.
        SysFreeString(ids);
    }
    const std::u16string caption = u"Orvanta Postvane";
    // 519, the id being in the list already, is treated as success with an extra notice. The add
    // link turns into a status text and the remove link goes, so the row offers no further action.
    if (result == 0 || result == 519) {
        SetHyperlinkText(entry.add, ServerText(IDS_ADDED_TO_SAFELIST), false);
        // The stored handle is set to null as the window goes, so a later scroll does not move a
        // dead window.
        if (entry.remove) DestroyWindow(std::exchange(entry.remove, nullptr));
        if (result == 519) {
            std::u16string text = entry.id + ServerText(IDS_ALREADY_IN_SAFELIST);
            MessageBoxW(window_, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        }
    } else if (result == 518) {
        SetHyperlinkText(entry.add, ServerText(IDS_ADD_TO_SAFELIST), true);
        MessageBoxW(window_, ServerText(IDS_SAFELIST_FULL).c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
    } else {
        SetHyperlinkText(entry.add, ServerText(IDS_ADD_TO_SAFELIST), true);
        MessageBoxW(window_, ServerText(IDS_SAFELIST_ERROR).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
    }
}

// Only records the removal: the id joins removed_, which the caller reads through RemovedIds(), in
// the same CR LF form that SetIds splits. The remove link is destroyed at the end, so a row is
// counted once.
void CSafeListErrDlg::RemoveFromMessage(std::size_t row)
{
    KrScopeLogger trace(kChannel, "KrCOM2.CSafeListErrDlg.RemoveFromMessage");
    trace.WriteAt(3, "User clicked Remove From Message.");
    auto& entry = list_.Entries()[row];
    SetHyperlinkText(entry.add, ServerText(IDS_REMOVED_FROM_MESSAGE), false);
    removed_ += entry.id + u"\r\n";
    // When as many rows have been removed as there are recipients, nobody is left to send to and
    // the send button is disabled.
    if (++removedCount_ == total_) {
        trace.WriteAt(4, "All recipients are removed from message.");
        EnableWindow(GetDlgItem(window_, IDC_SEND_SECURE), FALSE);
    }
    if (entry.remove) DestroyWindow(std::exchange(entry.remove, nullptr));
}

void CSafeListErrDlg::ShowSafeList()
{
    KrScopeLogger trace(kChannel, "KrCOM2.CSafeListErrDlg.ShowSafeList");
    trace.WriteAt(3, "User clicked Show Safelist.");
    std::u16string program = KrBase::GetMachineRegistryString(u"Software\\Orvanta\\", u"manager2Path", 1024);
    if (program.empty()) {
        // Installed beside the server.
        std::u16string server = KrCOM2ModulePath();
        auto slash = server.rfind(u'/');
        if (slash != std::u16string::npos) program = server.substr(0, slash + 1) + u"KrManager2.exe";
    }
    // Started as the program itself with its one argument: the path from the registry is never
    // read as a command line or opened as a document.
    if (!program.empty()) {
        // CreateProcessW may write into its command line, so it gets a modifiable string of its
        // own.
        std::u16string commandLine = platform::JoinCommandLine({program, u"safelist"});
        PROCESS_INFORMATION process{};
        if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                           &process)) {
            // Closing the two handles does not end the started program; keeping them open would
            // leak them.
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        } else {
            trace.WriteAt(2, "The manager program could not be started.");
        }
    }
    // Set on every path through this method, including the one where no program was started, and
    // the dialog closes in each case.
    result_ = 2;
    EndDialog(window_, 0);
}

}  // namespace krcom2
