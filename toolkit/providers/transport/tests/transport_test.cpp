// Transport contexts: the providers and their flags, the Param functions and their capability
// rules, the download trace, delegated-secret look-up and the error mapping of the exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/transport/transctx.h"
#include "tn/memory.h"
#include "tn/transport.h"

namespace {

// Makes transport contexts of both kinds on the fixture's library context. The fixture keeps no
// record of them, so each test must destroy what it gets. A failed creation is only an EXPECT
// here, and the caller then receives null.
class TransportTest : public FrameTest {
protected:
    TnTransportCtx* Https(uint32_t flags = 0)
    {
        TnTransportHttpsInfo info{nullptr, flags, 0};
        TnTransportCtx* ctx = nullptr;
        EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, &info, &ctx), 0);
        return ctx;
    }
    TnTransportCtx* Delegated()
    {
        TnTransportCtx* ctx = nullptr;
        EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplDelegatedWinINet, nullptr, &ctx), 0);
        return ctx;
    }
};

// Checks which flags and associated info each provider accepts, and what a new context holds.
TEST_F(TransportTest, ProvidersAndTheirFlags)
{
    // The values are read as bits: 3 is 1|2, 6 is 2|4, 9 is 1|8 and 12 is 4|8, all refused pairs,
    // and 16 is a bit outside the four in use. The next loop shows that 5 (1|4) and 10 (2|8) are
    // the pairs that may be joined.
    for (uint32_t flags : {3u, 6u, 9u, 12u, 16u}) {
        TnTransportHttpsInfo info{nullptr, flags, 0};
        TnTransportCtx* ctx = nullptr;
        EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, &info, &ctx), TN_ERROR_INVALID_ASSOCIATED_INFO)
            << flags;
        // A refused creation must leave the caller's pointer null, so there is nothing to destroy.
        EXPECT_EQ(ctx, nullptr);
    }
    for (uint32_t flags : {0u, 1u, 2u, 4u, 5u, 8u, 10u}) {
        TnTransportCtx* ctx = Https(flags);
        ASSERT_NE(ctx, nullptr);
        // Compare the 2 expected of a delegated context below: the two kinds share no capability
        // bit.
        EXPECT_EQ(ctx->capabilities, 5u);
        EXPECT_EQ(static_cast<TarnHttpsProvider*>(ctx->providerData)->asyncFlags, flags);
        EXPECT_EQ(TarnTransportHttpFunction(ctx), &mDoHTTP);
        TnDestroyTransportCtx(&ctx);
    }
    TnTransportCtx* ctx = nullptr;
    EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, nullptr, &ctx), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The two providers have opposite rules: HTTPS needs an info structure, while the delegated
    // one takes none and refuses a pointer to anything.
    int notNull = 1;
    EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplDelegatedWinINet, &notNull, &ctx),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnCreateTransportCtx(lib, nullptr, nullptr, &ctx), TN_ERROR_NO_IMPL);

    ctx = Delegated();
    EXPECT_EQ(ctx->capabilities, 2u);
    EXPECT_EQ(ctx->timeout, 10000u);
    const char* version = nullptr;
    ASSERT_EQ(TnGetTransportParam(ctx, TnTransportParamComponentVersion, &version), 0);
    EXPECT_STREQ(version, "VIREZ/2.4.1.0");
    TnDestroyTransportCtx(&ctx);
    // Destroying goes through the caller's pointer and sets it to null.
    EXPECT_EQ(ctx, nullptr);
}

