// Small helpers over the MP-integer operations table for the DSA modules.
#ifndef TARN_CRYPTO_ALGORITHMS_DSA_DSAMPINT_H
#define TARN_CRYPTO_ALGORITHMS_DSA_DSAMPINT_H

#include <cstdint>

#include "tn/mpint.h"

// Owns the integers it makes and destroys those still held when it goes away.
class TarnMpScope {
public:
    explicit TarnMpScope(TnMpIntCtx* ctx) : ctx_(ctx), ops_(TnGetMpIntOps(ctx)) {}
    ~TarnMpScope();
    TarnMpScope(const TarnMpScope&) = delete;
    TarnMpScope& operator=(const TarnMpScope&) = delete;

    const TnMpIntOps* ops() const { return ops_; }
    // Makes an integer of value 0 into *out; TN_ERROR_INVALID_MP_INT_CTX without a context.
    int make(TnMpInt** out);
    // Makes several; stops at the first failure.
    template <class... T>
    int makeAll(T**... outs)
    {
        int status = 0;
        ((status = status ? status : make(outs)), ...);
        return status;
    }
    // Stops owning an integer (the caller keeps it).
    TnMpInt* keep(TnMpInt* integer);

private:
    static constexpr int kMax = 16;
    TnMpIntCtx* ctx_;
    const TnMpIntOps* ops_;
    TnMpInt* held_[kMax] = {};
    int count_ = 0;
};

// Writes an integer as unsigned big-endian bytes into a new block of the library context (flag
// 0x20): *out and *outLength receive it; the caller frees it with TnFree.
int TarnDsaMpToBytesAlloc(TnLibCtx* libCtx, const TnMpIntOps* ops, const TnMpInt* integer, unsigned char** out,
                          uint32_t* outLength);

// Sets an integer from unsigned big-endian bytes.
inline int TarnDsaBytesToMp(const TnMpIntOps* ops, const unsigned char* bytes, uint32_t length, TnMpInt* integer)
{
    return ops->octetStringToMpInt(0, bytes, length, integer);
}

// Number of significant bits of an unsigned big-endian byte string (0 for all zeros).
uint32_t TarnDsaSignificantBits(const unsigned char* bytes, uint32_t length);

#endif  // TARN_CRYPTO_ALGORITHMS_DSA_DSAMPINT_H
