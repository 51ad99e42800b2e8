// The access-list dialog of a protected file against the local district, headless under the
// scripted UI driver: the list with its protected entry, typed and re-spelled addresses, the
// address book, saving a new file (its name, size limit, recipients, the wiped source), modifying
// an existing one (nothing written without a change, the container form kept), the mail hand-off
// with a refused attachment, and a failed move that leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../pluginlib/tosk/tests/tosk_fixture.h"
#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "doccom/CSelectLeafvaneOptionsDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "krpdffixtures.h"
#include "platform/core_root.h"
#include "platform/kernel.h"
#include "platform/kernel_testing.h"
#include "platform/mapi.h"
#include "platform/mapi_testing.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "platform/ui_paint.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskIdentity.h"
#include "protected_file_recipients.h"

namespace {

namespace fs = std::filesystem;
namespace mail = platform::mail;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using View = platform::ui::WindowView;
using Rows = std::vector<std::u16string>;

// Alice is the identity the dialogs run as, and her row carries the "*" in the list. Bob and carol
// are the addresses that tests add and remove.
constexpr char16_t kAlice[] = u"alice@open.test";
constexpr char16_t kBob[] = u"bob@open.test";
constexpr char16_t kCarol[] = u"carol@open.test";
// The user's registry key under which a test switches the PDF writer on and off.
constexpr const char16_t* kLeafvane = u"Software\\Orvanta\\Leafvane";
constexpr char16_t kSelectNames[] = u"Select Names: Address Book";

HWND Item(HWND dialog, int id)
{
    return GetDlgItem(dialog, id);
}

// Gives the rows in the order shown, with the "*" before the protected entry. The control is used
// without a check, so the dialog must be the options dialog and still be open.
Rows ListRows(HWND dialog)
{
    return platform::ui::Snapshot(dialog).Control(IDC_LEAFVANE_USER_LIST)->items;
}

std::vector<int> Selected(HWND dialog)
{
    return platform::ui::Snapshot(dialog).Control(IDC_LEAFVANE_USER_LIST)->selected;
}

// Makes the selection exactly `rows`, counted from 0. Index -1 addresses all items in
// LVM_SETITEMSTATE, so the first message clears what was selected before; the mask keeps other
// item states as they are. An empty vector just clears.
void SelectRows(HWND dialog, const std::vector<int>& rows)
{
    HWND list = Item(dialog, IDC_LEAFVANE_USER_LIST);
    LVITEMW clear{};
    clear.stateMask = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
    for (int row : rows) {
        LVITEMW state{};
        state.state = state.stateMask = LVIS_SELECTED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
    }
}

// Typed into the e-mail field, then Enter (which the field hands to the dialog).
void TypeAndEnter(HWND dialog, const std::u16string& text)
{
    // The text is set first, because the message sent next makes the dialog add whatever the field
    // holds then. It is sent and not posted, so the list can be read as soon as this function
    // returns.
    platform::ui::SetText(Item(dialog, IDC_EMAIL_COMBO), text);
    SendMessageW(dialog, WM_APP, 0, 0);
}

// A file that cannot be opened reads as an empty string, without an error.
std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing folder gives an empty set instead of an exception. The set is sorted, so comparisons
// do not depend on the order in which the folder is read.
std::set<std::string> Listing(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.insert(entry.path().filename().string());
    return names;
}

// A person at a terminal: the console driver reads the keys typed on a pseudo-terminal, and what it
// prints is read back from a pipe as the screen.
class PersonAtATerminal {
public:
    // The keys go through the pseudo-terminal and the output through a pipe, which keeps the
    // terminal's echo of typed keys out of the screen text that Asked and Number search.
    PersonAtATerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The slave side can be opened after grantpt and unlockpt have succeeded on the master;
        // otherwise slave_ stays -1.
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            screen_ = fds[0];
            printed_ = fds[1];
        }
        // A thread of its own empties the pipe, so the console driver does not block on a full one
        // while the test waits elsewhere. It starts last, when the descriptors it reads are set.
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                pollfd p{screen_, POLLIN, 0};
                // The wait ends after 20 ms even without output, so that the loop looks at stop_
                // again and the destructor's join returns soon.
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = ::read(screen_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    // The reader is joined before the descriptors are closed. Closing first could let it poll a
    // number that has meanwhile been given to another file.
    ~PersonAtATerminal()
    {
        stop_ = true;
        reader_.join();
        for (int fd : {master_, slave_, screen_, printed_})
            if (fd >= 0) ::close(fd);
    }
    // The driver works on this object's descriptors, which the destructor closes, so another
    // driver has to be set before the object goes.
    std::shared_ptr<platform::ui::Driver> Driver() const
    {
        return std::make_shared<platform::ui::ConsoleDriver>(slave_, printed_);
    }
    // Returns a copy made under the lock, since the reader thread may be appending at the same
    // time.
    std::string Screen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    // Waits until the screen, after what was read before, shows `window` printed and asking.
    bool Asked(const std::string& window)
    {
        // The time limit turns a window that is not printed into a failed test instead of an
        // endless wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string screen = Screen();
            // The search starts at read_, so a window printed earlier does not count again: a
            // second call with the same caption waits for the next printing. The "> " at the very
            // end shows that the print is complete and the driver is asking; half a window is
            // tried again after 5 ms.
            const std::size_t at = screen.find("== " + window, read_);
            if (at != std::string::npos && screen.ends_with("> ")) {
                read_ = screen.size();
                // Kept from the window's heading on, so that Number looks at this printing and not
                // at older ones with other numbers.
                last_ = screen.substr(at);
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The number of the control whose line in the window printed last starts with `label`.
    std::string Number(const std::string& label) const
    {
        // The brackets of a label would form a character class in the pattern, so "[E]ncrypt" is
        // first turned into "\[E\]ncrypt". A line "  7) [E]ncrypt" then gives "7"; without a
        // matching line the answer is "?".
        std::smatch m;
        const std::regex line("\\n  ([0-9]+)\\) " + std::regex_replace(label, std::regex("[\\[\\]]"), "\\$&"));
        return std::regex_search(last_, m, line) ? m[1].str() : std::string("?");
    }
    // Writes to the master side, which the driver reads as keyboard input; a line counts as
    // entered once its '\n' is typed.
    void Type(const std::string& keys)
    {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

private:
    int master_ = -1, slave_ = -1, screen_ = -1, printed_ = -1;
    // Guards shown_, which two threads use. The members read_ and last_ need no lock as long as
    // one thread calls Asked and Number.
    std::mutex mutex_;
    std::string shown_;
    std::size_t read_ = 0;
    std::string last_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Gives each test a district from the base class, an identity for alice, a scripted driver and a
// mail library. Message boxes are answered with OK and recorded, so a test states which boxes it
// expects by comparing boxes_; the dialog itself is driven by the steps passed to Run.
class LeafvaneOptionsTest : public doccomtest::ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        // A fatal failure in the base's SetUp returns from that function alone, so it has to be
        // asked for here before its store is used.
        if (HasFatalFailure()) return;
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        // A standing rule, unlike the queued answers: it takes each message box as it comes.
        // Pressing OK lets the dialog go on after a refusal, and the recorded captions keep the
        // order in which the boxes came.
        driver_->Rule(Match::MessageBox(), [this](const View& view) {
            boxes_.push_back(view.caption);
            if (const auto* text = view.Control(MESSAGEBOX_TEXT_ID)) boxTexts_.push_back(text->text);
            platform::ui::PressId(view.hwnd, IDOK);
        });
        platform::ui::SetDriver(driver_);
        // Made after the base's SetUp, since it works on the store that the base provides, and
        // released in TearDown before the base is.
        manager_ = std::make_shared<KrIdentityManagerImpl>();
        manager_->SetStored(store);
        alice_ = manager_->GetIdentityForEncryption(kAlice, false);
        ASSERT_TRUE(alice_);
        const fs::path cover = fs::path(root().path()) / "cover.pdf";
        std::ofstream(cover, std::ios::binary) << krpdf::Cover();
        KrBase::SetMachineRegistryString(u"SOFTWARE\\Orvanta\\Leafvane", u"ReadMe",
                                         KrBase::WStringFromUTF8(cover.string()));
        fs::create_directories(Docs());
        mail::ClearSentMessages();
        // The old value is copied into a string, because the pointer from getenv may not survive
        // the setenv that follows. An empty optional means the variable was not set.
        if (const char* old = std::getenv("KR_LIBRARY_PATH")) oldLibraryPath_ = old;
        ::setenv("KR_LIBRARY_PATH", (fs::read_symlink("/proc/self/exe").parent_path() / "platform-mail").c_str(), 1);
    }
    // An unset variable is unset again and not left as an empty string. The driver and the manager
    // go before the base's TearDown, so neither outlives the root and the store they were used
    // with.
    void TearDown() override
    {
        if (oldLibraryPath_)
            ::setenv("KR_LIBRARY_PATH", oldLibraryPath_->c_str(), 1);
        else
            ::unsetenv("KR_LIBRARY_PATH");
        platform::ui::SetDriver(nullptr);
        manager_.reset();
        ProviderTest::TearDown();
    }

    fs::path Docs() const { return fs::path(root().path()) / "docs"; }
    std::u16string Write(const std::string& name, const std::string& content) const
    {
        // The stream is a temporary that closes at the end of this statement, so the content is in
        // the file before its path is returned. An existing file of that name is overwritten; the
        // folder must exist.
        std::ofstream(Docs() / name, std::ios::binary) << content;
        return KrBase::WStringFromUTF8((Docs() / name).string());
    }
    static std::u16string Wide(const fs::path& path) { return KrBase::WStringFromUTF8(path.string()); }

    // A new file's dialog for the clear file `name` in the documents folder.
    CSelectLeafvaneOptionsDialog Creating(const std::u16string& source, bool email = false)
    {
        // The user list is empty and the first flag marks a new file. The protected file's path is
        // worked out now, from the source's path, so files that should be in its way must be
        // written before this call.
        return CSelectLeafvaneOptionsDialog(lib, store, alice_, {}, true, email, KrBase::FilenameFromFilepath(source),
                                            source, GlobalTools::GetProtectedFilepathForSource(source));
    }
    // `clearCopy` is the decrypted content to protect again, `file` the protected file to replace.
    // The passed users are the list the dialog starts from and compares with; they are not read
    // from the file, so they must match it.
    CSelectLeafvaneOptionsDialog Modifying(const std::list<std::u16string>& users, const std::u16string& clearCopy,
                                           const std::u16string& file)
    {
        return CSelectLeafvaneOptionsDialog(lib, store, alice_, users, false, false, u"letter.doc", clearCopy, file);
    }

    // Runs the dialog; `steps` runs on its thread once it is idle and must end it.
    INT_PTR Run(CSelectLeafvaneOptionsDialog& dialog, std::function<void(HWND)> steps)
    {
        // Queued before DoModal, which blocks until the steps have ended the dialog. The steps are
        // captured by value and so stay valid for as long as the driver keeps them.
        driver_->Queue(Match::Template(IDD_SELECT_LEAFVANE_OPTIONS), [steps](const View& view) { steps(view.hwnd); });
        return dialog.DoModal(nullptr);
    }

    // Protects `content` as letter.doc for alice and bob through the dialog; the file written.
    fs::path ProtectForBob(const std::string& content)
    {
        // Uses up the source: after this call letter.doc is gone and the protected file stands in
        // the documents folder.
        const std::u16string source = Write("letter.doc", content);
        CSelectLeafvaneOptionsDialog dialog = Creating(source);
        EXPECT_EQ(Run(dialog,
                      [](HWND d) {
                          TypeAndEnter(d, kBob);
                          platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                      }),
                  IDOK);
        return fs::path(KrBase::UTF8StringFromW(dialog.DestinationPath()));
    }

    // The recipients' addresses a protected file (or a container's embedded one) names, sorted.
    std::vector<std::string> Recipients(const fs::path& file)
    {
        // A fresh reader is taken for each file. The scratch file lies beside the documents folder
        // and not in it, so it does not turn up in the listings that tests compare.
        return doccomtest::RecipientsOf(file, *NewReader(), fs::path(root().path()) / "inner.wpx");
    }

    std::shared_ptr<ScriptedDriver> driver_;
    std::vector<std::u16string> boxes_;
    std::vector<std::u16string> boxTexts_;
    std::shared_ptr<KrIdentityManagerImpl> manager_;
    std::shared_ptr<ToskIdentity> alice_;
    // Empty when the variable was not set before the test.
    std::optional<std::string> oldLibraryPath_;
};

// Runs the dialog twice, once with the protected name free and once with it taken. A taken name
// must give "letter_doc(1).pdf" and leave the other file's content alone.
TEST_F(LeafvaneOptionsTest, ANewFileForTwoTypedAddressesTakesTheSourcesPlace)
{
    struct Case {
        bool taken;  // letter_doc.pdf exists already
        const char* result;
    } cases[] = {{false, "letter_doc.pdf"}, {true, "letter_doc(1).pdf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // Emptied for each case; the first case's letter_doc.pdf would otherwise occupy the name
        // that the first case needs free and blur the second.
        fs::remove_all(Docs());
        fs::create_directories(Docs());
        if (c.taken) Write("letter_doc.pdf", "someone else's");
        const std::u16string source = Write("letter.doc", "dear bob and carol");
        CSelectLeafvaneOptionsDialog dialog = Creating(source);
        View shown;
        Rows rows;
        EXPECT_EQ(Run(dialog,
                      [&](HWND d) {
                          shown = platform::ui::Snapshot(d);
                          // One Enter adds both addresses, in the order typed and after the
                          // protected entry.
                          TypeAndEnter(d, u"bob@open.test, carol@open.test");
                          rows = ListRows(d);
                          platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                      }),
                  IDOK);
        EXPECT_EQ(shown.caption, u"Encrypted File Access List - letter.doc");
        EXPECT_EQ(shown.Control(IDC_LEAFVANE_SAVE_BUTTON)->text, u"&Encrypt");
        EXPECT_EQ(shown.Control(IDC_LEAFVANE_USER_LIST)->items, Rows{u"*alice@open.test"});
        EXPECT_EQ(rows, (Rows{u"*alice@open.test", kBob, kCarol}));
        EXPECT_TRUE(boxes_.empty());
        EXPECT_EQ(KrBase::UTF8StringFromW(dialog.DestinationPath()), (Docs() / c.result).string());
        // With the protected file in place the clear source must be gone, and the dialog must say
        // so too.
        EXPECT_FALSE(fs::exists(KrBase::UTF8StringFromW(source)));
        EXPECT_FALSE(dialog.ClearSourceRemains());
        if (c.taken) {
            EXPECT_EQ(Read(Docs() / "letter_doc.pdf"), "someone else's");
        }
        // The reader's order is sorted by address, so this check does not depend on the order of
        // the dialog's list.
        EXPECT_EQ(Recipients(Docs() / c.result),
                  (std::vector<std::string>{"alice@open.test", "bob@open.test", "carol@open.test"}));
        // Addresses that were used are remembered for later dialogs.
        const std::list<std::u16string> history = GlobalTools::LoadEmailHistory();
        EXPECT_NE(std::find(history.begin(), history.end(), kBob), history.end());
        EXPECT_NE(std::find(history.begin(), history.end(), kCarol), history.end());
    }
}

// The addresses' history that cannot be saved (the settings held by a program stopped while it
// writes them) is told once the file is protected, which it is all the same.
TEST_F(LeafvaneOptionsTest, AHistoryThatCannotBeSavedIsToldAfterTheProtection)
{
    const std::u16string source = Write("letter.doc", "dear bob");
    fs::path config;
    ASSERT_EQ(platform::GetPlatformFolder(platform::PlatformArea::Config, &config), ERROR_SUCCESS);
    tosktest::DatabaseHolder holder((config / "registry" / "HKCU.db").string());
    // Stored and asserted further down, after Kill: an ASSERT here would return from the test
    // before the holder is ended.
    const bool held = holder.held();
    INT_PTR ended = 0;
    if (held) {
        // A stopped process cannot let go of the database, so the save of the history meets the
        // lock for as long as the dialog runs.
        holder.Stop();
        CSelectLeafvaneOptionsDialog dialog = Creating(source);
        ended = Run(dialog, [](HWND d) {
            TypeAndEnter(d, kBob);
            platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
        });
    }
    // Ends the holder whether or not it got the lock, and before the history is loaded below,
    // which needs the same database.
    holder.Kill();
    ASSERT_TRUE(held);
    EXPECT_EQ(ended, IDOK);
    // The one box concerns the history. The dialog has still ended with IDOK and the file names
    // both recipients; bob is just missing from the history.
    EXPECT_EQ(boxes_, Rows{u"General Error"});
    EXPECT_EQ(Recipients(Docs() / "letter_doc.pdf"), (std::vector<std::string>{"alice@open.test", "bob@open.test"}));
    const std::list<std::u16string> history = GlobalTools::LoadEmailHistory();
    EXPECT_EQ(std::find(history.begin(), history.end(), kBob), history.end());
}

TEST_F(LeafvaneOptionsTest, AClearSourceThatCannotBeRemovedIsToldOnceTheProtectedFileIsInPlace)
{
    // The source turns read-only while the dialog is open: neither the wipe nor the plain delete
    // may remove it then (the platform refuses it whoever asks, root included).
    const std::u16string source = Write("letter.doc", "still clear");
    CSelectLeafvaneOptionsDialog dialog = Creating(source);
    EXPECT_EQ(Run(dialog,
                  [&](HWND d) {
                      TypeAndEnter(d, kBob);
                      ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));
                      platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                  }),
              IDOK);
    // The protection itself counts as done, hence IDOK. The leftover is told in a box and through
    // ClearSourceRemains, and the source's content is unharmed, so a failed wipe has not
    // overwritten it.
    EXPECT_EQ(boxes_, Rows{u"Clear File Not Removed"});
    EXPECT_TRUE(dialog.ClearSourceRemains());
    EXPECT_EQ(Read(KrBase::UTF8StringFromW(source)), "still clear");
    EXPECT_EQ(Recipients(Docs() / "letter_doc.pdf"), (std::vector<std::string>{"alice@open.test", "bob@open.test"}));
}

TEST_F(LeafvaneOptionsTest, TheSizeLimitIsCheckedBeforeTheSourceIsOpened)
{
    // Sparse files: the limit itself passes the size check and reaches the exclusive open, which
    // a holder of the file refuses; one byte more is refused at once.
    struct Case {
        std::uintmax_t size;
        const char16_t* box;
    } cases[] = {{2048000000, u"File in Use Error"}, {2048000001, u"File Too Large Error"}};
    for (const Case& c : cases) {
        const std::u16string source = Write("big.bin", "");
        // Growing an empty file this way writes no data, so about 2 GB cost next to no disk space.
        fs::resize_file(KrBase::UTF8StringFromW(source), c.size);
        // Share mode 0 refuses every other open while the handle lives. It is held in both cases,
        // so the box that appears tells how far the dialog got.
        HANDLE holder =
            CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        boxes_.clear();
        CSelectLeafvaneOptionsDialog dialog = Creating(source);
        EXPECT_EQ(Run(dialog,
                      [](HWND d) {
                          TypeAndEnter(d, kBob);
                          platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                          // The dialog stays open after a refusal.
                          platform::ui::PressId(d, IDCANCEL);
                      }),
                  IDCANCEL);
        CloseHandle(holder);
        // 2048000000 bytes pass the size check and fail at the open, "File in Use Error";
        // 2048000001 bytes give "File Too Large Error" although the file is held just the same,
        // which proves that the size is looked at first.
        EXPECT_EQ(boxes_, Rows{c.box});
        EXPECT_EQ(fs::file_size(KrBase::UTF8StringFromW(source)), c.size);
        // A refusal must leave no protected file and no temporary one beside the source.
        EXPECT_EQ(Listing(Docs()), std::set<std::string>{"big.bin"});
        fs::remove(KrBase::UTF8StringFromW(source));
    }
}

TEST_F(LeafvaneOptionsTest, TheDefaultIdentityIsMarkedAndNeitherEditedNorRemoved)
{
    const std::u16string source = Write("letter.doc", "x");
    struct Case {
        bool create;
        const char16_t* editTitle;
        const char16_t* removeTitle;
    } cases[] = {{true, u"Cannot Edit Default Identity", u"Cannot Remove Default Identity"},
                 {false, u"Cannot Edit Current Identity", u"Cannot Remove Current Identity"}};
    for (const Case& c : cases) {
        boxes_.clear();
        // The modifying dialog starts with bob already listed, so he is typed in the creating case
        // alone. Both cases then have the same three rows and differ just in the box titles.
        CSelectLeafvaneOptionsDialog dialog =
            c.create ? Creating(source) : Modifying({kAlice, kBob}, source, Wide(Docs() / "letter_doc.pdf"));
        Rows afterAdd, afterRemove;
        std::vector<int> selected;
        EXPECT_EQ(Run(dialog,
                      [&](HWND d) {
                          if (c.create) TypeAndEnter(d, kBob);
                          TypeAndEnter(d, kCarol);
                          afterAdd = ListRows(d);
                          // Row 0 is alice's entry. Edit on it is refused with a box; Remove is
                          // then tried on rows 0 and 1 together, which drops bob but keeps alice
                          // and shows the second box.
                          SelectRows(d, {0});
                          platform::ui::PressId(d, IDC_EDIT_BUTTON);
                          SelectRows(d, {0, 1});
                          platform::ui::PressId(d, IDC_REMOVE_BUTTON);
                          afterRemove = ListRows(d);
                          selected = Selected(d);
                          platform::ui::PressId(d, IDCANCEL);
                      }),
                  IDCANCEL);
        EXPECT_EQ(afterAdd, (Rows{u"*alice@open.test", kBob, kCarol}));
        EXPECT_EQ(afterRemove, (Rows{u"*alice@open.test", kCarol}));
        // The kept default identity is shown selected.
        EXPECT_EQ(selected, std::vector<int>{0});
        EXPECT_EQ(boxes_, (Rows{c.editTitle, c.removeTitle}));
    }
}

TEST_F(LeafvaneOptionsTest, TypedAddressesAndTheirSpellings)
{
    const std::u16string source = Write("letter.doc", "x");
    CSelectLeafvaneOptionsDialog dialog = Creating(source);
    Rows twoAtOnce, respelled, invalid;
    std::vector<int> respelledSelected;
    bool addWithInvalidPart = true;
    EXPECT_EQ(Run(dialog,
                  [&](HWND d) {
                      // Spaces around an address are dropped, and the empty part after the last
                      // comma is no address and is skipped, so Add still works on this text.
                      TypeAndEnter(d, u" bob@open.test ,carol@open.test,");
                      twoAtOnce = ListRows(d);
                      // A listed address in other letters: the new spelling, moved to the end.
                      TypeAndEnter(d, u"BOB@Open.test");
                      respelled = ListRows(d);
                      respelledSelected = Selected(d);
                      // One invalid part keeps Add disabled, and Enter does nothing.
                      platform::ui::SetText(Item(d, IDC_EMAIL_COMBO), u"dave@open.test, nobody");
                      addWithInvalidPart = IsWindowEnabled(Item(d, IDC_ADD_BUTTON));
                      SendMessageW(d, WM_APP, 0, 0);
                      invalid = ListRows(d);
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);
    EXPECT_EQ(twoAtOnce, (Rows{u"*alice@open.test", kBob, kCarol}));
    // Addresses are compared without regard to case: bob's old row is replaced and not doubled.
    // The new spelling goes to row 2, where it is selected.
    EXPECT_EQ(respelled, (Rows{u"*alice@open.test", kCarol, u"BOB@Open.test"}));
    EXPECT_EQ(respelledSelected, std::vector<int>{2});
    EXPECT_FALSE(addWithInvalidPart);
    EXPECT_EQ(invalid, respelled);
    EXPECT_TRUE(fs::exists(KrBase::UTF8StringFromW(source)));

    // A list too narrow for its longest address gets a column as wide as that address.
    const std::u16string longAddress = std::u16string(60, u'x') + u"@open.test";
    CSelectLeafvaneOptionsDialog wide = Creating(source);
    int shortWidth = 0, longWidth = 0, listWidth = 0;
    EXPECT_EQ(Run(wide,
                  [&](HWND d) {
                      HWND list = Item(d, IDC_LEAFVANE_USER_LIST);
                      RECT bounds{};
                      GetWindowRect(list, &bounds);
                      listWidth = bounds.right - bounds.left;
                      shortWidth = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0));
                      TypeAndEnter(d, longAddress);
                      longWidth = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0));
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);
    EXPECT_GT(longWidth, listWidth);
    // The address has 60 + 10 = 70 characters, so the column must be 70 times the width of one
    // character, with no extra margin. With short addresses the column stays within the list's
    // width.
    EXPECT_EQ(longWidth, static_cast<int>(longAddress.size()) * platform::ui::kTextCharWidth);
    EXPECT_LE(shortWidth, listWidth);
}

TEST_F(LeafvaneOptionsTest, ModifyingWritesOnlyAChangedListAndKeepsTheFilesForm)
{
    // letter_doc.pdf: a container for alice and bob, made with the writer on.
    const fs::path file = ProtectForBob("the letter");
    ASSERT_EQ(file.filename(), "letter_doc.pdf");
    const std::string before = Read(file);
    // With the writer switched off a ".pdf" stays a container, and a ".wpx" stays bare.
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 1);

    // `edit` runs between opening and saving. `rewritten` tells whether the saved list differs
    // from {alice, bob}, the list that each case starts from.
    struct Case {
        const char* what;
        std::function<void(HWND)> edit;
        bool rewritten;
        std::vector<std::string> recipients;
    } cases[] = {
        {"no change", [](HWND) {}, false, {"alice@open.test", "bob@open.test"}},
        {"re-added as it was", [](HWND d) { TypeAndEnter(d, kBob); }, false, {"alice@open.test", "bob@open.test"}},
        {"bob in other letters",
         [](HWND d) { TypeAndEnter(d, u"Bob@open.test"); },
         true,
         {"alice@open.test", "bob@open.test"}},
        {"bob out, carol in",
         [](HWND d) {
             SelectRows(d, {1});
             platform::ui::PressId(d, IDC_REMOVE_BUTTON);
             TypeAndEnter(d, kCarol);
         },
         true,
         {"alice@open.test", "carol@open.test"}},
    };
    // The file's bytes as the previous case left them, to compare with after each save.
    std::string current = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string clearCopy = Write("clear.tmp", "the letter");
        // Each case passes alice and bob as the present users. That is true of the file because
        // the case that swaps bob for carol comes last; a case added after it would start from the
        // wrong list.
        CSelectLeafvaneOptionsDialog dialog = Modifying({kAlice, kBob}, clearCopy, Wide(file));
        View shown;
        EXPECT_EQ(Run(dialog,
                      [&](HWND d) {
                          shown = platform::ui::Snapshot(d);
                          c.edit(d);
                          platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                      }),
                  IDOK);
        EXPECT_EQ(shown.caption, u"Modify Leafvane User List - letter_doc.pdf");
        EXPECT_EQ(shown.Control(IDC_LEAFVANE_SAVE_BUTTON)->text, u"&Save Changes");
        EXPECT_TRUE(boxes_.empty());
        const std::string after = Read(file);
        // A byte comparison works here because writing the file again gives other bytes even for
        // the same recipients, as the case with bob in other letters needs: its recipients do not
        // change, but the file does.
        EXPECT_EQ(after != current, c.rewritten);
        // Rewritten in place, still a container; the clear copy is gone once it was used.
        EXPECT_EQ(after.substr(0, 9), "%Orvanta:");
        // The clear copy is used up just by a rewrite. After an unchanged list it is still there,
        // and the test removes it below.
        EXPECT_EQ(fs::exists(KrBase::UTF8StringFromW(clearCopy)), !c.rewritten);
        EXPECT_EQ(Recipients(file), c.recipients);
        fs::remove(KrBase::UTF8StringFromW(clearCopy));
        current = after;
        if (c.rewritten) {
            // No temporary file may stay beside the protected one after it was replaced.
            EXPECT_EQ(Listing(Docs()), std::set<std::string>{"letter_doc.pdf"});
        }
    }

