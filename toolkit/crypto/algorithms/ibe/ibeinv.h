// Inversion modulo the curve's p by the divsteps of Bernstein and Yang ("Fast constant-time gcd
// computation and modular inversion", TCHES 2019), in a constant-time form for secrets and a
// variable-time form for public values. Included by the field code only.
//
// One divstep maps (delta, f, g), f odd, to
//     (1 - delta, g, (g - f) / 2)   when delta > 0 and g is odd,
//     (1 + delta, f, (g + f) / 2)   when g is odd otherwise,
//     (1 + delta, f, g / 2)         when g is even.
// Starting from (1, p, x), g reaches 0 and f ends at +-gcd(p, x) = +-1. The steps depend only on the
// low bits of f and g, so they run in batches of 62 on one machine word, recording a 2x2 matrix
// whose entries (at most 2^62 in size) are then applied to the full numbers. Beside f and g run d
// and e with f = d y and g = e y (mod p) for a fixed y: the same matrix, divided by 2^62 modulo p.
// With d = 0 and e = R^2 at the start, y = x / R^2, so at the end d = +-R^2 / x: for x = aR the
// Montgomery form of 1 / a, with no product left to do. Zero gives g = 0 from the start and d = 0.
//
// The full numbers are held in signed 62-bit limbs: every limb but the top one in [0, 2^62), the
// top one signed. N + 1 of them hold anything of 64 N + 2 bits (for the limb counts used here).
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "crypto/algorithms/ibe/ibefast.h"

