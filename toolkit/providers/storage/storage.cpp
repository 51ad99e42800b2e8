// The entry functions: the walk along the provider chain, the reference and entry checks every
// provider runs first, and the copy of identity-based cache entries into storage.
#include <cstring>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/error.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "crypto/api/paramobj.h"
#include "crypto/ibecache/ibecache.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "providers/policy/policyctx.h"
#include "providers/storage/filestorage/certseam.h"
#include "providers/storage/storagectx.h"
#include "tn/ibe.h"
#include "tn/memory.h"
#include "tn/parameter.h"

// Takes store, count, retrieve and delete calls for ten numbered entry types, settles which
// storage context each one concerns and passes it on through function pointers held in that
// context. A context is itself the first provider of a list linked through next. Storing goes to
// that first provider alone, counting sums over the list, and retrieving and deleting treat the
// providers' entries as one continuous run of indices. TarnCheckReferenceEntry decides, per type
// and operation, which reference and entry objects are acceptable. The cache copy builds
// references from district or key parameters and comes back in through TnStoreEntry.
static constexpr const char* kTarnModule = "ibe/api/storage";

namespace {

// Resolves the storage context: the given one, else the library context's.
int ResolveStorage(TnLibCtx* libCtx, TnStorageCtx* given, TnStorageCtx** out)
{
    TnStorageCtx* ctx = given;
    // Without a library context there is nowhere to look, so a call that gives neither argument
    // ends in TN_ERROR_NO_STORAGE_CTX.
    if (!ctx && libCtx) ctx = static_cast<TnStorageCtx*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_STORAGE_CTX));
    if (!ctx) return TN_ERROR_NO_STORAGE_CTX;
    // The kind is checked for a context from either source, because the callers go on to call
    // function pointers read from it. The output is written only after this check.
    if (!TarnIsKind(ctx, TN_KIND_STORAGE_CTX)) return TN_ERROR_INVALID_STORAGE_CTX;
    *out = ctx;
    return TN_SUCCESS;
}

// The storage context of an entry call, and the check of the entry type; failures are logged
// under the caller's name.
int BeginEntryCall(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, TnStorageCtx** ctx, const char* name)
{
    // The storage is settled before the type is looked at, so a call with both wrong reports the
    // storage error. No usable context exists on that path, hence the null in the log call.
    int status = ResolveStorage(libCtx, storage, ctx);
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(libCtx, nullptr, status, TN_LOG_ORIGIN, name);
        return status;
    }
    // The bounds are inclusive: 1 and 10 pass, 0 and 11 are refused before a provider is called.
    if (entryType < 1 || entryType > 10) {
        TARN_LOG_NAMED(libCtx, *ctx, TN_ERROR_UNSUPPORTED, TN_LOG_ORIGIN, name);
        return TN_ERROR_UNSUPPORTED;
    }
    return TN_SUCCESS;
}

// Null counts as the wrong kind, so a check made through this helper also demands that the object
// is present.
bool IsKind(const void* object, uint32_t kind)
{
    return object && TarnIsKind(object, kind);
}

// The low byte of keyType is separate from the flag bits above it: 0x1001 gives 1 here and also
// has the bit that IsPrivateKey tests.
uint32_t KeyTypeByte(const TnKeyObject* key)
{
    return key->keyType & 0xFFu;
}

bool IsPrivateKey(const TnKeyObject* key)
{
    return (key->keyType & 0x1000u) != 0;
}

// An empty name counts as no name, since both the pointer and the length must be set. The cast is
// unchecked, so callers confirm the district kind first.
bool HasQualifiedName(const void* district)
{
    auto* d = static_cast<const TnDistrictObject*>(district);
    return d && d->qualifiedName && d->qualifiedNameLength;
}

// Identity-keyed types (4, 5, 6, 9, 10): the reference, when given, must be an identity; storing
// requires one.
int CheckIdentityReference(int operation, void* reference)
{
    if (reference && !IsKind(reference, TN_KIND_IDENTITY)) return TN_ERROR_INVALID_STORAGE_REF;
    if (!reference && operation == TARN_STORAGE_OP_STORE) return TN_ERROR_INVALID_STORAGE_REF;
    return TN_SUCCESS;
}

