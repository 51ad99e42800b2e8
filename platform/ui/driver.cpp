// The UI driver: window snapshots, the operations a person performs, and the scripted and
// console back ends.
#include "platform/ui_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/core_line.h"
#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "ui/controls_internal.h"
#include "ui/driver_internal.h"

namespace platform::ui {

using namespace detail;

namespace {

// Guards g_driver and g_driverSet, and is also held while GetDriver builds the default driver. It
// is not recursive, so code that runs under it must not call GetDriver, SetDriver or ResetDriver.
std::mutex g_driverMutex;
// Tells "a null driver was chosen" from "nothing was chosen". After SetDriver(nullptr) GetDriver
// returns null, while with this flag false it goes to DefaultDriver.
bool g_driverSet = false;
std::shared_ptr<Driver> g_driver;

// The driver used while none has been set. KR_UI_DRIVER is read on each call, so "none" takes
// effect even after the console driver exists. The console driver itself is built once, so
// KR_UI_ANSWERS counts only as it stands at the first call that gets past the "none" test.
std::shared_ptr<Driver> DefaultDriver()
{
    const char* env = std::getenv("KR_UI_DRIVER");
    if (env && std::strcmp(env, "none") == 0) return nullptr;
    static std::shared_ptr<Driver> console = [] {
        const char* answers = std::getenv("KR_UI_ANSWERS");
        if (!answers || !*answers) {
            // The prompts go where the person is: on the terminal the answers are typed at, whatever
            // standard error was sent to.
            int out = 2;
            // With standard input redirected there is no terminal to look up, and the prompts go
            // to standard error.
            if (::isatty(0) == 1) {
                char name[256];
                if (::ttyname_r(0, name, sizeof name) == 0) {
                    // O_NOCTTY keeps this open from making the terminal the process's controlling
                    // one. If the open fails, `out` stays 2 and the prompts still have somewhere
                    // to go.
                    const int tty = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
                    if (tty >= 0) out = tty;
                }
            }
            return std::make_shared<ConsoleDriver>(0, out);
        }
        int fd = ::open(answers, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // An unattended run must not fall back to waiting on a terminal: with no answers,
            // every prompt is cancelled.
            const std::string text =
                std::string("cannot read the answers in ") + answers + ": " + std::strerror(errno) + "\n";
            // The message is a courtesy: a failed write changes nothing, so its result is dropped.
            [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
            // Reads from /dev/null report end of input at once, which is what stands for "no
            // answers".
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return std::make_shared<ConsoleDriver>(fd, 2, true);
    }();
    return console;
}

// The UTF-16 units of the character at `i`: two for a character outside the basic plane.
std::size_t CharacterAt(std::u16string_view text, std::size_t i)
{
    // `i` must be inside the text. D83D followed by DE00 gives 2. Half a pair on its own, or a
    // high half at the very end, gives 1, so a loop that steps by this result moves forward on
    // broken text too.
    return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF
               ? 2
               : 1;
}

std::string Utf8(std::u16string_view s)
{
    // Well-formed text is converted directly, and the extra copy below is made only when something
    // has to be replaced.
    if (platform::IsValidUtf16(s)) return platform::U8(s);
    // A window's text may hold half a character (typed so, or put there by its program): it shows
    // as U+FFFD, never as an error that ends the window it is read from. The copy may be a password.
    std::u16string whole(s);
    // Stepping by whole characters passes over good pairs, so a surrogate met with a length of 1
    // is a stray half. One unit replaces one unit, so the positions stay valid: "a", D800, "b"
    // becomes "a", FFFD, "b".
    for (std::size_t i = 0; i < whole.size(); i += CharacterAt(whole, i))
        if (whole[i] >= 0xD800 && whole[i] <= 0xDFFF && CharacterAt(whole, i) == 1) whole[i] = u'\uFFFD';
    std::string out = platform::U8(whole);
    WipeText(whole);
    return out;
}

std::string IdText(const platform::ResourceId& id)
{
    // A resource is known by a name or a number, and the name wins when there is one.
    if (!id.name.empty()) return Utf8(id.name);
    return std::to_string(id.number);
}

// Reads one control; runs on the window's thread.
ControlView ReadControl(HWND hwnd)
{
    ControlView c;
    c.hwnd = hwnd;
    c.id = GetDlgCtrlID(hwnd);
    State& s = GetState();
    std::unique_lock<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    // The window may have been destroyed since its handle was listed. The caller then gets a view
    // that holds just the handle and the id.
    if (!w) return c;
    c.className = w->cls->name;
    c.text = w->text;
    // Style and class key are copied under the lock because the messages below are sent after it
    // is released: a window procedure should not run while the shared state is held.
    DWORD style = w->style;
    const std::u16string key = w->cls->key;
    lock.unlock();
    c.visible = IsWindowVisible(hwnd) != FALSE;
    c.enabled = IsWindowEnabled(hwnd) != FALSE;
    if (key == u"BUTTON") {
        // The button type is a number in the low bits, not a set of flags, so it is masked out and
        // compared whole. Types not named here, such as the three-state ones, are reported as
        // check boxes.
        DWORD kind = style & BS_TYPEMASK;
        if (kind == BS_DEFPUSHBUTTON)
            c.kind = "default button";
        else if (kind == BS_PUSHBUTTON || kind == BS_OWNERDRAW)
            c.kind = "button";
        else if (kind == BS_GROUPBOX)
            c.kind = "group";
        else if (kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON)
            c.kind = "radio button";
        else
            c.kind = "check box";
        c.check = static_cast<int>(SendMessageW(hwnd, BM_GETCHECK, 0, 0));
    } else if (key == u"STATIC") {
        // Static controls of types other than SS_ICON count as text, and a text may become the
        // label of the field after it in ReadWindow.
        if ((style & SS_TYPEMASK) == SS_ICON) {
            c.kind = "icon";
            c.icon = IconName(reinterpret_cast<HICON>(SendMessageW(hwnd, STM_GETICON, 0, 0)));
        } else {
            c.kind = "text";
        }
    } else if (key == u"EDIT" || key == u"RICHEDIT20W" || key == u"RICHEDIT20A") {
        c.kind = (style & ES_PASSWORD) ? "password" : "edit";
        // WM_GETTEXT counts the terminating null in the size it is given but not in the length it
        // returns. For "abc" the buffer has 4 units and n is 3.
        std::u16string buf(static_cast<std::size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)) + 1, u'\0');
        LRESULT n = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        // A password's copies are wiped: the one taken with the window's text, and the buffer.
        WipeText(c.text);
        // The clamp keeps a negative result from turning into a huge length when it is cast to an
        // unsigned size.
        c.text.assign(buf.data(), static_cast<std::size_t>(std::max<LRESULT>(n, 0)));
        WipeText(buf);
    } else if (key == u"LISTBOX" || key == u"COMBOBOX") {
        bool combo = key == u"COMBOBOX";
        c.kind = combo ? "combo" : "list";
        // The low two style bits hold the combo type. CBS_DROPDOWNLIST, which has both bits set,
        // has no edit to type in and so is not editable.
        c.editable = combo && ((style & 3) == CBS_SIMPLE || (style & 3) == CBS_DROPDOWN);
        ListData* list = nullptr;
        {
            // The window is looked up again because the lock was released in between. `list`
            // points into the control's own data, so it may be used only inside this block.
            std::lock_guard<std::recursive_mutex> again(s.mutex);
            if (auto ww = FindWindowLocked(hwnd)) {
                if (combo) {
                    if (auto* cd = dynamic_cast<ComboData*>(ww->control.get())) list = &cd->list;
                } else {
                    list = dynamic_cast<ListData*>(ww->control.get());
                }
            }
            if (list) {
                for (std::size_t i = 0; i < list->items.size(); ++i) {
                    c.items.push_back(list->items[i].text);
                    // A combo box has one chosen item. In a list box the current row counts as
                    // selected along with the flagged ones, so both single and multiple selection
                    // lists are covered.
                    bool sel = combo ? static_cast<int>(i) == list->current
                                     : (list->items[i].selected || static_cast<int>(i) == list->current);
                    if (sel) c.selected.push_back(static_cast<int>(i));
                }
            }
        }
        if (combo) {
            // The combo's text is asked for separately from its items: in an editable one a person
            // may have typed something that is not in the list.
            std::u16string buf(static_cast<std::size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)) + 1, u'\0');
            LRESULT n = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
            c.text.assign(buf.data(), static_cast<std::size_t>(std::max<LRESULT>(n, 0)));
        }
    } else if (key == u"SYSLISTVIEW32") {
        c.kind = "list view";
        std::lock_guard<std::recursive_mutex> again(s.mutex);
        if (auto ww = FindWindowLocked(hwnd)) {
            if (auto* lv = dynamic_cast<ListViewData*>(ww->control.get())) {
                for (std::size_t i = 0; i < lv->items.size(); ++i) {
                    std::u16string row;
                    for (std::size_t k = 0; k < lv->items[i].texts.size(); ++k) {
                        // The columns of a row are joined with tabs, so the texts "a" and "b"
                        // become one item with a tab between them.
                        if (k) row += u'\t';
                        row += lv->items[i].texts[k];
                    }
                    c.items.push_back(row);
                    if (lv->items[i].state & LVIS_SELECTED) c.selected.push_back(static_cast<int>(i));
                }
            }
        }
    } else if (key == u"SYSTABCONTROL32") {
        c.kind = "tabs";
        std::lock_guard<std::recursive_mutex> again(s.mutex);
        if (auto ww = FindWindowLocked(hwnd)) {
            if (auto* t = dynamic_cast<TabData*>(ww->control.get())) {
                c.items = t->items;
                // A negative index means that no tab is current, and `selected` then stays empty.
                if (t->current >= 0) c.selected.push_back(t->current);
            }
        }
    } else if (key == u"MSCTLS_PROGRESS32") {
        c.kind = "progress";
        std::lock_guard<std::recursive_mutex> again(s.mutex);
        if (auto ww = FindWindowLocked(hwnd)) {
            if (auto* p = dynamic_cast<ProgressData*>(ww->control.get())) {
                // The raw position and range are kept; Render works out the percentage.
                c.position = p->pos;
                c.low = p->low;
                c.high = p->high;
            }
        }
    } else {
        c.kind = "other";
    }
    return c;
}

}  // namespace

