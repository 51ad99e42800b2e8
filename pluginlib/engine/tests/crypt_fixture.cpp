/*
 * Gives the encryption and decryption tests their districts, client policy, enrolled senders and a
 * way to read back what was written. Suite set-up adds the districts to the shared server once,
 * and each test's set-up then replaces the library's policy with one that carries the templates.
 * Enrol and ProtectFile work on the same store and person, so a test enrols a sender before
 * protecting a file from it. ReadPage and ReadArmour each drive a toolkit reader, pausing to pick
 * the recipient by common name whenever the reader asks for one.
 */
#include "crypt_fixture.h"

#include <gtest/gtest.h>

#include "baselib/KrBase.h"
#include "district.h"
#include "platform/com_ptr.h"
#include "pluginlib/KrFileEncryptor.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "protocol.h"
#include "server.h"
#include "tn/dercoders.h"
#include "tn/identity.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace enginetest {

// The seek position belongs to the stream, not to the wrapper, so a second OutputStream call goes
// on where the first stopped. InputStream gives a null pointer; tests get the bytes through
// Contents. The loads counter lets a test see how often Load was called.
struct MemoryMessage::Attachment : public KrArchivedAttachment {
    uint32_t id = 0;
    std::u16string name;
    platform::com::ComPtr<IStream> stream;
    int loads = 0;

    void Load() override { ++loads; }
    std::shared_ptr<KrOutputStream> OutputStream() override
    {
        return std::make_shared<KrOutputStreamIStreamImpl>(stream.Get());
    }
    void Rewind() override {}
    std::shared_ptr<KrInputStream> InputStream() override { return {}; }
    void Unsupported1() override {}
    std::u16string Name() override { return name; }
    void Unsupported2() override {}
    uint32_t Id() override { return id; }
};

// The message and the caller share ownership of the attachment. Ids are not compared, so a
// repeated id adds a second entry, and the vector keeps the order of creation.
std::shared_ptr<KrArchivedAttachment> MemoryMessage::NewAttachment(uint32_t id, const std::u16string& name)
{
    auto attachment = std::make_shared<Attachment>();
    attachment->id = id;
    attachment->name = name;
    // TRUE hands the memory block to the stream, which frees it on its last release.
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &attachment->stream), S_OK);
    attachments.push_back(attachment);
    return attachment;
}

