// The access-list dialog of a protected file.
#include "baselib/KrPlace.h"
#include "doccom/CSelectLeafvaneOptionsDialog.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "baselib/KrBase.h"
#include "baselib/KrBaseMapi.h"
#include "baselib/KrBasePDF.h"
#include "baselib/KrLogging.h"
#include "doccom/CEditLeafvaneUserDialog.h"
#include "doccom/ClearSourceGuard.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "doccom/WPXAddressPicker.h"
#include "platform/com_stream.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "platform/ui_paint.h"
#include "pluginlib/ToskIdentity.h"

namespace {

// In bytes and inclusive: CreateEncryptedFile refuses a source only when it is larger, so a file
// of exactly 2048000000 bytes still passes.
constexpr std::uintmax_t kMaxSourceSize = 2048000000;
constexpr char16_t kBlanks[] = u" \t\n\r";
constexpr char16_t kEmailTopic[] = u"::/Creating_and_Sharing_Leafvanes.htm";
constexpr char16_t kCreateTopic[] = u"::/Encrypt_and_Set_User_Access_List.htm";
constexpr char16_t kModifyTopic[] = u"::/Manage_Users.htm";
constexpr char16_t kAddressBookWell[] = u"Encrypt To:";
// The names the mail hand-off tries for an attachment the mail program refused.
constexpr int kLastRenameNumber = 1000;
constexpr int kToolTipWidth = 300;
// Both ends belong to the range that OnMessage relays to the tooltip.
constexpr UINT kFirstMouseMessage = 0x200;
constexpr UINT kLastMouseMessage = 0x20D;
constexpr int kToolTipPopDownMs = 10000;
// MoveIntoPlace's code for a protected file that is no longer the one read.
constexpr DWORD kReplacedMeanwhile = 0xFFFFFFFF;

bool SameAddress(const std::u16string& a, const std::u16string& b)
{
    return KrBase::LoweredString(a) == KrBase::LoweredString(b);
}

bool Contains(const std::list<std::u16string>& list, const std::u16string& address)
{
    return std::any_of(list.begin(), list.end(), [&](const std::u16string& a) { return SameAddress(a, address); });
}

// Splits at the last '/' only: "/home/a/plan.pdf" gives "plan.pdf", a path without a slash comes
// back whole, and one that ends in a slash gives an empty string.
std::u16string LastPathElement(const std::u16string& path)
{
    const std::size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// An empty result from the resource loader counts as missing and gives way to the built-in text,
// so a caller gets an empty string only if its own fallback is empty.
std::u16string ResourceText(UINT id, const char16_t* builtIn)
{
    std::u16string text = GlobalTools::LoadResourceString(id);
    return text.empty() ? builtIn : text;
}

// Puts the dialog's prefix before the method name once, so that a log line needs only a level and
// a text.
class Log {
public:
    explicit Log(const char* method) : log_(("KrCOM3.CSelectLeafvaneOptionsDialog." + std::string(method)).c_str()) {}
    void operator()(KrClassLog::Level level, const std::string& text) const { log_(level, text); }

private:
    KrClassLog log_;
};

}  // namespace

// The two modes start from different lists. A new file begins with the identity's own address
// alone and ignores initialUsers; a modified one begins with initialUsers and keeps a second copy,
// against which OnBnClickedSaveButton later measures whether anything changed.
CSelectLeafvaneOptionsDialog::CSelectLeafvaneOptionsDialog(std::shared_ptr<ToskLib> library,
                                                           std::shared_ptr<KrStored> store,
                                                           std::shared_ptr<ToskIdentity> identity,
                                                           std::list<std::u16string> initialUsers, bool create,
                                                           bool email, std::u16string contentFileName,
                                                           std::u16string sourcePath, std::u16string destinationPath)
    : library_(std::move(library)),
      store_(std::move(store)),
      identity_(std::move(identity)),
      create_(create),
      email_(email),
      contentFileName_(std::move(contentFileName)),
      source_(std::move(sourcePath)),
      destination_(std::move(destinationPath))
{
    // The default address is the identity's common name. It is the entry that edit, remove and the
    // address book refuse to drop, and the one left out of the recipients. Without an identity it
    // stays unset, and CreateEncryptedFile then fails before it encrypts.
    if (identity_) defaultAddress_ = KrBase::WStringFromA(identity_->CommonName());
    if (create_) {
        users_.push_back(defaultAddress_);
    } else {
        // Copied before the next line moves initialUsers away; in the other order users_ would
        // start empty.
        users_.assign(initialUsers.begin(), initialUsers.end());
        originalUsers_ = std::move(initialUsers);
    }
}

CSelectLeafvaneOptionsDialog::~CSelectLeafvaneOptionsDialog()
{
    // The tooltip is a popup owned by the dialog, so Windows normally destroys it along with the
    // dialog. IsWindow keeps a handle that is already dead from being destroyed a second time.
    if (toolTip_ && IsWindow(toolTip_)) DestroyWindow(toolTip_);
}

// Returns -1 when OnInitDialog gave up, otherwise the code passed to EndDialog. The flag is
// cleared first so that a failed start does not colour a later run of the same object.
INT_PTR CSelectLeafvaneOptionsDialog::DoModal(HWND owner)
{
    failedStart_ = false;
    const INT_PTR code = RunModal(owner, IDD_SELECT_LEAFVANE_OPTIONS);
    return failedStart_ ? -1 : code;
}

bool CSelectLeafvaneOptionsDialog::IsDefault(const std::u16string& address) const
{
    return SameAddress(address, defaultAddress_);
}

INT_PTR CSelectLeafvaneOptionsDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The tool is registered without TTF_SUBCLASS, so the tooltip sees no mouse traffic by itself
    // and has to be fed each message. FALSE lets the dialog's normal mouse handling continue.
    if (message >= kFirstMouseMessage && message <= kLastMouseMessage && toolTip_) {
        MSG relayed{};
        relayed.hwnd = m_hWnd;
        relayed.message = message;
        relayed.wParam = wParam;
        relayed.lParam = lParam;
        SendMessageW(toolTip_, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
        return FALSE;
    }
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            return TRUE;
        case WM_APP:
            // Enter in the e-mail field.
            if (addEnabled_) {
                // The click is sent, not posted, so the address is already in the list when the
                // focus is set. Going through the button gives Enter the same path as a mouse
                // click, and addEnabled_ makes Enter do nothing while the button is disabled.
                SendMessageW(GetDlgItem(m_hWnd, IDC_ADD_BUTTON), BM_CLICK, 0, 0);
                FocusEmailBox();
            }
            return TRUE;
        case WM_COMMAND:
            return OnCommand(LOWORD(wParam), HIWORD(wParam));
        case WM_CONTEXTMENU:
            OnUserListContextMenu(lParam);
            return TRUE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (!header || header->idFrom != IDC_LEAFVANE_USER_LIST) return FALSE;
            // A double click opens the address book, and falls back to editing the row where there
            // is no address book session.
            if (header->code == NM_DBLCLK) {
                DoAddressBookAction(true);
                return TRUE;
            }
            // The header click is answered without sorting. Rows must stay in the order of users_,
            // because editing and removing use the row number as an index into it. A dialog
            // procedure hands over a notification's result through DWLP_MSGRESULT; TRUE only says
            // that it was handled.
            if (header->code == LVN_COLUMNCLICK) {
                SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return EndDialogOnCloseDialogsMessage(m_hWnd, message) ? TRUE : FALSE;
    }
}

INT_PTR CSelectLeafvaneOptionsDialog::OnCommand(WORD id, WORD code)
{
    if (id == IDC_EMAIL_COMBO) {
        if (code == CBN_SELCHANGE || code == CBN_EDITCHANGE) {
            OnEmailComboChange();
            return TRUE;
        }
        // An entry was picked from the drop-down. The flag tells OnEmailComboChange that the
        // change notification that follows comes from the list and not from typing, so it must not
        // start a completion.
        if (code == CBN_SELENDOK) {
            selectionEnded_ = true;
            UpdateAddButton(true);
            return TRUE;
        }
        return FALSE;
    }
    // The buttons' own commands only.
    if (code != 0) return FALSE;
    switch (id) {
        case IDOK:
        case IDC_ADDRESS_BOOK_BUTTON:
            // Enter outside the e-mail field: no button is the default one.
            DoAddressBookAction(false);
            return TRUE;
        // Closes without writing anything; changes to the list so far live only in this object.
        case IDCANCEL:
            EndDialog(m_hWnd, IDCANCEL);
            return TRUE;
        case IDC_SAVE_AND_EMAIL:
            OnBnClickedSaveAndEmailButton();
            return TRUE;
        case IDC_HELP_BUTTON:
            OnHelp();
            return TRUE;
        case IDC_ADD_BUTTON:
            OnBnClickedAddButton();
            return TRUE;
        case IDC_REMOVE_BUTTON:
            DoRemoveAction();
            return TRUE;
        case IDC_EDIT_BUTTON:
            DoEditAction();
            return TRUE;
        case IDC_LEAFVANE_SAVE_BUTTON:
            OnBnClickedSaveButton();
            return TRUE;
        default:
            return FALSE;
    }
}

// Builds the controls in dependent steps: the caption and the help button first, since a failure
// there ends the dialog, then the tooltip and the e-mail field, and last the list column, which
// must exist before RefreshUserList fills and sizes it.
void CSelectLeafvaneOptionsDialog::OnInitDialog()
{
    Log log("OnInitDialog");
    log(KrClassLog::kInfo, "Entering");
    // One character more than the reported length, for the terminator GetWindowTextW writes; its
    // return value leaves the terminator out and trims the string to the text itself.
    std::u16string caption(static_cast<std::size_t>(GetWindowTextLengthW(m_hWnd)) + 1, u'\0');
    caption.resize(static_cast<std::size_t>(GetWindowTextW(m_hWnd, caption.data(), static_cast<int>(caption.size()))));
    if (!create_) {
        caption = GlobalTools::LoadResourceString(IDS_MODIFY_LEAFVANE_CAPTION);
        SetDlgItemTextW(m_hWnd, IDC_LEAFVANE_SAVE_BUTTON, GlobalTools::LoadResourceString(IDS_SAVE_CHANGES).c_str());
    }
    // Runs after the modify branch on purpose: with both conditions true, the e-mail label
    // replaces the "save changes" one.
    if (email_)
        SetDlgItemTextW(m_hWnd, IDC_LEAFVANE_SAVE_BUTTON,
                        GlobalTools::LoadResourceString(IDS_ENCRYPT_AND_EMAIL).c_str());
    // The first "%s" becomes a bare file name: the clear file's for a new file, the protected
    // file's for a modified one. A caption "Users of %s" with destination "/d/plan.pdf" would read
    // "Users of plan.pdf". A caption without the mark is left alone.
    const std::size_t mark = caption.find(u"%s");
    if (mark != std::u16string::npos) caption.replace(mark, 2, LastPathElement(create_ ? source_ : destination_));
    SetWindowTextW(m_hWnd, caption.c_str());
    icons_.Set(m_hWnd);
    try {
        helpButton_.Attach(m_hWnd);
    } catch (const std::exception&) {
        // Nothing may leave the dialog procedure: the run ends and DoModal reports it.
        log(KrClassLog::kError, "The help button could not be made");
        failedStart_ = true;
        EndDialog(m_hWnd, IDCANCEL);
        return;
    }

    // Held in a member, so that the buffer behind lpszText outlives this method.
    tipText_ = GlobalTools::LoadResourceString(IDS_ACCESS_LIST_TIP);
    toolTip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, m_hWnd, nullptr, nullptr, nullptr);
    // The tip is optional: if the window cannot be made, toolTip_ stays null, the dialog runs on
    // and OnMessage relays nothing.
    if (toolTip_) {
        SendMessageW(toolTip_, TTM_SETMAXTIPWIDTH, 0, kToolTipWidth);
        SendMessageW(toolTip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, kToolTipPopDownMs);
        TTTOOLINFOW info{};
        info.cbSize = sizeof info;
        info.hwnd = m_hWnd;
        info.uId = 0;
        info.lpszText = const_cast<LPWSTR>(tipText_.c_str());
        SendMessageW(toolTip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
        SendMessageW(toolTip_, TTM_ACTIVATE, TRUE, 0);
    }

    FillEmailHistory();
    HWND combo = GetDlgItem(m_hWnd, IDC_EMAIL_COMBO);
    // Makes Enter in the combo's edit field arrive as WM_APP, which OnMessage turns into a click
    // on Add. Any change of the message number has to be made in both places.
    emailEdit_.enterPostsMessage = true;
    emailEdit_.enterMessage = WM_APP;
    emailEdit_.SubclassDlgItem(combo, COMBOBOX_EDIT_ID, m_hWnd, true);

    HWND list = GetDlgItem(m_hWnd, IDC_LEAFVANE_USER_LIST);
    const std::u16string header = GlobalTools::LoadResourceString(IDS_EMAIL_ADDRESS_COLUMN);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    // Only a starting width; RefreshUserList sets the final one after each change of the list.
    column.cx = LVSCW_AUTOSIZE_USEHEADER;
    column.pszText = const_cast<LPWSTR>(header.c_str());
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    // The first argument is a mask, so only the full-row bit changes and other extended styles
    // keep their values.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    RefreshUserList();
    UpdateAddButton(false);
    // Counts the rows, so it has to follow RefreshUserList, which inserts them.
    EnableItem(IDC_REMOVE_BUTTON, SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) > 0);
    log(KrClassLog::kInfo, "Exiting");
}

