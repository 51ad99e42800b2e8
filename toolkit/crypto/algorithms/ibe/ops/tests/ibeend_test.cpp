// End to end through the public interface with the real pairing math: parameter objects from each
// DER form (and from compressed points), public keys of an identity, content keys of 16 and 32
// bytes encrypted with BF, BF with SHA-256 and BB, private keys through their PKCS#8 DER, and
// decryption. Keys come from the test key extractor, which holds the districts' master secrets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/algorithms/ibe/ibemath.h"
#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/paramobj.h"
#include "crypto/ibecache/ibecache.h"
#include "ibeobjfixture.h"
#include "kribetesting.h"
#include "providers/der/algorithms/ibeder.h"
#include "providers/der/tests/dertestutil.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/der.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/random.h"
#include "tn/symmetric.h"

namespace {

namespace kt = kribetesting;

// Borrows the vector's storage without copying, so the Bytes must outlive the item and must not be
// resized meanwhile. The cast is needed because TnItem has a non-const pointer.
TnItem Item(const Bytes& b)
{
    return {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}
// The whole compressed encoding goes in the x item and y stays empty. A point with both
// coordinates is written {0, x, y} further down.
TnIBEPoint CompressedPoint(const Bytes& c)
{
    return {0, Item(c), {nullptr, 0}};
}

// Adds to the object fixture the steps these tests share: parameter objects to and from DER, and
// encryption and decryption with a size query first. The helpers return values, so they use
// EXPECT; ASSERT works only in functions returning void. After a failed expectation a helper
// carries on and returns what it has.
class IbeEndToEnd : public IbeObjectFixture {
protected:
    TnParameterObject* NewParams()
    {
        TnParameterObject* o = nullptr;
        EXPECT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &o));
        // Objects from this helper are recorded in the fixture's list, so tests do not destroy
        // them themselves.
        params.push_back(o);
        return o;
    }
    // All three parameter coders are offered at once, so the identifier inside the DER has to
    // select the right one, as it would for a reader that does not know the form beforehand.
    TnParameterObject* FromDer(const Bytes& der)
    {
        TnDerCoder coders[3] = {TnDerCoderBFType1IBEParams, TnDerCoderBFType1IBEParamsIETF, TnDerCoderBBType1IBEParams};
        TnBerInfo ber{coders, 3, der.data(), static_cast<uint32_t>(der.size())};
        TnParameterObject* o = NewParams();
        EXPECT_EQ(0, TnSetParameterParam(o, TnParameterParamBer, &ber));
        return o;
    }
    Bytes ToDer(TnDerCoder coder, TnParameterObject* o)
    {
        uint32_t length = 0;
        // The first call has no buffer and is expected to fail with the size needed; the second
        // one writes into a buffer of that size. The other size queries in these tests work the
        // same way.
        EXPECT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnDerEncodeAlgId(ctx, coder, o, nullptr, 0, &length));
        Bytes der(length);
        EXPECT_EQ(0, TnDerEncodeAlgId(ctx, coder, o, der.data(), length, &length));
        EXPECT_EQ(0, RunAsn1Parse(der));
        return der;
    }
    // The cipher named by an algorithm identifier the toolkit wrote.
    TnAlgorithmObject* FromAlgId(TnDerCoder coder)
    {
        // The identifier is encoded without associated information and then read back with both BF
        // coders on offer, so the choice between plain BF and BF with SHA-256 rests on the encoded
        // bytes.
        unsigned char der[17];
        uint32_t length = 0;
        EXPECT_EQ(0, TnDerEncodeAlgId(ctx, coder, nullptr, der, sizeof der, &length));
        TnDerCoder list[2] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256};
        TnBerInfo info{list, 2, der, length};
        return NewAlg(TnAlgorithmImplAlgId, &info);
    }
    Bytes Encrypt(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& m)
    {
        EXPECT_EQ(0, TnEncryptInit(alg, key));
        uint32_t length = 0;
        // The size query must leave the operation usable, because the same message is passed again
        // without another TnEncryptInit.
        EXPECT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnEncryptFinal(alg, nullptr, m.data(), m.size(), nullptr, 0, &length));
        Bytes c(length);
        EXPECT_EQ(0, TnEncryptFinal(alg, nullptr, m.data(), m.size(), c.data(), c.size(), &length));
        // The final call may report fewer octets than the query did, so the result is cut to what
        // was written.
        c.resize(length);
        return c;
    }
    Bytes Decrypt(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& c)
    {
        EXPECT_EQ(0, TnDecryptInit(alg, key));
        uint32_t length = 0;
        EXPECT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnDecryptFinal(alg, nullptr, c.data(), c.size(), nullptr, 0, &length));
        Bytes m(length);
        EXPECT_EQ(0, TnDecryptFinal(alg, nullptr, c.data(), c.size(), m.data(), m.size(), &length));
        // The size from the query may be an upper bound; the comparison with the original key
        // needs the exact length.
        m.resize(length);
        return m;
    }
    Bytes alice = Identity("alice@example.com");
    kt::Env env;
};

