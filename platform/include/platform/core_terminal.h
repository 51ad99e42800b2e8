// A terminal with its echo turned off for a password, given back as it was on every way out.
#pragma once

namespace platform {

// Turns the echo of the terminal on `fd` off for its lifetime: made before its prompt is written,
// so that no key typed at the prompt shows. What was typed and not read yet is discarded when it
// comes and when it goes, as the C library's password reader does: keys typed before the prompt
// (shown as they were typed) never start the secret, and keys typed unseen after its line never
// reach the next reader. The state it found is put back when it goes, and also when a signal that
// ends the process (interrupt, quit, hang-up, terminate) arrives meanwhile: the handler puts the
// terminal back, then the signal takes the course it had before (by default, ending the process).
// A signal the process ignores is left ignored: it ends nothing, so the terminal stays quiet and
// the prompt reads on unseen. One may be alive at a time in a process; a second one made
// meanwhile does nothing. Nothing happens when `fd` is not a terminal.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd);
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    // Whether the echo was turned off (and will be given back).
    bool Active() const { return active_; }

private:
    bool active_ = false;
};

}  // namespace platform
