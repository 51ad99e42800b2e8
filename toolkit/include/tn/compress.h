// Compress objects: compression and decompression of a byte stream in pieces. The provider
// TnCompressImplZlib produces and reads the zlib format (RFC 1950 around RFC 1951 deflate data)
// through the zlib library.
//
// Each run lies between an init and its final; one object can run several, one after another.
// Update: the consumed count says how much input was taken (pass the rest again), the produced
// count how much output was written. To end a compression, call update with
// TN_COMPRESS_FLAG_FINAL until it produces 0 bytes, then final.
#ifndef TN_COMPRESS_H
#define TN_COMPRESS_H

#include <cstdint>

#include "tn/object.h"

struct TnCompressObject;

#define TN_COMPRESS_FLAG_FINAL 0x1u  // the last input: flush and end the compressed stream

// The output one decompression may produce unless the caller sets another bound, so that a small
// input cannot expand without limit.
#define TN_DECOMPRESS_DEFAULT_LIMIT 0x40000000ull  // 1 GiB

// Impl info of TnCompressImplZlib (optional): the address of an int32_t level, 0 to 9 or -1 for
// zlib's default (the default without an info).
int TnCompressImplZlib(void* handleAddress, void* info, int code);

// TN_ERROR_NO_IMPL without an Impl; an Impl failure destroys the object.
int TnCreateCompressObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnCompressObject** object);
// Null accepted; another kind TN_ERROR_INVALID_COMPRESS_OBJ.
int TnDestroyCompressObject(TnCompressObject** object);

// Calls param(object, info, 848).
int TnSetCompressParam(TnCompressObject* object, TnParamFunction param, void* info);
// The most output one decompression may produce (info: address of a uint64_t; 0 restores the
// default). A decompression that would pass it fails with TN_ERROR_DECOMPRESS. Set it to the size
// the caller expects.
int TnCompressParamDecompressLimit(void* object, void* info, int code);

// Every function: null object TN_ERROR_NULL_ARG, another kind TN_ERROR_INVALID_COMPRESS_OBJ; update
// and final also need the output buffer and produced-count address. Compression failures give
// TN_ERROR_COMPRESS, decompression failures TN_ERROR_DECOMPRESS (also for an init while a run is
// going on, and for an update outside a run).
int TnCompressInit(TnCompressObject* object);
int TnCompressUpdate(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                     uint32_t* consumed, unsigned char* compressedData, uint32_t bufferSize,
                     uint32_t* compressedDataLen);
int TnCompressFinal(TnCompressObject* object, unsigned char* output, uint32_t bufferSize, uint32_t* outputLength);
int TnDecompressInit(TnCompressObject* object);
// The flags are ignored.
int TnDecompressUpdate(TnCompressObject* object, uint32_t flags, const unsigned char* input, uint32_t inputLength,
                       uint32_t* consumed, unsigned char* decompressedData, uint32_t bufferSize,
                       uint32_t* decompressedDataLen);
// Ends the run; a compressed stream that never reached its end gives TN_ERROR_DECOMPRESS.
int TnDecompressFinal(TnCompressObject* object, unsigned char* output, uint32_t bufferSize, uint32_t* outputLength);

#endif  // TN_COMPRESS_H