void CSelectLeafvaneOptionsDialog::FillEmailHistory()
{
    if (GlobalTools::LoadEmailHistory().empty() && !defaultAddress_.empty())
        GlobalTools::SaveEmailHistory({defaultAddress_});
    std::list<std::u16string> history = GlobalTools::LoadEmailHistory();
    history.sort();
    FillComboBoxList(GetDlgItem(m_hWnd, IDC_EMAIL_COMBO), history, true);
}

// Keeps addEnabled_ and the button in step; the Enter handler reads the flag instead of asking the
// control. fromSelection says whether the text comes from a list choice or from typing.
void CSelectLeafvaneOptionsDialog::UpdateAddButton(bool fromSelection)
{
    addEnabled_ = EmailEntryIsAddable(m_hWnd, fromSelection);
    EnableItem(IDC_ADD_BUTTON, addEnabled_);
}

// Completes a typed address from the history, in the way of a browser's address field, then
// reviews the Add button. Changes that come from a list choice skip the completion.
void CSelectLeafvaneOptionsDialog::OnEmailComboChange()
{
    // The messages sent below change the combo's own text and can bring a new change notification;
    // without this flag the completion would call itself.
    if (completing_) return;
    // Used up by one notification, so the next keystroke is again treated as typing.
    if (selectionEnded_) {
        selectionEnded_ = false;
        UpdateAddButton(true);
        return;
    }
    HWND combo = GetDlgItem(m_hWnd, IDC_EMAIL_COMBO);
    const std::u16string typed = ItemText(IDC_EMAIL_COMBO);
    if (emailEdit_.completionAllowed && !typed.empty()) {
        completing_ = true;
        DWORD start = 0, end = 0;
        // Read before CB_SELECTSTRING, which overwrites both the text and the selection.
        const LRESULT selection =
            SendMessageW(combo, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        const bool hadSelection = selection != CB_ERR;
        // Searches from the top for an entry that begins with the typed text and, if one is found,
        // puts the whole entry in the field. On a miss the typed text is written back and the
        // caret restored.
        if (SendMessageW(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(typed.c_str())) ==
            CB_ERR) {
            SetWindowTextW(combo, typed.c_str());
            if (hadSelection) SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(start, end));
        }
        const std::size_t n = typed.size();
        if (!hadSelection || end >= n)
            SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(n, -1));
        else
            SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(start, end));
        completing_ = false;
    }
    UpdateAddButton(false);
}

