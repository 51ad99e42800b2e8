// Window table, classes, subclassing and message queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_testroot_gtest.h"
#include "platform/kernel_time.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::testing::PlatformRootTest;

// Every message a recording window receives, as "<window name>:<message>".
std::vector<std::string> g_log;
// Guards the appends to g_log, because a window procedure runs on the thread that owns its window
// and one test makes a Recording window on a second thread.
std::mutex g_logMutex;

// The prefix is the number held in the Tag property, so a window made with tag 2 logs "2:create".
// A window without that property reads back null and is logged under 0.
void Record(HWND hwnd, const std::string& what)
{
    char16_t name[64] = {};
    // The stored text is read without a message, so recording never adds messages of its own.
    GetPropW(hwnd, u"NoSuchProp");
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(std::to_string(reinterpret_cast<ULONG_PTR>(GetPropW(hwnd, u"Tag"))) + ":" + what);
    (void)name;
}

// Logs a message and then still passes it on to DefWindowProcW. The pass-through matters for
// WM_NCCREATE: the default handler stores the title and returns TRUE, and a zero answer would
// cancel the creation.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    switch (m) {
        case WM_NCCREATE: {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            // The tag arrives as the creation parameter and must be stored before the first Record
            // call, or the "nccreate" line would be logged under 0.
            SetPropW(hwnd, u"Tag", reinterpret_cast<HANDLE>(cs->lpCreateParams));
            Record(hwnd, "nccreate");
            break;
        }
        case WM_CREATE:
            Record(hwnd, "create");
            break;
        case WM_PARENTNOTIFY:
            // The low word of wParam says what happened to the child; anything other than
            // WM_CREATE is logged as a destruction.
            Record(hwnd, LOWORD(wp) == WM_CREATE ? "parentnotify-create" : "parentnotify-destroy");
            break;
        case WM_DESTROY:
            Record(hwnd, "destroy");
            break;
        case WM_NCDESTROY:
            // The Tag property can still be read here, since a window leaves the table only after
            // its WM_NCDESTROY has returned.
            Record(hwnd, "ncdestroy");
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

class WindowTest : public PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The driver is set to null before any window exists, and TearDown undoes the steps in
        // reverse, resetting the driver while the platform root is still in place.
        platform::ui::SetDriver(nullptr);
        g_log.clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &RecordingProc;
        wc.lpszClassName = u"Recording";
        // Room for two 8-byte LONG_PTR values, at offsets 0 and 8. The extra-bytes test depends on
        // this size: offset 8 ends exactly at 16, while offset 9 would need 17.
        wc.cbWndExtra = 16;
        // The result goes unchecked: the class table belongs to the process, so a later test in
        // the same run can find the name taken, and the entry already there serves equally well.
        RegisterClassExW(&wc);
    }
    void TearDown() override
    {
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }
    // Makes a Recording window titled "w" and the tag's digit, so tag 3 gives "w3"; tags must stay
    // within 0 to 9 for that. The tag itself travels as the creation parameter. Giving a parent
    // turns the window into a child, and the id goes in the menu argument, where a child window
    // carries its control id.
    static HWND Make(int tag, HWND parent = nullptr, int id = 0, DWORD style = 0)
    {
        return CreateWindowExW(0, u"Recording", (u"w" + std::u16string(1, static_cast<char16_t>(u'0' + tag))).c_str(),
                               style | (parent ? WS_CHILD : WS_OVERLAPPED), 0, 0, 100, 100, parent,
                               reinterpret_cast<HMENU>(static_cast<LONG_PTR>(id)), nullptr,
                               reinterpret_cast<LPVOID>(static_cast<LONG_PTR>(tag)));
    }
};

