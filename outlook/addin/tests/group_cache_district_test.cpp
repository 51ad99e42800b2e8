// Directory groups against the mail server's real session in the local district: the rules name
// a group the directory does not know and one it does; start-up writes the group cache file, and
// membership is answered upward, downward and, offline, from the file of the last online start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../tests/krmapi_fixture.h"
#include "baselib/KrBase.h"
#include "outlook/ClientOptions.h"
#include "outlook/GroupCache.h"
#include "platform/core_string.h"
#include "tests/session_fixture.h"

namespace {

using namespace outlook::testing;

// Takes the group cache through three starts of the add-in on one mail profile: online, offline,
// and offline over a file in the older layout. SetUp serves a policy with two group rules, begins
// the session and builds the profile with its address book; each block of the case then makes its
// own KrMapi and starts it. What passes from one start to the next is the cache file on disk, so
// the order of the blocks matters.
constexpr const char* kDirectoryProfile = "Directory";

// Builds the field byte by byte, lowest byte first, so the result does not depend on the host's
// byte order. The cast to unsigned turns -1 into four 0xFF bytes.
std::string Le32(std::int32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
    return out;
}

// Puts a zero byte after each character, which is UTF-16LE for ASCII input only. The 7 characters
// of "Sales B" become 14 bytes.
std::string Utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) out += std::string(1, c) + std::string(1, '\0');
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing cache shows up as a failed
// comparison. Binary mode keeps the bytes unchanged.
std::string ReadFile(const std::u16string& path)
{
    std::ifstream in(std::filesystem::path(platform::U8(path)), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GroupCacheSession : public sessiontest::SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // Rules that name the groups "Unknown A" and "Sales B".
        auto rule = [](const std::string& group) {
            // The rule markup is escaped because the rules document travels as text inside the
            // encryptRules element.
            return "&lt;Rule action=\"pass\"&gt;&lt;Match field=\"envTo\"&gt;&lt;MatchDirectory "
                   "type=\"ActiveDirectory\" test=\"isMemberOf\"&gt;" +
                   group + "&lt;/MatchDirectory&gt;&lt;/Match&gt;&lt;/Rule&gt;";
        };
        const std::string rules = "&lt;Document&gt;&lt;RuleSet&gt;" + rule("Unknown A") + rule("Sales B") +
                                  "&lt;/RuleSet&gt;&lt;/Document&gt;";
        Serve(Policy("groups", "<encryptRules>" + rules + "</encryptRules>"));
        Begin();
        AddinPlugin() = plugin;
        ComPtr<IPluginPolicy> policy;
        ASSERT_EQ(plugin->get_Policy(&policy), S_OK);
        LONG groups = 0;
        ASSERT_EQ(policy->get_ActiveDirectoryInRulesCount(&groups), S_OK);
        // Both names count here although the directory knows just one; the unknown one drops out
        // at StartUp.
        ASSERT_EQ(groups, 2);
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        ASSERT_EQ(mail::CreateProfile(kDirectoryProfile, {store}, true), S_OK);
        mail::SetProfileAddressBook(kDirectoryProfile, Directory());
        // A file stream does not create missing folders, so the cache file's folder is made
        // beforehand.
        std::filesystem::create_directories(
            std::filesystem::path(platform::U8(KrMapi::GroupCachePath())).parent_path());
    }
    void TearDown() override
    {
        AddinPlugin() = nullptr;
        MAPIUninitialize();
        SessionTest::TearDown();
    }
    // Resolves EX recipients, as a send does, so that their entry ids are cached.
    void Resolve(KrMapi& mapi, const std::vector<std::string>& users)
    {
        // The users become recipients of a draft, which is then opened through the session so that
        // GetRecipients reads them from a real recipient table. A failed ASSERT leaves just this
        // helper; the calling case goes on.
        std::vector<PropertyRow> rows;
        for (const std::string& user : users) rows.push_back(WithType(ExRow(user), MAPI_TO));
        std::string id;
        ASSERT_EQ(mail::AddMessage(kDirectoryProfile, mail::FolderEntryId(kDirectoryProfile, 0, u"Drafts"),
                                   {{}, {}, rows}, &id),
                  S_OK);
        ComPtr<IMessage> message;
        ULONG type = 0;
        ASSERT_EQ(mapi.Session()->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                            &IID_IMessage, 0, &type, reinterpret_cast<IUnknown**>(&message)),
                  S_OK);
        ComPtr<IMAPITable> table;
        ASSERT_EQ(message->GetRecipientTable(0, &table), S_OK);
        RecipientArray out;
        ASSERT_EQ(mapi.GetRecipients(table.Get(), out), S_OK);
    }
    static int Member(KrMapi& mapi, const char* group, std::vector<const char*> addresses)
    {
        // Starts at -1, so an answer that was never written matches neither 0 nor 1.
        int member = -1;
        EXPECT_EQ(mapi.IsMemberOfGroup(group, addresses.data(), static_cast<int>(addresses.size()), &member), S_OK);
        return member;
    }
};

