// Requests against a real TLS server on loopback, made the way the callers make them: connect to
// port 443 with the secure flag, send, query the status, read the body.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_suite.h"
#include "platform/inet.h"

namespace {

using inettest::TlsTestServer;
using Mode = TlsTestServer::Mode;

// Ends the life of one handle with the scope. Tests declare session, connection and request in
// that order, so destruction in reverse order closes the request before the connection it came
// from. A null handle, as from a failed open, is skipped. Don't copy one: both copies would close
// the same handle.
struct Closer {
    HINTERNET h;
    ~Closer()
    {
        if (h) InternetCloseHandle(h);
    }
};

// What Run saw. After a failed send the body stays empty, so a test reads sent and error first.
struct Result {
    bool sent = false;
    DWORD error = 0;   // last error of the send
    DWORD status = 0;  // 0 when the status query answers none
    std::string body;
};

// Input for Run. The defaults make a complete GET that the server answers with 200, so a test sets
// just the fields it is about.
struct Call {
    std::string host = "district.test";
    std::string path = "/ok";
    std::string verb = "GET";
    std::string body;
    std::string headers;
    DWORD flags = INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION;
    DWORD connectTimeout = 5000;
    DWORD receiveTimeout = 5000;
};

class InetTest : public inettest::LoopbackSuite<> {
protected:
    // The credential prompt is set through a free function and outlives the test object. Without
    // the reset, a prompt set by one test would still answer in the tests after it.
    void TearDown() override
    {
        platform::SetInetCredentialPrompt(nullptr);
        LoopbackSuite::TearDown();
    }

    // Makes one whole exchange on fresh handles: open, connect, set time-outs, send, query the
    // status, drain the body. It returns a value, so it has to use EXPECT: the ASSERT macros work
    // only in functions returning void.
    static Result Run(const Call& c)
    {
        Result r;
        Closer session{InternetOpenA("test agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
        EXPECT_NE(session.h, nullptr);
        // The port is 443 here whatever port the test server got. RouteTo, called by the test
        // beforehand, is what leads the connection to that server.
        Closer conn{InternetConnectA(session.h, c.host.c_str(), 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
        EXPECT_NE(conn.h, nullptr);
        Closer req{HttpOpenRequestA(conn.h, c.verb.c_str(), c.path.c_str(), nullptr, nullptr, nullptr, c.flags, 0)};
        EXPECT_NE(req.h, nullptr);
        DWORD t = c.connectTimeout;
        EXPECT_TRUE(InternetSetOptionA(req.h, INTERNET_OPTION_CONNECT_TIMEOUT, &t, sizeof t));
        t = c.receiveTimeout;
        EXPECT_TRUE(InternetSetOptionA(req.h, INTERNET_OPTION_RECEIVE_TIMEOUT, &t, sizeof t));
        // Empty headers or an empty body go in as null with length 0, the form a caller with
        // nothing to send uses.
        r.sent = HttpSendRequestA(req.h, c.headers.empty() ? nullptr : c.headers.c_str(),
                                  static_cast<DWORD>(c.headers.size()), c.body.empty() ? nullptr : (void*)c.body.data(),
                                  static_cast<DWORD>(c.body.size()));
        // Read straight after the send, because the status query below may replace the last error.
        r.error = r.sent ? 0 : GetLastError();
        DWORD size = sizeof r.status;
        // Runs after a failed send too: the query is expected to succeed then as well and give 0.
        EXPECT_TRUE(HttpQueryInfoA(req.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &r.status, &size, nullptr));
        if (!r.sent) return r;
        // The outer loop asks how much is ready and the inner one takes it in pieces of at most
        // 512 bytes: 1200 ready bytes arrive as 512, 512 and 176. Zero available marks the end of
        // the body. If the query fails, avail keeps its 0 and the loop ends as well.
        for (;;) {
            DWORD avail = 0;
            EXPECT_TRUE(InternetQueryDataAvailable(req.h, &avail, 0, 0));
            if (avail == 0) break;
            while (avail > 0) {
                char chunk[512];
                DWORD got = 0;
                EXPECT_TRUE(InternetReadFile(req.h, chunk, std::min<DWORD>(avail, sizeof chunk), &got));
                // Leaves only the inner loop; the outer one then asks again and decides whether
                // the body has ended.
                if (got == 0) break;
                r.body.append(chunk, got);
                avail -= got;
            }
        }
        return r;
    }
};

TEST_F(InetTest, ExchangesWithServerOfTheExtraAuthority)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());

    Result get = Run({});
    ASSERT_TRUE(get.sent) << get.error;
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, "hello");

    Call post;
    post.verb = "POST";
    post.path = "/echo";
    post.body = "request=%3Cxml%3E&x=1";
    post.headers = "Content-Type: application/x-www-form-urlencoded";
    Result echoed = Run(post);
    ASSERT_TRUE(echoed.sent) << echoed.error;
    // The echo must match byte for byte, so the percent escapes in the form body have to travel
    // unchanged.
    EXPECT_EQ(echoed.body, post.body);

    // A POST without body and a GET carry no content type that the caller did not ask for.
    Call bare;
    bare.verb = "POST";
    bare.path = "/echo";
    EXPECT_TRUE(Run(bare).sent);
    // One entry per request in order of arrival: the GET, the form POST, the bare POST.
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].contentType, "");
    EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].contentType, "");
}

