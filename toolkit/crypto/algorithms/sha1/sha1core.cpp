/*
 * Computes SHA-1 by passing Compress, as the block function, to the shared buffering and padding
 * templates. A state must go through Init or InitWith first, then any number of Update calls, then
 * Final or FinalUnpadded, which wipes it; a new message needs a new Init. Compress chooses between
 * the portable loop and the SHA instructions, and both must leave the same chaining value.
 */
#include "crypto/algorithms/sha1/sha1.h"

#include <cstring>

#include "crypto/algorithms/block/cpufeatures.h"

namespace tarn::sha1 {

const std::uint32_t kInitialValue[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

void CompressShaNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t nblocks);

namespace {

// n must be 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t Rotl(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}
inline std::uint32_t Load32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void CompressPortable(std::uint32_t state[5], const std::uint8_t* p, std::size_t nblocks)
{
    std::uint32_t w[80];
    for (; nblocks > 0; --nblocks, p += kBlockLen) {
        for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
        // Each later word mixes four earlier ones; w[16], for example, comes from w[13], w[8],
        // w[2] and w[0].
        for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                // Majority: each result bit is the value held by at least two of b, c and d.
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = t;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    std::memset(w, 0, sizeof w);
}

void Compress(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t nblocks)
{
    // Absorb calls this even when the input holds no whole block, so zero is an ordinary case.
    if (nblocks == 0) return;
    if (UseShaNi()) {
        CompressShaNi(state, blocks, nblocks);
    } else {
        CompressPortable(state, blocks, nblocks);
    }
}

void Init(State& s)
{
    InitWith(s, kInitialValue);
}

void InitWith(State& s, const std::uint32_t iv[5])
{
    md::Start(s, iv);
}

void Update(State& s, const void* data, std::size_t len)
{
    md::Absorb<Compress>(s, data, len);
}

void Final(State& s, std::uint8_t out[kDigestLen])
{
    md::Pad<Compress, md::Order::kBigEndian>(s);
    md::Output<md::Order::kBigEndian>(s, out);
    md::Wipe(s);
}

void FinalUnpadded(State& s, std::uint8_t out[kDigestLen])
{
    std::memset(s.buf + s.buffered, 0, kBlockLen - s.buffered);
    Compress(s.h, s.buf, 1);
    // Compress leaves s.buffered alone, so this still sees the message's own count: 20 buffered
    // bytes cost one block, 56 cost two. With nothing buffered, one all-zero block has still been
    // compressed above.
    if (s.buffered > 55) {
        std::memset(s.buf, 0, kBlockLen);
        Compress(s.h, s.buf, 1);
    }
    md::Output<md::Order::kBigEndian>(s, out);
    md::Wipe(s);
}

void Digest(const void* data, std::size_t len, std::uint8_t out[kDigestLen])
{
    State s;
    Init(s);
    Update(s, data, len);
    Final(s, out);
}

}  // namespace tarn::sha1
