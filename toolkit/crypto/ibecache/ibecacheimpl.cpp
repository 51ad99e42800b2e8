// The identity-based cache: every scheme context built once in a process, shared by every later
// user of the same parameter set, exported to and imported from the byte form storage keeps.
#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/ibecache/ibecache.h"

// Keeps scheme contexts in a linked list, each filed under a reference made of p, q and the point
// coordinates. A lookup that hands out a context counts a use on the entry and takes a reference
// on the cache object; a release undoes both, and only an entry without uses can be deleted.
// Export writes a header, the reference and the point tables; import rebuilds a context from them
// and files it only when its own reference matches. The operations work on the list under the
// cache lock. Indexes are list positions, so a deletion shifts later entries.
static constexpr const char* kTarnModule = "crypto/algorithms/ibe/ibecacheimpl";

namespace {

TnLibCtx* CacheLibCtx(TnIBECacheCtx* cache)
{
    return TarnObjectLibCtx(cache);
}

// An object whose data block is absent counts as invalid, so the lock is not looked for behind a
// null pointer.
bool ValidCache(TnIBECacheCtx* cache)
{
    return cache && TarnIsKind(cache, TN_KIND_IBE_CACHE_CTX) && cache->cache;
}

// Holds the cache lock for a scope (the lock is recursive for its holder).
class CacheLock {
public:
    // A failed lock is remembered in status_, and the destructor then does not unlock. Callers
    // check status() before they touch the list.
    explicit CacheLock(TnIBECacheCtx* cache) : cache_(cache) { status_ = TarnLockIBECache(cache); }
    ~CacheLock()
    {
        if (!status_) TarnUnlockIBECache(cache_);
    }
    int status() const { return status_; }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    TnIBECacheCtx* cache_;
    int status_;
};

// Walks from the head; an index past the end gives null. The caller holds the lock, also for as
// long as it uses the entry.
TarnIBECacheEntry* EntryAt(TarnIBECacheData* data, uint32_t index)
{
    TarnIBECacheEntry* e = data->head;
    for (uint32_t i = 0; e && i < index; ++i) e = e->next;
    return e;
}

// Frees the entry with the context and reference it owns. The links of its neighbours are not
// mended, so the caller unlinks it first or is taking down the whole list.
void FreeEntry(TnLibCtx* libCtx, TarnIBECacheEntry* entry)
{
    // schemeCtx is untyped, so the type has to say which scheme's context is being freed.
    TarnIbeSchemeFree(entry->type, entry->schemeCtx);
    entry->schemeCtx = nullptr;
    TnFree(libCtx, &entry->reference);
    void* block = entry;
    TnFree(libCtx, &block);
}

// The first octet is the highest: 0B F1 with n = 2 reads as 0x0BF1. Above 8 octets the highest
// would be lost.
uint64_t ReadBE(const unsigned char* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Works backwards from the lowest octet, so short values get leading zeros: 64 in four octets is
// 00 00 00 40.
void WriteBE(unsigned char* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// Right-aligns a big-endian value in width octets (leading zero octets of the value dropped).
bool PutRight(unsigned char* out, uint32_t width, const unsigned char* data, uint32_t length)
{
    // Dropping zeros first makes the result depend on the value alone: 00 00 12 34 and 12 34 both
    // fill a width of 3 as 00 12 34.
    while (length && *data == 0) {
        ++data;
        --length;
    }
    // Checked after the stripping, so only a value that needs more octets is refused; it also
    // keeps width - length from wrapping.
    if (length > width) return false;
    memset(out, 0, width - length);
    if (length) memcpy(out + (width - length), data, length);
    return true;
}

// The length left here for p and q becomes their field width, n or m. A value of zero gives 0,
// which the reference builder and the curve search take as nothing to work with.
uint32_t StrippedLength(const TnItem& item)
{
    uint32_t length = item.len;
    const unsigned char* p = item.data;
    while (length && p && *p == 0) {
        ++p;
        --length;
    }
    return length;
}

// The points of a parameter set in reference order: base and public point for BF, base, alpha,
// beta and gamma for BB. Returns their number.
int ParamPoints(const TnBFType1IBEParamsInfo* bf, const TnBBType1IBEParamsInfo* bb, const TnIBEPoint* points[4])
{
    // The addresses point into the given record, which must outlive their use. When both records
    // are given, bf wins.
    if (bf) {
        points[0] = &bf->basePoint;
        points[1] = &bf->pubPoint;
        return 2;
    }
    points[0] = &bb->basePoint;
    points[1] = &bb->alpha;
    points[2] = &bb->beta;
    points[3] = &bb->gamma;
    return 4;
}

// The reference form of a set: p in n octets, q in m, then x and y of every point in n each.
// False when a value is wider than its field.
bool PutReference(unsigned char* at, uint32_t n, uint32_t m, const TnItem& p, const TnItem& q,
                  const TnIBEPoint* const* points, int count)
{
    // Stops at the first value that is too wide, so after false the output may be partly written
    // and must not be used.
    bool ok = PutRight(at, n, p.data, p.len) && PutRight(at + n, m, q.data, q.len);
    // Each point takes 2n octets from here on: with n = 64, m = 20 and two points the whole
    // reference is 84 + 256 = 340 octets.
    at += n + m;
    for (int i = 0; ok && i < count; ++i) {
        ok = PutRight(at, n, points[i]->x.data, points[i]->x.len) &&
             PutRight(at + n, n, points[i]->y.data, points[i]->y.len);
        at += 2 * n;
    }
    return ok;
}

struct ExportLayout {
    uint32_t type = 0;
    // n is the width of p and of each coordinate, m the width of q, and k the number of points in
    // one table.
    uint64_t n = 0, m = 0, k = 0;
    uint64_t points = 0;  // number of coordinates
    uint64_t tables = 0;  // number of tables
    // The 14 octets are the header: a type word of 2 and n, m and k in 4 each. A table holds k
    // points of two coordinates. A BF entry with n = 64, m = 20 and k = 2 takes 14 + 84 + 256 +
    // 256 = 610 octets.
    uint64_t Total() const { return 14 + n + m + n * points + tables * 2 * k * n; }
    uint64_t ReferenceLength() const { return n + m + n * points; }
};

// Sets what the type alone decides: two points make 4 coordinates for BF, four make 8 for BB. The
// caller fills in n, m and k.
bool LayoutForType(uint32_t exportType, ExportLayout* layout)
{
    if (exportType == TARN_IBE_CACHE_EXPORT_BF) {
        layout->type = TARN_IBE_TYPE_BF;
        layout->points = 4;
        layout->tables = 1;
        return true;
    }
    if (exportType == TARN_IBE_CACHE_EXPORT_BB) {
        layout->type = TARN_IBE_TYPE_BB;
        layout->points = 8;
        layout->tables = 3;
        return true;
    }
    return false;
}

}  // namespace

namespace {

// The key of a context: built from the values the context itself holds, never from what a caller
// or an imported entry claims, so that one parameter set has one key.
// primeLength, when given, receives the octets of p in it.
int CanonicalReference(TnLibCtx* libCtx, uint32_t type, void* schemeCtx, unsigned char** ref, uint32_t* refLength,
                       uint32_t* primeLength = nullptr)
{
    // The values pass through a parameter record built from the context, which is freed again once
    // the reference is made. On success the caller owns *ref.
    int status = 0;
    if (type == TARN_IBE_TYPE_BF) {
        TnBFType1IBEParamsInfo* record = nullptr;
        status = TarnBuildIBEParamsFromBfCtx(libCtx, schemeCtx, &record);
        if (!status) status = TarnBuildIBECacheRefAlloc(libCtx, record, nullptr, ref, refLength);
        // The same stripped length is the width of p inside the reference, so the curve search can
        // tell where q begins.
        if (!status && primeLength) *primeLength = StrippedLength(record->p);
        TnFree(libCtx, &record);
    } else {
        TnBBType1IBEParamsInfo* record = nullptr;
        status = TarnBuildIBEParamsFromBbCtx(libCtx, schemeCtx, &record);
        if (!status) status = TarnBuildIBECacheRefAlloc(libCtx, nullptr, record, ref, refLength);
        if (!status && primeLength) *primeLength = StrippedLength(record->p);
        TnFree(libCtx, &record);
    }
    // The builder answers an unusable set with success and a null reference. A context without a
    // key cannot be filed, so that becomes an error here.
    if (!status && !*ref) status = TN_ERROR_INVALID_INPUT;
    return status;
}

}  // namespace

// Builds the key of a parameter set. Status 0 with *outRef null means that the set has no
// reference, because p or q is empty, a coordinate is missing or a value does not fit its field,
// so callers test the pointer as well as the status. The caller frees the result.
int TarnBuildIBECacheRefAlloc(TnLibCtx* libCtx, const TnBFType1IBEParamsInfo* bf, const TnBBType1IBEParamsInfo* bb,
                              unsigned char** outRef, uint32_t* outLength)
{
    if (!outRef || !outLength || (!bf && !bb)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outRef = nullptr;
    *outLength = 0;
    const TnItem* p = bf ? &bf->p : &bb->p;
    const TnItem* q = bf ? &bf->q : &bb->q;
    const TnIBEPoint* points[4] = {};
    int count = ParamPoints(bf, bb, points);
    // The widths come from the values, not from the lengths given, so a p passed with leading
    // zeros yields the same reference as one without.
    uint32_t n = StrippedLength(*p), m = StrippedLength(*q);
    if (!n || !m) return 0;
    for (int i = 0; i < count; ++i)
        if (!points[i]->x.data || !points[i]->x.len || !points[i]->y.data || !points[i]->y.len) return 0;
    // Summed in 64 bits because n alone may be close to the 32-bit limit, while outLength can
    // carry only 32 bits.
    uint64_t length = static_cast<uint64_t>(n) + m + static_cast<uint64_t>(n) * 2 * count;
    if (length > 0xFFFFFFFFu) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    auto* ref = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, length, 0));
    if (!ref) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    if (!PutReference(ref, n, m, *p, *q, points, count)) {
        // A coordinate wider than p: no reference, so the set never enters the cache.
        TnFree(libCtx, &ref);
        return 0;
    }
    *outRef = ref;
    *outLength = static_cast<uint32_t>(length);
    return 0;
}

// The lock belongs to the cache, but the functions that work it come from the library context's
// thread provider. Each successful call needs its own unlock.
int TarnLockIBECache(TnIBECacheCtx* cache)
{
    if (!ValidCache(cache)) return TN_ERROR_INVALID_IBE_CACHE_CTX;
    TnThreadProvider* thread = CacheLibCtx(cache)->thread;
    return thread->lock(thread, cache->cache->lock);
}

int TarnUnlockIBECache(TnIBECacheCtx* cache)
{
    if (!ValidCache(cache)) return TN_ERROR_INVALID_IBE_CACHE_CTX;
    TnThreadProvider* thread = CacheLibCtx(cache)->thread;
    return thread->unlock(thread, cache->cache->lock);
}

// On success the cache owns schemeCtx and the caller holds one use of it, given back through
// release. On failure the caller still owns the context.
int TarnAddBfCtxToCache(TnIBECacheCtx* cache, uint32_t type, void* schemeCtx)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache) || !schemeCtx || (type != TARN_IBE_TYPE_BF && type != TARN_IBE_TYPE_BB)) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    CacheLock lock(cache);
    if (lock.status()) {
        TARN_LOG_APPEND(libCtx, cache, lock.status());
        return lock.status();
    }
    TarnIBECacheData* data = cache->cache;
    // The same pointer filed twice would later be freed twice. Finding it here counts as success,
    // without a new entry or another use.
    for (TarnIBECacheEntry* e = data->head; e; e = e->next)
        if (e->type == type && e->schemeCtx == schemeCtx) return 0;

    unsigned char* ref = nullptr;
    uint32_t refLength = 0, primeLength = 0;
    int status = CanonicalReference(libCtx, type, schemeCtx, &ref, &refLength, &primeLength);
    TarnIBECacheEntry* entry = nullptr;
    if (!status) {
        entry = static_cast<TarnIBECacheEntry*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnIBECacheEntry), 0));
        if (!entry) status = TN_ERROR_MEMORY;
    }
    // A counted use also holds a reference on the cache object, so the cache outlives the callers
    // working with its contexts. Taken after the other steps that can fail, it never has to be
    // undone below.
    if (!status) status = TnAcquireObjectReference(cache);
    if (status) {
        TnFree(libCtx, &ref);
        if (entry) {
            void* block = entry;
            TnFree(libCtx, &block);
        }
        TARN_LOG_APPEND(libCtx, cache, status);
        return status;
    }
    entry->useCount = 1;
    entry->type = type;
    entry->reference = ref;
    entry->referenceLength = refLength;
    entry->primeLength = primeLength;
    entry->schemeCtx = schemeCtx;
    // Appending at the tail leaves the indexes of earlier entries unchanged, and lets the import
    // predict the new index.
    entry->prev = data->tail;
    if (data->tail)
        data->tail->next = entry;
    else
        data->head = entry;
    data->tail = entry;
    ++data->addedCount;
    return 0;
}

