// The XML DOM over libxml2: a document object owns the parsed tree; every node object handed out
// shares the tree, so nodes stay valid after their document is released or loaded anew.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core_string.h"
#include "platform/msxml.h"

namespace {

using platform::com::ComPtr;

// The prefixes that XPath expressions may use, as the "SelectionNamespaces" property bound them.
struct Selection {
    // The text exactly as setProperty received it, so getProperty can return it unchanged; Select
    // works from the parsed pairs below, which are in UTF-8 as libxml2 expects.
    std::u16string declarations;
    std::vector<std::pair<std::string, std::string>> prefixes;
};

// One parsed document (null before a successful load) with the selection settings of the
// document object that made it.
struct Tree {
    xmlDocPtr doc = nullptr;
    // The same object that the document holds, not a copy. It is shared ownership, so a node can
    // still select with the bindings after its document object is gone.
    std::shared_ptr<Selection> selection;
    // Runs when the last object that shares this tree lets go. Every raw xmlNodePtr kept elsewhere
    // points into doc, so each holder of such a pointer must also hold the Tree.
    ~Tree()
    {
        if (doc) xmlFreeDoc(doc);
    }
};

// call_once makes the library set-up happen a single time even when several threads parse their
// first document together.
void InitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Turns UTF-8 text into a BSTR that the caller owns. When the conversion fails, out is left
// untouched, which is why callers set their result to null first.
HRESULT HandOut(const std::string& utf8, BSTR* out)
{
    std::u16string wide;
    if (!platform::Utf8ToUtf16(utf8, wide)) return E_FAIL;
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // A null string counts as a failure only when there was text to copy; for empty text a null
    // BSTR is a valid empty string.
    return *out || wide.empty() ? S_OK : E_OUTOFMEMORY;
}

// Takes over a string that libxml2 allocated: copies it, then releases it with xmlFree, the
// library's own deallocator. A null pointer gives an empty string.
std::string Owned(xmlChar* text)
{
    std::string s = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return s;
}

// Joins prefix and local name, so "p" and "item" give "p:item"; with a null or empty prefix the
// result is "item" alone.
std::string Qualified(const xmlChar* prefix, const xmlChar* name)
{
    std::string s;
    if (prefix && *prefix) s = std::string(reinterpret_cast<const char*>(prefix)) + ":";
    if (name) s += reinterpret_cast<const char*>(name);
    return s;
}

std::string NameOf(xmlNodePtr n)
{
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            // The prefix is the one written in the document, not one bound through
            // SelectionNamespaces. Reading ns works for attributes too, because xmlAttr and
            // xmlNode have the same leading fields up to and including ns. A document node lacks
            // that field, so it needs its own case.
            return Qualified(n->ns ? n->ns->prefix : nullptr, n->name);
        case XML_TEXT_NODE:
            return "#text";
        case XML_CDATA_SECTION_NODE:
            return "#cdata-section";
        case XML_COMMENT_NODE:
            return "#comment";
        case XML_DOCUMENT_NODE:
            return "#document";
        case XML_PI_NODE:
            return Qualified(nullptr, n->name);
        default:
            return "";
    }
}

DOMNodeType TypeOf(xmlNodePtr n)
{
    switch (n->type) {
        case XML_ELEMENT_NODE:
            return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE:
            return NODE_ATTRIBUTE;
        case XML_TEXT_NODE:
            return NODE_TEXT;
        case XML_CDATA_SECTION_NODE:
            return NODE_CDATA_SECTION;
        case XML_COMMENT_NODE:
            return NODE_COMMENT;
        case XML_PI_NODE:
            return NODE_PROCESSING_INSTRUCTION;
        case XML_DOCUMENT_NODE:
            return NODE_DOCUMENT;
        default:
            return NODE_INVALID;
    }
}

