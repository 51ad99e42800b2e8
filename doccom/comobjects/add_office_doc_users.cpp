// The Office-document user list dialog.
#include "doccom/CAddOfficeDocumentUserListDialog.h"

#include <algorithm>
#include <stdexcept>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/ToskIdentityController.h"
#include "doccom/WPXAddressPicker.h"

namespace {

using C = ToskIdentityController;

constexpr char16_t kBlanks[] = u" \t\n\r";
// The order is shared by the rights combo box, TypeAtIndex and the wells of the address picker,
// which are matched by index. Changing it here alone would give users the wrong rights.
constexpr IBEDocUserType kWellTypes[] = {dutOwner, dutEditor, dutViewer};
// The "::/" form names a page inside a compiled help file, so OnHelp appends the topic directly to
// the file's path.
constexpr char16_t kNewDocumentTopic[] = u"::/Encrypting_Office_Documents.htm";
constexpr char16_t kExistingDocumentTopic[] = u"::/Manage_Users_for_Office_Documents.htm";

// Ignores case but not surrounding blanks, so addresses that come from typing or the picker are
// trimmed before they are compared.
bool SameAddress(const std::u16string& a, const std::u16string& b)
{
    return KrBase::LoweredString(a) == KrBase::LoweredString(b);
}

std::u16string DisplayName(IBEDocUserType type)
{
    return GetRightsDisplayName(RightsFromDocUserType(type));
}

// The rights combo box's choice: 0 Owner, 1 Editor, anything else Viewer.
IBEDocUserType TypeAtIndex(LRESULT index)
{
    // CB_GETCURSEL returns CB_ERR, which is -1, when nothing is selected; that falls through to
    // Viewer.
    return index == 0 ? dutOwner : index == 1 ? dutEditor : dutViewer;
}

}  // namespace

// Mode 1 means a new document. readOnly_ is worked out from the member header_, because the
// parameter has been moved from by then; header_ must therefore stay declared before readOnly_ in
// the class, since members are initialised in declaration order.
CAddOfficeDocumentUserListDialog::CAddOfficeDocumentUserListDialog(int mode, std::shared_ptr<KrDocHeader> header,
                                                                   std::shared_ptr<KrStored> store,
                                                                   std::shared_ptr<ToskLib> library)
    : isNew_(mode == 1),
      header_(std::move(header)),
      store_(std::move(store)),
      library_(std::move(library)),
      readOnly_(header_ && header_->NonOwner())
{
    if (!header_) return;
    auto [users, current] = header_->GetUserList();
    for (const DocUserPair& user : users) users_.push_back({user.first, user.second});
    // The current user is kept apart from users_, and IsCurrent finds their row by comparing with
    // this copy. Code that changes that row has to change this copy too.
    currentEntry_ = {current.first, current.second};
}

INT_PTR CAddOfficeDocumentUserListDialog::DoModal(HWND owner)
{
    // Reset on each run, so that a failed start does not make a later run throw. OnInitDialog can
    // only set the flag, and the exception is raised here, once the modal loop has ended.
    failedStart_ = false;
    const INT_PTR code = RunModal(owner, IDD_ADD_OFFICE_DOC_USERS);
    if (failedStart_) throw std::runtime_error("The user list dialog could not be made");
    return code;
}

bool CAddOfficeDocumentUserListDialog::IsCurrent(const DocUserEntry& entry) const
{
    // Both address and rights must match. An entry with the current user's address but other
    // rights is not treated as current, which is why PutUser forces the rights to agree.
    return SameAddress(entry.email, currentEntry_.email) && entry.userType == currentEntry_.userType;
}

INT_PTR CAddOfficeDocumentUserListDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            return TRUE;
        case WM_CONTEXTMENU:
            OnContextMenu(lParam);
            return TRUE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // A double click on the list opens the address book and falls back to the edit dialog,
            // as Enter does.
            if (header && header->idFrom == IDC_USER_LIST && header->code == NM_DBLCLK) {
                OnAddressBook(true);
                return TRUE;
            }
            return FALSE;
        }
        case WM_COMMAND:
            // Commands leave the switch here and are handled below, where wParam is split into
            // control id and notification code.
            break;
        default:
            return EndDialogOnCloseDialogsMessage(m_hWnd, message) ? TRUE : FALSE;
    }
    const WORD code = HIWORD(wParam);
    switch (LOWORD(wParam)) {
        case IDOK:
            // Enter: no button is the default one.
            OnAddressBook(true);
            return TRUE;
        case IDCANCEL:
            EndDialog(m_hWnd, IDCANCEL);
            return TRUE;
        case IDC_HELP_BUTTON:
            if (code == BN_CLICKED) OnHelp();
            return TRUE;
        case IDC_EMAIL_COMBO:
            // On a selection change the edit part of a combo box does not show the new choice yet,
            // so a pick from the list is told apart from typing.
            if (code == CBN_SELCHANGE || code == CBN_SELENDOK)
                OnEmailChanged(true);
            else if (code == CBN_EDITCHANGE)
                OnEmailChanged(false);
            else
                return FALSE;
            return TRUE;
        case IDC_ADD_BUTTON:
            OnAdd();
            return TRUE;
        case IDC_REMOVE_BUTTON:
            OnRemove();
            return TRUE;
        case IDC_EDIT_BUTTON:
            OnEdit();
            return TRUE;
        case IDC_ADDRESS_BOOK_BUTTON:
            OnAddressBook(false);
            return TRUE;
        case IDC_RIGHTS_COMBO:
            return code == CBN_SELCHANGE ? TRUE : FALSE;
        case IDC_REMOVE_ENCRYPTION:
            OnRemoveEncryption();
            return TRUE;
        case IDC_ENCRYPT_BUTTON:
            OnEncrypt();
            return TRUE;
        case IDC_OPEN_ADDRESS_PICKER:
            OnPickIntoEmptyWells();
            return TRUE;
        default:
            return FALSE;
    }
}

void CAddOfficeDocumentUserListDialog::OnInitDialog()
{
    if (!isNew_)
        SetWindowTextW(m_hWnd, KrCOM3Resources().LoadString(readOnly_ ? IDS_VIEW_USERS : IDS_MODIFY_USERS).c_str());
    icons_.Set(m_hWnd);

    HWND email = GetDlgItem(m_hWnd, IDC_EMAIL_COMBO);
    FillComboBoxList(email, GlobalTools::LoadEmailHistory(), false);
    if (readOnly_)
        EnableWindow(email, FALSE);
    else
        emailEdit_.SubclassDlgItem(email, COMBOBOX_EDIT_ID, m_hWnd, true);

    HWND rights = GetDlgItem(m_hWnd, IDC_RIGHTS_COMBO);
    // A read-only dialog leaves the rights box empty and disabled; nothing reads its selection, as
    // Add stays disabled too.
    if (readOnly_) {
        EnableWindow(rights, FALSE);
    } else {
        std::list<std::u16string> names;
        for (IBEDocUserType type : kWellTypes) names.push_back(DisplayName(type));
        FillComboBoxList(rights, names, false);
        // Index 1 is Editor, the rights a new user gets unless another choice is made.
        SendMessageW(rights, CB_SETCURSEL, 1, 0);
        rightsCombo_.SubclassDlgItem(m_hWnd, IDC_RIGHTS_COMBO);
    }
    EnableItem(IDC_ADD_BUTTON, false);

    HWND list = GetDlgItem(m_hWnd, IDC_USER_LIST);
    const std::u16string columns[] = {KrCOM3Resources().LoadString(IDS_EMAIL_ADDRESS_HEADER),
                                      KrCOM3Resources().LoadString(IDS_RIGHTS_HEADER)};
    const int formats[] = {LVCFMT_LEFT, LVCFMT_CENTER};
    const int widths[] = {300, 76};
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        // Alignment, width and title come from three parallel arrays, so a new column needs an
        // entry in each and a higher loop bound.
        column.fmt = formats[i];
        column.cx = widths[i];
        column.pszText = const_cast<LPWSTR>(columns[i].c_str());
        column.iSubItem = i;
        SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    const LPARAM styles = LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
    // wParam is the mask of styles to change and lParam their new values; passing the same bits in
    // both turns these on and leaves the others as they are.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, static_cast<WPARAM>(styles), styles);
    // No rows are named, so the last user is scrolled into view, and selected unless the dialog is
    // read-only.
    RefreshUserList({});

    if (readOnly_) {
        EnableItem(IDC_EDIT_BUTTON, false);
        EnableItem(IDC_REMOVE_BUTTON, false);
        EnableItem(IDC_ADDRESS_BOOK_BUTTON, false);
    }
    try {
        helpButton_.Attach(m_hWnd);
    } catch (const std::exception&) {
        // Nothing may leave the dialog procedure: the run ends and DoModal throws.
        failedStart_ = true;
        EndDialog(m_hWnd, IDCANCEL);
        return;
    }
    if (isNew_)
        ShowWindow(GetDlgItem(m_hWnd, IDC_REMOVE_ENCRYPTION), SW_HIDE);
    else if (readOnly_)
        EnableItem(IDC_REMOVE_ENCRYPTION, false);
    // For an existing document the encrypt button carries the OK text but still runs OnEncrypt.
    if (!isNew_) SetDlgItemTextW(m_hWnd, IDC_ENCRYPT_BUTTON, KrCOM3Resources().LoadString(IDS_OK_BUTTON).c_str());
}

