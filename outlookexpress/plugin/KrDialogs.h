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
    // True when the last Save left a chosen attachment unsaved (each told to the person).
    bool Failed() const { return failed_; }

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
    bool failed_ = false;
};

// Tells the person, in a box owned by `owner`, that the attachment `name` could not be saved at
// `destination`, and why (`error`, a system error code).
void TellAttachmentNotSaved(HWND owner, const std::u16string& name, const std::u16string& destination, DWORD error);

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
