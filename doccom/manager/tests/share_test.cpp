// Sharing a protected file and changing who may open it, through the manager against the local
// district: the share command's refusals and results, its plain and e-mail modes, a cancelled
// password prompt; the modify command's new recipients, an unchanged save, the cancels, and that
// no clear copy outlives it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "../../dialogs/tests/protected_file_recipients.h"
#include "doccom/CSelectLeafvaneOptionsDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "manager_district_fixture.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/mapi.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskLib.h"

namespace {

using namespace managertest;

constexpr LONGLONG kLimit = 2147483648;

class ShareTest : public ManagerDistrictTest {
protected:
    LONGLONG Window() const { return static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)); }
    HRESULT Share(const std::string& path, VARIANT_BOOL email)
    {
        BSTR text = SysAllocString(KrBase::WStringFromUTF8(path).c_str());
        const HRESULT hr = manager_->CreateLeafvaneAndShare(Window(), text, email);
        SysFreeString(text);
        return hr;
    }
    HRESULT Modify(const fs::path& path)
    {
        BSTR text = SysAllocString(KrBase::WStringFromUTF8(path.string()).c_str());
        const HRESULT hr = manager_->ModifyLeafvane(Window(), text);
        SysFreeString(text);
        return hr;
    }
    // The access-list dialog's next showing: `steps` run on it and must end it; what it showed.
    void OnDialog(std::function<void(HWND)> steps, WindowView* shown = nullptr)
    {
        driver_->Queue(Match::Template(IDD_SELECT_LEAFVANE_OPTIONS), [steps, shown](const WindowView& view) {
            if (shown) *shown = view;
            steps(view.hwnd);
        });
    }
    static void Add(HWND dialog, const std::u16string& addresses)
    {
        platform::ui::SetText(GetDlgItem(dialog, IDC_EMAIL_COMBO), addresses);
        SendMessageW(dialog, WM_APP, 0, 0);
    }
    static void Press(HWND dialog, int id) { platform::ui::PressId(dialog, id); }

    // letter.doc shared by ann with bob, as letter_doc.pdf.
    fs::path SharedWithBob(const std::string& content)
    {
        const std::string source = Write("letter.doc", content);
        OnDialog([](HWND d) {
            Add(d, u"bob@open.test");
            Press(d, IDC_LEAFVANE_SAVE_BUTTON);
        });
        EXPECT_EQ(Share(source, VARIANT_FALSE), S_OK);
        EXPECT_TRUE(boxes_.empty());
        return Docs() / "letter_doc.pdf";
    }
    std::vector<std::string> Recipients(const fs::path& file)
    {
        return doccomtest::RecipientsOf(file, *NewReader(), fs::path(root().path()) / "inner.wpx");
    }
    static fs::path TempFolder()
    {
        const fs::path probe = KrBase::UTF8StringFromW(KrBase::GetTempFilepath());
        fs::remove(probe);
        return probe.parent_path();
    }
    static std::set<std::string> TempFiles()
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(TempFolder())) names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(ShareTest, TheCommandsOwnChecksComeBeforeTheDialog)
{
    struct Case {
        const char* what;
        std::function<std::string()> source;
        HRESULT result;
        std::vector<std::u16string> boxes;
        bool dialog;
    } cases[] = {
        {"2^31 bytes pass",
         [this] {
             const std::string path = Write("limit.bin", "");
             fs::resize_file(path, kLimit);
             return path;
         },
         KR_E_COMMAND_CANCELLED,
         {},
         true},
        {"one byte more",
         [this] {
             const std::string path = Write("over.bin", "");
             fs::resize_file(path, kLimit + 1);
             return path;
         },
         E_FAIL,
         {u"File Too Large Error"},
         false},
        {"missing", [this] { return (Docs() / "missing.txt").string(); }, E_FAIL, {u"Unexpected Error"}, false},
        {"read-only",
         [this] {
             const std::string path = Write("ro.txt", "clear");
             SetFileAttributesW(KrBase::WStringFromUTF8(path).c_str(), FILE_ATTRIBUTE_READONLY);
             return path;
         },
         E_FAIL,
         {u"Read-only File Error"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        const std::string source = c.source();
        bool shown = false;
        if (c.dialog) {
            OnDialog([&shown](HWND d) {
                shown = true;
                Press(d, IDCANCEL);
            });
        }
        EXPECT_EQ(Share(source, VARIANT_TRUE), c.result);
        EXPECT_EQ(boxes_, c.boxes);
        EXPECT_EQ(shown, c.dialog);
    }
    // Nothing was written beside the sources.
    EXPECT_EQ(Names(), (std::vector<std::string>{"limit.bin", "over.bin", "ro.txt"}));

    // Above the dialog's own limit and below the command's: the dialog's save refuses it.
    const std::string big = Write("big.bin", "");
    fs::resize_file(big, 2100000000);
    boxes_.clear();
    OnDialog([](HWND d) {
        Add(d, u"bob@open.test");
        Press(d, IDC_LEAFVANE_SAVE_BUTTON);
        Press(d, IDCANCEL);
    });
    EXPECT_EQ(Share(big, VARIANT_FALSE), KR_E_COMMAND_CANCELLED);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"File Too Large Error"});
}

