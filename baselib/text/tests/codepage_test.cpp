/*
 * Checks conversion between code pages, charset name lookup, code page detection and stream
 * conversion, along with the trace lines some of them write. Many tests run the same input twice,
 * with the conversion service switched on and then off, because both routes have to give the same
 * result. That switch and the size limit are shared settings that a test changes through the
 * multilang testing hooks, and the fixture puts them back afterwards. Failure shows differently by
 * function: false with the target unchanged, an empty string, the caller's default, a zero code
 * page, or the source stream itself.
 */
#include <gtest/gtest.h>

#include "../../../doccom/comobjects/tests/fake_stream.h"
#include "../../testing/base_fixture.h"
#include "../multilang.h"
#include "baselib/KrBase.h"
#include "platform/com_ptr.h"

namespace {

namespace ml = krbase::multilang;
using platform::com::ComPtr;

class CodePageTest : public krbase::testing::BaseTest {
protected:
    // Both settings outlive a test, so one left changed would alter the results of those run after
    // it.
    void TearDown() override
    {
        ml::SetAvailableForTesting(true);
        ml::SetMaxUnitsForTesting(KrBase::kMaxConversionUnits);
        BaseTest::TearDown();
    }
};

TEST_F(CodePageTest, ByteOrderMarkIsDroppedOnlyForUtf8)
{
    // The literal is split because a hex escape takes in every hex digit that follows, and "A" is
    // one. Other literals here are split for the same reason.
    const std::string bomA =
        "\xEF\xBB\xBF"
        "A";
    for (bool service : {true, false}) {
        ml::SetAvailableForTesting(service);
        EXPECT_EQ(KrBase::WStringFromCP(bomA, 65001), u"A") << service;
        // In code page 1252 the same three bytes are ordinary characters, so they must stay.
        EXPECT_EQ(KrBase::WStringFromCP(bomA, 1252),
                  u"\u00EF\u00BB\u00BF"
                  u"A")
            << service;
    }
    ml::SetAvailableForTesting(true);
    std::string target;
    ASSERT_TRUE(KrBase::ConvertStringFromCPToCP(bomA, 65001, target, 65001));
    EXPECT_EQ(target, bomA);  // equal code pages copy as they are
    ASSERT_TRUE(KrBase::ConvertStringFromCPToCP(bomA, 65001, target, 1252));
    EXPECT_EQ(target, "A");
}

TEST_F(CodePageTest, ConversionsBetweenCodePages)
{
    struct Case {
        std::string source;
        UINT from, to;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"caf\xE9", 1252, 65001, "caf\xC3\xA9"},
             {"caf\xC3\xA9", 65001, 28591, "caf\xE9"},
             {"\xC5\xBC", 65001, 28592, "\xBF"},         // z with dot above
             {"\xD0\x96", 65001, 1251, "\xC6"},          // Cyrillic Zhe
             {"A", 65001, 1200, std::string("A\0", 2)},  // UTF-16 bytes
             {"a\0b", 1252, 65001, "a\0b"},
         }) {
        // Starts with other text to show that a successful conversion replaces the target and does
        // not append to it.
        std::string target = "untouched";
        EXPECT_TRUE(KrBase::ConvertStringFromCPToCP(c.source, c.from, target, c.to)) << c.from << "->" << c.to;
        EXPECT_EQ(target, c.expected);
        std::string viaFallbacks;
        // The argument order differs from the call above: here the target comes second and the two
        // code pages follow together.
        EXPECT_TRUE(KrBase::ConvertStringBetweenCodePages(c.source, viaFallbacks, c.from, c.to));
        EXPECT_EQ(viaFallbacks, c.expected);
    }
}

