// Registered messages and windows shared between the processes of a session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../session_wire.h"
#include "platform/core_root.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/kernel_holders.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;

int g_localHits = 0;
UINT g_localMessage = 0;

LRESULT CALLBACK LocalProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == g_localMessage && wp == 5 && lp == 6) ++g_localHits;
    return DefWindowProcW(hwnd, m, wp, lp);
}

// The other process (platform_ui_peer) and the windows it opened.
struct Peer {
    HANDLE process = nullptr;
    UINT message = 0;  // its id of the registered message
    HWND window = nullptr;
    HWND richEdit = nullptr;
    HWND listView = nullptr;
    HWND toolbar = nullptr;
    HWND tooltip = nullptr;
};

class SessionTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        platform::ui::SetDriver(nullptr);
        g_localHits = 0;
    }
    void TearDown() override
    {
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }

    fs::path ResultFile() const { return root().path() / "result"; }

    void StartPeer(const char16_t* name, Peer* peer)
    {
        fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "platform_ui_peer";
        ASSERT_TRUE(fs::exists(exe)) << exe;
        fs::path ready = root().path() / "ready";
        peer->process = platform::SpawnProcess(
            {platform::U16(exe.string()), platform::U16(ready.string()), platform::U16(ResultFile().string()), name},
            u"");
        ASSERT_NE(peer->process, nullptr);
        for (int i = 0; i < 1000 && !fs::exists(ready); ++i) Sleep(10);
        ULONG_PTR values[6] = {};
        std::ifstream in(ready);
        for (auto& v : values) in >> v;
        peer->window = reinterpret_cast<HWND>(values[0]);
        peer->message = static_cast<UINT>(values[1]);
        peer->richEdit = reinterpret_cast<HWND>(values[2]);
        peer->listView = reinterpret_cast<HWND>(values[3]);
        peer->toolbar = reinterpret_cast<HWND>(values[4]);
        peer->tooltip = reinterpret_cast<HWND>(values[5]);
        ASSERT_NE(peer->tooltip, nullptr);
    }

    // The result file's lines once the peer has ended with exit code 0.
    std::vector<std::string> Finish(const Peer& peer)
    {
        EXPECT_EQ(WaitForSingleObject(peer.process, 10000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(peer.process, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(peer.process);
        std::vector<std::string> lines;
        std::ifstream in(ResultFile());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        lines.resize(3);
        return lines;
    }
};

// Writes one request to a process's socket as any local program could, bypassing the sender's
// checks; returns its reply (ok 0 when refused or unanswered).
platform::ui::detail::Reply RawRequest(DWORD pid, platform::ui::detail::Op op, HWND hwnd, UINT message, WPARAM wParam,
                                       LPARAM lParam)
{
    using namespace platform::ui::detail;
    Reply rep{};
    fs::path run;
    if (platform::GetPlatformFolder(platform::PlatformArea::Runtime, &run) != ERROR_SUCCESS) return rep;
    std::string path =
        (run / "ui" / ("p" + std::to_string(pid) + "-" + std::to_string(platform::StartTimeOf(pid)) + ".sock"))
            .string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return rep;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Request req{};
    req.magic = kMagic;
    req.op = op;
    req.hwnd = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(hwnd));
    req.message = message;
    req.wParam = wParam;
    req.lParam = lParam;
    req.timeout = 5000;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return rep;
    bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::write(fd, &req, sizeof req) == static_cast<ssize_t>(sizeof req) &&
                    ::read(fd, &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep);
    ::close(fd);
    return answered ? rep : Reply{};
}

bool g_streamCalled = false;
DWORD StreamCallback(DWORD_PTR, LPBYTE, LONG, LONG* done)
{
    g_streamCalled = true;
    *done = 0;
    return 0;
}

TEST_F(SessionTest, ControlMessagesThatCarryPointersNeverReachAnotherProcess)
{
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(StartPeer(u"{5B1D0C52-3F57-4E43-9A43-0C8B7D0F21A6}", &peer));
    DWORD pid = GetProcessId(peer.process);
    g_streamCalled = false;
    EDITSTREAM stream{0, 0, &StreamCallback};
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.pszText = const_cast<LPWSTR>(u"from elsewhere");
    TBBUTTON button{};
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    struct Case {
        HWND hwnd;
        UINT message;
        WPARAM wParam;
        void* pointer;
    };
    const Case cases[] = {
        {peer.richEdit, EM_STREAMIN, SF_TEXT, &stream},
        {peer.richEdit, EM_STREAMOUT, SF_RTF, &stream},
        {peer.listView, LVM_INSERTITEMW, 0, &item},
        {peer.listView, LVM_SETITEMTEXTW, 0, &item},
        {peer.toolbar, TB_ADDBUTTONSW, 1, &button},
        {peer.toolbar, TB_INSERTBUTTONA, 0, &button},
        {peer.toolbar, TB_GETBUTTON, 0, &button},
        {peer.toolbar, TB_ADDSTRINGA, 0, &item},
        {peer.toolbar, TB_GETRECT, 7, &item},
        {peer.toolbar, TB_HITTEST, 0, &item},
        {peer.tooltip, TTM_ADDTOOLW, 0, &tool},
        // System messages whose structures every window's procedure would read.
        {peer.window, WM_DRAWITEM, 0, &item},
        {peer.window, WM_WINDOWPOSCHANGED, 0, &item},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto lParam = reinterpret_cast<LPARAM>(c.pointer);
        // Refused here, before anything leaves this process...
        SetLastError(0);
        EXPECT_EQ(SendMessageW(c.hwnd, c.message, c.wParam, lParam), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(c.hwnd, c.message, c.wParam, lParam));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // ...and over there, whoever writes the request.
        using namespace platform::ui::detail;
        EXPECT_EQ(RawRequest(pid, OpSend, c.hwnd, c.message, c.wParam, lParam).ok, 0u);
        EXPECT_EQ(RawRequest(pid, OpPost, c.hwnd, c.message, c.wParam, lParam).ok, 0u);
    }
    EXPECT_FALSE(g_streamCalled);

    // The controls' plain-value messages still cross, and so do the application's own messages
    // that share a control message's value: a broadcast reaches the application's window but
    // neither the top-level rich edit nor the tool tip.
    EXPECT_EQ(SendMessageW(peer.listView, LVM_GETITEMCOUNT, 0, 0), 1);
    EXPECT_EQ(SendMessageW(peer.toolbar, TB_BUTTONCOUNT, 0, 0), 1);
    EXPECT_EQ(SendMessageW(peer.toolbar, TB_ISBUTTONENABLED, 7, 0), TRUE);
    EXPECT_EQ(SendMessageW(peer.toolbar, TB_GETSTATE, 7, 0), TBSTATE_ENABLED);
    EXPECT_EQ(SendMessageW(peer.tooltip, TTM_GETTOOLCOUNT, 0, 0), 1);
    EXPECT_EQ(SendMessageW(peer.window, EM_STREAMIN, SF_TEXT, 41), 42);
    EXPECT_EQ(RawRequest(pid, platform::ui::detail::OpBroadcastSend, nullptr, EM_STREAMOUT, SF_TEXT, 1234).ok, 1u);
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, EM_STREAMIN, SF_TEXT, 5678));

    EXPECT_TRUE(PostMessageW(peer.window, peer.message, 1, 2));
    std::vector<std::string> lines = Finish(peer);
    EXPECT_EQ(lines[0], "got 1 2");
    EXPECT_EQ(lines[1], "controls:");
    EXPECT_EQ(lines[2], "app: " + std::to_string(EM_STREAMIN) + "=41 " + std::to_string(EM_STREAMOUT) + "=1234 " +
                            std::to_string(EM_STREAMIN) + "=5678");
}

