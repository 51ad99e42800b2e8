// Identity-based keys, cipher objects, their algorithm identifiers and the private-key DER, over
// the stand-in math (crypto/ibecache/tests/fakescheme.cpp): state handling, retries, surrender,
// sizing and the DER the toolkit writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/algorithms/ibe/ops/ibeobj.h"
#include "crypto/api/algobj.h"
#include "crypto/api/keyobj.h"
#include "crypto/api/opctx.h"
#include "crypto/api/paramobj.h"
#include "crypto/ibecache/tests/fakescheme.h"
#include "ibeobjfixture.h"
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

struct Pt {
    Bytes x, y;
    explicit Pt(unsigned long yv) { fakescheme::PointFromY(yv, &x, &y); }
    // The returned point carries raw pointers into x and y, so this Pt must outlive each call that
    // is given the result. That is why the helpers below keep their Pt in a named local until the
    // key has been set.
    TnIBEPoint Get() { return {0, {x.data(), (uint32_t)x.size()}, {y.data(), (uint32_t)y.size()}}; }
    // Builds the one-coordinate form: a leading octet of 2 plus the parity of y, then x. The
    // parity comes from the last octet of y, so a y ending in 0x05 gives 03 and one ending in 0x04
    // gives 02. The result is one octet longer than x.
    Bytes Compressed() const
    {
        Bytes c;
        c.reserve(x.size() + 1);
        c.push_back(static_cast<unsigned char>(2 + (y.back() & 1)));
        c.insert(c.end(), x.begin(), x.end());
        return c;
    }
};

// State behind the Record callback: the events seen so far and the step to refuse. The default
// cancelAt of -1 matches none of the steps these tests expect (0 to 3), so an untouched Events
// only records.
struct Events {
    std::vector<TnSurrenderEvent> seen;
    int cancelAt = -1;  // step whose event answers `answer`
    int answer = TN_ERROR_SURRENDER_CANCEL;
};

// Stores a copy of the event before deciding on the answer, so the refused event is counted too:
// with cancelAt 3 the list ends up holding steps 1 and 3. A nonzero return asks the running
// operation to stop.
int Record(TnLibCtx*, void* appData, TnSurrenderEvent* event)
{
    auto* e = static_cast<Events*>(appData);
    e->seen.push_back(*event);
    return event->step == e->cancelAt ? e->answer : 0;
}