namespace detail {

WindowView ReadWindow(HWND window)
{
    // Must run on the window's thread, since it reads that thread's focus; Snapshot gets it there
    // through RunOnThread. For a window that is gone the view comes back as constructed.
    WindowView v;
    auto w = Lookup(window);
    if (!w) return v;
    v.hwnd = window;
    {
        // The lock covers just the copying of the fields and is released before messages are sent
        // to the window and its controls.
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        v.caption = w->text;
        v.className = w->cls->name;
        v.owner = w->owner;
        v.threadId = w->threadId;
        if (w->dialog) {
            v.templateId = w->dialog->templateId;
            // A dialog that has already ended no longer counts as modal, so OnIdle does not report
            // it as an unanswered prompt while it is going away.
            v.modal = w->dialog->modal && !w->dialog->ended;
        }
    }
    v.visible = IsWindowVisible(window) != FALSE;
    if (w->dialog) {
        LRESULT def = SendMessageW(window, DM_GETDEFID, 0, 0);
        // The high word says whether there is a default button and the low word is its id. With no
        // default the id is 0, which EnterButton takes as "none".
        v.defaultId = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : 0;
    }
    for (HWND c : ChildrenOf(window)) {
        // A child dialog (a property sheet's page) shows its controls as part of the window when
        // it is visible, as a person sees one dialog.
        bool childDialog = false;
        if (auto cw = Lookup(c)) {
            std::lock_guard<std::recursive_mutex> lock(GetState().mutex);
            childDialog = cw->dialog && (cw->style & WS_CHILD);
        }
        if (childDialog) {
            // The page itself is not listed, just its controls, one level down. A hidden page adds
            // nothing, so a property sheet shows the page in front.
            if (IsWindowVisible(c))
                for (HWND cc : ChildrenOf(c)) v.controls.push_back(ReadControl(cc));
            continue;
        }
        v.controls.push_back(ReadControl(c));
        // A message box is told from other dialogs by its text control's id together with the
        // dialog class. The id alone would not do, since another window may use the same number.
        if (v.controls.back().id == static_cast<int>(MESSAGEBOX_TEXT_ID) && v.className == u"#32770")
            v.messageBox = true;
    }
    // The control that has the focus: the one the keys go to, a combo box's edit counting as the box.
    if (HWND focus = GetFocus())
        for (ControlView& c : v.controls)
            if (c.hwnd == focus || IsChild(c.hwnd, focus)) c.focused = true;
    // A field is labelled, as the dialog manager reads it, by the text just before it.
    for (std::size_t i = 1; i < v.controls.size(); ++i) {
        ControlView& c = v.controls[i];
        const ControlView& before = v.controls[i - 1];
        // Only the control directly before a field can label it. A text "&Name:" followed by an
        // edit gives that edit the label "&Name:", mark included, and Label and Named deal with
        // the mark later. A hidden or empty text gives no label, nor does one that is further
        // back.
        const bool field =
            c.kind == "edit" || c.kind == "password" || c.kind == "combo" || c.kind == "list" || c.kind == "list view";
        if (field && before.kind == "text" && before.visible && !before.text.empty()) c.label = before.text;
    }
    return v;
}

}  // namespace detail

