// The mail client's secure send end to end in the local district: the mail server and the add-in
// registered in a fresh platform root, the test mail client of the 2007 level loading the add-in,
// alice enrolled through the browser's sign-in, and a send from a compose window through the real
// encryptor. Bob's mail client is a process of its own with a root of its own
// (mailcom_mailhost_peer): the message file arrives in his Inbox, he signs in and reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../pluginlib/engine/tests/legacy_messages.h"
#include "../../../pluginlib/tosk/tests/district_fixture.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "mailclient.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/kernel.h"
#include "platform/mapi_testing.h"
#include "platform/ui_driver.h"
#include "protocol.h"
#include "server.h"
#include "tests/mailhost_district.h"
#include "tests/mailhost_exchange.h"
#include "tests/session_fixture.h"
#include "user/UserResources.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mail = platform::mail;
using mailhost::BesideTests;
using mailhost::Figures;
using mailhost::kPolicyAddress;
using mailhost::ReadFile;
using mailhost::WriteFile;
using platform::com::Bstr;
using platform::com::ComPtr;

const std::string kHtml = "<html><body><p>Bob, the March figures are attached.</p></body></html>";
const std::u16string kText = u"Bob, the March figures are attached.";
constexpr GUID kInternetHeaders = platform::MakeGuid("{00020386-0000-0000-C000-000000000046}");
// Property ids read back from the sent message.
constexpr ULONG kBody = 0x1000, kHtmlBody = 0x1013, kRtf = 0x1009, kEditorFormat = 0x5909, kEmailAddress = 0x3003,
                kAttachData = 0x3701, kAttachLongFileName = 0x3707;

// The value of the property `id` (any type of text) in a row, or nullopt.
std::optional<std::string> TextOf(const mail::PropertyRow& row, ULONG id)
{
    for (const mail::Property& p : row) {
        if (PROP_ID(p.tag) != id) continue;
        if (PROP_TYPE(p.tag) == PT_UNICODE) return KrBase::UTF8StringFromW(p.wideText);
        return p.text;
    }
    return std::nullopt;
}

std::optional<LONG> NumberOf(const mail::PropertyRow& row, ULONG id)
{
    for (const mail::Property& p : row)
        if (PROP_ID(p.tag) == id && PROP_TYPE(p.tag) == PT_LONG) return p.number;
    return std::nullopt;
}

// The message's Internet headers (named properties of their set) by name, as the file carries them.
std::map<std::u16string, std::string> Headers(const mail::MessageFile& file)
{
    std::map<std::u16string, std::string> headers;
    for (std::size_t i = 0; i < file.names.size(); ++i) {
        const mail::MessageFileName& name = file.names[i];
        if (std::memcmp(&name.guid, &kInternetHeaders, sizeof(GUID)) != 0 || name.kind != MNID_STRING) continue;
        if (auto value = TextOf(file.message.props, static_cast<ULONG>(0x8000 + i))) headers[name.name] = *value;
    }
    return headers;
}

// Recipients as "type address".
std::vector<std::string> Recipients(const mail::MessageFile& file)
{
    std::vector<std::string> out;
    for (const mail::PropertyRow& row : file.message.recipients)
        out.push_back(std::to_string(NumberOf(row, PROP_ID(PR_RECIPIENT_TYPE)).value_or(-1)) + " " +
                      TextOf(row, kEmailAddress).value_or(""));
    return out;
}

