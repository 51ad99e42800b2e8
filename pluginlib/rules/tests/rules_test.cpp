// The rules engine: its grammar, the loader's checks, wildcard patterns and the evaluation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../rules_internal.h"
#include "pluginlib/TgPolicy.h"
#include "pluginlib/TgRulesGrammar.h"

namespace {

namespace fs = std::filesystem;

// Checks the rules engine end to end: rule texts and fixture files are loaded, messages are run
// against them, and status codes, decisions and printed text are compared with exact values. A
// fixture class holds one loaded policy, which its load helper replaces and its apply helper
// evaluates, so a test loads first and applies afterwards. Scratch files live in a directory made
// for the test and removed after it. Patterns, envelopes and the owning handle class are also
// exercised directly, without that shared policy.
const fs::path kFixtures = KR_RULES_FIXTURES;

// Reads in binary mode, so a comparison with the result is byte for byte, line ends included.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RulesTest : public ::testing::Test {
protected:
    // Gives the running test a directory of its own, so tests run in parallel cannot meet in each
    // other's files.
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "kr-rules-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why it gets the string's
        // writable buffer and why dir_ is taken from tmpl only afterwards.
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // Also runs for tests that never load anything, with policy still null.
        TgPolicyFree(&policy);
        // With an error code the removal reports a failure here instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The text as a file of its own.
    std::string Write(const std::string& text)
    {
        // The counter keeps names apart within one test: rules0.xml, then rules1.xml. A path in an
        // expected message therefore points to one text, and a path with a suffix added names a
        // file that does not exist.
        const fs::path path = dir_ / ("rules" + std::to_string(files_++) + ".xml");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::string Dtd() const { return (kFixtures / "rules.dtd").string(); }

    // Loads into `policy`, answering the status and what went to stderr.
    int Load(const std::string& path, const char* dtd, std::string* messages = nullptr)
    {
        // Tests load several times in a row, so the rule set of the previous load is released
        // before the pointer is reused.
        TgPolicyFree(&policy);
        ::testing::internal::CaptureStderr();
        const int status = TgPolicyLoad(&policy, path.c_str(), dtd);
        // The capture has to be ended even when the caller wants no text: GoogleTest allows one
        // stderr capture at a time, and the next Load would abort.
        const std::string out = ::testing::internal::GetCapturedStderr();
        if (messages) *messages = out;
        return status;
    }
    int LoadText(const std::string& rules) { return Load(Write(rules), nullptr); }

    // The numbers a rule evaluation answers with. In the cases below action 1 is the result when
    // no rule matches, 2 is decrypt, 3 encrypt and 4 drop. The -1 defaults make a value that was
    // never written show up in a comparison.
    struct Decision {
        int action = -1, failAction = -1, logging = -1;
        bool operator==(const Decision&) const = default;
    };
    // What a test says about one message; null or empty means not given. The order of the fields
    // matters, because the tests fill them by position: {nullptr, {}, "x"} is a message with a
    // subject and nothing else.
    struct Message {
        const char* sender = nullptr;
        std::vector<const char*> recipients;
        const char* subject = nullptr;
        const TgHeaderAddresses* addresses = nullptr;
        const TgHeaderTable* headers = nullptr;
    };
    // Turns the message into the engine's arguments, evaluates the loaded policy and returns what
    // it wrote. It expects status 0, so a test of a failing evaluation has to call TgPolicyApply
    // itself.
    Decision Apply(const Message& m, TgHeaderOpList* ops = nullptr)
    {
        TgEnvelope* envelope = nullptr;
        // With neither sender nor recipients the engine gets a null envelope, which is a different
        // case from an envelope that has a sender but no recipients.
        if (m.sender || !m.recipients.empty()) {
            EXPECT_EQ(TgEnvelopeNew(&envelope), 0);
            if (m.sender) {
                EXPECT_EQ(TgEnvelopeSetSender(envelope, m.sender), 0);
            }
            for (const char* r : m.recipients) EXPECT_EQ(TgEnvelopeAddRecipient(envelope, r, nullptr), 0);
        }
        Decision d;
        EXPECT_EQ(TgPolicyApply(policy, envelope, m.addresses, m.subject, m.headers, &d.action, &d.failAction,
                                &d.logging, ops),
                  0);
        // Reached with a null envelope too, when none was built above.
        TgEnvelopeFree(&envelope);
        return d;
    }

    TgPolicy* policy = nullptr;

private:
    fs::path dir_;
    int files_ = 0;
};

// Holds the built-in grammar and the fixture copy together, since the other tests validate against
// the copy.
TEST_F(RulesTest, TheGrammarIsTheFileTheStoreWrites)
{
    const std::string dtd = kTgRulesDtd;
    // Size and line count are pinned apart from the comparison below, so a change of length made
    // to both the constant and the fixture still fails.
    EXPECT_EQ(dtd.size(), 1295u);
    EXPECT_EQ(std::count(dtd.begin(), dtd.end(), '\n'), 25);
    EXPECT_EQ(dtd, ReadAll(kFixtures / "rules.dtd"));
}

TEST_F(RulesTest, ValidFixturesLoadAgainstTheGrammar)
{
    for (const char* name :
         {"valid_full.xml", "valid_empty_ruleset.xml", "valid_no_ruleset.xml", "valid_catch_all.xml"}) {
        std::string messages;
        EXPECT_EQ(Load((kFixtures / name).string(), Dtd().c_str(), &messages), 0) << name << messages;
        // A load that succeeds must print nothing at all.
        EXPECT_EQ(messages, "") << name;
    }
}

// Runs the loader's own checks without a grammar, since a validation against the grammar could
// refuse these texts first and print other messages.
TEST_F(RulesTest, LoaderChecks)
{
    const struct {
        const char* rules;
        const char* message;  // after "<path>:<line>: parser error: "
    } cases[] = {
        {"<Document>\n<DefaultEncryptFailAction/></Document>",
         "Missing value attribute for DefaultEncryptFailAction\n"},
        {"<Document>\n<DefaultDecryptFailAction/></Document>",
         "Missing value attribute for DefaultDecryptFailAction\n"},
        {"<Document>\n<DefaultPolicyLogging/></Document>", "Missing value attribute for DefaultPolicyLogging\n"},
        {"<Document>\n<DefaultPolicyLogging value=\"Yes\"/></Document>", "Invalid value attribute \"Yes\"\n"},
        {"<Document>\n<DefaultEncryptFailAction value=\"encrypt\"/></Document>",
         "Invalid value attribute \"encrypt\"\n"},
        {"<Document>\n<AddHeader><HeaderName>X-A</HeaderName></AddHeader></Document>",
         "Missing when attribute for AddHeader\n"},
        {"<Document>\n<DelHeader><HeaderName>X-A</HeaderName></DelHeader></Document>",
         "Missing when attribute for DelHeader\n"},
        {"<Document>\n<AddHeader when=\"sometimes\"/></Document>", "Invalid when attribute \"sometimes\"\n"},
        {"<Document>\n<AddHeader when=\"pass\"><HeaderName> </HeaderName></AddHeader></Document>",
         "Missing HeaderName for AddHeader\n"},
        {"<Document>\n<DelHeader when=\"pass\"><HeaderName/></DelHeader></Document>",
         "Missing HeaderName for DelHeader\n"},
        {"<Document>\n<AddHeader when=\"pass\"><HeaderName>Subject</HeaderName></AddHeader></Document>",
         "HeaderName 'Subject' must be an extension header (i.e. begin with \"X-\")\n"},
        {"<Document>\n<AddHeader when=\"pass\"><HeaderName>X-a:b</HeaderName></AddHeader></Document>",
         "Invalid HeaderName 'X-a:b': must be composed of printable US-ASCII characters (except for colon)\n"},
        {"<Document><RuleSet>\n<Rule action=\"pass\"><MatchCustom><HeaderName>A\xC3\xA9</HeaderName>"
         "<MatchString>x</MatchString></MatchCustom></Rule></RuleSet></Document>",
         "Invalid HeaderName 'A\xC3\xA9': must be composed of printable US-ASCII characters (except for colon)\n"},
        {"<Document><RuleSet>\n<Rule/></RuleSet></Document>", "Missing action attribute for Rule\n"},
        {"<Document><RuleSet>\n<Rule action=\"Encrypt\"/></RuleSet></Document>",
         "Invalid action attribute \"Encrypt\"\n"},
        {"<Document><RuleSet>\n<Rule action=\"encrypt\" failAction=\"encrypt\"/></RuleSet></Document>",
         "Invalid failAction attribute \"encrypt\"\n"},
        {"<Document><RuleSet>\n<Rule action=\"pass\" logging=\"1\"/></RuleSet></Document>",
         "Invalid logging attribute \"1\"\n"},
        {"<Document><RuleSet><Rule action=\"pass\">\n<Match/></Rule></RuleSet></Document>",
         "Missing field attribute for Match\n"},
        {"<Document><RuleSet><Rule action=\"pass\">\n<Match field=\"cc\"/></Rule></RuleSet></Document>",
         "Invalid field attribute \"cc\"\n"},
        {"<Document><RuleSet><Rule action=\"pass\"><Match field=\"hdrTo\">\n<MatchDirectory type=\"ActiveDirectory\" "
         "test=\"isMemberOf\">G</MatchDirectory></Match></Rule></RuleSet></Document>",
         "MatchDirectory element only valid inside \"envTo\" and \"envFrom\" Match elements\n"},
        {"<Document><RuleSet><Rule action=\"pass\"><Match field=\"envTo\">\n<MatchDirectory "
         "test=\"isMemberOf\">G</MatchDirectory></Match></Rule></RuleSet></Document>",
         "Missing type attribute for MatchDirectory\n"},
        {"<Document><RuleSet><Rule action=\"pass\"><Match field=\"envTo\">\n<MatchDirectory type=\"LDAP\" "
         "test=\"isMemberOf\">G</MatchDirectory></Match></Rule></RuleSet></Document>",
         "Invalid type attribute \"LDAP\"\n"},
        {"<Document><RuleSet><Rule action=\"pass\"><Match field=\"envFrom\">\n<MatchDirectory "
         "type=\"ActiveDirectory\">G</MatchDirectory></Match></Rule></RuleSet></Document>",
         "Missing test attribute for MatchDirectory\n"},
        {"<Document><RuleSet><Rule action=\"pass\"><Match field=\"envFrom\">\n<MatchDirectory type=\"ActiveDirectory\" "
         "test=\"isOwnerOf\">G</MatchDirectory></Match></Rule></RuleSet></Document>",
         "Invalid test attribute \"isOwnerOf\"\n"},
        {"<Document><RuleSet><Rule action=\"pass\"><Match field=\"envFrom\">\n<MatchDirectory type=\"ActiveDirectory\" "
         "test=\"isMemberOf\"> </MatchDirectory></Match></Rule></RuleSet></Document>",
         "Missing Object for MatchDirectory\n"},
        {"<Document><RuleSet><Rule action=\"pass\">\n<MatchCustom><HeaderName/><MatchString>x</MatchString>"
         "</MatchCustom></Rule></RuleSet></Document>",
         "Missing HeaderName for MatchCustom\n"},
    };
    for (const auto& c : cases) {
        const std::string path = Write(c.rules);
        std::string messages;
        // Status 10 stands for a file that was read and parsed but refused by a check; a file that
        // cannot be read or is not well-formed gives 9.
        EXPECT_EQ(Load(path, nullptr, &messages), 10) << c.rules;
        // Compared whole, so a second message after the first fault would fail the case as well.
        EXPECT_EQ(messages, path + ":2: parser error: " + c.message);
        EXPECT_EQ(policy, nullptr);
    }
}

// The policy writes "no rules" as an empty rules file: it loads as an empty rule set, without a
// word, with or without the grammar, and asks nothing of any message.
TEST_F(RulesTest, AnEmptyFileHoldsNoRuleAndSaysNothing)
{
    std::string messages;
    // Kept in a named string because the loop holds a pointer into it; the temporary returned by
    // Dtd() would be gone by then.
    const std::string dtdPath = Dtd();
    for (const char* dtd : {static_cast<const char*>(nullptr), dtdPath.c_str()}) {
        ASSERT_EQ(Load(Write(""), dtd, &messages), 0);
        EXPECT_EQ(messages, "");
        ASSERT_NE(policy, nullptr);
        const char* recipients[] = {"bob@x.test"};
        TgPolicyHandle handle;
        // The same empty text goes through the owning class, whose Apply takes a subject, a sender
        // and a recipient array directly.
        ASSERT_EQ(handle.Load(Write("").c_str(), nullptr), 0);
        int action = -1;
        EXPECT_EQ(handle.Apply("s", "alice@x.test", recipients, 1, &action), 0);
        // Rules out encryption alone and leaves open which other action an empty rule set answers
        // with.
        EXPECT_NE(action, kTgEncrypt);
    }
}

// Separates the two failure codes: 9 when the rules file itself cannot be read as XML, 10 when the
// grammar cannot be used or a check refuses the content.
TEST_F(RulesTest, UnreadableFilesAndGrammar)
{
    std::string messages;
    // Write creates the file without the suffix, so this longer path is sure to be absent.
    const std::string missing = Write("") + ".none";
    // The loader's own line alone: libxml2's messages stay off the terminal.
    EXPECT_EQ(Load(missing, nullptr, &messages), 9);
    EXPECT_EQ(messages, "Couldn't read in config file " + missing + "\n");
    // RuleSet is never closed, so the XML is not well-formed and the status is 9, with the same
    // message as for an absent file.
    const std::string broken = Write("<Document><RuleSet></Document>");
    EXPECT_EQ(Load(broken, nullptr, &messages), 9);
    EXPECT_EQ(messages, "Couldn't read in config file " + broken + "\n");
    // A file of blanks is no document: it holds bytes the policy never writes for "no rules".
    EXPECT_EQ(Load(Write(" \n"), nullptr, &messages), 9);
    // libxml2 reads only well-formed UTF-8, so a pattern that is not UTF-8 never reaches the
    // loader's own check: the file does not load at all.
    EXPECT_EQ(LoadText("<Document><RuleSet><Rule action=\"pass\"><Match field=\"hdrSubject\"><MatchString>a\xFF"
                       "</MatchString></Match></Rule></RuleSet></Document>"),
              9);
    EXPECT_EQ(policy, nullptr);

    const std::string good = (kFixtures / "valid_full.xml").string();
    const std::string noDtd = Write("") + ".dtd";
    // The rules file is valid here; the absent grammar alone fails the load, because validation
    // that was asked for is not skipped.
    EXPECT_EQ(Load(good, noDtd.c_str(), &messages), 10);
    EXPECT_EQ(messages, "Couldn't parse DTD " + noDtd + "\n");
    const std::string invalid = Write("<Document><RuleSet><Rule action=\"maybe\"/></RuleSet></Document>");
    EXPECT_EQ(Load(invalid, Dtd().c_str(), &messages), 10);
    // Searched for instead of compared whole, so other validation output may stand around this
    // line.
    EXPECT_NE(messages.find("Document " + invalid + " doesn't validate against " + Dtd() + "\n"), std::string::npos);
    // Checks the grammar cannot express run with it too.
    EXPECT_EQ(Load(Write("<Document><AddHeader when=\"pass\"><HeaderName>Y-A</HeaderName></AddHeader></Document>"),
                   Dtd().c_str()),
              10);
    EXPECT_EQ(policy, nullptr);
    // Without a grammar the root's name is not checked.
    EXPECT_EQ(LoadText("<Rules><RuleSet><Rule action=\"drop\"/></RuleSet></Rules>"), 0);
    // The rule has no matches, so even a message with nothing in it is dropped. The two 1s are the
    // fail action and the logging used when neither the rule nor the file sets them.
    EXPECT_EQ(Apply({}), (Decision{4, 1, 1}));
}

// Tests the wildcard matcher by itself: the pattern has to cover the whole value, ASCII case is
// ignored, and a backslash makes a following star, question mark or backslash literal.
TEST_F(RulesTest, Patterns)
{
    // The utf8 flag decides what a question mark takes. For "caf?" against "caf" plus the bytes C3
    // A9, it takes both bytes with the flag and the match holds; without it, it takes C3, A9 is
    // left over and the match fails. The cases of 4096 letters guard the running time: a matcher
    // that tried every way to split the value among the stars would not finish in reasonable time.
    const struct {
        const char* pattern;
        std::string value;
        bool utf8;
        bool hits;
    } cases[] = {
        {"*@example.test", "alice@example.test", false, true},
        {"*@example.test", "Bob@EXAMPLE.Test", false, true},
        {"*@example.test", "bob@example.test.evil", false, false},
        {"a?c", "abc", false, true},
        {"a?c", "ac", false, false},
        {"a?c", "abbc", false, false},
        {"a\\*c", "a*c", false, true},
        {"a\\*c", "abc", false, false},
        {"a\\?c", "abc", false, false},
        {"a\\\\c", "a\\c", false, true},
        {"a\\bc", "a\\bc", false, true},
        {"", "", false, true},
        {"", "a", false, false},
        {"*", "", false, true},
        {"**a**", "xxa", false, true},
        {"*a*a*a*a*b", std::string(4096, 'a'), false, false},
        {"*a*a*a*a*b", std::string(4096, 'a') + "b", false, true},
        // Bytes that are not UTF-8 compare as bytes outside the subject.
        {"a\xFF?", "a\xFFz", false, true},
        // The subject's '?' takes a whole sequence, never a lone byte.
        {"caf?", "caf\xC3\xA9", true, true},
        {"caf??", "caf\xC3\xA9", true, false},
        {"caf?", "caf\xC3\xA9", false, false},
        {"*\xE2\x82\xAC", "price \xE2\x82\xAC", true, true},
        {"\xC3\xA9*", "\xC3\x89t\xC3\xA9", true, false},  // case applies to ASCII letters only
        {"[CLEAR] *", "[clear] hello", true, true},
    };
    for (const auto& c : cases) {
        tgrules::Pattern pattern(c.pattern, c.utf8);
        // The value is cut to 40 characters in the failure text because two cases are over 4000
        // long.
        EXPECT_EQ(pattern.Matches(c.value), c.hits) << c.pattern << " / " << c.value.substr(0, 40);
    }
    EXPECT_TRUE(tgrules::IsUtf8("caf\xC3\xA9"));
    EXPECT_TRUE(tgrules::IsUtf8("\xF8\x80\x80\x80\x80"));  // five-byte forms pass the simple test
    // C3 announces a second byte that never comes.
    EXPECT_FALSE(tgrules::IsUtf8("caf\xC3"));
    // A continuation byte with no lead byte before it.
    EXPECT_FALSE(tgrules::IsUtf8("\x80"));
    EXPECT_FALSE(tgrules::IsUtf8("\xFF"));
}

// Runs one message per kind of match against the full fixture and checks action, fail action and
// logging together.
TEST_F(RulesTest, EvaluationOfTheFullFixture)
{
    ASSERT_EQ(Load((kFixtures / "valid_full.xml").string(), Dtd().c_str()), 0);
    // The null entry is counted in the 3 below, so the engine has to step over it and still reach
    // the address after it.
    const char* const to[] = {"x@inside.test", nullptr, "y@OUTSIDE.test"};
    const TgHeaderAddresses fromBoss{"boss@corp.test", to, 3};
    // Differs from fromBoss in the sender alone. The different decisions below show that matching
    // recipients are not enough.
    const TgHeaderAddresses fromClerk{"clerk@corp.test", to, 3};
    const char* const names[] = {"Subject", "x-sensitivity"};
    const char* const values[] = {"private", "Confidential"};
    const TgHeaderTable headers{names, values, 2};
    // Shares the arrays but counts one entry, so x-sensitivity lies beyond its end and the custom
    // header rule must not see it.
    const TgHeaderTable plain{names, values, 1};
    const struct {
        const char* name;
        Message message;
        Decision decision;
    } cases[] = {
        {"nothing matches", {"a@corp.test", {"b@corp.test"}}, {1, 1, 0}},
        {"drop with its own logging", {"SPAM@x.test", {"b@partner.test"}}, {4, 1, 1}},
        {"encrypt takes the file's fail action", {"a@corp.test", {"b@corp.test", "c@Partner.test"}}, {3, 1, 0}},
        {"decrypt by subject", {nullptr, {}, "[Clear] hi"}, {2, 1, 0}},
        {"subject not given", {"a@corp.test", {}}, {1, 1, 0}},
        {"custom header in any case of its name", {nullptr, {}, nullptr, nullptr, &headers}, {3, 1, 0}},
        {"custom header of another name", {nullptr, {}, nullptr, nullptr, &plain}, {1, 1, 0}},
        {"header addresses", {nullptr, {}, nullptr, &fromBoss}, {3, 1, 0}},
        {"header addresses, other sender", {nullptr, {}, nullptr, &fromClerk}, {1, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(Apply(c.message), c.decision) << c.name;
}

// Follows the directory callback: which groups a policy names, when they are asked, with how many
// addresses, and what an answer or an error does to the evaluation.
TEST_F(RulesTest, DirectoryMatches)
{
    ASSERT_EQ(Load((kFixtures / "valid_full.xml").string(), Dtd().c_str()), 0);
    char** groups = nullptr;
    int count = -1;
    ASSERT_EQ(TgPolicyGetDirectoryGroups(policy, &groups, &count), 0);
    // Finance stands in more than one match, as the questions further down show, yet it is listed
    // once.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(groups[0], "Finance");
    EXPECT_STREQ(groups[1], "Legal");
    // The strings and the array that holds them belong to the caller, and each is released with
    // free.
    for (int i = 0; i < count; ++i) free(groups[i]);
    free(groups);

    // Without a callback the directory-only rule stays undecided and does not match.
    EXPECT_EQ(Apply({"a@corp.test", {"b@corp.test"}}).action, 1);

    // Stands in for a directory. Members are written as "group/address", and each question is
    // noted as "group:number of addresses", so a test can check the order of the calls as well as
    // the outcome.
    struct Directory {
        std::vector<std::string> members;
        std::vector<std::string> asked;
        int status = 0;
        static int Ask(const char* const* addresses, int count, const char* group, void* data, int* result)
        {
            // The pointer given at registration comes back unchanged as the last input, which is
            // how a static function reaches this object.
            auto* self = static_cast<Directory*>(data);
            self->asked.push_back(std::string(group) + ":" + std::to_string(count));
            *result = 0;
            for (int i = 0; i < count; ++i)
                for (const std::string& m : self->members) *result |= m == std::string(group) + "/" + addresses[i];
            // Returned apart from the result, so a test can make the call fail whatever the
            // membership says.
            return self->status;
        }
    } directory;
    ASSERT_EQ(TgPolicySetDirectoryCallback(policy, 0, &directory, Directory::Ask), 0);
    // The first 2 is the directory type being refused; the second is the status, the same one
    // other bad arguments get.
    EXPECT_EQ(TgPolicySetDirectoryCallback(policy, 2, &directory, Directory::Ask), 2);

    // envTo: patterns fail for every recipient, then the group is asked with all of them.
    directory.members = {"Finance/c@corp.test"};
    // One member among the recipients is enough: b is not in Finance, c is, and the message is
    // encrypted.
    EXPECT_EQ(Apply({"a@corp.test", {"b@corp.test", "c@corp.test"}}).action, 3);
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"Finance:2"}));
    // envFrom: asked one group after the other while the answer is no.
    directory.asked.clear();
    directory.members = {"Finance/a@corp.test"};
    EXPECT_EQ(Apply({"a@corp.test", {"b@corp.test"}}).action, 1);
    // The first question is about recipient b, who is not in Finance. The other two are about
    // sender a: no for Legal, then yes for Finance, which leaves the action at 1.
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"Finance:1", "Legal:1", "Finance:1"}));
    // A callback's error ends the evaluation with it.
    directory.status = 77;
    TgEnvelope* envelope = nullptr;
    ASSERT_EQ(TgEnvelopeNew(&envelope), 0);
    ASSERT_EQ(TgEnvelopeAddRecipient(envelope, "b@corp.test", nullptr), 0);
    int action = 0;
    // Called directly because the helper expects status 0. The null pointers at the end show that
    // fail action, logging and header operations are optional outputs.
    EXPECT_EQ(TgPolicyApply(policy, envelope, nullptr, nullptr, nullptr, &action, nullptr, nullptr, nullptr), 77);
    TgEnvelopeFree(&envelope);
    EXPECT_EQ(envelope, nullptr);

    // An envTo match gets no for a message without recipients, whatever its directory entries.
    directory.status = 0;
    directory.asked.clear();
    EXPECT_EQ(Apply({"x@corp.test", {}}).action, 1);
    // Both questions are about the sender; the recipient question that came first above is
    // missing.
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"Legal:1", "Finance:1"}));
}

