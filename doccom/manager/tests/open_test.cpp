// Opening a protected file for editing through the manager against the local district: the
// scripted OLE server plays the content's application, the save dialog and boxes are answered by
// the scripted UI driver, and a second process of the manager opens the same file. After every
// outcome the temporary folder holds no clear copy and no per-open folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "../../dialogs/tests/file_size_limit.h"
#include "../../dialogs/tests/ole_test_documents.h"
#include "baselib/KrBasePDF.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "manager_district_fixture.h"
#include "platform/com_stream.h"
#include "platform/core_root.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/ole_embedding.h"
#include "platform/registry.h"
#include "platform/ui_commdlg.h"

namespace {

using namespace managertest;
using doccomtest::CompoundDocument;
using doccomtest::ServerClass;
using doccomtest::WordDocumentOf;
using platform::ole::testing::Editor;

void InstallOffice()
{
    for (auto app : {u"Word", u"Excel", u"PowerPoint"})
        KrBase::SetMachineRegistryString(
            u"Software\\Microsoft\\Office\\12.0\\" + std::u16string(app) + u"\\InstallRoot", u"Path",
            u"/opt/Office12/");
}

void InstallAdobe(const std::u16string& product)
{
    KrBase::SetMachineRegistryString(u"Software\\Adobe\\" + product + u"\\9.0\\InstallPath", u"",
                                     u"/opt/adobe/" + product);
}

class OpenForEditingTest : public ManagerDistrictTest {
protected:
    void SetUp() override
    {
        ManagerDistrictTest::SetUp();
        if (HasFatalFailure()) return;
        // Boxes are recorded; the editing host's save question is answered Yes.
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        driver_->Rule(Match::MessageBox(), [this](const WindowView& v) {
            {
                std::lock_guard<std::mutex> lock(boxMutex_);
                boxes_.push_back(v.caption);
            }
            if (!platform::ui::PressId(v.hwnd, IDYES)) platform::ui::PressId(v.hwnd, IDOK);
        });
        driver_->Expect(Match::Template(IDD_PROGRESS));
        driver_->Expect(Match::Template(IDD_OPEN_LEAFVANE));
        platform::ui::SetDriver(driver_);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        InstallOffice();
        platform::ole::testing::RegisterServer(u"docx", ServerClass(1), u"Document docx", u"Package", u"OpusApp");
        platform::ole::testing::RegisterServer(u"doc", ServerClass(2), u"Document doc", u"", u"OpusApp");
        platform::ole::testing::RegisterServer(u"pdf", ServerClass(3), u"Document pdf", u"CONTENTS",
                                               u"AcrobatSDIWindow");
        // Ann's key is in the manager's store, so her files open as hers without a choice.
        std::shared_ptr<KrStored> local = GlobalTools::OpenLocalKeyStore(lib);
        ToskIdentityController controller;
        std::shared_ptr<ToskIdentity> ann = controller.GetIdentityForEncryption(window_, lib, local, u"ann@open.test");
        ASSERT_TRUE(ann);
        ASSERT_TRUE(controller.PrepareIdentityForDecryption(window_, lib, local, ann));
    }
    void TearDown() override
    {
        platform::ClearLaunchJournalModeSetting();
        ManagerDistrictTest::TearDown();
    }