class SecureSendDistrict : public tosktest::ToskDistrictTest {
protected:
    static void SetUpTestSuite()
    {
        ToskDistrictTest::SetUpTestSuite();
        // Its people read pages of version 2; the client policy names the brand and its locale, the
        // local domain, and allows blind copies with their marker.
        mailhost::ServeDistricts(DistrictServer(), 2,
                                 "<brand>Orvanta Secure Mail</brand><locale>de_DE</locale>"
                                 "<localDomains>sign.test</localDomains><bccSupport value=\"1\"/>");
    }

    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        BeforeTheMailbox();
        if (HasFatalFailure() || IsSkipped()) return;
        // Installed as an installer installs them: both servers register themselves in this root.
        ASSERT_TRUE(mailhost::RegisterServer("KrCOM2.so"));
        ASSERT_TRUE(mailhost::RegisterServer("KrOutlook.so"));
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url",
                                      KrBase::WStringFromUTF8(kPolicyAddress));
        KrBase::SetMachineRegistryString(
            u"Software\\Orvanta", u"KrPluginResourcesDllPath",
            KrBase::WStringFromUTF8(BesideTests("mailcom-test-resources/KrPluginResources.so").string()));
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        driver_ = std::make_shared<platform::ui::ScriptedDriver>();
        platform::ui::SetDriver(driver_);

        ASSERT_EQ(mailclient::Mailbox::Open("Alice", true, &alice_), S_OK);
        client_ = std::make_unique<mailclient::MailClient>(alice_->Session(), u"12.0.4518.1014");
        ASSERT_TRUE(client_->Load(KrBase::WStringFromUTF8(BesideTests("KrOutlook.so").string())));
        client_->AddCompanion();
        ASSERT_EQ(client_->Start(), S_OK) << Transcript();
        EXPECT_EQ(client_->CompanionStateChanges(), 0) << "told by the first message window";

        // Alice's enrolment in the session the add-in started waits for the browser; the token
        // document it brings back completes it.
        ComPtr<IPlugin> plugin;
        ASSERT_EQ(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                                   reinterpret_cast<void**>(&plugin)),
                  S_OK);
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
        EXPECT_EQ(sessiontest::Take(identity), "alice@sign.test");
    }

    void TearDown() override
    {
        if (client_) client_->Stop();
        client_.reset();
        alice_.reset();
        platform::ui::ResetDriver();
        driver_.reset();
        platform::ClearLaunchJournalModeSetting();
        CoFreeUnusedLibraries();
        ToskDistrictTest::TearDown();
    }

    // What a suite prepares in the root before alice's mailbox and client are made.
    virtual void BeforeTheMailbox() {}

    // Mounts a tmpfs of `size` over `folder` of the root (made where missing), for the case's life.
    void MountSmall(const fs::path& folder, const char* size)
    {
        if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
        fs::create_directories(folder);
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, size), 0) << std::strerror(errno);
        mounted_.push_back(folder);
    }
    void UnmountAll()
    {
        if (client_) client_->Stop();
        client_.reset();
        alice_.reset();
        for (const fs::path& folder : mounted_) ::umount2(folder.c_str(), MNT_DETACH);
        mounted_.clear();
    }

    // Alice's message with two attachments, one of 0 bytes, marked as the companion marks it.
    ComPtr<IMessage> Compose(std::vector<std::string> bcc)
    {
        mailclient::Draft draft;
        draft.sender = "alice@sign.test";
        draft.subject = u"March";
        draft.html = kHtml;
        draft.text = kText;
        draft.to = {"bob@sign.test"};
        draft.cc = {"carol@sign.test"};
        draft.bcc = std::move(bcc);
        draft.attachments = {{u"figures.csv", Figures()}, {u"empty.txt", ""}};
        ComPtr<IMessage> message = alice_->Compose(draft);
        EXPECT_TRUE(message);
        EXPECT_EQ(mailclient::MailClient::MarkForEncryption(message.Get()), S_OK);
        return message;
    }

    // The message as it lies in Sent Items, through the file it is delivered in.
    mail::MessageFile Sent(const std::string& id, const fs::path& file)
    {
        std::string error;
        EXPECT_EQ(alice_->Export(id, file, &error), S_OK) << error;
        mail::MessageFile read;
        EXPECT_TRUE(mail::DecodeMessageFile(ReadFile(file), &read, &error)) << error;
        return read;
    }

    // Bob's host over the message file; the test plays his browser.
    std::map<std::string, std::vector<std::string>> BobReads(const fs::path& file, const fs::path& exchange)
    {
        mailhost::BobsHost bob(root().path() / "bob", exchange);
        bob.Start(file);
        if (::testing::Test::HasFatalFailure()) return {};
        EXPECT_TRUE(bob.AwaitFile("signin-address")) << ReadFile(exchange / "report");
        const std::string address = ReadFile(exchange / "signin-address");
        WriteFile(exchange / "token", sessiontest::SignInAt(DistrictServer(), address, "bob@sign.test", "bob-pass"));
        return bob.Finish();
    }

    // Bob's mail client with the add-in over the message file: he signs in, then opens it in a
    // reading window, and opens it once more from his Inbox.
    // With `restore`, the reader's scenario of messages kept stored encrypted.
    std::map<std::string, std::vector<std::string>> BobOpens(const fs::path& file, const fs::path& exchange,
                                                             bool restore = false)
    {
        mailhost::BobsHost bob(exchange / "root", exchange);
        std::vector<std::u16string> args = {KrBase::WStringFromUTF8(BesideTests("KrCOM2.so").string()),
                                            KrBase::WStringFromUTF8(BesideTests("KrOutlook.so").string()),
                                            KrBase::WStringFromUTF8(kPolicyAddress),
                                            KrBase::WStringFromUTF8(file.string())};
        if (restore) args.push_back(u"restore");
        bob.StartProgram("outlook_reader_peer", args);
        if (::testing::Test::HasFatalFailure()) return {};
        EXPECT_TRUE(bob.AwaitFile("signin-address")) << ReadFile(exchange / "report");
        WriteFile(exchange / "token", sessiontest::SignInAt(DistrictServer(), ReadFile(exchange / "signin-address"),
                                                            "bob@sign.test", "bob-pass"));
        return bob.Finish();
    }

    // Alice's message as her client sent it, in the file that delivers it.
    fs::path AliceSends()
    {
        ComPtr<IMessage> message = Compose({});
        std::string sentId;
        EXPECT_EQ(client_->Send(message.Get(), alice_->Store(), 0, &sentId), S_FALSE) << Transcript();
        const fs::path file = root().path() / "march.krmsg";
        std::string error;
        EXPECT_EQ(alice_->Export(sentId, file, &error), S_OK) << error;
        return file;
    }

    std::string Transcript() const
    {
        std::string all;
        for (const std::string& line : driver_->Transcript()) all += line + "\n";
        return all;
    }

    std::shared_ptr<platform::ui::ScriptedDriver> driver_;
    std::unique_ptr<mailclient::Mailbox> alice_;
    std::unique_ptr<mailclient::MailClient> client_;
    std::vector<fs::path> mounted_;
};

