/*
 * Drives the logging component through its COM interface, its registry settings and two test
 * modules, and checks both outlets: the in-memory capture and the log file on disk. The fixture
 * brings up the platform root, COM and a fresh capture around each test. A test writes values
 * under HKEY_CURRENT_USER and then calls ReloadSettings, after which the new levels and limits are
 * expected to hold. Logger names, the file and the dropped-line count belong to the process, not
 * to one logging object, so tests compare counts before and after and drain the capture between
 * steps.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/com_bstr.h"
#include "platform/com_dispatch.h"
#include "platform/com_ptr.h"
#include "platform/core_testroot_gtest.h"
#include "platform/logging.h"
#include "platform/registry.h"

// One source built twice supplies these six functions: a macro pastes the module's name in front
// of Start, Work and Stop. Each library keeps its own logging pointer, and a successful Start
// needs a matching Stop, which releases that pointer and balances CoInitialize.
extern "C" int ModuleAStart(const char16_t* application);
extern "C" void ModuleAWork(const char* what);
extern "C" void ModuleAStop();
extern "C" int ModuleBStart(const char16_t* application);
extern "C" void ModuleBWork(const char* what);
extern "C" void ModuleBStop();

namespace {

namespace fs = std::filesystem;
using platform::logging::Record;

constexpr char16_t kKey[] = u"Software\\Orvanta\\KrLogging";
constexpr char16_t kLevels[] = u"Software\\Orvanta\\KrLogging\\Levels";
constexpr char16_t kApp[] = u"LogTest";  // every test names the same application: one file name

// Creates the key when it is absent and opens it when it is there. A failed ASSERT leaves this
// helper but not the test that called it, so the failure is recorded and the test runs on.
void SetDword(const char16_t* key, const char16_t* name, DWORD value)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void DeleteValue(const char16_t* key, const char16_t* name)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_WRITE, &k), ERROR_SUCCESS);
    // The result is ignored, so a value that is already gone is no failure; the key itself must
    // exist, or the open above fails.
    RegDeleteValueW(k, name);
    RegCloseKey(k);
}

// A file that cannot be opened gives an empty string, so a search for an expected line then fails
// in the caller's check.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What one logger wrote, as "LEVEL:text" entries.
std::vector<std::string> Lines(const std::vector<Record>& records, const std::string& logger)
{
    std::vector<std::string> out;
    for (auto& r : records) {
        // The logger's name must match in full, so records of other loggers in the same capture
        // drop out, and the order of writing is kept.
        if (r.logger == logger) out.push_back(std::to_string(r.level) + ":" + r.text);
    }
    return out;
}

class LoggingTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        // The base class is set up first and torn down last, so COM and logging run wholly inside
        // the environment it provides.
        PlatformRootTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        // Settings are read again before the capture starts, so that levels left over from an
        // earlier test do not decide what this one records.
        platform::logging::ReloadSettings();
        platform::logging::StartCapture();
    }
    void TearDown() override
    {
        platform::logging::StopCapture();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    // A logging object that is initialised, or adopts the controller, as a program would.
    static platform::com::ComPtr<IKrLogging> Logging()
    {
        platform::com::ComPtr<IKrLogging> log;
        EXPECT_EQ(
            CoCreateInstance(CLSID_KrLogging, nullptr, CLSCTX_ALL, IID_IKrLogging, reinterpret_cast<void**>(&log)),
            S_OK);
        platform::com::Bstr app(kApp);
        // S_OK is expected whether this object becomes the controller or one from earlier in the
        // process already exists.
        EXPECT_EQ(log->Initialize(app.Get()), S_OK);
        return log;
    }
    static fs::path LogFile()
    {
        fs::path folder;
        EXPECT_EQ(platform::logging::GetLogFolder(&folder), static_cast<DWORD>(ERROR_SUCCESS));
        // The file takes its name from the application text in kApp, so the two must change
        // together.
        return folder / "LogTest.log";
    }
};

TEST_F(LoggingTest, ModulesLogOnTheirChannelsAtRegistryLevels)
{
    SetDword(kKey, u"Level", platform::logging::kWarn);
    SetDword(kLevels, u"ModuleA", platform::logging::kDebug);
    platform::logging::ReloadSettings();

    // Either 1 or 2 will do here, since a controller may already exist in the process. Module B
    // starts second and must therefore report 2.
    EXPECT_NE(ModuleAStart(kApp), 0);
    EXPECT_EQ(ModuleBStart(u"Other"), 2);  // the second module adopts the process's controller
    ModuleAWork("a works");
    ModuleBWork("b works");
    auto got = platform::logging::TakeCaptured();
    // Module A is raised to debug, so it shows entry, information, error and exit. Module B falls
    // under the default, warning, where of its four lines just the error at level 2 gets through.
    const std::vector<std::string> traced = {"5:entering...", "4:a works", "2:wide \xc3\xa9rror", "5:exiting..."};
    EXPECT_EQ(Lines(got, "ModuleA.Worker::Run"), traced);
    EXPECT_EQ(Lines(got, "ModuleB.Worker::Run"), std::vector<std::string>{"2:wide \xc3\xa9rror"});

    // Switch the levels over: the longest matching name wins, and the default applies elsewhere.
    DeleteValue(kLevels, u"ModuleA");
    SetDword(kLevels, u"ModuleB", platform::logging::kDebug);
    // This name is longer than ModuleB but does not match ModuleB.Worker::Run, so it must not
    // silence that logger.
    SetDword(kLevels, u"ModuleB.Worker::Other", platform::logging::kOff);
    // With its own value deleted, module A falls back to this default. Fatal cuts off even its
    // error line, hence the empty result below.
    SetDword(kKey, u"Level", platform::logging::kFatal);
    platform::logging::ReloadSettings();
    ModuleAWork("a works");
    ModuleBWork("b works");
    got = platform::logging::TakeCaptured();
    EXPECT_TRUE(Lines(got, "ModuleA.Worker::Run").empty());
    EXPECT_EQ(Lines(got, "ModuleB.Worker::Run"),
              (std::vector<std::string>{"5:entering...", "4:b works", "2:wide \xc3\xa9rror", "5:exiting..."}));

    const std::string file = ReadFile(LogFile());
    EXPECT_NE(file.find("DEBUG ["), std::string::npos);
    // This line dates from the first round of work: reloading the settings must not discard what
    // the file already holds.
    EXPECT_NE(file.find("] ModuleA.Worker::Run: a works\n"), std::string::npos);
    EXPECT_NE(file.find("] ModuleB.Worker::Run: exiting...\n"), std::string::npos);
    // The mode must be exactly owner read and write, with no bits for group or others.
    EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ModuleAStop();
    ModuleBStop();
}

TEST_F(LoggingTest, TheSupportPagesLevelReplacesTheDefaultLevel)
{
    auto log = Logging();
    LONG h = 0;
    ASSERT_EQ(log->GetLogger("KrManager2.CSupportPage", &h), S_OK);
    // The levels a logger without a level of its own is enabled for, as "EIWD" letters.
    auto enabled = [&] {
        // Each letter needs both S_OK and a true answer, so a failing query shows up as a missing
        // letter.
        std::string out;
        VARIANT_BOOL on = VARIANT_FALSE;
        if (log->IsErrorEnabled(h, &on) == S_OK && on) out += 'E';
        if (log->IsInfoEnabled(h, &on) == S_OK && on) out += 'I';
        if (log->IsDebugEnabled(h, &on) == S_OK && on) out += 'D';
        return out;
    };
    struct Row {
        DWORD custom;  // 9: not set
        const char* enabled;
    } rows[] = {
        {9, "EI"},   // not set: the default level, information
        {0, ""},     // "Disable"
        {1, "EI"},   // "Normal"
        {2, "EID"},  // "Verbose"
        {7, "EI"},   // anything else is "Normal"
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.custom);
        // The row with 9 must stay first: it relies on CustomLevel not having been written yet,
        // and no later row deletes the value.
        if (row.custom != 9) SetDword(kKey, u"CustomLevel", row.custom);
        platform::logging::ReloadSettings();
        EXPECT_EQ(enabled(), row.enabled);
    }
    // The page's value wins over "Level".
    SetDword(kKey, u"Level", platform::logging::kFatal);
    // Fatal alone would give an empty string, so the three letters expected below can come from
    // CustomLevel alone.
    SetDword(kKey, u"CustomLevel", 2);
    platform::logging::ReloadSettings();
    EXPECT_EQ(enabled(), "EID");
}

TEST_F(LoggingTest, LostLinesNeverFailTheCaller)
{
    auto log = Logging();
    LONG h = 0;
    ASSERT_EQ(log->GetLogger("KrCOM2.CPlugin", &h), S_OK);
    fs::path folder = LogFile().parent_path();

    struct Case {
        const char* name;
        std::function<void()> breakIt, mendIt;
    } cases[] = {
        {"log folder cannot be made",
         [&] {
             // A plain file now bears the folder's name, so the folder can neither be created nor
             // opened.
             fs::remove_all(folder);
             std::ofstream(folder) << "in the way";
         },
         [&] { fs::remove(folder); }},
        {"disk full",
         [&] {
             fs::remove(folder / "LogTest.log");
             // Opening /dev/full succeeds but each write to it fails for lack of space, which
             // tests the write path rather than the open path.
             fs::create_symlink("/dev/full", folder / "LogTest.log");
         },
         [&] { fs::remove(folder / "LogTest.log"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        // Reload after the break: a descriptor opened earlier would go on accepting writes even
        // though its file has been removed.
        platform::logging::ReloadSettings();
        const auto droppedBefore = platform::logging::DroppedLineCount();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(log->Error(h, "cannot be stored"), S_OK);
        platform::com::Bstr wide(u"nor this");
        EXPECT_EQ(log->WarnW(h, wide.Get()), S_OK);
        // Three narrow errors and one wide warning make four lost lines. The difference is
        // compared because the count runs on from earlier cases.
        EXPECT_EQ(platform::logging::DroppedLineCount() - droppedBefore, 4u);
        EXPECT_EQ(platform::logging::TakeCaptured().size(), 4u);  // still seen by the capture

        c.mendIt();
        platform::logging::ReloadSettings();
        EXPECT_EQ(log->Error(h, "stored again"), S_OK);
        // Still four: the line written after the repair must not be counted as lost.
        EXPECT_EQ(platform::logging::DroppedLineCount() - droppedBefore, 4u);
        EXPECT_NE(ReadFile(LogFile()).find("KrCOM2.CPlugin: stored again"), std::string::npos);
        // Drains the record of the stored line; otherwise the next case would find five records
        // where it expects four.
        platform::logging::TakeCaptured();
    }
}

TEST_F(LoggingTest, RotatesFilesBySize)
{
    SetDword(kKey, u"MaxFileSize", 4096);
    SetDword(kKey, u"MaxFiles", 2);
    platform::logging::ReloadSettings();
    auto log = Logging();
    LONG h = 0;
    log->GetLogger("KrBaseLib.KrBase::Rotate", &h);
    const std::string text(100, 'r');
    // 200 texts of 100 characters make at least 20,000 bytes, more than three files of 4096 can
    // hold. That forces enough rotations to fill .1 and .2 and to show that .3 is not kept.
    for (int i = 0; i < 200; ++i) log->Info(h, text.c_str());
    const fs::path file = LogFile();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.string() + ".1"));
    EXPECT_TRUE(fs::exists(file.string() + ".2"));
    EXPECT_FALSE(fs::exists(file.string() + ".3"));
    for (const fs::path& p : {file, fs::path(file.string() + ".1"), fs::path(file.string() + ".2")}) {
        // The limit holds for each file, so rotation has to happen before a line would cross it,
        // not after.
        EXPECT_LE(fs::file_size(p), 4096u) << p;
    }
}

TEST_F(LoggingTest, HandlesControllerAndLateBinding)
{
    auto log = Logging();
    LONG a = 0, a2 = 0, b = 0, wide = 0;
    log->GetLogger("KrCOM3.CManager", &a);
    // The same name must give the same handle, through the narrow and the wide call alike, while a
    // longer name that merely begins with it gets another.
    log->GetLogger("KrCOM3.CManager", &a2);
    log->GetLogger("KrCOM3.CManager.CreateLeafvane", &b);
    platform::com::Bstr name(u"KrCOM3.CManager");
    log->GetLoggerW(name.Get(), &wide);
    EXPECT_NE(a, 0);
    EXPECT_EQ(a, a2);
    EXPECT_EQ(a, wide);
    EXPECT_NE(a, b);

    platform::com::ComPtr<IUnknown> controller;
    ASSERT_EQ(log->LogControllerUnknown(&controller), S_OK);
    ASSERT_TRUE(controller);
    platform::com::ComPtr<IKrLogging> adopted;
    EXPECT_EQ(controller->QueryInterface(IID_IKrLogging, reinterpret_cast<void**>(&adopted)), S_OK);

    EXPECT_EQ(log->GetLogger("x", nullptr), E_POINTER);
    EXPECT_EQ(log->IsInfoEnabled(0, nullptr), E_POINTER);
    // A missing text is tolerated, unlike a missing output pointer, so a logging call does not
    // fail its caller.
    EXPECT_EQ(log->Info(a, nullptr), S_OK);

    // Handle 0 is the root logger; a text over several lines stays one entry in the file.
    VARIANT_BOOL on = VARIANT_FALSE;
    EXPECT_EQ(log->IsInfoEnabled(0, &on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    log->Info(0, "Initializing the Logger for LogTest app.");
    // The line break inside the text becomes a newline and four spaces, and the one at the end is
    // dropped. The second line thus cannot pass for an entry of its own.
    log->Error(a, "GetLastError() = 5: Access is denied.\r\nforged line\r\n");
    const std::string file = ReadFile(LogFile());
    // The root logger has an empty name, which the file shows as a dash.
    EXPECT_NE(file.find("] -: Initializing the Logger for LogTest app.\n"), std::string::npos);
    EXPECT_NE(file.find("KrCOM3.CManager: GetLastError() = 5: Access is denied.\n    forged line\n"),
              std::string::npos);

    // Late-bound callers reach the same members by name.
    VARIANT result;
    VariantInit(&result);
    VARIANT arg;
    VariantInit(&arg);
    // The handle travels as a 32-bit integer variant, and the method's output parameter comes back
    // as the call's result.
    arg.vt = VT_I4;
    arg.lVal = a;
    ASSERT_EQ(platform::com::InvokeByName(log.Get(), u"IsErrorEnabled", DISPATCH_METHOD, {arg}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
}

}  // namespace