    LONGLONG Window() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)); }

    // `content` protected by ann for herself and `others` under the content name, as docs/<name>.
    fs::path Protect(const std::string& name, const std::string& content, const std::u16string& contentName,
                     const std::vector<std::string>& others = {"bob@open.test"})
    {
        // The sender is always one of the recipients.
        return Write(name, WriteFileFrom("ann@open.test", others, content, KrBase::UTF8StringFromW(contentName)));
    }

    HRESULT Open(const fs::path& file)
    {
        BSTR text = SysAllocString(KrBase::WStringFromUTF8(file.string()).c_str());
        const HRESULT hr = manager_->OpenLeafvane(Window(), text);
        SysFreeString(text);
        return hr;
    }
    // Opens the file on this thread while `user` drives the editor (null when none came) from
    // another, as the person at the content's application. An editor starts while the command
    // runs or not at all: the person's wait for it ends once the command returned without one.
    HRESULT OpenAndEdit(const fs::path& file, const std::function<void(std::shared_ptr<Editor>)>& user,
                        DWORD editorWaitMs = 20000)
    {
        std::atomic<bool> returned{false};
        std::thread person([&] { user(platform::ole::testing::WaitForEditor(editorWaitMs, returned)); });
        const HRESULT hr = Open(file);
        returned = true;
        person.join();
        return hr;
    }
    // How long the person waits for an editor the command must not start: the wait ends as soon
    // as the command returns, and an editor that a fault starts however late is closed, so that
    // the command ends and the test fails rather than waits for good.
    static constexpr DWORD kNoEditorWaitMs = 120000;
    // The next save dialog writes to `path`, or is cancelled for an empty path.
    void AnswerSaveAs(const fs::path& path)
    {
        driver_->Queue(Match::Caption(u"Save As"), [path](const WindowView& view) {
            if (path.empty()) {
                platform::ui::PressId(view.hwnd, IDCANCEL);
                return;
            }
            platform::ui::SetText(GetDlgItem(view.hwnd, edt1), KrBase::WStringFromUTF8(path.string()));
            platform::ui::PressId(view.hwnd, IDOK);
        });
    }
    // Descriptors open on every file of the temporary folder: what a later wipe overwrites shows
    // through them, what a plain delete leaves does too. (A second name would keep the wipe away.)
    using Witnesses = std::vector<std::unique_ptr<platform::testing::Witness>>;
    static void WatchTemporaryFiles(Witnesses& into)
    {
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder()))
            if (entry.is_regular_file())
                into.push_back(std::make_unique<platform::testing::Witness>(entry.path().string()));
    }
    // What the watched files hold now.
    static std::vector<std::string> Contents(const Witnesses& witnesses)
    {
        std::vector<std::string> contents;
        for (const auto& witness : witnesses) contents.push_back(witness->Bytes());
        return contents;
    }
    // The clear content of a protected file as ann reads it, through a decrypted copy.
    std::string Decrypt(const fs::path& file)
    {
        const fs::path copy = fs::path(root().path()) / ("read" + std::to_string(++reads_));
        AnswerSaveAs(copy);
        BSTR text = SysAllocString(KrBase::WStringFromUTF8(file.string()).c_str());
        EXPECT_EQ(manager_->ExtractLeafvane(Window(), text, VARIANT_TRUE), S_OK);
        SysFreeString(text);
        const std::string content = Read(copy);
        fs::remove(copy);
        return content;
    }
    static fs::path TempFolder()
    {
        const fs::path probe = KrBase::UTF8StringFromW(KrBase::GetTempFilepath());
        fs::remove(probe);
        return probe.parent_path();
    }
    // Everything in the temporary folder, nested entries included.
    static std::set<std::string> TempEntries()
    {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder()))
            names.insert(fs::relative(entry.path(), TempFolder()).string());
        return names;
    }
    std::vector<std::u16string> Boxes()
    {
        std::lock_guard<std::mutex> lock(boxMutex_);
        return boxes_;
    }
    void ClearBoxes()
    {
        std::lock_guard<std::mutex> lock(boxMutex_);
        boxes_.clear();
    }
    static void WaitUntilChanged(const fs::path& file, const std::string& before)
    {
        for (int i = 0; i < 2000 && Read(file) == before; ++i) Sleep(10);
    }

    std::mutex boxMutex_;
    int reads_ = 0;
};

TEST_F(OpenForEditingTest, AnEditIsProtectedAgainAndNoClearTraceStays)
{
    const fs::path file = Protect("report.docx.wpx", "PK the report", u"report.docx");
    const std::set<std::string> before = TempEntries();
    std::string shown;
    fs::path clearCopy;
    fs::perms folderPerms = fs::perms::unknown, copyPerms = fs::perms::unknown;
    Witnesses links;
    const std::string protectedBefore = Read(file);
    const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        shown = editor->Document();
        // The copy the application edits: alone in a private folder, under the content's name.
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder()))
            if (entry.path().filename() == "report.docx") clearCopy = entry.path();
        if (!clearCopy.empty()) {
            folderPerms = fs::status(clearCopy.parent_path()).permissions();
            copyPerms = fs::status(clearCopy).permissions();
        }
        WatchTemporaryFiles(links);
        editor->SetDocument("PK the report, edited");
        EXPECT_EQ(editor->Save(), S_OK);
        WaitUntilChanged(file, protectedBefore);
        editor->Close();
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(shown, "PK the report");
    ASSERT_FALSE(clearCopy.empty());
    EXPECT_EQ(clearCopy.parent_path().parent_path(), TempFolder());
    EXPECT_EQ(folderPerms, fs::perms::owner_all);
    EXPECT_EQ(copyPerms, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Save Changes"});
    EXPECT_EQ(TempEntries(), before);
    // The clear copy was overwritten before it went.
    const std::vector<std::string> left = Contents(links);
    EXPECT_EQ(left.size(), 1u);
    for (const std::string& content : left) EXPECT_NE(content, "PK the report");
    EXPECT_EQ(Decrypt(file), "PK the report, edited");

    // The mutex went with the command: the same process opens the file again at once.
    const HRESULT again = OpenAndEdit(file, [](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        editor->Close();
    });
    EXPECT_EQ(again, S_OK);
    EXPECT_EQ(TempEntries(), before);
}