TEST_F(SessionTest, ABroadcastFromOneProcessReachesAWindowInAnother)
{
    Peer started;
    const char16_t* name = u"{E092652C-8C0F-48b3-92EB-799FADD93B18}";
    ASSERT_NO_FATAL_FAILURE(StartPeer(name, &started));
    HANDLE process = started.process;
    HWND peer = started.window;
    UINT theirs = started.message;

    // One name, one id in every process; our own top-level window hears the broadcast too.
    g_localMessage = RegisterWindowMessageW(name);
    EXPECT_EQ(g_localMessage, theirs);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &LocalProc;
    wc.lpszClassName = u"Local";
    RegisterClassExW(&wc);
    HWND local = CreateWindowExW(0, u"Local", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(local, peer);

    EXPECT_TRUE(IsWindow(peer));
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(peer, &pid), 0u);
    EXPECT_EQ(pid, GetProcessId(process));
    EXPECT_EQ(SendMessageW(peer, WM_USER + 1, 5, 0), 15);
    char data[] = "hello";
    COPYDATASTRUCT cds{9, 5, data};
    EXPECT_EQ(SendMessageW(peer, WM_COPYDATA, reinterpret_cast<WPARAM>(local), reinterpret_cast<LPARAM>(&cds)), 77);
    EXPECT_FALSE(PostMessageW(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
    // An address of this process means nothing over there: messages that carry one are refused
    // instead of handing the other process a pointer it would follow.
    SetLastError(0);
    EXPECT_EQ(SendMessageW(peer, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"new title")), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    char16_t title[16] = {};
    EXPECT_EQ(SendMessageW(peer, WM_GETTEXT, 16, reinterpret_cast<LPARAM>(title)), 0);
    EXPECT_FALSE(PostMessageW(peer, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"item")));

    // Found by class and title from here, though the class is only the other process's.
    EXPECT_EQ(FindWindowW(u"Peer", u"peer"), peer);
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, nullptr, u"peer"), peer);
    EXPECT_EQ(FindWindowW(u"Peer", u"someone else"), nullptr);
    char everyone[] = "to everyone";
    COPYDATASTRUCT all{10, 11, everyone};
    EXPECT_NE(SendMessageW(HWND_BROADCAST, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&all)), 0);

    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, g_localMessage, 5, 6));
    EXPECT_EQ(Finish(started)[0], "got 5 6 copy");
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(g_localHits, 1);

    // The window of an ended process is an invalid handle.
    EXPECT_FALSE(IsWindow(peer));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(peer, WM_USER + 1, 5, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageW(peer, WM_USER, 0, 0));
    EXPECT_EQ(GetWindowThreadProcessId(peer, &pid), 0u);
    // A broadcast with nobody left elsewhere still reaches this process.
    DWORD_PTR ignored = 0;
    EXPECT_NE(SendMessageTimeoutW(HWND_BROADCAST, g_localMessage, 5, 6, SMTO_ABORTIFHUNG, 5000, &ignored), 0);
    EXPECT_EQ(g_localHits, 2);
    DestroyWindow(local);
}

