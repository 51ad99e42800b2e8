// The UI driver: one small dialog answered by the scripted back end and by the console back end
// on a pseudo-terminal, a console without a terminal, and a progress dialog cancelled with "c".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../driver_internal.h"
#include "platform/core_string.h"
#include "platform/core_terminal.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "platform/ui_paint.h"

// What the test program frees through the C++ heap is looked at, while a test watches for a secret,
// before it goes back: a block freed with the secret in it was not wiped.
namespace {
std::atomic<bool> g_watchFrees{false};
std::string_view g_watched[2];
std::atomic<int> g_freedWithSecret{0};

void LookAtFreed(void* p) noexcept
{
    if (!p || !g_watchFrees.load(std::memory_order_relaxed)) return;
    const std::string_view block(static_cast<const char*>(p), ::malloc_usable_size(p));
    for (const std::string_view secret : g_watched)
        if (!secret.empty() && block.find(secret) != std::string_view::npos) ++g_freedWithSecret;
}
}  // namespace

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Every form that the replaced deletes below give back must come from malloc too: the nothrow form
// (the platform's pictures are made with it) included, or a sanitizer sees a mismatched free.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept
{
    LookAtFreed(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    LookAtFreed(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    LookAtFreed(p);
    std::free(p);
}

namespace {

constexpr int kPasswordDialog = 149;
constexpr int kWaitDialog = 160;
constexpr int kPictureDialog = 161;
constexpr int kPictureBitmap = 219;
constexpr int kPeopleDialog = 162;
constexpr int kAddressCombo = 300, kAddButton = 301, kPeopleList = 302;
constexpr int kKeysDialog = 163;
constexpr int kKeysField = 310;
constexpr int kSignInDialog = 164;
constexpr int kSignInPassword = 321;

void FillResources(platform::ResourceTable& t)
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    d.caption = u"Password";
    d.cx = 258;
    d.cy = 74;
    d.items = {
        {u"EDIT", u"", 210, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, 0, 73, 25, 178, 14},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_DISABLED | WS_TABSTOP, 0, 141, 51, 50, 16},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 201, 51, 50, 16},
        {u"STATIC", u"Enter Password:", 208, SS_LEFT, 0, 7, 28, 58, 8},
    };
    t.Dialog(kPasswordDialog, d);
    platform::DialogTemplate w;
    w.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    w.caption = u"Please wait";
    w.cx = 186;
    w.cy = 62;
    w.items = {
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 67, 39, 50, 16},
        {u"STATIC", u"Securing message and sending...", 213, SS_LEFT, 0, 27, 10, 152, 24},
    };
    t.Dialog(kWaitDialog, w);
    // Labels before their fields, as a dialog template lays them out.
    platform::DialogTemplate people;
    people.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    people.caption = u"Who may open it";
    people.cx = 200;
    people.cy = 120;
    people.items = {
        {u"STATIC", u"Choose who may open the file.", 303, SS_LEFT, 0, 7, 3, 180, 8},
        {u"STATIC", u"&E-mail address:", 304, SS_LEFT, 0, 7, 14, 60, 8},
        {u"COMBOBOX", u"", kAddressCombo, CBS_DROPDOWN | WS_TABSTOP, 0, 70, 12, 100, 60},
        {u"BUTTON", u"&Add", kAddButton, BS_PUSHBUTTON | WS_TABSTOP, 0, 175, 12, 20, 14},
        {u"STATIC", u"People:", 305, SS_LEFT, 0, 7, 30, 60, 8},
        {u"LISTBOX", u"", kPeopleList, LBS_NOTIFY | WS_TABSTOP, 0, 70, 30, 100, 50},
        {u"BUTTON", u"Encrypt", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 90, 100, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 145, 100, 50, 14},
    };
    t.Dialog(kPeopleDialog, people);
    // A field that takes every key for itself, as a field that adds an address on Enter does.
    platform::DialogTemplate keys;
    keys.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    keys.caption = u"Keys";
    keys.cx = 200;
    keys.cy = 60;
    keys.items = {
        {u"STATIC", u"Address:", 311, SS_LEFT, 0, 7, 9, 40, 8},
        {u"EDIT", u"", kKeysField, ES_AUTOHSCROLL | WS_TABSTOP, 0, 50, 7, 140, 12},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 90, 40, 50, 14},
        {u"BUTTON", u"&Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 145, 40, 50, 14},
    };
    t.Dialog(kKeysDialog, keys);
    // A name, then a password: the dialog's prompt echoes, the password field asks on its own.
    platform::DialogTemplate signIn;
    signIn.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    signIn.caption = u"Sign in";
    signIn.cx = 200;
    signIn.cy = 70;
    signIn.items = {
        {u"STATIC", u"&User:", 322, SS_LEFT, 0, 7, 9, 40, 8},
        {u"EDIT", u"", 320, ES_AUTOHSCROLL | WS_TABSTOP, 0, 50, 7, 140, 12},
        {u"STATIC", u"&Password:", 323, SS_LEFT, 0, 7, 25, 40, 8},
        {u"EDIT", u"", kSignInPassword, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, 0, 50, 23, 140, 12},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 90, 50, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 145, 50, 50, 14},
    };
    t.Dialog(kSignInDialog, signIn);
    platform::DialogTemplate p;
    p.style = WS_POPUP | WS_CAPTION;
    p.cx = 60;
    p.cy = 40;
    p.items = {{u"STATIC", u"#219", 229, SS_BITMAP, 0, 16, 16, 16, 15}};
    t.Dialog(kPictureDialog, p);
    t.Data(platform::ResourceId::From(RT_BITMAP), kPictureBitmap, {'B', 'M'});
    t.Menu(207, {{u"User",
                  0,
                  0,
                  {{u"&Edit", 32769, 0, {}},
                   {u"&Remove", 32770, 0, {}},
                   {u"", 0, MF_SEPARATOR, {}},
                   {u"&Open Addressbook", 32771, 0, {}}}}});
    t.Accelerators(110, {{FALT, u'?', 104}, {FALT, u'/', 104}, {FVIRTKEY | FCONTROL, VK_F1, 9}});  // hooks_test
}

}  // namespace

PLATFORM_RESOURCES(FillResources)

namespace {

using platform::ui::ScriptedDriver;
using Match = platform::ui::Match;

struct PasswordRun {
    std::u16string typed;
};

INT_PTR CALLBACK PasswordProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* run = reinterpret_cast<PasswordRun*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    switch (m) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(hwnd, DWLP_USER, lp);
            SetFocus(GetDlgItem(hwnd, 210));
            return FALSE;
        case WM_COMMAND:
            if (LOWORD(wp) == 210 && HIWORD(wp) == EN_CHANGE) {
                EnableWindow(GetDlgItem(hwnd, IDOK), GetWindowTextLengthW(GetDlgItem(hwnd, 210)) > 0);
            } else if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
                char16_t buf[64];
                GetDlgItemTextW(hwnd, 210, buf, 64);
                run->typed = LOWORD(wp) == IDOK ? buf : u"";
                EndDialog(hwnd, LOWORD(wp));
            }
            return TRUE;
        default:
            return FALSE;
    }
}

// The wait shown last; WM_APP tells it that its work is done.
std::atomic<HWND> g_wait{nullptr};

INT_PTR CALLBACK WaitProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) {
        g_wait = hwnd;
        return TRUE;
    }
    if (m == WM_APP) {
        EndDialog(hwnd, IDOK);
        return TRUE;
    }
    if (m == WM_COMMAND && LOWORD(wp) == IDCANCEL) {
        EnableWindow(GetDlgItem(hwnd, IDCANCEL), FALSE);
        SetDlgItemTextW(hwnd, 213, u"Cancelling...");
        EndDialog(hwnd, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Adds what the address field holds to the list; Encrypt ends with the list's size.
INT_PTR CALLBACK PeopleProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == kAddButton) {
        char16_t buf[128] = {};
        GetDlgItemTextW(hwnd, kAddressCombo, buf, 128);
        SendDlgItemMessageW(hwnd, kPeopleList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(buf));
        SetDlgItemTextW(hwnd, kAddressCombo, u"");
        return TRUE;
    }
    if (LOWORD(wp) == IDOK) EndDialog(hwnd, 100 + SendDlgItemMessageW(hwnd, kPeopleList, LB_GETCOUNT, 0, 0));
    if (LOWORD(wp) == IDCANCEL) EndDialog(hwnd, IDCANCEL);
    return TRUE;
}

// The keys dialog's field: Enter tells the dialog (which ends with 7), Esc is swallowed.
WNDPROC g_keysFieldProc = nullptr;
LRESULT CALLBACK KeysFieldProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_GETDLGCODE) return CallWindowProcW(g_keysFieldProc, hwnd, m, wp, lp) | DLGC_WANTALLKEYS;
    if (m == WM_KEYDOWN && wp == VK_RETURN) {
        PostMessageW(GetParent(hwnd), WM_APP, 0, 0);
        return 0;
    }
    if (m == WM_KEYDOWN && wp == VK_ESCAPE) return 0;
    return CallWindowProcW(g_keysFieldProc, hwnd, m, wp, lp);
}

INT_PTR CALLBACK KeysProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    switch (m) {
        case WM_INITDIALOG: {
            HWND field = GetDlgItem(hwnd, kKeysField);
            g_keysFieldProc = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&KeysFieldProc)));
            SetFocus(field);
            return FALSE;
        }
        case WM_APP:
            EndDialog(hwnd, 7);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(hwnd, LOWORD(wp));
            return TRUE;
        default:
            return FALSE;
    }
}

// The keys dialog with a Cancel that asks first, and stays open when the answer is No.
INT_PTR CALLBACK AskingProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == IDOK) EndDialog(hwnd, IDOK);
    if (LOWORD(wp) == IDCANCEL && MessageBoxW(hwnd, u"Stop here?", u"Q", MB_YESNO) == IDYES) EndDialog(hwnd, IDCANCEL);
    return TRUE;
}

// Ends with OK or Cancel; with OK, the password field's text is the run's.
INT_PTR CALLBACK SignInProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        return TRUE;
    }
    if (m != WM_COMMAND || (LOWORD(wp) != IDOK && LOWORD(wp) != IDCANCEL)) return FALSE;
    if (LOWORD(wp) == IDOK) {
        char16_t buf[64] = {};
        GetDlgItemTextW(hwnd, kSignInPassword, buf, 64);
        reinterpret_cast<PasswordRun*>(GetWindowLongPtrW(hwnd, DWLP_USER))->typed = buf;
    }
    EndDialog(hwnd, LOWORD(wp));
    return TRUE;
}

INT_PTR RunKeys()
{
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog), nullptr, &KeysProc, 0);
}

INT_PTR RunPassword(PasswordRun* run)
{
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kPasswordDialog), nullptr, &PasswordProc,
                           reinterpret_cast<LPARAM>(run));
}

class DriverTest : public platform::testing::PlatformRootTest {
protected:
    void TearDown() override
    {
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }
};

TEST_F(DriverTest, ScriptedAnswersAndTranscript)
{
    auto driver = std::make_shared<ScriptedDriver>();
    driver->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
    platform::ui::SetDriver(driver);
    driver->Queue(Match::Template(kPasswordDialog), [](const platform::ui::WindowView& v) {
        EXPECT_EQ(v.caption, u"Password");
        EXPECT_FALSE(v.Control(IDOK)->enabled);
        EXPECT_FALSE(platform::ui::PressId(v.hwnd, IDOK));  // refused while disabled
        ScriptedDriver::Steps({ScriptedDriver::Type(210, u"secret"), ScriptedDriver::PressButton(IDOK)})(v);
    });
    PasswordRun run;
    EXPECT_EQ(RunPassword(&run), IDOK);
    EXPECT_EQ(run.typed, u"secret");

    driver->Queue(Match::Template(kPasswordDialog), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_EQ(RunPassword(&run), IDCANCEL);
    EXPECT_EQ(run.typed, u"");

    std::string all;
    for (const auto& line : driver->Transcript()) all += line + "\n";
    EXPECT_NE(all.find("shown \"Password\" template 149"), std::string::npos) << all;
    EXPECT_NE(all.find("Enter Password:"), std::string::npos);
    EXPECT_EQ(all.find("secret"), std::string::npos);  // a password is never written out
    EXPECT_TRUE(driver->Unanswered().empty());
}

// A pseudo-terminal: the driver reads the person's lines from its slave side.
class Terminal {
public:
    Terminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            name_ = ptsname(master_);
            slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            outRead_ = fds[0];
            outWrite_ = fds[1];
        }
    }
    ~Terminal()
    {
        for (int fd : {master_, slave_, outRead_, outWrite_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0 && outRead_ >= 0; }
    void Type(const std::string& text)
    {
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int slave() const { return slave_; }
    // Keys typed from bytes the test holds nowhere else (a password it looks for in memory later).
    void TypeBytes(const char* keys, std::size_t n) { ASSERT_EQ(::write(master_, keys, n), static_cast<ssize_t>(n)); }
    // The driver's keys taken so far.
    std::size_t KeysTaken() const
    {
        const auto driver = driver_.lock();
        return driver ? driver->KeysTaken() : 0;
    }
    int out() const { return outWrite_; }
    const std::string& Name() const { return name_; }
    // The console driver reads this terminal and writes to its output, or, `onTheTerminal`, to the
    // terminal itself, where another program's prompts show in the order they came (Echoed).
    void Drive(bool onTheTerminal = false)
    {
        auto driver = std::make_shared<platform::ui::ConsoleDriver>(slave_, onTheTerminal ? slave_ : outWrite_);
        driver_ = driver;
        platform::ui::SetDriver(driver);
    }
    // How many lends the driver's reader stood off for so far (see ConsoleDriver::Lends).
    std::size_t Lends() const
    {
        const auto driver = driver_.lock();
        return driver ? driver->Lends() : 0;
    }
    // How many times the driver printed a window so far (see ConsoleDriver::Prints).
    std::size_t Prints() const
    {
        const auto driver = driver_.lock();
        return driver ? driver->Prints() : 0;
    }
    // Types `keys` and waits until the driver has read them from the terminal.
    void TypeTaken(const std::string& keys)
    {
        auto taken = [&] {
            const auto driver = driver_.lock();
            return driver ? driver->KeysTaken() : 0;
        };
        const std::size_t before = taken();
        Type(keys);
        EXPECT_TRUE(WaitFor([&] { return taken() >= before + keys.size(); })) << "not read: " << keys;
    }

    // Everything the driver wrote so far, as the person's screen shows it.
    std::string Screen()
    {
        Pull(0);
        return screen_;
    }
    // Whether what the driver wrote comes to hold `text` after what it wrote up to the last answer.
    bool ShowsSinceAnswer(const std::string& text)
    {
        return WaitFor([&] {
            Pull(10);
            return screen_.find(text, answered_) != std::string::npos;
        });
    }
    // What the driver wrote since the last call.
    std::string Output()
    {
        Pull(0);
        std::string out = screen_.substr(returned_);
        returned_ = screen_.size();
        return out;
    }
    // The person has read what is on the screen: a prompt is looked for only in what comes next (a
    // dialog's last prompt is not taken for that of the dialog shown after it).
    void ReadAll()
    {
        Pull(0);
        answered_ = screen_.size();
    }
    // Whether what the driver wrote since the last answer comes to end with a prompt, the last
    // window it shows holding `shown`, and, for a `quiet` one, with the echo off.
    bool Asked(const std::string& shown = {}, bool quiet = false)
    {
        return WaitFor([&] {
            Pull(10);
            const std::string since = screen_.substr(answered_);
            const std::size_t window = since.rfind("== ");
            const std::string last = window == std::string::npos ? since : since.substr(window);
            return (since.ends_with("> ") || since.ends_with(": ")) && last.find(shown) != std::string::npos &&
                   (!quiet || !Echoing());
        });
    }
    // Waits until a prompt is the last thing shown (see Asked), then types the answer and Enter, as
    // a person does.
    void Answer(const std::string& line, const std::string& shown = {}, bool quiet = false)
    {
        EXPECT_TRUE(Asked(shown, quiet)) << screen_.substr(answered_);
        TypeAnswer(line);
    }
    // Types the answer and Enter at once.
    void TypeAnswer(const std::string& line)
    {
        answered_ = screen_.size();
        Type(line + "\n");
    }
    termios State() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    bool Echoing() const { return (State().c_lflag & ECHO) != 0; }
    // The terminal hands each key over as it is typed, not a line at a time.
    void KeyByKey()
    {
        termios t = State();
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    }
    // The bytes typed that no one has read yet (whole lines only, at a terminal that reads lines).
    int Unread() const
    {
        int n = -1;
        ::ioctl(slave_, FIONREAD, &n);
        return n;
    }
    // The person goes: every reader of the terminal finds its input ended.
    void HangUp()
    {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // What the terminal echoed so far.
    std::string Echoed()
    {
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            echoed_.append(buf, static_cast<std::size_t>(n));
        }
        return echoed_;
    }

    // The driver's output held: its pipe takes one page, filled so that only `room` more bytes
    // fit. A write of the driver that does not fit waits until the person reads (Pull); one that
    // fits is added to the page.
    static constexpr int kPage = 4096;
    bool Hold(int room)
    {
        if (::fcntl(outWrite_, F_SETPIPE_SZ, kPage) != kPage || Pending() != 0) return false;
        const std::string filler(static_cast<std::size_t>(kPage - room), '.');
        return ::write(outWrite_, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
    }
    // The bytes in the driver's output not read yet.
    int Pending() const
    {
        int n = -1;
        ::ioctl(outRead_, FIONREAD, &n);
        return n;
    }
    // Reads the driver's output, waiting up to `ms` for some.
    void Pull(int ms)
    {
        char buf[4096];
        pollfd p{outRead_, POLLIN, 0};
        for (int wait = ms; ::poll(&p, 1, wait) > 0 && (p.revents & POLLIN); wait = 0) {
            const ssize_t n = ::read(outRead_, buf, sizeof buf);
            if (n <= 0) break;
            screen_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Whether what the terminal echoed (left in `screen`) comes to meet `done` within the bound.
    bool EchoedUntil(const std::function<bool(const std::string&)>& done, std::string& screen)
    {
        return WaitFor([&] {
            screen = Echoed();
            return done(screen);
        });
    }

    // Whether `condition` holds within a generous bound, looked at again and again meanwhile.
    static bool WaitFor(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    int master_ = -1, slave_ = -1, outRead_ = -1, outWrite_ = -1;
    std::string name_;
    std::string screen_;
    std::size_t returned_ = 0;  // the screen up to here was returned by Output
    std::size_t answered_ = 0;  // the screen up to here was there at the last answer
    std::string echoed_;
    std::weak_ptr<platform::ui::ConsoleDriver> driver_;  // the process's driver holds it, while it is
};

// The pop-up menu of template 207 (2: "Remove", 3: "Open Addressbook") tracked on a thread of its own
// over a window of that thread; `chosen` is -1 until it returns. Its window counts the WM_APP sent
// to it, and when `ask` is set it asks a question before it answers one; while `hold` is set it
// answers none (its thread is held in delivering it).
std::atomic<int> g_told{0};
std::atomic<bool> g_askWhenTold{false};
std::atomic<bool> g_holdWhenTold{false};
LRESULT CALLBACK ToldProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m != WM_APP) return DefWindowProcW(hwnd, m, wp, lp);
    ++g_told;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (g_holdWhenTold && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return g_askWhenTold ? MessageBoxW(hwnd, u"Replace it?", u"Q", MB_YESNO) : 1;
}

class MenuThread {
public:
    MenuThread()
        : thread_([this] {
              WNDCLASSEXW wc{};
              wc.cbSize = sizeof wc;
              wc.lpfnWndProc = &ToldProc;
              wc.lpszClassName = u"ToldOwner";
              RegisterClassExW(&wc);
              HWND window = CreateWindowExW(0, u"ToldOwner", u"owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                            nullptr, nullptr);
              owner = window;
              HMENU bar = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(207));
              chosen = TrackPopupMenu(GetSubMenu(bar, 0), TPM_RETURNCMD, 0, 0, 0, window, nullptr);
              DestroyMenu(bar);
              DestroyWindow(window);
          })
    {
    }
    ~MenuThread() { thread_.join(); }
    MenuThread(const MenuThread&) = delete;
    MenuThread& operator=(const MenuThread&) = delete;

    std::atomic<HWND> owner{nullptr};
    std::atomic<int> chosen{-1};

private:
    std::thread thread_;
};

// A dialog box of the test's resources run on a thread of its own, as a second program's would.
class DialogThread {
public:
    DialogThread(int id, DLGPROC proc, LPARAM param = 0)
        : thread_([this, id, proc, param] {
              result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), nullptr, proc, param);
              done = true;
          })
    {
    }
    ~DialogThread() { Join(); }
    DialogThread(const DialogThread&) = delete;
    DialogThread& operator=(const DialogThread&) = delete;
    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<INT_PTR> result{-1};  // what the box returned, once done
    std::atomic<bool> done{false};

private:
    std::thread thread_;
};

TEST_F(DriverTest, ConsoleOnATerminalPrintsTheDialogAndTakesTypedAnswers)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    // Typed text goes to the password field (not echoed), then Enter presses the default. At a
    // password prompt what was typed before it is discarded: the person waits for each prompt.
    std::thread person([&] {
        term.Answer("secret");
        term.Answer("");
    });
    PasswordRun run;
    EXPECT_EQ(RunPassword(&run), IDOK);
    person.join();
    EXPECT_EQ(run.typed, u"secret");
    std::string out = term.Output();
    EXPECT_NE(out.find("== Password =="), std::string::npos) << out;
    EXPECT_NE(out.find("Enter Password:"), std::string::npos);
    EXPECT_NE(out.find("1) password: \n"), std::string::npos);
    EXPECT_NE(out.find("password: ******"), std::string::npos);
    EXPECT_NE(out.find("2) OK  <default>  (disabled)"), std::string::npos);
    EXPECT_NE(out.find("2) OK  <default>\n"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    // A field without a label is named by its kind, never by what it holds.
    // Digits typed where the password goes are the password: a control's number comes after Tab.
    EXPECT_NE(out.find("answers: Enter: \"OK\"; esc: \"Cancel\"; Tab then 1-3: that control"), std::string::npos)
        << out;
    EXPECT_NE(out.find("other text, digits too: into the password field\n"), std::string::npos) << out;

    // Numbers after Tab choose controls: 3 is Cancel.
    std::thread cancelling([&] { term.Answer("\t3"); });
    EXPECT_EQ(RunPassword(&run), IDCANCEL);
    cancelling.join();

    // Hotkeys press the button whose label marks the letter; Esc cancels.
    std::thread escaping([&] { term.Answer("esc", "Go on?"); });
    EXPECT_EQ(MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNOCANCEL), IDCANCEL);
    escaping.join();
    std::thread no([&] { term.Answer("n", "Go on?"); });
    EXPECT_EQ(MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNOCANCEL), IDNO);
    no.join();
    out = term.Output();
    EXPECT_NE(out.find("[Y]es"), std::string::npos) << out;
}

// Nothing typed at a prompt that takes a password shows from the prompt's first key: the echo is off
// before the prompt is written, as the driver's output held (a full pipe) shows without any timing,
// since the prompt cannot be written meanwhile. A line begun before the prompt asked (typed ahead)
// is never the password, however it ends: it is dropped, with a line that says so, and the password
// typed again at its prompt is taken. Each prompt that reads a password: the password dialog's own,
// the one a password field asks when chosen by its number, and the one after a refused answer.
TEST_F(DriverTest, ConsoleHidesAPasswordFromItsPromptsFirstKey)
{
    struct Case {
        const char* what;
        int dialog;
        const char* before;  // typed at the dialog's own prompt, before the password's
        int room;            // what the driver writes before the password's prompt
        const char* ok;      // presses OK once the password is in
    } cases[] = {
        {"the password dialog's prompt", kPasswordDialog, nullptr, 0, ""},
        {"a password field chosen by its number", kSignInDialog, "2", 0, ""},
        // The line of the answer typed without echo is ended, then the refusal is said. Its Tab
        // moved the focus to Cancel (OK is disabled while the field is empty): OK by its number.
        {"asked again after a refused answer", kPasswordDialog, "\t9",
         static_cast<int>(sizeof "\nno such control\n" - 1), "\t2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        const std::string typedAhead = "typed-ahead";
        if (!c.before) {
            ASSERT_TRUE(term.Hold(c.room));
            term.Type(typedAhead + "\n");
            // Taken in by the terminal, which echoes it while no window of the driver's is on it.
            ASSERT_TRUE(Terminal::WaitFor([&] { return term.Echoed().find(typedAhead) != std::string::npos; }));
        }
        std::thread person([&] {
            if (c.before) {
                // Its own prompt, then the output held, then the answer with keys typed ahead of
                // the password's prompt.
                ASSERT_TRUE(Terminal::WaitFor([&] {
                    term.Pull(10);
                    return term.Output().ends_with("> ");
                }));
                std::string before = c.before;
                if (before.front() == '\t') {
                    // Tab moves the box's focus (it is shown again with it) and begins a line that
                    // chooses a control: the rest of that line comes once the box is shown.
                    term.TypeTaken("\t");
                    for (std::string last; last != term.Screen();) {
                        last = term.Screen();
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    }
                    before.erase(0, 1);
                }
                ASSERT_TRUE(term.Hold(c.room));
                term.TypeAnswer(before + ("\n" + typedAhead));
            }
            // The driver goes on to the password's prompt, which cannot be written in full.
            const bool held = Terminal::WaitFor([&] { return term.Pending() == Terminal::kPage; });
            const bool quiet = held && Terminal::WaitFor([&] { return !term.Echoing(); });
            EXPECT_TRUE(held) << c.what << ": the password's prompt was written with what came before it";
            EXPECT_TRUE(quiet) << c.what << ": the echo was still on when the password's prompt was written";
            if (!quiet) {
                term.Pull(0);
                Terminal::WaitFor([&] { return !term.Echoing(); });
            }
            // The line typed ahead is said to be nobody's; the password typed at its prompt is taken.
            EXPECT_TRUE(term.ShowsSinceAnswer("not taken")) << c.what << "\n" << term.Screen();
            term.Answer("secret", "", true);
            term.Answer(c.ok, "******");  // OK, once the field holds it
        });
        PasswordRun run;
        EXPECT_EQ(
            DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(c.dialog), nullptr,
                            c.dialog == kSignInDialog ? &SignInProc : &PasswordProc, reinterpret_cast<LPARAM>(&run)),
            IDOK);
        person.join();
        EXPECT_EQ(run.typed, u"secret");
        const std::string echoed = term.Echoed();
        EXPECT_EQ(echoed.find("secret"), std::string::npos) << echoed;
        const std::string out = term.Output();
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    }
}

// A person who has only the screen: each field shows its label and what it holds, and one line
// says what Enter, esc, the numbers, the hotkeys and typed text do.
TEST_F(DriverTest, ConsoleSaysWhatEachAnswerDoesInTheDialogsOwnWords)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    // Typed text goes into the address field, the hotkey adds it, Enter encrypts: pasted at once at its
    // prompt, each line is the dialog's in turn.
    std::thread person([&] { term.Answer("bob@open.test\na\n", "Who may open it"); });
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kPeopleDialog), nullptr, &PeopleProc, 0),
              101);
    person.join();
    const std::string out = term.Output();
    EXPECT_NE(out.find("== Who may open it ==\nChoose who may open the file.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  1) [E]-mail address: combo:\n       text: \"\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("text: \"bob@open.test\""), std::string::npos) << out;
    EXPECT_NE(out.find("  3) People: list:\n        1. bob@open.test\n"), std::string::npos) << out;
    EXPECT_NE(out.find("answers: Enter: \"Encrypt\"; esc: \"Cancel\"; 1-5: that control (a button is pressed, a box "
                       "ticked, a field or list asks what to put in); a [letter]: its control; other text: into "
                       "\"E-mail address\" (a hotkey letter alone: 1, then the letter)\n> "),
              std::string::npos)
        << out;
    // A label shown with its field is not shown again as a text of its own.
    EXPECT_EQ(out.find("\n[E]-mail address:\n"), std::string::npos) << out;

    // A field's number asks for what goes in it, by its label.
    term.ReadAll();
    std::thread person2([&] { term.Answer("1\ncarol@open.test\n2\n3\n1\nesc", "Who may open it"); });
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kPeopleDialog), nullptr, &PeopleProc, 0),
              IDCANCEL);
    person2.join();
    const std::string second = term.Output();
    EXPECT_NE(second.find("text for \"E-mail address\": "), std::string::npos) << second;
    EXPECT_NE(second.find("item number for \"People\" (1-1): "), std::string::npos) << second;
    EXPECT_NE(second.find("*1. carol@open.test"), std::string::npos) << second;
}