void CAddOfficeDocumentUserListDialog::OnEmailChanged(bool fromList)
{
    EnableItem(IDC_ADD_BUTTON, EmailEntryIsAddable(m_hWnd, fromList));
}

void CAddOfficeDocumentUserListDialog::OnAdd()
{
    // Empty pieces (a trailing comma, two commas in a row) are dropped here as by the enable test,
    // so that an enabled Add always adds.
    std::list<std::u16string> pieces = SplitEmailAddressList(m_hWnd);
    pieces.remove(std::u16string());
    // All or nothing: a single invalid address returns without adding any, and the typed text
    // stays in the box for correction.
    if (pieces.empty() || !std::all_of(pieces.begin(), pieces.end(), [](const std::u16string& address) {
            return KrBase::IsValidEmailAddress(address);
        }))
        return;
    AddUsers(pieces, TypeAtIndex(SendDlgItemMessageW(m_hWnd, IDC_RIGHTS_COMBO, CB_GETCURSEL, 0, 0)));
}

// Keeps one entry per address: any older entry is erased and the new one goes to the end, whose
// index is returned. The current user's rights cannot be changed this way. If they are o@x as
// Owner, adding O@x as Viewer still stores Owner.
int CAddOfficeDocumentUserListDialog::PutUser(const std::u16string& address, IBEDocUserType type)
{
    DocUserEntry entry{address, type};
    if (SameAddress(address, currentEntry_.email)) entry.userType = currentEntry_.userType;
    std::erase_if(users_, [&](const DocUserEntry& user) { return SameAddress(user.email, address); });
    users_.push_back(entry);
    return static_cast<int>(users_.size()) - 1;
}

void CAddOfficeDocumentUserListDialog::AddUsers(const std::list<std::u16string>& addresses, IBEDocUserType type)
{
    std::vector<DocUserEntry> added;
    for (const std::u16string& address : addresses) {
        const std::u16string a = KrBase::TrimString(address, kBlanks);
        if (a.empty() || !KrBase::IsValidEmailAddress(a)) continue;
        // The entry is copied and not its index, because a later PutUser can move it. With users a
        // and b, adding a returns index 1, and then adding b shifts a back to 0.
        added.push_back(users_[static_cast<std::size_t>(PutUser(a, type))]);
    }
    std::vector<int> rows;
    // Rows are looked up once the list is final, so the selection falls on the added users
    // wherever they ended up.
    for (std::size_t i = 0; i < users_.size(); ++i) {
        if (std::find(added.begin(), added.end(), users_[i]) != added.end()) rows.push_back(static_cast<int>(i));
    }
    RefreshUserList(rows);
    SetDlgItemTextW(m_hWnd, IDC_EMAIL_COMBO, u"");
    FocusEmailBox();
    // Clearing the text from code sends no CBN_EDITCHANGE that would disable the button, so it is
    // done here.
    EnableItem(IDC_ADD_BUTTON, false);
}

void CAddOfficeDocumentUserListDialog::FocusEmailBox()
{
    // WM_NEXTDLGCTL with TRUE takes a window handle and lets the dialog manager move the focus,
    // which also keeps the default button state right; SetFocus alone does not.
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(m_hWnd, IDC_EMAIL_COMBO)), TRUE);
}

