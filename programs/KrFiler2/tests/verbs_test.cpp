// The command line and the verb dispatch: which manager method each command line reaches, with
// which window and path, and what the program does itself (usage, Office 2007 documents).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "baselib/KrBase.h"
#include "filer_fixture.h"
#include "krfiler2/KrFiler2.h"
#include "platform/core_testaccount.h"
#include "platform/kernel_testing.h"
#include "platform/registry.h"

namespace filertest {
namespace {

using Args = std::vector<std::u16string>;
using Calls = std::vector<ManagerCall>;

constexpr char16_t kUsageText[] =
    u"Usage:\tKrFiler2.exe <command> [options] filename [filename]\nCommands:\n\tusage\n\topen\n\tencrypttoself\n\t"
    u"encrypt\n\tdecrypt\n\tregister\nEach file named is done in turn.\nExit status (the worst of the files'): 0 "
    u"done, 1 failed, 2 to be opened again by a new process, 3 cancelled, 4 protected but the clear file remains, 5 "
    u"protected but no e-mail made, 6 not done here (Office documents are changed inside Word, Excel and "
    u"PowerPoint)";
constexpr char16_t kInformationIcon[] = u"information";
constexpr char16_t kWarningIcon[] = u"warning";
constexpr char16_t kErrorIcon[] = u"error";

class VerbTest : public FilerTest {};

TEST_F(VerbTest, EachCommandLineReachesItsCallWithTheDesktopAndEachPathInTurn)
{
    const std::u16string p = MakeFile("report.txt");
    const std::u16string q = MakeFile("other.txt");
    const std::u16string wpx = MakeFile("sealed.wpx");
    const LONGLONG d = Desktop();
    ASSERT_NE(d, 0);
    struct Case {
        Args args;
        Calls calls;
        int status = 0;
    };
    const std::vector<Case> cases = {
        {{u"encrypttoself", p}, {{u"CreateLeafvane", d, p}}},
        {{u"encrypt", p}, {{u"CreateLeafvaneAndShare", d, p, 0}}},
        {{u"encryptandemail", p}, {{u"CreateLeafvaneAndShare", d, p, 1}}},
        {{u"open", wpx}, {{u"OpenLeafvane", d, wpx}}},
        {{u"open_norepeat", wpx}, {{u"OpenLeafvane", d, wpx}}},
        {{u"decrypt", wpx}, {{u"ExtractLeafvane", d, wpx, 1}}},
        {{u"removeencryption", wpx}, {{u"ExtractLeafvane", d, wpx, 0}}},
        {{u"modifyleafvane", wpx}, {{u"ModifyLeafvane", d, wpx}}},
        {{u"viewaccesslist", wpx}, {{u"ViewAccessList", d, wpx}}},
        {{u"help", p}, {{u"ShowHelp", d, p}}},
        {{u"encryptofficedocument", p}, {{u"EncryptOfficeDocument", d, p}}},
        {{u"encryptofficedocumentandshare", p}, {{u"EncryptOfficeDocumentAndShare", d, p}}},
        {{u"decryptofficedocument", p}, {{u"RemoveOfficeDocumentEncryption", d, p}}},
        {{u"modifyofficedocument", p}, {{u"ModifyOfficeDocumentEncryption", d, p}}},
        // Each path in turn, a repeated one once; options are never paths.
        {{u"encrypt", p, q}, {{u"CreateLeafvaneAndShare", d, p, 0}, {u"CreateLeafvaneAndShare", d, q, 0}}},
        {{u"removeencryption", wpx, q, wpx}, {{u"ExtractLeafvane", d, wpx, 0}, {u"ExtractLeafvane", d, q, 0}}},
        {{u"decryptofficedocument", p, q},
         {{u"RemoveOfficeDocumentEncryption", d, p}, {u"RemoveOfficeDocumentEncryption", d, q}}},
        {{u"encrypt", p, p}, {{u"CreateLeafvaneAndShare", d, p, 0}}},
        {{u"encrypt", u"-x", p}, {{u"CreateLeafvaneAndShare", d, p, 0}}},
        {{u"encrypt", u" " + p + u"\t"}, {{u"CreateLeafvaneAndShare", d, p, 0}}},
        // A readable file without a verb is opened.
        {{wpx}, {{u"OpenLeafvane", d, wpx}}},
        {{u"quit"}, {}},
        {{u"register"}, {}},
    };
    for (const Case& c : cases) {
        Reset();
        boxes.clear();
        EXPECT_EQ(Filer(c.args), c.status) << KrBase::UTF8StringFromW(c.args[0]);
        EXPECT_EQ(RecordedCalls(), c.calls) << KrBase::UTF8StringFromW(c.args[0]);
        EXPECT_TRUE(boxes.empty()) << KrBase::UTF8StringFromW(c.args[0]);
    }
}

TEST_F(VerbTest, WithoutAKnownVerbOrWithTwoBarePathsTheUsageShows)
{
    const std::u16string p = MakeFile("report.txt");
    const std::u16string q = MakeFile("other.txt");
    // Asked for, the usage is what was asked; in place of a missing or unknown verb it is a failure
    // that says which above the usage.
    for (const Args& args : {Args{}, Args{u"Open", p}, Args{u"usage"}, Args{p, q}, Args{u"nosuchverb"}, Args{u"-x"},
                             Args{MakeFile("gone.txt") + u".missing"}, Args{u"removencryption", p}}) {
        boxes.clear();
        const bool asked = !args.empty() && args[0] == u"usage";
        EXPECT_EQ(Filer(args), asked ? 0 : krfiler2::KRFILER_FAILED);
        ASSERT_EQ(boxes.size(), 1u) << (args.empty() ? "" : KrBase::UTF8StringFromW(args[0]));
        EXPECT_EQ(boxes[0].caption, u"Orvanta Leafvane");
        const std::u16string said = args.empty() ? u"No command was given.\n\n"
                                    : asked      ? u""
                                                 : u"'" + args[0] + u"' is not a command of KrFiler2.\n\n";
        EXPECT_EQ(boxes[0].text, said + kUsageText);
        EXPECT_EQ(boxes[0].icon, asked ? kInformationIcon : kErrorIcon);
    }
    EXPECT_TRUE(RecordedCalls().empty());
}

TEST_F(VerbTest, CommandLinesSplitTrimmedWithOptionsApartAndEachPathOnce)
{
    const krfiler2::CommandLine none = krfiler2::ParseCommandLine(u"KrFiler2");
    EXPECT_TRUE(none.verb.empty());
    EXPECT_TRUE(none.paths.empty());
    const krfiler2::CommandLine line =
        krfiler2::ParseCommandLine(u"KrFiler2 \" encrypt\" \"/a b/c.txt \" -x /d -x \"/a b/c.txt\" /D -y");
    EXPECT_EQ(line.verb, u"encrypt");
    EXPECT_EQ(line.paths, (std::vector<std::u16string>{u"/a b/c.txt", u"/d", u"/D"}));
    EXPECT_EQ(line.options, (std::set<std::u16string>{u"-x", u"-y"}));
}

// Each verb's outcome as the manager answers it: done, a failure the user was told, a cancel.
TEST_F(VerbTest, TheExitStatusIsTheCommandsOutcome)
{
    const std::u16string p = MakeFile("report.txt");
    const std::u16string wpx = MakeFile("sealed.wpx");
    const std::vector<Args> verbs = {
        {u"encrypttoself", p},
        {u"encrypt", p},
        {u"encryptandemail", p},
        {u"open", wpx},
        {u"decrypt", wpx},
        {u"removeencryption", wpx},
        {u"modifyleafvane", wpx},
        {u"viewaccesslist", wpx},
        {u"help", p},
        {wpx},
    };
    struct Outcome {
        HRESULT answer;
        int status;
    };
    const std::vector<Outcome> outcomes = {
        {S_OK, 0},
        {S_FALSE, 0},
        {E_FAIL, krfiler2::KRFILER_FAILED},
        {E_INVALIDARG, krfiler2::KRFILER_FAILED},
        {KR_E_COMMAND_CANCELLED, krfiler2::KRFILER_CANCELLED},
        {KR_S_CLEAR_FILE_REMAINS, krfiler2::KRFILER_CLEAR_FILE_REMAINS},
        {KR_S_EMAIL_NOT_MADE, krfiler2::KRFILER_EMAIL_NOT_MADE},
    };
    for (const Args& args : verbs) {
        for (const Outcome& o : outcomes) {
            Reset();
            SetCommandResult(o.answer);
            SetOpenLeafvaneResult(o.answer);
            EXPECT_EQ(Filer(args), o.status) << KrBase::UTF8StringFromW(args[0]) << " " << std::hex << o.answer;
            EXPECT_EQ(RecordedCalls().size(), 1u) << KrBase::UTF8StringFromW(args[0]);
        }
    }
    // The three statuses differ from each other and from the server fault's.
    EXPECT_NE(krfiler2::KRFILER_FAILED, krfiler2::KRFILER_CANCELLED);
    EXPECT_NE(krfiler2::KRFILER_FAILED, krfiler2::KRFILER_DOVERB_SERVERFAULT);
    EXPECT_NE(krfiler2::KRFILER_CANCELLED, krfiler2::KRFILER_DOVERB_SERVERFAULT);
}

// Several files named (a shell's pattern): each is done in turn with its own outcome, a missing one
// told and passed over, and the status is the worst of theirs; the files not done are named with
// their outcomes, all in one line.
TEST_F(VerbTest, SeveralFilesAreEachDoneAndTheStatusIsTheWorstOfTheirs)
{
    const std::u16string a = MakeFile("a.txt"), b = MakeFile("b.txt"), c = MakeFile("c.txt");
    const std::u16string gone = a + u".gone";
    struct Case {
        HRESULT b, c;
        int status;
        const char* told;  // the line naming the files not done; empty: none
    } cases[] = {
        {S_OK, S_OK, 0, ""},
        {KR_S_EMAIL_NOT_MADE, S_OK, krfiler2::KRFILER_EMAIL_NOT_MADE,
         "2 of 3 files done; not done: '%b' (protected, but no e-mail made)."},
        {KR_S_CLEAR_FILE_REMAINS, KR_S_EMAIL_NOT_MADE, krfiler2::KRFILER_CLEAR_FILE_REMAINS,
         "1 of 3 files done; not done: '%b' (protected, but the clear file remains), '%c' (protected, but no e-mail "
         "made)."},
        {KR_E_COMMAND_CANCELLED, KR_S_CLEAR_FILE_REMAINS, krfiler2::KRFILER_CANCELLED,
         "1 of 3 files done; not done: '%b' (cancelled), '%c' (protected, but the clear file remains)."},
        {E_FAIL, KR_E_COMMAND_CANCELLED, krfiler2::KRFILER_FAILED,
         "1 of 3 files done; not done: '%b' (failed), '%c' (cancelled)."},
        {KR_E_COMMAND_CANCELLED, E_FAIL, krfiler2::KRFILER_FAILED,
         "1 of 3 files done; not done: '%b' (cancelled), '%c' (failed)."},
    };
    auto named = [&](std::string text) {
        KrBase::ReplaceAllA(text, "%b", KrBase::UTF8StringFromW(b));
        KrBase::ReplaceAllA(text, "%c", KrBase::UTF8StringFromW(c));
        return text;
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.b) + " " + std::to_string(row.c));
        Reset();
        boxes.clear();
        SetCommandResultFor(b, row.b);
        SetCommandResultFor(c, row.c);
        EXPECT_EQ(Filer({u"encryptandemail", a, b, c}), row.status);
        EXPECT_EQ(RecordedCalls(), (Calls{{u"CreateLeafvaneAndShare", Desktop(), a, 1},
                                          {u"CreateLeafvaneAndShare", Desktop(), b, 1},
                                          {u"CreateLeafvaneAndShare", Desktop(), c, 1}}));
        EXPECT_TRUE(boxes.empty());
        if (*row.told) {
            EXPECT_TRUE(Logged("encryptandemail: " + named(row.told)));
        }
    }
    // A missing file among them is told and passed over; the others are done.
    Reset();
    boxes.clear();
    EXPECT_EQ(Filer({u"encrypttoself", a, gone, c}), krfiler2::KRFILER_FAILED);
    EXPECT_EQ(RecordedCalls(), (Calls{{u"CreateLeafvane", Desktop(), a}, {u"CreateLeafvane", Desktop(), c}}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind(u"'" + gone + u"' does not exist.", 0), 0u);
    EXPECT_TRUE(
        Logged("encrypttoself: 2 of 3 files done; not done: '" + KrBase::UTF8StringFromW(gone) + "' (failed)."));
}

TEST_F(VerbTest, EncryptWithoutAPathRegistersFirstThenStopsWithTheEmptySourcePath)
{
    EXPECT_EQ(Filer({u"encrypt"}), krfiler2::KRFILER_FAILED);
    EXPECT_TRUE(RecordedCalls().empty());
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Logged("Empty sourcepath."));
    // The non-forced registration ran before the stop.
    EXPECT_TRUE(Logged("Either we are not registered or we are force to do re-register"));
    EXPECT_EQ(KrBase::GetUserRegistryString(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pdf",
                                            u"Progid", 64),
              u"wpxpdf");
}