    // A bare file under the writer switched on stays bare.
    KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 0);
    const fs::path bare = Docs() / "letter.wpx";
    {
        const std::u16string source = Write("letter.doc", "bare");
        // Built directly instead of through Creating, to choose a ".wpx" destination in place of
        // the derived PDF name.
        CSelectLeafvaneOptionsDialog dialog(lib, store, alice_, {}, true, false, u"letter.doc", source, Wide(bare));
        // Switched off for this save, so the file is made bare, and on again right after. The
        // change further down thus runs with the writer on, and the file's own form has to decide,
        // not the setting.
        KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 1);
        EXPECT_EQ(Run(dialog, [](HWND d) { platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON); }), IDOK);
        KrBase::SetUserRegistryDword(kLeafvane, u"DisableWPXPDFWriter", 0);
    }
    const std::u16string clearCopy = Write("clear.tmp", "bare");
    CSelectLeafvaneOptionsDialog dialog = Modifying({kAlice}, clearCopy, Wide(bare));
    EXPECT_EQ(Run(dialog,
                  [](HWND d) {
                      TypeAndEnter(d, kCarol);
                      platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                  }),
              IDOK);
    // A container begins with "%Orvanta:", so its absence shows that the file is still bare
    // although the writer is on.
    EXPECT_NE(Read(bare).substr(0, 9), "%Orvanta:");
    EXPECT_EQ(Recipients(bare), (std::vector<std::string>{"alice@open.test", "carol@open.test"}));
}

