// OnRead of the mail add-in over a protected message in the mail store (a 1 MB HTML body and ten
// 5 MB attachments, sent by the session's own encryptor), beside the session's decryptor alone
// over an in-memory received message of the same content as anchor. Ours reads the body and the
// carrier from the store, decrypts through the same decryptor and writes the decrypted form into
// the open message (shown for this reading: nothing is saved). Both sides report the process's
// peak resident memory during its runs (the high-water mark is reset before each run, so the
// setup's own peak does not count).
// The goal is within 10 % of the anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "../common/host_stream.h"
#include "../common/local_district.h"
#include "../common/peak_rss.h"
#include "../common/plugin_session.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "mailclient.h"
#include "mailcom/KrCOM2Lib.h"
#include "module/KrCOM2Module.h"
#include "outlook/ClientOptions.h"
#include "outlook/DecryptionCache.h"
#include "outlook/KrExtension.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/OutlookMessage.h"
#include "platform/mapi_testing.h"
#include "platform/ui_driver.h"

namespace {

using krbench::Check;
using platform::com::Bstr;
using platform::com::ComPtr;
namespace mail = platform::mail;

// Ann is sender and only recipient of the message, so one enrolled session is enough to encrypt it
// and to read it back.
constexpr char16_t kReader[] = u"ann@alpha.test";
// A decimal megabyte, used for the content sizes; PeakMb divides by 1024 instead, so the two units
// differ slightly.
constexpr size_t kMB = 1000 * 1000;
constexpr int kAttachments = 10;
constexpr size_t kAttachmentSize = 5 * kMB;

// Hands back a newly allocated BSTR that the caller has to free. The length is passed explicitly,
// so the copy does not depend on a terminating null. It returns S_OK so that the getters below can
// end with it.
HRESULT Text(const std::u16string& text, BSTR* out)
{
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
}

// An HTML page of about 1 MB of text.
std::u16string Page()
{
    // The opening tags are 15 characters and each sentence 36, so the loop stops after 27,778
    // sentences at 1,000,023 characters. With the 18 closing characters the page has 1,000,041,
    // all ASCII, and so the same number of bytes in UTF-8.
    std::u16string page = u"<html><body><p>";
    while (page.size() < kMB) page += u"The quarter's figures are attached. ";
    return page + u"</p></body></html>";
}

// Collects the whole stream in 64 KB pieces. A failed read ends the loop just as the end of the
// stream does, and the caller then gets the bytes read up to that point.
std::string ReadAll(IStream* stream)
{
    std::string out;
    LARGE_INTEGER zero{};
    // The stream may have been left at its end by whoever wrote it, so reading starts from the
    // beginning explicitly.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[65536];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) out.append(buffer, read);
    return out;
}

// Ann's message to herself as her mail client hands it to the encryptor.
class Outgoing final : public platform::com::Object<Outgoing, IComposedMessage> {
public:
    STDMETHODIMP get_SenderAddress(BSTR* a) override { return Text(kReader, a); }
    STDMETHODIMP get_Subject(BSTR* s) override { return Text(u"figures", s); }
    // The comma form sets the output and returns S_OK in one statement; the other fixed answers in
    // these classes are written the same way.
    STDMETHODIMP get_ToAddressCount(LONG* n) override { return *n = 1, S_OK; }
    STDMETHODIMP get_ToAddressItem(LONG i, BSTR* a) override { return i == 0 ? Text(kReader, a) : E_INVALIDARG; }
    STDMETHODIMP get_CcAddressCount(LONG* n) override { return *n = 0, S_OK; }
    STDMETHODIMP get_CcAddressItem(LONG, BSTR*) override { return E_INVALIDARG; }
    // The body is HTML in its current and its original format alike. Page() builds the text anew
    // on each call, and code page 65001 is UTF-8.
    STDMETHODIMP get_Body(BSTR* f, BSTR* of, LONG* cp, BSTR* b) override
    {
        Text(u"text/html", f);
        Text(u"text/html", of);
        *cp = 65001;
        return Text(Page(), b);
    }
    STDMETHODIMP get_AttachmentCount(LONG* n) override { return *n = kAttachments, S_OK; }
    // Valid indexes are 0 to 9, giving the ids 100 to 109 and the names figures-0.bin to
    // figures-9.bin. Each call makes a new stream of 5,000,000 bytes, and Detach passes its
    // reference to the caller.
    STDMETHODIMP get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream) override
    {
        if (i < 0 || i >= kAttachments) return E_INVALIDARG;
        *id = 100 + i;
        Text(u"figures-" + KrBase::WStringFromUTF8(std::to_string(i)) + u".bin", name);
        *stream = ComPtr<IStream>(new krbench::HostStream(kAttachmentSize)).Detach();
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
};

// The protected message as a mail host holds it in memory.
class Received final : public platform::com::Object<Received, IReceivedMessage> {
public:
    // Keeps only pointers, so both strings must outlive the object. World passes its own members
    // html and carrier, which stay unchanged once its constructor has filled them.
    Received(const std::u16string* html, const std::string* carrier) : html_(html), carrier_(carrier) {}
    STDMETHODIMP get_SenderAddress(BSTR* a) override { return Text(kReader, a); }
    STDMETHODIMP get_ReceivedTime(ULONGLONG* t) override { return *t = 0, S_OK; }
    STDMETHODIMP get_AttachmentCount(LONG* n) override { return *n = 1, S_OK; }
    // The protected message has a single attachment, the carrier, under the same file name that
    // the stored copy in the Inbox gets.
    STDMETHODIMP get_AttachmentItem(LONG i, LONG* id, BSTR* name, IUnknown** stream) override
    {
        if (i != 0) return E_FAIL;
        *id = 0;
        Text(u"message_qln.html", name);
        IStream* s = nullptr;
        // TRUE lets the stream free its memory with its last reference. The carrier is copied into
        // it on every call, and as Anchor is timed as a whole, that copy is part of the anchor's
        // time.
        CreateStreamOnHGlobal(nullptr, TRUE, &s);
        s->Write(carrier_->data(), static_cast<ULONG>(carrier_->size()), nullptr);
        LARGE_INTEGER zero{};
        // Writing leaves the position at the end; without this seek a reader that starts at the
        // current position would find no data.
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        *stream = s;
        return S_OK;
    }
    STDMETHODIMP get_Body(BSTR* f, LONG* cp, BSTR* b) override
    {
        Text(u"text/html", f);
        *cp = 65001;
        return Text(*html_, b);
    }
    STDMETHODIMP get_SenderAddressCount(LONG* n) override { return *n = 1, S_OK; }
    STDMETHODIMP get_SenderAddressItem(LONG i, BSTR* a) override { return i == 0 ? Text(kReader, a) : E_FAIL; }
    STDMETHODIMP get_TextBody(LONG* cp, BSTR* b) override { return *cp = 65001, Text(u"", b); }
    STDMETHODIMP get_HTMLBody(LONG* cp, BSTR* b) override { return *cp = 65001, Text(*html_, b); }
    STDMETHODIMP LogMessageData() override { return S_OK; }

private:
    const std::u16string* html_;
    const std::string* carrier_;
};

// A reading window's callback over the message.
class Window final : public platform::com::Object<Window, IExchExtCallback> {
public:
    Window(IMsgStore* store, IMessage* message, IMAPISession* session)
        : store_(store), message_(message), session_(session)
    {
    }
    STDMETHODIMP GetWindow(HWND* w) override { return *w = nullptr, S_OK; }
    STDMETHODIMP GetSession(IMAPISession** s, IAddrBook** book) override
    {
        // The session is handed out without an address book, so the caller's pointer is set to
        // null rather than left undefined.
        if (book) *book = nullptr;
        return session_.CopyTo(s);
    }
    // Both outputs are optional and a null pointer is skipped. The message goes out as its base
    // interface IMAPIProp, which is what the callback's signature asks for.
    STDMETHODIMP GetObject(IMsgStore** s, IMAPIProp** o) override
    {
        if (s) store_.CopyTo(s);
        ComPtr<IMAPIProp> prop(message_.Get());
        if (o) prop.CopyTo(o);
        return S_OK;
    }
    // The menu and selection calls return E_NOTIMPL: this window stands for one open message and
    // has neither a menu nor a list of selected items.
    STDMETHODIMP GetMenuPos(ULONG, HMENU*, ULONG*, ULONG*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPSTR, ULONG, ULONG*, ULONG) override
    {
        return E_NOTIMPL;
    }

private:
    ComPtr<IMsgStore> store_;
    ComPtr<IMessage> message_;
    ComPtr<IMAPISession> session_;
};

std::string Policy()
{
    // The templates are markup themselves, so they are escaped to travel as text inside the
    // policy's XML elements; unescaped, their tags would become part of the policy's own
    // structure.
    return "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate><qlr2Template>" +
           krdistrict::XmlEscape(krdistrict::TestQln2Template()) + "</qlr2Template><msgBodyTemplate>" +
           krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
           "</msgBodyTemplate><decryptionSettings value=\"1\"/></clientPolicy>";
}

krdistrict::DistrictSettings Alpha()
{
    krdistrict::DistrictSettings s;
    // The domain is the one in kReader's address and in the policy address that World writes to
    // the registry.
    s.domain = "alpha.test";
    s.openAuth = true;
    s.qlnLocation = "https://qln.alpha.test/read";
    s.qlnVersion = 3;
    s.policy = Policy();
    return s;
}

// The local district, ann's session with her keys, her protected message in her Inbox and the same
// message in memory; set up once before any measurement.
struct World {
    World()
    {
        // No person answers prompts here, so a question without a scripted answer is printed to
        // stderr, where it explains a run that fails afterwards.
        person->OnUnanswered(
            [](const std::string& what) { std::fprintf(stderr, "bench_outlook_read: unanswered %s\n", what.c_str()); });
        platform::ui::SetDriver(person);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        CoInitialize(nullptr);
        temporaries = krbench::AttachServer(&promptsCookie, &temporaryCookie);
        // The policy address is in the registry before the session is made and enrolled on the
        // next line.
        KrBase::SetUserRegistryString(u"Software\\Orvanta\\ClientPolicy", u"url", u"https://keys.alpha.test/v1/policy");
        plugin = krbench::EnrolledSession(kReader);

        // Ann protects the message for herself.
        ComPtr<IMessageEncryptor> encryptor;
        Check(plugin->get_MessageEncryptor(&encryptor) == S_OK, "encryptor");
        ComPtr<Outgoing> outgoing(new Outgoing());
        ComPtr<ITemporaryMessage> sent = NewTemporary();
        // Starting from the invalid value means that a call which returns S_OK without setting a
        // result still fails the check below.
        tagEncryptionResult result = ENCRYPT_RESULT_INVALID;
        // S_OK only says that the call worked; the result value tells whether the message was
        // really encrypted for sending, so both are checked.
        Check(encryptor->get_EncryptionResult(0, static_cast<IComposedMessage*>(outgoing.Get()), sent.Get(), 0,
                                              &result) == S_OK &&
                  result == ENCRYPT_RESULT_SAVE_ENCRYPTED_MESSAGE_AND_SEND,
              "protected send");
        Bstr format, original, body;
        LONG codePage = 0;
        sent->get_Body(&format, &original, &codePage, &body);
        // From here on html is the protected message's body, not Page(); both sides of the
        // benchmark read this text.
        html = body.Str();
        LONG count = 0;
        sent->get_AttachmentCount(&count);
        // The ten attachments went in as separate items and come out in one carrier, which is why
        // Received reports a count of 1.
        Check(count == 1, "one carrier");
        LONG id = 0;
        Bstr name;
        ComPtr<IUnknown> item;
        sent->get_AttachmentItem(0, &id, &name, &item);
        ComPtr<IStream> stream;
        item.As(&stream);
        // Kept as plain bytes so that the Inbox copy and each Received are made from identical
        // data.
        carrier = ReadAll(stream.Get());

        // The message as it arrived in her Inbox.
        Check(SUCCEEDED(mailclient::Mailbox::Open("Ann", true, &box)), "mailbox");
        mail::MessageSetup setup;
        // The body is stored as UTF-8 bytes, and the code page property beside it has to say so
        // (65001) for the text to be read back correctly.
        setup.props = {mail::Property::Binary(PROP_ID(PR_HTML), KrBase::UTF8StringFromW(html)),
                       mail::Property::Long(PROP_ID(PR_INTERNET_CPID), 65001),
                       mail::Property::Long(PROP_ID(PR_MSG_EDITOR_FORMAT), OLMF_HTML),
                       mail::Property::String8(0x0C1E, "SMTP"),
                       mail::Property::String8(0x0C1F, KrBase::UTF8StringFromW(kReader))};
        setup.attachments = {{mail::Property::Long(PROP_ID(PR_ATTACH_METHOD), ATTACH_BY_VALUE),
                              mail::Property::Unicode(PROP_ID(PR_ATTACH_LONG_FILENAME_W), u"message_qln.html"),
                              mail::Property::Binary(PROP_ID(PR_ATTACH_DATA_BIN), carrier)}};
        Check(
            mail::AddMessage(box->Profile(), mail::FolderEntryId(box->Profile(), 0, u"Inbox"), setup, &entryId) == S_OK,
            "delivery");

        // The add-in as its start-up leaves it.
        gGlobals.m_versionLevel = 8;
        // The add-in gets the very session whose decryptor Anchor uses, so the two sides differ in
        // the work around the decryption and not in the keys or the session.
        AddinPlugin() = plugin;
        IMAPISession* session = box->Session();
        session->AddRef();
        Check(krMapi.StartUp(session) == S_OK, "mail session");
        // The global points at a member of this object, so it is valid only while World exists;
        // TheWorld keeps its instance until the program exits.
        gKrMapi = &krMapi;
        // Both paths run once untimed. First-use costs fall into the setup, and a path that does
        // not work fails its check before anything is measured. They are called on this object
        // directly, since TheWorld() must not be entered again while its static is still being
        // constructed.
        Ours();
        Anchor();
    }

