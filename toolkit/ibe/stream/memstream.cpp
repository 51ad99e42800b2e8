// The memory stream: bytes in a buffer that grows by a quarter beyond the size needed, so that
// repeated appends stay cheap. A caller's initial buffer is written in place until it is full.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/stream/streamobj.h"

// Implements the operations of a stream object over one contiguous block of memory.
// TnStreamImplMemory checks the settings, allocates the state, hangs it on localData and installs
// the functions, and the public stream functions then reach this code through those pointers.
// Reads, writes and seeks share one position and first pass EnsureOpen, which may open a closed
// stream on the spot. Closing keeps the bytes, so a stream can be written, closed and reopened for
// reading. The TN_STREAM_FREE_BUFFER flag records who owns the block, which decides how it grows
// and whether it is freed.
static constexpr const char* kTarnModule = "ibe/util/memstream";

namespace {

// The operations keep position <= length <= lengthAllocated. Read subtracts position from length
// without a sign and Write copies to buffer + position, so code that breaks this order would reach
// outside the block. buffer may be null while lengthAllocated is 0.
struct MemoryStreamData {
    unsigned char* buffer;
    TnStreamSize lengthAllocated;
    TnStreamSize length;
    TnStreamSize position;
    int defaultMode;
    // Set by the last open and tested as bits, so read-write passes both the read and the write
    // test. It keeps its old value after a close, which is why the operations call EnsureOpen
    // before looking at it.
    int currentMode;
    uint32_t flags;
};

MemoryStreamData* Data(TnStreamObject* stream)
{
    return static_cast<MemoryStreamData*>(stream->localData);
}

bool IsOpen(const MemoryStreamData* d)
{
    return (d->flags & TN_STREAM_IS_OPEN) != 0;
}

int MemoryStreamOpen(TnStreamObject* stream, int mode)
{
    MemoryStreamData* d = Data(stream);
    if (IsOpen(d)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_ALREADY_OPEN);
        return TN_ERROR_STREAM_ALREADY_OPEN;
    }
    if (mode == TN_STREAM_OPEN_DEFAULT) mode = d->defaultMode;
    // Still default after the substitution means the stream was created without a mode of its own,
    // so there is nothing to open it with.
    if (mode == TN_STREAM_OPEN_DEFAULT) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_INVALID_STREAM_OPEN_MODE);
        return TN_ERROR_INVALID_STREAM_OPEN_MODE;
    }
    d->currentMode = mode;
    d->flags |= TN_STREAM_IS_OPEN;
    d->position = 0;
    // Write mode drops the content but keeps the block and its capacity for reuse; read and
    // read-write modes keep the content and start at its first byte.
    if (mode == TN_STREAM_OPEN_WRITE) d->length = 0;
    return TN_SUCCESS;
}

int MemoryStreamClose(TnStreamObject* stream)
{
    Data(stream)->flags &= ~TN_STREAM_IS_OPEN;
    return TN_SUCCESS;
}

int MemoryStreamIsOpen(TnStreamObject* stream, int* isOpen)
{
    *isOpen = IsOpen(Data(stream)) ? 1 : 0;
    return TN_SUCCESS;
}

// Opens a closed stream for an operation when the stream allows implicit opens.
int EnsureOpen(TnStreamObject* stream, bool forWrite, const char* function)
{
    MemoryStreamData* d = Data(stream);
    if (IsOpen(d)) return TN_SUCCESS;
    if (!(d->flags & TN_STREAM_OPEN_ON_USE)) {
        TarnLogErrorFromContext(nullptr, stream, TN_ERROR_STREAM_NOT_OPEN, 0, TN_LOG_ORIGIN, kTarnModule, function,
                                __LINE__, nullptr);
        return TN_ERROR_STREAM_NOT_OPEN;
    }
    // A read-write default wins over the kind of operation. With another default the operation
    // decides, so an implicit open for a write uses write mode and thereby empties the stream,
    // while one for a read, seek or size query leaves the content alone.
    int mode = d->defaultMode == TN_STREAM_OPEN_READ_WRITE ? TN_STREAM_OPEN_READ_WRITE
               : forWrite                                  ? TN_STREAM_OPEN_WRITE
                                                           : TN_STREAM_OPEN_READ;
    int status = MemoryStreamOpen(stream, mode);
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, stream, status, 0, 0, kTarnModule, function, __LINE__, nullptr);
    return status;
}

