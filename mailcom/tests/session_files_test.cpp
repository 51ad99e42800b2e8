// The session's file members against the local district: a protected file written from one
// stream into another and read back, the recipients' array, an input that cannot say its size,
// Cancel during the work, and the checks made before any dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "../../doccom/comobjects/tests/fake_stream.h"
#include "adapters/KrMessageAdapters.h"
#include "baselib/KrBase.h"
#include "district.h"
#include "message/TemporaryMessage.h"
#include "pluginlib/KrMessageEncryptor.h"
#include "protocol.h"
#include "session/SessionParts.h"
#include "session_fixture.h"

namespace sessiontest {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

ComPtr<IStream> MemoryStream(const std::string& bytes = {})
{
    ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    if (!bytes.empty()) {
        EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
    }
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return stream;
}

std::string ReadAll(IStream* stream)
{
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buffer[65536];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) out.append(buffer, read);
    return out;
}

// A stream over another whose Stat fails, and whose first read waits until the gate opens.
class GateStream final : public platform::com::Object<GateStream, IStream> {
public:
    GateStream(IStream* inner, bool gated, bool statFails) : inner_(inner), open_(!gated), statFails_(statFails) {}
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until the work has begun reading.
    void AwaitReading()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return reading_; });
    }
    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        reading_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
        return inner_->Read(buffer, size, read);
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        return inner_->Write(buffer, size, written);
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override
    {
        return inner_->Seek(move, origin, position);
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        return statFails_ ? STG_E_ACCESSDENIED : inner_->Stat(stat, flags);
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    ComPtr<IStream> inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_;
    bool statFails_;
    bool reading_ = false;
};

// A one-dimensional array of BSTR addresses.
SAFEARRAY* Addresses(std::initializer_list<const char16_t*> list)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
    LONG i = 0;
    for (const char16_t* a : list) {
        Bstr b(a);
        SafeArrayPutElement(array, &i, b.Get());
        ++i;
    }
    return array;
}

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
}

class SessionFileStreamTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        Begin();
        Bstr alice(u"alice@open.test");
        BSTR url = nullptr;
        tagEnrollmentResult result{};
        ASSERT_EQ(plugin->EnrollUserIdentity(alice.Get(), 0, nullptr, 0, 0, &url, &result), S_OK);
        SysFreeString(url);
        ASSERT_EQ(result, ENROLL_RESULT_FINISHED);
    }

    struct Outs {
        HRESULT hr = E_UNEXPECTED;
        std::string name, error, url;
    };
    Outs Encrypt(SAFEARRAY* recipients, IUnknown* input, IUnknown* output, const char16_t* name = u"report.txt",
                 const char16_t* from = u"alice@open.test")
    {
        Bstr sender(from), file(name);
        BSTR n = nullptr, e = nullptr, u = nullptr;
        Outs outs;
        outs.hr =
            plugin->EncryptFilestreamToFilestream(0, sender.Get(), recipients, input, file.Get(), output, &n, &e, &u);
        outs.name = Take(n);
        outs.error = Take(e);
        outs.url = Take(u);
        return outs;
    }
    Outs Decrypt(IUnknown* input, IUnknown* output, const char16_t* name)
    {
        Bstr file(name);
        BSTR n = nullptr, e = nullptr, u = nullptr;
        Outs outs;
        outs.hr = plugin->DecryptFilestreamToFilestream(0, input, file.Get(), output, &n, &e, &u);
        outs.name = Take(n);
        outs.error = Take(e);
        outs.url = Take(u);
        return outs;
    }
};

TEST_F(SessionFileStreamTest, EncryptedThenDecryptedThroughStreamsGivesTheOriginalBytes)
{
    const std::string original = Pattern(300000);
    for (SAFEARRAY* recipients : {Addresses({u"bob@open.test", u"carol@open.test"}), Addresses({})}) {
        ComPtr<IStream> input = MemoryStream(original), sealed = MemoryStream();
        Outs encrypted = Encrypt(recipients, input.Get(), sealed.Get());
        SafeArrayDestroy(recipients);
        ASSERT_EQ(encrypted.hr, S_OK);
        EXPECT_EQ(encrypted.name, "report_txt.wpx");
        EXPECT_EQ(encrypted.error, "");
        EXPECT_EQ(encrypted.url, "");
        ASSERT_NE(ReadAll(sealed.Get()), original);

        LARGE_INTEGER start{};
        sealed->Seek(start, STREAM_SEEK_SET, nullptr);
        ComPtr<IStream> plain = MemoryStream();
        Outs decrypted = Decrypt(sealed.Get(), plain.Get(), u"report_txt.wpx");
        ASSERT_EQ(decrypted.hr, S_OK);
        EXPECT_EQ(decrypted.name, "report.txt");
        EXPECT_EQ(decrypted.error, "");
        EXPECT_EQ(ReadAll(plain.Get()), original);
    }
    // Something that is no protected file: S_OK with an empty name.
    ComPtr<IStream> junk = MemoryStream("not a protected file"), plain = MemoryStream();
    Outs refused = Decrypt(junk.Get(), plain.Get(), u"junk.wpx");
    EXPECT_EQ(refused.hr, S_OK);
    EXPECT_EQ(refused.name, "");
}

