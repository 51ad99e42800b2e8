// AES core: FIPS-197 and SP 800-38A CBC vectors on both paths, in place and across block counts
// that exercise the eight-block pipeline.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/algorithms/aes/aes.h"
#include "crypto/algorithms/block/tests/testutil.h"
#include "crypto/algorithms/block/tests/vectors.h"

namespace tarn::testing {
namespace {

TEST(AesCore, Fips197Vectors)
{
    OnBothPaths([](const char* path) {
        for (const auto& v : kAesEcbVectors) {
            SCOPED_TRACE(std::string(path) + " key=" + std::string(v.key));
            const auto key = Hex(v.key), pt = Hex(v.plain), ct = Hex(v.cipher);
            aes::Schedule e, d;
            // A refused key ends the lambda here, so the block calls never run on an unfilled
            // schedule.
            ASSERT_TRUE(aes::SetEncryptKey(e, key.data(), key.size()));
            ASSERT_TRUE(aes::SetDecryptKey(d, key.data(), key.size()));
            std::uint8_t out[16];
            aes::EncryptBlocks(e, pt.data(), out, 1);
            EXPECT_EQ(ToHex(out, 16), ToHex(ct));
            // Decrypts the ciphertext just produced, in place, so this also covers in == out for a
            // single block.
            aes::DecryptBlocks(d, out, out, 1);
            EXPECT_EQ(ToHex(out, 16), ToHex(pt));
        }
    });
}

TEST(AesCore, CbcVectorsInPlace)
{
    OnBothPaths([](const char* path) {
        for (const auto& v : kModeVectors) {
            if (v.mode != Mode::kCbc) continue;
            SCOPED_TRACE(std::string(path) + " " + std::string(v.name));
            const auto key = Hex(v.key), ct = Hex(v.cipher);
            auto buf = Hex(v.plain);
            aes::Schedule e, d;
            aes::SetEncryptKey(e, key.data(), key.size());
            aes::SetDecryptKey(d, key.data(), key.size());
            auto iv = Hex(v.iv);
            aes::CbcEncrypt(e, iv.data(), buf.data(), buf.data(), 4);
            EXPECT_EQ(ToHex(buf), ToHex(ct));
            // After encryption the chaining block must equal the last ciphertext block. Four
            // blocks are 128 hex digits, so the fourth starts at digit 96.
            EXPECT_EQ(ToHex(iv), ToHex(ct).substr(96));
            // CbcEncrypt has overwritten iv, so decryption needs the starting value again.
            iv = Hex(v.iv);
            aes::CbcDecrypt(d, iv.data(), buf.data(), buf.data(), 4);
            EXPECT_EQ(ToHex(buf), std::string(v.plain));
        }
    });
}

// Twenty blocks cover two full batches of eight plus a tail of four, and n = 0 covers empty input.
// The fixed seed makes a failure repeatable.
TEST(AesCore, PathsAgreeForEveryBlockCountUpToTwentyInPlace)
{
    std::mt19937 rng(11);
    for (std::size_t keylen : {16u, 24u, 32u}) {
        std::vector<std::uint8_t> key(keylen), iv(16), data(16 * 20);
        for (auto& b : key) b = std::uint8_t(rng());
        for (auto& b : iv) b = std::uint8_t(rng());
        for (auto& b : data) b = std::uint8_t(rng());
        aes::Schedule e, d;
        aes::SetEncryptKey(e, key.data(), keylen);
        aes::SetDecryptKey(d, key.data(), keylen);
        for (std::size_t n = 0; n <= 20; ++n) {
            std::vector<std::uint8_t> out[2];
            for (int p = 0; p < 2; ++p) {
                // Pass 1 forces the portable path and pass 0 lifts that; both start from the same
                // data and chaining block.
                TarnForcePortableCrypto(p == 1);
                std::vector<std::uint8_t> buf(data.begin(), data.begin() + 16 * n), chain = iv;
                aes::CbcEncrypt(e, chain.data(), buf.data(), buf.data(), n);
                // Saved before buf is decrypted in place, so the final comparison is between the
                // two ciphertexts.
                out[p] = buf;
                chain = iv;
                aes::CbcDecrypt(d, chain.data(), buf.data(), buf.data(), n);
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin())) << "n=" << n << " path=" << p;
                aes::EncryptBlocks(e, buf.data(), buf.data(), n);
                aes::DecryptBlocks(d, buf.data(), buf.data(), n);
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin())) << "ecb n=" << n << " path=" << p;
            }
            // Pass 1 leaves the portable path forced, so it is switched back before anything else
            // runs.
            TarnForcePortableCrypto(false);
            EXPECT_EQ(out[0], out[1]) << "n=" << n;
        }
    }
}

TEST(AesCore, RefusesOtherKeyLengths)
{
    aes::Schedule s;
    // One byte longer than the largest valid key, so even the length 33 stays inside the array.
    // The length 20 shows that being a multiple of four is not enough.
    std::uint8_t key[33] = {};
    for (std::size_t len : {0u, 8u, 15u, 17u, 20u, 31u, 33u}) EXPECT_FALSE(aes::SetEncryptKey(s, key, len)) << len;
}

}  // namespace
}  // namespace tarn::testing
