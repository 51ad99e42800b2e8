/*
 * Supplies the pieces the header code shares: the HMAC over an identity encoding, the XML document
 * set up for ice queries, and the text of the blocks and of the header's opening. XML is written
 * by joining strings with the attribute values escaped, and read through the MSXML DOM. The HMAC
 * and DOM functions signal failure by an empty string or a null pointer, so callers must test what
 * they get.
 */
#include <openssl/crypto.h>

#include <exception>
#include <memory>

#include "baselib/KrBase.h"
#include "doccom/KrDocHeaderFormat.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskPkcs7.h"
#include "tn/crypto.h"

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

constexpr size_t kHmacSize = 32;

// Wraps the text in a VARIANT, as setProperty requires. The string is allocated here and still
// belongs to this function after the call, so VariantClear frees it whether or not the property
// was accepted.
HRESULT SetTextProperty(IXMLDOMDocument2* doc, const char16_t* name, const std::u16string& value)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    if (!V_BSTR(&v)) return E_OUTOFMEMORY;
    HRESULT hr = doc->setProperty(Bstr(name).Get(), v);
    VariantClear(&v);
    return hr;
}

}  // namespace

// The result is either the full 32 bytes or empty, never a shorter value. An empty message also
// gives an empty result, so it cannot be told from a failure.
std::string ComputeHmacSha256(const std::string& message, const std::string& key)
{
    if (message.empty()) return {};
    try {
        std::shared_ptr<ToskLib> lib = GetSharedToskLib(std::u16string());
        std::shared_ptr<ToskAlgorithm> hmac = lib->NewHmacSha256Algorithm();
        std::shared_ptr<ToskKeyDefault> keyObject = lib->NewDefaultKey();
        if (!hmac || !keyObject) return {};
        keyObject->SetHMACKey(key);
        // The TnMAC calls return 0 on success, the reverse of a boolean test.
        if (TnMACInit(hmac->Handle(), keyObject->Handle()) != 0) return {};
        std::string mac(kHmacSize, '\0');
        uint32_t length = 0;
        // The whole message goes in with the final call, with no separate update step. A reported
        // length other than 32 counts as failure even when the call succeeds.
        if (TnMACFinal(hmac->Handle(), reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<uint32_t>(message.size()), reinterpret_cast<unsigned char*>(mac.data()),
                       static_cast<uint32_t>(mac.size()), &length) != 0 ||
            length != kHmacSize) {
            // The buffer may already hold some or all of the MAC, so it is wiped before the
            // failure is returned.
            OPENSSL_cleanse(mac.data(), mac.size());
            return {};
        }
        return mac;
    } catch (const std::exception&) {
        return {};
    }
}

// The MAC covers the decoded bytes, not the base64 text, so both sides must decode before
// comparing. Text that decodes to nothing gives an empty result.
std::string ComputeIdentityEncodingHmac(const std::u16string& encodingText, const std::string& accessKey)
{
    if (encodingText.empty()) return {};
    std::string encoding = KrBase::Base64DecodeFromWString(encodingText);
    if (encoding.empty()) return {};
    return ComputeHmacSha256(encoding, accessKey);
}

ComPtr<IXMLDOMDocument2> PrepareDomForIceXPath(std::u16string text)
{
    std::u16string owned = std::move(text);
    // An oversized text is turned away before any COM object is made or parser run.
    if (owned.size() > kMaxDocHeaderChars) return nullptr;
    ComPtr<IXMLDOMDocument2> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                reinterpret_cast<void**>(&doc))) ||
        !doc)
        return nullptr;
    // MSXML 3 selects with its older XSLPattern language by default, so XPath must be set before
    // selectNodes. The namespace property binds the ice prefix for queries only. Turning async off
    // makes loadXML return only once the parse is finished.
    if (FAILED(SetTextProperty(doc.Get(), u"SelectionLanguage", u"XPath")) ||
        FAILED(SetTextProperty(doc.Get(), u"SelectionNamespaces",
                               u"xmlns:ice='" + std::u16string(kIceNamespaceUri) + u"'")) ||
        FAILED(doc->put_async(VARIANT_FALSE)))
        return nullptr;
    Bstr source(owned);
    if (!source.Get()) return nullptr;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // loadXML reports bad XML with S_FALSE, which SUCCEEDED would let through, so the result is
    // compared with S_OK itself.
    if (doc->loadXML(source.Get(), &loaded) != S_OK || loaded != VARIANT_TRUE) return nullptr;
    return doc;
}

// A null node, a failed call and a value that is not a string all give an empty string, so a
// missing attribute and an empty one look alike to the caller.
std::u16string GetXmlNodeValue(IXMLDOMNode* node)
{
    if (!node) return {};
    VARIANT v;
    VariantInit(&v);
    std::u16string value;
    // The text is copied out before VariantClear frees the string it came from.
    if (SUCCEEDED(node->get_nodeValue(&v)) && V_VT(&v) == VT_BSTR && V_BSTR(&v))
        value = std::u16string(platform::com::BstrView(V_BSTR(&v)));
    VariantClear(&v);
    return value;
}

// Each character is handled once, so the ampersand of an inserted entity is not escaped again:
// a&"b becomes a&amp;&quot;b.
std::u16string XmlEscapeAttribute(const std::u16string& value)
{
    std::u16string out;
    out.reserve(value.size());
    for (char16_t c : value) {
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'\'':
                out += u"&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The block does not declare the ice prefix, so it parses only inside a header that does, such as
// one begun by DocHeaderOpening. An empty email leaves out fname altogether.
std::u16string BuildAblockXml(const std::u16string& email, const std::u16string& encodingText,
                              const std::u16string& rights, const std::u16string& envelopeText)
{
    std::u16string xml = u"    <ice:ablock";
    if (!email.empty()) xml += u" fname=\"" + XmlEscapeAttribute(email) + u"\"";
    xml += u" encoding=\"" + XmlEscapeAttribute(encodingText) + u"\"";
    xml += u" outerbits=\"" + XmlEscapeAttribute(rights) + u"\">\n";
    // The envelope text goes in unescaped, so it must already be valid as XML content; base64 text
    // is.
    xml += envelopeText + u"\n";
    xml += u"    </ice:ablock>";
    return xml;
}

// Unlike BuildAblockXml, this declares the ice namespace itself, so the result is a complete
// document that can be parsed alone. The access key element is left out when its text is empty,
// while the content key element is always written.
std::u16string BuildClearAblockXml(const std::u16string& contentKeyText, const std::u16string& accessKeyText,
                                   const std::u16string& rights)
{
    std::u16string xml = u"<ice:clearablock xmlns:ice='" + std::u16string(kIceNamespaceUri) + u"'>\n";
    xml += u"<ice:contentkey key=\"" + XmlEscapeAttribute(contentKeyText) + u"\"/>\n";
    if (!accessKeyText.empty()) xml += u"<ice:accesskey key=\"" + XmlEscapeAttribute(accessKeyText) + u"\"/>\n";
    xml += u"<ice:rightsbits app=\"MS Office 2007\" bits=\"" + XmlEscapeAttribute(rights) + u"\"/>\n";
    xml += u"</ice:clearablock>";
    return xml;
}

// The header element is left open on purpose: the blocks follow, and then kDocHeaderClosing. This
// is also where the ice prefix used by those blocks is declared.
std::u16string DocHeaderOpening()
{
    return u"<ice:header xmlns:ice='" + std::u16string(kIceNamespaceUri) + u"'>\n" +
           u"    <ice:params kdfhash=\"HMAC-SHA-256\"/>\n";
}
