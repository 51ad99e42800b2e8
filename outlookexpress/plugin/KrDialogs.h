// The plug-in's own dialogs: Save Attachments, which saves the decrypted attachments of a secure
// message in place of Outlook Express's dialog, and the signer dialog, which tells who signed it.
// Both run modally on Outlook Express's user-interface thread and report nothing to their
// callers; failures are logged ("KROE.SaveAttachmentsDialog", "KROE.CSigner").
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"

class SaveAttachmentsDialog {
public:
    explicit SaveAttachmentsDialog(const std::vector<std::u16string>& paths, HWND parent = nullptr);
    ~SaveAttachmentsDialog();
    SaveAttachmentsDialog(const SaveAttachmentsDialog&) = delete;
    SaveAttachmentsDialog& operator=(const SaveAttachmentsDialog&) = delete;

    INT_PTR DoModal();

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    void OnBnClickedSave();
    void OnBnClickedSelectall();
    void OnBnClickedBrowse();
    LRESULT OnNMClickAttachmentsList();
    LRESULT OnNMRclickAttachmentsList() { return OnNMClickAttachmentsList(); }

    std::vector<std::u16string> paths_;
    HWND parent_ = nullptr;
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
    HWND saveTo_ = nullptr;
    HWND save_ = nullptr;
};

class CSigner {
public:
    // The three lines: "Signed by " + address, "Authenticated by " + district, and the message,
    // the texts read from `module`.
    void Init(const std::string& address, const std::string& district, const std::string& message, HINSTANCE module);
    INT_PTR DoModal(HWND parent = nullptr);

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog(HWND dialog);

    HINSTANCE module_ = nullptr;
    std::string signer_, district_, message_;
};
