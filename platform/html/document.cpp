// The HTML document over libxml2's HTML parser.
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/html.h"

namespace {

using platform::com::ComPtr;

// Malformed markup is repaired, problems are not reported, and the parser may not fetch anything
// over the network.
constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

// One parse of the document's text. Nodes that markup replacements take out of the tree are kept
// here until the document goes, so that element objects pointing at them stay valid.
struct Tree {
    // All markup written so far, as UTF-8. Each write appends to it and parses the whole again.
    std::string text;
    // The current parse, null until the first write or put_title.
    htmlDocPtr doc = nullptr;
    std::vector<xmlNodePtr> detached;
    std::vector<htmlDocPtr> retired;  // earlier parses, whose nodes elements may still hold

    ~Tree()
    {
        // Detached nodes go before the documents, because xmlFreeNode consults the dictionary of
        // the document a node belongs to. Each entry is the top of its own unlinked subtree, so
        // nothing is freed twice.
        for (xmlNodePtr n : detached) xmlFreeNode(n);
        for (htmlDocPtr d : retired) xmlFreeDoc(d);
        if (doc) xmlFreeDoc(doc);
    }
};

htmlDocPtr Parse(const std::string& text)
{
    // The encoding is given explicitly because callers pass UTF-8, whatever charset the markup
    // itself declares. The result is null if nothing could be parsed.
    return htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kParseOptions);
}

// Gives the caller a new BSTR to free. An empty string is still handed out as a string, and a null
// pointer here means allocation failed.
HRESULT HandOut(const std::string& utf8, BSTR* out)
{
    std::u16string wide = platform::U16(utf8);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::string Narrow(BSTR text)
{
    // The length comes from the BSTR itself, so embedded nulls survive this conversion. A null
    // BSTR counts as empty.
    return text ? platform::U8(std::u16string_view(text, SysStringLen(text))) : std::string();
}

std::string NameOf(xmlNodePtr n)
{
    return n && n->name ? reinterpret_cast<const char*>(n->name) : "";
}

// Searches n, its following siblings and all their descendants, depth first, so the first match in
// document order wins. Names must be given in lower case, as the HTML parser stores them.
xmlNodePtr FindElement(xmlNodePtr n, const char* name)
{
    for (; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && NameOf(n) == name) return n;
        if (xmlNodePtr found = FindElement(n->children, name)) return found;
    }
    return nullptr;
}

// Gathers matches in document order; a null name takes every element and leaves out text and
// comments.
void CollectElements(xmlNodePtr n, const char* name, std::vector<xmlNodePtr>& out)
{
    for (; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && (!name || NameOf(n) == name)) out.push_back(n);
        CollectElements(n->children, name, out);
    }
}

std::string Serialised(xmlDocPtr doc, xmlNodePtr n)
{
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return {};
    // Writes HTML syntax, so an element such as br gets no closing tag or XML slash.
    htmlNodeDump(buffer, doc, n);
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                    static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return out;
}

bool IsBlock(const std::string& name)
{
    static const char* const blocks[] = {"p",  "div", "li", "tr", "h1",    "h2",  "h3",         "h4",
                                         "h5", "h6",  "ul", "ol", "table", "pre", "blockquote", "address"};
    for (const char* b : blocks)
        if (name == b) return true;
    return false;
}

// Appends the text of n, its following siblings and their descendants, with CRLF line breaks.
void AppendText(xmlNodePtr n, std::string& out)
{
    for (; n; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content) out += reinterpret_cast<const char*>(n->content);
        } else if (n->type == XML_ELEMENT_NODE) {
            std::string name = NameOf(n);
            // The content of these elements is not part of the visible page text.
            if (name == "script" || name == "style" || name == "title" || name == "head") continue;
            if (name == "br") {
                out += "\r\n";
                continue;
            }
            bool block = IsBlock(name);
            // A block starts on a new line, but no break is added at the very start or straight
            // after another one. Nested or adjacent blocks therefore share a single break, while
            // each br adds its own.
            if (block && !out.empty() && out.back() != '\n') out += "\r\n";
            AppendText(n->children, out);
            if (block && !out.empty() && out.back() != '\n') out += "\r\n";
        }
    }
}

