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

#include "../../../pluginlib/engine/tests/legacy_messages.h"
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

// The host the launcher started as its child: when the test leaves early it is ended too (once both
// have ended by themselves the id is let go, as it may be another process's by then).
struct HostEnder {
    unsigned pid;
    ~HostEnder()
    {
        if (pid) kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

// The launcher hooks the host once it is idle; true once the plug-in has taken the main window.
bool PluginTakesMainWindow(oehost::Exchange& exchange, unsigned host)
{
    return oehost::Exchange::Wait(60000, [&] {
        exchange.Command(host, "activate");
        exchange.Command(host, "inspect");
        const TextLines windows = Of(exchange.Report(host), "result");
        return std::any_of(windows.begin(), windows.end(),
                           [](const std::string& line) { return line.rfind("window main proc=plugin", 0) == 0; });
    });
}

// What a command of bob's host reported, each result line without "result ".
class BobsOutlookExpress {
public:
    BobsOutlookExpress(oehost::Exchange& exchange, unsigned host) : exchange_(exchange), host_(host) {}

    // Runs `command` and returns the result lines it added.
    TextLines Run(const std::string& command, int timeoutMs = 120000)
    {
        const std::size_t before = Of(exchange_.Report(host_), "result").size();
        EXPECT_TRUE(exchange_.Command(host_, command, timeoutMs)) << command;
        const TextLines all = Of(exchange_.Report(host_), "result");
        return TextLines(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    }
    // The result lines of `command` that begin with `key`, without it.
    TextLines Lines(const std::string& command, const std::string& key) { return Of(Run(command), key); }

private:
    oehost::Exchange& exchange_;
    unsigned host_;
};

// Bob's Outlook Express as the launcher started it in his own platform root: its exchange folder,
// the launcher and the host (both ended with the test when it leaves early) and his commands.
struct BobsMachine {
    ~BobsMachine()
    {
        if (hostEnder.pid) kill(static_cast<pid_t>(std::exchange(hostEnder.pid, 0)), SIGKILL);
        if (launcher) TerminateProcess(launcher, 9);
    }
    std::unique_ptr<oehost::Exchange> exchange;
    HANDLE launcher = nullptr;
    HostEnder hostEnder{0};
    unsigned id = 0;
    std::unique_ptr<BobsOutlookExpress> host;
};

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
        // The user's own temporary folder, as the platform's temporary folder takes it.
        fs::permissions(temp_, fs::perms::owner_all);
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

    // Bob's Outlook Express, started by the launcher in a platform root of his own, shows the note
    // that went out (`sent`, as the outbox keeps it).
    void BobReadsItInOutlookExpress(const fs::path& sent);
    // Bob's machine with the mail server and the plug-in installed; Outlook Express started
    // through the launcher, its main window taken by the plug-in.
    void StartBobsOutlookExpress(BobsMachine& bob);
    // The note (a folder as the outbox keeps it) arrives first in his store; selected, it has him
    // sign in, which the test plays, and the preview then shows it decrypted.
    void SignBobIn(BobsMachine& bob, const std::string& note);

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    fs::path temp_;
};

std::string Line(const TextLines& lines)
{
    return lines.size() == 1 ? lines[0] : ::testing::PrintToString(lines);
}

void OESendDistrict::StartBobsOutlookExpress(BobsMachine& bob)
{
    const fs::path bobRoot = root().path() / "bob-oe";
    const fs::path bobTemp = bobRoot / "temp";
    fs::create_directories(bobTemp);
    fs::permissions(bobTemp, fs::perms::owner_all);
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const std::vector<std::pair<const char*, std::string>> bobs = {{"KR_PLATFORM_ROOT", bobRoot.string()},
                                                                   {"KR_LAUNCH_JOURNAL", "shell"},
                                                                   {"ProgramFiles", (bin / "oehost").string()},
                                                                   {"TMP", bobTemp.string()}};

    // Installed on bob's machine: the mail server and the plug-in register themselves there.
    {
        oehost::Exchange setup(root().path() / "bob-setup");
        auto env = bobs;
        env.emplace_back("KR_OEHOST_EXCHANGE", setup.Folder().string());
        HANDLE host = Spawn({KrBase::WStringFromUTF8((bin / "oehost/Outlook Express/msimn").string())}, env);
        ASSERT_NE(host, nullptr);
        oehost::ProcessEnder ender{host};
        ASSERT_TRUE(setup.WaitForHosts(1));
        BobsOutlookExpress installer(setup, setup.Hosts().at(0));
        EXPECT_EQ(
            installer.Run("install " + BesideTests("KrCOM2.so").string() + " " +
                          BesideTests("mailcom-test-resources/KrPluginResources.so").string() + " " + kPolicyAddress),
            TextLines{"install 1"});
        EXPECT_EQ(installer.Run("plugin " + BesideTests("KrOutlookExpress.so").string()), TextLines{"plugin 1"});
        EXPECT_EQ(installer.Run("register"), TextLines{"register 0"});
        setup.Command(setup.Hosts().at(0), "quit");
        ASSERT_EQ(WaitForSingleObject(host, 10000), WAIT_OBJECT_0);
    }

    // He starts Outlook Express through the launcher; the plug-in takes its main window.
    bob.exchange = std::make_unique<oehost::Exchange>(root().path() / "bob-oe-exchange");
    auto env = bobs;
    env.emplace_back("KR_OEHOST_EXCHANGE", bob.exchange->Folder().string());
    bob.launcher = Spawn({KrBase::WStringFromUTF8((bin / "KrOEPlugin").string())}, env);
    ASSERT_NE(bob.launcher, nullptr);
    ASSERT_TRUE(bob.exchange->WaitForHosts(1));
    bob.id = bob.exchange->Hosts().at(0);
    bob.hostEnder.pid = bob.id;
    bob.host = std::make_unique<BobsOutlookExpress>(*bob.exchange, bob.id);
    ASSERT_TRUE(PluginTakesMainWindow(*bob.exchange, bob.id));
}

void OESendDistrict::SignBobIn(BobsMachine& bob, const std::string& note)
{
    BobsOutlookExpress& host = *bob.host;
    oehost::Exchange& exchange = *bob.exchange;
    const unsigned id = bob.id;
    // The note arrives; selected, the preview asks him who he is and to sign in, and opens the key
    // server's page in his browser.
    EXPECT_EQ(host.Run("store " + note), TextLines{"stored 0"});
    host.Run("answer-pick 148 207 bob@sign.test 1");
    host.Run("answer-press 112 203");
    const TextLines asked = host.Lines("select 0", "asked");
    ASSERT_EQ(asked.size(), 2u) << ::testing::PrintToString(exchange.Report(id));
    const TextLines launched = host.Lines("journal", "launched");
    ASSERT_EQ(launched.size(), 1u) << ::testing::PrintToString(launched);
    EXPECT_EQ(host.Lines("show main", "record"), TextLines{"0 0"});

    // The test plays the sign-in; his session stores the token, the key-store message reaches the
    // main window and the preview is decrypted.
    const fs::path token = root().path() / "bob-token";
    WriteFile(token, sessiontest::SignInAt(DistrictServer(), launched[0], "bob@sign.test", "bob-pass"));
    EXPECT_EQ(host.Run("token " + token.string()), TextLines{"token 0 1"});
    ASSERT_TRUE(oehost::Exchange::Wait(120000, [&] {
        const TextLines record = host.Lines("show main", "record");
        return record.size() == 1 && record[0].rfind("1 ", 0) == 0;
    })) << ::testing::PrintToString(exchange.Report(id));
}

void OESendDistrict::BobReadsItInOutlookExpress(const fs::path& sent)
{
    BobsMachine bob;
    ASSERT_NO_FATAL_FAILURE(StartBobsOutlookExpress(bob));
    ASSERT_NO_FATAL_FAILURE(SignBobIn(bob, sent.string()));
    BobsOutlookExpress& host = *bob.host;
    oehost::Exchange& exchange = *bob.exchange;
    const unsigned id = bob.id;
    HANDLE launcher = bob.launcher;
    HostEnder& hostEnder = bob.hostEnder;
    ASSERT_EQ(host.Lines("show main", "record"), TextLines{"1 2"});
    TextLines shown = host.Run("show main");
    EXPECT_NE(Line(Of(shown, "shown-body")).find(kClearText), std::string::npos) << Line(Of(shown, "shown-body"));
    EXPECT_EQ(Of(shown, "shown-body")[0].find("BEGIN ORVANTA"), std::string::npos);
    EXPECT_EQ(Of(shown, "signer-button"), TextLines{"1"});
    // The paper clip lists both files with their sizes; the signer is alice.
    const TextLines clip = host.Run("paper-clip");
    const TextLines items = Of(clip, "clip-item");
    ASSERT_EQ(items.size(), 2u) << ::testing::PrintToString(clip);
    EXPECT_EQ(items[0].rfind("figures.csv (68", 0), 0u) << items[0];
    EXPECT_EQ(items[0].substr(items[0].size() - 4), " KB)");
    EXPECT_EQ(items[1], "empty.txt (0 bytes)");
    EXPECT_EQ(Of(clip, "clip-command"), (TextLines{"7000", "7001", "307"}));
    host.Run("answer-press 4003 1");
    const std::string signer = Line(host.Lines("signer main", "asked"));
    EXPECT_NE(signer.find("Signed by alice@sign.test"), std::string::npos) << signer;
    EXPECT_NE(signer.find("Authenticated by "), std::string::npos) << signer;

    // A read window shows the same with its signer button, and saves both files through the
    // plug-in's Save Attachments.
    host.Run("open 0");
    ASSERT_TRUE(oehost::Exchange::Wait(60000, [&] {
        host.Run("note-paint");
        return Of(host.Run("show note"), "list").size() == 2;
    })) << ::testing::PrintToString(exchange.Report(id));
    shown = host.Run("show note");
    EXPECT_EQ(Of(shown, "record"), TextLines{"1 2"});
    EXPECT_NE(Line(Of(shown, "shown-body")).find(kClearText), std::string::npos);
    const TextLines listed = Of(shown, "list");
    EXPECT_EQ(listed[0].rfind("figures.csv (68", 0), 0u) << listed[0];
    EXPECT_EQ(listed[1], "empty.txt (0 bytes)");
    EXPECT_EQ(Of(shown, "signer-button"), TextLines{"1"});
    host.Run("answer-press 4003 1");
    EXPECT_NE(Line(host.Lines("signer note", "asked")).find("Signed by alice@sign.test"), std::string::npos);
    const fs::path saved = root().path() / "bob-saved";
    fs::create_directories(saved);
    host.Run("answer-fill 4018 4018 4022 " + saved.string());
    const TextLines saving = host.Lines("note-command 40478", "asked");
    ASSERT_EQ(saving.size(), 1u) << ::testing::PrintToString(exchange.Report(id));
    EXPECT_TRUE(ReadFile(saved / "figures.csv") == Figures());
    EXPECT_TRUE(fs::exists(saved / "empty.txt"));
    EXPECT_EQ(ReadFile(saved / "empty.txt"), "");

    // A forward carries both decrypted files in place of the protected page.
    host.Run("forward 0");
    ASSERT_TRUE(oehost::Exchange::Wait(60000, [&] {
        host.Run("note-paint");
        return Of(host.Run("show note"), "attachment").size() == 2;
    })) << ::testing::PrintToString(exchange.Report(id));
    TextLines forwarded = host.Lines("show note", "attachment");
    std::sort(forwarded.begin(), forwarded.end());
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].rfind("empty.txt /", 0), 0u) << forwarded[0];
    EXPECT_EQ(ReadFile(forwarded[0].substr(std::string("empty.txt ").size())), "");
    EXPECT_EQ(forwarded[1].rfind("figures.csv /", 0), 0u) << forwarded[1];
    EXPECT_TRUE(ReadFile(forwarded[1].substr(std::string("figures.csv ").size())) == Figures());
    EXPECT_EQ(Of(exchange.Report(id), "unanswered"), TextLines{});
    // Where no sender is known (the preview, a forward) the server says so; nothing else is told.
    for (const std::string& box : Of(exchange.Report(id), "box"))
        EXPECT_NE(box.find("The true author of this message cannot be determined."), std::string::npos) << box;

