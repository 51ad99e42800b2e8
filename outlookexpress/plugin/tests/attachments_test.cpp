// Attachments of notes against the test host's note windows: the plug-in's temporary folders,
// reading a compose window's attachments (from disk and through Save Attachments), writing a
// result back, the read path's helpers, and the dialogs the plug-in fills in and answers. The
// dialogs reach the plug-in as in Outlook Express: a CBT hook on the note's thread hands them to
// AttachOEWindow.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "KrAttachmentHandler.h"
#include "KrGUIHandler.h"
#include "KrOEPlugin.h"
#include "KrOEResources.h"
#include "KrOEUtility.h"
#include "mailcom/KrCOM2Lib.h"
#include "oehost.h"
#include "platform/com_bstr.h"
#include "platform/com_object.h"
#include "platform/com_testing.h"
#include "platform/core_debug.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/html.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/registry.h"
#include "platform/ui_commdlg.h"
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"
#include "read_fixture.h"
#include "recording_plugin.h"

namespace {

namespace fs = std::filesystem;
using oehost::Attachment;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using Lines = std::vector<std::string>;

// Binary mode keeps the bytes as they are, with no line-end conversion. A file that is missing or
// cannot be opened reads as an empty string, so a comparison with expected content also fails when
// the file was never written.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An existing file of that name is truncated. The stream is a temporary, so it is flushed and
// closed at the end of the statement and the next line already finds the bytes on disk. The parent
// folder must exist; it is not created here.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::u16string W(const fs::path& path)
{
    return platform::U16(path.string());
}

// The unique folders in `temp`, by name.
std::vector<std::string> UniqueFolders(const fs::path& temp)
{
    std::vector<std::string> names;
    // The save folder "oeattdir" also starts with "oea", so it has to be excluded by its whole
    // name. A plain file with the prefix is skipped as well.
    for (const auto& e : fs::directory_iterator(temp))
        if (e.is_directory() && e.path().filename().string().rfind("oea", 0) == 0 && e.path().filename() != "oeattdir")
            names.push_back(e.path().filename().string());
    // A directory iterator gives no defined order; sorting makes the result comparable with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Hands the note's dialogs to the plug-in as the hook library does when they are activated.
LRESULT CALLBACK DialogHook(int code, WPARAM wp, LPARAM lp)
{
    auto window = reinterpret_cast<HWND>(wp);
    // HCBT_ACTIVATE comes just before a window is activated, with its handle in wParam. At that
    // point the dialog exists with its controls but nobody has answered it yet, so the plug-in
    // gets in ahead of the scripted driver.
    if (code == HCBT_ACTIVATE) {
        char16_t cls[64] = {};
        GetClassNameW(window, cls, 64);
        char16_t parentClass[64] = {};
        // A window without a parent leaves parentClass empty, so the test below passes it by. Only
        // system dialogs (#32770) that belong to a note window are handed over; the note itself
        // and dialogs of other windows are not.
        if (HWND parent = GetParent(window)) GetClassNameW(parent, parentClass, 64);
        if (std::u16string(cls) == u"#32770" && std::u16string(parentClass) == u"ATH_Note")
            kroe::AttachOEWindow(window, nullptr);
    }
    // The result decides whether the activation goes ahead, so the answer of the next hook in the
    // chain is returned rather than one made up here.
    return CallNextHookEx(nullptr, code, wp, lp);
}

// An encryptor that names the brand's character set.
class BrandEncryptor final : public platform::com::Object<BrandEncryptor, IMessageEncryptor> {
public:
    explicit BrandEncryptor(std::u16string charset) : charset_(std::move(charset)) {}
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
    // From here on, everything except GetBrandInfo answers E_NOTIMPL. Code under test that asks
    // this object for more than the brand gets a failed HRESULT, and its output parameters stay
    // untouched.
    STDMETHODIMP get_EncryptionResult(LONGLONG, IUnknown*, IUnknown*, LONG, tagEncryptionResult*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_PluginUser(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP put_PluginUser(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP put_BccSupportEnabled(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_BCCSupportXHeaderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_BCCSupportXHeaderValue(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_SignerDistrict(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_FlagSecureEnabled(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_FlagSecureXHeaderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_FlagSecureXHeaderValue(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetBrandInfoFromQLN(BSTR*, BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetBrandInfoFromPolicy(BSTR*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SafeListUser(IUnknown*) override { return E_NOTIMPL; }
    // The three strings are allocated for the caller, who owns them and must free them. The
    // character set is copied by length, so an empty one arrives as an empty BSTR and not as a
    // null pointer; the u"" cases below rely on being able to pass that.
    STDMETHODIMP GetBrandInfo(BSTR* brand, BSTR* locale, BSTR* charset) override
    {
        *brand = SysAllocString(u"Orvanta");
        *locale = SysAllocString(u"en");
        *charset = SysAllocStringLen(charset_.data(), static_cast<UINT>(charset_.size()));
        return S_OK;
    }
    STDMETHODIMP put_SMIMESignEncryptUI(IUnknown*) override { return E_NOTIMPL; }

private:
    std::u16string charset_;
};

// Runs GetBrandCodePage against an encryptor that reports `charset`. The encryptor lives only for
// this call: the ComPtr releases it on return.
UINT BrandCodePage(const std::u16string& charset)
{
    platform::com::ComPtr<IMessageEncryptor> encryptor;
    BrandEncryptor::CreateInstance(nullptr, IID_IMessageEncryptor, reinterpret_cast<void**>(&encryptor), charset);
    return GetBrandCodePage(encryptor.Get());
}

// Makes an in-memory stream holding `bytes`. TRUE hands the memory block to the stream, which
// frees it with its last reference, so the returned ComPtr is all a caller has to keep.
platform::com::ComPtr<IStream> StreamOf(const std::string& bytes)
{
    platform::com::ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end. Without going back to the start, a reader that
    // begins at the current position would get no bytes.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

// Each test gets an empty temporary folder, a host main window the plug-in is attached to and one
// compose note with its handler. The members are public because the tables below hold lambdas that
// take an AttachmentsTest&; the classes TEST_F derives could not reach protected members through
// such a reference.
class AttachmentsTest : public platform::testing::PlatformRootTest {
public:
    void SetUp() override
    {
        // The base class comes first because root(), used on the next line, belongs to it.
        PlatformRootTest::SetUp();
        temp_ = root().path() / "temp";
        fs::create_directories(temp_);
        // The user's own temporary folder, as the platform's temporary folder takes it.
        fs::permissions(temp_, fs::perms::owner_all);
        files_ = root().path() / "files";
        fs::create_directories(files_);
        // Set before the plug-in is attached further down, so that whatever temporary folder it
        // asks for lies below this test's root. The 1 replaces a value inherited from the
        // environment.
        setenv("TMP", temp_.c_str(), 1);
        oehost::SetVersion(u"6.00.2900.5512");
        driver_ = std::make_shared<ScriptedDriver>();
        // What reaches the user is answered with Cancel (or No) and written down.
        for (const char16_t* caption : {u"Save Attachments", u"Insert Attachment", u"Spelling"})
            driver_->Rule(Match::Caption(caption), [this](const platform::ui::WindowView& view) {
                // seen_ is the record of what was left for the user. A dialog the plug-in answers
                // itself does not get this far, so a test can show with an empty seen_ that the
                // user was not bothered.
                seen_.push_back(platform::U8(view.caption));
                platform::ui::PressId(view.hwnd, IDCANCEL);
            });
        driver_->Rule(Match::MessageBox(), [this](const platform::ui::WindowView& view) {
            // A message box becomes one line: the caption, then its texts and buttons in the order
            // of the controls, parted by bars. A Yes/No box with caption C and text T reads
            // "C|T|&Yes|&No".
            std::string line = platform::U8(view.caption);
            for (const auto& c : view.controls)
                if (c.kind == "text" || c.kind == "button" || c.kind == "default button")
                    line += "|" + platform::U8(c.text);
            seen_.push_back(line);
            // The box is searched for a No button first. A Yes/No box therefore ends with IDNO,
            // and an OK/Cancel box, which has none, with IDCANCEL.
            platform::ui::PressId(view.hwnd, view.Control(IDNO) ? IDNO : IDCANCEL);
        });
        platform::ui::SetDriver(driver_);
        // The recording plug-in takes the place of CLSID_Plugin before the main window is attached
        // below, and TearDown gives it up only after the window is detached. The whole attached
        // period thus runs against the recorder.
        session_ =
            std::make_unique<platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin>>(CLSID_Plugin);
        main_ = oehost::CreateMainWindow();
        // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs against a
        // main window the plug-in did not accept. TearDown still runs.
        ASSERT_EQ(kroe::AttachOEWindow(main_, nullptr), 1);
        NewNote();
        // The hook covers this thread only, which is the one that creates the notes and runs their
        // dialogs. It is set after the note is made, so it sees only what the test itself opens.
        hook_ = SetWindowsHookExW(WH_CBT, &DialogHook, nullptr, GetCurrentThreadId());
        // The dialog results and the refusal to delete are kept by the host, outside the fixture,
        // and would otherwise carry over from the test before.
        oehost::ClearDialogResults();
        oehost::SetRefuseDelete(false);
    }
    void TearDown() override
    {
        // The hook goes first, so that no window activated during the clean-up is handed to the
        // plug-in any more.
        UnhookWindowsHookEx(hook_);
        // This has to happen while TMP still names this test's folder and the root still exists;
        // both are taken away further down.
        RemoveTempFolders();
        CloseNote();
        kroe::DetachOEWindow(main_);
        DestroyWindow(main_);
        // Given up after DetachOEWindow, so that the plug-in class stays overridden for as long as
        // the main window is attached.
        session_.reset();
        platform::ui::ResetDriver();
        unsetenv("TMP");
        PlatformRootTest::TearDown();
    }

    // A compose note with its handler, as the note's procedure gives it one.
    void NewNote()
    {
        note_ = oehost::CreateNoteWindow(oehost::NoteKind::Write);
        // The fixture plays the part of the note's procedure: it owns the handler, and the window
        // only gets a raw pointer to it through the property set below.
        guiHandler_ = std::make_unique<KrGUIHandler>(Utility(), nullptr, note_);
        handler_ = guiHandler_.get();
        SetPropW(note_, kAttachedGUIProperty, handler_);
        // The handle belongs to this note's window. It is looked up again for each new note, since
        // the old one is gone once CloseNote has destroyed its window.
        list_ = oehost::FindDescendant(note_, WC_LISTVIEWW, oehost::kAttachmentListId);
    }
    void CloseNote()
    {
        // The property goes before the handler is freed, so the window never holds a pointer to a
        // deleted object. The window is destroyed last.
        RemovePropW(note_, kAttachedGUIProperty);
        guiHandler_.reset();
        DestroyWindow(note_);
    }
    std::shared_ptr<KrOEUtility> Utility() { return kroe::Utility(); }
    std::unique_ptr<KrAttachmentHandler> NewHandler()
    {
        // The handler is tied to the note and list that are current now. After CloseNote and
        // NewNote a test has to ask for a new one.
        return std::make_unique<KrAttachmentHandler>(Utility(), note_, list_);
    }
    // A file attached from disk.
    fs::path FromDisk(const std::string& name, const std::string& content)
    {
        fs::path path = files_ / name;
        WriteFile(path, content);
        // An attachment with a path and no content of its own: the file on disk is the only
        // source. The path is returned so that a test can delete the file while the note still
        // lists it.
        oehost::AddAttachment(note_, {platform::U16(name), W(path), {}, false});
        return path;
    }
    void Forwarded(const std::string& name, const std::string& content, bool message = false)
    {
        // The opposite of FromDisk: content but no path, as with an attachment that came in with a
        // forwarded message. The plug-in can get at its bytes only by having Outlook Express save
        // it. `message` marks an attached mail.
        oehost::AddAttachment(note_, {platform::U16(name), {}, content, message});
    }
    std::vector<std::string> Listed()
    {
        std::vector<std::string> out;
        // The paths come in the order of the note's list. A forwarded attachment gives an empty
        // string, having no path.
        for (const Attachment& a : oehost::Attachments(note_)) out.push_back(platform::U8(a.path));
        return out;
    }

    fs::path temp_, files_;
    std::shared_ptr<ScriptedDriver> driver_;
    std::vector<std::string> seen_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<krbrowser::RecordingPlugin>> session_;
    HWND main_ = nullptr, note_ = nullptr, list_ = nullptr;
    // guiHandler_ owns the handler; handler_ and the note's window property merely point at it.
    // CloseNote leaves handler_ unset, so it must not be used again until NewNote has run.
    std::unique_ptr<KrGUIHandler> guiHandler_;
    KrGUIHandler* handler_ = nullptr;
    HHOOK hook_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Temporary folders
// ---------------------------------------------------------------------------------------------
TEST_F(AttachmentsTest, UniqueFoldersArePrivateAndNew)
{
    std::u16string first, second;
    ASSERT_TRUE(GetTempFolderW(first));
    ASSERT_TRUE(GetTempFolderW(second));
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        fs::path path = platform::U8(folder);
        EXPECT_EQ(path.parent_path(), temp_);
        // rfind with position 0 can only match at the start, so this is a test for the prefix.
        // Together with the next line it pins the names to the form oea*.tmp.
        EXPECT_EQ(path.filename().string().rfind("oea", 0), 0u);
        EXPECT_EQ(path.extension(), ".tmp");
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_TRUE(fs::is_empty(path));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits. 0700 means that the group and other accounts have no
        // rights at all, which keeps decrypted files out of their reach.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // TMP naming a folder others share (as /tmp) in which another account made the save folder's
    // name first: the plug-in's folders lie in the user's own folder there, never in the shared
    // one, and what the other account made is left as it was.
    const fs::path shared = root().path() / "shared";
    readtest::ShareTmpWhereAnotherAccountMadeTheSaveFolder(shared);
    // The user's own folder is told from others by the effective user id: for id 1000 it is
    // shared/kr-1000, and the save folder checked below is shared/kr-1000/oeattdir.
    const fs::path mine = shared / ("kr-" + std::to_string(::geteuid()));
    std::u16string unique, save;
    ASSERT_TRUE(GetTempFolderW(unique));
    EXPECT_EQ(fs::path(platform::U8(unique)).parent_path(), mine);
    ASSERT_TRUE(KrAttachmentHandler::GetAttachmentSavePath(save));
    EXPECT_EQ(platform::U8(save), (mine / "oeattdir").string());
    readtest::ExpectTheOtherAccountsSaveFolderUntouched(shared);
}

TEST_F(AttachmentsTest, DeleteTempFolderEmptiesNestedFoldersAndReportsAFileItCannotDelete)
{
    fs::path folder = temp_ / "work";
    fs::create_directories(folder / "inner" / "deeper");
    WriteFile(folder / "a.txt", "a");
    WriteFile(folder / "inner" / "b.txt", "b");
    WriteFile(folder / "inner" / "deeper" / "c.txt", "c");
    EXPECT_TRUE(DeleteTempFolder(W(folder)));
    // Only the contents go; the folder itself is left for the caller. This is also what lets the
    // test fill the same folder again below.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // A file in use stays and is reported; in an inner folder it keeps that folder, the rest goes.
    fs::create_directories(folder / "busy");
    WriteFile(folder / "busy" / "held.txt", "held");
    WriteFile(folder / "held.txt", "held");
    WriteFile(folder / "free.txt", "free");
    // Share mode 0 refuses others any access, deletion included, until the handle is closed. This
    // is how a file in use is staged here and in the unload test.
    HANDLE inner = CreateFileW(W(folder / "busy" / "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(inner, INVALID_HANDLE_VALUE);
    // A file held in an inner folder does not make the call fail; only one directly in the named
    // folder does, as the second round shows. At this point the top held.txt is not open yet, so
    // it is deleted like free.txt.
    EXPECT_TRUE(DeleteTempFolder(W(folder)));
    EXPECT_TRUE(fs::exists(folder / "busy" / "held.txt"));
    EXPECT_FALSE(fs::exists(folder / "held.txt"));
    EXPECT_FALSE(fs::exists(folder / "free.txt"));
    // The file was deleted by the call before, so it is written again and this time opened, which
    // puts the busy file directly in the named folder.
    WriteFile(folder / "held.txt", "held");
    HANDLE top = CreateFileW(W(folder / "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(top, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteTempFolder(W(folder)));
    EXPECT_TRUE(fs::exists(folder / "held.txt"));
    CloseHandle(inner);
    CloseHandle(top);
    // A folder that does not exist is reported as a failure, not as already empty.
    EXPECT_FALSE(DeleteTempFolder(W(temp_ / "missing")));
}

TEST_F(AttachmentsTest, UnloadRemovesOnlyTheFoldersThisProcessMade)
{
    // One folder that can be removed and one that cannot: `busy` will hold an open file during the
    // unload. The pair shows that a folder that stays does not stop the others from going.
    std::u16string own, busy;
    ASSERT_TRUE(GetTempFolderW(own));
    ASSERT_TRUE(GetTempFolderW(busy));
    WriteFile(fs::path(platform::U8(own)) / "x.txt", "x");
    WriteFile(fs::path(platform::U8(busy)) / "held.txt", "held");
    // Outlook Express's save folder, made by this process's plug-in.
    Forwarded("f.txt", "forwarded");
    KrAttachmentHandler::SimulateSaveAttachments(note_);
    ASSERT_TRUE(fs::exists(temp_ / "oeattdir" / "f.txt"));
    // Another process's folder and a file of the same prefix.
    fs::create_directories(temp_ / "oeaFFFF.tmp");
    // The name fits the plug-in's own pattern, yet the folder was not made by GetTempFolderW here.
    // It must survive, so the unload cannot go by the name alone.
    WriteFile(temp_ / "oeaFFFF.tmp" / "theirs.txt", "theirs");
    WriteFile(temp_ / "oea1234.tmp", "a file");

    HANDLE held = CreateFileW((busy + u"/held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The capture starts directly before the unload, so what was written while the folders were
    // set up is not in it.
    platform::StartDebugOutputCapture();
    // The result is TRUE although one folder stays behind. The failure shows only in the debug
    // output.
    EXPECT_TRUE(RemoveTempFolders());
    Lines debug;
    for (const auto& line : platform::TakeDebugOutput())
        if (line.rfind("[", 0) != 0) debug.push_back(line);  // not the logging client's own complaints
    platform::StopDebugOutputCapture();
    CloseHandle(held);

    EXPECT_FALSE(fs::exists(platform::U8(own)));
    EXPECT_FALSE(fs::exists(temp_ / "oeattdir"));
    EXPECT_TRUE(fs::exists(platform::U8(busy) + "/held.txt"));
    EXPECT_TRUE(fs::exists(temp_ / "oeaFFFF.tmp" / "theirs.txt"));
    EXPECT_TRUE(fs::is_regular_file(temp_ / "oea1234.tmp"));
    // Exactly one complaint is expected: the message followed by the folder it is about. The
    // folders that went, and the foreign ones left alone, produce none.
    EXPECT_EQ(debug, (Lines{"Failed to delete the following directory", platform::U8(busy)}));
}

// Links put into the plug-in's folders (a unique folder, a folder inside it, the save folder) lead
// to what a user keeps: the unload removes the links and the plug-in's own files and folders, and
// leaves what the links lead to whole, a read-only file with its mode.
TEST_F(AttachmentsTest, UnloadRemovesLinksInThePluginsFoldersNeverWhatTheyLeadTo)
{
    // The user's files lie beside the temporary folder, not in it, so the links made below are the
    // only way from the plug-in's folders to them.
    const fs::path user = root().path() / "user";
    fs::create_directories(user / "docs" / "sub");
    WriteFile(user / "docs" / "a.txt", "a");
    WriteFile(user / "docs" / "sub" / "b.txt", "b");
    WriteFile(user / "note.txt", "note");
    // Deleting a read-only file through the Windows calls usually means clearing its read-only
    // attribute first. Done through a link, that would change the mode of the user's file even if
    // the file survived, so the mode is checked separately at the end.
    fs::permissions(user / "note.txt", fs::perms::owner_read);
    // Takes a snapshot of the user's tree as entries such as "docs/a.txt=a" and "docs/sub=folder".
    // Comparing two snapshots finds a lost, added or changed entry at once, and the set makes the
    // order of listing irrelevant.
    auto whole = [&] {
        std::set<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(user))
            found.insert(fs::relative(e.path(), user).string() + "=" +
                         (e.is_regular_file() ? ReadFile(e.path()) : std::string("folder")));
        return found;
    };
    const std::set<std::string> before = whole();

    std::u16string made;
    ASSERT_TRUE(GetTempFolderW(made));
    const fs::path own = platform::U8(made);
    fs::create_directories(own / "inner");
    WriteFile(own / "inner" / "x.txt", "x");
    Forwarded("f.txt", "forwarded");
    KrAttachmentHandler::SimulateSaveAttachments(note_);
    ASSERT_TRUE(fs::exists(temp_ / "oeattdir" / "f.txt"));
    // Each of the three folders gets a link to a folder, a link to a read-only file and a link to
    // nothing. A removal that follows the first would empty the user's docs, and one that trips
    // over the last would leave its folder behind.
    for (const fs::path& folder : {own, own / "inner", temp_ / "oeattdir"}) {
        fs::create_directory_symlink(user / "docs", folder / "docs");
        fs::create_symlink(user / "note.txt", folder / "note.txt");
        fs::create_symlink(user / "gone", folder / "dangling");
    }

    EXPECT_TRUE(RemoveTempFolders());
    // symlink_status looks at the entry itself. Plain exists() follows links and would call a
    // leftover link without a target absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "oeattdir")));
    EXPECT_EQ(whole(), before);
    EXPECT_EQ(fs::status(user / "note.txt").permissions() & fs::perms::all, fs::perms::owner_read);
    fs::permissions(user / "note.txt", fs::perms::owner_all);
}

// The temporary folder may be a private folder of the user's own, where a folder or file of the
// user's can bear the save folder's name or a unique folder's, even one the plug-in made and then
// lost: a Save Attachments (read or send path) never saves into it, and neither it nor the unload
// empties, moves or removes it. The plug-in's own folders still go.
TEST_F(AttachmentsTest, WhatAUserKeepsUnderThePluginsNamesIsNeverTaken)
{
    struct Case {
        const char* what;
        std::function<fs::path(AttachmentsTest&)> arrange;  // gives the user's folder or file
        std::function<void(AttachmentsTest&)> act;          // before the unload
    };
    auto users = [](const fs::path& folder) {
        fs::create_directories(folder);
        WriteFile(folder / "keep.txt", "the user's");
        return folder;
    };
    // Removed by the user, and made again under its name (on its freed inode, as a rule).
    auto madeAgain = [users](const fs::path& made) {
        fs::remove_all(made);
        return users(made);
    };
    auto madeByPlugin = [] {
        std::u16string made;
        // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and
        // cannot be used in a lambda that returns a path.
        EXPECT_TRUE(GetTempFolderW(made));
        return fs::path(platform::U8(made));
    };
    auto savedByPlugin = [](AttachmentsTest& t) {
        t.Forwarded("saved.txt", "saved");
        KrAttachmentHandler::SimulateSaveAttachments(t.note_);
        // Taking the flag here also lowers it, so that this finished save is not mistaken later
        // for one that waits to be read.
        EXPECT_TRUE(kroe::TakeAttachmentsSaved());
        EXPECT_TRUE(fs::exists(t.temp_ / "oeattdir" / "saved.txt"));
        return t.temp_ / "oeattdir";
    };
    // The read path's Save Attachments: nothing is read from a folder that is not the plug-in's.
    auto read = [](AttachmentsTest& t) {
        t.Forwarded("a.txt", "a");
        KrAttachmentHandler::SimulateSaveAttachments(t.note_);
        std::vector<std::unique_ptr<KrAttachmentInfo>> saved;
        int wrapper = 0;
        KrAttachmentHandler::ExtractArrayOfSavedAttachments(saved, wrapper);
        // An empty result also proves that keep.txt, which lies in the user's folder, was not
        // picked up as an attachment.
        EXPECT_TRUE(saved.empty());
    };
    // The send path's: the send stops.
    auto send = [](AttachmentsTest& t) {
        t.Forwarded("a.txt", "a");
        EXPECT_FALSE(t.NewHandler()->ExtractAttachmentsFromComposeMsgWnd());
    };
    auto unloadOnly = [](AttachmentsTest&) {};
    const std::vector<Case> cases = {
        {"a folder named as the save folder, read path",
         [users](AttachmentsTest& t) { return users(t.temp_ / "oeattdir"); }, read},
        {"a folder named as the save folder, send path",
         [users](AttachmentsTest& t) { return users(t.temp_ / "oeattdir"); }, send},
        {"a file named as the save folder, read path",
         [](AttachmentsTest& t) {
             WriteFile(t.temp_ / "oeattdir", "the user's");
             return t.temp_ / "oeattdir";
         },
         read},
        {"the save folder the plug-in made, removed and made again",
         [madeAgain, savedByPlugin](AttachmentsTest& t) { return madeAgain(savedByPlugin(t)); }, unloadOnly},
        {"a unique folder the plug-in made, removed and made again",
         [madeAgain, madeByPlugin](AttachmentsTest&) { return madeAgain(madeByPlugin()); }, unloadOnly},
        {"a unique folder the plug-in made, renamed away and its name used again",
         [users, madeByPlugin](AttachmentsTest& t) {
             const fs::path made = madeByPlugin();
             // The folder the plug-in made lives on under another name, while a different folder
             // now answers to the old one. A record of paths alone would take the user's folder
             // for the plug-in's.
             fs::rename(made, t.temp_ / "renamed");
             return users(made);
         },
         unloadOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh note per case, so that an attachment forwarded in one case is not offered for
        // saving in the next.
        CloseNote();
        NewNote();
        // The control of each case: a folder that really is the plug-in's and has to go in the
        // same unload that spares the user's. Without it, an unload that did nothing would pass.
        const fs::path own = madeByPlugin();
        WriteFile(own / "x.txt", "x");
        const fs::path user = c.arrange(*this);
        c.act(*this);
        // Nothing was saved into the user's folder, nor over the user's file.
        if (fs::is_directory(user)) {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(user)) names.insert(e.path().filename().string());
            EXPECT_EQ(names, std::set<std::string>{"keep.txt"});
        }
        EXPECT_TRUE(RemoveTempFolders());
        // When the user's entry is a file, the file itself is read; otherwise the keep.txt in it.
        // An entry that was removed would read as empty and fail here.
        EXPECT_EQ(ReadFile(fs::is_directory(user) ? user / "keep.txt" : user), "the user's");
        EXPECT_FALSE(fs::exists(own));
        // The next case may need the same name, "oeattdir" above all, so the user's entry is taken
        // away by the test once it has been checked.
        fs::remove_all(user);
        fs::remove_all(temp_ / "renamed");
        // Nothing of the plug-in's is left over for the next case.
        EXPECT_TRUE(UniqueFolders(temp_).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Reading a compose window
// ---------------------------------------------------------------------------------------------
struct Read {
    std::string name;
    std::string path;  // "<disk>/..." for a source file, "<unique>/..." for one saved by Outlook Express
    // The position in the note's list for a file from disk. For a saved file the tables say -2,
    // since its real number depends on the order in which the folder is listed.
    int index;
};

TEST_F(AttachmentsTest, ReadingAComposeWindow)
{
    struct Case {
        const char* what;
        std::function<void(AttachmentsTest&)> fill;
        std::vector<Read> expected;
        int unencryptable;
        bool eml, missing;
        Lines dialogs;
    };
    const std::vector<Case> cases = {
        {"all from disk: list positions, no copies",
         [](AttachmentsTest& t) {
             t.FromDisk("a.txt", "alpha");
             t.FromDisk("b c.doc", "bravo");
         },
         {{"a.txt", "<disk>/a.txt", 0}, {"b c.doc", "<disk>/b c.doc", 1}},
         0,
         false,
         false,
         {}},
        {"forwarded: saved by Outlook Express, the attached message is counted",
         [](AttachmentsTest& t) {
             t.Forwarded("report.pdf", "pdf bytes");
             t.Forwarded("Lunch on Friday", "From: bob\r\n\r\nhi", true);
             t.Forwarded("notes.txt", "notes");
         },
         {{"notes.txt", "<unique>/notes.txt", -2}, {"report.pdf", "<unique>/report.pdf", -2}},
         1,
         true,
         false,
         {"Save Attachments 1"}},
        {"a deleted source file is counted, the others taken",
         [](AttachmentsTest& t) {
             t.FromDisk("keep.txt", "keep");
             // The file is deleted after it was attached, so its row stays in the list. The rows
             // are keep 0, gone 1 and also 2, which is why also.txt is expected with index 2 and
             // not 1.
             fs::remove(t.FromDisk("gone.txt", "gone"));
             t.FromDisk("also.txt", "also");
         },
         {{"keep.txt", "<disk>/keep.txt", 0}, {"also.txt", "<disk>/also.txt", 2}},
         1,
         false,
         true,
         {}},
        {"no dialog appears: the list is read as far as it goes",
         [](AttachmentsTest& t) {
             // An item Outlook Express lists but cannot save (it has no attachment behind it).
             LVITEMW item{};
             // The row is put into the list view directly and the host knows nothing of it, so
             // there is nothing to save and no dialog opens. Reading must still end with success,
             // no attachments and no dialog result.
             item.mask = LVIF_TEXT;
             item.pszText = const_cast<LPWSTR>(u"ghost (0 bytes)");
             SendMessageW(t.list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
         },
         {},
         0,
         false,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloseNote();
        NewNote();
        oehost::ClearDialogResults();
        c.fill(*this);
        auto handler = NewHandler();
        ASSERT_TRUE(handler->ExtractAttachmentsFromComposeMsgWnd());
        std::vector<Read> got;
        std::set<std::string> folders;
        for (const auto& a : handler->Attachments()) {
            fs::path path = platform::U8(a->path);
            // A file still in the folder of sources was taken where it is, without a copy.
            // Anything else must be a saved one, and its parent folder is gathered for the checks
            // below.
            std::string where = path.parent_path() == files_ ? "<disk>" : "<unique>";
            if (where == "<unique>") folders.insert(path.parent_path().string());
            got.push_back({platform::U8(a->name), where + "/" + path.filename().string(), a->listIndex});
        }
        // Saved attachments are numbered in the order the folder lists them.
        std::set<int> running;
        // exchange puts the real number into `running` and leaves the -2 of the tables in its
        // place. The loop below then asks for numbers from 0 without a gap: 0 and 1 pass, 0 and 2
        // do not.
        for (Read& r : got)
            if (r.path.rfind("<unique>", 0) == 0) running.insert(std::exchange(r.index, -2));
        for (int i = 0; i < static_cast<int>(running.size()); ++i) EXPECT_EQ(running.count(i), 1u);
        // Both lists are sorted by name, because saved attachments come in the order of the folder
        // listing, which is not fixed.
        std::sort(got.begin(), got.end(), [](const Read& a, const Read& b) { return a.name < b.name; });
        std::vector<Read> expected = c.expected;
        std::sort(expected.begin(), expected.end(), [](const Read& a, const Read& b) { return a.name < b.name; });
        // ASSERT, because the loop below indexes both lists by the size of one.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, expected[i].name);
            EXPECT_EQ(got[i].path, expected[i].path);
            EXPECT_EQ(got[i].index, expected[i].index);
        }
        // What Outlook Express saved sits in one renamed unique folder; its save folder is gone.
        EXPECT_LE(folders.size(), 1u);
        for (const auto& f : folders) EXPECT_EQ(fs::path(f).filename().string().rfind("oea", 0), 0u);
        // This also has to hold for the cases without a save, where the folder must not have been
        // made in the first place or must be gone again.
        EXPECT_FALSE(fs::exists(temp_ / "oeattdir"));
        EXPECT_EQ(handler->UnencryptableCount(), c.unencryptable);
        EXPECT_EQ(handler->EmlPresent(), c.eml);
        EXPECT_EQ(handler->MissingFile(), c.missing);
        EXPECT_EQ(oehost::DialogResults(), c.dialogs);
        // The request that marks the next Save Attachments dialog as the plug-in's own must be
        // down again in every case, also when no dialog came to use it up. Left standing, it would
        // apply to a dialog the user opens later.
        EXPECT_FALSE(kroe::IsSaveAttachmentsRequested());
    }
    EXPECT_TRUE(seen_.empty());
}

// ---------------------------------------------------------------------------------------------
// Writing a compose window back
// ---------------------------------------------------------------------------------------------
TEST_F(AttachmentsTest, AResultWithOneAttachmentLeavesExactlyThatOne)
{
    FromDisk("a.txt", "alpha");
    FromDisk("b.txt", "bravo");
    auto handler = NewHandler();
    ASSERT_TRUE(handler->ExtractAttachmentsFromComposeMsgWnd());
    // The note is read before it is emptied: the handler has to know the originals while they are
    // still listed. Since the result here brings an attachment of its own, they do not come back.
    handler->RemoveAllAttachmentsFromComposeMsgWnd();
    EXPECT_TRUE(oehost::Attachments(note_).empty());

    auto stream = StreamOf("protected");
    ASSERT_TRUE(handler->InsertAttachmentStreams({{u"result.wpx", stream.Get()}}, CP_UTF8));
    auto listed = oehost::Attachments(note_);
    ASSERT_EQ(listed.size(), 1u);
    fs::path path = platform::U8(listed[0].path);
    EXPECT_EQ(path.filename(), "result.wpx");
    // The grandparent is the temporary folder, so the file lies in a folder of its own directly
    // below it, which the next check identifies as the one unique folder there.
    EXPECT_EQ(path.parent_path().parent_path(), temp_);
    EXPECT_EQ(UniqueFolders(temp_), std::vector<std::string>{path.parent_path().filename().string()});
    EXPECT_EQ(ReadFile(path), "protected");
    EXPECT_FALSE(Utility()->IsInsertInProgress());
    // The number after the caption is the id the dialog ended with; 1 is IDOK. One run of the
    // dialog was enough, and the empty seen_ shows that the user did not see it.
    EXPECT_EQ(oehost::DialogResults(), Lines{"Insert Attachment 1"});
    EXPECT_TRUE(seen_.empty());
}

// Result attachments of the same name each go out with their own content under that name: a
// later one is written into a unique folder of its own, never over an earlier one.
TEST_F(AttachmentsTest, ResultAttachmentsOfTheSameNameEachKeepTheirOwnContent)
{
    auto handler = NewHandler();
    auto first = StreamOf("first"), second = StreamOf("second"), third = StreamOf("third");
    ASSERT_TRUE(handler->InsertAttachmentStreams(
        {{u"notes.txt", first.Get()}, {u"other.txt", second.Get()}, {u"notes.txt", third.Get()}}, CP_UTF8));
    Lines listed;
    std::set<fs::path> paths;
    for (const Attachment& a : oehost::Attachments(note_)) {
        fs::path path = platform::U8(a.path);
        listed.push_back(platform::U8(a.name) + "=" + ReadFile(path));
        paths.insert(path);
        EXPECT_EQ(path.parent_path().parent_path(), temp_);
        EXPECT_EQ(path.parent_path().filename().string().rfind("oea", 0), 0u);
    }
    // The list keeps the order of the streams, and the third entry carries "third": the second
    // notes.txt neither replaced the first nor was renamed.
    EXPECT_EQ(listed, (Lines{"notes.txt=first", "other.txt=second", "notes.txt=third"}));
    // Two names but three paths, so the two notes.txt must lie in different folders.
    EXPECT_EQ(paths.size(), 3u);
    // All three files went in with a single dialog, although they come from more than one folder.
    EXPECT_EQ(oehost::DialogResults(), Lines{"Insert Attachment 1"});
}

// A file of the result that cannot be written (its disk full) is named with the system's reason for
// the person, and nothing of it is left behind.
TEST_F(AttachmentsTest, AResultFileThatCannotBeWrittenIsToldAndRemoved)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount a file system here";
    ASSERT_EQ(::mount("tmpfs", temp_.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    // Unmounts on every way out of the test, a failed ASSERT included, and before TearDown works
    // on the folder. MNT_DETACH takes the mount out of the tree at once even if something still
    // has a file open on it.
    struct Unmount {
        fs::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{temp_};
    auto handler = NewHandler();
    // 1 << 20 is 1048576 bytes, four times the 262144 the file system was given, so the write must
    // run out of space part of the way through.
    auto stream = StreamOf(std::string(1 << 20, 'p'));
    std::u16string list;
    EXPECT_FALSE(handler->PrepareAttachmentStreams({{u"result.wpx", stream.Get()}}, CP_UTF8, list));
    // An empty path would make the check at the end, that no such file exists, pass without
    // meaning anything.
    ASSERT_FALSE(handler->UnwrittenFile().empty());
    const fs::path unwritten = platform::U8(handler->UnwrittenFile());
    EXPECT_EQ(unwritten.filename(), "result.wpx");
    EXPECT_EQ(handler->UnwrittenError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(fs::exists(unwritten));
}

TEST_F(AttachmentsTest, AResultWithoutAttachmentsPutsTheOriginalsBack)
{
    fs::path a = FromDisk("with blanks in it.txt", "alpha");
    // A source that is gone while its row is still listed. It cannot be put back and must not stop
    // the others, so it is missing from the expected list.
    fs::remove(FromDisk("gone.txt", "gone"));
    // The file is written on the next line, so it does exist when the note is read. It is left out
    // of the result all the same because it is a message (.eml), not because it is missing.
    oehost::AddAttachment(note_, {u"forward.eml", W(files_ / "forward.eml"), {}, false});
    WriteFile(files_ / "forward.eml", "message");
    fs::path c = FromDisk("c.txt", "charlie");
    auto handler = NewHandler();
    ASSERT_TRUE(handler->ExtractAttachmentsFromComposeMsgWnd());
    handler->RemoveAllAttachmentsFromComposeMsgWnd();
    ASSERT_TRUE(oehost::Attachments(note_).empty());
    // An empty list of streams is what makes the handler fall back on the originals it read
    // before.
    ASSERT_TRUE(handler->InsertAttachmentStreams({}, CP_UTF8));
    // Only the two usable originals return, in their old order and with their own paths rather
    // than copies. The first one's blanks show that its path went through the dialog in one piece.
    EXPECT_EQ(Listed(), (std::vector<std::string>{a.string(), c.string()}));
}

TEST_F(AttachmentsTest, AHostThatRefusesDeleteEndsTheRemoval)
{
    FromDisk("a.txt", "alpha");
    FromDisk("b.txt", "bravo");
    FromDisk("c.txt", "charlie");
    oehost::SetRefuseDelete(true);
    auto handler = NewHandler();
    // With deletion refused, the list never gets shorter. The call has to notice that and return;
    // one that simply went on until the list is empty would hang the test here.
    handler->RemoveAllAttachmentsFromComposeMsgWnd();
    EXPECT_EQ(oehost::Attachments(note_).size(), 3u);
    oehost::SetRefuseDelete(false);
    // The same handler is used again: a removal that was given up leaves nothing behind that
    // hinders the next attempt.
    handler->RemoveAllAttachmentsFromComposeMsgWnd();
    EXPECT_TRUE(oehost::Attachments(note_).empty());
}

TEST_F(AttachmentsTest, OnlyTheWrapperIsConvertedToTheBrandsCodePage)
{
    // 65001 is the UTF-8 code page (CP_UTF8). It is the answer without an encryptor as well as for
    // a brand that names no character set.
    EXPECT_EQ(GetBrandCodePage(nullptr), 65001u);
    EXPECT_EQ(BrandCodePage(u""), 65001u);
    const UINT latin1 = BrandCodePage(u"iso-8859-1");
    EXPECT_NE(latin1, 65001u);

    // C3 A9 is the letter é in UTF-8; in ISO-8859-1 the same letter is the single byte E9. A
    // conversion therefore shows as two bytes turning into one.
    const std::string wrapper = "<html>caf\xC3\xA9</html>";
    // A decrypted file that happens to read as UTF-8 text: converting it would corrupt it.
    std::string binary("\xC3\xA9\x00\x01\x7F binary", 12);
    // Writes the same two streams for a given code page and returns what ended up on disk, by file
    // name. The note is emptied first, so the second run does not pick up the files of the first.
    auto run = [&](UINT codePage) {
        auto handler = NewHandler();
        handler->RemoveAllAttachmentsFromComposeMsgWnd();
        auto w = StreamOf(wrapper);
        auto b = StreamOf(binary);
        EXPECT_TRUE(
            handler->InsertAttachmentStreams({{u"Message_QLN.html", w.Get()}, {u"data.bin", b.Get()}}, codePage));
        std::map<std::string, std::string> out;
        for (const Attachment& a : oehost::Attachments(note_))
            out[fs::path(platform::U8(a.path)).filename().string()] = ReadFile(platform::U8(a.path));
        return out;
    };
    auto converted = run(latin1);
    // The wrapper was converted while data.bin, which starts with the same two bytes C3 A9, kept
    // all 12 of its own.
    EXPECT_EQ(converted["Message_QLN.html"], "<html>caf\xE9</html>");
    EXPECT_EQ(converted["data.bin"], binary);
    // An empty character set gives 65001, and since the wrapper is UTF-8 already it must come out
    // byte for byte as it went in.
    auto unchanged = run(BrandCodePage(u""));
    EXPECT_EQ(unchanged["Message_QLN.html"], wrapper);
    EXPECT_EQ(unchanged["data.bin"], binary);
}

// ---------------------------------------------------------------------------------------------
// Read path helpers
// ---------------------------------------------------------------------------------------------
TEST_F(AttachmentsTest, SavedAttachmentsOfADisplayedMessage)
{
    std::vector<std::unique_ptr<KrAttachmentInfo>> saved;
    // 7 is a value the call cannot give for an empty result, so finding -1 afterwards proves that
    // the call set it.
    int wrapper = 7;
    KrAttachmentHandler::ExtractArrayOfSavedAttachments(saved, wrapper);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(wrapper, -1);

    Forwarded("a.txt", "alpha");
    // In capitals on purpose: the wrapper must be recognised whatever the case of its name, and
    // its name is handed on as it stands.
    Forwarded("MESSAGE_QLN.HTML", "<html/>");
    KrAttachmentHandler::SimulateSaveAttachments(note_);
    KrAttachmentHandler::ExtractArrayOfSavedAttachments(saved, wrapper);
    ASSERT_EQ(saved.size(), 2u);
    ASSERT_GE(wrapper, 0);
    EXPECT_EQ(saved[static_cast<std::size_t>(wrapper)]->name, u"MESSAGE_QLN.HTML");
    for (const auto& a : saved) {
        // A displayed message has no compose list the file could have a position in, so the index
        // is -1 and not a row number.
        EXPECT_EQ(a->listIndex, -1);
        EXPECT_TRUE(fs::exists(platform::U8(a->path)));
    }
    // The flag was taken: a second read finds nothing.
    KrAttachmentHandler::ExtractArrayOfSavedAttachments(saved, wrapper);
    EXPECT_TRUE(saved.empty());
}

TEST_F(AttachmentsTest, DecryptedAttachmentsListInRoundsOf25)
{
    fs::path folder = temp_ / "decrypted";
    fs::create_directories(folder);
    // 25 files fill exactly one round, and the one in the inner folder below is the 26th, the
    // first of a second round. This is the smallest set that needs the '?' between rounds.
    for (int i = 0; i < 25; ++i) WriteFile(folder / ("f" + std::to_string(i) + ".txt"), "x");
    fs::create_directories(folder / "inner");
    WriteFile(folder / "inner" / "in folder.txt", "y");
    std::u16string list;
    ASSERT_TRUE(KrAttachmentHandler::MakeDecryptedAttachmentsStringList(W(folder), list));
    std::string text = platform::U8(list);
    std::size_t question = text.find('?');
    ASSERT_NE(question, std::string::npos);
    // Each name stands in a pair of quotes, so the first round's 25 names make 50 quotes before
    // the '?'. The total of 52 checked below leaves one name for the second round.
    EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<long>(question), '"'), 50);
    EXPECT_EQ(text.find('?', question + 1), std::string::npos);
    // The text ends with the last name's quote: no '?' is left hanging after the final round.
    EXPECT_EQ(text.back(), '"');
    EXPECT_EQ(std::count(text.begin(), text.end(), '"'), 52);
    EXPECT_EQ(text.find("\" \""), std::string::npos);  // no blanks between the names
    EXPECT_NE(text.find("\"" + (folder / "inner" / "in folder.txt").string() + "\""), std::string::npos);
    std::u16string none;
    EXPECT_FALSE(KrAttachmentHandler::MakeDecryptedAttachmentsStringList(W(temp_ / "missing"), none));
}

TEST_F(AttachmentsTest, SavingOneAttachment)
{
    fs::path source = files_ / "report.pdf";
    WriteFile(source, "pdf");
    auto answer = [this](const std::u16string& name) {
        // Queues one answer for the next Save As only, so it must be called before each save. The
        // typed name is made a full path, so the result does not depend on the folder the dialog
        // starts in.
        driver_->Queue(Match::Caption(u"Save As"), [this, name](const platform::ui::WindowView& view) {
            seen_.push_back("owner " + std::to_string(view.owner == note_));
            platform::ui::SetText(GetDlgItem(view.hwnd, edt1), W(files_ / platform::U8(name)));
            platform::ui::PressId(view.hwnd, IDOK);
        });
    };
    struct Case {
        DWORD hideExtensions;
        std::u16string typed;
        std::u16string proposed;
        std::string saved;
    };
    // With extensions shown, the dialog offers report.pdf and copy.pdf is taken as typed. With
    // extensions hidden, it offers just "report", and the typed "copy2" is saved as copy2.pdf,
    // with the ending of the source.
    for (const Case& c : {Case{0, u"copy.pdf", u"report.pdf", "copy.pdf"}, Case{1, u"copy2", u"report", "copy2.pdf"}}) {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        // The setting is written through to the test's registry before each save. The value 1 of
        // the second round stays in force for the rest of the test, which the saves below depend
        // on.
        RegSetValueExW(key, u"HideFileExt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.hideExtensions), 4);
        RegCloseKey(key);
        // The records are cleared so that the single one expected afterwards belongs to this save.
        platform::ui::ClearFileDialogRecords();
        answer(c.typed);
        EXPECT_TRUE(KrAttachmentHandler::SaveAttachment(note_, W(source)));
        EXPECT_EQ(ReadFile(files_ / c.saved), "pdf");
        auto records = platform::ui::FileDialogRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].initialFile, c.proposed);
        EXPECT_EQ(records[0].filters,
                  (std::vector<std::pair<std::u16string, std::u16string>>{{u"All Files (*.*)", u"*.*"}}));
    }
    EXPECT_EQ(seen_, (Lines{"owner 1", "owner 1"}));
    driver_->Queue(Match::Caption(u"Save As"),
                   [](const platform::ui::WindowView& view) { platform::ui::PressId(view.hwnd, IDCANCEL); });
    EXPECT_FALSE(KrAttachmentHandler::SaveAttachment(note_, W(source)));
    // A file at the name (here made longer by the hidden extension, which the dialog never saw) is
    // replaced only once the person is asked and agrees.
    WriteFile(files_ / "taken.pdf", "someone's file");
    // No comes first: it must leave the file as it was, and so the file is still there to be asked
    // about in the second round. Both times the typed "taken" becomes taken.pdf.
    for (const int agree : {IDNO, IDYES}) {
        answer(u"taken");
        driver_->Queue(Match::Caption(u"Confirm Save As"),
                       [agree](const platform::ui::WindowView& view) { platform::ui::PressId(view.hwnd, agree); });
        EXPECT_EQ(KrAttachmentHandler::SaveAttachment(note_, W(source)), agree == IDYES);
        EXPECT_EQ(ReadFile(files_ / "taken.pdf"), agree == IDYES ? "pdf" : "someone's file");
    }
    // A save that fails (here into a folder removed once Save As took the name: Save As itself
    // refuses a folder that is not there) says which attachment and why.
    std::u16string told;
    fs::create_directories(files_ / "missing");
    // Extensions hidden: the dialog's name takes the attachment's.
    driver_->Queue(Match::Caption(u"Save As"), [this](const platform::ui::WindowView& view) {
        platform::ui::SetText(GetDlgItem(view.hwnd, edt1), W(files_ / "missing/copy"));
        platform::ui::PressId(view.hwnd, IDOK);
        // The folder exists while the dialog checks the name and is gone before the copy begins.
        // It is still empty, which fs::remove needs, as it does not delete a folder with contents.
        fs::remove(files_ / "missing");
    });
    driver_->Queue(Match::MessageBox(), [&told](const platform::ui::WindowView& view) {
        told = view.caption + u"|";
        for (const auto& control : view.controls)
            if (control.kind == "text") told += control.text;
        platform::ui::PressId(view.hwnd, IDOK);
    });
    EXPECT_FALSE(KrAttachmentHandler::SaveAttachment(note_, W(source)));
    // Only the first line is compared in full: it names the attachment and the complete target,
    // hidden extension included. The system's reason follows after the line break.
    EXPECT_EQ(told.substr(0, told.find(u"\n")), u"Save Attachments|The attachment report.pdf could not be saved as " +
                                                    W(files_ / "missing/copy.pdf") + u".")
        << platform::U8(told);
    // Only this piece of the system's reason is checked, not its full wording.
    EXPECT_NE(told.find(u" cannot be found."), std::u16string::npos) << platform::U8(told);
}

TEST_F(AttachmentsTest, WrapperImagesBecomeRemote)
{
    // Each pair is a src and what it must become. An address wrapped in a prefix is uncovered for
    // the email_ and logo pictures, but not for photo.gif. An address that is remote already, and
    // a cid: without an address inside, stay as they are.
    const std::vector<std::pair<std::string, std::string>> images = {
        {"cid:x/https://s.example.test/email_header.gif", "https://s.example.test/email_header.gif"},
        {"file:///c/https://s.example.test/img/logo_sm.gif", "https://s.example.test/img/logo_sm.gif"},
        {"cid:y/https://s.example.test/photo.gif", "cid:y/https://s.example.test/photo.gif"},
        {"https://s.example.test/email_lock.gif", "https://s.example.test/email_lock.gif"},
        {"cid:z/email_footer.gif", "cid:z/email_footer.gif"},
    };
    std::u16string html = u"<html><body>";
    // The images go into the body in the order of the table, so the i-th image of the document can
    // be compared with the i-th pair below.
    for (const auto& [src, _] : images) html += u"<img src=\"" + platform::U16(src) + u"\">";
    html += u"</body></html>";
    // The body is set before the handler builds its window, so that the handler finds this HTML
    // when it is asked for the message text.
    oehost::SetBodyHtml(note_, html);
    handler_->CreateMainWindowGUI(note_, COMPOSE_WIN_TYPE);
    handler_->InitializeGUI();
    platform::com::ComPtr<IHTMLElement> body;
    HWND richEdit = nullptr;
    ASSERT_TRUE(handler_->GetMessageText(&body, &richEdit));
    ASSERT_TRUE(body);
    platform::com::ComPtr<IDispatch> dispatch;
    ASSERT_TRUE(SUCCEEDED(body->get_document(&dispatch)));
    platform::com::ComPtr<IHTMLDocument2> document;
    ASSERT_TRUE(SUCCEEDED(dispatch->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&document))));
    KrAttachmentHandler::RemoveAdditionalAttachmentReference(body.Get());

    platform::com::ComPtr<IHTMLElementCollection> collection;
    ASSERT_TRUE(SUCCEEDED(document->get_images(&collection)));
    LONG length = 0;
    collection->get_length(&length);
    // The count is asserted because the loop uses the document's length to index the table.
    ASSERT_EQ(length, static_cast<LONG>(images.size()));
    for (LONG i = 0; i < length; ++i) {
        // The collection takes its index as a VARIANT holding a 32-bit integer. The second
        // argument of item() is left empty, as only the position is wanted.
        VARIANT index{};
        index.vt = VT_I4;
        index.lVal = i;
        platform::com::ComPtr<IDispatch> item;
        ASSERT_TRUE(SUCCEEDED(collection->item(index, VARIANT{}, &item)));
        platform::com::ComPtr<IHTMLImgElement> image;
        ASSERT_TRUE(SUCCEEDED(item->QueryInterface(IID_IHTMLImgElement, reinterpret_cast<void**>(&image))));
        platform::com::Bstr src;
        image->get_src(&src);
        EXPECT_EQ(platform::U8(src.Str()), images[static_cast<std::size_t>(i)].second);
    }
}

// ---------------------------------------------------------------------------------------------
// Dialog automation
// ---------------------------------------------------------------------------------------------
TEST_F(AttachmentsTest, DialogsThePluginProvokedAreAnsweredAndTheUsersAreLeftAlone)
{
    const std::u16string halt = kroe::LoadText(kroe::IDS_SPELL_HALT);
    const std::u16string pictures = kroe::LoadText(kroe::IDS_MISSING_PICTURES);
    // Same length, only the last character differs. A comparison of just the beginning of the text
    // would still take it for the plug-in's cue, so this case demands the whole text.
    std::u16string haltTypo = halt;
    haltTypo.back() = u'!';
    fs::path file = files_ / "to insert.txt";
    WriteFile(file, "insert me");
    struct Case {
        const char* what;
        std::function<void(AttachmentsTest&)> arrange;
        std::function<void(AttachmentsTest&)> act;
        Lines results;  // what the host's dialogs ended with
        Lines user;     // what reached the user
        int spellCheckedAfter;
    };
    // SendMessage returns only once the note has dealt with the command, and the dialog is modal.
    // Its result is therefore known when the act is over.
    auto command = [](int id) { return [id](AttachmentsTest& t) { SendMessageW(t.note_, WM_COMMAND, id, 0); }; };
    auto box = [](std::u16string text) {
        return [text](AttachmentsTest& t) { oehost::RaiseNoteMessageBox(t.note_, text); };
    };
    auto spellChecked = [](int v) { return [v](AttachmentsTest& t) { t.Utility()->spellChecked = v; }; };
    // A result reads as the caption and the id the dialog ended with: 1 is IDOK, 2 IDCANCEL, 6
    // IDYES and 7 IDNO. The driver presses only Cancel and No, so a 1 or a 6 here must be the
    // plug-in's own answer.
    const std::vector<Case> cases = {
        {"Save Attachments by hand",
         [](AttachmentsTest& t) { t.Forwarded("a.txt", "a"); },
         command(oehost::kSaveAttachmentsCommand),
         {"Save Attachments 2"},
         {"Save Attachments"},
         0},
        {"Save Attachments simulated",
         [](AttachmentsTest& t) { t.Forwarded("a.txt", "a"); },
         [](AttachmentsTest& t) { KrAttachmentHandler::SimulateSaveAttachments(t.note_); },
         {"Save Attachments 1"},
         {},
         0},
        {"spelling, value 0", spellChecked(0), command(oehost::kSpellingCommand), {"Spelling 2"}, {"Spelling"}, 0},
        {"spelling, value 1", spellChecked(1), command(oehost::kSpellingCommand), {"Spelling 8"}, {}, 1},
        {"spell halt, value 1", spellChecked(1), box(halt), {"Outlook Express 6"}, {}, 0},
        {"spell halt, value 0", spellChecked(0), box(halt), {"Outlook Express 7"}, {"box"}, 0},
        {"spell halt, one character different", spellChecked(1), box(haltTypo), {"Outlook Express 7"}, {"box"}, 1},
        {"missing pictures, armed",
         [](AttachmentsTest& t) { t.handler_->SetMissingPicturesArmed(true); },
         box(pictures),
         {"Outlook Express 6"},
         {},
         0},
        {"missing pictures, not armed",
         [](AttachmentsTest& t) { t.handler_->SetMissingPicturesArmed(false); },
         box(pictures),
         {"Outlook Express 7"},
         {"box"},
         0},
        {"Insert Attachment by hand",
         [](AttachmentsTest&) {},
         command(oehost::kInsertAttachmentCommand),
         {"Insert Attachment 2"},
         {"Insert Attachment"},
         0},
        {"Insert Attachment simulated",
         [](AttachmentsTest&) {},
         [file](AttachmentsTest& t) {
             // The path contains a blank, so it is passed in quotes; without them the dialog could
             // read it as two names.
             KrAttachmentHandler::SimulateInsertAttachments(t.note_, t.Utility(), u"\"" + W(file) + u"\" ");
         },
         {"Insert Attachment 1"},
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole table runs on one note and one utility object. Both switches are put back to
        // off before `arrange`, so that each case starts from the same state whatever the one
        // before it left.
        Utility()->spellChecked = 0;
        handler_->SetMissingPicturesArmed(false);
        c.arrange(*this);
        oehost::ClearDialogResults();
        seen_.clear();
        c.act(*this);
        EXPECT_EQ(oehost::DialogResults(), c.results);
        Lines user;
        // The record of a message box holds its full text and buttons. For the table it is enough
        // to know that a box came through, so such lines are shortened to "box"; other entries are
        // plain captions.
        for (const auto& s : seen_) user.push_back(s.rfind("Outlook Express|", 0) == 0 ? "box" : s);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(Utility()->spellChecked, c.spellCheckedAfter);
        EXPECT_FALSE(kroe::IsSaveAttachmentsRequested());
        const bool simulatedSave = std::string(c.what) == "Save Attachments simulated";
        // Only a save the plug-in asked for may raise this flag; the save by hand earlier in the
        // table must not. The call also lowers it again for the cases that follow.
        EXPECT_EQ(kroe::TakeAttachmentsSaved(), simulatedSave);
        if (simulatedSave) {
            EXPECT_EQ(ReadFile(temp_ / "oeattdir" / "a.txt"), "a");
        }
    }
    // The inserted file arrived once, its path whole.
    std::vector<std::string> inserted;
    // The forwarded attachments of the save cases are still on the note. They have no path, so the
    // filter leaves only what was inserted from disk.
    for (const Attachment& a : oehost::Attachments(note_))
        if (!a.path.empty()) inserted.push_back(platform::U8(a.path));
    EXPECT_EQ(inserted, std::vector<std::string>{file.string()});
    EXPECT_FALSE(Utility()->IsInsertInProgress());
}

TEST_F(AttachmentsTest, TheAttachmentPrompts)
{
    seen_.clear();
    // This box has OK and Cancel, so the driver's answer is Cancel. The next one has Yes and No
    // and ends with No. In both cases the prompt passes the pressed button straight back.
    EXPECT_EQ(KrAttachmentHandler::ShowUnsupportedAttachmentPrompt(note_), IDCANCEL);
    EXPECT_EQ(KrAttachmentHandler::ShowMissingFilesPrompt(note_), IDNO);
    const std::string product = "Orvanta Postvane";
    EXPECT_EQ(seen_, (Lines{product + "|" + platform::U8(kroe::LoadText(kroe::IDS_UNSUPPORTED_EML)) + "|OK|Cancel",
                            product + "|" + platform::U8(kroe::LoadText(kroe::IDS_MISSING_FILES)) + "|&Yes|&No"}));
    // The resource text must hold a real line break followed by a blank, not the two characters of
    // an escape sequence.
    EXPECT_NE(platform::U8(kroe::LoadText(kroe::IDS_UNSUPPORTED_EML)).find(".eml.\n These"), std::string::npos);
}

}  // namespace
