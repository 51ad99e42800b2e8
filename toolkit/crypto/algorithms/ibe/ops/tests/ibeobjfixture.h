// Shared fixture of the identity-based object tests: a library context with a big-number
// context, an identity-based cache and a random object installed, the keys, algorithm and
// parameter objects a test makes (destroyed with it), and identities as the toolkit writes them.
#ifndef CRYPTO_ALGORITHMS_IBE_OPS_TESTS_IBEOBJFIXTURE_H
#define CRYPTO_ALGORITHMS_IBE_OPS_TESTS_IBEOBJFIXTURE_H

#include <string>
#include <vector>

#include "providers/der/tests/dertestutil.h"
#include "tn/algorithm.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/random.h"

// An identity encoding as the toolkit writes it (version 2, e-mail schema).
inline Bytes Identity(const std::string& address)
{
    auto tlv = [](unsigned char tag, const Bytes& content) {
        Bytes out;
        out.reserve(content.size() + 2);
        out.push_back(tag);
        out.push_back(static_cast<unsigned char>(content.size()));
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    Bytes value = tlv(0x30, cat(tlv(0x18, text("20240107000000Z")), tlv(0x0C, text(address))));
    Bytes schema = tlv(0x30, cat(Hex("060A6086480186FD1E020101"), tlv(0x04, value)));
    return tlv(0x30, cat(cat(Hex("020102"), tlv(0x0C, text("example.com#1"))), schema));
}

class IbeObjectFixture : public LibCtxFixture {
protected:
    void SetUp() override
    {
        LibCtxFixture::SetUp();
        ASSERT_EQ(0, TnCreateMpIntCtx(ctx, TnMpIntImplOpenSSL, nullptr, &mp));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamMpCtx, mp));
        ASSERT_EQ(0, TnCreateIBECacheCtx(ctx, TnIBECacheCtxImplBasic, nullptr, &cache));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamIBECacheCtx, cache));
        ASSERT_EQ(0, TnCreateRandomObject(ctx, TnRandomImplCAPIAutoSeed, nullptr, &rnd));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamRandomObj, rnd));
    }
    void TearDown() override
    {
        for (TnKeyObject*& k : keys) TnDestroyKeyObject(&k);
        for (TnAlgorithmObject*& a : algs) TnDestroyAlgorithmObject(&a);
        for (TnParameterObject*& o : params) TnDestroyParameterObject(&o);
        TnDestroyRandomObject(&rnd);
        TnDestroyIBECacheCtx(&cache);
        TnDestroyMpIntCtx(&mp);
        LibCtxFixture::TearDown();
    }

    TnKeyObject* NewKey(bool withMp = true)
    {
        TnKeyObject* k = nullptr;
        EXPECT_EQ(0, TnCreateKeyObject(ctx, withMp ? TnKeyImplMpCtx : nullptr, nullptr, &k));
        keys.push_back(k);
        return k;
    }
    TnAlgorithmObject* NewAlg(TnImplFunction impl, void* info = nullptr)
    {
        TnAlgorithmObject* a = nullptr;
        EXPECT_EQ(0, TnCreateAlgorithmObject(ctx, impl, info, &a));
        algs.push_back(a);
        return a;
    }

    TnMpIntCtx* mp = nullptr;
    TnIBECacheCtx* cache = nullptr;
    TnRandomObject* rnd = nullptr;
    std::vector<TnKeyObject*> keys;
    std::vector<TnAlgorithmObject*> algs;
    std::vector<TnParameterObject*> params;  // destroyed after the keys and algorithm objects
};

#endif  // CRYPTO_ALGORITHMS_IBE_OPS_TESTS_IBEOBJFIXTURE_H
