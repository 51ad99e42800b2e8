/*
 * Imitates Outlook Express's main and note windows with real windows of the same class names,
 * nested the same way. CreateMainWindow and CreateNoteWindow register the classes, build the child
 * trees and put procedures in front of the list views and menu bars. Commands that reach a note's
 * procedure then run modal dialogs, resolve names, switch the body to HTML or write the note into
 * the outbox folder. Documents, attachments, messages and read notes live in maps keyed by window
 * handle, and a window's entry goes with its WM_DESTROY. Four mutexes guard the shared state; no
 * code here takes one while it holds another.
 */
#include "oehost.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/html.h"
#include "platform/kernel.h"
#include "platform/oleacc.h"
#include "platform/registry.h"
#include "platform/ui_controls.h"
#include "platform/ui_propsheet.h"

namespace oehost {
namespace {

LRESULT CALLBACK PlainProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, m, wp, lp);
}

// The rebar hands its toolbars' commands to its top-level window, as Outlook Express's does.
LRESULT CALLBACK RebarClassProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_COMMAND) {
        // GetParent returns null for the ownerless windows Top makes, which ends the climb there.
        // A rebar without a parent falls through to DefWindowProcW, since sending the command to
        // itself would recurse without end.
        HWND top = hwnd;
        while (HWND parent = GetParent(top)) top = parent;
        if (top != hwnd) return SendMessageW(top, m, wp, lp);
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

// Where the main and note class procedures pass what they do not handle. They are read at each
// message, so a change through SetClassProcedures also reaches windows that already exist.
WNDPROC g_mainProc = &PlainProc;
WNDPROC g_noteProc = &PlainProc;
LRESULT CALLBACK MenuBarProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp);
// The toolbar procedure MenuBarProc passes messages on to; AddRebar saves it when it makes the
// first menu bar.
WNDPROC g_menuBarProc = nullptr;

// Classes of Outlook Express's own that behave like plain windows here.
constexpr const char16_t* kPlainClasses[] = {
    u"SizableRebar",
    u"Outlook Express Message View",
    u"Outlook Express Message List",
    u"ME_DocHost",
    u"##MimeEdit_Server",
    u"RichEdDoc Class",
    u"OE_InfoWindow",
    u"OE_Envelope",
    u"MimeEdit_FormatBar",
};

// The documents of the HTML body windows.
std::mutex g_documentsMutex;
// Callers hold g_documentsMutex for as long as they use the returned map. The map is never freed,
// so a window procedure that runs while static objects are being destroyed still finds it whole.
std::map<HWND, platform::com::ComPtr<IHTMLDocument2>>& Documents()
{
    static auto* documents = new std::map<HWND, platform::com::ComPtr<IHTMLDocument2>>();
    return *documents;
}

// Makes a document through the HTML class object and writes `html` into it. The result is empty if
// the factory or the document cannot be had, so callers test it before use.
platform::com::ComPtr<IHTMLDocument2> NewDocument(const std::u16string& html)
{
    platform::com::ComPtr<IClassFactory> factory;
    platform::com::ComPtr<IHTMLDocument2> document;
    if (FAILED(platform::html::detail::HtmlClassObject(CLSID_HTMLDocument, IID_IClassFactory,
                                                       reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IHTMLDocument2, reinterpret_cast<void**>(&document))))
        return {};
    // IHTMLDocument2::write takes an array of variants, so the markup travels as the one BSTR in a
    // vector of length 1.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT* slot = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&slot));
    slot->vt = VT_BSTR;
    slot->bstrVal = SysAllocStringLen(html.data(), static_cast<UINT>(html.size()));
    SafeArrayUnaccessData(array);
    document->write(array);
    // Destroying the array also clears its variant and with it frees the string, which therefore
    // needs no SysFreeString of its own.
    SafeArrayDestroy(array);
    return document;
}

// Answers WM_HTML_GETOBJECT with a reference to the window's document that the asker turns back
// into an interface with ObjectFromLresult. A window that has no document yet gets a blank one at
// the first question, and keeps it.
LRESULT CALLBACK BrowserProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    // The number of a registered message is known only at run time, so it is compared with an `if`
    // and cannot be a case label.
    static const UINT getObject = RegisterWindowMessageW(u"WM_HTML_GETOBJECT");
    if (m == getObject) {
        platform::com::ComPtr<IHTMLDocument2> document;
        {
            std::lock_guard<std::mutex> lock(g_documentsMutex);
            auto& slot = Documents()[hwnd];
            if (!slot) slot = NewDocument(u"<html><body></body></html>");
            // The copy holds a reference of its own, so the document outlives a SetBodyHtml that
            // replaces the slot once the lock is released.
            document = slot;
        }
        return document ? LresultFromObject(IID_IHTMLDocument2, wp, document.Get()) : 0;
    }
    if (m == WM_DESTROY) {
        std::lock_guard<std::mutex> lock(g_documentsMutex);
        Documents().erase(hwnd);
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

// Makes a visible child of 100 by 20 at the left edge; callers choose only its `y`. For a child
// window CreateWindowExW takes the control id in the menu argument, hence the cast.
HWND Child(HWND parent, const char16_t* cls, int id = 0, const char16_t* text = u"", DWORD style = 0, int y = 0,
           DWORD exStyle = 0)
{
    return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, y, 100, 20, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

void AddButton(HWND toolbar, int command, int image = 0, BYTE style = BTNS_BUTTON)
{
    TBBUTTON button{};
    button.iBitmap = image;
    button.idCommand = command;
    button.fsState = TBSTATE_ENABLED;
    button.fsStyle = style;
    SendMessageW(toolbar, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&button));
}

// Builds SizableRebar, in it ReBarWindow32, and in that two toolbars: the standard one with the
// send and sign buttons, and the menu bar. The menu bar's buttons have the commands 1 to
// `menuButtons`, so 0 leaves it empty.
void AddRebar(HWND window, int menuButtons)
{
    HWND sizable = Child(window, u"SizableRebar");
    HWND rebar = Child(sizable, u"ReBarWindow32");
    HWND standard = Child(rebar, TOOLBARCLASSNAMEW, 0, u"", 0, 0, WS_EX_NOPARENTNOTIFY);
    HWND tooltip =
        CreateWindowExW(0, u"tooltips_class32", u"", WS_POPUP, 0, 0, 0, 0, standard, nullptr, nullptr, nullptr);
    // Makes the toolbar name this window when it is asked for its tooltip control.
    SendMessageW(standard, TB_SETTOOLTIPS, reinterpret_cast<WPARAM>(tooltip), 0);
    AddButton(standard, kSendCommand, kSendImage);
    for (int command : {40237, 40263, 40264}) AddButton(standard, command, 1);
    AddButton(standard, kSignCommand, 2, BTNS_CHECK);
    HWND menuBar = Child(rebar, TOOLBARCLASSNAMEW, 0, u"", 0, 0, WS_EX_NOPARENTNOTIFY);
    for (int i = 1; i <= menuButtons; ++i) AddButton(menuBar, i, -1);  // File, Edit, View, ...
    auto old =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(menuBar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MenuBarProc)));
    // Saved from the first menu bar only: new windows of one class start with the same procedure,
    // so that value serves the later ones too. The other subclassed controls here follow the same
    // pattern.
    if (!g_menuBarProc) g_menuBarProc = old;
}