// Sets and reads each parameter on a context that supports it, then tries it on the other kind. A
// refused set and a refused get have different statuses.
TEST_F(TransportTest, ParamsAndCapabilities)
{
    TnTransportCtx* https = Https();
    TnTransportCtx* delegated = Delegated();

    uint32_t timeout = 2500;
    ASSERT_EQ(TnSetTransportParam(https, TnTransportParamTimeout, &timeout), 0);
    const uint32_t* gotTimeout = nullptr;
    ASSERT_EQ(TnGetTransportParam(https, TnTransportParamTimeout, &gotTimeout), 0);
    EXPECT_EQ(*gotTimeout, 2500u);
    EXPECT_EQ(TnSetTransportParam(https, TnTransportParamTimeout, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);

    TnTransportUserPass pass{"user", "secret"};
    ASSERT_EQ(TnSetTransportParam(https, TnTransportParamUserPass, &pass), 0);
    // The get hands out a pointer into the context, not a copy. That is why the checks after later
    // sets read gotPass again without another get, and why it must not be used once the context is
    // destroyed.
    const TnTransportUserPass* gotPass = nullptr;
    ASSERT_EQ(TnGetTransportParam(https, TnTransportParamUserPass, &gotPass), 0);
    EXPECT_STREQ(gotPass->userName, "user");
    EXPECT_STREQ(gotPass->password, "secret");
    // A pair made from what was read (the same user with a new password, or the held pair itself)
    // is copied before the held texts go.
    TnTransportUserPass newPassword{gotPass->userName, "changed"};
    ASSERT_EQ(TnSetTransportParam(https, TnTransportParamUserPass, &newPassword), 0);
    EXPECT_STREQ(gotPass->userName, "user");
    EXPECT_STREQ(gotPass->password, "changed");
    ASSERT_EQ(TnSetTransportParam(https, TnTransportParamUserPass, const_cast<TnTransportUserPass*>(gotPass)), 0);
    EXPECT_STREQ(gotPass->userName, "user");
    EXPECT_STREQ(gotPass->password, "changed");
    ASSERT_EQ(TnSetTransportParam(https, TnTransportParamUserPass, nullptr), 0);  // clears both
    // Clearing empties the two texts but the held pair itself stays readable.
    EXPECT_EQ(gotPass->userName, nullptr);
    EXPECT_EQ(gotPass->password, nullptr);
    EXPECT_EQ(TnSetTransportParam(delegated, TnTransportParamUserPass, &pass), TN_ERROR_INVALID_SET);
    EXPECT_EQ(TnGetTransportParam(delegated, TnTransportParamUserPass, &gotPass), TN_ERROR_INVALID_GET);

    const unsigned char secret[] = {1, 2, 3};
    TnDelegatedSecretInfo info{"d.test#1", "*", secret, 3};
    EXPECT_EQ(TnSetTransportParam(https, TnTransportParamDelegatedSecret, &info), TN_ERROR_INVALID_SET);
    EXPECT_EQ(TnSetTransportParam(delegated, TnTransportParamDelegatedSecret, &info), 0);
    // A length of 0 is refused even though the secret pointer is valid.
    TnDelegatedSecretInfo noSecret{"d.test#1", "*", secret, 0};
    EXPECT_EQ(TnSetTransportParam(delegated, TnTransportParamDelegatedSecret, &noSecret),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
    // Delegated secrets can be set but not read back, even on the context that holds them. The
    // type of gotPass does not matter, since the get has to fail.
    EXPECT_EQ(TnGetTransportParam(delegated, TnTransportParamDelegatedSecret, &gotPass), TN_ERROR_INVALID_GET);

    ASSERT_EQ(TnSetTransportParam(https, TnTransportParamComponentVersion, (void*)"other/1"), 0);
    const char* version = nullptr;
    TnGetTransportParam(https, TnTransportParamComponentVersion, &version);
    EXPECT_STREQ(version, "other/1");

    // Calls the Param function directly, without the set or get wrapper, to reach its answer for
    // an operation it does not know.
    EXPECT_EQ(TnTransportParamTimeout(https, &timeout, 354), TN_ERROR_INVALID_TYPE);
    // A library context passed off as a transport context must be recognised and refused.
    EXPECT_EQ(TnSetTransportParam(reinterpret_cast<TnTransportCtx*>(lib), TnTransportParamTimeout, &timeout),
              TN_ERROR_INVALID_TRANSPORT_CTX);
    TnDestroyTransportCtx(&https);
    TnDestroyTransportCtx(&delegated);
}

// Follows one trace from off to on, through two additions and a clear, using a single pointer
// fetched at the start.
TEST_F(TransportTest, DownloadTrace)
{
    TnTransportCtx* ctx = Https();
    const TnDownloadTrace* trace = nullptr;
    // The trace can be fetched before it is switched on, and this pointer stays current: entries
    // added and cleared later show through it.
    ASSERT_EQ(TnGetTransportParam(ctx, TnTransportParamDownloadTrace, &trace), 0);
    EXPECT_EQ(ctx->traceAdd, nullptr);  // off until asked for
    ASSERT_EQ(TnSetTransportParam(ctx, TnTransportParamDownloadTrace, nullptr), 0);
    // Switching on a second time is an error, but it must not switch off the trace already
    // running.
    EXPECT_EQ(TnSetTransportParam(ctx, TnTransportParamDownloadTrace, nullptr), TN_ERROR_INVALID_TRANSPORT_CTX);
    ASSERT_NE(ctx->traceAdd, nullptr);  // still on
    ASSERT_EQ(
        ctx->traceAdd(ctx, TN_DOWNLOAD_DISTRICT_PARAMETERS, "https://p/params/d.pem", "d", "d#1", nullptr, 200, 0), 0);
    // The two request flags are stored joined, which gives the 6 checked below. The missing
    // qualified name must stay null and not become an empty text.
    ASSERT_EQ(ctx->traceAdd(ctx, TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_CERTIFICATE, "https://k/", "d", nullptr, nullptr,
                            404, TN_ERROR_DOWNLOAD_FAILURE),
              0);
    ASSERT_EQ(trace->count, 2u);
    EXPECT_STREQ(trace->entries[0].url, "https://p/params/d.pem");
    EXPECT_STREQ(trace->entries[0].qualifiedName, "d#1");
    EXPECT_EQ(trace->entries[1].requestFlags, 6u);
    EXPECT_EQ(trace->entries[1].qualifiedName, nullptr);
    EXPECT_EQ(trace->entries[1].httpStatus, 404);
    // Clearing drops the entries but leaves tracing on, so the addition further down still works.
    ASSERT_EQ(TnSetTransportParam(ctx, TnTransportParamDownloadTraceClear, nullptr), 0);
    EXPECT_EQ(trace->count, 0u);
    EXPECT_EQ(TnGetTransportParam(ctx, TnTransportParamDownloadTraceClear, &trace), TN_ERROR_INVALID_GET);
    ASSERT_EQ(ctx->traceAdd(ctx, TN_DOWNLOAD_POLICY, "https://x/", nullptr, nullptr, nullptr, 200, 0), 0);
    TnDestroyTransportCtx(&ctx);  // frees the entry left behind
}

// One context serves every thread of a process: additions, clears and takes from several threads at
// once each see the trace whole. Nothing is freed twice, and what one thread takes no other takes.
TEST_F(TransportTest, DownloadTraceSharedByThreads)
{
    TnTransportCtx* ctx = Https();
    ASSERT_EQ(TnSetTransportParam(ctx, TnTransportParamDownloadTrace, nullptr), 0);
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    std::mutex mutex;
    // A multiset keeps repeats, so an entry handed to two threads shows up as a count of 2. A
    // plain set would hide it.
    std::multiset<std::string> taken;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string url = "https://k/" + std::to_string(t) + "/" + std::to_string(i);
                EXPECT_EQ(ctx->traceAdd(ctx, TN_DOWNLOAD_PRIVATE_KEY, url.c_str(), "d", "d#1", nullptr, 200, 0), 0);
                // Rounds 2, 5, 8 and so on clear the trace instead of taking it: 133 of each
                // thread's 400 rounds, leaving 267 takes.
                if (i % 3 == 2) {
                    EXPECT_EQ(TnSetTransportParam(ctx, TnTransportParamDownloadTraceClear, nullptr), 0);
                    continue;
                }
                TnDownloadTrace mine{0, nullptr};
                // Taking moves the entries out of the context into this thread's own structure.
                // The mutex therefore guards only the shared set, and the URLs are copied into it
                // before the entries are freed.
                ASSERT_EQ(TarnTakeDownloadTrace(ctx, &mine), 0);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    for (uint32_t e = 0; e < mine.count; ++e) taken.insert(mine.entries[e].url);
                }
                TarnFreeDownloadTrace(lib, &mine);
                EXPECT_EQ(mine.entries, nullptr);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Clears discard entries from any thread, so no exact number can be expected. Zero is
    // impossible, though: each thread clears last in round 398, then adds and takes in round 399,
    // so an entry added after the final clear must reach some thread.
    EXPECT_GT(taken.size(), 0u);
    for (const std::string& url : taken) EXPECT_EQ(taken.count(url), 1u) << url;
    TnDownloadTrace rest{0, nullptr};
    // Empties whatever is left, so the count read below must be 0.
    ASSERT_EQ(TarnTakeDownloadTrace(ctx, &rest), 0);
    TarnFreeDownloadTrace(lib, &rest);
    const TnDownloadTrace* trace = nullptr;
    ASSERT_EQ(TnGetTransportParam(ctx, TnTransportParamDownloadTrace, &trace), 0);
    EXPECT_EQ(trace->count, 0u);
    TnDestroyTransportCtx(&ctx);
}

// Registers secrets under district names and address patterns, then looks them up by qualified
// name and address.
TEST_F(TransportTest, DelegatedSecretsMatchTheirPatterns)
{
    TnTransportCtx* ctx = Delegated();
    struct Reg {
        const char* district;
        const char* pattern;
        const char* secret;
    } regs[] = {
        {"Star.TEST#3", "*", "star"},
        {"dom.test#1", "*@Example.COM", "domain"},
        {"dom.test#1", "alice@other.com", "exact"},
        {"plain.test", nullptr, "plain"},
    };
    // Seven rounds over four rows register the first three twice, so a repeated district and
    // pattern must be accepted too.
    for (int i = 0; i < 7; ++i) {  // past the first five entries the table grows
        const Reg& r = regs[i % 4];
        TnDelegatedSecretInfo info{r.district, r.pattern, reinterpret_cast<const unsigned char*>(r.secret),
                                   uint32_t(std::strlen(r.secret))};
        ASSERT_EQ(TnSetTransportParam(ctx, TnTransportParamDelegatedSecret, &info), 0);
    }
    struct Case {
        const char* qualified;
        const char* address;
        int status;
        const char* secret;
    } cases[] = {
        {"star.test#3", "anyone@anywhere", 0, "star"},
        {"star.test#9", "anyone@anywhere", 0, "star"},  // fallback on the name before "#"
        {"dom.test#1", "bob@example.com", 0, "domain"},
        {"dom.test#1", "bob@mail.example.com", TN_ERROR_NO_DISTRICT_SECRET, nullptr},  // not a sub-domain
        {"dom.test#1", "alice@other.com", 0, "exact"},
        {"dom.test#1", "alice@other.co", TN_ERROR_NO_DISTRICT_SECRET, nullptr},
        {"dom.test#2", "bob@example.com", 0, "domain"},
        {"dom.tes#1", "bob@example.com", TN_ERROR_NO_DISTRICT_SECRET, nullptr},  // no prefix matches
        {"nohash", "bob@example.com", TN_ERROR_NO_DISTRICT_SECRET, nullptr},
        {"plain.test#4", "x@y.test", TN_ERROR_NO_DISTRICT_SECRET, nullptr},  // a null pattern is the empty one
    };
    for (const Case& c : cases) {
        unsigned char* secret = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(
            TarnGetDistrictSecretAlloc(ctx, c.qualified, c.address, uint32_t(std::strlen(c.address)), &secret, &length),
            c.status)
            << c.qualified << " " << c.address;
        if (c.secret) {
            ASSERT_NE(secret, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(secret), length), c.secret);
            // A zero byte follows the secret and is not counted in length, so the buffer can also
            // be read as a C string.
            EXPECT_EQ(secret[length], 0);
        }
        // The look-up returns an allocated copy that the caller must free. This also runs for the
        // rows that found nothing.
        TnFree(lib, &secret);
    }
    TnDestroyTransportCtx(&ctx);
}

