// The library context: providers, the info list of default support objects, and the toolkit's
// allocation functions.
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "tn/mpint.h"

// Creates, configures and destroys a reference-counted library context, which carries the memory
// and thread providers and a linked list of default objects tagged by id. The public set, replace
// and get calls run a Param function with a code; the Param functions here all end in
// LoadOrGetObjectInLibCtx, which adds, swaps, removes or reads list entries. infoLock guards the
// list, while object references are taken and dropped outside it. Removal blanks an entry but
// leaves it linked, and the entries' memory goes back only when the context is destroyed. The
// memory provider is made first and destroyed last, since everything else is built with it.
static constexpr const char* kTarnModule = "crypto/api/libctx";

namespace {

// Filters a pointer for the logging macros: anything that is not a library context becomes null,
// so an error path can pass on whatever the caller gave it.
TnLibCtx* AsLibCtx(void* object)
{
    return TarnIsLibCtx(object) ? static_cast<TnLibCtx*>(object) : nullptr;
}

// Thread provider first, because it was created with the memory provider in its info record and
// may still need it to free itself. Null addresses and null providers are skipped, so
// half-finished creation can use this too.
void DestroyProviders(TnMemoryProvider** memory, TnThreadProvider** thread)
{
    if (thread && *thread) (*thread)->destroy(thread);
    if (memory && *memory) (*memory)->destroy(memory);
}

// Destroy hook stored in the object header by TarnCreateLibCtx. It receives the address of the
// handle, not the context itself, and clears that handle once the block is freed.
int DestroyLibCtxObject(void* handleAddress)
{
    auto** slot = static_cast<TnLibCtx**>(handleAddress);
    TnLibCtx* ctx = *slot;
    if (!ctx) return TN_SUCCESS;
    // Tail to head, the same order as TarnRemoveLibCtxInfo, so entries installed first go last.
    TarnLibCtxInfoEntry* entry = ctx->infoTail;
    while (entry) {
        // Read now, because the entry itself is freed before the loop moves on.
        TarnLibCtxInfoEntry* prev = entry->prev;
        void* object = entry->object;
        // An entry under the released-cache id still has its object pointer, but
        // TarnRemoveLibCtxInfo has already given up its reference. Releasing it here would drop
        // the same reference twice.
        bool holdsReference = object && entry->id != TN_LIBCTX_INFO_RELEASED_IBE_CACHE;
        entry->object = nullptr;
        entry->id = 0;
        if (holdsReference) TnReleaseObjectReference(&object);
        // Runs for entries with or without an object. If TarnRemoveLibCtxInfo blanked the entry
        // earlier, data is null by now, so a release function registered together with an object
        // must accept null.
        if (entry->release) entry->release(ctx, entry->data);
        ctx->memory->free(entry, ctx->memory);
        entry = prev;
    }
    ctx->infoHead = ctx->infoTail = nullptr;
    // Both providers are copied out because the fields holding them disappear with the context,
    // yet the memory provider is still needed to free the context's own block.
    TnMemoryProvider* memory = ctx->memory;
    TnThreadProvider* thread = ctx->thread;
    // The context was built by placement new, so its destructor, which ends infoLock's lifetime,
    // has to be called by hand before the raw block is returned.
    ctx->~TnLibCtx();
    memory->free(ctx, memory);
    *slot = nullptr;
    DestroyProviders(&memory, &thread);
    return TN_SUCCESS;
}

}  // namespace