// Builds the body's tree under ME_DocHost. An HTML body nests MimeEdit's server and the browser
// window, with a format bar and tabs in a note or a toolbar in the preview; a plain body is a rich
// edit inside RichEdDoc Class.
void AddBody(HWND parent, BodyKind kind, bool note)
{
    HWND host = Child(parent, u"ME_DocHost");
    if (kind == BodyKind::Html) {
        HWND server = Child(host, u"##MimeEdit_Server");
        // The preview's header bar, with the paper clip, lies above the body.
        Child(server, u"Internet Explorer_Server", 0, u"", 0, note ? 0 : 30);
        Child(server, u"OE_InfoWindow");
        if (!note) Child(server, TOOLBARCLASSNAMEW);  // the paper clip
        if (note) {
            Child(server, u"MimeEdit_FormatBar");
            HWND tabs = Child(server, WC_TABCONTROLW);
            for (const char16_t* tab : {u"Edit", u"Source", u"Preview"}) {
                TCITEMW item{};
                item.mask = TCIF_TEXT;
                item.pszText = const_cast<LPWSTR>(tab);
                // An index past the last tab appends, so the tabs stand in the order of the array.
                SendMessageW(tabs, TCM_INSERTITEMW, 9, reinterpret_cast<LPARAM>(&item));
            }
        }
    } else {
        HWND doc = Child(host, u"RichEdDoc Class");
        // Keeps Child's default id 0, by which SwitchToHtml and WriteOutbox look for the plain
        // body among the note's rich edits.
        Child(doc, RICHEDIT_CLASSW, 0, u"", ES_MULTILINE);
    }
}

// ---------------------------------------------------------------------------------------------
// Attachments
// ---------------------------------------------------------------------------------------------
std::mutex g_attachmentsMutex;
// Per attachment list, in list order; the nodes stay put, so an item's data can point into them.
std::map<HWND, std::list<Attachment>>& AttachmentsOf()
{
    static auto* lists = new std::map<HWND, std::list<Attachment>>();
    return *lists;
}
// While set, AttachmentListProc swallows the Delete key and the attachments stay. It is atomic
// because that procedure reads it without a lock.
std::atomic<bool> g_refuseDelete{false};
// One entry for each dialog or message box that has ended, oldest first, such as "Spelling 1" for
// one ended with IDOK. Guarded by g_attachmentsMutex.
std::vector<std::string> g_dialogResults;
WNDPROC g_listViewProc = nullptr;
// Control ids of the host's dialogs.
constexpr int kDialogListId = 1000;
// The edit field: the target folder in Save Attachments, the quoted paths in Insert Attachment.
constexpr int kDialogFieldId = 1001;
constexpr int kDialogTextId = 1002;
WNDPROC g_editProc = nullptr;

// Null for a note built without an envelope, since the list is part of that.
HWND AttachmentList(HWND note)
{
    return FindDescendant(note, WC_LISTVIEWW, kAttachmentListId);
}

// Hands `use` each attachment the note lists (the shown message's for the main window) in place:
// a protected message's attachment can be tens of megabytes, and a mail client does not copy it
// to learn its name. `use` must not call back into the host.
void VisitAttachments(HWND note, const std::function<void(const Attachment&)>& use);
std::size_t AttachmentCount(HWND note)
{
    std::size_t count = 0;
    VisitAttachments(note, [&count](const Attachment&) { ++count; });
    return count;
}

// Gives the text of a list row, such as "a.txt (5 bytes)". An attachment with a path shows the
// size its file has now; if the file cannot be read, the size of `content` is used, which is 0 for
// those AttachFromField adds.
std::u16string Listed(const Attachment& a)
{
    std::size_t size = a.content.size();
    if (!a.path.empty()) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExW(a.path.c_str(), GetFileExInfoStandard, &data)) size = data.nFileSizeLow;
    }
    return a.name + u" (" + platform::U16(std::to_string(size)) + u" bytes)";
}

// Takes g_attachmentsMutex itself, so it must not be called with that lock held.
void Record(const std::u16string& caption, INT_PTR result)
{
    std::lock_guard<std::mutex> lock(g_attachmentsMutex);
    g_dialogResults.push_back(platform::U8(caption) + " " + std::to_string(result));
}

