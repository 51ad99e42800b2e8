// The view of a decrypted message in an Outlook Express window: the decrypted attachments in place
// of Outlook Express's own entries, the paper clip of the preview, the signer button, and the
// decrypted files of a forwarded secure message. Members of KrGUIHandler.
#include <algorithm>

#include "KrAttachmentHandler.h"
#include "KrDecryptionController.h"
#include "KrDialogs.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "KrWndUtils.h"
#include "baselib/KrLogging.h"
#include "platform/shell.h"
#include "platform/ui_controls.h"

namespace {

constexpr int kSignerWidth = 39;
constexpr int kSignerHeight = 36;
// Five pixels more than the button is wide, so a button placed this far from the right edge keeps
// a small gap: in a parent 600 pixels wide it starts at 556 and ends at 595.
constexpr int kSignerMargin = 44;
constexpr int kOtherBarWidth = 134;
constexpr int kInsertAttachmentCommand = 40237;

int Width(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r.right - r.left;
}

// The window's rectangle in the client coordinates of `parent`.
RECT RectIn(HWND window, HWND parent)
{
    RECT r{};
    GetWindowRect(window, &r);
    // MapWindowPoints takes the rectangle as two points, its top left and bottom right corners.
    // MoveWindow expects these coordinates for a child of `parent`.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The window property owns the record, and the next decryption deletes it when it stores its own.
// The pointer is therefore good for immediate use only, and the methods below copy out what they
// need.
const DecryptStatus* RecordOf(HWND body)
{
    return body ? static_cast<const DecryptStatus*>(GetPropW(body, kDecryptionInfoProperty)) : nullptr;
}

}  // namespace

void KrGUIHandler::RemoveVMessage()
{
    if (windowType_ != COMPOSE_WIN_TYPE || composeWrite_) return;
    ResetOEEnvelopeWindow();
    ResetDecryptionInfoProp();
    ResetExplorer();
}

// Clears what the previous message left before the controller starts: a decrypting flag still set
// would make DecryptMessage give up, and an old record would pass its attachments off as this
// message's.
bool KrGUIHandler::InvokeDecryptionInPreviewPane()
{
    try {
        decrypting_ = false;
        ResetDecryptionInfoProp();
        // Assumed present until DecryptMessage finds no decrypted attachments and takes it back.
        // AddSignerButton, called inside DecryptMessage, reads the flag to place its button, so it
        // must be set beforehand.
        paperClipPresent_ = true;
        otherBarPresent_ = false;
        KrDecryptionController controller(utility_, this);
        if (!controller.DecryptMessage(MAIN_WIN_TYPE)) return false;
        selection_[0] = selection_[1] = selection_[2] = 0;
        captureCount_ = 0;
        return true;
    } catch (...) {
        Log(2, "KrGUIHandler::InvokeDecryptionInPreviewPane", "InvokeDecryptionInPreviewPane: Some exception thrown");
        return false;
    }
}

// A record whose `decrypted` is not 1 counts as not secure, just like no record. `version` is
// written only when the result is true, so a caller gives it a value first.
bool KrGUIHandler::IsSecureMessageWindow(int* version)
{
    const DecryptStatus* record = RecordOf(explorer_);
    if (!record || record->decrypted != 1) return false;
    if (version) *version = record->version;
    return true;
}

bool KrGUIHandler::GetDecryptedAttachmentsLocationFromWndProp(std::u16string& folder)
{
    if (!IsSecureMessageWindow()) return false;
    // Not null here, since the test above found the record. The folder is empty for a message
    // without attachments, because the controller makes one only for at least one attachment.
    folder = RecordOf(explorer_)->folder;
    return true;
}

bool KrGUIHandler::GetDecryptedAttachmentsFromWndProp(std::vector<std::u16string>& paths)
{
    if (!IsSecureMessageWindow()) return false;
    paths = RecordOf(explorer_)->attachmentPaths;
    return true;
}

void KrGUIHandler::SubClassAndCustomizeOEEnvelopeWindow()
{
    try {
        if (!envelope_) InitializeGUI();
        if (!envelope_) {
            Log(2, "KrGUIHandler::SubClassAndCustomizeOEEnvelopeWindow",
                "SubClassAndCustomizeOEEnvelopeWindow: Failed to get the handle to OE_Envelope window");
            return;
        }
        int version = 0;
        if (composeWrite_ || noteKind_ == kNoteWrite || !IsSecureMessageWindow(&version)) return;
        // A second pass would save the shell's image list as the original one, so that
        // ResetOEEnvelopeWindow could not restore the right icons, and could make the windows
        // taller again.
        if (GetPropW(envelope_, kAttachedGUIProperty)) return;
        KrSubclassWindow(envelope_, &OEEnvelopeWndProc, this);
        ResizeOEEnvChildWndsForSignerUI(envelope_, u"RichEdit20W");
        // Counted before the decrypted files are added, because old entries are told from new ones
        // by position alone. With 1 protected entry and 3 files, the files go to rows 1 to 3, row
        // 0 is deleted once, and the files end up in rows 0 to 2.
        int count = attachmentList_ ? static_cast<int>(SendMessageW(attachmentList_, LVM_GETITEMCOUNT, 0, 0)) : 0;
        AddDecryptedAttachmentsToListControl(count);
        DeleteSecureAttachmentsFromListControl(count);
        // The column fits what the list shows now, not the protected entries it had.
        if (count > 0) AutoSizeListCtrlColumns();
        if (version == 2 || version == 3) ResizeWindowsForAttachmentListControl();
    } catch (...) {
        Log(2, "KrGUIHandler::SubClassAndCustomizeOEEnvelopeWindow",
            "SubClassAndCustomizeOEEnvelopeWindow: Some exception thrown");
    }
}

void KrGUIHandler::AddDecryptedAttachmentsToListControl(int first)
{
    std::vector<std::u16string> paths;
    if (!attachmentList_ || !GetDecryptedAttachmentsFromWndProp(paths)) return;
    // Kept before the loop swaps in the shell's list, so that ResetOEEnvelopeWindow can give the
    // control its own icons back.
    savedImageList_ = reinterpret_cast<HIMAGELIST>(SendMessageW(attachmentList_, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
    if (paths.empty()) {
        ShowWindow(attachmentList_, SW_HIDE);
        return;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SHFILEINFOW info{};
        // With SHGFI_USEFILEATTRIBUTES the shell goes by the name and the given attributes, not by
        // the file itself. It returns the system image list, and iIcon is an index into that list,
        // so the control must use the same list for the right icon to appear.
        auto images = reinterpret_cast<HIMAGELIST>(
            SHGetFileInfoW(paths[i].c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                           SHGFI_SYSICONINDEX | SHGFI_DISPLAYNAME | SHGFI_USEFILEATTRIBUTES | SHGFI_SMALLICON));
        if (!images) continue;
        SendMessageW(attachmentList_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
        std::u16string text = info.szDisplayName;
        // A file whose size cannot be read is listed by its name alone.
        DWORD size = 0;
        if (KrOEUtility::KrGetFileSize(paths[i], size)) text += KrOEUtility::FormatFileSize(size);
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE;
        item.iItem = first + static_cast<int>(i);
        item.pszText = text.data();
        item.iImage = info.iIcon;
        SendMessageW(attachmentList_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    AutoSizeListCtrlColumns();
}

void KrGUIHandler::DeleteSecureAttachmentsFromListControl(int count)
{
    // Row 0 goes each time because the rows behind it move up. `count` must be the number of
    // entries from before the decrypted ones were added, or decrypted entries go too.
    for (int i = 0; i < count; ++i) SendMessageW(attachmentList_, LVM_DELETEITEM, 0, 0);
}

void KrGUIHandler::AutoSizeListCtrlColumns()
{
    if (!attachmentList_) return;
    int widest = 0;
    auto count = static_cast<int>(SendMessageW(attachmentList_, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        char16_t buffer[260] = {};
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        item.pszText = buffer;
        item.cchTextMax = 260;
        SendMessageW(attachmentList_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        SIZE size{};
        if (KrOEUtility::GetDimensionsOfTextInPixels(attachmentList_, buffer, size)) widest = std::max(widest, size.cx);
    }
    // The 30 pixels cover what the text measurement leaves out, such as the icon: a widest text of
    // 120 gives a column of 150, and an empty list gives 30. ResizeWindowsForAttachmentListControl
    // works with the kept width.
    columnWidth_ = widest + 30;
    SendMessageW(attachmentList_, LVM_SETCOLUMNWIDTH, 0, columnWidth_);
}

void KrGUIHandler::ResizeWindowsForAttachmentListControl()
{
    std::vector<std::u16string> paths;
    if (columnWidth_ <= 0 || !attachmentList_ || !envelope_ || !GetDecryptedAttachmentsFromWndProp(paths)) return;
    RECT list = RectIn(attachmentList_, envelope_);
    int perRow = (list.right - list.left) / columnWidth_;
    auto n = static_cast<int>(paths.size());
    // One, two or at most three rows. A list 500 wide with columns of 150 fits 3 files a row: 3
    // files need one row, 4 or 5 need two, and 6 or more get three. A column wider than the list
    // makes perRow 0, which gives three rows for one or more files.
    int rows = n <= perRow ? 1 : n >= 2 * perRow ? 3 : 2;
    if (rows <= 1) return;
    int extra = (list.bottom - list.top - 6) * (rows - 1);
    MoveWindow(attachmentList_, list.left, list.top, list.right - list.left, list.bottom - list.top + extra, TRUE);
    RECT envelope = RectIn(envelope_, attached_);
    MoveWindow(envelope_, envelope.left, envelope.top, envelope.right - envelope.left,
               envelope.bottom - envelope.top + extra, TRUE);
    // Without LVS_NOSCROLL the list can scroll, which is how files beyond the third row are
    // reached.
    SetWindowLongPtrW(attachmentList_, GWL_STYLE, GetWindowLongPtrW(attachmentList_, GWL_STYLE) & ~LVS_NOSCROLL);
    InvalidateRect(attachmentList_, nullptr, TRUE);
    UpdateWindow(attachmentList_);
    UpdateWindow(envelope_);
}

void KrGUIHandler::ResetOEEnvelopeWindow()
{
    try {
        if (signerWindow_ && IsWindow(signerWindow_)) ::DestroyWindow(signerWindow_);
        signerWindow_ = nullptr;
        if (attachmentList_ && IsWindow(attachmentList_)) {
            SendMessageW(attachmentList_, LVM_DELETEALLITEMS, 0, 0);
            SendMessageW(attachmentList_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(savedImageList_));
        }
        if (envelope_ && IsWindow(envelope_)) {
            if (HANDLE old = GetPropW(envelope_, kOldProcProperty)) {
                SetWindowLongPtrW(envelope_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
                if (GetPropW(envelope_, kAttachedGUIProperty)) RemovePropW(envelope_, kAttachedGUIProperty);
            }
        }
    } catch (...) {
        Log(2, "KrGUIHandler::ResetOEEnvelopeWindow", "ResetOEEnvelopeWindow: Some exception thrown");
    }
}

void KrGUIHandler::SubclassPaperClip()
{
    if (!explorer_ || !IsSecureMessageWindow()) return;
    HWND clip = FindWindowExW(GetParent(explorer_), explorer_, u"ToolbarWindow32", nullptr);
    // The signer button in the main window is a ToolbarWindow32 under the same parent, so the
    // search can find it instead of the paper clip.
    if (!clip || clip == signerWindow_) return;
    paperClip_ = clip;
    if (!GetPropW(clip, kAttachedGUIProperty)) KrSubclassWindow(clip, &PaperClipProc, this);
}

bool KrGUIHandler::IsPaperClipBarShown()
{
    if (!explorer_ || !mimeEdit_) return false;
    RECT body{}, server{};
    GetWindowRect(explorer_, &body);
    GetWindowRect(mimeEdit_, &server);
    // The bar pushes the body down, so its presence is read from the gap: with the top of
    // mimeEdit_ at 100, a body starting at 130 or lower means the bar is shown, and one at 102
    // means it is not.
    return body.top >= server.top + 30;
}

bool KrGUIHandler::AddSignerButton()
{
    if (composeWrite_) return false;
    HWND parent = nullptr;
    int x = 0;
    // CCS_NORESIZE and CCS_NOPARENTALIGN stop the toolbar from sizing itself to the parent and
    // moving to its edge, which would undo the position worked out below.
    DWORD style = WS_CHILD | WS_VISIBLE | TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NOPARENTALIGN | CCS_NORESIZE;
    if (windowType_ == MAIN_WIN_TYPE) {
        parent = explorer_ ? GetParent(explorer_) : nullptr;
        x = Width(parent) - kSignerMargin - (paperClipPresent_ ? kSignerWidth : 0);
        style |= TBSTYLE_TRANSPARENT | TBSTYLE_FLAT;
    } else {
        if (!envelope_) InitializeGUI();
        parent = envelope_;
        x = Width(parent) - kSignerMargin;
    }
    if (!parent) {
        Log(2, "KrGUIHandler::AddSignerButton", "AddSignerButton: No window to put the signer button in");
        return false;
    }
    if (signerWindow_ && IsWindow(signerWindow_)) ::DestroyWindow(signerWindow_);
    signerWindow_ = CreateWindowExW(0, u"ToolbarWindow32", u"", style, x, 1, kSignerWidth, kSignerHeight, parent,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSignerButtonId)), nullptr, nullptr);
    // The error code is read before DestroyWindow, which may change it. Clearing signerWindow_
    // keeps later calls from working on a half-made button.
    auto fail = [this](const char* what) {
        Log(2, "KrGUIHandler::AddSignerButton",
            FormatString("AddSignerButton: %s failed with error code %lu", what,
                         static_cast<unsigned long>(GetLastError())));
        if (signerWindow_) ::DestroyWindow(signerWindow_);
        signerWindow_ = nullptr;
        return false;
    };
    if (!signerWindow_) return fail("CreateWindowEx");
    HICON icon = LoadIconW(kroe::ResourceModule(), MAKEINTRESOURCEW(kroe::IDI_SIGNER));
    if (!icon) return fail("LoadIcon");
    HIMAGELIST images = ImageList_Create(32, 30, ILC_COLORDDB, 0, 1);
    if (!images) return fail("ImageList_Create");
    ImageList_SetBkColor(images, GetSysColor(COLOR_BTNFACE));
    int image = ImageList_AddIcon(images, icon);
    if (image < 0) return fail("ImageList_AddIcon");
    SendMessageW(signerWindow_, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
    SendMessageW(signerWindow_, TB_SETHOTIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
    // The toolbar has to know the size of TBBUTTON before the first button is added, and the
    // button and bitmap sizes are set before that too. The bitmap size matches the 32 by 30 images
    // of the list.
    SendMessageW(signerWindow_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageW(signerWindow_, TB_SETBUTTONSIZE, 0, MAKELPARAM(kSignerWidth, kSignerHeight));
    SendMessageW(signerWindow_, TB_SETBITMAPSIZE, 0, MAKELPARAM(32, 30));
    TBBUTTON button{};
    button.iBitmap = image;
    button.idCommand = kSignerButtonId;
    button.fsState = TBSTATE_ENABLED;
    button.iString = -1;
    if (!SendMessageW(signerWindow_, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&button)))
        return fail("TB_ADDBUTTONS");
    if (!KrSubclassWindow(signerWindow_, &SignerButtonToolbarProc, this)) return fail("Subclassing");
    return true;
}

bool KrGUIHandler::MoveSignerButton()
{
    if (!signerWindow_ || !IsWindow(signerWindow_)) {
        Log(2, "KrGUIHandler::MoveSignerButton", "MoveSignerButton: No signer button");
        return false;
    }
    int x = 0, y = 1;
    if (windowType_ == MAIN_WIN_TYPE) {
        // The shifts add up: a parent 600 wide with both the paper clip and the other bar gives
        // 600 - 44 - 39 - 134 = 383. In a note window the other bar moves the button down instead,
        // from 1 to 34.
        x = Width(explorer_ ? GetParent(explorer_) : nullptr) - kSignerMargin;
        if (paperClipPresent_) x -= kSignerWidth;
        if (otherBarPresent_) x -= kOtherBarWidth;
    } else {
        if (!envelope_) InitializeGUI();
        ResizeOEEnvChildWndsForSignerUI(envelope_, u"RichEdit20W");
        x = Width(envelope_) - kSignerMargin;
        if (otherBarPresent_) y = 34;
    }
    // SWP_SHOWWINDOW also brings back a button that DecryptMessage hid because the paper clip bar
    // was not shown.
    if (!SetWindowPos(signerWindow_, nullptr, x, y, kSignerWidth, kSignerHeight, SWP_NOZORDER | SWP_SHOWWINDOW)) {
        Log(2, "KrGUIHandler::MoveSignerButton",
            FormatString("MoveSignerButton: SetWindowPos failed with error code %lu",
                         static_cast<unsigned long>(GetLastError())));
        return false;
    }
    return true;
}

bool KrGUIHandler::IsOtherBarAdded(HWND window)
{
    HWND bar = window ? FindWindowExW(window, nullptr, u"PLX_CONTEXT_UI", nullptr) : nullptr;
    return bar && IsWindowVisible(bar);
}

void KrGUIHandler::SetSignerInfo(const std::string& address, const std::string& district, const std::string& message)
{
    signerAddress_ = address;
    signingDistrict_ = district;
    signatureMessage_ = message;
}

void KrGUIHandler::ShowSignerDialog()
{
    try {
        CSigner signer;
        signer.Init(signerAddress_, signingDistrict_, signatureMessage_, kroe::ResourceModule());
        signer.DoModal(attached_);
    } catch (...) {
        Log(2, "KrGUIHandler::ShowSignerDialog", "ShowSignerDialog: Some exception thrown");
    }
}

bool KrGUIHandler::HandleAttachmentsInForwardSecureComposeWnd(HWND compose)
{
    // A call that finds no secure message leaves the flag unset, so a later call can still do the
    // work. Once removal was tried the flag is set, whether it succeeded or not, and further calls
    // do nothing.
    if (attachmentsUpdated_) return false;
    std::u16string folder;
    if (!GetDecryptedAttachmentsLocationFromWndProp(folder)) {
        Log(2, "KrGUIHandler::HandleAttachmentsInForwardSecureComposeWnd",
            "HandleAttachmentsInForwardSecureComposeWnd: Not a secure message");
        return false;
    }
    if (!IsSecureMessageWindow() || !composeWrite_) return false;
    bool removed = RemoveAttachmentsFromComposeWnd(compose);
    attachmentsUpdated_ = true;
    if (!removed || folder.empty()) return false;
    return AttachFilesToComposeWnd(folder);
}

bool KrGUIHandler::RemoveAttachmentsFromComposeWnd(HWND window)
{
    HWND list = FindAttachmentListWindow(window);
    if (!list) return false;
    auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    if (count <= 0) return false;
    // From the last row to the first, so that a deleted row does not shift the ones still to be
    // handled.
    for (int i = count - 1; i >= 0; --i) {
        LVITEMW item{};
        item.state = LVIS_FOCUSED | LVIS_SELECTED;
        item.stateMask = 0xF;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        SendMessageW(list, WM_KEYDOWN, VK_DELETE, 0);
    }
    return true;
}

bool KrGUIHandler::AttachFilesToComposeWnd(const std::u16string& folder)
{
    std::u16string list;
    if (!KrAttachmentHandler::MakeDecryptedAttachmentsStringList(folder, list) || list.empty()) return false;
    // The list comes in pieces separated by question marks, a character Windows does not allow in
    // file names, and each piece gets an insertion of its own. Empty pieces are skipped; when one
    // piece fails, those sent before it are not taken back.
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(u'?', start);
        if (end == std::u16string::npos) end = list.size();
        if (end > start && !AddPendingAttachments(list.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool KrGUIHandler::AddPendingAttachments(const std::u16string& files)
{
    if (!utility_) return false;
    KrOEUtility::PendingInsertion pending(*utility_, attached_, files);
    SendMessageW(attached_, WM_COMMAND, kInsertAttachmentCommand, 0);
    return true;
}
