// The plug-in's Save Attachments dialog over decrypted files and its signer dialog, run modally
// and operated through the scripted UI driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KrAttachmentHandler.h"
#include "KrDialogs.h"
#include "KrOEResources.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

// The bytes come back unchanged through binary mode. A file that cannot be opened also gives an
// empty string, so a test about a file's absence has to ask fs::exists instead.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// `size` is in bytes and, for REG_SZ, has to include the terminating null. A failed ASSERT returns
// from this helper alone; the test that called it is marked failed but runs on.
void SetValue(HKEY root, const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Sets the default value of a key in the per-user class registrations, which is where file types
// are looked up. The null value name is what selects the default value.
void SetText(const std::u16string& key, const std::u16string& value)
{
    // The size is in bytes with the terminator: "txtfile" has 7 characters, so (7 + 1) * 2 = 16.
    SetValue(HKEY_CURRENT_USER, u"Software\\Classes\\" + key, nullptr, REG_SZ, value.c_str(),
             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Gives each test a source folder and an empty target folder under the test root, plus a scripted
// driver that stands in for the person at the screen. A test queues its answers first and then
// opens the dialog, because the modal call does not return until it has been answered.
class DialogsTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        files_ = root().path() / "decrypted";
        target_ = root().path() / "target";
        fs::create_directories(files_);
        fs::create_directories(target_);
        driver_ = std::make_shared<ScriptedDriver>();
        // A window that no queued answer takes counts as a failure. Tests therefore also prove
        // that no further question or message appeared.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // The driver is installed for the whole process, so it is taken out before the base class
        // ends the test; otherwise it would stay in place for whatever runs next.
        platform::ui::ResetDriver();
        PlatformRootTest::TearDown();
    }

    // Writing again under the same name truncates the old file, which the overwrite test relies on
    // when it repeats its three names. The temporary stream closes at the end of its statement, so
    // the bytes are written out before the path is returned.
    std::u16string File(const std::string& name, const std::string& bytes)
    {
        std::ofstream(files_ / name, std::ios::binary) << bytes;
        return platform::U16((files_ / name).string());
    }
    std::u16string Target() const { return platform::U16(target_.string()); }

    // Runs the dialog over `paths`; `operate` works it from its own thread.
    void Run(const std::vector<std::u16string>& paths, std::function<void(const WindowView&)> operate, int answers = 1)
    {
        // The answer is queued before the call below, which blocks while the dialog is open. The
        // list and the folder field are copied before `operate` touches anything, so `shown` and
        // `saveTo` describe the dialog as it opened.
        driver_->Queue(Match::Template(kroe::IDD_SAVE_ATTACHMENTS), [operate](const WindowView& view) {
            shown = {};
            for (const auto& c : view.controls)
                if (c.id == kroe::IDC_ATTACHMENTS_LIST) shown = c;
            saveTo = view.Control(kroe::IDC_SAVE_TO)->text;
            operate(view);
        });
        // The expected answer is 1 even when nothing was selected or the overwrite question was
        // answered No or Cancel; the tests expect 0 where a save failed.
        EXPECT_EQ(KrAttachmentHandler::SaveDecryptedAttachments(paths), answers);
    }
    // Selects exactly the rows in `rows`.
    static void Select(HWND dialog, const std::vector<int>& rows)
    {
        // Rows are selected when the dialog opens, so the old selection has to be cleared before
        // the wanted rows are set. An empty `rows` leaves nothing selected.
        HWND list = GetDlgItem(dialog, kroe::IDC_ATTACHMENTS_LIST);
        LVITEMW none{};
        none.stateMask = LVIS_SELECTED;
        // An item index of -1 applies the change to all rows. With LVIS_SELECTED in the mask and a
        // zero state, the bit is cleared and other state bits stay as they are.
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
        for (int row : rows) {
            LVITEMW item{};
            item.state = item.stateMask = LVIS_SELECTED;
            SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        }
    }
    void TypeTarget(HWND dialog) const { platform::ui::SetText(GetDlgItem(dialog, kroe::IDC_SAVE_TO), Target()); }

    // Static because the lambda in Run captures `operate` and not the fixture. The values outlast
    // a test, so they are meaningful only after a Run whose dialog was answered.
    static inline platform::ui::ControlView shown;
    static inline std::u16string saveTo;
    fs::path files_, target_;
    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(DialogsTest, ListsEveryFileSelectedWithItsSizeAndSavesTheSelected)
{
    // The sizes pick the three label forms: 5 bytes, 2048 / 1024 = 2 KB, and a single byte, which
    // is still written "1 bytes". The second name has parentheses of its own, so only the trailing
    // " (2 KB)" may be cut off to get back "a (1).bin".
    std::vector<std::u16string> paths = {File("report.txt", "12345"), File("a (1).bin", std::string(2048, 'x')),
                                         File("notes", "n")};
    Run(paths, [this](const WindowView& view) {
        Select(view.hwnd, {0, 1});
        TypeTarget(view.hwnd);
        platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
    });
    EXPECT_EQ(shown.items,
              (std::vector<std::u16string>{u"report.txt (5 bytes)", u"a (1).bin (2 KB)", u"notes (1 bytes)"}));
    // Taken before Select narrowed the choice to rows 0 and 1, so this is the dialog's own initial
    // selection.
    EXPECT_EQ(shown.selected, (std::vector<int>{0, 1, 2}));
    char16_t documents[MAX_PATH] = {};
    // The folder field starts out with the user's documents folder, so the expected text is asked
    // from the shell and not written out here.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documents), S_OK);
    EXPECT_EQ(saveTo, documents);
    // Only the selected rows, each under its listed name without the size, byte for byte.
    EXPECT_EQ(ReadFile(target_ / "report.txt"), "12345");
    EXPECT_EQ(ReadFile(target_ / "a (1).bin"), std::string(2048, 'x'));
    EXPECT_FALSE(fs::exists(target_ / "notes"));
}

TEST_F(DialogsTest, NothingSelectedCopiesNothingAndANameWithoutSizeIsUsedAsItIs)
{
    // Both runs share the target folder. The first has to leave it empty, or the files found after
    // the second run would prove nothing.
    std::vector<std::u16string> paths = {File("one.txt", "1"), File("two.txt", "2")};
    Run(paths, [this](const WindowView& view) {
        Select(view.hwnd, {});
        TypeTarget(view.hwnd);
        platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
    });
    EXPECT_TRUE(fs::is_empty(target_));

    Run(paths, [this](const WindowView& view) {
        HWND list = GetDlgItem(view.hwnd, kroe::IDC_ATTACHMENTS_LIST);
        LVITEMW item{};
        // Row 1 read "two.txt (1 bytes)" and now has no size at its end, so the whole text becomes
        // the file name. The content still comes from two.txt: the row's text decides the name,
        // the given path decides the bytes. No Select is needed, as both rows are selected from
        // the start.
        item.pszText = const_cast<LPWSTR>(u"renamed");
        SendMessageW(list, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&item));
        TypeTarget(view.hwnd);
        platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
    });
    EXPECT_EQ(ReadFile(target_ / "one.txt"), "1");
    EXPECT_EQ(ReadFile(target_ / "renamed"), "2");
}

TEST_F(DialogsTest, HiddenExtensionsOfRegisteredTypesComeFromTheSource)
{
    // With HideFileExt at 1 the list drops extensions, so the name to save under can no longer be
    // read from the row alone.
    DWORD hide = 1;
    SetValue(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", u"HideFileExt",
             REG_DWORD, &hide, sizeof hide);
    // These two keys make .txt a registered type with an open command. Nothing is registered for
    // .zzq, which is the difference between the two files.
    SetText(u".txt", u"txtfile");
    SetText(u"txtfile\\shell\\open\\command", u"/opt/viewer \"%1\"");
    std::vector<std::u16string> paths = {File("letter.txt", "known"), File("blob.zzq", "unknown")};
    Run(paths, [this](const WindowView& view) {
        TypeTarget(view.hwnd);
        platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
    });
    EXPECT_EQ(shown.items, (std::vector<std::u16string>{u"letter (5 bytes)", u"blob (7 bytes)"}));
    // The row said "letter", and the source path gave back ".txt" because that type is registered.
    // For the unregistered .zzq the row's "blob" is used without an extension.
    EXPECT_EQ(ReadFile(target_ / "letter.txt"), "known");
    EXPECT_EQ(ReadFile(target_ / "blob"), "unknown");
}

TEST_F(DialogsTest, TheOverwriteQuestion)
{
    // Yes replaces the file and goes on, No skips that one file and goes on, and Cancel ends the
    // copying, so f3.txt is not reached.
    struct Case {
        int answer;
        const char* second;  // the second file's content afterwards
        bool thirdCopied;
    };
    for (const Case& c : {Case{IDYES, "new2", true}, Case{IDNO, "old2", true}, Case{IDCANCEL, "old2", false}}) {
        SCOPED_TRACE(c.answer);
        // Each answer starts from a target that holds nothing but the old f2.txt; copies left from
        // the previous pass would raise questions for f1.txt and f3.txt too.
        fs::remove_all(target_);
        fs::create_directories(target_);
        std::ofstream(target_ / "f2.txt") << "old2";
        std::vector<std::u16string> paths = {File("f1.txt", "new1"), File("f2.txt", "new2"), File("f3.txt", "new3")};
        std::u16string asked;
        // One answer is queued for three files, so a question about f1.txt or f3.txt would go
        // unanswered and fail the test.
        driver_->Queue(Match::MessageBox(), [&](const WindowView& view) {
            asked = view.caption + u"|";
            for (const auto& control : view.controls)
                if (control.kind == "text") asked += control.text;
            platform::ui::PressId(view.hwnd, c.answer);
        });
        Run(paths, [this](const WindowView& view) {
            TypeTarget(view.hwnd);
            platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
        });
        EXPECT_EQ(asked, u"Save Attachments|" + Target() + u"/f2.txt already exists.\nDo you want to replace it?");
        EXPECT_EQ(ReadFile(target_ / "f1.txt"), "new1");  // copied before the question, kept on Cancel
        EXPECT_EQ(ReadFile(target_ / "f2.txt"), c.second);
        EXPECT_EQ(fs::exists(target_ / "f3.txt"), c.thirdCopied);
    }
}

// A save that fails is told, naming the attachment and why, and the dialog answers failure: a
// folder that does not exist (told once, nothing saved), and one copy that fails among others.
TEST_F(DialogsTest, ASaveThatFailsSaysWhichAttachmentAndWhy)
{
    std::vector<std::u16string> boxes;
    // Records a message box as "caption|text" and closes it with OK. It is queued once per
    // expected box, so a second box in either part would be unanswered.
    auto told = [&](const WindowView& view) {
        std::u16string text = view.caption + u"|";
        for (const auto& control : view.controls)
            if (control.kind == "text") text += control.text;
        boxes.push_back(text);
        platform::ui::PressId(view.hwnd, IDOK);
    };
    std::vector<std::u16string> paths = {File("f1.txt", "1"), File("f2.txt", "2"), File("f3.txt", "3")};
    // The folder is absent for all three files, yet one box is expected: the check covers the save
    // as a whole and not each attachment. The folder is not created either.
    const std::u16string missing = Target() + u"/missing";
    driver_->Queue(Match::MessageBox(), told);
    Run(
        paths,
        [&](const WindowView& view) {
            platform::ui::SetText(GetDlgItem(view.hwnd, kroe::IDC_SAVE_TO), missing);
            platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
        },
        0);
    EXPECT_EQ(boxes, (std::vector<std::u16string>{u"Save Attachments|The folder " + missing +
                                                  u" does not exist. No attachment was saved."}));
    EXPECT_FALSE(fs::exists(target_ / "missing"));

    boxes.clear();
    driver_->Queue(Match::MessageBox(), told);
    Run(
        paths,
        [&](const WindowView& view) {
            // Removed while the dialog is open, so the row for f2.txt is already listed and
            // selected and the failure comes from the copy itself.
            fs::remove(files_ / "f2.txt");  // gone before its copy
            TypeTarget(view.hwnd);
            platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
        },
        0);
    ASSERT_EQ(boxes.size(), 1u);
    const std::u16string start = u"Save Attachments|The attachment f2.txt could not be saved as ";
    // Only the beginning and the reason are compared, leaving the destination path between them
    // unchecked. The text is printed when either check fails.
    EXPECT_EQ(boxes[0].substr(0, start.size()), start) << platform::U8(boxes[0]);
    EXPECT_NE(boxes[0].find(u" cannot be found."), std::u16string::npos) << platform::U8(boxes[0]);
    // f1.txt and f3.txt lie on both sides of the failed copy, so one failure neither stops the
    // later files nor undoes the earlier ones.
    EXPECT_EQ(ReadFile(target_ / "f1.txt"), "1");
    EXPECT_EQ(ReadFile(target_ / "f3.txt"), "3");
}

// A Yes replaces only the file it was asked about: one that another program saved at the name while
// the question was shown is asked about in its turn, and a No keeps it.
TEST_F(DialogsTest, AYesReplacesOnlyTheFileItWasAskedAbout)
{
    std::ofstream(target_ / "f2.txt") << "old2";
    std::vector<std::u16string> paths = {File("f2.txt", "new2")};
    int asked = 0;
    driver_->Queue(Match::MessageBox(), [&](const WindowView& view) {
        ++asked;
        // The stream closes at the end of this statement, so the rename moves a finished file.
        // Renaming puts a different file at the name instead of rewriting the old one, and it
        // happens before Yes is pressed, so that Yes refers to a file no longer there.
        std::ofstream(target_ / "saved.tmp") << "another's save";
        fs::rename(target_ / "saved.tmp", target_ / "f2.txt");
        platform::ui::PressId(view.hwnd, IDYES);
    });
    // Answers are taken in the order they were queued, so this one meets the second question,
    // about the file that has just arrived.
    driver_->Queue(Match::MessageBox(), [&](const WindowView& view) {
        ++asked;
        platform::ui::PressId(view.hwnd, IDNO);
    });
    Run(paths, [this](const WindowView& view) {
        TypeTarget(view.hwnd);
        platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
    });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ReadFile(target_ / "f2.txt"), "another's save");
}

