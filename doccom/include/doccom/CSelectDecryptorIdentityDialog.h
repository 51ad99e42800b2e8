// The choice of the identity that opens a protected file when the user has several (dialog 139,
// "Select Your Identity - %s"): the candidates listed by address, case-blind; the chosen one is
// accepted only once its decryption key is available (the local password asked when the store is
// locked, the key downloaded behind the wait dialog when it is not local). Every failure is told
// once and leaves the dialog open.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "doccom/DialogSupport.h"
#include "platform/ui.h"

class KrStored;
class ToskIdentity;
class ToskLib;

class CSelectDecryptorIdentityDialog {
public:
    using IdentityList = std::list<std::shared_ptr<ToskIdentity>>;

    CSelectDecryptorIdentityDialog(std::u16string fileName, IdentityList identities, std::shared_ptr<ToskLib> library,
                                   std::shared_ptr<KrStored> store);
    CSelectDecryptorIdentityDialog(const CSelectDecryptorIdentityDialog&) = delete;
    CSelectDecryptorIdentityDialog& operator=(const CSelectDecryptorIdentityDialog&) = delete;

    // IDOK with an identity chosen and its key available, IDCANCEL; std::exception when the Help
    // button's images cannot be made.
    INT_PTR DoModal(HWND owner);

    std::shared_ptr<ToskIdentity> ChosenIdentity() const { return chosen_; }
    // The chosen identity's position in the list the dialog was given (not its row, which follows
    // the sorted order), so that it names the same recipient to the caller; -1 before IDOK.
    int ChosenIndex() const { return chosenIndex_; }

    // The caption with its first "%s" replaced by the file name; unchanged without one.
    static std::u16string CaptionWithFileName(std::u16string caption, const std::u16string& fileName);
    // The identity's display name: its common name.
    static std::u16string DisplayName(const std::shared_ptr<ToskIdentity>& identity);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void FillList();
    void OnUseSelected();
    bool PrepareSelectedIdentity(const std::shared_ptr<ToskIdentity>& identity);

    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskLib> library_;
    std::u16string fileName_;
    IdentityList given_;
    std::vector<std::shared_ptr<ToskIdentity>> sorted_;
    std::shared_ptr<ToskIdentity> chosen_;
    int chosenIndex_ = -1;
    HWND window_ = nullptr;
    CDialogIcons icons_;
    CBitmapHelpButton help_;
    bool failedStart_ = false;
};
