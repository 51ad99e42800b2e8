/*
 * Runs two modal dialogs: one copies the selected attachments into a folder the user names, the
 * other shows three lines of text about a signature. Both hand `this` through DialogBoxParamW to a
 * static procedure. The save dialog keeps that pointer in DWLP_USER because its later clicks need
 * it, while the signer dialog uses it just to fill itself at WM_INITDIALOG. In the save dialog, a
 * row's number in the list is also its index in paths_, which links filling the list to saving
 * from it. CSigner::Init has to run before its DoModal, since it builds the texts shown.
 */
#include "KrDialogs.h"

#include <optional>

#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/com_base.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/ui_controls.h"

namespace {

constexpr char kSaveChannel[] = "KROE.SaveAttachmentsDialog";
constexpr char kSignerChannel[] = "KROE.CSigner";
constexpr int kTextLimit = 260;

void Log(const char* channel, int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(channel, function, 5);
    trace.WriteAt(level, text);
}

std::u16string ItemText(HWND list, int index)
{
    char16_t buffer[kTextLimit] = {};
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = buffer;
    item.cchTextMax = kTextLimit;
    // The message returns the number of characters copied, so text longer than 259 characters
    // comes back cut to the buffer.
    auto n = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return std::u16string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The extension of the path's file name with its dot, empty when it has none.
std::u16string ExtensionOf(const std::u16string& path)
{
    // Cutting the folders off first keeps a dot in a folder name from counting: "a.b/c" gives "c"
    // and so no extension. Without a slash rfind returns npos, and npos + 1 wraps to 0, which
    // keeps the whole string.
    std::u16string name = path.substr(path.rfind(u'/') + 1);
    std::size_t dot = name.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : name.substr(dot);
}

// The text "%s" marks in order, each replaced by the next of `values`.
std::u16string Filled(std::u16string text, std::initializer_list<std::u16string> values)
{
    std::size_t from = 0;
    for (const std::u16string& value : values) {
        const std::size_t mark = text.find(u"%s", from);
        // Values left over when the marks run out are dropped, so a text with fewer marks still
        // works.
        if (mark == std::u16string::npos) break;
        text.replace(mark, 2, value);
        // Searching on from behind the inserted value keeps a "%s" inside a file name from being
        // taken for the next mark: "%s to %s" with "a%s" and "D" gives "a%s to D".
        from = mark + value.size();
    }
    return text;
}

}  // namespace

void TellAttachmentNotSaved(HWND owner, const std::u16string& name, const std::u16string& destination, DWORD error)
{
    char16_t reason[512] = {};
    // System messages can hold inserts such as %1, and no arguments are passed for them here, so
    // they have to be left unexpanded. The call returns 0 when there is no text for the code,
    // which leads to the numbered fallback below.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, reason, 512,
                             nullptr);
    std::u16string why(reason, n);
    while (!why.empty() && (why.back() == u'\n' || why.back() == u'\r' || why.back() == u' ')) why.pop_back();
    // For an unknown code 1234 the user reads "Error 1234."
    if (why.empty()) why = u"Error " + platform::U16(std::to_string(error)) + u".";
    const std::u16string text = Filled(kroe::LoadText(kroe::IDS_SAVE_FAILED), {name, destination, why});
    MessageBoxW(owner, text.c_str(), kroe::LoadText(kroe::IDS_SAVE_ATTACHMENTS_CAPTION).c_str(), MB_OK | MB_ICONERROR);
}

SaveAttachmentsDialog::SaveAttachmentsDialog(const std::vector<std::u16string>& paths, HWND parent)
    : paths_(paths), parent_(parent)
{
}

SaveAttachmentsDialog::~SaveAttachmentsDialog() = default;