int TarnSearchCacheByReference(TnIBECacheCtx* cache, uint32_t type, const unsigned char* reference, uint32_t length,
                               uint32_t* outIndex, void** outSchemeCtx)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache)) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_INVALID_IBE_CACHE_CTX);
        return TN_ERROR_INVALID_IBE_CACHE_CTX;
    }
    // A set without a reference is simply not in the cache, so this is the ordinary not-found
    // answer and nothing is logged.
    if (!reference || !length) return TN_ERROR_NO_ELEMENT_AT_INDEX;
    CacheLock lock(cache);
    if (lock.status()) {
        TARN_LOG_APPEND(libCtx, cache, lock.status());
        return lock.status();
    }
    uint32_t index = 0;
    for (TarnIBECacheEntry* e = cache->cache->head; e; e = e->next, ++index) {
        if (type && e->type != type) continue;
        // The lengths must agree first, or memcmp could read past the shorter reference.
        if (e->referenceLength != length || memcmp(e->reference, reference, length) != 0) continue;
        if (outSchemeCtx) {
            // Taken before the use is counted, so a failure leaves the entry as it was. Without
            // outSchemeCtx the search only looks and counts nothing.
            int status = TnAcquireObjectReference(cache);
            if (status) {
                TARN_LOG_APPEND(libCtx, cache, status);
                return status;
            }
            ++e->useCount;
            *outSchemeCtx = e->schemeCtx;
        }
        if (outIndex) *outIndex = index;
        return 0;
    }
    // Not found is an answer, not a failure: the caller builds the context then.
    return TN_ERROR_NO_ELEMENT_AT_INDEX;
}

