// Internal view of the identity-based cache context and its operations.
#ifndef CRYPTO_IBECACHE_IBECACHE_H
#define CRYPTO_IBECACHE_IBECACHE_H

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/ibe.h"
#include "tn/mpint.h"
#include "tn/thread.h"

// Exported-entry type words.
#define TARN_IBE_CACHE_EXPORT_BF 0x0BF1u
#define TARN_IBE_CACHE_EXPORT_BB 0x0BB1u

struct TarnIBECacheEntry {
    uint32_t useCount;
    uint32_t type;             // 1 BF, 4 BB
    unsigned char* reference;  // owned
    uint32_t referenceLength;
    uint32_t primeLength;  // octets of p, which the reference opens with
    void* schemeCtx;       // owned
    TarnIBECacheEntry* prev;
    TarnIBECacheEntry* next;
};

struct TarnIBECacheData {
    TnLock* lock;
    uint32_t addedCount;
    TarnIBECacheEntry* head;
    TarnIBECacheEntry* tail;
};

struct TnIBECacheCtx {
    TarnObjectHeader header;
    int (*add)(TnIBECacheCtx* cache, uint32_t type, void* schemeCtx);
    int (*searchByReference)(TnIBECacheCtx* cache, uint32_t type, const unsigned char* reference, uint32_t length,
                             uint32_t* outIndex, void** outSchemeCtx);
    int (*entryCount)(TnIBECacheCtx* cache, uint32_t* outCount);
    int (*release)(TnIBECacheCtx* cache, void** schemeCtx);
    int (*getEntry)(TnIBECacheCtx* cache, uint32_t index, unsigned char* buffer, uint32_t bufferSize,
                    uint32_t* outLength);
    int (*parseEntry)(TnLibCtx* libCtx, void* unused, const unsigned char* entry, uint32_t length, uint32_t* outType,
                      const unsigned char** outReference, uint32_t* outReferenceLength);
    int (*setEntry)(TnIBECacheCtx* cache, TnMpIntCtx* mpCtx, const unsigned char* entry, uint32_t length,
                    uint32_t* outIndex);
    int (*deleteEntry)(TnIBECacheCtx* cache, uint32_t index);
    int (*lock)(TnIBECacheCtx* cache);
    int (*unlock)(TnIBECacheCtx* cache);
    TarnIBECacheData* cache;
    void (*destroyCallback)(TnIBECacheCtx* ctx, TarnIBECacheData* cache);
};

int TarnAddBfCtxToCache(TnIBECacheCtx* cache, uint32_t type, void* schemeCtx);
// type 0 matches any type. outSchemeCtx, when given, receives the entry's context and counts one use.
int TarnSearchCacheByReference(TnIBECacheCtx* cache, uint32_t type, const unsigned char* reference, uint32_t length,
                               uint32_t* outIndex, void** outSchemeCtx);
// A context whose parameter set lies on the curve of p and q (of either type, counting one use as
// a search by reference does: hand it back through cache->release); TN_ERROR_NO_ELEMENT_AT_INDEX
// when the cache holds none. Its curve serves the coordinate conversions of any set on that curve.
int TarnSearchCacheByCurve(TnIBECacheCtx* cache, const TnItem& p, const TnItem& q, void** outSchemeCtx);
int TarnGetIBECacheEntryCount(TnIBECacheCtx* cache, uint32_t* outCount);
int TarnReleaseBfCtxFromCache(TnIBECacheCtx* cache, void** schemeCtx);
int TarnGetIBECacheEntry(TnIBECacheCtx* cache, uint32_t index, unsigned char* buffer, uint32_t bufferSize,
                         uint32_t* outLength);
// The reference returned points into the entry (p, q and the points: the same key the cache uses).
int TarnParseIBECacheEntry(TnLibCtx* libCtx, void* unused, const unsigned char* entry, uint32_t length,
                           uint32_t* outType, const unsigned char** outReference, uint32_t* outReferenceLength);
int TarnSetIBECacheEntry(TnIBECacheCtx* cache, TnMpIntCtx* mpCtx, const unsigned char* entry, uint32_t length,
                         uint32_t* outIndex);
int TarnDeleteIBECacheEntry(TnIBECacheCtx* cache, uint32_t index);
int TarnLockIBECache(TnIBECacheCtx* cache);
int TarnUnlockIBECache(TnIBECacheCtx* cache);
void TarnDestroyIBECacheData(TnIBECacheCtx* ctx, TarnIBECacheData* cache);

// The library context's cache: the one under info id 2, or null. A detached cache (id 92) is
// never returned.
TnIBECacheCtx* TarnGetLibCtxIBECache(TnLibCtx* libCtx);

#endif  // CRYPTO_IBECACHE_IBECACHE_H
