// Transport contexts: how the toolkit reaches the network. A context is a generic holder that a
// provider Impl fills with its record, an HTTP function and the download operations; Param
// functions configure any context. Every download of district parameters, keys, certificates,
// symmetric keys and policy goes through one.
//
// The HTTP function of both providers, mDoHTTP, speaks HTTPS only, with the certificate checked
// always: a certificate problem ends the exchange with TN_ERROR_DISTRICT_NOT_VERIFIED and is
// never offered to anyone to override.
#ifndef TN_TRANSPORT_H
#define TN_TRANSPORT_H

#include <cstdint>

#include "tn/object.h"

struct TnTransportCtx;
struct TnIdentityObject;

// Capabilities a provider sets.
#define TN_TRANSPORT_CAN_USER_PASS 4u         // user name and password accepted
#define TN_TRANSPORT_CAN_DELEGATED_SECRET 2u  // delegated secrets accepted

#define TN_TRANSPORT_DEFAULT_TIMEOUT 10000u  // milliseconds
#define TN_TRANSPORT_DEFAULT_COMPONENT "VIREZ/2.4.1.0"

// Request flags of the download trace.
#define TN_DOWNLOAD_DISTRICT_PARAMETERS 1u
#define TN_DOWNLOAD_PRIVATE_KEY 2u
#define TN_DOWNLOAD_CERTIFICATE 4u
#define TN_DOWNLOAD_SYMMETRIC_KEY 8u
#define TN_DOWNLOAD_POLICY 16u

// Flags of the HTTPS provider: 2 makes a download that needs browser authentication return
// TN_ERROR_ASYNC_DOWNLOAD; 8 makes a repeated request with a recorded earlier asynchronous
// download return TN_ERROR_DOWNLOAD_PREVIOUS; 1 and 4 are kept. 1 and 2, 2 and 4, 1 and 8, 4 and 8
// do not combine.
struct TnTransportHttpsInfo {
    void* parentWindow;
    uint32_t flags;
    uint32_t reserved;
};

// Creates a transport context (kind 0x023, thread-safe) with the default component version and
// applies the Impl with code 352. No Impl: TN_ERROR_NO_IMPL; a failing Impl destroys the object.
int TnCreateTransportCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnTransportCtx** ctx);
// Releases one reference and clears *ctx; the last reference frees the texts (wiped), the
// provider's extra slot, the download trace and the provider record. Null accepted; another kind
// TN_ERROR_INVALID_TRANSPORT_CTX.
int TnDestroyTransportCtx(TnTransportCtx** ctx);
// param(ctx, info, 352) / param(ctx, out, 353).
int TnSetTransportParam(TnTransportCtx* ctx, TnParamFunction param, void* info);
int TnGetTransportParam(TnTransportCtx* ctx, TnParamFunction param, void* out);

// The HTTPS provider: info TnTransportHttpsInfo (required); capabilities 5, time-out 10000.
int TnTransportImplHttpsWinINet(void* handleAddress, void* info, int code);
// The delegated provider: info must be null; capabilities 2, time-out 10000.
int TnTransportImplDelegatedWinINet(void* handleAddress, void* info, int code);

// Param functions (set 352, get 353; other codes TN_ERROR_INVALID_TYPE).
// Time-out: set from a uint32_t* (milliseconds); get gives a const uint32_t*.
int TnTransportParamTimeout(void* ctx, void* info, int code);
// User name and password (needs TN_TRANSPORT_CAN_USER_PASS, else TN_ERROR_INVALID_SET /
// TN_ERROR_INVALID_GET). Set frees the held pair, then copies the given one; a null info just
// clears. Get gives a const TnTransportUserPass*.
struct TnTransportUserPass {
    const char* userName;
    const char* password;
};
int TnTransportParamUserPass(void* ctx, void* info, int code);
// The client version text sent to key servers: set from a const char*, get gives a const char*.
int TnTransportParamComponentVersion(void* ctx, void* info, int code);
// Download trace: set (null info) turns tracing on (a second time: TN_ERROR_INVALID_TRANSPORT_CTX);
// get gives a const TnDownloadTrace*.
struct TnDownloadTraceEntry {
    uint32_t requestFlags;
    char* url;
    char* domain;
    char* qualifiedName;
    TnIdentityObject* identity;  // a clone, or null
    int32_t httpStatus;
    int32_t status;
};
struct TnDownloadTrace {
    uint32_t count;
    TnDownloadTraceEntry* entries;
};
int TnTransportParamDownloadTrace(void* ctx, void* info, int code);
// Set (null info) empties the trace; get is TN_ERROR_INVALID_GET.
int TnTransportParamDownloadTraceClear(void* ctx, void* info, int code);
// A secret for delegated token requests (needs TN_TRANSPORT_CAN_DELEGATED_SECRET). The pattern is
// "*" (every address), "*@domain" (addresses at exactly that domain), a whole address, or null
// (stored as the empty text). Get is TN_ERROR_INVALID_GET.
struct TnDelegatedSecretInfo {
    const char* district;  // qualified ("domain#serial") or plain domain name
    const char* pattern;
    const unsigned char* secret;
    uint32_t secretLength;
};
int TnTransportParamDelegatedSecret(void* ctx, void* info, int code);