// Builds the memory provider, then the thread provider, then the context inside a block from the
// new memory provider. Each later failure undoes the earlier steps. *outCtx must be null on entry,
// which keeps a live handle from being overwritten, and it is written only on success.
int TarnCreateLibCtx(uint32_t typeWord, TnImplFunction memoryImpl, void* memoryInfo, TnImplFunction threadImpl,
                     void* threadInfo, TnLibCtx** outCtx)
{
    if (!outCtx || !memoryImpl || !threadImpl) return TN_ERROR_NULL_ARG;
    if (*outCtx) return TN_ERROR_NON_NULL_ARG;
    // Only the bits under the check mask must match, so a caller may pass a type word that differs
    // in the remaining bits; the whole word is then kept in the header.
    if ((typeWord & TN_LIB_CTX_CHECK_MASK) != TN_LIB_CTX_TYPE_WORD) return TN_ERROR_INVALID_INPUT;

    TnMemoryImplInfo memoryRecord{TN_CODE_MEMORY_IMPL, 0, memoryInfo, nullptr};
    void* none = nullptr;
    int status = memoryImpl(&none, &memoryRecord, TN_CODE_MEMORY_IMPL);
    if (status != TN_SUCCESS) return status;
    TnMemoryProvider* memory = memoryRecord.provider;
    // An implementation can report success and still leave the record's provider null, so the
    // pointer is tested separately from the status. The thread provider gets the same test below.
    if (!memory) return TN_ERROR_UNSUPPORTED_MEMORY_TYPE;

    TnThreadImplInfo threadRecord{TN_CODE_THREAD_IMPL, threadInfo, memory, nullptr};
    status = threadImpl(&none, &threadRecord, TN_CODE_THREAD_IMPL);
    TnThreadProvider* thread = threadRecord.provider;
    if (status == TN_SUCCESS && !thread) status = TN_ERROR_UNSUPPORTED_THREAD_TYPE;
    if (status != TN_SUCCESS) {
        DestroyProviders(&memory, &thread);
        return status;
    }

    // Calls the provider directly, since TarnAlloc needs a valid context and none exists yet.
    void* block = memory->allocate(sizeof(TnLibCtx), memory, 0, "TarnCreateLibCtx", __LINE__);
    if (!block) {
        DestroyProviders(&memory, &thread);
        return TN_ERROR_MEMORY;
    }
    // The empty braces zero the pointer fields, so the info list starts empty, and construct
    // infoLock, which raw memory from the provider would not do.
    auto* ctx = new (block) TnLibCtx{};
    ctx->header.typeWord = typeWord | TARN_OBJECT_THREAD_SAFE;
    // The context names itself as its own library context, so code that reads this field from an
    // object header also works when handed the context.
    ctx->header.libCtx = ctx;
    // This one reference belongs to the caller and is given up through TnDestroyLibCtx.
    ctx->header.refCount = 1;
    ctx->header.destroy = DestroyLibCtxObject;
    ctx->memory = memory;
    ctx->thread = thread;
    *outCtx = ctx;
    return TN_SUCCESS;
}

int TnCreateLibCtx(TnImplFunction memoryImpl, void* memoryInfo, TnImplFunction threadImpl, void* threadInfo,
                   TnLibCtx** outCtx)
{
    return TarnCreateLibCtx(TN_LIB_CTX_TYPE_WORD, memoryImpl, memoryInfo, threadImpl, threadInfo, outCtx);
}