// Keeps the rows of the control and the kept attachments in step: row n is element n of the
// window's list. Delete removes all selected rows from both.
LRESULT CALLBACK AttachmentListProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_KEYDOWN && wp == VK_DELETE) {
        if (g_refuseDelete) return 0;
        // Each round searches from the top again, because a deletion moves the later rows up. With
        // rows 1 and 3 selected, row 1 goes first, the old row 3 is then found as row 2, and the
        // third search returns -1.
        for (;;) {
            int selected =
                static_cast<int>(SendMessageW(hwnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
            if (selected < 0) break;
            {
                // Held only for the change to the list and released before the control is called,
                // since its notifications can run other code that wants the same mutex.
                std::lock_guard<std::mutex> lock(g_attachmentsMutex);
                auto& list = AttachmentsOf()[hwnd];
                if (selected < static_cast<int>(list.size())) list.erase(std::next(list.begin(), selected));
            }
            // Goes straight to the list view's own procedure, so a procedure put in front of this
            // one sees the key but not the deletions.
            CallWindowProcW(g_listViewProc, hwnd, LVM_DELETEITEM, static_cast<WPARAM>(selected), 0);
        }
        return 0;
    }
    if (m == WM_DESTROY) {
        std::lock_guard<std::mutex> lock(g_attachmentsMutex);
        AttachmentsOf().erase(hwnd);
    }
    return CallWindowProcW(g_listViewProc, hwnd, m, wp, lp);
}

// Items share x, width and height, so the callers lay a dialog out by `y` alone, in dialog units.
platform::DialogItem Item(const char16_t* cls, const char16_t* text, int id, DWORD style, short y)
{
    platform::DialogItem item;
    item.className = cls;
    item.text = text;
    item.id = id;
    item.style = style;
    item.x = 7;
    item.y = y;
    item.cx = 200;
    item.cy = 14;
    return item;
}

// Runs a modal dialog owned by the note and returns once `proc` has ended it. The note also
// travels as the WM_INITDIALOG parameter, from which the attachment dialogs keep it for
// DialogNote. Each result is recorded under the caption, whatever it is.
INT_PTR RunDialog(HWND note, const char16_t* caption, std::vector<platform::DialogItem> items, DLGPROC proc)
{
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.caption = caption;
    t.cx = 220;
    t.cy = 120;
    t.items = std::move(items);
    INT_PTR result = DialogBoxIndirectParamW(nullptr, &t, note, proc, reinterpret_cast<LPARAM>(note));
    Record(caption, result);
    return result;
}

// Holds only for dialogs whose procedure stored the note at WM_INITDIALOG; until then the user
// data is zero and this returns null.
HWND DialogNote(HWND dialog)
{
    return reinterpret_cast<HWND>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
}

// Replaces an existing file. True only if all bytes were written; empty `bytes` leave an empty
// file and count as success.
bool WriteBytes(const std::u16string& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

// Save Attachments: OK saves every attachment into the folder the "Edit" names; with no folder
// named it saves nothing and the dialog ends as cancelled, never writing beside the root.
INT_PTR CALLBACK SaveAttachmentsProc(HWND dialog, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lp);
        HWND list = GetDlgItem(dialog, kDialogListId);
        std::vector<std::u16string> names;
        // The names are collected first and inserted afterwards, because the visitor runs under a
        // lock and the control should not be called from there.
        VisitAttachments(reinterpret_cast<HWND>(lp), [&names](const Attachment& a) { names.push_back(a.name); });
        for (std::u16string& name : names) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            // An index past the end appends, so the rows keep the order of the attachments.
            item.iItem = 9999;
            item.pszText = name.data();
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        return TRUE;
    }
    if (m == WM_COMMAND && LOWORD(wp) == IDOK) {
        char16_t buffer[1024] = {};
        GetDlgItemTextW(dialog, kDialogFieldId, buffer, 1024);
        std::u16string folder = buffer;
        if (folder.empty()) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        // An attachment with a path is copied from its file as that is now, not as it was when
        // attached; the others are written from memory. An attached message named "Hi" becomes
        // "Hi.eml" in the folder. Existing files are overwritten.
        VisitAttachments(DialogNote(dialog), [&folder](const Attachment& a) {
            std::u16string target = folder + u"/" + a.name + (a.message ? u".eml" : u"");
            if (!a.path.empty()) {
                CopyFileW(a.path.c_str(), target.c_str(), FALSE);
            } else {
                WriteBytes(target, a.content);
            }
        });
        EndDialog(dialog, IDOK);
        return TRUE;
    }
    if ((m == WM_COMMAND && LOWORD(wp) == IDCANCEL) || m == WM_CLOSE) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Insert Attachment takes each quoted path its file name field holds, blanks and all.
void AttachFromField(HWND dialog)
{
    // The dialog ends with the first Return; keys still queued for it change nothing.
    if (GetPropW(dialog, u"oehost.ended")) return;
    // Any non-null value would do, as only the presence of the property is tested.
    SetPropW(dialog, u"oehost.ended", reinterpret_cast<HANDLE>(1));
    char16_t buffer[8192] = {};
    GetDlgItemTextW(dialog, kDialogFieldId, buffer, 8192);
    std::u16string text = buffer;
    HWND note = DialogNote(dialog);
    // Takes the text between each pair of quotes and skips what lies outside them; a quote without
    // a partner ends the loop. The field `"/a/b c.txt" "/d"` yields the paths /a/b c.txt and /d,
    // listed as "b c.txt" and "d".
    for (std::size_t open = text.find(u'"'); open != std::u16string::npos; open = text.find(u'"', open)) {
        std::size_t close = text.find(u'"', open + 1);
        if (close == std::u16string::npos) break;
        std::u16string path = text.substr(open + 1, close - open - 1);
        // The name is what follows the last slash. Without a slash rfind returns npos, which plus
        // 1 wraps to 0, so the whole path becomes the name.
        AddAttachment(note, {path.substr(path.rfind(u'/') + 1), path, {}, false});
        // Continues behind the closing quote, which would otherwise be taken for the opening quote
        // of the next path.
        open = close + 1;
    }
    EndDialog(dialog, IDOK);
}

// Return in the field, whether the field or the dialog's default button takes it.
LRESULT CALLBACK InsertFieldProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_KEYDOWN && wp == VK_RETURN) {
        AttachFromField(GetParent(hwnd));
        return 0;
    }
    return CallWindowProcW(g_editProc, hwnd, m, wp, lp);
}

INT_PTR CALLBACK InsertAttachmentProc(HWND dialog, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lp);
        HWND field = GetDlgItem(dialog, kDialogFieldId);
        // Subclassed anew for each dialog, since each has its own edit control, so that Return in
        // the field is seen before the control handles it.
        auto old = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&InsertFieldProc)));
        if (!g_editProc) g_editProc = old;
        return TRUE;
    }
    if (m == WM_COMMAND && LOWORD(wp) == IDOK) {
        AttachFromField(dialog);
        return TRUE;
    }
    if ((m == WM_COMMAND && LOWORD(wp) == IDCANCEL) || m == WM_CLOSE) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Ends the dialog with the id of the button pressed, so the caller can tell Ignore (IDOK) from
// Cancel. Closing the window gives IDCLOSE, which Send treats like Cancel. The account dialog uses
// this procedure too, as it needs no more than a button that ends it.
INT_PTR CALLBACK SpellingProc(HWND dialog, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m == WM_CLOSE) {
        EndDialog(dialog, IDCLOSE);
        return TRUE;
    }
    if (m == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wp));
        return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------
std::mutex g_sendMutex;
// Maps a lower-case name to the text that replaces it in an address field. Keys must go through
// Lowered, as CheckNames looks them up that way. Guarded by g_sendMutex.
std::map<std::u16string, std::u16string>& Contacts()
{
    static auto* contacts = new std::map<std::u16string, std::u16string>{{u"bob", u"Bob <bob@example.test>"},
                                                                         {u"carol", u"Carol <carol@example.test>"}};
    return *contacts;
}
// The folder sent notes are written to; while it is empty, sending writes nothing.
std::u16string g_outbox;
// Notes written since the last SetOutbox; the number also names the note's folder, so the first
// goes into "1". Guarded by g_sendMutex, like the folder.
int g_sentCount = 0;

// Changes only A to Z, by adding 32: 'A' is 65 and 'a' is 97. Other capitals stay, so they must
// match exactly in a contact's name.
std::u16string Lowered(std::u16string text)
{
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return text;
}

// Strips blanks and tabs at both ends. For " ab " the first kept position is 1 and the last 2, so
// the length is 2 - 1 + 1 = 2. Text of blanks alone gives an empty string.
std::u16string Trimmed(const std::u16string& text)
{
    std::size_t first = text.find_first_not_of(u" \t");
    if (first == std::u16string::npos) return {};
    return text.substr(first, text.find_last_not_of(u" \t") - first + 1);
}