TEST_F(DriverTest, ConsoleWithoutATerminalCancels)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int sink = ::open("/dev/null", O_WRONLY);
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(fds[0], sink));
    PasswordRun run;
    EXPECT_EQ(RunPassword(&run), IDCANCEL);
    // Cancel whatever the focused field does with Esc.
    EXPECT_EQ(RunKeys(), IDCANCEL);
    // A box that Esc cannot end gets its declining answer, never none (which reads as a failure).
    EXPECT_EQ(MessageBoxW(nullptr, u"Yes or no?", u"Q", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"Done", u"Q", MB_OK), IDOK);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(sink);
}

// Without a terminal the person is told once, in a line, why nothing is asked and how to answer.
TEST_F(DriverTest, ConsoleWithoutATerminalSaysSoOnceAndHowToAnswer)
{
    int fds[2], out[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(fds[0], out[1]));
    EXPECT_EQ(MessageBoxW(nullptr, u"Yes or no?", u"Q", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"Again?", u"R", MB_YESNO), IDNO);
    char buf[8192];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    const std::string said(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string line =
        "(no terminal to answer \"Q\" on: it is left as cancelled; to answer from a file, "
        "name it in KR_UI_ANSWERS, one line per prompt as typed)\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find("no terminal", said.find(line) + line.size()), std::string::npos) << "said twice:\n" << said;
    for (int fd : {fds[0], fds[1], out[0], out[1]}) ::close(fd);
}

// esc presses the dialog's Cancel, as its answers line says, and a person's input that ends (Ctrl-D)
// leaves the dialog as Cancel does, whatever the focused field does with the Esc key; Enter is
// the Enter key at the focused field.
TEST_F(DriverTest, ConsoleEscAndAnEndedInputCancelWhateverTheFocusedFieldTakes)
{
    struct Case {
        const char* typed;
        INT_PTR result;
    } cases[] = {{"esc\n", IDCANCEL}, {"\x1b\n", IDCANCEL}, {"\x04", IDCANCEL}, {"\n", 7}, {"2\n", IDOK}};
    // Then OK, typed at once: an answer that did nothing is not waited on for ever.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        std::thread person([&] {
            EXPECT_TRUE(term.Asked("Address:"));
            term.Type(std::string(c.typed) + "2\n");
        });
        EXPECT_EQ(RunKeys(), c.result);
        person.join();
        const std::string out = term.Output();
        EXPECT_NE(out.find("esc: \"Cancel\""), std::string::npos) << out;
    }
    // A question that the person leaves gets its declining answer at once: the next line (1, Yes)
    // is not taken for it.
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    const std::string ended = "\x04";
    std::thread leaving([&] {
        EXPECT_TRUE(term.Asked("Replace it?"));
        term.Type(ended + "1\n");
    });
    EXPECT_EQ(MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNO), IDNO);
    leaving.join();
    // A Cancel that asks on: the person's No there holds, and the dialog takes answers again (2, OK).
    Terminal asking;
    ASSERT_TRUE(asking.ok());
    asking.Drive();
    std::thread person([&] {
        EXPECT_TRUE(asking.Asked("Address:"));
        asking.Type(ended);
        asking.Answer("2", "Stop here?");
        asking.Answer("2", "Address:");
    });
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog), nullptr, &AskingProc, 0), IDOK);
    person.join();
}

// Text typed at Save As goes into "File name" unless it is a hotkey of the dialog; a hotkey letter
// goes in through the field's number.
TEST_F(DriverTest, ConsoleTypedTextReachesSaveAs)
{
    const std::u16string folder = platform::U16(root().path().string());
    struct Case {
        const char* typed;
        const char16_t* saved;  // nothing: cancelled
    } cases[] = {
        {"x\n\n", u"x.txt"},     // a letter that is no hotkey
        {"1\nn\n\n", u"n.txt"},  // "n" marks "File name": through the field's number
        {"report\n\n", u"report.txt"},
        {"\n", u"proposed.txt"},  // Enter takes the proposed name
        {"\x04", nullptr},        // the input ended: cancelled
        {"esc\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        std::thread person([&] {
            EXPECT_TRUE(term.Asked("File name"));
            term.Type(c.typed);
        });
        char16_t buffer[1024] = u"proposed.txt";
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFile = buffer;
        ofn.nMaxFile = 1024;
        ofn.lpstrInitialDir = folder.c_str();
        ofn.lpstrDefExt = u"txt";
        const BOOL saved = GetSaveFileNameW(&ofn);
        person.join();
        EXPECT_EQ(saved != FALSE, c.saved != nullptr);
        if (c.saved) {
            EXPECT_EQ(std::u16string(buffer), folder + u"/" + c.saved);
        }
        const std::string out = term.Output();
        EXPECT_NE(out.find("other text: into \"File name\" (a hotkey letter alone: 1, then the letter)"),
                  std::string::npos)
            << out;
    }
}

// A name that can stand for no file is refused at the terminal's Save As with its reason, and Save
// As asks again; the next name is saved.
TEST_F(DriverTest, ConsoleSaveAsSaysWhyANameIsRefusedAndAsksAgain)
{
    const std::filesystem::path base = root().path();
    std::filesystem::create_directories(base / "sub");
    std::filesystem::create_directories(base / "made.txt");
    const std::u16string folder = platform::U16(base.string());
    struct Case {
        const char* typed;
        std::string told;
    } cases[] = {
        {"nosuch/x", "There is no folder " + (base / "nosuch").string() + "."},
        {"sub", "sub is a folder, not a file."},
        {"made", "made.txt is a folder, not a file."},  // a folder once the default extension is added
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        std::thread person([&] {
            term.Answer(c.typed, "File name");
            term.Answer("", "File name");
            term.Answer("", c.told);
            term.Answer("y", "File name");
            term.Answer("", "File name");
        });
        char16_t buffer[1024] = u"proposed.txt";
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFile = buffer;
        ofn.nMaxFile = 1024;
        ofn.lpstrInitialDir = folder.c_str();
        ofn.lpstrDefExt = u"txt";
        ofn.Flags = OFN_OVERWRITEPROMPT;
        const BOOL saved = GetSaveFileNameW(&ofn);
        person.join();
        EXPECT_TRUE(saved);
        EXPECT_EQ(std::u16string(buffer), folder + u"/y.txt");
    }
}

// A wait asks nothing, but says how to leave it: "c" and Enter typed while it shows cancel it. It
// reads only a line that is there, never waiting for one: keys that make no whole line yet (at a
// terminal that hands each key over as it is typed) hold up nothing, and the wait ends with its
// work however the person's line goes on.
TEST_F(DriverTest, ConsoleShowsProgressAndCancelsOnC)
{
    struct Case {
        const char* what;
        bool keyByKey;
        const char* typed;
        INT_PTR ends;
    } cases[] = {
        {"c and Enter", false, "c\n", IDCANCEL},
        {"a key typed with no Enter yet", true, "c", IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        if (c.keyByKey) term.KeyByKey();
        term.Drive();
        g_wait = nullptr;
        DialogThread wait(kWaitDialog, &WaitProc);
        std::string out;
        EXPECT_TRUE(Terminal::WaitFor([&] {
            out += term.Output();
            return out.find("(waiting; c then Enter: \"Cancel\")") != std::string::npos;
        })) << out;
        // Taken in by the wait (read from the terminal key by key, its "c" shown by the driver at its
        // Enter, not by the terminal), which then has its work done.
        term.TypeTaken(c.typed);
        if (c.ends == IDCANCEL) {
            EXPECT_TRUE(Terminal::WaitFor([&] {
                out += term.Output();
                return out.find("\")\nc\n") != std::string::npos;
            })) << out;
        } else {
            out += term.Output();
            EXPECT_EQ(out.find("\")\nc"), std::string::npos) << "a c with no Enter yet shows: " << out;
        }
        EXPECT_EQ(term.Echoed(), "");
        if (c.ends == IDCANCEL) {
            EXPECT_TRUE(Terminal::WaitFor([&] {
                out += term.Output();
                return out.find("cancelling") != std::string::npos;
            })) << out;
        }
        PostMessageW(g_wait, WM_APP, 0, 0);
        EXPECT_TRUE(Terminal::WaitFor([&] { return wait.done.load(); })) << "the wait is held up by the keys typed";
        if (!wait.done) term.HangUp();
        wait.Join();
        EXPECT_EQ(wait.result, c.ends);
        out += term.Output();
        EXPECT_NE(out.find("Securing message and sending..."), std::string::npos) << out;
        EXPECT_EQ(out.find("cancelling") != std::string::npos, c.ends == IDCANCEL) << out;
    }
}

TEST_F(DriverTest, ConsoleAnswersFromAFileOneLinePerPromptAndCancelsAWaitOnlyOnceItStandsStill)
{
    char name[] = "/tmp/kr-answers-XXXXXX";
    int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    // The password, Enter, then a "c" for the wait that follows, and a box left without answer.
    const std::string answers = "secret\n\nc\n";
    ASSERT_EQ(::write(file, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    ::lseek(file, 0, SEEK_SET);
    ::unlink(name);
    Terminal term;  // only its output side: the answers come from the file
    ASSERT_TRUE(term.ok());
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(file, term.out(), true));
    PasswordRun run;
    EXPECT_EQ(RunPassword(&run), IDOK);
    EXPECT_EQ(run.typed, u"secret");

    const DWORD start = GetTickCount();
    INT_PTR r = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kWaitDialog), nullptr, &WaitProc, 0);
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_GE(GetTickCount() - start, platform::ui::ConsoleDriver::kAnswerFileWaitMs);
    // At the file's end a prompt ends as its Cancel.
    EXPECT_EQ(RunKeys(), IDCANCEL);
    EXPECT_EQ(RunPassword(&run), IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, u"Yes or no?", u"Q", MB_YESNO), IDNO);
    const std::string out = term.Output();
    EXPECT_NE(out.find("Enter Password:"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;  // a password is never written out
    EXPECT_NE(out.find("> c\ncancelling"), std::string::npos) << out;
    ::close(file);
}

// Answers that come through a pipe as a program sends them (nothing there until it writes): a wait
// that has stood still long enough to look for a "c" looks at what is there, never waiting for a
// line, so that it ends with its work; a "c" that comes later still cancels it.
TEST_F(DriverTest, AWaitLooksForItsCancelInAPipeWithoutWaitingForALine)
{
    struct Case {
        const char* what;
        const char* sent;  // nothing: the work ends
        INT_PTR ends;
    } cases[] = {
        {"nothing comes", nullptr, IDOK},
        {"a c comes", "c\n", IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int answers[2];
        ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
        Terminal term;  // only its output side: the answers come from the pipe
        ASSERT_TRUE(term.ok());
        platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(answers[0], term.out(), true));
        g_wait = nullptr;
        DialogThread wait(kWaitDialog, &WaitProc);
        ASSERT_TRUE(Terminal::WaitFor([] { return g_wait.load() != nullptr; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(platform::ui::ConsoleDriver::kAnswerFileWaitMs + 1000));
        if (c.sent) {
            ASSERT_EQ(::write(answers[1], c.sent, std::strlen(c.sent)), static_cast<ssize_t>(std::strlen(c.sent)));
        } else {
            PostMessageW(g_wait, WM_APP, 0, 0);
        }
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!wait.done && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(wait.done.load()) << "the wait is held up by a look at the answers";
        ::close(answers[1]);  // the pipe's end lets a read that waits go
        wait.Join();
        EXPECT_EQ(wait.result, c.ends);
        platform::ui::ResetDriver();
        ::close(answers[0]);
    }
}

// A wait that only a person's press ends is cancelled once the answers have run out; a wait that
// its work ends is left to it.
INT_PTR CALLBACK PersonWaitProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_INITDIALOG) {
        if (lp) SetPropW(hwnd, platform::ui::ConsoleDriver::kWaitsForAPersonProp, reinterpret_cast<HANDLE>(1));
        SetTimer(hwnd, 1, 2 * platform::ui::ConsoleDriver::kAnswerFileWaitMs + 1000, nullptr);
        return TRUE;
    }
    if (m == WM_TIMER) {
        EndDialog(hwnd, IDOK);  // the work is done
        return TRUE;
    }
    if (m == WM_COMMAND && LOWORD(wp) == IDCANCEL) {
        EndDialog(hwnd, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

TEST_F(DriverTest, AtTheEndOfTheAnswersAWaitForAPressEndsAsCancelled)
{
    char name[] = "/tmp/kr-answers-XXXXXX";
    int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    Terminal term;
    ASSERT_TRUE(term.ok());
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(file, term.out(), true));
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kWaitDialog), nullptr, &PersonWaitProc, 1),
              IDCANCEL);
    EXPECT_NE(term.Output().find("(no answer left)\ncancelling"), std::string::npos) << term.Output();
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kWaitDialog), nullptr, &PersonWaitProc, 0),
              IDOK);
    ::close(file);
}

