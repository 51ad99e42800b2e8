// The access header of a protected Office document: its namespace, the keys and their
// derivation, the text of a header, of one access block and of the clear block inside its
// envelope, and the DOM through which readers look at such texts.
//
// A header is "<ice:header xmlns:ice='...'>", a params line and three lines per user
// ("<ice:ablock fname=... encoding=... outerbits=...>", the user's EnvelopedData in Base64, the
// closing tag), ending in "</ice:header>"; lines end in a single line feed and the last has none.
// Inside each envelope, under that user's ablock key (HMAC-SHA-256 of the identity encoding under
// the document's access key), sits the clear block with the content key, for owners the access
// key, and the rights. Base64 here is the standard alphabet without "=" or line breaks.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com_ptr.h"
#include "platform/msxml.h"

// The namespace the prefix "ice" stands for, in every writer and reader.
inline constexpr char16_t kIceNamespaceUri[] = u"http://schemas.orvanta.example/ice";

// The largest header text a reader takes in: a stream's count beyond it, or a longer text handed
// to the DOM, is refused before anything is allocated for it. Thousands of users fit.
inline constexpr std::size_t kMaxDocHeaderBytes = 32u * 1024 * 1024;
inline constexpr std::size_t kMaxDocHeaderChars = kMaxDocHeaderBytes / 2;

// HMAC-SHA-256 of the message under the key, through the process's object-layer library: 32
// bytes, or empty for an empty message, on any failure and for a MAC of another length.
std::string ComputeHmacSha256(const std::string& message, const std::string& key);
// The ablock key of a user from the Base64 text of the identity encoding: empty when the text is
// empty or decodes to nothing.
std::string ComputeIdentityEncodingHmac(const std::u16string& encodingText, const std::string& accessKey);

// A DOM document of the text with the "ice" prefix bound for XPath, or null when the DOM cannot be
// made, the text is longer than kMaxDocHeaderChars or it does not load (the DOM refuses
// declarations and entities, and never reads from a file or the network).
platform::com::ComPtr<IXMLDOMDocument2> PrepareDomForIceXPath(std::u16string text);
// The value of a node (an attribute's text); empty for no node or no value.
std::u16string GetXmlNodeValue(IXMLDOMNode* node);

// `& < > " '` as character entities; every other character as it is.
std::u16string XmlEscapeAttribute(const std::u16string& value);

// The three lines of one user's block, without the line feed after the closing tag. The fname
// attribute is left out when the address is empty; attribute values are escaped.
std::u16string BuildAblockXml(const std::u16string& email, const std::u16string& encodingText,
                              const std::u16string& rights, const std::u16string& envelopeText);
// The clear block; the accesskey line only when its text is not empty.
std::u16string BuildClearAblockXml(const std::u16string& contentKeyText, const std::u16string& accessKeyText,
                                   const std::u16string& rights);
// The header's opening lines and its closing tag; each block goes between them followed by a line
// feed.
std::u16string DocHeaderOpening();
inline constexpr char16_t kDocHeaderClosing[] = u"</ice:header>";