// Adds to the shared fixture one BF and one BB parameter object over the same p, q, base and
// public point, and helpers that make keys from an identity and run the two-call sizing pattern.
// Keys made here go through NewKey, so TearDown destroys them and the tests do not.
class IbeOpsTest : public IbeObjectFixture {
protected:
    void SetUp() override
    {
        IbeObjectFixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function. Without this check the code
        // below would go on with library objects that were never created.
        if (HasFatalFailure()) return;
        p = fakescheme::P();
        q = fakescheme::Q();
        TnBFType1IBEParamsInfo bf{
            {p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, base.Get(), pub.Get()};
        ASSERT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &bfParams));
        // Registered before the parameters are set, so that the object is still destroyed by
        // TearDown if the next ASSERT fails and leaves SetUp.
        params.push_back(bfParams);
        ASSERT_EQ(0, TnSetParameterParam(bfParams, TnParameterParamBFType1IBEParams, &bf));
        TnBBType1IBEParamsInfo bb{{p.data(), (uint32_t)p.size()},
                                  {q.data(), (uint32_t)q.size()},
                                  base.Get(),
                                  pub.Get(),
                                  beta.Get(),
                                  gamma.Get()};
        ASSERT_EQ(0, TnCreateParameterObject(ctx, nullptr, nullptr, &bbParams));
        params.push_back(bbParams);
        ASSERT_EQ(0, TnSetParameterParam(bbParams, TnParameterParamBBType1IBEParams, &bb));
        fakescheme::gEncryptRuns = 0;
        fakescheme::gEncryptFailures.clear();
        fakescheme::gSurrenderSteps = 1;
    }
    void TearDown() override
    {
        IbeObjectFixture::TearDown();  // the parameter objects go with the fixture's own
        // The count can be checked only after the base TearDown, because the keys, cipher objects,
        // parameter objects and the cache destroyed there may still hold scheme contexts.
        EXPECT_EQ(0, fakescheme::gLive.load());
    }

    // Chooses the family by comparing the pointer with bbParams; whatever else is passed is set as
    // a BF public key. The argument hides the fixture's params vector inside this method.
    TnKeyObject* PublicKey(TnParameterObject* params, const Bytes& id)
    {
        TnKeyObject* k = NewKey();
        TnIBEPublicKeyInfo info{params, {const_cast<unsigned char*>(id.data()), (uint32_t)id.size()}};
        EXPECT_EQ(
            0, TnSetKeyParam(k, params == bbParams ? TnKeyParamBBType1IBEPublic : TnKeyParamBFType1IBEPublic, &info));
        return k;
    }
    // The private point is computed from the identity octets alone, so the same identity gives the
    // same key in each call. With compressedOnly the x field carries the whole compressed string,
    // prefix octet included, and y is null with length 0, which leaves the key object to work out
    // y.
    TnKeyObject* BfPrivateKey(const Bytes& id, bool compressedOnly = false)
    {
        Pt d(fakescheme::ExtractY(id.data(), id.size()));
        Bytes c = d.Compressed();
        TnIBEPoint point = compressedOnly ? TnIBEPoint{0, {c.data(), (uint32_t)c.size()}, {nullptr, 0}} : d.Get();
        TnBFType1IBEPrivateKeyInfo info{bfParams, {const_cast<unsigned char*>(id.data()), (uint32_t)id.size()}, point};
        TnKeyObject* k = NewKey();
        EXPECT_EQ(0, TnSetKeyParam(k, TnKeyParamBFType1IBEPrivate, &info));
        return k;
    }
    TnKeyObject* BbPrivateKey(const Bytes& id)
    {
        unsigned long v = fakescheme::ExtractY(id.data(), id.size());
        Pt d0(v), d1(v + 1);
        TnBBType1IBEPrivateKeyInfo info{
            bbParams, {const_cast<unsigned char*>(id.data()), (uint32_t)id.size()}, d0.Get(), d1.Get()};
        TnKeyObject* k = NewKey();
        EXPECT_EQ(0, TnSetKeyParam(k, TnKeyParamBBType1IBEPrivate, &info));
        return k;
    }
    // Binds the key, asks for the size with a null buffer, then encrypts into a buffer of that
    // size without a second init, so the sizing call must leave the operation open. With a status
    // pointer the caller judges the outcome; without one a failure fails the test.
    Bytes Encrypt(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& m, int* status = nullptr)
    {
        EXPECT_EQ(0, TnEncryptInit(alg, key));
        uint32_t length = 0;
        EXPECT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnEncryptFinal(alg, nullptr, m.data(), m.size(), nullptr, 0, &length));
        Bytes out(length);
        int s = TnEncryptFinal(alg, nullptr, m.data(), m.size(), out.data(), out.size(), &length);
        if (status)
            *status = s;
        else
            EXPECT_EQ(0, s);
        // Trims the buffer to the length really written, or empties it on failure so that no
        // partial ciphertext is passed on.
        out.resize(s ? 0 : length);
        return out;
    }
    // Returns the first unexpected status instead of failing the test, so callers can check
    // refusals as well. If init or the sizing call ends it early, m is left as it was.
    int Decrypt(TnAlgorithmObject* alg, TnKeyObject* key, const Bytes& c, Bytes* m)
    {
        int s = TnDecryptInit(alg, key);
        if (s) return s;
        uint32_t length = 0;
        s = TnDecryptFinal(alg, nullptr, c.data(), c.size(), nullptr, 0, &length);
        if (s != TN_ERROR_BUFFER_TOO_SMALL) return s;
        m->assign(length, 0);
        s = TnDecryptFinal(alg, nullptr, c.data(), c.size(), m->data(), m->size(), &length);
        m->resize(length);
        return s;
    }
    // Calls the coder twice with one info structure: first with no buffer to learn the size, then
    // with a buffer of that size. The coder writes through the pointer to length, so the size is
    // copied into outputSize before the second call can change it.
    Bytes EncodeKey(TnKeyObject* key)
    {
        uint32_t length = 0;
        TnDerCoderEncodeInfo info{ctx, key, nullptr, 0, &length};
        EXPECT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnDerCoderBFType1IBEPrivateKey(&info, nullptr, TN_DER_CODER_ENCODE));
        Bytes out(length);
        info.output = out.data();
        info.outputSize = length;
        EXPECT_EQ(0, TnDerCoderBFType1IBEPrivateKey(&info, nullptr, TN_DER_CODER_ENCODE));
        out.resize(length);
        return out;
    }
    int DecodeKey(const Bytes& der, TnKeyObject* key)
    {
        // Identifier coders first: they must pass a key on untouched.
        TnDerCoder coders[3] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256, TnDerCoderBFType1IBEPrivateKey};
        TnBerInfo ber{coders, 3, der.data(), (uint32_t)der.size()};
        return TnSetKeyParam(key, TnKeyParamBer, &ber);
    }

    TnParameterObject* bfParams = nullptr;
    TnParameterObject* bbParams = nullptr;
    Bytes p, q;
    Pt base{5}, pub{7}, beta{17}, gamma{19};
    Bytes alice = Identity("alice@example.com");
    Bytes bob = Identity("bob@example.com");
};

// ---- Algorithm identifiers ----

TEST_F(IbeOpsTest, AlgorithmIdentifiersAreTheConstantSeventeenOctets)
{
    // The two identifiers differ only in the last octet of the object identifier, 01 against 06.
    // The 17 octets are 2 for the sequence header, 13 for the object identifier with its header (2
    // + 11) and 2 for the NULL.
    struct Case {
        TnDerCoder coder;
        const char* hex;
    } cases[] = {
        {TnDerCoderBFType1IBE,
         "300F060B6086480186FD1E01010201"
         "0500"},
        {TnDerCoderBFType1IBEwSHA256,
         "300F060B6086480186FD1E01010206"
         "0500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        unsigned char out[17];
        uint32_t length = 0;
        // One octet short of what is needed: the call must fail and still report the full 17 in
        // length, which is what the sizing pattern relies on.
        EXPECT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnDerEncodeAlgId(ctx, c.coder, nullptr, out, 16, &length));
        EXPECT_EQ(17u, length);
        ASSERT_EQ(0, TnDerEncodeAlgId(ctx, c.coder, nullptr, out, sizeof out, &length));
        Bytes der(out, out + length);
        EXPECT_EQ(c.hex, ToHex(der));
        EXPECT_EQ(0, RunAsn1Parse(der));
        // The identifier is a constant: naming an object is refused.
        EXPECT_EQ(TN_ERROR_NON_NULL_ARG, TnDerEncodeAlgId(ctx, c.coder, bfParams, out, sizeof out, &length));
    }
}