// An edit of a document on a FUSE drive (here bindfs, as an NTFS stick or sshfs) is saved back
// protected there, as on any other drive (the test above): the protected bytes are written beside
// it and renamed over it, and nothing else is left in its folder.
TEST_F(OpenForEditingTest, AnEditOnAFuseDriveIsSavedBackProtected)
{
    const FuseFolder fuse(fs::path(root().path()) / "fuse-source", fs::path(root().path()) / "fuse");
    if (!fuse.mounted) GTEST_SKIP() << "only the superuser mounts a FUSE drive here, with bindfs";
    const fs::path file = fuse.at / "report.docx.wpx";
    fs::copy_file(Protect("report.docx.wpx", "PK the report", u"report.docx"), file);
    const std::string protectedBefore = Read(file);
    fs::path clearCopy;
    std::set<std::string> besideWhileEdited;
    const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        // The clear copy the application edits lies in the user's own temporary folder, never on
        // the drive, where no temporary that a start would find again can be made.
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder()))
            if (entry.path().filename() == "report.docx") clearCopy = entry.path();
        for (const auto& entry : fs::directory_iterator(fuse.at))
            besideWhileEdited.insert(entry.path().filename().string());
        editor->SetDocument("PK the report, edited on the stick");
        EXPECT_EQ(editor->Save(), S_OK);
        WaitUntilChanged(file, protectedBefore);
        editor->Close();
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Save Changes"});
    EXPECT_EQ(Decrypt(file), "PK the report, edited on the stick");
    ASSERT_FALSE(clearCopy.empty()) << "no clear copy in the user's temporary folder";
    EXPECT_EQ(clearCopy.parent_path().parent_path(), TempFolder());
    EXPECT_EQ(besideWhileEdited, std::set<std::string>{"report.docx.wpx"});
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fuse.at)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"report.docx.wpx"});
}

// A protected file opened through a link (a shared folder's file reached from one's own) is the
// document the link leads to: the saved edit is written beside that document and renamed over it,
// and the link stays the same link. A link that leads nowhere is told, and nothing is opened.
TEST_F(OpenForEditingTest, AnEditOpenedThroughALinkIsWrittenWhereTheDocumentIs)
{
    const fs::path shared = fs::path(root().path()) / "shared";
    fs::create_directories(shared);
    const fs::path document = shared / "report.docx.wpx";
    fs::rename(Protect("report.docx.wpx", "PK the report", u"report.docx"), document);
    const fs::path link = Docs() / "report.docx.wpx";
    fs::create_symlink("../shared/report.docx.wpx", link);
    const std::string protectedBefore = Read(document);
    const HRESULT hr = OpenAndEdit(link, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        editor->SetDocument("PK the report, edited");
        EXPECT_EQ(editor->Save(), S_OK);
        WaitUntilChanged(document, protectedBefore);
        editor->Close();
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Save Changes"});
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), "../shared/report.docx.wpx");
    EXPECT_EQ(Names(), std::vector<std::string>{"report.docx.wpx"});
    EXPECT_EQ(Decrypt(document), "PK the report, edited");

    ClearBoxes();
    fs::remove(link);
    fs::create_symlink("../shared/gone.wpx", link);
    const HRESULT broken = OpenAndEdit(link, [](std::shared_ptr<Editor> editor) { EXPECT_FALSE(editor); });
    EXPECT_EQ(broken, E_FAIL);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Broken Link"});
}

// The content's name is the sender's: what is left of it once separators are dropped names the
// clear copy, which stays in its private folder however the name climbs.
TEST_F(OpenForEditingTest, TheClearCopyStaysInItsPrivateFolderWhateverTheContentName)
{
    const fs::path file = Protect("climb.wpx", "PK climbing", u"../../outside.docx");
    const fs::path escaped = TempFolder().parent_path() / "outside.docx";
    fs::path clearCopy;
    bool escapedSeen = true;
    const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder()))
            if (entry.path().filename().string().ends_with("outside.docx")) clearCopy = entry.path();
        escapedSeen = fs::exists(escaped);
        editor->Close();
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(escapedSeen);
    ASSERT_FALSE(clearCopy.empty());
    EXPECT_EQ(clearCopy.parent_path().parent_path(), TempFolder());
}