// A null window gives an empty string, so callers can pass on a failed FindDescendant unchecked.
// At most 4095 characters come back, as the buffer keeps one place for the terminator.
std::u16string TextOf(HWND window)
{
    if (!window) return {};
    char16_t buffer[4096] = {};
    int n = GetWindowTextW(window, buffer, 4096);
    return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Splits To, Cc and Bcc at semicolons and commas, replaces known contacts and joins the entries
// again with "; ". If "bob" stands for B, the text "BOB, x@y;" becomes "B; x@y". Fields the note
// lacks are skipped.
void CheckNames(HWND note)
{
    for (int id : {kToFieldId, kCcFieldId, kBccFieldId}) {
        HWND field = FindDescendant(note, RICHEDIT_CLASSW, id);
        if (!field) continue;
        std::u16string text = TextOf(field), resolved;
        std::size_t start = 0;
        // The bound includes the size for text that ends in a separator: in "a;" the second round
        // starts at 2, finds an empty entry, drops it and leaves through the break.
        while (start <= text.size()) {
            std::size_t end = text.find_first_of(u";,", start);
            std::u16string entry = Trimmed(text.substr(start, end == std::u16string::npos ? end : end - start));
            if (!entry.empty()) {
                std::lock_guard<std::mutex> lock(g_sendMutex);
                auto it = Contacts().find(Lowered(entry));
                if (!resolved.empty()) resolved += u"; ";
                // An entry with an angle bracket already carries an address and is kept as typed,
                // as is a name that no contact matches.
                resolved += it != Contacts().end() && entry.find(u'<') == std::u16string::npos ? it->second : entry;
            }
            if (end == std::u16string::npos) break;
            start = end + 1;
        }
        SetWindowTextW(field, resolved.c_str());
    }
}

// Gives the body of the document the window already has and, unlike BodyDocument, never makes one.
// Empty means a plain body or a document nobody has set or asked for; WriteOutbox then reads the
// rich edit instead.
platform::com::ComPtr<IHTMLElement> BodyElement(HWND note)
{
    HWND server = FindDescendant(note, u"Internet Explorer_Server");
    platform::com::ComPtr<IHTMLDocument2> document;
    {
        std::lock_guard<std::mutex> lock(g_documentsMutex);
        auto it = Documents().find(server);
        if (it != Documents().end()) document = it->second;
    }
    platform::com::ComPtr<IHTMLElement> body;
    if (document) document->get_body(&body);
    return body;
}

// Replaces the plain body by an HTML one that holds the same text. It does nothing if the body is
// HTML already, so the command can be repeated.
void SwitchToHtml(HWND note)
{
    HWND edit = FindDescendant(note, RICHEDIT_CLASSW, 0);
    HWND host = FindDescendant(note, u"ME_DocHost");
    if (!edit || !host || FindDescendant(note, u"Internet Explorer_Server")) return;
    // Read before the host is destroyed, since the edit control is destroyed with it.
    std::u16string text = TextOf(edit);
    DestroyWindow(host);
    AddBody(note, BodyKind::Html, true);
    std::u16string escaped;
    // Markup characters are escaped, so that the text "a<b" shows as typed and does not open a
    // tag.
    for (char16_t c : text) escaped += c == u'<' ? u"&lt;" : c == u'&' ? u"&amp;" : std::u16string(1, c);
    SetBodyHtml(note, u"<html><body>" + escaped + u"</body></html>");
}

// Images of the body that are not local files: what Outlook Express could not embed.
bool RefersToRemotePictures(IHTMLElement* body)
{
    // A plain note has no body element and so no pictures. A failure on the way to the image
    // collection also counts as none.
    if (!body) return false;
    platform::com::ComPtr<IDispatch> dispatch;
    platform::com::ComPtr<IHTMLDocument2> document;
    platform::com::ComPtr<IHTMLElementCollection> images;
    LONG length = 0;
    if (FAILED(body->get_document(&dispatch)) || !dispatch ||
        FAILED(dispatch->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&document))) ||
        FAILED(document->get_images(&images)) || !images || FAILED(images->get_length(&length)))
        return false;
    for (LONG i = 0; i < length; ++i) {
        VARIANT index{};
        index.vt = VT_I4;
        index.lVal = i;
        VARIANT none{};
        platform::com::ComPtr<IDispatch> item;
        platform::com::ComPtr<IHTMLImgElement> image;
        BSTR source = nullptr;
        // An element that will not give its source is passed over and does not decide the answer.
        if (FAILED(images->item(index, none, &item)) || !item ||
            FAILED(item->QueryInterface(IID_IHTMLImgElement, reinterpret_cast<void**>(&image))) ||
            FAILED(image->get_src(&source)))
            continue;
        std::u16string src = source ? std::u16string(source, SysStringLen(source)) : std::u16string();
        SysFreeString(source);
        std::u16string path = src.rfind(u"file://", 0) == 0 ? src.substr(7) : src;
        // The first image with no source, with a source that is no absolute path, or with a path
        // where no file exists settles the answer. An http address fails on its first character.
        if (path.empty() || path[0] != u'/' || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    }
    return false;
}

// Writes the note into a numbered folder of the outbox as the files `headers` and `body` and the
// folder `attachments`. It reads the note's windows, so it must run before the note closes.
void WriteOutbox(HWND note)
{
    std::u16string outbox;
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(g_sendMutex);
        if (g_outbox.empty()) return;
        outbox = g_outbox;
        // Counted under the lock, so that two notes sent at once get different numbers; the slow
        // file work then runs without it.
        n = ++g_sentCount;
    }
    // Written aside and renamed into place, so that a reader never sees half a note.
    std::u16string done = outbox + u"/" + platform::U16(std::to_string(n));
    std::u16string folder = done + u".partial";
    // Fails when the folder exists already, which does no harm, so the result is not looked at.
    CreateDirectoryW(outbox.c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW((folder + u"/attachments").c_str(), nullptr);
    std::u16string headers = u"From: " + TextOf(FindDescendant(note, WC_COMBOBOXW, kAccountComboId)) + u"\n";
    const std::pair<const char16_t*, int> fields[] = {
        {u"To", kToFieldId}, {u"Cc", kCcFieldId}, {u"Bcc", kBccFieldId}, {u"Subject", kSubjectFieldId}};
    // A field the note does not have still gets its line, with nothing after the colon.
    for (const auto& [label, id] : fields)
        headers += std::u16string(label) + u": " + TextOf(FindDescendant(note, RICHEDIT_CLASSW, id)) + u"\n";
    WriteBytes(folder + u"/headers", platform::U8(headers));
    std::u16string body;
    if (auto element = BodyElement(note)) {
        BSTR html = nullptr;
        if (SUCCEEDED(element->get_outerHTML(&html)) && html) body.assign(html, SysStringLen(html));
        SysFreeString(html);
    } else {
        body = TextOf(FindDescendant(note, RICHEDIT_CLASSW, 0));
    }
    WriteBytes(folder + u"/body", platform::U8(body));
    // Works on a copy of the attachments, so no lock is held while the files are written.
    for (const Attachment& a : Attachments(note)) {
        std::u16string target = folder + u"/attachments/" + a.name + (a.message ? u".eml" : u"");
        if (!a.path.empty()) {
            CopyFileW(a.path.c_str(), target.c_str(), FALSE);
        } else {
            WriteBytes(target, a.content);
        }
    }
    // The last step: the number without ".partial" appears only after the writes above have been
    // made.
    MoveFileW(folder.c_str(), done.c_str());
}

