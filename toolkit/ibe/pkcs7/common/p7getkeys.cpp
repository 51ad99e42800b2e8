// A signer's own keys and certificate, from the key store or the key server.
#include "ibe/pkcs7/common/p7getkeys.h"

#include "crypto/api/error.h"
#include "ibe/identity/idobj.h"
#include "tn/keyacq.h"

static constexpr const char* kTarnModule = "ibe/pkcs7/common/p7getkeys";

int TarnP7GetKeysAndCert(const TarnSurrenderRecord* surrender, TnIdentityObject* identity, TnRandomObject* random,
                         void* policy, void* storage, void* transport, TnCertObject** outCert, TnKeyObject** outIbeKey,
                         TnKeyObject** outSigningKey)
{
    // Output slots must be empty on entry, so no object the caller holds is overwritten. The
    // certificate and the signing key are asked for together or not at all, and at least that pair
    // or the IBE key must be wanted.
    if (!TarnIsKind(identity, TN_KIND_IDENTITY) || (outCert && *outCert) || (outIbeKey && *outIbeKey) ||
        (outSigningKey && *outSigningKey) || !outCert != !outSigningKey || (!outCert && !outIbeKey)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(identity) ? identity : nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    TnLibCtx* lib = identity->header.libCtx;
    auto* policyCtx = static_cast<TnPolicyCtx*>(policy);
    auto* storageCtx = static_cast<TnStorageCtx*>(storage);
    auto* transportCtx = static_cast<TnTransportCtx*>(transport);
    // Fixes the identity's encoding (and district), which the key request names.
    uint32_t length = 0;
    // The call has no output buffer, so the too-small status is the successful outcome.
    int status = TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT | TN_IDENTITY_ENCODING_DETERMINE_FLAG,
                                  policyCtx, storageCtx, transportCtx, nullptr, 0, &length);
    // This test must come before the next one, which produces TN_SUCCESS itself. Swapped, a normal
    // run would end as a general error.
    if (status == TN_SUCCESS) status = TN_ERROR_GENERAL;
    if (status == TN_ERROR_BUFFER_TOO_SMALL) status = TN_SUCCESS;
    // The identity's MP context, else the library context's (the key Impl's own fallback).
    TnCertObject* cert = nullptr;
    TnKeyObject* ibeKey = nullptr;
    TnKeyObject* signingKey = nullptr;
    // Only the requested objects are created. The others stay null and are passed on as null.
    if (status == TN_SUCCESS && outCert) status = TnCreateCertObject(lib, TnCertImplMpCtx, identity->mpCtx, &cert);
    if (status == TN_SUCCESS && outIbeKey) status = TnCreateKeyObject(lib, TnKeyImplMpCtx, identity->mpCtx, &ibeKey);
    if (status == TN_SUCCESS && outSigningKey)
        status = TnCreateKeyObject(lib, TnKeyImplMpCtx, identity->mpCtx, &signingKey);
    // The surrender record is attached before the key request, the step that may have to wait for
    // a download.
    if (status == TN_SUCCESS && surrender && signingKey) status = TarnSetObjectSurrenderCtx(signingKey, surrender);
    if (status == TN_SUCCESS)
        status = TnObtainPrivateKeysAndCert(identity, random, 0, policyCtx, storageCtx, transportCtx, signingKey, cert,
                                            ibeKey);
    // The caller's pointers have not been touched yet, so a failed call leaves them null and
    // everything created here is destroyed.
    if (status != TN_SUCCESS) {
        TnDestroyCertObject(&cert);
        TnDestroyKeyObject(&ibeKey);
        TnDestroyKeyObject(&signingKey);
        // These two statuses tell the caller that a download is under way, so they are returned
        // without an entry in the error trail.
        if (status != TN_ERROR_DOWNLOAD_PENDING && status != TN_ERROR_ASYNC_DOWNLOAD)
            TARN_LOG_APPEND(lib, nullptr, status);
        return status;
    }
    // Ownership passes to the caller here, once every step has succeeded.
    if (outCert) *outCert = cert;
    if (outIbeKey) *outIbeKey = ibeKey;
    if (outSigningKey) *outSigningKey = signingKey;
    return TN_SUCCESS;
}
