// The plug-in's utility object and menu handler: versions, size texts, attachment names, the
// unsafe-file check before opening, the options, HTML to text, the session start and the
// manager program and help file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "oehost.h"
#include "oehost_exchange.h"
#include "platform/com_testing.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/ui_driver.h"
#include "recording_plugin.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::u16string>;

// Records what the utility shows and starts: message boxes land in boxes_, launches in the
// journal. Tests compare exact counts of both, so leftovers from an earlier test would make them
// fail.
class UtilityTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base goes first here and last in TearDown, because File() writes under the root the
        // base provides.
        PlatformRootTest::SetUp();
        // The recorder keeps a pointer to boxes_, a member of this fixture. TearDown resets the
        // driver so that the pointer is not used after the fixture is gone.
        platform::ui::SetDriver(oehost::MessageBoxRecorder(&boxes_));
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        platform::ClearLaunchJournal();
    }
    void TearDown() override
    {
        platform::ClearLaunchJournal();
        platform::ClearLaunchJournalModeSetting();
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }
    // Makes a real file under the test root and returns its path in UTF-16. The stream is a
    // temporary, so the file is written and closed before the path is handed out.
    std::u16string File(const std::string& name)
    {
        fs::path path = root().path() / name;
        std::ofstream(path) << "content";
        return platform::U16(path.string());
    }
    // Creates the key if it is missing and overwrites the value. A failed ASSERT leaves only this
    // helper: the test is marked failed, but its caller runs on.
    static void SetMachineString(const std::u16string& key, const char16_t* name, const std::u16string& value)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                                 &handle, nullptr));
        // The size is in bytes and counts the closing null, two bytes per character, so an empty
        // text is stored as 2 bytes.
        RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(handle);
    }
    std::vector<std::string> boxes_;
};

TEST_F(UtilityTest, VersionsFromTheRegistry)
{
    // The minor version matters: 5.50 counts as 6 while 5.00 is 5. Older versions and a missing
    // one both give -1.
    struct Case {
        std::u16string current;
        int version;
    } cases[] = {
        {u"6.00.2900.5512", 6}, {u"5.50.4133.2400", 6}, {u"5.00.2919.6600", 5}, {u"4.72.3110.0", -1}, {u"", -1}};
    // A set Windows version makes the expected 5 independent of the machine the test runs on. It
    // is cleared after the loop so that later tests do not see it.
    platform::SetReportedVersion(5, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::U8(c.current));
        oehost::SetVersion(c.current);
        // Built after SetVersion and anew for each case, so no case sees what an earlier one read.
        KrOEUtility utility;
        EXPECT_EQ(utility.OEVersion(), c.version);
        EXPECT_EQ(utility.ProductText(), c.current.empty() ? u"" : u"Outlook Express " + c.current);
        // Without the key nothing further is read.
        EXPECT_EQ(utility.WindowsVersion(), c.current.empty() ? 0 : 5);
    }
    platform::ClearReportedVersion();

    KrOEUtility utility;
    // Subtracting at zero must stay at zero. The steps then give 0, 1, 2, 1; had the first gone to
    // -1, the end would be 0.
    utility.SubtractAttachWindowCount();
    EXPECT_EQ(utility.GetAttachWindowCount(), 0);
    utility.AddAttachWindowCount();
    utility.AddAttachWindowCount();
    utility.SubtractAttachWindowCount();
    EXPECT_EQ(utility.GetAttachWindowCount(), 1);
}

TEST_F(UtilityTest, SizeTextsAndAttachmentNames)
{
    // Below 1024 the text is in bytes, above it in the largest unit that fits. Decimals are cut,
    // not rounded: 2047 / 1024 is 1.999 and shows as 1.99, which also keeps 1048575 from showing
    // as 1,024 KB. Whole multiples have no decimals.
    struct Case {
        DWORD size;
        std::u16string text;
    } sizes[] = {
        {0, u" (0 bytes)"},           {1000, u" (1,000 bytes)"},   {1023, u" (1,023 bytes)"},
        {1024, u" (1 KB)"},           {1536, u" (1.50 KB)"},       {2047, u" (1.99 KB)"},
        {1048575, u" (1,023.99 KB)"}, {1048576, u" (1 MB)"},       {50 * 1048576 + 512 * 1024, u" (50.50 MB)"},
        {1610612736, u" (1.50 GB)"},  {0xFFFFFFFF, u" (3.99 GB)"},
    };
    for (const auto& c : sizes) EXPECT_EQ(KrOEUtility::FormatFileSize(c.size), c.text) << c.size;

    // The number comes back as it stands in the brackets, 12.5, not multiplied by its unit.
    std::u16string name = u"report.pdf (12.5 KB)";
    double size = -1;
    KrOEUtility::RemoveFileSizeFromAttachmentName(name, size);
    EXPECT_EQ(name, u"report.pdf");
    EXPECT_DOUBLE_EQ(size, 12.5);
    name = u"  plain name.txt ";
    // Without a size text the caller's size is left as it was, here -1, but blanks around the name
    // are still trimmed.
    size = -1;
    KrOEUtility::RemoveFileSizeFromAttachmentName(name, size);
    EXPECT_EQ(name, u"plain name.txt");
    EXPECT_DOUBLE_EQ(size, -1);
    // Brackets without a number are part of the name and stay.
    name = u"empty ()";
    KrOEUtility::RemoveFileSizeFromAttachmentName(name, size);
    EXPECT_EQ(name, u"empty ()");

    // Only the size at the end is taken off: "(b)" in the middle of the first name survives.
    std::vector<std::u16string> names{u"a (b).doc (3 KB)", u"no size", u"x.zip (1,024 bytes)"};
    KrOEUtility::RemoveFileSizeFromAttachmentName(names);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a (b).doc", u"no size", u"x.zip"}));
    KrOEUtility::AppendStringToArrayMembers(names, u".wpx");
    EXPECT_EQ(names.back(), u"x.zip.wpx");

    // Matching ignores case and begins at the start of the shown text, so a size text behind the
    // name does no harm. "NOTES" finds "notes.txt", "otes" does not, and an empty list matches
    // nothing.
    std::vector<std::u16string> shown{u"Budget.XLS (2 KB)", u"notes.txt"};
    EXPECT_TRUE(KrOEUtility::FindStringInArray(u"budget.xls", shown));
    EXPECT_TRUE(KrOEUtility::FindStringInArray(u"NOTES", shown));
    EXPECT_FALSE(KrOEUtility::FindStringInArray(u"otes", shown));
    EXPECT_FALSE(KrOEUtility::FindStringInArray(u"notes", {}));
}

