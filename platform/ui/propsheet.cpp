// Property sheets and wizards: a dialog frame with the sheet's buttons, its pages as child
// dialogs made when first selected, and the page notifications of the common controls.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui.h"
#include "ui/internal.h"

// The page an HPROPSHEETPAGE points to. `psp` is a copy of the caller's structure whose text
// pointers lead into the strings beside it, so a page must stay at one address; it is held by
// pointer and not copied or moved. `hwnd` stays null until the page is first selected.
struct _PSP {
    PROPSHEETPAGEW psp{};
    std::u16string title;
    std::u16string headerTitle;
    std::u16string headerSubTitle;
    std::u16string templateName;
    HWND hwnd = nullptr;
};

namespace {

using platform::ui::detail::CreateDialogFromTemplate;
using platform::ui::detail::FindTemplate;

// A text argument that is either a string id (MAKEINTRESOURCE) or a text.
std::u16string TextArg(HINSTANCE instance, LPCWSTR value)
{
    if (!value) return {};
    if (IS_INTRESOURCE(value)) {
        const WCHAR* text = nullptr;
        // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself
        // instead of copying it. That text need not be terminated, so the string is built from the
        // returned length.
        int n = LoadStringW(instance, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(value)),
                            reinterpret_cast<LPWSTR>(&text), 0);
        return n > 0 ? std::u16string(text, static_cast<std::size_t>(n)) : std::u16string();
    }
    return value;
}

// State of one sheet, shared by the functions below through the window's DWLP_USER value. It owns
// its pages, and the index in `pages` is also the index of the page's tab. `current` is -1 until a
// page has been activated. A modal sheet belongs to PropertySheetW, a modeless one to its window.
struct Sheet {
    DWORD flags = 0;
    HINSTANCE instance = nullptr;
    HWND hwnd = nullptr;
    std::u16string caption;
    std::vector<std::unique_ptr<_PSP>> pages;
    int start = 0;
    int current = -1;
    // Set once the sheet has been finished or cancelled. A modeless window still exists then, and
    // PSM_GETCURRENTPAGEHWND answers 0 to tell its owner.
    bool ended = false;
    HBITMAP header = nullptr;
    HBITMAP watermark = nullptr;
    HICON icon = nullptr;
    PFNPROPSHEETCALLBACK callback = nullptr;

    bool Wizard() const { return (flags & (PSH_WIZARD | PSH_WIZARD97 | PSH_AEROWIZARD)) != 0; }
    bool Wizard97() const { return (flags & PSH_WIZARD97) != 0; }
};

// Guards the map of live sheets that GetSheetInfo searches. SheetProc adds an entry in
// WM_INITDIALOG and removes it in WM_DESTROY.
std::mutex g_sheetsMutex;
std::map<HWND, Sheet*>& Sheets()
{
    static std::map<HWND, Sheet*> sheets;
    return sheets;
}

Sheet* SheetOf(HWND hwnd)
{
    // Null before WM_INITDIALOG has stored the pointer and after a modeless sheet has been
    // deleted; SheetProc ignores messages in both cases.
    return reinterpret_cast<Sheet*>(GetWindowLongPtrW(hwnd, DWLP_USER));
}

// A dialog procedure returns only whether it handled a message, so the real answer goes through
// DWLP_MSGRESULT. The handler must return TRUE afterwards for it to count.
void Reply(HWND hwnd, LONG_PTR value)
{
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, value);
}

// Sends a notification to one page and returns the page's answer. An index out of range or a page
// without a window gives 0, the answer that raises no objection, so pages that were never opened
// cannot block Apply or Cancel.
LRESULT Notify(Sheet& s, int index, UINT code)
{
    if (index < 0 || index >= static_cast<int>(s.pages.size())) return 0;
    HWND page = s.pages[static_cast<std::size_t>(index)]->hwnd;
    if (!page) return 0;
    PSHNOTIFY nm{};
    nm.hdr.hwndFrom = s.hwnd;
    nm.hdr.idFrom = 0;
    nm.hdr.code = code;
    return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm));
}

