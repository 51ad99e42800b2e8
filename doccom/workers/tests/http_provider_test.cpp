// The HTTP provider over real HTTPS: the local district and its forced answers, a loopback server
// that records what arrives, one that never answers and a port where nobody listens.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "district_provider_fixture.h"
#include "doccom/KrThreadCancel.h"
#include "doccom/KrWorker.h"
#include "doccom/WinInetHttpProvider.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrServerFault.h"
#include "pluginlib/ToskIdentity.h"
#include "server.h"
#include "tn/status.h"
#include "util.h"

namespace {

using inettest::TlsTestServer;
using Provider = ToskTransport::HttpProvider;
using Request = ToskTransport::HttpProviderRequest;

HWND const kWindow = reinterpret_cast<HWND>(0x10010);

Request Make(const std::string& method, const std::string& url, const std::string& body = {})
{
    Request r;
    r.method = method;
    r.url = url;
    r.body = body;
    r.timeoutMs = 5000;
    return r;
}

// The name of the provider exception the request ends with, "200:<body>" for an answer.
std::string Outcome(HWND window, Request request)
{
    try {
        auto answer = WinInetHttpProvider(window).Request(std::move(request));
        return std::to_string(answer.status) + ":" + answer.body;
    } catch (const Provider::GeneralException&) {
        return "General";
    } catch (const Provider::BadURLException&) {
        return "BadURL";
    } catch (const Provider::NoException&) {
        return "No";
    } catch (const Provider::FailedAuthException&) {
        return "FailedAuth";
    } catch (const Provider::BadConnectionException&) {
        return "BadConnection";
    } catch (const Provider::UnverifiedServerException&) {
        return "UnverifiedServer";
    } catch (const Provider::TimeoutException&) {
        return "Timeout";
    } catch (const Provider::AnswerTooLargeException&) {
        return "TooLarge";
    } catch (const Provider::UnexpectedException&) {
        return "Unexpected";
    }
}

struct Prompt {
    static inline int asked = 0;
    static inline std::string password;  // empty: cancel
    static bool Answer(HWND, const std::string&, const std::string&, bool, std::string* user, std::string* pw)
    {
        ++asked;
        if (password.empty()) return false;
        *user = "sam@sign.test";
        *pw = password;
        return true;
    }
};

class HttpProviderTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        Prompt::asked = 0;
        Prompt::password.clear();
        platform::SetInetCredentialPrompt(&Prompt::Answer);
    }
    void TearDown() override
    {
        platform::SetInetCredentialPrompt(nullptr);
        SetThreadCancelCheck({});
        SetPolicyAnswer("none");
        ProviderTest::TearDown();
    }
    static void SetPolicyAnswer(const std::string& answer)
    {
        krdistrict::District* d = Server().Find("open.test");
        Server().UpdateDistrict(
            *d, [&](krdistrict::DistrictSettings& s) { s.policyAnswer = *krdistrict::ParseAnswer(answer); });
    }
    // The browser sign-in address of the sign.test user, which answers 200 only with his
    // credentials and needs its query to answer at all.
    std::string SignInUrl()
    {
        const std::string encoding = ToyIdentity(kSignUser, time(nullptr), "sign.test#1")->Encoding();
        return "https://keys.sign.test/v1/auth?id=" +
               krdistrict::Base64UrlEncode(krdistrict::Bytes(encoding.begin(), encoding.end()));
    }
};

TEST_F(HttpProviderTest, PostCarriesTheFormHeaderOnlyWithABodyAndTheQueryReachesTheServer)
{
    TlsTestServer server(*good_, TlsTestServer::Mode::Normal);
    RouteLoopback(server.port());
    EXPECT_EQ(Outcome(nullptr, Make("POST", "https://district.test/echo", "a=1&b=2")), "200:a=1&b=2");
    EXPECT_EQ(Outcome(nullptr, Make("POST", "https://district.test/echo")), "200:");
    EXPECT_EQ(Outcome(nullptr, Make("GET", "https://district.test/echo")), "200:");
    EXPECT_EQ(Outcome(nullptr, Make("GET", "https://district.test/ok?x=1&y=two#frag")), "General");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].contentType, "");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].contentType, "");
    EXPECT_EQ(seen[3].path, "/ok?x=1&y=two");
}