TEST_F(ShareTest, OnlyVariantTrueMails)
{
    ::setenv("KR_LIBRARY_PATH", (fs::read_symlink("/proc/self/exe").parent_path() / "platform-mail").c_str(), 1);
    platform::mail::ClearSentMessages();
    struct Case {
        VARIANT_BOOL email;
        const char16_t* button;
        bool mailed;
    } cases[] = {
        {1, u"&Encrypt", false}, {VARIANT_FALSE, u"&Encrypt", false}, {VARIANT_TRUE, u"Encrypt and Email", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        fs::remove_all(Docs());
        platform::mail::ClearSentMessages();
        const std::string source = Write("note.txt", "for bob");
        WindowView shown;
        OnDialog(
            [](HWND d) {
                Add(d, u"bob@open.test");
                Press(d, IDC_LEAFVANE_SAVE_BUTTON);
            },
            &shown);
        if (c.mailed) driver_->Queue(Match::Caption(u"New Message"), ScriptedDriver::PressButton(IDOK));
        EXPECT_EQ(Share(source, c.email), S_OK);
        EXPECT_EQ(shown.caption, u"Encrypted File Access List - note.txt");
        EXPECT_EQ(shown.Control(IDC_LEAFVANE_SAVE_BUTTON)->text, c.button);
        EXPECT_EQ(Names(), std::vector<std::string>{"note_txt.pdf"});
        EXPECT_EQ(Recipients(Docs() / "note_txt.pdf"), (std::vector<std::string>{"ann@open.test", "bob@open.test"}));
        const auto sent = platform::mail::SentMessages();
        ASSERT_EQ(sent.size(), c.mailed ? 1u : 0u);
        if (c.mailed) {
            EXPECT_EQ(sent[0].files[0].pathName, (Docs() / "note_txt.pdf").string());
            ASSERT_EQ(sent[0].recipients.size(), 1u);
            EXPECT_EQ(sent[0].recipients[0].name, "bob@open.test");
        }
    }
    ::unsetenv("KR_LIBRARY_PATH");
}

TEST_F(ShareTest, AClearFileThatCannotBeRemovedIsToldAndAnswered)
{
    // The source turns read-only once the command's own checks have passed: the protected file is
    // written, the clear file stays, and both the user and the caller learn it.
    const std::string source = Write("kept.txt", "still clear");
    OnDialog([&source](HWND d) {
        Add(d, u"bob@open.test");
        SetFileAttributesW(KrBase::WStringFromUTF8(source).c_str(), FILE_ATTRIBUTE_READONLY);
        Press(d, IDC_LEAFVANE_SAVE_BUTTON);
    });
    EXPECT_EQ(Share(source, VARIANT_FALSE), KR_S_CLEAR_FILE_REMAINS);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Clear File Not Removed"});
    EXPECT_EQ(Names(), (std::vector<std::string>{"kept.txt", "kept_txt.pdf"}));
    EXPECT_EQ(Read(source), "still clear");
    EXPECT_EQ(Recipients(Docs() / "kept_txt.pdf"), (std::vector<std::string>{"ann@open.test", "bob@open.test"}));
}

TEST_F(ShareTest, ACancelledPasswordPromptEndsWithoutABox)
{
    // A store locked by a local password that this process was not given.
    ASSERT_TRUE(store->SetPasshash(u"", u"local secret"));
    store.reset();
    lib.reset();
    ReleaseSharedToskLib();
    lib = GetSharedToskLib(u"");
    lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
    store = NewStore();
    driver_->Queue(Match::Template(IDD_LOCAL_PASSWORD), ScriptedDriver::PressButton(IDCANCEL));
    const std::string source = Write("p.txt", "clear");
    EXPECT_EQ(Share(source, VARIANT_TRUE), KR_E_COMMAND_CANCELLED);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"p.txt"});
}