TEST_F(IbeOpsTest, IdentifiersBecomeCipherObjectsThroughTheCoderList)
{
    // The coders of keys and parameters come first: they must pass an identifier on untouched.
    TnDerCoder list[4] = {TnDerCoderBFType1IBEPrivateKey, TnDerCoderBFType1IBEParams, TnDerCoderBFType1IBE,
                          TnDerCoderBFType1IBEwSHA256};
    struct Case {
        // The rows vary the encoding, not the use: each must give a working cipher object.
        // Dropping the two-octet NULL turns the sequence length 0F into 0D, and the identifier
        // that is one octet shorter gives 0E.
        const char* hex;
        bool withDigest;
        uint32_t number;
    } cases[] = {
        {"300F060B6086480186FD1E010102010500", false, TN_DER_ALG_BF_TYPE1_IBE},
        {"300D060B6086480186FD1E01010201", false, TN_DER_ALG_BF_TYPE1_IBE},            // no parameters at all
        {"300E060A6086480186FD1E0101010500", false, TN_DER_ALG_BF_TYPE1_IBE},          // the older BF identifier
        {"300F060B6086480186FD1E010102060500", true, TN_DER_ALG_BF_TYPE1_IBE_SHA256},  // skipped by the BF coder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes der = Hex(c.hex);
        TnBerInfo info{list, 4, der.data(), (uint32_t)der.size()};
        TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplAlgId, &info);
        ASSERT_NE(nullptr, alg);
        EXPECT_EQ(TARN_ALG_CLASS_IBE_CIPHER, alg->classByte);
        // Encrypting with it works end to end over the stand-in, with or without the digest.
        TnKeyObject* pubKey = PublicKey(bfParams, alice);
        Bytes m(16, 0x5A), back;
        // The ciphertext is an argument, so Encrypt has finished before Decrypt starts. The one
        // object is thus bound to the public key first and then to the private key.
        EXPECT_EQ(0, Decrypt(alg, BfPrivateKey(alice), Encrypt(alg, pubKey, m), &back));
        EXPECT_EQ(m, back);
        uint32_t number = 0, index = 0;
        ASSERT_EQ(0, TarnGetAlgorithmFromBer(ctx, der.data(), der.size(), list, 4, &number, &index));
        EXPECT_EQ(c.number, number);
        // The index is the position in the list of the coder that claimed the identifier: 2 for
        // the plain BF coder, 3 for the digest one. Reordering the list changes these numbers.
        EXPECT_EQ(c.withDigest ? 3u : 2u, index);
    }
    Bytes other = Hex("300F060B6086480186FD1E010102070500");
    TnBerInfo info{list, 4, other.data(), (uint32_t)other.size()};
    // Created directly rather than through NewAlg, which expects success. The pointer must still
    // be null after the refusal, so there is nothing to destroy.
    TnAlgorithmObject* none = nullptr;
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnCreateAlgorithmObject(ctx, TnAlgorithmImplAlgId, &info, &none));
    EXPECT_EQ(nullptr, none);
}

// ---- Impls ----

TEST_F(IbeOpsTest, ImplRefusals)
{
    TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBFType1IBE);
    // The impl functions are called directly on a finished object: a SET code is answered with
    // INVALID_SET, a code the function does not handle with INVALID_TYPE.
    EXPECT_EQ(TN_ERROR_INVALID_SET, TnAlgorithmImplBFType1IBE(&alg, nullptr, TN_CODE_ALGORITHM_SET));
    EXPECT_EQ(TN_ERROR_INVALID_TYPE, TnAlgorithmImplBBType1IBE(&alg, nullptr, TN_CODE_ALGORITHM_SET + 1));

    TnAlgorithmObject* made = nullptr;
    int dummy = 0;
    // This impl takes no associated info, so a pointer to anything is refused, while the digest
    // variant below must have one and refuses null.
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, TnCreateAlgorithmObject(ctx, TnAlgorithmImplBBType1IBE, &dummy, &made));
    EXPECT_EQ(nullptr, made);
    // The digest variant wants a 256-bit digest: SHA-1 is refused and nothing is left behind.
    TnIBEDigestInfo sha1{TnAlgorithmImplSHA1, nullptr};
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO,
              TnCreateAlgorithmObject(ctx, TnAlgorithmImplBFType1IBEwDigest, &sha1, &made));
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO,
              TnCreateAlgorithmObject(ctx, TnAlgorithmImplBFType1IBEwDigest, nullptr, &made));
    TnIBEDigestInfo sha256{TnAlgorithmImplSHA256, nullptr};
    EXPECT_EQ(0, TnCreateAlgorithmObject(ctx, TnAlgorithmImplBFType1IBEwDigest, &sha256, &made));
    TnDestroyAlgorithmObject(&made);
}

// ---- Operations ----

