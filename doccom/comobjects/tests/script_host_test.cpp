// A script host over the KrCOM3 library and the local district: the library is registered into a
// fresh platform root of each user and every object is made through CoCreateInstance. alice
// validates herself with bob and carol and protects a 2 MB stream; in bob's own root the
// decryption first asks for the identity choice, his key server refuses his credentials and then
// demands a browser sign-in, which the test plays as the browser and its token handler would; then
// a new object with the picker's choice gives the bytes back. The same way an Office document's
// header is written for alice (owner) and bob (viewer) with its body, and in bob's root the header
// reader unlocks it through the sign-in and the body reader gives the document back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../officedoc/tests/officedoc_tools.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "doccom/IBEDocBody.h"
#include "doccom/IBEDocHeader.h"
#include "doccom/KrCOM3Lib.h"
#include "doccom/WPXScriptObjects.h"
#include "platform/com_testing_gtest.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskLib.h"
#include "server.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

constexpr char kBobPassword[] = "bobs-browser-pass";

using officedoctest::IdentityAddress;
using officedoctest::MemoryStream;
using officedoctest::StreamBytes;

template <class Interface>
ComPtr<Interface> Create(const CLSID& clsid)
{
    ComPtr<Interface> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)), S_OK);
    return object;
}

class ScriptHostTest : public platform::testing::InprocServerTest {
protected:
    ScriptHostTest() : InprocServerTest("KrCOM3.so") {}

    static void SetUpTestSuite()
    {
        std::string dir = (std::filesystem::temp_directory_path() / "kr-script-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        stateDir_ = new std::string(dir);
        krdistrict::ServerOptions options;
        options.stateDir = std::filesystem::path(dir) / "state";
        options.paramSource = krdistrict::ParamSource::kFixture;
        server_ = new krdistrict::Server(options);
        krdistrict::DistrictSettings open;
        open.domain = "open.test";
        open.openAuth = true;
        server_->AddDistrict(open);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(*stateDir_, ec);
        delete stateDir_;
    }
    void SetUp() override
    {
        InprocServerTest::SetUp();
        setenv("KR_INET_EXTRA_CA", server_->caFile().c_str(), 1);
        setenv("KR_INET_CONNECT_TO", server_->ConnectTo().c_str(), 1);
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        Answer("none");
        Auth(true);
    }
    void TearDown() override
    {
        Answer("none");
        Auth(true);
        unsetenv("KR_INET_CONNECT_TO");
        unsetenv("KR_INET_EXTRA_CA");
        InprocServerTest::TearDown();
    }

    // What the key server answers every key request with ("none": the request itself).
    static void Answer(const std::string& answer)
    {
        server_->UpdateDistrict(*server_->Find("open.test"),
                                [&](krdistrict::DistrictSettings& s) { s.answer = *krdistrict::ParseAnswer(answer); });
    }
    // Keys without sign-in (true), or after bob's browser sign-in.
    static void Auth(bool open)
    {
        server_->UpdateDistrict(*server_->Find("open.test"), [&](krdistrict::DistrictSettings& s) {
            s.openAuth = open;
            s.users["bob@open.test"] = krdistrict::HashPassword(kBobPassword, krdistrict::kTestPasswordIterations);
        });
    }
    // The library registered into the current platform root, and its storage object.
    ComPtr<IDispatch> Register()
    {
        EXPECT_EQ(CallExport("DllRegisterServer"), S_OK);
        ComPtr<IDispatch> storage = Create<IDispatch>(CLSID_OrvantaIBEStorage);
        return storage;
    }
    // Plays the browser at the sign-in address and the token handler that hands the token document
    // to the user's store.
    static void SignIn(const std::u16string& address)
    {
        const std::string location = KrBase::UTF8StringFromW(address);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(location, m, std::regex("https://(keys\\.[a-z.]+)/v1/auth\\?id=([A-Za-z0-9_-]+)")))
            << location;
        krdistrict::HttpRequest request;
        request.method = "POST";
        request.host = m[1];
        request.path = request.target = "/v1/auth";
        request.body = "id=" + m[2].str() + "&user=bob@open.test&password=" + kBobPassword;
        krdistrict::HttpResponse answer = server_->Handle(request);
        ASSERT_EQ(answer.status, 200);
        std::shared_ptr<ToskLib> library = GetSharedToskLib(u"");
        ASSERT_TRUE(library);
        const std::u16string folder = KrBase::GetAppDataFolder() + u"/Orvanta";
        auto store = KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"),
                                       library, false);
        KrIdentityManagerImpl manager;
        manager.SetStored(store);
        bool success = false;
        std::u16string who;
        manager.ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(answer.body), success, who);
        EXPECT_TRUE(success);
        EXPECT_EQ(who, u"bob@open.test");
        store.reset();
        library.reset();
        ReleaseSharedToskLib();
    }

    inline static krdistrict::Server* server_ = nullptr;
    inline static std::string* stateDir_ = nullptr;
};

