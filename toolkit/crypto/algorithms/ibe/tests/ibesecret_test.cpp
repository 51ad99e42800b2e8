// The constant-time operations on secrets give exactly what the plain ones give: fixed-base
// multiplication at every kind of scalar (odd, even, 1, 2, q - 1, q - 2, with runs of ones and of
// zeros, random), exponentiation in Fp2 and inversion in Fp. They are reached through the
// schemes' golden ciphertexts too; here their edges are covered.
#include <gtest/gtest.h>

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

class IbeSecretOps : public ::testing::TestWithParam<SetCase> {};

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
    Env env;
    ASSERT_TRUE(env.ok());
    bf_ctx* bf = ImportBf(env, GetParam().params());
    ASSERT_NE(bf, nullptr);
    const ibefast::Curve& c = *bfCurve(bf)->fast;
    const ibefast::Table& table = *bfTable(bf)->table;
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
    bfFree(bf);
}

INSTANTIATE_TEST_SUITE_P(Sets, IbeSecretOps, ::testing::Values(SetCase{"toy", ToyBf}, SetCase{"realistic", RealBf}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
