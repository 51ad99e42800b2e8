// A line typed at a prompt, edited key by key as the terminal's own line mode edits it, and held in
// bytes that are wiped wherever they go (it may be a password).
#pragma once

#include <string.h>
#include <termios.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every block it gives back is wiped first, whether the bytes are released, replaced or grown.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        ::explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Bytes that may hold a secret. A vector, not a string: no byte ever lives in an object's own
// small-string buffer (which a move leaves as it was), so every copy is reached by a wipe. Moved, never
// copied unasked.
template <class Char>
class BasicSecretText {
public:
    BasicSecretText() = default;
    explicit BasicSecretText(std::basic_string_view<Char> text) : bytes_(text.begin(), text.end()) {}
    BasicSecretText(BasicSecretText&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Clear(); }
    BasicSecretText& operator=(BasicSecretText&& other) noexcept
    {
        if (this != &other) {
            Clear();
            bytes_ = std::move(other.bytes_);
            other.Clear();
        }
        return *this;
    }
    BasicSecretText(const BasicSecretText&) = delete;
    BasicSecretText& operator=(const BasicSecretText&) = delete;
    ~BasicSecretText() { Clear(); }

    BasicSecretText Copy() const { return BasicSecretText(View()); }
    std::basic_string_view<Char> View() const { return {bytes_.data(), bytes_.size()}; }
    // Terminated, for an interface that takes a C string.
    const Char* CStr()
    {
        bytes_.push_back(Char{});
        bytes_.pop_back();
        return bytes_.data();
    }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    Char operator[](std::size_t i) const { return bytes_[i]; }
    void Append(Char c) { bytes_.push_back(c); }
    void Append(std::basic_string_view<Char> text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    // Keeps the first `n`; what goes is wiped.
    void Cut(std::size_t n)
    {
        if (n >= bytes_.size()) return;
        ::explicit_bzero(bytes_.data() + n, (bytes_.size() - n) * sizeof(Char));
        bytes_.resize(n);
    }
    void Clear() { Cut(0); }
    friend bool operator==(const BasicSecretText& a, std::basic_string_view<Char> b) { return a.View() == b; }

private:
    std::vector<Char, WipingAllocator<Char>> bytes_;
};

using SecretText = BasicSecretText<char>;
using SecretText16 = BasicSecretText<char16_t>;

// UTF-8 to UTF-16 into wiped bytes (what is not UTF-8 becomes U+FFFD).
SecretText16 SecretU16(std::string_view utf8);

// The keys that edit a line, as the terminal's settings name them (`stty -a`): erase a character,
// erase a word, erase the line, take the next key as it is, and the end of the input (at a line's
// start). A key the settings disable is none; without the extended keys (IEXTEN) there is no word
// erase and no literal next, as in the terminal's own line mode.
struct LineKeys {
    int erase = 0x7f;
    int wordErase = 0x17;
    int kill = 0x15;
    int literalNext = 0x16;
    int end = 0x04;
    static LineKeys Of(const termios& mode);
};

// A line edited key by key. Enter ends it; the erase keys take from its end, a whole character (UTF-8)
// at a time, the word erase as the terminal's own (back over what is not a letter or a digit, then
// over the letters and digits before it); an escape sequence (an arrow or a function key: CSI or SS3)
// is taken whole and ignored; any other control key is ignored, except one taken literally after the
// literal-next key. What shows of the line is Shown(Text()): a control byte taken literally as ^X.
//
// A terminal sends a key's sequence in one write, so the ESC that starts one is followed at once by
// the rest: a reader that sees no key within kSequenceMs of an ESC calls SequenceTimedOut, and that
// ESC was the Escape key alone; the key typed after it is that key. A key that comes with its ESC (a
// character, UTF-8 included) is that key too, never dropped: Alt and a letter is the letter, as Alt
// and a button's letter presses that button, and tmux (within its escape-time) or a slow link hands
// over an Escape and the key typed after it together. A control key after an ESC (Enter) keeps the
// Escape key's meaning; `[` or `O` after it begins a sequence, or is that key: with nothing after it
// within the bound, or with a key after it that no key's sequence goes on with (`ESC O k`, `ESC [ n`,
// `ESC [` and Enter: Alt and `O`, then `k`). A line the terminal hands over whole carries no time and
// needs none.
class LineEditor {
public:
    static constexpr int kSequenceMs = 50;

    LineEditor() = default;
    explicit LineEditor(const LineKeys& keys) : keys_(keys) {}

    enum class Outcome {
        Taken,  // the line goes on (or the key was ignored)
        Enter,  // the line is ended
        Ended,  // the end of the input, typed at the line's start
    };
    // One key. When it erases, `erased` gets what erases it from the screen, of the part of the line
    // that was shown (its first `shown` bytes).
    Outcome Key(unsigned char c, std::size_t shown = 0, std::string* erased = nullptr);

    const SecretText& Text() const { return text_; }
    // The line, handed over: the editor starts a new one.
    SecretText Take();
    // Whether a key of this line was typed (an ignored one too).
    bool Started() const { return started_; }
    // The Escape key was pressed alone and nothing else typed since the line began.
    bool EscapeAlone() const { return escapeAlone_; }
    // Tab was typed before the line's first character (which says what the rest stands for).
    bool Tabbed() const { return tabbed_; }
    // Within a sequence the next key may go on: after an ESC, within a sequence's parameters.
    bool InSequence() const { return escape_ != Escape::None; }
    // No key came within kSequenceMs: an ESC alone was the Escape key; Alt and `[` or `O` is that key
    // (it may grow the line); a sequence cut short in its parameters goes.
    void SequenceTimedOut();
    void Clear();

    // How `text` shows on the terminal.
    static std::string Shown(std::string_view text);

private:
    // Bracket: `ESC [` with nothing after it yet; Console: `ESC [ [`.
    enum class Escape { None, Started, Bracket, Csi, Console, Ss3 };
    // Erases the last character; false when the line is empty.
    bool EraseOne(std::size_t shown, std::string* erased);

    LineKeys keys_;
    SecretText text_;
    Escape escape_ = Escape::None;
    bool literal_ = false;
    bool started_ = false;
    bool escapeAlone_ = false;
    bool tabbed_ = false;
};

// Reads one line from the terminal on `fd` (in a mode that hands over each key), edited with `keys`;
// its echo written to `echoTo` (-1: nothing shows). Nothing when the input ends before a line does.
// An ESC with no key after it within LineEditor::kSequenceMs is the Escape key alone.
bool ReadEditedLine(int fd, const LineKeys& keys, int echoTo, SecretText& line);

}  // namespace platform
