// Data nodes: value typing, child lists, the path resolver, XML output under the format flags,
// XML input and the round trip between the two.
#include <gtest/gtest.h>

#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "ibe/datanode/datanode.h"
#include "tn/datanode.h"
#include "tn/stream.h"

namespace {

// Checks the data-node API through its public calls, plus the internal stream setter and the
// flag-taking XML writer. Each test starts from a fresh node named root, hangs nodes under it or
// reads a tree from XML, then compares types, values, name lists or written text. Child builds
// trees, Names flattens one level of children into a string, and Write captures XML through a
// memory stream. Nodes inserted under root are never destroyed by the tests themselves; they go
// with root in TearDown, while free-standing trees are destroyed where they are used.
class DataNodeTest : public FrameTest {
protected:
    // The base set-up has to run first, since root is created with lib.
    void SetUp() override
    {
        FrameTest::SetUp();
        ASSERT_EQ(TnCreateDataNodeObject(lib, "root", &root), 0);
    }
    // Reverse order of SetUp: root and everything under it goes before the base class tears down
    // what root was made with.
    void TearDown() override
    {
        EXPECT_EQ(TnDestroyDataNodeObject(&root), 0);
        FrameTest::TearDown();
    }

    // Index -1 appends, so the order of Child calls is the order of the children. Without a value
    // the node stays untyped and can still take children, which is what the nested calls in the
    // resolver test rely on.
    TnDataNodeObject* Child(TnDataNodeObject* parent, const char* name, const char* value = nullptr)
    {
        TnDataNodeObject* node = nullptr;
        EXPECT_EQ(TnCreateDataNodeObject(lib, name, &node), 0);
        if (value) {
            EXPECT_EQ(TnDataNodeSetStringValue(node, value), 0);
        }
        EXPECT_EQ(TnDataNodeInsertChild(parent, node, -1), 0);
        return node;
    }

    // Writes node as XML with flags; returns the status and the text in *xml.
    int Write(TnDataNodeObject* node, uint32_t flags, std::string* xml)
    {
        TnStreamObject* out = nullptr;
        EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, nullptr, &out), 0);
        // The status is returned rather than asserted, so tests can also check flags and names the
        // writer refuses.
        int status = TarnDataNodeWriteXMLPrivate(node, flags, out);
        unsigned char* bytes = nullptr;
        TnStreamSize size = 0;
        // Callers reuse one string for several writes; clearing it keeps text from an earlier case
        // from passing as this one's. The buffer is copied whatever the status was, so after a
        // refusal the text means nothing.
        xml->clear();
        if (TnStreamGetBuffer(out, &bytes, &size) == 0 && size) xml->assign(reinterpret_cast<char*>(bytes), size);
        EXPECT_EQ(TnDestroyStreamObject(&out), 0);
        return status;
    }

    // Joins the names of the direct children with commas. No children gives an empty string, and
    // an unnamed child adds nothing between its commas, so three unnamed children read as ",,".
    static std::string Names(TnDataNodeObject* parent)
    {
        std::string out;
        int count = 0;
        TnDataNodeGetChildCount(parent, &count);
        for (int i = 0; i < count; ++i) {
            TnDataNodeObject* c = nullptr;
            TnDataNodeGetChild(parent, i, &c);
            const char* name = nullptr;
            TnDataNodeGetName(c, &name);
            out += std::string(i ? "," : "") + (name ? name : "(null)");
        }
        return out;
    }

    TnDataNodeObject* root = nullptr;
};

