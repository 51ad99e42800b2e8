// The editing host against the local district: protected files for alice and bob are edited by
// alice in the scripted OLE server or in a PDF editor started by its open command, and every
// saved version is read back by bob. Message boxes and the save dialog are answered through the
// scripted UI driver; the editor is driven from a thread of its own, as another application.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "doccom/COpenLeafvaneDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Module.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "file_size_limit.h"
#include "krpdffixtures.h"
#include "ole_test_documents.h"
#include "platform/com_stream.h"
#include "platform/core_guid.h"
#include "platform/kernel.h"
#include "platform/ole_embedding.h"
#include "platform/registry.h"
#include "platform/ui_driver.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskReader.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace {

using doccomtest::CompoundDocument;
using doccomtest::ServerClass;
using doccomtest::WordDocumentOf;
using platform::com::ComPtr;
using platform::ole::testing::Editor;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
namespace fs = std::filesystem;

const std::u16string kLeafvane = u"Software\\Orvanta\\Leafvane";
const std::u16string kAlice = u"alice@open.test";
const std::u16string kBob = u"bob@open.test";

std::string ReadFileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::u16string Wide(const fs::path& path)
{
    return KrBase::WStringFromUTF8(path.string());
}

struct Box {
    std::u16string caption;
    std::u16string text;
};

class OpenLeafvaneTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        if (HasFatalFailure()) return;
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        // The host's own dialog is never shown and never answered.
        driver_->Expect(Match::Template(IDD_OPEN_LEAFVANE));
        driver_->Rule(Match::MessageBox(), [this](const WindowView& view) {
            Box box{view.caption, {}};
            for (const auto& c : view.controls)
                if (c.kind == "text") box.text += c.text;
            int answer = IDOK;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                boxes_.push_back(box);
                if (view.caption == u"Save Changes") {
                    if (onSaveChanges_) onSaveChanges_();
                    answer = saveAnswers_.empty() ? IDYES : saveAnswers_.front();
                    if (!saveAnswers_.empty()) saveAnswers_.erase(saveAnswers_.begin());
                }
            }
            if (!platform::ui::PressId(view.hwnd, answer)) platform::ui::PressId(view.hwnd, IDYES);
        });
        platform::ui::SetDriver(driver_);
        RegisterWindowMessageW(u"{0F7E473A-CAA9-4208-AE2B-7ACCF0AD7A56}");
        RegisterWindowMessageW(u"{E092652C-8C0F-48b3-92EB-799FADD93B18}");
        KrBase::GetCloseDialogsMessage();
        window_ = CreateWindowExW(0, u"STATIC", u"desktop", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        Server(u"docx", 1, u"Package", u"OpusApp");
        Server(u"doc", 2, u"", u"OpusApp");
        Server(u"pdf", 3, u"CONTENTS", u"AcrobatSDIWindow");
        Server(u"xls", 4, u"", u"XLMAIN/XLDESK/EXCEL7");
        Server(u"ppt", 5, u"", u"PP12FrameClass");
        Server(u"rtf", 6, u"", u"OpusApp");
        folder_ = fs::path(root().path()) / "documents";
        fs::create_directories(folder_);
        // The cover page of every PDF container.
        const fs::path cover = fs::path(root().path()) / "cover.pdf";
        WriteFileBytes(cover, krpdf::Cover());
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", Wide(cover));
        temporary_ = fs::path(root().path()) / "editing";
        fs::create_directories(temporary_);
        alice_ = C().GetIdentityForEncryption(window_, lib, store, kAlice);
        ASSERT_TRUE(alice_);
    }
    void TearDown() override
    {
        if (window_) DestroyWindow(window_);
        platform::ui::SetDriver(nullptr);
        ProviderTest::TearDown();
    }

    using C = ToskIdentityController;

    static void Server(const std::u16string& extension, int n, const std::u16string& stream,
                       const std::u16string& windowClass)
    {
        platform::ole::testing::RegisterServer(extension, ServerClass(n), u"Document " + extension, stream,
                                               windowClass);
    }

    // The protected file of `content` for alice and bob; a PDF container when `container`.
    fs::path Protect(const std::string& name, const std::string& content, const std::u16string& contentName,
                     bool container = false)
    {
        const fs::path wpx = folder_ / (name + (container ? ".wpx.tmp" : ""));
        {
            ComPtr<IStream> source, target;
            EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &source), S_OK);
            ULONG written = 0;
            source->Write(content.data(), static_cast<ULONG>(content.size()), &written);
            KrBase::RewindStream(source.Get());
            EXPECT_EQ(SHCreateStreamOnFileEx(Wide(wpx).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                             FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &target),
                      S_OK);
            EXPECT_TRUE(GlobalTools::EncryptIStreamToWPXIStream(window_, lib, store, alice_, {kBob}, contentName,
                                                                source.Get(), target.Get()));
        }
        if (!container) return wpx;
        const fs::path pdf = folder_ / name;
        KrBasePDF::WriteContainer(GlobalTools::GetReadMeSetting(), Wide(pdf), Wide(wpx), u"EncryptedData.wpx",
                                  KrBase::LoweredExtensionFromFilepath(contentName));
        fs::remove(wpx);
        return pdf;
    }

    // The protected file's clear content and recipients as `who` reads it (the PDF container's
    // embedded file when it is one).
    std::string Open(const fs::path& file, const std::u16string& who, std::set<std::string>* recipients = nullptr)
    {
        std::string bytes = ReadFileBytes(file);
        if (bytes.rfind("%Orvanta:", 0) == 0) {
            const fs::path embedded = folder_ / "embedded.wpx";
            EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(Wide(file), Wide(embedded)), 0);
            bytes = ReadFileBytes(embedded);
            fs::remove(embedded);
        }
        return ReadProtectedFile(bytes, KrBase::UTF8StringFromW(who), recipients);
    }

    // The clear copy as the open command leaves it: alice's decryption in a fresh folder under
    // the content's name.
    fs::path ClearCopy(const fs::path& original, const std::u16string& contentName)
    {
        const fs::path folder = temporary_ / ("copy" + std::to_string(++copies_));
        fs::create_directories(folder);
        const fs::path copy = folder / KrBase::UTF8StringFromW(contentName);
        WriteFileBytes(copy, Open(original, kAlice));
        return copy;
    }

    // `adjust`, when given, changes the session before the host takes it.
    ComPtr<COpenLeafvaneDialog> NewHost(const fs::path& original, const fs::path& clearCopy,
                                        const std::u16string& contentName, bool useOle = true,
                                        const std::function<void(COpenLeafvaneDialog::Session&)>& adjust = {})
    {
        ComPtr<COpenLeafvaneDialog> host = COpenLeafvaneDialog::Create();
        COpenLeafvaneDialog::Session session;
        session.originalPath = Wide(original);
        session.clearCopyPath = Wide(clearCopy);
        session.contentFileName = contentName;
        session.library = lib;
        session.store = store;
        session.decryptor = alice_;
        session.accessList = {kAlice, kBob};
        session.openFileMutex =
            CreateMutexW(nullptr, FALSE, GlobalTools::GetOpenFileMutexName(session.originalPath).c_str());
        session.useOle = useOle;
        session.parent = window_;
        if (adjust) adjust(session);
        host->SetSession(std::move(session));
        return host;
    }

    // Runs the host modally on this thread while `user` drives the editor DoVerb started (null
    // when none did) from another; the dialog's result. The wait for an editor ends with the
    // dialog: none starts after it.
    INT_PTR Run(COpenLeafvaneDialog* host, const std::function<void(std::shared_ptr<Editor>)>& user,
                DWORD editorWaitMs = 10000)
    {
        host->FileLock().Lock();
        std::atomic<bool> ended{false};
        std::thread person([&] {
            std::shared_ptr<Editor> editor = platform::ole::testing::WaitForEditor(editorWaitMs, ended);
            user(editor);
        });
        const INT_PTR result = host->DoModal(window_);
        ended = true;
        host->FileLock().Unlock();
        person.join();
        return result;
    }

    // The edit the host ended holding for the open command's decrypted copy; "" when none.
    static std::string HeldEdit(COpenLeafvaneDialog* host)
    {
        ComPtr<IStream> edit = host->TakeUnsavedEdit();
        std::string bytes;
        if (!edit) return bytes;
        LARGE_INTEGER zero{};
        edit->Seek(zero, STREAM_SEEK_SET, nullptr);
        char piece[65536];
        for (ULONG n = 0; SUCCEEDED(edit->Read(piece, sizeof piece, &n)) && n > 0;) bytes.append(piece, n);
        return bytes;
    }

    std::vector<Box> Boxes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return boxes_;
    }
    std::vector<std::u16string> Captions()
    {
        std::vector<std::u16string> captions;
        for (const Box& b : Boxes()) captions.push_back(b.caption);
        return captions;
    }
    void AnswerSaveChanges(std::vector<int> answers)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        saveAnswers_ = std::move(answers);
    }
    // The temporary files ("AHA" prefix) a save leaves in the user's temporary folder.
    static std::vector<std::string> LeftTemporaryFiles()
    {
        std::vector<std::string> left;
        const std::u16string probe = KrBase::GetTempFilepath();
        const fs::path folder = fs::path(KrBase::UTF8StringFromW(probe)).parent_path();
        fs::remove(KrBase::UTF8StringFromW(probe));
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind("AHA", 0) == 0) left.push_back(entry.path().string());
        return left;
    }
    // Serves what other apartments left for this thread (their last releases among them).
    static void PumpMessages()
    {
        MSG msg;
        for (int i = 0; i < 20; ++i) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            Sleep(5);
        }
    }
    static void WaitUntilChanged(const fs::path& file, const std::string& before)
    {
        for (int i = 0; i < 2000 && ReadFileBytes(file) == before; ++i) Sleep(10);
    }
    // Posts the host's Cancel so that a test that lost its editor still ends.
    static void Abandon(COpenLeafvaneDialog* host)
    {
        for (int i = 0; i < 100 && !host->Window(); ++i) Sleep(20);
        if (host->Window()) PostMessageW(host->Window(), WM_COMMAND, IDCANCEL, 0);
    }

    std::shared_ptr<ScriptedDriver> driver_;
    HWND window_ = nullptr;
    std::shared_ptr<ToskIdentity> alice_;
    fs::path folder_, temporary_;
    int copies_ = 0;
    std::mutex mutex_;
    std::vector<Box> boxes_;
    std::vector<int> saveAnswers_;
    std::function<void()> onSaveChanges_;  // called as the "Save Changes" box shows
};

