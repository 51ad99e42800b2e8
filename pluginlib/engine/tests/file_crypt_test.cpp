// The file encryptor and decryptor and the attachment decryptor against the local district: round
// trips of both protected forms, the names they answer, and every way a read can fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "crypt_fixture.h"
#include "pluginlib/KrAttachmentDecryptor.h"
#include "pluginlib/KrFileDecryptor.h"
#include "pluginlib/KrFileEncryptor.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskReader.h"
#include "tn/status.h"

namespace enginetest {
namespace {

constexpr char16_t kAnn[] = u"ann@open.test";
constexpr char16_t kTom[] = u"tom@open.test";
constexpr char16_t kRita[] = u"rita@open.test";

class FileCryptTest : public CryptEngineTest {
protected:
    struct Decrypted {
        std::u16string name;
        std::u16string detail;
        std::string bytes;
        // The attachment decryptor found the content damaged (its callers take it as a failure).
        bool corrupt = false;
    };

    Decrypted Decrypt(const std::string& input, const std::u16string& name)
    {
        KrFileDecryptorImpl decryptor;
        decryptor.SetUser(user);
        decryptor.SetStore(store);
        decryptor.SetInput(InputOf(input), name);
        auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
        Decrypted d;
        d.name = decryptor.DecryptToOutputStream(output);
        d.detail = decryptor.ErrorDetail();
        d.bytes = output->Contents();
        return d;
    }

    // The attachment decryptor's answer; the name starts as given.
    Decrypted DecryptAttachment(const std::string& input, const std::u16string& name,
                                const std::u16string& start = u"untouched")
    {
        KrAttachmentDecryptorImpl decryptor;
        decryptor.SetStore(store);
        decryptor.SetUser(user);
        decryptor.SetInput(InputOf(input), name);
        auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
        Decrypted d;
        d.name = start;
        try {
            decryptor.DecryptToOutputStream(output, d.name);
        } catch (const KrMessageCorruptException&) {
            d.corrupt = true;
        }
        d.bytes = output->Contents();
        return d;
    }

    // Whoever holds a key reads; the person confirms what is offered.
    void Agree()
    {
        user->confirms = {true, true, true, true};
        user->picks = {0};
    }
};

TEST_F(FileCryptTest, RoundTripsOfBothForms)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1024 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        const std::string content = Pattern(size, static_cast<unsigned>(size));
        const std::string file = ProtectFile(content, u"report.v2.txt", kAnn, {kTom, kRita});
        ASSERT_GT(file.size(), content.size());
        // Memory stays flat: nothing near the whole content is held at once (checked by the
        // benchmark); here the bytes must come back whole.
        Agree();
        Decrypted d = Decrypt(file, u"REPORT_V2_TXT.WPX");
        EXPECT_EQ(d.name, u"report.v2.txt");
        EXPECT_TRUE(d.bytes == content);
        EXPECT_TRUE(d.detail.empty());
        if (size > 1) continue;
        Agree();
        d = Decrypt(WrapInPage(file), u"report_v2_txt_WPX.html");
        EXPECT_EQ(d.name, u"report.v2.txt");
        EXPECT_TRUE(d.bytes == content);
        for (const char16_t* name : {u"a.wpx", u"a_wpx.HTML"}) {
            Agree();
            const std::string input = IsWPXFileName(name) && KrBase::EndsWith(name, u".HTML") ? WrapInPage(file) : file;
            d = DecryptAttachment(input, name);
            EXPECT_EQ(d.name, u"report.v2.txt") << KrBase::UTF8StringFromW(name);
            EXPECT_TRUE(d.bytes == content);
        }
    }
}