namespace {

bool Usable(HWND control)
{
    // What a person could operate: a control that still exists, can be seen and is not greyed out.
    // The operations below test it on the window's thread, just before they act.
    return control && IsWindow(control) && IsWindowVisible(control) && IsWindowEnabled(control);
}

DWORD ThreadOf(HWND hwnd)
{
    auto w = Lookup(hwnd);
    // 0 stands for a window that is gone, and OnWindowThread and Snapshot give up on it.
    return w ? w->threadId : 0;
}

// Runs `op` on the window's thread; false when the window or its thread is gone.
bool OnWindowThread(HWND hwnd, const std::function<bool()>& op)
{
    DWORD tid = ThreadOf(hwnd);
    if (!tid) return false;
    bool result = false;
    // `op` writes to a local by reference, so this relies on RunOnThread not returning until `op`
    // has finished. False from here can mean either that it never ran or that `op` itself refused.
    if (!RunOnThread(tid, [&] { result = op(); })) return false;
    return result;
}

}  // namespace

const ControlView* WindowView::Control(int id) const
{
    // The first control with the id wins, in window order. The pointer goes into `controls`, so it
    // is good only as long as this view lives and its list is not changed.
    for (const auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

bool WindowView::IsPrompt() const
{
    // Decides whether the window asks a person for something. One enabled, visible control that
    // can be answered is enough.
    for (const auto& c : controls) {
        if (!c.visible || !c.enabled) continue;
        if (c.kind == "button" || c.kind == "default button") {
            // Cancel alone is no question: a progress window with just a Cancel button is busy,
            // not waiting for an answer. ScriptedDriver therefore does not fail it, and Answers
            // describes it as waiting.
            if (c.id != IDCANCEL) return true;
        } else if (c.kind != "text" && c.kind != "icon" && c.kind != "group" && c.kind != "progress" &&
                   c.kind != "other") {
            return true;
        }
    }
    return false;
}

WindowView Snapshot(HWND window)
{
    WindowView v;
    DWORD tid = ThreadOf(window);
    if (!tid) return v;
    // The view is filled through a reference on the window's thread. If that thread cannot be
    // reached, the view stays as constructed.
    RunOnThread(tid, [&] { v = ReadWindow(window); });
    return v;
}

bool Press(HWND button)
{
    return OnWindowThread(button, [button] {
        if (!Usable(button)) return false;
        // The click is sent rather than posted, so the button's handler has run before true is
        // returned.
        SendMessageW(button, BM_CLICK, 0, 0);
        return true;
    });
}

bool PressId(HWND window, int id)
{
    // An id that the window does not have gives false, the same as a button that cannot be
    // pressed.
    HWND c = GetDlgItem(window, id);
    return c ? Press(c) : false;
}

bool PressToolbarButton(HWND toolbar, int command)
{
    // Toolbar buttons are not windows, so there is no handle to click. The click is rebuilt from
    // its parts: find the button, test its state, flip it if it is a check button, then send the
    // command to the parent.
    return OnWindowThread(toolbar, [toolbar, command] {
        if (!Usable(toolbar)) return false;
        const int index = static_cast<int>(SendMessageW(toolbar, TB_COMMANDTOINDEX, static_cast<WPARAM>(command), 0));
        TBBUTTON button{};
        // A negative index means the toolbar has no button for this command. The button's data is
        // fetched only for an index that was found.
        if (index < 0 ||
            !SendMessageW(toolbar, TB_GETBUTTON, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&button)))
            return false;
        if (!(button.fsState & TBSTATE_ENABLED) || (button.fsState & TBSTATE_HIDDEN)) return false;
        // A check button is flipped before the command goes out, so a handler that asks for its
        // state finds the new one. The old state comes from `button`, read above: checked becomes
        // FALSE, unchecked becomes TRUE.
        if (button.fsStyle & BTNS_CHECK)
            SendMessageW(toolbar, TB_CHECKBUTTON, static_cast<WPARAM>(command),
                         MAKELPARAM((button.fsState & TBSTATE_CHECKED) ? FALSE : TRUE, 0));
        SendMessageW(GetParent(toolbar), WM_COMMAND, MAKEWPARAM(command, BN_CLICKED),
                     reinterpret_cast<LPARAM>(toolbar));
        return true;
    });
}

bool SetText(HWND control, std::u16string_view text)
{
    // The text may be a password: its one copy, made on the window's thread, is wiped.
    return OnWindowThread(control, [control, text] {
        // `text` is only a view of the caller's buffer. That is enough because the caller waits in
        // OnWindowThread until this has run. The copy supplies the terminating null that
        // WM_SETTEXT needs.
        platform::SecretText16 t(text);
        if (!Usable(control)) return false;
        HWND target = control;
        // The text of a combo box belongs to the edit inside it. A combo without one cannot be
        // typed in, and the call is refused.
        if (auto w = Lookup(control); w && w->cls->key == u"COMBOBOX") {
            HWND edit = GetDlgItem(control, COMBOBOX_EDIT_ID);
            if (!edit) return false;
            target = edit;
        }
        SendMessageW(target, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.CStr()));
        // An empty selection at the end puts the caret after the text, where typing would have
        // left it.
        SendMessageW(target, EM_SETSEL, t.size(), static_cast<LPARAM>(t.size()));
        return true;
    });
}

