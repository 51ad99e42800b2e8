/*
 * Keeps MP integers from leaking when a DSA routine returns early, and turns integers into byte
 * strings. A scope records each integer that make creates, and its destructor destroys those not
 * given away through keep.
 */
#include "crypto/algorithms/dsa/dsampint.h"

#include "tn/memory.h"
#include "tn/status.h"

TarnMpScope::~TarnMpScope()
{
    for (int i = 0; i < count_; ++i) {
        if (held_[i]) ops_->destroy(&held_[i]);
    }
}

int TarnMpScope::make(TnMpInt** out)
{
    if (!ops_) return TN_ERROR_INVALID_MP_INT_CTX;
    if (count_ == kMax) return TN_ERROR_MEMORY;
    *out = nullptr;
    int status = ops_->create(ctx_, out);
    if (status != TN_SUCCESS) return status;
    held_[count_++] = *out;
    return TN_SUCCESS;
}

TnMpInt* TarnMpScope::keep(TnMpInt* integer)
{
    // Only the slot is cleared and count_ stays as it is, so a kept integer still uses up one of
    // the kMax places.
    for (int i = 0; i < count_; ++i) {
        if (held_[i] == integer) held_[i] = nullptr;
    }
    return integer;
}

int TarnDsaMpToBytesAlloc(TnLibCtx* libCtx, const TnMpIntOps* ops, const TnMpInt* integer, unsigned char** out,
                          uint32_t* outLength)
{
    int negative = 0;
    uint32_t length = 0;
    int status = ops->mpIntToOctetString(integer, &negative, nullptr, 0, &length);
    // The null buffer makes this a size query, so "too small" is the expected answer.
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
    unsigned char* block = nullptr;
    status = TnMalloc(libCtx, length, TN_MEMORY_KEY_MATERIAL, &block);
    if (status != TN_SUCCESS) return status;
    status = ops->mpIntToOctetString(integer, &negative, block, length, &length);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &block);
        return status;
    }
    *out = block;
    *outLength = length;
    return TN_SUCCESS;
}

uint32_t TarnDsaSignificantBits(const unsigned char* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i]) {
            uint32_t bits = 8;
            for (unsigned char b = bytes[i]; !(b & 0x80); b <<= 1) --bits;
            // For 01 00 bits falls from 8 to 1, and the byte after it adds 8, giving 9.
            return bits + 8 * (length - i - 1);
        }
    }
    return 0;
}
