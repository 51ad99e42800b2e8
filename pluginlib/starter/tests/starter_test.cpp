// The plug-in starter against the local district: when the policy is fetched, what Start refuses,
// the installation into the shared library, and the shared library's one slot.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/kernel_time.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/KrPluginStarter.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"
#include "starter_fixture.h"

namespace startertest {
namespace {

constexpr int64_t kNow = 1800000000;  // the fixed clock of these tests

void FixClock(int64_t unixTime)
{
    platform::SetFixedTime(
        platform::UInt64ToFileTime(static_cast<ULONGLONG>(unixTime) * 10000000ull + platform::kFileTimeUnixEpoch));
}

class KrPluginStarterTest : public StarterTest {
protected:
    void TearDown() override
    {
        platform::ResetClock();
        StarterTest::TearDown();
    }
    void SetTimes(int64_t updated, int64_t requested)
    {
        KrBase::SetUserRegistryDword(kPolicyKey, u"lastUpdated", static_cast<DWORD>(updated));
        KrBase::SetUserRegistryDword(kPolicyKey, u"lastRequest", static_cast<DWORD>(requested));
    }
};

TEST_F(KrPluginStarterTest, DownloadsOnlyWhenDue)
{
    KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
    const struct {
        const char* name;
        int64_t updated;  // seconds before now
        int64_t requested;
        bool downloads;
    } cases[] = {
        {"a day old", 86400, 3600, false},
        {"a day and a second old", 86401, 61, true},
        {"requested a minute ago", 86401, 60, false},
        {"updated in the future", -30, 3600, false},
    };
    FixClock(kNow);
    for (const auto& c : cases) {
        Install(Policy("stored"));
        SetTimes(kNow - c.updated, kNow - c.requested);
        KrPluginStarterProductionImpl starter;
        starter.Start(reinterpret_cast<HWND>(7), store, user);
        EXPECT_EQ(StoredFooter(), c.downloads ? "served" : "stored") << c.name;
        EXPECT_EQ(store->PolicyRequestTime(), c.downloads ? kNow : kNow - c.requested) << c.name;
        EXPECT_EQ(store->PolicyUpdatedTime(), c.downloads ? kNow : kNow - c.updated) << c.name;
        EXPECT_EQ(user->parent, reinterpret_cast<HWND>(7));
    }
    // Without a stored policy it downloads at once, whatever the times say.
    store->DeletePolicy();
    SetTimes(kNow, kNow);
    KrPluginStarterProductionImpl starter;
    starter.Start(nullptr, store, user);
    EXPECT_EQ(StoredFooter(), "served");
    EXPECT_TRUE(user->told.empty());
}

TEST_F(KrPluginStarterTest, StartRefusesAMissingOrInvalidPolicy)
{
    KrPluginStarterProductionImpl starter;
    EXPECT_THROW(starter.Start(nullptr, store, user), KrPolicyMissingException);
    EXPECT_EQ(user->told, std::vector<std::string>{"no policy"});

    // A policy without a reader template is removed; the next start finds none.
    Install("<clientPolicy version=\"2\"><messageFooter>x</messageFooter></clientPolicy>");
    ASSERT_EQ(StoredFooter(), "x");
    user->told.clear();
    EXPECT_THROW(starter.Start(nullptr, store, user), KrPolicyInvalidException);
    EXPECT_EQ(user->told, std::vector<std::string>{"invalid policy"});
    EXPECT_EQ(StoredFooter(), "none");
    EXPECT_EQ(PeekSharedToskLib(), nullptr);
}

TEST_F(KrPluginStarterTest, InstallsAndUpdatesTheSharedLibrarysPolicy)
{
    FixClock(kNow);
    Install(Policy("first"));
    // The session's store holds the shared library; here the test does.
    const std::shared_ptr<ToskLib> library = GetSharedToskLib(u"");
    KrPluginStarterProductionImpl starter;
    starter.Start(nullptr, store, user);
    ASSERT_EQ(PeekSharedToskLib(), library);
    const std::shared_ptr<ToskPolicy> installed = library->Policy();
    ASSERT_NE(installed, nullptr);
    // Nothing changed: the library is left alone.
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_EQ(library->Policy(), installed);

    FixClock(kNow + 10);
    Install(Policy("second"));
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_NE(library->Policy(), installed);
    const std::shared_ptr<ToskPolicy> second = library->Policy();
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_EQ(library->Policy(), second);

    // A policy stored in the very second of the last installation is still a change.
    Install(Policy("third"));
    ASSERT_EQ(store->PolicyUpdatedTime(), kNow + 10);
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_NE(library->Policy(), second);
    // Seen unchanged once that second has passed, the text is no longer read; a later store
    // carries a later time and is still installed.
    FixClock(kNow + 11);
    const std::shared_ptr<ToskPolicy> thirdInstalled = library->Policy();
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_EQ(library->Policy(), thirdInstalled);
    Install(Policy("fourth"));
    EXPECT_TRUE(starter.UpdatePolicy());
    EXPECT_NE(library->Policy(), thirdInstalled);

    // A stored policy without a reader template is refused and removed; the library keeps its own.
    FixClock(kNow + 20);
    Install("<clientPolicy version=\"2\"/>");
    const std::shared_ptr<ToskPolicy> third = library->Policy();
    EXPECT_FALSE(starter.UpdatePolicy());
    EXPECT_EQ(StoredFooter(), "none");
    EXPECT_EQ(library->Policy(), third);

    starter.Release();
    EXPECT_EQ(starter.Stored(), nullptr);
    EXPECT_EQ(starter.User(), nullptr);
}

TEST_F(KrPluginStarterTest, OneSharedLibraryForAllThreads)
{
    SetComponentId(u"ZIVEV/2.0.1.5");
    std::vector<std::shared_ptr<ToskLib>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) threads.emplace_back([&slot] { slot = GetSharedToskLib(u""); });
    for (auto& t : threads) t.join();
    const std::set<std::shared_ptr<ToskLib>> distinct(got.begin(), got.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(got[0]->ClientName(), "KRFFI_ZIVEV/2.0.1.5 TCOM/2.0.1.5");
    ReleaseSharedToskLib();
    EXPECT_NE(GetSharedToskLib(u""), got[0]);
    SetComponentId(u"");
}

}  // namespace
}  // namespace startertest