    // Makes a new, empty output message through the class factory from AttachServer, for the
    // encryptor in the constructor and for each Anchor run.
    ComPtr<ITemporaryMessage> NewTemporary()
    {
        ComPtr<ITemporaryMessage> t;
        temporaries->CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&t));
        Check(t != nullptr, "temporary message");
        return t;
    }

    // The reading window's OnRead over the message from the store; what it shows afterwards is
    // checked outside the timing.
    void Ours(benchmark::State* state = nullptr)
    {
        // The state is null in the warm-up call from the constructor, where no timer exists to
        // pause.
        if (state) state->PauseTiming();
        // Emptied before each run so that OnRead has to decrypt again and cannot reuse what an
        // earlier run left in the cache.
        DecryptionCache::Clear();
        // Opened anew from the store each time. The decrypted form is never saved, so every run
        // starts from the protected message with its single carrier.
        ComPtr<IMessage> message = box->OpenMessage(entryId);
        ComPtr<Window> window(new Window(box->Store(), message.Get(), box->Session()));
        IExchExt* extension = KrExtensionEntryPoint();
        // The extension is installed for the context of a reading window before its message events
        // are requested and used.
        extension->Install(window.Get(), EECONTEXT_READNOTEMESSAGE, 0);
        IExchExtMessageEvents* events = nullptr;
        extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events));
        if (state) state->ResumeTiming();
        // The only call on this side between resuming and pausing the timer; preparation and
        // checks stay outside.
        events->OnRead(window.Get());
        if (state) state->PauseTiming();
        ComPtr<IMAPITable> table;
        // Stays 0 if no table can be had, so the check below fails in that case too.
        ULONG rows = 0;
        message->GetAttachmentTable(0, &table);
        if (table) table->GetRowCount(0, &rows);
        // The carrier stays in the open message beside the ten decrypted attachments, which makes
        // 11 rows. A count of 1 would mean that OnRead left the message protected.
        Check(rows == 1 + kAttachments, "shown decrypted");
        // These are raw pointers, so the reference from QueryInterface and the one from the entry
        // point are each released by hand.
        events->Release();
        extension->Release();
        message = nullptr;
        // The timer has to be running again on return, because Measure's loop and the next
        // PauseTiming expect it so.
        if (state) state->ResumeTiming();
    }

    // The session's decryptor over the same message in memory.
    void Anchor()
    {
        ComPtr<IMessageDecryptor> decryptor;
        Check(plugin->get_MessageDecryptor(&decryptor) == S_OK, "decryptor");
        ComPtr<Received> received(new Received(&html, &carrier));
        ComPtr<ITemporaryMessage> shown = NewTemporary();
        tagDecryptionResult result = DECRYPT_RESULT_INVALID;
        Check(decryptor->get_DecryptionResult(0, static_cast<IReceivedMessage*>(received.Get()), shown.Get(),
                                              &result) == S_OK &&
                  result == DECRYPT_RESULT_VIEW_DECRYPTED_MESSAGE_TEMPORARY,
              "decryption");
        LONG count = 0;
        shown->get_AttachmentCount(&count);
        // Ten here against 11 rows in Ours, because this output is a separate message that holds
        // only the decrypted attachments and not the carrier.
        Check(count == kAttachments, "decrypted attachments");
    }

    // Declared first, so the district is up before the constructor's body enrols against it, and
    // it is destroyed after the members that follow.
    krbench::LocalDistrict district{Alpha()};
    ComPtr<IPlugin> plugin;
    ComPtr<IClassFactory> temporaries;
    DWORD promptsCookie = 0, temporaryCookie = 0;
    // Created by its initialiser, since the first statement of the constructor already uses it.
    std::shared_ptr<platform::ui::ScriptedDriver> person = std::make_shared<platform::ui::ScriptedDriver>();
    std::u16string html;
    std::string carrier;
    std::unique_ptr<mailclient::Mailbox> box;
    std::string entryId;
    KrMapi krMapi;
};