// Makes the page's window on first use; later calls find `hwnd` set and return at once. After a
// failure `hwnd` is still null, so the next selection tries again.
bool CreatePage(Sheet& s, int index)
{
    _PSP& p = *s.pages[static_cast<std::size_t>(index)];
    if (p.hwnd) return true;
    // A page callback that answers PSPCB_CREATE with 0 refuses to have the page made.
    if ((p.psp.dwFlags & PSP_USECALLBACK) && p.psp.pfnCallback && !p.psp.pfnCallback(nullptr, PSPCB_CREATE, &p.psp))
        return false;
    // Keeps the resource table alive while `t` points into it.
    std::shared_ptr<const platform::ResourceTable> keep;
    platform::ResourceId id;
    const platform::DialogTemplate* t = nullptr;
    if (p.psp.dwFlags & PSP_DLGINDIRECT) {
        t = p.psp.pResource;
    } else {
        t = FindTemplate(p.psp.hInstance, p.psp.pszTemplate, &keep, &id);
    }
    if (!t) return false;
    platform::DialogTemplate child = *t;
    // Works on a copy, since the template may be shared. The page becomes a child without a frame
    // of its own, and without WS_VISIBLE it stays hidden until Activate shows it. DS_CONTROL lets
    // the Tab key move between the page's controls and the sheet's buttons.
    child.style = (child.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME | DS_CENTER)) |
                  WS_CHILD | DS_CONTROL;
    p.hwnd = CreateDialogFromTemplate(p.psp.hInstance, child, id, s.hwnd, p.psp.pfnDlgProc,
                                      reinterpret_cast<LPARAM>(&p.psp), false);
    return p.hwnd != nullptr;
}

void ShowHeader(Sheet& s, int index)
{
    // Only the Wizard97 frame has the two header controls.
    if (!s.Wizard97()) return;
    const _PSP& p = *s.pages[static_cast<std::size_t>(index)];
    const bool interior = !(p.psp.dwFlags & PSP_HIDEHEADER);
    HWND title = GetDlgItem(s.hwnd, ID_WIZHEADERTITLE);
    HWND subtitle = GetDlgItem(s.hwnd, ID_WIZHEADERSUBTITLE);
    SetWindowTextW(title, interior ? p.headerTitle.c_str() : u"");
    SetWindowTextW(subtitle, interior ? p.headerSubTitle.c_str() : u"");
    ShowWindow(title, interior ? SW_SHOW : SW_HIDE);
    ShowWindow(subtitle, interior ? SW_SHOW : SW_HIDE);
}

