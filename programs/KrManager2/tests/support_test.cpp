// The Support page: the support information against a fixture, the proxy test, the logging level,
// the diagnostics archive read back with minizip, the PDF switch and the client reset.
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "../ManagerWindows.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "manager_fixture.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "platform/logging.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using mgrtest::TheScript;
using platform::ui::Match;
using platform::ui::WindowView;

// The proxy test deletes and recreates this key under HKEY_CURRENT_USER for each row. Its delete
// call spells the same path as a parent and a leaf name, so the two spellings must be changed
// together.
constexpr char16_t kInternet[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Maps each entry name to its unpacked bytes. An archive that can't be opened gives an empty map,
// so callers check for an expected entry. If a name occurs twice, the later entry wins. The map
// also sorts the names by byte value, and the archive test compares them in that order.
std::map<std::string, std::string> ReadZip(const fs::path& path)
{
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return entries;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        // The name is used as a C string, so it has to be shorter than 512 bytes for its
        // terminator to fit.
        char name[512] = {};
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        // The size comes from the entry's header, so the buffer takes the whole entry in a single
        // read.
        std::string data(static_cast<std::size_t>(info.uncompressed_size), '\0');
        unzOpenCurrentFile(zip);
        // An entry of zero length has nothing to read, but it is still recorded below with an
        // empty string.
        if (!data.empty()) unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size()));
        unzCloseCurrentFile(zip);
        entries[name] = data;
    }
    unzClose(zip);
    return entries;
}

class SupportTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // The policy date is compared as text, so the zone has to be fixed: with UTC, 1700000000
        // reads as Tue Nov 14 22:13:20 2023 on a machine in whatever zone.
        setenv("TZ", "UTC", 1);
        tzset();
        appData = fs::path(mgrtest::U8(KrBase::GetAppDataFolder()));
        // The folder every program's log goes to, which the page archives.
        ASSERT_EQ(platform::logging::GetLogFolder(&logs), static_cast<DWORD>(ERROR_SUCCESS));
        // A recording plugin serves as the manager's session, and it is in place before a test
        // body opens a sheet.
        platform::com::ComPtr<IPlugin> plugin;
        ASSERT_TRUE(SUCCEEDED(
            mgrtest::RecordingPlugin::CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin))));
        krmanager::SetSession(plugin);
        // The filer the page starts: an executable file, as the shell wants one.
        filer = appData / "KrFiler2";
        // The script has nothing but its interpreter line, so it ends at once; the tests look at
        // the launch journal, not at its work. The unnamed stream is closed at the end of this
        // statement, so the file is complete before its permissions change.
        std::ofstream(filer) << "#!/bin/sh\n";
        fs::permissions(filer, fs::perms::owner_all);
        // FilerLaunches() compares this string with the journal's file for equality, so the tests
        // store exactly this spelling as filer2Path.
        filerPath = KrBase::WStringFromUTF8(filer.string());
    }
    // The sheet goes first, while the settings and the base fixture it was opened under still
    // stand. The reported version and the clock are set through free functions, outside the
    // fixture object, so they are put back here to keep them from reaching the next test.
    void TearDown() override
    {
        sheet.reset();
        platform::ClearReportedVersion();
        platform::ResetClock();
        ManagerTest::TearDown();
    }
    // May be called again within a test, as the tests with rows do, to get a page that has read
    // the current settings. The new sheet is built before the assignment destroys the old one, so
    // both exist for a moment.
    void Open()
    {
        sheet = std::make_unique<krmanager::CMainSheet>(nullptr);
        sheet->ShowPage(sheet->support, false);
    }
    // Asks the sheet for its current page at each call, so no page handle outlives a reopened
    // sheet. It needs Open() first, because sheet is null until then.
    HWND Page() const { return reinterpret_cast<HWND>(SendMessageW(sheet->hwnd(), PSM_GETCURRENTPAGEHWND, 0, 0)); }
    // Tests call this again after a change instead of keeping an earlier view.
    WindowView View() const { return platform::ui::Snapshot(sheet->hwnd()); }
    // The launches of the filer so far (their arguments after the program).
    std::vector<std::u16string> FilerLaunches(std::size_t expected)
    {
        std::vector<std::u16string> verbs;
        // A launch may reach the journal after the button press has returned, so it is polled: up
        // to 400 looks with 5 ms between them, about two seconds. On running out, the list so far
        // is returned, and the caller's comparison fails showing what did arrive.
        for (int i = 0; i < 400; ++i) {
            // The journal is read from its start in each round, so the list is emptied to avoid
            // counting a launch twice.
            verbs.clear();
            for (const auto& r : platform::ReadLaunchJournal())
                if (r.file == filerPath && r.argv.size() >= 2) verbs.push_back(r.argv[1]);
            // The expected number is a minimum to wait for. Surplus launches already in the
            // journal are returned too, so the caller's equality check catches them.
            if (verbs.size() >= expected) break;
            Sleep(5);
        }
        return verbs;
    }

    fs::path appData, logs, filer;
    std::u16string filerPath;
    // Null until Open(), and released in TearDown before the base fixture is taken down.
    std::unique_ptr<krmanager::CMainSheet> sheet;
};

