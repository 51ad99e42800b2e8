// The identity-based cache context object.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/ibecache/ibecache.h"

// Creates, configures and destroys the cache object, and finds the one attached to a library
// context. Creation and destruction go through the shared kind functions and the kind record
// below. TnIBECacheCtxImplBasic allocates the data block and its lock and fills in the operation
// table, and the callback it installs takes the data down again when the object is destroyed.
static constexpr const char* kTarnModule = "crypto/api/ibecache";

namespace {

// The data goes before the object base, because the callback still needs the object to reach its
// library context. An object that was never configured has no data and skips that step.
int DestroyIBECacheCtx(void* handleAddress)
{
    auto** handle = static_cast<TnIBECacheCtx**>(handleAddress);
    TnIBECacheCtx* ctx = *handle;
    if (ctx->destroyCallback && ctx->cache) ctx->destroyCallback(ctx, ctx->cache);
    ctx->cache = nullptr;
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kIBECacheKind = {
    TN_KIND_IBE_CACHE_CTX,
    sizeof(TnIBECacheCtx),
    DestroyIBECacheCtx,
    TN_CODE_IBE_CACHE_SET,
    0,
    TN_ERROR_INVALID_IBE_CACHE_CTX,
    kTarnModule,
    true,
    true,
};

}  // namespace

int TnCreateIBECacheCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnIBECacheCtx** outCtx)
{
    return TarnCreateKindObject(kIBECacheKind, libCtx, impl, info, outCtx, __func__);
}

int TnDestroyIBECacheCtx(TnIBECacheCtx** ctx)
{
    return TarnDestroyKindObject(kIBECacheKind, ctx, __func__);
}

int TnIBECacheCtxImplBasic(void* handleAddress, void* info, int code)
{
    auto** handle = static_cast<TnIBECacheCtx**>(handleAddress);
    TnIBECacheCtx* ctx = handle ? *handle : nullptr;
    TnLibCtx* libCtx = TarnObjectLibCtx(ctx);
    if (code != TN_CODE_IBE_CACHE_SET) {
        TARN_LOG_ORIGIN(libCtx, ctx, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    // The basic implementation takes no settings, so a non-null info is refused rather than
    // ignored.
    if (info || !ctx) {
        TARN_LOG_ORIGIN(libCtx, ctx, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    auto* data = static_cast<TarnIBECacheData*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnIBECacheData), 0));
    if (!data) {
        TARN_LOG_ORIGIN(libCtx, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TnThreadProvider* thread = libCtx->thread;
    int status = thread->createLock(thread, &data->lock);
    // ctx does not point at the block yet, so the destroy callback would not find it and it is
    // freed here.
    if (status) {
        void* block = data;
        TnFree(libCtx, &block);
        TARN_LOG_APPEND(libCtx, ctx, status);
        return status;
    }
    ctx->add = TarnAddBfCtxToCache;
    ctx->searchByReference = TarnSearchCacheByReference;
    ctx->entryCount = TarnGetIBECacheEntryCount;
    ctx->release = TarnReleaseBfCtxFromCache;
    ctx->getEntry = TarnGetIBECacheEntry;
    ctx->parseEntry = TarnParseIBECacheEntry;
    ctx->setEntry = TarnSetIBECacheEntry;
    ctx->deleteEntry = TarnDeleteIBECacheEntry;
    ctx->lock = TarnLockIBECache;
    ctx->unlock = TarnUnlockIBECache;
    ctx->cache = data;
    ctx->destroyCallback = TarnDestroyIBECacheData;
    TarnSetConfigured(ctx);
    return 0;
}

TnIBECacheCtx* TarnGetLibCtxIBECache(TnLibCtx* libCtx)
{
    // Only the cache the context holds: the marker of a detached one may point at a cache its
    // owner has destroyed since. Users of a detached cache reach it through their own reference.
    void* cache = TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_IBE_CACHE_CTX);
    // The info slot holds an untyped pointer, so the kind is checked before the cast.
    if (!cache || !TarnIsKind(cache, TN_KIND_IBE_CACHE_CTX)) return nullptr;
    return static_cast<TnIBECacheCtx*>(cache);
}
