// The key-server object and the mapping of result codes.
#include "providers/transport/secure/krserver.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/keyacq.h"
#include "tn/memory.h"

// Carries one key request from its inputs to a toolkit status. An object is created with the HTTP
// function and timeout, mQxServerSetRequest copies in what is to be sent, and mQxServerRequest
// sends it, leaving the answer in the object's response and result code. That order matters, since
// a request without a host or an identity encoding is refused. The object can be filled and sent
// again: each step first frees what the previous round left. TarnMapServerResult turns the
// server's code into the status callers see, and the response stays owned by the object until the
// next request or its destruction.
static constexpr const char* kTarnModule = "providers/transport/secure/krserver";

namespace {

// Relies on tokenCount counting the filled slots and not the array's capacity, so a half-built
// list is released correctly. The count goes back to 0 together with the array, which keeps a
// second call from walking freed slots.
void FreeTokens(TnLibCtx* lib, TarnQxServer* server)
{
    for (uint32_t i = 0; i < server->tokenCount; ++i) TnFree(lib, &server->tokens[i]);
    TnFree(lib, &server->tokens);
    server->tokenCount = 0;
}

// Clears the sendable part and leaves the response, timeout and HTTP function alone. Pointers and
// lengths are reset together, so the object is again as empty as after creation and can be
// refilled or destroyed.
void FreeRequest(TnLibCtx* lib, TarnQxServer* server)
{
    TnFree(lib, &server->server);
    TnFree(lib, &server->clientVersion);
    FreeTokens(lib, server);
    TnFree(lib, &server->identity);
    server->identityLength = 0;
    TnFree(lib, &server->certRequest);
    server->certRequestLength = 0;
}

}  // namespace

// The zeroed allocation is what makes the object destroyable right away: all counts are 0 and all
// pointers null before a request is set. parentWindow and libCtx are only borrowed, and *outServer
// is written on success alone.
int mQxServerCreateObject(TnLibCtx* libCtx, TnHttpFunction http, void* parentWindow, uint32_t reserved,
                          uint32_t timeoutMs, TarnQxServer** outServer)
{
    if (!http || !outServer) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* server = static_cast<TarnQxServer*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnQxServer), 0));
    if (!server) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    server->libCtx = libCtx;
    server->http = http;
    server->parentWindow = parentWindow;
    server->reserved = reserved;
    server->timeout = timeoutMs;
    *outServer = server;
    return TN_SUCCESS;
}

void mQxServerDestroyObject(TarnQxServer** server)
{
    if (!server || !*server) return;
    // Read out first, because the last free releases the object that holds this pointer.
    TnLibCtx* lib = (*server)->libCtx;
    FreeRequest(lib, *server);
    qxFreeServerResponse(lib, &(*server)->response);
    TnFree(lib, server);
}