TEST_F(LeafvaneOptionsTest, AFailedMoveLeavesNoTemporaryFileAndTheClearCopy)
{
    // The path is wanted just for its folder, the place for temporary files. The probe is removed
    // before the first listing so that it cannot count as a difference.
    const fs::path probe = KrBase::UTF8StringFromW(KrBase::GetTempFilepath());
    const fs::path temporaryFolder = probe.parent_path();
    fs::remove(probe);
    const std::set<std::string> before = Listing(temporaryFolder);
    const std::u16string clearCopy = Write("clear.tmp", "the letter");
    // The protected file's folder has gone meanwhile.
    CSelectLeafvaneOptionsDialog dialog = Modifying({kAlice}, clearCopy, Wide(Docs() / "gone" / "letter_doc.pdf"));
    EXPECT_EQ(Run(dialog,
                  [](HWND d) {
                      // Bob is added so that there is a change to write; with the list as it was,
                      // the dialog would have nothing to move. The failed save leaves it open, and
                      // Cancel ends it.
                      TypeAndEnter(d, kBob);
                      platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);
    ASSERT_EQ(boxes_.size(), 1u);
    // The clear copy is the one remaining form of the content that the user can save from again,
    // so a failed move must not wipe it.
    EXPECT_EQ(Read(KrBase::UTF8StringFromW(clearCopy)), "the letter");
    EXPECT_EQ(Listing(temporaryFolder), before);
}

// Another program saves over the protected file just before the changed list replaces it (after
// the look that it is the file read): its save is kept, and the change is told as having lost its
// file.
TEST_F(LeafvaneOptionsTest, ASaveOverTheFileAsTheChangeReplacesItIsKept)
{
    const fs::path file = ProtectForBob("the letter");
    // The document is held and its file information taken while it is still the file that was
    // read. GuardDocument hands both to the dialog, which can then tell that another file stands
    // at the path.
    FileLocker guard(Wide(file));
    ASSERT_TRUE(guard.Lock());
    BY_HANDLE_FILE_INFORMATION read{};
    ASSERT_TRUE(GetFileInformationByHandle(guard.Handle(), &read));
    int saves = 0;
    // The hook is called with each step of putting a file in place and the path it concerns. It
    // acts at the first move, place or exchange on the protected file, and `saves` keeps it from
    // acting again when a further step is tried.
    platform::kernel::testing::SetPlacementStepHook([&](const char* step, const std::string& name) {
        const std::string at = step;
        if (name != file.string() || saves > 0 || (at != "move" && at != "place" && at != "exchange")) return;
        ++saves;
        // The other content is written to a file of its own and renamed over the protected one, as
        // many programs save: the path then names a different file, not the same file with new
        // bytes.
        std::ofstream(Docs() / "other.tmp", std::ios::binary) << "another program's save";
        fs::rename(Docs() / "other.tmp", file);
    });
    const std::u16string clearCopy = Write("clear.tmp", "the letter");
    CSelectLeafvaneOptionsDialog dialog = Modifying({kAlice, kBob}, clearCopy, Wide(file));
    dialog.GuardDocument(&guard, read);
    // The result is left unchecked; what counts is the file and the box. Cancel is pressed in case
    // the dialog is still open after the refused save.
    Run(dialog, [](HWND d) {
        TypeAndEnter(d, kCarol);
        platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
        platform::ui::PressId(d, IDCANCEL);
    });
    // The hook refers to locals of this test, so it has to be removed before they go out of scope.
    platform::kernel::testing::SetPlacementStepHook(nullptr);
    // Without this check the test could pass with no other save having happened at all.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(Read(file), "another program's save");
    EXPECT_EQ(boxes_, Rows{u"File Removed or Replaced"});
}

TEST_F(LeafvaneOptionsTest, SaveAndEmailHandsTheFileToTheMailProgram)
{
    // The compose window belongs to the mail program and opens while the dialog is saving, so its
    // answer is queued ahead of the dialog's own steps.
    driver_->Queue(Match::Caption(u"New Message"), ScriptedDriver::PressButton(IDOK));
    const std::u16string source = Write("letter.doc", "x");
    CSelectLeafvaneOptionsDialog dialog = Creating(source, true);
    View shown;
    EXPECT_EQ(Run(dialog,
                  [&](HWND d) {
                      shown = platform::ui::Snapshot(d);
                      TypeAndEnter(d, u"bob@open.test, carol@open.test");
                      platform::ui::PressId(d, IDC_LEAFVANE_SAVE_BUTTON);
                  }),
              IDOK);
    EXPECT_EQ(shown.Control(IDC_LEAFVANE_SAVE_BUTTON)->text, u"Encrypt and Email");
    const auto sent = mail::SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].sent);
    EXPECT_EQ(sent[0].flags, static_cast<FLAGS>(MAPI_LOGON_UI | MAPI_DIALOG));
    EXPECT_EQ(sent[0].subject, "");
    EXPECT_EQ(sent[0].noteText,
              "The message is ready to be sent with the following file attachments, protected by Orvanta "
              "Leafvane:\n\nletter_doc.pdf");
    // Alice can open the file too, but as the sender she gets no mail: just the two added
    // addresses are recipients.
    ASSERT_EQ(sent[0].recipients.size(), 2u);
    EXPECT_EQ(sent[0].recipients[0].name, "bob@open.test");
    EXPECT_EQ(sent[0].recipients[1].name, "carol@open.test");
    EXPECT_FALSE(sent[0].recipients[0].hasAddress);
    ASSERT_EQ(sent[0].files.size(), 1u);
    EXPECT_EQ(sent[0].files[0].pathName, (Docs() / "letter_doc.pdf").string());
    // In Simple MAPI a position of -1 means that the attachment has no set place in the text.
    EXPECT_EQ(sent[0].files[0].position, static_cast<ULONG>(-1));
    EXPECT_FALSE(sent[0].files[0].hasFileName);
    EXPECT_TRUE(boxes_.empty());
}

