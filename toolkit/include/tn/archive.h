// Archive objects: named entries packed into one ZIP container and read back by name, through
// minizip. The archive's bytes live in a buffer stream: a memory stream, a temporary file, or a
// stream of the caller's.
//
// Writing: TnArchiveWriteInit; then for each entry set TnArchiveParamCurrentEntryPath and write
// its bytes with TnArchiveWriteUpdate; set the path to null to close the last entry; further
// TnArchiveWriteUpdate calls read the finished archive out (TN_ERROR_END_OF_STREAM at the end);
// TnArchiveWriteFinal. Entries are stored uncompressed, without time stamps or comments.
//
// Reading: feed the archive with TnArchiveReadUpdate (input, no output) unless the buffer already
// holds it; TnArchiveReadInit; set the entry path (found without regard to letter case,
// TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND otherwise) and read its bytes with TnArchiveReadUpdate (no
// input) until TN_ERROR_END_OF_STREAM; TnArchiveReadFinal.
#ifndef TN_ARCHIVE_H
#define TN_ARCHIVE_H

#include <cstdint>

#include "tn/file.h"
#include "tn/stream.h"

struct TnArchiveObject;

#define TN_ARCHIVE_BUFFER_MEMORY 1
#define TN_ARCHIVE_BUFFER_TEMP_FILE 2
#define TN_ARCHIVE_BUFFER_STREAM 3

struct TnBufferTypeInfo {
    uint32_t bufferType;
    TnStreamObject* stream;  // type 3: the caller's stream, which the archive never closes
    TnFileCtx* fileCtx;      // type 2: null means the library context's default
};

// Impl info: a TnBufferTypeInfo or null (a memory buffer).
int TnArchiveImplZipWrite(void* handleAddress, void* info, int code);
int TnArchiveImplZipRead(void* handleAddress, void* info, int code);

int TnCreateArchiveObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnArchiveObject** archive);
int TnDestroyArchiveObject(TnArchiveObject** archive);

// Calls param(archive, value, 864).
int TnSetArchiveParam(TnArchiveObject* archive, TnParamFunction param, void* value);
// Value: a TnBufferTypeInfo (set only). Replaces the buffer.
int TnArchiveParamBufferType(void* archive, void* value, int code);
// Value: the entry path (UTF-8 text) or null.
int TnArchiveParamCurrentEntryPath(void* archive, void* value, int code);

// A write operation on a read archive, or the reverse, gives TN_ERROR_UNSUPPORTED.
int TnArchiveWriteInit(TnArchiveObject* archive);
int TnArchiveWriteUpdate(TnArchiveObject* archive, const unsigned char* data, uint32_t dataLength,
                         unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnArchiveWriteFinal(TnArchiveObject* archive, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnArchiveReadInit(TnArchiveObject* archive);
int TnArchiveReadUpdate(TnArchiveObject* archive, const unsigned char* input, uint32_t inputLength,
                        unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
int TnArchiveReadFinal(TnArchiveObject* archive, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);

#endif  // TN_ARCHIVE_H
