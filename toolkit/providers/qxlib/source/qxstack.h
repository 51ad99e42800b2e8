// The growable pointer stack of the key-server support library (the XML reader keeps its open
// elements on it). A stack is used by one thread at a time; it never owns the pushed items.
#ifndef TARN_PROVIDERS_QXLIB_SOURCE_QXSTACK_H
#define TARN_PROVIDERS_QXLIB_SOURCE_QXSTACK_H

#include <cstdint>

struct TnLibCtx;

struct qxStack {
    void** items;
    uint32_t capacity;  // starts at 8, doubles when full
    uint32_t count;
};

// *stack receives a new empty stack; TN_ERROR_MEMORY on failure.
int qxStackCreate(qxStack** stack, TnLibCtx* libCtx);
// Frees the stack (not the items) and clears *stack; null is accepted.
void qxStackDestroy(qxStack** stack, TnLibCtx* libCtx);
// TN_ERROR_MEMORY when the stack cannot grow (it is then unchanged).
int qxStackPush(qxStack* stack, void* item, TnLibCtx* libCtx);
// The top item, removed (outItem may be null). An empty stack gives TN_ERROR_INVALID_INPUT and a
// null *outItem.
int qxStackPop(qxStack* stack, void** outItem, TnLibCtx* libCtx);
// The top item, left in place. An empty stack gives TN_ERROR_INVALID_INPUT and a null *outItem.
int qxStackTop(qxStack* stack, void** outItem, TnLibCtx* libCtx);

#endif  // TARN_PROVIDERS_QXLIB_SOURCE_QXSTACK_H