TEST_F(WindowTest, CreationAndDestructionFollowTheSystemOrder)
{
    HWND top = Make(1);
    ASSERT_NE(top, nullptr);
    HWND a = Make(2, top, 10);
    HWND b = Make(3, top, 11);
    HWND grand = Make(4, a, 12);
    ASSERT_TRUE(a && b && grand);

    std::vector<std::string> created(g_log.begin(), g_log.end());
    // The creation notice climbs through every parent that is itself a child. Making 4 under 2
    // tells 2 and then 1, while making 2 or 3 tells only 1.
    std::vector<std::string> expected = {"1:nccreate",
                                         "1:create",
                                         "2:nccreate",
                                         "2:create",
                                         "1:parentnotify-create",
                                         "3:nccreate",
                                         "3:create",
                                         "1:parentnotify-create",
                                         "4:nccreate",
                                         "4:create",
                                         "2:parentnotify-create",
                                         "1:parentnotify-create"};
    EXPECT_EQ(created, expected);

    // Children in creation order, handles 32-bit and distinct.
    EXPECT_EQ(GetWindow(top, GW_CHILD), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
    EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), nullptr);
    for (HWND h : {top, a, b, grand}) EXPECT_LE(reinterpret_cast<ULONG_PTR>(h), 0xFFFFFFFFu);
    std::vector<HWND> all;
    EnumChildWindows(
        top,
        [](HWND h, LPARAM lp) {
            reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    // The walk is depth first: a, then a's own child, and only then a's sibling b.
    EXPECT_EQ(all, (std::vector<HWND>{a, grand, b}));
    // The class name matches without regard to case, while the title must match exactly.
    EXPECT_EQ(FindWindowExW(top, nullptr, u"recording", u"w3"), b);
    // With neither filter given, the search returns whatever follows a in the child list.
    EXPECT_EQ(FindWindowExW(top, a, nullptr, nullptr), b);
    EXPECT_EQ(FindWindowW(u"Recording", u"w1"), top);
    EXPECT_EQ(GetDlgCtrlID(b), 11);
    EXPECT_EQ(GetParent(grand), a);
    EXPECT_EQ(GetAncestor(grand, GA_ROOT), top);
    char16_t cls[32];
    EXPECT_EQ(GetClassNameW(b, cls, 32), 9);
    EXPECT_EQ(std::u16string(cls), u"Recording");
    // A buffer of 4 takes three characters and the terminator, and the count returned leaves out
    // the terminator.
    EXPECT_EQ(GetClassNameW(b, cls, 4), 3);
    EXPECT_EQ(std::u16string(cls), u"Rec");
    char narrowCls[4];
    EXPECT_EQ(GetClassNameA(b, narrowCls, 4), 3);
    EXPECT_STREQ(narrowCls, "Rec");

    g_log.clear();
    ASSERT_TRUE(DestroyWindow(top));
    // WM_DESTROY goes from parent to child and WM_NCDESTROY comes back from child to parent, with
    // the whole subtree of 2 finished before 3 starts. No parent notices appear, because top has
    // no parent and the children are torn down without a DestroyWindow call of their own.
    std::vector<std::string> destroyed = {"1:destroy",   "2:destroy", "4:destroy",   "4:ncdestroy",
                                          "2:ncdestroy", "3:destroy", "3:ncdestroy", "1:ncdestroy"};
    EXPECT_EQ(g_log, destroyed);
    EXPECT_FALSE(IsWindow(top));
    EXPECT_FALSE(IsWindow(grand));
}

TEST_F(WindowTest, StateTextPropertiesAndExtraBytes)
{
    HWND w = Make(1, nullptr, 0, WS_VISIBLE);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(SetWindowTextW(w, u"Hello"));
    char16_t buf[4];
    EXPECT_EQ(GetWindowTextW(w, buf, 4), 3);  // size - 1 characters, terminated
    EXPECT_EQ(std::u16string(buf), u"Hel");
    char narrow[16];
    EXPECT_EQ(GetWindowTextA(w, narrow, 16), 5);
    EXPECT_STREQ(narrow, "Hello");
    EXPECT_EQ(GetWindowTextA(w, narrow, 3), 2);
    EXPECT_STREQ(narrow, "He");
    EXPECT_EQ(GetWindowTextLengthW(w), 5);

    EXPECT_EQ(GetPropW(w, u"x"), nullptr);
    EXPECT_TRUE(SetPropW(w, u"X", reinterpret_cast<HANDLE>(7)));
    EXPECT_EQ(GetPropW(w, u"x"), reinterpret_cast<HANDLE>(7));  // names ignore case
    EXPECT_EQ(RemovePropW(w, u"x"), reinterpret_cast<HANDLE>(7));
    EXPECT_EQ(GetPropW(w, u"x"), nullptr);

    // The call returns the previous value, which is 0 because extra bytes start out zeroed.
    EXPECT_EQ(SetWindowLongPtrW(w, 8, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(w, 8), 1234);
    // Zero is also a legal stored value, so the last error is cleared first and is what tells a
    // failure from a stored zero.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(w, 9), 0);  // past the 16 extra bytes
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

    // EnableWindow reports whether the window was disabled before the call, hence FALSE here and
    // TRUE when it is enabled again.
    EXPECT_FALSE(EnableWindow(w, FALSE));
    EXPECT_FALSE(IsWindowEnabled(w));
    EXPECT_TRUE(EnableWindow(w, TRUE));
    EXPECT_FALSE(ShowWindow(w, SW_HIDE) == FALSE);
    EXPECT_FALSE(IsWindowVisible(w));
    DestroyWindow(w);
}

// Subclassing chains: each procedure passes on to the one it replaced.
std::vector<std::string> g_chain;
// Filled from the return value of SetWindowLongPtrA. The swap and the assignment run on the
// window's own thread with no message handled between them, so FirstSubclass never runs with this
// still null.
WNDPROC g_firstPrevious = nullptr;
WNDPROC g_secondPrevious = nullptr;
std::string g_ansiSeen;

// Passes on through CallWindowProcA, which declares its text to be ANSI, so the text is converted
// back for the wide procedure below it.
LRESULT CALLBACK FirstSubclass(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_SETTEXT) {
        g_chain.push_back("first");
        g_ansiSeen = reinterpret_cast<LPCSTR>(lp);  // registered through the A form: ANSI text
    }
    return CallWindowProcA(g_firstPrevious, hwnd, m, wp, lp);
}

// Answers WM_USER + 5 with 99 and does not pass it on, which lets the test see whether this
// procedure is on top of the chain.
LRESULT CALLBACK SecondSubclass(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_SETTEXT) g_chain.push_back("second");
    if (m == WM_USER + 5) return 99;
    return CallWindowProcW(g_secondPrevious, hwnd, m, wp, lp);
}

