// Toolkit objects: creation, reference counting and the last step of destruction, plus the
// shared shape of every kind's create, destroy, set and get functions.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "crypto/api/object.h"

// Allocates objects from a library context, counts references to them and runs their destroy
// function when the count reaches zero. An object takes one reference on its library context at
// creation, and TarnDestroyObjectBase gives it back as its final act, so the context stays alive
// while objects made from it exist. The kind functions wrap this core using a TarnKindInfo: they
// check the kind, run the Impl or Param, and log failures under that kind's module name. Callers
// pass the address of their handle, which must hold null before creation.
static constexpr const char* kTarnModule = "crypto/object/object";

namespace {

// Returns a reference, so the same helper both reads the caller's handle and overwrites it,
// whatever object type the handle points to.
void*& HandleAt(void* handleAddress)
{
    return *static_cast<void**>(handleAddress);
}

}  // namespace

// Writes the handle only after the last step that can fail, so on error the caller's handle is as
// it was before the call.
int TnCreateObject(TnLibCtx* libCtx, void* handleAddress, size_t size, uint32_t typeWord, TarnDestroyFunction destroy)
{
    if (!libCtx || !handleAddress || !destroy) {
        TARN_LOG_ORIGIN(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // An occupied handle is refused because overwriting it could lose the last pointer to a live
    // object.
    if (HandleAt(handleAddress)) {
        TARN_LOG_ORIGIN(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NON_NULL_ARG);
        return TN_ERROR_NON_NULL_ARG;
    }
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    // A size below the header's is raised, so even size 0 yields a block that can hold the header
    // fields written below.
    if (size < sizeof(TarnObjectHeader)) size = sizeof(TarnObjectHeader);
    void* block = libCtx->memory->allocate(size, libCtx->memory, 0, "TarnCreateObject", __LINE__);
    if (!block) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Destroy functions rely on this zeroing: fields not yet set read as null, so a half-built
    // object can still be torn down.
    std::memset(block, 0, size);
    auto* header = static_cast<TarnObjectHeader*>(block);
    header->typeWord = typeWord | TARN_OBJECT_CREATED;
    header->refCount = 1;
    header->destroy = destroy;
    // On failure the block is freed directly, since the destroy function would go on to release a
    // context reference that was never taken.
    int status = TnAcquireObjectReference(libCtx);
    if (status != TN_SUCCESS) {
        libCtx->memory->free(block, libCtx->memory);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    header->libCtx = libCtx;
    HandleAt(handleAddress) = block;
    return TN_SUCCESS;
}

namespace {

// Gets the toolkit lock through the object's library context.
int ToolkitLockOf(TarnObjectHeader* header, TnThreadProvider** outThread, TnLock** outLock)
{
    // Without a context or a thread provider there is no lock to take, so a thread-safe object's
    // count is then left unchanged and the caller gets an error.
    TnLibCtx* ctx = header->libCtx;
    if (!ctx || !ctx->thread) return TN_ERROR_TOOLKIT_LOCK;
    *outThread = ctx->thread;
    return ctx->thread->getToolkitLock(ctx->thread, outLock);
}

}  // namespace

int TnAcquireObjectReference(void* object)
{
    if (!object) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsObject(object)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_OBJ);
        return TN_ERROR_INVALID_OBJ;
    }
    TarnObjectHeader* header = TarnHeader(object);
    // Objects without the thread-safe flag are counted with no lock, so their users must not
    // change the count from two threads at once.
    if (!(header->typeWord & TARN_OBJECT_THREAD_SAFE)) {
        ++header->refCount;
        return TN_SUCCESS;
    }
    TnThreadProvider* thread = nullptr;
    TnLock* lock = nullptr;
    int status = ToolkitLockOf(header, &thread, &lock);
    if (status == TN_SUCCESS) status = thread->lock(thread, lock);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, object, status);
        return status;
    }
    ++header->refCount;
    return thread->unlock(thread, lock);
}

// A null address or null handle counts as already released. The handle is cleared only if the
// destroy function does so; when other references remain it still points to the object.
int TnReleaseObjectReference(void* handleAddress)
{
    if (!handleAddress || !HandleAt(handleAddress)) return TN_SUCCESS;
    void* object = HandleAt(handleAddress);
    if (!TarnIsObject(object)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_OBJ);
        return TN_ERROR_INVALID_OBJ;
    }
    TarnObjectHeader* header = TarnHeader(object);
    TnThreadProvider* thread = nullptr;
    TnLock* lock = nullptr;
    bool locked = false;
    if (header->typeWord & TARN_OBJECT_THREAD_SAFE) {
        int status = ToolkitLockOf(header, &thread, &lock);
        if (status == TN_SUCCESS) status = thread->lock(thread, lock);
        if (status != TN_SUCCESS) {
            TARN_LOG_ORIGIN(nullptr, object, status);
            return status;
        }
        locked = true;
    }
    if (header->refCount == 0) {
        // Already destroyed once: running the destroy function again would free twice.
        if (locked) thread->unlock(thread, lock);
#ifndef NDEBUG
        TarnAssertReport("refCount != 0", __FILE__, __LINE__);
#endif
        return TN_SUCCESS;
    }
    // The outcome is kept in a local so the destroy function can run after unlocking; it ends by
    // releasing the library context, which may need the same toolkit lock. With a count of 2 this
    // call leaves 1 and returns; the next one reaches 0 and destroys.
    bool last = --header->refCount == 0;
    if (locked) thread->unlock(thread, lock);
    if (!last) return TN_SUCCESS;
    TarnDestroyFunction destroy = header->destroy;
    int status = destroy(handleAddress);
    // No object is passed to the log because its memory may already be freed.
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, nullptr, status);
    return status;
}

