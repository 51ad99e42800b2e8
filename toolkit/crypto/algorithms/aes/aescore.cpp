/*
 * Computes AES in portable C++ from lookup tables built at compile time and picks, on each call,
 * between that code and the instruction-based functions declared below. A Schedule has to be
 * filled by SetEncryptKey or SetDecryptKey first, and its direction has to match the operation it
 * is passed to. Both setters store the round keys twice, as words for the portable rounds and as
 * bytes for the instructions, so one schedule serves either path. CBC keeps its chain in the
 * caller's iv, so a long message can be split over several calls.
 */
#include <array>
#include <cstring>

#include "crypto/algorithms/aes/aes.h"
#include "crypto/algorithms/block/cpufeatures.h"

namespace tarn::aes {

// Instruction-based block functions (aesni.cpp).
void NiEncryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
void NiDecryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks);
void NiCbcEncrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                  std::size_t nblocks);
void NiCbcDecrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                  std::size_t nblocks);
void NiCbcEncryptAlongside(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                           std::size_t nblocks, BlockJob& job);

namespace {

constexpr std::uint8_t Xtime(std::uint8_t x)
{
    // Doubling in GF(2^8): a bit shifted out of the top is folded back with 0x1b. 0x57 gives 0xae,
    // and 0xae gives 0x15c ^ 0x1b, cut to 0x47.
    return std::uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication with XOR as the addition. Mul(0x57, 3) takes 0x57, doubles it to
// 0xae and XORs the two to 0xf9.
constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return r;
}

// The te and td entries merge the S-box lookup with the column mix, so a round needs only lookups
// and XORs. Tables 1 to 3 are table 0 rotated right by 8, 16 and 24 bits, one for each byte
// position.
struct Tables {
    std::array<std::uint8_t, 256> sbox{};
    std::array<std::uint8_t, 256> inv{};
    std::array<std::uint32_t, 256> te[4]{};
    std::array<std::uint32_t, 256> td[4]{};
};

constexpr std::uint32_t Ror(std::uint32_t x, int n)
{
    // A shift by 32 would be undefined, and MakeTables does pass n == 0.
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

constexpr Tables MakeTables()
{
    Tables t;
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse as x^254, then the affine map of FIPS-197 5.1.1.
        std::uint8_t inv = 0;
        // Zero has no inverse and keeps inv = 0, which makes sbox[0] equal to 0x63.
        if (x != 0) {
            std::uint8_t r = 1, b = std::uint8_t(x);
            int e = 254;
            // Square-and-multiply: 254 is 11111110 in binary, so r collects x^2, x^4 and so on up
            // to x^128. As x^255 is 1 for nonzero x, the product x^254 is the inverse.
            while (e) {
                if (e & 1) r = Mul(r, b);
                b = Mul(b, b);
                e >>= 1;
            }
            inv = r;
        }
        std::uint8_t s = inv;
        // XORs in inv rotated left by 1 to 4 bits. For x = 1 the result is 0x1f, and the 0x63
        // below turns it into 0x7c.
        for (int i = 1; i <= 4; ++i) s ^= std::uint8_t((inv << i) | (inv >> (8 - i)));
        s ^= 0x63;
        t.sbox[x] = s;
        t.inv[s] = std::uint8_t(x);
    }
    // Needs a second pass because td reads t.inv, which is complete only once the first loop has
    // visited every x.
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = t.sbox[x];
        // For x = 0, s is 0x63 and e is 0xc66363a5, so te[1][0] becomes 0xa5c66363.
        const std::uint32_t e =
            (std::uint32_t(Mul(s, 2)) << 24) | (std::uint32_t(s) << 16) | (std::uint32_t(s) << 8) | Mul(s, 3);
        const std::uint8_t v = t.inv[x];
        const std::uint32_t d = (std::uint32_t(Mul(v, 14)) << 24) | (std::uint32_t(Mul(v, 9)) << 16) |
                                (std::uint32_t(Mul(v, 13)) << 8) | Mul(v, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][x] = Ror(e, 8 * k);
            t.td[k][x] = Ror(d, 8 * k);
        }
    }
    return t;
}

constexpr Tables kT = MakeTables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xed && kT.inv[0x63] == 0x00);

inline std::uint32_t Load32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void Store32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

inline std::uint32_t SubWord(std::uint32_t w)
{
    return (std::uint32_t(kT.sbox[w >> 24]) << 24) | (std::uint32_t(kT.sbox[(w >> 16) & 0xff]) << 16) |
           (std::uint32_t(kT.sbox[(w >> 8) & 0xff]) << 8) | kT.sbox[w & 0xff];
}

