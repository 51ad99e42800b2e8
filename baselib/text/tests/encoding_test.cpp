/*
 * Checks the byte and text encodings (Base64, the colon-separated list built on it, and hex
 * digits) and the ordering of e-mail addresses. Most expected values are written out as literals,
 * because round trips alone would not notice a change in the stored form. The list tests also fix
 * where writing and reading are not exact inverses.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"

namespace {

using LA = std::list<std::string>;

TEST(Base64, CompactFormAgainstRfc4648Vectors)
{
    // RFC 4648 section 10, without the trailing '='.
    struct Case {
        std::string bytes, text;
    };
    // One byte gives two characters, two give three and three give four. "f" is 01100110: its
    // first six bits are 25, "Z", and the remaining 10 padded with zeros is 32, "g". The last case
    // reaches "+" and "/", and needs its length because it ends in a zero byte.
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg"},
                                           {"fo", "Zm8"},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg"},
                                           {"fooba", "Zm9vYmE"},
                                           {"foobar", "Zm9vYmFy"},
                                           {std::string("\xFB\xFF\x00", 3), "+/8A"}}) {
        EXPECT_EQ(KrBase::Base64Encode(c.bytes), c.text);
        EXPECT_EQ(KrBase::Base64Decode(c.text), c.bytes);
        EXPECT_EQ(KrBase::Base64EncodeToWString(c.bytes), KrBase::WStringFromUTF8(c.text));
        EXPECT_EQ(KrBase::Base64DecodeFromWString(KrBase::WStringFromUTF8(c.text)), c.bytes);
    }
}

TEST(Base64, DecoderSkipsForeignCharacters)
{
    EXPECT_EQ(KrBase::Base64Decode("Zm8="), "fo");
    EXPECT_EQ(KrBase::Base64Decode("Zm9v\r\nYm Fy=="), "foobar");
    EXPECT_EQ(KrBase::Base64Decode(std::string("Zm9v\0YmFy", 9)), "foo");  // a zero after a whole group ends it
    EXPECT_EQ(KrBase::Base64Decode(std::string("Zm\0"
                                               "9v",
                                               5)),
              "foo");  // inside a group it is skipped
    // A single character carries six bits, too few for a byte, so nothing comes out.
    EXPECT_EQ(KrBase::Base64Decode("Z"), "");
}

TEST(EncodedList, QuirksOfTheColonList)
{
    // An empty item is left out when writing, yet a leading colon is read back as one, so empty
    // items do not survive a round trip.
    EXPECT_EQ(KrBase::StringFromEncodedList({"", "a"}), "YQ:");
    EXPECT_EQ(KrBase::StringFromEncodedList({}), "");
    EXPECT_EQ(KrBase::EncodedListFromString(":YQ:"), (LA{"", "a"}));
    EXPECT_EQ(KrBase::EncodedListFromString("YQ"), LA{});
    // An item counts only once its colon is reached; what follows the last colon is dropped.
    EXPECT_EQ(KrBase::EncodedListFromString("YQ:Yg"), LA{"a"});
    // A colon inside an item does no harm, because the Base64 alphabet has none.
    LA items{"a:b", std::string("\0\xFF", 2), "third"};
    EXPECT_EQ(KrBase::EncodedListFromString(KrBase::StringFromEncodedList(items)), items);
}

// The file test needs the base fixture for its root() directory.
class EncodedListFileTest : public krbase::testing::BaseTest {};

TEST_F(EncodedListFileTest, FileRoundTrip)
{
    std::u16string path = platform::U16((root().path() / "list.txt").string());
    // Must run before the write: a file that doesn't exist reads as an empty list.
    EXPECT_EQ(KrBase::ReadEncodedListFromFile(path), LA{});
    KrBase::WriteEncodedListToFile({"one", "two"}, path);
    EXPECT_EQ(KrBase::ReadFileToString(path), "b25l:dHdv:");
    EXPECT_EQ(KrBase::ReadEncodedListFromFile(path), (LA{"one", "two"}));
}

TEST(Hex, UpperCaseDigits)
{
    const unsigned char bytes[] = {0xAB, 0x00, 0x0F};
    EXPECT_EQ(KrBase::HexStringFromBytes(bytes, 3), "AB000F");
    EXPECT_EQ(KrBase::HexStringFromBytes(bytes, 0), "");
    // The count is signed, and a negative one is treated like zero.
    EXPECT_EQ(KrBase::HexStringFromBytes(bytes, -1), "");
}

TEST(AddressOrder, DomainFirstCaseIgnored)
{
    // The domain decides first: "alpha.com" precedes "beta.com" although "zed" follows "amy".
    EXPECT_TRUE(KrBase::EmailAddressLess(u"zed@alpha.com", u"amy@beta.com"));
    EXPECT_FALSE(KrBase::EmailAddressLess(u"amy@beta.com", u"zed@alpha.com"));
    // The domains are equal without regard to case, so the names decide; by character code "B"
    // would come before "a".
    EXPECT_TRUE(KrBase::EmailAddressLess(u"alice@x.org", u"Bob@X.ORG"));
    EXPECT_FALSE(KrBase::EmailAddressLess(u"Bob@x.org", u"alice@x.org"));
    EXPECT_FALSE(KrBase::EmailAddressLess(u"nobody", u"a@b.c"));
    EXPECT_FALSE(KrBase::EmailAddressLess(u"a@b.c", u"nobody"));
    std::vector<std::u16string> list{u"c@beta.com", u"plain", u"B@alpha.com", u"a@ALPHA.com"};
    std::stable_sort(list.begin(), list.end(), KrBase::EmailAddressLess);
    EXPECT_EQ(list, (std::vector<std::u16string>{u"a@ALPHA.com", u"B@alpha.com", u"c@beta.com", u"plain"}));
}

}  // namespace