// Passes the note through three gates: an account must be chosen, the spelling check must be
// finished or waved through, and missing pictures must be accepted. Only then is it written and
// closed; a return before that leaves it open and unsent.
void Send(HWND note)
{
    HWND account = FindDescendant(note, WC_COMBOBOXW, kAccountComboId);
    if (!account || GetWindowTextLengthW(account) == 0) {
        RunDialog(note, u"Internet Connection Wizard",
                  {Item(u"STATIC", u"Set up an account to send mail.", kDialogTextId, SS_LEFT, 7),
                   Item(u"BUTTON", u"Cancel", IDCANCEL, BS_DEFPUSHBUTTON, 30)},
                  &SpellingProc);
        return;
    }
    // Set by the spelling command, so only a note on which that command has run is checked again
    // when sent.
    if (GetPropW(note, u"oehost.spelled")) {
        INT_PTR spelled = RunDialog(note, u"Spelling",
                                    {Item(u"STATIC", u"Not in dictionary:", kDialogTextId, SS_LEFT, 7),
                                     Item(u"BUTTON", u"&Ignore", IDOK, BS_DEFPUSHBUTTON, 30),
                                     Item(u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 50)},
                                    &SpellingProc);
        // The question comes up only if the spelling dialog ended with something other than
        // Ignore; after that only Yes lets the note go.
        if (spelled != IDOK && RaiseNoteMessageBox(note, kSpellHaltText) != IDYES) return;
    }
    if (RefersToRemotePictures(BodyElement(note).Get()) && RaiseNoteMessageBox(note, kMissingPicturesText) != IDYES)
        return;
    WriteOutbox(note);
    // Posted and not sent, so the note still exists while this function and the window procedure
    // that called it return.
    PostMessageW(note, WM_CLOSE, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// The message store, the preview and the notes that show a message
// ---------------------------------------------------------------------------------------------
struct Store {
    // The index of a message is also its row in the list. Messages are only ever appended, so an
    // index stays valid for as long as the window lives.
    std::vector<StoredMessage> messages;
    // Index of the message in the preview, or -1 until ShowInPreview has run.
    int shown = -1;
};
std::mutex g_storeMutex;
std::map<HWND, Store>& Stores()
{
    static auto* stores = new std::map<HWND, Store>();
    return *stores;
}
// Read notes and the message (main window, index) each shows.
std::map<HWND, std::pair<HWND, int>>& ReadNotes()
{
    static auto* notes = new std::map<HWND, std::pair<HWND, int>>();
    return *notes;
}
WNDPROC g_messageListProc = nullptr;

bool IsMainWindow(HWND window)
{
    char16_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    return std::u16string(cls) == u"Outlook Express Browser Class";
}

// `use` runs under g_storeMutex for the main window and under g_attachmentsMutex for a note.
// Neither can be locked twice by one thread, which is why it must not call back. A main window
// that shows nothing has no attachments.
void VisitAttachments(HWND note, const std::function<void(const Attachment&)>& use)
{
    if (IsMainWindow(note)) {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        auto it = Stores().find(note);
        if (it == Stores().end() || it->second.shown < 0) return;
        for (const Attachment& a : it->second.messages[static_cast<std::size_t>(it->second.shown)].attachments) use(a);
        return;
    }
    HWND list = AttachmentList(note);
    std::lock_guard<std::mutex> lock(g_attachmentsMutex);
    // Looked up with find, because indexing would add an empty entry for a window that has none.
    auto it = AttachmentsOf().find(list);
    if (it == AttachmentsOf().end()) return;
    for (const Attachment& a : it->second) use(a);
}

// Copies the whole message, attachments included, so that the caller can use it without the lock.
// On false `*out` is untouched. The test for a negative index comes before the cast, which would
// turn it into a huge number.
bool StoredAt(HWND main, int index, StoredMessage* out)
{
    std::lock_guard<std::mutex> lock(g_storeMutex);
    auto it = Stores().find(main);
    if (it == Stores().end() || index < 0 || static_cast<std::size_t>(index) >= it->second.messages.size())
        return false;
    *out = it->second.messages[static_cast<std::size_t>(index)];
    return true;
}

HWND MessageList(HWND main)
{
    return FindDescendant(main, u"ATL:SysListView32");
}

// Makes the preview's tree anew for message `index`, as Outlook Express replaces it.
void ShowInPreview(HWND main, int index)
{
    // Only the body is shown here; the attachments stay in the store.
    StoredMessage message;
    {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        auto it = Stores().find(main);
        if (it == Stores().end() || index < 0 || static_cast<std::size_t>(index) >= it->second.messages.size()) return;
        // Valid only under the lock: a push_back in AddMessage may move the messages.
        const StoredMessage& stored = it->second.messages[static_cast<std::size_t>(index)];
        message.html = stored.html;
        message.plain = stored.plain;
    }
    HWND view = FindDescendant(main, u"Outlook Express Message View");
    // The old tree goes first, or the searches by class name below could find its windows instead
    // of the new ones.
    if (HWND old = FindWindowExW(view, nullptr, u"ME_DocHost", nullptr)) DestroyWindow(old);
    AddBody(view, message.plain ? BodyKind::RichEdit : BodyKind::Html, false);
    if (message.plain) {
        SetWindowTextW(FindDescendant(FindDescendant(view, u"RichEdDoc Class"), RICHEDIT_CLASSW), message.html.c_str());
    } else {
        SetBodyHtml(main, message.html);
    }
    {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        // Set once the body is in place and before the two messages below, so that a handler that
        // calls ShownMessage gets the new index.
        Stores()[main].shown = index;
    }
    HWND list = MessageList(main);
    // The list is told first, then the view. Both calls return only after the handler has run, so
    // the header may live on the stack.
    SendMessageW(list, kPreviewShown, static_cast<WPARAM>(index), 0);
    NMHDR header{list, 0, kPreviewNotification};
    SendMessageW(view, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
}

// Acts on the button press itself: selects the row under the pointer and shows its message. The
// press is not passed on to the list view; a press below the rows changes nothing.
LRESULT CALLBACK MessageListProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_LBUTTONDOWN) {
        LVHITTESTINFO hit{};
        // The casts keep the sign: a coordinate word of 0xFFFF is -1, not 65535.
        hit.pt = POINT{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
        int row =
            static_cast<int>(CallWindowProcW(g_messageListProc, hwnd, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        if (row >= 0) {
            LVITEMW item{};
            item.state = item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            CallWindowProcW(g_messageListProc, hwnd, LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                            reinterpret_cast<LPARAM>(&item));
            HWND main = GetAncestor(hwnd, GA_ROOT);
            // A click on the message already shown leaves its preview as it is and sends no
            // notification.
            if (ShownMessage(main) != row) ShowInPreview(main, row);
        }
        return 0;
    }
    return CallWindowProcW(g_messageListProc, hwnd, m, wp, lp);
}

// The menu bar asks itself for a button's rectangle before it opens that button's menu.
LRESULT CALLBACK MenuBarProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_LBUTTONDOWN) {
        POINT point{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
        auto index = static_cast<int>(SendMessageW(hwnd, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&point)));
        TBBUTTON button{};
        // TB_HITTEST gives a negative number where there is no button.
        if (index >= 0 &&
            SendMessageW(hwnd, TB_GETBUTTON, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&button))) {
            RECT rect{};
            // TB_GETRECT wants the command id, not the index, hence TB_GETBUTTON before it. The
            // request goes through SendMessageW, so a procedure in front of this one sees it.
            SendMessageW(hwnd, TB_GETRECT, static_cast<WPARAM>(button.idCommand), reinterpret_cast<LPARAM>(&rect));
        }
        return 0;
    }
    return CallWindowProcW(g_menuBarProc, hwnd, m, wp, lp);
}

// Needs the message list to exist, so it runs after the child windows are made.
void SubclassMain(HWND main)
{
    HWND list = MessageList(main);
    // Child made the list only 100 by 20. Rows must lie inside it for LVM_HITTEST to find them, on
    // which both SelectMessage and MessageListProc depend.
    MoveWindow(list, 0, 0, 400, 300, FALSE);
    auto old =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageListProc)));
    if (!g_messageListProc) g_messageListProc = old;
    // In report view a list without a column shows no rows.
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = const_cast<LPWSTR>(u"Subject");
    column.cx = 200;
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
}

