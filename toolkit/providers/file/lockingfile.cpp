// The locking file provider: wraps another file context and holds the path's read/write lock for
// as long as a file is open, shared for reading and exclusive for writing and deleting. The lock
// is always taken before the base operation, and the base handle closed before it is released.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/file/filectx.h"
#include "providers/file/filelock.h"

// TnFileImplLocking fills a file context with the functions below and creates a second, base
// context that does the real file work. An open wraps the base handle and a path-table slot in one
// handle; reads, writes and seeks only unwrap it, because the open already took the lock.
// Operations given just a name borrow the path's lock for one call through UnderPathLock. Each
// configured context counts as one user of the process-wide path table, from
// TarnFileLockInitialize until LockingLocalDestroy calls TarnFileLockCleanup.
static constexpr const char* kTarnModule = "providers/file/lockingfile";

namespace {

// Owned by the locking context and freed in LockingLocalDestroy, which also destroys the base
// context it points to.
struct TarnLockingFileLocalCtx {
    TnFileCtx* base;
    TnFileImplInfoLocking info;  // the context's Impl info points here
};

// What callers receive as their opaque handle. It owns one base handle, one reference on the table
// slot and one share of that slot's lock; LockingCloseFile and LockingDeleteFile give back all
// three.
struct LockingFileHandle {
    TarnFileHandle base;
    TarnFileLock lock;
};

TarnLockingFileLocalCtx* Local(TnFileCtx* ctx)
{
    return static_cast<TarnLockingFileLocalCtx*>(ctx->localData);
}

// Returns from the enclosing function, so it must stand before anything is acquired there. It logs
// with a null context because the one it was given cannot be relied on.
#define LOCKING_CHECK_CTX(ctx)                                            \
    do {                                                                  \
        if (!(ctx) || !(ctx)->localData) {                                \
            TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX); \
            return TN_ERROR_INVALID_FILE_CTX;                             \
        }                                                                 \
    } while (0)

// Builds up in the order slot reference, lock, base handle, wrapper, and stores into *handleVar
// only when all four exist, so a failed open leaves the caller's variable null.
int LockingOpenFile(TnFileCtx* ctx, TarnFileHandle* handleVar, const char* name, uint32_t mode, uint32_t permissions)
{
    LOCKING_CHECK_CTX(ctx);
    if (!name || !handleVar) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // A non-null variable may still hold an open handle; overwriting it would lose that handle
    // together with its lock.
    if (*handleVar) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_FILE_HANDLE_NOT_NULL);
        return TN_ERROR_FILE_HANDLE_NOT_NULL;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    TarnLockingFileLocalCtx* local = Local(ctx);
    TarnFileLock lock = 0;
    int status = TarnFileLockCreate(&lock, name, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, ctx, status);
        return status;
    }
    // Any mode other than these two takes the shared lock and is left for the base to judge.
    bool write = mode == TN_FILE_MODE_READ_WRITE || mode == TN_FILE_MODE_CREATE;
    status = write ? TarnFileLockAcquireWrite(lock, local->info.timeout)
                   : TarnFileLockAcquireRead(lock, local->info.timeout);
    // Kept apart from status, which the later steps overwrite. The unwinding needs to know whether
    // the lock was really obtained: a read/write lock's release drops a share without asking who
    // holds it, so releasing after a time-out would take away another holder's share.
    bool held = status == TN_SUCCESS;
    TarnFileHandle base = nullptr;
    if (status == TN_SUCCESS) status = local->base->OpenFile(local->base, &base, name, mode, permissions);
    LockingFileHandle* handle = nullptr;
    if (status == TN_SUCCESS) {
        handle = static_cast<LockingFileHandle*>(TARN_ALLOC_ZERO(lib, sizeof(LockingFileHandle), 0));
        if (!handle) status = TN_ERROR_MEMORY;
    }
    if (status != TN_SUCCESS) {
        // Undoes the steps in reverse. After a lock time-out base is null and held is false, so
        // only the slot reference is dropped; when the wrapper cannot be allocated, all three
        // steps run.
        if (base) local->base->CloseFile(local->base, &base);
        if (held) TarnFileLockRelease(lock);
        TarnFileLockDestroy(&lock, lib);
        TARN_LOG_ORIGIN(nullptr, ctx, status);
        return status;
    }
    handle->base = base;
    handle->lock = lock;
    *handleVar = handle;
    return TN_SUCCESS;
}

