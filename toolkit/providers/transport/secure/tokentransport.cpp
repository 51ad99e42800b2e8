// Key downloads of the delegated transport: every request carries a token minted here from the
// secret the program shares with the district, so no browser sign-in is ever needed.
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/p10request.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/transport/secure/keydownload.h"
#include "providers/transport/secure/krserver.h"
#include "providers/transport/transctx.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/keyacq.h"
#include "tn/memory.h"

// Runs one download from request record to filled outputs without a user. The four entry points
// differ only in how they build or receive a TarnKeyDownloadRequest; TokenCommonDownload does the
// work. It looks up the delegated secret for the identity's district and address, mints a token
// from it, sends the token with the identity encoding through a TarnQxServer, and moves the answer
// into the caller's objects. After the secret lookup, status guards each step, so the first
// failure skips the rest and control still reaches the common cleanup.
static constexpr const char* kTarnModule = "providers/transport/secure/tokentransport";

namespace {

// Returns the status it logs, so a caller can log and leave in one statement. origin is true for
// failures detected in this code and false for those handed up by a called function.
int Fail(TnLibCtx* lib, int status, bool origin)
{
    TarnLogErrorFromContext(lib, nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u, kTarnModule,
                            "TarnTokenCommonDownloadKeyAndCert", __LINE__, nullptr);
    return status;
}

// Wipes before freeing, so length must not exceed the allocation. A null pointer skips the wipe,
// which lets the cleanup run when no secret was found.
void FreeSecret(TnLibCtx* lib, unsigned char** bytes, uint32_t length)
{
    if (*bytes) OPENSSL_cleanse(*bytes, length);
    TnFree(lib, bytes);
}

int TokenCommonDownload(TnTransportCtx* transport, TarnKeyDownloadRequest r)
{
    TnLibCtx* lib = transport->header.libCtx;
    if (lib->header.typeWord & 1u) return Fail(lib, TN_ERROR_UNKNOWN_DISTRICT, true);
    uint32_t flags = 0;
    int status = TarnCheckDownloadWanted(r, &flags);
    if (status != TN_SUCCESS) return Fail(lib, status, true);
    // Outputs are emptied before any work, so a later failure cannot leave an older certificate or
    // key looking like the result.
    TarnEmptyDownloadOutputs(r.cert, r.privateKey);
    if (transport->header.surrender) {
        // A result other than success stops the download and is returned as it is, without a log
        // entry.
        int stop = TarnSurrenderReport(transport, 33, 2, 1);
        if (stop != TN_SUCCESS) return stop;
    }
    uint32_t length = 0;
    // Called with no buffer, so TN_ERROR_BUFFER_TOO_SMALL is the expected answer, and plain
    // success is turned into an error. The length is not used afterwards; the bytes sent later are
    // read from the identity object's own encoding field.
    status = TnEncodeIdentity(r.identity, TN_IDENTITY_ENCODING_DEFAULT | TN_IDENTITY_ENCODING_DETERMINE_FLAG, r.policy,
                              r.storage, transport, nullptr, 0, &length);
    if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return Fail(lib, status, false);

    const char *address = nullptr, *domain = nullptr, *qualified = nullptr;
    uint32_t addressLength = 0, domainLength = 0, qualifiedLength = 0;
    unsigned char* secret = nullptr;
    uint32_t secretLength = 0;
    status = TarnGetEmailAddressParts(r.identity, &address, &addressLength, &domain, &domainLength);
    if (status == TN_SUCCESS) status = TarnDistrictGetQualifiedName(r.identity->district, &qualified, &qualifiedLength);
    if (status == TN_SUCCESS) {
        // The lookup refuses a null address, so an identity without one is passed as an empty
        // text. It can then match only an entry whose pattern is "*" or empty.
        status = TarnGetDistrictSecretAlloc(transport, qualified, address ? address : "", address ? addressLength : 0,
                                            &secret, &secretLength);
        // Without a secret the context's own token may still open the door.
        if (status != TN_SUCCESS && transport->authToken) status = TN_SUCCESS;
    }
    // The last early return. The lookup above is the final step before it and writes secret only
    // on success, so nothing is held yet; from here on failures must fall through to the cleanup.
    if (status != TN_SUCCESS) return Fail(lib, status, false);

    status = TarnPrepareDownloadDistrict(transport, r);
    const char* host = nullptr;
    if (status == TN_SUCCESS) status = TnGetDistrictParam(r.identity->district, TnDistrictParamKeyServer, &host);
    TarnQxServer* server = nullptr;
    if (status == TN_SUCCESS)
        status =
            mQxServerCreateObject(lib, TarnTransportHttpFunction(transport), nullptr, 0, transport->timeout, &server);
    const unsigned char* der = nullptr;
    uint32_t derLength = 0;
    // Any failure to get the request's DER, an empty result included, is reported as a bad
    // encoding. With no certificate request der stays null and none is sent.
    if (status == TN_SUCCESS && r.request &&
        (TarnGetCertRequestDer(r.request, &der, &derLength) != TN_SUCCESS || !der || !derLength))
        status = TN_ERROR_INVALID_ENCODING;

    char* token = nullptr;
    uint32_t tokenSize = 0;
    // Skipped when the lookup found no secret and the context's own token stands in for it.
    if (status == TN_SUCCESS && secret) {
        TnAuthTokenInfo info{};
        info.secret = secret;
        info.secretLength = secretLength;
        info.policy = r.policy;
        info.storage = r.storage;
        info.transport = transport;
        // First call asks for the size, second fills the buffer. As above, success without a
        // buffer would mean there is nothing to send and becomes TN_ERROR_GENERAL.
        status = TnConstructAuthToken(r.identity, TnAuthTokenImplOrvanta, &info, nullptr, 0, &tokenSize);
        if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            token = static_cast<char*>(TARN_ALLOC(lib, tokenSize, 0));
            status = token
                         ? TnConstructAuthToken(r.identity, TnAuthTokenImplOrvanta, &info, token, tokenSize, &tokenSize)
                         : TN_ERROR_MEMORY;
        }
    }
    const char* tokens[2];
    uint32_t tokenCount = 0;
    // The minted token goes first, followed by the context's own if there is one. At least one is
    // present when status is still success: either a secret was found and a token made, or the
    // lookup failure was forgiven because authToken exists.
    if (token) tokens[tokenCount++] = token;
    if (transport->authToken) tokens[tokenCount++] = transport->authToken;
    if (status == TN_SUCCESS)
        status = mQxServerSetRequest(server, 0, host, transport->componentVersion, tokens, tokenCount,
                                     r.identity->encoding, r.identity->encodingLength, der, derLength);
    // One attempt only: a 101 or 201 answer counts as a failure here, and the token or location it
    // brought goes away with the server object below.
    if (status == TN_SUCCESS) status = mQxServerRequest(server, r.identity, r.policy, transport, flags);
    // Second report of the pair begun before the download; a refusal here drops the answer before
    // any output is set.
    if (status == TN_SUCCESS && transport->header.surrender) status = TarnSurrenderReport(transport, 33, 2, 2);
    if (status == TN_SUCCESS)
        status = TarnSetDownloadOutputs(lib, server, r.identity, r.cert, r.privateKey, r.symmetricKey, r.symKeyParam);

