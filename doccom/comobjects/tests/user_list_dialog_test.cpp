// The Office-document user list dialog against the local district, headless under the scripted UI
// driver: typed and picked users, the protected entry, edits, removal, the read-only and new
// document modes, the address book with its wells, and Encrypt with the lookups it makes; a new
// document's header from the default identity and this dialog, and an edited one's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../workers/tests/district_provider_fixture.h"
#include "baselib/KrBase.h"
#include "doccom/CAddOfficeDocumentUserListDialog.h"
#include "doccom/DefaultIdentityController.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrDocAblockController.h"
#include "doccom/KrDocHeaderController.h"
#include "platform/mapi_testing.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/ToskIdentity.h"

namespace {

namespace mail = platform::mail;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using View = platform::ui::WindowView;
using Rows = std::vector<std::u16string>;

constexpr char16_t kAlice[] = u"alice@open.test";
constexpr char16_t kBob[] = u"bob@open.test";
constexpr char16_t kCarol[] = u"carol@open.test";
constexpr char16_t kSelectNames[] = u"Select Names: Address Book";

HWND Item(HWND dialog, int id)
{
    return GetDlgItem(dialog, id);
}

// Each call takes a new snapshot and returns the rows by value, so they stay usable after the
// dialog has closed.
Rows ListRows(HWND dialog)
{
    return platform::ui::Snapshot(dialog).Control(IDC_USER_LIST)->items;
}

std::vector<int> Selected(HWND dialog)
{
    return platform::ui::Snapshot(dialog).Control(IDC_USER_LIST)->selected;
}

std::u16string Row(const std::u16string& address, const char16_t* rights, bool current = false)
{
    return (current ? u"*" : u"") + address + u"\t" + rights;
}

// Replaces the whole text of the address box at once. The dialog must react to that change by
// itself, since the tests read the state of Add straight after it.
void Type(HWND dialog, const std::u16string& text)
{
    platform::ui::SetText(Item(dialog, IDC_EMAIL_COMBO), text);
}

// The index follows the order of the rights box: 0 is Owner, 1 Editor and 2 Viewer, as
// ReadOnlyAndNewDocumentModes checks. Without this call a new user gets index 1.
void ChooseRights(HWND dialog, int index)
{
    platform::ui::PickItem(Item(dialog, IDC_RIGHTS_COMBO), index);
}

// Selects exactly these rows, as a click and Ctrl+clicks would.
void SelectRows(HWND dialog, const std::vector<int>& rows)
{
    HWND list = Item(dialog, IDC_USER_LIST);
    LVITEMW clear{};
    clear.stateMask = LVIS_SELECTED;
    // Index -1 applies the state to every row. With the mask set and the state zero this clears
    // all selection; without it the row the dialog selects on opening would stay selected beside
    // the ones asked for.
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&clear));
    for (int row : rows) {
        LVITEMW state{};
        // The mask names the selection bit alone, so setting one row leaves its other state bits
        // and the other rows as they are.
        state.state = state.stateMask = LVIS_SELECTED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
    }
}

// A screen point over the row (or, for -1, inside the list below its rows; for -2 outside it).
POINT PointAt(HWND dialog, int row)
{
    HWND list = Item(dialog, IDC_USER_LIST);
    RECT client{};
    GetClientRect(list, &client);
    // The starting point serves -1: two pixels above the bottom edge of the list. It lies below
    // the rows as long as they do not fill the list, which holds for the few users used here.
    POINT p{5, client.bottom - 2};
    if (row == -2) p = {client.right + 5, 5};
    // Walks down pixel by pixel until the hit test reports the wanted row, so no row height is
    // assumed. Negative arguments skip the loop. A row that is never hit leaves the point at the
    // bottom of the list.
    for (LONG y = 0; row >= 0 && y < client.bottom; ++y) {
        LVHITTESTINFO hit{};
        hit.pt = {5, y};
        if (SendMessageW(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)) == row) {
            p = hit.pt;
            break;
        }
    }
    // WM_CONTEXTMENU carries screen coordinates, while the hit test above works in client
    // coordinates, so the conversion has to come last.
    ClientToScreen(list, &p);
    return p;
}

void RightClick(HWND dialog, int row)
{
    const POINT p = PointAt(dialog, row);
    // The message goes straight to the dialog and names the list as its source, even for a point
    // outside the list, so the dialog itself must tell the two apart. The call returns once the
    // message is handled, so the answer to a menu must be queued before it. The WORD casts keep
    // the low 16 bits, which preserves negative coordinates on a multi-monitor desktop.
    SendMessageW(dialog, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Item(dialog, IDC_USER_LIST)),
                 MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y)));
}

