/*
 * Exercises the client side of KrLogging: a manager that holds a counted wrapper around a COM
 * logging component, scope traces that write on entry and exit, and the text formatting helpers.
 * The LoggingClientTest fixture sets the level in the registry, starts capturing records and
 * debugger output, and afterwards shuts down the manager behind Module(). Its tests drive managers
 * and traces and compare the captured texts. Where the real component will not do, two small COM
 * classes replace it: one can fail its writes or call back during them, the other lacks the
 * logging interface.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrLogging.h"
#include "platform/com_object.h"
#include "platform/core.h"
#include "platform/core_testroot_gtest.h"
#include "platform/registry.h"

// An object that is no logging component at all.
struct INothing : IUnknown {};
PLATFORM_DEFINE_IID(INothing, IUnknown, "{0E0A3C61-2B7D-4C4F-9A51-6B1A5D6C7E01}");

namespace {

using platform::com::ComPtr;
using platform::logging::Record;

// The value goes to the registry before ReloadSettings, so that the reload finds the new level. A
// failed ASSERT_EQ leaves only this helper, not the test that called it.
void SetLevel(DWORD level)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level),
              ERROR_SUCCESS);
    RegCloseKey(k);
    platform::logging::ReloadSettings();
}

// "level:text" of every captured line of one logger ("" for handle 0).
std::vector<std::string> Lines(const std::string& logger)
{
    std::vector<std::string> out;
    // TakeCaptured empties the capture, so records of other loggers are dropped here, not kept for
    // a later call.
    for (const Record& r : platform::logging::TakeCaptured()) {
        if (r.logger == logger) out.push_back(std::to_string(r.level) + ":" + r.text);
    }
    return out;
}

// A component whose writes can be made to fail, for the failure paths, and whose info lines go to
// a hook, so a test can act at the moment a line is written.
class FailingLogging final : public platform::com::Object<FailingLogging, IKrLogging> {
public:
    // Static, so a test can switch it without a pointer to the instance behind the manager. It
    // also outlives the instance, so a test that sets it must set it back.
    static inline std::atomic<bool> fail{false};
    // Unlike the flag this is not atomic: set and clear it only while no other thread logs.
    static inline std::function<void(const char*)> onInfo;
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Initialize(BSTR) override { return S_OK; }
    STDMETHODIMP GetLoggerW(BSTR, LONG* h) override { return *h = 7, S_OK; }
    STDMETHODIMP GetLogger(LPCSTR, LONG* h) override { return *h = 7, S_OK; }
    STDMETHODIMP IsDebugEnabled(LONG, VARIANT_BOOL* on) override { return Yes(on); }
    STDMETHODIMP IsInfoEnabled(LONG, VARIANT_BOOL* on) override { return Yes(on); }
    STDMETHODIMP IsWarnEnabled(LONG, VARIANT_BOOL* on) override { return Yes(on); }
    STDMETHODIMP IsErrorEnabled(LONG, VARIANT_BOOL* on) override { return Yes(on); }
    STDMETHODIMP IsFatalEnabled(LONG, VARIANT_BOOL* on) override { return Yes(on); }
    STDMETHODIMP DebugW(LONG, BSTR) override { return Result(); }
    STDMETHODIMP InfoW(LONG, BSTR) override { return Result(); }
    STDMETHODIMP WarnW(LONG, BSTR) override { return Result(); }
    STDMETHODIMP ErrorW(LONG, BSTR) override { return Result(); }
    STDMETHODIMP FatalW(LONG, BSTR) override { return Result(); }
    STDMETHODIMP Debug(LONG, LPCSTR) override { return Result(); }
    // The hook runs on the writing thread, inside the caller's call and before the result is
    // chosen, so it meets the manager in mid-operation.
    STDMETHODIMP Info(LONG, LPCSTR text) override
    {
        if (onInfo) onInfo(text);
        return Result();
    }
    STDMETHODIMP Warn(LONG, LPCSTR) override { return Result(); }
    STDMETHODIMP Error(LONG, LPCSTR) override { return Result(); }
    STDMETHODIMP Fatal(LONG, LPCSTR) override { return Result(); }
    STDMETHODIMP LogControllerUnknown(IUnknown** c) override { return *c = nullptr, S_OK; }

private:
    static HRESULT Yes(VARIANT_BOOL* on) { return *on = VARIANT_TRUE, S_OK; }
    static HRESULT Result() { return fail.load() ? E_FAIL : S_OK; }
};

class NotALogger final : public platform::com::Object<NotALogger, INothing> {};

class LoggingClientTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        SetLevel(5);
        platform::logging::StartCapture();
        platform::StartDebugOutputCapture();
    }
    void TearDown() override
    {
        // Undoes a Suspend left by a test that stopped early. The manager must then let go of its
        // component before CoUninitialize, because COM interfaces may not be used after it.
        KrLoggingManager::Module().Resume();
        KrLoggingManager::Module().Uninitialize();
        platform::StopDebugOutputCapture();
        platform::logging::StopCapture();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    KrLoggingManager& module() { return KrLoggingManager::Module(); }

    // Returns the controller object to hand to a manager. A component that has none yet answers
    // with null, so it is initialized and asked a second time.
    static ComPtr<IUnknown> Controller()
    {
        ComPtr<IKrLogging> created;
        EXPECT_EQ(
            CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_ALL, IID_IKrLogging, reinterpret_cast<void**>(&created)),
            S_OK);
        ComPtr<IUnknown> controller;
        created->LogControllerUnknown(&controller);
        if (!controller) {
            created->Initialize(nullptr);
            created->LogControllerUnknown(&controller);
        }
        return controller;
    }
};

TEST_F(LoggingClientTest, WithoutControllerNothingIsWrittenAndTracesGoToTheDebugger)
{
    KrLoggingManager& m = module();
    EXPECT_FALSE(m.IsDebugEnabled(0));
    EXPECT_FALSE(m.IsFatalEnabled(0));
    EXPECT_EQ(m.GetLogger("KrBaseLib.X"), 0);
    m.Info(0, "nothing");
    m.ErrorW(0, u"nothing");
    {
        // Without a controller the trace gets handle 0 and reports once to the debugger. The
        // single line expected below also shows that entry, exit and the two writes above send
        // nothing there.
        KrScopeLogger trace("KrBaseLib", "KrBase::Something", 5);
        EXPECT_EQ(trace.Logger(), 0);
    }
    EXPECT_TRUE(platform::logging::TakeCaptured().empty());
    EXPECT_EQ(platform::TakeDebugOutput(),
              std::vector<std::string>{"[KrBaseLib | KrBase::Something] Failed to create logger object"});
}

TEST_F(LoggingClientTest, ProgramStartWritesEntryAndExitInOrder)
{
    KrLog_Initialize(u"BaseLibTest");
    ASSERT_TRUE(module().ControllerSet());
    EXPECT_EQ(Lines(""), std::vector<std::string>{"4:Initializing the Logger for BaseLibTest app."});
    {
        KrScopeLogger outer("KrBaseLib", "KrBase::Outer", 5);
        // Destroyed in reverse order of declaration, so inner writes its exit before outer does.
        // The logger name is both arguments joined by a dot.
        KrScopeLogger inner("KrBaseLib", "KrBase::Inner", 5);
        inner.Write("work");
    }
    std::vector<std::string> all;
    for (const Record& r : platform::logging::TakeCaptured()) all.push_back(r.logger + "|" + r.text);
    EXPECT_EQ(all,
              (std::vector<std::string>{"KrBaseLib.KrBase::Outer|entering...", "KrBaseLib.KrBase::Inner|entering...",
                                        "KrBaseLib.KrBase::Inner|work", "KrBaseLib.KrBase::Inner|exiting...",
                                        "KrBaseLib.KrBase::Outer|exiting..."}));
}

TEST_F(LoggingClientTest, TraceLevelsChooseTheWrite)
{
    KrLog_Initialize(u"BaseLibTest");
    platform::logging::TakeCaptured();
    struct Case {
        int level;
        std::vector<std::string> expected;
    };
    // Level 0 writes nothing, 1 and 3 write at their own level, and 7, beyond the five levels of
    // the component, falls back to 4 and gives "4:entering...".
    for (const Case& c : std::vector<Case>{{0, {}},
                                           {1, {"1:entering...", "1:exiting..."}},
                                           {3, {"3:entering...", "3:exiting..."}},
                                           {7, {"4:entering...", "4:exiting..."}}}) {
        {
            KrScopeLogger trace("KrBaseLib", "Levels", c.level);
        }
        EXPECT_EQ(Lines("KrBaseLib.Levels"), c.expected) << "level " << c.level;
    }
}

TEST_F(LoggingClientTest, SuspendedTraceHasItsLoggerButWritesNothing)
{
    KrLog_Initialize(u"BaseLibTest");
    platform::logging::TakeCaptured();
    module().Suspend();
    {
        KrScopeLogger trace("KrBaseLib", "Quiet", 5);
        // Suspending stops the writes but not the lookup, so the handle is non-zero while the
        // level check answers false.
        EXPECT_NE(trace.Logger(), 0);
        EXPECT_FALSE(module().IsErrorEnabled(trace.Logger()));
    }
    module().Resume();
    {
        KrScopeLogger trace("KrBaseLib", "Quiet", 5);
    }
    // One pair, not two: the capture was not read in between, so lines from the suspended trace
    // would show up here as well.
    EXPECT_EQ(Lines("KrBaseLib.Quiet"), (std::vector<std::string>{"5:entering...", "5:exiting..."}));
}

TEST_F(LoggingClientTest, TwoModulesShareOneWrapper)
{
    KrLoggingManager first, second;
    first.Initialize(u"BaseLibTest");
    ASSERT_TRUE(first.ControllerSet());
    // Adopting raises the count of the same wrapper from 1 to 2 instead of making a new one. Each
    // manager's Uninitialize takes one off, so the raw pointer below is good only while first is
    // still counted in.
    ASSERT_TRUE(second.AdoptWrapperOf(first));
    KrLoggingWrapper* shared = first.Wrapper();
    EXPECT_EQ(second.Wrapper(), shared);
    EXPECT_EQ(shared->Count(), 2u);

    second.Uninitialize();
    EXPECT_EQ(shared->Count(), 1u);
    EXPECT_EQ(second.Wrapper(), nullptr);
    EXPECT_FALSE(second.ControllerSet());
    EXPECT_FALSE(second.IsInfoEnabled(0));
    EXPECT_TRUE(first.IsInfoEnabled(0));  // the other module still writes

    first.Uninitialize();
    EXPECT_EQ(first.Wrapper(), nullptr);
    EXPECT_FALSE(first.ComInitialized());
    first.Uninitialize();  // any number of times
}

TEST_F(LoggingClientTest, HandOverWithUnknown)
{
    ComPtr<IUnknown> controller = Controller();
    ASSERT_TRUE(controller);

    // Null before any controller: no state, no line (nobody to write it).
    KrLog_ReinitializeFromUnknown(nullptr, u"KrCOM2");
    EXPECT_EQ(module().Wrapper(), nullptr);

    KrLog_ReinitializeFromUnknown(controller.Get(), u"KrCOM2");
    KrLog_ReinitializeFromUnknown(controller.Get(), u"KrCOM2");  // installs nothing, still says so
    KrLog_ReinitializeFromUnknown(nullptr, u"KrCOM3");
    EXPECT_EQ(Lines(""), (std::vector<std::string>{
                             "4:Re-initialized the Logger from KrCOM2 module using IUnknown.",
                             "4:Re-initialized the Logger from KrCOM2 module using IUnknown.",
                             "2:Re-initialization from KrCOM3 module using IUnknown cannot be completed as the "
                             "incoming IUnknown is null"}));
}

TEST_F(LoggingClientTest, ControllerWithoutTheInterfaceLeavesAnEmptyWrapper)
{
    ComPtr<IUnknown> stranger;
    ASSERT_EQ(NotALogger::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&stranger)), S_OK);
    // The wrapper is created even though the object refuses IKrLogging. A non-null Wrapper()
    // therefore does not mean that logging works; ControllerSet() tells that.
    module().SetController(stranger.Get());
    ASSERT_NE(module().Wrapper(), nullptr);
    EXPECT_FALSE(module().Wrapper()->HasInterface());
    EXPECT_FALSE(module().ControllerSet());

    // The temporary pointer is released at the end of this statement, so the manager has to hold a
    // reference of its own for the checks below.
    module().SetController(Controller().Get());
    EXPECT_TRUE(module().ControllerSet());
    EXPECT_TRUE(module().IsInfoEnabled(0));
}

TEST_F(LoggingClientTest, FailingComponentThrowsButNeverFromADestructor)
{
    ComPtr<IUnknown> fake;
    ASSERT_EQ(FailingLogging::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&fake)), S_OK);
    module().SetController(fake.Get());
    ASSERT_TRUE(module().ControllerSet());
    FailingLogging::fail = true;
    try {
        module().Info(0, "x");
        ADD_FAILURE() << "no exception";
    } catch (const KrComError& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_EQ(e.Iid(), IID_IKrLogging);
    }
    // Cleared so that the entry trace succeeds; setting it again inside the block makes just the
    // exit write fail. That write happens in a destructor, where an escaping exception would end
    // the program through std::terminate.
    FailingLogging::fail = false;
    {
        KrScopeLogger trace("KrBaseLib", "Failing", 5);
        FailingLogging::fail = true;  // the exit trace fails
    }
    EXPECT_NO_THROW({ KrLoggingManager other; });
    // The flag is static, so it must be cleared before TearDown shuts the manager down and before
    // later tests.
    FailingLogging::fail = false;
}

// The last module's shut-down writes its final line while its wrapper is already counted out: a
// module handed that wrapper in the meantime would keep it after it is destroyed.
TEST_F(LoggingClientTest, NoModuleAdoptsAWrapperBeingDestroyed)
{
    ComPtr<IUnknown> fake;
    ASSERT_EQ(FailingLogging::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&fake)), S_OK);
    KrLoggingManager first, second;
    first.SetController(fake.Get());
    ASSERT_TRUE(first.ControllerSet());
    bool adopted = false;
    FailingLogging::onInfo = [&](const char* text) {
        // Runs from inside first.Uninitialize(), when the count has already dropped, and tries to
        // join the dying wrapper. Adoption has to be refused at that point.
        if (std::strstr(text, "Deleting it")) adopted = second.AdoptWrapperOf(first);
    };
    first.Uninitialize();
    // The hook holds references to locals of this test, so it must be gone before they are.
    FailingLogging::onInfo = nullptr;
    EXPECT_FALSE(adopted);
    EXPECT_EQ(second.Wrapper(), nullptr);
    EXPECT_EQ(first.Wrapper(), nullptr);
}

TEST_F(LoggingClientTest, StateChangesWhileOtherThreadsLog)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        // These threads trace while the loop below keeps starting and stopping the module manager,
        // so a trace may meet it initialized, suspended or empty.
        writers.emplace_back([&] {
            while (!stop.load()) {
                KrScopeLogger trace("KrBaseLib", "Racer", 5);
                trace.Write("line");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        KrLog_Initialize(u"BaseLibTest");
        module().Suspend();
        module().Resume();
        KrLog_Uninitialize();
    }
    // Set before joining, since the writers loop until they see it.
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(module().Wrapper(), nullptr);
}

TEST(FormatStringTest, CutsAt10239Characters)
{
    std::string big(20000, 'x');
    // Text beyond the limit is dropped without an error: of 20000 characters the first 10239 stay
    // and 9761 are lost.
    EXPECT_EQ(FormatString("%s", big.c_str()), big.substr(0, 10239));
    EXPECT_EQ(FormatString("%d-%s", 42, "a"), "42-a");
    std::u16string wide(20000, u'y');
    EXPECT_EQ(FormatStringW(u"%s", wide.c_str()), wide.substr(0, 10239));
    EXPECT_EQ(FormatStringW(u"%hs=%u", "n", 7u), u"n=7");
}

TEST_F(LoggingClientTest, SystemTextsOfErrors)
{
    KrLog_Initialize(u"BaseLibTest");
    platform::logging::TakeCaptured();
    KrScopeLogger trace("KrBaseLib", "Errors", 5);
    KrLog_WriteHResult(trace, E_FAIL);
    // Set directly before the call that reads it, as other calls in between may overwrite the
    // thread's last error. 0x7A1B2 is 500146 in decimal, the number expected in the line.
    SetLastError(0x7A1B2);  // no system text
    KrLog_WriteLastError(trace);
    std::vector<std::string> lines = Lines("KrBaseLib.Errors");
    // Entry, HRESULT and last error; the exit line is absent because trace is still alive. The
    // ASSERT guards the indexing below.
    ASSERT_EQ(lines.size(), 3u);
    // The system's wording depends on the language of Windows, so just the prefix is compared, and
    // then that some text follows.
    EXPECT_EQ(lines[1].rfind("2:HRESULT = 0x80004005: ", 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("2:HRESULT = 0x80004005: ").size());
    EXPECT_EQ(lines[2], "2:GetLastError() = 500146, 317");
}

}  // namespace
