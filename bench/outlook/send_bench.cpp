// The mail client add-in's send path beside the mail server's encryptor alone: a message with a
// 1 MB HTML body and ten 5 MB attachments sent from a compose window of the test mail client, and
// get_EncryptionResult of the same server's encryptor over a composed message of the same content
// held in memory. The server's own composed-message class is a placeholder without content, so
// the anchor's message is the host's in-memory one.
// The send path's time is the time spent inside the add-in's message events (its save of the
// item, the encryption of the stored message through the real server, the protected form written
// back into the store with its headers); the whole send as the client plays it, with the client's
// own save and the moves through the Outbox to Sent Items in the mail store, is reported beside it
// as client_send_ms. Each side reports the process's peak resident memory so far (run one side
// alone with --benchmark_filter to read its own). Goal: the send path within 10 % of the
// encryptor alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/check.h"
#include "../common/local_district.h"
#include "../common/peak_rss.h"
#include "../common/sized_runs.h"
#include "baselib/KrBase.h"
#include "crypt/tests/host_messages.h"
#include "district.h"
#include "mailclient.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/kernel.h"
#include "platform/mapi_testing.h"
#include "platform/ui_driver.h"

namespace {

using krbench::Check;
using platform::com::ComPtr;

constexpr char kSender[] = "ann@alpha.test";
constexpr char kRecipient[] = "bob@alpha.test";
constexpr int kAttachments = 10;
constexpr size_t kAttachmentSize = 5 * krbench::kMB;
constexpr size_t kBodySize = krbench::kMB;

std::filesystem::path BesideProgram(const char* name)
{
    // The benchmarks live in bench/ below the build folder, the servers in the folder itself.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name;
}

std::string Html()
{
    std::string html = "<html><body>";
    const std::string line = "<p>The quarterly figures, region by region, with the notes of the review.</p>\n";
    while (html.size() + line.size() + 14 < kBodySize) html += line;
    html.append(kBodySize - 14 - html.size(), ' ');
    return html + "</body></html>";
}

std::string Bytes(size_t size, uint64_t seed)
{
    std::string bytes(size, '\0');
    krbench::Generator generator{size};
    generator.state ^= seed;
    generator.Read(bytes.data(), size);
    return bytes;
}

krdistrict::DistrictSettings Alpha()
{
    krdistrict::DistrictSettings s = krbench::OpenDistrict(
        "alpha.test", "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate><qlr2Template>" +
                          krdistrict::XmlEscape(krdistrict::TestQln2Template()) + "</qlr2Template><msgBodyTemplate>" +
                          krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
                          "</msgBodyTemplate></clientPolicy>");
    s.qlnLocation = "https://qln.alpha.test/read";
    s.qlnVersion = 2;
    return s;
}

bool Register(const char* name)
{
    HMODULE library = LoadLibraryW(KrBase::WStringFromUTF8(BesideProgram(name).string()).c_str());
    auto registerServer =
        library ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer")) : nullptr;
    const bool registered = registerServer && registerServer() == S_OK;
    if (library) FreeLibrary(library);
    return registered;
}

// The district, both servers installed in its root, ann's mailbox and her mail client with the
// add-in started, and ann enrolled; set up once before any measurement.
struct World {
    World()
    {
        // Nobody at the screen: a send that asks anything stops the run instead of waiting.
        person->OnUnanswered(
            [](const std::string& what) { std::fprintf(stderr, "bench_outlook_send: unanswered %s\n", what.c_str()); });
        platform::ui::SetDriver(person);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        CoInitialize(nullptr);
        Check(Register("KrCOM2.so") && Register("KrOutlook.so"), "server registration");
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.alpha.test/v1/policy");
        Check(SUCCEEDED(mailclient::Mailbox::Open("Ann", true, &mailbox)), "mailbox");
        client = std::make_unique<mailclient::MailClient>(mailbox->Session(), u"12.0.4518.1014");
        Check(client->Load(KrBase::WStringFromUTF8(BesideProgram("KrOutlook.so").string())) && client->Start() == S_OK,
              "mail client");
        Check(CoCreateInstance(CLSID_Plugin, nullptr, CLSCTX_INPROC_SERVER, IID_IPlugin,
                               reinterpret_cast<void**>(&plugin)) == S_OK,
              "session");
        platform::com::Bstr address(KrBase::WStringFromUTF8(kSender));
        BSTR url = nullptr;
        tagEnrollmentResult result{};
        Check(plugin->EnrollUserIdentity(address.Get(), 0, nullptr, 0, 0, &url, &result) == S_OK &&
                  result == ENROLL_RESULT_FINISHED,
              "enrolment");
        SysFreeString(url);
        draft.sender = kSender;
        draft.subject = u"Figures";
        draft.html = Html();
        draft.text = u"The quarterly figures.";
        draft.to = {kRecipient};
        for (int i = 0; i < kAttachments; ++i)
            draft.attachments.emplace_back(u"figures-" + KrBase::WStringFromUTF8(std::to_string(i)) + u".bin",
                                           Bytes(kAttachmentSize, static_cast<uint64_t>(i + 1)));
    }
    ~World()
    {
        client->Stop();
        plugin = nullptr;
        client.reset();
        mailbox.reset();
    }