// ---------------------------------------------------------------------------------------------
// End to end
// ---------------------------------------------------------------------------------------------

TEST_F(OpenLeafvaneTest, AnEditSavedInTheServerIsProtectedAgainForTheSamePeople)
{
    struct Case {
        const char* what;
        std::u16string contentName;
        std::string before, after;  // the document as the editor holds it
        std::function<std::string(const std::string&)> compare;
    };
    auto same = [](const std::string& s) { return s; };
    const Case cases[] = {
        {"docx in its Package stream", u"report.docx", "PK docx before", "PK docx after the edit", same},
        {"doc as the whole storage", u"notes.doc", CompoundDocument("doc before"), CompoundDocument("doc edited"),
         WordDocumentOf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = KrBase::UTF8StringFromW(c.contentName);
        const fs::path original = Protect(name + ".wpx", c.before, c.contentName);
        const fs::path copy = ClearCopy(original, c.contentName);
        const std::string copyBefore = ReadFileBytes(copy);
        const std::string protectedBefore = ReadFileBytes(original);
        ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, c.contentName);
        const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
            if (!editor) return Abandon(host.Get());
            EXPECT_EQ(c.compare(editor->Document()), c.compare(c.before));
            editor->SetDocument(c.after);
            EXPECT_EQ(editor->Save(), S_OK);
            // The user closes the editor once the wait dialog of the save has gone.
            WaitUntilChanged(original, protectedBefore);
            editor->Close();
        });
        // The server edited a copy of the compound file: the clear copy is as it was.
        EXPECT_EQ(ReadFileBytes(copy), copyBefore);
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(Captions(), std::vector<std::u16string>{u"Save Changes"});
        std::set<std::string> recipients;
        EXPECT_EQ(c.compare(Open(original, kBob, &recipients)), c.compare(c.after));
        EXPECT_EQ(recipients, (std::set<std::string>{"alice@open.test", "bob@open.test"}));
        // The new version's temporary files and the object's storage are gone with the host.
        host.Reset();
        PumpMessages();
        EXPECT_EQ(CKrCOM3Module::Instance().Objects().Count(), 0) << "the host is still alive";
        EXPECT_EQ(FindWindowW(u"OpusApp", nullptr), nullptr) << "the server's window is still there";
        EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
        boxes_.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Host cases
