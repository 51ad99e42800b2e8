#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "baselib/KrBase.h"
#include "outlook/RtfHtml.h"
#include "platform/mapi.h"

namespace {

std::string Fixture(const char* name)
{
    std::ifstream in(std::string(KR_OUTLOOK_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Rtf(const std::string& html, UINT codePage = 1252)
{
    std::string rtf;
    RtfFromHtml(rtf, html, codePage);
    return rtf;
}

// What follows the header.
std::string Body(const std::string& html)
{
    const std::string header = Rtf("");
    std::string rtf = Rtf(html);
    EXPECT_EQ(rtf.compare(0, header.size() - 1, header, 0, header.size() - 1), 0);
    return rtf.substr(header.size() - 1, rtf.size() - header.size());
}

// The reader over a copy without a NUL after the data.
std::string Html(const std::string& rtf)
{
    std::vector<BYTE> buffer(rtf.begin(), rtf.end());
    ULONG length = static_cast<ULONG>(buffer.size());
    EXPECT_TRUE(ConvertRtfToHtml(buffer.data(), &length));
    if (length == 0) return {};
    EXPECT_EQ(buffer[length - 1], 0);
    return std::string(buffer.begin(), buffer.begin() + length - 1);
}

TEST(RtfFromHtml, GoldenDocuments)
{
    EXPECT_EQ(Rtf("<p>a{b}</p>"), Fixture("p_braces_1252.rtf"));
    EXPECT_EQ(Rtf("", 932), Fixture("empty_932.rtf"));
    EXPECT_EQ(Rtf(""), Fixture("empty_1252.rtf"));
    EXPECT_NE(Rtf("", 65001).find("\\ansicpg65001\\fromhtml1 "), std::string::npos);
}

TEST(RtfFromHtml, EscapesBytesByWhereTheyLie)
{
    struct Case {
        std::string html, body;
    };
    const Case cases[] = {
        {"a\tb", "\n{\\*\\htmltag243 a\\tab b}"},
        {"\xE9", "\n{\\*\\htmltag243 \\'e9}"},
        {"{}\\", "\n{\\*\\htmltag243 \\{\\}\\\\}"},
        {"<body>x\r\ny</body>",
         "\n{\\*\\htmltag50 <body>}\n{\\*\\htmltag240 x}\n{\\*\\htmltag0 \\par }\n{\\*\\htmltag240 y}"
         "\n{\\*\\htmltag58 </body>}"},
        {"<a title=\"x\r\ny\">", "\n{\\*\\htmltag0 <a title=\"x\\par y\">}"},
        {"<a\nb>", "\n{\\*\\htmltag0 <a\\'0a\nb>}"},
        {"x\ry<b\rr>", "\n{\\*\\htmltag243 xy}\n{\\*\\htmltag0 \\par <br>}"},
        {"x\ny<i>", "\n{\\*\\htmltag243 x}\n{\\*\\htmltag3 \\par }\n{\\*\\htmltag243 y}\n{\\*\\htmltag0 <i>}"},
        {"<i>\r\n\r\n</i>",
         "\n{\\*\\htmltag0 <i>}\n{\\*\\htmltag3 \\par }\n{\\*\\htmltag3 \\par }\n{\\*\\htmltag8 </i>}"},
    };
    for (const Case& c : cases) EXPECT_EQ(Body(c.html), c.body) << c.html;
}

TEST(RtfFromHtml, TagRules)
{
    struct Case {
        std::string html, body;
    };
    const Case cases[] = {
        {"</p>", "\n{\\*\\htmltag72 </p>}"},
        {"</P class=x>", "\n{\\*\\htmltag72 </P class=x>}"},
        {"<p>", "\n{\\*\\htmltag64 <p>}"},
        {"<P/>", "\n{\\*\\htmltag64 <P/>}"},
        {"<pre>", "\n{\\*\\htmltag0 <pre>}"},
        {"<html>a", "\n{\\*\\htmltag19 <html>}\n{\\*\\htmltag242 a}"},
        {"<HTML lang=x><HEAD><title>t</TITLE></HEAD><body>b<br>c</BODY></html>",
         "\n{\\*\\htmltag19 <HTML lang=x>}\n{\\*\\htmltag34 <HEAD>}\n{\\*\\htmltag177 <title>}"
         "\n{\\*\\htmltag241 t}\n{\\*\\htmltag185 </TITLE>}\n{\\*\\htmltag41 </HEAD>}\n{\\*\\htmltag50 <body>}"
         "\n{\\*\\htmltag240 b}\n{\\*\\htmltag0 \\par <br>}\n{\\*\\htmltag240 c}\n{\\*\\htmltag58 </BODY>}"
         "\n{\\*\\htmltag27 </html>}"},
        {"<html><x>t</x>", "\n{\\*\\htmltag19 <html>}\n{\\*\\htmltag0 <x>}\n{\\*\\htmltag242 t}\n{\\*\\htmltag8 </x>}"},
        {"<BR/><Br >", "\n{\\*\\htmltag0 \\par <BR/>}\n{\\*\\htmltag0 \\par <Br >}"},
        {"<!-- a > b -->x<i>", "\n{\\*\\htmltag243 <!-- a > b -->}\n{\\*\\htmltag243 x}\n{\\*\\htmltag0 <i>}"},
        // What follows the last whole tag, an unclosed tag or comment included, is text in groups.
        {"<i>a<!-- open <b>", "\n{\\*\\htmltag0 <i>}\n{\\*\\htmltag243 a}\n{\\*\\htmltag243 <!-- open <b>}"},
        {"<i>a<b", "\n{\\*\\htmltag0 <i>}\n{\\*\\htmltag243 a}\n{\\*\\htmltag243 <b}"},
        {"no tags at all", "\n{\\*\\htmltag243 no tags at all}"},
        {"<body>b</body>\r\n2",
         "\n{\\*\\htmltag50 <body>}\n{\\*\\htmltag240 b}\n{\\*\\htmltag58 </body>}"
         "\n{\\*\\htmltag3 \\par }\n{\\*\\htmltag243 2}"},
    };
    for (const Case& c : cases) EXPECT_EQ(Body(c.html), c.body) << c.html;
}

TEST(ConvertRtfToHtml, ReaderRules)
{
    struct Case {
        std::string rtf, html;
    };
    const Case cases[] = {
        {"{\\rtf1 no groups}", ""},
        {"", ""},
        {"x{\\*\\htmltag64 <p>}", "<p>"},
        {"{\\*\\htmltag0 <i>}{\\*\\mhtmltag8 <a href=x>}{\\*\\htmltag8 <a href=y>}{\\*\\htmltag8 </a>}",
         "<i><a href=x></a>"},
        {"{\\*\\htmltag0 a}\\htmlrtf {\\b x}\\htmlrtf0 b", "ab"},
        {"{\\*\\htmltag0 a}\\htmlrtf never closed", "a"},
        {"{\\*\\htmltag0 a\\par b\\tab c}", "a\r\nb   c"},
        {"{\\*\\htmltag0 {\\pntext 1.}x}", "x"},
        {"{\\*\\htmltag0 \\'e9\\'E9\\'zz}", "\xE9\xE9\\'zz"},
        {"{\\*\\htmltag0 a\\line b\\li720 c\\fi-360 d\\li e}", "abcd\\li e"},
        {"{\\*\\htmltag0 \\{\\}\\\\\r\n}", "{}\\"},
        {"{\\*\\htmltag0 \\b bold}", "\\b bold"},
    };
    for (const Case& c : cases) EXPECT_EQ(Html(c.rtf), c.html) << c.rtf;
}

TEST(ConvertRtfToHtml, ComparisonsNearTheEndStayInsideTheBuffer)
{
    // Each cut ends inside a control word; the reader sees only the bytes it is given.
    const std::string rtf =
        "{\\*\\htmltag0 x\\par\\tab\\li720\\fi-360\\'e9\\pntext\\htmlrtf\\htmlrtf0 \\*\\mhtmltag8 }";
    for (std::size_t cut = 0; cut <= rtf.size(); ++cut) {
        std::unique_ptr<BYTE[]> exact(new BYTE[cut ? cut : 1]);
        std::memcpy(exact.get(), rtf.data(), cut);
        ULONG length = static_cast<ULONG>(cut);
        ConvertRtfToHtml(exact.get(), &length);
        EXPECT_LE(length, cut);
    }
}

TEST(RtfContainsHtml, DecidesOnTheFirstFrom)
{
    auto contains = [](const std::string& s) {
        return RtfContainsHtml(reinterpret_cast<const BYTE*>(s.data()), static_cast<ULONG>(s.size()));
    };
    EXPECT_TRUE(contains(Rtf("<p>")));
    EXPECT_FALSE(contains("{\\rtf1\\fromtext \\fromhtml1}"));
    EXPECT_FALSE(contains("{\\rtf1 plain}"));
    EXPECT_FALSE(contains("{\\rtf1\\fromht"));
}

// The writer's two passes as the format describes them, each editing one working copy in place:
// the escaping pass from the last byte to the first, then the grouping pass forward.
std::string LiteralRtfFromHtml(const std::string& html)
{
    std::string w = html;
    long d = 0;
    bool comment = false;
    for (std::size_t k = w.size(); k-- > 0;) {
        const char c = w[k];
        if (c == '>') {
            if (!comment) ++d;
            if (k >= 2 && w.compare(k - 2, 3, "-->") == 0) comment = true;
        } else if (c == '<' && d > 0) {
            if (!comment) {
                --d;
            } else if (w.compare(k, 4, "<!--") == 0) {
                --d;
                comment = false;
            }
        }
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t') {
            w.replace(k, 1, "\\tab ");
        } else if (u >= 0x80) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\'%02x", u);
            w.replace(k, 1, hex);
        } else if (c == '{' || c == '}' || c == '\\') {
            w.insert(k, 1, '\\');
        } else if (c == '\n' && k > 0 && w[k - 1] == '\r') {
            if (d > 0) w.replace(k - 1, 2, "\\par ");
            --k;
        } else if (c == '\n') {
            if (d > 0) w.replace(k, 1, "\\'0a\n");
        } else if (c == '\r' && (k + 1 >= w.size() || w[k + 1] != '\n')) {
            w.erase(k, 1);
        }
    }
    bool html_ = false, head = false, body = false;
    auto text = [&] { return body ? "240" : head ? "241" : html_ ? "242" : "243"; };
    auto brk = [&] { return body ? "0" : head ? "1" : html_ ? "2" : "3"; };
    auto starts = [](const std::string& tag, const char* lower, const char* upper) {
        std::size_t n = std::strlen(lower);
        return tag.size() > n && (tag.compare(0, n, lower) == 0 || tag.compare(0, n, upper) == 0) &&
               (tag[n] == '>' || tag[n] == ' ');
    };
    // Replaces the run from `p` to `lt` by its groups; the position after them.
    auto groupRun = [&](std::size_t p, std::size_t lt) {
        if (lt <= p) return lt;
        std::string run = w.substr(p, lt - p), groups;
        std::size_t s = 0;
        auto line = [&](std::size_t from, std::size_t to) {
            if (to > from) groups += "\n{\\*\\htmltag" + std::string(text()) + " " + run.substr(from, to - from) + "}";
        };
        for (std::size_t k = 0; k < run.size(); ++k) {
            if (run[k] != '\n') continue;
            line(s, k > s && run[k - 1] == '\r' ? k - 1 : k);
            groups += "\n{\\*\\htmltag" + std::string(brk()) + " \\par }";
            s = k + 1;
        }
        line(s, run.size());
        w.replace(p, lt - p, groups);
        return p + groups.size();
    };
    std::size_t p = 0;
    for (;;) {
        std::size_t lt = w.find('<', p);
        // What follows the last whole tag is a run like any other.
        if (lt == std::string::npos) {
            groupRun(p, w.size());
            break;
        }
        lt = groupRun(p, lt);
        std::size_t end;
        if (w.size() - lt >= 7 && w.compare(lt, 4, "<!--") == 0) {
            end = w.find("-->", lt + 4);
            if (end != std::string::npos) end += 2;
        } else {
            end = w.find('>', lt + 1);
        }
        if (end == std::string::npos) {
            groupRun(lt, w.size());
            break;
        }
        const std::string tag = w.substr(lt, end - lt + 1);
        std::string number;
        auto lower = [](char c) { return static_cast<char>(c | 0x20); };
        if (tag.size() >= 4 && tag[1] == '/' && lower(tag[2]) == 'p' && (tag[3] == '>' || tag[3] == ' ')) {
            number = "72";
        } else if (tag.size() >= 3 && lower(tag[1]) == 'p' && (tag[2] == '>' || tag[2] == ' ' || tag[2] == '/')) {
            number = "64";
        } else if (starts(tag, "<html", "<HTML")) {
            number = "19", html_ = true;
        } else if (starts(tag, "</html", "</HTML")) {
            number = "27", html_ = false;
        } else if (starts(tag, "<head", "<HEAD")) {
            number = "34", head = true;
        } else if (starts(tag, "</head", "</HEAD")) {
            number = "41", head = false;
        } else if (starts(tag, "<title", "<TITLE")) {
            number = "177";
        } else if (starts(tag, "</title", "</TITLE")) {
            number = "185";
        } else if (tag.compare(0, 4, "<!--") == 0) {
            number = text();
        } else if (starts(tag, "<body", "<BODY")) {
            number = "50", body = true;
        } else if (starts(tag, "</body", "</BODY")) {
            number = "58", body = false;
        } else {
            number = tag[1] == '/' ? "8" : "0";
        }
        bool br = tag.size() >= 4 && lower(tag[1]) == 'b' && lower(tag[2]) == 'r' &&
                  (tag[3] == '>' || tag[3] == ' ' || tag[3] == '/');
        std::string group = "\n{\\*\\htmltag" + number + " " + (br ? "\\par " : "") + tag + "}";
        w.replace(lt, tag.size(), group);
        p = lt + group.size();
    }
    std::string rtf;
    RtfFromHtml(rtf, "", 1252);
    rtf.pop_back();
    return rtf + w + "}";
}

// Short texts of the characters the writer treats apart, against the passes as described.
TEST(RtfFromHtml, SameBytesAsTheDescribedPasses)
{
    const std::string alphabet[] = {"<",   ">",      "!",      "-",       "\r",     "\n",   "\t",   "p", "P",
                                    "b",   "r",      "/",      " ",       "{",      "\\",   "\xE9", "x", "<!--",
                                    "-->", "<html>", "<body>", "</body>", "<head>", "<br>", "</p>"};
    // A lone carriage return inside a comment's opener or closer is gone by the time they are looked
    // for.
    for (const std::string html : {"\n<!\r-- a -->x<i>", "\n<!-\r- a -->x<i>", "\n<\r!-- a -->x<i>", "<!-- a -\r->x<i>",
                                   "<!-- a --\r>x<i>", "<!--\r-->x<i>", "<!--->x-->", "<!-- a -\r\n->x-->"}) {
        EXPECT_EQ(Rtf(html), LiteralRtfFromHtml(html)) << ::testing::PrintToString(html);
    }
    std::mt19937 random(5);
    for (int round = 0; round < 3000; ++round) {
        std::string html;
        int count = static_cast<int>(random() % 16);
        for (int i = 0; i < count; ++i) html += alphabet[random() % std::size(alphabet)];
        ASSERT_EQ(Rtf(html), LiteralRtfFromHtml(html)) << ::testing::PrintToString(html);
    }
}

// Random HTML, half of it ending in text, with no lone carriage returns, no line feeds outside tags
// and no line-break tags (whose groups add a line break): the reader, and the extended library, give
// it back with tabs as three spaces.
TEST(RtfFromHtml, ReadersGiveTheHtmlBack)
{
    const std::string pieces[] = {
        "<p>",     "</p>",         "<b>",      "<html>", "<head>", "<title>", "</title>", "</head>", "<body>",
        "</body>", "</html>",      "text",     " ",      "\t",     "\r\n",    "{",        "}",       "\\",
        "\xE9",    "<!-- c > -->", "<a\r\nb>", "<x\ny>", "\\par",  "\\'41",   "<i>",      "</i>"};
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::string html;
        int count = static_cast<int>(random() % 16);
        for (int i = 0; i < count; ++i) html += pieces[random() % std::size(pieces)];
        if (round % 2 == 0) html += "</i>";
        std::string rtf = Rtf(html);
        std::string expected = html;
        for (std::size_t at; (at = expected.find('\t')) != std::string::npos;) expected.replace(at, 1, "   ");
        EXPECT_EQ(Html(rtf), expected) << html;
        ULONG type = 0;
        std::u16string wide = platform::mail::DeencapsulateRtf(rtf, 1252, &type);
        EXPECT_EQ(type, MAPI_NATIVE_BODY_TYPE_HTML);
        std::string back;
        for (char16_t c : wide) back += static_cast<char>(c == u'\u00e9' ? 0xE9 : c);
        EXPECT_EQ(back, html) << html;
    }
}

// The text as expected, where a U+FFFD of the expectation may also be the substitute (U+001A) that
// a code page's converter puts for a single bad byte, or the "?" that stands for either where the
// text went through a code page that has neither.
::testing::AssertionResult SameText(const std::u16string& actual, const std::u16string& expected)
{
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i)
        same = actual[i] == expected[i] || (expected[i] == u'\uFFFD' && (actual[i] == u'\u001A' || actual[i] == u'?'));
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(actual) << " is not "
                                         << ::testing::PrintToString(expected);
}