// Compares only p and q and ignores the points, so BF and BB entries can both answer. The first
// match in list order is returned with one use counted.
int TarnSearchCacheByCurve(TnIBECacheCtx* cache, const TnItem& p, const TnItem& q, void** outSchemeCtx)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache) || !outSchemeCtx) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outSchemeCtx = nullptr;
    uint32_t n = StrippedLength(p), m = StrippedLength(q);
    if (!n || !m) return TN_ERROR_NO_ELEMENT_AT_INDEX;
    // Stored references have no leading zeros in p and q, so the caller's are skipped here too:
    // for 00 00 12 34, n is 2 and the pointer moves on by 2.
    const unsigned char* pBytes = p.data + (p.len - n);
    const unsigned char* qBytes = q.data + (q.len - m);
    CacheLock lock(cache);
    if (lock.status()) {
        TARN_LOG_APPEND(libCtx, cache, lock.status());
        return lock.status();
    }
    for (TarnIBECacheEntry* e = cache->cache->head; e; e = e->next) {
        // A reference opens with p in n octets and q in m (the rest is 2n per point): with the
        // widths equal, the octets compare the values themselves.
        uint64_t points = e->type == TARN_IBE_TYPE_BB ? 4 : 2;
        // With n = 64 and m = 20 a BF reference has 84 + 256 = 340 octets and a BB one 84 + 512 =
        // 596. Once primeLength equals n, a matching total means that q is m octets wide.
        if (e->primeLength != n || e->referenceLength != n + m + 2ull * n * points) continue;
        if (memcmp(e->reference, pBytes, n) != 0 || memcmp(e->reference + n, qBytes, m) != 0) continue;
        int status = TnAcquireObjectReference(cache);
        if (status) {
            TARN_LOG_APPEND(libCtx, cache, status);
            return status;
        }
        ++e->useCount;
        *outSchemeCtx = e->schemeCtx;
        return 0;
    }
    return TN_ERROR_NO_ELEMENT_AT_INDEX;
}

