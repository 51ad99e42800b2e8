// The HTML document: a document made by CoCreateInstance(CLSID_HTMLDocument, ...,
// IID_IHTMLDocument2) and filled by `write`, with its body and elements as objects, for the subset
// the suite calls: texts and markup of elements read and replaced, attributes, the collections of
// all elements and of the images.
//
// The stand-in is libxml2's HTML parser (forgiving, as a browser is: unclosed and unknown tags are
// taken as they come); it never touches the network or the file system. Each `write` adds to the
// document's text and the document is the parse of all text written so far; a text the parser
// cannot read at all gives an empty page. Elements stay valid
// objects after their markup is replaced (they then belong to no document tree).
//
// Conventions as the original interfaces have them: string results are new BSTRs that the caller
// frees; getAttribute of a missing attribute gives VT_NULL; tag names are upper case; innerText
// ends each line of <br> and each block element with "\r\n".
#pragma once

#include "platform/com.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"

struct IHTMLElement;
struct IHTMLElementCollection;

struct IHTMLElementCollection : IDispatch {
    STDMETHOD(get_length)(LONG* length) PURE;
    // `name` VT_I4 (or VT_I2): the element at that index; S_FALSE with null past the end.
    STDMETHOD(item)(VARIANT name, VARIANT index, IDispatch** element) PURE;

protected:
    ~IHTMLElementCollection() = default;
};
PLATFORM_DEFINE_IID(IHTMLElementCollection, IDispatch, "{3050F21F-98B5-11CF-BB82-00AA00BDCE0B}");

struct IHTMLElement : IDispatch {
    STDMETHOD(setAttribute)(BSTR name, VARIANT value, LONG flags) PURE;
    STDMETHOD(getAttribute)(BSTR name, LONG flags, VARIANT* value) PURE;
    STDMETHOD(get_tagName)(BSTR* name) PURE;
    STDMETHOD(put_innerHTML)(BSTR html) PURE;
    STDMETHOD(get_innerHTML)(BSTR* html) PURE;
    STDMETHOD(put_innerText)(BSTR text) PURE;
    STDMETHOD(get_innerText)(BSTR* text) PURE;
    STDMETHOD(put_outerHTML)(BSTR html) PURE;
    STDMETHOD(get_outerHTML)(BSTR* html) PURE;
    // Every element below this one, in document order (an IHTMLElementCollection).
    STDMETHOD(get_all)(IDispatch** all) PURE;
    // The document (an IHTMLDocument2).
    STDMETHOD(get_document)(IDispatch** document) PURE;

protected:
    ~IHTMLElement() = default;
};
PLATFORM_DEFINE_IID(IHTMLElement, IDispatch, "{3050F1FF-98B5-11CF-BB82-00AA00BDCE0B}");

// The image members; every element answers them, "src" being its attribute of that name.
struct IHTMLImgElement : IDispatch {
    STDMETHOD(put_src)(BSTR source) PURE;
    STDMETHOD(get_src)(BSTR* source) PURE;

protected:
    ~IHTMLImgElement() = default;
};
PLATFORM_DEFINE_IID(IHTMLImgElement, IDispatch, "{3050F240-98B5-11CF-BB82-00AA00BDCE0B}");

struct IHTMLDocument : IDispatch {
    STDMETHOD(get_Script)(IDispatch** script) PURE;  // no script engine here: E_NOTIMPL

protected:
    ~IHTMLDocument() = default;
};
PLATFORM_DEFINE_IID(IHTMLDocument, IDispatch, "{626FC520-A41E-11CF-A731-00A0C9082637}");

struct IHTMLDocument2 : IHTMLDocument {
    // Each VT_BSTR element of the array is added to the document's text.
    STDMETHOD(write)(SAFEARRAY* texts) PURE;
    // The body element; S_OK with null while the document has none.
    STDMETHOD(get_body)(IHTMLElement** body) PURE;
    STDMETHOD(put_title)(BSTR title) PURE;
    STDMETHOD(get_title)(BSTR* title) PURE;
    STDMETHOD(get_images)(IHTMLElementCollection** images) PURE;
    STDMETHOD(get_all)(IHTMLElementCollection** all) PURE;

protected:
    ~IHTMLDocument2() = default;
};
PLATFORM_DEFINE_IID(IHTMLDocument2, IHTMLDocument, "{332C4425-26CB-11D0-B483-00C04FD90119}");

// The document class; the platform serves it without registration.
inline constexpr CLSID CLSID_HTMLDocument = platform::MakeGuid("{25336920-03F9-11CF-8FD0-00AA00686F13}");

namespace platform::html::detail {
// The class object of CLSID_HTMLDocument (REGDB_E_CLASSNOTREG for any other class).
HRESULT HtmlClassObject(REFCLSID clsid, REFIID iid, void** out);
}  // namespace platform::html::detail
