// The SafeList page over a recording safe list: the quote-aware split of the list, the answers to
// additions and removals, and the controls' states.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "../ManagerWindows.h"
#include "baselib/KrBase.h"
#include "manager_fixture.h"
#include "platform/core_root.h"

namespace {

using mgrtest::TheList;
using platform::ui::Match;
using platform::ui::WindowView;

// Separators are the semicolon, the comma and line breaks, and a run of them counts as one cut, so
// ";;" and an empty text both give an empty list rather than blank lines.
TEST(SafeListSplit, QuotedNamesStayWholeAndRunsOfSeparatorsGiveNoEmptyLines)
{
    // In the third row the backslash keeps the inner quote from closing the name, so the comma
    // after it does not split. In the fourth the quote is never closed, and the rest of the text,
    // comma included, stays one line.
    const std::pair<std::u16string, std::vector<std::u16string>> rows[] = {
        {u"\"Doe, John\" <john@x.test>;jane@x.test", {u"\"Doe, John\" <john@x.test>", u"jane@x.test"}},
        {u"a@x.test;;,\r\n\r\nb@x.test;", {u"a@x.test", u"b@x.test"}},
        {u"\"Esc \\\" , still\" <e@x.test>,f@x.test", {u"\"Esc \\\" , still\" <e@x.test>", u"f@x.test"}},
        {u"\"open, name", {u"\"open, name"}},
        {u";;", {}},
        {u"", {}},
        {u"x.test", {u"x.test"}},
    };
    for (const auto& [text, lines] : rows) EXPECT_EQ(krmanager::SplitSafeList(text), lines) << mgrtest::U8(text);
}

class SafeListTest : public mgrtest::ManagerTest {
protected:
    // The sheet is destroyed before the base tears down, so its windows go while the fixture they
    // were built on still stands.
    void TearDown() override
    {
        sheet.reset();
        ManagerTest::TearDown();
    }
    // A test fills TheList() before calling this, since the page shows the entries and their count
    // as soon as it is open. A failed ASSERT_GE leaves this helper but not the calling test.
    void Open()
    {
        sheet = std::make_unique<krmanager::CMainSheet>(nullptr);
        ASSERT_GE(sheet->safeList, 0);
        sheet->ShowPage(sheet->safeList, false);
    }
    // GetDlgItem finds direct children of a window, so controls have to be looked up in the page's
    // own window, not in the sheet. View() below takes in the whole sheet instead.
    HWND Page() const { return reinterpret_cast<HWND>(SendMessageW(sheet->hwnd(), PSM_GETCURRENTPAGEHWND, 0, 0)); }
    // A snapshot does not follow later changes, so the tests take a new one after an action before
    // they check its effect.
    WindowView View() const { return platform::ui::Snapshot(sheet->hwnd()); }
    void Type(const std::u16string& text) { platform::ui::SetText(GetDlgItem(Page(), 1059), text); }