// Secrets go into a delegated transport while downloads on other threads look them up: a look-up
// never reads the table while it grows and moves.
TEST_F(TransportTest, DelegatedSecretsAreLookedUpWhileOthersAreAdded)
{
    TnTransportCtx* ctx = Delegated();
    const unsigned char known[] = {'k', 'e', 'y'};
    TnDelegatedSecretInfo first{"known.test#1", "*", known, 3};
    // Registered before any thread starts, so each look-up has to succeed; a miss can only come
    // from the table changing underneath it.
    ASSERT_EQ(TnSetTransportParam(ctx, TnTransportParamDelegatedSecret, &first), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Thread and round give each registration its own district, such as
                // "w1-42.test#1". The table grows by 600 entries while the others read it.
                const std::string district = "w" + std::to_string(t) + "-" + std::to_string(i) + ".test#1";
                TnDelegatedSecretInfo info{district.c_str(), "*", known, 3};
                EXPECT_EQ(TnSetTransportParam(ctx, TnTransportParamDelegatedSecret, &info), 0);
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                unsigned char* secret = nullptr;
                uint32_t length = 0;
                EXPECT_EQ(TarnGetDistrictSecretAlloc(ctx, "known.test#1", "a@b.test", 8, &secret, &length), 0);
                ASSERT_NE(secret, nullptr);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(secret), length), "key");
                TnFree(lib, &secret);
            }
        });
    }
    // Joining comes first because the threads use the context until they end.
    for (std::thread& thread : threads) thread.join();
    TnDestroyTransportCtx(&ctx);
}

