// The open procedure: PDF containers to the manager (and a fresh process after a server fault),
// plain PDFs to the reader the registration displaced, Office 2007 documents to Office.
#include <gtest/gtest.h>

#include "baselib/KrBase.h"
#include "filer_fixture.h"
#include "krfiler2/KrFiler2.h"
#include "krpdffixtures.h"

namespace filertest {
namespace {

using Argv = std::vector<std::u16string>;
using Args = std::vector<std::u16string>;

// Per-user key that holds both PDFOpenCommand, the saved reader's command, and the
// DisableWPXPDFReader switch.
constexpr char16_t kLeafvane[] = u"Software\\Orvanta\\Leafvane";
// A PDF container: its marker line before the header, the protected file embedded.
std::string Container()
{
    krpdf::EmbedOptions options;
    // The marker goes ahead of the %PDF header, so a check that looks only for the header at
    // offset zero would not recognise this file.
    options.prefix = "%Orvanta:1\r\n";
    return krpdf::Embedded(options);
}

// Tests start with filer2Path naming the KrFiler2 built beside them, because the second start
// after a server fault takes its program from that value. The fault test later overwrites it to
// make that start fail.
class OpenTest : public FilerTest {
protected:
    void SetUp() override
    {
        // The base class runs first so that the value below is written to the registry of this
        // test's own root.
        FilerTest::SetUp();
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", Beside("KrFiler2"));
    }
    static std::vector<platform::LaunchRecord> Launches() { return platform::ReadLaunchJournal(); }
};

TEST_F(OpenTest, APlainPdfGoesToTheSavedReaderWithThePathAsOneArgument)
{
    // Spaces, quotes and a literal %1 in the name show whether the path is substituted once and
    // never split again: it has to arrive unchanged as the last argument.
    const std::u16string pdf = MakeFile("my \"plain\" %1 file.pdf", "%PDF-1.4\n%%EOF\n");
    KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", u"\"/opt/reader/bin/reader\" --view \"%1\"");
    EXPECT_EQ(Filer({u"open", pdf}), 0);
    EXPECT_TRUE(RecordedCalls().empty());
    const auto launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].source, u"CreateProcessW");
    // The template splits into three arguments before the path replaces %1, and the quotes around
    // the program and around %1 are not part of them.
    EXPECT_EQ(launches[0].argv, (Argv{u"/opt/reader/bin/reader", u"--view", pdf}));
}

// PDFOpenCommand is not set here, and the .pdf class leads back to KrFiler2. Running that command
// would hand the file to the same program again, so the open has to end in the system's dialog
// instead.
TEST_F(OpenTest, APlainPdfWhoseOnlyCommandIsThisProgramsGetsTheOpenWithDialog)
{
    const std::u16string pdf = MakeFile("plain.pdf", "%PDF-1.4\n%%EOF\n");
    // The default value of .pdf names the class, and the class's shell\open\command holds the
    // command, so both are needed for the lookup to find one.
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"KrPdf");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\KrPdf\\shell\\open\\command", u"",
                                     u"\"/opt/kr/KrFiler2\" open \"%1\"");
    EXPECT_EQ(Filer({u"open", pdf}), 0);
    EXPECT_TRUE(Logged("PDF has no open command."));
    const auto launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].verb, u"openas");
    EXPECT_EQ(launches[0].argv, (Argv{u"rundll32.exe", u"shell32.dll,", u"OpenAs_RunDLL", pdf}));
}