TEST_F(VerbTest, OfficeVerbsSkipTheRegistrationAndOpenOffice07NeedsOffice12)
{
    const std::u16string doc = MakeFile("letter.docx");
    EXPECT_EQ(Filer({u"encryptofficedocument", doc}), 0);
    EXPECT_FALSE(Logged("Either we are not registered"));

    // Word's CurVer missing: the version is 0 and the box tells that Office 2007 is needed.
    EXPECT_EQ(Filer({u"openoffice07", doc}), krfiler2::KRFILER_FAILED);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"Office 2007 Required");
    EXPECT_EQ(boxes[0].text.rfind(u"Office 2007 is required in order to decrypt this file.", 0), 0u);
    EXPECT_EQ(boxes[0].icon, kWarningIcon);
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());

    // Word 12 opens it with the default verb.
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Classes\\Word.Application\\CurVer", u"", u"Word.Application.12");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.docx", u"", u"Word.Document.12");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Word.Document.12\\shell\\open\\command", u"",
                                     u"/opt/office/word \"%1\"");
    EXPECT_EQ(Filer({u"openoffice07", doc}), 0);
    EXPECT_EQ(boxes.size(), 1u);
    const auto journal = platform::ReadLaunchJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].argv, (std::vector<std::u16string>{u"/opt/office/word", doc}));
    EXPECT_TRUE(RecordedCalls().size() == 1 && RecordedCalls()[0].method == u"EncryptOfficeDocument");

    // The document server's answer that it changed nothing has its own status.
    SetCommandResult(KR_E_NOT_DONE_HERE);
    EXPECT_EQ(Filer({u"modifyofficedocument", doc}), krfiler2::KRFILER_NOT_DONE_HERE);
}

