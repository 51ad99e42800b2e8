// Field arithmetic on secrets lets no secret decide a branch or an address. Under memcheck (the
// release pass runs this test there, as "toolkit_ibe_tests.UnderMemcheck") the operands are marked
// undefined, and every conditional jump or memory index that depends on them is an error that
// memcheck counts. memcheck hides ADX from the program, so what it sees is the portable kernels,
// which are the only ones on processors without ADX and for every size but eight limbs. Outside
// memcheck the test has nothing to observe and is skipped.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

#include "crypto/algorithms/ibe/ibefast.h"
#include "kribetesting.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define IBE_HAVE_MEMCHECK 1
#endif

using namespace kribetesting;

namespace {

#ifdef IBE_HAVE_MEMCHECK
void Secret(void* p, size_t n)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void Public(void* p, size_t n)
{
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}
long Errors()
{
    return static_cast<long>(VALGRIND_COUNT_ERRORS);
}
bool UnderMemcheck()
{
    return RUNNING_ON_VALGRIND != 0;
}
#else
void Secret(void*, size_t) {}
void Public(void*, size_t) {}
long Errors()
{
    return 0;
}
bool UnderMemcheck()
{
    return false;
}
#endif

ibefast::Num NumFromHex(const std::string& hex)
{
    const Bytes b = FromHex(hex);
    return ibefast::numFromBytes(b.data(), b.size());
}

// 2^bits - minus.
ibefast::Num PowerOfTwoLess(int bits, unsigned minus)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> b(BN_new(), &BN_free);
    BN_set_bit(b.get(), bits);
    BN_sub_word(b.get(), minus);
    Bytes be(static_cast<size_t>(BN_num_bytes(b.get())));
    BN_bn2bin(b.get(), be.data());
    return ibefast::numFromBytes(be.data(), be.size());
}

// One modulus per limb count; the 512-bit one of the realistic set also has the ADX kernel.
TEST(IbeConstantTime, SecretFieldOperandsDecideNoBranch)
{
    if (!UnderMemcheck()) GTEST_SKIP() << "observable under memcheck only";
    ibefast::forcePortable(true);
    const ibefast::Num moduli[] = {NumFromHex(ToyBf().p), PowerOfTwoLess(255, 19), NumFromHex(RealBf().p),
                                   PowerOfTwoLess(521, 1)};
    const ibefast::Num exponent = NumFromHex(RealBf().s);
    for (const ibefast::Num& p : moduli) {
        ibefast::Curve c;
        ASSERT_TRUE(ibefast::curveSetup(c, p, p, p));
        SCOPED_TRACE(c.n);
        // Operands near p, where the final subtraction of a product is taken for some and not
        // for others: the squares of p - 1 - i.
        ibefast::Fe a{}, b{};
        ibefast::feSub(c, a, a, c.one);
        ibefast::feSub(c, b, a, c.one);
        ibefast::Fe2 base{};
        base.re = a;
        base.im = b;
        ibefast::Num e = exponent;
        Secret(&a, sizeof a);
        Secret(&b, sizeof b);
        Secret(&base, sizeof base);
        Secret(e.w.data(), e.w.size() * sizeof e.w[0]);

        const long before = Errors();
        ibefast::Fe r[7];
        ibefast::feMul(c, r[0], a, b);
        ibefast::feSqr(c, r[1], a);
        ibefast::feMul(c, r[1], r[1], r[0]);
        ibefast::feAdd(c, r[2], a, b);
        ibefast::feSub(c, r[3], a, b);
        ibefast::feNeg(c, r[4], a);
        ibefast::feInvSecret(c, r[5], b);
        ibefast::Fe2 pw;
        ibefast::fe2PowSecret(c, pw, base, e, 160);
        r[6] = pw.re;
        Public(r, sizeof r);
        EXPECT_EQ(Errors(), before) << "a secret decided a branch or an address (see memcheck's report)";
    }
    ibefast::forcePortable(false);
}

}  // namespace
