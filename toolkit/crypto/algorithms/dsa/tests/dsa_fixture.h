// Shared set-up of the DSA tests: a library context with an error context, a default MP-integer
// context and a default random object, plus helpers that move byte strings in and out of the
// toolkit's DSA objects.
#ifndef TOOLKIT_DSA_TEST_FIXTURE_H
#define TOOLKIT_DSA_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "openssl_ref.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/dsa.h"
#include "tn/error.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/parameter.h"
#include "tn/random.h"

namespace dsatest {

using dsaref::Bytes;

// Gives a DSA test its toolkit environment and the conversions it needs between byte vectors and
// toolkit objects. DsaTest builds the library, error, integer and random contexts before the test
// body and destroys them in reverse order afterwards, once the objects in its three owned lists
// are gone. Reference keys enter through PublicKeyFrom and PrivateKeyFrom and come back through
// Values, while Sign and Verify wrap one toolkit operation with a new algorithm object. EventLog
// can be attached to an operation to record its progress or cancel it, and Fips186Example supplies
// fixed known answers.
inline Bytes ToBytes(const unsigned char* p, uint32_t n)
{
    return Bytes(p, p + n);
}

// Removes leading zero bytes (keeps one), so values compare as numbers.
inline Bytes Trim(Bytes b)
{
    // The test i + 1 < size stops before the last byte: 00 00 05 becomes 05, 00 00 becomes 00, and
    // an empty vector stays empty.
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0) ++i;
    return Bytes(b.begin() + static_cast<long>(i), b.end());
}

// Records every surrender event; stops with cancelValue at event number cancelAt (1-based).
struct EventLog {
    std::vector<TnSurrenderEvent> events;
    // Zero means no cancelling, since event numbers start at 1.
    int cancelAt = 0;
    int cancelValue = TN_ERROR_SURRENDER_CANCEL;

    // Static so that it converts to a plain function pointer; the log itself arrives through data,
    // which Info sets to this.
    static int Callback(TnLibCtx*, void* data, TnSurrenderEvent* event)
    {
        auto* log = static_cast<EventLog*>(data);
        // Stored before the cancel check, so the cancelling event is in the log too: with cancelAt
        // 2 the first call returns 0 and the second returns cancelValue with two events recorded.
        log->events.push_back(*event);
        if (log->cancelAt && static_cast<int>(log->events.size()) == log->cancelAt) return log->cancelValue;
        return 0;
    }
    // The record holds this, so the log must stay in place while a toolkit call can still report
    // events to it.
    TnSurrenderInfo Info() { return TnSurrenderInfo{Callback, this, nullptr, nullptr}; }
};

class DsaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library context comes first because the other objects are created on it. ASSERT
        // leaves SetUp at the first failure; GoogleTest then skips the test body but still calls
        // TearDown.
        ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
        ASSERT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
        ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
        ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
        ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
    }
    void TearDown() override
    {
        // The loops take references so that the destroy calls get the address of the stored
        // pointer. These objects were created on lib and must go before the contexts below.
        for (TnKeyObject*& k : ownedKeys) TnDestroyKeyObject(&k);
        for (TnParameterObject*& p : ownedParams) TnDestroyParameterObject(&p);
        for (TnAlgorithmObject*& a : ownedAlgs) TnDestroyAlgorithmObject(&a);
        // EXPECT rather than ASSERT, so one failed destroy is reported and the remaining ones
        // still run.
        EXPECT_EQ(TnDestroyRandomObject(&random), 0);
        EXPECT_EQ(TnDestroyMpIntCtx(&mp), 0);
        EXPECT_EQ(TnDestroyErrorCtx(&errors), 0);
        EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
    }

    // Objects made here are destroyed by TearDown.
    TnKeyObject* NewKey()
    {
        TnKeyObject* key = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key), 0);
        ownedKeys.push_back(key);
        return key;
    }
    TnParameterObject* NewParams()
    {
        TnParameterObject* p = nullptr;
        EXPECT_EQ(TnCreateParameterObject(lib, TnParameterImplMpCtx, nullptr, &p), 0);
        ownedParams.push_back(p);
        return p;
    }
    TnAlgorithmObject* NewAlg(TnImplFunction impl, uint32_t format)
    {
        TnAlgorithmObject* a = nullptr;
        // The address of a by-value parameter is passed, so it is valid only until NewAlg returns.
        EXPECT_EQ(TnCreateAlgorithmObject(lib, impl, &format, &a), 0);
        ownedAlgs.push_back(a);
        return a;
    }

    TnKeyObject* PublicKeyFrom(const dsaref::Key& k)
    {
        TnKeyObject* key = NewKey();
        // Copies of the const key give modifiable vectors, whose data() yields non-const pointers
        // for the info record, and they live until the set call has returned.
        Bytes p = k.p, q = k.q, g = k.g, y = k.y;
        TnDsaPubKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y)};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPublic, &info), 0);
        return key;
    }
    TnKeyObject* PrivateKeyFrom(const dsaref::Key& k)
    {
        TnKeyObject* key = NewKey();
        Bytes p = k.p, q = k.q, g = k.g, y = k.y, x = k.x;
        // x comes last, behind the four public values, so the record begins like the public one;
        // the positional initialisers must keep this order.
        TnDsaPriKeyInfo info{p.data(), U(p), q.data(), U(q), g.data(), U(g), y.data(), U(y), x.data(), U(x)};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
        return key;
    }
    // Reads a key object back as OpenSSL-side values.
    static dsaref::Key Values(TnKeyObject* key, bool isPrivate)
    {
        dsaref::Key k;
        if (isPrivate) {
            TnDsaPriKeyInfo* info = nullptr;
            EXPECT_EQ(TnGetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
            // EXPECT_EQ does not leave the function, so a failed get is caught here and gives an
            // empty key instead of a null dereference.
            if (!info) return k;
            k.x = ToBytes(info->x, info->xLength);
            k.p = ToBytes(info->p, info->pLength);
            k.q = ToBytes(info->q, info->qLength);
            k.g = ToBytes(info->g, info->gLength);
            k.y = ToBytes(info->y, info->yLength);
        } else {
            TnDsaPubKeyInfo* info = nullptr;
            EXPECT_EQ(TnGetKeyParam(key, TnKeyParamDSAPublic, &info), 0);
            if (!info) return k;
            k.p = ToBytes(info->p, info->pLength);
            k.q = ToBytes(info->q, info->qLength);
            k.g = ToBytes(info->g, info->gLength);
            k.y = ToBytes(info->y, info->yLength);
        }
        return k;
    }

    // Signs a digest with the toolkit; the status of TnSign is returned through *status.
    Bytes Sign(TnKeyObject* key, const Bytes& digest, uint32_t format, int* status = nullptr)
    {
        TnAlgorithmObject* signer = NewAlg(TnAlgorithmImplDSASign, format);
        // The longest DER signature has 2 + 2 * (2 + 21) = 48 bytes, so 64 is enough for either
        // format.
        unsigned char buf[64];
        uint32_t len = 0;
        int rc = TnSign(signer, key, nullptr, 1, digest.data(), U(digest), buf, sizeof buf, &len);
        // A caller that passes status judges the code itself; without it any error fails the test.
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0);
        return rc == 0 ? Bytes(buf, buf + len) : Bytes{};
    }
    // Verifies with the toolkit: returns the result flag; the status through *status.
    int Verify(TnKeyObject* key, const Bytes& digest, const Bytes& sig, uint32_t format, int* status = nullptr)
    {
        TnAlgorithmObject* verifier = NewAlg(TnAlgorithmImplDSAVerify, format);
        // Starts at -1 so that a result the toolkit did not write differs from both 0 and 1.
        int result = -1;
        int rc = TnVerifySignature(verifier, key, nullptr, 1, digest.data(), U(digest), sig.data(), U(sig), &result);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0);
        return result;
    }

    static uint32_t U(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnRandomObject* random = nullptr;
    // A test that gets a key by another route than NewKey, such as TnCloneObject, has to append it
    // here itself to have it destroyed.
    std::vector<TnKeyObject*> ownedKeys;
    std::vector<TnParameterObject*> ownedParams;
    std::vector<TnAlgorithmObject*> ownedAlgs;
};

// The DSA example of FIPS 186-2 appendix 5 (L = 512): seed and counter of the generation, the
// keys, the per-message k and the signature of "abc".
struct Fips186Example {
    Bytes seed = dsaref::FromHex("d5014e4b 60ef2ba8 b6211b40 62ba3224 e0427dd3");
    uint32_t counter = 105;
    Bytes p = dsaref::FromHex(
        "8df2a494 492276aa 3d25759b b06869cb eac0d83a fb8d0cf7 cbb8324f 0d7882e5 d0762fc5 b7210eaf c2e9adac "
        "32ab7aac 49693dfb f83724c2 ec0736ee 31c80291");
    Bytes q = dsaref::FromHex("c773218c 737ec8ee 993b4f2d ed30f48e dace915f");
    Bytes g = dsaref::FromHex(
        "626d0278 39ea0a13 413163a5 5b4cb500 299d5522 956cefcb 3bff10f3 99ce2c2e 71cb9de5 fa24babf 58e5b795 "
        "21925c9c c42e9f6f 464b088c c572af53 e6d78802");
    Bytes x = dsaref::FromHex("2070b322 3dba372f de1c0ffc 7b2e3b49 8b260614");
    Bytes y = dsaref::FromHex(
        "19131871 d75b1612 a819f29d 78d1b0d7 346f7aa7 7bb62a85 9bfd6c56 75da9d21 2d3a36ef 1672ef66 0b8c7c25 "
        "5cc0ec74 858fba33 f44c0669 9630a76b 030ee333");
    Bytes k = dsaref::FromHex("358dad57 1462710f 50e254cf 1a376b2b deaadfbf");
    Bytes digest = dsaref::FromHex("a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d");  // SHA-1("abc")
    // r starts with 8b and s with 41, so in DER r needs a leading zero byte and s does not.
    Bytes r = dsaref::FromHex("8bac1ab6 6410435c b7181f95 b16ab97c 92b341c0");
    Bytes s = dsaref::FromHex("41e2345f 1f56df24 58f426d1 55b4ba2d b6dcd8c8");
};

// A 1024/160 key pair made once by OpenSSL and shared by the tests of one executable.
const dsaref::Key& SharedOpensslKey();

}  // namespace dsatest

#endif  // TOOLKIT_DSA_TEST_FIXTURE_H
