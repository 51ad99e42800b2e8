// The plug-in library loaded into the test host's program: the load check, the first attach that
// starts the mail session, main and note windows attached and detached, the session's end with
// the last window, the unload that puts every window back, and the registration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "KrAttachmentHandler.h"
#include "oehost_exchange.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

fs::path BuildFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

class AttachTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        exchange_ = std::make_unique<oehost::Exchange>(root().path() / "exchange");
    }
    void TearDown() override
    {
        for (auto& [id, process] : hosts_) {
            exchange_->Command(id, "quit");
            if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) TerminateProcess(process, 9);
            CloseHandle(process);
        }
        PlatformRootTest::TearDown();
    }

    // Starts the host program (a copy of it when `program` is given) and waits for its report.
    unsigned Start(const fs::path& program = BuildFolder() / "oehost" / "Outlook Express" / "msimn")
    {
        setenv("KR_OEHOST_EXCHANGE", exchange_->Folder().c_str(), 1);
        // The user's own temporary folder, as the platform's temporary folder takes it.
        const fs::path temp = root().path() / "temp";
        fs::create_directories(temp);
        fs::permissions(temp, fs::perms::owner_all);
        setenv("TMP", temp.c_str(), 1);
        HANDLE process = platform::SpawnProcess({platform::U16(program.string())}, u"");
        unsetenv("KR_OEHOST_EXCHANGE");
        unsetenv("TMP");
        EXPECT_NE(process, nullptr);
        if (!process) return 0;
        std::size_t before = hosts_.size();
        EXPECT_TRUE(exchange_->WaitForHosts(before + 1));
        for (unsigned id : exchange_->Hosts()) {
            if (std::none_of(hosts_.begin(), hosts_.end(), [id](const auto& h) { return h.first == id; })) {
                hosts_.push_back({id, process});
                return id;
            }
        }
        return 0;
    }
    // Runs the commands in order on the host.
    void Run(unsigned host, std::initializer_list<std::string> commands)
    {
        for (const auto& c : commands) ASSERT_TRUE(exchange_->Command(host, c)) << c;
    }
    // The report's lines that begin with `kind` and a blank, without it.
    Lines Of(unsigned host, const std::string& kind)
    {
        Lines out;
        for (const auto& line : exchange_->Report(host))
            if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
        return out;
    }
    static std::string Plugin() { return "plugin " + (BuildFolder() / "KrOutlookExpress.so").string(); }

    std::unique_ptr<oehost::Exchange> exchange_;
    std::vector<std::pair<unsigned, HANDLE>> hosts_;
};

const Lines kStarted{"ComponentID KROEP/4.6.3.1", "SetupKrLogging", "BeginSession"};

TEST_F(AttachTest, FirstAttachWindowsAndTheLastDetach)
{
    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(Run(host, {"session ok", Plugin(), "save-attachments", "attach dialog", "attach null"}));
    // Neither a dialog nor a null window starts anything.
    EXPECT_EQ(Of(host, "result"), (Lines{"plugin 1", "attach 0", "attach 0"}));
    EXPECT_TRUE(Of(host, "session").empty());

    ASSERT_NO_FATAL_FAILURE(
        Run(host, {"attach main", "attach null", "note write", "note read", "inspect", "detach dialog"}));
    EXPECT_EQ(Of(host, "session"), kStarted);
    Lines results = Of(host, "result");
    ASSERT_EQ(results.size(), 10u);
    EXPECT_EQ(Lines(results.begin() + 3, results.begin() + 7),
              (Lines{"attach 1", "attach 1", "attach-note 1", "attach-note 1"}));
    EXPECT_EQ(results[7], "window main proc=plugin oldproc=1 gui=1 menubar=7 toolbar=5");
    EXPECT_EQ(results[8], "window note proc=plugin oldproc=1 gui=1 menubar=9 toolbar=6");
    EXPECT_EQ(results[9], "window note proc=plugin oldproc=1 gui=1 menubar=9 toolbar=5");
    EXPECT_TRUE(fs::exists(root().path() / "temp" / "commondebug.txt"));

    // The notes close first; the session ends with the main window.
    ASSERT_NO_FATAL_FAILURE(Run(host, {"close-notes"}));
    EXPECT_EQ(Of(host, "session"), kStarted);
    ASSERT_NO_FATAL_FAILURE(Run(host, {"detach main", "inspect"}));
    EXPECT_EQ(Of(host, "session").back(), "EndSession");
    EXPECT_EQ(Of(host, "result").back(), "window main proc=plugin oldproc=1 gui=0 menubar=7 toolbar=5");
    EXPECT_TRUE(Of(host, "box").empty());
}