// Starts at the children, so the element's own tag adds no break. Two div elements holding a and b
// first give "a\r\nb\r\n"; trimming the end leaves "a\r\nb".
std::string InnerText(xmlNodePtr n)
{
    std::string out;
    AppendText(n->children, out);
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
    return out;
}

// The nodes the markup gives, as copies made for `doc` (the parse's body content).
std::vector<xmlNodePtr> ParseFragment(const std::string& markup, xmlDocPtr doc)
{
    std::vector<xmlNodePtr> nodes;
    // The wrapper guarantees a body to look in, so bare text and several top-level elements both
    // work: "<b>x</b>y" yields two nodes.
    htmlDocPtr fragment = Parse("<html><body>" + markup + "</body></html>");
    if (!fragment) return nodes;
    if (xmlNodePtr body = FindElement(xmlDocGetRootElement(fragment), "body")) {
        for (xmlNodePtr c = body->children; c; c = c->next) {
            // The nodes are copied with their whole subtree because the fragment is freed below. A
            // copy has no parent yet, and the caller must attach it.
            if (xmlNodePtr copy = xmlDocCopyNode(c, doc, 1)) nodes.push_back(copy);
        }
    }
    xmlFreeDoc(fragment);
    return nodes;
}

void DetachChildren(Tree& tree, xmlNodePtr n)
{
    // Unlinking the first child moves the next one into its place, which is what ends the loop.
    // The nodes are kept and not freed, as element objects may still point at them.
    while (xmlNodePtr c = n->children) {
        xmlUnlinkNode(c);
        tree.detached.push_back(c);
    }
}

// Declared ahead because the classes create one another: collections hand out elements, and
// elements hand out collections and documents.
HRESULT MakeElement(const std::shared_ptr<Tree>& tree, xmlNodePtr n, REFIID iid, void** out);
HRESULT MakeCollection(const std::shared_ptr<Tree>& tree, std::vector<xmlNodePtr> nodes, IHTMLElementCollection** out);
HRESULT MakeDocument(const std::shared_ptr<Tree>& tree, REFIID iid, void** out);

// A snapshot of the nodes matched at creation, so later changes to the page do not alter its
// length. Sharing the tree keeps even removed nodes valid.
class HtmlCollection final : public platform::com::Object<HtmlCollection, IHTMLElementCollection> {
    PLATFORM_DISPATCH_FROM_TABLE(HtmlCollection, Members())

public:
    HtmlCollection(std::shared_ptr<Tree> tree, std::vector<xmlNodePtr> nodes)
        : tree_(std::move(tree)), nodes_(std::move(nodes))
    {
    }
    STDMETHODIMP get_length(LONG* length) override
    {
        if (!length) return E_INVALIDARG;
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }
    // Takes a zero-based integer index only; the second argument is ignored. With three nodes, 0
    // to 2 give elements and 3 gives S_FALSE with a null result. Each call makes a new element
    // object, so two objects can stand for one node.
    STDMETHODIMP item(VARIANT name, VARIANT, IDispatch** element) override
    {
        if (!element) return E_INVALIDARG;
        *element = nullptr;
        LONG index = -1;
        if (name.vt == VT_I4)
            index = name.lVal;
        else if (name.vt == VT_I2)
            index = name.iVal;
        else
            return E_INVALIDARG;
        if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return S_FALSE;
        return MakeElement(tree_, nodes_[static_cast<std::size_t>(index)], IID_IDispatch,
                           reinterpret_cast<void**>(element));
    }

private:
    static const platform::com::DispatchTable<HtmlCollection>& Members()
    {
        static const platform::com::DispatchTable<HtmlCollection> table{
            std::initializer_list<platform::com::DispatchMember<HtmlCollection>>{}};
        return table;
    }
    std::shared_ptr<Tree> tree_;
    std::vector<xmlNodePtr> nodes_;
};

// A handle on one node. The node is borrowed, and tree_ keeps it alive after it is replaced in the
// page or the page is parsed again.
class HtmlElement final : public platform::com::Object<HtmlElement, IHTMLElement, IHTMLImgElement> {
    PLATFORM_DISPATCH_FROM_TABLE(HtmlElement, Members())

public:
    HtmlElement(std::shared_ptr<Tree> tree, xmlNodePtr node) : tree_(std::move(tree)), node_(node) {}

