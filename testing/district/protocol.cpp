/*
 * Turns bytes from the wire into checked request structures and builds the XML documents that
 * answer them. ParseHead reads a connection's buffer and can be called again as the buffer grows;
 * a key request's body then goes through ParseForm, Base64 and libxml2 until a KeyRequest comes
 * out. The parsers fill a local object and hand it over after the last check, so refused input
 * leaves the caller's object untouched. BuildKeyRequestXml and FormBody walk the same path
 * backwards for a client. Beyond the one-time set-up of libxml2, no state is kept between calls.
 */
#include "protocol.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <mutex>

#include "district.h"

namespace krdistrict {

// ---- HTTP ------------------------------------------------------------------------------------

namespace {

bool IsTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Bytes are compared as unsigned, so those from 0x80 up count as text and not as negative numbers
// below 0x20. A tab passes.
bool HasControl(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t') return true;
    return false;
}

}  // namespace

// Works from the start of the buffer each time and keeps nothing between calls, so the caller
// appends what it has read and calls again on kIncomplete. The three outputs are written on kOk
// alone.
HeadStatus ParseHead(std::string_view data, HttpRequest* out, size_t* headLength, size_t* bodyLength)
{
    const size_t end = data.find("\r\n\r\n");
    // With no blank line yet, up to 16384 bytes mean "read more"; one byte beyond that ends the
    // wait.
    if (end == std::string_view::npos)
        return data.size() > kMaxHeadSize ? HeadStatus::kTooLarge : HeadStatus::kIncomplete;
    if (end + 4 > kMaxHeadSize) return HeadStatus::kTooLarge;
    // The last header line keeps its CRLF but the blank line is cut off, so each search for a line
    // end below finds one.
    const std::string_view head = data.substr(0, end + 2);
    HttpRequest req;
    size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two blanks are accepted: "GET /a HTTP/1.1" splits into three parts, while "GET /a b
    // HTTP/1.1" is refused.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return HeadStatus::kBad;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    if (req.method.empty() || version.rfind("HTTP/1.", 0) != 0 || req.target.empty() || req.target[0] != '/' ||
        HasControl(req.target))
        return HeadStatus::kBad;
    for (char c : req.method)
        if (c < 'A' || c > 'Z') return HeadStatus::kBad;
    // The split at "?" comes before decoding, so an escaped question mark (%3F) stays part of the
    // path.
    const size_t q = req.target.find('?');
    auto path = PercentDecode(std::string_view(req.target).substr(0, q));
    // A %00 in the target becomes a real zero byte only after decoding, so it has to be looked for
    // here; HasControl saw the escaped form.
    if (!path || path->find('\0') != std::string::npos) return HeadStatus::kBad;
    req.path = *path;
    if (q != std::string::npos) {
        auto query = ParseForm(std::string_view(req.target).substr(q + 1));
        if (!query) return HeadStatus::kBad;
        req.query = std::move(*query);
    }
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        lineEnd = head.find("\r\n", pos);
        const std::string_view h = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadStatus::kBad;
        // A blank is no token character, so "Host : a" and folded continuation lines are refused
        // here or by the colon check above.
        for (char c : h.substr(0, colon))
            if (!IsTokenChar(c)) return HeadStatus::kBad;
        const std::string name = Lower(h.substr(0, colon));
        const std::string value = Trim(h.substr(colon + 1));
        if (HasControl(value)) return HeadStatus::kBad;
        // The first of repeated headers is kept. A repeated Content-Length or Host must carry the
        // same value, since the body size and the choice of district depend on them.
        auto [it, fresh] = req.headers.emplace(name, value);
        if (!fresh && (name == "content-length" || name == "host") && it->second != value) return HeadStatus::kBad;
        if (req.headers.size() > 100) return HeadStatus::kTooLarge;
    }
    if (req.headers.count("transfer-encoding")) return HeadStatus::kBad;
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        // Nine digits at most, so the sum below ends at 999999999 and cannot overflow. The count
        // is of characters: "0000000001" is too large although its value is 1.
        if (it->second.empty() || it->second.size() > 9)
            return it->second.size() > 9 ? HeadStatus::kTooLarge : HeadStatus::kBad;
        for (char c : it->second) {
            if (c < '0' || c > '9') return HeadStatus::kBad;
            length = length * 10 + static_cast<size_t>(c - '0');
        }
    }
    if (length > kMaxBodySize) return HeadStatus::kTooLarge;
    std::string host = Lower(req.Header("host"));
    if (host.empty()) return HeadStatus::kBad;
    if (host[0] == '[') return HeadStatus::kBad;  // no literal IPv6 hosts: districts have names
    // "keys.example:8443" becomes "keys.example", the form that Server::Resolve compares with
    // district hosts. A bare ":8443" leaves nothing and is refused.
    if (const size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    if (host.empty()) return HeadStatus::kBad;
    req.host = host;
    *out = std::move(req);
    *headLength = end + 4;
    *bodyLength = length;
    return HeadStatus::kOk;
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // Empty text gives an empty map. For "a=b&" the second round starts at the end of the text,
    // finds an empty pair and skips it, so stray ampersands do no harm.
    while (pos <= text.size() && !text.empty()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view pair = text.substr(pos, amp - pos);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            auto name = PercentDecode(pair.substr(0, eq));
            // The split is at the first "=", so "a=b=c" gives the value "b=c"; a name without "="
            // gets an empty value.
            auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (!name || !value) return std::nullopt;
            out.emplace(*name, *value);  // the first of repeated names counts
            // Counts distinct names: the 65th makes the whole form fail.
            if (out.size() > 64) return std::nullopt;
        }
        pos = amp + 1;
    }
    return out;
}