// What the user meets when the content is not edited in place: the save dialog for a decrypted
// copy, or the box that the content's application did not open it; and the command's answer.
TEST_F(OpenForEditingTest, OutcomesThatEndInTheSaveDialogOrABox)
{
    struct Case {
        const char* what;
        std::string name;
        std::u16string contentName;
        std::function<void()> arrange;  // before the command
        bool saveTo;                    // the save dialog is answered with a path (else cancelled)
        bool saveDialog;                // the save dialog comes up
        std::vector<std::u16string> boxes;
        HRESULT outcome;
    };
    const Case cases[] = {
        // Said to be beyond editing here before the save dialog offers the copy.
        {"content that cannot be edited is saved as a copy",
         "zip.wpx",
         u"report.zip",
         [] {},
         true,
         true,
         {u"Cannot Edit File"},
         S_OK},
        {"and a cancelled save leaves nothing",
         "zip2.wpx",
         u"report.zip",
         [] {},
         false,
         true,
         {u"Cannot Edit File"},
         KR_E_COMMAND_CANCELLED},
        {"the host cannot start the editing (a type whose saves cannot be taken back)",
         "rtf.wpx",
         u"notes.rtf",
         [] {
             KrBase::SetUserRegistryString(kLeafvane, u"FileExtensionsForOLESupport", u"rtf");
             platform::ole::testing::RegisterServer(u"rtf", ServerClass(6), u"Document rtf", u"", u"OpusApp");
         },
         true,
         true,
         {},
         S_OK},
        {"the same, save cancelled", "rtf2.wpx", u"notes.rtf", [] {}, false, true, {}, KR_E_COMMAND_CANCELLED},
        {"the server fails to open",
         "fail.wpx",
         u"a.docx",
         [] { platform::ole::testing::FailNextDoVerb(u"docx", E_FAIL); },
         false,
         false,
         {u"Cannot Open File"},
         E_FAIL},
        {"the PDF editor does not start",
         "nostart.wpx",
         u"paper.pdf",
         [] {
             InstallAdobe(u"Adobe Acrobat");
             KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", u"\"/opt/no such editor/edit\" \"%1\"");
             platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
         },
         false,
         false,
         {u"Cannot Open File"},
         E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearBoxes();
        const fs::path file = Protect(c.name, "the clear content", c.contentName);
        c.arrange();
        const std::set<std::string> before = TempEntries();
        const fs::path saved = fs::path(root().path()) / ("saved-" + c.name);
        Witnesses links;
        if (c.saveDialog && c.saveTo) AnswerSaveAs(saved);
        if (c.saveDialog && !c.saveTo) {
            driver_->Queue(Match::Caption(u"Save As"), [&links](const WindowView& view) {
                WatchTemporaryFiles(links);
                platform::ui::PressId(view.hwnd, IDCANCEL);
            });
        }
        const HRESULT hr = OpenAndEdit(
            file,
            [](std::shared_ptr<Editor> editor) {
                EXPECT_FALSE(editor);
                if (editor) editor->Close();
            },
            kNoEditorWaitMs);
        platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
        EXPECT_EQ(hr, c.outcome);
        EXPECT_EQ(Boxes(), c.boxes);
        EXPECT_EQ(fs::exists(saved), c.saveTo && c.saveDialog);
        // A copy the user did not save is overwritten before it goes.
        for (const std::string& content : Contents(links)) EXPECT_NE(content, "the clear content");
        if (c.saveDialog && !c.saveTo) {
            EXPECT_FALSE(Contents(links).empty());
        }
        if (fs::exists(saved)) {
            EXPECT_EQ(Read(saved), "the clear content");
        }
        EXPECT_EQ(TempEntries(), before);
    }
}

TEST_F(OpenForEditingTest, PdfIsEmbeddedWithTheReaderAndLaunchedWithTheEditor)
{
    const fs::path file = Protect("paper.wpx", "%PDF-1.4 paper", u"paper.pdf");
    const std::set<std::string> before = TempEntries();

    InstallAdobe(u"Acrobat Reader");
    std::string embedded;
    EXPECT_EQ(OpenAndEdit(file,
                          [&](std::shared_ptr<Editor> editor) {
                              ASSERT_TRUE(editor);
                              EXPECT_EQ(editor->Extension(), u"pdf");
                              embedded = editor->Document();
                              editor->Close();
                          }),
              S_OK);
    EXPECT_EQ(embedded, "%PDF-1.4 paper");
    EXPECT_TRUE(platform::ReadLaunchJournal().empty());

    // With the editor product the document goes to its open command (journalled, not run).
    InstallAdobe(u"Adobe Acrobat");
    KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", u"/opt/pdfedit \"%1\"");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kLeafvane, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD noDelay = 0;
    RegSetValueExW(key, u"WaitToLockFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&noDelay), sizeof noDelay);
    RegCloseKey(key);
    EXPECT_EQ(OpenAndEdit(
                  file,
                  [](std::shared_ptr<Editor> editor) {
                      EXPECT_FALSE(editor);
                      if (editor) editor->Close();
                  },
                  300),
              S_OK);
    const std::vector<platform::LaunchRecord> launched = platform::ReadLaunchJournal();
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_EQ(launched[0].argv.size(), 2u);
    EXPECT_EQ(launched[0].argv[0], u"/opt/pdfedit");
    const fs::path opened = KrBase::UTF8StringFromW(launched[0].argv[1]);
    EXPECT_EQ(opened.filename(), "paper.pdf");
    EXPECT_EQ(opened.parent_path().parent_path(), TempFolder());
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(TempEntries(), before);
}

