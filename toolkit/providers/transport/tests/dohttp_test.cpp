// The HTTPS exchange against a loopback server with its own authority: statuses and bodies pass
// through, every failure maps to its status within the time-out, certificates are never
// overridden, and a transfer that breaks off is a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "loopback_suite.h"
#include "providers/transport/transctx.h"
#include "tn/memory.h"
#include "tn/transport.h"

namespace {

using inettest::TlsTestServer;
using Mode = inettest::TlsTestServer::Mode;

class DoHttpTest : public inettest::LoopbackSuite<FrameTest> {
protected:
    void SetUp() override
    {
        LoopbackSuite::SetUp();
        TnTransportHttpsInfo info{nullptr, 0, 0};
        ASSERT_EQ(TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, &info, &transport), 0);
    }
    void TearDown() override
    {
        TnDestroyTransportCtx(&transport);
        LoopbackSuite::TearDown();
    }

    struct Result {
        int status = -1;
        int32_t http = -1;
        bool hasBody = false;
        std::string body;
    };

    // kind 1 without a transport context: GET; with one: POST without body; kind 16: POST of body.
    Result Call(const std::string& url, bool post = false, const char* body = nullptr, uint32_t timeout = 5000)
    {
        TnHttpKeyServerRequest keyRequest{nullptr, body};
        TnHttpRequest request{body ? TN_HTTP_REQUEST_KEY_SERVER : TN_HTTP_REQUEST_FETCH,
                              body ? static_cast<void*>(&keyRequest) : static_cast<void*>(lib),
                              post || body ? transport : nullptr};
        Result r;
        char* response = nullptr;
        r.status = mDoHTTP(&request, &response, &r.http, url.c_str(), 0, 0, timeout, nullptr);
        if (response) {
            r.hasBody = true;
            r.body = response;
            TnFree(lib, &response);
        }
        return r;
    }

    TnTransportCtx* transport = nullptr;
};

// An answer longer than its kind can hold is refused as it arrives: a fetched text beyond
// TN_HTTP_MAX_FETCH_ANSWER, a key server's answer beyond TN_HTTP_MAX_KEY_SERVER_ANSWER.
TEST_F(DoHttpTest, AnAnswerLongerThanItsKindIsRefused)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    static_assert(TlsTestServer::kLargeSize > TN_HTTP_MAX_FETCH_ANSWER);
    Result r = Call("https://district.test/large");
    EXPECT_EQ(r.status, TN_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_FALSE(r.hasBody);
    const std::string echoed(TN_HTTP_MAX_KEY_SERVER_ANSWER + 1, 'k');
    r = Call("https://district.test/echo", true, echoed.c_str());
    EXPECT_EQ(r.status, TN_ERROR_INVALID_INPUT_LENGTH);
    const std::string fits(TN_HTTP_MAX_KEY_SERVER_ANSWER, 'k');
    r = Call("https://district.test/echo", true, fits.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body.size(), fits.size());
}

TEST_F(DoHttpTest, StatusesAndBodiesPassThrough)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());

    Result r = Call("https://district.test/ok");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.body, "hello");

    r = Call("https://district.test/missing");
    EXPECT_EQ(r.status, 0);  // the caller judges the HTTP status
    EXPECT_EQ(r.http, 404);
    EXPECT_EQ(r.body, "not here");

    // A policy download names the transport context: a POST without body, answered empty.
    r = Call("https://district.test/echo", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.http, 200);
    EXPECT_TRUE(r.hasBody);  // a single NUL
    EXPECT_EQ(r.body, "");

    r = Call("https://district.test/echo", false, "request=%3Cxml%2F%3E&x=1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "request=%3Cxml%2F%3E&x=1");

    // A port the URL names is the port connected to; an http URL goes over HTTPS to 443.
    r = Call("https://district.test:8443/ok");
    EXPECT_EQ(r.body, "hello");
    r = Call("http://district.test/ok");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "hello");

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[3].method, "POST");
    EXPECT_EQ(seen[3].contentType, "application/x-www-form-urlencoded");
}

