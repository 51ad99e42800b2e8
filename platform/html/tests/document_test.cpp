/*
 * Drives the HTML document through its COM interfaces: markup is written in, then text,
 * attributes, collections and edited markup are read back and compared. The fixture initialises
 * COM and creates one document before each test, and its helpers feed that document and fetch its
 * body. Element objects taken from a document are kept across later edits, so the last test
 * depends on the order of its steps: a value set early shows up in markup read near the end.
 */
#include <gtest/gtest.h>

#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/html.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

class HtmlDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SUCCEEDED rather than S_OK, because CoInitialize answers S_FALSE when the thread is
        // already initialised.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_HTMLDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IHTMLDocument2,
                                         reinterpret_cast<void**>(&doc_)));
    }
    void TearDown() override
    {
        // The fixture's members are destroyed after TearDown, so the document is released by hand
        // here while COM is still initialised.
        doc_.Reset();
        CoUninitialize();
    }

    // SysAllocString stops at the first NUL, so this helper suits NUL-terminated text; text with
    // embedded NULs needs an array built with an explicit length.
    HRESULT Write(const char16_t* text)
    {
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        VARIANT* slot = nullptr;
        SafeArrayAccessData(array, reinterpret_cast<void**>(&slot));
        slot->vt = VT_BSTR;
        slot->bstrVal = SysAllocString(text);
        SafeArrayUnaccessData(array);
        HRESULT hr = doc_->write(array);
        SafeArrayDestroy(array);
        return hr;
    }

    ComPtr<IHTMLElement> Body()
    {
        ComPtr<IHTMLElement> body;
        EXPECT_EQ(S_OK, doc_->get_body(&body));
        return body;
    }

    ComPtr<IHTMLDocument2> doc_;
};

TEST_F(HtmlDocumentTest, TextOfNestedAndBrokenMarkup)
{
    // Pairs markup with the expected innerText. A boundary between paragraphs and a br each become
    // one \r\n, script content is left out, and entities are decoded. The empty row also requires
    // a body to exist after writing nothing.
    struct Case {
        const char16_t* html;
        const char16_t* text;
    } cases[] = {
        {u"<html><body><p>Hello <b>bold <i>world</i></b></p><p>Next</p></body></html>", u"Hello bold world\r\nNext"},
        {u"<div>a<br>b</div>", u"a\r\nb"},
        {u"<p>unclosed <b>tags", u"unclosed tags"},
        {u"<script>x=1</script>only &amp; this", u"only & this"},
        {u"", u""},
    };
    // Each row gets a new document, because successive writes to one document add up and would mix
    // the rows' text.
    for (const auto& c : cases) {
        ComPtr<IHTMLDocument2> fresh;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_HTMLDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IHTMLDocument2,
                                         reinterpret_cast<void**>(&fresh)));
        doc_ = fresh;
        ASSERT_EQ(S_OK, Write(c.html));
        Bstr text;
        ASSERT_EQ(S_OK, Body()->get_innerText(&text));
        EXPECT_EQ(std::u16string(c.text), text.Str()) << platform::com::BstrView(text.Get()).size();
    }
}

TEST_F(HtmlDocumentTest, TextTheParserCannotReadIsAnEmptyPage)
{
    const char16_t text[] = {0, 0, u'<', 0, u'<'};
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT* slot = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&slot));
    slot->vt = VT_BSTR;
    // The explicit length of 5 matters: the text starts with a NUL, so a NUL-terminated copy would
    // be empty and the case would test nothing.
    slot->bstrVal = SysAllocStringLen(text, 5);
    SafeArrayUnaccessData(array);
    EXPECT_EQ(S_OK, doc_->write(array));
    SafeArrayDestroy(array);
    Bstr inner;
    ASSERT_EQ(S_OK, Body()->get_innerHTML(&inner));
    EXPECT_EQ(inner.Str(), u"");
}