// One district is written in three DER forms, and each form goes the whole way: parameters, public
// key, private key through PKCS#8, encryption and decryption. The toolkit encoding serves as the
// reference that every form must reproduce.
TEST_F(IbeEndToEnd, BonehFranklinFromEveryDerFormThroughPkcs8Keys)
{
    const kt::BfParams& set = kt::RealBf();
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), P = kt::FromHex(set.P), Ppub = kt::FromHex(set.Ppub);
    const size_t n = p.size();

    // Parameters given with compressed points only are completed.
    TnBFType1IBEParamsInfo record{Item(p), Item(q), CompressedPoint(P), CompressedPoint(Ppub)};
    TnParameterObject* base = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(base, TnParameterParamBFType1IBEParams, &record));
    TnBFType1IBEParamsInfo* full = nullptr;
    // Reading the record back shows the points completed: each started with an empty y and must
    // now have both coordinates, n octets long. The coordinates in full are used again below to
    // rewrite the points.
    ASSERT_EQ(0, TnGetParameterParam(base, TnParameterParamBFType1IBEParams, &full));
    ASSERT_EQ(n, full->pubPoint.x.len);
    ASSERT_EQ(n, full->pubPoint.y.len);
    // A compressed point is one leading octet followed by x, so skipping the first octet of Ppub
    // must leave exactly the completed x.
    EXPECT_EQ(Bytes(Ppub.begin() + 1, Ppub.end()), Bytes(full->pubPoint.x.data, full->pubPoint.x.data + n));

    Bytes toolkitDer = ToDer(TnDerCoderBFType1IBEParams, base);
    Bytes ietfDer = ToDer(TnDerCoderBFType1IBEParamsIETF, base);
    // The toolkit form again, its points written compressed: read back, completed, and written
    // uncompressed it gives the same bytes.
    Bytes compressedDer;
    {
        // d2i moves the pointer it is given, so it gets a separate one and toolkitDer stays
        // usable.
        const unsigned char* in = toolkitDer.data();
        Asn1IBEParams* s = d2i_Asn1IBEParams(nullptr, &in, toolkitDer.size());
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(1, TarnAsn1EcPointSet(s->pubPoint, 1, n, full->pubPoint.x.data, n, full->pubPoint.y.data, n));
        ASSERT_EQ(
            1, TarnAsn1EcPointSet(s->ecParams->basePoint, 1, n, full->basePoint.x.data, n, full->basePoint.y.data, n));
        unsigned char* out = nullptr;
        // With out null, i2d allocates the buffer itself, which is why it is released with
        // OPENSSL_free after copying.
        int length = i2d_Asn1IBEParams(s, &out);
        ASSERT_GT(length, 0);
        compressedDer.assign(out, out + length);
        OPENSSL_free(out);
        Asn1IBEParams_free(s);
        // Two points lose n octets each, and length fields may shrink as well, hence a bound and
        // not an equality. At n = 64 a point goes from 129 octets to 65, and its DER length field
        // from two octets to one.
        EXPECT_GE(toolkitDer.size() - 2 * n, compressedDer.size());  // y dropped, shorter length fields
    }

    kt::KeyExtractor extractor(env, set);
    ASSERT_TRUE(extractor.ok());
    kt::BfPrivateKey d;
    // The extractor works on the math library directly, so the private key does not depend on the
    // object layer being tested.
    ASSERT_EQ(0, extractor.ExtractBf(alice, &d));

    struct Form {
        const char* name;
        const Bytes* der;
    } forms[] = {{"toolkit", &toolkitDer}, {"district", &ietfDer}, {"compressed", &compressedDer}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        TnParameterObject* district = FromDer(*form.der);
        // Whatever form was read, writing it in the toolkit form must give the same bytes, which
        // shows that no value was lost or changed on the way.
        EXPECT_EQ(toolkitDer, ToDer(TnDerCoderBFType1IBEParams, district));

        TnKeyObject* pubKey = NewKey();
        TnIBEPublicKeyInfo pubInfo{district, Item(alice)};
        ASSERT_EQ(0, TnSetKeyParam(pubKey, TnKeyParamBFType1IBEPublic, &pubInfo));

        // The private key as the key server would hand it out, stored and read back as PKCS#8.
        TnKeyObject* issued = NewKey();
        TnBFType1IBEPrivateKeyInfo priInfo{district, Item(alice), CompressedPoint(d.compressed)};
        ASSERT_EQ(0, TnSetKeyParam(issued, TnKeyParamBFType1IBEPrivate, &priInfo));
        uint32_t length = 0;
        // The same structure serves for both calls: first without a buffer to learn the length,
        // then with output and outputSize filled in. It holds the address of length, so the second
        // call updates that variable too.
        TnDerCoderEncodeInfo enc{ctx, issued, nullptr, 0, &length};
        ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnDerCoderBFType1IBEPrivateKey(&enc, nullptr, TN_DER_CODER_ENCODE));
        Bytes pkcs8(length);
        enc.output = pkcs8.data();
        enc.outputSize = length;
        ASSERT_EQ(0, TnDerCoderBFType1IBEPrivateKey(&enc, nullptr, TN_DER_CODER_ENCODE));
        EXPECT_EQ(0, RunAsn1Parse(pkcs8));
        TnKeyObject* priKey = NewKey();
        // priKey is set from the PKCS#8 bytes alone and is given neither district nor identity
        // separately, so everything it needs for decryption has to come from the encoding.
        TnDerCoder list[2] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEPrivateKey};
        TnBerInfo ber{list, 2, pkcs8.data(), static_cast<uint32_t>(pkcs8.size())};
        ASSERT_EQ(0, TnSetKeyParam(priKey, TnKeyParamBer, &ber));

        // The same key pair serves both cipher variants, as the digest belongs to the algorithm
        // object and not to the key.
        for (TnDerCoder coder : {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256}) {
            bool sha256 = coder == TnDerCoderBFType1IBEwSHA256;
            SCOPED_TRACE(sha256 ? "BF with SHA-256" : "BF");
            TnAlgorithmObject* alg = FromAlgId(coder);
            for (size_t size : {16u, 32u}) {
                Bytes contentKey(size);
                ASSERT_EQ(0, TnGenerateRandomBytes(rnd, contentKey.data(), size));
                Bytes c = Encrypt(alg, pubKey, contentKey);
                // The overhead is the same for both digests and both key sizes. With n = 64, a
                // 16-octet key gives 100 octets and a 32-octet key 116.
                EXPECT_EQ(n + 20 + size, c.size());
                EXPECT_EQ(contentKey, Decrypt(alg, priKey, c));
                // Only the plain variant can be compared here, since the library function called
                // is the SHA-1 one. It decrypts with the extractor's own context and the bare y,
                // so success shows that the object layer adds no framing of its own.
                if (!sha256) {
                    // The object layer writes the scheme's own ciphertext.
                    Bytes m(size);
                    uint32_t got = 0;
                    ASSERT_EQ(0, bfDecryptMessageSHA1(m.data(), size, &got, d.y.data(), d.y.size(), c.data(), c.size(),
                                                      nullptr, 0, nullptr, extractor.bf()));
                    EXPECT_EQ(contentKey, m);
                }
            }
        }
        // A result of 0 means that the public and private key belong together, even though one
        // came from the parameter object and the other from DER.
        EXPECT_EQ(0, priKey->pairTest(ctx, nullptr, nullptr, pubKey, priKey, nullptr));
    }
    // Every form named the same district: one shared scheme context.
    uint32_t entries = 0;
    // Counted at the end, after base and all three forms have been loaded. A second entry would
    // mean that some form led to a different cache key for the same values.
    ASSERT_EQ(0, cache->entryCount(cache, &entries));
    EXPECT_EQ(1u, entries);
}

