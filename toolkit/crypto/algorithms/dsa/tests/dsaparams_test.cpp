// Domain parameters: generation (structure, progress events, cancel, reproducibility from seed
// and counter, the FIPS 186-2 example), the Param and clones.
#include <openssl/bn.h>

#include <array>

#include "crypto/algorithms/dsa/dsa.h"
#include "dsa_fixture.h"

namespace dsatest {
namespace {

// Tests DSA domain parameters by rebuilding them with OpenSSL and comparing the results. Bn owns
// one BIGNUM for the helpers: ExpectStructure checks the arithmetic relations between p, q and g,
// while QFromSeed and PFromSeed derive q and p again from a seed and counter. The tests take
// parameters from the toolkit's generator or its search for p, read them through the Param or
// MpBytes, and pass them to these helpers. Others cover progress events, cancelling, refused input
// and clones.
struct Bn {
    BIGNUM* v;
    explicit Bn(const Bytes& b) : v(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)) {}
    Bn() : v(BN_new()) {}
    ~Bn() { BN_free(v); }
    // Copying is barred because two holders of the same pointer would both free it.
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
};

// p has 1024 bits, q 160, both prime, q divides p - 1, g^q mod p = 1 and g is at least 2^31.
void ExpectStructure(const Bytes& pb, const Bytes& qb, const Bytes& gb)
{
    Bn p(pb), q(qb), g(gb), t, rem;
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_num_bits(p.v), 1024);
    EXPECT_EQ(BN_num_bits(q.v), 160);
    EXPECT_EQ(BN_check_prime(p.v, ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.v, ctx, nullptr), 1);
    // q must divide p - 1 for a subgroup of order q to exist; the remainder is taken of p - 1, not
    // p.
    BN_sub(t.v, p.v, BN_value_one());
    BN_mod(rem.v, t.v, q.v, ctx);
    EXPECT_TRUE(BN_is_zero(rem.v));
    // q is prime, so g^q mod p = 1 together with g > 1 means that g has order exactly q. The size
    // check below rules out g = 1.
    BN_mod_exp(t.v, g.v, q.v, p.v, ctx);
    EXPECT_TRUE(BN_is_one(t.v));
    EXPECT_GE(BN_num_bits(g.v), 32);
    BN_CTX_free(ctx);
}

// The recomputation of FIPS 186-2 appendix 2.2 from seed and counter, with OpenSSL's SHA-1.
Bytes QFromSeed(const Bytes& seed)
{
    Bn s(seed), one;
    BN_one(one.v);
    BN_add(one.v, s.v, one.v);
    // Keeps the low 160 bits, so the seed counts modulo 2^160: a seed of twenty FF bytes is
    // followed by zero.
    BN_mask_bits(one.v, 160);
    Bytes next(20);
    // Padded to 20 bytes because SHA-1 sees the leading zeros; a shorter string would give another
    // hash.
    BN_bn2binpad(one.v, next.data(), 20);
    Bytes u = dsaref::Sha1(seed), v = dsaref::Sha1(next);
    for (int i = 0; i < 20; ++i) u[i] ^= v[i];
    // Setting the top bit gives q exactly 160 bits, and the lowest bit makes it odd.
    u[0] |= 0x80;
    u[19] |= 1;
    return u;
}

