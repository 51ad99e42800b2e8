// The procedures the plug-in puts in place of Outlook Express's own in the main window, the message
// view and the note windows. Each reads the window's handler from "AttachedGUI" at every message,
// does its part, and hands every message it does not swallow to the procedure kept in "oldproc";
// a window without handler behaves as before. Logs on "KROE.WindowProcedures".
#include <algorithm>

#include "KrAttachmentHandler.h"
#include "KrDecryptionController.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "baselib/KrLogging.h"
#include "platform/shell.h"
#include "platform/ui_controls.h"
#include "platform/ui_menus.h"
#include "platform/ui_paint.h"

namespace {

constexpr char kChannel[] = "KROE.WindowProcedures";
// Outlook Express's commands and notifications.
constexpr int kMainSaveAttachmentsCommand = 40102;
// ComposeWndProc and MainWndProc treat their own save command alike: on a secure message the
// decrypted files are offered instead of Outlook Express's attachments, unless a save has already
// been requested.
constexpr int kSaveAttachmentsCommand = 40478;
constexpr int kSendLaterCommand = 40225;
// The id of the item ComposeWndProc inserts into the File menu. Outlook Express does not handle
// it; the procedure turns it into kSendSecureCommand for the rebar and swallows it.
constexpr int kFileMenuSendSecureCommand = 6859;
// In a note that is being read, these commands clear the decryption flags before they are passed
// on, so that the next WM_NOTIFY starts decrypting afresh.
constexpr int kReadCommands[] = {40145, 40146, 40147, 40482};
constexpr UINT kPreviewNotification = 9002;
// The paper-clip menu.
constexpr UINT kSaveAllItem = 307;
// An attachment's menu id is this base plus its index in the path list, so the third file gets
// 7002 and the chosen id leads back to index 2. The save-all id, 307, lies below the base and
// cannot be mistaken for a file.
constexpr UINT kFirstAttachmentItem = 7000;
constexpr UINT kMenuItemWidthLimit = 200;
constexpr UINT kMenuItemHeight = 24;
// The envelope's menu of decrypted attachments.
constexpr UINT kOpenItem = 301, kPrintItem = 302, kSaveAsItem = 303, kSaveAllAttachmentsItem = 304, kAddItem = 305,
               kRemoveItem = 306;

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

// Registering the same string gives the same number to every program in the session, which lets a
// sender outside this module address the main window. The static keeps the number after the first
// call.
UINT KeyStoreMessage()
{
    static const UINT message = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    return message;
}

LRESULT PassOn(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return KrPassOn(hwnd, message, wParam, lParam);
}

// WM_PARENTNOTIFY carries the child's event in the low word of wParam. WM_CREATE there means that
// a child window has just been made beneath the window that receives the message.
bool ChildCreated(UINT message, WPARAM wParam)
{
    return message == WM_PARENTNOTIFY && LOWORD(wParam) == WM_CREATE;
}

// The decrypted attachments of the window's message, when it shows a decrypted one.
bool SaveDecryptedAttachmentsOf(KrGUIHandler* handler)
{
    std::vector<std::u16string> paths;
    // An unreadable list and an empty one end alike: no save is offered, and the callers still
    // swallow the command.
    if (handler->GetDecryptedAttachmentsFromWndProp(paths) && !paths.empty())
        KrAttachmentHandler::SaveDecryptedAttachments(paths);
    return true;
}

// The position is in screen coordinates, as TrackPopupMenu expects them. If the position cannot be
// read, the zeroed point puts the menu at the screen's origin.
POINT Cursor()
{
    POINT point{};
    GetCursorPos(&point);
    return point;
}

// One item of the paper-clip menu: its text and icon, which the owner-drawn item points to.
struct ClipItem {
    std::u16string text;
    HICON icon = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The main window
// ---------------------------------------------------------------------------------------------
LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!GetPropW(hwnd, kOldProcProperty))
        Log(2, "MainWndProc", FormatString("MainWndProc: HWND %p oldproc null", static_cast<void*>(hwnd)));
    // The pointer holds for this one message. After ReleaseHandler below it must not be used
    // again, which is why the closing PassOn works from the window handle alone.
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    try {
        // The message is swallowed when it starts a decryption. With a secure message already
        // shown, or an Outlook Express action under way, it goes down the ordinary path instead.
        if (message == KeyStoreMessage() && handler && !handler->IsSecureMessageWindow() &&
            !handler->IsOEActionInProgress()) {
            Log(4, "MainWndProc", "MainWndProc: Key store message received from token handler");
            handler->InvokeDecryptionInPreviewPane();
            return 0;
        }
        // The message list may not exist yet when the plug-in's controls are created, so it is
        // looked for at each message until found. SubclassPaperClip runs at every such message and
        // so has to bear repeated calls. WM_DESTROY is left out so that nothing is attached to a
        // window on its way out.
        if (message != WM_DESTROY && handler && handler->IsGUICreated()) {
            if (!handler->MessageList()) {
                handler->FindMessageListWindow(hwnd);
                handler->SubclassOEMsgViewWnd();
            }
            handler->SubclassPaperClip();
        }
        if (message == WM_DESTROY) {
            if (handler) kroe::ReleaseHandler(handler);
        } else if (message == WM_COMMAND && LOWORD(wParam) == kMainSaveAttachmentsCommand && handler &&
                   handler->IsSecureMessageWindow() && !kroe::IsSaveAttachmentsRequested()) {
            SaveDecryptedAttachmentsOf(handler);
            return 0;
        } else if (ChildCreated(message, wParam)) {
            // The first child created under the main window brings the handler into being; later
            // children reuse it and run CreateMainWindowGUI again, which must therefore cope with
            // controls that are already there.
            if (!handler) handler = kroe::CreateHandler(hwnd);
            handler->CreateMainWindowGUI(hwnd, MAIN_WIN_TYPE);
        }
    } catch (...) {
        // An exception must not leave a window procedure and unwind through the system's dispatch
        // code. It ends here, and the message still reaches the old procedure.
        Log(2, "MainWndProc", "MainWndProc: Some exception thrown");
    }
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK MenuToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    if (!handler) return PassOn(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_SETTINGCHANGE:
            handler->CreateMainWindowGUI(hwnd, handler->WindowType());
            break;
        case WM_CANCELMODE:
            // With the plug-in's popup up, cancelling forgets it and swallows the message. Without
            // one, the flag is set and the message passed on; the WM_MOUSEMOVE branch reads that
            // flag to open the next button's menu.
            if (handler->PopupMenu()) {
                handler->ForgetPopupMenu();
                handler->MenuOpen() = false;
                return 1;
            }
            handler->MenuOpen() = true;
            break;
        case WM_UNINITMENUPOPUP:
            // Other menus close through here too, so the handle is compared first. For the
            // plug-in's own popup the hook is removed and the button released.
            if (handler->PopupMenu() && reinterpret_cast<HMENU>(wParam) == handler->PopupMenu()) {
                // The exchange empties the field as it hands out the hook, so the clean-up after
                // ShowMainGUI finds null and does not remove the same hook twice.
                if (handler->MenuHook()) UnhookWindowsHookEx(std::exchange(handler->MenuHook(), nullptr));
                // The plug-in's button is taken to be the last one: with 7 buttons, index 6 is
                // queried. An empty bar is skipped, as the index would be -1.
                auto count = static_cast<int>(SendMessageW(hwnd, TB_BUTTONCOUNT, 0, 0));
                TBBUTTON last{};
                if (count > 0 &&
                    SendMessageW(hwnd, TB_GETBUTTON, static_cast<WPARAM>(count - 1), reinterpret_cast<LPARAM>(&last)))
                    SendMessageW(hwnd, TB_PRESSBUTTON, static_cast<WPARAM>(last.idCommand), MAKELPARAM(FALSE, 0));
            }
            break;
        case WM_MOUSEMOVE:
            if (handler->MenuOpen()) {
                if (handler->PopupMenu()) {
                    handler->ForgetPopupMenu();
                    break;
                }
                // The toolbar sees the move first. The flag is then cleared before the click is
                // simulated, because that click can open a menu, and a further mouse move arriving
                // meanwhile would otherwise simulate another click.
                LRESULT result = PassOn(hwnd, message, wParam, lParam);
                handler->MenuOpen() = false;
                // The mouse went on to another button: its menu opens as under a click.
                SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, lParam);
                SendMessageW(hwnd, WM_LBUTTONUP, MK_LBUTTON, lParam);
                return result;
            }
            break;
        case TB_GETRECT: {
            // A request about another button, or one without a rectangle to fill, goes to the
            // toolbar unchanged.
            if (static_cast<int>(wParam) != kMenuButtonCommand || !lParam) break;
            LRESULT result = PassOn(hwnd, message, wParam, lParam);
            handler->ForgetPopupMenu();
            auto* rect = reinterpret_cast<RECT*>(lParam);
            RECT bar{};
            GetWindowRect(hwnd, &bar);
            // The copy is taken before the caller's rectangle is altered, so the handler keeps the
            // button's own size. Its left edge is moved to screen coordinates: a button at 200 in
            // a bar that starts at 100 is kept with left 300.
            RECT kept = *rect;
            kept.left += bar.left;
            handler->MenuButtonRect() = kept;
            // The caller gets a rectangle lengthened by the bar's height and starting 10 pixels
            // further right. With a bar 30 high, left 200 and bottom 24 become left 210 and bottom
            // 54.
            rect->bottom += bar.bottom - bar.top;
            rect->left += 10;
            // An open menu runs its own message loop, whose keys and mouse moves do not reach the
            // toolbar's procedure. The hook shows them to MessageProc; it is limited to this
            // thread and must be in place before ShowMainGUI is called.
            handler->MenuHook() = SetWindowsHookExW(WH_MSGFILTER, &MessageProc, nullptr, GetCurrentThreadId());
            if (!handler->MenuHook())
                Log(2, "MenuToolbarProc",
                    FormatString("MenuToolbarProc: SetWindowsHookEx failed with error code %lu",
                                 static_cast<unsigned long>(GetLastError())));
            handler->ShowMainGUI(kept, bar);
            // The menu may have closed the window it belongs to.
            if (KrGUIHandler* again = KrHandlerOf(hwnd); again && again->MenuHook())
                UnhookWindowsHookEx(std::exchange(again->MenuHook(), nullptr));
            return result;
        }
        default:
            break;
    }
    return PassOn(hwnd, message, wParam, lParam);
}

