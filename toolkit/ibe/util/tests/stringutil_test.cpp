// String, number and item utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "ibe/util/stringutil.h"
#include "tn/memory.h"

namespace {

// Checks the string, number and item helpers against small inputs chosen at their limits: exact
// and one-too-small buffers, wrapping numbers, odd or broken hex, and empty items. The tests share
// only the library context of the base fixture. Blocks the helpers allocate are freed with TnFree,
// and outputs often start with a stale value to prove that the call overwrites them.
class StringUtilTest : public FrameTest {};

TEST_F(StringUtilTest, CaseInsensitiveComparisons)
{
    EXPECT_EQ(TarnCompareNoCase("Abc", "aBC", lib), 0);
    EXPECT_LT(TarnCompareNoCase("ab", "abc", lib), 0);
    EXPECT_GT(TarnCompareNoCase("abd", "ABC", lib), 0);
    // The "X" lies outside the given length; the two common bytes match, so the result is 2 - 3.
    EXPECT_EQ(TarnCompareNoCaseLen("abX", 2, "abc", 3, lib), -1);
    // Only the given lengths are read: no terminator needed.
    const char unterminated[2] = {'A', 'B'};
    EXPECT_EQ(TarnCompareNoCaseLen(unterminated, 2, "ab", 2, lib), 0);
}

TEST_F(StringUtilTest, FindCharAndDuplicate)
{
    const char* text = "user@example.com";
    EXPECT_EQ(TarnFindChar(text, 0, '@', lib), text + 4);
    // The four bytes searched are "user"; the "@" at index 4 is the first one outside.
    EXPECT_EQ(TarnFindChar(text, 4, '@', lib), nullptr);
    EXPECT_EQ(TarnFindChar(text, 0, '#', lib), nullptr);
    char* copy = nullptr;
    ASSERT_EQ(Strdup(text, &copy, lib), 0);
    EXPECT_STREQ(copy, text);
    TnFree(lib, &copy);
    EXPECT_EQ(Strdup(nullptr, &copy, lib), TN_ERROR_NULL_ARG);
    EXPECT_EQ(copy, nullptr);
}

TEST_F(StringUtilTest, DecimalTexts)
{
    // Sizes count sign, digits and terminator, so INT32_MIN needs 1 + 10 + 1 = 12 bytes and must
    // fail with 11. Size 0 with a negative value covers the separate check made before room for
    // the sign is taken off.
    struct Case {
        int32_t value;
        uint32_t size;
        int status;
        const char* text;
    } cases[] = {
        {-5, 3, 0, "-5"},
        {-5, 2, TN_ERROR_BUFFER_TOO_SMALL, nullptr},
        {-5, 0, TN_ERROR_BUFFER_TOO_SMALL, nullptr},
        {0, 2, 0, "0"},
        {0, 1, TN_ERROR_BUFFER_TOO_SMALL, nullptr},
        {2147483647, 11, 0, "2147483647"},
        {INT32_MIN, 12, 0, "-2147483648"},
        {INT32_MIN, 11, TN_ERROR_BUFFER_TOO_SMALL, nullptr},
    };
    for (const Case& c : cases) {
        // The filler leaves no zero byte near the front, so the comparison passes only if the
        // function wrote its own terminator.
        char buffer[16] = "xxxxxxxxxxxxxxx";
        EXPECT_EQ(TarnNumToDecimalString(c.value, buffer, c.size, lib), c.status) << c.value << "/" << c.size;
        if (c.text) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
    EXPECT_EQ(TarnNumToDecimalString(1, nullptr, 4, lib), TN_ERROR_NULL_ARG);

    // A nonzero start shows that the empty text really stores 0.
    uint32_t v = 99;
    EXPECT_EQ(TarnDecimalStringToNum("", &v, lib), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(TarnDecimalStringToNum("4294967295", &v, lib), 0);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(TarnDecimalStringToNum("4294967296", &v, lib), 0);  // modulo 2^32
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(TarnDecimalStringToNum("12a", &v, lib), TN_ERROR_NUMERIC_CONVERSION);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(TarnDecimalStringToNum(nullptr, &v, lib), TN_ERROR_NULL_ARG);
}

TEST_F(StringUtilTest, HexTexts)
{
    uint32_t v = 0;
    EXPECT_EQ(TarnHexStringToNum("FF", &v, lib), 0);
    EXPECT_EQ(v, 255u);
    EXPECT_EQ(TarnHexStringToNum("ff", &v, lib), 0);
    EXPECT_EQ(v, 255u);
    EXPECT_EQ(TarnHexStringToNum("1g", &v, lib), TN_ERROR_NUMERIC_CONVERSION);

    // The length is passed on its own, and the expected bytes cover a bad pair in the middle, an
    // odd length, mixed case and an empty text.
    struct Case {
        const char* text;
        uint32_t length;
        std::string bytes;
    } cases[] = {
        {"0aZZ10", 6, std::string("\x0a", 1)},
        {"abc", 3, std::string("\xab", 1)},
        {"DeadBEEF", 8, "\xde\xad\xbe\xef"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        unsigned char* bytes = nullptr;
        uint32_t count = 99;
        ASSERT_EQ(TarnConvertHexStringToBinaryAlloc(lib, c.text, c.length, &bytes, &count), 0);
        // The decoded bytes have no terminator, so the string is built from count.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), count), c.bytes) << c.text;
        TnFree(lib, &bytes);
    }
}

TEST_F(StringUtilTest, ItemCopies)
{
    unsigned char data[3] = {1, 2, 3};
    TnItem source{data, 3};
    TnItem copy{nullptr, 77};
    ASSERT_EQ(TarnCopyItemDataAlloc(lib, 0, 1, &source, &copy), 0);
    EXPECT_EQ(copy.len, 3u);
    EXPECT_EQ(std::memcmp(copy.data, data, 3), 0);
    // This fourth byte exists only because terminate was 1; copy.len does not count it.
    EXPECT_EQ(copy.data[3], 0);
    // The item still owns its first block, and refusing it keeps that pointer from being
    // overwritten and lost.
    EXPECT_EQ(TarnCopyItemDataAlloc(lib, 0, 0, &source, &copy), TN_ERROR_NON_NULL_ARG);
    // Takes the pointer's address and must leave it null, or the next copy into the same item
    // would be refused too.
    TnFree(lib, &copy.data);
    // Null data with a length of 5 still counts as empty, so the stale 9 in copy.len must become
    // 0.
    TnItem empty{nullptr, 5};
    copy.len = 9;
    EXPECT_EQ(TarnCopyItemDataAlloc(lib, 0, 1, &empty, &copy), 0);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.len, 0u);
    EXPECT_EQ(TarnCopyItemDataAlloc(lib, 0, 0, &source, nullptr), TN_ERROR_NULL_ARG);
}

}  // namespace
