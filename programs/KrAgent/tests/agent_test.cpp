// The agent as processes of the real program: its commands and their texts, a killed agent, the
// first run, and the upkeep of the .pdf association, with a short timer second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../../../pluginlib/tosk/tests/district_fixture.h"
#include "baselib/KrBase.h"
#include "kragent/KrAgent.h"
#include "kragent/PdfAssociation.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_testaccount.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::u16string kLeafvaneKey = u"Software\\Orvanta\\Leafvane";
const std::u16string kUserChoiceKey = std::u16string(kragent::kPdfFileExtsKey) + u"\\UserChoice";
const std::u16string kFiler2 = u"/opt/Orvanta/KrFiler2.exe";

fs::path Beside(const char* name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

HRESULT RegisterServer(const char* library)
{
    HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(Beside(library).string()).c_str());
    if (!module) return E_FAIL;
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    const HRESULT hr = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

// Waits for a condition that another process brings about; the limit is only a safety net.
template <class Condition>
bool Eventually(Condition condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Key-store messages that reached this process's listening window.
UINT g_keyStoreMessage = 0;
int g_keyStoreMessages = 0;

LRESULT CALLBACK KeyStoreListener(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != 0 && message == g_keyStoreMessage) ++g_keyStoreMessages;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A top-level window of this process that counts the key-store messages it gets.
HWND KeyStoreListenerWindow()
{
    g_keyStoreMessage = RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &KeyStoreListener;
    wc.lpszClassName = u"AgentTestListener";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, u"AgentTestListener", u"listener", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
}

int KeyStoreMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return g_keyStoreMessages;
}

// Begins and ends a session of the mail COM server in this process.
void RunSession()
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        platform::com::ComPtr<IPlugin> plugin;
        ASSERT_EQ(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_ALL, IID_IPlugin, reinterpret_cast<void**>(&plugin)),
                  S_OK);
        ASSERT_EQ(plugin->BeginSession(0), S_OK);
        plugin->EndSession();
    }
    CoUninitialize();
}

// Sets a named event of the running agent, when there is one.
void SignalEvent(const char16_t* name)
{
    if (HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name)) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// What the calls of a session answer.
struct PassResults {
    HRESULT setup = S_OK;
    HRESULT begin = S_OK;
    HRESULT download = S_OK;
    HRESULT refresh = S_OK;
    HRESULT required = S_OK;
};

// A session whose calls answer as a case says, counting the calls of the loop; with a real session
// set, the calls the agent makes go on to it.
class FakePlugin : public platform::com::Object<FakePlugin, IPlugin> {
public:
    static inline PassResults results;
    static inline bool forward = false;
    static inline platform::com::ComPtr<IPlugin> real;
    static inline HMODULE realModule = nullptr;  // holds the real session's library
    static inline std::atomic<int> downloads{0};
    static inline std::atomic<int> refreshes{0};
    static inline std::atomic<int> checks{0};
    // The passes (counted by the storage refreshes before them) that downloaded.
    static inline std::mutex mutex;
    static inline std::vector<int> downloadPasses;
    // When the refreshes reach this count, the refresh wakes the agent: the wake is then waiting
    // when the next pass begins its wait.
    static inline int wakeAtRefresh = 0;
    // Runs right after the refresh of that count, before the pass's storage check.
    static inline int afterRefresh = 0;
    static inline std::function<void()> afterRefreshDo;
    // The key-store message the session names; 0: none.
    static inline LONG keyStoreMessage = 0;