TEST_F(UtilityTest, SpellCheckOptionIsADwordOnly)
{
    // The odd start value 7 shows whether a failed read writes to it: it must survive both the
    // missing value and the REG_SZ one, and only the DWORD replaces it.
    DWORD value = 7;
    EXPECT_FALSE(KrOEUtility::ReadOEOptionFromReg(value));
    oehost::SetSpellCheckOnSend(REG_SZ, 1);
    EXPECT_FALSE(KrOEUtility::ReadOEOptionFromReg(value));
    EXPECT_EQ(value, 7u);
    oehost::SetSpellCheckOnSend(REG_DWORD, 1);
    EXPECT_TRUE(KrOEUtility::ReadOEOptionFromReg(value));
    EXPECT_EQ(value, 1u);
}

TEST_F(UtilityTest, OpeningFiles)
{
    // An unsafe type is refused, whatever its letter case; nothing is started.
    KrOEUtility::OpenFile(File("setup.EXE"), nullptr);
    ASSERT_EQ(boxes_.size(), 1u);
    // The message names the file as written, but its extension in lower case: "setup.EXE" and
    // "exe".
    EXPECT_EQ(boxes_[0],
              platform::U8(u"Orvanta Postvane: " +
                           platform::FormatW(kroe::LoadText(kroe::IDS_UNSAFE_FILE).c_str(), u"setup.EXE", u"exe")));
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());

    // A registered type opens with its program.
    HKEY key = nullptr;
    // Registers the type for the current user in two steps: the extension names a class, and the
    // class holds the open command.
    RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\.krtxt", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    // 14 bytes are the six characters of the class name and the closing null, two bytes each.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"KrText"), 14);
    RegCloseKey(key);
    RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\KrText\\shell\\open\\command", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // The quotes around %1 keep a path with a blank, such as "my notes.krtxt", one argument.
    const std::u16string command = u"viewer.exe \"%1\"";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * 2));
    RegCloseKey(key);
    std::u16string text = File("my notes.krtxt");
    KrOEUtility::OpenFile(text, nullptr);
    auto records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv, (Argv{u"viewer.exe", text}));
    platform::ClearLaunchJournal();

    // A type without a program: the system asks which one to use, the path one argument.
    std::u16string odd = File("odd \"name\".zzq");
    EXPECT_TRUE(KrOEUtility::SmartShellExecuteW(odd, u"open"));
    records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv, (Argv{u"rundll32.exe", u"shell32.dll,", u"OpenAs_RunDLL", odd}));
    // Still only the box for the unsafe file: neither of the later openings showed one.
    EXPECT_TRUE(boxes_.size() == 1u);
}

TEST_F(UtilityTest, HtmlToPlainText)
{
    // COM is initialised on this thread for the conversion and released at the end of the test.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    BSTR text = nullptr;
    // Inline tags vanish but their blanks stay, and the step from one block to the next becomes a
    // single line break, with none at the end.
    ASSERT_EQ(S_OK, KrOEUtility::WrapconvertHTMLtoPlainW(
                        u"<html><body><div>Dear <b>Bob,<i> see</i></b> you</div><p>Alice</p></body></html>", &text));
    EXPECT_EQ(std::u16string(text), u"Dear Bob, see you\r\nAlice");
    // The text is a BSTR that the caller owns and must free.
    SysFreeString(text);
    EXPECT_EQ(E_INVALIDARG, KrOEUtility::WrapconvertHTMLtoPlainW(nullptr, &text));
    EXPECT_EQ(E_INVALIDARG, KrOEUtility::WrapconvertHTMLtoPlainW(u"<p>x</p>", nullptr));
    CoUninitialize();
}