// Returns the markup of a node as UTF-8, or an empty string if a buffer or copy can't be made. The
// document, element and other cases differ in what surrounds the node's own text.
std::string Serialised(xmlDocPtr doc, xmlNodePtr n)
{
    std::string out;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return out;
    auto dump = [&](xmlDocPtr owner, xmlNodePtr one) {
        // The buffer is reused for each piece, and xmlNodeDump appends to it, so without this the
        // earlier siblings would be repeated in out.
        xmlBufferEmpty(buffer);
        if (xmlNodeDump(buffer, owner, one, 0, 0) >= 0)
            out.append(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
    };
    // Only the children are dumped, one per line, so the XML declaration isn't part of the result:
    // a declaration, a comment and a root element <a/> come out as the comment, a newline and
    // <a/>.
    if (n->type == XML_DOCUMENT_NODE) {
        for (xmlNodePtr child = n->children; child; child = child->next) {
            if (!out.empty()) out += "\n";
            dump(doc, child);
        }
    } else if (n->type == XML_ELEMENT_NODE) {
        // The text of an element must parse on its own with the same names (callers place it in
        // other documents): a copy outside the tree declares, on itself, every namespace that it
        // or its descendants use from the scope of its ancestors.
        xmlDocPtr alone = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        // For <r xmlns:p="u"><p:a/></r>, dumping p:a in place would give <p:a/> with an unbound
        // prefix; the copy gives <p:a xmlns:p="u"/>. The original tree isn't changed.
        xmlNodePtr copy = alone ? xmlDocCopyNode(n, alone, 1) : nullptr;
        if (copy) {
            // Linking the copy in as the root also hands it to the temporary document, so
            // xmlFreeDoc below releases both.
            xmlDocSetRootElement(alone, copy);
            dump(alone, copy);
        }
        if (alone) xmlFreeDoc(alone);
    } else {
        dump(doc, n);
        // libxml2 writes an attribute as it would stand inside a tag, with a leading blank: "
        // id="1"" becomes "id="1"".
        if (n->type == XML_ATTRIBUTE_NODE && !out.empty() && out[0] == ' ') out.erase(0, 1);
    }
    xmlBufferFree(buffer);
    return out;
}

// Declared ahead because the NodeBase methods call these, while the classes they create are
// defined further down.
HRESULT MakeNode(const std::shared_ptr<Tree>& tree, xmlNodePtr n, IXMLDOMNode** out);
HRESULT MakeList(const std::shared_ptr<Tree>& tree, std::vector<xmlNodePtr> nodes, IXMLDOMNodeList** out);
HRESULT MakeAttributes(const std::shared_ptr<Tree>& tree, xmlNodePtr element, IXMLDOMNamedNodeMap** out);

// XPath errors are answered as E_FAIL, not printed.
void Silent(void*, xmlErrorPtr) {}

// Evaluates an XPath expression from the context node and appends the matching nodes to out. The
// pointers are borrowed from the tree and stay valid just as long as the caller holds it. No match
// is a success with nothing added.
HRESULT Select(const std::shared_ptr<Tree>& tree, xmlNodePtr context, BSTR expression, std::vector<xmlNodePtr>& out)
{
    std::string expr;
    if (!expression || !platform::Utf16ToUtf8(platform::com::BstrView(expression), expr)) return E_INVALIDARG;
    // A document that has not been loaded selects nothing rather than failing, but a null or
    // unconvertible expression has already been refused above.
    if (!tree->doc || !context) return S_OK;
    xmlXPathContextPtr ctx = xmlXPathNewContext(tree->doc);
    if (!ctx) return E_OUTOFMEMORY;
    ctx->error = Silent;
    // Relative expressions such as "item/name" start at this node; one that starts with "/" still
    // begins at the document.
    ctx->node = context;
    // The bindings are registered anew in each call, so a change made through setProperty takes
    // effect at the next selection. In XPath 1.0 an unprefixed name matches only nodes in no
    // namespace, so documents with a default namespace need a prefix bound here.
    if (tree->selection) {
        for (const auto& [prefix, uri] : tree->selection->prefixes) {
            xmlXPathRegisterNs(ctx, reinterpret_cast<const xmlChar*>(prefix.c_str()),
                               reinterpret_cast<const xmlChar*>(uri.c_str()));
        }
    }
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
    HRESULT hr = S_OK;
    // An expression that yields a number, string or boolean, such as count(//a), is valid XPath
    // but has no nodes to offer, so it fails like a syntax error.
    if (!result || result->type != XPATH_NODESET) {
        hr = E_FAIL;
    } else if (result->nodesetval) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = result->nodesetval->nodeTab[i];
            // Namespace nodes are copies that go with the result; they are not offered.
            if (n && n->type != XML_NAMESPACE_DECL) out.push_back(n);
        }
    }
    // This frees the result and its node array; the selected tree nodes belong to the document and
    // remain.
    if (result) xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    return hr;
}