// Must be the last call of a kind's destroy function, because it frees the object's memory, header
// included.
int TarnDestroyObjectBase(void* handleAddress)
{
    if (!handleAddress || !HandleAt(handleAddress)) return TN_SUCCESS;
    void* object = HandleAt(handleAddress);
    TarnObjectHeader* header = TarnHeader(object);
    // Copied out now, because the header is gone by the time the context is needed for the last
    // release.
    TnLibCtx* ctx = header->libCtx;
    if (header->surrender) {
        TarnSurrenderRecord* record = header->surrender;
        // The application data is released before the record that holds its pointer is freed. A
        // record that only borrows its data has no release function.
        if (record->release) record->release(ctx, &record->appData);
        ctx->memory->free(record, ctx->memory);
        header->surrender = nullptr;
    }
    header->refCount = 0;
    ctx->memory->free(object, ctx->memory);
    HandleAt(handleAddress) = nullptr;
    TnLibCtx* local = ctx;
    // Gives back the reference taken in TnCreateObject. It may destroy the context, so it has to
    // follow each use of ctx->memory.
    return TnReleaseObjectReference(&local);
}

int TarnCreateKindObject(const TarnKindInfo& info, TnLibCtx* libCtx, TnImplFunction impl, void* implInfo,
                         void* handleAddress, const char* function)
{
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    // Tested before anything is allocated, so there is nothing to undo.
    if (info.implRequired && !impl) {
        TarnLogErrorFromContext(logCtx, nullptr, TN_ERROR_NO_IMPL, 0, TN_LOG_ORIGIN, info.module, function, __LINE__,
                                nullptr);
        return TN_ERROR_NO_IMPL;
    }
    int status = TnCreateObject(libCtx, handleAddress, info.size, TN_TYPE_WORD(info.kind), info.destroy);
    if (status != TN_SUCCESS) {
        TarnLogErrorFromContext(logCtx, nullptr, status, 0, 0, info.module, function, __LINE__, nullptr);
        return status;
    }
    // Set before the Impl runs, so references the Impl takes on the object are already counted
    // under the toolkit lock.
    if (info.threadSafe) TarnHeader(HandleAt(handleAddress))->typeWord |= TARN_OBJECT_THREAD_SAFE;
    if (!impl) return TN_SUCCESS;
    status = impl(handleAddress, implInfo, info.setCode);
    if (status != TN_SUCCESS) {
        // Runs the kind's destroy function on an object whose Impl stopped part way, so that
        // function must cope with fields that are still null.
        TnReleaseObjectReference(handleAddress);
        HandleAt(handleAddress) = nullptr;
        TarnLogErrorFromContext(libCtx, nullptr, status, 0, 0, info.module, function, __LINE__, nullptr);
    }
    return status;
}

int TarnDestroyKindObject(const TarnKindInfo& info, void* handleAddress, const char* function)
{
    if (!handleAddress || !HandleAt(handleAddress)) return TN_SUCCESS;
    void* object = HandleAt(handleAddress);
    if (!TarnIsKind(object, info.kind)) {
        TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, info.wrongKindStatus, 0,
                                TN_LOG_ORIGIN, info.module, function, __LINE__, nullptr);
        return info.wrongKindStatus;
    }
    // Read before the release, after which the object may no longer exist.
    TnLibCtx* ctx = TarnObjectLibCtx(object);
    int status = TnReleaseObjectReference(handleAddress);
    if (status != TN_SUCCESS) {
        TarnLogErrorFromContext(ctx, nullptr, status, 0, 0, info.module, function, __LINE__, nullptr);
        return status;
    }
    // If other references remain, the release leaves the handle set; clearing it here ends this
    // caller's use of the object either way.
    HandleAt(handleAddress) = nullptr;
    return TN_SUCCESS;
}

namespace {

// Set and get differ only in the code passed to the Param and in get also needing its out slot.
int KindParam(const TarnKindInfo& info, void* object, TnParamFunction param, void* data, bool needData, int code,
              const char* function)
{
    if (!object || !param || (needData && !data)) {
        TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, TN_ERROR_NULL_ARG, 0, TN_LOG_ORIGIN,
                                info.module, function, __LINE__, nullptr);
        return TN_ERROR_NULL_ARG;
    }
    // The kind is checked before the call because a Param receives a plain void pointer and cannot
    // rely on its type.
    if (!TarnIsKind(object, info.kind)) {
        TarnLogErrorFromContext(nullptr, TarnIsObject(object) ? object : nullptr, info.wrongKindStatus, 0,
                                TN_LOG_ORIGIN, info.module, function, __LINE__, nullptr);
        return info.wrongKindStatus;
    }
    int status = param(object, data, code);
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, object, status, 0, 0, info.module, function, __LINE__, nullptr);
    return status;
}

}  // namespace

int TarnSetKindParam(const TarnKindInfo& info, void* object, TnParamFunction param, void* paramInfo,
                     const char* function)
{
    // A null paramInfo is let through, leaving the Param to decide whether it needs data.
    return KindParam(info, object, param, paramInfo, false, info.setCode, function);
}

int TarnGetKindParam(const TarnKindInfo& info, void* object, TnParamFunction param, void* out, const char* function)
{
    return KindParam(info, object, param, out, true, info.getCode, function);
}
