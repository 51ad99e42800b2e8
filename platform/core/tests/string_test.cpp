#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core.h"

namespace {

TEST(Utf, WellFormedTextRoundTrips)
{
    const std::string samples[] = {
        "",
        "plain ascii",
        "caf\xC3\xA9",                   // U+00E9
        "\xE2\x82\xAC",                  // U+20AC
        "\xEF\xBF\xBF",                  // U+FFFF
        "\xF0\x9F\x98\x80",              // U+1F600, a surrogate pair
        "\xF4\x8F\xBF\xBF",              // U+10FFFF
        std::string("nul\0inside", 10),  // NUL is an ordinary character
    };
    for (const auto& s : samples) {
        std::u16string w;
        ASSERT_TRUE(platform::Utf8ToUtf16(s, w)) << s;
        std::string back;
        ASSERT_TRUE(platform::Utf16ToUtf8(w, back));
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(platform::U16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

// The strict conversions refuse ill-formed UTF-8, and so does the system's conversion when asked
// to (MB_ERR_INVALID_CHARS); without the flag it puts one U+FFFD for each maximal ill-formed
// subpart, as the Unicode standard recommends, and converts the rest.
TEST(Utf, IllFormedUtf8IsRefusedOrReplaced)
{
    const std::u16string R = u"\uFFFD";
    const struct {
        const char* text;
        std::u16string lenient;
    } bad[] = {
        {"\x80", R},                          // lone continuation byte
        {"\xC0\x80", R + R},                  // overlong NUL
        {"\xC1\xBF", R + R},                  // overlong
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte
        {"\xED\xA0\x80", R + R + R},          // encoded surrogate U+D800
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80\x80\x80", R + R + R + R},  // invalid lead byte
        {"\xC3", R},                          // truncated at the end
        {"\xE2\x82", R},                      // truncated at the end: one subpart
        {"a\xE2\x82z", u"a" + R + u"z"},      // truncated in the middle
        {"\xFF", R},
        // The standard's own example: a F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         u"a" + R + R + R + u"b" + R + u"c" + R + R + u"d"},
    };
    for (const auto& c : bad) {
        const char* s = c.text;
        std::u16string w = u"keep";
        EXPECT_FALSE(platform::Utf8ToUtf16(s, w)) << s;
        EXPECT_TRUE(w.empty());
        EXPECT_FALSE(platform::IsValidUtf8(s));
        EXPECT_THROW(platform::U16(s), std::invalid_argument);
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

        const int n = static_cast<int>(std::strlen(s));
        ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, n, nullptr, 0), static_cast<int>(c.lenient.size())) << s;
        std::u16string out(c.lenient.size(), u'\0');
        ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, n, out.data(), static_cast<int>(out.size())),
                  static_cast<int>(out.size()));
        EXPECT_EQ(out, c.lenient) << s;
        // The terminator of a text given with -1 is converted with it.
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0), static_cast<int>(c.lenient.size()) + 1);
    }
}