// Fixture with three users of the local district and two headers built from them: single_ holds
// alice alone as owner, shared_ adds bob as editor and carol as viewer. Alice is the current user
// in both. Each test opens dialogs on these headers through Run and compares boxes_ with the
// message boxes it expects.
class UserListDialogTest : public doccomtest::ScriptedProviderTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because the driver, the store and the library used below
        // come from it. A fatal assertion there leaves just its own function, so the check after
        // it is needed to stop this one.
        ScriptedProviderTest::SetUp();
        if (HasFatalFailure()) return;
        // Every message box is recorded by its title and answered Yes, else OK.
        driver_->Rule(Match::MessageBox(), [this](const View& view) {
            boxes_.push_back(view.caption);
            // Yes is preferred where the box has that button, so a confirmation such as the one
            // for Remove Encryption is accepted without further scripting.
            platform::ui::PressId(view.hwnd, view.Control(IDYES) ? IDYES : IDOK);
        });
        manager_ = std::make_shared<KrIdentityManagerImpl>();
        manager_->SetStored(store);
        alice_ = Person(kAlice);
        bob_ = Person(kBob);
        carol_ = Person(kCarol);
        single_ = KrDocHeaderController().CreateDocHeaderWithSingleOwner(lib, alice_);
        // Built from single_, so alice's item carries over. Bob's and carol's items hold the very
        // identity objects passed here, which the Encrypt test later compares by pointer.
        shared_ = KrDocHeaderController().CreateDocHeaderFromUserList(
            lib, single_,
            {{kBob, RightsFromDocUserType(dutEditor), bob_}, {kCarol, RightsFromDocUserType(dutViewer), carol_}});
        // The result is dropped on purpose: this takes away the requests made by the three lookups
        // above, so a test that expects Requests() to be empty sees its own traffic.
        Requests();
    }
    void TearDown() override
    {
        // The manager was given the store of the base fixture, so it is let go before that fixture
        // is torn down.
        manager_.reset();
        ScriptedProviderTest::TearDown();
    }

    std::shared_ptr<ToskIdentity> Person(const std::u16string& address)
    {
        // EXPECT is used because a fatal assertion cannot stand in a function that returns a
        // value. After a failed lookup the null pointer is therefore still returned.
        std::shared_ptr<ToskIdentity> identity = manager_->GetIdentityForEncryption(address, false);
        EXPECT_TRUE(identity);
        return identity;
    }

    // Runs the dialog; `steps` runs on its thread once it is idle and must end it.
    INT_PTR Run(CAddOfficeDocumentUserListDialog& dialog, std::function<void(HWND)> steps)
    {
        // The steps must be queued before DoModal, which blocks until the dialog ends. Dialogs
        // opened from within the steps need their own queued answers; message boxes are covered by
        // the rule from SetUp.
        driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), [steps](const View& view) { steps(view.hwnd); });
        return dialog.DoModal(nullptr);
    }

    // Counts the transcript lines that start with "shown" and mention "Please wait". The
    // transcript covers the whole test so far, so the number is a running total and not that of
    // the last dialog.
    int WaitDialogsShown() const
    {
        int count = 0;
        for (const std::string& line : driver_->Transcript())
            if (line.rfind("shown", 0) == 0 && line.find("Please wait") != std::string::npos) ++count;
        return count;
    }

    // Titles of the message boxes in the order they appeared. They add up over a test unless it
    // clears them, as the loop in EditingTheList does for each case.
    std::vector<std::u16string> boxes_;
    std::shared_ptr<KrIdentityManagerImpl> manager_;
    std::shared_ptr<ToskIdentity> alice_, bob_, carol_;
    std::shared_ptr<KrDocHeader> single_, shared_;
};

// ---- The list: typed users, the protected entry, removal and edits ----