TEST_F(DriverTest, TheDesktopWindowIsAWindowThatOwnsNothing)
{
    HWND desktop = GetDesktopWindow();
    ASSERT_NE(desktop, nullptr);
    EXPECT_TRUE(IsWindow(desktop));
    auto driver = std::make_shared<ScriptedDriver>();
    HWND owner = reinterpret_cast<HWND>(1);
    driver->Rule(platform::ui::Match::MessageBox(), [&](const platform::ui::WindowView& v) {
        owner = v.owner;
        platform::ui::PressId(v.hwnd, IDOK);
    });
    platform::ui::SetDriver(driver);
    EXPECT_EQ(MessageBoxW(desktop, u"Told", u"Q", MB_OK), IDOK);
    EXPECT_EQ(owner, nullptr);
    HWND top = CreateWindowExW(0, u"Static", u"top", WS_OVERLAPPED, 0, 0, 10, 10, desktop, nullptr, nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(GetParent(top), nullptr);
    DestroyWindow(top);
}

TEST_F(DriverTest, ABitmapStaticShowsTheBitmapItsTemplateNames)
{
    HINSTANCE self = GetModuleHandleW(nullptr);
    HWND dialog = CreateDialogParamW(self, MAKEINTRESOURCEW(kPictureDialog), nullptr, &WaitProc, 0);
    ASSERT_NE(dialog, nullptr);
    HANDLE bitmap = LoadImageW(self, MAKEINTRESOURCEW(kPictureBitmap), IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(reinterpret_cast<HANDLE>(SendDlgItemMessageW(dialog, 229, STM_GETIMAGE, IMAGE_BITMAP, 0)), bitmap);
    // The name is no text of the control.
    EXPECT_EQ(GetWindowTextLengthW(GetDlgItem(dialog, 229)), 0);
    DestroyWindow(dialog);
}

TEST_F(DriverTest, PopupMenusFromTemplatesAreAnsweredByTheDriver)
{
    auto driver = std::make_shared<ScriptedDriver>();
    std::vector<std::string> failures;
    driver->OnUnanswered([&](const std::string& what) { failures.push_back(what); });
    platform::ui::SetDriver(driver);
    HWND owner =
        CreateWindowExW(0, u"Static", u"owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    HMENU bar = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(207));
    ASSERT_NE(bar, nullptr);
    HMENU user = GetSubMenu(bar, 0);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(GetMenuItemCount(user), 4);
    EXPECT_EQ(GetMenuItemID(user, 1), 32770u);
    EXPECT_EQ(GetMenuState(user, 2, MF_BYPOSITION), static_cast<UINT>(MF_SEPARATOR));
    EXPECT_EQ(EnableMenuItem(user, 32769, MF_BYCOMMAND | MF_GRAYED), 0u);
    EXPECT_EQ(EnableMenuItem(bar, 32769, MF_BYCOMMAND | MF_GRAYED),
              static_cast<UINT>(MF_GRAYED));  // found in the sub-menu
    EXPECT_EQ(EnableMenuItem(user, 99, MF_BYCOMMAND), static_cast<UINT>(-1));

    driver->QueueMenu(ScriptedDriver::Choose(32770));
    EXPECT_EQ(TrackPopupMenu(user, TPM_RETURNCMD | TPM_VCENTERALIGN, 5, 5, 0, owner, nullptr), 32770);
    driver->QueueMenu(ScriptedDriver::Choose(32769));  // greyed: not a choice
    EXPECT_EQ(TrackPopupMenu(user, TPM_RETURNCMD, 5, 5, 0, owner, nullptr), 0);
    driver->QueueMenu(ScriptedDriver::Choose(32771));
    EXPECT_TRUE(TrackPopupMenu(user, 0, 5, 5, 0, owner, nullptr));
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, owner, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    EXPECT_EQ(LOWORD(msg.wParam), 32771);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(TrackPopupMenu(user, TPM_RETURNCMD, 5, 5, 0, owner, nullptr), 0);
    EXPECT_EQ(failures.size(), 1u);  // nobody chose

    // Built in code, and refused once destroyed.
    HMENU popup = CreatePopupMenu();
    EXPECT_TRUE(AppendMenuW(popup, MF_STRING, 7, u"Seven"));
    EXPECT_TRUE(InsertMenuW(popup, 0, MF_BYPOSITION | MF_STRING | MF_CHECKED, 6, u"Six"));
    auto items = platform::ui::MenuItems(popup);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, u"Six");
    EXPECT_TRUE(items[0].checked);
    EXPECT_TRUE(DestroyMenu(popup));
    EXPECT_FALSE(DestroyMenu(popup));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    EXPECT_EQ(GetMenuItemCount(popup), -1);
    EXPECT_FALSE(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, owner, nullptr));
    EXPECT_EQ(LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(208)), nullptr);
    EXPECT_TRUE(DestroyMenu(bar));
    DestroyWindow(owner);
}

TEST_F(DriverTest, ConsoleMenusTakeANumber)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    HWND owner =
        CreateWindowExW(0, u"Static", u"owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    HMENU bar = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(207));
    std::thread person([&] { term.Answer("3", "[O]pen Addressbook"); });
    EXPECT_EQ(TrackPopupMenu(GetSubMenu(bar, 0), TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 32771);
    person.join();
    std::string out = term.Output();
    EXPECT_NE(out.find("3) [O]pen Addressbook"), std::string::npos) << out;
    DestroyMenu(bar);
    DestroyWindow(owner);
}

// What the owner of the menu loop's test hears, and what its message filter takes.
std::vector<std::string> g_heard;
LRESULT CALLBACK MenuOwnerProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    switch (m) {
        case WM_INITMENUPOPUP:
            g_heard.push_back("init");
            break;
        case WM_UNINITMENUPOPUP:
            g_heard.push_back("uninit");
            break;
        case WM_MENUSELECT:
            g_heard.push_back("select " + std::to_string(LOWORD(wp)));
            break;
        case WM_CANCELMODE:
            g_heard.push_back("cancel");
            return 1;  // swallowed: the loop closes all the same
        case WM_MEASUREITEM: {
            auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
            measure->itemWidth = 80;
            measure->itemHeight = 24;
            g_heard.push_back("measure " + std::to_string(measure->itemID));
            return TRUE;
        }
        case WM_DRAWITEM: {
            auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
            FillRect(draw->hDC, &draw->rcItem, GetSysColorBrush(COLOR_HIGHLIGHT));
            DrawIconEx(draw->hDC, draw->rcItem.left, draw->rcItem.top, LoadIconW(nullptr, IDI_APPLICATION), 16, 16, 0,
                       nullptr, DI_NORMAL);
            auto* text = reinterpret_cast<const char16_t*>(draw->itemData);
            DrawTextW(draw->hDC, text, -1, &draw->rcItem, DT_SINGLELINE);
            g_heard.push_back("draw " + std::to_string(draw->itemID) + " " + std::to_string(draw->rcItem.top));
            return TRUE;
        }
        default:
            break;
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

HWND g_filterTarget = nullptr;
LRESULT CALLBACK RightArrowFilter(int code, WPARAM wp, LPARAM lp)
{
    auto* msg = reinterpret_cast<MSG*>(lp);
    if (code == MSGF_MENU && msg->message == WM_KEYDOWN && msg->wParam == VK_RIGHT) {
        g_heard.push_back("filter right");
        PostMessageW(g_filterTarget, WM_CANCELMODE, 0, 0);
        return 1;
    }
    if (code == MSGF_MENU && msg->message == WM_LBUTTONDOWN) {
        g_heard.push_back("filter click " + std::to_string(msg->pt.x));
        SendMessageW(g_filterTarget, WM_CANCELMODE, 0, 0);
        return 1;
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

// The terminal has one reader at a time. A box that another thread shows while a menu waits for
// its choice is shown at once and takes the lines typed while its prompt is the last thing shown,
// whole; the menu gets nothing of them, is shown again once the box is answered and is answered
// only by a line typed at it then. Boxes shown over boxes (a third thread) are answered from the
// last shown back, each shown again when its turn comes; a password box asks with the echo off
// each time, and a question over it asks with the echo on.
TEST_F(DriverTest, ABoxShownWhileAMenuWaitsTakesWhatIsTypedAtItWhole)
{
    struct Box {
        const char* shows;  // in its window
        bool password;
        std::vector<std::string> typed;  // each once its prompt is the last thing shown
        const char* ends;                // what it ended with
    };
    const Box password{"Enter Password:", true, {"secret", ""}, "secret"};
    const Box no{"Replace it?", false, {"n"}, "no"};
    const Box noByNumber{"Replace it?", false, {"2"}, "no"};  // 1) Yes, 2) No; the menu's 2 is "Remove"
    const struct Case {
        const char* what;
        std::vector<Box> boxes;  // in the order they are shown
    } cases[] = {
        {"a password dialog", {password}},
        {"a question answered n", {no}},
        {"a question answered with its No's number", {noByNumber}},
        {"a password dialog over a question", {no, password}},
        {"a question over a password dialog", {password, no}},
    };
    auto show = [](const Box& box) -> std::string {
        if (box.password) {
            PasswordRun run;
            return RunPassword(&run) == IDOK ? platform::U8(run.typed) : "cancelled";
        }
        const int r = MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNO);
        return r == IDYES ? "yes" : r == IDNO ? "no" : "none";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        MenuThread menu;
        std::atomic<int>& chosen = menu.chosen;
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        std::string ended[2];
        std::atomic<bool> done[2] = {false, false};
        std::vector<std::thread> boxes;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            boxes.emplace_back([&, i] {
                ended[i] = show(c.boxes[i]);
                done[i] = true;
            });
            EXPECT_TRUE(term.Asked(c.boxes[i].shows, c.boxes[i].password))
                << i << ": not shown while what came before it waits";
        }
        for (std::size_t i = c.boxes.size(); i-- > 0;) {
            const Box& box = c.boxes[i];
            for (std::size_t k = 0; k < box.typed.size(); ++k)
                term.Answer(box.typed[k], k == 0 ? box.shows : "******", box.password);
            EXPECT_TRUE(Terminal::WaitFor([&] { return done[i].load(); })) << i << ": not answered";
            EXPECT_EQ(ended[i], box.ends) << i;
            EXPECT_EQ(chosen, -1) << "the menu took a line typed at a box";
        }
        // Asked again, and answered by what is typed at it.
        EXPECT_TRUE(term.Asked("[O]pen Addressbook")) << "the menu was not shown again";
        EXPECT_EQ(chosen, -1);
        term.TypeAnswer("3");
        EXPECT_TRUE(Terminal::WaitFor([&] { return chosen != -1; }));
        EXPECT_EQ(chosen, 32771);
        const std::string echoed = term.Echoed();
        EXPECT_EQ(echoed.find("secret"), std::string::npos) << echoed;
        const std::string out = term.Output();
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        if (HasFailure()) term.HangUp();  // whoever still waits finds the input ended
        for (auto& box : boxes) box.join();
    }
}

// A line belongs to the window shown last when its first key was typed, or to none, at a terminal
// that hands over lines and at one that hands over each key. A question answered in part ("2", its
// No, with no Enter yet) and then covered by a menu that another thread shows: the line of the "2"
// reaches no one when it ends (it is said so), the menu takes only a line typed at it (Enter alone:
// nothing chosen; "3": the third item), and the question, asked again, takes its own line.
TEST_F(DriverTest, AMenuChoosesOnlyByALineTypedAtIt)
{
    const struct Case {
        bool keyByKey;
        const char* atMenu;  // typed once the menu shows
        int chosen;
    } cases[] = {{false, "", 0}, {false, "3", 32771}, {true, "", 0}, {true, "3", 32771}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyByKey ? "key by key, " : "line by line, ") + "at the menu: \"" + c.atMenu + "\"");
        Terminal term;
        ASSERT_TRUE(term.ok());
        if (c.keyByKey) term.KeyByKey();
        term.Drive();
        std::atomic<int> answer{-1};
        std::thread question([&] { answer = MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNO); });
        EXPECT_TRUE(term.Asked("Replace it?"));
        term.TypeTaken("2");
        // Taken in: read by the driver, which shows it after the question's prompt.
        EXPECT_TRUE(Terminal::WaitFor([&] { return term.Screen().ends_with("> 2"); }));
        {
            MenuThread menu;
            EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
            term.TypeAnswer("");
            EXPECT_TRUE(term.ShowsSinceAnswer("typed at \"Q\" not taken"));
            EXPECT_EQ(answer, -1) << "the question took a line typed at it once the menu covered it";
            term.Answer(c.atMenu);  // at the menu's prompt, asked again under the line that says so
            EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; }));
            EXPECT_EQ(menu.chosen, c.chosen) << "the menu chose by what was typed at the question";
            EXPECT_EQ(answer, -1) << "the question took a line typed at the menu";
            if (HasFailure()) term.HangUp();
        }
        term.Answer("n", "Replace it?");
        EXPECT_TRUE(Terminal::WaitFor([&] { return answer != -1; }));
        EXPECT_EQ(answer, IDNO);
        if (HasFailure()) term.HangUp();
        question.join();
    }
}

// What a wait shows is read by that wait alone: a wait shown over a menu that another thread asks
// takes the "c" typed at it and is cancelled; the menu never takes it, and is asked again once the
// wait has gone. At a terminal that hands over lines and at one that hands over each key.
TEST_F(DriverTest, TheCOfAWaitShownOverAMenuCancelsTheWait)
{
    for (const bool keyByKey : {false, true}) {
        SCOPED_TRACE(keyByKey ? "key by key" : "line by line");
        Terminal term;
        ASSERT_TRUE(term.ok());
        if (keyByKey) term.KeyByKey();
        term.Drive();
        MenuThread menu;
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        g_wait = nullptr;
        DialogThread wait(kWaitDialog, &WaitProc);
        std::atomic<INT_PTR>& waited = wait.result;
        std::string out;
        EXPECT_TRUE(Terminal::WaitFor([&] {
            out += term.Output();
            return out.find("(waiting; c then Enter: \"Cancel\")") != std::string::npos;
        })) << out;
        term.TypeAnswer("c");
        EXPECT_TRUE(Terminal::WaitFor([&] { return waited != -1 || menu.chosen != -1; }));
        EXPECT_EQ(menu.chosen, -1) << "the menu took the c typed at the wait";
        EXPECT_EQ(waited, IDCANCEL);
        if (waited == -1) PostMessageW(g_wait, WM_APP, 0, 0);  // its work done
        wait.Join();
        if (menu.chosen == -1) {
            EXPECT_TRUE(term.Asked("[O]pen Addressbook")) << "the menu was not asked again";
            term.TypeAnswer("3");
            EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; }));
            EXPECT_EQ(menu.chosen, 32771);
        }
        if (HasFailure()) term.HangUp();
    }
}

// The keys dialog, which a WM_APP sent to it ends with 77, and a WM_APP + 1 destroys.
INT_PTR CALLBACK EndedWhenToldProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_APP) EndDialog(hwnd, 77);
    if (m == WM_APP + 1) DestroyWindow(hwnd);
    if (m == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) EndDialog(hwnd, LOWORD(wp));
    return m == WM_INITDIALOG || m == WM_APP || m == WM_APP + 1 || m == WM_COMMAND;
}

// A dialog that its program ends (EndDialog from another thread, or from its own on a message sent
// to it), destroys (on its own thread) or hides while it asks leaves the terminal at once, whether it reads or waits
// for its turn under another box: its read returns without a line, it is never shown nor asked again, and the next line
// is the other box's.
TEST_F(DriverTest, ADialogItsProgramEndsOrHidesLeavesTheTerminalAtOnce)
{
    enum class How { Ended, EndedWhileCovered, EndedOnItsThread, DestroyedOnItsThread, Hidden };
    const struct Case {
        const char* what;
        How how;
        INT_PTR result;  // what the dialog's caller gets
    } cases[] = {
        {"ended by another thread while it reads", How::Ended, 77},
        {"ended by another thread while it waits for its turn", How::EndedWhileCovered, 77},
        {"ended on its own thread by a message sent to it while it reads", How::EndedOnItsThread, 77},
        {"destroyed on its own thread by a message sent to it while it reads", How::DestroyedOnItsThread, 0},
        {"hidden by another thread while it reads", How::Hidden, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        DialogThread dialog(kKeysDialog, &EndedWhenToldProc);
        std::atomic<INT_PTR>& ended = dialog.result;
        EXPECT_TRUE(term.Asked("Address:"));
        HWND window = FindWindowW(nullptr, u"Keys");
        EXPECT_NE(window, nullptr);
        std::atomic<int> next{-1};
        std::thread other;
        auto showOther = [&] {
            other = std::thread([&] { next = MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNO); });
            EXPECT_TRUE(term.Asked("Go on?"));
        };
        if (c.how == How::EndedWhileCovered) showOther();
        DWORD_PTR answer = 0;
        if (c.how == How::EndedOnItsThread || c.how == How::DestroyedOnItsThread) {
            const UINT message = c.how == How::EndedOnItsThread ? WM_APP : WM_APP + 1;
            EXPECT_NE(SendMessageTimeoutW(window, message, 0, 0, SMTO_NORMAL, 60000, &answer), 0);
        } else if (c.how == How::Hidden) {
            ShowWindow(window, SW_HIDE);
        } else {
            EXPECT_TRUE(EndDialog(window, 77));
        }
        if (c.how != How::Hidden) {
            EXPECT_TRUE(Terminal::WaitFor([&] { return ended != -1; })) << "it still asks";
            EXPECT_EQ(ended, c.result);
        }
        term.Output();
        if (c.how != How::EndedWhileCovered) showOther();
        term.Answer("y", "Go on?");
        EXPECT_TRUE(Terminal::WaitFor([&] { return next != -1; }));
        EXPECT_EQ(next, IDYES);
        if (c.how == How::Hidden) {
            // Still open, unseen: its program ends it.
            EXPECT_EQ(ended, -1);
            EXPECT_TRUE(EndDialog(window, 77));
            EXPECT_TRUE(Terminal::WaitFor([&] { return ended != -1; })) << "it still asks";
            EXPECT_EQ(ended, 77);
        }
        const std::string out = term.Output();
        EXPECT_EQ(out.find("Address:"), std::string::npos) << "shown again:\n" << out;
        if (HasFailure()) term.HangUp();
        dialog.Join();
        other.join();
    }
}

// A menu that its program closes (a WM_CANCELMODE sent to its window from another thread) while it
// waits for its line returns at once, choosing nothing, and the line typed at it goes with it whole,
// to its Enter: the line after it is the next prompt's.
TEST_F(DriverTest, AMenuItsProgramClosesReturnsAtOnce)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    std::atomic<int> next{-1};
    std::thread question;
    {
        MenuThread menu;
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        term.TypeTaken("2");
        EXPECT_TRUE(Terminal::WaitFor([&] { return term.Screen().ends_with("> 2"); }));
        DWORD_PTR answer = 0;
        EXPECT_NE(SendMessageTimeoutW(menu.owner, WM_CANCELMODE, 0, 0, SMTO_NORMAL, 60000, &answer), 0);
        EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; })) << "it still asks";
        EXPECT_EQ(menu.chosen, 0);
        if (HasFailure()) term.HangUp();
    }
    question = std::thread([&] { next = MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNO); });
    // The rest of the line begun at the menu, to its Enter, is nobody's: the question takes the next.
    term.Answer("y", "Go on?");
    EXPECT_TRUE(term.ShowsSinceAnswer("not taken"));
    EXPECT_EQ(next, -1) << "the question took the rest of a line begun at the menu";
    term.Answer("y");
    EXPECT_TRUE(Terminal::WaitFor([&] { return next != -1; }));
    EXPECT_EQ(next, IDYES);
    if (HasFailure()) term.HangUp();
    question.join();
}

// A menu that its program closes while a box of another thread holds the keyboard over it (shown
// while the menu's thread delivered a message sent to it) returns at once, not once the box is
// answered; the box reads on, and takes its line whole.
TEST_F(DriverTest, AMenuClosedUnderABoxReturnsAtOnce)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_told = 0;
    g_askWhenTold = false;
    g_holdWhenTold = true;
    std::atomic<int> next{-1};
    std::thread question;
    std::thread teller;
    {
        MenuThread menu;
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        teller = std::thread([&] { SendMessageW(menu.owner, WM_APP, 0, 0); });
        EXPECT_TRUE(Terminal::WaitFor([&] { return g_told == 1; }));
        question = std::thread([&] { next = MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNO); });
        EXPECT_TRUE(term.Asked("Go on?"));
        term.TypeTaken("2");  // its No, not yet ended
        EXPECT_TRUE(Terminal::WaitFor([&] { return term.Screen().ends_with("2"); }));
        g_holdWhenTold = false;
        DWORD_PTR answer = 0;
        EXPECT_NE(SendMessageTimeoutW(menu.owner, WM_CANCELMODE, 0, 0, SMTO_NORMAL, 60000, &answer), 0);
        EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; })) << "the closed menu waits for the box";
        EXPECT_EQ(menu.chosen, 0);
        EXPECT_EQ(next, -1);
        term.TypeAnswer("");
        EXPECT_TRUE(Terminal::WaitFor([&] { return next != -1; }));
        EXPECT_EQ(next, IDNO) << "the box lost what was typed at it";
        if (HasFailure()) term.HangUp();
    }
    g_holdWhenTold = false;
    teller.join();
    question.join();
}

// Answered, it hides while its work runs, and ends once the test lets its work end.
std::atomic<bool> g_workDone{false};
INT_PTR CALLBACK HidingProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m != WM_COMMAND || (LOWORD(wp) != IDOK && LOWORD(wp) != IDCANCEL)) return m == WM_INITDIALOG;
    if (LOWORD(wp) == IDOK) {
        ShowWindow(hwnd, SW_HIDE);
        // Longer than the test waits for the menu: the work never ends before the test lets it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!g_workDone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EndDialog(hwnd, LOWORD(wp));
    return TRUE;
}

