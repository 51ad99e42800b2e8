// The XML DOM: creation by class id, XPath selection under bound prefixes, node values, text,
// serialisation and attributes, and texts that must not load (not well-formed, or carrying a
// document type declaration, whose entities would otherwise reach files or expand).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/msxml.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Each test gets its own COM initialisation and an empty document. The helpers wrap the calls that
// need a BSTR or a VARIANT, so that the tests compare plain strings.
class DomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        // COM has to be initialised on this thread before an object can be created by class id.
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                   reinterpret_cast<void**>(&doc)),
                  S_OK);
    }
    void TearDown() override
    {
        // The document is released before CoUninitialize, since no interface pointer may be used
        // once COM is shut down.
        doc = nullptr;
        CoUninitialize();
    }

    HRESULT Set(const char16_t* name, const char16_t* value)
    {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        // The string belongs to the VARIANT from here on; VariantClear frees it after the call,
        // whatever setProperty answered.
        V_BSTR(&v) = SysAllocString(value);
        HRESULT hr = doc->setProperty(Bstr(name).Get(), v);
        VariantClear(&v);
        return hr;
    }
    bool Load(const std::u16string& text)
    {
        // Starting from VARIANT_TRUE makes the cross-check below strict: a loadXML that fails
        // without writing the flag leaves "true" beside a failed result, and the expectation
        // catches it.
        VARIANT_BOOL ok = VARIANT_TRUE;
        HRESULT hr = doc->loadXML(Bstr(text).Get(), &ok);
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return ok == VARIANT_TRUE;
    }
    static std::u16string Text(IXMLDOMNode* node)
    {
        Bstr t;
        EXPECT_EQ(node->get_text(&t), S_OK);
        return t.Str();
    }
    static std::u16string Value(IXMLDOMNode* node)
    {
        VARIANT v;
        EXPECT_EQ(node->get_nodeValue(&v), S_OK);
        // A node without a value, such as an element, answers another type than VT_BSTR. The
        // marker keeps that apart from an empty string.
        std::u16string s = V_VT(&v) == VT_BSTR ? std::u16string(platform::com::BstrView(V_BSTR(&v))) : u"<null>";
        VariantClear(&v);
        return s;
    }

    ComPtr<IXMLDOMDocument2> doc;
};

// Two ice:ablock elements sit at different depths, one directly in the root and one inside an
// unprefixed x. The first has a line break and indentation in its text and an escaped ampersand in
// an attribute.
const char16_t kHeader[] =
    u"<ice:header xmlns:ice='http://example.test/ice'>\n"
    u"    <ice:params kdfhash=\"HMAC-SHA-256\"/>\n"
    u"    <ice:ablock fname=\"a&amp;b@x.test\" encoding=\"QUJD\">\nTUlJ\n    </ice:ablock>\n"
    u"    <x><ice:ablock encoding=\"REVG\">R0hJ</ice:ablock></x>\n"
    u"</ice:header>";

