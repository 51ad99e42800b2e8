// Fixture of the message decryptor's tests: protected messages written here for bob by the
// toolkit's writers (alice signs), with keys from the test program's local district, which serves
// v2.test and v3.test with pages of those versions; the policy's footer and decryption setting
// chosen per test; a person who always picks bob and records the signature notices.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "memory_messages.h"
#include "pluginlib/KrMessageDecryptor.h"

namespace enginetest {

class DecryptingUser : public ScriptedUser {
public:
    bool PickIdentityIndex(const KrStringList& texts, int& index) override;
    bool ConfirmSelectedIdentity(const std::u16string&, const std::u16string&) override { return true; }
    void NotifySignatureUnverifiable(const std::u16string& text) override
    {
        notices.push_back(u"unverifiable " + text);
    }
    void NotifySignatureFraudulent(const std::u16string& text) override { notices.push_back(u"fraudulent " + text); }
    std::u16string NotAuthorizedText(const std::u16string& account, const std::u16string& district) override
    {
        return u"refused " + account + u" " + district;
    }

    std::u16string pick = u"bob@";
    std::vector<std::u16string> notices;
};

using Files = std::vector<std::pair<std::string, std::string>>;

class DecryptorTest : public DistrictEngineTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The client policy of the library (with the page template) and of the store.
    void SetPolicy(const std::string& footerXml, int decryptionSettings);

    // A page of the district's version for bob, from alice, with body and files.
    std::string Page(const std::string& domain, const std::string& body, const std::string& format, const Files& files,
                     const std::vector<std::string>& to = {}, const std::vector<std::string>& cc = {});
    // A version-1 protected file, and version-1 armour of the same content.
    std::string ProtectedFile(const std::string& domain, const std::string& content, const std::string& name,
                              const std::string& signer = "alice");
    // (The recipient bob may be of another domain than alice.)
    std::string Armour(const std::string& domain, const std::string& content, const std::string& name,
                       const std::string& bobDomain = "");
    // Version-1 pages: the mail form around armour, the document form around a protected file.
    static std::string ReaderPage(const std::string& armour);
    std::string DocumentPage(const std::string& file);

    std::shared_ptr<KrMessageDecryptorImpl2> Decryptor();
    // A received message from alice of the domain, received now.
    std::shared_ptr<MemoryReceived> Received(const std::string& domain);

    std::shared_ptr<DecryptingUser> person;
};

}  // namespace enginetest
