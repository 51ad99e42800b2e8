// Test infrastructure of identity-based encryption: parameter sets with their master secrets, the
// key extractor that holds those secrets (the district server reuses it), a reproducible random
// object and a small toolkit environment. Never linked into product code.
#ifndef TESTING_IBE_KRIBETESTING_H
#define TESTING_IBE_KRIBETESTING_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/algorithms/ibe/ibemath.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/random.h"
#include "tn/time.h"

namespace kribetesting {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(std::string_view hex);
std::string ToHex(const Bytes& bytes);

// A Boneh-Franklin parameter set: p, q, compressed P and Ppub (hex), and the master secret s.
struct BfParams {
    std::string p, q, P, Ppub, s;
};
// A Boneh-Boyen set: P1 = alpha P, P2 = beta P, P3 = gamma P.
struct BbParams {
    std::string p, q, P, P1, P2, P3, alpha, beta, gamma;
};

// Fixed sets: a toy curve (q of 32 bits, p of 96 bits) for fast unit tests, and realistic sets
// (q of 160 bits, p of 512 bits).
const BfParams& ToyBf();
const BbParams& ToyBb();
const BfParams& RealBf();
const BbParams& RealBb();

// Owns a library context (with a default MP-integer context) for one test or tool.
class Env {
public:
    Env();
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    TnLibCtx* lib() const { return lib_; }
    TnMpIntCtx* mp() const { return mp_; }
    bool ok() const { return lib_ && mp_; }

private:
    TnLibCtx* lib_ = nullptr;
    TnMpIntCtx* mp_ = nullptr;
};

// A FIPS 186 generator started from a fixed 32-byte seed derived from `seed`, so that
// ciphertexts made with it are reproducible. Destroy with TnDestroyRandomObject.
TnRandomObject* MakeFixedRandom(TnLibCtx* lib, uint32_t seed);

// Parameter generation: q = 2^(qbits-1) + s 2^b + c0 prime, p = c q - 1 prime with p = 11 mod 12
// of pbits bits, a generator P of the order-q group and secrets drawn from random. Uses OpenSSL's
// primality test (test code only).
BfParams GenerateBf(const Env& env, int qbits, int pbits, TnRandomObject* random);
BbParams GenerateBb(const Env& env, int qbits, int pbits, TnRandomObject* random);

// Contexts from a set (null on failure; free with bfFree / bb1Free).
bf_ctx* ImportBf(const Env& env, const BfParams& params);
bb1_ctx* ImportBb(const Env& env, const BbParams& params);

// The key extractor: holds the master secrets of a set.
struct BfPrivateKey {
    Bytes compressed;  // 2 or 3, then x
    Bytes x, y;        // bytes(p) each
};
struct BbPrivateKey {
    BfPrivateKey d0, d1;
    Bytes ys;  // y(D0) || y(D1), as decryption takes it
};
class KeyExtractor {
public:
    KeyExtractor(const Env& env, const BfParams& bf);
    KeyExtractor(const Env& env, const BbParams& bb);
    ~KeyExtractor();
    KeyExtractor(const KeyExtractor&) = delete;
    KeyExtractor& operator=(const KeyExtractor&) = delete;
    bool ok() const { return bf_ || bb_; }
    const bf_ctx* bf() const { return bf_; }
    const bb1_ctx* bb() const { return bb_; }
    // BF: d = s Q_id. Status of the math library.
    int ExtractBf(const Bytes& identity, BfPrivateKey* out) const;
    // BB1: D0 = (alpha beta + r (hid alpha + gamma)) P, D1 = r P with r drawn from random.
    int ExtractBb(const Bytes& identity, TnRandomObject* random, BbPrivateKey* out) const;

private:
    const Env& env_;
    BfParams bfParams_;
    BbParams bbParams_;
    bf_ctx* bf_ = nullptr;
    bb1_ctx* bb_ = nullptr;
};

// The version-2 encoding of an e-mail identity for the key period holding `time`, in a district
// named qualifiedName that offers the toy Boneh-Franklin set: made offline, without a key server.
// Empty on failure.
std::string EncodeToyEmailIdentity(TnLibCtx* lib, const std::string& address, const TnTime& time,
                                   const std::string& qualifiedName);

}  // namespace kribetesting

#endif  // TESTING_IBE_KRIBETESTING_H
