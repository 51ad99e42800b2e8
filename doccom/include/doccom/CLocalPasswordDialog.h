// The local password of a locked store: PromptForLocalPasswordIfLocked asks for it (dialog 133,
// "Enter Local Password") only when the store has a password and was not given it yet in this
// process, until the store accepts a password or the user cancels.
//
// A wrong password changes the caption to "Local Password Incorrect: Re-enter Local Password" and
// empties the field. From the third wrong password in a row on, the next try waits one second
// more each time (OK and the field are disabled until then), so passwords cannot be tried at the
// speed of a script. Every typed password is wiped once the store has seen it.
#pragma once

#include <memory>

#include "doccom/DialogSupport.h"
#include "platform/ui.h"

class KrStored;

// True when the store may be used now; false when the user cancelled, window or store is missing,
// or anything failed.
bool PromptForLocalPasswordIfLocked(HWND owner, const std::shared_ptr<KrStored>& store);

class CLocalPasswordDialog {
public:
    static constexpr int kFreeTries = 3;
    static constexpr ULONGLONG kDelayStepMs = 1000;
    static constexpr UINT_PTR kTimerId = 133;

    explicit CLocalPasswordDialog(std::shared_ptr<KrStored> store);
    CLocalPasswordDialog(const CLocalPasswordDialog&) = delete;
    CLocalPasswordDialog& operator=(const CLocalPasswordDialog&) = delete;

    // IDOK once the store accepted a password, IDCANCEL; -1 when the dialog could not be made.
    INT_PTR DoModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnOK();
    void OnTimer();
    void SetTryEnabled(bool enabled);

    std::shared_ptr<KrStored> store_;
    HWND window_ = nullptr;
    CDialogIcons icons_;
    int wrongInARow_ = 0;
    ULONGLONG notBefore_ = 0;
};