// The field may hold several addresses. Each piece is trimmed and passed to AddUserEntry, and the
// list is redrawn once after the last, so that all the new rows are highlighted together.
void CSelectLeafvaneOptionsDialog::OnBnClickedAddButton()
{
    Log log("OnBnClickedAddButton");
    log(KrClassLog::kDebug, "Adding the typed addresses");
    for (const std::u16string& part : SplitEmailAddressList(m_hWnd)) {
        const std::u16string address = KrBase::TrimString(part, kBlanks);
        if (!address.empty()) AddUserEntry(address);
    }
    // Emptied before UpdateAddButton, which judges the field's present text and so disables the
    // button.
    SetDlgItemTextW(m_hWnd, IDC_EMAIL_COMBO, u"");
    UpdateAddButton(false);
    RefreshUserList();
    FocusEmailBox();
}

void CSelectLeafvaneOptionsDialog::AddUserEntry(const std::u16string& address)
{
    if (address.empty()) return;
    const auto listed = std::find_if(users_.begin(), users_.end(),
                                     [&](const std::u16string& user) { return SameAddress(user, address); });
    if (listed != users_.end()) {
        // The new spelling replaces the old one, at the end.
        users_.erase(listed);
        users_.push_back(address);
        justAdded_.push_back(address);
        return;
    }
    // Checked only for addresses not yet listed; an invalid one is dropped without a message.
    if (!KrBase::IsValidEmailAddress(address)) return;
    users_.push_back(address);
    justAdded_.push_back(address);
}