TEST_F(WindowTest, SubclassingChainsAndTextConversion)
{
    HWND w = Make(1);
    g_chain.clear();
    // FirstSubclass goes in first and SecondSubclass on top of it. A wide text therefore passes
    // SecondSubclass as it is, is turned into ANSI for FirstSubclass, and back into wide for
    // RecordingProc.
    g_firstPrevious =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FirstSubclass)));
    g_secondPrevious =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SecondSubclass)));
    EXPECT_EQ(g_firstPrevious, &RecordingProc);
    EXPECT_EQ(g_secondPrevious, &FirstSubclass);
    SetWindowTextW(w, u"caf\u00e9");
    EXPECT_EQ(g_chain, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(g_ansiSeen, "caf\xe9");  // code page 1252
    char16_t buf[16];
    GetWindowTextW(w, buf, 16);
    EXPECT_EQ(std::u16string(buf), u"caf\u00e9");
    // For a size of 3 the ANSI step asks for 10 bytes and the wide step below it for 11 units, so
    // the whole text comes back and the last copy keeps two characters and the terminator.
    EXPECT_EQ(GetWindowTextW(w, buf, 3), 2);  // cut on the way through both conversions
    EXPECT_EQ(std::u16string(buf), u"ca");
    EXPECT_EQ(SendMessageW(w, WM_USER + 5, 0, 0), 99);
    // Taking a procedure out of the middle of the chain is the caller's business; restoring the
    // last one restores the chain below it.
    SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_secondPrevious));
    EXPECT_EQ(SendMessageW(w, WM_USER + 5, 0, 0), 0);
    DestroyWindow(w);
}

WNDPROC g_editProc = nullptr;
// The upper-cased copy lives only until the call returns, so the procedure below must take its own
// copy. A null text is passed on unchanged.
LRESULT CALLBACK UpperEdit(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_SETTEXT && lp) {
        std::u16string up = platform::UpperCase(reinterpret_cast<LPCWSTR>(lp));
        return CallWindowProcW(g_editProc, hwnd, m, wp, reinterpret_cast<LPARAM>(up.c_str()));
    }
    return CallWindowProcW(g_editProc, hwnd, m, wp, lp);
}