// Every file verb given a path that does not exist (or is a link that leads nowhere), a folder, or
// no path at all: the box names which it is, no manager command runs, nothing is launched, and the
// status is a failure. The help only names its path (it opens whatever the path is), so only a
// missing one stops it.
TEST_F(VerbTest, AMissingPathAFolderOrNoPathIsNamedAndFails)
{
    const std::u16string folder = KrBase::WStringFromUTF8((root().path() / "docs" / "a folder.wpx").string());
    std::filesystem::create_directories(KrBase::UTF8StringFromW(folder));
    const std::u16string docs = KrBase::WStringFromUTF8((root().path() / "docs").string());
    const std::u16string gone = docs + u"/gone.wpx";
    const std::u16string notThere = docs + u"/no folder/gone.txt";
    const std::u16string dangling = docs + u"/dangling.wpx";
    std::filesystem::create_symlink("gone.wpx", KrBase::UTF8StringFromW(dangling));
    const std::u16string prefix = u"No file was given to the command '";
    const std::vector<std::u16string> verbs = {u"encrypttoself",
                                               u"encrypt",
                                               u"encryptandemail",
                                               u"open",
                                               u"open_norepeat",
                                               u"decrypt",
                                               u"removeencryption",
                                               u"modifyleafvane",
                                               u"viewaccesslist",
                                               u"openoffice07",
                                               u"encryptofficedocument",
                                               u"encryptofficedocumentandshare",
                                               u"decryptofficedocument",
                                               u"modifyofficedocument",
                                               u"help"};
    struct Case {
        Args args;
        std::u16string text;  // empty: the verb runs
    };
    std::vector<Case> cases;
    for (const std::u16string& verb : verbs) {
        const bool named = verb == u"help";
        const std::u16string missing = u"'" + gone +
                                       u"' does not exist.  Check the name and the folder of the file "
                                       u"and try again.";
        cases.push_back({{verb, gone}, named ? u"" : missing});
        cases.push_back({{verb, dangling},
                         named ? u""
                               : u"'" + dangling +
                                     u"' is a link to a file that does not exist, so nothing was read or written "
                                     u"through it.  Check where the link leads and try again."});
        cases.push_back(
            {{verb, folder}, named ? u"" : u"'" + folder + u"' is a folder.  Choose a file in it and try again."});
        cases.push_back({{verb}, prefix + verb + u"'.\n\n" + kUsageText});
        cases.push_back({{verb, u"-x"}, prefix + verb + u"'.\n\n" + kUsageText});
    }
    // Whatever route the open takes by the extension, and a missing folder on the way.
    for (const char16_t* name : {u"/gone.pdf", u"/gone.docx", u"/gone.xlsx", u"/gone"})
        cases.push_back(
            {{u"open", docs + name},
             u"'" + docs + name + u"' does not exist.  Check the name and the folder of the file and try again."});
    cases.push_back({{u"decrypt", notThere},
                     u"'" + notThere + u"' does not exist.  Check the name and the folder of the file and try again."});
    cases.push_back({{u"encrypt", docs}, u"'" + docs + u"' is a folder.  Choose a file in it and try again."});
    // A name whose bytes were not text (the program is given them as U+FFFD): told as what it is,
    // not as missing.
    for (const char16_t* verb : {u"encrypttoself", u"decrypt", u"removeencryption"}) {
        cases.push_back({{verb, docs + u"/caf\uFFFD.txt"},
                         u"'" + docs +
                             u"/caf\uFFFD.txt' cannot be worked on: its name is not UTF-8 text (\uFFFD stands for "
                             u"the bytes that are not), and this program names files only by text.  Rename the file "
                             u"and try again."});
    }
    for (const Case& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += KrBase::UTF8StringFromW(a) + " ";
        SCOPED_TRACE(what);
        Reset();
        boxes.clear();
        platform::ClearLaunchJournal();
        if (c.text.empty()) {
            EXPECT_EQ(Filer(c.args), 0);
            EXPECT_EQ(RecordedCalls(), (Calls{{u"ShowHelp", Desktop(), c.args[1]}}));
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        EXPECT_EQ(Filer(c.args), krfiler2::KRFILER_FAILED);
        EXPECT_TRUE(RecordedCalls().empty());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, u"Orvanta Leafvane");
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].icon, kErrorIcon);
        EXPECT_TRUE(platform::ReadLaunchJournal().empty());
    }
}

