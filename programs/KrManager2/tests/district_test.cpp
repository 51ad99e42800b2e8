// End to end against the local district: the manager with the real mail COM server enrols bob,
// the district asks for his sign-in, the console browser signs him in, and the key-store broadcast
// brings his keys into the Identities page.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../../../pluginlib/tosk/tests/district_fixture.h"
#include "../ManagerWindows.h"
#include "baselib/KrBase.h"
#include "krmanager2/KrManager2.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"
#include "platform/ui_driver.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Match;
using platform::ui::WindowView;

// Resolves the running test binary through /proc/self/exe, so the libraries and programs are
// looked for in its own folder, whatever the current directory is.
fs::path BesideTests(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// Calls an export that takes no arguments. E_FAIL is returned both for a library that does not
// load and for an export that is not there. The library may be unloaded by FreeLibrary, so the
// entry pointer must not outlive this function.
HRESULT CallExport(const char* library, const char* name)
{
    HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(BesideTests(library).string()).c_str());
    if (!module) return E_FAIL;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
    const HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

// Runs a program to its end and folds the failures into the exit code: -1 when it could not be
// started, 254 when it was killed after 120 seconds, 255 when its code could not be read,
// otherwise its own code.
int RunProgram(const std::vector<std::u16string>& argv)
{
    HANDLE process = platform::SpawnProcess(argv, u"");
    if (!process) return -1;
    DWORD code = 255;
    if (WaitForSingleObject(process, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process, 9);
        // TerminateProcess does not wait for the process to be gone; this second wait does, so
        // nothing of the program still runs when the test goes on.
        WaitForSingleObject(process, INFINITE);
        code = 254;
    } else {
        GetExitCodeProcess(process, &code);
    }
    CloseHandle(process);
    return static_cast<int>(code);
}

// Adds to the district fixture what the manager needs: a user who can sign in, a policy with a
// reader template, the registered COM servers and a scripted driver that plays the person.
class ManagerDistrictTest : public tosktest::ToskDistrictTest {
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base's, and gtest calls only this one, so the base must
        // be called here, and first: the server and its districts are used right below.
        ToskDistrictTest::SetUpTestSuite();
        krdistrict::Server& server = DistrictServer();
        server.UpdateDistrict(*server.Find("sign.test"), [](krdistrict::DistrictSettings& s) {
            s.users["bob@sign.test"] = krdistrict::HashPassword("bob-pass");
        });
        // The template is escaped HTML and not empty, which is what lets a session apply this
        // policy. The brand test swaps in an empty template and then puts this text back.
        server.UpdateDistrict(*server.Find("open.test"), [](krdistrict::DistrictSettings& s) {
            s.policy = "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>";
        });
    }
    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // The servers must be registered before a test or the manager creates their objects. A
        // failed ASSERT here ends SetUp, and gtest then skips the test body but still runs
        // TearDown.
        ASSERT_EQ(CallExport("KrCOM2.so", "DllRegisterServer"), S_OK);
        ASSERT_EQ(CallExport("KrTokenHandler.so", "DllRegisterServer"), S_OK);
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        driver = std::make_shared<platform::ui::ScriptedDriver>();
        // A window or box that no rule or queued answer covers is reported as a failure of the
        // test.
        driver->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        platform::ui::SetDriver(driver);
    }
    void TearDown() override
    {
        ::unsetenv("KR_BROWSER_USER");
        ::unsetenv("KR_BROWSER_PASSWORD_FILE");
        ::unsetenv("KR_LAUNCH_JOURNAL");
        // Undoes SetUp in reverse: the driver and the journal mode go first, then unused COM
        // libraries are freed, and the base tears down last. The environment variables belong to
        // the whole process and would otherwise reach the next test.
        platform::ui::ResetDriver();
        platform::ClearLaunchJournalModeSetting();
        CoFreeUnusedLibraries();
        ToskDistrictTest::TearDown();
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver;
};

// Controls such as 1030 are children of the page and not of the sheet, so GetDlgItem needs this
// handle. It must be asked for again after another page is shown.
HWND CurrentPage(HWND sheet)
{
    return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}