// Bytes no compression shrinks.
std::string Noise(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The value of the Internet header `name` in the message, or "(none)".
std::string HeaderOf(IMessage* message, const char16_t* name)
{
    GUID set = kInternetHeaders;
    MAPINAMEID id{&set, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    if (FAILED(message->GetIDsFromNames(1, ids, 0, &tags)) || !tags) return "(none)";
    const ULONG tag = PROP_TAG(PT_STRING8, PROP_ID(tags->aulPropTag[0]));
    MAPIFreeBuffer(tags);
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(message, tag, &value))) return "(none)";
    std::string text = value->Value.lpszA;
    MAPIFreeBuffer(value);
    return text;
}

// The attachment's bytes of a decoded message file, by name.
std::optional<std::string> AttachmentData(const mail::MessageFile& file, const std::string& name)
{
    for (const mail::PropertyRow& row : file.message.attachments)
        if (TextOf(row, kAttachLongFileName) == name) return TextOf(row, kAttachData);
    return std::nullopt;
}

// Alice's mail store on a small file system: the clear message fits, its protected form does not.
class FullStoreDistrict : public SecureSendDistrict {
protected:
    void BeforeTheMailbox() override
    {
        fs::path data;
        ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Data, &data), ERROR_SUCCESS);
        MountSmall(data / "mail", "size=6m");
    }
    void TearDown() override
    {
        UnmountAll();
        SecureSendDistrict::TearDown();
    }
};

// A message marked secure never goes out clear: when its protected form cannot be saved for want of
// room, the send stops, the person is told the disk is full, and the message stays as composed, in
// its window and in the store, with nothing in Sent Items.
TEST_F(FullStoreDistrict, AProtectedFormThatCannotBeSavedStopsTheSend)
{
    const std::string big = Noise(3 << 20);
    mailclient::Draft draft;
    draft.sender = "alice@sign.test";
    draft.subject = u"Plans";
    draft.html = kHtml;
    draft.text = kText;
    draft.to = {"bob@sign.test"};
    draft.attachments = {{u"plans.bin", big}};
    ComPtr<IMessage> message = alice_->Compose(draft);
    ASSERT_TRUE(message);
    ASSERT_EQ(mailclient::MailClient::MarkForEncryption(message.Get()), S_OK);
    std::string sentId;
    EXPECT_EQ(client_->Send(message.Get(), alice_->Store(), 0, &sentId), E_FAIL) << Transcript();
    EXPECT_TRUE(sentId.empty());
    EXPECT_TRUE(alice_->Messages(u"Sent Items").empty());
    EXPECT_NE(Transcript().find("The message was not sent: its protected form could not be written.  There is not "
                                "enough space on the disk."),
              std::string::npos)
        << Transcript();
    // In the compose window: the clear message, its attachment whole.
    EXPECT_EQ(HeaderOf(message.Get(), u"X-ZUV-Encrypted"), "(none)");
    ComPtr<IMAPITable> table;
    ASSERT_EQ(message->GetAttachmentTable(0, &table), S_OK);
    ULONG rows = 0;
    ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 1u);
    message = nullptr;
    // In the store: the message as composed, its attachment whole.
    const std::vector<std::string> drafts = alice_->Messages(u"Drafts");
    ASSERT_EQ(drafts.size(), 1u);
    const mail::MessageFile kept = Sent(drafts[0], root().path() / "kept.krmsg");
    EXPECT_TRUE(Headers(kept).empty());
    EXPECT_EQ(TextOf(kept.message.props, kHtmlBody), kHtml);
    EXPECT_TRUE(AttachmentData(kept, "plans.bin") == big);
    EXPECT_EQ(kept.message.attachments.size(), 1u);
}

// The temporary folder on a small file system: the protected form cannot be written there, and the
// prompt says the disk of that folder is full.
class FullTemporaryDistrict : public SecureSendDistrict {
protected:
    void BeforeTheMailbox() override
    {
        std::u16string temp(GetTempPathW(0, nullptr), u'\0');
        temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
        temporary_ = KrBase::UTF8StringFromW(temp);
        MountSmall(temporary_, "size=1m");
    }
    void TearDown() override
    {
        UnmountAll();
        SecureSendDistrict::TearDown();
    }
    std::string temporary_;
};