// The PDF editor saved an edit that cannot be protected again (the container cannot be written):
// the user is told and offered the edit as a decrypted copy, which keeps it when saved (else the
// user is told that the edit was not saved); the protected file is as it was, and no clear trace
// stays either way.
TEST_F(OpenForEditingTest, AnEditThatCannotBeWrittenBackIsOfferedAsADecryptedCopy)
{
    InstallAdobe(u"Adobe Acrobat");
    const fs::path editor = fs::read_symlink("/proc/self/exe").parent_path() / "testlibs/doccom/kr-pdf-editor";
    KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand",
                                  KrBase::WStringFromUTF8("\"" + editor.string() + "\" write \"%1\""));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kLeafvane, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD noDelay = 0;
    RegSetValueExW(key, u"WaitToLockFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&noDelay), sizeof noDelay);
    RegCloseKey(key);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    const fs::path inner = fs::path(root().path()) / "paper.wpx";
    std::ofstream(inner, std::ios::binary)
        << WriteFileFrom("ann@open.test", {"bob@open.test"}, "%PDF-1.4 paper", "paper.pdf");
    fs::create_directories(Docs());
    const std::u16string cover = GlobalTools::GetReadMeSetting();
    // The cover page is gone once the file is made: no container can be written back.
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe",
                                     KrBase::WStringFromUTF8((fs::path(root().path()) / "gone.pdf").string()));
    for (const bool save : {true, false}) {
        SCOPED_TRACE(save ? "saved" : "not saved");
        ClearBoxes();
        const fs::path file = Docs() / (save ? "saved_pdf.pdf" : "dropped_pdf.pdf");
        KrBasePDF::WriteContainer(cover, KrBase::WStringFromUTF8(file.string()),
                                  KrBase::WStringFromUTF8(inner.string()), u"EncryptedData.wpx", u"pdf");
        const std::string protectedBefore = Read(file);
        const std::set<std::string> before = TempEntries();
        const fs::path saved = fs::path(root().path()) / "edited.pdf";
        AnswerSaveAs(save ? saved : fs::path());
        const HRESULT hr = OpenAndEdit(
            file,
            [](std::shared_ptr<Editor> editor) {
                EXPECT_FALSE(editor);
                if (editor) editor->Close();
            },
            kNoEditorWaitMs);
        EXPECT_EQ(hr, save ? S_OK : KR_E_COMMAND_CANCELLED);
        const std::vector<std::u16string> told = {u"Unexpected Error", u"Changes Not Saved"};
        EXPECT_EQ(Boxes(), std::vector<std::u16string>(told.begin(), told.begin() + (save ? 1 : 2)));
        EXPECT_EQ(fs::exists(saved), save);
        if (save) {
            EXPECT_EQ(Read(saved), "%PDF-1.4 edited by the PDF editor");
        }
        fs::remove(saved);
        EXPECT_TRUE(Read(file) == protectedBefore) << "the protected file changed";
        EXPECT_EQ(TempEntries(), before);
    }
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", cover);
}

// An edit that can be neither protected again nor kept on the disk that ran out of room (no file
// grows past 256 KB once the save is confirmed): the application still holds it and offers it
// through Save As. A place that can take it (another disk: the limit goes as the dialog shows) keeps
// it and the command succeeds; a cancelled Save As, or one whose place runs out of room too (the
// file chosen there is left as it was), tells that the edit was not saved and fails (KrFiler2's
// exit status 3 and 1). The protected file is as it was and no clear trace stays either way.
TEST_F(OpenForEditingTest, AnEditThatRunsOutOfRoomIsOfferedThroughSaveAsAndNeverReportedAsSaved)
{
    enum class SaveAs { elsewhere, cancelled, full };
    const struct {
        const char* what;
        SaveAs saveAs;
        HRESULT outcome;
        std::vector<std::u16string> lastBoxes;  // after the failed write-back's
    } cases[] = {
        {"saved where there is room", SaveAs::elsewhere, S_OK, {}},
        {"Save As cancelled", SaveAs::cancelled, KR_E_COMMAND_CANCELLED, {u"Changes Not Saved"}},
        {"no room where it is saved either",
         SaveAs::full,
         E_FAIL,
         {u"Confirm Save As", u"File Uncreatable Error", u"Changes Not Saved"}},
    };
    const std::string edit = "PK " + std::string(1 << 20, 'e');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearBoxes();
        const fs::path file = Protect(std::string("full-") + std::to_string(static_cast<int>(c.saveAs)) + ".wpx",
                                      "PK before", u"report.docx");
        const std::string protectedBefore = Read(file);
        const std::set<std::string> before = TempEntries();
        const fs::path chosen = fs::path(root().path()) / "elsewhere" / "report.docx";
        fs::create_directories(chosen.parent_path());
        std::ofstream(chosen, std::ios::binary) << "an older file";
        std::unique_ptr<doccomtest::FileSizeLimit> full;
        driver_->Queue(Match::Caption(u"Save Changes"), [&](const WindowView& view) {
            full = std::make_unique<doccomtest::FileSizeLimit>();
            {
                std::lock_guard<std::mutex> lock(boxMutex_);
                boxes_.push_back(view.caption);
            }
            platform::ui::PressId(view.hwnd, IDYES);
        });
        driver_->Queue(Match::Caption(u"Save As"), [&](const WindowView& view) {
            if (c.saveAs == SaveAs::cancelled) {
                platform::ui::PressId(view.hwnd, IDCANCEL);
                return;
            }
            if (c.saveAs == SaveAs::elsewhere) {
                fs::remove(chosen);
                full.reset();
            }
            platform::ui::SetText(GetDlgItem(view.hwnd, edt1), KrBase::WStringFromUTF8(chosen.string()));
            platform::ui::PressId(view.hwnd, IDOK);
        });
        const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
            ASSERT_TRUE(editor);
            editor->SetDocument(edit);
            editor->Save();
            editor->Close();
        });
        full.reset();
        EXPECT_EQ(hr, c.outcome);
        const std::vector<std::u16string> boxes = Boxes();
        const auto failed = std::find(boxes.rbegin(), boxes.rend(), u"Unexpected Error");
        ASSERT_NE(failed, boxes.rend()) << "the failed write-back was not told";
        EXPECT_EQ(std::vector<std::u16string>(failed.base(), boxes.end()), c.lastBoxes);
        if (c.saveAs == SaveAs::elsewhere) {
            EXPECT_TRUE(Read(chosen) == edit) << "the edit was not kept whole";
        } else {
            EXPECT_TRUE(Read(chosen) == "an older file") << "the file chosen was changed";
        }
        // Nothing of the edit beside the chosen file, nothing clear in the temporary folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), fs::directory_iterator()), 1);
        EXPECT_EQ(TempEntries(), before);
        EXPECT_TRUE(Read(file) == protectedBefore) << "the protected file changed";
        fs::remove_all(chosen.parent_path());
    }
}

