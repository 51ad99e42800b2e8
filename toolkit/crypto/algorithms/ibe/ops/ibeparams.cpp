// Identity-based parameter objects: BF parameters, the BF curve alone, and BB parameters. Each set
// validates the record, completes missing coordinates (on the curve of a cached context of the same
// p and q when there is one), keeps one private copy, which its clones share, and builds (or finds
// in the cache) the scheme context.
#include <atomic>
#include <cstring>
#include <new>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "crypto/ibecache/ibecache.h"
#include "tn/parameter.h"

// Parameter objects pass through one shared set/get body. A set checks the record, brings the
// points of full parameter sets to canonical x and y, copies everything into one reference-counted
// block and attaches a scheme context to it. Contexts come from a find-or-build step that holds
// the cache lock from the search until a new context is entered. The cache that counted a use is
// stored beside the context, and the context must go back through that same pair. Clones only add
// a holder to the block, so its contents must stay constant until the last holder hands back the
// context and frees the memory.
static constexpr const char* kTarnModule = "crypto/algorithms/ibe/ibeparamtype";

namespace {

#define TARN_IBE_PARAM_CURVE 0x100u
// A get of full BF parameters requires this bit; a get of the curve does not look at it.
#define TARN_IBE_PARAM_PUBLIC 0x200u
// A get through any of the three Params fails with TN_ERROR_INVALID_GET while this bit is clear.
#define TARN_IBE_PARAM_SET 0x800u

// The private copy: one block, the record first, then every string it points to. Nothing in it
// changes once it is made, so the clones of an object share it (and its use of the scheme context)
// instead of completing the points and looking the context up again: the last holder frees it.
struct IbeParamData {
    // Set to 1 when the block is made, raised by each clone and lowered by ReleaseParamData;
    // whoever lowers it from 1 tears the block down.
    std::atomic<uint32_t> holders;  // parameter objects sharing the block
    TnLibCtx* libCtx;               // the block's allocator, shared by the object and its clones
    // Selects the free routine for schemeCtx and tells which of bf and bb holds the record, so it
    // must agree with the record that was filled.
    uint32_t family;                // 1 BF, 4 BB
    bool curveOnly;
    // For a curve pubPoint stays empty. Code here casts this record to the curve record, which
    // relies on p, q and basePoint coming first in the same layout.
    TnBFType1IBEParamsInfo bf;  // BF parameters, or the curve in its first three fields
    TnBBType1IBEParamsInfo bb;
    void* schemeCtx;
    // Must be handed back together with schemeCtx. Null means no cache knows the context, so
    // releasing the block frees the context directly.
    TnIBECacheCtx* schemeCache;  // the cache that counts the block's use of schemeCtx, or null
    uint32_t stringsLength;
    // strings follow
};

// Length of a big-endian number without its leading zero octets: 00 00 01 FF gives 2, and a number
// of zeros alone gives 0. Callers use it for the true byte length of p, which fixes the width n of
// the coordinates.
uint32_t Stripped(const TnItem& item)
{
    uint32_t n = item.len;
    const unsigned char* p = item.data;
    while (n && *p == 0) {
        ++p;
        --n;
    }
    return n;
}

bool Present(const TnItem& item)
{
    return item.data && item.len;
}

// Compressed encoding of n + 1 octets from a point that has y (form from y's parity, then x) or
// only a compressed x (its form octet kept, x right-aligned). False when x does not fit.
bool Compress(const TnIBEPoint& pt, uint32_t n, unsigned char* out)
{
    // Clearing all n + 1 octets first supplies the zero padding for an x shorter than n.
    memset(out, 0, n + 1);
    const unsigned char* x = pt.x.data;
    uint32_t xLength = pt.x.len;
    if (Present(pt.y)) {
        // The number is big-endian, so its last octet carries the parity: an even y gives form 2,
        // an odd one 3.
        out[0] = static_cast<unsigned char>(2 + (pt.y.data[pt.y.len - 1] & 1));
    } else {
        if (!Present(pt.x)) return false;
        // Without y, the first octet of x is the form octet and only its low bit is kept. With n =
        // 4, the input 03 00 12 has form 3 and x 12, and comes out as 03 00 00 00 12.
        out[0] = static_cast<unsigned char>(2 + (x[0] & 1));
        ++x;
        --xLength;
    }
    while (xLength && *x == 0) {
        ++x;
        --xLength;
    }
    // Tested after leading zeros are dropped, so an over-long x still passes when its value fits
    // in n octets. It also keeps the copy below inside the buffer.
    if (xLength > n) return false;
    if (xLength) memcpy(out + 1 + (n - xLength), x, xLength);
    return true;
}

// Checks the shape of a point, not whether it lies on the curve. Two forms pass: y with an
// optional x, both at most pLength octets, or no y and a compressed x of at most pLength + 1
// octets, the extra one being the form octet.
int CheckPoint(const TnIBEPoint& pt, uint32_t pLength)
{
    if (pt.reserved != 0) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (Present(pt.y)) {
        if (pt.y.len > pLength) return TN_ERROR_INVALID_ASSOCIATED_INFO;
        if (pt.x.data && pt.x.len > pLength) return TN_ERROR_INVALID_ASSOCIATED_INFO;
        // A null x with a non-zero length is refused, because Compress goes by the length alone
        // when y is present and would read through the null pointer.
        if (!pt.x.data && pt.x.len) return TN_ERROR_INVALID_ASSOCIATED_INFO;
        return 0;
    }
    if (!Present(pt.x) || pt.x.len > pLength + 1 || pt.y.len) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    return 0;
}

}  // namespace