TEST_F(UserListDialogTest, EditingTheList)
{
    const Rows start = {Row(kAlice, u"Owner", true), Row(kBob, u"Editor"), Row(kCarol, u"Viewer")};
    // One scripted edit on a freshly opened dialog. Mode 0 opens an existing document's list and
    // mode 1 a new document's; rows, selected and boxes are the state expected right after the
    // steps and before Cancel.
    struct Case {
        const char* what;
        int mode;
        std::function<void(HWND)> steps;
        Rows rows;
        std::vector<int> selected;
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"two addresses enable Add, which appends both as editors and clears the box",
         0,
         [](HWND d) {
             // The comma separates two addresses, which land at rows 3 and 4 behind the three
             // present ones. Both become the selection, replacing the one from opening, and the
             // emptied box turns Add off again.
             Type(d, u"dave@open.test, erin@open.test");
             EXPECT_TRUE(IsWindowEnabled(Item(d, IDC_ADD_BUTTON)));
             platform::ui::PressId(d, IDC_ADD_BUTTON);
             EXPECT_FALSE(IsWindowEnabled(Item(d, IDC_ADD_BUTTON)));
             EXPECT_EQ(platform::ui::Snapshot(d).Control(IDC_EMAIL_COMBO)->text, u"");
         },
         {Row(kAlice, u"Owner", true), Row(kBob, u"Editor"), Row(kCarol, u"Viewer"), Row(u"dave@open.test", u"Editor"),
          Row(u"erin@open.test", u"Editor")},
         {3, 4},
         {}},
        {"the rights chosen, and a trailing comma",
         0,
         [](HWND d) {
             ChooseRights(d, 2);
             // The empty piece after the comma is ignored: it neither disables Add nor produces a
             // row. Rights index 2 makes the new user a viewer.
             Type(d, u"dave@open.test,");
             platform::ui::PressId(d, IDC_ADD_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kBob, u"Editor"), Row(kCarol, u"Viewer"), Row(u"dave@open.test", u"Viewer")},
         {3},
         {}},
        {"a trailing word that is no address keeps Add disabled",
         0,
         [](HWND d) {
             // One bad piece blocks the whole input, so the good address before it is not added
             // either. PressId reports false for the disabled button, and the selection stays on
             // row 2, the last row, where it was on opening.
             Type(d, u"dave@open.test, nobody");
             EXPECT_FALSE(IsWindowEnabled(Item(d, IDC_ADD_BUTTON)));
             EXPECT_FALSE(platform::ui::PressId(d, IDC_ADD_BUTTON));
         },
         start,
         {2},
         {}},
        {"a listed address in other case as owner: one entry, at the end, as typed",
         0,
         [](HWND d) {
             ChooseRights(d, 0);
             // Addresses are matched without regard to case. Bob's row 1 goes, carol moves up to
             // 1, and the new entry lands at 2 with the spelling and the rights just given.
             Type(d, u"BOB@Open.test");
             platform::ui::PressId(d, IDC_ADD_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kCarol, u"Viewer"), Row(u"BOB@Open.test", u"Owner")},
         {2},
         {}},
        {"the current user's own address keeps their rights",
         0,
         [](HWND d) {
             ChooseRights(d, 2);
             // Adding the current user again moves the row to the end like any other listed
             // address, but the Viewer choice is not applied: the row keeps Owner and its star.
             Type(d, kAlice);
             platform::ui::PressId(d, IDC_ADD_BUTTON);
         },
         {Row(kBob, u"Editor"), Row(kCarol, u"Viewer"), Row(kAlice, u"Owner", true)},
         {2},
         {}},
        {"Remove with the current row selected warns once and removes the others",
         0,
         [](HWND d) {
             // All three rows are selected, yet the warning comes once and does not stop the
             // removal of bob and carol. The protected row stays selected.
             SelectRows(d, {0, 1, 2});
             platform::ui::PressId(d, IDC_REMOVE_BUTTON);
         },
         {Row(kAlice, u"Owner", true)},
         {0},
         {u"Cannot Remove Current Identity"}},
        {"the same for a new document names the default identity",
         1,
         [](HWND d) {
             // Row 2 is carol, so she goes while bob, who was not selected, stays. Mode 1 changes
             // the wording of the warning, not the protection.
             SelectRows(d, {0, 2});
             platform::ui::PressId(d, IDC_REMOVE_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kBob, u"Editor")},
         {0},
         {u"Cannot Remove Default Identity"}},
        {"Edit of only the current row warns and opens nothing",
         0,
         [](HWND d) {
             // No answer is queued for an Edit User dialog here, because with nothing but the
             // protected row selected none may open.
             SelectRows(d, {0});
             platform::ui::PressId(d, IDC_EDIT_BUTTON);
         },
         start,
         {0},
         {u"Cannot Edit Current Identity"}},
        {"Edit of one user's rights keeps the place",
         0,
         [this](HWND d) {
             // The answer is queued first because the nested dialog runs inside the press of Edit
             // below. Its accepting button shares the id IDC_ENCRYPT_BUTTON with the main dialog.
             // The address is unchanged, so bob stays at row 1.
             driver_->Queue(Match::Caption(u"Edit User"),
                            ScriptedDriver::Steps({ScriptedDriver::Pick(IDC_RIGHTS_COMBO, 0),
                                                   ScriptedDriver::PressButton(IDC_ENCRYPT_BUTTON)}));
             SelectRows(d, {1});
             platform::ui::PressId(d, IDC_EDIT_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kBob, u"Owner"), Row(kCarol, u"Viewer")},
         {1},
         {}},
        {"Edit of a user to a new address moves them to the end",
         0,
         [this](HWND d) {
             // The blanks and capitals are deliberate: the edit dialog trims the address and puts
             // it in lower case, whereas the address box of the main dialog keeps the spelling
             // typed. Bob's Editor rights pass to the new address.
             driver_->Queue(Match::Caption(u"Edit User"),
                            ScriptedDriver::Steps({ScriptedDriver::Type(IDC_EMAIL_EDIT, u" Dave@Open.test "),
                                                   ScriptedDriver::PressButton(IDC_ENCRYPT_BUTTON)}));
             SelectRows(d, {1});
             platform::ui::PressId(d, IDC_EDIT_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kCarol, u"Viewer"), Row(u"dave@open.test", u"Editor")},
         {2},
         {}},
        {"Edit of a user to another user's address leaves one entry with the chosen rights",
         0,
         [this](HWND d) {
             // Bob's entry takes over carol's address, so two rows would name her. One remains,
             // with the Editor rights of the edited entry instead of her former Viewer.
             driver_->Queue(Match::Caption(u"Edit User"),
                            ScriptedDriver::Steps({ScriptedDriver::Type(IDC_EMAIL_EDIT, kCarol),
                                                   ScriptedDriver::PressButton(IDC_ENCRYPT_BUTTON)}));
             SelectRows(d, {1});
             platform::ui::PressId(d, IDC_EDIT_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kCarol, u"Editor")},
         {1},
         {}},
        {"Edit of several users with the current one among them",
         0,
         [this](HWND d) {
             // With several users selected, index 3 of the rights box is Viewer, not index 2 as in
             // the main dialog. The choice goes to bob and carol; alice is left out after the
             // warning and drops out of the selection.
             driver_->Queue(Match::Caption(u"Edit User"),
                            ScriptedDriver::Steps({ScriptedDriver::Pick(IDC_RIGHTS_COMBO, 3),
                                                   ScriptedDriver::PressButton(IDC_ENCRYPT_BUTTON)}));
             SelectRows(d, {0, 1, 2});
             platform::ui::PressId(d, IDC_EDIT_BUTTON);
         },
         {Row(kAlice, u"Owner", true), Row(kBob, u"Viewer"), Row(kCarol, u"Viewer")},
         {1, 2},
         {u"Cannot Edit Current Identity"}},
        {"the context menu on a row removes it; below the rows Edit and Remove are grey",
         0,
         [this](HWND d) {
             SelectRows(d, {1});
             // Each queued menu answer serves one right click, so it is queued just before its
             // click. This one removes bob and leaves nothing selected.
             driver_->QueueMenu(ScriptedDriver::Choose(ID_USER_LIST_REMOVE));
             RightClick(d, 1);
             std::vector<platform::ui::MenuItemView> offered;
             // The second menu is recorded and closed with 0, which chooses no command. With no
             // row selected Edit and Remove have nothing to act on, while the last entry stays
             // available.
             driver_->QueueMenu([&offered](const std::vector<platform::ui::MenuItemView>& items) {
                 offered = items;
                 return 0u;
             });
             RightClick(d, -1);
             // The indexing below needs this check. On failure it leaves just this lambda, and the
             // loop that runs the cases still closes the dialog.
             ASSERT_EQ(offered.size(), 4u);
             EXPECT_FALSE(offered[0].enabled);
             EXPECT_FALSE(offered[1].enabled);
             EXPECT_TRUE(offered[3].enabled);
             RightClick(d, -2);  // outside the list: no menu (an unanswered one would fail the test)
         },
         {Row(kAlice, u"Owner", true), Row(kCarol, u"Viewer")},
         {},
         {}},
    };
    // All cases open the same shared_ header, and each first checks that the list equals start. An
    // edit that leaked from a cancelled dialog into the header would therefore show up in the next
    // case.
    for (const Case& c : cases) {
        boxes_.clear();
        CAddOfficeDocumentUserListDialog dialog(c.mode, shared_, store, lib);
        Rows rows;
        std::vector<int> selected;
        EXPECT_EQ(Run(dialog,
                      [&](HWND d) {
                          EXPECT_EQ(ListRows(d), start) << c.what;
                          c.steps(d);
                          // Rows and selection must be read before Cancel, while the list window
                          // still exists. They are compared after the dialog has ended.
                          rows = ListRows(d);
                          selected = Selected(d);
                          platform::ui::PressId(d, IDCANCEL);
                      }),
                  IDCANCEL)
            << c.what;
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_EQ(selected, c.selected) << c.what;
        EXPECT_EQ(boxes_, c.boxes) << c.what;
        // Cancel yields no header, whatever was edited before it.
        EXPECT_FALSE(dialog.GetDocHeader()) << c.what;
    }
}

