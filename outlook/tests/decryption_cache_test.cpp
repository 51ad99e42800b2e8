/*
 * Exercises the static table that maps a byte-string id to a shared decryption context, chiefly
 * who keeps a context alive and when it is released. The fixture's contexts count themselves in
 * and out of one integer, so a test reads ownership from that count. The table is shared state, so
 * it is emptied before and after each test.
 */
#include <gtest/gtest.h>

#include "outlook/DecryptionCache.h"

namespace {

class CountedContext : public DecryptionContext {
public:
    explicit CountedContext(int* alive) : alive_(alive) { ++*alive_; }
    ~CountedContext() override { --*alive_; }

private:
    // Points at the fixture's counter, so a context still filed after the fixture is gone would
    // write to freed memory when released.
    int* alive_;
};

class DecryptionCacheTest : public ::testing::Test {
protected:
    void SetUp() override { DecryptionCache::Clear(); }
    void TearDown() override
    {
        // Emptied before the count is read, so that a remainder means a leaked reference and not a
        // cached context.
        DecryptionCache::Clear();
        EXPECT_EQ(alive_, 0);
    }
    std::shared_ptr<DecryptionContext> Make() { return std::make_shared<CountedContext>(&alive_); }

    int alive_ = 0;
};

TEST_F(DecryptionCacheTest, EmptyIdClearsTheTable)
{
    DecryptionCache::SetDecryptionContext({1}, Make());
    DecryptionCache::SetDecryptionContext({2}, Make());
    EXPECT_EQ(alive_, 2);
    // This third context is released with the argument, so the count drops from 2 to 0, not to 1.
    DecryptionCache::SetDecryptionContext({}, Make());
    EXPECT_EQ(alive_, 0) << "the context given with the empty id is not filed either";
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({1}), nullptr);
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({}), nullptr);
}

TEST_F(DecryptionCacheTest, EmptyPointerRemovesOnlyItsOwnId)
{
    auto kept = Make();
    DecryptionCache::SetDecryptionContext({1}, kept);
    DecryptionCache::SetDecryptionContext({7}, nullptr);  // absent: nothing changes
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({1}), kept);
    DecryptionCache::SetDecryptionContext({1}, nullptr);
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({1}), nullptr);
}

TEST_F(DecryptionCacheTest, IdsDifferingInATrailingZeroAreTwoKeys)
{
    auto a = Make();
    auto b = Make();
    DecryptionCache::SetDecryptionContext({0, 5}, a);
    DecryptionCache::SetDecryptionContext({0, 5, 0}, b);
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({0, 5}), a);
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({0, 5, 0}), b);
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({0, 5, 0, 0}), nullptr);
}

TEST_F(DecryptionCacheTest, FoundContextOutlivesClearUntilItsLastHolderGoes)
{
    DecryptionCache::SetDecryptionContext({3}, Make());
    std::shared_ptr<DecryptionContext> found = DecryptionCache::FindDecryptionContext({3});
    DecryptionCache::Clear();
    EXPECT_EQ(alive_, 1);
    found.reset();
    EXPECT_EQ(alive_, 0);
}

TEST_F(DecryptionCacheTest, ReplacingAnIdReleasesThePreviousContext)
{
    DecryptionCache::SetDecryptionContext({4}, Make());
    auto second = Make();
    DecryptionCache::SetDecryptionContext({4}, second);
    // Filing the same pointer again must neither release it nor change the count.
    DecryptionCache::SetDecryptionContext({4}, second);
    EXPECT_EQ(alive_, 1);
    EXPECT_EQ(DecryptionCache::FindDecryptionContext({4}), second);
}

}  // namespace
