/*
 * Finds the child windows of one attached Outlook Express window by class name, reads their
 * fields, hangs window procedures on them and adds the plug-in's two toolbar buttons.
 * CreateMainWindowGUI comes first: it records the window, its bars and its kind, which the later
 * steps read. InitializeGUI and AttachExplorerProc then fill the envelope and body handles, and
 * the field readers and GetMessageText work from those stored handles without searching for them.
 * Subclassed windows carry a property that leads back to the handler, so DestroyWindow has to take
 * those properties off before the handler goes away.
 */
#include "KrGUIHandler.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "KrPluginUI.h"
#include "KrWndUtils.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/core_library.h"
#include "platform/oleacc.h"
#include "platform/ui_controls.h"
#include "platform/ui_menus.h"
#include "platform/ui_propsheet.h"

namespace {

constexpr char kChannel[] = "KROE.KrGUIHandler";
constexpr char16_t kToolbarClass[] = u"ToolbarWindow32";
constexpr char16_t kEnvelopeClass[] = u"OE_Envelope";

// A null parent has to stop here, because FindWindowExW would take it as the desktop and search
// top-level windows of other programs. This lets callers chain lookups and test just the last
// result. With `after` given, the search starts at the sibling that follows it in z-order.
HWND Find(HWND parent, const char16_t* className, HWND after = nullptr)
{
    return parent ? FindWindowExW(parent, after, className, nullptr) : nullptr;
}

std::u16string WindowText(HWND window, int limit)
{
    // The limit counts the terminator, so 1024 yields at most 1023 characters and longer text is
    // cut without notice. A null window, a failed call and an empty field all give an empty
    // string.
    std::vector<char16_t> buffer(static_cast<std::size_t>(limit));
    int n = window ? GetWindowTextW(window, buffer.data(), limit) : 0;
    return std::u16string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

int Top(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r.top;
}

// The text for a toolbar's string pool: ANSI, ended by an empty string.
std::string PoolText(const std::u16string& text)
{
    // The pushed null ends the text and the one c_str() supplies ends the pool: "Hi" reaches the
    // toolbar as H, i, 0, 0. Without the second null, TB_ADDSTRINGA would read on past the buffer
    // for more strings.
    std::string narrow = KrBase::AStringFromW(text);
    narrow.push_back('\0');
    return narrow;
}

}  // namespace

KrGUIHandler::KrGUIHandler(std::shared_ptr<KrOEUtility> utility, KrPluginUI* pluginUI, HWND attached)
    : utility_(std::move(utility)), pluginUI_(pluginUI)
{
    try {
        htmlObjectMessage_ = RegisterWindowMessageW(u"WM_HTML_GETOBJECT");
        // Only the system's own module: a library of that name elsewhere on the search path
        // must never be loaded into Outlook Express.
        accessibility_ = LoadLibraryExW(u"OLEACC.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!accessibility_) {
            Log(2, "KrGUIHandler::KrGUIHandler",
                FormatString("LoadLibrary(OLEACC.DLL) failed: %lu", static_cast<unsigned long>(GetLastError())));
        } else {
            // The pointer is good just as long as the module stays loaded. If either step fails,
            // the handler still works, but GetMessageText can then deliver a plain-text body and
            // no HTML one.
            objectFromLresult_ =
                reinterpret_cast<LPFNOBJECTFROMLRESULT>(GetProcAddress(accessibility_, "ObjectFromLresult"));
            if (!objectFromLresult_) Log(2, "KrGUIHandler::KrGUIHandler", "GetProcAddress(ObjectFromLresult) failed");
        }
    } catch (...) {
        Log(2, "KrGUIHandler::KrGUIHandler", "KrGUIHandler: Some exception thrown");
    }
    attached_ = attached;
}

KrGUIHandler::~KrGUIHandler()
{
    // DestroyWindow nulls accessibility_ after freeing it, so the library is released once whether
    // or not that method ran first.
    if (accessibility_) FreeLibrary(accessibility_);
}

void KrGUIHandler::Log(int level, const char* function, const std::string& text) const
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

std::u16string KrGUIHandler::RichEditClass() const
{
    // FindWindowExW needs the exact class name, and the envelope fields have a different one on
    // this pair of versions. Without a utility object the newer class is assumed.
    return utility_ && utility_->WindowsVersion() == 4 && utility_->OEVersion() == 5 ? u"RichEdit" : u"RichEdit20W";
}

void KrGUIHandler::CreateMainWindowGUI(HWND window, int windowType)
{
    try {
        // On later calls the bars are already known, so just the menu button is put back if the
        // menu bar has lost it.
        if (guiCreated_) {
            AddMenuToolbarButtonCore();
            return;
        }
        // The toolbars lie at SizableRebar, ReBarWindow32, ToolbarWindow32. At least two must
        // exist before anything is stored, so a half-built window leaves guiCreated_ false and a
        // later call can try again.
        HWND sizable = Find(window, u"SizableRebar");
        HWND rebar = Find(sizable, u"ReBarWindow32");
        HWND toolbar = Find(rebar, kToolbarClass);
        HWND second = toolbar ? Find(rebar, kToolbarClass, toolbar) : nullptr;
        if (!second) {
            Log(2, "KrGUIHandler::CreateMainWindowGUI",
                FormatString("CreateMainWindowGUI: FindWindowEx failed with error code: %lu",
                             static_cast<unsigned long>(GetLastError())));
            return;
        }
        // The last toolbar in the rebar is taken as the menu bar and the first as the button bar.
        // With three toolbars, the first becomes toolbar_ and the third menuBar_.
        HWND menuBar = second;
        while (HWND next = Find(rebar, kToolbarClass, menuBar)) menuBar = next;
        if (windowType == COMPOSE_WIN_TYPE) {
            HWND envelope = Find(window, kEnvelopeClass);
            if (!envelope) return;  // not built yet: a later call adds the controls
            // A note being written has a sender combo box in its envelope, while one being read
            // does not. AddToolbarButton depends on this choice, so it must be made before the
            // buttons are added.
            noteKind_ = Find(envelope, u"ComboBox") ? kNoteWrite : kNoteRead;
        }
        attached_ = window;
        menuBar_ = menuBar;
        toolbar_ = toolbar;
        rebar_ = rebar;
        windowType_ = windowType;
        AddMenuToolbarButton();
        if (windowType == COMPOSE_WIN_TYPE) AddToolbarButton();
        guiCreated_ = true;
    } catch (...) {
        Log(2, "KrGUIHandler::CreateMainWindowGUI", "CreateMainWindowGUI: Some exception thrown");
    }
}

void KrGUIHandler::InitializeGUI()
{
    // These must be cleared first: FindOEEnvelopeWindows returns at once while envelope_ is set,
    // and it leaves later fields untouched when an earlier one is missing. Stale handles would
    // otherwise survive a rebuilt envelope.
    envelope_ = attachmentList_ = toField_ = ccField_ = bccField_ = subjectField_ = senderField_ = nullptr;
    FindOEEnvelopeWindows();
    ShuffleWindows();
    explorer_ = FindExplorerWindow(attached_, 2);
}

void KrGUIHandler::FindOEEnvelopeWindows()
{
    if (envelope_) return;
    envelope_ = Find(attached_, kEnvelopeClass);
    if (!envelope_) return;
    attachmentList_ = Find(envelope_, u"SysListView32");
    std::u16string cls = RichEditClass();
    // Each search starts after the field found before it, so the names are given by z-order alone
    // and may be wrong until ShuffleWindows has run. A missing field ends the chain, and the
    // subject is then not looked up.
    if ((toField_ = Find(envelope_, cls.c_str())) && (ccField_ = Find(envelope_, cls.c_str(), toField_)) &&
        (bccField_ = Find(envelope_, cls.c_str(), ccField_)))
        subjectField_ = Find(envelope_, cls.c_str(), bccField_);
    senderField_ = Find(envelope_, u"ComboBox");
}

void KrGUIHandler::ShuffleWindows()
{
    if (!toField_ || !ccField_ || !bccField_) return;
    std::array<HWND, 3> fields{toField_, ccField_, bccField_};
    if (!IsWindowVisible(fields[0])) {
        // A hidden first field is Bcc, wherever it lies.
        bccField_ = fields[0];
        // With Bcc settled, the upper of the other two is To. At tops 40 and 20, fields[2] becomes
        // To and fields[1] Cc.
        bool secondUpper = Top(fields[1]) <= Top(fields[2]);
        toField_ = secondUpper ? fields[1] : fields[2];
        ccField_ = secondUpper ? fields[2] : fields[1];
        return;
    }
    // With the first field visible, position from the top decides: tops 60, 20 and 40 make the
    // second field To, the third Cc and the first Bcc. The stable sort keeps the z-order for equal
    // tops.
    std::stable_sort(fields.begin(), fields.end(), [](HWND a, HWND b) { return Top(a) < Top(b); });
    toField_ = fields[0];
    ccField_ = fields[1];
    bccField_ = fields[2];
}

HWND KrGUIHandler::FindExplorerWindow(HWND parent, int mode)
{
    // SubclassOEInfoWindow returns early while this handle is set, so clearing it makes the next
    // call search again beside the current body.
    infoWindow_ = nullptr;
    HWND from = parent;
    // Mode 1 starts from the preview pane inside the main window, while other modes expect the
    // document host directly under the parent. The result is just returned: storing it in
    // explorer_ is left to the caller.
    if (mode == 1) {
        from = Find(parent, u"Outlook Express Message View");
        if (!from) {
            Log(2, "KrGUIHandler::FindExplorerWindow", "FindExplorerWindow: Outlook Express Message View not found");
            return nullptr;
        }
    }
    HWND host = Find(from, u"ME_DocHost");
    if (!host) {
        Log(2, "KrGUIHandler::FindExplorerWindow", "FindExplorerWindow: ME_DocHost not found");
        return nullptr;
    }
    // The host holds either the HTML editor or a rich edit for plain text. mimeEdit_ is set on the
    // HTML path alone, so after a plain-text body it keeps its earlier value.
    if (HWND server = Find(host, u"##MimeEdit_Server")) {
        mimeEdit_ = server;
        HWND body = Find(server, u"Internet Explorer_Server");
        if (!body) Log(2, "KrGUIHandler::FindExplorerWindow", "FindExplorerWindow: Internet Explorer_Server not found");
        return body;
    }
    HWND document = Find(host, u"RichEdDoc Class");
    HWND body = Find(document, u"RichEdit20W");
    if (!body) Log(2, "KrGUIHandler::FindExplorerWindow", "FindExplorerWindow: RichEdit20W not found");
    return body;
}

HWND KrGUIHandler::FindMessageListWindow(HWND mainWindow)
{
    try {
        messageView_ = Find(mainWindow, u"Outlook Express Message View");
        HWND holder = Find(messageView_, u"Outlook Express Message List");
        HWND list = Find(holder, u"ATL:SysListView32");
        if (!list) {
            Log(2, "KrGUIHandler::FindMessageListWindow",
                FormatString("FindMessageListWindow: FindWindowEx failed with error code: %lu",
                             static_cast<unsigned long>(GetLastError())));
            return nullptr;
        }
        // A list that is being destroyed can still turn up in a search. Refusing the released
        // handle keeps it from being subclassed again on its way out.
        if (list == releasedMessageList_) return nullptr;
        messageList_ = list;
        // The procedure is recorded just when none is stored yet. On a list that is already
        // subclassed, GWLP_WNDPROC would return the plug-in's own procedure and the real one would
        // be lost.
        if (!GetPropW(list, kOldProcProperty))
            SetPropW(list, kOldProcProperty, reinterpret_cast<HANDLE>(GetWindowLongPtrW(list, GWLP_WNDPROC)));
        SetPropW(list, kAttachedGUIProperty, this);
        // This must come before AttachExplorerProc, which may point explorer_ at another body. The
        // record on the old body could then no longer be reached through this handler.
        ResetDecryptionInfoProp();
        // AttachExplorerProc also returns false when the body is unchanged, but it sets
        // explorerAttached_ in that case. Both tests are therefore needed, and the list is given
        // up just when no body was ever attached.
        if (!AttachExplorerProc(1) && !explorerAttached_) {
            messageList_ = nullptr;
            return nullptr;
        }
        // The click tracking starts over with a selection pending, the body not ready and the step
        // at zero, so nothing carries over from an earlier list.
        selection_[0] = 1;
        selection_[1] = selection_[2] = 0;
        captureCount_ = 0;
        KrSubclassWindow(list, &SysListProc, this);
        return list;
    } catch (...) {
        Log(2, "KrGUIHandler::FindMessageListWindow", "FindMessageListWindow: Some exception thrown");
        return nullptr;
    }
}

HWND KrGUIHandler::FindAttachmentListWindow(HWND window)
{
    return Find(Find(window, kEnvelopeClass), u"SysListView32");
}

bool KrGUIHandler::IsAttachedWndEmailComposeWnd()
{
    HWND envelope = Find(attached_, kEnvelopeClass);
    if (!envelope) return false;
    // A news compose window has seven rich-edit fields.
    return KrGetNumChildrenWnds(envelope, u"RichEdit", false) != 7;
}

bool KrGUIHandler::IsFileMenuOfEmailComposeWnd(int itemIndex, HMENU menu)
{
    // The cheap tests run first, and a news note is ruled out here as well. After that, the menu
    // counts as File when its first item has the expected caption in the plug-in's own text
    // resources.
    if (itemIndex != 0 || noteKind_ != kNoteWrite || !IsAttachedWndEmailComposeWnd()) return false;
    char16_t text[256] = {};
    int n = GetMenuStringW(menu, 0, text, 256, MF_BYPOSITION);
    return n > 0 && std::u16string(text, static_cast<std::size_t>(n)) == kroe::LoadText(kroe::IDS_FILE_MENU);
}

bool KrGUIHandler::IsUserEditingMailSource()
{
    // The tab strip is a sibling of the body window. If it is hidden, absent or unreadable, the
    // answer is false; otherwise any selected tab whose caption differs from the Edit tab's counts
    // as source editing.
    HWND tabs = explorer_ ? Find(GetParent(explorer_), u"SysTabControl32") : nullptr;
    if (!tabs || !IsWindowVisible(tabs)) return false;
    char16_t text[51] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 51;
    auto selected = static_cast<WPARAM>(SendMessageW(tabs, TCM_GETCURSEL, 0, 0));
    if (!SendMessageW(tabs, TCM_GETITEMW, selected, reinterpret_cast<LPARAM>(&item))) return false;
    return std::u16string(text) != kroe::LoadText(kroe::IDS_EDIT_TAB);
}

bool KrGUIHandler::IsMessageWClassNameRichEditW()
{
    return explorer_ && KrBase::LoweredString(KrGetClassName(explorer_)) == u"richedit20w";
}

bool KrGUIHandler::IsHTMLFormattedMessage()
{
    if (!explorer_ || IsMessageWClassNameRichEditW()) return false;
    // The format bar shows just while a note is edited as HTML, so its visibility tells the
    // format. An HTML body window with a hidden bar therefore counts as not HTML formatted.
    HWND bar = Find(GetParent(explorer_), u"MimeEdit_FormatBar");
    return bar && IsWindowVisible(bar);
}

bool KrGUIHandler::IsOEActionInProgress()
{
    if (kroe::IsSaveAttachmentsRequested()) return true;
    return utility_ && (utility_->spellChecked == 1 || utility_->IsInsertInProgress());
}

std::u16string KrGUIHandler::GetSenderW()
{
    // The text is cut at the first blank, so "ann (Work)" gives "ann". A text that begins with a
    // blank gives an empty sender.
    std::u16string text = WindowText(senderField_, 1024);
    std::size_t blank = text.find(u' ');
    return blank == std::u16string::npos ? text : text.substr(0, blank);
}

std::u16string KrGUIHandler::GetSubjectW()
{
    return WindowText(subjectField_, 2048);
}

void KrGUIHandler::SetBlankSubject()
{
    // A single blank is written, so the field is no longer empty and GetSubjectW returns one space
    // afterwards.
    if (subjectField_) SetWindowTextW(subjectField_, u" ");
}

std::u16string KrGUIHandler::GetFromAddressW()
{
    // This is for notes being read. In a note being written, or in the main window, the result is
    // empty.
    if (windowType_ != COMPOSE_WIN_TYPE || noteKind_ == kNoteWrite) return {};
    HWND field = KrFindChildWindow(Find(attached_, kEnvelopeClass), u"RichEdit20W", 1005);
    if (!field) return {};
    std::u16string text;
    KrStreamOutText(field, text);
    // The address is what stands between the first "<" and the next ">". In "Ann <xyz>" these are
    // at 4 and 8, so three characters from position 5 are taken. Without both brackets the result
    // is empty.
    std::size_t open = text.find(u'<');
    if (open == std::u16string::npos) return {};
    std::size_t close = text.find(u'>', open);
    if (close == std::u16string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

bool KrGUIHandler::GetMessageText(IHTMLElement** body, HWND* richEdit)
{
    // Both outputs are cleared before anything can fail. On success at most one is set, and the
    // caller tells the format by which: a plain-text body returns true with a null element.
    if (body) *body = nullptr;
    if (richEdit) *richEdit = nullptr;
    try {
        if (!explorer_) return false;
        if (IsMessageWClassNameRichEditW()) {
            if (richEdit) *richEdit = explorer_;
            return true;
        }
        if (!accessibility_ || !objectFromLresult_) {
            Log(2, "KrGUIHandler::GetMessageText", "GetMessageText: ObjectFromLresult is not available");
            return false;
        }
        DWORD_PTR result = 0;
        // The HTML window answers this registered message with a value that ObjectFromLresult
        // turns into a document pointer. The one-second limit and SMTO_ABORTIFHUNG keep a hung
        // body window from blocking this thread for good.
        if (!SendMessageTimeoutW(explorer_, htmlObjectMessage_, 0, 0, SMTO_ABORTIFHUNG, 1000, &result)) {
            Log(2, "KrGUIHandler::GetMessageText",
                FormatString("GetMessageText: SendMessageTimeout failed: %lu",
                             static_cast<unsigned long>(GetLastError())));
            return false;
        }
        IHTMLDocument* document = nullptr;
        HRESULT hr =
            objectFromLresult_(static_cast<LRESULT>(result), IID_IHTMLDocument, 0, reinterpret_cast<void**>(&document));
        if (FAILED(hr) || !document) {
            Log(2, "KrGUIHandler::GetMessageText",
                FormatString("GetMessageText: ObjectFromLresult failed: 0x%08x", static_cast<unsigned>(hr)));
            return false;
        }
        IHTMLDocument2* document2 = nullptr;
        hr = document->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&document2));
        // Each interface holds its own reference, so the first can be released once the query is
        // done, whether it succeeded or not. The same holds for document2 after get_body.
        document->Release();
        if (FAILED(hr) || !document2) return false;
        IHTMLElement* element = nullptr;
        hr = document2->get_body(&element);
        document2->Release();
        if (FAILED(hr) || !element) return false;
        if (body) {
            *body = element;
        } else {
            // A caller that passes no element pointer just asks whether a body exists, so the
            // reference must be dropped here.
            element->Release();
        }
        return true;
    } catch (...) {
        Log(2, "KrGUIHandler::GetMessageText", "GetMessageText: Some exception thrown");
        return false;
    }
}

bool KrGUIHandler::IsSignButtonPressed()
{
    return toolbar_ && SendMessageW(toolbar_, TB_ISBUTTONCHECKED, kOESignCommand, 0) != 0;
}

bool KrGUIHandler::ClickCheckNames()
{
    // SendMessageW returns after the window has handled the command, so the caller may go on
    // straight afterwards. The result is true even without a window and says nothing about whether
    // the names were resolved.
    if (attached_) SendMessageW(attached_, WM_COMMAND, kOECheckNamesCommand, 0);
    return true;
}

bool KrGUIHandler::AttachExplorerProc(int mode)
{
    try {
        HWND body = FindExplorerWindow(attached_, mode);
        if (!body) return false;
        // In the main or preview window an unchanged body needs no new work, and false tells the
        // caller that nothing was newly attached. A compose window goes on, so its body is checked
        // again for the procedure.
        if (body == explorer_ && windowType_ != COMPOSE_WIN_TYPE) {
            explorerAttached_ = true;
            return false;
        }
        explorer_ = body;
        // Both tests guard against subclassing twice: the property shows that an old procedure is
        // stored, and the comparison catches a body that already runs ExplorerProc without it.
        if (!GetPropW(body, kOldProcProperty) &&
            GetWindowLongPtrW(body, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&ExplorerProc))
            KrSubclassWindow(body, &ExplorerProc, this);
        explorerAttached_ = true;
        return true;
    } catch (...) {
        Log(2, "KrGUIHandler::AttachExplorerProc", "AttachExplorerProc: Some exception thrown");
        return true;
    }
}

bool KrGUIHandler::SubclassOEMsgViewWnd()
{
    return messageView_ && KrSubclassWindow(messageView_, &OEMsgViewProc, this);
}

void KrGUIHandler::SubClassMimeEditWindow()
{
    // mimeEdit_ is filled by FindExplorerWindow, which InitializeGUI calls. It can still be null
    // afterwards when the body is plain text, hence the second test.
    if (!mimeEdit_) InitializeGUI();
    if (mimeEdit_ && !GetPropW(mimeEdit_, kAttachedGUIProperty)) KrSubclassWindow(mimeEdit_, &OEMimeEditProc, this);
}

void KrGUIHandler::SubclassOEInfoWindow()
{
    if (infoWindow_) return;
    HWND info = explorer_ ? Find(GetParent(explorer_), u"OE_InfoWindow") : nullptr;
    if (info && KrSubclassWindow(info, &OEInfoProc, this)) infoWindow_ = info;
}

void KrGUIHandler::ResetExplorer()
{
    // The property must go while the handle is still known. ResetDecryptionInfoProp also works
    // through explorer_, so a record that is to be freed must be freed before this call.
    if (explorer_ && GetPropW(explorer_, kAttachedGUIProperty)) RemovePropW(explorer_, kAttachedGUIProperty);
    explorer_ = nullptr;
}

bool KrGUIHandler::ResetDecryptionInfoProp()
{
    // RemovePropW hands back the record and takes it off the window in one step, so no freed
    // pointer stays behind. A body without a record gives null, which delete accepts.
    if (explorer_) delete static_cast<DecryptStatus*>(RemovePropW(explorer_, kDecryptionInfoProperty));
    return true;
}

// Despite its name this destroys no window: it detaches the handler from its windows and releases
// what it holds.
bool KrGUIHandler::DestroyWindow()
{
    try {
        for (HWND window : {menuBar_, rebar_, attached_}) {
            if (window && GetPropW(window, kAttachedGUIProperty)) RemovePropW(window, kAttachedGUIProperty);
        }
        // The children this handler subclassed hear of their own destruction only after the
        // handler is gone (a window's WM_DESTROY comes before its children's): none may still
        // name it, and the body's record goes with the handler.
        ResetDecryptionInfoProp();
        for (HWND window : {toolbar_, messageList_, messageView_, explorer_, mimeEdit_, infoWindow_, envelope_,
                            paperClip_, signerWindow_}) {
            // Handles may be dead by now, or the window may already belong to another handler.
            // Comparing the property with this handler leaves another one's link in place.
            if (window && IsWindow(window) && GetPropW(window, kAttachedGUIProperty) == this)
                RemovePropW(window, kAttachedGUIProperty);
        }
        // The function pointer leads into the library, so it is cleared before the library is
        // unloaded. GetMessageText then refuses an HTML body instead of calling into freed code.
        objectFromLresult_ = nullptr;
        if (accessibility_) FreeLibrary(accessibility_);
        accessibility_ = nullptr;
        attached_ = nullptr;
    } catch (...) {
        Log(2, "KrGUIHandler::DestroyWindow", "DestroyWindow: Some exception thrown");
    }
    return true;
}

bool KrGUIHandler::AddMenuToolbarButtonCore()
{
    if (!menuBar_) return false;
    // The button count also shows whether the button was added before. A main window's bar has 6
    // buttons, and adding one makes 7, so the next call finds no standard count and returns true
    // without a second button.
    auto count = static_cast<int>(SendMessageW(menuBar_, TB_BUTTONCOUNT, 0, 0));
    bool standard =
        windowType_ == MAIN_WIN_TYPE ? count == 6 : windowType_ == COMPOSE_WIN_TYPE && (count == 8 || count == 6);
    if (!standard) return true;  // the button is there already, or the bar is not Outlook Express's
    std::string caption = PoolText(kroe::LoadText(kroe::IDS_MENU_CAPTION, 200));
    LRESULT index = SendMessageW(menuBar_, TB_ADDSTRINGA, 0, reinterpret_cast<LPARAM>(caption.c_str()));
    if (index == -1) {
        Log(2, "KrGUIHandler::AddMenuToolbarButtonCore",
            "AddMenuToolbarButtonCore: Failed to add string 'Orvanta' to menu bar");
        return false;
    }
    TBBUTTON button{};
    button.iBitmap = -1;
    button.idCommand = kMenuButtonCommand;
    button.fsState = TBSTATE_ENABLED;
    button.fsStyle = BTNS_DROPDOWN;
    button.iString = index;
    if (!SendMessageW(menuBar_, TB_ADDBUTTONSA, 1, reinterpret_cast<LPARAM>(&button))) return false;
    // TB_SETCMDID takes a zero-based position, and the old count is exactly where the new last
    // button landed: with 6 buttons before, it is at index 6. menuButtonIndex_ keeps the same
    // number.
    SendMessageW(menuBar_, TB_SETCMDID, static_cast<WPARAM>(count), kMenuButtonCommand);
    menuButtonIndex_ = count;
    SendMessageW(menuBar_, TB_AUTOSIZE, 0, 0);
    InvalidateRect(menuBar_, nullptr, TRUE);
    UpdateWindow(menuBar_);
    return true;
}

bool KrGUIHandler::AddMenuToolbarButton()
{
    try {
        if (!AddMenuToolbarButtonCore()) return false;
        KrSubclassWindow(menuBar_, &MenuToolbarProc, this);
    } catch (...) {
        Log(2, "KrGUIHandler::AddMenuToolbarButton", "AddMenuToolbarButton: Some exception thrown");
    }
    return true;
}

bool KrGUIHandler::AddToolbarButton()
{
    // A note being read gets no Send Secure button; just its rebar is subclassed.
    if (noteKind_ == kNoteRead) {
        KrSubclassWindow(rebar_, &RebarProc, this);
        return true;
    }
    std::u16string caption = kroe::LoadText(kroe::IDS_SEND_SECURE, 200);
    std::string pool = PoolText(caption);
    LRESULT index = SendMessageW(toolbar_, TB_ADDSTRINGA, 0, reinterpret_cast<LPARAM>(pool.c_str()));
    if (index == -1) {
        Log(2, "KrGUIHandler::AddToolbarButton", "AddToolbarButton: Failed to add 'Send Secure' string");
        return false;
    }
    TBBUTTON button{};
    // The image index is copied from Outlook Express's own Send button, so both show the same
    // picture and no bitmap has to be added to the toolbar.
    button.iBitmap = static_cast<int>(SendMessageW(toolbar_, TB_GETBITMAP, kOESendCommand, 0));
    button.idCommand = kSendSecureCommand;
    button.fsState = TBSTATE_ENABLED;
    button.fsStyle = BTNS_AUTOSIZE | BTNS_SHOWTEXT;
    button.iString = index;
    // Position 1 puts the button before the one now at index 1, which makes it second from the
    // left. On failure the method leaves before the timer, the subclassing and composeWrite_, so
    // IsComposeWrite stays false.
    if (!SendMessageW(toolbar_, TB_INSERTBUTTONA, 1, reinterpret_cast<LPARAM>(&button))) {
        Log(2, "KrGUIHandler::AddToolbarButton", "AddToolbarButton: Failed to add button to toolbar");
        return false;
    }
    if (auto tooltip = reinterpret_cast<HWND>(SendMessageW(toolbar_, TB_GETTOOLTIPS, 0, 0))) {
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.hwnd = toolbar_;
        tool.uId = kSendSecureCommand;
        // The tooltip gets the wide caption, not the ANSI pool text, because the W message is
        // used. The caption lives until the method ends, longer than the synchronous call needs
        // it.
        tool.lpszText = caption.data();
        SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
        SendMessageW(toolbar_, TB_SETTOOLTIPS, reinterpret_cast<WPARAM>(tooltip), 0);
    }
    if (!SendMessageW(toolbar_, TB_ENABLEBUTTON, kSendSecureCommand, MAKELPARAM(TRUE, 0)))
        Log(2, "KrGUIHandler::AddToolbarButton", "AddToolbarButton: TB_ENABLEBUTTON failed");
    SetTimer(attached_, WATCH_TOOLBAR_TIMER, 100, nullptr);
    KrSubclassWindow(toolbar_, &ToolbarProc, this);
    composeWrite_ = true;
    KrSubclassWindow(rebar_, &RebarProc, this);
    return true;
}

bool KrGUIHandler::ShowMainGUI(const RECT& button, const RECT& menuBar)
{
    try {
        HMENU menu = CreatePopupMenu();
        if (!menu) return true;
        AppendMenuW(menu, MF_STRING, kMenuManager, kroe::LoadText(kroe::IDS_MENU_MANAGER).c_str());
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, kMenuAbout, kroe::LoadText(kroe::IDS_MENU_ABOUT).c_str());
        AppendMenuW(menu, MF_STRING, kMenuSupport, kroe::LoadText(kroe::IDS_MENU_SUPPORT).c_str());
        AppendMenuW(menu, MF_STRING, kMenuHelp, kroe::LoadText(kroe::IDS_MENU_HELP).c_str());
        // The handle is published while the menu is open, since TrackPopupMenu runs its own
        // message loop and the menu-bar procedure may ask for it meanwhile. The local copy is the
        // one destroyed, so ForgetPopupMenu during that loop does not leak the menu.
        popupMenu_ = menu;
        SendMessageW(menuBar_, TB_PRESSBUTTON, kMenuButtonCommand, MAKELPARAM(TRUE, 0));
        // The button's offset within the bar is added to the bar's position: left edges 300 and
        // 100 give x = 390, and a bottom of 22 with a top of 50 gives y = 52. TPM_RETURNCMD makes
        // the call return the chosen item's id, or 0 when the menu is dismissed.
        auto command =
            static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN, button.left + menuBar.left - 10,
                                             button.bottom + menuBar.top - 20, 0, menuBar_, nullptr));
        SendMessageW(menuBar_, TB_PRESSBUTTON, kMenuButtonCommand, MAKELPARAM(FALSE, 0));
        SetFocus(menuBar_);
        SetActiveWindow(menuBar_);
        popupMenu_ = nullptr;
        DestroyMenu(menu);
        if (!pluginUI_) return true;
        struct Choice {
            UINT command;
            int (*run)(KrPluginUI&, HWND);
            const char* name;
        };
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // can be static. A new menu item needs both an AppendMenuW call above and a row here.
        static const Choice choices[] = {
            {kMenuManager, [](KrPluginUI& ui, HWND) { return ui.ShowKeyManagerDlg(); }, "Key manager"},
            {kMenuAbout, [](KrPluginUI& ui, HWND) { return ui.ShowAboutDlg(); }, "About"},
            {kMenuSupport, [](KrPluginUI& ui, HWND) { return ui.ShowSupportDlg(); }, "Support"},
            {kMenuHelp, [](KrPluginUI& ui, HWND owner) { return ui.ShowHelpFile(owner); }, "Help"}};
        // Help that cannot be shown is told over the mail client's window whose menu was used.
        HWND top = GetAncestor(menuBar_, GA_ROOT);
        for (const Choice& c : choices) {
            // A dismissed menu gives 0, which matches no row, so nothing is run or logged.
            if (c.command != command) continue;
            bool launched = c.run(*pluginUI_, top ? top : menuBar_) != 0;
            Log(4, "KrGUIHandler::ShowMainGUI",
                FormatString(launched ? "ShowMainGUI: %s launched properly" : "ShowMainGUI: Launching of %s failed",
                             c.name));
        }
    } catch (...) {
        Log(2, "KrGUIHandler::ShowMainGUI", "ShowMainGUI: Some exception thrown");
    }
    return true;
}