// The HTTP function interface every provider, and a host program's own function, honours.
#define TN_HTTP_REQUEST_FETCH 1u        // data: the library context; no body
#define TN_HTTP_REQUEST_KEY_SERVER 16u  // data: TnHttpKeyServerRequest
struct TnHttpRequest {
    uint32_t kind;
    void* data;
    TnTransportCtx* transport;  // or null; a request naming one is a POST, else a GET
};
struct TnHttpKeyServerRequest {
    TnIdentityObject* identity;
    const char* body;  // form-encoded
};
// The most bytes the body of an answer of each kind can hold: a key server's answer is a document
// of a few elements of at most 64 KiB each; a fetched text is a district's parameter text or a
// client policy. A longer answer is refused as it arrives (TN_ERROR_INVALID_INPUT_LENGTH), so no
// more than this is ever held.
#define TN_HTTP_MAX_KEY_SERVER_ANSWER (256u * 1024u)
#define TN_HTTP_MAX_FETCH_ANSWER (1024u * 1024u)
inline uint32_t TnHttpAnswerLimit(uint32_t kind)
{
    return kind == TN_HTTP_REQUEST_KEY_SERVER ? TN_HTTP_MAX_KEY_SERVER_ANSWER : TN_HTTP_MAX_FETCH_ANSWER;
}
// Makes one exchange with url. On 0 an exchange took place whatever its HTTP status (in
// *httpStatus), and *response holds the whole body, NUL-terminated, allocated through the library
// context (the caller frees it); an empty body is a single NUL. Otherwise a network failure:
// TN_ERROR_TIMEOUT (no answer, or not a whole one, within timeoutMs), TN_ERROR_URL,
// TN_ERROR_NETWORK_CONNECT, TN_ERROR_DISTRICT_NOT_VERIFIED, TN_ERROR_UNKNOWN_DISTRICT,
// TN_ERROR_MEMORY, TN_ERROR_INVALID_INPUT_LENGTH (a body longer than TnHttpAnswerLimit of the
// request's kind); no body is handed out then.
typedef int (*TnHttpFunction)(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url,
                              int allowDialogs, uint32_t reserved, uint32_t timeoutMs, void* parentWindow);
int mDoHTTP(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url, int allowDialogs,
            uint32_t reserved, uint32_t timeoutMs, void* parentWindow);

// Redirects of exchanges whose answers are trusted because of the host they come from (district
// parameters, keys, policy): such a request is opened with the platform's automatic redirects off
// (INTERNET_FLAG_NO_AUTO_REDIRECT), and each answer is handed to TnHttpRedirect, which mDoHTTP,
// the document server's HTTP provider and the client-policy download share. A redirect is
// followed only to HTTPS on the host and port asked for; anything else ends the exchange before a
// byte is sent elsewhere.
#define TN_HTTP_MAX_REDIRECTS 10u
#define TN_HTTP_REDIRECT_NONE 0     // not a redirect, or one without a Location: the final answer
#define TN_HTTP_REDIRECT_FOLLOW 1   // ask again for *path on the same connection
#define TN_HTTP_REDIRECT_REFUSED 2  // leaves the host, the port or HTTPS, is one too many or unreadable
// request: the platform's request handle (HINTERNET) that answered `status`, sent over HTTPS to
// host (its canonical form) on port. path: in, the path and query asked for, NUL-terminated; out,
// on TN_HTTP_REDIRECT_FOLLOW only, the canonical path and query to ask for next (at most pathSize
// bytes with the NUL; a longer one is refused). post: in, whether the request was a POST; set to
// 0 on FOLLOW where the redirect turns it into a GET without a body (303, and 301 or 302 after a
// POST). hops: the redirects followed so far in this exchange, counted up on FOLLOW. A null
// argument refuses.
int TnHttpRedirect(void* request, uint32_t status, const char* host, uint16_t port, char* path, uint32_t pathSize,
                   int* post, uint32_t* hops);

#endif  // TN_TRANSPORT_H