TEST_F(RulesTest, HeaderOperationsOfEachAction)
{
    ASSERT_EQ(Load((kFixtures / "valid_full.xml").string(), Dtd().c_str()), 0);
    // Evaluates a message and flattens the operations to "kind name=value;" in list order, so that
    // order is checked too.
    auto ops = [&](const Message& m) {
        TgHeaderOpList list;
        list.capacity = 1;  // grows as needed
        // The arrays come from malloc because the library takes over their storage: two entries
        // against a capacity of 1 make it grow them.
        list.names = static_cast<char**>(malloc(sizeof(char*)));
        list.values = static_cast<char**>(malloc(sizeof(char*)));
        list.kinds = static_cast<int*>(malloc(sizeof(int)));
        Apply(m, &list);
        std::string out;
        for (int i = 0; i < list.count; ++i)
            out += std::to_string(list.kinds[i]) + " " + list.names[i] + "=" + list.values[i] + ";";
        TgHeaderOpListFree(&list);
        return out;
    };
    // X-Seen also appears in the next two cases, for actions 1 and 2, while the other entry
    // changes with the action.
    EXPECT_EQ(ops({"a@corp.test", {"c@partner.test"}}), "2 X-Encrypted=yes;2 X-Seen=;");
    EXPECT_EQ(ops({"a@corp.test", {"c@corp.test"}}), "2 X-Seen=;4 x-Secret=1;");
    EXPECT_EQ(ops({nullptr, {}, "[clear] x"}), "2 X-Seen=;4 X-Wrapped=;");
    // This sender's message is dropped, and a dropped message gets no header operations.
    EXPECT_EQ(ops({"spam@x.test", {}}), "");

    // A list of fixed arrays (capacity 0) never grows; one that claims more entries than its
    // capacity takes none.
    char* names[4];
    char* values[4];
    int kinds[4];
    // The last two values are count and capacity. Capacity 0 marks arrays the caller owns, which
    // have to be large enough, since the library cannot enlarge them.
    TgHeaderOpList fixed{names, values, kinds, 0, 0};
    Apply({"a@corp.test", {"c@corp.test"}}, &fixed);
    EXPECT_EQ(fixed.count, 2);
    // Releases the entries' strings; the arrays are on the stack and must stay untouched.
    TgHeaderOpListFree(&fixed);
    TgHeaderOpList none;  // fixed, yet without arrays: nothing is written
    Apply({"a@corp.test", {"c@corp.test"}}, &none);
    EXPECT_EQ(none.count, 0);
    // Count 3 exceeds capacity 2. This list must not be passed to TgHeaderOpListFree: its first
    // two entries were released with the fixed list and the third was never set.
    TgHeaderOpList overfull{names, values, kinds, 3, 2};
    Apply({"a@corp.test", {"c@corp.test"}}, &overfull);
    EXPECT_EQ(overfull.count, 3);
}