// Rebuilds the whole list from users_, so that row i shows users_[i]. DoEditAction and
// DoRemoveAction depend on that match, so each change of users_ needs a refresh before the user
// can act on a row again.
void CSelectLeafvaneOptionsDialog::RefreshUserList()
{
    HWND list = GetDlgItem(m_hWnd, IDC_LEAFVANE_USER_LIST);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (std::size_t i = 0; i < users_.size(); ++i) {
        // The star exists only in the displayed text; users_ keeps the plain address, so
        // comparisons and recipients are not affected.
        const std::u16string text = IsDefault(users_[i]) ? u"*" + users_[i] : users_[i];
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<LPWSTR>(text.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // The rebuild lost the old selection. The addresses in justAdded_ are selected and
        // scrolled into view, both new ones and a default address that could not be removed.
        if (Contains(justAdded_, users_[i])) {
            LVITEMW state{};
            state.state = state.stateMask = LVIS_SELECTED;
            SendMessageW(list, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&state));
            SendMessageW(list, LVM_ENSUREVISIBLE, i, FALSE);
        }
    }
    // The longest text decides: a list too narrow for it gets a column that wide (and scrolls).
    std::u16string longest = defaultAddress_;
    // Length is counted in characters, not pixels, and the first of equally long addresses stays.
    for (const std::u16string& user : users_)
        if (user.size() > longest.size()) longest = user;
    int width = LVSCW_AUTOSIZE_USEHEADER;
    // Without a device context the column simply keeps the automatic width.
    if (HDC dc = GetDC(list)) {
        // Measured in the list's own font, since the context starts with a different one; the old
        // font goes back in before the context is released.
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(list, WM_GETFONT, 0, 0)));
        SIZE extent{};
        RECT bounds{};
        // A list 300 pixels wide with a 420-pixel address gets a 420-pixel column. If the text
        // fits, the automatic width stays, which stretches a single column over the list.
        if (GetTextExtentPoint32W(dc, longest.c_str(), static_cast<int>(longest.size()), &extent) &&
            GetWindowRect(list, &bounds) && bounds.right - bounds.left < extent.cx)
            width = extent.cx;
        SelectObject(dc, previous);
        ReleaseDC(list, dc);
    }
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, width);
    // The highlight lasts for one refresh; otherwise later changes would select these rows again.
    justAdded_.clear();
}

// For a new file the protected address is spoken of as the default identity, for an existing one
// as the current identity; removing selects between the removal and the edit wording.
void CSelectLeafvaneOptionsDialog::ShowProtectedIdentityWarning(bool removing)
{
    if (create_)
        GlobalTools::ShowCannotChangeDefaultIdentityWarning(m_hWnd, defaultAddress_, removing);
    else
        GlobalTools::ShowCannotChangeCurrentIdentityWarning(m_hWnd, defaultAddress_, removing);
}

// WM_NEXTDLGCTL moves the focus through the dialog manager, which also keeps the default-button
// state right; SetFocus alone would not.
void CSelectLeafvaneOptionsDialog::FocusEmailBox()
{
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(m_hWnd, IDC_EMAIL_COMBO)), TRUE);
}

// Works on the first selected row only, even when several are selected. The changed address ends
// up last in the list, because it is removed and added anew.
void CSelectLeafvaneOptionsDialog::DoEditAction()
{
    Log log("DoEditAction");
    HWND list = GetDlgItem(m_hWnd, IDC_LEAFVANE_USER_LIST);
    const int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    // With nothing selected the message answers -1; the second test keeps the row inside users_.
    if (row < 0 || static_cast<std::size_t>(row) >= users_.size()) return;
    const std::u16string entry = users_[static_cast<std::size_t>(row)];
    if (IsDefault(entry)) {
        log(KrClassLog::kDebug, "The default identity cannot be edited");
        ShowProtectedIdentityWarning(false);
        return;
    }
    CEditLeafvaneUserDialog edit(entry);
    if (edit.DoModal(m_hWnd) != IDOK) return;
    users_.erase(users_.begin() + row);
    AddUserEntry(edit.GetEmail());
    RefreshUserList();
}

// Removes the selected rows except the default address. With [me, bob, eve] and the first two
// selected, [me, eve] remains, "me" is selected again and the warning follows.
void CSelectLeafvaneOptionsDialog::DoRemoveAction()
{
    Log log("DoRemoveAction");
    HWND list = GetDlgItem(m_hWnd, IDC_LEAFVANE_USER_LIST);
    bool defaultSelected = false;
    std::vector<std::u16string> kept;
    for (std::size_t i = 0; i < users_.size(); ++i) {
        // The selection lives only in the control, so it is read for each row before
        // RefreshUserList deletes them.
        const bool selected =
            SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(i), LVIS_SELECTED) & LVIS_SELECTED;
        if (selected && IsDefault(users_[i])) {
            defaultSelected = true;
            justAdded_.push_back(users_[i]);
        }
        if (!selected || IsDefault(users_[i])) kept.push_back(users_[i]);
    }
    users_ = std::move(kept);
    // Redrawn before the warning, so the list behind the message box already shows the outcome.
    RefreshUserList();
    if (defaultSelected) {
        log(KrClassLog::kDebug, "The default identity cannot be removed");
        ShowProtectedIdentityWarning(true);
    }
    FocusEmailBox();
}

// Lets the user work on the whole list in the address book and takes the answer as the new list:
// addresses in it are added, users missing from it are dropped. editFallback decides what happens
// without an address book session: editing the selected row, or a warning.
void CSelectLeafvaneOptionsDialog::DoAddressBookAction(bool editFallback)
{
    Log log("DoAddressBookAction");
    WPXAddressPicker::Result picked;
    std::list<std::u16string> unresolved;
    try {
        WPXAddressPicker picker(m_hWnd);
        WPXAddressPicker::Well well{kAddressBookWell, std::list<std::u16string>(users_.begin(), users_.end())};
        picked = picker.pickAddress(m_hWnd, {well}, 0);
        // Asked while the picker still exists, as it goes out of scope with the try block.
        unresolved = picker.GetUnresolved();
    } catch (const WPXAddressPickerSessionException&) {
        log(KrClassLog::kDebug, "No address book");
        if (editFallback)
            DoEditAction();
        else
            GlobalTools::ShowAddressBookUnsupportedWarning(m_hWnd);
        return;
    } catch (const WPXAddressPickerNoValidAddressException&) {
        log(KrClassLog::kDebug, "The chosen entries could not be read");
        FocusEmailBox();
        return;
    } catch (const std::exception&) {
        log(KrClassLog::kError, "The address book failed");
        GlobalTools::ShowUnexpectedError(m_hWnd);
        FocusEmailBox();
        return;
    }
    // No entry list at all (an empty well, then Cancel): the address book changed nothing.
    if (picked.empty()) {
        log(KrClassLog::kDebug, "The address book returned no list");
        FocusEmailBox();
        return;
    }
    // An empty list here differs from no list at all: it means that each entry was taken out, and
    // only the default address then survives.
    const std::list<std::u16string>& addresses = picked.front();
    // Users already listed are skipped, since AddUserEntry would move them to the end and change
    // their spelling.
    for (const std::u16string& address : addresses) {
        if (!std::any_of(users_.begin(), users_.end(),
                         [&](const std::u16string& u) { return SameAddress(u, address); }))
            AddUserEntry(address);
    }
    // With [me, bob, eve] and the answer [eve, dan], dan was added above, bob is dropped here and
    // me is kept although absent, giving [me, eve, dan].
    bool defaultRemoved = false;
    std::vector<std::u16string> kept;
    for (const std::u16string& user : users_) {
        if (Contains(addresses, user)) {
            kept.push_back(user);
        } else if (IsDefault(user)) {
            kept.push_back(user);
            justAdded_.push_back(user);
            defaultRemoved = true;
        }
    }
    users_ = std::move(kept);
    RefreshUserList();
    // At most one message is shown, and unresolved entries take precedence over the default
    // address that was put back.
    if (!unresolved.empty())
        GlobalTools::ShowUnresolvedAddressBookEntriesWarning(m_hWnd, unresolved);
    else if (defaultRemoved)
        ShowProtectedIdentityWarning(true);
    FocusEmailBox();
}