    static void Reset(const PassResults& with)
    {
        real = nullptr;
        if (realModule) FreeLibrary(realModule);
        realModule = nullptr;
        forward = false;
        results = with;
        downloads = 0;
        refreshes = 0;
        checks = 0;
        wakeAtRefresh = 0;
        afterRefresh = 0;
        afterRefreshDo = nullptr;
        keyStoreMessage = 0;
        std::lock_guard<std::mutex> lock(mutex);
        downloadPasses.clear();
    }
    static std::vector<int> DownloadPasses()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return downloadPasses;
    }

    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_ParentHwnd(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ParentHwnd(LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP BeginSession(LONGLONG window) override { return real ? real->BeginSession(window) : results.begin; }
    STDMETHODIMP get_Policy(IPluginPolicy**) override { return E_NOTIMPL; }
    STDMETHODIMP get_MessageEncryptor(IMessageEncryptor**) override { return E_NOTIMPL; }
    STDMETHODIMP get_BaseRegistryPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_MessageDecryptor(IMessageDecryptor**) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIdentityCount(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_UserIdentityItem(LONG, IUserIdentity**) override { return E_NOTIMPL; }
    STDMETHODIMP EnrollUserIdentity(BSTR, LONGLONG, BSTR, LONG, LONG, BSTR*, tagEnrollmentResult*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DeleteUserIdentity(BSTR, BSTR, LONGLONG, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP SelectDefaultUserIdentity(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP StoreAuthToken(BSTR, BSTR*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_RefreshKeysMessageID(LONG* message) override
    {
        if (real) return real->get_RefreshKeysMessageID(message);
        *message = keyStoreMessage;
        return S_OK;
    }
    STDMETHODIMP DecryptFilestreamToFilestream(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP DecryptFilestreamToTemporaryMessage(LONGLONG, IUnknown*, BSTR, IUnknown*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetDefaultEnrollment(BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP EncryptFilestreamToFilestream(LONGLONG, BSTR, SAFEARRAY*, IUnknown*, BSTR, IUnknown*, BSTR*, BSTR*,
                                               BSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_PasswordIsSet(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPassword(LONGLONG, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetupKrLogging(IUnknown* logging) override
    {
        return real ? real->SetupKrLogging(logging) : results.setup;
    }
    STDMETHODIMP DownloadKeysForEnrollment(LONGLONG, BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_StartupPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_StartupPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP get_EnrollmentPluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_EnrollmentPluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadKeysForActiveEnrollments() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            downloadPasses.push_back(refreshes);
        }
        const HRESULT hr = real ? real->DownloadKeysForActiveEnrollments() : results.download;
        ++downloads;  // counted once the call is over
        return hr;
    }
    STDMETHODIMP RefreshStorage() override
    {
        if (++refreshes == wakeAtRefresh) SignalEvent(kragent::kWakeEventName);
        const HRESULT hr = real ? real->RefreshStorage() : results.refresh;
        if (refreshes == afterRefresh && afterRefreshDo) afterRefreshDo();
        return hr;
    }
    STDMETHODIMP EndSession() override { return E_NOTIMPL; }
    STDMETHODIMP put_ComponentID(BSTR id) override { return real ? real->put_ComponentID(id) : S_OK; }
    STDMETHODIMP SetSharedSecret(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadPolicy() override { return E_NOTIMPL; }
    STDMETHODIMP UpdatePolicy() override { return E_NOTIMPL; }
    STDMETHODIMP IsStorageRefreshRequired(LONG* required) override
    {
        ++checks;
        if (real) return real->IsStorageRefreshRequired(required);
        *required = 1;
        return results.required;
    }
};

class FakePluginFactory : public platform::com::Object<FakePluginFactory, IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        // The real session is made on the thread that asks, as the agent would make it.
        if (FakePlugin::forward && !FakePlugin::real) {
            using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
            HMODULE module = LoadLibraryW(KrBase::WStringFromUTF8(Beside("KrCOM2.so").string()).c_str());
            auto get = module ? reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject")) : nullptr;
            platform::com::ComPtr<IClassFactory> factory;
            if (!get || FAILED(get(CLSID_Plugin, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
                FAILED(factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&FakePlugin::real)))) {
                if (module) FreeLibrary(module);
                return E_FAIL;
            }
            FakePlugin::realModule = module;
        }
        return FakePlugin::CreateInstance(outer, iid, object);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

class AgentTest : public tosktest::ToskDistrictTest {
protected:
    struct Agent {
        pid_t pid = -1;
        fs::path output, errors;
    };
    struct Ended {
        int status = -1;
        std::string output, errors;
    };

    static void SetUpTestSuite()
    {
        ToskDistrictTest::SetUpTestSuite();
        krdistrict::Server& server = DistrictServer();
        server.UpdateDistrict(*server.Find("open.test"), [](krdistrict::DistrictSettings& s) {
            s.policy = "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate></clientPolicy>";
        });
    }
    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // A session begins only with a client policy.
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.open.test/v1/policy");
        // Children start nothing for real, ask nobody, and count a timer second as a millisecond.
        ::setenv("KR_LAUNCH_JOURNAL", "all", 1);
        ::setenv("KR_UI_DRIVER", "none", 1);
        ::setenv("KR_TIMER_SECOND_US", "1000", 1);
        ASSERT_EQ(RegisterServer("KrCOM2.so"), S_OK);
    }
    void TearDown() override
    {
        ::unsetenv("KR_LAUNCH_JOURNAL");
        ::unsetenv("KR_UI_DRIVER");
        ::unsetenv("KR_TIMER_SECOND_US");
        ToskDistrictTest::TearDown();
    }

    Agent Start(const std::vector<std::string>& args)
    {
        Agent agent;
        agent.output = root().path() / ("out" + std::to_string(++outputs_));
        agent.errors = root().path() / ("err" + std::to_string(outputs_));
        const std::string program = Beside("KrAgent").string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, agent.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, agent.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&agent.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) agent.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(agent.pid, 0);
        return agent;
    }
    static Ended Finish(const Agent& agent)
    {
        Ended ended;
        int status = 0;
        if (::waitpid(agent.pid, &status, 0) == agent.pid && WIFEXITED(status)) ended.status = WEXITSTATUS(status);
        for (auto [from, to] : {std::pair{&agent.output, &ended.output}, std::pair{&agent.errors, &ended.errors}}) {
            std::ifstream in(*from, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            *to = text.str();
        }
        // Passed on, so that what a sanitizer reports of the agent shows with the test's own output.
        std::cerr << ended.errors;
        return ended;
    }
    Ended Command(const std::vector<std::string>& args) { return Finish(Start(args)); }

    // True once a run has made its wake event, which it does right before its session and loop.
    static bool Looping()
    {
        HANDLE wake = OpenEventW(EVENT_ALL_ACCESS, FALSE, kragent::kWakeEventName);
        if (wake) CloseHandle(wake);
        return wake != nullptr;
    }
    Agent StartLoop()
    {
        Agent agent = Start({"run"});
        EXPECT_TRUE(Eventually(Looping));
        return agent;
    }
    // Times a line of the agent's log was written.
    int LogCount(const std::string& text) const
    {
        std::ifstream in(root().path() / "state" / "logs" / "KrAgent.log");
        int count = 0;
        for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
        return count;
    }
    // How a download pass or the stop is asked for: by the `wake` or `stop` command, a process of
    // its own, where the commands are what a case looks at; elsewhere by setting the event that
    // command sets, as the start of a sanitized process costs many times the pass it brings.
    enum class By { kCommand, kEvent };
    // Makes the agent start a download pass and waits until it did: every pass before it is over.
    void AwaitDownloadPass(By by = By::kEvent)
    {
        const int before = LogCount("5 Minute timer is up");
        if (by == By::kCommand) {
            ASSERT_EQ(Command({"wake"}).output, "");
        } else {
            SignalEvent(kragent::kWakeEventName);
        }
        ASSERT_TRUE(Eventually([&] { return LogCount("5 Minute timer is up") > before; }));
    }
    void StopAgent(const Agent& agent, By by = By::kEvent)
    {
        if (by == By::kCommand) {
            EXPECT_EQ(Command({"stop"}).output, "");
        } else {
            SignalEvent(kragent::kStopEventName);
        }
        const Ended ended = Finish(agent);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.output, "Stopped.\n");
        if (ended.output != "Stopped.\n") {
            std::ifstream in(root().path() / "state" / "logs" / "KrAgent.log");
            std::stringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << text.str();
        }
    }
    static std::vector<std::vector<std::u16string>> Filer2Launches()
    {
        std::vector<std::vector<std::u16string>> out;
        for (const auto& r : platform::ReadLaunchJournal()) {
            if (r.file == kFiler2) out.push_back(r.argv);
        }
        return out;
    }

private:
    int outputs_ = 0;
};

const char kUsage[] = "Usage: KrAgent COMMAND\nCommands = {run, stop, wake}\n";

TEST_F(AgentTest, CommandsAnswerWithTheirTexts)
{
    KrBase::SetMachineRegistryString(kragent::kOrvantaKey, u"filer2Path", kFiler2);
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    // With no agent running.
    for (const Case& c : std::vector<Case>{{{}, kUsage},
                                           {{"Run"}, kUsage},
                                           {{"wake", "extra"}, "Not running.\n"},
                                           {{"wake"}, "Not running.\n"},
                                           {{"stop"}, "Already stopped.\n"}}) {
        const Ended ended = Command(c.args);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.output, c.output) << (c.args.empty() ? "" : c.args[0]);
    }
    // A stop unregisters the program's association whether or not an agent runs.
    const std::vector<std::vector<std::u16string>> unregister{{kFiler2, u"unregister"}};
    EXPECT_EQ(Filer2Launches(), unregister);

    const Agent first = StartLoop();
    const Ended second = Command({"run"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, "Already running.\n");
    EXPECT_TRUE(Looping());  // the first one is untouched
    AwaitDownloadPass(By::kCommand);
    StopAgent(first, By::kCommand);
    EXPECT_FALSE(Looping());
}

// A records folder of temporaries that is a link: the sweep of every pass could not look, so the
// run says why on its standard error and in its log, and ends with a failure before it loops.
TEST_F(AgentTest, ARunWhereTemporariesAreRefusedSaysWhyAndEnds)
{
    fs::path state;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &state), ERROR_SUCCESS);
    const fs::path records = state / "temporaries", elsewhere = root().path() / "elsewhere";
    fs::remove_all(records);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, records);
    const Ended ended = Command({"run"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.output, "");
    const std::string reason = "Temporaries are refused: the records folder " + records.string() + " is a link.";
    EXPECT_EQ(ended.errors, reason + "\n");
    EXPECT_FALSE(Looping());
    EXPECT_EQ(LogCount("KrAgent does not run: " + reason), 1);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Where there is no folder for the platform's state (a container's arbitrary user id with no home,
// or a home it cannot write), every command says why on the standard error and fails, and the
// program ends cleanly under the sanitizers.
TEST(AgentStart, WithNoFolderForThePlatformsStateEveryCommandSaysWhyAndFails)
{
    const uid_t uid = platform::testing::UnknownUserId();
    for (const auto& setup : platform::testing::FolderlessStarts(uid)) {
        for (const char* command : {"run", "stop"}) {
            SCOPED_TRACE(std::string(setup.what) + ", " + command);
            const auto ended = platform::testing::RunAs(uid, {Beside("KrAgent").string(), command}, setup.environment);
            if (!ended.skipped.empty()) GTEST_SKIP() << ended.skipped;
            EXPECT_EQ(platform::testing::SanitizerReport(ended.errors), "");
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(ended.output, "");
            EXPECT_EQ(ended.errors.rfind("KrAgent does not run: " + setup.reason, 0), 0u) << ended.errors;
            EXPECT_EQ(ended.errors.back(), '\n');
        }
    }
}

TEST_F(AgentTest, KilledAgentLeavesNothingBehind)
{
    const Agent killed = StartLoop();
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(killed.pid, &status, 0), killed.pid);
    const Agent next = StartLoop();
    AwaitDownloadPass(By::kCommand);
    StopAgent(next, By::kCommand);
}

TEST_F(AgentTest, FirstRunRegistersOrUnregistersOnce)
{
    struct Case {
        DWORD firstRun;
        DWORD disabled;
        bool path;
        const char16_t* verb;  // null: nothing launched
    };
    for (const Case& c : {Case{1, 1, true, u"unregister"}, Case{1, 0, true, u"forceregister"},
                          Case{1, 0, false, nullptr}, Case{0, 0, true, nullptr}}) {
        SCOPED_TRACE(testing::Message() << c.firstRun << c.disabled << c.path);
        platform::ClearLaunchJournal();
        KrBase::SetUserRegistryDword(kragent::kAgentKey, u"FirstRun", c.firstRun);
        KrBase::SetUserRegistryDword(kLeafvaneKey, u"DisableWPXPDFReader", c.disabled);
        KrBase::SetMachineRegistryString(kragent::kOrvantaKey, u"filer2Path", c.path ? kFiler2 : u"");
        const Agent agent = StartLoop();
        std::vector<std::vector<std::u16string>> expected;
        if (c.verb) expected.push_back({kFiler2, c.verb});
        EXPECT_EQ(Filer2Launches(), expected);
        EXPECT_EQ(KrBase::GetUserRegistryDword(kragent::kAgentKey, u"FirstRun", 7), 0u);
        AwaitDownloadPass();
        KrBase::SetMachineRegistryString(kragent::kOrvantaKey, u"filer2Path", u"");
        StopAgent(agent);
    }
}

TEST_F(AgentTest, TakesThePdfAssociationBack)
{
    KrBase::SetUserRegistryString(kragent::kPdfFileExtsKey, u"Application", u"Reader.exe");
    KrBase::SetUserRegistryString(kragent::kPdfFileExtsKey, u"Progid", u"Other.Document");
    const Agent agent = StartLoop();
    // Without a UserChoice key the first repair makes one.
    ASSERT_TRUE(Eventually([] { return !kragent::PdfAssociationNeedsRepair(); }));
    EXPECT_FALSE(KrBase::HasRegistryDword(HKEY_CURRENT_USER, kragent::kPdfFileExtsKey, u"Application"));
    EXPECT_TRUE(KrBase::GetUserRegistryString(kragent::kPdfFileExtsKey, u"Application", 260).empty());
    // Another program takes the choice, with values of its own beside it. Its own value goes in
    // first, while the choice is still the agent's and there is nothing to repair, so that the
    // agent meets the two as one act: a repair between them would leave the second behind.
    KrBase::SetUserRegistryString(kUserChoiceKey, u"Hash", u"abc");
    KrBase::SetUserRegistryString(kUserChoiceKey, u"Progid", u"wpxpdf2");
    ASSERT_TRUE(Eventually([] { return !kragent::PdfAssociationNeedsRepair(); }));
    EXPECT_TRUE(KrBase::GetUserRegistryString(kUserChoiceKey, u"Hash", 260).empty());
    KrBase::SetUserRegistryString(kragent::kPdfFileExtsKey, u"Progid", u"WPXPDF");
    ASSERT_TRUE(Eventually([] { return !kragent::PdfAssociationNeedsRepair(); }));
    StopAgent(agent, By::kCommand);
    // The per-machine ProgID is left to the program that registers it.
    std::u16string machine;
    EXPECT_FALSE(KrBase::ReadRegistryString(machine, HKEY_LOCAL_MACHINE, u"Software\\Classes\\wpxpdf", u"", 260));
}

TEST_F(AgentTest, SwitchedOffAssociationIsNeverTouched)
{
    struct Case {
        DWORD user;  // 99: missing
        DWORD machine;
    };
    for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{99, 1}}) {
        SCOPED_TRACE(testing::Message() << c.user << "/" << c.machine);
        KrBase::DeleteUserRegistryValue(kLeafvaneKey, u"DisableWPXPDFReader");
        if (c.user != 99) KrBase::SetUserRegistryDword(kLeafvaneKey, u"DisableWPXPDFReader", c.user);
        KrBase::SetMachineRegistryDword(kLeafvaneKey, u"DisableWPXPDFReader", c.machine);
        KrBase::SetUserRegistryString(kragent::kPdfFileExtsKey, u"Progid", u"Other.Document");
        const Agent agent = StartLoop();
        // Two download passes, each of which also checks the association.
        AwaitDownloadPass();
        AwaitDownloadPass();
        EXPECT_EQ(KrBase::GetUserRegistryString(kragent::kPdfFileExtsKey, u"Progid", 260), u"Other.Document");
        StopAgent(agent);
    }
}

// The fake session in place of the real one while it lives.
class FakeSessionRegistration {
public:
    FakeSessionRegistration()
    {
        platform::com::ComPtr<IClassFactory> factory;
        using FactoryBase = platform::com::Object<FakePluginFactory, IClassFactory>;
        EXPECT_EQ(FactoryBase::CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        EXPECT_EQ(
            CoRegisterClassObject(CLSID_Plugin, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
            S_OK);
    }
    ~FakeSessionRegistration() { EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK); }
    FakeSessionRegistration(const FakeSessionRegistration&) = delete;
    FakeSessionRegistration& operator=(const FakeSessionRegistration&) = delete;

private:
    DWORD cookie_ = 0;
};

// `run` of the agent on a thread of the test process.
class InProcessAgent {
public:
    InProcessAgent()
        : thread_([this] {
              kragent::AgentMain({u"KrAgent", u"run"}, &output_, &errors_);
              ended_ = true;
          })
    {
    }
    ~InProcessAgent()
    {
        if (!thread_.joinable()) return;
        SignalEvent(kragent::kStopEventName);
        thread_.join();
    }
    InProcessAgent(const InProcessAgent&) = delete;
    InProcessAgent& operator=(const InProcessAgent&) = delete;

    bool Ended() const { return ended_; }
    // Stops the agent (when it still runs) and gives what it wrote.
    std::string Finish()
    {
        if (!ended_) SignalEvent(kragent::kStopEventName);
        thread_.join();
        return output_;
    }

private:
    std::string output_, errors_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A failed download or storage call is logged and the loop goes on; only a session that could not
// be set up or begun ends the run, before any pass.
TEST_F(AgentTest, FailedPassCallsLeaveTheLoopRunning)
{
    FakeSessionRegistration fake;
    struct Case {
        const char* name;
        PassResults results;
        bool loops;
    };
    for (const Case& c : {Case{"every pass call fails", {S_OK, S_OK, E_FAIL, E_FAIL, E_FAIL}, true},
                          Case{"only the storage check fails", {S_OK, S_OK, S_OK, S_OK, E_FAIL}, true},
                          Case{"logging set-up fails", {E_FAIL, S_OK, S_OK, S_OK, S_OK}, false},
                          Case{"session does not begin", {S_OK, E_FAIL, S_OK, S_OK, S_OK}, false}}) {
        SCOPED_TRACE(c.name);
        FakePlugin::Reset(c.results);
        InProcessAgent agent;
        if (c.loops) {
            // Passes after the failed download, then a woken pass downloads again.
            EXPECT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::checks >= 3; }));
            SignalEvent(kragent::kWakeEventName);
            EXPECT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::downloads >= 2; }));
            EXPECT_FALSE(agent.Ended());
            EXPECT_GE(FakePlugin::refreshes, 3);
        } else {
            EXPECT_TRUE(Eventually([&] { return agent.Ended(); }));
        }
        EXPECT_EQ(agent.Finish(), c.loops ? "Stopped.\n" : "");
        if (!c.loops) {
            EXPECT_EQ(FakePlugin::downloads + FakePlugin::refreshes + FakePlugin::checks, 0);
        }
        EXPECT_FALSE(Looping());
    }
}

// The passes are counted by the session's storage refreshes, one after every wait: unwoken, the
// agent downloads at pass 0 and pass 300; a wake that arrives for pass 100's wait makes pass 101
// download, and the next unwoken download comes 300 passes after that.
TEST_F(AgentTest, WakeAtPass100MovesTheNextDownloadsTo101And401)
{
    FakeSessionRegistration fake;
    struct Case {
        int wakeAtRefresh;  // 0: never woken
        std::vector<int> downloadPasses;
    };
    for (const Case& c : {Case{0, {0, 300, 600}}, Case{100, {0, 101, 401}}}) {
        SCOPED_TRACE(c.wakeAtRefresh);
        FakePlugin::Reset({});
        FakePlugin::wakeAtRefresh = c.wakeAtRefresh;
        InProcessAgent agent;
        EXPECT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::downloads >= 3; }));
        EXPECT_EQ(agent.Finish(), "Stopped.\n");
        const std::vector<int> passes = FakePlugin::DownloadPasses();
        ASSERT_GE(passes.size(), 3u);
        EXPECT_EQ(std::vector<int>(passes.begin(), passes.begin() + 3), c.downloadPasses);
    }
}