    // Reached on each path past the early returns. The token is wiped like the secret, since it
    // grants access by itself, and destroying a server that was never created does nothing.
    if (token) FreeSecret(lib, reinterpret_cast<unsigned char**>(&token), tokenSize);
    FreeSecret(lib, &secret, secretLength);
    mQxServerDestroyObject(&server);
    if (status != TN_SUCCESS) return Fail(lib, status, false);
    return TN_SUCCESS;
}

}  // namespace

// The two trailing nulls are the symmetric-key Param and object, so only the certificate and
// private key can be asked for. The values are matched by position.
int TarnTokenDownloadKeyAndCert(TnTransportCtx* transport, TnIdentityObject* identity, TnPolicyCtx* policy,
                                TnStorageCtx* storage, TnCertRequestObject* request, TnCertObject* cert,
                                TnKeyObject* privateKey)
{
    return TokenCommonDownload(
        transport, TarnKeyDownloadRequest{identity, policy, storage, request, cert, privateKey, nullptr, nullptr});
}

// keyParam is a pointer to the Param function and is dereferenced here; null is passed on as a
// null function.
int TarnTokenDownloadSymmetricKey(TnTransportCtx* transport, TnIdentityObject* identity, TnParamFunction* keyParam,
                                  TnPolicyCtx* policy, TnStorageCtx* storage, TnKeyObject* symmetricKey)
{
    return TokenCommonDownload(transport, TarnKeyDownloadRequest{identity, policy, storage, nullptr, nullptr, nullptr,
                                                                 keyParam ? *keyParam : nullptr, symmetricKey});
}

// Form installed in the context's operation table. request must point to a TarnKeyDownloadRequest,
// which is copied; what is downloaded follows from the outputs set in it, so the symmetric form
// below shares the same body.
int TarnTokenKeyAndCertOperation(TnTransportCtx* transport, void* request)
{
    return TokenCommonDownload(transport, *static_cast<TarnKeyDownloadRequest*>(request));
}

int TarnTokenSymmetricKeyOperation(TnTransportCtx* transport, void* request)
{
    return TokenCommonDownload(transport, *static_cast<TarnKeyDownloadRequest*>(request));
}
