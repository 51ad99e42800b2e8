#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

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
        {"a\tb", "a\\tab b"},
        {"\xE9", "\\'e9"},
        {"{}\\", "\\{\\}\\\\"},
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
        {"<html>a", "\n{\\*\\htmltag19 <html>}a"},
        {"<HTML lang=x><HEAD><title>t</TITLE></HEAD><body>b<br>c</BODY></html>",
         "\n{\\*\\htmltag19 <HTML lang=x>}\n{\\*\\htmltag34 <HEAD>}\n{\\*\\htmltag177 <title>}"
         "\n{\\*\\htmltag241 t}\n{\\*\\htmltag185 </TITLE>}\n{\\*\\htmltag41 </HEAD>}\n{\\*\\htmltag50 <body>}"
         "\n{\\*\\htmltag240 b}\n{\\*\\htmltag0 \\par <br>}\n{\\*\\htmltag240 c}\n{\\*\\htmltag58 </BODY>}"
         "\n{\\*\\htmltag27 </html>}"},
        {"<html><x>t</x>", "\n{\\*\\htmltag19 <html>}\n{\\*\\htmltag0 <x>}\n{\\*\\htmltag242 t}\n{\\*\\htmltag8 </x>}"},
        {"<BR/><Br >", "\n{\\*\\htmltag0 \\par <BR/>}\n{\\*\\htmltag0 \\par <Br >}"},
        {"<!-- a > b -->x<i>", "\n{\\*\\htmltag243 <!-- a > b -->}\n{\\*\\htmltag243 x}\n{\\*\\htmltag0 <i>}"},
        {"<i>a<!-- open <b>", "\n{\\*\\htmltag0 <i>}\n{\\*\\htmltag243 a}<!-- open <b>"},
        {"<i>a<b", "\n{\\*\\htmltag0 <i>}\n{\\*\\htmltag243 a}<b"},
        {"no tags at all", "no tags at all"},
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

// Random HTML that ends with a tag and has no lone carriage returns, no line feeds outside tags and
// no line-break tags (whose groups add a line break): the reader, and the extended library, give it
// back with tabs as three spaces.
TEST(RtfFromHtml, ReadersGiveTheHtmlBack)
{
    const std::string pieces[] = {
        "<p>",     "</p>",         "<b>",      "<html>", "<head>", "<title>", "</title>", "</head>", "<body>",
        "</body>", "</html>",      "text",     " ",      "\t",     "\r\n",    "{",        "}",       "\\",
        "\xE9",    "<!-- c > -->", "<a\r\nb>", "<x\ny>", "\\par",  "\\'41",   "<i>",      "</i>"};
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::string html;
        int count = static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) html += pieces[random() % std::size(pieces)];
        html += "</i>";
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

}  // namespace
