// The FM template engine: interpolations, the "$" and "<" rules, comments and directive tags,
// variables by path and from streams, and the failures of compiling and writing.
#include <gtest/gtest.h>

#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "ibe/datanode/datanode.h"
#include "tn/template.h"

namespace {

// Runs template texts through the public calls and compares output and status. Each test gets a
// fresh template and a small variables tree; Compile feeds a text to the template through a memory
// stream, and Write runs what was compiled last against the tree, collecting the bytes. The
// template keeps its state between these calls, so a test can write twice, compile again, or write
// after a failed compilation. Tests may also add nodes to the tree before writing.
class TemplateTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        ASSERT_EQ(TnCreateTemplateObject(lib, TnTemplateImplFM, nullptr, &tmpl), 0);
        ASSERT_EQ(
            TnCreateDataNodeObjectFromXMLString(
                lib, "<vars><x>1</x><name>Ann &amp; Bob</name><list><i><n>zero</n></i><i><n>one</n></i></list></vars>",
                &vars),
            0);
    }
    void TearDown() override
    {
        // Both objects were created in lib, so they go before the base fixture is torn down.
        EXPECT_EQ(TnDestroyTemplateObject(&tmpl), 0);
        EXPECT_EQ(TnDestroyDataNodeObject(&vars), 0);
        FrameTest::TearDown();
    }

    TnStreamObject* Input(const std::string& text)
    {
        TnStreamObject* in = nullptr;
        EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, nullptr, &in), 0);
        if (!text.empty()) {
            EXPECT_EQ(TnStreamWrite(in, text.data(), TnStreamSize(text.size())), 0);
        }
        TnStreamClose(in);  // a later read opens it for reading, from the start
        return in;
    }

    // The input stream is destroyed before any Write, so these tests also show that a compiled
    // template does not need its source stream any more.
    int Compile(const std::string& text)
    {
        TnStreamObject* in = Input(text);
        int status = TnTemplateCompile(tmpl, in);
        TnDestroyStreamObject(&in);
        return status;
    }

    // Hands back the output even when writing fails, which lets a test see how far the engine got.
    int Write(std::string* out)
    {
        TnStreamObject* stream = nullptr;
        EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, nullptr, &stream), 0);
        int status = TnTemplateWrite(tmpl, vars, stream);
        unsigned char* bytes = nullptr;
        TnStreamSize size = 0;
        // Cleared first, so that a run without output gives an empty text and not the one of the
        // run before.
        out->clear();
        if (TnStreamGetBuffer(stream, &bytes, &size) == 0 && size) out->assign(reinterpret_cast<char*>(bytes), size);
        TnDestroyStreamObject(&stream);
        return status;
    }

    TnTemplateObject* tmpl = nullptr;
    TnDataNodeObject* vars = nullptr;
};

// One template object is compiled again for each row, so a row also shows that nothing of the row
// before remains. In the last row only the openers "<#" and "</#" vanish and the rest of each tag
// is echoed: "<#if y>" leaves "if y>".
TEST_F(TemplateTest, TemplatesGiveTheirOutput)
{
    struct {
        const char* text;
        const char* output;
    } cases[] = {
        {"a${ x }b", "a1b"},
        {"a${\tx\r\n}b", "a1b"},
        {"${x}", "1"},
        {"", ""},
        {"plain text only", "plain text only"},
        {"cost $5 and $$", "cost $5 and $$"},
        {"$", "$"},
        {"$${x}", "$1"},
        // The byte after "<" or "</" may itself start an interpolation or a comment.
        {"<${x}>", "<1>"},
        {"</${x}>", "</1>"},
        {"<<#--secret-->x", "<x"},
        {"</<#--secret-->x", "</x"},
        {"<$${x}", "<$1"},
        {"<</#if>", "<if>"},
        {"<p>${name}</p>", "<p>Ann & Bob</p>"},
        {"before<#-- a comment with ${x} -->after", "beforeafter"},
        {"a<#---->b", "ab"},
        {"${list[1].n}/${list[0].n}", "one/zero"},
        {"${list}", ""},  // a container writes its own (empty) text, not its children
        {"</x>", "</x>"},
        {"x<#if y>z</#if>w", "xif y>zif>w"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Compile(c.text), 0) << c.text;
        std::string out;
        EXPECT_EQ(Write(&out), 0) << c.text;
        EXPECT_EQ(out, c.output) << c.text;
    }
}

