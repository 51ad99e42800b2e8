// The policy download against the local district and a bare HTTPS server: what is installed, what
// is refused, and that nothing is left behind, also by a fetch that was given up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../../platform/inet/tests/tls_test_server.h"
#include "../download_testing.h"
#include "pluginlib/KrPluginStarter.h"
#include "pluginlib/KrPolicyDownload.h"
#include "pluginlib/KrServerFault.h"
#include "starter_fixture.h"

namespace startertest {
namespace {

using inettest::TlsTestServer;

// A plain HTTP server on loopback that answers every request with one document and counts them.
class PlainHttpServer {
public:
    // Sets up the listener and reads its port back before the worker starts, so port() is valid as
    // soon as the constructor returns and a client may connect at once.
    explicit PlainHttpServer(std::string document) : document_(std::move(document))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so sin_port stays 0 and bind takes whatever port is free. getsockname below then
        // fills in the real one, and test runs side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Clients are served one after another on this single thread; the listen queue holds those
        // that arrive meanwhile.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait ends after 50 ms even without a client, so the loop gets to look at
                // stop_ again. A bare accept would block and the destructor's join would hang.
                if (poll(&p, 1, 50) <= 0) continue;
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) continue;
                std::string request;
                char buffer[1024];
                // Reads up to the blank line that ends the request head, which may come in several
                // pieces. A client that closes early ends the loop too and is still counted and
                // answered.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                // Counted before the answer is written, so a caller that has received the answer
                // also sees its request in the count.
                ++requests;
                const std::string answer =
                    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(document_.size()) + "\r\n\r\n" + document_;
                if (write(client, answer.data(), answer.size()) < 0) {}
                close(client);
            }
        });
    }
    ~PlainHttpServer()
    {
        // The order matters: the thread polls fd_ until it has seen stop_, so the descriptor may
        // be closed only after the join.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Atomic because the server thread raises it while the test thread reads it.
    std::atomic<int> requests{0};

private:
    std::string document_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Remembers the district's network settings and the temporary files before each test, and puts the
// former back and compares the latter afterwards. Tests may therefore change the environment
// freely, and a download that leaves a file behind fails the test that caused it.
class PolicyDownloadTest : public StarterTest {
protected:
    void SetUp() override
    {
        StarterTest::SetUp();
        // Both variables must be set by now: a std::string cannot be assigned from the null
        // pointer that getenv returns for a missing one.
        districtCa_ = getenv("KR_INET_EXTRA_CA");
        districtRoutes_ = getenv("KR_INET_CONNECT_TO");
        // Taken after the base SetUp, which points TMP at the test's own folder; earlier it would
        // list a different folder.
        before_ = TempFiles();
    }
    void TearDown() override
    {
        // Has to come before the base TearDown, which puts the former TMP back.
        EXPECT_EQ(TempFiles(), before_) << "temporary files left behind";
        // The environment, the waits and the district's redirect outlive the test object, so
        // whatever a test changed would carry over into the next one.
        setenv("KR_INET_EXTRA_CA", districtCa_.c_str(), 1);
        setenv("KR_INET_CONNECT_TO", districtRoutes_.c_str(), 1);
        unsetenv("KR_INET_OFFLINE");
        SetPolicyDownloadWaitsForTesting(0, 0, 0);
        RedirectTo("");
        StarterTest::TearDown();
    }
    // Lets district.test:<port> reach a bare server of the given authority, beside the district.
    void AlsoTrust(const inettest::TestAuthority& authority, int port)
    {
        // Built from the saved district values and not from the current ones, so a second call in
        // the same test replaces the first server's authority and route instead of adding to them.
        const fs::path both = root().path() / "authorities.pem";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the variable names it.
        std::ofstream(both, std::ios::binary)
            << KrBase::ReadFileToString(KrBase::WStringFromUTF8(districtCa_))
            << KrBase::ReadFileToString(KrBase::WStringFromUTF8(authority.caFile().string()));
        setenv("KR_INET_EXTRA_CA", both.c_str(), 1);
        const std::string route = "district.test:" + std::to_string(port) + "=127.0.0.1:" + std::to_string(port);
        setenv("KR_INET_CONNECT_TO", (districtRoutes_ + "," + route).c_str(), 1);
    }
    static void RedirectTo(const std::string& host)
    {
        krdistrict::Server& server = DistrictServer();
        server.UpdateDistrict(*server.Find("open.test"), [&](krdistrict::DistrictSettings& s) { s.redirectTo = host; });
    }
    bool Download()
    {
        KrPluginStarterProductionImpl starter;
        // Start needs a policy: the first one comes from the district too.
        starter.Start(nullptr, store, user);
        return starter.DownloadPolicy();
    }

    std::string districtCa_, districtRoutes_;
    std::vector<std::string> before_;
};

TEST_F(PolicyDownloadTest, AServedPolicyIsInstalledAndStamped)
{
    KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
    Serve(Policy("first"));
    KrPluginStarterProductionImpl starter;
    // Nothing is stored yet, so Start downloads without looking at any age or pause.
    starter.Start(nullptr, store, user);
    EXPECT_EQ(StoredFooter(), "first");
    // Stored times count whole seconds, so a second download right after the first could leave
    // them unchanged. Moving both back to 5 makes a new stamp visible.
    KrBase::SetUserRegistryDword(kPolicyKey, u"lastUpdated", 5);
    KrBase::SetUserRegistryDword(kPolicyKey, u"lastRequest", 5);
    Serve(Policy("second"));
    EXPECT_TRUE(starter.DownloadPolicy());
    EXPECT_EQ(StoredFooter(), "second");
    EXPECT_GT(store->PolicyUpdatedTime(), 5);
    EXPECT_GT(store->PolicyRequestTime(), 5);
}

TEST_F(PolicyDownloadTest, FailedDownloadsKeepTheStoredPolicy)
{
    KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
    PlainHttpServer plain(Policy("new"));
    // The address in the plain case names no port, so the route is for 80, the default of HTTP.
    const std::string route = "plain.test:80=127.0.0.1:" + std::to_string(plain.port());
    setenv("KR_INET_CONNECT_TO", (districtRoutes_ + "," + route).c_str(), 1);
    const struct {
        const char* name;
        const char* answer;       // the district's answer to policy requests
        std::string policy;       // what it serves otherwise
        const char16_t* address;  // the policy address
    } cases[] = {
        {"404 with a body", "http:404", Policy("new"), kAddress},
        {"200 without a body", "broken:empty", Policy("new"), kAddress},
        {"not a policy", "broken:not-xml", Policy("new"), kAddress},
        {"a policy that does not load", "none", "<clientPolicy><qlrTemplate>x</qlrTemplate>", kAddress},
        // A server that would hand out a good policy over plain HTTP: only HTTPS is fetched at all.
        {"plain http", "none", Policy("new"), u"http://plain.test/policy"},
        {"no address", "none", Policy("new"), u""},
    };
    for (const auto& c : cases) {
        // Each case starts from a working district and a stored policy. Only the first round
        // downloads it: later on the policy is less than a day old and Start leaves it alone. The
        // failing answer is set after Start, or the first round would have nothing to keep.
        Serve(Policy("stored"));
        Answer("none");
        KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
        KrPluginStarterProductionImpl starter;
        starter.Start(nullptr, store, user);
        ASSERT_EQ(StoredFooter(), "stored") << c.name;
        const int64_t updated = store->PolicyUpdatedTime();
        KrBase::SetUserRegistryDword(kPolicyKey, u"lastRequest", 5);
        Answer(c.answer);
        Serve(c.policy);
        KrBase::SetUserRegistryString(kPolicyKey, u"url", c.address);
        EXPECT_FALSE(starter.DownloadPolicy()) << c.name;
        EXPECT_EQ(StoredFooter(), "stored") << c.name;
        EXPECT_EQ(store->PolicyUpdatedTime(), updated) << c.name;
        // A request is recorded whenever there is an address to ask.
        EXPECT_EQ(store->PolicyRequestTime() != 5, *c.address != 0) << c.name;
    }
    // The server counts even a connection that sends nothing, so 0 means that it was not
    // contacted.
    EXPECT_EQ(plain.requests, 0);
}

TEST_F(PolicyDownloadTest, ARedirectIsFollowedOnlyOnThePolicyHost)
{
    KrBase::SetUserRegistryString(kPolicyKey, u"url", kAddress);
    Serve(Policy("stored"));
    KrPluginStarterProductionImpl starter;
    starter.Start(nullptr, store, user);
    ASSERT_EQ(StoredFooter(), "stored");
    const int64_t updated = store->PolicyUpdatedTime();
    // The district's parameter server would hand out the same district's policy: it is still not
    // the host the policy is trusted from.
    Serve(Policy("moved"));
    RedirectTo("params.open.test");
    EXPECT_FALSE(starter.DownloadPolicy());
    EXPECT_NE(KrTakeServerFault().find("keys.open.test sent the request elsewhere"), std::string::npos);
    EXPECT_EQ(StoredFooter(), "stored");
    EXPECT_EQ(store->PolicyUpdatedTime(), updated);
    // The served policy is the same as before, so the refusal above was due to the host alone. The
    // second call follows at once because the pause between requests is checked in
    // DownloadPolicyIfDue, not in DownloadPolicy.
    RedirectTo("keys.open.test");
    EXPECT_TRUE(starter.DownloadPolicy());
    EXPECT_EQ(StoredFooter(), "moved");
}

TEST_F(PolicyDownloadTest, RequestsThatNeverReachAServer)
{
    // Both start with values that no failed request should leave, which shows that the call resets
    // them itself.
    std::string body = "left over";
    int status = 99;
    setenv("KR_INET_OFFLINE", "1", 1);
    EXPECT_EQ(HttpsFormRequest({u"keys.open.test", 443, u"/v1/policy", "", nullptr}, body, status), -1);
    EXPECT_EQ(body, "");
    EXPECT_EQ(status, 0);
    unsetenv("KR_INET_OFFLINE");

    // An expired certificate is final: no dialog, its own code.
    inettest::TestAuthority authority;
    auto expired = authority.Issue("district.test", true);
    TlsTestServer server(*expired, TlsTestServer::Mode::Normal);
    // With its authority trusted, the date is the only thing wrong with the certificate, so the
    // code below cannot stem from an unknown issuer.
    AlsoTrust(authority, server.port());
    const INTERNET_PORT port = static_cast<INTERNET_PORT>(server.port());
    EXPECT_EQ(HttpsFormRequest({u"district.test", port, u"/ok", "", nullptr}, body, status),
              ERROR_INTERNET_SEC_CERT_DATE_INVALID);
    // Named for the box that tells the policy could not be had.
    EXPECT_NE(KrTakeServerFault().find("The certificate of district.test has expired"), std::string::npos);
    EXPECT_EQ(DownloadPolicyFile(u"https://district.test:" + KrBase::WStringFromUTF8(std::to_string(port)) + u"/ok"),
              u"");
    // Both attempts ended during the handshake, before any request was sent.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(PolicyDownloadTest, TheAddressesPortPathAndQuery)
{
    inettest::TestAuthority authority;
    auto good = authority.Issue("district.test");
    TlsTestServer server(*good, TlsTestServer::Mode::Normal);
    AlsoTrust(authority, server.port());
    const std::u16string base = u"https://district.test:" + KrBase::WStringFromUTF8(std::to_string(server.port()));
    // The query belongs to the request, the fragment does not: the server must see "/missing?x=1".
    EXPECT_EQ(DownloadPolicyFile(base + u"/missing?x=1#part"), u"");
    const std::u16string file = DownloadPolicyFile(base + u"/ok");
    ASSERT_NE(file, u"");
    EXPECT_EQ(KrBase::ReadFileToString(file), "hello");
    // The file belongs to the caller once its name is returned; left here, it would fail the check
    // in TearDown.
    DeleteFileW(file.c_str());
    const auto seen = server.seen();
    // Exactly two requests for two downloads: the refused one was not tried again. An assertion,
    // because the lines below index into the list.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/missing?x=1");
    EXPECT_EQ(seen[1].path, "/ok");

    // An answer longer than a policy can be is refused, and nothing of it is kept.
    std::string body = "left over";
    int status = 0;
    EXPECT_EQ(HttpsFormRequest({u"district.test", static_cast<INTERNET_PORT>(server.port()), u"/large", "", nullptr},
                               body, status),
              static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(body, "");
    EXPECT_NE(KrTakeServerFault().find("is longer than a policy can be"), std::string::npos);
    EXPECT_EQ(DownloadPolicyFile(base + u"/large"), u"");
}

TEST_F(PolicyDownloadTest, AServerThatNeverAnswers)
{
    // Shortened so that four requests running into their limits do not hold up the tests; TearDown
    // restores the defaults.
    SetPolicyDownloadWaitsForTesting(2000, 300, 300);
    inettest::TestAuthority authority;
    auto good = authority.Issue("district.test");
    for (auto mode : {TlsTestServer::Mode::Silent, TlsTestServer::Mode::Mute}) {
        TlsTestServer server(*good, mode);
        AlsoTrust(authority, server.port());
        std::string body;
        int status = 0;
        const INTERNET_PORT port = static_cast<INTERNET_PORT>(server.port());
        EXPECT_EQ(HttpsFormRequest({u"district.test", port, u"/ok", "", nullptr}, body, status),
                  static_cast<int>(E_FAIL));
        // Read right after the return, with no grace period, so the request itself must have
        // waited for its worker to end.
        EXPECT_EQ(PolicyDownloadWorkersForTesting(), 0);
        EXPECT_EQ(
            DownloadPolicyFile(u"https://district.test:" + KrBase::WStringFromUTF8(std::to_string(port)) + u"/ok"),
            u"");
        // No worker outlives its request: one left running would go on using the network
        // library while a process that ends takes it down.
        EXPECT_EQ(PolicyDownloadWorkersForTesting(), 0);
    }
}

}  // namespace
}  // namespace startertest
