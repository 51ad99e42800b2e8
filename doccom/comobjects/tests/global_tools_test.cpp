// The global tools of the document server: every message box as the user sees it, the save-as
// dialog, the free-path and output-path rules and the e-mail history.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "platform/core_testroot_gtest.h"
#include "platform/msxml.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrServerFault.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

// The registry key under which the tests set the writer switch and the e-mail history, for the
// machine and for the user.
const std::u16string kLeafvane = u"Software\\Orvanta\\Leafvane";

class GlobalToolsTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        // A box or dialog that a test did not expect fails it with a description.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        platform::ui::SetDriver(driver_);
        // The records of file dialogs are kept outside the fixture, so those of an earlier test
        // are dropped here.
        platform::ui::ClearFileDialogRecords();
    }
    void TearDown() override
    {
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }

    // What a message box showed, and the button that answered it.
    struct Shown {
        std::u16string text, caption, icon;
        std::vector<int> buttons;
    };
    // Answers the next message box with `press` and records what it showed.
    void AnswerBox(int press, Shown& shown)
    {
        driver_->Queue(Match::MessageBox(), [&shown, press](const WindowView& v) {
            shown.caption = v.caption;
            if (const auto* text = v.Control(static_cast<int>(MESSAGEBOX_TEXT_ID))) shown.text = text->text;
            if (const auto* icon = v.Control(MESSAGEBOX_ICON_ID)) shown.icon = icon->icon;
            // The button ids are kept in the order of the controls, so the comparisons check the
            // order as well as the set.
            for (const auto& c : v.controls) {
                if (c.kind == "button" || c.kind == "default button") shown.buttons.push_back(c.id);
            }
            // Comes last, since pressing the button ends the box that is being read.
            platform::ui::PressId(v.hwnd, press);
        });
    }

    // Turns a name relative to the test's root folder into the full UTF-16 path that the tools
    // take.
    std::u16string Path(const std::string& relative) const
    {
        return KrBase::WStringFromUTF8((fs::path(root().path()) / relative).string());
    }
    // Makes the missing folders too, so a test can name a file such as "docs/report.doc" directly.
    void Touch(const std::string& relative) const
    {
        fs::path p = fs::path(root().path()) / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }

    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(GlobalToolsTest, EveryMessageBoxShowsItsTextTitleIconAndButtons)
{
    struct Case {
        const char* name;
        // Functions that need only the window are stored as they are; those with a further
        // argument are wrapped in a lambda that supplies it.
        std::function<void(HWND)> show;
        std::u16string text, title, icon;
    };
    const std::u16string path = u"/home/ann/report %s.doc";  // a "%s" in the value stays as it is
    // A file that is there (one that is not is told gone, not unopenable).
    Touch("report %s.doc");
    // The file's name also contains "%s", so this path checks too that a value is not taken for a
    // format.
    const std::u16string there = Path("report %s.doc");
    const Case cases[] = {
        {"general", GlobalTools::ShowGeneralError, u"An error has occurred.  Please try again later.", u"General Error",
         u"error"},
        {"unexpected", GlobalTools::ShowUnexpectedError, u"An unexpected error has occurred.  Please try again later.",
         u"Unexpected Error", u"error"},
        {"header", GlobalTools::ShowInvalidDocumentHeaderError,
         u"The encryption header for this document is invalid.  The document cannot be decrypted.",
         u"Invalid Document Header", u"error"},
        {"network", GlobalTools::ShowNetworkRequiredWarning,
         u"You must be online to complete this operation.  Please check your internet connection and try again.",
         u"Network Required to Proceed", u"warning"},
        {"unreachable", GlobalTools::ShowUnreachableServerWarning,
         u"The Key Server for your email identity cannot be reached.  Please check your internet connection and try "
         u"again.  \n\rIf the problem persists, contact your System Administrator.",
         u"Unreachable Server Error", u"warning"},
        {"untrusted", GlobalTools::ShowUntrustedKeyServerWarning,
         u"In order to download keys for this email identity, you need to install the root certificate for your key "
         u"server's CA on this machine.  Please contact your Administrator if you need assistance.",
         u"Untrusted Key Server", u"warning"},
        {"no policy", GlobalTools::ShowPolicyNotAvailableError,
         u"The policy file from you local security district cannot be downloaded.  Please try again later.",
         u"Policy Not Available", u"error"},
        {"invalid policy", GlobalTools::ShowInvalidPolicyError,
         u"The policy file from your local security district is invalid.  Please try again later.", u"Invalid Policy",
         u"error"},
        {"address book", GlobalTools::ShowAddressBookUnsupportedWarning,
         u"Address book functionality is only compatible with Microsoft Outlook.  Please see the Leafvane Help "
         u"Troubleshooting section for more information",
         u"Address Book", u"warning"},
        {"unsupported", [](HWND w) { GlobalTools::ShowUnsupportedIdentityError(w, u"ann@example.test"); },
         u"The key server for ann@example.test no longer supports this identity.  Select a different identity and "
         u"try again.",
         u"Unsupported Identity Error", u"error"},
        {"unauthorized", [](HWND w) { GlobalTools::ShowUnauthorizedIdentityError(w, u"ann@example.test"); },
         u"You are not authorized to use the identity 'ann@example.test'.  Please select a different identity.  "
         u"\n\rIf you feel you have reached this message in error, please contact your administrator.",
         u"Identity Selection Error", u"error"},
        {"unopenable", [&](HWND w) { GlobalTools::ShowFileUnopenableError(w, there); },
         there + u" cannot be opened.  Make sure no other application is using this file and try again.",
         u"File Unopenable Error", u"error"},
        {"uncreatable", [&](HWND w) { GlobalTools::ShowFileUncreatableError(w, path); },
         path + u" cannot be created.  Make sure you have sufficient space on the disk and the file is not in use by "
                u"another application.",
         u"File Uncreatable Error", u"error"},
        {"unresolved",
         [](HWND w) {
             // Only neighbouring repeats are merged: Ann, Ann, Bob, Ann is shown as Ann, Bob, Ann.
             // The last Ann stays because Bob stands between.
             GlobalTools::ShowUnresolvedAddressBookEntriesWarning(w, {u"Ann", u"Ann", u"Bob", u"Ann"});
         },
         u"The following address book entries could not be added to the user list:\n\n     - Ann\n     - Bob\n     - "
         u"Ann\n\n",
         u"Unresolved Address Book Entry Warning", u"warning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        AnswerBox(IDOK, shown);
        c.show(nullptr);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.caption, c.title);
        EXPECT_EQ(shown.icon, c.icon);
        // These boxes only tell something, so OK is the one button; the question about removal
        // further down has two.
        EXPECT_EQ(shown.buttons, std::vector<int>{IDOK});
    }

    // What refused a server's answer, when it was noted, follows the text of a box that tells of a
    // failure the answer may have caused; the note is told once.
    for (auto show : {GlobalTools::ShowPolicyNotAvailableError, GlobalTools::ShowUntrustedKeyServerWarning,
                      GlobalTools::ShowUnexpectedError}) {
        Shown shown;
        AnswerBox(IDOK, shown);
        // Noted before the box is shown, as the box picks it up when it builds its text.
        KrNoteServerFault("The certificate of keys.example.test has expired.");
        show(nullptr);
        EXPECT_NE(shown.text.find(u".\n\nThe certificate of keys.example.test has expired."), std::u16string::npos)
            << KrBase::UTF8StringFromW(shown.text);
        Shown again;
        AnswerBox(IDOK, again);
        // The same box again, with nothing noted in between. If the first box had left the note in
        // place, it would turn up here and be blamed for an unrelated failure.
        show(nullptr);
        EXPECT_EQ(again.text.find(u"has expired"), std::u16string::npos);
    }

    // The removal is confirmed only by Yes.
    for (int answer : {IDYES, IDNO}) {
        Shown shown;
        AnswerBox(answer, shown);
        // The box is answered while this call waits, so its result can be compared with the button
        // pressed: true for IDYES, false for IDNO.
        EXPECT_EQ(GlobalTools::ConfirmRemoveEncryption(nullptr), answer == IDYES);
        EXPECT_EQ(shown.text, u"Are you sure you want to remove encryption from this document?");
        EXPECT_EQ(shown.caption, u"Confirm Remove Encryption");
        EXPECT_EQ(shown.icon, u"warning");
        EXPECT_EQ(shown.buttons, (std::vector<int>{IDYES, IDNO}));
    }
}