// Steers between the plug-in's menu and its neighbours while the menu is open. It keeps the
// current button's index in the handler and closes the menu through WM_CANCELMODE, which
// MenuToolbarProc then acts on. A nonzero return keeps the message from the menu; the rest goes to
// the next hook.
LRESULT CALLBACK MessageProc(int code, WPARAM wParam, LPARAM lParam)
{
    auto* msg = reinterpret_cast<MSG*>(lParam);
    // The hook contract requires a negative code to be handed on without being processed.
    if (code < 0 || !msg) return CallNextHookEx(nullptr, code, wParam, lParam);
    KrGUIHandler* handler = KrHandlerOf(msg->hwnd);
    if (!handler) {
        Log(2, "MessageProc", "MessageProc: No GUI object to the window.");
        auto old = reinterpret_cast<WNDPROC>(GetPropW(msg->hwnd, kOldProcProperty));
        return old ? CallWindowProcW(old, msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
    }
    HWND menuBar = handler->MenuBar();
    // The plug-in's button index also serves as the upper end of the range in which the arrow keys
    // and the mouse move.
    const int last = handler->MenuButtonIndex();
    // A reference into the handler: the position has to outlast this call, since the next key or
    // mouse move starts from it.
    int& current = handler->CurrentMenuIndex();
    if (msg->message == WM_KEYDOWN) {
        switch (msg->wParam) {
            case VK_ESCAPE:
                // Posted rather than sent, so the hook returns before the toolbar handles the
                // cancellation.
                PostMessageW(menuBar, WM_CANCELMODE, 0, 0);
                return 1;
            case VK_LEFT:
            case VK_RIGHT:
                // The arrows wrap around. With the plug-in's button at index 6, Left from 0 leads
                // to 6 and Right from 6 leads to 0.
                if (msg->wParam == VK_LEFT) {
                    current = current <= 0 ? last : current - 1;
                } else {
                    current = current >= last ? 0 : current + 1;
                }
                // Arriving at the plug-in's own button leaves its menu open; arriving at another
                // one cancels it. The key is swallowed in both cases, so the menu does not act on
                // it as well.
                if (current != last) PostMessageW(menuBar, WM_CANCELMODE, 0, 0);
                return 1;
            default:
                break;
        }
    } else if (msg->message == WM_MOUSEMOVE || msg->message == WM_LBUTTONDOWN) {
        POINT point = msg->pt;
        // The message carries screen coordinates, while TB_HITTEST wants them relative to the
        // toolbar. A point on no button gives a negative index, which the range test below drops.
        ScreenToClient(menuBar, &point);
        auto hit = static_cast<int>(SendMessageW(menuBar, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&point)));
        // Two things close the menu: moving to a different button and clicking the current one.
        // With 6 current, a move onto 3 makes 3 current and cancels; a move within 6 does nothing,
        // so small movements do not close the menu.
        if (hit >= 0 && hit <= last &&
            ((msg->message == WM_MOUSEMOVE && hit != current) || (msg->message == WM_LBUTTONDOWN && hit == current))) {
            current = hit;
            SendMessageW(menuBar, WM_CANCELMODE, 0, 0);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// The message view
// ---------------------------------------------------------------------------------------------
LRESULT CALLBACK SysListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    if (!handler) {
        Log(2, "SysListProc", "SysListProc: No GUI object property associated with the window");
        return PassOn(hwnd, message, wParam, lParam);
    }
    // Points to three numbers in the handler that SysListProc, ExplorerProc and ComposeWndProc
    // share. A click or a read command sets them to 1, 0, 0; the destruction of the attached
    // explorer window sets them to 1, 1, 0.
    int* selection = handler->Selection();
    switch (message) {
        case WM_DESTROY:
            // With the property gone, later messages to this list find no handler. The pointer
            // already fetched still serves for the release that follows.
            RemovePropW(hwnd, kAttachedGUIProperty);
            handler->ReleaseMessageList();
            break;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONUP:
            // A click may choose another message, so the selection state starts over and the
            // view's windows are attached before the list itself handles the click.
            selection[0] = 1;
            selection[1] = selection[2] = 0;
            handler->CaptureCount() = 0;
            handler->AttachExplorerProc(MAIN_WIN_TYPE);
            handler->SubClassMimeEditWindow();
            SendMessageW(hwnd, WM_TIMER, 0, 0);
            break;
        case WM_CAPTURECHANGED:
            // Counts capture changes since the click and stops at 2: 0 becomes 1, 1 becomes 2, and
            // 2 stays.
            if (selection[0] == 1) handler->CaptureCount() = handler->CaptureCount() == 0 ? 1 : 2;
            break;
        default:
            // Picks up a replaced explorer window. ExplorerProc leaves 1, 1 and a cleared attached
            // flag when the old one is destroyed, and the next message to the list that has no
            // case above attaches the new one. During a decryption this is put off.
            if (!handler->IsDecrypting() && selection[0] == 1 && selection[1] == 1 && !handler->IsExplorerAttached()) {
                handler->AttachExplorerProc(MAIN_WIN_TYPE);
                handler->SubClassMimeEditWindow();
            }
            break;
    }
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK OEMsgViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The pointer is tested before the code is read from it. The decryption is invoked first; the
    // notification still goes on to Outlook Express afterwards.
    if (message == WM_NOTIFY && lParam && reinterpret_cast<const NMHDR*>(lParam)->code == kPreviewNotification) {
        if (KrGUIHandler* handler = KrHandlerOf(hwnd)) handler->InvokeDecryptionInPreviewPane();
    }
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK OEInfoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        // The handler is fetched before the property is removed, since afterwards the window no
        // longer leads to it.
        if (KrGUIHandler* handler = KrHandlerOf(hwnd)) {
            handler->ResetDecryptionInfoProp();
            handler->ForgetInfoWindow();
        }
        RemovePropW(hwnd, kAttachedGUIProperty);
    }
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK ExplorerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    if (message == WM_DESTROY) {
        // The handler may already be attached to a newer explorer window. The late destruction of
        // an old one must then leave the shared state alone, and just the window's own record is
        // deleted.
        if (handler && handler->Explorer() == hwnd) {
            int* selection = handler->Selection();
            // These values, with the attached flag cleared below, are what SysListProc waits for
            // before attaching the next explorer window.
            selection[0] = selection[1] = 1;
            selection[2] = 0;
            handler->SetExplorerAttached(false);
            if (handler->WindowType() == COMPOSE_WIN_TYPE && handler->NoteKind() == kNoteRead &&
                handler->IsSecureMessageWindow())
                handler->ResetOEEnvelopeWindow();
            // If the record has already left the window by the time of the delete below,
            // RemovePropW gives null there, and deleting null does nothing.
            handler->ResetDecryptionInfoProp();
            handler->ResetExplorer();
        }
        // Whatever forgot this window first, its record goes with it.
        delete static_cast<DecryptStatus*>(RemovePropW(hwnd, kDecryptionInfoProperty));
    } else if (message == WM_SIZE && handler && handler->WindowType() == MAIN_WIN_TYPE) {
        // Outlook Express lays out its view first, so that the signer button is placed by the new
        // size. The handler is then looked up again, because it may have gone while the message
        // was passed on.
        LRESULT result = PassOn(hwnd, message, wParam, lParam);
        if (KrGUIHandler* again = KrHandlerOf(hwnd)) {
            if (again->IsPaperClipBarShown()) {
                again->MoveSignerButton();
            } else if (again->SignerWindow()) {
                ShowWindow(again->SignerWindow(), SW_HIDE);
            }
        }
        return result;
    }
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK OEMimeEditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (KrGUIHandler* handler = KrHandlerOf(hwnd)) {
        if (message == WM_COMMAND && LOWORD(wParam) == kSignerButtonId) {
            handler->ShowSignerDialog();
        } else if (ChildCreated(message, wParam)) {
            // A new child may be a further bar that takes up room in the view, so its presence is
            // determined anew and the signer button moved if there is one.
            handler->SetOtherBarPresent(handler->IsOtherBarAdded(hwnd));
            if (handler->OtherBarPresent()) handler->MoveSignerButton();
        }
    }
    return PassOn(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK PaperClipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    if (!handler) {
        Log(2, "PaperClipProc", "PaperClipProc: No GUI object associated with the window");
        return PassOn(hwnd, message, wParam, lParam);
    }
    // Only the menu's messages and the clicks are the plug-in's: every other message (showing,
    // painting, destroying the button) stays Outlook Express's, so that hiding the button here
    // cannot come back here.
    const bool own =
        message == WM_MEASUREITEM || message == WM_DRAWITEM || message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN;
    if (!own || !handler->IsSecureMessageWindow()) return PassOn(hwnd, message, wParam, lParam);
    std::vector<std::u16string> paths;
    // If the files cannot be read, the message is swallowed, so Outlook Express's own paper-clip
    // menu does not open for a secure message.
    if (!handler->GetDecryptedAttachmentsFromWndProp(paths)) {
        Log(2, "PaperClipProc", "PaperClipProc: GetDecryptedAttachmentsFromWndProp failed");
        return 0;
    }
    if (paths.empty()) {
        ShowWindow(hwnd, SW_HIDE);
        return 0;
    }
    switch (message) {
        case WM_MEASUREITEM: {
            auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
            // Menu items are measured and drawn by the window that owns the menu, here the button.
            // The item data is the ClipItem address given to AppendMenuW; a request without it
            // goes to the old procedure.
            if (!measure || measure->CtlType != ODT_MENU || !measure->itemData) break;
            const auto* item = reinterpret_cast<const ClipItem*>(measure->itemData);
            SIZE size{};
            KrOEUtility::GetDimensionsOfTextInPixels(hwnd, item->text, size);
            // The width is held between 0 and 200: a text of 120 pixels keeps 120, one of 350 gets
            // 200. The lower bound comes before the cast, as a negative number would turn into a
            // huge unsigned one.
            measure->itemWidth = std::min(static_cast<UINT>(std::max<LONG>(size.cx, 0)), kMenuItemWidthLimit);
            measure->itemHeight = kMenuItemHeight;
            return 1;
        }
        case WM_DRAWITEM: {
            auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            if (!draw || draw->CtlType != ODT_MENU || !draw->itemData) break;
            const auto* item = reinterpret_cast<const ClipItem*>(draw->itemData);
            bool selected = (draw->itemState & ODS_SELECTED) != 0;
            FillRect(draw->hDC, &draw->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
            SetTextColor(draw->hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
            const int iconSize = GetSystemMetrics(SM_CXSMICON);
            DrawIconEx(draw->hDC, draw->rcItem.left, draw->rcItem.top, item->icon, iconSize, iconSize, 0, nullptr,
                       DI_NORMAL);
            // The text starts 5 pixels after the icon, so with an icon 16 wide it begins 21 pixels
            // from the item's left edge.
            RECT text = draw->rcItem;
            text.left += iconSize + 5;
            DrawTextW(draw->hDC, item->text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER);
            break;
        }
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN: {
            HMENU menu = CreatePopupMenu();
            if (!menu) {
                Log(2, "PaperClipProc",
                    FormatString("PaperClipProc: CreatePopupMenu failed with error code %lu",
                                 static_cast<unsigned long>(GetLastError())));
                return 0;
            }
            // The menu keeps pointers to these elements, so the vector gets its full size before
            // the first address is taken; growing it later could move them. It has to live until
            // the menu is destroyed.
            std::vector<ClipItem> items(paths.size());
            for (std::size_t i = 0; i < paths.size(); ++i) {
                SHFILEINFOW info{};
                // With SHGFI_USEFILEATTRIBUTES the shell goes by the path and the given attributes
                // without opening the file. A file that fails gets no item but keeps its index: if
                // the second of three fails, the ids are 7000 and 7002, and both still lead to the
                // right path.
                if (!SHGetFileInfoW(paths[i].c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                                    SHGFI_DISPLAYNAME | SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)) {
                    Log(2, "PaperClipProc", "PaperClipProc: SHGetFileInfoW failed");
                    continue;
                }
                items[i].text = info.szDisplayName;
                items[i].icon = info.hIcon;
                DWORD size = 0;
                if (KrOEUtility::KrGetFileSize(paths[i], size)) items[i].text += KrOEUtility::FormatFileSize(size);
                if (!AppendMenuW(menu, MF_OWNERDRAW, kFirstAttachmentItem + i, reinterpret_cast<LPCWSTR>(&items[i])))
                    Log(2, "PaperClipProc", "PaperClipProc: AppendMenu failed");
            }
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, kSaveAllItem, kroe::LoadText(kroe::IDS_SAVE_ATTACHMENTS_ITEM).c_str());
            POINT at = Cursor();
            // TPM_RETURNCMD makes the call wait and return the chosen id instead of sending a
            // command. A dismissed menu gives 0, which fits neither branch below.
            auto chosen =
                static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN, at.x, at.y, 0, hwnd, nullptr));
            DestroyMenu(menu);
            // The icons from SHGetFileInfoW belong to the caller. They are destroyed after the
            // menu, whose drawing uses them; entries whose query failed have none.
            for (const ClipItem& item : items)
                if (item.icon) DestroyIcon(item.icon);
            // The lower bound is tested before the subtraction, because in unsigned arithmetic 0
            // minus 7000 would wrap to a large number.
            if (chosen == kSaveAllItem) {
                KrAttachmentHandler::SaveDecryptedAttachments(paths);
            } else if (chosen >= kFirstAttachmentItem && chosen - kFirstAttachmentItem < paths.size()) {
                KrOEUtility::OpenFile(paths[chosen - kFirstAttachmentItem], handler->AttachedWindow());
            }
            return 0;
        }
        default:
            break;
    }
    return PassOn(hwnd, message, wParam, lParam);
}

// Adds nothing to the old procedure: the toolbar's messages go straight on.
LRESULT CALLBACK SignerButtonToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PassOn(hwnd, message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// The note windows
// ---------------------------------------------------------------------------------------------
LRESULT CALLBACK ComposeWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!GetPropW(hwnd, kOldProcProperty))
        Log(2, "ComposeWndProc", FormatString("ComposeWndProc: HWND %p old proc null", static_cast<void*>(hwnd)));
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    // Runs before the message is handled, at every message but WM_DESTROY, and so must bear being
    // repeated.
    if (message != WM_DESTROY && handler) handler->SubClassAndCustomizeOEEnvelopeWindow();
    if (message == WM_CREATE) {
        // Outlook Express builds the note first, so that its windows exist when the plug-in adds
        // its own controls. A handler already attached is kept; a new one starts as not decrypted,
        // which WM_NOTIFY relies on.
        LRESULT result = PassOn(hwnd, message, wParam, lParam);
        if (!KrHandlerOf(hwnd)) {
            handler = kroe::CreateHandler(hwnd);
            handler->SetDecrypted(false);
        }
        KrHandlerOf(hwnd)->CreateMainWindowGUI(hwnd, COMPOSE_WIN_TYPE);
        return result;
    }
    if (message == WM_DESTROY) {
        if (!KillTimer(hwnd, WATCH_TOOLBAR_TIMER))
            Log(4, "ComposeWndProc",
                FormatString("ComposeWndProc: KillTimer failed: %lu", static_cast<unsigned long>(GetLastError())));
        // Ends the handler's life before the old procedure sees the message, so this branch
        // returns at once and the code below cannot reach the released pointer.
        if (handler) kroe::ReleaseHandler(handler);
        return PassOn(hwnd, message, wParam, lParam);
    }
    if (handler) {
        try {
            switch (message) {
                case WM_SIZE: {
                    if (handler->IsComposeWrite()) break;
                    LRESULT result = PassOn(hwnd, message, wParam, lParam);
                    KrGUIHandler* again = KrHandlerOf(hwnd);
                    if (again && again->IsDecrypted()) {
                        again->MoveSignerButton();
                        std::vector<std::u16string> paths;
                        // An unreadable attachment list is treated like an empty one: the list
                        // window is hidden if it exists.
                        if ((!again->GetDecryptedAttachmentsFromWndProp(paths) || paths.empty()) &&
                            again->AttachmentList())
                            ShowWindow(again->AttachmentList(), SW_HIDE);
                    }
                    return result;
                }
                case WM_PAINT:
                    // Tested at each paint, so bars that come into being after the window lose the
                    // secure buttons too.
                    if (!handler->IsAttachedWndEmailComposeWnd()) {
                        // A news posting goes out in clear only.
                        if (handler->Toolbar())
                            SendMessageW(handler->Toolbar(), TB_HIDEBUTTON, kSendSecureCommand, MAKELPARAM(TRUE, 0));
                        if (handler->MenuBar())
                            SendMessageW(handler->MenuBar(), TB_HIDEBUTTON, kMenuButtonCommand, MAKELPARAM(TRUE, 0));
                    }
                    if (handler->IsDecrypted()) handler->HandleAttachmentsInForwardSecureComposeWnd(hwnd);
                    break;
                case WM_CLOSE:
                    // Applies to a secure note opened for reading; one being written keeps its
                    // envelope as it is. The explorer window is let go in both cases, while the
                    // handler still exists.
                    if (handler->IsSecureMessageWindow() && !handler->IsComposeWrite())
                        handler->ResetOEEnvelopeWindow();
                    handler->ResetExplorer();
                    break;
                case WM_NOTIFY:
                    // Notifications arrive in great number. The two flags let one of them start
                    // the decryption, once the controls exist, and hold back the later ones until
                    // a read command clears the flags.
                    if (handler->IsGUICreated() && !handler->IsDecrypted() && !handler->IsDecrypting()) {
                        handler->AttachExplorerProc(COMPOSE_WIN_TYPE);
                        KrDecryptionController controller(kroe::Utility(), handler);
                        controller.DecryptMessage(COMPOSE_WIN_TYPE);
                        handler->SetDecrypting(true);
                    }
                    break;
                case WM_COMMAND: {
                    const int command = LOWORD(wParam);
                    if (command == kFileMenuSendSecureCommand) {
                        // The high word and lParam are kept, so the rebar's side still sees where
                        // the command came from.
                        SendMessageW(handler->Rebar(), WM_COMMAND, MAKEWPARAM(kSendSecureCommand, HIWORD(wParam)),
                                     lParam);
                        return 0;
                    }
                    if (std::find(std::begin(kReadCommands), std::end(kReadCommands), command) !=
                            std::end(kReadCommands) &&
                        !handler->IsComposeWrite()) {
                        // The note is about to show something else, so what belongs to the present
                        // message is dropped first. The command itself is then passed on below.
                        handler->RemoveVMessage();
                        int* selection = handler->Selection();
                        selection[0] = 1;
                        selection[1] = selection[2] = 0;
                        handler->CaptureCount() = 0;
                        handler->SetDecrypted(false);
                        handler->SetDecrypting(false);
                    } else if (command == kSendLaterCommand || command == kOESendCommand) {
                        // From the menu or an accelerator; a control's command (the plug-in's own
                        // Send among them) goes through unchecked.
                        bool menuOrAccelerator = (HIWORD(wParam) == 0 && lParam == 0) || HIWORD(wParam) == 1;
                        // A refusal swallows the command and the note stays open. A toolbar
                        // button's command has high word 0 but its window in lParam, so it counts
                        // as a control and is not checked here.
                        if (menuOrAccelerator && !kroe::CheckInsecureSend(handler)) return 0;
                    } else if (command == kSaveAttachmentsCommand && handler->IsSecureMessageWindow() &&
                               !kroe::IsSaveAttachmentsRequested()) {
                        SaveDecryptedAttachmentsOf(handler);
                        return 0;
                    }
                    break;
                }
                case WM_INITMENUPOPUP:
                    // WM_MENUSELECT sets the flag when the File menu is highlighted, before that
                    // menu opens. Keeping its handle prevents a second insertion at the next
                    // opening. Position 2 counts from zero, so the item becomes the third.
                    if (!handler->FileMenu() && handler->FileMenuFlag()) {
                        handler->FileMenu() = reinterpret_cast<HMENU>(wParam);
                        InsertMenuW(handler->FileMenu(), 2, MF_BYPOSITION | MF_STRING, kFileMenuSendSecureCommand,
                                    kroe::LoadText(kroe::IDS_SEND_SECURE, 200).c_str());
                    }
                    break;
                case WM_MENUSELECT:
                    // The low word is a submenu's index when MF_POPUP is set, and a command id
                    // otherwise, so the flag must be tested before the word is used as a position.
                    handler->FileMenuFlag() =
                        (HIWORD(wParam) & MF_POPUP) &&
                        handler->IsFileMenuOfEmailComposeWnd(LOWORD(wParam), reinterpret_cast<HMENU>(lParam));
                    break;
                default:
                    break;
            }
        } catch (...) {
            Log(2, "ComposeWndProc", "ComposeWndProc: Some exception thrown");
        }
    }
    // The old procedure goes first; the File menu's third item is enabled afterwards, so it stays
    // usable even if that procedure has greyed it.
    LRESULT result = PassOn(hwnd, message, wParam, lParam);
    // The message may have closed the window and its handler with it.
    if (KrGUIHandler* again = KrHandlerOf(hwnd); again && again->FileMenu())
        EnableMenuItem(again->FileMenu(), 2, MF_BYPOSITION | MF_ENABLED);
    return result;
}

