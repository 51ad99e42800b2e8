// Digest helpers of the pairing library (inside the library only).
#ifndef CRYPTO_ALGORITHMS_IBE_IBEHASHES_H
#define CRYPTO_ALGORITHMS_IBE_IBEHASHES_H

#include <initializer_list>

#include "crypto/algorithms/ibe/ibeinternal.h"

constexpr uint32_t kIbeMaxDigest = 64;

struct IbeBytes {
    const unsigned char* data;
    uint32_t len;
};

// Digest length of an algorithm object of the digest class; TN_ERROR_INVALID_ASSOCIATED_INFO for
// anything else.
int ibeDigestLength(TnAlgorithmObject* digest, uint32_t* hl);
// H(part1 || part2 || ...) into out (the full digest length).
int ibeHashParts(TnAlgorithmObject* digest, std::initializer_list<IbeBytes> parts, unsigned char* out);

// A SHA-1 algorithm object freed at scope exit.
struct IbeSha1 {
    TnAlgorithmObject* alg = nullptr;
    int status;
    explicit IbeSha1(TnLibCtx* libCtx);
    ~IbeSha1();
    IbeSha1(const IbeSha1&) = delete;
    IbeSha1& operator=(const IbeSha1&) = delete;
};

#endif  // CRYPTO_ALGORITHMS_IBE_IBEHASHES_H
