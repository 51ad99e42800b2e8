/*
 * Checks which contexts a set-up library installs, how long library and contexts live, what
 * failing calls throw, how policies and shared secrets are replaced or refused, and how ids and
 * times are derived. Several tests take a library of their own from SetUpLibrary and compare the
 * raw handle in the library context with the handle of the wrapper the library returns. Tests of
 * the exception's trail or of the one-per-process rule use GetSharedToskLib, which the fixture
 * releases at tear-down. Threaded tests collect results in atomics or per-thread slots and assert
 * once the threads are joined.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/core_string.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "tn/libctx.h"
#include "tn/status.h"
#include "tosk_fixture.h"

namespace {

using tosktest::ToskTest;

class ToskLibTest : public ToskTest {
protected:
    // Reads one parameter straight from the toolkit's library context, past the wrappers. Null
    // means that nothing is installed or that the look-up failed; the result does not tell the two
    // apart.
    static void* Installed(const std::shared_ptr<ToskLib>& lib, TnParamFunction param)
    {
        void* object = nullptr;
        return TnGetLibCtxParam(lib->LibCtx(), param, &object) == 0 ? object : nullptr;
    }
    // The toolkit hands back a pointer to the value, not the value itself. A failed read records a
    // test failure, and a null pointer gives 0.
    static uint32_t Timeout(const std::shared_ptr<ToskTransport>& transport)
    {
        const uint32_t* value = nullptr;
        EXPECT_EQ(TnGetTransportParam(transport->Handle(), TnTransportParamTimeout, &value), 0);
        return value ? *value : 0;
    }
    static constexpr const char* kPolicy = "<clientPolicy version=\"2\"><brand>Acme</brand></clientPolicy>";
};

// Where the library has a getter, the installed handle must be the very one its wrapper holds; the
// cache, math and file contexts are only checked for presence. Policy and storage stay null until
// a caller supplies a text or a path through SetPolicy and SetStorage.
TEST_F(ToskLibTest, SetUpInstallsEverySupportContextButStorageAndPolicy)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    EXPECT_EQ(Installed(lib, TnLibCtxParamErrorCtx), lib->Error()->Handle());
    EXPECT_NE(Installed(lib, TnLibCtxParamIBECacheCtx), nullptr);
    EXPECT_NE(Installed(lib, TnLibCtxParamMpCtx), nullptr);
    EXPECT_EQ(Installed(lib, TnLibCtxParamRandomObj), lib->Random()->Handle());
    EXPECT_NE(Installed(lib, TnLibCtxParamFileCtx), nullptr);
    EXPECT_EQ(Installed(lib, TnLibCtxParamTransportCtx), lib->Transport()->Handle());
    EXPECT_EQ(Installed(lib, TnLibCtxParamPolicyCtx), nullptr);
    EXPECT_EQ(Installed(lib, TnLibCtxParamStorageCtx), nullptr);
    EXPECT_EQ(Timeout(lib->Transport()), 5000u);
}

// The library owns its contexts, so a context that kept a strong reference back would form a cycle
// and neither would ever go. The weak pointers outlive the inner block and show that both are
// gone, even with a policy installed and a delegated transport made by SetSharedSecret.
TEST_F(ToskLibTest, LibraryGoesWithItsLastHolderDespiteItsInstalledContexts)
{
    std::weak_ptr<ToskLib> weak;
    std::weak_ptr<ToskTransport> transport;
    {
        std::shared_ptr<ToskLib> lib = SetUpLibrary();
        lib->SetPolicy(lib->NewPolicy(kPolicy));
        lib->SetSharedSecret("*", "", "secret");
        weak = lib;
        transport = lib->Transport();
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(transport.expired());
}

TEST_F(ToskLibTest, FailingCreateCallsThrowTheirStatus)
{
    // The null text is refused by the toolkit's status, which NewPolicy checks before it builds a
    // std::string from the pointer; the other order would be undefined behaviour.
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    // No policy text at all.
    EXPECT_EQ(StatusOf([&] { lib->NewPolicy(nullptr); }), TN_ERROR_INVALID_ASSOCIATED_INFO);

    // A store needs a file context; without one the storage context, made already, goes again.
    auto bare = std::make_shared<ToskLib>("bare");
    // Only an error context is set, so the file and big-integer contexts the next two calls depend
    // on are absent.
    bare->SetError(bare->NewError());
    EXPECT_NE(StatusOf([&] { bare->NewStorage(root().path().string() + "/store"); }), 0);
    // An identity needs the big-integer context.
    EXPECT_NE(StatusOf([&] { bare->NewIdentity(); }), 0);

    // A wrapper that cannot be made for want of a shared owner leaves nothing behind.
    ToskLib unowned("unowned");
    // The object lives on the stack and has no shared_ptr owner. The toolkit object is created,
    // the wrapper fails for want of an owner, and the factory answers empty instead of throwing.
    EXPECT_EQ(unowned.NewError(), nullptr);
}

// Before any secret, two calls give two transports, and a timeout of 0 reads back as 5000. After
// the first secret, calls return the one delegated transport, and only the timeout argument still
// counts: it goes from 7000 to 9000 on the same object.
TEST_F(ToskLibTest, TransportsAreNewUntilASharedSecretThenTheDelegatedOne)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    std::shared_ptr<ToskTransport> first = lib->NewTransport(nullptr, 7000, 5);
    std::shared_ptr<ToskTransport> second = lib->NewTransport(nullptr, 0, 2);
    EXPECT_NE(first, second);
    EXPECT_EQ(Timeout(first), 7000u);
    EXPECT_EQ(Timeout(second), 5000u);
    EXPECT_EQ(first->ClientId(), "test-client");

    lib->SetSharedSecret("example.test", "*@example.test", "one");
    std::shared_ptr<ToskTransport> delegated = lib->NewTransport(nullptr, 7000, 5);
    lib->SetSharedSecret("other.test#2", "", "two");
    EXPECT_EQ(lib->NewTransport(nullptr, 9000, 2), delegated);
    EXPECT_NE(delegated, lib->Transport());
    EXPECT_EQ(Timeout(delegated), 9000u);
    // The stale entry shows that the list is replaced, not appended to. Only the first pattern of
    // each secret is listed, so "*@example.test" does not appear.
    std::list<std::string> patterns{"stale"};
    lib->SharedSecretPatterns(patterns);
    EXPECT_EQ(patterns, (std::list<std::string>{"example.test", "other.test#2"}));

    // A secret the delegated transport refuses is thrown and not recorded.
    EXPECT_NE(StatusOf([&] { lib->SetSharedSecret("example.test", "", ""); }), 0);
    // Still the two accepted patterns: the refused call named "example.test" again and added no
    // second entry.
    lib->SharedSecretPatterns(patterns);
    EXPECT_EQ(patterns.size(), 2u);
}

// The process's library refuses a secret: the refusal is thrown, with the toolkit's trail that the
// exception reads from this same library, and nothing is recorded; the library answers on at
// once, on this thread and another. Patterns that could reach the toolkit only cut short at a NUL
// are refused before it.
TEST_F(ToskLibTest, ARefusedSecretIsThrownWithItsTrailAndTheLibraryAnswersOn)
{
    // The shared library is needed here, because the exception reads its trail from that one and
    // not from a library the test made for itself.
    std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
    ASSERT_TRUE(lib);
    const struct {
        const char* name;
        // The explicit lengths keep the embedded NULs, where a plain literal would end at the
        // first one: 23 is 12 characters, the NUL and 10 more.
        std::string pattern, second, secret;
        const char* trail;  // the toolkit function the trail names, if the toolkit was reached
    } refusals[] = {
        {"NUL in the pattern", std::string("example.test\0other.test", 23), "", "one", nullptr},
        {"NUL in the second pattern", "example.test", std::string("*@example.test\0*", 17), "one", nullptr},
        {"empty secret", "example.test", "*@example.test", "", "TnTransportParamDelegatedSecret"},
        {"empty secret again", "example.test", "", "", "TnTransportParamDelegatedSecret"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        int status = 0;
        ToskException::ErrorStackList trail;
        {
            // The watch sits in a block of its own, so it times the one call and is joined before
            // the checks run.
            tosktest::ReturnsInTime watch(std::string("SetSharedSecret with ") + r.name);
            try {
                lib->SetSharedSecret(r.pattern, r.second, r.secret);
            } catch (const ToskException& e) {
                status = e.Code();
                trail = e.ErrorStack();
            }
        }
        EXPECT_EQ(status, TN_ERROR_INVALID_ASSOCIATED_INFO);
        // The two NUL cases are refused before the toolkit is called, so they have no toolkit
        // function to look for and only their status is checked.
        if (r.trail) {
            ASSERT_FALSE(trail.empty());
            ASSERT_FALSE(trail.back().empty());
            EXPECT_NE(trail.back().front().find(r.trail), std::string::npos) << trail.back().front();
        }
        std::list<std::string> patterns{"stale"};
        lib->SharedSecretPatterns(patterns);
        EXPECT_TRUE(patterns.empty());
    }
    tosktest::ReturnsInTime watch("the library after the refusals");
    // A NUL inside the secret is accepted, unlike one in a pattern, because the secret is passed
    // with its length: all 4 bytes count.
    lib->SetSharedSecret("example.test", "", std::string("o\0ne", 4));
    std::list<std::string> patterns;
    lib->SharedSecretPatterns(patterns);
    EXPECT_EQ(patterns, std::list<std::string>{"example.test"});
    std::shared_ptr<ToskTransport> delegated = lib->NewTransport(nullptr, 7000, 5);
    std::shared_ptr<ToskTransport> onAnother;
    // Asking from a second thread shows that no lock was left held by the refusals; a held one
    // would block here until the watch ends the program.
    std::thread([&] { onAnother = lib->NewTransport(nullptr, 7000, 5); }).join();
    EXPECT_EQ(onAnother, delegated);
    EXPECT_NE(delegated, lib->Transport());
}

// Threads that set secrets at once share one delegated transport and each secret is recorded once;
// one the toolkit refuses among them leaves the others in place.
TEST_F(ToskLibTest, SecretsSetAtOnceShareOneDelegatedTransport)
{
    std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
    ASSERT_TRUE(lib);
    constexpr int kThreads = 8;
    constexpr int kRefused = 3;
    // The ready count and the go flag hold the threads back until all of them run, so that their
    // first calls overlap and several may find no delegated transport yet.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each thread writes only its own element, so the vectors need no lock. The initial -1 tells a
    // thread that never stored a status from one that got 0.
    std::vector<int> statuses(kThreads, -1);
    std::vector<std::shared_ptr<ToskTransport>> transports(kThreads);
    {
        tosktest::ReturnsInTime watch("secrets set at once");
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go) std::this_thread::yield();
                statuses[i] = StatusOf([&] {
                    lib->SetSharedSecret("d" + std::to_string(i) + ".test", "", i == kRefused ? "" : "secret");
                });
                // The refused thread gets the shared transport too, because SetSharedSecret makes
                // the delegated transport before the toolkit sees the secret.
                transports[i] = lib->NewTransport(nullptr, 7000, 5);
            });
        }
        while (ready < kThreads) std::this_thread::yield();
        go = true;
        for (std::thread& t : threads) t.join();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(statuses[i], i == kRefused ? TN_ERROR_INVALID_ASSOCIATED_INFO : 0) << i;
        EXPECT_EQ(transports[i], transports[0]) << i;
        if (i != kRefused) expected.push_back("d" + std::to_string(i) + ".test");
    }
    EXPECT_NE(transports[0], lib->Transport());
    std::list<std::string> recorded;
    lib->SharedSecretPatterns(recorded);
    std::vector<std::string> patterns(recorded.begin(), recorded.end());
    // The order of recording depends on which thread came first, so the patterns are sorted. Text
    // order matches the index order of the expected list only for single digits: "d10.test" would
    // sort before "d2.test".
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ(patterns, expected);
}

TEST_F(ToskLibTest, UpdatePolicyReplacesThePolicyAndKeepsTheOldOneAlive)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    lib->SetStorage(lib->NewStorage(root().path().string() + "/store"));
    std::shared_ptr<ToskPolicy> first = lib->NewPolicy(kPolicy);
    std::weak_ptr<ToskPolicy> old = first;
    lib->SetPolicy(first);
    // From here the library is the only owner, so the weak pointer tells whether the library
    // itself keeps the replaced policy.
    first.reset();
    const int64_t before = std::time(nullptr);
    std::shared_ptr<ToskPolicy> next = lib->NewPolicy("<clientPolicy version=\"2\"/>");
    ASSERT_TRUE(lib->UpdatePolicy(next));
    EXPECT_EQ(lib->Policy(), next);
    // The recorded time must fall between the clock readings taken before and after the update,
    // both in whole seconds.
    EXPECT_GE(lib->PolicyTime(), before);
    EXPECT_LE(lib->PolicyTime(), std::time(nullptr));
    EXPECT_EQ(Installed(lib, TnLibCtxParamPolicyCtx), next->Handle());
    EXPECT_EQ(Installed(lib, TnLibCtxParamStorageCtx), lib->Storage()->Handle());
    EXPECT_EQ(Installed(lib, TnLibCtxParamTransportCtx), lib->Transport()->Handle());
    EXPECT_EQ(Installed(lib, TnLibCtxParamErrorCtx), lib->Error()->Handle());
    EXPECT_NE(Installed(lib, TnLibCtxParamMpCtx), nullptr);
    EXPECT_FALSE(old.expired());
    // The library still makes objects that need the reinstalled contexts.
    EXPECT_NE(lib->NewIdentity(), nullptr);
}

TEST_F(ToskLibTest, UpdatePolicyThatFailsLeavesPolicyTimeAndContexts)
{
    // Step one fails: a library without the cache, math and file contexts.
    auto bare = std::make_shared<ToskLib>("bare");
    // The call gives false and does not throw, and the policy time stays at its initial 0.
    EXPECT_FALSE(bare->UpdatePolicy(std::shared_ptr<ToskPolicy>()));
    EXPECT_EQ(bare->Policy(), nullptr);
    EXPECT_EQ(bare->PolicyTime(), 0);

    // A policy the library context refuses (it belongs to another library): the previous
    // policy, storage and transport are installed again and the answer is false.
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    lib->SetStorage(lib->NewStorage(root().path().string() + "/store"));
    std::shared_ptr<ToskPolicy> current = lib->NewPolicy(kPolicy);
    lib->SetPolicy(current);
    const int64_t time = lib->PolicyTime();
    std::shared_ptr<ToskLib> other = SetUpLibrary("other");
    // The refused call must leave the policy, its time and the installed handles exactly as they
    // were read before it.
    EXPECT_FALSE(lib->UpdatePolicy(other->NewPolicy(kPolicy)));
    EXPECT_EQ(lib->Policy(), current);
    EXPECT_EQ(lib->PolicyTime(), time);
    EXPECT_EQ(Installed(lib, TnLibCtxParamPolicyCtx), current->Handle());
    EXPECT_EQ(Installed(lib, TnLibCtxParamStorageCtx), lib->Storage()->Handle());
    EXPECT_EQ(Installed(lib, TnLibCtxParamTransportCtx), lib->Transport()->Handle());
}

// Operations on other threads look the library context's defaults up while a policy of another
// text is installed again and again: none finds the policy, the storage, the transport or the
// math context missing, and the policy each finds is one of the two.
TEST_F(ToskLibTest, APolicyReplacedUnderOtherThreadsLeavesNoContextMissing)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    lib->SetStorage(lib->NewStorage(root().path().string() + "/store"));
    // This array keeps both policies alive for the whole test, so their handles stay valid for the
    // readers to compare with.
    const std::shared_ptr<ToskPolicy> policies[2] = {lib->NewPolicy(kPolicy),
                                                     lib->NewPolicy("<clientPolicy version=\"2\"/>")};
    lib->SetPolicy(policies[0]);
    constexpr int kUpdates = 2000;
    std::atomic<bool> updating{true};
    // The readers only count what they find, and the main thread asserts once they are joined. A
    // missing context and a handle that is neither policy are counted apart.
    std::atomic<int> missing{0};
    std::atomic<int> foreign{0};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // At least 100 look-ups each, and on while the updates run (at most 200000).
            for (int turn = 0; turn < 200000 && (turn < 100 || updating); ++turn) {
                void* policy = Installed(lib, TnLibCtxParamPolicyCtx);
                if (!policy || !Installed(lib, TnLibCtxParamStorageCtx) || !Installed(lib, TnLibCtxParamTransportCtx) ||
                    !Installed(lib, TnLibCtxParamMpCtx))
                    ++missing;
                else if (policy != policies[0]->Handle() && policy != policies[1]->Handle())
                    ++foreign;
                ++lookups;
            }
        });
    }
    int refused = 0;
    // Counting from 1 makes the first update install policies[1] over policies[0], so each update
    // really changes the policy. 2000 is even, so the last one puts policies[0] back, which the
    // closing checks rely on.
    for (int i = 1; i <= kUpdates; ++i) refused += !lib->UpdatePolicy(policies[i % 2]);
    updating = false;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(missing.load(), 0) << "of " << lookups.load() << " look-ups";
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(lib->Policy(), policies[0]);
    EXPECT_EQ(Installed(lib, TnLibCtxParamPolicyCtx), policies[0]->Handle());
}

TEST_F(ToskLibTest, TimesConvertInUtcWhateverTheTimeZone)
{
    const char* saved = getenv("TZ");
    // Copied at once, since setenv may invalidate the text getenv returned.
    const std::string restore = saved ? saved : "";
    struct Case {
        int64_t unix;
        TnTime time;
    };
    // The cases cover the epoch, the leap day of a century year, the last second of a leap day and
    // a time before 1970, where the division must round down.
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {1709251199, {2024, 2, 29, 23, 59, 59}},
        {-86400, {1969, 12, 31, 0, 0, 0}},
    };
    // In POSIX zone texts the sign is reversed: IST-5:30 lies 5:30 ahead of UTC and LINT-14 lies
    // 14 hours ahead. Any use of local time would shift the hour or even the day in at least one
    // zone.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "LINT-14"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const Case& c : cases) {
            const TnTime t = ToskLib::TnTimeFromLocalUnixTime(c.unix);
            EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second),
                      std::tie(c.time.year, c.time.month, c.time.day, c.time.hour, c.time.minute, c.time.second))
                << zone << " " << c.unix;
            EXPECT_EQ(UnixTimeFromTnTime(c.time), c.unix) << zone;
        }
    }
    // A variable that was not set is removed again rather than set to empty, so later tests see
    // the environment as it was.
    if (saved)
        setenv("TZ", restore.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ToskLibTest, SharedLibraryIsOneUntilReleased)
{
    std::shared_ptr<ToskLib> first = GetSharedToskLib(u"ZIVEV/2.0");
    EXPECT_EQ(first->ClientName(), "KRFFI_ZIVEV/2.0 TCOM/2.0");
    // The name counts only when the library is made; a later call with another name gets the
    // existing library under its first name.
    EXPECT_EQ(GetSharedToskLib(u"other"), first);
    EXPECT_NE(first->Error(), nullptr);
    EXPECT_NE(first->Transport(), nullptr);
    ReleaseSharedToskLib();
    std::shared_ptr<ToskLib> second = GetSharedToskLib(u"");
    // The test still holds the released library, so the new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->ClientName().empty());
    // Nobody holding it: the slot does not keep it alive.
    std::weak_ptr<ToskLib> weak = second;
    second.reset();
    EXPECT_TRUE(weak.expired());
}

// A mark counts only when its value is exactly 1: absent and 2 both read as not installed. The
// first two checks rely on a registry without marks.
TEST_F(ToskLibTest, InstalledComponentProbesReadTheMachineMarks)
{
    EXPECT_FALSE(IsPostvaneOLComponentInstalled());
    EXPECT_FALSE(IsPostvaneOEComponentInstalled());
    const std::u16string key = u"Software\\Orvanta\\InstalledComponents";
    KrBase::SetMachineRegistryDword(key, u"PostvaneOLFeature", 1);
    KrBase::SetMachineRegistryDword(key, u"PostvaneOEFeature", 2);
    EXPECT_TRUE(IsPostvaneOLComponentInstalled());
    EXPECT_FALSE(IsPostvaneOEComponentInstalled());
}

// In these rows the id starts with KRM when one of the first two marks is 1 and with KRF
// otherwise; then comes RE if the reader mark stands without the full one, else FI. A component id
// containing KRCOMCL gives KRFCL whatever the marks. The TCOM part takes what follows the first
// slash, so "Filer/3.1/b" gives "3.1/b", and the whole id when there is no slash.
TEST_F(ToskLibTest, KeyRequestorIdFollowsTheInstalledComponents)
{
    const std::u16string key = u"Software\\Orvanta\\InstalledComponents";
    struct Case {
        int outlook, express, full, reader;  // registry values, -1 absent
        std::u16string componentId, id;
    } cases[] = {
        {1, -1, 1, 1, u"ZIVEV/2.0.1.5", u"KRMFI_ZIVEV/2.0.1.5 TCOM/2.0.1.5"},
        {-1, 1, -1, 1, u"ZIVEV/2.0.1.5", u"KRMRE_ZIVEV/2.0.1.5 TCOM/2.0.1.5"},
        {-1, -1, -1, 1, u"Filer/3.1", u"KRFRE_Filer/3.1 TCOM/3.1"},
        {-1, -1, 1, 1, u"Filer/3.1", u"KRFFI_Filer/3.1 TCOM/3.1"},
        {-1, -1, -1, -1, u"Filer/3.1/b", u"KRFFI_Filer/3.1/b TCOM/3.1/b"},
        {1, 1, -1, 1, u"{KRCOMCL}/4.0", u"KRFCL_{KRCOMCL}/4.0 TCOM/4.0"},
        {-1, -1, -1, -1, u"KRCOMCL", u"KRFCL_KRCOMCL TCOM/KRCOMCL"},
        {2, -1, -1, -1, u"noversion", u"KRFFI_noversion TCOM/noversion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.componentId));
        // The marks of the previous case are removed first, since a value of -1 writes nothing and
        // would otherwise leave the old mark in place.
        KrBase::DeleteMachineRegistryKeyTree(u"Software\\Orvanta", u"InstalledComponents");
        const std::pair<const char16_t*, int> values[] = {{u"PostvaneOLFeature", c.outlook},
                                                          {u"PostvaneOEFeature", c.express},
                                                          {u"LeafvaneFeature", c.full},
                                                          {u"LeafvaneReaderFeature", c.reader}};
        for (const auto& [name, value] : values)
            if (value >= 0) KrBase::SetMachineRegistryDword(key, name, static_cast<DWORD>(value));
        EXPECT_EQ(platform::U8(BuildKeyRequestorId(c.componentId)), platform::U8(c.id));
    }
}

}  // namespace