// ---- Key request -----------------------------------------------------------------------------

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Compares the two ends of the namespace name and ignores what lies between them, so the host part
// may differ from client to client.
bool InNamespace(const xmlNode* n)
{
    if (!n->ns || !n->ns->href) return false;
    const std::string_view href(reinterpret_cast<const char*>(n->ns->href));
    constexpr std::string_view path = "/xmlns/krpv1";
    return href.rfind("http://", 0) == 0 && href.size() > path.size() && href.substr(href.size() - path.size()) == path;
}

// Compares the local name and the namespace, not the prefix, so a document may bind a prefix other
// than "kr".
bool Is(const xmlNode* n, const char* local)
{
    return n->type == XML_ELEMENT_NODE && InNamespace(n) &&
           std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// xmlGetProp returns a string the caller owns, hence the copy and xmlFree. An absent attribute
// gives nullopt, an empty one an empty string.
std::optional<std::string> Attr(const xmlNode* n, const char* name)
{
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// The element's text, which must be text only (no child elements).
std::optional<std::string> TextOnly(const xmlNode* n)
{
    std::string out;
    for (const xmlNode* c = n->children; c; c = c->next) {
        // Comments, CDATA sections and unresolved entity references are nodes of other types and
        // end here too, so text is never silently joined across them.
        if (c->type != XML_TEXT_NODE) return std::nullopt;
        if (c->content) out += reinterpret_cast<const char*>(c->content);
    }
    return out;
}

// The trim allows for the line breaks and indentation that BuildKeyRequestXml puts around the
// Base64.
std::optional<Bytes> Base64Text(const xmlNode* n)
{
    auto text = TextOnly(n);
    if (!text) return std::nullopt;
    return Base64Decode(Trim(*text));
}

// Worker threads parse at the same time, and libxml2 wants its global set-up done once before
// that.
void InitXml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

// The header is read strictly and the body loosely: a header element outside the namespace fails
// the request, while unknown body elements are skipped. An identity is the one thing that must be
// present.
bool ParseKeyRequestXml(std::string_view xml, KeyRequest* out, std::string* why)
{
    InitXml();
    // The bound also keeps the size within the int that xmlReadMemory takes.
    if (xml.size() > kMaxBodySize) return Fail(why, "request document too large");
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "request.xml", nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return Fail(why, "request is not XML");
    // A document type can define entities. Refusing it leaves just the predefined ones and
    // character references for the loops below.
    if (doc->intSubset || doc->extSubset) return Fail(why, "request carries a document type");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !Is(root, "request")) return Fail(why, "root is not kr:request");
    KeyRequest req;
    bool haveId = false;
    for (const xmlNode* part = root->children; part; part = part->next) {
        if (part->type != XML_ELEMENT_NODE) continue;
        if (Is(part, "header")) {
            for (const xmlNode* h = part->children; h; h = h->next) {
                if (h->type != XML_ELEMENT_NODE) continue;
                if (!InNamespace(h)) return Fail(why, "header element outside the namespace");
                if (Is(h, "client")) {
                    req.clientVersion = Attr(h, "version").value_or(std::string());
                } else if (Is(h, "authToken")) {
                    auto value = Attr(h, "value");
                    if (!value) return Fail(why, "authToken without value");
                    if (req.tokens.size() >= 64) return Fail(why, "too many tokens");
                    req.tokens.push_back(*value);
                } else {
                    // Whatever else stands in the header becomes a name and value pair. A keyType
                    // element with the text "symmetric" arrives as ("keyType", "symmetric"), which
                    // is how Server::AnswerKeyRequest learns which key to issue.
                    auto value = TextOnly(h);
                    if (!value) return Fail(why, "request attribute is not text");
                    if (req.attributes.size() >= 64) return Fail(why, "too many request attributes");
                    req.attributes.emplace_back(reinterpret_cast<const char*>(h->name), *value);
                }
            }
        } else if (Is(part, "body")) {
            for (const xmlNode* b = part->children; b; b = b->next) {
                if (b->type != XML_ELEMENT_NODE) continue;
                if (Is(b, "keyRequest")) {
                    for (const xmlNode* k = b->children; k; k = k->next) {
                        if (!Is(k, "id")) continue;
                        // haveId is kept across all body and keyRequest elements, so a second
                        // identity is refused wherever it stands and the one that is checked is
                        // the one that is used.
                        if (haveId) return Fail(why, "more than one identity");
                        auto id = Base64Text(k);
                        if (!id || id->empty()) return Fail(why, "identity is not Base64");
                        req.identity = std::move(*id);
                        haveId = true;
                    }
                } else if (Is(b, "pkcs10")) {
                    if (req.pkcs10) return Fail(why, "more than one certificate request");
                    auto p10 = Base64Text(b);
                    if (!p10 || p10->empty()) return Fail(why, "certificate request is not Base64");
                    req.pkcs10 = std::move(*p10);
                }
            }
        }
    }
    if (!haveId) return Fail(why, "no identity in the request");
    *out = std::move(req);
    return true;
}

// Undoes FormBody and then BuildKeyRequestXml: form field, Base64, XML. The first step that fails
// sets `why`.
bool ParseKeyRequestBody(std::string_view body, KeyRequest* out, std::string* why)
{
    auto form = ParseForm(body);
    if (!form) return Fail(why, "malformed form body");
    auto it = form->find("request");
    if (it == form->end() || it->second.empty()) return Fail(why, "no request field");
    auto xml = Base64Decode(it->second);
    if (!xml) return Fail(why, "request field is not Base64");
    return ParseKeyRequestXml(std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size()), out, why);
}

