// The console back end of the UI driver: the platform's keyboard and screen on a terminal.
//
// Windows are on a stack, the one shown last on top (an owned window above its owner). One reader
// thread owns the terminal while a window is on it: it takes each key, decides its echo by the rule
// of the window the line is for, and hands each whole line to that window's thread as a message.
// Everything a window does (printing itself, handling its line) runs on its own thread, from its
// message loop; no window's thread ever waits on the terminal.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core_line.h"
#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "platform/ui_driver.h"
#include "ui/driver_internal.h"
#include "ui/internal.h"

namespace platform::ui {

using namespace detail;

namespace {

// What the next line typed at a window answers: its own prompt, or what goes into one of its fields.
enum class Asks { Main, Text, Item };

constexpr unsigned kBusy = ~0u;

struct Line {
    platform::SecretText text;
    bool ended = false;  // Ctrl-D at its start, or the input's end: the prompt is left unanswered
    // The question of its window it was typed at (kBusy: typed while the window was busy with the
    // line before, before it asked again).
    unsigned askedAt = kBusy;
    bool escape = false;   // the Escape key alone
    bool chooses = false;  // begun with Tab: a control's number or hotkey, never a field's text
    // A key of the box's own, typed before anything of a line: an arrow or Tab (with Shift), handed
    // to the box as that key, in turn with the lines typed at it.
    UINT key = 0;
    bool shift = false;
};

Line LineOf(std::string text, bool ended)
{
    Line line{platform::SecretText(text), ended};
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    return line;
}

bool IsNumber(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `owner` is `window` or one of the windows that own it.
bool IsOrIsOwnedBy(HWND window, HWND owner)
{
    for (HWND o = window; o; o = GetWindow(o, GW_OWNER))
        if (o == owner) return true;
    return false;
}

}  // namespace

// One window on the terminal: a dialog of this process that is shown, or a pop-up menu.
struct Entry {
    HWND window = nullptr;  // null: a menu
    DWORD thread = 0;
    HWND owner = nullptr;  // a menu's: the top-level window it is tracked over
    std::string caption;
    // Printed since it last came on top. A line is its only when its first key came after that.
    bool printed = false;
    // Its prompt is printed and it waits for a line, so the rule for echoing that line is known.
    bool asking = false;
    bool secret = false;     // the line it asks for shows nothing
    bool wait = false;       // asks nothing but "c"
    unsigned askGen = 0;     // counts the questions it asked (a prompt's line printed anew)
    std::string shownText;   // what was last printed of it, its prompt's line apart
    std::string promptLine;  // the line that asks: "> ", "new text for ...: "
    bool askAgain = false;   // an answer was refused: its prompt's line is printed again
    std::string hotkeys;     // its hotkey letters as last printed, in capitals: Alt and one presses it
    Asks asks = Asks::Main;
    HWND field = nullptr;  // the field a Text or Item answer goes into
    std::string fieldAsk;  // how that is asked
    bool fieldSecret = false;
    std::deque<Line> inbox;  // lines typed at it, not handled yet
    bool handling = false;
    // How deep its thread was in its loops when it took its last line (-1: none yet): a loop deeper
    // than that runs inside what the line did (a button's work that waits serving messages), which
    // is not the window asking again.
    int answeredAt = -1;
    // On its thread: busy with what its last line did.
    bool Busy() const { return answeredAt >= 0 && DispatchDepth() > answeredAt; }
    bool gone = false;  // hidden, ended or destroyed: off the terminal
    DWORD changedAt = 0;
    int left = 0;  // times it was left unanswered
    // A menu's.
    std::vector<MenuItemView> items;
};

struct ConsoleDriver::State {
    int in = 0;
    int out = 2;
    // The reader's own way in to the terminal, that never waits: what another program reads from the
    // same terminal between a look and a read is never waited for (a key typed next would be taken
    // from it). `in` itself where the terminal cannot be opened again.
    int keys = -1;
    bool answerFile = false;
    bool terminal = false;  // a person types at `in`

    // The output: taken before `mutex` when both are held, never while a window's code runs.
    std::mutex outMutex;
    bool atLineStart = true;

    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> stack;  // the last shown last
    // The line being typed.
    struct Typing {
        bool started = false;
        std::weak_ptr<Entry> target;
        bool owned = false;   // typed at a window on top and printed
        std::string caption;  // that window's
        std::string why;      // why it is nobody's
        platform::LineEditor editor;
        std::size_t echoed = 0;  // the bytes of it shown
        bool escShown = false;   // "esc" shows after its prompt: the Escape key alone, what Enter does
        unsigned askedAt = kBusy;
        platform::SecretText sequence;  // the keys of the escape sequence being read, from its ESC
        bool alt = false;               // ended by Alt and a hotkey letter: that hotkey, never a field's text
        bool leftSaid = false;          // said not taken when no window was left
    } typing;
    // An ESC read last with nothing after it yet: the Escape key alone unless a key comes by then.
    std::chrono::steady_clock::time_point sequenceEnds;
    bool inputEnded = false;
    bool noTerminalSaid = false;
    bool echoByReader = false;  // the terminal hands over each key: the reader echoes it
    // The keys that edit a line, as the terminal's settings name them.
    platform::LineKeys lineKeys;
    std::size_t keysTaken = 0;
    std::size_t prints = 0;  // windows printed, or held back while another program held the terminal
    std::size_t lends = 0;   // lends the reader stood off for

    // The reader.
    enum class Mode { None, Found, Keys };
    std::thread reader;
    int wake[2] = {-1, -1};
    bool stopping = false;
    // The terminal's mode, taken before the other locks.
    std::mutex modeMutex;
    Mode mode = Mode::None;
    bool applied = true;
    // A program this one started holds the terminal: nothing is read, written or set meanwhile.
    bool standingOff = false;
    // Given back by that program: the mode goes on whatever the terminal is in now.
    bool reclaim = false;
    // The window on top, printed, when that program took the terminal: what is typed once it is done
    // (as it may have said to: "type c and Enter") is that window's while it is still on top.
    std::weak_ptr<Entry> topAtLend;
    // The lends begun when the reader last looked, and the window on top, printed, then: a lend that
    // came and went between two looks is found by the count, and began over that window.
    std::uint64_t lendsSeen = 0;
    std::weak_ptr<Entry> topAtLook;
    std::optional<platform::TerminalHold> hold;

    // The answers file.
    std::string answersRead;  // read from the file, not taken yet
    bool answersEnded = false;

    ~State() { Stop(); }

