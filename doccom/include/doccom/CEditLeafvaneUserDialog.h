// The edit-user dialog of the protected-file access list (resource 174, "Edit User"): one address,
// its label marked "*" while the field differs from the given address, OK only for a changed valid
// address, Reset back to the given text. The caller reads the new address after IDOK and does the
// rest (duplicates, the default identity, the list).
#pragma once

#include <string>

#include "doccom/DialogSupport.h"
#include "doccom/ModalDialog.h"

class CEditLeafvaneUserDialog : public CModalDialog {
public:
    explicit CEditLeafvaneUserDialog(std::u16string address);

    // IDOK or IDCANCEL, owned by `owner`.
    INT_PTR DoModal(HWND owner);
    // The field's text trimmed of blanks after OK; the given address otherwise.
    std::u16string GetEmail() const { return result_; }

private:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnInitDialog();
    void OnEmailChanged();
    void OnReset();
    void FocusField();

    std::u16string given_;
    std::u16string result_;
    bool changed_ = false;
    CDialogIcons icons_;
};
