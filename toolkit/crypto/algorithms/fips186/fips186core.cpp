/*
 * Produces output blocks from XKEY and XSEED and hands them out as a byte stream. Seed gathers up
 * to 32 bytes in work and steps the generator only when more arrive. Generate first takes up
 * waiting seed bytes, then repeats a cycle: UpdateXkey makes a block in current, TestOutput
 * compares it with held, and the bytes are copied out. All state sits in the caller's Generator,
 * which must go through Init first, and nothing here locks it, so calls on one Generator must not
 * overlap.
 */
#include <cstring>

#include "crypto/algorithms/fips186/fips186.h"
#include "crypto/algorithms/sha1/sha1.h"
#include "tn/random.h"
#include "tn/status.h"

namespace tarn::fips186 {
namespace {

constexpr std::uint32_t kTx[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
// The same words as kTx, rotated left by one position.
constexpr std::uint32_t kTk[5] = {0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0, 0x67452301};

// a := a + b (b right-aligned, big-endian) + carryIn, modulo 2^256.
void Add(std::uint8_t a[kXkeyLen], const std::uint8_t* b, std::size_t blen, unsigned carry)
{
    // Runs from the last byte to the first; past the end of b only the carry moves on. A last byte
    // of 0xFF plus 0x01 leaves 0x00 and carries 1. The carry out of byte 0 is dropped, which gives
    // the modulus.
    for (std::size_t i = 0; i < kXkeyLen; ++i) {
        const std::size_t ai = kXkeyLen - 1 - i;
        unsigned sum = a[ai] + carry;
        if (i < blen) sum += b[blen - 1 - i];
        a[ai] = std::uint8_t(sum);
        carry = sum >> 8;
    }
}

int UpdateXkey(Generator& g)
{
    std::uint8_t xval[kXkeyLen];
    for (int half = 0; half < 2; ++half) {
        std::memcpy(xval, g.xkey, kXkeyLen);
        Add(xval, g.xseed, kXkeyLen, 0);
        std::uint8_t* w = g.current + 20 * half;
        G(g.t, xval, kXkeyLen, w);
        // XKEY takes in the full G output plus one, before any reduction modulo q, so the second
        // half starts from a changed XKEY.
        Add(g.xkey, w, 20, 1);
    }
    std::memset(xval, 0, sizeof xval);
    g.readPos = 0;
    g.available = 40;
    if (g.reduce) {
        const int status = g.reduce(g.reduceContext, g.current);
        if (status != 0) return status;
        // The reduced value fills only bytes 0..19. Zeroing the rest keeps the 40-byte copies into
        // held uniform.
        std::memset(g.current + 20, 0, 20);
        g.available = 20;
    }
    return 0;
}

// State 0 stores the first block without output. Without the discard flag, state 1 checks the
// second block against it and state 2 moves on to that second block; state 3 then compares each
// new block with its predecessor.
int TestOutput(Generator& g)
{
    switch (g.testState) {
        case 0:
            std::memcpy(g.held, g.current, 40);
            g.available = 0;
            g.testState = (g.variant & TN_FIPS186_PRNG_DISCARD_FIRST) ? 3 : 1;
            return 0;
        case 1:
            g.testState = 2;
            return std::memcmp(g.current, g.held, g.available) == 0 ? TN_ERROR_RANDOM_OBJECT : 0;
        case 2:
            std::memcpy(g.held, g.current, 40);
            g.testState = 3;
            g.available = g.reduce ? 20 : 40;
            return 0;
        default: {
            const bool same = std::memcmp(g.current, g.held, g.available) == 0;
            std::memcpy(g.held, g.current, 40);
            return same ? TN_ERROR_RANDOM_OBJECT : 0;
        }
    }
}

}  // namespace

void G(const std::uint32_t t[5], const std::uint8_t* input, std::size_t len, std::uint8_t out[20])
{
    sha1::State s;
    sha1::InitWith(s, t);
    sha1::Update(s, input, len);
    sha1::FinalUnpadded(s, out);
}

void Init(Generator& g, const std::uint8_t xkey[kXkeyLen], std::uint32_t variant, ReduceFn reduce, void* context)
{
    std::memset(&g, 0, sizeof g);
    g.variant = variant;
    // Only the low byte selects the table, so 0x32 and 0x832 both use kTk.
    std::memcpy(g.t, (variant & 0xFF) == TN_FIPS186_PRNG_K_GEN ? kTk : kTx, sizeof g.t);
    std::memcpy(g.xkey, xkey, kXkeyLen);
    g.reduce = reduce;
    g.reduceContext = context;
}

int Seed(Generator& g, const std::uint8_t* data, std::size_t len)
{
    if (!data || len == 0) return 0;
    std::size_t take = kXkeyLen - g.waiting < len ? kXkeyLen - g.waiting : len;
    std::memcpy(g.work + g.waiting, data, take);
    g.waiting += std::uint32_t(take);
    // Bytes beyond the first 32 ever received, whether in this call or a later one, mark the
    // generator as reseeded: from then on waiting bytes are padded and stepped, never taken as a
    // first seed, and only the first full 32 bytes are compared with XKEY.
    if (g.seedTotal <= 32) g.seedTotal = g.seedTotal + take > 32 ? 33 : std::uint32_t(g.seedTotal + take);
    data += take;
    len -= take;
    if (take > 0 && g.waiting == kXkeyLen && g.seedTotal == 32 && std::memcmp(g.work, g.xkey, kXkeyLen) == 0) {
        return TN_ERROR_INSUFFICIENT_SEED;  // the seed repeats XKEY
    }
    if (len == 0) return 0;
    g.seedTotal = 33;
    // Each round steps with a full work area, then refills it. Of 70 bytes, two groups of 32 are
    // stepped and the last 6 stay waiting for Generate.
    while (len > 0) {
        std::memcpy(g.xseed, g.work, kXkeyLen);
        g.waiting = 0;
        const int status = UpdateXkey(g);
        g.available = 0;
        if (status != 0) return status;
        take = len < kXkeyLen ? len : kXkeyLen;
        std::memcpy(g.work, data, take);
        g.waiting = std::uint32_t(take);
        data += take;
        len -= take;
    }
    return 0;
}

int Generate(Generator& g, std::uint8_t* out, std::size_t len)
{
    // A seed shortfall does not stop output: the bytes are still written, and this status is
    // returned at the end.
    const int prepared = g.seedTotal < 32 ? TN_ERROR_INSUFFICIENT_SEED : 0;
    if (g.waiting > 0) {
        const std::uint32_t n = g.waiting;
        if (g.seedTotal > 32) {
            // Reseed bytes are right-aligned: 6 waiting bytes follow 26 zeros. A first seed is
            // instead copied to the start of XSEED and takes no step.
            std::memset(g.xseed, 0, kXkeyLen - n);
            std::memcpy(g.xseed + kXkeyLen - n, g.work, n);
            g.waiting = 0;
            const int status = UpdateXkey(g);
            g.available = 0;
            if (status != 0) return status;
        } else {
            std::memcpy(g.xseed, g.work, n);
            g.waiting = 0;
        }
    }
    auto deliver = [&]() {
        // In state 2 the first block, in held, is still being delivered while current already
        // contains the second.
        const std::uint8_t* block = g.testState == 2 ? g.held : g.current;
        const std::size_t n = g.available < len ? g.available : len;
        std::memcpy(out, block + g.readPos, n);
        out += n;
        len -= n;
        g.readPos += std::uint32_t(n);
        g.available -= std::uint32_t(n);
    };
    if (g.available > 0) deliver();
    while (len > 0) {
        // State 2 has an undelivered block in current, and a new step would overwrite it.
        if (g.testState != 2) {
            const int status = UpdateXkey(g);
            if (status != 0) return status;
        }
        const int status = TestOutput(g);
        if (status != 0) return status;
        g.readPos = 0;
        deliver();
    }
    return prepared;
}

void Wipe(Generator& g)
{
    // Volatile writes keep the compiler from dropping the clearing of an object that is not read
    // again.
    volatile std::uint8_t* v = reinterpret_cast<volatile std::uint8_t*>(&g);
    for (std::size_t i = 0; i < sizeof g; ++i) v[i] = 0;
}

}  // namespace tarn::fips186