// InvMixColumns of one column word: Td applied to the S-box output undoes the inverse S-box.
inline std::uint32_t InvMixColumn(std::uint32_t w)
{
    return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 0xff]] ^ kT.td[2][kT.sbox[(w >> 8) & 0xff]] ^
           kT.td[3][kT.sbox[w & 0xff]];
}

void Expand(Schedule& s, const std::uint8_t* key, std::size_t len)
{
    const int nk = int(len / 4);
    // Key words of 4, 6 or 8 give 10, 12 or 14 rounds and 44, 52 or 60 schedule words; the largest
    // case fills rk exactly.
    s.rounds = nk + 6;
    const int total = 4 * (s.rounds + 1);
    for (int i = 0; i < nk; ++i) s.rk[i] = Load32(key + 4 * i);
    std::uint32_t rcon = 0x01;
    for (int i = nk; i < total; ++i) {
        std::uint32_t t = s.rk[i - 1];
        if (i % nk == 0) {
            t = SubWord((t << 8) | (t >> 24)) ^ (rcon << 24);
            // Doubling in the field matters for 128-bit keys, whose ten steps run past 0x80 to
            // 0x1b and 0x36.
            rcon = Xtime(std::uint8_t(rcon));
        } else if (nk > 6 && i % nk == 4) {
            // Reached only with 256-bit keys, halfway through each group of eight words, for
            // example at i = 12.
            t = SubWord(t);
        }
        s.rk[i] = s.rk[i - nk] ^ t;
    }
}

// Must run after the words are final, since the instruction path reads only rkb.
void FillBytes(Schedule& s)
{
    for (int i = 0; i < 4 * (s.rounds + 1); ++i) Store32(s.rkb + 4 * i, s.rk[i]);
}

void EncryptBlock(const Schedule& s, const std::uint8_t* in, std::uint8_t* out)
{
    const std::uint32_t* rk = s.rk;
    std::uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1];
    std::uint32_t s2 = Load32(in + 8) ^ rk[2], s3 = Load32(in + 12) ^ rk[3];
    for (int r = 1; r < s.rounds; ++r) {
        rk += 4;
        // Taking each byte from a different column performs ShiftRows. The results go to t0 to t3
        // first because every new column still needs all four old ones.
        const std::uint32_t t0 =
            kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xff] ^ kT.te[2][(s2 >> 8) & 0xff] ^ kT.te[3][s3 & 0xff] ^ rk[0];
        const std::uint32_t t1 =
            kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xff] ^ kT.te[2][(s3 >> 8) & 0xff] ^ kT.te[3][s0 & 0xff] ^ rk[1];
        const std::uint32_t t2 =
            kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xff] ^ kT.te[2][(s0 >> 8) & 0xff] ^ kT.te[3][s1 & 0xff] ^ rk[2];
        const std::uint32_t t3 =
            kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xff] ^ kT.te[2][(s1 >> 8) & 0xff] ^ kT.te[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses the plain S-box instead of te.
    auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
        return ((std::uint32_t(kT.sbox[a >> 24]) << 24) | (std::uint32_t(kT.sbox[(b >> 16) & 0xff]) << 16) |
                (std::uint32_t(kT.sbox[(c >> 8) & 0xff]) << 8) | kT.sbox[d & 0xff]) ^
               k;
    };
    // All input was loaded before this first store, so in and out may be the same block;
    // CbcEncrypt relies on that.
    Store32(out, last(s0, s1, s2, s3, rk[0]));
    Store32(out + 4, last(s1, s2, s3, s0, rk[1]));
    Store32(out + 8, last(s2, s3, s0, s1, rk[2]));
    Store32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Mirrors EncryptBlock with the rows shifted the other way. Because td includes InvMixColumns, the
// inner round keys must have been through it too, as SetDecryptKey arranges.
void DecryptBlock(const Schedule& s, const std::uint8_t* in, std::uint8_t* out)
{
    const std::uint32_t* rk = s.rk;
    std::uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1];
    std::uint32_t s2 = Load32(in + 8) ^ rk[2], s3 = Load32(in + 12) ^ rk[3];
    for (int r = 1; r < s.rounds; ++r) {
        rk += 4;
        const std::uint32_t t0 =
            kT.td[0][s0 >> 24] ^ kT.td[1][(s3 >> 16) & 0xff] ^ kT.td[2][(s2 >> 8) & 0xff] ^ kT.td[3][s1 & 0xff] ^ rk[0];
        const std::uint32_t t1 =
            kT.td[0][s1 >> 24] ^ kT.td[1][(s0 >> 16) & 0xff] ^ kT.td[2][(s3 >> 8) & 0xff] ^ kT.td[3][s2 & 0xff] ^ rk[1];
        const std::uint32_t t2 =
            kT.td[0][s2 >> 24] ^ kT.td[1][(s1 >> 16) & 0xff] ^ kT.td[2][(s0 >> 8) & 0xff] ^ kT.td[3][s3 & 0xff] ^ rk[2];
        const std::uint32_t t3 =
            kT.td[0][s3 >> 24] ^ kT.td[1][(s2 >> 16) & 0xff] ^ kT.td[2][(s1 >> 8) & 0xff] ^ kT.td[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
        return ((std::uint32_t(kT.inv[a >> 24]) << 24) | (std::uint32_t(kT.inv[(b >> 16) & 0xff]) << 16) |
                (std::uint32_t(kT.inv[(c >> 8) & 0xff]) << 8) | kT.inv[d & 0xff]) ^
               k;
    };
    Store32(out, last(s0, s3, s2, s1, rk[0]));
    Store32(out + 4, last(s1, s0, s3, s2, rk[1]));
    Store32(out + 8, last(s2, s1, s0, s3, rk[2]));
    Store32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

}  // namespace

