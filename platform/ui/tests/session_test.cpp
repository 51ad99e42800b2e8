// Registered messages and windows shared between the processes of a session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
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
};

TEST_F(SessionTest, ABroadcastFromOneProcessReachesAWindowInAnother)
{
    fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "platform_ui_peer";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    fs::path ready = root().path() / "ready";
    fs::path result = root().path() / "result";
    const char16_t* name = u"{E092652C-8C0F-48b3-92EB-799FADD93B18}";
    HANDLE process = platform::SpawnProcess(
        {platform::U16(exe.string()), platform::U16(ready.string()), platform::U16(result.string()), name}, u"");
    ASSERT_NE(process, nullptr);
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) Sleep(10);
    ULONG_PTR value = 0;
    UINT theirs = 0;
    std::ifstream(ready) >> value >> theirs;
    HWND peer = reinterpret_cast<HWND>(value);
    ASSERT_NE(peer, nullptr);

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
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
    std::string line;
    std::getline(std::ifstream(result), line);
    EXPECT_EQ(line, "got 5 6 copy");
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

}  // namespace
