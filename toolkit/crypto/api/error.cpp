// The error context and the per-thread error trail.
#include <cstdio>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/errorctx.h"
#include "crypto/api/libctx.h"

// Keeps a trail of logged errors for each thread and lets callers read it back. The error context
// owns a thread key, and behind it each thread has its own chain of TnErrorList, created on first
// use. TarnLogError finds the context through the library context, drops excluded codes and
// appends an entry to the calling thread's list, emptying the trail first when the entry is an
// origin. Logging stays off until an Impl such as TnErrorCtxImplBasic installs the reset function.
// Entries and their texts belong to the lists, so code that moves them must keep a single owner.
[[maybe_unused]] static constexpr const char* kTarnModule = "crypto/api/errorctx";

namespace {

TnLibCtx* LibOf(TnErrorCtx* ctx)
{
    return ctx->header.libCtx;
}

TnThreadProvider* ThreadOf(TnErrorCtx* ctx)
{
    return LibOf(ctx)->thread;
}

void FreeText(TnMemoryProvider* memory, char* text)
{
    if (text) memory->free(text, memory);
}

// Empties every list of a chain: entries and their texts are freed, state and count cleared.
void EmptyLists(TnMemoryProvider* memory, TnErrorList* first)
{
    for (TnErrorList* list = first; list; list = list->next) {
        if (list->entries) {
            for (uint32_t i = 0; i < list->count; ++i) {
                TnErrorEntry& e = list->entries[i];
                FreeText(memory, e.nameText);
                // An out-of-memory entry has its function name in the list's own inlineText, which
                // was not allocated separately and must not be freed.
                if (e.function != list->inlineText) FreeText(memory, e.function);
                FreeText(memory, e.detail);
                FreeText(memory, e.file);
            }
            // The same holds for the entry itself: entries may point at the embedded inlineEntry
            // instead of an allocated array.
            if (list->entries != &list->inlineEntry) memory->free(list->entries, memory);
        }
        list->entries = nullptr;
        list->state = 0;
        list->count = 0;
        std::memset(&list->inlineEntry, 0, sizeof(list->inlineEntry));
    }
    // The number lives on the head only. Zero means nothing has been logged, so a caller that goes
    // on using the chain must set it again.
    if (first) first->listNumber = 0;
}

// Runs when a thread ends or the key goes: empties the thread's record and frees its chain.
void ReleaseThreadRecord(TnThreadProvider* provider, void* value)
{
    auto* record = static_cast<TnErrorList*>(value);
    if (!record) return;
    TnMemoryProvider* memory = provider->memory;
    EmptyLists(memory, record);
    TnErrorList* next = record->next;
    while (next) {
        // The link has to be read before its node is freed.
        TnErrorList* after = next->next;
        memory->free(next, memory);
        next = after;
    }
    memory->free(record, memory);
}

char* CopyText(TnLibCtx* ctx, const char* text)
{
    return TarnDupText(ctx, text, "TarnLogError", __LINE__);
}

int DestroyErrorCtxObject(void* handleAddress)
{
    auto* ctx = *static_cast<TnErrorCtx**>(handleAddress);
    if (!ctx) return TN_SUCCESS;
    TnLibCtx* lib = LibOf(ctx);
    TnThreadProvider* thread = lib->thread;
    int first = TN_SUCCESS;
    // Remembers the first failure while the teardown carries on, so one failing step does not stop
    // the later ones from freeing their memory.
    auto keep = [&first](int status) {
        if (first == TN_SUCCESS) first = status;
    };
    if (ctx->key) {
        void* mine = nullptr;
        if (thread->getValue(thread, ctx->key, &mine) == TN_SUCCESS && mine) {
            // The slot is cleared before the record is freed, so destroying the key cannot hand
            // the same record to ReleaseThreadRecord again.
            keep(thread->setValue(thread, ctx->key, nullptr));
            ReleaseThreadRecord(thread, mine);
        }
        keep(thread->destroyKey(thread, &ctx->key));
        ctx->key = 0;
    }
    if (ctx->excluded.codes) lib->memory->free(ctx->excluded.codes, lib->memory);
    ctx->excluded.codes = nullptr;
    ctx->excluded.count = 0;
    if (ctx->implDestroy) ctx->implDestroy(ctx, ctx->implDestroyData);
    // TarnLogError ignores a context without a reset function, so nothing more is recorded here
    // now that the key is gone.
    ctx->reset = nullptr;
    keep(TarnDestroyObjectBase(handleAddress));
    return first;
}

}  // namespace