// Rebuilds the list control from users_, one row per entry in the same order. That row number
// equals index is what SelectedRows, OnRemove and OnEdit rely on, so a change to users_ must be
// followed by a refresh or by the matching row change. Rows out of range are ignored; an empty
// list of rows shows the last entry.
void CAddOfficeDocumentUserListDialog::RefreshUserList(const std::vector<int>& rows)
{
    HWND list = GetDlgItem(m_hWnd, IDC_USER_LIST);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (std::size_t i = 0; i < users_.size(); ++i) {
        std::u16string address = users_[i].email;
        // The star marks the current user in the display only; users_ holds the plain address.
        if (IsCurrent(users_[i])) address = u"*" + address;
        const std::u16string rights = DisplayName(users_[i].userType);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<LPWSTR>(address.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // The first column's text comes with the inserted item; the rights go in as sub-item 1 of
        // the row just made.
        item.iSubItem = 1;
        item.pszText = const_cast<LPWSTR>(rights.c_str());
        SendMessageW(list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
    }
    auto show = [&](int row) {
        if (!readOnly_) {
            LVITEMW state{};
            // The mask limits the change to the selected bit, so earlier rows stay selected and
            // several can be marked in turn.
            state.state = state.stateMask = LVIS_SELECTED;
            SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
        }
        SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
    };
    const int count = static_cast<int>(users_.size());
    if (!rows.empty()) {
        for (int row : rows)
            if (row >= 0 && row < count) show(row);
    } else if (count > 0) {
        show(count - 1);
    }
}

std::vector<int> CAddOfficeDocumentUserListDialog::SelectedRows() const
{
    std::vector<int> rows;
    HWND list = GetDlgItem(m_hWnd, IDC_USER_LIST);
    // Starting at -1 makes the search include row 0. Each result is the start of the next search,
    // and -1 comes back when no selected row is left.
    int row = -1;
    while ((row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED))) >= 0)
        rows.push_back(row);
    return rows;
}

void CAddOfficeDocumentUserListDialog::ShowProtectionWarning(bool removal)
{
    if (isNew_)
        GlobalTools::ShowCannotChangeDefaultIdentityWarning(m_hWnd, currentEntry_.email, removal);
    else
        GlobalTools::ShowCannotChangeCurrentIdentityWarning(m_hWnd, currentEntry_.email, removal);
}

void CAddOfficeDocumentUserListDialog::OnRemove()
{
    HWND list = GetDlgItem(m_hWnd, IDC_USER_LIST);
    int i = 0;
    // The count is read again on each pass because rows vanish. After a deletion i stays put,
    // since the next row has moved up: with rows 1 and 2 selected, deleting row 1 brings the old
    // row 2 to index 1. Skipped rows advance i, so the loop ends.
    while (i < static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0))) {
        if (!(SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(i), LVIS_SELECTED) & LVIS_SELECTED)) {
            ++i;
        } else if (static_cast<std::size_t>(i) < users_.size() && IsCurrent(users_[static_cast<std::size_t>(i)])) {
            ShowProtectionWarning(true);
            ++i;
        } else {
            // The entry and its row go together, which keeps index and row number equal without a
            // full refresh.
            if (static_cast<std::size_t>(i) < users_.size()) users_.erase(users_.begin() + i);
            if (!SendMessageW(list, LVM_DELETEITEM, static_cast<WPARAM>(i), 0))
                throw std::runtime_error("The user list refused to delete a row");
        }
    }
}

