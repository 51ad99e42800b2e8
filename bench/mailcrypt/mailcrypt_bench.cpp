// get_EncryptionResult of the message encryptor class, as the session hands it to a mail host,
// beside the engine's message encryptor alone: a message with one attachment of 1, 10 and 100 MB
// into a real temporary message. The attachment is generated as it is read, so memory is the
// class's and the engine's own: each run reports the process's peak resident memory so far (run
// one side and size alone with --benchmark_filter to read its own peak).
// The class adds the worker thread, the calls into the host's objects through marshalled proxies
// and the progress dialog, which closes on its first timer tick after the worker has ended; the
// goal is within 20 % of the engine alone plus that tick.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "../common/anchored.h"
#include "../common/host_stream.h"
#include "../common/local_district.h"
#include "../common/plugin_session.h"
#include "../common/sized_runs.h"
#include "adapters/KrMessageAdapters.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrMessageEncryptor.h"
#include "session/SessionParts.h"

namespace {

using krbench::Check;
using platform::com::ComPtr;

constexpr char16_t kSender[] = u"ann@alpha.test";
constexpr char16_t kRecipient[] = u"bob@alpha.test";
constexpr char16_t kBody[] = u"<p>attached</p>";

HRESULT Text(const char16_t* text, BSTR* out)
{
    *out = SysAllocString(text);
    return S_OK;
}

// The host's outgoing message: ann to bob, an HTML body and one generated attachment.
class HostMessage final : public platform::com::Object<HostMessage, IComposedMessage> {
public:
    explicit HostMessage(size_t size) : size_(size) {}

    STDMETHODIMP get_SenderAddress(BSTR* a) override { return Text(kSender, a); }
    STDMETHODIMP get_Subject(BSTR* s) override { return Text(u"figures", s); }
    STDMETHODIMP get_ToAddressCount(LONG* n) override { return *n = 1, S_OK; }
    STDMETHODIMP get_ToAddressItem(LONG i, BSTR* a) override { return i == 0 ? Text(kRecipient, a) : E_INVALIDARG; }
    STDMETHODIMP get_CcAddressCount(LONG* n) override { return *n = 0, S_OK; }
    STDMETHODIMP get_CcAddressItem(LONG, BSTR*) override { return E_INVALIDARG; }
    STDMETHODIMP get_Body(BSTR* f, BSTR* of, LONG* cp, BSTR* b) override
    {
        Text(u"text/html", f);
        Text(u"text/html", of);
        *cp = 65001;
        return Text(kBody, b);
    }
    STDMETHODIMP get_AttachmentCount(LONG* n) override { return *n = 1, S_OK; }
    STDMETHODIMP get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream) override
    {
        if (i != 0) return E_INVALIDARG;
        *id = 100;
        Text(u"figures.bin", name);
        *stream = ComPtr<IStream>(new krbench::HostStream(size_)).Detach();
        return S_OK;
    }
    STDMETHODIMP get_IsChildOfSecureMessage(LONG* v) override { return *v = 0, S_OK; }
    STDMETHODIMP get_RecipientAddressCount(LONG* n) override { return *n = 1, S_OK; }
    STDMETHODIMP get_BccAddressCount(LONG* n) override { return *n = 0, S_OK; }
    STDMETHODIMP get_BccAddressItem(LONG, BSTR*) override { return E_INVALIDARG; }
    STDMETHODIMP get_UnresolvedAddressCount(LONG* n) override { return *n = 0, S_OK; }
    STDMETHODIMP AddressesIntersectGroup(SAFEARRAY*, BSTR, LONG* match) override { return *match = 0, S_OK; }
    STDMETHODIMP get_UnencryptableAttachmentCount(LONG* n) override { return *n = 0, S_OK; }
    STDMETHODIMP UpdateAttachmentItem(LONG, LONG, BSTR, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP DoesMessageSupportActiveDirectoryEntries(LONG* v) override { return *v = 0, S_OK; }
    STDMETHODIMP LogMessageData() override { return S_OK; }

private:
    size_t size_;
};

// The size of what a send left in the temporary message: body and attachments.
uint64_t Written(ITemporaryMessage* message)
{
    uint64_t total = 0;
    LONG n = 0;
    message->get_AttachmentCount(&n);
    for (LONG i = 0; i < n; ++i) {
        LONG id = 0;
        BSTR name = nullptr;
        ComPtr<IUnknown> unknown;
        message->get_AttachmentItem(i, &id, &name, &unknown);
        SysFreeString(name);
        ComPtr<IStream> stream;
        if (unknown) unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
        STATSTG stat{};
        if (stream && SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME))) total += stat.cbSize.QuadPart;
    }
    return total;
}