// ---------------------------------------------------------------------------------------------

TEST_F(OpenLeafvaneTest, NoLeavesTheOriginalAndClosingAsksOnceMore)
{
    const fs::path original = Protect("report.docx.wpx", "before", u"report.docx");
    const std::string protectedBefore = ReadFileBytes(original);
    const fs::path copy = ClearCopy(original, u"report.docx");
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    AnswerSaveChanges({IDNO, IDNO});
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        editor->SetDocument("edited");
        editor->Save();
        // The save runs later, from the host's own loop: the user closes the editor once its
        // question has been answered, not while it is still to come (it would then be the only one).
        for (int i = 0; i < 1000 && Captions().empty(); ++i) Sleep(10);
        for (int i = 0; i < 1000 && FindWindowW(nullptr, u"Save Changes"); ++i) Sleep(10);
        editor->Close();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(host->EndedWithUnsavedEdit());
    EXPECT_EQ(HeldEdit(host.Get()), "");
    EXPECT_EQ(Captions(), (std::vector<std::u16string>{u"Save Changes", u"Save Changes"}));
    EXPECT_EQ(Boxes()[0].text, u"Do you want to save changes to report.docx.wpx?");
    EXPECT_EQ(ReadFileBytes(original), protectedBefore);
}

TEST_F(OpenLeafvaneTest, AReadOnlyOriginalIsSavedAsAndTheSessionMovesToTheNewFile)
{
    const fs::path original = Protect("report.docx.wpx", "before", u"report.docx");
    const fs::path copy = ClearCopy(original, u"report.docx");
    ASSERT_TRUE(SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string protectedBefore = ReadFileBytes(original);
    const fs::path moved = folder_ / "moved.wpx";
    driver_->Queue(Match::Caption(u"Save As"),
                   ScriptedDriver::Steps({ScriptedDriver::Type(edt1, Wide(moved)), ScriptedDriver::PressButton(IDOK)}));
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    std::u16string titleBefore, titleAfter;
    bool movedLocked = false;
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        titleBefore = editor->Title();
        editor->SetDocument("first");
        editor->Save();
        // The save runs from the host's own loop after the call.
        for (int i = 0; i < 1000 && editor->Title() == titleBefore; ++i) Sleep(10);
        titleAfter = editor->Title();
        // The file lock follows the session: nobody else may write the new file.
        HANDLE other = CreateFileW(Wide(moved).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        movedLocked = other == INVALID_HANDLE_VALUE;
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        editor->SetDocument("second");
        editor->Save();
        editor->Close();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(titleBefore, u"Orvanta Leafvane - report_docx (Read only)");
    EXPECT_EQ(titleAfter, u"Orvanta Leafvane - moved");
    EXPECT_TRUE(movedLocked);
    EXPECT_EQ(Open(moved, kBob), "second");
    EXPECT_EQ(ReadFileBytes(original), protectedBefore);
    EXPECT_EQ(host->OriginalPath(), Wide(moved));
    // The later save asked to write over the new file; the mutex is the new file's.
    EXPECT_EQ(Captions(), std::vector<std::u16string>{u"Save Changes"});
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, GlobalTools::GetOpenFileMutexName(Wide(moved)).c_str());
    EXPECT_NE(mutex, nullptr);
    if (mutex) CloseHandle(mutex);
}

TEST_F(OpenLeafvaneTest, APdfContainerIsWrittenAsAContainerWhateverNameIsChosen)
{
    const fs::path original = Protect("report_pdf.pdf", "%PDF-1.4 before", u"report.pdf", true);
    const fs::path copy = ClearCopy(original, u"report.pdf");
    ASSERT_TRUE(SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_READONLY));
    const fs::path chosen = folder_ / "chosen.wpx";
    driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::Steps({ScriptedDriver::Type(edt1, Wide(chosen)),
                                                                      ScriptedDriver::PressButton(IDOK)}));
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.pdf");
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        // Content shown in the viewer counts as changed at every save.
        editor->Save();
        editor->Close();
    });
    EXPECT_EQ(result, IDOK);
    // The save dialog keeps the original's extension; the form is the container's in any case.
    const fs::path written = folder_ / "chosen.wpx.pdf";
    EXPECT_EQ(host->OriginalPath(), Wide(written));
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(ReadFileBytes(written).rfind("%Orvanta:1.0:pdf", 0), 0u) << "not a PDF container";
    EXPECT_EQ(Open(written, kBob), "%PDF-1.4 before");
}

