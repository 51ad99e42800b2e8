// The edit dialog of the Office-document user list.
#include "doccom/CEditDocUserDialog.h"

#include "baselib/KrBase.h"
#include "doccom/KrCOM3Resources.h"

namespace {

// Edits one document user's address and rights, or only the rights of several users at once.
// OnInitDialog fills the controls from entries_ and remembers the starting values. The change
// handlers compare the controls with these, mark what differs and enable the buttons to match.
// OnReset puts the starting values back, while OnOK turns the chosen row into a user type and
// leaves it with the address text as the result.
constexpr char16_t kBlanks[] = u" \t\n\r";
// The order here is the order of rows in the box: 0 owner, 1 editor, 2 viewer. OnInitDialog and
// OnOK use these positions as plain numbers, so a change here must be made there too.
constexpr IBEDocUserType kTypesInBox[] = {dutOwner, dutEditor, dutViewer};

}  // namespace

CEditDocUserDialog::CEditDocUserDialog(std::list<DocUserEntry> entries) : entries_(std::move(entries)) {}

INT_PTR CEditDocUserDialog::DoModal(HWND owner)
{
    return RunModal(owner, IDD_EDIT_DOC_USER);
}

INT_PTR CEditDocUserDialog::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            // FALSE keeps the focus that OnInitDialog has set; TRUE would let the dialog manager
            // move it to the first control.
            return FALSE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDCANCEL:
                    EndDialog(m_hWnd, IDCANCEL);
                    return TRUE;
                case IDC_RIGHTS_COMBO:
                    if (HIWORD(wParam) == CBN_SELCHANGE) OnRightsChanged();
                    return TRUE;
                case IDC_ENCRYPT_BUTTON:
                    OnOK();
                    return TRUE;
                case IDC_RESET_BUTTON:
                    OnReset();
                    return TRUE;
                case IDC_EMAIL_EDIT:
                    if (HIWORD(wParam) == EN_CHANGE) OnEmailChanged();
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return EndDialogOnCloseDialogsMessage(m_hWnd, message) ? TRUE : FALSE;
    }
}

