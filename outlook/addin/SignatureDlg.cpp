/*
 * Fills and runs a modal dialog that shows a message's signer, district, subject and signature
 * state. InstallSignatureDialog puts a callback into KrMapi's SignatureDialog slot; the callback
 * copies the given info into a CSignatureDlg on the stack and runs DoModal. DoModal sends the
 * object's address along as the init parameter, and Proc uses it in WM_INITDIALOG to let
 * OnInitDialog write the texts.
 */
#include "outlook/SignatureDlg.h"

#include "KrOutlookResources.h"
#include "outlook/EncryptedMessageIndicator.h"
#include "outlook/KrMapi.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"

INT_PTR CSignatureDlg::DoModal(HWND parent)
{
    HINSTANCE instance = KrOutlookModule::Instance().Resources().FindDialogInstance(krol::kSignatureDialog);
    // Falls back to Self() when no instance is found for the dialog template.
    if (!instance) instance = KrOutlookModule::Instance().Resources().Self();
    return DialogBoxParamW(instance, MAKEINTRESOURCEW(krol::kSignatureDialog), parent, &CSignatureDlg::Proc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CSignatureDlg::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        // lParam holds the object's address in this message alone; Proc doesn't store it, so later
        // messages have no access to the object.
        case WM_INITDIALOG:
            reinterpret_cast<CSignatureDlg*>(lParam)->OnInitDialog(dialog);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

void CSignatureDlg::OnInitDialog(HWND dialog)
{
    // The texts are handed to the string table's formats as arguments, never as formats.
    char text[512];
    GetString(text, sizeof text, krol::IDS_SIGNED_BY, m_signer.c_str());
    SetDlgItemTextA(dialog, krol::kSignerStatic, text);
    GetString(text, sizeof text, krol::IDS_AUTHENTICATED_BY, m_district.c_str());
    SetDlgItemTextA(dialog, krol::kDistrictStatic, text);

    // A subject of Offer becomes "- 'Offer'"; an empty one adds nothing, which keeps empty quotes
    // out of the title.
    std::string suffix = m_subject.empty() ? std::string() : "- '" + m_subject + "'";
    GetString(text, sizeof text, krol::IDS_SIGNATURE_TITLE, suffix.c_str());
    SetWindowTextA(dialog, text);

    if (m_valid) {
        SetDlgItemTextA(dialog, krol::kValidityStatic, m_signatureMessage.c_str());
    } else {
        GetString(text, sizeof text, krol::IDS_INVALID_SIGNATURE, m_signatureMessage.c_str());
        SetDlgItemTextA(dialog, krol::kValidityStatic, text);
    }
    // Drawing is not part of this build, so there is nothing to centre; the dialog stays on top.
    SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
}

void InstallSignatureDialog()
{
    KrMapi::SignatureDialog() = [](const SignatureDialogInfo& info) {
        CSignatureDlg dialog;
        dialog.m_subject = info.subject;
        std::string cleaned;
        // The cleaned text replaces the subject only when the cleanup reports success; otherwise
        // the subject stays as received.
        if (EncryptedMessageIndicator::CleanupEncryptionIndicatorFromMsgSubject(cleaned, info.subject))
            dialog.m_subject = cleaned;
        dialog.m_signer = info.signer;
        dialog.m_district = info.district;
        dialog.m_signatureMessage = info.message;
        dialog.m_valid = info.valid;
        dialog.DoModal(GetActiveWindow());
        return S_OK;
    };
}