TEST_F(HttpProviderTest, OnlyHttpsGoesOutAndOnTheAddressesOwnPort)
{
    TlsTestServer server(*good_, TlsTestServer::Mode::Normal);
    // Only port 8443 leads to the server: an address on 8443 must be connected there.
    RouteLoopback(server.port(), false);
    EXPECT_EQ(Outcome(nullptr, Make("GET", "https://district.test:8443/ok")), "200:hello");
    // Nothing of a plain-HTTP address is sent, on whatever port.
    EXPECT_EQ(Outcome(nullptr, Make("POST", "http://district.test:8443/echo", "password=x")), "BadURL");
    EXPECT_EQ(Outcome(nullptr, Make("POST", "http://district.test/echo", "password=x")), "BadURL");
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(HttpProviderTest, DistrictAnswersAndFailures)
{
    const std::string policy = "https://keys.open.test/v1/policy";
    EXPECT_EQ(Outcome(nullptr, Make("GET", policy)).rfind("200:<", 0), 0u);
    EXPECT_EQ(Outcome(nullptr, Make("POST", policy, "x=1")).rfind("200:<", 0), 0u);
    SetPolicyAnswer("broken:empty");
    EXPECT_EQ(Outcome(nullptr, Make("GET", policy)), "200:");
    SetPolicyAnswer("http:500");
    for (HWND window : {HWND(nullptr), kWindow}) {
        EXPECT_EQ(Outcome(window, Make("GET", policy)), "General");
        EXPECT_EQ(Outcome(window, Make("GET", "https://keys.open.test/nowhere")), "General");
    }
    EXPECT_EQ(Prompt::asked, 0);
}

TEST_F(HttpProviderTest, AuthenticationDemands)
{
    const std::string url = SignInUrl();
    // No window: nobody can be asked.
    EXPECT_EQ(Outcome(nullptr, Make("GET", url)), "FailedAuth");
    EXPECT_EQ(Prompt::asked, 0);
    // The prompt cancelled.
    EXPECT_EQ(Outcome(kWindow, Make("GET", url)), "No");
    EXPECT_EQ(Prompt::asked, 1);
    Requests();
    // Credentials entered: a new request is sent with them.
    Prompt::password = kSignPassword;
    EXPECT_EQ(Outcome(kWindow, Make("GET", url)).rfind("200:<", 0), 0u);
    EXPECT_EQ(Prompt::asked, 2);
    const std::vector<std::string> sent = Requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), "GET keys.sign.test/v1/auth 401");
    EXPECT_EQ(sent.back(), "GET keys.sign.test/v1/auth 200");
    // Credentials given with the request need no prompt.
    Prompt::asked = 0;
    Request given = Make("GET", url);
    given.userName = kSignUser;
    given.password = kSignPassword;
    EXPECT_EQ(Outcome(kWindow, given).rfind("200:<", 0), 0u);
    EXPECT_EQ(Prompt::asked, 0);
    // Wrong credentials every time: ten retries, then the demand counts as refused.
    Prompt::password = "wrong";
    EXPECT_EQ(Outcome(kWindow, Make("GET", url)), "FailedAuth");
    EXPECT_EQ(Prompt::asked, WinInetHttpProvider::kMaxForcedRetries);
}

TEST_F(HttpProviderTest, ACancelBeforeTheCallSendsNothing)
{
    SetThreadCancelCheck([] { return true; });
    EXPECT_EQ(Outcome(kWindow, Make("GET", "https://keys.open.test/v1/policy")), "No");
    EXPECT_TRUE(Requests().empty());
}

// An answer is bounded: by what its kind can hold, by a deadline for the whole body, and by the
// person's Cancel; what was refused is noted for the box that tells of the failure.
TEST_F(HttpProviderTest, AnAnswerTooLongIsRefusedAsItArrives)
{
    const std::string policy = "https://keys.open.test/v1/policy";
    SetPolicyAnswer("broken:padded");
    KrClearServerFault();
    EXPECT_EQ(Outcome(nullptr, Make("GET", policy)), "TooLarge");
    EXPECT_NE(KrTakeServerFault().find("is longer than any answer it may send"), std::string::npos);
    // The district's own policy fits.
    SetPolicyAnswer("none");
    EXPECT_EQ(Outcome(nullptr, Make("GET", policy)).rfind("200:<", 0), 0u);
}

TEST_F(HttpProviderTest, AnAnswerThatNeverEndsEndsAtTheDeadline)
{
    SetPolicyAnswer("broken:endless");
    Request endless = Make("GET", "https://keys.open.test/v1/policy");
    endless.timeoutMs = 1500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Outcome(nullptr, endless), "Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(KrTakeServerFault().find("did not finish its answer in time"), std::string::npos);
}