    STDMETHODIMP setAttribute(BSTR name, VARIANT value, LONG) override
    {
        std::string text;
        // Strings and 32-bit integers are accepted, an integer being stored as decimal text; other
        // variant types are refused.
        if (value.vt == VT_BSTR) {
            text = Narrow(value.bstrVal);
        } else if (value.vt == VT_I4) {
            text = std::to_string(value.lVal);
        } else {
            return E_INVALIDARG;
        }
        std::string key = Narrow(name);
        if (key.empty()) return E_INVALIDARG;
        xmlSetProp(node_, reinterpret_cast<const xmlChar*>(key.c_str()),
                   reinterpret_cast<const xmlChar*>(text.c_str()));
        return S_OK;
    }
    STDMETHODIMP getAttribute(BSTR name, LONG, VARIANT* value) override
    {
        if (!value) return E_INVALIDARG;
        VariantInit(value);
        std::string key = Narrow(name);
        xmlChar* text = key.empty() ? nullptr : xmlGetProp(node_, reinterpret_cast<const xmlChar*>(key.c_str()));
        // A missing attribute succeeds with VT_NULL, which callers can tell apart from one that is
        // present but empty.
        if (!text) {
            value->vt = VT_NULL;
            return S_OK;
        }
        std::string copy(reinterpret_cast<const char*>(text));
        // xmlGetProp returns memory the caller must free, so the text is copied first.
        xmlFree(text);
        value->vt = VT_BSTR;
        return HandOut(copy, &value->bstrVal);
    }
    STDMETHODIMP get_tagName(BSTR* name) override
    {
        if (!name) return E_INVALIDARG;
        std::string upper = NameOf(node_);
        // The parser keeps names in lower case, so img is reported as IMG. The cast avoids passing
        // a negative char to toupper.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return HandOut(upper, name);
    }
    STDMETHODIMP put_innerHTML(BSTR html) override
    {
        DetachChildren(*tree_, node_);
        // The copies are made for node_->doc and not tree_->doc, since this element may belong to
        // an earlier parse. Null or empty markup just leaves the element without children.
        for (xmlNodePtr n : ParseFragment(Narrow(html), node_->doc)) xmlAddChild(node_, n);
        return S_OK;
    }
    STDMETHODIMP get_innerHTML(BSTR* html) override
    {
        if (!html) return E_INVALIDARG;
        std::string out;
        for (xmlNodePtr c = node_->children; c; c = c->next) out += Serialised(node_->doc, c);
        return HandOut(out, html);
    }
    STDMETHODIMP put_innerText(BSTR text) override
    {
        DetachChildren(*tree_, node_);
        std::string plain = Narrow(text);
        // The text is stored as it is, not parsed: "a<b" stays one text node and reads back
        // through get_innerHTML as "a&lt;b".
        xmlAddChild(node_, xmlNewDocText(node_->doc, reinterpret_cast<const xmlChar*>(plain.c_str())));
        return S_OK;
    }
    STDMETHODIMP get_innerText(BSTR* text) override
    {
        if (!text) return E_INVALIDARG;
        return HandOut(InnerText(node_), text);
    }
    STDMETHODIMP put_outerHTML(BSTR html) override
    {
        if (!node_->parent || node_->parent->type == XML_DOCUMENT_NODE || node_->parent->type == XML_HTML_DOCUMENT_NODE)
            return E_FAIL;  // the root element cannot be replaced
        // Each new node goes directly before the old one, so several keep their order. The old
        // node is removed only afterwards, because it marks the place.
        for (xmlNodePtr n : ParseFragment(Narrow(html), node_->doc)) xmlAddPrevSibling(node_, n);
        xmlUnlinkNode(node_);
        // This object goes on pointing at the removed node, which now has no parent, so a second
        // call on it returns E_FAIL.
        tree_->detached.push_back(node_);
        return S_OK;
    }
    STDMETHODIMP get_outerHTML(BSTR* html) override
    {
        if (!html) return E_INVALIDARG;
        return HandOut(Serialised(node_->doc, node_), html);
    }
    STDMETHODIMP get_all(IDispatch** all) override
    {
        if (!all) return E_INVALIDARG;
        *all = nullptr;
        std::vector<xmlNodePtr> nodes;
        // Starts from the children, so the element itself is not in its own collection.
        CollectElements(node_->children, nullptr, nodes);
        IHTMLElementCollection* collection = nullptr;
        HRESULT hr = MakeCollection(tree_, std::move(nodes), &collection);
        *all = collection;
        return hr;
    }
    STDMETHODIMP get_document(IDispatch** document) override
    {
        if (!document) return E_INVALIDARG;
        *document = nullptr;
        // Makes a new document object over the same tree; it shares all content with the others
        // but is not the same COM object.
        return MakeDocument(tree_, IID_IDispatch, reinterpret_cast<void**>(document));
    }
    STDMETHODIMP put_src(BSTR source) override
    {
        std::string text = Narrow(source);
        xmlSetProp(node_, reinterpret_cast<const xmlChar*>("src"), reinterpret_cast<const xmlChar*>(text.c_str()));
        return S_OK;
    }
    STDMETHODIMP get_src(BSTR* source) override
    {
        if (!source) return E_INVALIDARG;
        xmlChar* text = xmlGetProp(node_, reinterpret_cast<const xmlChar*>("src"));
        // Unlike getAttribute, a missing src is reported as an empty string.
        std::string copy = text ? reinterpret_cast<const char*>(text) : "";
        if (text) xmlFree(text);
        return HandOut(copy, source);
    }

private:
    static const platform::com::DispatchTable<HtmlElement>& Members()
    {
        static const platform::com::DispatchTable<HtmlElement> table{
            std::initializer_list<platform::com::DispatchMember<HtmlElement>>{}};
        return table;
    }
    std::shared_ptr<Tree> tree_;
    xmlNodePtr node_;
};