// Builds the object, then its thread key, then lets the Impl fill in the function pointers. The
// Impl must come last because it receives a handle to an otherwise complete context.
int TnCreateErrorCtx(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnErrorCtx** outCtx)
{
    if (!impl) return TN_ERROR_NO_IMPL;
    int status =
        TnCreateObject(libCtx, outCtx, sizeof(TnErrorCtx), TN_TYPE_WORD(TN_KIND_ERROR_CTX), DestroyErrorCtxObject);
    if (status != TN_SUCCESS) return status;
    TnErrorCtx* ctx = *outCtx;
    ctx->header.typeWord |= TARN_OBJECT_THREAD_SAFE;
    status = libCtx->thread->createKey(libCtx->thread, ReleaseThreadRecord, &ctx->key);
    if (status == TN_SUCCESS) status = impl(outCtx, info, TN_CODE_ERROR_CTX_SET);
    // Dropping the only reference runs DestroyErrorCtxObject, which also removes the key if it was
    // created.
    if (status != TN_SUCCESS) TnReleaseObjectReference(outCtx);
    if (status != TN_SUCCESS) *outCtx = nullptr;
    return status;
}

// Takes no associated info. Installing reset is what switches logging on, and codeToText supplies
// the name text stored with each entry.
int TnErrorCtxImplBasic(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_ERROR_CTX_SET) return TN_ERROR_INVALID_TYPE;
    if (info) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (!handleAddress) return TN_ERROR_NULL_ARG;
    TnErrorCtx* ctx = *static_cast<TnErrorCtx**>(handleAddress);
    if (!TarnIsKind(ctx, TN_KIND_ERROR_CTX)) return TN_ERROR_INVALID_ERROR_CTX;
    ctx->reset = TarnResetThreadErrors;
    ctx->codeToText = TnErrorName;
    return TN_SUCCESS;
}

int TnDestroyErrorCtx(TnErrorCtx** ctx)
{
    if (!ctx || !*ctx) return TN_SUCCESS;
    if (!TarnIsKind(*ctx, TN_KIND_ERROR_CTX)) return TN_ERROR_INVALID_ERROR_CTX;
    int status = TnReleaseObjectReference(ctx);
    // The caller's handle is cleared only on success; after a failure it still points at the
    // context.
    if (status == TN_SUCCESS) *ctx = nullptr;
    return status;
}

int TnSetErrorCtxParam(TnErrorCtx* ctx, TnParamFunction param, void* info)
{
    if (!ctx || !param) return TN_ERROR_NULL_ARG;
    if (!TarnIsKind(ctx, TN_KIND_ERROR_CTX)) return TN_ERROR_INVALID_ERROR_CTX;
    return param(ctx, info, TN_CODE_ERROR_CTX_SET);
}

// A get hands out the address of the context's own list, not a copy, so a later set changes what
// the caller sees. A set adds to the list instead of replacing it, and duplicates are kept.
int TnErrorCtxParamExcludedErrors(void* object, void* info, int code)
{
    auto* ctx = static_cast<TnErrorCtx*>(object);
    if (!TarnIsKind(ctx, TN_KIND_ERROR_CTX)) return TN_ERROR_INVALID_ERROR_CTX;
    if (code == TN_CODE_ERROR_CTX_GET) {
        if (!info) return TN_ERROR_NULL_ARG;
        *static_cast<TnExcludedErrors**>(info) = &ctx->excluded;
        return TN_SUCCESS;
    }
    if (code != TN_CODE_ERROR_CTX_SET) return TN_ERROR_INVALID_TYPE;
    auto* add = static_cast<TnExcludedErrors*>(info);
    if (!add || !add->codes) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    TnLibCtx* lib = LibOf(ctx);
    // With 2 codes present and 3 added, total is 5: the old codes fill slots 0 and 1, the new ones
    // slots 2 to 4.
    uint32_t total = ctx->excluded.count + add->count;
    auto* codes = static_cast<int32_t*>(
        TarnAlloc(lib, sizeof(int32_t) * (total ? total : 1), 0, "TnErrorCtxParamExcludedErrors", __LINE__));
    if (!codes) return TN_ERROR_MEMORY;
    if (ctx->excluded.count) std::memcpy(codes, ctx->excluded.codes, sizeof(int32_t) * ctx->excluded.count);
    if (add->count) std::memcpy(codes + ctx->excluded.count, add->codes, sizeof(int32_t) * add->count);
    // The old array goes only after both copies are done, so a failed allocation leaves the
    // earlier exclusions in force.
    if (ctx->excluded.codes) lib->memory->free(ctx->excluded.codes, lib->memory);
    ctx->excluded.codes = codes;
    ctx->excluded.count = total;
    return TN_SUCCESS;
}

