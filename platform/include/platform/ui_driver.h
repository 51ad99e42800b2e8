// The UI driver: the one place where the platform asks a person something.
//
// Every top-level window that is shown, and every modal loop (dialogs, message boxes) whose queue
// runs empty, is reported to the process's driver. Two back ends exist:
//   ScriptedDriver  tests queue answers and rules, wait for windows, read back what was shown and
//                   operate the controls; a prompt that nobody answers fails at once (it is ended
//                   with 0 and reported) instead of hanging the test;
//   ConsoleDriver   a person at a terminal: the dialog is printed on standard error and answered
//                   from standard input; without a terminal every prompt is cancelled.
// The driver of a process is the one given to SetDriver, else what KR_UI_DRIVER names: "none"
// (nothing answers: code and tests operate the windows themselves), "console" or unset (the
// console driver on standard input and standard error; when KR_UI_ANSWERS names a file, it takes
// its answers from that file instead of standard input).
//
// The operations below (Press, SetText, ...) run on the window's own thread, as a person's input
// would reach it, and may be called from any thread. They refuse disabled or hidden controls.
#pragma once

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
    // A pop-up menu tracked over `owner`: the chosen command id, 0 for none.
    virtual UINT OnMenu(HMENU, HWND, const std::vector<MenuItemView>&) { return 0; }
    // The keys and clicks a person gives while a pop-up menu is open over `owner`, before choosing
    // (messages with their window and, for the mouse, their screen point in pt).
    virtual std::vector<MSG> OnMenuInput(HMENU, HWND) { return {}; }
};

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

class ConsoleDriver : public Driver {
public:
    // Reads answers from `inFd` (a terminal, else every prompt is cancelled) and writes to `outFd`.
    // With `answerFile`, `inFd` is a file of answers, one line per prompt as a person would type
    // them: each is printed after its prompt (a password as an empty line). A prompt left without
    // an answer (no terminal, the file at its end, the person's input ended) ends as its Cancel:
    // what esc does, and when that leaves it open, the answer that declines (No in a question,
    // else Cancel). A progress dialog takes an answer only when it is "c" and the dialog has shown
    // the same for kAnswerFileWaitMs: a person cancels a wait that goes nowhere.
    //
    // The terminal has one reader at a time, as a screen has one window with the keyboard: the
    // window shown last (a dialog's, whichever thread shows it, a menu's, or a wait's) takes the
    // lines typed while it is the last thing shown, whole; what asked before it waits, never
    // reading, and is shown and asked again once it is gone (a dialog keeps the keyboard from its
    // first prompt until it goes, is hidden or is ended, a menu until it is answered). A line
    // belongs to the window last shown when its first key was typed, or to none: what was typed
    // at a prompt and not ended when another window covers it is dropped, and the person types
    // again at the new one. While a prompt waits for its turn or its line, what other threads send
    // to its thread is delivered, as a modal loop does.
    ConsoleDriver(int inFd = 0, int outFd = 2, bool answerFile = false);
    ~ConsoleDriver() override;
    static constexpr DWORD kAnswerFileWaitMs = 2000;
    DWORD OnIdle(HWND window) override;
    void OnHidden(HWND window) override;
    void OnDestroyed(HWND window) override;
    UINT OnMenu(HMENU menu, HWND owner, const std::vector<MenuItemView>& items) override;

private:
    // A line taken, the input at its end, no whole line there yet, or the prompt's window left
    // (ended, hidden or destroyed by its program: nothing is to be done for it).
    enum class Got { Line, Ended, Nothing, Gone };
    // A window on the terminal's stack of prompts (defined with the driver).
    struct Asker;