// Fills a note with the message it shows: the From field and subject of a read note, the
// attachments, the body; then tells the note it shows it.
void FillNote(HWND note, const StoredMessage& message, bool read, bool withAttachments)
{
    if (read) {
        SetWindowTextW(FindDescendant(note, RICHEDIT_CLASSW, kFromFieldId), message.from.c_str());
        SetWindowTextW(FindDescendant(note, RICHEDIT_CLASSW, kSubjectFieldId), message.subject.c_str());
    }
    if (withAttachments)
        for (Attachment a : message.attachments) {
            a.path.clear();  // Outlook Express attaches a message's attachments without a file
            AddAttachment(note, a);
        }
    SetBodyHtml(note, message.html);
    NMHDR header{note, 0, 0};
    // Sent last, so that whoever handles it finds fields, attachments and body filled in.
    SendMessageW(note, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
}

// Moves a read note on to the next stored message; the four commands all do the same. It returns
// false for a note that shows no stored message, and the command then goes on to g_noteProc.
bool ShowNextInNote(HWND note, int command)
{
    if (command != 40145 && command != 40146 && command != 40147 && command != 40482) return false;
    std::pair<HWND, int> shown;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        auto it = ReadNotes().find(note);
        if (it == ReadNotes().end()) return false;
        shown = it->second;
        count = Stores()[shown.first].messages.size();
        // Also the case once the main window is gone and its store with it; it keeps the remainder
        // below from dividing by zero.
        if (count == 0) return false;
        // Wraps at the end: with 3 messages, index 2 is followed by (2 + 1) % 3 = 0.
        it->second.second = static_cast<int>((static_cast<std::size_t>(shown.second) + 1) % count);
        shown.second = it->second.second;
    }
    StoredMessage message;
    if (!StoredAt(shown.first, shown.second, &message)) return false;
    // The note's body and attachments are made anew for the next message.
    if (HWND old = FindWindowExW(note, nullptr, u"ME_DocHost", nullptr)) DestroyWindow(old);
    AddBody(note, BodyKind::Html, true);
    HWND list = AttachmentList(note);
    // The rows go before the attachments, because a row's data may point at a path kept in the
    // list cleared below.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    {
        std::lock_guard<std::mutex> lock(g_attachmentsMutex);
        AttachmentsOf()[list].clear();
    }
    FillNote(note, message, true, true);
    return true;
}

// The note's attachment commands; false for any other command.
bool RunNoteCommand(HWND note, int command)
{
    // True means the command was taken, however its dialog ended; NoteClassProc then passes it no
    // further.
    switch (command) {
        case kSaveAttachmentsCommand:
            if (AttachmentCount(note) == 0) return true;  // nothing to save: no dialog
            RunDialog(note, u"Save Attachments",
                      {Item(WC_LISTVIEWW, u"", kDialogListId, LVS_REPORT, 7),
                       Item(u"EDIT", u"", kDialogFieldId, ES_AUTOHSCROLL, 30),
                       Item(u"BUTTON", u"Save", IDOK, BS_DEFPUSHBUTTON, 50),
                       Item(u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 70)},
                      &SaveAttachmentsProc);
            return true;
        case kInsertAttachmentCommand:
            RunDialog(note, u"Insert Attachment",
                      {Item(u"EDIT", u"", kDialogFieldId, ES_AUTOHSCROLL, 7),
                       Item(u"BUTTON", u"&Attach", IDOK, BS_DEFPUSHBUTTON, 30),
                       Item(u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 50)},
                      &InsertAttachmentProc);
            return true;
        case kCheckNamesCommand:
            CheckNames(note);
            return true;
        case kHtmlFormatCommand:
            SwitchToHtml(note);
            return true;
        case kSendCommand:
            Send(note);
            return true;
        case kSpellingCommand:
            // Remembered on the note, so that Send brings the spelling dialog up again.
            SetPropW(note, u"oehost.spelled", reinterpret_cast<HANDLE>(1));
            RunDialog(note, u"Spelling",
                      {Item(u"STATIC", u"Not in dictionary:", kDialogTextId, SS_LEFT, 7),
                       Item(u"BUTTON", u"&Ignore", IDOK, BS_DEFPUSHBUTTON, 30),
                       Item(u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON, 50)},
                      &SpellingProc);
            return true;
        default:
            return false;
    }
}

// What CreateNoteWindow hands to NoteClassProc as creation parameter. It lies on the caller's
// stack and is good only during WM_CREATE.
struct NoteShape {
    NoteKind kind;
    WindowOptions options;
};

void BuildNote(HWND note, const NoteShape& shape)
{
    // A negative number asks for the usual count, which is 8 for a note and 6 for the main window.
    AddRebar(note, shape.options.menuButtons < 0 ? 8 : shape.options.menuButtons);
    // Without an envelope the note has neither address fields nor an attachment list, and
    // AddAttachment does nothing.
    if (shape.options.buildEnvelope) AddEnvelope(note, shape.kind, shape.options);
    AddBody(note, shape.options.body, true);
}

// The note builds its tree while it handles WM_CREATE, so that a procedure put in front of it
// before creation finds the tree once the message has been passed on.
LRESULT CALLBACK NoteClassProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_CREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
        // Built before WM_CREATE goes on to g_noteProc, which thus finds the whole tree. A window
        // of this class made without a parameter stays bare.
        if (create && create->lpCreateParams) BuildNote(hwnd, *static_cast<const NoteShape*>(create->lpCreateParams));
    }
    // Commands come from menus (0), the toolbar (its handle) and the plug-in's own Send (111).
    if (m == WM_COMMAND && HIWORD(wp) == 0 && RunNoteCommand(hwnd, LOWORD(wp))) return 0;
    if (m == WM_COMMAND && HIWORD(wp) == 0 && ShowNextInNote(hwnd, LOWORD(wp))) return 0;
    if (m == WM_DESTROY) {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        ReadNotes().erase(hwnd);
    }
    return g_noteProc(hwnd, m, wp, lp);
}

