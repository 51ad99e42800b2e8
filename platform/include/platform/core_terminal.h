// The terminal a program asks on: held in a mode of the program's own while it asks, and given
// back as it was on every way out, a stop (Ctrl-Z) included.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_line.h"

namespace platform {

// Whether the terminal on `fd` is in `mode` now: its input, output and line flags and its read
// timing. A program that reads a line of its own from the same terminal (another process's
// password prompt) changes at least one of them, so that a holder can tell its mode from another's.
bool TerminalIn(int fd, const termios& mode);

// The mode the person had on the terminal on `fd` before any program of the suite took it: as the
// first hold of this process found it, or as the program that started this one on the same terminal
// recorded it (so that a program started over another's key-by-key mode never takes that mode for
// the person's; a recorded mode that is not this terminal's now is not taken). False when `fd` is not
// a terminal.
bool PersonsMode(int fd, termios* mode);

// Whether another program of the suite reads its own prompt's line on the terminal on `fd` now, as
// its mark on the person's mode tells (see PromptTerminal). A line mode without echo that the person
// set is the person's, and no other program's prompt.
bool PromptOfAnotherProgram(int fd);

// The process's hold of its terminal (one at a time in a process; a second one made meanwhile does
// nothing). It remembers the person's mode (PersonsMode) and puts the program's own mode on with Set; the found
// mode comes back when it goes, and also when a signal arrives meanwhile:
//   - interrupt, quit, hang-up, terminate, abort, a broken pipe or a fault (a bad address, a bus
//     error, an illegal instruction, an arithmetic error): the terminal is given back, the line in
//     progress ended, and the signal then takes the course it had before (by default, ending the
//     process); one the process ignores is left ignored, and nothing is given back for it;
//   - Ctrl-Z (stop): the terminal is given back before the process stops, and at the continue (`fg`)
//     the program's mode is put on again and its prompt written again (SetPromptAgain), or the
//     holder told (Events) so that it shows its prompt again itself.
//   - the process's exit, from whichever thread: the terminal is given back first.
// The terminal is given back, and taken again at a continue, only while it is in the mode this hold
// put on and not lent (TerminalLending): a program that reads from the same terminal meanwhile (in a
// mode of its own) keeps it. Nothing happens when `fd` is not a terminal.
class TerminalHold {
public:
    explicit TerminalHold(int fd);
    ~TerminalHold();
    TerminalHold(const TerminalHold&) = delete;
    TerminalHold& operator=(const TerminalHold&) = delete;

    bool Active() const { return active_; }
    // The mode the terminal had when it was taken.
    const termios& Found() const { return found_; }
    // The mode put on by Set, as the terminal reports it (the found one until then).
    const termios& Mode() const { return mode_; }
    // Puts `mode` on the terminal; with `discardTyped`, what was typed and not read yet goes. Given
    // back with discarding too when `discardOnGiveBack`.
    bool Set(const termios& mode, bool discardTyped = false, bool discardOnGiveBack = false);
    // Written after a continue has put the mode on again: the prompt of a reader waiting in a read.
    void SetPromptAgain(std::string_view text);
    // A descriptor that turns readable after a continue put the mode on again, and after a signal gave
    // the terminal back while the process went on. TakeEvents drains it.
    int Events() const;
    struct Happened {
        bool continued = false;  // put on again after a stop: the prompt is to be shown again
        bool lost = false;       // given back for a signal the process went on after: hold it again
    };
    Happened TakeEvents();

private:
    bool active_ = false;
    termios found_{};
    termios mode_{};
};

// What a prompt that takes nothing typed before it asked found there and dropped: nothing, whole
// lines, or a line whose Enter is still to come (its rest is the line typed ahead too).
enum class TypedAhead { None, Lines, LineInPart };

// The terminal held for a program's prompts, read a line at a time and marked as another program's
// prompt (see TerminalIn): given back and taken again over a stop, with its prompt written again after
// `fg` (see TerminalHold). From the moment it is held until it is given back, a prompt's own echo
// aside, the echo is off and what is typed ahead stays in whole lines: nothing typed while the program
// gets ready to ask (a sign-in fetching its page) shows, and a line typed ahead reaches the prompt it
// was meant for whole, or none.
class PromptTerminal {
public:
    // Held, the echo off, until a prompt asks (Ask).
    explicit PromptTerminal(int fd);
    bool Active() const { return hold_ && hold_->Active(); }
    // The keys the prompt's reader edits its line with (LineEditor): the terminal erases and kills
    // itself, a line at a time and a whole character (UTF-8) at a time; the literal-next key the person
    // set reaches the reader, which takes the key after it into the line as every prompt of the suite
    // does, where a control key typed alone goes.
    const LineKeys& Keys() const { return keys_; }
    // What was typed and not read yet goes (a line in part included), and what went is told: the
    // echo stays off, a line at a time. A prompt that takes nothing typed before it asked drops it so
    // before it asks, says so, and then drops what is typed on (DropUntilEnterAlone).
    TypedAhead Drop();
    // After a Drop that found keys: every line typed on goes too, unseen, however long the pauses
    // between them, until the person presses Enter on a line of its own (empty, or erased to nothing;
    // never the rest of a line begun before the drop), so that neither the rest of a line typed ahead
    // nor a line typed ahead for a later question (a password after an address) lands at a prompt.
    // With `pauseMs` (not -1), also once a line has ended and no key has come for that long: for the
    // last prompt without echo, where no later question's line can land and nothing shows. What is
    // typed after that is the prompt's; `lineDropped` is called as each other line goes, so that the
    // person is told. False once the program that lent this one the terminal is gone (TerminalLender).
    bool DropUntilEnterAlone(TypedAhead dropped, int pauseMs = -1, const std::function<void()>& lineDropped = {});
    // A prompt asks now, its echo as given: the lines typed ahead since the last Drop are its own. With
    // `discardOnGiveBack`, what is typed unseen after its line goes when the terminal is given back.
    void Ask(std::string_view prompt, bool echo, bool discardOnGiveBack);
    // The prompt has its line: the echo off again until the next asks, what is typed ahead kept for it.
    void Asked();

protected:
    // Held for one prompt that asks at once, after what was typed before it went.
    PromptTerminal(int fd, std::string_view prompt, bool echo, bool discard);
    TypedAhead dropped_ = TypedAhead::None;

private:
    termios Line(bool echo) const;
    bool KeyByKey();
    bool Drain(unsigned char* last);