// A dialog that hides itself after its answer while its work runs gives the keyboard back at once:
// the menu it covered is shown and answered meanwhile.
TEST_F(DriverTest, ADialogThatHidesWhileItWorksGivesTheKeyboardBack)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    MenuThread menu;
    EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
    g_workDone = false;
    DialogThread dialog(kKeysDialog, &HidingProc);
    std::atomic<INT_PTR>& worked = dialog.result;
    term.Answer("2", "Address:");  // its OK
    EXPECT_TRUE(term.Asked("[O]pen Addressbook")) << "the menu waits for the hidden dialog";
    term.TypeAnswer("3");
    EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; }));
    EXPECT_EQ(menu.chosen, 32771);
    EXPECT_EQ(worked, -1);
    g_workDone = true;
    EXPECT_TRUE(Terminal::WaitFor([&] { return worked != -1; }));
    EXPECT_EQ(worked, IDOK);
    if (HasFailure()) term.HangUp();
}

// The password dialog, whose OK first tells g_tell (SendMessageW, waiting for its answer).
std::atomic<HWND> g_tell{nullptr};
INT_PTR CALLBACK TellingPasswordProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_COMMAND && LOWORD(wp) == IDOK) SendMessageW(g_tell, WM_APP, 0, 0);
    return PasswordProc(hwnd, m, wp, lp);
}

// Each wait of a prompt, for its turn or for its line, delivers what other threads send to its
// thread, as a modal loop does. A password box on a second thread whose OK tells the window of
// the thread whose menu waits under it, before it ends: the box ends, and the menu is then
// answered by its own line. Rows: the menu's thread answers at once, or first asks a question of
// its own (that thread coming back in while its menu waits). Meanwhile another thread sends to
// both threads while they wait.
TEST_F(DriverTest, ABoxThatTellsTheThreadOfAWaitingMenuEnds)
{
    for (const bool asks : {false, true}) {
        SCOPED_TRACE(asks ? "the menu's thread asks when told" : "the menu's thread answers at once");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_told = 0;
        g_askWhenTold = false;
        MenuThread menu;
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        g_tell = menu.owner.load();
        PasswordRun run;
        DialogThread box(kPasswordDialog, &TellingPasswordProc, reinterpret_cast<LPARAM>(&run));
        EXPECT_TRUE(term.Asked("Enter Password:", true));
        DWORD_PTR answer = 0;
        EXPECT_NE(SendMessageTimeoutW(menu.owner, WM_APP, 0, 0, SMTO_NORMAL, 60000, &answer), 0)
            << "the menu's thread does not take what is sent to it while it waits for its turn";
        EXPECT_NE(SendMessageTimeoutW(FindWindowW(nullptr, u"Password"), WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer), 0)
            << "the box's thread does not take what is sent to it while it reads";
        g_askWhenTold = asks;
        term.TypeAnswer("secret");
        term.Answer("", "******");
        if (asks) term.Answer("y", "Replace it?");
        if (!Terminal::WaitFor([&] { return box.done.load(); })) {
            // Each thread waits for the other: nothing can end this run.
            std::fprintf(stderr, "the box's thread and the menu's wait for each other\n");
            std::_Exit(1);
        }
        EXPECT_EQ(box.result, IDOK);
        EXPECT_EQ(run.typed, u"secret");
        EXPECT_EQ(g_told, 2);
        EXPECT_TRUE(term.Asked("[O]pen Addressbook")) << "the menu was not asked again";
        term.TypeAnswer("3");
        EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; }));
        EXPECT_EQ(menu.chosen, 32771);
        if (HasFailure()) term.HangUp();
        box.Join();
    }
    g_tell = nullptr;
    g_askWhenTold = false;
}

// The password dialog; a WM_APP sent to it asks a question, itself or, when g_tell is set, through
// that window (whose thread asks it, see ToldProc).
INT_PTR CALLBACK AskingPasswordProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m != WM_APP) return PasswordProc(hwnd, m, wp, lp);
    const LRESULT answer =
        g_tell ? SendMessageW(g_tell, WM_APP, 0, 0) : MessageBoxW(hwnd, u"Replace it?", u"Q", MB_YESNO);
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, answer);
    return TRUE;
}

// A password prompt that reads while another thread sends its thread a message that asks a
// question, on that same thread (it comes back in) or on the thread of a menu waiting under it
// (which the box's thread waits for): the question is shown at once on a line of its own, takes its
// line with the echo on, and the password is then asked again, unseen, and takes its own.
TEST_F(DriverTest, WhatASentMessageAsksWhileAPasswordIsReadIsAnsweredFirst)
{
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "asked by the thread of a menu waiting under it" : "asked by its own thread");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_tell = nullptr;
        g_askWhenTold = true;
        std::optional<MenuThread> menu;
        if (elsewhere) {
            menu.emplace();
            EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
            g_tell = menu->owner.load();
        }
        PasswordRun run;
        DialogThread box(kPasswordDialog, &AskingPasswordProc, reinterpret_cast<LPARAM>(&run));
        EXPECT_TRUE(term.Asked("Enter Password:", true));
        std::atomic<LRESULT> told{-1};
        std::thread teller([&] { told = SendMessageW(FindWindowW(nullptr, u"Password"), WM_APP, 0, 0); });
        EXPECT_TRUE(term.Asked("Replace it?"));
        term.TypeAnswer("n");
        EXPECT_TRUE(term.ShowsSinceAnswer("n\n")) << "the question's answer is not shown as it is typed";
        if (!Terminal::WaitFor([&] { return told != -1; })) {
            // The question waits for the password prompt, whose thread waits for the question.
            std::fprintf(stderr, "the question and the password prompt wait for each other\n");
            std::_Exit(1);
        }
        EXPECT_EQ(told, IDNO);
        term.Answer("secret", "Enter Password:", true);
        term.Answer("", "******");
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(box.result, IDOK);
        EXPECT_EQ(run.typed, u"secret");
        if (menu) {
            EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
            term.TypeAnswer("3");
            EXPECT_TRUE(Terminal::WaitFor([&] { return menu->chosen != -1; }));
            EXPECT_EQ(menu->chosen, 32771);
        }
        const std::string out = term.Output();
        EXPECT_EQ(out.find("> == Q =="), std::string::npos) << "the question shown on the password's line:\n" << out;
        const std::string echoed = term.Echoed();
        EXPECT_EQ(echoed.find("secret"), std::string::npos) << echoed;
        if (HasFailure()) term.HangUp();
        teller.join();
        box.Join();
        menu.reset();
    }
    g_tell = nullptr;
    g_askWhenTold = false;
}

// ---------------------------------------------------------------------------------------------
// The terminal as the platform's keyboard: each row a way a prompt used to lose its line, its
// secret or its turn.
// ---------------------------------------------------------------------------------------------

// Ends with its result once told WM_APP; its timer (50 ms) and what is posted to it are counted.
std::atomic<int> g_ticks{0};
std::atomic<int> g_posted{0};
INT_PTR CALLBACK TickingProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    switch (m) {
        case WM_INITDIALOG:
            SetTimer(hwnd, 1, 50, nullptr);
            return TRUE;
        case WM_TIMER:
            ++g_ticks;
            return TRUE;
        case WM_APP + 2:
            ++g_posted;
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
                KillTimer(hwnd, 1);
                EndDialog(hwnd, LOWORD(wp));
            }
            return TRUE;
        default:
            return FALSE;
    }
}

// A dialog of a thread that asks nothing while it waits: what is posted to it and its own timer are
// handled all the same, as a modal loop serves them.
TEST_F(DriverTest, APromptServesPostedMessagesAndTimersWhileItWaitsForItsLine)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_ticks = 0;
    g_posted = 0;
    DialogThread dialog(kKeysDialog, &TickingProc);
    EXPECT_TRUE(term.Asked("Address:"));
    HWND window = FindWindowW(nullptr, u"Keys");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(PostMessageW(window, WM_APP + 2, 0, 0));
    EXPECT_TRUE(Terminal::WaitFor([&] { return g_posted == 1 && g_ticks >= 3; }))
        << "posted " << g_posted << ", ticks " << g_ticks << ": not handled while the prompt waits";
    term.Answer("2", "Address:");  // OK
    EXPECT_TRUE(Terminal::WaitFor([&] { return dialog.done.load(); }));
    EXPECT_EQ(dialog.result, IDOK);
    if (HasFailure()) term.HangUp();
}

// Ends the boxes of these captions that are still up (a message box with its declining answer), as
// their program would, so that a test whose driver never answers them fails instead of waiting.
void EndEveryBox(std::initializer_list<const char16_t*> captions)
{
    for (const char16_t* caption : captions) {
        for (int tries = 0; tries < 100; ++tries) {
            HWND box = FindWindowW(nullptr, caption);
            if (!box) break;
            EndDialog(box, IDNO);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// The keys dialog made modeless: its program's own loop ends once it is answered.
std::atomic<int> g_modelessEnded{0};
std::u16string g_modelessTyped;
INT_PTR CALLBACK ModelessProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND || (LOWORD(wp) != IDOK && LOWORD(wp) != IDCANCEL)) return FALSE;
    char16_t buf[64] = {};
    GetDlgItemTextW(hwnd, kKeysField, buf, 64);
    g_modelessTyped = buf;
    g_modelessEnded = LOWORD(wp);
    DestroyWindow(hwnd);
    PostQuitMessage(0);
    return TRUE;
}

// A modeless dialog is shown as any other and takes the lines typed while it is on top; a box its
// thread shows over it meanwhile is answered first, and then it asks again.
TEST_F(DriverTest, AModelessDialogIsShownAndAnswered)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_modelessEnded = 0;
    g_modelessTyped.clear();
    std::atomic<HWND> shown{nullptr};
    std::atomic<int> boxed{-1};
    std::thread program([&] {
        HWND dialog =
            CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog), nullptr, &ModelessProc, 0);
        ShowWindow(dialog, SW_SHOW);
        shown = dialog;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_APP + 3) {
                boxed = MessageBoxW(dialog, u"Replace it?", u"Q", MB_YESNO);
                continue;
            }
            if (IsWindow(dialog) && IsDialogMessageW(dialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    term.Answer("bob@open.test", "Address:");
    EXPECT_TRUE(term.Asked("bob@open.test"));
    PostThreadMessageW(GetWindowThreadProcessId(shown.load(), nullptr), WM_APP + 3, 0, 0);
    term.Answer("n", "Replace it?");
    EXPECT_TRUE(Terminal::WaitFor([&] { return boxed != -1; }));
    EXPECT_EQ(boxed, IDNO);
    term.Answer("2", "Address:");  // OK, once it asks again
    EXPECT_TRUE(Terminal::WaitFor([&] { return g_modelessEnded != 0; })) << "the modeless dialog was not answered";
    EXPECT_EQ(g_modelessEnded, IDOK);
    EXPECT_EQ(g_modelessTyped, u"bob@open.test");
    if (HasFailure()) {
        // Its program's loop ends whatever the driver did, so that the test fails instead of waiting.
        term.HangUp();
        EndEveryBox({u"Q"});
        if (HWND d = shown.load()) PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    }
    program.join();
}

// A wait whose worker, started as it is made, at once asks a question owned by it: the question is
// above its owner, whichever is shown first, and is the window asked until it is answered.
std::atomic<int> g_quickAnswer{-1};
std::atomic<int> g_quickSetUpMs{0};  // what the wait's own set-up takes after it started its worker
INT_PTR CALLBACK QuickQuestionProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) {
        std::thread([hwnd] {
            g_quickAnswer = MessageBoxW(hwnd, u"Replace the file?", u"Q", MB_YESNO);
            PostMessageW(hwnd, WM_APP, 0, 0);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_quickSetUpMs.load()));
        return TRUE;
    }
    if (m == WM_APP) {
        EndDialog(hwnd, IDOK);
        return TRUE;
    }
    if (m == WM_COMMAND && LOWORD(wp) == IDCANCEL) {
        EndDialog(hwnd, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

TEST_F(DriverTest, AQuestionAWaitAsksAtOnceIsAskedAboveIt)
{
    for (int run = 0; run < 20; ++run) {
        // With no set-up the question is made first most times; with some, the wait is shown first.
        const int setUpMs[] = {0, 5, 20};
        g_quickSetUpMs = setUpMs[run % 3];
        SCOPED_TRACE(testing::Message() << "run " << run << ", set-up " << g_quickSetUpMs << " ms");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_quickAnswer = -1;
        DialogThread wait(kWaitDialog, &QuickQuestionProc);
        // The person looks once both are up: the wait shown (its set-up over), and what the driver
        // printed for it printed, whichever of the two came first.
        EXPECT_TRUE(Terminal::WaitFor([] {
            HWND shown = FindWindowW(nullptr, u"Please wait");
            return shown && IsWindowVisible(shown);
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        term.Answer("n", "Replace the file?");
        EXPECT_TRUE(Terminal::WaitFor([&] { return wait.done.load(); })) << "the question was never answered";
        EXPECT_EQ(g_quickAnswer, IDNO);
        EXPECT_EQ(wait.result, IDOK);
        if (HasFailure()) {
            // Whatever the driver does with them, both end, so that the test fails instead of waiting.
            term.HangUp();
            EndEveryBox({u"Q", u"Please wait"});
            break;
        }
    }
}

// Checks its answer (until g_checked) before it asks whether to go on, itself or through a worker
// it waits for; ends with the question's answer.
std::atomic<bool> g_checked{false};
std::atomic<bool> g_checking{false};
std::atomic<bool> g_askFromThread{false};
INT_PTR CALLBACK CheckingProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND || LOWORD(wp) != IDOK) return m == WM_COMMAND;
    g_checking = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!g_checked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (g_askFromThread) {
        // Asked by a worker it waits for, as a dialog waits for the work it started.
        int answer = 0;
        std::thread([hwnd, &answer] { answer = MessageBoxW(hwnd, u"Replace the file?", u"Q", MB_YESNO); }).join();
        EndDialog(hwnd, answer);
    } else {
        EndDialog(hwnd, MessageBoxW(hwnd, u"Replace the file?", u"Q", MB_YESNO));
    }
    return TRUE;
}

// An Enter pressed while a dialog checks its answer was typed at that dialog: the question it asks
// next (Yes its default) is not answered by it, whether its own thread or another asks it.
TEST_F(DriverTest, AnEnterTypedWhileADialogChecksItsAnswerAnswersNoQuestionAfter)
{
    for (const bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread ? "asked from another thread" : "asked by the dialog's thread");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_checked = false;
        g_checking = false;
        g_askFromThread = fromThread;
        DialogThread dialog(kKeysDialog, &CheckingProc);
        term.Answer("2", "Address:");  // OK: it checks
        EXPECT_TRUE(Terminal::WaitFor([&] { return g_checking.load(); }));
        term.TypeTaken("\n");
        g_checked = true;
        EXPECT_TRUE(term.Asked("Replace the file?")) << "the Enter answered the question";
        EXPECT_EQ(dialog.done.load(), false);
        term.TypeAnswer("n");
        EXPECT_TRUE(Terminal::WaitFor([&] { return dialog.done.load(); }));
        EXPECT_EQ(dialog.result, IDNO);
        EXPECT_NE(term.Screen().find("not taken"), std::string::npos) << "the Enter was dropped unsaid";
        if (HasFailure()) term.HangUp();
    }
}

// Its OK starts work that waits for g_busyDone serving the thread's messages meanwhile, as a button
// that starts a program or a download does; then it ends.
std::atomic<bool> g_busyDone{false};
std::atomic<int> g_busyPresses{0};
std::atomic<int> g_busyTurns{0};
INT_PTR CALLBACK WorkingProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == IDCANCEL) {
        EndDialog(hwnd, IDCANCEL);
        return TRUE;
    }
    if (LOWORD(wp) != IDOK) return TRUE;
    ++g_busyPresses;
    while (!g_busyDone) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        ++g_busyTurns;
    }
    EndDialog(hwnd, IDOK);
    return TRUE;
}

// While what an answer started goes on serving messages, its dialog is not asking: it is not shown
// again with a prompt, and an Enter typed meanwhile does not press its button a second time.
TEST_F(DriverTest, ADialogBusyWithWhatItsAnswerStartedIsNotAskedAgain)
{
    for (const char* answer : {"", "2"}) {  // Enter (its default button), OK by its number
        SCOPED_TRACE(*answer ? "OK by its number" : "Enter");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_busyDone = false;
        g_busyPresses = 0;
        g_busyTurns = 0;
        DialogThread dialog(kKeysDialog, &WorkingProc);
        term.Answer(answer, "Address:");
        const std::size_t answered = term.Screen().size();
        ASSERT_TRUE(Terminal::WaitFor([&] { return g_busyPresses.load() == 1; }));
        term.TypeTaken("\n");
        const int turns = g_busyTurns;
        ASSERT_TRUE(Terminal::WaitFor([&] { return g_busyTurns.load() > turns + 20; }));
        term.Pull(10);
        const std::string screen = term.Screen();
        EXPECT_EQ(screen.find("== Keys ==", answered), std::string::npos) << "shown again while busy:\n" << screen;
        g_busyDone = true;
        EXPECT_TRUE(Terminal::WaitFor([&] { return dialog.done.load(); }));
        EXPECT_EQ(dialog.result, IDOK);
        EXPECT_EQ(g_busyPresses, 1) << "the Enter typed while it worked pressed it again";
        if (HasFailure()) term.HangUp();
    }
}

// Lines pasted at a dialog with one Enter more than it takes: the dialog takes its own, the Enter
// left over is dropped with a line that says so, and neither the wait that shows next nor the
// question after it takes it.
TEST_F(DriverTest, ALineLeftOverFromAPasteIsNobodysAnswer)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_wait = nullptr;
    std::atomic<INT_PTR> keys{-1};
    std::atomic<INT_PTR> waited{-1};
    std::atomic<int> question{-1};
    std::thread program([&] {
        keys = RunKeys();
        waited = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kWaitDialog), nullptr, &WaitProc, 0);
        question = MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNO);
    });
    EXPECT_TRUE(term.Asked("Address:"));
    term.Type("bob@open.test\n\n\n");  // the address, Enter (the field ends the dialog with 7), Enter
    EXPECT_TRUE(term.ShowsSinceAnswer("(waiting; c then Enter"));
    EXPECT_TRUE(Terminal::WaitFor([&] { return g_wait.load() != nullptr; }));
    PostMessageW(g_wait, WM_APP, 0, 0);  // its work done
    EXPECT_TRUE(term.Asked("Go on?"));
    EXPECT_EQ(question, -1) << "the question took the Enter left over";
    term.TypeAnswer("y");
    EXPECT_TRUE(Terminal::WaitFor([&] { return question != -1; }));
    EXPECT_EQ(keys, 7);
    EXPECT_EQ(waited, IDOK) << "the wait took the Enter left over";
    EXPECT_EQ(question, IDYES);
    EXPECT_NE(term.Screen().find("not taken"), std::string::npos);
    if (HasFailure()) term.HangUp();
    program.join();
}

// A password stays unseen whatever another thread shows over its prompt while it is typed (a wait,
// another dialog): the rest of it shows nowhere and is nobody's answer, the window over it is asked as
// it asks, and the password is asked again once that window has gone.
TEST_F(DriverTest, APasswordStaysUnseenWhateverIsShownOverItsPrompt)
{
    for (const bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "a wait shown over it" : "a dialog shown over it");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        PasswordRun run;
        DialogThread box(kPasswordDialog, &PasswordProc, reinterpret_cast<LPARAM>(&run));
        EXPECT_TRUE(term.Asked("Enter Password:", true));
        term.TypeTaken("zqx");
        g_wait = nullptr;
        std::optional<DialogThread> over;
        if (wait) {
            over.emplace(kWaitDialog, &WaitProc);
            EXPECT_TRUE(term.ShowsSinceAnswer("(waiting; c then Enter"));
        } else {
            over.emplace(kKeysDialog, &KeysProc);
            EXPECT_TRUE(term.ShowsSinceAnswer("Address:"));
        }
        term.TypeAnswer("kwy");
        EXPECT_TRUE(term.ShowsSinceAnswer("not taken"));
        EXPECT_FALSE(over->done.load()) << "the window over it took the rest of the password";
        if (wait) {
            EXPECT_TRUE(Terminal::WaitFor([&] { return g_wait.load() != nullptr; }));
            PostMessageW(g_wait, WM_APP, 0, 0);
        } else {
            term.Answer("2");  // OK, at its prompt asked again under the line that says so
        }
        EXPECT_TRUE(Terminal::WaitFor([&] { return over->done.load(); }));
        EXPECT_EQ(over->result, IDOK);
        term.Answer("zqxkwy", "Enter Password:", true);
        term.Answer("", "******");
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(box.result, IDOK);
        EXPECT_EQ(run.typed, u"zqxkwy");
        const std::string screen = term.Screen() + term.Echoed();
        for (const char* part : {"zqx", "kwy"}) EXPECT_EQ(screen.find(part), std::string::npos) << part << screen;
        if (HasFailure()) term.HangUp();
    }
}

