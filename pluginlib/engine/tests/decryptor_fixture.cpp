/*
 * Writes protected pages, files and armour from one sender to bob and sets up the decryptor that
 * opens them. Suite set-up adds one open district for each page version, and the domain a test
 * passes in thereby decides the version of its page. SetPolicy gives the same policy to the
 * library, which writes pages with it, and to the store, which the decryptor is built on.
 * Decryptors made within one test share the store and the scripted person, so recorded notices add
 * up across them.
 */
#include "decryptor_fixture.h"

#include <ctime>
#include <filesystem>

#include "baselib/KrBase.h"
#include "district.h"
#include "legacy_messages.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "server.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/qln.h"
#include "tn/symmetric.h"

namespace enginetest {

namespace {

// Goes over the input once, character by character, so the ampersand that begins a replacement is
// not escaped again. Apostrophes pass unchanged, so the result suits element text and
// double-quoted attributes.
std::string XmlText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

}  // namespace

// The loop does not stop at a match, so the last one wins: with alice@, bob@ and bob@ offered,
// index becomes 2. Without a match it stays -1 and the result is false, as if the person had
// cancelled.
bool DecryptingUser::PickIdentityIndex(const KrStringList& texts, int& index)
{
    calls.push_back("PickIdentityIndex");
    pickedFrom = texts;
    index = -1;
    int i = 0;
    for (const std::u16string& text : texts) {
        if (text.find(pick) != std::u16string::npos) index = i;
        ++i;
    }
    return index >= 0;
}

void DecryptorTest::SetUpTestSuite()
{
    DistrictEngineTest::SetUpTestSuite();
    for (uint32_t version : {2u, 3u}) {
        const std::string domain = "v" + std::to_string(version) + ".test";
        // The server is shared by the suites of the program, so the district may exist already.
        if (Server().Find(domain)) continue;
        krdistrict::DistrictSettings settings;
        settings.domain = domain;
        settings.openAuth = true;
        settings.qlnLocation = "https://qln." + domain + "/read";
        settings.qlnVersion = version;
        Server().AddDistrict(settings);
    }
}

// The base comes first because SetPolicy needs its library, store and folder. Tests start with no
// footer and decryption setting 0, and call SetPolicy again for anything else.
void DecryptorTest::SetUp()
{
    DistrictEngineTest::SetUp();
    person = std::make_shared<DecryptingUser>();
    SetPolicy("", 0);
}

void DecryptorTest::TearDown()
{
    person.reset();
    DistrictEngineTest::TearDown();
}

// The footer goes in as it is and must be well-formed XML, while the template is escaped because
// it is carried as text.
void DecryptorTest::SetPolicy(const std::string& footerXml, int decryptionSettings)
{
    const std::string xml = "<clientPolicy version=\"2\">\n  <decryptionSettings value=\"" +
                            std::to_string(decryptionSettings) + "\"/>\n" + footerXml + "  <qlr2Template>" +
                            XmlText(krdistrict::TestQln2Template()) + "</qlr2Template>\n</clientPolicy>\n";
    ASSERT_TRUE(lib->UpdatePolicy(lib->NewPolicy(xml.c_str())));
    const std::filesystem::path file = std::filesystem::path(root().path()) / "candidate.xml";
    // The library takes the policy from memory, but the store is given a file path, so the same
    // text is written out first.
    KrBase::WriteStringToFile(KrBase::WStringFromUTF8(file.string()), xml);
    store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(file.string()));
    // Reading the policy back shows that the store took this one, so a test cannot run on with an
    // earlier setting.
    std::shared_ptr<KrStored::Policy> policy = store->FindPolicy(false);
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->DecryptionSettings(), decryptionSettings);
}

// Only bob is put in the recipient list. The to and cc addresses are written into the page as
// lists and do not make anyone a recipient.
std::string DecryptorTest::Page(const std::string& domain, const std::string& body, const std::string& format,
                                const Files& files, const std::vector<std::string>& to,
                                const std::vector<std::string>& cc)
{
    std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
    writer->SetTransport(lib->Transport());
    // Hides the fixture's member of the same name within this method.
    auto person = [&](const std::string& who) {
        std::shared_ptr<ToskIdentity> identity = lib->NewIdentity();
        identity->SetEmail(who + "@" + domain);
        return identity;
    };
    writer->SetSenderId(person("alice"));
    std::shared_ptr<ToskIdentityList> list = lib->NewIdentityList();
    list->Add(person("bob"));
    writer->SetRecipientList(list);
    writer->SetSubject("Figures");
    writer->SetPrimaryRecipients(std::list<std::string>(to.begin(), to.end()));
    writer->SetCCRecipients(std::list<std::string>(cc.begin(), cc.end()));
    writer->WriteInit();
    // The body is made the current entry before its content type and character sets are set, and
    // all of this precedes the first chunk.
    TnQLNCurrentEntry entry{TN_QLN_ENTRY_BODY, 0xffffffffu};
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamCurrentEntry, &entry), 0);
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamContentType, const_cast<char*>(format.c_str())), 0);
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamCharacterSet, const_cast<char*>("utf-8")), 0);
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamOriginalCharacterSet, const_cast<char*>("iso-8859-1")), 0);
    writer->EnsureOutputBuffer();
    std::string page;
    WriteChunk(*writer, body, page);
    // Each attachment is selected before it is named and written, so its name and bytes belong to
    // the new entry. WriteEnd follows once, after the last one.
    for (const auto& [name, content] : files) {
        writer->SelectAttachment();
        writer->SetFileName(name);
        WriteChunk(*writer, content, page);
    }
    WriteEnd(*writer, page);
    return page;
}

std::string DecryptorTest::ProtectedFile(const std::string& domain, const std::string& content, const std::string& name,
                                         const std::string& signer)
{
    return WriteVersion1(*lib, store->Storage(), signer + "@" + domain, "bob@" + domain, content, name, false);
}

std::string DecryptorTest::Armour(const std::string& domain, const std::string& content, const std::string& name,
                                  const std::string& bobDomain)
{
    return WriteVersion1(*lib, store->Storage(), "alice@" + domain, "bob@" + (bobDomain.empty() ? domain : bobDomain),
                         content, name, true);
}

std::string DecryptorTest::ReaderPage(const std::string& armour)
{
    // The qualification matters: an unqualified call would find this member again and recurse
    // without end.
    return enginetest::ReaderPage(armour);
}

std::string DecryptorTest::DocumentPage(const std::string& file)
{
    return enginetest::DocumentPage(*lib, file);
}

std::shared_ptr<KrMessageDecryptorImpl2> DecryptorTest::Decryptor()
{
    return std::make_shared<KrMessageDecryptorImpl2>(std::static_pointer_cast<KrStored>(store),
                                                     std::static_pointer_cast<KrUser>(person));
}

// Sets the time and a single sender; the test fills in the rest of the message.
std::shared_ptr<MemoryReceived> DecryptorTest::Received(const std::string& domain)
{
    auto message = std::make_shared<MemoryReceived>();
    message->time = static_cast<uint64_t>(std::time(nullptr));
    message->senders = {KrBase::WStringFromUTF8("alice@" + domain)};
    return message;
}

}  // namespace enginetest