TEST_F(SupportTest, TheSupportTextForFixedSettingsEqualsTheFixture)
{
    const fs::path install = appData / "install";
    fs::create_directories(install / "Orvanta Postvane");
    std::ofstream(install / "Orvanta Postvane" / "KrOutlook.dll") << "x";
    KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"OrvantaEncryptionInstallDir",
                                     KrBase::WStringFromUTF8(install.string() + "/"));
    KrBase::SetMachineRegistryString(krmanager::kClientPolicyKey, u"url", u"https://policy.test/client");
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 2);
    platform::SetReportedVersion(5, 1);
    OSVERSIONINFOW info{};
    // GetVersionExW requires the structure's size to be filled in before the call. The build
    // number and service pack text are read back this way, so the fixture fixes only the 5.1 it
    // has set.
    info.dwOSVersionInfoSize = sizeof(info);
    GetVersionExW(&info);
    const std::string os =
        "Microsoft Windows v5.1." + std::to_string(info.dwBuildNumber) + " " + KrBase::AStringFromW(info.szCSDVersion);

    // No lastUpdated value has been written at this point, and the date then reads as time zero, 1
    // January 1970. The level 2 stored above appears as Verbose.
    std::string expected =
        "Orvanta Postvane Support Information:\n\n\n"
        "Version Installed: 4.6.3.1\n"
        "Components Installed: KRDOL, KRDTM, KRDSF, and KrCOM2\n"
        "OS Version: " +
        os +
        "\n"
        "Client Policy Location: https://policy.test/client\n"
        "Client Policy Last Updated: Thu Jan  1 00:00:00 1970\n"
        "Proxy Enabled: No\n"
        "Logging Level: Verbose\n";
    EXPECT_EQ(krmanager::SupportText(), expected);
    // SupportText() also writes what it returns to the log folder, from where the archive picks it
    // up. Binary mode compares the bytes as they are on disk.
    std::ifstream file(logs / "OrvantaPostvaneSupportInfo.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), expected);

    // The machine's url from above is still in place, so this shows that the user's url takes
    // precedence over it.
    KrBase::SetUserRegistryDword(krmanager::kClientPolicyKey, u"lastUpdated", 1700000000);
    KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"url", u"https://mine.test/p");
    const std::string text = krmanager::SupportText();
    EXPECT_NE(text.find("Client Policy Location: https://mine.test/p\n"), std::string::npos);
    EXPECT_NE(text.find("Client Policy Last Updated: Tue Nov 14 22:13:20 2023\n"), std::string::npos);
}

