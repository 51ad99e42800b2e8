// Key-server text utilities: Base64, growing strings, trimming, wildcard matching, whitespace
// lists, XML escaping, URLs and formatting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/qxlib/source/qxutils.h"
#include "tn/memory.h"

namespace {

// Exercises the text helpers one group per test, with tables of cases for trimming and wildcards.
// Helpers that allocate return memory through an out pointer; the tests compare it and release it
// with TnFree, with Take, or with freeStringArray for word lists. Trimming, lowercasing and the
// bounded copies work in buffers the test owns. Every call that needs a library context gets the
// fixture's lib.
class QxUtilsTest : public FrameTest {
protected:
    // Turns an allocated result into a std::string and frees the original, so the caller must not
    // read its pointer afterwards: only the local copy of that pointer is handed to TnFree. Null
    // is mapped to "<null>", which makes a comparison fail with a readable message.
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
    ASSERT_EQ(qxBase64Encode(&text, &length, bytes, 6, 1, lib), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(Take(text), "Zm9vYmFy");  // RFC 4648 test vector
    std::string long60(60, 'x');
    // The 1 asks for a single line: 60 bytes become 60 / 3 * 4 = 80 characters with no CR. The
    // same input with 0 below gets a CR LF after 64 characters.
    ASSERT_EQ(qxBase64Encode(&text, &length, reinterpret_cast<const unsigned char*>(long60.data()), 60, 1, lib), 0);
    EXPECT_EQ(length, 80u);
    EXPECT_EQ(std::string(text).find('\r'), std::string::npos);
    TnFree(lib, &text);
    ASSERT_EQ(qxBase64Encode(&text, &length, reinterpret_cast<const unsigned char*>(long60.data()), 60, 0, lib), 0);
    EXPECT_EQ(std::string(text).substr(64, 2), "\r\n");
    TnFree(lib, &text);
    unsigned char* decoded = nullptr;
    // The length -1 stands for a terminated string. Eight characters with two padding signs decode
    // to 3 + 1 = 4 bytes.
    ASSERT_EQ(qxBase64Decode(&decoded, &length, "Zm9vYg==", -1, lib), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded)), "foob");
    TnFree(lib, &decoded);
    // Decoding is lenient: characters outside the alphabet are skipped.
    ASSERT_EQ(qxBase64Decode(&decoded, &length, "Zm9v!YmFy", -1, lib), 0);
    // The length is passed here, so this check does not depend on a terminator after the decoded
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), "foobar");
    TnFree(lib, &decoded);
}

TEST_F(QxUtilsTest, GrowingStrings)
{
    char* text = nullptr;
    ASSERT_EQ(qxStrcatalloc(&text, "b", lib), 0);
    // Prepending turns "b" into "ab", and the next append gives "abcab", which holds "ab" twice
    // for the replacement that follows.
    ASSERT_EQ(qxStrprependalloc(&text, "a", lib), 0);
    ASSERT_EQ(qxStrcatalloc(&text, "cab", lib), 0);
    ASSERT_EQ(qxStrrepl(&text, "ab", "xyz", lib), 0);
    EXPECT_STREQ(text, "xyzcxyz");
    ASSERT_EQ(qxStrrepl(&text, "z", "zz", lib), 0);  // inserted text is not scanned again
    EXPECT_STREQ(text, "xyzzcxyzz");
    // Replacing with an empty string removes each match, so the text shrinks from nine characters
    // to three.
    ASSERT_EQ(qxStrrepl(&text, "yzz", "", lib), 0);
    EXPECT_EQ(Take(text), "xcx");
    char buffer[4];
    // Four bytes hold "abc" and the NUL, yet the result is the source length 6, which lets a
    // caller detect the cut.
    EXPECT_EQ(qxStrlcpy(buffer, "abcdef", sizeof buffer, lib), 6u);
    EXPECT_STREQ(buffer, "abc");
    char lower[] = "AbC-Z9";
    qxStrToLower(lower, lib);
    EXPECT_STREQ(lower, "abc-z9");
}

