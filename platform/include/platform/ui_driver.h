// The UI driver: the one place where the platform asks a person something.
//
// Every top-level window that is shown, hidden, raised or destroyed, and every modal loop (dialogs,
// message boxes) whose queue runs empty, is reported to the process's driver. Two back ends exist:
//   ScriptedDriver  tests queue answers and rules, wait for windows, read back what was shown and
//                   operate the controls; a prompt that nobody answers fails at once (it is ended
//                   with 0 and reported) instead of hanging the test;
//   ConsoleDriver   a person at a terminal: the platform's keyboard and screen (see its comment).
// The driver of a process is the one given to SetDriver, else what KR_UI_DRIVER names: "none"
// (nothing answers: code and tests operate the windows themselves), "console" or unset (the
// console driver on the terminal of standard input; when KR_UI_ANSWERS names a file, it takes its
// answers from that file instead).
//
// The operations below (Press, SetText, ...) run on the window's own thread, as a person's input
// would reach it, and may be called from any thread. They refuse disabled or hidden controls.
#pragma once

#include <string.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace platform::ui {

// What a person would see of one control.
struct ControlView {
    ControlView() = default;
    ControlView(const ControlView&) = default;
    ControlView(ControlView&&) = default;
    ControlView& operator=(const ControlView&) = default;
    ControlView& operator=(ControlView&&) = default;
    // What a field held (a password too) goes with its view, even from a buffer a move left behind.
    ~ControlView()
    {
        text.resize(text.capacity());
        ::explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    }

    HWND hwnd = nullptr;
    int id = 0;
    std::u16string className;
    // "button", "default button", "check box", "radio button", "group", "text", "icon", "edit",
    // "password", "list", "combo", "list view", "tabs" (a sheet's tab strip), "progress", "other"
    std::string kind;
    std::u16string text;  // window text (for a password edit: the text itself, never shown)
    bool visible = false;
    bool enabled = false;
    int check = 0;                        // check boxes and radio buttons
    std::vector<std::u16string> items;    // lists and combo boxes; list views: cells joined by '\t'
    std::vector<int> selected;            // selected item indexes
    std::u16string icon;                  // static icons: IconName
    int position = 0, low = 0, high = 0;  // progress bars
    bool editable = false;                // combo boxes that take typed text
    std::u16string label;                 // the text of the label just before a field, if any
    bool focused = false;                 // it has the keyboard focus (a combo box's edit counts as it)
};

struct WindowView {
    HWND hwnd = nullptr;
    std::u16string caption;
    std::u16string className;
    platform::ResourceId templateId;
    HWND owner = nullptr;
    DWORD threadId = 0;
    bool visible = false;
    bool modal = false;
    bool messageBox = false;
    int defaultId = 0;
    std::vector<ControlView> controls;  // creation (template) order, the combo's edit excluded

    const ControlView* Control(int id) const;
    // Whether a person is asked something (not only told to wait with a Cancel button).
    bool IsPrompt() const;
};

// Reads a window as it is now (on its own thread). An invalid window gives an empty view.
WindowView Snapshot(HWND window);

// Operations, each refused (false) for a missing, hidden or disabled control.
bool Press(HWND button);            // a button click
bool PressId(HWND window, int id);  // the button with this id
// The tool bar's button with this command (enabled, not hidden): as a click on it.
bool PressToolbarButton(HWND toolbar, int command);
bool SetText(HWND control, std::u16string_view text);  // as typed over: edits notify the change
bool Toggle(HWND checkBox);
bool PickItem(HWND control, int index);                               // list, combo (drop-down choice), list view row
bool DoubleClickItem(HWND control, int index);                        // list box or list view
bool PressKey(HWND window, UINT virtualKey, char16_t character = 0);  // to the window's focus
// The key pressed while `modifier` (VK_SHIFT, VK_CONTROL, VK_MENU) is held down: GetKeyState
// reports the modifier down while the key's messages are handled.
bool PressKeyWith(HWND window, UINT modifier, UINT virtualKey);
bool Close(HWND window);  // the close box

