/*
 * Makes a 160-bit prime by hashing random seeds into odd candidates and testing each until one
 * passes. The seed buffer is redrawn for every candidate, so on success it holds the seed that
 * yields outQ.
 */
#include <cstring>

#include "crypto/algorithms/prime/prime.h"
#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/api/error.h"
#include "crypto/api/object.h"

static constexpr const char* kTarnModule = "crypto/algorithms/prime/fipsprime";

int TarnGeneratePrimeFips(TnMpIntCtx* mpCtx, uint32_t bits, TnRandomObject* random, unsigned char* seed,
                          uint32_t* outSeedLength, TnMpInt* outQ)
{
    const TnMpIntOps* ops = TnGetMpIntOps(mpCtx);
    if (!ops || !seed || !outSeedLength || !outQ || !random) {
        TARN_LOG_ORIGIN(nullptr, mpCtx, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outSeedLength = 20;
    // The seed length has already been set when another size is refused.
    if (bits != 160) {
        TARN_LOG_ORIGIN(nullptr, mpCtx, TN_ERROR_INVALID_PARAM_LENGTH);
        return TN_ERROR_INVALID_PARAM_LENGTH;
    }
    unsigned char work[20], digest[40];
    int status = 0;
    int prime = 0;
    for (uint32_t candidate = 0; candidate < 1000001 && !prime; ++candidate) {
        if ((status = TnGenerateRandomBytes(random, seed, 20))) break;
        // U = SHA-1(seed) XOR SHA-1((seed + 1) mod 2^160)
        std::memcpy(work, seed, 20);
        // Adds 1 to a big-endian number: the carry moves left while a byte wraps to 0, so 01 FF
        // becomes 02 00, and all FF wraps to zero as the modulus asks.
        for (int i = 19; i >= 0 && ++work[i] == 0; --i) {}
        tarn::sha1::Digest(seed, 20, digest);
        tarn::sha1::Digest(work, 20, digest + 20);
        for (int i = 0; i < 20; ++i) work[i] = digest[i] ^ digest[20 + i];
        // The top bit fixes the length at exactly 160 bits, and the low bit below makes the
        // candidate odd, as the test requires.
        work[0] |= 0x80;
        work[19] |= 0x01;
        if ((status = ops->octetStringToMpInt(0, work, 20, outQ))) break;
        if ((status = TarnRabinMillerTest(mpCtx, outQ, 160, 50, random, &prime))) break;
    }
    // Reached on errors too, since the loop leaves by break. The volatile pointer keeps the
    // compiler from dropping these writes.
    volatile unsigned char* v = digest;
    for (std::size_t i = 0; i < sizeof digest; ++i) v[i] = 0;
    v = work;
    for (std::size_t i = 0; i < sizeof work; ++i) v[i] = 0;
    if (status != 0) {
        TARN_LOG_APPEND(nullptr, mpCtx, status);
        return status;
    }
    if (!prime) {
        TARN_LOG_ORIGIN(nullptr, mpCtx, TN_ERROR_NO_PRIME_FOUND);
        return TN_ERROR_NO_PRIME_FOUND;
    }
    return 0;
}