TEST_F(QxUtilsTest, Trim)
{
    struct {
        const char* in;
        int status;
        const char* out;
    } cases[] = {
        {"  a b \r\n", 0, "a b"},
        {"\tkeep\t ", 0, "\tkeep\t"},
        {" \r\n\tinner text \r\n", 0, "\tinner text"},
        {"x", 0, "x"},
        {" \r\n ", TN_ERROR_INVALID_INPUT, ""},
    };
    for (const auto& c : cases) {
        // qxTrim edits its argument in place, so each literal is first copied into a writable
        // string. The all-blank case is still emptied although it returns an error.
        std::string text = c.in;
        EXPECT_EQ(qxTrim(text.data(), lib), c.status) << c.in;
        EXPECT_STREQ(text.c_str(), c.out) << c.in;
    }
    // An empty string gets a different status from one that becomes empty by trimming.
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
        {"*.example.com", "a.b.example.com", 1},
        {"*.example.com", "example.com", 0},
        {"*", "", 1},
        {"?", "", 0},
        {"?", "x", 1},
        {"a?c", "abc", 1},
        {"lo?ale", "locale", 1},
        {"a*b*c", "aXXbYYc", 1},
        {"a*b*c", "aXbYbZc", 1},
        {"a*b*c", "aXXbYY", 0},
        {"a*b*c", "aXbYbZ", 0},
        {"*@example.com", "bob@example.com", 1},
        {"exact", "EXACT", 1},
        {"exact", "exactly", 0},
        {"**a**b**", "xxaxxbxx", 1},
    };
    // The pattern must cover the whole text, so "exact" refuses "exactly", and letter case is
    // ignored. A star may span dots or nothing at all, but the dot after it is literal, so
    // "*.example.com" does not match the bare domain. Adjacent stars act like one.
    for (const auto& c : cases)
        EXPECT_EQ(qxWildcardMatch(c.pattern, c.text, lib), c.match) << c.pattern << " " << c.text;
    EXPECT_EQ(qxWildcardMatch(nullptr, "a", lib), 0);
    // Stars against a long near-miss stay fast.
    std::string stars(50, '*');
    // The text has no "b", so the match must fail; a matcher that retried every star at every
    // position would multiply 50 stars by 20000 characters many times over.
    EXPECT_EQ(qxWildcardMatch((stars + "b").c_str(), std::string(20000, 'a').c_str(), lib), 0);
}

TEST_F(QxUtilsTest, StringArrays)
{
    for (const char* text : {"  one\t\ttwo \r\n", "  one \t\r\n  two  "}) {
        char** array = nullptr;
        // The odd start value shows that the call sets the count itself.
        uint32_t count = 99;
        ASSERT_EQ(makeStringArray(&array, &count, text, lib), 0) << text;
        ASSERT_EQ(count, 2u) << text;
        EXPECT_STREQ(array[0], "one");
        EXPECT_STREQ(array[1], "two");
        freeStringArray(array, count, lib);
    }
    // Past the first allocation of slots.
    std::string many;
    for (int i = 0; i < 25; ++i) many.append("d").append(std::to_string(i)).append(" ");
    char** array = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(makeStringArray(&array, &count, many.c_str(), lib), 0);
    // The blank after the last word adds no empty entry, so 25 words give 25 slots with the last
    // at index 24.
    ASSERT_EQ(count, 25u);
    EXPECT_STREQ(array[24], "d24");
    freeStringArray(array, count, lib);

    for (const char* blank : {" \n ", " \t "}) {
        // On the first round both variables still hold values from the freed list, so null and 0
        // show that the call overwrites them even when it finds no words.
        ASSERT_EQ(makeStringArray(&array, &count, blank, lib), 0);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(QxUtilsTest, EscapingUrlsAndFormatting)
{
    char* text = nullptr;
    ASSERT_EQ(qxStringXMLEscapeAlloc(lib, "a<b>&\"c'", &text), 0);
    EXPECT_EQ(Take(text), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(qxStringXMLEscapeAlloc(lib, nullptr, &text), TN_ERROR_NULL_ARG);
    // For this kind the last argument is a bare name, which the call wraps in a directory and a
    // ".pem" suffix; kind 1 below takes a finished path with its leading slash.
    ASSERT_EQ(qxBuildURLAlloc(lib, QX_URL_KIND_PARAMS, "https://", "params.example.com", "example.com", &text), 0);
    EXPECT_EQ(Take(text), "https://params.example.com/params/example.com.pem");
    ASSERT_EQ(qxBuildURLAlloc(lib, 1, "https://", "keys.example.com", "/v1/enroll", &text), 0);
    EXPECT_EQ(Take(text), "https://keys.example.com/v1/enroll");

    char buffer[8];
    EXPECT_EQ(TarnSnprintf(buffer, sizeof buffer, lib, "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buffer, "42-ab");
    // Eight bytes leave room for 7 characters and the NUL; the result counts what was stored, so a
    // cut text cannot be told from one of exactly 7 characters.
    EXPECT_EQ(TarnSnprintf(buffer, sizeof buffer, lib, "%s", "0123456789"), 7);
    EXPECT_STREQ(buffer, "0123456");
}

}  // namespace
