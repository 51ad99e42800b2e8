#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "baselib/KrBase.h"
#include "handler_fixture.h"
#include "platform/kernel.h"
#include "platform/shell.h"

namespace tokentest {
namespace {

// Runs a program to its end; its exit status, or -1.
int RunProgram(const std::vector<std::u16string>& argv)
{
    HANDLE process = platform::SpawnProcess(argv, u"");
    if (!process) return -1;
    DWORD code = 255;
    if (WaitForSingleObject(process, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process, 9);
        code = 254;
    } else {
        GetExitCodeProcess(process, &code);
    }
    CloseHandle(process);
    return static_cast<int>(code);
}

// The console browser as the user's browser: bob's sign-in address is opened in it, and it signs
// him in with the password from a file.
class KrBrowserTest : public HandlerTest {
protected:
    void TearDown() override
    {
        ::unsetenv("KR_BROWSER_USER");
        ::unsetenv("KR_BROWSER_PASSWORD_FILE");
        ::unsetenv("KR_LAUNCH_JOURNAL");
        HandlerTest::TearDown();
    }
};

TEST_F(KrBrowserTest, StartedAsTheBrowserItSignsBobInWithHisPasswordFile)
{
    const std::u16string program = KrBase::WStringFromUTF8(BesideTests("kr-browser").string());
    ASSERT_EQ(RunProgram({program, u"--register"}), 0);

    platform::ClearLaunchJournal();
    const std::string signIn = EnrolBob();
    ASSERT_FALSE(signIn.empty());
    // The enrolling program opens the address in the user's browser (journaled here, and started
    // below as the platform would).
    ASSERT_EQ(platform::OpenUrlInBrowser(KrBase::WStringFromUTF8(signIn)), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<std::u16string> browser;
    for (const platform::LaunchRecord& r : platform::ReadLaunchJournal()) {
        if (r.source == u"OpenUrlInBrowser") browser = r.argv;
    }
    ASSERT_EQ(browser, (std::vector<std::u16string>{program, KrBase::WStringFromUTF8(signIn)}));

    const fs::path passwordFile = root().path() / "password";
    ::setenv("KR_BROWSER_USER", "bob@sign.test", 1);
    ::setenv("KR_BROWSER_PASSWORD_FILE", passwordFile.c_str(), 1);
    // The browser's session starts the background agent: journaled, so that none outlives the test.
    ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
    Broadcasts();
    // A wrong password: the district asks again, and nothing is stored.
    std::ofstream(passwordFile) << "not-bobs\n";
    EXPECT_EQ(RunProgram(browser), 1);
    EXPECT_EQ(StoredKeys(), 0u);

    std::ofstream(passwordFile) << "bob-pass\n";
    EXPECT_EQ(RunProgram(browser), 0);
    EXPECT_GT(StoredKeys(), 0u);
    EXPECT_EQ(Broadcasts(), 1);
}

// Usage errors and addresses it will not sign in at.
TEST_F(KrBrowserTest, RefusesWhatItCannotSignInAt)
{
    const std::u16string program = KrBase::WStringFromUTF8(BesideTests("kr-browser").string());
    EXPECT_EQ(RunProgram({program}), 2);
    EXPECT_EQ(RunProgram({program, u"--unknown"}), 2);
    EXPECT_EQ(RunProgram({program, u"http://keys.sign.test/v1/auth"}), 1);  // never over plain HTTP
    EXPECT_EQ(StoredKeys(), 0u);
}

}  // namespace
}  // namespace tokentest
