// The file stream: a stream over one file reached through a file context.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/stream/streamobj.h"
#include "providers/file/filectx.h"

// Implements the generic stream methods on top of one file, with the real I/O done by function
// pointers in a file context. TnStreamImplFile checks the caller's settings, attaches a
// FileStreamData to the stream and fills in its method table. Later calls find that data through
// localData, and reads, writes, seeks and size queries first pass through EnsureOpen, which may
// open the file on demand. The open state is one bit in the data's flags, set by FileStreamOpen
// and cleared by FileStreamClose. FileStreamDestroy closes a file still open and gives back what
// the setup acquired.
static constexpr const char* kTarnModule = "ibe/util/filestream";

namespace {

// Octal 0600 is read and write for the owner and nothing for group or others. It is passed on
// every open, whatever the mode.
constexpr uint32_t kCreatedFileMode = 0600;

struct FileStreamData {
    TnFileCtx* fileCtx;  // a reference of the stream's own
    TarnFileHandle fileHandle;
    char* fileName;
    int defaultMode;
    // Holds the mode of the last successful open, so it means something only while
    // TN_STREAM_IS_OPEN is set.
    int currentMode;
    // Mixes the caller's TN_STREAM_OPEN_NOW and TN_STREAM_OPEN_ON_USE settings with the live
    // TN_STREAM_IS_OPEN bit, so change single bits and don't assign the whole word after setup.
    uint32_t flags;
};

FileStreamData* Data(TnStreamObject* stream)
{
    return static_cast<FileStreamData*>(stream->localData);
}

bool IsOpen(const FileStreamData* d)
{
    return (d->flags & TN_STREAM_IS_OPEN) != 0;
}

int FileStreamOpen(TnStreamObject* stream, int mode)
{
    FileStreamData* d = Data(stream);
    if (IsOpen(d)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_ALREADY_OPEN);
        return TN_ERROR_STREAM_ALREADY_OPEN;
    }
    // The stored default may itself be TN_STREAM_OPEN_DEFAULT. No case below matches that, so such
    // an open ends in TN_ERROR_INVALID_STREAM_OPEN_MODE.
    if (mode == TN_STREAM_OPEN_DEFAULT) mode = d->defaultMode;
    uint32_t fileMode;
    switch (mode) {
        case TN_STREAM_OPEN_READ:
            fileMode = TN_FILE_MODE_READ;
            break;
        case TN_STREAM_OPEN_WRITE:
            fileMode = TN_FILE_MODE_CREATE;
            break;
        case TN_STREAM_OPEN_READ_WRITE:
            fileMode = TN_FILE_MODE_READ_WRITE;
            break;
        case TN_STREAM_OPEN_TEMPORARY:
            fileMode = TN_FILE_MODE_TEMPORARY;
            break;
        default:
            TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_INVALID_STREAM_OPEN_MODE);
            return TN_ERROR_INVALID_STREAM_OPEN_MODE;
    }
    int status = d->fileCtx->OpenFile(d->fileCtx, &d->fileHandle, d->fileName, fileMode, kCreatedFileMode);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, stream, status);
        return status;
    }
    // State changes only after OpenFile succeeds, so a failed open leaves the stream closed. The
    // resolved mode is stored because reads and writes test its bits.
    d->currentMode = mode;
    d->flags |= TN_STREAM_IS_OPEN;
    return TN_SUCCESS;
}

int FileStreamClose(TnStreamObject* stream)
{
    FileStreamData* d = Data(stream);
    // Closing a closed stream succeeds, so callers may close twice.
    if (!IsOpen(d)) return TN_SUCCESS;
    int status = d->fileCtx->CloseFile(d->fileCtx, &d->fileHandle);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, stream, status);
        return status;
    }
    // Reached only when CloseFile succeeds. After a failed close the stream still counts as open,
    // and FileStreamDestroy will try once more.
    d->flags &= ~TN_STREAM_IS_OPEN;
    return TN_SUCCESS;
}

int FileStreamIsOpen(TnStreamObject* stream, int* isOpen)
{
    *isOpen = IsOpen(Data(stream)) ? 1 : 0;
    return TN_SUCCESS;
}