// Keeps no content of its own. Documents made from the same tree see each other's writes and title
// changes.
class HtmlDocument final : public platform::com::Object<HtmlDocument, IHTMLDocument2> {
    PLATFORM_DISPATCH_FROM_TABLE(HtmlDocument, Members())

public:
    // The factory passes a null tree to get a fresh one; MakeDocument passes the existing one.
    explicit HtmlDocument(std::shared_ptr<Tree> tree) : tree_(tree ? std::move(tree) : std::make_shared<Tree>()) {}

    STDMETHODIMP get_Script(IDispatch** script) override
    {
        if (script) *script = nullptr;
        return E_NOTIMPL;
    }
    // Appends the strings and parses all the text again, so markup may be split across calls:
    // "<p>a" and then "b</p>" give one paragraph. Changes made through elements or put_title are
    // not in that text, so a later write shows the page without them.
    STDMETHODIMP write(SAFEARRAY* texts) override
    {
        if (!texts) return E_INVALIDARG;
        LONG low = 0, high = -1;
        if (FAILED(SafeArrayGetLBound(texts, 1, &low)) || FAILED(SafeArrayGetUBound(texts, 1, &high)))
            return E_INVALIDARG;
        // The upper bound is inclusive. An empty array has it one below the lower bound, so the
        // loop is skipped and the page is still parsed.
        for (LONG i = low; i <= high; ++i) {
            VARIANT element;
            VariantInit(&element);
            if (FAILED(SafeArrayGetElement(texts, &i, &element))) return E_INVALIDARG;
            if (element.vt == VT_BSTR) tree_->text += Narrow(element.bstrVal);
            // The element is a copy, and its string must be released once its text has been taken.
            VariantClear(&element);
        }
        return Reparse();
    }
    STDMETHODIMP get_body(IHTMLElement** body) override
    {
        if (!body) return E_INVALIDARG;
        *body = nullptr;
        xmlNodePtr node = tree_->doc ? FindElement(xmlDocGetRootElement(tree_->doc), "body") : nullptr;
        // A page without a body, or with nothing written yet, succeeds with a null result.
        if (!node) return S_OK;
        return MakeElement(tree_, node, IID_IHTMLElement, reinterpret_cast<void**>(body));
    }
    STDMETHODIMP put_title(BSTR title) override
    {
        // A title may be set before anything is written; the empty page is parsed first so there
        // is a tree to put it in.
        if (!tree_->doc && FAILED(Reparse())) return E_FAIL;
        xmlNodePtr root = xmlDocGetRootElement(tree_->doc);
        if (!root) return E_FAIL;
        xmlNodePtr node = FindElement(root, "title");
        if (!node) {
            xmlNodePtr head = FindElement(root, "head");
            if (!head) {
                head = xmlNewDocNode(tree_->doc, nullptr, reinterpret_cast<const xmlChar*>("head"), nullptr);
                // A new head goes in front of whatever the root already contains, so it comes
                // before the body.
                if (root->children) {
                    xmlAddPrevSibling(root->children, head);
                } else {
                    xmlAddChild(root, head);
                }
            }
            node = xmlNewChild(head, nullptr, reinterpret_cast<const xmlChar*>("title"), nullptr);
        }
        // The old title text is detached first, so the new one replaces it.
        DetachChildren(*tree_, node);
        std::string text = Narrow(title);
        xmlAddChild(node, xmlNewDocText(tree_->doc, reinterpret_cast<const xmlChar*>(text.c_str())));
        return S_OK;
    }
    STDMETHODIMP get_title(BSTR* title) override
    {
        if (!title) return E_INVALIDARG;
        // A page without a title, or with no parse yet, gives an empty string.
        xmlNodePtr node = tree_->doc ? FindElement(xmlDocGetRootElement(tree_->doc), "title") : nullptr;
        std::string text;
        if (node) {
            xmlChar* content = xmlNodeGetContent(node);
            if (content) text = reinterpret_cast<const char*>(content);
            xmlFree(content);
        }
        return HandOut(text, title);
    }
    STDMETHODIMP get_images(IHTMLElementCollection** images) override { return Collect("img", images); }
    STDMETHODIMP get_all(IHTMLElementCollection** all) override { return Collect(nullptr, all); }

private:
    HRESULT Reparse()
    {
        // A text the parser cannot read at all shows as an empty page, as in a browser.
        htmlDocPtr doc = tree_->text.empty() ? nullptr : Parse(tree_->text);
        if (!doc) doc = Parse("<html><body></body></html>");
        if (!doc) return E_OUTOFMEMORY;
        // The old parse is retired only after the new one exists, so a failure leaves the page as
        // it was. Retired parses stay until the tree goes, so memory grows with each write.
        if (tree_->doc) tree_->retired.push_back(tree_->doc);
        tree_->doc = doc;
        return S_OK;
    }
    HRESULT Collect(const char* name, IHTMLElementCollection** out)
    {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        std::vector<xmlNodePtr> nodes;
        // The search begins at the root, so get_all includes the html element. Before the first
        // parse the collection is empty, not an error.
        if (tree_->doc) CollectElements(xmlDocGetRootElement(tree_->doc), name, nodes);
        return MakeCollection(tree_, std::move(nodes), out);
    }
    static const platform::com::DispatchTable<HtmlDocument>& Members()
    {
        static const platform::com::DispatchTable<HtmlDocument> table{
            std::initializer_list<platform::com::DispatchMember<HtmlDocument>>{}};
        return table;
    }
    std::shared_ptr<Tree> tree_;
};