// Bodies that are not a tagged document, and bytes that their code page does not allow: both
// readers give every one back (the message layer's reader the bytes, which the base library
// converts as the extended library does), whatever the code page of the document.
TEST(RtfFromHtml, EveryBodyComesBackThroughBothReaders)
{
    const struct {
        std::string html;
        UINT codePage;
        std::u16string text;
    } cases[] = {
        {"Hello Bob", 1252, u"Hello Bob"},
        {"2 apples", 1252, u"2 apples"},
        {" 3 leading blank", 1252, u" 3 leading blank"},
        {"<p class=x never closes", 1252, u"<p class=x never closes"},
        {"<!-- never closes -- >", 1252, u"<!-- never closes -- >"},
        {"4<!-- a", 1252, u"4<!-- a"},
        {"<p>x</p>7 tail\r\nline", 1252, u"<p>x</p>7 tail\r\nline"},
        {"caf\xE9 {5}\\", 1252, u"caf\u00e9 {5}\\"},
        {"6 \x82\xA0", 932, u"6 \u3042"},
        {"\x82\xA0 \x82", 932, u"\u3042 \uFFFD"},
        {"<p>a\xFF"
         "b</p>",
         65001, u"<p>a\uFFFDb</p>"},
        {"8 \xE2\x82 x\xC3\xA9", 65001, u"8 \uFFFD x\u00e9"},
        {"\xC0\xAF<i", 65001, u"\uFFFD\uFFFD<i"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.html) + " in " + std::to_string(c.codePage));
        const std::string rtf = Rtf(c.html, c.codePage);
        const std::string html = Html(rtf);
        EXPECT_EQ(html, c.html);
        EXPECT_TRUE(SameText(KrBase::WStringFromCP(html, c.codePage), c.text));
        ULONG type = 0;
        EXPECT_TRUE(SameText(platform::mail::DeencapsulateRtf(rtf, 1252, &type), c.text));
        EXPECT_EQ(type, MAPI_NATIVE_BODY_TYPE_HTML);
    }
}

