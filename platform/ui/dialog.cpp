// The dialog manager: dialogs from templates, modal runs, keyboard handling, dialog item
// helpers, message boxes and icons.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core_string.h"
#include "ui/internal.h"

namespace platform::ui::detail {

// ---------------------------------------------------------------------------------------------
// Icons
// ---------------------------------------------------------------------------------------------
struct IconObject {
    // IconNameOf reports this string. A loaded icon carries the value its module's table holds for
    // it, an extracted one its file and index.
    std::u16string name;
    bool system = false;
};

namespace {

// Guards the Icons() list. LoadIconW and ExtractIconW hold it while they append, DestroyIcon while
// it erases and KnownIcon while it searches.
std::mutex g_iconMutex;
std::vector<std::unique_ptr<IconObject>>& Icons()
{
    // A handle is the address of its IconObject, so the list holds pointers: the objects stay put
    // when the vector grows. The list itself is left allocated, so it stays usable while other
    // statics are being destroyed.
    static auto* icons = new std::vector<std::unique_ptr<IconObject>>();
    return *icons;
}

// Maps a predefined icon id to a static object, so the same id gives the same handle on every
// call. Any other id gives null, which LoadIconW uses to go on to its error.
HICON SystemIcon(WORD id)
{
    static IconObject application{u"application", true}, error{u"error", true}, question{u"question", true},
        warning{u"warning", true}, information{u"information", true};
    switch (id) {
        case 32512:
            return reinterpret_cast<HICON>(&application);
        case 32513:
            return reinterpret_cast<HICON>(&error);
        case 32514:
            return reinterpret_cast<HICON>(&question);
        case 32515:
            return reinterpret_cast<HICON>(&warning);
        case 32516:
            return reinterpret_cast<HICON>(&information);
        default:
            return nullptr;
    }
}

// The system's cursors, shared and never destroyed; null for an id it has none of.
HCURSOR SystemCursor(WORD id)
{
    // Three of these ids also name system icons, but the objects differ: 32514 is the wait cursor
    // here and the question icon in SystemIcon.
    static IconObject arrow{u"arrow", true}, beam{u"ibeam", true}, wait{u"wait", true}, hand{u"hand", true},
        starting{u"app starting", true};
    switch (id) {
        case 32512:
            return reinterpret_cast<HCURSOR>(&arrow);
        case 32513:
            return reinterpret_cast<HCURSOR>(&beam);
        case 32514:
            return reinterpret_cast<HCURSOR>(&wait);
        case 32649:
            return reinterpret_cast<HCURSOR>(&hand);
        case 32650:
            return reinterpret_cast<HCURSOR>(&starting);
        default:
            return nullptr;
    }
}

// Compares the handle with known addresses and does not dereference it, so a stale or foreign
// value is turned away before IconNameOf casts it.
bool KnownIcon(HICON icon)
{
    if (!icon) return false;
    for (WORD id = 32512; id <= 32516; ++id)
        if (SystemIcon(id) == icon) return true;
    // Cursors count as well, so IconNameOf can name a cursor handle too.
    for (WORD id : {32512, 32513, 32514, 32649, 32650})
        if (SystemCursor(id) == icon) return true;
    std::lock_guard<std::mutex> lock(g_iconMutex);
    for (auto& i : Icons())
        if (reinterpret_cast<HICON>(i.get()) == icon) return true;
    return false;
}

// Dialog units to pixels with base units 6 x 13 (4 horizontal and 8 vertical units per base).
LONG DluX(int v)
{
    // Multiplying before dividing keeps the precision, and the remainder is dropped: 7 units give
    // 42 / 4 = 10 pixels, 240 units give 360.
    return static_cast<LONG>(v) * 6 / 4;
}
LONG DluY(int v)
{
    // The same rounding as DluX: 7 units give 91 / 8 = 11 pixels, 80 units give 130.
    return static_cast<LONG>(v) * 13 / 8;
}

// True for plain and default push buttons only. Check boxes and radio buttons share the BUTTON
// class but differ in the type bits, so Enter does not press them and DM_SETDEFID does not restyle
// them.
bool IsPushButton(HWND hwnd)
{
    auto w = Lookup(hwnd);
    if (!w || w->cls->key != u"BUTTON") return false;
    DWORD kind = w->style & BS_TYPEMASK;
    return kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON;
}

INT_PTR CallDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The procedure is copied out under the lock and called after its release, so other threads
    // can use the window state while it runs. A window that is gone or has no procedure counts as
    // a message not handled.
    DLGPROC proc = nullptr;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(hwnd);
        if (w && w->dialog) proc = w->dialog->proc;
    }
    return proc ? proc(hwnd, message, wParam, lParam) : FALSE;
}

LRESULT CALLBACK DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Cleared before each message, so a procedure that returns TRUE without setting a result
    // answers 0 and not the reply left by an earlier message.
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
    INT_PTR r = CallDlgProc(hwnd, message, wParam, lParam);
    switch (message) {
        // For these messages the procedure's return value is itself the answer: the focus choice
        // for WM_INITDIALOG, a brush for the colour messages. It bypasses DWLP_MSGRESULT and the
        // default handling.
        case WM_INITDIALOG:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
            return r;
        default:
            break;
    }
    // The procedure may have destroyed the dialog, and then neither its result slot nor the
    // default handling may be used.
    if (!IsWindow(hwnd)) return 0;
    // Nonzero means handled, and the real reply is what the procedure stored in DWLP_MSGRESULT.
    // Zero leaves the message to DefDlgProcW.
    if (r) return GetWindowLongPtrW(hwnd, DWLP_MSGRESULT);
    return DefDlgProcW(hwnd, message, wParam, lParam);
}