// The members of IXMLDOMNode for one node of a tree; the node objects and the document share it.
template <class Derived, class Interface>
class NodeBase : public platform::com::Object<Derived, Interface> {
public:
    STDMETHODIMP get_nodeName(BSTR* name) override
    {
        if (!name) return E_INVALIDARG;
        *name = nullptr;
        // A document that has not been loaded has no node yet, but it still answers with the name
        // of a document.
        return Node() ? HandOut(NameOf(Node()), name) : HandOut("#document", name);
    }
    STDMETHODIMP get_nodeValue(VARIANT* value) override
    {
        if (!value) return E_INVALIDARG;
        VariantInit(value);
        xmlNodePtr n = Node();
        // Elements and documents have no value of their own, so they report VT_NULL; their
        // combined text is available through get_text.
        if (!n || n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE) {
            V_VT(value) = VT_NULL;
            return S_OK;
        }
        BSTR text = nullptr;
        if (HRESULT hr = HandOut(Owned(xmlNodeGetContent(n)), &text); FAILED(hr)) return hr;
        // The type is set only once the string exists. If HandOut fails, the variant stays
        // VT_EMPTY and the caller can clear it without harm.
        V_VT(value) = VT_BSTR;
        V_BSTR(value) = text;
        return S_OK;
    }
    STDMETHODIMP get_nodeType(DOMNodeType* type) override
    {
        if (!type) return E_INVALIDARG;
        *type = Node() ? TypeOf(Node()) : NODE_DOCUMENT;
        return S_OK;
    }
    STDMETHODIMP get_attributes(IXMLDOMNamedNodeMap** attributes) override
    {
        if (!attributes) return E_INVALIDARG;
        *attributes = nullptr;
        xmlNodePtr n = Node();
        // DomAttributes reads the properties field without a check, and libxml2 gives that field
        // its meaning only on elements, so other node types must stop here.
        if (!n || n->type != XML_ELEMENT_NODE) return S_FALSE;
        return MakeAttributes(tree_, n, attributes);
    }
    STDMETHODIMP get_text(BSTR* text) override
    {
        if (!text) return E_INVALIDARG;
        *text = nullptr;
        xmlNodePtr n = Node();
        // For an element this is the text of all its descendants run together: <a>x<b>y</b></a>
        // gives "xy".
        return HandOut(n ? Owned(xmlNodeGetContent(n)) : std::string(), text);
    }
    STDMETHODIMP get_xml(BSTR* xml) override
    {
        if (!xml) return E_INVALIDARG;
        *xml = nullptr;
        xmlNodePtr n = Node();
        return HandOut(n ? Serialised(tree_->doc, n) : std::string(), xml);
    }
    // Success with an empty list means that nothing matched; selectSingleNode reports the same
    // case as S_FALSE and a null node.
    STDMETHODIMP selectNodes(BSTR expression, IXMLDOMNodeList** result) override
    {
        if (!result) return E_INVALIDARG;
        *result = nullptr;
        std::vector<xmlNodePtr> nodes;
        if (HRESULT hr = Select(tree_, Node(), expression, nodes); FAILED(hr)) return hr;
        return MakeList(tree_, std::move(nodes), result);
    }
    STDMETHODIMP selectSingleNode(BSTR expression, IXMLDOMNode** result) override
    {
        if (!result) return E_INVALIDARG;
        *result = nullptr;
        std::vector<xmlNodePtr> nodes;
        if (HRESULT hr = Select(tree_, Node(), expression, nodes); FAILED(hr)) return hr;
        if (nodes.empty()) return S_FALSE;
        // The expression is evaluated in full and the first entry of the node set is taken, so a
        // narrow expression saves work on a large document.
        return MakeNode(tree_, nodes.front(), result);
    }

protected:
    explicit NodeBase(std::shared_ptr<Tree> tree) : tree_(std::move(tree)) {}
    // The node itself; the document node of the tree for a document (null before a load).
    virtual xmlNodePtr Node() const = 0;

    // Keeps the nodes alive. DomDocument replaces this pointer at each load, while the other
    // objects keep the tree they were made with.
    std::shared_ptr<Tree> tree_;
};

class DomNode final : public NodeBase<DomNode, IXMLDOMNode> {
    PLATFORM_DISPATCH_FROM_TABLE(DomNode, Members())

public:
    DomNode(std::shared_ptr<Tree> tree, xmlNodePtr node) : NodeBase(std::move(tree)), node_(node) {}

private:
    xmlNodePtr Node() const override { return node_; }
    static const platform::com::DispatchTable<DomNode>& Members()
    {
        static const platform::com::DispatchTable<DomNode> table{
            std::initializer_list<platform::com::DispatchMember<DomNode>>{}};
        return table;
    }
    // Borrowed from tree_, never freed here.
    xmlNodePtr node_;
};