int TarnGetIBECacheEntryCount(TnIBECacheCtx* cache, uint32_t* outCount)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache) || !outCount) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    CacheLock lock(cache);
    if (lock.status()) return lock.status();
    // Counted from the list, because addedCount is not lowered when an entry is deleted.
    uint32_t count = 0;
    for (TarnIBECacheEntry* e = cache->cache->head; e; e = e->next) ++count;
    *outCount = count;
    return 0;
}

// Gives back a use and sets the caller's pointer to null; the context stays cached for later
// users. A pointer the cache does not hold is left as it is, and the status is still 0.
int TarnReleaseBfCtxFromCache(TnIBECacheCtx* cache, void** schemeCtx)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache) || !schemeCtx) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!*schemeCtx) return 0;
    bool releaseReference = false;
    {
        CacheLock lock(cache);
        if (lock.status()) {
            TARN_LOG_APPEND(libCtx, cache, lock.status());
            return lock.status();
        }
        for (TarnIBECacheEntry* e = cache->cache->head; e; e = e->next) {
            if (e->schemeCtx != *schemeCtx) continue;
            *schemeCtx = nullptr;
            // With the count at 0 no use is left, and so no object reference that belongs to one;
            // releasing one anyway would take away another holder's.
            if (e->useCount > 0) {
                --e->useCount;
                releaseReference = true;
            }
            break;
        }
    }
    // After unlocking: the last reference destroys the cache and its lock.
    if (releaseReference) {
        TnIBECacheCtx* local = cache;
        int status = TnReleaseObjectReference(&local);
        if (status) {
            // The cache may be gone by now, so the log entry is given no object.
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    return 0;
}

// Meant to be called twice: a null or short buffer answers TN_ERROR_BUFFER_TOO_SMALL with the size
// in outLength, and the second call fills the buffer. The bytes are the form TarnSetIBECacheEntry
// reads.
int TarnGetIBECacheEntry(TnIBECacheCtx* cache, uint32_t index, unsigned char* buffer, uint32_t bufferSize,
                         uint32_t* outLength)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache) || !outLength) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    CacheLock lock(cache);
    if (lock.status()) {
        TARN_LOG_APPEND(libCtx, cache, lock.status());
        return lock.status();
    }
    TarnIBECacheEntry* entry = EntryAt(cache->cache, index);
    if (!entry) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NO_ELEMENT_AT_INDEX);
        return TN_ERROR_NO_ELEMENT_AT_INDEX;
    }
    ExportLayout layout;
    LayoutForType(entry->type == TARN_IBE_TYPE_BF ? TARN_IBE_CACHE_EXPORT_BF : TARN_IBE_CACHE_EXPORT_BB, &layout);
    TnBFType1IBEParamsInfo* bf = nullptr;
    TnBBType1IBEParamsInfo* bb = nullptr;
    // Fills either bf or bb and leaves the other null; the choices below depend on which one is
    // set.
    int status = entry->type == TARN_IBE_TYPE_BF ? TarnBuildIBEParamsFromBfCtx(libCtx, entry->schemeCtx, &bf)
                                                 : TarnBuildIBEParamsFromBbCtx(libCtx, entry->schemeCtx, &bb);
    uint32_t k = 0;
    if (!status) status = TarnIbeSchemeTableCount(entry->type, entry->schemeCtx, &k);
    if (!status) {
        const TnItem& p = bf ? bf->p : bb->p;
        const TnItem& q = bf ? bf->q : bb->q;
        layout.n = StrippedLength(p);
        layout.m = StrippedLength(q);
        layout.k = k;
        // A BB entry with n = 64, m = 20 and k = 2 comes to 14 + 84 + 512 + 768 = 1378 octets.
        uint64_t total = layout.Total();
        if (total > 0xFFFFFFFFu) {
            status = TN_ERROR_INVALID_INPUT;
        } else {
            *outLength = static_cast<uint32_t>(total);
            if (!buffer || bufferSize < total) status = TN_ERROR_BUFFER_TOO_SMALL;
        }
        if (!status) {
            uint32_t n = static_cast<uint32_t>(layout.n), m = static_cast<uint32_t>(layout.m);
            unsigned char* at = buffer;
            // The offsets must match those the import and the parser read: type at 0, n at 2, m at
            // 6 and k at 10, all big-endian.
            WriteBE(at, entry->type == TARN_IBE_TYPE_BF ? TARN_IBE_CACHE_EXPORT_BF : TARN_IBE_CACHE_EXPORT_BB, 2);
            WriteBE(at + 2, n, 4);
            WriteBE(at + 6, m, 4);
            WriteBE(at + 10, k, 4);
            at += 14;
            const TnIBEPoint* points[4] = {};
            int count = ParamPoints(bf, bb, points);
            if (!PutReference(at, n, m, p, q, points, count)) status = TN_ERROR_INVALID_INPUT;
            at += layout.ReferenceLength();
            if (!status) status = TarnIbeSchemeWriteTables(libCtx, entry->type, entry->schemeCtx, n, at);
        }
    }
    // Freed only now, because p, q and the points refer to data in these records.
    TnFree(libCtx, &bf);
    TnFree(libCtx, &bb);
    if (status && status != TN_ERROR_BUFFER_TOO_SMALL)
        TARN_LOG_APPEND(libCtx, cache, status);
    else if (status)
        TARN_LOG_ORIGIN(libCtx, cache, status);
    return status;
}

