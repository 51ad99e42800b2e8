// Verification contexts and TnVerifyCert.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "ibe/cert/certvfy.h"
#include "tn/memory.h"

// Builds the contexts that hold the certificate checks and runs those checks on one certificate.
// An Impl such as TnCertVerifyImplBasic puts two functions into the context, elements and
// signature, and parameters such as TnCertVerifyParamCurrentDistrictCheck adjust it. TnVerifyCert
// then takes the caller's context, or else the library context's, and calls elements before
// signature. A context that lacks either function is refused, so an Impl has to set them first.
// The verdict comes back through an output, apart from the status.
static constexpr const char* kTarnModule = "ibe/api/certvfyctx";

namespace {

void ReleaseList(TnLibCtx* lib, TnCertList* list)
{
    for (uint32_t i = 0; i < list->count; ++i) TnDestroyCertObject(&list->certs[i]);
    TnFree(lib, &list->certs);
    list->count = 0;
}

// Both certificate lists go before the base object, because releasing them needs the library
// context kept in its header.
int DestroyCtx(void* handleAddress)
{
    auto* ctx = *static_cast<TnCertVerifyCtx**>(handleAddress);
    if (ctx) {
        TnLibCtx* lib = ctx->header.libCtx;
        ReleaseList(lib, &ctx->trusted);
        ReleaseList(lib, &ctx->other);
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kCtxKind{TN_KIND_CERT_VERIFY_CTX,
                            sizeof(TnCertVerifyCtx),
                            DestroyCtx,
                            TN_CODE_CERT_VERIFY_SET,
                            TN_CODE_CERT_VERIFY_SET + 1,
                            TN_ERROR_INVALID_CERT_VFY_CTX,
                            kTarnModule,
                            true,
                            true};

// Logs the status and hands it back, so callers can return the call itself. TarnIsObject filters
// the object, since callers also pass pointers that have just failed a kind check. The origin flag
// marks where an error starts; a status passed up from another call is logged without it.
int Fail(const void* object, int status, bool origin, const char* function)
{
    TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, status, 0, origin ? TN_LOG_ORIGIN : 0u,
                            "ibe/api/cert", function, __LINE__, nullptr);
    return status;
}

// A null list passes, and so does one with a count of zero. With a nonzero count the array must
// exist, and one entry that is not a certificate refuses the whole list.
bool ListOfCerts(const TnCertList* list)
{
    if (!list) return true;
    if (list->count && !list->certs) return false;
    for (uint32_t i = 0; i < list->count; ++i)
        if (!TarnIsKind(list->certs[i], TN_KIND_CERT)) return false;
    return true;
}

}  // namespace

int TnCreateCertVerifyCtx(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnCertVerifyCtx** outCtx)
{
    int status = TarnCreateKindObject(kCtxKind, libCtx, impl, implInfo, outCtx, __func__);
    // Zero means that creation left the mode unset; a mode chosen by the Impl is kept.
    if (status == TN_SUCCESS && (*outCtx)->districtMode == 0) (*outCtx)->districtMode = TN_CERT_VERIFY_DISTRICT_NONE;
    return status;
}

int TnDestroyCertVerifyCtx(TnCertVerifyCtx** ctx)
{
    return TarnDestroyKindObject(kCtxKind, ctx, __func__);
}

int TnSetCertVerifyParam(TnCertVerifyCtx* ctx, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kCtxKind, ctx, param, info, __func__);
}

