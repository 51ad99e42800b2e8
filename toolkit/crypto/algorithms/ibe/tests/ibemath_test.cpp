// Field, curve and pairing arithmetic of the pairing library, checked against an independent
// OpenSSL BIGNUM model (affine coordinates, literal Miller loop over the Solinas form of q).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <memory>

#include "crypto/algorithms/ibe/ibeinternal.h"
#include "kribetesting.h"
#include "tn/algorithm.h"
#include "tn/status.h"
#include "tn/symmetric.h"

using namespace kribetesting;

namespace {

// ---------------- independent model ----------------

struct BnDel {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
// Reads the bytes as a big-endian number; an empty array gives zero.
Bn B(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
Bn B(unsigned long v)
{
    Bn r(BN_new());
    BN_set_word(r.get(), v);
    return r;
}
Bn Cp(const BIGNUM* a)
{
    return Bn(BN_dup(a));
}

// Arithmetic modulo p in which each operation returns a fresh, reduced number. The fixture fills
// in p and q before use. The unique_ptr members and the declared destructor rule out copying and
// moving, so ctx has a single owner.
struct Model {
    Bn p, q;
    BN_CTX* ctx = BN_CTX_new();
    ~Model() { BN_CTX_free(ctx); }
    Bn add(const BIGNUM* a, const BIGNUM* b)
    {
        Bn r(BN_new());
        BN_mod_add(r.get(), a, b, p.get(), ctx);
        return r;
    }
    Bn sub(const BIGNUM* a, const BIGNUM* b)
    {
        Bn r(BN_new());
        BN_mod_sub(r.get(), a, b, p.get(), ctx);
        return r;
    }
    Bn mul(const BIGNUM* a, const BIGNUM* b)
    {
        Bn r(BN_new());
        BN_mod_mul(r.get(), a, b, p.get(), ctx);
        return r;
    }
    // The argument must not be zero modulo p, which has no inverse; callers have to rule that out.
    Bn inv(const BIGNUM* a)
    {
        Bn r(BN_new());
        BN_mod_inverse(r.get(), a, p.get(), ctx);
        return r;
    }
};

// An element re + im i with i^2 = -1. This is a field because p is 3 mod 4, where -1 has no square
// root.
struct F2 {
    Bn re, im;
};
// Schoolbook product, with i^2 = -1 turning the product of the imaginary parts into a subtraction:
// (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i.
F2 f2mul(Model& m, const F2& a, const F2& b)
{
    return F2{m.sub(m.mul(a.re.get(), b.re.get()).get(), m.mul(a.im.get(), b.im.get()).get()),
              m.add(m.mul(a.re.get(), b.im.get()).get(), m.mul(a.im.get(), b.re.get()).get())};
}
F2 f2sub(Model& m, const F2& a, const F2& b)
{
    return F2{m.sub(a.re.get(), b.re.get()), m.sub(a.im.get(), b.im.get())};
}
F2 f2scale(Model& m, const F2& a, const BIGNUM* k)
{
    return F2{m.mul(a.re.get(), k), m.mul(a.im.get(), k)};
}
F2 f2one()
{
    return F2{B(1), B(0)};
}
// Multiplies by the conjugate of b and divides by its norm re^2 + im^2, so a single inversion in
// the base field is enough. The norm is zero only for b = 0, which must not be passed.
F2 f2div(Model& m, const F2& a, const F2& b)
{
    Bn n = m.add(m.mul(b.re.get(), b.re.get()).get(), m.mul(b.im.get(), b.im.get()).get());
    Bn ni = m.inv(n.get());
    Bn zero = B(0);
    F2 conj{Cp(b.re.get()), m.sub(zero.get(), b.im.get())};
    return f2scale(m, f2mul(m, a, conj), ni.get());
}
// Square-and-multiply from the top bit. For e = 5, binary 101, r goes a, a^2, then a^4 a = a^5. A
// zero exponent has no bits, so the loop is skipped and the result is one.
F2 f2pow(Model& m, const F2& a, const BIGNUM* e)
{
    F2 r = f2one();
    for (int i = BN_num_bits(e) - 1; i >= 0; --i) {
        r = f2mul(m, r, r);
        if (BN_is_bit_set(e, i)) r = f2mul(m, r, a);
    }
    return r;
}

// Affine point. When inf is set the coordinates are mere placeholders and must not enter a
// formula.
struct Pt {
    Bn x, y;
    bool inf = false;
};
// Doubles on y^2 = x^3 + 1 with slope 3x^2 / 2y: (2, 3) has slope 12 / 6 = 2 and gives (0, 1). The
// point must be finite with y non-zero, which holds for finite points of odd order.
Pt dbl(Model& m, const Pt& a)
{
    Bn three = B(3), two = B(2);
    Bn lam = m.mul(m.mul(three.get(), m.mul(a.x.get(), a.x.get()).get()).get(),
                   m.inv(m.mul(two.get(), a.y.get()).get()).get());
    Bn x3 = m.sub(m.sub(m.mul(lam.get(), lam.get()).get(), a.x.get()).get(), a.x.get());
    Bn y3 = m.sub(m.mul(lam.get(), m.sub(a.x.get(), x3.get()).get()).get(), a.y.get());
    return Pt{std::move(x3), std::move(y3)};
}
// Handles the cases that the chord formula can't: an infinite operand returns the other one, equal
// points go to dbl, and opposite points give infinity. Otherwise (2, 3) + (0, 1) has slope 1 and
// gives (-1, 0).
Pt addp(Model& m, const Pt& a, const Pt& b)
{
    if (a.inf) return Pt{Cp(b.x.get()), Cp(b.y.get()), b.inf};
    if (b.inf) return Pt{Cp(a.x.get()), Cp(a.y.get()), a.inf};
    // Comparing the numbers directly is valid because coordinates are kept reduced to 0 .. p - 1.
    // With equal x the slope's denominator would be zero, so this must come before the division.
    if (BN_cmp(a.x.get(), b.x.get()) == 0) {
        if (BN_cmp(a.y.get(), b.y.get()) == 0) return dbl(m, a);
        return Pt{B(0), B(1), true};
    }
    Bn lam = m.mul(m.sub(b.y.get(), a.y.get()).get(), m.inv(m.sub(b.x.get(), a.x.get()).get()).get());
    Bn x3 = m.sub(m.sub(m.mul(lam.get(), lam.get()).get(), a.x.get()).get(), b.x.get());
    Bn y3 = m.sub(m.mul(lam.get(), m.sub(a.x.get(), x3.get()).get()).get(), a.y.get());
    return Pt{std::move(x3), std::move(y3)};
}
Pt neg(Model& m, const Pt& a)
{
    Bn zero = B(0);
    return Pt{Cp(a.x.get()), m.sub(zero.get(), a.y.get()), a.inf};
}

// The reduced Tate pairing e(P, zeta(Q)), written out as the literal Solinas Miller loop.
F2 refPairing(Model& m, const Pt& P, const Pt& Q)
{
    // zeta = -1/2 - sqrt(3)/2 i
    Bn e(BN_new()), s3(BN_new()), three = B(3), two = B(2), zero = B(0);
    // For p = 3 mod 4, a square's root is its power (p + 1)/4, and 3 is a square because p is 11
    // mod 12. With p = 23 the exponent is 6, and 3^6 = 16, whose square 256 is 3 mod 23.
    BN_add(e.get(), m.p.get(), BN_value_one());
    BN_rshift(e.get(), e.get(), 2);
    BN_mod_exp(s3.get(), three.get(), e.get(), m.p.get(), m.ctx);
    Bn half = m.inv(two.get());
    Bn zr = m.sub(zero.get(), half.get());
    Bn zi = m.mul(s3.get(), zr.get());
    // Since zeta^3 = 1, multiplying x by zeta leaves x^3 + 1 unchanged and the point stays on the
    // curve. Its y remains in the base field, so yQ has no imaginary part.
    F2 xQ{m.mul(zr.get(), Q.x.get()), m.mul(zi.get(), Q.x.get())};
    F2 yQ{Cp(Q.y.get()), B(0)};
    // The vertical line through V, evaluated at zeta(Q). Infinity has no such line and contributes
    // the factor one.
    auto vertical = [&](const Pt& V) {
        if (V.inf) return f2one();
        return f2sub(m, xQ, F2{Cp(V.x.get()), B(0)});
    };
    // The tangent at V scaled by 2y to avoid a division: 2y yQ - 3x^2 xQ + (3x^3 - 2y^2). The
    // extra factor lies in the base field, and the p - 1 in the final exponent turns it into one.
    auto tangent = [&](const Pt& V) {
        Bn y2 = m.mul(two.get(), V.y.get());
        Bn x2 = m.mul(V.x.get(), V.x.get());
        Bn c = m.sub(m.mul(three.get(), m.mul(x2.get(), V.x.get()).get()).get(), m.mul(y2.get(), V.y.get()).get());
        F2 r = f2sub(m, f2scale(m, yQ, y2.get()), f2scale(m, xQ, m.mul(three.get(), x2.get()).get()));
        return F2{m.add(r.re.get(), c.get()), Cp(r.im.get())};
    };
    // The line through A and Bp, scaled by the difference of their x for the same reason as in the
    // tangent. Written out it is dx (yQ - yA) + dy (xQ - xA), where dy is yA - yB.
    auto chord = [&](const Pt& A, const Pt& Bp) {
        Bn dx = m.sub(Bp.x.get(), A.x.get()), dy = m.sub(A.y.get(), Bp.y.get());
        F2 r = f2scale(m, yQ, dx.get());
        F2 t = f2scale(m, xQ, dy.get());
        r = F2{m.add(r.re.get(), t.re.get()), m.add(r.im.get(), t.im.get())};
        Bn c = m.add(m.mul(A.y.get(), dx.get()).get(), m.mul(A.x.get(), dy.get()).get());
        return F2{m.sub(r.re.get(), c.get()), Cp(r.im.get())};
    };
    // Solinas form of q from its NAF.
    std::vector<int> naf;
    {
        // Recodes q into digits -1, 0 and 1, lowest first, by looking one bit ahead. For 7 the
        // digits are -1, 0, 0, 1, that is 8 - 1. The loop runs one place past the top bit to take
        // in the last carry.
        Bn k = Cp(m.q.get());
        int carry = 0;
        for (int i = 0; i <= BN_num_bits(k.get()); ++i) {
            int a = BN_is_bit_set(k.get(), i), c = BN_is_bit_set(k.get(), i + 1);
            int sum = a + carry + c;
            naf.push_back(a + carry - 2 * (sum / 2));
            carry = sum / 2;
        }
    }
    std::vector<int> pos;
    for (size_t i = 0; i < naf.size(); ++i)
        if (naf[i]) pos.push_back(static_cast<int>(i));
    // Reads q as 2^a + s 2^b + c0. For 0x80000081 this gives a = 31, b = 7, s = 1 and c0 = 1. A
    // form with just two terms leaves b and s at zero, which skips the middle-term steps below.
    int c0 = naf[0], a = pos.back(), b = pos.size() == 3 ? pos[1] : 0, s = pos.size() == 3 ? naf[pos[1]] : 0;

    // fn / fd is the Miller function for 2^done, and V is 2^done P. n / d collects the function
    // for the whole of q. Keeping fractions puts off the single inversion to the end.
    F2 n = f2one(), d = f2one(), fn = f2one(), fd = f2one();
    Pt V{Cp(P.x.get()), Cp(P.y.get())}, W;
    int done = 0;
    // The order matters: the tangent belongs to V before doubling, the vertical to V after it, and
    // both squarings come before either factor is multiplied in.
    auto doubling = [&]() {
        fn = f2mul(m, fn, fn);
        fd = f2mul(m, fd, fd);
        fn = f2mul(m, fn, tangent(V));
        V = dbl(m, V);
        fd = f2mul(m, fd, vertical(V));
        ++done;
    };
    if (b > 0) {
        while (done < b) doubling();
        // Saves the point and the function at 2^b for the middle term, since the doublings go on
        // to 2^a and overwrite V, fn and fd.
        W = Pt{Cp(V.x.get()), Cp(V.y.get())};
        if (s == 1) {
            n = F2{Cp(fn.re.get()), Cp(fn.im.get())};
            d = F2{Cp(fd.re.get()), Cp(fd.im.get())};
        } else {
            // For s = -1 the function of a negated multiple is the inverse of the original times a
            // vertical, so numerator and denominator change places and the vertical goes below. V
            // and its negative share that vertical.
            W = neg(m, W);
            n = F2{Cp(fd.re.get()), Cp(fd.im.get())};
            d = f2mul(m, fn, vertical(V));
        }
    }
    while (done < a) doubling();
    n = f2mul(m, n, fn);
    d = f2mul(m, d, fd);
    if (b > 0) {
        // Joins 2^a P and s 2^b P: the chord needs V from before the addition, the vertical needs
        // the sum.
        n = f2mul(m, n, chord(V, W));
        V = addp(m, V, W);
        d = f2mul(m, d, vertical(V));
    }
    // Adding c0 P ends at infinity, so the line through V and c0 P is a vertical and no factor
    // follows for the sum. For c0 = -1, the function of -P brings one more vertical, at P, into
    // the denominator.
    n = f2mul(m, n, vertical(V));
    if (c0 == -1) d = f2mul(m, d, vertical(P));
    F2 out = f2div(m, n, d);
    Bn fe(BN_new()), c(BN_new()), p1(BN_new());
    // Builds the final exponent (p^2 - 1)/q as (p - 1) times (p + 1)/q. The division is exact
    // because p = c q - 1.
    BN_add(c.get(), m.p.get(), BN_value_one());
    BN_div(c.get(), nullptr, c.get(), m.q.get(), m.ctx);
    BN_sub(p1.get(), m.p.get(), BN_value_one());
    BN_mul(fe.get(), p1.get(), c.get(), m.ctx);
    return f2pow(m, out, fe.get());
}

// ---------------- fixtures ----------------

struct Set {
    const char* name;
    const BfParams* params;
};

// Runs each test on one parameter set, with the library's curve and the BIGNUM model set up from
// the same p and q. The New* helpers hand out pointers that the fixture keeps and frees, so a test
// must not free them itself.
class MathTest : public ::testing::TestWithParam<Set> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        bf = ImportBf(env, *GetParam().params);
        ASSERT_NE(bf, nullptr);
        curve = bfCurve(bf);
        model.p = B(FromHex(GetParam().params->p));
        model.q = B(FromHex(GetParam().params->q));
        ASSERT_EQ(pt1New(curve, &P), 0);
        Bytes pc = FromHex(GetParam().params->P);
        ASSERT_EQ(pt1ReadCompressed(P, pc.data(), static_cast<uint32_t>(pc.size())), 0);
    }
    // The curve comes from bf, so everything made on it is freed first and bf last.
    void TearDown() override
    {
        for (pt1_t* t : pts) pt1Free(t);
        for (z_t* t : zs) zFree(t);
        for (fp2_t* t : f2s) fp2Free(t);
        pt1Free(P);
        bfFree(bf);
    }
    // Tests count on a new point being infinity, for instance as the start value of
    // double-and-add.
    pt1_t* NewPt()
    {
        pt1_t* t = nullptr;
        pt1New(curve, &t);
        pts.push_back(t);
        return t;
    }
    z_t* NewZ(const Bytes& b = {})
    {
        z_t* t = nullptr;
        krm_zNew(env.mp(), &t);
        zFromBytes(t, b.data(), static_cast<uint32_t>(b.size()));
        zs.push_back(t);
        return t;
    }
    z_t* NewZ(uint32_t v)
    {
        z_t* t = NewZ();
        zSetInt(t, v);
        return t;
    }
    fp2_t* NewF2()
    {
        fp2_t* t = nullptr;
        fp2New(env.mp(), &t);
        f2s.push_back(t);
        return t;
    }
    // Byte length of p, hence the width of one coordinate; a compressed point takes one byte more
    // for its form.
    uint32_t n() const { return zSize(ec1P(curve), 256); }
    // Uses EXPECT because gtest's ASSERT macros return void and can't be used in a function that
    // returns a value.
    Bytes Coord(const pt1_t* A, bool x)
    {
        z_t* t = NewZ();
        EXPECT_EQ(x ? pt1GetX(t, A) : pt1GetY(t, A), 0);
        Bytes b(n());
        zToBytes(t, b.data(), n());
        return b;
    }
    // Takes finite points only, as the infinity flag isn't carried over to the model.
    Pt ToModel(const pt1_t* A) { return Pt{B(Coord(A, true)), B(Coord(A, false))}; }
    Bytes Fp2Bytes(const fp2_t* v)
    {
        Bytes b(2 * n());
        zToBytes(v->re, b.data(), n());
        zToBytes(v->im, b.data() + n(), n());
        return b;
    }
    // Must keep the layout of Fp2Bytes, real part first and both halves padded to n() bytes, or
    // equal values would compare as different.
    Bytes ModelBytes(const F2& v)
    {
        Bytes b(2 * n());
        BN_bn2binpad(v.re.get(), b.data(), static_cast<int>(n()));
        BN_bn2binpad(v.im.get(), b.data() + n(), static_cast<int>(n()));
        return b;
    }
    // Each call advances r, so with a fixed generator the order of the calls decides which scalars
    // a test sees.
    z_t* RandomScalar(TnRandomObject* r)
    {
        z_t* k = NewZ();
        EXPECT_EQ(zRandomRange(k, ec1Q(curve), r), 0);
        return k;
    }