TEST_F(OpenLeafvaneTest, AnExistingFileChosenInTheSaveDialogIsReplacedOrPutBackAndNothingOfItStays)
{
    struct Case {
        const char* name;
        DWORD moveError;  // of the moves onto the chosen file; 0: they succeed
        int failures;     // how many moves onto it fail
        std::vector<std::u16string> captions;
    };
    const Case cases[] = {
        {"replaced", ERROR_SUCCESS, 0, {u"Confirm Save As"}},
        {"move fails", ERROR_DISK_FULL, 1, {u"Confirm Save As", u"File Uncreatable Error"}},
        // Nothing is moved away from the file's name first, so nothing has to be put back.
        {"every move onto it fails", ERROR_DISK_FULL, 3, {u"Confirm Save As", u"File Uncreatable Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boxes_.clear();
        }
        const fs::path original = Protect("report.docx.wpx", "before", u"report.docx");
        const fs::path copy = ClearCopy(original, u"report.docx");
        ASSERT_TRUE(SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_READONLY));
        const fs::path existing = folder_ / "existing.wpx";
        WriteFileBytes(existing, "an older file");
        driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::Steps({ScriptedDriver::Type(edt1, Wide(existing)),
                                                                          ScriptedDriver::PressButton(IDOK)}));
        // Only the renames onto the chosen file fail: the file stays as it was.
        for (int i = 0; i < c.failures; ++i) platform::kernel::testing::FailNextMoveTo(Wide(existing), c.moveError);
        ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
        const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
            if (!editor) return Abandon(host.Get());
            editor->SetDocument("replacing");
            editor->Save();
            editor->Close();
        });
        platform::kernel::testing::ClearMoveFailures();
        if (c.moveError == ERROR_SUCCESS) {
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(Open(existing, kBob), "replacing");
        } else {
            // The server has closed: the edit is held for the command's decrypted copy.
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_TRUE(host->EndedWithUnsavedEdit());
            EXPECT_EQ(HeldEdit(host.Get()), "replacing");
            EXPECT_EQ(ReadFileBytes(existing), "an older file");
            EXPECT_EQ(host->OriginalPath(), Wide(original));
        }
        // Nothing of the new protected copy stays, beside the file or in the temporary folder.
        EXPECT_EQ(Captions(), c.captions);
        EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
        SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove(original);
        fs::remove(existing);
        fs::remove(copy);
    }
}

// A name chosen in the save dialog that is a link stands for the file it leads to: the new version
// replaces that file where it is, the link stays the same link, and the session moves to that
// file. A link that leads nowhere is told, and the edit is held for the command's decrypted copy.
TEST_F(OpenLeafvaneTest, AFileChosenThroughALinkIsReplacedWhereItIs)
{
    const fs::path elsewhere = fs::path(root().path()) / "elsewhere";
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "a link to nothing" : "a link to a file");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boxes_.clear();
        }
        const fs::path original = Protect("report.docx.wpx", "before", u"report.docx");
        const fs::path copy = ClearCopy(original, u"report.docx");
        ASSERT_TRUE(SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_READONLY));
        fs::create_directories(elsewhere);
        const fs::path existing = elsewhere / "existing.wpx";
        WriteFileBytes(existing, "an older file");
        const fs::path link = folder_ / "link.wpx";
        const fs::path text = broken ? "../elsewhere/gone.wpx" : "../elsewhere/existing.wpx";
        fs::create_symlink(text, link);
        driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::Steps({ScriptedDriver::Type(edt1, Wide(link)),
                                                                          ScriptedDriver::PressButton(IDOK)}));
        // Told, the person is asked again at the close, and gives up.
        if (broken) driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::PressButton(IDCANCEL));
        ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
        const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
            if (!editor) return Abandon(host.Get());
            editor->SetDocument("replacing");
            editor->Save();
            for (int i = 0; i < 2000 && broken; ++i) {
                const std::vector<std::u16string> captions = Captions();
                if (std::find(captions.begin(), captions.end(), u"Broken Link") != captions.end()) break;
                Sleep(10);
            }
            editor->Close();
        });
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::read_symlink(link), text);
        if (broken) {
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_EQ(HeldEdit(host.Get()), "replacing");
            const std::vector<std::u16string> captions = Captions();
            EXPECT_NE(std::find(captions.begin(), captions.end(), u"Broken Link"), captions.end());
            EXPECT_EQ(ReadFileBytes(existing), "an older file");
            EXPECT_EQ(host->OriginalPath(), Wide(original));
        } else {
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(Open(existing, kBob), "replacing");
            EXPECT_EQ(host->OriginalPath(), Wide(fs::canonical(existing)));
        }
        EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
        SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove(original);
        fs::remove(copy);
        fs::remove(link);
        fs::remove_all(elsewhere);
    }
}

// The new version goes over the original in one rename from beside it, the original never leaving
// its name: when that rename fails (each time it is tried), the original is whole, the failure is
// told, nothing of the new version stays beside it or in the temporary folder, and the edit, which
// the closed server no longer holds, is held for the command's decrypted copy.
TEST_F(OpenLeafvaneTest, ARenameOverTheOriginalThatFailsLeavesItWhole)
{
    const fs::path original = Protect("report.docx.wpx", "PK before", u"report.docx");
    const fs::path copy = ClearCopy(original, u"report.docx");
    const std::string before = ReadFileBytes(original);
    for (int i = 0; i < 3; ++i) platform::kernel::testing::FailNextMoveTo(Wide(original), ERROR_DISK_FULL);
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        editor->SetDocument("PK after");
        editor->Save();
        editor->Close();
    });
    platform::kernel::testing::ClearMoveFailures();
    EXPECT_EQ(HeldEdit(host.Get()), "PK after");
    host.Reset();
    PumpMessages();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Captions(), (std::vector<std::u16string>{u"Save Changes", u"File Uncreatable Error"}));
    EXPECT_TRUE(ReadFileBytes(original) == before) << "the original changed";
    EXPECT_EQ(Open(original, kBob), "PK before");
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename().string().rfind("AHA", 0), std::string::npos) << entry.path();
    }
    EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
}

// Another program saves over the original just before the edit's save replaces it (after the look
// that the original is still named): its save is kept, and the edit is told as having lost its
// original, held to be saved elsewhere.
TEST_F(OpenLeafvaneTest, ASaveOverTheOriginalAsTheEditReplacesItIsKept)
{
    const fs::path original = Protect("report.docx.wpx", "PK before", u"report.docx");
    const fs::path copy = ClearCopy(original, u"report.docx");
    int saves = 0;
    platform::kernel::testing::SetPlacementStepHook([&](const char* step, const std::string& name) {
        const std::string at = step;
        if (name != original.string() || saves > 0 || (at != "move" && at != "place" && at != "exchange")) return;
        ++saves;
        std::ofstream(folder_ / "other.tmp", std::ios::binary) << "another program's save";
        fs::rename(folder_ / "other.tmp", original);
    });
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        editor->SetDocument("PK after");
        editor->Save();
        editor->Close();
    });
    platform::kernel::testing::SetPlacementStepHook(nullptr);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(HeldEdit(host.Get()), "PK after");
    host.Reset();
    PumpMessages();
    EXPECT_NE(result, IDOK);
    EXPECT_EQ(ReadFileBytes(original), "another program's save");
    const std::vector<std::u16string> captions = Captions();
    EXPECT_NE(std::find(captions.begin(), captions.end(), u"File Removed or Replaced"), captions.end());
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename().string().rfind("AHA", 0), std::string::npos) << entry.path();
    }
}