int MemoryStreamRead(TnStreamObject* stream, void* buffer, TnStreamSize length, TnStreamSize* read)
{
    int status = EnsureOpen(stream, false, __func__);
    if (status != TN_SUCCESS) return status;
    MemoryStreamData* d = Data(stream);
    if (!(d->currentMode & TN_STREAM_OPEN_READ)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_NOT_READABLE);
        return TN_ERROR_STREAM_NOT_READABLE;
    }
    TnStreamSize available = d->length - d->position;
    TnStreamSize count = length < available ? length : available;
    *read = count;
    // A short read is a success: with 10 bytes and pieces of 3, the reads give 3, 3, 3 and 1, and
    // the fifth reports the end. A request for 0 bytes would also land here, but TnStreamRead
    // answers that one itself.
    if (count == 0) return TN_ERROR_END_OF_STREAM;
    std::memcpy(buffer, d->buffer + d->position, count);
    d->position += count;
    return TN_SUCCESS;
}

int MemoryStreamWrite(TnStreamObject* stream, const void* data, TnStreamSize length)
{
    int status = EnsureOpen(stream, true, __func__);
    if (status != TN_SUCCESS) return status;
    MemoryStreamData* d = Data(stream);
    if (!(d->currentMode & TN_STREAM_OPEN_WRITE)) {
        TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_NOT_WRITABLE);
        return TN_ERROR_STREAM_NOT_WRITABLE;
    }
    // Added in 64 bits so that the sum can be compared before it is narrowed: 0xFFFFFFF0 + 32
    // gives 0x100000010, where 32-bit arithmetic would give 16 and pass the capacity test below.
    uint64_t needed = static_cast<uint64_t>(d->position) + length;
    // Sizes are 32-bit: a stream that would pass that refuses the write instead of wrapping round
    // and writing past its buffer.
    if (needed > UINT32_MAX) {
        TARN_LOG_FULL(nullptr, stream, TN_ERROR_STREAM_WRITE, 0, TN_LOG_ORIGIN, "stream size would pass 4 GiB");
        return TN_ERROR_STREAM_WRITE;
    }
    if (needed > d->lengthAllocated) {
        // Appending 100 bytes to an empty stream allocates 125, so another 20 fit without growing;
        // 10 more need 130 and allocate 162.
        uint64_t capacity = needed + needed / 4;
        // The cap cannot fall below needed, which was checked against the same limit above.
        if (capacity > UINT32_MAX) capacity = UINT32_MAX;
        TnLibCtx* lib = stream->header.libCtx;
        // A buffer of our own is grown in place where the memory provider can (large blocks move
        // their pages instead of being copied); a caller's buffer is copied and left to the caller.
        if (d->flags & TN_STREAM_FREE_BUFFER) {
            if (TnRealloc(lib, static_cast<size_t>(capacity), 0, &d->buffer) != TN_SUCCESS) {
                TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_WRITE);
                return TN_ERROR_STREAM_WRITE;
            }
        } else {
            unsigned char* grown = nullptr;
            if (TnMalloc(lib, static_cast<size_t>(capacity), 0, &grown) != TN_SUCCESS) {
                TARN_LOG_ORIGIN(nullptr, stream, TN_ERROR_STREAM_WRITE);
                return TN_ERROR_STREAM_WRITE;
            }
            // With no content the source may be a null pointer, which memcpy must not be given
            // even for zero bytes.
            if (d->length) std::memcpy(grown, d->buffer, d->length);
            d->buffer = grown;
        }
        d->lengthAllocated = static_cast<TnStreamSize>(capacity);
        // From here on the block belongs to the stream, so later growth takes the realloc path and
        // MemoryStreamDestroy frees it.
        d->flags |= TN_STREAM_FREE_BUFFER;
    }
    std::memcpy(d->buffer + d->position, data, length);
    d->position += length;
    // Overwriting inside the content leaves the length alone: "XY" at position 0 of "abcd" gives
    // "XYcd", still 4 bytes long.
    if (d->position > d->length) d->length = d->position;
    return TN_SUCCESS;
}

int MemoryStreamGetPosition(TnStreamObject* stream, TnStreamSize* position)
{
    int status = EnsureOpen(stream, false, __func__);
    if (status != TN_SUCCESS) return status;
    *position = Data(stream)->position;
    return TN_SUCCESS;
}

int MemoryStreamSetPosition(TnStreamObject* stream, int64_t offset, int seekMode)
{
    int status = EnsureOpen(stream, false, __func__);
    if (status != TN_SUCCESS) return status;
    MemoryStreamData* d = Data(stream);
    // Computed in 64 bits with a sign, so that a negative offset or a sum beyond 32 bits is
    // clamped instead of wrapping. With 10 bytes, -4 from the end gives 6 and 100 from the start
    // gives 10. A mode that is neither end nor position counts from the start; TnStreamSetPosition
    // screens the mode beforehand.
    int64_t target = offset;
    if (seekMode == TN_STREAM_FROM_END) target += d->length;
    if (seekMode == TN_STREAM_FROM_POSITION) target += d->position;
    if (target < 0) target = 0;
    if (target > d->length) target = d->length;
    d->position = static_cast<TnStreamSize>(target);
    return TN_SUCCESS;
}