TEST_F(DialogsTest, BrowseFillsTheFieldAndCancelLeavesIt)
{
    std::vector<std::u16string> paths = {File("b.txt", "b")};
    std::u16string title;
    // Both browse answers are queued before the dialog opens, because pressing Browse runs another
    // modal window inside the first.
    driver_->Queue(Match::Caption(u"Browse For Folder"), [&](const WindowView& view) {
        title = view.Control(stc1)->text;
        platform::ui::SetText(GetDlgItem(view.hwnd, edt1), Target());
        platform::ui::PressId(view.hwnd, IDOK);
    });
    driver_->Queue(Match::Caption(u"Browse For Folder"),
                   [](const WindowView& view) { platform::ui::PressId(view.hwnd, IDCANCEL); });
    std::u16string afterBrowse, afterCancel;
    Run(paths, [&](const WindowView& view) {
        platform::ui::PressId(view.hwnd, kroe::IDC_BROWSE);
        // `view` was taken when the dialog opened, so a fresh snapshot is needed to see what
        // Browse put in the field.
        afterBrowse = platform::ui::Snapshot(view.hwnd).Control(kroe::IDC_SAVE_TO)->text;
        platform::ui::PressId(view.hwnd, kroe::IDC_BROWSE);
        afterCancel = platform::ui::Snapshot(view.hwnd).Control(kroe::IDC_SAVE_TO)->text;
        platform::ui::PressId(view.hwnd, kroe::IDC_SAVE);
    });
    EXPECT_EQ(title, u"Select a folder to save attachments info:");
    EXPECT_EQ(afterBrowse, Target());
    // Cancel has to keep the folder chosen by the first Browse, not empty the field or go back to
    // the starting folder.
    EXPECT_EQ(afterCancel, Target());
    EXPECT_EQ(ReadFile(target_ / "b.txt"), "b");
}

