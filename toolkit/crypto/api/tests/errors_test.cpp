/*
 * Tests the error trail, the status name table, the assertion report and the thread provider. The
 * trail tests log through small helper functions and read the result back with the fixture's
 * Trail(), where an origin error starts a new trail and an append adds the caller behind it. The
 * provider tests store small integers as thread values and let a shared release callback count and
 * sum them, so they show which values were released and when. Those counters are global, so a test
 * that uses them must reset them first.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "frame_fixture.h"
#include "tn/status.h"

namespace {

// Entries logged from here carry this text as their file, which the first test compares.
static constexpr const char* kTarnModule = "tests/errors";

using ErrorTrailTest = FrameTest;

// The function's own name ends up in the trail, so renaming it breaks the checks on "Inner".
void Inner(TnLibCtx* lib, int status)
{
    TARN_LOG_ORIGIN(lib, nullptr, status);
}

// The callee has to log before the append. In the other order the origin would start a fresh trail
// and the caller's entry would be gone.
void Outer(TnLibCtx* lib, int status)
{
    Inner(lib, status);
    TARN_LOG_APPEND(lib, nullptr, status);
}

TEST_F(ErrorTrailTest, CalleeThenCallerReadsInnermostFirst)
{
    Outer(lib, TN_ERROR_INVALID_INPUT);
    auto trail = Trail();
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail[0].function, "Inner");
    EXPECT_EQ(trail[1].function, "Outer");
    EXPECT_EQ(trail[0].file, "tests/errors");
    EXPECT_EQ(trail[0].name, "TN_ERROR_INVALID_INPUT");

    // The next origin starts a new trail.
    Inner(lib, TN_ERROR_NULL_ARG);
    trail = Trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].status, TN_ERROR_NULL_ARG);
}

// An excluded code is dropped both as origin and as append. The excluded origin does not even
// restart the trail, so of the three log calls only the first leaves an entry.
TEST_F(ErrorTrailTest, ExcludedCodesLeaveTrailAsItWas)
{
    int32_t codes[] = {TN_ERROR_END_OF_STREAM, TN_ERROR_BUFFER_TOO_SMALL};
    TnExcludedErrors excluded{codes, 2};
    ASSERT_EQ(TnSetErrorCtxParam(errors, TnErrorCtxParamExcludedErrors, &excluded), 0);
    Inner(lib, TN_ERROR_INVALID_INPUT);
    Outer(lib, TN_ERROR_BUFFER_TOO_SMALL);
    auto trail = Trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].status, TN_ERROR_INVALID_INPUT);

    // Reading the list back goes through the parameter function itself with the get code. A null
    // list is refused on set, and 999 is no code the function knows.
    TnExcludedErrors* current = nullptr;
    ASSERT_EQ(TnErrorCtxParamExcludedErrors(errors, &current, TN_CODE_ERROR_CTX_GET), 0);
    EXPECT_EQ(current->count, 2u);
    EXPECT_EQ(TnSetErrorCtxParam(errors, TnErrorCtxParamExcludedErrors, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnErrorCtxParamExcludedErrors(errors, nullptr, 999), TN_ERROR_INVALID_TYPE);
}

TEST_F(ErrorTrailTest, MemoryFailureFreezesTrailWithoutAllocating)
{
    // Longer than an entry keeps: of the 80 characters the check below expects the first 63.
    const std::string longName(80, 'f');
    // Called directly instead of through a macro so that the test picks the line number and the
    // function name.
    TarnLogError(lib, TN_ERROR_MEMORY, 0, TN_LOG_ORIGIN, 42, longName.c_str(), "tests/errors", nullptr);
    TARN_LOG_APPEND(lib, nullptr, TN_ERROR_MEMORY);
    // The second append has another status, so its loss shows that the trail itself is frozen and
    // not just closed to memory errors.
    TARN_LOG_APPEND(lib, nullptr, TN_ERROR_INVALID_INPUT);
    TnErrorList* list = nullptr;
    ASSERT_EQ(TnGetErrorCtxEntry(errors, 0, &list), 0);
    ASSERT_EQ(list->count, 1u);
    // The list's state holds the memory status while it is frozen.
    EXPECT_EQ(list->state, static_cast<uint32_t>(TN_ERROR_MEMORY));
    EXPECT_EQ(list->entries[0].status, TN_ERROR_MEMORY);
    EXPECT_EQ(list->entries[0].line, 42);
    EXPECT_EQ(std::string(list->entries[0].function), longName.substr(0, 63));
    EXPECT_EQ(list->entries[0].nameText, nullptr);
    // The next origin error thaws it.
    Inner(lib, TN_ERROR_NULL_ARG);
    EXPECT_EQ(Trail().size(), 1u);
    EXPECT_EQ(Trail()[0].status, TN_ERROR_NULL_ARG);
}

TEST_F(ErrorTrailTest, SystemCodeEntriesCarryNoName)
{
    // The system code flag makes the entry record 5 next to the status. The name text stays null,
    // so readers must check it before use, as Trail() does.
    TARN_LOG_FULL(lib, nullptr, TN_ERROR_OPEN_REGISTRY_KEY, 5, TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, "registry");
    TnErrorList* list = nullptr;
    ASSERT_EQ(TnGetErrorCtxEntry(errors, 0, &list), 0);
    EXPECT_EQ(list->entries[0].systemCode, 5);
    EXPECT_EQ(list->entries[0].nameText, nullptr);
    EXPECT_STREQ(list->entries[0].detail, "registry");
}

TEST_F(ErrorTrailTest, TrailsArePerThreadAndFreedAtThreadExit)
{
    Inner(lib, TN_ERROR_INVALID_INPUT);
    // The start values differ from the expected 0 and 2, so the checks cannot pass unless the
    // thread really wrote them.
    uint32_t otherCount = 99;
    int otherEntry = -1;
    size_t otherTrail = 0;
    std::thread([&] {
        TnGetErrorCtxEntryCount(errors, &otherCount);
        TnErrorList* list = nullptr;
        // This thread has logged nothing yet, so its count is 0 and asking for entry 0 fails,
        // although the main thread has a trail in the same error context.
        otherEntry = TnGetErrorCtxEntry(errors, 0, &list);
        Outer(lib, TN_ERROR_NULL_ARG);
        otherTrail = Trail().size();
        // The thread's record is released when it ends (the leak checker would see it otherwise).
    }).join();
    EXPECT_EQ(otherCount, 0u);
    EXPECT_EQ(otherEntry, TN_ERROR_GET_INFO_UNAVAILABLE);
    EXPECT_EQ(otherTrail, 2u);
    // The two entries logged by the other thread must not have touched this thread's single one.
    auto trail = Trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].status, TN_ERROR_INVALID_INPUT);
}

TEST_F(ErrorTrailTest, ErrorContextChecks)
{
    EXPECT_EQ(TarnHeader(errors)->typeWord, 0x1486600du);
    TnErrorCtx* none = nullptr;
    EXPECT_EQ(TnCreateErrorCtx(lib, nullptr, nullptr, &none), TN_ERROR_NO_IMPL);
    int info = 1;
    EXPECT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, &info, &none), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(TnErrorCtxImplBasic(&none, nullptr, 332), TN_ERROR_INVALID_TYPE);
    uint32_t count = 0;
    EXPECT_EQ(TnGetErrorCtxEntryCount(nullptr, &count), TN_ERROR_NULL_ARG);
    // The library context is a real toolkit object of another kind, so this reaches the kind check
    // and not the null check.
    EXPECT_EQ(TnGetErrorCtxEntryCount(reinterpret_cast<TnErrorCtx*>(lib), &count), TN_ERROR_INVALID_ERROR_CTX);
    // A separate handle, so the fixture's lib stays as it is whatever the call does to its
    // argument.
    auto* wrong = reinterpret_cast<TnErrorCtx*>(lib);
    EXPECT_EQ(TnDestroyErrorCtx(&wrong), TN_ERROR_INVALID_ERROR_CTX);
}

TEST(StatusNames, Table)
{
    // The unknown codes sit at the edges of the named ranges or in gaps: 76 follows 75, 513
    // precedes 514, and 578 lies between the named 577 and 579.
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "No Error"},
        {1, "TN_ERROR_GENERAL"},
        {22, "TN_ERROR_BUFFER_TOO_SMALL"},
        {75, "TN_ERROR_UNSUPPORTED"},
        {514, "TN_ERROR_FILE_OPEN"},
        {577, "TN_ERROR_ASYNC_DOWNLOAD"},
        {579, "TN_ERROR_DOWNLOAD_PENDING"},
        {674, "TN_ERROR_NO_SIGNED_CONTENT"},
        {675, "TN_ERROR_PDF_CHECKSUM"},
        {1025, "TN_ERROR_FIPS_SELF_TESTS"},
        {1087, "TN_ERROR_FIPS_IBE_PRI_DERIVE"},
        {578, "Unknown Error"},
        {76, "Unknown Error"},
        {513, "Unknown Error"},
        {676, "Unknown Error"},
        {1024, "Unknown Error"},
        {1026, "Unknown Error"},
        {-1, "Unknown Error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(TnErrorName(nullptr, c.code), c.name) << c.code;
    // Compares pointers, not text: both calls must return the very same string. The address 0x10
    // is no real context, so the lookup must not read through it.
    EXPECT_EQ(TnErrorName(nullptr, 22), TnErrorName(reinterpret_cast<TnLibCtx*>(0x10), 22));

    // Counts the named codes from -10 to 1199, with 0 among them as "No Error". Adding or removing
    // a status name changes the total.
    int known = 0;
    for (int code = -10; code < 1200; ++code)
        if (std::strcmp(TnErrorName(nullptr, code), "Unknown Error") != 0) ++known;
    EXPECT_EQ(known, 258);
}

TEST(AssertReport, Format)
{
    testing::internal::CaptureStderr();
    TarnAssertReport("x > 0", "mod.cpp", 12);
    // A null file is replaced by a fixed text and a null expression by nothing, which leaves the
    // blank at the end of the line.
    TarnAssertReport(nullptr, nullptr, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! Assertion failed !!! (mod.cpp:12) x > 0\n"
              "!!! Assertion failed !!! (Unknown file:3) \n");
}

// ---- thread provider ----

std::atomic<int> g_released{0};
// The sum tells which values were released, where the count alone could hide one released twice
// and another missed. Both are atomic because the callback can run on a thread that is ending.
std::atomic<intptr_t> g_releasedSum{0};

void CountRelease(TnThreadProvider*, void* value)
{
    ++g_released;
    g_releasedSum += reinterpret_cast<intptr_t>(value);
}

using ThreadProviderTest = FrameTest;

TEST_F(ThreadProviderTest, ValuesAreReleasedAtThreadExitOnce)
{
    TnThreadProvider* thread = lib->thread;
    TnThreadKey key = 0;
    ASSERT_EQ(thread->createKey(thread, CountRelease, &key), 0);
    g_released = 0;
    g_releasedSum = 0;
    std::thread([&] { thread->setValue(thread, key, reinterpret_cast<void*>(7)); }).join();
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(g_releasedSum, 7);
    // Overwriting 5 with null does not call the release function, and a null value is not released
    // at thread exit either, so the count stays at 1.
    std::thread([&] {
        thread->setValue(thread, key, reinterpret_cast<void*>(5));
        thread->setValue(thread, key, nullptr);
    }).join();
    EXPECT_EQ(g_released, 1);

    // Starts non-null to prove that the get writes null for a thread that never set the key.
    void* value = reinterpret_cast<void*>(1);
    EXPECT_EQ(thread->getValue(thread, key, &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(thread->destroyKey(thread, &key), 0);
}

TEST_F(ThreadProviderTest, DestroyingKeyReleasesEveryThreadsValue)
{
    TnThreadProvider* thread = lib->thread;
    TnThreadKey key = 0;
    ASSERT_EQ(thread->createKey(thread, CountRelease, &key), 0);
    g_released = 0;
    g_releasedSum = 0;
    // The ready count makes sure both values are stored before the key is destroyed. The stop flag
    // keeps the threads alive past that point, so the releases can only come from destroyKey.
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::thread a([&] {
        thread->setValue(thread, key, reinterpret_cast<void*>(1));
        ++ready;
        while (!stop) std::this_thread::yield();
    });
    std::thread b([&] {
        thread->setValue(thread, key, reinterpret_cast<void*>(2));
        ++ready;
        while (!stop) std::this_thread::yield();
    });
    while (ready < 2) std::this_thread::yield();
    thread->setValue(thread, key, reinterpret_cast<void*>(4));
    EXPECT_EQ(thread->destroyKey(thread, &key), 0);
    EXPECT_EQ(g_released, 3);
    // 1 + 2 + 4 = 7: with three releases, this sum means each thread's value was released once.
    EXPECT_EQ(g_releasedSum, 7);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(g_released, 3);  // nothing more at thread exit
}

TEST_F(ThreadProviderTest, LocksAreRecursive)
{
    TnThreadProvider* thread = lib->thread;
    TnLock* lock = nullptr;
    ASSERT_EQ(thread->getToolkitLock(thread, &lock), 0);
    ASSERT_EQ(thread->lock(thread, lock), 0);
    ASSERT_EQ(thread->lock(thread, lock), 0);  // re-entered: the MP provider does this
    // Reference counts of thread-safe objects change under the same lock.
    EXPECT_EQ(TnAcquireObjectReference(errors), 0);
    // Released through a copy of the handle while the lock is held twice, which gives back the
    // reference just taken and leaves the fixture's own.
    TnErrorCtx* extra = errors;
    EXPECT_EQ(TnReleaseObjectReference(&extra), 0);
    // One unlock for each lock call, or the lock would stay held.
    thread->unlock(thread, lock);
    thread->unlock(thread, lock);
    EXPECT_EQ(thread->getToolkitLock(thread, nullptr), TN_ERROR_NULL_ARG);

    TnLock* own = nullptr;
    ASSERT_EQ(thread->createLock(thread, &own), 0);
    // A lock made by the caller is recursive too: without that the second call would block this
    // thread on itself.
    thread->lock(thread, own);
    thread->lock(thread, own);
    thread->unlock(thread, own);
    thread->unlock(thread, own);
    EXPECT_EQ(thread->destroyLock(thread, &own), 0);
    EXPECT_EQ(own, nullptr);
}

}  // namespace
