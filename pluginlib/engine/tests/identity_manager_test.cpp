// The identity manager against the local district: enrolment through the browser sign-in, the
// mapping of key-server failures, extending an enrolment, preparing identities, the store refresh
// and an injected transport.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "baselib/KrBase.h"
#include "engine_fixture.h"
#include "platform/logging.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "providers/transport/transctx.h"
#include "server.h"
#include "silent_server.h"
#include "tn/status.h"
#include "tn/transport.h"

namespace enginetest {
namespace {

using krdistrict::SilentServer;

// A loopback port where nothing listens: a stopped server.
uint16_t ClosedPort()
{
    SilentServer gone;
    return gone.port;
}

class IdentityManagerTest : public DistrictEngineTest {
protected:
    void SetUp() override
    {
        DistrictEngineTest::SetUp();
        manager = std::make_shared<KrIdentityManagerImpl>();
        manager->SetStored(store);
        manager->SetUser(user);
    }
    void TearDown() override
    {
        manager.reset();
        DistrictEngineTest::TearDown();
    }
    // Key-server requests among the server's answers since the last call.
    static int KeyRequests()
    {
        int count = 0;
        for (const std::string& r : Requests())
            if (r.find("/v1/enroll") != std::string::npos) ++count;
        return count;
    }
    static int StatusOf(const std::function<void()>& call, ToskException* caught = nullptr)
    {
        try {
            call();
        } catch (const ToskException& e) {
            if (caught) *caught = e;
            return e.Code();
        }
        return 0;
    }

    std::shared_ptr<KrIdentityManagerImpl> manager;
};

TEST_F(IdentityManagerTest, EnrolmentThroughTheBrowserSignIn)
{
    std::u16string url = u"untouched";
    // Blanks and full stops around the address go; the key server wants a sign-in first.
    EXPECT_EQ(manager->EnrollUserEmail(u" .sam@sign.test. ", url), ENROLL_RESULT_PENDING_AUTH);
    const std::string location = KrBase::UTF8StringFromW(url);
    EXPECT_EQ(location.rfind("https://keys.sign.test/v1/auth?id=", 0), 0u) << location;
    EXPECT_EQ(user->calls, (std::vector<std::string>{"NotifyDeterminingDistrict", "NotifyRetrievingKeys"}));
    EXPECT_EQ(Sql("select count(*) from UserEnrollments"), "0");
    // The sign-in address carries the identity: the log shows it without its query.
    bool logged = false;
    for (const std::string& line : tosktest::ToskTest::Lines("KrPluginLib.KrIdentityManagerImpl")) {
        EXPECT_EQ(line.find("?id="), std::string::npos) << line;
        if (line.find("Async auth required at https://keys.sign.test/v1/auth") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);

    // The browser signs in and hands the token document over; keys and certificate arrive.
    const std::string document = SignIn(location, kSignUser, kSignPassword);
    ASSERT_NE(document.find("<kr:authToken>"), std::string::npos) << document;
    bool success = false;
    std::u16string address;
    manager->ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(document), success, address);
    EXPECT_TRUE(success);
    EXPECT_EQ(address, u"sam@sign.test");
    EXPECT_EQ(Sql("select user_email || ' ' || district_name || ' ' || has_decryptkey || has_signkey || has_signcert "
                  "from UserEnrollments, IBEDistricts, IBEIdentities where UserEnrollments.district_id = "
                  "IBEDistricts.self_id and IBEIdentities.enrollment_id = UserEnrollments.self_id"),
              "sam@sign.test sign.test#1 111");
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"sam@sign.test!sign.test#1");

    // A later enrolment does not take the default.
    EXPECT_EQ(manager->EnrollUserEmail(u"ann@open.test", url), ENROLL_RESULT_FINISHED);
    EXPECT_EQ(Sql("select count(*) from UserEnrollments"), "2");
    EXPECT_EQ(store->GetDefaultEnrollmentName(), u"sam@sign.test!sign.test#1");