TEST_F(OpenForEditingTest, EarlyEndsAnswerTheirOutcomeAndLeaveNothing)
{
    const fs::path file = Protect("early.wpx", "clear", u"a.docx");
    // None of ann's identities opens this one: the identity choice holds the worker.
    std::ofstream(Docs() / "theirs.wpx", std::ios::binary) << WriteFileFrom("zoe@open.test", {"tom@open.test"}, "x");
    const std::set<std::string> before = TempEntries();
    struct Case {
        const char* what;
        fs::path file;
        std::function<void()> arrange;
        bool told;  // a box tells why
    };
    const Case cases[] = {
        {"the wait dialog cancelled", Docs() / "theirs.wpx",
         [this] {
             driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [](const WindowView& view) {
                 platform::ui::PressId(view.owner, IDCANCEL);
                 platform::ui::PressId(view.hwnd, IDCANCEL);
             });
         },
         false},
        {"a failed extraction", Docs() / "missing.wpx", [] {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearBoxes();
        c.arrange();
        EXPECT_EQ(OpenAndEdit(
                      c.file,
                      [](std::shared_ptr<Editor> editor) {
                          EXPECT_FALSE(editor);
                          if (editor) editor->Close();
                      },
                      300),
                  c.told ? E_FAIL : KR_E_COMMAND_CANCELLED);
        EXPECT_EQ(Boxes().empty(), !c.told);
        EXPECT_EQ(TempEntries(), before);
    }

    // The editing host cannot be made: OLE does not start on a thread of the other apartment kind.
    ClearBoxes();
    std::thread multithreaded([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(Open(file), E_FAIL);
        CoUninitialize();
    });
    multithreaded.join();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(TempEntries(), before);
}

// A damaged file never reaches the content's application: one flipped byte at the start, the
// middle or the end of the body, bare or in a container, or a cut, gives the damaged-file box and
// leaves no clear trace.
TEST_F(OpenForEditingTest, ADamagedFileNeverReachesTheEditor)
{
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 + i / 307);
    const std::string wpx = WriteFileFrom("ann@open.test", {"bob@open.test"}, content, "damaged.docx");
    const fs::path inner = fs::path(root().path()) / "inner.wpx", made = fs::path(root().path()) / "made.pdf";
    std::ofstream(inner, std::ios::binary) << wpx;
    KrBasePDF::WriteContainer(KrBase::WStringFromUTF8((fs::path(root().path()) / "cover.pdf").string()),
                              KrBase::WStringFromUTF8(made.string()), KrBase::WStringFromUTF8(inner.string()),
                              u"EncryptedData.wpx", u"docx");
    const std::string container = Read(made);
    const size_t embedded = container.find(wpx.substr(0, 200));
    ASSERT_NE(embedded, std::string::npos);
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] ^= 0x20;
        return bytes;
    };
    std::vector<std::pair<std::string, std::string>> cases;
    for (auto [where, at] :
         {std::pair{"start", size_t{14}}, {"middle", 14 + (wpx.size() - 14) / 2}, {"end", wpx.size() - 1}}) {
        cases.emplace_back(std::string("bare-") + where + ".wpx", flipped(wpx, at));
        cases.emplace_back(std::string("container-") + where + ".pdf", flipped(container, embedded + at));
    }
    cases.emplace_back("cut.wpx", wpx.substr(0, wpx.size() - 100));
    const std::set<std::string> before = TempEntries();
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ClearBoxes();
        const fs::path file = Write(name, bytes);
        EXPECT_EQ(OpenAndEdit(
                      file,
                      [](std::shared_ptr<Editor> editor) {
                          EXPECT_FALSE(editor);
                          if (editor) editor->Close();
                      },
                      300),
                  E_FAIL);
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Leafvane Open Error"});
        EXPECT_EQ(TempEntries(), before);
        EXPECT_TRUE(Read(file) == bytes);
    }
}