INT_PTR SaveAttachmentsDialog::DoModal()
{
    // Blocks until a handler calls EndDialog, so this object outlives every message that uses the
    // pointer passed here.
    return DialogBoxParamW(kroe::ResourceModule(), MAKEINTRESOURCEW(kroe::IDD_SAVE_ATTACHMENTS), parent_, &Proc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK SaveAttachmentsDialog::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<SaveAttachmentsDialog*>(lParam);
        // Stored before OnInitDialog runs, so that messages its own calls send back to the dialog
        // already find the object.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        self->dialog_ = dialog;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<SaveAttachmentsDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // Windows sends some messages, such as WM_SETFONT, before WM_INITDIALOG, when no object is
    // stored yet.
    if (!self) return FALSE;
    // An exception must not leave a window procedure into the system code that called it.
    // OnInitDialog is called outside this block and has its own.
    try {
        if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
            switch (LOWORD(wParam)) {
                case kroe::IDC_SAVE:
                    self->OnBnClickedSave();
                    return TRUE;
                case kroe::IDC_SELECT_ALL:
                    self->OnBnClickedSelectall();
                    return TRUE;
                case kroe::IDC_BROWSE:
                    self->OnBnClickedBrowse();
                    return TRUE;
                case IDCANCEL:
                    EndDialog(dialog, IDCANCEL);
                    return TRUE;
                default:
                    return FALSE;
            }
        }
        if (message == WM_NOTIFY && static_cast<int>(wParam) == kroe::IDC_ATTACHMENTS_LIST) {
            auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header && (header->code == NM_CLICK || header->code == NM_RCLICK)) {
                LRESULT result =
                    header->code == NM_CLICK ? self->OnNMClickAttachmentsList() : self->OnNMRclickAttachmentsList();
                // A dialog procedure's return value just says whether the message was handled; the
                // answer to a notification travels in DWLP_MSGRESULT.
                SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
                return TRUE;
            }
        }
    } catch (...) {
        Log(kSaveChannel, 2, "SaveAttachmentsDialog::Proc", "SaveAttachmentsDialog: Some exception thrown");
    }
    return FALSE;
}