TEST_F(IbeOpsTest, WholeMessageInOneFinalCall)
{
    for (TnParameterObject* params : {bfParams, bbParams}) {
        bool bb = params == bbParams;
        SCOPED_TRACE(bb ? "BB" : "BF");
        TnAlgorithmObject* alg = NewAlg(bb ? TnAlgorithmImplBBType1IBE : TnAlgorithmImplBFType1IBE);
        TnKeyObject* pubKey = PublicKey(params, alice);
        TnKeyObject* priKey = bb ? BbPrivateKey(alice) : BfPrivateKey(alice);
        ASSERT_EQ(0, TnEncryptInit(alg, pubKey));
        // The object has been initialised at this point, so the refusals that follow concern the
        // update call and the empty message themselves, not a missing init.
        uint32_t length = 0;
        unsigned char buf[256];
        EXPECT_EQ(TN_ERROR_INVALID_CALL_ORDER, TnEncryptUpdate(alg, nullptr, buf, 16, buf, sizeof buf, &length));
        EXPECT_EQ(TN_ERROR_INVALID_INPUT, TnEncryptFinal(alg, nullptr, nullptr, 0, buf, sizeof buf, &length));
        // Octets the ciphertext adds to the message: two coordinates, a q-sized value and one
        // octet for BB, one coordinate and 20 octets for BF. With a 64-octet p and a 20-octet q
        // that would be 149 and 84, so a 16-octet message would give 165 and 100.
        size_t header = bb ? 2 * p.size() + q.size() + 1 : p.size() + 20;
        for (size_t size : {16u, 32u}) {
            Bytes m(size);
            // The octets run 1, 8, 15 and so on up to 218 for 32 octets, without wrapping or
            // repeating, so shifted or swapped output cannot pass for the message.
            for (size_t i = 0; i < size; ++i) m[i] = static_cast<unsigned char>(i * 7 + 1);
            Bytes c = Encrypt(alg, pubKey, m);
            EXPECT_EQ(header + size, c.size());
            Bytes back;
            ASSERT_EQ(0, Decrypt(alg, priKey, c, &back));
            EXPECT_EQ(m, back);
        }
        // A ciphertext with no room for a message fails in the sizing step.
        Bytes shortest(header, 1);
        // The ciphertext is exactly the header with no message octets, and buf is given at its
        // full size, so the input length is what the refusal is about.
        ASSERT_EQ(0, TnDecryptInit(alg, priKey));
        EXPECT_EQ(TN_ERROR_INVALID_INPUT,
                  TnDecryptFinal(alg, nullptr, shortest.data(), shortest.size(), buf, sizeof buf, &length));
        EXPECT_EQ(TN_ERROR_INVALID_CALL_ORDER,
                  TnDecryptUpdate(alg, nullptr, shortest.data(), shortest.size(), buf, sizeof buf, &length));
        // Keys that do not fit the object or the operation.
        EXPECT_EQ(TN_ERROR_INVALID_KEY_OBJ, TnDecryptInit(alg, pubKey));
        EXPECT_EQ(TN_ERROR_INVALID_KEY_OBJ, TnEncryptInit(alg, PublicKey(bb ? bfParams : bbParams, alice)));
    }
    // A key without an MP-integer context cannot drive the math.
    TnKeyObject* bare = NewKey(false);
    TnIBEPublicKeyInfo info{bfParams, {alice.data(), (uint32_t)alice.size()}};
    // Setting a public key needs no MP-integer context, so this succeeds and the refusal comes
    // only at init. A BF private key is refused already when it is set, as the key test below
    // shows.
    ASSERT_EQ(0, TnSetKeyParam(bare, TnKeyParamBFType1IBEPublic, &info));
    EXPECT_EQ(TN_ERROR_INVALID_KEY_OBJ, TnEncryptInit(NewAlg(TnAlgorithmImplBFType1IBE), bare));
}

TEST_F(IbeOpsTest, ContentKeysWrapAndUnwrap)
{
    TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBFType1IBE);
    Bytes aesKey(32, 0x11);
    TnKeyObject* content = NewKey();
    TnItem item{aesKey.data(), (uint32_t)aesKey.size()};
    ASSERT_EQ(0, TnSetKeyParam(content, TnKeyParamAES, &item));
    // Wrapping is reached through the function pointers in the cipher object's own context. The
    // pointer is taken once and used after both inits, so an init must not replace localCtx.
    auto* ctxOps = static_cast<TarnCipherCtx*>(alg->localCtx);
    ASSERT_EQ(0, TnEncryptInit(alg, PublicKey(bfParams, alice)));
    unsigned char wrapped[128];
    uint32_t length = 0;
    ASSERT_EQ(0, ctxOps->wrapKey(alg, nullptr, content, wrapped, sizeof wrapped, &length));
    ASSERT_EQ(0, TnDecryptInit(alg, BfPrivateKey(alice)));
    TnKeyObject* back = NewKey();
    // The third-last argument of the call is the wrapped length, the next one tells unwrap what
    // kind of key to build: the octets are set into back as an AES key and then read through the
    // general symmetric view.
    ASSERT_EQ(0, ctxOps->unwrapKey(alg, nullptr, wrapped, length, TnKeyParamAES, back));
    TnItem* got = nullptr;
    ASSERT_EQ(0, TnGetKeyParam(back, TnKeyParamSymmetricData, &got));
    EXPECT_EQ(aesKey, Bytes(got->data, got->data + got->len));
}

TEST_F(IbeOpsTest, EncryptionRetriesOnlyRunsThatANewRandomValueCanMend)
{
    struct Case {
        const char* name;
        std::vector<int> failures;
        int status;
        int runs;
    } cases[] = {
        {"degenerate draws, then success", {TN_ERROR_INVALID_INPUT, TN_ERROR_INVALID_INPUT}, 0, 3},
        {"degenerate every time", std::vector<int>(12, TN_ERROR_INVALID_INPUT), TN_ERROR_INVALID_INPUT, 11},
        {"random object broken", {TN_ERROR_RANDOM_OBJECT}, TN_ERROR_RANDOM_OBJECT, 1},
        {"random object retired", {TN_ERROR_INVALID_RANDOM_OBJ}, TN_ERROR_INVALID_RANDOM_OBJ, 1},
        {"no memory", {TN_ERROR_MEMORY}, TN_ERROR_MEMORY, 1},
        {"bad key data", {TN_ERROR_INVALID_KEY_OBJ}, TN_ERROR_INVALID_KEY_OBJ, 1},
    };
    TnKeyObject* pubKey = PublicKey(bfParams, alice);
    TnKeyObject* priKey = BfPrivateKey(alice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBFType1IBE);
        // Both are set anew for each case, as the case with twelve failures leaves one unused in
        // the queue.
        fakescheme::gEncryptRuns = 0;
        fakescheme::gEncryptFailures = c.failures;
        Bytes m(16, 0x42);
        // Starts at a value no case expects, so a status that was never written cannot pass for
        // success.
        int status = -1;
        Bytes ct = Encrypt(alg, pubKey, m, &status);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.runs, fakescheme::gEncryptRuns.load());
        if (!status) {
            Bytes back;
            ASSERT_EQ(0, Decrypt(alg, priKey, ct, &back));
            EXPECT_EQ(m, back);
        }
    }
    fakescheme::gEncryptFailures.clear();
}

