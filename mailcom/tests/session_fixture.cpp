#include "session_fixture.h"

#include <regex>
#include <thread>

#include "baselib/KrBase.h"
#include "module/KrCOM2Module.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "pluginlib/KrSharedToskLib.h"
#include "server.h"
#include "session/Plugin.h"

namespace sessiontest {

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

std::vector<ComPtr<FakeDefaultUser>> g_created;
ManagerScript g_script;
int g_broadcasts = 0;

// Id 0 is WM_NULL, so without the first test a refresh message id of 0 would make every WM_NULL
// count as a broadcast.
LRESULT CALLBACK ListenerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != 0 && message == CKrCOM2Module::Instance().KeyStoreRefreshMessage()) ++g_broadcasts;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Holds no state of its own: every instance reads and writes the one g_script, so a test can set
// answers through Script() before or after the manager is made.
class ScriptedManager final : public KrIdentityManager {
public:
    void SetUser(const std::shared_ptr<KrUser>&) override {}
    void SetStored(const std::shared_ptr<KrStored>&) override {}
    void SetTransport(const std::shared_ptr<ToskTransport>&) override {}
    tagEnrollmentResult EnrollUserEmail(std::u16string address, std::u16string& url) override
    {
        g_script.calls.push_back("Enroll " + KrBase::UTF8StringFromW(address));
        url = g_script.enrollUrl;
        return g_script.enroll;
    }
    void ReceiveAuthTokenResponse(const std::u16string& response, bool& success, std::u16string& address) override
    {
        g_script.calls.push_back("Token " + KrBase::UTF8StringFromW(response));
        success = g_script.tokenStored;
        address = g_script.tokenAddress;
    }
    tagEnrollmentResult ExtendEnrollment(const std::u16string& address, const std::u16string& district,
                                         std::u16string& url) override
    {
        // The delay comes before the log entry, so an "Extend" line in calls means the wait is
        // already over.
        if (g_script.extendMs) std::this_thread::sleep_for(std::chrono::milliseconds(g_script.extendMs));
        g_script.calls.push_back("Extend " + KrBase::UTF8StringFromW(address) + " " +
                                 KrBase::UTF8StringFromW(district));
        url = g_script.extendUrl;
        return g_script.extend;
    }
    void MakeKeysAndCertLocalForEmailDistrictAndTime(const std::u16string&, const std::u16string&, int64_t) override {}
    void PrepareIdentityForDecryption(const std::string&) override {}
    std::shared_ptr<ToskIdentity> GetIdentityForEncryption(const std::u16string&, bool) override { return {}; }
    void PrepareIdentityForSigning(const std::shared_ptr<ToskIdentity>&) override {}
    std::shared_ptr<ToskLib> GetToskLib() override { return {}; }
    void SetCredentials(const std::string&, const std::string&) override {}
    void MessageDidDecrypt() override {}
    void MessageDidEncrypt() override {}
    void UserDidEnroll() override { g_script.calls.push_back("UserDidEnroll"); }
    void KeysDidDownload() override { g_script.calls.push_back("KeysDidDownload"); }
    void TokenDidArrive() override { g_script.calls.push_back("TokenDidArrive"); }
    void RefreshStored() override {}
};

}  // namespace

ManagerScript& Script()
{
    return g_script;
}

std::shared_ptr<KrIdentityManager> NewScriptedManager()
{
    return std::make_shared<ScriptedManager>();
}