    // ---- output -----------------------------------------------------------------------------
    // With outMutex held. Nothing is written while a program this one started holds the terminal: the
    // window on top is printed again once it is given back.
    void WriteLocked(const std::string& text)
    {
        std::optional<platform::TerminalUse> use;
        if (terminal) {
            use.emplace();
            if (use->Lent()) return;
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(out, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
        if (!text.empty()) atLineStart = text.back() == '\n';
    }
    void Write(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(outMutex);
        WriteLocked(text);
    }
    // A line of its own, whatever was written before it; then the prompt of the window on top again,
    // with what is typed of its line.
    void Say(const std::string& line)
    {
        std::lock_guard<std::mutex> outLock(outMutex);
        std::lock_guard<std::mutex> lock(mutex);
        WriteLocked((atLineStart ? "" : "\n") + line + "\n");
        ReaskLocked();
    }

    // ---- the stack ----------------------------------------------------------------------------
    std::shared_ptr<Entry> Top() const { return stack.empty() ? nullptr : stack.back(); }

    std::shared_ptr<Entry> Find(HWND window) const
    {
        for (const auto& e : stack)
            if (e->window == window) return e;
        return nullptr;
    }

    // With `mutex` held: what one took from the stack or the screen may leave a line of notice.
    std::vector<std::string> notices;

    void DropInbox(Entry& e, const std::string& why)
    {
        if (e.inbox.empty()) return;
        const std::size_t n = e.inbox.size();
        for (Line& l : e.inbox) l.text.Clear();
        e.inbox.clear();
        notices.push_back("(" + std::string(n == 1 ? "a line" : std::to_string(n) + " lines") + " typed at \"" +
                          e.caption + "\" not taken: " + why + ")");
    }

    bool OwnedBy(const Entry& e, HWND owner) const
    {
        if (!owner) return false;
        // A menu is tracked over its owner, so it counts as owned by that window too.
        return IsOrIsOwnedBy(e.window ? GetWindow(e.window, GW_OWNER) : e.owner, owner);
    }

    // With `mutex` held: `e` goes on top, and every window it owns above it.
    void PutOnTop(const std::shared_ptr<Entry>& e)
    {
        std::vector<std::shared_ptr<Entry>> owned;
        std::vector<std::shared_ptr<Entry>> rest;
        for (const auto& x : stack) {
            if (x == e) continue;
            (e->window && OwnedBy(*x, e->window) ? owned : rest).push_back(x);
        }
        rest.push_back(e);
        rest.insert(rest.end(), owned.begin(), owned.end());
        stack = std::move(rest);
    }

    // With `mutex` held, after the stack changed from `before` on top: the window covered leaves the
    // screen (what was typed at it and not handled goes), the one on top now is printed again.
    void TopChanged(const std::shared_ptr<Entry>& before)
    {
        const std::shared_ptr<Entry> now = Top();
        if (now == before) return;
        if (before && !before->gone) {
            before->printed = false;
            before->asking = false;
            DropInbox(*before, "\"" + (now ? now->caption : std::string()) + "\" was shown over it");
        }
        if (now) {
            now->printed = false;
            now->asking = false;
            Post(*now);
        }
        WakeReader();
    }

    // With `mutex` held: `e` leaves the terminal.
    void Leave(const std::shared_ptr<Entry>& e)
    {
        const std::shared_ptr<Entry> before = Top();
        e->gone = true;
        DropInbox(*e, "it had gone");
        // What was typed at it and not ended goes on unseen to its line's end, and is nobody's: the
        // window shown next never takes the rest of a line begun before it showed.
        stack.erase(std::find(stack.begin(), stack.end(), e));
        TopChanged(before);
    }

    void Remove(HWND window)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto e = Find(window);
            if (!e) return;
            Leave(e);
        }
        SayNotices();
    }

    void SayNotices()
    {
        std::vector<std::string> said;
        {
            std::lock_guard<std::mutex> lock(mutex);
            said.swap(notices);
        }
        for (const std::string& n : said) Say(n);
    }

    // With `mutex` held: has the window's thread take what there is for it.
    static void Post(const Entry& e)
    {
        if (e.window)
            PostMessageW(e.window, kDriverInputMessage, 0, 0);
        else
            PostThreadMessageW(e.thread, kDriverInputMessage, 0, 0);
    }

    // ---- the typed line ---------------------------------------------------------------------
    // With both locks held: whether the line typed may be shown now, as the window it is for shows it.
    // A wait takes only "c", and shows it only once its Enter says the line is that: until then it may
    // be the first letter of a password typed ahead of a sign-in.
    bool EchoAllowed() const
    {
        if (!typing.started || !typing.owned) return false;
        const auto target = typing.target.lock();
        if (target && target->wait) return false;
        return echoByReader && target && !target->gone && target == Top() && target->asking && !target->secret;
    }

    // With both locks held: "esc" after the prompt while the line is the Escape key alone, so that
    // what Enter will do shows at once; taken off the screen by the next key.
    void ShowEscape()
    {
        const auto target = typing.target.lock();
        const bool want = typing.started && typing.owned && typing.editor.EscapeAlone() &&
                          typing.editor.Text().empty() && !typing.editor.InSequence() && echoByReader && target &&
                          !target->gone && target == Top() && target->asking && !target->wait;
        if (typing.escShown && !want) {
            WriteLocked("\b\b\b   \b\b\b");
            typing.escShown = false;
        } else if (!typing.escShown && want) {
            WriteLocked("esc");
            typing.escShown = true;
        }
    }

    // With both locks held: shows what is typed of the line and not shown yet, where it may be.
    void CatchUpEcho()
    {
        ShowEscape();
        const platform::SecretText& text = typing.editor.Text();
        if (!EchoAllowed() || typing.echoed >= text.size()) return;
        WriteLocked(platform::LineEditor::Shown(text.View().substr(typing.echoed)));
        typing.echoed = text.size();
    }

    // With both locks held: the prompt's line of the window on top again, after a line of notice,
    // with what is typed of the next line.
    void ReaskLocked()
    {
        const auto top = Top();
        if (!top || !top->printed || !top->asking || top->promptLine.empty()) return;
        WriteLocked(top->promptLine);
        if (typing.started && typing.target.lock() == top) typing.echoed = 0;
        typing.escShown = false;
        CatchUpEcho();
    }

    // What was on the screen when keys were read: the window on top, and whether it was printed.
    struct Seen {
        std::weak_ptr<Entry> top;
        bool printed = false;
        bool asking = false;
        bool secret = false;
        unsigned askGen = 0;
    };
    Seen Look() const
    {
        const auto top = Top();
        if (!top) return Seen{};
        return Seen{top, top->printed, top->asking, top->secret, top->askGen};
    }

