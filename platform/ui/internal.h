// Shared state of the window manager: the window table, classes and per-thread queues.
//
// Locking: one recursive mutex (State().mutex) guards the window table, the classes and every
// field of every window; each queue has its own mutex for its messages, taken after the state
// mutex when both are needed. No window procedure, hook or driver call ever runs with either
// held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/resources.h"
#include "platform/ui.h"

namespace platform::ui::detail {

// The system's control classes. From WM_USER up to WM_APP a message is the class's own: the
// controls' (some of which carry pointers) to these, the application's to every other class.
enum class ControlKind : std::uint32_t {
    None,
    Button,
    Static,
    Edit,
    ListBox,
    ComboBox,
    RichEdit,
    ListView,
    Tab,
    Progress,
    Toolbar,
    Tooltip,
};

// Whether `message`, from WM_USER up to WM_APP, may carry a pointer when a control of this kind
// receives it: every one does but the messages known to carry plain values (false outside that
// range and for ControlKind::None).
bool ControlMessageCarriesPointer(ControlKind kind, UINT message);

struct WindowClass {
    std::u16string name;
    std::u16string key;  // upper-cased name
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    bool ansi = false;
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    bool system = false;
    ControlKind control = ControlKind::None;
    int windows = 0;
};

// State a system control keeps beside the window.
struct ControlData {
    virtual ~ControlData() = default;
};

struct DialogData {
    DLGPROC proc = nullptr;
    ResourceId templateId;
    HINSTANCE instance = nullptr;
    bool modal = false;
    bool looping = false;  // a modal loop runs for it now
    bool ended = false;
    INT_PTR result = 0;
    int defId = IDOK;
    HWND lastFocus = nullptr;
};

// Wipes what a text held, in the whole of its buffer (a move leaves a short text's bytes behind), and
// empties it.
void WipeText(std::u16string& text);
void WipeText(std::string& text);

struct Window {
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // Its text may be a password's.
    ~Window() { WipeText(text); }

    DWORD handle = 0;
    std::shared_ptr<WindowClass> cls;
    DWORD threadId = 0;
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    WNDPROC proc = nullptr;
    bool ansi = false;
    std::vector<BYTE> extra;
    HWND parent = nullptr;  // WS_CHILD windows
    HWND owner = nullptr;   // top-level windows
    std::vector<HWND> children;
    RECT rect{};  // relative to the parent's client area (screen for top-level windows)
    std::map<std::u16string, HANDLE> props;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    HFONT font = nullptr;
    std::unique_ptr<ControlData> control;
    std::unique_ptr<DialogData> dialog;
    bool destroying = false;
};

struct SentItem {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool ansi = false;
    std::function<void()> call;  // a handed-over call instead of a message
    // Guarded by the sender's queue mutex (or the item's own when there is no sender).
    LRESULT result = 0;
    bool done = false;
    bool abandoned = false;
    bool ran = false;
    std::shared_ptr<struct ThreadQueue> sender;  // null: nobody waits
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    TIMERPROC proc = nullptr;
    ULONGLONG due = 0;
};

struct ThreadQueue {
    DWORD threadId = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentItem>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    bool alive = true;
    ULONGLONG wakeups = 0;  // bumped on every change, so a waiter can tell
    // Readable after every change once made (WakeFd), for a waiter that also waits on descriptors.
    int wakeFd = -1;
    // Touched only by the owning thread.
    HWND focus = nullptr;
    HWND active = nullptr;
    std::vector<std::shared_ptr<SentItem>> inSend;
    int modalDepth = 0;
    DWORD messageTime = 0;

    ThreadQueue() = default;
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;
    ~ThreadQueue();

    // Marks a change and wakes every waiter; the caller holds `mutex`.
    void Notify()
    {
        ++wakeups;
        cv.notify_all();
        if (wakeFd >= 0) SignalWakeFd();
    }

private:
    void SignalWakeFd();
};

struct State {
    std::recursive_mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // creation order
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;
    ATOM nextAtom = 0xC000;
    std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> queues;
    HWND foreground = nullptr;
    std::map<WNDPROC, bool> procForms;  // procedures set as window longs: true for the A form
};
State& GetState();

inline DWORD HandleValue(HWND hwnd)
{
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(hwnd));
}
// The desktop window's value lies below kHandleBase, where no window's value ever is.
inline constexpr DWORD kDesktopWindowValue = 0x10;
inline bool IsDesktopHandle(HWND hwnd)
{
    return reinterpret_cast<ULONG_PTR>(hwnd) == kDesktopWindowValue;
}

inline HWND MakeHwnd(DWORD value)
{
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value));
}

// Looks a window of this process up (state mutex must be held by the caller for the pointer's
// fields; the shared pointer keeps the object alive).
std::shared_ptr<Window> FindWindowLocked(HWND hwnd);
std::shared_ptr<Window> Lookup(HWND hwnd);  // takes the mutex itself
// As Lookup; an unknown handle also sets ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> LookupOrFail(HWND hwnd);
std::u16string ClassKey(std::u16string_view name);
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name);