// Tokens are escaped; the client version and the attributes are written as given and must already
// be valid XML text.
std::string BuildKeyRequestXml(const KeyRequest& r)
{
    std::string x = "<kr:request xmlns:kr=\"";
    x += kNamespace;
    x += "\">\n  <kr:header>\n    <kr:client version=\"" + r.clientVersion + "\"/>\n";
    for (const auto& [name, value] : r.attributes) x += "    <kr:" + name + ">" + value + "</kr:" + name + ">\n";
    for (const std::string& t : r.tokens) x += "    <kr:authToken value=\"" + XmlEscape(t) + "\"/>\n";
    x += "  </kr:header>\n  <kr:body>\n    <kr:keyRequest>\n      <kr:id>\n        ";
    x += Base64Encode(r.identity);
    if (r.pkcs10) {
        x += "\n      </kr:id>\n    </kr:keyRequest>\n    <kr:pkcs10>\n      ";
        x += Base64Encode(*r.pkcs10);
        x += "\n    </kr:pkcs10>\n  </kr:body>\n</kr:request>\n";
    } else {
        x += "\n      </kr:id>\n    </kr:keyRequest>\n  </kr:body>\n</kr:request>\n";
    }
    return x;
}

// For the text "ab" the Base64 is "YWI=" and the body "request=YWI%3D". A bare "+" is commonly
// read as a blank in form data, so it is escaped as well.
std::string FormBody(const std::string& xml)
{
    std::string out = "request=";
    for (char c : Base64Encode(ToBytes(xml))) {
        if (c == '+')
            out += "%2B";
        else if (c == '=')
            out += "%3D";
        else
            out += c;
    }
    return out;
}

// Goes through the input once, character by character, so an ampersand it has written is not
// escaped again.
std::string XmlEscape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // Line ends and tabs in attribute values would be normalised to blanks when read.
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string BuildResponseXml(const KeyResponse& r)
{
    // The client's reader takes no declaration and decodes no entities in attribute values, so
    // the message is kept to plain text.
    std::string message;
    // Characters that would need escaping are dropped, not replaced: say "yes" & go, with those
    // quotes, loses the quotes and the ampersand.
    for (char c : r.message)
        if (c != '"' && c != '<' && c != '&' && c != '>') message += c;
    std::string x = "<kr:response xmlns:kr=\"";
    x += kNamespace;
    // Server::Broken searches the finished text for code="100" and for the opening privateKey tag,
    // so a change to this spelling has to be made there too.
    x += "\" code=\"" + std::to_string(r.code) + "\" message=\"" + message + "\">\n";
    if (r.identity) x += "  <kr:header>\n    <kr:id>" + Base64Encode(*r.identity) + "</kr:id>\n  </kr:header>\n";
    x += "  <kr:body>\n";
    if (r.privateKey) x += "    <kr:privateKey>" + Base64Encode(*r.privateKey) + "</kr:privateKey>\n";
    if (r.symmetricKey) x += "    <kr:symmetricKey>" + Base64Encode(*r.symmetricKey) + "</kr:symmetricKey>\n";
    if (r.certificate) x += "    <kr:cert>" + Base64Encode(*r.certificate) + "</kr:cert>\n";
    if (r.token) x += "    <kr:authToken>" + XmlEscape(*r.token) + "</kr:authToken>\n";
    if (r.location) x += "    <kr:location url=\"" + *r.location + "\"/>\n";
    x += "  </kr:body>\n</kr:response>\n";
    return x;
}

}  // namespace krdistrict
