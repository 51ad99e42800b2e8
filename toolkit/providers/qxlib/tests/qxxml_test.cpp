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
        // Unknown names and malformed or out-of-range numbers append nothing.
        {"<a>x&nbsp;y&#;&#x;&#12a;&#X41;&#0;&#xD800;&#x110000;&#99999999999;z</a>", "a(\"xyz\")"},
        // Attributes: values decode entities like text; a repeated name keeps its last value.
        {"<a x=\"1\" y=\"a&amp;b&#233;\"/>", "a[x=1 y=a&b\xC3\xA9]()"},
        {"<a x=\"1\" x=\"2\"></a>", "a[x=2](\"\")"},
        {"<a x=\"\"/>", "a[x=]()"},
        {"<a\tx=\"1\"\n\ny=\"2\"/>", "a[x=1 y=2]()"},
        // Attributes on an end tag are read and dropped.
        {"<a></a x=\"1\">", "a(\"\")"},
        // '>' and quotes are plain text in content.
        {"<a>1 > 0 \"q\"</a>", "a(\"1 > 0 \\\"q\\\"\")"},
        // Unclosed elements at the end are no error; text after the last '<' is dropped.
        {"<a><b>text", "a(\"\",b())"},
        {"<a>tail", "a()"},
        // Whitespace after the root is dropped too.
        {"<a/>\n\n", "a()"},
        // No root at all.
        {"", "<none>"},
        {"   ", "<none>"},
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
        // Text after the root's end, then a tag: nothing is open to take it.
        {"<a></a>x<b/>", TN_ERROR_NULL_ARG},
        // End tags: none open, or not the open one.
        {"<a></a></a>", TN_ERROR_NULL_ARG},
        {"<a><b></a>", TN_ERROR_INVALID_INPUT},
        {"<a></>", TN_ERROR_INVALID_INPUT},
        // A NUL byte cannot be carried in the tree's texts.
        {std::string("<a>x\0y</a>", 10), TN_ERROR_INVALID_INPUT},
    };
    for (const BadCase& c : cases) {
        EXPECT_EQ(Parse(c.document), c.status) << c.document;
    }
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
    EXPECT_EQ(Render(parser->root), whole);
    qxXmlParserDestroy(&parser, lib);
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