// A protected document that its reader found damaged is told replaced, not damaged, when the name
// it was read by leads to another file now, or the file was written since the reading began: its
// reads may have met two files. Outside a reading, or where it is the same file, it is damaged.
TEST_F(GlobalToolsTest, ADocumentReplacedWhileItWasReadIsToldReplacedNotDamaged)
{
    // Both endings start with the closing quote of the path; the check puts the opening quote and
    // the path in front.
    const std::u16string damaged = u"' is not a valid Leafvane, or has been damaged and cannot be decrypted.";
    const std::u16string replaced =
        u"' was removed, renamed or replaced while the operation was working on it, so the operation was not "
        u"completed.  Check where the file is now and try again.";
    const fs::path file = fs::path(root().path()) / "doc.pdf";
    const std::u16string path = KrBase::WStringFromUTF8(file.string());
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        // Whether a ReadingDocument is alive while the file is changed and the box is shown.
        bool reading;
        std::u16string told;
    } cases[] = {
        {"the same file", [] {}, true, damaged},
        {"another protected file renamed over its name",
         [&] {
             // The rename puts a different file under the same name, while the case after it keeps
             // the file and changes its content. Both have to be noticed.
             std::ofstream(fs::path(root().path()) / "other.pdf", std::ios::binary) << "%PDF another document";
             fs::rename(fs::path(root().path()) / "other.pdf", file);
         },
         true, replaced},
        {"written in place", [&] { std::ofstream(file, std::ios::binary) << "%PDF written again, longer"; }, true,
         replaced},
        {"replaced, but no reading in this thread",
         [&] {
             // The same replacement as in the second case, but without a ReadingDocument there is
             // no beginning to compare with, so the answer is damaged.
             std::ofstream(fs::path(root().path()) / "other.pdf", std::ios::binary) << "%PDF another document";
             fs::rename(fs::path(root().path()) / "other.pdf", file);
         },
         false, damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, because the one before may have replaced it, and before
        // the reading begins, so that this write does not count as a change.
        std::ofstream(file, std::ios::binary) << "%PDF the document";
        // An optional, so that the reading exists only in the cases that ask for it. It ends with
        // each turn of the loop and cannot reach into the next case.
        std::optional<GlobalTools::ReadingDocument> reading;
        if (c.reading) reading.emplace(path);
        // The order matters here: the reading has begun, then the file changes, and only then is
        // the box shown that has to tell the difference.
        c.meanwhile();
        Shown shown;
        AnswerBox(IDOK, shown);
        GlobalTools::ShowInvalidLeafvaneError(nullptr, path);
        EXPECT_EQ(shown.text, u"'" + path + c.told);
    }
}

