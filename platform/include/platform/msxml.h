// The XML DOM: a document made by CoCreateInstance(CLSID_DOMDocument30, ..., IID_IXMLDOMDocument2),
// loaded from a text (loadXML) and searched with XPath 1.0 (selectNodes, selectSingleNode) with the
// namespace prefixes that the "SelectionNamespaces" property binds. Nodes give their name, value,
// text, serialised XML and attributes. Only reading is offered: nothing here changes a tree.
//
// The stand-in is libxml2. Loading never touches the network or the file system: a text with a
// document type declaration is refused as soon as the declaration begins (so no entity is defined,
// none expanded and no external subset loaded), and so is any text that is not well-formed XML.
// The declared encoding is ignored, since the text arrives as UTF-16 and is parsed as UTF-8.
//
// Conventions as the original interfaces have them: loadXML answers S_FALSE with VARIANT_FALSE
// for a text that does not load (the document is then empty); selectSingleNode answers S_FALSE
// with a null node when nothing matches; an expression that does not compile, or a prefix that
// no declaration binds, gives E_FAIL; get_item out of range answers S_FALSE with a null node;
// string results are new BSTRs that the caller frees.
#pragma once

#include "platform/com.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"

enum DOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;

struct IXMLDOMNode : IDispatch {
    // The qualified name ("ice:ablock", "encoding"); "#text", "#document"... for the others.
    STDMETHOD(get_nodeName)(BSTR* name) PURE;
    // VT_BSTR for attributes, text, CDATA, comments and processing instructions; VT_NULL for
    // elements and the document.
    STDMETHOD(get_nodeValue)(VARIANT* value) PURE;
    STDMETHOD(get_nodeType)(DOMNodeType* type) PURE;
    // The attributes of an element; null (S_FALSE) for other nodes.
    STDMETHOD(get_attributes)(IXMLDOMNamedNodeMap** attributes) PURE;
    // The text of the node and all its descendants, as it stands in the document.
    STDMETHOD(get_text)(BSTR* text) PURE;
    // The node serialised as XML.
    STDMETHOD(get_xml)(BSTR* xml) PURE;
    // The nodes the expression selects, with this node as the context.
    STDMETHOD(selectNodes)(BSTR expression, IXMLDOMNodeList** result) PURE;
    // The first of them in document order.
    STDMETHOD(selectSingleNode)(BSTR expression, IXMLDOMNode** result) PURE;

protected:
    ~IXMLDOMNode() = default;
};
PLATFORM_DEFINE_IID(IXMLDOMNode, IDispatch, "{2933BF80-7B36-11D2-B20E-00C04F983E60}");

struct IXMLDOMNodeList : IDispatch {
    // Index from 0.
    STDMETHOD(get_item)(LONG index, IXMLDOMNode** node) PURE;
    STDMETHOD(get_length)(LONG* length) PURE;
    // The node after the last one given (null, S_FALSE, at the end); reset starts again.
    STDMETHOD(nextNode)(IXMLDOMNode** node) PURE;
    STDMETHOD(reset)() PURE;

protected:
    ~IXMLDOMNodeList() = default;
};
PLATFORM_DEFINE_IID(IXMLDOMNodeList, IDispatch, "{2933BF82-7B36-11D2-B20E-00C04F983E60}");

struct IXMLDOMNamedNodeMap : IDispatch {
    // By qualified name; null (S_FALSE) when the element has no such attribute.
    STDMETHOD(getNamedItem)(BSTR name, IXMLDOMNode** node) PURE;
    STDMETHOD(get_item)(LONG index, IXMLDOMNode** node) PURE;
    STDMETHOD(get_length)(LONG* length) PURE;

protected:
    ~IXMLDOMNamedNodeMap() = default;
};
PLATFORM_DEFINE_IID(IXMLDOMNamedNodeMap, IDispatch, "{2933BF83-7B36-11D2-B20E-00C04F983E60}");

struct IXMLDOMDocument : IXMLDOMNode {
    // Loading is always synchronous here; the flag is kept and reported.
    STDMETHOD(get_async)(VARIANT_BOOL* async) PURE;
    STDMETHOD(put_async)(VARIANT_BOOL async) PURE;
    // Replaces the document with the parsed text.
    STDMETHOD(loadXML)(BSTR text, VARIANT_BOOL* success) PURE;

protected:
    ~IXMLDOMDocument() = default;
};
PLATFORM_DEFINE_IID(IXMLDOMDocument, IXMLDOMNode, "{2933BF81-7B36-11D2-B20E-00C04F983E60}");

struct IXMLDOMDocument2 : IXMLDOMDocument {
    // "SelectionLanguage": only "XPath". "SelectionNamespaces": blank-separated declarations
    // xmlns:prefix='uri' (or "uri"). E_INVALIDARG for other names or values.
    STDMETHOD(setProperty)(BSTR name, VARIANT value) PURE;
    STDMETHOD(getProperty)(BSTR name, VARIANT* value) PURE;

protected:
    ~IXMLDOMDocument2() = default;
};
PLATFORM_DEFINE_IID(IXMLDOMDocument2, IXMLDOMDocument, "{2933BF95-7B36-11D2-B20E-00C04F983E60}");

// The document class; the platform serves it without registration.
inline constexpr CLSID CLSID_DOMDocument30 = platform::MakeGuid("{F5078F32-C551-11D3-89B9-0000F81FE221}");

namespace platform::xml::detail {
// The class object of CLSID_DOMDocument30 (REGDB_E_CLASSNOTREG for any other class).
HRESULT DomClassObject(REFCLSID clsid, REFIID iid, void** out);
}  // namespace platform::xml::detail