// The controls of a dialog in template order. A child dialog (a property sheet's page) is no
// control of its own: the controls of a visible one count in its place, as the dialog manager
// looks into a control parent, so that its keys reach the page shown and never a hidden one.
std::vector<HWND> DialogControls(HWND dialog)
{
    // A page's controls take the page's own place in the order. Children A, a shown page with P
    // and Q, a hidden page with R, then B give A, P, Q, B.
    std::vector<HWND> out;
    for (HWND c : ChildrenOf(dialog)) {
        auto w = Lookup(c);
        if (!w) continue;
        bool page = false;
        bool shown = false;
        {
            std::lock_guard<std::recursive_mutex> lock(GetState().mutex);
            // Both conditions are needed: dialog data marks the window as a dialog, WS_CHILD as
            // one embedded in this dialog. The styles are read under the lock, which this scope
            // releases before the recursion.
            page = w->dialog && (w->style & WS_CHILD);
            shown = (w->style & WS_VISIBLE) != 0;
        }
        if (!page) {
            out.push_back(c);
        } else if (shown) {
            for (HWND inner : DialogControls(c)) out.push_back(inner);
        }
    }
    return out;
}

// Tab stops of a dialog in template order (visible and enabled controls with WS_TABSTOP).
std::vector<HWND> TabStops(HWND dialog)
{
    std::vector<HWND> out;
    for (HWND c : DialogControls(dialog)) {
        auto w = Lookup(c);
        if (!w) continue;
        // Only the control's own style bits are tested here; hidden pages have already been left
        // out by DialogControls.
        if ((w->style & WS_TABSTOP) && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED)) out.push_back(c);
    }
    return out;
}

// The control an accelerator letter selects: a button whose text marks the letter with '&', or
// the control after a static that does.
HWND MnemonicTarget(HWND dialog, char16_t ch)
{
    // Both letters are upper-cased before they are compared, so Alt+Y and Alt+Shift+Y find the
    // same "&Yes".
    char16_t up = platform::ToUpper(ch);
    auto children = DialogControls(dialog);
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto w = Lookup(children[i]);
        if (!w || !(w->style & WS_VISIBLE) || (w->style & WS_DISABLED)) continue;
        const std::u16string& t = w->text;
        // Stopping one short of the end keeps t[k + 1] in range, so a lone '&' at the end of a
        // text marks nothing.
        for (std::size_t k = 0; k + 1 < t.size(); ++k) {
            if (t[k] != u'&') continue;
            // A doubled '&' stands for a literal one. Both characters are skipped, so in "A && &B"
            // only the B is a mnemonic.
            if (t[k + 1] == u'&') {
                ++k;
                continue;
            }
            // Only the first marked letter of a text counts. If it differs, the search moves on to
            // the next control.
            if (platform::ToUpper(t[k + 1]) != up) break;
            if (w->cls->key == u"STATIC") {
                // A static cannot act itself, so the letter goes to the next visible and enabled
                // control, tab stop or not. With none left the search ends here, and later
                // controls with the same letter are not tried.
                for (std::size_t j = i + 1; j < children.size(); ++j) {
                    auto n = Lookup(children[j]);
                    if (n && (n->style & WS_VISIBLE) && !(n->style & WS_DISABLED)) return children[j];
                }
                return nullptr;
            }
            return children[i];
        }
    }
    return nullptr;
}

// Sends the same WM_COMMAND a clicked button would, and returns once the dialog has handled it.
// The control may be null: Escape reaches a dialog that has no Cancel button as IDCANCEL with a
// zero lParam.
void PressButton(HWND dialog, int id, HWND control)
{
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

}  // namespace

std::u16string IconNameOf(HICON icon)
{
    // This check must come before the cast below, as the handle is used as a pointer only once it
    // is known. Unknown and destroyed icons give an empty name.
    if (!KnownIcon(icon)) return {};
    return reinterpret_cast<IconObject*>(icon)->name;
}

// CreateDialogFromTemplate creates its windows by this class name, so the class must be registered
// before the first dialog is made.
void RegisterDialogClass(State& s)
{
    auto c = std::make_shared<WindowClass>();
    c->name = u"#32770";
    c->key = ClassKey(c->name);
    c->atom = 32770;
    c->proc = &DialogWindowProc;
    // Reserves the room for the DWLP_ slots that DialogWindowProc and BoxProc write.
    c->wndExtra = DLGWINDOWEXTRA;
    c->system = true;
    s.classes[c->key] = c;
}

