// FIPS 186 generator: the G function against the FIPS 186-2 appendix 5 example, the step
// arithmetic against an independent big-number computation, the continuous test's block order,
// seeding rules, and the random-object wrapper.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cerrno>
#include <cstring>

#include "crypto/algorithms/block/tests/symfixture.h"
#include "crypto/algorithms/fips186/fips186.h"
#include "crypto/random/random.h"
#include "tn/error.h"

namespace tarn::testing {
namespace {

constexpr std::string_view kP =
    "8df2a494492276aa3d25759bb06869cbeac0d83afb8d0cf7cbb8324f0d7882e5d0762fc5b7210eafc2e9adac32ab7aac49693dfbf83724c2"
    "ec0736ee31c80291";
constexpr std::string_view kQ = "c773218c737ec8ee993b4f2ded30f48edace915f";
constexpr std::string_view kG =
    "626d027839ea0a13413163a55b4cb500299d5522956cefcb3bff10f399ce2c2e71cb9de5fa24babf58e5b79521925c9cc42e9f6f464b088c"
    "c572af53e6d78802";
constexpr std::string_view kY =
    "19131871d75b1612a819f29d78d1b0d7346f7aa77bb62a859bfd6c5675da9d212d3a36ef1672ef660b8c7c255cc0ec74858fba33f44c0669"
    "9630a76b030ee333";
constexpr std::uint32_t kTx[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr std::uint32_t kTk[5] = {0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0, 0x67452301};

struct Bn {
    BIGNUM* b = BN_new();
    Bn() = default;
    explicit Bn(const Bytes& v) { BN_bin2bn(v.data(), int(v.size()), b); }
    ~Bn() { BN_free(b); }
    Bytes Out(int len) const
    {
        Bytes v(len);
        BN_bn2binpad(b, v.data(), len);
        return v;
    }
};

std::string GModQ(const std::uint32_t t[5], std::string_view keyHex)
{
    const Bytes key = Hex(keyHex);
    std::uint8_t w[20];
    fips186::G(t, key.data(), key.size(), w);
    Bn wb(Bytes(w, w + 20)), q(Hex(kQ)), r;
    BN_CTX* ctx = BN_CTX_new();
    BN_mod(r.b, wb.b, q.b, ctx);
    BN_CTX_free(ctx);
    return ToHex(r.Out(20));
}

TEST(Fips186, GFunctionMatchesPublishedDsaExample)
{
    const std::string x = GModQ(kTx, "bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6");
    EXPECT_EQ(x, "2070b3223dba372fde1c0ffc7b2e3b498b260614");
    EXPECT_EQ(GModQ(kTk, "687a66d90648f993867e121f4ddf9ddb01205584"), "358dad571462710f50e254cf1a376b2bdeaadfbf");
    // The published public value ties x to the example's domain parameters.
    Bn p(Hex(kP)), g(Hex(kG)), xb(Hex(x)), y;
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(y.b, g.b, xb.b, p.b, ctx);
    BN_CTX_free(ctx);
    EXPECT_EQ(ToHex(y.Out(64)), std::string(kY));
}

// Independent model of one generator step: XVAL = XKEY + XSEED, w = G(XVAL), XKEY += w + 1.
struct Model {
    Bytes xkey, xseed = Bytes(32, 0);
    const std::uint32_t* t;
    Bytes Step()
    {
        Bytes out;
        BN_CTX* ctx = BN_CTX_new();
        Bn mod;
        BN_set_bit(mod.b, 256);
        for (int half = 0; half < 2; ++half) {
            Bn k(xkey), s(xseed), v;
            BN_mod_add(v.b, k.b, s.b, mod.b, ctx);
            const Bytes xval = v.Out(32);
            std::uint8_t w[20];
            fips186::G(t, xval.data(), 32, w);
            out.insert(out.end(), w, w + 20);
            Bn wb(Bytes(w, w + 20)), nk;
            BN_add(nk.b, k.b, wb.b);
            BN_add_word(nk.b, 1);
            BN_mod(nk.b, nk.b, mod.b, ctx);
            xkey = nk.Out(32);
        }
        BN_CTX_free(ctx);
        return out;
    }
};

Bytes Seq(int n, int start)
{
    Bytes v(n);
    for (int i = 0; i < n; ++i) v[i] = std::uint8_t(start + 7 * i);
    return v;
}

class Fips186Object : public SymTest {
protected:
    TnRandomObject* Make(std::uint32_t variant, const Bytes& xkey, const Bytes* q = nullptr, int expect = 0)
    {
        TnFips186Info info{
            xkey.data(), uint32_t(xkey.size()), q ? q->data() : nullptr, q ? uint32_t(q->size()) : 0u, nullptr,
            variant};
        TnRandomObject* r = nullptr;
        EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplFips186Prng, &info, &r), expect);
        if (r) Own(r);
        return r;
    }
};

TEST_F(Fips186Object, FirstBlockHeldBackOrDiscardedByVariant)
{
    const Bytes xkey = Seq(32, 3), seed = Seq(32, 101);
    for (std::uint32_t variant : {0x31u, 0x831u, 0x32u, 0x832u}) {
        SCOPED_TRACE(variant);
        TnRandomObject* r = Make(variant, xkey);
        ASSERT_EQ(TnSeedRandom(r, seed.data(), 32), 0);
        Bytes out(80);
        ASSERT_EQ(TnGenerateRandomBytes(r, out.data(), 80), 0);
        // The 32 seed bytes are the first seed: they become XSEED without a step of their own.
        Model m{xkey, seed, (variant & 0xFF) == 0x32 ? kTk : kTx};
        const Bytes first = m.Step(), second = m.Step(), third = m.Step();
        Bytes want = (variant & 0x800) ? second : first;
        const Bytes& next = (variant & 0x800) ? third : second;
        want.insert(want.end(), next.begin(), next.end());
        EXPECT_EQ(ToHex(out), ToHex(want));
    }
}

TEST_F(Fips186Object, SplitRequestsDeliverTheSameStream)
{
    const Bytes xkey = Seq(32, 9), seed = Seq(32, 55);
    TnRandomObject* a = Make(0x31, xkey);
    TnRandomObject* b = Make(0x31, xkey);
    ASSERT_EQ(TnSeedRandom(a, seed.data(), 32), 0);
    ASSERT_EQ(TnSeedRandom(b, seed.data(), 32), 0);
    Bytes whole(120), parts(120);
    ASSERT_EQ(TnGenerateRandomBytes(a, whole.data(), 120), 0);
    std::size_t off = 0;
    for (std::size_t n : {1u, 39u, 5u, 35u, 40u}) {
        ASSERT_EQ(TnGenerateRandomBytes(b, parts.data() + off, uint32_t(n)), 0);
        off += n;
    }
    EXPECT_EQ(whole, parts);
}

TEST_F(Fips186Object, WithQEveryBlockIsReducedAndBelowQ)
{
    const Bytes xkey = Seq(32, 1), seed = Seq(32, 77), q = Hex(kQ);
    TnRandomObject* r = Make(0x831, xkey, &q);
    ASSERT_EQ(TnSeedRandom(r, seed.data(), 32), 0);
    Model m{xkey, seed, kTx};
    m.Step();  // the discarded first block
    BN_CTX* ctx = BN_CTX_new();
    Bn qb(q);
    for (int i = 0; i < 4; ++i) {
        Bytes got(20);
        if (i == 1) {
            ASSERT_EQ(TnGenerateRandomBytes(r, got.data(), 10), 0);
            ASSERT_EQ(TnGenerateRandomBytes(r, got.data() + 10, 10), 0);
        } else {
            ASSERT_EQ(TnGenerateRandomBytes(r, got.data(), 20), 0);
        }
        Bn w(m.Step()), x;
        BN_mod(x.b, w.b, qb.b, ctx);
        EXPECT_EQ(ToHex(got), ToHex(x.Out(20))) << i;
        EXPECT_LT(BN_cmp(Bn(got).b, qb.b), 0);
    }
    BN_CTX_free(ctx);
}

TEST_F(Fips186Object, SeedingRules)
{
    const Bytes xkey = Seq(32, 5);
    // A seed equal to XKEY is refused and the object stays usable.
    TnRandomObject* r = Make(0x831, xkey);
    EXPECT_EQ(TnSeedRandom(r, xkey.data(), 32), TN_ERROR_INSUFFICIENT_SEED);
    const Bytes seed = Seq(32, 200);
    EXPECT_EQ(TnSeedRandom(r, seed.data(), 32), 0);
    Bytes out(16);
    EXPECT_EQ(TnGenerateRandomBytes(r, out.data(), 16), 0);
    // Fewer than 32 seed bytes ever: bytes are written and the shortfall reported.
    TnRandomObject* thin = Make(0x831, xkey);
    EXPECT_EQ(TnSeedRandom(thin, seed.data(), 16), 0);
    EXPECT_EQ(TnGenerateRandomBytes(thin, out.data(), 16), TN_ERROR_INSUFFICIENT_SEED);
    EXPECT_EQ(TnGenerateRandomBytes(thin, out.data(), 16), TN_ERROR_INSUFFICIENT_SEED);  // still usable
    // More than 32 seed bytes run steps that the model reproduces.
    TnRandomObject* fat = Make(0x31, xkey);
    const Bytes longSeed = Seq(70, 31);
    EXPECT_EQ(TnSeedRandom(fat, longSeed.data(), 70), 0);
    Bytes got(40);
    EXPECT_EQ(TnGenerateRandomBytes(fat, got.data(), 40), 0);
    Model m{xkey, Bytes(longSeed.begin(), longSeed.begin() + 32), kTx};
    m.Step();  // second 32 bytes arrive: step with the first
    m.xseed = Bytes(longSeed.begin() + 32, longSeed.begin() + 64);
    m.Step();  // last 6 bytes arrive: step with the second
    m.xseed = Bytes(26, 0);
    m.xseed.insert(m.xseed.end(), longSeed.begin() + 64, longSeed.end());
    m.Step();  // generate takes up the waiting 6 bytes
    EXPECT_EQ(ToHex(got), ToHex(m.Step()));
}

// Seed bytes beyond the first 32 ever received are a reseed even when they come in a later call:
// they are left-padded into XSEED, stepped once with the output thrown away, and never compared
// with XKEY (only the very first full seed is).
TEST_F(Fips186Object, LaterSeedCallsReseed)
{
    const Bytes xkey = Seq(32, 17);
    struct Case {
        const char* name;
        int first, second;
        bool secondIsXkey;
    };
    for (const Case& k : {Case{"full then full", 32, 32, false}, Case{"full then short", 32, 10, false},
                          Case{"full then the current XKEY", 32, 32, true}, Case{"short then full", 10, 32, false}}) {
        SCOPED_TRACE(k.name);
        TnRandomObject* r = Make(0x831, xkey);
        const Bytes s1 = Seq(k.first, 90);
        ASSERT_EQ(TnSeedRandom(r, s1.data(), uint32_t(s1.size())), 0);
        Bytes out(40);
        EXPECT_EQ(TnGenerateRandomBytes(r, out.data(), 40), k.first < 32 ? TN_ERROR_INSUFFICIENT_SEED : 0);
        Bytes xseed = s1;
        xseed.resize(32, 0);  // a first seed lands at the start of the zero XSEED
        Model m{xkey, xseed, kTx};
        m.Step();  // held back for comparison only
        EXPECT_EQ(ToHex(out), ToHex(m.Step()));
        const Bytes s2 = k.secondIsXkey ? m.xkey : Seq(k.second, 150);
        EXPECT_EQ(TnSeedRandom(r, s2.data(), uint32_t(s2.size())), 0);
        ASSERT_EQ(TnGenerateRandomBytes(r, out.data(), 40), 0);
        m.xseed = Bytes(32 - s2.size(), 0);
        m.xseed.insert(m.xseed.end(), s2.begin(), s2.end());
        m.Step();  // the reseed step
        EXPECT_EQ(ToHex(out), ToHex(m.Step()));
    }
}

TEST_F(Fips186Object, RefusedInfos)
{
    const Bytes xkey = Seq(32, 5), shortKey = Seq(20, 5), q21 = Seq(21, 0x90), qLowTop = Seq(20, 0x10);
    Make(0x33, xkey, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    Make(0x831, shortKey, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    Make(0x831, xkey, &q21, TN_ERROR_INVALID_ASSOCIATED_INFO);
    Make(0x831, xkey, &qLowTop, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnRandomObject* r = nullptr;
    EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplFips186Prng, nullptr, &r), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(r, nullptr);
}

TEST_F(Fips186Object, RandomObjectWrapper)
{
    EXPECT_EQ(TnGenerateRandomBytes(nullptr, nullptr, 0), 0);
    // No Impl: refused and retired from the first call on.
    TnRandomObject* bare = nullptr;
    ASSERT_EQ(TnCreateRandomObject(lib, nullptr, nullptr, &bare), 0);
    Own(bare);
    unsigned char b[8];
    EXPECT_EQ(TnGenerateRandomBytes(bare, b, 8), TN_ERROR_INVALID_RANDOM_OBJ);
    EXPECT_EQ(TnSeedRandom(bare, b, 8), TN_ERROR_INVALID_RANDOM_OBJ);
    // The operating-system seeded generator gives differing streams.
    TnRandomObject* a = nullptr;
    TnRandomObject* c = nullptr;
    ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &a), 0);
    Own(a);
    ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &c), 0);
    Own(c);
    Bytes x(64), y(64);
    EXPECT_EQ(TnGenerateRandomBytes(a, x.data(), 64), 0);
    EXPECT_EQ(TnGenerateRandomBytes(c, y.data(), 64), 0);
    EXPECT_NE(x, y);
    TnRandomObject* wrong = nullptr;
    EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &wrong), 0);
    Own(wrong);
    EXPECT_EQ(TnRandomImplCAPIAutoSeed(&wrong, nullptr, 545), TN_ERROR_INVALID_TYPE);
    EXPECT_EQ(TnDestroyRandomObject(reinterpret_cast<TnRandomObject**>(&mp)), TN_ERROR_INVALID_RANDOM_OBJ);
}