TEST_F(GlobalToolsTest, UniqueFilepathNumbersOnlyWithinTheFileName)
{
    // With report.doc and report(1).doc taken, the first free name is report(2).doc. In the last
    // case the only dot is in the folder name, so the number goes to the end of the path and not
    // into "my.dir".
    Touch("docs/report.doc");
    Touch("docs/report(1).doc");
    Touch("my.dir/report");
    struct Case {
        const char* wanted;
        const char* expected;
    } cases[] = {
        {"docs/report.doc", "docs/report(2).doc"},  // the first free number
        {"docs/missing.doc", "docs/missing.doc"},   // a free path stays as it is
        {"my.dir/report", "my.dir/report(1)"},      // a folder's dot is no extension
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(GlobalTools::GetUniqueFilepath(Path(c.wanted)), Path(c.expected));
    }
}

// Moving a finished file into place never replaces a file, whether as clear content (the
// extraction's move) or not. A name that is taken where the search saw nothing to read (a link to
// nothing, as a file that appears between the search and the move) is kept and the move goes on
// to the next number; with every name taken the move fails and the file stays where it was.
TEST_F(GlobalToolsTest, MoveToAFreeNameNeverReplacesAFile)
{
    for (bool clearContent : {true, false}) {
        SCOPED_TRACE(clearContent ? "clear content" : "protected file");
        // Each mode gets a folder of its own, so the names taken in the first round are not taken
        // in the second.
        const fs::path folder = fs::path(root().path()) / (clearContent ? "clear" : "protected");
        fs::create_directories(folder);
        auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
        // A file that cannot be opened reads as an empty string, which differs from the contents
        // expected below.
        auto read = [](const fs::path& p) {
            std::ifstream in(p);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        auto wide = [](const fs::path& p) { return KrBase::WStringFromUTF8(p.string()); };

        // Taken meanwhile: the preferred name is a link the search cannot read.
        write(folder / "result.tmp", "result");
        // The link leads nowhere: a check that follows it finds no file, yet the name is in use.
        // This gives the state of a name taken between search and move without having to time it.
        fs::create_symlink(folder / "nowhere", folder / "report.doc");
        std::u16string destination = wide(folder / "report.doc");
        DWORD error = ERROR_SUCCESS;
        // `destination` goes in as the wanted name and comes back as the one used, here
        // report(1).doc.
        ASSERT_TRUE(GlobalTools::MoveToFreeFilepath(wide(folder / "result.tmp"), destination, error, clearContent));
        EXPECT_EQ(destination, wide(folder / "report(1).doc"));
        EXPECT_EQ(read(folder / "report(1).doc"), "result");
        // Looks at the link itself. Had the move replaced it, or written through it, one of the
        // checks here or the one for report(1).doc would fail.
        EXPECT_TRUE(fs::is_symlink(folder / "report.doc"));
        EXPECT_EQ(fs::read_symlink(folder / "report.doc"), folder / "nowhere");
        // The file was moved and not copied, so the old name is gone.
        EXPECT_FALSE(fs::exists(folder / "result.tmp"));

        // Every name taken: nothing is replaced and the file stays (ten thousand names, tried once,
        // for the extraction's move).
        if (!clearContent) continue;
        write(folder / "full.tmp", "full");
        write(folder / "full.txt", "0");
        // Together with full.txt this takes ten thousand names, 0 to 9999. Each file holds its own
        // number, so a replaced one would show by its content.
        for (int n = 1; n <= 9999; ++n) write(folder / ("full(" + std::to_string(n) + ").txt"), std::to_string(n));
        destination = wide(folder / "full.txt");
        EXPECT_FALSE(GlobalTools::MoveToFreeFilepath(wide(folder / "full.tmp"), destination, error, clearContent));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // After the failure `destination` holds the last name tried, not the one asked for; a
        // caller that still needs the wanted name has to keep it.
        EXPECT_EQ(destination, wide(folder / "full(9999).txt"));
        // The source must survive a failed move, since it is the only copy of the finished result.
        EXPECT_EQ(read(folder / "full.tmp"), "full");
        EXPECT_EQ(read(folder / "full.txt"), "0");
        EXPECT_EQ(read(folder / "full(1).txt"), "1");
        EXPECT_EQ(read(folder / "full(9999).txt"), "9999");
    }
}

TEST_F(GlobalToolsTest, ProtectedFilepathMovesTheExtensionBehindAnUnderscore)
{
    struct Case {
        // Only the last dot counts: a.b.txt becomes a.b_txt. Blanks around the extension are
        // dropped, so "trail. doc " becomes trail_doc. Without an extension nothing is added but
        // the new one.
        std::u16string source, pdf, wpx;
    } cases[] = {
        {u"/home/ann/letter.doc", u"/home/ann/letter_doc.pdf", u"/home/ann/letter_doc.wpx"},
        {u"/home/ann/notes", u"/home/ann/notes.pdf", u"/home/ann/notes.wpx"},
        {u"/home/ann/a.b.txt", u"/home/ann/a.b_txt.pdf", u"/home/ann/a.b_txt.wpx"},
        {u"/home/my.dir/notes", u"/home/my.dir/notes.pdf", u"/home/my.dir/notes.wpx"},
        {u"/home/ann/trail. doc ", u"/home/ann/trail_doc.pdf", u"/home/ann/trail_doc.wpx"},
    };
    // Runs through all the sources for one state of the switch; the switch alone decides between
    // pdf and wpx.
    auto check = [&](bool writerOn) {
        EXPECT_EQ(GlobalTools::IsWPXPDFWriterEnabled(), writerOn);
        for (const auto& c : cases)
            EXPECT_EQ(GlobalTools::GetProtectedFilepathForSource(c.source), writerOn ? c.pdf : c.wpx);
    };
    // With no setting in the registry the writer is on.
    check(true);
    KrBase::SetMachineRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 1);
    check(false);
    // The user's setting comes first.
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 0);
    check(true);
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 1);
    check(false);
}