    std::unique_ptr<krmanager::CMainSheet> sheet;
};

TEST_F(SafeListTest, AdditionsAreReportedByTheListsAnswer)
{
    // Three entries against a maximum of five leave room for two, which is the number the message
    // for code 526 must name.
    TheList().entries = {u"old@x.test", u"other@x.test", u"third@x.test"};
    TheList().maximum = 5;
    TheList().refused = u"bad entry";
    Open();
    EXPECT_EQ(View().Control(1065)->text, u"SafeList Entries (3)");
    struct Row {
        LONG code;
        std::u16string box;     // a message box's text (prefix), or empty
        std::u16string header;  // dialog 188's header, or empty
        bool cleared;
    };
    // The typed text survives the refusals, so that it can be corrected. It is cleared for 0 and
    // also for 519, where the entries are already in the list. Add is enabled or disabled along
    // with the text.
    const Row rows[] = {
        {516, u"", u"", false},
        {517, u"", u"The following SafeList email addresses are not valid:", false},
        {518, u"No more SafeList entries are allowed.", u"", false},
        {526,
         u"A maximum of 2 additional email addresses and/or domains can only be added to the SafeList. Please reduce "
         u"the number of entries and try again.",
         u"", false},
        {42, u"An unexpected error occured while loading Orvanta Postvane SafeList.", u"", false},
        {519, u"", u"The following SafeList entries already exist:", true},
        {0, u"Entries added successfully.", u"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        // Assigning the queue replaces it, so a code left over from an earlier row cannot answer
        // this one.
        TheList().addCodes = {row.code};
        Type(u"new@x.test");
        std::u16string header, entries;
        // The dialog opens and closes inside the press below, so its handler is queued first. It
        // captures header and entries by reference, and they are compared once the press has
        // returned.
        if (!row.header.empty()) {
            driver->Queue(Match::Template(188), [&](const WindowView& d) {
                EXPECT_EQ(d.caption, u"Orvanta Postvane");
                header = d.Control(1068)->text;
                entries = d.Control(1067)->text;
                platform::ui::PressId(d.hwnd, IDOK);
            });
        }
        // Boxes() keeps growing through the loop, so a row is judged by the difference: no new
        // box, or exactly one.
        const std::size_t boxes = Boxes().size();
        ASSERT_TRUE(platform::ui::PressId(Page(), 1060));
        if (row.box.empty()) {
            EXPECT_EQ(Boxes().size(), boxes);
        } else {
            ASSERT_EQ(Boxes().size(), boxes + 1);
            EXPECT_EQ(Boxes().back().substr(0, row.box.size()), row.box);
        }
        EXPECT_EQ(header, row.header);
        if (!row.header.empty()) {
            EXPECT_EQ(entries, u"bad entry");
        }
        EXPECT_EQ(View().Control(1059)->text, row.cleared ? u"" : u"new@x.test");
        EXPECT_EQ(View().Control(1060)->enabled, !row.cleared);
    }
    EXPECT_EQ(TheList().calls.back(), "Add new@x.test");
}

TEST_F(SafeListTest, BlanksKeepAddDisabledAndRemovingTheOnlyEntryLeavesACountOfZero)
{
    TheList().entries = {u"only@x.test"};
    Open();
    // Without a selection Remove (1063) is disabled, while 1064 needs just a list that is not
    // empty: it is enabled here with one entry and disabled at the end with none.
    auto v = View();
    EXPECT_FALSE(v.Control(1060)->enabled);
    EXPECT_FALSE(v.Control(1063)->enabled);
    EXPECT_TRUE(v.Control(1064)->enabled);
    // Spaces and a tab count as no text, but blanks around an address do not keep Add disabled.
    Type(u"   \t ");
    EXPECT_FALSE(View().Control(1060)->enabled);
    Type(u" a@x.test ");
    EXPECT_TRUE(View().Control(1060)->enabled);
    Type(u"");

    ASSERT_TRUE(platform::ui::PickItem(GetDlgItem(Page(), 1066), 0));
    EXPECT_TRUE(View().Control(1063)->enabled);
    // The answer is set before the press, because the confirmation is asked while the press is
    // still running.
    AnswerBox(IDYES);
    ASSERT_TRUE(platform::ui::PressId(Page(), 1063));
    EXPECT_EQ(TheList().calls.back(), "Remove only@x.test,");
    v = View();
    EXPECT_TRUE(v.Control(1066)->items.empty());
    EXPECT_EQ(v.Control(1065)->text, u"SafeList Entries (0)");
    EXPECT_FALSE(v.Control(1064)->enabled);
}

TEST_F(SafeListTest, TheSwitchIsWrittenAtOnce)
{
    Open();
    EXPECT_EQ(View().Control(1056)->check, BST_UNCHECKED);
    ASSERT_TRUE(platform::ui::PressId(Page(), 1056));
    // The default of 7 is neither switch value, so a value that was never written would show up as
    // 7 instead of passing for 0 or 1.
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\IdList", u"SAFELIST.Enable", 7), 1u);
    ASSERT_TRUE(platform::ui::PressId(Page(), 1056));
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\IdList", u"SAFELIST.Enable", 7), 0u);
}

// A switch that cannot be saved (the settings held by a program stopped while it writes them) is
// told, and the box shows the switch as it is stored; once the holder has gone, it is saved.
TEST_F(SafeListTest, ASwitchThatCannotBeSavedIsToldAndShownAsStored)
{
    Open();
    std::filesystem::path config;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &config), ERROR_SUCCESS);
    // The user's registry is an SQLite file, so another process can block its writers with an
    // ordinary database lock.
    const std::string hive = (config / "registry" / "HKCU.db").string();
    // The pipe tells the parent when the child has its lock; pressing the switch earlier could let
    // the save through.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sqlite3* db = nullptr;
        // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first change.
        const bool held = sqlite3_open(hive.c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        (void)!::write(ready[1], held ? "h" : "x", 1);
        // The child must not return into the test runner, so it sleeps here, transaction open,
        // until it is killed.
        for (;;) ::pause();
    }
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1 && c == 'h';
    if (held) {
        ::kill(holder, SIGSTOP);
        // This is an EXPECT so that a failure still reaches the kill and waitpid below and leaves
        // no stopped child behind. For the same reason held is asserted after the cleanup.
        EXPECT_TRUE(platform::ui::PressId(Page(), 1056));
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(held);
    const std::vector<std::u16string> boxes = Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes.back().find(u"could not be saved"), std::u16string::npos) << mgrtest::U8(boxes.back());
    EXPECT_EQ(View().Control(1056)->check, BST_UNCHECKED);
    // Reading back the default of 7 shows that nothing was stored, not even a 0.
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\IdList", u"SAFELIST.Enable", 7), 7u);
    // The lock ended with the killed process, so the same press now goes through.
    ASSERT_TRUE(platform::ui::PressId(Page(), 1056));
    EXPECT_EQ(View().Control(1056)->check, BST_CHECKED);
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\IdList", u"SAFELIST.Enable", 7), 1u);
}

}  // namespace
