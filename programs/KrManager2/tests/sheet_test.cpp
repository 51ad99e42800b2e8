// The main sheet: its pages by configuration, the Identities page with its rows and buttons, the
// brand choice, the Options page with the password dialogs, and the About page.
#include <gtest/gtest.h>

#include "../ManagerWindows.h"
#include "baselib/KrBase.h"
#include "manager_fixture.h"

namespace {

using mgrtest::TheScript;
using platform::ui::Match;
using platform::ui::WindowView;

// Puts a RecordingPlugin in place as the manager's session, so that the pages show what
// TheScript() holds and the calls they make can be read back from it. A test fills the script and
// the registry first, then calls Open, then works the controls by id.
class SheetTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        platform::com::ComPtr<IPlugin> plugin;
        ASSERT_TRUE(SUCCEEDED(
            mgrtest::RecordingPlugin::CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin))));
        // The session is set before a sheet is built, because the pages take their identities,
        // policy and password state from it.
        krmanager::SetSession(plugin);
    }
    void TearDown() override
    {
        // As the sheet's windows rest on the fixture, they are destroyed before the base tears
        // down.
        sheet.reset();
        ManagerTest::TearDown();
    }
    // The sheet shown on `page` (an index the sheet recorded).
    HWND Open(int krmanager::CMainSheet::*page)
    {
        // The new sheet is built before the assignment destroys the one of an earlier Open, so for
        // a moment both exist.
        sheet = std::make_unique<krmanager::CMainSheet>(nullptr);
        // The page is given as a pointer to member because its index is known only after the
        // constructor has decided which pages to add.
        sheet->ShowPage((*sheet).*page, false);
        return sheet->hwnd();
    }
    // The page is asked for anew on each call, since GetDlgItem needs the window that holds the
    // controls directly and the sheet's frame does not.
    HWND Page() const { return reinterpret_cast<HWND>(SendMessageW(sheet->hwnd(), PSM_GETCURRENTPAGEHWND, 0, 0)); }
    WindowView View() const { return platform::ui::Snapshot(sheet->hwnd()); }
    bool Press(int id) { return platform::ui::PressId(Page(), id); }
    // Picks the calls that start with the prefix, in the order they were made; rfind with position
    // 0 looks at the start of the text alone. Comparing the whole result also catches a call made
    // twice.
    std::vector<std::string> Calls(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& c : TheScript().calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    std::unique_ptr<krmanager::CMainSheet> sheet;
};

// The limits are checked on both sides: 299 seconds still count as having no key, 300 as less than
// a day. Whole days are rounded down, so 200000 seconds, used in later tests, read as 2 days. A
// negative time is unknown, not expired.
TEST_F(SheetTest, OfflineStatusBySecondsLeft)
{
    const std::pair<std::int64_t, std::u16string> rows[] = {{-1, u"Unknown"},
                                                            {0, u"Need key"},
                                                            {299, u"Need key"},
                                                            {300, u"<1 day remaining"},
                                                            {86399, u"<1 day remaining"},
                                                            {86400, u"1 day remaining"},
                                                            {172800, u"2 days remaining"}};
    for (const auto& [seconds, text] : rows) EXPECT_EQ(krmanager::OfflineStatusText(seconds), text) << seconds;
}