// A null address or null handle counts as success, so destroying twice through the same variable
// does nothing the second time.
int TnDestroyLibCtx(TnLibCtx** ctx)
{
    if (!ctx || !*ctx) return TN_SUCCESS;
    if (!TarnIsLibCtx(*ctx)) {
        TARN_LOG_ORIGIN(nullptr, TarnIsObject(*ctx) ? *ctx : nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    // Empties the defaults while the context is still whole, so objects destroyed by this can
    // still use its lock and memory provider. Entries without an object are left for
    // DestroyLibCtxObject.
    TarnRemoveLibCtxInfo(*ctx, 0);
    int status = TnReleaseObjectReference(ctx);
    if (status == TN_SUCCESS) *ctx = nullptr;
    return status;
}

// Drops the default objects but keeps the context itself usable; new defaults can be set
// afterwards, because blanked entries no longer count against an id's limit.
int TarnClearLibCtxInfo(TnLibCtx* ctx)
{
    if (!ctx) return TN_ERROR_NULL_ARG;
    if (!TarnIsLibCtx(ctx)) return TN_ERROR_INVALID_LIB_CTX;
    return TarnRemoveLibCtxInfo(ctx, 0);
}

// A null info is passed on rather than refused: the Param functions below take it as a request to
// remove the default. Failures found here are logged as an origin, those returned by the Param are
// appended to the trail.
int TnSetLibCtxParam(TnLibCtx* ctx, TnParamFunction param, void* info)
{
    if (!ctx || !param) {
        TARN_LOG_ORIGIN(AsLibCtx(ctx), nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    int status = param(ctx, info, TN_CODE_LIB_CTX_SET);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(ctx, nullptr, status);
    return status;
}

// Unlike TnSetLibCtxParam, this refuses a null info, since replacing needs something to put in
// place. It also works when a default is already present, where a plain set fails.
int TnReplaceLibCtxParam(TnLibCtx* ctx, TnParamFunction param, void* info)
{
    if (!ctx || !param || !info) {
        TARN_LOG_ORIGIN(AsLibCtx(ctx), nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    int status = param(ctx, info, TN_CODE_LIB_CTX_REPLACE);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(ctx, nullptr, status);
    return status;
}

// out is the address of a pointer. It is cleared before the context check, so after a later
// failure the caller finds null and not a stale value.
int TnGetLibCtxParam(TnLibCtx* ctx, TnParamFunction param, void* out)
{
    if (!ctx || !param || !out) {
        TARN_LOG_ORIGIN(AsLibCtx(ctx), nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *static_cast<void**>(out) = nullptr;
    if (!TarnIsLibCtx(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    int status = param(ctx, out, TN_CODE_LIB_CTX_GET);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(ctx, nullptr, status);
    return status;
}

// objectOrOut changes meaning with the code: for set and replace it is the object itself, for get
// it is the address that receives one.
int LoadOrGetObjectInLibCtx(TnLibCtx* ctx, void* objectOrOut, int code, uint32_t typeWord, int32_t infoId)
{
    if (!TarnIsLibCtx(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    if (code == TN_CODE_LIB_CTX_SET || code == TN_CODE_LIB_CTX_REPLACE) {
        if (!objectOrOut) {
            // Null means removal for set but is an error for replace.
            if (code == TN_CODE_LIB_CTX_SET) return TarnRemoveLibCtxInfo(ctx, infoId);
            TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        // The order matters: the header is read only after TarnIsObject has accepted the pointer.
        // An object belonging to another library context is refused even when its kind is right.
        if (!TarnIsObject(objectOrOut) || (TarnHeader(objectOrOut)->typeWord & TN_OBJECT_KIND_CHECK_MASK) != typeWord ||
            TarnObjectLibCtx(objectOrOut) != ctx) {
            TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
            return TN_ERROR_INVALID_ASSOCIATED_INFO;
        }
        // A set passes a limit of 1, so a second set under the same id fails with
        // TN_ERROR_INVALID_LIB_CTX_PARAM until the first is removed. The object is stored both as
        // data, which get returns, and as the object whose reference the entry holds.
        int status = code == TN_CODE_LIB_CTX_REPLACE
                         ? TarnReplaceLibCtxInfo(ctx, infoId, objectOrOut)
                         : TarnAddLibCtxInfo(ctx, infoId, 1, objectOrOut, nullptr, objectOrOut);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(ctx, nullptr, status);
        return status;
    }
    if (code == TN_CODE_LIB_CTX_GET) {
        if (!objectOrOut) {
            TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        // No reference is added for the caller: the pointer is borrowed from the list entry and
        // must not be released.
        void* data = TarnGetLibCtxInfo(ctx, infoId);
        if (!data) {
            TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_GET_INFO_UNAVAILABLE);
            return TN_ERROR_GET_INFO_UNAVAILABLE;
        }
        *static_cast<void**>(objectOrOut) = data;
        return TN_SUCCESS;
    }
    TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_INVALID_TYPE);
    return TN_ERROR_INVALID_TYPE;
}

namespace {

// Shared body of the Param functions below. Each one is just a pairing of object kind and info id,
// and the kind is widened to the full type word that the check compares.
int NamedLibCtxParam(void* ctx, void* info, int code, uint32_t kind, int32_t id, const char* name)
{
    int status = LoadOrGetObjectInLibCtx(static_cast<TnLibCtx*>(ctx), info, code, TN_TYPE_WORD(kind), id);
    // ctx may be the very thing that failed the check, hence the filter before it is used for
    // logging.
    if (status != TN_SUCCESS && name) TARN_LOG_NAMED(AsLibCtx(ctx), nullptr, status, 0, name);
    return status;
}

}  // namespace

int TnLibCtxParamErrorCtx(void* ctx, void* info, int code)
{
    // The null name skips the extra named log entry that the other Param functions add on failure.
    return NamedLibCtxParam(ctx, info, code, TN_KIND_ERROR_CTX, TN_LIBCTX_INFO_ERROR_CTX, nullptr);
}
int TnLibCtxParamIBECacheCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_IBE_CACHE_CTX, TN_LIBCTX_INFO_IBE_CACHE_CTX, __func__);
}
int TnLibCtxParamPolicyCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_POLICY_CTX, TN_LIBCTX_INFO_POLICY_CTX, __func__);
}
int TnLibCtxParamTransportCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_TRANSPORT_CTX, TN_LIBCTX_INFO_TRANSPORT_CTX, __func__);
}
int TnLibCtxParamStorageCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_STORAGE_CTX, TN_LIBCTX_INFO_STORAGE_CTX, __func__);
}
int TnLibCtxParamMpCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_MP_INT_CTX, TN_LIBCTX_INFO_MP_INT_CTX, __func__);
}
int TnLibCtxParamFileCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_FILE_CTX, TN_LIBCTX_INFO_FILE_CTX, __func__);
}
int TnLibCtxParamCertVerifyCtx(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_CERT_VERIFY_CTX, TN_LIBCTX_INFO_CERT_VERIFY_CTX, __func__);
}
int TnLibCtxParamRandomObj(void* ctx, void* info, int code)
{
    return NamedLibCtxParam(ctx, info, code, TN_KIND_RANDOM, TN_LIBCTX_INFO_RANDOM_OBJ, __func__);
}

