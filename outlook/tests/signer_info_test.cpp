/*
 * Tests the map from entry ids to signer details: values are stored and read back by id, a missing
 * id reads as defaults, and a second value for an id replaces the first. The last test has two
 * threads set, find and erase on one shared map.
 */
#include <gtest/gtest.h>

#include <thread>

#include "outlook/SignerInfo.h"

namespace {

using EntryId = SignerInfoMap::EntryId;

TEST(SignerInfoMap, FindOfAnUnknownIdGivesTheDefaultsAndAddsNothing)
{
    SignerInfoMap map;
    SignerInfo info = map.Find({1, 2, 3});
    EXPECT_FALSE(info.valid());
    EXPECT_EQ(info.signer(), "unknown");
    EXPECT_EQ(info.district(), "unknown");
    EXPECT_EQ(info.message(), "");
    // Find must not insert the way a standard map's operator[] does.
    EXPECT_FALSE(map.Contains({1, 2, 3}));
}

TEST(SignerInfoMap, SecondSetReplacesAndKeysDifferInLength)
{
    SignerInfoMap map;
    map.Set({1, 2}, SignerInfo(true, "a@example.test", "example.test", "ok"));
    map.Set({1, 2}, SignerInfo(false, "b@example.test", "other.test", "bad"));
    // This id is {1, 2} plus a zero byte, so a key comparison that ignored length would merge the
    // two entries.
    map.Set({1, 2, 0}, SignerInfo(true, "c@example.test", "third.test", ""));
    SignerInfo info = map.Find({1, 2});
    EXPECT_FALSE(info.valid());
    EXPECT_EQ(info.signer(), "b@example.test");
    EXPECT_EQ(info.district(), "other.test");
    EXPECT_EQ(info.message(), "bad");
    EXPECT_EQ(map.Find({1, 2, 0}).signer(), "c@example.test");
    map.Erase({1, 2});
    EXPECT_FALSE(map.Contains({1, 2}));
    EXPECT_TRUE(map.Contains({1, 2, 0}));
    map.Erase({9});  // absent: nothing happens
}

TEST(SignerInfoMap, CopiesAndAssignmentsCarryTheFourValues)
{
    SignerInfo original(true, "s", "d", "m");
    SignerInfo copy(original);
    SignerInfo assigned;
    assigned = original;
    for (const SignerInfo* info : {&copy, &assigned}) {
        EXPECT_TRUE(info->valid());
        EXPECT_EQ(info->signer(), "s");
        EXPECT_EQ(info->district(), "d");
        EXPECT_EQ(info->message(), "m");
    }
}

TEST(SignerInfoMap, TwoThreadsSettingAndFindingRunClean)
{
    SignerInfoMap map;
    auto work = [&map](unsigned char seed) {
        for (int i = 0; i < 10000; ++i) {
            // The seed is the first byte, so each thread has its own seven ids. With shared ids
            // the other thread's Erase could fall between this Set and Find, and the signer would
            // read "unknown".
            EntryId id{seed, static_cast<unsigned char>(i % 7)};
            map.Set(id, SignerInfo(i % 2 == 0, "signer", "district", std::to_string(i)));
            SignerInfo found = map.Find(id);
            EXPECT_EQ(found.signer(), "signer");
            if (i % 3 == 0) map.Erase(id);
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
}

}  // namespace
