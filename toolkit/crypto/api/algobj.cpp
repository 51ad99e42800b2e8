// Algorithm objects: creation, destruction and parameter setting before an operation starts.
#include "crypto/api/algobj.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"

// Creates, configures and destroys algorithm objects, with DestroyAlgorithmObject as the shared
// teardown. Creation puts the object in TARN_STATE_CREATED and, if given an implementation
// function, runs it on the object. Parameters may then be set until an operation moves the state
// on.
static constexpr const char* kTarnModule = "crypto/api/algobj";

namespace {

int DestroyAlgorithmObject(void* handleAddress)
{
    auto* alg = *static_cast<TnAlgorithmObject**>(handleAddress);
    if (alg) {
        // Runs while mpCtx and the header are still intact, since the callback receives the whole
        // object.
        if (alg->localCtxRelease && alg->localCtx) alg->localCtxRelease(alg, alg->localCtx);
        alg->localCtx = nullptr;
        alg->localCtxRelease = nullptr;
        TnReleaseObjectReference(&alg->mpCtx);
    }
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kAlgKind{TN_KIND_ALGORITHM,
                            sizeof(TnAlgorithmObject),
                            DestroyAlgorithmObject,
                            TN_CODE_ALGORITHM_SET,
                            0,
                            TN_ERROR_INVALID_ALG_OBJ,
                            kTarnModule,
                            false,
                            false};

}  // namespace

int TnCreateAlgorithmObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnAlgorithmObject** outAlg)
{
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    int status = TnCreateObject(libCtx, outAlg, sizeof(TnAlgorithmObject), TN_TYPE_WORD(TN_KIND_ALGORITHM),
                                DestroyAlgorithmObject);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(logCtx, nullptr, status);
        return status;
    }
    (*outAlg)->state = TARN_STATE_CREATED;
    // Without impl the object stays in TARN_STATE_CREATED, and TnSetAlgorithmParam can still
    // configure it.
    if (!impl) return TN_SUCCESS;
    status = impl(outAlg, info, TN_CODE_ALGORITHM_SET);
    if (status != TN_SUCCESS) {
        // A failed impl must not leave the caller with a half-set object, so the handle is
        // released and nulled.
        TnReleaseObjectReference(outAlg);
        *outAlg = nullptr;
        TARN_LOG_APPEND(libCtx, nullptr, status);
    }
    return status;
}

int TnDestroyAlgorithmObject(TnAlgorithmObject** alg)
{
    return TarnDestroyKindObject(kAlgKind, alg, __func__);
}

int TnSetAlgorithmParam(TnAlgorithmObject* alg, TnParamFunction param, void* info)
{
    // Only a valid object with a non-null param is judged on its state here; a bad argument falls
    // through to TarnSetKindParam. Once an operation has begun, for example in state 0x31, the
    // call is refused.
    if (TarnIsKind(alg, TN_KIND_ALGORITHM) && param && alg->state != TARN_STATE_CREATED &&
        alg->state != TARN_STATE_PARAM_SET) {
        TARN_LOG_ORIGIN(nullptr, alg, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    int status = TarnSetKindParam(kAlgKind, alg, param, info, __func__);
    if (status == TN_SUCCESS) alg->state = TARN_STATE_PARAM_SET;
    return status;
}