// The platform's records folder of temporaries a link, or another account's: no command of the
// document server runs, as its clear temporaries could not be made or swept; the box gives the
// platform's reason, which the log holds too. What reaches no command (the registrations, the
// quit) still runs. The user's own folder with another mode is put right, and the command runs.
TEST_F(VerbTest, WhereTemporariesAreRefusedNoCommandRunsAndThePersonIsToldWhy)
{
    const std::u16string p = MakeFile("report.txt");
    const std::u16string wpx = MakeFile("sealed.wpx");
    std::filesystem::path state;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::State, &state), ERROR_SUCCESS);
    const std::filesystem::path records = state / "temporaries", elsewhere = root().path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::vector<Args> commands = {
        {u"encrypttoself", p},
        {u"encrypt", p},
        {u"encryptandemail", p},
        {u"open", wpx},
        {u"open_norepeat", wpx},
        {u"decrypt", wpx},
        {u"removeencryption", wpx},
        {u"modifyleafvane", wpx},
        {u"viewaccesslist", wpx},
        {u"help", p},
        {wpx},
        {u"openoffice07", p},
        {u"encryptofficedocument", p},
        {u"decryptofficedocument", p},
    };
    for (const auto& row : platform::testing::RefusedRecordFolders(records.string(), elsewhere.string())) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(records);
        ASSERT_TRUE(row.make());
        const std::string reason = "Temporaries are refused: the records folder " + records.string() + " " + row.why;
        for (const Args& args : commands) {
            SCOPED_TRACE(KrBase::UTF8StringFromW(args[0]));
            Reset();
            boxes.clear();
            EXPECT_EQ(Filer(args), krfiler2::KRFILER_FAILED);
            EXPECT_TRUE(RecordedCalls().empty());
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].caption, u"Orvanta Leafvane");
            EXPECT_EQ(boxes[0].text, KrBase::WStringFromUTF8(reason) +
                                         u"\n\nNo command was run: it could leave clear content where no later start "
                                         u"removes it.  Make that folder a private folder of your own, not a link, "
                                         u"and try again.");
            EXPECT_EQ(boxes[0].icon, kErrorIcon);
        }
        EXPECT_TRUE(Logged(reason));
        EXPECT_TRUE(Logged("No command is run: " + reason));
        for (const Args& args : {Args{u"register"}, Args{u"quit"}}) {
            boxes.clear();
            EXPECT_EQ(Filer(args), 0);
            EXPECT_TRUE(boxes.empty());
        }
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }

    std::filesystem::remove_all(records);
    std::filesystem::create_directory(records);
    std::filesystem::permissions(records, std::filesystem::perms(0750));
    Reset();
    boxes.clear();
    EXPECT_EQ(Filer({u"decrypt", wpx}), 0);
    EXPECT_EQ(RecordedCalls(), (Calls{{u"ExtractLeafvane", Desktop(), wpx, 1}}));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(std::filesystem::status(records).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(Logged("put back to 0700"));
}

