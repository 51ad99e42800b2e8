// The stored client policy and the store's settings around it: the keys of the policy file, its
// lists and rules, installing a downloaded policy, registry values and time-outs.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "baselib/KrBase.h"
#include "pluginlib/TgRulesGrammar.h"
#include "store_fixture.h"

namespace storetest {
namespace {

namespace fs = std::filesystem;

// Holds one rule in unescaped form. Tests compare rules.xml with it byte for byte, and it has to
// be escaped before it can go inside a policy's encryptRules element.
const char kRules[] = "<Document><RuleSet><Rule action=\"encrypt\"/></RuleSet></Document>";

class PolicyStoreTest : public StoreTest {
protected:
    // A policy file with the given body inside its root (and a reader template), installed as the
    // stored policy.
    std::shared_ptr<KrStored::Policy> Load(const std::string& body, bool takeRulesFile = false)
    {
        // Only clientPolicy.xml is written here, straight to its place and not through
        // SetPolicyFromFilepath, so a rules.xml that a test put beside it beforehand stays as it
        // was.
        Write(PolicyDir() / "clientPolicy.xml", Policy(body));
        return store->FindPolicy(takeRulesFile);
    }
    static std::string Policy(const std::string& body)
    {
        // The template is escaped once because the element holds text: QLRTemplate() gives it back
        // as "<html/>", and Version() gives the 2 of the attribute.
        return "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate>" + body + "</clientPolicy>";
    }
    fs::path PolicyDir() const { return fs::path(KrBase::UTF8StringFromW(UserFolder())) / "ClientPolicy"; }
    static void Write(const fs::path& path, const std::string& text)
    {
        // An ofstream makes no folders, so without this the first write of a test would fail.
        // Binary mode keeps line breaks as given, and the temporary stream closes at the end of
        // its statement, before the store reads the file.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& path)
    {
        return KrBase::ReadFileToString(KrBase::WStringFromUTF8(path.string()));
    }
};

TEST_F(PolicyStoreTest, SwitchesAndNumbers)
{
    // The switch is on for exactly "1": "true", "01" and " 1" leave it off. The purge time is read
    // as a leading number, so "12abc" gives 12, blanks before it are skipped, and 99999999999
    // stops at 2147483647. An absent or empty value gives -1, and the key is found below another
    // element too.
    const struct {
        const char* body;
        bool secure;
        int purge;
    } cases[] = {
        {"<secureConversations value=\"1\"/>", true, -1},
        {"<secureConversations value=\"true\"/>", false, -1},
        {"<secureConversations value=\"01\"/>", false, -1},
        {"<secureConversations value=\" 1\"/>", false, -1},
        {"<keyPurgeTime value=\"12abc\"/>", false, 12},
        {"<keyPurgeTime value=\"\"/>", false, -1},
        {"<keyPurgeTime value=\"-5\"/>", false, -5},
        {"<x><keyPurgeTime value=\"  86400\"/></x>", false, 86400},
        {"<keyPurgeTime value=\"99999999999\"/>", false, 2147483647},
    };
    // All rows go through one store and one file name, so a policy kept in memory from the row
    // before would fail here.
    for (const auto& c : cases) {
        auto policy = Load(c.body);
        ASSERT_TRUE(policy) << c.body;
        EXPECT_EQ(policy->SecureConversationsEnabled(), c.secure) << c.body;
        EXPECT_EQ(policy->KeyPurgeTime(), c.purge) << c.body;
    }
    // A parameterRefreshRate without attributes falls back to 60 and 3600. The header name loses
    // its surrounding white space, " X-A \n" becoming "X-A", while the footer keeps every blank
    // and line break.
    auto policy = Load(
        "<parameterRefreshRate/><decryptionSettings value=\"1\"/><bccXHeaderName> X-A \n</bccXHeaderName>"
        "<messageFooter> keep \n</messageFooter>");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->ParameterRefreshRateNegative(), 60);
    EXPECT_EQ(policy->ParameterRefreshRatePositive(), 3600);
    EXPECT_EQ(policy->DecryptionSettings(), 1);
    EXPECT_EQ(policy->Version(), 2);
    EXPECT_EQ(policy->BccXHeaderName(), u"X-A");
    EXPECT_EQ(policy->MessageFooter(), u" keep \n");
    EXPECT_EQ(policy->QLRTemplate(), "<html/>");
}

// The edge cases as files, each read through the store as the stored policy.
TEST_F(PolicyStoreTest, EdgeCaseFixtures)
{
    const fs::path fixtures = KR_POLICY_FIXTURES;
    const struct {
        const char* file;
        bool secure;
        int purge;
        int64_t negative, positive;
    } cases[] = {
        {"policy_secure_1.xml", true, -1, 60, 3600},      {"policy_secure_true.xml", false, -1, 60, 3600},
        {"policy_secure_01.xml", false, -1, 60, 3600},    {"policy_secure_blank_1.xml", false, -1, 60, 3600},
        {"policy_purge_12abc.xml", false, 12, 60, 3600},  {"policy_purge_empty.xml", false, -1, 60, 3600},
        {"policy_purge_absent.xml", false, -1, 60, 3600}, {"policy_refresh_bare.xml", false, -1, 60, 3600},
    };
    // The fixture's bytes are copied unchanged into the stored policy's place. The check inside is
    // an EXPECT because a gtest ASSERT returns without a value and cannot be used in a lambda that
    // returns the policy.
    auto load = [&](const char* file) {
        const std::string text = Read(fixtures / file);
        EXPECT_TRUE(IsClientPolicyDocument(text)) << file;
        Write(PolicyDir() / "clientPolicy.xml", text);
        return store->FindPolicy(true);
    };
    for (const auto& c : cases) {
        auto policy = load(c.file);
        ASSERT_TRUE(policy) << c.file;
        EXPECT_EQ(policy->SecureConversationsEnabled(), c.secure) << c.file;
        EXPECT_EQ(policy->KeyPurgeTime(), c.purge) << c.file;
        EXPECT_EQ(policy->ParameterRefreshRateNegative(), c.negative) << c.file;
        EXPECT_EQ(policy->ParameterRefreshRatePositive(), c.positive) << c.file;
    }
    // The expected answers match those ListsAndDistricts gets from its inline lists, here from a
    // file on disk.
    auto lists = load("policy_lists.xml");
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->LocalDomain(), u"alpha");
    EXPECT_TRUE(lists->IsLocalDomain("BETA"));
    EXPECT_TRUE(lists->IsTrustedDistrict("ALPHA-2"));
    EXPECT_FALSE(lists->IsTrustedDistrict("beta"));
    EXPECT_TRUE(lists->IsFallThroughDistrict("district-a"));
    // A line break before the first entry makes the first entry empty, so LocalDomain() is empty
    // while the later domains still match.
    auto leading = load("policy_lists_leading_lf.xml");
    ASSERT_TRUE(leading);
    EXPECT_EQ(leading->LocalDomain(), u"");
    EXPECT_TRUE(leading->IsLocalDomain("beta"));
    // Well-formed, yet not what the starter takes as a policy document.
    for (const char* file : {"policy_bom.xml", "policy_declaration.xml"})
        EXPECT_FALSE(IsClientPolicyDocument(Read(fixtures / file))) << file;
}

TEST_F(PolicyStoreTest, ListsAndDistricts)
{
    // The C++ literal yields two patterns, al* and \*x. The first matches "alpha" and, whatever
    // the case, "ALPHA-2"; in the second the backslash makes the star literal, so "*x" matches and
    // "yx" does not.
    auto policy = Load(
        "<localDomains>alpha\nBeta\nalpha</localDomains><trustedDistricts>al*\n\\*x</trustedDistricts>"
        "<fallThroughDistrict> district-a </fallThroughDistrict>");
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->IsLocalDomain("BETA"));
    EXPECT_FALSE(policy->IsLocalDomain("gamma"));
    EXPECT_EQ(policy->LocalDomain(), u"alpha");
    EXPECT_TRUE(policy->IsTrustedDistrict("alpha"));
    EXPECT_TRUE(policy->IsTrustedDistrict("ALPHA-2"));
    EXPECT_FALSE(policy->IsTrustedDistrict("beta"));
    EXPECT_TRUE(policy->IsTrustedDistrict("*x"));
    EXPECT_FALSE(policy->IsTrustedDistrict("yx"));
    EXPECT_TRUE(policy->IsFallThroughDistrict("District-A"));
    // The policy has no provisioned-user keys. The district check then accepts just the empty
    // name, whereas the user check refuses even an empty one.
    EXPECT_FALSE(policy->IsProvisionedUserDistrict("x"));
    EXPECT_TRUE(policy->IsProvisionedUserDistrict(""));
    EXPECT_FALSE(policy->IsProvisionedUser(""));

