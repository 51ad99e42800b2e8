// The decryptor identity choice dialog.
#include "doccom/CSelectDecryptorIdentityDialog.h"

#include <algorithm>
#include <stdexcept>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CLocalPasswordDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "pluginlib/ToskIdentity.h"

namespace {

using C = ToskIdentityController;

// Lets a person pick which of several identities is to decrypt a file, and gets that identity
// ready before the dialog closes. DoModal runs the window, whose procedure hands messages to the
// object; the list shows a sorted copy of the identities while the caller's order is kept beside
// it. The choice and its index in the caller's order are stored only once preparation has
// succeeded, just before the dialog ends with IDOK. A failed preparation leaves the dialog open
// for another try.
constexpr char16_t kHelpTopic[] = u"::/Using_Orvanta_Leafvane_Basic.htm";

}  // namespace

CSelectDecryptorIdentityDialog::CSelectDecryptorIdentityDialog(std::u16string fileName, IdentityList identities,
                                                               std::shared_ptr<ToskLib> library,
                                                               std::shared_ptr<KrStored> store)
    : store_(std::move(store)),
      library_(std::move(library)),
      fileName_(std::move(fileName)),
      given_(std::move(identities))
{
}

// Puts the name in place of the first "%s" only, as plain text: "Open %s" with "a%s.wpx" gives
// "Open a%s.wpx". A caption without the mark comes back unchanged.
std::u16string CSelectDecryptorIdentityDialog::CaptionWithFileName(std::u16string caption,
                                                                   const std::u16string& fileName)
{
    const std::size_t mark = caption.find(u"%s");
    if (mark != std::u16string::npos) caption.replace(mark, 2, fileName);
    return caption;
}

// A null identity gives an empty name, which sorts ahead of the others.
std::u16string CSelectDecryptorIdentityDialog::DisplayName(const std::shared_ptr<ToskIdentity>& identity)
{
    return identity ? KrBase::WStringFromA(identity->CommonName()) : std::u16string();
}

INT_PTR CSelectDecryptorIdentityDialog::DoModal(HWND owner)
{
    failedStart_ = false;
    const INT_PTR code =
        RunServerDialog(IDD_SELECT_DECRYPTOR_IDENTITY, owner, &CSelectDecryptorIdentityDialog::DialogProc, this);
    // A failed start ends the dialog with IDCANCEL, which the caller could not tell from a
    // person's cancel; the flag turns it into an exception outside the window procedure.
    if (failedStart_) throw std::runtime_error("The identity choice dialog could not be made");
    return code;
}

INT_PTR CALLBACK CSelectDecryptorIdentityDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = DialogObject(dialog, message, lParam, &CSelectDecryptorIdentityDialog::window_);
    // Messages that arrive before the object is tied to the window are left to the default
    // handling.
    if (!self) return FALSE;
    if (message == WM_INITDIALOG) {
        self->OnInitDialog();
        return TRUE;
    }
    return RouteRowChoiceMessage(dialog, message, wParam, lParam, IDC_IDENTITY_LIST, kHelpTopic,
                                 [self] { self->OnUseSelected(); });
}

void CSelectDecryptorIdentityDialog::OnInitDialog()
{
    // The extra character is room for the terminator, which GetWindowTextW writes but does not
    // count: a title of 7 gets a buffer of 8, and the resize cuts it back to 7.
    std::u16string caption(static_cast<std::size_t>(GetWindowTextLengthW(window_)) + 1, u'\0');
    caption.resize(static_cast<std::size_t>(GetWindowTextW(window_, caption.data(), static_cast<int>(caption.size()))));
    if (caption.find(u"%s") != std::u16string::npos)
        SetWindowTextW(window_, CaptionWithFileName(caption, fileName_).c_str());
    icons_.Set(window_);
    try {
        help_.Attach(window_);
    } catch (const std::exception&) {
        // Nothing may leave the dialog procedure: the run ends and DoModal throws.
        failedStart_ = true;
        EndDialog(window_, IDCANCEL);
        return;
    }

    HWND list = GetDlgItem(window_, IDC_IDENTITY_LIST);
    RECT r{};
    GetWindowRect(list, &r);
    // Slightly less than the list's width: 200 pixels give 198 - 1 = 197. A list of no width gives
    // -1, and the mask below then leaves the width out.
    const int width = static_cast<int>((r.right - r.left) * 0.99 - 1);
    const std::u16string header = GlobalTools::LoadResourceString(IDS_EMAIL_ADDRESS_COLUMN);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_TEXT | (width != -1 ? LVCF_WIDTH : 0u);
    column.fmt = LVCFMT_LEFT;
    column.cx = width;
    column.pszText = const_cast<LPWSTR>(header.c_str());
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    // The first value is the mask, so the other extended styles of the list stay as they are.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    FillList();
}

