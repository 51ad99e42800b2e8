// The engine's encryptors beside the object layer's writers they drive, on the same generated data
// in the same run: a message with one attachment of 1, 10 and 100 MB through the message encryptor
// against the page writer fed directly, and a file of the same sizes through the file encryptor
// against the protected-file writer alone, both writers in the pieces the encryptors read. The input is generated as it
// is read and the output is counted and dropped, so memory is the writers' own: our runs report the process's peak
// resident memory so far, which must not grow with the size (run one size alone with
// --benchmark_filter to read its own peak). The goal is within 10 % of the writers alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrFileEncryptor.h"
#include "pluginlib/KrMessageEncryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "protocol.h"
#include "server.h"

namespace {

constexpr size_t kMB = 1000 * 1000;
// The pieces the encryptors read: the writers alone are fed the same, so the ratio is the
// engine's own cost.
constexpr size_t kAttachmentPiece = 512;
constexpr size_t kFilePiece = 3000;
constexpr char kSender[] = "ann@alpha.test";
constexpr char kRecipient[] = "bob@alpha.test";

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_engine: %s failed\n", what);
        std::abort();
    }
}

double PeakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Gives size pseudo-random bytes (they do not compress), generated as read.
class GeneratedInput : public KrInputStream {
public:
    explicit GeneratedInput(size_t size) : size_(size) {}
    uint32_t ReadBytes(void* buffer, uint32_t capacity) override
    {
        const size_t n = std::min<size_t>(capacity, size_ - pos_);
        auto* out = static_cast<unsigned char*>(buffer);
        for (size_t done = 0; done < n; done += 8) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(out + done, &state_, std::min<size_t>(8, n - done));
        }
        pos_ += n;
        return static_cast<uint32_t>(n);
    }
    void UnreadBytes(uint32_t) override {}

private:
    size_t size_;
    size_t pos_ = 0;
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

class CountingOutput : public KrOutputStream {
public:
    void WriteBytes(const void*, uint32_t count) override { written += count; }
    uint64_t written = 0;
};

class CountingAttachment : public KrArchivedAttachment {
public:
    void Load() override {}
    std::shared_ptr<KrOutputStream> OutputStream() override { return output; }
    void Rewind() override {}
    std::shared_ptr<KrInputStream> InputStream() override { return {}; }
    void Unsupported1() override {}
    std::u16string Name() override { return u"message_qln.html"; }
    void Unsupported2() override {}
    uint32_t Id() override { return 0; }
    std::shared_ptr<CountingOutput> output = std::make_shared<CountingOutput>();
};

// Keeps what the encryptor writes only as a count.
class CountingMessage : public KrArchivedMessage {
public:
    std::shared_ptr<CountingAttachment> attachment;
    void SetSubject(const std::string&) override {}
    std::string Subject() override { return {}; }
    void SetVersion(int32_t) override {}
    int32_t Version() override { return 0; }
    void SetBody(const std::string& body, const std::string&, const std::string&, UINT, UINT) override
    {
        bodySize = body.size();
    }
    size_t bodySize = 0;
    std::string Body(std::string&, std::string&, UINT&) override { return {}; }
    std::shared_ptr<KrArchivedAttachment> NewAttachment(uint32_t, const std::u16string&) override
    {
        attachment = std::make_shared<CountingAttachment>();
        return attachment;
    }
    void Unsupported1() override {}
    void Unsupported2() override {}
    KrStringList ToAddresses() override { return {}; }
    void AddToAddress(const KrStringList&) override {}
    KrStringList CcAddresses() override { return {}; }
    void AddCcAddress(const KrStringList&) override {}
    std::u16string SenderAddress() override { return {}; }
    void SetSenderAddress(const std::u16string&) override {}
    std::u16string SignerAddress() override { return {}; }
    void SetSignerAddress(const std::u16string&) override {}
    std::u16string SigningDistrict() override { return {}; }
    void SetSigningDistrict(const std::u16string&) override {}
    std::u16string PrintedSigningDistrict() override { return {}; }
    void SetPrintedSigningDistrict(const std::u16string&) override {}
    int32_t SignatureCode() override { return 0; }
    void SetSignatureCode(int32_t) override {}
    std::u16string SignatureMessage() override { return {}; }
    void SetSignatureMessage(const std::u16string&) override {}
};

