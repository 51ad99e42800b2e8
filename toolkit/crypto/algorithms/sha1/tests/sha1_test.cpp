// SHA-1 core: the instruction path agrees with the portable path over many blocks at once.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/algorithms/block/cpufeatures.h"
#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/algorithms/sha256/sha256.h"

namespace tarn::testing {
namespace {

// Passes 37 blocks in one call, so the chaining value must carry correctly from block to block
// inside each loop. Compress picks its path by processor; without SHA instructions both sides run
// the portable code and the comparison shows nothing about the other path.
TEST(DigestCore, MultiBlockCompressionAgreesAcrossPaths)
{
    // The fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(64 * 37);
    for (auto& b : data) b = std::uint8_t(rng());
    std::uint32_t a1[5], b1[5], a2[8], b2[8];
    std::copy(sha1::kInitialValue, sha1::kInitialValue + 5, a1);
    std::copy(sha1::kInitialValue, sha1::kInitialValue + 5, b1);
    std::copy(sha256::kInitialValue, sha256::kInitialValue + 8, a2);
    std::copy(sha256::kInitialValue, sha256::kInitialValue + 8, b2);
    sha1::Compress(a1, data.data(), 37);
    sha1::CompressPortable(b1, data.data(), 37);
    sha256::Compress(a2, data.data(), 37);
    sha256::CompressPortable(b2, data.data(), 37);
    EXPECT_TRUE(std::equal(a1, a1 + 5, b1));
    EXPECT_TRUE(std::equal(a2, a2 + 8, b2));
}

}  // namespace
}  // namespace tarn::testing
