// The 512-bit field has an ADX kernel beside the portable one; both must give the same bytes. The
// model comparisons elsewhere run whichever path the processor picks, so here the same work runs
// on both paths and the results are compared.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/algorithms/ibe/ibefast.h"
#include "crypto/algorithms/ibe/ibeinternal.h"
#include "kribetesting.h"

using namespace kribetesting;

namespace {

// Forces the portable kernels for one scope. The destructor sets the switch to false instead of
// restoring an earlier value, so guards must not be nested: the inner one would end the effect of
// the outer. Because it runs on every exit, an ASSERT that returns early can't leave later tests
// on the portable path.
struct PortableGuard {
    explicit PortableGuard(bool on) { ibefast::forcePortable(on); }
    ~PortableGuard() { ibefast::forcePortable(false); }
};

// Products, sums and differences at the edges of the field (0, 1, p - 1, values with all-ones limbs) and pseudo-random
// ones, in Montgomery form, through both kernels.
TEST(IbeFastPaths, FieldProductsAgree)
{
    const Bytes pb = FromHex(RealBf().p);
    const ibefast::Num p = ibefast::numFromBytes(pb.data(), pb.size());
    const Bytes qb = FromHex(RealBf().q);
    const ibefast::Num q = ibefast::numFromBytes(qb.data(), qb.size());
    ibefast::Curve c;
    ASSERT_TRUE(ibefast::curveSetup(c, p, q, q));
    // Eight limbs is the size that has the ADX kernel; with any other size both runs would take
    // the portable code and the comparison would show nothing.
    ASSERT_EQ(c.n, 8);

    std::vector<ibefast::Fe> vals;
    ibefast::Fe zero{}, one = c.one, pm1{}, ones{};
    ibefast::feNeg(c, pm1, one);
    Bytes ob(pb.size(), 0xff);
    // Lowering the top byte by one keeps the value below p whatever the remaining bytes are: for a
    // p starting with a3 the operand is a2 ff ff and so on.
    ob[0] = static_cast<uint8_t>(pb[0] - 1);  // all ones below p's top byte
    ASSERT_TRUE(ibefast::feFromBytes(c, ones, ob.data(), ob.size()));
    vals = {zero, one, pm1, ones};
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 12; ++i) {
        Bytes rb(pb.size());
        for (auto& b : rb) {
            // A xorshift generator with a fixed seed, so a failure repeats with the same operands
            // on the next run.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        // A top byte smaller than p's makes the whole number smaller than p. This needs pb[0] to
        // be non-zero, as it is the divisor.
        rb[0] = static_cast<uint8_t>(rb[0] % pb[0]);
        ibefast::Fe v{};
        ASSERT_TRUE(ibefast::feFromBytes(c, v, rb.data(), rb.size()));
        vals.push_back(v);
    }
    // All 16 x 16 ordered pairs are tried, so each difference is taken both ways round and each
    // value also meets itself.
    for (const auto& a : vals) {
        for (const auto& b : vals) {
            for (auto op : {ibefast::feMul, ibefast::feAdd, ibefast::feSub}) {
                ibefast::Fe fast{}, slow{};
                op(c, fast, a, b);
                {
                    PortableGuard g(true);
                    op(c, slow, a, b);
                }
                // Comparing raw limbs is stricter than comparing field values: both kernels must
                // also leave the same representative. Both results start zeroed, so limbs that an
                // operation leaves alone compare equal.
                ASSERT_EQ(0, std::memcmp(fast.v, slow.v, sizeof(fast.v)));
            }
        }
        ibefast::Fe2 base{a, vals.back()}, fast{}, slow{};
        ibefast::fe2Pow(c, fast, base, q);
        {
            PortableGuard g(true);
            ibefast::fe2Pow(c, slow, base, q);
        }
        ASSERT_TRUE(ibefast::fe2Equal(c, fast, slow));
    }
}

// Whole pairings (single and shared loop) and scalar multiplications on the realistic set.
TEST(IbeFastPaths, PairingsAgree)
{
    Env env;
    ASSERT_TRUE(env.ok());
    bf_ctx* bf = ImportBf(env, RealBf());
    ASSERT_NE(bf, nullptr);
    const ec1_t* curve = bfCurve(bf);
    pt1_t *P = nullptr, *A = nullptr, *B = nullptr, *Ad = nullptr, *Bd = nullptr;
    ASSERT_EQ(pt1New(curve, &P), 0);
    ASSERT_EQ(pt1New(curve, &A), 0);
    ASSERT_EQ(pt1New(curve, &B), 0);
    ASSERT_EQ(pt1New(curve, &Ad), 0);
    ASSERT_EQ(pt1New(curve, &Bd), 0);
    Bytes pc = FromHex(RealBf().P);
    ASSERT_EQ(pt1ReadCompressed(P, pc.data(), static_cast<uint32_t>(pc.size())), 0);
    TnRandomObject* r = MakeFixedRandom(env.lib(), 11);
    z_t *ka = nullptr, *kb = nullptr;
    krm_zNew(env.mp(), &ka);
    krm_zNew(env.mp(), &kb);
    fp2_t *e1 = nullptr, *e2 = nullptr;
    fp2New(env.mp(), &e1);
    fp2New(env.mp(), &e2);
    const uint32_t n = zSize(ec1P(curve), 256);
    // Fixed-width output, real part first, so that leading zero bytes can't shift one half against
    // the other.
    auto bytes = [&](const fp2_t* v) {
        Bytes b(2 * n);
        zToBytes(v->re, b.data(), n);
        zToBytes(v->im, b.data() + n, n);
        return b;
    };
    auto pointBytes = [&](const pt1_t* pt) {
        z_t* t = nullptr;
        krm_zNew(env.mp(), &t);
        Bytes b(2 * n);
        pt1GetX(t, pt);
        zToBytes(t, b.data(), n);
        pt1GetY(t, pt);
        zToBytes(t, b.data() + n, n);
        zFree(t);
        return b;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(zRandomRange(ka, ec1Q(curve), r), 0);
        ASSERT_EQ(zRandomRange(kb, ec1Q(curve), r), 0);
        Bytes fast[4], slow[4];
        // The scalars are drawn before this loop, so both passes start from the same input. The
        // points are recomputed in each pass, which puts scalar multiplication under test as well.
        for (int portable = 0; portable < 2; ++portable) {
            PortableGuard g(portable == 1);
            Bytes* out = portable ? slow : fast;
            ASSERT_EQ(pt1Multiply(A, ka, P), 0);
            ASSERT_EQ(pt1Multiply(B, kb, P), 0);
            out[0] = pointBytes(A);
            ASSERT_EQ(tatePairingDistorted(e1, A, B, curve, nullptr, 0, nullptr), 0);
            out[1] = bytes(e1);
            ASSERT_EQ(tatePairingDistorted(e2, B, A, curve, nullptr, 0, nullptr), 0);
            out[2] = bytes(e2);
            ASSERT_EQ(pt1Distort(Ad, A), 0);
            ASSERT_EQ(pt1Distort(Bd, B), 0);
            // One shared loop yields e(A, B) e(B, A), with the distorted points passed in
            // ready-made.
            ASSERT_EQ(tatePairingPair(e1, A, Bd, B, Ad, curve, nullptr, 0, nullptr), 0);
            out[3] = bytes(e1);
        }
        for (int k = 0; k < 4; ++k) EXPECT_EQ(ToHex(fast[k]), ToHex(slow[k])) << "round " << i << " value " << k;
    }
    fp2Free(e1);
    fp2Free(e2);
    zFree(ka);
    zFree(kb);
    TnDestroyRandomObject(&r);
    pt1Free(A);
    pt1Free(B);
    pt1Free(Ad);
    pt1Free(Bd);
    pt1Free(P);
    bfFree(bf);
}

}  // namespace