// The client policy with or without key prefetch, and the district answering normally.
std::function<void(krdistrict::DistrictSettings&)> PrefetchPolicy(bool prefetch)
{
    return [prefetch](krdistrict::DistrictSettings& s) {
        s.policy = std::string("<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate>") +
                   (prefetch ? "<signerKeyPreFetch value=\"1\"/>" : "") + "</clientPolicy>";
        s.answer = {};
    };
}

void SetDistrictAnswer(krdistrict::Server& server, int httpStatus)
{
    server.UpdateDistrict(*server.Find("open.test"), [httpStatus](krdistrict::DistrictSettings& s) {
        s.answer = httpStatus == 0 ? krdistrict::ForcedAnswer{}
                                   : krdistrict::ForcedAnswer{krdistrict::ForcedAnswer::kHttp, httpStatus, ""};
    });
}

// Enrols alice through a session of this process, with key prefetch in the client policy.
void EnrolAlice(krdistrict::Server& server)
{
    server.UpdateDistrict(*server.Find("open.test"), PrefetchPolicy(true));
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        platform::com::ComPtr<IPlugin> plugin;
        ASSERT_EQ(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_ALL, IID_IPlugin, reinterpret_cast<void**>(&plugin)),
                  S_OK);
        ASSERT_EQ(plugin->BeginSession(0), S_OK);
        platform::com::Bstr email(u"alice@open.test");
        BSTR url = nullptr;
        tagEnrollmentResult result{};
        ASSERT_EQ(plugin->EnrollUserIdentity(email.Get(), 0, nullptr, 0, 0, &url, &result), S_OK);
        SysFreeString(url);
        ASSERT_EQ(result, ENROLL_RESULT_FINISHED);
        plugin->EndSession();
    }
    CoUninitialize();
}

