// The constant-time operations on secrets give exactly what the plain ones give: fixed-base
// multiplication at every kind of scalar (odd, even, 1, 2, q - 1, q - 2, with runs of ones and of
// zeros, random), exponentiation in Fp2 and inversion in Fp. They are reached through the
// schemes' golden ciphertexts too; here their edges are covered.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/algorithms/ibe/ibefast.h"
#include "crypto/algorithms/ibe/ibeinternal.h"
#include "kribetesting.h"

using namespace kribetesting;

namespace {

struct SetCase {
    const char* name;
    const BfParams& (*params)();
};

// One parameter set imported with its fixed-base table.
class IbeSecretOps : public ::testing::TestWithParam<SetCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.ok());
        bf = ImportBf(env, GetParam().params());
        ASSERT_NE(bf, nullptr);
    }
    void TearDown() override { bfFree(bf); }
    const ibefast::Curve& curve() const { return *bfCurve(bf)->fast; }
    const ibefast::Table& table() const { return *bfTable(bf)->table; }

    Env env;
    bf_ctx* bf = nullptr;
};

ibefast::Num Sub(const ibefast::Num& a, uint64_t v)
{
    Bytes b(64, 0);
    ibefast::numToBytes(a, b.data(), b.size());
    for (int i = 63; i >= 0 && v; --i) {
        uint64_t cur = b[i];
        uint64_t take = v & 0xff;
        v >>= 8;
        if (cur < take) v += 1;
        b[i] = static_cast<uint8_t>(cur - take);
    }
    return ibefast::numFromBytes(b.data(), b.size());
}

TEST_P(IbeSecretOps, SecretPathsMatchThePlainOnes)
{
    const ibefast::Curve& c = curve();
    const ibefast::Table& table = this->table();
    ASSERT_GT(table.windows, 0);

    std::vector<ibefast::Num> scalars;
    const uint8_t small[][1] = {{1}, {2}, {3}, {15}, {16}, {17}, {31}, {32}, {33}};
    for (const auto& s : small) scalars.push_back(ibefast::numFromBytes(s, 1));
    for (uint64_t d : {1u, 2u, 3u, 16u, 17u}) scalars.push_back(Sub(c.q, d));
    TnRandomObject* r = MakeFixedRandom(env.lib(), 21);
    z_t* z = nullptr;
    ASSERT_EQ(krm_zNew(env.mp(), &z), 0);
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(zRandomRange(z, ec1Q(bfCurve(bf)), r), 0);
        Bytes b(c.pbytes);
        ASSERT_EQ(zToBytes(z, b.data(), static_cast<uint32_t>(b.size())), 0);
        ibefast::Num k = ibefast::numFromBytes(b.data(), b.size());
        if (!k.isZero()) scalars.push_back(k);
    }
    zFree(z);
    TnDestroyRandomObject(&r);

    ibefast::Fe2 g = {c.one, c.zetaIm};  // some element of Fp2 other than 1
    for (size_t i = 0; i + 2 < scalars.size(); ++i) {
        // k0 P and k1 P + k2 P together, and the projective comparison, against the plain ones.
        const ibefast::Num &k0 = scalars[i], &k1 = scalars[i + 1], &k2 = scalars[i + 2];
        ibefast::Aff a0{}, a1{}, a2{}, sum{}, r0{}, r1{};
        ASSERT_TRUE(ibefast::tableMul(c, a0, table, k0));
        ASSERT_TRUE(ibefast::tableMul(c, a1, table, k1));
        ASSERT_TRUE(ibefast::tableMul(c, a2, table, k2));
        ibefast::affAdd(c, sum, a1, a2);
        if (sum.inf) continue;
        ASSERT_TRUE(ibefast::tableMulSecretTwo(c, r0, table, k0, r1, table, k1, table, k2));
        EXPECT_TRUE(ibefast::feEqual(c, r0.x, a0.x) && ibefast::feEqual(c, r0.y, a0.y));
        EXPECT_TRUE(ibefast::feEqual(c, r1.x, sum.x) && ibefast::feEqual(c, r1.y, sum.y));
        EXPECT_TRUE(ibefast::tableMulSecretEquals(c, table, k0, a0));
        EXPECT_FALSE(ibefast::tableMulSecretEquals(c, table, k0, a1) && !ibefast::feEqual(c, a0.x, a1.x));
    }
    for (const ibefast::Num& k : scalars) {
        ibefast::Aff plain{}, secret{};
        ASSERT_TRUE(ibefast::tableMul(c, plain, table, k));
        ASSERT_TRUE(ibefast::tableMulSecret(c, secret, table, k));
        EXPECT_TRUE(ibefast::feEqual(c, plain.x, secret.x) && ibefast::feEqual(c, plain.y, secret.y));
        ibefast::Fe2 a{}, b{};
        ibefast::fe2Pow(c, a, g, k);
        ibefast::fe2PowSecret(c, b, g, k, c.q.bits);
        EXPECT_TRUE(ibefast::fe2Equal(c, a, b));
        ibefast::Fe inv1{}, inv2{};
        ibefast::feInv(c, inv1, plain.y);
        ibefast::feInvSecret(c, inv2, plain.y);
        EXPECT_TRUE(ibefast::feEqual(c, inv1, inv2));
    }
    // Out of range: 0 and q itself.
    ibefast::Aff out{};
    EXPECT_FALSE(ibefast::tableMulSecret(c, out, table, ibefast::Num{}));
    EXPECT_FALSE(ibefast::tableMulSecret(c, out, table, c.q));
    ibefast::Fe zero{}, inv{};
    ibefast::feInvSecret(c, inv, zero);
    EXPECT_TRUE(ibefast::feIsZero(c, inv));
}

