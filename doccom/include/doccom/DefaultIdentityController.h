// The owner of every new protected file and document: the user's default identity, taken from
// the store's remembered default, or asked for in the "Select Default Email Identity" dialog (134)
// when none is remembered or the remembered one can no longer get a key. Whichever way it is
// found, the store's default is written again with the address and the district the key server
// gave. Every failure is told at most once, in a box owned by the caller's window.
#pragma once

#include <memory>
#include <string>

#include "doccom/DialogSupport.h"
#include "platform/ui.h"

class KrStored;
class ToskIdentity;
class ToskLib;

class DefaultIdentityController {
public:
    DefaultIdentityController(HWND parent, std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store);

    // True with the identity kept; false when the user cancelled or was told of a failure.
    bool GetDefaultIdentity();
    std::shared_ptr<ToskIdentity> GetIdentity() const { return identity_; }
    // After a false answer: whether the user cancelled (rather than was told of a failure).
    bool Cancelled() const { return cancelled_; }
    // The dialog path of GetDefaultIdentity.
    bool RunSelectDefaultIdentityDialog();

private:
    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
    HWND parent_;
    bool cancelled_ = false;
};

class CSelectDefaultIdentityDialog {
public:
    CSelectDefaultIdentityDialog(std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store);
    CSelectDefaultIdentityDialog(const CSelectDefaultIdentityDialog&) = delete;
    CSelectDefaultIdentityDialog& operator=(const CSelectDefaultIdentityDialog&) = delete;

    // IDOK with the identity set, or IDCANCEL (also on the close-dialogs message).
    INT_PTR DoModal(HWND owner);
    std::shared_ptr<ToskIdentity> Identity() const { return identity_; }
    // Whether the identity chosen was stored as the default (false: the person was told why not).
    bool DefaultSaved() const { return defaultSaved_; }

    // The caption becomes string `captionId`, the prompt string `textId` with the address in place
    // of "%s"; the field is emptied and focused.
    void ShowRetryPrompt(UINT textId, UINT captionId, const std::u16string& address);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnOK();
    void SelectTypedText();

    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
    bool defaultSaved_ = false;
    HWND window_ = nullptr;
    CDialogIcons icons_;
};
