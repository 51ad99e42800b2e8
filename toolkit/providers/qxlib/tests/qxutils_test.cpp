// Trimming, wildcard matching and whitespace-separated lists.
#include <gtest/gtest.h>

#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/qxlib/source/qxutils.h"

namespace {

using QxUtilsTest = FrameTest;

TEST_F(QxUtilsTest, Trim)
{
    struct {
        const char* in;
        int status;
        const char* out;
    } cases[] = {
        {"  a b \r\n", 0, "a b"},
        {"\tkeep\t ", 0, "\tkeep\t"},
        {"x", 0, "x"},
        {" \r\n ", TN_ERROR_INVALID_INPUT, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(qxTrim(text.data(), lib), c.status) << c.in;
        EXPECT_STREQ(text.c_str(), c.out) << c.in;
    }
    char empty[1] = {0};
    EXPECT_EQ(qxTrim(empty, lib), TN_ERROR_NULL_ARG);
}

TEST_F(QxUtilsTest, WildcardMatch)
{
    struct {
        const char* pattern;
        const char* text;
        int match;
    } cases[] = {
        {"*.example.com", "Mail.EXAMPLE.com", 1},
        {"*.example.com", "example.com", 0},
        {"*", "", 1},
        {"?", "", 0},
        {"a?c", "abc", 1},
        {"a*b*c", "aXXbYYc", 1},
        {"a*b*c", "aXXbYY", 0},
        {"*@example.com", "bob@example.com", 1},
        {"exact", "EXACT", 1},
        {"exact", "exactly", 0},
        {"**a**b**", "xxaxxbxx", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qxWildcardMatch(c.pattern, c.text, lib), c.match) << c.pattern << " " << c.text;
    EXPECT_EQ(qxWildcardMatch(nullptr, "a", lib), 0);
    // Stars against a long near-miss stay fast.
    std::string stars(50, '*');
    EXPECT_EQ(qxWildcardMatch((stars + "b").c_str(), std::string(20000, 'a').c_str(), lib), 0);
}

TEST_F(QxUtilsTest, StringArrays)
{
    char** array = nullptr;
    uint32_t count = 99;
    ASSERT_EQ(makeStringArray(&array, &count, "  one\t\ttwo \r\n", lib), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(array[0], "one");
    EXPECT_STREQ(array[1], "two");
    freeStringArray(array, count, lib);

    std::string many;
    for (int i = 0; i < 25; ++i) many.append("d").append(std::to_string(i)).append(" ");
    ASSERT_EQ(makeStringArray(&array, &count, many.c_str(), lib), 0);
    ASSERT_EQ(count, 25u);
    EXPECT_STREQ(array[24], "d24");
    freeStringArray(array, count, lib);

    ASSERT_EQ(makeStringArray(&array, &count, " \n ", lib), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}

}  // namespace