TEST_F(WindowTest, SuperclassOfASystemClass)
{
    WNDCLASSEXW wc{};
    ASSERT_TRUE(GetClassInfoExW(nullptr, u"EDIT", &wc));
    g_editProc = wc.lpfnWndProc;
    wc.cbSize = sizeof wc;
    // Only the procedure and the name are replaced. The rest, above all the count of extra bytes,
    // stays as the EDIT class had it, since the original procedure still runs on these windows.
    wc.lpfnWndProc = &UpperEdit;
    wc.lpszClassName = u"UpperEdit";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    HWND e = CreateWindowExW(0, u"UpperEdit", u"abc", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    SetWindowTextW(e, u"mixed Case");
    char16_t buf[32];
    GetWindowTextW(e, buf, 32);
    EXPECT_EQ(std::u16string(buf), u"MIXED CASE");
    EXPECT_FALSE(UnregisterClassW(u"UpperEdit", nullptr));  // a window still uses it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    DestroyWindow(e);
    EXPECT_TRUE(UnregisterClassW(u"UpperEdit", nullptr));
}

// A window on its own thread that sends back to the caller while handling a sent message.
LRESULT CALLBACK EchoProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_USER + 1) {
        // Send back to the sender's window: the sender is blocked in SendMessage and must serve it.
        HWND back = reinterpret_cast<HWND>(lp);
        return SendMessageW(back, WM_USER + 2, wp, 0) + 1;
    }
    if (m == WM_USER + 3) {
        // The sender picks the delay in wParam, so the same message can finish inside a time limit
        // or overrun it.
        Sleep(static_cast<DWORD>(wp));
        return 5;
    }
    return DefWindowProcW(hwnd, m, wp, lp);
}

LRESULT CALLBACK DoubleProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_USER + 2) return static_cast<LRESULT>(wp) * 2;
    return DefWindowProcW(hwnd, m, wp, lp);
}

// Runs one window and its message loop on a thread of its own. The constructor returns once the
// window has been made, and the destructor ends the loop and joins the thread.
class ThreadWindow {
public:
    explicit ThreadWindow(WNDPROC proc)
    {
        thread_ = std::thread([this, proc] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = proc;
            // The procedure's address is part of the class name, so windows with different
            // procedures never share a class.
            std::u16string name = u"Thread" + platform::U16(std::to_string(reinterpret_cast<ULONG_PTR>(proc)));
            wc.lpszClassName = name.c_str();
            RegisterClassExW(&wc);
            hwnd_ = CreateWindowExW(0, name.c_str(), u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
            // Set after hwnd_, which is not atomic: the constructor waits for this flag, and that
            // order is what makes the handle visible to its thread.
            ready_ = true;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        });
        while (!ready_) std::this_thread::yield();
    }
    ~ThreadWindow()
    {
        // PostQuitMessage acts on the thread that calls it, so it has to run on the window's
        // thread. Without it GetMessageW would go on waiting and the join would never return.
        platform::ui::RunOnThread(threadId(), [] { PostQuitMessage(0); });
        thread_.join();
    }
    DWORD threadId() const { return GetWindowThreadProcessId(hwnd_, nullptr); }
    HWND hwnd() const { return hwnd_; }

private:
    std::atomic<bool> ready_{false};
    HWND hwnd_ = nullptr;
    std::thread thread_;
};

