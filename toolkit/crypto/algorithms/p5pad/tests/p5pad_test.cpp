// The padding check reads the same bytes in the same order whatever the block holds, and still
// tells every kind of bad padding from good.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/algorithms/p5pad/p5padcheck.h"

namespace {

// A block that records which of its bytes are read.
struct TracedBlock {
    std::vector<unsigned char> bytes;
    mutable std::vector<uint32_t> reads;
    unsigned char operator[](uint32_t i) const
    {
        reads.push_back(i);
        return bytes[i];
    }
};

TEST(Pkcs5PadCheck, SameReadsForEveryBlockAndRightAnswers)
{
    for (uint32_t size : {8u, 16u}) {
        std::vector<uint32_t> expectedReads{size - 1};
        for (uint32_t i = 0; i < size; ++i) expectedReads.push_back(i);
        int cases = 0;
        for (uint32_t v = 0; v <= size + 2; ++v) {
            // Good padding of v, then a wrong byte at each place of the pad, then a pad byte
            // changed just outside it (which must not matter).
            for (int wrong = -2; wrong < static_cast<int>(v); ++wrong) {
                TracedBlock b{std::vector<unsigned char>(size, 0x5A), {}};
                for (uint32_t i = 0; i < size && i < v; ++i) b.bytes[size - 1 - i] = static_cast<unsigned char>(v);
                b.bytes[size - 1] = static_cast<unsigned char>(v);
                bool good = v >= 1 && v <= size;
                if (wrong >= 1 && static_cast<uint32_t>(wrong) < size) {
                    b.bytes[size - 1 - wrong] ^= 0x80;
                    good = false;
                }
                if (wrong == -1 && v >= 1 && v < size) b.bytes[size - 1 - v] = static_cast<unsigned char>(v + 1);
                SCOPED_TRACE(testing::Message() << "size " << size << " v " << v << " wrong " << wrong);
                const uint32_t bad = p5pad::PadMismatch(b, size);
                EXPECT_EQ(good ? 0u : 0xFFFFFFFFu, bad);
                // An early exit or a loop bounded by the pad value reads fewer bytes for some block.
                EXPECT_EQ(expectedReads, b.reads);
                ++cases;
            }
        }
        EXPECT_GT(cases, 20);
    }
}

TEST(Pkcs5PadCheck, MaskHelpers)
{
    EXPECT_EQ(0xFFFFFFFFu, p5pad::CtIsZero(0));
    for (uint32_t x : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(0u, p5pad::CtIsZero(x)) << x;
    const uint32_t values[] = {0, 1, 7, 8, 255, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (uint32_t a : values)
        for (uint32_t b : values) EXPECT_EQ(a < b ? 0xFFFFFFFFu : 0u, p5pad::CtLess(a, b)) << a << " " << b;
}

}  // namespace