TEST_F(FullTemporaryDistrict, AFullTemporaryFolderIsToldAsSuch)
{
    std::string asked;
    driver_->Queue(platform::ui::Match::Template(krcom2::IDD_PROMPT), [&](const platform::ui::WindowView& view) {
        if (const auto* text = view.Control(krcom2::IDC_SUMMARY)) asked = KrBase::UTF8StringFromW(text->text);
        platform::ui::ScriptedDriver::PressButton(IDCANCEL)(view);
    });
    mailclient::Draft draft;
    draft.sender = "alice@sign.test";
    draft.subject = u"Plans";
    draft.text = kText;
    draft.to = {"bob@sign.test"};
    draft.attachments = {{u"plans.bin", Noise(3 << 20)}};
    ComPtr<IMessage> message = alice_->Compose(draft);
    ASSERT_TRUE(message);
    ASSERT_EQ(mailclient::MailClient::MarkForEncryption(message.Get()), S_OK);
    std::string sentId;
    EXPECT_TRUE(FAILED(client_->Send(message.Get(), alice_->Store(), 0, &sentId))) << Transcript();
    EXPECT_TRUE(alice_->Messages(u"Sent Items").empty());
    std::string folder = temporary_;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    EXPECT_NE(asked.find("This message cannot be sent securely.  There is not enough space on the disk of the "
                         "temporary folder " +
                         folder),
              std::string::npos)
        << asked;
    EXPECT_NE(asked.find("click Send Insecurely"), std::string::npos) << asked;
}

// A suite of its own: the mail server starts one session per process.
class InterruptedSendDistrict : public SecureSendDistrict {};

// Regular files under the storages of the temporary folder ("~DF..."), with their sizes.
std::vector<std::pair<fs::path, std::uintmax_t>> StorageFiles(const fs::path& temporary)
{
    std::vector<std::pair<fs::path, std::uintmax_t>> files;
    std::error_code ec;
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("~DF", 0) != 0) continue;
        for (fs::directory_iterator in(it->path(), ec), last; !ec && in != last; in.increment(ec)) {
            std::error_code sized;
            const std::uintmax_t size = fs::file_size(in->path(), sized);
            if (!sized) files.emplace_back(in->path(), size);
        }
    }
    return files;
}

// Alice's mail client (kr-mailclient with the add-in) interrupted while the protected page of a
// large attachment is being written in the temporary folder: the interrupt takes the page, and the
// sweep the folder it was in; nothing is sent.
TEST_F(InterruptedSendDistrict, AnInterruptInASendLeavesNothingBehind)
{
    const fs::path big = root().path() / "big.bin";
    WriteFile(big, Noise(16 << 20));
    std::u16string wide(GetTempPathW(0, nullptr), u'\0');
    wide.resize(GetTempPathW(static_cast<DWORD>(wide.size()), wide.data()));
    const fs::path temporary = KrBase::UTF8StringFromW(wide);
    const char* platformRoot = std::getenv("KR_PLATFORM_ROOT");
    ASSERT_NE(platformRoot, nullptr);
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::vector<std::string> args = {BesideTests("kr-mailclient").string(),
                                         "--root",
                                         platformRoot,
                                         "--profile",
                                         "Interrupted",
                                         "send",
                                         "--addin",
                                         BesideTests("KrOutlook.so").string(),
                                         "--from",
                                         "alice@sign.test",
                                         "--to",
                                         "bob@sign.test",
                                         "--subject",
                                         "Big",
                                         "--attach",
                                         big.string(),
                                         "--mark"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = root().path() / "send.out";
        // Its prompts wait on a person who never answers; the progress window goes when its work is done.
        int keys[2];
        ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(keys[0]);
        ASSERT_EQ(spawned, 0);
        // Interrupted once the page being written is past 1 MB.
        bool past = false;
        std::uintmax_t largest = 0;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!past && std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
            for (const auto& [file, size] : StorageFiles(temporary)) largest = std::max(largest, size);
            past = largest > (1u << 20);
            if (!past) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const bool ended = !past && ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) {
            ::kill(pid, past ? signal : SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(keys[1]);
        ASSERT_TRUE(past) << "largest " << largest << "; " << ReadFile(out);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << " " << ReadFile(out);
        const auto left = StorageFiles(temporary);
        EXPECT_TRUE(left.empty()) << left.front().first << " " << left.front().second;
        platform::SweepAbandonedTemporaries();
        std::error_code ec;
        for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec))
            EXPECT_NE(it->path().filename().string().rfind("~DF", 0), 0u) << it->path();
    }
}

// A suite of its own: the mail server starts one session per process.
class LongNameDistrict : public SecureSendDistrict {};

// A protected attachment's name arrives whole where a file name holds it: 249 characters.
TEST_F(LongNameDistrict, ALongAttachmentNameArrivesWhole)
{
    const std::string name = std::string(245, 'n') + ".txt";
    mailclient::Draft draft;
    draft.sender = "alice@sign.test";
    draft.subject = u"Names";
    draft.text = kText;
    draft.to = {"bob@sign.test"};
    draft.attachments = {{KrBase::WStringFromUTF8(name), "the long one"}};
    ComPtr<IMessage> message = alice_->Compose(draft);
    ASSERT_TRUE(message);
    ASSERT_EQ(mailclient::MailClient::MarkForEncryption(message.Get()), S_OK);
    std::string sentId;
    ASSERT_EQ(client_->Send(message.Get(), alice_->Store(), 0, &sentId), S_FALSE) << Transcript();
    message = nullptr;
    const fs::path messages = root().path() / "names";
    fs::create_directories(messages);
    std::string error;
    ASSERT_EQ(alice_->Export(sentId, messages / "long.krmsg", &error), S_OK) << error;

    const fs::path exchange = root().path() / "names-reads";
    auto report = BobOpens(messages, exchange);
    ASSERT_EQ(report.count("failed"), 0u) << ReadFile(exchange / "report");
    const std::vector<std::string> shown = report["long-open-attachment"];
    EXPECT_NE(std::find(shown.begin(), shown.end(), name), shown.end()) << ::testing::PrintToString(shown);
}

