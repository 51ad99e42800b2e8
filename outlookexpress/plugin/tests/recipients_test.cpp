// Recipients of a compose note: the To, Cc and Bcc fields of the test host's envelope read into
// addresses, and the entries without an address sorted through the address book.
#include <gtest/gtest.h>

#include "KrRecipientHandler.h"
#include "oehost.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui_controls.h"
#include "platform/wab.h"

namespace {

using List = KrStringList;

// Gives each test a fresh compose note and an address book with two distribution lists and one
// plain contact.
class RecipientsTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The list types are written once in capitals and once in small letters, so both spellings
        // have to be recognised as a list.
        platform::mail::WriteWabContents({{"Team", "MAPIPDL"}, {"Carol", "SMTP"}, {"sales list", "mapipdl"}});
        platform::mail::SetWabFailure(platform::mail::WabFailure::None);
        note_ = oehost::CreateNoteWindow(oehost::NoteKind::Write);
    }
    void TearDown() override
    {
        DestroyWindow(note_);
        // The failure setting is not tied to the note, so it is cleared again here to keep it from
        // the next test.
        platform::mail::SetWabFailure(platform::mail::WabFailure::None);
        platform::HideSystemModule("WAB32.dll", false);
        PlatformRootTest::TearDown();
    }
    HWND Field(int id) { return oehost::FindDescendant(note_, RICHEDIT_CLASSW, id); }
    void Type(int id, const std::u16string& text) { SetWindowTextW(Field(id), text.c_str()); }
    KrRecipientHandler Handler()
    {
        return KrRecipientHandler(nullptr, Field(oehost::kToFieldId), Field(oehost::kCcFieldId),
                                  Field(oehost::kBccFieldId));
    }

    HWND note_ = nullptr;
};

TEST_F(RecipientsTest, EntriesOfAField)
{
    struct Case {
        std::u16string text;
        bool ok;
        List addresses, lists, unresolved;
    };
    const std::vector<Case> cases = {
        {u"Bob <bob@example.test>", true, {u"bob@example.test"}, {}, {}},
        {u" Bob Smith < bob@example.test > ;Alice<alice@example.test>",
         true,
         {u"bob@example.test", u"alice@example.test"},
         {},
         {}},
        {u"team", true, {u"team"}, {u"team"}, {}},
        {u"Sales List; Carol", true, {u"Sales List", u"Carol"}, {u"Sales List"}, {u"Carol"}},
        {u"dave@example.test", true, {u"dave@example.test"}, {}, {u"dave@example.test"}},
        {u";;", true, {}, {}, {}},
        {u"", true, {}, {}, {}},
        {u"Bob <bob@example.test", false, {}, {}, {}},
        {u"Team; Bob <bob@example.test; Carol", false, {u"Team"}, {u"Team"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.text));
        Type(oehost::kToFieldId, c.text);
        KrRecipientHandler handler = Handler();
        // The leftover entry must be gone afterwards, which shows that the call replaces the
        // addresses and does not append to them.
        List addresses{u"left over"}, lists, unresolved;
        EXPECT_EQ(handler.ExtractRecipientFromRecipientWnd(Field(oehost::kToFieldId), addresses, lists, unresolved),
                  c.ok);
        EXPECT_EQ(addresses, c.addresses);
        EXPECT_EQ(lists, c.lists);
        EXPECT_EQ(unresolved, c.unresolved);
    }
    KrRecipientHandler handler = Handler();
    List addresses, lists, unresolved;
    // A missing field is reported as a failure, unlike an empty one, which succeeds with no
    // entries.
    EXPECT_FALSE(handler.ExtractRecipientFromRecipientWnd(nullptr, addresses, lists, unresolved));
}

TEST_F(RecipientsTest, AnAddressBookThatCannotBeReadCountsTheNameAsAList)
{
    using platform::mail::WabFailure;
    // Carol is a plain contact, so a true answer can only come from the failed lookup.
    for (WabFailure failure : {WabFailure::Open, WabFailure::NoContainer, WabFailure::NoTable, WabFailure::Rows}) {
        SCOPED_TRACE(static_cast<int>(failure));
        platform::mail::SetWabFailure(failure);
        EXPECT_TRUE(WABAPIWrapper::Instance().IsDistributionList("Carol"));
    }
    platform::mail::SetWabFailure(WabFailure::None);
    // The same name is no list once the book can be read, so the earlier answer was not
    // remembered.
    EXPECT_FALSE(WABAPIWrapper::Instance().IsDistributionList("Carol"));
    // An empty book that opens properly is no failure: a name it lacks is simply not a list.
    platform::mail::WriteWabContents({});
    EXPECT_FALSE(WABAPIWrapper::Instance().IsDistributionList("Team"));
}

// The library is looked for once per process, so its absence is tried in a process of its own.
TEST(RecipientsWithoutAddressBookDeathTest, NoLibraryCountsTheNameAsAList)
{
    // This style runs the test program afresh for the child, so the child has not looked for the
    // library yet. A plain fork would inherit whatever the parent had already found.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sets up its own root and contacts, and must hide the library before the first
    // lookup. It exits with 0 if Carol counts as a list and with 1 if not.
    EXPECT_EXIT(
        {
            platform::testing::ScopedPlatformRoot root;
            platform::mail::WriteWabContents({{"Carol", "SMTP"}});
            platform::HideSystemModule("WAB32.dll", true);
            std::exit(WABAPIWrapper::Instance().IsDistributionList("Carol") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// To gives Bob and Team, Cc gives Carol and Alice, and the unclosed Bcc entry gives none, so the
// total is 4 although the call returns false. Names without an address are counted too. Items are
// numbered from 0, and an index outside the field reads as empty.
TEST_F(RecipientsTest, AllThreeFields)
{
    Type(oehost::kToFieldId, u"Bob <bob@example.test>; Team");
    Type(oehost::kCcFieldId, u"Carol; Alice <alice@example.test>");
    Type(oehost::kBccFieldId, u"Eve <eve@example.test");
    KrRecipientHandler handler = Handler();
    List lists{u"stale"}, unresolved{u"stale"};
    EXPECT_FALSE(handler.ExtractAllRecipients(lists, unresolved));
    EXPECT_EQ(lists, List{u"Team"});
    EXPECT_EQ(unresolved, List{u"Carol"});
    EXPECT_EQ(handler.ToCount(), 2);
    EXPECT_EQ(handler.CcCount(), 2);
    EXPECT_EQ(handler.BccCount(), 0);
    EXPECT_EQ(handler.TotalCount(), 4);
    EXPECT_EQ(handler.DistributionListCount(), 1);
    EXPECT_EQ(handler.ToItem(1), u"Team");
    EXPECT_EQ(handler.CcItem(1), u"alice@example.test");
    EXPECT_EQ(handler.CcItem(2), u"");
    EXPECT_EQ(handler.ToItem(-1), u"");

    // A second run starts both lists from empty.
    Type(oehost::kBccFieldId, u"");
    // With Bcc emptied the same handler succeeds. Lists carried over from the first run would hold
    // Team and Carol twice.
    EXPECT_TRUE(handler.ExtractAllRecipients(lists, unresolved));
    EXPECT_EQ(lists, List{u"Team"});
    EXPECT_EQ(unresolved, List{u"Carol"});
    EXPECT_EQ(KrRecipientHandler::CreateStringListOfRecipeints({u"Team", u"Sales", u"Carol"}), u"Team, Sales, Carol");
    EXPECT_EQ(KrRecipientHandler::CreateStringListOfRecipeints({}), u"");
}

}  // namespace