// Queues.
std::shared_ptr<ThreadQueue> CurrentQueue();  // created when missing
std::shared_ptr<ThreadQueue> QueueOf(DWORD threadId);
void Wake(ThreadQueue& queue);
void WakeAll();
// A descriptor of `queue` (made on first use, kept while the queue lives) that polls readable after
// every change of the queue from then on: a message posted or sent to it, a Wake. Reading it
// (DrainWakeFd) before looking at what one waits for loses no wake-up.
int WakeFd(ThreadQueue& queue);
void DrainWakeFd(int fd);
// Calls the window procedure on this thread, converting text messages between the A and W forms
// when the caller's form and the procedure's differ.
LRESULT Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool senderAnsi);
LRESULT CallProc(WNDPROC proc, bool procAnsi, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool senderAnsi);
// Serves every pending sent message and handed-over call of this thread's queue.
bool ServeSent(ThreadQueue& queue);
// Whether a sent message or handed-over call waits in `queue`.
bool HasSent(ThreadQueue& queue);
// Serves what was sent to this thread; when nothing was, waits until its queue changes (a message
// posted or sent, a wake-up) or a timer is due. A loop of its own (a menu's) calls it between looks.
void WaitQueueChange();
void RemoveTimersOf(HWND hwnd);

// Windows.
HWND CreateWindowInternal(DWORD exStyle, const std::u16string& className, const std::u16string& title, DWORD style,
                          int x, int y, int cx, int cy, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param,
                          bool ansi, std::unique_ptr<DialogData> dialog);
void DestroyThreadWindows(DWORD threadId);
HWND TopLevelOf(HWND hwnd);
// Top-level windows of this process in creation order: all of them, or those `keep` accepts
// (called with the state mutex held).
std::vector<HWND> TopLevelWindows(const std::function<bool(const Window&)>& keep = nullptr);
std::vector<HWND> ChildrenOf(HWND hwnd);     // direct children, creation order
std::vector<HWND> DescendantsOf(HWND hwnd);  // depth first, creation order
void RegisterSystemClasses();

// Session: handle values unique among the processes of the session.
DWORD AllocateHandleValue();
// Cross-process delivery for a handle not in this process. Returns false when the window does
// not exist anywhere (ERROR_INVALID_WINDOW_HANDLE is then set).
bool RemoteIsWindow(HWND hwnd, DWORD* threadId, DWORD* processId);
bool RemotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout, DWORD_PTR* result);
void RemoteBroadcast(UINT message, WPARAM wParam, LPARAM lParam, bool post, UINT flags, UINT timeout);
// The first top-level window of another process with this class name and/or title (null: any).
HWND RemoteFindTop(const std::u16string* className, const std::u16string* title);
void StartListener();  // this process answers other processes once it has top-level windows

// Hooks: runs the chain of `type` of this thread (after taking up the hooks other processes set
// on it) and returns the newest hook's answer; 0 when the thread has none.
LRESULT CallHooks(int type, int code, WPARAM wParam, LPARAM lParam);
// Makes `hwnd` the active window of this thread when its CBT hooks let it (HCBT_ACTIVATE):
// WM_ACTIVATE to the window losing activation, then to `hwnd`. Returns the previous one.
HWND Activate(HWND hwnd);
// Records, once per process, that its main thread waits for messages with an empty queue.
void NoteInputIdle();
// A WM_CANCELMODE is delivered on this thread: a menu loop running here closes.
void NoteCancelMode();
// Whether the innermost menu loop of this thread was closed by a WM_CANCELMODE.
bool MenuCancelled();

// Driver notifications (ui_driver.cpp).
void NotifyShown(HWND hwnd);
// A top-level window hidden, or a modal dialog ended (its loop takes it away once it sees that).
void NotifyHidden(HWND hwnd);
void NotifyDestroyed(HWND hwnd);
// Called by a modal loop when its queue is empty; returns how long the loop may sleep before
// calling again (INFINITE: until a message arrives).
DWORD NotifyIdle(HWND dialog);
// A top-level window brought to the top.
void NotifyRaised(HWND hwnd);
// A thread's message loop is about to wait with nothing to do.
void NotifyThreadIdle();
// The driver's own message (kDriverInputMessage) dispatched on this thread; hwnd null: to the thread.
void NotifyInput(HWND hwnd);
// How deep this thread is in what its message loops called: a window procedure or timer called
// for a message taken from the queue, or a dialog's key handled, counts one while it runs. A loop
// that waits inside such a call (a button's work that serves messages meanwhile) is deeper than the
// loop that took the message.
int DispatchDepth();
class DispatchScope {
public:
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};
// The message the driver posts to a window's thread (or, with no window, to a thread) to have it take
// what was typed at it; whatever loop dispatches it hands it to the driver.
inline constexpr UINT kDriverInputMessage = 0x03F0;

// Dialogs (dialog.cpp). A template with WS_CHILD makes a child dialog of `owner` (a property
// sheet's page); otherwise the dialog is owned by the owner's top-level window.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& t, const ResourceId& templateId, HWND owner,
                              DLGPROC proc, LPARAM initParam, bool modal);
INT_PTR RunModal(HINSTANCE instance, const DialogTemplate& t, const ResourceId& templateId, HWND owner, DLGPROC proc,
                 LPARAM initParam);
const DialogTemplate* FindTemplate(HINSTANCE instance, LPCWSTR name, std::shared_ptr<const ResourceTable>* keep,
                                   ResourceId* id);

// Text helpers.
std::u16string FromAnsi(const char* s);
std::string ToAnsi(std::u16string_view s);
// Copies `text` into a caller's buffer of `size` characters (at least one), cut to fit and
// terminated; returns the characters copied.
std::size_t CopyToBuffer(std::u16string_view text, char16_t* buffer, std::size_t size);
std::size_t CopyToBuffer(std::string_view text, char* buffer, std::size_t size);

}  // namespace platform::ui::detail
