// Internal view of random objects, and the generator that operations fall back on when neither the
// caller nor the library context supplies a random object.
#pragma once

#include <cstdint>

#include "crypto/api/object.h"
#include "tn/random.h"
#include "tn/thread.h"

struct TnRandomObject {
    TarnObjectHeader header;
    uint32_t usable;
    TnLock* lock;
    int (*seed)(TnRandomObject* random, const unsigned char* seed, uint32_t length);
    int (*generate)(TnRandomObject* random, unsigned char* output, uint32_t length);
    void* implData;
    void (*implDataRelease)(TnRandomObject* random, void* data);
};

// Builds a FIPS 186 generator for an operation that was given no random object. Its XKEY and seed
// come from the operating system's generator; when that fails the call fails with
// TN_ERROR_INSUFFICIENT_SEED and no generator is made (a seed guessable from memory addresses would
// otherwise end up in keys and per-signature values).
int TarnBuildWeakSeedRandom(TnLibCtx* libCtx, TnRandomObject** outRandom);

// Fills buf with bytes of the operating system's generator; false when it cannot.
bool TarnOsRandomBytes(unsigned char* buf, uint32_t length, int* outErrno);

// Replaces the operating system's generator behind TarnOsRandomBytes for the whole process (null
// restores it) and returns the one before. For tests of the paths where that generator fails.
using TarnOsRandomSource = bool (*)(unsigned char* buf, uint32_t length, int* outErrno);
TarnOsRandomSource TarnSetOsRandomSource(TarnOsRandomSource source);
