/*
 * Runs the engine against a real store in a temporary folder, a scripted person and a key server
 * inside the test program. EngineTest makes the library, store and person afresh for each test,
 * whereas the server is made once by the first suite that needs it and lives until the program
 * ends. Because server settings, environment variables and the request log outlast a test,
 * DistrictEngineTest resets them around each one. Scripted answers are used up in order, and
 * SignIn stands in for the browser by calling the server directly.
 */
#include "engine_fixture.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "baselib/KrBase.h"
#include "kribetesting.h"
#include "platform/com_ptr.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "server.h"

// POSIX leaves this declaration to the program; Sql passes it on so that the child inherits the
// environment.
extern char** environ;

namespace enginetest {

// Answers come from the front of picks, one per call. With 2 and 0 queued, the calls give 2, then
// 0, then -1 with a false result, so an unscripted question counts as a cancel.
bool ScriptedUser::PickIdentityIndex(const KrStringList& texts, int& index)
{
    calls.push_back("PickIdentityIndex");
    pickedFrom = texts;
    index = picks.empty() ? -1 : picks.front();
    if (!picks.empty()) picks.pop_front();
    return index >= 0;
}

// An empty queue means no. The addresses go into the recorded call, so a test can check what was
// asked as well as how often.
bool ScriptedUser::ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district)
{
    calls.push_back("ConfirmPendingEnrollment " + KrBase::UTF8StringFromW(address) + " " +
                    KrBase::UTF8StringFromW(district));
    const bool yes = !pendings.empty() && pendings.front();
    if (!pendings.empty()) pendings.pop_front();
    return yes;
}

bool ScriptedUser::RetryKeyServer(const std::u16string& account, const std::u16string& district,
                                  const std::u16string& server)
{
    calls.push_back("RetryKeyServer");
    // Overwritten on each call, so only the arguments of the latest retry remain.
    retryArguments = {account, district, server};
    // Runs before the answer is looked up, so a test can repair a route or even queue the answer
    // here, ahead of the retry.
    if (onRetry) onRetry();
    const bool yes = !retries.empty() && retries.front();
    if (!retries.empty()) retries.pop_front();
    return yes;
}

bool ScriptedUser::ConfirmSelectedIdentity(const std::u16string& address, const std::u16string& domain)
{
    calls.push_back("ConfirmSelectedIdentity " + KrBase::UTF8StringFromW(address) + " " +
                    KrBase::UTF8StringFromW(domain));
    const bool yes = !confirms.empty() && confirms.front();
    if (!confirms.empty()) confirms.pop_front();
    return yes;
}

std::shared_ptr<KrInputStream> InputOf(const std::string& bytes)
{
    platform::com::ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
    LARGE_INTEGER start{};
    // Writing leaves the position at the end; without the rewind a reader would find no data.
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    return std::make_shared<KrInputStreamIStreamImpl>(stream.Get());
}

// ---- EngineTest ----

void EngineTest::SetUp()
{
    ToskTest::SetUp();
    // Logging runs before the library is made, so that its wrappers have their loggers.
    StartLogging();
    // The database file lies in this folder, which has to exist before NewStore opens it.
    std::filesystem::create_directories(std::filesystem::path(root().path()) / "Orvanta");
    lib = GetSharedToskLib(u"");
    ASSERT_TRUE(lib);
    lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
    store = NewStore();
    ASSERT_TRUE(store);
    user = std::make_shared<ScriptedUser>();
}

void EngineTest::TearDown()
{
    // Released in the reverse order of creation: the store was built with the library and goes
    // before it.
    user.reset();
    store.reset();
    lib.reset();
    ToskTest::TearDown();
}

std::u16string EngineTest::UserFolder() const
{
    return KrBase::WStringFromUTF8((std::filesystem::path(root().path()) / "Orvanta").string());
}

std::string EngineTest::DbPath() const
{
    return (std::filesystem::path(root().path()) / "Orvanta" / "db1.dat").string();
}

// Each call opens the same database file anew, so a test can make a second store to see what the
// first one has saved.
std::shared_ptr<KrStoredImpl> EngineTest::NewStore()
{
    return KrStoredImpl::New(UserFolder(), u"", u"Software\\Orvanta",
                             KrOpenStoreDatabase(KrBase::WStringFromUTF8(DbPath())), lib, false);
}