TEST_F(IbeOpsTest, SurrenderStopsAtOnceAndReportsItsSteps)
{
    TnKeyObject* pubKey = PublicKey(bfParams, alice);
    struct Case {
        int cancelAt;
        int answer;
        int runs;
    } cases[] = {
        {1, TN_ERROR_SURRENDER_CANCEL, 0},  // the start event: no computation at all
        {3, TN_ERROR_SURRENDER_CANCEL, 1},  // inside the scheme
        // A callback answering with a status the scheme could also give is still a stop.
        {3, TN_ERROR_INVALID_INPUT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cancelAt);
        // The cipher object keeps referring to this local through the callback data, yet lives
        // until TearDown. It must not be run again after this iteration ends.
        Events events;
        events.cancelAt = c.cancelAt;
        events.answer = c.answer;
        TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBFType1IBE);
        TnSurrenderInfo surrender{Record, &events, nullptr, nullptr};
        ASSERT_EQ(0, TnSetAlgorithmParam(alg, TnAlgorithmParamSurrenderCtx, &surrender));
        fakescheme::gEncryptRuns = 0;
        int status = 0;
        Encrypt(alg, pubKey, Bytes(16, 1), &status);
        EXPECT_EQ(c.answer, status);
        // INVALID_INPUT coming from the scheme is retried, up to 11 runs in the test above. A
        // single run here shows that the same status coming from the callback is told apart and
        // ends the operation.
        EXPECT_EQ(c.runs, fakescheme::gEncryptRuns.load());
        // Refusing step 1 leaves one event, refusing step 3 leaves two. No end event follows a
        // stop.
        EXPECT_EQ(static_cast<size_t>(c.cancelAt == 1 ? 1 : 2), events.seen.size());
    }
    // A full run: start (step 1), the scheme's first step (3), end (step 0), all with event 1; BB
    // decryption reports event 9 with the scheme's first step 2.
    Events events;
    TnAlgorithmObject* alg = NewAlg(TnAlgorithmImplBFType1IBE);
    TnSurrenderInfo surrender{Record, &events, nullptr, nullptr};
    ASSERT_EQ(0, TnSetAlgorithmParam(alg, TnAlgorithmParamSurrenderCtx, &surrender));
    Encrypt(alg, pubKey, Bytes(16, 1));
    ASSERT_EQ(3u, events.seen.size());
    int32_t steps[3] = {1, 3, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TARN_IBE_EVENT_BF_ENCRYPT, events.seen[i].event);
        EXPECT_EQ(steps[i], events.seen[i].step);
    }
    Events bbEvents;
    TnAlgorithmObject* bbAlg = NewAlg(TnAlgorithmImplBBType1IBE);
    TnSurrenderInfo bbSurrender{Record, &bbEvents, nullptr, nullptr};
    ASSERT_EQ(0, TnSetAlgorithmParam(bbAlg, TnAlgorithmParamSurrenderCtx, &bbSurrender));
    Bytes ct = Encrypt(bbAlg, PublicKey(bbParams, alice), Bytes(16, 2));
    // The encryption just made reported to the same list. Dropping its events leaves only those of
    // the decryption to be counted.
    bbEvents.seen.clear();
    Bytes back;
    ASSERT_EQ(0, Decrypt(bbAlg, BbPrivateKey(alice), ct, &back));
    ASSERT_EQ(3u, bbEvents.seen.size());
    int32_t bbSteps[3] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TARN_IBE_EVENT_BB_DECRYPT, bbEvents.seen[i].event);
        EXPECT_EQ(bbSteps[i], bbEvents.seen[i].step);
    }
}

// ---- Keys ----