TEST_F(CodePageTest, BadInputFailsAndChangesNothing)
{
    struct Case {
        std::string source;
        UINT from, to;
    };
    // The surrogate case needs its explicit length. Its first byte is zero, so without the length
    // the source would be an empty string, which converts successfully.
    for (const Case& c : std::vector<Case>{
             {std::string("\x00\xD8", 2), 1200, 65001},  // unpaired surrogate as UTF-16 bytes
             {"abc", 1200, 65001},                       // odd UTF-16 byte count
             {"abc", 99999, 65001},                      // unknown code pages
             {"abc", 65001, 99999},
         }) {
        // One target serves both calls, so the last check shows that neither of them wrote to it.
        std::string target = "untouched";
        EXPECT_FALSE(KrBase::ConvertStringFromCPToCP(c.source, c.from, target, c.to)) << c.from << "->" << c.to;
        EXPECT_FALSE(KrBase::ConvertStringBetweenCodePages(c.source, target, c.from, c.to));
        EXPECT_EQ(target, "untouched");
    }
    for (bool service : {true, false}) {
        ml::SetAvailableForTesting(service);
        // These functions return the text itself and have no status, so a failure is seen only as
        // an empty string.
        EXPECT_EQ(KrBase::WStringFromCP("abc", 99999), u"");
        // A lone leading surrogate and, on the next line, a lone trailing one: neither may be
        // turned into a substitute on the way out.
        EXPECT_EQ(KrBase::CPStringFromW(u"a\xD800", 65001), "");
        EXPECT_EQ(KrBase::CPStringFromW(u"a\xDC00", 1252), "");
        EXPECT_EQ(KrBase::CPStringFromW(u"abc", 99999), "");
    }
    // An empty source converts to an empty target whatever the code pages.
    std::string target = "x";
    EXPECT_TRUE(KrBase::ConvertStringBetweenCodePages("", target, 4711, 4712));
    EXPECT_EQ(target, "");
}

// Text the code page does not allow: the service's direct conversion refuses it, but the wide
// conversion falls back on the system's, which replaces each ill-formed sequence and keeps the rest
// (a message body with one bad byte is read, not lost), and so does the conversion between code
// pages that goes through it.
TEST_F(CodePageTest, IllFormedTextIsReplacedNotLost)
{
    struct Case {
        std::string source;
        UINT from;
        std::u16string wide;  // as the system converts it
    };
    // The number of U+FFFD matters as well as their place. The truncated sequence gives one and
    // keeps the "(", the overlong form gives one for each of its two bytes, and the surrogate one
    // for each of its three.
    for (const Case& c : std::vector<Case>{
             {"\xC3(", 65001, u"\uFFFD("},  // truncated UTF-8
             {"a\xC0\xAF"
              "b",
              65001, u"a\uFFFD\uFFFDb"},                        // overlong
             {"\xED\xA0\x80!", 65001, u"\uFFFD\uFFFD\uFFFD!"},  // surrogate code point
             {"x\xFF"
              "y",
              65001, u"x\uFFFDy"},                    // never a UTF-8 byte
             {"\xEF\xBB\xBF\xFF", 65001, u"\uFFFD"},  // the mark still goes
         }) {
        for (bool service : {true, false}) {
            ml::SetAvailableForTesting(service);
            EXPECT_EQ(KrBase::WStringFromCP(c.source, c.from), c.wide) << c.source << " " << service;
        }
        ml::SetAvailableForTesting(true);
        std::string target = "untouched";
        EXPECT_FALSE(KrBase::ConvertStringFromCPToCP(c.source, c.from, target, 1252)) << c.source;
        EXPECT_EQ(target, "untouched");
        // Converts to 1200 because UTF-16 can hold U+FFFD, so the expected bytes follow directly
        // from the wide text.
        EXPECT_TRUE(KrBase::ConvertStringBetweenCodePages(c.source, target, c.from, 1200)) << c.source;
        std::string utf16;
        // Writes each unit with its low byte first, so U+FFFD becomes FD FF.
        for (char16_t u : c.wide) {
            utf16 += static_cast<char>(u & 0xFF);
            utf16 += static_cast<char>(u >> 8);
        }
        EXPECT_EQ(target, utf16);
    }
    // A lead byte of code page 932 without its trail byte: the system's substitute, the rest kept.
    for (bool service : {true, false}) {
        ml::SetAvailableForTesting(service);
        const std::u16string sjis = KrBase::WStringFromCP("a\x82", 932);
        // Two units are the "a" and one substitute. The substitute's value is left unchecked, and
        // the assertion protects the indexing below.
        ASSERT_EQ(sjis.size(), 2u);
        EXPECT_EQ(sjis[0], u'a');
    }
}

