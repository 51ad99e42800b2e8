// The address picker over the mail store stand-in's address book: what the "Select Names" wells
// end with (kept, added, removed, cancelled) comes back as Internet addresses per well, entries
// without one by display name, and no mail-system object or session outlives a picker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "doccom/WPXAddressPicker.h"
#include "platform/core_testroot_gtest.h"
#include "platform/mapi_testing.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

namespace mail = platform::mail;
using mail::Property;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using Lists = WPXAddressPicker::Result;

constexpr char kProfile[] = "Outlook";
constexpr char16_t kCaption[] = u"Select Names: Address Book";

// The test's book: an SMTP user, a directory user whose Internet address is only in its own
// entry, and a fax entry with no Internet address at all.
mail::AddressBookData Book()
{
    mail::AddressBookData book;
    book.hierarchy = {{Property::Long(0x3900, DT_GLOBAL), Property::Binary(0x0FFF, "global list")}};
    book.mailUsers = {
        {"alice",
         {Property::Unicode(0x3001, u"Alice"), Property::Unicode(0x3002, u"SMTP"),
          Property::Unicode(0x3003, u"alice@example.test")}},
        {"erin",
         {Property::Unicode(0x3001, u"Erin"), Property::Unicode(0x3002, u"EX"),
          Property::Unicode(0x3003, u"/o=Example/cn=erin"), Property::Unicode(0x39FE, u"erin@example.test")}},
        {"fax",
         {Property::Unicode(0x3001, u"Front Desk"), Property::Unicode(0x3002, u"FAX"),
          Property::Unicode(0x3003, u"+1 555 0100")}},
    };
    return book;
}

enum Book { kAlice, kErin, kFax };

class AddressPickerTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        live_ = mail::LiveObjects();
        initializations_ = mail::MapiInitializations();
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver_);
        ASSERT_EQ(mail::CreateProfile(kProfile, {}, true), S_OK);
    }
    void TearDown() override
    {
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    // Nothing of the mail system is left behind.
    void ExpectAllReleased(const std::string& what)
    {
        EXPECT_EQ(mail::LiveObjects(), live_) << what;
        EXPECT_EQ(mail::OpenSessions(), 0) << what;
        EXPECT_EQ(mail::MapiInitializations(), initializations_) << what;
    }
    // Adds the book's entry to a well.
    static ScriptedDriver::Action Add(int entry, int well)
    {
        return ScriptedDriver::Steps({ScriptedDriver::Pick(mail::kSelectNamesBookList, entry),
                                      ScriptedDriver::PressButton(mail::SelectNamesAddButton(well))});
    }
    static ScriptedDriver::Action Remove(int well, int row)
    {
        return ScriptedDriver::Steps({ScriptedDriver::Pick(mail::SelectNamesWellList(well), row),
                                      ScriptedDriver::PressButton(mail::SelectNamesRemoveButton(well))});
    }

    std::shared_ptr<ScriptedDriver> driver_;
    long live_ = 0;
    long initializations_ = 0;
};

TEST_F(AddressPickerTest, WellsGiveTheirInternetAddressesSortedWithoutRepeats)
{
    mail::SetProfileAddressBook(kProfile, Book());
    const std::vector<WPXAddressPicker::Well> wells = {
        {u"Owner", {u"zed@example.test", u"bob@example.test", u"zed@example.test"}},
        {u"Editor", {}},
        {u"Viewer", {u"Carol@example.test"}},
    };
    struct Case {
        const char* what;
        std::vector<ScriptedDriver::Action> steps;
        Lists expected;
        std::list<std::u16string> unresolved;
    } cases[] = {
        {"kept",
         {ScriptedDriver::PressButton(IDOK)},
         {{u"bob@example.test", u"zed@example.test"}, {}, {u"Carol@example.test"}},
         {}},
        {"cancelled: the pre-filled list stays",
         {ScriptedDriver::PressButton(IDCANCEL)},
         {{u"bob@example.test", u"zed@example.test"}, {}, {u"Carol@example.test"}},
         {}},
        {"added, twice, unresolvable, removed",
         {Add(kAlice, 1), Add(kErin, 1), Add(kAlice, 1), Add(kFax, 0), Remove(2, 0), Remove(0, 1),
          ScriptedDriver::PressButton(IDOK)},
         // Code-unit order: "Zed" would sort before "alice"; "zed" after it.
         {{u"zed@example.test"}, {u"alice@example.test", u"erin@example.test"}, {}},
         {u"Front Desk"}},
    };
    for (const Case& c : cases) {
        {
            WPXAddressPicker picker(nullptr);
            driver_->Queue(Match::Caption(kCaption), ScriptedDriver::Steps(c.steps));
            EXPECT_EQ(picker.pickAddress(nullptr, wells, 0), c.expected) << c.what;
            EXPECT_EQ(picker.GetUnresolved(), c.unresolved) << c.what;
        }
        ExpectAllReleased(c.what);
    }
}