TEST_F(DoHttpTest, RedirectsAreFollowedOnlyOnTheHostAskedFor)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    // A relative Location, then an absolute path.
    Result r = Call("https://district.test/redirect/relative");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.body, "hello");
    // A 307 sends the same request again, body and all; a 303 fetches with a GET.
    r = Call("https://district.test/redirect/307", false, "a=1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "a=1");
    r = Call("https://district.test/redirect/303", false, "a=1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.body, "");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[2].path, "/ok");
    EXPECT_EQ(seen[4].method, "POST");
    EXPECT_EQ(seen[4].body, "a=1");
    EXPECT_EQ(seen[6].method, "GET");
    EXPECT_EQ(seen[6].body, "");

    // Another host, another port, plain HTTP and an eleventh hop are refused, with no body.
    for (const char* path : {"/redirect/other", "/redirect/port", "/to-http", "/redirect/loop"}) {
        SCOPED_TRACE(path);
        r = Call(std::string("https://district.test") + path);
        EXPECT_EQ(r.status, TN_ERROR_UNKNOWN_DISTRICT);
        EXPECT_FALSE(r.hasBody);
    }
    seen = server.seen();
    ASSERT_EQ(seen.size(), 7u + 1 + 1 + 1 + 11);
    for (size_t i = 7; i < seen.size(); ++i) EXPECT_NE(seen[i].path, "/ok");
}

TEST_F(DoHttpTest, CredentialsOfTheContextGoWithPosts)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    Result r = Call("https://district.test/auth", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.http, 401);
    TnTransportUserPass pass{"user", "secret"};
    ASSERT_EQ(TnSetTransportParam(transport, TnTransportParamUserPass, &pass), 0);
    r = Call("https://district.test/auth", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.body, "welcome");
}

TEST_F(DoHttpTest, CertificateProblemsAreNeverOverridden)
{
    TlsTestServer server(*good_, Mode::Normal);
    TlsTestServer expiredServer(*expired_, Mode::Normal);
    struct Case {
        const char* name;
        int port;
        const char* url;
        bool trusted;
    } cases[] = {
        {"wrong host", server.port(), "https://other.test/ok", true},
        {"untrusted authority", server.port(), "https://district.test/ok", false},
        {"expired", expiredServer.port(), "https://district.test/ok", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouteTo(c.port);
        if (c.trusted) {
            setenv("KR_INET_EXTRA_CA", authority_->caFile().c_str(), 1);
        } else {
            unsetenv("KR_INET_EXTRA_CA");
        }
        TnHttpRequest request{TN_HTTP_REQUEST_FETCH, lib, nullptr};
        char* response = nullptr;
        int32_t http = -1;
        // Even a caller that allows dialogs gets no override.
        EXPECT_EQ(mDoHTTP(&request, &response, &http, c.url, 1, 0, 5000, nullptr), TN_ERROR_DISTRICT_NOT_VERIFIED);
        EXPECT_EQ(response, nullptr);
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(DoHttpTest, NetworkFailuresEndWithinTheTimeOut)
{
    TlsTestServer silent(*good_, Mode::Silent);
    TlsTestServer mute(*good_, Mode::Mute);
    TlsTestServer normal(*good_, Mode::Normal);
    int closedPort;
    {
        TlsTestServer gone(*good_, Mode::Normal);
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        int port;
        const char* path;
        int status;
    } cases[] = {
        {"no handshake", silent.port(), "/ok", TN_ERROR_TIMEOUT},
        {"no answer", mute.port(), "/ok", TN_ERROR_TIMEOUT},
        {"nobody listening", closedPort, "/ok", TN_ERROR_NETWORK_CONNECT},
        {"body cut short", normal.port(), "/cut", TN_ERROR_NETWORK_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouteTo(c.port);
        const auto start = std::chrono::steady_clock::now();
        Result r = Call(std::string("https://district.test") + c.path, false, nullptr, 800);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.hasBody);
        // Send and read are each bounded by the time-out.
        EXPECT_LT(took, std::chrono::milliseconds(2 * 800 + 1500));
    }
    auto trail = Trail();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail[0].function, "mDoHTTP");
}

TEST_F(DoHttpTest, BadArguments)
{
    TnHttpRequest request{TN_HTTP_REQUEST_FETCH, lib, nullptr};
    char* response = nullptr;
    int32_t http = 0;
    EXPECT_EQ(mDoHTTP(nullptr, &response, &http, "https://x/", 0, 0, 100, nullptr), TN_ERROR_NULL_ARG);
    EXPECT_EQ(mDoHTTP(&request, &response, &http, "not a url", 0, 0, 100, nullptr), TN_ERROR_URL);
    TnHttpRequest noLib{TN_HTTP_REQUEST_FETCH, nullptr, nullptr};
    EXPECT_EQ(mDoHTTP(&noLib, &response, &http, "https://x/", 0, 0, 100, nullptr), TN_ERROR_INVALID_ASSOCIATED_INFO);
}

}  // namespace