// Prompts of two threads that overlap: a password box whose thread is busy with a message sent to it
// while another thread's box takes the keyboard and is answered, then the password box ended by its
// program. Once every prompt has ended the terminal is as it was, and a second password box shows
// nothing of what is typed at it.
TEST_F(DriverTest, OverlappingPromptsOfTwoThreadsLeaveTheTerminalAsItWas)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    const termios before = term.State();
    term.Drive();
    g_told = 0;
    g_askWhenTold = false;
    g_holdWhenTold = true;
    std::thread teller;
    {
        MenuThread menu;  // the thread whose window is told, and held in delivering it
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        PasswordRun run;
        g_tell = menu.owner.load();
        DialogThread box(kPasswordDialog, &AskingPasswordProc, reinterpret_cast<LPARAM>(&run));
        EXPECT_TRUE(term.Asked("Enter Password:", true));
        HWND password = FindWindowW(nullptr, u"Password");
        teller = std::thread([&] { SendMessageW(password, WM_APP, 0, 0); });  // its thread waits on the menu's
        EXPECT_TRUE(Terminal::WaitFor([&] { return g_told == 1; }));
        std::atomic<int> other{-1};
        std::thread third([&] { other = MessageBoxW(nullptr, u"Go on?", u"R", MB_YESNO); });
        term.Answer("y", "Go on?");
        EXPECT_TRUE(Terminal::WaitFor([&] { return other != -1; }));
        third.join();
        EXPECT_TRUE(EndDialog(password, IDCANCEL));
        g_holdWhenTold = false;
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
        term.TypeAnswer("3");
        EXPECT_TRUE(Terminal::WaitFor([&] { return menu.chosen != -1; }));
        if (HasFailure()) term.HangUp();
    }
    teller.join();
    g_tell = nullptr;
    // Nothing on the terminal: it is as it was.
    EXPECT_TRUE(Terminal::WaitFor([&] {
        const termios now = term.State();
        return now.c_lflag == before.c_lflag && now.c_iflag == before.c_iflag;
    })) << "the terminal was left in the prompts' mode";
    PasswordRun second;
    DialogThread again(kPasswordDialog, &PasswordProc, reinterpret_cast<LPARAM>(&second));
    term.Answer("zqxkwy", "Enter Password:", true);
    term.Answer("", "******");
    EXPECT_TRUE(Terminal::WaitFor([&] { return again.done.load(); }));
    EXPECT_EQ(second.typed, u"zqxkwy");
    const std::string screen = term.Screen() + term.Echoed();
    EXPECT_EQ(screen.find("zqxkwy"), std::string::npos) << screen;
    g_holdWhenTold = false;
    if (HasFailure()) term.HangUp();
}

// platform_ui_askpeer as the job in the foreground of a terminal of its own, whose session a stand-in
// for the shell leads, so that Ctrl-Z stops it as a job-control shell's job is stopped; its standard
// error to a file, or to the terminal.
class JobOnATerminal {
public:
    JobOnATerminal(const char* what, const std::filesystem::path& folder, bool errorsToFile)
        : result_(folder / "result"), errors_(folder / "errors")
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const std::string name = ::ptsname(master_);
        slave_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        before_ = State();
        const std::string exe =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_ui_askpeer").string();
        std::vector<std::string> args = {exe, what, result_.string()};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("KR_UI_DRIVER=") || entry.starts_with("KR_UI_ANSWERS=")) continue;
            env.push_back(entry);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int errors = errorsToFile ? ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        int job[2];
        if (::pipe2(job, O_CLOEXEC) != 0) return;
        // Only calls that are safe in the child of a process with threads, until the exec.
        shell_ = ::fork();
        if (shell_ == 0) {
            ::setsid();
            const int tty = ::open(name.c_str(), O_RDWR);
            ::ioctl(tty, TIOCSCTTY, 0);
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                sigset_t quiet;
                sigemptyset(&quiet);
                sigaddset(&quiet, SIGTTOU);
                ::sigprocmask(SIG_BLOCK, &quiet, nullptr);
                ::tcsetpgrp(tty, ::getpid());
                ::sigprocmask(SIG_UNBLOCK, &quiet, nullptr);
                ::dup2(tty, 0);
                ::dup2(tty, 1);
                ::dup2(errors >= 0 ? errors : tty, 2);
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            [[maybe_unused]] const ssize_t n = ::write(job[1], &child, sizeof child);
            int status = 0;
            ::waitpid(child, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        ::close(job[1]);
        if (shell_ > 0 && ::read(job[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
        ::close(job[0]);
        if (errors >= 0) ::close(errors);
    }
    ~JobOnATerminal()
    {
        if (job_ > 0) {
            ::kill(-job_, SIGCONT);
            ::kill(-job_, SIGKILL);
        }
        if (shell_ > 0) ::waitpid(shell_, nullptr, 0);
        for (int fd : {master_, slave_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0 && shell_ > 0 && job_ > 0; }
    termios State() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    // The terminal's mode before the job started.
    const termios& Before() const { return before_; }
    void Type(const std::string& keys) const
    {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What came to the terminal (the job's output and the terminal's echo), read until `done` holds
    // of what came since `from`, within a generous bound.
    bool Shows(const std::function<bool(const std::string&)>& done, std::size_t from = 0)
    {
        return Terminal::WaitFor([&] {
            char buf[4096];
            pollfd p{master_, POLLIN, 0};
            while (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i)
                    if (buf[i] != '\r') screen_ += buf[i];
            }
            return done(screen_.substr(std::min(from, screen_.size())));
        });
    }
    const std::string& Screen() const { return screen_; }
    // Whether the job is stopped now.
    bool Stopped() const
    {
        std::ifstream stat("/proc/" + std::to_string(job_) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    }
    void Continue() const { ::kill(-job_, SIGCONT); }
    void Signal(int signal) const { ::kill(-job_, signal); }
    // The bytes typed that the job has not read yet.
    int Unread() const
    {
        int n = -1;
        ::ioctl(slave_, FIONREAD, &n);
        return n;
    }
    // How the job ended (its exit status), once it has.
    int Ended()
    {
        int status = 0;
        ::waitpid(shell_, &status, 0);
        shell_ = -1;
        job_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Result() const
    {
        std::ifstream in(result_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Errors() const
    {
        std::ifstream in(errors_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path result_;
    std::filesystem::path errors_;
    int master_ = -1;
    int slave_ = -1;
    pid_t shell_ = -1;
    pid_t job_ = -1;
    termios before_{};
    std::string screen_;
};

bool SameMode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Ctrl-Z at a password's prompt gives the terminal back as it was while the job is stopped; `fg`
// puts the prompt's mode back and shows the prompt again, and the password typed then shows nowhere.
TEST_F(DriverTest, APasswordPromptStoppedAndContinuedStaysUnseen)
{
    JobOnATerminal job("password", root().path(), false);
    ASSERT_TRUE(job.ok());
    EXPECT_TRUE(job.Shows(
        [](const std::string& s) { return s.find("Enter Password:") != std::string::npos && s.ends_with("> "); }));
    EXPECT_EQ(job.State().c_lflag & ECHO, 0u) << "asked with the echo on";
    job.Type("\x1a");  // Ctrl-Z
    EXPECT_TRUE(Terminal::WaitFor([&] { return job.Stopped(); })) << "not stopped";
    EXPECT_TRUE(SameMode(job.State(), job.Before())) << "the terminal was not given back while stopped";
    const std::size_t stopped = job.Screen().size();
    job.Continue();  // fg
    EXPECT_TRUE(job.Shows(
        [](const std::string& s) { return s.find("Enter Password:") != std::string::npos && s.ends_with("> "); },
        stopped))
        << "the prompt was not shown again";
    EXPECT_TRUE(Terminal::WaitFor([&] { return (job.State().c_lflag & ECHO) == 0; })) << "the echo is on after fg";
    job.Type("zqxkwy\n");
    EXPECT_TRUE(job.Shows([](const std::string& s) { return s.find("******") != std::string::npos; }, stopped))
        << job.Screen();
    job.Type("\n");
    EXPECT_EQ(job.Ended(), 0);
    EXPECT_EQ(job.Result(), "zqxkwy");
    for (const char* part : {"zqx", "kwy"}) EXPECT_EQ(job.Screen().find(part), std::string::npos) << job.Screen();
    EXPECT_TRUE(SameMode(job.State(), job.Before())) << "the terminal was not given back at the end";
}

// Ctrl-C, or a signal that ends the program, at a password box gives the terminal back every time:
// also just as the box's first line shows, while the driver's reader is taking the terminal, and
// never taken again by the reader once the signal gave it back.
TEST_F(DriverTest, AnInterruptAtAPasswordBoxGivesTheTerminalBackEveryTime)
{
    struct Case {
        const char* name;
        int signal;         // sent to the job; 0: Ctrl-C typed
        bool atFirstShown;  // as soon as anything shows, else once the prompt is asked
        int rounds;
    } cases[] = {{"Ctrl-C as it shows", 0, true, 30},
                 {"Ctrl-C at the prompt", 0, false, 10},
                 {"SIGTERM", SIGTERM, false, 10},
                 {"SIGHUP", SIGHUP, false, 10}};
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
            JobOnATerminal job("password", root().path(), true);
            ASSERT_TRUE(job.ok());
            EXPECT_TRUE(job.Shows([&](const std::string& s) {
                return c.atFirstShown ? !s.empty()
                                      : s.find("Enter Password:") != std::string::npos && s.ends_with("> ");
            }));
            if (c.signal == 0)
                job.Type("\x03");
            else
                job.Signal(c.signal);
            EXPECT_NE(job.Ended(), 0);
            EXPECT_TRUE(SameMode(job.State(), job.Before())) << "the terminal was not given back";
            if (HasFailure()) return;
        }
    }
}

// Part of a password typed, Ctrl-Z, `fg`: the screen shows the field empty, so it is: what was typed
// before the stop (read by the driver or still in the terminal) is not kept, and a line says so;
// the password typed after `fg` is the field's whole.
TEST_F(DriverTest, APasswordTypedInPartBeforeAStopIsNotKept)
{
    JobOnATerminal job("password", root().path(), false);
    ASSERT_TRUE(job.ok());
    auto asks = [](const std::string& s) {
        return s.find("Enter Password:") != std::string::npos && s.ends_with("> ");
    };
    EXPECT_TRUE(job.Shows(asks));
    EXPECT_TRUE(Terminal::WaitFor([&] { return (job.State().c_lflag & ECHO) == 0; }));
    job.Type("new-p");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read or not yet: either way
    job.Type("\x1a");                                             // Ctrl-Z
    EXPECT_TRUE(Terminal::WaitFor([&] { return job.Stopped(); })) << "not stopped";
    const std::size_t stopped = job.Screen().size();
    job.Continue();  // fg
    EXPECT_TRUE(job.Shows(
        [&](const std::string& s) { return s.find("before the stop is not kept") != std::string::npos && asks(s); },
        stopped))
        << job.Screen();
    EXPECT_TRUE(Terminal::WaitFor([&] { return (job.State().c_lflag & ECHO) == 0; })) << "the echo is on after fg";
    job.Type("zqxkwy\n");
    EXPECT_TRUE(
        job.Shows([](const std::string& s) { return s.find("password: ******\n") != std::string::npos; }, stopped))
        << job.Screen();
    job.Type("\n");
    EXPECT_EQ(job.Ended(), 0);
    EXPECT_EQ(job.Result(), "zqxkwy");
}

// The prompts are where the person is: on the terminal the answers are typed at, whatever standard
// error was sent to.
TEST_F(DriverTest, ThePromptsAreOnTheTerminalWhateverStandardErrorIsSentTo)
{
    JobOnATerminal job("question", root().path(), true);
    ASSERT_TRUE(job.ok());
    EXPECT_TRUE(job.Shows(
        [](const std::string& s) { return s.find("Replace it?") != std::string::npos && s.ends_with("> "); }));
    job.Type("y\n");
    EXPECT_EQ(job.Ended(), 0);
    EXPECT_EQ(job.Result(), "yes");
    EXPECT_EQ(job.Errors().find("Replace it?"), std::string::npos) << job.Errors();
}

// With no terminal and no answers file, the program says in one line why nothing is asked and how
// to give answers; the question gets its declining answer.
TEST_F(DriverTest, WithNoTerminalAProgramSaysWhyNothingIsAsked)
{
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_ui_askpeer";
    const std::filesystem::path result = root().path() / "result";
    const std::filesystem::path errors = root().path() / "errors";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("KR_UI_DRIVER=") && !entry.starts_with("KR_UI_ANSWERS=")) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string args[] = {exe.string(), "question", result.string()};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in, 0);
        ::dup2(err, 1);
        ::dup2(err, 2);
        ::setsid();  // no controlling terminal either
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(err);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream answered(result);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(answered), {}), "no");
    std::ifstream said(errors);
    const std::string text{std::istreambuf_iterator<char>(said), {}};
    EXPECT_NE(text.find("no terminal to answer \"Q\" on"), std::string::npos) << text;
    EXPECT_NE(text.find("KR_UI_ANSWERS"), std::string::npos) << text;
}

TEST_F(DriverTest, APopupMenuRunsItsLoopThroughTheMessageFilters)
{
    auto driver = std::make_shared<ScriptedDriver>();
    platform::ui::SetDriver(driver);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MenuOwnerProc;
    wc.lpszClassName = u"MenuOwner";
    RegisterClassExW(&wc);
    HWND owner = CreateWindowExW(0, u"MenuOwner", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    g_filterTarget = owner;
    HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, &RightArrowFilter, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    static const char16_t first[] = u"first.txt", second[] = u"second.txt";
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_OWNERDRAW, 7000, first);
    AppendMenuW(menu, MF_OWNERDRAW, 7001, second);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, 307, u"Save");
    auto items = platform::ui::MenuItems(menu);
    EXPECT_TRUE(items[0].ownerDraw);
    EXPECT_EQ(items[1].data, reinterpret_cast<ULONG_PTR>(second));

    struct Case {
        std::vector<MSG> input;
        UINT chosen;
        std::vector<std::string> heard;
    };
    auto key = [owner](UINT vk) { return MSG{owner, WM_KEYDOWN, vk, 0, 0, {0, 0}}; };
    MSG click{owner, WM_LBUTTONDOWN, MK_LBUTTON, 0, 0, {42, 7}};
    const std::vector<std::string> drawn = {"init", "measure 7000", "draw 7000 0", "measure 7001", "draw 7001 24"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = drawn;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const Case cases[] = {
        // A key the filter takes, whose posted WM_CANCELMODE closes the menu.
        {{key(VK_RIGHT)}, 0, with({"filter right", "cancel", "select 65535", "uninit"})},
        // A click the filter answers with a sent WM_CANCELMODE.
        {{click, key(VK_DOWN)}, 0, with({"filter click 42", "cancel", "select 65535", "uninit"})},
        // Escape, which no filter takes, closes the menu itself.
        {{key(VK_DOWN), key(VK_ESCAPE)}, 0, with({"select 65535", "uninit"})},
        // No input that closes it: the driver's choice.
        {{key(VK_DOWN)}, 7001, with({"select 7001", "select 65535", "uninit"})},
    };
    for (const Case& c : cases) {
        g_heard.clear();
        platform::ui::ClearDrawn(owner);
        driver->QueueMenuInput(c.input);
        if (c.chosen) driver->QueueMenu(ScriptedDriver::Choose(c.chosen));
        EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), static_cast<BOOL>(c.chosen));
        EXPECT_EQ(g_heard, c.heard);
        // The items were drawn on the owner's context: fill, icon, text each.
        auto ops = platform::ui::Drawn(owner);
        ASSERT_EQ(ops.size(), 6u);
        EXPECT_EQ(ops[1].kind, platform::ui::PaintOperation::Kind::Icon);
        EXPECT_EQ(ops[5].text, "second.txt");
        EXPECT_EQ(ops[5].rect.top, 24);
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 42);
    UnhookWindowsHookEx(hook);
    DestroyMenu(menu);
    DestroyWindow(owner);
}

TEST_F(DriverTest, ImageListsOfListViewsAndToolbars)
{
    HWND parent = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    HWND list =
        CreateWindowExW(0, WC_LISTVIEWW, u"", WS_CHILD | LVS_REPORT, 0, 0, 100, 50, parent, nullptr, nullptr, nullptr);
    HWND bar = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD, 0, 0, 39, 36, parent, nullptr, nullptr, nullptr);
    HIMAGELIST images = ImageList_Create(32, 30, ILC_COLORDDB, 0, 1);
    EXPECT_EQ(ImageList_SetBkColor(images, GetSysColor(COLOR_BTNFACE)), CLR_NONE);
    EXPECT_EQ(ImageList_GetBkColor(images), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(ImageList_AddIcon(images, LoadIconW(nullptr, IDI_APPLICATION)), 0);
    EXPECT_EQ(ImageList_AddIcon(images, nullptr), -1);
    EXPECT_EQ(ImageList_GetImageCount(images), 1);
    EXPECT_EQ(SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images)), 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(images));
    EXPECT_EQ(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_NORMAL, 0), 0);
    EXPECT_EQ(SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(images));
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.pszText = const_cast<LPWSTR>(u"a");
    item.iImage = 3;
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    item = {};
    item.mask = LVIF_IMAGE;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(item.iImage, 3);
    EXPECT_EQ(SendMessageW(bar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images)), 0);
    EXPECT_EQ(SendMessageW(bar, TB_SETHOTIMAGELIST, 0, reinterpret_cast<LPARAM>(images)), 0);
    EXPECT_EQ(SendMessageW(bar, TB_GETIMAGELIST, 0, 0), reinterpret_cast<LRESULT>(images));
    EXPECT_EQ(SendMessageW(bar, TB_GETHOTIMAGELIST, 0, 0), reinterpret_cast<LRESULT>(images));
    EXPECT_TRUE(SendMessageW(bar, TB_SETBUTTONSIZE, 0, MAKELPARAM(39, 36)));
    EXPECT_TRUE(SendMessageW(bar, TB_SETBITMAPSIZE, 0, MAKELPARAM(32, 30)));
    EXPECT_TRUE(ImageList_Destroy(images));
    DestroyWindow(parent);
}

// A wait reads as a dialog does, key by key with the terminal's echo off: nothing typed at it shows but
// its "c", once its Enter says the line is that (a password typed early, before the prompt it is for,
// stays unseen, its first letter a c or not); a line it does not take has it say again what it takes.
TEST_F(DriverTest, NothingTypedAtAWaitShowsButItsC)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_wait = nullptr;
    DialogThread wait(kWaitDialog, &WaitProc);
    std::string out;
    auto shows = [&](const std::string& text, std::size_t from) {
        return Terminal::WaitFor([&] {
            out += term.Output();
            return out.find(text, from) != std::string::npos;
        });
    };
    EXPECT_TRUE(shows("(waiting; c then Enter: \"Cancel\")", 0)) << out;
    EXPECT_FALSE(term.Echoing()) << "the terminal echoes what is typed at a wait";
    std::size_t mark = out.size();
    term.TypeTaken("zqxkwy\n");
    EXPECT_TRUE(shows("(waiting; c then Enter: \"Cancel\")", mark)) << out;
    for (const char* password : {"cwqz", "Ckjx"}) {
        mark = out.size();
        for (const char* key = password; *key; ++key) {
            term.TypeTaken(std::string(1, *key));
            out += term.Output();
            EXPECT_EQ(out.size(), mark) << "a key of " << password << " shows: " << out.substr(mark);
        }
        term.TypeTaken("\n");
        EXPECT_TRUE(shows("(waiting; c then Enter: \"Cancel\")", mark)) << out;
    }
    mark = out.size();
    term.TypeTaken("c");
    out += term.Output();
    EXPECT_EQ(out.size(), mark) << "the c shows before its Enter";
    term.TypeTaken("\n");
    EXPECT_TRUE(shows("c\n", mark)) << out;
    EXPECT_TRUE(Terminal::WaitFor([&] { return wait.done.load(); }));
    EXPECT_EQ(wait.result, IDCANCEL);
    out += term.Output();
    const std::string screen = out + term.Echoed();
    for (const char* part : {"zqx", "kwy", "cwq", "Ckj"})
        EXPECT_EQ(screen.find(part), std::string::npos) << part << screen;
    if (!wait.done) term.HangUp();
}

// A program started while a window is on the terminal holds it from its start to its end: nothing of
// this program is printed meanwhile (a change of the window on top included), its keys are the
// program's, and once it has ended the window on top is printed again, as it is now, so that the
// screen ends at the prompt that waits.
TEST_F(DriverTest, AProgramStartedOnTheTerminalHoldsItUntilItEnds)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive(true);
    std::string screen;
    auto shows = [&](const std::function<bool(const std::string&)>& done) { return term.EchoedUntil(done, screen); };
    DialogThread box(kKeysDialog, &KeysProc);
    EXPECT_TRUE(
        shows([](const std::string& s) { return s.find("Address:") != std::string::npos && s.ends_with("> "); }));
    const auto result = std::filesystem::temp_directory_path() / ("driver-lend-" + std::to_string(::getpid()));
    std::filesystem::remove(result);
    const std::string peer =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_core_termpeer").string();
    HANDLE child = platform::SpawnProcess(
        {platform::U16(peer), u"prompt", platform::U16(term.Name()), platform::U16(result.string())}, u"");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(shows([](const std::string& s) { return s.ends_with("Secret: "); })) << screen;
    const std::size_t asked = screen.size();
    // The window on top changes while the program asks: printed (or held back) by the driver.
    const std::size_t prints = term.Prints();
    HWND keys = FindWindowW(nullptr, u"Keys");
    SetDlgItemTextW(keys, kKeysField, u"changed");
    EXPECT_TRUE(Terminal::WaitFor([&] { return term.Prints() > prints; }));
    term.Type("zqx\n");
    EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    CloseHandle(child);
    std::string content;
    {
        std::ifstream in(result);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(content, "zqx") << "the program's line went elsewhere";
    EXPECT_TRUE(shows([&](const std::string& s) {
        return s.size() > asked && s.find("changed", asked) != std::string::npos && s.ends_with("> ");
    })) << screen;
    // The program's own line ends first: nothing of this program came while it asked.
    EXPECT_TRUE(screen.substr(asked).starts_with("\r\n")) << screen.substr(asked);
    EXPECT_EQ(screen.find("zqx"), std::string::npos) << screen;
    EXPECT_FALSE(box.done.load()) << "the dialog took the program's line";
    term.Type("esc\n");
    EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
    EXPECT_EQ(box.result, IDCANCEL);
    std::filesystem::remove(result);
    if (HasFailure()) term.HangUp();
}

