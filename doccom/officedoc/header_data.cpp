/*
 * Holds a document header in memory and reads one back from a stream. A KrDocHeader is a list of
 * items, one of which may be the current user's, and its user queries work from each item's
 * identity name and outer bits. The reader takes a byte count and UTF-16 text from the stream,
 * parses the text as XML and turns each ice:ablock node into a KrDocAblock. It leaves the
 * envelopes unopened, so it yields blocks and not items with keys.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "baselib/KrBase.h"
#include "doc_log.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderFormat.h"
#include "pluginlib/ToskIdentity.h"

using platform::com::Bstr;
using platform::com::ComPtr;

// ---- KrDocHeaderItem ----

KrDocHeaderItem::KrDocHeaderItem(bool nonOwner, std::shared_ptr<ToskLib> library,
                                 std::shared_ptr<ToskIdentity> identity, std::u16string contentKey,
                                 std::u16string accessKey, std::u16string rights, std::u16string outerBits,
                                 std::u16string ablockXml)
    : nonOwner_(nonOwner),
      library_(std::move(library)),
      identity_(std::move(identity)),
      contentKey_(std::move(contentKey)),
      accessKey_(std::move(accessKey)),
      rights_(std::move(rights)),
      outerBits_(std::move(outerBits)),
      ablockXml_(std::move(ablockXml))
{
}

KrDocHeaderItem::~KrDocHeaderItem()
{
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
    // freed. The size is in bytes: a 32-byte key is 44 base64 characters, so 88 bytes are wiped.
    OPENSSL_cleanse(contentKey_.data(), contentKey_.size() * sizeof(char16_t));
    OPENSSL_cleanse(accessKey_.data(), accessKey_.size() * sizeof(char16_t));
}

// The address is the identity's common name. A missing identity or a failed conversion gives an
// empty string, so one such item does not break a whole user list.
std::u16string KrDocHeaderItem::EmailAddress() const
{
    if (!identity_) return {};
    try {
        return KrBase::WStringFromUTF8(identity_->CommonName());
    } catch (const std::exception&) {
        return {};
    }
}

// ---- KrDocHeader ----

KrDocHeader::KrDocHeader(bool nonOwner, std::shared_ptr<ToskLib> library, Items items,
                         std::shared_ptr<KrDocHeaderItem> currentItem, std::u16string headerXml)
    : nonOwner_(nonOwner),
      library_(std::move(library)),
      items_(std::move(items)),
      currentItem_(std::move(currentItem)),
      headerXml_(std::move(headerXml))
{
}

// Empty when the header has no current item, so callers must test for that before using the key.
std::u16string KrDocHeader::ContentKey() const
{
    return currentItem_ ? currentItem_->ContentKey() : std::u16string();
}

std::shared_ptr<KrDocHeader> KrDocHeader::Clone(const std::shared_ptr<KrDocHeader>& header)
{
    return header ? std::make_shared<KrDocHeader>(*header) : nullptr;
}

// The first part lists the users in item order; the second is the current user, and stays an empty
// address with dutInvalid when no item is the current one.
std::pair<std::list<DocUserPair>, DocUserPair> KrDocHeader::GetUserList() const
{
    std::pair<std::list<DocUserPair>, DocUserPair> result{{}, {std::u16string(), dutInvalid}};
    for (const std::shared_ptr<KrDocHeaderItem>& item : items_) {
        DocUserPair pair{item->EmailAddress(), DocUserTypeFromRights(item->OuterBits())};
        // Pointers are compared, not addresses, so another item with the same email is not taken
        // for the current one. The pair is copied here before the next line moves it away.
        if (item == currentItem_) result.second = pair;
        result.first.push_back(std::move(pair));
    }
    return result;
}

std::list<std::u16string> KrDocHeader::GetUserEmails() const
{
    std::list<std::u16string> emails;
    for (const std::shared_ptr<KrDocHeaderItem>& item : items_) emails.push_back(item->EmailAddress());
    return emails;
}

namespace {

bool Matches(const KrDocHeaderItem& item, const DocUserPair& user)
{
    return KrBase::LoweredString(item.EmailAddress()) == KrBase::LoweredString(user.first) &&
           DocUserTypeFromRights(item.OuterBits()) == user.second;
}

}  // namespace

bool KrDocHeader::HasUser(const DocUserPair& user) const
{
    return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return Matches(*item, user); });
}

// The first matching item wins. Null means either no match or a matching item that has no
// identity.
std::shared_ptr<ToskIdentity> KrDocHeader::FindUserIdentity(const DocUserPair& user) const
{
    for (const std::shared_ptr<KrDocHeaderItem>& item : items_)
        if (Matches(*item, user)) return item->Identity();
    return nullptr;
}

// ---- KrDocAblock ----

KrDocAblock::KrDocAblock(std::u16string encoding, std::u16string outerBits, std::u16string envelopeText,
                         std::u16string ablockXml)
    : encoding_(std::move(encoding)),
      outerBits_(std::move(outerBits)),
      envelopeText_(std::move(envelopeText)),
      ablockXml_(std::move(ablockXml))
{
}

// ---- KrDocHeaderReader ----

namespace {

constexpr ULONG kReadPiece = 65536;

// The header text of a length-prefixed stream, or empty. The count must be even, within the
// header limit and held by the stream in full: memory grows with the bytes that really came, never
// with what the count claims, and no byte past the stream is ever used.
std::u16string ReadFramedText(IStream* stream)
{
    if (!stream) return {};
    unsigned char prefix[4];
    ULONG got = 0;
    // A stream may return fewer bytes than asked, so the prefix is gathered in a loop. A count of
    // 0 ends it as a truncated stream, and a count above the request is refused because got would
    // then run past the array.
    while (got < sizeof prefix) {
        ULONG n = 0;
        if (FAILED(stream->Read(prefix + got, sizeof prefix - got, &n)) || n == 0 || n > sizeof prefix - got) return {};
        got += n;
    }
    // The count is little-endian and in bytes, not characters: 0C 00 00 00 means 12 bytes, or 6
    // UTF-16 units.
    uint32_t count = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                     static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    if (count == 0 || count % 2 != 0 || count > kMaxDocHeaderBytes) return {};
    std::vector<unsigned char> bytes;
    while (bytes.size() < count) {
        size_t at = bytes.size();
        // Each request is capped at one piece: a count of 100000 asks for 65536 bytes and then, if
        // those all came, for 34464.
        ULONG want = static_cast<ULONG>(std::min<size_t>(kReadPiece, count - at));
        bytes.resize(at + want);
        ULONG n = 0;
        if (FAILED(stream->Read(bytes.data() + at, want, &n)) || n == 0 || n > want) return {};
        // Shrinking to what arrived makes the next piece follow directly after a short read, with
        // no gap of zeros.
        bytes.resize(at + n);
    }
    std::u16string text;
    text.reserve(count / 2);
    // The text stops at the first zero character and the rest of the counted bytes is ignored. A
    // text that starts with one comes out empty and is refused as an empty header.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

}  // namespace

void KrDocHeaderReader::ReadHeaderFromStream(IStream* stream)
{
    KrDocLog log("KrCOM3.KrDocHeaderReader.ReadHeaderFromStream");
    auto fail = [&](const char* text) {
        log.Error(text);
        throw MalformedHeaderException();
    };
    std::u16string text = ReadFramedText(stream);
    if (text.empty()) fail("Empty DocHeader");
    // Kept before parsing, so HeaderXml() still gives the text when the parse below throws.
    headerXml_ = text;
    ComPtr<IXMLDOMDocument2> doc = PrepareDomForIceXPath(std::move(text));
    if (!doc) fail("Malformed DocHeader.");
    log.Detail("Have DOMDoc object.");
    ComPtr<IXMLDOMNodeList> nodes;
    // The query finds blocks at any depth, and ice is bound to the namespace by
    // PrepareDomForIceXPath, so the document itself may use another prefix. An empty node list is
    // accepted and leaves no blocks.
    if (FAILED(doc->selectNodes(Bstr(u"//ice:ablock").Get(), &nodes)) || !nodes) fail("Header missing ablocks.");
    log.Detail("Have ablocks.");
    log.Detail("Enumerating ablock nodes.");
    LONG length = 0;
    if (FAILED(nodes->get_length(&length))) fail("Header missing ablocks.");
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> node;
        if (FAILED(nodes->get_item(i, &node)) || !node) fail("Null ablock node.");
        // One unreadable block fails the whole header. Blocks before it are already in ablocks_,
        // so a caller must go by the exception and not by the list.
        std::shared_ptr<KrDocAblock> ablock = ReadAblockNode(node.Get());
        if (!ablock) fail("No DocUser for ablock-node.");
        ablocks_.push_back(std::move(ablock));
    }
}

// Gives null for a node that lacks attributes, an encoding or envelope text; missing outer bits or
// XML text only leave that field empty.
std::shared_ptr<KrDocAblock> KrDocHeaderReader::ReadAblockNode(IXMLDOMNode* node)
{
    if (!node) return nullptr;
    try {
        Bstr xml;
        std::u16string ablockXml;
        if (SUCCEEDED(node->get_xml(&xml))) ablockXml = xml.Str();
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        if (node->get_attributes(&attributes) != S_OK || !attributes) return nullptr;
        ComPtr<IXMLDOMNode> encodingNode, outerNode;
        // The result needs no check: if the attribute is absent the node stays null, and
        // GetXmlNodeValue turns that into an empty string.
        attributes->getNamedItem(Bstr(u"encoding").Get(), &encodingNode);
        std::u16string encoding = GetXmlNodeValue(encodingNode.Get());
        if (encoding.empty()) return nullptr;
        attributes->getNamedItem(Bstr(u"outerbits").Get(), &outerNode);
        std::u16string outerBits = GetXmlNodeValue(outerNode.Get());
        Bstr text;
        if (FAILED(node->get_text(&text)) || text.Length() == 0) return nullptr;
        return std::make_shared<KrDocAblock>(std::move(encoding), std::move(outerBits), text.Str(),
                                             std::move(ablockXml));
    } catch (const std::exception&) {
        return nullptr;
    }
}
