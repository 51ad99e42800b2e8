// Shared DER writing of the identity encoders.
#ifndef TARN_IBE_IDENTITY_ENCODING_ENCODESCHEMA_H
#define TARN_IBE_IDENTITY_ENCODING_ENCODESCHEMA_H

#include <cstdint>

#include "ibe/identity/encoding/idasn1.h"

struct TnLibCtx;

typedef int (*TarnI2dFunction)(const void* value, unsigned char** out);

// Encodes a value in two passes into a new block (TnFree). TN_ERROR_INVALID_INPUT when the
// encoding yields no length, TN_ERROR_MEMORY. Does not log.
int TarnI2dAlloc(TnLibCtx* libCtx, const void* value, TarnI2dFunction i2d, unsigned char** outBytes,
                 uint32_t* outLength);

// The typed call: TARN_I2D_ALLOC(ctx, value, Asn1Type, &bytes, &length).
#define TARN_I2D_ALLOC(ctx, value, type, outBytes, outLength)                                                 \
    TarnI2dAlloc((ctx), (value),                                                                              \
                 [](const void* v, unsigned char** o) { return i2d_##type(static_cast<const type*>(v), o); }, \
                 (outBytes), (outLength))

#endif  // TARN_IBE_IDENTITY_ENCODING_ENCODESCHEMA_H
