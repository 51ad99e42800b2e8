// Certificate objects: the family functions, the Impl and cloning.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/cert/certobj.h"
#include "tn/key.h"
#include "tn/memory.h"

// Manages the life of certificate objects on top of the shared kind functions. Creation runs an
// Impl, which may give the certificate its own arithmetic context, and then records that Impl for
// later cloning. A clone is made by creating a fresh object with the same Impl and decoding the
// source's DER into it, so it needs a source that has both its encoding and its key coder.
static constexpr const char* kTarnModule = "ibe/api/cert";

namespace {

// The parts are freed through the library context before the base function runs, since that frees
// the certificate and may release the context for good.
int DestroyCert(void* handleAddress)
{
    auto* cert = *static_cast<TnCertObject**>(handleAddress);
    if (cert) {
        TnLibCtx* lib = cert->header.libCtx;
        TnFree(lib, &cert->der.data);
        TnFree(lib, &cert->subjectCN.text);
        TnFree(lib, &cert->encodedId.data);
        TnFree(lib, &cert->districtName.text);
        Asn1X509Cert_free(cert->decoded);
        cert->decoded = nullptr;
        if (cert->publicKey) TnDestroyKeyObject(&cert->publicKey);
        TnReleaseObjectReference(&cert->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

// The two closing false values make the Impl optional and leave reference counting without the
// toolkit lock.
const TarnKindInfo kCertKind{TN_KIND_CERT,
                             sizeof(TnCertObject),
                             DestroyCert,
                             TN_CODE_CERT_SET,
                             TN_CODE_CERT_GET,
                             TN_ERROR_INVALID_CERT_OBJ,
                             kTarnModule,
                             false,
                             false};

}  // namespace

int TnCreateCertObject(TnLibCtx* libCtx, TnImplFunction impl, void* implInfo, TnCertObject** outCert)
{
    int status = TarnCreateKindObject(kCertKind, libCtx, impl, implInfo, outCert, __func__);
    // The clone function and Impl are stored only after the Impl has run, so an Impl must not
    // expect to find them set.
    if (status != TN_SUCCESS) return status;
    (*outCert)->header.clone = TarnCloneCertObject;
    (*outCert)->impl = impl;
    return TN_SUCCESS;
}

int TnDestroyCertObject(TnCertObject** cert)
{
    return TarnDestroyKindObject(kCertKind, cert, __func__);
}

int TnSetCertParam(TnCertObject* cert, TnParamFunction param, void* info)
{
    // A fixed certificate refuses changes. A null Param or an object of another kind skips this
    // test and gets its usual error from TarnSetKindParam.
    if (TarnIsKind(cert, TN_KIND_CERT) && (cert->header.typeWord & TARN_OBJECT_FIXED) && param) {
        TARN_LOG_ORIGIN(nullptr, cert, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    return TarnSetKindParam(kCertKind, cert, param, info, __func__);
}

int TnGetCertParam(TnCertObject* cert, TnParamFunction param, void* out)
{
    // Cleared before any check so a failed get cannot leave a stale pointer; out must therefore
    // address a slot at least one pointer wide.
    if (out) *static_cast<void**>(out) = nullptr;
    return TarnGetKindParam(kCertKind, cert, param, out, __func__);
}

int TnCertImplMpCtx(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_CERT_SET) return TN_ERROR_INVALID_TYPE;
    TnCertObject* cert = handleAddress ? *static_cast<TnCertObject**>(handleAddress) : nullptr;
    if (!TarnIsKind(cert, TN_KIND_CERT)) return TN_ERROR_INVALID_CERT_OBJ;
    // With no info given, the context stored in the library context is used as the source.
    void* source = info ? info : TarnGetLibCtxInfo(cert->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) {
        TARN_LOG_ORIGIN(nullptr, cert, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnMpIntCtx* clone = nullptr;
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, cert, status);
        return status;
    }
    // The old context is dropped only once the clone exists, so a failed clone leaves the
    // certificate as it was. implInfo refers to the same clone and owns no reference of its own.
    TnReleaseObjectReference(&cert->mpCtx);
    cert->mpCtx = clone;
    cert->implInfo = clone;
    TarnSetConfigured(cert);
    return TN_SUCCESS;
}

int TarnCloneCertObject(void* object, void* newHandleAddress)
{
    auto* source = static_cast<TnCertObject*>(object);
    if (!TarnIsKind(source, TN_KIND_CERT) || !source->der.data || !source->keyCoder) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(source) ? source : nullptr, TN_ERROR_NOT_CLONABLE);
        return TN_ERROR_NOT_CLONABLE;
    }
    TnLibCtx* lib = source->header.libCtx;
    // With the arithmetic Impl the source's own context is handed over, and the Impl clones it
    // again, so the two certificates do not share one reference. Other Impls receive the stored
    // implInfo pointer as is.
    void* implInfo = source->impl == TnCertImplMpCtx ? source->mpCtx : source->implInfo;
    TnCertObject* copy = nullptr;
    int status = TnCreateCertObject(lib, source->impl, implInfo, &copy);
    TnDerCoder coders[1] = {source->keyCoder};
    TnCertDerInfo info{coders, 1, source->der.data, source->der.len};
    if (status == TN_SUCCESS) status = TnSetCertParam(copy, TnCertParamX509Der, &info);
    if (status != TN_SUCCESS) {
        // A failed creation leaves copy null; a failed decode leaves a live object that must be
        // destroyed. The caller's handle is written only on success.
        if (copy) TnDestroyCertObject(&copy);
        TARN_LOG_APPEND(lib, source, status);
        return status;
    }
    *static_cast<TnCertObject**>(newHandleAddress) = copy;
    return TN_SUCCESS;
}