    // Splitting at line breaks gives "", "alpha" and "Beta". LocalDomain() returns the first entry
    // as it stands and does not skip to the first filled one.
    policy = Load("<localDomains>\nalpha\nBeta</localDomains>");
    EXPECT_EQ(policy->LocalDomain(), u"");
    EXPECT_TRUE(policy->IsLocalDomain("alpha"));
}

// Walks through which source wins when the rules file is asked for: a whole document without a
// RuleSet means no rules, even with embedded ones at hand; an empty file falls back to the
// embedded rules; a file with rules beats them. With takeRulesFile false the file has no say.
TEST_F(PolicyStoreTest, RulesFromTheFileFirst)
{
    const fs::path rulesFile = PolicyDir() / "rules.xml";
    const std::string embedded =
        std::string("<encryptRules>") + "&lt;Document&gt;&lt;RuleSet/&gt;&lt;/Document&gt;" + "</encryptRules>";
    Write(rulesFile, "<Document><Other/></Document>");
    auto policy = Load(embedded, true);
    EXPECT_FALSE(policy->HasEncryptionRules());
    // Writing no text cuts the existing file to zero bytes, so this is the case of a file that is
    // there but empty, not of a missing one.
    Write(rulesFile, "");
    policy = Load(embedded, true);
    EXPECT_TRUE(policy->HasEncryptionRules());
    EXPECT_EQ(policy->EncryptionRules(), "<Document><RuleSet/></Document>");
    Write(rulesFile, kRules);
    EXPECT_EQ(Load(embedded, true)->EncryptionRules(), kRules);
    EXPECT_EQ(Load(embedded, false)->EncryptionRules(), "<Document><RuleSet/></Document>");
    // takeRulesFile is false by default, so the kRules still in rules.xml cannot hide that
    // embedded text which is not XML counts as no rules.
    EXPECT_FALSE(Load("<encryptRules>not xml</encryptRules>")->HasEncryptionRules());
}