TEST_F(AddressPickerTest, ResultsAreInCodeUnitOrderAndAnEmptyCancelGivesNoLists)
{
    mail::SetProfileAddressBook(kProfile, Book());
    {
        WPXAddressPicker picker(nullptr);
        driver_->Queue(Match::Caption(kCaption),
                       ScriptedDriver::Steps({Add(kErin, 0), Add(kAlice, 0), ScriptedDriver::PressButton(IDOK)}));
        const Lists picked =
            picker.pickAddress(nullptr, std::vector<WPXAddressPicker::Well>{{u"To", {u"Zoe@example.test"}}}, 0);
        EXPECT_EQ(picked, (Lists{{u"Zoe@example.test", u"alice@example.test", u"erin@example.test"}}));

        driver_->Queue(Match::Caption(kCaption), ScriptedDriver::PressButton(IDCANCEL));
        EXPECT_TRUE(picker.pickAddress(nullptr, std::list<std::u16string>{u"Owner", u"Viewer"}, 1).empty());
        // Nothing chosen, OK: one empty list per well.
        driver_->Queue(Match::Caption(kCaption), ScriptedDriver::PressButton(IDOK));
        EXPECT_EQ(picker.pickAddress(nullptr, std::list<std::u16string>{u"Owner", u"Viewer"}, 1), (Lists{{}, {}}));
    }
    ExpectAllReleased("titles only");
}

TEST_F(AddressPickerTest, NoProfileNoBookOrNoContainerIsTheSessionException)
{
    // No address book for the profile (books are kept per profile for the process).
    ASSERT_EQ(mail::CreateProfile("Bookless", {}, true), S_OK);
    {
        WPXAddressPicker picker(nullptr);
        EXPECT_THROW(picker.pickAddress(nullptr, std::list<std::u16string>{u"Owner"}, 0),
                     WPXAddressPickerSessionException);
    }
    ExpectAllReleased("no address book");

    // A book with neither a global list nor a personal book.
    mail::AddressBookData book = Book();
    book.hierarchy.clear();
    mail::SetProfileAddressBook("Bookless", book);
    {
        WPXAddressPicker picker(nullptr);
        EXPECT_THROW(picker.pickAddress(nullptr, std::list<std::u16string>{u"Owner"}, 0),
                     WPXAddressPickerSessionException);
    }
    ExpectAllReleased("no container");

    // The personal book serves when there is no global list.
    book.personalAddressBook = "personal";
    mail::SetProfileAddressBook("Bookless", book);
    {
        WPXAddressPicker picker(nullptr);
        driver_->Queue(Match::Caption(kCaption),
                       ScriptedDriver::Steps({Add(kAlice, 0), ScriptedDriver::PressButton(IDOK)}));
        EXPECT_EQ(picker.pickAddress(nullptr, std::list<std::u16string>{u"Owner"}, 0),
                  (Lists{{u"alice@example.test"}}));
    }
    ExpectAllReleased("personal book");

    // No default profile: the log-on fails, and the initialisation is undone with it.
    ASSERT_EQ(mail::SetDefaultProfile(""), S_OK);
    EXPECT_THROW(WPXAddressPicker{nullptr}, WPXAddressPickerSessionException);
    ExpectAllReleased("no profile");
}

}  // namespace
