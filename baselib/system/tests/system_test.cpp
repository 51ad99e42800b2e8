/*
 * Checks the system helpers of KrBase: the major version, error texts, bringing a window to the
 * front, the close-dialogs message and library loading. Some tests need a second party, which is a
 * window or dialog on another thread, or a peer process that writes its message identifier to a
 * file. The test waits for that party to be ready or finished before it compares anything. The
 * peer program and the module folder are looked up beside the test executable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/core_string.h"
#include "platform/core_testroot.h"
#include "platform/ui_driver.h"

namespace fs = std::filesystem;

namespace {

// The same literal as in system.cpp. Registering it here gives the identifier to compare with, so
// both have to change together.
constexpr char16_t kCloseDialogsName[] = u"{E092652C-8C0F-48b3-92EB-799FADD93B18}";

// Goes through the link to the running executable, so the current directory does not matter.
fs::path BesideTests(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

class SystemHelpersTest : public krbase::testing::BaseTest {
protected:
    void TearDown() override
    {
        platform::ClearReportedVersion();
        platform::ui::ResetDriver();
        BaseTest::TearDown();
    }
};

TEST_F(SystemHelpersTest, MajorVersionSixOnlyForTheReportedSixes)
{
    // Only the major number decides: 6.0 to 6.3 all count, while 5.1 and 10.0 do not.
    struct {
        DWORD major, minor;
        bool six;
    } cases[] = {{5, 1, false}, {6, 0, true}, {6, 1, true}, {6, 2, true}, {6, 3, true}, {10, 0, false}};
    for (const auto& c : cases) {
        platform::SetReportedVersion(c.major, c.minor);
        EXPECT_EQ(KrBase::GetWindowsMajorVersion(), c.major);
        EXPECT_EQ(KrBase::IsWindowsMajorVersion6(), c.six) << c.major << "." << c.minor;
    }
}

TEST_F(SystemHelpersTest, SystemErrorMessageKeepsTheTextAsTheSystemGivesIt)
{
    std::u16string text = KrBase::SystemErrorMessage(ERROR_FILE_NOT_FOUND);
    // Stops the test before the substr below, where size() - 2 would wrap around for a shorter
    // text.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
    EXPECT_NE(platform::U8(text).find("file"), std::string::npos);
    // A code without a system text gives an empty string.
    EXPECT_EQ(KrBase::SystemErrorMessage(0x3FFFF123), u"");
}

LRESULT CALLBACK PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The window belongs to the calling thread, which is why the other-thread case calls this inside
// its lambda. From the second call on the class already exists; the result of registering is
// ignored, since creating the window only needs the class to be there.
HWND MakeWindow(DWORD style)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = u"KrForegroundTest";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, u"KrForegroundTest", u"", style, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(SystemHelpersTest, ForceForegroundWindow)
{
    // Already in front: true, and a hidden window stays hidden.
    HWND hidden = MakeWindow(WS_OVERLAPPED);
    ASSERT_TRUE(SetForegroundWindow(hidden));
    // ForceForegroundWindow returns early here and does not reach its ShowWindow call, so the
    // window is not shown.
    EXPECT_TRUE(KrBase::ForceForegroundWindow(hidden));
    EXPECT_FALSE(IsWindowVisible(hidden));

    HWND minimized = MakeWindow(WS_OVERLAPPED | WS_VISIBLE);
    ShowWindow(minimized, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(minimized));
    // This call runs to the end, where the iconic state selects SW_RESTORE.
    EXPECT_TRUE(KrBase::ForceForegroundWindow(minimized));
    EXPECT_EQ(GetForegroundWindow(), minimized);
    EXPECT_FALSE(IsIconic(minimized));
    EXPECT_TRUE(IsWindowVisible(minimized));

    // A window of another thread.
    std::atomic<HWND> other{nullptr};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        other = MakeWindow(WS_OVERLAPPED);
        MSG msg;
        while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    while (!other) std::this_thread::yield();
    // The foreground window belongs to the test thread and this one to the owner thread, so the
    // two input queues are attached during the call. The window was created without WS_VISIBLE;
    // SW_SHOW makes it visible.
    EXPECT_TRUE(KrBase::ForceForegroundWindow(other));
    EXPECT_EQ(GetForegroundWindow(), other.load());
    EXPECT_TRUE(IsWindowVisible(other));
    // The flag is set first and the message posted second. The owner thread may be blocked in
    // GetMessageW and looks at the flag only after a message wakes it; without the post, join
    // could wait forever.
    done = true;
    PostMessageW(other, WM_NULL, 0, 0);
    owner.join();
    DestroyWindow(hidden);
    DestroyWindow(minimized);
}

TEST_F(SystemHelpersTest, CloseDialogsMessageIsOneIdentifierAcrossProcesses)
{
    // The first name registered in this session, whatever an earlier test cached.
    UINT registered = RegisterWindowMessageW(kCloseDialogsName);
    ASSERT_NE(registered, 0u);
    EXPECT_EQ(KrBase::GetCloseDialogsMessage(), registered);
    EXPECT_EQ(KrBase::GetCloseDialogsMessage(), registered);

    fs::path result = root().path() / "peer-result";
    HANDLE process = platform::SpawnProcess(
        {platform::U16(BesideTests("baselib_system_peer").string()), platform::U16(result.string())}, u"");
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    CloseHandle(process);
    // Starts at 0, and the registered identifier is known not to be 0, so a missing or empty
    // result file fails the comparison.
    UINT theirs = 0;
    std::ifstream(result) >> theirs;
    EXPECT_EQ(theirs, registered);
}

TEST_F(SystemHelpersTest, TheCloseDialogsMessageIsThatOfTheCurrentRoot)
{
    // This call comes before the new root on purpose of the check: a helper that kept its
    // identifier would hold it by now and give it back under the later root.
    ASSERT_NE(KrBase::GetCloseDialogsMessage(), 0u);
    // A later session (a test's new root) numbers its messages anew: another name registered
    // first there may take the number the message had before.
    platform::testing::ScopedPlatformRoot later;
    const UINT other = RegisterWindowMessageW(u"{5C8F3A51-0B7E-4C55-9D43-1F2B8A6E7C10}");
    const UINT close = KrBase::GetCloseDialogsMessage();
    EXPECT_EQ(close, RegisterWindowMessageW(kCloseDialogsName));
    EXPECT_NE(close, other);
}

INT_PTR CALLBACK ClosableProc(HWND dialog, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG) return TRUE;
    // GetCloseDialogsMessage gives 0 when registering fails, and 0 is also WM_NULL. Without the
    // first test a plain null message could then close the dialog.
    if (message != 0 && message == KrBase::GetCloseDialogsMessage()) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

TEST_F(SystemHelpersTest, BroadcastEndsAnOpenDialogOfAnotherThreadAsCancel)
{
    ASSERT_EQ(RegisterWindowMessageW(kCloseDialogsName), KrBase::GetCloseDialogsMessage());
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    platform::ui::SetDriver(driver);
    platform::ui::Match match = platform::ui::Match::Caption(u"Waiting");
    driver->Expect(match);
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    t.caption = u"Waiting";
    t.cx = 100;
    t.cy = 40;
    INT_PTR result = 0;
    std::thread shower([&] { result = DialogBoxIndirectParamW(nullptr, &t, nullptr, &ClosableProc, 0); });
    // The broadcast has to wait until the dialog is open. Sent earlier, it would find no dialog to
    // close, and the join below would not return.
    ASSERT_TRUE(driver->WaitForWindow(match).has_value());
    EXPECT_NE(KrBase::BroadcastCloseDialogsMessage(), 0);
    shower.join();
    // The other thread writes the result, so it is read only after the join.
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(SystemHelpersTest, LibrariesFromAFolderAreLoadedByTheirFullPathOnly)
{
    const fs::path modules = BesideTests("baselib-test-modules");
    const std::u16string folder = platform::U16(modules.string());
    HMODULE own = KrBase::LoadLibraryFromFolder(u"KrTestModule.so", folder);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(GetProcAddress(own, "KrTestModuleAnswer"), nullptr);
    FreeLibrary(own);
    own = KrBase::LoadLibraryFromFolderA("KrTestModule.so", modules.string());
    ASSERT_NE(own, nullptr);
    FreeLibrary(own);

    // A library of the same name elsewhere on the search path (here: a system library) must not
    // stand in for the one in the folder.
    fs::path planted = root().path() / "installed";
    fs::create_directories(planted);
    // The folder is still empty, so the load must fail, even though the same name loads from the
    // search path further down.
    EXPECT_EQ(KrBase::LoadLibraryFromFolder(u"kernel32.dll", platform::U16(planted.string())), nullptr);
    fs::copy_file(modules / "KrTestModule.so", planted / "kernel32.dll");
    HMODULE installed = KrBase::LoadLibraryFromFolder(u"kernel32.dll", platform::U16(planted.string()));
    ASSERT_NE(installed, nullptr);
    // Only the copied test module exports this function, so finding it proves which file was
    // loaded.
    EXPECT_NE(GetProcAddress(installed, "KrTestModuleAnswer"), nullptr);
    FreeLibrary(installed);

    // No folder: the one attempt by bare name.
    EXPECT_NE(KrBase::LoadLibraryFromFolder(u"kernel32.dll", u""), nullptr);
    // The module's folder is not on the search path, so its bare name finds nothing.
    EXPECT_EQ(KrBase::LoadLibraryFromFolder(u"KrTestModule.so", u""), nullptr);
    EXPECT_NE(KrBase::LoadLibraryFromFolderA("kernel32.dll", ""), nullptr);
    EXPECT_EQ(KrBase::LoadLibraryByName(std::u16string()), nullptr);
    EXPECT_EQ(KrBase::LoadLibraryByName(std::string()), nullptr);
    EXPECT_NE(KrBase::LoadLibraryByName(u"kernel32.dll"), nullptr);
    EXPECT_NE(KrBase::LoadLibraryByName(std::string("kernel32.dll")), nullptr);
}

}  // namespace