TEST_F(DomTest, SelectsUnderBoundPrefixesAndReadsNodes)
{
    ASSERT_EQ(Set(u"SelectionLanguage", u"XPath"), S_OK);
    ASSERT_EQ(Set(u"SelectionNamespaces", u"xmlns:ice='http://example.test/ice'"), S_OK);
    ASSERT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
    ASSERT_TRUE(Load(kHeader));

    ComPtr<IXMLDOMNodeList> blocks;
    ASSERT_EQ(doc->selectNodes(Bstr(u"//ice:ablock").Get(), &blocks), S_OK);
    LONG n = 0;
    ASSERT_EQ(blocks->get_length(&n), S_OK);
    ASSERT_EQ(n, 2) << "nested blocks are found too";

    ComPtr<IXMLDOMNode> first;
    ASSERT_EQ(blocks->get_item(0, &first), S_OK);
    // The text comes back untrimmed: the line breaks and the four spaces before the end tag are
    // part of it.
    EXPECT_EQ(Text(first.Get()), u"\nTUlJ\n    ");
    Bstr name, xml;
    ASSERT_EQ(first->get_nodeName(&name), S_OK);
    EXPECT_EQ(name.Str(), u"ice:ablock");
    ASSERT_EQ(first->get_xml(&xml), S_OK);
    // The namespace is declared on the root in the source, yet the block's own serialisation has
    // to carry it. The ampersand is escaped again, so the result can be parsed.
    EXPECT_EQ(xml.Str(),
              u"<ice:ablock xmlns:ice=\"http://example.test/ice\" fname=\"a&amp;b@x.test\" "
              u"encoding=\"QUJD\">\nTUlJ\n    </ice:ablock>");
    EXPECT_EQ(Value(first.Get()), u"<null>");

    ComPtr<IXMLDOMNamedNodeMap> attributes;
    ASSERT_EQ(first->get_attributes(&attributes), S_OK);
    ComPtr<IXMLDOMNode> fname, missing;
    ASSERT_EQ(attributes->getNamedItem(Bstr(u"fname").Get(), &fname), S_OK);
    // Unlike the serialised form, the attribute's value is unescaped: "&amp;" in the source is
    // read as "&".
    EXPECT_EQ(Value(fname.Get()), u"a&b@x.test");
    // Absence is S_FALSE with a null pointer, not a failure code. SUCCEEDED() is true for S_FALSE,
    // so a caller has to compare with S_OK or test the pointer.
    EXPECT_EQ(attributes->getNamedItem(Bstr(u"outerbits").Get(), &missing), S_FALSE);
    EXPECT_FALSE(missing);
    ComPtr<IXMLDOMNode> out;
    // The list holds indexes 0 and 1, so 2 is the first one past its end.
    EXPECT_EQ(blocks->get_item(2, &out), S_FALSE);

    // Attribute paths relative to the document, and the iteration of a list.
    ComPtr<IXMLDOMNode> kdf;
    // The context is the document node, not the root element, so a relative path starts with the
    // root's own name.
    ASSERT_EQ(doc->selectSingleNode(Bstr(u"ice:header/ice:params/@kdfhash").Get(), &kdf), S_OK);
    EXPECT_EQ(Value(kdf.Get()), u"HMAC-SHA-256");
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"ice:header/ice:nothing/@key").Get(), &out), S_FALSE);
    ComPtr<IXMLDOMNode> second;
    // The first call yields item 0 and the second item 1. The get_item calls above must not have
    // moved the iteration, or another block's text would be read here.
    ASSERT_EQ(blocks->nextNode(&second), S_OK);
    ASSERT_EQ(blocks->nextNode(&second), S_OK);
    EXPECT_EQ(Text(second.Get()), u"R0hJ");
    ComPtr<IXMLDOMNode> end;
    EXPECT_EQ(blocks->nextNode(&end), S_FALSE);

    // An unbound prefix and a broken expression are errors; nodes outlive their document.
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"//foo:ablock").Get(), &out), E_FAIL);
    // The predicate is left open. E_FAIL keeps a faulty expression apart from a valid one that
    // matches nothing, which answers S_FALSE as above.
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"//ice:ablock[").Get(), &out), E_FAIL);
    // The nodes and the list are still held here, so the tree has to stay alive through them once
    // the document pointer is gone.
    doc = nullptr;
    EXPECT_EQ(Text(second.Get()), u"R0hJ");
}

// Document and selection use the same prefix for different URIs, so a comparison of the written
// names would match one block where the right answer is none.
TEST_F(DomTest, PrefixesBindByUriNotByName)
{
    ASSERT_EQ(Set(u"SelectionNamespaces", u"xmlns:ice='http://example.test/ice'"), S_OK);
    ASSERT_TRUE(Load(u"<ice:header xmlns:ice=\"http://other.test/ice\"><ice:ablock encoding=\"A\"/></ice:header>"));
    ComPtr<IXMLDOMNodeList> blocks;
    ASSERT_EQ(doc->selectNodes(Bstr(u"//ice:ablock").Get(), &blocks), S_OK);
    // The start value of -1 shows that get_length really wrote the 0.
    LONG n = -1;
    blocks->get_length(&n);
    EXPECT_EQ(n, 0);
    VARIANT v;
    ASSERT_EQ(doc->getProperty(Bstr(u"SelectionNamespaces").Get(), &v), S_OK);
    // The bindings are read back exactly as they were set, single quotes included.
    EXPECT_EQ(platform::com::BstrView(V_BSTR(&v)), u"xmlns:ice='http://example.test/ice'");
    VariantClear(&v);
    // Set passes each value as a string. Another selection language, a binding without "xmlns:"
    // and the text "false" for ProhibitDTD are all refused with E_INVALIDARG.
    EXPECT_EQ(Set(u"SelectionLanguage", u"XSLPattern"), E_INVALIDARG);
    EXPECT_EQ(Set(u"SelectionNamespaces", u"ice='x'"), E_INVALIDARG);
    EXPECT_EQ(Set(u"ProhibitDTD", u"false"), E_INVALIDARG);
}