// The server closes with an edit whose container cannot be written: the failure is told, the
// original is whole, and the edit is held for the command's decrypted copy.
TEST_F(OpenLeafvaneTest, AContainerThatCannotBeWrittenAtTheCloseKeepsTheEditForADecryptedCopy)
{
    const fs::path original = Protect("report_pdf.pdf", "%PDF-1.4 before", u"report.pdf", true);
    const fs::path copy = ClearCopy(original, u"report.pdf");
    const std::string before = ReadFileBytes(original);
    const std::u16string cover = GlobalTools::GetReadMeSetting();
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", Wide(folder_ / "no-cover.pdf"));
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.pdf");
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        editor->SetDocument("%PDF-1.4 edited");
        editor->Save();
        editor->Close();
    });
    KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", cover);
    EXPECT_EQ(HeldEdit(host.Get()), "%PDF-1.4 edited");
    host.Reset();
    PumpMessages();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Captions(), (std::vector<std::u16string>{u"Save Changes", u"Unexpected Error"}));
    EXPECT_TRUE(ReadFileBytes(original) == before) << "the original changed";
    EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
}

// A save that runs out of room (a file-size limit from the first "Save Changes" on) keeps the
// original byte for byte, and nothing of the failed save stays beside it. Once the server has
// closed, the edit exists only in the host's snapshot: a document whose content is a stream of it
// is held whole for the command's decrypted copy; one whose content is the whole compound file,
// which is taken out through a file on the full disk, cannot be, and the user is told that the
// changes were not saved, never answered as saved.
TEST_F(OpenLeafvaneTest, ASaveThatRunsOutOfRoomKeepsTheOriginal)
{
    const std::string big(1 << 20, 'x');
    const struct {
        std::u16string contentName;
        std::string before, edited;
        INT_PTR result;
        bool held;
        std::u16string lastBox;
    } cases[] = {
        {u"report.docx", "PK before", "PK " + big, IDCANCEL, true, u"Unexpected Error"},
        {u"notes.doc", CompoundDocument("before"), CompoundDocument(big), IDABORT, false, u"Changes Not Saved"},
    };
    for (const auto& c : cases) {
        const std::string name = KrBase::UTF8StringFromW(c.contentName);
        SCOPED_TRACE(name);
        boxes_.clear();
        const fs::path original = Protect(name + ".wpx", c.before, c.contentName);
        const fs::path copy = ClearCopy(original, c.contentName);
        const std::string before = ReadFileBytes(original);
        ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, c.contentName);
        // The limit comes once the server has saved its storage, as the user confirms the save: the
        // new protected file is what runs out of room.
        std::unique_ptr<doccomtest::FileSizeLimit> full;
        onSaveChanges_ = [&] {
            if (!full) full = std::make_unique<doccomtest::FileSizeLimit>();
        };
        // The user closes the editor once the failed save has ended (the host's own loop is idle
        // again), so that the close's save runs with the disk full from its start.
        std::atomic<bool> failedSaveEnded{false};
        driver_->Queue(Match::Caption(u"Unexpected Error"), [&](const WindowView& view) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                boxes_.push_back({view.caption, {}});
            }
            driver_->Queue(Match::Template(IDD_OPEN_LEAFVANE), [&](const WindowView&) { failedSaveEnded = true; });
            platform::ui::PressId(view.hwnd, IDOK);
        });
        const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
            if (!editor) return Abandon(host.Get());
            editor->SetDocument(c.edited);
            editor->Save();
            for (int i = 0; i < 2000 && !failedSaveEnded; ++i) Sleep(10);
            editor->Close();
        });
        EXPECT_TRUE(failedSaveEnded) << "the first save did not fail";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            onSaveChanges_ = nullptr;
        }
        ASSERT_TRUE(full) << "the save was never confirmed";
        full.reset();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host->EndedWithUnsavedEdit(), c.held);
        EXPECT_TRUE(HeldEdit(host.Get()) == (c.held ? c.edited : "")) << "the edit is not held whole";
        host.Reset();
        PumpMessages();
        const std::vector<std::u16string> captions = Captions();
        EXPECT_NE(std::find(captions.begin(), captions.end(), u"Unexpected Error"), captions.end())
            << "the failed save was not told";
        EXPECT_EQ(captions.back(), c.lastBox);
        EXPECT_TRUE(ReadFileBytes(original) == before) << "the original changed";
        for (const auto& entry : fs::directory_iterator(folder_)) {
            EXPECT_EQ(entry.path().filename().string().rfind("AHA", 0), std::string::npos) << entry.path();
        }
        EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
    }
}

TEST_F(OpenLeafvaneTest, AnOriginalWhoseShareIsGoneIsToldOfAndSavedElsewhere)
{
    // The original lies on a share whose connection goes while the document is edited.
    const fs::path share = folder_ / "share";
    fs::create_directories(share);
    const fs::path original = Protect("share/report.docx.wpx", "before", u"report.docx");
    const std::string protectedBefore = ReadFileBytes(original);
    const fs::path copy = ClearCopy(original, u"report.docx");
    const fs::path moved = folder_ / "moved.wpx";
    driver_->Queue(Match::Caption(u"Save As"),
                   ScriptedDriver::Steps({ScriptedDriver::Type(edt1, Wide(moved)), ScriptedDriver::PressButton(IDOK)}));
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        platform::kernel::testing::SetUnreachable(Wide(share), true);
        editor->SetDocument("edited offline");
        editor->Save();
        editor->Close();
    });
    platform::kernel::testing::SetUnreachable(Wide(share), false);
    EXPECT_EQ(result, IDOK);
    // Told why, with OK leading to the save dialog; no question whether to save.
    ASSERT_EQ(Captions(), std::vector<std::u16string>{u"File Unwritable Error"});
    EXPECT_EQ(Boxes()[0].text, u"The network location cannot be reached.\r\n");
    EXPECT_EQ(Open(moved, kBob), "edited offline");
    EXPECT_EQ(host->OriginalPath(), Wide(moved));
    EXPECT_EQ(ReadFileBytes(original), protectedBefore);
}

