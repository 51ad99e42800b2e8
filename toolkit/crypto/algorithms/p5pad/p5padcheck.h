// The PKCS #5 padding check of a decrypted last block, in constant time: its time and memory
// accesses do not depend on the block's bytes (a padding oracle needs only to tell where a check
// stopped). Written over any indexable block so that tests can record the reads it makes.
#ifndef CRYPTO_ALGORITHMS_P5PAD_P5PADCHECK_H
#define CRYPTO_ALGORITHMS_P5PAD_P5PADCHECK_H

#include <cstdint>

namespace p5pad {

// All ones when x is 0, else 0.
inline uint32_t CtIsZero(uint32_t x)
{
    return 0u - ((~x & (x - 1)) >> 31);
}

// All ones when a < b, else 0.
inline uint32_t CtLess(uint32_t a, uint32_t b)
{
    return 0u - ((a ^ ((a ^ b) | ((a - b) ^ b))) >> 31);
}

// Reads the last byte, then every byte of the block once in order, whatever their values. Returns
// all ones when the padding is wrong (pad value 0, larger than the block, or a pad byte that
// differs from it), else 0. blockSize is at least 1 and public.
template <class Block>
uint32_t PadMismatch(const Block& block, uint32_t blockSize)
{
    const uint32_t v = block[blockSize - 1];
    uint32_t bad = CtIsZero(v) | CtLess(blockSize, v);
    for (uint32_t i = 0; i < blockSize; ++i) {
        const uint32_t inPad = CtLess(blockSize - 1 - i, v);
        bad |= inPad & ~CtIsZero(static_cast<uint32_t>(block[i]) ^ v);
    }
    return bad;
}

}  // namespace p5pad

#endif  // CRYPTO_ALGORITHMS_P5PAD_P5PADCHECK_H