// ---------------- inversion ----------------

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn NewBn(BIGNUM* b)
{
    return Bn(b, &BN_free);
}

// 2^bits - minus.
Bn PowerOfTwoLess(int bits, unsigned minus)
{
    Bn r = NewBn(BN_new());
    BN_set_bit(r.get(), bits);
    BN_sub_word(r.get(), minus);
    return r;
}

ibefast::Num ToNum(const BIGNUM* b)
{
    Bytes be(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, be.data());
    return ibefast::numFromBytes(be.data(), be.size());
}

std::string Hex(const BIGNUM* b)
{
    char* h = BN_bn2hex(b);
    std::string r = h ? h : "";
    OPENSSL_free(h);
    return r;
}

// The raw limbs of a field element set to v (< p): the inversions see Montgomery forms, so their
// edges are edges of these limbs.
ibefast::Fe RawFe(const BIGNUM* v)
{
    ibefast::Fe r{};
    unsigned char le[sizeof r.v];
    EXPECT_GT(BN_bn2lebinpad(v, le, sizeof le), 0);
    for (int i = 0; i < ibefast::kMaxLimbs; ++i) {
        for (int k = 7; k >= 0; --k) r.v[i] = (r.v[i] << 8) | le[8 * i + k];
    }
    return r;
}

struct PrimeCase {
    const char* name;
    Bn (*prime)();
    int limbs;  // the instantiation it runs in
};