namespace ibefast {

namespace divsteps {

using S64 = std::int64_t;
using U64 = std::uint64_t;
using S128 = __int128;

constexpr U64 kMask62 = (U64(1) << 62) - 1;
static_assert(62 * (kMaxLimbs + 1) >= 64 * kMaxLimbs + 2, "N + 1 signed 62-bit limbs must hold 64 N + 2 bits");

template <int N>
constexpr int kLimbs62 = N + 1;

// Divsteps that always bring g to 0 for f, g below 2^d (f^2 + 4 g^2 <= 5 2^(2d)): Theorem 11.2 of
// the paper gives floor((49 d + 80) / 17) for d < 46 and floor((49 d + 57) / 17) from 46 on; the
// larger of the two serves every d. Once g is 0 further steps leave f, d and e as they are, so
// rounding up to whole batches costs nothing but time. p < 2^(64 N) fixes d = 64 N for all curves
// of one limb count: 24 batches for a 512-bit p.
template <int N>
constexpr int kBatches = ((49 * 64 * N + 80) / 17 + 61) / 62;

// The matrix of a batch: 2^62 (f', g') = (u f + v g, q f + r g), with |u| + |v| <= 2^62 and
// |q| + |r| <= 2^62.
struct Matrix {
    S64 u, v, q, r;
};

// 64 N-bit unsigned limbs to N + 1 signed 62-bit limbs (all positive).
template <int N>
inline void toLimbs62(S64* out, const Limb* a)
{
    for (int i = 0; i < kLimbs62<N>; ++i) {
        const int bit = 62 * i, w = bit / 64, s = bit % 64;
        U64 v = w < N ? a[w] >> s : 0;
        if (s > 2 && w + 1 < N) v |= a[w + 1] << (64 - s);
        out[i] = static_cast<S64>(v & kMask62);
    }
}

// Back to 64-bit limbs, for a value in [0, 2^(64 N)) in normal form.
template <int N>
inline void fromLimbs62(Limb* out, const S64* a)
{
    for (int w = 0; w < N; ++w) {
        const int bit = 64 * w, i = bit / 62, s = bit % 62;
        U64 v = static_cast<U64>(a[i]) >> s;
        if (i + 1 < kLimbs62<N>) v |= static_cast<U64>(a[i + 1]) << (62 - s);
        out[w] = v;
    }
}

// 62 divsteps on the low 62 bits of f and g, without a branch or a data-dependent loop: every
// case is computed and the right one kept by masks. f and g are shifted in place (g right, which
// leaves garbage only in bits no later step of the batch reads); u and v double instead, so that
// the matrix comes out scaled by 2^62.
inline Matrix batchConstTime(S64& delta, U64 f, U64 g)
{
    U64 u = 1, v = 0, q = 0, r = 1;
    // -delta, whose sign bit is the test: a shorter chain of dependent operations than delta's.
    U64 z = 0 - static_cast<U64>(delta);
    for (int i = 0; i < 62; ++i) {
        const U64 pos = static_cast<U64>(static_cast<S64>(z) >> 63);  // all ones when delta > 0
        const U64 odd = 0 - (g & 1);
        // g odd: g + f, or g - f when delta > 0.
        g += ((f ^ pos) - pos) & odd;
        q += ((u ^ pos) - pos) & odd;
        r += ((v ^ pos) - pos) & odd;
        // Both: f takes the old g, which is f + (g - f), and delta changes sign.
        const U64 swap = pos & odd;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        z = (z ^ swap) + ~swap;  // -(1 - delta) = ~z on a swap, else -(delta + 1) = z - 1
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    delta = static_cast<S64>(0 - z);
    return {static_cast<S64>(u), static_cast<S64>(v), static_cast<S64>(q), static_cast<S64>(r)};
}

// The same 62 divsteps, in as few machine steps as the values allow: runs of even g at once by a
// count of trailing zeros, and up to six odd-or-even steps without a swap at once by adding the
// multiple of f that clears g's low bits. For public values only. eta is -delta.
inline Matrix batchVarTime(S64& eta, U64 f, U64 g)
{
    U64 u = 1, v = 0, q = 0, r = 1;
    int left = 62;
    for (;;) {
        const int zeros = __builtin_ctzll(g | (~U64(0) << left));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        left -= zeros;
        if (left == 0) break;
        // g is odd. With delta > 0, (f, g) becomes (g, -f) and delta -delta: the step then adds f.
        if (eta < 0) {
            eta = -eta;
            const U64 f0 = f, u0 = u, v0 = v;
            f = g;
            g = 0 - f0;
            u = q;
            q = 0 - u0;
            v = r;
            r = 0 - v0;
        }
        // The next eta + 1 steps swap nothing: together they add w f, w = -g / f mod 2^limit, and
        // the shifts are left to the count of zeros above. f (2 - f^2) is 1 / f modulo 2^6.
        const int limit = static_cast<int>(eta + 1 < left ? eta + 1 : left);
        const U64 m = (~U64(0) >> (64 - limit)) & 63u;
        const U64 w = (f * g * (f * f - 2)) & m;
        g += f * w;
        q += u * w;
        r += v * w;
    }
    return {static_cast<S64>(u), static_cast<S64>(v), static_cast<S64>(q), static_cast<S64>(r)};
}

// (f, g) = M (f, g) / 2^62 over the first len limbs (the division is exact).
template <int L>
inline void applyFg(S64* f, S64* g, const Matrix& t, int len = L)
{
    S128 cf = S128(t.u) * f[0] + S128(t.v) * g[0];
    S128 cg = S128(t.q) * f[0] + S128(t.r) * g[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < len; ++i) {
        cf += S128(t.u) * f[i] + S128(t.v) * g[i];
        cg += S128(t.q) * f[i] + S128(t.r) * g[i];
        f[i - 1] = static_cast<S64>(static_cast<U64>(cf) & kMask62);
        g[i - 1] = static_cast<S64>(static_cast<U64>(cg) & kMask62);
        cf >>= 62;
        cg >>= 62;
    }
    f[len - 1] = static_cast<S64>(cf);
    g[len - 1] = static_cast<S64>(cg);
}

// (d, e) = M (d, e) / 2^62 mod p, for d and e in (-2p, p) and back in that range. A negative d
// counts as d + p (adding u p and q p), which brings u d + v e within 2^62 p in size; then the
// multiple of p in [0, 2^62) that clears the low 62 bits is taken off, so the quotient by 2^62 is
// above -2p and below p.
template <int L>
inline void applyDe(const Curve& c, S64* d, S64* e, const Matrix& t)
{
    const S64 sd = d[L - 1] >> 63, se = e[L - 1] >> 63;
    S64 md = (t.u & sd) + (t.v & se);
    S64 me = (t.q & sd) + (t.r & se);
    S128 cd = S128(t.u) * d[0] + S128(t.v) * e[0];
    S128 ce = S128(t.q) * d[0] + S128(t.r) * e[0];
    md -= static_cast<S64>((c.pinv62 * static_cast<U64>(cd) + static_cast<U64>(md)) & kMask62);
    me -= static_cast<S64>((c.pinv62 * static_cast<U64>(ce) + static_cast<U64>(me)) & kMask62);
    cd += S128(c.p62[0]) * md;
    ce += S128(c.p62[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < L; ++i) {
        cd += S128(t.u) * d[i] + S128(t.v) * e[i] + S128(c.p62[i]) * md;
        ce += S128(t.q) * d[i] + S128(t.r) * e[i] + S128(c.p62[i]) * me;
        d[i - 1] = static_cast<S64>(static_cast<U64>(cd) & kMask62);
        e[i - 1] = static_cast<S64>(static_cast<U64>(ce) & kMask62);
        cd >>= 62;
        ce >>= 62;
    }
    d[L - 1] = static_cast<S64>(cd);
    e[L - 1] = static_cast<S64>(ce);
}

// d in (-2p, p) times the sign of f (negative where neg is all ones), into [0, p); by masks.
template <int L>
inline void normalize(const Curve& c, S64* d, S64 neg)
{
    auto addP = [&](S64 mask) {
        S64 carry = 0;
        for (int i = 0; i < L - 1; ++i) {
            const S64 x = d[i] + (c.p62[i] & mask) + carry;
            d[i] = static_cast<S64>(static_cast<U64>(x) & kMask62);
            carry = x >> 62;
        }
        d[L - 1] += (c.p62[L - 1] & mask) + carry;
    };
    addP(d[L - 1] >> 63);  // (-p, p)
    S64 carry = 0;
    for (int i = 0; i < L - 1; ++i) {
        const S64 x = ((d[i] ^ neg) - neg) + carry;
        d[i] = static_cast<S64>(static_cast<U64>(x) & kMask62);
        carry = x >> 62;
    }
    d[L - 1] = ((d[L - 1] ^ neg) - neg) + carry;  // still (-p, p)
    addP(d[L - 1] >> 63);
}

}  // namespace divsteps

// r = 1 / a in Montgomery form (0 stays 0), in constant time: a fixed number of batches, each of
// the same operations whatever a is. r may be a.
template <int N>
void invDivstepsT(const Curve& c, Limb* r, const Limb* a)
{
    using namespace divsteps;
    constexpr int L = kLimbs62<N>;
    S64 f[L], g[L], d[L] = {}, e[L];
    std::memcpy(f, c.p62, sizeof f);
    toLimbs62<N>(g, a);
    toLimbs62<N>(e, c.r2.v);
    S64 delta = 1;
    for (int b = 0; b < kBatches<N>; ++b) {
        const Matrix t = batchConstTime(delta, static_cast<U64>(f[0]), static_cast<U64>(g[0]));
        applyFg<L>(f, g, t);
        applyDe<L>(c, d, e, t);
    }
    normalize<L>(c, d, f[L - 1] >> 63);
    fromLimbs62<N>(r, d);
    OPENSSL_cleanse(f, sizeof f);
    OPENSSL_cleanse(g, sizeof g);
    OPENSSL_cleanse(d, sizeof d);
    OPENSSL_cleanse(e, sizeof e);
    OPENSSL_cleanse(&delta, sizeof delta);
}

// The same result for a public a, stopping as soon as g is 0 and working on fewer limbs of f and g
// as they shrink.
template <int N>
void invDivstepsVarT(const Curve& c, Limb* r, const Limb* a)
{
    using namespace divsteps;
    constexpr int L = kLimbs62<N>;
    S64 f[L], g[L], d[L] = {}, e[L];
    std::memcpy(f, c.p62, sizeof f);
    toLimbs62<N>(g, a);
    toLimbs62<N>(e, c.r2.v);
    S64 eta = -1;
    int len = L;
    for (;;) {
        const Matrix t = batchVarTime(eta, static_cast<U64>(f[0]), static_cast<U64>(g[0]));
        applyFg<L>(f, g, t, len);
        applyDe<L>(c, d, e, t);
        if (g[0] == 0) {
            S64 any = 0;
            for (int i = 1; i < len; ++i) any |= g[i];
            if (any == 0) break;
        }
        // When the top limbs of both are only sign, fold the sign into the limb below and drop them.
        const S64 fn = f[len - 1], gn = g[len - 1];
        if (len > 1 && (fn ^ (fn >> 63)) == 0 && (gn ^ (gn >> 63)) == 0) {
            f[len - 2] = static_cast<S64>(static_cast<U64>(f[len - 2]) | (static_cast<U64>(fn) << 62));
            g[len - 2] = static_cast<S64>(static_cast<U64>(g[len - 2]) | (static_cast<U64>(gn) << 62));
            --len;
        }
    }
    normalize<L>(c, d, f[len - 1] >> 63);
    fromLimbs62<N>(r, d);
}

}  // namespace ibefast