bool Toggle(HWND checkBox)
{
    // The box is clicked rather than set, so its parent hears of the change as it would from a
    // person.
    return Press(checkBox);
}

static bool Pick(HWND control, int index, bool twice)
{
    // Shared by PickItem and DoubleClickItem; `index` counts from 0, and one out of range is
    // refused. The messages that set a selection do not tell the parent, so each branch sends the
    // notifications itself, after the control holds its new state. `twice` matters only to list
    // boxes and list views.
    return OnWindowThread(control, [control, index, twice] {
        if (!Usable(control)) return false;
        auto w = Lookup(control);
        if (!w) return false;
        const std::u16string key = w->cls->key;
        DWORD style = w->style;
        if (key == u"LISTBOX") {
            int n = static_cast<int>(SendMessageW(control, LB_GETCOUNT, 0, 0));
            if (index < 0 || index >= n) return false;
            // In a list with multiple selection the item is added to what is already selected. In
            // a plain list it replaces the current one.
            if (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))
                SendMessageW(control, LB_SETSEL, TRUE, index);
            else
                SendMessageW(control, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
            // Without LBS_NOTIFY a list box does not report to its parent, so nothing is sent, not
            // even for a double click.
            if (style & LBS_NOTIFY) {
                NotifyParent(control, LBN_SELCHANGE);
                if (twice) NotifyParent(control, LBN_DBLCLK);
            }
            return true;
        }
        if (key == u"SYSTABCONTROL32") {
            int n = static_cast<int>(SendMessageW(control, TCM_GETITEMCOUNT, 0, 0));
            if (index < 0 || index >= n) return false;
            HWND parent = GetParent(control);
            NMHDR nm{control, static_cast<UINT_PTR>(GetDlgCtrlID(control)), TCN_SELCHANGING};
            // The parent is asked first and may refuse the change with a nonzero answer. The tab
            // then stays as it was, and the result is still true because the click itself was
            // made.
            if (parent && SendMessageW(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm))) return true;
            SendMessageW(control, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
            // The same structure serves again with a new code, now that the tab has changed.
            nm.code = TCN_SELCHANGE;
            if (parent) SendMessageW(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
            return true;
        }
        if (key == u"COMBOBOX") {
            int n = static_cast<int>(SendMessageW(control, CB_GETCOUNT, 0, 0));
            if (index < 0 || index >= n) return false;
            SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
            // The order follows a pick made by hand: the choice is confirmed, an open list is
            // closed, and then the change is reported. A handler of CBN_SELCHANGE finds the new
            // item selected and the list shut.
            NotifyParent(control, CBN_SELENDOK);
            if (SendMessageW(control, CB_GETDROPPEDSTATE, 0, 0)) SendMessageW(control, CB_SHOWDROPDOWN, FALSE, 0);
            NotifyParent(control, CBN_SELCHANGE);
            return true;
        }
        if (key == u"SYSLISTVIEW32") {
            int n = static_cast<int>(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0));
            if (index < 0 || index >= n) return false;
            // A click selects the row alone, as a plain click does.
            LVITEMW clear{};
            clear.stateMask = LVIS_SELECTED;
            // Item -1 addresses all rows. The mask names the selected bit and the state is zero,
            // so that bit is cleared everywhere before the one row is selected.
            SendMessageW(control, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
            LVITEMW sel{};
            sel.state = sel.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(control, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&sel));
            HWND parent = GetParent(control);
            NMITEMACTIVATE nm{};
            nm.hdr.hwndFrom = control;
            nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
            // A double click reaches the parent as NM_CLICK and then NM_DBLCLK, so a handler of
            // single clicks runs in both cases.
            nm.hdr.code = NM_CLICK;
            nm.iItem = index;
            if (parent) SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
            if (twice && parent) {
                nm.hdr.code = NM_DBLCLK;
                SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
            }
            return true;
        }
        return false;
    });
}

bool PickItem(HWND control, int index)
{
    return Pick(control, index, false);
}

bool DoubleClickItem(HWND control, int index)
{
    return Pick(control, index, true);
}

bool PressKey(HWND window, UINT virtualKey, char16_t character)
{
    return OnWindowThread(window, [window, virtualKey, character] {
        HWND focus = GetFocus();
        // The key goes to the focused control when that lies inside `window`, otherwise to the
        // window itself. GetFocus answers for the calling thread, which is why this runs on the
        // window's thread.
        HWND target = focus && (focus == window || IsChild(window, focus)) ? focus : window;
        // The virtual key takes the low 16 bits and the character the next 16. Key 0x41 with the
        // character 0x61 gives 0x00610041.
        WPARAM wp = static_cast<WPARAM>(virtualKey) | (static_cast<WPARAM>(character) << 16);
        // Posted, not sent, so the key passes through the thread's message loop like a real one.
        // True says that it was queued, not that it has been handled.
        return PostMessageW(target, WM_KEYDOWN, wp, 0) != FALSE;
    });
}