void PrintTo(const PrimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class IbeInversion : public ::testing::TestWithParam<PrimeCase> {};

// Both inversions against the product and against Fermat's a^(p - 2) for every limb count, at
// primes that fill their limbs (top bit set, runs of ones), that leave the top limbs empty, and at
// the pairing sets' own; inputs at the edges (0, 1, 2, p - 1, p - 2, zero limbs, all-ones limbs)
// and pseudo-random ones.
TEST_P(IbeInversion, InverseTimesValueIsOneAndMatchesFermat)
{
    const Bn p = GetParam().prime();
    ASSERT_EQ(BN_check_prime(p.get(), nullptr, nullptr), 1);
    const ibefast::Num pn = ToNum(p.get());
    ibefast::Curve c;
    ASSERT_TRUE(ibefast::curveSetup(c, pn, pn, pn));
    ASSERT_EQ(c.n, GetParam().limbs);
    Bn pm2 = NewBn(BN_dup(p.get()));
    BN_sub_word(pm2.get(), 2);
    const ibefast::Num fermatExp = ToNum(pm2.get());

    std::vector<Bn> vals;
    auto add = [&](Bn v) {
        if (BN_cmp(v.get(), p.get()) < 0 && !BN_is_negative(v.get())) vals.push_back(std::move(v));
    };
    for (unsigned w : {0u, 1u, 2u, 3u}) {
        Bn v = NewBn(BN_new());
        BN_set_word(v.get(), w);
        add(std::move(v));
    }
    for (unsigned d : {1u, 2u}) {
        Bn v = NewBn(BN_dup(p.get()));
        BN_sub_word(v.get(), d);
        add(std::move(v));
    }
    Bn half = NewBn(BN_dup(p.get()));
    BN_rshift1(half.get(), half.get());
    add(std::move(half));
    const int bits = BN_num_bits(p.get());
    for (int b = 64; b < bits; b += 64) {
        // A single limb set (every other limb zero), and p - 1 with that limb cleared.
        Bn one = NewBn(BN_new());
        BN_set_bit(one.get(), b);
        add(std::move(one));
        Bn v = NewBn(BN_dup(p.get()));
        BN_sub_word(v.get(), 1);
        for (int k = b; k < b + 64; ++k) BN_clear_bit(v.get(), k);
        add(std::move(v));
    }
    // All ones below the top bit of p, and every limb all ones but the top one.
    add(PowerOfTwoLess(bits - 1, 1));
    Bn ones = PowerOfTwoLess((bits - 1) / 64 * 64, 1);
    add(std::move(ones));
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    uint64_t x = 0x2545f4914f6cdd1dull;
    for (int i = 0; i < 16; ++i) {
        Bytes b(static_cast<size_t>(BN_num_bytes(p.get())));
        for (auto& byte : b) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            byte = static_cast<uint8_t>(x);
        }
        Bn v = NewBn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
        BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
        add(std::move(v));
    }

    for (const Bn& v : vals) {
        SCOPED_TRACE(Hex(v.get()));
        const ibefast::Fe a = RawFe(v.get());
        ibefast::Fe secret{}, pub{}, fermat{}, prod{}, inPlace = a;
        ibefast::feInvSecret(c, secret, a);
        ibefast::feInv(c, pub, a);
        ibefast::fePow(c, fermat, a, fermatExp);
        ibefast::feInvSecret(c, inPlace, inPlace);
        EXPECT_TRUE(ibefast::feEqual(c, secret, fermat));
        EXPECT_TRUE(ibefast::feEqual(c, pub, fermat));
        EXPECT_TRUE(ibefast::feEqual(c, inPlace, fermat));
        ibefast::feMul(c, prod, secret, a);
        if (BN_is_zero(v.get())) {
            EXPECT_TRUE(ibefast::feIsZero(c, secret));
            EXPECT_TRUE(ibefast::feIsZero(c, pub));
        } else {
            EXPECT_TRUE(ibefast::feEqual(c, prod, c.one));
        }
    }
}