// With the clock this far on, alice's enrolment is due at every download pass.
constexpr long long kMoved = 10 * 24 * 3600;

// The agent asks the district once at the first pass, once at the 300th, once at a woken pass,
// and goes on looping while the district answers with an error.
TEST_F(AgentTest, DownloadsAliceKeysAtTheFirstPassEvery300PassesAndWhenWoken)
{
    krdistrict::Server& server = DistrictServer();
    EnrolAlice(server);
    server.SetClockOffset(kMoved);
    ::setenv("KR_PLATFORM_TIME", ("+" + std::to_string(kMoved)).c_str(), 1);

    // The agent's session downloads the policy once; every download pass then asks for keys once.
    const unsigned long long before = server.ServedCount();
    const auto requests = [&] { return static_cast<int>(server.ServedCount() - before) - 1; };
    const auto passes = [&] { return LogCount("5 Minute timer is up"); };
    const Agent agent = StartLoop();
    EXPECT_TRUE(Eventually([&] { return passes() >= 2; }));  // pass 0 and pass 300, unwoken
    AwaitDownloadPass();
    // A pass logs before it asks, so the count of requests catches up with the passes.
    EXPECT_TRUE(Eventually([&] { return requests() == passes(); }));

    // An unreachable district fails the download; the loop keeps running its passes.
    SetDistrictAnswer(server, 503);
    AwaitDownloadPass();
    AwaitDownloadPass();
    StopAgent(agent);
    ::unsetenv("KR_PLATFORM_TIME");
    server.SetClockOffset(0);
    server.UpdateDistrict(*server.Find("open.test"), PrefetchPolicy(false));
}

