// Release routines of message objects.
#include "ibe/surrender/surrender.h"

#include "crypto/api/object.h"
#include "tn/memory.h"

// The library context comes from the object, so the object must still be alive. The record goes
// last because the pointers to the other buffers are stored in it.
void TarnReleaseWriterLocalRecord(void* object, void* record)
{
    if (!object || !record || !TarnIsObject(object)) return;
    TnLibCtx* lib = TarnObjectLibCtx(object);
    auto* local = static_cast<TarnWriterLocalRecord*>(record);
    for (TnItem& item : local->items)
        if (item.data && item.len) TnFree(lib, &item.data);
    TnFree(lib, &local->optional);
    for (unsigned char*& buffer : local->buffers) TnFree(lib, &buffer);
    TnFree(lib, &local);
}
