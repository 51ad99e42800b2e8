// The launcher as a program, from a folder of its own with the hook library and a stub plug-in
// beside it, starting the test host as Outlook Express: the host's windows reach the plug-in, a
// hand-over from the shell starts a second host, and the launcher ends when both have closed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oehost_exchange.h"
#include "outlookexpress/OELaunchParameters.h"
#include "platform/core_string.h"
#include "platform/core_testaccount.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;

class EndToEndTest : public platform::testing::PlatformRootTest {};

std::vector<std::string> StubLines(const fs::path& log, unsigned pid)
{
    std::vector<std::string> lines;
    std::ifstream in(log);
    std::string prefix = std::to_string(pid) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

TEST_F(EndToEndTest, LauncherStartsHooksAndOutlivesOutlookExpress)
{
    platform::ui::SetDriver(nullptr);
    fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path install = root().path() / "Orvanta";
    fs::create_directories(install);
    for (const char* file : {"KrOEPlugin", "KrHook.so"}) fs::copy_file(bin / file, install / file);
    fs::copy_file(bin / "oe_stub_plugin.so", install / "KrOutlookExpress.so");
    oehost::Exchange exchange(root().path() / "exchange");
    fs::path log = root().path() / "stub.log";
    setenv("KR_OE_STUB_LOG", log.c_str(), 1);
    setenv("KR_OEHOST_EXCHANGE", exchange.Folder().c_str(), 1);
    std::string oldProgramFiles = getenv("ProgramFiles") ? getenv("ProgramFiles") : "";
    setenv("ProgramFiles", (bin / "oehost").c_str(), 1);
    HANDLE launcher =
        platform::SpawnProcess({platform::U16((install / "KrOEPlugin").string()), u"/eml:/tmp/a message.eml"}, u"");
    unsetenv("KR_OE_STUB_LOG");
    unsetenv("KR_OEHOST_EXCHANGE");
    if (oldProgramFiles.empty())
        unsetenv("ProgramFiles");
    else
        setenv("ProgramFiles", oldProgramFiles.c_str(), 1);
    ASSERT_NE(launcher, nullptr);
    oehost::ProcessEnder ender{launcher};

    ASSERT_TRUE(exchange.WaitForHosts(1));
    unsigned first = exchange.Hosts().at(0);
    EXPECT_EQ(exchange.Arguments(first), std::vector<std::string>{"/eml:/tmp/a message.eml"});
    // The user works in Outlook Express: the main window again, a note on its own thread, the
    // attachment dialog.
    // The launcher hooks the host once it is idle: until then the user's clicks reach no hook.
    auto hooked = [&](unsigned host) {
        return oehost::Exchange::Wait(10000, [&] {
            exchange.Command(host, "activate");
            return !StubLines(log, host).empty();
        });
    };
    ASSERT_TRUE(hooked(first));
    for (const char* command : {"note read", "save-attachments"})
        ASSERT_TRUE(exchange.Command(first, command)) << command;
    HWND launcherWindow = FindWindowW(outlookexpress::kLauncherClass, outlookexpress::kLauncherTitle);
    ASSERT_NE(launcherWindow, nullptr);
    std::string kroe = std::to_string(reinterpret_cast<ULONG_PTR>(launcherWindow));
    EXPECT_EQ(StubLines(log, first), (std::vector<std::string>{
                                         "attach Outlook Express Browser Class " + kroe + " Outlook Express",
                                         "attach ATH_Note " + kroe + " ",
                                         "attach #32770 " + kroe + " Save Attachments",
                                     }));

    // A message file opened from the shell: the hand-over, then the start request.
    std::u16string text = u"/mailurl:mailto:bob@example.test";
    COPYDATASTRUCT cds{outlookexpress::kOELaunchDataGuard, static_cast<DWORD>(text.size() * 2), text.data()};
    EXPECT_NE(SendMessageW(launcherWindow, WM_COPYDATA, outlookexpress::kOELaunchGuard, reinterpret_cast<LPARAM>(&cds)),
              -1);
    EXPECT_TRUE(PostMessageW(launcherWindow, RegisterWindowMessageW(outlookexpress::kStartAndHookOEMessage), 0, 0));
    ASSERT_TRUE(exchange.WaitForHosts(2));
    unsigned second = exchange.Hosts().at(exchange.Hosts().at(0) == first ? 1 : 0);
    EXPECT_EQ(exchange.Arguments(second), std::vector<std::string>{"/mailurl:mailto:bob@example.test"});
    ASSERT_TRUE(hooked(second));
    EXPECT_EQ(StubLines(log, second),
              std::vector<std::string>{"attach Outlook Express Browser Class " + kroe + " Outlook Express"});

    // Both close: the launcher has nothing left and ends.
    exchange.Command(first, "quit");
    exchange.Command(second, "quit");
    ASSERT_EQ(WaitForSingleObject(launcher, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(launcher, &code);
    EXPECT_EQ(code, 0u);
    std::vector<std::string> closing = StubLines(log, first);
    ASSERT_EQ(closing.size(), 5u);
    EXPECT_EQ(closing[3], "detach ATH_Note");
    EXPECT_EQ(closing[4], "detach Outlook Express Browser Class");
    platform::ui::ResetDriver();
}

// Where there is no folder for the platform's state (a container's arbitrary user id with no home,
// or a home it cannot write), the launcher starts nothing: the person reads why on the standard
// error (no box can be shown without the platform's folders), it fails, and it ends cleanly under
// the sanitizers.
TEST(LauncherStart, WithNoFolderForThePlatformsStateItSaysWhyAndFails)
{
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "KrOEPlugin").string();
    const uid_t uid = platform::testing::UnknownUserId();
    for (const auto& setup : platform::testing::FolderlessStarts(uid)) {
        SCOPED_TRACE(setup.what);
        const auto ended = platform::testing::RunAs(uid, {program}, setup.environment);
        if (!ended.skipped.empty()) GTEST_SKIP() << ended.skipped;
        EXPECT_EQ(platform::testing::SanitizerReport(ended.errors), "");
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.output, "");
        EXPECT_EQ(ended.errors.rfind("Orvanta Postvane: " + setup.reason, 0), 0u) << ended.errors;
        EXPECT_NE(ended.errors.find("\n\nOutlook Express is not started with Orvanta Postvane"), std::string::npos)
            << ended.errors;
    }
}

}  // namespace