// Finds the reference without building a context, so an entry can be looked up before it is
// imported. k and the tables are not examined, and outType receives the export type word, not the
// type stored in cache entries.
int TarnParseIBECacheEntry(TnLibCtx* libCtx, void*, const unsigned char* entry, uint32_t length, uint32_t* outType,
                           const unsigned char** outReference, uint32_t* outReferenceLength)
{
    ExportLayout layout;
    if (!entry || length < 14 || !LayoutForType(static_cast<uint32_t>(ReadBE(entry, 2)), &layout)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_GET_INFO_UNAVAILABLE);
        return TN_ERROR_GET_INFO_UNAVAILABLE;
    }
    layout.n = ReadBE(entry + 2, 4);
    layout.m = ReadBE(entry + 6, 4);
    // 64-bit sums of 32-bit fields cannot overflow.
    uint64_t needed = 14 + layout.ReferenceLength();
    // The widths are the entry's own claims, so the reference has to fit in length before a
    // pointer to it is given out. A longer entry is normal, as the tables follow.
    if (needed > length || layout.n == 0) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_GET_INFO_UNAVAILABLE);
        return TN_ERROR_GET_INFO_UNAVAILABLE;
    }
    if (outType) *outType = static_cast<uint32_t>(ReadBE(entry, 2));
    if (outReference) *outReference = entry + 14;
    if (outReferenceLength) *outReferenceLength = static_cast<uint32_t>(layout.ReferenceLength());
    return 0;
}