// Covers the defaults: what is answered when a file has no rules, or a rule that leaves its
// settings out.
TEST_F(RulesTest, SimpleRuleSets)
{
    ASSERT_EQ(Load((kFixtures / "valid_empty_ruleset.xml").string(), Dtd().c_str()), 0);
    EXPECT_EQ(Apply({"a@b.test", {"c@d.test"}}), (Decision{1, 1, 0}));
    ASSERT_EQ(Load((kFixtures / "valid_no_ruleset.xml").string(), Dtd().c_str()), 0);
    // Action and fail action equal those of the empty rule set above; logging differs, as it is
    // settled per file even when no rule matches.
    EXPECT_EQ(Apply({}), (Decision{1, 1, 1}));
    // A rule without matches matches everything; the rules after it are never reached. Encrypt
    // without failAction and without a file default: drop.
    ASSERT_EQ(Load((kFixtures / "valid_catch_all.xml").string(), Dtd().c_str()), 0);
    EXPECT_EQ(Apply({"a@b.test", {}}), (Decision{3, 4, 1}));
    ASSERT_EQ(LoadText("<Document><RuleSet><Rule action=\"decrypt\"><Match field=\"hdrSubject\"><MatchString>"
                       "caf?</MatchString></Match></Rule></RuleSet></Document>"),
              0);
    // The question mark takes both bytes of the last letter, so rule subjects are matched as
    // UTF-8.
    EXPECT_EQ(Apply({nullptr, {}, "caf\xC3\xA9"}), (Decision{2, 1, 1}));
    EXPECT_EQ(Apply({nullptr, {}, "caf\xC3"}).action, 1);  // a subject that is not UTF-8 never hits
    EXPECT_EQ(TgPolicyApply(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
}

// Covers building an envelope: single assignment of pointer and sender, completion of bare names,
// and growth.
TEST_F(RulesTest, Envelopes)
{
    TgEnvelope* envelope = nullptr;
    ASSERT_EQ(TgEnvelopeNew(&envelope), 0);
    // The pointer already holds an envelope. The call is refused instead of overwriting it, which
    // would leak the first one.
    EXPECT_EQ(TgEnvelopeNew(&envelope), 2);
    EXPECT_EQ(envelope->capacity, 10);
    EXPECT_EQ(TgEnvelopeSetSender(envelope, nullptr), 2);
    EXPECT_EQ(TgEnvelopeSetSender(envelope, "a@b.test"), 0);
    // A sender can be set once; the second attempt is refused.
    EXPECT_EQ(TgEnvelopeSetSender(envelope, "c@b.test"), 2);
    EXPECT_EQ(TgEnvelopeAddRecipient(envelope, nullptr, "d.test"), 2);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(TgEnvelopeAddRecipient(envelope, "user", i == 0 ? "d.test" : nullptr), 0);
    // This address has a domain already, so the one given beside it is not appended.
    EXPECT_EQ(TgEnvelopeAddRecipient(envelope, "x@y.test", "d.test"), 0);
    EXPECT_EQ(envelope->count, 12);
    EXPECT_EQ(envelope->capacity, 20);
    EXPECT_STREQ(envelope->recipients[0], "user@d.test");
    EXPECT_STREQ(envelope->recipients[1], "user");
    EXPECT_STREQ(envelope->recipients[11], "x@y.test");
    TgEnvelopeFree(&envelope);
    EXPECT_EQ(envelope, nullptr);
}

// Walks the owning class through its life: calls before a load, a refused second load, release,
// and a load again.
TEST_F(RulesTest, TheOwnerClass)
{
    TgPolicyHandle handle;
    int action = 9;
    // 0x80070057 is the Windows code E_INVALIDARG. Apply reports misuse this way, while the other
    // methods here answer 2.
    EXPECT_EQ(handle.Apply(nullptr, "a@b.test", nullptr, 0, &action), static_cast<int32_t>(0x80070057));
    EXPECT_EQ(handle.SetDirectoryHandler(0, nullptr, nullptr), 2);
    EXPECT_EQ(handle.Release(), 0);
    EXPECT_EQ(handle.Load(nullptr, nullptr), 2);
    ASSERT_EQ(handle.Load((kFixtures / "valid_full.xml").string().c_str(), Dtd().c_str()), 0);
    // A second load without a release keeps the first rule set.
    EXPECT_EQ(handle.Load((kFixtures / "valid_catch_all.xml").string().c_str(), Dtd().c_str()), 2);
    // A policy is loaded now, so it is the null action pointer that is refused.
    EXPECT_EQ(handle.Apply(nullptr, nullptr, nullptr, 0, nullptr), static_cast<int32_t>(0x80070057));
    const char* const recipients[] = {nullptr, "b@partner.test"};
    EXPECT_EQ(handle.Apply("hi", "a@corp.test", recipients, 2, &action), 0);
    EXPECT_EQ(action, 3);
    // A recipient array with count 0 and no sender: no envelope, so no envelope match.
    EXPECT_EQ(handle.Apply("hi", nullptr, recipients + 1, 0, &action), 0);
    EXPECT_EQ(action, 1);
    // No header addresses and no header table reach the rules through the class.
    EXPECT_EQ(handle.Apply("hi", "boss@corp.test", nullptr, 0, &action), 0);
    EXPECT_EQ(action, 1);
    EXPECT_EQ(handle.SetDirectoryHandler(1, nullptr, nullptr), 2);
    char** groups = nullptr;
    int count = 0;
    EXPECT_EQ(handle.GetDirectoryGroups(&groups, nullptr), 2);
    EXPECT_EQ(handle.GetDirectoryGroups(&groups, &count), 0);
    EXPECT_EQ(count, 2);
    for (int i = 0; i < count; ++i) free(groups[i]);
    free(groups);
    EXPECT_EQ(handle.Release(), 0);
    // Works because of the release before it; without that the load would answer 2, as above.
    ASSERT_EQ(handle.Load((kFixtures / "valid_catch_all.xml").string().c_str(), Dtd().c_str()), 0);
    EXPECT_EQ(handle.Apply(nullptr, nullptr, nullptr, 0, &action), 0);
    EXPECT_EQ(action, 3);
}

}  // namespace
