// The qx pointer stack.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/qxlib/source/qxstack.h"

// Keeps untyped pointers in an array that doubles when it is full. qxStackCreate allocates the
// record and its first slots together or not at all, and push, pop and top then work at the count
// end of the array. The stack does not own what the pointers refer to: destroying it frees the
// array and the record and leaves the items alone.
static constexpr const char* kTarnModule = "providers/qxlib/source/qxStack";

namespace {

constexpr uint32_t kInitialCapacity = 8;

}  // namespace

int qxStackCreate(qxStack** stack, TnLibCtx* libCtx)
{
    if (!stack || !TarnIsLibCtx(libCtx)) {
        TARN_LOG_ORIGIN(TarnIsLibCtx(libCtx) ? libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    auto* record = static_cast<qxStack*>(TarnAllocZero(libCtx, sizeof(qxStack), 0, "qxStackCreate", __LINE__));
    void* items =
        record ? TarnAllocZero(libCtx, kInitialCapacity * sizeof(void*), 0, "qxStackCreate", __LINE__) : nullptr;
    // This one test covers both allocations, because items is also null when the record could not
    // be made.
    if (!items) {
        if (record) TnFree(libCtx, &record);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    record->items = static_cast<void**>(items);
    record->capacity = kInitialCapacity;
    *stack = record;
    return TN_SUCCESS;
}

void qxStackDestroy(qxStack** stack, TnLibCtx* libCtx)
{
    if (!stack || !*stack) return;
    TnFree(libCtx, &(*stack)->items);
    TnFree(libCtx, stack);
}

int qxStackPush(qxStack* stack, void* item, TnLibCtx* libCtx)
{
    if (!stack) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (stack->count == stack->capacity) {
        // Keeps the doubled size in bytes within 32 bits. With 8-byte pointers the largest
        // capacity that may still double is 268435455.
        if (stack->capacity > UINT32_MAX / 2 / sizeof(void*)) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        uint32_t capacity = stack->capacity * 2;
        auto** grown = static_cast<void**>(TarnAllocZero(libCtx, capacity * sizeof(void*), 0, "qxStackPush", __LINE__));
        if (!grown) {
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        // The old array is released only after the copy, so a failed allocation above leaves the
        // stack usable with its items in place.
        std::memcpy(grown, stack->items, stack->count * sizeof(void*));
        TnFree(libCtx, &stack->items);
        stack->items = grown;
        stack->capacity = capacity;
    }
    stack->items[stack->count++] = item;
    return TN_SUCCESS;
}

int qxStackPop(qxStack* stack, void** outItem, TnLibCtx* libCtx)
{
    // Cleared before the checks, so a caller that ignores the status sees null rather than a stale
    // pointer.
    if (outItem) *outItem = nullptr;
    if (!stack || stack->count == 0) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_INVALID_INPUT, TN_LOG_ORIGIN, "qxStackPop");
        return TN_ERROR_INVALID_INPUT;
    }
    --stack->count;
    // outItem may be null for a caller that only wants the top entry dropped.
    if (outItem) *outItem = stack->items[stack->count];
    stack->items[stack->count] = nullptr;
    return TN_SUCCESS;
}

int qxStackTop(qxStack* stack, void** outItem, TnLibCtx* libCtx)
{
    if (outItem) *outItem = nullptr;
    if (!stack || !outItem || stack->count == 0) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_INVALID_INPUT, TN_LOG_ORIGIN, "qxStackTop");
        return TN_ERROR_INVALID_INPUT;
    }
    *outItem = stack->items[stack->count - 1];
    return TN_SUCCESS;
}