TEST_F(OpenLeafvaneTest, OpeningFailuresEndWithTheirResults)
{
    struct Case {
        const char* what;
        HRESULT doVerb;  // S_OK: no failure
        std::u16string contentName;
        std::u16string openCommand;  // launch route when not empty
        INT_PTR result;
        std::vector<std::u16string> boxes;
        bool startThrows = false;  // the PDF editor's start throws before the editor has the document
    };
    const Case cases[] = {
        {"the server faults", RPC_E_SERVERFAULT, u"a.docx", u"", IDRETRY, {}},
        // An application that does not take the document is told, never a silent end.
        {"S_FALSE is a failure too", S_FALSE, u"a.docx", u"", IDABORT, {u"Cannot Open File"}},
        {"another failure", E_FAIL, u"a.docx", u"", IDABORT, {u"Cannot Open File"}},
        {"no server for the type", S_OK, u"a.pptx", u"", IDABORT, {u"Cannot Open File"}},
        {"the PDF editor does not start",
         S_OK,
         u"a.pdf",
         u"\"/opt/no such editor/edit\" \"%1\"",
         IDABORT,
         {u"Cannot Open File"}},
        {"a type whose saves cannot be taken back out is extracted instead", S_OK, u"a.rtf", u"", IDCANCEL, {}},
        {"the open command names the suite's own filer",
         S_OK,
         u"a.pdf",
         u"/opt/orvanta/KrFiler2.exe \"%1\"",
         IDCANCEL,
         {}},
        // Nothing was edited: no decrypted copy is offered for an edit, and the failure is told.
        {"the PDF editor's start fails with an exception",
         S_OK,
         u"a.pdf",
         u"/opt/pdfedit \"%1\"",
         IDABORT,
         {u"Cannot Open File"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        const fs::path original = folder_ / "a.wpx";
        WriteFileBytes(original, "protected");
        const fs::path copy = temporary_ / c.contentName;
        WriteFileBytes(copy, "clear");
        if (c.doVerb != S_OK) platform::ole::testing::FailNextDoVerb(u"docx", c.doVerb);
        KrBase::SetUserRegistryString(kLeafvane, u"PDFOpenCommand", c.openCommand);
        ComPtr<COpenLeafvaneDialog> host =
            NewHost(original, copy, c.contentName, c.openCommand.empty(), [&](COpenLeafvaneDialog::Session& session) {
                if (c.startThrows)
                    session.startEditor = [](const std::u16string&, const std::u16string&) -> bool {
                        throw std::runtime_error("no process could be made");
                    };
            });
        const INT_PTR result = Run(
            host.Get(),
            [&](std::shared_ptr<Editor> editor) {
                EXPECT_FALSE(editor);
                if (editor) editor->Close();
            },
            300);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Captions(), c.boxes);
        EXPECT_FALSE(host->EndedWithUnsavedEdit());
        EXPECT_EQ(ReadFileBytes(original), "protected");
    }
}

TEST_F(OpenLeafvaneTest, ASecondStartWhileEditingDoesNothingAndTheDialogIsNeverShown)
{
    const fs::path original = folder_ / "a.wpx";
    WriteFileBytes(original, "protected");
    const fs::path copy = temporary_ / "a.docx";
    WriteFileBytes(copy, "clear");
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"a.docx");
    bool visible = true;
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        PostMessageW(host->Window(), WM_APP, 0, 0);
        PostMessageW(host->Window(), WM_COMMAND, IDOK, 0);
        EXPECT_EQ(platform::ole::testing::WaitForEditor(500), nullptr);
        visible = IsWindowVisible(host->Window());
        editor->Close();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(visible);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(OpenLeafvaneTest, TheCloseDialogsMessageEndsTheSessionWithoutSaving)
{
    const fs::path original = folder_ / "a.wpx";
    WriteFileBytes(original, "protected");
    const fs::path copy = temporary_ / "a.docx";
    WriteFileBytes(copy, "clear");
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"a.docx");
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        editor->SetDocument("edited");
        PostMessageW(host->Window(), KrBase::GetCloseDialogsMessage(), 0, 0);
        for (int i = 0; i < 200 && editor->Running(); ++i) Sleep(10);
        EXPECT_FALSE(editor->Running());
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(ReadFileBytes(original), "protected");
}

TEST_F(OpenLeafvaneTest, TheWindowFinderBringsTheServerWindowToTheFront)
{
    struct Case {
        std::u16string contentName;
        int server;
        std::u16string topClass;  // empty: nothing is found
    };
    const Case cases[] = {
        {u"a.doc", 2, u"OpusApp"},
        {u"a.xls", 4, u"XLMAIN"},
        {u"a.ppt", 5, u"PP12FrameClass"},
        {u"a.docx", 1, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(c.contentName));
        const fs::path original = folder_ / "a_file.wpx";
        WriteFileBytes(original, "protected");
        const fs::path copy = temporary_ / c.contentName;
        WriteFileBytes(copy, c.contentName == u"a.docx" ? std::string("clear") : CompoundDocument("clear", c.server));
        ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, c.contentName);
        HWND front = nullptr, expected = nullptr;
        const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
            if (!editor) return Abandon(host.Get());
            expected = FindWindowW(c.topClass.empty() ? u"OpusApp" : c.topClass.c_str(), nullptr);
            // The front timer runs once, half a second after the start.
            for (int i = 0; i < 150 && GetForegroundWindow() != expected; ++i) Sleep(10);
            front = GetForegroundWindow();
            editor->Close();
        });
        EXPECT_EQ(result, IDOK);
        if (c.topClass.empty()) {
            EXPECT_NE(front, FindWindowW(u"OpusApp", nullptr));
        } else {
            EXPECT_NE(expected, nullptr);
            EXPECT_EQ(front, expected);
        }
    }
}