TEST_F(OpenForEditingTest, ASecondProcessBringsTheRunningEditToTheFront)
{
    const fs::path file = Protect("notes.doc.wpx", CompoundDocument("the notes"), u"notes.doc");
    std::vector<std::string> peer;
    HWND front = nullptr, server = nullptr;
    const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        server = FindWindowW(u"OpusApp", nullptr);
        // Past the host's own bring-to-front at the start, the caller's window is in front.
        Sleep(700);
        SetForegroundWindow(window_);
        peer = RunManagerPeer(fs::path(root().path()), file, fs::path(), "open-held");
        front = GetForegroundWindow();
        editor->Close();
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(peer, std::vector<std::string>{"0"});
    EXPECT_NE(server, nullptr);
    EXPECT_EQ(front, server);
}

// A process editing the file that is stopped (Ctrl-Z, a debugger) or hung holds up no second open
// of it: the second ends within 20 s, as when the edit is brought to the front.
TEST_F(OpenForEditingTest, AStoppedProcessEditingTheFileHoldsUpNoSecondOpen)
{
    const fs::path file = Write("held.doc.wpx", "protected or not, the second open never reads it");
    fs::remove(root().path() / "holding");
    const fs::path peer = fs::read_symlink("/proc/self/exe").parent_path() / "doccom_manager_share_peer";
    HANDLE holder = platform::SpawnProcess({platform::U16(peer.string()), platform::U16(root().path().string()),
                                            platform::U16(file.string()), u"", u"hold"},
                                           u"");
    ASSERT_NE(holder, nullptr);
    for (int waited = 0; !fs::exists(root().path() / "holding") && waited < 6000; ++waited) {
        if (WaitForSingleObject(holder, 10) != WAIT_TIMEOUT) break;
    }
    const bool holding = fs::exists(root().path() / "holding");
    if (holding) {
        ::kill(static_cast<pid_t>(GetProcessId(holder)), SIGSTOP);
        EXPECT_EQ(RunManagerPeer(fs::path(root().path()), file, fs::path(), "open-held", std::chrono::seconds(20)),
                  std::vector<std::string>{"0"});
    }
    TerminateProcess(holder, 9);
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    ASSERT_TRUE(holding);
}

// An edit is one act of reading, changing and writing its document. While another command holds
// the document (as a change of its users or a removal of its protection holds it, from its reading
// to its writing) the open refuses as the file is locked, before it reads anything: its saves
// would undo that command's change, or write the document again beside its clear form. While the
// edit runs, the edit holds it against every other command. A document another program removes
// meanwhile is not written again: the save tells it, and the protected edit goes where the user
// picks, as for a read-only document.
TEST_F(OpenForEditingTest, AnEditIsOneActOfReadingChangingAndWritingTheDocument)
{
    const fs::path file = Protect("held.docx.wpx", "PK held", u"held.docx");
    const std::u16string wide = KrBase::WStringFromUTF8(file.string());
    const std::string protectedBefore = Read(file);
    {
        FileLocker other(wide);
        ASSERT_TRUE(other.Lock());
        const HRESULT hr = OpenAndEdit(
            file,
            [](std::shared_ptr<Editor> editor) {
                EXPECT_FALSE(editor) << "the file was opened for editing while another command held it";
                if (editor) editor->Close();
            },
            kNoEditorWaitMs);
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Locked File Error"});
        EXPECT_EQ(Read(file), protectedBefore);
    }

    ClearBoxes();
    const fs::path kept = fs::path(root().path()) / "kept.wpx";
    AnswerSaveAs(kept);
    bool othersRefused = false;
    const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        FileLocker other(wide);
        othersRefused = !other.Lock() && other.LastError() == ERROR_SHARING_VIOLATION;
        fs::remove(file);
        editor->SetDocument("PK held, edited");
        editor->Save();
        editor->Close();
    });
    EXPECT_TRUE(othersRefused);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"File Removed or Replaced"});
    EXPECT_FALSE(fs::exists(file)) << "the removed document was written again";
    EXPECT_EQ(Decrypt(kept), "PK held, edited");
}