namespace {

// The first entry of the id; the caller holds the info lock.
TarnLibCtxInfoEntry* FindEntry(TnLibCtx* ctx, int32_t infoId)
{
    // Walks from the head, so the oldest entry wins when an id has several. Id 0 marks a blanked
    // entry and is refused as a search key, otherwise a look-up could return an entry with nothing
    // in it.
    for (TarnLibCtxInfoEntry* e = ctx->infoHead; e; e = e->next)
        if (e->id == infoId && infoId != 0) return e;
    return nullptr;
}

// Appends an entry; the caller holds the info lock exclusively.
void LinkEntry(TnLibCtx* ctx, TarnLibCtxInfoEntry* entry)
{
    // next is not set here: entries come from TARN_ALLOC_ZERO, so it is already null. Appending at
    // the tail keeps the installation order that removal relies on.
    entry->prev = ctx->infoTail;
    if (ctx->infoTail)
        ctx->infoTail->next = entry;
    else
        ctx->infoHead = entry;
    ctx->infoTail = entry;
}

}  // namespace

// References are taken and released outside the info lock: releasing the last one destroys an
// object, and what it does then may look defaults up.
int TarnAddLibCtxInfo(TnLibCtx* ctx, int32_t infoId, int32_t maxCount, void* data, TarnLibCtxInfoRelease release,
                      void* object)
{
    if (!TarnIsLibCtx(ctx)) return TN_ERROR_INVALID_LIB_CTX;
    // The entry is allocated and the reference taken before the lock, so the locked part only
    // counts and links.
    auto* entry = static_cast<TarnLibCtxInfoEntry*>(TARN_ALLOC_ZERO(ctx, sizeof(TarnLibCtxInfoEntry), 0));
    if (!entry) return TN_ERROR_MEMORY;
    if (object) {
        int status = TnAcquireObjectReference(object);
        if (status != TN_SUCCESS) {
            ctx->memory->free(entry, ctx->memory);
            return status;
        }
    }
    entry->data = data;
    entry->release = release;
    entry->object = object;
    entry->id = infoId;
    {
        std::unique_lock<std::shared_mutex> lock(ctx->infoLock);
        int32_t count = 0;
        // The limit covers entries with this id: with maxCount 1 and one entry present, count is
        // 1, 1 < 1 is false and the new entry is refused. A negative maxCount skips the count.
        if (maxCount >= 0)
            for (TarnLibCtxInfoEntry* e = ctx->infoHead; e; e = e->next)
                if (e->id == infoId) ++count;
        if (maxCount < 0 || count < maxCount) {
            LinkEntry(ctx, entry);
            // Null now means the list owns the entry; a pointer still set after the lock means it
            // was refused and has to be undone.
            entry = nullptr;
        }
    }
    if (!entry) return TN_SUCCESS;
    // Undoes the reference taken above. The release function is not run on data, so after a
    // failure data still belongs to the caller.
    if (object) TnReleaseObjectReference(&object);
    ctx->memory->free(entry, ctx->memory);
    return TN_ERROR_INVALID_LIB_CTX_PARAM;
}