// A program started over a box, that reads a line and prints nothing: once it has ended, the box is
// printed again on a line of its own, not after the prompt it left (the cursor still there); a line
// typed in part at the box before the program started is dropped, and that is said, as for a line
// begun before a window showed.
TEST_F(DriverTest, AfterALendTheWindowStartsALineAndALineItCutIsSaid)
{
    for (const bool typedInPart : {false, true}) {
        SCOPED_TRACE(typedInPart ? "a line typed in part" : "nothing typed");
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive(true);
        std::string screen;
        auto shows = [&](const std::function<bool(const std::string&)>& done) {
            return term.EchoedUntil(done, screen);
        };
        DialogThread box(kKeysDialog, &KeysProc);
        EXPECT_TRUE(
            shows([](const std::string& s) { return s.find("Address:") != std::string::npos && s.ends_with("> "); }));
        if (typedInPart) {
            term.TypeTaken("zqx");
            EXPECT_TRUE(shows([](const std::string& s) { return s.ends_with("> zqx"); })) << screen;
        }
        const std::size_t before = screen.size();
        const std::size_t lends = term.Lends();
        // A program that reads its line from the terminal and prints nothing (its echo off: the
        // terminal is lent to it in the person's mode).
        HANDLE child = platform::SpawnProcess(
            {u"/bin/sh", u"-c", u"exec < '" + platform::U16(term.Name()) + u"'; stty -echo; read line"}, u"");
        ASSERT_NE(child, nullptr);
        EXPECT_TRUE(Terminal::WaitFor([&] { return term.Lends() > lends; })) << "the reader did not stand off";
        EXPECT_TRUE(Terminal::WaitFor([&] { return !term.Echoing(); })) << "the program did not turn its echo off";
        term.Type("kwy\n");
        EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
        CloseHandle(child);
        EXPECT_TRUE(shows([&](const std::string& s) { return s.size() > before && s.ends_with("> "); })) << screen;
        const std::string after = screen.substr(before);
        EXPECT_TRUE(after.starts_with("\r\n")) << "the window was printed after the prompt: " << after;
        EXPECT_EQ(
            after.find("(a line typed at \"Keys\" not taken: a program was started over it)") != std::string::npos,
            typedInPart)
            << after;
        EXPECT_EQ(screen.find("kwy"), std::string::npos) << screen;
        term.Type("esc\n");
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(box.result, IDCANCEL);
        if (HasFailure()) {
            term.HangUp();
            return;
        }
    }
}

// Another program that takes the terminal with a mode of its own (one this program did not start) and
// polls before it reads gets the line typed at its prompt: the reader, woken by the same key, looks
// again whose the terminal is before it reads.
TEST_F(DriverTest, AProgramThatPollsBeforeItReadsGetsItsLine)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    DialogThread box(kKeysDialog, &KeysProc);
    EXPECT_TRUE(term.Asked("Address:"));
    const std::string peer =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_core_termpeer").string();
    const auto result = std::filesystem::temp_directory_path() / ("driver-poll-" + std::to_string(::getpid()));
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("KR_TERMINAL_")) env.push_back(*e);
    env.push_back(nullptr);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(result);
        const std::string name = term.Name(), file = result.string();
        char* argv[] = {const_cast<char*>(peer.c_str()), const_cast<char*>("prompt"), const_cast<char*>(name.c_str()),
                        const_cast<char*>(file.c_str()), nullptr};
        pid_t child = -1;
        ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, env.data()), 0);
        const std::size_t seen = term.Echoed().size();
        EXPECT_TRUE(Terminal::WaitFor([&] { return term.Echoed().find("Secret: ", seen) != std::string::npos; }));
        term.Type("zqx\n");
        // The peer ends once it has its line; one that never gets it fails the row, never hangs it.
        int status = 0;
        const bool ended = Terminal::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
        EXPECT_TRUE(ended) << "the program never got its line";
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        std::ifstream in(result);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "zqx") << "the driver took the line";
        if (HasFailure()) break;
    }
    std::filesystem::remove(result);
    EXPECT_FALSE(box.done.load());
    term.Type("esc\n");
    EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
    if (HasFailure()) term.HangUp();
}

// A hang-up while prompts of three threads wait, each over the one before (a menu, a question, a
// password box): each ends as it ends alone (its input ended), the one on top first, the one under it
// shown again once it is on top.
TEST_F(DriverTest, AHangUpEndsEveryPromptTheTopOneFirst)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    MenuThread menu;
    EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
    std::atomic<int> answer{-1};
    std::thread question([&] { answer = MessageBoxW(nullptr, u"Go on?", u"R", MB_YESNO); });
    EXPECT_TRUE(term.Asked("Go on?"));
    PasswordRun run;
    DialogThread box(kPasswordDialog, &PasswordProc, reinterpret_cast<LPARAM>(&run));
    EXPECT_TRUE(term.Asked("Enter Password:", true));
    term.ReadAll();
    term.HangUp();
    const bool ended = Terminal::WaitFor([&] { return box.done && answer != -1 && menu.chosen != -1; });
    EXPECT_TRUE(ended) << "not every prompt ended after the hang-up: the box " << box.done << ", the question "
                       << answer << ", the menu " << menu.chosen;
    if (!ended) {
        // The test ends them as their program would, so that it fails instead of waiting for good.
        if (HWND w = FindWindowW(nullptr, u"Password"); w && !box.done) PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
        if (HWND w = FindWindowW(nullptr, u"R"); w && answer == -1) PostMessageW(w, WM_COMMAND, IDNO, 0);
        if (menu.chosen == -1) PostMessageW(menu.owner, WM_CANCELMODE, 0, 0);
    }
    question.join();
    EXPECT_EQ(box.result, IDCANCEL);
    EXPECT_EQ(answer, IDNO);
    EXPECT_EQ(menu.chosen, 0);
    EXPECT_TRUE(term.ShowsSinceAnswer("Go on?")) << "the question was not on top after the password box";
}

// A box whose thread is kept busy (by WM_APP + 1) until g_busyRelease, as a program at work is.
std::atomic<bool> g_busy{false};
std::atomic<bool> g_busyRelease{false};
INT_PTR CALLBACK BusyProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m == WM_APP + 1) {
        g_busy = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!g_busyRelease && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return TRUE;
    }
    if (m == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        EndDialog(hwnd, LOWORD(wp));
        return TRUE;
    }
    return FALSE;
}

// A hang-up while a box is over a menu and the box's thread is busy: the menu is not left before the
// box over it, whose thread ends it once it is free again.
TEST_F(DriverTest, AtAHangUpAMenuUnderABoxIsLeftOnlyAfterTheBox)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    MenuThread menu;
    EXPECT_TRUE(term.Asked("[O]pen Addressbook"));
    g_busy = false;
    g_busyRelease = false;
    DialogThread box(kKeysDialog, &BusyProc);
    EXPECT_TRUE(term.Asked("Address:"));
    PostMessageW(FindWindowW(nullptr, u"Keys"), WM_APP + 1, 0, 0);
    EXPECT_TRUE(Terminal::WaitFor([] { return g_busy.load(); }));
    term.HangUp();
    // However long the box's thread stays busy, the menu under it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(menu.chosen, -1) << "the menu was left before the box over it";
    EXPECT_FALSE(box.done.load());
    g_busyRelease = true;
    const bool ended = Terminal::WaitFor([&] { return box.done && menu.chosen != -1; });
    EXPECT_TRUE(ended) << "the box " << box.done << ", the menu " << menu.chosen;
    if (!ended) {
        if (HWND w = FindWindowW(nullptr, u"Keys"); w && !box.done) PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
        if (menu.chosen == -1) PostMessageW(menu.owner, WM_CANCELMODE, 0, 0);
    }
    box.Join();
    EXPECT_EQ(box.result, IDCANCEL);
    EXPECT_EQ(menu.chosen, 0);
}

// A hang-up while another program reads the terminal in a mode of its own (one this program did not
// start, whose keys are not this program's to read): the prompts of this program end all the same.
TEST_F(DriverTest, AHangUpWhileAnotherProgramReadsEndsThePrompts)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    DialogThread box(kKeysDialog, &KeysProc);
    EXPECT_TRUE(term.Asked("Address:"));
    // Another program's prompt: a line at a time with its own mark, as the sign-in's.
    termios other = term.State();
    other.c_lflag |= ICANON | ECHO;
    other.c_iflag ^= IMAXBEL;
    ASSERT_EQ(::tcsetattr(term.slave(), TCSANOW, &other), 0);
    term.HangUp();
    const bool ended = Terminal::WaitFor([&] { return box.done.load(); });
    EXPECT_TRUE(ended) << "the box still asks after the hang-up";
    if (!ended) {
        if (HWND w = FindWindowW(nullptr, u"Keys")) PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    }
    box.Join();
    EXPECT_EQ(box.result, IDCANCEL);
}

// Ctrl-Z at a wait and `fg`: the wait is shown again, as every window is.
TEST_F(DriverTest, AWaitStoppedAndContinuedIsShownAgain)
{
    JobOnATerminal job("wait", root().path(), false);
    ASSERT_TRUE(job.ok());
    auto waiting = [](const std::string& s) { return s.find("(waiting; c then Enter") != std::string::npos; };
    EXPECT_TRUE(job.Shows(waiting));
    job.Type("\x1a");  // Ctrl-Z
    EXPECT_TRUE(Terminal::WaitFor([&] { return job.Stopped(); })) << "not stopped";
    EXPECT_TRUE(SameMode(job.State(), job.Before())) << "the terminal was not given back while stopped";
    const std::size_t stopped = job.Screen().size();
    job.Continue();  // fg
    EXPECT_TRUE(job.Shows(waiting, stopped)) << "the wait was not shown again";
    job.Type("c\n");
    EXPECT_EQ(job.Ended(), 0);
    EXPECT_EQ(job.Result(), "cancelled");
    EXPECT_TRUE(SameMode(job.State(), job.Before()));
}

// Tells platform_ui_askpeer its next step, through the named pipe it reads them from.
class Steps {
public:
    explicit Steps(const std::filesystem::path& path) : path_(path)
    {
        std::filesystem::remove(path_);
        if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Steps()
    {
        if (fd_ >= 0) ::close(fd_);
        std::filesystem::remove(path_);
    }
    bool ok() const { return fd_ >= 0; }
    void operator()() const { Send("s"); }
    // A step that says which way to go on, in one byte.
    void Send(const char* byte) const { EXPECT_EQ(::write(fd_, byte, 1), 1); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A program that goes on running after its prompts end leaves the terminal in the person's mode once
// no window asks, every time: after a password box a wait covered while its line was typed (the line
// dropped, typed again whole), and after a password box its program ends while a question another
// thread asked meanwhile is on top of it. Rounds with the next step at once and after the screen
// showed the one before, so that the driver's reader and the windows' threads meet in either order.
TEST_F(DriverTest, NoPromptLeftLeavesTheTerminalInThePersonsMode)
{
    auto asks = [](const std::string& s) {
        return s.find("Enter Password:") != std::string::npos && s.ends_with("> ");
    };
    for (int round = 0; round < 24; ++round) {
        const bool atOnce = round % 2 == 1;
        SCOPED_TRACE("password box, a wait over it: round " + std::to_string(round));
        Steps step(root().path() / "result.go");
        ASSERT_TRUE(step.ok());
        std::filesystem::remove(root().path() / "result");
        JobOnATerminal job("password-wait", root().path(), true);
        ASSERT_TRUE(job.ok());
        EXPECT_TRUE(job.Shows(asks));
        EXPECT_TRUE(Terminal::WaitFor([&] { return (job.State().c_lflag & ECHO) == 0; }));
        job.Type("abc");
        std::size_t mark = job.Screen().size();
        if (!atOnce) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        step();  // the wait over it
        if (!atOnce) {
            EXPECT_TRUE(job.Shows(
                [](const std::string& s) { return s.find("(waiting; c then Enter") != std::string::npos; }, mark));
        }
        mark = job.Screen().size();
        job.Type("def\n");
        // Dropped (typed at the password box), or told what the wait takes (all typed once it showed).
        if (!atOnce) {
            EXPECT_TRUE(job.Shows(
                [](const std::string& s) {
                    return s.find("not taken") != std::string::npos ||
                           s.find("(waiting; c then Enter") != std::string::npos;
                },
                mark))
                << job.Screen();
        }
        step();  // the wait ended by a posted message
        // Asked again once the wait has gone (the label it has then tells this showing from one before).
        EXPECT_TRUE(job.Shows(
            [](const std::string& s) { return s.find("Enter it again:") != std::string::npos && s.ends_with("> "); },
            mark))
            << job.Screen();
        // A line typed now may still be refused as typed before the box asked (the line the wait cut,
        // handled late on a loaded machine, has the box ask anew): it is said not taken and typed
        // again, as a person does.
        auto typed = [&](const std::string& keys, const std::function<bool(const std::string&)>& took) {
            for (int tries = 0; tries < 5; ++tries) {
                const std::size_t from = job.Screen().size();
                job.Type(keys);
                if (!job.Shows(
                        [&](const std::string& s) { return took(s) || s.find("not taken") != std::string::npos; },
                        from))
                    return false;
                if (took(job.Screen().substr(from))) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        EXPECT_TRUE(typed("abcdef\n", [](const std::string& s) { return s.find("******") != std::string::npos; }))
            << job.Screen();
        EXPECT_TRUE(typed("\n", [&](const std::string&) { return !job.Result().empty(); })) << job.Screen();
        EXPECT_EQ(job.Result(), "abcdef");
        EXPECT_TRUE(Terminal::WaitFor([&] { return SameMode(job.State(), job.Before()); }))
            << "no prompt is left and the terminal is not in the person's mode: " << job.Screen();
        if (HasFailure()) return;  // the job is ended as it is
        step();
        EXPECT_EQ(job.Ended(), 0);
    }
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("password box held by a sent message, a question over it: round " + std::to_string(round));
        Steps step(root().path() / "result.go");
        ASSERT_TRUE(step.ok());
        std::filesystem::remove(root().path() / "result");
        JobOnATerminal job(round % 2 ? "password-sent-owned" : "password-sent", root().path(), true);
        ASSERT_TRUE(job.ok());
        EXPECT_TRUE(job.Shows(asks));
        std::size_t mark = job.Screen().size();
        step();  // the message sent, the question asked
        EXPECT_TRUE(job.Shows(
            [](const std::string& s) { return s.find("Go on?") != std::string::npos && s.ends_with("> "); }, mark));
        // The question answered as the box is ended, just before it, or once it is.
        const int order = round % 3;
        if (order == 0) job.Type("y\n");
        step();  // the message delivered, the box ended
        if (order == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (order != 0) job.Type("y\n");
        EXPECT_TRUE(Terminal::WaitFor([&] { return !job.Result().empty(); })) << job.Screen();
        EXPECT_EQ(job.Result(), "yes") << job.Screen();
        EXPECT_TRUE(Terminal::WaitFor([&] { return SameMode(job.State(), job.Before()); }))
            << "no prompt is left and the terminal is not in the person's mode: " << job.Screen();
        if (HasFailure()) return;  // the job is ended as it is
        step();
        EXPECT_EQ(job.Ended(), 0);
    }
}

// A program started on the terminal while a password box asks, that ends (or whose start fails)
// before the driver's reader looks: the terminal was lent in the person's mode all the same, so the
// reader takes it back in its own, the box is shown again as after any lend, and the password typed
// then shows nowhere and is the box's whole.
TEST_F(DriverTest, AProgramThatEndsBeforeTheReaderLooksStillGivesTheBoxItsMode)
{
    auto asks = [](const std::string& s) {
        return s.find("Enter Password:") != std::string::npos && s.ends_with("> ");
    };
    struct Case {
        const char* name;
        const char* step;
    } cases[] = {{"a program that ends at once", "s"}, {"a start that fails", "f"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Steps step(root().path() / "result.go");
        ASSERT_TRUE(step.ok());
        std::filesystem::remove(root().path() / "result");
        JobOnATerminal job("password-start", root().path(), true);
        ASSERT_TRUE(job.ok());
        EXPECT_TRUE(job.Shows(asks));
        EXPECT_TRUE(Terminal::WaitFor([&] { return (job.State().c_lflag & ECHO) == 0; }));
        const std::size_t mark = job.Screen().size();
        step.Send(c.step);
        EXPECT_TRUE(job.Shows(asks, mark)) << "the box was not shown again: " << job.Screen();
        EXPECT_EQ(job.State().c_lflag & ECHO, 0u) << "the box asks with the echo on";
        job.Type("zqxkwy\n");
        EXPECT_TRUE(job.Shows([](const std::string& s) { return s.find("******") != std::string::npos; }, mark))
            << job.Screen();
        if (HasFailure()) return;  // the job is ended as it is
        job.Type("\n");
        EXPECT_EQ(job.Ended(), 0) << job.Errors();
        EXPECT_EQ(job.Result(), "zqxkwy");
        for (const char* part : {"zqx", "kwy"}) EXPECT_EQ(job.Screen().find(part), std::string::npos) << job.Screen();
        EXPECT_TRUE(SameMode(job.State(), job.Before())) << "the terminal was not given back at the end";
    }
}

// Ends with OK once g_release is set, as a dialog that checks its answer a while; with Cancel at once.
std::atomic<bool> g_release{false};
std::atomic<bool> g_okPressed{false};
INT_PTR CALLBACK SlowOkProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == IDOK) {
        g_okPressed = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!g_release && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EndDialog(hwnd, IDOK);
    }
    if (LOWORD(wp) == IDCANCEL) EndDialog(hwnd, IDCANCEL);
    return TRUE;
}

// The keys dialog ending with OK or Cancel; what its field held then is g_fieldText.
std::u16string g_fieldText;
INT_PTR CALLBACK FieldProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) return TRUE;
    if (m != WM_COMMAND || (LOWORD(wp) != IDOK && LOWORD(wp) != IDCANCEL)) return m == WM_COMMAND;
    char16_t buf[128] = {};
    GetDlgItemTextW(hwnd, kKeysField, buf, 128);
    g_fieldText = buf;
    EndDialog(hwnd, LOWORD(wp));
    return TRUE;
}

// A line begun before a window showed is dropped whole, with the line that says so: the window shown
// next never takes its rest, typed once it shows, and nothing of a rest typed unseen shows. The first
// key typed while a box checks the answer its Enter gave (an answer typed at once after it), or at a
// password box its program ends meanwhile.
TEST_F(DriverTest, ALineBegunBeforeAWindowShowedIsDroppedWhole)
{
    struct Case {
        const char* what;
        bool firstPassword;  // else a box busy with its answer
        bool nextPassword;
        const char* begun;
        const char* rest;
    } cases[] = {
        {"after a box's Enter, the next box's field", false, false, "b", "obby@open.test"},
        {"after a box's Enter, the next box's password", false, true, "s", "ecretpw"},
        {"the rest of a password after its box went", true, false, "zqx", "kwy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_release = false;
        g_okPressed = false;
        g_fieldText = u"unanswered";
        PasswordRun first, next;
        std::atomic<INT_PTR> nextResult{-1};
        std::thread program([&] {
            if (c.firstPassword)
                RunPassword(&first);
            else
                DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog), nullptr, &SlowOkProc, 0);
            nextResult = c.nextPassword ? RunPassword(&next)
                                        : DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog),
                                                          nullptr, &FieldProc, 0);
        });
        if (c.firstPassword) {
            EXPECT_TRUE(term.Asked("Enter Password:", true));
            term.TypeTaken(c.begun);
            EXPECT_TRUE(EndDialog(FindWindowW(nullptr, u"Password"), IDCANCEL));  // its program ends it
        } else {
            term.Answer("2", "Address:");  // OK: it checks
            EXPECT_TRUE(Terminal::WaitFor([] { return g_okPressed.load(); }));
            term.TypeTaken(c.begun);
            g_release = true;
        }
        EXPECT_TRUE(term.Asked(c.nextPassword ? "Enter Password:" : "Address:", c.nextPassword));
        term.TypeAnswer(c.rest);
        EXPECT_TRUE(term.ShowsSinceAnswer("not taken")) << term.Screen();
        // Asked again under the line that says so.
        if (c.nextPassword) {
            term.Answer("zqxkwy", "", true);
            term.Answer("", "******");
        } else {
            term.Answer("2");
        }
        EXPECT_TRUE(Terminal::WaitFor([&] { return nextResult != -1; }));
        EXPECT_EQ(nextResult, IDOK);
        if (c.nextPassword)
            EXPECT_EQ(next.typed, u"zqxkwy");
        else
            EXPECT_EQ(g_fieldText, u"") << "the next box took the rest of a line begun before it showed";
        if (c.firstPassword || c.nextPassword) {
            const std::string screen = term.Screen() + term.Echoed();
            EXPECT_EQ(screen.find(c.rest), std::string::npos) << screen;
        }
        if (HasFailure()) term.HangUp();
        program.join();
    }
}