// After a failed download the enrolment waits an hour before it is asked for again: a district
// that is back is asked at the first download pass after that hour. The agent runs in this process
// so that its clock can move, with its session counted on the way.
TEST_F(AgentTest, DistrictBackAfterAnOutageIsAskedAgainOnceTheHourIsOver)
{
    krdistrict::Server& server = DistrictServer();
    EnrolAlice(server);
    const auto moveClock = [&](long long seconds) {
        server.SetClockOffset(seconds);
        platform::SetTimeOffset(seconds * 10000000LL);
    };
    moveClock(kMoved);
    SetDistrictAnswer(server, 503);
    const unsigned long long before = server.ServedCount();
    const auto requests = [&] { return static_cast<int>(server.ServedCount() - before); };
    {
        FakeSessionRegistration fake;
        FakePlugin::Reset({});
        FakePlugin::forward = true;
        InProcessAgent agent;
        // Wakes the agent and waits until the download of the pass it brings is over.
        const auto downloadPass = [&] {
            const int before = FakePlugin::downloads;
            SignalEvent(kragent::kWakeEventName);
            return Eventually([&] { return agent.Ended() || FakePlugin::downloads > before; });
        };
        // The session's policy, then pass 0 asks for keys and fails.
        ASSERT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::downloads >= 1; }));
        const int failed = requests();
        EXPECT_GE(failed, 2);

        SetDistrictAnswer(server, 0);
        ASSERT_TRUE(downloadPass());
        EXPECT_EQ(requests(), failed);  // back, but within the hour
        moveClock(kMoved + 3601);
        ASSERT_TRUE(downloadPass());
        const int extended = requests();
        EXPECT_GT(extended, failed);
        // The keys now reach a week ahead: nothing is due.
        ASSERT_TRUE(downloadPass());
        EXPECT_EQ(requests(), extended);
        EXPECT_FALSE(agent.Ended());
        EXPECT_EQ(agent.Finish(), "Stopped.\n");
        // The agent leaves its session begun; this process's later sessions need it ended.
        if (FakePlugin::real) FakePlugin::real->EndSession();
        FakePlugin::Reset({});
    }
    platform::ResetClock();
    server.SetClockOffset(0);
    server.UpdateDistrict(*server.Find("open.test"), PrefetchPolicy(false));
}

