// The view access list dialog.
#include "doccom/CViewAccessListDialog.h"

#include <cstdlib>

#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"

namespace {

// Sends the header text by pointer; the list view copies it during the call, so the local string
// may go afterwards. The const_cast is there because LVCOLUMNW also serves for reading and has a
// non-const pointer.
void InsertColumn(HWND list, int index, UINT header, int width, int format)
{
    const std::u16string text = GlobalTools::LoadResourceString(header);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
    column.fmt = format;
    column.cx = width;
    column.pszText = const_cast<LPWSTR>(text.c_str());
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
}

// Fills the first cell only. A second cell has to be set with LVM_SETITEMW once the row exists, as
// FillUserList does.
void InsertRow(HWND list, int row, const std::u16string& text)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<LPWSTR>(text.c_str());
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

}  // namespace

// The constructor chosen fixes withRights_, which decides both the columns and which of the two
// lists is read.
CViewAccessListDialog::CViewAccessListDialog(std::u16string fileName, std::vector<std::u16string> addresses)
    : fileName_(std::move(fileName)), addresses_(std::move(addresses)), withRights_(false)
{
}

// Rights mode holds even for an empty list, so the dialog then still shows two columns.
CViewAccessListDialog::CViewAccessListDialog(std::u16string fileName, std::vector<UserEntry> users)
    : fileName_(std::move(fileName)), users_(std::move(users)), withRights_(true)
{
}

INT_PTR CViewAccessListDialog::DoModal(HWND owner)
{
    return RunServerDialog(IDD_VIEW_ACCESS_LIST, owner, &CViewAccessListDialog::DialogProc, this);
}

INT_PTR CALLBACK CViewAccessListDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Windows sends some messages, such as WM_SETFONT, before WM_INITDIALOG has supplied the
    // object; without an object they get default handling.
    auto* self = DialogObject(dialog, message, lParam, &CViewAccessListDialog::window_);
    if (!self) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            self->OnInitDialog();
            return TRUE;
        case WM_COMMAND:
            // Button clicks, Enter and Esc carry code 0 in the high word; other notifications are
            // left alone.
            if (HIWORD(wParam) != 0) return FALSE;
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return EndDialogOnCloseDialogsMessage(dialog, message) ? TRUE : FALSE;
    }
}

void CViewAccessListDialog::OnInitDialog()
{
    KrScopeLogger trace("KrCOM3", "KrCOM3.CViewAccessListDialog.OnInitDialog");
    // A custom caption replaces the whole title, so the file name is not shown; an empty one
    // counts as not set.
    if (!customCaption_.empty()) {
        SetWindowTextW(window_, customCaption_.c_str());
    } else {
        // One extra character makes room for the terminator, and the resize then trims to the
        // count really copied.
        std::u16string caption(static_cast<std::size_t>(GetWindowTextLengthW(window_)) + 1, u'\0');
        caption.resize(
            static_cast<std::size_t>(GetWindowTextW(window_, caption.data(), static_cast<int>(caption.size()))));
        // The first "%s" is replaced as plain text, not through a format call, so a percent sign
        // in the file name stays as it is.
        const std::size_t mark = caption.find(u"%s");
        if (mark != std::u16string::npos) {
            caption.replace(mark, 2, fileName_);
            SetWindowTextW(window_, caption.c_str());
        }
    }
    icons_.Set(window_);

    HWND list = GetDlgItem(window_, IDC_ACCESS_LIST);
    RECT r{};
    GetWindowRect(list, &r);
    const double width = std::abs(r.right - r.left);
    if (withRights_) {
        // The shares add up to 99% and are truncated: a list 401 pixels wide gets columns of 320
        // and 76, leaving 5 spare.
        InsertColumn(list, 0, IDS_EMAIL_ADDRESS_HEADER, static_cast<int>(width * 0.8), LVCFMT_LEFT);
        InsertColumn(list, 1, IDS_RIGHTS_HEADER, static_cast<int>(width * 0.19), LVCFMT_CENTER);
    } else {
        InsertColumn(list, 0, IDS_EMAIL_ADDRESS_COLUMN, static_cast<int>(width * 0.98), LVCFMT_LEFT);
    }
    // Comes after the columns, because the rights text goes into column 1.
    FillUserList();
}

void CViewAccessListDialog::FillUserList()
{
    HWND list = GetDlgItem(window_, IDC_ACCESS_LIST);
    // Emptying the list first means a second call refills it rather than adding duplicate rows.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    if (!withRights_) {
        for (std::size_t i = 0; i < addresses_.size(); ++i) InsertRow(list, static_cast<int>(i), addresses_[i]);
        return;
    }
    for (std::size_t i = 0; i < users_.size(); ++i) {
        InsertRow(list, static_cast<int>(i), users_[i].first);
        // Kept in a local so that the pointer in item stays valid through the SendMessageW call
        // below.
        const std::u16string rights = GetRightsDisplayName(RightsFromDocUserType(users_[i].second));
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.iSubItem = 1;
        item.pszText = const_cast<LPWSTR>(rights.c_str());
        SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
}