bool PressKeyWith(HWND window, UINT modifier, UINT virtualKey)
{
    return OnWindowThread(window, [window, modifier, virtualKey] {
        HWND focus = GetFocus();
        HWND target = focus && (focus == window || IsChild(window, focus)) ? focus : window;
        // In queue order, so the key's own messages are handled while the modifier is down.
        return PostMessageW(target, WM_KEYDOWN, modifier, 0) && PostMessageW(target, WM_KEYDOWN, virtualKey, 0) &&
               PostMessageW(target, WM_KEYUP, modifier, 0);
    });
}

bool Close(HWND window)
{
    return OnWindowThread(window, [window] {
        if (!IsWindow(window)) return false;
        // The request is posted, so true comes back before the window closes, and the window may
        // still refuse. WaitGone tells when it is really gone.
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Driver selection and the hooks the window manager calls
// ---------------------------------------------------------------------------------------------
void SetDriver(std::shared_ptr<Driver> driver)
{
    // A null driver is a valid choice and turns the hooks below into no-ops. It stays in force
    // until the next SetDriver or ResetDriver.
    std::lock_guard<std::mutex> lock(g_driverMutex);
    g_driver = std::move(driver);
    g_driverSet = true;
}

void ResetDriver()
{
    std::lock_guard<std::mutex> lock(g_driverMutex);
    g_driver.reset();
    // Clearing the flag, not just the pointer, is what brings the default driver back.
    g_driverSet = false;
}

bool PersonReachesNotificationArea()
{
    const std::shared_ptr<Driver> driver = GetDriver();
    // With no driver the answer is yes; otherwise the driver decides.
    return !driver || driver->ReachesNotificationArea();
}

std::shared_ptr<Driver> GetDriver()
{
    std::lock_guard<std::mutex> lock(g_driverMutex);
    // The caller gets its own reference, so the hooks below call the driver with the lock
    // released. The driver stays alive through the call even if another thread replaces it
    // meanwhile.
    if (g_driverSet) return g_driver;
    return DefaultDriver();
}

namespace detail {

void NotifyShown(HWND hwnd)
{
    if (auto d = GetDriver()) d->OnShown(hwnd);
}

void NotifyHidden(HWND hwnd)
{
    if (auto d = GetDriver()) d->OnHidden(hwnd);
}

void NotifyDestroyed(HWND hwnd)
{
    if (auto d = GetDriver()) d->OnDestroyed(hwnd);
}

DWORD NotifyIdle(HWND dialog)
{
    // ScriptedDriver returns 0 after it has done something and INFINITE when it has nothing to do.
    // With no driver the result is INFINITE as well.
    if (auto d = GetDriver()) return d->OnIdle(dialog);
    return INFINITE;
}

void NotifyRaised(HWND hwnd)
{
    if (auto d = GetDriver()) d->OnRaised(hwnd);
}

void NotifyThreadIdle()
{
    if (auto d = GetDriver()) d->OnThreadIdle();
}

void NotifyInput(HWND hwnd)
{
    if (auto d = GetDriver()) d->OnInput(hwnd);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------------
namespace detail {

bool Interactive(const ControlView& c)
{
    // Disabled controls are included on purpose. Render and Answers both number the controls by
    // this test, so it must stay the same for both, and a control keeps its number when it is
    // greyed out.
    return c.visible && c.kind != "text" && c.kind != "icon" && c.kind != "group" && c.kind != "progress" &&
           c.kind != "other";
}

std::string ShownUtf8(std::u16string_view text)
{
    return Utf8(text);
}

std::string Label(std::u16string text)
{
    // The accelerator marks are shown as the letter in brackets: "&Add" -> "[A]dd".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            // A doubled mark stands for the character itself, so "R&&D" is shown as "R&D". A mark
            // at the very end has nothing to mark and is written as it stands.
            if (text[i + 1] == u'&') {
                out += '&';
            } else {
                const std::size_t n = CharacterAt(text, i + 1);
                out += "[" + Utf8(text.substr(i + 1, n)) + "]";
                // `i` is on the mark here. This step covers a second unit of the marked character,
                // the one below covers the mark, and the loop's own step the rest. For "&Add" `i`
                // goes from 0 to 2, and "dd" follows "[A]".
                i += n - 1;
            }
            ++i;
            continue;
        }
        // A whole character at a time: half of one is no text.
        const std::size_t n = CharacterAt(text, i);
        out += Utf8(text.substr(i, n));
        i += n - 1;
    }
    return out;
}

// How a control is named in the answers: its label, quoted, without hotkey marks; a button by its
// text; a field without a label by its kind (never by what it holds: it may be a password).
std::string Named(const ControlView& c)
{
    const bool button =
        c.kind == "button" || c.kind == "default button" || c.kind == "check box" || c.kind == "radio button";
    if (c.label.empty() && !button) return "the " + c.kind + " field";
    std::u16string text = !c.label.empty() ? c.label : c.text;
    std::u16string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The mark is skipped and the character after it is kept, which also turns "&&" into one
        // "&". The label "&Name:" comes out as "Name" in quotes once the trailing colon is
        // dropped.
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        plain += text[i];
    }
    while (!plain.empty() && (plain.back() == u':' || plain.back() == u' ')) plain.pop_back();
    return "\"" + Utf8(plain) + "\"";
}

bool TakesText(const ControlView& c)
{
    return c.visible && c.enabled && (c.kind == "edit" || c.kind == "password" || (c.kind == "combo" && c.editable));
}

bool TypedTextIsPassword(const WindowView& view)
{
    // The first control that takes text decides, because that is the one Answers offers for typed
    // text. A password further down does not count.
    for (const auto& c : view.controls)
        if (Interactive(c) && TakesText(c)) return c.kind == "password";
    return false;
}

const ControlView* UsableButton(const WindowView& view, int id)
{
    for (const auto& c : view.controls)
        if (c.id == id && c.visible && c.enabled && (c.kind == "button" || c.kind == "default button")) return &c;
    return nullptr;
}

const ControlView* EnterButton(const WindowView& view)
{
    // A push button that has the focus takes Enter, as the dialog manager gives it; else the default
    // the dialog reports, else the button its template makes the default one.
    for (const auto& c : view.controls)
        if (c.focused && c.visible && c.enabled && (c.kind == "button" || c.kind == "default button")) return &c;
    // A reported default that is hidden, disabled or not a push button is passed over, and the
    // search goes on to the template's default.
    if (const ControlView* def = view.defaultId ? UsableButton(view, view.defaultId) : nullptr) return def;
    for (const auto& c : view.controls)
        if (c.kind == "default button" && c.visible && c.enabled) return &c;
    return nullptr;
}

// Whether `letter` is a hotkey of the dialog: marked in the text of a control the dialog manager
// takes it for (a label's marks the field after it).
bool IsHotkey(const WindowView& view, char letter)
{
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended into a
    // different character.
    const char16_t up = platform::ToUpper(static_cast<char16_t>(static_cast<unsigned char>(letter)));
    for (const auto& c : view.controls) {
        if (!c.visible || !c.enabled) continue;
        for (std::size_t i = 0; i + 1 < c.text.size(); ++i) {
            if (c.text[i] != u'&') continue;
            if (c.text[i + 1] == u'&') {
                // A doubled mark is plain text. In "Save && &Exit" it is stepped over, and E is
                // the hotkey.
                ++i;
                continue;
            }
            if (platform::ToUpper(c.text[i + 1]) == up) return true;
            // Only the first real mark of a text counts; the search goes on with the next control.
            break;
        }
    }
    return false;
}

}  // namespace detail

namespace {

// Whether the control at `i` is a text that serves as the next control's label.
bool IsLabel(const WindowView& view, std::size_t i)
{
    // ReadWindow labels a field from the text directly before it, so a labelled control at `i + 1`
    // means that this text is its label. The bound is tested first because the last control has no
    // successor.
    return i + 1 < view.controls.size() && !view.controls[i + 1].label.empty() && view.controls[i + 1].visible &&
           Interactive(view.controls[i + 1]);
}

}  // namespace

std::string Render(const WindowView& view)
{
    // Built in two passes: first what is only read (icons, texts, progress), then the numbered
    // list of what can be operated. OnIdle compares the results to see whether a window has
    // changed, so the output should depend on nothing but the view.
    std::string out = "== " + Utf8(view.caption) + " ==\n";
    for (std::size_t i = 0; i < view.controls.size(); ++i) {
        const ControlView& c = view.controls[i];
        if (!c.visible) continue;
        if (c.kind == "icon" && !c.icon.empty()) out += "(" + Utf8(c.icon) + ")\n";
        // A field's label is shown with the field.
        if (c.kind == "text" && !c.text.empty() && !IsLabel(view, i)) out += Label(c.text) + "\n";
        if (c.kind == "progress") {
            // The span is at least 1, so an empty range does not divide by zero. With a range of 0
            // to 200 and position 50 the line reads [25%].
            int span = std::max(c.high - c.low, 1);
            out += "[" + std::to_string((c.position - c.low) * 100 / span) + "%]\n";
        }
    }
    // The button Enter presses: the one that has the focus, else the dialog's default.
    const ControlView* focusedButton = nullptr;
    for (const auto& c : view.controls)
        if (c.focused && (c.kind == "button" || c.kind == "default button")) focusedButton = &c;
    int n = 0;
    for (const auto& c : view.controls) {
        if (!Interactive(c)) continue;
        ++n;
        std::string line = "  " + std::to_string(n) + ") ";
        if (!c.label.empty()) line += Label(c.label) + " ";
        if (c.kind == "button" || c.kind == "default button") {
            line += Label(c.text);
            // A focused button takes the mark away from the dialog's default, so the two are not
            // marked together.
            if (focusedButton ? &c == focusedButton : c.id == view.defaultId) line += "  <default>";
        } else if (c.kind == "check box" || c.kind == "radio button") {
            line += std::string(c.check == BST_CHECKED ? "[x] " : "[ ] ") + Label(c.text);
        } else if (c.kind == "password") {
            // One asterisk for each UTF-16 unit. The password itself must not appear here, since
            // this text goes into the transcript.
            line += "password: " + std::string(c.text.size(), '*');
        } else if (c.kind == "edit") {
            line += "text: \"" + Utf8(c.text) + "\"";
        } else {
            line += c.kind + ":";
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                bool sel = std::find(c.selected.begin(), c.selected.end(), static_cast<int>(i)) != c.selected.end();
                // Items are shown counting from 1, while `selected` and PickItem count from 0: the
                // row shown as "3." is index 2.
                line += "\n       " + std::string(sel ? "*" : " ") + std::to_string(i + 1) + ". " + Utf8(c.items[i]);
            }
            if (c.kind == "combo") line += "\n       text: \"" + Utf8(c.text) + "\"";
        }
        if (!c.enabled) line += "  (disabled)";
        out += line + "\n";
    }
    return out;
}

std::string Answers(const WindowView& view)
{
    // Nothing is being asked, so the only answer to offer is Cancel; without a usable Cancel
    // button the result is empty.
    if (!view.IsPrompt()) {
        const ControlView* cancel = UsableButton(view, IDCANCEL);
        if (!cancel) return {};
        return "(waiting; c then Enter: " + Named(*cancel) + ")\n";
    }
    std::vector<std::string> parts;
    const ControlView* def = EnterButton(view);
    parts.push_back(def ? "Enter: " + Named(*def) : std::string("Enter: as the Enter key in this dialog"));
    const ControlView* cancel = UsableButton(view, IDCANCEL);
    parts.push_back(cancel ? "esc: " + Named(*cancel) : std::string("esc: close"));
    int count = 0;
    for (const auto& c : view.controls)
        if (Interactive(c)) ++count;
    // Digits typed where a password goes are that password: the controls are reached after Tab.
    const bool password = TypedTextIsPassword(view);
    const std::string tab = password ? "Tab then " : "";
    if (count > 0)
        parts.push_back(tab + "1-" + std::to_string(count) +
                        ": that control (a button is pressed, a box ticked, a field or list asks what to put in)");
    bool hotkeys = false;
    for (const auto& c : view.controls)
        if (c.visible && c.enabled && c.kind != "password" && Label(c.text).find('[') != std::string::npos)
            hotkeys = true;  // (a password's text is no label, and makes no copy)
    if (hotkeys) parts.push_back("a [letter]: its control");
    int number = 0;
    for (const auto& c : view.controls) {
        // Counts exactly as Render does, so `number` is the one shown beside the field when the
        // loop reaches it.
        if (Interactive(c)) ++number;
        if (!TakesText(c)) continue;
        std::string into = std::string(password ? "other text, digits too: into " : "other text: into ") + Named(c);
        // A letter alone that is a hotkey presses its control: into the field it goes by its number.
        if (hotkeys) into += " (a hotkey letter alone: " + tab + std::to_string(number) + ", then the letter)";
        parts.push_back(into);
        // Typed text goes to a single field, the first that takes text, so no other is mentioned.
        break;
    }
    std::string out = "answers:";
    // The parts are joined with "; ", giving a line such as: answers: Enter: "OK"; esc: close.
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : " ") + parts[i];
    return out + "\n";
}