int TarnReplaceLibCtxInfo(TnLibCtx* ctx, int32_t infoId, void* object)
{
    if (!TarnIsLibCtx(ctx)) return TN_ERROR_INVALID_LIB_CTX;
    // Id 0 is reserved for blanked entries, so an entry stored under it could not be found again.
    if (!object || infoId == 0) return TN_ERROR_NULL_ARG;
    // Made before the lock is taken, in case the id has no entry yet.
    auto* spare = static_cast<TarnLibCtxInfoEntry*>(TARN_ALLOC_ZERO(ctx, sizeof(TarnLibCtxInfoEntry), 0));
    if (!spare) return TN_ERROR_MEMORY;
    // Taken before the old reference is dropped, so replacing an object with itself is harmless: a
    // count of 1 goes to 2 and back to 1 without reaching 0.
    int status = TnAcquireObjectReference(object);
    if (status != TN_SUCCESS) {
        ctx->memory->free(spare, ctx->memory);
        return status;
    }
    void* replaced = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(ctx->infoLock);
        TarnLibCtxInfoEntry* entry = FindEntry(ctx, infoId);
        if (entry && entry->object) {
            // Swapping inside the existing entry keeps its place in the list, and with it the
            // order of release.
            replaced = entry->object;
            entry->object = object;
            entry->data = object;
        } else {
            spare->data = object;
            spare->object = object;
            spare->id = infoId;
            LinkEntry(ctx, spare);
            spare = nullptr;
        }
    }
    // Still set only when an existing entry was reused; otherwise the list has taken it over.
    if (spare) ctx->memory->free(spare, ctx->memory);
    if (replaced) TnReleaseObjectReference(&replaced);
    return TN_SUCCESS;
}

// The entry's address outlives the lock, but its fields may be changed afterwards by a replace or
// a removal on another thread. TarnGetLibCtxInfo reads data under the lock instead.
TarnLibCtxInfoEntry* TarnFindLibCtxInfo(TnLibCtx* ctx, int32_t infoId)
{
    if (!TarnIsLibCtx(ctx)) return nullptr;
    std::shared_lock<std::shared_mutex> lock(ctx->infoLock);
    return FindEntry(ctx, infoId);
}