    int fd_ = -1;
    std::optional<TerminalHold> hold_;
    LineKeys keys_;
};

// A terminal with its echo turned off for a password: made before its prompt is written, so that no
// key typed at the prompt shows. What was typed and not read yet is discarded when it comes and when
// it goes, as the C library's password reader does: keys typed before the prompt never start the
// secret, and keys typed unseen after its line never reach the next reader.
class QuietTerminal : public PromptTerminal {
public:
    explicit QuietTerminal(int fd, std::string_view prompt = {}) : PromptTerminal(fd, prompt, false, true) {}
    // What was typed before it and discarded.
    TypedAhead Dropped() const { return dropped_; }
};

// A terminal with the echo on, for a prompt whose answer may be seen; what was typed before it was
// meant for whoever asked before it.
class LineTerminal : public PromptTerminal {
public:
    explicit LineTerminal(int fd, std::string_view prompt = {}) : PromptTerminal(fd, prompt, true, false) {}
};

// A program started while this process holds the terminal is lent it, as a shell gives its terminal
// to the job in the foreground: from before it starts until it ends or gives it back, this process
// stands off the terminal (TerminalLent), reading, writing and setting nothing, and its signals and
// its exit give nothing back; the program lent it gives the person's mode back itself. Should this
// process end meanwhile (its exit, or a signal that ends it by default), the program lent the terminal
// is told through the lend's pipe and waited for within a bound, so that it gives the terminal back
// while the job still holds it. Made around
// the start of a program on the terminal; a start that fails withdraws it (the destructor, unless
// Started was called).
class TerminalLending {
public:
    // A program of the suite that reads on the terminal (ReadsOnTheTerminal) finds it with the echo off,
    // a line at a time, as its prompts hold it (PromptTerminal), and is told the person's mode to give
    // back: nothing typed while it gets ready to ask shows. Any other finds the person's mode, as a shell
    // hands its terminal to a job.
    explicit TerminalLending(bool suiteTerminalProgram = false);
    ~TerminalLending();
    TerminalLending(const TerminalLending&) = delete;
    TerminalLending& operator=(const TerminalLending&) = delete;

    bool Active() const { return fd_ >= 0; }
    // What the program started is given: the entries of its environment (the person's mode, the
    // lend) and, when lent, the descriptor it inherits (kept open on it).
    std::vector<std::string> Environment() const;
    int Descriptor() const { return fd_; }
    // The program started as `pid`: the terminal is lent until it ends or gives it back.
    void Started(pid_t pid);

private:
    int fd_ = -1;
    int slot_ = -1;
    std::string mode_;
};

// Whether the program file at `path` is one of the suite's that read and write on the terminal they
// are started on: it carries KR_CONSOLE_PROGRAM's mark among its dynamic symbols. False for any other
// file, one that stops short or is not a program of this machine's kind included.
bool ReadsOnTheTerminal(const std::string& path);

// The names of the environment entries of a program started on the terminal.
constexpr const char kTerminalModeVariable[] = "KR_TERMINAL_MODE";
constexpr const char kTerminalLendVariable[] = "KR_TERMINAL_LEND";

// Held while this process reads from or writes to its terminal: whether the terminal is lent now to
// a program it started, with no lend beginning meanwhile.
class TerminalUse {
public:
    TerminalUse();
    bool Lent() const { return lent_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    bool lent_ = false;
};

// Whether a program this process started holds the terminal now (those that ended or gave it back
// are forgotten here). With `begun`, also how many lends this process has begun so far, at the same
// moment: a holder that finds it moved while nothing is lent now missed a lend that came and went (a
// program that ended, or whose start failed, before the holder looked), which put the person's mode
// on the terminal all the same.
bool TerminalLent(std::uint64_t* begun = nullptr);
// A descriptor that turns readable when a lend may have begun or ended; TakeTerminalLendEvents drains it.
int TerminalLendEvents();
void TakeTerminalLendEvents();

// In a program that keeps the terminal it was lent (KR_CONSOLE_PROGRAM): a descriptor that a poll
// reports with POLLERR once the program that lent it is gone (it ended, or a signal is ending it), -1
// when this program was lent nothing. A prompt that reads the terminal polls it beside the terminal and
// ends when it reports (AwaitTerminalKeys), giving the terminal back, so that nothing of it is left
// reading the terminal the shell takes back.
int TerminalLender();
// Waits until the terminal on `fd` has keys to read (true), or the program that lent this one the
// terminal is gone (false). A signal's interruption waits on.
bool AwaitTerminalKeys(int fd);

}  // namespace platform

// Marks a program as one that reads and writes on the terminal it was started on (as the console
// browser does): it keeps a lend of the terminal until it ends. Any other program of the suite gives a
// lend back as it starts, so that the program that started it is not kept off its terminal.
#define KR_CONSOLE_PROGRAM extern "C" __attribute__((visibility("default"), used)) const int kr_console_program = 1
