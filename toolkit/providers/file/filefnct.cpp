// The toolkit's file functions: a thin handle layer over a file context for the storage providers.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/file/filectx.h"

static constexpr const char* kTarnModule = "ibe/api/filefnct";

namespace {

constexpr uint32_t kFileHandleTag = 0x86140E56u;

}  // namespace

// What callers hold as an open file. The tag marks a live record and is checked before the other
// fields are used; the borrowed context must outlive the record, because writing and closing go
// through it.
struct TnFileHandle {
    uint32_t tag;
    TnFileCtx* fileCtx;  // borrowed
    TarnFileHandle handle;
};

int TnOpenFile(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* fileName, int mode, uint32_t permissions,
               TnFileHandle** handle)
{
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    TnFileCtx* ctx = nullptr;
    int status = TarnResolveFileCtx(libCtx, fileCtx, &ctx);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(logCtx, nullptr, status);
        return status;
    }
    if (!fileName || !handle) {
        TARN_LOG_ORIGIN(logCtx, ctx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The caller's pointer must start out null, so that an open handle is not overwritten and
    // lost.
    if (*handle) {
        TARN_LOG_ORIGIN(logCtx, ctx, TN_ERROR_NON_NULL_ARG);
        return TN_ERROR_NON_NULL_ARG;
    }
    uint32_t fileMode;
    switch (mode) {
        case TN_OPEN_FILE_READ:
            fileMode = TN_FILE_MODE_READ;
            break;
        case TN_OPEN_FILE_READ_WRITE:
            fileMode = TN_FILE_MODE_READ_WRITE;
            break;
        case TN_OPEN_FILE_CREATE:
            fileMode = TN_FILE_MODE_CREATE;
            break;
        default:
            TARN_LOG_ORIGIN(logCtx, ctx, TN_ERROR_FILE_MODE_UNKNOWN);
            return TN_ERROR_FILE_MODE_UNKNOWN;
    }
    // The record comes from the file context's own library context, not from the argument, because
    // TnCloseFile has only the record to find the matching context for freeing.
    TnLibCtx* lib = ctx->header.libCtx;
    auto* record = static_cast<TnFileHandle*>(TARN_ALLOC_ZERO(lib, sizeof(TnFileHandle), 0));
    if (!record) {
        TARN_LOG_ORIGIN(logCtx, ctx, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    record->tag = kFileHandleTag;
    record->fileCtx = ctx;
    status = ctx->OpenFile(ctx, &record->handle, fileName, fileMode, permissions);
    // Any mode but plain read falls back to creating a missing file: TN_OPEN_FILE_READ_WRITE on an
    // absent name first gets TN_ERROR_FILE_DOES_NOT_EXIST, then opens with TN_FILE_MODE_CREATE. A
    // read of an absent file keeps the error.
    if (status == TN_ERROR_FILE_DOES_NOT_EXIST && mode != TN_OPEN_FILE_READ)
        status = ctx->OpenFile(ctx, &record->handle, fileName, TN_FILE_MODE_CREATE, permissions);
    // Covers both attempts; the record is freed and *handle stays null.
    if (status != TN_SUCCESS) {
        TnFree(lib, &record);
        TARN_LOG_APPEND(logCtx, ctx, status);
        return status;
    }
    *handle = record;
    return TN_SUCCESS;
}

int TnCloseFile(TnFileHandle** handle)
{
    // Closing nothing counts as success, so clean-up code may call this without checking first.
    if (!handle || !*handle) return TN_SUCCESS;
    TnFileHandle* record = *handle;
    if (record->tag != kFileHandleTag) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_FILE_INVALID_HANDLE);
        return TN_ERROR_FILE_INVALID_HANDLE;
    }
    TnFileCtx* ctx = record->fileCtx;
    int status = ctx->CloseFile(ctx, &record->handle);
    // When the provider cannot close the file, the record and the caller's pointer stay as they
    // were, so the handle still passes the tag check and the close can be tried again.
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, ctx, status);
        return status;
    }
    // Cleared before the memory is given back, so the record no longer carries the live tag.
    record->tag = 0;
    TnFree(ctx->header.libCtx, &record);
    *handle = nullptr;
    return TN_SUCCESS;
}

int TnWriteFile(TnFileHandle* handle, const void* data, uint32_t length)
{
    if (!handle) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (handle->tag != kFileHandleTag) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_FILE_INVALID_HANDLE);
        return TN_ERROR_FILE_INVALID_HANDLE;
    }
    static const unsigned char kNothing = 0;
    TnFileCtx* ctx = handle->fileCtx;
    // Null data becomes a write of zero bytes whatever the length says, and the provider still
    // gets a non-null buffer. For example, data null with length 10 is passed on as &kNothing and
    // 0.
    int status = ctx->WriteFile(ctx, handle->handle, data ? data : &kNothing, data ? length : 0);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, ctx, status);
    return status;
}

int TnDeleteFile(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* fileName)
{
    // Comes before the context is resolved, so a null name succeeds even when there is no file
    // context.
    if (!fileName) return TN_SUCCESS;
    TnLibCtx* logCtx = TarnIsLibCtx(libCtx) ? libCtx : nullptr;
    TnFileCtx* ctx = nullptr;
    int status = TarnResolveFileCtx(libCtx, fileCtx, &ctx);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(logCtx, nullptr, status);
        return status;
    }
    // The null handle address tells the provider that there is no open handle to close first.
    status = ctx->DeleteFile(ctx, nullptr, fileName);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(logCtx, ctx, status);
    return status;
}