BOOL SaveAttachmentsDialog::OnInitDialog()
{
    list_ = GetDlgItem(dialog_, kroe::IDC_ATTACHMENTS_LIST);
    saveTo_ = GetDlgItem(dialog_, kroe::IDC_SAVE_TO);
    save_ = GetDlgItem(dialog_, kroe::IDC_SAVE);
    try {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT;
        column.fmt = LVCFMT_LEFT;
        SendMessageW(list_, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        // On the last column, here the sole one, this width setting fills the rest of the control.
        SendMessageW(list_, LVM_SETCOLUMNWIDTH, 0, LVSCW_AUTOSIZE_USEHEADER);
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            SHFILEINFOW info{};
            // With SHGFI_USEFILEATTRIBUTES the shell works from the name and the given attributes
            // without opening the file. The display name follows the user's Explorer setting and
            // may lack the extension, which OnBnClickedSave makes up for.
            auto images = reinterpret_cast<HIMAGELIST>(
                SHGetFileInfoW(paths_[i].c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                               SHGFI_SYSICONINDEX | SHGFI_DISPLAYNAME | SHGFI_USEFILEATTRIBUTES | SHGFI_SMALLICON));
            if (!images) {
                Log(kSaveChannel, 2, "SaveAttachmentsDialog::OnInitDialog",
                    "OnInitDialog: SHGetFileInfoW failed for " + platform::U8(paths_[i]));
                return TRUE;
            }
            SendMessageW(list_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
            std::u16string text = info.szDisplayName;
            DWORD size = 0;
            if (KrOEUtility::KrGetFileSize(paths_[i], size)) text += KrOEUtility::FormatFileSize(size);
            LVITEMW item{};
            item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_STATE;
            // The row gets the index of its path, and OnBnClickedSave relies on that to find the
            // source file. Sorting the list or skipping a path would need another link between the
            // two.
            item.iItem = static_cast<int>(i);
            item.pszText = text.data();
            item.iImage = info.iIcon;
            // Rows start out selected, so pressing Save straight away takes the whole list.
            item.state = item.stateMask = LVIS_SELECTED;
            SendMessageW(list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        char16_t documents[MAX_PATH] = {};
        HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents);
        if (FAILED(hr)) {
            Log(kSaveChannel, 2, "SaveAttachmentsDialog::OnInitDialog",
                FormatString("OnInitDialog: SHGetFolderPathW failed: 0x%08x", static_cast<unsigned>(hr)));
        } else {
            SetWindowTextW(saveTo_, documents);
        }
    } catch (...) {
        Log(kSaveChannel, 2, "SaveAttachmentsDialog::OnInitDialog", "OnInitDialog: Some exception thrown");
    }
    return TRUE;
}

// Checks the folder, then copies the selected rows one after another, asking before a file is
// replaced. A failed copy is reported and the loop goes on with the next row. The dialog ends with
// IDOK even after failures; failed_ is what records them.
void SaveAttachmentsDialog::OnBnClickedSave()
{
    char16_t buffer[kTextLimit] = {};
    int n = GetWindowTextW(saveTo_, buffer, kTextLimit);
    std::u16string folder(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
    if (folder.empty()) {
        Log(kSaveChannel, 2, "SaveAttachmentsDialog::OnBnClickedSave", "OnBnClickedSave: No folder to save to");
        return;
    }
    failed_ = false;
    // Without its folder every copy would fail alike: told once, by the folder's name.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Log(kSaveChannel, 1, "SaveAttachmentsDialog::OnBnClickedSave",
            "OnBnClickedSave: the folder " + platform::U8(folder) + " does not exist; nothing saved");
        failed_ = true;
        MessageBoxW(dialog_, Filled(kroe::LoadText(kroe::IDS_SAVE_FOLDER_MISSING), {folder}).c_str(),
                    kroe::LoadText(kroe::IDS_SAVE_ATTACHMENTS_CAPTION).c_str(), MB_OK | MB_ICONERROR);
        EndDialog(dialog_, IDOK);
        return;
    }
    SHELLFLAGSTATE settings{};
    SHGetSettings(&settings, SSF_SHOWEXTENSIONS);
    // Starting from -1 finds the first selected row, each further call looks behind the row given,
    // and -1 ends the loop.
    for (int index = static_cast<int>(SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
         index >= 0;
         index = static_cast<int>(SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(index), LVNI_SELECTED))) {
        if (static_cast<std::size_t>(index) >= paths_.size()) continue;
        const std::u16string& source = paths_[static_cast<std::size_t>(index)];
        std::u16string name = ItemText(list_, index);
        // The size the list shows follows the name as " (<size>)".
        std::size_t open = name.rfind(u'(');
        // The last "(" is the one that opens the size, so brackets in the name survive: "plan
        // (2).doc (5 KB)" becomes "plan (2).doc". The erase starts one earlier to take the space
        // too, except at position 0, where subtracting would wrap around.
        if (open != std::u16string::npos) name.erase(open > 0 ? open - 1 : 0);
        std::u16string destination = folder + u"/" + name;
        char16_t program[MAX_PATH] = {};
        // Explorer hides extensions just for registered types, so the extension is put back when
        // hiding is on and the type has a program: "report" from "report.doc" is saved as
        // "report.doc". For an unregistered type the display name still has it, and adding it
        // would double it.
        if (!settings.fShowExtensions &&
            reinterpret_cast<INT_PTR>(FindExecutableW(source.c_str(), nullptr, program)) != SE_ERR_NOASSOC)
            destination += ExtensionOf(source);
        // Only the very file the person was asked about is replaced: one that took its place
        // while the question was shown, or appeared after a first try, is asked about again.
        std::optional<platform::FileIdentity> agreed;
        // Leaves the loop when the file is copied, when a failure has been reported, or when the
        // user answers No. Yes goes round again with the agreed file's identity.
        for (;;) {
            if (platform::CopyFileReplacingOnly(source.c_str(), destination.c_str(), agreed ? &*agreed : nullptr))
                break;
            // Read at once, because GetFileIdentity below may overwrite the thread's last error.
            const DWORD error = GetLastError();
            platform::FileIdentity there{};
            // A question makes sense just when a file is in the way and can be identified; other
            // errors count as failures.
            if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
                !platform::GetFileIdentity(destination.c_str(), &there)) {
                Log(kSaveChannel, 2, "SaveAttachmentsDialog::OnBnClickedSave",
                    FormatString("OnBnClickedSave: CopyFileW failed with error code %lu",
                                 static_cast<unsigned long>(error)));
                failed_ = true;
                TellAttachmentNotSaved(dialog_, name, destination, error);
                break;
            }
            std::u16string question = kroe::LoadText(kroe::IDS_REPLACE_FILE);
            std::size_t mark = question.find(u"%s");
            if (mark != std::u16string::npos) question.replace(mark, 2, destination);
            int answer =
                MessageBoxW(dialog_, question.c_str(), kroe::LoadText(kroe::IDS_SAVE_ATTACHMENTS_CAPTION).c_str(),
                            MB_YESNOCANCEL | MB_ICONWARNING);
            // Cancel drops this file and the rows after it; files copied before stay in the
            // folder.
            if (answer == IDCANCEL) {
                EndDialog(dialog_, IDOK);
                return;
            }
            // A declined replacement skips this file and does not count as a failure.
            if (answer != IDYES) break;
            // This identity was taken before the question was shown, so the next try is tied to
            // the file the answer was about.
            agreed = there;
        }
    }
    EndDialog(dialog_, IDOK);
}