Bn PrimeFromHex(const std::string& hex)
{
    const Bytes b = FromHex(hex);
    return NewBn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

const PrimeCase kPrimes[] = {
    {"toy", [] { return PrimeFromHex(ToyBf().p); }, 2},
    {"p2_61m1", [] { return PowerOfTwoLess(61, 1); }, 2},
    {"p2_127m1", [] { return PowerOfTwoLess(127, 1); }, 2},
    {"p2_128m159", [] { return PowerOfTwoLess(128, 159); }, 2},
    {"p2_255m19", [] { return PowerOfTwoLess(255, 19); }, 4},
    {"p2_256m189", [] { return PowerOfTwoLess(256, 189); }, 4},
    {"realistic", [] { return PrimeFromHex(RealBf().p); }, 8},
    {"p2_512m569", [] { return PowerOfTwoLess(512, 569); }, 8},
    {"p2_521m1", [] { return PowerOfTwoLess(521, 1); }, 16},
    {"rfc2409_768", [] { return NewBn(BN_get_rfc2409_prime_768(nullptr)); }, 16},
    {"rfc2409_1024", [] { return NewBn(BN_get_rfc2409_prime_1024(nullptr)); }, 16},
};

// ---------------- special cases of the secret additions ----------------

// A fixed-base multiplication adds one window at a time; for the scalars 2 d 16^w mod q (and their
// negatives) at the top windows the accumulator meets the window's point, its negative (infinity)
// and, one window later, adds to infinity. The masked selections must give the plain results there.
TEST_P(IbeSecretOps, WindowsMeetingTheAccumulator)
{
    const ibefast::Curve& c = curve();
    const ibefast::Table& table = this->table();
    ASSERT_GT(table.windows, 4);
    Bytes qb(c.pbytes);
    ASSERT_TRUE(ibefast::numToBytes(c.q, qb.data(), qb.size()));
    const Bn q = NewBn(BN_bin2bn(qb.data(), static_cast<int>(qb.size()), nullptr));
    BN_CTX* bc = BN_CTX_new();
    for (int w = table.windows - 4; w < table.windows; ++w) {
        for (int d = -16; d <= 16; ++d) {
            Bn k = NewBn(BN_new());
            BN_set_word(k.get(), 2u * static_cast<unsigned>(d < 0 ? -d : d));
            BN_lshift(k.get(), k.get(), 4 * w);
            if (d < 0) BN_sub(k.get(), q.get(), k.get());
            BN_nnmod(k.get(), k.get(), q.get(), bc);
            if (BN_is_zero(k.get())) continue;
            const ibefast::Num kn = ToNum(k.get());
            ibefast::Aff plain{}, secret{};
            ASSERT_TRUE(ibefast::tableMul(c, plain, table, kn));
            ASSERT_TRUE(ibefast::tableMulSecret(c, secret, table, kn)) << "w " << w << " d " << d;
            EXPECT_TRUE(ibefast::feEqual(c, plain.x, secret.x) && ibefast::feEqual(c, plain.y, secret.y))
                << "w " << w << " d " << d;
            EXPECT_TRUE(ibefast::tableMulSecretEquals(c, table, kn, plain));
        }
    }
    BN_CTX_free(bc);
}

// ---------------- sums and differences of scalars ----------------

// (a + b) mod m and (a - b) mod m in fixed width against the integer library, at the edges: sums
// just below, at and above m, a sum that carries out of the top limb (m close to 2^192), equal
// operands, and operands that are not below m (refused).
TEST(IbeSecretScalars, ModularSumsAndDifferences)
{
    const Bn m192 = PowerOfTwoLess(192, 237);  // odd, fills three limbs
    const Bn m160 = PowerOfTwoLess(159, 0);
    BN_add_word(m160.get(), 0x2f);  // odd, 160 bits
    BN_CTX* bc = BN_CTX_new();
    for (const BIGNUM* m : {m192.get(), m160.get()}) {
        const ibefast::Num mn = ToNum(m);
        std::vector<Bn> vals;
        for (unsigned v : {0u, 1u, 2u}) {
            Bn b = NewBn(BN_new());
            BN_set_word(b.get(), v);
            vals.push_back(std::move(b));
        }
        for (unsigned d : {1u, 2u}) {
            Bn b = NewBn(BN_dup(m));
            BN_sub_word(b.get(), d);
            vals.push_back(std::move(b));
        }
        Bn half = NewBn(BN_dup(m));
        BN_rshift1(half.get(), half.get());
        vals.push_back(NewBn(BN_dup(half.get())));
        BN_add_word(half.get(), 1);
        vals.push_back(std::move(half));
        for (const Bn& a : vals) {
            for (const Bn& b : vals) {
                Bn sum = NewBn(BN_new()), diff = NewBn(BN_new());
                BN_mod_add(sum.get(), a.get(), b.get(), m, bc);
                BN_mod_sub(diff.get(), a.get(), b.get(), m, bc);
                ibefast::Num r;
                ASSERT_TRUE(ibefast::numModAddSecret(r, ToNum(a.get()), ToNum(b.get()), mn));
                EXPECT_EQ(ibefast::numCompare(r, ToNum(sum.get())), 0) << Hex(a.get()) << " + " << Hex(b.get());
                ASSERT_TRUE(ibefast::numModSubSecret(r, ToNum(a.get()), ToNum(b.get()), mn));
                EXPECT_EQ(ibefast::numCompare(r, ToNum(diff.get())), 0) << Hex(a.get()) << " - " << Hex(b.get());
            }
        }
        ibefast::Num r;
        EXPECT_FALSE(ibefast::numModAddSecret(r, mn, ibefast::Num{}, mn));
        EXPECT_FALSE(ibefast::numModSubSecret(r, ibefast::Num{}, mn, mn));
    }
    BN_CTX_free(bc);
}

INSTANTIATE_TEST_SUITE_P(Primes, IbeInversion, ::testing::ValuesIn(kPrimes),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Sets, IbeSecretOps, ::testing::Values(SetCase{"toy", ToyBf}, SetCase{"realistic", RealBf}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