// Once a district's curve is known its points are checked on that curve, not converted on one set
// up again: an x that is not the given y's is refused all the same, for parameters and keys.
TEST_F(IbeEndToEnd, PointsOnAKnownCurveAreStillChecked)
{
    const kt::BfParams& set = kt::RealBf();
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), P = kt::FromHex(set.P), Ppub = kt::FromHex(set.Ppub);
    TnBFType1IBEParamsInfo record{Item(p), Item(q), CompressedPoint(P), CompressedPoint(Ppub)};
    TnParameterObject* district = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(district, TnParameterParamBFType1IBEParams, &record));
    TnBFType1IBEParamsInfo* full = nullptr;
    ASSERT_EQ(0, TnGetParameterParam(district, TnParameterParamBFType1IBEParams, &full));

    // The structure copy is shallow: its items still point to the data behind full, so district
    // has to stay alive while the copies are used.
    TnBFType1IBEParamsInfo same = *full;
    TnParameterObject* again = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(again, TnParameterParamBFType1IBEParams, &same));
    // Equal pointers show that the second object took the existing scheme context and did not
    // build another.
    EXPECT_EQ(TarnParameterSchemeCtx(district), TarnParameterSchemeCtx(again));
    TnBFType1IBEParamsInfo mixed = *full;
    // Both coordinates are valid values of the district, but from different points. Only a check
    // of x against y can catch this; a check of lengths or ranges would pass it.
    mixed.pubPoint.x = full->basePoint.x;
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO,
              TnSetParameterParam(NewParams(), TnParameterParamBFType1IBEParams, &mixed));

    kt::KeyExtractor extractor(env, set);
    ASSERT_TRUE(extractor.ok());
    kt::BfPrivateKey d;
    ASSERT_EQ(0, extractor.ExtractBf(alice, &d));
    // The genuine pair is accepted first, so the refusal that follows can be due only to the
    // exchanged x.
    TnBFType1IBEPrivateKeyInfo good{district, Item(alice), {0, Item(d.x), Item(d.y)}};
    EXPECT_EQ(0, TnSetKeyParam(NewKey(), TnKeyParamBFType1IBEPrivate, &good));
    TnBFType1IBEPrivateKeyInfo foreignX{district, Item(alice), {0, full->basePoint.x, Item(d.y)}};
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, TnSetKeyParam(NewKey(), TnKeyParamBFType1IBEPrivate, &foreignX));
}