// An absent page has the index -1 and the pages after it move up: without brands the safe list is
// page 1 instead of 2. An options value of 0 hides that page just as a missing value does.
TEST_F(SheetTest, PagesAreAddedByConfigurationAndTheIndicesMove)
{
    struct Row {
        bool brands;
        int optionsTab;   // -1: value missing
        int expected[6];  // identities, brands, safe list, options, support, about
    };
    const Row rows[] = {
        {false, -1, {0, -1, 1, -1, 2, 3}},
        {true, 1, {0, 1, 2, 3, 4, 5}},
        {true, 0, {0, 1, 2, -1, 3, 4}},
        {false, 1, {0, -1, 1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        // Both keys are deleted for each row, or the brand and the options value of the row before
        // would still count. Row four, for example, expects no brands page after two rows that had
        // one.
        KrBase::DeleteMachineRegistryKeyTree(u"Software\\Orvanta", u"ClientPolicy");
        if (row.brands) KrBase::SetMachineRegistryString(krmanager::kBrandsKey, u"Alpha", u"https://alpha.test/policy");
        KrBase::DeleteMachineRegistryKeyTree(u"Software\\Orvanta", u"KrManager2");
        if (row.optionsTab >= 0)
            KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"EnableOptionsTab",
                                            static_cast<DWORD>(row.optionsTab));
        // The pages are settled in the constructor, so each row needs a sheet of its own, built
        // after its registry values are written.
        krmanager::CMainSheet s(nullptr);
        const int got[6] = {s.identities, s.brands, s.safeList, s.options, s.support, s.about};
        EXPECT_EQ(std::vector<int>(got, got + 6), std::vector<int>(row.expected, row.expected + 6));
    }
}

TEST_F(SheetTest, IdentitiesListEveryEnrolmentAndTheButtonsFollowTheSelection)
{
    // The data covers the special cases of the list: an enrolment with a display name, an identity
    // without a name, which gets no row, and one whose time cannot be read. The last has 0
    // seconds, so it would read "Need key" if the failure were ignored.
    TheScript().identities = {
        {u"alice@x.test",
         {{u"d1.test", u"", true, 200000, false, false}, {u"d2.test", u"District Two", false, 299, false, true}}},
        {u"", {{u"hidden.test", u"", false, 0, false, false}}},
        {u"carol@x.test", {{u"d3.test", u"", false, 0, true, false}}},
    };
    TheScript().downloadKeysSucceeds = false;
    Open(&krmanager::CMainSheet::identities);
    auto v = View();
    ASSERT_NE(v.Control(1019), nullptr);
    // A row is made per enrolment, not per identity, with tabs between name, default mark and
    // offline status. The display name takes the district's place where there is one.
    EXPECT_EQ(v.Control(1019)->items, (std::vector<std::u16string>{u"alice@x.test | d1.test\tYes\t2 days remaining",
                                                                   u"alice@x.test | District Two\t\tNeed key",
                                                                   u"carol@x.test | d3.test\t\tUnknown"}));
    // These three buttons act on the selected row and stay disabled without one; adding an
    // identity needs no selection.
    EXPECT_FALSE(v.Control(1048)->enabled || v.Control(1049)->enabled || v.Control(1006)->enabled);
    EXPECT_TRUE(v.Control(1004)->enabled);

    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1019), 0));
    v = View();
    EXPECT_TRUE(v.Control(1006)->enabled);
    EXPECT_FALSE(v.Control(1048)->enabled);  // already the default
    EXPECT_FALSE(v.Control(1049)->enabled);  // keys cannot be had now

    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1019), 1));
    v = View();
    EXPECT_TRUE(v.Control(1048)->enabled && v.Control(1049)->enabled && v.Control(1006)->enabled);
    EXPECT_TRUE(Press(1048));
    // The session is given the district itself, d2.test, although the row shows "District Two".
    EXPECT_EQ(Calls("Default"), std::vector<std::string>{"Default alice@x.test d2.test"});

    // The row is picked again before each press, because an action may refill the list and the
    // selection is then gone.
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1019), 1));
    EXPECT_TRUE(Press(1049));
    EXPECT_EQ(Calls("DownloadKeys"), std::vector<std::string>{"DownloadKeys alice@x.test d2.test"});
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes().back(), u"Error downloading key.");

    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1019), 1));
    // Answering No must stop before the session is asked, so no Delete call may have been
    // recorded. The same steps with Yes then give exactly one.
    AnswerBox(IDNO);
    EXPECT_TRUE(Press(1006));
    EXPECT_TRUE(Calls("Delete").empty());
    EXPECT_EQ(Boxes().back(), u"Do you really want to remove this identity?");
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1019), 1));
    AnswerBox(IDYES);
    EXPECT_TRUE(Press(1006));
    EXPECT_EQ(Calls("Delete"), std::vector<std::string>{"Delete alice@x.test d2.test"});
    EXPECT_FALSE(View().Control(1006)->enabled);  // the list was refilled without a selection
}