TEST_F(ShareTest, ModifyingRewritesTheFileForTheNewList)
{
    const fs::path file = SharedWithBob("the letter");
    ASSERT_EQ(Recipients(file), (std::vector<std::string>{"ann@open.test", "bob@open.test"}));
    const std::set<std::string> temporaries = TempFiles();

    // Saved as it was: byte for byte the same.
    const std::string before = Read(file);
    WindowView shown;
    OnDialog([](HWND d) { Press(d, IDC_LEAFVANE_SAVE_BUTTON); }, &shown);
    EXPECT_EQ(Modify(file), S_OK);
    EXPECT_EQ(shown.caption, u"Modify Leafvane User List - letter_doc.pdf");
    EXPECT_EQ(shown.Control(IDC_LEAFVANE_USER_LIST)->items,
              (std::vector<std::u16string>{u"*ann@open.test", u"bob@open.test"}));
    EXPECT_EQ(Read(file), before);
    EXPECT_EQ(TempFiles(), temporaries);

    // Bob out, carol in. While the dialog is open, the clear copy is its owner's alone.
    std::vector<fs::perms> clearCopies;
    fs::perms folder{};
    OnDialog([&](HWND d) {
        folder = fs::status(TempFolder()).permissions();
        for (const std::string& name : TempFiles())
            if (!temporaries.count(name)) clearCopies.push_back(fs::status(TempFolder() / name).permissions());
        platform::ui::PickItem(GetDlgItem(d, IDC_LEAFVANE_USER_LIST), 1);
        Press(d, IDC_REMOVE_BUTTON);
        Add(d, u"carol@open.test");
        Press(d, IDC_LEAFVANE_SAVE_BUTTON);
    });
    EXPECT_EQ(Modify(file), S_OK);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"letter_doc.pdf"});
    EXPECT_EQ(Recipients(file), (std::vector<std::string>{"ann@open.test", "carol@open.test"}));
    EXPECT_EQ(TempFiles(), temporaries);
    EXPECT_EQ(folder & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(clearCopies, std::vector<fs::perms>{fs::perms::owner_read | fs::perms::owner_write});

    // Ann reads what she protected again, removing the protection.
    const std::u16string copy = KrBase::WStringFromUTF8((Docs() / "letter_doc.pdf").string());
    BSTR text = SysAllocString(copy.c_str());
    EXPECT_EQ(manager_->ExtractLeafvane(Window(), text, VARIANT_FALSE), S_OK);
    SysFreeString(text);
    EXPECT_EQ(Read(Docs() / "letter.doc"), "the letter");
}

// A protected file named through a link (a shared folder's file reached from one's own) is the
// document the link leads to: a user removed or added is that document's, written beside it and
// renamed over it, and the link stays the same link. A link that leads nowhere is told and
// changes nothing.
TEST_F(ShareTest, ModifyingThroughALinkChangesTheDocumentItLeadsTo)
{
    const fs::path shared = fs::path(root().path()) / "shared2";
    fs::create_directories(shared);
    const fs::path document = shared / "plan_txt.pdf";
    fs::rename(SharedWithBob("the plan"), document);
    const fs::path link = Docs() / "plan_txt.pdf";
    fs::create_symlink("../shared2/plan_txt.pdf", link);
    auto listing = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    };
    struct Step {
        const char* what;
        std::function<void(HWND)> change;
        std::vector<std::string> users;
    } steps[] = {
        {"bob removed",
         [](HWND d) {
             platform::ui::PickItem(GetDlgItem(d, IDC_LEAFVANE_USER_LIST), 1);
             Press(d, IDC_REMOVE_BUTTON);
         },
         {"ann@open.test"}},
        {"carol added", [](HWND d) { Add(d, u"carol@open.test"); }, {"ann@open.test", "carol@open.test"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        OnDialog([&step](HWND d) {
            step.change(d);
            Press(d, IDC_LEAFVANE_SAVE_BUTTON);
        });
        EXPECT_EQ(Modify(link), S_OK);
        EXPECT_TRUE(boxes_.empty());
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::read_symlink(link), "../shared2/plan_txt.pdf");
        EXPECT_EQ(Recipients(document), step.users);
        EXPECT_EQ(listing(shared), std::vector<std::string>{"plan_txt.pdf"});
        EXPECT_EQ(listing(Docs()), std::vector<std::string>{"plan_txt.pdf"});
    }

    const std::string before = Read(document);
    fs::remove(link);
    fs::create_symlink("../shared2/gone.pdf", link);
    EXPECT_EQ(Modify(link), E_FAIL);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Broken Link"});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(Read(document), before);
}