// Takes BB through the same path as BF: parameters from compressed points, a DER round trip, keys,
// encryption and decryption. It adds two failures, a changed ciphertext and a public key of
// another identity.
TEST_F(IbeEndToEnd, BonehBoyenFromItsDerForm)
{
    const kt::BbParams& set = kt::RealBb();
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q);
    Bytes P = kt::FromHex(set.P), P1 = kt::FromHex(set.P1), P2 = kt::FromHex(set.P2), P3 = kt::FromHex(set.P3);
    TnBBType1IBEParamsInfo record{
        Item(p), Item(q), CompressedPoint(P), CompressedPoint(P1), CompressedPoint(P2), CompressedPoint(P3)};
    TnParameterObject* base = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(base, TnParameterParamBBType1IBEParams, &record));
    Bytes der = ToDer(TnDerCoderBBType1IBEParams, base);
    TnParameterObject* district = FromDer(der);
    // The parameters used from here on are those read back from DER, so the keys and ciphertexts
    // below also test the decoded values.
    EXPECT_EQ(der, ToDer(TnDerCoderBBType1IBEParams, district));

    kt::KeyExtractor extractor(env, set);
    ASSERT_TRUE(extractor.ok());
    kt::BbPrivateKey d;
    // Unlike the BF extraction this one takes a random source, and the key consists of two points,
    // d0 and d1.
    ASSERT_EQ(0, extractor.ExtractBb(alice, rnd, &d));

    TnKeyObject* pubKey = NewKey();
    TnIBEPublicKeyInfo pubInfo{district, Item(alice)};
    ASSERT_EQ(0, TnSetKeyParam(pubKey, TnKeyParamBBType1IBEPublic, &pubInfo));
    TnKeyObject* priKey = NewKey();
    // One point is given compressed and the other with both coordinates, so a single key covers
    // both ways of input.
    TnBBType1IBEPrivateKeyInfo priInfo{
        district, Item(alice), CompressedPoint(d.d0.compressed), {0, Item(d.d1.x), Item(d.d1.y)}};
    ASSERT_EQ(0, TnSetKeyParam(priKey, TnKeyParamBBType1IBEPrivate, &priInfo));

    // The algorithm is created by its implementation directly, because FromAlgId offers just the
    // two BF coders.
    TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBBType1IBE, nullptr);
    for (size_t size : {16u, 32u}) {
        Bytes contentKey(size);
        ASSERT_EQ(0, TnGenerateRandomBytes(rnd, contentKey.data(), size));
        Bytes c = Encrypt(alg, pubKey, contentKey);
        // The BB overhead depends on both p and q. With 64 octets for p, 20 for q and a 16-octet
        // key, the ciphertext would be 128 + 20 + 1 + 16 = 165 octets.
        EXPECT_EQ(2 * p.size() + q.size() + 1 + size, c.size());
        EXPECT_EQ(contentKey, Decrypt(alg, priKey, c));
        // A changed byte in the y field fails the scheme's check.
        c[2 * p.size() + 3] ^= 1;
        // The helper expects success, so the failing decryption is written out. It needs a new
        // init because the previous operation has been finished.
        ASSERT_EQ(0, TnDecryptInit(alg, priKey));
        // The buffer is as large as the ciphertext, more than the plaintext needs, so a short
        // buffer cannot be the cause of the expected error.
        Bytes m(c.size());
        uint32_t length = 0;
        EXPECT_EQ(TN_ERROR_INVALID_INPUT,
                  TnDecryptFinal(alg, nullptr, c.data(), c.size(), m.data(), m.size(), &length));
    }
    EXPECT_EQ(0, priKey->pairTest(ctx, nullptr, nullptr, pubKey, priKey, nullptr));
    // Bob's key is in the same district, so the identity is the only difference, and the pair test
    // has to notice it.
    TnKeyObject* bobKey = NewKey();
    Bytes bob = Identity("bob@example.com");
    TnIBEPublicKeyInfo bobInfo{district, Item(bob)};
    ASSERT_EQ(0, TnSetKeyParam(bobKey, TnKeyParamBBType1IBEPublic, &bobInfo));
    EXPECT_EQ(TN_ERROR_UNMATCHED_KEY_PAIR, priKey->pairTest(ctx, nullptr, nullptr, bobKey, priKey, nullptr));
}