HRESULT MakeElement(const std::shared_ptr<Tree>& tree, xmlNodePtr n, REFIID iid, void** out)
{
    return HtmlElement::CreateInstance(nullptr, iid, out, tree, n);
}

HRESULT MakeCollection(const std::shared_ptr<Tree>& tree, std::vector<xmlNodePtr> nodes, IHTMLElementCollection** out)
{
    return HtmlCollection::CreateInstance(nullptr, IID_IHTMLElementCollection, reinterpret_cast<void**>(out), tree,
                                          std::move(nodes));
}

HRESULT MakeDocument(const std::shared_ptr<Tree>& tree, REFIID iid, void** out)
{
    return HtmlDocument::CreateInstance(nullptr, iid, out, tree);
}

// Creates documents that each have a tree of their own.
class HtmlDocumentFactory final : public platform::com::Object<HtmlDocumentFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        // The result is cleared before aggregation is refused, so a caller never sees a stale
        // pointer beside that error.
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            return HtmlDocument::CreateInstance(nullptr, iid, out, std::shared_ptr<Tree>());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace platform::html::detail {

HRESULT HtmlClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    // This is the only class served here; for others, out is left untouched.
    if (clsid != CLSID_HTMLDocument) return REGDB_E_CLASSNOTREG;
    return platform::com::Object<HtmlDocumentFactory, IClassFactory>::CreateInstance(nullptr, iid, out);
}

}  // namespace platform::html::detail