TEST_F(UserListDialogTest, ReadOnlyAndNewDocumentModes)
{
    // A header opened by a user who is not an owner.
    auto nonOwner =
        std::make_shared<KrDocHeader>(true, lib, shared_->GetItems(), shared_->GetItems().back(), shared_->HeaderXml());
    // The header above reuses the items of shared_ but makes the last one, carol, the current item
    // and marks the header as opened by a non-owner. That mark, not the mode, turns the dialog
    // read-only: mode 0 is also used for the editable list further down.
    CAddOfficeDocumentUserListDialog viewer(0, nonOwner, store, lib);
    EXPECT_EQ(Run(viewer,
                  [](HWND d) {
                      const View view = platform::ui::Snapshot(d);
                      EXPECT_EQ(view.caption, u"View Users");
                      for (int id : {IDC_EMAIL_COMBO, IDC_RIGHTS_COMBO, IDC_EDIT_BUTTON, IDC_REMOVE_BUTTON,
                                     IDC_ADDRESS_BOOK_BUTTON, IDC_REMOVE_ENCRYPTION})
                          EXPECT_FALSE(view.Control(id)->enabled) << id;
                      EXPECT_EQ(view.Control(IDC_ENCRYPT_BUTTON)->text, u"&OK");
                      EXPECT_TRUE(view.Control(IDC_USER_LIST)->selected.empty());
                      EXPECT_EQ(view.Control(IDC_USER_LIST)->items.back(), Row(kCarol, u"Viewer", true));
                      // No context menu: an unanswered one would fail the test.
                      RightClick(d, 1);
                      // In read-only mode this button just closes the dialog. It still returns
                      // IDOK, so a caller must look at the header and the removal flag rather than
                      // take IDOK to mean that something changed.
                      platform::ui::PressId(d, IDC_ENCRYPT_BUTTON);
                  }),
              IDOK);
    EXPECT_FALSE(viewer.GetDocHeader());
    EXPECT_FALSE(viewer.GetRemoveEncryption());

    CAddOfficeDocumentUserListDialog fresh(1, single_, store, lib);
    EXPECT_EQ(Run(fresh,
                  [](HWND d) {
                      const View view = platform::ui::Snapshot(d);
                      EXPECT_EQ(view.caption, u"Add users and encrypt");
                      EXPECT_FALSE(view.Control(IDC_REMOVE_ENCRYPTION)->visible);
                      EXPECT_EQ(view.Control(IDC_ENCRYPT_BUTTON)->text, u"&Encrypt");
                      EXPECT_EQ(view.Control(IDC_RIGHTS_COMBO)->items, (Rows{u"Owner", u"Editor", u"Viewer"}));
                      // Editor is preselected, which is why users added without a choice of rights
                      // show up as editors throughout these tests.
                      EXPECT_EQ(view.Control(IDC_RIGHTS_COMBO)->selected, std::vector<int>{1});
                      EXPECT_EQ(view.Control(IDC_USER_LIST)->items, Rows{Row(kAlice, u"Owner", true)});
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);

    CAddOfficeDocumentUserListDialog existing(0, shared_, store, lib);
    EXPECT_EQ(Run(existing,
                  [](HWND d) {
                      EXPECT_EQ(platform::ui::Snapshot(d).caption, u"Modify Users");
                      // The confirmation is answered Yes by the fixture's rule. The dialog then
                      // ends with IDOK, sets the removal flag and builds no header.
                      platform::ui::PressId(d, IDC_REMOVE_ENCRYPTION);
                  }),
              IDOK);
    EXPECT_TRUE(existing.GetRemoveEncryption());
    EXPECT_FALSE(existing.GetDocHeader());
    // The title is expected once for all three dialogs of this test, so the first two must have
    // shown no message box.
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Confirm Remove Encryption"});
}

// ---- The address book ----

TEST_F(UserListDialogTest, TheAddressBookWells)
{
    mail::AddressBookData book;
    book.hierarchy = {{mail::Property::Long(0x3900, DT_GLOBAL), mail::Property::Binary(0x0FFF, "gal")}};
    // Entry 0 has a usable address, in mixed case to show that it is put in lower case; entry 1
    // has a phone number in the same property and cannot become a user.
    book.mailUsers = {
        {"dave", {mail::Property::Unicode(0x3001, u"Dave"), mail::Property::Unicode(0x3003, u"Dave@Open.test")}},
        {"fax", {mail::Property::Unicode(0x3001, u"Front Desk"), mail::Property::Unicode(0x3003, u"+1 555 0100")}},
    };
    ASSERT_EQ(mail::CreateProfile("UserListBook", {}, true), S_OK);
    mail::SetProfileAddressBook("UserListBook", book);
    const int owner = 0, editor = 1, viewer = 2;
    // Picks an entry of the book by index, then presses the button that puts it into the given
    // well.
    auto add = [](int entry, int well) {
        return ScriptedDriver::Steps({ScriptedDriver::Pick(mail::kSelectNamesBookList, entry),
                                      ScriptedDriver::PressButton(mail::SelectNamesAddButton(well))});
    };
    // The row counts within the well at the moment the step runs, so the order of the steps below
    // matters.
    auto remove = [](int well, int row) {
        return ScriptedDriver::Steps({ScriptedDriver::Pick(mail::SelectNamesWellList(well), row),
                                      ScriptedDriver::PressButton(mail::SelectNamesRemoveButton(well))});
    };
    std::vector<std::u16string> wells;
    driver_->Queue(
        Match::Caption(kSelectNames),
        ScriptedDriver::Steps({[&wells](const View& view) {
                                   // Joins each well into one string with a semicolon after every
                                   // item, before any edit is made. This shows that the dialog
                                   // fills the wells from its list: one user per well, according
                                   // to their rights.
                                   for (int w = 0; w < 3; ++w) {
                                       std::u16string line;
                                       for (const auto& item : view.Control(mail::SelectNamesWellList(w))->items)
                                           line += item + u";";
                                       wells.push_back(line);
                                   }
                               },
                               // Dave in the Owner and the Viewer well; Bob out of every
                               // well; Alice, the current user, too; the fax number.
                               add(0, viewer), add(0, owner), remove(editor, 0), remove(owner, 0), add(1, editor),
                               ScriptedDriver::PressButton(IDOK)}));
    // Expected outcome of the script: dave sits in two wells and gets the higher rights, Owner;
    // bob, taken out of his well, is dropped; alice stays although removed, because her entry is
    // protected; the phone number brings a warning and no row.
    CAddOfficeDocumentUserListDialog dialog(0, shared_, store, lib);
    Rows rows;
    Run(dialog, [&rows](HWND d) {
        platform::ui::PressId(d, IDC_ADDRESS_BOOK_BUTTON);
        rows = ListRows(d);
        platform::ui::PressId(d, IDCANCEL);
    });
    EXPECT_EQ(wells, (std::vector<std::u16string>{u"alice@open.test;", u"bob@open.test;", u"carol@open.test;"}));
    EXPECT_EQ(rows, (Rows{Row(kAlice, u"Owner", true), Row(kCarol, u"Viewer"), Row(u"dave@open.test", u"Owner")}));
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Unresolved Address Book Entry Warning"});
    // Checked while the dialog object still exists, so the mail session must be closed when the
    // address book is done and not left to the destructor.
    EXPECT_EQ(mail::OpenSessions(), 0);
}

TEST_F(UserListDialogTest, WithoutAnAddressBookTheEditDialogOrAWarning)
{
    ASSERT_EQ(mail::SetDefaultProfile(""), S_OK);
    CAddOfficeDocumentUserListDialog dialog(0, shared_, store, lib);
    bool edited = false;
    // The flag becomes true just when the dialog opens and is already filled with bob's address,
    // so one check at the end covers both.
    driver_->Queue(Match::Caption(u"Edit User"), [&edited](const View& view) {
        edited = view.Control(IDC_EMAIL_EDIT)->text == kBob;
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    Run(dialog, [](HWND d) {
        // A double click on row 1 does what Edit does for that user. The press of the address book
        // button after it leads to a message box instead of the Select Names dialog.
        platform::ui::DoubleClickItem(Item(d, IDC_USER_LIST), 1);
        platform::ui::PressId(d, IDC_ADDRESS_BOOK_BUTTON);
        platform::ui::PressId(d, IDCANCEL);
    });
    EXPECT_TRUE(edited);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Address Book"});
}

// ---- Encrypt ----

TEST_F(UserListDialogTest, EncryptLooksUpOnlyNewOrChangedUsers)
{
    // Unchanged: nothing reaches the district, every identity comes from the old header.
    {
        CAddOfficeDocumentUserListDialog dialog(0, shared_, store, lib);
        EXPECT_EQ(Run(dialog, [](HWND d) { platform::ui::PressId(d, IDC_ENCRYPT_BUTTON); }), IDOK);
        std::shared_ptr<KrDocHeader> rebuilt = dialog.GetDocHeader();
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(Requests().empty());
        EXPECT_EQ(WaitDialogsShown(), 0);
        ASSERT_EQ(rebuilt->GetItems().size(), 3u);
        // The pointers are compared, so the current item must be the same object as in the old
        // header, not an equal copy. The identities below are compared in the same way.
        EXPECT_EQ(rebuilt->CurrentItem(), shared_->CurrentItem());
        EXPECT_EQ((*std::next(rebuilt->GetItems().begin()))->Identity(), bob_);
        EXPECT_EQ(rebuilt->GetItems().back()->Identity(), carol_);
    }
    // Bob becomes an owner: one lookup, his.
    {
        CAddOfficeDocumentUserListDialog dialog(0, shared_, store, lib);
        driver_->Queue(Match::Caption(u"Edit User"),
                       ScriptedDriver::Steps({ScriptedDriver::Pick(IDC_RIGHTS_COMBO, 0),
                                              ScriptedDriver::PressButton(IDC_ENCRYPT_BUTTON)}));
        EXPECT_EQ(Run(dialog,
                      [](HWND d) {
                          // A change of rights alone counts as a changed user, so bob is looked up
                          // again although his address is the same.
                          SelectRows(d, {1});
                          platform::ui::PressId(d, IDC_EDIT_BUTTON);
                          platform::ui::PressId(d, IDC_ENCRYPT_BUTTON);
                      }),
                  IDOK);
        std::shared_ptr<KrDocHeader> rebuilt = dialog.GetDocHeader();
        ASSERT_TRUE(rebuilt);
        // The count covers the whole test: the first dialog added none, so this one wait belongs
        // to bob.
        EXPECT_EQ(WaitDialogsShown(), 1);
        ASSERT_EQ(rebuilt->GetItems().size(), 3u);
        const auto& items = rebuilt->GetItems();
        // The new header does not follow the list, where bob stays at row 1: the current item
        // comes first, then the kept users, then those looked up. Bob is therefore last.
        EXPECT_EQ(items.front(), shared_->CurrentItem());
        EXPECT_EQ((*std::next(items.begin()))->Identity(), carol_) << "kept users come first";
        EXPECT_NE(items.back()->Identity(), bob_) << "bob was looked up anew";
        EXPECT_EQ(items.back()->EmailAddress(), kBob);
        EXPECT_EQ(DocUserTypeFromRights(items.back()->OuterBits()), dutOwner);
    }
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(UserListDialogTest, EncryptForNewUsersTheyCanOpen)
{
    CAddOfficeDocumentUserListDialog dialog(1, single_, store, lib);
    EXPECT_EQ(Run(dialog,
                  [](HWND d) {
                      // No rights are chosen, so both become editors, which the opened blocks
                      // confirm at the end. The capital in Carol's address is there for the check
                      // of the history.
                      Type(d, u"bob@open.test, Carol@open.test");
                      platform::ui::PressId(d, IDC_ADD_BUTTON);
                      platform::ui::PressId(d, IDC_ENCRYPT_BUTTON);
                  }),
              IDOK);
    std::shared_ptr<KrDocHeader> rebuilt = dialog.GetDocHeader();
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->GetItems().size(), 3u);
    const std::shared_ptr<KrDocHeaderItem> owner = single_->CurrentItem();
    EXPECT_EQ(rebuilt->GetItems().front()->AblockXml(), owner->AblockXml());
    EXPECT_NE(rebuilt->HeaderXml().find(owner->AblockXml()), std::u16string::npos) << "alice's block byte for byte";
    std::list<std::u16string> history = GlobalTools::LoadEmailHistory();
    // Sorting makes the comparison independent of the order in which the history keeps its
    // entries. Carol is stored in lower case despite the way she was typed, and alice is listed
    // too.
    history.sort();
    EXPECT_EQ(history, (std::list<std::u16string>{u"alice@open.test", u"bob@open.test", u"carol@open.test"}));

    // Bob and Carol fetch their keys from the key server and open their own blocks.
    KrDocAblockController blocks;
    for (const auto& item : {*std::next(rebuilt->GetItems().begin()), rebuilt->GetItems().back()}) {
        const std::string what = KrBase::UTF8StringFromW(item->EmailAddress());
        // The private key has to be fetched before OpenAblock can open a block made for this
        // identity.
        manager_->PrepareIdentityForDecryption(item->Identity()->Encoding());
        const std::u16string xml = item->AblockXml();
        // Cuts out what stands between the end of the opening tag and the start of the last
        // closing tag. For "<a>X</a>" open is 3 and close is 4, which leaves the one character X;
        // white space around it is trimmed next.
        const std::size_t open = xml.find(u'>') + 1, close = xml.rfind(u"</");
        const std::u16string envelope = KrBase::TrimString(xml.substr(open, close - open), u" \t\n\r");
        KrDocAblockController::AblockValues opened = blocks.OpenAblock(lib, envelope);
        // Each user's block must yield the same content key that alice's item holds, otherwise
        // that user could not read the document. The third value carries the rights sealed in the
        // block.
        EXPECT_EQ(opened.first, owner->ContentKey()) << what;
        EXPECT_EQ(DocUserTypeFromRights(opened.third), dutEditor) << what;
    }
}

TEST_F(UserListDialogTest, EncryptFailuresAreToldAndKeepTheDialogOpen)
{
    CAddOfficeDocumentUserListDialog dialog(1, single_, store, lib);
    Rows rows;
    EXPECT_EQ(Run(dialog,
                  [&rows](HWND d) {
                      Type(d, u"eve@nowhere.test");
                      platform::ui::PressId(d, IDC_ADD_BUTTON);
                      // The lookup for eve fails inside this press. The message box is answered
                      // before the press returns, and the dialog stays open, so its list can still
                      // be read.
                      platform::ui::PressId(d, IDC_ENCRYPT_BUTTON);
                      rows = ListRows(d);
                      // The failed attempt must not have ended the dialog: the result checked is
                      // the IDCANCEL of this press, and eve's row is kept for correction.
                      platform::ui::PressId(d, IDCANCEL);
                  }),
              IDCANCEL);
    EXPECT_EQ(rows, (Rows{Row(kAlice, u"Owner", true), Row(u"eve@nowhere.test", u"Editor")}));
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"No District for User"});
    EXPECT_FALSE(dialog.GetDocHeader());
}

TEST_F(UserListDialogTest, ANewDocumentsHeaderFromTheDefaultIdentityAndThisDialog)
{
    using Controller = KrDocHeaderController;
    // No default enrolment: the default identity dialog asks; Cancel there ends the protection.
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    // The cancelled identity dialog surfaces as an exception, not as a null header. No default is
    // remembered from it, since the next call asks again.
    EXPECT_THROW(Controller().CreateDocHeader(nullptr, lib, store), Controller::UserException);

    // alice typed there (her key fetched behind the progress dialog), bob added here as an editor.
    driver_->Queue(Match::Template(IDD_SELECT_DEFAULT_IDENTITY),
                   ScriptedDriver::Steps(
                       {ScriptedDriver::Type(IDC_DEFAULT_IDENTITY_EDIT, kAlice), ScriptedDriver::PressButton(IDOK)}));
    // Both answers are queued ahead because the single call below opens the two dialogs one after
    // the other. The user named in the first is already listed here as owner and current user.
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), [](const View& view) {
        EXPECT_EQ(ListRows(view.hwnd), Rows{Row(kAlice, u"Owner", true)});
        Type(view.hwnd, kBob);
        platform::ui::PressId(view.hwnd, IDC_ADD_BUTTON);
        platform::ui::PressId(view.hwnd, IDC_ENCRYPT_BUTTON);
    });
    std::shared_ptr<KrDocHeader> header = Controller().CreateDocHeader(nullptr, lib, store);
    ASSERT_TRUE(header);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(header->NonOwner());
    ASSERT_EQ(header->GetItems().size(), 2u);
    EXPECT_EQ(header->CurrentItem(), header->GetItems().front());
    EXPECT_EQ(header->CurrentItem()->EmailAddress(), kAlice);
    EXPECT_EQ(DocUserTypeFromRights(header->CurrentItem()->OuterBits()), dutOwner);
    // The current user must be able to open the new document at once, so their item already
    // carries an access key.
    EXPECT_FALSE(header->CurrentItem()->AccessKey().empty());
    EXPECT_EQ(header->GetItems().back()->EmailAddress(), kBob);
    EXPECT_EQ(DocUserTypeFromRights(header->GetItems().back()->OuterBits()), dutEditor);
    // All users share one content key; what differs between them is the block that wraps it and
    // the rights.
    EXPECT_EQ(header->GetItems().back()->ContentKey(), header->ContentKey());

    // The default is remembered now: straight to this dialog, whose Cancel ends it.
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), ScriptedDriver::PressButton(IDCANCEL));
    // No answer is queued for the identity dialog this time, so the test depends on it staying
    // away.
    EXPECT_THROW(Controller().CreateDocHeader(nullptr, lib, store), Controller::UserException);
}