// Starts from a user who has chosen Beta while the machine offers Alpha and Beta, so a failed
// change has a stored brand and address to return to.
class BrandsTest : public SheetTest {
protected:
    void SetUp() override
    {
        SheetTest::SetUp();
        KrBase::SetMachineRegistryString(krmanager::kBrandsKey, u"Alpha", u"https://alpha.test/policy");
        KrBase::SetMachineRegistryString(krmanager::kBrandsKey, u"Beta", u"https://beta.test/policy");
        KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"Brand", u"Beta");
        KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"url", u"https://beta.test/policy");
        // Runs inside DownloadPolicy and notes the address stored at that moment. This makes the
        // value in mid-change visible, which a failed change has already put back by the time the
        // press returns.
        TheScript().onDownloadPolicy = [this] { urlAtDownload = UserValue(u"url"); };
    }
    static std::u16string UserValue(const char16_t* name)
    {
        return KrBase::GetUserRegistryString(krmanager::kClientPolicyKey, name, 512);
    }
    std::u16string urlAtDownload;
};

TEST_F(BrandsTest, AChosenBrandIsKeptOnlyWhenItsPolicyCanBeHadAndApplied)
{
    Open(&krmanager::CMainSheet::brands);
    auto v = View();
    EXPECT_EQ(v.Control(1052)->check, BST_CHECKED);
    // Alpha is item 0 and Beta item 1, so the stored Beta is preselected and picking item 0 below
    // is a real change.
    EXPECT_EQ(v.Control(1043)->selected, std::vector<int>{1});
    EXPECT_TRUE(v.Control(1043)->enabled);

    struct Row {
        bool download, update;
        std::u16string box;
        std::u16string brand, url;
    };
    // The two failing rows come first because they leave Beta stored, from where Alpha can be
    // picked again. A failed update after a good download must be undone just like a failed
    // download.
    const Row rows[] = {
        {false, true, u"The selected brand can not be accessed. Possible reasons include:", u"Beta",
         u"https://beta.test/policy"},
        {true, false,
         u"The selected brand can not be accessed because the brand name is invalid. If the problem persists then "
         u"please contact your system administrator.",
         u"Beta", u"https://beta.test/policy"},
        {true, true, u"", u"Alpha", u"https://alpha.test/policy"},
    };
    for (const Row& row : rows) {
        TheScript().downloadPolicySucceeds = row.download;
        TheScript().updatePolicySucceeds = row.update;
        const std::size_t boxes = Boxes().size();
        ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1043), 0));
        // The new address has to be stored before the download, since the policy is fetched with
        // what the registry holds. That is why a failure has something to restore.
        EXPECT_EQ(urlAtDownload, u"https://alpha.test/policy");
        if (row.box.empty()) {
            EXPECT_EQ(Boxes().size(), boxes);
        } else {
            ASSERT_EQ(Boxes().size(), boxes + 1);
            EXPECT_EQ(Boxes().back().substr(0, row.box.size()), row.box);
        }
        EXPECT_EQ(UserValue(u"Brand"), row.brand);
        EXPECT_EQ(UserValue(u"url"), row.url);
    }
}

TEST_F(BrandsTest, TheAdministratorsBrandWhileOfflineRestoresTheUrlAndKeepsTheBrand)
{
    Open(&krmanager::CMainSheet::brands);
    TheScript().downloadPolicySucceeds = false;
    // Button 1051 is the administrator's brand and 1052 the user's own choice. The administrator's
    // brand is tried with an empty address; when the download fails, the address returns, the
    // brand name stays and the choice jumps back to 1052.
    ASSERT_TRUE(Press(1051));
    EXPECT_EQ(urlAtDownload, u"");
    EXPECT_EQ(UserValue(u"url"), u"https://beta.test/policy");
    EXPECT_EQ(UserValue(u"Brand"), u"Beta");
    EXPECT_EQ(View().Control(1052)->check, BST_CHECKED);
    // With the download working, the same press clears both values, and the combo is disabled
    // because there is no brand left to choose in it.
    TheScript().downloadPolicySucceeds = true;
    ASSERT_TRUE(Press(1051));
    EXPECT_EQ(UserValue(u"url"), u"");
    EXPECT_EQ(UserValue(u"Brand"), u"");
    EXPECT_FALSE(View().Control(1043)->enabled);
}

