// The unlock worker against the local district: how each run ends, Start and Stop in every state,
// and work that outlives a Stop that gave up waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "baselib/KrBase.h"
#include "district_provider_fixture.h"
#include "doccom/UnlockWorkerThread.h"
#include "platform/registry.h"

namespace {

// Runs the unlock worker against a local district and checks how each run ends through its five
// status flags. Start returns while the work goes on in the background, so a test polls with Ended
// before it reads the final flags. Stop makes the object ready for another Start, and work that it
// gave up on keeps its share of the store until its download ends.
class UnlockWorkerTest : public doccomtest::ProviderTest {
protected:
    // Fills a new identity by a lookup at the district, so that a worker given it goes straight to
    // fetching the key.
    std::shared_ptr<ToskIdentity> IdentityOf(const std::string& address)
    {
        std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
        identity->SetEmail(address);
        identity->EncodeForEncryption(lib->NewTransport(nullptr, 5000, 0));
        return identity;
    }
    // Waits until the run has ended one way or the other.
    static bool Ended(const UnlockWorkerThread& worker)
    {
        // Polls for at most 3000 * 5 ms = 15 seconds, so a run that sets neither flag fails the
        // test instead of hanging it.
        for (int i = 0; i < 3000; ++i) {
            if (worker.HasSucceeded() || worker.HasFailed()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static void SetKeyDownloadSeconds(DWORD seconds)
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrCOM", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, u"keyDownloadTransportTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds),
                       sizeof seconds);
        RegCloseKey(k);
    }
    // The defaulted comparison lets one check cover all five flags. FlagsOf fills them by
    // position, so the order here and there has to stay the same.
    struct Flags {
        bool succeeded, failed, cancelled, denied, redirected;
        bool operator==(const Flags&) const = default;
    };
    static Flags FlagsOf(const UnlockWorkerThread& w)
    {
        return {w.HasSucceeded(), w.HasFailed(), w.WasCancelled(), w.AuthorizationDenied(), w.WasRedirected()};
    }
};

// Each block uses a new worker, so no flag carries over from the outcome before it.
TEST_F(UnlockWorkerTest, EachOutcomeSetsItsFlags)
{
    std::shared_ptr<ToskIdentity> ann = IdentityOf("ann@open.test");
    {
        UnlockWorkerThread worker;
        worker.Start(nullptr, store, ann, "", "");
        ASSERT_TRUE(Ended(worker));
        EXPECT_EQ(FlagsOf(worker), (Flags{true, false, false, false, false}));
        EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));
    }
    {
        UnlockWorkerThread worker;
        worker.Start(nullptr, store, IdentityOf("sam@sign.test"), "", "");
        ASSERT_TRUE(Ended(worker));
        // A redirect to a sign-in page counts as a failed run, with the redirect flag telling it
        // apart from other failures.
        EXPECT_EQ(FlagsOf(worker), (Flags{false, true, false, false, true}));
        EXPECT_EQ(KrBase::UTF8StringFromW(worker.RedirectUrl()).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);
    }
    {
        Force("open.test", "http:401");
        UnlockWorkerThread worker;
        worker.Start(nullptr, store, IdentityOf("bob@open.test"), "", "");
        ASSERT_TRUE(Ended(worker));
        EXPECT_EQ(FlagsOf(worker), (Flags{false, true, false, true, false}));
        // Lifts the forced answer so that it does not reach the runs that follow.
        Force("open.test", "none");
    }
    {
        UnlockWorkerThread worker;
        // An identity with nothing filled in fails without any of the more specific flags, even
        // with a user name and password given.
        worker.Start(nullptr, store, lib->NewIdentity(), "user", "secret");
        ASSERT_TRUE(Ended(worker));
        EXPECT_EQ(FlagsOf(worker), (Flags{false, true, false, false, false}));
    }
}

TEST_F(UnlockWorkerTest, StartWhileRunningAndStopWhenIdle)
{
    UnlockWorkerThread idle;
    // Stopping a worker that never started returns at once and sets no flag.
    idle.Stop();
    EXPECT_EQ(FlagsOf(idle), (Flags{false, false, false, false, false}));

    std::shared_ptr<ToskIdentity> sam = IdentityOf("sam@sign.test");
    UnlockWorkerThread worker;
    worker.Start(nullptr, store, sam, "", "");
    // Ignored: the first run's inputs stay in effect.
    worker.Start(nullptr, store, IdentityOf("ann@open.test"), "", "");
    ASSERT_TRUE(Ended(worker));
    // Sam's address leads to a redirect, while ann's would have succeeded, so this shows that the
    // second Start changed nothing.
    EXPECT_TRUE(worker.WasRedirected());
    // After Stop the object runs again, with the address of the last redirect kept meanwhile.
    const std::u16string address = worker.RedirectUrl();
    worker.Stop();
    worker.Start(nullptr, store, IdentityOf("ann@open.test"), "", "");
    EXPECT_EQ(worker.RedirectUrl(), address);
    ASSERT_TRUE(Ended(worker));
    // The new run starts with fresh flags: the redirect flag of the first run is gone, although
    // its address was kept.
    EXPECT_EQ(FlagsOf(worker), (Flags{true, false, false, false, false}));
}

TEST_F(UnlockWorkerTest, StopGivesUpOnWorkThatHangsAndTheWorkEndsOnItsOwn)
{
    // A one-second limit makes the hanging download give up well within the final wait of this
    // test.
    SetKeyDownloadSeconds(1);
    std::shared_ptr<ToskIdentity> bob = IdentityOf("bob@open.test");
    inettest::TlsTestServer silent(*good_, inettest::TlsTestServer::Mode::Silent);
    RouteKeyServer("open.test", static_cast<uint16_t>(silent.port()));
    // Taken before the worker starts, as the baseline that the count has to return to.
    const long owners = store.use_count();
    {
        UnlockWorkerThread worker(50);
        worker.Start(nullptr, store, bob, "user", "secret");
        // Gives the run time to get into the download, so that Stop meets work that is hanging.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        worker.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(worker.HasSucceeded());
        // Giving up on the work is neither a success nor a cancelled run.
        EXPECT_FALSE(worker.WasCancelled());
    }
    // The work still holds the store until its download gives up; then it lets go of everything.
    for (int i = 0; i < 3000 && store.use_count() != owners; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The worker object is already destroyed here, so the count can only return to the baseline
    // once the leftover work has released its reference.
    EXPECT_EQ(store.use_count(), owners);
}

}  // namespace