TEST_F(ScriptHostTest, AProtectedFileAndAnOfficeDocumentOpenInTheRecipientsOwnRoot)
{
    std::string content(2 << 20, '\0');
    uint32_t x = 0x2545F491u;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::string wpxFile, bodyBytes;
    std::u16string headerText;
    {
        // alice validates herself with bob and carol and protects the stream.
        ComPtr<IDispatch> storage = Register();
        auto constructor = Create<IWPXEncryptAccessListConstructor>(CLSID_WPXEncryptAccessListConstructor);
        ASSERT_TRUE(constructor && storage);
        constructor->SetIBEStorage(storage.Get());
        constructor->SetEncryptorEmail(Bstr(u"alice@open.test").Get());
        for (const char16_t* who : {u"bob@open.test", u"carol@open.test"})
            constructor->AddDecryptorEmail(Bstr(who).Get());
        ASSERT_EQ(constructor->SetRunState(ealcValidated), S_OK);
        WPXEncryptAccessListConstructorRunState validated = ealcAccepting;
        constructor->GetRunState(&validated);
        ASSERT_EQ(validated, ealcValidated);
        ComPtr<IDispatch> list;
        ASSERT_EQ(constructor->GetValidatedWPXEncryptAccessList(&list), S_OK);

        auto writer = Create<IWPXFromCLEAR>(CLSID_WPXFromCLEAR);
        ComPtr<IStream> clear = MemoryStream(content), wpx = MemoryStream();
        writer->put_IBEStorage(storage.Get());
        writer->put_WPXEncryptAccessList(list.Get());
        writer->put_CLEARStream(clear.Get());
        writer->put_WPXStream(wpx.Get());
        writer->put_CLEARFilename(Bstr(u"report.doc").Get());
        ASSERT_EQ(writer->put_RunState(wpxfcEncryptDone), S_OK);
        WPXFromCLEARRunState written = wpxfcAccepting;
        writer->get_RunState(&written);
        WPXFromCLEARError error = wpxfcErrNone;
        writer->get_Error(&error);
        ASSERT_EQ(written, wpxfcEncryptDone) << error;
        Bstr name;
        writer->get_WPXFilename(&name);
        EXPECT_EQ(name.Str(), u"report_doc.wpx");
        wpxFile = StreamBytes(wpx.Get());

        // An Office document's header for alice (owner) and bob (viewer), and its body.
        ComPtr<IWPXEncryptAccessList> validatedList;
        list->QueryInterface(IID_IWPXEncryptAccessList, reinterpret_cast<void**>(&validatedList));
        auto users = Create<IIBEDocAccessList>(CLSID_IBEDocAccessList);
        ComPtr<IDispatch> aliceIdentity, bobIdentity;
        validatedList->GetEncryptorIdentity(&aliceIdentity);
        validatedList->GetDecryptorIdentity(1, &bobIdentity);
        ASSERT_EQ(IdentityAddress(bobIdentity.Get()), u"bob@open.test");
        for (auto [identity, type] : {std::pair{aliceIdentity.Get(), 1L}, std::pair{bobIdentity.Get(), 2L}}) {
            auto user = Create<IIBEDocUser>(CLSID_IBEDocUser);
            user->put_IBEIdentity(identity);
            user->put_UserType(type);
            LONG index = 0;
            users->AddUser(user.Get(), &index);
        }
        auto headerWriter = Create<IIBEDocHeaderWriter>(CLSID_IBEDocHeaderWriter);
        headerWriter->put_AccessListDisp(users.Get());
        Bstr header;
        ASSERT_EQ(headerWriter->WriteDocHeader(&header), S_OK);
        headerText = header.Str();
        Bstr contentKey;
        users->get_ContentKey(&contentKey);
        auto bodyWriter = Create<IIBEDocBodyWriter>(CLSID_IBEDocBodyWriter);
        ComPtr<IStream> document = MemoryStream(content), body = MemoryStream();
        bodyWriter->put_ContentKey(contentKey.Get());
        bodyWriter->put_ContentSource(document.Get());
        ASSERT_EQ(bodyWriter->WriteBody(body.Get()), S_OK);
        bodyBytes = StreamBytes(body.Get());
    }
    CoFreeUnusedLibraries();

    platform::testing::ScopedPlatformRoot bobs;
    ComPtr<IDispatch> storage = Register();
    auto decrypt = [&](LONG choice) {
        auto reader = Create<ICLEARFromWPX>(CLSID_CLEARFromWPX);
        reader->put_IBEStorageDisp(storage.Get());
        reader->put_WPXSourceStream(MemoryStream(wpxFile).Get());
        reader->put_CLEARSinkStream(MemoryStream().Get());
        reader->put_CLEARFromWPXAccessListChoice(choice);
        EXPECT_EQ(reader->put_RunState(cfwpxDecryptDone), S_OK);
        return reader;
    };
    auto error = [](ICLEARFromWPX* reader) {
        CLEARFromWPXError code = cfwpxErrNone;
        reader->get_ErrorCode(&code);
        return code;
    };
    // Without a choice: the candidates, bob among them.
    ComPtr<ICLEARFromWPX> asking = decrypt(0);
    ASSERT_EQ(error(asking.Get()), cfwpxErrNeedIdentityChoice);
    ComPtr<IDispatch> candidates;
    asking->get_CLEARFromWPXAccessListDisp(&candidates);
    ComPtr<ICLEARFromWPXAccessList> list;
    ASSERT_TRUE(candidates);
    candidates->QueryInterface(IID_ICLEARFromWPXAccessList, reinterpret_cast<void**>(&list));
    LONG count = 0, bob = 0;
    list->get_IBEIdentityCount(&count);
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<IDispatch> item;
        list->get_IBEIdentityItem(i, &item);
        if (IdentityAddress(item.Get()) == u"bob@open.test") bob = i;
    }
    ASSERT_NE(bob, 0);

    // The key server refuses bob's credentials, then wants him to sign in with the browser.
    Answer("http:401");
    ComPtr<ICLEARFromWPX> refused = decrypt(bob);
    Answer("none");
    EXPECT_EQ(error(refused.Get()), cfwpxErrServerRequiresPassword);
    Auth(false);
    ComPtr<ICLEARFromWPX> redirected = decrypt(bob);
    EXPECT_EQ(error(redirected.Get()), cfwpxErrServerRequiresToken);
    Bstr url;
    redirected->get_ErrorURL(&url);
    EXPECT_EQ(KrBase::UTF8StringFromW(url.Str()).rfind("https://keys.open.test/v1/auth?id=", 0), 0u)
        << KrBase::UTF8StringFromW(url.Str());

    // The document's header is read and bob's block unlocked: first the sign-in is asked for, which
    // the test plays; after a reset the unlock is done and the body reads back.
    auto users = Create<IIBEDocAccessList>(CLSID_IBEDocAccessList);
    auto headerReader = Create<IIBEDocHeaderReader>(CLSID_IBEDocHeaderReader);
    ASSERT_EQ(headerReader->put_AccessListDisp(users.Get()), S_OK);
    ASSERT_EQ(headerReader->ReadDocHeader(Bstr(headerText).Get()), S_OK);
    LONG userCount = 0;
    users->get_UserCount(&userCount);
    ASSERT_EQ(userCount, 2);
    ComPtr<IDispatch> bobsEntry;
    users->get_UserItem(2, &bobsEntry);
    ASSERT_EQ(headerReader->put_IBEStorage(storage.Get()), S_OK);
    ASSERT_EQ(headerReader->put_UnlockDocUserDisp(bobsEntry.Get()), S_OK);
    auto unlock = [&] {
        EXPECT_EQ(headerReader->BeginUnlockWithHwnd(0), S_OK);
        IBEDocHeaderReaderUnlockState unlocked = dhrUnlockBusy;
        for (int i = 0; i < 3000 && unlocked == dhrUnlockBusy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            headerReader->get_UnlockState(&unlocked);
        }
        return unlocked;
    };
    ASSERT_EQ(unlock(), dhrUnlockFailedWithRedirect);
    ErrorCode unlockError = errNone;
    headerReader->get_UnlockErrorCode(&unlockError);
    EXPECT_EQ(unlockError, errDistrictRequiresToken);
    Bstr signInAt;
    headerReader->get_UnlockRedirectURL(&signInAt);
    SignIn(signInAt.Str());
    ASSERT_EQ(headerReader->ResetUnlock(), S_OK);
    ASSERT_EQ(unlock(), dhrUnlockDone);
    Bstr contentKey;
    users->get_ContentKey(&contentKey);
    auto bodyReader = Create<IIBEDocBodyReader>(CLSID_IBEDocBodyReader);
    ComPtr<IStream> document = MemoryStream();
    bodyReader->put_BodyKey(contentKey.Get());
    bodyReader->put_BodySource(MemoryStream(bodyBytes).Get());
    ASSERT_EQ(bodyReader->ReadContent(document.Get()), S_OK);
    EXPECT_TRUE(StreamBytes(document.Get()) == content) << "the document reads back";

    // Signed in, bob's key is here: the picker takes him, and a new object decrypts.
    ComPtr<ICLEARFromWPX> again = decrypt(0);
    ASSERT_EQ(error(again.Get()), cfwpxErrNeedIdentityChoice);
    again->get_CLEARFromWPXAccessListDisp(&candidates);
    candidates->QueryInterface(IID_ICLEARFromWPXAccessList, reinterpret_cast<void**>(&list));
    LONG automatic = 0;
    list->get_AutoPickerChoice(&automatic);
    EXPECT_EQ(automatic, bob);

    auto reader = Create<ICLEARFromWPX>(CLSID_CLEARFromWPX);
    ComPtr<IStream> sink = MemoryStream();
    reader->put_IBEStorageDisp(storage.Get());
    reader->put_WPXSourceStream(MemoryStream(wpxFile).Get());
    reader->put_CLEARSinkStream(sink.Get());
    reader->put_CLEARFromWPXAccessListChoice(automatic);
    reader->put_RunState(cfwpxDecryptDone);
    CLEARFromWPXRunState state = cfwpxAccepting;
    reader->get_RunState(&state);
    ASSERT_EQ(state, cfwpxDecryptDone) << error(reader.Get());
    EXPECT_TRUE(StreamBytes(sink.Get()) == content);
    Bstr name;
    reader->get_CLEARFilename(&name);
    EXPECT_EQ(name.Str(), u"report.doc");
}

}  // namespace
