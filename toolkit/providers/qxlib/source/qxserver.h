// The key-server request protocol of the support library: the request document, its form
// encoding, one exchange with a key server and the reading of its answer.
//
// A request is an XML document, Base64-encoded into the form field "request" and POSTed over
// HTTPS to "/v1/enroll" on the district's key server; the answer is an XML document whose
// "code" attribute says what happened. Every text returned here is NUL-terminated, allocated
// through the library context and owned by the caller (TnFree).
#ifndef TARN_PROVIDERS_QXLIB_SOURCE_QXSERVER_H
#define TARN_PROVIDERS_QXLIB_SOURCE_QXSERVER_H

#include <cstdint>

#include "tn/transport.h"

struct TnLibCtx;
struct TnIdentityObject;
struct TnPolicyCtx;
struct Asn1X509Cert;

// The protocol's XML namespace.
#define QX_NAMESPACE_URI "http://www.orvanta.com/xmlns/krpv1"
// Path of every key request on the key server.
#define QX_ENROLL_PATH "/v1/enroll"
// Largest text of one answer element (identity, key, certificate, token). Real ones are a few
// kilobytes; anything larger is a malformed answer, not something to decode and keep.
#define QX_MAX_ELEMENT_TEXT (64u * 1024u)
// Size of the response's message field (longer messages are cut to one byte less).
#define QX_MESSAGE_SIZE 256

// What an answer carried. Every pointer is owned by the record (qxFreeServerResponse).
struct QxServerResponse {
    unsigned char* identity;  // kr:header/kr:id, Base64-decoded
    uint32_t identityLength;
    char* token;         // kr:authToken
    unsigned char* key;  // kr:privateKey or kr:symmetricKey, Base64-decoded (wiped when freed)
    uint32_t keyLength;
    char* location;  // kr:location url
    char message[QX_MESSAGE_SIZE];
    Asn1X509Cert* cert;  // kr:cert, decoded
};

// What a request sends (the caller keeps every buffer alive for the call).
struct QxServerFields {
    const char* server;         // key-server host, optionally with ":port"
    const char* clientVersion;  // the transport context's component version
    const char* const* tokens;  // authentication tokens (may hold nulls, which are skipped)
    uint32_t tokenCount;
    const unsigned char* identity;  // the identity encoding
    uint32_t identityLength;
    const unsigned char* certRequest;  // DER of a PKCS#10 request, or null
    uint32_t certRequestLength;
};

// The request document from its parts: certRequestBase64 may be null (then the body ends after
// the key request); tokenLines and attributeLines may be null or empty.
int qxBuildServerRequestAlloc(TnLibCtx* libCtx, const char* clientVersion, const char* tokenLines,
                              const char* identityBase64, const char* certRequestBase64, const char* attributeLines,
                              char** outText);

// One "    <kr:authToken value=\"...\"/>\n" line per token, the token escaped. No tokens: an empty
// text.
int qxBuildTokenLinesAlloc(TnLibCtx* libCtx, const char* const* tokens, uint32_t tokenCount, char** outText);

// The request attribute lines: brand and locale from the policy (information 1298 and 1300),
// then the identity's key-request attributes, an identity attribute named like a policy one
// being dropped. Values are escaped; a name that is not made of [A-Za-z0-9_-] gives
// TN_ERROR_INVALID_INPUT, because it would be written as an element name. No attributes: an
// empty text. policy may be null (no brand, no locale).
int TarnBuildAttrTagsAlloc(TnLibCtx* libCtx, TnIdentityObject* identity, TnPolicyCtx* policy, char** outText);

// The form body "request=" + Base64 of the request document, with "+" and "=" written as "%2B"
// and "%3D".
int qxFormServerRequest(TnLibCtx* libCtx, const QxServerFields* fields, TnIdentityObject* identity, TnPolicyCtx* policy,
                        char** outText);

// Reads an answer into response (which is cleared first; its old content must have been freed).
// *outCode receives the answer's result code, an optionally signed decimal up to the first blank.
// Anything malformed (not XML, another root, a missing or unreadable code, an element without
// its single text, a required attribute missing, Base64 that does not decode, a part the code
// requires missing, an element text above QX_MAX_ELEMENT_TEXT) gives TN_ERROR_INVALID_INPUT; a certificate that does
// not decode TN_ERROR_INVALID_ENCODING. On failure the response holds nothing.
int qxParseServerResponse(int32_t* outCode, QxServerResponse* response, const char* text, TnLibCtx* libCtx);
// Frees what a response holds (the key wiped) and clears it.
void qxFreeServerResponse(TnLibCtx* libCtx, QxServerResponse* response);

// One exchange: forms the request, POSTs it to "https://" + server + "/v1/enroll" through http,
// traces it in the transport context (when tracing is on) and reads the answer. *outCode holds
// the HTTP status, replaced by the answer's code once a 200 answer was read. HTTP 401 gives
// TN_ERROR_AUTHORIZATION_DENIED, any other status but 200 TN_ERROR_DOWNLOAD_FAILURE (the body is
// not read); network failures are http's.
int qxServerRequest(TnLibCtx* libCtx, TnIdentityObject* identity, QxServerResponse* response, int32_t* outCode,
                    const QxServerFields* fields, TnHttpFunction http, void* parentWindow, uint32_t reserved,
                    uint32_t timeoutMs, uint32_t requestFlags, TnPolicyCtx* policy, TnTransportCtx* transport);

#endif  // TARN_PROVIDERS_QXLIB_SOURCE_QXSERVER_H