class Driver {
public:
    virtual ~Driver() = default;
    virtual void OnShown(HWND) {}
    // A top-level window hidden, or a modal dialog ended by EndDialog (on any thread): it shows
    // nothing more until it is shown again (an ended dialog goes once its loop sees it).
    virtual void OnHidden(HWND) {}
    virtual void OnDestroyed(HWND) {}
    // On the window's thread, while its modal loop has nothing to do. Returns how long the loop
    // may sleep before asking again (INFINITE: until a message arrives).
    virtual DWORD OnIdle(HWND) { return INFINITE; }
    // A top-level window brought to the top (SetForegroundWindow, BringWindowToTop).
    virtual void OnRaised(HWND) {}
    // On a thread whose message loop is about to wait with nothing to do (GetMessage, WaitMessage,
    // MsgWaitForMultipleObjects), modal or not.
    virtual void OnThreadIdle() {}
    // On the window's thread, when the driver's own message to it is dispatched (a null window: one
    // posted to the thread), whatever loop dispatches it.
    virtual void OnInput(HWND) {}
    // A pop-up menu tracked over `owner`: the chosen command id, 0 for none.
    virtual UINT OnMenu(HMENU, HWND, const std::vector<MenuItemView>&) { return 0; }
    // The keys and clicks a person gives while a pop-up menu is open over `owner`, before choosing
    // (messages with their window and, for the mouse, their screen point in pt).
    virtual std::vector<MSG> OnMenuInput(HMENU, HWND) { return {}; }
    // Whether the person it stands for has a notification area whose icons they can click, so
    // that a program with nothing shown but its icon can still be reached.
    virtual bool ReachesNotificationArea() const { return true; }
};

// Whether the person (the driver) can reach a program through its notification-area icon; with no
// driver nobody is asked anything, and a program keeps its icon as it would on a desktop.
bool PersonReachesNotificationArea();

void SetDriver(std::shared_ptr<Driver> driver);  // null: no driver
void ResetDriver();                              // back to KR_UI_DRIVER
std::shared_ptr<Driver> GetDriver();

// Which windows a rule or an answer applies to; empty fields match anything.
struct Match {
    std::optional<platform::ResourceId> templateId;
    std::optional<std::u16string> caption;
    std::optional<std::u16string> className;
    HWND owner = nullptr;
    DWORD threadId = 0;
    bool messageBoxOnly = false;

    bool Matches(const WindowView& view) const;
    static Match Template(platform::ResourceId id)
    {
        Match m;
        m.templateId = std::move(id);
        return m;
    }
    static Match Caption(std::u16string caption)
    {
        Match m;
        m.caption = std::move(caption);
        return m;
    }
    static Match MessageBox()
    {
        Match m;
        m.messageBoxOnly = true;
        return m;
    }
    static Match Any() { return Match{}; }
};

class ScriptedDriver : public Driver {
public:
    // Runs on the window's thread when it is idle; it answers through the operations above.
    using Action = std::function<void(const WindowView&)>;

    // Answers taken once, in the order queued, by the first matching window that goes idle.
    void Queue(Match match, Action action);
    // Standing rules, applied every time a matching window goes idle (after queued answers).
    void Rule(Match match, Action action);
    // The test will operate matching windows itself: they are not failed for lack of an answer.
    void Expect(Match match);

    // Menu choices, taken once in the order queued; a menu with none queued is unanswered.
    using MenuAction = std::function<UINT(const std::vector<MenuItemView>&)>;
    void QueueMenu(MenuAction action);
    // Input for the next pop-up menu that opens, taken once (see TrackPopupMenu).
    void QueueMenuInput(std::vector<MSG> input);
    static MenuAction Choose(UINT id);

    // Ready-made actions.
    static Action PressButton(int id);
    static Action Steps(std::vector<Action> steps);
    static Action Type(int controlId, std::u16string text);
    static Action Check(int controlId, bool checked);
    static Action Pick(int controlId, int index);

    // Waits until a matching window is shown and, when it runs a modal loop, idle; the window is
    // not failed for lack of an answer while waited for. Null after `timeoutMs`.
    std::optional<WindowView> WaitForWindow(const Match& match, DWORD timeoutMs = 10000);
    // Waits until `window` is gone.
    bool WaitGone(HWND window, DWORD timeoutMs = 10000);

    // One line per event: "shown", "idle", "action", "unanswered", "destroyed" with the window's
    // caption, template id and controls as they were.
    std::vector<std::string> Transcript() const;
    // Descriptions of the prompts nobody answered (each was ended with 0).
    std::vector<std::string> Unanswered() const;
    // Called (on the window's thread) for every unanswered prompt, e.g. to fail the test.
    void OnUnanswered(std::function<void(const std::string&)> handler);

    void OnShown(HWND window) override;
    void OnDestroyed(HWND window) override;
    DWORD OnIdle(HWND window) override;
    UINT OnMenu(HMENU menu, HWND owner, const std::vector<MenuItemView>& items) override;
    std::vector<MSG> OnMenuInput(HMENU menu, HWND owner) override;

private:
    struct Entry {
        Match match;
        Action action;
    };
    struct Seen {
        WindowView view;
        bool idle = false;
        std::string lastTranscribed;
    };
    void Log(std::string line);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> queued_;
    std::vector<MenuAction> menus_;
    std::vector<std::vector<MSG>> menuInputs_;
    std::vector<Entry> rules_;
    std::vector<Match> expected_;
    std::vector<Match> waiting_;
    std::map<HWND, Seen> seen_;
    std::vector<std::string> transcript_;
    std::vector<std::string> unanswered_;
    std::function<void(const std::string&)> onUnanswered_;
};