// Takes the size from Stat, then rewinds, because writing has left the position at the end. The
// read leaves it at the end again, so bytes written later are still appended.
std::string MemoryMessage::Contents(const Attachment& attachment)
{
    STATSTG stat{};
    // STATFLAG_NONAME keeps Stat from allocating a name that the caller would have to free.
    EXPECT_EQ(attachment.stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER start{};
    EXPECT_EQ(attachment.stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG got = 0;
    // An empty stream skips the read; got stays 0 and the result is an empty string.
    if (!bytes.empty()) {
        EXPECT_EQ(attachment.stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got), S_OK);
    }
    bytes.resize(got);
    return bytes;
}

std::u16string MemoryMessage::NameOf(const Attachment& attachment)
{
    return attachment.name;
}

uint32_t MemoryMessage::IdOf(const Attachment& attachment)
{
    return attachment.id;
}

// A linear congruential generator modulo 2^32, so the same size and seed give the same bytes. Seed
// 0 starts x at 1; the first step makes it 1103527590, whose top byte is 65, the letter A.
std::string Pattern(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after very short
        // periods.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

void CryptEngineTest::SetUpTestSuite()
{
    DistrictEngineTest::SetUpTestSuite();
    krdistrict::Server& server = Server();
    // The server outlives the suite, so an earlier suite may have added these districts already.
    // mail.test stands for the whole set: finding it skips the other additions and the change to
    // open.test as well.
    if (server.Find("mail.test")) return;
    krdistrict::DistrictSettings mail;
    mail.domain = "mail.test";
    for (const char* who : {"alice@mail.test", "bob@mail.test", "carol@mail.test"})
        mail.users[who] = krdistrict::HashPassword(kPassword, krdistrict::kTestPasswordIterations);
    mail.qlnLocation = "https://qln.mail.test/read";
    mail.qlnVersion = 3;
    server.AddDistrict(mail);
    krdistrict::DistrictSettings two;
    two.domain = "two.test";
    two.openAuth = true;
    two.qlnLocation = "https://qln.two.test/read";
    two.qlnVersion = 2;
    server.AddDistrict(two);
    krdistrict::DistrictSettings one;
    one.domain = "one.test";
    one.openAuth = true;
    one.qlnLocation = "https://qln.one.test/read";
    server.AddDistrict(one);
    // open.test already exists from the base set-up, so it is changed in place. This line
    // dereferences the result of Find and therefore depends on the base having run first.
    server.UpdateDistrict(*server.Find("open.test"), [](krdistrict::DistrictSettings& s) {
        s.qlnLocation = "https://qln.open.test/read";
        s.qlnVersion = 3;
    });
}

void CryptEngineTest::SetUp()
{
    DistrictEngineTest::SetUp();
    // The templates are markup carried as element text. Without escaping, their tags would be
    // parsed as elements of the policy itself.
    const std::string policy =
        "<clientPolicy version=\"2\">\n  <qlr2Template>" + krdistrict::XmlEscape(krdistrict::TestQln2Template()) +
        "</qlr2Template>\n  <msgBodyTemplate>" + krdistrict::XmlEscape(krdistrict::TestMessageBodyTemplate()) +
        "</msgBodyTemplate>\n</clientPolicy>\n";
    // Replaces the bare policy from the base set-up, which also made lib, so it has to come
    // second. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(lib->UpdatePolicy(lib->NewPolicy(policy.c_str())));
}

// Enrolment either finishes at once or returns a URL to sign in at. In the second case the
// document from SignIn goes back to the same manager. The password is fixed, so this path suits
// the users of mail.test. A failed ASSERT leaves only this method, and the calling test runs on.
void CryptEngineTest::Enrol(const std::u16string& address)
{
    KrIdentityManagerImpl manager;
    manager.SetStored(store);
    manager.SetUser(user);
    std::u16string url;
    const tagEnrollmentResult result = manager.EnrollUserEmail(address, url);
    if (result == ENROLL_RESULT_FINISHED) return;
    ASSERT_EQ(result, ENROLL_RESULT_PENDING_AUTH);
    const std::string document = SignIn(KrBase::UTF8StringFromW(url), KrBase::UTF8StringFromW(address), kPassword);
    bool success = false;
    std::u16string whose;
    manager.ReceiveAuthTokenResponse(KrBase::WStringFromUTF8(document), success, whose);
    ASSERT_TRUE(success);
    ASSERT_EQ(whose, address);
}

// Feeds the whole page in first, then draws the entries out one by one, the body before the
// attachments in index order.
PageContent CryptEngineTest::ReadPage(const std::string& page, const std::string& who)
{
    PageContent content;
    std::shared_ptr<ToskQLNReader> reader = lib->NewQLN2Reader();
    reader->SetTransport(lib->Transport());
    reader->ReadInit();
    reader->EnsureOutputBuffer();
    uint32_t consumed = 0;
    reader->Update(reinterpret_cast<const unsigned char*>(page.data()), static_cast<uint32_t>(page.size()), &consumed);
    // The later Update calls pass no input, so the page has to be taken completely here.
    EXPECT_EQ(consumed, page.size());
    // Null entries are skipped but still counted, so i remains the position within the slate. If
    // no name matches, the slate's own choice is passed on.
    auto choose = [&] {
        ToskIdentitySlate slate;
        reader->FillSlate(slate);
        const std::vector<TnIdentityObject*>& ids = slate.Identities();
        for (uint32_t i = 0; i < ids.size(); ++i)
            if (ids[i] && ToskIdentity::CommonNameFromIdentityObject(ids[i]) == who) slate.SetChosen(i);
        reader->SetRecipientIndex(slate.ChosenListIndex());
    };
    // Selecting an entry may be refused until a recipient is chosen. The call is then repeated
    // once; a second refusal, or any other error, reaches the test.
    auto select = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const ToskException& e) {
            if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
            choose();
            call();
        }
    };
    // Runs until the end-of-stream exception, which is the normal way out. A request for a
    // recipient in mid-entry is answered and the loop goes on, keeping the output gathered so far.
    auto entry = [&] {
        std::string out;
        for (;;) {
            try {
                const uint32_t produced = reader->Update(nullptr, 0);
                out.append(reinterpret_cast<const char*>(reader->Output()), produced);
            } catch (const ToskException& e) {
                if (e.Code() == TN_ERROR_END_OF_STREAM) return out;
                if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
                choose();
            }
        }
    };
    select([&] { reader->SelectBody(); });
    content.body = entry();
    content.subject = reader->Subject();
    content.contentType = reader->ContentType();
    content.charset = reader->Charset();
    content.originalCharset = reader->OriginalCharset();
    content.recipients = reader->RecipientNames();
    content.to = reader->PrimaryRecipients();
    content.cc = reader->CCRecipients();
    const uint32_t count = reader->AttachmentCount();
    for (uint32_t i = 0; i < count; ++i) {
        select([&] { reader->SelectAttachment(i); });
        // Drawn into a variable first, because the order in which function arguments are evaluated
        // is unspecified and FileName could otherwise be asked before the entry is read.
        std::string bytes = entry();
        content.attachments.emplace_back(reader->FileName(), std::move(bytes));
    }
    content.signer = reader->SignerName();
    return content;
}