// ---------------------------------------------------------------------------------------------
// Scripted
// ---------------------------------------------------------------------------------------------
bool Match::Matches(const WindowView& view) const
{
    // A condition that is not set is passed over and those that are set must all hold, so an empty
    // Match fits every window. The caption must be equal to the letter, while the class name is
    // compared without regard to case.
    if (templateId && !(view.templateId == *templateId)) return false;
    if (caption && view.caption != *caption) return false;
    if (className && !platform::EqualsNoCase(view.className, *className)) return false;
    if (owner && view.owner != owner) return false;
    if (threadId && view.threadId != threadId) return false;
    if (messageBoxOnly && !view.messageBox) return false;
    return true;
}

void ScriptedDriver::Queue(Match match, Action action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A queued action is used once: OnIdle takes the first entry that fits the window and removes
    // it. Entries for other windows keep their places.
    queued_.push_back(Entry{std::move(match), std::move(action)});
    cv_.notify_all();
}

void ScriptedDriver::Rule(Match match, Action action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A rule is not used up. It applies each time a window that fits it goes idle and no queued
    // action does.
    rules_.push_back(Entry{std::move(match), std::move(action)});
}

void ScriptedDriver::Expect(Match match)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An expected window may sit idle without an action and is not reported as unanswered. The
    // entry stays for later windows too.
    expected_.push_back(std::move(match));
}