// Takes ownership: the string is freed here and the caller must not use it again. Null gives
// "<null>", so a test expecting "" also proves that a real, empty string was returned.
std::string Take(BSTR b)
{
    std::string text = b ? KrBase::UTF8StringFromW(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return text;
}

// ---- FakeDefaultUser ----

FakeDefaultUser::FakeDefaultUser() = default;
FakeDefaultUser::~FakeDefaultUser() = default;

STDMETHODIMP FakeDefaultUser::get_Caption(BSTR* out)
{
    *out = SysAllocString(caption.c_str());
    return S_OK;
}

STDMETHODIMP FakeDefaultUser::put_Caption(BSTR value)
{
    caption = value ? value : u"";
    return S_OK;
}

const platform::com::DispatchTable<FakeDefaultUser>& FakeDefaultUser::Table()
{
    static const platform::com::DispatchTable<FakeDefaultUser> table{};
    return table;
}

namespace {

// Makes FakeDefaultUser objects and keeps each for the test to look at.
class FakeDefaultUserFactory final : public platform::com::Object<FakeDefaultUserFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (outer) return CLASS_E_NOAGGREGATION;
        ComPtr<FakeDefaultUser> made;
        HRESULT hr = FakeDefaultUser::CreateInstance(nullptr, IID_IPluginUser, reinterpret_cast<void**>(&made));
        if (FAILED(hr)) return hr;
        // Kept before the QueryInterface, so the object stays in the list even when the caller
        // asks for an interface it lacks.
        g_created.push_back(made);
        return made->QueryInterface(iid, out);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// ---- SessionTest ----

void SessionTest::SetUpTestSuite()
{
    ToskDistrictTest::SetUpTestSuite();
    krdistrict::Server& server = DistrictServer();
    // The server stores only the hash; SignIn must send the clear "alice-pass".
    server.UpdateDistrict(*server.Find("sign.test"), [](krdistrict::DistrictSettings& s) {
        s.users["alice@sign.test"] = krdistrict::HashPassword("alice-pass", krdistrict::kTestPasswordIterations);
    });
}

void SessionTest::SetUp()
{
    ToskDistrictTest::SetUp();
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    driver = std::make_shared<platform::ui::ScriptedDriver>();
    platform::ui::SetDriver(driver);
    g_created.clear();
    g_script = ManagerScript();
    g_broadcasts = 0;

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ListenerProc;
    wc.lpszClassName = u"SessionTestListener";
    // The result is ignored because the class is never unregistered: from the second test in a
    // process on, this call fails and the window uses the first registration.
    RegisterClassExW(&wc);
    // A top-level window, though never shown, because message-only and child windows do not
    // receive messages sent to HWND_BROADCAST.
    listener_ = CreateWindowExW(0, u"SessionTestListener", u"listener", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);

    ComPtr<FakeDefaultUserFactory> factory(new FakeDefaultUserFactory);
    // COM holds its own reference to the factory until cookie_ is revoked in TearDown, so the
    // local pointer may go at the end of SetUp.
    ASSERT_EQ(CoRegisterClassObject(CLSID_DefaultPluginUser, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie_),
              S_OK);

    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");
    Serve(Policy("served"));
    plugin = NewPlugin();
    ASSERT_TRUE(plugin);
}

void SessionTest::TearDown()
{
    // A failed ASSERT in SetUp still leads to TearDown, so the plugin may be missing here.
    if (plugin) {
        plugin->EndSession();
        plugin->put_StartupPluginUser(nullptr);
        Bstr defaultId(kKrCOM2ComponentId);
        plugin->put_ComponentID(defaultId.Get());
        plugin = nullptr;
    }
    // These hooks are static and outlive the plugin, so a factory or wrapper left set would reach
    // the next test.
    CPlugin::SetIdentityManagerFactoryForTesting(nullptr);
    CPlugin::SetStoreWrapperForTesting(nullptr);
    ReleaseSharedToskLib();
    CoRevokeClassObject(cookie_);
    g_created.clear();
    if (listener_) DestroyWindow(listener_);
    platform::ui::ResetDriver();
    driver.reset();
    platform::ClearProtectedModeSetting();
    platform::ClearLaunchJournalModeSetting();
    platform::ResetClock();
    // The server serves the whole suite, so the policy of this test is replaced before the next
    // one runs.
    Serve("");
    ToskDistrictTest::TearDown();
}

std::vector<ComPtr<FakeDefaultUser>>& SessionTest::Created()
{
    return g_created;
}

// Both arguments go in unescaped: plain text needs XmlEscape first, while elements for the policy
// itself are passed in more as they are.
std::string SessionTest::Policy(const std::string& footer, const std::string& more)
{
    return "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate><messageFooter>" + footer +
           "</messageFooter>" + more + "</clientPolicy>";
}

// Changes only the server's side; a running plugin is brought up to date with DownloadPolicy and
// then UpdatePolicy.
void SessionTest::Serve(const std::string& policy)
{
    krdistrict::Server& server = DistrictServer();
    server.UpdateDistrict(*server.Find("open.test"), [&](krdistrict::DistrictSettings& s) { s.policy = policy; });
}

// Asks the module directly for its class object, so CLSID_Plugin needs no registration. Any
// failure gives an empty pointer, which SetUp asserts on.
ComPtr<IPlugin> SessionTest::NewPlugin()
{
    ComPtr<IClassFactory> factory;
    if (FAILED(CKrCOM2Module::Instance().GetClassObject(CLSID_Plugin, IID_IClassFactory,
                                                        reinterpret_cast<void**>(&factory)))) {
        return {};
    }
    ComPtr<IPlugin> out;
    factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&out));
    return out;
}

void SessionTest::Begin(LONGLONG window)
{
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_EQ(plugin->BeginSession(window), S_OK);
}

fs::path SessionTest::DataFolder()
{
    WCHAR path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    return fs::path(KrBase::UTF8StringFromW(path)) / "Orvanta";
}

fs::path SessionTest::LowFolder()
{
    return fs::path(KrBase::UTF8StringFromW(KrBase::LocalLowFolderPath())) / "Orvanta";
}

// Posted messages count only once dispatched, so this must run on the thread that created the
// listener. Reading also resets the count: call it once before the step under test to drop earlier
// messages, then again for that step's own.
int SessionTest::Broadcasts()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return std::exchange(g_broadcasts, 0);
}

// Each call builds a new store object over the data folder, sharing the Tosk library that TearDown
// releases, so let go of it before the test ends.
std::shared_ptr<KrStoredImpl> SessionTest::OwnStore()
{
    const std::u16string folder = KrBase::WStringFromUTF8(DataFolder().string());
    return KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"),
                             GetSharedToskLib(u""), false);
}

std::string SessionTest::SignIn(const std::string& location, const std::string& user, const std::string& password)
{
    return SignInAt(DistrictServer(), location, user, password);
}

std::string SignInAt(krdistrict::Server& server, const std::string& location, const std::string& user,
                     const std::string& password)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_match(location, m, std::regex("https://(keys\\.[a-z.]+)/v1/auth\\?id=([A-Za-z0-9_-]+)")))
        << location;
    // EXPECT does not stop the function, and a failed match leaves m empty, so this guards the
    // reads of m[1] and m[2].
    if (m.size() < 3) return {};
    krdistrict::HttpRequest request;
    request.method = "POST";
    request.host = m[1];
    request.path = "/v1/auth";
    request.target = "/v1/auth";
    // Nothing is percent-encoded: the id's permitted characters need none, but a user or password
    // containing "&", "+" or "%" would garble the form.
    request.body = "id=" + m[2].str() + "&user=" + user + "&password=" + password;
    krdistrict::HttpResponse answer = server.Handle(request);
    // Another status is recorded as a failure, yet the body is still returned.
    EXPECT_EQ(answer.status, 200);
    return answer.body;
}

}  // namespace sessiontest
