// DES and triple-DES core: published single-DES vectors through K1 = K2 = K3, the three-key
// example, and odd parity.
#include <gtest/gtest.h>

#include "crypto/algorithms/block/tests/testutil.h"
#include "crypto/algorithms/block/tests/vectors.h"
#include "crypto/algorithms/tdes/des.h"

namespace tarn::testing {
namespace {

// Checks the DES core against known answers for single-DES and three-key inputs, and checks the
// parity adjustment on a handful of bytes. The two vector tests set a TripleKey from raw key
// bytes, encrypt, compare the hex, then decrypt in place and expect the plaintext back.
TEST(DesCore, SingleDesVectorsThroughEqualKeys)
{
    for (const auto& v : kDesVectors) {
        SCOPED_TRACE(std::string(v.key));
        const auto k = Hex(v.key), pt = Hex(v.plain);
        std::vector<std::uint8_t> key3;
        // The same eight bytes three times: in encrypt-decrypt-encrypt the first two passes cancel
        // out, so a single DES pass remains.
        for (int i = 0; i < 3; ++i) key3.insert(key3.end(), k.begin(), k.end());
        des::TripleKey t;
        des::SetTripleKey(t, key3.data());
        std::uint8_t out[8];
        des::TripleEncryptBlocks(t, pt.data(), out, 1);
        EXPECT_EQ(ToHex(out, 8), std::string(v.cipher));
        des::TripleDecryptBlocks(t, out, out, 1);
        EXPECT_EQ(ToHex(out, 8), ToHex(pt));
    }
}

TEST(DesCore, ThreeKeyVector)
{
    for (const auto& v : kTripleDesVectors) {
        const auto k = Hex(v.key), pt = Hex(v.plain);
        des::TripleKey t;
        des::SetTripleKey(t, k.data());
        std::vector<std::uint8_t> out(pt.size());
        des::TripleEncryptBlocks(t, pt.data(), out.data(), pt.size() / 8);
        EXPECT_EQ(ToHex(out), std::string(v.cipher));
        des::TripleDecryptBlocks(t, out.data(), out.data(), out.size() / 8);
        EXPECT_EQ(out, pt);
    }
}

TEST(DesCore, OddParity)
{
    std::uint8_t b[] = {0x00, 0x01, 0x03, 0xFE, 0xFF, 0x10, 0x11};
    des::TarnDesSetOddParity(b, sizeof b);
    // 0x03 and 0x11 have two bits set, so the low bit flips to give 0x02 and 0x10; 0xFE already
    // has seven and stays.
    const std::uint8_t want[] = {0x01, 0x01, 0x02, 0xFE, 0xFE, 0x10, 0x10};
    EXPECT_EQ(ToHex(b, sizeof b), ToHex(want, sizeof want));
}

}  // namespace
}  // namespace tarn::testing
