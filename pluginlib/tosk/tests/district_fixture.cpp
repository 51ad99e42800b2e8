/*
 * Runs a district server for the test suite and gives every test a new library, policy and store
 * to use against it. SetUpTestSuite makes a temporary folder, starts the server with two districts
 * and publishes its CA file and address through environment variables; SetUp then builds the
 * library. Tear-down goes the other way: storage before library after each test, then server,
 * variables and folder after the suite.
 */
#include "district_fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "server.h"
#include "tn/keyacq.h"

namespace tosktest {

namespace {

// Both are null outside a running suite. TearDownTestSuite sets them back, so another suite built
// on this fixture can start again.
std::string* gDir = nullptr;
krdistrict::Server* gServer = nullptr;

}  // namespace

void ToskDistrictTest::SetUpTestSuite()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-tosk-XXXXXX").string();
    // mkdtemp writes the final name into the buffer itself. On failure the set-up ends here with
    // no server, which SetUp then reports for each test.
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    gDir = new std::string(tmpl);
    krdistrict::ServerOptions options;
    options.stateDir = std::filesystem::path(tmpl) / "state";
    options.paramSource = krdistrict::ParamSource::kFixture;
    options.workers = 4;
    gServer = new krdistrict::Server(options);
    krdistrict::DistrictSettings open;
    open.domain = "open.test";
    open.openAuth = true;
    // Browser-readable pages of version 3 for its people.
    open.qlnLocation = "https://qln.open.test/read";
    open.qlnVersion = 3;
    gServer->AddDistrict(open);
    krdistrict::DistrictSettings sign;
    sign.domain = "sign.test";
    gServer->AddDistrict(sign);
    // Both values come from the running server, so they can only be set once it exists.
    setenv("KR_INET_EXTRA_CA", gServer->caFile().c_str(), 1);
    setenv("KR_INET_CONNECT_TO", gServer->ConnectTo().c_str(), 1);
    // With a proxy set, requests could go there instead of to the local server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
}

krdistrict::Server& ToskDistrictTest::DistrictServer()
{
    return *gServer;
}

void ToskDistrictTest::TearDownTestSuite()
{
    // The server goes first because its state lies in the folder removed below.
    delete gServer;
    gServer = nullptr;
    for (const char* v : {"KR_INET_EXTRA_CA", "KR_INET_CONNECT_TO"}) unsetenv(v);
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // tear-down.
    std::error_code ec;
    if (gDir) std::filesystem::remove_all(*gDir, ec);
    delete gDir;
    gDir = nullptr;
}

void ToskDistrictTest::SetUp()
{
    ToskTest::SetUp();
    ASSERT_NE(gServer, nullptr);
    // Logging runs before the library is made, so that its wrappers have their loggers.
    StartLogging();
    lib = SetUpLibrary();
    lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
    storage = lib->NewStorage(StoreFolder());
    lib->SetStorage(storage);
}

void ToskDistrictTest::TearDown()
{
    storage.reset();
    lib.reset();
    ToskTest::TearDown();
}

std::string ToskDistrictTest::StoreFolder() const
{
    return (root().path() / "store").string();
}

std::shared_ptr<ToskIdentity> ToskDistrictTest::Person(const std::string& address, int64_t when)
{
    std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
    // 0 stands for now, so the Unix time 0 itself cannot be asked for.
    if (when == 0)
        identity->SetEmail(address);
    else
        identity->SetAccountNameWithCustomTime(address, when);
    return identity;
}

ToskDistrictTest::Keys ToskDistrictTest::Download(const std::string& address, bool withCert, int64_t when)
{
    Keys keys;
    keys.identity = Person(address, when);
    keys.decrypting = lib->NewKey();
    // Without a certificate both pointers stay null, and null handles are passed to the download
    // in their place.
    if (withCert) {
        keys.signing = lib->NewKey();
        keys.cert = lib->NewCert();
    }
    // A key download makes a signing key on both sides: slow builds on a busy machine need time.
    std::shared_ptr<ToskTransport> patient = lib->NewTransport(nullptr, 60000, 5);
    // A failure is recorded but does not stop the caller, which still gets the key objects.
    EXPECT_EQ(
        TnObtainPrivateKeysAndCert(keys.identity->Handle(), nullptr, TN_OBTAIN_SERVER_ONLY | TN_OBTAIN_DO_NOT_STORE,
                                   nullptr, nullptr, patient->Handle(), keys.signing ? keys.signing->Handle() : nullptr,
                                   keys.cert ? keys.cert->Handle() : nullptr, keys.decrypting->Handle()),
        0)
        << address;
    return keys;
}

}  // namespace tosktest