TEST_F(IbeOpsTest, KeyParamsSetOnceAndAnswerThroughBothViews)
{
    TnKeyObject* pubKey = PublicKey(bfParams, alice);
    EXPECT_EQ(TN_KEY_TYPE_IBE_PUBLIC | 1u, pubKey->keyType);
    TnIBEPublicKeyInfo info{bfParams, {alice.data(), (uint32_t)alice.size()}};
    // A key can be set only once: even the same data again is refused.
    EXPECT_EQ(TN_ERROR_INVALID_SET, TnSetKeyParam(pubKey, TnKeyParamBFType1IBEPublic, &info));
    TnBFType1IBEPrivateKeyInfo* none = nullptr;
    EXPECT_EQ(TN_ERROR_INVALID_GET, TnGetKeyParam(pubKey, TnKeyParamBFType1IBEPrivate, &none));

    // A private key given its point as a compressed x only completes y.
    TnKeyObject* priKey = BfPrivateKey(alice, true);
    EXPECT_EQ(TN_KEY_TYPE_IBE_PRIVATE | 1u, priKey->keyType);
    TnIBEPublicKeyInfo* asPublic = nullptr;
    ASSERT_EQ(0, TnGetKeyParam(priKey, TnKeyParamBFType1IBEPublic, &asPublic));
    EXPECT_EQ(alice, Bytes(asPublic->identity.data, asPublic->identity.data + asPublic->identity.len));
    // The exclusive or is zero only if the two values are equal, so this also fails when the type
    // carries further bits.
    EXPECT_EQ(0u, asPublic->params->paramType ^ TN_PARAM_TYPE_BF_TYPE1_PARAMS);
    EXPECT_NE(bfParams, asPublic->params);  // the key holds its own clone
    TnBFType1IBEPrivateKeyInfo* pri = nullptr;
    ASSERT_EQ(0, TnGetKeyParam(priKey, TnKeyParamBFType1IBEPrivate, &pri));
    Pt d(fakescheme::ExtractY(alice.data(), alice.size()));
    // The key was given the prefix octet and x in one string. What it answers is x without the
    // prefix and the y recovered from it, the same as for a key given both coordinates.
    EXPECT_EQ(d.x, Bytes(pri->d.x.data, pri->d.x.data + pri->d.x.len));
    EXPECT_EQ(d.y, Bytes(pri->d.y.data, pri->d.y.data + pri->d.y.len));

    // Refusals: a BF private key over BB parameters, no identity, a point of neither coordinate,
    // a key without an MP-integer context.
    Pt p1(3);
    TnBFType1IBEPrivateKeyInfo wrongFamily{bbParams, {alice.data(), (uint32_t)alice.size()}, p1.Get()};
    TnBFType1IBEPrivateKeyInfo noIdentity{bfParams, {nullptr, 0}, p1.Get()};
    TnBFType1IBEPrivateKeyInfo noPoint{bfParams, {alice.data(), (uint32_t)alice.size()}, {}};
    // Each bad input gets a fresh key, and keyType must still be 0 afterwards: a refused set may
    // not leave the key partly set.
    for (auto* bad : {&wrongFamily, &noIdentity, &noPoint}) {
        TnKeyObject* k = NewKey();
        EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, TnSetKeyParam(k, TnKeyParamBFType1IBEPrivate, bad));
        EXPECT_EQ(0u, k->keyType);
    }
    TnBFType1IBEPrivateKeyInfo good{bfParams, {alice.data(), (uint32_t)alice.size()}, p1.Get()};
    // The input is valid, so the missing MP-integer context of the key is the one reason left for
    // the refusal.
    EXPECT_EQ(TN_ERROR_INVALID_KEY_OBJ, TnSetKeyParam(NewKey(false), TnKeyParamBFType1IBEPrivate, &good));
    TnIBEPublicKeyInfo bbAsBf{bbParams, {alice.data(), (uint32_t)alice.size()}};
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, TnSetKeyParam(NewKey(), TnKeyParamBFType1IBEPublic, &bbAsBf));
}

TEST_F(IbeOpsTest, PairTestTellsMatchingKeysApart)
{
    TnKeyObject* bfAlice = BfPrivateKey(alice);
    TnKeyObject* bbAlice = BbPrivateKey(alice);
    // The pair test is a function pointer that comes with the private key, so it is checked before
    // it is called. The calls below pass a random object once and null otherwise; the library
    // context has one installed as well.
    ASSERT_NE(nullptr, bfAlice->pairTest);
    EXPECT_EQ(0, bfAlice->pairTest(ctx, nullptr, nullptr, PublicKey(bfParams, alice), bfAlice, nullptr));
    EXPECT_EQ(TN_ERROR_UNMATCHED_KEY_PAIR,
              bfAlice->pairTest(ctx, nullptr, nullptr, PublicKey(bfParams, bob), bfAlice, rnd));
    EXPECT_EQ(0, bbAlice->pairTest(ctx, nullptr, nullptr, PublicKey(bbParams, alice), bbAlice, nullptr));
    EXPECT_EQ(TN_ERROR_UNMATCHED_KEY_PAIR,
              bbAlice->pairTest(ctx, nullptr, nullptr, PublicKey(bbParams, bob), bbAlice, nullptr));
}

// ---- Private-key DER ----

TEST_F(IbeOpsTest, PrivateKeyDerRoundTripsAndIsStable)
{
    // The key starts from a compressed point while the encoding checked below holds both
    // coordinates, so the recovered y is tested too.
    TnKeyObject* key = BfPrivateKey(alice, true);
    Bytes der = EncodeKey(key);
    EXPECT_EQ(der, EncodeKey(key));
    std::string parsed;
    EXPECT_EQ(0, RunAsn1Parse(der, &parsed));
    // PKCS#8 version 0, the private-key algorithm, the toolkit's BF parameters inside.
    EXPECT_NE(std::string::npos, ToHex(der).find("060A6086480186FD1E010205"));
    EXPECT_NE(std::string::npos, ToHex(der).find("060B6086480186FD1E01010101"));
    // The bare key: version 2, point format .2.1.2 with 0x04, x, y, then the identity.
    Pt d(fakescheme::ExtractY(alice.data(), alice.size()));
    std::string hex = ToHex(der);
    // The octet string around the point holds 04, x and y, so its length is 2n + 1 for n-octet
    // coordinates: 65, or 41 in hex, if n is 32. It is written as a single length octet, which is
    // right only while it stays below 128.
    std::string point =
        "060B6086480186FD1E01020102"
        "04" +
        ToHex(Bytes{static_cast<unsigned char>(2 * p.size() + 1)}) + "04" + ToHex(d.x) + ToHex(d.y);
    EXPECT_NE(std::string::npos, hex.find(point));
    // Two hex digits stand for one octet, so this cuts off the last alice.size() octets: the
    // identity must close the whole encoding.
    EXPECT_EQ(ToHex(alice), hex.substr(hex.size() - 2 * alice.size()));

    TnKeyObject* back = NewKey();
    ASSERT_EQ(0, DecodeKey(der, back));
    EXPECT_EQ(reinterpret_cast<void*>(TnDerCoderBFType1IBEPrivateKey), back->derCoder);
    EXPECT_EQ(der, EncodeKey(back));
    EXPECT_EQ(0, back->pairTest(ctx, nullptr, nullptr, PublicKey(bfParams, alice), back, nullptr));

    // A key fixed against export is not encoded (unless its encoding was made before).
    TnKeyObject* fixed = BfPrivateKey(alice);
    // The flag is put on a newly made key rather than on the one encoded above, because an
    // encoding made earlier would still be handed out. The refusal already comes at the sizing
    // call.
    fixed->header.typeWord |= TARN_OBJECT_FIXED;
    uint32_t fixedLength = 0;
    TnDerCoderEncodeInfo fixedInfo{ctx, fixed, nullptr, 0, &fixedLength};
    EXPECT_EQ(TN_ERROR_GET_INFO_UNAVAILABLE, TnDerCoderBFType1IBEPrivateKey(&fixedInfo, nullptr, TN_DER_CODER_ENCODE));

    uint32_t number = 0, index = 0;
    TnDerCoder list[1] = {TnDerCoderBFType1IBEPrivateKey};
    ASSERT_EQ(0, TarnGetAlgorithmFromBer(ctx, der.data(), der.size(), list, 1, &number, &index));
    EXPECT_EQ(TN_DER_ALG_BF_TYPE1_IBE_PRIVATE_KEY, number);
    // This form asks about a key object and not about octets, so the first argument is null. The
    // key decoded from the DER is claimed, a public key is not.
    EXPECT_EQ(0, TnDerCoderBFType1IBEPrivateKey(nullptr, back, TN_DER_CODER_IS_MINE));
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER,
              TnDerCoderBFType1IBEPrivateKey(nullptr, PublicKey(bfParams, alice), TN_DER_CODER_IS_MINE));
}

