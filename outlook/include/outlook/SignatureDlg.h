// The signature dialog that the explorer's signer status button brings up: who signed the
// selected message, the district that vouches for them and whether the signature holds.
#pragma once

#include <string>

#include "platform/ui.h"

class CSignatureDlg {
public:
    // Narrow texts in the user's code page.
    std::string m_signer;
    std::string m_district;
    std::string m_signatureMessage;
    std::string m_subject;
    bool m_valid = false;

    // Shows the dialog modally over `parent`; the id of the button that closed it (IDOK or
    // IDCANCEL), -1 when it could not be shown.
    INT_PTR DoModal(HWND parent);

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND dialog);
};

// Makes the add-in's KrMapi show this dialog for the selected message (its subject without the
// encryption marker), owned by the active window.
void InstallSignatureDialog();
