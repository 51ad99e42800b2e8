// The window table: classes, creation and destruction, window state, relations, focus and the
// default window procedure.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core_string.h"
#include "platform/ui_controls.h"
#include "ui/internal.h"

namespace platform::ui::detail {

// The process has one State, made at the first call and never freed. Its mutex is recursive and
// has to be, because functions that hold it call others that lock it again, as SetForegroundWindow
// does with TopLevelOf.
State& GetState()
{
    static auto* state = new State();  // outlives every thread's clean-up at exit
    return *state;
}

// Overwrites the whole buffer and not just the current characters, since a longer text held
// earlier may have left its tail behind the present end. explicit_bzero is used because a plain
// memset before clear could be optimised away.
void WipeText(std::u16string& text)
{
    // Growing to the capacity never reallocates, so the memory wiped is the very buffer that held
    // the text.
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

void WipeText(std::string& text)
{
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// Converts in two passes, the first only measuring. The length -1 makes the count include the
// terminator, which is cut off again at the end: "abc" measures 4 and gives a string of 3. Null or
// a failed conversion gives an empty string.
std::u16string FromAnsi(const char* s)
{
    if (!s) return {};
    int n = MultiByteToWideChar(0 /* CP_ACP */, 0, s, -1, nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(0, 0, s, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// Here the length is passed explicitly, so the count holds no terminator and nothing has to be
// trimmed. Empty input returns early because WideCharToMultiByte treats a length of 0 as an error.
std::string ToAnsi(std::u16string_view s)
{
    if (s.empty()) return {};
    int n = WideCharToMultiByte(0, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(0, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The size counts the terminator and must be at least 1, since size - 1 would wrap around for 0;
// the callers here test for that first. "Recording" with a size of 4 copies min(9, 3) = 3
// characters, writes the terminator at index 3 and returns 3.
template <typename Char>
static std::size_t CopyCut(std::basic_string_view<Char> text, Char* buffer, std::size_t size)
{
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n * sizeof(Char));
    buffer[n] = 0;
    return n;
}

std::size_t CopyToBuffer(std::u16string_view text, char16_t* buffer, std::size_t size)
{
    return CopyCut(text, buffer, size);
}

std::size_t CopyToBuffer(std::string_view text, char* buffer, std::size_t size)
{
    return CopyCut(text, buffer, size);
}

// The caller must hold the State mutex. The shared pointer keeps the Window object alive after it
// has left the table, so code that has sent a message in the meantime must look the handle up
// again to learn whether the window still exists.
std::shared_ptr<Window> FindWindowLocked(HWND hwnd)
{
    if (!hwnd) return nullptr;
    State& s = GetState();
    auto it = s.windows.find(HandleValue(hwnd));
    if (it == s.windows.end()) return nullptr;
    return it->second;
}

// Holds the lock only for the search. The window may be destroyed straight afterwards, in which
// case the pointer stays valid but describes a window that is no longer in the table.
std::shared_ptr<Window> Lookup(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return FindWindowLocked(hwnd);
}

// For the functions that report a bad handle through the last error; plain Lookup leaves the last
// error alone.
std::shared_ptr<Window> LookupOrFail(HWND hwnd)
{
    auto w = Lookup(hwnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Classes are stored under their upper-case name, so "edit" and "EDIT" reach the same entry.
std::u16string ClassKey(std::u16string_view name)
{
    return platform::UpperCase(name);
}

// The caller must hold the State mutex. The name may be a real string or an atom, a small number
// carried in the pointer, and the two must be told apart before the pointer is read as text.
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name)
{
    State& s = GetState();
    // Comes before any search, so the built-in classes are found even if the program has
    // registered nothing yet.
    RegisterSystemClasses();
    if (!name) return nullptr;
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        // The table is keyed by name only, so an atom is found by walking through it.
        for (auto& [key, c] : s.classes)
            if (c->atom == atom) return c;
        return nullptr;
    }
    auto it = s.classes.find(ClassKey(name));
    return it == s.classes.end() ? nullptr : it->second;
}

// Returns a copy, so the caller can walk it without the lock while windows come and go; a handle
// in it may be dead by the time it is reached. The filter runs under the lock and should only look
// at the window. An empty filter keeps everything.
std::vector<HWND> TopLevelWindows(const std::function<bool(const Window&)>& keep)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!keep) return s.topLevel;
    std::vector<HWND> out;
    for (HWND h : s.topLevel) {
        auto w = FindWindowLocked(h);
        if (w && keep(*w)) out.push_back(h);
    }
    return out;
}

// Follows parent links only, never owner links, and gives null if the window or one of its
// ancestors is not in the table.
HWND TopLevelOf(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    while (w && w->parent) {
        hwnd = w->parent;
        w = FindWindowLocked(hwnd);
    }
    return w ? hwnd : nullptr;
}

// Returns a copy in the order the children were added. DestroyTree depends on that, as each child
// removes itself from the real list while the loop runs.
std::vector<HWND> ChildrenOf(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    return w ? w->children : std::vector<HWND>{};
}

// Puts each child directly before its own descendants: a top window with children a and b, where a
// has a child g, gives a, g, b. The lock is taken afresh for each level, so the result is not one
// snapshot of the tree.
std::vector<HWND> DescendantsOf(HWND hwnd)
{
    std::vector<HWND> out;
    for (HWND c : ChildrenOf(hwnd)) {
        out.push_back(c);
        auto more = DescendantsOf(c);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

namespace {

// Text messages whose arguments carry text, converted between the A and W forms at the
// boundary. Returns true when it handled the call.
bool IsTextMessage(UINT m)
{
    switch (m) {
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
        case WM_CREATE:
        case WM_NCCREATE:
            return true;
        default:
            return false;
    }
}

// Control messages whose lParam is an input text.
bool IsTextInput(UINT m)
{
    switch (m) {
        case LB_ADDSTRING:
        case LB_INSERTSTRING:
        case LB_FINDSTRING:
        case LB_FINDSTRINGEXACT:
        case LB_SELECTSTRING:
        case CB_ADDSTRING:
        case CB_INSERTSTRING:
        case CB_FINDSTRING:
        case CB_FINDSTRINGEXACT:
        case CB_SELECTSTRING:
        case EM_REPLACESEL:
            return true;
        default:
            return false;
    }
}

// CallProc comes here only when the sender and the procedure use different text forms, so procAnsi
// alone gives the direction. Converted input texts are locals that last until the procedure
// returns, so a procedure must copy what it wants to keep.
LRESULT Convert(WNDPROC proc, bool procAnsi, HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (procAnsi) {
        // A wide caller, an ANSI procedure.
        switch (m) {
            case WM_SETTEXT: {
                std::string a = ToAnsi(lp ? std::u16string_view(reinterpret_cast<LPCWSTR>(lp)) : std::u16string_view());
                // A null text stays null instead of becoming an empty string, so the procedure can
                // still tell the two apart.
                return proc(hwnd, m, wp, lp ? reinterpret_cast<LPARAM>(a.c_str()) : 0);
            }
            case WM_GETTEXT: {
                if (wp == 0 || !lp) return 0;
                // Allows three bytes for each wide character and one for the terminator, so a size
                // of 3 becomes 10. The cut that counts is then made by the last copy, in the
                // caller's own units.
                std::string buf(static_cast<std::size_t>(wp) * 3 + 1, '\0');
                // The returned length is not used, as it counts bytes; the result is measured
                // again after the conversion.
                proc(hwnd, m, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
                return static_cast<LRESULT>(CopyToBuffer(FromAnsi(buf.c_str()), reinterpret_cast<LPWSTR>(lp), wp));
            }
            case WM_GETTEXTLENGTH:
                return proc(hwnd, m, wp, lp);
            case WM_CREATE:
            case WM_NCCREATE: {
                auto* cw = reinterpret_cast<CREATESTRUCTW*>(lp);
                if (!cw) return proc(hwnd, m, wp, lp);
                std::string name = ToAnsi(cw->lpszName ? std::u16string_view(cw->lpszName) : std::u16string_view());
                // A class given as an atom has no text to convert. Its number is carried over in
                // the pointer below.
                std::string cls =
                    IS_INTRESOURCE(cw->lpszClass) ? std::string() : ToAnsi(std::u16string_view(cw->lpszClass));
                // The procedure gets a rebuilt structure whose strings belong to this call.
                // Changes it makes to the structure are not copied back to the caller's.
                CREATESTRUCTA ca{cw->lpCreateParams,
                                 cw->hInstance,
                                 cw->hMenu,
                                 cw->hwndParent,
                                 cw->cy,
                                 cw->cx,
                                 cw->y,
                                 cw->x,
                                 cw->style,
                                 name.c_str(),
                                 IS_INTRESOURCE(cw->lpszClass) ? reinterpret_cast<LPCSTR>(cw->lpszClass) : cls.c_str(),
                                 cw->dwExStyle};
                return proc(hwnd, m, wp, reinterpret_cast<LPARAM>(&ca));
            }
        }
    } else {
        // An ANSI caller, a wide procedure.
        if (IsTextInput(m)) {
            std::u16string w = FromAnsi(reinterpret_cast<LPCSTR>(lp));
            return proc(hwnd, m, wp, lp ? reinterpret_cast<LPARAM>(w.c_str()) : 0);
        }
        if (m == LB_GETTEXT || m == CB_GETLBTEXT) {
            // The caller's buffer holds the text as LB_GETTEXTLEN / CB_GETLBTEXTLEN measured it.
            LRESULT len = proc(hwnd, m == LB_GETTEXT ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, wp, 0);
            // A negative length is the control's error code and goes back unchanged. Without a
            // buffer the caller gets just the length.
            if (len < 0 || !lp) return len;
            std::u16string w(static_cast<std::size_t>(len) + 1, u'\0');
            // The length is taken again from this call, since it describes the text that was
            // really copied.
            LRESULT got = proc(hwnd, m, wp, reinterpret_cast<LPARAM>(w.data()));
            if (got < 0) return got;
            w.resize(static_cast<std::size_t>(got));
            std::string a = ToAnsi(w);
            std::memcpy(reinterpret_cast<LPSTR>(lp), a.c_str(), a.size() + 1);
            return static_cast<LRESULT>(a.size());
        }
        switch (m) {
            case WM_SETTEXT: {
                std::u16string w = FromAnsi(reinterpret_cast<LPCSTR>(lp));
                return proc(hwnd, m, wp, lp ? reinterpret_cast<LPARAM>(w.c_str()) : 0);
            }
            case WM_GETTEXT: {
                if (wp == 0 || !lp) return 0;
                std::u16string buf(static_cast<std::size_t>(wp) + 1, u'\0');
                proc(hwnd, m, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
                // The text is cut at its terminator, so the unused rest of the buffer is not
                // converted.
                buf.resize(std::char_traits<char16_t>::length(buf.c_str()));
                return static_cast<LRESULT>(CopyToBuffer(ToAnsi(buf), reinterpret_cast<LPSTR>(lp), wp));
            }
            case WM_GETTEXTLENGTH:
                return proc(hwnd, m, wp, lp);
            case WM_CREATE:
            case WM_NCCREATE: {
                auto* ca = reinterpret_cast<CREATESTRUCTA*>(lp);
                if (!ca) return proc(hwnd, m, wp, lp);
                std::u16string name = FromAnsi(ca->lpszName);
                std::u16string cls = IS_INTRESOURCE(ca->lpszClass) ? std::u16string() : FromAnsi(ca->lpszClass);
                CREATESTRUCTW cw{ca->lpCreateParams,
                                 ca->hInstance,
                                 ca->hMenu,
                                 ca->hwndParent,
                                 ca->cy,
                                 ca->cx,
                                 ca->y,
                                 ca->x,
                                 ca->style,
                                 name.c_str(),
                                 IS_INTRESOURCE(ca->lpszClass) ? reinterpret_cast<LPCWSTR>(ca->lpszClass) : cls.c_str(),
                                 ca->dwExStyle};
                return proc(hwnd, m, wp, reinterpret_cast<LPARAM>(&cw));
            }
        }
    }
    return proc(hwnd, m, wp, lp);
}

}  // namespace

// Every call of a window procedure from this code goes through here or through Convert. When both
// sides use the same form the arguments are passed on uncopied, so a WM_GETTEXT writes straight
// into the sender's buffer. A null procedure answers 0.
LRESULT CallProc(WNDPROC proc, bool procAnsi, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool senderAnsi)
{
    if (!proc) return 0;
    if (procAnsi == senderAnsi) return proc(hwnd, message, wParam, lParam);
    // Messages outside the text lists go on with their arguments untouched, whatever the two forms
    // are.
    if (!IsTextMessage(message) &&
        (procAnsi || (!IsTextInput(message) && message != LB_GETTEXT && message != CB_GETLBTEXT)))
        return proc(hwnd, message, wParam, lParam);
    return Convert(proc, procAnsi, hwnd, message, wParam, lParam);
}

// Copies the procedure and its form under the lock and then calls it with the lock released. A
// procedure may run for long, send to other threads or destroy its own window, and holding the
// lock meanwhile would stall every thread that needs the table. The procedure runs on the current
// thread, with no check of who owns the window.
LRESULT Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool senderAnsi)
{
    if (message == WM_CANCELMODE) NoteCancelMode();
    WNDPROC proc;
    bool procAnsi;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = w->proc;
        procAnsi = w->ansi;
    }
    return CallProc(proc, procAnsi, hwnd, message, wParam, lParam, senderAnsi);
}

// Enters the window in the table under the lock, then releases it for the CBT hook, WM_NCCREATE,
// WM_CREATE, the notices to parents and the showing, in that order. The entry has to come first,
// because Deliver finds the procedure through it. From then on a refusal is undone with
// DestroyWindow.
HWND CreateWindowInternal(DWORD exStyle, const std::u16string& className, const std::u16string& title, DWORD style,
                          int x, int y, int cx, int cy, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param,
                          bool ansi, std::unique_ptr<DialogData> dialog)
{
    (void)ansi;  // the creator's text form: the procedure's own form decides the conversions
    State& s = GetState();
    auto w = std::make_shared<Window>();
    HWND hwnd;
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto cls = FindClassLocked(className.c_str());
        if (!cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // A message-only or desktop parent counts as no parent. Such a window becomes a top-level
        // one, and together with WS_CHILD it is refused just below.
        if (parent == HWND_MESSAGE || IsDesktopHandle(parent)) parent = nullptr;
        std::shared_ptr<Window> p;
        if (parent) {
            p = FindWindowLocked(parent);
            if (!p) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        } else if (style & WS_CHILD) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        // Values come from the blocks of the current platform root; a window made under an
        // earlier root may still hold one of them.
        do {
            w->handle = AllocateHandleValue();
        } while (w->handle != 0 && s.windows.count(w->handle) != 0);
        // Zero is the allocator's way of saying that no value is left, which is also why the loop
        // above stops on it.
        if (w->handle == 0) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return nullptr;
        }
        hwnd = MakeHwnd(w->handle);
        w->cls = cls;
        w->threadId = GetCurrentThreadId();
        w->style = style;
        w->exStyle = exStyle;
        w->instance = instance;
        // The procedure and its form are copied into the window, so subclassing one window later
        // does not touch the class or its other windows.
        w->proc = cls->proc;
        w->ansi = cls->ansi;
        // The extra bytes start at zero, and a negative count from the class is taken as none.
        w->extra.assign(static_cast<std::size_t>(std::max(cls->wndExtra, 0)), 0);
        w->dialog = std::move(dialog);
        // CW_USEDEFAULT stands for 0 in positions and sizes alike: a default x with a width of 320
        // gives left 0 and right 320.
        auto coord = [](int v) { return v == CW_USEDEFAULT ? 0 : v; };
        w->rect = RECT{coord(x), coord(y), coord(x) + (cx == CW_USEDEFAULT ? 0 : cx),
                       coord(y) + (cy == CW_USEDEFAULT ? 0 : cy)};
        if (style & WS_CHILD) {
            w->parent = parent;
            // For a child window the menu argument is not a menu but the control id.
            w->id = static_cast<LONG_PTR>(reinterpret_cast<ULONG_PTR>(menu));
            // The parent is known to exist here, since WS_CHILD without a parent was refused
            // above.
            p->children.push_back(hwnd);
        } else {
            // An owner is always a top-level window.
            HWND owner = parent;
            // Climbs from the given window to its top-level ancestor: naming a button as the owner
            // makes the dialog around it the owner.
            while (owner) {
                auto ow = FindWindowLocked(owner);
                if (!ow || !ow->parent) break;
                owner = ow->parent;
            }
            w->owner = owner;
            s.topLevel.push_back(hwnd);
        }
        // UnregisterClassW refuses while this count is above zero, and DestroyTree takes it down
        // again. Each failure after this point must therefore go through DestroyWindow, or the
        // class could never be removed.
        ++cls->windows;
        s.windows[w->handle] = w;
    }
    CurrentQueue();
    if (!(style & WS_CHILD)) StartListener();

    // Carries the position and size as the caller gave them, CW_USEDEFAULT included, and not the
    // adjusted rectangle. WS_VISIBLE is left out because the window is shown only at the very end.
    CREATESTRUCTW cs{
        param,         instance,          menu,   parent, cy, cx, y, x, static_cast<LONG>(style & ~WS_VISIBLE),
        title.c_str(), className.c_str(), exStyle};
    CBT_CREATEWNDW cbt{&cs, HWND_TOP};
    // A nonzero answer from a CBT hook refuses the window before its procedure has seen
    // WM_NCCREATE.
    if (CallHooks(WH_CBT, HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cbt)) != 0) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // The two creation messages refuse in different ways: WM_NCCREATE with 0 and WM_CREATE with
    // -1. A procedure that handles WM_NCCREATE itself must return nonzero to keep its window.
    if (!Deliver(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs), false)) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (Deliver(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs), false) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // A handler may have destroyed the window while it was being created; the caller then gets
    // null and not a dead handle.
    if (!IsWindow(hwnd)) return nullptr;
    if ((style & WS_CHILD) && !(exStyle & WS_EX_NOPARENTNOTIFY)) {
        HWND p = parent;
        while (p) {
            auto pw = Lookup(p);
            // The parent is looked up again at each step, because the handler below may have
            // destroyed windows further up.
            if (!pw) break;
            SendMessageW(p, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<WORD>(w->id)),
                         reinterpret_cast<LPARAM>(hwnd));
            // The notice stops at the first ancestor that is not a child or that has
            // WS_EX_NOPARENTNOTIFY. That ancestor is still told; the ones above it are not.
            if (!(pw->style & WS_CHILD) || (pw->exStyle & WS_EX_NOPARENTNOTIFY)) break;
            p = pw->parent;
        }
    }
    if (style & WS_VISIBLE) {
        {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            // ShowWindow returns early when the window already counts as visible. Clearing the bit
            // first makes it go through the change and send its messages.
            w->style &= ~WS_VISIBLE;
        }
        ShowWindow(hwnd, SW_SHOW);
    }
    return hwnd;
}

namespace {

// Destroys a window and everything below it. WM_DESTROY reaches a parent before its children,
// WM_NCDESTROY after them, and the table entry goes last so that the window can still be found
// during all these messages. Children are handled by recursion and not by DestroyWindow, so no
// WM_PARENTNOTIFY is sent for them.
void DestroyTree(HWND hwnd)
{
    std::shared_ptr<Window> w = Lookup(hwnd);
    if (!w) return;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // A handler may call DestroyWindow on the same window again while it is going. The flag is
        // never cleared, so that second call ends here.
        if (w->destroying) return;
        w->destroying = true;
    }
    // Owned windows go first.
    for (HWND o : TopLevelWindows([hwnd](const Window& t) { return t.owner == hwnd; })) {
        auto ow = Lookup(o);
        // Owned windows of other threads are left alone, since DestroyWindow refuses them.
        if (ow && ow->threadId == GetCurrentThreadId()) DestroyWindow(o);
    }
    // A visible top-level window is hidden through SetWindowPos, so it hears the usual position
    // messages and NotifyHidden is called for it.
    if (w->style & WS_VISIBLE && !(w->style & WS_CHILD)) {
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    }
    if (!(w->style & WS_CHILD)) NotifyDestroyed(hwnd);
    CallHooks(WH_CBT, HCBT_DESTROYWND, reinterpret_cast<WPARAM>(hwnd), 0);  // too late to refuse here
    Deliver(hwnd, WM_DESTROY, 0, 0, false);
    // The list is read after WM_DESTROY, so children that the handler has already destroyed are
    // not in it.
    for (HWND c : ChildrenOf(hwnd)) DestroyTree(c);
    RemoveTimersOf(hwnd);
    Deliver(hwnd, WM_NCDESTROY, 0, 0, false);
    auto q = CurrentQueue();
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // The parent is read only now, after the last message, because a handler may have moved the
    // window with SetParent.
    if (w->parent) {
        if (auto p = FindWindowLocked(w->parent)) {
            auto& ch = p->children;
            ch.erase(std::remove(ch.begin(), ch.end(), hwnd), ch.end());
        }
    } else {
        s.topLevel.erase(std::remove(s.topLevel.begin(), s.topLevel.end(), hwnd), s.topLevel.end());
    }
    // The references are just dropped so that no dead handle stays behind; no WM_KILLFOCUS or
    // WM_ACTIVATE is sent for it.
    if (q->focus == hwnd) q->focus = nullptr;
    if (q->active == hwnd) q->active = nullptr;
    if (s.foreground == hwnd) s.foreground = nullptr;
    --w->cls->windows;
    // From here on the handle is refused. The local pointer keeps the object alive for the dialog
    // check below.
    s.windows.erase(w->handle);
    // A modal loop waiting for its dialog (which may be destroyed by a message sent to its thread,
    // that the wait serves without returning) looks again.
    if (w->dialog && w->dialog->looping) {
        // The queue's mutex is taken while the State mutex is held. Code that needs both must keep
        // this order, or two threads can block each other.
        std::lock_guard<std::mutex> queueLock(q->mutex);
        q->posted.push_back(MSG{nullptr, WM_NULL, 0, 0, static_cast<DWORD>(GetTickCount()), {0, 0}});
        q->Notify();
    }
}

}  // namespace

// Has to run on the thread it names, because DestroyWindow refuses windows of any other thread.
// Children go with their top-level windows, and a window already destroyed along with its owner
// merely fails the lookup.
void DestroyThreadWindows(DWORD threadId)
{
    for (HWND h : TopLevelWindows([threadId](const Window& w) { return w.threadId == threadId; })) DestroyWindow(h);
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;

// ---------------------------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------------------------
static ATOM RegisterClassImpl(const WNDCLASSEXW& wc, bool ansi, const std::u16string& name)
{
    if (name.empty() || !wc.lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Comes before the name check, so a program cannot register a class under a built-in name: the
    // name is already in the table.
    RegisterSystemClasses();
    std::u16string key = ClassKey(name);
    if (s.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = name;
    c->key = key;
    // Atoms are taken from a counter and are not handed back when a class is unregistered.
    c->atom = s.nextAtom++;
    c->style = wc.style;
    c->proc = wc.lpfnWndProc;
    // Gives the text form that each window of the class starts with.
    c->ansi = ansi;
    c->clsExtra = wc.cbClsExtra;
    c->wndExtra = wc.cbWndExtra;
    c->instance = wc.hInstance;
    c->icon = wc.hIcon;
    c->iconSmall = wc.hIconSm;
    c->cursor = wc.hCursor;
    c->background = wc.hbrBackground;
    s.classes[key] = c;
    return c->atom;
}

// The name must be a real string, since an atom can only refer to a class that already exists. The
// menu name is not kept, and GetClassInfoExW reports it as null.
ATOM RegisterClassExW(const WNDCLASSEXW* wc)
{
    if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClassImpl(*wc, false, wc->lpszClassName);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc)
{
    if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The name is left null here and passed on converted as a separate argument. The flag true
    // records that the procedure expects ANSI text.
    WNDCLASSEXW w{sizeof(WNDCLASSEXW), wc->style,   wc->lpfnWndProc,   wc->cbClsExtra, wc->cbWndExtra, wc->hInstance,
                  wc->hIcon,           wc->hCursor, wc->hbrBackground, nullptr,        nullptr,        wc->hIconSm};
    return RegisterClassImpl(w, true, FromAnsi(wc->lpszClassName));
}

// Only adds the missing small icon; RegisterClassExW checks the name.
ATOM RegisterClassW(const WNDCLASSW* wc)
{
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW w{sizeof(WNDCLASSEXW), wc->style,        wc->lpfnWndProc,   wc->cbClsExtra,
                  wc->cbWndExtra,      wc->hInstance,    wc->hIcon,         wc->hCursor,
                  wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
    return RegisterClassExW(&w);
}

// The instance is ignored, because the process has one class table for all modules. Built-in
// classes cannot be removed and are reported as not existing.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto c = FindClassLocked(className);
    if (!c || c->system) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    s.classes.erase(c->key);
    return TRUE;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance)
{
    // An atom is passed on as a number, since reading it as a string would follow a bad pointer.
    // Null takes this path too and is refused by the class lookup.
    if (IS_INTRESOURCE(className)) return UnregisterClassW(reinterpret_cast<LPCWSTR>(className), instance);
    std::u16string w = FromAnsi(className);
    return UnregisterClassW(w.c_str(), instance);
}

// Success is the class atom, not TRUE, so callers should only test for nonzero. The name in the
// result is the caller's own pointer and lasts no longer than the caller's string.
BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, WNDCLASSEXW* wc)
{
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto c = FindClassLocked(className);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *wc = WNDCLASSEXW{sizeof(WNDCLASSEXW), c->style,      c->proc, c->clsExtra, c->wndExtra, c->instance, c->icon,
                      c->cursor,           c->background, nullptr, className,   c->iconSmall};
    return c->atom;
}

BOOL GetClassInfoExA(HINSTANCE instance, LPCSTR className, WNDCLASSEXA* wc)
{
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string name = IS_INTRESOURCE(className) ? std::u16string() : FromAnsi(className);
    WNDCLASSEXW w{};
    BOOL ok =
        GetClassInfoExW(instance, IS_INTRESOURCE(className) ? reinterpret_cast<LPCWSTR>(className) : name.c_str(), &w);
    if (!ok) return FALSE;
    *wc = WNDCLASSEXA{sizeof(WNDCLASSEXA), w.style,     w.lpfnWndProc, w.cbClsExtra,
                      w.cbWndExtra,        w.hInstance, w.hIcon,       w.hCursor,
                      w.hbrBackground,     nullptr,     className,     w.hIconSm};
    return ok;
}

int GetClassNameW(HWND hwnd, LPWSTR buffer, int size)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return 0;
    if (!buffer || size <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The name is given as it was registered, whatever case the creator of the window wrote.
    return static_cast<int>(CopyToBuffer(w->cls->name, buffer, static_cast<std::size_t>(size)));
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int size)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return 0;
    if (!buffer || size <= 0) return 0;
    return static_cast<int>(CopyToBuffer(ToAnsi(w->cls->name), buffer, static_cast<std::size_t>(size)));
}

// ---------------------------------------------------------------------------------------------
// Creation, destruction
// ---------------------------------------------------------------------------------------------
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name;
    // CreateWindowInternal takes only names, so an atom is turned into the name of its class
    // first. The name is copied while the lock is held.
    if (IS_INTRESOURCE(className)) {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        auto c = FindClassLocked(className);
        if (!c) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        name = c->name;
    } else {
        name = className;
    }
    return CreateWindowInternal(exStyle, name, windowName ? windowName : u"", style, x, y, width, height, parent, menu,
                                instance, param, false, nullptr);
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // An atom needs no conversion, so only the title is converted and the wide function does the
    // rest.
    if (IS_INTRESOURCE(className)) {
        std::u16string title = FromAnsi(windowName);
        return CreateWindowExW(exStyle, reinterpret_cast<LPCWSTR>(className), title.c_str(), style, x, y, width, height,
                               parent, menu, instance, param);
    }
    std::u16string cls = FromAnsi(className);
    std::u16string title = FromAnsi(windowName);
    return CreateWindowInternal(exStyle, cls, title, style, x, y, width, height, parent, menu, instance, param, true,
                                nullptr);
}

// Only the owning thread may destroy a window, which keeps the whole run of messages on the thread
// that handles the window's other messages. TRUE means the destruction was carried out or was
// already under way.
BOOL DestroyWindow(HWND hwnd)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return FALSE;
    if (w->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The parent is told first, while the child can still be looked up. Unlike at creation, only
    // the direct parent hears of it.
    if ((w->style & WS_CHILD) && !(w->exStyle & WS_EX_NOPARENTNOTIFY) && w->parent) {
        SendMessageW(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, static_cast<WORD>(w->id)),
                     reinterpret_cast<LPARAM>(hwnd));
    }
    DestroyTree(hwnd);
    return TRUE;
}

// The desktop handle counts as a window, then the table of this process is asked, and only if that
// fails the other processes.
BOOL IsWindow(HWND hwnd)
{
    if (!hwnd) return FALSE;
    if (IsDesktopHandle(hwnd)) return TRUE;
    if (Lookup(hwnd)) return TRUE;
    return RemoteIsWindow(hwnd, nullptr, nullptr) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Window longs
// ---------------------------------------------------------------------------------------------
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Negative indexes name fields of the window, while indexes from 0 up are byte offsets into
    // its extra bytes.
    switch (index) {
        case GWL_STYLE:
            // The cast through LONG keeps the sign as on the real system: a style with WS_POPUP,
            // 0x80000000, comes back as a negative number.
            return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
        case GWLP_ID:
            return w->id;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->instance);
        case GWLP_HWNDPARENT:
            return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
        case GWLP_USERDATA:
            return w->userData;
        default:
            break;
    }
    // Stands outside the switch because the same index is an ordinary offset into the extra bytes
    // when the window is not a dialog.
    if (index == DWLP_DLGPROC && w->dialog) return reinterpret_cast<LONG_PTR>(w->dialog->proc);
    // The whole value has to fit. With 16 extra bytes and 8-byte values, index 8 ends at 16 and
    // passes, while index 9 would end at 17 and fails. Negative indexes are caught first, before
    // the cast to an unsigned type.
    if (index < 0 || static_cast<std::size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR v;
    // Copied byte by byte because the offset need not be aligned for a LONG_PTR.
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
}

// Returns the previous value, or 0 on failure, so a caller that must tell the two apart clears the
// last error first. Fields are changed in place without any message: setting WS_VISIBLE here does
// not show the window as ShowWindow would. The ansi flag matters only for GWLP_WNDPROC.
static LONG_PTR SetLongImpl(HWND hwnd, int index, LONG_PTR value, bool ansi)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    switch (index) {
        case GWL_STYLE:
            old = static_cast<LONG>(w->style);
            w->style = static_cast<DWORD>(value);
            return old;
        case GWL_EXSTYLE:
            old = static_cast<LONG>(w->exStyle);
            w->exStyle = static_cast<DWORD>(value);
            return old;
        case GWLP_ID:
            old = w->id;
            w->id = value;
            return old;
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(w->proc);
            // A null procedure is refused and the old one stays in place.
            if (!value) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            w->proc = reinterpret_cast<WNDPROC>(value);
            w->ansi = ansi;
            // The form is also remembered by address. Once another subclass has replaced this
            // procedure the window no longer tells its form, yet CallWindowProc still has to know
            // it.
            GetState().procForms[w->proc] = ansi;
            return old;
        case GWLP_HINSTANCE:
            old = reinterpret_cast<LONG_PTR>(w->instance);
            w->instance = reinterpret_cast<HINSTANCE>(value);
            return old;
        case GWLP_HWNDPARENT:
            old = reinterpret_cast<LONG_PTR>(w->owner);
            // Only a window without a parent takes a new owner; the parent of a child is left as
            // it is.
            if (!w->parent) w->owner = reinterpret_cast<HWND>(value);
            return old;
        case GWLP_USERDATA:
            old = w->userData;
            w->userData = value;
            return old;
        default:
            break;
    }
    if (index == DWLP_DLGPROC && w->dialog) {
        old = reinterpret_cast<LONG_PTR>(w->dialog->proc);
        w->dialog->proc = reinterpret_cast<DLGPROC>(value);
        return old;
    }
    if (index < 0 || static_cast<std::size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
}

// Reading a long does not depend on the caller's character form.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index)
{
    return GetWindowLongPtrW(hwnd, index);
}
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value)
{
    return SetLongImpl(hwnd, index, value, false);
}
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value)
{
    return SetLongImpl(hwnd, index, value, true);
}

