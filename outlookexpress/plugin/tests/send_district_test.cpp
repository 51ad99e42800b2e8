// Send Secure end to end in the local district: the mail server and the plug-in registered in a
// fresh platform root, alice enrolled through the browser's sign-in, and the launcher started with
// the test host as Outlook Express, which the hook library carries the plug-in into. Alice writes a
// note and presses Send Secure; the host's outbox receives what Outlook Express would send. Bob's
// mail host is a process of its own with a root of its own (mailcom_mailhost_peer): given that
// note, he signs in and reads it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../../../pluginlib/tosk/tests/district_fixture.h"
#include "KrGUIHandler.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "mailcom/KrCOM2Lib.h"
#include "oehost.h"
#include "oehost_exchange.h"
#include "platform/kernel.h"
#include "platform/ui_driver.h"
#include "server.h"
#include "tests/mailhost_district.h"
#include "tests/mailhost_exchange.h"
#include "tests/session_fixture.h"

namespace {

namespace fs = std::filesystem;
using mailhost::BesideTests;
using mailhost::Figures;
using mailhost::kPolicyAddress;
using mailhost::ReadFile;
using mailhost::WriteFile;
using platform::com::Bstr;
using platform::com::ComPtr;
using TextLines = std::vector<std::string>;

const std::string kBody = "<html><body><p>Bob, the figures for March are attached.</p></body></html>";
constexpr char kClearText[] = "figures for March";

// The lines of a host's report that begin with `key` and a blank, without them.
TextLines Of(const TextLines& report, const std::string& key)
{
    TextLines out;
    for (const auto& line : report)
        if (line.rfind(key + " ", 0) == 0) out.push_back(line.substr(key.size() + 1));
    return out;
}

// Starts a program with `variables` set for it only.
HANDLE Spawn(const std::vector<std::u16string>& argv, const std::vector<std::pair<const char*, std::string>>& variables)
{
    std::vector<std::pair<std::string, std::string>> old;
    for (const auto& [name, value] : variables) {
        const char* was = getenv(name);
        old.emplace_back(name, was ? was : "");
        setenv(name, value.c_str(), 1);
    }
    HANDLE process = platform::SpawnProcess(argv, u"");
    for (const auto& [name, value] : old) {
        if (value.empty()) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    return process;
}

class OESendDistrict : public tosktest::ToskDistrictTest {
protected:
    static void SetUpTestSuite()
    {
        ToskDistrictTest::SetUpTestSuite();
        mailhost::ServeDistricts(DistrictServer(), 3, "");
    }

    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // Installed as an installer installs it: the mail server registers itself in this root; the
        // background agent is a program that ends at once.
        ASSERT_TRUE(mailhost::RegisterServer("KrCOM2.so"));
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url",
                                      KrBase::WStringFromUTF8(kPolicyAddress));
        KrBase::SetMachineRegistryString(
            u"Software\\Orvanta", u"KrPluginResourcesDllPath",
            KrBase::WStringFromUTF8(BesideTests("mailcom-test-resources/KrPluginResources.so").string()));
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"KrAgentExePath", u"/bin/true");
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);
        temp_ = root().path() / "temp";
        fs::create_directories(temp_);
    }

    void TearDown() override
    {
        platform::ui::ResetDriver();
        driver_.reset();
        CoFreeUnusedLibraries();
        ToskDistrictTest::TearDown();
    }

    // Alice's enrolment through a session of her own; the token document the browser brings
    // back completes it.
    void EnrolAlice()
    {
        ComPtr<IPlugin> plugin;
        ASSERT_EQ(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                   reinterpret_cast<void**>(&plugin)),
                  S_OK);
        Bstr component(u"KROEP/4.6.3.1");
        ASSERT_EQ(plugin->put_ComponentID(component.Get()), S_OK);
        ASSERT_EQ(plugin->BeginSession(0), S_OK);
        Bstr alice(u"alice@sign.test"), caption(u"Orvanta Encryption");
        BSTR url = nullptr;
        tagEnrollmentResult enrolled = ENROLL_RESULT_INVALID;
        ASSERT_EQ(plugin->EnrollUserIdentity(alice.Get(), 0, caption.Get(), 0, 0, &url, &enrolled), S_OK);
        ASSERT_EQ(enrolled, ENROLL_RESULT_PENDING_AUTH);
        const std::string token =
            sessiontest::SignInAt(DistrictServer(), sessiontest::Take(url), "alice@sign.test", "alice-pass");
        Bstr document(KrBase::WStringFromUTF8(token).c_str());
        BSTR identity = nullptr;
        LONG stored = 0;
        ASSERT_EQ(plugin->StoreAuthToken(document.Get(), &identity, &stored), S_OK);
        ASSERT_EQ(stored, 1);
        SysFreeString(identity);
        EXPECT_EQ(plugin->EndSession(), S_OK);
    }

    // The plug-in library registers itself, loaded by the host program as only it may load it.
    void RegisterPlugin()
    {
        oehost::Exchange exchange(root().path() / "register");
        HANDLE host = Spawn({KrBase::WStringFromUTF8(BesideTests("oehost/Outlook Express/msimn").string())},
                            {{"KR_OEHOST_EXCHANGE", exchange.Folder().string()}});
        ASSERT_NE(host, nullptr);
        oehost::ProcessEnder ender{host};
        ASSERT_TRUE(exchange.WaitForHosts(1));
        const unsigned id = exchange.Hosts().at(0);
        ASSERT_TRUE(exchange.Command(id, "plugin " + BesideTests("KrOutlookExpress.so").string()));
        ASSERT_TRUE(exchange.Command(id, "register"));
        EXPECT_EQ(Of(exchange.Report(id), "result"), (TextLines{"plugin 1", "register 0"}));
        exchange.Command(id, "quit");
        EXPECT_EQ(WaitForSingleObject(host, 10000), WAIT_OBJECT_0);
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    fs::path temp_;
};