TEST_F(ManagerDistrictTest, BobEnrolsSignsInThroughTheBrowserAndHisKeysReachTheIdentitiesPage)
{
    const std::u16string browser = KrBase::WStringFromUTF8(BesideTests("kr-browser").string());
    // Registers the console browser as the one that opens web addresses. The journal is cleared
    // after this, so what is read from it later comes from the manager.
    ASSERT_EQ(RunProgram({browser, u"--register"}), 0);
    platform::ClearLaunchJournal();

    // A first start without identity opens the wizard; bob's address goes to the district.
    const Match wizardMatch = Match::Caption(u"Orvanta Encryption Manager");
    bool typed = false;
    std::u16string finishedText;
    // Steps through the wizard by what is visible: 1037 on the welcome page, 1030 for the address,
    // 1042 on the last page. A control can exist on a hidden page, hence the check of both. The
    // typed flag enters the address once, however often the rule runs.
    driver->Rule(wizardMatch, [&](const WindowView& v) {
        // The manager's message boxes carry the same caption as its windows, so they match this
        // rule too and are left alone.
        if (v.messageBox) return;
        auto visible = [&](int id) { return v.Control(id) && v.Control(id)->visible; };
        if (visible(1037)) {
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (visible(1030) && !typed) {
            typed = true;
            platform::ui::SetText(GetDlgItem(CurrentPage(v.hwnd), 1030), u"bob@sign.test");
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (visible(1042)) {
            finishedText = v.Control(1042)->text;
            platform::ui::PressId(v.hwnd, ID_WIZFINISH);
        }
    });
    // ManagerMain holds its thread until it is told to quit, so it runs beside the test. Only the
    // program path is passed: with no mode word and no first-run marker, the wizard is chosen.
    auto run = std::async(std::launch::async, [] { return krmanager::ManagerMain({u"/opt/kr/KrManager2"}); });
    // Whatever happens below, the manager ends before the test does.
    struct Quit {
        // The future of std::async waits for its thread when it is destroyed. As quit is declared
        // after run, it is destroyed before it, so the quit message is posted first and a failed
        // ASSERT cannot leave the test waiting forever.
        ~Quit() { PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(krmanager::kQuitMessageName), 0, 0); }
    } quit;

    // The form page's Launch opens the sign-in address in the browser.
    std::vector<std::u16string> signIn;
    // Polls for at least 30 seconds (6000 rounds of 5 ms). Other launches in the journal are
    // skipped by their source.
    for (int i = 0; i < 6000 && signIn.empty(); ++i, Sleep(5)) {
        for (const auto& r : platform::ReadLaunchJournal())
            if (r.source == u"OpenUrlInBrowser") signIn = r.argv;
    }
    ASSERT_EQ(signIn.size(), 2u);
    EXPECT_EQ(signIn[0], browser);
    // rfind from position 0 is a starts-with test. The last page must also have shown the very
    // address that was launched.
    EXPECT_EQ(signIn[1].rfind(u"https://", 0), 0u);
    EXPECT_NE(finishedText.find(signIn[1]), std::u16string::npos);

    // The Identities page, open while bob has no keys yet.
    const auto icons = platform::NotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    ASSERT_TRUE(platform::ClickNotifyIcon(icons[0].hwnd, 0, WM_LBUTTONDBLCLK));
    std::optional<WindowView> sheet;
    // The wizard and the main sheet share a caption, so finding a window is not enough: the loop
    // goes on until the one found has the identity list, 1019.
    for (int i = 0; i < 400; ++i, Sleep(5)) {
        sheet = driver->WaitForWindow(wizardMatch, 100);
        if (sheet && sheet->Control(1019)) break;
    }
    ASSERT_TRUE(sheet && sheet->Control(1019));
    const auto before = sheet->Control(1019)->items;

    // Bob signs in through the console browser; the key-store broadcast refreshes the page.
    const fs::path passwordFile = root().path() / "password";
    // The temporary stream is closed at the end of this statement, so the password is on disk
    // before the browser starts.
    std::ofstream(passwordFile) << "bob-pass\n";
    ::setenv("KR_BROWSER_USER", "bob@sign.test", 1);
    ::setenv("KR_BROWSER_PASSWORD_FILE", passwordFile.c_str(), 1);
    // The browser's session starts the background agent: journaled, so that none outlives the test.
    ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
    ASSERT_EQ(RunProgram(signIn), 0);
    std::u16string row;
    // Reads the first row again until it shows a remaining time, for at least 10 seconds. The last
    // row read is kept, so a failure below can print it.
    for (int i = 0; i < 2000; ++i, Sleep(5)) {
        const auto view = platform::ui::Snapshot(sheet->hwnd);
        if (view.Control(1019) && !view.Control(1019)->items.empty()) row = view.Control(1019)->items[0];
        if (row.find(u"remaining") != std::u16string::npos) break;
    }
    // The tab before the singular forms pins the whole count: a row with "21 day remaining" would
    // not pass as one day.
    EXPECT_EQ(row.rfind(u"bob@sign.test | ", 0), 0u) << KrBase::UTF8StringFromW(row);
    // How many days are left depends on the hour the key was issued at, so any count of them will do.
    EXPECT_TRUE(row.find(u" days remaining") != std::u16string::npos ||
                row.find(u"\t1 day remaining") != std::u16string::npos ||
                row.find(u"\t<1 day remaining") != std::u16string::npos)
        << KrBase::UTF8StringFromW(row);
    for (const auto& earlier : before) EXPECT_EQ(earlier.find(u"remaining"), std::u16string::npos);

    // Quits here so that the exit code can be checked; the message posted again by quit's
    // destructor then finds the manager gone.
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(krmanager::kQuitMessageName), 0, 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // 1 is what a manager that ran with its icon returns after the quit message, not a sign of
    // failure here.
    EXPECT_EQ(run.get(), 1);

    // The manager leaves the process's session begun, as its process ends next; the test ends it,
    // so that nothing of it outlives the test.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // The inner block releases the plugin before CoUninitialize. A new object can end the
        // session the manager began, as that session belongs to the process.
        platform::com::ComPtr<IPlugin> plugin;
        ASSERT_EQ(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                   reinterpret_cast<void**>(&plugin)),
                  S_OK);
        EXPECT_EQ(plugin->EndSession(), S_OK);
    }
    CoUninitialize();
}