TEST_F(OpenTest, AServerFaultOnAContainerExitsWith2AndStartsTheProgramOnceMoreWithOpenNorepeat)
{
    // The name has spaces and a part that looks like an option, so a relaunch that built its
    // command line without quoting would split it.
    const std::u16string pdf = MakeFile("sealed copy -1.pdf", Container());
    SetOpenLeafvaneResult(RPC_E_SERVERFAULT);
    EXPECT_EQ(Filer({u"open", u"-quiet", pdf}), krfiler2::KRFILER_DOVERB_SERVERFAULT);
    // The flag is left out of the expected call and stays at -1, the value for methods without
    // one.
    EXPECT_EQ(RecordedCalls(), (std::vector<ManagerCall>{{u"OpenLeafvane", Desktop(), pdf}}));
    auto launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].source, u"ShellExecuteExW");
    // The second start uses another verb, which is what limits the retry to one. The -quiet option
    // of the first run is not passed on.
    EXPECT_EQ(launches[0].argv, (Argv{Beside("KrFiler2"), u"open_norepeat", pdf}));

    // The relaunched program takes no second try, and a fault on a protected file starts nothing:
    // both are failures, told.
    platform::ClearLaunchJournal();
    EXPECT_EQ(Filer({u"open_norepeat", pdf}), krfiler2::KRFILER_FAILED);
    EXPECT_EQ(Filer({u"open", MakeFile("sealed.wpx")}), krfiler2::KRFILER_FAILED);
    EXPECT_TRUE(Launches().empty());
    // Nothing resets the record within this test, so the three calls are the first open, the
    // open_norepeat and the .wpx file.
    EXPECT_EQ(RecordedCalls().size(), 3u);
    // One box for each of the two failures just above. The first run, which handed the file to a
    // new process, showed none.
    EXPECT_EQ(boxes.size(), 2u);

    // Without filer2Path, or with one that names no program, no new process opens the file: told,
    // and a failure.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    // Each value replaces the one from SetUp. The boxes are cleared per round so that the count
    // below belongs to one run.
    for (const char16_t* program : {u"", u"/opt/no such folder/KrFiler2"}) {
        boxes.clear();
        KrBase::SetMachineRegistryString(u"Software\\Orvanta", u"filer2Path", program);
        EXPECT_EQ(Filer({u"open", pdf}), krfiler2::KRFILER_FAILED);
        ASSERT_EQ(boxes.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the box must begin with the path, and the rest of its text is left open.
        EXPECT_EQ(boxes[0].text.rfind(u"'" + pdf + u"' could not be opened", 0), 0u);
    }
    EXPECT_TRUE(Logged("Couldn't locate krfiler2 to rerun"));
    EXPECT_TRUE(Logged("KrFiler2 could not be started again"));
}

// The file is the same kind of container that goes to the manager elsewhere. With the switch at 1
// it is treated like a plain PDF, so no manager call is recorded and the saved command runs.
TEST_F(OpenTest, WithTheContainerReaderSwitchedOffAContainerGoesToTheSavedReader)
{
    const std::u16string pdf = MakeFile("sealed.pdf", Container());
    KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", u"/opt/reader/reader %1");
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFReader", 1);
    EXPECT_EQ(Filer({u"open", pdf}), 0);
    EXPECT_TRUE(RecordedCalls().empty());
    const auto launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].argv, (Argv{u"/opt/reader/reader", pdf}));
}

TEST_F(OpenTest, AnOffice2007DocumentThatIsNotProtectedOpensWithItsDefaultVerb)
{
    // The upper-case extension has to find the .xlsx class registered in lower case. The content
    // begins with the zip signature of an ordinary Office 2007 file; an encrypted one is a
    // compound file instead.
    const std::u16string doc = MakeFile("Budget.XLSX", "PK\x03\x04 not a compound file");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.xlsx", u"", u"Excel.Sheet.12");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Excel.Sheet.12\\shell\\open\\command", u"",
                                     u"/opt/office/excel \"%1\"");
    EXPECT_EQ(Filer({u"open", doc}), 0);
    EXPECT_TRUE(RecordedCalls().empty());
    EXPECT_TRUE(boxes.empty());
    const auto launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].argv, (Argv{u"/opt/office/excel", doc}));
}