TEST_F(SupportTest, ProxyTestByTheInternetSettings)
{
    // Each row writes its settings into a freshly created key; yes tells whether the support text
    // must then report a proxy.
    struct Row {
        std::function<void(HKEY)> set;
        bool yes;
    };
    // The returned lambda runs later, in the loop, when this call's parameters are gone. It
    // therefore captures by value, and the address passed to the registry is that of its own copy.
    auto dword = [](const char16_t* name, DWORD v) {
        return [=](HKEY k) { RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v)); };
    };
    // Stores the bytes in the Connections subkey, whatever their length, so that a value too short
    // to hold the flag byte can be tried as well.
    auto connections = [](std::vector<BYTE> bytes) {
        return [=](HKEY k) {
            HKEY c = nullptr;
            RegCreateKeyExW(k, u"Connections", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &c, nullptr);
            RegSetValueExW(c, u"DefaultConnectionSettings", 0, REG_BINARY, bytes.data(),
                           static_cast<DWORD>(bytes.size()));
            RegCloseKey(c);
        };
    };
    // An AutoConfigURL counts if it is a string, even just "x", but not as binary data. For the
    // connection settings the ninth byte decides: 0x08 means yes, while 0x07, with the three lower
    // bits set, means no. A value of eight bytes has no such byte and means no, as does an empty
    // key.
    const Row rows[] = {
        {[](HKEY k) {
             const char16_t url[] = u"x";
             RegSetValueExW(k, u"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(url), sizeof(url));
         },
         true},
        {[](HKEY k) {
             const BYTE one = 'x';
             RegSetValueExW(k, u"AutoConfigURL", 0, REG_BINARY, &one, 1);
         },
         false},
        {dword(u"ProxyEnable", 1), true},
        {dword(u"ProxyEnable", 0), false},
        {connections({0, 0, 0, 0, 0, 0, 0, 0, 0x08}), true},
        {connections({0, 0, 0, 0, 0, 0, 0, 0, 0x07}), false},
        {connections({0, 0, 0, 0, 0, 0, 0, 0}), false},
        {[](HKEY) {}, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Removes the whole tree, Connections included; otherwise a proxy set by one row would
        // still be there for the next.
        KrBase::DeleteUserRegistryKeyTree(u"Software\\Microsoft\\Windows\\CurrentVersion", u"Internet Settings");
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternet, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        rows[i].set(key);
        RegCloseKey(key);
        // The line break is part of the text searched for, so the line must end right after the
        // answer. The row's index is printed on failure.
        EXPECT_NE(krmanager::SupportText().find(rows[i].yes ? "Proxy Enabled: Yes\n" : "Proxy Enabled: No\n"),
                  std::string::npos)
            << i;
    }
}

TEST_F(SupportTest, TheLoggingLevelIsStoredAndAnIndexOutOfRangeCountsAsNormal)
{
    Open();
    EXPECT_EQ(View().Control(1040)->items, (std::vector<std::u16string>{u"Disable", u"Normal", u"Verbose"}));
    // The numbers stored as CustomLevel are the positions in this list: 0 for Disable, 1 for
    // Normal, 2 for Verbose.
    EXPECT_EQ(View().Control(1040)->selected, std::vector<int>{1});
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1040), 2));
    // The 9 is the default handed back when no value is stored. No level uses it, so reading 2
    // proves that the pick was written.
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 9), 2u);
    EXPECT_EQ(Boxes().back().substr(0, 30), u"You must close and re-open Orv");
    HWND combo = GetDlgItem(Page(), 1040);
    // Index -1 clears the selection. CB_SETCURSEL does not notify the parent by itself, so the
    // test sends CBN_SELCHANGE, and the page then has no valid index and stores 1.
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SendMessageW(Page(), WM_COMMAND, MAKEWPARAM(1040, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 9), 1u);
}

// A level that cannot be saved (the settings held by a program stopped while it writes them) is
// told, and the page shows the level stored; once the holder has gone, it is saved.
TEST_F(SupportTest, ALoggingLevelThatCannotBeSavedIsToldAndShownAsStored)
{
    Open();
    std::u16string named;
    {
        // The inner block limits the holder's life to the failed attempt. The text naming its
        // process is built inside, while the holder can still be asked for its number, and is
        // compared after it has gone.
        mgrtest::StoppedRegistryWriter holder;
        ASSERT_TRUE(holder.Held());
        named = platform::U16("(process " + std::to_string(holder.Pid()) + "), which is stopped");
        ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1040), 2));
    }
    ASSERT_FALSE(Boxes().empty());
    EXPECT_NE(Boxes().back().find(u"could not be saved"), std::u16string::npos) << mgrtest::U8(Boxes().back());
    EXPECT_NE(Boxes().back().find(named), std::u16string::npos) << mgrtest::U8(Boxes().back());
    EXPECT_NE(Boxes().back().find(u"'fg'"), std::u16string::npos) << mgrtest::U8(Boxes().back());
    // With nothing stored the page falls back to Normal, so the combo returns from 2 to 1. The
    // default of 9 on the next line confirms that nothing was written.
    EXPECT_EQ(View().Control(1040)->selected, std::vector<int>{1});
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 9), 9u);
    // The same pick succeeds now: the combo stood at 1 again, so choosing 2 is a real change.
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1040), 2));
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrLogging", u"CustomLevel", 9), 2u);
}