TEST_F(FileCryptTest, EncryptorNamesAndRecipients)
{
    KrFileEncryptorImpl encryptor;
    encryptor.SetUser(user);
    encryptor.SetStore(store);
    encryptor.SetEncryptorAddress(kAnn);
    // One address twice: the engine hands both entries on, the sender is added by the writer, and
    // the toolkit writes each identity once.
    encryptor.SetDecryptorAddresses({kTom, kTom});
    const std::string content = "two dots";
    encryptor.SetInput(InputOf(content), content.size(), u"q1.figures.csv");
    auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
    EXPECT_EQ(encryptor.EncryptToOutputStream(output), u"q1_figures_csv.wpx");
    std::shared_ptr<ToskFileReader> reader = lib->NewFileReader();
    reader->SetTransport(lib->Transport());
    StartReading(*reader);
    UpdateReaderUntilRecipientChoiceEvent(reader, InputOf(output->Contents()));
    ToskIdentitySlate slate;
    reader->FillSlate(slate);
    std::vector<std::string> names;
    for (TnIdentityObject* id : slate.Identities()) names.push_back(ToskIdentity::CommonNameFromIdentityObject(id));
    EXPECT_EQ(names, (std::vector<std::string>{"ann@open.test", "tom@open.test"}));
    Agree();
    Decrypted d = Decrypt(output->Contents(), u"x.wpx");
    EXPECT_TRUE(d.bytes == content);

    // An empty input name: the file is written, its name is empty.
    KrFileEncryptorImpl unnamed;
    unnamed.SetUser(user);
    unnamed.SetStore(store);
    unnamed.SetEncryptorAddress(kAnn);
    unnamed.SetDecryptorAddresses({kTom});
    unnamed.SetInput(InputOf(content), content.size(), u"");
    auto written = std::make_shared<KrOutputStreamStringStreamImpl>();
    EXPECT_EQ(unnamed.EncryptToOutputStream(written), u"");
    EXPECT_FALSE(written->Contents().empty());
    // A clear name the file does not carry comes back as the fixed default.
    Agree();
    d = Decrypt(written->Contents(), u"x.wpx");
    EXPECT_EQ(d.name, kDefaultFileName);
    EXPECT_TRUE(d.bytes == content);

    // A clear name from inside the file names nothing outside the caller's folder.
    const std::string hostile = ProtectFile(content, u"..\\..\\startup/con.txt", kAnn, {kTom});
    Agree();
    d = Decrypt(hostile, u"x.wpx");
    EXPECT_EQ(d.name, u"_con.txt");
    Agree();
    d = DecryptAttachment(WrapInPage(hostile), u"x_wpx.html");
    EXPECT_EQ(d.name, u"_con.txt");

    // A size the format cannot state is refused before anything is written.
    KrFileEncryptorImpl huge;
    huge.SetUser(user);
    huge.SetStore(store);
    huge.SetEncryptorAddress(kAnn);
    huge.SetDecryptorAddresses({kTom});
    huge.SetInput(InputOf(content), (uint64_t(1) << 32) + content.size(), u"huge.bin");
    auto none = std::make_shared<KrOutputStreamStringStreamImpl>();
    EXPECT_EQ(huge.EncryptToOutputStream(none), u"");
    EXPECT_TRUE(none->Contents().empty());

    // A sender whose key server wants the browser sign-in.
    KrFileEncryptorImpl signing;
    signing.SetUser(user);
    signing.SetStore(store);
    signing.SetEncryptorAddress(u"new@sign.test");
    signing.SetDecryptorAddresses({kTom});
    signing.SetInput(InputOf(content), content.size(), u"a.txt");
    try {
        signing.EncryptToOutputStream(std::make_shared<KrOutputStreamStringStreamImpl>());
        ADD_FAILURE() << "no redirect";
    } catch (const KrFileEncryptorImpl::ExceptionRedirectFromKeyServer& e) {
        EXPECT_EQ(KrBase::UTF8StringFromW(e.redirectUrl).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);
    }
}

TEST_F(FileCryptTest, DecryptorFailures)
{
    const std::string content = Pattern(5000);
    const std::string file = ProtectFile(content, u"plan.txt", kAnn, {kTom, u"new@sign.test"});

    // Missing streams are nothing to read or write.
    KrFileDecryptorImpl streamless;
    streamless.SetUser(user);
    streamless.SetStore(store);
    streamless.SetInput(nullptr, u"plan.wpx");
    EXPECT_EQ(streamless.DecryptToOutputStream(std::make_shared<KrOutputStreamStringStreamImpl>()), u"");
    streamless.SetInput(InputOf(file), u"plan.wpx");
    EXPECT_EQ(streamless.DecryptToOutputStream(nullptr), u"");

    // No recognised ending: nothing is read or written.
    Decrypted d = Decrypt(file, u"plan.wpx.txt");
    EXPECT_EQ(d.name, u"");
    EXPECT_TRUE(d.bytes.empty());
    d = DecryptAttachment(file, u"plan_wpx.htm");
    EXPECT_EQ(d.name, u"untouched");
    EXPECT_TRUE(d.bytes.empty());

    // An invalid protected file: empty name, the person's text as detail; bytes that do not even
    // decode are a failure of another kind, without detail.
    const std::string invalid = "version: 7\r\n\r\n" + file.substr(14);
    d = Decrypt(invalid, u"plan.wpx");
    EXPECT_EQ(d.name, u"");
    EXPECT_EQ(d.detail, u"invalid");
    d = Decrypt("This is no protected file at all, just text.", u"plan.wpx");
    EXPECT_EQ(d.name, u"");
    EXPECT_EQ(d.detail, u"");
    d = DecryptAttachment(invalid, u"plan.wpx");
    EXPECT_EQ(d.name, u"untouched");

    // The key server refuses tom's key: empty name, no detail.
    user->confirms = {false, false, false, false};
    user->picks = {2};
    Force("open.test", "304");
    d = Decrypt(file, u"plan.wpx");
    Force("open.test", "none");
    EXPECT_EQ(d.name, u"");
    EXPECT_EQ(d.detail, u"");
    ASSERT_EQ(user->pickedFrom.size(), 3u);
    EXPECT_EQ(user->pickedFrom.back(), u"<tom@open.test|open.test>");

    // The newcomer's key needs the browser sign-in: both decryptors say where.
    for (bool attachment : {false, true}) {
        user->confirms = {false, false, false, false};
        user->picks = {1};
        try {
            if (attachment)
                DecryptAttachment(file, u"plan.wpx");
            else
                Decrypt(file, u"plan.wpx");
            ADD_FAILURE() << "no redirect";
        } catch (const KrFileDecryptor::ExceptionRedirectFromKeyServer& e) {
            EXPECT_FALSE(attachment);
            EXPECT_EQ(KrBase::UTF8StringFromW(e.redirectUrl).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);
            EXPECT_EQ(e.account, u"new@sign.test");
        } catch (const KrAttachmentDecryptor::ExceptionRedirectFromKeyServer& e) {
            EXPECT_TRUE(attachment);
            EXPECT_EQ(KrBase::UTF8StringFromW(e.redirectUrl).rfind("https://keys.sign.test/v1/auth?id=", 0), 0u);
        }
    }
}