TEST_F(GlobalToolsTest, EmailHistoryPutsTheSavedAddressesFirstAndKeepsTwenty)
{
    EXPECT_TRUE(GlobalTools::LoadEmailHistory().empty());
    // Cut at the semicolons this gives four pieces; the blank one and the empty one at the end are
    // dropped, and the other two lose their blanks and the tab.
    KrBase::SetUserRegistryString(kLeafvane, u"History", u" ann@a.test ; ;\tbob@b.test;");
    EXPECT_EQ(GlobalTools::LoadEmailHistory(), (std::list<std::u16string>{u"ann@a.test", u"bob@b.test"}));

    KrBase::SetUserRegistryString(kLeafvane, u"History", u"k@x.test;m@x.test");
    // The addresses go to the front one after another, so the last one saved ends up first. From
    // k, m the saving of L gives l, k, m, and the saving of m then moves it to the front: m, l, k.
    // L is stored in lower case, and m is not listed twice.
    GlobalTools::SaveEmailHistory({u"L@x.test", u"m@x.test"});
    EXPECT_EQ(GlobalTools::LoadEmailHistory(), (std::list<std::u16string>{u"m@x.test", u"l@x.test", u"k@x.test"}));
    // The stored text ends with a semicolon too, which loading ignores as an empty piece.
    EXPECT_EQ(KrBase::GetUserRegistryString(kLeafvane, u"History", 4096), u"m@x.test;l@x.test;k@x.test;");

    std::list<std::u16string> twenty;
    // Gives u100 to u119, a full history with distinct addresses.
    for (int i = 0; i < 20; ++i) twenty.push_back(KrBase::WStringFromUTF8("u" + std::to_string(100 + i) + "@x.test"));
    KrBase::SetUserRegistryString(kLeafvane, u"History", KrBase::StringFromList(twenty, u";"));
    GlobalTools::SaveEmailHistory({u"new@x.test"});
    // The new address comes in at the front and u119, the last of the old ones, falls out, so the
    // count stays at twenty.
    std::list<std::u16string> expected = twenty;
    expected.push_front(u"new@x.test");
    expected.pop_back();
    EXPECT_EQ(GlobalTools::LoadEmailHistory(), expected);
}