    // The reader, with both locks held: a line whose first key came when `seen` was on the screen.
    void StartLine(const Seen& seen)
    {
        typing = Typing{};
        typing.started = true;
        typing.editor = platform::LineEditor(lineKeys);
        const auto top = seen.top.lock();
        if (top && seen.printed) {
            typing.target = top;
            typing.owned = true;
            typing.caption = top->caption;
            typing.askedAt = seen.asking ? seen.askGen : kBusy;
        } else {
            typing.why = top ? "typed before \"" + top->caption + "\" was shown" : "typed while nothing asked";
        }
    }

    // The reader, with both locks held.
    void EndLine(bool ended)
    {
        const auto target = typing.target.lock();
        const bool onTop = typing.owned && target && !target->gone && target == Top() && target->printed;
        // A wait's line shows at its Enter, when it is its Cancel key.
        if (onTop && target->asking && target->wait && echoByReader) {
            const std::string_view text = typing.editor.Text().View();
            if (text == "c" || text == "C") WriteLocked(std::string(text));
        }
        // The Enter that did not show ends the prompt's line.
        if ((onTop && target->asking) || typing.echoed > 0) WriteLocked("\n");
        std::string why;
        if (!typing.owned)
            why = typing.why;
        else if (!target || target->gone)
            why = "it had gone";
        else if (target != Top())
            why = "\"" + (Top() ? Top()->caption : std::string()) + "\" was shown over it";
        if (why.empty()) {
            const bool escape = typing.editor.EscapeAlone() && typing.editor.Text().empty();
            const bool chooses = typing.editor.Tabbed() || typing.alt;
            target->inbox.push_back(Line{typing.editor.Take(), ended, typing.askedAt, escape, chooses});
            // Busy with it: the next line's echo waits for what it asks next.
            target->asking = false;
            Post(*target);
        } else {
            WriteLocked((atLineStart ? "" : "\n") + std::string("(") + (ended ? "the end of input" : "a line") +
                        (typing.owned ? " typed at \"" + typing.caption + "\"" : std::string()) + " not taken: " + why +
                        ")\n");
        }
        WipeSequence();
        typing = Typing{};
        if (!why.empty()) {
            const auto top = Top();
            if (top && top->printed && top->asking && !top->promptLine.empty()) WriteLocked(top->promptLine);
        }
    }

    void WipeSequence() { typing.sequence.Clear(); }

    // The reader, with both locks held: the box the line is typed at, where a key of its own (an
    // arrow, Tab, Alt and a hotkey) does what it does in a box: on top, printed, asking its own line.
    std::shared_ptr<Entry> BoxTypedAt() const
    {
        const auto target = typing.target.lock();
        if (!typing.owned || !target || target->gone || !target->window || target->wait || target != Top() ||
            !target->printed || target->asks != Asks::Main)
            return nullptr;
        return target;
    }

    // The reader, with both locks held: an arrow or Tab typed before anything of a line goes to the
    // box as that key, in turn with the lines typed at it (the box moves its focus, and is shown
    // again with the button Enter then presses).
    bool BoxKey(UINT vk, bool shift)
    {
        const auto box = BoxTypedAt();
        if (!box) return false;
        Line key{};
        key.askedAt = typing.askedAt;
        key.key = vk;
        key.shift = shift;
        box->inbox.push_back(std::move(key));
        Post(*box);
        return true;
    }

    // The reader, with both locks held: a whole escape sequence typed before anything of the line.
    // Whether it was a key of the box's own, and taken as that.
    bool SequenceAtBox(std::string_view keys)
    {
        // An arrow (normal or application mode), or Shift+Tab.
        static const struct {
            const char* keys;
            UINT vk;
            bool shift;
        } named[] = {{"\x1b[A", VK_UP, false},   {"\x1bOA", VK_UP, false},    {"\x1b[B", VK_DOWN, false},
                     {"\x1bOB", VK_DOWN, false}, {"\x1b[C", VK_RIGHT, false}, {"\x1bOC", VK_RIGHT, false},
                     {"\x1b[D", VK_LEFT, false}, {"\x1bOD", VK_LEFT, false},  {"\x1b[Z", VK_TAB, true}};
        for (const auto& k : named) {
            if (keys != k.keys) continue;
            if (!BoxKey(k.vk, k.shift)) return false;
            // Nothing of a line is typed: what showed of it ("esc") goes, and the next key begins one.
            typing.editor.Clear();
            ShowEscape();
            typing = Typing{};
            return true;
        }
        // Alt and a letter that is a hotkey of the box (never where a password is typed): the hotkey,
        // pressed at once, as it is in a box; the letter shows as it is taken.
        const auto box = BoxTypedAt();
        if (!box || box->secret || keys.size() != 2 || keys[0] != '\x1b') return false;
        const unsigned char letter = static_cast<unsigned char>(keys[1]);
        if (!std::isalpha(letter) || typing.editor.Text().View() != keys.substr(1) ||
            box->hotkeys.find(static_cast<char>(std::toupper(letter))) == std::string::npos)
            return false;
        CatchUpEcho();
        typing.alt = true;
        EndLine(false);
        return true;
    }

    // The reader, with both locks held: one key, typed when `seen` was on the screen, edited as the
    // terminal edits a line.
    void Key(unsigned char c, const Seen& seen)
    {
        if (!typing.started) StartLine(seen);
        // Nothing of the line typed before this key: where a box takes a key of its own.
        const bool blank = typing.editor.Text().empty();
        if (typing.editor.InSequence() || c == 0x1b) typing.sequence.Append(static_cast<char>(c));
        std::string erased;
        const platform::LineEditor::Outcome outcome = typing.editor.Key(c, typing.echoed, &erased);
        if (outcome != platform::LineEditor::Outcome::Taken) {
            WipeSequence();
            // What the Enter ended shows first (Alt and `O` before it).
            if (outcome == platform::LineEditor::Outcome::Enter) CatchUpEcho();
            EndLine(outcome == platform::LineEditor::Outcome::Ended);
            return;
        }
        if (!erased.empty()) WriteLocked(erased);
        typing.echoed = std::min(typing.echoed, typing.editor.Text().size());
        if (!typing.editor.InSequence()) {
            if (!typing.sequence.empty()) {
                const platform::SecretText keys = std::move(typing.sequence);
                if (blank && SequenceAtBox(keys.View())) return;
            } else if (c == '\t' && blank && typing.editor.Text().empty()) {
                // Tab moves the focus, and still says the rest of the line chooses a control.
                BoxKey(VK_TAB, false);
            }
        }
        CatchUpEcho();
    }

    // The reader, with both locks held: the input ended at the start of a line (a line-at-a-time
    // terminal's end-of-input key).
    void EndOfInputKey(const Seen& seen)
    {
        if (!typing.started) StartLine(seen);
        if (typing.editor.Text().empty()) EndLine(true);
    }

