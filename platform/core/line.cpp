#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core_line.h"

namespace platform {

namespace {

bool Continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

bool Control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// A letter or a digit for the word erase; a character beyond ASCII counts as one.
bool WordByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// The last byte of a key's sequence that has no parameters (`ESC [` or `ESC O` and this): the arrows,
// Home, End, the keypad's centre, F1 to F4, and Shift+Tab.
bool KeyWithoutParameters(unsigned char c)
{
    return (c >= 'A' && c <= 'F') || c == 'H' || (c >= 'P' && c <= 'S') || c == 'Z';
}

int KeyOf(const termios& mode, int which)
{
    const unsigned char c = mode.c_cc[which];
    return c == _POSIX_VDISABLE ? -1 : c;
}

}  // namespace

SecretText16 SecretU16(std::string_view s)
{
    SecretText16 out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            bool ok = i + len <= s.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const unsigned char d = static_cast<unsigned char>(s[i + k]);
                ok = Continuation(d);
                v = (v << 6) | (d & 0x3F);
            }
            const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            if (ok && v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF))
                cp = v;
            else
                len = 1;
            v = 0;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.Append(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.Append(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.Append(static_cast<char16_t>(cp));
        }
        cp = 0;
        i += len;
    }
    return out;
}

LineKeys LineKeys::Of(const termios& mode)
{
    LineKeys keys;
    keys.erase = KeyOf(mode, VERASE);
    keys.kill = KeyOf(mode, VKILL);
    keys.end = KeyOf(mode, VEOF);
    const bool extended = (mode.c_lflag & IEXTEN) != 0;
    keys.wordErase = extended ? KeyOf(mode, VWERASE) : -1;
    keys.literalNext = extended ? KeyOf(mode, VLNEXT) : -1;
    return keys;
}

std::string LineEditor::Shown(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (Control(c)) {
            shown += '^';
            shown += static_cast<char>(c ^ 0x40);
        } else {
            shown += ch;
        }
    }
    return shown;
}

bool LineEditor::EraseOne(std::size_t shown, std::string* erased)
{
    const std::size_t size = text_.size();
    if (size == 0) return false;
    std::size_t cut = size - 1;
    while (cut > 0 && Continuation(static_cast<unsigned char>(text_[cut]))) --cut;
    // As the terminal shows it: a column for each character, two for a control byte shown as ^X.
    if (erased && cut < shown) erased->append(Control(static_cast<unsigned char>(text_[cut])) ? "\b\b  \b\b" : "\b \b");
    text_.Cut(cut);
    return true;
}

