/*
 * Computes SHA-256 on the same buffering and padding templates as SHA-1, supplying its own
 * Compress. A state is started by Init or InitWith, fed by Update and closed by Final, which wipes
 * it, so it must be started again before reuse. Digest runs that sequence on a local state.
 * Compress chooses the portable loop or the SHA instructions, and the two must agree on the
 * chaining value.
 */
#include "crypto/algorithms/sha256/sha256.h"

#include <cstring>

#include "crypto/algorithms/block/cpufeatures.h"

namespace tarn::sha256 {

// A const array at namespace scope is otherwise local to its source file; this declaration gives
// it external linkage. The 16-byte alignment below allows aligned 128-bit loads of four constants
// at a time.
extern const std::uint32_t kRound[64];
alignas(16) const std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const std::uint32_t kInitialValue[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void CompressShaNi(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks);

namespace {

// n must be 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t Rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}
inline std::uint32_t Load32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void CompressPortable(std::uint32_t state[8], const std::uint8_t* p, std::size_t nblocks)
{
    std::uint32_t w[64];
    for (; nblocks > 0; --nblocks, p += kBlockLen) {
        for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
        // w[16], for example, is w[0] + s0 of w[1] + w[9] + s1 of w[14], with sums modulo 2^32.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            // The e, f, g part picks f where a bit of e is 1 and g where it is 0. t2 uses the
            // majority of a, b and c.
            const std::uint32_t t1 =
                h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: going from h up to a, each variable is copied before it is
            // overwritten, and e takes the old d.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's starting value back in is what chains blocks together and makes the
        // step hard to invert.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    std::memset(w, 0, sizeof w);
}

void Compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks)
{
    // Short updates reach this with no whole block, and return before a path is chosen.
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

void InitWith(State& s, const std::uint32_t iv[8])
{
    md::Start(s, iv);
}

void Update(State& s, const void* data, std::size_t len)
{
    // Null data or zero length changes nothing; a partial block waits in the state for the next
    // call.
    md::Absorb<Compress>(s, data, len);
}

void Final(State& s, std::uint8_t out[kDigestLen])
{
    // Padding needs nine bytes, 0x80 and the 8-byte length, so 55 leftover bytes fit in one block
    // and 56 take two. The words can be written out only after that, and wiped only once written.
    md::Pad<Compress, md::Order::kBigEndian>(s);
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

}  // namespace tarn::sha256