// Decides for one type and operation whether the reference and entry fit. Counting and deleting
// look only at the reference; storing needs an entry that already has content, while retrieving
// needs an object of the right kind still waiting to be filled. The named result says whether the
// reference, or the district itself, identifies particular entries, and it may be set even when a
// later test fails.
int CheckEntry(uint32_t type, int operation, void* reference, void* entry, int* named)
{
    const bool store = operation == TARN_STORAGE_OP_STORE;
    const bool retrieve = operation == TARN_STORAGE_OP_RETRIEVE;
    const bool looksAtEntry = store || retrieve;
    switch (type) {
        case TN_ENTRY_CURRENT_DISTRICT:
            // A reference is compulsory here for every operation, but its kind is not examined, so
            // named is simply 1.
            if (!reference) return TN_ERROR_INVALID_STORAGE_REF;
            *named = 1;
            if (store) {
                // Storing a null entry is accepted for this type, unlike the others, so a provider
                // must be ready to receive one.
                if (!entry) return TN_SUCCESS;
                if (!IsKind(entry, TN_KIND_DISTRICT)) return TN_ERROR_INVALID_STORAGE_ENTRY;
                // A district marked domainDerived is not stored; the special status lets the
                // provider stop without treating this as an error.
                if (static_cast<TnDistrictObject*>(entry)->domainDerived) return TARN_STORAGE_NOTHING_TO_DO;
            } else if (retrieve && !IsKind(entry, TN_KIND_DISTRICT)) {
                return TN_ERROR_INVALID_STORAGE_ENTRY;
            }
            return TN_SUCCESS;
        case TN_ENTRY_DISTRICT_PARAMS:
            // For storing and retrieving, the district travels as the entry and a reference is
            // refused. For counting and deleting it travels as the optional reference, and without
            // one named stays 0.
            if (looksAtEntry) {
                if (reference) return TN_ERROR_INVALID_STORAGE_REF;
                if (!IsKind(entry, TN_KIND_DISTRICT)) return TN_ERROR_INVALID_STORAGE_ENTRY;
                *named = HasQualifiedName(entry);
            } else if (reference) {
                if (!IsKind(reference, TN_KIND_DISTRICT)) return TN_ERROR_INVALID_STORAGE_REF;
                *named = HasQualifiedName(reference);
            }
            return TN_SUCCESS;
        case TN_ENTRY_AUTH_TOKEN:
            // IsKind refuses null, so a district is required for every operation, counting
            // included.
            if (!IsKind(reference, TN_KIND_DISTRICT)) return TN_ERROR_INVALID_STORAGE_REF;
            *named = HasQualifiedName(reference);
            if (looksAtEntry && !entry) return TN_ERROR_INVALID_STORAGE_ENTRY;
            return TN_SUCCESS;
        case TN_ENTRY_IBE_PRIVATE_KEY:
        case TN_ENTRY_SIGNING_KEY:
        case TN_ENTRY_SIGNING_KEY_AND_CERT:
        case TN_ENTRY_SYMMETRIC_KEY: {
            int status = CheckIdentityReference(operation, reference);
            if (status != TN_SUCCESS) return status;
            *named = reference != nullptr;
            // Counting and deleting end here, before the entry is cast to a key, because they
            // bring no entry to examine.
            if (!looksAtEntry) return TN_SUCCESS;
            if (!IsKind(entry, TN_KIND_KEY)) return TN_ERROR_INVALID_STORAGE_ENTRY;
            auto* key = static_cast<TnKeyObject*>(entry);
            if (type == TN_ENTRY_SYMMETRIC_KEY) {
                bool symmetric = (key->keyType & TN_KEY_TYPE_SYMMETRIC) != 0;
                // One comparison covers both directions: storing needs the symmetric bit set,
                // retrieving needs it clear. A symmetric key offered for retrieval gives false !=
                // true and is refused.
                if (store != symmetric) return TN_ERROR_INVALID_STORAGE_ENTRY;
                return TN_SUCCESS;
            }
            // A key object to be filled must still have a zero low byte. From here on only storing
            // remains, so the tests below concern a finished key.
            if (retrieve) return KeyTypeByte(key) == 0 ? TN_SUCCESS : TN_ERROR_INVALID_STORAGE_ENTRY;
            if (!IsPrivateKey(key)) return TN_ERROR_INVALID_STORAGE_ENTRY;
            // Only low bytes 1 and 4 are stored as this type. A private key with another low byte
            // is refused here, though it can still pass as a signing key.
            if (type == TN_ENTRY_IBE_PRIVATE_KEY && KeyTypeByte(key) != 1 && KeyTypeByte(key) != 4)
                return TN_ERROR_INVALID_STORAGE_ENTRY;
            if (type == TN_ENTRY_SIGNING_KEY_AND_CERT && !TarnStoreKeyHasPartnerCert(key))
                return TN_ERROR_INVALID_STORAGE_ENTRY;
            return TN_SUCCESS;
        }
        case TN_ENTRY_SIGNING_CERT: {
            int status = CheckIdentityReference(operation, reference);
            if (status != TN_SUCCESS) return status;
            *named = reference != nullptr;
            if (!looksAtEntry) return TN_SUCCESS;
            if (!TarnStoreIsCert(entry)) return TN_ERROR_INVALID_STORAGE_ENTRY;
            // Storing needs a certificate that already has its DER encoding, retrieving needs one
            // without it; both mismatches make the two sides differ.
            if (store != TarnStoreCertHasDer(entry)) return TN_ERROR_INVALID_STORAGE_ENTRY;
            return TN_SUCCESS;
        }
        case TN_ENTRY_POLICY:
            // Storing may leave the reference out, but counting, retrieving and deleting may not.
            if (!reference && !store) return TN_ERROR_INVALID_STORAGE_REF;
            *named = reference != nullptr;
            if (!looksAtEntry) return TN_SUCCESS;
            if (!entry) return TN_ERROR_INVALID_STORAGE_ENTRY;
            if (!IsKind(entry, TN_KIND_POLICY_CTX)) return TN_ERROR_INVALID_STORAGE_REF;
            // The policy text must be present when storing and absent when retrieving, so a
            // retrieval cannot start on a context that already has text.
            if (store != (static_cast<TnPolicyCtx*>(entry)->policyText != nullptr))
                return TN_ERROR_INVALID_STORAGE_ENTRY;
            return TN_SUCCESS;
        case TN_ENTRY_IBE_CACHE: {
            auto* ref = static_cast<TnIBECacheReference*>(reference);
            if (retrieve) {
                // When retrieving, the reference may lack data and length, which leaves named at
                // 0; an mpCtx, if given, must be of the right kind.
                if (ref && ref->mpCtx && !IsKind(ref->mpCtx, TN_KIND_MP_INT_CTX)) return TN_ERROR_INVALID_STORAGE_REF;
            } else {
                // Outside retrieval a reference that is given must carry data with a nonzero
                // length. Leaving it out is allowed for counting and deleting, not for storing.
                if (ref && (!ref->data || !ref->length)) return TN_ERROR_INVALID_STORAGE_REF;
                if (store && !ref) return TN_ERROR_INVALID_STORAGE_REF;
            }
            *named = ref && ref->data && ref->length;
            if (looksAtEntry && !IsKind(entry, TN_KIND_IBE_CACHE_CTX)) return TN_ERROR_INVALID_STORAGE_ENTRY;
            return TN_SUCCESS;
        }
        default:
            return TN_ERROR_UNSUPPORTED;
    }
}