void CAddOfficeDocumentUserListDialog::OnEdit()
{
    std::list<DocUserEntry> chosen;
    std::vector<int> rows;
    bool warned = false;
    for (int row : SelectedRows()) {
        if (static_cast<std::size_t>(row) >= users_.size()) continue;
        const DocUserEntry& entry = users_[static_cast<std::size_t>(row)];
        if (IsCurrent(entry)) {
            // One warning is enough for the selection; the current user is left out and the others
            // can still be edited.
            if (!warned) ShowProtectionWarning(false);
            warned = true;
            continue;
        }
        chosen.push_back(entry);
        rows.push_back(row);
    }
    // Nothing selected, or just the current user: there is no edit to make.
    if (chosen.empty()) return;
    CEditDocUserDialog edit(chosen);
    if (edit.DoModal(m_hWnd) != IDOK) return;

    // With one user the address can be changed as well as the rights; with several, just the
    // rights, which all of them then share.
    if (chosen.size() == 1) {
        const std::u16string address = KrBase::LoweredString(KrBase::TrimString(edit.GetEmail(), kBlanks));
        if (!KrBase::IsValidEmailAddress(address)) return;
        const std::size_t row = static_cast<std::size_t>(rows.front());
        // The same address, perhaps in other letter case, is an edit in place, so the user keeps
        // their row.
        if (SameAddress(address, users_[row].email)) {
            users_[row] = {address, edit.GetUserType()};
            RefreshUserList({rows.front()});
            return;
        }
        // A new address replaces the user, at the end of the list; an address another entry holds
        // replaces that entry too, so that one entry per address remains.
        users_.erase(users_.begin() + rows.front());
        if (SameAddress(address, currentEntry_.email)) {
            // Merged into the current user, who keeps their place and rights.
            const auto current =
                std::find_if(users_.begin(), users_.end(), [&](const DocUserEntry& user) { return IsCurrent(user); });
            // The position is searched after the erase, because removing a row above the current
            // user moves them up by one.
            RefreshUserList({static_cast<int>(current - users_.begin())});
            return;
        }
        // PutUser drops any other entry with this address. With a, b, c, editing a into c gives b,
        // c, and the c that remains has the rights just chosen.
        RefreshUserList({PutUser(address, edit.GetUserType())});
        return;
    }
    // The current user was filtered out of rows above, so their rights are not touched.
    for (int row : rows) users_[static_cast<std::size_t>(row)].userType = edit.GetUserType();
    RefreshUserList(rows);
}

// Merges the picker's lists into users_ and returns the addresses seen, changed and added, lowered
// and trimmed. It removes nobody; OnAddressBook does that from the first set. Say a@x is an Editor
// and not the current user, the Owner well holds A@x and b@x, and the Editor well a@x. Then a@x
// becomes Owner and its second mention is skipped; seen and changed hold both, added holds b@x.
std::tuple<CAddOfficeDocumentUserListDialog::AddressSet, CAddOfficeDocumentUserListDialog::AddressSet,
           CAddOfficeDocumentUserListDialog::AddressSet>
CAddOfficeDocumentUserListDialog::MergePickedUsers(const std::vector<std::list<std::u16string>>& lists,
                                                   const std::vector<IBEDocUserType>& types)
{
    AddressSet seen, changed, added;
    // Restores users_ if a step below throws. currentEntry_ may have been rewritten by then, and
    // OnAddressBook puts that back from its own copy.
    const std::vector<DocUserEntry> before = users_;
    try {
        currentEntry_.email = KrBase::LoweredString(KrBase::TrimString(currentEntry_.email, kBlanks));
        for (std::size_t k = 0; k < lists.size() && k < types.size(); ++k) {
            for (const std::u16string& picked : lists[k]) {
                const std::u16string s = KrBase::LoweredString(KrBase::TrimString(picked, kBlanks));
                // An address in more than one well keeps the first well's rights.
                if (!KrBase::IsValidEmailAddress(s) || seen.count(s)) continue;
                auto found = std::find_if(users_.begin(), users_.end(), [&](const DocUserEntry& user) {
                    return KrBase::LoweredString(KrBase::TrimString(user.email, kBlanks)) == s;
                });
                if (found != users_.end()) {
                    // Asked before the entry is rewritten, while it can still be compared with
                    // currentEntry_.
                    const bool current = IsCurrent(*found);
                    found->email = s;
                    if (current) {
                        // The current user keeps their rights whichever well they were picked
                        // into; just the spelling of the address is aligned in both places.
                        currentEntry_ = *found;
                    } else if (found->userType != types[k]) {
                        found->userType = types[k];
                        changed.insert(s);
                    }
                } else {
                    users_.push_back({s, types[k]});
                    changed.insert(s);
                    added.insert(s);
                }
                // Unchanged users are recorded too, because OnAddressBook deletes those missing
                // from this set.
                seen.insert(s);
            }
        }
    } catch (...) {
        users_ = before;
        throw;
    }
    return {seen, changed, added};
}

// Compares exactly, so it expects the lowered and trimmed addresses that MergePickedUsers stores.
// Addresses without a row are left out.
std::vector<int> CAddOfficeDocumentUserListDialog::RowsOf(const AddressSet& addresses) const
{
    std::vector<int> rows;
    for (const std::u16string& address : addresses) {
        int row = -1;
        for (std::size_t i = 0; i < users_.size(); ++i)
            if (users_[i].email == address) row = static_cast<int>(i);
        if (row >= 0) rows.push_back(row);
    }
    return rows;
}

