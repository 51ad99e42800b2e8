// The dialog in which the user decides who may open a protected Office document and with which
// rights (resource 140). Mode 1 protects a new document, whose header holds only its creator as
// owner; mode 0 edits the access list of a protected document and also offers to remove the
// encryption; a user who is not an owner sees the same dialog read-only ("View Users").
//
// The dialog works on a copy of the header's users: typed addresses (several at once, separated by
// commas), the e-mail history, the mail client's address book with one well per kind of user, the
// edit dialog, and removal; the entry of the user who opened the document is never edited or
// removed. No operation leaves two entries of one address (compared case-blind). Encrypt makes a
// new header under the same keys: users who keep their entry exactly keep their identity, only the
// others are looked up behind the wait dialog. Every failure is told once and leaves the dialog
// open with its list.
#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "doccom/CEditDocUserDialog.h"
#include "doccom/DialogSupport.h"
#include "doccom/KrDocHeader.h"
#include "doccom/ModalDialog.h"

class KrStored;
class ToskLib;

class CAddOfficeDocumentUserListDialog : public CModalDialog {
public:
    // Mode 1: a new document; mode 0: an existing one.
    CAddOfficeDocumentUserListDialog(int mode, std::shared_ptr<KrDocHeader> header, std::shared_ptr<KrStored> store,
                                     std::shared_ptr<ToskLib> library);

    // IDOK after Encrypt (or OK when read-only) or a confirmed Remove Encryption, IDCANCEL
    // otherwise; std::exception when the Help button's images cannot be made.
    INT_PTR DoModal(HWND owner);
    // The new header after Encrypt; empty after a read-only OK or Remove Encryption.
    std::shared_ptr<KrDocHeader> GetDocHeader() const { return result_; }
    bool GetRemoveEncryption() const { return removeEncryption_; }

    // The list as it stands, in display order, and the protected entry.
    const std::vector<DocUserEntry>& Users() const { return users_; }
    const DocUserEntry& CurrentEntry() const { return currentEntry_; }

private:
    using AddressSet = std::set<std::u16string>;

    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnInitDialog();
    void OnEmailChanged(bool fromList);
    void OnAdd();
    void AddUsers(const std::list<std::u16string>& addresses, IBEDocUserType type);
    void RefreshUserList(const std::vector<int>& rows);
    void OnRemove();
    void OnEdit();
    void OnAddressBook(bool fallBackToEdit);
    void OnPickIntoEmptyWells();
    // (seen, changed, added), lower-cased addresses.
    std::tuple<AddressSet, AddressSet, AddressSet> MergePickedUsers(const std::vector<std::list<std::u16string>>& lists,
                                                                    const std::vector<IBEDocUserType>& types);
    void OnEncrypt();
    void OnRemoveEncryption();
    void OnHelp();
    void OnContextMenu(LPARAM point);

    bool IsCurrent(const DocUserEntry& entry) const;
    // Appends the user (the current user keeps their rights) after taking out every entry of the
    // same address; the new entry's row.
    int PutUser(const std::u16string& address, IBEDocUserType type);
    void ShowProtectionWarning(bool removal);
    std::vector<int> SelectedRows() const;
    std::vector<int> RowsOf(const AddressSet& addresses) const;
    void FocusEmailBox();

    bool isNew_;
    std::shared_ptr<KrDocHeader> header_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskLib> library_;
    bool readOnly_;
    DocUserEntry currentEntry_;
    std::vector<DocUserEntry> users_;
    WTL::CEditEnterAsTabT emailEdit_;
    WTL::CComboBoxEnterAsTabT rightsCombo_;
    CBitmapHelpButton helpButton_;
    CDialogIcons icons_;
    std::shared_ptr<KrDocHeader> result_;
    bool removeEncryption_ = false;
    bool failedStart_ = false;
};