TEST_F(BrandsTest, ABrandNoLongerOfferedLeavesTheComboButChecksChooseABrand)
{
    // This replaces the Beta of SetUp with a name the machine does not offer. A stored name still
    // counts as a chosen brand, but no item is selected in its stead.
    KrBase::SetUserRegistryString(krmanager::kClientPolicyKey, u"Brand", u"Gone");
    Open(&krmanager::CMainSheet::brands);
    auto v = View();
    EXPECT_EQ(v.Control(1052)->check, BST_CHECKED);
    EXPECT_TRUE(v.Control(1043)->selected.empty());
}

// A person on a terminal, who reaches no notification area.
class TerminalPersonDriver final : public platform::ui::ScriptedDriver {
public:
    // A driver that answers false here makes the manager wait for the browser's sign-in and report
    // its outcome over the sheet.
    bool ReachesNotificationArea() const override { return false; }
};

// Add Identity on a terminal: the sign-in in the browser is waited for, and one that added no
// identity is told over the sheet, with Retry and Cancel, never a list come back empty unsaid.
TEST_F(SheetTest, AddIdentityTellsASignInThatAddedNoIdentity)
{
    // This driver replaces the fixture's own, so the rule below has to deal with the wizard as
    // well as the message box. A window it leaves unanswered fails the test.
    auto terminal = std::make_shared<TerminalPersonDriver>();
    terminal->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
    platform::ui::SetDriver(terminal);
    // With the journal off, launches are really carried out. The open command is therefore set to
    // /bin/false, which ends at once and shows nothing.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    KrBase::SetUserRegistryString(u"Software\\Classes\\http\\shell\\open\\command", u"", u"/bin/false \"%1\"");
    // The enrolment does not finish by itself but hands back an address where the sign-in is to be
    // completed.
    TheScript().enrollResult = ENROLL_RESULT_PENDING_AUTH;
    TheScript().enrollUrl = u"https://sign.test/form?id=1";
    Open(&krmanager::CMainSheet::identities);
    std::vector<std::u16string> told;
    HWND owner = nullptr;
    // The wizard and the message box share one caption, so a single rule serves both and tells
    // them apart by the messageBox flag. Being a rule and not a queued answer, it can act on
    // several windows and steps.
    terminal->Rule(Match::Caption(u"Orvanta Encryption Manager"), [&](const WindowView& v) {
        if (v.messageBox) {
            told.push_back(v.Control(MESSAGEBOX_TEXT_ID) ? v.Control(MESSAGEBOX_TEXT_ID)->text : u"");
            // The owner is noted before Cancel is pressed, as the box is gone afterwards. Cancel
            // rather than Retry ends the attempt, so exactly one box is expected.
            owner = v.owner;
            platform::ui::PressId(v.hwnd, IDCANCEL);
            return;
        }
        // The wizard's step is recognised by which control is visible, not by counting the calls
        // of the rule.
        auto visible = [&](int id) { return v.Control(id) && v.Control(id)->visible; };
        if (visible(1037)) {
            // The way through is Next on the page with 1037, an address typed into 1030 followed
            // by Next, and Finish on the page with 1042. The address is typed only while 1030 is
            // empty, so a further call on the same page does nothing.
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (visible(1030) && v.Control(1030)->text.empty()) {
            platform::ui::SetText(
                GetDlgItem(reinterpret_cast<HWND>(SendMessageW(v.hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)), 1030),
                u"bob@x.test");
            platform::ui::PressId(v.hwnd, ID_WIZNEXT);
        } else if (visible(1042)) {
            platform::ui::PressId(v.hwnd, ID_WIZFINISH);
        }
    });
    EXPECT_TRUE(Press(1004));
    // The setting is cleared before the assertions, since a failed ASSERT would leave the test
    // with the mode still changed.
    platform::ClearLaunchJournalModeSetting();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(u"No identity was added: the key server did not accept the sign-in", 0), 0u);
    // The box must belong to the sheet, not to the wizard.
    EXPECT_EQ(owner, sheet->hwnd());
}