// Closing nothing counts as success. Otherwise every step runs even when an earlier one fails, so
// a failing base close still frees the lock, and the caller's variable always ends up null. The
// first failure is returned: if the base close fails and the release succeeds, the result is the
// close's status.
int LockingCloseFile(TnFileCtx* ctx, TarnFileHandle* handleVar)
{
    LOCKING_CHECK_CTX(ctx);
    if (!handleVar || !*handleVar) return TN_SUCCESS;
    TnLibCtx* lib = ctx->header.libCtx;
    auto* handle = static_cast<LockingFileHandle*>(*handleVar);
    int first = Local(ctx)->base->CloseFile(Local(ctx)->base, &handle->base);
    int status = TarnFileLockRelease(handle->lock);
    if (first == TN_SUCCESS) first = status;
    // Comes after the release because the reference is what keeps the slot assigned to this path;
    // the last reference dropped frees the slot.
    status = TarnFileLockDestroy(&handle->lock, lib);
    if (first == TN_SUCCESS) first = status;
    TnFree(lib, &handle);
    *handleVar = nullptr;
    if (first != TN_SUCCESS) TARN_LOG_ORIGIN(nullptr, ctx, first);
    return first;
}

// Runs op while holding the path's lock, shared or exclusive, taken and dropped for this call
// alone; the first failure is the result.
template <class Op>
int UnderPathLock(TnFileCtx* ctx, const char* path, bool exclusive, Op op)
{
    TnLibCtx* lib = ctx->header.libCtx;
    uint32_t timeout = Local(ctx)->info.timeout;
    TarnFileLock lock = 0;
    int status = TarnFileLockCreate(&lock, path, lib);
    if (status != TN_SUCCESS) return status;
    // May block for up to the configured time-out. The lock does not recognise its owner, so a
    // caller that already has the path open can end up waiting for its own handle.
    status = exclusive ? TarnFileLockAcquireWrite(lock, timeout) : TarnFileLockAcquireRead(lock, timeout);
    if (status == TN_SUCCESS) {
        status = op();
        int released = TarnFileLockRelease(lock);
        if (status == TN_SUCCESS) status = released;
    }
    // Runs after a failed acquire too, since TarnFileLockCreate has already taken a reference by
    // then.
    int destroyed = TarnFileLockDestroy(&lock, lib);
    if (status == TN_SUCCESS) status = destroyed;
    return status;
}