// A rules file that is there but cut (a write that stopped short) is never read as "no rule":
// the policy still has rules, the embedded ones where it carries them.
TEST_F(PolicyStoreTest, ARulesFileThatCannotBeReadIsNeverNoRule)
{
    // The rows below keep pointers from c_str() into this string, so it must outlive the loop and
    // stay unchanged.
    const std::string embedded =
        std::string("<encryptRules>") + "&lt;Document&gt;&lt;RuleSet/&gt;&lt;/Document&gt;" + "</encryptRules>";
    // A cut or unreadable file with nothing embedded expects rules to be reported although their
    // text is empty: the policy says rules exist even when it cannot show them. A whole document
    // without a RuleSet and an empty file are the two rows that may answer no.
    struct Row {
        const char* file;
        const char* body;
        bool rules;
        const char* text;
    } rows[] = {
        {"<Document><RuleSet><Rule act", "", true, ""},
        {"<Document><RuleSet><Rule act", embedded.c_str(), true, "<Document><RuleSet/></Document>"},
        {"\x01\x02", "", true, ""},
        {"<Document><Other/></Document>", embedded.c_str(), false, ""},
        {"", "", false, ""},
    };
    for (const Row& row : rows) {
        Write(PolicyDir() / "rules.xml", row.file);
        auto policy = Load(row.body, true);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->HasEncryptionRules(), row.rules) << row.file;
        EXPECT_EQ(policy->EncryptionRules(), row.text) << row.file;
    }
}