TEST_F(SecureSendDistrict, AliceSendsSecurelyAndBobReadsItInHisOwnProcess)
{
    ComPtr<IMessage> message = Compose({});
    std::string sentId;
    ASSERT_EQ(client_->Send(message.Get(), alice_->Store(), 0, &sentId), S_FALSE) << Transcript();
    message = nullptr;
    EXPECT_EQ(client_->CompanionStateChanges(), 1);
    ASSERT_FALSE(sentId.empty());
    EXPECT_TRUE(driver_->Unanswered().empty()) << driver_->Unanswered().front();
    EXPECT_TRUE(alice_->Messages(u"Drafts").empty());

    const fs::path file = root().path() / "march.krmsg";
    const mail::MessageFile sent = Sent(sentId, file);
    ASSERT_EQ(sent.message.attachments.size(), 1u);
    EXPECT_EQ(TextOf(sent.message.attachments[0], kAttachLongFileName), "message_qln.html");
    const std::string cipher = TextOf(sent.message.props, kHtmlBody).value_or("");
    EXPECT_FALSE(cipher.empty());
    EXPECT_EQ(TextOf(sent.message.props, kBody), " ");
    EXPECT_EQ(NumberOf(sent.message.props, kEditorFormat), 2);
    const std::map<std::u16string, std::string> headers = Headers(sent);
    EXPECT_EQ(headers, (std::map<std::u16string, std::string>{
                           {u"X-ZUV-Encrypted", "class=Postvane; version=2"},
                           {u"X-ZUV-Encrypted-Agent", "vendor=Orvanta; product=Encryption; version=4.6.3.1"},
                           {u"X-ZUV-Encrypted-Signer-District", "sign.test#1"},
                           {u"X-ZUV-Encrypted-Brand", "Orvanta Secure Mail"},
                           {u"X-ZUV-Encrypted-Locale", "language=de; country=DE"}}));
    EXPECT_EQ(Recipients(sent), (std::vector<std::string>{"1 bob@sign.test", "2 carol@sign.test"}));
    // Nothing of the clear body or of the attachment's bytes stays anywhere on the message.
    const std::string figures = Figures();
    std::vector<const mail::PropertyRow*> rows{&sent.message.props};
    for (const auto& row : sent.message.attachments) rows.push_back(&row);
    for (const auto& row : sent.message.recipients) rows.push_back(&row);
    for (const mail::PropertyRow* row : rows) {
        for (const mail::Property& p : *row) {
            std::string raw = p.text;
            if (p.tag == PROP_TAG(PT_BINARY, kRtf)) mail::DecompressRtf(p.text, &raw);
            EXPECT_EQ(raw.find("March figures"), std::string::npos) << std::hex << p.tag;
            EXPECT_EQ(raw.find(figures.substr(1000, 64)), std::string::npos) << std::hex << p.tag;
            EXPECT_EQ(p.wideText.find(u"March figures"), std::u16string::npos) << std::hex << p.tag;
        }
    }

    const fs::path exchange = root().path() / "exchange";
    auto report = BobReads(file, exchange);
    ASSERT_EQ(report.count("failed"), 0u) << ReadFile(exchange / "report");
    EXPECT_EQ(report["inbox"], std::vector<std::string>{"1"});
    EXPECT_EQ(report["token-identity"], std::vector<std::string>{"bob@sign.test"});
    ASSERT_EQ(report["second-result"].size(), 1u);
    EXPECT_EQ(ReadFile(exchange / "shown-body"), kHtml);
    mailhost::ExpectAlicesAttachmentsShown(report, exchange);

    // A blind-copy recipient takes the secure track to the encryptor's blind-copy question: with
    // blind copies allowed by the policy, Continue sends the message as composed, with the
    // decrypted attachments and the blind-copy marker, to all three.
    std::string asked;
    driver_->Queue(platform::ui::Match::Template(krcom2::IDD_PROMPT), [&](const platform::ui::WindowView& view) {
        if (const auto* text = view.Control(krcom2::IDC_SUMMARY)) asked = KrBase::UTF8StringFromW(text->text);
        platform::ui::ScriptedDriver::PressButton(krcom2::IDC_ACTION1)(view);
    });
    message = Compose({"dave@sign.test"});
    ASSERT_EQ(client_->Send(message.Get(), alice_->Store(), 0, &sentId), S_FALSE) << Transcript();
    message = nullptr;
    EXPECT_NE(asked.find("Bcc recipients"), std::string::npos) << asked;
    EXPECT_TRUE(driver_->Unanswered().empty()) << driver_->Unanswered().front();

    const mail::MessageFile clear = Sent(sentId, root().path() / "bcc.krmsg");
    EXPECT_EQ(Headers(clear),
              (std::map<std::u16string, std::string>{{u"X-Orvanta", "encrypt"},
                                                     {u"X-Kr-Brand", "Orvanta Secure Mail,language=de,country=DE"}}));
    EXPECT_EQ(Recipients(clear),
              (std::vector<std::string>{"1 bob@sign.test", "2 carol@sign.test", "3 dave@sign.test"}));
    EXPECT_EQ(TextOf(clear.message.props, kHtmlBody), kHtml);
    ASSERT_EQ(clear.message.attachments.size(), 2u);
    EXPECT_TRUE(TextOf(clear.message.attachments[0], kAttachData) == figures);
    EXPECT_EQ(TextOf(clear.message.attachments[1], kAttachData), "");
}

