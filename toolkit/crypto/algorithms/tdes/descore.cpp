/*
 * Implements DES and three-key triple DES on 64-bit integers with lookup tables. Blocks are loaded
 * big-endian, so bit 1 of the standard's numbering is the top bit throughout. The large tables are
 * derived from the small ones on first use and are then shared read-only by all calls. A key
 * schedule must be built before any block is processed; one schedule serves both directions, since
 * decryption only reads its round keys backwards. The triple functions pass each block through
 * three such runs, and the CBC ones carry the chaining block from call to call in iv.
 */
#include <array>
#include <cstring>

#include "crypto/algorithms/tdes/des.h"

namespace tarn::des {
namespace {

// Tables of FIPS 46-3, bit 1 being the most significant bit.
constexpr std::uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Entry i names the source bit of output bit i + 1, as in the other permutation tables here.
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16, up to 64 do not appear, so the parity bit of each key byte has no effect on the
// schedule.
constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                   35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                   46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Positions count through the joined 56 bits: the first 24 entries draw on C (1 to 28), the last
// 24 on D (29 to 56).
constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both halves are back at their starting position after round 16.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Each row must hold 0 to 15 once, which sets all 16 bits of seen. A mistyped entry that
// duplicates another stops the build, but two entries swapped within a row would pass.
constexpr bool RowsArePermutations()
{
    for (const auto& box : kS) {
        for (int row = 0; row < 4; ++row) {
            unsigned seen = 0;
            for (int c = 0; c < 16; ++c) seen |= 1u << box[16 * row + c];
            if (seen != 0xFFFF) return false;
        }
    }
    return true;
}
static_assert(RowsArePermutations());

struct Tables {
    // S-box i followed by the P permutation, indexed by the 6-bit group (b1..b6, b1 most significant).
    std::array<std::uint32_t, 64> sp[8]{};
    // Initial and final permutation, one table per input byte.
    std::array<std::uint64_t, 256> ip[8]{};
    std::array<std::uint64_t, 256> fp[8]{};
};

// n must be 1 to 64; 0 would shift by the full width, which is undefined.
constexpr std::uint64_t Bit64(int n)
{
    return std::uint64_t(1) << (64 - n);
}  // n is 1-based

constexpr Tables MakeTables()
{
    Tables t;
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            // The outer two bits pick the row and the middle four the column. For v = 27 (011011)
            // that is row 1, column 13, and the first box gives 5.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            const std::uint32_t s = kS[box][16 * row + col];
            const std::uint32_t placed = s << (28 - 4 * box);  // S-box output bits 4box+1 .. 4box+4
            std::uint32_t out = 0;
            for (int i = 0; i < 32; ++i) {
                // Output bit i + 1 copies bit kP[i]: with i = 0, bit 16 of placed moves to the top
                // bit.
                if (placed & (1u << (32 - kP[i]))) out |= 1u << (31 - i);
            }
            t.sp[box][v] = out;
        }
    }
    std::uint8_t fp[64] = {};
    // Inverts the initial permutation: kIP[0] is 58, so fp[57] becomes 1.
    for (int i = 0; i < 64; ++i) fp[kIP[i] - 1] = std::uint8_t(i + 1);
    for (int byte = 0; byte < 8; ++byte) {
        for (int v = 0; v < 256; ++v) {
            // A permutation moves each bit independently, so the result for a block is the OR of
            // the results for its bytes taken alone.
            const std::uint64_t in = std::uint64_t(v) << (56 - 8 * byte);
            std::uint64_t a = 0, b = 0;
            for (int i = 0; i < 64; ++i) {
                if (in & Bit64(kIP[i])) a |= Bit64(i + 1);
                if (in & Bit64(fp[i])) b |= Bit64(i + 1);
            }
            t.ip[byte][v] = a;
            t.fp[byte][v] = b;
        }
    }
    return t;
}

// The static is built by the first caller, and the language makes concurrent first callers wait
// for it. Loops over blocks fetch the reference once beforehand, which spares them the
// initialization check per block.
const Tables& T()
{
    static const Tables t = MakeTables();
    return t;
}

inline std::uint64_t Permute(const std::array<std::uint64_t, 256>* tab, std::uint64_t x)
{
    std::uint64_t r = 0;
    for (int byte = 0; byte < 8; ++byte) r |= tab[byte][(x >> (56 - 8 * byte)) & 0xff];
    return r;
}

// Takes n from 0 to 31; zero is handled apart because a shift by 32 is undefined.
inline std::uint32_t Rotl(std::uint32_t x, int n)
{
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Does expansion, key mixing, S-boxes and P in eight lookups. For i = 0 the rotation by 31 brings
// bit 32 to the top, so the group is bits 32, 1, 2, 3, 4, 5. Each table entry is already permuted
// and occupies its own four output bits, so OR is enough to combine them.
inline std::uint32_t F(const Tables& t, std::uint32_t r, const std::uint8_t* k)
{
    std::uint32_t out = 0;
    for (int i = 0; i < 8; ++i) {
        // Expansion group i is bits 4i .. 4i+5 of R (1-based, bit 0 standing for bit 32).
        const std::uint32_t group = Rotl(r, (4 * i + 31) % 32) >> 26;
        // Both operands are six bits wide, which keeps the index below 64.
        out |= t.sp[i][group ^ k[i]];
    }
    return out;
}

inline std::uint64_t Load64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
inline void Store64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = std::uint8_t(v);
        v >>= 8;
    }
}