    // Closing every window ends his session; the launcher ends with the last host.
    host.Run("close-notes");
    exchange.Command(id, "quit");
    ASSERT_EQ(WaitForSingleObject(launcher, 30000), WAIT_OBJECT_0);
    hostEnder.pid = 0;
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeProcess(launcher, &code));
    EXPECT_EQ(code, 0u);
}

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
                             {"TMP", temp_.string()}});
    ASSERT_NE(launcher, nullptr);
    oehost::ProcessEnder ender{launcher};
    ASSERT_TRUE(exchange.WaitForHosts(1));
    const unsigned host = exchange.Hosts().at(0);
    HostEnder hostEnder{host};
    ASSERT_TRUE(PluginTakesMainWindow(exchange, host));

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

    ASSERT_NO_FATAL_FAILURE(BobReadsItInOutlookExpress(outbox / "1"));
}

// A suite of its own: the mail server starts one session per process.
class OEDamagedDistrict : public OESendDistrict {};

// Notes of the older forms (a protected body with a protected file, or with the file's document
// page and the reader page) from alice@open.test in bob's Outlook Express. A byte flipped in the
// middle of the 20000-byte file: the note is shown with one notice of the damage, but what Save
// Attachments saves and a forward carries is the attachment as it came. The file cut short: the
// note stays as it came and bob is told why, once. An intact one hands on the decrypted file.
TEST_F(OEDamagedDistrict, ADamagedAttachmentIsNeverSavedOrForwardedInPlaceOfItsProtectedForm)
{
    const enginetest::DamagedPlan message =
        enginetest::MakeDamagedPlan(*lib, storage, "alice@open.test", "bob@sign.test");
    const std::string &clear = message.clear, &plan = message.plan, &body = message.body, &file = message.file,
                      &flipped = message.flipped, &cut = message.cut;
    using Files = std::vector<std::pair<std::string, std::string>>;  // sorted by name
    enum class Outcome { kDecrypted, kAsCame, kProtected };
    const struct Case {
        const char* stem;
        Files attachments;
        Outcome outcome;
    } cases[] = {
        {"file-intact", {{"plan.bin.wpx", file}}, Outcome::kDecrypted},
        {"file-flipped", {{"plan.bin.wpx", flipped}}, Outcome::kAsCame},
        {"page-flipped",
         {{"message_wpr.html", enginetest::ReaderPage(body)},
          {"plan_wpx.html", enginetest::DocumentPage(*lib, flipped)}},
         Outcome::kAsCame},
        {"file-cut", {{"plan.bin.wpx", cut}}, Outcome::kProtected},
    };
    std::vector<fs::path> notes;
    for (const Case& c : cases) {
        const fs::path note = root().path() / "notes" / c.stem;
        fs::create_directories(note / "attachments");
        WriteFile(note / "headers", "From: alice@open.test\nTo: bob@sign.test\nCc: \nBcc: \nSubject: April\n");
        WriteFile(note / "body", "<body><pre>" + body + "</pre></body>");
        for (const auto& [name, bytes] : c.attachments) WriteFile(note / "attachments" / name, bytes);
        notes.push_back(note);
    }

    BobsMachine bob;
    ASSERT_NO_FATAL_FAILURE(StartBobsOutlookExpress(bob));
    ASSERT_NO_FATAL_FAILURE(SignBobIn(bob, notes[0].string()));
    BobsOutlookExpress& host = *bob.host;
    oehost::Exchange& exchange = *bob.exchange;
    for (std::size_t i = 1; i < notes.size(); ++i)
        EXPECT_EQ(host.Run("store " + notes[i].string()), TextLines{"stored " + std::to_string(i)});
    // The files a folder holds, sorted by name.
    auto held = [](const std::vector<fs::path>& paths) {
        Files files;
        for (const fs::path& path : paths) files.emplace_back(path.filename().string(), ReadFile(path));
        std::sort(files.begin(), files.end());
        return files;
    };
    // The last note once decrypted and its view made: as many of its `items` (the listed files, or
    // the attached ones, each from a file: Outlook Express attaches a message's own without one) as
    // its record holds.
    auto Settled = [&](const char* items) {
        return oehost::Exchange::Wait(60000, [&] {
            host.Run("note-paint");
            const TextLines note = host.Run("show note");
            const TextLines record = Of(note, "record"), shownItems = Of(note, items);
            const bool fromFiles = std::none_of(shownItems.begin(), shownItems.end(),
                                                [](const std::string& line) { return line.back() == ' '; });
            return record.size() == 1 && record[0] == "1 " + std::to_string(shownItems.size()) && fromFiles;
        });
    };
    // Each note shown in the preview, then saved from a read window and forwarded.
    auto read = [&](std::size_t i) {
        const Case& c = cases[i];
        const Files handedOn = c.outcome == Outcome::kDecrypted ? Files{{"plan.bin", plan}} : c.attachments;
        const std::size_t before = Of(exchange.Report(bob.id), "box").size();
        host.Run("select " + std::to_string(i));
        const TextLines shown = host.Run("show main");
        TextLines told = Of(exchange.Report(bob.id), "box");
        told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(before));
        if (c.outcome == Outcome::kProtected) {
            EXPECT_EQ(Of(shown, "record"), TextLines{"0 0"});
            EXPECT_EQ(Line(Of(shown, "shown-body")).find(clear), std::string::npos);
            EXPECT_EQ(told, TextLines{"Orvanta Postvane: Decryption failed."});
            return;
        }
        EXPECT_EQ(Of(shown, "record"), TextLines{"1 " + std::to_string(handedOn.size())});
        EXPECT_NE(Line(Of(shown, "shown-body")).find(clear), std::string::npos) << Line(Of(shown, "shown-body"));
        if (c.outcome == Outcome::kAsCame) {
            ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
            EXPECT_NE(told[0].find("changed or written by someone other than the reported author"), std::string::npos)
                << told[0];
        }

        // Save Attachments in a read window of the note.
        host.Run("open " + std::to_string(i));
        ASSERT_TRUE(Settled("list")) << ::testing::PrintToString(exchange.Report(bob.id));
        const fs::path saved = root().path() / "saved" / c.stem;
        fs::create_directories(saved);
        host.Run("answer-fill 4018 4018 4022 " + saved.string());
        ASSERT_EQ(host.Lines("note-command 40478", "asked").size(), 1u)
            << ::testing::PrintToString(exchange.Report(bob.id));
        std::vector<fs::path> savedFiles;
        for (const auto& entry : fs::directory_iterator(saved)) savedFiles.push_back(entry.path());
        EXPECT_TRUE(held(savedFiles) == handedOn);

        // A forward of it.
        host.Run("forward " + std::to_string(i));
        ASSERT_TRUE(Settled("attachment")) << ::testing::PrintToString(exchange.Report(bob.id));
        std::vector<fs::path> forwarded;
        for (const std::string& line : host.Lines("show note", "attachment"))
            forwarded.push_back(line.substr(line.find(' ') + 1));
        EXPECT_TRUE(held(forwarded) == handedOn);
    };
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(cases[i].stem);
        read(i);
        host.Run("close-notes");
    }
    EXPECT_EQ(Of(exchange.Report(bob.id), "unanswered"), TextLines{});
    exchange.Command(bob.id, "quit");
    ASSERT_EQ(WaitForSingleObject(bob.launcher, 30000), WAIT_OBJECT_0);
    bob.hostEnder.pid = 0;
}

}  // namespace