void CEditDocUserDialog::OnInitDialog()
{
    icons_.Set(m_hWnd);
    emails_.clear();
    userTypes_.clear();
    // userTypes_ keeps each type once, so more than one element means that the rights differ. Ten
    // editors give size 1, nine editors and a viewer give 2.
    for (const DocUserEntry& entry : entries_) {
        emails_.push_back(entry.email);
        userTypes_.insert(entry.userType);
    }
    std::u16string text;
    if (emails_.size() == 1)
        text = emails_.front();
    else if (Several())
        text = KrBase::TrimString(KrBase::StringFromList(emails_, u","), u", \t\n\r");
    // Stored before the field is filled, because filling it can raise EN_CHANGE, and
    // OnEmailChanged compares against this value.
    initialEmailText_ = text;
    SetDlgItemTextW(m_hWnd, IDC_EMAIL_EDIT, text.c_str());
    // Only a single address can be edited; a joined list of several is just shown.
    SendDlgItemMessageW(m_hWnd, IDC_EMAIL_EDIT, EM_SETREADONLY, emails_.size() == 1 ? FALSE : TRUE, 0);
    emailEdit_.SubclassDlgItem(m_hWnd, IDC_EMAIL_EDIT, m_hWnd, false);

    HWND combo = GetDlgItem(m_hWnd, IDC_RIGHTS_COMBO);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    const bool mixed = userTypes_.size() > 1;
    if (mixed) {
        const std::u16string name = KrCOM3Resources().LoadString(IDS_RIGHTS_MIXED);
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    for (IBEDocUserType type : kTypesInBox) {
        const std::u16string name = GetRightsDisplayName(RightsFromDocUserType(type));
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    RECT dropped{};
    SendMessageW(combo, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    RECT box{};
    GetWindowRect(combo, &box);
    SetWindowPos(combo, nullptr, 0, 0, box.right - box.left, 3 * (dropped.bottom - dropped.top),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Row 0 is the mixed row when there is one and the owner row otherwise, hence 0 in both cases.
    // An empty entries_ ends up at 2, viewer.
    if (mixed)
        initialRightsIndex_ = 0;
    else if (userTypes_.count(dutOwner))
        initialRightsIndex_ = 0;
    else if (userTypes_.count(dutEditor))
        initialRightsIndex_ = 1;
    else
        initialRightsIndex_ = 2;
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(initialRightsIndex_), 0);
    rightsCombo_.SubclassDlgItem(m_hWnd, IDC_RIGHTS_COMBO);

    EnableItem(IDC_ENCRYPT_BUTTON, false);
    EnableItem(IDC_RESET_BUTTON, false);
    if (Several()) {
        SetFocus(combo);
    } else {
        HWND field = GetDlgItem(m_hWnd, IDC_EMAIL_EDIT);
        SetFocus(field);
        SendMessageW(field, EM_SETSEL, 0, -1);
        SendMessageW(field, EM_SCROLLCARET, 0, 0);
    }
}

void CEditDocUserDialog::OnEmailChanged()
{
    // Both sides take the same comparable form, so typing the old address back in clears the
    // change.
    const bool changed = ComparableAddress(ItemText(IDC_EMAIL_EDIT)) != ComparableAddress(initialEmailText_);
    // This runs at each edit, so the label is touched only when the state flips.
    if (changed != emailChanged_) SetChangeMark(GetDlgItem(m_hWnd, IDC_EMAIL_LABEL), changed);
    emailChanged_ = changed;
    UpdateOkButton();
    UpdateResetButton();
}

void CEditDocUserDialog::OnRightsChanged()
{
    const bool changed =
        static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_RIGHTS_COMBO, CB_GETCURSEL, 0, 0)) != initialRightsIndex_;
    if (changed != rightsChanged_) SetChangeMark(GetDlgItem(m_hWnd, IDC_RIGHTS_LABEL), changed);
    rightsChanged_ = changed;
    UpdateOkButton();
    UpdateResetButton();
}

void CEditDocUserDialog::UpdateOkButton()
{
    // With several users the address field is read-only, so the rights alone decide.
    if (Several()) {
        EnableItem(IDC_ENCRYPT_BUTTON, rightsChanged_);
        return;
    }
    // A change is not enough for a single user: the address must be valid too, even when only the
    // rights were changed.
    EnableItem(IDC_ENCRYPT_BUTTON, (emailChanged_ || rightsChanged_) && KrBase::IsValidEmailAddress(KrBase::TrimString(
                                                                            ItemText(IDC_EMAIL_EDIT), kBlanks)));
}

void CEditDocUserDialog::UpdateResetButton()
{
    EnableItem(IDC_RESET_BUTTON, Several() ? rightsChanged_ : (emailChanged_ || rightsChanged_));
}

void CEditDocUserDialog::OnReset()
{
    if (rightsChanged_) {
        SendDlgItemMessageW(m_hWnd, IDC_RIGHTS_COMBO, CB_SETCURSEL, static_cast<WPARAM>(initialRightsIndex_), 0);
        // CB_SETCURSEL sends no CBN_SELCHANGE, so the mark and the buttons have to be updated by
        // hand.
        OnRightsChanged();
        if (!emailChanged_) {
            SetFocus(GetDlgItem(m_hWnd, IDC_RIGHTS_COMBO));
            return;
        }
    }
    if (!emailChanged_) return;
    // In a single-line edit, setting the text raises EN_CHANGE, and OnEmailChanged then clears the
    // mark and updates the buttons. If both values were changed, the focus ends up here.
    SetDlgItemTextW(m_hWnd, IDC_EMAIL_EDIT, initialEmailText_.c_str());
    SetFocus(GetDlgItem(m_hWnd, IDC_EMAIL_EDIT));
}

void CEditDocUserDialog::OnOK()
{
    const int index = static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_RIGHTS_COMBO, CB_GETCURSEL, 0, 0));
    // With "Mixed" first in the box every type sits one place further down.
    const int offset = Several() && userTypes_.size() > 1 ? 1 : 0;
    // With the mixed row, index 2 becomes position 1, editor; without it, index 1 does. The mixed
    // row itself would give -1, but it is the starting row, and UpdateOkButton keeps the button
    // disabled while it is selected.
    const int position = index - offset;
    resultUserType_ = position == 0 ? dutOwner : position == 1 ? dutEditor : dutViewer;
    // With several users this is the joined text from the field, not a single address.
    resultEmail_ = ItemText(IDC_EMAIL_EDIT);
    EndDialog(m_hWnd, IDOK);
}