// A process of the session stopped (Ctrl-Z, a debugger) holds up no broadcast that another posts,
// nor a post to its window, nor a broadcast that sends it a block larger than it takes unread,
// however many: thirty broadcasts, ten posts to its window and four such sends end within 20 s
// (where a bounded wait for each would take a minute); once it goes on, its window still hears a
// broadcast.
TEST_F(SessionTest, AStoppedProcessHoldsUpNoBroadcastPosted)
{
    Peer started;
    const char16_t* name = u"{0F3C1E0A-5D1B-4C8E-A3B2-7E4F9D6C2A15}";
    ASSERT_NO_FATAL_FAILURE(StartPeer(name, &started));
    g_localMessage = RegisterWindowMessageW(name);
    const pid_t pid = static_cast<pid_t>(GetProcessId(started.process));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::promise<bool> posted;
    std::future<bool> done = posted.get_future();
    std::thread poster([&] {
        bool all = true;
        for (int i = 0; i < 30; ++i) all = PostMessageW(HWND_BROADCAST, WM_USER + 7, i, 0) && all;
        // Told as not delivered (its process does not answer); it still reads them when it goes on.
        for (int i = 0; i < 10; ++i) PostMessageW(started.window, WM_USER + 8, i, 0);
        // Blocks more than its socket takes while it reads nothing.
        std::vector<char> block(4 << 20, 'b');
        COPYDATASTRUCT big{1, static_cast<DWORD>(block.size()), block.data()};
        for (int i = 0; i < 4; ++i) {
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(HWND_BROADCAST, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&big), SMTO_ABORTIFHUNG, 100,
                                &ignored);
        }
        posted.set_value(all);
    });
    const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(pid, SIGCONT);
    poster.join();
    EXPECT_TRUE(ended) << "a post waited on the stopped process";
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, g_localMessage, 5, 6));
    EXPECT_EQ(Finish(started)[0], "got 5 6");
}

// A process that answers late while it runs is waited for the whole bound at the next request, as
// is one that was stopped at a request and has gone on but not answered it yet: only a process
// still seen stopped is handed a request without a wait.
TEST_F(SessionTest, AProcessThatRunsIsWaitedForAfterAnAnswerCameLate)
{
    Peer started;
    const char16_t* name = u"{6E0B2D4A-93C1-4F7E-8A5D-1C2B3E4F5A60}";
    ASSERT_NO_FATAL_FAILURE(StartPeer(name, &started));
    g_localMessage = RegisterWindowMessageW(name);
    const pid_t pid = static_cast<pid_t>(GetProcessId(started.process));
    auto ask = [&](UINT message, WPARAM wp, UINT timeout) {
        DWORD_PTR answer = 0;
        return SendMessageTimeoutW(started.window, message, wp, 0, SMTO_NORMAL, timeout, &answer) ? answer : 0;
    };
    EXPECT_EQ(ask(WM_USER + 2, 1500, 100), 0u) << "answered before its time";
    EXPECT_EQ(ask(WM_USER + 1, 5, 30000), 15u) << "not waited for after a late answer";

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    EXPECT_EQ(ask(WM_USER + 2, 1500, 300), 0u);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    for (int i = 0; i < 1000 && platform::ProcessStopped(pid); ++i) Sleep(10);
    EXPECT_EQ(ask(WM_USER + 1, 5, 30000), 15u) << "not waited for once it went on";

    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, g_localMessage, 5, 6));
    EXPECT_EQ(Finish(started)[0], "got 5 6");
}

