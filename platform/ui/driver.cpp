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

#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "ui/controls_internal.h"

namespace platform::ui {

using namespace detail;

namespace {

std::mutex g_driverMutex;
bool g_driverSet = false;
std::shared_ptr<Driver> g_driver;

std::shared_ptr<Driver> DefaultDriver()
{
    const char* env = std::getenv("KR_UI_DRIVER");
    if (env && std::strcmp(env, "none") == 0) return nullptr;
    static std::shared_ptr<Driver> console = [] {
        const char* answers = std::getenv("KR_UI_ANSWERS");
        if (!answers || !*answers) return std::make_shared<ConsoleDriver>(0, 2);
        int fd = ::open(answers, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // An unattended run must not fall back to waiting on a terminal: with no answers,
            // every prompt is cancelled.
            const std::string text =
                std::string("cannot read the answers in ") + answers + ": " + std::strerror(errno) + "\n";
            [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return std::make_shared<ConsoleDriver>(fd, 2, true);
    }();
    return console;
}

std::string Utf8(std::u16string_view s)
{
    return platform::U8(s);
}

std::string IdText(const platform::ResourceId& id)
{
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
    if (!w) return c;
    c.className = w->cls->name;
    c.text = w->text;
    DWORD style = w->style;
    const std::u16string key = w->cls->key;
    lock.unlock();
    c.visible = IsWindowVisible(hwnd) != FALSE;
    c.enabled = IsWindowEnabled(hwnd) != FALSE;
    if (key == u"BUTTON") {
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
        if ((style & SS_TYPEMASK) == SS_ICON) {
            c.kind = "icon";
            c.icon = IconName(reinterpret_cast<HICON>(SendMessageW(hwnd, STM_GETICON, 0, 0)));
        } else {
            c.kind = "text";
        }
    } else if (key == u"EDIT" || key == u"RICHEDIT20W" || key == u"RICHEDIT20A") {
        c.kind = (style & ES_PASSWORD) ? "password" : "edit";
        std::u16string buf(static_cast<std::size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)) + 1, u'\0');
        LRESULT n = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        c.text.assign(buf.data(), static_cast<std::size_t>(std::max<LRESULT>(n, 0)));
    } else if (key == u"LISTBOX" || key == u"COMBOBOX") {
        bool combo = key == u"COMBOBOX";
        c.kind = combo ? "combo" : "list";
        c.editable = combo && ((style & 3) == CBS_SIMPLE || (style & 3) == CBS_DROPDOWN);
        ListData* list = nullptr;
        {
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
                    bool sel = combo ? static_cast<int>(i) == list->current
                                     : (list->items[i].selected || static_cast<int>(i) == list->current);
                    if (sel) c.selected.push_back(static_cast<int>(i));
                }
            }
        }
        if (combo) {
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
                if (t->current >= 0) c.selected.push_back(t->current);
            }
        }
    } else if (key == u"MSCTLS_PROGRESS32") {
        c.kind = "progress";
        std::lock_guard<std::recursive_mutex> again(s.mutex);
        if (auto ww = FindWindowLocked(hwnd)) {
            if (auto* p = dynamic_cast<ProgressData*>(ww->control.get())) {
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

WindowView ReadWindow(HWND window)
{
    WindowView v;
    auto w = Lookup(window);
    if (!w) return v;
    v.hwnd = window;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        v.caption = w->text;
        v.className = w->cls->name;
        v.owner = w->owner;
        v.threadId = w->threadId;
        if (w->dialog) {
            v.templateId = w->dialog->templateId;
            v.modal = w->dialog->modal && !w->dialog->ended;
        }
    }
    v.visible = IsWindowVisible(window) != FALSE;
    if (w->dialog) {
        LRESULT def = SendMessageW(window, DM_GETDEFID, 0, 0);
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
            if (IsWindowVisible(c))
                for (HWND cc : ChildrenOf(c)) v.controls.push_back(ReadControl(cc));
            continue;
        }
        v.controls.push_back(ReadControl(c));
        if (v.controls.back().id == static_cast<int>(MESSAGEBOX_TEXT_ID) && v.className == u"#32770")
            v.messageBox = true;
    }
    // A field is labelled, as the dialog manager reads it, by the text just before it.
    for (std::size_t i = 1; i < v.controls.size(); ++i) {
        ControlView& c = v.controls[i];
        const ControlView& before = v.controls[i - 1];
        const bool field =
            c.kind == "edit" || c.kind == "password" || c.kind == "combo" || c.kind == "list" || c.kind == "list view";
        if (field && before.kind == "text" && before.visible && !before.text.empty()) c.label = before.text;
    }
    return v;
}

bool Usable(HWND control)
{
    return control && IsWindow(control) && IsWindowVisible(control) && IsWindowEnabled(control);
}

DWORD ThreadOf(HWND hwnd)
{
    auto w = Lookup(hwnd);
    return w ? w->threadId : 0;
}

// Runs `op` on the window's thread; false when the window or its thread is gone.
bool OnWindowThread(HWND hwnd, const std::function<bool()>& op)
{
    DWORD tid = ThreadOf(hwnd);
    if (!tid) return false;
    bool result = false;
    if (!RunOnThread(tid, [&] { result = op(); })) return false;
    return result;
}

}  // namespace