World& TheWorld()
{
    // Built on the first call, which comes from Measure, so a run that executes no benchmark skips
    // the costly setup.
    static World world;
    return world;
}

// The resident high-water mark starts again from the current size.
void ResetPeak()
{
    // On Linux, writing 5 to clear_refs resets the peak resident size of the process to its
    // current size. The temporary stream closes at the end of the statement, so the write has
    // taken place before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The resident high-water mark in MB (VmHWM).
double PeakMb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    // Used when the status file cannot be read or has no such line.
    return krbench::PeakRssMb();
}

void Measure(benchmark::State& state, bool ours)
{
    // Fetched before the loop, because the timer starts with the loop and the setup must not be
    // counted.
    World& world = TheWorld();
    double peak = 0;
    for (auto _ : state) {
        // The reset is file access that belongs to neither side, so the timer stands still for it.
        state.PauseTiming();
        ResetPeak();
        state.ResumeTiming();
        if (ours)
            world.Ours(&state);
        else
            world.Anchor();
        // Keeps the highest peak of all iterations; the reset before each one stops an earlier
        // run's peak from carrying over.
        peak = std::max(peak, PeakMb());
    }
    // The nominal content, 1,000,000 + 10 x 5,000,000 = 51,000,000 bytes per run, is the same for
    // both sides, so their speeds compare exactly as their times do.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kMB + kAttachments * kAttachmentSize)));
    state.counters["peak_rss_MB"] = peak;
}

}  // namespace

int main(int argc, char** argv)
{
    // One iteration per repetition, as a single run already handles 51 MB. Wall time is used so
    // that waiting and work on other threads count too.
    benchmark::RegisterBenchmark("onread/message/1MB+10x5MB", [](benchmark::State& s) { Measure(s, true); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decryptor/message/1MB+10x5MB", [](benchmark::State& s) { Measure(s, false); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // The two prefixes are the parts of the registered names before the first slash; the rest of
    // both names is identical, so a renamed benchmark needs its counterpart and this call changed
    // with it.
    return krbench::RunAnchored(argc, argv, "onread", "decryptor", 5);
}