TEST_F(GroupCacheSession, StartUpWritesTheCacheAndMembershipFollowsIt)
{
    const std::string expected = "\xFF\xFE" + Le32(2) + Le32(14) + Utf16("Sales B") + Le32(26) +
                                 Utf16("ann@corp.test") + Le32(26) + Utf16("bob@corp.test") + Le32(-1);
    {
        KrMapi mapi;
        ASSERT_EQ(mapi.StartUp(nullptr), S_OK);
        EXPECT_TRUE(mapi.ADRuleSetup());
        // The unknown group is left out; the known one's record follows the byte-order mark.
        EXPECT_EQ(ReadFile(KrMapi::GroupCachePath()), expected);
        EXPECT_EQ(mapi.ADGroupOfflineCache(),
                  (std::map<std::u16string, KrMapi::AddressList>{{u"Sales B", {"ann@corp.test", "bob@corp.test"}}}));

        // bob and zed stay unresolved, so the cases below cover both directions: ann and eve go
        // upward from their cached entry ids, bob is looked up among the group's members.
        Resolve(mapi, {"ann", "eve"});
        EXPECT_EQ(mapi.SenderRecipientEntryIDContext().count("ann@corp.test"), 1u);
        struct Case {
            const char* name;
            const char* group;
            std::vector<const char*> addresses;
            int member;
        };
        // For "sales b" ann is found and bob is not: the comparison with parent groups ignores
        // case, while the cached group is found only under its exact key "Sales B".
        const std::vector<Case> cases = {
            {"parent group, case ignored", "sales b", {"ANN@corp.test"}, 1},
            {"no cached entry: the members", "Sales B", {"Bob@Corp.Test"}, 1},
            {"the cache is looked up exactly", "sales b", {"bob@corp.test"}, 0},
            {"a later address after one with other parents", "Sales B", {"eve@corp.test", "bob@corp.test"}, 1},
            {"groups above that contain each other", "Loop Y", {"eve@corp.test"}, 1},
            {"none", "Sales B", {"eve@corp.test", "zed@corp.test"}, 0},
        };
        for (const Case& c : cases) EXPECT_EQ(Member(mapi, c.group, c.addresses), c.member) << c.name;

        // Groups that contain each other downward: each is entered once.
        KrMapi::AddressList members;
        std::string x = ExId("X");
        EXPECT_TRUE(mapi.GetMembersOfADGroupOfEntryID(static_cast<ULONG>(x.size()),
                                                      reinterpret_cast<LPENTRYID>(x.data()), members));
        EXPECT_EQ(members, (KrMapi::AddressList{"eve@corp.test"}));
        EXPECT_EQ(mapi.CleanUp(), S_OK);
        EXPECT_TRUE(mapi.ADGroupOfflineCache().empty());
        EXPECT_TRUE(mapi.SenderRecipientEntryIDContext().empty());
    }

    // Offline: nothing is written, and the members come from the file of the last online start.
    ASSERT_EQ(mail::SetAddressBookOffline(kDirectoryProfile, true), S_OK);
    {
        // A fresh object whose group map stays empty, so the answers below cannot come from what
        // the first start held in memory.
        KrMapi mapi;
        ASSERT_EQ(mapi.StartUp(nullptr), S_OK);
        EXPECT_EQ(ReadFile(KrMapi::GroupCachePath()), expected);
        EXPECT_TRUE(mapi.ADGroupOfflineCache().empty());
        EXPECT_EQ(Member(mapi, "Sales B", {"bob@corp.test"}), 1);
        EXPECT_EQ(Member(mapi, "Sales B", {"eve@corp.test"}), 0);
    }

    // A file of the earlier 8-bit form is upgraded before it is read.
    {
        // The stream closes at the end of this block, which puts the bytes on disk before StartUp
        // looks at them.
        std::ofstream out(std::filesystem::path(platform::U8(KrMapi::GroupCachePath())), std::ios::binary);
        out << Le32(1) + Le32(7) + "Sales B" + Le32(13) + "old@corp.test" + Le32(-1);
    }
    {
        KrMapi mapi;
        ASSERT_EQ(mapi.StartUp(nullptr), S_OK);
        EXPECT_EQ(Member(mapi, "Sales B", {"old@corp.test"}), 1);
        EXPECT_EQ(ReadFile(KrMapi::GroupCachePath()).substr(0, 2), "\xFF\xFE");
    }
}

}  // namespace