    // Enrolling again stops without asking the server anything.
    Requests();
    user->calls.clear();
    EXPECT_EQ(manager->EnrollUserEmail(u"ann@open.test", url), ENROLL_RESULT_STOPPED_EXISTING_EMAIL);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(user->calls.back(), "NotifyExistingUserIdentity");

    // An address of at signs trims to nothing.
    user->calls.clear();
    url = u"untouched";
    EXPECT_EQ(manager->EnrollUserEmail(u"@@@", url), ENROLL_RESULT_STOPPED_INVALID_EMAIL);
    EXPECT_EQ(user->calls, (std::vector<std::string>{"NotifyInvalidUserIdentity"}));
    EXPECT_EQ(url, u"untouched");
    EXPECT_TRUE(Requests().empty());
}

TEST_F(IdentityManagerTest, TokenDocumentsThatChangeNothing)
{
    const std::string before = Sql("select count(*) from UserEnrollments") + Sql("select count(*) from IBEIdentities");
    for (const char16_t* document : {
             u"<kr:response><kr:header><kr:id>AAAA</kr:id></kr:header></kr:response>",
             u"<kr:response><kr:header><kr:id> </kr:id></kr:header><kr:authToken>session:x</kr:authToken>"
             u"</kr:response>",
             u"<kr:response><kr:authToken>session:x</kr:authToken><kr:id>not an identity</kr:id></kr:response>",
             u"",
         }) {
        bool success = true;
        std::u16string address = u"untouched";
        manager->ReceiveAuthTokenResponse(document, success, address);
        EXPECT_FALSE(success);
        EXPECT_EQ(address, u"untouched");
    }
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Sql("select count(*) from UserEnrollments") + Sql("select count(*) from IBEIdentities"), before);
}

TEST_F(IdentityManagerTest, KeyServerFailuresMapToResults)
{
    std::u16string url;
    // The district is found once; later cases go straight to the key server.
    Force("open.test", "304");
    EXPECT_EQ(manager->EnrollUserEmail(u"map@open.test", url), ENROLL_RESULT_AUTH_DENIED);
    Force("open.test", "-10001");
    EXPECT_EQ(manager->EnrollUserEmail(u"map@open.test", url), ENROLL_RESULT_STOPPED_NETWORK_ERROR);
    Force("open.test", "none");

    RouteKeyServer("open.test", ClosedPort());
    EXPECT_EQ(manager->EnrollUserEmail(u"map@open.test", url), ENROLL_RESULT_STOPPED_NETWORK_ERROR);
    // A key server whose name resolves nowhere (573).
    RouteKeyServer("open.test", 0);
    EXPECT_EQ(manager->EnrollUserEmail(u"map@open.test", url), ENROLL_RESULT_STOPPED_ERROR);
    {
        // A key server that never answers (590), with the shortest time-out the store allows.
        KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrCOM", u"keyDownloadTransportTimeout", 1);
        manager->SetStored(NewStore());
        SilentServer silent;
        RouteKeyServer("open.test", silent.port);
        EXPECT_EQ(manager->EnrollUserEmail(u"map@open.test", url), ENROLL_RESULT_STOPPED_ERROR);
        manager->SetStored(store);
    }
    RouteKeyServer("", 0);
    // An address whose district cannot be found (568): neither its own nor the fall-through one.
    setenv("KR_INET_CONNECT_TO",
           (Server().ConnectTo() + ",params.nowhere.invalid:443=127.0.0.1:" + std::to_string(ClosedPort()) +
            ",params.district.orvanta.com:443=127.0.0.1:" + std::to_string(ClosedPort()))
               .c_str(),
           1);
    EXPECT_EQ(manager->EnrollUserEmail(u"someone@nowhere.invalid", url), ENROLL_RESULT_STOPPED_NETWORK_ERROR);
    RouteKeyServer("", 0);
    EXPECT_EQ(Sql("select count(*) from UserEnrollments"), "0");
    EXPECT_EQ(url, u"");
    // Network errors are the caller's to show.
    for (const std::string& call : user->calls) EXPECT_NE(call, "NotifyNetworkConnectError");

    EXPECT_EQ(manager->EnrollUserEmail(u"map@open.test", url), ENROLL_RESULT_FINISHED);
}