Bytes PFromSeed(const Bytes& seed, const Bytes& qb, uint32_t counter, int L)
{
    // One less than the number of hash blocks: L = 1024 gives n = 6, so seven blocks, and L = 512
    // gives n = 3, so four.
    const int n = (L - 1) / 160;
    Bn w, v, q(qb), x, c, two;
    BN_zero(w.v);
    BN_CTX* ctx = BN_CTX_new();
    for (int k = 0; k <= n; ++k) {
        Bn sk(seed);
        // Offsets 0 and 1 were used for q, so p starts at 2 and each counter value takes the next
        // n + 1 offsets. With L = 512 and counter 105 they are 2 + 105 * 4 = 422 to 425.
        BN_add_word(sk.v, 2 + counter * (n + 1) + k);
        BN_mask_bits(sk.v, 160);
        Bytes in(20);
        BN_bn2binpad(sk.v, in.data(), 20);
        Bytes h = dsaref::Sha1(in);
        BN_bin2bn(h.data(), 20, v.v);
        // Block k lands at bit 160 * k, so the first hash forms the lowest bits.
        BN_lshift(v.v, v.v, 160 * k);
        BN_add(w.v, w.v, v.v);
    }
    // The blocks hold more than L - 1 bits, for example 1120 for L = 1024. The excess is cut off
    // and bit L - 1 is set, which puts the value between 2^(L-1) and 2^L.
    BN_mask_bits(w.v, L - 1);
    BN_set_bit(w.v, L - 1);
    BN_lshift1(two.v, q.v);
    // Subtracting the remainder modulo 2q and adding 1 makes p - 1 a multiple of 2q, so p is odd
    // and q divides p - 1. With small numbers, w = 100 and q = 7 give c = 2 and p = 99, and 98 = 7
    // * 14.
    BN_mod(c.v, w.v, two.v, ctx);
    BN_sub(x.v, w.v, c.v);
    BN_add_word(x.v, 1);
    Bytes out(BN_num_bytes(x.v));
    BN_bn2bin(x.v, out.data());
    BN_CTX_free(ctx);
    return out;
}

class DsaParamsTest : public DsaTest {
protected:
    // Reads an integer as big-endian bytes for comparison; the buffer takes values of up to 2048
    // bits.
    Bytes MpBytes(TnMpInt* v)
    {
        unsigned char buf[256];
        uint32_t len = 0;
        int neg = 0;
        EXPECT_EQ(TnGetMpIntOps(mp)->mpIntToOctetString(v, &neg, buf, sizeof buf, &len), 0);
        return Bytes(buf, buf + len);
    }
};

TEST_F(DsaParamsTest, GeneratedParametersAreSoundAndReportProgress)
{
    TnParameterObject* params = NewParams();
    EventLog log;
    TnSurrenderInfo info = log.Info();
    // Parameter objects take a surrender record through the generic object call.
    ASSERT_EQ(TarnSetObjectSurrender(params, &info, 0, 0, 0), 0);
    uint32_t size = 1024;
    ASSERT_EQ(TnGenerateParameters(TnParamGenImplDSAParams, &size, nullptr, params), 0);
    TnDsaParamsInfo* got = nullptr;
    ASSERT_EQ(TnGetParameterParam(params, TnParameterParamDSAParams, &got), 0);
    ExpectStructure(ToBytes(got->p, got->pLength), ToBytes(got->q, got->qLength), ToBytes(got->g, got->gLength));

    // {0x100, 0, 1} first, then steps 2, 3, ... one by one, and {0x100, 0, 0} last.
    ASSERT_GE(log.events.size(), 3u);
    // The last event is left out of the loop because its step is 0 and would break the rising
    // sequence.
    for (size_t i = 0; i + 1 < log.events.size(); ++i) {
        EXPECT_EQ(log.events[i].event, 0x100);
        EXPECT_EQ(log.events[i].value, 0);
        EXPECT_EQ(log.events[i].step, static_cast<int>(i + 1));
    }
    EXPECT_EQ(log.events.back().event, 0x100);
    EXPECT_EQ(log.events.back().step, 0);

    // OpenSSL makes and uses keys over them.
    dsaref::Key key = dsaref::GenerateKeyWithParams(ToBytes(got->p, got->pLength), ToBytes(got->q, got->qLength),
                                                    ToBytes(got->g, got->gLength));
    Bytes digest = dsaref::Sha1(Bytes{1, 2, 3});
    EXPECT_EQ(dsaref::Verify(key, digest, dsaref::Sign(key, digest)), 1);

    // A clone returns the same values; a second generation into the object is refused.
    TnParameterObject* clone = nullptr;
    ASSERT_EQ(TnCloneObject(params, &clone), 0);
    ownedParams.push_back(clone);
    TnDsaParamsInfo* cloned = nullptr;
    ASSERT_EQ(TnGetParameterParam(clone, TnParameterParamDSAParams, &cloned), 0);
    // Different records with equal contents: the clone must not hand out the info of its source.
    EXPECT_NE(cloned, got);
    EXPECT_EQ(ToBytes(cloned->p, cloned->pLength), ToBytes(got->p, got->pLength));
    EXPECT_EQ(ToBytes(cloned->q, cloned->qLength), ToBytes(got->q, got->qLength));
    EXPECT_EQ(ToBytes(cloned->g, cloned->gLength), ToBytes(got->g, got->gLength));
    // params already holds the generated values, which is the reason for the refusal.
    EXPECT_EQ(TnGenerateParameters(TnParamGenImplDSAParams, &size, nullptr, params), TN_ERROR_INVALID_PARAM_OBJ);
}