int MemoryStreamGetSize(TnStreamObject* stream, TnStreamSize* size)
{
    int status = EnsureOpen(stream, false, __func__);
    if (status != TN_SUCCESS) return status;
    *size = Data(stream)->length;
    return TN_SUCCESS;
}

// Hands out the stream's own block, not a copy. The pointer goes stale when a later write grows
// the block or the stream is destroyed, and it can be null for a stream that has never held data.
int MemoryStreamGetBuffer(TnStreamObject* stream, unsigned char** buffer, TnStreamSize* size)
{
    int status = EnsureOpen(stream, false, __func__);
    if (status != TN_SUCCESS) return status;
    *buffer = Data(stream)->buffer;
    *size = Data(stream)->length;
    return TN_SUCCESS;
}

void MemoryStreamDestroy(TnStreamObject* stream)
{
    MemoryStreamData* d = Data(stream);
    // localData is cleared at the end, so a repeated call stops here.
    if (!d) return;
    TnLibCtx* lib = stream->header.libCtx;
    d->flags &= ~TN_STREAM_IS_OPEN;
    if (d->flags & TN_STREAM_FREE_BUFFER) TnFree(lib, &d->buffer);
    TnFree(lib, &d);
    stream->localData = nullptr;
}

bool ValidDefaultMode(int mode)
{
    return (mode >= TN_STREAM_OPEN_DEFAULT && mode <= TN_STREAM_OPEN_READ_WRITE) || mode == TN_STREAM_OPEN_TEMPORARY;
}

}  // namespace

int TnStreamImplMemory(void* handleAddress, void* info, int code)
{
    // The code is checked before the handle is looked at, so a call for another kind of object
    // fails without touching it.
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
    auto* given = static_cast<TnStreamImplMemoryInfo*>(info);
    int status = TN_SUCCESS;
    // The checks do not stop at the first failure; a later one overwrites the status, so bad flags
    // together with a bad mode report the mode.
    if (given && given->flags > 7) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    if (given && !ValidDefaultMode(given->defaultMode)) status = TN_ERROR_INVALID_STREAM_OPEN_MODE;
    if (given && given->length && !given->buffer) status = TN_ERROR_INVALID_ASSOCIATED_INFO;
    MemoryStreamData* d = nullptr;
    if (status == TN_SUCCESS) {
        d = static_cast<MemoryStreamData*>(TARN_ALLOC_ZERO(stream->header.libCtx, sizeof(MemoryStreamData), 0));
        if (!d) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) {
        if (given) {
            d->buffer = given->buffer;
            // The given buffer counts as full of content, not as empty space: 4 bytes handed in
            // are 4 bytes to read, and growth starts when a write passes them.
            d->lengthAllocated = given->length;
            d->length = given->length;
            d->defaultMode = given->defaultMode;
            d->flags = given->flags;
        } else {
            // The zeroed state supplies a null buffer and the default mode, so the first operation
            // picks how the stream opens.
            d->flags = TN_STREAM_FREE_BUFFER | TN_STREAM_OPEN_ON_USE;
        }
        stream->localData = d;
        stream->localDestroy = MemoryStreamDestroy;
        stream->Open = MemoryStreamOpen;
        stream->Close = MemoryStreamClose;
        stream->IsOpen = MemoryStreamIsOpen;
        stream->Read = MemoryStreamRead;
        stream->Write = MemoryStreamWrite;
        stream->GetPosition = MemoryStreamGetPosition;
        stream->SetPosition = MemoryStreamSetPosition;
        stream->GetSize = MemoryStreamGetSize;
        stream->GetBuffer = MemoryStreamGetBuffer;
        // Comes after localData is set because MemoryStreamOpen reads it. A stream without a
        // default mode fails here, after the operations are installed, and takes the failure path
        // below.
        if (d->flags & TN_STREAM_OPEN_NOW) status = MemoryStreamOpen(stream, TN_STREAM_OPEN_DEFAULT);
    }
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(nullptr, stream, status);
        // The caller's variable is cleared here; the create function's own release then finds
        // nothing to do.
        TnReleaseObjectReference(handle);
        *handle = nullptr;
        return status;
    }
    TarnSetConfigured(stream);
    return TN_SUCCESS;
}