TEST_F(DomTest, RefusesWhatIsNotPlainWellFormedXml)
{
    std::filesystem::path secret = std::filesystem::temp_directory_path() / "kr-dom-test-secret.txt";
    {
        // The file really exists while the texts are parsed, so a parser that followed the entity
        // would find content. The temporary stream closes at the end of the statement, which puts
        // the text on disk before the first load.
        std::ofstream(secret) << "SECRET";
    }
    std::u16string file(secret.u16string());
    // The nested entities grow tenfold a step: a is 10 characters, b 100, c 1,000 and d 10,000.
    // The last text is well-formed up to a lone high surrogate, which is no character.
    const std::u16string bad[] = {
        u"",
        u"not xml",
        u"<a><b></a>",
        u"<a>&undefined;</a>",
        u"<?xml version=\"1.0\"?>",
        // An external entity, a parameter entity and nested expansions all sit in a declaration.
        u"<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + file + u"\">]><a>&x;</a>",
        u"<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + file + u"\"> %p;]><a/>",
        u"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/x.dtd\"><a/>",
        u"<!DOCTYPE a [<!ENTITY a \"xxxxxxxxxx\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        u"<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><a>&d;</a>",
        u"<a/>\xD800",
    };
    for (const std::u16string& text : bad) {
        EXPECT_FALSE(Load(text)) << std::string(text.begin(), text.end());
        Bstr xml;
        // A refused text still leaves a usable object: serialising and selecting succeed and
        // merely find nothing.
        ASSERT_EQ(doc->get_xml(&xml), S_OK);
        EXPECT_EQ(xml.Str(), u"") << "a failed load leaves an empty document";
        ComPtr<IXMLDOMNodeList> none;
        ASSERT_EQ(doc->selectNodes(Bstr(u"//*").Get(), &none), S_OK);
        LONG n = -1;
        none->get_length(&n);
        EXPECT_EQ(n, 0);
    }
    std::filesystem::remove(secret);
    // Character references and the predefined entities are plain XML.
    ASSERT_TRUE(Load(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>&lt;&#x263A;</a>"));
    ComPtr<IXMLDOMNode> a;
    ASSERT_EQ(doc->selectSingleNode(Bstr(u"a").Get(), &a), S_OK);
    EXPECT_EQ(Text(a.Get()), u"<\u263A");
}

// An element's text carries the declarations of the names it and its descendants take from
// their ancestors, whatever prefix (or none) binds them, so that it parses alone into the same
// names: a block written into another document is still found there.
TEST_F(DomTest, AnElementsXmlDeclaresTheNamespacesItUses)
{
    struct Case {
        const char16_t* name;
        std::u16string document, expected;
    };
    // In the third case the block's own declaration of z stays first and is not repeated. Then
    // come ice from its name, y from an attribute, x from the child x:c, and the default namespace
    // from d. The child e keeps its empty declaration and so stays outside urn:d.
    const Case cases[] = {
        {u"default namespace",
         u"<header xmlns=\"http://example.test/ice\"><ablock encoding=\"QQ\">Qg</ablock></header>",
         u"<ablock xmlns=\"http://example.test/ice\" encoding=\"QQ\">Qg</ablock>"},
        {u"another prefix",
         u"<h:header xmlns:h=\"http://example.test/ice\"><h:ablock encoding=\"QQ\">Qg</h:ablock></h:header>",
         u"<h:ablock xmlns:h=\"http://example.test/ice\" encoding=\"QQ\">Qg</h:ablock>"},
        {u"names of descendants and attributes, own declarations kept once",
         u"<r xmlns:ice=\"http://example.test/ice\" xmlns:x=\"urn:x\" xmlns:y=\"urn:y\" xmlns=\"urn:d\">"
         u"<ice:ablock xmlns:z=\"urn:z\" z:a=\"1\" y:b=\"2\"><x:c/><d/><e xmlns=\"\"/></ice:ablock></r>",
         u"<ice:ablock xmlns:z=\"urn:z\" xmlns:ice=\"http://example.test/ice\" xmlns:y=\"urn:y\" "
         u"xmlns:x=\"urn:x\" xmlns=\"urn:d\" z:a=\"1\" y:b=\"2\"><x:c/><d/><e xmlns=\"\"/></ice:ablock>"},
        {u"no namespace needs none",
         u"<r xmlns:ice=\"http://example.test/ice\"><ablock encoding=\"QQ\">Qg</ablock></r>",
         u"<ablock encoding=\"QQ\">Qg</ablock>"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Set(u"SelectionNamespaces", u"xmlns:ice='http://example.test/ice'"), S_OK);
        const std::string name(c.name, c.name + std::u16string(c.name).size());
        ASSERT_TRUE(Load(c.document)) << name;
        ComPtr<IXMLDOMNode> block;
        // The path takes the root's first child element by position, so it works for each prefix
        // and for no namespace at all.
        ASSERT_EQ(doc->selectSingleNode(Bstr(u"/*/*").Get(), &block), S_OK);
        Bstr xml;
        ASSERT_EQ(block->get_xml(&xml), S_OK);
        const std::u16string text = xml.Str();
        EXPECT_EQ(text, c.expected) << name;

        // Placed alone in a document of the "ice" prefix, the block keeps its name.
        const bool iceBlock = std::u16string(c.name) != u"no namespace needs none";
        // Loading replaces the document the block came from; only the copied text goes on. The
        // wrapper declares no default namespace, so a bare ablock stays in none and is not found.
        ASSERT_TRUE(Load(u"<ice:header xmlns:ice='http://example.test/ice'>" + text + u"</ice:header>"));
        ComPtr<IXMLDOMNodeList> found;
        ASSERT_EQ(doc->selectNodes(Bstr(u"//ice:ablock").Get(), &found), S_OK);
        LONG n = -1;
        found->get_length(&n);
        // The block with the default namespace and the one with prefix h count as ice:ablock too,
        // because the URI decides.
        EXPECT_EQ(n, iceBlock ? 1 : 0) << name;
    }
}

}  // namespace