TEST_F(SheetTest, OptionsWriteAtOnceAndFollowThePassword)
{
    // Without this value the sheet has no options page and its index would be -1, so it is written
    // before Open.
    KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"EnableOptionsTab", 1);
    // The stored mode is the item's index plus one: 2 selects item 1, "Store Decrypted", and
    // picking item 0 below stores 1.
    KrBase::SetUserRegistryDword(krmanager::kUserKey, u"MessageStorageMode", 2);
    Open(&krmanager::CMainSheet::options);
    auto v = View();
    EXPECT_EQ(v.Control(1009)->text, u"Set Password");
    // Removing the password (1010) and caching it (1071) make sense only once there is one, so
    // both are disabled until it is set.
    EXPECT_FALSE(v.Control(1010)->enabled || v.Control(1071)->enabled);
    EXPECT_EQ(v.Control(1074)->items,
              (std::vector<std::u16string>{u"Store Encrypted (Recommended)", u"Store Decrypted"}));
    EXPECT_EQ(v.Control(1074)->selected, std::vector<int>{1});
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1074), 0));
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"MessageStorageMode", 0), 1u);

    // OK stays disabled until both fields are filled. The view d was taken before the typing, so
    // the state after the first field is read from a fresh snapshot.
    driver->Queue(Match::Template(174), [](const WindowView& d) {
        EXPECT_FALSE(d.Control(IDOK)->enabled);
        platform::ui::SetText(GetDlgItem(d.hwnd, 1017), u"Secret1");
        EXPECT_FALSE(platform::ui::Snapshot(d.hwnd).Control(IDOK)->enabled);
        platform::ui::SetText(GetDlgItem(d.hwnd, 1018), u"Secret1");
        platform::ui::PressId(d.hwnd, IDOK);
    });
    ASSERT_TRUE(Press(1009));
    // A first password is sent with an empty old one.
    EXPECT_EQ(Calls("SetPassword"), std::vector<std::string>{"SetPassword '' 'Secret1'"});
    EXPECT_EQ(Boxes().back(), u"Successfully set the password.");
    // The open page follows the change without being shown again: the button's text and the two
    // controls are already up to date.
    v = View();
    EXPECT_EQ(v.Control(1009)->text, u"Change Password");
    EXPECT_TRUE(v.Control(1010)->enabled && v.Control(1071)->enabled);
    ASSERT_TRUE(Press(1071));
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"PasswordCache", 0), 1u);
}

// A default the session could not write is said, and the list still marks the one stored.
TEST_F(SheetTest, MakeDefaultThatCannotBeWrittenIsToldAndTheStoredDefaultShown)
{
    TheScript().identities = {
        {u"alice@x.test", {{u"d1.test", u"", true, 200000, false, false}, {u"d2.test", u"", false, 0, false, false}}}};
    // The session records the request but answers with a failure, so the test can tell a refused
    // change from one that was never asked for.
    TheScript().selectDefaultResult = E_FAIL;
    Open(&krmanager::CMainSheet::identities);
    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1019), 1));
    EXPECT_TRUE(Press(1048));
    EXPECT_EQ(Calls("Default"), std::vector<std::string>{"Default alice@x.test d2.test"});
    const std::vector<std::u16string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes.back().find(u"default identity could not be changed"), std::u16string::npos)
        << mgrtest::U8(boxes.back());
    // The mark stays with d1.test, so the list shows what the session holds and not the row that
    // was picked.
    EXPECT_EQ(View().Control(1019)->items,
              (std::vector<std::u16string>{u"alice@x.test | d1.test\tYes\t2 days remaining",
                                           u"alice@x.test | d2.test\t\tNeed key"}));
}