TEST_F(OpenLeafvaneTest, WaitToLockFileComesFromTheUserThenTheMachine)
{
    auto setDword = [](HKEY root, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, kLeafvane.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, u"WaitToLockFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    };
    EXPECT_EQ(COpenLeafvaneDialog::WaitToLockFileDelay(), 3000u);
    setDword(HKEY_LOCAL_MACHINE, 40);
    EXPECT_EQ(COpenLeafvaneDialog::WaitToLockFileDelay(), 40u);
    setDword(HKEY_CURRENT_USER, 0xFFFFFFFF);
    EXPECT_EQ(COpenLeafvaneDialog::WaitToLockFileDelay(), 40u);
    setDword(HKEY_CURRENT_USER, 7);
    EXPECT_EQ(COpenLeafvaneDialog::WaitToLockFileDelay(), 7u);
}

TEST_F(OpenLeafvaneTest, TheContentNameIsUsedOnlyAsABaseName)
{
    const struct {
        std::u16string stored, used;
    } cases[] = {
        {u"report.docx", u"report.docx"},
        {u"../../home/alice/.profile.docx", u".profile.docx"},
        {u"C:\\Users\\x\\report.pdf", u"report.pdf"},
        {u"..", u"Document"},
        {u".", u"Document"},
        {u"", u"Document"},
        {u"dir/", u"Document"},
        {u"bad\nname.pdf", u"Document.pdf"},
        {u"x.pd\x01", u"Document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(KrBase::UTF8StringFromW(c.stored));
        EXPECT_EQ(COpenLeafvaneDialog::SafeContentFileName(c.stored), c.used);
    }
}

TEST_F(OpenLeafvaneTest, ASnapshotTakenWhileADelayedSaveRunsIsWrittenAfterIt)
{
    const fs::path original = Protect("report.docx.wpx", "before", u"report.docx");
    const fs::path copy = ClearCopy(original, u"report.docx");
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    std::shared_ptr<Editor> running;
    std::atomic<int> stage{0};  // 1: saving inside the question, 2: both saves served
    // The editor's saves inside the question, and the answer after them, come from this thread.
    // Declared after what it uses, it is joined before they go, however the test ends.
    std::jthread inner;
    // The first question comes while the first delayed save runs: the user saves twice more in
    // the editor before answering it.
    driver_->Queue(Match::Caption(u"Save Changes"), [&](const WindowView& view) {
        stage = 1;
        const HWND box = view.hwnd;
        inner = std::jthread([&running, &stage, box] {
            running->SetDocument("second");
            running->Save();
            running->SetDocument("third");
            running->Save();
            stage = 2;
            platform::ui::PressId(box, IDYES);
        });
    });
    std::string afterFirst;
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        running = editor;
        editor->SetDocument("first");
        editor->Save();
        for (int i = 0; i < 1000 && stage != 2; ++i) Sleep(10);
        // Both questions answered Yes: the second save wrote the newest snapshot.
        for (int i = 0; i < 1000 && Captions().size() < 2; ++i) Sleep(10);
        // The second save runs after its question on the host's own thread: wait for its rename
        // (bounded) rather than a fixed time, which a loaded machine can outrun.
        for (int i = 0; i < 1000; ++i) {
            afterFirst = Open(original, kBob);
            if (afterFirst == "third") break;
            Sleep(10);
        }
        editor->Close();
    });
    if (inner.joinable()) inner.join();
    EXPECT_EQ(stage, 2);
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(afterFirst, "third");
    EXPECT_EQ(Open(original, kBob), "third");
}