// Creates the calling thread's record on first use, so even a pure query may allocate. The new
// record is zeroed and therefore starts with list number 0.
int TarnGetErrorCtxThreadLocalData(TnErrorCtx* ctx, TnErrorList** outList)
{
    TnThreadProvider* thread = ThreadOf(ctx);
    void* value = nullptr;
    int status = thread->getValue(thread, ctx->key, &value);
    if (status != TN_SUCCESS) return status;
    if (!value) {
        value = TarnAllocZero(LibOf(ctx), sizeof(TnErrorList), TN_MEMORY_KEY_MATERIAL, "TarnGetErrorCtxThreadLocalData",
                              __LINE__);
        if (!value) return TN_ERROR_MEMORY;
        status = thread->setValue(thread, ctx->key, value);
        if (status != TN_SUCCESS) {
            // The key did not take the record, so nothing else would ever free it.
            LibOf(ctx)->memory->free(value, LibOf(ctx)->memory);
            return status;
        }
    }
    *outList = static_cast<TnErrorList*>(value);
    return TN_SUCCESS;
}

// Reports the number of lists in the trail, not of entries in a list: three appended errors still
// count as one list.
int TnGetErrorCtxEntryCount(TnErrorCtx* ctx, uint32_t* outCount)
{
    if (!ctx || !outCount) return TN_ERROR_NULL_ARG;
    if (!TarnIsKind(ctx, TN_KIND_ERROR_CTX)) return TN_ERROR_INVALID_ERROR_CTX;
    TnErrorList* list = nullptr;
    int status = TarnGetErrorCtxThreadLocalData(ctx, &list);
    if (status != TN_SUCCESS) return status;
    *outCount = list->listNumber;
    return TN_SUCCESS;
}

// The index starts at 0, so index 0 is the thread's own record. The returned list stays owned by
// the context and its entries vanish at the next origin logged on this thread.
int TnGetErrorCtxEntry(TnErrorCtx* ctx, uint32_t index, TnErrorList** outList)
{
    if (!ctx || !outList) return TN_ERROR_NULL_ARG;
    if (!TarnIsKind(ctx, TN_KIND_ERROR_CTX)) return TN_ERROR_INVALID_ERROR_CTX;
    TnErrorList* list = nullptr;
    int status = TarnGetErrorCtxThreadLocalData(ctx, &list);
    if (status != TN_SUCCESS) return status;
    if (index >= list->listNumber) return TN_ERROR_GET_INFO_UNAVAILABLE;
    TnErrorList* at = list;
    for (uint32_t i = 0; i < index && at; ++i) at = at->next;
    if (!at) return TN_ERROR_GET_INFO_UNAVAILABLE;
    *outList = at;
    return TN_SUCCESS;
}

int TarnResetThreadErrors(TnErrorCtx* ctx)
{
    TnErrorList* list = nullptr;
    int status = TarnGetErrorCtxThreadLocalData(ctx, &list);
    if (status != TN_SUCCESS) return status;
    EmptyLists(LibOf(ctx)->memory, list);
    list->listNumber = 1;
    return TN_SUCCESS;
}

// Passes the arguments on in a different order: line, function, file. The logging macros give the
// module name as file.
void TarnLogErrorFromContext(TnLibCtx* libCtx, const void* object, int status, int systemCode, uint32_t flags,
                             const char* file, const char* function, int line, const char* detail)
{
    if (!libCtx && TarnIsObject(object)) libCtx = TarnObjectLibCtx(object);
    if (!libCtx) return;
    TarnLogError(libCtx, status, systemCode, flags, line, function, file, detail);
}