TEST_F(UserListDialogTest, EditingAHeaderKeepsTheCurrentItemAndTheKeys)
{
    using Controller = KrDocHeaderController;
    // Kept for comparison: the edit returns a new header, and alice's item in it is checked
    // against this one.
    const std::shared_ptr<KrDocHeaderItem> mine = single_->CurrentItem();
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), [](const View& view) {
        Type(view.hwnd, u"bob@open.test, carol@open.test");
        platform::ui::PressId(view.hwnd, IDC_ADD_BUTTON);
        platform::ui::PressId(view.hwnd, IDC_ENCRYPT_BUTTON);
    });
    // The pair tells three outcomes apart: a new header with the flag false, the flag true with no
    // header, and an exception for Cancel.
    auto [remove, edited] = Controller().EditDocHeader(nullptr, lib, store, single_);
    EXPECT_FALSE(remove);
    ASSERT_TRUE(edited);
    ASSERT_EQ(edited->GetItems().size(), 3u);
    const std::shared_ptr<KrDocHeaderItem>& first = edited->GetItems().front();
    EXPECT_EQ(first->AblockXml(), mine->AblockXml()) << "the current item byte for byte";
    EXPECT_EQ(first->OuterBits(), mine->OuterBits());
    EXPECT_EQ(first->Rights(), mine->Rights());
    EXPECT_EQ(first->AccessKey(), mine->AccessKey());
    EXPECT_EQ(edited->CurrentItem(), first);
    // Covers the added users as well. A new content key would leave the document, encrypted under
    // the old one, unreadable to them.
    for (const auto& item : edited->GetItems()) EXPECT_EQ(item->ContentKey(), mine->ContentKey());

    // Remove Encryption, confirmed: the choice and no header. Cancel: UserException.
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), ScriptedDriver::PressButton(IDC_REMOVE_ENCRYPTION));
    // single_ is passed again because the earlier edit left it as it was. The confirmation box is
    // answered Yes by the fixture's rule.
    auto [removed, none] = Controller().EditDocHeader(nullptr, lib, store, single_);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(none);
    driver_->Queue(Match::Template(IDD_ADD_OFFICE_DOC_USERS), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_THROW(Controller().EditDocHeader(nullptr, lib, store, single_), Controller::UserException);
}

}  // namespace