    // ---- the reader ---------------------------------------------------------------------------
    void StartReader()
    {
        if (!terminal || reader.joinable()) return;
        char name[256];
        if (::ttyname_r(in, name, sizeof name) == 0) keys = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (keys < 0) keys = in;
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            wake[0] = wake[1] = -1;
            return;
        }
        platform::TerminalLent(&lendsSeen);
        reader = std::thread([this] { Read(); });
    }

    void WakeReader() const
    {
        if (wake[1] >= 0) {
            const char x = 'x';
            [[maybe_unused]] const ssize_t n = ::write(wake[1], &x, 1);
        }
    }

    void Stop()
    {
        if (reader.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            WakeReader();
            reader.join();
        }
        {
            std::lock_guard<std::mutex> modeLock(modeMutex);
            hold.reset();
        }
        for (int& fd : wake) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (keys >= 0 && keys != in) ::close(keys);
        keys = -1;
    }

    // With `mutex` held: the terminal's mode. Key by key while any window is up, a wait too (nothing
    // typed at it shows but its "c"), so that nothing of a line shows whatever covers its window; the
    // person's once none is left, even in the middle of a line (see LeaveTyped).
    Mode Wanted() const { return stack.empty() ? Mode::None : Mode::Keys; }

    // Puts the terminal in `wanted`; false when another program reads its own prompt on it now, in a
    // mode of its own (the hold is then left until it is done).
    bool Apply(Mode wanted)
    {
        if (wanted == Mode::None) {
            hold.reset();
            mode = Mode::None;
            reclaim = false;
            std::lock_guard<std::mutex> lock(mutex);
            echoByReader = false;
            return true;
        }
        if (!hold) {
            termios now{};
            if (::tcgetattr(in, &now) != 0) return false;
            // A prompt of another program of the suite reading its line: not taken from it. Told by its
            // mark, never by the echo being off, which the person may have set.
            if (platform::PromptOfAnotherProgram(in)) return false;
            hold.emplace(in);
            if (!hold->Active()) {
                hold.reset();
                return false;
            }
            mode = Mode::Found;
            std::lock_guard<std::mutex> lock(mutex);
            echoByReader = false;
            lineKeys = platform::LineKeys::Of(hold->Found());
        }
        if (wanted == mode && !reclaim) return true;
        // Another program reads its own prompt on the terminal now: it keeps it until it is done.
        if (!reclaim && !platform::TerminalIn(in, hold->Mode())) return false;
        termios t = hold->Found();
        if (wanted == Mode::Keys) {
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
            t.c_lflag |= ISIG;
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        }
        if (!hold->Set(t)) return false;
        reclaim = false;
        mode = wanted;
        std::lock_guard<std::mutex> lock(mutex);
        echoByReader = mode == Mode::Keys;
        return true;
    }

