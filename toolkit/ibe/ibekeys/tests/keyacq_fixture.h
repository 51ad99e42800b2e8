// What the end-to-end key acquisition tests share: a toolkit run with the defaults an application
// installs, and a local district started under a fresh platform root, whose browser sign-in the
// test plays itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "platform/core_string.h"
#include "platform/core_testroot.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "platform/registry.h"
#include "providers/storage/storagectx.h"
#include "providers/transport/transctx.h"
#include "server.h"
#include "tn/cert.h"
#include "tn/error.h"
#include "tn/file.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/storage.h"
#include "tn/time.h"
#include "tn/transport.h"

namespace keyacqtest {

using Bytes = std::vector<unsigned char>;

// Gives a test two halves that talk over the platform layer: a Toolkit, which is the client with
// its contexts and the objects made through it, and LocalDistrict, which runs the server in the
// same process under a temporary root. SetUp routes the client to that server through environment
// variables and registers a browser command whose launches are only recorded. A test reads the
// address with Launched(), plays the user with SignIn(), and checks network use with Trace().
inline constexpr char kAnn[] = "ann@alpha.test";
inline constexpr char kAnnPassword[] = "correct-horse";

// One run of the toolkit: a library context with every default an application installs. Objects
// made through it are destroyed with it.
struct Toolkit {
    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnRandomObject* random = nullptr;
    TnFileCtx* files = nullptr;
    TnStorageCtx* storage = nullptr;
    TnTransportCtx* transport = nullptr;
    TnPolicyCtx* policy = nullptr;
    // The helpers below add what they create to these vectors, and the destructor releases it. A
    // test must not destroy such an object itself.
    std::vector<TnIdentityList*> lists;
    std::vector<TnIdentityObject*> identities;
    std::vector<TnKeyObject*> keys;
    std::vector<TnCertObject*> certs;

    // Builds the contexts in dependency order, installing the error, integer, random and file
    // contexts as library defaults as they are made. With delegated set, providerFlags is not
    // used, since only the HTTPS transport takes it.
    explicit Toolkit(const std::string& storeFolder, bool delegated = false, uint32_t providerFlags = 0)
    {
        EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
        EXPECT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
        EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
        EXPECT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
        EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
        EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
        EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
        EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files), 0);
        EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files), 0);
        EXPECT_EQ(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &storage), 0);
        // The file store works through the file context, which is why that one is created earlier
        // and destroyed later than the storage.
        TnStorageFileWin32Info store{files, storeFolder.c_str()};
        EXPECT_EQ(TnAddStorageProvider(storage, TnStorageFileWin32, &store), 0);
        if (delegated) {
            EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplDelegatedWinINet, nullptr, &transport), 0);
        } else {
            TnTransportHttpsInfo https{nullptr, providerFlags, 0};
            EXPECT_EQ(TnCreateTransportCtx(lib, TnTransportImplHttpsWinINet, &https, &transport), 0);
        }
        // Set before any request is made, so that Trace() counts from the first download.
        EXPECT_EQ(TnSetTransportParam(transport, TnTransportParamDownloadTrace, nullptr), 0);
        // A policy document with no settings in it; a test that wants the district's policy
        // downloads it into this context.
        EXPECT_EQ(
            TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>("<clientPolicy version=\"2\"/>"), &policy),
            0);
    }
    // A copy would destroy the same contexts and objects a second time.
    Toolkit(const Toolkit&) = delete;
    Toolkit& operator=(const Toolkit&) = delete;
    // Objects go first, then the contexts in reverse order of creation, and the library context
    // last because the others were made from it.
    ~Toolkit()
    {
        for (auto*& l : lists) TnDestroyIdentityList(&l);
        for (auto*& i : identities) TnDestroyIdentityObject(&i);
        for (auto*& k : keys) TnDestroyKeyObject(&k);
        for (auto*& c : certs) TnDestroyCertObject(&c);
        TnDestroyPolicyCtx(&policy);
        TnDestroyTransportCtx(&transport);
        TnDestroyStorageCtx(&storage);
        TnDestroyFileCtx(&files);
        TnDestroyRandomObject(&random);
        TnDestroyMpIntCtx(&mp);
        TnDestroyErrorCtx(&errors);
        EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
    }
    // Makes a new identity stamped with the current time on each call. Two calls with one address
    // share no state in memory, so whatever the second finds ready comes from storage.
    TnIdentityObject* Person(const std::string& address)
    {
        TnIdentityObject* id = nullptr;
        EXPECT_EQ(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &id), 0);
        TnEmailIdentityInfo info{address.c_str(), {}};
        EXPECT_EQ(TnGetTime(lib, &info.time), 0);
        EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, &info), 0);
        identities.push_back(id);
        return id;
    }
    TnIdentityList* ListOf(const std::vector<TnIdentityObject*>& people)
    {
        TnIdentityList* list = nullptr;
        EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &list), 0);
        for (TnIdentityObject* p : people) EXPECT_EQ(TnAddIdObjectToIdentityList(list, p, nullptr), 0);
        lists.push_back(list);
        return list;
    }
    // The key starts empty, with keyType 0, which the tests use to see that a failed call left it
    // alone.
    TnKeyObject* Key()
    {
        TnKeyObject* k = nullptr;
        EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &k), 0);
        keys.push_back(k);
        return k;
    }
    TnCertObject* Cert()
    {
        TnCertObject* c = nullptr;
        EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, nullptr, &c), 0);
        certs.push_back(c);
        return c;
    }
    // Requests made so far, by request flags.
    std::vector<uint32_t> Trace()
    {
        const TnDownloadTrace* trace = nullptr;
        EXPECT_EQ(TnGetTransportParam(transport, TnTransportParamDownloadTrace, &trace), 0);
        std::vector<uint32_t> out;
        // The null check makes a missing trace read as no requests.
        for (uint32_t i = 0; trace && i < trace->count; ++i) out.push_back(trace->entries[i].requestFlags);
        return out;
    }
};

