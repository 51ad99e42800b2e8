// Fixture of the plug-in session tests: the local district of the test program serving a client
// policy the test chooses, the process's one Plugin object ended after each test, launches journaled,
// a scripted UI driver, a window that counts the key-store broadcasts, a default prompt object
// that records how it was made, and identity managers the test can script.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../pluginlib/tosk/tests/district_fixture.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrStoredImpl.h"
#include "tests/RecordingPluginUser.h"

namespace sessiontest {

namespace fs = std::filesystem;

// The DefaultPluginUser the session creates, in place of the server's: records its caption.
class FakeDefaultUser final : public RecordingPluginUserBase<FakeDefaultUser, IDefaultPluginUser> {
public:
    FakeDefaultUser();
    ~FakeDefaultUser() override;
    STDMETHODIMP get_Caption(BSTR* caption) override;
    STDMETHODIMP put_Caption(BSTR caption) override;
    STDMETHODIMP put_ComponentID(BSTR) override { return S_OK; }
    PLATFORM_DISPATCH_FROM_TABLE(FakeDefaultUser, Table())
    static const platform::com::DispatchTable<FakeDefaultUser>& Table();

    std::u16string caption;
};

// What scripted identity managers answer and what they were asked (one record per test).
struct ManagerScript {
    tagEnrollmentResult enroll = ENROLL_RESULT_FINISHED;
    std::u16string enrollUrl;
    tagEnrollmentResult extend = ENROLL_RESULT_FINISHED;
    std::u16string extendUrl;
    int extendMs = 0;  // how long each extension takes
    bool tokenStored = false;
    std::u16string tokenAddress;
    std::vector<std::string> calls;  // "Enroll a", "Extend a d", "Token t", "KeysDidDownload", ...
};
ManagerScript& Script();
std::shared_ptr<KrIdentityManager> NewScriptedManager();

class SessionTest : public tosktest::ToskDistrictTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A client policy with a reader template, the footer and further elements.
    static std::string Policy(const std::string& footer, const std::string& more = "");
    // What open.test serves as its policy ("" serves nothing usable: the default lacks a template).
    static void Serve(const std::string& policy);
    // The process's Plugin object, through the server's class object.
    static platform::com::ComPtr<IPlugin> NewPlugin();
    // Starts the session of `plugin` with the window; asserts S_OK.
    void Begin(LONGLONG window = 0);

    static fs::path DataFolder();  // the roaming application data's "Orvanta"
    static fs::path LowFolder();   // the low-integrity folder's "Orvanta"
    // Key-store broadcasts this thread's window received since the last call.
    int Broadcasts();
    // A second store over the session's database, for seeding and reading rows.
    std::shared_ptr<KrStoredImpl> OwnStore();
    // Plays the browser at a sign-in address and answers the token document.
    static std::string SignIn(const std::string& location, const std::string& user, const std::string& password);

    platform::com::ComPtr<IPlugin> plugin;
    std::shared_ptr<platform::ui::ScriptedDriver> driver;
    std::vector<platform::com::ComPtr<FakeDefaultUser>>& Created();

private:
    HWND listener_ = nullptr;
    DWORD cookie_ = 0;
};

// Plays the browser at a sign-in address of `server` and answers the token document.
std::string SignInAt(krdistrict::Server& server, const std::string& location, const std::string& user,
                     const std::string& password);

// The test's own text of a BSTR, which it frees.
std::string Take(BSTR b);

}  // namespace sessiontest