// The mapping takes a number and needs no library context, so this is a plain TEST without the
// fixture.
TEST(TransportErrorMapping, InternetErrorsMapToStatuses)
{
    // Many platform errors share one status, and rows with the same status stand together. 0 must
    // stay 0, so success passes through unchanged, and 1223 is mapped although it lies outside the
    // 12000 range of the others.
    struct {
        uint32_t error;
        int status;
    } cases[] = {
        {0, 0},
        {12002, TN_ERROR_TIMEOUT},
        {12005, TN_ERROR_URL},
        {12006, TN_ERROR_URL},
        {12007, TN_ERROR_URL},
        {12023, TN_ERROR_NETWORK_CONNECT},
        {12029, TN_ERROR_NETWORK_CONNECT},
        {12030, TN_ERROR_NETWORK_CONNECT},
        {12031, TN_ERROR_NETWORK_CONNECT},
        {12037, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {12038, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {12045, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {12157, TN_ERROR_DISTRICT_NOT_VERIFIED},
        {1223, TN_ERROR_UNKNOWN_DISTRICT},
        {12017, TN_ERROR_UNKNOWN_DISTRICT},
        {12152, TN_ERROR_UNKNOWN_DISTRICT},
    };
    // All rows share this one check, so the error number is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(TarnMapInternetError(c.error), c.status) << c.error;
}

}  // namespace