    // What was typed when `seen` was on the screen.
    void Take(const char* bytes, std::size_t n, const Seen& seen)
    {
        std::lock_guard<std::mutex> outLock(outMutex);
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < n; ++i) Key(static_cast<unsigned char>(bytes[i]), seen);
        keysTaken += n;
        // A key's sequence comes in one write: what does not follow soon ends it.
        if (typing.started && typing.editor.InSequence())
            sequenceEnds =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::LineEditor::kSequenceMs);
    }

    // The reader: no key came after an ESC in time, so it was the Escape key alone (shown at once).
    void SequenceTimedOut()
    {
        std::lock_guard<std::mutex> outLock(outMutex);
        std::lock_guard<std::mutex> lock(mutex);
        if (!typing.started || !typing.editor.InSequence() || std::chrono::steady_clock::now() < sequenceEnds) return;
        typing.editor.SequenceTimedOut();
        WipeSequence();
        CatchUpEcho();
    }

    // The reader: how long its poll may wait before a sequence begun is over (-1: none begun).
    int SequenceWait()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!typing.started || !typing.editor.InSequence()) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(sequenceEnds - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, platform::LineEditor::kSequenceMs + 1));
    }

    void InputEnded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        inputEnded = true;
        // Every window that asks is left unanswered once it is on top.
        for (const auto& e : stack) Post(*e);
    }

    // After `fg`: the window on top as it was shown, with its prompt and what is typed of its line.
    // A password typed in part before the stop is not kept, as the sign-in's prompt keeps none: its
    // screen shows nothing of it, so what the field would take after `fg` could not be told.
    void Redraw(bool afterStop = false)
    {
        std::lock_guard<std::mutex> outLock(outMutex);
        std::lock_guard<std::mutex> lock(mutex);
        const auto top = Top();
        if (!top || !top->printed) return;
        std::string dropped;
        if (afterStop && top->secret) {
            bool typed = typing.started && typing.owned && typing.target.lock() == top &&
                         (!typing.editor.Text().empty() || typing.editor.EscapeAlone());
            // Typed before the stop and not read yet: the same line.
            int ready = 0;
            if (keys >= 0 && ::ioctl(keys, FIONREAD, &ready) == 0 && ready > 0 && ::tcflush(in, TCIFLUSH) == 0)
                typed = true;
            if (typing.started && typing.target.lock() == top) typing = Typing{};
            if (typed) dropped = "(what was typed of it before the stop is not kept: type it again)\n";
        }
        WriteLocked((atLineStart ? "" : "\n") + top->shownText + dropped + top->promptLine);
        if (typing.started && typing.target.lock() == top) typing.echoed = 0;
        typing.escShown = false;
        CatchUpEcho();
    }

    // Puts the terminal in the mode the window on top reads in (from the reader, or from a window's
    // thread before it prints its prompt, so that no key typed at it shows by the terminal's echo).
    void Sync()
    {
        std::lock_guard<std::mutex> modeLock(modeMutex);
        if (standingOff) {
            applied = false;
            return;
        }
        Mode wanted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wanted = Wanted();
        }
        if (wanted == Mode::None && mode != Mode::None) LeaveTyped();
        const Mode was = mode;
        applied = Apply(wanted);
        if (mode == Mode::Keys && was != Mode::Keys) {
            // What the terminal holds as it starts to hand over each key was typed before the window on
            // top was shown (while nothing of ours was on it, or at a wait): nobody's.
            int ready = 0;
            char buf[512];
            for (;;) {
                ssize_t n = 0;
                {
                    platform::TerminalUse use;
                    if (use.Lent() || ::ioctl(keys, FIONREAD, &ready) != 0 || ready <= 0) break;
                    n = ::read(keys, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(ready)));
                }
                if (n <= 0) break;
                Seen before;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    before.top = Top();
                }
                Take(buf, static_cast<std::size_t>(n), before);
                ::explicit_bzero(buf, sizeof buf);
            }
        }
        // The reader reads in the new mode at once, not only once it is woken for something else.
        if (mode != was) WakeReader();
    }

    void Read()
    {
        char buf[512];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) break;
            }
            // A program this one started holds the terminal from before it starts until it ends or
            // gives it back; then the window on top is shown again, in its mode. One that ended (or
            // whose start failed) before the reader looked came and went unseen, but had the terminal
            // in the person's mode all the same: it is taken back as after any lend, not read on as if
            // it still handed over each key unechoed.
            platform::TakeTerminalLendEvents();
            std::uint64_t begun = 0;
            const bool lent = platform::TerminalLent(&begun);
            bool givenBack = false;
            {
                std::lock_guard<std::mutex> modeLock(modeMutex);
                std::lock_guard<std::mutex> lock(mutex);
                const auto top = Top();
                const bool missed = !lent && !standingOff && begun != lendsSeen;
                lendsSeen = begun;
                if (missed) topAtLend = topAtLook;
                topAtLook = top && top->printed ? top : nullptr;
                if (lent != standingOff || missed) {
                    standingOff = lent;
                    givenBack = !lent;
                    if (lent) {
                        topAtLend = topAtLook;
                        ++lends;
                    } else {
                        reclaim = hold.has_value();
                        // Keys waiting are that window's; with another on top they were typed before it
                        // showed, and are nobody's.
                        const bool same = top && topAtLend.lock() == top;
                        if (mode != Mode::None) mode = same ? Mode::Keys : Mode::Found;
                        topAtLend.reset();
                    }
                }
            }
            if (givenBack) GivenBack();
            Sync();
            bool ours;
            int events;
            int timeout;
            bool ended;
            {
                std::lock_guard<std::mutex> modeLock(modeMutex);
                ours = !standingOff && applied && mode != Mode::None && hold && platform::TerminalIn(in, hold->Mode());
                events = hold ? hold->Events() : -1;
                // Looked at again every so often while another program holds the terminal (one this
                // program did not start, which says nothing when it is done).
                timeout = !standingOff && ((mode != Mode::None && !ours) || !applied) ? 50 : -1;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                ended = inputEnded;
            }
            if (const int sequence = SequenceWait(); sequence >= 0)
                timeout = timeout < 0 ? sequence : std::min(timeout, sequence);
            // The keys are looked at for a hang-up even while they are not this program's to read: the
            // person gone ends every prompt, whoever read last.
            pollfd p[4] = {{wake[0], POLLIN, 0},
                           {events, POLLIN, 0},
                           {!ended ? keys : -1, static_cast<short>(ours ? POLLIN : 0), 0},
                           {platform::TerminalLendEvents(), POLLIN, 0}};
            if (::poll(p, 4, timeout) < 0 && errno != EINTR) break;
            if (!(p[2].revents & POLLIN)) SequenceTimedOut();
            if (p[0].revents & POLLIN) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {}
            }
            if (p[1].revents & POLLIN) {
                platform::TerminalHold::Happened h;
                {
                    std::lock_guard<std::mutex> modeLock(modeMutex);
                    if (hold) h = hold->TakeEvents();
                    if (h.lost) {
                        // The process went on after a signal that gave the terminal back: taken again.
                        hold.reset();
                        mode = Mode::None;
                    }
                }
                if (h.continued) Redraw(true);
                if (h.lost) continue;
            }
            if (p[2].fd < 0 || !(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Read and taken as one step for the terminal's mode: keys read are part of their line
            // before the mode can change for a window shown meanwhile.
            std::lock_guard<std::mutex> modeLock(modeMutex);
            Seen seen;
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen = Look();
            }
            const bool hangUp = (p[2].revents & (POLLHUP | POLLERR)) != 0;
            int ready = 0;
            ssize_t n = 0;
            bool readKeys = false;
            bool ends = false;
            {
                // Looked at again now that the poll woke, and no lend begins until the keys are read:
                // a program that took the terminal meanwhile (one this program started, or another
                // that reads in a mode of its own) reads its own keys.
                platform::TerminalUse use;
                const bool mine = !use.Lent() && hold && platform::TerminalIn(in, hold->Mode());
                if (mine && ::ioctl(keys, FIONREAD, &ready) != 0) ready = 0;
                if (hangUp && ready <= 0) {
                    ends = true;
                } else if (mine) {
                    // Nothing counted yet readable: a line-at-a-time terminal's Ctrl-D, which reads as
                    // nothing.
                    n = ::read(keys, buf,
                               ready > 0 ? std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(ready)) : 1);
                    readKeys = true;
                }
            }
            if (ends) {
                InputEnded();
                continue;
            }
            if (!readKeys) continue;
            if (n > 0) {
                Take(buf, static_cast<std::size_t>(n), seen);
                ::explicit_bzero(buf, sizeof buf);
            } else if (n == 0 && ready <= 0) {
                // At the start of a line: that prompt is left.
                std::lock_guard<std::mutex> outLock(outMutex);
                std::lock_guard<std::mutex> lock(mutex);
                EndOfInputKey(seen);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                InputEnded();
            }
        }
        std::lock_guard<std::mutex> modeLock(modeMutex);
        Apply(Mode::None);
    }

    // The terminal given back by the program this one started: what was typed before it took it was
    // not this program's (that program discarded the rest), and the window on top is shown again.
    void GivenBack()
    {
        {
            std::lock_guard<std::mutex> outLock(outMutex);
            std::lock_guard<std::mutex> lock(mutex);
            // Where that program left the cursor is not known here: the prompt this program wrote
            // before it may still end the line (it printed nothing), so the window starts a line of its
            // own unless this program knows it is at one.
            // A line begun before that program started is cut: it goes, and that is said, as for a line
            // begun before a window showed. The editor's buffer wipes what it held as it goes.
            if (typing.started) {
                WriteLocked((atLineStart ? "" : "\n") + std::string("(a line") +
                            (typing.owned ? " typed at \"" + typing.caption + "\"" : std::string()) +
                            " not taken: a program was started over it)\n");
                typing = Typing{};
            }
        }
        Sync();
        Redraw();
    }

    // No window is left while a line is typed in part: the terminal goes back to the person at once
    // (the rest of the line, typed now, shows as the person's terminal shows it) and the line is said
    // not taken there. It stays nobody's to its Enter: a rest read once a window asks again never
    // reaches that window.
    void LeaveTyped()
    {
        std::lock_guard<std::mutex> outLock(outMutex);
        std::lock_guard<std::mutex> lock(mutex);
        if (!typing.started || typing.leftSaid) return;
        typing.leftSaid = true;
        typing.echoed = 0;  // the notice ends the prompt's line
        // Its Enter may never come to this program now: what it holds is wiped here, not then.
        typing.editor.Take();
        WriteLocked((atLineStart ? "" : "\n") + std::string("(a line") +
                    (typing.owned ? " typed at \"" + typing.caption + "\"" : std::string()) +
                    " not taken: " + (typing.owned ? std::string("it had gone") : typing.why) + ")\n");
    }

    // ---- the answers file ---------------------------------------------------------------------
    // The file's next line (Ended at its end), taken or only looked at. With `waitForIt` false only
    // what is there now is read: the answers may come through a pipe that holds nothing yet, and a
    // look that waited for its next line would hold up the thread's messages until it came (a wait
    // dialog would never see its work done). Nothing then, until the line is whole.
    std::optional<std::string> NextAnswer(bool take, bool waitForIt = true)
    {
        for (;;) {
            const std::size_t nl = answersRead.find('\n');
            if (nl != std::string::npos || answersEnded) {
                if (nl == std::string::npos && answersRead.empty()) return std::nullopt;
                std::string line = answersRead.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (take) answersRead.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
                return line;
            }
            if (!waitForIt) {
                pollfd ready{in, POLLIN, 0};
                if (::poll(&ready, 1, 0) <= 0) return std::nullopt;
            }
            char buf[256];
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                answersEnded = true;
                continue;
            }
            answersRead.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// ---------------------------------------------------------------------------------------------
ConsoleDriver::ConsoleDriver(int inFd, int outFd, bool answerFile) : state_(std::make_shared<State>())
{
    state_->in = inFd;
    state_->out = outFd;
    state_->answerFile = answerFile;
    state_->terminal = !answerFile && ::isatty(inFd) == 1;
}

ConsoleDriver::~ConsoleDriver()
{
    state_->Stop();
}

std::size_t ConsoleDriver::Prints() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->prints;
}