TEST_F(HttpProviderTest, CancelEndsAnAnswerThatNeverEnds)
{
    SetPolicyAnswer("broken:endless");
    const auto start = std::chrono::steady_clock::now();
    SetThreadCancelCheck([start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500); });
    Request endless = Make("GET", "https://keys.open.test/v1/policy");
    endless.timeoutMs = 60000;
    EXPECT_EQ(Outcome(kWindow, endless), "No");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// A worker's cancel ends a wait for a server that says nothing at all, at once.
TEST_F(HttpProviderTest, AWorkersCancelEndsAWaitForASilentServer)
{
    TlsTestServer mute(*good_, TlsTestServer::Mode::Mute);
    RouteLoopback(mute.port());
    KrWorker<std::string, std::exception> worker([](HWND) {
        Request quiet = Make("GET", "https://district.test/ok");
        quiet.timeoutMs = 60000;
        return Outcome(kWindow, quiet);
    });
    worker.Start(kWindow);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cancelled = std::chrono::steady_clock::now();
    worker.CancelAndJoin();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
    EXPECT_TRUE(worker.WasCancelled());
}

TEST_F(HttpProviderTest, NetworkFailuresKeepTheirOwnExceptions)
{
    TlsTestServer silent(*good_, TlsTestServer::Mode::Silent);
    RouteLoopback(silent.port());
    Request quiet = Make("GET", "https://district.test/ok");
    quiet.timeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Outcome(kWindow, quiet), "Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    RouteLoopback(ClosedPort());
    EXPECT_EQ(Outcome(kWindow, Make("GET", "https://district.test/ok")), "BadConnection");

    // The district's certificate without its authority trusted: refused, never offered, and named.
    setenv("KR_INET_EXTRA_CA", authority_->caFile().c_str(), 1);
    EXPECT_EQ(Outcome(kWindow, Make("GET", "https://keys.open.test/v1/policy")), "UnverifiedServer");
    EXPECT_EQ(Prompt::asked, 0);
    EXPECT_NE(KrTakeServerFault().find("The certificate of keys.open.test is not trusted"), std::string::npos);
    // An expired certificate, and one of another name, are each named.
    TlsTestServer expired(*expired_, TlsTestServer::Mode::Normal);
    RouteLoopback(expired.port());
    EXPECT_EQ(Outcome(kWindow, Make("GET", "https://district.test/ok")), "UnverifiedServer");
    EXPECT_NE(KrTakeServerFault().find("has expired"), std::string::npos);
    TlsTestServer good(*good_, TlsTestServer::Mode::Normal);
    setenv("KR_INET_CONNECT_TO", ("other.test:443=127.0.0.1:" + std::to_string(good.port())).c_str(), 1);
    EXPECT_EQ(Outcome(kWindow, Make("GET", "https://other.test/ok")), "UnverifiedServer");
    EXPECT_NE(KrTakeServerFault().find("was issued for another name"), std::string::npos);
}

TEST_F(HttpProviderTest, HostsAndPathsBeyondTheCanonicalBufferAreRefused)
{
    const std::string label(60, 'a');
    std::string host;
    while (host.size() <= 512) host += label + ".";
    host += "test";
    EXPECT_EQ(Outcome(nullptr, Make("GET", "https://" + host + "/")), "BadURL");
    EXPECT_EQ(Outcome(nullptr, Make("GET", "https://keys.open.test/" + std::string(600, 'p'))), "BadURL");
    EXPECT_EQ(Outcome(nullptr, Make("GET", "not a url")), "BadURL");
    EXPECT_TRUE(Requests().empty());
}

}  // namespace

namespace {

// Counts the exchanges it passes on to the provider behind it.
class CountingProvider : public Provider {
public:
    explicit CountingProvider(std::shared_ptr<Provider> inner) : inner_(std::move(inner)) {}
    ToskTransport::HttpProviderResponse Request(ToskTransport::HttpProviderRequest request) override
    {
        ++count;
        return inner_->Request(std::move(request));
    }
    int count = 0;

private:
    std::shared_ptr<Provider> inner_;
};

TEST_F(HttpProviderTest, TheToolkitsKeyDownloadGoesThroughTheCallback)
{
    std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, 5000, 2);
    auto counting = std::make_shared<CountingProvider>(std::make_shared<WinInetHttpProvider>(nullptr));
    transport->SetUseAuthCallback(true);
    transport->SetHttpProvider(counting);
    std::shared_ptr<ToskIdentity> ann = lib->NewIdentity();
    ann->SetEmail("ann@open.test");
    ann->EncodeForEncryption(transport);
    EXPECT_EQ(counting->count, 1) << "the district's parameters";
    KrIdentityManagerImpl manager;
    manager.SetStored(store);
    manager.SetTransport(transport);
    manager.PrepareIdentityForDecryption(ann->Encoding());
    EXPECT_EQ(counting->count, 2) << "the key request";
    EXPECT_TRUE(store->HaveDecryptionKeyForIdentity(*ann));
    // A cancel reaches the download only through the provider: it ends as a refusal.
    std::shared_ptr<ToskIdentity> bob = lib->NewIdentity();
    bob->SetEmail("bob@open.test");
    bob->EncodeForEncryption(transport);
    SetThreadCancelCheck([] { return true; });
    EXPECT_EQ(StatusOf([&] { manager.PrepareIdentityForDecryption(bob->Encoding()); }), TN_ERROR_AUTHORIZATION_DENIED);
}