// A damaged protected file gives no name, and the caller's output stream is as it was: its own
// bytes back where the clear bytes went over them, nothing appended (also when it stood past its
// end), the position where it stood;
// a damage that the reader only meets at the end leaves an empty stream empty.
TEST_F(SessionFileStreamTest, ADamagedFileLeavesTheOutputStreamAsItWas)
{
    const std::string original = Pattern(20000);
    ComPtr<IStream> input = MemoryStream(original), sealed = MemoryStream();
    SAFEARRAY* recipients = Addresses({u"bob@open.test"});
    ASSERT_EQ(Encrypt(recipients, input.Get(), sealed.Get()).name, "report_txt.wpx");
    SafeArrayDestroy(recipients);
    const std::string file = ReadAll(sealed.Get());

    std::string middle = file;
    middle[file.size() / 2] = static_cast<char>(middle[file.size() / 2] ^ 0x21);
    const std::string own = "the caller's own bytes, written before";
    // Standing within its bytes, or past its end: there the clear bytes are appended after a gap.
    for (const ULONGLONG stood : {4ull, 64ull}) {
        SCOPED_TRACE(stood);
        ComPtr<IStream> damaged = MemoryStream(middle), plain = MemoryStream(own);
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(stood);
        plain->Seek(at, STREAM_SEEK_SET, nullptr);
        Outs refused = Decrypt(damaged.Get(), plain.Get(), u"report_txt.wpx");
        EXPECT_EQ(refused.hr, S_OK);
        EXPECT_EQ(refused.name, "");
        EXPECT_EQ(refused.url, "");
        LARGE_INTEGER none{};
        ULARGE_INTEGER position{};
        plain->Seek(none, STREAM_SEEK_CUR, &position);
        EXPECT_EQ(position.QuadPart, stood);
        EXPECT_TRUE(ReadAll(plain.Get()) == own);
    }

    for (const size_t fromEnd : {size_t(1), size_t(8), size_t(16)}) {
        std::string last = file;
        last[file.size() - fromEnd] = static_cast<char>(last[file.size() - fromEnd] ^ 0x21);
        ComPtr<IStream> cut = MemoryStream(last), empty = MemoryStream();
        Outs failed = Decrypt(cut.Get(), empty.Get(), u"report_txt.wpx");
        EXPECT_EQ(failed.hr, S_OK);
        EXPECT_EQ(failed.name, "") << fromEnd;
        STATSTG stat{};
        ASSERT_EQ(empty->Stat(&stat, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(stat.cbSize.QuadPart, 0u) << fromEnd;
    }
}

// An output stream that misbehaves fails a decryption of a whole file, and its own bytes stay as
// they were: one that takes only part of a write yet answers S_OK is offered the rest of its bytes
// again on the way back until all are there, and cut back to its end when it stood past it; one
// that cannot be read (opened for writing) cannot keep its bytes before a write covers them, so
// nothing is written over them.
TEST_F(SessionFileStreamTest, AMisbehavingOutputStreamIsLeftAsItWas)
{
    const std::string original = Pattern(20000);
    ComPtr<IStream> input = MemoryStream(original), sealed = MemoryStream();
    SAFEARRAY* recipients = Addresses({u"bob@open.test"});
    ASSERT_EQ(Encrypt(recipients, input.Get(), sealed.Get()).name, "report_txt.wpx");
    SafeArrayDestroy(recipients);
    const std::string file = ReadAll(sealed.Get());

    doccomtest::FakeStreamScript takesPart, unreadable;
    takesPart.wholeWritesFirst = 1;
    takesPart.writeAtMost = 16;
    unreadable.readResult = STG_E_ACCESSDENIED;
    const std::string own(30000, 'o');
    const struct {
        const char* what;
        doccomtest::FakeStreamScript script;
        LONGLONG at;
    } cases[] = {{"takes part of a write", takesPart, 0},
                 {"takes part of a write, standing past its end", takesPart, 30016},
                 {"cannot be read", unreadable, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IStream> sealedCopy = MemoryStream(file), plain = doccomtest::NewFakeStream(own, c.script);
        LARGE_INTEGER at{};
        at.QuadPart = c.at;
        plain->Seek(at, STREAM_SEEK_SET, nullptr);
        Outs failed = Decrypt(sealedCopy.Get(), plain.Get(), u"report_txt.wpx");
        EXPECT_EQ(failed.hr, S_OK);
        EXPECT_EQ(failed.name, "");
        EXPECT_TRUE(doccomtest::FakeStreamBytes(plain.Get()) == own);
    }
}

TEST_F(SessionFileStreamTest, AnInputThatCannotSayItsSizeIsHandedOnWithSizeZero)
{
    const std::string original = Pattern(5000);
    ComPtr<IStream> inner = MemoryStream(original), sealed = MemoryStream();
    ComPtr<GateStream> input(new GateStream(inner.Get(), false, true));
    SAFEARRAY* recipients = Addresses({u"bob@open.test"});
    Outs encrypted = Encrypt(recipients, input.Get(), sealed.Get());
    SafeArrayDestroy(recipients);
    // The size 0 goes to the encryptor, which refuses the longer input: a result, not a failure.
    EXPECT_EQ(encrypted.hr, S_OK);
    EXPECT_EQ(encrypted.name, "");
    EXPECT_EQ(encrypted.url, "");
}

TEST_F(SessionFileStreamTest, CancelDuringTheWorkLetsItFinishAndAnswersAbort)
{
    const std::string original = Pattern(2 << 20);
    ComPtr<IStream> inner = MemoryStream(original), sealed = MemoryStream();
    ComPtr<GateStream> input(new GateStream(inner.Get(), true, false));
    driver->Queue(platform::ui::Match::Caption(u"Orvanta Encryption"), [input](const platform::ui::WindowView& view) {
        EXPECT_EQ(KrBase::UTF8StringFromW(view.Control(213)->text), "Encrypting file big.bin");
        input->AwaitReading();
        platform::ui::PressId(view.hwnd, IDCANCEL);
        input->Open();
    });
    SAFEARRAY* recipients = Addresses({u"bob@open.test"});
    Bstr sender(u"alice@open.test"), file(u"big.bin");
    BSTR n = reinterpret_cast<BSTR>(1), e = nullptr, u = nullptr;
    EXPECT_EQ(plugin->EncryptFilestreamToFilestream(0, sender.Get(), recipients, input.Get(), file.Get(), sealed.Get(),
                                                    &n, &e, &u),
              E_ABORT);
    SafeArrayDestroy(recipients);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(u, nullptr);
    // The encryption ran to its end: the whole protected file is in the output.
    LARGE_INTEGER start{};
    sealed->Seek(start, STREAM_SEEK_SET, nullptr);
    ComPtr<IStream> plain = MemoryStream();
    Outs decrypted = Decrypt(sealed.Get(), plain.Get(), u"big_bin.wpx");
    EXPECT_EQ(decrypted.name, "big.bin");
    EXPECT_TRUE(ReadAll(plain.Get()) == original);
}

TEST_F(SessionFileStreamTest, MissingOutPointersAreRefusedBeforeAnyDialog)
{
    ComPtr<IStream> input = MemoryStream("x"), output = MemoryStream();
    Bstr sender(u"alice@open.test"), file(u"x.txt");
    BSTR n = nullptr, e = nullptr;
    EXPECT_EQ(plugin->EncryptFilestreamToFilestream(0, sender.Get(), nullptr, input.Get(), file.Get(), output.Get(), &n,
                                                    &e, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(plugin->DecryptFilestreamToFilestream(0, input.Get(), file.Get(), output.Get(), &n, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(plugin->DecryptFilestreamToTemporaryMessage(0, input.Get(), file.Get(), nullptr, nullptr), E_INVALIDARG);
    // Something that is no temporary message is not written through.
    EXPECT_EQ(plugin->DecryptFilestreamToTemporaryMessage(0, input.Get(), file.Get(), output.Get(), &e), E_INVALIDARG);
    EXPECT_TRUE(driver->Transcript().empty());
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

TEST_F(SessionFileStreamTest, AnEnrolmentThatNeedsASignInCompletesWithTheTokenDocument)
{
    // A sender who must sign in first: the file call hands the sign-in address back.
    ComPtr<IStream> input = MemoryStream("secret"), sealed = MemoryStream();
    SAFEARRAY* recipients = Addresses({u"bob@open.test"});
    Outs refused = Encrypt(recipients, input.Get(), sealed.Get(), u"note.txt", u"alice@sign.test");
    SafeArrayDestroy(recipients);
    EXPECT_EQ(refused.hr, S_OK);
    EXPECT_EQ(refused.name, "");
    EXPECT_EQ(refused.error, "ErrorNeedURLAuth");
    EXPECT_EQ(refused.url.rfind("https://keys.sign.test/v1/auth?id=", 0), 0u) << refused.url;

    Bstr address(u"alice@sign.test"), caption(u"Enrol");
    BSTR u = nullptr;
    tagEnrollmentResult result{};
    ASSERT_EQ(plugin->EnrollUserIdentity(address.Get(), 0, caption.Get(), 0, 0, &u, &result), S_OK);
    EXPECT_EQ(result, ENROLL_RESULT_PENDING_AUTH);
    const std::string url = Take(u);
    EXPECT_EQ(url.rfind("https://keys.sign.test/v1/auth?id=", 0), 0u) << url;

    // The browser sign-in brings a token document back; the session stores it and tells everyone.
    const std::string token = SignIn(url, "alice@sign.test", "alice-pass");
    Bstr document(KrBase::WStringFromUTF8(token).c_str());
    BSTR identity = nullptr;
    LONG stored = 0;
    Broadcasts();
    ASSERT_EQ(plugin->StoreAuthToken(document.Get(), &identity, &stored), S_OK);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(Take(identity), "alice@sign.test");
    EXPECT_EQ(Broadcasts(), 1);

    // Both of alice's addresses are identities now, each with its enrolment.
    LONG count = 0;
    ASSERT_EQ(plugin->get_UserIdentityCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    std::set<std::string> districts;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IUserIdentity> view;
        ASSERT_EQ(plugin->get_UserIdentityItem(i, &view), S_OK);
        ASSERT_TRUE(view);
        ComPtr<IUserEnrollment> enrollment;
        ASSERT_EQ(view->get_UserEnrollmentItem(0, &enrollment), S_OK);
        ASSERT_TRUE(enrollment);
        BSTR display = nullptr;
        ASSERT_EQ(enrollment->get_DistrictDisplayName(&display), S_OK);
        districts.insert(Take(display));
    }
    EXPECT_EQ(districts, (std::set<std::string>{"open.test", "sign.test"}));
}

// A stored secure message (the page attachment of an encrypted message) opened into a temporary
// message, as a client shows a message kept encrypted.
TEST_F(SessionFileStreamTest, AStoredSecureMessageOpensIntoATemporaryMessage)
{
    // The message encryptor writes the body as armour in the policy's HTML template, so both are served.
    Serve(Policy("kept footer", "<qlr2Template>" + krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
                                    "</qlr2Template><msgBodyTemplate>" +
                                    krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
                                    "</msgBodyTemplate>"));
    ASSERT_EQ(plugin->DownloadPolicy(), S_OK);
    ASSERT_EQ(plugin->UpdatePolicy(), S_OK);

    ComPtr<ITemporaryMessage> sealed;
    ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&sealed)),
              S_OK);
    {
        KrMessageEncryptorImpl encryptor(OwnStore(), krcom2::NewServerUser(u""));
        encryptor.SetArchivedMessage(std::make_shared<KrArchivedMessageITMImpl>(sealed.Get()));
        std::u16string district;
        encryptor.SetSender(u"alice@open.test", district);
        encryptor.SetToRecipients({u"alice@open.test"});
        encryptor.LoadRecipientParameters();
        encryptor.SetSubject(u"kept");
        encryptor.EncryptBody(u"<p>kept encrypted</p>", u"text/html", 65001);
        ComPtr<IStream> attached = MemoryStream("figures");
        encryptor.EncryptAttachment(std::make_shared<KrInputStreamIStreamImpl>(attached.Get()), u"figures.txt");
        ASSERT_EQ(encryptor.EncryptionResult(), 1);
    }
    LONG id = 0;
    BSTR name = nullptr;
    ComPtr<IUnknown> stream;
    ASSERT_EQ(sealed->get_AttachmentItem(0, &id, &name, &stream), S_OK);
    EXPECT_EQ(Take(name), "message_qln.html");
    ComPtr<IStream> pageStream;
    ASSERT_EQ(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&pageStream)), S_OK);
    LARGE_INTEGER start{};
    pageStream->Seek(start, STREAM_SEEK_SET, nullptr);

    ComPtr<ITemporaryMessage> opened;
    ASSERT_EQ(CTemporaryMessage::CreateInstance(nullptr, IID_ITemporaryMessage, reinterpret_cast<void**>(&opened)),
              S_OK);
    BSTR error = nullptr;
    ASSERT_EQ(plugin->DecryptFilestreamToTemporaryMessage(0, pageStream.Get(), nullptr, opened.Get(), &error), S_OK);
    EXPECT_EQ(Take(error), "");
    BSTR format = nullptr, original = nullptr, body = nullptr;
    LONG codePage = 0;
    ASSERT_EQ(opened->get_Body(&format, &original, &codePage, &body), S_OK);
    SysFreeString(format);
    SysFreeString(original);
    const std::string text = Take(body);
    EXPECT_NE(text.find("kept encrypted"), std::string::npos) << text;
}

}  // namespace
}  // namespace sessiontest