void* TarnGetLibCtxInfo(TnLibCtx* ctx, int32_t infoId)
{
    if (!TarnIsLibCtx(ctx)) return nullptr;
    std::shared_lock<std::shared_mutex> lock(ctx->infoLock);
    TarnLibCtxInfoEntry* entry = FindEntry(ctx, infoId);
    return entry ? entry->data : nullptr;
}

// Works in rounds of up to kBatch objects. With 20 matching entries, the first round takes 16 and
// leaves next at the seventeenth from the tail; the second takes 4, reaches the head and ends the
// loop. Entries appended between rounds sit behind the starting point and are not visited.
int TarnRemoveLibCtxInfo(TnLibCtx* ctx, int32_t infoId)
{
    if (!TarnIsLibCtx(ctx)) return TN_ERROR_INVALID_LIB_CTX;
    // From the tail, so the error context (installed first) is released last and can still
    // record what goes wrong while the others go. The objects are taken off a few at a time under
    // the lock and released after it; entries are never freed here, so the walk goes on from the
    // one it stopped at.
    constexpr int kBatch = 16;
    TarnLibCtxInfoEntry* next = nullptr;
    bool started = false;
    for (;;) {
        void* batch[kBatch];
        int taken = 0;
        {
            std::unique_lock<std::shared_mutex> lock(ctx->infoLock);
            // The first round must read infoTail under the lock; later rounds resume at the saved
            // entry.
            TarnLibCtxInfoEntry* e = started ? next : ctx->infoTail;
            started = true;
            for (; e && taken < kBatch; e = e->prev) {
                // Entries without an object are passed over even when every id is being removed:
                // their data waits for the release function run at destruction.
                if (!e->object || (infoId != 0 && e->id != infoId)) continue;
                // Reached when an earlier removal already released this cache's reference, so the
                // entry is blanked without putting the object in the batch.
                if (e->id == TN_LIBCTX_INFO_RELEASED_IBE_CACHE) {
                    e->object = nullptr;
                    e->data = nullptr;
                    e->id = 0;
                    continue;
                }
                batch[taken++] = e->object;
                // The object and data pointers stay in place under the new id. A look-up by the
                // ordinary cache id no longer finds them, and a new cache can be set.
                if (e->id == TN_LIBCTX_INFO_IBE_CACHE_CTX) {
                    // Parameter objects destroyed later can still hand their contexts back to the cache.
                    e->id = TN_LIBCTX_INFO_RELEASED_IBE_CACHE;
                } else {
                    e->object = nullptr;
                    e->data = nullptr;
                    e->id = 0;
                }
            }
            next = e;
        }
        // Outside the lock, because destroying an object may look up defaults, which takes
        // infoLock again and would deadlock. The batch was filled from the tail, so later entries
        // go first.
        for (int i = 0; i < taken; ++i) TnReleaseObjectReference(&batch[i]);
        if (!next) break;
    }
    return TN_SUCCESS;
}

// The caller owns the clone and must destroy it. Success does not promise a context: when no
// default is installed, *mpCtx stays null and the caller has to handle that.
int TarnGetLibCtxMpCtx(TnLibCtx* ctx, TnMpIntCtx** mpCtx)
{
    if (!mpCtx || *mpCtx) return TN_SUCCESS;
    void* fallback = TarnGetLibCtxInfo(ctx, TN_LIBCTX_INFO_MP_INT_CTX);
    if (!fallback) return TN_SUCCESS;
    int status = TnCloneObject(fallback, mpCtx);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(ctx, nullptr, status);
    return status;
}

