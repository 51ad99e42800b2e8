// The wire forms of the key server: HTTP requests read with bounded sizes, the form-encoded
// XML request document, and the response documents.
#ifndef TESTING_DISTRICT_PROTOCOL_H
#define TESTING_DISTRICT_PROTOCOL_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace krdistrict {

constexpr size_t kMaxHeadSize = 16 * 1024;
constexpr size_t kMaxBodySize = 256 * 1024;

struct HttpRequest {
    std::string method;
    std::string target;                          // as sent
    std::string path;                            // percent-decoded
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::string host;                            // lower case, without port
    std::string body;
    std::string Header(const std::string& lowerName) const
    {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

enum class HeadStatus { kIncomplete, kOk, kBad, kTooLarge };
// Parses the request line and headers at the start of `data`. On kOk, `headLength` is the size
// of the head (blank line included) and `bodyLength` the announced body size (bodies larger
// than kMaxBodySize are kTooLarge; chunked bodies are kBad).
HeadStatus ParseHead(std::string_view data, HttpRequest* out, size_t* headLength, size_t* bodyLength);

// "a=b&c=d" with percent-decoding of names and values; nullopt on a malformed escape.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text);

// The key request document.
struct KeyRequest {
    std::string clientVersion;
    std::vector<std::string> tokens;
    std::vector<std::pair<std::string, std::string>> attributes;  // request attributes (brand, locale, ...)
    Bytes identity;
    std::optional<Bytes> pkcs10;
};

// Reads a POST body "request=<Base64 of the XML document>" ("+" and "=" percent-escaped). On
// failure `why` says what was wrong.
bool ParseKeyRequestBody(std::string_view body, KeyRequest* out, std::string* why);
// Reads the XML request document itself.
bool ParseKeyRequestXml(std::string_view xml, KeyRequest* out, std::string* why);

// Writes the request document and its form body as a client does (for tests and fuzz seeds).
std::string BuildKeyRequestXml(const KeyRequest& request);
std::string FormBody(const std::string& xml);

// A response document. Elements appear only when their field is set.
struct KeyResponse {
    int code = 0;
    std::string message;
    std::optional<Bytes> identity;        // kr:header/kr:id
    std::optional<Bytes> privateKey;      // kr:privateKey
    std::optional<Bytes> symmetricKey;    // kr:symmetricKey
    std::optional<Bytes> certificate;     // kr:cert
    std::optional<std::string> token;     // kr:authToken
    std::optional<std::string> location;  // kr:location url="..."
};
std::string BuildResponseXml(const KeyResponse& response);

std::string XmlEscape(std::string_view text);

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_PROTOCOL_H