// The level picked on the page is the one the logging component reads when a program starts, and
// the archive holds what the program then wrote to its log.
TEST_F(SupportTest, VerboseOnThePageLogsDebugLinesThatTheArchiveThenHolds)
{
    Open();
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1040), 2));
    platform::logging::ReloadSettings();  // what a program's start does
    KrLog_Initialize(u"KrManager2");
    KrLoggingManager& log = KrLoggingManager::Module();
    const LONG logger = log.GetLogger("KrManager2.SupportTest");
    ASSERT_TRUE(log.IsDebugEnabled(logger));
    log.Debug(logger, "a debug line for the support desk");
    KrLog_Uninitialize();

    const fs::path archive = appData / "diagnostics.zip";
    // The answer to the dialog has to be queued before the button is pressed, because the dialog
    // comes up during that press. The lambda may refer to the local archive path for the same
    // reason.
    driver->Queue(Match::Caption(u"Save As"), [&](const WindowView& d) {
        platform::ui::SetText(GetDlgItem(d.hwnd, edt1), KrBase::WStringFromUTF8(archive.string()));
        platform::ui::PressId(d.hwnd, IDOK);
    });
    ASSERT_TRUE(platform::ui::PressId(Page(), 1025));
    const auto entries = ReadZip(archive);
    // Asserted rather than expected, since at() below would throw if the entry were absent.
    ASSERT_EQ(entries.count("KrManager2.log"), 1u);
    EXPECT_NE(entries.at("KrManager2.log").find("DEBUG ["), std::string::npos);
    EXPECT_NE(entries.at("KrManager2.log").find("KrManager2.SupportTest: a debug line for the support desk\n"),
              std::string::npos);
    ASSERT_EQ(entries.count("OrvantaPostvaneSupportInfo.txt"), 1u);
    EXPECT_NE(entries.at("OrvantaPostvaneSupportInfo.txt").find("Logging Level: Verbose\n"), std::string::npos);

    // Back to "Normal": a program started then writes no debug line.
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1040), 1));
    // Picking a level only stores it; the logging component takes it up when it reloads its
    // settings, so the reload must come after the pick.
    platform::logging::ReloadSettings();
    KrLog_Initialize(u"KrManager2");
    EXPECT_FALSE(
        KrLoggingManager::Module().IsDebugEnabled(KrLoggingManager::Module().GetLogger("KrManager2.SupportTest")));
    KrLog_Uninitialize();
}