// Copies of `needle` in the process's memory (see its definition below).
int CopiesInMemory(std::string_view needle, bool stacks);

// A line typed in part as its program ends the last window it shows: with no window asking the
// terminal is the person's at once, and the line is said not taken there; it stays nobody's to its
// Enter, so that its rest, typed once a window asks again, never reaches that window nor shows.
TEST_F(DriverTest, ALineTypedInPartAsTheLastWindowGoesGivesTheTerminalBack)
{
    const struct Case {
        const char* what;
        bool password;
        const char* begun;
        const char* rest;
    } cases[] = {{"a question", false, "ye", "s"}, {"a password", true, "Zq8rT5nY2kP6", "kwy"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        const termios before = term.State();
        PasswordRun run;
        std::atomic<bool> again{false};
        std::atomic<int> answer{-1};
        std::thread program([&] {
            if (c.password)
                RunPassword(&run);
            else
                MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNO);
            Terminal::WaitFor([&] { return again.load(); });
            answer = MessageBoxW(nullptr, u"Go on?", u"Next", MB_YESNO);
        });
        EXPECT_TRUE(term.Asked(c.password ? "Enter Password:" : "Replace it?", c.password));
        // From the test's own bytes, so that a copy in the heap is the driver's.
        const std::size_t taken = term.KeysTaken();
        term.TypeBytes(c.begun, std::strlen(c.begun));
        EXPECT_TRUE(Terminal::WaitFor([&] { return term.KeysTaken() >= taken + std::strlen(c.begun); }));
        EXPECT_TRUE(EndDialog(FindWindowW(nullptr, c.password ? u"Password" : u"Q"), IDCANCEL));  // its program ends it
        EXPECT_TRUE(Terminal::WaitFor([&] { return SameMode(term.State(), before); }))
            << "no window asks and the terminal is not in the person's mode";
        EXPECT_TRUE(term.ShowsSinceAnswer(std::string("(a line typed at \"") + (c.password ? "Password" : "Q") +
                                          "\" not taken: it had gone)"))
            << term.Screen();
        if (c.password) {
            EXPECT_EQ(CopiesInMemory(std::string_view(c.begun).substr(4), false), 0)
                << "what was typed of the password kept once no window is left";
        }
        again = true;
        EXPECT_TRUE(term.Asked("Go on?"));
        term.TypeAnswer(c.rest);
        EXPECT_TRUE(term.ShowsSinceAnswer("not taken")) << term.Screen();
        EXPECT_EQ(answer, -1) << "the next window took the rest of a line begun before it showed";
        term.Answer("y");  // asked again under the line that says so
        EXPECT_TRUE(Terminal::WaitFor([&] { return answer != -1; }));
        EXPECT_EQ(answer, IDYES);
        if (c.password) {
            const std::string screen = term.Screen() + term.Echoed();
            for (const char* part : {c.begun, c.rest}) EXPECT_EQ(screen.find(part), std::string::npos) << screen;
        }
        if (HasFailure()) term.HangUp();
        program.join();
    }
}

// A line typed at a box that is up but not yet printed (its thread busy before it serves its queue)
// is nobody's, whole: the box takes only what is typed once it asks.
TEST_F(DriverTest, ALineTypedBeforeABoxWasPrintedIsNobodys)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_modelessEnded = 0;
    g_modelessTyped = u"unanswered";
    std::atomic<HWND> shown{nullptr};
    std::atomic<bool> go{false};
    std::thread program([&] {
        HWND dialog =
            CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog), nullptr, &ModelessProc, 0);
        ShowWindow(dialog, SW_SHOW);
        shown = dialog;
        Terminal::WaitFor([&] { return go.load(); });
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (IsWindow(dialog) && IsDialogMessageW(dialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    EXPECT_TRUE(Terminal::WaitFor([&] { return shown.load() != nullptr; }));
    // The reader hands over each key for it, before it has printed anything.
    EXPECT_TRUE(Terminal::WaitFor([&] { return (term.State().c_lflag & ICANON) == 0; }));
    term.TypeTaken("bob");
    EXPECT_EQ(term.Screen().find("Address:"), std::string::npos) << "printed before its thread served its queue";
    go = true;
    EXPECT_TRUE(term.Asked("Address:"));
    term.TypeAnswer("by");
    EXPECT_TRUE(term.ShowsSinceAnswer("not taken")) << term.Screen();
    term.Answer("2");  // OK, asked again under the line that says so
    EXPECT_TRUE(Terminal::WaitFor([&] { return g_modelessEnded != 0; }));
    EXPECT_EQ(g_modelessEnded, IDOK);
    EXPECT_EQ(g_modelessTyped, u"") << "the box took a line typed before it was printed";
    if (HasFailure()) {
        term.HangUp();
        if (HWND d = shown.load()) PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    }
    program.join();
}

// A line is edited with the terminal's own keys, at a password's prompt as at any other: erase,
// word erase and kill as the terminal's settings name them, an escape sequence (an arrow) taken whole
// and ignored, no control byte in the answer unless asked for with literal next. At a field that
// shows what is typed, the erasing shows as the terminal shows it; at a password, nothing shows.
TEST_F(DriverTest, ALineIsEditedAsTheTerminalEditsIt)
{
    struct Case {
        const char* what;
        bool password;
        void (*settings)(termios&);
        const char* typed;
        std::u16string answer;
        const char* shown;  // how the field's prompt shows the typing (a password's: nothing)
    } cases[] = {
        {"Backspace, Ctrl-U, Ctrl-W and an arrow in a password", true, nullptr,
         "zqx\x7f\x7fwerty\x15kwy\x17"
         "abc def\x17\x1b[Dgh",
         u"abc gh", ""},
        {"Ctrl-W and an arrow in an address", false, nullptr,
         "alice@example.test bob\x17"
         "carol\x1b[D",
         u"alice@example.test carol", "alice@example.test bob\b \b\b \b\b \bcarol"},
        {"a control byte asked for with literal next", false, nullptr,
         "a\x01\x16\x01"
         "b",
         u"a\x01"
         "b",
         "a^Ab"},
        {"the keys of the terminal's own settings", false,
         [](termios& t) {
             t.c_cc[VERASE] = 0x08;
             t.c_cc[VKILL] = 0x18;
         },
         "abx\x08"
         "c\x18zz\x7fy",
         u"zzy", "abx\b \bc\b \b\b \b\b \bzzy"},
        {"without the extended keys: no word erase, no literal next", false,
         [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN); },
         "ab \x17\x16\x01"
         "c",
         u"ab c", "ab c"},
        {"a key with modifiers and a function key, their parameters inside them", false, nullptr,
         "a\x1b[1;5D"
         "b\x1b[15;2~"
         "c",
         u"abc", "abc"},
        {"Alt and a character of several bytes: that character, whole", false, nullptr,
         "ab\x1b\xc3\xa9"
         "cd",
         u"ab\u00e9cd",
         "ab\xc3\xa9"
         "cd"},
        {"the same keys in a password", true,
         [](termios& t) {
             t.c_cc[VERASE] = 0x08;
             t.c_cc[VKILL] = 0x18;
         },
         "abx\x08"
         "c\x18zz\x7fy",
         u"zzy", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        if (c.settings) {
            termios t = term.State();
            c.settings(t);
            ASSERT_EQ(::tcsetattr(term.slave(), TCSANOW, &t), 0);
        }
        term.Drive();
        PasswordRun run;
        g_fieldText = u"unanswered";
        DialogThread box(c.password ? kPasswordDialog : kKeysDialog, c.password ? &PasswordProc : &FieldProc,
                         reinterpret_cast<LPARAM>(&run));
        EXPECT_TRUE(term.Asked(c.password ? "Enter Password:" : "Address:", c.password));
        term.ReadAll();
        term.TypeTaken(c.typed);
        if (*c.shown) {
            EXPECT_TRUE(term.ShowsSinceAnswer(c.shown)) << term.Screen();
        }
        term.TypeTaken("\n");
        if (c.password)
            term.Answer("", "password: *");  // OK
        else
            term.Answer("2", "Address:");
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(box.result, IDOK);
        EXPECT_EQ(c.password ? run.typed : g_fieldText, c.answer);
        if (c.password) {
            const std::string screen = term.Screen() + term.Echoed();
            for (const char* part : {"zqx", "kwy", "abc", "werty", "zz"})
                EXPECT_EQ(screen.find(part), std::string::npos) << part << "\n" << screen;
        }
        if (HasFailure()) term.HangUp();
    }
}

// Another program reading the same terminal takes a key the driver's reader was woken for: the
// reader's own descriptor never waits, so it does not sit in a read meanwhile, and a box shown next is
// printed and answered. Whether the other reader or the driver's gets a key is a race of the two; the
// rounds go on until the other one has taken a key a few times.
void NoSignal(int) {}
TEST_F(DriverTest, AKeyAnotherReaderTookLeavesTheDriversReaderWaitingOnNothing)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    struct sigaction interrupt {
    }, before{};
    interrupt.sa_handler = &NoSignal;  // without SA_RESTART: a read it interrupts ends
    sigemptyset(&interrupt.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);
    g_fieldText = u"unanswered";
    DialogThread box(kKeysDialog, &FieldProc);
    EXPECT_TRUE(term.Asked("Address:"));
    int taken = 0;
    for (int round = 0; round < 200 && taken < 3 && !HasFailure(); ++round) {
        const int other = ::open(term.Name().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        std::atomic<int> got{-1};
        std::atomic<pid_t> tid{0};
        std::thread thief([&] {
            tid = ::gettid();
            char c = 0;
            got = ::read(other, &c, 1) == 1 ? 1 : 0;
        });
        // The other reader waits in its read before the key comes.
        EXPECT_TRUE(Terminal::WaitFor([&] {
            if (!tid) return false;
            std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
            std::string where;
            wchan >> where;
            return where == "wait_woken" || where == "n_tty_read";
        }));
        const std::size_t keys = term.KeysTaken();
        term.Type("x");
        EXPECT_TRUE(Terminal::WaitFor([&] { return got != -1 || term.KeysTaken() > keys; }));
        if (got != 1) {
            ::pthread_kill(thief.native_handle(), SIGUSR1);
            thief.join();
            ::close(other);
            term.TypeTaken("\x15");  // the driver took it: erased
            continue;
        }
        thief.join();
        ::close(other);
        ++taken;
        std::atomic<int> answer{-1};
        std::thread asking([&] { answer = MessageBoxW(nullptr, u"Go on?", u"Q", MB_YESNO); });
        term.Answer("y", "Go on?");
        EXPECT_TRUE(Terminal::WaitFor([&] { return answer != -1; })) << "the box was never asked";
        if (HasFailure()) term.HangUp();
        asking.join();
        EXPECT_EQ(answer, IDYES);
    }
    ::sigaction(SIGUSR1, &before, nullptr);
    if (!HasFailure()) {
        term.Answer("2", "Address:");
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(g_fieldText, u"");
    } else {
        term.HangUp();
    }
    if (taken == 0) GTEST_SKIP() << "the driver's reader took every key first";
}

// The password box's field compared in place with g_expectedSecret when it ends; its own copy wiped.
const char16_t* g_expectedSecret = u"";
std::atomic<bool> g_secretMatched{false};
INT_PTR CALLBACK SecretProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) {
        SetFocus(GetDlgItem(hwnd, 210));
        return FALSE;
    }
    if (m != WM_COMMAND) return FALSE;
    if (LOWORD(wp) == 210 && HIWORD(wp) == EN_CHANGE) {
        EnableWindow(GetDlgItem(hwnd, IDOK), GetWindowTextLengthW(GetDlgItem(hwnd, 210)) > 0);
    } else if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        char16_t buf[64] = {};
        GetDlgItemTextW(hwnd, 210, buf, 64);
        g_secretMatched = LOWORD(wp) == IDOK && std::u16string_view(buf) == g_expectedSecret;
        ::explicit_bzero(buf, sizeof buf);
        EndDialog(hwnd, LOWORD(wp));
    }
    return TRUE;
}

// The copies of `needle` in the process's heap (freed blocks too), or in the stacks of its threads.
// A stack also holds the vector registers a call saves there (16 bytes each, side by side, whatever
// they last held): a needle looked for in a stack is longer than one of them.
int CopiesInMemory(std::string_view needle, bool stacks)
{
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return -1;
    std::vector<char> buf(1 << 20);
    int copies = 0;
    unsigned long previousEnd = 0;
    bool previousGuard = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        // A thread's stack lies just above its guard page; the heap's areas do not.
        const bool stack = line.find("[stack]") != std::string::npos ||
                           (previousGuard && previousEnd == start && line.find('/') == std::string::npos);
        previousGuard = std::string_view(perms).starts_with("---") && end - start <= (64ul << 10);
        previousEnd = end;
        if (perms[0] != 'r' || perms[1] != 'w' || line.find("[v") != std::string::npos || stack != stacks) continue;
        if (end - start > (1ul << 30)) continue;  // reserved, not used (a sanitizer's shadow)
        for (unsigned long at = start; at < end;) {
            const std::size_t want = std::min<unsigned long>(buf.size(), end - at);
            const ssize_t n = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
            if (n <= 0) break;
            const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
            for (std::size_t i = chunk.find(needle); i != std::string_view::npos; i = chunk.find(needle, i + 1))
                ++copies;
            // A copy across two chunks is found in the next one.
            at += static_cast<unsigned long>(n) > needle.size() ? static_cast<unsigned long>(n) - needle.size() + 1
                                                                : static_cast<unsigned long>(n);
        }
    }
    ::close(mem);
    std::fill(buf.begin(), buf.end(), '\0');
    return copies;
}

// A password typed at a password box (short enough for a string's own small buffer) leaves no copy
// in the process once the box is gone: not in the heap (the driver's lines, the field's text and
// every copy taken of it), looked for by its last bytes in UTF-8 and UTF-16 (a freed block's first
// bytes are the heap's own), nor in the buffer the reader read the keys into.
TEST_F(DriverTest, APasswordLeavesNoCopyOnceItsBoxIsGone)
{
    // Ctrl-U twice first: the reader's next key goes over the start of its buffer, not over what is
    // looked for there (longer than a vector register).
    static const char kTyped[] = "\x15\x15Kq7vZ3xJp9WmT4y\n";
    static const char kSecret[] = "Kq7vZ3xJp9WmT4y";
    static const char16_t kSecret16[] = u"Kq7vZ3xJp9WmT4y";
    const std::string_view tail(kSecret + 7, 8);
    const std::string_view tail16(reinterpret_cast<const char*>(kSecret16 + 8), 7 * sizeof(char16_t));
    Terminal term;
    ASSERT_TRUE(term.ok());
    term.Drive();
    g_expectedSecret = kSecret16;
    g_secretMatched = false;
    g_watched[0] = std::string_view(kSecret, sizeof kSecret - 1);
    g_watched[1] = std::string_view(reinterpret_cast<const char*>(kSecret16), sizeof kSecret16 - sizeof(char16_t));
    g_freedWithSecret = 0;
    g_watchFrees = true;
    {
        DialogThread box(kPasswordDialog, &SecretProc);
        EXPECT_TRUE(term.Asked("Enter Password:", true));
        term.TypeBytes(kTyped, sizeof kTyped - 1);
        term.Answer("", "******");  // OK
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(box.result, IDOK);
    }
    g_watchFrees = false;
    EXPECT_TRUE(g_secretMatched);
    EXPECT_EQ(g_freedWithSecret, 0) << "blocks given back to the heap with the password in them";
    EXPECT_EQ(CopiesInMemory(tail, false), 0) << "a copy of the password as typed, in the heap";
    EXPECT_EQ(CopiesInMemory(tail16, false), 0) << "a copy of the password as the field holds it, in the heap";
    EXPECT_EQ(CopiesInMemory(std::string_view(kTyped + 1, sizeof kTyped - 2), true), 0)
        << "the keys as the reader read them, in its buffer";
    if (HasFailure()) term.HangUp();
}

