// Growable, always NUL-terminated byte buffers of the XML reader.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxxml.h"

// Collects bytes in a heap block that grows by doubling and is kept terminated after each append.
// Both append functions end up in Reserve when the block is too small, and Reserve moves the
// content to a new block. A pointer taken from data is therefore good only until the next append.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxStringBuffer";

namespace {

constexpr uint32_t kInitialCapacity = 8;

// Makes room for count + extra bytes and the terminator, doubling the capacity.
int Reserve(QXStringBuffer* buffer, uint32_t extra, TnLibCtx* libCtx)
{
    // Written as a subtraction so the check itself cannot overflow; count + extra + 1 then fits in
    // 32 bits.
    if (extra > UINT32_MAX - 1 - buffer->count) return TN_ERROR_MEMORY;
    uint32_t needed = buffer->count + extra + 1;
    if (needed <= buffer->capacity) return TN_SUCCESS;
    // Doubling is done in 64 bits so it cannot wrap to 0 and loop forever. With count 7, extra 5
    // and capacity 8, needed is 13 and the capacity becomes 16.
    uint64_t capacity = buffer->capacity;
    while (capacity < needed) capacity *= 2;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    auto* fresh = static_cast<char*>(TARN_ALLOC(libCtx, size_t(capacity), 0));
    if (!fresh) return TN_ERROR_MEMORY;
    std::memcpy(fresh, buffer->data, buffer->count);
    // The copy leaves out the terminator; zeroing the rest of the block supplies it.
    std::memset(fresh + buffer->count, 0, size_t(capacity) - buffer->count);
    TnFree(libCtx, &buffer->data);
    buffer->data = fresh;
    buffer->capacity = uint32_t(capacity);
    return TN_SUCCESS;
}

}  // namespace

int qxStringBufferCreate(QXStringBuffer** out, TnLibCtx* libCtx)
{
    if (!out) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* buffer = static_cast<QXStringBuffer*>(TARN_ALLOC_ZERO(libCtx, sizeof(QXStringBuffer), 0));
    if (buffer) buffer->data = static_cast<char*>(TARN_ALLOC_ZERO(libCtx, kInitialCapacity, 0));
    if (!buffer || !buffer->data) {
        TnFree(libCtx, &buffer);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    buffer->capacity = kInitialCapacity;
    *out = buffer;
    return TN_SUCCESS;
}

int qxStringBufferAppend(QXStringBuffer* buffer, char c, TnLibCtx* libCtx)
{
    // Fast path while the byte and the terminator both fit. At capacity 8 it serves counts up to
    // 6; at count 7 the call below grows the block to 16.
    if (buffer->count + 1 < buffer->capacity) {
        buffer->data[buffer->count++] = c;
        buffer->data[buffer->count] = '\0';
        return TN_SUCCESS;
    }
    return qxStringBufferAppendBytes(buffer, &c, 1, libCtx);
}

int qxStringBufferAppendBytes(QXStringBuffer* buffer, const char* bytes, uint32_t length, TnLibCtx* libCtx)
{
    if (!buffer || (!bytes && length)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // bytes must not point into this same buffer, since growing frees the old block before bytes
    // is read.
    int status = Reserve(buffer, length, libCtx);
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    if (length) std::memcpy(buffer->data + buffer->count, bytes, length);
    buffer->count += length;
    buffer->data[buffer->count] = '\0';
    return TN_SUCCESS;
}

void qxStringBufferReset(QXStringBuffer* buffer)
{
    if (!buffer) return;
    // The capacity is kept, so a buffer reused for many names or values stops allocating once it
    // is large enough.
    buffer->count = 0;
    buffer->data[0] = '\0';
}

void qxStringBufferDestroy(QXStringBuffer** buffer, TnLibCtx* libCtx)
{
    if (!buffer || !*buffer) return;
    TnFree(libCtx, &(*buffer)->data);
    TnFree(libCtx, buffer);
}
