// Internal view of stream objects: the operation table an Impl installs.
#ifndef TARN_IBE_STREAM_STREAMOBJ_H
#define TARN_IBE_STREAM_STREAMOBJ_H

#include "crypto/api/object.h"
#include "tn/stream.h"

struct TnStreamObject {
    TarnObjectHeader header;
    int (*Open)(TnStreamObject* stream, int mode);
    int (*Close)(TnStreamObject* stream);
    int (*IsOpen)(TnStreamObject* stream, int* isOpen);
    int (*Read)(TnStreamObject* stream, void* buffer, TnStreamSize length, TnStreamSize* read);
    int (*Write)(TnStreamObject* stream, const void* data, TnStreamSize length);
    int (*GetPosition)(TnStreamObject* stream, TnStreamSize* position);
    // 64-bit so that a section copy can place offsets of the whole 32-bit range.
    int (*SetPosition)(TnStreamObject* stream, int64_t offset, int seekMode);
    int (*GetSize)(TnStreamObject* stream, TnStreamSize* size);
    int (*GetBuffer)(TnStreamObject* stream, unsigned char** buffer, TnStreamSize* size);  // may be null
    void (*localDestroy)(TnStreamObject* stream);
    void* localData;
};

// The names (hard links) that lead to the file of an open file stream now. TN_ERROR_UNSUPPORTED
// for a stream of another kind, a closed one, or one whose file context cannot tell. Does not log.
int TarnFileStreamCountNames(TnStreamObject* stream, uint32_t* names);

#endif  // TARN_IBE_STREAM_STREAMOBJ_H