// Checks the shape, looks for the set in the cache, rebuilds its context from points and tables,
// and files it. The lock is held from the lookup to the end, so no other thread can add the same
// set in between; the cache functions called here take it again.
int TarnSetIBECacheEntry(TnIBECacheCtx* cache, TnMpIntCtx* mpCtx, const unsigned char* entry, uint32_t length,
                         uint32_t* outIndex)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache) || !outIndex) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    ExportLayout layout;
    if (!entry || length < 14 || !LayoutForType(static_cast<uint32_t>(ReadBE(entry, 2)), &layout)) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    layout.n = ReadBE(entry + 2, 4);
    layout.m = ReadBE(entry + 6, 4);
    // Like n and m, this is read from the entry. Only when the three account for length to the
    // last octet do the pointers below stay within it.
    layout.k = ReadBE(entry + 10, 4);
    // Products of 32-bit values stay below 2^70 only in theory; bound the factors first so the
    // 64-bit arithmetic is exact, and a total that does not fit in 32 bits never matches.
    if (layout.n == 0 || layout.m == 0 || layout.n > 0xFFFF || layout.k > 0xFFFF || layout.Total() != length) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_INVALID_SET);
        return TN_ERROR_INVALID_SET;
    }
    CacheLock lock(cache);
    if (lock.status()) {
        TARN_LOG_APPEND(libCtx, cache, lock.status());
        return lock.status();
    }
    const unsigned char* ref = entry + 14;
    uint32_t refLength = static_cast<uint32_t>(layout.ReferenceLength());
    uint32_t index = 0;
    // Only the index is wanted, so no context is asked for and no use counted. A set already
    // present is a success, and the tables in the entry are then not read.
    int status = TarnSearchCacheByReference(cache, layout.type, ref, refLength, &index, nullptr);
    if (status == 0) {
        *outIndex = index;
        return 0;
    }
    if (status != TN_ERROR_NO_ELEMENT_AT_INDEX) {
        TARN_LOG_APPEND(libCtx, cache, status);
        return status;
    }
    // New entries go to the tail, so the count before adding is the index the new entry will have.
    uint32_t count = 0;
    TarnGetIBECacheEntryCount(cache, &count);

    uint32_t n = static_cast<uint32_t>(layout.n), m = static_cast<uint32_t>(layout.m);
    uint32_t k = static_cast<uint32_t>(layout.k);
    // These point into the caller's buffer without copying. With n = 64 and m = 20, p is at offset
    // 14, q at 78, the points at 98 and the BF table at 354.
    const unsigned char* p = entry + 14;
    const unsigned char* q = p + n;
    const unsigned char* pts = q + m;
    const unsigned char* tables = pts + layout.points * n;
    // Each point is x followed by y: for i = 1 and n = 64 they lie 128 and 192 octets into the
    // points.
    auto point = [&](int i) {
        TnIBEPoint pt{};
        pt.x = {const_cast<unsigned char*>(pts + 2 * i * n), n};
        pt.y = {const_cast<unsigned char*>(pts + (2 * i + 1) * n), n};
        return pt;
    };
    void* schemeCtx = nullptr;
    if (layout.type == TARN_IBE_TYPE_BF) {
        TnBFType1IBECurveInfo curve{};
        curve.p = {const_cast<unsigned char*>(p), n};
        curve.q = {const_cast<unsigned char*>(q), m};
        curve.basePoint = point(0);
        TnIBEPoint pub = point(1);
        status = TarnBuildBfCtx(libCtx, mpCtx, &curve, &pub, k, tables, &schemeCtx);
    } else {
        TnBBType1IBEParamsInfo bb{};
        bb.p = {const_cast<unsigned char*>(p), n};
        bb.q = {const_cast<unsigned char*>(q), m};
        bb.basePoint = point(0);
        bb.alpha = point(1);
        bb.beta = point(2);
        bb.gamma = point(3);
        // Octets in one table. The three BB tables lie back to back, so they start at 0, 1 and 2
        // times this length.
        uint64_t tableLength = 2ull * k * n;
        status =
            TarnBuildBbCtx(libCtx, mpCtx, &bb, k, tables, tables + tableLength, tables + 2 * tableLength, &schemeCtx);
    }
    if (!status) {
        // The entry's points must be the context's own (a y is only read for its parity when the
        // context is built): otherwise the context would be filed under a key no lookup makes.
        unsigned char* canonical = nullptr;
        uint32_t canonicalLength = 0;
        status = CanonicalReference(libCtx, layout.type, schemeCtx, &canonical, &canonicalLength);
        if (!status && (canonicalLength != refLength || memcmp(canonical, ref, refLength) != 0))
            status = TN_ERROR_INVALID_SET;
        TnFree(libCtx, &canonical);
        if (!status) status = TarnAddBfCtxToCache(cache, layout.type, schemeCtx);
        // The cache takes ownership only when the add succeeds, so after a mismatch or a failed
        // add the context is still this function's to free.
        if (status) TarnIbeSchemeFree(layout.type, schemeCtx);
    }
    if (!status) {
        // The import itself is no user: the entry ends with use count 0.
        TarnReleaseBfCtxFromCache(cache, &schemeCtx);
        *outIndex = count;
    }
    if (status) TARN_LOG_APPEND(libCtx, cache, status);
    return status;
}