TEST_F(OESendDistrict, AliceSendsSecurelyFromOutlookExpressAndBobReadsIt)
{
    ASSERT_NO_FATAL_FAILURE(EnrolAlice());
    ASSERT_NO_FATAL_FAILURE(RegisterPlugin());
    oehost::SetSpellCheckOnSend(REG_DWORD, 1);
    const fs::path files = root().path() / "files";
    fs::create_directories(files);
    WriteFile(files / "figures.csv", Figures());
    WriteFile(files / "empty.txt", "");

    // The launcher starts the host as Outlook Express; the user's answer to the spelling dialog
    // stands in the exchange folder.
    oehost::Exchange exchange(root().path() / "exchange");
    WriteFile(exchange.Folder() / "rules", "Spelling=1\n");
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    HANDLE launcher = Spawn({KrBase::WStringFromUTF8((bin / "KrOEPlugin").string())},
                            {{"KR_OEHOST_EXCHANGE", exchange.Folder().string()},
                             {"ProgramFiles", (bin / "oehost").string()},
                             {"temp", temp_.string()}});
    ASSERT_NE(launcher, nullptr);
    oehost::ProcessEnder ender{launcher};
    ASSERT_TRUE(exchange.WaitForHosts(1));
    const unsigned host = exchange.Hosts().at(0);
    // The host is the launcher's child: when the test leaves early it is ended too (once both have
    // ended by themselves the id is let go, as it may be another process's by then).
    struct HostEnder {
        unsigned pid;
        ~HostEnder()
        {
            if (pid) kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } hostEnder{host};
    // The launcher hooks the host once it is idle; the plug-in then takes the main window.
    ASSERT_TRUE(oehost::Exchange::Wait(60000, [&] {
        exchange.Command(host, "activate");
        exchange.Command(host, "inspect");
        const TextLines windows = Of(exchange.Report(host), "result");
        return std::any_of(windows.begin(), windows.end(),
                           [](const std::string& line) { return line.rfind("window main proc=plugin", 0) == 0; });
    }));

    // Alice writes her note and presses Send Secure.
    for (const std::string& command :
         {std::string("note write"), std::string("note-set account alice@sign.test (Mail)"),
          std::string("note-set to Bob <bob@sign.test>"), std::string("note-set cc Carol <carol@sign.test>"),
          std::string("note-set subject March"), "note-html " + kBody,
          "note-attach " + (files / "figures.csv").string(), "note-attach " + (files / "empty.txt").string(),
          "note-press " + std::to_string(kSendSecureCommand)})
        ASSERT_TRUE(exchange.Command(host, command)) << command;
    const fs::path outbox = exchange.Folder() / std::to_string(host) / "outbox";
    ASSERT_TRUE(oehost::Exchange::Wait(180000, [&] { return fs::exists(outbox / "1"); }))
        << ::testing::PrintToString((exchange.Command(host, "sync"), exchange.Report(host)));
    ASSERT_TRUE(exchange.Command(host, "sync"));
    const TextLines report = exchange.Report(host);

    // One note went out: envelope unchanged, the protected body and its one page attachment.
    EXPECT_FALSE(fs::exists(outbox / "2"));
    EXPECT_EQ(ReadFile(outbox / "1" / "headers"),
              "From: alice@sign.test (Mail)\nTo: Bob <bob@sign.test>\nCc: Carol <carol@sign.test>\nBcc: \n"
              "Subject: March\n");
    const std::string body = ReadFile(outbox / "1" / "body");
    EXPECT_NE(body.find("BEGIN ORVANTA MESSAGE"), std::string::npos) << body;
    EXPECT_EQ(body.find(kClearText), std::string::npos) << body;
    std::vector<std::string> attached;
    for (const auto& entry : fs::directory_iterator(outbox / "1" / "attachments"))
        attached.push_back(entry.path().filename().string());
    ASSERT_EQ(attached, TextLines{"message_qln.html"});
    const std::string page = ReadFile(outbox / "1" / "attachments" / "message_qln.html");
    EXPECT_EQ(page.find(Figures().substr(1000, 64)), std::string::npos);

    // Nothing was left unanswered: the user's spelling answered by the standing rule, the
    // spelling dialog and the spell-halt box of the send answered by the plug-in (closed, and
    // Yes), Insert Attachment filled in by it, and no message box reached the user.
    EXPECT_EQ(Of(report, "unanswered"), TextLines{});
    EXPECT_EQ(Of(report, "box"), TextLines{});
    const TextLines dialogs = Of(report, "dialog-result");
    ASSERT_GE(dialogs.size(), 4u) << ::testing::PrintToString(dialogs);
    EXPECT_EQ(TextLines(dialogs.begin(), dialogs.begin() + 1), TextLines{"Spelling 1"});
    EXPECT_NE(std::find(dialogs.begin(), dialogs.end(), "Insert Attachment 1"), dialogs.end());
    const auto spelled = std::find(dialogs.begin(), dialogs.end(), "Spelling 8");
    ASSERT_NE(spelled, dialogs.end()) << ::testing::PrintToString(dialogs);
    ASSERT_NE(spelled + 1, dialogs.end());
    EXPECT_EQ(spelled[1], "Outlook Express 6");

    exchange.Command(host, "quit");
    // The launcher ends once its last hooked host has ended.
    ASSERT_EQ(WaitForSingleObject(launcher, 30000), WAIT_OBJECT_0);
    hostEnder.pid = 0;

    // Bob's host is handed the note as it went out; the test plays his browser.
    const fs::path bobs = root().path() / "bob-exchange";
    fs::create_directories(bobs);
    WriteFile(bobs / "sender", "alice@sign.test");
    WriteFile(bobs / "body", body);
    WriteFile(bobs / "attachment-0-name", "message_qln.html");
    WriteFile(bobs / "attachment-0", page);
    mailhost::BobsHost bob(root().path() / "bob", bobs);
    ASSERT_NO_FATAL_FAILURE(bob.Start());
    ASSERT_TRUE(bob.AwaitFile("signin-address")) << ReadFile(bobs / "report");
    const std::string address = ReadFile(bobs / "signin-address");
    WriteFile(bobs / "token", sessiontest::SignInAt(DistrictServer(), address, "bob@sign.test", "bob-pass"));
    auto read = bob.Finish();
    ASSERT_EQ(read.count("failed"), 0u) << ReadFile(bobs / "report");
    ASSERT_EQ(read["second-result"].size(), 1u);
    EXPECT_NE(ReadFile(bobs / "shown-body").find(kClearText), std::string::npos) << ReadFile(bobs / "shown-body");
    mailhost::ExpectAlicesAttachmentsShown(read, bobs);
}

}  // namespace