// An open handle is asked directly, as its lock is already held and a second acquire could wait on
// it. A name alone is measured under a shared lock. With neither there is no path to lock, and the
// base decides the answer.
int LockingGetFileSize(TnFileCtx* ctx, TarnFileHandle handle, const char* name, TarnFileInt* size)
{
    LOCKING_CHECK_CTX(ctx);
    TnFileCtx* base = Local(ctx)->base;
    int status;
    if (handle) {
        status = base->GetFileSize(base, static_cast<LockingFileHandle*>(handle)->base, name, size);
    } else if (!name) {
        status = base->GetFileSize(base, nullptr, nullptr, size);
    } else {
        status = UnderPathLock(ctx, name, false, [&] { return base->GetFileSize(base, nullptr, name, size); });
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

// Checks the context first, because the handle error is logged against it. Like LOCKING_CHECK_CTX,
// it returns from the enclosing function.
#define LOCKING_HANDLE(ctx, handle)                                      \
    do {                                                                 \
        LOCKING_CHECK_CTX(ctx);                                          \
        if (!(handle)) {                                                 \
            TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_FILE_INVALID_HANDLE); \
            return TN_ERROR_FILE_INVALID_HANDLE;                         \
        }                                                                \
    } while (0)

// The cast is unchecked: the handle must be non-null and come from LockingOpenFile on a locking
// context, not from the base.
TarnFileHandle BaseOf(TarnFileHandle handle)
{
    return static_cast<LockingFileHandle*>(handle)->base;
}

int LockingReadFile(TnFileCtx* ctx, TarnFileHandle handle, uint32_t want, void* buffer, uint32_t* read)
{
    LOCKING_HANDLE(ctx, handle);
    if (!buffer || !read) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnFileCtx* base = Local(ctx)->base;
    int status = base->ReadFile(base, BaseOf(handle), want, buffer, read);
    // End of file is an ordinary outcome of reading to the end, so it is returned without a log
    // entry.
    if (status != TN_SUCCESS && status != TN_ERROR_FILE_END_OF_FILE) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

// The wrapper does not record the open mode, so whether the handle may be written is left to the
// base.
int LockingWriteFile(TnFileCtx* ctx, TarnFileHandle handle, const void* buffer, uint32_t length)
{
    LOCKING_HANDLE(ctx, handle);
    TnFileCtx* base = Local(ctx)->base;
    int status = base->WriteFile(base, BaseOf(handle), buffer, length);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int LockingSeekFile(TnFileCtx* ctx, TarnFileHandle handle, uint32_t offsetLow, int32_t offsetHigh, uint32_t origin)
{
    LOCKING_HANDLE(ctx, handle);
    TnFileCtx* base = Local(ctx)->base;
    int status = base->SeekFile(base, BaseOf(handle), offsetLow, offsetHigh, origin);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int LockingTellFile(TnFileCtx* ctx, TarnFileHandle handle, TarnFileInt* position)
{
    LOCKING_HANDLE(ctx, handle);
    TnFileCtx* base = Local(ctx)->base;
    int status = base->TellFile(base, BaseOf(handle), position);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

// The name is required even with a handle, because the base handle is closed first and the file is
// then deleted by name. A handle passed in is used up whatever the result, and its variable set to
// null.
int LockingDeleteFile(TnFileCtx* ctx, TarnFileHandle* handleVar, const char* name)
{
    LOCKING_CHECK_CTX(ctx);
    if (!name) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    TnFileCtx* base = Local(ctx)->base;
    int status = TN_SUCCESS;
    if (handleVar && *handleVar) {
        // The handle's own lock covers the delete.
        auto* handle = static_cast<LockingFileHandle*>(*handleVar);
        // Copied out because the wrapper is freed before the lock is released.
        TarnFileLock lock = handle->lock;
        status = base->CloseFile(base, &handle->base);
        TnFree(lib, &handle);
        *handleVar = nullptr;
        // Skipped when the close failed, but the release and the slot's reference drop below still
        // run.
        if (status == TN_SUCCESS) status = base->DeleteFile(base, nullptr, name);
        int released = TarnFileLockRelease(lock);
        if (status == TN_SUCCESS) status = released;
        int destroyed = TarnFileLockDestroy(&lock, lib);
        if (status == TN_SUCCESS) status = destroyed;
    } else {
        status = UnderPathLock(ctx, name, true, [&] { return base->DeleteFile(base, nullptr, name); });
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

// Takes no path lock; the call goes straight to the base.
int LockingCreateDirectories(TnFileCtx* ctx, const char* path)
{
    LOCKING_CHECK_CTX(ctx);
    TnFileCtx* base = Local(ctx)->base;
    int status = base->CreateDirectories(base, path);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int LockingGetDirectorySeparator(TnFileCtx* ctx, char* buffer, uint32_t bufferLength, uint32_t* separatorLength)
{
    LOCKING_CHECK_CTX(ctx);
    TnFileCtx* base = Local(ctx)->base;
    int status = base->GetDirectorySeparator(base, buffer, bufferLength, separatorLength);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int LockingFlushFile(TnFileCtx* ctx, TarnFileHandle handle)
{
    LOCKING_HANDLE(ctx, handle);
    TnFileCtx* base = Local(ctx)->base;
    int status = base->FlushFile(base, BaseOf(handle));
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

// The rename replaces the target, so it runs under the target's write lock, as a delete would.
int LockingRenameFile(TnFileCtx* ctx, const char* from, const char* to)
{
    LOCKING_CHECK_CTX(ctx);
    if (!from || !to) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnFileCtx* base = Local(ctx)->base;
    // A write lock is granted only when nobody holds the path, so the caller must not have the
    // target open: one open reader makes the holder count 1, and the rename waits until its
    // time-out.
    int status = UnderPathLock(ctx, to, true, [&] { return base->RenameFile(base, from, to); });
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int LockingSetFileWriteTime(TnFileCtx* ctx, const char* name, const TnTime* time)
{
    LOCKING_CHECK_CTX(ctx);
    if (!name) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnFileCtx* base = Local(ctx)->base;
    // The base may leave this entry null. That is checked before locking, so an unsupported call
    // never waits.
    if (!base->SetFileWriteTime) return TN_ERROR_UNSUPPORTED;
    int status = UnderPathLock(ctx, name, true, [&] { return base->SetFileWriteTime(base, name, time); });
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int LockingCountFileNames(TnFileCtx* ctx, TarnFileHandle handle, uint32_t* names)
{
    LOCKING_HANDLE(ctx, handle);
    TnFileCtx* base = Local(ctx)->base;
    if (!base->CountFileNames) return TN_ERROR_UNSUPPORTED;
    int status = base->CountFileNames(base, BaseOf(handle), names);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

// Runs once per configured context: it returns at once when there is no local data. Files should
// be closed before this, since closing needs both the local data and the base context.
void LockingLocalDestroy(TnFileCtx* ctx)
{
    TarnLockingFileLocalCtx* local = Local(ctx);
    if (!local) return;
    // Read before the teardown because both the free and the table cleanup need it.
    TnLibCtx* lib = ctx->header.libCtx;
    TnDestroyFileCtx(&local->base);
    TnFree(lib, &local);
    // Makes LOCKING_CHECK_CTX reject later calls and a second destroy do nothing.
    ctx->localData = nullptr;
    TarnFileLockCleanup(lib);
}

}  // namespace

// Accepts only the set-up code, with handleAddress being the address of the context pointer. The
// context's fields are written after the last step that can fail, so an error leaves it as it was.
int TnFileImplLocking(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_FILE_CTX_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    TnFileCtx* ctx = handleAddress ? *static_cast<TnFileCtx**>(handleAddress) : nullptr;
    if (!ctx) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_FILE_CTX);
        return TN_ERROR_INVALID_FILE_CTX;
    }
    auto* given = static_cast<TnFileImplInfoLocking*>(info);
    // A base implementation is mandatory, and crossProcess must be 0 or 1.
    if (!given || !given->baseImpl || given->crossProcess > 1) {
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_INVALID_ASSOCIATED_INFO);
        return TN_ERROR_INVALID_ASSOCIATED_INFO;
    }
    TnLibCtx* lib = ctx->header.libCtx;
    // Adds one to the table's user count, so each failure return below must call
    // TarnFileLockCleanup to balance it; after success that falls to LockingLocalDestroy.
    int status = TarnFileLockInitialize(given->crossProcess, lib);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, ctx, status);
        return status;
    }
    auto* local = static_cast<TarnLockingFileLocalCtx*>(TARN_ALLOC_ZERO(lib, sizeof(TarnLockingFileLocalCtx), 0));
    if (!local) {
        TarnFileLockCleanup(lib);
        TARN_LOG_ORIGIN(nullptr, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    status = TnCreateFileCtx(lib, given->baseImpl, given->baseInfo, &local->base);
    if (status != TN_SUCCESS) {
        TnFree(lib, &local);
        TarnFileLockCleanup(lib);
        TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    // The structure is copied, so the caller's own may go out of scope after this call. Opens and
    // by-name operations read their time-out from this copy.
    local->info = *given;
    ctx->implInfo = &local->info;
    ctx->localData = local;
    ctx->localDestroy = LockingLocalDestroy;
    ctx->OpenFile = LockingOpenFile;
    ctx->CloseFile = LockingCloseFile;
    ctx->GetFileSize = LockingGetFileSize;
    ctx->ReadFile = LockingReadFile;
    ctx->WriteFile = LockingWriteFile;
    ctx->SeekFile = LockingSeekFile;
    ctx->TellFile = LockingTellFile;
    ctx->DeleteFile = LockingDeleteFile;
    ctx->CreateDirectories = LockingCreateDirectories;
    ctx->GetDirectorySeparator = LockingGetDirectorySeparator;
    ctx->FlushFile = LockingFlushFile;
    ctx->RenameFile = LockingRenameFile;
    ctx->SetFileWriteTime = LockingSetFileWriteTime;
    ctx->CountFileNames = LockingCountFileNames;
    TarnSetConfigured(ctx);
    return TN_SUCCESS;
}