// A process of the session leaves its socket and its idle mark behind only when it is killed: one
// that hangs up removes them as it ends, and the next process of the session that opens a window
// removes those of a process that has ended, never those of one that runs (stopped, say), nor
// those of another process that has the same id now (the start time in the name tells them
// apart).
TEST_F(SessionTest, AnEndedProcessLeavesNoSocketNorIdleMark)
{
    fs::path run;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Runtime, &run), ERROR_SUCCESS);
    const fs::path ui = run / "ui";
    // The names of process `pid`'s files.
    auto filesOf = [&](DWORD pid) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(ui, ec)) {
            const std::string name = entry.path().filename().string();
            const std::string id = std::to_string(pid) + "-" + std::to_string(platform::StartTimeOf(pid));
            if (name == "p" + id + ".sock" || name == "idle-" + id) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    auto startedWithFiles = [&](Peer* peer) {
        ASSERT_NO_FATAL_FAILURE(StartPeer(u"{3B1F0C2E-7A55-4E0B-9D2C-55AF01B6E3C4}", peer));
        const DWORD pid = GetProcessId(peer->process);
        for (int i = 0; i < 1000 && filesOf(pid).size() < 2; ++i) Sleep(10);
        ASSERT_EQ(filesOf(pid).size(), 2u);
        fs::remove(root().path() / "ready");
    };
    auto ended = [](Peer& peer, int signal) {
        ::kill(static_cast<pid_t>(GetProcessId(peer.process)), signal);
        EXPECT_EQ(WaitForSingleObject(peer.process, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(peer.process, &code);
        CloseHandle(peer.process);
        return code;
    };

    Peer hungUp;
    ASSERT_NO_FATAL_FAILURE(startedWithFiles(&hungUp));
    const DWORD hungUpPid = GetProcessId(hungUp.process);
    const std::uint64_t hungUpStart = platform::StartTimeOf(hungUpPid);
    EXPECT_EQ(ended(hungUp, SIGHUP), 128u + SIGHUP) << "a hang-up ends it as ever";
    EXPECT_FALSE(fs::exists(ui / ("p" + std::to_string(hungUpPid) + "-" + std::to_string(hungUpStart) + ".sock")));
    EXPECT_FALSE(fs::exists(ui / ("idle-" + std::to_string(hungUpPid) + "-" + std::to_string(hungUpStart))));

    Peer killed, stopped;
    ASSERT_NO_FATAL_FAILURE(startedWithFiles(&killed));
    ASSERT_NO_FATAL_FAILURE(startedWithFiles(&stopped));
    const DWORD killedPid = GetProcessId(killed.process);
    const std::vector<std::string> killedFiles = filesOf(killedPid);
    const DWORD stoppedPid = GetProcessId(stopped.process);
    const std::vector<std::string> stoppedFiles = filesOf(stoppedPid);
    EXPECT_EQ(ended(killed, SIGKILL), 128u + SIGKILL);
    ASSERT_EQ(::kill(static_cast<pid_t>(stoppedPid), SIGSTOP), 0);
    // Files of earlier processes that had the ids of the stopped one and of this one.
    const std::string self = std::to_string(GetCurrentProcessId());
    const std::string earlier = std::to_string(platform::StartTimeOf(GetCurrentProcessId()) - 1);
    const std::vector<fs::path> earlierFiles = {ui / ("p" + self + "-" + earlier + ".sock"),
                                                ui / ("idle-" + self + "-" + earlier),
                                                ui / ("p" + std::to_string(stoppedPid) + "-1.sock")};
    for (const fs::path& file : earlierFiles) std::ofstream(file) << "";
    for (const std::string& name : killedFiles) EXPECT_TRUE(fs::exists(ui / name)) << name;

    // This process's first window in the session.
    HWND window =
        CreateWindowExW(0, u"STATIC", u"later", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    for (const std::string& name : killedFiles) EXPECT_FALSE(fs::exists(ui / name)) << name;
    for (const fs::path& file : earlierFiles) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(filesOf(stoppedPid), stoppedFiles);
    ::kill(static_cast<pid_t>(stoppedPid), SIGCONT);
    EXPECT_EQ(ended(stopped, SIGKILL), 128u + SIGKILL);
    DestroyWindow(window);
}

}  // namespace