const ControlView* WindowView::Control(int id) const
{
    for (const auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

bool WindowView::IsPrompt() const
{
    for (const auto& c : controls) {
        if (!c.visible || !c.enabled) continue;
        if (c.kind == "button" || c.kind == "default button") {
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
    RunOnThread(tid, [&] { v = ReadWindow(window); });
    return v;
}

bool Press(HWND button)
{
    return OnWindowThread(button, [button] {
        if (!Usable(button)) return false;
        SendMessageW(button, BM_CLICK, 0, 0);
        return true;
    });
}

bool PressId(HWND window, int id)
{
    HWND c = GetDlgItem(window, id);
    return c ? Press(c) : false;
}

bool PressToolbarButton(HWND toolbar, int command)
{
    return OnWindowThread(toolbar, [toolbar, command] {
        if (!Usable(toolbar)) return false;
        const int index = static_cast<int>(SendMessageW(toolbar, TB_COMMANDTOINDEX, static_cast<WPARAM>(command), 0));
        TBBUTTON button{};
        if (index < 0 ||
            !SendMessageW(toolbar, TB_GETBUTTON, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&button)))
            return false;
        if (!(button.fsState & TBSTATE_ENABLED) || (button.fsState & TBSTATE_HIDDEN)) return false;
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
    std::u16string t(text);
    return OnWindowThread(control, [control, t] {
        if (!Usable(control)) return false;
        HWND target = control;
        if (auto w = Lookup(control); w && w->cls->key == u"COMBOBOX") {
            HWND edit = GetDlgItem(control, COMBOBOX_EDIT_ID);
            if (!edit) return false;
            target = edit;
        }
        SendMessageW(target, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
        SendMessageW(target, EM_SETSEL, t.size(), static_cast<LPARAM>(t.size()));
        return true;
    });
}

bool Toggle(HWND checkBox)
{
    return Press(checkBox);
}

static bool Pick(HWND control, int index, bool twice)
{
    return OnWindowThread(control, [control, index, twice] {
        if (!Usable(control)) return false;
        auto w = Lookup(control);
        if (!w) return false;
        const std::u16string key = w->cls->key;
        DWORD style = w->style;
        if (key == u"LISTBOX") {
            int n = static_cast<int>(SendMessageW(control, LB_GETCOUNT, 0, 0));
            if (index < 0 || index >= n) return false;
            if (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))
                SendMessageW(control, LB_SETSEL, TRUE, index);
            else
                SendMessageW(control, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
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
            if (parent && SendMessageW(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm))) return true;
            SendMessageW(control, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
            nm.code = TCN_SELCHANGE;
            if (parent) SendMessageW(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
            return true;
        }
        if (key == u"COMBOBOX") {
            int n = static_cast<int>(SendMessageW(control, CB_GETCOUNT, 0, 0));
            if (index < 0 || index >= n) return false;
            SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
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
            SendMessageW(control, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
            LVITEMW sel{};
            sel.state = sel.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(control, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&sel));
            HWND parent = GetParent(control);
            NMITEMACTIVATE nm{};
            nm.hdr.hwndFrom = control;
            nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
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
        HWND target = focus && (focus == window || IsChild(window, focus)) ? focus : window;
        WPARAM wp = static_cast<WPARAM>(virtualKey) | (static_cast<WPARAM>(character) << 16);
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
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Driver selection and the hooks the window manager calls
// ---------------------------------------------------------------------------------------------
void SetDriver(std::shared_ptr<Driver> driver)
{
    std::lock_guard<std::mutex> lock(g_driverMutex);
    g_driver = std::move(driver);
    g_driverSet = true;
}

void ResetDriver()
{
    std::lock_guard<std::mutex> lock(g_driverMutex);
    g_driver.reset();
    g_driverSet = false;
}

std::shared_ptr<Driver> GetDriver()
{
    std::lock_guard<std::mutex> lock(g_driverMutex);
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
    if (auto d = GetDriver()) return d->OnIdle(dialog);
    return INFINITE;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------------
namespace {

bool Interactive(const ControlView& c)
{
    return c.visible && c.kind != "text" && c.kind != "icon" && c.kind != "group" && c.kind != "progress" &&
           c.kind != "other";
}

std::string Label(std::u16string text)
{
    // The accelerator marks are shown as the letter in brackets: "&Add" -> "[A]dd".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            if (text[i + 1] == u'&') {
                out += '&';
            } else {
                out += "[" + Utf8(text.substr(i + 1, 1)) + "]";
            }
            ++i;
            continue;
        }
        out += Utf8(text.substr(i, 1));
    }
    return out;
}

}  // namespace

namespace {

// Whether the control at `i` is a text that serves as the next control's label.
bool IsLabel(const WindowView& view, std::size_t i)
{
    return i + 1 < view.controls.size() && !view.controls[i + 1].label.empty() && view.controls[i + 1].visible &&
           Interactive(view.controls[i + 1]);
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

const ControlView* UsableButton(const WindowView& view, int id)
{
    for (const auto& c : view.controls)
        if (c.id == id && c.visible && c.enabled && (c.kind == "button" || c.kind == "default button")) return &c;
    return nullptr;
}

// Whether `letter` is a hotkey of the dialog: marked in the text of a control the dialog manager
// takes it for (a label's marks the field after it).
bool IsHotkey(const WindowView& view, char letter)
{
    const char16_t up = platform::ToUpper(static_cast<char16_t>(static_cast<unsigned char>(letter)));
    for (const auto& c : view.controls) {
        if (!c.visible || !c.enabled) continue;
        for (std::size_t i = 0; i + 1 < c.text.size(); ++i) {
            if (c.text[i] != u'&') continue;
            if (c.text[i + 1] == u'&') {
                ++i;
                continue;
            }
            if (platform::ToUpper(c.text[i + 1]) == up) return true;
            break;
        }
    }
    return false;
}

}  // namespace

std::string Render(const WindowView& view)
{
    std::string out = "== " + Utf8(view.caption) + " ==\n";
    for (std::size_t i = 0; i < view.controls.size(); ++i) {
        const ControlView& c = view.controls[i];
        if (!c.visible) continue;
        if (c.kind == "icon" && !c.icon.empty()) out += "(" + Utf8(c.icon) + ")\n";
        // A field's label is shown with the field.
        if (c.kind == "text" && !c.text.empty() && !IsLabel(view, i)) out += Label(c.text) + "\n";
        if (c.kind == "progress") {
            int span = std::max(c.high - c.low, 1);
            out += "[" + std::to_string((c.position - c.low) * 100 / span) + "%]\n";
        }
    }
    int n = 0;
    for (const auto& c : view.controls) {
        if (!Interactive(c)) continue;
        ++n;
        std::string line = "  " + std::to_string(n) + ") ";
        if (!c.label.empty()) line += Label(c.label) + " ";
        if (c.kind == "button" || c.kind == "default button") {
            line += Label(c.text);
            if (c.id == view.defaultId) line += "  <default>";
        } else if (c.kind == "check box" || c.kind == "radio button") {
            line += std::string(c.check == BST_CHECKED ? "[x] " : "[ ] ") + Label(c.text);
        } else if (c.kind == "password") {
            line += "password: " + std::string(c.text.size(), '*');
        } else if (c.kind == "edit") {
            line += "text: \"" + Utf8(c.text) + "\"";
        } else {
            line += c.kind + ":";
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                bool sel = std::find(c.selected.begin(), c.selected.end(), static_cast<int>(i)) != c.selected.end();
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
    if (!view.IsPrompt()) {
        const ControlView* cancel = UsableButton(view, IDCANCEL);
        if (!cancel) return {};
        return "(waiting; c then Enter: " + Named(*cancel) + ")\n";
    }
    std::vector<std::string> parts;
    // The default the dialog reports, else the button its template makes the default one.
    const ControlView* def = view.defaultId ? UsableButton(view, view.defaultId) : nullptr;
    for (const auto& c : view.controls)
        if (!def && c.kind == "default button" && c.visible && c.enabled) def = &c;
    parts.push_back(def ? "Enter: " + Named(*def) : std::string("Enter: as the Enter key in this dialog"));
    const ControlView* cancel = UsableButton(view, IDCANCEL);
    parts.push_back(cancel ? "esc: " + Named(*cancel) : std::string("esc: close"));
    int count = 0;
    for (const auto& c : view.controls)
        if (Interactive(c)) ++count;
    if (count > 0)
        parts.push_back("1-" + std::to_string(count) +
                        ": that control (a button is pressed, a box ticked, a field or list asks what to put in)");
    bool hotkeys = false;
    for (const auto& c : view.controls)
        if (c.visible && c.enabled && Label(c.text).find('[') != std::string::npos) hotkeys = true;
    if (hotkeys) parts.push_back("a [letter]: its control");
    int number = 0;
    for (const auto& c : view.controls) {
        if (Interactive(c)) ++number;
        if (!TakesText(c)) continue;
        std::string into = "other text: into " + Named(c);
        // A letter alone that is a hotkey presses its control: into the field it goes by its number.
        if (hotkeys) into += " (a hotkey letter alone: " + std::to_string(number) + ", then the letter)";
        parts.push_back(into);
        break;
    }
    std::string out = "answers:";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : " ") + parts[i];
    return out + "\n";
}

// ---------------------------------------------------------------------------------------------
// Scripted
// ---------------------------------------------------------------------------------------------
bool Match::Matches(const WindowView& view) const
{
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
    queued_.push_back(Entry{std::move(match), std::move(action)});
    cv_.notify_all();
}

void ScriptedDriver::Rule(Match match, Action action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Entry{std::move(match), std::move(action)});
}

void ScriptedDriver::Expect(Match match)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.push_back(std::move(match));
}

ScriptedDriver::Action ScriptedDriver::PressButton(int id)
{
    return [id](const WindowView& v) { PressId(v.hwnd, id); };
}

ScriptedDriver::Action ScriptedDriver::Steps(std::vector<Action> steps)
{
    return [steps](const WindowView& v) {
        for (const auto& s : steps) {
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
    WindowView v = ReadWindow(window);
    std::lock_guard<std::mutex> lock(mutex_);
    Seen& seen = seen_[window];
    seen.view = v;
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
        seen_.erase(it);
    }
    cv_.notify_all();
}

DWORD ScriptedDriver::OnIdle(HWND window)
{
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
        if (rendered != seen.lastTranscribed) {
            Log("idle " + Describe(v) + "\n" + rendered);
            seen.lastTranscribed = std::move(rendered);
        }
        cv_.notify_all();
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (it->match.Matches(v)) {
                action = it->action;
                queued_.erase(it);
                break;
            }
        }
        if (!action) {
            for (auto& r : rules_)
                if (r.match.Matches(v)) action = r.action;
        }
        if (action) {
            Log("action on " + Describe(v));
        } else {
            bool handled =
                std::any_of(expected_.begin(), expected_.end(), [&](const Match& m) { return m.Matches(v); }) ||
                std::any_of(waiting_.begin(), waiting_.end(), [&](const Match& m) { return m.Matches(v); });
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
        action(v);
        return 0;
    }
    if (failed) {
        if (handler) handler(failure);
        EndDialog(window, 0);
        return 0;
    }
    return INFINITE;
}

std::optional<WindowView> ScriptedDriver::WaitForWindow(const Match& match, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(match);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<WindowView> found;
    for (;;) {
        for (auto& [hwnd, seen] : seen_) {
            if (!match.Matches(seen.view)) continue;
            if (seen.view.modal && !seen.idle) continue;
            found = seen.view;
            break;
        }
        if (found) break;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // The window stays exempt from failing while the test operates it.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->templateId == match.templateId && it->caption == match.caption) {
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
    while (IsWindow(window)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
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
    if (menuInputs_.empty()) return {};
    std::vector<MSG> input = std::move(menuInputs_.front());
    menuInputs_.erase(menuInputs_.begin());
    Log("menu input: " + std::to_string(input.size()) + " messages");
    return input;
}

ScriptedDriver::MenuAction ScriptedDriver::Choose(UINT id)
{
    return [id](const std::vector<MenuItemView>&) { return id; };
}

static std::string RenderMenu(const std::vector<MenuItemView>& items)
{
    std::string out = "== menu ==\n";
    int n = 0;
    for (const auto& item : items) {
        if (item.separator) {
            out += "  --\n";
            continue;
        }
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
            action = menus_.front();
            menus_.erase(menus_.begin());
        } else {
            failure = "unanswered menu\n" + RenderMenu(items);
            unanswered_.push_back(failure);
            handler = onUnanswered_;
        }
    }
    if (action) return action(items);
    if (handler) handler(failure);
    return 0;
}

std::vector<std::string> ScriptedDriver::Transcript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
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
    onUnanswered_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------------------------
// One window on the terminal's stack. A menu's lives while it asks; a dialog's from its first prompt
// until the dialog goes, is hidden or is ended, so that what asked before it waits, unshown, while
// it handles an answer and asks again. A wait (a dialog that asks nothing) is on it while it shows:
// what is typed while it is the last thing shown is read by it alone, in its loop's idle time.
struct ConsoleDriver::Asker : std::enable_shared_from_this<Asker> {
    HWND window = nullptr;
    std::thread::id thread;
    std::shared_ptr<ThreadQueue> queue;  // its thread's: woken when the stack changes
    int wakeFd = -1;                     // the queue's descriptor, polled while it waits
    bool wait = false;                   // a dialog that asks nothing now
    int reading = 0;                     // the reads that wait for its line (a dialog between two reads: none)
    bool covered = false;                // another window was shown after it
    bool gone = false;                   // its window left (ended, hidden, destroyed) while it was on the stack
    bool fresh = false;                  // it covered a reading prompt and has not had the keyboard yet
    bool quiet = false;                  // its prompt holds the echo off now
    // In its turn (from taking the keyboard until it has stepped aside), and the prompt whose turn
    // it came in over (of its own thread, or one delivering sent messages), which has it back after.
    bool holding = false;
    std::shared_ptr<Asker> outer;
    // Delivering what other threads sent to its thread while it reads: a window shown over it
    // meanwhile takes the keyboard without waiting for it (what is delivered may wait for that
    // window's answer).
    bool serving = false;
    bool lineEnded = false;  // the line of its prompt was ended by the one that came in over it
    // A line typed while it was the last thing shown and read, taken for it when another window
    // came (its read then returns it).
    bool answered = false;
    Got got = Got::Nothing;
    std::string line;
};

ConsoleDriver::ConsoleDriver(int inFd, int outFd, bool answerFile) : in_(inFd), out_(outFd), answerFile_(answerFile) {}

ConsoleDriver::~ConsoleDriver() = default;

bool ConsoleDriver::Answerable() const
{
    return answerFile_ || ::isatty(in_) == 1;
}

static bool IsNumber(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `window` can still ask: there, shown and, for a dialog, not ended.
static bool StillShown(HWND window)
{
    auto w = Lookup(window);
    if (!w) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(GetState().mutex);
        if (w->dialog && w->dialog->ended) return false;
    }
    return IsWindowVisible(window) != FALSE;
}

// Turns the terminal's echo on or off; whether it changed.
static bool SetEcho(int fd, bool on)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0 || ((t.c_lflag & ECHO) != 0) == on) return false;
    if (on)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

void ConsoleDriver::Write(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(out_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A program that reads a password from the same terminal (a console browser's sign-in) turns
// its echo off: until it is back on, what is typed is not for us.
bool ConsoleDriver::EchoOn() const
{
    termios t{};
    return ::tcgetattr(in_, &t) != 0 || (t.c_lflag & ECHO) != 0;
}

// Whether a read would return at once: a byte, the end of the input or an error.
bool ConsoleDriver::Ready()
{
    pollfd p{in_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

ConsoleDriver::Got ConsoleDriver::TakeReadyLine(std::string* line)
{
    line->clear();
    if (peeked_) {
        *line = std::move(*peeked_);
        peeked_.reset();
        return Got::Line;
    }
    // One byte at a time, never past the line's end: what follows it is the next reader's.
    while (Ready()) {
        char c;
        const ssize_t n = ::read(in_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The input ended: what was typed of a last line is that line.
            if (typed_.empty()) return Got::Ended;
            line->swap(typed_);
            typed_.clear();
            return Got::Line;
        }
        if (c == '\n') {
            line->swap(typed_);
            typed_.clear();
            return Got::Line;
        }
        if (c != '\r') typed_ += c;
    }
    return Got::Nothing;
}

std::shared_ptr<ConsoleDriver::Asker> ConsoleDriver::FindAsker(HWND window) const
{
    if (!window) return nullptr;
    for (const auto& a : askers_)
        if (a->window == window) return a;
    return nullptr;
}

std::shared_ptr<ConsoleDriver::Asker> ConsoleDriver::Enlist(HWND window)
{
    std::shared_ptr<Asker> me = FindAsker(window);
    if (!me) {
        // A dialog ended or hidden before it asked is never shown.
        if (window && !StillShown(window)) return nullptr;
        const bool dropped = CoverTop();
        me = std::make_shared<Asker>();
        me->window = window;
        me->fresh = dropped;
        askers_.push_back(me);
    }
    me->thread = std::this_thread::get_id();
    return me;
}

void ConsoleDriver::TakeKeyboard(Asker& me, bool* again, bool* endOuterLine)
{
    *again = me.covered;
    me.covered = false;
    // Keys typed since it covered a reading prompt were typed before it showed.
    if (me.fresh) DropUnended();
    me.fresh = false;
    // Come in over a prompt still in its turn (of this thread, or delivering sent messages): it
    // shows under that prompt's line.
    *endOuterLine = turn_ && turn_.get() != &me && !turn_->lineEnded;
    if (*endOuterLine) turn_->lineEnded = true;
}

bool ConsoleDriver::HasKeyboard(const Asker& me) const
{
    // One still in its turn that delivers sent messages (of this thread: it is further up this
    // thread's stack) waits for what it delivers, not for the terminal: it steps aside once this one
    // is done and it gets back.
    return !askers_.empty() && askers_.back().get() == &me &&
           (!turn_ || turn_.get() == &me || turn_->thread == me.thread || turn_->serving);
}

void ConsoleDriver::ReleaseTurn(Asker& me)
{
    me.holding = false;
    // Back to the prompt it came in over when that is still in its turn; else nobody's, and one
    // still in its turn further back takes it again when it gets back (AwaitLine).
    if (turn_.get() == &me) turn_ = me.outer && me.outer->holding ? me.outer : nullptr;
    me.outer.reset();
    WakeAskers();
}

bool ConsoleDriver::WaitReads(const Asker& me) const
{
    if (!HasKeyboard(me)) return false;
    // The echo is off: a program reading a password from the terminal has what is typed, unless a
    // prompt of ours holds it off (a wait of its thread come in over it).
    return EchoOn() || std::any_of(askers_.begin(), askers_.end(), [](const auto& a) { return a->quiet; });
}

void ConsoleDriver::WakeAskers()
{
    for (const auto& a : askers_)
        if (a->queue) Wake(*a->queue);
}

void ConsoleDriver::DropUnended()
{
    if (answerFile_) return;  // nobody types into a file of answers
    typed_.clear();
    ::tcflush(in_, TCIFLUSH);
}

bool ConsoleDriver::CoverTop()
{
    if (askers_.empty()) return false;
    Asker& top = *askers_.back();
    // A line already typed while its prompt was the last thing shown is its own answer.
    if (&top == turn_.get() && !top.answered) {
        std::string line;
        const Got got = TakeReadyLine(&line);
        if (got != Got::Nothing) {
            top.answered = true;
            top.got = got;
            top.line = std::move(line);
        }
    }
    // What was typed at it and not ended is nobody's: its first key was typed before the next
    // window showed.
    bool dropped = false;
    if (top.reading > 0 || (top.wait && WaitReads(top))) {
        DropUnended();
        dropped = true;
    }
    top.covered = true;
    if (top.queue) Wake(*top.queue);
    return dropped;
}

void ConsoleDriver::ForgetAsker(HWND window)
{
    if (!window) return;
    auto it = std::find_if(askers_.begin(), askers_.end(), [&](const auto& a) { return a->window == window; });
    if (it == askers_.end()) return;
    const std::shared_ptr<Asker> gone = *it;
    // What was typed at a prompt that leaves while it reads leaves with it.
    if (gone->wait ? WaitReads(*gone) : turn_ == gone && gone->reading > 0) DropUnended();
    gone->gone = true;
    askers_.erase(it);
    if (gone->queue) Wake(*gone->queue);
    WakeAskers();
}

bool ConsoleDriver::Closed(const Asker& me) const
{
    // A menu's program closes it with a WM_CANCELMODE, which its thread takes while it waits.
    return !me.window && MenuCancelled();
}

void ConsoleDriver::Serve(Asker& me)
{
    DrainWakeFd(me.wakeFd);
    if (!HasSent(*me.queue)) return;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        me.serving = true;
        WakeAskers();
    }
    ServeSent(*me.queue);
    std::lock_guard<std::mutex> lock(readMutex_);
    me.serving = false;
}

void ConsoleDriver::Pause(Asker& me, bool terminal)
{
    pollfd p[2] = {{me.wakeFd, POLLIN, 0}, {in_, POLLIN, 0}};
    // Without a descriptor of its own (none could be made), it looks again every few milliseconds.
    ::poll(p, terminal ? 2 : 1, me.wakeFd >= 0 ? -1 : 20);
}

ConsoleDriver::Got ConsoleDriver::AwaitLine(Asker& me, std::string* line)
{
    for (;;) {
        Serve(me);
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(readMutex_);
            if (me.gone) return Got::Gone;
            // Another prompt came in over it while it delivered: it reads nothing until that is done.
            if (!turn_ && me.holding) turn_ = me.shared_from_this();
            mine = turn_.get() == &me;
            // A menu closed leaves at once, even under a prompt that came in over it meanwhile
            // (whose typing stays its own).
            if (Closed(me)) {
                if (mine) DropUnended();  // what was typed at it goes with it
                return Got::Gone;
            }
            if (mine) {
                if (me.answered) {
                    me.answered = false;
                    line->swap(me.line);
                    me.line.clear();
                    return me.got;
                }
                if (me.covered) return Got::Nothing;
                const Got got = TakeReadyLine(line);
                if (got != Got::Nothing) return got;
            }
        }
        Pause(me, mine);
    }
}

ConsoleDriver::Got ConsoleDriver::ReadLine(HWND window, std::string* line, bool echo,
                                           const std::function<void(bool again)>& prompt)
{
    line->clear();
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    const int wakeFd = WakeFd(*queue);
    std::shared_ptr<Asker> me;
    {
        std::lock_guard<std::mutex> lock(readMutex_);
        me = Enlist(window);
        if (!me) return Got::Gone;
        me->queue = queue;
        me->wakeFd = wakeFd;
        me->wait = false;
        ++me->reading;
    }
    Got got = Got::Nothing;
    while (got == Got::Nothing) {
        bool again = false;
        bool outerQuiet = false;
        bool endOuterLine = false;
        // The keyboard is this prompt's once it is the last shown and the one that read before it
        // has stepped aside.
        for (;;) {
            Serve(*me);
            {
                std::lock_guard<std::mutex> lock(readMutex_);
                if (me->gone || Closed(*me)) {
                    got = Got::Gone;
                    break;
                }
                if (HasKeyboard(*me)) {
                    me->outer = turn_ != me ? turn_ : nullptr;
                    outerQuiet = me->outer && me->outer->quiet;
                    TakeKeyboard(*me, &again, &endOuterLine);
                    turn_ = me;
                    me->holding = true;
                    me->lineEnded = false;
                    break;
                }
            }
            Pause(*me, false);
        }
        if (got == Got::Gone) break;
        {
            // The echo goes off before the prompt shows: no key typed at it is echoed, and what was
            // typed before it is discarded. The terminal comes back as it was however this ends, an
            // interrupt included. A prompt of this thread come in over one that holds the echo off
            // has it on while it asks, when it shows what is typed.
            std::optional<platform::QuietTerminal> quiet;
            bool echoLent = false;
            if (!echo) {
                quiet.emplace(in_);
                std::lock_guard<std::mutex> lock(readMutex_);
                typed_.clear();
                me->quiet = quiet->Active() || outerQuiet;
            } else if (outerQuiet) {
                echoLent = SetEcho(in_, true);
            }
            if (endOuterLine) Write("\n");
            if (prompt) prompt(again);
            got = AwaitLine(*me, line);
            // The line of the prompt ends where the person's Enter did not show, and where another
            // window is to be shown under it or the prompt left (unless that window ended it).
            bool endLine = false;
            {
                std::lock_guard<std::mutex> lock(readMutex_);
                endLine = !me->lineEnded && (me->quiet || got == Got::Nothing || got == Got::Gone);
            }
            if (endLine) Write("\n");
            if (echoLent) SetEcho(in_, false);
            if (quiet) {
                // Keys typed unseen after the secret's line (or instead of it) reach no one else.
                std::lock_guard<std::mutex> lock(readMutex_);
                typed_.clear();
                me->quiet = false;
            }
        }
        std::lock_guard<std::mutex> lock(readMutex_);
        ReleaseTurn(*me);
    }
    {
        // A menu is answered: what it covered asks again. A dialog keeps the keyboard until it goes.
        std::lock_guard<std::mutex> lock(readMutex_);
        --me->reading;
        if (!window) {
            const auto it = std::find(askers_.begin(), askers_.end(), me);
            if (it != askers_.end()) askers_.erase(it);
            WakeAskers();
        }
    }
    // Answers from a file show in the transcript where a person's typing would, passwords not.
    if (answerFile_ && got == Got::Line) Write(echo ? *line + "\n" : "\n");
    return got;
}

// What is ready at the terminal, never waiting for more: a program that reads a password from the
// same terminal discards the lines typed before its prompt, and the next line is then its secret.
ConsoleDriver::Got ConsoleDriver::ReadReadyLine(HWND window, std::string* line)
{
    line->clear();
    std::lock_guard<std::mutex> lock(readMutex_);
    const auto me = FindAsker(window);
    if (!me || !WaitReads(*me)) return Got::Nothing;
    return TakeReadyLine(line);
}

bool ConsoleDriver::TakeCancelAnswer(HWND window)
{
    std::lock_guard<std::mutex> lock(readMutex_);
    const auto me = FindAsker(window);
    if (!me || !HasKeyboard(*me)) return false;
    if (!peeked_) {
        std::string next;
        if (TakeReadyLine(&next) != Got::Line) return false;
        peeked_ = std::move(next);
    }
    if (*peeked_ != "c" && *peeked_ != "C") return false;
    peeked_.reset();
    return true;
}

UINT ConsoleDriver::OnMenu(HMENU, HWND, const std::vector<MenuItemView>& items)
{
    const std::string menu = RenderMenu(items);
    if (!Answerable()) {
        Write(menu);
        return 0;  // nobody to choose: the menu is dismissed
    }
    // No lock held while the person chooses: a window another thread shows meanwhile is shown at
    // once and takes what is typed at it; the menu is shown again after it.
    std::string line;
    if (ReadLine(nullptr, &line, true, [&](bool) { Write(menu + "> "); }) != Got::Line) return 0;
    if (!IsNumber(line)) return 0;
    std::size_t k = static_cast<std::size_t>(std::strtoul(line.c_str(), nullptr, 10));
    std::size_t n = 0;
    for (const auto& item : items) {
        if (item.separator) continue;
        if (++n == k) return item.enabled && !item.popup ? item.id : 0;
    }
    return 0;
}

void ConsoleDriver::Escape(HWND window, const WindowView& view)
{
    if (const ControlView* cancel = UsableButton(view, IDCANCEL)) {
        Press(cancel->hwnd);
        return;
    }
    PressKey(window, VK_ESCAPE);  // to the focused control, which may take Esc for itself
}

void ConsoleDriver::LeaveUnanswered(HWND window, const WindowView& view)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = cancelled_[window]++ == 0;
    }
    if (first) {
        Escape(window, view);
        return;
    }
    // A box that Esc cannot end (a question) ends with its declining answer, never with none: a
    // box's caller reads no answer as a failure of the box itself.
    const bool question = std::any_of(view.controls.begin(), view.controls.end(),
                                      [](const ControlView& c) { return c.id == IDNO && c.visible; });
    EndDialog(window, question ? IDNO : IDCANCEL);
}

void ConsoleDriver::OnDestroyed(HWND window)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.erase(window);
        cancelled_.erase(window);
        shownAt_.erase(window);
        askAgain_.erase(window);
    }
    // Gone from the screen: what it covered has the keyboard again.
    std::lock_guard<std::mutex> lock(readMutex_);
    ForgetAsker(window);
}

void ConsoleDriver::OnHidden(HWND window)
{
    {
        // Shown again whole if it shows again.
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.erase(window);
    }
    // It asks nothing while hidden, and an ended dialog nothing more: what it covered has the
    // keyboard again at once, and its own read returns.
    std::lock_guard<std::mutex> lock(readMutex_);
    ForgetAsker(window);
}

DWORD ConsoleDriver::OnIdle(HWND window)
{
    if (!IsWindowVisible(window)) return 200;  // hidden progress dialogs: look again later
    WindowView v = ReadWindow(window);
    std::string text = Render(v);
    bool prompt = v.IsPrompt();
    bool terminal = Answerable();
    // The window when it changed since it was last printed, with the "> " of a prompt that takes a
    // line; a prompt whose answer was refused asks again with "> " alone.
    auto show = [&] {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shown_[window] != text) {
                shown_[window] = text;
                shownAt_[window] = GetTickCount();
                askAgain_.erase(window);
                out = text + Answers(v);
                if (prompt && terminal) out += "> ";
            } else if (prompt && terminal && askAgain_.erase(window) != 0) {
                out = "> ";
            }
        }
        Write(out);  // no lock held while a person's terminal may hold the output up
    };
    // Asks again for a line at the prompt of `window`.
    auto refuse = [&](const char* why) {
        Write(why);
        std::lock_guard<std::mutex> lock(mutex_);
        askAgain_.insert(window);
    };
    if (!prompt) {
        // A wait: the last thing shown while it shows, as a prompt is, and read by it alone.
        if (terminal) {
            bool mine = false;
            bool top = false;
            bool again = false;
            bool endOuterLine = false;
            {
                const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
                std::lock_guard<std::mutex> lock(readMutex_);
                if (const std::shared_ptr<Asker> me = Enlist(window)) {
                    me->queue = queue;
                    me->wait = true;
                    top = askers_.back() == me;
                    mine = HasKeyboard(*me);
                    // It takes no turn: it reads only what is there in its loop's idle time.
                    if (mine) TakeKeyboard(*me, &again, &endOuterLine);
                }
            }
            // Shown once the prompt it covers has stepped aside, and again once what covers it goes.
            if (!mine) return top ? 20 : 200;
            if (endOuterLine) Write("\n");
            if (again) {
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.erase(window);
            }
        }
        show();
        // A progress dialog: the only answer is "c" to cancel, typed while it shows; from an answer
        // file only once the dialog has stood still for a while, as a person waits before giving up.
        // A wait that has raised a window of its own (a sign-in, a question), directly or through
        // another, is not what the person is looking at: the "c" is for that window.
        bool covered = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [other, shown] : shown_) {
                if (other == window || !IsWindowVisible(other)) continue;
                for (HWND owner = GetWindow(other, GW_OWNER); owner && !covered; owner = GetWindow(owner, GW_OWNER))
                    covered = owner == window;
            }
        }
        if (covered) return 200;
        if (answerFile_) {
            bool still = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                still = GetTickCount() - shownAt_[window] >= kAnswerFileWaitMs;
            }
            if (still && TakeCancelAnswer(window)) {
                Write("> c\ncancelling\n");
                PressId(window, IDCANCEL);
            }
        } else if (terminal && Ready()) {
            // Only a line that is there: a line typed in part is left for whoever gets its end.
            std::string line;
            const Got got = ReadReadyLine(window, &line);
            if (got == Got::Line && (line == "c" || line == "C")) {
                Write("cancelling\n");
                PressId(window, IDCANCEL);
            } else if (got == Got::Line) {
                Write(Answers(v));
            }
        }
        return 200;
    }
    // A prompt left once that has no Cancel of its own to press (the Esc key did nothing) stays
    // left: what is typed next is for the prompts that follow. One whose Cancel did not end it
    // (the dialog asked on) takes answers again.
    bool left = false;
    if (!UsableButton(v, IDCANCEL)) {
        std::lock_guard<std::mutex> lock(mutex_);
        left = cancelled_.count(window) != 0;
    }
    if (!terminal || left) {
        show();
        LeaveUnanswered(window, v);
        return 0;
    }
    std::vector<const ControlView*> numbered;
    for (const auto& c : v.controls)
        if (Interactive(c)) numbered.push_back(&c);
    // Typed text goes to the first field that takes it: when that is a password field nothing is
    // echoed.
    bool echo = true;
    for (const ControlView* c : numbered) {
        if (TakesText(*c)) {
            echo = c->kind != "password";
            break;
        }
    }
    // Whether a line was read for it. When the answers or the person's input ended, it is left as
    // its Cancel; when its program ended, hid or destroyed it meanwhile, nothing is done for it.
    auto took = [&](Got got) {
        if (got == Got::Line) return true;
        if (got != Got::Gone) LeaveUnanswered(window, v);
        return false;
    };
    std::string line;
    if (!took(ReadLine(window, &line, echo, [&](bool again) {
            if (again) {
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.erase(window);
            }
            show();
        })))
        return 0;
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.erase(window);  // print again after the answer
    };
    if (line.empty()) {
        PressKey(window, VK_RETURN);  // to the focused control, which may take Enter for itself
        forget();
        return 0;
    }
    if (line == "esc" || line == "\x1b") {
        Escape(window, v);
        forget();
        return 0;
    }
    if (IsNumber(line)) {
        std::size_t k = static_cast<std::size_t>(std::strtoul(line.c_str(), nullptr, 10));
        if (k == 0 || k > numbered.size()) {
            refuse("no such control\n");
            return 0;
        }
        const ControlView& c = *numbered[k - 1];
        if (!c.enabled) {
            refuse("that control is disabled\n");
            return 0;
        }
        if (c.kind == "button" || c.kind == "default button" || c.kind == "check box" || c.kind == "radio button") {
            Press(c.hwnd);
        } else if (c.kind == "edit" || c.kind == "password") {
            std::string value;
            if (!took(ReadLine(window, &value, c.kind != "password", [&](bool again) {
                    Write((again ? text : std::string()) + "new text for " + Named(c) + ": ");
                })))
                return 0;
            SetText(c.hwnd, platform::U16(value));
        } else {
            std::string ask;
            if (c.items.empty() && c.editable) {
                ask = "text for " + Named(c);
            } else {
                ask = "item number for " + Named(c) + " (1-" + std::to_string(c.items.size()) + ")";
                if (c.editable) ask += ", or the text to put in it";
            }
            std::string item;
            if (!took(ReadLine(window, &item, true,
                               [&](bool again) { Write((again ? text : std::string()) + ask + ": "); })))
                return 0;
            if (IsNumber(item)) {
                PickItem(c.hwnd, static_cast<int>(std::strtol(item.c_str(), nullptr, 10)) - 1);
            } else if (c.kind == "combo") {
                SetText(c.hwnd, platform::U16(item));
            }
        }
        forget();
        return 0;
    }
    if (line.size() == 1 && IsHotkey(v, line[0])) {
        // A hotkey: the dialog manager presses the control whose label marks that letter.
        PostMessageW(window, WM_SYSCHAR, static_cast<WPARAM>(static_cast<unsigned char>(line[0])), 0);
        forget();
        return 0;
    }
    // Typed text goes to the first field that takes text.
    for (const ControlView* c : numbered) {
        if (TakesText(*c)) {
            SetText(c->hwnd, platform::U16(line));
            forget();
            return 0;
        }
    }
    refuse("answer with a number, a hotkey letter, Enter or esc\n");
    return 0;
}

}  // namespace platform::ui