TEST_F(WindowTest, SendMessageAcrossThreadsIsReentrant)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DoubleProc;
    wc.lpszClassName = u"Double";
    RegisterClassExW(&wc);
    HWND mine = CreateWindowExW(0, u"Double", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ThreadWindow other(&EchoProc);
    EXPECT_NE(other.threadId(), GetCurrentThreadId());
    // The other thread sends 21 back to mine, which answers 42, and EchoProc adds 1 to make 43.
    EXPECT_EQ(SendMessageW(other.hwnd(), WM_USER + 1, 21, reinterpret_cast<LPARAM>(mine)), 43);

    DWORD_PTR result = 0;
    // The wait of 1 ms fits well inside the limit of 5000 ms. The return value only says that the
    // call succeeded; the procedure's answer comes back through result.
    EXPECT_NE(SendMessageTimeoutW(other.hwnd(), WM_USER + 3, 1, 0, SMTO_NORMAL, 5000, &result), 0);
    EXPECT_EQ(result, 5u);
    SetLastError(0);
    // Here the procedure sleeps 300 ms against a limit of 20 ms, so the sender gives up first.
    EXPECT_EQ(SendMessageTimeoutW(other.hwnd(), WM_USER + 3, 300, 0, SMTO_ABORTIFHUNG, 20, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    DestroyWindow(mine);
}

TEST_F(WindowTest, PostedMessagesQuitAndThreadEnd)
{
    HWND w = Make(1);
    std::thread poster([w] {
        for (int i = 0; i < 3; ++i) PostMessageW(w, WM_USER + 10, static_cast<WPARAM>(i), 0);
    });
    // Joining first puts all three messages in the queue before the quit is posted.
    poster.join();
    PostQuitMessage(7);
    MSG msg;
    std::vector<WPARAM> got;
    BOOL r;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error. Both end the loop, and r tells them
    // apart afterwards.
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        if (msg.message == WM_USER + 10) got.push_back(msg.wParam);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(msg.wParam, 7u);  // WM_QUIT comes after the posted messages
    EXPECT_EQ(got, (std::vector<WPARAM>{0, 1, 2}));

    // A window on a thread that ends goes with it, and its handle is refused from then on.
    HWND gone = nullptr;
    std::thread([&gone] {
        gone = CreateWindowExW(0, u"Recording", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    }).join();
    ASSERT_NE(gone, nullptr);
    EXPECT_FALSE(IsWindow(gone));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(gone, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageW(gone, WM_USER, 0, 0));
    DestroyWindow(w);
}

TEST_F(WindowTest, BadHandlesAreRefusedWithoutHarm)
{
    HWND bogus = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x7FFF1234));
    EXPECT_FALSE(IsWindow(bogus));
    EXPECT_FALSE(DestroyWindow(bogus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // The first character is set beforehand to show that a refused call still leaves an empty,
    // terminated string.
    char16_t buf[8] = {u'x'};
    EXPECT_EQ(GetWindowTextW(bogus, buf, 8), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(SetWindowTextW(bogus, u"x"));
    EXPECT_EQ(GetWindowLongPtrW(bogus, GWL_STYLE), 0);
    EXPECT_FALSE(SetPropW(bogus, u"a", nullptr));
    EXPECT_EQ(GetDlgItem(bogus, 1), nullptr);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(CreateWindowExW(0, u"Recording", u"", WS_CHILD, 0, 0, 1, 1, bogus, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    MSG msg;
    EXPECT_EQ(GetMessageW(&msg, bogus, 0, 0), -1);
    EXPECT_EQ(DispatchMessageW(nullptr), 0);

    // Only the owning thread destroys a window.
    HWND w = Make(1);
    // Starts as TRUE, so the FALSE checked below can only have come from the call.
    BOOL destroyed = TRUE;
    std::thread([&] { destroyed = DestroyWindow(w); }).join();
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(IsWindow(w));
    DestroyWindow(w);
}

int g_timerCalls = 0;
void CALLBACK CountingTimer(HWND, UINT, UINT_PTR, DWORD)
{
    ++g_timerCalls;
}

TEST_F(WindowTest, OnlyARunningTimerHasItsProcedureCalled)
{
    g_timerCalls = 0;
    HWND w = Make(1);
    // Anyone can post a WM_TIMER carrying any address: dispatching it calls nothing.
    ASSERT_TRUE(PostMessageW(w, WM_TIMER, 5, reinterpret_cast<LPARAM>(&CountingTimer)));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, 0);

    UINT_PTR id = SetTimer(w, 5, 10, &CountingTimer);
    ASSERT_NE(id, 0u);
    // The platform clock is moved instead of waiting: 20 ms is past the timer's period of 10 ms,
    // so a WM_TIMER is due.
    platform::AdvanceClock(20);
    ASSERT_TRUE(PeekMessageW(&msg, w, WM_TIMER, WM_TIMER, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, 1);
    KillTimer(w, 5);
    platform::ResetClock();
    DestroyWindow(w);
}

TEST_F(WindowTest, HandlesStayUniqueWhenThePlatformRootChanges)
{
    HWND first = Make(1);
    {
        // A fresh root starts its handle blocks again from the bottom.
        platform::testing::ScopedPlatformRoot other;
        HWND second = Make(2);
        // The first window is still in the table, so its handle value is passed over even if the
        // new root offers it again.
        EXPECT_NE(second, first);
        DestroyWindow(second);
    }
    EXPECT_TRUE(IsWindow(first));
    DestroyWindow(first);
}

TEST_F(WindowTest, RegisteredMessagesAreStableAndCaseBlind)
{
    UINT a = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    UINT b = RegisterWindowMessageW(u"Another");
    // Registered messages lie at 0xC000 and above, out of the way of WM_USER and WM_APP numbers.
    EXPECT_GE(a, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(RegisterWindowMessageW(u"{0f7e473a-caa9-4208-ae2b-7accf0ad7a56}"), a);
    EXPECT_EQ(RegisterWindowMessageA("another"), b);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
}

}  // namespace

namespace {

struct Source {
    std::string bytes;
    std::size_t pos = 0;
};

// Hands out the next piece of the source. Once everything has been read n is 0, and reporting 0
// bytes is how the control learns that the stream has ended; the return value 0 means no error.
DWORD CALLBACK ReadSource(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    auto* s = reinterpret_cast<Source*>(cookie);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), s->bytes.size() - s->pos);
    std::memcpy(buffer, s->bytes.data() + s->pos, n);
    s->pos += n;
    *done = static_cast<LONG>(n);
    return 0;
}

DWORD CALLBACK WriteSink(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    reinterpret_cast<std::string*>(cookie)->append(reinterpret_cast<const char*>(buffer),
                                                   static_cast<std::size_t>(bytes));
    *done = bytes;
    return 0;
}

TEST_F(WindowTest, RichEditReadsAndWritesRichAndPlainText)
{
    // Loading the library comes first because it provides the RichEdit20W class used below.
    ASSERT_NE(LoadLibraryW(u"Riched20.dll"), nullptr);
    HWND host =
        CreateWindowExW(0, u"STATIC", u"Static Window", WS_CAPTION, 0, 0, 320, 240, nullptr, nullptr, nullptr, nullptr);
    HWND rich =
        CreateWindowExW(0, u"RichEdit20W", u"RichEdit Window", WS_CHILD | WS_BORDER | ES_WANTRETURN | ES_MULTILINE, 0,
                        0, 320, 240, host, nullptr, nullptr, nullptr);
    ASSERT_NE(rich, nullptr);
    Source rtf{
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\*\\generator x;}\\pard "
        "caf\\'e9 \\{x\\}\\par second\\tab line \\u8364?\\par\r\n}"};
    EDITSTREAM in{reinterpret_cast<DWORD_PTR>(&rtf), 0, &ReadSource};
    SendMessageW(rich, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&in));
    std::string wide;
    EDITSTREAM out{reinterpret_cast<DWORD_PTR>(&wide), 0, &WriteSink};
    SendMessageW(rich, EM_STREAMOUT, SF_TEXTIZED | SF_UNICODE, reinterpret_cast<LPARAM>(&out));
    std::u16string text(reinterpret_cast<const char16_t*>(wide.data()), wide.size() / 2);
    EXPECT_EQ(text, u"caf\u00e9 {x}\r\nsecond\tline \u20ac");

    // The length is given as 12 bytes, six UTF-16 units, because the zero bytes among them would
    // end a plain C string early.
    Source plain{std::string(reinterpret_cast<const char*>(u"a\\b\r\n\u00e9"), 12)};
    EDITSTREAM in2{reinterpret_cast<DWORD_PTR>(&plain), 0, &ReadSource};
    SendMessageW(rich, EM_STREAMIN, SF_TEXT | SF_UNICODE, reinterpret_cast<LPARAM>(&in2));
    std::string written;
    EDITSTREAM out2{reinterpret_cast<DWORD_PTR>(&written), 0, &WriteSink};
    // With SF_USECODEPAGE the high word of wParam names the code page to write in.
    SendMessageW(rich, EM_STREAMOUT, SF_RTF | SF_USECODEPAGE | (1252u << 16), reinterpret_cast<LPARAM>(&out2));
    EXPECT_EQ(written.rfind("{\\rtf1\\ansi\\ansicpg1252", 0), 0u) << written;
    EXPECT_NE(written.find("a\\\\b\\par\r\n\\'e9\\par"), std::string::npos) << written;
    DestroyWindow(host);
}

TEST_F(WindowTest, AnsiSendersOfListMessagesGetTheirTextConverted)
{
    HWND list =
        CreateWindowExW(0, u"ListBox", u"", WS_OVERLAPPED | LBS_SORT, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("z\xe9ro")), 0);
    // The list is sorted, so "alpha" goes in at 0 and moves the earlier entry to 1, where the next
    // calls find it.
    EXPECT_EQ(SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("alpha")), 0);
    // A start index of -1 searches the whole list, and the match ignores case for the accented
    // letter too.
    EXPECT_EQ(SendMessageW(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"Z\u00c9RO")),
              1);
    char buf[16];
    EXPECT_EQ(SendMessageA(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf)), 4);
    EXPECT_STREQ(buf, "z\xe9ro");
    // Index 5 is outside a list of two entries, so the call fails and nothing is selected.
    EXPECT_EQ(SendMessageW(list, LB_SETCURSEL, 5, 0), LB_ERR);
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), LB_ERR);
    DestroyWindow(list);
}

}  // namespace