// No wrapper is cached: asking twice for the same node makes two requests to CreateInstance, both
// sharing the one tree.
HRESULT MakeNode(const std::shared_ptr<Tree>& tree, xmlNodePtr n, IXMLDOMNode** out)
{
    return DomNode::CreateInstance(nullptr, IID_IXMLDOMNode, reinterpret_cast<void**>(out), tree, n);
}

// Holds a fixed result: the nodes are gathered when the selection runs, and loading the document
// again doesn't alter the list.
class DomNodeList final : public platform::com::Object<DomNodeList, IXMLDOMNodeList> {
    PLATFORM_DISPATCH_FROM_TABLE(DomNodeList, Members())

public:
    DomNodeList(std::shared_ptr<Tree> tree, std::vector<xmlNodePtr> nodes)
        : tree_(std::move(tree)), nodes_(std::move(nodes))
    {
    }
    STDMETHODIMP get_item(LONG index, IXMLDOMNode** node) override
    {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        // An index outside the list is not an error: the answer is S_FALSE with a null node, as at
        // the end of nextNode.
        if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return S_FALSE;
        return MakeNode(tree_, nodes_[static_cast<size_t>(index)], node);
    }
    STDMETHODIMP get_length(LONG* length) override
    {
        if (!length) return E_INVALIDARG;
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }
    STDMETHODIMP nextNode(IXMLDOMNode** node) override
    {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        // The cursor stays at the end, so further calls keep answering S_FALSE until reset.
        // get_item neither uses nor moves it.
        if (next_ >= nodes_.size()) return S_FALSE;
        return MakeNode(tree_, nodes_[next_++], node);
    }
    STDMETHODIMP reset() override
    {
        next_ = 0;
        return S_OK;
    }

private:
    static const platform::com::DispatchTable<DomNodeList>& Members()
    {
        static const platform::com::DispatchTable<DomNodeList> table{
            std::initializer_list<platform::com::DispatchMember<DomNodeList>>{}};
        return table;
    }
    std::shared_ptr<Tree> tree_;
    std::vector<xmlNodePtr> nodes_;
    size_t next_ = 0;
};

HRESULT MakeList(const std::shared_ptr<Tree>& tree, std::vector<xmlNodePtr> nodes, IXMLDOMNodeList** out)
{
    return DomNodeList::CreateInstance(nullptr, IID_IXMLDOMNodeList, reinterpret_cast<void**>(out), tree,
                                       std::move(nodes));
}

// Lists an element's attributes as they stood when the map was made. libxml2 keeps xmlns
// declarations apart from the properties chain, so they don't appear here.
class DomAttributes final : public platform::com::Object<DomAttributes, IXMLDOMNamedNodeMap> {
    PLATFORM_DISPATCH_FROM_TABLE(DomAttributes, Members())

public:
    DomAttributes(std::shared_ptr<Tree> tree, xmlNodePtr element) : tree_(std::move(tree))
    {
        // The cast relies on the leading fields that xmlAttr shares with xmlNode; the type field
        // then tells NameOf and TypeOf that it is an attribute.
        for (xmlAttrPtr a = element->properties; a; a = a->next) attributes_.push_back(reinterpret_cast<xmlNodePtr>(a));
    }
    STDMETHODIMP getNamedItem(BSTR name, IXMLDOMNode** node) override
    {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        std::string wanted;
        if (!name || !platform::Utf16ToUtf8(platform::com::BstrView(name), wanted)) return E_INVALIDARG;
        for (xmlNodePtr a : attributes_) {
            // Compares the whole name, case included, with the prefix as the document spells it:
            // "p:id" doesn't find an attribute written "q:id", even if both prefixes mean the same
            // URI.
            if (NameOf(a) == wanted) return MakeNode(tree_, a, node);
        }
        return S_FALSE;
    }
    STDMETHODIMP get_item(LONG index, IXMLDOMNode** node) override
    {
        if (!node) return E_INVALIDARG;
        *node = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= attributes_.size()) return S_FALSE;
        return MakeNode(tree_, attributes_[static_cast<size_t>(index)], node);
    }
    STDMETHODIMP get_length(LONG* length) override
    {
        if (!length) return E_INVALIDARG;
        *length = static_cast<LONG>(attributes_.size());
        return S_OK;
    }