// Without the operating system's generator no generator is made: the seeded Impl fails with
// TN_ERROR_RANDOM_OBJECT and the fallback with TN_ERROR_INSUFFICIENT_SEED, each logging the
// system's error, and nothing weaker takes their place.
TEST_F(Fips186Object, FailingOsGeneratorBuildsNoGenerator)
{
    struct Restore {
        TarnOsRandomSource before;
        ~Restore() { TarnSetOsRandomSource(before); }
    } restore{TarnSetOsRandomSource([](unsigned char* buf, uint32_t length, int* outErrno) {
        std::memset(buf, 0xAA, length);  // what a careless caller would go on with
        *outErrno = EIO;
        return false;
    })};
    TnRandomObject* seeded = nullptr;
    EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &seeded), TN_ERROR_RANDOM_OBJECT);
    EXPECT_EQ(seeded, nullptr);
    TnErrorList* trail = nullptr;
    ASSERT_EQ(TnGetErrorCtxEntry(errors, 0, &trail), 0);
    ASSERT_NE(trail, nullptr);
    bool sawSystemCode = false;
    for (uint32_t i = 0; i < trail->count; ++i) sawSystemCode |= trail->entries[i].systemCode == EIO;
    EXPECT_TRUE(sawSystemCode);

    TnRandomObject* weak = nullptr;
    EXPECT_EQ(TarnBuildWeakSeedRandom(lib, &weak), TN_ERROR_INSUFFICIENT_SEED);
    EXPECT_EQ(weak, nullptr);
}

}  // namespace
}  // namespace tarn::testing