// A slot the caller filled is checked for its kind, while an empty one gets the default as a
// borrowed pointer. The first wrong kind ends the call with that slot's own error, and slots
// filled before it keep their defaults.
int TarnCheckSupportObjects(TnLibCtx* ctx, void** policy, void** storage, void** transport, void** certVerify,
                            void** verifyFailList, void** random, void*** derCoders, uint32_t* derCoderCount,
                            void*** schemaDecoders, uint32_t* schemaDecoderCount)
{
    struct Slot {
        void** slot;
        int32_t id;
        uint32_t kind;
        int wrongKind;
    };
    const Slot slots[] = {
        {policy, TN_LIBCTX_INFO_POLICY_CTX, TN_KIND_POLICY_CTX, TN_ERROR_INVALID_POLICY_CTX},
        {storage, TN_LIBCTX_INFO_STORAGE_CTX, TN_KIND_STORAGE_CTX, TN_ERROR_INVALID_STORAGE_CTX},
        {transport, TN_LIBCTX_INFO_TRANSPORT_CTX, TN_KIND_TRANSPORT_CTX, TN_ERROR_INVALID_TRANSPORT_CTX},
        {certVerify, TN_LIBCTX_INFO_CERT_VERIFY_CTX, TN_KIND_CERT_VERIFY_CTX, TN_ERROR_INVALID_CERT_VFY_CTX},
        {verifyFailList, TN_LIBCTX_INFO_VERIFY_FAIL_LIST, TN_KIND_VERIFY_FAIL_LIST, TN_ERROR_INVALID_VERIFY_FAIL_LIST},
        {random, TN_LIBCTX_INFO_RANDOM_OBJ, TN_KIND_RANDOM, TN_ERROR_INVALID_RANDOM_OBJ},
    };
    for (const Slot& s : slots) {
        if (!s.slot) continue;
        if (!*s.slot) {
            *s.slot = TarnGetLibCtxInfo(ctx, s.id);
        } else if (!TarnIsKind(*s.slot, s.kind)) {
            TARN_LOG_ORIGIN(AsLibCtx(ctx), nullptr, s.wrongKind);
            return s.wrongKind;
        }
    }
    // Entries and count are treated as a pair: if either is missing, both come from the default
    // list. A caller's array with count 0 is therefore replaced, provided the context has a list.
    if (derCoders && derCoderCount && (!*derCoders || !*derCoderCount)) {
        auto* list = static_cast<TarnLibCtxFunctionList*>(TarnGetLibCtxInfo(ctx, TN_LIBCTX_INFO_DER_CODERS));
        if (list) {
            *derCoders = list->entries;
            *derCoderCount = list->count;
        }
    }
    if (schemaDecoders && schemaDecoderCount && (!*schemaDecoders || !*schemaDecoderCount)) {
        auto* list = static_cast<TarnLibCtxFunctionList*>(TarnGetLibCtxInfo(ctx, TN_LIBCTX_INFO_SCHEMA_DECODERS));
        if (list) {
            *schemaDecoders = list->entries;
            *schemaDecoderCount = list->count;
        }
    }
    return TN_SUCCESS;
}

