// The per-thread cancel check: installing, chaining and putting back, and the entry's thread
// confinement.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "doccom/KrThreadCancel.h"

namespace {

// Checks that SetThreadCancelCheck installs a check for the calling thread and returns the one it
// replaced, and that IsThreadCancelRequested asks the installed check or answers false without
// one. Each test installs its checks on a thread of its own, so they end with that thread and
// cannot affect the next test.
TEST(ThreadCancelCheck, AThreadWithoutACheckAnswersFalseAndReplacesNothing)
{
    std::thread([] {
        EXPECT_FALSE(IsThreadCancelRequested());
        EXPECT_FALSE(static_cast<bool>(SetThreadCancelCheck([] { return true; })));
        EXPECT_TRUE(IsThreadCancelRequested());
    }).join();
}

TEST(ThreadCancelCheck, ChecksChainAndPuttingTheReplacedOneBackRestoresItsAnswers)
{
    std::thread([] {
        int askedA = 0, askedB = 0;
        bool answerA = true;
        SetThreadCancelCheck([&] {
            ++askedA;
            return answerA;
        });
        // Installing returns the first check but does not call it, so only askedB rises until the
        // first is put back.
        KrCancelCheck a = SetThreadCancelCheck([&] {
            ++askedB;
            return false;
        });
        ASSERT_TRUE(static_cast<bool>(a));
        EXPECT_FALSE(IsThreadCancelRequested());
        EXPECT_EQ(askedB, 1);
        EXPECT_EQ(askedA, 0);

        KrCancelCheck b = SetThreadCancelCheck(a);
        ASSERT_TRUE(static_cast<bool>(b));
        EXPECT_TRUE(IsThreadCancelRequested());
        answerA = false;
        EXPECT_FALSE(IsThreadCancelRequested());
        // Two questions since it was put back: the first answered true, the second false, because
        // the check reads answerA by reference.
        EXPECT_EQ(askedA, 2);
        EXPECT_EQ(askedB, 1);
    }).join();
}

TEST(ThreadCancelCheck, ACheckIsSeenByNoOtherThreadNotEvenOneItStarted)
{
    std::atomic<int> asked{0};
    std::thread([&] {
        SetThreadCancelCheck([&] {
            ++asked;
            return true;
        });
        ASSERT_TRUE(IsThreadCancelRequested());
        bool childAnswer = true;
        bool childHadCheck = true;
        std::thread([&] {
            childAnswer = IsThreadCancelRequested();
            // An empty return value shows that the child had inherited no check.
            childHadCheck = static_cast<bool>(SetThreadCancelCheck({}));
        }).join();
        EXPECT_FALSE(childAnswer);
        EXPECT_FALSE(childHadCheck);
        // The child's own installation left this thread's check alone.
        EXPECT_TRUE(IsThreadCancelRequested());
    }).join();
    EXPECT_FALSE(IsThreadCancelRequested());
    // Both counts come from the parent's two questions; the child and the main thread added none.
    EXPECT_EQ(asked.load(), 2);
}

TEST(ThreadCancelCheck, AnEmptyCheckAnswersFalse)
{
    std::thread([] {
        SetThreadCancelCheck([] { return true; });
        KrCancelCheck replaced = SetThreadCancelCheck(KrCancelCheck());
        // The replaced check can still be called by whoever holds it, even though the thread no
        // longer asks it.
        EXPECT_TRUE(replaced());
        EXPECT_FALSE(IsThreadCancelRequested());
        EXPECT_FALSE(static_cast<bool>(SetThreadCancelCheck(KrCancelCheck())));
    }).join();
}

}  // namespace