TEST(Utf, UnpairedSurrogatesAreRefused)
{
    const std::u16string bad[] = {
        {0xD800}, {0xDC00}, {u'a', 0xD83D}, {0xD83D, u'a'}, {0xDE00, 0xD83D},
    };
    for (const auto& w : bad) {
        std::string s = "keep";
        EXPECT_FALSE(platform::Utf16ToUtf8(w, s));
        EXPECT_TRUE(s.empty());
        EXPECT_FALSE(platform::IsValidUtf16(w));
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
}

TEST(CodePages, SizeQueryTerminatorAndShortBuffer)
{
    // -1 converts and counts the terminator; an explicit length does not add one.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "caf\xC3\xA9", -1, nullptr, 0), 5);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "caf\xC3\xA9", 5, nullptr, 0), 4);
    WCHAR out[5];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "caf\xC3\xA9", -1, out, 5), 5);
    EXPECT_EQ(std::u16string(out), u"caf\u00e9");
    WCHAR small[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "caf\xC3\xA9", -1, small, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "x", 0, out, 5), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    char narrow[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", -1, nullptr, 0, nullptr, nullptr), 4);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac", -1, narrow, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(narrow, "\xE2\x82\xAC");
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 8, "?", &used), 0);  // no default char with UTF-8
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePages, AnsiPageSubstitutesUnmappableCharacters)
{
    char out[8];
    BOOL used = TRUE;
    // U+20AC is 0x80 in 1252; U+4E00 has no 1252 form and becomes the default character.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20ac\u4e00", 2, out, 8, nullptr, &used), 2);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x80);
    EXPECT_EQ(out[1], '?');
    EXPECT_TRUE(used);
    used = TRUE;
    ASSERT_EQ(WideCharToMultiByte(1252, 0, u"e", 1, out, 8, nullptr, &used), 1);
    EXPECT_FALSE(used);
    WCHAR wide[4];
    ASSERT_EQ(MultiByteToWideChar(1252, 0, "\x80\xE9", 2, wide, 4), 2);
    EXPECT_EQ(wide[0], 0x20AC);
    EXPECT_EQ(wide[1], 0x00E9);
    EXPECT_EQ(MultiByteToWideChar(4242, 0, "a", 1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The ANSI page is a setting: under 1251 the same byte is Cyrillic.
    platform::SetAnsiCodePage(1251);
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC0", 1, wide, 4), 1);
    EXPECT_EQ(wide[0], 0x0410);
    EXPECT_EQ(GetACP(), 1251u);
    platform::SetAnsiCodePage(1252);
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC0", 1, wide, 4), 1);
    EXPECT_EQ(wide[0], 0x00C0);
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    EXPECT_FALSE(IsValidCodePage(4242));
}

// Converters are kept per thread: a strict conversion that failed leaves nothing behind for the
// next lenient one, nor does one call's default character stay for the next.
TEST(CodePages, EachCallHasItsOwnErrorHandling)
{
    WCHAR wide[4];
    // 0x81 0x20 is a lead byte without its trail byte in 932.
    EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "\x81\x20", 2, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_GT(MultiByteToWideChar(932, 0, "\x81\x20", 2, wide, 4), 0);
    char out[4];
    BOOL used = FALSE;
    ASSERT_EQ(WideCharToMultiByte(1252, 0, u"\u4e00", 1, out, 4, "*", &used), 1);
    EXPECT_EQ(out[0], '*');
    ASSERT_EQ(WideCharToMultiByte(1252, 0, u"\u4e00", 1, out, 4, nullptr, &used), 1);
    EXPECT_EQ(out[0], '?');
}

// Text of ASCII alone is spared the converter on pages that keep ASCII; it still answers as the
// page does, so a page that does not exist refuses it as it refuses any other text.
TEST(CodePages, AsciiTextAnswersAsItsPageDoes)
{
    std::vector<UINT> pages{874, 20127};
    for (UINT cp = 1250; cp <= 1258; ++cp) pages.push_back(cp);
    for (UINT cp = 28591; cp <= 28605; ++cp) pages.push_back(cp);
    for (UINT cp : pages) {
        SCOPED_TRACE(cp);
        const int expected = IsValidCodePage(cp) ? 3 : 0;
        WCHAR wide[4] = {};
        EXPECT_EQ(MultiByteToWideChar(cp, 0, "a~\x7f", 3, wide, 4), expected);
        char narrow[4] = {};
        EXPECT_EQ(WideCharToMultiByte(cp, 0, u"a~\x7f", 3, narrow, 4, nullptr, nullptr), expected);
        if (expected == 0) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        } else {
            EXPECT_EQ(std::u16string(wide, 3), u"a~\x7f");
            EXPECT_EQ(std::string(narrow, 3), "a~\x7f");
        }
    }
    EXPECT_FALSE(IsValidCodePage(28602));
}

TEST(WideStrings, CompareAndCaseFold)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int exact;
        int noCase;
    } cases[] = {
        {u"abc", u"abc", 0, 0},       {u"abc", u"ABC", 1, 0}, {u"Software", u"SOFTWARE", 1, 0},
        {u"ab", u"abc", -1, -1},      {u"", nullptr, 0, 0},   {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 1, 0},
        {u"\u0434", u"\u0414", 1, 0}, {u"a", u"B", 1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lstrcmpW(c.a, c.b), c.exact);
        EXPECT_EQ(lstrcmpiW(c.a, c.b), c.noCase);
    }
    EXPECT_EQ(CompareStringOrdinal(u"Key", -1, u"KEY", -1, TRUE), CSTR_EQUAL);
    EXPECT_EQ(CompareStringOrdinal(u"Key", -1, u"KEY", -1, FALSE), CSTR_GREATER_THAN);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u"four"), 4);
}

TEST(WideStrings, BoundedCopiesTruncateAndTerminate)
{
    WCHAR buf[6];
    EXPECT_EQ(StringCchCopyW(buf, 6, u"hello"), S_OK);
    EXPECT_EQ(StringCchCatW(buf, 6, u"!"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"hello");
    EXPECT_EQ(StringCchCopyW(buf, 6, u"toolong"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"toolo");
    EXPECT_EQ(StringCchCopyW(buf, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfW(buf, 6, u"%d-%d", 12, 345), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"12-34");
    EXPECT_EQ(lstrcpynW(buf, u"abcdefgh", 4), buf);
    EXPECT_EQ(std::u16string(buf), u"abc");
}

TEST(WideStrings, FormatFollowsTheWideConventions)
{
    struct Case {
        std::u16string got;
        std::u16string expected;
    } cases[] = {
        {platform::FormatW(u"%s=%d", u"x", -5), u"x=-5"},
        {platform::FormatW(u"%hs|%S", "caf\xC3\xA9", "b"), u"caf\u00e9|b"},
        {platform::FormatW(u"%08X", 0xBEEFu), u"0000BEEF"},
        {platform::FormatW(u"%lu %ld", DWORD{4000000000u}, LONG{-1}), u"4000000000 -1"},
        {platform::FormatW(u"%I64d %lld", LONGLONG{-1} << 40, LONGLONG{7}), u"-1099511627776 7"},
        {platform::FormatW(u"%zu", std::size_t{42}), u"42"},
        {platform::FormatW(u"[%-4s][%4s][%.2s]", u"ab", u"ab", u"abcd"), u"[ab  ][  ab][ab]"},
        {platform::FormatW(u"%c%hc", u'\u00e9', 'z'), u"\u00e9z"},
        {platform::FormatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {platform::FormatW(u"%.3f%%", 2.5), u"2.500%"},
        {platform::FormatW(u"%*d", 5, 42), u"   42"},
        {platform::FormatW(u"%q"), u"%q"},
        {platform::FormatW(u"Attachment%d", 0), u"Attachment0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << platform::U8(c.expected);
}

}  // namespace