TEST_F(GlobalToolsTest, SaveAsOffersTheFilterOfTheFileAndKeepsItsExtension)
{
    // Save As takes a name only in a folder that is there.
    fs::create_directories(fs::path(root().path()) / "data");
    const std::u16string data = Path("data");
    struct Case {
        const char* name;
        std::u16string path, typed, expected;
        // True when the file's extension is pdf in any case; wpx is expected otherwise, also for a
        // file with no extension at all.
        bool pdf;
    } cases[] = {
        {"pdf in capitals", data + u"/x.PDF", data + u"/out.pdf", data + u"/out.pdf", true},
        {"no extension gets the default", data + u"/x.pdf", data + u"/out", data + u"/out.pdf", true},
        {"another extension gets it appended", data + u"/x.wpx", data + u"/out.txt", data + u"/out.txt.wpx", false},
        {"no extension of the file", data + u"/x", data + u"/out.wpx", data + u"/out.wpx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropped for each case, so that exactly one record is expected below and it belongs to
        // this case.
        platform::ui::ClearFileDialogRecords();
        // The steps are queued first because the call below returns only when the dialog is
        // answered. A typed name that ends in another extension keeps it: out.txt for a wpx file
        // becomes out.txt.wpx.
        driver_->Queue(Match::Caption(u"Save As"),
                       ScriptedDriver::Steps({ScriptedDriver::Type(edt1, c.typed), ScriptedDriver::PressButton(IDOK)}));
        EXPECT_EQ(GlobalTools::GetWPXOrPDFFilepathForSave(nullptr, c.path), c.expected);
        auto records = platform::ui::FileDialogRecords();
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        // Expected in lower case even for x.PDF.
        const std::u16string ext = c.pdf ? u"pdf" : u"wpx";
        using Filters = std::vector<std::pair<std::u16string, std::u16string>>;
        EXPECT_EQ(r.filters,
                  (Filters{{u"Orvanta Leafvane (*." + ext + u")", u"*." + ext}, {u"All Files(*.*)", u"*.*"}}));
        // Filter indexes of the file dialog start at 1, so this is the first filter, the one for
        // the file's own type.
        EXPECT_EQ(r.filterIndex, 1u);
        EXPECT_EQ(r.defaultExtension, ext);
        EXPECT_EQ(r.initialFile, u"*." + ext);
        EXPECT_EQ(r.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    }

    // Cancel gives an empty path; an existing file is confirmed first.
    driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_EQ(GlobalTools::GetWPXOrPDFFilepathForSave(nullptr, u"/data/x.wpx"), u"");
    Touch("taken.wpx");
    Shown replace;
    // Two answers in the order the windows appear: the dialog with an existing name, then the
    // question that its OK brings up. The question names the file without its folder.
    driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::Steps({ScriptedDriver::Type(edt1, Path("taken.wpx")),
                                                                      ScriptedDriver::PressButton(IDOK)}));
    AnswerBox(IDYES, replace);
    EXPECT_EQ(GlobalTools::GetWPXOrPDFFilepathForSave(nullptr, u"/data/x.wpx"), Path("taken.wpx"));
    EXPECT_EQ(replace.caption, u"Confirm Save As");
    EXPECT_EQ(replace.text, u"taken.wpx already exists.\nDo you want to replace it?");
}

TEST_F(GlobalToolsTest, XmlOfANodeIsItsSerialisedText)
{
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        // The inner block makes the smart pointer release the document before CoUninitialize is
        // called.
        platform::com::ComPtr<IXMLDOMDocument2> doc;
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                   reinterpret_cast<void**>(&doc)),
                  S_OK);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        ASSERT_EQ(doc->loadXML(platform::com::Bstr(u"<a><b x=\"1\">t</b></a>").Get(), &loaded), S_OK);
        // A raw pointer on purpose: GetXmlNodeXml releases the reference it is given, and a smart
        // pointer holding the same one would release it a second time.
        IXMLDOMNode* node = nullptr;
        ASSERT_EQ(doc->selectSingleNode(platform::com::Bstr(u"/a/b").Get(), &node), S_OK);
        EXPECT_EQ(GetXmlNodeXml(node), u"<b x=\"1\">t</b>");  // takes the reference
        // A null node is allowed and gives an empty text.
        EXPECT_EQ(GetXmlNodeXml(nullptr), u"");
    }
    CoUninitialize();
}

}  // namespace