// Data of the older storage (a store a protected-mode process left in the low folder) is moved into
// the agent's store and announced once to the windows of other processes, whether it was there
// when the agent began its session or appeared while it ran; without it, nothing is announced.
TEST_F(AgentTest, OlderStorageIsMovedAndAnnouncedOnce)
{
    HWND window = KeyStoreListenerWindow();
    ASSERT_NE(window, nullptr);
    const fs::path low = fs::path(KrBase::UTF8StringFromW(KrBase::LocalLowFolderPath())) / "Orvanta";
    const fs::path hidden = low.parent_path() / "Orvanta.later";
    const fs::path older = low / "db1.dat";
    // One store left by a protected-mode session, copied in for each case that has one.
    const fs::path kept = low.parent_path() / "Orvanta.kept";
    platform::SetProtectedMode(true);
    RunSession();
    platform::SetProtectedMode(false);
    ASSERT_TRUE(fs::exists(older));
    fs::rename(low, kept);
    enum Older { kNone, kAtStart, kLater };
    for (const Older when : {kNone, kAtStart, kLater}) {
        SCOPED_TRACE(when);
        // What an earlier move left behind, without a marker, is no older storage.
        fs::remove_all(low);
        // Made whole beforehand and moved in at once, so that no pass sees half a store.
        if (when != kNone) fs::copy(kept, when == kAtStart ? low : hidden, fs::copy_options::recursive);
        KeyStoreMessages();
        g_keyStoreMessages = 0;
        const Agent agent = StartLoop();
        if (when == kLater) {
            AwaitDownloadPass();
            EXPECT_EQ(KeyStoreMessages(), 0);
            fs::rename(hidden, low);
        }
        if (when != kNone) {
            EXPECT_TRUE(Eventually([] { return KeyStoreMessages() >= 1; }));
        }
        // Further passes find nothing more to move.
        AwaitDownloadPass();
        AwaitDownloadPass();
        EXPECT_EQ(KeyStoreMessages(), when == kNone ? 0 : 1);
        EXPECT_FALSE(fs::exists(older));
        StopAgent(agent);
    }
    DestroyWindow(window);
}