void SaveAttachmentsDialog::OnBnClickedSelectall()
{
    LVITEMW item{};
    item.state = item.stateMask = LVIS_SELECTED;
    // Index -1 applies the state to every row.
    SendMessageW(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
    SetFocus(list_);
    // The other place that sets this button is the click handler, which does not run for a
    // selection made by code.
    EnableWindow(save_, TRUE);
}

void SaveAttachmentsDialog::OnBnClickedBrowse()
{
    BROWSEINFOW info{};
    info.hwndOwner = dialog_;
    info.lpszTitle = u"Select a folder to save attachments info:";
    // Limits the choice to real file system folders, since the result must be turned into a path.
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    LPITEMIDLIST chosen = SHBrowseForFolderW(&info);
    if (!chosen) return;
    char16_t path[MAX_PATH] = {};
    if (SHGetPathFromIDListW(chosen, path)) SetWindowTextW(saveTo_, path);
    // The shell allocates the item list and leaves freeing it to the caller.
    CoTaskMemFree(chosen);
}

LRESULT SaveAttachmentsDialog::OnNMClickAttachmentsList()
{
    EnableWindow(save_, SendMessageW(list_, LVM_GETSELECTEDCOUNT, 0, 0) > 0 ? TRUE : FALSE);
    return 0;
}

// Joins each label from the module's string table with its value, as 8-bit text. A label that
// cannot be loaded becomes empty, leaving the bare value; the message is kept without a label.
void CSigner::Init(const std::string& address, const std::string& district, const std::string& message,
                   HINSTANCE module)
{
    module_ = module;
    auto text = [module](UINT id) {
        char16_t buffer[1024] = {};
        int n = LoadStringW(module, id, buffer, 1024);
        return KrBase::AStringFromW(std::u16string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)));
    };
    signer_ = text(kroe::IDS_SIGNED_BY) + address;
    district_ = text(kroe::IDS_AUTHENTICATED_BY) + district;
    message_ = message;
}

INT_PTR CSigner::DoModal(HWND parent)
{
    return DialogBoxParamW(module_ ? module_ : kroe::ResourceModule(), MAKEINTRESOURCEW(kroe::IDD_SIGNER), parent,
                           &Proc, reinterpret_cast<LPARAM>(this));
}

// Closing the window by its frame or with Esc arrives as IDCANCEL, so both ids end the dialog and
// become DoModal's result.
INT_PTR CALLBACK CSigner::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) return reinterpret_cast<CSigner*>(lParam)->OnInitDialog(dialog);
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

BOOL CSigner::OnInitDialog(HWND dialog)
{
    try {
        SetDlgItemTextA(dialog, kroe::IDC_SIGNER_LINE, signer_.c_str());
        SetDlgItemTextA(dialog, kroe::IDC_DISTRICT_LINE, district_.c_str());
        SetDlgItemTextA(dialog, kroe::IDC_MESSAGE_LINES, message_.c_str());
        char16_t buffer[1024] = {};
        // The button and the title change just when their string loads; otherwise the text from
        // the dialog template stays.
        if (LoadStringW(module_, kroe::IDS_OK, buffer, 1024) > 0) SetDlgItemTextW(dialog, IDOK, buffer);
        if (LoadStringW(module_, kroe::IDS_PRODUCT, buffer, 1024) > 0) SetWindowTextW(dialog, buffer);
    } catch (...) {
        Log(kSignerChannel, 2, "CSigner::OnInitDialog", "OnInitDialog: Some exception thrown");
    }
    return TRUE;
}
