// Digests through the public operations: FIPS 180 and RFC 1321 vectors fed whole and in pieces on
// both paths, the FIPS 186 G variant, sizing, and refused configurations.
#include <gtest/gtest.h>

#include "crypto/algorithms/block/tests/symfixture.h"
#include "crypto/algorithms/block/tests/vectors.h"

namespace tarn::testing {
namespace {

class DigestObject : public SymTest {};

TEST_F(DigestObject, PublishedVectorsWholeAndInPieces)
{
    TnAlgorithmObject* sha1 = Alg(TnAlgorithmImplSHA1, nullptr);
    TnAlgorithmObject* sha256 = Alg(TnAlgorithmImplSHA256, nullptr);
    TnAlgorithmObject* md5 = Alg(TnAlgorithmImplMD5, nullptr);
    for (bool portable : {false, true}) {
        TnForcePortable(portable);
        for (const auto& v : kDigestVectors) {
            Bytes m;
            for (unsigned i = 0; i < v.repeat; ++i) m.insert(m.end(), v.message.begin(), v.message.end());
            for (std::size_t piece : {0u, 1u, 5u, 16u}) {
                if (v.repeat > 1000 && piece < 16) continue;
                SCOPED_TRACE(std::to_string(m.size()) + " bytes, piece " + std::to_string(piece));
                if (!v.sha1.empty()) {
                    EXPECT_EQ(ToHex(Digest(sha1, m, piece)), v.sha1);
                }
                if (!v.sha256.empty()) {
                    EXPECT_EQ(ToHex(Digest(sha256, m, piece)), v.sha256);
                }
                if (!v.md5.empty()) {
                    EXPECT_EQ(ToHex(Digest(md5, m, piece)), v.md5);
                }
            }
        }
    }
}

TEST_F(DigestObject, GFunctionVariantAndInitialState)
{
    // FIPS 186-2 appendix 5: G(t, XKEY) reduced mod q is the example's x; here the unreduced value
    // is checked against the compression of XKEY followed by zeros.
    const Bytes t = Hex("67452301efcdab8998badcfe10325476c3d2e1f0");
    TnGeneralSHA1Info gi{TN_SHA1_VARIANT_FIPS186_G, t.data(), 20};
    TnAlgorithmObject* g = Alg(TnAlgorithmImplGeneralSHA1, &gi);
    const Bytes xkey = Hex("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6");
    const Bytes w = Digest(g, xkey, 7);
    // w mod q = 2070b322... (q = c773...915f); w < 2q, so w is x or x + q.
    const Bytes x = Hex("2070b3223dba372fde1c0ffc7b2e3b498b260614"),
                q = Hex("c773218c737ec8ee993b4f2ded30f48edace915f");
    Bytes sum(20);
    unsigned carry = 0;
    for (int i = 19; i >= 0; --i) {
        const unsigned s = x[i] + q[i] + carry;
        sum[i] = std::uint8_t(s);
        carry = s >> 8;
    }
    EXPECT_TRUE(w == x || w == sum) << ToHex(w);
    TnGeneralSHA1Info bad{TN_SHA1_VARIANT_FIPS186_G, t.data(), 19};
    Alg(TnAlgorithmImplGeneralSHA1, &bad, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnGeneralSHA1Info badVariant{181, t.data(), 20};
    Alg(TnAlgorithmImplGeneralSHA1, &badVariant, TN_ERROR_INVALID_ASSOCIATED_INFO);
    // A SHA-256 object restarted from another chaining value continues a split computation.
    TnAlgorithmObject* sha256 = Alg(TnAlgorithmImplSHA256, nullptr);
    Bytes iv(31, 1);
    TnItem item{iv.data(), 31};
    EXPECT_EQ(SHA256SetDigestInitState(sha256, &item), TN_ERROR_INVALID_ASSOCIATED_INFO);
    iv = Hex("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
    item = {iv.data(), 32};
    EXPECT_EQ(SHA256SetDigestInitState(sha256, &item), 0);
    EXPECT_EQ(ToHex(Digest(sha256, Text("abc"), 0)), kDigestVectors[1].sha256);
}

TEST_F(DigestObject, SizingAndCallOrder)
{
    TnAlgorithmObject* sha1 = Alg(TnAlgorithmImplSHA1, nullptr);
    unsigned char out[20];
    uint32_t len = 0;
    EXPECT_EQ(TnDigestUpdate(sha1, out, 1), TN_ERROR_INVALID_CALL_ORDER);
    ASSERT_EQ(TnDigestInit(sha1), 0);
    const Bytes abc = Text("abc");
    EXPECT_EQ(TnDigestFinal(sha1, abc.data(), 3, out, 10, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 20u);
    ASSERT_EQ(TnDigestFinal(sha1, abc.data(), 3, out, 20, &len), 0);  // the last data was not consumed before
    EXPECT_EQ(ToHex(out, 20), kDigestVectors[1].sha1);
    EXPECT_EQ(TnDigestUpdate(sha1, out, 1), TN_ERROR_INVALID_CALL_ORDER);
    Alg(TnAlgorithmImplSHA256, &len, TN_ERROR_INVALID_ASSOCIATED_INFO);
    Alg(TnAlgorithmImplMD5, &len, TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnAlgorithmImplSHA1(&sha1, nullptr, TN_CODE_ALGORITHM_SET), TN_ERROR_INVALID_ALG_OBJ);
    EXPECT_EQ(TnAlgorithmImplSHA1(&sha1, nullptr, 561), TN_ERROR_INVALID_TYPE);
}

}  // namespace
}  // namespace tarn::testing