// The console back end is the platform's keyboard and screen on a terminal. Its windows are the
// process's dialogs that are shown (modal or not, message boxes, property sheets, waits) and its
// pop-up menus, one above the other in the order they were shown, an owned window always above its
// owner: the last one is the one on the screen. It is printed (its title, texts, labelled fields
// with their values, numbered buttons and a line saying what each answer does) by its own thread,
// when it comes on top and whenever it changes there; a window under it is printed again once it is
// on top again.
//
// One reader (a thread of the driver's own) owns the terminal while a window is on it, and hands
// each line to the window that was on top, printed, when the line's first key was typed: as a
// message to that window's thread, which handles it in whatever message loop it waits in (a dialog
// waits in its thread's message loop, never on the terminal, serving posted, sent and timer
// messages alike). A line typed before the window on top was printed, or at a window that was
// covered, hidden or ended before the line was handled, is nobody's: it is dropped, with a line that
// says so. While a prompt or a menu is on top the terminal hands over each key and the reader echoes
// it itself by the rule of the window that takes the line: nothing of a password, whatever is shown
// over it meanwhile. A wait (a dialog that asks nothing but to be cancelled with "c") leaves the
// terminal in the mode it was found in, so that another program may read its own prompt there (a
// browser's sign-in): the reader reads only while no such program holds the terminal. The terminal
// is given back as it was when nothing is on it, at an interrupt and at Ctrl-Z; after `fg` the window
// on top is printed again and its line goes on.
//
// Without a terminal every prompt is left as its Cancel (once said on standard error, with how to
// give answers). With `answerFile`, `inFd` is a file of answers, one line per prompt as a person
// would type them: each is printed after its prompt (a password as an empty line), and a wait
// takes one only when it is "c" and the wait has shown the same for kAnswerFileWaitMs. A prompt
// left without an answer (no terminal, the file at its end, the person's input ended) ends as its
// Cancel: what esc does, and when that leaves it open, the answer that declines (No in a question,
// else Cancel).
class ConsoleDriver : public Driver {
public:
    // A window property (any non-null value) of a wait that only a person's press ends, as a wait
    // whose button is enabled once something the person does elsewhere is done (a sign-in in the
    // browser): when the answers file has run out at such a wait, it ends as cancelled, as a prompt
    // left without an answer does, rather than waiting for a press nobody is left to make. A wait
    // without it (a progress wait, which its work ends) waits on.
    static constexpr char16_t kWaitsForAPersonProp[] = u"KrWaitsForAPerson";

    // Reads the person's keys from `inFd` (a terminal) and writes to `outFd`.
    ConsoleDriver(int inFd = 0, int outFd = 2, bool answerFile = false);
    ~ConsoleDriver() override;
    ConsoleDriver(const ConsoleDriver&) = delete;
    ConsoleDriver& operator=(const ConsoleDriver&) = delete;
    static constexpr DWORD kAnswerFileWaitMs = 2000;

    void OnShown(HWND window) override;
    void OnHidden(HWND window) override;
    void OnDestroyed(HWND window) override;
    void OnRaised(HWND window) override;
    DWORD OnIdle(HWND window) override;
    void OnThreadIdle() override;
    void OnInput(HWND window) override;
    UINT OnMenu(HMENU menu, HWND owner, const std::vector<MenuItemView>& items) override;
    // A terminal shows no notification area: a person reaches only the windows printed on it.
    bool ReachesNotificationArea() const override { return false; }
    // How many keys the reader has taken from the terminal so far: a test that types a key, and must
    // know it was read before it goes on, waits for this to grow.
    std::size_t KeysTaken() const;
    // How many times a window was printed (or held back while a program this one started held the
    // terminal): a test that changes a window waits for this to grow.
    std::size_t Prints() const;
    // How many times the reader stood off the terminal for a program this one started: a test that
    // must know the reader saw a lend begin before it lets that program end waits for this to grow.
    std::size_t Lends() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Renders a view as the console driver prints it (numbered controls with labels and values, the
// default marked). Exposed for tests and logs.
std::string Render(const WindowView& view);
// What each answer does in the console driver, as it prints it under a dialog: Enter, esc, the
// numbers, the hotkeys and typed text, each named by the control it reaches as the dialog labels
// it. For a dialog that asks nothing (a wait), how to cancel it, if it can be.
std::string Answers(const WindowView& view);

}  // namespace platform::ui