// Each way a window's text is set or changed leaves no copy of a password it held: the edit
// control's store when its text is set anew, its replace of the selection, and the default window
// procedure's text. Looked for in the blocks given back to the heap and, by its last bytes, in what
// the process holds (the field's store kept, a shorter text written over the start of the longer).
TEST_F(DriverTest, ATextSetOrReplacedLeavesNoCopyOfTheOneBefore)
{
    static const char16_t kSecret16[] = u"Wq8rT5nY2kP6vB3";
    const std::string_view tail16(reinterpret_cast<const char*>(kSecret16 + 8), 7 * sizeof(char16_t));
    struct Case {
        const char* what;
        const char16_t* cls;
        DWORD style;
        void (*change)(HWND);
    } cases[] = {
        {"an edit's text set anew", u"EDIT", ES_PASSWORD,
         [](HWND w) {
             SetWindowTextW(w, kSecret16);
             SetWindowTextW(w, u"x");
         }},
        {"an edit's selection replaced", u"EDIT", ES_PASSWORD,
         [](HWND w) {
             SendMessageW(w, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(kSecret16));
             SendMessageW(w, EM_SETSEL, 0, -1);
             SendMessageW(w, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(u"x"));
         }},
        {"a combo box's text", u"COMBOBOX", CBS_DROPDOWN,
         [](HWND w) {
             SetWindowTextW(w, kSecret16);
             SetWindowTextW(w, u"x");
         }},
        {"a window's text by the default procedure", u"KrPlainText", 0,
         [](HWND w) {
             SetWindowTextW(w, kSecret16);
             SetWindowTextW(w, u"x");
         }},
    };
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"KrPlainText";
    RegisterClassExW(&wc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND w =
            CreateWindowExW(0, c.cls, u"", WS_OVERLAPPED | c.style, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(w, nullptr);
        g_watched[0] = {};
        g_watched[1] = std::string_view(reinterpret_cast<const char*>(kSecret16), sizeof kSecret16 - sizeof(char16_t));
        g_freedWithSecret = 0;
        g_watchFrees = true;
        c.change(w);
        g_watchFrees = false;
        char16_t now[8] = {};
        GetWindowTextW(w, now, 8);
        EXPECT_EQ(std::u16string_view(now), u"x");
        ::explicit_bzero(now, sizeof now);
        EXPECT_EQ(g_freedWithSecret, 0) << "blocks given back to the heap with the password in them";
        EXPECT_EQ(CopiesInMemory(tail16, false), 0) << "a copy of the password the window held before";
        DestroyWindow(w);
    }
}

// Esc alone is Esc however long before the next key: a key typed after it, however long after, is
// that key and the line is its answer; Esc and Enter alone press Cancel, and "esc" shows at once
// where the line is typed, taken off by the key after it. A key's sequence coming in one write is
// taken whole (an arrow; a key with modifiers, whose parameters are inside it), and Alt with a key is
// that key.
TEST_F(DriverTest, EscAloneIsEscHoweverLongBeforeTheNextKey)
{
    struct Case {
        const char* what;
        std::string first;  // typed, then a person's pause when `pause`
        bool pause;
        std::string rest;
        int result;
    } cases[] = {
        {"Esc, a pause, n, Enter", "\x1b", true, "n\n", IDNO},
        {"Esc, a pause, Enter", "\x1b", true, "\n", IDCANCEL},
        {"Esc and Enter together", "\x1b\n", false, "", IDCANCEL},
        {"an arrow, then n", "\x1b[D", false, "n\n", IDNO},
        {"a key with modifiers, then n", "\x1b[1;5D\x1b[15;2~", false, "n\n", IDNO},
        {"Alt and n, then Enter", "\x1bn", false, "\n", IDNO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        std::atomic<int> result{-1};
        std::thread box([&] { result = MessageBoxW(nullptr, u"Replace it?", u"Q", MB_YESNOCANCEL); });
        EXPECT_TRUE(term.Asked("Replace it?"));
        term.ReadAll();
        term.TypeTaken(c.first);
        if (c.pause) {
            // What Esc will do shows before any other key comes; the next key is a second later.
            EXPECT_TRUE(term.ShowsSinceAnswer("esc")) << term.Screen();
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        }
        term.Type(c.rest);
        EXPECT_TRUE(Terminal::WaitFor([&] { return result != -1; }));
        box.join();
        EXPECT_EQ(result, c.result) << term.Screen();
        if (c.rest == "n\n" && c.pause) {
            EXPECT_TRUE(term.ShowsSinceAnswer("esc\b\b\b   \b\b\bn")) << term.Screen();
        }
        if (HasFailure()) term.HangUp();
    }
}

// At a box whose default replaces a file, the arrows and Tab move the focus among its buttons as they
// do in a box, the box is shown again with the button Enter then presses, and Enter presses that
// one: never the default the person moved away from. Keys typed one at a time or handed over in one
// write (a paste, a slow link), arrows in either cursor mode.
TEST_F(DriverTest, ArrowsAndTabAtABoxMoveTheFocusAndEnterPressesIt)
{
    struct Case {
        const char* what;
        std::vector<std::string> keys;  // each typed once the one before was taken
        int result;
        const char* shownLast;  // what the box last said Enter presses
    } cases[] = {
        {"Down, Enter", {"\x1b[B", "\n"}, IDNO, "No"},
        {"Right, Enter", {"\x1b[C", "\n"}, IDNO, "No"},
        {"Tab, Enter", {"\t", "\n"}, IDNO, "No"},
        {"Down and Enter in one write", {"\x1b[B\n"}, IDNO, "No"},
        {"Tab and Enter in one write", {"\t\n"}, IDNO, "No"},
        {"Right in the application cursor mode, Enter", {"\x1bOC", "\n"}, IDNO, "No"},
        {"Shift+Tab, Enter", {"\x1b[Z", "\n"}, IDNO, "No"},
        {"Left, Enter (two buttons: round to No)", {"\x1b[D", "\n"}, IDNO, "No"},
        {"Down twice, Enter (back on Yes, as shown)", {"\x1b[B", "\x1b[B", "\n"}, IDYES, "Yes"},
        {"Tab, Up, Enter", {"\t", "\x1b[A", "\n"}, IDYES, "Yes"},
        {"Down, then n and Enter", {"\x1b[B", "n\n"}, IDNO, "No"},
        {"Down, then y and Enter", {"\x1b[B", "y\n"}, IDYES, "No"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        std::atomic<int> result{-1};
        std::thread box([&] {
            result = MessageBoxW(nullptr, u"notes.txt already exists.\nDo you want to replace it?", u"Confirm Save As",
                                 MB_YESNO | MB_ICONWARNING);
        });
        EXPECT_TRUE(term.Asked("replace it?"));
        EXPECT_NE(term.Screen().find("1) [Y]es  <default>\n  2) [N]o\n"), std::string::npos) << term.Screen();
        term.ReadAll();
        for (const std::string& keys : c.keys) term.TypeTaken(keys);
        EXPECT_TRUE(Terminal::WaitFor([&] { return result != -1; }));
        box.join();
        EXPECT_EQ(result, c.result) << term.Screen();
        // The box was shown again with the focus where the keys moved it, before its answer.
        const std::string screen = term.Screen();
        const std::size_t last = screen.rfind("answers: Enter: \"");
        ASSERT_NE(last, std::string::npos) << screen;
        EXPECT_EQ(screen.substr(last + 17, screen.find('"', last + 17) - last - 17), c.shownLast) << screen;
        if (std::string(c.shownLast) == "No") {
            EXPECT_NE(screen.find("1) [Y]es\n  2) [N]o  <default>\n"), std::string::npos) << screen;
        }
        if (HasFailure()) term.HangUp();
    }
}

// Keys as a link between the person and the program hands them over to `deliver`: with `holdMs`, an
// ESC is held that long for the key after it and both handed over in one write, as tmux does within
// its escape-time (500 ms unless set) and a slow link does with keys typed close together.
void Relay(int from, const std::function<void(const std::string&)>& deliver, int holdMs)
{
    std::string held;
    for (;;) {
        pollfd p{from, POLLIN, 0};
        if (!held.empty() && ::poll(&p, 1, holdMs) == 0) {
            deliver(held);
            held.clear();
        }
        char buf[64];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        held.append(buf, static_cast<std::size_t>(n));
        if (holdMs > 0 && held.back() == '\x1b') continue;
        deliver(held);
        held.clear();
    }
    if (!held.empty()) deliver(held);
}

// The tests that pause between keys, a CTest entry of their own.
class DriverEscTest : public DriverTest {};

// A key that comes with an ESC is never lost: at a question whose default replaces a file, Esc then
// `n` is No however long between them, whether the keys come as typed or a link hands an ESC and the
// key after it over together (tmux within its escape-time, Alt and a key, a slow link). An ESC and
// `n` that come together are Alt and n, which presses No at once, as it does in a box; an `n` after
// an Esc alone shows on the line at once, and Enter takes the line as shown.
TEST_F(DriverEscTest, AKeyThatComesWithAnEscIsThatKey)
{
    for (const int holdMs : {0, 500}) {
        for (const int pauseMs : {-1, 20, 100, 300, 1500}) {
            if (pauseMs < 0 && holdMs) continue;
            SCOPED_TRACE(
                std::string(pauseMs < 0 ? "Esc and n in one write" : "Esc, " + std::to_string(pauseMs) + " ms, n") +
                (holdMs ? ", through a link that holds an ESC 500 ms" : ", as typed"));
            Terminal term;
            ASSERT_TRUE(term.ok());
            term.Drive();
            std::atomic<int> result{-1};
            std::thread box([&] {
                result = MessageBoxW(nullptr, u"notes.txt already exists.\nDo you want to replace it?",
                                     u"Confirm Save As", MB_YESNO | MB_ICONWARNING);
            });
            EXPECT_TRUE(term.Asked("replace it?"));
            term.ReadAll();
            const std::size_t shown = term.Screen().size();
            const std::size_t taken = term.KeysTaken();
            int link[2];
            ASSERT_EQ(::pipe(link), 0);
            std::thread relay([&] {
                Relay(
                    link[0], [&](const std::string& keys) { term.Type(keys); }, holdMs);
            });
            const std::vector<std::string> pieces =
                pauseMs < 0 ? std::vector<std::string>{"\x1bn"} : std::vector<std::string>{"\x1b", "n"};
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                EXPECT_EQ(::write(link[1], pieces[i].data(), pieces[i].size()), static_cast<ssize_t>(pieces[i].size()));
            }
            ::close(link[1]);
            relay.join();
            ::close(link[0]);
            // The key's echo is written before it counts as taken.
            EXPECT_TRUE(Terminal::WaitFor([&] { return term.KeysTaken() >= taken + 2; }));
            EXPECT_NE(term.Screen().find('n', shown), std::string::npos) << term.Screen().substr(shown);
            // Handed over in one write: Alt and n, No without Enter. Typed 20 ms apart, they may come
            // together or not, as the load has it.
            const bool together = pauseMs < 0 || (holdMs > 0 && pauseMs < holdMs);
            const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(together ? 60000 : 500);
            while (result == -1 && std::chrono::steady_clock::now() < waitUntil)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (together) {
                EXPECT_NE(result, -1) << "Alt and n did not press No at once\n" << term.Screen().substr(shown);
            } else if (pauseMs >= 100) {
                EXPECT_EQ(result, -1) << "an n typed after Esc alone was taken before its Enter";
            }
            if (result == -1) {
                EXPECT_TRUE(term.Screen().substr(shown).ends_with("n")) << term.Screen().substr(shown);
                term.Type("\n");
            }
            EXPECT_TRUE(Terminal::WaitFor([&] { return result != -1; }));
            box.join();
            EXPECT_EQ(result, IDNO) << term.Screen();
            if (HasFailure()) term.HangUp();
        }
    }
}

// Runs `args` (its program a path) with `env`, its input from nothing; whether it ran and exited 0,
// and what it wrote to its output.
bool RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* out = nullptr)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(pipe[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = -1;
    while (spawned == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (out) *out = got;
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// tmux itself, a server on a socket of the test's own running platform_ui_askpeer, and a client of
// it attached on a pseudo-terminal of the test's own, where the person types.
class InsideTmux {
public:
    InsideTmux(const std::string& tmux, const std::vector<std::string>& program, int escapeMs = 500) : tmux_(tmux)
    {
        char folder[] = "/tmp/kr-tmux-XXXXXX";
        if (!::mkdtemp(folder)) return;
        folder_ = folder;
        socket_ = folder_ + "/s";
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("KR_UI_DRIVER=") || entry.starts_with("KR_UI_ANSWERS=") ||
                entry.starts_with("TMUX=") || entry.starts_with("TMUX_PANE=") || entry.starts_with("TERM="))
                continue;
            env_.push_back(entry);
        }
        env_.push_back("TERM=xterm");
        // Keys that come within its escape-time after an ESC go to the program with it: 500 ms, tmux's
        // long-standing default, set as a person's tmux may have it.
        std::vector<std::string> start = {tmux_, "-f", "/dev/null", "-S", socket_, "new-session",
                                          "-d",  "-x", "100",       "-y", "30"};
        start.insert(start.end(), program.begin(), program.end());
        if (!RunProgram(start, env_) || !Tmux({"set-option", "-s", "escape-time", std::to_string(escapeMs)})) return;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const std::string name = ::ptsname(master_);
        winsize size{};
        size.ws_row = 30;
        size.ws_col = 100;
        ::ioctl(master_, TIOCSWINSZ, &size);
        std::vector<std::string> args = {tmux_, "-S", socket_, "attach-session"};
        std::vector<char*> argv, envp;
        for (auto& x : args) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& x : env_) envp.push_back(x.data());
        envp.push_back(nullptr);
        // Only calls that are safe in the child of a process with threads, until the exec.
        client_ = ::fork();
        if (client_ == 0) {
            ::setsid();
            const int tty = ::open(name.c_str(), O_RDWR);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // What the client draws is read, so that it never waits on a full terminal.
        drain_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                if (::read(master_, buf, sizeof buf) <= 0) break;
            }
        });
    }
    ~InsideTmux()
    {
        if (!socket_.empty()) Tmux({"kill-server"});
        if (client_ > 0) {
            if (!Terminal::WaitFor([&] { return ::waitpid(client_, nullptr, WNOHANG) == client_; })) {
                ::kill(client_, SIGKILL);
                ::waitpid(client_, nullptr, 0);
            }
        }
        stop_ = true;
        if (drain_.joinable()) drain_.join();
        if (master_ >= 0) ::close(master_);
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    bool ok() const { return client_ > 0 && master_ >= 0; }
    bool Tmux(std::vector<std::string> args, std::string* out = nullptr) const
    {
        args.insert(args.begin(), {tmux_, "-S", socket_});
        return RunProgram(args, env_, out);
    }
    // Whether the client is attached and takes each key as it comes, and the program's screen (as the
    // pane shows it) ends with a line that starts with `prompt`.
    bool Asks(const std::string& prompt)
    {
        return Terminal::WaitFor([&] {
            std::string clients, pane;
            termios t{};
            if (!Tmux({"list-clients"}, &clients) || clients.empty() || ::tcgetattr(master_, &t) != 0 ||
                (t.c_lflag & ICANON) || !Tmux({"capture-pane", "-p"}, &pane))
                return false;
            while (!pane.empty() && (pane.back() == '\n' || pane.back() == ' ')) pane.pop_back();
            screen_ = pane;
            const std::size_t last = pane.rfind('\n');
            return pane.substr(last == std::string::npos ? 0 : last + 1).starts_with(prompt);
        });
    }
    const std::string& Screen() const { return screen_; }
    void Type(const std::string& keys) const
    {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

private:
    std::string tmux_, folder_, socket_;
    std::vector<std::string> env_;
    int master_ = -1;
    pid_t client_ = -1;
    std::thread drain_;
    std::atomic<bool> stop_{false};
    std::string screen_;
};

// The program's path on PATH; empty where there is none.
std::string OnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(file.c_str(), X_OK) == 0) return file;
    }
    return {};
}

// Runs tmux itself, a CTest entry of its own.
class DriverTmuxTest : public DriverTest {};

// Inside tmux, whose escape-time hands an ESC and the key typed within it to the program together:
// at "Confirm Save As", Esc, a moment, `n` and Enter answer No, and the person's other file is kept.
TEST_F(DriverTmuxTest, EscThenAKeyInsideTmuxIsThatKey)
{
    const std::string tmux = OnPath("tmux");
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    const std::filesystem::path result = root().path() / "result";
    const std::filesystem::path notes = root().path() / "notes.txt";
    std::ofstream(notes) << "the person's other notes";
    const std::string askpeer =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_ui_askpeer").string();
    InsideTmux session(tmux, {askpeer, "replace", result.string()});
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.Asks(">")) << session.Screen();
    EXPECT_NE(session.Screen().find("Do you want to replace it?"), std::string::npos) << session.Screen();
    session.Type("\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    session.Type("n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.Type("\r");
    std::string answer;
    EXPECT_TRUE(Terminal::WaitFor([&] {
        std::ifstream in(result);
        return std::getline(in, answer) && !answer.empty();
    })) << session.Screen();
    EXPECT_EQ(answer, "no");
    std::ifstream in(notes);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "the person's other notes");
}

// Inside tmux (its escape-time as it is by default, and 0), at "Confirm Save As", Yes the default: an
// arrow or Tab moves the focus to No, the box shows it, and Enter then keeps the person's other file.
TEST_F(DriverTmuxTest, ArrowsAndTabInsideTmuxMoveTheFocusAndEnterPressesIt)
{
    const std::string tmux = OnPath("tmux");
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    const std::string askpeer =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_ui_askpeer").string();
    const struct {
        const char* key;
        int escapeMs;
    } rows[] = {{"\x1b[B", 500}, {"\x1b[B", 0}, {"\t", 500}, {"\x1b[C", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key[0] == '\t' ? "Tab" : row.key + 1) + ", escape-time " +
                     std::to_string(row.escapeMs));
        const std::filesystem::path result = root().path() / "result";
        const std::filesystem::path notes = root().path() / "notes.txt";
        std::filesystem::remove(result);
        std::ofstream(notes) << "the person's other notes";
        InsideTmux session(tmux, {askpeer, "replace", result.string()}, row.escapeMs);
        ASSERT_TRUE(session.ok());
        ASSERT_TRUE(session.Asks(">")) << session.Screen();
        EXPECT_NE(session.Screen().find("Enter: \"Yes\""), std::string::npos) << session.Screen();
        session.Type(row.key);
        EXPECT_TRUE(Terminal::WaitFor([&] {
            return session.Asks(">") && session.Screen().find("Enter: \"No\"") != std::string::npos;
        })) << session.Screen();
        session.Type("\r");
        std::string answer;
        EXPECT_TRUE(Terminal::WaitFor([&] {
            std::ifstream in(result);
            return std::getline(in, answer) && !answer.empty();
        })) << session.Screen();
        EXPECT_EQ(answer, "no");
        std::ifstream in(notes);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "the person's other notes");
    }
}

// Where a password is typed, digits are the password, a PIN as any other: at the terminal and from
// the answers file. A control is reached by its number after Tab, as the answers line says.
TEST_F(DriverTest, APasswordOfDigitsIsAPassword)
{
    {
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        std::thread person([&] {
            term.Answer("4711", "Enter Password:", true);
            term.Answer("", "password: ****");  // OK
        });
        PasswordRun run;
        EXPECT_EQ(RunPassword(&run), IDOK);
        person.join();
        EXPECT_EQ(run.typed, u"4711");
        const std::string out = term.Output();
        EXPECT_EQ(out.find("no such control"), std::string::npos) << out;
        EXPECT_NE(out.find("Tab then 1-3: that control"), std::string::npos) << out;
        std::thread cancelling([&] { term.Answer("\t3", "Enter Password:", true); });
        EXPECT_EQ(RunPassword(&run), IDCANCEL);
        cancelling.join();
        if (HasFailure()) term.HangUp();
    }
    char name[] = "/tmp/kr-answers-XXXXXX";
    int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    const std::string answers = "0815\n\n\t3\n";
    ASSERT_EQ(::write(file, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    ::lseek(file, 0, SEEK_SET);
    ::unlink(name);
    Terminal term;
    ASSERT_TRUE(term.ok());
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(file, term.out(), true));
    PasswordRun run;
    EXPECT_EQ(RunPassword(&run), IDOK);
    EXPECT_EQ(run.typed, u"0815");
    EXPECT_EQ(RunPassword(&run), IDCANCEL);
    ::close(file);
}

// The person's own modes are the person's: line mode without echo that the person set (`stty -echo`,
// as an editor's shell runs its terminal) is no other program's prompt, and a mode recorded in the
// environment that is not this terminal's now (another terminal's, an earlier session's) is not taken
// for the person's. The dialog is shown and answered, and the terminal is left in the mode it had.
TEST_F(DriverTest, ThePersonsOwnModesAreThePersons)
{
    struct Case {
        const char* what;
        void (*person)(termios&);    // what the person set
        void (*recorded)(termios&);  // what the environment names, from the terminal's mode
    } cases[] = {
        {"stty -echo by the person", [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ECHO); }, nullptr},
        {"a recorded mode with the echo off", nullptr, [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ECHO); }},
        {"a recorded mode with another erase key", nullptr, [](termios& t) { t.c_cc[VERASE] = 0x08; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal term;
        ASSERT_TRUE(term.ok());
        if (c.person) {
            termios t = term.State();
            c.person(t);
            ASSERT_EQ(::tcsetattr(term.slave(), TCSANOW, &t), 0);
        }
        const termios before = term.State();
        if (c.recorded) {
            termios r = before;
            c.recorded(r);
            struct stat st {};
            ASSERT_EQ(::fstat(term.slave(), &st), 0);
            char head[128];
            std::snprintf(head, sizeof head, "%llx:%x:%x:%x:%x:", static_cast<unsigned long long>(st.st_rdev),
                          static_cast<unsigned>(r.c_iflag), static_cast<unsigned>(r.c_oflag),
                          static_cast<unsigned>(r.c_cflag), static_cast<unsigned>(r.c_lflag));
            std::string mode = head;
            for (cc_t k : r.c_cc) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(k));
                mode += pair;
            }
            ::setenv(platform::kTerminalModeVariable, mode.c_str(), 1);
        }
        term.Drive();
        g_fieldText = u"unanswered";
        {
            DialogThread box(kKeysDialog, &FieldProc);
            term.Answer("abc", "Address:");
            term.Answer("2", "Address: text: \"abc\"");  // OK
            EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
            EXPECT_EQ(box.result, IDOK);
            if (HasFailure()) term.HangUp();
        }
        ::unsetenv(platform::kTerminalModeVariable);
        EXPECT_EQ(g_fieldText, u"abc");
        EXPECT_TRUE(Terminal::WaitFor([&] {
            const termios now = term.State();
            return SameMode(now, before) && now.c_cc[VERASE] == before.c_cc[VERASE];
        })) << "the terminal was not left in the mode it had";
        platform::ui::ResetDriver();
    }
}

// A window's text is shown whatever it holds: half a character (a surrogate alone, wherever it is)
// shows as U+FFFD, a whole one outside the basic plane as itself.
TEST(DriverTextTest, HalfACharacterShowsAsTheReplacementCharacter)
{
    const struct {
        std::u16string text;
        std::string shown;
    } cases[] = {
        {u"abc", "abc"},
        {u"a\U0001F511b",
         "a\xf0\x9f\x94\x91"
         "b"},
        {std::u16string(u"a") + char16_t(0xD83D), "a\xef\xbf\xbd"},
        {char16_t(0xDD11) + std::u16string(u"b"),
         "\xef\xbf\xbd"
         "b"},
        {std::u16string(u"a") + char16_t(0xD83D) + u"b" + char16_t(0xD83D) + char16_t(0xDD11),
         "a\xef\xbf\xbd"
         "b\xf0\x9f\x94\x91"},
        {std::u16string{char16_t(0xDD11), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ui::detail::ShownUtf8(c.text), c.shown);
}

// A character outside the basic plane (4 bytes of UTF-8, an emoji) typed into a field is kept whole,
// at the terminal and from the answers file: the field holds it as its two UTF-16 units, the dialog
// shows it and goes on asking, and ends only as its person answers.
TEST_F(DriverTest, ACharacterOutsideTheBasicPlaneIsKeptWhole)
{
    static const std::string kTyped = "zed\xf0\x9f\x94\x91@open.test";
    {
        Terminal term;
        ASSERT_TRUE(term.ok());
        term.Drive();
        g_fieldText = u"unanswered";
        DialogThread box(kKeysDialog, &FieldProc);
        term.Answer(kTyped, "Address:");
        EXPECT_TRUE(term.Asked("Address: text: \"" + kTyped + "\"")) << term.Screen();
        EXPECT_FALSE(box.done.load()) << "the dialog ended unasked";
        term.Answer("2");  // OK
        EXPECT_TRUE(Terminal::WaitFor([&] { return box.done.load(); }));
        EXPECT_EQ(box.result, IDOK);
        EXPECT_EQ(g_fieldText, u"zed\U0001F511@open.test");
        if (HasFailure()) term.HangUp();
    }
    char name[] = "/tmp/kr-answers-XXXXXX";
    int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    const std::string answers = kTyped + "\n2\n";
    ASSERT_EQ(::write(file, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    ::lseek(file, 0, SEEK_SET);
    ::unlink(name);
    Terminal term;
    ASSERT_TRUE(term.ok());
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(file, term.out(), true));
    g_fieldText = u"unanswered";
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kKeysDialog), nullptr, &FieldProc, 0), IDOK);
    EXPECT_EQ(g_fieldText, u"zed\U0001F511@open.test");
    ::close(file);
}

}  // namespace