ScriptedDriver::Action ScriptedDriver::PressButton(int id)
{
    // The id is captured by value because the action runs later, when OnIdle calls it.
    return [id](const WindowView& v) { PressId(v.hwnd, id); };
}

ScriptedDriver::Action ScriptedDriver::Steps(std::vector<Action> steps)
{
    return [steps](const WindowView& v) {
        for (const auto& s : steps) {
            // A step may close the window, and the remaining steps are then dropped. Each step
            // gets a fresh snapshot, so it sees what the steps before it have changed.
            if (!IsWindow(v.hwnd)) return;
            s(Snapshot(v.hwnd));
        }
    };
}

ScriptedDriver::Action ScriptedDriver::Type(int controlId, std::u16string text)
{
    return [controlId, text](const WindowView& v) {
        if (HWND c = GetDlgItem(v.hwnd, controlId)) SetText(c, text);
    };
}

ScriptedDriver::Action ScriptedDriver::Check(int controlId, bool checked)
{
    return [controlId, checked](const WindowView& v) {
        HWND c = GetDlgItem(v.hwnd, controlId);
        // The box is clicked only when its state differs from the one wanted, so repeating the
        // action does no harm. An indeterminate box counts as not checked.
        if (c && (SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED) != checked) Toggle(c);
    };
}

ScriptedDriver::Action ScriptedDriver::Pick(int controlId, int index)
{
    return [controlId, index](const WindowView& v) {
        if (HWND c = GetDlgItem(v.hwnd, controlId)) PickItem(c, index);
    };
}

void ScriptedDriver::Log(std::string line)
{
    // Takes no lock: the callers here already hold mutex_, which is not recursive.
    transcript_.push_back(std::move(line));
}

static std::string Describe(const WindowView& v)
{
    std::string s = "\"" + platform::U8(v.caption) + "\"";
    if (v.templateId.number != 0 || !v.templateId.name.empty()) s += " template " + IdText(v.templateId);
    if (v.messageBox) s += " message box";
    return s;
}

void ScriptedDriver::OnShown(HWND window)
{
    // Read before the lock is taken. Reading sends messages to the window, and a hook called in
    // the course of that would need mutex_ itself.
    WindowView v = ReadWindow(window);
    std::lock_guard<std::mutex> lock(mutex_);
    Seen& seen = seen_[window];
    seen.view = v;
    // WaitForWindow does not hand out a modal window until OnIdle has marked it idle, that is,
    // until it is ready to be operated.
    seen.idle = false;
    Log("shown " + Describe(v));
    cv_.notify_all();
}

void ScriptedDriver::OnDestroyed(HWND window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = seen_.find(window);
    if (it != seen_.end()) {
        Log("destroyed " + Describe(it->second.view));
        // A window handle may be used again, so the entry must not outlive its window. It is
        // logged from its last view, since the window can no longer be read.
        seen_.erase(it);
    }
    cv_.notify_all();
}