TEST_F(DialogsTest, TheSignerDialogShowsItsThreeLines)
{
    struct Case {
        std::string district;
        std::u16string second;
    };
    // An empty district is still shown as a line, with the words and their trailing space but no
    // name.
    for (const Case& c : {Case{"example.test", u"Authenticated by example.test"}, Case{"", u"Authenticated by "}}) {
        WindowView seen;
        driver_->Queue(Match::Template(kroe::IDD_SIGNER), [&](const WindowView& view) {
            // Copied out because the dialog is gone once DoModal returns, and the checks come
            // after that.
            seen = view;
            platform::ui::PressId(view.hwnd, IDOK);
        });
        CSigner signer;
        signer.Init("alice@example.test", c.district, "Signature verified.", kroe::ResourceModule());
        EXPECT_EQ(signer.DoModal(), IDOK);
        EXPECT_EQ(seen.caption, u"Orvanta Postvane");
        EXPECT_EQ(seen.Control(kroe::IDC_SIGNER_LINE)->text, u"Signed by alice@example.test");
        EXPECT_EQ(seen.Control(kroe::IDC_DISTRICT_LINE)->text, c.second);
        EXPECT_EQ(seen.Control(kroe::IDC_MESSAGE_LINES)->text, u"Signature verified.");
        EXPECT_EQ(seen.Control(IDOK)->text, u"OK");
    }
}

}  // namespace