TEST_F(IbeOpsTest, PrivateKeyDerWithoutParametersAsksForKeyAcquisition)
{
    Pt d(fakescheme::ExtractY(alice.data(), alice.size()));
    auto tlv = [](const std::string& tag, const std::string& content) {
        // The content is hex text, so its length is halved. Up to 127 octets the length takes one
        // octet, beyond that 81 and one more: 100 octets give 64, 150 give 8196. This form reaches
        // only to 255 octets.
        size_t len = content.size() / 2;
        std::string l = len < 128 ? ToHex(Bytes{(unsigned char)len}) : "81" + ToHex(Bytes{(unsigned char)len});
        return tag + l + content;
    };
    // Builds the bare key: version 2, the point format with its value, and the identity if wanted.
    // The identity is already DER, so it is appended without another header.
    auto bareKey = [&](const char* format, const std::string& value, bool withIdentity) {
        std::string data = tlv("30", tlv("06", format) + tlv("04", value));
        return tlv("30", "020102" + data + (withIdentity ? ToHex(alice) : ""));
    };
    std::string one = "6086480186FD1E01020101", xy = "6086480186FD1E01020102";
    std::string compressed = ToHex(d.Compressed());
    std::string full = "04" + ToHex(d.x) + ToHex(d.y);
    // Wraps a bare key with version 0 and an algorithm identifier holding the object identifier
    // alone, so the BF parameters are absent.
    auto pkcs8 = [&](const std::string& key) {
        return tlv("30", "020100" + tlv("30", tlv("06", "6086480186FD1E010205")) + tlv("04", key));
    };
    // An identity alone does not decide the outcome: the bare key with two coordinates is refused
    // as unknown although it has one, while the same key inside PKCS#8 gets as far as looking for
    // the district.
    struct Case {
        const char* name;
        std::string der;
        int status;
    } cases[] = {
        // With an identity the key names its district, which cannot be reached here (no storage, no
        // transport in the library context).
        {"bare, one coordinate, identity", bareKey(one.c_str(), compressed, true), TN_ERROR_UNKNOWN_DISTRICT},
        {"bare, one coordinate, nothing", bareKey(one.c_str(), compressed, false), TN_ERROR_UNKNOWN_BER},
        {"bare, two coordinates", bareKey(xy.c_str(), full, true), TN_ERROR_UNKNOWN_BER},
        {"PKCS#8 without parameters, identity", pkcs8(bareKey(xy.c_str(), full, true)), TN_ERROR_UNKNOWN_DISTRICT},
        {"PKCS#8 without parameters, nothing", pkcs8(bareKey(xy.c_str(), full, false)), TN_ERROR_UNKNOWN_BER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TnKeyObject* key = NewKey();
        EXPECT_EQ(c.status, DecodeKey(Hex(c.der), key));
        EXPECT_EQ(0u, key->keyType);
    }
}

TEST_F(IbeOpsTest, PrivateKeyPointFormats)
{
    uint32_t n = static_cast<uint32_t>(p.size());
    Pt d(fakescheme::ExtractY(alice.data(), alice.size()));
    Bytes full(1, 0x04);
    full.insert(full.end(), d.x.begin(), d.x.end());
    full.insert(full.end(), d.y.begin(), d.y.end());
    struct Case {
        // With n-octet coordinates the two-coordinate format takes exactly 2n + 1 octets. The
        // one-coordinate format takes n + 1 (prefix and x) or n (y alone), and n + 2 is refused.
        // The last row pairs a good value with an identifier that is not a point format.
        const unsigned char* format;
        Bytes value;
        bool ok;
    } cases[] = {
        {kOidIbePriPointXY, full, true},
        {kOidIbePriPointXY, Bytes(full.begin(), full.end() - 1), false},
        {kOidIbePriPointOne, d.Compressed(), true},
        {kOidIbePriPointOne, d.y, true},
        {kOidIbePriPointOne, Bytes(n + 2, 1), false},
        {kOidIbeParamsBF, full, false},
    };
    for (const Case& c : cases) {
        Asn1IBEPrivateData* data = Asn1IBEPrivateData_new();
        ASSERT_EQ(1, TarnAsn1StringSetData(data->format, c.format, 11));
        ASSERT_EQ(1, ASN1_OCTET_STRING_set(data->value, c.value.data(), (int)c.value.size()));
        TnIBEPoint* point = nullptr;
        int status = TarnIBEPriPointFromEncodingAlloc(ctx, bfParams, data, &point);
        EXPECT_EQ(c.ok ? 0 : TN_ERROR_UNKNOWN_BER, status);
        // The decoded point may hold one coordinate only, so it is set into a key, which completes
        // it. Both coordinates must come out the same for each accepted form, including y alone,
        // where x has to be recovered.
        if (point) {
            TnBFType1IBEPrivateKeyInfo info{bfParams, {alice.data(), (uint32_t)alice.size()}, *point};
            TnKeyObject* key = NewKey();
            ASSERT_EQ(0, TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info));
            TnBFType1IBEPrivateKeyInfo* got = nullptr;
            ASSERT_EQ(0, TnGetKeyParam(key, TnKeyParamBFType1IBEPrivate, &got));
            EXPECT_EQ(d.x, Bytes(got->d.x.data, got->d.x.data + n));
            EXPECT_EQ(d.y, Bytes(got->d.y.data, got->d.y.data + n));
        }
        // Runs for refused rows too, where point may still be null. The key made from the point
        // lives until TearDown, so it must not depend on this memory.
        TnFree(ctx, &point);
        Asn1IBEPrivateData_free(data);
    }
}