TEST_F(ShareTest, CancelsWhileModifyingLeaveTheFileAlone)
{
    // A file of zoe's for tom and rita: none of ann's identities can open it, so the identity
    // choice comes up behind the wait dialog.
    const std::string bytes = WriteFileFrom("zoe@open.test", {"tom@open.test", "rita@open.test"}, "for tom and rita");
    const fs::path file = Write("theirs.wpx", bytes);
    const std::set<std::string> temporaries = TempFiles();

    struct Case {
        const char* what;
        ScriptedDriver::Action choice;
    } cases[] = {
        {"the identity choice cancelled", ScriptedDriver::PressButton(IDCANCEL)},
        {"the wait dialog cancelled while the choice is open",
         [](const WindowView& view) {
             platform::ui::PressId(view.owner, IDCANCEL);
             platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 1);
             platform::ui::PressId(view.hwnd, IDOK);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), c.choice);
        // The access-list dialog never comes: the unanswered-prompt check would fail it.
        EXPECT_EQ(Modify(file), KR_E_COMMAND_CANCELLED);
        EXPECT_EQ(Read(file), bytes);
        EXPECT_TRUE(boxes_.empty());
        EXPECT_EQ(TempFiles(), temporaries);
    }
}

// ---- End to end ----

// 5 MB whose bytes differ from piece to piece.
std::string Report()
{
    std::string bytes(5 << 20, '\0');
    uint32_t x = 0x2545F491u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

class ShareEndToEndTest : public ShareTest {
protected:
    // The second user's process in a root of its own.
    std::vector<std::string> RunPeer(const std::string& name, const fs::path& file, const fs::path& copy,
                                     const std::string& mode)
    {
        const fs::path peerRoot = fs::path(root().path()) / name;
        fs::create_directories(peerRoot);
        fs::permissions(peerRoot, fs::perms::owner_all);
        return RunManagerPeer(peerRoot, file, copy, mode);
    }
};

TEST_F(ShareEndToEndTest, BobSignsInAndReadsItAndCarolCannot)
{
    const std::string report = Report();
    const std::string source = Write("report.bin", report);
    OnDialog([](HWND d) {
        Add(d, KrBase::WStringFromUTF8(kSignUser));
        Press(d, IDC_LEAFVANE_SAVE_BUTTON);
    });
    ASSERT_EQ(Share(source, VARIANT_FALSE), S_OK);
    EXPECT_TRUE(boxes_.empty());
    const fs::path file = Docs() / "report_bin.pdf";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(Recipients(file), (std::vector<std::string>{"ann@open.test", kSignUser}));

    // Bob has nothing of his own yet: he chooses his address, signs in, and his key is fetched.
    const fs::path bobsCopy = fs::path(root().path()) / "bob-copy.bin";
    EXPECT_EQ(RunPeer("bob", file, bobsCopy, "signin"), (std::vector<std::string>{"0", "139"}));
    EXPECT_TRUE(Read(bobsCopy) == report);

    // Carol is no recipient: the choice lists the recipients, and she cancels.
    const fs::path carolsCopy = fs::path(root().path()) / "carol-copy.bin";
    EXPECT_EQ(RunPeer("carol", file, carolsCopy, "cancel"),
              (std::vector<std::string>{std::to_string(KR_E_COMMAND_CANCELLED), "139"}));
    EXPECT_FALSE(fs::exists(carolsCopy));
}

}  // namespace
