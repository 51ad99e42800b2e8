// The access-list dialog of a protected file (resource 131): the user decides who may decrypt the
// file, and its save button writes the protected file itself.
//
// Three modes follow from the two flags, fixed for the dialog's life:
//   create            a clear file is protected for the first time ("&Encrypt");
//   create and e-mail the same, then the new file goes to the mail program ("Encrypt and Email");
//   modify            the clear copy of an existing protected file is protected again for the
//                     edited list and replaces that file ("&Save Changes"); nothing is written
//                     when the list is exactly as it was.
// The list always holds the default (in modify mode: the current) identity, marked "*", which can
// be neither edited nor removed and is never a recipient. Saving checks the size, opens the source
// exclusively, encrypts it behind the wait dialog into a temporary file, wraps that in the PDF
// container when the form calls for it, moves the result into place and only then wipes the clear
// source. Every failure is told once and leaves the dialog open with its list; no temporary file
// outlives the save.
//
// The caller learns nothing from the end code: the file on disk is the outcome.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/DialogSupport.h"
#include "doccom/ModalDialog.h"

class KrStored;
class ToskIdentity;
class ToskLib;

class CSelectLeafvaneOptionsDialog : public CModalDialog {
public:
    // The user cancelled the encryption; the encryption failed. Neither leaves the save.
    class Cancel : public std::exception {};
    class Error : public std::exception {};

    // `identity`: the sender of a new file, or the identity a modified file was decrypted with.
    // `initialUsers`: the modified file's recipients (unused in create mode). `contentFileName`:
    // the clear name stored in the file. `sourcePath`: the clear file (in modify mode the clear
    // copy). `destinationPath`: the proposed output (in modify mode the protected file itself).
    CSelectLeafvaneOptionsDialog(std::shared_ptr<ToskLib> library, std::shared_ptr<KrStored> store,
                                 std::shared_ptr<ToskIdentity> identity, std::list<std::u16string> initialUsers,
                                 bool create, bool email, std::u16string contentFileName, std::u16string sourcePath,
                                 std::u16string destinationPath);
    ~CSelectLeafvaneOptionsDialog() override;

    // IDOK after a save (and the mail hand-off), IDCANCEL otherwise; -1 when the dialog cannot
    // be made.
    INT_PTR DoModal(HWND owner);

    // Modify mode: the guard the command holds on the protected file from its reading on, and the
    // file as it was then (`read`). The save replaces only the file it guards, unchanged: one
    // removed, replaced or written in place meanwhile (by a program that asks no guard) is told
    // and left.
    void GuardDocument(const FileLocker* guard, const BY_HANDLE_FILE_INFORMATION& read)
    {
        guard_ = guard;
        read_ = read;
    }

    // The list as it stands, in display order, and the path last written.
    const std::vector<std::u16string>& Users() const { return users_; }
    const std::u16string& DestinationPath() const { return destination_; }
    // A new file was written, but its clear source could not be removed (the user was told).
    bool ClearSourceRemains() const { return clearSourceRemains_; }
    // E-mail mode: the file was written, but no e-mail was made: the person cancelled the mail
    // program's window, or it could not be made (the user was told why, and which file to attach).
    bool EmailNotMade() const { return emailNotMade_; }

private:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    INT_PTR OnCommand(WORD id, WORD code);
    void OnInitDialog();
    void FillEmailHistory();
    void UpdateAddButton(bool fromSelection);
    void OnEmailComboChange();
    void OnBnClickedAddButton();
    void AddUserEntry(const std::u16string& address);
    void RefreshUserList();
    void DoEditAction();
    void DoRemoveAction();
    void DoAddressBookAction(bool editFallback);
    void OnUserListContextMenu(LPARAM point);
    void OnHelp();
    void OnBnClickedSaveButton();
    void OnBnClickedSaveAndEmailButton();
    // The e-mail hand-off after a save; what it throws is logged, and the dialog ends either way.
    void HandOffByMail();
    bool CreateEncryptedFile();
    // Moves the finished file into place: a new file takes the first free name and never
    // replaces one; a modified file replaces the original (what it leaves beside it goes on
    // `temporaries`).
    bool MoveIntoPlace(const std::u16string& finished, KrBase::TempFileList& temporaries, DWORD& error);
    void SendMail(const std::list<std::string>& recipients, const std::string& path, const std::string& name);
    // Records that no e-mail was made and, unless the person cancelled it in the mail program's
    // window, tells why (from the mail hand-off's `result` and the mail program's `status`; -1
    // for a hand-off that failed on its way), naming the protected file to attach.
    void TellEmailNotMade(int result, ULONG status);

    bool IsDefault(const std::u16string& address) const;
    void ShowProtectedIdentityWarning(bool removing);
    void FocusEmailBox();

    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> identity_;
    std::u16string defaultAddress_;
    bool create_;
    bool email_;
    std::u16string contentFileName_;
    std::u16string source_;
    std::u16string destination_;
    std::vector<std::u16string> users_;
    std::list<std::u16string> originalUsers_;
    std::list<std::u16string> justAdded_;
    bool addEnabled_ = false;
    bool selectionEnded_ = false;
    bool completing_ = false;
    bool failedStart_ = false;
    bool clearSourceRemains_ = false;
    bool emailNotMade_ = false;
    WTL::CEditEnterAsTabT emailEdit_;
    CBitmapHelpButton helpButton_;
    CDialogIcons icons_;
    const FileLocker* guard_ = nullptr;
    BY_HANDLE_FILE_INFORMATION read_{};
    HWND toolTip_ = nullptr;
    std::u16string tipText_;
};