// A key downloaded whose status the store cannot record (its file held by a program stopped while
// it writes) fails the enrolment, which the caller tells, rather than finish one that no command
// finds; once the holder has gone, the same enrolment finishes.
TEST_F(IdentityManagerTest, AKeyStatusThatCannotBeWrittenFailsTheEnrolment)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sqlite3* db = nullptr;
        const bool held = sqlite3_open(DbPath().c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, "begin exclusive;", nullptr, nullptr, nullptr) == SQLITE_OK;
        (void)!::write(ready[1], held ? "h" : "x", 1);
        for (;;) ::pause();
    }
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1 && c == 'h';
    std::u16string url;
    if (held) {
        ::kill(holder, SIGSTOP);
        EXPECT_EQ(manager->EnrollUserEmail(u"held@open.test", url), ENROLL_RESULT_STOPPED_ERROR);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(held);
    EXPECT_EQ(manager->EnrollUserEmail(u"held@open.test", url), ENROLL_RESULT_FINISHED);
    EXPECT_EQ(Sql("select count(*) from IBEIdentities where has_decryptkey = 1"), "1");
}

TEST_F(IdentityManagerTest, ExtendingAsksForThisWeekAndTheNext)
{
    std::u16string url;
    ASSERT_EQ(manager->EnrollUserEmail(u"ext@open.test", url), ENROLL_RESULT_FINISHED);
    EXPECT_EQ(Sql("select count(*) from IBEIdentities where has_signcert = 1"), "1");
    Requests();
    EXPECT_EQ(manager->ExtendEnrollment(u"ext@open.test", u"open.test#1", url), ENROLL_RESULT_FINISHED);
    EXPECT_EQ(KeyRequests(), 1);
    EXPECT_EQ(Sql("select count(*) || ' ' || (max(start_time) - min(start_time)) from IBEIdentities where "
                  "has_signcert = 1 and has_decryptkey = 1"),
              "2 604800");
    // Both certificates held: nothing is asked.
    EXPECT_EQ(manager->ExtendEnrollment(u"ext@open.test", u"open.test#1", url), ENROLL_RESULT_FINISHED);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(url, u"");

    // A person who has to sign in first gets the sign-in address; a refusal is an error.
    EXPECT_EQ(manager->ExtendEnrollment(u"new@sign.test", u"sign.test#1", url), ENROLL_RESULT_PENDING_AUTH);
    EXPECT_EQ(KrBase::UTF8StringFromW(url).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);
    Force("sign.test", "304");
    EXPECT_EQ(manager->ExtendEnrollment(u"new@sign.test", u"sign.test#1", url), ENROLL_RESULT_STOPPED_ERROR);
    EXPECT_EQ(url, u"");
}

TEST_F(IdentityManagerTest, PreparingIdentitiesCarriesWhatCallersNeed)
{
    ToskException caught(0, 0);
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForDecryption(""); }, &caught), TN_ERROR_GENERAL);
    EXPECT_EQ(caught.Properties().count("account"), 0u);
    EXPECT_EQ(caught.Properties().count("district"), 0u);
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForDecryption("not an identity"); }), TN_ERROR_GENERAL);

    // Encoding resolves the district; the key needs a sign-in.
    EXPECT_FALSE(manager->GetIdentityForEncryption(u"@@", true));
    std::shared_ptr<ToskIdentity> newcomer = manager->GetIdentityForEncryption(u" new@sign.test.", false);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->DistrictName(), "sign.test#1");
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForDecryption(newcomer->Encoding()); }, &caught),
              TN_ERROR_ASYNC_DOWNLOAD);
    EXPECT_EQ(caught.Property("account"), "new@sign.test");
    EXPECT_EQ(caught.Property("district"), "sign.test#1");
    EXPECT_EQ(caught.Property("redirect-url").rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);

    // Signing: both addresses carry the sign-in.
    std::shared_ptr<ToskIdentity> signer = manager->GetIdentityForEncryption(u"new@sign.test", true);
    ASSERT_TRUE(signer);
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForSigning(signer); }, &caught), TN_ERROR_ASYNC_DOWNLOAD);
    EXPECT_FALSE(caught.Property("url").empty());
    EXPECT_EQ(caught.Property("url"), caught.Property("redirect-url"));

    // A key server that cannot be reached: the address of the attempt goes with the failure.
    std::shared_ptr<ToskIdentity> reader = manager->GetIdentityForEncryption(u"rita@open.test", true);
    ASSERT_TRUE(reader);
    RouteKeyServer("open.test", ClosedPort());
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForDecryption(reader->Encoding()); }, &caught),
              TN_ERROR_NETWORK_CONNECT);
    EXPECT_EQ(caught.Property("url").rfind("https://keys.open.test/", 0), 0u) << caught.Property("url");
    EXPECT_EQ(caught.Property("account"), "rita@open.test");
    RouteKeyServer("", 0);
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForDecryption(reader->Encoding()); }), 0);
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "100");
    EXPECT_EQ(StatusOf([&] { manager->PrepareIdentityForSigning(reader); }), 0);
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "111");
}