// A refused attachment is renamed and offered once more. Whenever no e-mail comes of it (the mail
// program missing, refusing, failing to log on), the person is told why and which file to attach,
// and the dialog says no e-mail was made; the person's own cancel in the mail program is not told.
TEST_F(LeafvaneOptionsTest, ARefusedAttachmentIsRenamedAndOfferedOnce)
{
    std::vector<std::string> allNumbers;
    // Takes the names from "Renamed1.pdf" to "Renamed1000.pdf", which is what the case without a
    // free name needs: there the file has to keep its own name.
    for (int n = 1; n <= 1000; ++n) allNumbers.push_back("Renamed" + std::to_string(n) + ".pdf");
    // None stands for a case in which no compose window opens, because each send call is answered
    // by a queued error or there is no mail program.
    enum Compose { None, Send, CancelIt };
    struct Case {
        const char* what;
        std::vector<ULONG> answers;  // then the compose window, while any call is left
        Compose compose;
        std::vector<std::string> before;
        const char* result;
        Rows boxes;
        const char* told;  // in the box's text, beside the file's path
        bool noMailProgram = false;
    } cases[] = {
        {"renamed and sent", {MAPI_E_ATTACHMENT_OPEN_FAILURE}, Send, {}, "Renamed1.pdf", {}, nullptr},
        {"the next free number", {MAPI_E_ATTACHMENT_NOT_FOUND}, Send, {"Renamed1.pdf"}, "Renamed2.pdf", {}, nullptr},
        {"refused twice",
         {MAPI_E_FAILURE, MAPI_E_FAILURE},
         None,
         {},
         "Renamed1.pdf",
         {u"Email Attachment Error"},
         "the default email application failed to open"},
        {"refused, no free name",
         {MAPI_E_FAILURE},
         None,
         allNumbers,
         "letter_doc.pdf",
         {u"No Email Made"},
         "the email application refused the message (its error 2)"},
        {"refused, then the compose window cancelled",
         {MAPI_E_ATTACHMENT_NOT_FOUND},
         CancelIt,
         {},
         "Renamed1.pdf",
         {},
         nullptr},
        {"logon failure",
         {MAPI_E_LOGON_FAILURE},
         None,
         {},
         "letter_doc.pdf",
         {u"No Email Made"},
         "could not log on to your email account"},
        {"user abort", {MAPI_USER_ABORT}, None, {}, "letter_doc.pdf", {}, nullptr},
        {"the compose window cancelled", {}, CancelIt, {}, "letter_doc.pdf", {}, nullptr},
        {"no mail program", {}, None, {}, "letter_doc.pdf", {u"No Email Made"}, "no email application is set up", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Docs());
        fs::create_directories(Docs());
        mail::ClearSentMessages();
        boxes_.clear();
        boxTexts_.clear();
        // Without this path the mail library is not found, which stands for a computer with no
        // mail program. The variable is set again after the dialog, for the next case.
        if (c.noMailProgram) ::unsetenv("KR_LIBRARY_PATH");
        for (const std::string& other : c.before) Write(other, "other");
        // Each send call uses up one answer. For "refused twice" the first failure leads to the
        // name Renamed1.pdf and a second call, whose failure ends in "Email Attachment Error"; a
        // third offer is not made.
        for (ULONG answer : c.answers) mail::QueueSendAnswer(answer);
        if (c.compose != None)
            driver_->Queue(Match::Caption(u"New Message"),
                           ScriptedDriver::PressButton(c.compose == Send ? IDOK : IDCANCEL));
        const std::u16string source = Write("letter.doc", "x");
        // Made without the email mode, so that the mailing comes from the command sent below and
        // not from the dialog's mode.
        CSelectLeafvaneOptionsDialog dialog = Creating(source);
        // Command 3 saves and mails in any mode.
        EXPECT_EQ(Run(dialog,
                      [](HWND d) {
                          TypeAndEnter(d, kBob);
                          SendMessageW(d, WM_COMMAND, IDC_SAVE_AND_EMAIL, 0);
                      }),
                  IDOK);
        ::setenv("KR_LIBRARY_PATH", (fs::read_symlink("/proc/self/exe").parent_path() / "platform-mail").c_str(), 1);
        EXPECT_EQ(boxes_, c.boxes);
        // True for a cancelled message as well as for a failed one, although the person's own
        // cancel shows no box: callers learn here what the boxes do not tell.
        EXPECT_EQ(dialog.EmailNotMade(), c.compose != Send);
        std::set<std::string> expected(c.before.begin(), c.before.end());
        expected.insert(c.result);
        // The files that were in the way and one protected file, nothing else. After a rename
        // "letter_doc.pdf" must therefore be gone, so the file was moved and not copied.
        EXPECT_EQ(Listing(Docs()), expected);
        EXPECT_FALSE(fs::exists(Docs() / "letter.doc"));
        if (c.told) {
            ASSERT_EQ(boxTexts_.size(), 1u);
            const std::string text = KrBase::UTF8StringFromW(boxTexts_[0]);
            EXPECT_NE(text.find(c.told), std::string::npos) << text;
            EXPECT_NE(text.find((Docs() / c.result).string()), std::string::npos) << text;
        }
        const auto sent = mail::SentMessages();
        // Refused calls are recorded too, so the record is empty just when no mail program was
        // there to be called.
        ASSERT_EQ(sent.empty(), c.noMailProgram);
        if (c.noMailProgram) continue;
        // The last call counts: after a rename it must carry the new path, and its text must end
        // with the new name and not the refused one.
        EXPECT_EQ(sent.back().files[0].pathName, (Docs() / c.result).string());
        EXPECT_EQ(sent.back().noteText.substr(sent.back().noteText.size() - std::string(c.result).size()), c.result);
    }
}

