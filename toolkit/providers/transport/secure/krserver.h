// The key-server object of the download operations: what one key request sends, the answer it
// got, and the mapping of the answer's result code to a toolkit status.
#ifndef TARN_PROVIDERS_TRANSPORT_SECURE_KRSERVER_H
#define TARN_PROVIDERS_TRANSPORT_SECURE_KRSERVER_H

#include <cstdint>

#include "providers/qxlib/source/qxserver.h"
#include "tn/transport.h"

struct TnLibCtx;
struct TnIdentityObject;
struct TnPolicyCtx;

// Owned by the download operation that creates it; every text and byte string is owned.
struct TarnQxServer {
    TnLibCtx* libCtx;
    void* parentWindow;
    uint32_t reserved;
    uint32_t timeout;     // milliseconds
    uint32_t asyncFlags;  // provider flags
    int32_t resultCode;   // HTTP status, then the answer's code once a 200 answer was read
    char* server;         // key-server host
    char* clientVersion;
    char** tokens;  // wiped when freed
    uint32_t tokenCount;
    unsigned char* identity;  // the identity encoding
    uint32_t identityLength;
    unsigned char* certRequest;  // DER of a PKCS#10 request, or null
    uint32_t certRequestLength;
    QxServerResponse response;
    TnHttpFunction http;
};

// A null HTTP function gives TN_ERROR_NULL_ARG; no memory TN_ERROR_MEMORY.
int mQxServerCreateObject(TnLibCtx* libCtx, TnHttpFunction http, void* parentWindow, uint32_t reserved,
                          uint32_t timeoutMs, TarnQxServer** outServer);
// Frees the object with everything it holds and clears *server; null accepted.
void mQxServerDestroyObject(TarnQxServer** server);

// Fills what the next request sends (copies; earlier values are replaced). tokens may hold nulls
// (skipped); certRequest may be null.
int mQxServerSetRequest(TarnQxServer* server, uint32_t asyncFlags, const char* host, const char* clientVersion,
                        const char* const* tokens, uint32_t tokenCount, const unsigned char* identity,
                        uint32_t identityLength, const unsigned char* certRequest, uint32_t certRequestLength);

// The status of a completed exchange's result code, for what requestFlags asked
// (TN_DOWNLOAD_PRIVATE_KEY, _CERTIFICATE, _SYMMETRIC_KEY):
//   0, 100      0, when the answer holds what was asked for (a key for a key, a certificate for a
//               certificate); otherwise TN_ERROR_INVALID_INPUT
//   3           TN_ERROR_MEMORY
//   201         TN_ERROR_ASYNC_DOWNLOAD (the location is in the response)
//   300 301 303 TN_ERROR_INVALID_ENCODING
//   302         TN_ERROR_WRONG_DISTRICT
//   304         TN_ERROR_AUTHORIZATION_DENIED
//   -10001      TN_ERROR_NETWORK_CONNECT
//   -10002      TN_ERROR_INVALID_ENCODING
//   other       TN_ERROR_INVALID_INPUT (101 included: its token and identity stay in the response
//               for the caller, who sends the token with the next request)
int TarnMapServerResult(int32_t code, const QxServerResponse* response, uint32_t requestFlags);

// Performs the request for identity and maps its outcome. On failure the response is freed,
// except after a 201 (location) or a 101 (token) answer, which the caller reads.
int mQxServerRequest(TarnQxServer* server, TnIdentityObject* identity, TnPolicyCtx* policy, TnTransportCtx* transport,
                     uint32_t requestFlags);

#endif  // TARN_PROVIDERS_TRANSPORT_SECURE_KRSERVER_H