// Whether a procedure takes ANSI text: known from the class or the window long it was set
// through; otherwise the caller's own form.
static bool ProcIsAnsi(WNDPROC proc, bool fallback)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // A form recorded through SetWindowLongPtr comes before the one from a class, which is found
    // by searching for a class with this procedure.
    auto it = s.procForms.find(proc);
    if (it != s.procForms.end()) return it->second;
    for (auto& [k, c] : s.classes)
        if (c->proc == proc) return c->ansi;
    return fallback;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!proc) return 0;
    // The sender's form is wide, and the same false serves as the guess for a procedure that no
    // class or window long has recorded.
    return CallProc(proc, ProcIsAnsi(proc, false), hwnd, message, wParam, lParam, false);
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!proc) return 0;
    return CallProc(proc, ProcIsAnsi(proc, true), hwnd, message, wParam, lParam, true);
}

// ---------------------------------------------------------------------------------------------
// Default procedure
// ---------------------------------------------------------------------------------------------
static LRESULT DefProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool ansi)
{
    // Each case takes the lock for itself, and none holds it while calling DestroyWindow or
    // SendMessageW, as those run other window procedures.
    State& s = GetState();
    switch (message) {
        case WM_NCCREATE: {
            std::u16string text;
            if (lParam) {
                if (ansi) {
                    auto* ca = reinterpret_cast<CREATESTRUCTA*>(lParam);
                    text = FromAnsi(ca->lpszName);
                } else {
                    auto* cw = reinterpret_cast<CREATESTRUCTW*>(lParam);
                    if (cw->lpszName) text = cw->lpszName;
                }
            }
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            // This is where the title given at creation is stored, so a procedure that keeps
            // WM_NCCREATE to itself starts without a title.
            if (auto w = FindWindowLocked(hwnd)) w->text = text;
            // CreateWindowInternal takes 0 as a refusal, so TRUE is what lets the creation go on.
            return TRUE;
        }
        case WM_SETTEXT: {
            // A window's text may be a password: no copy of it outlives its use.
            std::u16string text = ansi
                                      ? FromAnsi(reinterpret_cast<LPCSTR>(lParam))
                                      : (lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string());
            {
                std::lock_guard<std::recursive_mutex> lock(s.mutex);
                if (auto w = FindWindowLocked(hwnd)) {
                    // Wiped before the assignment, since a longer new text would make the string
                    // move to another buffer and free the old one with its contents intact.
                    WipeText(w->text);
                    w->text = text;
                }
            }
            WipeText(text);
            return TRUE;
        }
        case WM_GETTEXT: {
            // A size of 0 must be turned away here, as CopyToBuffer needs room for at least the
            // terminator.
            if (wParam == 0 || !lParam) return 0;
            std::u16string text;
            {
                std::lock_guard<std::recursive_mutex> lock(s.mutex);
                // Only the copy is made under the lock; converting it and writing to the caller's
                // buffer happen after the lock is released.
                if (auto w = FindWindowLocked(hwnd)) text = w->text;
            }
            LRESULT n = 0;
            if (ansi) {
                std::string narrow = ToAnsi(text);
                n = static_cast<LRESULT>(CopyToBuffer(narrow, reinterpret_cast<LPSTR>(lParam), wParam));
                WipeText(narrow);
            } else {
                n = static_cast<LRESULT>(CopyToBuffer(text, reinterpret_cast<LPWSTR>(lParam), wParam));
            }
            WipeText(text);
            return n;
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            auto w = FindWindowLocked(hwnd);
            if (!w) return 0;
            // The length is counted in the units the caller uses: UTF-16 units for the wide form,
            // bytes after conversion for the ANSI form.
            if (!ansi) return static_cast<LRESULT>(w->text.size());
            std::string narrow = ToAnsi(w->text);
            const auto n = static_cast<LRESULT>(narrow.size());
            WipeText(narrow);
            return n;
        }
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of wParam for itself, so they are masked off:
            // 0xF063 still counts as SC_CLOSE, 0xF060. The request goes on as WM_CLOSE, which
            // gives the window's own procedure a chance to refuse.
            if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case WM_SETFONT: {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            if (auto w = FindWindowLocked(hwnd)) w->font = reinterpret_cast<HFONT>(wParam);
            return 0;
        }
        case WM_GETFONT: {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            auto w = FindWindowLocked(hwnd);
            return w ? reinterpret_cast<LRESULT>(w->font) : 0;
        }
        case WM_SETICON: {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            auto w = FindWindowLocked(hwnd);
            if (!w) return 0;
            // A wParam of 0 selects the small icon and any other value the big one. The icon that
            // was replaced is returned to the sender.
            HICON& slot = wParam == 0 ? w->smallIcon : w->bigIcon;
            HICON old = slot;
            slot = reinterpret_cast<HICON>(lParam);
            return reinterpret_cast<LRESULT>(old);
        }
        case WM_GETICON: {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            auto w = FindWindowLocked(hwnd);
            if (!w) return 0;
            return reinterpret_cast<LRESULT>(wParam == 0 ? w->smallIcon : w->bigIcon);
        }
        case WM_NCHITTEST:
            return 1;  // client area
        case WM_CONTEXTMENU: {
            auto w = Lookup(hwnd);
            // Each parent's default handling passes the request on in turn, so it climbs until
            // some procedure handles it or a top-level window is reached.
            if (w && (w->style & WS_CHILD) && w->parent) return SendMessageW(w->parent, message, wParam, lParam);
            return 0;
        }
        default:
            return 0;
    }
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!hwnd) {
        // The system answers a null window with 0; the call still gives the thread its queue,
        // which is what threads rely on before anyone posts to them.
        CurrentQueue();
        return 0;
    }
    return DefProc(hwnd, message, wParam, lParam, false);
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!hwnd) {
        CurrentQueue();
        return 0;
    }
    return DefProc(hwnd, message, wParam, lParam, true);
}

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text)
{
    // IsWindow also accepts windows of other processes, so the text can be sent to those as well.
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A null text is sent as an empty string and so clears the title.
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? TRUE : FALSE;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text)
{
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    // Terminated before anything can fail, so the caller has a valid string even for a bad handle.
    buffer[0] = 0;
    // Unlike SetWindowTextW, this serves only windows in the table of this process.
    if (!LookupOrFail(hwnd)) return 0;
    return static_cast<int>(
        SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (!LookupOrFail(hwnd)) return 0;
    return static_cast<int>(
        SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND hwnd)
{
    if (!LookupOrFail(hwnd)) return 0;
    return static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// Visibility, enabling, position
// ---------------------------------------------------------------------------------------------
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return FALSE;
    State& s = GetState();
    WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // With SWP_NOMOVE or SWP_NOSIZE the current values replace the caller's, so the messages
        // carry real numbers and the rectangle can be written without further tests. A window at
        // 10,20 sized 100 by 50 that is moved to 0,0 with SWP_NOSIZE ends as 0,0,100,50.
        if (flags & SWP_NOMOVE) {
            pos.x = w->rect.left;
            pos.y = w->rect.top;
        }
        if (flags & SWP_NOSIZE) {
            pos.cx = w->rect.right - w->rect.left;
            pos.cy = w->rect.bottom - w->rect.top;
        }
    }
    // The procedure may change the proposal, which is why everything below reads pos and not the
    // arguments. The lock is released during the call.
    SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    bool shown = false;
    bool hidden = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // The handler may have destroyed the window. The object is still alive through w, but it
        // must no longer be changed or announced as shown.
        if (!FindWindowLocked(hwnd)) return FALSE;
        w->rect = RECT{pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy};
        if (!(pos.flags & SWP_NOZORDER)) {
            // The place in the order is kept only as the topmost bit; the lists of windows are not
            // rearranged.
            if (pos.hwndInsertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
            if (pos.hwndInsertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
        }
        // The flags shown and hidden are set only on a real change, so asking again for the same
        // state notifies nobody twice.
        if ((pos.flags & SWP_SHOWWINDOW) && !(w->style & WS_VISIBLE)) {
            w->style |= WS_VISIBLE;
            shown = true;
        }
        if ((pos.flags & SWP_HIDEWINDOW) && (w->style & WS_VISIBLE)) {
            w->style &= ~WS_VISIBLE;
            hidden = true;
        }
    }
    // Told as soon as it is so: a prompt of a hidden window stops asking before its window hears.
    if (hidden && !(w->style & WS_CHILD)) NotifyHidden(hwnd);
    SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    // The opposite order to hiding: the window hears of the change first, and only then is the
    // showing announced.
    if (shown && !(w->style & WS_CHILD)) NotifyShown(hwnd);
    return TRUE;
}

// Returns whether the window was visible before, not whether the call worked.
BOOL ShowWindow(HWND hwnd, int command)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return FALSE;
    bool wasVisible = (w->style & WS_VISIBLE) != 0;
    bool show = command != SW_HIDE;
    // The minimized bit is kept apart from visibility and is updated even when the early return
    // below is taken.
    if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        w->style |= WS_MINIMIZE;
    } else if (command == SW_RESTORE || command == SW_SHOWNORMAL) {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        w->style &= ~WS_MINIMIZE;
    }
    // If the visibility does not change, no message is sent and the window is not activated
    // either.
    if (show == wasVisible) return wasVisible ? TRUE : FALSE;
    SendMessageW(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    // Showing a top-level window of this thread activates it, unless the command says otherwise.
    bool activates = show && command != SW_SHOWNOACTIVATE && command != SW_SHOWNA && command != SW_MINIMIZE &&
                     command != SW_SHOWMINIMIZED;
    // The active window is kept in each thread's queue, so a window of another thread cannot be
    // activated from here.
    if (activates && !(w->style & WS_CHILD) && w->threadId == GetCurrentThreadId()) Activate(hwnd);
    return wasVisible ? TRUE : FALSE;
}

// The window and all its ancestors must have WS_VISIBLE: a child that has the bit inside a hidden
// parent is reported as not visible.
BOOL IsWindowVisible(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) return FALSE;
    while (w) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->parent) return TRUE;
        w = FindWindowLocked(w->parent);
    }
    return TRUE;
}