// Does the work of ReadPage one level lower, through status codes instead of exceptions, with
// input and output moving in the same call.
std::string CryptEngineTest::ReadArmour(const std::string& armour, const std::string& who, std::string* contentType)
{
    static TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoderSHA1,
                                  TnDerCoderDSAwSHA1,   TnDerCoderDSAPublicKey, TnDerCoderSHA256};
    static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    // The counts 6 and 1 must match the lengths of the two arrays above.
    TnPkcs7ReadInfo info{coders, 6, reinterpret_cast<void**>(decoders), 1, nullptr};
    TnPostvaneObject* handle = nullptr;
    EXPECT_EQ(TnCreatePostvaneObject(lib->LibCtx(), TnPostvane2ImplRead, &info, &handle), 0);
    auto reader = std::make_shared<ToskPostvaneReader>(handle, lib);
    reader->SetTransport(lib->Transport());
    EXPECT_EQ(TnPostvaneReadInit(reader->Handle()), 0);
    std::string out, buffer(1000, '\0');
    auto* data = reinterpret_cast<const unsigned char*>(armour.data());
    // The comparison includes equality so that calls continue with zero input once the armour is
    // used up, drawing the remaining output until a call neither consumes nor produces anything.
    for (size_t pos = 0; pos <= armour.size();) {
        uint32_t consumed = 0, produced = 0;
        auto* into = reinterpret_cast<unsigned char*>(buffer.data());
        int status = TnPostvaneReadFinal(reader->Handle(), data + pos, static_cast<uint32_t>(armour.size() - pos),
                                         &consumed, into, static_cast<uint32_t>(buffer.size()), &produced);
        pos += consumed;
        // Here produced is the size needed, not bytes written: if it is 1500, the buffer grows
        // from 1000 to 1500 and nothing is appended. Growing may move the memory, so the pointer
        // is taken afresh on each pass.
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            buffer.resize(produced);
            continue;
        }
        // Appended before the status is examined, so bytes that arrive together with a recipient
        // request are kept.
        out.append(buffer, 0, produced);
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            ToskIdentitySlate slate;
            reader->FillSlate(slate);
            const std::vector<TnIdentityObject*>& ids = slate.Identities();
            for (uint32_t i = 0; i < ids.size(); ++i)
                if (ids[i] && ToskIdentity::CommonNameFromIdentityObject(ids[i]) == who) slate.SetChosen(i);
            reader->SetRecipientIndex(slate.ChosenListIndex());
            continue;
        }
        EXPECT_EQ(status, 0);
        if (status == 0 && consumed == 0 && produced == 0) break;
        if (status) break;
    }
    if (contentType) *contentType = reader->ContentType();
    return out;
}

std::string CryptEngineTest::ProtectFile(const std::string& content, const std::u16string& name,
                                         const std::u16string& from, const KrStringList& to)
{
    KrFileEncryptorImpl encryptor;
    encryptor.SetUser(user);
    encryptor.SetStore(store);
    encryptor.SetEncryptorAddress(from);
    encryptor.SetDecryptorAddresses(to);
    encryptor.SetInput(InputOf(content), content.size(), name);
    auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
    EXPECT_FALSE(encryptor.EncryptToOutputStream(output).empty());
    return output->Contents();
}

// Base64 by hand, three bytes to four characters, with equals signs filling a short last group.
// The single byte 65 gives indices 16 and 16, hence QQ==.
std::string CryptEngineTest::WrapInPage(const std::string& file)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t i = 0; i < file.size(); i += 3) {
        // The casts stop bytes from 0x80 upwards being sign-extended, which would overwrite the
        // neighbouring bits of n.
        const uint32_t n = (static_cast<unsigned char>(file[i]) << 16) |
                           (i + 1 < file.size() ? static_cast<unsigned char>(file[i + 1]) << 8 : 0) |
                           (i + 2 < file.size() ? static_cast<unsigned char>(file[i + 2]) : 0);
        encoded += alphabet[(n >> 18) & 63];
        encoded += alphabet[(n >> 12) & 63];
        encoded += i + 1 < file.size() ? alphabet[(n >> 6) & 63] : '=';
        encoded += i + 2 < file.size() ? alphabet[n & 63] : '=';
    }
    std::string lines;
    // Each line holds 64 characters, or 48 bytes: a 50-byte file encodes to 68 characters, split
    // into lines of 64 and 4.
    for (size_t i = 0; i < encoded.size(); i += 64) lines += encoded.substr(i, 64) + "\r\n";
    return "<html><head>\r\n<meta name=\"OrvantaQPTVersion\" content=\"1\">\r\n"
           "<meta name=\"OrvantaQPTType\" content=\"OrvantaQPTMsg\">\r\n</head><body>\r\n"
           "<input type=\"hidden\" name=\"QPTtype\" value=\"OrvantaQPTDoc\">\r\n"
           "<input type=\"hidden\" name=\"QPTdata\" value=\"" +
           lines + "\">\r\n</body></html>\r\n";
}

}  // namespace enginetest