    Env env;
    bf_ctx* bf = nullptr;
    const ec1_t* curve = nullptr;
    pt1_t* P = nullptr;
    Model model;
    std::vector<pt1_t*> pts;
    std::vector<z_t*> zs;
    std::vector<fp2_t*> f2s;
};

// The reduced pairing is a unique value, so library and model must agree byte for byte even if
// their lines are scaled differently. Both sides take the undistorted second point and apply the
// distortion themselves.
TEST_P(MathTest, PairingMatchesIndependentModel)
{
    TnRandomObject* r = MakeFixedRandom(env.lib(), 7);
    for (int i = 0; i < 2; ++i) {
        pt1_t *A = NewPt(), *Bp = NewPt();
        ASSERT_EQ(pt1Multiply(A, RandomScalar(r), P), 0);
        ASSERT_EQ(pt1Multiply(Bp, RandomScalar(r), P), 0);
        fp2_t* e = NewF2();
        ASSERT_EQ(tatePairingDistorted(e, A, Bp, curve, nullptr, 0, nullptr), 0);
        EXPECT_EQ(ToHex(Fp2Bytes(e)), ToHex(ModelBytes(refPairing(model, ToModel(A), ToModel(Bp)))));
    }
    TnDestroyRandomObject(&r);
}

TEST_P(MathTest, PairingLaws)
{
    TnRandomObject* r = MakeFixedRandom(env.lib(), 11);
    z_t *a = RandomScalar(r), *b = RandomScalar(r), *ab = NewZ();
    // The product may be reduced modulo q because e has order dividing q, which the e^q check
    // below confirms.
    ASSERT_EQ(zModMul(ab, a, b, ec1Q(curve)), 0);
    pt1_t *aP = NewPt(), *bP = NewPt(), *zP = NewPt(), *zbP = NewPt(), *naP = NewPt();
    ASSERT_EQ(pt1Multiply(aP, a, P), 0);
    ASSERT_EQ(pt1Multiply(bP, b, P), 0);
    ASSERT_EQ(pt1Distort(zP, P), 0);
    ASSERT_EQ(pt1Distort(zbP, bP), 0);
    ASSERT_EQ(pt1Negate(naP, aP), 0);
    fp2_t *e = NewF2(), *eab = NewF2(), *t = NewF2(), *one = NewF2();
    fp2SetOne(one);
    ASSERT_EQ(tatePairing(e, P, zP, curve, nullptr, 0, nullptr), 0);
    EXPECT_FALSE(fp2Equal(e, one)) << "the distortion map makes the pairing non-degenerate";
    ASSERT_EQ(tatePairing(eab, aP, zbP, curve, nullptr, 0, nullptr), 0);
    ASSERT_EQ(fp2Exp(t, e, ab, ec1P(curve)), 0);
    EXPECT_TRUE(fp2Equal(eab, t)) << "e(aP, bP) = e(P, P)^(ab)";
    ASSERT_EQ(fp2Exp(t, e, ec1Q(curve), ec1P(curve)), 0);
    EXPECT_TRUE(fp2Equal(t, one)) << "e^q = 1";
    ASSERT_EQ(tatePairingDistorted(t, bP, aP, curve, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(fp2Equal(t, eab)) << "symmetry";
    ASSERT_EQ(tatePairingPair(t, aP, zbP, naP, zbP, curve, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(fp2Equal(t, one)) << "e(A, B) e(-A, B) = 1";
    // The final exponentiation alone agrees with the pairing's own.
    ASSERT_EQ(tateFinalExp(t, one, curve), 0);
    EXPECT_TRUE(fp2Equal(t, one));
    TnDestroyRandomObject(&r);
}

TEST_P(MathTest, ScalarMultiplicationsAgreeWithDoubleAndAdd)
{
    TnRandomObject* r = MakeFixedRandom(env.lib(), 13);
    z_t* q = NewZ();
    zCopy(q, ec1Q(curve));
    z_t* qm1 = NewZ();
    zSubWord(qm1, q, 1);
    z_t* qp1 = NewZ();
    zAddWord(qp1, q, 1);
    // Covers the smallest scalars and both neighbours of the group order: (q - 1)P is -P, q P is
    // infinity and (q + 1)P is P again.
    std::vector<z_t*> ks = {NewZ(0u), NewZ(1u), NewZ(2u), NewZ(3u), NewZ(7u), qm1, q, qp1};
    for (int i = 0; i < 6; ++i) ks.push_back(RandomScalar(r));
    const mul1_t* table = bfTable(bf);
    for (z_t* k : ks) {
        // Reference: affine double-and-add from the top bit.
        pt1_t* ref = NewPt();
        // zSize counts zero as one digit, so k = 0 makes one pass with a clear bit and ref stays
        // at infinity.
        for (int i = static_cast<int>(zSize(k, 2)) - 1; i >= 0; --i) {
            pt1Double(ref, ref);
            if (zGetBit(k, static_cast<uint32_t>(i))) pt1Add(ref, ref, P);
        }
        pt1_t *w = NewPt(), *f = NewPt();
        ASSERT_EQ(pt1Multiply(w, k, P), 0);
        EXPECT_TRUE(pt1Equal(w, ref)) << "windowed, k bits " << zSize(k, 2);
        if (zEqual(k, q)) {
            EXPECT_TRUE(pt1IsInfinity(w)) << "q P is infinity";
        }
        if (zIsZero(k)) {
            EXPECT_TRUE(pt1IsInfinity(w)) << "0 P is infinity";
            // The two multiplications differ on zero: the windowed one returns infinity, while the
            // fixed-base one refuses the scalar.
            EXPECT_EQ(mul1Multiply(f, k, table), TN_ERROR_INVALID_INPUT);
        } else {
            ASSERT_EQ(mul1Multiply(f, k, table), 0);
            EXPECT_TRUE(pt1Equal(f, ref)) << "fixed base, k bits " << zSize(k, 2);
        }
    }
    TnDestroyRandomObject(&r);
}

TEST_P(MathTest, JacobianAdditionHandlesEqualAndOppositePoints)
{
    const ibefast::Curve& c = *curve->fast;
    ibefast::Aff a, two, r;
    ASSERT_TRUE(ibeAffOf(P, &a));
    ibefast::affAdd(c, two, a, a);
    ibefast::Jac j;
    // A Jacobian accumulator with Z != 1 that holds P: (2P) + (-P).
    ibefast::Aff na;
    ibefast::negate(c, na, a);
    ibefast::jacFromAffine(c, j, two);
    // This addition leaves P in a form with a Z other than one. The next addition of a therefore
    // can't spot the equal point by comparing stored coordinates directly; it has to scale them
    // first.
    ibefast::jacAddAffine(c, j, na);
    ibefast::jacAddAffine(c, j, a);  // P + P must double
    ibefast::jacToAffine(c, r, j);
    EXPECT_FALSE(r.inf);
    EXPECT_TRUE(ibefast::feEqual(c, r.x, two.x) && ibefast::feEqual(c, r.y, two.y));
    ibefast::jacAddAffine(c, j, na);  // 2P - P = P
    // Equal x with opposite y must set inf instead of going through the general formula. The
    // addition after it starts from that infinite accumulator.
    ibefast::jacAddAffine(c, j, na);  // P - P = O
    EXPECT_TRUE(j.inf);
    ibefast::jacAddAffine(c, j, a);  // O + P = P
    ibefast::jacToAffine(c, r, j);
    EXPECT_TRUE(!r.inf && ibefast::feEqual(c, r.x, a.x));
}

TEST_P(MathTest, CompressionRoundTripsAndRejectsNonPoints)
{
    TnRandomObject* r = MakeFixedRandom(env.lib(), 17);
    // Records which parities of y came up, so that the check after the loop proves both form
    // bytes, 2 and 3, were exercised.
    bool seen[2] = {false, false};
    for (int i = 0; i < 8; ++i) {
        pt1_t *A = NewPt(), *Bp = NewPt();
        ASSERT_EQ(pt1Multiply(A, RandomScalar(r), P), 0);
        Bytes enc(n() + 1), again(n() + 1);
        ASSERT_EQ(pt1WriteCompressed(enc.data(), n() + 1, A), 0);
        Bytes y = Coord(A, false);
        EXPECT_EQ(enc[0], 2 + (y.back() & 1)) << "form byte follows the parity of y";
        seen[enc[0] & 1] = true;
        ASSERT_EQ(pt1ReadCompressed(Bp, enc.data(), n() + 1), 0);
        EXPECT_TRUE(pt1Equal(A, Bp));
        ASSERT_EQ(pt1WriteCompressed(again.data(), n() + 1, Bp), 0);
        EXPECT_EQ(enc, again);
        // From y alone the point comes back (x is the unique cube root of y^2 - 1).
        pt1_t* C = NewPt();
        // Cubing is one-to-one modulo p, since p is 2 mod 3, so y alone determines x and no sign
        // or parity is needed.
        ASSERT_EQ(pt1FromY(C, NewZ(y)), 0);
        EXPECT_TRUE(pt1Equal(A, C));
    }
    EXPECT_TRUE(seen[0] && seen[1]);
    // An x whose x^3 + 1 is not a square has no point.
    int refused = 0;
    for (unsigned x = 2; x < 40; ++x) {
        Bytes enc(n() + 1, 0);
        enc[0] = 2;
        // The encoding is big-endian, so a small x sits in the last byte. x = 2 does have a point,
        // as 2^3 + 1 = 9 = 3^2; the loop needs at least one other x to be refused.
        enc[n()] = static_cast<unsigned char>(x);
        pt1_t* A = NewPt();
        int st = pt1ReadCompressed(A, enc.data(), n() + 1);
        EXPECT_TRUE(st == 0 || st == TN_ERROR_INVALID_INPUT);
        refused += st != 0;
        if (st == 0) {
            EXPECT_TRUE(pt1IsOnCurve(A));
        }
    }
    EXPECT_GT(refused, 0);
    // A y of p or more is no coordinate.
    pt1_t* A = NewPt();
    EXPECT_EQ(pt1FromY(A, ec1P(curve)), TN_ERROR_INVALID_INPUT);
    // Writing infinity is refused; multiplying infinity gives infinity.
    Bytes enc(n() + 1);
    // A must still be infinity here, although it was the output of the refused pt1FromY call.
    EXPECT_EQ(pt1WriteCompressed(enc.data(), n() + 1, A), TN_ERROR_INVALID_INPUT);
    pt1_t* I = NewPt();
    EXPECT_EQ(pt1Multiply(I, NewZ(5u), A), 0);
    EXPECT_TRUE(pt1IsInfinity(I));
    TnDestroyRandomObject(&r);
}

TEST_P(MathTest, SurrenderCancelsThePairing)
{
    TarnSurrenderRecord rec{};
    rec.libCtx = env.lib();
    int calls = 0;
    rec.appData = &calls;
    // A lambda without captures converts to a plain function pointer, so the call counter travels
    // through appData. The second call asks for cancellation.
    rec.callback = [](TnLibCtx*, void* data, TnSurrenderEvent* ev) -> int {
        int* c = static_cast<int*>(data);
        EXPECT_EQ(ev->event, 2);
        return ++*c == 2 ? TN_ERROR_SURRENDER_CANCEL : 0;
    };
    pt1_t* zP = NewPt();
    pt1Distort(zP, P);
    fp2_t* e = NewF2();
    int32_t step = 5;
    EXPECT_EQ(tatePairing(e, P, zP, curve, &rec, 2, &step), TN_ERROR_SURRENDER_CANCEL);
    EXPECT_EQ(calls, 2);
    // The counter starts at 5 and the callback ran twice, the cancelling call included, which
    // gives 7.
    EXPECT_EQ(step, 7) << "the step counter is written back on failure";
}

const BfParams& ToyRef()
{
    return ToyBf();
}
const BfParams& RealRef()
{
    return RealBf();
}
// The generator turns the set's name into the test suffix, so names must stay unique and limited
// to characters gtest accepts. Set holds a pointer, so the parameters must outlive the run.
INSTANTIATE_TEST_SUITE_P(Sets, MathTest, ::testing::Values(Set{"toy", &ToyRef()}, Set{"realistic", &RealRef()}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------- integers, NAF, curve set-up ----------------

TEST(IbeIntegers, NafSizesAndSquareRoots)
{
    Env env;
    z_t *z = nullptr, *m = nullptr, *r = nullptr;
    krm_zNew(env.mp(), &z);
    krm_zNew(env.mp(), &m);
    krm_zNew(env.mp(), &r);
    zSetInt(z, 7);
    znaf_t* naf = nullptr;
    ASSERT_EQ(zMakeNAF(&naf, z), 0);
    EXPECT_EQ(naf->top, 3u);
    EXPECT_EQ(std::vector<int>(naf->digits, naf->digits + 4), (std::vector<int>{-1, 0, 0, 1}));
    zFreeNAF(naf);
    zSetInt(z, 0);
    // Zero still takes one digit in any base, which buffer sizes and bit loops rely on.
    EXPECT_EQ(zSize(z, 2), 1u);
    EXPECT_EQ(zSize(z, 256), 1u);
    unsigned char buf[4] = {9, 9, 9, 9};
    zSetInt(z, 0x0102);
    ASSERT_EQ(zToBytes(z, buf, 4), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0, 0, 1, 2}));
    EXPECT_EQ(zToBytes(z, buf, 1), TN_ERROR_BUFFER_TOO_SMALL);
    // Square roots modulo 23 (3 mod 4): 2 is a square (5^2), 5 is not.
    zSetInt(m, 23);
    // Starts at a value that no outcome yields, so a count left unwritten would show.
    int count = -1;
    zSetInt(z, 2);
    ASSERT_EQ(zModSqrt(r, &count, z, m), 0);
    EXPECT_EQ(count, 2);
    // Squaring the result accepts either root, 5 or 18, since both square to 2 modulo 23.
    zModSquare(r, r, m);
    EXPECT_EQ(zCompareInt(r, 2), 0);
    zSetInt(z, 5);
    ASSERT_EQ(zModSqrt(r, &count, z, m), 0);
    // A non-square isn't an error: the call succeeds and reports zero roots. The modulus 13 below
    // is 1 mod 4 and is refused outright.
    EXPECT_EQ(count, 0);
    zSetInt(m, 13);
    EXPECT_EQ(zModSqrt(r, &count, z, m), TN_ERROR_INVALID_INPUT);
    zFree(z);
    zFree(m);
    zFree(r);
}

TEST(IbeIntegers, CurveSetUpRefusesBadPrimes)
{
    Env env;
    struct Case {
        unsigned long q, c;
        const char* why;
    } cases[] = {
        {0x80000081ul, 12, "accepted: p = 12 q - 1 needs only 11 mod 12 and Solinas q"},
        {0x80000081ul, 6, "p = 6q - 1 is 5 mod 12"},
        {0x8000A081ul, 12, "NAF of q has four non-zero digits"},
        {0x80000090ul, 12, "lowest non-zero NAF digit not at bit 0"},
    };
    for (const Case& cs : cases) {
        z_t *q = nullptr, *c = nullptr;
        krm_zNew(env.mp(), &q);
        krm_zNew(env.mp(), &c);
        zSetInt(q, static_cast<uint32_t>(cs.q));
        zSetInt(c, static_cast<uint32_t>(cs.c));
        ec1_t* curve = nullptr;
        int st = ec1New(&curve, q, c, env.lib());
        // Only the first entry is expected to succeed and it is recognised by its address, so it
        // must stay at the head of the table.
        EXPECT_EQ(st, &cs == &cases[0] ? 0 : TN_ERROR_INVALID_INPUT) << cs.why;
        ec1Free(curve);
        zFree(q);
        zFree(c);
    }
}

// ---------------- hashes and masks ----------------

Bytes Sha1(const Bytes& d)
{
    Bytes out(20);
    SHA1(d.data(), d.size(), out.data());
    return out;
}

TEST(IbeHashes, KeystreamAndHashToRangeMatchTheirDefinitions)
{
    Env env;
    TnAlgorithmObject *sha1 = nullptr, *sha256 = nullptr;
    ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplSHA1, nullptr, &sha1), 0);
    ASSERT_EQ(TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplSHA256, nullptr, &sha256), 0);
    const Bytes k0 = Sha1(Bytes(20, 0));
    EXPECT_EQ(ToHex(k0), "6768033e216468247bd031a0a2d9876d79818f8f");

    // 45 bytes of mask for an empty seed: blocks H(K0 || k), H(K1 || k), H(K2 || k), K_{i+1} = H(K_i).
    const Bytes k = Sha1({});
    Bytes expect;
    Bytes K = k0;
    for (int i = 0; i < 3; ++i) {
        Bytes in = K;
        in.insert(in.end(), k.begin(), k.end());
        Bytes blk = Sha1(in);
        expect.insert(expect.end(), blk.begin(), blk.end());
        K = Sha1(K);
    }
    // Three SHA-1 blocks give 60 bytes; cutting them to 45 tests a mask that ends inside a block.
    expect.resize(45);
    Bytes zeros(45, 0), out(45);
    // Masking zeros returns the bare keystream, which can be compared directly.
    ASSERT_EQ(xcrStreamObject(out.data(), zeros.data(), 45, nullptr, 0, sha1, env.lib()), 0);
    EXPECT_EQ(out, expect);
    ASSERT_EQ(xcrStreamObject(out.data(), zeros.data(), 20, nullptr, 0, sha1, env.lib()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), Bytes(expect.begin(), expect.begin() + 20));

    // HashToRange with SHA-1 and a 160-bit n: two chained blocks, then mod n.
    const Bytes data{'b', 'o', 'b', '@', 'x'};
    Bytes h1in(20, 0);
    h1in.insert(h1in.end(), data.begin(), data.end());
    Bytes h1 = Sha1(h1in);
    Bytes h2in = h1;
    h2in.insert(h2in.end(), data.begin(), data.end());
    Bytes h2 = Sha1(h2in);
    Bytes v = h1;
    // The two digests are joined into a 320-bit number, the first one on top, before reduction
    // modulo the 160-bit n.
    v.insert(v.end(), h2.begin(), h2.end());
    Bytes nb = FromHex(RealBf().q);
    BN_CTX* bc = BN_CTX_new();
    Bn bv = B(v), bn = B(nb), rem(BN_new());
    BN_mod(rem.get(), bv.get(), bn.get(), bc);
    BN_CTX_free(bc);
    z_t *n = nullptr, *r = nullptr;
    krm_zNew(env.mp(), &n);
    krm_zNew(env.mp(), &r);
    zFromBytes(n, nb.data(), static_cast<uint32_t>(nb.size()));
    ASSERT_EQ(xcrHashToRangeObject(r, data.data(), static_cast<uint32_t>(data.size()), n, sha1, env.lib()), 0);
    Bytes got(20), want(20);
    zToBytes(r, got.data(), 20);
    BN_bn2binpad(rem.get(), want.data(), 20);
    EXPECT_EQ(got, want);
    // Modulo 1 the only residue is zero, the smallest range there is.
    zSetInt(n, 1);
    ASSERT_EQ(xcrHashToRangeObject(r, data.data(), 5, n, sha1, env.lib()), 0);
    EXPECT_TRUE(zIsZero(r));

    // Truncated digests and refusals.
    Bytes h(33);
    ASSERT_EQ(xcrHashObject(h.data(), 20, data.data(), 5, sha256, env.lib()), 0);
    EXPECT_EQ(xcrHashObject(h.data(), 33, data.data(), 5, sha256, env.lib()), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(xcrHashObject(h.data(), 20, data.data(), 5, nullptr, env.lib()), TN_ERROR_INVALID_ASSOCIATED_INFO);
    zFree(n);
    zFree(r);
    TnDestroyAlgorithmObject(&sha1);
    TnDestroyAlgorithmObject(&sha256);
}

}  // namespace
