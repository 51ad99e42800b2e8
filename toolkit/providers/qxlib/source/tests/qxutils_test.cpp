// Key-server text utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/qxlib/source/qxutils.h"
#include "tn/memory.h"

namespace {

// Exercises the text helpers one group per test: Base64, strings that grow in place, trimming and
// wildcards, then escaping, URLs, word lists and bounded formatting. The helpers that allocate
// hand back memory through an out pointer, and the tests release it with TnFree, often by way of
// Take, or with freeStringArray for lists. All allocations and frees go through the fixture's lib.
class QxUtilsTest : public FrameTest {
protected:
    // Copies the text and frees it, so that a result can be compared in one expression. TnFree
    // only sees the address of the parameter, so the caller's variable keeps the old pointer and
    // must be set again before it is used. A null text becomes "<null>", since a std::string
    // cannot be built from null.
    std::string Take(char* text)
    {
        std::string s = text ? text : "<null>";
        TnFree(lib, &text);
        return s;
    }
};

TEST_F(QxUtilsTest, Base64BothWays)
{
    char* text = nullptr;
    uint32_t length = 0;
    const unsigned char bytes[] = "foobar";
    // Six bytes are two groups of three, giving 2 * 4 = 8 characters without padding. The array's
    // own terminator is left out of the count.
    ASSERT_EQ(qxBase64Encode(&text, &length, bytes, 6, 1, lib), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(Take(text), "Zm9vYmFy");  // RFC 4648 test vector
    std::string long60(60, 'x');
    ASSERT_EQ(qxBase64Encode(&text, &length, reinterpret_cast<const unsigned char*>(long60.data()), 60, 1, lib), 0);
    EXPECT_EQ(length, 80u);
    EXPECT_EQ(std::string(text).find('\r'), std::string::npos);
    TnFree(lib, &text);
    // With 0 in place of 1 the output is broken into lines: 60 bytes make 80 characters, so a CR
    // LF follows the first 64.
    ASSERT_EQ(qxBase64Encode(&text, &length, reinterpret_cast<const unsigned char*>(long60.data()), 60, 0, lib), 0);
    EXPECT_EQ(std::string(text).substr(64, 2), "\r\n");
    TnFree(lib, &text);
    unsigned char* decoded = nullptr;
    ASSERT_EQ(qxBase64Decode(&decoded, &length, "Zm9vYg==", -1, lib), 0);
    EXPECT_EQ(length, 4u);
    // Building the string without a length relies on a NUL after the four decoded bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded)), "foob");
    TnFree(lib, &decoded);
    // Decoding is lenient: characters outside the alphabet are skipped.
    ASSERT_EQ(qxBase64Decode(&decoded, &length, "Zm9v!YmFy", -1, lib), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), "foobar");
    TnFree(lib, &decoded);
}

TEST_F(QxUtilsTest, GrowingStrings)
{
    char* text = nullptr;
    // Starting from null, the first append allocates; the three calls then give "b", "ab" and
    // "abcab".
    ASSERT_EQ(qxStrcatalloc(&text, "b", lib), 0);
    ASSERT_EQ(qxStrprependalloc(&text, "a", lib), 0);
    ASSERT_EQ(qxStrcatalloc(&text, "cab", lib), 0);
    ASSERT_EQ(qxStrrepl(&text, "ab", "xyz", lib), 0);
    EXPECT_STREQ(text, "xyzcxyz");
    ASSERT_EQ(qxStrrepl(&text, "z", "zz", lib), 0);  // inserted text is not scanned again
    EXPECT_STREQ(text, "xyzzcxyzz");
    // An empty replacement deletes both matches: "xyzzcxyzz" loses "yzz" twice and leaves "xcx".
    ASSERT_EQ(qxStrrepl(&text, "yzz", "", lib), 0);
    EXPECT_EQ(Take(text), "xcx");
    char buffer[4];
    // The result is the full source length, 6, though only three characters and the NUL fit; a
    // result of at least the buffer size means truncation.
    EXPECT_EQ(qxStrlcpy(buffer, "abcdef", sizeof buffer, lib), 6u);
    EXPECT_STREQ(buffer, "abc");
    char lower[] = "AbC-Z9";
    qxStrToLower(lower, lib);
    EXPECT_STREQ(lower, "abc-z9");
}

TEST_F(QxUtilsTest, TrimAndWildcards)
{
    char text[] = " \r\n\tinner text \r\n";
    // Trimming stops at the tab, which is not among the characters removed.
    ASSERT_EQ(qxTrim(text, lib), 0);
    EXPECT_STREQ(text, "\tinner text");
    char blank[] = " \r\n ";
    EXPECT_EQ(qxTrim(blank, lib), TN_ERROR_INVALID_INPUT);
    char empty[] = "";
    EXPECT_EQ(qxTrim(empty, lib), TN_ERROR_NULL_ARG);

    struct Case {
        const char* pattern;
        const char* text;
        int match;
    } cases[] = {
        {"*.example.com", "keys.EXAMPLE.com", 1},
        {"*.example.com", "a.b.example.com", 1},
        {"*.example.com", "example.com", 0},
        {"?", "", 0},
        {"?", "x", 1},
        {"a*b*c", "aXbYbZc", 1},
        {"a*b*c", "aXbYbZ", 0},
        {"*", "", 1},
        {"brand", "Brand", 1},
        {"lo?ale", "locale", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qxWildcardMatch(c.pattern, c.text, lib), c.match) << c.pattern << " " << c.text;
    // A null pattern counts as no match and gives 0, not an error status.
    EXPECT_EQ(qxWildcardMatch(nullptr, "x", lib), 0);
}

TEST_F(QxUtilsTest, EscapingUrlsListsAndFormatting)
{
    char* text = nullptr;
    ASSERT_EQ(qxStringXMLEscapeAlloc(lib, "a<b>&\"c'", &text), 0);
    EXPECT_EQ(Take(text), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(qxStringXMLEscapeAlloc(lib, nullptr, &text), TN_ERROR_NULL_ARG);
    ASSERT_EQ(qxBuildURLAlloc(lib, QX_URL_KIND_PARAMS, "https://", "params.example.com", "example.com", &text), 0);
    EXPECT_EQ(Take(text), "https://params.example.com/params/example.com.pem");
    // This kind appends the path as given, while the params kind adds a directory before the name
    // and ".pem" after it.
    ASSERT_EQ(qxBuildURLAlloc(lib, 1, "https://", "keys.example.com", "/v1/enroll", &text), 0);
    EXPECT_EQ(Take(text), "https://keys.example.com/v1/enroll");

    char** array = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(makeStringArray(&array, &count, "  one \t\r\n  two  ", lib), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(array[0], "one");
    EXPECT_STREQ(array[1], "two");
    freeStringArray(array, count, lib);
    std::string many;
    for (int i = 0; i < 25; ++i) many += "w" + std::to_string(i) + " ";
    ASSERT_EQ(makeStringArray(&array, &count, many.c_str(), lib), 0);
    EXPECT_EQ(count, 25u);
    EXPECT_STREQ(array[24], "w24");
    freeStringArray(array, count, lib);
    // Blanks alone are a success with a null array, so there is nothing to free.
    ASSERT_EQ(makeStringArray(&array, &count, " \t ", lib), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);

    char buffer[8];
    EXPECT_EQ(TarnSnprintf(buffer, sizeof buffer, lib, "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buffer, "42-ab");
    // Returns the 7 characters stored, not the 10 wanted as standard snprintf would.
    EXPECT_EQ(TarnSnprintf(buffer, sizeof buffer, lib, "%s", "0123456789"), 7);
    EXPECT_STREQ(buffer, "0123456");
}

}  // namespace