TEST_F(DsaParamsTest, CancelStopsGenerationAndStoresNothing)
{
    for (int cancelAt : {1, 2, 3}) {  // start, first q, first p candidate
        // A new object for each round keeps the check for stored values independent of the round
        // before.
        TnParameterObject* params = NewParams();
        EventLog log;
        log.cancelAt = cancelAt;
        // A value other than the default cancel code shows that the callback's own return value
        // reaches the caller unchanged.
        log.cancelValue = 777;
        TnSurrenderInfo info = log.Info();
        ASSERT_EQ(TarnSetObjectSurrender(params, &info, 0, 0, 0), 0);
        uint32_t size = 1024;
        EXPECT_EQ(TnGenerateParameters(TnParamGenImplDSAParams, &size, nullptr, params), 777) << cancelAt;
        // No further event may follow the cancelling one, not even the closing event with step 0.
        EXPECT_EQ(static_cast<int>(log.events.size()), cancelAt);
        TnDsaParamsInfo* got = nullptr;
        EXPECT_NE(TnGetParameterParam(params, TnParameterParamDSAParams, &got), 0);
        EXPECT_EQ(got, nullptr);
    }
}

TEST_F(DsaParamsTest, SeedAndCounterReproduceQAndP)
{
    const TnMpIntOps* ops = TnGetMpIntOps(mp);
    TnMpInt *p = nullptr, *q = nullptr, *g = nullptr, *h = nullptr;
    // Addresses of the pointers, so that create can fill them and destroy can take them in the
    // same kind of loop.
    TnMpInt** all[] = {&p, &q, &g, &h};
    for (TnMpInt** v : all) ASSERT_EQ(ops->create(mp, v), 0);
    unsigned char seed[20];
    uint32_t seedLength = 0, counter = 0;
    int32_t step = 0;
    ASSERT_EQ(
        TarnGeneratePQGFips186(mp, nullptr, 0x100, &step, 1024, 160, random, p, q, g, h, seed, &seedLength, &counter),
        0);
    ASSERT_EQ(seedLength, 20u);
    Bytes s(seed, seed + 20);
    EXPECT_EQ(MpBytes(q), QFromSeed(s));
    // Uses the toolkit's own q and counter, so a wrong counter shows up as a different p even if
    // that p is prime.
    EXPECT_EQ(MpBytes(p), PFromSeed(s, MpBytes(q), counter, 1024));
    ExpectStructure(MpBytes(p), MpBytes(q), MpBytes(g));

    EXPECT_EQ(
        TarnGeneratePQGFips186(mp, nullptr, 0x100, &step, 2048, 160, random, p, q, g, h, seed, &seedLength, &counter),
        TN_ERROR_INVALID_PARAM_LENGTH);
    EXPECT_EQ(
        TarnGeneratePQGFips186(mp, nullptr, 0x100, &step, 1024, 256, random, p, q, g, h, seed, &seedLength, &counter),
        TN_ERROR_INVALID_PARAM_LENGTH);
    // These integers are in none of the fixture's lists and must go before TearDown destroys mp.
    for (TnMpInt** v : all) ops->destroy(v);
}