// The decrypted attachments of a plug-in killed on the way are wiped and removed when the plug-in
// next starts, before it writes any of its own; those a living plug-in holds stay whole.
TEST_F(AttachTest, TheNextStartRemovesTheDecryptedAttachmentsOfAKilledPlugin)
{
    const fs::path temp = root().path() / "temp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::owner_all);
    setenv("TMP", temp.c_str(), 1);
    const std::string clear(100000, 'c');
    // A plug-in that decrypted an attachment into a folder of its own and goes on holding it.
    auto decrypt = [&] {
        std::u16string made;
        if (!GetTempFolderW(made)) return std::string();
        const std::string folder = platform::U8(made);
        std::ofstream(folder + "/figures.xls", std::ios::binary) << clear;
        return folder;
    };
    platform::testing::HeldInChild killed(decrypt), living(decrypt);
    unsetenv("TMP");
    const fs::path killedFolder = killed.path(), livingFolder = living.path();
    ASSERT_EQ(killedFolder.parent_path(), temp);
    ASSERT_EQ(livingFolder.parent_path(), temp);
    const platform::testing::Witness witness((killedFolder / "figures.xls").string());
    killed.Kill();
    ASSERT_TRUE(fs::exists(killedFolder / "figures.xls"));

    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(Run(host, {"session ok", Plugin(), "attach main"}));
    EXPECT_EQ(Of(host, "result"), (Lines{"plugin 1", "attach 1"}));
    EXPECT_FALSE(fs::exists(killedFolder));
    EXPECT_TRUE(witness.Overwritten(clear.size(), 'c')) << "removed without being overwritten";
    std::ifstream kept(livingFolder / "figures.xls", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), clear);
}

// A temporary folder of the user's own may hold the user's folders under the plug-in's names, the
// save folder's and a unique folder's: reading a protected message, whose attachments Outlook
// Express saves for the plug-in, and the plug-in's unload leave them whole, while the plug-in's
// own folders still go.
TEST_F(AttachTest, WhatAUserKeepsInTheTemporaryFolderOutlivesAReadAndTheUnload)
{
    const fs::path temp = root().path() / "temp";
    auto keep = [&](const char* name) {
        fs::create_directories(temp / name);
        std::ofstream(temp / name / "keep.txt") << "the user's";
    };
    auto kept = [&](const char* name) {
        std::ifstream in(temp / name / "keep.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == "the user's";
    };
    auto listed = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(temp)) names.insert(e.path().filename().string());
        return names;
    };
    const fs::path message = root().path() / "message";
    fs::create_directories(message / "attachments");
    std::ofstream(message / "headers") << "From: Alice <alice@example.test>\nSubject: Secret\n";
    std::ofstream(message / "body") << "<P>protected</P><!-------BEGIN ORVANTA MESSAGE BLOCK-------><P>QUJD</P>"
                                       "<!-------END ORVANTA MESSAGE BLOCK------->";
    std::ofstream(message / "attachments" / "message_qln.html") << "wrapper";
    keep("oeaBEEF.tmp");

    unsigned host = Start();
    // A read is over once Outlook Express's Save Attachments dialog for it has ended.
    auto read = [&](std::size_t reads) {
        return oehost::Exchange::Wait(
            60000, [&] { return exchange_->Command(host, "show note") && Of(host, "dialog-result").size() == reads; });
    };
    // The plug-in's save folder comes and goes with the read.
    ASSERT_NO_FATAL_FAILURE(Run(host, {"session ok", Plugin(), "attach main", "store " + message.string(), "open 0"}));
    ASSERT_TRUE(read(1));
    EXPECT_EQ(Of(host, "dialog-result"), Lines{"Save Attachments 1"});
    EXPECT_EQ(listed(), (std::set<std::string>{"commondebug.txt", "oeaBEEF.tmp"}));

    keep("oeattdir");
    ASSERT_NO_FATAL_FAILURE(Run(host, {"open 0"}));
    ASSERT_TRUE(read(2));
    ASSERT_NO_FATAL_FAILURE(Run(host, {"unload"}));
    EXPECT_TRUE(kept("oeattdir"));
    EXPECT_TRUE(kept("oeaBEEF.tmp"));
    EXPECT_EQ(listed(), (std::set<std::string>{"commondebug.txt", "oeaBEEF.tmp", "oeattdir"}));
}

