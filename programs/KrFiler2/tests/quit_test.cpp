// The quit command across processes: a KrFiler2 whose command waits in a dialog ends it through
// the dialog's own cancel path when another KrFiler2 runs "quit", and both exit 0.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "baselib/KrBase.h"
#include "doccom/KrCOM3Lib.h"
#include "platform/com_object.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"

namespace {

namespace fs = std::filesystem;

// The link /proc/self/exe leads to the running test binary, so the name is resolved in the build
// directory whatever the working directory is.
std::u16string Beside(const char* name)
{
    return KrBase::WStringFromUTF8((fs::read_symlink("/proc/self/exe").parent_path() / name).string());
}

// A file that does not exist yet reads as an empty string, which lets the test poll before the
// child has written anything.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A started program that is ended with the test, whatever happens.
class Child {
public:
    explicit Child(const std::vector<std::u16string>& argv) : process_(platform::SpawnProcess(argv, u"")) {}
    ~Child()
    {
        if (!process_) return;
        // The zero timeout only asks whether the process has ended; one that still runs is killed
        // with exit code 9.
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
        // Waits for the kill to take effect, so that the child is normally gone before TearDown,
        // which runs after the test's local objects are destroyed.
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
    }
    // The object owns the handle, and a copy would close it a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Started() const { return process_ != nullptr; }
    // The exit code, -1 when the program has not ended within the time.
    int Wait(DWORD milliseconds)
    {
        if (WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

private:
    HANDLE process_;
};

// The settings travel through environment variables because the manager runs inside the started
// KrFiler2 processes, which inherit them, and not in the test itself.
class QuitTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        calls_ = root().path() / "calls.txt";
        ::setenv("KRFILER2_TEST_CALLS", calls_.c_str(), 1);
        ::setenv("KRFILER2_TEST_DIALOG", "1", 1);
        // Nobody answers: the dialog stays until something ends it.
        ::setenv("KR_UI_DRIVER", "none", 1);
        // Makes the Manager class resolve to the recording library when a child process creates
        // it.
        platform::com::InprocServerRegistration server{CLSID_Manager, u"Manager", Beside("krfiler2_testmanager.so"),
                                                       u"Apartment",  u"",        u""};
        ASSERT_EQ(platform::com::RegisterInprocServer(server), S_OK);
    }
    void TearDown() override
    {
        // The variables belong to the whole test process and would otherwise reach later tests.
        for (const char* name : {"KRFILER2_TEST_CALLS", "KRFILER2_TEST_DIALOG", "KR_UI_DRIVER"}) ::unsetenv(name);
        PlatformRootTest::TearDown();
    }
    fs::path calls_;
};

TEST_F(QuitTest, QuitEndsTheCommandOfAnotherProcessThroughItsDialogsCancel)
{
    const fs::path file = root().path() / "report.txt";
    std::ofstream(file) << "content";
    const std::u16string path = KrBase::WStringFromUTF8(file.string());
    Child waiting({Beside("KrFiler2"), u"encrypttoself", path});
    ASSERT_TRUE(waiting.Started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The line is written when the dialog initialises. Sending quit earlier would find no dialog
    // to close, so the test polls for up to 30 seconds.
    while (ReadAll(calls_).find("dialog\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends at its deadline, so the line is checked once more, with the file's
    // content as the failure message.
    ASSERT_NE(ReadAll(calls_).find("dialog\n"), std::string::npos) << ReadAll(calls_);

    Child quit({Beside("KrFiler2"), u"quit"});
    EXPECT_EQ(quit.Wait(30000), 0);
    EXPECT_EQ(waiting.Wait(30000), 0);
    // The handle is cut to 32 bits and sign-extended, so a value with its top bit set, such as
    // 0x80000000, is expected as -2147483648.
    const std::string desktop = std::to_string(
        static_cast<LONGLONG>(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(GetDesktopWindow()))));
    // Comparing the whole file proves that encrypttoself made a single CreateLeafvane call and
    // that the message, not the Cancel button, ended the dialog: the button leaves no line.
    EXPECT_EQ(ReadAll(calls_),
              "CreateLeafvane|" + desktop + "|" + file.string() + "|-1\ndialog\nclosed by the close-dialogs message\n");
}

}  // namespace
