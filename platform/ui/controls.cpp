// The system classes: button, static, edit, list box, combo box, report list view, progress bar,
// tool bar, tool tip and message-only windows. Each keeps its state beside the window and answers
// the messages the suite's dialogs send; notifications go to the parent as the system sends them.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/core_string.h"
#include "ui/controls_internal.h"
#include "ui/internal.h"

namespace platform::ui::detail {
namespace {

// Returns the control state beside a window, or null when the window is unknown or holds another
// type of state. Unlike Attach it creates nothing, so it suits looking at another window's state,
// as ComboSetEditText does with its edit child. The lock covers the lookup alone; the pointer is
// used after it is released, so it holds only as long as the window keeps this state object.
template <class T>
T* Data(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    return w ? dynamic_cast<T*>(w->control.get()) : nullptr;
}

// Finds or makes the state of a window; the window procedures here call it first, so the state
// comes into being with the first message to arrive, before WM_CREATE is handled. A state of
// another type is replaced, which destroys what it held, so a procedure must only be run on
// windows of its own kind. Null means the window is unknown, and the callers then fall back to
// DefWindowProcW.
template <class T>
T* Attach(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) return nullptr;
    // The cast is tested rather than the pointer alone, so an empty slot and one with a foreign
    // type are both filled with a fresh T. This also makes the static_cast below valid.
    if (!dynamic_cast<T*>(w->control.get())) w->control = std::make_unique<T>();
    return static_cast<T*>(w->control.get());
}

// An unknown window reads as style 0, so a test for a style bit then simply finds it unset.
DWORD StyleOf(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    return w ? w->style : 0;
}

// Overwrites the whole style word, so callers that change one bit read StyleOf first and combine.
// The read and the write take the lock separately.
void SetStyle(HWND hwnd, DWORD style)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (auto w = FindWindowLocked(hwnd)) w->style = style;
}

// A control's text may be a password's: a copy taken is wiped by whoever took it, and the text
// replaced is wiped.
std::u16string TextOf(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    return w ? w->text : std::u16string();
}

// Gives the length without copying the text out, so callers that need only the size have no copy
// to wipe.
std::size_t TextLength(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    return w ? w->text.size() : 0;
}

void StoreText(HWND hwnd, const std::u16string& text)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (auto w = FindWindowLocked(hwnd)) {
        // The old text is wiped before the new one is assigned. The argument must therefore never
        // be a reference to the window's own text, which would be erased before it was copied;
        // callers pass a separate string.
        WipeText(w->text);
        w->text = text;
    }
}

// Copies a NUL-terminated message argument; a null pointer counts as empty text. For an edit the
// copy may hold a password, which is why the edit handlers wipe theirs after use.
std::u16string Arg(LPARAM lParam)
{
    return lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
}

