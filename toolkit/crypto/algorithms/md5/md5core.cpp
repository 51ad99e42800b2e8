/*
 * Computes MD5 over a state of four 32-bit words. Init loads the starting words, Update hands
 * Compress to the shared md:: code, and Final pads, writes the digest and clears the state, so a
 * state needs Init again before reuse. Compress does the arithmetic: it runs 64 steps per 64-byte
 * block and adds the result into the state, which carries the chain from block to block.
 */
#include "crypto/algorithms/md5/md5.h"

namespace tarn::md5 {
namespace {

constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Row is the round, column the step number modulo 4: step 17 is in round 1 with 17 & 3 = 1, so it
// rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline std::uint32_t Rotl(std::uint32_t x, int n)
{
    // n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
    return (x << n) | (x >> (32 - n));
}

template <int R>
inline void Round(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int i)
{
    std::uint32_t f;
    if constexpr (R == 0) {
        // Picks c where b has a 1 bit and d where it has a 0, with one operation fewer than the
        // and/or form.
        f = d ^ (b & (c ^ d));
    } else if constexpr (R == 1) {
        // (b & d) | (c & ~d) as a sum of its two disjoint halves, the one without b (the value
        // made by the step before) added first, so that only one operation waits for b.
        a = b + Rotl(a + x + kT[i] + (c & ~d) + (b & d), kShift[R][i & 3]);
        return;
    } else if constexpr (R == 2) {
        f = b ^ c ^ d;
    } else {
        f = c ^ (b | ~d);
    }
    a = b + Rotl(a + f + x + kT[i], kShift[R][i & 3]);
}

}  // namespace

void Compress(std::uint32_t state[4], const std::uint8_t* p, std::size_t nblocks)
{
    for (; nblocks > 0; --nblocks, p += kBlockLen) {
        std::uint32_t x[16];
        // Words are built byte by byte, low byte first, so host byte order and the alignment of p
        // do not matter: 01 02 03 04 gives 0x04030201.
        for (int i = 0; i < 16; ++i) {
            x[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) | (std::uint32_t(p[4 * i + 2]) << 16) |
                   (std::uint32_t(p[4 * i + 3]) << 24);
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 16
        // The arguments rotate instead of the values. After four steps each variable is back in
        // its own role, so the step count must be a multiple of 4.
        for (int i = 0; i < 16; i += 4) {
            Round<0>(a, b, c, d, x[i], i);
            Round<0>(d, a, b, c, x[i + 1], i + 1);
            Round<0>(c, d, a, b, x[i + 2], i + 2);
            Round<0>(b, c, d, a, x[i + 3], i + 3);
        }
#pragma GCC unroll 16
        for (int i = 16; i < 32; i += 4) {
            // Word order is (5i + 1) mod 16: steps 16 to 19 read words 1, 6, 11 and 0.
            Round<1>(a, b, c, d, x[(5 * i + 1) & 15], i);
            Round<1>(d, a, b, c, x[(5 * (i + 1) + 1) & 15], i + 1);
            Round<1>(c, d, a, b, x[(5 * (i + 2) + 1) & 15], i + 2);
            Round<1>(b, c, d, a, x[(5 * (i + 3) + 1) & 15], i + 3);
        }
#pragma GCC unroll 16
        for (int i = 32; i < 48; i += 4) {
            // Steps 32 to 35 read words 5, 8, 11 and 14.
            Round<2>(a, b, c, d, x[(3 * i + 5) & 15], i);
            Round<2>(d, a, b, c, x[(3 * (i + 1) + 5) & 15], i + 1);
            Round<2>(c, d, a, b, x[(3 * (i + 2) + 5) & 15], i + 2);
            Round<2>(b, c, d, a, x[(3 * (i + 3) + 5) & 15], i + 3);
        }
#pragma GCC unroll 16
        for (int i = 48; i < 64; i += 4) {
            // Steps 48 to 51 read words 0, 7, 14 and 5.
            Round<3>(a, b, c, d, x[(7 * i) & 15], i);
            Round<3>(d, a, b, c, x[(7 * (i + 1)) & 15], i + 1);
            Round<3>(c, d, a, b, x[(7 * (i + 2)) & 15], i + 2);
            Round<3>(b, c, d, a, x[(7 * (i + 3)) & 15], i + 3);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

void Init(State& s)
{
    static constexpr std::uint32_t kInitialValue[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md::Start(s, kInitialValue);
}

void Update(State& s, const void* data, std::size_t len)
{
    md::Absorb<Compress>(s, data, len);
}

void Final(State& s, std::uint8_t out[kDigestLen])
{
    // Padding may run Compress again, so it has to precede Output; the wipe comes last because
    // Output still reads the state.
    md::Pad<Compress, md::Order::kLittleEndian>(s);
    md::Output<md::Order::kLittleEndian>(s, out);
    md::Wipe(s);
}

void Digest(const void* data, std::size_t len, std::uint8_t out[kDigestLen])
{
    State s;
    Init(s);
    Update(s, data, len);
    Final(s, out);
}

}  // namespace tarn::md5
