// DSA keys: key-pair generation with and without given parameters, the key Params, their cached
// infos and clones.
#include <openssl/bn.h>

#include <array>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/api/keyobj.h"
#include "dsa_fixture.h"

namespace dsatest {
namespace {

// Checks that the toolkit generates, stores, returns and clones DSA keys correctly. Keys go in
// through the key Params or come from TnGenerateKeyPair, are read back with Values, and are
// compared with an OpenSSL key or with y recomputed by ModExp. The tests also fix which status
// each bad size, missing value, occupied key object or key object without an implementation gives.
// The class adds nothing to the fixture but a name for the suite.
class DsaKeyTest : public DsaTest {};

// Computes g^x mod p with OpenSSL, independently of the toolkit's integer code. The result carries
// no leading zero bytes, so it equals a stored y only if that y is in its shortest form too.
Bytes ModExp(const Bytes& g, const Bytes& x, const Bytes& p)
{
    BIGNUM* bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
    BIGNUM* bx = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    // The result overwrites the base, so bg is the value written out below.
    BN_mod_exp(bg, bg, bx, bp, ctx);
    Bytes out(BN_num_bytes(bg));
    BN_bn2bin(bg, out.data());
    BN_free(bg);
    BN_free(bx);
    BN_free(bp);
    BN_CTX_free(ctx);
    return out;
}

TEST_F(DsaKeyTest, GenerationWithFreshParametersGivesAMatchingPair)
{
    TnKeyObject* pub = NewKey();
    TnKeyObject* pri = NewKey();
    EventLog log;
    TnSurrenderInfo info = log.Info();
    // The callback is attached to the private key object alone, yet it receives the parameter, key
    // and pair-test events of the whole generation.
    ASSERT_EQ(TnSetKeyParam(pri, TnKeyParamSurrenderCtx, &info), 0);
    uint32_t size = 1024;
    ASSERT_EQ(TnGenerateKeyPair(TnKeyPairGenDSAAndParams, &size, nullptr, pub, pri), 0);
    // Both halves are read back separately, so the comparisons below show that the two objects
    // hold the same group and the same y.
    dsaref::Key a = Values(pub, false), b = Values(pri, true);
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(a.q, b.q);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.p.size(), 128u);
    EXPECT_EQ(a.q.size(), 20u);
    // The defining relation of the pair: y = g^x mod p, with x taken from the private object.
    EXPECT_EQ(ModExp(b.g, b.x, b.p), b.y);
    EXPECT_EQ(TarnTestDsaKeyPair(lib, nullptr, pub, pri, random), 0);

    // Key events frame the parameter events: {0x101,0,1}, parameter generation, {0x101,0,2},
    // then the pair test's sign and verify events, {0x101,0,0}.
    std::vector<std::array<int, 3>> keyEvents;
    size_t paramEvents = 0;
    for (const TnSurrenderEvent& e : log.events) {
        // Other event codes, such as those of the pair test's signing and verifying, are passed
        // over, so the exact comparison below covers the key events only.
        if (e.event == 0x101) keyEvents.push_back({e.event, e.value, e.step});
        if (e.event == 0x100) ++paramEvents;
    }
    EXPECT_EQ(keyEvents, (std::vector<std::array<int, 3>>{{0x101, 0, 1}, {0x101, 0, 2}, {0x101, 0, 0}}));
    // The number of parameter events depends on how long the random search takes, so only a lower
    // bound can be checked.
    EXPECT_GE(paramEvents, 3u);
    EXPECT_EQ(log.events.front().event, 0x101);
    EXPECT_EQ(log.events.back().event, 0x101);