LRESULT CALLBACK MainClassProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_DESTROY) {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        Stores().erase(hwnd);
    }
    // A menu command has no window in `lp`, whereas one forwarded from a toolbar names it and goes
    // on to g_mainProc. The note's own routine then saves for the main window, where
    // VisitAttachments yields the shown message's attachments.
    if (m == WM_COMMAND && lp == 0 &&
        (LOWORD(wp) == kSaveAttachmentsCommand || LOWORD(wp) == kMainSaveAttachmentsCommand)) {
        if (AttachmentCount(hwnd) > 0) RunNoteCommand(hwnd, kSaveAttachmentsCommand);
        return 0;
    }
    return g_mainProc(hwnd, m, wp, lp);
}

HWND Top(const char16_t* cls, const char16_t* title, void* param = nullptr)
{
    return CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr, nullptr, param);
}

// Creates the key if it is missing and gives up silently if it cannot. The size is in bytes and
// includes the terminator: "abc" takes (3 + 1) * 2 = 8.
void SetString(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& value)
{
    HKEY handle = nullptr;
    if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(handle);
}

}  // namespace

// Neither may be null, as the class procedures call them without a check. A procedure that must
// see WM_CREATE has to be set before the window is made.
void SetClassProcedures(WNDPROC mainProc, WNDPROC noteProc)
{
    g_mainProc = mainProc;
    g_noteProc = noteProc;
}

// Runs once in the process, however often it is called; the functions that create windows here
// call it first.
void RegisterClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto add = [](const char16_t* name, WNDPROC proc) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = proc;
            wc.lpszClassName = name;
            RegisterClassExW(&wc);
        };
        add(u"Outlook Express Browser Class", &MainClassProc);
        add(u"ATH_Note", &NoteClassProc);
        add(u"Internet Explorer_Server", &BrowserProc);
        add(u"ReBarWindow32", &RebarClassProc);
        add(u"PLX_CONTEXT_UI", &PlainProc);
        for (const char16_t* name : kPlainClasses) add(name, &PlainProc);
        // The message list is the system's list view under another name, the old rich edit the
        // system's rich edit.
        auto alias = [](const char16_t* system, const char16_t* name) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            // Copies the system class whole, procedure and extra bytes included, and changes only
            // the name. If the system class is not registered, the alias is left out without a
            // word.
            if (GetClassInfoExW(nullptr, system, &wc)) {
                wc.lpszClassName = name;
                RegisterClassExW(&wc);
            }
        };
        alias(WC_LISTVIEWW, u"ATL:SysListView32");
        alias(RICHEDIT_CLASSW, u"RichEdit");
    });
}

HWND CreateMainWindow(BodyKind body)
{
    WindowOptions options;
    options.body = body;
    return CreateMainWindow(options);
}

// Builds the rebar, the message view with its list, and the preview's body, then prepares the
// list. The window is shown only when its tree is complete.
HWND CreateMainWindow(const WindowOptions& options)
{
    RegisterClasses();
    HWND main = Top(u"Outlook Express Browser Class", u"Outlook Express");
    AddRebar(main, options.menuButtons < 0 ? 6 : options.menuButtons);
    HWND view = Child(main, u"Outlook Express Message View");
    HWND list = Child(view, u"Outlook Express Message List");
    Child(list, u"ATL:SysListView32", 0, u"", LVS_REPORT);
    AddBody(view, options.body, false);
    SubclassMain(main);
    ShowWindow(main, SW_SHOWNORMAL);
    return main;
}

HWND CreateNoteWindow(NoteKind kind)
{
    return CreateNoteWindow(kind, WindowOptions{});
}

HWND CreateNoteWindow(NoteKind kind, const WindowOptions& options)
{
    RegisterClasses();
    // May be a local, because CreateWindowExW returns only after WM_CREATE has been handled.
    NoteShape shape{kind, options};
    HWND note = Top(u"ATH_Note", kind == NoteKind::Read ? u"Message" : u"New Message", &shape);
    ShowWindow(note, SW_SHOWNORMAL);
    return note;
}

// Stacks the fields for the kind of note 25 apart from y 25 on, with the attachment list below the
// last. A read note's four fields end at 100 and its list lies at 125; a news note's seven end at
// 175, with the list at 200.
void AddEnvelope(HWND note, NoteKind kind, const WindowOptions& options)
{
    HWND envelope = Child(note, u"OE_Envelope");
    const char16_t* field = options.oldRichEdit ? u"RichEdit" : RICHEDIT_CLASSW;
    // A read note gets no account box, so Send run on one ends in the account dialog.
    if (kind != NoteKind::Read) {
        HWND account = Child(envelope, WC_COMBOBOXW, kAccountComboId, u"", CBS_DROPDOWNLIST);
        SendMessageW(account, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kAccount));
        SendMessageW(account, CB_SETCURSEL, 0, 0);
    }
    int y = 25;
    auto add = [&](int id) {
        Child(envelope, field, id, u"", 0, y);
        y += 25;
    };
    switch (kind) {
        case NoteKind::Read:
            for (int id : {kFromFieldId, kToFieldId, kCcFieldId, kSubjectFieldId}) add(id);
            break;
        case NoteKind::Write:
            for (int id : {kToFieldId, kCcFieldId, kBccFieldId, kSubjectFieldId}) add(id);
            break;
        case NoteKind::News:
            // Relies on the field ids being consecutive from kFromFieldId on.
            for (int id = 0; id < 7; ++id) add(kFromFieldId + id);
            break;
    }
    HWND list = Child(envelope, WC_LISTVIEWW, kAttachmentListId, u"", LVS_REPORT, y);
    auto old = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AttachmentListProc)));
    if (!g_listViewProc) g_listViewProc = old;
}