std::size_t ConsoleDriver::Lends() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lends;
}

std::size_t ConsoleDriver::KeysTaken() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->keysTaken;
}

namespace {

bool ShownDialog(HWND window, std::string* caption, DWORD* thread)
{
    auto w = Lookup(window);
    if (!w) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(GetState().mutex);
        if (!w->dialog || w->dialog->ended || (w->style & WS_CHILD)) return false;
        *caption = ShownUtf8(w->text);
        *thread = w->threadId;
    }
    return IsWindowVisible(window) != FALSE;
}

}  // namespace

void ConsoleDriver::OnShown(HWND window)
{
    State& s = *state_;
    std::string caption;
    DWORD thread = 0;
    if (!ShownDialog(window, &caption, &thread)) return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.Find(window)) return;
        auto e = std::make_shared<Entry>();
        e->window = window;
        e->thread = thread;
        e->caption = caption;
        const std::shared_ptr<Entry> before = s.Top();
        s.stack.push_back(e);
        s.PutOnTop(e);
        s.TopChanged(before);
        s.StartReader();
    }
    s.SayNotices();
}

void ConsoleDriver::OnRaised(HWND window)
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto e = s.Find(window);
        if (!e) return;
        const std::shared_ptr<Entry> before = s.Top();
        s.PutOnTop(e);
        s.TopChanged(before);
    }
    s.SayNotices();
}

void ConsoleDriver::OnHidden(HWND window)
{
    state_->Remove(window);
}

void ConsoleDriver::OnDestroyed(HWND window)
{
    state_->Remove(window);
}

namespace {

// What esc does: the dialog's Cancel when it has one to press, else the Esc key.
void Escape(HWND window, const WindowView& view)
{
    if (const ControlView* cancel = UsableButton(view, IDCANCEL)) {
        Press(cancel->hwnd);
        return;
    }
    PressKey(window, VK_ESCAPE);  // to the focused control, which may take Esc for itself
}

// The Enter that ended a line typed into `field` (on the window's thread): that field's own Enter
// where the field takes Enter itself (one that takes it as a click on a button clicks it), given to
// it with the focus as a person's Enter in it is. A field that leaves Enter to its dialog gets none:
// there the line only fills it, and the next Enter is the dialog's.
void EnterAtField(HWND field)
{
    HWND keys = field;
    if (HWND edit = GetDlgItem(field, COMBOBOX_EDIT_ID); edit && IsChild(field, edit)) keys = edit;
    MSG probe{};
    probe.hwnd = keys;
    probe.message = WM_KEYDOWN;
    probe.wParam = VK_RETURN;
    const LRESULT code = SendMessageW(keys, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&probe));
    if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) return;
    SetFocus(keys);
    PostMessageW(keys, WM_KEYDOWN, VK_RETURN, 0);
}

// Ends a prompt that gets no answer as its Cancel: what esc does the first time; a box that that
// leaves open (a question) ends with its declining answer, never with none: a box's caller reads no
// answer as a failure of the box itself.
void LeaveUnanswered(Entry& e, HWND window, const WindowView& view)
{
    if (e.left++ == 0) {
        Escape(window, view);
        return;
    }
    const bool question = std::any_of(view.controls.begin(), view.controls.end(),
                                      [](const ControlView& c) { return c.id == IDNO && c.visible; });
    EndDialog(window, question ? IDNO : IDCANCEL);
}

}  // namespace

// On the window's thread: prints it when it is on top and what it shows changed, or it came on top.
static void Show(ConsoleDriver::State& s, const std::shared_ptr<Entry>& e)
{
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (e->gone || s.Top() != e || !e->window) return;
    }
    const WindowView v = ReadWindow(e->window);
    if (!v.hwnd) return;
    const std::string text = Render(v) + Answers(v);
    const bool prompt = v.IsPrompt();
    std::string hotkeys;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (IsHotkey(v, letter)) hotkeys += letter;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        e->wait = !prompt;
        e->hotkeys = hotkeys;
    }
    // The terminal reads as this window asks before it asks: a key typed at its prompt shows only as
    // it shows it.
    if (s.terminal) s.Sync();
    std::lock_guard<std::mutex> outLock(s.outMutex);
    std::string out;
    std::string promptLine;
    bool secret = false;
    bool asksAnew = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (e->gone || s.Top() != e) return;
        // The line asked for: the dialog's own, or what goes into the field it chose.
        if (!prompt) {
            e->asks = Asks::Main;
        } else if (e->asks == Asks::Main) {
            if (s.answerFile || s.terminal) promptLine = "> ";
            for (const auto& c : v.controls) {
                if (TakesText(c)) {
                    secret = c.kind == "password";
                    break;
                }
            }
        } else {
            promptLine = e->fieldAsk;
            secret = e->fieldSecret;
        }
        const bool changed = !e->printed || text != e->shownText;
        if (changed) {
            out = text;
            e->shownText = text;
            e->changedAt = GetTickCount();
        }
        asksAnew = !e->printed || e->askAgain || promptLine != e->promptLine;
        if (changed || asksAnew) out += promptLine;
        if (!out.empty() && !s.atLineStart) out.insert(0, "\n");
        if (!out.empty()) ++s.prints;
        // It asks from the moment its prompt is written: a key typed as soon as the prompt shows is
        // its answer's, however soon a script types it. (What was typed before it was shown at all is
        // nobody's: see Sync.)
        if (asksAnew) ++e->askGen;
        e->printed = true;
        e->secret = secret;
        e->promptLine = promptLine;
        e->askAgain = false;
        // A line typed at it and not handled yet makes it busy: the next line's echo waits for what
        // it asks after that one.
        e->asking = e->inbox.empty();
    }
    s.WriteLocked(out);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (e->gone || s.Top() != e) return;
        // What is typed of its line shows again after the prompt (unless it is a secret).
        if (!out.empty() && s.typing.started && s.typing.target.lock() == e) {
            s.typing.echoed = 0;
            s.typing.escShown = false;
        }
        s.CatchUpEcho();
        if (!s.terminal && !s.answerFile && prompt && !s.noTerminalSaid) {
            s.noTerminalSaid = true;
            s.WriteLocked("(no terminal to answer \"" + e->caption +
                          "\" on: it is left as cancelled; to answer from a file, name it in KR_UI_ANSWERS, one "
                          "line per prompt as typed)\n");
        }
    }
    // A line may have been handed to it before it changed the mode it is read in.
    s.WakeReader();
}