// The code page of an RTF's text is the one its first \ansicpg with a number names, as the
// extended library's reader takes it (checked against that reader): escaped text names none, and
// a number of 0 or below leaves the default.
TEST(RtfFromHtml, TheTextsCodePageIsTheOneTheDocumentNames)
{
    const struct {
        std::string head;
        UINT codePage;
    } cases[] = {
        {"{\\rtf1\\ansi\\ansicpg1251\\fromhtml1 ", 1251},
        {"{\\rtf1\\ansi\\fromhtml1 ", 1252},
        {"{\\rtf1\\ansi\\ansicpg0\\fromhtml1 ", 1252},
        {"{\\rtf1\\ansi\\ansicpg-1251\\ansicpg1253\\fromhtml1 ", 1252},
        {"{\\rtf1\\ansi\\ansicpg\\ansicpg1251\\fromhtml1 ", 1251},
        {"{\\rtf1\\ansi\\ansicpg1251\\ansicpg1253\\fromhtml1 ", 1251},
        {"{\\rtf1\\ansi\\ansicpgx1253\\fromhtml1 ", 1252},
        {"{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag0 \\\\ansicpg1253 \\'5cansicpg1253}\\ansicpg1251 ", 1251},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string rtf = c.head + "{\\*\\htmltag0 \\'e9}}";
        EXPECT_EQ(RtfCodePage(reinterpret_cast<const BYTE*>(rtf.data()), static_cast<ULONG>(rtf.size()), 1252),
                  c.codePage);
        ULONG type = 0;
        const std::u16string native = platform::mail::DeencapsulateRtf(rtf, 1252, &type);
        ASSERT_FALSE(native.empty());
        EXPECT_EQ(native.back(), KrBase::WStringFromCP("\xE9", c.codePage).at(0));
    }
    // Nothing past the length is read: a word cut there has no number.
    const std::string cut = "{\\rtf1\\ansicpg1251";
    EXPECT_EQ(RtfCodePage(reinterpret_cast<const BYTE*>(cut.data()), static_cast<ULONG>(cut.size() - 4), 1252), 1252u);
    EXPECT_EQ(RtfCodePage(nullptr, 0, 1252), 1252u);
}

}  // namespace
