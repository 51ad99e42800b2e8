// The coder framework driven through key and algorithm objects.
#include "dertestutil.h"
#include "providers/der/source/dercoder.h"
#include "tn/algorithm.h"
#include "tn/key.h"

namespace {

// Drives DER through algorithm and key objects instead of calling the coder functions alone. A
// TnBerInfo carries the coder list together with the encoded bytes into object creation or a key
// parameter, and the status shows which part was refused. The failure cases also check that no
// object, or only an empty key, is left behind. The last test defines a real block cipher coder
// and takes an IV from object to DER and back.
TEST_F(LibCtxFixture, AlgorithmImplAlgIdLeavesNoHalfBuiltObject)
{
    Bytes algId = Hex("300B06092A864886F70D010101");
    TnDerCoder coders[] = {FakeCoder, NeverCoder};
    TnBerInfo info{coders, 2, algId.data(), static_cast<uint32_t>(algId.size())};
    TnAlgorithmObject* alg = nullptr;
    gLog.decodeCalls = 0;
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnCreateAlgorithmObject(ctx, TnAlgorithmImplAlgId, &info, &alg));
    EXPECT_EQ(nullptr, alg);
    EXPECT_EQ(1, gLog.decodeCalls);  // offered to each coder in turn

    TnBerInfo noList{nullptr, 0, algId.data(), static_cast<uint32_t>(algId.size())};
    gLog.decodeCalls = 0;
    EXPECT_EQ(TN_ERROR_NO_DER_CODERS, TnCreateAlgorithmObject(ctx, TnAlgorithmImplAlgId, &noList, &alg));
    // The missing list is noticed before a coder is asked to decode, hence the counter reset just
    // above.
    EXPECT_EQ(0, gLog.decodeCalls);
    TnBerInfo noDer{coders, 2, nullptr, 0};
    // Coders without DER give a different status from DER without coders.
    EXPECT_EQ(TN_ERROR_INVALID_ASSOCIATED_INFO, TnCreateAlgorithmObject(ctx, TnAlgorithmImplAlgId, &noDer, &alg));
}

TEST_F(LibCtxFixture, KeyParamBerWithUnknownAlgorithmLeavesKeyEmpty)
{
    Bytes key = Hex("010203");
    uint32_t length = 0;
    // 64 is more than enough: version 3, algorithm 13 and key element 5 octets, plus a 2-octet
    // header, make 23.
    Bytes pki(64);
    ASSERT_EQ(0, TarnEncodePrivateKeyInfoDer(ctx, kOid.data(), kOid.size(), nullptr, 0, key.data(), key.size(),
                                             pki.data(), pki.size(), &length));
    pki.resize(length);
    TnKeyObject* k = nullptr;
    ASSERT_EQ(0, TnCreateKeyObject(ctx, nullptr, nullptr, &k));
    // The wrapper itself is well formed; the set fails because no coder in the list accepts its
    // algorithm.
    TnDerCoder coders[] = {NeverCoder};
    TnBerInfo info{coders, 1, pki.data(), static_cast<uint32_t>(pki.size())};
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnSetKeyParam(k, TnKeyParamBer, &info));
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnSetKeyParam(k, TnKeyParamBer, &info));  // still allowed: key stays empty
    void* out = nullptr;
    EXPECT_EQ(TN_ERROR_INVALID_GET, TnGetKeyParam(k, TnKeyParamBer, &out));
    Bytes garbage = Hex("0102");
    // A tag and a length of 2 with no contents behind them, so the input already fails as DER.
    TnBerInfo bad{coders, 1, garbage.data(), 2};
    EXPECT_EQ(TN_ERROR_UNKNOWN_BER, TnSetKeyParam(k, TnKeyParamBer, &bad));
    TnDestroyKeyObject(&k);
}

}  // namespace

#include "tn/symmetric.h"

namespace {

// Content octets only; the encoder adds the 0609 header seen in the expected output below.
const unsigned char kAes128CbcOid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const TarnDerBlockCipherInfo kAes128CbcPad = {kAes128CbcOid,      sizeof kAes128CbcOid, 2, 17, 0x82,
                                              TnAlgorithmImplAES, TnKeyParamAES};
// Coder lists hold functions taking only info, object and code, so a small function like this
// binds the shared block cipher body to one algorithm's description.
int Aes128CbcPadCoder(void* info, void* object, int code)
{
    return TarnDerCoderBlockCipher(code, object, info, &kAes128CbcPad);
}

TEST_F(LibCtxFixture, BlockCipherAlgIdCarriesTheIvBothWays)
{
    Bytes iv = Hex("000102030405060708090A0B0C0D0E0F");
    TnFeedbackInfo feedback{iv.data(), static_cast<uint32_t>(iv.size())};
    TnBlockCipherInfo cipher{nullptr, TnFeedbackCBC, &feedback, TnPaddingPkcs5, nullptr};
    TnAlgorithmObject* alg = nullptr;
    ASSERT_EQ(0, TnCreateAlgorithmObject(ctx, TnAlgorithmImplAES, &cipher, &alg));
    uint32_t length = 0;
    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnDerEncodeAlgId(ctx, Aes128CbcPadCoder, alg, nullptr, 0, &length));
    Bytes der(length);
    ASSERT_EQ(0, TnDerEncodeAlgId(ctx, Aes128CbcPadCoder, alg, der.data(), der.size(), &length));
    // The IV travels as the algorithm parameters, an OCTET STRING of 16 octets (0410). With the
    // 11-octet OID element that makes 29 content octets, 1D.
    EXPECT_EQ(
        "301D0609608648016503040102"
        "0410" +
            ToHex(iv),
        ToHex(der));
    EXPECT_EQ(0, RunAsn1Parse(der));

    TnDerCoder coders[] = {Aes128CbcPadCoder};
    TnBerInfo info{coders, 1, der.data(), static_cast<uint32_t>(der.size())};
    TnAlgorithmObject* back = nullptr;
    // The object is rebuilt from the DER alone, without the cipher settings used for the first
    // one.
    ASSERT_EQ(0, TnCreateAlgorithmObject(ctx, TnAlgorithmImplAlgId, &info, &back));
    Bytes again(length);
    ASSERT_EQ(0, TnDerEncodeAlgId(ctx, Aes128CbcPadCoder, back, again.data(), again.size(), &length));
    // Equal bytes after encoding again show that the IV survived the decode.
    EXPECT_EQ(der, again);

    uint32_t algorithm = 0, index = 0;
    ASSERT_EQ(0, TarnGetAlgorithmFromBer(ctx, der.data(), der.size(), coders, 1, &algorithm, &index));
    EXPECT_EQ(2u, algorithm);
    TnDestroyAlgorithmObject(&back);
    TnDestroyAlgorithmObject(&alg);
}

}  // namespace