bool ValidKeyLength(std::size_t len)
{
    return len == 16 || len == 24 || len == 32;
}

bool SetEncryptKey(Schedule& s, const std::uint8_t* key, std::size_t len)
{
    if (key == nullptr || !ValidKeyLength(len)) return false;
    Expand(s, key, len);
    s.decrypt = false;
    FillBytes(s);
    return true;
}

bool SetDecryptKey(Schedule& s, const std::uint8_t* key, std::size_t len)
{
    if (key == nullptr || !ValidKeyLength(len)) return false;
    Schedule e;
    Expand(e, key, len);
    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on all but the outer two.
    s.rounds = e.rounds;
    const int n = e.rounds;
    for (int r = 0; r <= n; ++r) {
        for (int c = 0; c < 4; ++c) {
            // With 10 rounds, r = 0 takes words 40 to 43 and r = 10 takes words 0 to 3.
            const std::uint32_t w = e.rk[4 * (n - r) + c];
            s.rk[4 * r + c] = (r == 0 || r == n) ? w : InvMixColumn(w);
        }
    }
    s.decrypt = true;
    FillBytes(s);
    // The first words of e are the raw key, so it is cleared before the stack frame goes away.
    Wipe(e);
    return true;
}

void Wipe(Schedule& s)
{
    // Writing through volatile keeps the compiler from dropping stores to an object that is about
    // to die. The round count is zeroed as well, so a wiped schedule must be keyed again before
    // use.
    volatile std::uint8_t* v = reinterpret_cast<volatile std::uint8_t*>(&s);
    for (std::size_t i = 0; i < sizeof s; ++i) v[i] = 0;
}

void EncryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    if (UseAesNi()) return NiEncryptBlocks(s, in, out, nblocks);
    for (std::size_t i = 0; i < nblocks; ++i) EncryptBlock(s, in + 16 * i, out + 16 * i);
}

void DecryptBlocks(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    if (UseAesNi()) return NiDecryptBlocks(s, in, out, nblocks);
    for (std::size_t i = 0; i < nblocks; ++i) DecryptBlock(s, in + 16 * i, out + 16 * i);
}

void CbcEncrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    if (UseAesNi()) return NiCbcEncrypt(s, iv, in, out, nblocks);
    for (std::size_t i = 0; i < nblocks; ++i) {
        // iv is both chain and work buffer: after the encryption it holds the ciphertext that the
        // next block is XORed with.
        for (int j = 0; j < 16; ++j) iv[j] ^= in[16 * i + j];
        EncryptBlock(s, iv, iv);
        std::memcpy(out + 16 * i, iv, 16);
    }
}

void CbcEncryptAlongside(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                         std::size_t nblocks, BlockJob& job)
{
    if (UseAesNi()) return NiCbcEncryptAlongside(s, iv, in, out, nblocks, job);
    // The job's count stays as it was, so the caller must still compress those blocks itself.
    CbcEncrypt(s, iv, in, out, nblocks);
}

void CbcDecrypt(const Schedule& s, std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks)
{
    if (UseAesNi()) return NiCbcDecrypt(s, iv, in, out, nblocks);
    std::uint8_t c[16], p[16];
    for (std::size_t i = 0; i < nblocks; ++i) {
        // Keep the ciphertext block before writing: out may be the same buffer as in.
        std::memcpy(c, in + 16 * i, 16);
        DecryptBlock(s, c, p);
        for (int j = 0; j < 16; ++j) out[16 * i + j] = p[j] ^ iv[j];
        // The chain comes from the saved copy, because in may already hold plaintext here.
        std::memcpy(iv, c, 16);
    }
    std::memset(p, 0, sizeof p);
}

}  // namespace tarn::aes