LRESULT CALLBACK OEEnvelopeWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    KrGUIHandler* handler = KrHandlerOf(hwnd);
    if (!handler) {
        Log(2, "OEEnvelopeWndProc",
            "OEEnvelopeWndProc: No GUI object associated with the window. Calling CallWindowProc and returning w/o "
            "any processing");
        return PassOn(hwnd, message, wParam, lParam);
    }
    switch (message) {
        case WM_DESTROY:
            RemovePropW(hwnd, kAttachedGUIProperty);
            break;
        case WM_CONTEXTMENU:
            // For a secure message Outlook Express's context menu is held back; the attachment
            // list gets the plug-in's own menu through NM_RCLICK below.
            if (handler->IsSecureMessageWindow()) return 0;
            break;
        case WM_COMMAND:
            if (LOWORD(wParam) == kSignerButtonId) handler->ShowSignerDialog();
            break;
        case WM_PARENTNOTIFY:
            if (LOWORD(wParam) == WM_CREATE) {
                handler->SetOtherBarPresent(handler->IsOtherBarAdded(hwnd));
                if (handler->OtherBarPresent()) handler->MoveSignerButton();
            }
            break;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (!header || header->idFrom != static_cast<UINT_PTR>(kSuiteAttachmentListId) ||
                !handler->IsSecureMessageWindow())
                break;
            HWND list = header->hwndFrom;
            auto selected = SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0);
            // The mark is a row of the list, or -1 without one. It serves below as an index into
            // the paths, so the rows and the paths must be in the same order.
            auto mark = static_cast<int>(SendMessageW(list, LVM_GETSELECTIONMARK, 0, 0));
            std::vector<std::u16string> paths;
            // The paths are fetched once a command needs them, so opening and dismissing the menu
            // does not read them.
            auto attachments = [&]() {
                if (handler->GetDecryptedAttachmentsFromWndProp(paths)) return true;
                Log(2, "OEEnvelopeWndProc", "OEEnvelopeWndProc: GetDecryptedAttachmentsFromWndProp failed");
                return false;
            };
            const bool marked = mark >= 0;
            if (header->code == NM_RCLICK) {
                HMENU menu = CreatePopupMenu();
                if (!menu) {
                    Log(2, "OEEnvelopeWndProc",
                        FormatString("OEEnvelopeWndProc: CreatePopupMenu failed with error code %lu",
                                     static_cast<unsigned long>(GetLastError())));
                    break;
                }
                // Open, Print and Save As work on one file and are greyed without a selection.
                // Save All takes the whole list and stays available.
                const UINT noSelection = selected > 0 ? MF_STRING : MF_STRING | MF_GRAYED;
                AppendMenuW(menu, noSelection, kOpenItem, kroe::LoadText(kroe::IDS_ATTACHMENT_OPEN).c_str());
                AppendMenuW(menu, noSelection, kPrintItem, kroe::LoadText(kroe::IDS_ATTACHMENT_PRINT).c_str());
                AppendMenuW(menu, noSelection, kSaveAsItem, kroe::LoadText(kroe::IDS_ATTACHMENT_SAVE_AS).c_str());
                AppendMenuW(menu, MF_STRING, kSaveAllAttachmentsItem,
                            kroe::LoadText(kroe::IDS_ATTACHMENT_SAVE_ALL).c_str());
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                // Add and Remove are shown but greyed for good: a decrypted message's files cannot
                // be changed from here, and no branch below handles their ids.
                AppendMenuW(menu, MF_STRING | MF_GRAYED, kAddItem, kroe::LoadText(kroe::IDS_ATTACHMENT_ADD).c_str());
                AppendMenuW(menu, MF_STRING | MF_GRAYED, kRemoveItem,
                            kroe::LoadText(kroe::IDS_ATTACHMENT_REMOVE).c_str());
                // The default is given by position, so Open, the first item, appears as the one a
                // double click performs.
                SetMenuDefaultItem(menu, 0, TRUE);
                POINT at = Cursor();
                auto chosen = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, 0, hwnd, nullptr));
                DestroyMenu(menu);
                if (!chosen) break;
                if (!attachments()) return PassOn(hwnd, message, wParam, lParam);
                // One attachment's command does nothing when the mark lies outside the files.
                const bool one = marked && static_cast<std::size_t>(mark) < paths.size();
                // With three files, marks 0 to 2 are accepted and 3 is not. Such a mark can occur
                // when the list and the files differ in number.
                if (chosen == kOpenItem && one) {
                    KrOEUtility::OpenFile(paths[static_cast<std::size_t>(mark)], handler->AttachedWindow());
                } else if (chosen == kPrintItem && one) {
                    KrOEUtility::SmartShellExecuteW(paths[static_cast<std::size_t>(mark)], u"print");
                } else if (chosen == kSaveAsItem && one) {
                    KrAttachmentHandler::SaveAttachment(hwnd, paths[static_cast<std::size_t>(mark)]);
                } else if (chosen == kSaveAllAttachmentsItem) {
                    KrAttachmentHandler::SaveDecryptedAttachments(paths);
                }
            } else if (header->code == NM_DBLCLK && selected > 0) {
                // A double click takes the same way as the menu's Open, including the bounds test
                // on the mark; if the files cannot be read, the notification goes to the old
                // procedure.
                if (!attachments()) return PassOn(hwnd, message, wParam, lParam);
                if (marked && static_cast<std::size_t>(mark) < paths.size())
                    KrOEUtility::OpenFile(paths[static_cast<std::size_t>(mark)], handler->AttachedWindow());
            }
            break;
        }
        default:
            break;
    }
    return PassOn(hwnd, message, wParam, lParam);
}