// A suite of its own: the mail server starts one session per process.
class SecureReadDistrict : public SecureSendDistrict {};

// Bob reads alice's message in his mail client: decrypted by the add-in through the real mail
// server, saved decrypted (decryption setting 0) or shown decrypted over the stored encrypted form
// (setting 1); a second opening does not decrypt again.
TEST_F(SecureReadDistrict, BobReadsAlicesMessageInHisMailClient)
{
    const std::string base =
        "<brand>Orvanta Secure Mail</brand><locale>de_DE</locale>"
        "<localDomains>sign.test</localDomains><bccSupport value=\"1\"/>";
    for (int setting : {0, 1}) {
        SCOPED_TRACE("decryption setting " + std::to_string(setting));
        mailhost::ServeDistricts(DistrictServer(), 2,
                                 base + "<decryptionSettings value=\"" + std::to_string(setting) + "\"/>");
        const fs::path exchange = root().path() / ("reads-" + std::to_string(setting));
        auto report = BobOpens(AliceSends(), exchange);
        ASSERT_EQ(report.count("failed"), 0u) << ReadFile(exchange / "report");
        EXPECT_EQ(report["token-identity"], std::vector<std::string>{"bob@sign.test"});
        EXPECT_EQ(report["took-part"], std::vector<std::string>{"1"});
        EXPECT_EQ(report["read"], std::vector<std::string>{"1"});  // S_FALSE
        // Opened again: the decryptor is not asked a second time.
        EXPECT_EQ(report["decryptions"], (std::vector<std::string>{"1", "1"}));
        EXPECT_EQ(report.count("unanswered"), 0u) << report["unanswered"][0];

        // The reading window shows alice's message.
        EXPECT_EQ(ReadFile(exchange / "open-body"), kHtml);
        const std::vector<std::string> clear{"figures.csv", "empty.txt"};
        std::vector<std::string> shown = clear;
        if (setting == 1) shown.insert(shown.begin(), "message_qln.html hidden");
        EXPECT_EQ(report["open-attachment"], shown);
        const std::size_t first = setting == 1 ? 1 : 0;
        EXPECT_TRUE(ReadFile(exchange / ("open-" + std::to_string(first))) == Figures());
        EXPECT_EQ(ReadFile(exchange / ("open-" + std::to_string(first + 1))), "");
        EXPECT_EQ(report["open-flag"], std::vector<std::string>{setting == 0 ? "storedDecrypted" : "storedEncrypted"});
        const std::string signature = ReadFile(exchange / "open-signature");
        EXPECT_EQ(signature.rfind("Signed by alice@sign.test (Authenticated by ", 0), 0u) << signature;
        EXPECT_NE(signature.find("sign.test"), std::string::npos) << signature;
        EXPECT_EQ(signature.find("Invalid Signature."), std::string::npos) << signature;

        // The store keeps the decrypted message for good, or still the encrypted one.
        if (setting == 0) {
            EXPECT_EQ(ReadFile(exchange / "stored-body"), kHtml);
            EXPECT_EQ(report["stored-attachment"], clear);
            EXPECT_TRUE(ReadFile(exchange / "stored-0") == Figures());
            EXPECT_EQ(report["stored-flag"], std::vector<std::string>{"storedDecrypted"});
        } else {
            EXPECT_EQ(ReadFile(exchange / "stored-body").find("March figures"), std::string::npos);
            EXPECT_EQ(report["stored-attachment"], std::vector<std::string>{"message_qln.html"});
            EXPECT_EQ(report["stored-flag"], std::vector<std::string>{""});
        }
    }
}

// A suite of its own: the mail server starts one session per process.
class DamagedAttachmentDistrict : public SecureSendDistrict {};