void AddAttachment(HWND note, const Attachment& attachment)
{
    HWND list = AttachmentList(note);
    if (!list) return;
    std::u16string text = Listed(attachment);
    LPARAM data = 0;
    {
        std::lock_guard<std::mutex> lock(g_attachmentsMutex);
        // A list node does not move, so the path's characters can serve as the row's data until
        // the attachment is removed. The kept path must not be changed in the meantime.
        Attachment& kept = AttachmentsOf()[list].emplace_back(attachment);
        if (!kept.path.empty()) data = reinterpret_cast<LPARAM>(kept.path.c_str());
    }
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // Appended at the end, as in the kept list, which keeps row numbers and list positions equal.
    item.iItem = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = text.data();
    item.lParam = data;
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

std::vector<Attachment> Attachments(HWND note)
{
    std::vector<Attachment> out;
    VisitAttachments(note, [&out](const Attachment& a) { out.push_back(a); });
    return out;
}

void SetRefuseDelete(bool refuse)
{
    g_refuseDelete = refuse;
}

std::vector<std::string> DialogResults()
{
    std::lock_guard<std::mutex> lock(g_attachmentsMutex);
    return g_dialogResults;
}

void ClearDialogResults()
{
    std::lock_guard<std::mutex> lock(g_attachmentsMutex);
    g_dialogResults.clear();
}

// Blocks until the box is answered and records the answer, so a Yes, which is 6, appears as
// "Outlook Express 6".
int RaiseNoteMessageBox(HWND note, const std::u16string& text)
{
    int result = MessageBoxW(note, text.c_str(), u"Outlook Express", MB_YESNO | MB_ICONEXCLAMATION);
    Record(u"Outlook Express", result);
    return result;
}

// Puts a new document in the window's slot instead of rewriting the old one, so a pointer fetched
// earlier still shows the old body. A plain body has no browser window and is left alone.
void SetBodyHtml(HWND window, const std::u16string& html)
{
    HWND body = FindDescendant(window, u"Internet Explorer_Server");
    if (!body) return;
    auto document = NewDocument(html);
    std::lock_guard<std::mutex> lock(g_documentsMutex);
    // If the document could not be made, this stores an empty pointer, and the next question for
    // it makes a blank one.
    Documents()[body] = document;
}

platform::com::ComPtr<IHTMLDocument2> BodyDocument(HWND window)
{
    HWND body = FindDescendant(window, u"Internet Explorer_Server");
    if (!body) return {};
    std::lock_guard<std::mutex> lock(g_documentsMutex);
    // The same slot BrowserProc answers from, so both ways lead to one document.
    auto& slot = Documents()[body];
    if (!slot) slot = NewDocument(u"<html><body></body></html>");
    return slot;
}

// Makes a window of the system's dialog class without a dialog procedure. It returns at once,
// unlike RunDialog, and nothing is recorded for it.
HWND CreateDialogWindow(HWND owner, const std::u16string& title)
{
    RegisterClasses();
    HWND dialog = CreateWindowExW(0, u"#32770", title.c_str(), WS_POPUP | WS_CAPTION, 0, 0, 200, 100, owner, nullptr,
                                  nullptr, nullptr);
    if (!dialog) return nullptr;
    Child(dialog, u"BUTTON", IDOK, u"OK", BS_DEFPUSHBUTTON);
    ShowWindow(dialog, SW_SHOW);
    return dialog;
}

// Searches depth first, so a match deep inside the first child wins over a later child. The parent
// itself is not considered, the class name must match in case, and an id of -1 accepts any
// control.
HWND FindDescendant(HWND parent, const std::u16string& className, int id)
{
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char16_t buffer[256];
        int n = GetClassNameW(child, buffer, 256);
        if (std::u16string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)) == className &&
            (id == -1 || GetDlgCtrlID(child) == id))
            return child;
        if (HWND found = FindDescendant(child, className, id)) return found;
    }
    return nullptr;
}

void AddContact(const std::u16string& name, const std::u16string& display)
{
    std::lock_guard<std::mutex> lock(g_sendMutex);
    Contacts()[Lowered(name)] = display;
}

// Leaves the box with this one account selected, or empty for an empty name, which makes Send open
// the account dialog.
void SetAccount(HWND note, const std::u16string& account)
{
    HWND combo = FindDescendant(note, WC_COMBOBOXW, kAccountComboId);
    if (!combo) return;
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    if (account.empty()) return;
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(account.c_str()));
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
}

// Numbering starts again with each call, so the next note goes into "1".
void SetOutbox(const std::u16string& folder)
{
    std::lock_guard<std::mutex> lock(g_sendMutex);
    g_outbox = folder;
    g_sentCount = 0;
}

void SetVersion(const std::u16string& current)
{
    const std::u16string key = u"Software\\Microsoft\\Outlook Express\\Version Info";
    if (current.empty()) {
        HKEY handle = nullptr;
        // Opened and not created, so a key that is missing stays missing; only the value is
        // deleted.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_WRITE, &handle) == ERROR_SUCCESS) {
            RegDeleteValueW(handle, u"Current");
            RegCloseKey(handle);
        }
        return;
    }
    SetString(HKEY_LOCAL_MACHINE, key, u"Current", current);
}

void SetSpellCheckOnSend(DWORD type, DWORD value)
{
    const std::u16string user = u"{4A2F4C8E-7D0B-4F3A-9C61-2B5E8D1F0A93}";
    // The id written here is also part of the key below, so a reader that follows it arrives at
    // the setting.
    SetString(HKEY_CURRENT_USER, u"Identities", u"Last User ID", user);
    std::u16string key = u"Identities\\" + user + u"\\Software\\Microsoft\\Outlook Express\\5.0";
    if (type != REG_DWORD) {
        // Any type but REG_DWORD stores a string of one digit, the last of the value: 12 becomes
        // "2".
        SetString(HKEY_CURRENT_USER, key, u"SpellCheckOnSend",
                  std::u16string(1, static_cast<char16_t>(u'0' + value % 10)));
        return;
    }
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(handle, u"SpellCheckOnSend", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(handle);
}

// Returns the index the other functions take, 0 for the first message. The row is inserted after
// the lock is released, at the same index.
int AddMessage(HWND main, const StoredMessage& message)
{
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        auto& store = Stores()[main];
        store.messages.push_back(message);
        index = static_cast<int>(store.messages.size()) - 1;
    }
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    // A copy, because the item's text pointer is not const.
    std::u16string subject = message.subject;
    item.pszText = subject.data();
    SendMessageW(MessageList(main), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return index;
}

// Selects as a user would: it probes downwards at x 5 until the hit test names the row, then
// presses the button there. If no row matches, `y` ends at 400, below the list's height of 300,
// and the press hits nothing.
void SelectMessage(HWND main, int index)
{
    HWND list = MessageList(main);
    // Rows are kListViewRow high under the column header.
    LVHITTESTINFO probe{};
    int y = 0;
    for (; y < 400; ++y) {
        probe.pt = POINT{5, y};
        if (SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&probe)) == index) break;
    }
    SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, y));
    SendMessageW(list, WM_LBUTTONUP, 0, MAKELPARAM(5, y));
}

// Gives -1 both for a window without a store and for one that has shown nothing yet.
int ShownMessage(HWND main)
{
    std::lock_guard<std::mutex> lock(g_storeMutex);
    auto it = Stores().find(main);
    return it == Stores().end() ? -1 : it->second.shown;
}

HWND OpenMessage(HWND main, int index)
{
    StoredMessage message;
    // Checked before the window is made, so a bad index opens no note.
    if (!StoredAt(main, index, &message)) return nullptr;
    HWND note = CreateNoteWindow(NoteKind::Read);
    {
        std::lock_guard<std::mutex> lock(g_storeMutex);
        // Entered before FillNote, so the note counts as a read note by the time its notification
        // goes out. ShowNextInNote works only for notes entered here.
        ReadNotes()[note] = {main, index};
    }
    FillNote(note, message, true, true);
    return note;
}

// Opens a new note with the message's body; its attachments come along only when forwarding. From
// and subject stay empty, and the note is not entered among the read notes.
HWND AnswerMessage(HWND main, int index, bool forward)
{
    StoredMessage message;
    if (!StoredAt(main, index, &message)) return nullptr;
    HWND note = CreateNoteWindow(NoteKind::Write);
    FillNote(note, message, false, forward);
    return note;
}

HWND ShowOtherBar(HWND parent)
{
    RegisterClasses();
    return Child(parent, u"PLX_CONTEXT_UI", 0, u"", 0, 0);
}

}  // namespace oehost