// The menu offers the same three actions as the buttons. A dismissed menu yields no known command
// and changes nothing.
void CSelectLeafvaneOptionsDialog::OnUserListContextMenu(LPARAM lParam)
{
    const UINT command = TrackUserListContextMenu(m_hWnd, GetDlgItem(m_hWnd, IDC_LEAFVANE_USER_LIST), lParam);
    switch (command) {
        case ID_USER_LIST_EDIT:
            DoEditAction();
            break;
        case ID_USER_LIST_REMOVE:
            DoRemoveAction();
            break;
        case ID_USER_LIST_ADDRESS_BOOK:
            DoAddressBookAction(false);
            break;
        default:
            break;
    }
}

void CSelectLeafvaneOptionsDialog::OnHelp()
{
    // The e-mail topic wins over the other two, whichever mode the dialog is in.
    GlobalTools::LaunchHelp(GlobalTools::GetHelpFilePath() + (email_    ? kEmailTopic
                                                              : create_ ? kCreateTopic
                                                                        : kModifyTopic),
                            m_hWnd);
    FocusEmailBox();
}

// Closes the dialog only on success; when CreateEncryptedFile fails, the dialog stays open with
// the list intact for another try.
void CSelectLeafvaneOptionsDialog::OnBnClickedSaveButton()
{
    Log log("OnBnClickedSaveButton");
    log(KrClassLog::kInfo, "Entering");
    if (!create_ && users_.size() == originalUsers_.size() &&
        std::all_of(users_.begin(), users_.end(), [&](const std::u16string& user) {
            return std::find(originalUsers_.begin(), originalUsers_.end(), user) != originalUsers_.end();
        })) {
        log(KrClassLog::kDebug, "No user was added or removed");
        EndDialog(m_hWnd, IDOK);
        return;
    }
    if (!CreateEncryptedFile()) return;
    if (email_) HandOffByMail();
    EndDialog(m_hWnd, IDOK);
}

// Unlike the save button, this encrypts even when the list is unchanged, and mails whatever email_
// says.
void CSelectLeafvaneOptionsDialog::OnBnClickedSaveAndEmailButton()
{
    Log log("OnBnClickedSaveAndEmailButton");
    log(KrClassLog::kInfo, "Entering");
    if (!CreateEncryptedFile()) return;
    HandOffByMail();
    EndDialog(m_hWnd, IDOK);
}

// Runs once the protected file is in place, so a mail failure is told but does not undo the save.
// No exception leaves it, and the callers close the dialog either way.
void CSelectLeafvaneOptionsDialog::HandOffByMail()
{
    Log log("OnBnClickedSaveAndEmailButton");
    try {
        const std::string path = KrBase::AStringFromW(destination_);
        const std::string name = KrBase::AStringFromW(LastPathElement(destination_));
        std::list<std::string> recipients;
        // The default address is the user's own and gets no mail.
        for (const std::u16string& user : users_)
            if (!IsDefault(user)) recipients.push_back(KrBase::AStringFromW(user));
        SendMail(recipients, path, name);
    } catch (...) {
        log(KrClassLog::kError, "Unknown exception caught");
        // Set once a mail failure has been dealt with; without the test the user could be told
        // twice.
        if (!emailNotMade_) {
            try {
                // -1 matches none of the results TellEmailNotMade knows, so the general reason is
                // shown.
                TellEmailNotMade(-1, SUCCESS_SUCCESS);
            } catch (...) {
                // Covers an exception thrown before TellEmailNotMade could set the flag itself.
                emailNotMade_ = true;
            }
        }
    }
}