// The key requests through the injected transport, with the credentials it held at each.
struct Recorder {
    static inline std::vector<std::string> seen;
    static int Http(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url, int allowDialogs,
                    uint32_t reserved, uint32_t timeoutMs, void* parentWindow)
    {
        const TnTransportUserPass* pass = nullptr;
        if (request->kind == TN_HTTP_REQUEST_KEY_SERVER)
            seen.push_back(TnGetTransportParam(request->transport, TnTransportParamUserPass, &pass) == 0 && pass &&
                                   pass->userName
                               ? std::string(pass->userName) + ":" + (pass->password ? pass->password : "")
                               : "-");
        return mDoHTTP(request, response, httpStatus, url, allowDialogs, reserved, timeoutMs, parentWindow);
    }
};

TEST_F(IdentityManagerTest, InjectedTransportCarriesEveryDownloadWithTheCredentials)
{
    std::shared_ptr<ToskTransport> transport = lib->NewTransport(nullptr, 60000, 2);
    ASSERT_TRUE(transport);
    TarnTransportHttpsProvider(transport->Handle())->http = Recorder::Http;
    Recorder::seen.clear();
    manager->SetTransport(transport);
    manager->SetCredentials("proxy-user", "proxy-pass");
    std::u16string url;
    ASSERT_EQ(manager->EnrollUserEmail(u"cred@open.test", url), ENROLL_RESULT_FINISHED);
    // Someone else changes the credentials; the next download puts them back.
    transport->SetUserPass("other", "x");
    EXPECT_EQ(manager->ExtendEnrollment(u"cred@open.test", u"open.test#1", url), ENROLL_RESULT_FINISHED);
    EXPECT_EQ(Recorder::seen, (std::vector<std::string>{"proxy-user:proxy-pass", "proxy-user:proxy-pass"}));
    EXPECT_EQ(KeyRequests(), 2);
}

TEST_F(IdentityManagerTest, RefreshPurgesOnlyForAPurgeTime)
{
    std::shared_ptr<ToskIdentity> old = ToyIdentity("old@example.test", 1704542400);
    ASSERT_TRUE(store->UpdateKeyCertStatus(old, 1, 1, 1));
    Sql("update IBEIdentities set keybirth_time = '2000-01-01 00:00:00'");
    auto policy = [&](const std::string& purge) {
        const std::filesystem::path dir = std::filesystem::path(KrBase::UTF8StringFromW(UserFolder())) / "ClientPolicy";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "clientPolicy.xml", std::ios::binary)
            << "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate><keyPurgeTime value=\"" << purge
            << "\"/></clientPolicy>";
    };
    manager->RefreshStored();  // no policy: nothing
    policy("-5");
    manager->MessageDidDecrypt();
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "111");
    policy("86400");
    manager->MessageDidEncrypt();
    EXPECT_EQ(Sql("select has_decryptkey || has_signkey || has_signcert from IBEIdentities"), "000");
}

}  // namespace
}  // namespace enginetest