// On the window's thread: one line typed at it (or taken from the answers file), as its dialog takes it.
static void Handle(ConsoleDriver::State& s, const std::shared_ptr<Entry>& e, Line line)
{
    const HWND window = e->window;
    const WindowView v = ReadWindow(window);
    if (!v.hwnd) return;
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        e->shownText.clear();  // printed again after the answer
    };
    auto refuse = [&](const char* why) {
        s.Write(why);
        std::lock_guard<std::mutex> lock(s.mutex);
        e->askAgain = true;
    };
    if (line.key) {
        // A key of the box's own, to its focused control through the dialog manager, as the keyboard
        // gives it; the box is shown again where that moved the focus.
        if (!v.IsPrompt()) return;
        if (line.shift)
            PressKeyWith(window, VK_SHIFT, line.key);
        else
            PressKey(window, line.key);
        return;
    }
    // The Enter that ended a line typed at the terminal into `field`, given to that field.
    auto enterAt = [&](HWND field) {
        if (!s.answerFile) EnterAtField(field);
    };
    if (!v.IsPrompt()) {
        // A wait: "c" cancels it; anything else is told again what it takes.
        if (line.ended) return;
        if (line.text == std::string_view("c") || line.text == std::string_view("C")) {
            s.Write("cancelling\n");
            PressId(window, IDCANCEL);
        } else {
            s.Write(Answers(v));
        }
        return;
    }
    if (line.ended) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            e->asks = Asks::Main;
        }
        LeaveUnanswered(*e, window, v);
        forget();
        return;
    }
    Asks asks = Asks::Main;
    HWND field = nullptr;
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        stale = e->secret && line.askedAt != e->askGen && !s.answerFile;
        if (stale) {
            // Typed ahead of the password's prompt: never the password, as the C library's password
            // reader discards what was typed before it asks.
            line.text.Clear();
            s.notices.push_back("(a line typed before \"" + e->caption + "\" asked for it not taken)");
            // Said after its prompt when the line came before that prompt was shown: asked again
            // below the notice (a prompt still asking is asked again by the notice itself).
            if (!e->asking) e->askAgain = true;
        } else {
            asks = e->asks;
            field = e->field;
            e->asks = Asks::Main;
        }
    }
    if (stale) {
        s.SayNotices();
        return;
    }
    // The Escape key at a field's prompt leaves the field as it was.
    if (asks == Asks::Text) {
        if (!line.escape) {
            SetText(field, platform::SecretU16(line.text.View()).View());
            enterAt(field);
        }
        forget();
        return;
    }
    if (asks == Asks::Item) {
        if (line.escape) {
        } else if (IsNumber(line.text.View())) {
            PickItem(field, static_cast<int>(std::strtol(std::string(line.text.View()).c_str(), nullptr, 10)) - 1);
        } else if (auto w = Lookup(field); w && w->cls->key == u"COMBOBOX") {
            SetText(field, platform::SecretU16(line.text.View()).View());
        }
        forget();
        return;
    }
    std::vector<const ControlView*> numbered;
    for (const auto& c : v.controls)
        if (Interactive(c)) numbered.push_back(&c);
    std::string_view text = line.text.View();
    // A line of the answers file chooses a control as a person does, with a Tab first.
    bool chooses = line.chooses;
    if (!text.empty() && text.front() == '\t') {
        text.remove_prefix(1);
        chooses = true;
    }
    // A PIN or any password of digits is that password: a control is chosen by its number after Tab.
    const bool password = TypedTextIsPassword(v);
    if (line.escape || text == "esc") {
        Escape(window, v);
        forget();
        return;
    }
    if (text.empty()) {
        PressKey(window, VK_RETURN);  // to the focused control, which may take Enter for itself
        forget();
        return;
    }
    if (IsNumber(text) && (chooses || !password)) {
        const std::size_t k = static_cast<std::size_t>(std::strtoul(std::string(text).c_str(), nullptr, 10));
        if (k == 0 || k > numbered.size()) {
            refuse("no such control\n");
            return;
        }
        const ControlView& c = *numbered[k - 1];
        if (!c.enabled) {
            refuse("that control is disabled\n");
            return;
        }
        if (c.kind == "button" || c.kind == "default button" || c.kind == "check box" || c.kind == "radio button") {
            Press(c.hwnd);
            forget();
            return;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        e->field = c.hwnd;
        if (c.kind == "edit" || c.kind == "password") {
            e->asks = Asks::Text;
            e->fieldAsk = "new text for " + Named(c) + ": ";
            e->fieldSecret = c.kind == "password";
        } else {
            e->asks = Asks::Item;
            e->fieldSecret = false;
            if (c.items.empty() && c.editable) {
                e->fieldAsk = "text for " + Named(c) + ": ";
            } else {
                e->fieldAsk = "item number for " + Named(c) + " (1-" + std::to_string(c.items.size()) + ")";
                if (c.editable) e->fieldAsk += ", or the text to put in it";
                e->fieldAsk += ": ";
            }
        }
        return;
    }
    if (text.size() == 1 && IsHotkey(v, text[0])) {
        // A hotkey: the dialog manager presses the control whose label marks that letter.
        PostMessageW(window, WM_SYSCHAR, static_cast<WPARAM>(static_cast<unsigned char>(text[0])), 0);
        forget();
        return;
    }
    if (chooses) {
        refuse("after Tab: a control's number or a hotkey letter\n");
        return;
    }
    // Typed text goes to the first field that takes text.
    for (const ControlView* c : numbered) {
        if (TakesText(*c)) {
            SetText(c->hwnd, platform::SecretU16(text).View());
            enterAt(c->hwnd);
            forget();
            return;
        }
    }
    refuse("answer with a number, a hotkey letter, Enter or esc\n");
}