// Opens a closed stream for an operation when the stream allows implicit opens. Sets *implicit
// when it did, since the mode is then not checked again.
int EnsureOpen(TnStreamObject* stream, bool forWrite, bool* implicit, const char* function)
{
    FileStreamData* d = Data(stream);
    if (implicit) *implicit = false;
    if (IsOpen(d)) return TN_SUCCESS;
    if (!(d->flags & TN_STREAM_OPEN_ON_USE)) {
        // Calls the log function directly so that the entry carries the name of the method that
        // needed the stream, passed in as function.
        TarnLogErrorFromContext(nullptr, stream, TN_ERROR_STREAM_NOT_OPEN, 0, TN_LOG_ORIGIN, kTarnModule, function,
                                __LINE__, nullptr);
        return TN_ERROR_STREAM_NOT_OPEN;
    }
    // A configured default wins over the kind of operation. Without one, a write opens for
    // writing, while reads, seeks and size or position queries open for reading.
    int mode = d->defaultMode != TN_STREAM_OPEN_DEFAULT ? d->defaultMode
               : forWrite                               ? TN_STREAM_OPEN_WRITE
                                                        : TN_STREAM_OPEN_READ;
    int status = FileStreamOpen(stream, mode);
    if (status != TN_SUCCESS) {
        // Passes 0 where the case above passes TN_LOG_ORIGIN, since FileStreamOpen has already
        // logged where the error began.
        TarnLogErrorFromContext(nullptr, stream, status, 0, 0, kTarnModule, function, __LINE__, nullptr);
        return status;
    }
    if (implicit) *implicit = true;
    return TN_SUCCESS;
}

int FileStreamRead(TnStreamObject* stream, void* buffer, TnStreamSize length, TnStreamSize* read)
{
    bool implicit = false;
    int status = EnsureOpen(stream, false, &implicit, __func__);
    if (status != TN_SUCCESS) return status;
    FileStreamData* d = Data(stream);
    if (!implicit && !(d->currentMode & TN_STREAM_OPEN_READ)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_NOT_READABLE);
        return TN_ERROR_STREAM_NOT_READABLE;
    }
    uint32_t got = 0;
    status = d->fileCtx->ReadFile(d->fileCtx, d->fileHandle, length, buffer, &got);
    *read = got;
    // Both an end-of-file status and a successful read of zero bytes become
    // TN_ERROR_END_OF_STREAM. It is returned without a log entry, being the normal way for a read
    // loop to finish.
    if (status == TN_ERROR_FILE_END_OF_FILE || (status == TN_SUCCESS && got == 0)) {
        *read = 0;
        return TN_ERROR_END_OF_STREAM;
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, stream, status);
    return status;
}

int FileStreamWrite(TnStreamObject* stream, const void* data, TnStreamSize length)
{
    bool implicit = false;
    int status = EnsureOpen(stream, true, &implicit, __func__);
    if (status != TN_SUCCESS) return status;
    FileStreamData* d = Data(stream);
    if (!implicit && !(d->currentMode & TN_STREAM_OPEN_WRITE)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_NOT_WRITABLE);
        return TN_ERROR_STREAM_NOT_WRITABLE;
    }
    status = d->fileCtx->WriteFile(d->fileCtx, d->fileHandle, data, length);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, stream, status);
    return status;
}

int FileStreamGetPosition(TnStreamObject* stream, TnStreamSize* position)
{
    int status = EnsureOpen(stream, false, nullptr, __func__);
    if (status != TN_SUCCESS) return status;
    FileStreamData* d = Data(stream);
    TarnFileInt where = 0;
    status = d->fileCtx->TellFile(d->fileCtx, d->fileHandle, &where);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, stream, status);
        return status;
    }
    *position = static_cast<TnStreamSize>(where);
    return TN_SUCCESS;
}

int FileStreamSetPosition(TnStreamObject* stream, int64_t offset, int seekMode)
{
    int status = EnsureOpen(stream, false, nullptr, __func__);
    if (status != TN_SUCCESS) return status;
    FileStreamData* d = Data(stream);
    // Any seekMode other than the two tested here counts from the beginning of the file.
    uint32_t origin = seekMode == TN_STREAM_FROM_END        ? TN_FILE_SEEK_END
                      : seekMode == TN_STREAM_FROM_POSITION ? TN_FILE_SEEK_CURRENT
                                                            : TN_FILE_SEEK_BEGIN;
    // SeekFile takes the offset as two 32-bit halves, and going through unsigned keeps the bit
    // pattern of negative values. For example, -10 gives low 0xFFFFFFF6 and high -1, and
    // 0x100000005 gives low 5 and high 1.
    auto wide = static_cast<uint64_t>(offset);
    status = d->fileCtx->SeekFile(d->fileCtx, d->fileHandle, static_cast<uint32_t>(wide),
                                  static_cast<int32_t>(static_cast<uint32_t>(wide >> 32)), origin);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, stream, status);
    return status;
}

int FileStreamGetSize(TnStreamObject* stream, TnStreamSize* size)
{
    int status = EnsureOpen(stream, false, nullptr, __func__);
    if (status != TN_SUCCESS) return status;
    FileStreamData* d = Data(stream);
    TarnFileInt bytes = 0;
    status = d->fileCtx->GetFileSize(d->fileCtx, d->fileHandle, d->fileName, &bytes);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, stream, status);
        return status;
    }
    *size = static_cast<TnStreamSize>(bytes);
    return TN_SUCCESS;
}