// The district's downloads come only from the host asked for: a redirect is followed on that host
// and refused, before anything is asked elsewhere, when it leads to another one, even one of the
// same district.
class ProviderRedirectTest : public HttpProviderTest {
protected:
    void TearDown() override
    {
        RedirectTo("");
        RedirectTo("", "sign.test");
        HttpProviderTest::TearDown();
    }
    static void RedirectTo(const std::string& host, const std::string& domain = "open.test")
    {
        Server().UpdateDistrict(*Server().Find(domain), [&](krdistrict::DistrictSettings& s) { s.redirectTo = host; });
    }
    // The hosts the district answered since the last call.
    static std::vector<std::string> Hosts()
    {
        std::vector<std::string> hosts;
        for (const std::string& line : Requests()) hosts.push_back(line.substr(0, line.find('/')));
        return hosts;
    }
};

TEST_F(ProviderRedirectTest, ParametersAreNeverTakenFromAnotherHost)
{
    std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, 5000, 2);
    transport->SetUseAuthCallback(true);
    transport->SetHttpProvider(std::make_shared<WinInetHttpProvider>(nullptr));
    Requests();
    // The key server holds the same parameters, but they are trusted only from the parameter server.
    RedirectTo("keys.open.test");
    std::shared_ptr<ToskIdentity> ann = lib->NewIdentity();
    ann->SetEmail("ann@open.test");
    EXPECT_NE(StatusOf([&] { ann->EncodeForEncryption(transport); }), 0);
    EXPECT_EQ(store->FindCurrentDistrictNameForDomain(u"open.test"), u"");
    const std::vector<std::string> hosts = Hosts();
    ASSERT_FALSE(hosts.empty());
    for (const std::string& host : hosts) EXPECT_EQ(host, "GET params.open.test") << "nothing asked elsewhere";

    // Another district's parameter server, redirecting to itself: followed, and stored. (A district
    // that failed is not asked again at once.)
    RedirectTo("params.sign.test", "sign.test");
    std::shared_ptr<ToskIdentity> sam = lib->NewIdentity();
    sam->SetEmail(kSignUser);
    EXPECT_EQ(StatusOf([&] { sam->EncodeForEncryption(transport); }), 0);
    EXPECT_NE(store->FindCurrentDistrictNameForDomain(u"sign.test"), u"");
    EXPECT_EQ(Hosts(), (std::vector<std::string>{"GET params.sign.test", "GET params.sign.test"}));
}

TEST_F(ProviderRedirectTest, APolicyIsTakenOnlyFromTheKeyServerAskedFor)
{
    const std::string policy = "https://keys.open.test/v1/policy?x=1";
    Requests();
    RedirectTo("params.open.test");
    for (HWND window : {HWND(nullptr), kWindow}) {
        EXPECT_EQ(Outcome(window, Make("GET", policy)), "General");
        EXPECT_EQ(Outcome(window, Make("POST", policy, "a=1")), "General");
        // The refusal is told, not only logged.
        EXPECT_NE(KrTakeServerFault().find("keys.open.test sent the request elsewhere"), std::string::npos);
    }
    for (const std::string& host : Hosts())
        EXPECT_EQ(host, (host[0] == 'G' ? "GET" : "POST") + std::string(" keys.open.test"));

    // On the same host the redirect is followed, a POST staying a POST.
    RedirectTo("keys.open.test");
    EXPECT_EQ(Outcome(nullptr, Make("GET", policy)).rfind("200:<", 0), 0u);
    EXPECT_EQ(Outcome(nullptr, Make("POST", policy, "a=1")).rfind("200:<", 0), 0u);
    EXPECT_EQ(Requests(), (std::vector<std::string>{
                              "GET keys.open.test/v1/policy 307", "GET keys.open.test/moved/v1/policy 200",
                              "POST keys.open.test/v1/policy 307", "POST keys.open.test/moved/v1/policy 200"}));
    EXPECT_EQ(Prompt::asked, 0);
}

}  // namespace