// The password-cache switch and the storage mode that cannot be saved (the settings held by a
// program stopped while it writes them) are told, and shown as stored.
TEST_F(SheetTest, OptionsThatCannotBeSavedAreToldAndShownAsStored)
{
    KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"EnableOptionsTab", 1);
    KrBase::SetUserRegistryDword(krmanager::kUserKey, u"MessageStorageMode", 2);
    // A password has to be set, or the cache switch would be disabled and could not be pressed.
    TheScript().passwordSet = 1;
    Open(&krmanager::CMainSheet::options);
    ASSERT_EQ(View().Control(1071)->check, BST_UNCHECKED);
    {
        // The holder lives in this block so that its end frees the registry before the checks and
        // the second press below. Both changes are tried while it holds, which gives the two
        // boxes.
        mgrtest::StoppedRegistryWriter holder;
        ASSERT_TRUE(holder.Held());
        ASSERT_TRUE(Press(1071));
        ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1074), 0));
    }
    const std::vector<std::u16string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) EXPECT_NE(box.find(u"could not be saved"), std::u16string::npos) << mgrtest::U8(box);
    const auto v = View();
    EXPECT_EQ(v.Control(1071)->check, BST_UNCHECKED);
    EXPECT_EQ(v.Control(1074)->selected, std::vector<int>{1});
    // No cache value existed before, so the default of 7 proves that the failed press left none
    // behind.
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"PasswordCache", 7), 7u);
    // Once the registry is free, the same press is saved, so the failure has left the switch
    // usable.
    ASSERT_TRUE(Press(1071));
    EXPECT_EQ(KrBase::GetUserRegistryDword(krmanager::kUserKey, u"PasswordCache", 7), 1u);
}

TEST_F(SheetTest, PasswordOutcomesDecideMessageAndCall)
{
    using krmanager::ChangePasswordOutcome;
    using krmanager::SetPasswordOutcome;
    // A blank new password is reported as blank even though both fields match. A blank
    // confirmation alone is a mismatch, and the comparison heeds upper and lower case.
    EXPECT_EQ(SetPasswordOutcome(u"", u""), krmanager::kNewBlank);
    EXPECT_EQ(SetPasswordOutcome(u"abc", u"ABC"), krmanager::kMismatch);
    EXPECT_EQ(SetPasswordOutcome(u"abc", u""), krmanager::kMismatch);
    EXPECT_EQ(SetPasswordOutcome(u"abc", u"abc"), krmanager::kValid);
    // The old password is checked for being blank ahead of the rest. A new password equal to the
    // old is refused even when its confirmation matches.
    EXPECT_EQ(ChangePasswordOutcome(u"", u"n", u"n"), krmanager::kOldBlank);
    EXPECT_EQ(ChangePasswordOutcome(u"o", u"", u""), krmanager::kNewBlank);
    EXPECT_EQ(ChangePasswordOutcome(u"o", u"n", u"N"), krmanager::kMismatch);
    EXPECT_EQ(ChangePasswordOutcome(u"o", u"o", u"o"), krmanager::kSameAsOld);
    EXPECT_EQ(ChangePasswordOutcome(u"o", u"n", u"n"), krmanager::kValid);

    KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"EnableOptionsTab", 1);
    TheScript().passwordSet = 1;
    Open(&krmanager::CMainSheet::options);
    struct Row {
        std::u16string old, fresh, confirm;
        int button;
        std::u16string box;  // empty: none
        std::string call;    // empty: none
    };
    // The refused and the cancelled rows must not reach the session. The row that changes the
    // password comes last, so the others all start from the same state.
    const Row rows[] = {
        {u"old", u"old", u"old", IDOK, u"Old password and the New password cannot be same. Please try again.", ""},
        {u"old", u"new", u"New", IDOK, u"The passwords you entered do not match. Please try again.", ""},
        {u"old", u"new", u"new", IDCANCEL, u"", ""},
        {u"old", u"new", u"new", IDOK, u"Successfully changed the password.", "SetPassword 'old' 'new'"},
    };
    for (const Row& row : rows) {
        // The calls are cleared for each row, so the comparison below sees what this row alone has
        // caused.
        TheScript().calls.clear();
        const std::size_t boxes = Boxes().size();
        // The handler refers to the row by reference, which is fine because it runs inside the
        // press below, while the row still exists.
        driver->Queue(Match::Template(15017), [&](const WindowView& d) {
            platform::ui::SetText(GetDlgItem(d.hwnd, 1016), row.old);
            platform::ui::SetText(GetDlgItem(d.hwnd, 1017), row.fresh);
            platform::ui::SetText(GetDlgItem(d.hwnd, 1018), row.confirm);
            platform::ui::PressId(d.hwnd, row.button);
        });
        ASSERT_TRUE(Press(1009));
        EXPECT_EQ(Calls("SetPassword"),
                  row.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call});
        if (row.box.empty()) {
            EXPECT_EQ(Boxes().size(), boxes);
        } else {
            ASSERT_EQ(Boxes().size(), boxes + 1);
            EXPECT_EQ(Boxes().back(), row.box);
        }
    }

    // Removing with all keys needs no password.
    TheScript().calls.clear();
    // Choosing 1014 enables OK and disables the old password's field, since this way of removal
    // does without it.
    driver->Queue(Match::Template(175), [](const WindowView& d) {
        EXPECT_FALSE(d.Control(IDOK)->enabled);
        platform::ui::Press(GetDlgItem(d.hwnd, 1014));
        // A new snapshot is needed here, as d still shows the dialog before 1014 was chosen.
        const auto after = platform::ui::Snapshot(d.hwnd);
        EXPECT_TRUE(after.Control(IDOK)->enabled);
        EXPECT_FALSE(after.Control(1016)->enabled);
        platform::ui::PressId(d.hwnd, IDOK);
    });
    // Deleting the keys is confirmed in a message box, whose answer has to be set before the
    // press.
    AnswerBox(IDYES);
    ASSERT_TRUE(Press(1010));
    // An empty new password stands for removal, and the old one is empty too, although a password
    // was set.
    EXPECT_EQ(Calls("SetPassword"), std::vector<std::string>{"SetPassword '' ''"});
    EXPECT_EQ(Boxes().back(), u"Successfully removed password and deleted keys.");
    EXPECT_EQ(View().Control(1009)->text, u"Set Password");
}