int TarnCheckCurve(TnLibCtx* libCtx, const TnBFType1IBECurveInfo* record)
{
    int status = 0;
    if (!record || !Present(record->p) || !Present(record->q)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (!status) status = CheckPoint(record->basePoint, record->p.len);
    if (status) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int TarnCheckParams(TnLibCtx* libCtx, const TnBFType1IBEParamsInfo* record)
{
    // The cast works because both records begin with p, q and basePoint. This call also rejects a
    // null record, so pubPoint is read only after it has succeeded.
    int status = TarnCheckCurve(libCtx, reinterpret_cast<const TnBFType1IBECurveInfo*>(record));
    if (!status) status = CheckPoint(record->pubPoint, record->p.len);
    if (status) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

// ---- Scheme contexts: find in the cache, or build. ----

int TarnBuildBfCtx(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBFType1IBECurveInfo* record, const TnIBEPoint* pubPoint,
                   uint32_t tableCount, const unsigned char* table, void** outCtx)
{
    // The width comes from p without leading zeros, as the encodings are n + 1 octets long
    // whatever padding the caller's p carries.
    uint32_t n = Stripped(record->p);
    if (!n) return TN_ERROR_INVALID_INPUT;
    // One block holds both encodings. For a p of 64 octets the base point takes octets 0 to 64 and
    // the public point 65 to 129.
    auto* buf = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, 2 * (n + 1), 0));
    if (!buf) return TN_ERROR_MEMORY;
    int status = 0;
    if (!Compress(record->basePoint, n, buf) || (pubPoint && !Compress(*pubPoint, n, buf + n + 1)))
        status = TN_ERROR_INVALID_INPUT;
    // A null second entry tells the builder that there is a curve but no public point.
    const unsigned char* points[2] = {buf, pubPoint ? buf + n + 1 : nullptr};
    const unsigned char* tables[1] = {table};
    if (!status)
        status = TarnIbeSchemeBuild(libCtx, mpCtx, TARN_IBE_TYPE_BF, record->p, record->q, points, tableCount,
                                    table ? tables : nullptr, outCtx);
    TnFree(libCtx, &buf);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnBuildBbCtx(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBBType1IBEParamsInfo* record, uint32_t tableCount,
                   const unsigned char* tableP, const unsigned char* tableP1, const unsigned char* tableP3,
                   void** outCtx)
{
    uint32_t n = Stripped(record->p);
    if (!n) return TN_ERROR_INVALID_INPUT;
    auto* buf = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, 4 * (n + 1), 0));
    if (!buf) return TN_ERROR_MEMORY;
    const TnIBEPoint* pts[4] = {&record->basePoint, &record->alpha, &record->beta, &record->gamma};
    const unsigned char* points[4];
    int status = 0;
    // The first error sticks: later tests and encodings are skipped once status is set, and the
    // builder below is then not called.
    for (int i = 0; i < 4; ++i) {
        if (pts[i]->reserved != 0) status = TN_ERROR_INVALID_INPUT;
        // A point with neither coordinate is refused here, before Compress could be handed an
        // empty point.
        if (!status && !Present(pts[i]->x) && !Present(pts[i]->y)) status = TN_ERROR_INVALID_INPUT;
        if (!status && !Compress(*pts[i], n, buf + i * (n + 1))) status = TN_ERROR_INVALID_INPUT;
        points[i] = buf + i * (n + 1);
    }
    const unsigned char* tables[3] = {tableP, tableP1, tableP3};
    // The tables are imported as a set of three. If one is missing, null is passed in place of the
    // whole list.
    bool haveTables = tableP && tableP1 && tableP3;
    if (!status)
        status = TarnIbeSchemeBuild(libCtx, mpCtx, TARN_IBE_TYPE_BB, record->p, record->q, points, tableCount,
                                    haveTables ? tables : nullptr, outCtx);
    TnFree(libCtx, &buf);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

namespace {

// Looks the record up in the cache (under its lock, held on return when *locked) and builds the
// context when it is not there, entering it in the cache.
template <class Build>
int FindOrBuild(TnLibCtx* libCtx, uint32_t type, const TnBFType1IBEParamsInfo* bf, const TnBBType1IBEParamsInfo* bb,
                bool consultCache, Build build, void** outCtx, TnIBECacheCtx** outCache)
{
    *outCtx = nullptr;
    // Both outputs are cleared before anything can fail, so a caller that releases them after an
    // error finds null instead of a stale pointer.
    if (outCache) *outCache = nullptr;
    TnIBECacheCtx* cache = consultCache ? TarnGetLibCtxIBECache(libCtx) : nullptr;
    unsigned char* ref = nullptr;
    uint32_t refLength = 0;
    int status = 0;
    // The reference is made before the lock is taken, so a failure here can return at once with
    // nothing to unlock.
    if (cache) status = TarnBuildIBECacheRefAlloc(libCtx, bf, bb, &ref, &refLength);
    if (status) return status;
    // From here on a null cache means the context is built privately. Lock, add and the reported
    // cache all follow from this one variable.
    if (!ref) cache = nullptr;  // an incomplete set never enters the cache
    bool locked = false;
    if (cache) {
        // The lock stays held while the context is built. Otherwise two threads could both miss
        // the same parameters, build twice and enter duplicates.
        status = cache->lock(cache);
        locked = status == 0;
        if (!status) {
            status = cache->searchByReference(cache, type, ref, refLength, nullptr, outCtx);
            // A miss is the normal way into the build below; another search error ends the call
            // without building.
            if (status == TN_ERROR_NO_ELEMENT_AT_INDEX) status = 0;
        }
    }
    if (!status && !*outCtx) {
        void* ctx = nullptr;
        status = build(&ctx);
        if (!status && cache) {
            status = cache->add(cache, type, ctx);
            // The cache did not take the context, so it still belongs to this function and is
            // freed before the error is returned.
            if (status) TarnIbeSchemeFree(type, ctx);
        }
        if (!status) *outCtx = ctx;
    }
    // Set both for a context that was found and for one just added, since in either case the
    // caller must return it through this cache.
    if (!status && outCache) *outCache = cache;
    if (locked) cache->unlock(cache);
    TnFree(libCtx, &ref);
    return status;
}

}  // namespace

int TarnGetBfCtxFromIBEParams(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBFType1IBECurveInfo* record,
                              const TnIBEPoint* pubPoint, uint32_t tableCount, const unsigned char* table,
                              void** outCtx, TnIBECacheCtx** outCache)
{
    if (!record || !outCtx || !outCache) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // A shallow record that serves only to form the cache key. Its strings still belong to the
    // caller, and the build works from record and pubPoint themselves.
    TnBFType1IBEParamsInfo full{};
    full.p = record->p;
    full.q = record->q;
    full.basePoint = record->basePoint;
    if (pubPoint) full.pubPoint = *pubPoint;
    // The cache is consulted only when a public point is given. A curve alone therefore always
    // gets a context of its own, reported with a null cache.
    int status = FindOrBuild(
        libCtx, TARN_IBE_TYPE_BF, &full, nullptr, pubPoint != nullptr,
        [&](void** ctx) { return TarnBuildBfCtx(libCtx, mpCtx, record, pubPoint, tableCount, table, ctx); }, outCtx,
        outCache);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnGetBBCtxFromIBEParams(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, const TnBBType1IBEParamsInfo* record,
                              uint32_t tableCount, const unsigned char* tableP, const unsigned char* tableP1,
                              const unsigned char* tableP3, void** outCtx, TnIBECacheCtx** outCache)
{
    if (!record || !outCtx || !outCache) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    int status = FindOrBuild(
        libCtx, TARN_IBE_TYPE_BB, nullptr, record, true,
        [&](void** ctx) { return TarnBuildBbCtx(libCtx, mpCtx, record, tableCount, tableP, tableP1, tableP3, ctx); },
        outCtx, outCache);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

namespace {

// Clearing both pointers at the end makes a second call with the same variables do nothing.
void ReleaseCtx(uint32_t type, TnIBECacheCtx** cache, void** ctx)
{
    if (!ctx || !*ctx) return;
    // The cache gets the address of the pointer and is expected to clear it when it takes the
    // context back. A context still set afterwards is freed on the next line.
    if (cache && *cache) (*cache)->release(*cache, ctx);  // may destroy the cache: its last user
    if (*ctx) TarnIbeSchemeFree(type, *ctx);
    *ctx = nullptr;
    if (cache) *cache = nullptr;
}

// Record with full coordinates from a context: p, q, then x and y of each point (n octets each).
template <class Record>
int BuildRecordFromCtx(TnLibCtx* libCtx, uint32_t type, void* schemeCtx, Record** outRecord,
                       TnIBEPoint* (*pointsOf)(Record*), uint32_t expectedPoints)
{
    *outRecord = nullptr;
    TnItem p{}, q{};
    unsigned char* compressed = nullptr;
    uint32_t count = 0;
    int status = TarnIbeSchemeExport(libCtx, type, schemeCtx, &p, &q, &compressed, &count);
    uint32_t n = p.len, m = q.len;
    Record* record = nullptr;
    // The loop below writes as many points as were exported, so the count must equal the number of
    // point fields in the record. This has to be tested before the size is computed and the fields
    // are filled.
    if (!status && count != expectedPoints) status = TN_ERROR_INVALID_INPUT;
    if (!status) {
        // Two coordinates of n octets per point follow p and q. With n = 64, m = 20 and 2 points
        // that is 64 + 20 + 256 = 340 octets behind the record.
        record = static_cast<Record*>(TARN_ALLOC_ZERO(libCtx, sizeof(Record) + n + m + 2 * count * n, 0));
        if (!record) status = TN_ERROR_MEMORY;
    }
    if (!status) {
        auto* at = reinterpret_cast<unsigned char*>(record + 1);
        memcpy(at, p.data, n);
        record->p = {at, n};
        at += n;
        memcpy(at, q.data, m);
        record->q = {at, m};
        at += m;
        TnIBEPoint* points = pointsOf(record);
        for (uint32_t i = 0; i < count && !status; ++i) {
            const unsigned char* c = compressed + i * (n + 1);
            // Skips the form octet. It is still needed below, where the whole encoding is passed
            // on so that the right one of the two possible y values is chosen.
            memcpy(at, c + 1, n);
            points[i].x = {at, n};
            status = TarnIbeSchemeYFromCompressed(libCtx, nullptr, schemeCtx, p, q, c, n + 1, at + n);
            points[i].y = {at + n, n};
            at += 2 * n;
        }
    }
    // The exported strings were only an intermediate form: the record points into its own block,
    // so they are released on success and failure alike.
    TnFree(libCtx, &p.data);
    TnFree(libCtx, &q.data);
    TnFree(libCtx, &compressed);
    if (status) {
        TnFree(libCtx, &record);
        return status;
    }
    *outRecord = record;
    return 0;
}

TnIBEPoint* BfPoints(TnBFType1IBEParamsInfo* r)
{
    return &r->basePoint;
}
TnIBEPoint* BbPoints(TnBBType1IBEParamsInfo* r)
{
    return &r->basePoint;
}

}  // namespace

// BuildRecordFromCtx and SetIbeParams index the points as an array starting at basePoint.
// Inserting a field between them would break that, and this stops the build instead.
static_assert(offsetof(TnBFType1IBEParamsInfo, pubPoint) ==
                  offsetof(TnBFType1IBEParamsInfo, basePoint) + sizeof(TnIBEPoint),
              "points follow each other");
// With gamma exactly three points after basePoint, indexes 0 to 3 reach basePoint, alpha, beta and
// gamma.
static_assert(offsetof(TnBBType1IBEParamsInfo, gamma) ==
                  offsetof(TnBBType1IBEParamsInfo, basePoint) + 3 * sizeof(TnIBEPoint),
              "points follow each other");

int TarnBuildIBEParamsFromBfCtx(TnLibCtx* libCtx, void* bfCtx, TnBFType1IBEParamsInfo** outRecord)
{
    int status = BuildRecordFromCtx<TnBFType1IBEParamsInfo>(libCtx, TARN_IBE_TYPE_BF, bfCtx, outRecord, BfPoints, 2);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnBuildIBEParamsFromBbCtx(TnLibCtx* libCtx, void* bbCtx, TnBBType1IBEParamsInfo** outRecord)
{
    int status = BuildRecordFromCtx<TnBBType1IBEParamsInfo>(libCtx, TARN_IBE_TYPE_BB, bbCtx, outRecord, BbPoints, 4);
    if (status) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

void TarnReleaseBfCtx(TnIBECacheCtx** cache, void** bfCtx)
{
    ReleaseCtx(TARN_IBE_TYPE_BF, cache, bfCtx);
}
void TarnReleaseBbCtx(TnIBECacheCtx** cache, void** bbCtx)
{
    ReleaseCtx(TARN_IBE_TYPE_BB, cache, bbCtx);
}

// ---- Coordinate completion. ----

namespace {

// Both coordinates of a point in one block of 2n octets (x then y); free outPoint->x.data. curveCtx:
// a scheme context on the curve of p and q whose curve serves the conversions, or null to set one up.
int CopyPoint(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* curveCtx, const TnItem& p, const TnItem& q,
              const TnIBEPoint* point, TnIBEPoint* outPoint)
{
    if (!point || !outPoint) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    // This first limit uses p's length as given; the tests against n below are stricter when p has
    // leading zeros.
    int status = CheckPoint(*point, p.len);
    if (status) return status;
    uint32_t n = Stripped(p);
    if (!n) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    auto* buf = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, 2 * n + 1, TN_MEMORY_KEY_MATERIAL));
    if (!buf) return TN_ERROR_MEMORY;
    unsigned char* x = buf;
    // y lies inside the block that x starts. It is not an allocation of its own and must not be
    // freed by itself.
    unsigned char* y = buf + n;
    auto* compressed = static_cast<unsigned char*>(TARN_ALLOC_ZERO(libCtx, n + 1, TN_MEMORY_KEY_MATERIAL));
    if (!compressed) status = TN_ERROR_MEMORY;
    if (!status && !Compress(*point, n, compressed)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (!status) {
        // When only y was given these octets are zero for now; the computed x replaces them
        // further down.
        memcpy(x, compressed + 1, n);
        if (Present(point->y)) {
            // y names the point (x is the cube root of y^2 - 1): it must be below p, and an x given
            // beside it must be that point's x. Only canonical coordinates are kept, so that equal
            // parameters always make equal cache keys.
            TnItem yItem{point->y.data, point->y.len};
            // Drops the padding and right-aligns y in n octets. If p is 5 octets with one leading
            // zero, n is 4 and a y of 00 00 00 00 05 is stored as 00 00 00 05.
            uint32_t yl = Stripped(yItem);
            if (yl > n)
                status = TN_ERROR_INVALID_ASSOCIATED_INFO;
            else
                memcpy(y + (n - yl), point->y.data + (point->y.len - yl), yl);
            // Points past p's leading zeros, so p, x and y are big-endian numbers of the same
            // length and memcmp orders them by value.
            const unsigned char* pn = p.data + (p.len - n);
            if (!status && (memcmp(y, pn, n) >= 0 || (Present(point->x) && memcmp(x, pn, n) >= 0)))
                status = TN_ERROR_INVALID_ASSOCIATED_INFO;
            if (!status)
                status = TarnIbeSchemeCompressFromY(libCtx, mpCtx, curveCtx, p, q, y, n,
                                                    Present(point->x) ? x : nullptr, compressed);
            // A mismatch found by the math library is reported with the same code as the other
            // faults in the caller's point.
            if (status == TN_ERROR_INVALID_INPUT) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
            if (!status && Present(point->x) && memcmp(x, compressed + 1, n) != 0)
                status = TN_ERROR_INVALID_ASSOCIATED_INFO;
            if (!status) memcpy(x, compressed + 1, n);
        } else {
            // Only the compressed x was given, so y is computed from it, the form octet deciding
            // which of the two roots is meant.
            status = TarnIbeSchemeYFromCompressed(libCtx, mpCtx, curveCtx, p, q, compressed, n + 1, y);
        }
    }
    TnFree(libCtx, &compressed);
    if (status) {
        TnFree(libCtx, &buf);
        return status;
    }
    *outPoint = {0, {x, n}, {y, n}};
    return 0;
}

}  // namespace

int TarnBFCopyPoint(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* curveCtx, const TnBFType1IBECurveInfo* record,
                    const TnIBEPoint* point, TnIBEPoint* outPoint)
{
    int status = record ? CopyPoint(libCtx, mpCtx, curveCtx, record->p, record->q, point, outPoint)
                        : TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int TarnBBCopyPoint(TnLibCtx* libCtx, TnMpIntCtx* mpCtx, void* curveCtx, const TnBBType1IBEParamsInfo* record,
                    const TnIBEPoint* point, TnIBEPoint* outPoint)
{
    int status = record ? CopyPoint(libCtx, mpCtx, curveCtx, record->p, record->q, point, outPoint)
                        : TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (status) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

// ---- The Params. ----

namespace {

IbeParamData* DataOf(TnParameterObject* params)
{
    return params ? static_cast<IbeParamData*>(params->paramData) : nullptr;
}

void ReleaseParamData(TnParameterObject*, void* data)
{
    auto* d = static_cast<IbeParamData*>(data);
    // Acquire-release ordering makes what other holders did with the block visible to the last one
    // before it frees the memory.
    if (!d || d->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ReleaseCtx(d->family, &d->schemeCache, &d->schemeCtx);
    // Taken out of the block first, because the allocator is still needed after the block has been
    // destroyed.
    TnLibCtx* libCtx = d->libCtx;
    d->~IbeParamData();
    void* block = d;
    TnFree(libCtx, &block);
}

// Appends a copy of item at *at and points dst at it.
void Put(unsigned char*& at, const TnItem& item, TnItem* dst)
{
    // An empty item becomes null with length 0 and uses no space. Nothing checks the room left, so
    // the caller must have sized the block from the very items it puts here.
    if (item.data && item.len) {
        memcpy(at, item.data, item.len);
        *dst = {at, item.len};
        at += item.len;
    } else {
        *dst = {nullptr, 0};
    }
}

// A context of the library context's cache on the curve of p and q, borrowed for the coordinate
// conversions of a set on a curve already known, which then sets up no curve of its own. Null when
// the cache holds none.
class CurveLoan {
public:
    CurveLoan(TnLibCtx* libCtx, const TnItem& p, const TnItem& q) : cache_(TarnGetLibCtxIBECache(libCtx))
    {
        // A failed search leaves ctx_ null, so the destructor has nothing to return and the
        // conversions set up their own curve.
        if (cache_ && TarnSearchCacheByCurve(cache_, p, q, &ctx_) != 0) ctx_ = nullptr;
    }
    ~CurveLoan()
    {
        if (ctx_) cache_->release(cache_, &ctx_);  // the cache it came from, which the use kept alive
    }
    CurveLoan(const CurveLoan&) = delete;
    CurveLoan& operator=(const CurveLoan&) = delete;
    void* ctx() const { return ctx_; }

private:
    TnIBECacheCtx* cache_;
    void* ctx_ = nullptr;
};

// Declared ahead because Attach installs these functions and they in turn call Attach through
// CopyWith.
int CopyBF(TnParameterObject* source, TnParameterObject* copy);
int CopyCurve(TnParameterObject* source, TnParameterObject* copy);
int CopyBB(TnParameterObject* source, TnParameterObject* copy);

// Makes params a holder of data (whose count already includes it).
void Attach(TnParameterObject* params, int kind, IbeParamData* data, uint32_t size)
{
    // Does not touch the holder count: the set path has stored 1 and the clone path has added 1
    // before calling.
    params->paramData = data;
    params->paramDataRelease = ReleaseParamData;
    params->size = size;
    params->paramType = kind == 0   ? TN_PARAM_TYPE_BF_TYPE1_PARAMS
                        : kind == 1 ? TN_PARAM_TYPE_BF_TYPE1_CURVE
                                    : TN_PARAM_TYPE_BB_TYPE1_PARAMS;
    params->copy = kind == 0 ? CopyBF : kind == 1 ? CopyCurve : CopyBB;
    TarnSetConfigured(params);
}

// Completes the points (each to both coordinates, n octets) and makes the private copy and the
// context. kind: 0 BF parameters, 1 BF curve, 2 BB parameters.
int SetIbeParams(TnParameterObject* params, int kind, const void* info)
{
    TnLibCtx* libCtx = TarnObjectLibCtx(params);
    TnMpIntCtx* mpCtx = params->mpCtx;
    const TnItem* p;
    const TnItem* q;
    const TnIBEPoint* inPoints[4] = {};
    int count = 0;
    if (kind == 0) {
        auto* r = static_cast<const TnBFType1IBEParamsInfo*>(info);
        p = &r->p;
        q = &r->q;
        inPoints[0] = &r->basePoint;
        inPoints[1] = &r->pubPoint;
        count = 2;
    } else if (kind == 1) {
        auto* r = static_cast<const TnBFType1IBECurveInfo*>(info);
        p = &r->p;
        q = &r->q;
        inPoints[0] = &r->basePoint;
        count = 1;
    } else {
        auto* r = static_cast<const TnBBType1IBEParamsInfo*>(info);
        p = &r->p;
        q = &r->q;
        inPoints[0] = &r->basePoint;
        inPoints[1] = &r->alpha;
        inPoints[2] = &r->beta;
        inPoints[3] = &r->gamma;
        count = 4;
    }
    // Zeroed so that, when a conversion fails midway, the points not reached hold null pointers at
    // the clean-up below.
    TnIBEPoint points[4] = {};
    int status = 0;
    if (kind == 1) {
        // A shallow copy whose strings remain the caller's. That is why the clean-up further down
        // skips this kind.
        points[0] = *inPoints[0];  // the curve is kept as given
    } else {
        // The loan lasts for the conversions only and is returned at the end of this block, before
        // the set's own context is looked up or built.
        CurveLoan loan(libCtx, *p, *q);
        for (int i = 0; i < count && !status; ++i)
            status = CopyPoint(libCtx, mpCtx, loan.ctx(), *p, *q, inPoints[i], &points[i]);
    }
    IbeParamData* data = nullptr;
    if (!status) {
        // Adds up the lengths of exactly the items that Put appends below. The two must be changed
        // together, or the strings would run past the block.
        size_t strings = p->len + q->len;
        for (int i = 0; i < count; ++i) strings += points[i].x.len + points[i].y.len;
        void* block = TARN_ALLOC_ZERO(libCtx, sizeof(IbeParamData) + strings, 0);
        // The block holds an atomic and so is constructed in place; the release paths call the
        // destructor before freeing the memory.
        if (block)
            data = new (block) IbeParamData{};
        else
            status = TN_ERROR_MEMORY;
    }
    if (!status) {
        // Relaxed order is enough, as no other object can reach the block yet.
        data->holders.store(1, std::memory_order_relaxed);
        data->libCtx = libCtx;
        data->family = kind == 2 ? TARN_IBE_TYPE_BB : TARN_IBE_TYPE_BF;
        data->curveOnly = kind == 1;
        auto* at = reinterpret_cast<unsigned char*>(data + 1);
        TnItem* dp = kind == 2 ? &data->bb.p : &data->bf.p;
        TnItem* dq = kind == 2 ? &data->bb.q : &data->bf.q;
        // Indexed as an array over the consecutive point fields, which the static assertions above
        // guarantee.
        TnIBEPoint* dpts = kind == 2 ? &data->bb.basePoint : &data->bf.basePoint;
        Put(at, *p, dp);
        Put(at, *q, dq);
        for (int i = 0; i < count; ++i) {
            Put(at, points[i].x, &dpts[i].x);
            Put(at, points[i].y, &dpts[i].y);
        }
        // Looked up with the private copy rather than the caller's record, so the key is formed
        // from the completed, canonical coordinates.
        if (kind == 0)
            status = TarnGetBfCtxFromIBEParams(libCtx, mpCtx, reinterpret_cast<TnBFType1IBECurveInfo*>(&data->bf),
                                               &data->bf.pubPoint, 0, nullptr, &data->schemeCtx, &data->schemeCache);
        else if (kind == 1)
            status = TarnGetBfCtxFromIBEParams(libCtx, mpCtx, reinterpret_cast<TnBFType1IBECurveInfo*>(&data->bf),
                                               nullptr, 0, nullptr, &data->schemeCtx, &data->schemeCache);
        else
            status = TarnGetBBCtxFromIBEParams(libCtx, mpCtx, &data->bb, 0, nullptr, nullptr, nullptr, &data->schemeCtx,
                                               &data->schemeCache);
    }
    // Freeing x.data releases both coordinates of a point. The strings have been copied into the
    // block by now, so this runs on success as well as on failure.
    if (kind != 1)
        for (int i = 0; i < count; ++i) TnFree(libCtx, &points[i].x.data);
    if (status) {
        if (data) {
            // A failed set has no context to hand back, so the block is destroyed directly instead
            // of through ReleaseParamData.
            data->~IbeParamData();
            void* block = data;
            TnFree(libCtx, &block);
        }
        return status;
    }
    Attach(params, kind, data, kind == 2 ? 16 * Stripped(data->bb.p) : 1024);
    return 0;
}

// Tells by the top four bits of the type whether paramData can be read directly as an
// IbeParamData: 0x80000001 passes, 0x40000001 does not. For other types a get goes through the
// object's getData function.
bool Held(const TnParameterObject* params)
{
    return (params->paramType & 0xF0000000u) == 0x80000000u;
}

int CopyWith(TnParameterObject* source, TnParameterObject* copy, int kind, bool refuseDerived)
{
    if (refuseDerived && !Held(source)) return TN_ERROR_INVALID_GET;
    IbeParamData* d = DataOf(source);
    if (!d) return TN_ERROR_INVALID_GET;
    // The target must be blank, since attaching would overwrite whatever data it already held
    // without releasing it.
    if (copy->paramData || copy->paramType) return TN_ERROR_INVALID_SET;
    // The count is raised before the clone is attached. Relaxed order suffices because the
    // source's own use keeps the block alive meanwhile.
    d->holders.fetch_add(1, std::memory_order_relaxed);
    Attach(copy, kind, d, source->size);
    return 0;
}

int CopyBF(TnParameterObject* source, TnParameterObject* copy)
{
    return CopyWith(source, copy, 0, false);
}
int CopyCurve(TnParameterObject* source, TnParameterObject* copy)
{
    return CopyWith(source, copy, 1, true);
}
int CopyBB(TnParameterObject* source, TnParameterObject* copy)
{
    return CopyWith(source, copy, 2, true);
}

// The shared body of the three Params.
int ParamBody(void* object, void* info, int code, int kind, const char* name)
{
    auto* params = static_cast<TnParameterObject*>(object);
    TnLibCtx* libCtx = TarnObjectLibCtx(params);
    auto fail = [&](int status, bool origin, int line) {
        TarnLogErrorFromContext(libCtx, params, status, 0, origin ? TN_LOG_ORIGIN : 0u, kTarnModule, name, line,
                                nullptr);
        return status;
    };
    if (code != TN_CODE_PARAMETER_SET && code != TN_CODE_PARAMETER_GET)
        return fail(TN_ERROR_INVALID_TYPE, true, __LINE__);
    if (!params) return fail(TN_ERROR_INVALID_PARAM_OBJ, true, __LINE__);
    if (code == TN_CODE_PARAMETER_GET) {
        if (!info) return fail(TN_ERROR_NULL_ARG, true, __LINE__);
        uint32_t family = params->paramType & 0xFF;
        uint32_t want = kind == 2 ? TARN_IBE_TYPE_BB : TARN_IBE_TYPE_BF;
        // The low byte of the type must name the family and the set bit must be present. Low bits
        // of 0xA01 satisfy both BF gets, while 0x801 satisfies only the curve's.
        bool ok = family == want && (params->paramType & TARN_IBE_PARAM_SET);
        if (ok && kind == 0 && !(params->paramType & TARN_IBE_PARAM_PUBLIC)) ok = false;
        if (!ok) return fail(TN_ERROR_INVALID_GET, true, __LINE__);
        if (!Held(params)) {
            *static_cast<void**>(info) = nullptr;
            if (!params->getData) return fail(TN_ERROR_INVALID_GET, true, __LINE__);
            int status = params->getData(params, info);
            return status ? fail(status, false, __LINE__) : 0;
        }
        IbeParamData* d = DataOf(params);
        *static_cast<void**>(info) = kind == 2 ? static_cast<void*>(&d->bb) : static_cast<void*>(&d->bf);
        return 0;
    }
    // Parameters can be set once per object; a second set is refused instead of replacing data
    // that clones may share.
    if (params->paramType != 0) return fail(TN_ERROR_INVALID_SET, true, __LINE__);
    if (!info) return fail(TN_ERROR_INVALID_ASSOCIATED_INFO, true, __LINE__);
    if (!params->mpCtx) return fail(TN_ERROR_INVALID_PARAM_OBJ, true, __LINE__);
    int status = 0;
    if (kind == 0)
        status = TarnCheckParams(libCtx, static_cast<TnBFType1IBEParamsInfo*>(info));
    else if (kind == 1)
        status = TarnCheckCurve(libCtx, static_cast<TnBFType1IBECurveInfo*>(info));
    else {
        auto* r = static_cast<TnBBType1IBEParamsInfo*>(info);
        // The four points are not checked here because CopyPoint checks each of them during the
        // set. A curve takes no such path, so its base point is checked by TarnCheckCurve
        // beforehand.
        if (!Present(r->p) || !Present(r->q)) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    if (status) return fail(status, false, __LINE__);
    status = SetIbeParams(params, kind, info);
    if (status) return fail(status, false, __LINE__);
    return 0;
}

}  // namespace

int TnParameterParamBFType1IBEParams(void* params, void* info, int code)
{
    return ParamBody(params, info, code, 0, "TnParameterParamBFType1IBEParams");
}

int TnParameterParamBFType1IBECurve(void* params, void* info, int code)
{
    // The curve get also answers for an object holding full BF parameters (same first fields).
    return ParamBody(params, info, code, code == TN_CODE_PARAMETER_GET ? 1 : 1, "TnParameterParamBFType1IBECurve");
}

int TnParameterParamBBType1IBEParams(void* params, void* info, int code)
{
    return ParamBody(params, info, code, 2, "TnParameterParamBBType1IBEParams");
}

// The context is lent, not handed over: the caller must not release it and may use it only while
// the object keeps its parameters.
void* TarnParameterSchemeCtx(TnParameterObject* params)
{
    IbeParamData* d = DataOf(params);
    return d ? d->schemeCtx : nullptr;
}

uint32_t TarnParameterPrimeLength(TnParameterObject* params)
{
    IbeParamData* d = DataOf(params);
    if (!d) return 0;
    // Leading zeros do not count, so a p stored in 65 octets with a first octet of 0 gives 64, the
    // width used for the coordinates.
    return Stripped(d->family == TARN_IBE_TYPE_BB ? d->bb.p : d->bf.p);
}