TEST_F(HtmlDocumentTest, MarkupAttributesAndCollections)
{
    ASSERT_EQ(S_OK, Write(u"<body><div id='a'><img src='cid:one'><span>t</span></div><img src='two.png'></body>"));
    ComPtr<IHTMLElement> body = Body();
    ComPtr<IHTMLElementCollection> images;
    ASSERT_EQ(S_OK, doc_->get_images(&images));
    LONG count = 0;
    images->get_length(&count);
    ASSERT_EQ(2, count);
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    // Indexes are zero-based in document order, so 1 is the image after the div, not the one
    // nested inside it.
    index.lVal = 1;
    ComPtr<IDispatch> second;
    ASSERT_EQ(S_OK, images->item(index, index, &second));
    ComPtr<IHTMLImgElement> image;
    ASSERT_EQ(S_OK, second->QueryInterface(IID_IHTMLImgElement, reinterpret_cast<void**>(&image)));
    Bstr src;
    image->get_src(&src);
    EXPECT_EQ(u"two.png", src.Str());
    // This new source is what the body markup must show further down, proving that the collection
    // handed out the live element.
    image->put_src(Bstr(u"cid:two").Get());
    // With two images the valid indexes are 0 and 1. Index 2 is one past the end and answers
    // S_FALSE, which is a success code, hence the exact comparison.
    index.lVal = 2;
    ComPtr<IDispatch> none;
    EXPECT_EQ(S_FALSE, images->item(index, index, &none));

    // The collection covers descendants at every depth: the body has just two direct children, but
    // the nested img and span bring the count to 4.
    ComPtr<IDispatch> allDispatch;
    ASSERT_EQ(S_OK, body->get_all(&allDispatch));
    ComPtr<IHTMLElementCollection> all;
    allDispatch->QueryInterface(IID_IHTMLElementCollection, reinterpret_cast<void**>(&all));
    all->get_length(&count);
    EXPECT_EQ(4, count);  // div, img, span, img
    index.lVal = 0;
    ComPtr<IDispatch> first;
    all->item(index, index, &first);
    ComPtr<IHTMLElement> div;
    first->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&div));
    Bstr tag;
    div->get_tagName(&tag);
    EXPECT_EQ(u"DIV", tag.Str());
    VARIANT value;
    div->getAttribute(Bstr(u"id").Get(), 0, &value);
    ASSERT_EQ(VT_BSTR, value.vt);
    EXPECT_EQ(u"a", std::u16string(platform::com::BstrView(value.bstrVal)));
    // Frees the attribute's BSTR before the VARIANT is reused; the next getAttribute would
    // otherwise overwrite the pointer and leak the string.
    VariantClear(&value);
    div->getAttribute(Bstr(u"missing").Get(), 0, &value);
    EXPECT_EQ(VT_NULL, value.vt);

    // Replacing markup leaves earlier element objects usable.
    ASSERT_EQ(S_OK, div->put_innerHTML(Bstr(u"<p>new</p>").Get()));
    Bstr inner;
    div->get_innerHTML(&inner);
    EXPECT_EQ(u"<p>new</p>", inner.Str());
    Bstr oldSrc;
    image->get_src(&oldSrc);
    // Replaces the div inside the body, yet the div pointer still holds the detached element. The
    // body therefore shows the new b element, while the div still serialises with its id and the
    // paragraph set earlier.
    ASSERT_EQ(S_OK, div->put_outerHTML(Bstr(u"<b>x</b>").Get()));
    Bstr outer;
    body->get_innerHTML(&outer);
    EXPECT_EQ(u"<b>x</b><img src=\"cid:two\">", outer.Str());
    Bstr divOuter;
    div->get_outerHTML(&divOuter);
    EXPECT_EQ(u"<div id=\"a\"><p>new</p></div>", divOuter.Str());

    // The written markup has no title element, so the text read back can come from put_title
    // alone.
    ASSERT_EQ(S_OK, doc_->put_title(Bstr(u"Subject").Get()));
    Bstr title;
    doc_->get_title(&title);
    EXPECT_EQ(u"Subject", title.Str());
    ComPtr<IDispatch> owner;
    ASSERT_EQ(S_OK, body->get_document(&owner));
    ComPtr<IHTMLDocument2> again;
    EXPECT_EQ(S_OK, owner->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&again)));
}

}  // namespace