// Shows the present users in the picker, one well per kind of rights, and takes its result as the
// new list: whoever was removed from the wells leaves, except the current user. fallBackToEdit
// chooses what happens when no picker session is to be had, the edit dialog or a warning.
void CAddOfficeDocumentUserListDialog::OnAddressBook(bool fallBackToEdit)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CAddOfficeDocumentUserListDialog.OnAddressBook");
    if (readOnly_) return;
    try {
        std::vector<WPXAddressPicker::Well> wells;
        for (IBEDocUserType type : kWellTypes) {
            // The wells are built in the order of kWellTypes, so list k of the result belongs to
            // type k in the merge.
            WPXAddressPicker::Well well{DisplayName(type), {}};
            for (const DocUserEntry& user : users_)
                if (user.userType == type) well.addresses.push_back(user.email);
            wells.push_back(std::move(well));
        }
        WPXAddressPicker::Result picked;
        std::list<std::u16string> unresolved;
        try {
            WPXAddressPicker picker(m_hWnd);
            picked = picker.pickAddress(m_hWnd, wells, 0);
            unresolved = picker.GetUnresolved();
        } catch (const WPXAddressPickerSessionException&) {
            if (fallBackToEdit)
                OnEdit();
            else
                GlobalTools::ShowAddressBookUnsupportedWarning(m_hWnd);
            return;
        } catch (const WPXAddressPickerNoValidAddressException&) {
            FocusEmailBox();
            return;
        }
        // No entry list at all: the address book changed nothing.
        if (picked.empty()) return;

        // Copies of both are kept because the steps below change them together; undoing one alone
        // could leave currentEntry_ matching no entry.
        const std::vector<DocUserEntry> users = users_;
        const DocUserEntry current = currentEntry_;
        try {
            AddressSet seen, changed, added;
            std::tie(seen, changed, added) =
                MergePickedUsers(picked, std::vector<IBEDocUserType>(std::begin(kWellTypes), std::end(kWellTypes)));
            // Lists that came back empty still count as an answer. With a@x current, b@x and c@x
            // in the list and just b@x picked, c@x is erased and a@x stays.
            std::erase_if(users_,
                          [&](const DocUserEntry& user) { return !seen.count(user.email) && !IsCurrent(user); });
            RefreshUserList(RowsOf(changed));
            if (!unresolved.empty()) GlobalTools::ShowUnresolvedAddressBookEntriesWarning(m_hWnd, unresolved);
        } catch (const std::exception&) {
            users_ = users;
            currentEntry_ = current;
            RefreshUserList({});
        }
    } catch (const std::exception&) {
        trace.WriteAt(2, "Address book failed");
    }
}

// Unlike OnAddressBook this starts from empty wells and only adds or replaces, so users who are
// not picked remain. An address picked into two wells ends with the later well's rights, because
// AddUsers runs once per well and PutUser replaces the earlier entry.
void CAddOfficeDocumentUserListDialog::OnPickIntoEmptyWells()
{
    try {
        std::list<std::u16string> titles;
        for (IBEDocUserType type : kWellTypes) titles.push_back(DisplayName(type));
        WPXAddressPicker picker(m_hWnd);
        const WPXAddressPicker::Result picked = picker.pickAddress(m_hWnd, titles, 0);
        for (std::size_t k = 0; k < picked.size() && k < std::size(kWellTypes); ++k)
            if (!picked[k].empty()) AddUsers(picked[k], kWellTypes[k]);
    } catch (const std::exception&) {
    }
}