// The user edits while a save's question is open and saves again once that save is written. The
// write-back leaves the object clean, so that later save finds nothing to do: the edit is taken by
// the write-back itself, as its next snapshot, and never lost.
TEST_F(OpenLeafvaneTest, AnEditMadeWhileASaveRunsIsWrittenAfterIt)
{
    const fs::path original = Protect("report.docx.wpx", "before", u"report.docx");
    const fs::path copy = ClearCopy(original, u"report.docx");
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, copy, u"report.docx");
    std::shared_ptr<Editor> running;
    std::atomic<bool> asked{false};
    driver_->Queue(Match::Caption(u"Save Changes"), [&](const WindowView& view) {
        running->SetDocument("second");
        asked = true;
        platform::ui::PressId(view.hwnd, IDYES);
    });
    std::string written;
    const INT_PTR result = Run(host.Get(), [&](std::shared_ptr<Editor> editor) {
        if (!editor) return Abandon(host.Get());
        running = editor;
        editor->SetDocument("first");
        editor->Save();
        // Saved again once the first save has written its snapshot.
        for (int i = 0; i < 1000 && !asked; ++i) Sleep(10);
        for (int i = 0; i < 1000 && Open(original, kBob) == "before"; ++i) Sleep(10);
        editor->Save();
        for (int i = 0; i < 1000; ++i) {
            written = Open(original, kBob);
            if (written == "second") break;
            Sleep(10);
        }
        editor->Close();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(written, "second");
    EXPECT_EQ(Open(original, kBob), "second");
}

// ---------------------------------------------------------------------------------------------
// Launch route
// ---------------------------------------------------------------------------------------------

class LaunchRouteTest : public OpenLeafvaneTest {
protected:
    void SetUp() override
    {
        OpenLeafvaneTest::SetUp();
        if (HasFatalFailure()) return;
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, kLeafvane.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        const DWORD noDelay = 0;
        RegSetValueExW(key, u"WaitToLockFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&noDelay), sizeof noDelay);
        RegCloseKey(key);
        record_ = fs::path(root().path()) / "editor-arguments.txt";
        setenv("KR_PDF_EDITOR_RECORD", record_.string().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KR_PDF_EDITOR_RECORD");
        OpenLeafvaneTest::TearDown();
    }
    static void Editor(const char* mode)
    {
        KrBase::SetUserRegistryString(
            kLeafvane, u"PDFOpenCommand",
            KrBase::WStringFromUTF8(std::string("\"") + KR_PDF_EDITOR + "\" " + mode + " \"%1\""));
    }
    INT_PTR RunLaunch(COpenLeafvaneDialog* host)
    {
        return Run(
            host, [](std::shared_ptr<platform::ole::testing::Editor>) {}, 0);
    }
    fs::path record_;
};

TEST_F(LaunchRouteTest, AChangedPdfIsWrittenBackAsAContainerAndAnUnchangedOneIsWiped)
{
    // A name with blanks and a placeholder stays one argument of the editor, as it is.
    const std::u16string contentName = u"my report %1 v1.pdf";
    const fs::path original = Protect("report_pdf.pdf", "%PDF-1.4 before", contentName, true);
    const std::string protectedBefore = ReadFileBytes(original);

    const fs::path unchanged = ClearCopy(original, contentName);
    Editor("keep");
    ComPtr<COpenLeafvaneDialog> host = NewHost(original, unchanged, contentName, false);
    EXPECT_EQ(RunLaunch(host.Get()), IDOK);
    EXPECT_FALSE(fs::exists(unchanged));
    EXPECT_EQ(ReadFileBytes(original), protectedBefore);
    std::ifstream arguments(record_);
    std::string program, mode, path;
    std::getline(arguments, program);
    std::getline(arguments, mode);
    std::getline(arguments, path);
    EXPECT_EQ(mode, "keep");
    EXPECT_EQ(path, unchanged.string());

    const fs::path edited = ClearCopy(original, contentName);
    Editor("write");
    host = NewHost(original, edited, contentName, false);
    EXPECT_EQ(RunLaunch(host.Get()), IDOK);
    EXPECT_EQ(ReadFileBytes(original).rfind("%Orvanta:1.0:pdf", 0), 0u) << "not a PDF container";
    std::set<std::string> recipients;
    EXPECT_EQ(Open(original, kBob, &recipients), "%PDF-1.4 edited by the PDF editor");
    EXPECT_EQ(recipients, (std::set<std::string>{"alice@open.test", "bob@open.test"}));
    // No question on this route: the user saved in the editor.
    EXPECT_EQ(Captions(), std::vector<std::u16string>{});
    EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
}

// An edit the editor saved that is not written back, refused (the save dialog of a read-only
// original, the box of an original whose share is gone, each cancelled) or failed (the container
// cannot be written, the saved copy cannot be opened as another program holds it, an exception once
// the editor had the document): the original is as it was, a failure is told, and the edited copy
// stays for the command's decrypted copy.
TEST_F(LaunchRouteTest, AnEditNotWrittenBackKeepsTheEditedCopyForADecryptedCopy)
{
    enum class Way { readOnly, shareGone, noCover, copyHeld, exception };
    const struct {
        const char* what;
        std::string folder;
        Way way;
        std::u16string shown;  // cancelled when it asks
    } cases[] = {
        {"the save dialog of a read-only original", "readonly", Way::readOnly, u"Save As"},
        {"the box of an original whose share is gone", "share", Way::shareGone, u"File Unwritable Error"},
        {"the container cannot be written", "nocover", Way::noCover, u"Unexpected Error"},
        {"the saved copy cannot be opened", "held", Way::copyHeld, u"Unexpected Error"},
        {"an exception once the editor had the document", "exception", Way::exception, u"Unexpected Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        const fs::path folder = folder_ / c.folder;
        fs::create_directories(folder);
        const fs::path original = Protect(c.folder + "/report_pdf.pdf", "%PDF-1.4 before", u"report.pdf", true);
        const std::string protectedBefore = ReadFileBytes(original);
        if (c.way == Way::readOnly) {
            ASSERT_TRUE(SetFileAttributesW(Wide(original).c_str(), FILE_ATTRIBUTE_READONLY));
        }
        const std::u16string cover = GlobalTools::GetReadMeSetting();
        if (c.way == Way::noCover) {
            KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", Wide(folder / "no-cover.pdf"));
        } else if (c.way == Way::readOnly || c.way == Way::shareGone) {
            driver_->Queue(Match::Caption(c.shown), [this](const WindowView& view) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    boxes_.push_back({view.caption, {}});
                }
                platform::ui::PressId(view.hwnd, IDCANCEL);
            });
        }
        const fs::path copy = ClearCopy(original, u"report.pdf");
        Editor("write");
        // Once the editor has let the copy go: another program takes it for itself, or the wait
        // ends in an exception.
        HANDLE holder = INVALID_HANDLE_VALUE;
        ComPtr<COpenLeafvaneDialog> host =
            NewHost(original, copy, u"report.pdf", false, [&](COpenLeafvaneDialog::Session& session) {
                if (c.way == Way::copyHeld) {
                    session.waitForEditor = [&holder](const std::u16string& path) {
                        const DWORD released = KrBase::WaitForFileUnlock(path);
                        holder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
                        return released;
                    };
                } else if (c.way == Way::exception) {
                    session.waitForEditor = [](const std::u16string& path) -> DWORD {
                        KrBase::WaitForFileUnlock(path);
                        throw std::runtime_error("the wait went wrong");
                    };
                }
            });
        if (c.way == Way::shareGone) platform::kernel::testing::SetUnreachable(Wide(folder), true);
        const INT_PTR result = RunLaunch(host.Get());
        platform::kernel::testing::SetUnreachable(Wide(folder), false);
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe", cover);
        if (c.way == Way::copyHeld) {
            EXPECT_NE(holder, INVALID_HANDLE_VALUE) << "the copy was not held";
            if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        }
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(Captions(), std::vector<std::u16string>{c.shown});
        // The edit is the clear copy's, which the command offers; the host holds none.
        EXPECT_TRUE(host->EndedWithUnsavedEdit());
        EXPECT_EQ(HeldEdit(host.Get()), "");
        EXPECT_EQ(ReadFileBytes(copy), "%PDF-1.4 edited by the PDF editor");
        EXPECT_EQ(ReadFileBytes(original), protectedBefore);
        EXPECT_EQ(LeftTemporaryFiles(), std::vector<std::string>{});
    }
}

}  // namespace
