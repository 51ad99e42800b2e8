// The edit dialog of the Office-document user list (resource 165, "Edit User"): for one user the
// address and the rights, for several users their addresses read-only and one choice of rights for
// all. A changed field's label is marked "*"; OK is enabled only for a real and valid change; Reset
// brings both fields back. The caller reads the result after IDOK and changes its list itself.
#pragma once

#include <list>
#include <set>
#include <string>

#include "doccom/DialogSupport.h"
#include "doccom/KrDocRights.h"
#include "doccom/ModalDialog.h"

// One user as the Office-document user dialogs hold it.
struct DocUserEntry {
    std::u16string email;
    IBEDocUserType userType = dutInvalid;
    bool operator==(const DocUserEntry&) const = default;
};

class CEditDocUserDialog : public CModalDialog {
public:
    explicit CEditDocUserDialog(std::list<DocUserEntry> entries);

    // IDOK when OK was pressed; IDCANCEL for Cancel, Escape in the rights box, the close box or the
    // close-dialogs message.
    INT_PTR DoModal(HWND owner);
    // The field's text as typed (not trimmed), and the chosen user type (dutInvalid before OK).
    std::u16string GetEmail() const { return resultEmail_; }
    IBEDocUserType GetUserType() const { return resultUserType_; }

private:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnInitDialog();
    void OnEmailChanged();
    void OnRightsChanged();
    void OnReset();
    void OnOK();
    void UpdateOkButton();
    void UpdateResetButton();
    bool Several() const { return emails_.size() > 1; }

    std::list<DocUserEntry> entries_;
    std::list<std::u16string> emails_;
    std::set<IBEDocUserType> userTypes_;
    std::u16string initialEmailText_;
    int initialRightsIndex_ = 0;
    bool emailChanged_ = false;
    bool rightsChanged_ = false;
    WTL::CEditEnterAsTabT emailEdit_;
    WTL::CComboBoxEnterAsTabT rightsCombo_;
    std::u16string resultEmail_;
    IBEDocUserType resultUserType_ = dutInvalid;
    CDialogIcons icons_;
};
