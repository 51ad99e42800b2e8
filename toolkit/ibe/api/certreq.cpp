// Certificate-request objects: the family functions, the Impl, the DER Param and generation.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/p10request.h"
#include "ibe/identity/idobj.h"
#include "tn/key.h"
#include "tn/memory.h"

// Creates certificate requests, fills them from DER or through a request-type function, and hands
// out their encoding. Creation ensures that a request has an arithmetic context, because decoding
// needs one to build the public key object. A request accepts content once: both ways of filling
// it refuse an object that already holds DER. Failures detected here go through one helper that
// logs and returns the status.
static constexpr const char* kTarnModule = "ibe/api/certreq";

namespace {

// Requests have no get function; their Params answer this code with TN_ERROR_INVALID_GET.
constexpr int kCertRequestGetCode = 594;
// Both bits of a mask must be present in keyType. For example, 0x5000 passes the private test, but
// masked with 0x6000 it gives 0x4000 and fails the public one.
constexpr uint32_t kPublicKeyData = 0x2000u | 0x4000u;
constexpr uint32_t kPrivateKeyData = 0x1000u | 0x4000u;

// Releases what the request owns, then lets the base function free the request itself; the library
// context is read from the header, so that order matters.
int DestroyRequest(void* handleAddress)
{
    auto* request = *static_cast<TnCertRequestObject**>(handleAddress);
    if (request) {
        TnFree(request->header.libCtx, &request->der.data);
        if (request->publicKey) TnDestroyKeyObject(&request->publicKey);
        TnReleaseObjectReference(&request->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kRequestKind{TN_KIND_CERT_REQUEST,
                                sizeof(TnCertRequestObject),
                                DestroyRequest,
                                TN_CODE_CERT_REQUEST_SET,
                                kCertRequestGetCode,
                                TN_ERROR_INVALID_CERT_REQ_OBJ,
                                kTarnModule,
                                false,
                                false};

// Returns the status it logs, so a check can log and leave in one statement. The object may be
// null or of the wrong kind; it is attached to the log entry only if it passes TarnIsObject.
// Origin marks an error first detected here, as opposed to one passed on from a callee.
int Fail(const void* object, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            kTarnModule, function, __LINE__, nullptr);
    return status;
}

}  // namespace

int TnCreateCertRequestObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnCertRequestObject** outRequest)
{
    int status = TarnCreateKindObject(kRequestKind, libCtx, impl, implInfo, outRequest, __func__);
    if (status != TN_SUCCESS) return status;
    TnCertRequestObject* request = *outRequest;
    // Reached with a null context when there was no Impl or the Impl did not set one.
    // DestroyRequest releases whatever is stored here, so it must be a reference the request owns.
    if (!request->mpCtx) {
        status = TarnGetLibCtxMpCtx(libCtx, &request->mpCtx);
        // A lookup that succeeds but yields nothing is turned into an error, so a successfully
        // created request has a context.
        if (status == TN_SUCCESS && !request->mpCtx) status = TN_ERROR_INVALID_SET;
        if (status != TN_SUCCESS) {
            TnReleaseObjectReference(outRequest);
            *outRequest = nullptr;
            TARN_LOG_ORIGIN(libCtx, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}

int TnDestroyCertRequestObject(TnCertRequestObject** request)
{
    return TarnDestroyKindObject(kRequestKind, request, __func__);
}

int TnSetCertRequestParam(TnCertRequestObject* request, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kRequestKind, request, param, info, __func__);
}

int TnCertRequestImplMpCtx(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_CERT_REQUEST_SET) return TN_ERROR_INVALID_TYPE;
    TnCertRequestObject* request = handleAddress ? *static_cast<TnCertRequestObject**>(handleAddress) : nullptr;
    if (!TarnIsKind(request, TN_KIND_CERT_REQUEST)) return TN_ERROR_INVALID_CERT_REQ_OBJ;
    // An explicit info wins over the context stored in the library context; either must be of the
    // arithmetic-context kind before it is cloned.
    void* source = info ? info : TarnGetLibCtxInfo(request->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) return Fail(request, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    TnMpIntCtx* clone = nullptr;
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) return Fail(request, status, false, __func__);
    // Releasing the old context after the clone succeeded keeps the request intact if cloning
    // fails.
    TnReleaseObjectReference(&request->mpCtx);
    request->mpCtx = clone;
    TarnSetConfigured(request);
    return TN_SUCCESS;
}

int TnCertRequestParamSurrenderCallback(void* request, void* info, int code)
{
    // The setter has already logged a failure as its origin; the entry below adds this function's
    // name to the trail. Both codes are nonzero here, so a get code is rejected and any other code
    // but the set code is too.
    int status = TarnSetObjectSurrender(request, static_cast<const TnSurrenderInfo*>(info), code,
                                        TN_CODE_CERT_REQUEST_SET, kCertRequestGetCode);
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, TarnIsObject(request) ? request : nullptr, status, 0, 0,
                                "ibe/surrender/surrender", __func__, __LINE__, nullptr);
    return status;
}

// Decodes in two passes, builds the key object from the inner part and keeps a private copy of the
// DER. Results are gathered in locals and stored at the end, so a failed call leaves the request
// empty and it can be tried again.
int TnCertRequestParamP10Der(void* object, void* info, int code)
{
    auto* request = static_cast<TnCertRequestObject*>(object);
    if (code == kCertRequestGetCode) return Fail(request, TN_ERROR_INVALID_GET, true, __func__);
    if (code != TN_CODE_CERT_REQUEST_SET) return Fail(request, TN_ERROR_INVALID_TYPE, true, __func__);
    if (!TarnIsKind(request, TN_KIND_CERT_REQUEST) || request->der.data || request->publicKey)
        return Fail(request, TN_ERROR_INVALID_CERT_REQ_OBJ, true, __func__);
    auto* der = static_cast<const TnCertDerInfo*>(info);
    if (!der || !der->der) return Fail(request, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    TnLibCtx* lib = request->header.libCtx;
    void** coders = reinterpret_cast<void**>(der->coders);
    uint32_t count = der->coders ? der->count : 0;
    // Receives the addresses of coders and count so that it can supply values the caller left out;
    // the test below applies to whatever they hold afterwards.
    TarnCheckSupportObjects(lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &coders, &count, nullptr,
                            nullptr);
    if (!coders || count == 0) return Fail(request, TN_ERROR_NO_DER_CODERS, true, __func__);

    int status = TN_SUCCESS;
    Asn1P10Request* outer = Asn1P10Request_new();
    Asn1P10RequestInfo* inner = nullptr;
    if (!outer) status = TN_ERROR_MEMORY;
    if (status == TN_SUCCESS) {
        TarnAsn1StringSetReferenceMode(outer->requestInfo, 1);
        const unsigned char* p = der->der;
        // On failure the template engine frees the value and clears outer itself.
        if (!d2i_Asn1P10Request(&outer, &p, der->derLength) || p != der->der + der->derLength)
            status = TN_ERROR_UNKNOWN_BER;
    }
    // The outer pass leaves the inner part as raw bytes, which are decoded here. Both passes must
    // end exactly at the end of their input: if 298 of 300 bytes are consumed, the two trailing
    // bytes make the request invalid.
    if (status == TN_SUCCESS) {
        const unsigned char* p = outer->requestInfo->data;
        inner = d2i_Asn1P10RequestInfo(nullptr, &p, outer->requestInfo->length);
        if (!inner || p != outer->requestInfo->data + outer->requestInfo->length) status = TN_ERROR_UNKNOWN_BER;
    }
    TnKeyObject* key = nullptr;
    // The key is created with the request's own arithmetic context, then filled from the encoded
    // public key by the first suitable coder support that TnSetKeyParam finds in the list.
    if (status == TN_SUCCESS) status = TnCreateKeyObject(lib, TnKeyImplMpCtx, request->mpCtx, &key);
    if (status == TN_SUCCESS) {
        TnBerInfo ber{reinterpret_cast<TnDerCoder*>(coders), count, inner->pubKey->data, inner->pubKey->length};
        status = TnSetKeyParam(key, TnKeyParamBer, &ber);
    }
    unsigned char* copy = nullptr;
    if (status == TN_SUCCESS) {
        // The caller's buffer need not outlive the call. This is the last step that can fail, so
        // on the error path below there is no copy to free.
        copy = static_cast<unsigned char*>(TarnDupBytes(lib, der->der, der->derLength, 0, __func__, __LINE__));
        if (!copy) status = TN_ERROR_MEMORY;
    }
    // Held until now because the key was read from inner, which in turn was decoded from bytes in
    // outer.
    Asn1P10RequestInfo_free(inner);
    Asn1P10Request_free(outer);
    if (status != TN_SUCCESS) {
        if (key) TnDestroyKeyObject(&key);
        return Fail(request, status, status != TN_ERROR_UNKNOWN_BER ? false : true, __func__);
    }
    // From here the request owns the copy and the key, and DestroyRequest frees both.
    request->der = TnItem{copy, der->derLength};
    request->publicKey = key;
    TarnSetConfigured(request);
    return TN_SUCCESS;
}

// Checks the arguments and leaves the building of the request to the type function. random is not
// checked here, so a null one reaches that function.
int TnGenerateCertRequest(TnIdentityObject* identity, TnKeyObject* publicKey, TnKeyObject* privateKey,
                          TnCertRequestType type, TnRandomObject* random, TnCertRequestObject* request)
{
    if (!identity || !publicKey || !privateKey || !type || !request)
        return Fail(request, TN_ERROR_NULL_ARG, true, __func__);
    // An identity without an encoding is refused, as it has no name to put in the request.
    if (!TarnIsKind(identity, TN_KIND_IDENTITY) || !identity->encoding)
        return Fail(identity, TN_ERROR_INVALID_ID_OBJ, true, __func__);
    if (!TarnIsKind(request, TN_KIND_CERT_REQUEST)) return Fail(request, TN_ERROR_INVALID_CERT_REQ_OBJ, true, __func__);
    // Generation needs an empty request; replacing existing DER would lose the buffer the request
    // owns.
    if (request->der.data) return Fail(request, TN_ERROR_INVALID_SET, true, __func__);
    if (!TarnIsKind(publicKey, TN_KIND_KEY) || (publicKey->keyType & kPublicKeyData) != kPublicKeyData)
        return Fail(publicKey, TN_ERROR_INVALID_PUB_KEY_OBJ, true, __func__);
    if (!TarnIsKind(privateKey, TN_KIND_KEY) || (privateKey->keyType & kPrivateKeyData) != kPrivateKeyData)
        return Fail(privateKey, TN_ERROR_INVALID_PRI_KEY_OBJ, true, __func__);
    int status = type(identity, publicKey, privateKey, request, random, TN_CERT_REQUEST_TYPE_CODE);
    if (status != TN_SUCCESS) return Fail(request, status, false, __func__);
    return TN_SUCCESS;
}

// Lends the request's own buffer, which the caller must not free or use after the request is
// destroyed. The outputs are written only on success.
int TarnGetCertRequestDer(TnCertRequestObject* request, const unsigned char** outDer, uint32_t* outLength)
{
    if (!TarnIsKind(request, TN_KIND_CERT_REQUEST) || !request->der.data)
        return Fail(request, TN_ERROR_GET_INFO_UNAVAILABLE, true, __func__);
    *outDer = request->der.data;
    *outLength = request->der.len;
    return TN_SUCCESS;
}
