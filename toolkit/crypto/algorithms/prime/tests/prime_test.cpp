// Rabin-Miller (deterministic witnesses for generation, random witnesses for outside input) and
// the FIPS 186-2 generation of q.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/algorithms/block/tests/symfixture.h"
#include "crypto/algorithms/prime/prime.h"
#include "crypto/algorithms/sha1/sha1.h"

namespace tarn::testing {
namespace {

// The integers made by Int belong to the fixture, and random is handed to Own as soon as it
// exists. Tests therefore use raw pointers and release nothing themselves.
class PrimeTest : public SymTest {
protected:
    void SetUp() override
    {
        SymTest::SetUp();
        ops = TnGetMpIntOps(mp);
        ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
        Own(random);
    }
    void TearDown() override
    {
        // Runs before the base teardown because the integers were created from mp and are released
        // through ops.
        for (TnMpInt*& i : ints_) ops->destroy(&i);
        SymTest::TearDown();
    }
    // An empty string skips the conversion and returns the integer as create left it, which suits
    // an output argument such as q. The pointer is good until TearDown.
    TnMpInt* Int(std::string_view hex)
    {
        TnMpInt* n = nullptr;
        EXPECT_EQ(ops->create(mp, &n), 0);
        ints_.push_back(n);
        if (!hex.empty()) {
            const Bytes b = Hex(hex);
            EXPECT_EQ(ops->octetStringToMpInt(0, b.data(), uint32_t(b.size()), n), 0);
        }
        return n;
    }
    int Deterministic(std::string_view hex, uint32_t bits, uint32_t rounds = 50)
    {
        // Starts at -1 so that a call which never writes the flag matches neither expected answer,
        // 0 or 1.
        int flag = -1;
        EXPECT_EQ(TarnRabinMillerTest(mp, Int(hex), bits, rounds, nullptr, &flag), 0);
        return flag;
    }
    int Random(std::string_view hex, uint32_t rounds = 40)
    {
        int flag = -1;
        EXPECT_EQ(TarnRabinMillerTestRandomWitnesses(mp, Int(hex), rounds, random, &flag), 0);
        return flag;
    }

    const TnMpIntOps* ops = nullptr;
    TnRandomObject* random = nullptr;

private:
    std::vector<TnMpInt*> ints_;
};

TEST_F(PrimeTest, DeterministicWitnesses)
{
    EXPECT_EQ(Deterministic("7fffffffffffffffffffffffffffffff", 128), 1);  // 2^127 - 1
    // 561 = 3 * 11 * 17 passes Fermat's test for every base coprime to it. Rabin-Miller looks at
    // the squarings: 2^35 mod 561 is 263, then 166, 67, 1, and 67 is a square root of 1 other than
    // 1 or 560.
    EXPECT_EQ(Deterministic("0231", 16), 0);                               // 561, a Carmichael number
    EXPECT_EQ(Deterministic("c773218c737ec8ee993b4f2ded30f48edace915f", 160), 1);
    // The prime above plus 2, so still odd but composite.
    EXPECT_EQ(Deterministic("c773218c737ec8ee993b4f2ded30f48edace9161", 160), 0);
    EXPECT_EQ(Deterministic("0231", 16, 0), 1);  // no rounds: every odd candidate passes
    // The witnesses are a fixed function of the candidate.
    Bytes a(20, 0), b(20, 0);
    TnMpInt* n = Int("c773218c737ec8ee993b4f2ded30f48edace915f");
    ASSERT_EQ(GetRandomValue(n, mp, a.data(), 20), 0);
    ASSERT_EQ(GetRandomValue(n, mp, b.data(), 20), 0);
    EXPECT_EQ(a, b);
    // The buffer is input as well as output. The first two calls agree because both start from
    // zeros; this one starts from the previous result and so has to give a new value.
    ASSERT_EQ(GetRandomValue(n, mp, b.data(), 20), 0);
    EXPECT_NE(a, b);
}

TEST_F(PrimeTest, RandomWitnessesJudgeOutsideNumbers)
{
    const struct {
        std::string_view hex;
        int prime;
    } cases[] = {
        {"7fffffffffffffffffffffffffffffff", 1},
        {"c773218c737ec8ee993b4f2ded30f48edace915f", 1},
        {"0231", 0},      // 561, Carmichael
        {"bfa17dc7", 0},  // 3215031751: strong pseudoprime to bases 2, 3, 5 and 7
        {"02", 1},
        {"03", 1},
        {"05", 1},
        {"07", 1},
        {"01", 0},
        {"04", 0},
        {"09", 0},
        {"00", 0},
        {"0100000000000000000000000000000000", 0},
    };
    // Streaming the hex string names the failing entry, since the loop shares one source line.
    for (const auto& c : cases) EXPECT_EQ(Random(c.hex), c.prime) << c.hex;
    int flag = 0;
    EXPECT_EQ(TarnRabinMillerTestRandomWitnesses(mp, Int("07"), 5, nullptr, &flag), TN_ERROR_NULL_ARG);
}

TEST_F(PrimeTest, FipsPrimeQ)
{
    unsigned char seed[20];
    uint32_t seedLen = 0;
    TnMpInt* q = Int("");
    // A size of 1024 is refused with a length error, while 160, the size of a SHA-1 digest, is
    // accepted below.
    EXPECT_EQ(TarnGeneratePrimeFips(mp, 1024, random, seed, &seedLen, q), TN_ERROR_INVALID_PARAM_LENGTH);
    ASSERT_EQ(TarnGeneratePrimeFips(mp, 160, random, seed, &seedLen, q), 0);
    EXPECT_EQ(seedLen, 20u);
    uint32_t bits = 0;
    ASSERT_EQ(ops->getBitLength(q, &bits), 0);
    EXPECT_EQ(bits, 160u);
    // U = SHA-1(seed) ^ SHA-1(seed + 1), top and bottom bits set.
    unsigned char next[20], d1[20], d2[20], u[20];
    std::memcpy(next, seed, 20);
    // Adds 1 to the seed as a big-endian number: the loop moves left only while a byte wraps to 0,
    // so an ending of 01 ff becomes 02 00, and a seed of all ff bytes wraps to all zeros.
    for (int i = 19; i >= 0 && ++next[i] == 0; --i) {}
    sha1::Digest(seed, 20, d1);
    sha1::Digest(next, 20, d2);
    for (int i = 0; i < 20; ++i) u[i] = d1[i] ^ d2[i];
    // The top bit forces a full 160-bit length and the bottom bit makes the number odd.
    u[0] |= 0x80;
    u[19] |= 1;
    unsigned char qb[20];
    uint32_t len = 0;
    int neg = 0;
    ASSERT_EQ(ops->mpIntToOctetString(q, &neg, qb, 20, &len), 0);
    // Holds only if the returned seed is the one that produced this q, not one from a rejected
    // attempt.
    EXPECT_EQ(ToHex(qb, len), ToHex(u, 20));
    int flag = 0;
    ASSERT_EQ(TarnRabinMillerTestRandomWitnesses(mp, q, 40, random, &flag), 0);
    EXPECT_EQ(flag, 1);
}

}  // namespace
}  // namespace tarn::testing
