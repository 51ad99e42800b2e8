// Copies of data items through the library context's memory provider.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/util/stringutil.h"

// Duplicates an item into a block from the context's provider, checking the destination first,
// then the source, then the context, and filling in the destination only once the copy is
// complete.
static constexpr const char* kTarnModule = "ibe/util/itemdatacopy";

int TarnCopyItemDataAlloc(TnLibCtx* libCtx, uint32_t flags, int terminate, const TnItem* source, TnItem* destination)
{
    if (!destination) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (destination->data) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NON_NULL_ARG);
        return TN_ERROR_NON_NULL_ARG;
    }
    destination->len = 0;
    // Null data counts as empty whatever the length says. This comes before the context check, so
    // an empty source succeeds without a valid context.
    if (!source || !source->data || source->len == 0) return TN_SUCCESS;
    if (!TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_LIB_CTX);
        return TN_ERROR_INVALID_LIB_CTX;
    }
    // The sum is made in size_t, so the extra byte cannot wrap a 32-bit length where size_t is
    // wider.
    size_t size = static_cast<size_t>(source->len) + (terminate ? 1 : 0);
    auto* copy = static_cast<unsigned char*>(libCtx->memory->allocate(size, libCtx->memory, flags, __func__, __LINE__));
    if (!copy) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    libCtx->memory->copy(copy, source->data, source->len);
    if (terminate) copy[source->len] = 0;
    destination->data = copy;
    destination->len = source->len;
    return TN_SUCCESS;
}
