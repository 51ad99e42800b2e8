#include "decryptor_fixture.h"

#include <ctime>
#include <filesystem>

#include "../../../toolkit/ibe/postvane/tests/pvarmour.h"
#include "baselib/KrBase.h"
#include "district.h"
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

std::string Base64Lines(TnLibCtx* lib, const std::string& bytes)
{
    TnBase64Info info{64, TN_BASE64_LINE_END_CRLF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &coder), 0);
    EXPECT_EQ(TnEncodeInit(coder), 0);
    std::string out(bytes.size() * 2 + 100, '\0');
    uint32_t produced = 0;
    EXPECT_EQ(TnEncodeFinal(coder, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()), reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<uint32_t>(out.size()), &produced),
              0);
    TnDestroyAlgorithmObject(&coder);
    out.resize(produced);
    return out;
}

TnLibCtx* gCoderLib = nullptr;

}  // namespace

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
        if (Server().Find(domain)) continue;
        krdistrict::DistrictSettings settings;
        settings.domain = domain;
        settings.openAuth = true;
        settings.qlnLocation = "https://qln." + domain + "/read";
        settings.qlnVersion = version;
        Server().AddDistrict(settings);
    }
}

void DecryptorTest::SetUp()
{
    DistrictEngineTest::SetUp();
    gCoderLib = lib->LibCtx();
    person = std::make_shared<DecryptingUser>();
    SetPolicy("", 0);
}

void DecryptorTest::TearDown()
{
    person.reset();
    DistrictEngineTest::TearDown();
}

void DecryptorTest::SetPolicy(const std::string& footerXml, int decryptionSettings)
{
    const std::string xml = "<clientPolicy version=\"2\">\n  <decryptionSettings value=\"" +
                            std::to_string(decryptionSettings) + "\"/>\n" + footerXml + "  <qlr2Template>" +
                            XmlText(krdistrict::TestQln2Template()) + "</qlr2Template>\n</clientPolicy>\n";
    ASSERT_TRUE(lib->UpdatePolicy(lib->NewPolicy(xml.c_str())));
    const std::filesystem::path file = std::filesystem::path(root().path()) / "candidate.xml";
    KrBase::WriteStringToFile(KrBase::WStringFromUTF8(file.string()), xml);
    store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(file.string()));
    std::shared_ptr<KrStored::Policy> policy = store->FindPolicy(false);
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->DecryptionSettings(), decryptionSettings);
}

std::string DecryptorTest::Page(const std::string& domain, const std::string& body, const std::string& format,
                                const Files& files, const std::vector<std::string>& to,
                                const std::vector<std::string>& cc)
{
    std::shared_ptr<ToskQLNWriter> writer = lib->NewQLN2Writer();
    writer->SetTransport(lib->Transport());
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
    TnQLNCurrentEntry entry{TN_QLN_ENTRY_BODY, 0xffffffffu};
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamCurrentEntry, &entry), 0);
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamContentType, const_cast<char*>(format.c_str())), 0);
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamCharacterSet, const_cast<char*>("utf-8")), 0);
    EXPECT_EQ(TnSetQLNParam(writer->Handle(), TnQLNParamOriginalCharacterSet, const_cast<char*>("iso-8859-1")), 0);
    writer->EnsureOutputBuffer();
    std::string page;
    WriteChunk(*writer, body, page);
    for (const auto& [name, content] : files) {
        writer->SelectAttachment();
        writer->SetFileName(name);
        WriteChunk(*writer, content, page);
    }
    WriteEnd(*writer, page);
    return page;
}

namespace {

std::string WriteV1(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& domain,
                    const std::string& content, const std::string& name, bool armour, std::string bobDomain = "",
                    const std::string& signer = "alice")
{
    std::shared_ptr<ToskFileWriter> writer = lib.NewFileWriter();
    writer->SetTransport(lib.Transport());
    writer->SetStorage(storage);
    auto person = [&](const std::string& who) {
        std::shared_ptr<ToskIdentity> identity = lib.NewIdentity();
        identity->SetEmail(who + "@" + domain);
        return identity;
    };
    writer->SetSenderId(person(signer));
    std::shared_ptr<ToskIdentityList> list = lib.NewIdentityList();
    if (bobDomain.empty()) bobDomain = domain;
    std::shared_ptr<ToskIdentity> bob = lib.NewIdentity();
    bob->SetEmail("bob@" + bobDomain);
    list->Add(bob);
    writer->SetRecipientList(list);
    writer->SetFileName(name);
    writer->SetDataLen(static_cast<uint32_t>(content.size()));
    writer->WriteInit();
    if (armour) pvtest::MakeArmourWriter(lib.LibCtx(), writer->Handle(), "Sent protected.");
    std::string out;
    WriteChunk(*writer, content, out);
    WriteEnd(*writer, out);
    return out;
}

}  // namespace

std::string DecryptorTest::ProtectedFile(const std::string& domain, const std::string& content, const std::string& name,
                                         const std::string& signer)
{
    return WriteV1(*lib, store->Storage(), domain, content, name, false, "", signer);
}

std::string DecryptorTest::Armour(const std::string& domain, const std::string& content, const std::string& name,
                                  const std::string& bobDomain)
{
    return WriteV1(*lib, store->Storage(), domain, content, name, true, bobDomain);
}

std::string DecryptorTest::ReaderPage(const std::string& armour)
{
    return "<html><head>\r\n<meta name=\"OrvantaQPTVersion\" content=\"1\">\r\n"
           "<meta name=\"OrvantaQPTType\" content=\"OrvantaQPTMsg\">\r\n</head><body>\r\n"
           "<input type=\"hidden\" name=\"QPTdata\" value=\"" +
           armour + "\">\r\n</body></html>\r\n";
}

std::string DecryptorTest::DocumentPage(const std::string& file)
{
    return "<html><head>\r\n<meta name=\"OrvantaQPTVersion\" content=\"1\">\r\n"
           "<meta name=\"OrvantaQPTType\" content=\"OrvantaQPTDoc\">\r\n</head><body>\r\n"
           "<input type=\"hidden\" name=\"QPTtype\" value=\"OrvantaQPTDoc\">\r\n"
           "<input type=\"hidden\" name=\"QPTdata\" value=\"" +
           Base64Lines(gCoderLib, file) + "\">\r\n</body></html>\r\n";
}

std::shared_ptr<KrMessageDecryptorImpl2> DecryptorTest::Decryptor()
{
    return std::make_shared<KrMessageDecryptorImpl2>(std::static_pointer_cast<KrStored>(store),
                                                     std::static_pointer_cast<KrUser>(person));
}

std::shared_ptr<MemoryReceived> DecryptorTest::Received(const std::string& domain)
{
    auto message = std::make_shared<MemoryReceived>();
    message->time = static_cast<uint64_t>(std::time(nullptr));
    message->senders = {KrBase::WStringFromUTF8("alice@" + domain)};
    return message;
}

}  // namespace enginetest
