/*
 * Covers the text helpers of KrBase: trimming, case, replacing, splitting and joining, sorting,
 * wildcard matching, a simple XML lookup and whole-file reads and writes. The wide and narrow
 * variants are checked side by side where both exist in a test, in one case from the same table.
 * Most of it is pure input and output; the file test alone needs the fixture, for its temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"

namespace {

using L = std::list<std::u16string>;
using LA = std::list<std::string>;
// Passed as the set of characters to strip; the order of its members has no meaning.
const std::u16string kWhite = u" \t\n\r";

TEST(StringUtilities, TrimLowerEndsWith)
{
    EXPECT_EQ(KrBase::TrimString(u" \t\n\r", kWhite), u"");
    EXPECT_EQ(KrBase::TrimString(u"  a b  ", kWhite), u"a b");
    EXPECT_EQ(KrBase::TrimStringA("xxaxx", "x"), "a");
    EXPECT_EQ(KrBase::LoweredString(u"AbC\u00C9\u0416"), u"abc\u00C9\u0416");  // only A-Z in the default locale
    EXPECT_EQ(KrBase::LoweredStringListA({"A", "bC"}), (LA{"a", "bc"}));
    EXPECT_TRUE(KrBase::EndsWith(u"abc", u""));
    // "bc" also occurs at position 1, so an implementation that compares the first occurrence with
    // the end would fail here.
    EXPECT_TRUE(KrBase::EndsWith(u"abcbc", u"bc"));
    EXPECT_FALSE(KrBase::EndsWith(u"bc", u"abc"));
    EXPECT_FALSE(KrBase::EndsWith(u"abc", u"ab"));
}

TEST(StringUtilities, ReplaceNeverRescansInsertedText)
{
    struct Case {
        std::u16string text, pattern, replacement, expected;
    };
    // "///" holds one match at the start and one leftover slash, so the result is "//", which is
    // not matched again. An empty pattern matches everywhere and therefore has to leave the text
    // unchanged.
    for (const Case& c : std::vector<Case>{{u"aaa", u"a", u"aa", u"aaaaaa"},
                                           {u"///", u"//", u"/", u"//"},
                                           {u"abc", u"", u"x", u"abc"},
                                           {u"a.b.c", u".", u"", u"abc"}}) {
        std::u16string text = c.text;
        KrBase::ReplaceAll(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected);
        // Runs the same row through the narrow variant, so both must agree.
        std::string narrow = KrBase::UTF8StringFromW(c.text);
        KrBase::ReplaceAllA(narrow, KrBase::UTF8StringFromW(c.pattern), KrBase::UTF8StringFromW(c.replacement));
        EXPECT_EQ(narrow, KrBase::UTF8StringFromW(c.expected));
    }
    EXPECT_EQ(KrBase::RemoveCharacters(u"a-b_c-", u"-_"), u"abc");
}

TEST(StringUtilities, SplitJoinSort)
{
    // Pieces are trimmed after the split and empty ones are kept, so the list has one more item
    // than there are delimiters; an empty text gives one empty piece.
    EXPECT_EQ(KrBase::SplitString(u"a; b;;c", u";", kWhite), (L{u"a", u"b", u"", u"c"}));
    EXPECT_EQ(KrBase::SplitString(u"", u";", kWhite), (L{u""}));
    EXPECT_EQ(KrBase::SplitAString("a,b,", ",", " "), (LA{"a", "b", ""}));
    // A longer delimiter: its remaining characters begin the next piece.
    EXPECT_EQ(KrBase::SplitAString("a::b", "::", ""), (LA{"a", ":b"}));
    // With two or more items the delimiter also follows the last one, but a single item gets none.
    // Splitting such a result again would therefore add an empty piece.
    EXPECT_EQ(KrBase::StringFromList({u"a", u"b"}, u";"), u"a;b;");
    EXPECT_EQ(KrBase::StringFromList({u"a"}, u";"), u"a");
    EXPECT_EQ(KrBase::StringFromList({}, u";"), u"");
    EXPECT_EQ(KrBase::StringFromAList({"x", "y"}, ", "), "x, y, ");
    // The order is by character code, which puts "B" (0x42) before "a" (0x61), and "b" and "B"
    // count as different items.
    EXPECT_EQ(KrBase::SortedUniqueList({u"b", u"B", u"a", u"b"}), (L{u"B", u"a", u"b"}));
    EXPECT_EQ(KrBase::SortedUniqueAList({"z", "z"}), (LA{"z"}));
}

TEST(StringUtilities, WildcardMatch)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // Case is ignored, '*' also matches nothing at all and runs across slashes, and '?' needs
    // exactly one character. A backslash takes the special meaning from '*' and from another
    // backslash.
    for (const Case& c : std::vector<Case>{
             {"*.DOC", "report.doc", true},
             {"a\\*b", "a*b", true},
             {"a\\*b", "axb", false},
             {"?", "", false},
             {"", "", true},
             {"*", "", true},
             {"a\\b", "a\\b", true},  // a backslash before an ordinary character is itself
             {"a\\\\b", "a\\b", true},
             {"*desktop*", "/home/u/Desktop/x.txt", true},
             {"*a*b*c", "xaybzc", true},
             {"*a*b*c", "xaybz", false},
             {"a?c", "abc", true},
             {"a?c", "ac", false},
         }) {
        EXPECT_EQ(KrBase::WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    }
    // Long texts against many stars: no recursion, no blow-up.
    std::string text(100000, 'a');
    // The text has no 'b', so the match fails at the very end, where a matcher that retried every
    // star would try a huge number of combinations.
    EXPECT_FALSE(KrBase::WildcardMatch(std::string("*a*a*a*a*b"), text));
    EXPECT_FALSE(KrBase::WildcardMatch(nullptr, "a"));
}

TEST(StringUtilities, ElementTextFromXML)
{
    // The text is trimmed; a missing element and one that is never closed both give an empty
    // string.
    EXPECT_EQ(KrBase::ElementTextFromXML(u"<a><b> x </b></a>", u"b"), u"x");
    EXPECT_EQ(KrBase::ElementTextFromXML(u"<a><b> x </b></a>", u"c"), u"");
    EXPECT_EQ(KrBase::ElementTextFromXML(u"<b>open only", u"b"), u"");
}

class FileStringTest : public krbase::testing::BaseTest {};

TEST_F(FileStringTest, ReadAndWriteWholeFiles)
{
    std::u16string path = platform::U16((root().path() / "f.bin").string());
    // A file that does not exist reads as empty, so the result alone cannot tell it from an empty
    // file.
    EXPECT_EQ(KrBase::ReadFileToString(path), "");
    std::string content(1000, '\0');
    // Since 7 is odd, 1000 steps pass through all 256 byte values, including NUL and line ends,
    // which a text-mode conversion or a NUL-terminated copy would damage.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    KrBase::WriteStringToFile(path, content);
    EXPECT_EQ(KrBase::ReadFileToString(path), content);
    // Writing an empty string has to truncate the 1000 bytes already there.
    KrBase::WriteStringToFile(path, "");
    EXPECT_EQ(std::filesystem::file_size(root().path() / "f.bin"), 0u);
}

}  // namespace