// PRECONFIG is the open type that follows the configured proxy. The other tests open with DIRECT,
// which would pass here whatever the proxy setting was. The proxy named is a dead port, so the
// send succeeds only if it goes around it.
TEST_F(InetTest, StoodInServersAreReachedWithoutTheProxy)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    setenv("https_proxy", "http://127.0.0.1:9", 1);  // nothing listens there
    Closer session{InternetOpenA("a", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)};
    Closer conn{InternetConnectA(session.h, "district.test", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    Closer req{HttpOpenRequestA(conn.h, "GET", "/ok", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
    // An EXPECT, so that a failure still reaches the unsetenv below and the dead proxy doesn't
    // leak into later tests.
    EXPECT_TRUE(HttpSendRequestA(req.h, nullptr, 0, nullptr, 0)) << GetLastError();
    unsetenv("https_proxy");
}

TEST_F(InetTest, StatusAndLargeBodyPassThrough)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());

    Call missing;
    missing.path = "/missing";
    Result r = Run(missing);
    // A 404 is an answer like any other: the send succeeds, and the status and body tell the
    // story.
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "not here");

    Call large;
    large.path = "/large";
    r = Run(large);
    ASSERT_TRUE(r.sent);
    ASSERT_EQ(r.body.size(), TlsTestServer::kLargeSize);
    for (size_t i = 0; i < r.body.size(); ++i) {
        // Stops at the first wrong byte and names its position, where comparing whole strings
        // would print megabytes.
        if (r.body[i] != TlsTestServer::LargeByte(i)) FAIL() << "byte " << i << " differs";
    }

    // A read fills the whole buffer unless the body ends first.
    Closer session{InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    Closer conn{InternetConnectA(session.h, "district.test", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    Closer req{HttpOpenRequestA(conn.h, "GET", "/large", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
    ASSERT_TRUE(HttpSendRequestA(req.h, nullptr, 0, nullptr, 0));
    // 1 MiB, far more than one network read is likely to deliver, so a full buffer shows that the
    // call keeps collecting.
    std::vector<char> chunk(1 << 20);
    std::vector<DWORD> sizes;
    for (;;) {
        DWORD got = 0;
        ASSERT_TRUE(InternetReadFile(req.h, chunk.data(), static_cast<DWORD>(chunk.size()), &got));
        sizes.push_back(got);
        if (got == 0) break;
    }
    // Three full buffers and a rest of 17 make 3 * 1048576 + 17 = 3145745 bytes. The closing 0 is
    // a successful read that reports the end.
    EXPECT_EQ(sizes, (std::vector<DWORD>{1u << 20, 1u << 20, 1u << 20, 17, 0}));
}

TEST_F(InetTest, CertificateProblemsFailWithTheirCodes)
{
    TlsTestServer server(*good_, Mode::Normal);
    // A second server because each one presents a single certificate; the cases choose between
    // them by port.
    TlsTestServer expiredServer(*expired_, Mode::Normal);
    struct Case {
        const char* name;
        int port;
        const char* host;
        bool extraCa;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"authority not trusted", server.port(), "district.test", false, 0, ERROR_INTERNET_INVALID_CA},
        {"name does not match", server.port(), "other.test", true, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"expired", expiredServer.port(), "district.test", true, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        // Flags asking to ignore certificate problems have no effect.
        {"ignore flags refused", server.port(), "other.test", true,
         INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID,
         ERROR_INTERNET_SEC_CERT_CN_INVALID},
        // The trusted authorities are shared between requests, but only while their sources stay.
        {"authority no longer trusted", server.port(), "district.test", false, 0, ERROR_INTERNET_INVALID_CA},
    };
    // The order of the cases counts. The last one repeats the first after cases that did trust the
    // extra authority, so it fails if a trust store built for those is still in use.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouteTo(c.port);
        if (c.extraCa)
            setenv("KR_INET_EXTRA_CA", authority_->caFile().c_str(), 1);
        else
            unsetenv("KR_INET_EXTRA_CA");
        Call call;
        call.host = c.host;
        // Added to the default flags, so the secure flag stays set in every case.
        call.flags |= c.flags;
        Result r = Run(call);
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, 0u);  // no answer: the status reads as 0
    }
    // The refusal has to come during the handshake: neither server may have seen a request, not
    // even one whose answer was then dropped.
    EXPECT_TRUE(server.seen().empty());
    EXPECT_TRUE(expiredServer.seen().empty());
}

// Works on a request that is never sent, so no server is needed: the option is refused when it is
// set, not at the send.
TEST_F(InetTest, CertificateChecksCannotBeSwitchedOff)
{
    Closer session{InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    Closer conn{InternetConnectA(session.h, "district.test", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    Closer req{HttpOpenRequestA(conn.h, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    EXPECT_FALSE(InternetSetOptionA(req.h, INTERNET_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_OPTION_NOT_SETTABLE));
    // Certificate problems are never offered to a person.
    EXPECT_EQ(InternetErrorDlg(nullptr, req.h, ERROR_INTERNET_INVALID_CA, FLAGS_ERROR_UI_FILTER_FOR_ERRORS, nullptr),
              static_cast<DWORD>(ERROR_CANCELLED));
}

TEST_F(InetTest, NetworkFailuresMapToTheirCodesWithinTheTimeOut)
{
    TlsTestServer silent(*good_, Mode::Silent);
    TlsTestServer mute(*good_, Mode::Mute);
    // Taken from a server that is gone by the end of the block, which gives a port that was just
    // free to use and now has no listener.
    int closedPort;
    {
        TlsTestServer gone(*good_, Mode::Normal);
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        int port;
        DWORD error;
    } cases[] = {
        {"no TLS handshake", silent.port(), ERROR_INTERNET_TIMEOUT},
        {"no answer after handshake", mute.port(), ERROR_INTERNET_TIMEOUT},
        {"nobody listening", closedPort, ERROR_INTERNET_CANNOT_CONNECT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouteTo(c.port);
        Call call;
        // Both limits are short because the silent and the mute server each hold the call until
        // its time-out runs out.
        call.connectTimeout = 700;
        call.receiveTimeout = 700;
        // A steady clock, so that a change of the system time can't distort the measured span.
        auto start = std::chrono::steady_clock::now();
        Result r = Run(call);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, 0u);
        // Bounded by the time-out, not by the server: a hang would show as minutes here.
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

TEST_F(InetTest, ClosingTheHandleEndsABlockedSend)
{
    TlsTestServer mute(*good_, Mode::Mute);
    RouteTo(mute.port());
    Closer session{InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    Closer conn{InternetConnectA(session.h, "district.test", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    // A plain handle and no Closer, since the thread below closes it and a second close would hit
    // a handle already gone.
    HINTERNET req = HttpOpenRequestA(conn.h, "GET", "/ok", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0);
    DWORD never = 0;  // no time-out: only the close can end the send
    InternetSetOptionA(req, INTERNET_OPTION_RECEIVE_TIMEOUT, &never, sizeof never);
    std::thread closer([req] {
        // Gives the main thread time to get into the send and block there; closing earlier would
        // test a different case.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        InternetCloseHandle(req);
    });
    // Must not be an ASSERT: returning before the join would destroy a running std::thread, which
    // terminates the whole process.
    EXPECT_FALSE(HttpSendRequestA(req, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED));
    // After the join the close has surely finished, so the query below meets a closed handle and
    // not one still being closed.
    closer.join();
    DWORD status = 0, size = sizeof status;
    EXPECT_FALSE(HttpQueryInfoA(req, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(InetTest, CredentialsFromOptionsOrThePrompt)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    Closer session{InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    Closer conn{InternetConnectA(session.h, "district.test", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    // Returns 0 when the query fails, which matches none of the statuses expected below.
    auto status = [](HINTERNET r) {
        DWORD s = 0, size = sizeof s;
        HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &s, &size, nullptr);
        return s;
    };
    const DWORD flags =
        FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
    {
        // No credentials and nobody to ask: the 401 stands and the "dialog" is cancelled.
        Closer req{HttpOpenRequestA(conn.h, "GET", "/auth", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
        // The send succeeds although access is denied; the 401 shows only in the status.
        ASSERT_TRUE(HttpSendRequestA(req.h, nullptr, 0, nullptr, 0));
        EXPECT_EQ(status(req.h), 401u);
        EXPECT_EQ(InternetErrorDlg(nullptr, req.h, 0, flags, nullptr), static_cast<DWORD>(ERROR_CANCELLED));
    }
    {
        Closer req{HttpOpenRequestA(conn.h, "GET", "/auth", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
        std::string user = "user", pw = "secret";
        // The lengths include the terminating zero: 5 for the name and 7 for the password.
        ASSERT_TRUE(
            InternetSetOptionA(req.h, INTERNET_OPTION_USERNAME, user.data(), static_cast<DWORD>(user.size() + 1)));
        ASSERT_TRUE(InternetSetOptionA(req.h, INTERNET_OPTION_PASSWORD, pw.data(), static_cast<DWORD>(pw.size() + 1)));
        ASSERT_TRUE(HttpSendRequestA(req.h, nullptr, 0, nullptr, 0));
        EXPECT_EQ(status(req.h), 200u);
    }
    // A made-up value, not a real window; the prompt below ignores its window argument.
    HWND window = reinterpret_cast<HWND>(0x10010);
    // Static, so the lambda can write to it without a capture.
    static std::string askedRealm;
    platform::SetInetCredentialPrompt(
        [](HWND, const std::string&, const std::string& realm, bool proxy, std::string* user, std::string* password) {
            askedRealm = realm;
            if (proxy) return false;
            *user = "user";
            *password = "secret";
            return true;
        });
    {
        Closer req{HttpOpenRequestA(conn.h, "GET", "/auth", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
        ASSERT_TRUE(HttpSendRequestA(req.h, nullptr, 0, nullptr, 0));
        // Still 401, although the block before got 200 on this connection: credentials set as
        // options stay with their own request.
        ASSERT_EQ(status(req.h), 401u);
        EXPECT_EQ(InternetErrorDlg(nullptr, req.h, 0, flags, nullptr),
                  static_cast<DWORD>(ERROR_CANCELLED));  // no window
        // Still empty, so without a window the prompt was not even called.
        EXPECT_EQ(askedRealm, "");
        EXPECT_EQ(InternetErrorDlg(window, req.h, 0, flags, nullptr), static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY));
        EXPECT_EQ(askedRealm, "district");
    }
    // As after a forced retry: a new request on the same connection carries what was entered.
    Closer req{HttpOpenRequestA(conn.h, "GET", "/auth", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};
    ASSERT_TRUE(HttpSendRequestA(req.h, nullptr, 0, nullptr, 0));
    EXPECT_EQ(status(req.h), 200u);
}

TEST_F(InetTest, RedirectFromHttpsToHttpIsRefused)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    Call call;
    call.path = "/to-http";
    Result r = Run(call);
    // The send counts as failed although the server did answer, because the redirect would leave
    // TLS.
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR));
}

TEST_F(InetTest, HeadersAndHandleMisuse)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    Closer session{InternetOpenW(u"a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    Closer conn{InternetConnectW(session.h, u"district.test", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    Closer req{HttpOpenRequestW(conn.h, u"GET", u"/echo", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0)};

    DWORD n = 0, size = sizeof n;
    EXPECT_FALSE(InternetReadFile(req.h, &n, 4, &size));  // nothing sent yet
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    // A valid handle of the wrong kind: a connection where a request is needed.
    EXPECT_FALSE(HttpSendRequestW(conn.h, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    // A length of -1 means the text runs to its terminating zero. The refused header leaves the
    // request usable, as the same handle is sent below.
    EXPECT_FALSE(HttpSendRequestW(req.h, u"no colon here", static_cast<DWORD>(-1), nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_INVALID_HEADER));

    std::string body = "abc";
    ASSERT_TRUE(HttpSendRequestW(req.h, u"Content-Type: text/x-test\r\n", static_cast<DWORD>(-1), body.data(), 3));
    char16_t text[64];
    // Sizes are in bytes, not characters, in the wide calls too: 128 here.
    size = sizeof text;
    ASSERT_TRUE(HttpQueryInfoW(req.h, HTTP_QUERY_CONTENT_TYPE, text, &size, nullptr));
    EXPECT_EQ(std::u16string(text), u"text/plain");
    // On success the size leaves out the terminator: "text/plain" has 10 characters, so 20 bytes.
    EXPECT_EQ(size, 10u * sizeof(char16_t));
    // Room for one char16_t, enough for the digit "3" but not for its terminator. The failed call
    // then reports the size needed with the terminator counted: 2 characters, 4 bytes.
    size = 2;
    EXPECT_FALSE(HttpQueryInfoW(req.h, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 2u * sizeof(char16_t));
    size = sizeof n;
    ASSERT_TRUE(HttpQueryInfoW(req.h, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &size, nullptr));
    EXPECT_EQ(n, 3u);
    // The buffer serves both ways: it holds the header name going in and the value coming out.
    char custom[64] = "Connection";
    size = sizeof custom;
    ASSERT_TRUE(HttpQueryInfoA(req.h, HTTP_QUERY_CUSTOM, custom, &size, nullptr));
    EXPECT_STREQ(custom, "close");
    size = sizeof n;
    EXPECT_FALSE(HttpQueryInfoA(req.h, HTTP_QUERY_LOCATION, custom, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
    // The server got text/x-test while the query above gave text/plain, so that query read the
    // answer's header and not the request's.
    EXPECT_EQ(server.seen().at(0).contentType, "text/x-test");

    EXPECT_FALSE(InternetCloseHandle(reinterpret_cast<HINTERNET>(0x12345)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(InetTest, DownloadsToAFile)
{
    TlsTestServer server(*good_, Mode::Normal);
    RouteTo(server.port());
    // The process id keeps test runs going on at the same time out of each other's directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kr-inet-dl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::u16string target = platform::U16((dir / "policy.xml").string());

    EXPECT_EQ(URLDownloadToFileW(nullptr, u"https://district.test/ok", target.c_str(), 0, nullptr), S_OK);
    std::ifstream in(dir / "policy.xml");
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "hello");

    // Removed first, so that the check below speaks for the failed download alone.
    std::filesystem::remove(dir / "policy.xml");
    // Unlike a plain send, a download treats a 404 as failure, and the error page must not end up
    // in the target file.
    EXPECT_EQ(URLDownloadToFileW(nullptr, u"https://district.test/missing", target.c_str(), 0, nullptr),
              INET_E_DOWNLOAD_FAILURE);
    EXPECT_FALSE(std::filesystem::exists(dir / "policy.xml"));
    EXPECT_EQ(URLDownloadToFileW(nullptr, u"ftp://district.test/x", target.c_str(), 0, nullptr), E_INVALIDARG);
    std::filesystem::remove_all(dir);
}

// Needs no server and so no fixture. The variable is changed between calls in one process, so the
// answer has to follow its present value and not one remembered from the first call.
TEST(InetStateTest, OfflineSettingIsReported)
{
    DWORD flags = 0;
    // Cleared first, so a value inherited from the shell can't decide the online half.
    unsetenv("KR_INET_OFFLINE");
    EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
    EXPECT_FALSE(flags & INTERNET_CONNECTION_OFFLINE);
    EXPECT_TRUE(IsNetworkAlive(&flags));
    setenv("KR_INET_OFFLINE", "1", 1);
    EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
    EXPECT_TRUE(flags & INTERNET_CONNECTION_OFFLINE);
    EXPECT_FALSE(IsNetworkAlive(&flags));
    unsetenv("KR_INET_OFFLINE");
}

}  // namespace