// One node takes every row in turn, so each step also shows that a new value replaces the type and
// text of the one before. A row value of -1 marks text that has no integer reading, where the
// integer getter must fail.
TEST_F(DataNodeTest, StringValuesAreTyped)
{
    struct {
        const char* text;
        int type;
        int32_t value;
        const char* readBack;
    } cases[] = {
        {"on", TN_DATA_NODE_BOOLEAN, 1, "on"},
        {"TRUE", TN_DATA_NODE_BOOLEAN, 1, "TRUE"},
        {"OFF", TN_DATA_NODE_BOOLEAN, 0, "OFF"},
        {"false", TN_DATA_NODE_BOOLEAN, 0, "false"},
        {"007", TN_DATA_NODE_INTEGER, 7, "007"},
        {"", TN_DATA_NODE_INTEGER, 0, ""},
        {"4294967297", TN_DATA_NODE_INTEGER, 1, "4294967297"},
        {"7a", TN_DATA_NODE_STRING, -1, "7a"},
        {"True", TN_DATA_NODE_STRING, -1, "True"},
        {"-1", TN_DATA_NODE_STRING, -1, "-1"},
        {nullptr, TN_DATA_NODE_NONE, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ASSERT_EQ(TnDataNodeSetStringValue(root, c.text), 0);
        int type = -1;
        ASSERT_EQ(TnDataNodeGetType(root, &type), 0);
        EXPECT_EQ(type, c.type);
        const char* text = nullptr;
        ASSERT_EQ(TnDataNodeGetStringValue(root, &text), 0);
        // The text comes back exactly as it was set, even where it was typed as a number: "007"
        // has the value 7 but still reads "007". A null text reads back as an empty string, not as
        // null.
        EXPECT_STREQ(text, c.readBack);
        int32_t value = 99;
        if (c.value >= 0) {
            ASSERT_EQ(TnDataNodeGetIntegerValue(root, &value), 0);
            // Numbers too big for 32 bits wrap instead of failing: 4294967297 is 2^32 + 1 and
            // gives 1.
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(TnDataNodeGetIntegerValue(root, &value), TN_ERROR_DATA_NODE_WRONG_TYPE);
        }
    }
    // An integer node prints its value as unsigned, so -1 becomes 4294967295. The text "-1" in the
    // table, by contrast, is a plain string.
    ASSERT_EQ(TnDataNodeSetIntegerValue(root, -1), 0);
    const char* text = nullptr;
    TnDataNodeGetStringValue(root, &text);
    EXPECT_STREQ(text, "4294967295");
    TnStreamObject* stream = nullptr;
    EXPECT_EQ(TnDataNodeGetStreamValue(root, &stream), TN_ERROR_DATA_NODE_WRONG_TYPE);
}

TEST_F(DataNodeTest, ChildListsAndAStringValueThatReplacesThem)
{
    Child(root, "b");
    Child(root, "d");
    TnDataNodeObject* a = nullptr;
    TnDataNodeObject* c = nullptr;
    TnDataNodeObject* e = nullptr;
    TnCreateDataNodeObject(lib, "a", &a);
    TnCreateDataNodeObject(lib, "c", &c);
    TnCreateDataNodeObject(lib, "e", &e);
    // Starting from b,d: a at 0 gives a,b,d, then c at 2 gives a,b,c,d. Index 99 is past the end
    // and appends e rather than failing.
    ASSERT_EQ(TnDataNodeInsertChild(root, a, 0), 0);
    ASSERT_EQ(TnDataNodeInsertChild(root, c, 2), 0);
    ASSERT_EQ(TnDataNodeInsertChild(root, e, 99), 0);
    EXPECT_EQ(Names(root), "a,b,c,d,e");

    TnDataNodeObject* found = nullptr;
    EXPECT_EQ(TnDataNodeLookupChild(root, "c", &found), 0);
    EXPECT_EQ(found, c);
    // Names are matched by case. found still holds c from the lookup above, so the null check
    // after this proves that a failed lookup clears the output.
    EXPECT_EQ(TnDataNodeLookupChild(root, "C", &found), TN_ERROR_DATA_NODE_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(Trail().empty());  // presence tests leave no trail
    // Five children make 5 the first index out of range. Node a has no child list at all, which is
    // reported as a wrong type, not as a bad index.
    EXPECT_EQ(TnDataNodeGetChild(root, 5, &found), TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS);
    EXPECT_EQ(TnDataNodeGetChild(a, 0, &found), TN_ERROR_DATA_NODE_WRONG_TYPE);

    ASSERT_EQ(TnDataNodeSetStringValue(root, "x"), 0);  // the children go
    // Starts at -1 so that a call that leaves count alone cannot pass for an empty list.
    int count = -1;
    TnDataNodeGetChildCount(root, &count);
    EXPECT_EQ(count, 0);
}

TEST_F(DataNodeTest, ResolverFindsAndCreatesPaths)
{
    TnDataNodeObject* c = nullptr;
    // With create set, the missing a and b are made, then three children of b to reach index 2,
    // and c under the last of them.
    ASSERT_EQ(TnDataNodeResolveChild(root, "a.b[2].c", 1, &c), 0);
    TnDataNodeObject* b = nullptr;
    ASSERT_EQ(TnDataNodeResolveChild(root, "a.b", 0, &b), 0);
    // The made node stands at the index the path names, unnamed nodes before it.
    EXPECT_EQ(Names(b), ",,");
    TnDataNodeObject* again = nullptr;
    // Resolving an existing path with create set must return the same node and add nothing, hence
    // the unchanged name list.
    ASSERT_EQ(TnDataNodeResolveChild(root, "a.b[2].c", 1, &again), 0);
    EXPECT_EQ(again, c);
    EXPECT_EQ(Names(b), ",,");

    Child(root, "a-b", "dash");
    // Both children are called item; siblings may share a name, and the index tells them apart:
    // list[1].name goes to the second item and reads "second".
    TnDataNodeObject* list = Child(root, "list");
    Child(Child(list, "item"), "name", "first");
    Child(Child(list, "item"), "name", "second");

    struct {
        const char* path;
        int status;
        const char* value;
    } cases[] = {
        {"a-b", 0, "dash"},
        {"list[1].name", 0, "second"},
        {"list[0]..name", 0, "first"},
        {"", 0, ""},
        {"missing", TN_ERROR_DATA_NODE_NOT_FOUND, nullptr},
        {"list[2]", TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS, nullptr},
        {"a-b[0]", TN_ERROR_DATA_NODE_WRONG_TYPE, nullptr},
        {"a b", TN_ERROR_DATA_NODE_INVALID_EXPRESSION, nullptr},
        {"list[x]", TN_ERROR_DATA_NODE_INVALID_EXPRESSION, nullptr},
        {"list[]", TN_ERROR_DATA_NODE_INVALID_EXPRESSION, nullptr},
        {"list[1", TN_ERROR_DATA_NODE_INVALID_EXPRESSION, nullptr},
        {"list[99999999999]", TN_ERROR_DATA_NODE_INVALID_EXPRESSION, nullptr},
        {"a/b", TN_ERROR_DATA_NODE_INVALID_EXPRESSION, nullptr},
    };
    // Create is 0 here, so missing steps are errors. The statuses separate a well-formed path that
    // does not fit the tree (list[2] with two children, a-b[0] on a string node) from one that
    // cannot be parsed. An empty segment, as in list[0]..name, is skipped.
    for (const auto& tc : cases) {
        TnDataNodeObject* node = nullptr;
        EXPECT_EQ(TnDataNodeResolveChild(root, tc.path, 0, &node), tc.status) << tc.path;
        if (tc.value && tc.status == 0) {
            const char* text = nullptr;
            TnDataNodeGetStringValue(node, &text);
            EXPECT_STREQ(text, tc.value) << tc.path;
        }
    }
    // Segment length limit, and a bound on the indexes a path may fill up to.
    TnDataNodeObject* node = nullptr;
    EXPECT_EQ(TnDataNodeResolveChild(root, std::string(255, 'n').c_str(), 1, &node), 0);
    EXPECT_EQ(TnDataNodeResolveChild(root, std::string(256, 'n').c_str(), 1, &node),
              TN_ERROR_DATA_NODE_INVALID_EXPRESSION);
    // Create is set, yet the index is refused instead of filling the list with 65536 unnamed nodes
    // before it.
    EXPECT_EQ(TnDataNodeResolveChild(root, "big[65536]", 1, &node), TN_ERROR_DATA_NODE_INDEX_OUT_OF_BOUNDS);
}

TEST_F(DataNodeTest, XmlOutputFollowsTheFormatFlags)
{
    Child(root, "a", "x<y");
    Child(root, "b");
    std::string xml;
    ASSERT_EQ(Write(root, 0x3A20, &xml), 0);
    EXPECT_EQ(xml, "<root>\n  <a>x&lt;y</a>\n  <b/>\n</root>\n");

    struct {
        uint32_t flags;
        int status;
        const char* xml;
    } cases[] = {
        {0x0000, 0, "<root><a>x&lt;y</a><b/></root>"},
        {0x3701, 0, "\t<root>\r\n\t\t<a>x&lt;y</a>\r\n\t\t<b/>\r\n\t</root>\r\n"},
        {0x5501, 0, "\t<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\t<root>\r\t<a>x&lt;y</a>\r\t<b/>\r\t</root>\r"},
        {0x4000, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><a>x&lt;y</a><b/></root>"},
        {0x0001, TN_ERROR_DATA_NODE_INVALID_FORMAT_FLAGS, nullptr},
        {0x1000, TN_ERROR_DATA_NODE_INVALID_FORMAT_FLAGS, nullptr},
    };
    // 0x4000 differs from 0x0000 only by the XML declaration. The two refused words are bits that
    // 0x3701 and 0x5501 also contain, so whether a flag is valid depends on what it is combined
    // with.
    for (const auto& c : cases) {
        EXPECT_EQ(Write(root, c.flags, &xml), c.status) << std::hex << c.flags;
        if (c.xml) {
            EXPECT_EQ(xml, c.xml) << std::hex << c.flags;
        }
    }

    TnDataNodeObject* text = nullptr;
    TnCreateDataNodeObject(lib, "t", &text);
    TnDataNodeSetStringValue(text, "\"&'<>");
    // All five characters with predefined XML entities are escaped, quotes included, even though
    // this is element text and not an attribute.
    ASSERT_EQ(Write(text, 0, &xml), 0);
    EXPECT_EQ(xml, "<t>&quot;&amp;&apos;&lt;&gt;</t>");
    TnDestroyDataNodeObject(&text);

    TnDataNodeObject* longName = nullptr;
    // A name of 252 characters makes a tag of 255 with its "<" and "/>", and is the longest
    // accepted here; one more is refused.
    TnCreateDataNodeObject(lib, std::string(252, 'n').c_str(), &longName);
    EXPECT_EQ(Write(longName, 0, &xml), 0);
    EXPECT_EQ(xml, "<" + std::string(252, 'n') + "/>");
    TnDestroyDataNodeObject(&longName);
    TnCreateDataNodeObject(lib, std::string(253, 'n').c_str(), &longName);
    EXPECT_EQ(Write(longName, 0, &xml), TN_ERROR_BUFFER_TOO_SMALL);
    TnDestroyDataNodeObject(&longName);
}

TEST_F(DataNodeTest, XmlInputAndRoundTrip)
{
    TnDataNodeObject* tree = nullptr;
    // The id attribute leaves no trace in the tree: it shows up neither among the child names nor
    // in the written text.
    ASSERT_EQ(TnCreateDataNodeObjectFromXMLString(
                  lib, "<r id=\"ignored\">before<a>1</a>after<b>on</b><c>x &amp; y</c><d/><e> </e></r>", &tree),
              0);
    const char* text = nullptr;
    TnDataNodeGetStringValue(tree, &text);
    EXPECT_STREQ(text, "before");  // the text after the first child is dropped
    EXPECT_EQ(Names(tree), "a,b,c,d,e");
    struct {
        const char* path;
        int type;
        const char* value;
    } cases[] = {{"a", TN_DATA_NODE_INTEGER, "1"},
                 {"b", TN_DATA_NODE_BOOLEAN, "on"},
                 {"c", TN_DATA_NODE_STRING, "x & y"},
                 {"d", TN_DATA_NODE_NONE, ""},
                 {"e", TN_DATA_NODE_STRING, " "}};
    // Element text is typed as in StringValuesAreTyped, after entities are decoded. A single space
    // is kept as a string value, while an empty element has no type.
    for (const auto& c : cases) {
        TnDataNodeObject* node = nullptr;
        ASSERT_EQ(TnDataNodeResolveChild(tree, c.path, 0, &node), 0);
        int type = -1;
        TnDataNodeGetType(node, &type);
        EXPECT_EQ(type, c.type) << c.path;
        TnDataNodeGetStringValue(node, &text);
        EXPECT_STREQ(text, c.value) << c.path;
    }

    // Node tree -> XML -> node tree -> XML gives the same text.
    std::string first, second;
    // Text is compared, not trees, because a write can lose data: r holds "before" next to its
    // children, but a node with children is written without its own text. The indentation read
    // back in does not build up in the second output either.
    ASSERT_EQ(Write(tree, 0x3A20, &first), 0);
    TnDataNodeObject* back = nullptr;
    ASSERT_EQ(TnCreateDataNodeObjectFromXMLBuffer(lib, first.data(), uint32_t(first.size()), &back), 0);
    ASSERT_EQ(Write(back, 0x3A20, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, "<r>\n  <a>1</a>\n  <b>on</b>\n  <c>x &amp; y</c>\n  <d/>\n  <e> </e>\n</r>\n");
    TnDestroyDataNodeObject(&back);
    TnDestroyDataNodeObject(&tree);

    // Empty, blank, mismatched, two-rooted and bare-text input all fail the same way and leave
    // node null, so there is nothing to destroy.
    for (const char* xml : {"", "   ", "<a></b>", "<a/><b/>", "text"}) {
        TnDataNodeObject* node = nullptr;
        EXPECT_EQ(TnCreateDataNodeObjectFromXMLString(lib, xml, &node), TN_ERROR_DATA_NODE_XML_PARSE) << xml;
        EXPECT_EQ(node, nullptr);
    }
}

TEST_F(DataNodeTest, DeepTreesAreBoundedFromXmlAndSafeWhenBuilt)
{
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<e>";
    TnDataNodeObject* node = nullptr;
    EXPECT_EQ(TnCreateDataNodeObjectFromXMLString(lib, deep.c_str(), &node), TN_ERROR_DATA_NODE_XML_PARSE);

    // A tree built by the resolver can be as deep as a path is long: written and freed without
    // recursion.
    std::string path = "e";
    // Gives 100001 segments, each one level below the last.
    for (int i = 0; i < 100000; ++i) path += ".e";
    ASSERT_EQ(TnDataNodeResolveChild(root, path.c_str(), 1, &node), 0);
    std::string xml;
    ASSERT_EQ(Write(root, 0, &xml), 0);
    // Each of the 100000 outer e elements costs 7 characters, "<e>" and "</e>", and the innermost
    // is written as "<e/>", which makes 700017 in total with the root tags.
    EXPECT_EQ(xml.size(),
              std::string("<root>").size() + 100000 * 7 + std::string("<e/>").size() + std::string("</root>").size());
}

TEST_F(DataNodeTest, StreamNodesOwnTheirStreamWhenAsked)
{
    TnStreamObject* stream = nullptr;
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, nullptr, &stream), 0);
    TnDataNodeObject* node = Child(root, "data");
    // The last argument hands the stream to the node, so the test must not destroy it itself.
    ASSERT_EQ(TarnDataNodeSetStreamValue(node, stream, 1), 0);
    TnStreamObject* got = nullptr;
    ASSERT_EQ(TnDataNodeGetStreamValue(node, &got), 0);
    EXPECT_EQ(got, stream);
    int type = 0;
    TnDataNodeGetType(node, &type);
    EXPECT_EQ(type, TN_DATA_NODE_STREAM);
    // Setting the stream the node already holds keeps it alive: only the ownership is restated.
    ASSERT_EQ(TarnDataNodeSetStreamValue(node, stream, 1), 0);
    // Writing through the original pointer shows that the repeated set did not destroy the stream.
    ASSERT_EQ(TnStreamWrite(stream, "x", 1), 0);
    ASSERT_EQ(TnDataNodeGetStreamValue(node, &got), 0);
    EXPECT_EQ(got, stream);
    // Destroying the tree (in TearDown) frees the owned stream; the leak checker would say otherwise.
}

}  // namespace