// Returns nothing and gives up quietly on any failure, so logging never replaces the status the
// caller is about to return.
void TarnLogError(TnLibCtx* libCtx, int status, int systemCode, uint32_t flags, int line, const char* function,
                  const char* file, const char* detail)
{
    if (!TarnIsLibCtx(libCtx)) return;
    auto* ctx = static_cast<TnErrorCtx*>(TarnGetLibCtxInfo(libCtx, TN_LIBCTX_INFO_ERROR_CTX));
    if (!TarnIsKind(ctx, TN_KIND_ERROR_CTX) || !ctx->reset) return;
    // This runs before the origin check, so an excluded origin does not wipe the existing trail.
    for (uint32_t i = 0; i < ctx->excluded.count; ++i)
        if (ctx->excluded.codes[i] == status) return;
    TnErrorList* record = nullptr;
    if (TarnGetErrorCtxThreadLocalData(ctx, &record) != TN_SUCCESS) return;
    if (flags & TN_LOG_ORIGIN) {
        if (ctx->reset(ctx) != TN_SUCCESS) return;
    } else if (record->listNumber == 0) {
        record->listNumber = 1;
    }
    TnErrorList* list = record;
    // Walks to the current list, the one whose position equals the list number. Number 1 takes no
    // step and stays on the head.
    for (uint32_t n = 1; n < record->listNumber && list->next; ++n) list = list->next;
    if (list->state != 0) return;  // a memory failure froze the trail until the next origin

    TnMemoryProvider* memory = libCtx->memory;
    // Memory has run out, so this entry uses only storage inside the list. The list's earlier
    // entries are given up, and the nonzero state blocks further appends.
    if (status == TN_ERROR_MEMORY) {
        EmptyLists(memory, list);
        // If list is the head, EmptyLists has just zeroed its number, and this makes it 1 again.
        list->listNumber = record->listNumber ? record->listNumber : 1;
        if (list == record) record->listNumber = list->listNumber;
        list->state = TN_ERROR_MEMORY;
        list->count = 1;
        list->entries = &list->inlineEntry;
        TnErrorEntry& e = list->inlineEntry;
        std::memset(&e, 0, sizeof(e));
        e.status = status;
        e.flags = flags;
        e.line = line;
        std::memset(list->inlineText, 0, sizeof(list->inlineText));
        // Copies at most size minus one characters; the cleared last byte keeps a cut name
        // terminated.
        if (function) std::strncpy(list->inlineText, function, sizeof(list->inlineText) - 1);
        e.function = list->inlineText;
        return;
    }

    auto* entries = static_cast<TnErrorEntry*>(
        memory->allocate(sizeof(TnErrorEntry) * (list->count + 1), memory, 0, "TarnLogError", __LINE__));
    if (!entries) return;
    // A shallow copy: the text pointers move to the new array, so only the old array is freed
    // below, not the texts.
    if (list->count) std::memcpy(entries, list->entries, sizeof(TnErrorEntry) * list->count);
    std::memset(&entries[list->count], 0, sizeof(TnErrorEntry));
    if (list->entries && list->entries != &list->inlineEntry) memory->free(list->entries, memory);
    list->entries = entries;
    TnErrorEntry& e = entries[list->count];
    // The entry is counted before its texts are copied. If a copy fails, the entry stays with its
    // status and line, and EmptyLists still frees the texts it did get.
    ++list->count;
    e.status = status;
    e.systemCode = systemCode;
    e.flags = flags;
    e.line = line;
    // The name lookup is skipped for a system code, which codeToText is not asked to translate.
    if (ctx->codeToText && !(flags & (TN_LOG_NO_NAME | TN_LOG_SYSTEM_CODE))) {
        const char* name = ctx->codeToText(libCtx, status);
        if (name && !(e.nameText = CopyText(libCtx, name))) return;
    }
    if (function && !(e.function = CopyText(libCtx, function))) return;
    if (file && !(e.file = CopyText(libCtx, file))) return;
    if (detail && !(e.detail = CopyText(libCtx, detail))) return;
    list->state = 0;
}

void TarnAssertReport(const char* expression, const char* file, int line)
{
    std::fprintf(stderr, "!!! Assertion failed !!! (%s:%d) %s\n", file ? file : "Unknown file", line,
                 expression ? expression : "");
}