void CSelectDecryptorIdentityDialog::FillList()
{
    HWND list = GetDlgItem(window_, IDC_IDENTITY_LIST);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    // Row n of the list has to show sorted_[n], since OnUseSelected turns the row number straight
    // into an identity. Sorting the control on its own would break that.
    sorted_.assign(given_.begin(), given_.end());
    // Case is ignored, so "ann" comes before "Bob", and identities with equal names keep the
    // caller's order.
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) {
        return KrBase::LoweredString(DisplayName(a)) < KrBase::LoweredString(DisplayName(b));
    });
    for (std::size_t row = 0; row < sorted_.size(); ++row) {
        const std::u16string name = DisplayName(sorted_[row]);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(row);
        item.pszText = const_cast<LPWSTR>(name.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
}

void CSelectDecryptorIdentityDialog::OnUseSelected()
{
    HWND list = GetDlgItem(window_, IDC_IDENTITY_LIST);
    // The search starts before the first row and gives -1 when nothing is selected, which the next
    // check catches before the index is used.
    const int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (row < 0 || static_cast<std::size_t>(row) >= sorted_.size()) {
        // The dialog stays for the choice; the person is told why nothing happened.
        GlobalTools::ShowMessage(window_, IDS_NO_IDENTITY_CHOSEN, IDS_NO_IDENTITY_CHOSEN_TITLE,
                                 MB_OK | MB_ICONINFORMATION);
        return;
    }
    const std::shared_ptr<ToskIdentity> identity = sorted_[static_cast<std::size_t>(row)];
    if (!PrepareSelectedIdentity(identity)) return;
    // The caller knows its own order, not the sorted one: given tom and ann, ann is row 0 but
    // index 1. The search compares pointers, so two identities of the same name are told apart.
    const auto given = std::find(given_.begin(), given_.end(), identity);
    chosen_ = identity;
    chosenIndex_ = static_cast<int>(std::distance(given_.begin(), given));
    EndDialog(window_, IDOK);
}

bool CSelectDecryptorIdentityDialog::PrepareSelectedIdentity(const std::shared_ptr<ToskIdentity>& identity)
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CSelectDecryptorIdentityDialog.PrepareSelectedIdentity");
    // The store has to be unlocked before preparation; if that does not happen, the dialog simply
    // stays open.
    if (!PromptForLocalPasswordIfLocked(window_, store_)) return false;
    // This runs inside the dialog procedure, so no exception may leave it: each failure ends in
    // false. A UserException does so without a message.
    try {
        C().PrepareIdentityForDecryptionWithProgress(window_, library_, store_, identity);
        return true;
    } catch (const C::NoKeyForIdentityException& e) {
        GlobalTools::ShowUnauthorizedIdentityError(window_, e.identityName);
    } catch (const C::NetworkException&) {
        GlobalTools::ShowNetworkRequiredWarning(window_);
    } catch (const C::KeyServerUnreachableException&) {
        GlobalTools::ShowMessage(window_, IDS_KEY_SERVER_NOT_REACHED, IDS_KEY_SERVER_NOT_REACHED_TITLE,
                                 MB_OK | MB_ICONERROR);
    } catch (const C::MissingParameterException&) {
        GlobalTools::ShowUnreachableServerWarning(window_);
    } catch (const C::UntrustedDistrictException&) {
        GlobalTools::ShowUntrustedKeyServerWarning(window_);
    } catch (const C::UserException&) {
    } catch (...) {
        GlobalTools::ShowUnexpectedError(window_);
    }
    return false;
}
