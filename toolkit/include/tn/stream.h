// Stream objects: the toolkit's sequential byte containers with a position. The formats read
// their input from streams and write their output into them; data nodes, templates and the zip
// provider build on them too.
//
// TnStreamImplMemory keeps the bytes in a growable memory buffer, TnStreamImplFile in a file
// reached through a file context. Sizes and positions are 32-bit. TN_ERROR_END_OF_STREAM marks
// the normal end of reading and is never logged.
#ifndef TN_STREAM_H
#define TN_STREAM_H

#include <cstdint>

#include "tn/file.h"
#include "tn/object.h"

struct TnStreamObject;
typedef uint32_t TnStreamSize;

// Open modes: bit 0 allows reading, bit 1 writing.
#define TN_STREAM_OPEN_DEFAULT 0  // the stream's default mode
#define TN_STREAM_OPEN_READ 1
#define TN_STREAM_OPEN_WRITE 2  // a memory stream opened with exactly this mode starts empty
#define TN_STREAM_OPEN_READ_WRITE 3
#define TN_STREAM_OPEN_TEMPORARY 7  // file streams: the name is the prefix of a temporary file

// Seek modes.
#define TN_STREAM_FROM_START 1
#define TN_STREAM_FROM_END 2
#define TN_STREAM_FROM_POSITION 3

// Stream flags.
#define TN_STREAM_IS_OPEN 0x80000000u  // state only; never given in an info
#define TN_STREAM_FREE_BUFFER 0x1u     // memory streams: the stream owns (and frees) its buffer
#define TN_STREAM_OPEN_NOW 0x2u        // open in the default mode at creation
#define TN_STREAM_OPEN_ON_USE 0x4u     // an operation on a closed stream opens it first

// Memory stream info (optional). Without one the stream starts empty, default mode 0, flags 0x5.
// An initial buffer gives both capacity and content; writes go into it in place until it is full,
// then the stream moves to a buffer of its own.
struct TnStreamImplMemoryInfo {
    unsigned char* buffer;
    TnStreamSize length;
    int defaultMode;
    uint32_t flags;  // at most 7
};

// File stream info (required). A null file context means the library context's default.
struct TnStreamImplFileInfo {
    TnFileCtx* fileCtx;
    const char* fileName;  // UTF-8; copied
    int defaultMode;
    uint32_t flags;  // TN_STREAM_OPEN_NOW and TN_STREAM_OPEN_ON_USE only
};

// Creates a stream and applies the Impl with code 821. TN_ERROR_NO_IMPL without an Impl; when
// the Impl fails the stream is destroyed, *stream stays null and the Impl's status is returned.
int TnCreateStreamObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnStreamObject** stream);
// Closes an open stream, releases one reference and clears *stream. Null accepted; another kind
// TN_ERROR_INVALID_STREAM.
int TnDestroyStreamObject(TnStreamObject** stream);

int TnStreamImplMemory(void* handleAddress, void* info, int code);
int TnStreamImplFile(void* handleAddress, void* info, int code);

// Every function below: null stream TN_ERROR_NULL_ARG, another kind TN_ERROR_INVALID_STREAM. A
// closed stream gives TN_ERROR_STREAM_NOT_OPEN unless it was made with TN_STREAM_OPEN_ON_USE.
// Mode outside 0, 1, 2, 3, 7: TN_ERROR_INVALID_STREAM_OPEN_MODE; already open:
// TN_ERROR_STREAM_ALREADY_OPEN.
int TnStreamOpen(TnStreamObject* stream, int mode);
int TnStreamClose(TnStreamObject* stream);
int TnStreamIsOpen(TnStreamObject* stream, int* isOpen);
// Reads up to length bytes at the position. Nothing left: TN_ERROR_END_OF_STREAM with *read 0.
int TnStreamRead(TnStreamObject* stream, void* buffer, TnStreamSize length, TnStreamSize* read);
// Writes all bytes at the position. A memory stream that would pass 4 GiB refuses the write with
// TN_ERROR_STREAM_WRITE and keeps its content.
int TnStreamWrite(TnStreamObject* stream, const void* data, TnStreamSize length);
int TnStreamGetPosition(TnStreamObject* stream, TnStreamSize* position);
// Memory streams clamp the target to 0 .. size; file streams leave positions past the end to the
// file system.
int TnStreamSetPosition(TnStreamObject* stream, int32_t offset, int seekMode);
int TnStreamGetSize(TnStreamObject* stream, TnStreamSize* size);
// The whole content without copying (the stream keeps ownership). File streams:
// TN_ERROR_UNSUPPORTED.
int TnStreamGetBuffer(TnStreamObject* stream, unsigned char** buffer, TnStreamSize* size);

// Copies the input's bytes from start to end (each placed by its seek mode, measured on the
// input) to the output's position. A closed input is opened for reading and a closed output for
// writing, and closed again afterwards. An end past the input's size copies to the end. copied
// may be null.
int TnStreamCopyPrivate(TnStreamObject* input, int32_t start, int startMode, int32_t end, int endMode,
                        TnStreamObject* output, TnStreamSize* copied);
// Both offsets from the start.
int TnStreamCopySection(TnStreamObject* input, TnStreamSize start, TnStreamSize end, TnStreamObject* output,
                        TnStreamSize* copied);

#endif  // TN_STREAM_H