void ConsoleDriver::OnInput(HWND window)
{
    // Woken to print what came on top or changed; its lines are taken once its thread is idle.
    State& s = *state_;
    if (!window) return;  // a menu's: its own loop takes its line
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        e = s.Find(window);
        if (!e || e->handling || e->Busy()) return;
    }
    Show(s, e);
}

// On the thread of the window on top, once its queue is empty: one line at a time, so that what the
// line before did (a key or a hotkey it posted, a message that follows from it) is handled first.
void ConsoleDriver::OnThreadIdle()
{
    State& s = *state_;
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        e = s.Top();
        if (!e || !e->window || e->thread != GetCurrentThreadId() || e->handling || e->Busy()) return;
        e->handling = true;
    }
    struct Done {
        State& s;
        Entry& e;
        ~Done()
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            e.handling = false;
        }
    } done{s, *e};
    const HWND window = e->window;
    Show(s, e);
    std::optional<Line> line;
    bool pull = false;
    bool leave = false;
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (e->gone || s.Top() != e) return;
        left = e->left > 0;
        if (!e->inbox.empty()) {
            line = std::move(e->inbox.front());
            e->inbox.pop_front();
        } else if (e->asking && !e->wait && !left) {
            pull = s.answerFile;
            leave = !s.answerFile && (!s.terminal || s.inputEnded);
        }
    }
    if (left) {
        // A prompt left once that has no Cancel of its own to press (the Esc key did nothing) stays
        // left: it gets its declining answer, and what is typed next is for the prompts that follow.
        // One whose Cancel did not end it (the dialog asked on) takes answers again.
        const WindowView v = ReadWindow(window);
        if (v.hwnd && v.IsPrompt() && !UsableButton(v, IDCANCEL)) {
            if (line) line->text.Clear();
            LeaveUnanswered(*e, window, v);
            return;
        }
    }
    if (pull) {
        // One line per prompt from the file, printed after its prompt as a person's typing would show
        // (a password as an empty line).
        std::optional<std::string> answer = s.NextAnswer(true);
        bool secret;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            secret = e->secret;
        }
        if (answer) s.Write(secret ? "\n" : *answer + "\n");
        line = LineOf(answer ? std::move(*answer) : std::string(), !answer);
    } else if (leave) {
        line = Line{{}, true};
    }
    if (!line) return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        e->answeredAt = DispatchDepth();
    }
    Handle(s, e, std::move(*line));
    // Shown again, and the next line taken, once what this one did is handled (the keys and messages
    // it posted): a dialog it ended is not shown again.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!e->gone) ConsoleDriver::State::Post(*e);
}

DWORD ConsoleDriver::OnIdle(HWND window)
{
    State& s = *state_;
    if (!s.answerFile) return INFINITE;
    // A wait takes the file's "c" only once it has shown the same for a while, as a person waits
    // before giving up; any other line stays for the prompt it is for.
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        e = s.Find(window);
        if (!e || s.Top() != e || !e->printed || !e->wait) return e && e->wait ? 200 : INFINITE;
        if (GetTickCount() - e->changedAt < kAnswerFileWaitMs) return 200;
    }
    const std::optional<std::string> next = s.NextAnswer(false, false);
    if (next && (*next == "c" || *next == "C")) {
        s.NextAnswer(true);
        s.Write("> c\ncancelling\n");
        PressId(window, IDCANCEL);
    } else if (!next && GetPropW(window, kWaitsForAPersonProp)) {
        s.Write("> (no answer left)\ncancelling\n");
        PressId(window, IDCANCEL);
    }
    return 200;
}

UINT ConsoleDriver::OnMenu(HMENU, HWND owner, const std::vector<MenuItemView>& items)
{
    State& s = *state_;
    const std::string menu = RenderMenu(items);
    std::optional<Line> line;
    if (!s.terminal) {
        if (!s.answerFile) {
            s.Write(menu);
            return 0;  // nobody to choose: the menu is dismissed
        }
        s.Write(menu + "> ");
        std::optional<std::string> answer = s.NextAnswer(true);
        s.Write(answer ? *answer + "\n" : "\n");
        line = LineOf(answer ? *answer : std::string(), !answer);
    } else {
        auto e = std::make_shared<Entry>();
        e->thread = GetCurrentThreadId();
        e->owner = TopLevelOf(owner);
        e->caption = "menu";
        e->items = items;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            const std::shared_ptr<Entry> before = s.Top();
            s.stack.push_back(e);
            s.TopChanged(before);
            s.StartReader();
        }
        s.SayNotices();
        // The menu's loop: what is posted to the thread is dispatched and what is sent served while
        // it waits, until its line comes or its program closes it.
        for (;;) {
            bool print = false;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (!e->inbox.empty()) {
                    line = std::move(e->inbox.front());
                    e->inbox.pop_front();
                    break;
                }
                // Left once the input has ended, as a dialog is: when it is on top, after every
                // window over it.
                if (s.inputEnded && s.Top() == e) break;
                print = s.Top() == e && !e->printed;
            }
            if (MenuCancelled()) break;
            if (print) {
                // The terminal hands over each key before the menu asks: a key typed at it shows as it
                // shows it.
                s.Sync();
                std::lock_guard<std::mutex> outLock(s.outMutex);
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.Top() == e) {
                    s.WriteLocked((s.atLineStart ? "" : "\n") + menu + "> ");
                    e->shownText = menu;
                    e->promptLine = "> ";
                    e->printed = true;
                    e->asking = true;
                    e->secret = false;
                    s.CatchUpEcho();
                }
                s.WakeReader();
            }
            MSG msg;
            bool quit = false;
            bool any = false;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                any = true;
                if (msg.message == WM_QUIT) {
                    PostQuitMessage(static_cast<int>(msg.wParam));
                    quit = true;
                    break;
                }
                DispatchMessageW(&msg);
            }
            if (quit) break;
            // What was handled (a message sent meanwhile too) may have closed the menu or answered it.
            if (any || MenuCancelled()) continue;
            WaitQueueChange();
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.Leave(e);
        }
        s.SayNotices();
    }
    if (!line || line->ended || !IsNumber(line->text.View())) return 0;
    const std::size_t k = static_cast<std::size_t>(std::strtoul(std::string(line->text.View()).c_str(), nullptr, 10));
    std::size_t n = 0;
    for (const auto& item : items) {
        if (item.separator) continue;
        if (++n == k) return item.enabled && !item.popup ? item.id : 0;
    }
    return 0;
}

}  // namespace platform::ui