// Without a cache a parameter object builds and frees its own scheme context, which its keys and
// the ciphers bound to them share: none is built again, none is left behind.
TEST_F(IbeOpsTest, WithoutACacheEveryContextIsFreed)
{
    // A second library context with MP-integer and random objects but no identity-based cache. The
    // fixture knows nothing of it, so all that is made from it is destroyed by hand below.
    TnLibCtx* bare = nullptr;
    TnMpIntCtx* bareMp = nullptr;
    ASSERT_EQ(0, TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &bare));
    ASSERT_EQ(0, TnCreateMpIntCtx(bare, TnMpIntImplOpenSSL, nullptr, &bareMp));
    ASSERT_EQ(0, TnSetLibCtxParam(bare, TnLibCtxParamMpCtx, bareMp));
    TnRandomObject* bareRandom = nullptr;
    ASSERT_EQ(0, TnCreateRandomObject(bare, TnRandomImplCAPIAutoSeed, nullptr, &bareRandom));
    ASSERT_EQ(0, TnSetLibCtxParam(bare, TnLibCtxParamRandomObj, bareRandom));
    // The fixture's own objects and cache may already hold scheme contexts, so the checks below
    // compare with these starting values and not with zero.
    int live = fakescheme::gLive.load();
    int builds = fakescheme::gBuilds.load();
    {
        TnParameterObject* params = nullptr;
        TnBFType1IBEParamsInfo bf{
            {p.data(), (uint32_t)p.size()}, {q.data(), (uint32_t)q.size()}, base.Get(), pub.Get()};
        ASSERT_EQ(0, TnCreateParameterObject(bare, nullptr, nullptr, &params));
        ASSERT_EQ(0, TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &bf));
        TnKeyObject* pubKey = nullptr;
        TnKeyObject* priKey = nullptr;
        ASSERT_EQ(0, TnCreateKeyObject(bare, TnKeyImplMpCtx, nullptr, &pubKey));
        ASSERT_EQ(0, TnCreateKeyObject(bare, TnKeyImplMpCtx, nullptr, &priKey));
        TnIBEPublicKeyInfo pubInfo{params, {alice.data(), (uint32_t)alice.size()}};
        ASSERT_EQ(0, TnSetKeyParam(pubKey, TnKeyParamBFType1IBEPublic, &pubInfo));
        Pt d(fakescheme::ExtractY(alice.data(), alice.size()));
        TnBFType1IBEPrivateKeyInfo priInfo{params, {alice.data(), (uint32_t)alice.size()}, d.Get()};
        ASSERT_EQ(0, TnSetKeyParam(priKey, TnKeyParamBFType1IBEPrivate, &priInfo));
        TnAlgorithmObject* alg = nullptr;
        ASSERT_EQ(0, TnCreateAlgorithmObject(bare, TnAlgorithmImplBFType1IBE, nullptr, &alg));
        Bytes m(32, 9), back;
        // Encrypt and Decrypt name no library context themselves, so they serve objects made from
        // this one as well.
        Bytes c = Encrypt(alg, pubKey, m);
        // Encrypting again re-binds the key: the object's earlier context goes back first.
        c = Encrypt(alg, pubKey, m);
        ASSERT_EQ(0, Decrypt(alg, priKey, c, &back));
        EXPECT_EQ(m, back);
        // Shows that a context is in use while the objects exist; otherwise the final comparison
        // would hold even if nothing had been built.
        EXPECT_GT(fakescheme::gLive.load(), live);
        // The parameters' own context served the keys and every run: none was built again.
        EXPECT_EQ(builds + 1, fakescheme::gBuilds.load());
        // The cipher object and the keys share the parameters' scheme context, so they go before
        // the parameter object, the same order as in the fixture's TearDown.
        TnDestroyAlgorithmObject(&alg);
        TnDestroyKeyObject(&pubKey);
        TnDestroyKeyObject(&priKey);
        TnDestroyParameterObject(&params);
    }
    // Checked while the library context still exists, so the contexts must have been freed with
    // the objects that used them and not by its destruction.
    EXPECT_EQ(live, fakescheme::gLive.load());
    // The random object and the MP-integer context were created from the library context and so
    // are destroyed before it.
    TnDestroyRandomObject(&bareRandom);
    TnDestroyMpIntCtx(&bareMp);
    TnDestroyLibCtx(&bare);
}

}  // namespace