// A cache entry exported with its precomputed tables and imported into another library context
// serves that context's parameter objects without a new build, and its ciphertexts decrypt in the
// first context.
TEST_F(IbeEndToEnd, CacheEntryCarriesItsTablesToAnotherLibraryContext)
{
    const kt::BfParams& bf = kt::RealBf();
    const kt::BbParams& bb = kt::RealBb();
    Bytes p = kt::FromHex(bf.p), q = kt::FromHex(bf.q), P = kt::FromHex(bf.P), Ppub = kt::FromHex(bf.Ppub);
    Bytes bp = kt::FromHex(bb.p), bq = kt::FromHex(bb.q), B = kt::FromHex(bb.P), B1 = kt::FromHex(bb.P1),
          B2 = kt::FromHex(bb.P2), B3 = kt::FromHex(bb.P3);
    TnBFType1IBEParamsInfo bfRecord{Item(p), Item(q), CompressedPoint(P), CompressedPoint(Ppub)};
    TnBBType1IBEParamsInfo bbRecord{
        Item(bp), Item(bq), CompressedPoint(B), CompressedPoint(B1), CompressedPoint(B2), CompressedPoint(B3)};
    TnParameterObject* bfHere = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(bfHere, TnParameterParamBFType1IBEParams, &bfRecord));
    TnParameterObject* bbHere = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(bbHere, TnParameterParamBBType1IBEParams, &bbRecord));
    uint32_t count = 0;
    ASSERT_EQ(0, cache->entryCount(cache, &count));
    // One entry per district. The code below relies on their order: index 0 is BF and index 1 is
    // BB, as created above.
    ASSERT_EQ(2u, count);

    TnLibCtx* other = nullptr;
    TnMpIntCtx* otherMp = nullptr;
    TnIBECacheCtx* otherCache = nullptr;
    // The second context needs its own integer context and its own cache, both attached before any
    // parameter object is created in it, or there would be nothing for that object to find.
    ASSERT_EQ(0, TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &other));
    ASSERT_EQ(0, TnCreateMpIntCtx(other, TnMpIntImplOpenSSL, nullptr, &otherMp));
    ASSERT_EQ(0, TnSetLibCtxParam(other, TnLibCtxParamMpCtx, otherMp));
    ASSERT_EQ(0, TnCreateIBECacheCtx(other, TnIBECacheCtxImplBasic, nullptr, &otherCache));
    ASSERT_EQ(0, TnSetLibCtxParam(other, TnLibCtxParamIBECacheCtx, otherCache));
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t length = 0;
        ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, cache->getEntry(cache, i, nullptr, 0, &length));
        Bytes entry(length);
        ASSERT_EQ(0, cache->getEntry(cache, i, entry.data(), length, &length));
        // k is the number of entries per table, one per bit of p's octets and one more: n = 64
        // gives 8 * 64 + 1 = 513.
        size_t n = i == 0 ? p.size() : bp.size(), m = i == 0 ? q.size() : bq.size(), k = 8 * n + 1;
        // Each table takes 2 * k * n octets, one for BF and three for BB. The 5 * n and 9 * n
        // match p plus both coordinates of two or four points. With n = 64 and m = 20, the sizes
        // are 66018 for BF and 197602 for BB.
        EXPECT_EQ(14 + m + (i == 0 ? (2 * k + 5) * n : (6 * k + 9) * n), entry.size());
        // Starts at a value no entry here can have, so a setEntry that left it unwritten would be
        // noticed.
        uint32_t index = 99;
        ASSERT_EQ(0, otherCache->setEntry(otherCache, otherMp, entry.data(), length, &index));
        EXPECT_EQ(i, index);
    }

    kt::KeyExtractor bfExtractor(env, bf);
    kt::KeyExtractor bbExtractor(env, bb);
    kt::BfPrivateKey d;
    kt::BbPrivateKey dd;
    ASSERT_EQ(0, bfExtractor.ExtractBf(alice, &d));
    ASSERT_EQ(0, bbExtractor.ExtractBb(alice, rnd, &dd));
    for (bool isBB : {false, true}) {
        SCOPED_TRACE(isBB ? "BB" : "BF");
        TnParameterObject* there = nullptr;
        // Created directly and not through NewParams, because this object belongs to the other
        // context and has to be destroyed before that context is.
        ASSERT_EQ(0, TnCreateParameterObject(other, nullptr, nullptr, &there));
        if (isBB)
            ASSERT_EQ(0, TnSetParameterParam(there, TnParameterParamBBType1IBEParams, &bbRecord));
        else
            ASSERT_EQ(0, TnSetParameterParam(there, TnParameterParamBFType1IBEParams, &bfRecord));
        // The imported entries are linked in index order, so the head is BF and the next one BB.
        TarnIBECacheEntry* entry = otherCache->cache->head;
        if (isBB) entry = entry->next;
        // The same pointer as in the imported entry means that the parameter object took over that
        // scheme context. A use count of 1 shows that it is registered as the single user so far.
        EXPECT_EQ(entry->schemeCtx, TarnParameterSchemeCtx(there));
        EXPECT_EQ(1u, entry->useCount);

        TnKeyObject* pubKey = nullptr;
        ASSERT_EQ(0, TnCreateKeyObject(other, TnKeyImplMpCtx, nullptr, &pubKey));
        TnIBEPublicKeyInfo pubInfo{there, Item(alice)};
        ASSERT_EQ(0, TnSetKeyParam(pubKey, isBB ? TnKeyParamBBType1IBEPublic : TnKeyParamBFType1IBEPublic, &pubInfo));
        TnAlgorithmObject* alg = nullptr;
        ASSERT_EQ(0, TnCreateAlgorithmObject(other, isBB ? TnAlgorithmImplBBType1IBE : TnAlgorithmImplBFType1IBE,
                                             nullptr, &alg));
        Bytes contentKey(16, 0x3C);
        ASSERT_EQ(0, TnEncryptInit(alg, pubKey));
        // Large enough for either scheme with a 16-octet key, so the size query is left out here.
        Bytes c(512);
        uint32_t length = 0;
        // The random object is passed explicitly: the second context was given an integer context
        // and a cache above, but no random source.
        ASSERT_EQ(0, TnEncryptFinal(alg, rnd, contentKey.data(), contentKey.size(), c.data(), c.size(), &length));
        c.resize(length);

        TnKeyObject* priKey = NewKey();
        if (isBB) {
            // The private key is tied to the first context's parameter object. Decryption
            // therefore runs with the context built there, while encryption ran with the imported
            // one.
            TnBBType1IBEPrivateKeyInfo info{bbHere, Item(alice), CompressedPoint(dd.d0.compressed),
                                            CompressedPoint(dd.d1.compressed)};
            ASSERT_EQ(0, TnSetKeyParam(priKey, TnKeyParamBBType1IBEPrivate, &info));
        } else {
            TnBFType1IBEPrivateKeyInfo info{bfHere, Item(alice), CompressedPoint(d.compressed)};
            ASSERT_EQ(0, TnSetKeyParam(priKey, TnKeyParamBFType1IBEPrivate, &info));
        }
        TnAlgorithmObject* here = NewAlg(isBB ? TnAlgorithmImplBBType1IBE : TnAlgorithmImplBFType1IBE, nullptr);
        EXPECT_EQ(contentKey, Decrypt(here, priKey, c));
        // Everything made in the second context is released within the pass, the users before the
        // parameter object they were set up with.
        TnDestroyAlgorithmObject(&alg);
        TnDestroyKeyObject(&pubKey);
        TnDestroyParameterObject(&there);
    }
    // The library context goes last, since the cache and the integer context were created in it.
    TnDestroyIBECacheCtx(&otherCache);
    TnDestroyMpIntCtx(&otherMp);
    TnDestroyLibCtx(&other);
}