TEST_F(CodePageTest, OversizedInputIsRefused)
{
    // The limit is inclusive: with 4 set, five units are refused and the four at the end of the
    // loop still convert.
    ml::SetMaxUnitsForTesting(4);
    std::string target = "untouched";
    EXPECT_FALSE(KrBase::ConvertStringFromCPToCP("12345", 1252, target, 65001));
    EXPECT_EQ(target, "untouched");
    for (bool service : {true, false}) {
        ml::SetAvailableForTesting(service);
        EXPECT_EQ(KrBase::WStringFromCP("12345", 1252), u"");
        EXPECT_EQ(KrBase::CPStringFromW(u"12345", 1252), "");
        EXPECT_EQ(KrBase::WStringFromCP("1234", 1252), u"1234");
    }
}

TEST_F(CodePageTest, EmbeddedNulIsKeptOnBothPaths)
{
    // The explicit length keeps the zero and the "b"; built from the literal alone, the string
    // would end at "a".
    const std::u16string wide(u"a\0b", 3);
    const std::string narrow("a\0b", 3);
    for (bool service : {true, false}) {
        ml::SetAvailableForTesting(service);
        EXPECT_EQ(KrBase::CPStringFromW(wide, 1252), narrow) << service;
        EXPECT_EQ(KrBase::WStringFromCP(narrow, 1252), wide) << service;
        EXPECT_EQ(KrBase::UTF8StringFromW(wide), narrow) << service;
    }
}

TEST_F(CodePageTest, CharsetNamesBothWays)
{
    struct Case {
        UINT codePage;
        std::string charset;
    };
    for (const Case& c : std::vector<Case>{
             {65001, "utf-8"}, {28592, "iso-8859-2"}, {1252, "windows-1252"}, {932, "shift_jis"}, {1200, "unicode"}}) {
        EXPECT_EQ(KrBase::CharsetFromCodepage(c.codePage, std::string("dflt")), c.charset);
        EXPECT_EQ(KrBase::CharsetFromCodepage(c.codePage, std::u16string(u"dflt")), KrBase::WStringFromA(c.charset));
        // The default of 7 is none of the expected code pages, so a lookup that failed could not
        // pass for a hit.
        EXPECT_EQ(KrBase::CodepageFromCharset(c.charset, 7u), c.codePage);
    }
    // The internet encoding, not the family.
    EXPECT_EQ(KrBase::CodepageFromCharset(std::string("ISO-8859-1"), 7u), 28591u);
    EXPECT_EQ(KrBase::GetFamilyCodePage(28591), 1252u);
    EXPECT_EQ(KrBase::CodepageFromCharset(std::u16string(u"EUC-JP"), 7u), 51932u);
    EXPECT_EQ(KrBase::GetFamilyCodePage(51932), 932u);
    // Unknown names and code pages keep the defaults.
    EXPECT_EQ(KrBase::CodepageFromCharset(std::string("no-such-charset"), 7u), 7u);
    EXPECT_EQ(KrBase::CharsetFromCodepage(4242, std::string("dflt")), "dflt");
    EXPECT_EQ(KrBase::CharsetFromCodepage(4242, std::u16string(u"Wide Default")), u"Wide Default");
    // A code page that isn't known counts as its own family.
    EXPECT_EQ(KrBase::GetFamilyCodePage(4242), 4242u);
    // Checks only the last line, since the earlier calls to this function trace as well. The exit
    // line must be written for an unknown code page too.
    EXPECT_EQ(TraceLines("KrBase::GetFamilyCodePage").back(), "5:exiting...");

    ml::SetAvailableForTesting(false);
    // The same pair was found above with the service on. Without it, even known names fall back to
    // the defaults.
    EXPECT_EQ(KrBase::CharsetFromCodepage(65001, std::string("dflt")), "dflt");
    EXPECT_EQ(KrBase::CodepageFromCharset(std::string("utf-8"), 7u), 7u);
}

TEST_F(CodePageTest, FailedLookupsAreLogged)
{
    // Comes first because the checks below compare the whole list of lines, and lines left from
    // earlier would break them.
    platform::logging::TakeCaptured();
    KrBase::CharsetFromCodepage(4242, std::string("d"));
    EXPECT_EQ(TraceLines("KrBase::CharsetFromCodepage"),
              (std::vector<std::string>{"5:entering...", "5:Creating instance of CLSID_CMultiLanguage",
                                        "2:Failed to get code page info", "5:exiting..."}));
    std::string target;
    // The result is ignored: only the trace matters, which shows that equal code pages take the
    // short way.
    KrBase::ConvertStringFromCPToCP("a", 1252, target, 1252);
    EXPECT_EQ(TraceLines("ConvertStringFromCPToCP"),
              (std::vector<std::string>{"5:entering...", "5:Input and output code pages are same", "5:exiting..."}));
}