// The brand choice and the client reset with the real session: a policy the district serves, one
// it cannot be reached for, and one the session cannot apply.
TEST_F(ManagerDistrictTest, BrandsAndTheResetFollowWhatTheDistrictServes)
{
    std::vector<std::u16string> boxes;
    // Records each box's text and answers OK. The count tells whether a step showed a box, so each
    // step below checks it before it reads the last text.
    driver->Rule(Match::MessageBox(), [&](const WindowView& v) {
        boxes.push_back(v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u"");
        platform::ui::PressId(v.hwnd, IDOK);
    });
    const char16_t* open = u"https://keys.open.test/v1/policy";
    // Open and Blank have the same address, so what the district serves at that moment decides
    // whether a choice works. Nowhere names a host that cannot be reached.
    KrBase::SetMachineRegistryString(krmanager::kBrandsKey, u"Open", open);
    KrBase::SetMachineRegistryString(krmanager::kBrandsKey, u"Nowhere", u"https://keys.nowhere.test/v1/policy");
    KrBase::SetMachineRegistryString(krmanager::kBrandsKey, u"Blank", open);
    KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"Brand", u"Open");
    KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"url", open);
    auto user = [](const char16_t* name) {
        return KrBase::GetUserRegistryString(krmanager::kClientPolicyKey, name, 512);
    };

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        platform::com::ComPtr<IPlugin> plugin;
        ASSERT_EQ(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                   reinterpret_cast<void**>(&plugin)),
                  S_OK);
        platform::com::Bstr component(krmanager::kComponentId);
        plugin->put_ComponentID(component.Get());
        ASSERT_EQ(plugin->BeginSession(0), S_OK);
        // The windows are made here without ManagerMain, so the test begins the session itself,
        // component id first, and hands it over before the sheet is built.
        krmanager::SetSession(plugin);
        {
            krmanager::CMainSheet sheet(nullptr);
            sheet.ShowPage(sheet.brands, false);
            HWND page = CurrentPage(sheet.hwnd());
            const auto names = platform::ui::Snapshot(sheet.hwnd()).Control(1043)->items;
            // Turns a name into its place in the list read above. An ASSERT that fails in here
            // leaves only the lambda, not the test.
            auto pick = [&](const std::u16string& name) {
                const auto at = std::find(names.begin(), names.end(), name);
                ASSERT_NE(at, names.end());
                ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(page, 1043), static_cast<int>(at - names.begin())));
            };
            pick(u"Nowhere");
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes.back().rfind(u"The selected brand can not be accessed. Possible reasons", 0), 0u);
            // A choice that failed must leave both stored values, the address and the brand name,
            // as they were.
            EXPECT_EQ(user(u"url"), open);
            EXPECT_EQ(user(u"Brand"), u"Open");
            // A policy the district serves that the session cannot apply: its reader template is empty.
            auto serveOpen = [](const std::string& policy) {
                DistrictServer().UpdateDistrict(*DistrictServer().Find("open.test"),
                                                [&](krdistrict::DistrictSettings& s) { s.policy = policy; });
            };
            serveOpen("<clientPolicy version=\"2\"><qlrTemplate></qlrTemplate></clientPolicy>");
            pick(u"Blank");
            // The good policy is put back before the checks: a failed ASSERT returns at once, and
            // the district is shared by the tests of the suite.
            serveOpen("<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>");
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_EQ(
                boxes.back().rfind(u"The selected brand can not be accessed because the brand name is invalid", 0), 0u);
            EXPECT_EQ(user(u"url"), open);
            EXPECT_EQ(user(u"Brand"), u"Open");
            pick(u"Open");
            EXPECT_EQ(boxes.size(), 2u);
            EXPECT_EQ(user(u"Brand"), u"Open");

            // The reset: the filer re-registered, the policy read again, the cached district gone.
            const fs::path filer = root().path() / "KrFiler2";
            // A script with only its first line does nothing and would exit with 0; the permission
            // makes it a program that can be started.
            std::ofstream(filer) << "#!/bin/sh\n";
            fs::permissions(filer, fs::perms::owner_all);
            KrBase::SetMachineRegistryString(krmanager::kOrvantaKey, u"filer2Path",
                                             KrBase::WStringFromUTF8(filer.string()));
            const fs::path store = fs::path(KrBase::UTF8StringFromW(KrBase::GetAppDataFolder())) / "Orvanta" / "Store";
            fs::create_directories(store / "params");
            std::ofstream(store / "currentdistrict") << "d";
            // With the old value deleted, a nonzero one found after the reset can only have been
            // written by it.
            KrBase::DeleteUserRegistryValue(krmanager::kClientPolicyKey, u"lastUpdated");
            std::atomic<bool> stop{false};
            // Moves the platform's clock on while PressId holds this thread, so waits measured by
            // that clock pass quickly. The flag is atomic because both threads use it.
            std::thread clock([&] {
                while (!stop) {
                    platform::AdvanceClock(1000);
                    Sleep(2);
                }
            });
            sheet.ShowPage(sheet.support, false);
            // The page was switched, so the earlier handle still names the brands page.
            page = CurrentPage(sheet.hwnd());
            ASSERT_TRUE(platform::ui::PressId(page, 1029));
            ASSERT_EQ(boxes.size(), 3u);
            EXPECT_EQ(boxes.back(), u"Successfully reset the Orvanta encryption client.");
            const DWORD updated = KrBase::GetUserRegistryDword(krmanager::kClientPolicyKey, u"lastUpdated", 0);
            EXPECT_NE(updated, 0u);
            // CTimeText ends in a line feed, and the control is expected to show it as well.
            EXPECT_EQ(platform::ui::Snapshot(sheet.hwnd()).Control(1036)->text,
                      KrBase::WStringFromA(krmanager::CTimeText(updated)));
            EXPECT_FALSE(fs::exists(store / "currentdistrict"));
            EXPECT_FALSE(fs::exists(store / "params"));

            // A policy that cannot be had: string 170, and the cached district stays.
            fs::create_directories(store / "params");
            // The address is changed in the registry and not through the brands page, as the reset
            // reads the policy from the stored address.
            KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"url", u"https://keys.nowhere.test/v1/policy");
            ASSERT_TRUE(platform::ui::PressId(page, 1029));
            ASSERT_EQ(boxes.size(), 4u);
            EXPECT_EQ(boxes.back().rfind(u"The specified client policy can not be accessed. Possible reasons", 0), 0u);
            EXPECT_TRUE(fs::exists(store / "params"));
            // One that cannot be applied: string 171.
            KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"url", open);
            // The address is good again, so only the empty template can make this reset fail, and
            // the text of the box must differ from the one before.
            serveOpen("<clientPolicy version=\"2\"><qlrTemplate></qlrTemplate></clientPolicy>");
            ASSERT_TRUE(platform::ui::PressId(page, 1029));
            serveOpen("<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>");
            stop = true;
            clock.join();
            ASSERT_EQ(boxes.size(), 5u);
            EXPECT_EQ(
                boxes.back().rfind(u"The specified client policy can not be accessed because the client policy", 0),
                0u);
            EXPECT_TRUE(fs::exists(store / "params"));
        }
        // The order matters: the sheet is gone with its block, the manager drops its reference,
        // the session ends, and the plugin is released before CoUninitialize.
        krmanager::SetSession(nullptr);
        plugin->EndSession();
    }
    CoUninitialize();
    platform::ResetClock();
}

