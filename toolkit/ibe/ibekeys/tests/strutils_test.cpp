// The shared text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ibe/ibekeys/strutils.h"

namespace {

// The tests pin down the text helpers by example: a search returns a pointer into the given text
// or null, a padded copy fills a fixed-width field, and a comparison is judged by its sign. Each
// test stands alone and shares no state.
TEST(IbeKeyStringUtilities, FindSubstring)
{
    const char* text = "abcabcd";
    EXPECT_EQ(TarnFindSubstring(text, "abc", nullptr), text);
    // "cd" begins at index 5 of "abcabcd", so a partial match at the earlier 'c' must not end the
    // search.
    EXPECT_EQ(TarnFindSubstring(text, "cd", nullptr), text + 5);
    EXPECT_EQ(TarnFindSubstring(text, "", nullptr), text);
    EXPECT_EQ(TarnFindSubstring(text, "abcabcde", nullptr), nullptr);
    EXPECT_EQ(TarnFindSubstring(text, "x", nullptr), nullptr);
    EXPECT_EQ(TarnFindSubstring(nullptr, "x", nullptr), nullptr);
}

TEST(IbeKeyStringUtilities, CopyPaddedFillsTheFieldExactly)
{
    char field[9];
    // The ninth byte keeps its 'Z' only if the helper writes no more than eight.
    std::memset(field, 'Z', sizeof field);
    TarnCopyStringPadded(field, "abc", 8, nullptr);
    EXPECT_EQ(std::string(field, 8), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(field[8], 'Z');
    TarnCopyStringPadded(field, "0123456789", 8, nullptr);
    EXPECT_EQ(std::string(field, 9), "01234567Z");  // no terminator
    char copy[4];
    EXPECT_EQ(TarnCopyString(copy, "abc", nullptr), copy);
    EXPECT_STREQ(copy, "abc");
}

TEST(IbeKeyStringUtilities, CompareOrdersPrefixesFirst)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"abc", "abc", 0},   {"abc", "abd", -1}, {"abd", "abc", 1}, {"abcd", "abc", 1},
        {"abc", "abcd", -1}, {"b", "abc", 1},    {"", "", 0},       {"", "a", -1},
    };
    for (const Case& c : cases) {
        int r = TarnCompareStrings(c.a, c.b, nullptr);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
    // The result is exactly 1 here, not the code of the leftover 'd' (100).
    EXPECT_EQ(TarnCompareStrings("abcd", "abc", nullptr), 1);
}

}  // namespace