    // OpenSSL accepts the pair.
    Bytes digest = dsaref::Sha1(Bytes{'k'});
    // Signs with the private object's values and verifies with the public object's, so a mismatch
    // between the halves would show here as well.
    EXPECT_EQ(dsaref::Verify(a, digest, dsaref::Sign(b, digest)), 1);
}

TEST_F(DsaKeyTest, GenerationOverGivenParameters)
{
    const dsaref::Key& ref = SharedOpensslKey();
    TnParameterObject* params = NewParams();
    Bytes p = ref.p, q = ref.q, g = ref.g;
    TnDsaParamsInfo pinfo{p.data(), U(p), q.data(), U(q), g.data(), U(g)};
    ASSERT_EQ(TnSetParameterParam(params, TnParameterParamDSAParams, &pinfo), 0);
    TnKeyObject* pub = NewKey();
    TnKeyObject* pri = NewKey();
    ASSERT_EQ(TnGenerateKeyPair(TnKeyPairGenDSA, params, nullptr, pub, pri), 0);
    dsaref::Key k = Values(pri, true);
    EXPECT_EQ(k.p, p);
    // g may have leading zero bytes on one side only, so both are trimmed and compared as numbers.
    EXPECT_EQ(Trim(k.g), Trim(g));
    EXPECT_EQ(ModExp(k.g, k.x, k.p), k.y);
    // Into keys that already hold a key.
    EXPECT_EQ(TnGenerateKeyPair(TnKeyPairGenDSA, params, nullptr, NewKey(), pri), TN_ERROR_INVALID_PRI_KEY_OBJ);

    // Parameter objects without DSA parameters, and bad sizes.
    TnKeyObject* fresh = NewKey();
    TnParameterObject* empty = NewParams();
    EXPECT_EQ(TnKeyPairGenDSA(fresh, empty, 576, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnKeyPairGenDSA(fresh, nullptr, 576, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    uint32_t size = 2048;
    EXPECT_EQ(TnKeyPairGenDSAAndParams(fresh, &size, 576, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The size is as wrong as in the line before, but the status differs, which shows that the
    // type is checked before the size.
    EXPECT_EQ(TnKeyPairGenDSAAndParams(fresh, &size, 577, nullptr), TN_ERROR_INVALID_TYPE);
}

TEST_F(DsaKeyTest, KeyParamSizes)
{
    const dsaref::Key& ref = SharedOpensslKey();
    struct Case {
        const char* what;
        size_t pLength;
        bool isPrivate;
        int status;
    } cases[] = {
        {"public p of 63 bytes", 63, false, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"public p of 64 bytes", 64, false, 0},
        {"public p of 256 bytes", 256, false, 0},
        {"public p of 257 bytes", 257, false, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"private p of 64 bytes", 64, true, TN_ERROR_INVALID_ASSOCIATED_INFO},
        {"private p of 128 bytes", 128, true, 0},
    };
    for (const Case& c : cases) {
        // The byte A5 has its top bit set, so p has its full length as a number: 64 bytes make 512
        // bits. Such a p is a multiple of A5 and not prime, so the accepted cases show that
        // setting a key checks the size and not primality.
        Bytes p(c.pLength, 0xA5), q = ref.q, g = ref.g, y = ref.y, x = ref.x;
        TnDsaPriKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y), x.data(), U(x)};
        TnKeyObject* key = NewKey();
        // The private record also serves the public Param because its first fields are p, q, g and
        // y in the same order. A new key is made for each case, since a filled one would answer
        // TN_ERROR_INVALID_SET.
        EXPECT_EQ(TnSetKeyParam(key, c.isPrivate ? TnKeyParamDSAPrivate : TnKeyParamDSAPublic, &info), c.status)
            << c.what;
    }
    TnKeyObject* key = PublicKeyFrom(ref);
    Bytes p = ref.p, q = ref.q, g = ref.g, y = ref.y;
    TnDsaPubKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y)};
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPublic, &info), TN_ERROR_INVALID_SET);
    // For a public key y is required; a private key may omit it, as InfosAndClones shows.
    info.y = nullptr;
    EXPECT_EQ(TnSetKeyParam(NewKey(), TnKeyParamDSAPublic, &info), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnSetKeyParam(NewKey(), TnKeyParamDSAPublic, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnKeyObject* bare = nullptr;
    // A key object created without an implementation has nowhere to keep DSA values, so both set
    // and get must fail on it.
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &bare), 0);
    ownedKeys.push_back(bare);
    // y is put back so that the missing implementation is the only reason left for the refusal.
    info.y = y.data();
    EXPECT_EQ(TnSetKeyParam(bare, TnKeyParamDSAPublic, &info), TN_ERROR_INVALID_KEY_OBJ);
    TnDsaPubKeyInfo* got = nullptr;
    EXPECT_EQ(TnGetKeyParam(bare, TnKeyParamDSAPublic, &got), TN_ERROR_GET_INFO_UNAVAILABLE);
}

TEST_F(DsaKeyTest, InfosAndClones)
{
    const dsaref::Key& ref = SharedOpensslKey();
    // A private key set without y computes it on the first get.
    dsaref::Key noY = ref;
    noY.y.clear();
    TnKeyObject* key = NewKey();
    Bytes p = ref.p, q = ref.q, g = ref.g, x = ref.x;
    TnDsaPriKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), nullptr, 0, x.data(), U(x)};
    ASSERT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
    TnDsaPriKeyInfo* priv = nullptr;
    ASSERT_EQ(TnGetKeyParam(key, TnKeyParamDSAPrivate, &priv), 0);
    EXPECT_EQ(ToBytes(priv->y, priv->yLength), ref.y);
    // The public info of a private key is the start of its private info.
    TnDsaPubKeyInfo* pubOfPri = nullptr;
    ASSERT_EQ(TnGetKeyParam(key, TnKeyParamDSAPublic, &pubOfPri), 0);
    // Compared as addresses, hence the casts: the two pointer types differ, but the same record
    // must be returned for both Params.
    EXPECT_EQ(static_cast<void*>(pubOfPri), static_cast<void*>(priv));
    TnKeyObject* pub = PublicKeyFrom(ref);
    dsaref::Key fromPub = Values(pub, false);
    EXPECT_EQ(ToBytes(pubOfPri->p, pubOfPri->pLength), fromPub.p);
    EXPECT_EQ(ToBytes(pubOfPri->y, pubOfPri->yLength), fromPub.y);
    // A public key has no private info.
    EXPECT_EQ(TnGetKeyParam(pub, TnKeyParamDSAPrivate, &priv), TN_ERROR_GET_INFO_UNAVAILABLE);

    // Clones are independent keys with the same values.
    TnKeyObject* copy = nullptr;
    ASSERT_EQ(TnCloneObject(key, &copy), 0);
    ownedKeys.push_back(copy);
    // The source key was set without y, so the clone is also checked for the y computed by the
    // earlier get.
    dsaref::Key c = Values(copy, true);
    EXPECT_EQ(c.x, ref.x);
    EXPECT_EQ(c.y, ref.y);
    TnKeyObject* wrong = nullptr;
    // Called directly to reach the private clone function with a public key; the generic
    // TnCloneObject below handles the same key without error.
    EXPECT_EQ(TarnCloneDsaPriKey(pub, &wrong), TN_ERROR_INVALID_KEY_OBJ);
    EXPECT_EQ(wrong, nullptr);
    ASSERT_EQ(TnCloneObject(pub, &wrong), 0);
    ownedKeys.push_back(wrong);
    EXPECT_EQ(Values(wrong, false).y, ref.y);
}

}  // namespace
}  // namespace dsatest