DWORD ScriptedDriver::OnIdle(HWND window)
{
    // Called on the window's own thread. The decision is made under the lock (a queued action,
    // else a rule, else perhaps a failure) and carried out after it is released. The window is
    // read first, without the lock, as in OnShown.
    WindowView v = ReadWindow(window);
    Action action;
    bool failed = false;
    std::string failure;
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Seen& seen = seen_[window];
        seen.view = v;
        seen.idle = true;
        std::string rendered = Render(v);
        // A window may go idle many times without changing. It is written to the transcript only
        // when it looks different from the last time.
        if (rendered != seen.lastTranscribed) {
            Log("idle " + Describe(v) + "\n" + rendered);
            seen.lastTranscribed = std::move(rendered);
        }
        cv_.notify_all();
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (it->match.Matches(v)) {
                // The action is copied out before its entry is erased, so it can still be run
                // below.
                action = it->action;
                queued_.erase(it);
                break;
            }
        }
        if (!action) {
            // The loop does not stop at a match, so the rule added last wins. A general rule can
            // be set first and a special one added later.
            for (auto& r : rules_)
                if (r.match.Matches(v)) action = r.action;
        }
        if (action) {
            Log("action on " + Describe(v));
        } else {
            bool handled =
                std::any_of(expected_.begin(), expected_.end(), [&](const Match& m) { return m.Matches(v); }) ||
                std::any_of(waiting_.begin(), waiting_.end(), [&](const Match& m) { return m.Matches(v); });
            // Only a modal prompt that no one expects or waits for is a failure. Other windows,
            // such as one that merely shows progress, are left alone.
            if (!handled && v.modal && v.IsPrompt()) {
                failed = true;
                failure = "unanswered prompt " + Describe(v) + "\n" + Render(v);
                unanswered_.push_back(failure);
                Log("unanswered " + Describe(v));
                handler = onUnanswered_;
            }
        }
    }
    if (action) {
        // Run with the lock released: the action may open, close or change windows, and the hooks
        // that follow take mutex_. The 0 returned tells the caller that something was done.
        action(v);
        return 0;
    }
    if (failed) {
        if (handler) handler(failure);
        // The dialog is ended with result 0 so that the code waiting on it goes on instead of
        // hanging without an answer. The handler is called first, while the window still exists.
        EndDialog(window, 0);
        return 0;
    }
    return INFINITE;
}

std::optional<WindowView> ScriptedDriver::WaitForWindow(const Match& match, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Registered before the first look, so a prompt that appears in the meantime is not failed by
    // OnIdle while this thread waits for it.
    waiting_.push_back(match);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<WindowView> found;
    for (;;) {
        for (auto& [hwnd, seen] : seen_) {
            if (!match.Matches(seen.view)) continue;
            // A modal window is held back until its loop has gone idle. Others may never report
            // idle and are taken as soon as they have been shown.
            if (seen.view.modal && !seen.idle) continue;
            found = seen.view;
            break;
        }
        if (found) break;
        // The wait releases the lock so that the hooks can update `seen_`, and each wake-up
        // searches the list again.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // The window stays exempt from failing while the test operates it.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->templateId == match.templateId && it->caption == match.caption) {
            // After a timeout the registration is withdrawn, so a later window of this kind is
            // judged as usual.
            if (!found) waiting_.erase(it);
            break;
        }
    }
    if (found) expected_.push_back(match);
    return found;
}

bool ScriptedDriver::WaitGone(HWND window, DWORD timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The window is tested before the deadline, so one that is already gone gives true even with a
    // timeout of 0.
    while (IsWindow(window)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // OnDestroyed wakes this early, but the handle may stay valid a little longer than that
        // call, so the window is tested again at least about every 10 ms.
        cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

void ScriptedDriver::QueueMenu(MenuAction action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    menus_.push_back(std::move(action));
}

void ScriptedDriver::QueueMenuInput(std::vector<MSG> input)
{
    std::lock_guard<std::mutex> lock(mutex_);
    menuInputs_.push_back(std::move(input));
}

std::vector<MSG> ScriptedDriver::OnMenuInput(HMENU, HWND)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One batch is handed over per call, in the order queued. An empty result means that no input
    // was scripted for this menu.
    if (menuInputs_.empty()) return {};
    std::vector<MSG> input = std::move(menuInputs_.front());
    menuInputs_.erase(menuInputs_.begin());
    Log("menu input: " + std::to_string(input.size()) + " messages");
    return input;
}

ScriptedDriver::MenuAction ScriptedDriver::Choose(UINT id)
{
    // The id is returned without looking at the items, so it is up to the script to name one the
    // menu really offers.
    return [id](const std::vector<MenuItemView>&) { return id; };
}

std::string detail::RenderMenu(const std::vector<MenuItemView>& items)
{
    std::string out = "== menu ==\n";
    int n = 0;
    for (const auto& item : items) {
        if (item.separator) {
            out += "  --\n";
            continue;
        }
        // Separators take no number, while disabled items do, so the numbers follow the items a
        // person could count.
        out += "  " + std::to_string(++n) + ") " + (item.checked ? "[x] " : "") + Label(item.text);
        if (!item.enabled) out += "  (disabled)";
        out += "\n";
    }
    return out;
}

UINT ScriptedDriver::OnMenu(HMENU, HWND, const std::vector<MenuItemView>& items)
{
    MenuAction action;
    std::function<void(const std::string&)> handler;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Log("menu\n" + RenderMenu(items));
        if (!menus_.empty()) {
            // Menu actions are used strictly in order, one per menu, with no matching as there is
            // for windows.
            action = menus_.front();
            menus_.erase(menus_.begin());
        } else {
            failure = "unanswered menu\n" + RenderMenu(items);
            unanswered_.push_back(failure);
            handler = onUnanswered_;
        }
    }
    // Called with the lock released, like the window actions, so the action may use the driver.
    // With nothing queued the handler is told and 0 is returned, meaning no item was chosen.
    if (action) return action(items);
    if (handler) handler(failure);
    return 0;
}

std::vector<std::string> ScriptedDriver::Transcript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy made under the lock, so it can be read while windows on other threads go on logging.
    return transcript_;
}

std::vector<std::string> ScriptedDriver::Unanswered() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unanswered_;
}

void ScriptedDriver::OnUnanswered(std::function<void(const std::string&)> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied out under the lock and called after it is released, from OnIdle or
    // OnMenu, so it may call Transcript or Unanswered. It runs on the thread that called the hook,
    // not on the one that set it.
    onUnanswered_ = std::move(handler);
}

}  // namespace platform::ui