// A policy update on a disk that has room for the policy but not for its rules beside the old
// ones: the policy is updated and the rules file keeps the old rules whole, never a cut file that
// would read as no rule. (Only the superuser mounts the small file system.)
TEST_F(PolicyStoreTest, AFullDiskAtAPolicyUpdateLeavesTheRulesFileWhole)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser mounts";
    const fs::path folder = PolicyDir();
    fs::create_directories(folder);
    // The small disk covers the policy folder alone; the download lies outside it and can be
    // written however full the folder is. On failure the test ends before the guard below exists,
    // so nothing is unmounted that was not mounted.
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Unmounts on every way out, also when an ASSERT returns early, and so before TearDown runs.
    // MNT_DETACH takes the mount away even while a file in it is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder};
    const fs::path download = fs::path(root().path()) / "download.xml";
    const std::u16string downloadW = KrBase::WStringFromUTF8(download.string());
    // Escapes angle brackets and nothing else, which is enough for rules without an ampersand;
    // quotes may stand as they are in element text.
    auto escaped = [](const std::string& xml) {
        std::string out;
        for (char c : xml) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    };
    // The first install has room for both files and puts in place the old rules that the second
    // one must not damage.
    Write(download, Policy("<messageFooter>one</messageFooter><encryptRules>" + escaped(kRules) + "</encryptRules>"));
    store->SetPolicyFromFilepath(downloadW);
    ASSERT_EQ(Read(folder / "rules.xml"), kRules);

    // The comment swells the rules to 61513 bytes, 16 pages of 4096, so they cannot fit into the
    // single page left once the policy is written.
    const std::string large = "<Document><RuleSet><Rule action=\"encrypt\"/></RuleSet><!-- " +
                              std::string(60 * 1024, 'x') + " --></Document>";
    const std::string second =
        Policy("<messageFooter>two</messageFooter><encryptRules>" + escaped(large) + "</encryptRules>");
    Write(download, second);
    // Fill the disk a page at a time, then free room for the new policy and one page more.
    const fs::path fill = folder / "fill";
    fs::create_directories(fill);
    std::vector<fs::path> pages;
    // One megabyte holds 256 such pages, so a failed write ends the loop long before 1024.
    for (int i = 0; i < 1024; ++i) {
        const fs::path page = fill / std::to_string(i);
        std::ofstream out(page, std::ios::binary);
        out << std::string(4096, 'f');
        // Without the flush the bytes could still sit in the stream's buffer, and a full disk
        // would go unseen until the file closes.
        out.flush();
        if (!out) {
            out.close();
            fs::remove(page);
            break;
        }
        pages.push_back(page);
    }
    // The second policy has 61693 bytes, which rounds up to 16 pages; with the extra one, 17 are
    // freed.
    const std::size_t room = (second.size() + 4095) / 4096 + 1;
    // Keeps pages[i] below within the vector.
    ASSERT_GT(pages.size(), room);
    for (std::size_t i = 0; i < room; ++i) fs::remove(pages[i]);

    store->SetPolicyFromFilepath(downloadW);
    auto policy = store->FindPolicy(true);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->MessageFooter(), u"two");
    EXPECT_EQ(Read(folder / "rules.xml"), kRules);
    EXPECT_TRUE(policy->HasEncryptionRules());
    EXPECT_FALSE(fs::exists(folder / "rules.xml.new"));
}

// The check is narrower than being well-formed: a byte order mark or an XML declaration before the
// root makes the same text fail, and so does a bare empty root element.
TEST_F(PolicyStoreTest, WhatCountsAsAPolicyDocument)
{
    EXPECT_TRUE(IsClientPolicyDocument(Policy("")));
    EXPECT_FALSE(IsClientPolicyDocument("\xEF\xBB\xBF" + Policy("")));
    EXPECT_FALSE(IsClientPolicyDocument("<?xml version=\"1.0\"?>" + Policy("")));
    EXPECT_FALSE(IsClientPolicyDocument("<clientPolicy/>"));
    EXPECT_FALSE(IsClientPolicyDocument(""));
    Write(PolicyDir() / "clientPolicy.xml", "<clientPolicy>");
    EXPECT_FALSE(store->FindPolicy(false));
}