// A document whose application does not start or does not open it: the box says so and the
// status is a failure, whichever route the open took.
TEST_F(OpenTest, AnApplicationThatDoesNotOpenTheDocumentIsTold)
{
    const std::u16string plain = MakeFile("plain.pdf", "%PDF-1.4 plain");
    const std::u16string sheet = MakeFile("Budget.xlsx", "PK\x03\x04 not a compound file");
    const std::u16string container = MakeFile("sealed.pdf", Container());
    const std::u16string wpx = MakeFile("sealed.wpx");
    KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", u"\"/opt/no such reader/reader\" \"%1\"");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\.xlsx", u"", u"Excel.Sheet.12");
    KrBase::SetMachineRegistryString(u"Software\\Classes\\Excel.Sheet.12\\shell\\open\\command", u"",
                                     u"\"/opt/no such office/excel\" \"%1\"");
    // One open that must fail: what the program is given, what the manager would answer, and the
    // exit code and number of manager calls expected. With noReader the saved command is emptied
    // and .pdf is registered to KrFiler2 itself.
    struct Case {
        Args args;
        HRESULT openLeafvane;  // the manager's answer
        int status;
        size_t calls;
        bool noReader = false;
    };
    const Case cases[] = {
        {{u"open", plain}, S_OK, krfiler2::KRFILER_FAILED, 0},
        {{u"open", sheet}, S_OK, krfiler2::KRFILER_FAILED, 0},
        // No reader saved and the .pdf command is this program's: the system's Open With, which no
        // program here offers.
        {{u"open", plain}, S_OK, krfiler2::KRFILER_FAILED, 0, true},
        {{plain}, S_OK, krfiler2::KRFILER_FAILED, 0, true},
        {{u"open_norepeat", container}, RPC_E_SERVERFAULT, krfiler2::KRFILER_FAILED, 1},
        {{u"open", wpx}, RPC_E_SERVERFAULT, krfiler2::KRFILER_FAILED, 1},
        // The manager told it itself (the editing host's box): no second box.
        {{u"open", wpx}, E_FAIL, krfiler2::KRFILER_FAILED, 1},
    };
    // Nothing journaled: the programs really are looked for, and are not there.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    for (const Case& c : cases) {
        // The path is the last argument in every case. In the case without a verb it is also the
        // first, so the trace line below shows it twice.
        const std::u16string& path = c.args.back();
        SCOPED_TRACE(KrBase::UTF8StringFromW(c.args[0] + u" " + path) + " " + std::to_string(c.openLeafvane));
        // This must come before the answer is set, since it puts OpenLeafvane back to S_OK as well
        // as emptying the record.
        Reset();
        boxes.clear();
        SetOpenLeafvaneResult(c.openLeafvane);
        // Written anew in every round, because a noReader case empties the command and the cases
        // after it need the missing reader back.
        KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand",
                                      c.noReader ? u"" : u"\"/opt/no such reader/reader\" \"%1\"");
        // These entries stay for the later cases, which open a container or a .wpx file and have a
        // saved command again.
        if (c.noReader) {
            KrBase::SetMachineRegistryString(u"Software\\Classes\\.pdf", u"", u"KrPdf");
            KrBase::SetMachineRegistryString(u"Software\\Classes\\KrPdf\\shell\\open\\command", u"",
                                             u"\"/opt/kr/KrFiler2\" open \"%1\"");
        }
        EXPECT_EQ(Filer(c.args), c.status);
        EXPECT_EQ(RecordedCalls().size(), c.calls);
        // Only the last case answers E_FAIL. It still has to return the failure status checked
        // above, but without a box of its own.
        if (c.openLeafvane == E_FAIL) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        // Stops the test here when there is no box, since the checks below read boxes[0].
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, u"Orvanta Leafvane");
        // The Open With wording belongs to the noReader cases alone; a server fault that is not
        // retried gets the same text as an application that did not start.
        EXPECT_EQ(boxes[0].text,
                  c.noReader
                      ? u"'" + path +
                            u"' could not be opened: it is not protected, and no program here opens files of its "
                            u"type (the system's Open With could not be started).  Install a program for this "
                            u"type of file and try again."
                      : u"'" + path +
                            u"' could not be opened: its application did not start or did not open it.  Make "
                            u"sure the application for this type of file is installed and try again.");
        EXPECT_EQ(boxes[0].icon, u"error");
    }
}

}  // namespace
}  // namespace filertest