template <bool kDecrypt>
inline std::uint64_t Crypt(const Tables& t, const KeySchedule& ks, std::uint64_t block)
{
    const std::uint64_t x = Permute(t.ip, block);
    std::uint32_t l = std::uint32_t(x >> 32), r = std::uint32_t(x);
    for (int round = 0; round < 16; ++round) {
        // Must be computed before l and r are overwritten, as it needs both old halves.
        const std::uint32_t next = l ^ F(t, r, ks.k[kDecrypt ? 15 - round : round]);
        l = r;
        r = next;
    }
    // The halves are joined with r first, undoing the swap of the last round. This is what lets
    // the same loop decrypt when the round keys are reversed.
    return Permute(t.fp, (std::uint64_t(r) << 32) | l);
}

}  // namespace

void TarnDesKeySchedule(const std::uint8_t key[8], KeySchedule& ks)
{
    const std::uint64_t k = Load64(key);
    std::uint64_t cd = 0;  // 56 bits, C in the upper 28
    for (int i = 0; i < 56; ++i) {
        if (k & Bit64(kPC1[i])) cd |= std::uint64_t(1) << (55 - i);
    }
    std::uint32_t c = std::uint32_t(cd >> 28) & 0x0FFFFFFF, d = std::uint32_t(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        // The rotation is within 28 bits: the mask drops what moved past the top after the right
        // shift has brought it round. Rotations accumulate from round to round.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        const std::uint64_t both = (std::uint64_t(c) << 28) | d;
        std::uint64_t sub = 0;  // 48 bits
        for (int i = 0; i < 48; ++i) {
            if (both & (std::uint64_t(1) << (56 - kPC2[i]))) sub |= std::uint64_t(1) << (47 - i);
        }
        // Group 0 is the top six bits (shift 42) and group 7 the lowest (shift 0), the order in
        // which F uses them.
        for (int g = 0; g < 8; ++g) ks.k[round][g] = std::uint8_t((sub >> (42 - 6 * g)) & 0x3F);
    }
}

void TarnDesEncryptBlock(const KeySchedule& ks, const std::uint8_t in[8], std::uint8_t out[8])
{
    Store64(out, Crypt<false>(T(), ks, Load64(in)));
}

void TarnDesDecryptBlock(const KeySchedule& ks, const std::uint8_t in[8], std::uint8_t out[8])
{
    Store64(out, Crypt<true>(T(), ks, Load64(in)));
}

// For example 0x00 becomes 0x01, 0x03 becomes 0x02 and 0xFF becomes 0xFE.
void TarnDesSetOddParity(std::uint8_t* bytes, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t high = bytes[i] & 0xFE;
        const int ones = __builtin_popcount(high);
        bytes[i] = std::uint8_t(high | ((ones & 1) ? 0 : 1));
    }
}

void SetTripleKey(TripleKey& t, const std::uint8_t key[24])
{
    for (int i = 0; i < 3; ++i) TarnDesKeySchedule(key + 8 * i, t.ks[i]);
}

namespace {

// With three equal keys the first two steps cancel and the result is single DES.
inline std::uint64_t EdeEncrypt(const Tables& tab, const TripleKey& t, std::uint64_t b)
{
    return Crypt<false>(tab, t.ks[2], Crypt<true>(tab, t.ks[1], Crypt<false>(tab, t.ks[0], b)));
}
// Undoes EdeEncrypt by taking the keys in reverse order with each direction flipped.
inline std::uint64_t EdeDecrypt(const Tables& tab, const TripleKey& t, std::uint64_t b)
{
    return Crypt<true>(tab, t.ks[0], Crypt<false>(tab, t.ks[1], Crypt<true>(tab, t.ks[2], b)));
}

}  // namespace

void TripleEncryptBlocks(const TripleKey& t, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    const Tables& tab = T();
    for (std::size_t i = 0; i < nblocks; ++i) Store64(out + 8 * i, EdeEncrypt(tab, t, Load64(in + 8 * i)));
}

void TripleDecryptBlocks(const TripleKey& t, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    const Tables& tab = T();
    for (std::size_t i = 0; i < nblocks; ++i) Store64(out + 8 * i, EdeDecrypt(tab, t, Load64(in + 8 * i)));
}

void TripleCbcEncrypt(const TripleKey& t, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t nblocks)
{
    const Tables& tab = T();
    std::uint64_t c = Load64(iv);
    for (std::size_t i = 0; i < nblocks; ++i) {
        c = EdeEncrypt(tab, t, c ^ Load64(in + 8 * i));
        Store64(out + 8 * i, c);
    }
    // Leaves the last ciphertext block in iv so that a following call continues the chain; with
    // nblocks 0 the iv keeps its value.
    Store64(iv, c);
}

void TripleCbcDecrypt(const TripleKey& t, std::uint8_t iv[8], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t nblocks)
{
    const Tables& tab = T();
    std::uint64_t prev = Load64(iv);
    for (std::size_t i = 0; i < nblocks; ++i) {
        // The ciphertext is held in c before the store, because in-place use overwrites it while
        // the next block still needs it.
        const std::uint64_t c = Load64(in + 8 * i);
        Store64(out + 8 * i, EdeDecrypt(tab, t, c) ^ prev);
        prev = c;
    }
    Store64(iv, prev);
}

}  // namespace tarn::des