TEST_F(AttachTest, AMainWindowSeenTwiceIsCountedTwiceButSubclassedOnce)
{
    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(
        Run(host, {"session ok", Plugin(), "attach main", "attach main", "inspect", "detach main"}));
    EXPECT_EQ(Of(host, "result").at(3), "window main proc=plugin oldproc=1 gui=1 menubar=7 toolbar=5");
    // One detach leaves the second count: the session goes on; a second finds no handler.
    ASSERT_NO_FATAL_FAILURE(Run(host, {"detach main"}));
    EXPECT_EQ(Of(host, "session"), kStarted);
}

TEST_F(AttachTest, AMainWindowAttachedBeforeItsChildrenGetsItsControlsAsTheyCome)
{
    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(Run(host, {"session ok", Plugin(), "attach main", "second-main", "inspect"}));
    EXPECT_EQ(Of(host, "result"), (Lines{"plugin 1", "attach 1", "attach-main 1",
                                         "window main proc=plugin oldproc=1 gui=1 menubar=7 toolbar=5",
                                         "window main2 proc=plugin oldproc=1 gui=1 menubar=7 toolbar=5"}));
}

TEST_F(AttachTest, AFailedSessionStartDisablesThePlugin)
{
    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(
        Run(host, {"session fail", Plugin(), "attach main", "attach main", "note write", "inspect"}));
    Lines results = Of(host, "result");
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(Lines(results.begin(), results.begin() + 4),
              (Lines{"plugin 1", "attach 0", "attach 0", "attach-note 0"}));
    EXPECT_EQ(results[4], "window main proc=host oldproc=0 gui=0 menubar=6 toolbar=5");
    EXPECT_EQ(results[5], "window note proc=host oldproc=0 gui=0 menubar=8 toolbar=5");
    EXPECT_EQ(Of(host, "session"), (Lines{"ComponentID KROEP/4.6.3.1", "SetupKrLogging", "BeginSession"}));
    EXPECT_EQ(Of(host, "box"), (Lines{"Orvanta Postvane: Orvanta Postvane cannot be started. Unable to initialize."}));
}

TEST_F(AttachTest, UnloadingPutsEveryWindowBack)
{
    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(Run(host, {"session ok", Plugin(), "attach main", "note write", "unload", "inspect"}));
    Lines results = Of(host, "result");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[3], "window main proc=host oldproc=1 gui=0 menubar=6 toolbar=5");
    EXPECT_EQ(results[4], "window note proc=host oldproc=1 gui=0 menubar=8 toolbar=5");
    // The windows still work without the plug-in.
    ASSERT_NO_FATAL_FAILURE(Run(host, {"activate", "close-notes"}));
}

TEST_F(AttachTest, OnlyOutlookExpressAndTheLauncherMayLoadIt)
{
    fs::path host = BuildFolder() / "oehost" / "Outlook Express" / "msimn";
    for (const auto& [name, loads] : std::vector<std::pair<std::string, bool>>{
             {"MSIMN.exe", true}, {"KrOEPlugin", true}, {"outlook", false}, {"msimn2", false}}) {
        SCOPED_TRACE(name);
        fs::path copy = root().path() / name;
        fs::copy_file(host, copy);
        unsigned id = Start(copy);
        ASSERT_NO_FATAL_FAILURE(Run(id, {Plugin()}));
        EXPECT_EQ(Of(id, "result").at(0).substr(0, 8), loads ? "plugin 1" : "plugin 0");
    }
}