krdistrict::DistrictSettings Alpha()
{
    krdistrict::DistrictSettings s;
    s.domain = "alpha.test";
    s.openAuth = true;
    s.qlnLocation = "https://qln.alpha.test/read";
    s.qlnVersion = 3;
    s.policy = krbench::PolicyWithTemplates();
    return s;
}

// The local district with its policy, a started session of ann with her keys, and a store of the
// same folder for the engine alone; set up once before any measurement.
struct World {
    World()
    {
        // A person who answers nothing: a send that needs no question runs through, and a question
        // (the world lacks something the send needs, e.g. the page templates, so the worker fails
        // and asks whether to send in the clear) is ended unanswered at once and stops the run,
        // where with no driver at all it would wait for a person for ever.
        person->OnUnanswered(
            [](const std::string& what) { std::fprintf(stderr, "bench_mailcrypt: unanswered %s\n", what.c_str()); });
        platform::ui::SetDriver(person);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        CoInitialize(nullptr);
        // As the server is when a host loads it.
        temporaries = krbench::AttachServer(&promptsCookie);
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.alpha.test/v1/policy");
        plugin = krbench::EnrolledSession(kSender);
        store = krbench::SessionStore();
        Class(1000);
        Engine(1000);
    }

    ComPtr<ITemporaryMessage> NewTemporary()
    {
        ComPtr<ITemporaryMessage> t;
        temporaries->CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&t));
        Check(t != nullptr, "temporary message");
        return t;
    }

    // What a mail host does for a protected send.
    uint64_t Class(size_t size)
    {
        ComPtr<IMessageEncryptor> encryptor;
        Check(plugin->get_MessageEncryptor(&encryptor) == S_OK, "encryptor");
        ComPtr<HostMessage> message(new HostMessage(size));
        ComPtr<ITemporaryMessage> temporary = NewTemporary();
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        Check(encryptor->get_EncryptionResult(0, static_cast<IComposedMessage*>(message.Get()), temporary.Get(), 0,
                                              &result) == S_OK &&
                  result == ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND,
              "protected send");
        return Written(temporary.Get());
    }

    // The engine's message encryptor alone writing the same message into a temporary message.
    uint64_t Engine(size_t size)
    {
        ComPtr<ITemporaryMessage> temporary = NewTemporary();
        ComPtr<IStream> attachment(new krbench::HostStream(size));
        KrMessageEncryptorImpl encryptor(store, user);
        encryptor.SetArchivedMessage(std::make_shared<KrArchivedMessageITMImpl>(temporary.Get()));
        std::u16string district;
        encryptor.SetSender(kSender, district);
        encryptor.SetToRecipients({kRecipient});
        encryptor.LoadRecipientParameters();
        encryptor.SetSubject(u"figures");
        encryptor.EncryptBody(kBody, u"text/html", 65001);
        encryptor.EncryptAttachment(std::make_shared<KrInputStreamIStreamImpl>(attachment.Get()), u"figures.bin");
        Check(encryptor.EncryptionResult() == 1, "engine encryption");
        return Written(temporary.Get());
    }

    krbench::LocalDistrict district{Alpha()};
    ComPtr<IPlugin> plugin;
    ComPtr<IClassFactory> temporaries;
    std::shared_ptr<KrStored> store;
    DWORD promptsCookie = 0;
    std::shared_ptr<platform::ui::ScriptedDriver> person = std::make_shared<platform::ui::ScriptedDriver>();
    std::shared_ptr<KrUser> user = krcom2::NewServerUser(u"");
};

World& TheWorld()
{
    static World world;
    return world;
}

// Both sides report their peak: the engine's is the anchor the class's is read against.
void BM_Class(benchmark::State& state)
{
    krbench::MeasureSized<World, &World::Class>(state, TheWorld(), true);
}
void BM_Engine(benchmark::State& state)
{
    krbench::MeasureSized<World, &World::Engine>(state, TheWorld(), true);
}

void Register()
{
    for (int mb : {1, 10, 100}) {
        const std::string size = std::to_string(mb) + "MB";
        const int iterations = mb == 100 ? 1 : mb == 10 ? 3 : 10;
        benchmark::RegisterBenchmark(("class/message/" + size).c_str(), BM_Class)
            ->Arg(mb)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("engine/message/" + size).c_str(), BM_Engine)
            ->Arg(mb)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Register();
    return krbench::RunAnchored(argc, argv, "class", "engine", 5);
}