// Builds a new header from the list and closes the dialog once that has worked. Each failure shows
// a message or simply returns, and leaves the dialog open with the list intact.
void CAddOfficeDocumentUserListDialog::OnEncrypt()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CAddOfficeDocumentUserListDialog.OnEncrypt");
    // A viewer changes nothing, so OK just closes and leaves result_ as it was.
    if (readOnly_) {
        EndDialog(m_hWnd, IDOK);
        return;
    }
    std::list<DocUserEntry> kept, looked;
    for (const DocUserEntry& user : users_) {
        // The current user is left out of the grants; the existing header_ is handed to
        // CreateDocHeaderFromUserList along with them.
        if (IsCurrent(user)) continue;
        (header_->HasUser({user.email, user.userType}) ? kept : looked).push_back(user);
    }
    std::list<KrDocHeaderController::UserEntry> grants;
    for (const DocUserEntry& user : kept) {
        // Users the header already has, asked for by address and rights together, reuse their
        // stored identity and need no lookup.
        std::shared_ptr<ToskIdentity> identity = header_->FindUserIdentity({user.email, user.userType});
        if (!identity) {
            GlobalTools::ShowUnexpectedError(m_hWnd);
            return;
        }
        grants.push_back({user.email, RightsFromDocUserType(user.userType), identity});
    }
    // The lookup can involve the network, so it is skipped when the header already knows every
    // remaining user.
    if (!looked.empty()) {
        std::list<std::u16string> addresses;
        for (const DocUserEntry& user : looked) addresses.push_back(user.email);
        try {
            const C::IdentityList identities =
                C().getToskIdentitiesFederatedWithProgress(m_hWnd, library_, store_, addresses);
            // Identities carry no address here and are paired with the users by position, so
            // looked must not be reordered after addresses is filled.
            auto identity = identities.begin();
            for (auto user = looked.begin(); user != looked.end() && identity != identities.end(); ++user, ++identity)
                grants.push_back({user->email, RightsFromDocUserType(user->userType), *identity});
        } catch (const C::UserException&) {
            // This is the one failure of the lookup that closes without a message from here.
            return;
        } catch (const C::NoDistrictException& e) {
            GlobalTools::ShowNoDistrictForUserError(m_hWnd, e.emailAddress);
            return;
        } catch (const C::NetworkException&) {
            GlobalTools::ShowNetworkRequiredWarning(m_hWnd);
            return;
        } catch (const C::KeyServerUnreachableException&) {
            GlobalTools::ShowKeyServerNotReachedError(m_hWnd);
            return;
        } catch (const std::exception&) {
            GlobalTools::ShowUnexpectedError(m_hWnd);
            return;
        }
    }
    std::shared_ptr<KrDocHeader> rebuilt;
    try {
        rebuilt = KrDocHeaderController().CreateDocHeaderFromUserList(library_, header_, grants);
    } catch (const std::exception&) {
        trace.WriteAt(2, "The new header could not be made");
    }
    // An exception and an empty result meet here, so both give the same error and neither reaches
    // result_.
    if (!rebuilt) {
        GlobalTools::ShowUnexpectedError(m_hWnd);
        return;
    }
    // A history that cannot be saved costs no more than a warning; the new header is still
    // delivered.
    if (!GlobalTools::SaveEmailHistory(rebuilt->GetUserEmails())) GlobalTools::ShowEmailHistoryNotSavedWarning(m_hWnd);
    result_ = rebuilt;
    EndDialog(m_hWnd, IDOK);
}

void CAddOfficeDocumentUserListDialog::OnRemoveEncryption()
{
    if (!GlobalTools::ConfirmRemoveEncryption(m_hWnd)) return;
    // IDOK alone does not say what was decided, as OnEncrypt ends with it too. This flag marks
    // removal, and result_ is not set on this path.
    removeEncryption_ = true;
    EndDialog(m_hWnd, IDOK);
}

void CAddOfficeDocumentUserListDialog::OnHelp()
{
    GlobalTools::LaunchHelp(GlobalTools::GetHelpFilePath() + (isNew_ ? kNewDocumentTopic : kExistingDocumentTopic),
                            m_hWnd);
    // The focus goes back to the address box, so that typing can continue after the help button
    // was clicked.
    FocusEmailBox();
}

void CAddOfficeDocumentUserListDialog::OnContextMenu(LPARAM lParam)
{
    // The menu offers just edit, remove and address book, which a read-only dialog has disabled as
    // buttons.
    if (readOnly_) return;
    const UINT command = TrackUserListContextMenu(m_hWnd, GetDlgItem(m_hWnd, IDC_USER_LIST), lParam);
    switch (command) {
        case ID_USER_LIST_EDIT:
            OnEdit();
            break;
        case ID_USER_LIST_REMOVE:
            OnRemove();
            break;
        case ID_USER_LIST_ADDRESS_BOOK:
            OnAddressBook(true);
            break;
        default:
            break;
    }
}
