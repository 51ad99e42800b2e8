// The Office-document identity choice dialog.
#include "doccom/CSelectOfficeDocumentIdentityDialog.h"

#include <algorithm>
#include <stdexcept>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocRights.h"
#include "pluginlib/ToskIdentity.h"

namespace {

// Handed to RouteRowChoiceMessage with every message after WM_INITDIALOG, so the dialog procedure
// itself never opens this topic.
constexpr char16_t kHelpTopic[] = u"::/Opening_Encrypted_Office_Documents.htm";

// Owners first, then editors, then everyone else (viewers and mixed rights alike).
int RightsRank(const std::u16string& rights)
{
    // Lower ranks sort nearer the top, and FillList compares rank before name: an editor "zoe" (1)
    // is listed above a viewer "adam" (2). Any type other than dutOwner or dutEditor falls to 2.
    const IBEDocUserType type = DocUserTypeFromRights(rights);
    return type == dutOwner ? 0 : type == dutEditor ? 1 : 2;
}

void InsertColumn(HWND list, int index, UINT header, int width, int format)
{
    // The column only points into this string, so it has to stay alive until SendMessageW returns.
    // The const_cast is needed because LVCOLUMNW also serves for reading text back; an insert does
    // not write through the pointer.
    const std::u16string text = GlobalTools::LoadResourceString(header);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
    column.fmt = format;
    column.cx = width;
    column.pszText = const_cast<LPWSTR>(text.c_str());
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
}

}  // namespace

// The blocks go into the object's own indexable container because FillList rewrites it in row
// order. No entry may be null, since FillList dereferences each one.
CSelectOfficeDocumentIdentityDialog::CSelectOfficeDocumentIdentityDialog(std::shared_ptr<ToskLib> library,
                                                                         AblockList ablocks)
    : library_(std::move(library)), ablocks_(ablocks.begin(), ablocks.end())
{
}

std::u16string CSelectOfficeDocumentIdentityDialog::DisplayName(const KrDocAblock& ablock) const
{
    // A block whose address cannot be worked out still gets a row, with an empty name beside its
    // rights. Catching everything here also keeps one bad block from stopping FillList for the
    // others.
    try {
        return KrDocAblockController().EmailFromEncoding(library_, ablock.Encoding());
    } catch (...) {
        return {};
    }
}

INT_PTR CSelectOfficeDocumentIdentityDialog::DoModal(HWND owner)
{
    // Cleared on each run, so that a failed start does not make a later DoModal on the same object
    // throw.
    failedStart_ = false;
    const INT_PTR code =
        RunServerDialog(IDD_SELECT_OFFICE_DOC_IDENTITY, owner, &CSelectOfficeDocumentIdentityDialog::DialogProc, this);
    // Thrown only after the dialog has ended, because an exception must not pass through the
    // window system's call into DialogProc. The caller therefore gets the exception and not the
    // IDCANCEL set by OnInitDialog.
    if (failedStart_) throw std::runtime_error("The identity choice dialog could not be made");
    return code;
}

INT_PTR CALLBACK CSelectOfficeDocumentIdentityDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam,
                                                                 LPARAM lParam)
{
    auto* self = DialogObject(dialog, message, lParam, &CSelectOfficeDocumentIdentityDialog::window_);
    // Without an object there is nothing to act on; FALSE leaves the message to the default dialog
    // handling.
    if (!self) return FALSE;
    if (message == WM_INITDIALOG) {
        self->OnInitDialog();
        return TRUE;
    }
    // The callback is how OnUseSelected is reached; it captures the raw object pointer, which
    // stays valid because DoModal is still running on that object.
    return RouteRowChoiceMessage(dialog, message, wParam, lParam, IDC_OFFICE_IDENTITY_LIST, kHelpTopic,
                                 [self] { self->OnUseSelected(); });
}

void CSelectOfficeDocumentIdentityDialog::OnInitDialog()
{
    icons_.Set(window_);
    HWND list = GetDlgItem(window_, IDC_OFFICE_IDENTITY_LIST);
    InsertColumn(list, 0, IDS_EMAIL_ADDRESS_HEADER, 250, LVCFMT_LEFT);
    InsertColumn(list, 1, IDS_RIGHTS_HEADER, 80, LVCFMT_CENTER);
    // The first value is a mask and the second the new bits, so only full-row selection is
    // switched on and other extended styles stay as they were.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    // The columns have to exist by now, because FillList puts the rights text into column 1.
    FillList();
    try {
        help_.Attach(window_);
    } catch (const std::exception&) {
        // Nothing may leave the dialog procedure: the run ends and DoModal throws.
        failedStart_ = true;
        EndDialog(window_, IDCANCEL);
    }
}

void CSelectOfficeDocumentIdentityDialog::FillList()
{
    HWND list = GetDlgItem(window_, IDC_OFFICE_IDENTITY_LIST);
    // Read before the rows are deleted, as deleting them loses the selection. The result is -1
    // when no row is selected, as on the first fill.
    const int selected = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);

    // Name, rights and rank are worked out once per block, so the sort does not call DisplayName
    // again for each comparison.
    struct Row {
        std::shared_ptr<KrDocAblock> ablock;
        std::u16string name, rights;
        int rank;
    };
    std::vector<Row> rows;
    rows.reserve(ablocks_.size());
    for (const auto& ablock : ablocks_)
        rows.push_back(
            {ablock, DisplayName(*ablock), GetRightsDisplayName(ablock->OuterBits()), RightsRank(ablock->OuterBits())});
    // Names are compared without regard to letter case, and blocks equal in rank and name keep
    // their previous order, so refilling with unchanged data gives the same rows.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return KrBase::LoweredString(a.name) < KrBase::LoweredString(b.name);
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Keeps ablocks_[i] and list row i the same block, which OnUseSelected relies on.
        // Overwriting in place loses nothing, because rows holds its own pointer to each block.
        ablocks_[i] = rows[i].ablock;
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<LPWSTR>(rows[i].name.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // The insert fills only column 0; the rights have to follow as a sub-item once the row
        // exists.
        item.iSubItem = 1;
        item.pszText = const_cast<LPWSTR>(rows[i].rights.c_str());
        SendMessageW(list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
    }
    // The selection returns by row number, not by block, and is skipped when nothing was selected.
    if (selected >= 0) {
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(&state));
        SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(selected), FALSE);
    }
}

void CSelectOfficeDocumentIdentityDialog::OnUseSelected()
{
    HWND list = GetDlgItem(window_, IDC_OFFICE_IDENTITY_LIST);
    const int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    // The negative test has to come first, since -1 cast to an unsigned size would be huge. With
    // no row selected the dialog simply stays open.
    if (row < 0 || static_cast<std::size_t>(row) >= ablocks_.size()) return;
    // Stored before the dialog ends, so the choice is in place when DoModal returns IDOK.
    chosen_ = ablocks_[static_cast<std::size_t>(row)];
    EndDialog(window_, IDOK);
}