// The SafeList page over the mail server's own safe list.
TEST_F(ManagerDistrictTest, TheSafeListPageOverTheMailServersList)
{
    std::vector<std::u16string> boxes;
    driver->Rule(Match::MessageBox(), [&](const WindowView& v) {
        boxes.push_back(v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u"");
        // Says Yes where a box asks a question and OK where it only tells something, so one rule
        // serves both adding and removing.
        platform::ui::PressId(v.hwnd, v.Control(IDYES) ? IDYES : IDOK);
    });
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        krmanager::CMainSheet sheet(nullptr);
        // The index must be valid before it is passed to ShowPage.
        ASSERT_GE(sheet.safeList, 0);
        sheet.ShowPage(sheet.safeList, false);
        HWND page = CurrentPage(sheet.hwnd());
        // One text with two addresses parted by a semicolon must become two entries: two rows, a
        // count of 2 in the caption, and the remove button 1064 enabled.
        ASSERT_TRUE(platform::ui::SetText(GetDlgItem(page, 1059), u"carol@x.test; dave@x.test"));
        ASSERT_TRUE(platform::ui::PressId(page, 1060));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], u"Entries added successfully.");
        auto view = platform::ui::Snapshot(sheet.hwnd());
        EXPECT_EQ(view.Control(1066)->items.size(), 2u);
        EXPECT_EQ(view.Control(1065)->text, u"SafeList Entries (2)");
        EXPECT_TRUE(view.Control(1064)->enabled);

        // What the list refuses comes back in the error dialog.
        std::u16string header, refused;
        // The answer is queued before the button is pressed, because the error dialog opens and
        // closes inside that PressId; both texts are filled in when it returns.
        driver->Queue(Match::Template(188), [&](const WindowView& d) {
            header = d.Control(1068)->text;
            refused = d.Control(1067)->text;
            platform::ui::PressId(d.hwnd, IDOK);
        });
        ASSERT_TRUE(platform::ui::SetText(GetDlgItem(page, 1059), u"not an address"));
        ASSERT_TRUE(platform::ui::PressId(page, 1060));
        EXPECT_EQ(header, u"The following SafeList email addresses are not valid:");
        EXPECT_NE(refused.find(u"not an address"), std::u16string::npos);

        // Empties the whole list. With no entry left, the count falls to 0 and the button disables
        // itself.
        ASSERT_TRUE(platform::ui::PressId(page, 1064));
        view = platform::ui::Snapshot(sheet.hwnd());
        EXPECT_TRUE(view.Control(1066)->items.empty());
        EXPECT_EQ(view.Control(1065)->text, u"SafeList Entries (0)");
        EXPECT_FALSE(view.Control(1064)->enabled);
    }
    CoUninitialize();
}

}  // namespace