TEST_F(UtilityTest, SessionStartAndFailure)
{
    platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin> plugin(CLSID_Plugin);
    krbrowser::Script() = {};
    {
        // The inner block destroys this utility before the script is reset below, so nothing its
        // destructor calls can land in the second half's record.
        KrOEUtility utility;
        // A name of 150 characters is accepted but cut to 99; the start does not fail because of
        // it.
        EXPECT_TRUE(utility.Initialize(std::string(150, 'a'), reinterpret_cast<HWND>(0x42)));
        EXPECT_TRUE(utility.HasSession());
        EXPECT_EQ(utility.ApplicationName().size(), 99u);
        EXPECT_EQ(krbrowser::Script().calls,
                  (std::vector<std::string>{"ComponentID KROEP/4.6.3.1", "SetupKrLogging", "BeginSession"}));
        utility.UnInitialize();
        EXPECT_FALSE(utility.HasSession());
        EXPECT_EQ(krbrowser::Script().calls.back(), "EndSession");
    }
    EXPECT_TRUE(boxes_.empty());

    krbrowser::Script() = {};
    // Set after the reset, which replaces the whole script and would undo it.
    krbrowser::Script().beginSucceeds = false;
    KrOEUtility utility;
    EXPECT_FALSE(utility.Initialize("OutlookExpress", nullptr));
    EXPECT_FALSE(utility.HasSession());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "Orvanta Postvane: Orvanta Postvane cannot be started. Unable to initialize.");
}

TEST_F(UtilityTest, ManagerProgramAndHelpFile)
{
    KrMenuHandler menu;
    // Installed: the path in the registry.
    SetMachineString(u"Software\\Orvanta\\", u"manager2Path", u"/opt/orvanta/KrManager2.exe");
    EXPECT_EQ(S_OK, menu.InvokeKrManager("about"));
    auto records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv, (Argv{u"/opt/orvanta/KrManager2.exe", u"about"}));
    platform::ClearLaunchJournal();

    // Not installed: the manager beside the plug-in.
    HKEY key = nullptr;
    // Only the value is deleted. The key stays, so the fallback has to work when the key exists
    // without the path.
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta", 0, KEY_WRITE, &key);
    RegDeleteValueW(key, u"manager2Path");
    RegCloseKey(key);
    // The test program stands in for the plug-in's place on disk, so the manager has to lie in the
    // same folder as the test binary.
    fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "KrManager2";
    ASSERT_TRUE(fs::exists(beside));
    EXPECT_EQ(S_OK, menu.InvokeKrManager("enrollments"));
    records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, platform::U16(beside.string()));
    EXPECT_EQ(records[0].argv.back(), u"enrollments");
    platform::ClearLaunchJournal();

    // Help: the resources folder, else the suite's main help file; the system's viewer by its full
    // path with the help text as one argument, whatever blanks the installation folder holds.
    SetMachineString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"/opt/Orvanta Suite/res");
    EXPECT_EQ(S_OK, menu.ShowHelp());
    // An empty value counts as not set, so the search goes on to the next place.
    SetMachineString(u"Software\\Orvanta", u"HubvaneResourcesInstallDir", u"");
    SetMachineString(u"SOFTWARE\\Orvanta\\KrKit", u"Install Directory", u"/opt/kit/");
    EXPECT_EQ(S_OK, menu.ShowHelp());
    // The kit folder is still set here, so the third call also shows that the system's Help entry
    // wins over it.
    SetMachineString(u"SOFTWARE\\Microsoft\\Windows\\Help", u"Orvanta_Encryption_Help.chm", u"/opt/help files/");
    EXPECT_EQ(S_OK, menu.ShowHelp());
    records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 3u);
    char16_t system[1024] = {};
    // The call fills the buffer and returns the length before the string is built from both.
    const std::u16string viewer = std::u16string(system, GetSystemDirectoryW(system, 1024)) + u"/hh.exe";
    for (const auto& record : records) EXPECT_EQ(record.source, u"CreateProcessW");
    // With a resources folder its own help file is opened directly. In the other two cases that
    // file is addressed inside the suite's main help file, hence the two "::/" steps.
    EXPECT_EQ(records[0].argv, (Argv{viewer, u"/opt/Orvanta Suite/res/Orvanta_Postvane_Help.chm::/Welcome.htm"}));
    EXPECT_EQ(records[0].directory, u"/opt/Orvanta Suite/res");
    EXPECT_EQ(records[1].argv,
              (Argv{viewer, u"/opt/kit/Orvanta_Encryption_Help.chm::/Orvanta_Postvane_Help.chm::/Welcome.htm"}));
    // The folder is passed as it is stored, closing slash included, while the path in the argument
    // has just one slash there.
    EXPECT_EQ(records[1].directory, u"/opt/kit/");
    EXPECT_EQ(records[2].argv,
              (Argv{viewer, u"/opt/help files/Orvanta_Encryption_Help.chm::/Orvanta_Postvane_Help.chm::/Welcome.htm"}));
    EXPECT_EQ(records[2].directory, u"/opt/help files/");
}

}  // namespace