// Cut and flipped protected files and pages, through both decryptors, end in the documented
// failure, never in a crash and never in a name with other bytes: the content is a few kilobytes,
// so most flips land in encrypted content that still decrypts, to other bytes, and only the
// signature tells. A flip in the middle of the content is such a flip every time.
TEST_F(FileCryptTest, CutAndFlippedInputs)
{
    const std::string content = Pattern(5000, 7);
    const std::string file = ProtectFile(content, u"s.txt", kAnn, {kTom});
    const std::string page = WrapInPage(file);
    struct Row {
        bool attachment;
        bool inPage;
    };
    for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
        const std::string& input = row.inPage ? page : file;
        const std::u16string name = row.inPage ? u"s_wpx.html" : u"s.wpx";
        const std::string where = std::string(row.attachment ? "attachment decryptor, " : "file decryptor, ") +
                                  (row.inPage ? "page" : "file");
        SCOPED_TRACE(where);
        auto decrypt = [&](const std::string& bytes) {
            Agree();
            return row.attachment ? DecryptAttachment(bytes, name, u"") : Decrypt(bytes, name);
        };
        Decrypted whole = decrypt(input);
        ASSERT_EQ(whole.name, u"s.txt");
        ASSERT_TRUE(whole.bytes == content);

        const size_t step = std::max<size_t>(1, input.size() / 61);
        // A page's text after its data field is not needed.
        const size_t needed = row.inPage ? input.rfind("\">") : input.size();
        for (size_t cut = 0; cut < needed; cut += step) {
            const Decrypted d = decrypt(input.substr(0, cut));
            EXPECT_EQ(d.name, u"") << "cut at " << cut << " of " << input.size();
        }
        size_t refused = 0;
        for (size_t at = 0; at < input.size(); at += step) {
            std::string flipped = input;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x21);
            const Decrypted d = decrypt(flipped);
            if (d.name.empty()) {
                ++refused;
                continue;
            }
            EXPECT_TRUE(d.bytes == content) << "flip at " << at << " of " << input.size() << " opened to other bytes";
        }
        EXPECT_GT(refused, 0u);
        // A flip in the middle of the encrypted content decrypts to other bytes: the signature
        // check refuses it, and the file decryptor tells the person the file is damaged.
        std::string middle = input;
        const size_t at = input.size() / 2;
        middle[at] = static_cast<char>(middle[at] == 'A' ? 'B' : 'A');
        const Decrypted d = decrypt(middle);
        EXPECT_EQ(d.name, u"");
        if (row.attachment)
            EXPECT_TRUE(d.corrupt);
        else
            EXPECT_EQ(d.detail, u"invalid");
    }
}

// Writes the decryptors' fuzz seeds (when KR_ENGINE_SEED_DIR names a folder): the first byte
// chooses the decryptor and the form, the rest is a small protected file, its page, and cut and
// flipped copies.
TEST_F(FileCryptTest, SeedWriter)
{
    const char* dir = std::getenv("KR_ENGINE_SEED_DIR");
    if (!dir) GTEST_SKIP() << "KR_ENGINE_SEED_DIR not set";
    const std::string file = ProtectFile("seed content", u"seed.txt", kAnn, {kTom});
    const std::string page = WrapInPage(file);
    std::string flipped = file;
    flipped[file.size() / 2] = static_cast<char>(flipped[file.size() / 2] ^ 1);
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"file", std::string(1, '\0') + file},
        {"page", std::string(1, '\1') + page},
        {"file-attachment", std::string(1, '\2') + file},
        {"page-attachment", std::string(1, '\3') + page},
        {"file-cut", std::string(1, '\0') + file.substr(0, file.size() / 3)},
        {"page-cut", std::string(1, '\1') + page.substr(0, page.size() / 2)},
        {"file-flipped", std::string(1, '\0') + flipped},
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

}  // namespace
}  // namespace enginetest
