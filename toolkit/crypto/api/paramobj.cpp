// Parameter objects: creation with an owned MP-integer context, cloning and destruction.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"

// Manages parameter objects, each of which holds its own reference to an MP-integer context beside
// optional byte strings and data with release callbacks. Creation runs an optional Impl and falls
// back on the library context for the MP-integer context if the Impl set none. Cloning repeats
// that creation with the stored Impl and info, then carries over the remaining contents. A failure
// after allocation releases the new object through the ordinary destroy function, so that function
// has to cope with a half-built one.
static constexpr const char* kTarnModule = "crypto/api/paramobj";

namespace {

int DestroyParameterObject(void* handleAddress)
{
    auto* params = *static_cast<TnParameterObject**>(handleAddress);
    if (params) {
        TnLibCtx* lib = params->header.libCtx;
        // The release callbacks receive the whole object, so they run while its MP-integer context
        // and byte strings are still in place.
        if (params->implDataRelease) params->implDataRelease(params, params->implData);
        if (params->paramDataRelease) params->paramDataRelease(params, params->paramData);
        params->implData = params->paramData = nullptr;
        TnReleaseObjectReference(&params->mpCtx);
        // The byte strings go back to the library context's allocator, so this must precede the
        // base destroy, which gives up the object's reference on that context.
        if (params->bytes1) lib->memory->free(params->bytes1, lib->memory);
        if (params->bytes2) lib->memory->free(params->bytes2, lib->memory);
        params->bytes1 = params->bytes2 = nullptr;
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kParamKind{TN_KIND_PARAMETER,
                              sizeof(TnParameterObject),
                              DestroyParameterObject,
                              TN_CODE_PARAMETER_SET,
                              TN_CODE_PARAMETER_GET,
                              TN_ERROR_INVALID_PARAM_OBJ,
                              kTarnModule,
                              false,
                              false};

int CopyBytes(TnLibCtx* lib, const unsigned char* source, uint32_t length, unsigned char** out)
{
    // An absent string is not an error: *out is left as it was, and the caller records a length of
    // 0 for it.
    if (!source) return TN_SUCCESS;
    *out = static_cast<unsigned char*>(
        TarnDupBytes(lib, source, length, TN_MEMORY_KEY_MATERIAL, "TarnCloneParameterObject", __LINE__));
    return *out ? TN_SUCCESS : TN_ERROR_MEMORY;
}

}  // namespace

int TnCreateParameterObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnParameterObject** outParams)
{
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    int status = TnCreateObject(libCtx, outParams, sizeof(TnParameterObject), TN_TYPE_WORD(TN_KIND_PARAMETER),
                                DestroyParameterObject);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(logCtx, nullptr, status);
        return status;
    }
    TnParameterObject* params = *outParams;
    params->header.clone = TarnCloneParameterObject;
    if (impl) {
        // Stored before the Impl runs because the Impl may replace implInfo, as
        // TnParameterImplMpCtx does with its own clone. Storing them afterwards would put the
        // caller's pointer back, and later clones would depend on an object this one does not own.
        params->impl = impl;
        params->implInfo = info;
        status = impl(outParams, info, TN_CODE_PARAMETER_SET);
        if (status != TN_SUCCESS) {
            TnReleaseObjectReference(outParams);
            *outParams = nullptr;
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    // Reached with a null mpCtx when there was no Impl or the Impl did not choose a context. The
    // lookup result lands in the owned field, which the destroy function releases.
    if (!params->mpCtx) {
        status = TarnGetLibCtxMpCtx(libCtx, &params->mpCtx);
        // A lookup that succeeds but yields no context is turned into an error, so an object
        // returned with success has a non-null mpCtx.
        if (status == TN_SUCCESS && !params->mpCtx) status = TN_ERROR_INVALID_SET;
        if (status != TN_SUCCESS) {
            TnReleaseObjectReference(outParams);
            *outParams = nullptr;
            TARN_LOG_ORIGIN(libCtx, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}

int TnDestroyParameterObject(TnParameterObject** params)
{
    return TarnDestroyKindObject(kParamKind, params, __func__);
}

int TnSetParameterParam(TnParameterObject* params, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kParamKind, params, param, info, __func__);
}

int TnGetParameterParam(TnParameterObject* params, TnParamFunction param, void* out)
{
    return TarnGetKindParam(kParamKind, params, param, out, __func__);
}

int TnParameterImplMpCtx(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_PARAMETER_SET) return TN_ERROR_INVALID_TYPE;
    TnParameterObject* params = handleAddress ? *static_cast<TnParameterObject**>(handleAddress) : nullptr;
    if (!TarnIsKind(params, TN_KIND_PARAMETER)) return TN_ERROR_INVALID_PARAM_OBJ;
    // A null info selects the library context's own MP-integer context. The kind check that
    // follows also catches a lookup that found nothing, because TarnIsKind is false for null.
    void* source = info ? info : TarnGetLibCtxInfo(params->header.libCtx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!TarnIsKind(source, TN_KIND_MP_INT_CTX)) {
        TARN_LOG_ORIGIN(nullptr, params, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnMpIntCtx* clone = nullptr;
    int status = TnCloneObject(source, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, params, status);
        return status;
    }
    // The old context is released only once the clone exists. A failed clone therefore leaves the
    // object unchanged, and info may even be the object's current context.
    TnReleaseObjectReference(&params->mpCtx);
    params->mpCtx = clone;
    // A clone of the parameter object runs this Impl again on its own context, so the two never
    // share one.
    params->implInfo = clone;
    params->header.typeWord |= TARN_OBJECT_CONFIGURED;
    return TN_SUCCESS;
}

int TarnCloneParameterObject(void* object, void* newHandleAddress)
{
    if (!TarnIsKind(object, TN_KIND_PARAMETER)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, TN_ERROR_INVALID_PARAM_OBJ);
        return TN_ERROR_INVALID_PARAM_OBJ;
    }
    auto* source = static_cast<TnParameterObject*>(object);
    auto** out = static_cast<TnParameterObject**>(newHandleAddress);
    TnLibCtx* lib = source->header.libCtx;
    // The stored Impl rebuilds its part from implInfo. If the source has no Impl, the copy takes
    // its MP-integer context from the library context, not from the source.
    int status = TnCreateParameterObject(lib, source->impl, source->implInfo, out);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, source, status);
        return status;
    }
    TnParameterObject* copy = *out;
    // The source's copy callback gets both objects after the new one has been fully created, so it
    // can rely on the copy's mpCtx.
    if (source->copy) status = source->copy(source, copy);
    if (status == TN_SUCCESS) status = CopyBytes(lib, source->bytes1, source->bytes1Length, &copy->bytes1);
    if (status == TN_SUCCESS) status = CopyBytes(lib, source->bytes2, source->bytes2Length, &copy->bytes2);
    if (status != TN_SUCCESS) {
        // Also frees a first byte string that was duplicated before the second one failed, since
        // the destroy function looks at the pointers and not at the lengths.
        TnReleaseObjectReference(out);
        *out = nullptr;
        TARN_LOG_APPEND(nullptr, source, status);
        return status;
    }
    // Lengths are set only after both duplications succeed, and a null string gets length 0 even
    // if the source holds another number, so pointer and length agree in the copy.
    copy->bytes1Length = source->bytes1 ? source->bytes1Length : 0;
    copy->bytes2Length = source->bytes2 ? source->bytes2Length : 0;
    copy->cloneWord = source->cloneWord;
    return TN_SUCCESS;
}