// Messages of the older forms (a protected body with a protected file, or with the file's document
// page and the reader page) from alice@open.test, which bob reads with the policy that keeps read
// messages decrypted. A byte flipped in the middle of the 20000-byte file: the message is shown,
// with the damaged grade and one notice, but the store keeps its protected form. The file cut
// short: it stays protected and bob is told why, once. An intact one is kept decrypted.
TEST_F(DamagedAttachmentDistrict, ADamagedAttachmentNeverTakesThePlaceOfItsProtectedForm)
{
    mailhost::ServeDistricts(DistrictServer(), 2,
                             "<localDomains>sign.test</localDomains><decryptionSettings value=\"0\"/>");
    const enginetest::DamagedPlan message =
        enginetest::MakeDamagedPlan(*lib, storage, "alice@open.test", "bob@sign.test");
    const std::string &clear = message.clear, &plan = message.plan, &body = message.body, &file = message.file,
                      &flipped = message.flipped, &cut = message.cut;
    const std::string readerPage = enginetest::ReaderPage(body);

    enum class Outcome { kKept, kShownOnly, kProtected };
    const struct Case {
        const char* stem;
        std::vector<std::pair<std::u16string, std::string>> attachments;
        Outcome outcome;
    } cases[] = {
        {"file-intact", {{u"plan.bin.wpx", file}}, Outcome::kKept},
        {"file-flipped", {{u"plan.bin.wpx", flipped}}, Outcome::kShownOnly},
        {"page-flipped",
         {{u"plan_wpx.html", enginetest::DocumentPage(*lib, flipped)}, {u"message_wpr.html", readerPage}},
         Outcome::kShownOnly},
        {"file-cut", {{u"plan.bin.wpx", cut}}, Outcome::kProtected},
    };
    const fs::path messages = root().path() / "damaged";
    fs::create_directories(messages);
    for (const Case& c : cases) {
        mailclient::Draft draft;
        draft.sender = "alice@open.test";
        draft.subject = u"April";
        draft.text = KrBase::WStringFromUTF8(body);
        draft.to = {"bob@sign.test"};
        draft.attachments = c.attachments;
        ASSERT_TRUE(alice_->Compose(draft));
        const std::string id = alice_->Messages(u"Drafts").back();
        std::string error;
        ASSERT_EQ(alice_->Export(id, messages / (std::string(c.stem) + ".krmsg"), &error), S_OK) << error;
    }

    const fs::path exchange = root().path() / "damaged-reads";
    auto report = BobOpens(messages, exchange);
    ASSERT_EQ(report.count("failed"), 0u) << ReadFile(exchange / "report");
    EXPECT_EQ(report.count("unanswered"), 0u) << report["unanswered"][0];
    for (const Case& c : cases) {
        const std::string stem = c.stem;
        SCOPED_TRACE(stem);
        std::vector<std::string> received;
        for (const auto& [name, bytes] : c.attachments) received.push_back(KrBase::UTF8StringFromW(name));
        std::vector<std::string> hidden;
        for (const std::string& name : received) hidden.push_back(name + " hidden");
        EXPECT_EQ(report[stem + "-read"], std::vector<std::string>{"1"});  // S_FALSE
        const std::vector<std::string> boxes = report[stem + "-box"];
        switch (c.outcome) {
            case Outcome::kKept:
                EXPECT_NE(ReadFile(exchange / (stem + "-stored-text")).find(clear), std::string::npos);
                EXPECT_EQ(report[stem + "-stored-attachment"], std::vector<std::string>{"plan.bin"});
                EXPECT_TRUE(ReadFile(exchange / (stem + "-stored-0")) == plan);
                EXPECT_EQ(report[stem + "-stored-flag"], std::vector<std::string>{"storedDecrypted"});
                EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
                break;
            case Outcome::kShownOnly: {
                // Shown decrypted, with the damaged grade...
                EXPECT_NE(ReadFile(exchange / (stem + "-open-text")).find(clear), std::string::npos);
                std::vector<std::string> shown = hidden;
                shown.push_back("plan.bin");
                EXPECT_EQ(report[stem + "-open-attachment"], shown);
                EXPECT_NE(ReadFile(exchange / (stem + "-open-signature")).find("Invalid Signature."),
                          std::string::npos);
                ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
                EXPECT_NE(boxes[0].find("changed or written by someone other than the reported author"),
                          std::string::npos)
                    << boxes[0];
                // ...while the store keeps what came.
                EXPECT_EQ(ReadFile(exchange / (stem + "-stored-text")).find(clear), std::string::npos);
                EXPECT_EQ(report[stem + "-stored-attachment"], received);
                EXPECT_TRUE(ReadFile(exchange / (stem + "-stored-0")) == c.attachments[0].second);
                EXPECT_EQ(report[stem + "-stored-flag"], std::vector<std::string>{""});
                break;
            }
            case Outcome::kProtected:
                EXPECT_EQ(ReadFile(exchange / (stem + "-open-text")).find(clear), std::string::npos);
                EXPECT_EQ(report[stem + "-open-attachment"], received);
                EXPECT_EQ(report[stem + "-stored-attachment"], received);
                EXPECT_TRUE(ReadFile(exchange / (stem + "-stored-0")) == c.attachments[0].second);
                EXPECT_EQ(boxes, std::vector<std::string>{"Decryption failed."});
                break;
        }
    }
}

