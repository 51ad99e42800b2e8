// The engine's encryptors beside the object layer's writers they drive, on the same generated data
// in the same run: a message with one attachment of 1, 10 and 100 MB through the message encryptor
// against the page writer fed directly, and a file of the same sizes through the file encryptor
// against the protected-file writer alone, both writers in the pieces the encryptors read. The input is generated as it
// is read and the output is counted and dropped, so memory is the writers' own: our runs report the process's peak
// resident memory so far, which must not grow with the size (run one size alone with
// --benchmark_filter to read its own peak). The goal is within 10 % of the writers alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/local_district.h"
#include "../common/sized_runs.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "pluginlib/KrFileEncryptor.h"
#include "pluginlib/KrMessageEncryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "protocol.h"

namespace {

// The pieces the encryptors read: the writers alone are fed the same, so the ratio is the
// engine's own cost.
constexpr size_t kAttachmentPiece = 512;
// The most that one WriteUpdate receives in FileWriter. The 1000-byte warm-up file therefore fits
// in a single piece.
constexpr size_t kFilePiece = 3000;
// Sender and recipient both belong to alpha.test, the one district that World sets up.
constexpr char kSender[] = "ann@alpha.test";
constexpr char kRecipient[] = "bob@alpha.test";

using krbench::Check;
using krbench::CountingOutput;
using krbench::GeneratedInput;
using krbench::kMB;

// Stands in for an attachment of an archived message. Only the output side does anything: the
// encryptor writes to a stream that counts, and the reading side returns nothing.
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
    // Created with the attachment, so repeated calls of OutputStream() hand out the same stream
    // and its count covers everything written.
    std::shared_ptr<CountingOutput> output = std::make_shared<CountingOutput>();
};

// Keeps what the encryptor writes only as a count.
class CountingMessage : public KrArchivedMessage {
public:
    // Null until NewAttachment is called, and replaced by each further call. Message() relies on
    // there being exactly one attachment and reads it only after encryption.
    std::shared_ptr<CountingAttachment> attachment;
    void SetSubject(const std::string&) override {}
    std::string Subject() override { return {}; }
    void SetVersion(int32_t) override {}
    int32_t Version() override { return 0; }
    // Stores the length and drops the text. A second call would replace the count, not add to it.
    void SetBody(const std::string& body, const std::string&, const std::string&, UINT, UINT) override
    {
        bodySize = body.size();
    }
    size_t bodySize = 0;
    std::string Body(std::string&, std::string&, UINT&) override { return {}; }
    // The id and name are ignored. The new object is returned to the encryptor and also kept here,
    // so that its byte count can be read afterwards.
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

// Answers the engine's questions with fixed values and ignores its notices, so a run needs no
// window and never waits for a person.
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
    // Takes the first entry whatever the list holds, and returns true as if the user had confirmed
    // it.
    bool PickIdentityIndex(const KrStringList&, int& index) override
    {
        index = 0;
        return true;
    }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return true; }
    // Declines to try again, so trouble with the key server ends in a failed run and not in a loop
    // of retries.
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return {}; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return {}; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return {}; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    std::u16string PickPassword(const std::u16string&) override { return {}; }
};

// The templates are markup themselves, so they are escaped before being placed inside the policy's
// elements; otherwise their tags would be read as part of the policy document.
std::string PolicyWithTemplates()
{
    return "<clientPolicy version=\"2\"><qlr2Template>" + krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
           "</qlr2Template><msgBodyTemplate>" + krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
           "</msgBodyTemplate></clientPolicy>";
}

// The local district, the process's library with the page and message-body templates, a store, and the sender's keys
// and both districts' parameters fetched once before any measurement.
struct World {
    // Declared first, so it is constructed before the library and store, which are set up against
    // it, and destroyed after them.
    krbench::LocalDistrict district;

    // Static because the constructor calls it to initialise district, before the other members
    // exist.
    static krdistrict::DistrictSettings Alpha()
    {
        krdistrict::DistrictSettings s = krbench::OpenDistrict("alpha.test");
        s.qlnLocation = "https://qln.alpha.test/read";
        // PageWriter() checks that its writer reports this same version, so the two numbers must
        // change together.
        s.qlnVersion = 3;
        return s;
    }

    // The policy goes in before the first message, as it carries the templates for the page and
    // the message body. The store needs both its folder and the library, so it comes after them.
    World() : district(Alpha())
    {
        const std::filesystem::path folder = district.dir / "Orvanta";
        std::filesystem::create_directories(folder);
        lib = GetSharedToskLib(u"");
        Check(lib->UpdatePolicy(lib->NewPolicy(PolicyWithTemplates().c_str())), "policy");
        store =
            KrStoredImpl::New(KrBase::WStringFromUTF8(folder.string()), u"", u"Software\\Orvanta",
                              KrOpenStoreDatabase(KrBase::WStringFromUTF8((folder / "db1.dat").string())), lib, false);
        Check(store != nullptr, "store");
        // One small run of each encryptor, with the byte counts thrown away. After these two calls
        // the keys and parameters are in place, so measured runs do not include fetching them.
        Message(1000);
        File(1000);
    }