// A store that appears while a pass runs, after its refresh looked and before its check, is moved
// by the next pass and announced once: the pass that found it waiting does not announce it too.
TEST_F(AgentTest, OlderStorageAppearingWithinAPassIsAnnouncedOnce)
{
    HWND window = KeyStoreListenerWindow();
    ASSERT_NE(window, nullptr);
    const fs::path low = fs::path(KrBase::UTF8StringFromW(KrBase::LocalLowFolderPath())) / "Orvanta";
    const fs::path hidden = low.parent_path() / "Orvanta.later";
    platform::SetProtectedMode(true);
    RunSession();
    platform::SetProtectedMode(false);
    ASSERT_TRUE(fs::exists(low / "db1.dat"));
    fs::rename(low, hidden);

    FakeSessionRegistration fake;
    FakePlugin::Reset({});
    FakePlugin::forward = true;
    FakePlugin::afterRefresh = 3;
    FakePlugin::afterRefreshDo = [&] { fs::rename(hidden, low); };
    KeyStoreMessages();
    g_keyStoreMessages = 0;
    {
        InProcessAgent agent;
        EXPECT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::refreshes >= 8; }));
        EXPECT_EQ(agent.Finish(), "Stopped.\n");
    }
    EXPECT_FALSE(fs::exists(low / "db1.dat"));
    EXPECT_EQ(KeyStoreMessages(), 1);
    if (FakePlugin::real) FakePlugin::real->EndSession();
    FakePlugin::Reset({});
    DestroyWindow(window);
}

