// The file-context object: creation, destruction and cloning. The behaviour lives in the
// operation table its Impl fills in.
#include "providers/file/filectx.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"

static constexpr const char* kTarnModule = "ibe/api/filectx";

namespace {

// Runs the provider's own cleanup while the object is still intact, then lets the base destroy it.
// localDestroy is optional: an implementation that set none is skipped.
int DestroyFileCtxObject(void* handleAddress)
{
    auto* ctx = *static_cast<TnFileCtx**>(handleAddress);
    if (ctx && ctx->localDestroy) ctx->localDestroy(ctx);
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kFileCtxKind{TN_KIND_FILE_CTX,
                                sizeof(TnFileCtx),
                                DestroyFileCtxObject,
                                TN_CODE_FILE_CTX_SET,
                                0,
                                TN_ERROR_INVALID_FILE_CTX,
                                kTarnModule,
                                true,
                                true};

}  // namespace

int TnCreateFileCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnFileCtx** outCtx)
{
    // Used for logging only: an invalid library context becomes null here, while TnCreateObject
    // still receives the argument as given.
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    if (!impl) {
        TARN_LOG_ORIGIN(logCtx, nullptr, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    int status =
        TnCreateObject(libCtx, outCtx, sizeof(TnFileCtx), TN_TYPE_WORD(TN_KIND_FILE_CTX), DestroyFileCtxObject);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(logCtx, nullptr, status);
        return status;
    }
    TnFileCtx* ctx = *outCtx;
    ctx->header.typeWord |= TARN_OBJECT_THREAD_SAFE;
    ctx->header.clone = TarnCloneFileCtx;
    // Both are kept so that TarnCloneFileCtx can run the same set-up again. The info pointer is
    // stored as it is, so what it points to must stay usable for as long as the context may be
    // cloned.
    ctx->impl = impl;
    ctx->implInfo = info;
    // The implementation receives the address of the new context and fills in its operation table;
    // until this succeeds the context is not ready for file calls.
    status = impl(outCtx, info, TN_CODE_FILE_CTX_SET);
    if (status != TN_SUCCESS) {
        // A failed set-up gives up the reference just created and clears the caller's pointer, so
        // no half-built context is handed out.
        TnReleaseObjectReference(outCtx);
        *outCtx = nullptr;
        TARN_LOG_APPEND(libCtx, nullptr, status);
    }
    return status;
}

int TnDestroyFileCtx(TnFileCtx** ctx)
{
    return TarnDestroyKindObject(kFileCtxKind, ctx, __func__);
}

// Builds a second context by running the original's implementation again with the same info.
// localData is not copied; the clone has whatever its own set-up creates.
int TarnCloneFileCtx(void* object, void* newHandleAddress)
{
    if (!object || !newHandleAddress) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(object, TN_KIND_FILE_CTX)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    auto* ctx = static_cast<TnFileCtx*>(object);
    TnFileCtx* clone = nullptr;
    int status = TnCreateFileCtx(ctx->header.libCtx, ctx->impl, ctx->implInfo, &clone);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status;
    }
    *static_cast<TnFileCtx**>(newHandleAddress) = clone;
    return TN_SUCCESS;
}

int TarnResolveFileCtx(TnLibCtx* libCtx, TnFileCtx* given, TnFileCtx** out)
{
    TnFileCtx* ctx = given;
    // The library context is consulted only when no context was given, so an explicit one works
    // even with a null libCtx.
    if (!ctx) {
        if (!TarnIsLibCtx(libCtx)) return TN_ERROR_NO_FILE_CTX;
        ctx = static_cast<TnFileCtx*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_FILE_CTX));
        if (!ctx) return TN_ERROR_NO_FILE_CTX;
    }
    // Checked for the default as well as for a given context, and *out stays untouched on every
    // error.
    if (!TarnIsKind(ctx, TN_KIND_FILE_CTX)) return TN_ERROR_INVALID_FILE_CTX;
    *out = ctx;
    return TN_SUCCESS;
}
