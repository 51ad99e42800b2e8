/*
 * Runs one local server for the whole suite and gives each test its own library objects. Suite
 * set-up makes a temporary directory, adds two districts and passes the server's address and CA
 * file on through environment variables. Because tests share the server and change its settings,
 * SetUp puts the changeable ones back before each test. The helpers record the districts and
 * identities they create, and TearDown destroys them before the contexts they were made with.
 */
#include "localdistrict.h"

#include <stdlib.h>

#include <filesystem>

#include "providers/transport/secure/districtprov.h"
#include "tn/time.h"

using namespace krdistrict;

void LocalDistrictTest::SetUpTestSuite()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-keyproto-XXXXXX").string();
    // mkdtemp writes the real name over the six X characters in place, so tmpl is the finished
    // path from here on. If it fails, server_ stays null and the check in SetUp stops each test.
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir_ = new std::string(tmpl);
    ServerOptions options;
    options.stateDir = std::filesystem::path(tmpl) / "state";
    options.paramSource = ParamSource::kFixture;
    options.workers = 4;
    server_ = new Server(options);
    DistrictSettings a;
    a.domain = "alpha.test";
    server_->AddDistrict(a);
    DistrictSettings b;
    b.domain = "beta.ietf";
    b.form = ParamsForm::kIetf;
    b.openAuth = true;
    server_->AddDistrict(b);
    setenv("KR_PLATFORM_ROOT", (std::filesystem::path(tmpl) / "root").c_str(), 1);
    setenv("KR_INET_EXTRA_CA", server_->caFile().c_str(), 1);
    setenv("KR_INET_CONNECT_TO", server_->ConnectTo().c_str(), 1);
    // A proxy inherited from the shell could take requests away from the local server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
}

void LocalDistrictTest::TearDownTestSuite()
{
    // The server goes before the directory, which holds its state.
    delete server_;
    server_ = nullptr;
    for (const char* v : {"KR_PLATFORM_ROOT", "KR_INET_EXTRA_CA", "KR_INET_CONNECT_TO"}) unsetenv(v);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    if (dir_) std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    dir_ = nullptr;
}

void LocalDistrictTest::SetUp()
{
    FrameTest::SetUp();
    ASSERT_NE(nullptr, server_);
    // Only these four settings are restored; a test that changes another must put it back itself.
    for (const std::string& name : server_->Domains())
        server_->UpdateDistrict(*server_->Find(name), [](DistrictSettings& s) {
            s.answer = ForcedAnswer{};
            s.userAnswers.clear();
            s.paramsVariant = ParamsVariant::kGood;
            s.redirectTo.clear();
        });
    ASSERT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
    TnTransportHttpsInfo info{nullptr, 0, 0};
    ASSERT_EQ(TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, &info, &transport), 0);
}

void LocalDistrictTest::TearDown()
{
    // Identities go first, as each was given one of the districts freed next.
    for (TnIdentityObject*& i : identities_) TnDestroyIdentityObject(&i);
    for (TnDistrictObject*& d : districts_) TnDestroyDistrictObject(&d);
    TnDestroyTransportCtx(&transport);
    TnDestroyMpIntCtx(&mp);
    FrameTest::TearDown();
}

TnDistrictObject* LocalDistrictTest::NewDistrict(const std::string& name)
{
    TnDistrictObject* d = nullptr;
    EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
    districts_.push_back(d);
    // "alpha.test#1" is set as a qualified name, "alpha.test" as a domain.
    const bool qualified = name.find('#') != std::string::npos;
    EXPECT_EQ(TnSetDistrictParam(d, qualified ? TnDistrictParamQualifiedName : TnDistrictParamDomainName,
                                 const_cast<char*>(name.c_str())),
              0);
    return d;
}

TnDistrictObject* LocalDistrictTest::Downloaded(const std::string& name)
{
    TnDistrictObject* d = NewDistrict(name);
    uint32_t flags = 0;
    EXPECT_EQ(TarnDefaultDownloadParameters(transport, d, &flags), 0);
    return d;
}

TnIdentityObject* LocalDistrictTest::NewIdentity(const std::string& address, TnDistrictObject* district)
{
    TnIdentityObject* id = nullptr;
    EXPECT_EQ(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, mp, &id), 0);
    identities_.push_back(id);
    TnEmailIdentityInfo info{address.c_str(), {}};
    EXPECT_EQ(TnGetTime(lib, &info.time), 0);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, &info), 0);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParamDistrict, district), 0);
    return id;
}

std::string LocalDistrictTest::Encoding(TnIdentityObject* identity)
{
    uint32_t length = 0;
    // The first call has no buffer and only learns the length; the second fills the string, which
    // is then cut to the length reported.
    EXPECT_EQ(TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    std::string out(length, '\0');
    EXPECT_EQ(TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, nullptr, nullptr, nullptr,
                               reinterpret_cast<unsigned char*>(out.data()), length, &length),
              0);
    out.resize(length);
    return out;
}
