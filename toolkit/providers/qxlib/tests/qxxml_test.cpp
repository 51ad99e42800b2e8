// The compact XML reader: the accepted grammar as a table of documents and the trees they give,
// the refused documents with their statuses, and the reader's limits.
#include <gtest/gtest.h>

#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/qxlib/source/qxxml.h"

namespace {

// Renders a tree compactly: elements as name[attr=value ...](children...), texts in quotes.
std::string Render(const QXXmlNode* node)
{
    if (!node) return "<none>";
    std::string out;
    if (node->type == QX_XML_NODE_TEXT) return out.append("\"").append(node->text).append("\"");
    out.append(node->name);
    if (node->attributes && node->attributes->next) {
        out.append("[");
        for (const QXTableNode* a = node->attributes->next; a; a = a->next) {
            out.append(a->name).append("=").append(a->value).append(a->next ? " " : "");
        }
        out.append("]");
    }
    out.append("(");
    for (uint32_t i = 0; i < node->childCount; ++i) out.append(i ? "," : "").append(Render(node->children[i]));
    return out.append(")");
}

class QxXmlTest : public FrameTest {
protected:
    // Parses text; returns the status and renders the tree into *tree.
    int Parse(const std::string& text, std::string* tree = nullptr)
    {
        QXInputStream* stream = nullptr;
        QXXmlParser* parser = nullptr;
        EXPECT_EQ(qxInputStreamCreate(QXInputStreamImplString, text.data(), uint32_t(text.size()), 0, &stream, lib), 0);
        EXPECT_EQ(qxXmlParserCreate(&parser, lib), 0);
        int status = qxXmlParserParse(parser, stream, lib);
        if (tree) *tree = Render(parser->root);
        qxXmlParserDestroy(&parser, lib);
        qxInputStreamDestroy(&stream, lib);
        EXPECT_EQ(parser, nullptr);
        EXPECT_EQ(stream, nullptr);
        return status;
    }
};

struct GoodCase {
    const char* document;
    const char* tree;
};

TEST_F(QxXmlTest, AcceptedDocumentsGiveTheirTrees)
{
    const GoodCase cases[] = {
        // Empty elements, with and without a blank before the slash.
        {"<a/>", "a()"},
        {"<a />", "a()"},
        {"<a></a>", "a(\"\")"},
        // Empty text nodes around a self-closing child.
        {"<a><b/></a>", "a(\"\",b(),\"\")"},
        // Leading whitespace is skipped; whitespace-only text stays as it is.
        {" \r\n\t<a>  <b>x</b>\n</a>", "a(\"  \",b(\"x\"),\"\n\")"},
        // Nesting.
        {"<r><a><b><c>deep</c></b></a></r>", "r(\"\",a(\"\",b(\"\",c(\"deep\"),\"\"),\"\"),\"\")"},
        // Named entities and character references produce UTF-8.
        {"<a>&lt;&gt;&amp;&quot;&apos;</a>", "a(\"<>&\\\"'\")"},
        {"<a>caf&#233;</a>", "a(\"caf\xC3\xA9\")"},
        {"<a>&#x263A;&#x263a;</a>", "a(\"\xE2\x98\xBA\xE2\x98\xBA\")"},
        {"<a>&#x1F600;</a>", "a(\"\xF0\x9F\x98\x80\")"},
        {"<a>&#65;&#x41;</a>", "a(\"AA\")"},
        {"<a>&#9;&#xA;&#13;&#xFFFD;&#x10FFFF;</a>", "a(\"\t\n\r\xEF\xBF\xBD\xF4\x8F\xBF\xBF\")"},
        // Leading zeros however many, a letter at any digit: every digit counts.
        {"<a x=\"&#x0000000000a41;\">&#x000000000000000000000A41;&#x00000000004a1;</a>",
         "a[x=\xE0\xA9\x81](\"\xE0\xA9\x81\xD2\xA1\")"},
        // Attributes: values decode entities like text.
        {"<a x=\"1\" y=\"a&amp;b&#233;\"/>", "a[x=1 y=a&b\xC3\xA9]()"},
        {"<a x=\"\"/>", "a[x=]()"},
        {"<a\tx=\"1\"\n\ny=\"2\"/>", "a[x=1 y=2]()"},
        {"<a x=\"]]>'\"/>", "a[x=]]>']()"},
        // Names of ASCII name characters, prefixed ones included; blanks before the end of a tag.
        {"<kr:a-b.c_1 x:y-z.0=\"v\" ></kr:a-b.c_1 >", "kr:a-b.c_1[x:y-z.0=v](\"\")"},
        // '>' and quotes are plain text in content, and so are "]]" and "]>" apart.
        {"<a>1 > 0 \"q\"</a>", "a(\"1 > 0 \\\"q\\\"\")"},
        {"<a>]] ]>]</a>", "a(\"]] ]>]\")"},
        {"<a>]]&gt;&#93;&#93;></a>", "a(\"]]>]]>\")"},
        // UTF-8 text up to the last plane.
        {"<a>\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80</a>", "a(\"\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80\")"},
        // Blanks after the root are dropped.
        {"<a/>\n\r\t ", "a()"},
    };
    for (const GoodCase& c : cases) {
        std::string tree;
        EXPECT_EQ(Parse(c.document, &tree), 0) << c.document;
        // Quotes inside rendered text are compared escaped to keep the table readable.
        std::string expected;
        for (const char* p = c.tree; *p; ++p) {
            if (p[0] == '\\' && p[1] == '"') {
                expected += '"';
                ++p;
            } else {
                expected += *p;
            }
        }
        EXPECT_EQ(tree, expected) << c.document;
    }
}

struct BadCase {
    std::string document;
    int status;
};

TEST_F(QxXmlTest, MalformedDocumentsAreRefusedWithTheirStatus)
{
    const BadCase cases[] = {
        {"<?xml version=\"1.0\"?><a/>", TN_ERROR_INVALID_INPUT},
        {"<!-- note --><a/>", TN_ERROR_INVALID_INPUT},
        {"<a x='1'/>", TN_ERROR_INVALID_INPUT},
        {"<a x =\"1\"/>", TN_ERROR_INVALID_INPUT},
        {"<a x= \"1\"/>", TN_ERROR_INVALID_INPUT},
        {"<a x/>", TN_ERROR_INVALID_INPUT},
        {"text<a/>", TN_ERROR_INVALID_INPUT},
        {"< a/>", TN_ERROR_INVALID_INPUT},
        {"<>", TN_ERROR_INVALID_INPUT},
        {"<a><![CDATA[x]]></a>", TN_ERROR_INVALID_INPUT},
        // A second root.
        {"<a/><b/>", TN_ERROR_INVALID_INPUT},
        {"<a></a><b></b>", TN_ERROR_INVALID_INPUT},
        // Text after the root's end: nothing is open to take it.
        {"<a></a>x<b/>", TN_ERROR_INVALID_INPUT},
        {"<a></a>\n<b/>", TN_ERROR_NULL_ARG},
        // End tags: none open, or not the open one.
        {"<a></a></a>", TN_ERROR_NULL_ARG},
        {"<a><b></a>", TN_ERROR_INVALID_INPUT},
        {"<a></>", TN_ERROR_INVALID_INPUT},
        // A NUL byte cannot be carried in the tree's texts.
        {std::string("<a>x\0y</a>", 10), TN_ERROR_INVALID_INPUT},
        // The input ends before the root element is closed, or with nothing at all.
        {"", TN_ERROR_INVALID_INPUT},
        {"   ", TN_ERROR_INVALID_INPUT},
        {"<a><b>", TN_ERROR_INVALID_INPUT},
        {"<a><b>text", TN_ERROR_INVALID_INPUT},
        {"<a>tail", TN_ERROR_INVALID_INPUT},
        {"<a><b/></a", TN_ERROR_INVALID_INPUT},
        {"<a x=\"1\"", TN_ERROR_INVALID_INPUT},
        {"<a/", TN_ERROR_INVALID_INPUT},
        {"<a>&amp</a>", TN_ERROR_INVALID_INPUT},
        {"<a/><", TN_ERROR_INVALID_INPUT},
        // References: name characters only, known names, numbers of XML characters.
        {"<r><a>&</a><a>;</a></r>", TN_ERROR_INVALID_INPUT},
        {"<a>&;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>& amp;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&nbsp;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#x;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#12a;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#X41;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#0;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#1;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#xD800;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#xFFFE;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#x110000;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&#99999999999;</a>", TN_ERROR_INVALID_INPUT},
        {"<a>&a#1;</a>", TN_ERROR_INVALID_INPUT},
        {"<a x=\"&bad;\"/>", TN_ERROR_INVALID_INPUT},
        // Tag and attribute names hold name characters only.
        {"<a<b/>", TN_ERROR_INVALID_INPUT},
        {"<1a/>", TN_ERROR_INVALID_INPUT},
        {"<-a/>", TN_ERROR_INVALID_INPUT},
        {"<a\xC3\xA9/>", TN_ERROR_INVALID_INPUT},
        {"<a x<y=\"1\"/>", TN_ERROR_INVALID_INPUT},
        {"<a 1=\"1\"/>", TN_ERROR_INVALID_INPUT},
        {"<a></a<b>", TN_ERROR_INVALID_INPUT},
        {"<a></ a>", TN_ERROR_INVALID_INPUT},
        // Attributes: named once, set apart by blanks, no '<' in values; nothing else in a tag.
        {"<a x=\"1\" x=\"2\"/>", TN_ERROR_INVALID_INPUT},
        {"<a x=\"1\"y=\"2\"/>", TN_ERROR_INVALID_INPUT},
        {"<a x=\"<\"/>", TN_ERROR_INVALID_INPUT},
        {"<a/x>", TN_ERROR_INVALID_INPUT},
        {"<a></a x=\"1\">", TN_ERROR_INVALID_INPUT},
        {"<a></a/>", TN_ERROR_INVALID_INPUT},
        // Text: "]]>" is markup, not text; only blanks after the root.
        {"<a>]]></a>", TN_ERROR_INVALID_INPUT},
        {"<a/>x", TN_ERROR_INVALID_INPUT},
        {"<a/>&#32;", TN_ERROR_INVALID_INPUT},
        // Bytes that are no XML character, or no UTF-8.
        {"\x0B<a/>", TN_ERROR_INVALID_INPUT},
        {"<a>\x01</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\x0C</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xFF</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xC3</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xC0\x80</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xE0\x80\xBF</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xED\xA0\x80</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xEF\xBF\xBE</a>", TN_ERROR_INVALID_INPUT},
        {"<a>\xF4\x90\x80\x80</a>", TN_ERROR_INVALID_INPUT},
        {"<a x=\"\x80\"/>", TN_ERROR_INVALID_INPUT},
    };
    for (const BadCase& c : cases) {
        EXPECT_EQ(Parse(c.document), c.status) << c.document;
    }
}

// A document cut anywhere is refused, never read as the shorter document it happens to hold.
TEST_F(QxXmlTest, EveryCutOfADocumentIsRefused)
{
    const std::string doc =
        "<kr:response xmlns:kr=\"urn:x\" v=\"1\">\n <code>201</code>\n <t>caf\xC3\xA9 &amp;&#233;</t><e/>"
        "\n</kr:response>";
    ASSERT_EQ(Parse(doc), 0);
    for (size_t n = 0; n < doc.size(); ++n) EXPECT_EQ(Parse(doc.substr(0, n)), TN_ERROR_INVALID_INPUT) << n;
}

TEST_F(QxXmlTest, FailuresAreLoggedUnderTheReadersFunctionNames)
{
    ASSERT_EQ(Parse("<a/><b/>"), TN_ERROR_INVALID_INPUT);
    auto trail = Trail();
    ASSERT_GE(trail.size(), 2u);
    EXPECT_EQ(trail[0].function, "qxXmlHandleStartTag");
    EXPECT_EQ(trail[0].file, "providers/qxlib/source/qxXmlParser");
    EXPECT_EQ(trail[1].function, "qxXmlParserParseChar");
}

TEST_F(QxXmlTest, NestingIsBoundedAndWideDocumentsAreFine)
{
    auto nested = [](uint32_t depth) {
        std::string s;
        for (uint32_t i = 0; i < depth; ++i) s += "<e>";
        for (uint32_t i = 0; i < depth; ++i) s += "</e>";
        return s;
    };
    EXPECT_EQ(Parse(nested(kQxMaxDepth)), 0);
    EXPECT_EQ(Parse(nested(kQxMaxDepth + 1)), TN_ERROR_INVALID_INPUT);
    // Far deeper than any stack would take recursively: refused early, freed without recursion
    // beyond the limit.
    EXPECT_EQ(Parse(nested(200000)), TN_ERROR_INVALID_INPUT);

    std::string wide = "<r>";
    for (int i = 0; i < 50000; ++i) wide += "<c/>";
    wide += "</r>";
    std::string tree;
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    ASSERT_EQ(qxInputStreamCreate(QXInputStreamImplString, wide.data(), uint32_t(wide.size()), 1, &stream, lib), 0);
    ASSERT_EQ(qxXmlParserCreate(&parser, lib), 0);
    ASSERT_EQ(qxXmlParserParse(parser, stream, lib), 0);
    EXPECT_EQ(parser->root->childCount, 100001u);  // 50000 elements between 50001 empty texts
    qxXmlParserDestroy(&parser, lib);
    qxInputStreamDestroy(&stream, lib);
}

TEST_F(QxXmlTest, ByteAtATimeFeedingGivesTheSameTree)
{
    const std::string doc = "<r v=\"a&amp;b\"> t&#233;xt <c x=\"1\">in</c>&lt;tail&gt;</r>";
    std::string whole;
    ASSERT_EQ(Parse(doc, &whole), 0);
    QXXmlParser* parser = nullptr;
    ASSERT_EQ(qxXmlParserCreate(&parser, lib), 0);
    for (unsigned char c : doc) ASSERT_EQ(qxXmlParserParseChar(parser, c, lib), 0);
    ASSERT_EQ(qxXmlParserFinish(parser, lib), 0);
    EXPECT_EQ(Render(parser->root), whole);
    qxXmlParserDestroy(&parser, lib);
}

// A reference holds name characters only: a markup character inside one is refused where it
// stands, before a ';' could close the reference around it.
TEST_F(QxXmlTest, MarkupInsideAReferenceIsRefusedAtOnce)
{
    const struct {
        const char* document;
        char wrong;  // the byte refused: the first of its kind after the '&'
    } cases[] = {
        {"<a>&l<t;</a>", '<'},  {"<a>&lt>;</a>", '>'},  {"<a x=\"&am\"p;\"/>", '"'}, {"<a>&a&b;</a>", '&'},
        {"<a>&#6/5;</a>", '/'}, {"<a>&am p;</a>", ' '}, {"<a>&#x4=1;</a>", '='},     {"<a>&q'uot;</a>", '\''},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const std::string doc = c.document;
        EXPECT_EQ(Parse(doc), TN_ERROR_INVALID_INPUT);
        const size_t wrong = doc.find(c.wrong, doc.find('&') + 1);
        QXXmlParser* parser = nullptr;
        ASSERT_EQ(qxXmlParserCreate(&parser, lib), 0);
        size_t refused = doc.size();
        for (size_t i = 0; i < doc.size() && refused == doc.size(); ++i)
            if (qxXmlParserParseChar(parser, static_cast<unsigned char>(doc[i]), lib) != 0) refused = i;
        EXPECT_EQ(refused, wrong);
        qxXmlParserDestroy(&parser, lib);
    }
}

TEST_F(QxXmlTest, IntegerAttributes)
{
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    const std::string doc =
        "<a n=\"42\" neg=\"-7\" empty=\"\" minus=\"-\" bad=\"4x\" big=\"2147483648\" max=\"2147483647\" "
        "min=\"-2147483648\" plus=\"+1\"/>";
    ASSERT_EQ(qxInputStreamCreate(QXInputStreamImplString, doc.data(), uint32_t(doc.size()), 0, &stream, lib), 0);
    ASSERT_EQ(qxXmlParserCreate(&parser, lib), 0);
    ASSERT_EQ(qxXmlParserParse(parser, stream, lib), 0);
    const QXXmlNode* a = parser->root;
    struct {
        const char* name;
        int result;
        int32_t value;
    } cases[] = {{"n", 0, 42},    {"neg", 0, -7},        {"empty", 0, 0},       {"minus", -1, 99}, {"bad", -1, 99},
                 {"big", -1, 99}, {"max", 0, INT32_MAX}, {"min", 0, INT32_MIN}, {"plus", -1, 99},  {"missing", -1, 99}};
    for (const auto& c : cases) {
        int32_t value = 99;
        EXPECT_EQ(TarnGetIntAttribute(&value, a, c.name, lib), c.result) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    qxXmlParserDestroy(&parser, lib);
    qxInputStreamDestroy(&stream, lib);
}

TEST_F(QxXmlTest, StringBufferAndTable)
{
    QXStringBuffer* buffer = nullptr;
    ASSERT_EQ(qxStringBufferCreate(&buffer, lib), 0);
    EXPECT_EQ(buffer->capacity, 8u);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(qxStringBufferAppend(buffer, char('a' + i), lib), 0);
    EXPECT_EQ(buffer->capacity, 16u);
    EXPECT_STREQ(buffer->data, "abcdefgh");
    qxStringBufferDestroy(&buffer, lib);
    EXPECT_EQ(buffer, nullptr);

    QXTableNode* table = nullptr;
    ASSERT_EQ(qxTableCreate(&table, lib), 0);
    EXPECT_EQ(qxTableGet(table, "x"), nullptr);
    ASSERT_EQ(qxTablePut(table, "x", "1", lib), 0);
    ASSERT_EQ(qxTablePut(table, "xy", "2", lib), 0);
    ASSERT_EQ(qxTablePut(table, "x", "3", lib), 0);
    EXPECT_STREQ(qxTableGet(table, "x"), "3");
    EXPECT_STREQ(qxTableGet(table, "xy"), "2");
    EXPECT_EQ(table->next->next->next, nullptr);
    qxTableDestroy(&table, lib);

    QXXmlNode* node = nullptr;
    EXPECT_EQ(qxXmlNodeCreate(2, &node, lib), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(qxXmlNodeAddChild(nullptr, nullptr, lib), TN_ERROR_NULL_ARG);
}

}  // namespace