TEST_F(AttachTest, TheResourceLibraryComesFromTheInstallFolderOrBesideThePlugin)
{
    // The plug-in alone in its folder; a library of its resource library's name on the search
    // path is never taken.
    fs::path install = root().path() / "install";
    fs::path elsewhere = root().path() / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    fs::copy_file(BuildFolder() / "KrOutlookExpress.so", install / "KrOutlookExpress.so");
    fs::copy_file(BuildFolder() / "oe_fake_plugin_res.so", elsewhere / "KrOutlookExpressRes.so");
    const std::string plugin = "plugin " + (install / "KrOutlookExpress.so").string();
    const std::string own = "Orvanta Postvane: Orvanta Postvane cannot be started. Unable to initialize.";
    const std::string fake = "Elsewhere: Texts of a library from elsewhere.";
    setenv("KR_LIBRARY_PATH", elsewhere.c_str(), 1);
    unsigned first = Start();
    unsetenv("KR_LIBRARY_PATH");
    ASSERT_NO_FATAL_FAILURE(Run(first, {"session fail", plugin, "attach main"}));
    EXPECT_EQ(Of(first, "box"), Lines{own});

    // The install folder named in the registry is where the resource library is looked for first.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta", 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    std::u16string folder = platform::U16(elsewhere.string());
    RegSetValueExW(key, u"HubvaneResourcesInstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * 2));
    RegCloseKey(key);
    unsigned second = Start();
    ASSERT_NO_FATAL_FAILURE(Run(second, {"session fail", plugin, "attach main"}));
    EXPECT_EQ(Of(second, "box"), Lines{fake});
}

std::u16string ClassesValue(const std::u16string& key, const char16_t* name)
{
    char16_t data[512] = {};
    DWORD size = sizeof data, type = 0;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return u"<none>";
    LSTATUS rc = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? std::u16string(data) : u"<no value>";
}

TEST_F(AttachTest, RegistrationWritesAndRemovesTheAppIdTypeLibraryAndClasses)
{
    unsigned host = Start();
    ASSERT_NO_FATAL_FAILURE(Run(host, {Plugin(), "register"}));
    EXPECT_EQ(Of(host, "result").at(1), "register 0");
    const std::u16string appId = u"AppID\\{B7D9F140-1AD7-44D6-A38F-93AD80EAC9F4}";
    const std::u16string typeLib = u"TypeLib\\{C7282BFD-A65E-4659-8FE6-7885D41BCBAD}\\1.0";
    EXPECT_EQ(ClassesValue(appId, nullptr), u"KrOutlookExpress");
    EXPECT_EQ(ClassesValue(u"AppID\\KrOutlookExpress.DLL", u"AppID"), u"{B7D9F140-1AD7-44D6-A38F-93AD80EAC9F4}");
    EXPECT_EQ(ClassesValue(typeLib + u"\\0\\win32", nullptr),
              platform::U16((BuildFolder() / "KrOutlookExpress.so").string()));
    // The classes: the composed message apartment-threaded, the prompt object without a model.
    const std::u16string composed = u"CLSID\\{F829E3E7-D9CD-40B4-87A2-E3C218669369}";
    const std::u16string user = u"CLSID\\{73B951F8-B44A-40EC-A4A8-5B56AE2A9823}";
    EXPECT_EQ(ClassesValue(composed, nullptr), u"OEComposedMessage Class");
    EXPECT_EQ(ClassesValue(composed + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(ClassesValue(composed + u"\\TypeLib", nullptr), u"{C7282BFD-A65E-4659-8FE6-7885D41BCBAD}");
    EXPECT_EQ(ClassesValue(user + u"\\InprocServer32", u"ThreadingModel"), u"<no value>");
    EXPECT_EQ(ClassesValue(user + u"\\InprocServer32", nullptr),
              platform::U16((BuildFolder() / "KrOutlookExpress.so").string()));
    EXPECT_EQ(ClassesValue(u"KrOutlookExpress.OEPluginUser\\CurVer", nullptr), u"KrOutlookExpress.OEPluginUser.1");
    ASSERT_NO_FATAL_FAILURE(Run(host, {"unregister"}));
    EXPECT_EQ(Of(host, "result").at(2), "unregister 0");
    EXPECT_EQ(ClassesValue(appId, nullptr), u"<none>");
    EXPECT_EQ(ClassesValue(u"AppID\\KrOutlookExpress.DLL", u"AppID"), u"<none>");
    EXPECT_EQ(ClassesValue(typeLib, nullptr), u"<none>");
    EXPECT_EQ(ClassesValue(composed + u"\\InprocServer32", nullptr), u"<none>");
    EXPECT_EQ(ClassesValue(u"KrOutlookExpress.OEPluginUser", nullptr), u"<none>");
}

}  // namespace
