// Internal helpers of the token generator.
#ifndef TARN_PROVIDERS_TOKEN_TOKENGEN_H
#define TARN_PROVIDERS_TOKEN_TOKENGEN_H

#include <cstdint>

#include "tn/libctx.h"

// HMAC-SHA1 of data keyed with secret, through the toolkit's own HMAC (macSize at least 20).
int DoHmacWithSha1(TnLibCtx* libCtx, const unsigned char* secret, uint32_t secretLength, const unsigned char* data,
                   uint32_t dataLength, unsigned char* mac, uint32_t macSize, uint32_t* outLength);

#endif  // TARN_PROVIDERS_TOKEN_TOKENGEN_H