// Encodes a toy identity and has the library decode it, so the test gets an ordinary identity
// object. The checks do not stop the test, so a failed decoding can come back as a null pointer.
std::shared_ptr<ToskIdentity> EngineTest::ToyIdentity(const std::string& address, int64_t unixTime,
                                                      const std::string& district)
{
    const std::string encoding = kribetesting::EncodeToyEmailIdentity(
        lib->LibCtx(), address, ToskLib::TnTimeFromLocalUnixTime(unixTime), district);
    EXPECT_FALSE(encoding.empty());
    std::shared_ptr<ToskIdentity> identity = lib->NewIdentityFromEncoding(encoding);
    EXPECT_TRUE(identity);
    return identity;
}

// Queries the database from a separate sqlite3 process, independently of the store's own
// connection, and returns what the tool prints. Failures to start come back as text, which then
// shows up in the test's comparison.
std::string EngineTest::Sql(const std::string& query) const
{
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output. Standard error is not redirected, so the tool's
    // error messages are not in the result.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The argument array needs writable character pointers, hence these copies.
    std::string path = DbPath();
    std::string sql = query;
    char tool[] = "sqlite3";
    char* argv[] = {tool, path.data(), sql.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the loop below would wait for ever
    // for the end of the data.
    close(out[1]);
    std::string text;
    char block[512];
    ssize_t n = 0;
    while ((n = read(out[0], block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    close(out[0]);
    if (spawned != 0) return "sqlite3 not started";
    int status = 0;
    // Collects the finished child so that it does not remain as a zombie.
    waitpid(pid, &status, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---- DistrictEngineTest ----

namespace {

std::string* gDir = nullptr;
krdistrict::Server* gServer = nullptr;
// Guards the log lines, which the server's callback appends while the test thread may be taking
// them.
std::mutex gRequestsMutex;
std::vector<std::string> gRequests;

}  // namespace

namespace {

// The one district of the test program, made by the first suite that needs it and stopped when
// the program ends.
class DistrictEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The server goes before its state directory is removed. Deleting null does nothing, so a
        // run in which no suite needed the district ends here too.
        delete gServer;
        gServer = nullptr;
        for (const char* v : {"KR_INET_EXTRA_CA", "KR_INET_CONNECT_TO"}) unsetenv(v);
        std::error_code ec;
        if (gDir) std::filesystem::remove_all(*gDir, ec);
        delete gDir;
        gDir = nullptr;
    }
};
::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new DistrictEnvironment);

}  // namespace

void DistrictEngineTest::SetUpTestSuite()
{
    if (gServer) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-engine-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards. It is
    // kept in gDir at once, so that the directory is removed even if a later step fails.
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    gDir = new std::string(tmpl);
    krdistrict::ServerOptions options;
    options.stateDir = std::filesystem::path(tmpl) / "state";
    options.paramSource = krdistrict::ParamSource::kFixture;
    options.workers = 4;
    options.log = [](const std::string& line) {
        std::lock_guard<std::mutex> lock(gRequestsMutex);
        gRequests.push_back(line);
    };
    gServer = new krdistrict::Server(options);
    krdistrict::DistrictSettings open;
    open.domain = "open.test";
    open.openAuth = true;
    gServer->AddDistrict(open);
    krdistrict::DistrictSettings sign;
    sign.domain = "sign.test";
    sign.users[kSignUser] = krdistrict::HashPassword(kSignPassword, krdistrict::kTestPasswordIterations);
    gServer->AddDistrict(sign);
    // Lets the client accept the certificates of the local server.
    setenv("KR_INET_EXTRA_CA", gServer->caFile().c_str(), 1);
    // A proxy from the developer's environment would draw requests away from the local server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
}

std::string DistrictEngineTest::WriteFile(const std::string& content)
{
    return WriteFileFrom("ann@open.test", {"tom@open.test", "rita@open.test"}, content);
}

// Sender, recipients, name and length are all set before WriteInit; the length must be known in
// advance, so the content is passed whole. An empty file name leaves the name unset.
std::string DistrictEngineTest::WriteFileFrom(const std::string& sender, const std::vector<std::string>& recipients,
                                              const std::string& content, const std::string& fileName)
{
    std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
    writer->SetTransport(lib->Transport());
    writer->SetStorage(store->Storage());
    auto person = [&](const std::string& who) {
        std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
        identity->SetEmail(who);
        return identity;
    };
    writer->SetSenderId(person(sender));
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    for (const std::string& recipient : recipients) list->Add(person(recipient));
    writer->SetRecipientList(list);
    if (!fileName.empty()) writer->SetFileName(fileName);
    writer->SetDataLen(static_cast<uint32_t>(content.size()));
    writer->WriteInit();
    std::string out;
    WriteChunk(*writer, content, out);
    WriteEnd(*writer, out);
    return out;
}

std::shared_ptr<ToskFileReader> DistrictEngineTest::NewReader()
{
    std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
    reader->SetTransport(lib->Transport());
    return reader;
}

void DistrictEngineTest::SetUp()
{
    ASSERT_NE(gServer, nullptr);
    EngineTest::SetUp();
    // Restores the server's own routes, since a redirect made by an earlier test remains in the
    // environment.
    RouteKeyServer("", 0);
    // The result is dropped on purpose: this empties the log of lines from earlier tests.
    Requests();
}

void DistrictEngineTest::TearDown()
{
    // A forced answer is stored in the shared server and would otherwise carry over into the next
    // test.
    Force("open.test", "none");
    Force("sign.test", "none");
    EngineTest::TearDown();
}

krdistrict::Server& DistrictEngineTest::Server()
{
    return *gServer;
}

// The answer must be a word that ParseAnswer accepts, because its result is dereferenced at once.
void DistrictEngineTest::Force(const std::string& domain, const std::string& answer)
{
    krdistrict::District* d = gServer->Find(domain);
    ASSERT_NE(d, nullptr);
    gServer->UpdateDistrict(*d, [&](krdistrict::DistrictSettings& s) { s.answer = *krdistrict::ParseAnswer(answer); });
}

std::vector<std::string> DistrictEngineTest::Requests()
{
    std::lock_guard<std::mutex> lock(gRequestsMutex);
    std::vector<std::string> out;
    // Swapping empties the log under the lock, so each line is returned once and the next call
    // starts from here.
    out.swap(gRequests);
    return out;
}

void DistrictEngineTest::RouteKeyServer(const std::string& domain, uint16_t port)
{
    std::string routes = gServer->ConnectTo();
    if (!domain.empty()) {
        const std::string host = "keys." + domain + ":443=";
        const size_t at = routes.find(host);
        if (at != std::string::npos) {
            size_t end = routes.find(',', at);
            // The comma is removed with the entry; the last entry may have none, and then the cut
            // runs to the end.
            end = end == std::string::npos ? routes.size() : end + 1;
            routes.erase(at, end - at);
        }
        if (port != 0) routes = host + "127.0.0.1:" + std::to_string(port) + "," + routes;
    }
    setenv("KR_INET_CONNECT_TO", routes.c_str(), 1);
}

// Takes the host and id out of the sign-in address and posts the form straight to the server's
// handler, without a network connection.
std::string DistrictEngineTest::SignIn(const std::string& location, const std::string& user,
                                       const std::string& password)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_match(location, m, std::regex("https://(keys\\.[a-z.]+)/v1/auth\\?id=([A-Za-z0-9_-]+)")))
        << location;
    // The expectation above does not stop the test, so a mismatch has to return before the groups
    // are used.
    if (m.size() < 3) return {};
    krdistrict::HttpRequest request;
    request.method = "POST";
    request.host = m[1];
    request.path = "/v1/auth";
    request.target = "/v1/auth";
    // The values go in without percent-encoding, so user and password must not contain characters
    // such as an ampersand.
    request.body = "id=" + m[2].str() + "&user=" + user + "&password=" + password;
    krdistrict::HttpResponse answer = gServer->Handle(request);
    EXPECT_EQ(answer.status, 200);
    return answer.body;
}

}  // namespace enginetest
