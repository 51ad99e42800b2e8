// The local password dialog of a locked store.
#include "doccom/CLocalPasswordDialog.h"

#include <openssl/crypto.h>

#include <string>

#include "baselib/KrLogging.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/kernel.h"
#include "pluginlib/KrStored.h"

// Asks for the local password of a store that has a passhash but holds no passkey yet, and returns
// true without a dialog when either condition fails to apply. Each try hands the typed text to the
// store, and an accepted one closes the dialog. Wrong tries are counted for the life of the
// dialog; from kFreeTries on, each sets notBefore_, disables the input and starts a timer that
// enables it again. A missing store or owner, or an exception, gives false, the same answer as
// cancelling.
bool PromptForLocalPasswordIfLocked(HWND owner, const std::shared_ptr<KrStored>& store)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.PromptForLocalPasswordIfLocked");
    if (!store || !owner) return false;
    try {
        if (!store->GetHasPasshash()) return true;
        if (store->GetHasPasskey()) return true;
        CLocalPasswordDialog dialog(store);
        return dialog.DoModal(owner) != IDCANCEL;
    } catch (...) {
        trace.WriteAt(2, "The local password could not be asked for");
        return false;
    }
}

CLocalPasswordDialog::CLocalPasswordDialog(std::shared_ptr<KrStored> store) : store_(std::move(store)) {}

INT_PTR CLocalPasswordDialog::DoModal(HWND owner)
{
    return RunServerDialog(IDD_LOCAL_PASSWORD, owner, &CLocalPasswordDialog::DialogProc, this);
}

INT_PTR CALLBACK CLocalPasswordDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = DialogObject(dialog, message, lParam, &CLocalPasswordDialog::window_);
    // With no object for the window, the message is left to default handling.
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            self->OnInitDialog();
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                self->OnOK();
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        case WM_TIMER:
            if (wParam != kTimerId) return FALSE;
            self->OnTimer();
            return TRUE;
        case WM_DESTROY:
            // The dialog can be cancelled during a delay, while the timer is still running.
            KillTimer(dialog, kTimerId);
            return FALSE;
        default:
            // Unlike the other dialogs, this one stays open on the close-dialogs message: the
            // command that asked needs the answer.
            return FALSE;
    }
}

void CLocalPasswordDialog::OnInitDialog()
{
    icons_.Set(window_);
}

void CLocalPasswordDialog::OnOK()
{
    // A try before the delay is over is dropped and not counted, whatever the state of the button.
    if (GetTickCount64() < notBefore_) return;
    HWND edit = GetDlgItem(window_, IDC_PASSWORD_EDIT);
    // One extra character for the terminator GetWindowTextW writes: 8 typed characters need a
    // buffer of 9, and the resize below cuts it back to 8.
    std::u16string password(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, u'\0');
    password.resize(static_cast<std::size_t>(GetWindowTextW(edit, password.data(), static_cast<int>(password.size()))));
    // The field is emptied before the store sees the password, which the store wipes.
    SetWindowTextW(edit, u"");
    bool accepted = false;
    try {
        // The store answers an empty password with true and stays locked: only a store that now
        // holds the password has accepted it.
        accepted = store_->SetPasskey(std::move(password)) && (!store_->GetHasPasshash() || store_->GetHasPasskey());
    } catch (...) {
        OPENSSL_cleanse(password.data(), password.capacity() * sizeof(char16_t));
        throw;
    }
    // The whole capacity is wiped, not the size: after the move the string may report length 0
    // while its buffer still holds characters.
    OPENSSL_cleanse(password.data(), password.capacity() * sizeof(char16_t));
    if (accepted) {
        EndDialog(window_, IDOK);
        return;
    }
    // The window's title carries the error text, and the dialog stays open for another try.
    SetWindowTextW(window_, KrCOM3Resources().LoadString(IDS_LOCAL_PASSWORD_INCORRECT).c_str());
    ++wrongInARow_;
    if (wrongInARow_ >= kFreeTries) {
        // The wait grows by one step per wrong try: the try that reaches kFreeTries costs one
        // kDelayStepMs, the next two, then three, with no upper limit.
        notBefore_ = GetTickCount64() + kDelayStepMs * static_cast<ULONGLONG>(wrongInARow_ - kFreeTries + 1);
        SetTryEnabled(false);
        // The timer merely polls every 100 ms; notBefore_ decides when the wait is over.
        SetTimer(window_, kTimerId, 100, nullptr);
    }
    SetFocus(edit);
}

void CLocalPasswordDialog::OnTimer()
{
    // Ticks that come before the deadline leave the timer running.
    if (GetTickCount64() < notBefore_) return;
    KillTimer(window_, kTimerId);
    SetTryEnabled(true);
    SetFocus(GetDlgItem(window_, IDC_PASSWORD_EDIT));
}

void CLocalPasswordDialog::SetTryEnabled(bool enabled)
{
    EnableWindow(GetDlgItem(window_, IDOK), enabled);
    EnableWindow(GetDlgItem(window_, IDC_PASSWORD_EDIT), enabled);
}