// Builds the window hidden, then its controls, then sends the template's initial entries and last
// WM_INITDIALOG, so the procedure finds a complete dialog. Returns null if a window cannot be
// created or if the procedure destroys the dialog during WM_INITDIALOG.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& t, const ResourceId& templateId, HWND owner,
                              DLGPROC proc, LPARAM initParam, bool modal)
{
    if (IsDesktopHandle(owner)) owner = nullptr;
    if (owner && !LookupOrFail(owner)) return nullptr;
    // A popup dialog belongs to the owner's top-level window even when a control was passed. A
    // child dialog keeps the given window as its parent.
    if (owner && !(t.style & WS_CHILD)) owner = TopLevelOf(owner);
    auto data = std::make_unique<DialogData>();
    data->proc = proc;
    data->templateId = templateId;
    data->instance = instance;
    data->modal = modal;
    LONG cx = DluX(t.cx), cy = DluY(t.cy);
    LONG x = DluX(t.x), y = DluY(t.y);
    if (t.style & DS_CENTER) {
        // Without an owner the dialog is centred on a nominal 1024 x 768 screen. A message box of
        // 240 x 80 units is 360 x 130 pixels and lands at x = (1024 - 360) / 2 = 332, y = (768 -
        // 130) / 2 = 319.
        RECT area{0, 0, 1024, 768};
        if (owner) GetWindowRect(owner, &area);
        x = area.left + ((area.right - area.left) - cx) / 2;
        y = area.top + ((area.bottom - area.top) - cy) / 2;
    }
    // The dialog stays hidden while it is being filled. A modeless one is shown at the end of this
    // function if its template asks for it, a modal one by RunModal.
    DWORD style = t.style & ~WS_VISIBLE;
    HWND dialog = CreateWindowInternal(t.exStyle, u"#32770", t.caption, style, x, y, cx, cy, owner, nullptr, instance,
                                       nullptr, false, std::move(data));
    if (!dialog) return nullptr;
    for (const DialogItem& item : t.items) {
        // Every item becomes a visible child, even if the template's style lacks these bits.
        DWORD itemStyle = item.style | WS_CHILD | WS_VISIBLE;
        std::u16string text = item.text;
        bool isStatic = platform::EqualsNoCase(item.className, u"STATIC");
        bool iconStatic = isStatic && (item.style & SS_TYPEMASK) == SS_ICON;
        bool bitmapStatic = isStatic && (item.style & SS_TYPEMASK) == SS_BITMAP;
        // For a child window the menu argument carries the control id, which GetDlgItem later
        // searches for. A picture static starts with no text, since its text only names a
        // resource.
        HWND c = CreateWindowInternal(
            item.exStyle | WS_EX_NOPARENTNOTIFY, item.className, iconStatic || bitmapStatic ? u"" : text, itemStyle,
            DluX(item.x), DluY(item.y), DluX(item.cx), DluY(item.cy), dialog,
            reinterpret_cast<HMENU>(static_cast<LONG_PTR>(item.id)), instance, nullptr, false, nullptr);
        if (!c) {
            // The cleanup may change the last error, so the reason for the failure is kept across
            // it. Destroying the dialog also takes the controls made so far.
            DWORD err = GetLastError();
            DestroyWindow(dialog);
            SetLastError(err);
            return nullptr;
        }
        // An icon or bitmap static names its picture resource in its text ("#209" or a name).
        if ((iconStatic || bitmapStatic) && !text.empty()) {
            ResourceId picture(text);
            // A text like "#209" yields a number and no name, so it is passed on as an integer id.
            // Any other text is passed as a string name.
            LPCWSTR name = picture.name.empty() ? MAKEINTRESOURCEW(picture.number) : text.c_str();
            if (iconStatic) {
                if (HICON icon = LoadIconW(instance, name))
                    SendMessageW(c, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
            } else if (HANDLE bitmap = LoadImageW(instance, name, IMAGE_BITMAP, 0, 0, 0)) {
                SendMessageW(c, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
            }
        }
    }
    for (const DialogInitEntry& e : t.init) {
        HWND c = GetDlgItem(dialog, e.controlId);
        // Entries go out in template order with wParam 0 and the text in lParam, for instance to
        // add strings to a list. An entry whose control id is not found is skipped.
        if (c) SendMessageW(c, e.message, 0, reinterpret_cast<LPARAM>(e.text.c_str()));
    }
    auto stops = TabStops(dialog);
    // The first tab stop is offered to the procedure as wParam. It is null when the dialog has no
    // usable control.
    HWND first = stops.empty() ? nullptr : stops.front();
    INT_PTR focus = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam);
    if (!IsWindow(dialog)) return nullptr;
    // TRUE from WM_INITDIALOG asks for the focus on the offered control; FALSE means the procedure
    // has placed it itself. The control is checked again because the procedure may have destroyed
    // it.
    if (focus && first && IsWindow(first)) SetFocus(first);
    if ((t.style & WS_VISIBLE) && !modal) ShowWindow(dialog, SW_SHOW);
    return dialog;
}

// Runs the dialog until EndDialog, the loss of its window or WM_QUIT. Returns the EndDialog
// result, 0 for the other two ends, and -1 if the dialog could not be created.
INT_PTR RunModal(HINSTANCE instance, const DialogTemplate& t, const ResourceId& templateId, HWND owner, DLGPROC proc,
                 LPARAM initParam)
{
    if (IsDesktopHandle(owner)) owner = nullptr;
    if (owner && !LookupOrFail(owner)) return -1;
    HWND top = owner ? TopLevelOf(owner) : nullptr;
    auto q = CurrentQueue();
    // Counted before the creation, so it already covers WM_INITDIALOG. Each way out below must
    // lower it again.
    ++q->modalDepth;
    HWND dialog = CreateDialogFromTemplate(instance, t, templateId, owner, proc, initParam, true);
    if (!dialog) {
        --q->modalDepth;
        return -1;
    }
    bool reenable = false;
    // The owner is disabled only after WM_INITDIALOG has run. An owner that was already disabled,
    // say by an outer modal dialog, is not recorded, so that it is not enabled too early when this
    // one ends.
    if (top && IsWindowEnabled(top)) {
        EnableWindow(top, FALSE);
        reenable = true;
    }
    auto looping = [&](bool on) {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // The window is looked up anew each time, because any message handled in between may have
        // destroyed it.
        if (auto w = FindWindowLocked(dialog); w && w->dialog) w->dialog->looping = on;
    };
    looping(true);
    auto ended = [&]() {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(dialog);
        // A destroyed window counts as ended. Otherwise the loop would go on waiting for an
        // EndDialog that can no longer come.
        return !w || !w->dialog || w->dialog->ended;
    };
    // A procedure that calls EndDialog during WM_INITDIALOG gets its result returned without the
    // dialog being shown.
    if (!ended()) ShowWindow(dialog, SW_SHOW);
    bool quit = false;
    int quitCode = 0;
    while (!ended()) {
        MSG m;
        // No window filter: the loop takes every message of the thread, so its other windows keep
        // working while the dialog is up.
        if (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            // Called only when the queue is empty. The value returned is how long the loop may
            // sleep, and the end is tested again because the dialog may have been closed during
            // the call.
            DWORD wait = NotifyIdle(dialog);
            if (ended()) break;
            if (wait == INFINITE) {
                WaitMessage();
            } else {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
            }
            continue;
        }
        if (m.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(m.wParam);
            break;
        }
        // A true reply means the message was already dispatched or consumed there. Dispatching it
        // here as well would deliver it twice.
        if (!IsDialogMessageW(dialog, &m)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    INT_PTR result = 0;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(dialog);
        // Read before the window is destroyed, since the dialog data is found through the window.
        if (w && w->dialog && w->dialog->ended) result = w->dialog->result;
    }
    // Leaving because of WM_QUIT overrides any result the dialog may have been given.
    if (quit) result = 0;
    looping(false);
    // The owner comes back before the dialog goes, so the focus can return to it.
    if (reenable && IsWindow(top)) EnableWindow(top, TRUE);
    if (IsWindow(dialog)) {
        ShowWindow(dialog, SW_HIDE);
        DestroyWindow(dialog);
    }
    --q->modalDepth;
    // The WM_QUIT taken from the queue is posted again, so that the enclosing message loop, or an
    // outer modal dialog, ends too.
    if (quit) PostQuitMessage(quitCode);
    return result;
}

// The returned pointer points into the resource table. The caller has to hold the table through
// keep for as long as it uses the template. The id comes back as well, to be recorded in the
// dialog.
const DialogTemplate* FindTemplate(HINSTANCE instance, LPCWSTR name, std::shared_ptr<const ResourceTable>* keep,
                                   ResourceId* id)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *id = ResourceId::From(name);
    *keep = ResourcesOf(instance);
    // The two failures give different errors: a module with no resources at all, and a table
    // without this dialog.
    if (!*keep) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto it = (*keep)->dialogs.find(*id);
    if (it == (*keep)->dialogs.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &it->second;
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;

// ---------------------------------------------------------------------------------------------
// Dialog functions
// ---------------------------------------------------------------------------------------------
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam)
{
    // Holds the table for the whole modal run, as the template is passed by reference.
    std::shared_ptr<const platform::ResourceTable> keep;
    platform::ResourceId id;
    const platform::DialogTemplate* t = FindTemplate(instance, templateName, &keep, &id);
    if (!t) return -1;
    return RunModal(instance, *t, id, owner, proc, initParam);
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam)
{
    // An integer id travels in the pointer value itself and has no characters to convert, so it is
    // passed on unchanged.
    if (IS_INTRESOURCE(templateName))
        return DialogBoxParamW(instance, reinterpret_cast<LPCWSTR>(templateName), owner, proc, initParam);
    std::u16string name = FromAnsi(templateName);
    return DialogBoxParamW(instance, name.c_str(), owner, proc, initParam);
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC proc,
                                LPARAM initParam)
{
    if (!dialogTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // There is no resource name here, so an empty id is recorded, and DialogTemplateId reports
    // that.
    return RunModal(instance, *dialogTemplate, platform::ResourceId(), owner, proc, initParam);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM initParam)
{
    std::shared_ptr<const platform::ResourceTable> keep;
    platform::ResourceId id;
    const platform::DialogTemplate* t = FindTemplate(instance, templateName, &keep, &id);
    if (!t) return nullptr;
    // The table may be released on return, because the template is read only during the creation.
    // The caller then owns the dialog: its message loop must call IsDialogMessageW, and it must
    // destroy the window.
    return CreateDialogFromTemplate(instance, *t, id, owner, proc, initParam, false);
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC proc,
                                LPARAM initParam)
{
    if (!dialogTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateDialogFromTemplate(instance, *dialogTemplate, platform::ResourceId(), owner, proc, initParam, false);
}

// Only records the end and the result. The window of a modal dialog is destroyed by RunModal once
// its loop sees the mark; a modeless one is at most hidden and stays alive until its owner
// destroys it.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    DWORD threadId = 0;
    bool modal = false;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(dialog);
        if (!w || !w->dialog) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w->dialog->ended = true;
        w->dialog->result = result;
        // Copied out under the lock, so that the notifications below can run without it.
        threadId = w->threadId;
        modal = w->dialog->modal;
    }
    if (modal) {
        // It asks nothing more: its prompt leaves the terminal now, not when its loop sees it.
        NotifyHidden(dialog);
        // Wake the loop, which may be waiting on another thread: a message, not a bare wake-up,
        // so a loop about to wait cannot miss it.
        PostMessageW(dialog, WM_NULL, 0, 0);
    } else if (threadId == GetCurrentThreadId()) {
        // Done only from the thread the dialog belongs to. From another thread the dialog is
        // marked as ended but stays on screen.
        ShowWindow(dialog, SW_HIDE);
    }
    return TRUE;
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = Lookup(dialog);
    // A window without dialog data gets the plain window behaviour, so the cases below can rely on
    // w->dialog.
    if (!w || !w->dialog) return DefWindowProcW(dialog, message, wParam, lParam);
    switch (message) {
        case WM_CLOSE: {
            // Closing counts as pressing Cancel. A disabled Cancel button therefore blocks it,
            // while a dialog with no such button still receives the command.
            HWND cancel = GetDlgItem(dialog, IDCANCEL);
            if (cancel && !IsWindowEnabled(cancel)) return 0;
            PressButton(dialog, IDCANCEL, cancel);
            return 0;
        }
        case DM_GETDEFID: {
            State& s = GetState();
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            int id = w->dialog->defId;
            // The flag in the high word tells a set default from none. With a reply of 0,
            // IsDialogMessageW falls back to IDOK.
            return id ? MAKELRESULT(static_cast<WORD>(id), DC_HASDEFID) : 0;
        }
        case DM_SETDEFID: {
            // Only the swap of the id is done under the lock. The style messages below run button
            // code and are sent after its release.
            int old;
            {
                State& s = GetState();
                std::lock_guard<std::recursive_mutex> lock(s.mutex);
                old = w->dialog->defId;
                w->dialog->defId = static_cast<int>(wParam);
            }
            // The old button gives up the default look before the new one takes it, so two buttons
            // do not show it at once. Ids that belong to no push button are stored but restyle
            // nothing.
            if (old && old != static_cast<int>(wParam)) {
                HWND o = GetDlgItem(dialog, old);
                if (o && IsPushButton(o)) SendMessageW(o, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
            }
            HWND n = GetDlgItem(dialog, static_cast<int>(wParam));
            if (n && IsPushButton(n)) SendMessageW(n, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
            return TRUE;
        }
        case WM_NEXTDLGCTL: {
            HWND target = nullptr;
            // The low word of lParam chooses the meaning of wParam: nonzero makes it the window to
            // focus, zero makes it a direction, in which a nonzero wParam means backwards.
            if (LOWORD(lParam)) {
                target = reinterpret_cast<HWND>(wParam);
            } else {
                target = GetNextDlgTabItem(dialog, GetFocus(), wParam != 0);
            }
            if (target) SetFocus(target);
            return 0;
        }
        case WM_SETFOCUS: {
            HWND last;
            {
                State& s = GetState();
                std::lock_guard<std::recursive_mutex> lock(s.mutex);
                last = w->dialog->lastFocus;
            }
            // When the dialog itself gets the focus, it hands it back to the control that last had
            // it. The stored handle may be out of date, hence the IsChild test.
            if (last && IsChild(dialog, last)) SetFocus(last);
            return 0;
        }
        default:
            return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

// Returns FALSE only for messages outside this dialog, which the caller must then dispatch. TRUE
// means the message was consumed or dispatched here, and the caller must leave it alone.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg)
{
    if (!dialog || !msg) return FALSE;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
    DispatchScope scope;
    HWND focus = GetFocus();
    // Asks a control which keys it wants for itself. The message goes along, so the reply can
    // depend on the key; no window wants nothing.
    auto wants = [&](HWND h) -> LRESULT {
        if (!h) return 0;
        return SendMessageW(h, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    };
    switch (msg->message) {
        case WM_KEYDOWN: {
            WPARAM vk = msg->wParam & 0xFFFF;
            LRESULT code = wants(focus);
            // Such a control gets even Enter, Escape and Tab, through the ordinary dispatch at the
            // end.
            if (code & DLGC_WANTALLKEYS) break;
            if (vk == VK_RETURN) {
                int id = 0;
                HWND control = nullptr;
                // A focused push button takes Enter before the default button does. From any other
                // control it goes to the default id, or to IDOK if none is set.
                if (focus && IsPushButton(focus) && IsChild(dialog, focus)) {
                    id = GetDlgCtrlID(focus);
                    control = focus;
                } else {
                    LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
                    id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
                    control = GetDlgItem(dialog, id);
                }
                // A disabled target swallows the key with a beep. A missing one does not stop it:
                // the command is still sent, with a null control.
                if (control && !IsWindowEnabled(control)) {
                    MessageBeep(0);
                    return TRUE;
                }
                PressButton(dialog, id, control);
                return TRUE;
            }
            if (vk == VK_ESCAPE) {
                HWND cancel = GetDlgItem(dialog, IDCANCEL);
                if (cancel && !IsWindowEnabled(cancel)) {
                    MessageBeep(0);
                    return TRUE;
                }
                PressButton(dialog, IDCANCEL, cancel);
                return TRUE;
            }
            if (vk == VK_TAB && !(code & DLGC_WANTTAB)) {
                HWND next = GetNextDlgTabItem(dialog, focus, GetKeyState(VK_SHIFT) < 0);
                if (next) SetFocus(next);
                // Tab is consumed even when there is nowhere to go, so it does not reach the
                // control as a character.
                return TRUE;
            }
            if ((vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN) && focus &&
                GetParent(focus) == dialog && !(code & DLGC_WANTARROWS)) {
                // The arrows move the focus within the focused control's group, past its texts and
                // what cannot take the focus; a radio button that comes to have it is chosen.
                const bool previous = vk == VK_LEFT || vk == VK_UP;
                HWND next = GetNextDlgGroupItem(dialog, focus, previous);
                // The walk goes round the group and stops when it is back at the focused control.
                // The limit of 1024 steps ends it even if the messages sent on the way have taken
                // that control out of the group.
                for (int guard = 0; next && next != focus && guard < 1024; ++guard) {
                    if (IsWindowVisible(next) && IsWindowEnabled(next) && !(wants(next) & DLGC_STATIC)) break;
                    next = GetNextDlgGroupItem(dialog, next, previous);
                }
                // The loop can also end with null, back at the start or at its limit, so the
                // candidate is tested once more.
                if (next && next != focus && IsWindowVisible(next) && IsWindowEnabled(next) &&
                    !(wants(next) & DLGC_STATIC)) {
                    SetFocus(next);
                    // Only an automatic radio button that is not yet checked is clicked, so moving
                    // onto the one already chosen sends no second click.
                    if ((wants(next) & DLGC_RADIOBUTTON) &&
                        (static_cast<DWORD>(GetWindowLongPtrW(next, GWL_STYLE)) & BS_TYPEMASK) == BS_AUTORADIOBUTTON &&
                        SendMessageW(next, BM_GETCHECK, 0, 0) != BST_CHECKED)
                        SendMessageW(next, BM_CLICK, 0, 0);
                }
                return TRUE;
            }
            // This applies to every kind of button, check boxes included. Returning here skips
            // TranslateMessage, so no space character follows.
            if (vk == VK_SPACE && focus && (wants(focus) & DLGC_BUTTON)) {
                SendMessageW(focus, BM_CLICK, 0, 0);
                return TRUE;
            }
            break;
        }
        case WM_CHAR:
        case WM_SYSCHAR: {
            LRESULT code = wants(focus);
            // A plain character meant for a control that takes text is typing, not a mnemonic.
            // With Alt held (WM_SYSCHAR) the letter is looked up wherever the focus is.
            bool typed = msg->message == WM_CHAR && (code & (DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTALLKEYS));
            // Space and control characters such as Tab and Enter, which also arrive as WM_CHAR,
            // cannot be mnemonics.
            if (!typed && msg->wParam > u' ') {
                HWND target = MnemonicTarget(dialog, static_cast<char16_t>(msg->wParam));
                if (target) {
                    // Buttons are clicked. Anything else, such as the edit after its label, only
                    // gets the focus.
                    if (IsPushButton(target) || (wants(target) & DLGC_BUTTON)) {
                        SendMessageW(target, BM_CLICK, 0, 0);
                    } else {
                        SetFocus(target);
                    }
                    return TRUE;
                }
                // An Alt letter that matches nothing is dropped here, while a plain character goes
                // on to the control.
                if (msg->message == WM_SYSCHAR) return TRUE;
            }
            break;
        }
        default:
            break;
    }
    // All keys not consumed above come through here. The translation queues the WM_CHAR that a
    // later call checks for mnemonics.
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

// The dialog is ignored because all dialogs share the same base units. A rectangle of 4, 8, 240,
// 80 becomes 6, 13, 360, 130.
BOOL MapDialogRect(HWND, LPRECT rect)
{
    if (!rect) return FALSE;
    rect->left = DluX(rect->left);
    rect->right = DluX(rect->right);
    rect->top = DluY(rect->top);
    rect->bottom = DluY(rect->bottom);
    return TRUE;
}

LONG GetDialogBaseUnits()
{
    // Width in the low word, height in the high word. They must agree with the factors in DluX and
    // DluY.
    return MAKELONG(6, 13);
}

HWND GetDlgItem(HWND dialog, int id)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(dialog);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Searches direct children only, and the first with the id wins. Controls on an embedded page
    // have to be asked for through the page.
    for (HWND c : w->children) {
        auto cw = FindWindowLocked(c);
        if (cw && static_cast<int>(cw->id) == id) return c;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

// Gives 0 for a window that does not exist, which cannot be told from a control whose id is 0.
int GetDlgCtrlID(HWND hwnd)
{
    auto w = Lookup(hwnd);
    return w ? static_cast<int>(w->id) : 0;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND c = GetDlgItem(dialog, id);
    // A missing control also gives 0, so callers that must tell the difference need GetDlgItem.
    return c ? SendMessageW(c, message, wParam, lParam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextW(c, text) : FALSE;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextA(c, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        // Leaves an empty string when the control is missing, so the caller can read its buffer
        // without testing the result.
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, buffer, size));
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(c, buffer, size));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned)
{
    // The same bits are written in two ways: 0xFFFFFFFF becomes "-1" when signed and "4294967295"
    // when not.
    std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
    std::u16string w = platform::U16(text);
    return SetDlgItemTextW(dialog, id, w.c_str());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned)
{
    // Set to FALSE first and to TRUE only after a full conversion. The flag is what tells a failed
    // conversion from a real 0.
    if (translated) *translated = FALSE;
    char16_t buf[64] = {};
    if (!GetDlgItemTextW(dialog, id, buf, 64) && !GetDlgItem(dialog, id)) return 0;
    std::u16string t(buf);
    std::size_t i = 0;
    while (i < t.size() && t[i] == u' ') ++i;
    bool negative = false;
    // Without isSigned the minus is not skipped, so "-5" fails the digit test below and is
    // reported as not translated.
    if (isSigned && i < t.size() && t[i] == u'-') {
        negative = true;
        ++i;
    }
    if (i >= t.size() || t[i] < u'0' || t[i] > u'9') return 0;
    unsigned long long v = 0;
    // Parsing stops at the first character that is not a digit, so "12ab" gives 12.
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
        v = v * 10 + (t[i] - u'0');
        // Testing at every digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow however long the number is.
        if (v > 0xFFFFFFFFull) return 0;
    }
    if (translated) *translated = TRUE;
    // A negative number is returned as its 32-bit pattern: "-5" gives 4294967291, which the caller
    // casts back to int.
    return negative ? static_cast<UINT>(-static_cast<long long>(v)) : static_cast<UINT>(v);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) return FALSE;
    SendMessageW(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check)
{
    // Both ends are included and ids without a control are passed over. If check lies outside the
    // range, all the buttons are cleared.
    for (int id = first; id <= last; ++id) {
        HWND c = GetDlgItem(dialog, id);
        if (c) SendMessageW(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous)
{
    auto stops = TabStops(dialog);
    if (stops.empty()) return nullptr;
    // A control inside a control (the edit of a combo box) counts as the control it is in.
    while (control && std::find(stops.begin(), stops.end(), control) == stops.end() && GetParent(control) &&
           GetParent(control) != dialog && IsChild(dialog, control))
        control = GetParent(control);
    auto it = std::find(stops.begin(), stops.end(), control);
    // A control that is no tab stop, or null when nothing has the focus, starts the round at one
    // end: the last stop going backwards, the first going forwards.
    if (it == stops.end()) return previous ? stops.back() : stops.front();
    std::size_t i = static_cast<std::size_t>(it - stops.begin());
    // Adding the size before subtracting keeps the unsigned index from wrapping: with 3 stops,
    // going back from 0 gives (0 + 3 - 1) % 3 = 2.
    if (previous) return stops[(i + stops.size() - 1) % stops.size()];
    return stops[(i + 1) % stops.size()];
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous)
{
    auto children = ChildrenOf(dialog);
    auto it = std::find(children.begin(), children.end(), control);
    // Only direct children of the dialog belong to groups, so a control nested deeper gives null.
    if (it == children.end()) return nullptr;
    // The group runs from the last WS_GROUP control at or before `control` to the next one.
    std::size_t i = static_cast<std::size_t>(it - children.begin());
    // If no control at or before this one has WS_GROUP, the group starts at the first child.
    std::size_t start = i;
    while (start > 0) {
        auto w = Lookup(children[start]);
        if (w && (w->style & WS_GROUP)) break;
        --start;
    }
    std::size_t end = i + 1;
    while (end < children.size()) {
        auto w = Lookup(children[end]);
        if (w && (w->style & WS_GROUP)) break;
        ++end;
    }
    std::size_t n = end - start;
    std::size_t k = i - start;
    // Moves round within the group. With A, B, C and a new group starting at D, start is 0 and n
    // is 3, so the next after C is (2 + 1) % 3 = 0, A. Hidden and disabled controls are returned
    // too, so IsDialogMessageW filters them.
    return children[start + (previous ? (k + n - 1) % n : (k + 1) % n)];
}

// ---------------------------------------------------------------------------------------------
// Message boxes
// ---------------------------------------------------------------------------------------------
namespace {

struct BoxInfo {
    // In the order shown from left to right. The ids double as the results of the box.
    std::vector<int> buttons;
    // An index into buttons, not an id. MessageBoxW keeps it in range, and BoxProc relies on that.
    int defIndex = 0;
};

// The '&' marks the letter that MnemonicTarget looks for; OK and Cancel have none.
const char16_t* ButtonText(int id)
{
    switch (id) {
        case IDOK:
            return u"OK";
        case IDCANCEL:
            return u"Cancel";
        case IDABORT:
            return u"&Abort";
        case IDRETRY:
            return u"&Retry";
        case IDIGNORE:
            return u"&Ignore";
        case IDYES:
            return u"&Yes";
        case IDNO:
            return u"&No";
        case IDTRYAGAIN:
            return u"&Try Again";
        case IDCONTINUE:
            return u"&Continue";
        default:
            return u"";
    }
}

INT_PTR CALLBACK BoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_INITDIALOG: {
            auto* info = reinterpret_cast<BoxInfo*>(lParam);
            // Kept for WM_COMMAND, which gets no pointer of its own. The BoxInfo lives on the
            // stack of MessageBoxW, which does not return before the box is gone.
            SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
            int def = info->buttons[static_cast<std::size_t>(info->defIndex)];
            SendMessageW(hwnd, DM_SETDEFID, static_cast<WPARAM>(def), 0);
            SetFocus(GetDlgItem(hwnd, def));
            // FALSE, because the focus has just been put on the default button and must not move
            // to the first tab stop.
            return FALSE;
        }
        case WM_COMMAND: {
            auto* info = reinterpret_cast<BoxInfo*>(GetWindowLongPtrW(hwnd, DWLP_USER));
            if (!info) return FALSE;
            int id = LOWORD(wParam);
            auto has = [&](int b) {
                return std::find(info->buttons.begin(), info->buttons.end(), b) != info->buttons.end();
            };
            // Only the box's own buttons end it. In a Yes/No box, Escape sends IDCANCEL, which is
            // not in the list, so the box stays open.
            if (has(id)) {
                EndDialog(hwnd, id);
                return TRUE;
            }
            // A box with only OK has nothing to cancel, so Escape or closing it counts as OK.
            if (id == IDCANCEL && info->buttons.size() == 1 && info->buttons[0] == IDOK) {
                EndDialog(hwnd, IDOK);
                return TRUE;
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    BoxInfo info;
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            info.buttons = {IDOK};
            break;
        case MB_OKCANCEL:
            info.buttons = {IDOK, IDCANCEL};
            break;
        case MB_ABORTRETRYIGNORE:
            info.buttons = {IDABORT, IDRETRY, IDIGNORE};
            break;
        case MB_YESNOCANCEL:
            info.buttons = {IDYES, IDNO, IDCANCEL};
            break;
        case MB_YESNO:
            info.buttons = {IDYES, IDNO};
            break;
        case MB_RETRYCANCEL:
            info.buttons = {IDRETRY, IDCANCEL};
            break;
        case MB_CANCELTRYCONTINUE:
            info.buttons = {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
    }
    // The default button is held as a number in the second byte: MB_DEFBUTTON3 is 0x200 and gives
    // index 2. In a Yes/No box that is past the end, so the first button is used instead.
    info.defIndex = static_cast<int>((type & MB_DEFMASK) >> 8);
    if (info.defIndex >= static_cast<int>(info.buttons.size())) info.defIndex = 0;
    if (owner && !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }

    platform::DialogTemplate t;
    // DS_CENTER makes CreateDialogFromTemplate work out the position, so the template sets none.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) t.exStyle |= WS_EX_TOPMOST;
    // Only a null caption gets the default title; an empty one stays empty.
    t.caption = caption ? caption : u"Error";
    t.cx = 240;
    t.cy = 80;
    const char16_t* icon = nullptr;
    switch (type & MB_ICONMASK) {
        // The icon is named as a resource text. CreateDialogFromTemplate parses "#32513" into a
        // number and loads it with the null instance passed below, which leads to SystemIcon.
        case MB_ICONERROR:
            icon = u"#32513";
            break;
        case MB_ICONQUESTION:
            icon = u"#32514";
            break;
        case MB_ICONWARNING:
            icon = u"#32515";
            break;
        case MB_ICONINFORMATION:
            icon = u"#32516";
            break;
        default:
            break;
    }
    if (icon) t.items.push_back(platform::DialogItem{u"STATIC", icon, MESSAGEBOX_ICON_ID, SS_ICON, 0, 7, 7, 21, 20});
    // SS_NOPREFIX keeps an '&' in the message as an ordinary character.
    t.items.push_back(platform::DialogItem{u"STATIC", text ? text : u"", static_cast<int>(MESSAGEBOX_TEXT_ID),
                                           SS_LEFT | SS_NOPREFIX, 0, 35, 7, 198, 40});
    // Buttons are 50 units wide with gaps of 6, so they start at 40, 96 and 152. Three of them end
    // at 202, inside the width of 240.
    short x = 40;
    for (int id : info.buttons) {
        t.items.push_back(
            platform::DialogItem{u"BUTTON", ButtonText(id), id, BS_PUSHBUTTON | WS_TABSTOP, 0, x, 58, 50, 14});
        x = static_cast<short>(x + 56);
    }
    INT_PTR r = RunModal(nullptr, t, platform::ResourceId(), owner, &BoxProc, reinterpret_cast<LPARAM>(&info));
    // Failure is -1 from RunModal but 0 from a message box.
    return r < 0 ? 0 : static_cast<int>(r);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    std::u16string t = FromAnsi(text);
    std::u16string c = FromAnsi(caption);
    // A null caption has to stay null, or MessageBoxW would see an empty title and not use its
    // default.
    return MessageBoxW(owner, t.c_str(), caption ? c.c_str() : nullptr, type);
}

int MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD)
{
    return MessageBoxW(owner, text, caption, type);
}

// ---------------------------------------------------------------------------------------------
// Icons and cursors
// ---------------------------------------------------------------------------------------------
HICON LoadIconW(HINSTANCE instance, LPCWSTR name)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::ResourceId id = platform::ResourceId::From(name);
    // A null instance means the system's icons only. A module without resources may use their ids
    // too, while a module with a table is searched first, so its own icon wins over a system icon
    // of the same number.
    if (!instance ||
        (id.name.empty() && id.number >= 32512 && id.number <= 32516 && !platform::ResourcesOf(instance))) {
        if (HICON sys = id.name.empty() ? SystemIcon(id.number) : nullptr) return sys;
        if (!instance) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
    }
    auto table = platform::ResourcesOf(instance);
    if (!table) {
        if (id.name.empty() && SystemIcon(id.number)) return SystemIcon(id.number);
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto it = table->icons.find(id);
    if (it == table->icons.end()) {
        if (id.name.empty() && SystemIcon(id.number)) return SystemIcon(id.number);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_iconMutex);
    // Each load makes a new object, so loading the same icon twice gives two handles, and each is
    // destroyed on its own.
    auto obj = std::make_unique<IconObject>(IconObject{it->second, false});
    HICON h = reinterpret_cast<HICON>(obj.get());
    Icons().push_back(std::move(obj));
    return h;
}

HICON ExtractIconW(HINSTANCE, LPCWSTR file, UINT index)
{
    // The file only has to exist; its contents are not read. The handle just remembers where it
    // came from, as in "app.exe,0".
    if (!file || GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES) return nullptr;
    std::u16string name = std::u16string(file) + u"," + platform::U16(std::to_string(static_cast<int>(index)));
    std::lock_guard<std::mutex> lock(g_iconMutex);
    auto obj = std::make_unique<IconObject>(IconObject{std::move(name), false});
    HICON h = reinterpret_cast<HICON>(obj.get());
    Icons().push_back(std::move(obj));
    return h;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name)
{
    // The name is taken as an integer id in the pointer value, and the instance plays no part.
    HCURSOR cursor = SystemCursor(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)));
    if (!cursor) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return cursor;
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int, int, UINT)
{
    switch (type) {
        case IMAGE_ICON:
            return LoadIconW(instance, name);
        case IMAGE_CURSOR:
            return LoadCursorW(instance, name);
        case IMAGE_BITMAP: {
            // The resource handle itself serves as the bitmap handle; no separate object is made.
            // The requested size and flags are not used for any type.
            HRSRC r = FindResourceW(instance, name, RT_BITMAP);
            return r ? reinterpret_cast<HANDLE>(r) : nullptr;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

BOOL DestroyIcon(HICON icon)
{
    std::lock_guard<std::mutex> lock(g_iconMutex);
    auto& icons = Icons();
    for (auto it = icons.begin(); it != icons.end(); ++it) {
        if (reinterpret_cast<HICON>(it->get()) == icon) {
            // Frees the object, so the handle is dead from here on and KnownIcon no longer accepts
            // it.
            icons.erase(it);
            return TRUE;
        }
    }
    // System icons are shared and never destroyed.
    return SystemIcon(32512) && icon ? TRUE : FALSE;
}

namespace {
// One cursor for the whole process, not one per thread. Being atomic, it lets SetCursor swap in
// the new value and return the old one in a single step.
std::atomic<HCURSOR> g_cursor{nullptr};
}

HCURSOR SetCursor(HCURSOR cursor)
{
    return g_cursor.exchange(cursor);
}

HCURSOR GetCursor()
{
    return g_cursor.load();
}

namespace platform::ui::detail {
bool DeleteBitmap(HGDIOBJ object);
}

BOOL DeleteObject(HGDIOBJ object)
{
    platform::ui::detail::DeleteBitmap(object);
    // The reply depends only on the handle being non-null, not on what DeleteBitmap returned.
    return object ? TRUE : FALSE;
}

namespace platform::ui {

std::u16string IconName(HICON icon)
{
    return detail::IconNameOf(icon);
}

platform::ResourceId DialogTemplateId(HWND dialog)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(dialog);
    // Returned by value, so it stays valid after the dialog is gone. Windows that are no dialogs,
    // and dialogs made from an indirect template, give an empty id.
    return w && w->dialog ? w->dialog->templateId : platform::ResourceId();
}

bool IsModalDialog(HWND dialog)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(dialog);
    // Turns false as soon as EndDialog is called, though the window exists until RunModal destroys
    // it.
    return w && w->dialog && w->dialog->modal && !w->dialog->ended;
}

}  // namespace platform::ui