int TnCertVerifyImplBasic(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_CERT_VERIFY_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    auto* ctx = handleAddress ? *static_cast<TnCertVerifyCtx**>(handleAddress) : nullptr;
    if (!TarnIsKind(ctx, TN_KIND_CERT_VERIFY_CTX)) return TN_ERROR_INVALID_CERT_VFY_CTX;
    ctx->elements = DefaultVerifyCertElements;
    ctx->signature = DefaultVerifyCertSignature;
    ctx->implDataRelease = nullptr;  // the basic Impl keeps no data
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

int TnCertVerifyParamCurrentDistrictCheck(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnCertVerifyCtx*>(object);
    if (code == TN_CODE_CERT_VERIFY_SET + 1) return Fail(ctx, TN_ERROR_INVALID_GET, true, __func__);
    if (code != TN_CODE_CERT_VERIFY_SET) return Fail(ctx, TN_ERROR_INVALID_TYPE, true, __func__);
    if (!TarnIsKind(ctx, TN_KIND_CERT_VERIFY_CTX)) return Fail(ctx, TN_ERROR_INVALID_CERT_VFY_CTX, true, __func__);
    auto* mode = static_cast<const uint32_t*>(info);
    if (!mode || (*mode != TN_CERT_VERIFY_DISTRICT_NONE && *mode != TN_CERT_VERIFY_DISTRICT_FALLBACK &&
                  *mode != TN_CERT_VERIFY_DISTRICT_STRICT))
        return Fail(ctx, TN_ERROR_INVALID_ASSOCIATED_INFO, true, __func__);
    // Both other modes need the policy, storage and transport of the library context. They are
    // fetched before the mode changes, so a failure here leaves the old mode in force. The
    // pointers are kept without cloning, and DestroyCtx releases the two lists but not these.
    if (*mode != TN_CERT_VERIFY_DISTRICT_NONE) {
        void *policy = nullptr, *storage = nullptr, *transport = nullptr;
        int status = TarnCheckSupportObjects(ctx->header.libCtx, &policy, &storage, &transport, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
        if (status != TN_SUCCESS) return Fail(ctx, status, false, __func__);
        ctx->policy = policy;
        ctx->storage = storage;
        ctx->transport = transport;
    }
    ctx->districtMode = *mode;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}

// TN_SUCCESS means that the checks ran, not that the certificate passed, so callers must read
// *outVerified as well. It is set to 0 once the first checks pass, and later errors leave it
// there.
int TnVerifyCert(TnCertObject* cert, TnCertVerifyCtx* ctx, const TnCertVerifyInfo* info, TnDerCoder* coders,
                 uint32_t coderCount, const TnCertList* trustedList, const TnCertList* otherList, TnStorageCtx* storage,
                 TnVerifyFailureList* failures, int* outVerified)
{
    if (!cert || !outVerified) return Fail(cert, TN_ERROR_NULL_ARG, true, __func__);
    if (!TarnIsKind(cert, TN_KIND_CERT)) return Fail(cert, TN_ERROR_INVALID_CERT_OBJ, true, __func__);
    *outVerified = 0;
    TnLibCtx* lib = cert->header.libCtx;
    // The slots carry the caller's objects in and are read back afterwards, since the call can
    // fill empty ones from the library context.
    void* storageSlot = storage;
    void* ctxSlot = ctx;
    void* failuresSlot = failures;
    void** coderSlot = reinterpret_cast<void**>(coders);
    // A count without coders means nothing: null with a count of 3 goes in as 0.
    uint32_t count = coders ? coderCount : 0;
    int status = TarnCheckSupportObjects(lib, nullptr, &storageSlot, nullptr, &ctxSlot, &failuresSlot, nullptr,
                                         &coderSlot, &count, nullptr, nullptr);
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    ctx = static_cast<TnCertVerifyCtx*>(ctxSlot);
    if (!ctx) return Fail(cert, TN_ERROR_NO_CERT_VERIFY_CTX, true, __func__);
    if (!ctx->elements || !ctx->signature) return Fail(ctx, TN_ERROR_INVALID_CERT_VFY_CTX, true, __func__);
    if (!ListOfCerts(trustedList) || !ListOfCerts(otherList)) return Fail(cert, TN_ERROR_INVALID_INPUT, true, __func__);
    failures = static_cast<TnVerifyFailureList*>(failuresSlot);
    int elements = 0, chain = 0;
    status = ctx->elements(ctx, info, cert, failures, &elements);
    // The status alone decides whether signature runs. When elements is 0 with TN_SUCCESS it is
    // still called, so both steps can report into failures; the verdict is then 0 even if chain
    // becomes 1.
    if (status == TN_SUCCESS)
        status = ctx->signature(ctx, info, cert, static_cast<TnStorageCtx*>(storageSlot), trustedList, otherList,
                                reinterpret_cast<TnDerCoder*>(coderSlot), count, failures, &chain);
    if (status != TN_SUCCESS) return Fail(cert, status, false, __func__);
    *outVerified = elements && chain ? 1 : 0;
    return TN_SUCCESS;
}