// Encrypts the source into a temporary file, wraps it in a PDF container where wanted, moves the
// result to the destination and only then removes the clear source. False means that the
// destination was not written and the dialog may stay open; true means that it is in place, even
// if the clear source could not be removed.
bool CSelectLeafvaneOptionsDialog::CreateEncryptedFile()
{
    Log log("OnBnClickedSaveButton");
    // A link's content is read through it, but is another name's: left as it is at the end, and
    // the user told where.
    std::u16string linkedTo;
    if (KrBase::ResolveNamedPath(source_, linkedTo) != KrBase::NamedPath::kLinked) linkedTo.clear();
    std::error_code sizeError;
    // The overload with an error code reports a failure here instead of throwing through the
    // dialog procedure.
    const std::uintmax_t size = std::filesystem::file_size(KrBase::UTF8StringFromW(source_), sizeError);
    if (sizeError) {
        log(KrClassLog::kError, "The source file's size could not be read");
        if (GlobalTools::FileGone(source_)) {
            GlobalTools::ShowFileGoneError(m_hWnd, source_);
        } else {
            GlobalTools::ShowUnexpectedError(m_hWnd);
        }
        return false;
    }
    if (size > kMaxSourceSize) {
        log(KrClassLog::kError, "Source file exceeds 2GB limit");
        GlobalTools::ShowFileTooLargeError(m_hWnd, source_);
        return false;
    }

    platform::com::ComPtr<IStream> clear;
    // A new file's source is the user's clear file: held from its reading to its removal, which
    // takes it only while it is what was protected. A modified file's is the command's own copy.
    std::optional<ClearSourceGuard> guard;
    if (create_) {
        guard.emplace(source_);
        if (!guard->Open(m_hWnd, clear)) return false;
    } else if (FAILED(SHCreateStreamOnFileEx(source_.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, FILE_ATTRIBUTE_NORMAL,
                                             FALSE, nullptr, clear.GetAddressOf()))) {
        log(KrClassLog::kError, "The source file could not be opened; it is taken to be locked");
        GlobalTools::ShowFileInUseError(m_hWnd, source_);
        return false;
    }
    // Checks both ways of opening at once, so the encryption below can rely on a stream.
    if (!clear) {
        log(KrClassLog::kError, "No stream over the source file");
        GlobalTools::ShowFileUnopenableError(m_hWnd, source_);
        return false;
    }

    // Protected bytes only: plain deletion is enough, and it happens on every path out.
    KrBase::TempFileList temporaries(false);
    const std::u16string wpxPath = KrBase::GetTempFilepath();
    if (wpxPath.empty()) {
        log(KrClassLog::kError, "No temporary file");
        GlobalTools::ShowUnexpectedError(m_hWnd);
        return false;
    }
    // Listed before the file is created, so that each return from here on removes it. The list is
    // also declared before the stream: locals are destroyed in reverse, so the exclusive stream
    // closes before the file is deleted.
    temporaries.Add(wpxPath);
    platform::com::ComPtr<IStream> wpx;
    SHCreateStreamOnFileEx(wpxPath.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, FILE_ATTRIBUTE_NORMAL,
                           TRUE, nullptr, wpx.GetAddressOf());
    // The stream pointer serves as the result of the call above, whose return code is not read.
    if (!wpx) {
        log(KrClassLog::kError, "No stream over the temporary file");
        GlobalTools::ShowUnexpectedError(m_hWnd);
        return false;
    }

    // A new file takes the form the settings ask for; a modified one keeps the form it has, as
    // the readers tell it by its name: a ".pdf" is a container, anything else a bare file.
    const bool container =
        create_ ? GlobalTools::IsWPXPDFWriterEnabled() : KrBase::LoweredExtensionFromFilepath(destination_) == u"pdf";

    std::list<std::u16string> recipients;
    try {
        // The default address is left out because the identity itself is handed to the encryption
        // separately.
        for (const std::u16string& user : users_)
            if (!IsDefault(user)) recipients.push_back(user);
        // Ends in the general handler below, with the same message as any other failure.
        if (!identity_) throw Error();
        using Controller = KrWorkerController<bool, GlobalTools::Cancel>;
        // The lambda holds its own copies of the shared pointers, streams and names, so the
        // objects stay alive while the worker uses them, independent of this dialog's members.
        Controller controller(m_hWnd, GlobalTools::LoadResourceString(IDS_PLEASE_WAIT),
                              GlobalTools::LoadResourceString(create_ ? IDS_ENCRYPTING_FILE : IDS_SAVING_USER_CHANGES),
                              [library = library_, store = store_, identity = identity_, recipients,
                               name = contentFileName_, clear, wpx, destination = destination_](HWND window) {
                                  return GlobalTools::EncryptIStreamToWPXIStream(window, library, store, identity,
                                                                                 recipients, name, clear.Get(),
                                                                                 wpx.Get(), destination);
                              });
        // Reduces what the worker can throw to two outcomes. The cancel types become Cancel, which
        // is silent because the user caused it or has been told; the rest, including a plain false
        // from Execute, becomes Error and gets a message.
        try {
            if (!controller.Execute()) throw Error();
        } catch (const Controller::UserException&) {
            throw Cancel();
        } catch (const GlobalTools::Cancel&) {
            throw Cancel();
        } catch (const Cancel&) {
            throw;
        } catch (...) {
            throw Error();
        }
        // A history that cannot be saved costs only a warning; the encrypted file is still used.
        if (!GlobalTools::SaveEmailHistory(recipients)) GlobalTools::ShowEmailHistoryNotSavedWarning(m_hWnd);
        // The temporary was opened for exclusive use, so it has to be closed before it is read
        // into a container or moved by its path.
        wpx.Reset();
    } catch (const Cancel&) {
        log(KrClassLog::kDebug, "The encryption was cancelled or its failure told");
        wpx.Reset();
        FocusEmailBox();
        return false;
    } catch (...) {
        log(KrClassLog::kError, "The encryption failed");
        wpx.Reset();
        GlobalTools::ShowUnexpectedError(m_hWnd);
        FocusEmailBox();
        return false;
    }

    // Names the file that goes to the destination: the bare encrypted file, or the container once
    // it has been written in full.
    std::u16string finished = wpxPath;
    if (container) {
        // Declared outside the try block because the handler uses it to tell whether a container
        // file was ever named.
        std::u16string containerPath;
        try {
            containerPath = KrBase::GetTempFilepath();
            if (containerPath.empty()) throw std::runtime_error("No temporary file for the container");
            temporaries.Add(containerPath);
            KrBasePDF::WriteContainer(GlobalTools::GetReadMeSetting(), containerPath, wpxPath, u"EncryptedData.wpx",
                                      KrBase::LoweredExtensionFromFilepath(contentFileName_));
            finished = containerPath;
        } catch (...) {
            // Taken first, since logging and the calls after it may change the thread's last
            // error.
            const DWORD error = GetLastError();
            log(KrClassLog::kError, "The container could not be written");
            // A disk without room for the container is told as such, naming the temporary folder
            // where that folder's disk is the full one.
            if (!containerPath.empty() &&
                GlobalTools::FailedForSpace(error, containerPath, KrBase::FileSizeFromFilepath(wpxPath))) {
                GlobalTools::ShowTemporariesFullError(m_hWnd, containerPath, destination_);
            } else {
                GlobalTools::ShowUnexpectedError(m_hWnd);
            }
            return false;
        }
    }

    DWORD error = ERROR_SUCCESS;
    if (!MoveIntoPlace(finished, temporaries, error)) {
        log(KrClassLog::kError, "The protected file could not be moved into place");
        // This value is no system error, so it gets its own message instead of going to the
        // move-error text.
        if (error == kReplacedMeanwhile) {
            GlobalTools::ShowFileGoneError(m_hWnd, destination_);
        } else {
            GlobalTools::ShowMoveFileErrors(m_hWnd, error, destination_);
        }
        return false;
    }
    // The file has left this path, so the list must no longer delete it. Where a container was
    // made, the bare encrypted file stays listed and goes at the end.
    temporaries.Remove(finished);
    // The protected file is in place: only now does the clear source go.
    clear.Reset();
    if (create_) {
        // The protected file already stands, so a clear file that stays behind does not fail the
        // save; it is only recorded in the flag. The guard is always filled here, because the same
        // create_ test filled it above.
        if (!guard->Remove(m_hWnd, linkedTo, destination_)) clearSourceRemains_ = true;
        return true;
    }
    // The command's own temporary: its list and the sweep of abandoned temporaries remove what
    // is left of it.
    bool otherNames = false;
    // Plain deletion is the fallback when wiping fails. It is skipped when the call reports that
    // the file has other names, since deleting this one would leave the content under the rest.
    if (!KrBase::SecureDeleteFile(source_, &otherNames) && !otherNames) {
        log(KrClassLog::kError, "The clear source could not be wiped; deleting it");
        DeleteFileW(source_.c_str());
    }
    return true;
}