// Shared between a test and its callback through appData. The default of -1 is meant to match no
// step, so without a setting nothing is cancelled.
struct Steps {
    std::vector<TnSurrenderEvent> seen;
    int32_t cancelAt = -1;
};

int Watch(TnLibCtx*, void* appData, TnSurrenderEvent* event)
{
    auto* steps = static_cast<Steps*>(appData);
    // The event is recorded before the answer is decided, so a cancelled step still appears as the
    // last one seen. It is stored by value and does not depend on the event object after the call.
    steps->seen.push_back(*event);
    return event->step == steps->cancelAt ? TN_ERROR_SURRENDER_CANCEL : 0;
}

// The real scheme reports its own steps between the operation's start and end events, and a
// cancel inside it ends the encryption at once.
TEST_F(IbeEndToEnd, SurrenderSeesTheSchemeStepsAndCancelsInsideIt)
{
    const kt::BfParams& set = kt::RealBf();
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), P = kt::FromHex(set.P), Ppub = kt::FromHex(set.Ppub);
    TnBFType1IBEParamsInfo record{Item(p), Item(q), CompressedPoint(P), CompressedPoint(Ppub)};
    TnParameterObject* district = NewParams();
    ASSERT_EQ(0, TnSetParameterParam(district, TnParameterParamBFType1IBEParams, &record));
    TnKeyObject* pubKey = NewKey();
    TnIBEPublicKeyInfo pubInfo{district, Item(alice)};
    ASSERT_EQ(0, TnSetKeyParam(pubKey, TnKeyParamBFType1IBEPublic, &pubInfo));

    Steps steps;
    TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBFType1IBE, nullptr);
    TnSurrenderInfo surrender{Watch, &steps, nullptr, nullptr};
    ASSERT_EQ(0, TnSetAlgorithmParam(alg, TnAlgorithmParamSurrenderCtx, &surrender));
    Encrypt(alg, pubKey, Bytes(16, 7));
    // At least three events are needed for the checks below: start, one step of the scheme, and
    // end.
    ASSERT_GE(steps.seen.size(), 3u);
    EXPECT_EQ(1, steps.seen.front().step);
    // The scheme's first step must follow the start directly. The helper also makes a size query,
    // so a start and end reported for that query would show up here.
    EXPECT_EQ(3, steps.seen[1].step);
    EXPECT_EQ(0, steps.seen.back().step);
    for (const TnSurrenderEvent& e : steps.seen) EXPECT_EQ(1, e.event);

    steps.seen.clear();
    // Step 4 is neither the start, 1, nor the end, 0, so the cancel falls inside the scheme's own
    // work.
    steps.cancelAt = 4;
    // Written out without the helper, which expects success. The buffer is given at once, so
    // TnEncryptFinal is called a single time and the events can only come from that run.
    ASSERT_EQ(0, TnEncryptInit(alg, pubKey));
    Bytes c(256);
    uint32_t length = 0;
    Bytes m(16, 7);
    EXPECT_EQ(TN_ERROR_SURRENDER_CANCEL, TnEncryptFinal(alg, nullptr, m.data(), m.size(), c.data(), c.size(), &length));
    ASSERT_FALSE(steps.seen.empty());
    EXPECT_EQ(4, steps.seen.back().step);  // nothing after the cancel: no second run, no end event
}

}  // namespace