private:
    static const platform::com::DispatchTable<DomAttributes>& Members()
    {
        static const platform::com::DispatchTable<DomAttributes> table{
            std::initializer_list<platform::com::DispatchMember<DomAttributes>>{}};
        return table;
    }
    std::shared_ptr<Tree> tree_;
    std::vector<xmlNodePtr> attributes_;
};

// The element argument must be an element node; get_attributes checks this before calling.
HRESULT MakeAttributes(const std::shared_ptr<Tree>& tree, xmlNodePtr element, IXMLDOMNamedNodeMap** out)
{
    return DomAttributes::CreateInstance(nullptr, IID_IXMLDOMNamedNodeMap, reinterpret_cast<void**>(out), tree,
                                         element);
}

// A document type declaration ends the parse where it begins: its internal subset is never read,
// so no entity is declared (and none can be expanded) and no external subset is fetched.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    // libxml2 passes its user data to SAX callbacks, and by default that is the parser context
    // itself.
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    parser->_private = parser;  // marks the refusal
    xmlStopParser(parser);
}

// Parses UTF-8 text and returns a document that the caller owns, or null if the text is malformed,
// has a document type declaration or has no root element.
xmlDocPtr Parse(const std::string& text)
{
    // libxml2 takes the length as an int, so longer text is refused before the cast below could
    // cut it.
    if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    InitOnce();
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (!parser) return nullptr;
    // The callback has to be in place before the read, since it runs in the middle of it.
    parser->sax->internalSubset = RefuseDoctype;
    parser->_private = nullptr;
    // The text was converted from UTF-16, so an encoding named in its XML declaration no longer
    // describes these bytes; XML_PARSE_IGNORE_ENC makes the parser keep to UTF-8. XML_PARSE_NONET
    // forbids network access.
    xmlDocPtr doc = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    // Both flags live in the parser context, so they must be read before it is freed.
    bool refused = parser->_private != nullptr || !parser->wellFormed;
    xmlFreeParserCtxt(parser);
    // The parser can hand back a partial document after a stop, so having a pointer isn't enough;
    // a rejected document is freed here.
    if (doc && (refused || doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc))) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    return doc;
}

// "xmlns:p='uri' xmlns:q="uri2"" into (prefix, uri) pairs; false for anything else.
bool ParseDeclarations(std::u16string_view text, std::vector<std::pair<std::string, std::string>>& out)
{
    std::string s;
    if (!platform::Utf16ToUtf8(text, s)) return false;
    size_t i = 0;
    auto blanks = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    };
    // Blank text passes the loop without a turn and succeeds with no pairs, which is how a caller
    // clears the bindings. On false, out may already hold earlier pairs, so callers should pass a
    // scratch vector.
    for (blanks(); i < s.size(); blanks()) {
        if (s.compare(i, 6, "xmlns:") != 0) return false;
        i += 6;
        // Worked example for xmlns:p='uri': i is 6 after the keyword and eq is 7, so the prefix is
        // "p". The opening quote is at 8 and the closing one at 12, which gives the three
        // characters "uri", and i moves on to 13. An eq equal to i would mean an empty prefix.
        size_t eq = s.find('=', i);
        if (eq == std::string::npos || eq == i) return false;
        std::string prefix = s.substr(i, eq - i);
        // Also catches a missing '=': the search would then run on into the next declaration, and
        // the supposed prefix would contain blanks or quotes.
        if (prefix.find_first_of(" \t\r\n'\"") != std::string::npos) return false;
        i = eq + 1;
        if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return false;
        // The URI ends at the same kind of quote that opened it, so the other kind may appear
        // inside.
        size_t close = s.find(s[i], i + 1);
        if (close == std::string::npos) return false;
        out.emplace_back(prefix, s.substr(i + 1, close - i - 1));
        i = close + 1;
    }
    return true;
}

class DomDocument final : public NodeBase<DomDocument, IXMLDOMDocument2> {
    PLATFORM_DISPATCH_FROM_TABLE(DomDocument, Members())

public:
    // Starts with an empty tree rather than a null pointer, so the methods can use tree_ without a
    // check before the first load.
    DomDocument() : NodeBase(std::make_shared<Tree>()), selection_(std::make_shared<Selection>())
    {
        tree_->selection = selection_;
    }