// *outBlock is cleared before the context is looked at, so every failure past the first check
// leaves it null.
int TnMalloc(TnLibCtx* ctx, size_t size, uint32_t flags, void** outBlock)
{
    if (!outBlock) {
        TARN_LOG_ORIGIN(AsLibCtx(ctx), nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outBlock = nullptr;
    if (!ctx) return TN_ERROR_NULL_ARG;
    if (!TarnIsLibCtx(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    void* block = ctx->memory->allocate(size, ctx->memory, flags, "TnMalloc", __LINE__);
    if (!block) {
        TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *outBlock = block;
    return TN_SUCCESS;
}

// Grows a block or leaves it alone; it does not shrink one. A 100-byte block asked for 40 keeps
// its address, and asked for 200 it may move. On failure *blockAddress still holds the old block,
// intact.
int TnRealloc(TnLibCtx* ctx, size_t newSize, uint32_t flags, void** blockAddress)
{
    if (!blockAddress || !ctx) {
        TARN_LOG_ORIGIN(AsLibCtx(ctx), nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsLibCtx(ctx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    // Asking for 0 bytes with no old block still yields a real block.
    if (newSize == 0) newSize = 1;
    void* old = *blockAddress;
    size_t oldSize = 0;
    uint32_t oldFlags = flags;
    if (old) {
        // Replaces the caller's flags with those the old block was allocated with, so growing
        // keeps them. The flags argument matters only when there is no old block.
        ctx->memory->sizeQuery(old, &oldSize, &oldFlags);
        if (oldSize >= newSize) return TN_SUCCESS;
    }
    // The provider's own reallocation where it has one (it may grow a block without copying it).
    void* fresh = old && ctx->memory->reallocate
                      ? ctx->memory->reallocate(old, newSize, ctx->memory, "TnRealloc", __LINE__)
                      : ctx->memory->allocate(newSize, ctx->memory, oldFlags, "TnRealloc", __LINE__);
    if (!fresh) {
        TARN_LOG_ORIGIN(ctx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Only for a provider without its own reallocation, which would already have disposed of the
    // old block. Just oldSize bytes are copied, so the added tail is uninitialized.
    if (old && !ctx->memory->reallocate) {
        ctx->memory->copy(fresh, old, oldSize);
        ctx->memory->free(old, ctx->memory);
    }
    *blockAddress = fresh;
    return TN_SUCCESS;
}

// Clearing the caller's pointer makes a second call do nothing. If ctx is not a library context,
// the block is not freed and the pointer stays set.
void TnFree(TnLibCtx* ctx, void** blockAddress)
{
    if (!blockAddress || !*blockAddress || !TarnIsLibCtx(ctx)) return;
    ctx->memory->free(*blockAddress, ctx->memory);
    *blockAddress = nullptr;
}

void* TarnAlloc(TnLibCtx* ctx, size_t size, uint32_t flags, const char* function, int line)
{
    if (!TarnIsLibCtx(ctx)) return nullptr;
    return ctx->memory->allocate(size, ctx->memory, flags, function, line);
}

void* TarnAllocZero(TnLibCtx* ctx, size_t size, uint32_t flags, const char* function, int line)
{
    void* block = TarnAlloc(ctx, size, flags, function, line);
    if (block && size) std::memset(block, 0, size);
    return block;
}

void* TarnDupBytes(TnLibCtx* ctx, const void* bytes, size_t len, uint32_t flags, const char* function, int line)
{
    // At least one byte is requested, so null means failure even when len is 0.
    void* block = TarnAlloc(ctx, len ? len : 1, flags, function, line);
    if (block && len && bytes) std::memcpy(block, bytes, len);
    return block;
}

char* TarnDupText(TnLibCtx* ctx, const char* text, const char* function, int line)
{
    if (!text) return nullptr;
    size_t len = std::strlen(text);
    auto* copy = static_cast<char*>(TarnAlloc(ctx, len + 1, 0, function, line));
    // len + 1 carries the terminator along: "abc" takes 4 bytes.
    if (copy) std::memcpy(copy, text, len + 1);
    return copy;
}

// A constructor cannot return a failure, so callers have to look at status() before relying on the
// lock.
TarnToolkitLock::TarnToolkitLock(TnLibCtx* ctx)
{
    if (!TarnIsLibCtx(ctx) || !ctx->thread) {
        status_ = TN_ERROR_TOOLKIT_LOCK;
        return;
    }
    thread_ = ctx->thread;
    status_ = thread_->getToolkitLock(thread_, &lock_);
    if (status_ == TN_SUCCESS) status_ = thread_->lock(thread_, lock_);
    // A non-null lock_ means the lock is held. It is reset when locking fails after the lock was
    // found, so the destructor does not unlock something that was not taken.
    if (status_ != TN_SUCCESS) lock_ = nullptr;
}

TarnToolkitLock::~TarnToolkitLock()
{
    unlock();
}

int TarnToolkitLock::unlock()
{
    if (!lock_) return TN_SUCCESS;
    int status = thread_->unlock(thread_, lock_);
    // Cleared even when unlocking failed, so the destructor does not try again after an early
    // unlock; the failure is reported here only.
    lock_ = nullptr;
    return status;
}