TEST_F(SheetTest, SettingAPasswordAsksFirstWhenThePolicyPrefetchesKeys)
{
    KrBase::SetMachineRegistryDword(krmanager::kMachineKey, u"EnableOptionsTab", 1);
    TheScript().prefetch = true;
    Open(&krmanager::CMainSheet::options);
    // Answering No to the warning must end the action before the password dialog opens, so no
    // handler is queued for one.
    AnswerBox(IDNO);
    ASSERT_TRUE(Press(1009));  // no dialog follows: an unexpected one would be unanswered
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].substr(0, 40), u"If password is set, the Orvanta Encrypti");
    EXPECT_TRUE(Calls("SetPassword").empty());
}

TEST_F(SheetTest, AboutLinesFollowTheInstalledComponents)
{
    struct Row {
        DWORD file, reader, outlook, express;
        std::u16string fileLine, mailLine;
    };
    // The reader's name is shown when the reader is installed without the full product. With both,
    // or with neither as in row three, the full name stands. Either mail component alone is enough
    // for the mail line.
    const Row rows[] = {
        {0, 1, 0, 0, u"Orvanta Leafvane Reader", u""},
        {1, 1, 1, 0, u"Orvanta Leafvane", u"Orvanta Postvane"},
        {0, 0, 0, 1, u"Orvanta Leafvane", u"Orvanta Postvane"},
    };
    for (const Row& row : rows) {
        // All four values are written for each row, zeros included, so nothing of the previous row
        // remains.
        KrBase::SetMachineRegistryDword(krmanager::kInstalledKey, u"LeafvaneFeature", row.file);
        KrBase::SetMachineRegistryDword(krmanager::kInstalledKey, u"LeafvaneReaderFeature", row.reader);
        KrBase::SetMachineRegistryDword(krmanager::kInstalledKey, u"PostvaneOLFeature", row.outlook);
        KrBase::SetMachineRegistryDword(krmanager::kInstalledKey, u"PostvaneOEFeature", row.express);
        // Open builds a new sheet for each row, after the values are written, so the page shows
        // this row's components.
        Open(&krmanager::CMainSheet::about);
        const auto v = View();
        EXPECT_EQ(v.Control(16006)->text, u"Version v4.6.3 (4.6.3.1)");
        EXPECT_EQ(v.Control(1055)->text, row.fileLine);
        EXPECT_EQ(v.Control(1054)->text, row.mailLine);
    }
}

}  // namespace