    // One complete message through a new encryptor, returning the bytes of the attachment plus
    // those of the body. The sender and recipients are set before the recipients' parameters are
    // loaded, and both come before anything is encrypted.
    uint64_t Message(size_t size)
    {
        auto message = std::make_shared<CountingMessage>();
        KrMessageEncryptorImpl encryptor(store, user);
        encryptor.SetArchivedMessage(message);
        // SetSender() requires a second string; nothing here reads it afterwards.
        std::u16string district;
        encryptor.SetSender(KrBase::WStringFromUTF8(kSender), district);
        encryptor.SetToRecipients({KrBase::WStringFromUTF8(kRecipient)});
        encryptor.LoadRecipientParameters();
        encryptor.SetSubject(u"figures");
        encryptor.EncryptBody(u"<p>attached</p>", u"text/html", 1252);
        encryptor.EncryptAttachment(std::make_shared<GeneratedInput>(size), u"figures.bin");
        // Checked before the counts are read, since the attachment pointer below is null if the
        // encryptor never asked for an attachment.
        Check(encryptor.EncryptionResult() == 1, "message");
        return message->attachment->output->written + message->bodySize;
    }

    // Drives one file through a new encryptor and returns the bytes written. The store and user
    // are the ones shared with Message().
    uint64_t File(size_t size)
    {
        KrFileEncryptorImpl encryptor;
        encryptor.SetUser(user);
        encryptor.SetStore(store);
        encryptor.SetEncryptorAddress(KrBase::WStringFromUTF8(kSender));
        encryptor.SetDecryptorAddresses({KrBase::WStringFromUTF8(kRecipient)});
        // The size is given twice, once to the generator and once as the declared length, and the
        // two must agree.
        encryptor.SetInput(std::make_shared<GeneratedInput>(size), size, u"figures.bin");
        auto output = std::make_shared<CountingOutput>();
        // An empty result counts as failure.
        Check(!encryptor.EncryptToOutputStream(output).empty(), "file");
        return output->written;
    }

    // Makes a new identity on each call. It uses lib, so it may be called only once the
    // constructor has set that.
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
        // The list holds the sender as well as the recipient, whereas SetPrimaryRecipients() below
        // names the recipient alone.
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
        // Produced() is read after each update and added up, because the output itself is not
        // kept.
        written += writer->Produced();
        // Comes after the body and before the attachment's name and data: updates before this call
        // are the body, those after it the attachment.
        writer->SelectAttachment();
        writer->SetFileName("figures.bin");
        GeneratedInput input(size);
        std::vector<unsigned char> piece(kAttachmentPiece);
        // Ends when the input returns 0 bytes. Passing n and not the piece size keeps a short last
        // piece right: if the input fills each piece, 1000 bytes go as 512 and then 488.
        for (uint32_t n; (n = input.ReadBytes(piece.data(), kAttachmentPiece)) != 0;) {
            writer->WriteUpdate(piece.data(), n);
            written += writer->Produced();
        }
        uint32_t length = 0;
        // The closing bytes are reported through length, not through Produced(), so they are added
        // separately.
        writer->WriteFinal(&length);
        written += length;
        // The overlay, as the encryptor writes it.
        std::shared_ptr<ToskPVWriter> overlay = writer->NewPVWriter();
        Check(overlay != nullptr, "overlay");
        overlay->SetTemplateCharset("utf-8");
        overlay->SetMessageFormat(1);
        overlay->WriteInit();
        // Unlike the page, the overlay is collected in memory so that its size can be taken.
        // Binary mode keeps line ends unchanged, so the size is that of the bytes written.
        std::ostringstream armour(std::ios::out | std::ios::binary);
        overlay->WriteAll(armour);
        return written + armour.str().size();
    }

    // Gives the file writer the same name, sender, recipient and data as File(). Here the list
    // holds only the recipient, without the sender that PageWriter() adds.
    uint64_t FileWriter(size_t size)
    {
        std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();
        writer->SetTransport(lib->Transport());
        writer->SetSenderId(Person(kSender));
        std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
        list->Add(Person(kRecipient));
        writer->SetRecipientList(list);
        writer->SetFileName("figures.bin");
        // The length is declared before WriteInit(), ahead of any data, and must equal what the
        // loop feeds. It is narrowed to 32 bits, which the largest run of 100 MB fits easily.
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
        // As in PageWriter(), the last bytes come back through length and are added to the sum of
        // the updates.
        writer->WriteFinal(&length);
        return written + length;
    }

    // Declared before store, so the store's reference to the library is released first.
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<KrUser> user = std::make_shared<QuietUser>();
};

// The first call runs the constructor with its warm-up. Measure() calls this while preparing the
// arguments of MeasureSized(), so that work is finished before the measurement begins.
World& TheWorld()
{
    static World world;
    return world;
}

// The method to run is a template argument, so one body serves all four benchmarks. ours separates
// the engine's runs from those of the writers they are compared with.
template <uint64_t (World::*Run)(size_t)>
void Measure(benchmark::State& state, bool ours)
{
    krbench::MeasureSized<World, Run>(state, TheWorld(), ours);
}

void BM_EngineMessage(benchmark::State& state)
{
    Measure<&World::Message>(state, true);
}
// The counterpart of BM_EngineMessage: it covers the page and the overlay, because the engine's
// message run produces both.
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

}  // namespace

int main(int argc, char** argv)
{
    // Each engine entry has a writer entry with the same ending, and the prefixes are the names
    // passed to RunAnchored below.
    krbench::RegisterSized({{"engine/message", BM_EngineMessage},
                            {"writer/message", BM_WriterMessage},
                            {"engine/file", BM_EngineFile},
                            {"writer/file", BM_WriterFile}});
    return krbench::RunAnchored(argc, argv, "engine", "writer", 5);
}
