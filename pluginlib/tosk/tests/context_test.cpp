/*
 * Checks the objects a ToskLib hands out, its transports, error context, policies and certificate
 * verifier, against the toolkit handles beneath them. Each test builds its own library, acts
 * through a wrapper or straight on its handle, and reads the result back from the other side or
 * from the captured log. Tests that compare log lines call StartLogging before the library is
 * made, and empty the capture just before the step they examine, so that set-up lines do not mix
 * with the expected ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/api/error.h"
#include "platform/logging.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "providers/transport/transctx.h"
#include "tn/status.h"
#include "tosk_fixture.h"

namespace {

using tosktest::ToskTest;

class ToskContextTest : public ToskTest {};

TEST_F(ToskContextTest, TransportTimeoutDefaultsAndCustomValues)
{
    StartLogging();
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    platform::logging::TakeCaptured();
    struct Case {
        uint32_t custom;
        uint32_t used;
        std::vector<std::string> lines;
    };
    // A custom timeout of 0 means none was given: 5000 is used and the line about a custom value
    // is missing. With 30000 that line appears and the same number reaches the toolkit.
    const Case cases[] = {
        {0,
         5000,
         {"4:Constructor: Entering...", "5:Constructor: Setting download trace ...",
          "5:Constructor: Setting transportTimout to = 5000"}},
        {30000,
         30000,
         {"4:Constructor: Entering...", "5:Constructor: Setting download trace ...",
          "5:Constructor: Custom timeout passed in = 30000", "5:Constructor: Setting transportTimout to = 30000"}},
    };
    for (const Case& c : cases) {
        std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, c.custom, 5);
        // The parameter comes back as a pointer to the value, so it is read while the transport is
        // still alive.
        const uint32_t* timeout = nullptr;
        ASSERT_EQ(TnGetTransportParam(transport->Handle(), TnTransportParamTimeout, &timeout), 0);
        EXPECT_EQ(*timeout, c.used);
        const char* component = nullptr;
        ASSERT_EQ(TnGetTransportParam(transport->Handle(), TnTransportParamComponentVersion, &component), 0);
        EXPECT_STREQ(component, "test-client");
        // The whole list is compared in each round, so the second round also depends on Lines
        // leaving nothing of the first behind.
        EXPECT_EQ(Lines("KrPluginLib.ToskTransport"), c.lines);
    }
}

TEST_F(ToskContextTest, DownloadTraceDumpShowsEachDownloadOnce)
{
    StartLogging();
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, 0, 5);
    // With no download recorded yet, the accessors give an empty string and a null element instead
    // of failing.
    EXPECT_EQ(transport->LastDownloadUrl(), "");
    EXPECT_EQ(transport->LastDownloadElement(), nullptr);

    std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
    // Given in mixed case on purpose: the dump is expected to show the address in lower case.
    identity->SetEmail("Alice@Example.test");
    // Two flags in one element give two "Download" lines. Domain, district and identity are null
    // here, and the dump leaves their lines out instead of printing them empty.
    ASSERT_EQ(TarnAddDownloadTrace(transport->Handle(), TN_DOWNLOAD_DISTRICT_PARAMETERS | TN_DOWNLOAD_POLICY,
                                   "https://params.example.test/params", nullptr, nullptr, nullptr, 200, 0),
              0);
    // The second element has every field, and a failure: the dump prints the status as a number,
    // 566, after the HTTP code 401.
    ASSERT_EQ(TarnAddDownloadTrace(transport->Handle(), TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_CERTIFICATE,
                                   "https://keys.example.test/keys", "example.test", "example.test#3",
                                   identity->Handle(), 401, TN_ERROR_AUTHORIZATION_DENIED),
              0);
    EXPECT_EQ(transport->LastDownloadUrl(), "https://keys.example.test/keys");
    platform::logging::TakeCaptured();
    transport->DumpDownloadTrace();
    EXPECT_EQ(Lines("KrPluginLib.ToskTransport"),
              (std::vector<std::string>{
                  "5:[DownloadTrace] (total elements 2):", "5:  DownloadTrace Element #0:", "5:    Download Params",
                  "5:    Download Policy", "5:    URL: https://params.example.test/params", "5:    responseCode: 200",
                  "5:    errorCode: 0", "5:  DownloadTrace Element #1:", "5:    Download ZUV Private Key",
                  "5:    Download Cert", "5:    URL: https://keys.example.test/keys", "5:    Domain: example.test",
                  "5:    District: example.test#3", "5:    CommonName: alice@example.test", "5:    responseCode: 401",
                  "5:    errorCode: 566"}));
    // The trace is empty now: a second dump writes nothing, and an empty trace stays silent.
    transport->DumpDownloadTrace();
    EXPECT_TRUE(Lines("KrPluginLib.ToskTransport").empty());
    // The dump has cleared the elements as well, so there is no last download any more.
    EXPECT_EQ(transport->LastDownloadUrl(), "");
}

// The library's own transport is shared by every thread of the process: each thread that reached
// a key server through it dumps it, while others still add to it. Every download is written once,
// none is lost between a dump's reading and its clearing, and no entry is freed twice.
TEST_F(ToskContextTest, ThreadsSharingATransportDumpEachDownloadOnce)
{
    StartLogging();
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, 0, 5);
    platform::logging::TakeCaptured();
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run. The rest is captured by reference and outlives the threads, which are
        // joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each URL is unique to its thread and round, so a lost or repeated entry can be
                // told from the log.
                const std::string url = "https://keys.example.test/" + std::to_string(t) + "/" + std::to_string(i);
                TarnAddDownloadTrace(transport->Handle(), TN_DOWNLOAD_PRIVATE_KEY, url.c_str(), "example.test",
                                     "example.test#1", nullptr, 200, 0);
                // A thread may well write entries of other threads here, or find its own already
                // written, so only the total over all dumps can be checked.
                transport->DumpDownloadTrace();
            }
        });
    }
    // The log is read only after the last thread has ended, when no dump can still be under way.
    for (std::thread& thread : threads) thread.join();
    std::map<std::string, int> written;
    // The prefix with its level mark is 11 characters long, so the URL starts at offset 11.
    for (const std::string& line : Lines("KrPluginLib.ToskTransport"))
        if (line.rfind("5:    URL: ", 0) == 0) ++written[line.substr(11)];
    // 6 threads with 300 rounds give 1800 different URLs: a smaller map means a lost entry, and a
    // count above 1 below means one written twice.
    EXPECT_EQ(written.size(), size_t(kThreads * kRounds));
    for (const auto& [url, times] : written) EXPECT_EQ(times, 1) << url;
}

TEST_F(ToskContextTest, ErrorStackLinesWithEveryFieldAndWithNone)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    TarnLogErrorFromContext(lib->LibCtx(), nullptr, TN_ERROR_INVALID_INPUT, 0, TN_LOG_ORIGIN | TN_LOG_NO_NAME, nullptr,
                            "Inner", 0, nullptr);
    TarnLogErrorFromContext(lib->LibCtx(), nullptr, TN_ERROR_INVALID_INPUT, 0, 0, "ibe/some/module", "Outer", 42,
                            "what went wrong");
    // The caller's list already has an entry, to show that ErrorStack appends to it and clears
    // nothing.
    std::list<std::list<std::string>> stack{{"kept"}};
    lib->Error()->ErrorStack(stack);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack.front(), std::list<std::string>{"kept"});
    EXPECT_EQ(stack.back(), (std::list<std::string>{
                                "[Unknown Error.] Inner - No Description. : Unknown File Name(*).",
                                "[TN_ERROR_INVALID_INPUT] Outer - what went wrong : ibe/some/module(42).",
                            }));
    // Statuses that callers expect are not recorded at all.
    EXPECT_EQ(lib->Error()->Excluded(), (std::vector<int32_t>{22, 538, 577, 579, 580}));
    TarnLogErrorFromContext(lib->LibCtx(), nullptr, TN_ERROR_CHOOSE_RECIPIENT, 0, TN_LOG_ORIGIN, "m", "Choose", 1,
                            nullptr);
    // Reading the stack earlier did not empty it: a new list again gets one entry with the two
    // records Inner and Outer, and Choose is not among them.
    std::list<std::list<std::string>> again;
    lib->Error()->ErrorStack(again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front().size(), 2u);
}

TEST_F(ToskContextTest, PolicyBrandAndLocale)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    // A getter that finds nothing returns false and must leave the caller's string as it was, so
    // one variable with a known value serves both lookups.
    std::string text = "caller's";
    std::shared_ptr<ToskPolicy> plain = lib->NewPolicy("<clientPolicy version=\"2\"/>");
    EXPECT_FALSE(plain->GetBrandNameFromPolicy(text));
    EXPECT_FALSE(plain->GetBrandLocaleFromPolicy(text));
    EXPECT_EQ(text, "caller's");
    std::shared_ptr<ToskPolicy> branded =
        lib->NewPolicy("<clientPolicy version=\"2\"><brand>Acme</brand><locale>de-DE</locale></clientPolicy>");
    EXPECT_TRUE(branded->GetBrandNameFromPolicy(text));
    EXPECT_EQ(text, "Acme");
    EXPECT_TRUE(branded->GetBrandLocaleFromPolicy(text));
    EXPECT_EQ(text, "de-DE");
}

TEST_F(ToskContextTest, CertVerifyAndInstalledContexts)
{
    std::shared_ptr<ToskLib> lib = SetUpLibrary();
    std::shared_ptr<ToskCertVerify> verify = lib->NewCertVerify();
    ASSERT_NE(verify, nullptr);
    lib->AddContext(verify);
    // The library context must hold the verifier's own handle, so the pointers are compared.
    void* installed = nullptr;
    EXPECT_EQ(TnGetLibCtxParam(lib->LibCtx(), TnLibCtxParamCertVerifyCtx, &installed), 0);
    EXPECT_EQ(installed, verify->Handle());
    // A second context of the same kind is refused by the library context.
    try {
        lib->AddContext(lib->NewCertVerify());
        // Reached only if the second context was accepted. The code in the handler is only
        // required to be nonzero, so the test does not depend on which status refuses it.
        FAIL() << "no exception";
    } catch (const ToskException& e) {
        EXPECT_NE(e.Code(), 0);
    }
}

}  // namespace