// Shared shape of the walk: the provider that holds the index-th entry and the index inside it.
int FindProvider(TnStorageCtx* ctx, uint32_t type, void* reference, uint32_t index, TnStorageCtx** outProvider,
                 uint32_t* outIndex)
{
    // i counts down past the entries of earlier providers. With counts 2, 0 and 3, index 3 becomes
    // 1 after the first provider, stays 1 after the second and selects inner index 1 of the third.
    uint32_t i = index;
    for (TnStorageCtx* p = ctx; p; p = p->next) {
        uint32_t n = 0;
        int status = p->GetEntryCount(p, type, reference, &n);
        // One provider that cannot count ends the walk, since the position of later entries would
        // be unknown without its number.
        if (status != TN_SUCCESS) return status;
        if (i < n) {
            *outProvider = p;
            *outIndex = i;
            return TN_SUCCESS;
        }
        i -= n;
    }
    *outProvider = nullptr;
    // An index past the last entry is reported as success with a null provider, so callers must
    // test the provider before using it. Index 5 against counts 2, 0 and 3 ends here.
    return TN_SUCCESS;
}

}  // namespace

int TarnCheckReferenceEntry(TnStorageCtx* provider, uint32_t type, int operation, void* reference, void* entry,
                            int* outNamed)
{
    int named = 0;
    int status = CheckEntry(type, operation, reference, entry, &named);
    // This test comes after CheckEntry so that bad arguments are still reported for a provider
    // that keeps no cache entries. For valid ones, a retrieval finds nothing and the other
    // operations have nothing to do.
    if (status == TN_SUCCESS && type == TN_ENTRY_IBE_CACHE && provider && !provider->cachesIBEEntries)
        status = operation == TARN_STORAGE_OP_RETRIEVE ? TN_ERROR_ENTRY_NOT_FOUND : TARN_STORAGE_NOTHING_TO_DO;
    // TARN_STORAGE_NOTHING_TO_DO is a signal to the provider, not a failure, so it is passed back
    // without a log entry.
    if (status != TN_SUCCESS && status != TARN_STORAGE_NOTHING_TO_DO) TARN_LOG_ORIGIN(nullptr, provider, status);
    if (outNamed) *outNamed = named;
    return status;
}

