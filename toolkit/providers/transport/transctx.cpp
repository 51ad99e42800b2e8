// Transport-context objects: creation with the default component version, destruction of
// everything the context holds, and Param access.
#include "providers/transport/transctx.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/memory.h"

// Creates, configures and destroys transport contexts by handing one kind descriptor to the
// generic object routines. Creation builds the object, stores a default component version and only
// then calls the provider's Impl. Release hooks left in the context are called back at
// destruction, so data stored there without its hook is not released by this code.
static constexpr const char* kTarnModule = "ibe/api/transctx";

namespace {

// Receives the address of the handle, not the handle itself. Each hook is optional and tested
// first, because a context may be destroyed before an Impl or Param has installed any.
int DestroyTransportBody(void* handleAddress)
{
    auto* ctx = *static_cast<TnTransportCtx**>(handleAddress);
    TnLibCtx* lib = ctx->header.libCtx;
    TnFree(lib, &ctx->componentVersion);
    TnFree(lib, &ctx->credentials.userName);
    TnFree(lib, &ctx->credentials.password);
    TnFree(lib, &ctx->authToken);
    if (ctx->extraSlotRelease) ctx->extraSlotRelease(lib, &ctx->extraSlot);
    if (ctx->traceClear) ctx->traceClear(ctx);
    // The hook gets the context too, so it must run before the base is destroyed; by now the
    // credentials, token and trace have already been released.
    if (ctx->providerRelease) ctx->providerRelease(ctx, ctx->providerData);
    ctx->providerData = nullptr;
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kTransportKind{TN_KIND_TRANSPORT_CTX,
                                  sizeof(TnTransportCtx),
                                  DestroyTransportBody,
                                  TN_CODE_TRANSPORT_SET,
                                  TN_CODE_TRANSPORT_GET,
                                  TN_ERROR_INVALID_TRANSPORT_CTX,
                                  kTarnModule,
                                  true,
                                  false};  // the Impl is checked and applied by the create function

}  // namespace

// Copies before freeing, so a failed allocation leaves the old version in place and text may even
// point into the held string.
int TarnResetComponent(TnTransportCtx* ctx, const char* text)
{
    TnLibCtx* lib = ctx->header.libCtx;
    char* copy = TarnDupText(lib, text, __func__, __LINE__);
    if (!copy) {
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TnFree(lib, &ctx->componentVersion);
    ctx->componentVersion = copy;
    return TN_SUCCESS;
}

int TnCreateTransportCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnTransportCtx** ctx)
{
    // libCtx is still unchecked here, so errors are logged against it only if it proves to be a
    // library context.
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    if (!impl) {
        TARN_LOG_ORIGIN(logCtx, nullptr, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    // The object is made without the Impl first, so that the default component version is in
    // place before the provider sees the context.
    int status = TarnCreateKindObject(kTransportKind, libCtx, nullptr, nullptr, ctx, __func__);
    if (status != TN_SUCCESS) return status;
    status = TarnResetComponent(*ctx, TN_TRANSPORT_DEFAULT_COMPONENT);
    if (status == TN_SUCCESS) status = impl(ctx, info, TN_CODE_TRANSPORT_SET);
    // Reached by a failed version copy or a failed Impl; either way the caller gets a null handle,
    // never a half-built context.
    if (status != TN_SUCCESS) {
        TnReleaseObjectReference(ctx);
        *ctx = nullptr;
        TARN_LOG_APPEND(libCtx, nullptr, status);
    }
    return status;
}

int TnDestroyTransportCtx(TnTransportCtx** ctx)
{
    return TarnDestroyKindObject(kTransportKind, ctx, __func__);
}

int TnSetTransportParam(TnTransportCtx* ctx, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kTransportKind, ctx, param, info, __func__);
}

int TnGetTransportParam(TnTransportCtx* ctx, TnParamFunction param, void* out)
{
    return TarnGetKindParam(kTransportKind, ctx, param, out, __func__);
}