// Each save of an edit hands the document's guard on to the version it wrote: another command is
// refused after every save, as before the first, and the next save finds the name leading to the
// version it guards, not removed or replaced.
TEST_F(OpenForEditingTest, EverySaveOfAnEditKeepsTheDocumentGuarded)
{
    const fs::path file = Protect("twice.docx.wpx", "PK twice", u"twice.docx");
    const std::u16string wide = KrBase::WStringFromUTF8(file.string());
    std::vector<bool> othersRefused;
    const HRESULT hr = OpenAndEdit(file, [&](std::shared_ptr<Editor> editor) {
        ASSERT_TRUE(editor);
        for (const char* edit : {"PK twice, edited", "PK twice, edited again"}) {
            const std::string before = Read(file);
            editor->SetDocument(edit);
            EXPECT_EQ(editor->Save(), S_OK);
            WaitUntilChanged(file, before);
            FileLocker other(wide);
            othersRefused.push_back(!other.Lock() && other.LastError() == ERROR_SHARING_VIOLATION);
        }
        editor->Close();
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(othersRefused, (std::vector<bool>{true, true})) << "another command took the saved document";
    for (const std::u16string& box : Boxes()) EXPECT_EQ(box, u"Save Changes");
    EXPECT_EQ(Decrypt(file), "PK twice, edited again");
}

// A process stopped (or hung) while it names a named object holds what the open-file mutex is made
// under: the open cannot have the file's mutex, and refuses saying the file is locked, where it had
// gone on to edit the file unguarded, so that a second process could edit it at once and one save
// undo the other.
TEST_F(OpenForEditingTest, AnOpenThatCannotHaveTheFilesMutexRefuses)
{
    const fs::path file = Protect("guarded.docx.wpx", "PK guarded", u"guarded.docx");
    const std::string protectedBefore = Read(file);
    fs::path runtime;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Runtime, &runtime),
              static_cast<DWORD>(ERROR_SUCCESS));
    fs::create_directories(runtime / "kernel" / "objects");
    // Another open description of the name space's guard, as the stopped process has.
    const int held = ::open((runtime / "kernel" / "objects" / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    const HRESULT hr = OpenAndEdit(file, [](std::shared_ptr<Editor> editor) {
        EXPECT_FALSE(editor) << "the file was opened for editing without its mutex";
        if (editor) editor->Close();
    });
    ::close(held);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(Boxes(), std::vector<std::u16string>{u"Locked File Error"});
    EXPECT_EQ(Read(file), protectedBefore);
}

TEST_F(OpenForEditingTest, AServerFaultAnswersRetryWithTheFileFreeForANewProcess)
{
    const fs::path file = Protect("fault.docx.wpx", "PK fault", u"fault.docx");
    const std::set<std::string> before = TempEntries();
    platform::ole::testing::FailNextDoVerb(u"docx", RPC_E_SERVERFAULT);
    EXPECT_EQ(OpenAndEdit(
                  file,
                  [](std::shared_ptr<Editor> editor) {
                      EXPECT_FALSE(editor);
                      if (editor) editor->Close();
                  },
                  300),
              RPC_E_SERVERFAULT);
    EXPECT_EQ(TempEntries(), before);
    HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE,
                             GlobalTools::GetOpenFileMutexName(KrBase::WStringFromUTF8(file.string())).c_str());
    EXPECT_EQ(held, nullptr) << "the open-file mutex outlived the command";
    if (held) CloseHandle(held);
    // The relaunched program opens the file normally.
    EXPECT_EQ(RunManagerPeer(fs::path(root().path()), file, fs::path(), "open"),
              (std::vector<std::string>{"0", "editor"}));
}

TEST_F(OpenForEditingTest, AnEditReachesTheOtherRecipientInHisOwnProcess)
{
    const fs::path file = Protect("report.docx.wpx", "PK before", u"report.docx", {kSignUser});
    const std::string protectedBefore = Read(file);
    EXPECT_EQ(OpenAndEdit(file,
                          [&](std::shared_ptr<Editor> editor) {
                              ASSERT_TRUE(editor);
                              editor->SetDocument("PK changed by ann");
                              EXPECT_EQ(editor->Save(), S_OK);
                              WaitUntilChanged(file, protectedBefore);
                              editor->Close();
                          }),
              S_OK);
    // The recipient has nothing of his own yet: he chooses his address and signs in.
    const fs::path peerRoot = fs::path(root().path()) / "sam";
    fs::create_directories(peerRoot);
    fs::permissions(peerRoot, fs::perms::owner_all);
    const fs::path copy = fs::path(root().path()) / "sam-copy.docx";
    EXPECT_EQ(RunManagerPeer(peerRoot, file, copy, "signin"), (std::vector<std::string>{"0", "139"}));
    EXPECT_EQ(Read(copy), "PK changed by ann");
}

TEST(OpenFileMutexName, IsADigestOfTheCanonicalPath)
{
    const fs::path folder = fs::temp_directory_path() / ("kr-open-name-" + std::to_string(getpid()));
    fs::create_directories(folder / "a");
    fs::create_directories(folder / "ab");
    auto name = [](const fs::path& path) {
        return GlobalTools::GetOpenFileMutexName(KrBase::WStringFromUTF8(path.string()));
    };
    const std::u16string abc = name(folder / "a" / "bc.wpx");
    EXPECT_EQ(abc.size(), 10u + 64u);
    EXPECT_EQ(abc.substr(0, 10), u"OrvantaLV:");
    EXPECT_EQ(abc.find_first_not_of(u"0123456789abcdef", 10), std::u16string::npos);
    // Paths that lose their difference when the separators are dropped stay apart.
    EXPECT_NE(abc, name(folder / "ab" / "c.wpx"));
    // So do long paths that agree in their first 250 characters.
    const std::string common(250, 'x');
    EXPECT_NE(name(folder / (common + "1.wpx")), name(folder / (common + "2.wpx")));
    // Spellings of one file share the name.
    EXPECT_EQ(abc, name(folder / "ab" / ".." / "a" / "." / "bc.wpx"));
    fs::create_directory_symlink(folder / "a", folder / "link");
    EXPECT_EQ(abc, name(folder / "link" / "bc.wpx"));
    fs::remove_all(folder);
}

}  // namespace