int TnStoreEntry(TnLibCtx* libCtx, uint32_t entryType, void* reference, void* entry, TnStorageCtx* storage)
{
    TnStorageCtx* ctx = nullptr;
    int status = BeginEntryCall(libCtx, storage, entryType, &ctx, __func__);
    if (status != TN_SUCCESS) return status;
    // No walk takes place here: the providers further down the chain are not offered the entry.
    // The null last argument means that no time is handed over.
    status = ctx->StoreEntry(ctx, entryType, reference, entry, nullptr);
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(libCtx, ctx, status, 0, "TarnStoreEntry");
        TARN_LOG_APPEND(libCtx, ctx, status);
    }
    return status;
}

int TnGetEntryCount(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, void* reference, uint32_t* outCount)
{
    // Cleared before any check, so an early failure leaves 0. Afterwards the total is complete
    // only on success, because counts are added as the walk goes.
    if (outCount) *outCount = 0;
    TnStorageCtx* ctx = nullptr;
    int status = BeginEntryCall(libCtx, storage, entryType, &ctx, __func__);
    if (status == TN_SUCCESS && !outCount) {
        status = TN_ERROR_NULL_ARG;
        TARN_LOG_ORIGIN(libCtx, ctx, status);
    }
    if (status != TN_SUCCESS) return status;
    for (TnStorageCtx* p = ctx; p; p = p->next) {
        uint32_t n = 0;
        status = p->GetEntryCount(p, entryType, reference, &n);
        if (status != TN_SUCCESS) {
            TARN_LOG_NAMED(libCtx, ctx, status, 0, "TarnGetEntryCount");
            TARN_LOG_APPEND(libCtx, ctx, status);
            return status;
        }
        *outCount += n;
    }
    return TN_SUCCESS;
}

int TnRetrieveEntry(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, uint32_t index, void* reference,
                    void* entry, TnTime* time)
{
    if (time) std::memset(time, 0, sizeof(*time));
    TnStorageCtx* ctx = nullptr;
    int status = BeginEntryCall(libCtx, storage, entryType, &ctx, __func__);
    if (status != TN_SUCCESS) return status;
    TnStorageCtx* provider = nullptr;
    uint32_t inner = 0;
    status = FindProvider(ctx, entryType, reference, index, &provider, &inner);
    // Unlike deletion, retrieval turns an index beyond the last entry into
    // TN_ERROR_ENTRY_NOT_FOUND.
    if (status == TN_SUCCESS && !provider) {
        TARN_LOG_ORIGIN(libCtx, ctx, TN_ERROR_ENTRY_NOT_FOUND);
        return TN_ERROR_ENTRY_NOT_FOUND;
    }
    if (status == TN_SUCCESS) status = provider->RetrieveEntry(provider, entryType, inner, reference, entry, time);
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(libCtx, ctx, status, 0, "TarnRetrieveEntry");
        TARN_LOG_APPEND(libCtx, ctx, status);
    }
    return status;
}

int TnDeleteEntry(TnLibCtx* libCtx, TnStorageCtx* storage, uint32_t entryType, void* reference, uint32_t index)
{
    TnStorageCtx* ctx = nullptr;
    int status = BeginEntryCall(libCtx, storage, entryType, &ctx, __func__);
    if (status != TN_SUCCESS) return status;
    TnStorageCtx* provider = nullptr;
    uint32_t inner = 0;
    status = FindProvider(ctx, entryType, reference, index, &provider, &inner);
    // With no provider for the index, nothing is deleted and the call still succeeds, so success
    // does not prove that an entry existed.
    if (status == TN_SUCCESS && provider) status = provider->DeleteEntry(provider, entryType, reference, inner);
    if (status != TN_SUCCESS) {
        TARN_LOG_NAMED(libCtx, ctx, status, 0, "TarnDeleteEntry");
        TARN_LOG_APPEND(libCtx, ctx, status);
    }
    return status;
}

