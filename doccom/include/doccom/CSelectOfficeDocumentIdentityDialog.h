// The choice of the access block that opens a protected Office document (dialog 132, "Select
// your identity"): the document's blocks listed by address and rights, owners first, then
// editors, then the others, each group in case-blind order of the address.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "doccom/DialogSupport.h"
#include "platform/ui.h"

class KrDocAblock;
class ToskLib;

class CSelectOfficeDocumentIdentityDialog {
public:
    using AblockList = std::list<std::shared_ptr<KrDocAblock>>;

    CSelectOfficeDocumentIdentityDialog(std::shared_ptr<ToskLib> library, AblockList ablocks);
    CSelectOfficeDocumentIdentityDialog(const CSelectOfficeDocumentIdentityDialog&) = delete;
    CSelectOfficeDocumentIdentityDialog& operator=(const CSelectOfficeDocumentIdentityDialog&) = delete;

    // IDOK with a block chosen, IDCANCEL; std::exception when the Help button's images cannot be
    // made.
    INT_PTR DoModal(HWND owner);

    std::shared_ptr<KrDocAblock> ChosenAblock() const { return chosen_; }

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void FillList();
    void OnUseSelected();
    // The common name of the block's identity; empty when it cannot be decoded.
    std::u16string DisplayName(const KrDocAblock& ablock) const;

    std::shared_ptr<ToskLib> library_;
    std::vector<std::shared_ptr<KrDocAblock>> ablocks_;
    std::shared_ptr<KrDocAblock> chosen_;
    HWND window_ = nullptr;
    CDialogIcons icons_;
    CBitmapHelpButton help_;
    bool failedStart_ = false;
};