// A store that the refresh does not take over stays waiting: the agent announces it at every
// pass after the one that first found it, as that pass cannot tell it from one that appeared
// while it ran.
TEST_F(AgentTest, OlderStorageTheRefreshLeavesIsAnnouncedFromTheNextPassOn)
{
    HWND window = KeyStoreListenerWindow();
    ASSERT_NE(window, nullptr);
    FakeSessionRegistration fake;
    FakePlugin::Reset({});
    FakePlugin::keyStoreMessage = static_cast<LONG>(g_keyStoreMessage);
    KeyStoreMessages();
    g_keyStoreMessages = 0;
    {
        InProcessAgent agent;
        EXPECT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::checks >= 4; }));
        EXPECT_EQ(agent.Finish(), "Stopped.\n");
    }
    EXPECT_EQ(KeyStoreMessages(), FakePlugin::checks - 1);
    FakePlugin::Reset({});
    DestroyWindow(window);
}

std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// TMP and TEMP name `folder` for as long as it lives.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const fs::path& folder)
    {
        for (const char* name : {"TMP", "TEMP"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::setenv(name, folder.c_str(), 1);
        }
    }
    ~TemporaryFolderSetting()
    {
        for (const char* name : {"TMP", "TEMP"}) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Clear content that a program of the suite left in a temporary when it was killed is removed at
// the agent's first pass and at every download pass after it; what a living program holds stays,
// and so does what the user keeps under a name such as a temporary takes: a file in a temporary
// folder of the user's own, and a copy that a program which has ended saved elsewhere.
TEST_F(AgentTest, DownloadPassesRemoveTheTemporariesOfKilledPrograms)
{
    const std::string clear(100000, 'c');
    const fs::path temp = root().path() / "temp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::owner_all);
    const TemporaryFolderSetting setting(temp);
    std::ofstream(temp / "AB12.tmp") << "the user's";
    fs::create_directories(root().path() / "docs");
    const fs::path saved = root().path() / "docs" / "AB12.tmp";
    // Made before the agent's thread starts: a child forked meanwhile could inherit a lock that
    // thread holds.
    platform::testing::HeldInChild([&] {
        const std::string made = platform::testing::MakeTemporaryHolding("saved by the user");
        const bool moved = MoveFileExW(KrBase::WStringFromUTF8(made).c_str(),
                                       KrBase::WStringFromUTF8(saved.string()).c_str(), MOVEFILE_REPLACE_EXISTING);
        return moved ? saved.string() : std::string();
    }).Kill();
    ASSERT_EQ(Contents(saved), "saved by the user");
    auto kept = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(Contents(temp / "AB12.tmp"), "the user's");
        EXPECT_EQ(Contents(saved), "saved by the user");
    };
    auto make = [&] { return platform::testing::MakeTemporaryHolding(clear); };
    platform::testing::HeldInChild killedBefore(make), killedLater(make), living(make);
    for (const auto* holder : {&killedBefore, &killedLater, &living}) ASSERT_FALSE(holder->path().empty());
    killedBefore.Kill();
    FakeSessionRegistration fake;
    FakePlugin::Reset({});
    InProcessAgent agent;
    // The first pass downloads and sweeps, then waits; its refresh comes after.
    ASSERT_TRUE(Eventually([&] { return agent.Ended() || FakePlugin::refreshes >= 1; }));
    EXPECT_FALSE(fs::exists(killedBefore.path()));
    EXPECT_EQ(Contents(killedLater.path()), clear);
    kept("after the first pass");

    killedLater.Kill();
    SignalEvent(kragent::kWakeEventName);
    ASSERT_TRUE(Eventually([&] {
        const std::vector<int> passes = FakePlugin::DownloadPasses();
        return agent.Ended() || (passes.size() >= 2 && FakePlugin::refreshes > passes[1]);
    }));
    EXPECT_FALSE(fs::exists(killedLater.path()));
    EXPECT_EQ(Contents(living.path()), clear);
    kept("after the second pass");
    EXPECT_EQ(agent.Finish(), "Stopped.\n");
}

}  // namespace
