// The edit-user dialog of the protected-file access list.
#include "doccom/CEditLeafvaneUserDialog.h"

#include "baselib/KrBase.h"

namespace {

// What OK trims from the typed text; a comma is not among them and stays for the validity check to
// judge.
constexpr char16_t kBlanks[] = u" \t\n\r";
// Adds the comma, so an entry cut from a list, such as "ann, ", is shown as "ann".
constexpr char16_t kListSeparators[] = u", \t\n\r";

}  // namespace

// given_ stays as the reference for comparing and resetting. result_ starts out equal to it and
// changes on OK alone, so a cancelled dialog still yields the given address.
CEditLeafvaneUserDialog::CEditLeafvaneUserDialog(std::u16string address) : given_(address), result_(std::move(address))
{
}

INT_PTR CEditLeafvaneUserDialog::DoModal(HWND owner)
{
    return RunModal(owner, IDD_EDIT_LEAFVANE_USER);
}

INT_PTR CEditLeafvaneUserDialog::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            // FALSE because OnInitDialog has set the focus itself; TRUE would let the dialog
            // manager move it.
            return FALSE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_EMAIL_EDIT:
                    if (HIWORD(wParam) == EN_CHANGE) OnEmailChanged();
                    return TRUE;
                case IDOK:
                    result_ = KrBase::TrimString(ItemText(IDC_EMAIL_EDIT), kBlanks);
                    EndDialog(m_hWnd, IDOK);
                    return TRUE;
                case IDCANCEL:
                    EndDialog(m_hWnd, IDCANCEL);
                    return TRUE;
                case IDC_RESET_BUTTON:
                    OnReset();
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return EndDialogOnCloseDialogsMessage(m_hWnd, message) ? TRUE : FALSE;
    }
}

void CEditLeafvaneUserDialog::OnInitDialog()
{
    icons_.Set(m_hWnd);
    // The field's change notification sets the mark and the buttons.
    SetDlgItemTextW(m_hWnd, IDC_EMAIL_EDIT, KrBase::TrimString(given_, kListSeparators).c_str());
    EnableItem(IDC_RESET_BUTTON, changed_);
    FocusField();
}

void CEditLeafvaneUserDialog::FocusField()
{
    HWND field = GetDlgItem(m_hWnd, IDC_EMAIL_EDIT);
    SetFocus(field);
    // A start of -1 removes the selection, so the first key typed does not replace the whole
    // address.
    SendMessageW(field, EM_SETSEL, static_cast<WPARAM>(-1), 0);
    SendMessageW(field, EM_SCROLLCARET, 0, 0);
}

void CEditLeafvaneUserDialog::OnEmailChanged()
{
    const std::u16string text = ItemText(IDC_EMAIL_EDIT);
    const bool changed = ComparableAddress(text) != ComparableAddress(given_);
    // The mark is touched when the state flips, not at every keystroke, so the old changed_ must
    // be compared before it is overwritten.
    if (changed != changed_) SetChangeMark(GetDlgItem(m_hWnd, IDC_EMAIL_LABEL), changed);
    changed_ = changed;
    // OK needs a valid address that also differs from the given one; typing the original back
    // disables it again.
    EnableItem(IDOK, changed_ && KrBase::IsValidEmailAddress(KrBase::TrimString(text, kBlanks)));
    EnableItem(IDC_RESET_BUTTON, changed_);
}

void CEditLeafvaneUserDialog::OnReset()
{
    if (!changed_) return;
    // Setting the text raises EN_CHANGE, and OnEmailChanged then updates the mark and both
    // buttons.
    SetDlgItemTextW(m_hWnd, IDC_EMAIL_EDIT, given_.c_str());
    FocusField();
}