// Later entries move down by one, so an index obtained earlier may then name a different entry.
int TarnDeleteIBECacheEntry(TnIBECacheCtx* cache, uint32_t index)
{
    TnLibCtx* libCtx = CacheLibCtx(cache);
    if (!ValidCache(cache)) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_INVALID_IBE_CACHE_CTX);
        return TN_ERROR_INVALID_IBE_CACHE_CTX;
    }
    CacheLock lock(cache);
    if (lock.status()) {
        TARN_LOG_APPEND(libCtx, cache, lock.status());
        return lock.status();
    }
    TarnIBECacheData* data = cache->cache;
    TarnIBECacheEntry* entry = EntryAt(data, index);
    if (!entry) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_NO_ELEMENT_AT_INDEX);
        return TN_ERROR_NO_ELEMENT_AT_INDEX;
    }
    // A caller still holds this context, and freeing it would leave that pointer dangling. Release
    // lowers the count but keeps the entry, so an idle entry stays until it is deleted here.
    if (entry->useCount > 0) {
        TARN_LOG_ORIGIN(libCtx, cache, TN_ERROR_INVALID_DELETE);
        return TN_ERROR_INVALID_DELETE;
    }
    // A missing neighbour means that the entry sits at that end, so head or tail moves instead.
    // Removing the only entry leaves both null.
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        data->head = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    else
        data->tail = entry->prev;
    FreeEntry(libCtx, entry);
    return 0;
}

// Takes no lock, since the lock itself is destroyed here, and frees entries whatever their use
// count. Nobody may be using the cache any more.
void TarnDestroyIBECacheData(TnIBECacheCtx* ctx, TarnIBECacheData* cache)
{
    TnLibCtx* libCtx = TarnObjectLibCtx(ctx);
    if (!cache) return;
    TarnIBECacheEntry* e = cache->head;
    while (e) {
        // Read first, because FreeEntry releases the memory that holds the link.
        TarnIBECacheEntry* next = e->next;
        FreeEntry(libCtx, e);
        e = next;
    }
    TnThreadProvider* thread = libCtx->thread;
    // The lock goes before the block, which stores the pointer to it.
    thread->destroyLock(thread, &cache->lock);
    void* block = cache;
    TnFree(libCtx, &block);
}