    // One send from a compose window; the message is composed before and deleted after the timed part.
    void SendPath(benchmark::State& state)
    {
        state.PauseTiming();
        ComPtr<IMessage> message = mailbox->Compose(draft);
        Check(message && SUCCEEDED(mailclient::MailClient::MarkForEncryption(message.Get())), "compose");
        std::string sent;
        const auto start = std::chrono::steady_clock::now();
        Check(client->Send(message.Get(), mailbox->Store(), 0, &sent) == S_FALSE && !sent.empty(), "secure send");
        clientSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(std::chrono::duration<double>(client->LastSendInAddIn()).count());
        message = nullptr;
        DeleteSent(sent);
        state.ResumeTiming();
    }

    // The encryptor alone over the same content held in memory.
    void EncryptorAlone(benchmark::State& state)
    {
        const auto start = std::chrono::steady_clock::now();
        ComPtr<IMessageEncryptor> encryptor;
        Check(plugin->get_MessageEncryptor(&encryptor) == S_OK, "encryptor");
        ComPtr<comcrypt::HostComposedMessage> composed;
        comcrypt::HostComposedMessage::CreateInstance(nullptr, IID_IComposedMessage,
                                                      reinterpret_cast<void**>(&composed));
        composed->sender = KrBase::WStringFromUTF8(kSender);
        composed->subject = draft.subject;
        composed->to = {KrBase::WStringFromUTF8(kRecipient)};
        composed->format = composed->originalFormat = u"text/html";
        composed->body = KrBase::WStringFromUTF8(draft.html);
        for (const auto& [name, bytes] : draft.attachments) composed->attachments.push_back({name, bytes});
        ComPtr<ITemporaryMessage> temporary;
        Check(CoCreateInstance(CLSID_TemporaryMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ITemporaryMessage,
                               reinterpret_cast<void**>(&temporary)) == S_OK,
              "temporary message");
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        Check(encryptor->get_EncryptionResult(0, static_cast<IComposedMessage*>(composed.Get()), temporary.Get(), 0,
                                              &result) == S_OK &&
                  result == ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND,
              "protected send");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    void DeleteSent(const std::string& id)
    {
        const std::string folderId = platform::mail::FolderEntryId(mailbox->Profile(), 0, u"Sent Items");
        ComPtr<IMAPIFolder> folder;
        ULONG type = 0;
        std::string bytes = folderId;
        mailbox->Session()->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                                      &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&folder));
        std::string entry = id;
        SBinary binary{static_cast<ULONG>(entry.size()), reinterpret_cast<LPBYTE>(entry.data())};
        ENTRYLIST list{1, &binary};
        Check(folder && SUCCEEDED(folder->DeleteMessages(&list, 0, nullptr, 0)), "delete the sent message");
    }

    krbench::LocalDistrict district{Alpha()};
    std::shared_ptr<platform::ui::ScriptedDriver> person = std::make_shared<platform::ui::ScriptedDriver>();
    std::unique_ptr<mailclient::Mailbox> mailbox;
    std::unique_ptr<mailclient::MailClient> client;
    ComPtr<IPlugin> plugin;
    mailclient::Draft draft;
    double clientSeconds = 0;  // the whole sends of the current benchmark run
};

World& TheWorld()
{
    static World world;
    return world;
}

template <void (World::*Send)(benchmark::State&)>
void BM_Send(benchmark::State& state)
{
    World& world = TheWorld();
    world.clientSeconds = 0;
    for (auto _ : state) (world.*Send)(state);
    if (world.clientSeconds > 0)
        state.counters["client_send_ms"] =
            benchmark::Counter(world.clientSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBodySize + kAttachments * kAttachmentSize)));
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("sendpath/message/1MB+10x5MB", BM_Send<&World::SendPath>)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encryptor/message/1MB+10x5MB", BM_Send<&World::EncryptorAlone>)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    const int code = krbench::RunAnchored(argc, argv, "sendpath", "encryptor", 5);
    return code;
}
