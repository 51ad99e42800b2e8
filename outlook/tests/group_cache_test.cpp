// The group cache file: fixed byte fixtures, round trips, cuts at every length, bad lengths, and
// the upgrade of the earlier 8-bit form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "baselib/KrBase.h"
#include "outlook/GroupCache.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"

namespace {

using GroupCache::Record;
using GroupCache::Status;

// Opened in binary, so no byte is translated. A file that cannot be opened gives an empty string
// and no error; the size and status checks of the tests then fail.
std::string Fixture(const char* name)
{
    std::ifstream in(std::filesystem::path(KR_OUTLOOK_FIXTURES) / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the low byte first whatever the machine's byte order. The shift works on the unsigned
// value, so negative numbers are well defined: -4 becomes FC FF FF FF.
std::string Le32(std::int32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
    return out;
}

TEST(GroupCacheFile, SixCharacterGroupIsWrittenByteExact)
{
    std::string bytes = GroupCache::ByteOrderMark();
    GroupCache::AppendRecord(bytes, u"Groupe", {u"ann", u"bob"});
    GroupCache::AppendEndMarker(bytes);
    const std::string fixture = Fixture("group_cache_six.bin");
    // Byte-order mark 2, member count 4, name length 4, six two-byte characters 12, two members of
    // a 4-byte length and 6 bytes each, and the end marker 4, which makes 46 bytes.
    ASSERT_EQ(fixture.size(), 2u + 4 + 4 + 12 + 2 * (4 + 6) + 4);
    EXPECT_EQ(bytes, fixture);
    std::vector<Record> records;
    EXPECT_EQ(GroupCache::Parse(fixture, &records), Status::Complete);
    EXPECT_EQ(records, (std::vector<Record>{{u"Groupe", {u"ann", u"bob"}}}));
}

TEST(GroupCacheFile, RecordsReadBackAndRoundTrip)
{
    const std::string fixture = Fixture("group_cache_two.bin");
    std::vector<Record> records;
    ASSERT_EQ(GroupCache::Parse(fixture, &records), Status::Complete);
    // The empty member carries no address.
    const std::vector<Record> expected = {{u"Sales B", {u"ann@corp.test", u"bob@corp.test"}},
                                          {u"C\u00e9", {u"\u00e9ve@x.t"}}};
    EXPECT_EQ(records, expected);
    // The new bytes are not compared with the fixture, because its empty member is dropped on
    // reading and is not written again. The records are compared instead.
    std::string written = GroupCache::ByteOrderMark();
    for (const Record& r : records) GroupCache::AppendRecord(written, r.group, r.members);
    GroupCache::AppendEndMarker(written);
    std::vector<Record> again;
    EXPECT_EQ(GroupCache::Parse(written, &again), Status::Complete);
    EXPECT_EQ(again, expected);
}

TEST(GroupCacheFile, EveryCutKeepsOnlyWholeRecordsAndIsNeverComplete)
{
    const std::string fixture = Fixture("group_cache_two.bin");
    // The mark takes 2 bytes, the count and name length 4 each, "Sales B" 14, and each of the two
    // 13-character addresses 4 + 26, so the first record ends at 84. From there one record is
    // expected, and two once just the 4-byte end marker is cut.
    const std::size_t firstRecordEnd = 2 + 4 + 4 + 14 + 2 * (4 + 26);
    for (std::size_t n = 0; n < fixture.size(); ++n) {
        std::vector<Record> records;
        const Status status = GroupCache::Parse(std::string_view(fixture).substr(0, n), &records);
        EXPECT_NE(status, Status::Complete) << n;
        // Fewer than two bytes cannot hold the byte-order mark, so this is malformed and not
        // merely cut short.
        if (n < 2) {
            EXPECT_EQ(status, Status::Malformed) << n;
        }
        // A file ending after a complete record loads it.
        EXPECT_EQ(records.size(), n >= fixture.size() - 4 ? 2u : n >= firstRecordEnd ? 1u : 0u) << n;
    }
}

// Truncated means that a count or length asks for more than is left; Malformed means a length that
// cannot be right, such as an odd or negative number of bytes. Either way the good record before
// the tail is kept.
TEST(GroupCacheFile, BadLengthsEndTheReadAtTheLastWholeRecord)
{
    std::string good = GroupCache::ByteOrderMark();
    GroupCache::AppendRecord(good, u"G", {u"m@x.t"});
    struct Case {
        const char* name;
        std::string tail;
        Status status;
    };
    const std::vector<Case> cases = {
        {"name length past the end", Le32(1) + Le32(0x7FFFFFFE) + "ab", Status::Truncated},
        {"member length past the end", Le32(1) + Le32(2) + "H\0" + Le32(0x7FFFFFF0), Status::Truncated},
        {"odd name length", Le32(1) + Le32(3) + "abc" + Le32(-1), Status::Malformed},
        {"odd member length", Le32(1) + Le32(2) + std::string("H\0", 2) + Le32(5) + "abcde" + Le32(-1),
         Status::Malformed},
        {"negative name length", Le32(0) + Le32(-4) + Le32(-1), Status::Malformed},
        {"huge member count", Le32(0x7FFFFFFF) + Le32(0), Status::Truncated},
    };
    for (const Case& c : cases) {
        std::vector<Record> records;
        EXPECT_EQ(GroupCache::Parse(good + c.tail, &records), c.status) << c.name;
        EXPECT_EQ(records, (std::vector<Record>{{u"G", {u"m@x.t"}}})) << c.name;
    }
    // Without the byte-order mark nothing is read.
    std::vector<Record> records;
    EXPECT_EQ(GroupCache::Parse(good.substr(2), &records), Status::Malformed);
    EXPECT_TRUE(records.empty());
}

class GroupCacheUpgrade : public platform::testing::PlatformRootTest {};

TEST_F(GroupCacheUpgrade, EarlierEightBitFormIsRewrittenFirst)
{
    const std::filesystem::path path = root().path() / "GroupsCache";
    const std::u16string wide = platform::U16(path.string());
    {
        // The stream is closed at the end of this block, so the file is complete on disk before
        // the upgrade opens it.
        std::ofstream out(path, std::ios::binary);
        out << Fixture("group_cache_8bit.bin");
    }
    ASSERT_TRUE(KrBase::UpgradeADGroupCacheToUnicode(wide));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string upgraded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Record> records;
    EXPECT_EQ(GroupCache::Parse(upgraded, &records), Status::Complete);
    EXPECT_EQ(records, (std::vector<Record>{{u"Groupe", {u"ann", u"b\u00e9b"}}}));
    // Already in the wide form: left as it is.
    EXPECT_TRUE(KrBase::UpgradeADGroupCacheToUnicode(wide));
    // A missing file cannot be upgraded.
    EXPECT_FALSE(KrBase::UpgradeADGroupCacheToUnicode(platform::U16((root().path() / "none").string())));
}

}  // namespace