    void Write(const std::string& text);
    // A line typed at the terminal (or the next line of the answer file) for `window` (null: a
    // menu) once it has the keyboard and `prompt` has written what asks for it; without `echo`
    // nothing typed shows from the prompt's first key. `prompt` is told when what it wrote before
    // was covered by another window since, so that it shows its window again.
    Got ReadLine(HWND window, std::string* line, bool echo, const std::function<void(bool again)>& prompt);
    // Waits, in the turn of `me`, for its line, for another window to cover it (Nothing) or for its
    // window to leave (Gone).
    Got AwaitLine(Asker& me, std::string* line);
    // On the thread of `me`, with no lock held: takes the wake-ups that led here, then delivers what
    // other threads sent to this thread, as a modal loop does (a thread that waits for its answer
    // never waits on this prompt's turn, and what it sends may itself show a prompt here).
    void Serve(Asker& me);
    // Waits until the terminal has input (with `terminal`) or the thread of `me` is woken since its
    // last Serve: a message sent or posted to it, or the stack of prompts changed.
    void Pause(Asker& me, bool terminal);
    // What the terminal holds now, never waiting; a line typed only in part stays for the reader
    // that gets its end. With readMutex_ held.
    Got TakeReadyLine(std::string* line);
    // The line the terminal holds now, taken only while the wait of `window` reads (WaitReads).
    Got ReadReadyLine(HWND window, std::string* line);
    // The answer file's next line when it is the "c" that cancels the wait of `window` and it has
    // the keyboard; any other line stays for the prompt it is for.
    bool TakeCancelAnswer(HWND window);
    // With readMutex_ held: the window that asks for `window` (null: none).
    std::shared_ptr<Asker> FindAsker(HWND window) const;
    // With readMutex_ held, on the thread of `window` (null: a menu): the window on the stack that
    // asks for it, put on top over what was shown when it is new; null when it is ended or hidden.
    std::shared_ptr<Asker> Enlist(HWND window);
    // With readMutex_ held, as `me` gets the keyboard: whether it was covered since it was shown
    // (`again`), and whether the line of the prompt in its turn under it is to be ended first.
    void TakeKeyboard(Asker& me, bool* again, bool* endOuterLine);
    // With readMutex_ held: the window on top is covered by one about to be shown. Returns whether
    // what was typed at it and not ended was dropped.
    bool CoverTop();
    // With readMutex_ held: whether `me` has the keyboard now (shown last, and the one that read
    // before it has stepped aside).
    bool HasKeyboard(const Asker& me) const;
    // With readMutex_ held: whether the wait `me` reads what is typed now (it has the keyboard, and
    // no other program reads a password from the terminal).
    bool WaitReads(const Asker& me) const;
    // With readMutex_ held: what was typed and not ended (a line in part, here or in the terminal)
    // reaches no one.
    void DropUnended();
    // With readMutex_ held: `window` no longer asks.
    void ForgetAsker(HWND window);
    // On the thread of `me`: whether its program closed it (a menu cancelled) while it waited.
    bool Closed(const Asker& me) const;
    // With readMutex_ held: `me` steps aside; the keyboard goes back to the one it came in over.
    void ReleaseTurn(Asker& me);
    // With readMutex_ held: every window on the stack looks again at whether it has the keyboard.
    void WakeAskers();
    bool Ready();
    bool Answerable() const;
    bool EchoOn() const;
    // What esc does: the dialog's Cancel when it has one to press, else the Esc key.
    void Escape(HWND window, const WindowView& view);
    // Ends a prompt that gets no answer as its Cancel.
    void LeaveUnanswered(HWND window, const WindowView& view);

    int in_;
    int out_;
    bool answerFile_;
    std::map<HWND, DWORD> shownAt_;  // tick count at which a window last changed
    std::mutex mutex_;
    std::map<HWND, std::string> shown_;  // what was last printed of each window
    std::map<HWND, int> cancelled_;
    std::set<HWND> askAgain_;  // prompts whose answer was refused: "> " is printed again

    // The terminal's readers, guarded by readMutex_ (taken before the window manager's own lock,
    // never held while a prompt is written or a sent message is delivered).
    std::mutex readMutex_;
    std::vector<std::shared_ptr<Asker>> askers_;  // the windows that ask, the last shown last
    std::shared_ptr<Asker> turn_;                 // the prompt that has written its prompt and reads
    std::string typed_;                           // the start of a line whose end has not come
    std::optional<std::string> peeked_;           // the answer file's next line, looked at by a wait
};

// Renders a view as the console driver prints it (numbered controls with labels and values, the
// default marked). Exposed for tests and logs.
std::string Render(const WindowView& view);
// What each answer does in the console driver, as it prints it under a dialog: Enter, esc, the
// numbers, the hotkeys and typed text, each named by the control it reaches as the dialog labels
// it. For a dialog that asks nothing (a wait), how to cancel it, if it can be.
std::string Answers(const WindowView& view);

}  // namespace platform::ui