class QuietUser : public KrUser {
public:
    void SetParentHwnd(HWND) override {}
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return nullptr; }
    std::u16string IdentityDisplayText(const std::u16string& a, const std::u16string&) override { return a; }
    std::u16string Caption() override { return {}; }
    void NotifyNoPolicy() override {}
    void NotifyInvalidPolicy() override {}
    void NotifyPolicyResetFailed() override {}
    void NotifyInvalidUserIdentity() override {}
    void NotifyExistingUserIdentity() override {}
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override {}
    std::u16string AttachmentInsecureText() override { return {}; }
    std::u16string AttachmentVersionTooAdvancedText() override { return {}; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return {}; }
    std::u16string DecryptionFailedText() override { return {}; }
    std::u16string InvalidSecureObjectText() override { return {}; }
    bool PickIdentityIndex(const KrStringList&, int& index) override
    {
        index = 0;
        return true;
    }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return true; }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return {}; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return {}; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return {}; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    std::u16string PickPassword(const std::u16string&) override { return {}; }
};

std::string PolicyWithTemplates()
{
    return "<clientPolicy version=\"2\"><qlr2Template>" + krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
           "</qlr2Template><msgBodyTemplate>" + krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
           "</msgBodyTemplate></clientPolicy>";
}

// The local district, the process's library with the page and message-body templates, a store, and the sender's keys
// and both districts' parameters fetched once before any measurement.
struct World {
    World()
    {
        root = std::make_unique<platform::testing::ScopedPlatformRoot>();
        const std::filesystem::path dir = std::getenv("KR_PLATFORM_ROOT");
        krdistrict::ServerOptions options;
        options.stateDir = dir / "district";
        options.paramSource = krdistrict::ParamSource::kFixture;
        server = std::make_unique<krdistrict::Server>(options);
        krdistrict::DistrictSettings s;
        s.domain = "alpha.test";
        s.openAuth = true;
        s.qlnLocation = "https://qln.alpha.test/read";
        s.qlnVersion = 3;
        server->AddDistrict(s);
        setenv("KR_INET_EXTRA_CA", server->caFile().c_str(), 1);
        setenv("KR_INET_CONNECT_TO", server->ConnectTo().c_str(), 1);

        const std::filesystem::path folder = dir / "Orvanta";
        std::filesystem::create_directories(folder);
        lib = GetSharedToskLib(u"");
        Check(lib->UpdatePolicy(lib->NewPolicy(PolicyWithTemplates().c_str())), "policy");
        store =
            KrStoredImpl::New(KrBase::WStringFromUTF8(folder.string()), u"", u"Software\\Orvanta",
                              KrOpenStoreDatabase(KrBase::WStringFromUTF8((folder / "db1.dat").string())), lib, false);
        Check(store != nullptr, "store");
        Message(1000);
        File(1000);
    }

    uint64_t Message(size_t size)
    {
        auto message = std::make_shared<CountingMessage>();
        KrMessageEncryptorImpl encryptor(store, user);
        encryptor.SetArchivedMessage(message);
        std::u16string district;
        encryptor.SetSender(KrBase::WStringFromUTF8(kSender), district);
        encryptor.SetToRecipients({KrBase::WStringFromUTF8(kRecipient)});
        encryptor.LoadRecipientParameters();
        encryptor.SetSubject(u"figures");
        encryptor.EncryptBody(u"<p>attached</p>", u"text/html", 1252);
        encryptor.EncryptAttachment(std::make_shared<GeneratedInput>(size), u"figures.bin");
        Check(encryptor.EncryptionResult() == 1, "message");
        return message->attachment->output->written + message->bodySize;
    }

    uint64_t File(size_t size)
    {
        KrFileEncryptorImpl encryptor;
        encryptor.SetUser(user);
        encryptor.SetStore(store);
        encryptor.SetEncryptorAddress(KrBase::WStringFromUTF8(kSender));
        encryptor.SetDecryptorAddresses({KrBase::WStringFromUTF8(kRecipient)});
        encryptor.SetInput(std::make_shared<GeneratedInput>(size), size, u"figures.bin");
        auto output = std::make_shared<CountingOutput>();
        Check(!encryptor.EncryptToOutputStream(output).empty(), "file");
        return output->written;
    }

    std::shared_ptr<ToskIdentity> Person(const char* address)
    {
        std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
        identity->SetEmail(address);
        return identity;
    }