TEST_F(DsaParamsTest, SearchForPFindsTheFips186ExampleAtCounter105)
{
    Fips186Example ex;
    // Checks the helper and the example against each other first, so a later mismatch points to
    // the search.
    ASSERT_EQ(QFromSeed(ex.seed), ex.q);
    const TnMpIntOps* ops = TnGetMpIntOps(mp);
    TnMpInt *p = nullptr, *q = nullptr;
    ASSERT_EQ(ops->create(mp, &p), 0);
    ASSERT_EQ(ops->create(mp, &q), 0);
    ASSERT_EQ(ops->octetStringToMpInt(0, ex.q.data(), U(ex.q), q), 0);
    uint32_t counter = 0;
    int found = 0;
    int32_t step = 0;
    // The search gets the published seed and q and must pass over the candidates of counters 0 to
    // 104 before it stops at 105.
    ASSERT_EQ(TarnDsaSearchP(mp, nullptr, 0x100, &step, 512, random, ex.seed.data(), q, p, &counter, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(counter, ex.counter);
    EXPECT_EQ(MpBytes(p), ex.p);
    ops->destroy(&p);
    ops->destroy(&q);
}

TEST_F(DsaParamsTest, ParamChecksAndGets)
{
    const dsaref::Key& key = SharedOpensslKey();
    Bytes p = key.p, q = key.q, g = key.g;
    // Still 128 bytes long, but the first one is zero, so a check of the length alone would let it
    // through.
    Bytes p127(128, 0);
    std::copy(p.begin() + 1, p.end(), p127.begin() + 1);  // 128 bytes, leading zero
    Bytes q19(q.begin() + 1, q.end());
    struct Case {
        const char* what;
        Bytes p, q, g;
    } bad[] = {
        {"p with a leading zero byte", p127, q, g},
        {"p of 64 bytes", Bytes(p.begin(), p.begin() + 64), q, g},
        {"q of 19 bytes", p, q19, g},
        {"no g", p, q, {}},
    };
    for (Case& c : bad) {
        TnParameterObject* params = NewParams();
        // Where g is empty a null pointer is passed with length 0, which makes the last case a
        // missing value.
        TnDsaParamsInfo info{c.p.data(), U(c.p), c.q.data(), U(c.q), c.g.empty() ? nullptr : c.g.data(), U(c.g)};
        EXPECT_EQ(TnSetParameterParam(params, TnParameterParamDSAParams, &info), TN_ERROR_INVALID_ASSOCIATED_INFO)
            << c.what;
    }
    TnParameterObject* params = NewParams();
    TnDsaParamsInfo* got = nullptr;
    EXPECT_EQ(TnGetParameterParam(params, TnParameterParamDSAParams, &got), TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(TnSetParameterParam(params, TnParameterParamDSAParams, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnDsaParamsInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g)};
    ASSERT_EQ(TnSetParameterParam(params, TnParameterParamDSAParams, &info), 0);
    // The same valid values are refused the second time: a parameter object can be filled once.
    EXPECT_EQ(TnSetParameterParam(params, TnParameterParamDSAParams, &info), TN_ERROR_INVALID_SET);
    ASSERT_EQ(TnGetParameterParam(params, TnParameterParamDSAParams, &got), 0);
    EXPECT_EQ(ToBytes(got->p, got->pLength), p);
    // The get returns g without leading zeros, hence the trimmed value on the other side; p has
    // its top byte set and is compared whole.
    EXPECT_EQ(ToBytes(got->g, got->gLength), Trim(g));

    uint32_t size = 2048;
    EXPECT_EQ(TnGenerateParameters(TnParamGenImplDSAParams, &size, nullptr, NewParams()),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The size is wrong here too, but the unknown type is reported, so the type is checked first.
    EXPECT_EQ(TnParamGenImplDSAParams(NewParams(), &size, 609, nullptr), TN_ERROR_INVALID_TYPE);
}

TEST(DsaOctets, AddCarriesAndWraps)
{
    // The last octet is the lowest: 00FFFE + 3 = 010001, with the carry running through two
    // octets.
    unsigned char a[3] = {0x00, 0xFF, 0xFE};
    TarnAddToOctets(a, 3, 3);
    EXPECT_EQ(Bytes(a, a + 3), (Bytes{0x01, 0x00, 0x01}));
    unsigned char b[2] = {0xFF, 0xFF};
    // FFFF + 10002 = 20001, of which two octets keep 0001; the carry out of the first octet is
    // dropped.
    TarnAddToOctets(b, 2, 0x10002);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x00, 0x01}));
}

}  // namespace
}  // namespace dsatest