// A fresh platform root with the local district serving alpha.test (where ann signs in), the
// client pointed at it, and launches journalled so the test sees what the browser would open.
class LocalDistrict : public ::testing::Test {
protected:
    // The order matters: the root comes first because dir_ is read from its environment variable,
    // and the districts are added before PointAtServer() takes the server's connection settings.
    void SetUp() override
    {
        root_ = std::make_unique<platform::testing::ScopedPlatformRoot>();
        dir_ = std::filesystem::path(std::getenv("KR_PLATFORM_ROOT"));
        StartServer();
        krdistrict::DistrictSettings alpha;
        alpha.domain = "alpha.test";
        alpha.users[kAnn] = krdistrict::HashPassword(kAnnPassword, krdistrict::kTestPasswordIterations);
        server_->AddDistrict(alpha);
        AddDistricts();
        PointAtServer();
        // Proxy settings inherited from the machine could lead requests away from the local
        // server.
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
        // The extension names a class, and the class holds the open command, in which %1 stands
        // for the address.
        SetClass(u".htm", u"KrTestBrowser");
        SetClass(u"KrTestBrowser\\shell\\open\\command", u"/opt/browser \"%1\"");
    }
    // Clock and launch settings are process-wide and would leak into the next test. The server
    // goes before the root, since its state folder lies under it.
    void TearDown() override
    {
        platform::ResetClock();
        platform::ClearLaunchJournalModeSetting();
        server_.reset();
        for (const char* v : {"KR_INET_EXTRA_CA", "KR_INET_CONNECT_TO"}) unsetenv(v);
        root_.reset();
    }
    // Further districts served from the start, before the client is pointed at the server.
    virtual void AddDistricts() {}
    void StartServer()
    {
        krdistrict::ServerOptions options;
        options.stateDir = dir_ / "district";
        options.paramSource = krdistrict::ParamSource::kFixture;
        server_ = std::make_unique<krdistrict::Server>(options);
    }
    // Also called by a test to restore both variables after it has redirected the client.
    void PointAtServer()
    {
        setenv("KR_INET_EXTRA_CA", server_->caFile().c_str(), 1);
        setenv("KR_INET_CONNECT_TO", server_->ConnectTo().c_str(), 1);
    }
    void SetClass(const std::u16string& key, const std::u16string& value)
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // A null value name writes the key's default value. The size is in bytes and includes the
        // terminator: "KrTestBrowser" has 13 characters, so 14 * 2 = 28.
        ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // The path is the same for the whole test, so a second Toolkit opens what the first one
    // stored.
    std::string Store() const { return (dir_ / "store").string(); }
    // Plays the browser: signs in at the location and returns the session token the page hands out.
    std::string SignIn(const std::string& location, const std::string& user, const std::string& password)
    {
        std::smatch m;
        // The first group is the key server's host and the second the sign-in id; both go into the
        // request below.
        EXPECT_TRUE(std::regex_match(location, m, std::regex("https://(keys\\.[a-z.]+)/v1/auth\\?id=([A-Za-z0-9_-]+)")))
            << location;
        krdistrict::HttpRequest request;
        request.method = "POST";
        request.host = m[1];
        request.path = "/v1/auth";
        request.target = "/v1/auth";
        request.body = "id=" + m[2].str() + "&user=" + user + "&password=" + password;
        // Only spaces are form-encoded, so user and password must not contain characters such as &
        // or %.
        for (char& c : request.body)
            if (c == ' ') c = '+';
        // Handed straight to the server object, without a network connection.
        krdistrict::HttpResponse answer = server_->Handle(request);
        EXPECT_EQ(answer.status, 200);
        std::smatch t;
        EXPECT_TRUE(std::regex_search(answer.body, t, std::regex("<kr:authToken>([^<]+)</kr:authToken>")));
        // Without a match the result is empty, which the caller has to check.
        return t.size() > 1 ? t[1].str() : "";
    }
    // The addresses the browser was asked to open, in order.
    std::vector<std::string> Launched()
    {
        std::vector<std::string> urls;
        for (const auto& r : platform::ReadLaunchJournal()) {
            std::string url;
            // The registered command ends with the address, so it is the last argument.
            platform::Utf16ToUtf8(r.argv.back(), url);
            urls.push_back(url);
        }
        return urls;
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root_;
    std::filesystem::path dir_;
    std::unique_ptr<krdistrict::Server> server_;
};

}  // namespace keyacqtest
