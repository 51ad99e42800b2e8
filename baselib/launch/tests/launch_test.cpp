/*
 * Checks how launch requests turn into program starts: which verb, argument vector and working
 * folder come out, and which failures the caller learns of. With the journal mode set to All,
 * launches leave records that the tests read back and clear; with the mode Off, starts of missing
 * programs must be reported as failures. A small shell script in the test's own folder plays the
 * program. Associations and open commands are written to the registry first, then read back or
 * used to open a document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"
#include "platform/core_library.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::u16string>;

class LaunchTest : public krbase::testing::BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        platform::ClearLaunchJournal();
        program_ = root().path() / "viewer";
        std::ofstream(program_) << "#!/bin/sh\nexit 0\n";
        // Execute permission is needed where a test turns the journal off and expects the script
        // to start.
        fs::permissions(program_, fs::perms::owner_all);
    }
    // GoogleTest runs this after a failed assertion too, so the journal, its mode and the reported
    // version do not carry over into the next test.
    void TearDown() override
    {
        platform::ClearLaunchJournal();
        platform::ClearLaunchJournalModeSetting();
        platform::ClearReportedVersion();
        BaseTest::TearDown();
    }
    std::u16string Program() const { return platform::U16(program_.string()); }
    // The journal's records once `count` are there (asynchronous launches land a little later).
    static std::vector<platform::LaunchRecord> Records(std::size_t count = 1)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<platform::LaunchRecord> records = platform::ReadLaunchJournal();
        // Gives up after 10 seconds and returns what there is, so a missing launch shows as a
        // wrong record count at the caller and not as a hang.
        while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            records = platform::ReadLaunchJournal();
        }
        // Cleared after reading, so the next call does not count these launches again.
        platform::ClearLaunchJournal();
        return records;
    }

    fs::path program_;
};

TEST_F(LaunchTest, ShellVerbs)
{
    struct Case {
        DWORD major;
        std::u16string verb, launched;
    };
    // Version 5 turns exactly "runas" into "open"; "RunAs" differs in case and passes unchanged,
    // and an empty verb becomes "open" on both 5 and 10.
    for (const Case& c : std::vector<Case>{{5, u"runas", u"open"},
                                           {6, u"runas", u"runas"},
                                           {5, u"RunAs", u"RunAs"},
                                           {5, u"", u"open"},
                                           {10, u"", u"open"}}) {
        platform::SetReportedVersion(c.major, 0);
        for (bool asynchronous : {false, true}) {
            KrBase::LaunchCommandUsingShell(Program(), u"--flag \"two words\"", c.verb, false, asynchronous);
            // Made once the wait returns, as a program that ends after it relies on.
            KrBase::WaitForAsynchronousLaunches();
            // Read once and not through Records, whose polling would hide a wait that returned too
            // early.
            std::vector<platform::LaunchRecord> records = platform::ReadLaunchJournal();
            platform::ClearLaunchJournal();
            ASSERT_EQ(records.size(), 1u) << c.major << " " << asynchronous;
            EXPECT_EQ(records[0].verb, c.launched);
            EXPECT_EQ(records[0].argv, (Argv{Program(), u"--flag", u"two words"}));
        }
    }
    // Without data the thread function returns 1 before it reaches the shell.
    EXPECT_EQ(ShellExecuteInThreadProc(nullptr), 1u);
}

TEST_F(LaunchTest, OpenCommandKeepsThePathOneArgument)
{
    // The path itself holds "%1" and "%L", which a second pass over inserted text would replace,
    // and quotes and blanks, which would split it if it were filled in before the template is
    // split.
    const std::u16string nasty = u"/tmp/a \"quoted\" name %1 %L & rm -rf ~; x\\\".doc";
    struct Case {
        std::u16string commandTemplate;
        Argv argv;
    };
    // The third row fills placeholders inside longer arguments, "--in=%L" giving "--in=" and the
    // path; the last has no placeholder, so the path does not appear.
    for (const Case& c : std::vector<Case>{
             {u"\"" + Program() + u"\" \"%1\" /x", {Program(), nasty, u"/x"}},
             {Program() + u" %1", {Program(), nasty}},
             {Program() + u" --in=%L --out=%1", {Program(), u"--in=" + nasty, u"--out=" + nasty}},
             {Program() + u" /print", {Program(), u"/print"}},
         }) {
        EXPECT_TRUE(KrBase::LaunchOpenCommand(c.commandTemplate, nasty, 0));
        std::vector<platform::LaunchRecord> records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].source, u"CreateProcessW");
        EXPECT_EQ(records[0].argv, c.argv);
    }
    EXPECT_TRUE(KrBase::LaunchCommand(u"\"" + Program() + u"\" a \"b c\"", 2));
    EXPECT_EQ(Records().at(0).argv, (Argv{Program(), u"a", u"b c"}));

    // A program that does not start is reported to the caller, which tells the user.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    const std::u16string missing = platform::U16((root().path() / "no such viewer").string());
    EXPECT_FALSE(KrBase::LaunchOpenCommand(u"\"" + missing + u"\" \"%1\"", nasty, 0));
    EXPECT_FALSE(KrBase::LaunchOpenCommand(u"", nasty, 0));
    EXPECT_FALSE(KrBase::LaunchCommand(u"\"" + missing + u"\"", 1));
    // In the same mode a program that exists gives true, so the failures above come from the
    // missing program and the empty template, not from the mode.
    EXPECT_TRUE(KrBase::LaunchCommand(u"\"" + Program() + u"\"", 2));
}

TEST_F(LaunchTest, OpenWithFallsBackToTheChooser)
{
    fs::path document = root().path() / "report; & %1.unknownext";
    std::ofstream(document) << "x";
    std::u16string file = platform::U16(document.string());
    EXPECT_TRUE(KrBase::ShowOpenWithDialog(nullptr, file));
    std::vector<platform::LaunchRecord> records = Records();
    // One record, not two: the first attempt, which finds no association for the extension, leaves
    // none.
    ASSERT_EQ(records.size(), 1u);
    // The fixed text before the path splits at its blanks into two arguments, while the quoted
    // path, blanks and "&" included, stays one.
    EXPECT_EQ(records[0].argv, (Argv{u"rundll32.exe", u"shell32.dll,", u"OpenAs_RunDLL", file}));
    EXPECT_TRUE(KrBase::OpenFileWithShell(file));
    EXPECT_EQ(Records().at(0).argv.back(), file);
    EXPECT_TRUE(KrBase::OpenFileWithShellA(KrBase::AStringFromW(file)));
    EXPECT_EQ(Records().at(0).argv.back(), file);
    EXPECT_TRUE(KrBase::LaunchOpenAsCommand(file));
    EXPECT_EQ(Records().at(0).argv, (Argv{u"rundll32.exe", u"shell32.dll,", u"OpenAs_RunDLL", file}));

    // A start of a program that cannot run is a failure the caller learns: the system's Open With,
    // which no program here offers, and a program that is not there.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    EXPECT_FALSE(KrBase::LaunchOpenAsCommand(file));
    const std::u16string missing = platform::U16((root().path() / "no such program").string());
    EXPECT_FALSE(KrBase::LaunchCommandUsingShell(missing, u"open_norepeat x.pdf", u"open", false, false));
    // The counterpart to the failure above: a program that exists starts, here with the hidden
    // flag set.
    EXPECT_TRUE(KrBase::LaunchCommandUsingShell(Program(), u"", u"open", true, false));
}

TEST_F(LaunchTest, AssociatedDocumentsAndHelp)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\.krdoc", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the end: five letters and a NUL make six units of two
    // bytes, 12 in all.
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"KrDoc"), 12);
    RegCloseKey(k);
    KrBase::SetUserRegistryString(u"Software\\Classes\\KrDoc\\shell\\open\\command", u"",
                                  u"\"" + Program() + u"\" \"%1\"");
    fs::path document = root().path() / "my doc.krdoc";
    std::ofstream(document) << "x";
    std::u16string file = platform::U16(document.string());
    EXPECT_GT(KrBase::ShellExecuteFile(nullptr, file, u""), 32);
    std::vector<platform::LaunchRecord> opened = Records();
    ASSERT_EQ(opened.size(), 1u);
    // The extension leads to "KrDoc" and from there to its open command, where the path with its
    // blank fills "%1" as one argument.
    EXPECT_EQ(opened[0].argv, (Argv{Program(), file}));

    // The help viewer of the system folder, the help text one argument however many blanks its
    // folder holds.
    const std::u16string folder = platform::U16((root().path() / "Orvanta Suite" / "help files").string());
    const std::u16string topic = folder + u"/suite help.chm::/Welcome.htm";
    KrBase::LaunchHtmlHelpInFolder(topic, folder);
    std::vector<platform::LaunchRecord> help = Records();
    ASSERT_EQ(help.size(), 1u);
    char16_t system[1024] = {};
    // Built the way LaunchHtmlHelpInFolder builds it, so the test does not depend on where the
    // system folder lies.
    const std::u16string viewer = std::u16string(system, GetSystemDirectoryW(system, 1024)) + u"/hh.exe";
    EXPECT_EQ(help[0].source, u"CreateProcessW");
    EXPECT_EQ(help[0].argv, (Argv{viewer, topic}));
    EXPECT_EQ(help[0].directory, folder);
    // Without a working folder the same: the help path stays whole.
    KrBase::LaunchHtmlHelp(topic);
    help = Records();
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].source, u"CreateProcessW");
    EXPECT_EQ(help[0].argv, (Argv{viewer, topic}));
    // LaunchHtmlHelp passes an empty folder, which goes to CreateProcessW as null and appears in
    // the journal as an empty string.
    EXPECT_EQ(help[0].directory, u"");
}

TEST_F(LaunchTest, OpenCommandTemplatesInTheRegistry)
{
    EXPECT_EQ(KrBase::GetOpenCommandForFileType(u"NoSuchType"), u"");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\KrDoc\\shell\\open\\command", u"", u"viewer \"%1\"");
    EXPECT_EQ(KrBase::GetOpenCommandForFileType(u"KrDoc"), u"viewer \"%1\"");
    KrBase::SetApplicationOpenCommand(u"viewer.exe", u"viewer \"%1\"");
    EXPECT_EQ(
        KrBase::GetUserRegistryString(u"Software\\Classes\\Applications\\viewer.exe\\shell\\open\\command", u"", 512),
        u"viewer \"%1\"");
    // The same key name now holds one text for the user and another for the machine; the getter
    // must answer with the machine's.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Applications\\viewer.exe\\shell\\open\\command", u"",
                                     u"machine");
    EXPECT_EQ(KrBase::GetApplicationOpenCommand(u"viewer.exe"), u"machine");
    // A name that would reach another key is refused.
    EXPECT_EQ(KrBase::GetOpenCommandForFileType(u"KrDoc\\shell\\open\\command\\..\\.."), u"");
}

}  // namespace