TEST_F(CodePageTest, Detection)
{
    platform::logging::TakeCaptured();
    EXPECT_EQ(KrBase::DetectCodePageInHTML(""), 0u);
    // No line about creating an instance appears, so empty input has to return before the service
    // is asked for.
    EXPECT_EQ(TraceLines("KrBase::DetectCodePageInHTML"), (std::vector<std::string>{"5:entering...", "5:exiting..."}));

    // Mixes two-byte and three-byte UTF-8 sequences, so that the detector has more to go on than
    // plain ASCII.
    const std::string utf8 =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln, \xC3\xA9t\xC3\xA9 \xC3\xA0 Z\xC3\xBCrich \xE2\x80\x94 \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB"
        "\xE3\x81\xA1\xE3\x81\xAF";
    EXPECT_EQ(KrBase::DetectCodePageInText(utf8), 65001u);
    EXPECT_EQ(KrBase::DetectCodePageInHTML("<html><head><title>t</title></head><body><p class=\"x\">" + utf8 +
                                           "</p></body></html>"),
              65001u);
    EXPECT_EQ(KrBase::DetectCodePageInText(""), 0u);

    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    stream->Write(utf8.data(), static_cast<ULONG>(utf8.size()), &written);
    // Write() left the stream's position at its end and nothing rewinds it here, so detection has
    // to go back to the start itself.
    EXPECT_EQ(KrBase::DetectCodePageInStream(stream.Get()), 65001u);
    EXPECT_EQ(KrBase::DetectCodePageInStream(nullptr), 0u);
}

TEST_F(CodePageTest, StreamConversion)
{
    EXPECT_EQ(KrBase::ConvertStreamToCodePage(nullptr, 65001, 1252), nullptr);

    const std::string utf8 =
        "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e \xC3\xA0 la fran\xC3\xA7"
        "aise, tr\xC3\xA8s \xC3\xA9l\xC3\xA9gante";
    ComPtr<IStream> source;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &source), S_OK);
    ULONG written = 0;
    source->Write(utf8.data(), static_cast<ULONG>(utf8.size()), &written);
    // Both rounds use the same source, so a conversion must also work when an earlier one has
    // already read the stream.
    for (UINT given : {65001u, 4242u}) {  // an unknown source code page is detected
        ComPtr<IStream> converted;
        // Attach() takes over the returned reference without adding one, so a newly made stream is
        // released at the end of each round.
        converted.Attach(KrBase::ConvertStreamToCodePage(source.Get(), given, 1252));
        ASSERT_NE(converted.Get(), source.Get()) << given;
        LARGE_INTEGER zero{};
        // Reading starts at the current position, so the result is rewound first, wherever the
        // conversion left it.
        converted->Seek(zero, STREAM_SEEK_SET, nullptr);
        char buffer[256];
        ULONG read = 0;
        converted->Read(buffer, sizeof buffer, &read);
        // The expected bytes come from the string conversions, which ties the stream route to the
        // same results.
        EXPECT_EQ(std::string(buffer, read), KrBase::CPStringFromW(KrBase::WStringFromUTF8(utf8), 1252));
    }
    // Bytes that are not text in the source code page: the source comes back.
    ComPtr<IStream> bad;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &bad), S_OK);
    bad->Write("\xC3(", 2, &written);
    // Failure returns the source pointer and not null, so a caller has to compare pointers to
    // notice it.
    EXPECT_EQ(KrBase::ConvertStreamToCodePage(bad.Get(), 65001, 1252), bad.Get());
}

TEST_F(CodePageTest, StreamsClaimingMoreThanAskedAreNotRead)
{
    doccomtest::FakeStreamScript claims;
    claims.claimsMore = 10000;  // past the reader's block
    // The bytes are valid UTF-8 and would convert; only the overstated read count makes both calls
    // give up.
    ComPtr<IStream> source = doccomtest::NewFakeStream("caf\xC3\xA9", claims);
    EXPECT_EQ(KrBase::DetectCodePageInStream(source.Get()), 0u);
    EXPECT_EQ(KrBase::ConvertStreamToCodePage(source.Get(), 65001, 1252), source.Get()) << "handed back as it came";
}

}  // namespace