// Copies everything or nothing: on a failed allocation the object ends up with no request at all,
// not with a mix of old and new values. The held copies are freed before the new ones are made, so
// no argument may point into this object.
int mQxServerSetRequest(TarnQxServer* server, uint32_t asyncFlags, const char* host, const char* clientVersion,
                        const char* const* tokens, uint32_t tokenCount, const unsigned char* identity,
                        uint32_t identityLength, const unsigned char* certRequest, uint32_t certRequestLength)
{
    if (!server || !host || !identity || !identityLength || (tokenCount && !tokens)) {
        TARN_LOG_ORIGIN(server ? server->libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = server->libCtx;
    FreeRequest(lib, server);
    server->asyncFlags = asyncFlags;
    // ok carries the first failure forward: once it is false each later step is skipped and the
    // single cleanup at the end runs.
    bool ok = (server->server = TarnDupText(lib, host, __func__, __LINE__)) != nullptr;
    if (ok && clientVersion) ok = (server->clientVersion = TarnDupText(lib, clientVersion, __func__, __LINE__));
    if (ok && tokenCount) {
        // Sized for all given tokens, though skipped ones leave slots unused at the end. For
        // {null, "a", "b"} three slots are allocated, "a" and "b" go to slots 0 and 1, and
        // tokenCount ends at 2.
        server->tokens = static_cast<char**>(TARN_ALLOC_ZERO(lib, tokenCount * sizeof(char*), 0));
        ok = server->tokens != nullptr;
        for (uint32_t i = 0; ok && i < tokenCount; ++i) {
            if (!tokens[i]) continue;
            // A token stored before it was refused for its length (or put in by hand) stays out
            // of the request, which it would make too large for the key server.
            if (std::strlen(tokens[i]) > TN_MAX_AUTH_TOKEN_LENGTH) continue;
            server->tokens[server->tokenCount] = TarnDupText(lib, tokens[i], __func__, __LINE__);
            // The count goes up even when the copy failed; the slot then holds null and the
            // cleanup covers it with the others.
            ok = server->tokens[server->tokenCount++] != nullptr;
        }
    }
    if (ok) {
        server->identity =
            static_cast<unsigned char*>(TarnDupBytes(lib, identity, identityLength, 0, __func__, __LINE__));
        server->identityLength = identityLength;
        ok = server->identity != nullptr;
    }
    // A request with a pointer but no length counts as absent, and the fields stay null and 0.
    if (ok && certRequest && certRequestLength) {
        server->certRequest =
            static_cast<unsigned char*>(TarnDupBytes(lib, certRequest, certRequestLength, 0, __func__, __LINE__));
        server->certRequestLength = certRequestLength;
        ok = server->certRequest != nullptr;
    }
    if (!ok) {
        FreeRequest(lib, server);
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int TarnMapServerResult(int32_t code, const QxServerResponse* response, uint32_t requestFlags)
{
    switch (code) {
        case 0:
        case 100: {
            // Success means the answer holds what was asked for: a key set from nothing would
            // stand for no district's key at all.
            const bool wantsKey = (requestFlags & (TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_SYMMETRIC_KEY)) != 0;
            const bool wantsCert = (requestFlags & TN_DOWNLOAD_CERTIFICATE) != 0;
            if ((wantsKey && (!response->key || !response->keyLength)) || (wantsCert && !response->cert))
                return TN_ERROR_INVALID_INPUT;
            return TN_SUCCESS;
        }
        case 3:
            return TN_ERROR_MEMORY;
        case 201:
            return TN_ERROR_ASYNC_DOWNLOAD;
        case 300:
        case 301:
        case 303:
        case -10002:
            return TN_ERROR_INVALID_ENCODING;
        case 302:
            return TN_ERROR_WRONG_DISTRICT;
        case 304:
            return TN_ERROR_AUTHORIZATION_DENIED;
        case -10001:
            return TN_ERROR_NETWORK_CONNECT;
        default:
            return TN_ERROR_INVALID_INPUT;
    }
}

// Can be called repeatedly with the same request data; the response of the round before is dropped
// first, so a caller must have read a kept location or token by then.
int mQxServerRequest(TarnQxServer* server, TnIdentityObject* identity, TnPolicyCtx* policy, TnTransportCtx* transport,
                     uint32_t requestFlags)
{
    if (!server || !identity || !server->server || !server->identity) {
        TARN_LOG_ORIGIN(server ? server->libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = server->libCtx;
    qxFreeServerResponse(lib, &server->response);
    // Borrows the object's pointers for the length of the call. The values are matched to the
    // fields by position, so their order must follow the declaration of QxServerFields.
    const QxServerFields fields{server->server,      server->clientVersion,    server->tokens,
                                server->tokenCount,  server->identity,         server->identityLength,
                                server->certRequest, server->certRequestLength};
    int status =
        qxServerRequest(lib, identity, &server->response, &server->resultCode, &fields, server->http,
                        server->parentWindow, server->reserved, server->timeout, requestFlags, policy, transport);
    // The server's code is looked at only when the exchange itself worked; otherwise the
    // transport's own error is passed on unchanged.
    if (status == TN_SUCCESS) status = TarnMapServerResult(server->resultCode, &server->response, requestFlags);
    if (status != TN_SUCCESS) {
        // resultCode may still be a plain HTTP status when the exchange failed, so 201 alone does
        // not prove an answer with a location. The mapped status has to agree before the response
        // is kept.
        const bool keep = (server->resultCode == 201 && status == TN_ERROR_ASYNC_DOWNLOAD) ||
                          (server->resultCode == 101 && server->response.token);
        if (!keep) qxFreeServerResponse(lib, &server->response);
        TARN_LOG_APPEND(lib, nullptr, status);
    }
    return status;
}