// Returns false with error set and leaves the cleaning up to temporaries. A new file is moved to a
// free name and may change destination_; a modified one replaces the original, in two steps and
// only if that is still the file that was read.
bool CSelectLeafvaneOptionsDialog::MoveIntoPlace(const std::u16string& finished, KrBase::TempFileList& temporaries,
                                                 DWORD& error)
{
    if (create_) {
        // MoveToFreeFilepath may change destination_, and the user is then told both names.
        const std::u16string wanted = destination_;
        if (!GlobalTools::MoveToFreeFilepath(finished, destination_, error)) return false;
        GlobalTools::TellWrittenUnderAnotherName(IDS_PROTECTED_FILE_WRITTEN_AS, wanted, destination_);
        return true;
    }
    // Written beside the protected file first (a copy where the temporary folder is on another
    // file system), then renamed over it in one step, which asks of the file only the deletion its
    // guard shares. The original stays whole under its name until then, whatever stops the save.
    // Protected bytes only: written there as anywhere, also where no temporary of the suite can be
    // made (FUSE).
    const std::u16string beside = KrPlace::NewFileForProtectedBytes(destination_);
    if (beside.empty()) {
        error = GetLastError();
        return false;
    }
    // Listed at once, so that each failure below also removes the file beside the original.
    temporaries.Add(beside);
    // Replacing is needed because the new file beside the original already exists; copying is
    // allowed because the temporary folder may be on another file system.
    if (!MoveFileExW(finished.c_str(), beside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        error = GetLastError();
        return false;
    }
    // Only over the file that was read, as it was read: one another program removed, replaced or
    // wrote in place meanwhile is its, and this save would undo what it did. A write in place sets
    // its change time, even where its size and last-write time are put back.
    BY_HANDLE_FILE_INFORMATION now{};
    // The order of the tests matters: `now` is filled by the second one and compared only after
    // that. Any difference counts: a file still 4096 bytes long but with another last-write time
    // is treated as replaced. Without guard_ there is nothing to compare with, and the move goes
    // ahead.
    if (guard_ && (!guard_->StillNamed() || !GetFileInformationByHandle(guard_->Handle(), &now) ||
                   now.nFileSizeHigh != read_.nFileSizeHigh || now.nFileSizeLow != read_.nFileSizeLow ||
                   CompareFileTime(&now.ftLastWriteTime, &read_.ftLastWriteTime) != 0 ||
                   CompareFileTime(&now.ftCreationTime, &read_.ftCreationTime) != 0)) {
        error = kReplacedMeanwhile;
        return false;
    }
    // The name checked again at the step that replaces it: a save another program makes after the
    // look above is kept, and told as a replaced original.
    platform::FileIdentity original{};
    // Taken from the open handle and not from the path, which might already name another file.
    if (guard_ && !platform::GetFileIdentityByHandle(guard_->Handle(), &original)) {
        error = kReplacedMeanwhile;
        return false;
    }
    // Write-through makes the call wait until the move is on disk. Copying is not allowed here,
    // unlike above, so the original is either replaced by a rename or left alone.
    const BOOL replaced =
        guard_
            ? platform::MoveFileReplacingOnly(beside.c_str(), destination_.c_str(), &original, MOVEFILE_WRITE_THROUGH)
            : MoveFileExW(beside.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!replaced) {
        error = GetLastError();
        // In the guarded move these two codes mean that the name now holds a different file or
        // none, so they are told like the failed check above. Without a guard they pass through as
        // ordinary move errors.
        if (guard_ && (error == ERROR_FILE_EXISTS || error == ERROR_FILE_NOT_FOUND)) error = kReplacedMeanwhile;
        return false;
    }
    // The rename has used up this name, so there is nothing left for the list to delete.
    temporaries.Remove(beside);
    return true;
}

// Hands the file to the mail program and, if the attachment seems to be refused for its name,
// renames the file and tries once more. The rename is lasting: destination_ follows it, and the
// file is not renamed back.
void CSelectLeafvaneOptionsDialog::SendMail(const std::list<std::string>& recipients, const std::string& path,
                                            const std::string& name)
{
    Log log("SendMail");
    log(KrClassLog::kInfo, "Entering");
    // Restores the previous cursor in its destructor, so each of the returns below is covered.
    struct WaitCursor {
        HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        ~WaitCursor() { SetCursor(previous); }
    } wait;
    // The narrowed text is cut to 255 bytes before the name is appended, so the name is never cut:
    // a 300-byte text and "plan.pdf" give 255 + 8 = 263 bytes.
    const std::string intro =
        KrBase::AStringFromW(
            ResourceText(IDS_MAIL_BODY,
                         u"The message is ready to be sent with the following file attachments, protected by Orvanta "
                         u"Leafvane:\n\n"))
            .substr(0, 255);
    const std::u16string renamed = ResourceText(IDS_RENAMED, u"Renamed");
    const std::u16string separator = ResourceText(IDS_PATH_SEPARATOR, u"/");

    // A failure of the mail program other than the user's cancel or a failed logon is taken to be
    // the attachment's name.
    auto refusedAttachment = [](int result, ULONG status) {
        // Result 6 is the one for which status carries the mail program's own code; for other
        // results status says nothing about the attachment.
        return result == 6 && status != MAPI_USER_ABORT && status != MAPI_E_LOGON_FAILURE;
    };
    ULONG status = SUCCESS_SUCCESS;
    int result = KrBaseMapi::SendMail(m_hWnd, recipients, path, name, intro + name, status);
    if (!refusedAttachment(result, status)) {
        if (result == 0) {
            log(KrClassLog::kDebug, "Handed to the mail program");
        } else {
            TellEmailNotMade(result, status);
        }
        return;
    }
    log(KrClassLog::kError, "The mail program refused the attachment: " + std::to_string(status));
    // Without a new name to offer, the refusal stands as it is.
    const auto refused = [&] { TellEmailNotMade(result, status); };
    std::u16string folder, fileName;
    KrBase::FolderAndFilenameFromFilepath(destination_, folder, fileName);
    // One trailing slash goes because the separator is added again below: "/d/" becomes "/d". If
    // no folder or no name is left, no new path can be formed and the refusal is told.
    if (!folder.empty() && folder.back() == u'/') folder.pop_back();
    if (folder.empty() || fileName.empty()) return refused();
    std::u16string extension = KrBase::ExtensionFromFilepath(fileName);
    // Kept so that the renamed file is still opened by the same program; a name without an
    // extension gets no stray dot.
    if (!extension.empty()) extension = u"." + extension;
    std::u16string newName;
    // Takes the first unused number from 1 to 1000: if "Renamed1.pdf" exists, "Renamed2.pdf" is
    // chosen. With all of them taken, newName stays empty and the first refusal is told.
    for (int n = 1; n <= kLastRenameNumber && newName.empty(); ++n) {
        const std::u16string candidate = renamed + KrBase::WStringFromUTF8(std::to_string(n)) + extension;
        if (GetFileAttributesW((folder + separator + candidate).c_str()) == INVALID_FILE_ATTRIBUTES)
            newName = candidate;
    }
    if (newName.empty()) return refused();
    const std::u16string newPath = folder + separator + newName;
    // Without a replace flag, so a file that takes this name after the search makes the move fail
    // instead of being overwritten.
    if (!MoveFileW(destination_.c_str(), newPath.c_str())) {
        log(KrClassLog::kError, "The attachment could not be renamed");
        return refused();
    }
    // Updated before the second try, so that later messages name the file where it now is.
    destination_ = newPath;
    const std::string newFileName = KrBase::AStringFromW(newName);
    result = KrBaseMapi::SendMail(m_hWnd, recipients, KrBase::AStringFromW(newPath), newFileName, intro + newFileName,
                                  status);
    if (refusedAttachment(result, status)) {
        log(KrClassLog::kError, "The mail program refused the renamed attachment too");
        // Set by hand because this branch shows its own message and bypasses TellEmailNotMade.
        emailNotMade_ = true;
        // The file now has another name: it is named below the attachment error's own text.
        std::u16string attach = GlobalTools::LoadResourceString(IDS_EMAIL_FILE_TO_ATTACH);
        KrBase::ReplaceAll(attach, u"%s", destination_);
        const std::u16string text = GlobalTools::LoadResourceString(IDS_EMAIL_ATTACHMENT_ERROR) + u"\n\n" + attach;
        const std::u16string title = GlobalTools::LoadResourceString(IDS_EMAIL_ATTACHMENT_ERROR_TITLE);
        MessageBoxW(m_hWnd, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
    } else if (result != 0) {
        TellEmailNotMade(result, status);
    }
}

// Turns the result of the hand-off into a reason, records the failure and shows one message that
// also says where the protected file is.
void CSelectLeafvaneOptionsDialog::TellEmailNotMade(int result, ULONG status)
{
    Log log("SendMail");
    // Set before any text is loaded, so that an exception further down does not make HandOffByMail
    // tell the failure again.
    emailNotMade_ = true;
    // The person's own cancel in the mail program's window needs no telling.
    if (result == 6 && status == MAPI_USER_ABORT) {
        log(KrClassLog::kInfo, "No e-mail was made: the person cancelled it in the mail program");
        return;
    }
    // Stands for each result without a text of its own, such as the -1 passed after an exception.
    UINT reason = IDS_EMAIL_NOT_HANDED;
    if (result == 4) {
        reason = IDS_EMAIL_NO_MAIL_PROGRAM;
    } else if (result == 5) {
        reason = IDS_EMAIL_NO_SIMPLE_MAIL;
    } else if (result == 6) {
        reason = status == MAPI_E_LOGON_FAILURE ? IDS_EMAIL_LOGON_FAILED : IDS_EMAIL_REFUSED;
    }
    log(KrClassLog::kError, "No e-mail was made: the mail hand-off answered " + std::to_string(result) +
                                (result == 6 ? ", the mail program " + std::to_string(status) : std::string()));
    // The reason is completed before it goes into the main text: with result 6 and status 11, the
    // refused text has its "%n" replaced by 11 and then takes the place of "%r".
    std::u16string because = GlobalTools::LoadResourceString(reason);
    KrBase::ReplaceAll(because, u"%n", KrBase::WStringFromUTF8(std::to_string(status)));
    // The file's path goes in last, so that nothing in it is taken for a placeholder.
    std::u16string text = GlobalTools::LoadResourceString(IDS_EMAIL_NOT_MADE);
    KrBase::ReplaceAll(text, u"%r", because);
    KrBase::ReplaceAll(text, u"%s", destination_);
    const std::u16string title = GlobalTools::LoadResourceString(IDS_EMAIL_NOT_MADE_TITLE);
    MessageBoxW(m_hWnd, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
}