LineEditor::Outcome LineEditor::Key(unsigned char c, std::size_t shown, std::string* erased)
{
    const bool first = !started_;
    started_ = true;
    if (literal_) {
        literal_ = false;
        escapeAlone_ = false;
        text_.Append(static_cast<char>(c));
        return Outcome::Taken;
    }
    if (escape_ != Escape::None) {
        switch (escape_) {
            case Escape::Started:
                if (c == '[') {
                    escape_ = Escape::Bracket;
                    return Outcome::Taken;
                }
                if (c == 'O') {
                    escape_ = Escape::Ss3;
                    return Outcome::Taken;
                }
                if (c == 0x1b) return Outcome::Taken;  // the first was pressed alone
                // Alt and a key, or the Escape key and a key that came with it (tmux hands them over
                // together, as a slow link does): the key, taken as it is, as Alt and a button's
                // letter presses that button. A control key after it keeps the ESC's own meaning.
                escape_ = Escape::None;
                break;
            case Escape::Bracket:
                escapeAlone_ = false;
                if (c >= 0x20 && c <= 0x3f) {  // parameters, intermediates
                    escape_ = Escape::Csi;
                    return Outcome::Taken;
                }
                if (c == '[') {  // the Linux console's function keys: ESC [ [ and a letter
                    escape_ = Escape::Console;
                    return Outcome::Taken;
                }
                escape_ = Escape::None;
                if (KeyWithoutParameters(c)) return Outcome::Taken;
                // No key sends this: Alt and `[` (or the Escape key and `[`), then this key, each
                // taken as it is (a slow link or a paste hands them over together).
                text_.Append('[');
                break;
            case Escape::Csi:
                if (c >= 0x20 && c <= 0x3f) return Outcome::Taken;  // parameters, intermediates
                escape_ = Escape::None;
                if (c >= 0x40 && c <= 0x7e) return Outcome::Taken;  // its final byte
                break;                                              // cut short: this key as it is
            case Escape::Console:
                escape_ = Escape::None;
                if (c >= 'A' && c <= 'E') return Outcome::Taken;
                text_.Append("[[");
                break;
            case Escape::Ss3:
                escape_ = Escape::None;
                escapeAlone_ = false;
                if (KeyWithoutParameters(c) && c != 'Z') return Outcome::Taken;
                // Likewise: Alt and `O`, then this key.
                text_.Append('O');
                break;
            case Escape::None:
                break;
        }
    }
    if (c == '\n' || c == '\r') return Outcome::Enter;
    if (c == keys_.end) {
        // The end of the input only at a line's start; elsewhere it does nothing.
        if (first) return Outcome::Ended;
        return Outcome::Taken;
    }
    if (c == keys_.erase) {
        EraseOne(shown, erased);
        return Outcome::Taken;
    }
    if (c == keys_.kill) {
        while (EraseOne(shown, erased)) {}
        escapeAlone_ = false;
        return Outcome::Taken;
    }
    if (c == keys_.wordErase) {
        // Back over what is not part of a word, then over the word.
        bool seenWord = false;
        while (!text_.empty()) {
            std::size_t last = text_.size() - 1;
            while (last > 0 && Continuation(static_cast<unsigned char>(text_[last]))) --last;
            const bool word = WordByte(static_cast<unsigned char>(text_[last]));
            if (word)
                seenWord = true;
            else if (seenWord)
                break;
            EraseOne(shown, erased);
        }
        return Outcome::Taken;
    }
    if (c == keys_.literalNext) {
        literal_ = true;
        return Outcome::Taken;
    }
    if (c == 0x1b) {
        escape_ = Escape::Started;
        escapeAlone_ = text_.empty();
        return Outcome::Taken;
    }
    if (c == '\t' && text_.empty()) {
        tabbed_ = true;
        return Outcome::Taken;
    }
    if (Control(c)) return Outcome::Taken;  // never in an answer unasked
    escapeAlone_ = false;
    text_.Append(static_cast<char>(c));
    return Outcome::Taken;
}

void LineEditor::SequenceTimedOut()
{
    if (escape_ == Escape::None) return;
    // The Escape key alone keeps what it does at Enter; a sequence cut short in its parameters does
    // nothing. What begins a sequence with nothing after it was Alt and that key: the key.
    if (escape_ != Escape::Started) escapeAlone_ = false;
    if (escape_ == Escape::Bracket) text_.Append('[');
    if (escape_ == Escape::Console) text_.Append("[[");
    if (escape_ == Escape::Ss3) text_.Append('O');
    escape_ = Escape::None;
}

SecretText LineEditor::Take()
{
    SecretText line = std::move(text_);
    Clear();
    return line;
}

void LineEditor::Clear()
{
    text_.Clear();
    escape_ = Escape::None;
    literal_ = false;
    started_ = false;
    escapeAlone_ = false;
    tabbed_ = false;
}

bool ReadEditedLine(int fd, const LineKeys& keys, int echoTo, SecretText& line)
{
    LineEditor editor(keys);
    auto write = [echoTo](std::string_view s) {
        while (echoTo >= 0 && !s.empty()) {
            const ssize_t n = ::write(echoTo, s.data(), s.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    // What shows of the line, as it is now, after what was shown of it before.
    auto show = [&](std::size_t before) {
        if (echoTo >= 0 && editor.Text().size() > before) write(LineEditor::Shown(editor.Text().View().substr(before)));
    };
    for (;;) {
        if (editor.InSequence()) {
            // The rest of a key's sequence comes with its ESC: none within the bound, the Escape key.
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, LineEditor::kSequenceMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                const std::size_t before = editor.Text().size();
                editor.SequenceTimedOut();
                show(before);
            }
        }
        unsigned char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) {
            editor.Clear();
            return false;
        }
        const std::size_t before = editor.Text().size();
        std::string erased;
        const LineEditor::Outcome outcome = editor.Key(c, before, &erased);
        c = 0;
        if (outcome == LineEditor::Outcome::Ended) return false;
        if (outcome == LineEditor::Outcome::Enter) {
            // What the Enter ended shows first (Alt and `O` before it).
            show(before);
            write("\n");
            line = editor.Take();
            return true;
        }
        write(erased);
        show(before);
    }
}

}  // namespace platform