BOOL IsIconic(HWND hwnd)
{
    auto w = Lookup(hwnd);
    return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return FALSE;
    bool wasDisabled;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
    }
    // Equal means that the state was already as asked: enabling an enabled window compares false
    // with false and returns FALSE without a message.
    if (wasDisabled == !enable) return wasDisabled ? TRUE : FALSE;
    if (!enable) {
        auto q = QueueOf(w->threadId);
        // A disabled window must not keep the focus, nor may a child inside it. SetFocus works on
        // the calling thread's queue, so this is done only on the window's own thread.
        if (q && w->threadId == GetCurrentThreadId() && (q->focus == hwnd || IsChild(hwnd, q->focus)))
            SetFocus(nullptr);
    }
    // The window's own thread hears of it; others are told without waiting.
    if (w->threadId == GetCurrentThreadId())
        SendMessageW(hwnd, WM_ENABLE, enable, 0);
    else
        SendNotifyMessageW(hwnd, WM_ENABLE, enable, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd)
{
    auto w = Lookup(hwnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL)
{
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Adds up the positions along the parent chain, since a child's rectangle is relative to its
// parent: a child at 10,5 in a window at 100,50 starts at 110,55. No frame is counted, so the
// window and its client area share one origin. An unknown window gives 0,0.
static POINT ClientOrigin(HWND hwnd)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    POINT p{0, 0};
    auto w = FindWindowLocked(hwnd);
    while (w) {
        p.x += w->rect.left;
        p.y += w->rect.top;
        w = w->parent ? FindWindowLocked(w->parent) : nullptr;
    }
    return p;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect)
{
    auto w = Lookup(hwnd);
    if (!w || !rect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the origin comes from the parent chain; the size is the window's own.
    POINT origin = ClientOrigin(hwnd);
    *rect =
        RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left), origin.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

// Nothing is taken off for a border or caption, so the client area is as large as the window.
BOOL GetClientRect(HWND hwnd, LPRECT rect)
{
    auto w = Lookup(hwnd);
    if (!w || !rect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, LPPOINT point)
{
    if (!Lookup(hwnd) || !point) return FALSE;
    POINT o = ClientOrigin(hwnd);
    point->x -= o.x;
    point->y -= o.y;
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT point)
{
    if (!Lookup(hwnd) || !point) return FALSE;
    POINT o = ClientOrigin(hwnd);
    point->x += o.x;
    point->y += o.y;
    return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count)
{
    POINT a = from ? ClientOrigin(from) : POINT{0, 0};
    POINT b = to ? ClientOrigin(to) : POINT{0, 0};
    // A null window stands for the screen, with its origin at 0,0. Going from a window at 110,55
    // to one at 100,50 adds 10 and 5 to each point.
    LONG dx = a.x - b.x, dy = a.y - b.y;
    for (UINT i = 0; i < count && points; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // The shift is returned with x in the low word and y in the high word, each cut to 16 bits.
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

// Nothing is recorded for painting; the call only checks the handle. Null is accepted, as it
// stands for all windows.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL)
{
    return hwnd == nullptr || Lookup(hwnd) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd)
{
    return Lookup(hwnd) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Relations
// ---------------------------------------------------------------------------------------------
HWND GetWindow(HWND hwnd, UINT command)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Top-level windows are one another's siblings. The pointer leads into the table itself and is
    // good only while the lock is held. The order is the one in which windows were added.
    const std::vector<HWND>* siblings = &s.topLevel;
    if (w->parent) {
        auto p = FindWindowLocked(w->parent);
        if (!p) return nullptr;
        siblings = &p->children;
    }
    auto pos = std::find(siblings->begin(), siblings->end(), hwnd);
    switch (command) {
        case GW_CHILD:
            return w->children.empty() ? nullptr : w->children.front();
        case GW_OWNER:
            return w->owner;
        case GW_HWNDFIRST:
            return siblings->empty() ? nullptr : siblings->front();
        case GW_HWNDLAST:
            return siblings->empty() ? nullptr : siblings->back();
        case GW_HWNDNEXT:
            // The end is tested first, because one step past it must not be formed.
            return pos == siblings->end() || pos + 1 == siblings->end() ? nullptr : *(pos + 1);
        case GW_HWNDPREV:
            return pos == siblings->begin() || pos == siblings->end() ? nullptr : *(pos - 1);
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

// A child answers with its parent and a popup with its owner. An overlapped window gives null even
// if it has an owner, which GetWindow with GW_OWNER would show.
HWND GetParent(HWND hwnd)
{
    auto w = LookupOrFail(hwnd);
    if (!w) return nullptr;
    if (w->style & WS_CHILD) return w->parent;
    return (w->style & WS_POPUP) ? w->owner : nullptr;
}

HWND GetAncestor(HWND hwnd, UINT flags)
{
    auto w = Lookup(hwnd);
    if (!w) return nullptr;
    switch (flags) {
        case GA_PARENT:
            return w->parent;
        case GA_ROOT:
            return TopLevelOf(hwnd);
        case GA_ROOTOWNER: {
            HWND root = TopLevelOf(hwnd);
            // Goes from owner to owner until a window has none, so a popup owned by a dialog that
            // the main window owns leads to the main window.
            for (;;) {
                auto r = Lookup(root);
                if (!r || !r->owner) return root;
                root = r->owner;
            }
        }
        default:
            return nullptr;
    }
}

// Moves the window between the lists and sets or clears WS_CHILD to match; no message is sent. The
// rectangle keeps its numbers, which from now on count from the new parent.
HWND SetParent(HWND child, HWND newParent)
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(child);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::shared_ptr<Window> np;
    if (newParent) {
        // The new parent is checked before anything is unlinked, so a failed call leaves the
        // window where it was.
        np = FindWindowLocked(newParent);
        if (!np) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    }
    HWND old = w->parent;
    if (old) {
        if (auto op = FindWindowLocked(old)) {
            auto& ch = op->children;
            ch.erase(std::remove(ch.begin(), ch.end(), child), ch.end());
        }
    } else {
        s.topLevel.erase(std::remove(s.topLevel.begin(), s.topLevel.end(), child), s.topLevel.end());
    }
    if (np) {
        w->parent = newParent;
        w->style |= WS_CHILD;
        np->children.push_back(child);
    } else {
        w->parent = nullptr;
        w->style &= ~WS_CHILD;
        s.topLevel.push_back(child);
    }
    return old;
}

// True at any depth, but a window is not its own child, and ownership does not count.
BOOL IsChild(HWND parent, HWND hwnd)
{
    if (!parent || !hwnd) return FALSE;
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    while (w && w->parent) {
        if (w->parent == parent) return TRUE;
        w = FindWindowLocked(w->parent);
    }
    return FALSE;
}

HWND GetDesktopWindow()
{
    return MakeHwnd(kDesktopWindowValue);
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId)
{
    auto w = Lookup(hwnd);
    if (w) {
        if (processId) *processId = GetCurrentProcessId();
        return w->threadId;
    }
    // Not in this process's table, so the other processes are asked. If none has the window,
    // processId is left untouched.
    DWORD tid = 0, pid = 0;
    if (!RemoteIsWindow(hwnd, &tid, &pid)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = pid;
    return tid;
}

// ---------------------------------------------------------------------------------------------
// Focus, activation
// ---------------------------------------------------------------------------------------------
HWND SetFocus(HWND hwnd)
{
    // The focus belongs to the calling thread's queue. A window that is disabled or belongs to
    // another thread is refused with null, and the focus stays where it was.
    auto q = CurrentQueue();
    HWND old = q->focus;
    if (hwnd) {
        auto w = LookupOrFail(hwnd);
        if (!w) return nullptr;
        if (w->threadId != GetCurrentThreadId()) return nullptr;
        if (w->style & WS_DISABLED) return nullptr;
    }
    if (old == hwnd) return old;
    // Stored before the messages go out, so a handler that asks for the focus already sees the new
    // window.
    q->focus = hwnd;
    if (old && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd) {
        HWND top = TopLevelOf(hwnd);
        if (top && top != q->active) {
            // Focus in another top-level window activates it, which the thread's CBT hooks are
            // told first (a dialog that sets its focus while it starts is activated this way).
            HWND previous = q->active && Lookup(q->active) ? q->active : nullptr;
            CBTACTIVATESTRUCT cbt{FALSE, previous};
            // The hook's answer is not used here; only Activate lets a hook refuse.
            CallHooks(WH_CBT, HCBT_ACTIVATE, reinterpret_cast<WPARAM>(top), reinterpret_cast<LPARAM>(&cbt));
            if (!Lookup(top)) return old;  // a hook destroyed it
        }
        if (top) {
            q->active = top;
            State& s = GetState();
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            auto tw = FindWindowLocked(top);
            // A dialog remembers which of its controls had the focus last. The dialog window
            // itself is not recorded.
            if (tw && tw->dialog && top != hwnd) tw->dialog->lastFocus = hwnd;
        }
        SendMessageW(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    }
    return old;
}

HWND GetFocus()
{
    auto q = CurrentQueue();
    // A handle whose window has gone is cleared at the next question, so callers never receive it.
    if (q->focus && !Lookup(q->focus)) q->focus = nullptr;
    return q->focus;
}

HWND GetActiveWindow()
{
    auto q = CurrentQueue();
    if (q->active && !Lookup(q->active)) q->active = nullptr;
    return q->active;
}

// A CBT hook may refuse, which leaves the old window active. Otherwise the new window is stored
// first, then the old one hears WA_INACTIVE and the new one WA_ACTIVE. Null only deactivates. The
// previous active window is returned.
HWND platform::ui::detail::Activate(HWND hwnd)
{
    auto q = CurrentQueue();
    HWND old = q->active;
    if (hwnd && !Lookup(hwnd)) return nullptr;
    if (hwnd && old != hwnd) {
        CBTACTIVATESTRUCT cbt{FALSE, old};
        if (CallHooks(WH_CBT, HCBT_ACTIVATE, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cbt)) != 0)
            return old;
        if (!Lookup(hwnd)) return old;  // a hook destroyed it
    }
    q->active = hwnd;
    if (old && old != hwnd && IsWindow(old))
        SendMessageW(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
    if (hwnd && old != hwnd) SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
    return old;
}

HWND SetActiveWindow(HWND hwnd)
{
    return Activate(hwnd);
}

HWND GetForegroundWindow()
{
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // There is one foreground window for the whole process, unlike the focus and the active
    // window, which each thread has for itself.
    if (s.foreground && !FindWindowLocked(s.foreground)) s.foreground = nullptr;
    return s.foreground;
}

BOOL SetForegroundWindow(HWND hwnd)
{
    HWND top = nullptr;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (!FindWindowLocked(hwnd)) return FALSE;
        // A child cannot be in the foreground itself, so its top-level window is taken.
        top = s.foreground = TopLevelOf(hwnd);
    }
    // Called after the lock has been released, as no outside code should run under it.
    NotifyRaised(top);
    return TRUE;
}

BOOL BringWindowToTop(HWND hwnd)
{
    return SetForegroundWindow(hwnd);
}

BOOL AttachThreadInput(DWORD, DWORD, BOOL)
{
    // Reports success without joining anything: each thread keeps its own focus and active window.
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------
static std::u16string PropKey(LPCWSTR name)
{
    // A numeric name becomes "#" and its decimal digits, so 5 gives "#5", the same key as the
    // string "#5". Null would count as a number too, which is why the callers turn it away first.
    if (IS_INTRESOURCE(name)) return u"#" + platform::U16(std::to_string(reinterpret_cast<ULONG_PTR>(name)));
    return platform::UpperCase(name);
}

BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data)
{
    if (!name) return FALSE;
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // An earlier value under the same name is replaced without being freed. A stored null reads
    // back just like a missing property.
    w->props[PropKey(name)] = data;
    return TRUE;
}

HANDLE GetPropW(HWND hwnd, LPCWSTR name)
{
    if (!name) return nullptr;
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) return nullptr;
    auto it = w->props.find(PropKey(name));
    return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemovePropW(HWND hwnd, LPCWSTR name)
{
    if (!name) return nullptr;
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) return nullptr;
    auto it = w->props.find(PropKey(name));
    if (it == w->props.end()) return nullptr;
    // The value goes back to the caller, who must release whatever it refers to; the table only
    // forgets it.
    HANDLE v = it->second;
    w->props.erase(it);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Enumeration and search
// ---------------------------------------------------------------------------------------------
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam)
{
    if (!proc) return FALSE;
    std::vector<HWND> top;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // The callback runs on this copy without the lock, so it may create or destroy windows
        // itself. New windows are not visited.
        top = s.topLevel;
    }
    for (HWND h : top) {
        // An earlier callback may have destroyed this window.
        if (!Lookup(h)) continue;
        if (!proc(h, lParam)) return FALSE;
    }
    return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam)
{
    if (!proc) return FALSE;
    if (!parent) return EnumWindows(proc, lParam);
    // The list of descendants is complete before the first callback runs, so windows moved by a
    // callback do not disturb the walk.
    for (HWND h : DescendantsOf(parent)) {
        if (!Lookup(h)) continue;
        if (!proc(h, lParam)) return FALSE;
    }
    return TRUE;
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam)
{
    if (!proc) return FALSE;
    for (HWND h : TopLevelWindows([threadId](const Window& w) { return w.threadId == threadId; })) {
        if (!proc(h, lParam)) return FALSE;
    }
    return TRUE;
}

// Searches this process under the lock first and, for top-level windows only, the other processes
// after the lock is released. The last error tells a bad parent or an unknown child class from a
// search that found nothing.
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName)
{
    bool topLevel = !parent || parent == HWND_MESSAGE;
    {
        State& s = GetState();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        std::vector<HWND> list;
        if (!topLevel) {
            auto p = FindWindowLocked(parent);
            if (!p) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            list = p->children;
        } else {
            list = s.topLevel;
        }
        std::shared_ptr<WindowClass> cls;
        bool searchable = true;
        if (className) {
            cls = FindClassLocked(className);
            // A class this process does not know may still be another process's.
            searchable = cls != nullptr;
            // For children an unknown class is an error, since the parent belongs to this process.
            // For top-level windows only the local search is skipped.
            if (!cls && !topLevel) {
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return nullptr;
            }
        }
        // The search begins after childAfter: with a and b in the list and childAfter a, b is the
        // first one tested. If childAfter is not in the list, nothing local matches.
        bool started = childAfter == nullptr;
        for (HWND h : searchable ? list : std::vector<HWND>{}) {
            if (!started) {
                started = h == childAfter;
                continue;
            }
            auto w = FindWindowLocked(h);
            if (!w) continue;
            if (cls && w->cls != cls) continue;
            // Reads the stored title directly and sends no WM_GETTEXT, which would run a window
            // procedure under the lock.
            if (windowName && w->text != windowName) continue;
            return h;
        }
    }
    // Top-level windows of the session's other processes, searched by class name and title.
    if (topLevel && (!childAfter || Lookup(childAfter)) && (!className || !IS_INTRESOURCE(className))) {
        std::u16string cls = className ? std::u16string(className) : std::u16string();
        std::u16string title = windowName ? std::u16string(windowName) : std::u16string();
        // A null pointer means that any class or any title will do, which is different from an
        // empty title. Atoms do not get this far, as their numbers mean something only in this
        // process.
        if (HWND found = RemoteFindTop(className ? &cls : nullptr, windowName ? &title : nullptr)) return found;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName)
{
    // Null has to stay null all the way down: it means no filter, while an empty title matches
    // only windows without one.
    std::u16string cls = className && !IS_INTRESOURCE(className) ? FromAnsi(className) : std::u16string();
    std::u16string title = windowName ? FromAnsi(windowName) : std::u16string();
    LPCWSTR c = !className ? nullptr : IS_INTRESOURCE(className) ? reinterpret_cast<LPCWSTR>(className) : cls.c_str();
    return FindWindowExW(parent, childAfter, c, windowName ? title.c_str() : nullptr);
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName)
{
    return FindWindowExW(nullptr, nullptr, className, windowName);
}

// ---------------------------------------------------------------------------------------------
// System answers
// ---------------------------------------------------------------------------------------------
int GetSystemMetrics(int index)
{
    // The screen has a fixed size, which must agree with the work area given by
    // SystemParametersInfoW. Unknown indexes answer 0.
    switch (index) {
        case SM_CXSCREEN:
            return 1024;
        case SM_CYSCREEN:
            return 768;
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        default:
            return 0;
    }
}

BOOL MessageBeep(UINT)
{
    return TRUE;
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID data, UINT)
{
    // The work area is the whole screen, with nothing set aside for a taskbar. Any other action
    // fails.
    if (action == SPI_GETWORKAREA && data) {
        *static_cast<RECT*>(data) = RECT{0, 0, 1024, 768};
        return TRUE;
    }
    return FALSE;
}

DWORD GetSysColor(int index)
{
    switch (index) {
        case COLOR_WINDOW:
            return RGB(255, 255, 255);
        case COLOR_BTNFACE:
            return RGB(240, 240, 240);
        case COLOR_GRAYTEXT:
            return RGB(109, 109, 109);
        default:
            // Colours not listed come out as black.
            return RGB(0, 0, 0);
    }
}

namespace {
// The position is only remembered: SetCursorPos stores it, GetCursorPos reads it back, and no
// mouse message results. Being atomic, the values can be used from several threads without the
// State lock.
std::atomic<LONG> g_cursorX{0};
std::atomic<LONG> g_cursorY{0};
}  // namespace

BOOL GetCursorPos(LPPOINT point)
{
    if (!point) return FALSE;
    point->x = g_cursorX.load();
    point->y = g_cursorY.load();
    return TRUE;
}

BOOL SetCursorPos(int x, int y)
{
    g_cursorX = x;
    g_cursorY = y;
    return TRUE;
}

void InitCommonControls() {}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*)
{
    return TRUE;
}
