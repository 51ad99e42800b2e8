// The terminal a program asks on: held in a mode of the program's own while it asks, and given
// back as it was on every way out, a stop (Ctrl-Z) included.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether the terminal on `fd` is in `mode` now: its input, output and line flags and its read
// timing. A program that reads a line of its own from the same terminal (another process's
// password prompt) changes at least one of them, so that a holder can tell its mode from another's.
bool TerminalIn(int fd, const termios& mode);

// The process's hold of its terminal (one at a time in a process; a second one made meanwhile does
// nothing). It remembers the mode it found and puts the program's own mode on with Set; the found
// mode comes back when it goes, and also when a signal arrives meanwhile:
//   - interrupt, quit, hang-up or terminate: the terminal is given back, the line in progress ended,
//     and the signal then takes the course it had before (by default, ending the process); one the
//     process ignores is left ignored, and nothing is given back for it;
//   - Ctrl-Z (stop): the terminal is given back before the process stops, and at the continue (`fg`)
//     the program's mode is put on again and its prompt written again (SetPromptAgain), or the
//     holder told (Events) so that it shows its prompt again itself.
// The terminal is given back, and taken again at a continue, only while it is in the mode this hold
// put on: a program that reads from the same terminal meanwhile (in a mode of its own) keeps it.
// Nothing happens when `fd` is not a terminal.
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

// The terminal held for one prompt, read a line at a time and marked as another program's prompt
// (see TerminalIn): given back and taken again over a stop, with its prompt written again after
// `fg` (see TerminalHold).
class PromptTerminal {
public:
    bool Active() const { return hold_ && hold_->Active(); }

protected:
    // With `discard`, what was typed and not read yet goes when it comes and when it goes.
    PromptTerminal(int fd, std::string_view prompt, bool echo, bool discard);

private:
    std::optional<TerminalHold> hold_;
};

// A terminal with its echo turned off for a password: made before its prompt is written, so that no
// key typed at the prompt shows. What was typed and not read yet is discarded when it comes and when
// it goes, as the C library's password reader does: keys typed before the prompt never start the
// secret, and keys typed unseen after its line never reach the next reader.
class QuietTerminal : public PromptTerminal {
public:
    explicit QuietTerminal(int fd, std::string_view prompt = {}) : PromptTerminal(fd, prompt, false, true) {}
};

// A terminal with the echo on, for a prompt whose answer may be seen; what was typed before it was
// meant for whoever asked before it.
class LineTerminal : public PromptTerminal {
public:
    explicit LineTerminal(int fd, std::string_view prompt = {}) : PromptTerminal(fd, prompt, true, false) {}
};

}  // namespace platform