TEST_F(LeafvaneOptionsTest, TheAddressBook)
{
    mail::AddressBookData book;
    book.hierarchy = {{mail::Property::Long(0x3900, DT_GLOBAL), mail::Property::Binary(0x0FFF, "gal")}};
    book.mailUsers = {
        {"dave", {mail::Property::Unicode(0x3001, u"Dave"), mail::Property::Unicode(0x3003, u"dave@open.test")}},
    };
    // The profile and its book must exist before the button is pressed, since that is when the
    // dialog asks for them.
    ASSERT_EQ(mail::CreateProfile("LeafvaneBook", {}, true), S_OK);
    mail::SetProfileAddressBook("LeafvaneBook", book);
    const std::u16string source = Write("letter.doc", "x");

    // Dave added, bob and alice taken out: alice stays, shown selected, with the warning.
    std::u16string well;
    // The steps run in this order. The first notes what the dialog passed in. Bob at index 1 is
    // taken out before alice at index 0, so neither removal shifts the other's index; then the
    // book's one entry, dave, is added and the choice confirmed.
    driver_->Queue(Match::Caption(kSelectNames),
                   ScriptedDriver::Steps({[&well](const View& view) {
                                              for (const auto& item : view.Control(mail::SelectNamesWellList(0))->items)
                                                  well += item + u";";
                                          },
                                          ScriptedDriver::Pick(mail::SelectNamesWellList(0), 1),
                                          ScriptedDriver::PressButton(mail::SelectNamesRemoveButton(0)),
                                          ScriptedDriver::Pick(mail::SelectNamesWellList(0), 0),
                                          ScriptedDriver::PressButton(mail::SelectNamesRemoveButton(0)),
                                          ScriptedDriver::Pick(mail::kSelectNamesBookList, 0),
                                          ScriptedDriver::PressButton(mail::SelectNamesAddButton(0)),
                                          ScriptedDriver::PressButton(IDOK)}));
    Rows picked;
    std::vector<int> selected;
    CSelectLeafvaneOptionsDialog dialog = Creating(source);
    EXPECT_EQ(Run(dialog,
                  [&](HWND d) {
                      TypeAndEnter(d, kBob);
                      platform::ui::PressId(d, IDC_ADDRESS_BOOK_BUTTON);
                      picked = ListRows(d);
                      selected = Selected(d);
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);
    // The address book is filled with the dialog's present list, without the "*" that marks alice
    // in the dialog.
    EXPECT_EQ(well, u"alice@open.test;bob@open.test;");
    EXPECT_EQ(picked, (Rows{u"*alice@open.test", u"dave@open.test"}));
    // Both rows are selected: dave as newly picked, alice because she was put back against the
    // person's choice.
    EXPECT_EQ(selected, (std::vector<int>{0, 1}));
    EXPECT_EQ(boxes_, Rows{u"Cannot Remove Default Identity"});

    // An empty list and a cancelled address book: no list comes back, and nothing changes.
    boxes_.clear();
    driver_->Queue(Match::Caption(kSelectNames), ScriptedDriver::PressButton(IDCANCEL));
    CSelectLeafvaneOptionsDialog empty = Modifying({}, source, Wide(Docs() / "letter_doc.pdf"));
    EXPECT_EQ(Run(empty,
                  [&](HWND d) {
                      platform::ui::PressId(d, IDC_ADDRESS_BOOK_BUTTON);
                      picked = ListRows(d);
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);
    // `picked` still holds two rows from the first dialog, so an empty result comes from this
    // dialog and not from a step that did not run.
    EXPECT_TRUE(picked.empty());
    EXPECT_TRUE(boxes_.empty());
    // Neither the confirmed nor the cancelled address book may leave a mail session open.
    EXPECT_EQ(mail::OpenSessions(), 0);
}

// Help that cannot be shown (no viewer here) is told over the dialog, which stays for its work.
// On a terminal, Enter at the end of an address typed into the e-mail field adds it, as Enter in
// that field clicks Add: Encrypt (a new file) or Save Changes (a changed list) pressed next protects
// the file for that person too, with no second Enter.
TEST_F(LeafvaneOptionsTest, OnATerminalEnterAtTheEndOfAnAddressAddsIt)
{
    // Made while the scripted driver is still set, because its steps press the buttons; the loop
    // below changes to the console driver.
    const fs::path forBob = ProtectForBob("the letter");
    struct Case {
        const char* what;
        // A function and not a dialog, so that the clear file is written and the dialog built when
        // the case's turn comes.
        std::function<CSelectLeafvaneOptionsDialog()> dialog;
        const char* caption;
        const char* save;  // the button that protects the file, as its line shows
        fs::path file;     // where the protected file is
        std::vector<std::string> recipients;
    } cases[] = {
        {"a new file",
         [&] { return Creating(Write("note.txt", "dear carol")); },
         "Encrypted File Access List",
         "[E]ncrypt",
         Docs() / "note_txt.pdf",
         {"alice@open.test", "carol@open.test"}},
        {"a changed list",
         [&] {
             return Modifying({kAlice, kBob}, Write("clear.tmp", "the letter"),
                              KrBase::WStringFromUTF8(forBob.string()));
         },
         "Modify Leafvane User List",
         "[S]ave Changes",
         forBob,
         {"alice@open.test", "bob@open.test", "carol@open.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PersonAtATerminal person;
        platform::ui::SetDriver(person.Driver());
        // DoModal blocks the test's thread, so the person types from another one.
        std::thread typing([&] {
            ASSERT_TRUE(person.Asked(c.caption)) << person.Screen();
            person.Type("carol@open.test\n");
            // The window is printed again once the address has been added. Waiting for that print
            // matters twice: it proves that the dialog took the Enter, and the button's number is
            // then looked up in the newest window.
            ASSERT_TRUE(person.Asked(c.caption)) << person.Screen();
            person.Type(person.Number(c.save) + "\n");
        });
        CSelectLeafvaneOptionsDialog dialog = c.dialog();
        const INT_PTR result = dialog.DoModal(nullptr);
        typing.join();
        // The scripted driver comes back before `person` closes its descriptors at the end of the
        // loop's body, and the next protected file needs it.
        platform::ui::SetDriver(driver_);
        EXPECT_EQ(result, IDOK) << person.Screen();
        EXPECT_EQ(Recipients(c.file), c.recipients) << person.Screen();
    }
}

TEST_F(LeafvaneOptionsTest, HelpThatCannotBeShownIsTold)
{
    const std::u16string source = Write("letter.doc", "x");
    CSelectLeafvaneOptionsDialog dialog = Creating(source);
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Off);
    EXPECT_EQ(Run(dialog,
                  [&](HWND d) {
                      SendMessageW(d, WM_COMMAND, MAKEWPARAM(IDC_HELP_BUTTON, BN_CLICKED), 0);
                      // The dialog has to be still open after the box about the help, and this
                      // message then ends it as Cancel does.
                      SendMessageW(d, KrBase::GetCloseDialogsMessage(), 0, 0);
                  }),
              IDCANCEL);
    // The journal mode outlasts the dialog, so it is cleared before the checks to keep it from
    // later tests.
    platform::ClearLaunchJournalModeSetting();
    EXPECT_EQ(boxes_, Rows{u"Help"});
}

TEST_F(LeafvaneOptionsTest, MessageRouting)
{
    const std::u16string source = Write("letter.doc", "x");
    CSelectLeafvaneOptionsDialog dialog = Creating(source);
    LRESULT columnClick = -1;
    EXPECT_EQ(Run(dialog,
                  [&](HWND d) {
                      NMHDR header{Item(d, IDC_LEAFVANE_USER_LIST), IDC_LEAFVANE_USER_LIST, LVN_COLUMNCLICK};
                      // Puts 5 where a dialog leaves its answer to a message. The 0 read
                      // afterwards has therefore been written while the notification was handled
                      // and was not simply there before.
                      SetWindowLongPtrW(d, DWLP_MSGRESULT, 5);
                      SendMessageW(d, WM_NOTIFY, IDC_LEAFVANE_USER_LIST, reinterpret_cast<LPARAM>(&header));
                      columnClick = GetWindowLongPtrW(d, DWLP_MSGRESULT);
                      // Only the buttons' own commands count.
                      SendMessageW(d, WM_COMMAND, MAKEWPARAM(IDC_LEAFVANE_SAVE_BUTTON, 1), 0);
                      // Had the command with notification code 1 counted as the button's, the
                      // dialog would have saved and ended with IDOK. That this message still finds
                      // it open, with the source in place and no mail sent, shows that it was
                      // ignored.
                      SendMessageW(d, KrBase::GetCloseDialogsMessage(), 0, 0);
                  }),
              IDCANCEL);
    EXPECT_EQ(columnClick, 0);
    EXPECT_TRUE(fs::exists(KrBase::UTF8StringFromW(source)));
    EXPECT_TRUE(mail::SentMessages().empty());
}

}  // namespace