TEST_F(SupportTest, TheDiagnosticsArchiveHoldsTheLogFolderButNeverItself)
{
    std::ofstream(logs / "client.log") << "first log";
    // Differs from the name saved below only in case, and must be left out of the new archive too.
    // The subfolder made next is likewise absent from the expected names.
    std::ofstream(logs / "ORVANTACLIENTLOGS.ZIP") << "an older archive";
    fs::create_directories(logs / "sub");
    // A log its writer holds open.
    const std::u16string held = KrBase::WStringFromUTF8((logs / "held.log").string());
    // Sharing is limited to reading, and the handle stays open throughout, so the archive has to
    // be made from a file still being written.
    HANDLE writer = CreateFileW(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(writer, "held data", 9, &written, nullptr);

    // A log its writer lets no one read: what the user keeps in the temporary folder under its
    // name is the user's, whatever becomes of the log.
    const std::u16string locked = KrBase::WStringFromUTF8((logs / "locked.log").string());
    // A share mode of 0 refuses other opens, even for reading. The archive is still expected to
    // list locked.log, but its content is not checked.
    HANDLE lockedWriter =
        CreateFileW(locked.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lockedWriter, INVALID_HANDLE_VALUE);
    WCHAR temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    // Same file name as the locked log, but in the temporary folder, where a working copy of that
    // log would collide with it.
    const fs::path kept = fs::path(KrBase::UTF8StringFromW(temp)) / "locked.log";
    std::ofstream(kept) << "the user's own";

    Open();
    const fs::path archive = logs / "OrvantaClientLogs.zip";
    driver->Queue(Match::Caption(u"Save As"), [&](const WindowView& d) {
        EXPECT_EQ(d.Control(edt1)->text, u"OrvantaClientLogs.zip");
        platform::ui::SetText(GetDlgItem(d.hwnd, edt1), KrBase::WStringFromUTF8(archive.string()));
        platform::ui::PressId(d.hwnd, IDOK);
    });
    ASSERT_TRUE(platform::ui::PressId(Page(), 1025));
    // Both writers are closed only after the archive has been made; closing them earlier would
    // turn held.log and locked.log into ordinary files.
    CloseHandle(writer);
    CloseHandle(lockedWriter);
    EXPECT_EQ(Boxes().back(), u"Successfully generated and saved diagnostics data in to a zip file.");
    const auto entries = ReadZip(archive);
    std::vector<std::string> names;
    for (const auto& [name, data] : entries) names.push_back(name);
    // The names come out of the map in byte order, so the capital O sorts before the lower-case
    // names.
    EXPECT_EQ(names,
              (std::vector<std::string>{"OrvantaPostvaneSupportInfo.txt", "client.log", "held.log", "locked.log"}));
    EXPECT_EQ(entries.at("client.log"), "first log");
    EXPECT_EQ(entries.at("held.log"), "held data");
    std::ifstream keptFile(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keptFile), {}), "the user's own");
    EXPECT_EQ(entries.at("OrvantaPostvaneSupportInfo.txt").substr(0, 37), "Orvanta Postvane Support Information:");

    // Called directly, without the page: an empty target name and a target in a folder that does
    // not exist both have to give false.
    EXPECT_FALSE(krmanager::WriteDiagnosticsArchive(u"", KrBase::WStringFromUTF8(logs.string())));
    EXPECT_FALSE(krmanager::WriteDiagnosticsArchive(KrBase::WStringFromUTF8((logs / "none" / "x.zip").string()),
                                                    KrBase::WStringFromUTF8(logs.string())));
}

// The archive saved over a name that is a relative link in another folder than the one it is
// written in: Yes at the question replaces the link (what it leads to stays), asked once.
TEST_F(SupportTest, TheDiagnosticsArchiveReplacesARelativeLinkAgreedTo)
{
    const fs::path folder = appData / "saved";
    fs::create_directories(folder);
    std::ofstream(folder / "earlier.zip") << "an earlier archive";
    // The link's target is relative, so it is resolved against the saved folder and not against
    // the current directory or the folder the archive is first written in.
    fs::create_symlink("earlier.zip", folder / "OrvantaClientLogs.zip");
    int asked = 0;
    // Bounded: an answer that cannot be acted on would be asked again for good.
    driver->Rule(Match::Caption(u"Confirm Save As"), [&](const WindowView& box) {
        // The rule answers whenever the box appears: Yes up to three times, then No so that the
        // test ends. The count is checked to be exactly one afterwards.
        ++asked;
        platform::ui::PressId(box.hwnd, asked <= 3 ? IDYES : IDNO);
    });
    Open();
    driver->Queue(Match::Caption(u"Save As"), [&](const WindowView& d) {
        platform::ui::SetText(GetDlgItem(d.hwnd, edt1),
                              KrBase::WStringFromUTF8((folder / "OrvantaClientLogs.zip").string()));
        platform::ui::PressId(d.hwnd, IDOK);
    });
    ASSERT_TRUE(platform::ui::PressId(Page(), 1025));
    EXPECT_EQ(asked, 1);
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes().back(), u"Successfully generated and saved diagnostics data in to a zip file.");
    // The name must now be a regular file holding the new archive. Had the link been followed, it
    // would still be a link and earlier.zip would have been overwritten.
    EXPECT_FALSE(fs::is_symlink(folder / "OrvantaClientLogs.zip"));
    EXPECT_EQ(ReadZip(folder / "OrvantaClientLogs.zip").count("OrvantaPostvaneSupportInfo.txt"), 1u);
    std::ifstream earlier(folder / "earlier.zip");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier archive");
}