// Writes the text with its terminating NUL and returns the length without it: "abc" writes 8 bytes
// and returns 3. The message carries no buffer size, so the caller must have asked for the length
// first and provided room for one more character. A null buffer gives -1, the value of LB_ERR and
// CB_ERR.
LRESULT CopyText(const std::u16string& text, LPARAM buffer)
{
    if (!buffer) return -1;
    std::memcpy(reinterpret_cast<LPWSTR>(buffer), text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return static_cast<LRESULT>(text.size());
}

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix)
{
    // A prefix longer than the text cannot match. Testing this first means the substring taken
    // below has exactly the length of the prefix.
    if (prefix.size() > text.size()) return false;
    return platform::EqualsNoCase(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------------------------------------
// Button
// ---------------------------------------------------------------------------------------------
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<ButtonData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    // The kind is read from the style on each message instead of being stored, because BM_SETSTYLE
    // may turn one kind into another during the window's life, for example a plain push button
    // into the default one.
    DWORD kind = StyleOf(hwnd) & BS_TYPEMASK;
    // Kinds outside this list, such as push buttons and group boxes, ignore BM_SETCHECK and report
    // 0 for BM_GETCHECK.
    bool checkable = kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_RADIOBUTTON || kind == BS_3STATE ||
                     kind == BS_AUTO3STATE || kind == BS_AUTORADIOBUTTON;
    switch (m) {
        case WM_GETDLGCODE:
            // The dialog code tells a dialog manager how to treat the button: whether it can
            // become the default button, whether arrow keys move within a radio group, or whether
            // it is skipped like a label, as a group box is.
            if (kind == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
            if (kind == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
            if (kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
            if (kind == BS_GROUPBOX) return DLGC_STATIC;
            return DLGC_BUTTON;
        case BM_GETCHECK:
            return checkable ? d->check : 0;
        case BM_SETCHECK:
            // The mask keeps the two low bits, where the unchecked (0), checked (1) and
            // indeterminate (2) values lie.
            if (checkable) d->check = static_cast<int>(wp) & 3;
            return 0;
        case BM_GETSTATE:
            // Packs three facts into one word: the check value in the low bits, then the pushed
            // and focus flags. A checked button that has the focus and is not pushed gives 1 | 8 =
            // 9.
            return d->check | (d->pushed ? BST_PUSHED : 0) | (GetFocus() == hwnd ? BST_FOCUS : 0);
        case BM_SETSTATE:
            d->pushed = wp != 0;
            return 0;
        case BM_SETSTYLE:
            // Only the low 16 bits, which hold the button's own styles, are replaced; the general
            // window styles above them stay. With style 0x50010001 and wParam 0 the result is
            // 0x50010000, so the button remains a visible child that is a tab stop.
            SetStyle(hwnd, (StyleOf(hwnd) & ~0xFFFFu) | (static_cast<DWORD>(wp) & 0xFFFFu));
            return 0;
        case BM_GETIMAGE:
            return reinterpret_cast<LRESULT>(d->image);
        case BM_SETIMAGE: {
            // The former handle goes back to the caller and is not destroyed here, so releasing it
            // remains the caller's concern.
            HANDLE old = d->image;
            d->image = reinterpret_cast<HANDLE>(lp);
            return reinterpret_cast<LRESULT>(old);
        }
        // A released mouse button and a programmed click share one path, and no earlier press is
        // required. The check state changes before BN_CLICKED is sent, so a parent that asks
        // BM_GETCHECK in its handler sees the new value. The kinds without "AUTO" keep their
        // check, and the parent has to set it.
        case WM_LBUTTONUP:
        case BM_CLICK: {
            if (!IsWindowEnabled(hwnd)) return 0;
            if (kind == BS_AUTOCHECKBOX) d->check = d->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            // Cycles unchecked, checked, indeterminate and back: 0, 1, 2, 0.
            if (kind == BS_AUTO3STATE) d->check = (d->check + 1) % 3;
            if (kind == BS_AUTORADIOBUTTON) {
                HWND parent = GetParent(hwnd);
                // Uncheck the other automatic radio buttons of the group.
                HWND other = parent ? GetNextDlgGroupItem(parent, hwnd, FALSE) : nullptr;
                // The group walk is circular, so it ends when it comes back to this button, or at
                // null. Members of the group that are not automatic radio buttons are passed over
                // without being changed.
                while (other && other != hwnd) {
                    if ((StyleOf(other) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                        SendMessageW(other, BM_SETCHECK, BST_UNCHECKED, 0);
                    other = GetNextDlgGroupItem(parent, other, FALSE);
                }
                // Set after the walk and also when there is no parent, so a lone radio button can
                // still be checked.
                d->check = BST_CHECKED;
            }
            if (HWND parent = GetParent(hwnd)) {
                SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(hwnd)), BN_CLICKED),
                             reinterpret_cast<LPARAM>(hwnd));
            }
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// ---------------------------------------------------------------------------------------------
// Static
// ---------------------------------------------------------------------------------------------
LRESULT CALLBACK StaticProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<StaticData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    switch (m) {
        case WM_GETDLGCODE:
            return DLGC_STATIC;
        case STM_SETICON: {
            HICON old = d->icon;
            d->icon = reinterpret_cast<HICON>(wp);
            return reinterpret_cast<LRESULT>(old);
        }
        case STM_GETICON:
            return reinterpret_cast<LRESULT>(d->icon);
        case STM_SETIMAGE: {
            // The icon slot is shared with STM_SETICON and STM_GETICON, while other image types go
            // to a second slot. An icon set by one message can thus be read by the other, and the
            // old handle returned is the one from the slot being replaced.
            HANDLE old = wp == IMAGE_ICON ? reinterpret_cast<HANDLE>(d->icon) : d->image;
            if (wp == IMAGE_ICON)
                d->icon = reinterpret_cast<HICON>(lp);
            else
                d->image = reinterpret_cast<HANDLE>(lp);
            return reinterpret_cast<LRESULT>(old);
        }
        case STM_GETIMAGE:
            return wp == IMAGE_ICON ? reinterpret_cast<LRESULT>(d->icon) : reinterpret_cast<LRESULT>(d->image);
        case WM_LBUTTONUP:
            // A label reports clicks only if it was created with SS_NOTIFY; without that style the
            // click is swallowed.
            if ((StyleOf(hwnd) & SS_NOTIFY) && GetParent(hwnd)) {
                SendMessageW(GetParent(hwnd), WM_COMMAND,
                             MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(hwnd)), STN_CLICKED),
                             reinterpret_cast<LPARAM>(hwnd));
            }
            return 0;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Edit (also the base of the rich edit)
// ---------------------------------------------------------------------------------------------
void NotifyParent(HWND hwnd, WORD code)
{
    HWND parent = GetParent(hwnd);
    if (parent) {
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(hwnd)), code),
                     reinterpret_cast<LPARAM>(hwnd));
    }
}

// Called after the text has been stored, so the parent reads the new text from its handler. The
// modified mark is set even when quiet; quiet suppresses only the two notifications, EN_UPDATE
// first and then EN_CHANGE.
static void EditChanged(HWND hwnd, EditData* d)
{
    d->modified = true;
    if (d->quiet) return;
    NotifyParent(hwnd, EN_UPDATE);
    NotifyParent(hwnd, EN_CHANGE);
}

// Replaces the selection with the given text, or inserts at the caret when nothing is selected; an
// empty insert deletes. It neither checks ES_READONLY nor reports the change: callers do the first
// where it applies and call EditChanged afterwards. With "abcdef", selection 2 to 4, limit 6 and
// insert "XYZ", four characters stay, two fit, and the result is "abXYef" with the caret at 4.
static void EditReplace(HWND hwnd, EditData* d, const std::u16string& insert)
{
    std::u16string text = TextOf(hwnd);
    // The selection may run backwards and may reach past the present text, so both ends are sorted
    // and cut to its length. Without this the replace below could start beyond the end and throw.
    std::size_t a = std::min<std::size_t>(std::min(d->selStart, d->selEnd), text.size());
    std::size_t b = std::min<std::size_t>(std::max(d->selStart, d->selEnd), text.size());
    std::u16string add = insert;
    DWORD style = StyleOf(hwnd);
    // The case change comes before the length check, so the room is compared with the text that
    // will really be stored.
    if (style & ES_UPPERCASE) add = platform::UpperCase(add);
    if (style & ES_LOWERCASE) add = platform::LowerCase(add);
    // Room is the limit less what remains once the selection is gone. The comparison guards the
    // unsigned subtraction: if the limit was lowered below the length of the remaining text, the
    // difference would wrap to a huge number instead of 0.
    std::size_t room = d->limit > text.size() - (b - a) ? d->limit - (text.size() - (b - a)) : 0;
    if (add.size() > room) {
        add.resize(room);
        // Sent before the shortened text is stored, so a parent reading the field from this
        // handler still sees the old contents.
        NotifyParent(hwnd, EN_MAXTEXT);
    }
    text.replace(a, b - a, add);
    StoreText(hwnd, text);
    // The caret ends behind the inserted part, with nothing selected.
    d->selStart = d->selEnd = a + add.size();
    WipeText(text);
    WipeText(add);
}

// Holds the behaviour shared by the plain edit and the rich edit; their procedures find the state
// and pass it in. The text lives in the window, while the selection, limit, modified mark and
// password character live in d. selEnd acts as the caret and may be smaller than selStart.
LRESULT EditCommon(HWND hwnd, UINT m, WPARAM wp, LPARAM lp, EditData* d)
{
    switch (m) {
        case WM_CREATE:
            d->selStart = d->selEnd = 0;
            return 0;
        case WM_GETDLGCODE: {
            LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
            DWORD style = StyleOf(hwnd);
            auto* msg = reinterpret_cast<MSG*>(lp);
            // Enter is claimed only for a multi-line edit with ES_WANTRETURN, and only if the
            // message being asked about is that key. Other keys, such as Tab and Escape, are then
            // still left to the dialog. lParam may be null when the question is a general one.
            if ((style & ES_MULTILINE) && (style & ES_WANTRETURN) && msg && msg->message == WM_KEYDOWN &&
                (msg->wParam & 0xFFFF) == VK_RETURN)
                code |= DLGC_WANTALLKEYS;
            return code;
        }
        case WM_SETTEXT: {
            std::u16string text = Arg(lp);
            // Text set by the program is cut to the limit as well, without the EN_MAXTEXT that a
            // replacement sends.
            if (text.size() > d->limit) text.resize(d->limit);
            StoreText(hwnd, text);
            WipeText(text);
            d->selStart = d->selEnd = 0;
            EditChanged(hwnd, d);
            // EditChanged has just set the mark. It is cleared afterwards because text set by the
            // program does not count as an edit by the user; swapping these two lines would leave
            // each freshly filled field marked as modified.
            d->modified = false;
            return TRUE;
        }
        case WM_CHAR: {
            DWORD style = StyleOf(hwnd);
            char16_t ch = static_cast<char16_t>(wp);
            if (style & ES_READONLY) return 0;
            if (ch == VK_BACK) {
                // Backspace without a selection first selects the one character before the caret,
                // then deletes it through the same path as a real selection. At position 0 there
                // is nothing to remove, and no change is reported.
                if (d->selStart == d->selEnd) {
                    if (d->selStart == 0) return 0;
                    d->selStart = d->selStart - 1;
                }
                EditReplace(hwnd, d, u"");
                EditChanged(hwnd, d);
                return 0;
            }
            if (ch == u'\r') {
                if (!(style & ES_MULTILINE)) return 0;
                // Enter is stored as the pair CR LF, which is what EM_GETLINECOUNT looks for. The
                // caret moves on by two.
                EditReplace(hwnd, d, u"\r\n");
                EditChanged(hwnd, d);
                return 0;
            }
            // Drops the remaining control characters, such as Tab or those from Ctrl combinations.
            // It has to come after the tests for Backspace and Enter, whose codes also lie below
            // the space.
            if (ch < u' ') return 0;
            // The digit filter applies to typed characters alone; WM_SETTEXT and EM_REPLACESEL
            // store what they are given.
            if ((style & ES_NUMBER) && (ch < u'0' || ch > u'9')) return 0;
            EditReplace(hwnd, d, std::u16string(1, ch));
            EditChanged(hwnd, d);
            return 0;
        }
        case WM_KEYDOWN: {
            std::size_t len = TextLength(hwnd);
            switch (wp & 0xFFFF) {
                case VK_DELETE:
                    if (StyleOf(hwnd) & ES_READONLY) return 0;
                    // The mirror of Backspace: without a selection the character after the caret
                    // is selected and removed, and at the end of the text nothing happens.
                    if (d->selStart == d->selEnd) {
                        if (d->selEnd >= len) return 0;
                        d->selEnd = d->selEnd + 1;
                    }
                    EditReplace(hwnd, d, u"");
                    EditChanged(hwnd, d);
                    return 0;
                case VK_LEFT:
                    // Arrow keys move from selEnd and drop the selection: with 2 to 5 selected,
                    // Left puts the caret at 4. Shift is not consulted, so the selection is never
                    // extended here.
                    d->selStart = d->selEnd = d->selEnd > 0 ? d->selEnd - 1 : 0;
                    return 0;
                case VK_RIGHT:
                    // The caret may stand behind the last character, so the upper bound is the
                    // length and not the length less one.
                    d->selStart = d->selEnd = std::min(d->selEnd + 1, len);
                    return 0;
                case VK_HOME:
                    d->selStart = d->selEnd = 0;
                    return 0;
                case VK_END:
                    d->selStart = d->selEnd = len;
                    return 0;
                case VK_RETURN:
                case VK_ESCAPE: {
                    // The edit of a drop-down combo box hands these to its combo box, which closes
                    // an open list with them.
                    HWND combo = GetParent(hwnd);
                    // The control id together with a parent that reports an open list identifies
                    // the edit inside a combo box. For an ordinary edit the parent is not asked
                    // and the key is ignored here. The key goes on to ComboProc, which sends the
                    // closing notifications.
                    if (GetDlgCtrlID(hwnd) == COMBOBOX_EDIT_ID && combo &&
                        SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0))
                        return SendMessageW(combo, WM_KEYDOWN, wp, lp);
                    return 0;
                }
                default:
                    return 0;
            }
        }
        case EM_GETSEL: {
            // The ends are reported in ascending order whichever way the selection was made. The
            // pointers receive full 32-bit values, whereas the return value keeps 16 bits of each,
            // so positions above 65535 are exact only through the pointers.
            auto a = static_cast<DWORD>(std::min(d->selStart, d->selEnd));
            auto b = static_cast<DWORD>(std::max(d->selStart, d->selEnd));
            if (wp) *reinterpret_cast<DWORD*>(wp) = a;
            if (lp) *reinterpret_cast<DWORD*>(lp) = b;
            return MAKELRESULT(static_cast<WORD>(a), static_cast<WORD>(b));
        }
        case EM_SETSEL: {
            std::size_t len = TextLength(hwnd);
            LONG a = static_cast<LONG>(wp), b = static_cast<LONG>(lp);
            // A start of -1 removes the selection and leaves the caret at its end. An end of -1
            // means the end of the text, so the pair 0 and -1 selects everything: in a text of 5
            // characters it stores 0 and 5.
            if (a == -1) {
                d->selStart = d->selEnd = std::min(d->selEnd, len);
                return 0;
            }
            if (b == -1) b = static_cast<LONG>(len);
            // Negative values become 0 before the cast to an unsigned size, and larger ones are
            // cut to the length. The order is kept as given: 3 and 1 stay so, with the caret at 1,
            // and the readers of the selection sort them.
            d->selStart = std::min<std::size_t>(static_cast<std::size_t>(std::max<LONG>(a, 0)), len);
            d->selEnd = std::min<std::size_t>(static_cast<std::size_t>(std::max<LONG>(b, 0)), len);
            return 0;
        }
        case EM_REPLACESEL: {
            // What is put in may be a password: the copy taken of it is wiped as the field's own are.
            std::u16string insert = Arg(lp);
            EditReplace(hwnd, d, insert);
            WipeText(insert);
            EditChanged(hwnd, d);
            return 0;
        }
        case EM_SETLIMITTEXT:
            // Zero asks for the largest limit instead of forbidding input. Text that is already
            // longer is left as it is; the limit acts on the next change.
            d->limit = wp == 0 ? 0x7FFFFFFE : static_cast<std::size_t>(wp);
            return 0;
        case EM_GETLIMITTEXT:
            return static_cast<LRESULT>(d->limit);
        case EM_SETREADONLY:
            SetStyle(hwnd, wp ? (StyleOf(hwnd) | ES_READONLY) : (StyleOf(hwnd) & ~ES_READONLY));
            return TRUE;
        case EM_SETPASSWORDCHAR:
            d->passwordChar = static_cast<char16_t>(wp);
            // The style bit decides whether the field is a password field and the character says
            // what it shows; both are updated together so that EM_GETPASSWORDCHAR answers
            // consistently.
            SetStyle(hwnd, wp ? (StyleOf(hwnd) | ES_PASSWORD) : (StyleOf(hwnd) & ~ES_PASSWORD));
            return 0;
        case EM_GETPASSWORDCHAR:
            // A field created with ES_PASSWORD never had a character set, so the asterisk stands
            // in for it.
            return (StyleOf(hwnd) & ES_PASSWORD) ? (d->passwordChar ? d->passwordChar : u'*') : 0;
        case EM_GETMODIFY:
            return d->modified ? TRUE : FALSE;
        case EM_SETMODIFY:
            d->modified = wp != 0;
            return 0;
        case EM_GETLINECOUNT: {
            std::u16string t = TextOf(hwnd);
            LRESULT lines = 1;
            // Counts CR LF pairs and starts from one, so an empty text has 1 line and "a\r\nb" has
            // 2. The bound is written as i + 1 < size because size - 1 would wrap for an empty
            // text.
            for (std::size_t i = 0; i + 1 < t.size(); ++i)
                if (t[i] == u'\r' && t[i + 1] == u'\n') ++lines;
            // The field may be a password field, so the copy taken for counting is wiped like the
            // others.
            WipeText(t);
            return lines;
        }
        case WM_SETFOCUS:
            NotifyParent(hwnd, EN_SETFOCUS);
            return 0;
        case WM_KILLFOCUS:
            NotifyParent(hwnd, EN_KILLFOCUS);
            return 0;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

namespace {

LRESULT CALLBACK EditProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<EditData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    return EditCommon(hwnd, m, wp, lp, d);
}

// ---------------------------------------------------------------------------------------------
// List box
// ---------------------------------------------------------------------------------------------
int InsertItem(ListData* d, int index, std::u16string text, bool sorted)
{
    if (sorted) {
        // upper_bound places an entry after those that compare equal without regard to case, so
        // duplicates keep the order in which they were added.
        auto it = std::upper_bound(
            d->items.begin(), d->items.end(), text,
            [](const std::u16string& t, const ListItem& i) { return platform::CompareNoCase(t, i.text) < 0; });
        index = static_cast<int>(it - d->items.begin());
    }
    if (index < 0 || index > static_cast<int>(d->items.size())) {
        if (index != -1) return LB_ERR;
        index = static_cast<int>(d->items.size());
    }
    d->items.insert(d->items.begin() + index, ListItem{std::move(text), 0, false});
    // Keeps the selection on the same entry: with "a", "c" and current 1, inserting "b" at 1 moves
    // current to 2. When nothing is selected, current is -1, which is below any index, and stays
    // so.
    if (d->current >= index) ++d->current;
    return index;
}

// Searches from the entry after start, wraps round the end and looks at the start entry last: with
// three entries and start 1 the order is 2, 0, 1. A start of -1 or one out of range begins at the
// top. Repeating the call with the last result therefore steps through the matches.
int FindItem(const ListData* d, int start, const std::u16string& text, bool exact)
{
    int n = static_cast<int>(d->items.size());
    if (n == 0) return LB_ERR;
    int from = (start < -1 || start >= n) ? 0 : start + 1;
    for (int k = 0; k < n; ++k) {
        // When start is the last entry, from equals n; the remainder brings it back to 0.
        int i = (from + k) % n;
        const auto& t = d->items[static_cast<std::size_t>(i)].text;
        if (exact ? platform::EqualsNoCase(t, text) : StartsWithNoCase(t, text)) return i;
    }
    return LB_ERR;
}

bool MultiSelect(HWND hwnd)
{
    return (StyleOf(hwnd) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
}

}  // namespace

// Answers the LB_ messages on a ListData, which may belong to a list box or lie inside a combo
// box. The caller passes multi and sorted because the same style bits mean different things in the
// two classes; ComboProc forwards its own messages here with both false. The notifications to the
// parent are left to the callers.
LRESULT ListCommon(HWND hwnd, UINT m, WPARAM wp, LPARAM lp, ListData* d, bool multi, bool sorted)
{
    int n = static_cast<int>(d->items.size());
    // wParam is narrowed through the signed pointer type so that an index of -1 arrives as -1 and
    // is caught by the range checks.
    int i = static_cast<int>(static_cast<INT_PTR>(wp));
    switch (m) {
        case LB_ADDSTRING:
            return InsertItem(d, -1, Arg(lp), sorted);
        case LB_INSERTSTRING:
            return InsertItem(d, i, Arg(lp), false);
        case LB_DELETESTRING:
            if (i < 0 || i >= n) return LB_ERR;
            d->items.erase(d->items.begin() + i);
            // Removing the selected entry leaves no current one, and removing an earlier entry
            // shifts current down so that it still names the same text. With current 3, deleting 1
            // gives 2.
            if (d->current == i)
                d->current = -1;
            else if (d->current > i)
                --d->current;
            return static_cast<LRESULT>(d->items.size());
        case LB_RESETCONTENT:
            d->items.clear();
            d->current = -1;
            return 0;
        case LB_GETCOUNT:
            return n;
        case LB_GETCURSEL:
            return d->current;
        case LB_SETCURSEL:
            if (multi) return LB_ERR;
            // An index out of range also clears the selection. The return value tells the two
            // cases apart: -1 is a wish to clear and gives 0, any other bad index gives LB_ERR.
            if (i < 0 || i >= n) {
                d->current = -1;
                for (auto& it : d->items) it.selected = false;
                return i == -1 ? 0 : LB_ERR;
            }
            for (auto& it : d->items) it.selected = false;
            // The selected flag and current are kept in step, since LB_GETSEL reads the flag and
            // LB_GETCURSEL reads current.
            d->items[static_cast<std::size_t>(i)].selected = true;
            d->current = i;
            return i;
        case LB_GETTEXT:
            if (i < 0 || i >= n) return LB_ERR;
            return CopyText(d->items[static_cast<std::size_t>(i)].text, lp);
        case LB_GETTEXTLEN:
            if (i < 0 || i >= n) return LB_ERR;
            return static_cast<LRESULT>(d->items[static_cast<std::size_t>(i)].text.size());
        case LB_GETITEMDATA:
            if (i < 0 || i >= n) return LB_ERR;
            return d->items[static_cast<std::size_t>(i)].data;
        case LB_SETITEMDATA:
            if (i < 0 || i >= n) return LB_ERR;
            d->items[static_cast<std::size_t>(i)].data = lp;
            return 0;
        case LB_FINDSTRING:
            return FindItem(d, i, Arg(lp), false);
        case LB_FINDSTRINGEXACT:
            return FindItem(d, i, Arg(lp), true);
        case LB_SELECTSTRING: {
            int found = FindItem(d, i, Arg(lp), false);
            // In a multiple-selection list the match is returned but nothing is selected, because
            // selecting one entry would have to clear the others.
            if (found == LB_ERR || multi) return found;
            for (auto& it : d->items) it.selected = false;
            d->items[static_cast<std::size_t>(found)].selected = true;
            d->current = found;
            return found;
        }
        case LB_GETSEL: {
            int k = static_cast<int>(lp == 0 ? i : i);
            if (k < 0 || k >= n) return LB_ERR;
            return d->items[static_cast<std::size_t>(k)].selected ? 1 : 0;
        }
        case LB_SETSEL: {
            if (!multi) return LB_ERR;
            // The arguments are the other way round than in most list messages: the index is in
            // lParam and wParam holds the new state. Index -1 applies the state to all entries and
            // leaves current alone.
            int k = static_cast<int>(lp);
            if (k == -1) {
                for (auto& it : d->items) it.selected = wp != 0;
                return 0;
            }
            if (k < 0 || k >= n) return LB_ERR;
            d->items[static_cast<std::size_t>(k)].selected = wp != 0;
            d->current = k;
            return 0;
        }
        case LB_GETSELCOUNT: {
            if (!multi) return LB_ERR;
            return std::count_if(d->items.begin(), d->items.end(), [](const ListItem& it) { return it.selected; });
        }
        case LB_GETSELITEMS: {
            if (!multi || !lp) return LB_ERR;
            int count = 0;
            // wParam is the number of ints the caller's array can take. The indices are written in
            // ascending order and the count written is returned, so a small array gets just the
            // first ones.
            for (int k = 0; k < n && count < i; ++k)
                if (d->items[static_cast<std::size_t>(k)].selected) reinterpret_cast<int*>(lp)[count++] = k;
            return count;
        }
        case LB_GETTOPINDEX:
            // No scroll position is kept, so the top index is reported as 0. LB_SETTOPINDEX only
            // checks its argument, and accepts 0 even for an empty list.
            return 0;
        case LB_SETTOPINDEX:
            return (i >= 0 && i < n) || i == 0 ? 0 : LB_ERR;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

namespace {

// Adds keyboard handling to ListCommon. Arrow keys move a single selection, and LBN_SELCHANGE is
// sent from here alone: a program that sends LB_SETCURSEL itself gets no notification back.
LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<ListData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    switch (m) {
        case WM_GETDLGCODE:
            return DLGC_WANTARROWS | DLGC_WANTCHARS;
        case WM_KEYDOWN: {
            int n = static_cast<int>(d->items.size());
            if (n == 0 || MultiSelect(hwnd)) return 0;
            // With nothing selected, current is -1, and both arrows lead to the first entry: Down
            // gives -1 + 1 = 0, Up gives max(-2, 0) = 0. At either end next equals current, so no
            // notification is sent.
            int next = d->current;
            if ((wp & 0xFFFF) == VK_DOWN)
                next = std::min(d->current + 1, n - 1);
            else if ((wp & 0xFFFF) == VK_UP)
                next = std::max(d->current - 1, 0);
            else
                return 0;
            if (next != d->current) {
                ListCommon(hwnd, LB_SETCURSEL, static_cast<WPARAM>(next), 0, d, false, false);
                if (StyleOf(hwnd) & LBS_NOTIFY) NotifyParent(hwnd, LBN_SELCHANGE);
            }
            return 0;
        }
        default:
            return ListCommon(hwnd, m, wp, lp, d, MultiSelect(hwnd), (StyleOf(hwnd) & LBS_SORT) != 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Combo box
// ---------------------------------------------------------------------------------------------
DWORD ComboKind(HWND hwnd)
{
    // The two low style bits hold the kind: simple, drop-down with an edit, or drop-down list
    // without one.
    return StyleOf(hwnd) & 3u;
}

// Shows a text in the combo box on the program's behalf. The edit child is made quiet for the time
// of the WM_SETTEXT; otherwise its EN_CHANGE would come back through ComboProc and reach the
// parent as CBN_EDITCHANGE, as though the user had typed. Afterwards the whole text is selected,
// so that typing replaces it.
void ComboSetEditText(HWND combo, ComboData* d, const std::u16string& text)
{
    if (d->edit) {
        auto* e = Data<EditData>(d->edit);
        if (e) e->quiet = true;
        SendMessageW(d->edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (e) {
            e->quiet = false;
            e->selStart = 0;
            e->selEnd = text.size();
        }
    } else {
        StoreText(combo, text);
    }
}

// Runs the combo box on top of a ListData and an optional edit child. d->edit decides most cases:
// where it exists it holds the text, the limit and the selection; where it is null, as in a
// drop-down list, the text is that of the current entry. List messages reuse InsertItem, FindItem
// and ListCommon, whose LB_ERR has the same value as CB_ERR.
LRESULT CALLBACK ComboProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<ComboData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    int n = static_cast<int>(d->list.items.size());
    int i = static_cast<int>(static_cast<INT_PTR>(wp));
    bool sorted = (StyleOf(hwnd) & CBS_SORT) != 0;
    switch (m) {
        case WM_CREATE: {
            // A drop-down list gets no edit, so d->edit stays null. The child's id is what the
            // edit's key handling uses to recognise that it sits in a combo box.
            if (ComboKind(hwnd) != CBS_DROPDOWNLIST) {
                RECT r;
                GetClientRect(hwnd, &r);
                d->edit =
                    CreateWindowExW(WS_EX_NOPARENTNOTIFY, u"Edit", u"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0,
                                    r.right, 20, hwnd, reinterpret_cast<HMENU>(COMBOBOX_EDIT_ID), nullptr, nullptr);
            }
            return 0;
        }
        case WM_GETDLGCODE:
            return DLGC_WANTARROWS | DLGC_WANTCHARS;
        case WM_SETFOCUS:
            // The focus is passed on to the edit. The parent then learns of it through the edit's
            // EN_SETFOCUS, which the WM_COMMAND case turns into CBN_SETFOCUS.
            if (d->edit) SetFocus(d->edit);
            return 0;
        case WM_COMMAND:
            // From the edit child: its changes are the user's edits of the combo box.
            if (reinterpret_cast<HWND>(lp) == d->edit && d->edit) {
                if (HIWORD(wp) == EN_CHANGE) {
                    // One change in the edit becomes two notifications in the order of the edit's
                    // own, the update before the change. Changes made by ComboSetEditText do not
                    // arrive here, as the edit is quiet then.
                    NotifyParent(hwnd, CBN_EDITUPDATE);
                    NotifyParent(hwnd, CBN_EDITCHANGE);
                } else if (HIWORD(wp) == EN_SETFOCUS) {
                    NotifyParent(hwnd, CBN_SETFOCUS);
                } else if (HIWORD(wp) == EN_KILLFOCUS) {
                    NotifyParent(hwnd, CBN_KILLFOCUS);
                }
            }
            return 0;
        case WM_SETTEXT:
            if (d->edit) {
                std::u16string text = Arg(lp);
                ComboSetEditText(hwnd, d, text);
                WipeText(text);
                return TRUE;
            }
            // Without an edit the text follows the selected entry and cannot be set on its own.
            return CB_ERR;
        case WM_GETTEXT:
            if (d->edit) return SendMessageW(d->edit, WM_GETTEXT, wp, lp);
            if (wp == 0 || !lp) return 0;
            {
                std::u16string t = d->list.current >= 0 ? d->list.items[static_cast<std::size_t>(d->list.current)].text
                                                        : std::u16string();
                // wParam counts the terminating NUL, so one place is kept for it: with "Hello" and
                // a size of 4, "Hel" is written and 3 returned. The size 0 was turned away above,
                // because wp - 1 would wrap.
                std::size_t k = std::min<std::size_t>(t.size(), wp - 1);
                std::memcpy(reinterpret_cast<LPWSTR>(lp), t.data(), k * sizeof(char16_t));
                reinterpret_cast<LPWSTR>(lp)[k] = 0;
                return static_cast<LRESULT>(k);
            }
        case WM_GETTEXTLENGTH:
            if (d->edit) return SendMessageW(d->edit, WM_GETTEXTLENGTH, 0, 0);
            return d->list.current >= 0
                       ? static_cast<LRESULT>(d->list.items[static_cast<std::size_t>(d->list.current)].text.size())
                       : 0;
        case CB_ADDSTRING:
            return InsertItem(&d->list, -1, Arg(lp), sorted);
        case CB_INSERTSTRING:
            return InsertItem(&d->list, i, Arg(lp), false);
        case CB_DELETESTRING:
            return ListCommon(hwnd, LB_DELETESTRING, wp, lp, &d->list, false, false);
        case CB_RESETCONTENT:
            d->list.items.clear();
            d->list.current = -1;
            // Emptying the list also clears the displayed text, quietly, so the parent is not told
            // of an edit.
            ComboSetEditText(hwnd, d, u"");
            return 0;
        case CB_GETCOUNT:
            return n;
        case CB_GETCURSEL:
            return d->list.current;
        case CB_SETCURSEL:
            // An index out of range, -1 included, clears both the selection and the text, and
            // returns CB_ERR even when clearing was the purpose.
            if (i < 0 || i >= n) {
                d->list.current = -1;
                ComboSetEditText(hwnd, d, u"");
                return CB_ERR;
            }
            d->list.current = i;
            ComboSetEditText(hwnd, d, d->list.items[static_cast<std::size_t>(i)].text);
            return i;
        case CB_GETLBTEXT:
            return ListCommon(hwnd, LB_GETTEXT, wp, lp, &d->list, false, false);
        case CB_GETLBTEXTLEN:
            return ListCommon(hwnd, LB_GETTEXTLEN, wp, lp, &d->list, false, false);
        case CB_GETITEMDATA:
            return ListCommon(hwnd, LB_GETITEMDATA, wp, lp, &d->list, false, false);
        case CB_SETITEMDATA:
            return ListCommon(hwnd, LB_SETITEMDATA, wp, lp, &d->list, false, false);
        case CB_FINDSTRING:
            return FindItem(&d->list, i, Arg(lp), false);
        case CB_FINDSTRINGEXACT:
            return FindItem(&d->list, i, Arg(lp), true);
        case CB_SELECTSTRING: {
            int found = FindItem(&d->list, i, Arg(lp), false);
            if (found == CB_ERR) return CB_ERR;
            d->list.current = found;
            ComboSetEditText(hwnd, d, d->list.items[static_cast<std::size_t>(found)].text);
            return found;
        }
        case CB_SHOWDROPDOWN: {
            bool drop = wp != 0;
            if (drop == d->dropped) return TRUE;
            // The opening is announced before the state changes, so the parent can still fill the
            // list in its CBN_DROPDOWN handler; the closing is announced once the list counts as
            // closed. Asking for the state it already has sends nothing.
            if (drop) NotifyParent(hwnd, CBN_DROPDOWN);
            d->dropped = drop;
            if (!drop) NotifyParent(hwnd, CBN_CLOSEUP);
            return TRUE;
        }
        case CB_GETDROPPEDSTATE:
            return d->dropped ? TRUE : FALSE;
        case CB_GETDROPPEDCONTROLRECT: {
            if (!lp) return CB_ERR;
            RECT r;
            GetWindowRect(hwnd, &r);
            // The height is computed, not measured: 20 for the field and 16 for each entry, with
            // an empty list counted as one. Five entries end 20 + 80 = 100 below the top, none 36.
            r.bottom = r.top + 20 + 16 * std::max(n, 1);
            *reinterpret_cast<RECT*>(lp) = r;
            return TRUE;
        }
        case CB_GETEDITSEL:
            return d->edit ? SendMessageW(d->edit, EM_GETSEL, wp, lp) : CB_ERR;
        case CB_SETEDITSEL:
            if (!d->edit) return CB_ERR;
            // The words are widened as signed 16-bit values, so 0xFFFF reaches EM_SETSEL as -1 and
            // keeps its special meaning there, such as "to the end".
            SendMessageW(d->edit, EM_SETSEL, static_cast<WPARAM>(static_cast<SHORT>(LOWORD(lp))),
                         static_cast<LPARAM>(static_cast<SHORT>(HIWORD(lp))));
            return TRUE;
        case CB_LIMITTEXT:
            return d->edit ? SendMessageW(d->edit, EM_SETLIMITTEXT, wp, 0) : CB_ERR;
        case WM_KEYDOWN:
            // An open list is closed by Enter, which takes the highlighted entry, and by Escape.
            if (d->dropped && ((wp & 0xFFFF) == VK_RETURN || (wp & 0xFFFF) == VK_ESCAPE)) {
                // The parent hears first whether the choice was accepted or cancelled, and then,
                // through CB_SHOWDROPDOWN, that the list has closed.
                NotifyParent(hwnd, (wp & 0xFFFF) == VK_RETURN ? CBN_SELENDOK : CBN_SELENDCANCEL);
                ComboProc(hwnd, CB_SHOWDROPDOWN, FALSE, 0);
                return 0;
            }
            // In a combo box with an edit the arrow keys do not change the selection.
            if (d->edit) return 0;
            if ((wp & 0xFFFF) == VK_DOWN || (wp & 0xFFFF) == VK_UP) {
                int next =
                    (wp & 0xFFFF) == VK_DOWN ? std::min(d->list.current + 1, n - 1) : std::max(d->list.current - 1, 0);
                // The count is tested because an empty list would otherwise react to Up: current
                // is -1 and next becomes 0, which differs although there is no entry 0.
                if (n > 0 && next != d->list.current) {
                    ComboProc(hwnd, CB_SETCURSEL, static_cast<WPARAM>(next), 0);
                    NotifyParent(hwnd, CBN_SELCHANGE);
                }
            }
            return 0;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// ---------------------------------------------------------------------------------------------
// Report list view
// ---------------------------------------------------------------------------------------------
LRESULT NotifyListView(HWND hwnd, UINT code, int item, int sub, UINT newState, UINT oldState, UINT changed,
                       LPARAM param)
{
    HWND parent = GetParent(hwnd);
    if (!parent) return 0;
    NMITEMACTIVATE nm{};
    nm.hdr.hwndFrom = hwnd;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
    nm.hdr.code = code;
    nm.iItem = item;
    nm.iSubItem = sub;
    nm.uNewState = newState;
    nm.uOldState = oldState;
    nm.uChanged = changed;
    nm.lParam = param;
    return SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

// The place where item states change, so the rules for selection and focus are kept in one spot.
// Index -1 means all items; another index out of range is ignored. When one item gains the
// selection in a single-selection list, or gains the focus in any list, the others lose it first,
// so the parent hears of the losses before the gain.
void SetItemState(HWND hwnd, ListViewData* d, int index, UINT state, UINT mask)
{
    auto apply = [&](int k, UINT st, UINT mk) {
        auto& item = d->items[static_cast<std::size_t>(k)];
        UINT old = item.state;
        // The mask names the bits to touch and the rest survive: a focused item (1) given state 2
        // with mask 2 becomes 3, focused and selected. The parent is notified only if the value
        // really changed, so repeating a request is silent.
        item.state = (item.state & ~mk) | (st & mk);
        if (old != item.state) NotifyListView(hwnd, LVN_ITEMCHANGED, k, 0, item.state, old, LVIF_STATE, item.param);
    };
    int n = static_cast<int>(d->items.size());
    bool single = (StyleOf(hwnd) & LVS_SINGLESEL) != 0;
    if (index == -1) {
        for (int k = 0; k < n; ++k) apply(k, state, mask);
        return;
    }
    if (index < 0 || index >= n) return;
    if ((mask & LVIS_SELECTED) && (state & LVIS_SELECTED) && single) {
        for (int k = 0; k < n; ++k)
            if (k != index) apply(k, 0, LVIS_SELECTED);
    }
    if ((mask & LVIS_FOCUSED) && (state & LVIS_FOCUSED)) {
        for (int k = 0; k < n; ++k)
            if (k != index) apply(k, 0, LVIS_FOCUSED);
    }
    // The mark follows the item last selected by index, and is set before the item's own
    // notification goes out.
    if ((mask & LVIS_SELECTED) && (state & LVIS_SELECTED)) d->selectionMark = index;
    apply(index, state, mask);
}

// Keeps columns and rows as two separate lists: a row's texts are not tied to the number of
// columns, and grow when a sub-item is written. Reads beyond the stored texts give an empty
// string. Each row has at least one text, which LVM_FINDITEMW relies on.
LRESULT CALLBACK ListViewProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<ListViewData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    int n = static_cast<int>(d->items.size());
    int i = static_cast<int>(static_cast<INT_PTR>(wp));
    switch (m) {
        case WM_GETDLGCODE:
            return DLGC_WANTARROWS | DLGC_WANTCHARS;
        case LVM_INSERTCOLUMNW: {
            auto* c = reinterpret_cast<const LVCOLUMNW*>(lp);
            if (!c) return -1;
            // A position outside the columns is moved to the nearest end instead of being refused,
            // and the position really used is returned.
            int at = std::clamp(i, 0, static_cast<int>(d->columns.size()));
            ListViewColumn col;
            if ((c->mask & LVCF_TEXT) && c->pszText) col.text = c->pszText;
            if (c->mask & LVCF_WIDTH) col.width = c->cx;
            d->columns.insert(d->columns.begin() + at, col);
            return at;
        }
        case LVM_DELETECOLUMN:
            if (i < 0 || i >= static_cast<int>(d->columns.size())) return FALSE;
            d->columns.erase(d->columns.begin() + i);
            return TRUE;
        case LVM_SETCOLUMNWIDTH: {
            if (i < 0 || i >= static_cast<int>(d->columns.size())) return FALSE;
            int width = static_cast<int>(lp);
            if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
                // Automatic width is an estimate from the longest text, at 6 per character plus
                // 12: ten characters give 72, an empty column 12. The header text counts only with
                // LVSCW_AUTOSIZE_USEHEADER. Rows that have no text for this column are skipped.
                std::size_t chars =
                    width == LVSCW_AUTOSIZE_USEHEADER ? d->columns[static_cast<std::size_t>(i)].text.size() : 0;
                for (auto& item : d->items)
                    if (static_cast<std::size_t>(i) < item.texts.size())
                        chars = std::max(chars, item.texts[static_cast<std::size_t>(i)].size());
                width = static_cast<int>(chars) * 6 + 12;
            }
            d->columns[static_cast<std::size_t>(i)].width = width;
            return TRUE;
        }
        case LVM_GETCOLUMNWIDTH:
            if (i < 0 || i >= static_cast<int>(d->columns.size())) return 0;
            return d->columns[static_cast<std::size_t>(i)].width;
        case LVM_GETCOLUMNW: {
            auto* c = reinterpret_cast<LVCOLUMNW*>(lp);
            if (!c || i < 0 || i >= static_cast<int>(d->columns.size())) return FALSE;
            const auto& col = d->columns[static_cast<std::size_t>(i)];
            if (c->mask & LVCF_WIDTH) c->cx = col.width;
            if ((c->mask & LVCF_TEXT) && c->pszText && c->cchTextMax > 0) {
                // cchTextMax includes the terminating NUL, so one character less is copied and the
                // result is always terminated.
                std::size_t k = std::min<std::size_t>(col.text.size(), static_cast<std::size_t>(c->cchTextMax - 1));
                std::memcpy(c->pszText, col.text.data(), k * sizeof(char16_t));
                c->pszText[k] = 0;
            }
            return TRUE;
        }
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            DWORD old = d->extended;
            // The mask in wParam selects the bits to change, and 0 means all of them. With styles
            // 0x21, mask 0x20 and value 0 the result is 0x01. The old word is returned.
            DWORD mask = wp ? static_cast<DWORD>(wp) : 0xFFFFFFFFu;
            d->extended = (d->extended & ~mask) | (static_cast<DWORD>(lp) & mask);
            return old;
        }
        case LVM_GETEXTENDEDLISTVIEWSTYLE:
            return d->extended;
        case LVM_INSERTITEMW: {
            auto* it = reinterpret_cast<const LVITEMW*>(lp);
            if (!it || it->iSubItem != 0) return -1;
            // A negative index or one past the end appends the row. Sub-items cannot be inserted,
            // so a non-zero iSubItem was refused above.
            int at = it->iItem < 0 || it->iItem > n ? n : it->iItem;
            ListViewItem item;
            item.texts.resize(1);
            if ((it->mask & LVIF_TEXT) && it->pszText) item.texts[0] = it->pszText;
            if (it->mask & LVIF_PARAM) item.param = it->lParam;
            if (it->mask & LVIF_IMAGE) item.image = it->iImage;
            UINT state = (it->mask & LVIF_STATE) ? (it->state & it->stateMask) : 0;
            d->items.insert(d->items.begin() + at, item);
            // The row is stored before the parent is told. The state is applied afterwards through
            // SetItemState, not copied into the row, so that single selection is enforced and
            // LVN_ITEMCHANGED follows LVN_INSERTITEM.
            NotifyListView(hwnd, LVN_INSERTITEM, at, 0, 0, 0, 0, item.param);
            if (state) SetItemState(hwnd, d, at, state, state);
            return at;
        }
        case LVM_SETITEMW:
        case LVM_SETITEMTEXTW: {
            auto* it = reinterpret_cast<const LVITEMW*>(lp);
            // The text message takes the row from wParam, the general one from the structure. A
            // null structure yields -1, so the range check below covers both.
            int k = m == LVM_SETITEMTEXTW ? i : (it ? it->iItem : -1);
            if (!it || k < 0 || k >= n || it->iSubItem < 0) return FALSE;
            auto& item = d->items[static_cast<std::size_t>(k)];
            UINT mask = m == LVM_SETITEMTEXTW ? LVIF_TEXT : it->mask;
            if (mask & LVIF_TEXT) {
                // The texts of a row grow on demand: writing sub-item 3 of a row with one text
                // makes four, with the ones between empty.
                if (item.texts.size() <= static_cast<std::size_t>(it->iSubItem))
                    item.texts.resize(static_cast<std::size_t>(it->iSubItem) + 1);
                item.texts[static_cast<std::size_t>(it->iSubItem)] = it->pszText ? it->pszText : u"";
            }
            if ((mask & LVIF_PARAM) && it->iSubItem == 0) item.param = it->lParam;
            if ((mask & LVIF_IMAGE) && it->iSubItem == 0) item.image = it->iImage;
            // The state comes last because it may notify the parent, which then finds the text,
            // parameter and image already updated. State, image and parameter belong to the row as
            // a whole, hence the test for sub-item 0.
            if ((mask & LVIF_STATE) && it->iSubItem == 0) SetItemState(hwnd, d, k, it->state, it->stateMask);
            return TRUE;
        }
        case LVM_GETITEMW:
        case LVM_GETITEMTEXTW: {
            auto* it = reinterpret_cast<LVITEMW*>(lp);
            // As in the setter, the row comes from wParam for the text message and from the
            // structure otherwise. On failure both answers are 0; on success the text message
            // returns the number of characters copied and the general one TRUE.
            int k = m == LVM_GETITEMTEXTW ? i : (it ? it->iItem : -1);
            if (!it || k < 0 || k >= n) return m == LVM_GETITEMW ? FALSE : 0;
            const auto& item = d->items[static_cast<std::size_t>(k)];
            UINT mask = m == LVM_GETITEMTEXTW ? LVIF_TEXT : it->mask;
            std::u16string text = static_cast<std::size_t>(std::max(it->iSubItem, 0)) < item.texts.size()
                                      ? item.texts[static_cast<std::size_t>(std::max(it->iSubItem, 0))]
                                      : std::u16string();
            LRESULT len = 0;
            if ((mask & LVIF_TEXT) && it->pszText && it->cchTextMax > 0) {
                std::size_t c = std::min<std::size_t>(text.size(), static_cast<std::size_t>(it->cchTextMax - 1));
                std::memcpy(it->pszText, text.data(), c * sizeof(char16_t));
                it->pszText[c] = 0;
                len = static_cast<LRESULT>(c);
            }
            if (mask & LVIF_PARAM) it->lParam = item.param;
            if (mask & LVIF_IMAGE) it->iImage = item.image;
            if (mask & LVIF_STATE) it->state = item.state & it->stateMask;
            return m == LVM_GETITEMTEXTW ? len : TRUE;
        }
        case LVM_DELETEITEM:
            if (i < 0 || i >= n) return FALSE;
            // Sent while the row still exists, together with its parameter, so the parent can
            // release whatever that parameter refers to. The deletion of all rows sends a single
            // notification with item -1 instead of one for each row.
            NotifyListView(hwnd, LVN_DELETEITEM, i, 0, 0, 0, 0, d->items[static_cast<std::size_t>(i)].param);
            d->items.erase(d->items.begin() + i);
            return TRUE;
        case LVM_DELETEALLITEMS:
            NotifyListView(hwnd, LVN_DELETEALLITEMS, -1, 0, 0, 0, 0, 0);
            d->items.clear();
            return TRUE;
        case LVM_GETITEMCOUNT:
            return n;
        case LVM_GETSELECTIONMARK:
            // The mark is not moved when rows are deleted; one that now lies past the last row is
            // reported as none.
            return d->selectionMark < n ? d->selectionMark : -1;
        case LVM_SETSELECTIONMARK:
            return std::exchange(d->selectionMark, static_cast<int>(lp));
        case LVM_GETIMAGELIST:
            return wp <= LVSIL_SMALL ? reinterpret_cast<LRESULT>(d->images[wp]) : 0;
        case LVM_SETIMAGELIST: {
            if (wp > LVSIL_SMALL) return 0;
            HIMAGELIST old = d->images[wp];
            d->images[wp] = reinterpret_cast<HIMAGELIST>(lp);
            return reinterpret_cast<LRESULT>(old);
        }
        case LVM_GETNEXTITEM: {
            UINT flags = static_cast<UINT>(lp);
            // The search begins after the given row, so -1 starts at the first. Calling again with
            // the last result walks through the matches until -1 comes back. When several flags
            // are given, a row must satisfy all of them.
            for (int k = std::max(i + 1, 0); k < n; ++k) {
                UINT st = d->items[static_cast<std::size_t>(k)].state;
                if ((flags & LVNI_SELECTED) && !(st & LVIS_SELECTED)) continue;
                if ((flags & LVNI_FOCUSED) && !(st & LVIS_FOCUSED)) continue;
                return k;
            }
            return -1;
        }
        case LVM_SETITEMSTATE: {
            auto* it = reinterpret_cast<const LVITEMW*>(lp);
            if (!it || (i != -1 && (i < 0 || i >= n))) return FALSE;
            SetItemState(hwnd, d, i, it->state, it->stateMask);
            return TRUE;
        }
        case LVM_GETITEMSTATE:
            if (i < 0 || i >= n) return 0;
            return d->items[static_cast<std::size_t>(i)].state & static_cast<UINT>(lp);
        case LVM_GETSELECTEDCOUNT:
            return std::count_if(d->items.begin(), d->items.end(),
                                 [](const ListViewItem& it) { return (it.state & LVIS_SELECTED) != 0; });
        case LVM_ENSUREVISIBLE:
            return i >= 0 && i < n ? TRUE : FALSE;
        case LVM_HITTEST: {
            auto* info = reinterpret_cast<LVHITTESTINFO*>(lp);
            if (!info) return -1;
            int header = (StyleOf(hwnd) & LVS_NOCOLUMNHEADER) ? 0 : kListViewHeader;
            RECT client{};
            GetClientRect(hwnd, &client);
            const POINT pt = info->pt;
            // Rows have a fixed height and start below the header, which takes no space under
            // LVS_NOCOLUMNHEADER. The header test comes first because integer division rounds
            // toward zero, and a point just above the first row would otherwise be taken for row
            // 0.
            int row = pt.y < header ? -1 : (pt.y - header) / kListViewRow;
            if (row >= 0 && row < n && pt.x >= 0 && pt.x < client.right && pt.y < client.bottom) {
                info->flags = LVHT_ONITEMLABEL;
                info->iItem = row;
                return row;
            }
            // A point outside the client area says on which sides it lies.
            info->flags = 0;
            if (pt.y < 0) info->flags |= LVHT_ABOVE;
            if (pt.y >= client.bottom) info->flags |= LVHT_BELOW;
            if (pt.x < 0) info->flags |= LVHT_TOLEFT;
            if (pt.x >= client.right) info->flags |= LVHT_TORIGHT;
            // No flag means the point is inside the client area but on no row: on the header or
            // below the last row.
            if (!info->flags) info->flags = LVHT_NOWHERE;
            info->iItem = -1;
            return -1;
        }
        case LVM_FINDITEMW: {
            auto* f = reinterpret_cast<const LVFINDINFOW*>(lp);
            if (!f || !f->psz) return -1;
            // Compares the first text of each row as a whole, without regard to case, starting
            // after the row in wParam; -1 starts at the top.
            for (int k = std::max(i + 1, 0); k < n; ++k)
                if (platform::EqualsNoCase(d->items[static_cast<std::size_t>(k)].texts[0], f->psz)) return k;
            return -1;
        }
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// ---------------------------------------------------------------------------------------------
// Progress bar, tool bar, tool tip
// ---------------------------------------------------------------------------------------------
LRESULT CALLBACK TabProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<TabData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    const int count = static_cast<int>(d->items.size());
    switch (m) {
        case TCM_GETITEMCOUNT:
            return count;
        case TCM_GETCURSEL:
            return d->current;
        case TCM_GETITEMW: {
            auto* item = reinterpret_cast<TCITEMW*>(lp);
            const int index = static_cast<int>(wp);
            if (!item || index < 0 || index >= count) return FALSE;
            if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
                const std::u16string& text = d->items[static_cast<std::size_t>(index)];
                // One place of cchTextMax is kept for the NUL. The size was checked to be above
                // zero, so the subtraction cannot wrap.
                std::size_t n = std::min(text.size(), static_cast<std::size_t>(item->cchTextMax) - 1);
                std::copy_n(text.data(), n, item->pszText);
                item->pszText[n] = 0;
            }
            return TRUE;
        }
        case TCM_SETCURSEL: {
            const int index = static_cast<int>(wp);
            if (index < 0 || index >= count) return -1;
            const int old = d->current;
            d->current = index;
            return old;
        }
        case TCM_INSERTITEMW: {
            const auto* item = reinterpret_cast<const TCITEMW*>(lp);
            if (!item) return -1;
            const int index = std::clamp(static_cast<int>(wp), 0, count);
            d->items.insert(d->items.begin() + index, (item->mask & TCIF_TEXT) && item->pszText
                                                          ? std::u16string(item->pszText)
                                                          : std::u16string());
            // The first tab becomes the current one by itself. Later, a tab inserted at or before
            // the current one pushes it along, so the same tab stays current.
            if (d->current < 0) {
                d->current = 0;
            } else if (d->current >= index) {
                ++d->current;
            }
            return index;
        }
        case TCM_DELETEITEM: {
            const int index = static_cast<int>(wp);
            if (index < 0 || index >= count) return FALSE;
            d->items.erase(d->items.begin() + index);
            // Deleting a tab before the current one moves the index down: current 2, delete 0,
            // gives 1. Deleting the current tab makes its successor current, as the index then
            // names the next tab; if it was the last, the one before takes over, and removing the
            // only tab gives -1.
            if (d->current >= static_cast<int>(d->items.size()) || d->current > index) --d->current;
            return TRUE;
        }
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// Stores a range, a position and a step; nothing is drawn here. The messages that change a value
// return the one it replaces.
LRESULT CALLBACK ProgressProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<ProgressData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    // The upper bound is raised to the lower one when the range is reversed, because std::clamp is
    // undefined if its bounds are out of order.
    auto clamp = [d](int v) { return std::clamp(v, d->low, std::max(d->low, d->high)); };
    switch (m) {
        case PBM_SETRANGE: {
            // The old range comes back as two 16-bit words, so limits set by PBM_SETRANGE32 that
            // do not fit are cut in this answer.
            LRESULT old = MAKELRESULT(static_cast<WORD>(d->low), static_cast<WORD>(d->high));
            d->low = LOWORD(lp);
            d->high = HIWORD(lp);
            // A narrowed range can leave the position outside it; with position 80, a new range of
            // 0 to 50 moves it to 50.
            d->pos = clamp(d->pos);
            return old;
        }
        case PBM_SETRANGE32: {
            LRESULT old = MAKELRESULT(static_cast<WORD>(d->low), static_cast<WORD>(d->high));
            d->low = static_cast<int>(wp);
            d->high = static_cast<int>(lp);
            d->pos = clamp(d->pos);
            return old;
        }
        case PBM_SETPOS: {
            int old = d->pos;
            d->pos = clamp(static_cast<int>(wp));
            return old;
        }
        case PBM_DELTAPOS: {
            int old = d->pos;
            // wParam is read back as a signed number, so a negative delta moves the bar backwards,
            // at most to the lower limit.
            d->pos = clamp(d->pos + static_cast<int>(wp));
            return old;
        }
        case PBM_SETSTEP: {
            int old = d->step;
            d->step = static_cast<int>(wp);
            return old;
        }
        case PBM_STEPIT: {
            int old = d->pos;
            d->pos += d->step;
            // Stepping past the end starts again from the lower limit with the excess: in a range
            // of 0 to 100, position 95 and step 10 give 105 and then 5. Landing exactly on 100
            // stays there.
            if (d->pos > d->high) d->pos = d->low + (d->pos - d->high);
            return old;
        }
        case PBM_GETPOS:
            return d->pos;
        case PBM_SETMARQUEE:
            return TRUE;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// Finds the first button with the command id, so among duplicates the earliest one answers. -1
// means none.
int ToolbarIndexOf(const ToolbarData& d, int command)
{
    for (std::size_t i = 0; i < d.buttons.size(); ++i)
        if (d.buttons[i].command == command) return static_cast<int>(i);
    return -1;
}

// Buttons stand in one row with equal widths, and hidden ones before the index take no room. With
// three buttons of which the second is hidden, the third starts one width from the left. The index
// must not exceed the number of buttons.
RECT ToolbarItemRect(const ToolbarData& d, std::size_t index)
{
    int left = 0;
    for (std::size_t i = 0; i < index; ++i)
        if (!(d.buttons[i].state & TBSTATE_HIDDEN)) left += kToolbarButtonWidth;
    return RECT{left, 0, left + kToolbarButtonWidth, kToolbarButtonHeight};
}

// Adds the texts of a pool request: a run of NUL-terminated texts ended by an empty one, or one
// string resource of the module in wParam. The first new index, -1 when nothing was added.
LRESULT ToolbarAddStrings(ToolbarData* d, WPARAM wp, LPARAM lp, bool wide)
{
    std::vector<std::u16string> added;
    if (wp) {
        char16_t buffer[1024];
        int n = LoadStringW(reinterpret_cast<HINSTANCE>(wp), static_cast<UINT>(LOWORD(lp)), buffer, 1024);
        // A missing or empty resource string adds nothing, so the pool and the indices handed out
        // before stay as they were.
        if (n <= 0) return -1;
        added.emplace_back(buffer, static_cast<std::size_t>(n));
    } else if (lp) {
        if (wide) {
            for (auto* p = reinterpret_cast<const char16_t*>(lp); *p;) {
                added.emplace_back(p);
                // Steps over the text and its NUL to the next one; the run ends where a text would
                // begin with a NUL. An empty text can therefore not be part of a run.
                p += added.back().size() + 1;
            }
        } else {
            for (auto* p = reinterpret_cast<const char*>(lp); *p; p += std::strlen(p) + 1) added.push_back(FromAnsi(p));
        }
    }
    if (added.empty()) return -1;
    // New texts go to the end of the pool, so indices given out earlier remain valid; the first
    // new index is the old size.
    LRESULT first = static_cast<LRESULT>(d->strings.size());
    d->strings.insert(d->strings.end(), added.begin(), added.end());
    return first;
}

// Buttons are addressed in two ways: by command id in the state messages, and by position in those
// that insert, delete or read a button. The command lookup is made up front for each message, and
// its result is meaningful only in the cases whose wParam is a command id.
LRESULT CALLBACK ToolbarProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<ToolbarData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    auto insert = [hwnd, d](std::size_t at, const TBBUTTON& b) {
        ToolbarButton button{b.iBitmap, b.idCommand, b.fsState, b.fsStyle, b.dwData, b.iString};
        d->buttons.insert(d->buttons.begin() + static_cast<std::ptrdiff_t>(at), button);
        // A button added while a tool tip window is attached is registered there under its command
        // id, separators excepted. The entry starts without text. Buttons added before
        // TB_SETTOOLTIPS are not registered afterwards.
        if (d->tooltip && !(b.fsStyle & BTNS_SEP)) {
            TTTOOLINFOW tool{};
            tool.hwnd = hwnd;
            tool.uId = static_cast<UINT_PTR>(b.idCommand);
            SendMessageW(d->tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        }
    };
    const int index = ToolbarIndexOf(*d, static_cast<int>(wp));
    // Points into the button list, so it becomes invalid once a button is inserted or deleted. The
    // cases that change the list do not use it, and new ones must keep to that.
    ToolbarButton* byCommand = index < 0 ? nullptr : &d->buttons[static_cast<std::size_t>(index)];
    auto setFlag = [byCommand](BYTE flag, bool on) {
        if (!byCommand) return FALSE;
        // Sets or clears one flag and leaves the others. The result of the integer arithmetic has
        // to be cut back to a byte.
        byCommand->state = static_cast<BYTE>(on ? byCommand->state | flag : byCommand->state & ~flag);
        return TRUE;
    };
    switch (m) {
        case TB_BUTTONSTRUCTSIZE:
        case TB_AUTOSIZE:
            return 0;
        case TB_ADDBUTTONSA:
        case TB_ADDBUTTONSW: {
            auto* b = reinterpret_cast<const TBBUTTON*>(lp);
            if (!b) return FALSE;
            for (WPARAM k = 0; k < wp; ++k) insert(d->buttons.size(), b[k]);
            return TRUE;
        }
        case TB_INSERTBUTTONA:
        case TB_INSERTBUTTONW: {
            auto* b = reinterpret_cast<const TBBUTTON*>(lp);
            if (!b) return FALSE;
            // A position past the end, such as -1 seen as unsigned, appends the button.
            insert(std::min(static_cast<std::size_t>(wp), d->buttons.size()), *b);
            return TRUE;
        }
        case TB_DELETEBUTTON:
            if (wp >= d->buttons.size()) return FALSE;
            d->buttons.erase(d->buttons.begin() + static_cast<std::ptrdiff_t>(wp));
            return TRUE;
        case TB_GETBUTTON: {
            auto* b = reinterpret_cast<TBBUTTON*>(lp);
            if (!b || wp >= d->buttons.size()) return FALSE;
            const ToolbarButton& x = d->buttons[wp];
            *b = TBBUTTON{};
            b->iBitmap = x.bitmap;
            b->idCommand = x.command;
            b->fsState = x.state;
            b->fsStyle = x.style;
            b->dwData = x.data;
            b->iString = x.string;
            return TRUE;
        }
        case TB_BUTTONCOUNT:
            return static_cast<LRESULT>(d->buttons.size());
        case TB_COMMANDTOINDEX:
            return index;
        case TB_ADDSTRINGA:
        case TB_ADDSTRINGW:
            return ToolbarAddStrings(d, wp, lp, m == TB_ADDSTRINGW);
        case TB_GETSTRINGW: {
            // wParam holds two values: the index in the high word and the buffer size in the low
            // word. The full length is returned even if the copy was cut: "Hello" with size 4
            // writes "Hel" and returns 5. With a null buffer the call just asks for the length.
            const std::size_t at = HIWORD(wp), size = LOWORD(wp);
            if (at >= d->strings.size()) return -1;
            const std::u16string& text = d->strings[at];
            if (auto* out = reinterpret_cast<char16_t*>(lp); out && size > 0) {
                std::size_t n = std::min(text.size(), size - 1);
                std::copy_n(text.data(), n, out);
                out[n] = 0;
            }
            return static_cast<LRESULT>(text.size());
        }
        case TB_SETCMDID:
            if (wp >= d->buttons.size()) return FALSE;
            d->buttons[wp].command = static_cast<int>(lp);
            return TRUE;
        case TB_GETBITMAP:
            return byCommand ? byCommand->bitmap : 0;
        case TB_GETTOOLTIPS:
            return reinterpret_cast<LRESULT>(d->tooltip);
        case TB_SETIMAGELIST:
        case TB_SETHOTIMAGELIST: {
            // The normal and hot lists share the code through a reference to the right slot. The
            // old list is returned to the caller and not destroyed here.
            HIMAGELIST& slot = m == TB_SETIMAGELIST ? d->images : d->hotImages;
            return reinterpret_cast<LRESULT>(std::exchange(slot, reinterpret_cast<HIMAGELIST>(lp)));
        }
        case TB_GETIMAGELIST:
            return reinterpret_cast<LRESULT>(d->images);
        case TB_GETHOTIMAGELIST:
            return reinterpret_cast<LRESULT>(d->hotImages);
        case TB_SETBUTTONSIZE:
            d->buttonSize = lp;
            return TRUE;
        case TB_SETBITMAPSIZE:
            d->bitmapSize = lp;
            return TRUE;
        case TB_SETTOOLTIPS:
            d->tooltip = reinterpret_cast<HWND>(wp);
            return 0;
        case TB_ENABLEBUTTON:
            // The new state is taken from the low word of lParam only, so whatever the caller
            // leaves in the high word has no effect.
            return setFlag(TBSTATE_ENABLED, LOWORD(lp) != 0);
        case TB_CHECKBUTTON:
            return setFlag(TBSTATE_CHECKED, LOWORD(lp) != 0);
        case TB_PRESSBUTTON:
            return setFlag(TBSTATE_PRESSED, LOWORD(lp) != 0);
        case TB_HIDEBUTTON:
            return setFlag(TBSTATE_HIDDEN, LOWORD(lp) != 0);
        case TB_ISBUTTONENABLED:
            return byCommand && (byCommand->state & TBSTATE_ENABLED) ? TRUE : FALSE;
        case TB_ISBUTTONCHECKED:
            return byCommand && (byCommand->state & TBSTATE_CHECKED) ? TRUE : FALSE;
        case TB_ISBUTTONPRESSED:
            return byCommand && (byCommand->state & TBSTATE_PRESSED) ? TRUE : FALSE;
        case TB_ISBUTTONHIDDEN:
            return byCommand && (byCommand->state & TBSTATE_HIDDEN) ? TRUE : FALSE;
        case TB_GETSTATE:
            // An unknown command gives -1, which cannot be confused with a button whose state has
            // no flags and so gives 0.
            return byCommand ? byCommand->state : -1;
        case TB_SETSTATE:
            if (!byCommand) return FALSE;
            byCommand->state = static_cast<BYTE>(LOWORD(lp));
            return TRUE;
        case TB_GETRECT:
        case TB_GETITEMRECT: {
            auto* r = reinterpret_cast<RECT*>(lp);
            // The two messages differ only in how they name the button: TB_GETRECT by command id,
            // TB_GETITEMRECT by position.
            const int at = m == TB_GETRECT ? index : static_cast<int>(wp);
            if (!r || at < 0 || static_cast<std::size_t>(at) >= d->buttons.size()) return FALSE;
            *r = ToolbarItemRect(*d, static_cast<std::size_t>(at));
            return TRUE;
        }
        case TB_HITTEST: {
            auto* p = reinterpret_cast<const POINT*>(lp);
            if (!p) return -1;
            for (std::size_t i = 0; i < d->buttons.size(); ++i) {
                // Hidden buttons have to be skipped, because ToolbarItemRect gives a hidden button
                // the same place as the next visible one. The edges on the right and bottom are
                // exclusive, so neighbouring buttons never both match.
                if (d->buttons[i].state & TBSTATE_HIDDEN) continue;
                RECT r = ToolbarItemRect(*d, i);
                if (p->x >= r.left && p->x < r.right && p->y >= r.top && p->y < r.bottom)
                    return static_cast<LRESULT>(i);
            }
            return -1;
        }
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// Keeps a list of tools, each known by its owner window together with its id, and the text for
// each. Nothing is displayed: the delay and relay messages are accepted without effect, and the
// active flag and the width are merely stored.
LRESULT CALLBACK TooltipProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<TooltipData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    switch (m) {
        case TTM_ADDTOOLW: {
            auto* t = reinterpret_cast<const TTTOOLINFOW*>(lp);
            if (!t) return FALSE;
            std::u16string text;
            // The text pointer may really be a small resource number, which must not be read as an
            // address. Such a tool is recorded with an empty text.
            if (t->lpszText && !IS_INTRESOURCE(t->lpszText)) text = t->lpszText;
            d->tools.push_back({t->hwnd, t->uId, text});
            return TRUE;
        }
        case TTM_DELTOOLW: {
            auto* t = reinterpret_cast<const TTTOOLINFOW*>(lp);
            if (!t) return 0;
            d->tools.erase(
                std::remove_if(d->tools.begin(), d->tools.end(),
                               [&](const TooltipData::Tool& x) { return x.owner == t->hwnd && x.id == t->uId; }),
                d->tools.end());
            return 0;
        }
        case TTM_GETTOOLCOUNT:
            return static_cast<LRESULT>(d->tools.size());
        case TTM_UPDATETIPTEXTW:
        case TTM_GETTEXTW: {
            auto* t = reinterpret_cast<TTTOOLINFOW*>(lp);
            if (!t) return 0;
            for (auto& tool : d->tools) {
                // Updating and reading share the search, and the first tool with the same owner
                // and id is the one used. Adding the same tool twice keeps both entries, while
                // TTM_DELTOOLW removes them together.
                if (tool.owner != t->hwnd || tool.id != t->uId) continue;
                if (m == TTM_UPDATETIPTEXTW) {
                    tool.text = t->lpszText && !IS_INTRESOURCE(t->lpszText) ? std::u16string(t->lpszText) : u"";
                } else if (t->lpszText && wp > 0) {
                    std::size_t n = std::min(tool.text.size(), static_cast<std::size_t>(wp) - 1);
                    std::copy_n(tool.text.data(), n, t->lpszText);
                    t->lpszText[n] = 0;
                }
                return 0;
            }
            // For an unknown tool the buffer is emptied, so the caller does not take its earlier
            // contents for a tip.
            if (m == TTM_GETTEXTW && t->lpszText && wp > 0) t->lpszText[0] = 0;
            return 0;
        }
        case TTM_ACTIVATE:
            d->active = wp != 0;
            return 0;
        case TTM_SETMAXTIPWIDTH: {
            int old = d->maxWidth;
            d->maxWidth = static_cast<int>(lp);
            return old;
        }
        case TTM_SETDELAYTIME:
        case TTM_RELAYEVENT:
            return 0;
        default:
            return DefWindowProcW(hwnd, m, wp, lp);
    }
}

// Runs on the same EditData as the plain edit and leaves most messages to EditCommon. Streaming
// and the extended length query go to RichEditStream.
LRESULT CALLBACK RichEditProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* d = Attach<EditData>(hwnd);
    if (!d) return DefWindowProcW(hwnd, m, wp, lp);
    switch (m) {
        case EM_STREAMIN:
        case EM_STREAMOUT:
        case EM_GETTEXTLENGTHEX:
            return RichEditStream(hwnd, m, wp, lp, d);
        case WM_SETTEXT: {
            // A rich edit keeps paragraphs as single CRs and does not report its own text changes.
            d->quiet = true;
            LRESULT r = EditCommon(hwnd, m, wp, lp, d);
            // Quiet applies to this one message; typing and EM_REPLACESEL notify the parent again
            // as in a plain edit.
            d->quiet = false;
            return r;
        }
        default:
            return EditCommon(hwnd, m, wp, lp, d);
    }
}

// Builds a class record and files it under its key, replacing an earlier one with the same key. It
// takes the next atom and changes the class table without locking, so the caller must hold the
// state's mutex, as RegisterSystemClasses does.
void AddSystemClass(State& s, const char16_t* name, WNDPROC proc, ControlKind control)
{
    auto c = std::make_shared<WindowClass>();
    c->name = name;
    c->key = ClassKey(name);
    c->atom = s.nextAtom++;
    c->proc = proc;
    c->system = true;
    c->control = control;
    s.classes[c->key] = c;
}

}  // namespace

// Tells whether a control's own message may have an address in its arguments. The kind is needed
// because classes reuse the same numbers: WM_USER + 1 is TB_ENABLEBUTTON, PBM_SETRANGE and
// TTM_ACTIVATE.
bool ControlMessageCarriesPointer(ControlKind kind, UINT m)
{
    // False outside this range means just that the message is not private to the class. WM_SETTEXT
    // lies below WM_USER and gives false although it carries a text pointer, so such messages have
    // to be judged elsewhere.
    if (kind == ControlKind::None || m < WM_USER || m >= WM_APP) return false;
    // Only the messages listed here carry plain values; any other (a stream callback, an item or
    // tool structure, one added later) is taken as carrying a pointer.
    switch (kind) {
        case ControlKind::ListView:
            // A message handled by ListViewProc but absent from this list, such as
            // LVM_GETSELECTIONMARK, is treated as carrying a pointer. Add a message here only when
            // neither wParam nor lParam is an address in any use of it.
            switch (m) {
                case LVM_GETITEMCOUNT:
                case LVM_DELETEITEM:
                case LVM_DELETEALLITEMS:
                case LVM_GETNEXTITEM:
                case LVM_ENSUREVISIBLE:
                case LVM_DELETECOLUMN:
                case LVM_GETCOLUMNWIDTH:
                case LVM_SETCOLUMNWIDTH:
                case LVM_GETITEMSTATE:
                case LVM_GETSELECTEDCOUNT:
                case LVM_SETEXTENDEDLISTVIEWSTYLE:
                case LVM_GETEXTENDEDLISTVIEWSTYLE:
                    return false;
                default:
                    return true;
            }
        case ControlKind::Tab:
            switch (m) {
                case TCM_GETITEMCOUNT:
                case TCM_GETCURSEL:
                case TCM_SETCURSEL:
                case TCM_DELETEITEM:
                    return false;
                default:
                    return true;
            }
        case ControlKind::Progress:
            switch (m) {
                case PBM_SETRANGE:
                case PBM_SETPOS:
                case PBM_DELTAPOS:
                case PBM_SETSTEP:
                case PBM_STEPIT:
                case PBM_SETRANGE32:
                case PBM_GETPOS:
                case PBM_SETMARQUEE:
                    return false;
                default:
                    return true;
            }
        case ControlKind::Toolbar:
            // Window handles, as in TB_SETTOOLTIPS, count as plain values. Messages with a button,
            // rectangle, point or text buffer fall to the default.
            switch (m) {
                case TB_ENABLEBUTTON:
                case TB_CHECKBUTTON:
                case TB_PRESSBUTTON:
                case TB_HIDEBUTTON:
                case TB_ISBUTTONENABLED:
                case TB_ISBUTTONCHECKED:
                case TB_ISBUTTONPRESSED:
                case TB_ISBUTTONHIDDEN:
                case TB_SETSTATE:
                case TB_GETSTATE:
                case TB_DELETEBUTTON:
                case TB_COMMANDTOINDEX:
                case TB_BUTTONSTRUCTSIZE:
                case TB_BUTTONCOUNT:
                case TB_AUTOSIZE:
                case TB_GETTOOLTIPS:
                case TB_SETTOOLTIPS:
                case TB_SETCMDID:
                case TB_GETBITMAP:
                    return false;
                default:
                    return true;
            }
        case ControlKind::Tooltip:
            switch (m) {
                case TTM_ACTIVATE:
                case TTM_SETDELAYTIME:
                case TTM_GETTOOLCOUNT:
                case TTM_SETMAXTIPWIDTH:
                    return false;
                default:
                    return true;
            }
        default:  // the rich edit's streaming and length messages point somewhere; the other
                  // controls know no plain-value message there
            return true;
    }
}

void RegisterDialogClass(State& s);

// Enters the built-in classes into the class table once; later calls return at the flag. The flag
// is read and set under the state's mutex, so two threads cannot both register.
void RegisterSystemClasses()
{
    State& s = GetState();
    // The mutex is held throughout, which AddSystemClass needs for the class table and the atom
    // counter.
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    static bool done = false;
    if (done) return;
    done = true;
    RegisterDialogClass(s);
    AddSystemClass(s, u"Button", &ButtonProc, ControlKind::Button);
    AddSystemClass(s, u"Static", &StaticProc, ControlKind::Static);
    AddSystemClass(s, u"Edit", &EditProc, ControlKind::Edit);
    AddSystemClass(s, u"ListBox", &ListBoxProc, ControlKind::ListBox);
    AddSystemClass(s, u"ComboBox", &ComboProc, ControlKind::ComboBox);
    AddSystemClass(s, u"SysListView32", &ListViewProc, ControlKind::ListView);
    AddSystemClass(s, u"SysTabControl32", &TabProc, ControlKind::Tab);
    AddSystemClass(s, u"msctls_progress32", &ProgressProc, ControlKind::Progress);
    AddSystemClass(s, u"ToolbarWindow32", &ToolbarProc, ControlKind::Toolbar);
    AddSystemClass(s, u"tooltips_class32", &TooltipProc, ControlKind::Tooltip);
    // Both names lead to the same procedure, and text is handled as UTF-16 under either.
    AddSystemClass(s, u"RichEdit20W", &RichEditProc, ControlKind::RichEdit);
    AddSystemClass(s, u"RichEdit20A", &RichEditProc, ControlKind::RichEdit);
    // Message-only windows need no state of their own, so the default procedure serves them
    // directly.
    AddSystemClass(s, u"Message", &DefWindowProcW, ControlKind::None);
}

// The libraries that hold the controls exist for callers that load them by name first.
[[maybe_unused]] static const bool g_richEditModule =
    platform::RegisterSystemExport("riched20.dll", "RichEditWndProc", reinterpret_cast<FARPROC>(&RichEditProc));
// The initialiser runs for its side effect, which is to register the export while static objects
// are being set up; the value itself is not read.
[[maybe_unused]] static const bool g_commonControlsModule = platform::RegisterSystemExport(
    "comctl32.dll", "InitCommonControls", reinterpret_cast<FARPROC>(&InitCommonControls));
[[maybe_unused]] static const bool g_userModule =
    platform::RegisterSystemExport("user32.dll", "SendMessageW", reinterpret_cast<FARPROC>(&SendMessageW));

}  // namespace platform::ui::detail