TEST_F(TemplateTest, LongExpressionsAndStreamVariables)
{
    std::string name(200, 'v');
    TnDataNodeObject* node = nullptr;
    // The tree has no child of this name, so the call succeeds only because the argument 1 lets it
    // add one.
    ASSERT_EQ(TnDataNodeResolveChild(vars, name.c_str(), 1, &node), 0);
    ASSERT_EQ(TnDataNodeSetStringValue(node, "long"), 0);
    ASSERT_EQ(Compile("[${" + name + "}]"), 0);
    std::string out;
    ASSERT_EQ(Write(&out), 0);
    EXPECT_EQ(out, "[long]");

    // A stream variable is copied from its start, whatever its position, in any size.
    std::string body;
    // The running alphabet makes a lost, repeated or misplaced piece visible; the 2500 letters end
    // with "d", since 2499 % 26 is 3.
    for (int i = 0; i < 2500; ++i) body += char('a' + i % 26);
    TnStreamObject* data = Input(body);
    ASSERT_EQ(TnStreamOpen(data, TN_STREAM_OPEN_READ), 0);
    // Were the copy to begin at the current position, the output would start with "h" and not with
    // "a".
    ASSERT_EQ(TnStreamSetPosition(data, 7, TN_STREAM_FROM_START), 0);
    ASSERT_EQ(TnDataNodeResolveChild(vars, "MessageData", 1, &node), 0);
    ASSERT_EQ(TarnDataNodeSetStreamValue(node, data, 1), 0);
    ASSERT_EQ(Compile("<html>${MessageData}</html>"), 0);
    ASSERT_EQ(Write(&out), 0);
    EXPECT_EQ(out, "<html>" + body + "</html>");
    ASSERT_EQ(Write(&out), 0);  // written again: the same
    EXPECT_EQ(out, "<html>" + body + "</html>");
}

TEST_F(TemplateTest, FailuresOfCompilingAndWriting)
{
    std::string out;
    EXPECT_EQ(Write(&out), TN_ERROR_INVALID_CALL_ORDER);  // never compiled

    // Compiling does not look names up, so an unknown variable passes here and fails only when
    // written.
    ASSERT_EQ(Compile("Dear ${name}, ${missing} and more"), 0);
    EXPECT_EQ(Write(&out), TN_ERROR_DATA_NODE_NOT_FOUND);
    // What precedes the failing interpolation is already in the output; the text after it is not.
    EXPECT_EQ(out, "Dear Ann & Bob, ");

    EXPECT_EQ(Compile("a${x"), TN_ERROR_DATA_NODE_INVALID_EXPRESSION);
    EXPECT_EQ(Write(&out), TN_ERROR_INVALID_CALL_ORDER);  // a failed compilation leaves nothing
    // A "-" in a path is refused at compile time, while the bad index in "${list[x]}" below
    // compiles and fails only when the path is resolved.
    EXPECT_EQ(Compile("${a-b}"), TN_ERROR_DATA_NODE_INVALID_EXPRESSION);
    EXPECT_EQ(Compile("${a b}"), 0);  // blanks are dropped: the path "ab"
    EXPECT_EQ(Write(&out), TN_ERROR_DATA_NODE_NOT_FOUND);
    EXPECT_EQ(Compile("text <#-- never closed"), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(Compile("${list[x]}"), 0);
    EXPECT_EQ(Write(&out), TN_ERROR_DATA_NODE_INVALID_EXPRESSION);

    EXPECT_EQ(TnTemplateCompile(tmpl, nullptr), TN_ERROR_NULL_ARG);
    // The variables tree stands in for both arguments: it is not null, so the call gets past the
    // null check and fails on the kind of the first.
    EXPECT_EQ(TnTemplateCompile(reinterpret_cast<TnTemplateObject*>(vars), reinterpret_cast<TnStreamObject*>(vars)),
              TN_ERROR_INVALID_OBJ);
    TnTemplateObject* none = nullptr;
    EXPECT_EQ(TnCreateTemplateObject(lib, nullptr, nullptr, &none), TN_ERROR_NO_IMPL);
    // Calls the Impl directly with a code it does not accept, which it must refuse.
    EXPECT_EQ(TnTemplateImplFM(&none, nullptr, 833), TN_ERROR_INVALID_TYPE);
}

}  // namespace
