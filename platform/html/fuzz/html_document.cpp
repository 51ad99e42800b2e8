// The HTML document over any text: a document written whole and one written in two pieces are
// the same document; every image of the image collection is an IMG element; reading the body's
// text and markup never fails.
#include <string>

#include "krfuzz.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/html.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Asks the HTML class object for its factory directly instead of going through CoCreateInstance,
// so no CoInitialize is needed on the calling thread. Failure of either step returns a null
// pointer, which the caller has to check.
ComPtr<IHTMLDocument2> NewDocument()
{
    ComPtr<IClassFactory> factory;
    ComPtr<IHTMLDocument2> document;
    if (FAILED(platform::html::detail::HtmlClassObject(CLSID_HTMLDocument, IID_IClassFactory,
                                                       reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IHTMLDocument2, reinterpret_cast<void**>(&document))))
        return {};
    return document;
}

// IHTMLDocument2::write takes a SAFEARRAY of VARIANTs, so the text travels as the single BSTR
// element of a one-slot array.
bool Write(IHTMLDocument2* document, const std::u16string& text)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    if (!array) return false;
    VARIANT* slot = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&slot));
    slot->vt = VT_BSTR;
    // Passing the length keeps embedded NULs, which the fuzzed text may contain.
    slot->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    SafeArrayUnaccessData(array);
    HRESULT hr = document->write(array);
    // Destroying a VARIANT array clears its elements too, so this also frees the BSTR; a separate
    // SysFreeString would free it twice.
    SafeArrayDestroy(array);
    return SUCCEEDED(hr);
}

// The inner text is fetched just to check that the call succeeds; the markup alone is returned. A
// missing body yields a marker string, so two documents without one still compare equal.
std::u16string BodyMarkup(IHTMLDocument2* document)
{
    ComPtr<IHTMLElement> body;
    if (FAILED(document->get_body(&body)) || !body) return u"<no body>";
    Bstr markup, text;
    KR_FUZZ_CHECK(SUCCEEDED(body->get_innerHTML(&markup)));
    KR_FUZZ_CHECK(SUCCEEDED(body->get_innerText(&text)));
    return markup.Str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 1) return 0;
    std::u16string text;
    if (!platform::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data + 1), size - 1), text)) return 0;
    // The modulus is size + 1 so that the cut can fall at either end: with 4 characters, a first
    // byte of 9 gives 9 % 5 = 4, leaving the second piece empty.
    std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    if (cut > 0 && cut < text.size() && text[cut] >= 0xDC00 && text[cut] <= 0xDFFF) --cut;  // keep pairs whole

    ComPtr<IHTMLDocument2> whole = NewDocument();
    ComPtr<IHTMLDocument2> pieces = NewDocument();
    KR_FUZZ_CHECK(whole && pieces);
    KR_FUZZ_CHECK(Write(whole.Get(), text));
    KR_FUZZ_CHECK(Write(pieces.Get(), text.substr(0, cut)));
    KR_FUZZ_CHECK(Write(pieces.Get(), text.substr(cut)));
    KR_FUZZ_CHECK(BodyMarkup(whole.Get()) == BodyMarkup(pieces.Get()));

    ComPtr<IHTMLElementCollection> images;
    KR_FUZZ_CHECK(SUCCEEDED(whole->get_images(&images)));
    LONG count = 0;
    images->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        ComPtr<IDispatch> item;
        // Compared with S_OK exactly, since S_FALSE also passes SUCCEEDED but would leave no item
        // to query below.
        KR_FUZZ_CHECK(images->item(index, index, &item) == S_OK);
        ComPtr<IHTMLElement> element;
        KR_FUZZ_CHECK(SUCCEEDED(item->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&element))));
        Bstr tag;
        element->get_tagName(&tag);
        KR_FUZZ_CHECK(tag.Str() == u"IMG");
    }
    return 0;
}