// Picks one parameter object, from the district if given and otherwise from the key, and builds
// the cache reference bytes from it. The caller frees those bytes with TnFree.
int TarnGetIBECacheEntryAlloc(TnLibCtx* libCtx, TnDistrictObject* district, uint32_t index, TnKeyObject* key,
                              unsigned char** outReference, uint32_t* outLength)
{
    TnParameterObject* params = nullptr;
    if (district) {
        // An index at or beyond paramCount selects currentParams, which lets the caller reach it
        // with index paramCount.
        params = index < district->paramCount ? district->params[index] : district->currentParams;
    } else if (key) {
        if (KeyTypeByte(key) == 1) {
            TnBFType1IBEPrivateKeyInfo* info = nullptr;
            if (TnGetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info) == TN_SUCCESS && info) params = info->params;
        } else {
            TnBBType1IBEPrivateKeyInfo* info = nullptr;
            if (TnGetKeyParam(key, TnKeyParamBBType1IBEPrivate, &info) == TN_SUCCESS && info) params = info->params;
        }
    }
    // Covers a missing district and key, an empty parameter slot and a key whose information could
    // not be read. TarnStoreIBECacheEntry relies on this status to skip such a set.
    if (!params) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_INVALID_STORAGE_REF);
        return TN_ERROR_INVALID_STORAGE_REF;
    }
    int status;
    if (params->paramType == TN_PARAM_TYPE_BF_TYPE1_PARAMS) {
        TnBFType1IBEParamsInfo* bf = nullptr;
        status = TnGetParameterParam(params, TnParameterParamBFType1IBEParams, &bf);
        if (status == TN_SUCCESS) status = TarnBuildIBECacheRefAlloc(libCtx, bf, nullptr, outReference, outLength);
    } else {
        TnBBType1IBEParamsInfo* bb = nullptr;
        status = TnGetParameterParam(params, TnParameterParamBBType1IBEParams, &bb);
        if (status == TN_SUCCESS) status = TarnBuildIBECacheRefAlloc(libCtx, nullptr, bb, outReference, outLength);
    }
    // A builder that succeeds without producing bytes is given the same status as missing
    // parameters, so the caller skips that set too.
    if (status == TN_SUCCESS && !*outReference) status = TN_ERROR_INVALID_STORAGE_REF;
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

int TarnStoreIBECacheEntry(TnStorageCtx* provider, TnStorageCtx* storage, TnDistrictObject* district, TnKeyObject* key)
{
    TnStorageCtx* target = provider ? provider : storage;
    TnLibCtx* libCtx = target ? target->header.libCtx : nullptr;
    // Without a target, or when it has no library context, the district's is used, else the key's.
    // A null target is still passed on below, and TnStoreEntry then looks up the library context's
    // storage.
    if (!libCtx) libCtx = district ? district->header.libCtx : TarnObjectLibCtx(key);
    TnIBECacheCtx* cache = TarnGetLibCtxIBECache(libCtx);
    if (!cache) return TN_SUCCESS;
    // The extra pass is for currentParams: with paramCount 2, indices 0 and 1 take the listed sets
    // and index 2 the current one. A key alone needs one pass.
    uint32_t n = district ? district->paramCount + 1 : 1;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char* ref = nullptr;
        uint32_t refLength = 0;
        int status = TarnGetIBECacheEntryAlloc(libCtx, district, i, key, &ref, &refLength);
        if (status == TN_SUCCESS) {
            TnIBECacheReference reference{ref, refLength, nullptr};
            status = TnStoreEntry(libCtx, TN_ENTRY_IBE_CACHE, &reference, cache, target);
        }
        // The reference bytes are released on every pass, right after the store call, so a
        // provider has to copy what it wants to keep.
        TnFree(libCtx, &ref);
        // A set that yields no usable reference is passed over and the loop goes on; other errors
        // end it, leaving the sets already stored in place.
        if (status != TN_SUCCESS && status != TN_ERROR_INVALID_STORAGE_REF) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}