    // The page writer alone: the same sender, recipients and content, in the same pieces, and the
    // overlay written over it.
    uint64_t PageWriter(size_t size)
    {
        std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
        writer->SetTransport(lib->Transport());
        std::shared_ptr<ToskIdentity> sender = Person(kSender);
        writer->SetSenderId(sender);
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        list->Add(sender);
        list->Add(Person(kRecipient));
        writer->SetRecipientList(list);
        Check(writer->SupportedVersion() == 3, "version");
        writer->SetSubject("figures");
        writer->SetPrimaryRecipients({kRecipient});
        writer->WriteInit();
        writer->EnsureOutputBuffer();
        uint64_t written = 0;
        const std::string body = "<p>attached</p>";
        writer->WriteUpdate(reinterpret_cast<const unsigned char*>(body.data()), static_cast<uint32_t>(body.size()));
        written += writer->Produced();
        writer->SelectAttachment();
        writer->SetFileName("figures.bin");
        GeneratedInput input(size);
        std::vector<unsigned char> piece(kAttachmentPiece);
        for (uint32_t n; (n = input.ReadBytes(piece.data(), kAttachmentPiece)) != 0;) {
            writer->WriteUpdate(piece.data(), n);
            written += writer->Produced();
        }
        uint32_t length = 0;
        writer->WriteFinal(&length);
        written += length;
        // The overlay, as the encryptor writes it.
        std::shared_ptr<ToskPVWriter> overlay = writer->NewPVWriter();
        Check(overlay != nullptr, "overlay");
        overlay->SetTemplateCharset("utf-8");
        overlay->SetMessageFormat(1);
        overlay->WriteInit();
        std::ostringstream armour(std::ios::out | std::ios::binary);
        overlay->WriteAll(armour);
        return written + armour.str().size();
    }

    uint64_t FileWriter(size_t size)
    {
        std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
        writer->SetTransport(lib->Transport());
        writer->SetSenderId(Person(kSender));
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        list->Add(Person(kRecipient));
        writer->SetRecipientList(list);
        writer->SetFileName("figures.bin");
        writer->SetDataLen(static_cast<uint32_t>(size));
        writer->WriteInit();
        uint64_t written = 0;
        GeneratedInput input(size);
        std::vector<unsigned char> piece(kFilePiece);
        for (uint32_t n; (n = input.ReadBytes(piece.data(), kFilePiece)) != 0;) {
            writer->WriteUpdate(piece.data(), n);
            written += writer->Produced();
        }
        uint32_t length = 0;
        writer->WriteFinal(&length);
        return written + length;
    }

    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::unique_ptr<krdistrict::Server> server;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<KrUser> user = std::make_shared<QuietUser>();
};

World& TheWorld()
{
    static World world;
    return world;
}

template <uint64_t (World::*Run)(size_t)>
void Measure(benchmark::State& state, bool ours)
{
    World& w = TheWorld();
    const size_t size = static_cast<size_t>(state.range(0)) * kMB;
    uint64_t out = 0;
    for (auto _ : state) out = (w.*Run)(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["output_MB"] = static_cast<double>(out) / kMB;
    if (ours) state.counters["peak_rss_MB"] = PeakRssMb();
}

void BM_EngineMessage(benchmark::State& state)
{
    Measure<&World::Message>(state, true);
}
void BM_WriterMessage(benchmark::State& state)
{
    Measure<&World::PageWriter>(state, false);
}
void BM_EngineFile(benchmark::State& state)
{
    Measure<&World::File>(state, true);
}
void BM_WriterFile(benchmark::State& state)
{
    Measure<&World::FileWriter>(state, false);
}

void Register()
{
    for (int mb : {1, 10, 100}) {
        const std::string size = std::to_string(mb) + "MB";
        const int iterations = mb == 100 ? 1 : mb == 10 ? 3 : 10;
        benchmark::RegisterBenchmark(("engine/message/" + size).c_str(), BM_EngineMessage)
            ->Arg(mb)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("writer/message/" + size).c_str(), BM_WriterMessage)
            ->Arg(mb)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("engine/file/" + size).c_str(), BM_EngineFile)
            ->Arg(mb)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("writer/file/" + size).c_str(), BM_WriterFile)
            ->Arg(mb)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Register();
    return krbench::RunAnchored(argc, argv, "engine", "writer", 5);
}
