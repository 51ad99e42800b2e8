// The console browser's fetch against loopback HTTPS servers: what a refused certificate, a
// refused redirect, an answer too long and a server that stops answering are told as.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "../../../platform/inet/tests/loopback_suite.h"
#include "web.h"

namespace {

using inettest::TlsTestServer;

// Runs each fetch against a local TLS server. The timeout setting lives in the process
// environment, so TearDown removes it before it can reach the next test.
class BrowserFetch : public inettest::LoopbackSuite<> {
protected:
    void TearDown() override
    {
        unsetenv("KR_BROWSER_TIMEOUT_MS");
        LoopbackSuite::TearDown();
    }
    // The page's body, or "refused: <why>".
    static std::string Outcome(const std::string& url)
    {
        std::string why;
        // The empty form makes this a GET.
        auto answer = krbrowser::Fetch(url, {}, &why);
        return answer ? answer->body : "refused: " + why;
    }
};

TEST_F(BrowserFetch, EachFaultIsNamed)
{
    TlsTestServer good(*good_, TlsTestServer::Mode::Normal);
    TlsTestServer expired(*expired_, TlsTestServer::Mode::Normal);
    // The first two cases differ only in `trusted`, so the refusal in the second can come only
    // from the missing authority. The `told` texts are parts of what FailureText and Fetch write;
    // rewording those means changing them here.
    struct Case {
        const char* what;
        int port;
        const char* url;
        bool trusted;
        const char* told;  // the body, or a part of the reason
    } cases[] = {
        {"a good page", good.port(), "https://district.test/ok", true, "hello"},
        {"an untrusted certificate", good.port(), "https://district.test/ok", false, "is not trusted"},
        {"another name", good.port(), "https://other.test/ok", true, "issued for another name"},
        {"an expired certificate", expired.port(), "https://district.test/ok", true, "has expired"},
        {"a redirect to plain HTTP", good.port(), "https://district.test/to-http", true, "which was refused"},
        {"an answer too long", good.port(), "https://district.test/large", true, "longer than a page"},
        {"an answer cut short", good.port(), "https://district.test/cut", true, "ended before the whole answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouteTo(c.port);
        // Set or removed for every case, so no case inherits the trust of the one before.
        if (c.trusted)
            setenv("KR_INET_EXTRA_CA", authority_->caFile().c_str(), 1);
        else
            unsetenv("KR_INET_EXTRA_CA");
        // The second Outcome runs only when the check fails, and fetches again for the message.
        EXPECT_NE(Outcome(c.url).find(c.told), std::string::npos) << Outcome(c.url);
    }
}

TEST_F(BrowserFetch, AServerThatStopsAnsweringEndsAtTheDeadline)
{
    TlsTestServer mute(*good_, TlsTestServer::Mode::Mute);
    RouteTo(mute.port());
    // Fetch uses this value for its request timeouts and its overall deadline; either one ends in
    // the same text.
    setenv("KR_BROWSER_TIMEOUT_MS", "400", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Outcome("https://district.test/ok"), "refused: the server did not answer in time");
    // Far above the 400 ms asked for, to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
