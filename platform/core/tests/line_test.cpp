// A line edited as the terminal edits it: its keys from the terminal's settings, escape sequences
// taken whole, no control byte in it unasked, and the echo of each erase as the terminal shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_line.h"

namespace {

// The settings of a terminal as `stty sane` leaves them, with `change` applied.
termios Settings(void (*change)(termios&) = nullptr)
{
    termios t{};
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | ISIG | IEXTEN;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VLNEXT] = 0x16;
    t.c_cc[VEOF] = 0x04;
    if (change) change(t);
    return t;
}

// What erases `n` characters from the screen.
std::string Rub(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += "\b \b";
    return s;
}

struct Read {
    bool line = false;
    std::string text;
    std::string echo;
};

// Keys as a link between the person and the program hands them over: with `holdMs`, an ESC is held
// that long for the key after it and both handed over in one write, as tmux does within its
// escape-time (500 ms unless set) and a slow link does with keys typed close together.
void Relay(int from, int to, int holdMs)
{
    std::string held;
    for (;;) {
        pollfd p{from, POLLIN, 0};
        if (!held.empty() && ::poll(&p, 1, holdMs) == 0) {
            EXPECT_EQ(::write(to, held.data(), held.size()), static_cast<ssize_t>(held.size()));
            held.clear();
        }
        char buf[64];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        held.append(buf, static_cast<std::size_t>(n));
        if (holdMs > 0 && held.back() == '\x1b') continue;
        EXPECT_EQ(::write(to, held.data(), held.size()), static_cast<ssize_t>(held.size()));
        held.clear();
    }
    if (!held.empty()) {
        EXPECT_EQ(::write(to, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    }
}

// `pieces` typed one after another with `pauseMs` between them, as a person types them, read by
// ReadEditedLine from a pipe under `settings`, its echo to another; through a link that holds an ESC
// `holdMs` (see Relay).
Read ReadTyped(const std::vector<std::string>& pieces, int pauseMs, const termios& settings = Settings(),
               int holdMs = 0)
{
    int in[2], out[2], link[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(link), 0);
    std::thread relay([&] {
        Relay(link[0], in[1], holdMs);
        ::close(in[1]);
    });
    std::thread person([&] {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            EXPECT_EQ(::write(link[1], pieces[i].data(), pieces[i].size()), static_cast<ssize_t>(pieces[i].size()));
        }
        ::close(link[1]);
    });
    Read r;
    platform::SecretText line;
    r.line = platform::ReadEditedLine(in[0], platform::LineKeys::Of(settings), out[1], line);
    person.join();
    relay.join();
    ::close(link[0]);
    r.text = std::string(line.View());
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.echo.append(buf, static_cast<std::size_t>(n));
    ::close(in[0]);
    ::close(out[0]);
    return r;
}

// `typed` all at once.
Read ReadFrom(const std::string& typed, const termios& settings)
{
    return ReadTyped({typed}, 0, settings);
}

TEST(LineEditorTest, EditsAsTheTerminalDoes)
{
    struct Case {
        const char* what;
        std::string typed;
        std::string text;
        std::string echo;
        void (*change)(termios&) = nullptr;
    } cases[] = {
        {"plain", "bob\n", "bob", "bob\n"},
        {"erase a character",
         "boz\x7f"
         "b\n",
         "bob", "boz\b \bb\n"},
        {"erase a whole UTF-8 character", "b\xc3\xa9\x7f\n", "b", "b\xc3\xa9\b \b\n"},
        {"word erase: the word and what follows it",
         "alice@example.test bob \x17"
         "carol\n",
         "alice@example.test carol", "alice@example.test bob " + Rub(4) + "carol\n"},
        {"word erase stops at what is not a letter", "alice@example\x17\x17x\n", "x",
         "alice@example" + Rub(13) + "x\n"},
        {"kill", "secret\x15ok\n", "ok", "secret" + Rub(6) + "ok\n"},
        {"an arrow and a function key are taken whole", "ab\x1b[D\x1bOPc\x1b[15~\n", "abc", "abc\n"},
        {"ESC O and Enter in one read: Alt and O", "\x1bO\n", "O", "O\n"},
        {"ESC [ and Enter in one read: Alt and [", "\x1b[\n", "[", "[\n"},
        {"ESC O and a key no sequence goes on with: Alt and O, then the key", "\x1bOk\n", "Ok", "Ok\n"},
        {"ESC [ and a key no sequence goes on with: Alt and [, then the key", "\x1b[n\n", "[n", "[n\n"},
        {"Shift+Tab and the Linux console's F1 are taken whole", "a\x1b[Zb\x1b[[Ac\n", "abc", "abc\n"},
        {"Alt and a key: that key",
         "a\x1b"
         "bc\n",
         "abc", "abc\n"},
        {"other control keys are not in the line", "a\x01\x02\x07\tb\n", "ab", "ab\n"},
        {"a control byte asked for with literal next",
         "a\x16\x01\x16\x7f"
         "b\n",
         "a\x01\x7f"
         "b",
         "a^A^?b\n"},
        {"a control byte taken literally erases as it shows", "a\x16\x01\x7f\n", "a", "a^A\b\b  \b\b\n"},
        {"erase at the start does nothing", "\x7f\x15\x17x\n", "x", "x\n"},
        {"the end of input at the start", "\x04", "", "", nullptr},
        {"the end of input within a line does nothing",
         "a\x04"
         "b\n",
         "ab", "ab\n"},
        {"keys of the terminal's own settings", "abc\x08x\x18yz\x7f\n", "yz", "abc\b \bx" + Rub(3) + "yz\n",
         [](termios& t) {
             t.c_cc[VERASE] = 0x08;
             t.c_cc[VKILL] = 0x18;
         }},
        {"a key the settings disable", "ab\x15\x7f\n", "a", "ab\b \b\n", [](termios& t) { t.c_cc[VKILL] = 0; }},
        {"without the extended keys, no word erase or literal next", "ab \x17\x16\x01\n", "ab ", "ab \n",
         [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = ReadFrom(c.typed, Settings(c.change));
        EXPECT_EQ(r.line, c.typed.ends_with("\n"));
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.echo, c.echo);
    }
}

TEST(LineEditorTest, EscapeAloneIsToldAndGoesNowhere)
{
    platform::LineEditor editor;
    EXPECT_EQ(editor.Key(0x1b), platform::LineEditor::Outcome::Taken);
    EXPECT_EQ(editor.Key('\n'), platform::LineEditor::Outcome::Enter);
    EXPECT_TRUE(editor.EscapeAlone());
    EXPECT_TRUE(editor.Text().empty());
    editor.Clear();
    for (unsigned char c : std::string("\x1b[Ax")) editor.Key(c);
    EXPECT_FALSE(editor.EscapeAlone());
    EXPECT_EQ(editor.Text().View(), "x");
}

// A key's sequence comes in one write: an ESC that nothing follows soon is the Escape key alone, and
// the key typed after it, however long after, is that key. What comes with the ESC is its sequence
// (an arrow, a key with modifiers), or a key: Alt and a key is that key, a character of several bytes
// whole.
TEST(LineEditorTest, EscAloneIsEscHoweverLongBeforeTheNextKey)
{
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int pauseMs;
        std::string text;
        std::string echo = {};  // when not empty
    } cases[] = {
        {"Esc, a pause, a letter", {"\x1b", "n\n"}, 1500, "n"},
        {"Esc, a pause, a password", {"\x1b", "s3cret\n"}, 1200, "s3cret"},
        {"Esc, a pause, [", {"ab\x1b", "[c\n"}, 1000, "ab[c"},
        {"Esc, a pause, a character of several bytes", {"\x1b", "\xc3\xa9\n"}, 1000, "\xc3\xa9"},
        {"an arrow with its bytes together", {"a\x1b[D", "b\n"}, 1000, "ab"},
        {"a key with modifiers: parameters within its sequence", {"a\x1b[1;5D\x1b[15;2~b\n"}, 0, "ab"},
        {"Alt and a letter together",
         {"a\x1b"
          "b"
          "c\n"},
         0,
         "abc"},
        {"Alt and a character of several bytes together",
         {"ab\x1b\xc3\xa9"
          "cd\n"},
         0,
         "ab\xc3\xa9"
         "cd"},
        {"Alt and a character outside the basic plane",
         {"a\x1b\xf0\x9f\x94\x91"
          "b\n"},
         0,
         "a\xf0\x9f\x94\x91"
         "b"},
        {"Alt and [, nothing after it: shown at once", {"a\x1b[", "b\n"}, 300, "a[b", "a[b\n"},
        {"Alt and O, nothing after it: shown at once", {"a\x1bO", "b\n"}, 300, "aOb", "aOb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = ReadTyped(c.pieces, c.pauseMs);
        EXPECT_TRUE(r.line);
        EXPECT_EQ(r.text, c.text);
        if (!c.echo.empty()) {
            EXPECT_EQ(r.echo, c.echo);
        }
    }
}

// Without time to tell them apart: the reader says when no key came, and a line handed over whole by
// the terminal's own line mode keeps the key after an ESC.
TEST(LineEditorTest, AnEscNothingFollowsIsTheEscapeKey)
{
    platform::LineEditor editor;
    editor.Key(0x1b);
    EXPECT_TRUE(editor.InSequence());
    editor.SequenceTimedOut();
    EXPECT_FALSE(editor.InSequence());
    EXPECT_TRUE(editor.EscapeAlone());
    for (unsigned char c : std::string("4711")) editor.Key(c);
    EXPECT_EQ(editor.Text().View(), "4711");
    EXPECT_FALSE(editor.EscapeAlone());

    // A sequence cut short by the time goes, and is no Escape key.
    editor.Clear();
    for (unsigned char c : std::string("\x1b[1;")) editor.Key(c);
    editor.SequenceTimedOut();
    EXPECT_EQ(editor.Key('\n'), platform::LineEditor::Outcome::Enter);
    EXPECT_FALSE(editor.EscapeAlone());

    platform::LineKeys none;
    none.erase = none.wordErase = none.kill = none.literalNext = none.end = -1;
    platform::LineEditor whole(none);
    for (unsigned char c : std::string("\x1bsecret\x1b\xc3\xa9\x1b[Ax")) whole.Key(c);
    EXPECT_EQ(whole.Text().View(), "secret\xc3\xa9x");
}

// A key that comes with an ESC is never lost: Esc then `n` is `n` however long between them, whether
// the keys come as typed or a link hands an ESC and the key after it over together (tmux within its
// escape-time, Alt and a key, a slow link). `n` shows at once, and Enter takes the line as shown.
TEST(LineEditorEscTest, AKeyThatComesWithAnEscIsThatKey)
{
    for (const int holdMs : {0, 500}) {
        for (const int pauseMs : {-1, 20, 100, 300, 1500}) {
            SCOPED_TRACE(
                std::string(pauseMs < 0 ? "Esc and n in one write" : "Esc, " + std::to_string(pauseMs) + " ms, n") +
                (holdMs ? ", through a link that holds an ESC 500 ms" : ", as typed"));
            if (pauseMs < 0 && holdMs) continue;
            const std::vector<std::string> pieces =
                pauseMs < 0 ? std::vector<std::string>{"\x1bn\n"} : std::vector<std::string>{"\x1b", "n\n"};
            const Read r = ReadTyped(pieces, pauseMs, Settings(), holdMs);
            EXPECT_TRUE(r.line);
            EXPECT_EQ(r.text, "n");
            EXPECT_EQ(r.echo, "n\n");
        }
    }
}

TEST(LineEditorTest, SecretTextMovesWithoutLeavingItsBytes)
{
    platform::SecretText a(std::string_view("short"));
    platform::SecretText b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.View(), "short");
    const platform::SecretText16 wide = platform::SecretU16("b\xc3\xa9\xf0\x9f\x94\x91\xff");
    EXPECT_EQ(std::u16string(wide.View()), u"b\u00e9\U0001F511\uFFFD");
}

}  // namespace
