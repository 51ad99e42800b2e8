// The MP-integer context object and the Chinese-remainder exponentiation built on its table.
#include "crypto/api/mpctx.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/mpint/opensslbn/bnwrap.h"

// Creates, clones and destroys the context that carries a table of MP-integer operations, and
// computes a Chinese-remainder exponentiation through such a table. Creation allocates the object
// and then lets the caller's Impl set it up. The Impl and its info stay in the object, so cloning
// is the same creation run again.
static constexpr const char* kTarnModule = "crypto/api/mpctx";

namespace {

int DestroyMpIntCtxObject(void* handleAddress)
{
    auto* ctx = *static_cast<TnMpIntCtx**>(handleAddress);
    // Has to run before the base destroy, which frees ctx. The object starts zero-filled, so
    // implDestroy is still null if an Impl failed before setting it.
    if (ctx && ctx->implDestroy) ctx->implDestroy(ctx, ctx->scratchKey);
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kMpKind{TN_KIND_MP_INT_CTX,
                           sizeof(TnMpIntCtx),
                           DestroyMpIntCtxObject,
                           TN_CODE_MP_INT_CTX_SET,
                           0,
                           TN_ERROR_INVALID_MP_INT_CTX,
                           kTarnModule,
                           true,
                           true};

}  // namespace

int TnCreateMpIntCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnMpIntCtx** outCtx)
{
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    if (!impl) {
        TARN_LOG_ORIGIN(logCtx, nullptr, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    int status =
        TnCreateObject(libCtx, outCtx, sizeof(TnMpIntCtx), TN_TYPE_WORD(TN_KIND_MP_INT_CTX), DestroyMpIntCtxObject);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(logCtx, nullptr, status);
        return status;
    }
    TnMpIntCtx* ctx = *outCtx;
    ctx->header.typeWord |= TARN_OBJECT_THREAD_SAFE;
    ctx->header.clone = TarnCloneMpIntCtx;
    ctx->impl = impl;
    ctx->implInfo = info;
    status = impl(outCtx, info, TN_CODE_MP_INT_CTX_SET);
    if (status != TN_SUCCESS) {
        TnReleaseObjectReference(outCtx);
        *outCtx = nullptr;
        TARN_LOG_APPEND(libCtx, nullptr, status);
    }
    return status;
}

int TnDestroyMpIntCtx(TnMpIntCtx** ctx)
{
    return TarnDestroyKindObject(kMpKind, ctx, __func__);
}

int TarnCloneMpIntCtx(void* object, void* newHandleAddress)
{
    if (!TarnIsKind(object, TN_KIND_MP_INT_CTX)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(object) ? object : nullptr, TN_ERROR_INVALID_MP_INT_CTX);
        return TN_ERROR_INVALID_MP_INT_CTX;
    }
    auto* ctx = static_cast<TnMpIntCtx*>(object);
    // Nothing is copied from ops or scratchKey; the Impl runs afresh. implInfo is passed on as the
    // same pointer, so what it points to must stay valid while the context can still be cloned.
    int status =
        TnCreateMpIntCtx(ctx->header.libCtx, ctx->impl, ctx->implInfo, static_cast<TnMpIntCtx**>(newHandleAddress));
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

const TnMpIntOps* TnGetMpIntOps(const TnMpIntCtx* ctx)
{
    // The table lies inside the context, so the pointer is good only while the context lives.
    return TarnIsKind(ctx, TN_KIND_MP_INT_CTX) ? &ctx->ops : nullptr;
}

int TarnModExpCRT(const TnMpInt* base, const TnMpInt* p, const TnMpInt* q, const TnMpInt* dP, const TnMpInt* dQ,
                  const TnMpInt* qInv, TnMpInt* result)
{
    if (!base || !p || !q || !dP || !dQ || !qInv || !result) return TN_ERROR_NULL_ARG;
    TnMpIntCtx* ctx = base->ctx;
    const TnMpIntOps& ops = ctx->ops;
    TnMpInt* t1 = nullptr;
    TnMpInt* t2 = nullptr;
    int status = ops.create(ctx, &t1);
    if (status == TN_SUCCESS) status = ops.create(ctx, &t2);
    if (status == TN_SUCCESS) status = ops.modExp(base, dP, p, t1);
    if (status == TN_SUCCESS) status = ops.modExp(base, dQ, q, t2);
    int cmp = 0;
    if (status == TN_SUCCESS) status = ops.compare(t1, t2, &cmp);
    // Keeps the difference from going negative; one p is enough when p is larger than q, since t2
    // is below q. With base 5, p 11, q 7, dP 7, dQ 1 and qInv 8, t1 is 3 and t2 is 5, so t1
    // becomes 14 and the difference 9.
    if (status == TN_SUCCESS && cmp < 0) status = ops.add(t1, p, t1);
    if (status == TN_SUCCESS) status = ops.subtract(t1, t2, t1);
    // result serves as scratch from here on, so it must not be the same object as p or q, which
    // are read again below, and it holds a partial value after a failure. In the example 8 * 9 =
    // 72, which reduces to 6 mod 11.
    if (status == TN_SUCCESS) status = ops.multiply(qInv, t1, result);
    if (status == TN_SUCCESS) status = ops.modReduce(result, p, t1);
    if (status == TN_SUCCESS) status = ops.multiply(t1, q, result);
    // 6 * 7 + 5 = 47, which is 5^7 mod 77. No last reduction is needed: t1 is at most p - 1 and t2
    // at most q - 1, so the sum stays below p * q.
    if (status == TN_SUCCESS) status = ops.add(result, t2, result);
    ops.destroy(&t1);
    ops.destroy(&t2);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}
