// Random objects: the toolkit's source of random bytes. One random object may be shared by
// threads (each call runs under the object's own lock); a failed seed or generate retires it for
// good (TN_ERROR_INVALID_RANDOM_OBJ from then on), except for TN_ERROR_INSUFFICIENT_SEED and
// TN_ERROR_NULL_ARG.
#ifndef TN_RANDOM_H
#define TN_RANDOM_H

#include <cstdint>

#include "tn/object.h"

// Creates a random object (set code 544; the Impl is optional, but an object without one refuses
// every seed and generate). Logged under "crypto/api/random".
int TnCreateRandomObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnRandomObject** outRandom);
// Another kind: TN_ERROR_INVALID_RANDOM_OBJ.
int TnDestroyRandomObject(TnRandomObject** random);
// Adds seed material.
int TnSeedRandom(TnRandomObject* random, const unsigned char* seed, uint32_t length);
// Fills output with length random bytes. A length of 0 returns 0 whatever the other arguments.
int TnGenerateRandomBytes(TnRandomObject* random, unsigned char* output, uint32_t length);

// Seeds the FIPS 186 generator from the operating system's generator (160 bytes: a 32-byte XKEY
// and 128 bytes of further seed). Info: an optional MP-integer context. When the operating system
// gives no random bytes the Impl fails with TN_ERROR_RANDOM_OBJECT and no object is made.
int TnRandomImplCAPIAutoSeed(void* handleAddress, void* info, int code);

// The FIPS 186-2 (change notice 1) appendix 3 generator.
#define TN_FIPS186_PRNG_X_GEN 0x31
#define TN_FIPS186_PRNG_K_GEN 0x32
#define TN_FIPS186_PRNG_DISCARD_FIRST 0x800
struct TnFips186Info {
    const unsigned char* xkeySeed;  // the initial XKEY
    uint32_t xkeySeedLength;        // must be 32
    const unsigned char* q;         // 20-byte big-endian prime (top bit set), or null
    uint32_t qLength;               // 20 with q, else 0
    TnMpIntCtx* mpCtx;              // null: the library context's default (needed only with q)
    uint32_t variant;               // X_GEN or K_GEN, optionally with DISCARD_FIRST
};
int TnRandomImplFips186Prng(void* handleAddress, void* info, int code);

#endif  // TN_RANDOM_H