    STDMETHODIMP get_async(VARIANT_BOOL* async) override
    {
        if (!async) return E_INVALIDARG;
        *async = async_;
        return S_OK;
    }
    STDMETHODIMP put_async(VARIANT_BOOL async) override
    {
        // Any non-zero input is stored as VARIANT_TRUE. The flag is just kept for get_async;
        // loadXML finishes parsing before it returns, whatever the setting.
        async_ = async ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Builds a new tree and installs it even when parsing fails, so after a failed load the
    // document is empty instead of keeping its former content. Nodes handed out earlier still hold
    // the old tree. The success argument is optional; the return value carries the same answer as
    // S_OK or S_FALSE.
    STDMETHODIMP loadXML(BSTR text, VARIANT_BOOL* success) override
    {
        if (success) *success = VARIANT_FALSE;
        auto tree = std::make_shared<Tree>();
        // Every tree gets the document's one Selection, so namespaces set before a load still
        // apply after it.
        tree->selection = selection_;
        std::string utf8;
        if (text && platform::Utf16ToUtf8(platform::com::BstrView(text), utf8)) tree->doc = Parse(utf8);
        bool loaded = tree->doc != nullptr;
        tree_ = std::move(tree);
        if (success) *success = loaded ? VARIANT_TRUE : VARIANT_FALSE;
        return loaded ? S_OK : S_FALSE;
    }
    STDMETHODIMP setProperty(BSTR name, VARIANT value) override
    {
        std::u16string_view n = platform::com::BstrView(name);
        if (V_VT(&value) != VT_BSTR) return E_INVALIDARG;
        std::u16string_view v = platform::com::BstrView(V_BSTR(&value));
        // XPath is the sole language on offer, so choosing it changes nothing and any other value
        // is refused.
        if (n == u"SelectionLanguage") return v == u"XPath" ? S_OK : E_INVALIDARG;
        if (n != u"SelectionNamespaces") return E_INVALIDARG;
        std::vector<std::pair<std::string, std::string>> prefixes;
        // Parsing goes into a local vector, so a malformed string leaves the current bindings as
        // they were.
        if (!ParseDeclarations(v, prefixes)) return E_INVALIDARG;
        // A document property: nodes already handed out select with the new bindings too.
        selection_->prefixes = std::move(prefixes);
        selection_->declarations = std::u16string(v);
        return S_OK;
    }
    STDMETHODIMP getProperty(BSTR name, VARIANT* value) override
    {
        if (!value) return E_INVALIDARG;
        VariantInit(value);
        std::u16string_view n = platform::com::BstrView(name);
        std::u16string text;
        if (n == u"SelectionLanguage")
            text = u"XPath";
        else if (n == u"SelectionNamespaces")
            text = selection_->declarations;
        else
            return E_INVALIDARG;
        V_BSTR(value) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        // As in get_nodeValue, the type is set last, so a failed allocation leaves the variant
        // VT_EMPTY.
        if (!V_BSTR(value)) return E_OUTOFMEMORY;
        V_VT(value) = VT_BSTR;
        return S_OK;
    }

private:
    // xmlDoc begins with the same fields as xmlNode, type and children among them, so the cast
    // holds for those; code must check the type before it reads later fields. Null until a load
    // succeeds.
    xmlNodePtr Node() const override { return reinterpret_cast<xmlNodePtr>(tree_->doc); }
    static const platform::com::DispatchTable<DomDocument>& Members()
    {
        static const platform::com::DispatchTable<DomDocument> table{
            std::initializer_list<platform::com::DispatchMember<DomDocument>>{}};
        return table;
    }

    std::shared_ptr<Selection> selection_;
    VARIANT_BOOL async_ = VARIANT_TRUE;
};

class DomDocumentFactory final : public platform::com::Object<DomDocumentFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Building a document allocates its tree and selection with make_shared, and an exception
        // must not leave a COM method, so running out of memory becomes an HRESULT.
        try {
            return DomDocument::CreateInstance(nullptr, iid, out);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Accepted without effect: no lock count is kept here.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace platform::xml::detail {

// Hands out the class factory, not a document: iid names an interface of the factory, and the
// caller then asks that factory for the document.
HRESULT DomClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (clsid != CLSID_DOMDocument30) return REGDB_E_CLASSNOTREG;
    // The base class is named in full because the factory's own CreateInstance method hides the
    // static one that makes the object.
    return platform::com::Object<DomDocumentFactory, IClassFactory>::CreateInstance(nullptr, iid, out);
}

}  // namespace platform::xml::detail