// A suite of its own: the mail server starts one session per process.
class StoredEncryptedDistrict : public SecureSendDistrict {};

// Messages the policy keeps stored encrypted (decryption setting 1) are shown decrypted and put back
// into their encrypted form once bob's windows are done with them: with his flag and importance
// kept and the carrier of the protected form in place; a message moved while its restore waits is
// restored under its new entry id, and one whose restore failed is restored at shutdown.
TEST_F(StoredEncryptedDistrict, MessagesAreRestoredOnceRead)
{
    mailhost::ServeDistricts(DistrictServer(), 2,
                             "<brand>Orvanta Secure Mail</brand><locale>de_DE</locale>"
                             "<localDomains>sign.test</localDomains><decryptionSettings value=\"1\"/>");
    const fs::path exchange = root().path() / "restores";
    auto report = BobOpens(AliceSends(), exchange, true);
    ASSERT_EQ(report.count("failed"), 0u) << ReadFile(exchange / "report");
    EXPECT_EQ(report.count("unanswered"), 0u) << report["unanswered"][0];
    auto one = [&](const std::string& key) {
        const auto& values = report[key];
        return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
    };
    const std::vector<std::string> carrier{"message_qln.html"};
    auto encrypted = [&](const std::string& stem) {
        SCOPED_TRACE(stem);
        EXPECT_EQ(ReadFile(exchange / (stem + "-body")).find("March figures"), std::string::npos);
        EXPECT_EQ(report[stem + "-attachment"], carrier);
        EXPECT_EQ(one(stem + "-decryption-id"), "");
        EXPECT_EQ(one(stem + "-flag"), "");
    };
    auto decrypted = [&](const std::string& stem) {
        SCOPED_TRACE(stem);
        EXPECT_EQ(ReadFile(exchange / (stem + "-body")), kHtml);
        EXPECT_EQ(one(stem + "-decryption-id"), "set");
    };

    // The first: shown decrypted, flagged, importance high, closed: encrypted again, the user's
    // changes kept.
    EXPECT_EQ(one("first-read"), "1");  // S_FALSE
    decrypted("first-open");
    EXPECT_EQ(one("first-write"), "0");
    encrypted("first");
    EXPECT_EQ(one("first-flag-status"), "2");
    EXPECT_EQ(one("first-importance"), "2");

    // The second: saved decrypted while shown, restored under its new id when it moved.
    decrypted("second-saved");
    EXPECT_EQ(one("second-moved"), "1");
    encrypted("second");

    // The first, opened again after the second: the decryptor reads its restored carrier.
    EXPECT_EQ(one("decryptions"), "3");
    decrypted("first-again");
    EXPECT_EQ(one("first-again-flag-status"), "2");

    // The third: still decrypted after its failed restore, encrypted after the shutdown.
    decrypted("third-closed");
    encrypted("third");
}

}  // namespace

namespace {

// A suite of its own: the mail server starts one session per process.
class WordSendDistrict : public SecureSendDistrict {};

// The word processor as alice's e-mail editor, in a process of its own in her platform root: its
// Send Secure raises the shared flag and presses its Send; the e-mail handed to her mail client is
// then sent through the secure path (not marked by the companion), and the flag is used up.
TEST_F(WordSendDistrict, SendSecureInTheWordProcessorEncryptsInTheMailClient)
{
    constexpr const char* kFromWord = "3134462F-C16B-4eb2-9F05-C81FED45A202";
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"AccelCheck", 'S');
    const fs::path report = root().path() / "wordhost-report";
    HANDLE process = platform::SpawnProcess(
        {KrBase::WStringFromUTF8(BesideTests("kr-wordhost").string()), KrBase::WStringFromUTF8(report.string())}, u"");
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    const std::string text = ReadFile(report);
    ASSERT_EQ(code, 0u) << text;
    EXPECT_NE(text.find("loaded 1\n"), std::string::npos) << text;
    EXPECT_NE(GlobalFindAtomA(kFromWord), 0);

    mailclient::Draft draft;
    draft.sender = "alice@sign.test";
    draft.subject = u"From the editor";
    draft.html = kHtml;
    draft.text = kText;
    draft.to = {"bob@sign.test"};
    ComPtr<IMessage> message = alice_->Compose(draft);
    std::string sentId;
    ASSERT_EQ(client_->Send(message.Get(), alice_->Store(), 0, &sentId), S_FALSE) << Transcript();
    message = nullptr;
    EXPECT_EQ(GlobalFindAtomA(kFromWord), 0);
    const mail::MessageFile sent = Sent(sentId, root().path() / "word.krmsg");
    ASSERT_EQ(sent.message.attachments.size(), 1u);
    EXPECT_EQ(TextOf(sent.message.attachments[0], kAttachLongFileName), "message_qln.html");
    EXPECT_EQ(Headers(sent).count(u"X-ZUV-Encrypted"), 1u);
    EXPECT_EQ(TextOf(sent.message.props, kBody), " ");
}

}  // namespace