// Finds the page a notification answer names by template id; -1 if there is none, which Activate
// then refuses. Pages built from a template in memory have no id and are passed over.
int IndexOfTemplate(const Sheet& s, LRESULT templateId)
{
    const platform::ResourceId wanted(static_cast<int>(templateId));
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        const auto& psp = s.pages[i]->psp;
        if (!(psp.dwFlags & PSP_DLGINDIRECT) && platform::ResourceId::From(psp.pszTemplate) == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

// Makes `index` the page shown. `leave` asks the current page first (PSN_KILLACTIVE); a wizard
// page that answers PSN_SETACTIVE with -1 is passed over in `direction`.
bool Activate(Sheet& s, int index, int direction, bool leave)
{
    const int count = static_cast<int>(s.pages.size());
    if (index < 0 || index >= count) return false;
    // The current page can keep the focus by a nonzero answer. Nothing has changed at this point,
    // so returning leaves the sheet as it was.
    if (leave && s.current >= 0 && s.current != index && Notify(s, s.current, PSN_KILLACTIVE)) return false;
    for (;;) {
        if (!CreatePage(s, index)) return false;
        LRESULT r = Notify(s, index, PSN_SETACTIVE);
        // Only wizards act on the answer; in a plain property sheet the page is shown whatever it
        // returns.
        if (r == 0 || !s.Wizard()) break;
        // -1 moves one page on, and any other value names a template. With pages 0 to 2, Next from
        // 0 targets 1; if that page answers -1, 1 + 1 = 2 is tried. Back from 2 goes over 1 to 0
        // in the same way. Direction 0 counts as forward.
        int next = r == -1 ? index + (direction ? direction : 1) : IndexOfTemplate(s, r);
        // Running off either end, or being sent to the same page again, gives up while the old
        // page is still shown and current.
        if (next < 0 || next >= count || next == index) return false;
        index = next;
    }
    // Hiding waits until a page has accepted, so a failed change never leaves the sheet blank.
    if (s.current >= 0 && s.current != index) ShowWindow(s.pages[static_cast<std::size_t>(s.current)]->hwnd, SW_HIDE);
    s.current = index;
    ShowWindow(s.pages[static_cast<std::size_t>(index)]->hwnd, SW_SHOW);
    // Brings the tab in line when the change did not come from a click on it. Wizards have no tab
    // control.
    if (HWND tabs = GetDlgItem(s.hwnd, ID_TABCONTROL)) SendMessageW(tabs, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    ShowHeader(s, index);
    return true;
}

void End(Sheet& s, INT_PTR result)
{
    s.ended = true;
    // A modal dialog is closed here with `result`. A modeless window stays until its owner, who
    // sees `ended` through PSM_GETCURRENTPAGEHWND, destroys it.
    if (!(s.flags & PSH_MODELESS)) EndDialog(s.hwnd, result);
}

void SetWizardButtons(Sheet& s, DWORD buttons)
{
    HWND back = GetDlgItem(s.hwnd, ID_WIZBACK);
    HWND next = GetDlgItem(s.hwnd, ID_WIZNEXT);
    HWND finish = GetDlgItem(s.hwnd, ID_WIZFINISH);
    EnableWindow(back, (buttons & PSWIZB_BACK) ? TRUE : FALSE);
    // Next and Finish occupy the same place in the frame, so asking for Finish, enabled or not,
    // hides Next. The default button moves along, so that Enter presses the one in use.
    if (buttons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) {
        ShowWindow(next, SW_HIDE);
        ShowWindow(finish, SW_SHOW);
        EnableWindow(finish, (buttons & PSWIZB_FINISH) ? TRUE : FALSE);
        SendMessageW(s.hwnd, DM_SETDEFID, ID_WIZFINISH, 0);
    } else {
        ShowWindow(next, SW_SHOW);
        EnableWindow(next, (buttons & PSWIZB_NEXT) ? TRUE : FALSE);
        if (!(s.flags & PSH_WIZARDHASFINISH)) ShowWindow(finish, SW_HIDE);
        SendMessageW(s.hwnd, DM_SETDEFID, ID_WIZNEXT, 0);
    }
}

void AddTab(Sheet& s, int index)
{
    HWND tabs = GetDlgItem(s.hwnd, ID_TABCONTROL);
    // A wizard frame has no tabs, so there is nothing to add.
    if (!tabs) return;
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    // The item wants a writable pointer, hence data() on the stored title and not c_str().
    item.pszText = s.pages[static_cast<std::size_t>(index)]->title.data();
    SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

void Command(Sheet& s, int id)
{
    switch (id) {
        case ID_WIZNEXT:
        case ID_WIZBACK: {
            const bool next = id == ID_WIZNEXT;
            // The page can answer -1 to stay, 0 to go to the neighbouring page, or the template id
            // of another page to jump to. Back on the first page gives target -1, which Activate
            // refuses.
            LRESULT r = Notify(s, s.current, next ? PSN_WIZNEXT : PSN_WIZBACK);
            if (r == -1) return;
            int target = r == 0 ? s.current + (next ? 1 : -1) : IndexOfTemplate(s, r);
            Activate(s, target, next ? 1 : -1, true);
            return;
        }
        case ID_WIZFINISH:
            // Any nonzero answer keeps the wizard open.
            if (Notify(s, s.current, PSN_WIZFINISH)) return;
            End(s, 1);
            return;
        case IDOK:
        case ID_APPLY_NOW: {
            // The current page gets to check its input before any page is told to apply.
            if (Notify(s, s.current, PSN_KILLACTIVE)) return;
            // Pages apply in order, and the first answer other than PSNRET_NOERROR stops the loop
            // and keeps the sheet open. Pages before it have applied by then and will be asked
            // again next time.
            for (int i = 0; i < static_cast<int>(s.pages.size()); ++i)
                if (Notify(s, i, PSN_APPLY) != PSNRET_NOERROR) return;
            EnableWindow(GetDlgItem(s.hwnd, ID_APPLY_NOW), FALSE);
            if (id == IDOK) End(s, 1);
            return;
        }
        case IDCANCEL:
            // A nonzero answer refuses the cancel. Otherwise all opened pages get PSN_RESET before
            // the sheet ends with 0.
            if (Notify(s, s.current, PSN_QUERYCANCEL)) return;
            for (int i = 0; i < static_cast<int>(s.pages.size()); ++i) Notify(s, i, PSN_RESET);
            End(s, 0);
            return;
        default:
            return;
    }
}

// Tells each page callback that its page is going away. The pages themselves are freed later, with
// the Sheet, so `psp` is still valid during the call.
void Release(Sheet& s)
{
    for (auto& p : s.pages) {
        if ((p->psp.dwFlags & PSP_USECALLBACK) && p->psp.pfnCallback)
            p->psp.pfnCallback(nullptr, PSPCB_RELEASE, &p->psp);
    }
}

INT_PTR CALLBACK SheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_INITDIALOG brings the sheet in lParam, because DWLP_USER is not set until that message is
    // handled.
    Sheet* s = message == WM_INITDIALOG ? reinterpret_cast<Sheet*>(lParam) : SheetOf(hwnd);
    if (!s) return FALSE;
    switch (message) {
        case WM_INITDIALOG: {
            // Must come first: the callback and the pages called below may send messages to this
            // window, and those find the sheet through DWLP_USER.
            SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
            s->hwnd = hwnd;
            {
                std::lock_guard<std::mutex> lock(g_sheetsMutex);
                Sheets()[hwnd] = s;
            }
            if (s->icon) {
                SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(s->icon));
                SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(s->icon));
            }
            if (s->callback) s->callback(hwnd, PSCB_INITIALIZED, 0);
            for (int i = 0; i < static_cast<int>(s->pages.size()); ++i) AddTab(*s, i);
            // Set before the first page is activated, so that a page which chooses its own buttons
            // during PSN_SETACTIVE has the last word.
            if (s->Wizard()) SetWizardButtons(*s, PSWIZB_BACK | PSWIZB_NEXT);
            // If the wanted start page cannot be shown, the first page is tried instead.
            if (!Activate(*s, s->start, 1, false) && s->start != 0) Activate(*s, 0, 1, false);
            return FALSE;
        }
        case WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED) Command(*s, LOWORD(wParam));
            return TRUE;
        case WM_NOTIFY: {
            auto* nm = reinterpret_cast<NMHDR*>(lParam);
            if (!nm || nm->idFrom != ID_TABCONTROL) return FALSE;
            if (nm->code == TCN_SELCHANGING) {
                // TRUE tells the tab control to stay on its present tab.
                Reply(hwnd, Notify(*s, s->current, PSN_KILLACTIVE) ? TRUE : FALSE);
                return TRUE;
            }
            if (nm->code == TCN_SELCHANGE) {
                int index = static_cast<int>(SendMessageW(nm->hwndFrom, TCM_GETCURSEL, 0, 0));
                // The page being left was already asked in TCN_SELCHANGING, so `leave` is false
                // here. The tab control has moved on by now, so when the page cannot be activated
                // its selection is put back.
                if (!Activate(*s, index, 0, false) && s->current >= 0)
                    SendMessageW(nm->hwndFrom, TCM_SETCURSEL, static_cast<WPARAM>(s->current), 0);
                return TRUE;
            }
            return FALSE;
        }
        case PSM_SETCURSEL: {
            int index = static_cast<int>(wParam);
            // A page handle in lParam takes precedence over the index in wParam. A handle that is
            // not in this sheet leaves -1, which Activate refuses.
            if (lParam) {
                index = -1;
                for (std::size_t i = 0; i < s->pages.size(); ++i)
                    if (s->pages[i].get() == reinterpret_cast<_PSP*>(lParam)) index = static_cast<int>(i);
            }
            // Selecting the page shown activates it again (PSN_SETACTIVE), as a page that resets
            // itself expects.
            Reply(hwnd, Activate(*s, index, 0, true) ? TRUE : FALSE);
            return TRUE;
        }
        case PSM_ADDPAGE: {
            auto* page = reinterpret_cast<_PSP*>(lParam);
            if (!page) {
                Reply(hwnd, FALSE);
                return TRUE;
            }
            // The sheet owns the page from here on. It goes to the end, and so does its tab, which
            // keeps the two indexes equal.
            s->pages.emplace_back(page);
            AddTab(*s, static_cast<int>(s->pages.size()) - 1);
            Reply(hwnd, TRUE);
            return TRUE;
        }
        case PSM_REMOVEPAGE: {
            int index = static_cast<int>(wParam);
            // The page being shown cannot be removed, so `current` always keeps a page to refer
            // to.
            if (index < 0 || index >= static_cast<int>(s->pages.size()) || index == s->current) return TRUE;
            // Taken out of the list first but kept alive to the end of this case, since the page
            // window and the callback below still use its structure.
            auto page = std::move(s->pages[static_cast<std::size_t>(index)]);
            s->pages.erase(s->pages.begin() + index);
            // Pages behind the removed one move down: with page 3 current, removing page 1 makes
            // it page 2.
            if (s->current > index) --s->current;
            if (HWND tabs = GetDlgItem(hwnd, ID_TABCONTROL)) SendMessageW(tabs, TCM_DELETEITEM, wParam, 0);
            if (page->hwnd) DestroyWindow(page->hwnd);
            if ((page->psp.dwFlags & PSP_USECALLBACK) && page->psp.pfnCallback)
                page->psp.pfnCallback(nullptr, PSPCB_RELEASE, &page->psp);
            return TRUE;
        }
        case PSM_CHANGED:
            EnableWindow(GetDlgItem(hwnd, ID_APPLY_NOW), TRUE);
            return TRUE;
        case PSM_UNCHANGED:
            EnableWindow(GetDlgItem(hwnd, ID_APPLY_NOW), FALSE);
            return TRUE;
        case PSM_APPLY:
            Command(*s, ID_APPLY_NOW);
            return TRUE;
        case PSM_SETTITLEW:
            // The text may be a string id, looked up in the module that opened the sheet.
            SetWindowTextW(hwnd, TextArg(s->instance, reinterpret_cast<LPCWSTR>(lParam)).c_str());
            return TRUE;
        case PSM_SETWIZBUTTONS:
            if (s->Wizard()) SetWizardButtons(*s, static_cast<DWORD>(lParam));
            return TRUE;
        case PSM_SETFINISHTEXTW: {
            HWND finish = GetDlgItem(hwnd, ID_WIZFINISH);
            SetWindowTextW(finish, TextArg(s->instance, reinterpret_cast<LPCWSTR>(lParam)).c_str());
            // Finish takes the place of Next, as in SetWizardButtons, and is enabled at once.
            ShowWindow(GetDlgItem(hwnd, ID_WIZNEXT), SW_HIDE);
            ShowWindow(finish, SW_SHOW);
            EnableWindow(finish, TRUE);
            return TRUE;
        }
        case PSM_PRESSBUTTON: {
            // Indexed by the PSBTN_ values, so the order matters: 1 presses Next and 4 presses
            // Apply.
            static const int ids[] = {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL};
            // Posted, not sent, so the button acts after the sender's own handler has returned.
            // Values beyond the table are ignored.
            if (wParam < 6) PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(ids[wParam], BN_CLICKED), 0);
            return TRUE;
        }
        case PSM_GETCURRENTPAGEHWND:
            // A null handle is how the message loop of a modeless sheet learns that it should
            // destroy the window.
            Reply(hwnd, s->ended || s->current < 0
                            ? 0
                            : reinterpret_cast<LONG_PTR>(s->pages[static_cast<std::size_t>(s->current)]->hwnd));
            return TRUE;
        case PSM_GETTABCONTROL:
            Reply(hwnd, reinterpret_cast<LONG_PTR>(GetDlgItem(hwnd, ID_TABCONTROL)));
            return TRUE;
        case PSM_INDEXTOHWND:
            // Gives 0 for an index past the end and also for a page that has not been opened yet.
            Reply(hwnd, wParam < s->pages.size() ? reinterpret_cast<LONG_PTR>(s->pages[wParam]->hwnd) : 0);
            return TRUE;
        case PSM_HWNDTOINDEX: {
            LONG_PTR index = -1;
            for (std::size_t i = 0; i < s->pages.size(); ++i)
                if (s->pages[i]->hwnd == reinterpret_cast<HWND>(wParam)) index = static_cast<LONG_PTR>(i);
            Reply(hwnd, index);
            return TRUE;
        }
        case WM_DESTROY: {
            // Runs before the lock is taken, because a page callback may call GetSheetInfo, which
            // takes the same mutex.
            Release(*s);
            std::lock_guard<std::mutex> lock(g_sheetsMutex);
            Sheets().erase(hwnd);
            if (s->flags & PSH_MODELESS) {
                // Cleared before the delete, so that messages arriving after WM_DESTROY find no
                // sheet instead of a dangling pointer. A modal sheet is left to PropertySheetW,
                // which still holds it.
                SetWindowLongPtrW(hwnd, DWLP_USER, 0);
                delete s;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// Builds the frame in dialog units: a wizard gets Back, Next, Finish and Cancel, a plain sheet
// gets tabs with OK, Cancel and possibly Apply. The functions above find these controls by id, and
// a control left out here is how they tell the kinds apart.
platform::DialogTemplate FrameTemplate(const Sheet& s)
{
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.caption = s.caption;
    t.cx = 320;
    t.cy = 220;
    t.fontFace = u"MS Shell Dlg";
    if (s.Wizard()) {
        if (s.Wizard97()) {
            t.items.push_back({u"STATIC", u"", ID_WIZHEADERTITLE, SS_LEFT, 0, 10, 4, 250, 10});
            t.items.push_back({u"STATIC", u"", ID_WIZHEADERSUBTITLE, SS_LEFT, 0, 20, 16, 240, 18});
        }
        t.items.push_back({u"BUTTON", u"< &Back", ID_WIZBACK, BS_PUSHBUTTON | WS_TABSTOP, 0, 110, 200, 50, 14});
        t.items.push_back({u"BUTTON", u"&Next >", ID_WIZNEXT, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 160, 200, 50, 14});
        t.items.push_back({u"BUTTON", u"Finish", ID_WIZFINISH, BS_PUSHBUTTON | WS_TABSTOP, 0, 160, 200, 50, 14});
        t.items.push_back({u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 215, 200, 50, 14});
    } else {
        t.items.push_back({u"SysTabControl32", u"", ID_TABCONTROL, WS_TABSTOP, 0, 4, 4, 312, 190});
        t.items.push_back({u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 150, 200, 50, 14});
        t.items.push_back({u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 205, 200, 50, 14});
        if (!(s.flags & PSH_NOAPPLYNOW))
            t.items.push_back(
                {u"BUTTON", u"&Apply", ID_APPLY_NOW, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 260, 200, 50, 14});
    }
    return t;
}

}  // namespace

HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page)
{
    // A page needs its template, either by name or id, or in memory; nothing is allocated without
    // one.
    if (!page || (!(page->dwFlags & PSP_DLGINDIRECT) && !page->pszTemplate) ||
        ((page->dwFlags & PSP_DLGINDIRECT) && !page->pResource)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto p = std::make_unique<_PSP>();
    p->psp = *page;
    if (!(page->dwFlags & PSP_DLGINDIRECT) && !IS_INTRESOURCE(page->pszTemplate)) {
        // A template name is copied so that the caller's text may go away; an integer id is left
        // as it is. A template in memory is not copied and has to last until the page window is
        // made.
        p->templateName = page->pszTemplate;
        p->psp.pszTemplate = p->templateName.c_str();
    }
    if (page->dwFlags & PSP_USETITLE) {
        p->title = TextArg(page->hInstance, page->pszTitle);
    } else if (!(page->dwFlags & PSP_DLGINDIRECT)) {
        std::shared_ptr<const platform::ResourceTable> keep;
        platform::ResourceId id;
        // Without PSP_USETITLE the tab takes the caption of the page's dialog template. A template
        // that is not found leaves the title empty, and the page is still made.
        if (const auto* t = FindTemplate(page->hInstance, p->psp.pszTemplate, &keep, &id)) p->title = t->caption;
    } else {
        p->title = page->pResource->caption;
    }
    if (page->dwFlags & PSP_USEHEADERTITLE) p->headerTitle = TextArg(page->hInstance, page->pszHeaderTitle);
    if (page->dwFlags & PSP_USEHEADERSUBTITLE) p->headerSubTitle = TextArg(page->hInstance, page->pszHeaderSubTitle);
    // Set last, once the strings have their final contents, since changing a string can invalidate
    // its pointer.
    p->psp.pszTitle = p->title.c_str();
    p->psp.pszHeaderTitle = p->headerTitle.c_str();
    p->psp.pszHeaderSubTitle = p->headerSubTitle.c_str();
    if ((page->dwFlags & PSP_USECALLBACK) && page->pfnCallback) page->pfnCallback(nullptr, PSPCB_ADDREF, &p->psp);
    // The caller owns the page until it is given to a sheet or to DestroyPropertySheetPage.
    return p.release();
}

// For a page that no sheet has taken over; a sheet frees its own pages.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page)
{
    if (!page) return FALSE;
    std::unique_ptr<_PSP> p(page);
    if ((p->psp.dwFlags & PSP_USECALLBACK) && p->psp.pfnCallback) p->psp.pfnCallback(nullptr, PSPCB_RELEASE, &p->psp);
    return TRUE;
}

// Builds the Sheet from the header, then either returns the window of a modeless sheet at once or
// runs a modal one to its end. The modal result is 1 for OK or Finish and 0 for Cancel; -1 means
// failure.
INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header)
{
    if (!header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto sheet = std::make_unique<Sheet>();
    Sheet& s = *sheet;
    s.flags = header->dwFlags;
    s.instance = header->hInstance;
    s.caption = TextArg(header->hInstance, header->pszCaption);
    s.callback = (header->dwFlags & PSH_USECALLBACK) ? header->pfnCallback : nullptr;
    for (UINT i = 0; i < header->nPages; ++i) {
        HPROPSHEETPAGE page = nullptr;
        if (header->dwFlags & PSH_PROPSHEETPAGE) {
            // Pages come either as structures, made into pages here, or as ready handles, which
            // the sheet takes over.
            page = header->ppsp ? CreatePropertySheetPageW(&header->ppsp[i]) : nullptr;
        } else {
            page = header->phpage ? header->phpage[i] : nullptr;
        }
        if (!page) {
            // Pages taken so far get their release callback here and are freed with `sheet`;
            // handles after the bad one have not been taken over.
            Release(s);
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        s.pages.emplace_back(page);
    }
    s.start = static_cast<int>(header->nStartPage);
    if ((header->dwFlags & PSH_USEPSTARTPAGE) && header->pStartPage) {
        // A start page given by title replaces nStartPage. If several titles match, the last one
        // counts; if none does, nStartPage stands.
        for (std::size_t i = 0; i < s.pages.size(); ++i)
            if (s.pages[i]->title == header->pStartPage) s.start = static_cast<int>(i);
    }
    // Also catches an nStartPage too large for an int, which turns negative in the conversion.
    if (s.start < 0 || s.start >= static_cast<int>(s.pages.size())) s.start = 0;
    if (header->dwFlags & PSH_USEHICON) s.icon = header->hIcon;
    // Comes second, so an icon id wins when both flags are set.
    if (header->dwFlags & PSH_USEICONID) s.icon = LoadIconW(header->hInstance, header->pszIcon);
    if (s.Wizard97()) {
        if (header->dwFlags & PSH_WATERMARK)
            s.watermark = (header->dwFlags & PSH_USEHBMWATERMARK)
                              ? header->hbmWatermark
                              : static_cast<HBITMAP>(
                                    LoadImageW(header->hInstance, header->pszbmWatermark, IMAGE_BITMAP, 0, 0, 0));
        if (header->dwFlags & PSH_HEADER)
            s.header =
                (header->dwFlags & PSH_USEHBMHEADER)
                    ? header->hbmHeader
                    : static_cast<HBITMAP>(LoadImageW(header->hInstance, header->pszbmHeader, IMAGE_BITMAP, 0, 0, 0));
    }
    platform::DialogTemplate frame = FrameTemplate(s);
    if (s.pages.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (header->dwFlags & PSH_MODELESS) {
        // A modeless sheet has no modal loop to show it, so the frame is made visible from the
        // start.
        frame.style |= WS_VISIBLE;
        HWND hwnd = CreateDialogIndirectParamW(header->hInstance, &frame, header->hwndParent, &SheetProc,
                                               reinterpret_cast<LPARAM>(sheet.get()));
        if (!hwnd) {
            Release(s);
            return -1;
        }
        sheet.release();  // the window owns it now
        return reinterpret_cast<INT_PTR>(hwnd);
    }
    // Returns only after the dialog has closed, so `sheet` outlives the window that points to it
    // and is freed here with its pages.
    return DialogBoxIndirectParamW(header->hInstance, &frame, header->hwndParent, &SheetProc,
                                   reinterpret_cast<LPARAM>(sheet.get()));
}

namespace platform::ui {

bool GetSheetInfo(HWND sheet, SheetInfo* info)
{
    // Held for the whole copy: WM_DESTROY needs the same mutex before it deletes a modeless sheet,
    // so the Sheet cannot go away meanwhile.
    std::lock_guard<std::mutex> lock(g_sheetsMutex);
    auto it = Sheets().find(sheet);
    if (it == Sheets().end() || !info) return false;
    const Sheet& s = *it->second;
    info->wizard = s.Wizard();
    info->wizard97 = s.Wizard97();
    info->modeless = (s.flags & PSH_MODELESS) != 0;
    info->header = s.header;
    info->watermark = s.watermark;
    info->current = s.current;
    info->pages = static_cast<int>(s.pages.size());
    info->created.clear();
    // One entry per page in page order, null for a page that has not been opened yet.
    for (const auto& p : s.pages) info->created.push_back(p->hwnd);
    return true;
}

}  // namespace platform::ui