TEST_F(PolicyStoreTest, InstallingADownloadedPolicy)
{
    const fs::path download = fs::path(root().path()) / "download.xml";
    const std::u16string downloadW = KrBase::WStringFromUTF8(download.string());
    // A missing download must leave no trace, neither an update time nor a policy.
    store->SetPolicyFromFilepath(downloadW);  // no such file
    EXPECT_EQ(store->PolicyUpdatedTime(), 0);
    EXPECT_FALSE(store->FindPolicy(false));

    Write(download, Policy("<messageFooter>one</messageFooter>"));
    store->SetPolicyFromFilepath(downloadW);
    EXPECT_FALSE(fs::exists(download));
    ASSERT_TRUE(store->FindPolicy(true));
    EXPECT_EQ(store->FindPolicy(true)->MessageFooter(), u"one");
    EXPECT_NE(store->PolicyUpdatedTime(), 0);
    // The download carries no rules, yet rules.xml is written, empty, which a later read takes as
    // "use the embedded ones".
    EXPECT_EQ(Read(PolicyDir() / "rules.xml"), "");
    EXPECT_EQ(Read(PolicyDir() / "rules.dtd"), kTgRulesDtd);
    // Pins the length of the DTD text, so an edit that changes its size has to be made here as
    // well.
    EXPECT_EQ(std::string(kTgRulesDtd).size(), 1295u);

    // A download that does not load replaces nothing.
    Write(download, "<clientPolicy><broken>");
    store->SetPolicyFromFilepath(downloadW);
    EXPECT_EQ(store->FindPolicy(true)->MessageFooter(), u"one");

    // Deleting takes away the policy but leaves both rules files, so a rules.xml on its own must
    // not make FindPolicy answer.
    store->DeletePolicy();
    EXPECT_FALSE(store->FindPolicy(true));
    EXPECT_TRUE(fs::exists(PolicyDir() / "rules.xml"));
    EXPECT_TRUE(fs::exists(PolicyDir() / "rules.dtd"));
}

TEST_F(PolicyStoreTest, RegistrySettingsAndTimeouts)
{
    const std::u16string policyKey = u"Software\\Orvanta\\ClientPolicy";
    KrBase::SetMachineRegistryString(policyKey, u"url", u"https://a.test/policy");
    EXPECT_EQ(store->PolicyUrl(), u"https://a.test/policy");
    // An empty user value counts as unset and the machine's value shows through; a filled one wins
    // over it.
    KrBase::SetUserRegistryString(policyKey, u"url", u"");
    EXPECT_EQ(store->PolicyUrl(), u"https://a.test/policy");
    KrBase::SetUserRegistryString(policyKey, u"url", u"https://b.test/policy");
    EXPECT_EQ(store->PolicyUrl(), u"https://b.test/policy");

    // The time is kept in 32 bits, so 4294967301 comes back as 5. Reading is unsigned: 4294967295
    // stays positive and does not turn into -1.
    store->SetPolicyRequestTime((int64_t{1} << 32) + 5);
    EXPECT_EQ(store->PolicyRequestTime(), 5);
    KrBase::SetUserRegistryDword(policyKey, u"lastUpdated", 4294967295u);
    EXPECT_EQ(store->PolicyUpdatedTime(), 4294967295LL);

    const std::u16string krcom = u"Software\\Orvanta\\KrCOM";
    EXPECT_EQ(store->GetKeyDownloadTransportTimeout(), 10000);
    EXPECT_EQ(store->GetDefaultTransportTimeout(), 5000);
    // The registry holds seconds and the store answers in milliseconds, so 30 becomes 30000.
    KrBase::SetUserRegistryDword(krcom, u"paramDownloadTransportTimeout", 30);
    EXPECT_EQ(store->GetParamDownloadTransportTimeout(), 30000);
    // A new store is needed because the first has already answered its key time-out. Zero is
    // answered but not kept, so the 7 set next is still picked up; after that 7000 is kept and the
    // 8 goes unnoticed.
    auto fresh = NewStore();
    KrBase::SetUserRegistryDword(krcom, u"keyDownloadTransportTimeout", 0);
    EXPECT_EQ(fresh->GetKeyDownloadTransportTimeout(), 0);
    KrBase::SetUserRegistryDword(krcom, u"keyDownloadTransportTimeout", 7);
    EXPECT_EQ(fresh->GetKeyDownloadTransportTimeout(), 7000);
    KrBase::SetUserRegistryDword(krcom, u"keyDownloadTransportTimeout", 8);
    EXPECT_EQ(fresh->GetKeyDownloadTransportTimeout(), 7000);

    // An empty passkey is accepted with true but does not count as having one.
    EXPECT_TRUE(store->SetPasskey(u""));
    EXPECT_FALSE(store->GetHasPasskey());
}

}  // namespace
}  // namespace storetest
