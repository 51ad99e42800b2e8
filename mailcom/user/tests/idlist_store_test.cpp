// The safe-list store: its file read back from fixed bytes and written byte for byte, the input
// splitting and address checks, every result code, the registry stamp between store objects, and
// the list name and save mends. Also the COM class over it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"
#include "user/CIDListCom.h"
#include "user/IdListStore.h"

namespace {

namespace fs = std::filesystem;
using namespace krcom2;

// The 34-byte list of one 12-character entry: count, entry, empty value.
std::vector<uint8_t> OneEntryFile()
{
    // The count 1 is stored low byte first. FF FE FF then marks a UTF-16 string, and 0C is its
    // length in characters, not bytes, so 24 bytes of text follow.
    std::vector<uint8_t> bytes = {0x01, 0x00, 0xFF, 0xFE, 0xFF, 0x0C};
    for (char c : std::string("ab@cdefg.com")) {
        bytes.push_back(static_cast<uint8_t>(c));
        // The characters are all ASCII, so the high byte of each little-endian UTF-16 unit is
        // zero.
        bytes.push_back(0);
    }
    // The empty value still carries its own marker and a zero length: 6 bytes of head, 24 of text
    // and these 4 make the 34.
    for (uint8_t b : {0xFF, 0xFE, 0xFF, 0x00}) bytes.push_back(b);
    return bytes;
}

// The helpers here go straight to the list file, past the store, so a test can compare what was
// really saved or plant bytes that the store would not write itself.
class IdListStoreTest : public platform::testing::PlatformRootTest {
protected:
    fs::path ListsFolder() const
    {
        WCHAR folder[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder);
        std::string narrow;
        platform::Utf16ToUtf8(folder, narrow);
        return fs::path(narrow) / "Orvanta" / "Lists";
    }
    // A file that can't be opened gives an empty vector, the same as a file of no bytes.
    std::vector<uint8_t> FileBytes(const char* name) const
    {
        std::ifstream in(ListsFolder() / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Creates the folder first, since a test may plant a file before any store has saved one. An
    // existing file is replaced, and the registry stamp is left alone.
    void WriteFile(const char* name, const std::vector<uint8_t>& bytes) const
    {
        fs::create_directories(ListsFolder());
        std::ofstream out(ListsFolder() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Shared by the calls of a test, so a value may be left from the call before. Checks that it
    // is empty after a success therefore also show that the call cleared it.
    std::optional<std::u16string> text_;
};

TEST_F(IdListStoreTest, TheOneEntryListIsWrittenByteForByteAndReadBack)
{
    // The capitals in the input must be gone from the file, which holds the lower-case form.
    EXPECT_EQ(IdListAdd("SafeList", "AB@cdefg.com", text_), kIdListOk);
    EXPECT_EQ(FileBytes("SafeList.klst"), OneEntryFile());
    EXPECT_EQ(EncodeIdListFile({{u"ab@cdefg.com", u""}}), OneEntryFile());

    auto entries = DecodeIdListFile(OneEntryFile().data(), OneEntryFile().size());
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, (IdListEntries{{u"ab@cdefg.com", u""}}));
    // Through the store the value is left out and each entry ends in a line break, the last one
    // too.
    EXPECT_EQ(IdListGetList("SafeList", text_), kIdListOk);
    EXPECT_EQ(text_, u"ab@cdefg.com\r\n");
}

TEST_F(IdListStoreTest, TheReaderRefusesEveryCutAndTrailingBytesAndTakesAnsiStrings)
{
    const auto file = OneEntryFile();
    // Runs over every prefix of 0 to 33 bytes. The decoder refuses even zero bytes; that an empty
    // file counts as a missing list is decided above it, in the store.
    for (std::size_t n = 0; n < file.size(); ++n)
        EXPECT_FALSE(DecodeIdListFile(file.data(), n).has_value()) << "cut at " << n;
    auto longer = file;
    // One byte past the last value is enough for a refusal: the entries must use up the input
    // exactly.
    longer.push_back(0);
    EXPECT_FALSE(DecodeIdListFile(longer.data(), longer.size()).has_value());

    // Strings without the UTF-16 marker are bytes of the ANSI code page; long counts escape.
    const std::vector<uint8_t> ansi = {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x03, 'x', '@', 0xE9, 0x00};
    // FF FF in place of the two-byte count says that a four-byte count follows, here 1. The string
    // then has a plain length byte of 3, and its byte E9 becomes U+00E9.
    auto entries = DecodeIdListFile(ansi.data(), ansi.size());
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, (IdListEntries{{u"x@\u00e9", u""}}));
    // A length far beyond the input is refused before anything is allocated.
    const std::vector<uint8_t> huge = {0x01, 0x00, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    // The length escapes twice, FF to two bytes and FF FF to four, and ends as 0x7FFFFFFF
    // characters in an input of 12 bytes.
    EXPECT_FALSE(DecodeIdListFile(huge.data(), huge.size()).has_value());
    // Entries of 255 characters and more take the longer length forms and come back whole.
    IdListEntries big{{std::u16string(300, u'a') + u"@x.org", u""}, {std::u16string(254, u'b'), u""}};
    // The first entry has 306 characters and needs the longer form. The second has 254, the most a
    // single length byte can say, because FF is the escape. It has no at sign either: the file
    // code does not check addresses.
    auto bytes = EncodeIdListFile(big);
    EXPECT_EQ(DecodeIdListFile(bytes.data(), bytes.size()), big);
}

TEST_F(IdListStoreTest, AZeroCountIsAnEmptyListAndAnEmptyFileCountsAsMissing)
{
    WriteFile("SafeList.klst", {0x00, 0x00});
    EXPECT_EQ(IdListGetList("SafeList", text_), kIdListEmpty);
    EXPECT_FALSE(text_.has_value());
    WriteFile("Other.klst", {});
    EXPECT_EQ(IdListGetList("Other", text_), kIdListEmpty);
    EXPECT_EQ(IdListCount("Other"), 0);
    // An empty file must not block the list; adding to it works as for a new one.
    EXPECT_EQ(IdListAdd("Other", "a@b.com", text_), kIdListOk);
    EXPECT_EQ(IdListCount("Other"), 1);
    // A list never saved.
    EXPECT_EQ(IdListGetList("Never", text_), kIdListEmpty);
    EXPECT_EQ(IdListCount("Never"), 0);
    // The limit can be asked for before the list has any file.
    EXPECT_EQ(IdListMaxCount("Never"), 100);
}

TEST_F(IdListStoreTest, SplittingAndCheckingEntries)
{
    struct Case {
        const char16_t* input;
        std::vector<std::u16string> entries;
    };
    // Commas, semicolons and line breaks separate entries, but not inside quotes, and empty pieces
    // are dropped. Whole entries come out trimmed and in lower case. After a quote that never
    // closes, the rest stays one piece with its leading space and capitals untouched.
    const Case splits[] = {
        {u"  John Doe <John.Doe@Example.COM>; @Domain.org ", {u"john doe <john.doe@example.com>", u"@domain.org"}},
        {u"\"Doe, John\"@x.com, b@y.com\n c@z.com", {u"\"doe, john\"@x.com", u"b@y.com", u"c@z.com"}},
        {u"a@b.com,, ;\n", {u"a@b.com"}},
        {u"x@y.com, \"Open, Quote", {u"x@y.com", u" \"Open, Quote"}},
    };
    for (const auto& c : splits) {
        std::vector<std::u16string> entries;
        EXPECT_EQ(SplitIdList(c.input, entries), kIdListOk);
        EXPECT_EQ(entries, c.entries);
    }
    std::vector<std::u16string> none;
    // Input of blanks alone has its own code, so a caller can tell it from a split that found
    // entries.
    EXPECT_EQ(SplitIdList(u" \t ", none), kIdListNoInput);

    struct Check {
        const char16_t* entry;
        bool valid;
    };
    // A quoted part must fill a whole dot-separated piece, so first."quoted".last passes and
    // a"quoted" does not. Nothing before the at sign means a domain entry, while nothing after it
    // is an error. Blanks are accepted in a display name before angle brackets, not in a bare
    // address, and a square bracket must be closed.
    const Check checks[] = {
        {u"john doe <john.doe@example.com>", true},
        {u"@domain.org", true},
        {u"\"doe, john\"@x.com", true},
        {u"first.\"quoted\".last@x.com", true},
        {u"a\"quoted\"@x.com", false},
        {u"a..b@x.com", false},
        {u".a@x.com", false},
        {u"a@x.com.", false},
        {u"a@x..com", false},
        {u"a@", false},
        {u"no-at-sign", false},
        {u"a@[10.0.0.1", false},
        {u"<a@[10.0.0.1]>", true},
        {u"a b@x.com", false},
        {u"a@b@c.com", false},
    };
    for (const auto& c : checks)
        EXPECT_EQ(IsValidIdListEntry(c.entry), c.valid)
            << std::string(c.entry, c.entry + std::char_traits<char16_t>::length(c.entry));
    // Only the address inside the brackets is kept; the display name is lost. In the next case the
    // angle bracket stands inside quotes and opens nothing, and round brackets serve as well.
    EXPECT_EQ(NormaliseIdListEntry(u" john doe <john.doe@example.com> "), u"john.doe@example.com");
    EXPECT_EQ(NormaliseIdListEntry(u"\"a<b\" (c@d.org)"), u"c@d.org");
}

TEST_F(IdListStoreTest, ResultCodesOfEveryOperation)
{
    // Add with a display name, mixed case and a domain entry.
    EXPECT_EQ(IdListAdd("SafeList", "Jane <Jane.Roe@Mail.Example>; @Partner.org", text_), kIdListOk);
    EXPECT_FALSE(text_.has_value());
    // The list does not come back in input order: the domain entry was given second and is listed
    // first.
    EXPECT_EQ(IdListGetList("SafeList", text_), kIdListOk);
    EXPECT_EQ(text_, u"@partner.org\r\njane.roe@mail.example\r\n");

    // Already present: reported, the others still added, and no save when nothing was new.
    auto before = FileBytes("SafeList.klst");
    EXPECT_EQ(IdListAdd("SafeList", "jane.roe@mail.example", text_), kIdListAlreadyPresent);
    EXPECT_EQ(text_, u"jane.roe@mail.example\r\n");
    EXPECT_EQ(FileBytes("SafeList.klst"), before);
    EXPECT_EQ(IdListAdd("SafeList", "jane.roe@mail.example, new@x.com", text_), kIdListAlreadyPresent);
    EXPECT_EQ(IdListCount("SafeList"), 3);

    // One invalid entry refuses the whole call.
    EXPECT_EQ(IdListAdd("SafeList", "ok@x.com, bad..dots@x.com, trailing@x.com., nothing@", text_), kIdListInvalid);
    EXPECT_EQ(text_, u"bad..dots@x.com\r\ntrailing@x.com.\r\nnothing@\r\n");
    EXPECT_EQ(IdListCount("SafeList"), 3);
    EXPECT_EQ(IdListAdd("SafeList", "  ", text_), kIdListNoInput);
    EXPECT_EQ(IdListAdd("SafeList", nullptr, text_), kIdListNoInput);

    // Check: by whole address or by the domain entry.
    EXPECT_EQ(IdListCheck("SafeList", "someone@partner.org; other@elsewhere.net", text_), kIdListSomeMatched);
    EXPECT_EQ(text_, u"other@elsewhere.net\r\n");
    EXPECT_EQ(IdListCheck("SafeList", "a@b.net, c@d.net", text_), kIdListNoneMatched);
    EXPECT_EQ(text_, u"a@b.net\r\nc@d.net\r\n");
    EXPECT_EQ(IdListCheck("SafeList", "Jane <jane.roe@mail.example>, x@partner.org", text_), kIdListAllMatched);
    EXPECT_FALSE(text_.has_value());
    // The domain is listed, yet the answer is invalid: the form of an address is checked before
    // any match counts.
    EXPECT_EQ(IdListCheck("SafeList", "x..y@partner.org", text_), kIdListInvalid);
    EXPECT_EQ(IdListCheck("SafeList", "", text_), kIdListNoInput);

    // Remove: the missing reported, the present still removed.
    EXPECT_EQ(IdListRemove("SafeList", "new@x.com, absent@x.com", text_), kIdListNotPresent);
    EXPECT_EQ(text_, u"absent@x.com\r\n");
    EXPECT_EQ(IdListCount("SafeList"), 2);
    EXPECT_EQ(IdListRemove("SafeList", "@partner.org", text_), kIdListOk);

    EXPECT_EQ(IdListClear("SafeList"), kIdListOk);
    EXPECT_EQ(IdListGetList("SafeList", text_), kIdListEmpty);
    // Clearing keeps the file and writes a count of zero into it.
    EXPECT_EQ(FileBytes("SafeList.klst"), (std::vector<uint8_t>{0, 0}));

    // A damaged file saved by another program is not taken for an empty list, even within the
    // second of the last save.
    KrBase::DeleteUserRegistryValue(u"SoftWare\\Orvanta\\IdList", u"SafeList.LastUpdated");
    fs::remove(ListsFolder() / "SafeList.klst");
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    platform::SetFixedTime(now);
    IdListAdd("SafeList", "a@b.com", text_);
    // The count promises five entries and a single byte follows, so decoding must fail.
    WriteFile("SafeList.klst", {0x05, 0x00, 0xFF});
    platform::AdvanceClock(1000);  // a store opened now holds the stamp of that save
    EXPECT_EQ(IdListGetList("SafeList", text_), kIdListReloadFailed);
    EXPECT_EQ(IdListAdd("SafeList", "c@d.com", text_), kIdListReloadFailed);
    platform::ResetClock();
    EXPECT_EQ(FileBytes("SafeList.klst"), (std::vector<uint8_t>{0x05, 0x00, 0xFF}));
}

TEST_F(IdListStoreTest, AStoreSeesWhatAnotherStoreSavedThroughTheRegistryStamp)
{
    std::optional<std::u16string> text;
    IdListStore first(u"SafeList");
    EXPECT_EQ(first.GetList(text), kIdListEmpty);
    IdListStore second(u"SafeList");
    EXPECT_EQ(second.Add(u"a@b.com", text), kIdListOk);
    // Saved within the same second: the stamp still moves on.
    IdListStore third(u"SafeList");
    EXPECT_EQ(third.Add(u"c@d.com", text), kIdListOk);
    EXPECT_EQ(second.GetList(text), kIdListOk);
    EXPECT_EQ(text, u"a@b.com\r\nc@d.com\r\n");
    // The first store has already answered that the list is empty and never saved anything itself;
    // it too must notice both saves.
    EXPECT_EQ(first.GetList(text), kIdListOk);
    EXPECT_EQ(text, u"a@b.com\r\nc@d.com\r\n");
}

// The list name becomes a file name: only plain names reach the lists folder.
TEST_F(IdListStoreTest, ListNamesOtherThanPlainNamesAreRefused)
{
    // The last name has 65 characters, one more than the longest accepted below.
    for (const char* name : {"../Escaped", "a/b", "..", "", "x.klst", "name with space",
                             "A1234567890123456789012345678901234567890123456789012345678901234"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IdListAdd(name, "a@b.com", text_), kIdListCannotWrite);
        EXPECT_EQ(IdListClear(name), kIdListCannotWrite);
        // Reading calls give the same code for a refused name, although they would write nothing.
        EXPECT_EQ(IdListGetList(name, text_), kIdListCannotWrite);
        EXPECT_EQ(IdListCheck(name, "a@b.com", text_), kIdListCannotWrite);
        // The count has no room for a result code, so a refused name looks like an empty list
        // here.
        EXPECT_EQ(IdListCount(name), 0);
    }
    // This is where ../Escaped would have landed, one level above the lists folder.
    EXPECT_FALSE(fs::exists(ListsFolder().parent_path() / "Escaped.klst"));
    EXPECT_EQ(IdListAdd("Plain_Name_64", "a@b.com", text_), kIdListOk);
    EXPECT_EQ(IdListAdd(std::string(64, 'n').c_str(), "a@b.com", text_), kIdListOk);
}

// A save that fails half-way leaves the list as it was.
TEST_F(IdListStoreTest, AFailedSaveKeepsTheOldList)
{
    ASSERT_EQ(IdListAdd("SafeList", "ab@cdefg.com", text_), kIdListOk);
    std::string many;
    // With the entry already there this makes 41, below the limit of 100, so the call can fail
    // only at the write. Each entry takes at least 42 bytes, far more in total than the 100
    // allowed below.
    for (int i = 0; i < 40; ++i) many += "user" + std::to_string(i) + "@example.org;";
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process. It must be ignored before the limit is lowered, so
    // that the write returns an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Just the soft limit is lowered; the hard one stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int code = IdListAdd("SafeList", many.c_str(), text_);
    // The limit holds for the whole process, so it is lifted before any check could write output
    // of its own. That is why the code is kept in a variable and compared afterwards.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(code, kIdListCannotWrite);
    EXPECT_EQ(FileBytes("SafeList.klst"), OneEntryFile());
    EXPECT_EQ(IdListGetList("SafeList", text_), kIdListOk);
    EXPECT_EQ(text_, u"ab@cdefg.com\r\n");
}

TEST_F(IdListStoreTest, TheComClassHandsOnTheStoreCodes)
{
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        // The inner block ends the life of the interface pointer and of this override before
        // CoUninitialize runs.
        platform::com::testing::ScopedClassOverride<CIDListCom> served(CLSID_IDListCom);
        platform::com::ComPtr<IIDListCom> list;
        ASSERT_EQ(CoCreateInstance(CLSID_IDListCom, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&list)), S_OK);
        platform::com::Bstr name(u"SafeList");
        LONG result = -7;
        // Values no call should hand back, so that an output left unwritten shows up.
        BSTR out = reinterpret_cast<BSTR>(8);
        EXPECT_EQ(list->GetMaxCount(name.Get(), &result), S_OK);
        EXPECT_EQ(result, 100);
        // The call itself succeeds even when the list is empty. The store code travels in the last
        // parameter, and a missing text becomes a null string that replaces the 8.
        EXPECT_EQ(list->GetList(name.Get(), &out, &result), S_OK);
        EXPECT_EQ(result, kIdListEmpty);
        EXPECT_EQ(out, nullptr);
        platform::com::Bstr ids(u"Someone@Partner.org, @example.org");
        EXPECT_EQ(list->Add(name.Get(), ids.Get(), &out, &result), S_OK);
        EXPECT_EQ(result, 0);
        platform::com::Bstr again(u"someone@partner.org; new@x.org");
        EXPECT_EQ(list->Add(name.Get(), again.Get(), &out, &result), S_OK);
        EXPECT_EQ(result, kIdListAlreadyPresent);
        EXPECT_EQ(platform::com::BstrView(out), u"someone@partner.org\r\n");
        // The returned string belongs to the caller and is freed before the next call overwrites
        // the pointer.
        SysFreeString(out);
        platform::com::Bstr gone(u"new@x.org, absent@x.org");
        EXPECT_EQ(list->Remove(name.Get(), gone.Get(), &out, &result), S_OK);
        EXPECT_EQ(result, kIdListNotPresent);
        EXPECT_EQ(platform::com::BstrView(out), u"absent@x.org\r\n");
        SysFreeString(out);
        platform::com::Bstr recipients(u"anyone@example.org, other@y.org");
        EXPECT_EQ(list->CheckSafeList(name.Get(), recipients.Get(), &out, &result), S_OK);
        EXPECT_EQ(result, kIdListSomeMatched);
        EXPECT_EQ(platform::com::BstrView(out), u"other@y.org\r\n");
        SysFreeString(out);
        EXPECT_EQ(list->GetCount(name.Get(), &result), S_OK);
        EXPECT_EQ(result, 2);
        // Check performs nothing and leaves its outputs.
        out = reinterpret_cast<BSTR>(8);
        result = -7;
        EXPECT_EQ(list->Check(name.Get(), nullptr, 0, &out, &result), S_OK);
        EXPECT_EQ(out, reinterpret_cast<BSTR>(8));
        EXPECT_EQ(result, -7);
        EXPECT_EQ(list->Clear(name.Get(), &result), S_OK);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(list->GetCount(name.Get(), &result), S_OK);
        EXPECT_EQ(result, 0);
        platform::com::Bstr bad(u"../x");
        // A refused list name is no COM error either; it shows only in the result.
        EXPECT_EQ(list->Add(bad.Get(), ids.Get(), &out, &result), S_OK);
        EXPECT_EQ(result, kIdListCannotWrite);
    }
    CoUninitialize();
}

}  // namespace
