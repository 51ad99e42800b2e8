// Release of the secure-file and secure-mail writers' local record, installed as their object's
// local destroy.
#ifndef TARN_IBE_SURRENDER_SURRENDER_H
#define TARN_IBE_SURRENDER_SURRENDER_H

#include <cstdint>

#include "tn/types.h"

// The part of a writer's local record that the release frees; a writer's own fields may follow.
// Every buffer is allocated through the library context.
struct TarnWriterLocalRecord {
    TnItem items[10];
    unsigned char* optional;
    unsigned char* buffers[4];
};

// Frees the item data (empty items skipped), the optional buffer, the four buffers and the record,
// in that order, through the object's library context. A null object or record does nothing.
void TarnReleaseWriterLocalRecord(void* object, void* record);

#endif  // TARN_IBE_SURRENDER_SURRENDER_H