void FileStreamDestroy(TnStreamObject* stream)
{
    FileStreamData* d = Data(stream);
    if (!d) return;
    TnLibCtx* lib = stream->header.libCtx;
    // The close must come before the release below, because it goes through the file context. Its
    // status is dropped, as a destroy has no way to report it.
    if (IsOpen(d)) d->fileCtx->CloseFile(d->fileCtx, &d->fileHandle);
    if (d->fileCtx) TnReleaseObjectReference(&d->fileCtx);
    TnFree(lib, &d->fileName);
    TnFree(lib, &d);
    stream->localData = nullptr;
}

}  // namespace

int TarnFileStreamCountNames(TnStreamObject* stream, uint32_t* names)
{
    // Comparing the Open pointer proves that localData is a FileStreamData before it is cast,
    // since other kinds of stream may be passed in.
    if (!stream || stream->Open != FileStreamOpen || !names) return TN_ERROR_UNSUPPORTED;
    FileStreamData* d = Data(stream);
    // Unlike a read, this never opens the file on demand. CountFileNames is optional in a file
    // context, hence the null test.
    if (!IsOpen(d) || !d->fileCtx->CountFileNames) return TN_ERROR_UNSUPPORTED;
    return d->fileCtx->CountFileNames(d->fileCtx, d->fileHandle, names);
}

// Configures an existing stream object as a file stream. A wrong code or a null stream returns
// early and leaves the handle alone, while any later failure releases the stream and nulls the
// caller's handle.
int TnStreamImplFile(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_STREAM_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto** handle = static_cast<TnStreamObject**>(handleAddress);
    TnStreamObject* stream = handle ? *handle : nullptr;
    if (!stream) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = stream->header.libCtx;
    auto* given = static_cast<TnStreamImplFileInfo*>(info);
    int status = TN_SUCCESS;
    TnFileCtx* fileCtx = nullptr;
    if (!given) {
        status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    } else {
        // The checks from here on run only while status is still success, so the first failure is
        // the one reported.
        status = TarnResolveFileCtx(lib, given->fileCtx, &fileCtx);
        if (status == TN_SUCCESS && !given->fileName) status = TN_ERROR_INVALID_FILE_NAME;
        // Rejects every bit except the two settings, so a caller can't pass in TN_STREAM_IS_OPEN
        // and make an unopened stream look open.
        if (status == TN_SUCCESS && (given->flags & ~(TN_STREAM_OPEN_NOW | TN_STREAM_OPEN_ON_USE)) != 0)
            status = TN_ERROR_INVALID_ASSOCIATED_INFO;
        // Relies on the numeric order of the constants from TN_STREAM_OPEN_DEFAULT to
        // TN_STREAM_OPEN_READ_WRITE. TN_STREAM_OPEN_TEMPORARY is tested separately.
        if (status == TN_SUCCESS &&
            !((given->defaultMode >= TN_STREAM_OPEN_DEFAULT && given->defaultMode <= TN_STREAM_OPEN_READ_WRITE) ||
              given->defaultMode == TN_STREAM_OPEN_TEMPORARY))
            status = TN_ERROR_INVALID_STREAM_OPEN_MODE;
    }
    FileStreamData* d = nullptr;
    if (status == TN_SUCCESS) {
        d = static_cast<FileStreamData*>(TARN_ALLOC_ZERO(lib, sizeof(FileStreamData), 0));
        char* name = d ? TarnDupText(lib, given->fileName, __func__, __LINE__) : nullptr;
        if (!d || !name) {
            // The name is duplicated only if d was allocated, so on this path name is null and d
            // alone may need freeing.
            TnFree(lib, &d);
            status = TN_ERROR_MEMORY;
        } else {
            // The stream's own reference, paired with the release in FileStreamDestroy.
            TnAcquireObjectReference(fileCtx);
            d->fileCtx = fileCtx;
            d->fileName = name;
            d->defaultMode = given->defaultMode;
            d->flags = given->flags;
            // From here the stream owns d through localDestroy, so a failed open below must not
            // free d separately.
            stream->localData = d;
            stream->localDestroy = FileStreamDestroy;
            stream->Open = FileStreamOpen;
            stream->Close = FileStreamClose;
            stream->IsOpen = FileStreamIsOpen;
            stream->Read = FileStreamRead;
            stream->Write = FileStreamWrite;
            stream->GetPosition = FileStreamGetPosition;
            stream->SetPosition = FileStreamSetPosition;
            stream->GetSize = FileStreamGetSize;
            stream->GetBuffer = nullptr;
            // Needs the fields and methods above in place. TN_STREAM_OPEN_DEFAULT makes the open
            // use the defaultMode just stored.
            if (d->flags & TN_STREAM_OPEN_NOW) status = FileStreamOpen(stream, TN_STREAM_OPEN_DEFAULT);
        }
    }
    if (status != TN_SUCCESS) {
        // Logged before the release, because the stream may not outlive it.
        TARN_LOG_ORIGIN(nullptr, stream, status);
        TnReleaseObjectReference(handle);
        *handle = nullptr;
        return status;
    }
    TarnSetConfigured(stream);
    return TN_SUCCESS;
}
