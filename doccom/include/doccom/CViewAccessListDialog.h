// Who may open a protected file or document (dialog 227, read-only): the file's addresses in one
// column, or a document's users with their rights in two.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "doccom/DialogSupport.h"
#include "doccom/KrDocRights.h"
#include "platform/ui.h"

class CViewAccessListDialog {
public:
    using UserEntry = std::pair<std::u16string, IBEDocUserType>;

    CViewAccessListDialog(std::u16string fileName, std::vector<std::u16string> addresses);
    CViewAccessListDialog(std::u16string fileName, std::vector<UserEntry> users);
    CViewAccessListDialog(const CViewAccessListDialog&) = delete;
    CViewAccessListDialog& operator=(const CViewAccessListDialog&) = delete;

    // Shown in place of the caption with the file name, unless empty.
    void SetCustomCaption(std::u16string caption) { customCaption_ = std::move(caption); }
    // IDOK for OK, IDCANCEL for Cancel; the dialog changes nothing.
    INT_PTR DoModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void FillUserList();

    std::u16string fileName_;
    std::vector<std::u16string> addresses_;
    std::vector<UserEntry> users_;
    bool withRights_;
    std::u16string customCaption_;
    HWND window_ = nullptr;
    CDialogIcons icons_;
};