// Where there is no folder for the platform's state (a container's arbitrary user id with no home,
// or a home it cannot write), no verb runs: the person reads why on the standard error (no box can
// be shown without the platform's folders), the program fails and ends cleanly under the
// sanitizers.
TEST(FilerStart, WithNoFolderForThePlatformsStateNoVerbRunsAndThePersonReadsWhy)
{
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "KrFiler2").string();
    const uid_t uid = platform::testing::UnknownUserId();
    for (const auto& setup : platform::testing::FolderlessStarts(uid)) {
        for (const std::vector<std::string>& verb :
             {std::vector<std::string>{"encrypttoself", "/etc/hostname"}, {"quit"}}) {
            SCOPED_TRACE(std::string(setup.what) + ", " + verb[0]);
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), verb.begin(), verb.end());
            const auto ended = platform::testing::RunAs(uid, argv, setup.environment);
            if (!ended.skipped.empty()) GTEST_SKIP() << ended.skipped;
            EXPECT_EQ(platform::testing::SanitizerReport(ended.errors), "");
            EXPECT_EQ(ended.status, krfiler2::KRFILER_FAILED);
            EXPECT_EQ(ended.output, "");
            EXPECT_EQ(ended.errors.rfind("Orvanta Leafvane: " + setup.reason, 0), 0u) << ended.errors;
            EXPECT_NE(ended.errors.find("\n\nNo command was run: the program keeps its settings, keys, logs and "
                                        "temporary files in these folders."),
                      std::string::npos)
                << ended.errors;
        }
    }
}

}  // namespace
}  // namespace filertest
