// kr-browser: a console browser for signing in at a key server.
//
//   kr-browser URL        fetch the sign-in page at URL, sign in, and hand the key server's
//                         authentication token to the filter registered for its type
//   kr-browser --register make this program the browser of the platform root (the "open"
//                         command of ".htm" for the current user)
//
// The address signed in with is KR_BROWSER_USER, else asked on the terminal; the password is the
// first line of the file named by KR_BROWSER_PASSWORD_FILE, else asked on the terminal without
// echo, where an empty line gives the sign-in up (nothing is sent). Pages are fetched over the platform's HTTPS
// (verified, KR_INET_EXTRA_CA and KR_INET_CONNECT_TO apply). Exit status: 0 when the token was handed to the filter
// (its page is printed), 1 when the sign-in was refused or failed, 2 for a usage error.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/com.h"
#include "platform/core_line.h"
#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "protocol_host.h"
#include "web.h"

// It asks and tells on the terminal it was started on: the program that started it stands off the
// terminal until it ends.
KR_CONSOLE_PROGRAM;

namespace {

constexpr char16_t kTokenType[] = u"application/x-kr-authtoken";
constexpr std::size_t kPieceSize = 1024;

int Usage()
{
    std::cerr << "usage: kr-browser URL\n       kr-browser --register\n";
    return 2;
}

// How to go on after a sign-in that brought no key: from the program that opened the page, whichever
// it is (a wait it shows ends with its Cancel, on the console c and Enter).
constexpr char kGivenUp[] =
    "sign-in given up; nothing was sent. Go back to the program that opened the sign-in: it says how to "
    "try again (a wait it shows ends with its Cancel; on the console: type c and Enter).";
constexpr char kTryAgain[] =
    "to try again, go back to the program that opened the sign-in and ask for the sign-in there anew (a "
    "wait it shows ends with its Cancel; on the console: type c and Enter): the sign-in page opens anew.";

// What the person must read to go on (a refusal, how to try again): where the prompts are, on the
// terminal, whatever standard error was sent to, and also into that file when it is one.
void Tell(const std::string& text)
{
    const std::string line = "kr-browser: " + text + "\n";
    const bool errorIsTerminal = ::isatty(STDERR_FILENO) == 1;
    if (!errorIsTerminal) {
        if (const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC); tty >= 0) {
            std::size_t done = 0;
            while (done < line.size()) {
                const ssize_t n = ::write(tty, line.data() + done, line.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(tty);
        }
    }
    std::cerr << line << std::flush;
}

// The program that started this one on the terminal ended while a prompt asked: the sign-in is given
// up, and that was said.
bool g_lenderGone = false;

// The terminal the sign-in asks on (/dev/tty), held from before the page is fetched until the last
// prompt has its line, the echo off but at a prompt that shows what is typed: a person who knows the
// questions types ahead while the page comes, and none of it shows. The terminal comes back as it was
// however this ends, an interrupt included, and a stop (Ctrl-Z) gives it back until `fg` asks again. A
// prompt with the echo on holds the terminal as well, so that a program waiting on the same terminal
// (the one that started the sign-in) knows the line is this one's.
class SignInTerminal {
public:
    // Nothing is held when nothing is to be asked.
    explicit SignInTerminal(bool asks)
    {
        if (!asks) return;
        tty_ = std::fopen("/dev/tty", "r+");
        if (tty_) held_.emplace(fileno(tty_));
        if (held_ && held_->Active() && platform::TerminalLender() >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0)
            watcher_ = std::thread([this] { Watch(); });
    }
    ~SignInTerminal() { Release(); }
    SignInTerminal(const SignInTerminal&) = delete;
    SignInTerminal& operator=(const SignInTerminal&) = delete;

    // The prompts are over: the terminal goes back as the person had it.
    void Release()
    {
        if (watcher_.joinable()) {
            ::close(stop_[1]);
            watcher_.join();
            ::close(stop_[0]);
        }
        held_.reset();
        if (tty_) std::fclose(tty_);
        tty_ = nullptr;
    }

    // How long the typing stops before the last prompt without echo asks after keys typed ahead were
    // dropped (Enter alone asks at once).
    static constexpr int kPauseMs = 1000;

    // A line from the terminal, with or without echo; nothing without a terminal. `last`: no prompt
    // asks after this one.
    std::optional<std::string> Ask(const std::string& prompt, bool echo, bool last)
    {
        if (!tty_) return std::nullopt;
        const bool held = held_ && held_->Active();
        // Its waits for keys end by themselves once the program that lent the terminal is gone.
        asking_ = true;
        struct Done {
            std::atomic<bool>& asking;
            ~Done() { asking = false; }
        } done{asking_};
        // Nothing typed before the prompt asked is taken, nor any line typed on until the person
        // presses Enter alone, however long they pause: never the rest of a line typed in part (a
        // password typed ahead as the prompt came), nor a line typed ahead for a later question (a
        // password at the address's prompt, where it would show). The last prompt without echo, where
        // no such line can land and none shows, asks also once the typing pauses after a line. A line
        // says so, and which key asks.
        if (held) {
            const platform::TypedAhead dropped = held_->Drop();
            if (dropped != platform::TypedAhead::None) {
                const bool pauseAsks = !echo && last;
                Write(std::string("(what was typed before the sign-in asked is not taken, nor any line typed after "
                                  "it until ") +
                      (pauseAsks ? "a pause in the typing after a line, or " : "") +
                      "Enter is pressed alone: press Enter alone, then type each answer when it is asked)\n");
                const auto told = [this] {
                    Write("(a line typed is not taken either: press Enter alone to be asked)\n");
                };
                if (!held_->DropUntilEnterAlone(dropped, pauseAsks ? kPauseMs : -1, told)) return Gone(false);
            }
        }
        if (held) held_->Ask(prompt, echo, true);
        std::fputs(prompt.c_str(), tty_);
        std::fflush(tty_);
        // The terminal edits the line with its own keys; what it leaves in it of an escape sequence
        // (an arrow) or of another control key goes, and a key typed after the literal-next key
        // stays, as at every prompt of the suite.
        platform::LineKeys edited;
        edited.erase = edited.wordErase = edited.kill = edited.literalNext = edited.end = -1;
        if (held) edited = held_->Keys();
        // The line comes whole, with no time between its keys: a key after an ESC is that key.
        platform::LineEditor editor(edited);
        char buf[256];
        bool ended = false;
        while (!ended) {
            if (!platform::AwaitTerminalKeys(fileno(tty_))) return Gone(true);
            const ssize_t n = ::read(fileno(tty_), buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !ended; ++i) {
                if (buf[i] == '\n') {
                    // The line is whole: a sequence its end cut short was none (Alt and `O`).
                    editor.SequenceTimedOut();
                    ended = true;
                } else {
                    editor.Key(static_cast<unsigned char>(buf[i]));
                }
            }
            OPENSSL_cleanse(buf, sizeof buf);
        }
        platform::SecretText line = editor.Take();
        if (!echo && held) std::fputc('\n', tty_);
        std::fflush(tty_);
        if (held) held_->Asked();
        return std::string(line.View());
    }

private:
    // While no prompt waits for keys (the page on its way): should the program that lent the terminal
    // end, this one ends at once as at a hang-up, giving the terminal back as the person had it, so
    // that the shell never gets it back with the echo off. A prompt that waits ends by itself.
    void Watch()
    {
        for (;;) {
            pollfd p[2] = {{platform::TerminalLender(), 0, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            if (!(p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
            if (asking_.load()) return;
            Tell("the program that started the sign-in has ended: the sign-in is given up; nothing was sent.");
            ::raise(SIGHUP);
            return;
        }
    }

    void Write(const std::string& text)
    {
        std::fputs(text.c_str(), tty_);
        std::fflush(tty_);
    }

    // The program that started this one and lent it the terminal has ended: the prompt ends, and the
    // terminal goes back as the person had it, never left reading what is typed for the shell; a prompt
    // shown has its line ended.
    std::optional<std::string> Gone(bool prompted)
    {
        // The shell may have the terminal already: giving the mode back (and the prompt's line its
        // end) from outside its job is allowed with the terminal's stop signal held.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        g_lenderGone = true;
        if (prompted && held_ && held_->Active()) std::fputc('\n', tty_);
        Release();
        Tell("the program that started the sign-in has ended: the sign-in is given up; nothing was sent.");
        return std::nullopt;
    }

    FILE* tty_ = nullptr;
    std::optional<platform::PromptTerminal> held_;
    std::atomic<bool> asking_{false};
    int stop_[2] = {-1, -1};
    std::thread watcher_;
};

// The address in KR_BROWSER_USER, else null: it is asked on the terminal.
const char* UserGiven()
{
    const char* user = std::getenv("KR_BROWSER_USER");
    return user && *user ? user : nullptr;
}

// The file named by KR_BROWSER_PASSWORD_FILE, else null: the password is asked on the terminal.
const char* PasswordFile()
{
    const char* file = std::getenv("KR_BROWSER_PASSWORD_FILE");
    return file && *file ? file : nullptr;
}

// The address to sign in with at `place`.
std::optional<std::string> User(SignInTerminal& terminal, const std::string& place)
{
    if (const char* user = UserGiven()) return std::string(user);
    return terminal.Ask("E-mail address to sign in with" + (place.empty() ? std::string() : " for " + place) + ": ",
                        true, false);
}

// The password of `user` at `place` (the district the key server asks for, else its host); `last`: no
// prompt asks after it.
std::optional<std::string> Password(SignInTerminal& terminal, const std::string& user, const std::string& place,
                                    bool last)
{
    if (const char* file = PasswordFile()) {
        std::ifstream in(file);
        std::string line;
        if (!in || !std::getline(in, line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::string prompt = "Password";
    if (!user.empty()) prompt += " of " + user;
    if (!place.empty()) prompt += " for " + place;
    // What the dialog waiting behind says ("c then Enter") is not for this prompt: say how to leave it.
    return terminal.Ask(prompt + " (not shown as you type; Enter alone gives up the sign-in): ", false, last);
}

// The host of an https address.
std::string HostOf(const std::string& url)
{
    const std::size_t start = url.find("://");
    if (start == std::string::npos) return {};
    const std::size_t end = url.find_first_of(":/?#", start + 3);
    return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

int Register(const char* self)
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string program = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(self);
    std::u16string command = u"\"";
    command.append(platform::U16(program)).append(u"\" \"%1\"");
    KrBase::SetUserRegistryString(u"Software\\Classes\\.htm", u"", u"KrBrowser.htm");
    KrBase::SetUserRegistryString(u"Software\\Classes\\KrBrowser.htm\\shell\\open\\command", u"", command);
    // It asks on the terminal it is started on: the program that opens a page in it lends it the terminal.
    KrBase::SetUserRegistryString(u"Software\\Classes\\KrBrowser.htm\\shell\\open", platform::kRunsOnTerminalValue,
                                  u"true");
    std::cout << "kr-browser is the browser of this platform root.\n";
    return 0;
}

// The token answer through the filter registered for its type, as a browser hands it over.
int HandToFilter(const std::string& url, const std::string& token)
{
    platform::com::ComPtr<IInternetProtocol> filter = krbrowser::CreateRegisteredFilter(kTokenType);
    if (!filter) {
        Tell("no filter is registered for " + platform::U8(kTokenType) + ".");
        return 1;
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < token.size(); at += kPieceSize) pieces.push_back(token.substr(at, kPieceSize));
    krbrowser::FilterRun run = krbrowser::RunFilter(filter.Get(), platform::U16(url), pieces);
    for (std::string& piece : pieces) OPENSSL_cleanse(piece.data(), piece.size());
    if (FAILED(run.start)) {
        Tell("the filter did not start.");
        return 1;
    }
    std::cout << krbrowser::PageText(run.page) << "\n";
    return 0;
}

int SignIn(const std::string& url)
{
    // Held before the page is fetched when anything is to be asked.
    SignInTerminal terminal(!UserGiven() || !PasswordFile());
    // The terminal is the person's again before they are told anything to do: what they type on
    // reading it is theirs, never dropped with the keys a prompt discards as it gives the terminal back.
    auto fail = [&terminal](const std::string& why) {
        terminal.Release();
        Tell(why);
        return 1;
    };
    std::string why;
    auto page = krbrowser::Fetch(url, {}, &why);
    if (!page) return fail(url + " cannot be fetched: " + why + ".");
    if (page->contentType == platform::U8(kTokenType)) {
        terminal.Release();
        return HandToFilter(url, page->body);
    }
    auto form = krbrowser::ReadPostForm(page->body);
    if (!form) {
        terminal.Release();
        std::cout << krbrowser::PageText(page->body) << "\n";
        return fail("the page holds no sign-in form.");
    }
    std::vector<std::pair<std::string, std::string>> fields;
    bool asked = false;
    const std::string place =
        page->realm.empty() ? "the key server " + HostOf(url) : "the district " + page->realm + " at " + HostOf(url);
    std::string user;
    // Whether a field after the one at `at` is asked on the terminal.
    const auto askedAfter = [&form](std::size_t at) {
        for (std::size_t i = at + 1; i < form->size(); ++i) {
            const krbrowser::FormField& later = (*form)[i];
            if (later.name.empty()) continue;
            if ((later.type == "password" && !PasswordFile()) ||
                ((later.type == "text" || later.type == "email") && !UserGiven()))
                return true;
        }
        return false;
    };
    for (std::size_t at = 0; at < form->size(); ++at) {
        const krbrowser::FormField& field = (*form)[at];
        if (field.name.empty()) continue;
        if (field.type == "hidden") {
            fields.emplace_back(field.name, field.value);
        } else if (field.type == "password") {
            std::optional<std::string> password = Password(terminal, user, place, !askedAfter(at));
            if (g_lenderGone) return 1;
            if (!password) return fail("no password (no terminal and no KR_BROWSER_PASSWORD_FILE).");
            if (!PasswordFile() && password->empty()) return fail(kGivenUp);
            fields.emplace_back(field.name, *password);
            OPENSSL_cleanse(password->data(), password->size());
            asked = true;
        } else if (field.type == "text" || field.type == "email") {
            std::optional<std::string> address = User(terminal, place);
            if (g_lenderGone) return 1;
            if (!address) return fail("no address (no terminal and no KR_BROWSER_USER).");
            user = *address;
            fields.emplace_back(field.name, *address);
        }
    }
    // Asked: the terminal is the person's again while the sign-in is sent.
    terminal.Release();
    std::string body = krbrowser::EncodeForm(fields);
    for (auto& [name, value] : fields) OPENSSL_cleanse(value.data(), value.size());
    auto answer = krbrowser::Fetch(url, body, &why);
    OPENSSL_cleanse(body.data(), body.size());
    if (!answer) {
        Tell("the sign-in could not be sent: " + why + ".");
        return 1;
    }
    if (answer->contentType == platform::U8(kTokenType)) return HandToFilter(url, answer->body);
    std::cout << krbrowser::PageText(answer->body) << "\n";
    Tell(asked ? "the key server did not accept the sign-in." : "the key server answered without a token.");
    // The sign-in is tried again from the program that opened this page, not here; which windows it
    // shows is its own, so the advice names none.
    Tell(kTryAgain);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return Usage();
    const std::string argument = argv[1];
    if (argument == "--register") return Register(argv[0]);
    if (argument.empty() || argument[0] == '-') return Usage();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    const int status = SignIn(argument);
    CoUninitialize();
    return status;
}