TEST_F(SupportTest, ThePdfSwitchLeavesTheWriterToAReaderOnlyInstallAndReRegistersTheFiler)
{
    KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"filer2Path", filerPath);
    struct Row {
        std::u16string package;
        DWORD writerAfter;  // 9: not written
    };
    // For LVR the press writes the reader's value alone, so the writer's reads back as the default
    // 9. For LVX both are set to 1.
    const Row rows[] = {{u"LVR", 9}, {u"LVX", 1}};
    for (const Row& row : rows) {
        // Clearing the key and the journal makes each row start from nothing; a writer value left
        // by an earlier run would hide that LVR writes none.
        KrBase::DeleteUserRegistryKeyTree(u"Software\\Orvanta", u"Leafvane");
        platform::ClearLaunchJournal();
        KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"LastInstalledPackage", row.package);
        Open();
        ASSERT_TRUE(platform::ui::PressId(Page(), 1075));
        EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFReader", 9), 1u);
        EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFWriter", 9),
                  row.writerAfter);
        EXPECT_EQ(FilerLaunches(1), std::vector<std::u16string>{u"unregister"});
        // The second press switches back: the reader's value becomes 0 and the filer is registered
        // again. The journal is not cleared in between, so two launches are waited for, in order.
        ASSERT_TRUE(platform::ui::PressId(Page(), 1075));
        EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\Leafvane", u"DisableWPXPDFReader", 9), 0u);
        EXPECT_EQ(FilerLaunches(2), (std::vector<std::u16string>{u"unregister", u"forceregister"}));
    }
}

TEST_F(SupportTest, TheResetReRegistersWaitsReloadsThePolicyAndDeletesTheCachedDistrict)
{
    KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"filer2Path", filerPath);
    const fs::path store = appData / "Orvanta" / "Store";
    // download and update script the results of the two policy steps, box is how the final message
    // must begin, and deleted tells whether the cached district must be gone.
    struct Row {
        bool download, update;
        std::u16string box;
        bool deleted;
    };
    const Row rows[] = {
        {false, true, u"The specified client policy can not be accessed. Possible reasons include:", false},
        {true, false, u"The specified client policy can not be accessed because the client policy", false},
        {true, true, u"Successfully reset the Orvanta encryption client.", true},
    };
    // The wait goes by the platform's clock, which moves on here.
    std::atomic<bool> stop{false};
    // Moves the clock on by 1000 ms about every 2 ms, so a wait of 5000 ms is over after some five
    // steps instead of five real seconds.
    std::thread clock([&] {
        while (!stop) {
            platform::AdvanceClock(1000);
            Sleep(2);
        }
    });
    for (const Row& row : rows) {
        // Rebuilt for each row, since a successful reset deletes part of it. The file store.db is
        // there to show that the rest of the store is left alone.
        fs::create_directories(store / "params");
        std::ofstream(store / "currentdistrict") << "d";
        std::ofstream(store / "params" / "p") << "p";
        std::ofstream(store / "store.db") << "db";
        platform::ClearLaunchJournal();
        TheScript().downloadPolicySucceeds = row.download;
        TheScript().updatePolicySucceeds = row.update;
        // Plays the part of a download that stamps the policy's date, so the page can show the new
        // date only if it reads the settings again after the reset.
        TheScript().onDownloadPolicy = [] {
            KrBase::SetUserRegistryDword(krmanager::kClientPolicyKey, u"lastUpdated", 1700000000);
        };
        Open();
        const ULONGLONG before = GetTickCount64();
        ASSERT_TRUE(platform::ui::PressId(Page(), 1029));
        // Only a lower bound is checked, because the clock moves in whole seconds and may run past
        // the end of the wait.
        EXPECT_GE(GetTickCount64() - before, 5000u);
        // The filer is registered again even in the rows where the policy step fails.
        EXPECT_EQ(FilerLaunches(1), std::vector<std::u16string>{u"forceregister"});
        EXPECT_EQ(Boxes().back().substr(0, row.box.size()), row.box);
        // The cached district goes only if both download and update succeed; after a failure the
        // client keeps what it had.
        EXPECT_EQ(fs::exists(store / "currentdistrict"), !row.deleted);
        EXPECT_EQ(fs::exists(store / "params"), !row.deleted);
        EXPECT_TRUE(fs::exists(store / "store.db"));
        if (row.deleted) {
            EXPECT_EQ(View().Control(1036)->text, u"Tue Nov 14 22:13:20 2023\n");
        }
    }
    stop = true;
    clock.join();
}

}  // namespace
