/*
 * Prepares bob's account and the client policy once per suite, and the registered COM servers, UI
 * driver and counting window for each test. The enrolment helper yields a sign-in address, and the
 * sign-in helper turns such an address into the server's token. The store helpers then open the
 * user's store through a library object of their own to count what arrived. The broadcast count
 * lives in file-level variables, because the window procedure gets no pointer to the fixture.
 */
#include "handler_fixture.h"

#include <regex>

#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "server.h"
#include "web.h"

namespace tokentest {

namespace {

constexpr char16_t kPolicyAddress[] = u"https://keys.open.test/v1/policy";

UINT g_keyStoreMessage = 0;
int g_broadcasts = 0;

LRESULT CALLBACK CountingWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Zero is both WM_NULL and the value before registration or after a failed one, so it must not
    // count as a broadcast.
    if (message != 0 && message == g_keyStoreMessage) ++g_broadcasts;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// Resolved from the running executable, so the tests find their libraries from any working
// directory.
fs::path BesideTests(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

void HandlerTest::SetUpTestSuite()
{
    ToskDistrictTest::SetUpTestSuite();
    krdistrict::Server& server = DistrictServer();
    server.UpdateDistrict(*server.Find("sign.test"), [](krdistrict::DistrictSettings& s) {
        // Must match the password that SignInAnswer posts.
        s.users["bob@sign.test"] = krdistrict::HashPassword("bob-pass");
    });
    // The client policy every session downloads at its start: a session needs its reader template.
    server.UpdateDistrict(*server.Find("open.test"), [](krdistrict::DistrictSettings& s) {
        // The template is escaped inside the XML, so its text reads as the markup <html/>.
        s.policy = "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>";
    });
}

void HandlerTest::SetUp()
{
    ToskDistrictTest::SetUp();
    ASSERT_EQ(CallExport("KrCOM2.so", "DllRegisterServer"), S_OK);
    ASSERT_EQ(CallExport("KrTokenHandler.so", "DllRegisterServer"), S_OK);
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", kPolicyAddress);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    driver = std::make_shared<platform::ui::ScriptedDriver>();
    platform::ui::SetDriver(driver);

    // Registering the same string gives the same message number in every process, so broadcasts
    // from a separately started program are recognised too.
    g_keyStoreMessage = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    g_broadcasts = 0;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CountingWindowProc;
    wc.lpszClassName = u"TokenTestWindow";
    // The result is not checked: a class left by an earlier test has the same procedure, and the
    // window assertion below covers the outcome.
    RegisterClassExW(&wc);
    // Without a parent this is a top-level window, the kind that broadcasts reach.
    window_ = CreateWindowExW(0, u"TokenTestWindow", u"Mail", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
}

void HandlerTest::TearDown()
{
    // The handle is still null when an assertion stopped SetUp early, since TearDown runs even
    // then.
    if (window_) DestroyWindow(window_);
    window_ = nullptr;
    platform::ui::ResetDriver();
    driver.reset();
    platform::ClearLaunchJournalModeSetting();
    CoFreeUnusedLibraries();
    ToskDistrictTest::TearDown();
}

// A missing library and a missing export both give E_FAIL. The export must take no arguments and
// return an HRESULT, as the cast cannot check it.
HRESULT HandlerTest::CallExport(const char* library, const char* name)
{
    HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(BesideTests(library).string()).c_str());
    if (!module) return E_FAIL;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
    const HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

std::string HandlerTest::EnrolBob()
{
    platform::com::ComPtr<IPlugin> plugin;
    EXPECT_EQ(
        CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    // The expectation above only records a failure and lets the function go on, so the null
    // pointer has to be caught here.
    if (!plugin) return {};
    platform::com::Bstr component(u"KRCEM/4.6.3.1"), bob(u"bob@sign.test"), caption(u"Orvanta Encryption");
    plugin->put_ComponentID(component.Get());
    const LONGLONG window = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_));
    EXPECT_EQ(plugin->BeginSession(window), S_OK);
    platform::com::Bstr url;
    tagEnrollmentResult result = ENROLL_RESULT_INVALID;
    EXPECT_EQ(plugin->EnrollUserIdentity(bob.Get(), window, caption.Get(), 0, 0, &url, &result), S_OK);
    EXPECT_EQ(result, ENROLL_RESULT_PENDING_AUTH);
    plugin->EndSession();
    return KrBase::UTF8StringFromW(url.Str());
}

std::string HandlerTest::SignInAnswer(const std::string& signIn)
{
    auto page = krbrowser::Fetch(signIn);
    if (!page) return {};
    auto form = krbrowser::ReadPostForm(page->body);
    if (!form) return {};
    std::vector<std::pair<std::string, std::string>> fields;
    for (const krbrowser::FormField& f : *form) {
        // Hidden fields go back as the server sent them; visible ones are left out because user
        // and password are added below.
        if (f.type == "hidden") fields.emplace_back(f.name, f.value);
    }
    fields.emplace_back("user", "bob@sign.test");
    fields.emplace_back("password", "bob-pass");
    auto answer = krbrowser::Fetch(signIn, krbrowser::EncodeForm(fields));
    // Any other content type, such as a page that asks again, counts as no token.
    if (!answer || answer->contentType != "application/x-kr-authtoken") return {};
    return answer->body;
}

std::size_t HandlerTest::StoredKeys()
{
    WCHAR appData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) return 0;
    std::shared_ptr<ToskLib> own = SetUpToskLib("token-test");
    std::shared_ptr<ToskStorage> store = own->NewStorage(KrBase::UTF8StringFromW(appData) + "/Orvanta/Store");
    return store->DecryptingKeys(true).size();
}

std::size_t HandlerTest::StoredTokens(const std::string& add)
{
    WCHAR appData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) return 0;
    std::shared_ptr<ToskLib> own = SetUpToskLib("token-test");
    std::shared_ptr<ToskStorage> store = own->NewStorage(KrBase::UTF8StringFromW(appData) + "/Orvanta/Store");
    std::size_t count = 0;
    for (const std::shared_ptr<ToskDistrict>& district : store->AllDistrictParams()) {
        // Stored before the district is counted, so the total includes it: two districts without
        // tokens give 2 once it is stored in both. A store that holds no district stores nothing
        // and gives 0.
        if (!add.empty()) store->StoreToken(add, district);
        count += store->TokensForDistrict(district).size();
    }
    return count;
}

int HandlerTest::Broadcasts()
{
    // Posted messages reach the window procedure only when dispatched, so the queue is emptied
    // before the count is read and reset. This does not wait: a later broadcast falls to the next
    // call.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return std::exchange(g_broadcasts, 0);
}

}  // namespace tokentest
