// The shared dialog pieces over a test dialog with the controls of the user-list dialogs: the
// e-mail box (a drop-down combo box 202 with its edit), the rights box (a drop-down list 216), the
// edit field 224, and a Help button; keys are pressed through the UI driver as a person would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <thread>

#include "doccom/DialogSupport.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;

// These ids tie three places together: the template gives them to the controls, Proc subclasses
// the controls by them, and the tests look the controls up by them.
constexpr int kEmailCombo = 202;
constexpr int kRightsCombo = 216;
constexpr int kNameEdit = 224;

// The test dialog: its subclasses as the user-list dialogs attach them; `enterPosts` plays the
// access-list dialog, whose e-mail box posts WM_APP on Enter.
struct TestDialog {
    // Proc reads this once, in WM_INITDIALOG, so it has to be set before the dialog is created;
    // Open does that before it starts the thread.
    bool enterPosts = false;
    WTL::CEditEnterAsTabT email;
    WTL::CComboBoxEnterAsTabT rights;
    WTL::CEditEnterAsTabT name;
    CBitmapHelpButton help;
    // Counted on the dialog's thread and read on the test's thread, hence atomic.
    std::atomic<int> appMessages{0};
    // Stays false until WM_INITDIALOG has run, and afterwards if one of the subclassings failed.
    // Open asserts it, so that no test presses keys into plain controls.
    std::atomic<bool> attached{false};
    HWND window = nullptr;

    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // The pointer to the TestDialog arrives as the creation parameter and is kept in the
        // dialog's user slot, where the lines below find it for each later message.
        if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<TestDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
        // A dialog gets messages before WM_INITDIALOG; the slot is still null then, and they are
        // left to the default handling.
        if (!self) return FALSE;
        switch (message) {
            case WM_INITDIALOG: {
                self->window = dialog;
                // The edit of a drop-down combo box is a child of the combo box, not of the
                // dialog. That is why the combo is passed as the parent to look in, with
                // COMBOBOX_EDIT_ID, and the dialog is passed separately.
                HWND combo = GetDlgItem(dialog, kEmailCombo);
                if (self->enterPosts) {
                    self->email.enterPostsMessage = true;
                    self->email.enterMessage = WM_APP;
                }
                // The chain stops at the first failure, so `ok` is true only when all three
                // controls were subclassed.
                bool ok = self->email.SubclassDlgItem(combo, COMBOBOX_EDIT_ID, dialog, true) &&
                          self->rights.SubclassDlgItem(dialog, kRightsCombo) &&
                          self->name.SubclassDlgItem(dialog, kNameEdit, dialog, false);
                self->help.Attach(dialog);
                self->attached = ok;
                // The list has no sort style, so Viewer is entry 0 and Editor entry 1. The test of
                // the open list counts on entry 0 being selected at the start.
                SendDlgItemMessageW(dialog, kRightsCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Viewer"));
                SendDlgItemMessageW(dialog, kRightsCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Editor"));
                SendDlgItemMessageW(dialog, kRightsCombo, CB_SETCURSEL, 0, 0);
                // Gives the history list an entry to drop down. It goes into the list only; the
                // edit stays empty, which the focus test checks at its end.
                SendDlgItemMessageW(dialog, kEmailCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"old@x.test"));
                return TRUE;
            }
            case WM_APP:
                // Reached in the tests when Enter in the e-mail box posts the message, so the
                // count tells how often that happened.
                ++self->appMessages;
                return TRUE;
            case WM_COMMAND:
                if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
                    // The id of the button becomes the result of the dialog, which Ended hands to
                    // the test. An Enter that got through to the default button would therefore
                    // end the dialog with IDOK.
                    EndDialog(dialog, LOWORD(wParam));
                    return TRUE;
                }
                return FALSE;
            default:
                return FALSE;
        }
    }
};

// The order of the items is the tab order the tests expect: 202, 216, 224, then OK. The caption
// has to stay the one that SetUp and Open match on, and the Help button has the id 4.
platform::DialogTemplate Template()
{
    platform::DialogTemplate d;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.caption = u"Add Users";
    d.cx = 200;
    d.cy = 100;
    d.items = {
        {u"COMBOBOX", u"", kEmailCombo, CBS_DROPDOWN | WS_TABSTOP, 0, 7, 7, 120, 60},
        {u"COMBOBOX", u"", kRightsCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 0, 7, 27, 120, 60},
        {u"EDIT", u"", kNameEdit, ES_AUTOHSCROLL | WS_TABSTOP, 0, 7, 47, 120, 14},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 140, 7, 50, 14},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 140, 27, 50, 14},
        {u"BUTTON", u"Help", 4, BS_PUSHBUTTON | WS_TABSTOP, 0, 140, 47, 21, 21},
    };
    return d;
}

class DialogSupportTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->Expect(Match::Caption(u"Add Users"));
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // A test that leaves its dialog open ends here. The thread must be joined, since
        // destroying a joinable std::thread terminates the program, and the dialog has to be ended
        // first, or the join would wait for a modal loop that goes on. The driver is taken away
        // only after that, when no dialog is running.
        if (runner_.joinable()) {
            if (dialog_.window) EndDialog(dialog_.window, IDABORT);
            runner_.join();
        }
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }

public:
    // Opens the dialog on a thread of its own and waits until it is idle.
    void Open(bool enterPosts = false)
    {
        dialog_.enterPosts = enterPosts;
        // Kept in a member because the new thread reads it through a pointer.
        template_ = Template();
        runner_ = std::thread([this] {
            result_.set_value(DialogBoxIndirectParamW(nullptr, &template_, nullptr, &TestDialog::Proc,
                                                      reinterpret_cast<LPARAM>(&dialog_)));
        });
        // It does not matter whether the thread has already set the result by now, as the promise
        // keeps it for the future.
        ended_ = result_.get_future();
        // `window` and `attached` are written by the dialog's thread, so the test waits for the
        // window before it uses them.
        ASSERT_TRUE(driver_->WaitForWindow(Match::Caption(u"Add Users")).has_value());
        ASSERT_TRUE(dialog_.attached);
    }

    // Runs on the dialog's thread.
    template <class F>
    auto OnDialog(F f)
    {
        DWORD thread = GetWindowThreadProcessId(dialog_.window, nullptr);
        decltype(f()) value{};
        platform::ui::RunOnThread(thread, [&] { value = f(); });
        return value;
    }
    // Lets the dialog's thread take what was posted to it.
    void Settle()
    {
        for (int i = 0; i < 3; ++i) OnDialog([] { return 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        OnDialog([] { return 0; });
    }
    HWND Control(int id) { return GetDlgItem(dialog_.window, id); }
    // Looks in the combo box, as the edit is its child and the dialog itself does not have it.
    HWND EmailEdit() { return GetDlgItem(Control(kEmailCombo), COMBOBOX_EDIT_ID); }
    // The focus belongs to the message queue of a thread: GetFocus called on the test's thread
    // would not see the dialog's focus. SetFocus in FocusOn runs over there for the same reason.
    HWND Focus()
    {
        return OnDialog([] { return GetFocus(); });
    }
    void FocusOn(HWND control)
    {
        OnDialog([control] { return SetFocus(control); });
    }
    bool Dropped(int comboId)
    {
        HWND combo = Control(comboId);
        return OnDialog([combo] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; });
    }
    void Drop(int comboId)
    {
        HWND combo = Control(comboId);
        OnDialog([combo] { return SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0); });
    }
    // Waits up to two seconds and gives false if the dialog is still running. On success it takes
    // the value out of the future, joins the thread and clears the window, so TearDown finds
    // nothing left to end. Neither this nor StillOpen may be called after it has given true,
    // because the future is then used up.
    bool Ended(INT_PTR* code = nullptr)
    {
        if (ended_.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
        INT_PTR value = ended_.get();
        if (code) *code = value;
        runner_.join();
        dialog_.window = nullptr;
        return true;
    }
    // Waits 50 ms before it answers, so that a close already under way is noticed.
    bool StillOpen() { return ended_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; }

protected:
    std::shared_ptr<ScriptedDriver> driver_;
    TestDialog dialog_;
    platform::DialogTemplate template_;
    std::thread runner_;
    std::promise<INT_PTR> result_;
    std::future<INT_PTR> ended_;
};

TEST_F(DialogSupportTest, EnterAndTabMoveTheFocusWithoutClosingOrTyping)
{
    Open();
    struct Case {
        const char* what;
        std::function<HWND(DialogSupportTest&)> from;
        UINT key;
        bool shift;
        // Gets the control that has the focus once the key has been handled.
        std::function<bool(DialogSupportTest&, HWND)> expect;
    };
    auto is = [](int id) { return [id](DialogSupportTest& t, HWND focus) { return focus == t.Control(id); }; };
    // Moving back into a drop-down combo box may leave the focus on the box or on the edit inside
    // it, so both count.
    auto inEmail = [](DialogSupportTest& t, HWND focus) {
        return focus == t.Control(kEmailCombo) || focus == t.EmailEdit();
    };
    const Case cases[] = {
        {"Enter in the e-mail box moves on to the rights box", [](DialogSupportTest& t) { return t.EmailEdit(); },
         VK_RETURN, false, is(kRightsCombo)},
        {"Shift+Tab in the rights box moves back", [](DialogSupportTest& t) { return t.Control(kRightsCombo); }, VK_TAB,
         true, inEmail},
        {"Tab in the e-mail box moves on", [](DialogSupportTest& t) { return t.EmailEdit(); }, VK_TAB, false,
         is(kRightsCombo)},
        {"Enter in the closed rights box moves on", [](DialogSupportTest& t) { return t.Control(kRightsCombo); },
         VK_RETURN, false, is(kNameEdit)},
        {"Enter in the name field moves on", [](DialogSupportTest& t) { return t.Control(kNameEdit); }, VK_RETURN,
         false, is(IDOK)},
        {"Shift+Tab in the name field moves back", [](DialogSupportTest& t) { return t.Control(kNameEdit); }, VK_TAB,
         true, is(kRightsCombo)},
        {"Escape in the name field does nothing", [](DialogSupportTest& t) { return t.Control(kNameEdit); }, VK_ESCAPE,
         false, is(kNameEdit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets its own starting point, so no case depends on where the one before it
        // left the focus.
        FocusOn(c.from(*this));
        if (c.shift)
            ASSERT_TRUE(platform::ui::PressKeyWith(dialog_.window, VK_SHIFT, c.key));
        else
            ASSERT_TRUE(platform::ui::PressKey(dialog_.window, c.key));
        Settle();
        EXPECT_TRUE(c.expect(*this, Focus()));
        // OK is the default button, so an Enter that was not caught would end the dialog here even
        // if the focus looked right.
        EXPECT_TRUE(StillOpen());
    }
    // Nothing was typed into the e-mail box by Enter.
    EXPECT_EQ(OnDialog([this] { return GetWindowTextLengthW(EmailEdit()); }), 0);
    // Open was called without `enterPosts`, so Enter must have moved the focus without posting the
    // message.
    EXPECT_EQ(dialog_.appMessages.load(), 0);
}

TEST_F(DialogSupportTest, EnterInTheOpenRightsListTakesTheEntryAndKeepsTheFocus)
{
    Open();
    FocusOn(Control(kRightsCombo));
    Drop(kRightsCombo);
    // The selection starts at entry 0, Viewer; Down moves it to entry 1, Editor, and Enter takes
    // it. The check below therefore expects 1.
    ASSERT_TRUE(platform::ui::PressKey(dialog_.window, VK_DOWN));
    ASSERT_TRUE(platform::ui::PressKey(dialog_.window, VK_RETURN));
    Settle();
    EXPECT_FALSE(Dropped(kRightsCombo));
    // With the list closed, Enter would have moved on to the name field 224; with the list open it
    // must not.
    EXPECT_EQ(Focus(), Control(kRightsCombo));
    EXPECT_EQ(OnDialog([this] { return SendMessageW(Control(kRightsCombo), CB_GETCURSEL, 0, 0); }), 1);
    // Escape in the open list closes only the list.
    Drop(kRightsCombo);
    ASSERT_TRUE(platform::ui::PressKey(dialog_.window, VK_ESCAPE));
    Settle();
    EXPECT_FALSE(Dropped(kRightsCombo));
    EXPECT_TRUE(StillOpen());
}

TEST_F(DialogSupportTest, EscapeInTheEmailBoxClosesItsHistoryListFirstThenTheDialog)
{
    Open();
    FocusOn(EmailEdit());
    Drop(kEmailCombo);
    // The first Escape is used up by the open list. Only the second reaches the dialog as
    // IDCANCEL, and Proc ends it with that code.
    ASSERT_TRUE(platform::ui::PressKey(dialog_.window, VK_ESCAPE));
    Settle();
    EXPECT_FALSE(Dropped(kEmailCombo));
    EXPECT_TRUE(StillOpen());
    ASSERT_TRUE(platform::ui::PressKey(dialog_.window, VK_ESCAPE));
    INT_PTR code = 0;
    ASSERT_TRUE(Ended(&code));
    EXPECT_EQ(code, IDCANCEL);
}

TEST_F(DialogSupportTest, EnterInTheAccessListEmailBoxPostsWmAppInsteadOfMovingOn)
{
    Open(true);
    FocusOn(EmailEdit());
    ASSERT_TRUE(platform::ui::PressKey(dialog_.window, VK_RETURN));
    Settle();
    // Exactly one: the key must be neither lost nor posted twice, once for the key press and once
    // for the character.
    EXPECT_EQ(dialog_.appMessages.load(), 1);
    EXPECT_EQ(Focus(), EmailEdit());
    EXPECT_TRUE(StillOpen());
}

TEST_F(DialogSupportTest, CompletionIsAllowedAfterALetterUntilBackspaceOrDelete)
{
    Open();
    FocusOn(EmailEdit());
    // The keys build on each other. The expected value flips at each step, so a flag that stuck at
    // either value would fail at the second step at the latest. The Left key also allows
    // completion again, after Delete had switched it off. A character of 0 stands for a key that
    // types nothing.
    const struct {
        UINT key;
        char16_t character;
        bool allowed;
    } steps[] = {{'A', u'a', true},     {VK_BACK, 0, false}, {'B', u'b', true},
                 {VK_DELETE, 0, false}, {VK_LEFT, 0, true},  {VK_DELETE, 0, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        ASSERT_TRUE(platform::ui::PressKey(dialog_.window, step.key, step.character));
        Settle();
        EXPECT_EQ(OnDialog([this] { return dialog_.email.completionAllowed; }), step.allowed);
    }
}

TEST_F(DialogSupportTest, TheHelpButtonGetsTwoImagesATipAndTheImageSize)
{
    Open();
    HIMAGELIST list = dialog_.help.ImageList();
    ASSERT_NE(list, nullptr);
    // Image 0 is the normal button and image 1 the pressed one; -1 below means that there is no
    // image for the disabled state.
    EXPECT_EQ(ImageList_GetImageCount(list), 2);
    int cx = 0, cy = 0;
    ASSERT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
    EXPECT_EQ(cx, 32);
    EXPECT_EQ(cy, 32);
    EXPECT_EQ(dialog_.help.NormalImage(), 0);
    EXPECT_EQ(dialog_.help.PushedImage(), 1);
    EXPECT_EQ(dialog_.help.DisabledImage(), -1);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(Control(4), &r));
    // The template makes the button 21 by 21 dialog units. Attach has to bring it to the 32 pixels
    // of the image.
    EXPECT_EQ(r.right - r.left, 32);
    EXPECT_EQ(r.bottom - r.top, 32);
    ASSERT_NE(dialog_.help.ToolTip(), nullptr);
    EXPECT_EQ(SendMessageW(dialog_.help.ToolTip(), TTM_GETTOOLCOUNT, 0, 0), 1);
}

TEST_F(DialogSupportTest, SplitEmailAddressListKeepsEmptyPieces)
{
    Open();
    const struct {
        std::u16string text;
        std::list<std::u16string> pieces;
    } cases[] = {
        {u"a@x.test, ,b@y.test", {u"a@x.test", u"", u"b@y.test"}},
        {u"", {u""}},
        {u" a@x.test\t,\r\nb@y.test ", {u"a@x.test", u"b@y.test"}},
        {u"a@x.test,", {u"a@x.test", u""}},
        {u",,", {u"", u"", u""}},
    };
    for (const auto& c : cases) {
        // SplitEmailAddressList is given the dialog and not the text, so the text has to be put
        // into the combo box first. Pieces are cut at commas and trimmed, and n commas give n + 1
        // pieces: ",," gives three empty ones, and an empty box gives one.
        OnDialog([&] { return SetWindowTextW(Control(kEmailCombo), c.text.c_str()); });
        EXPECT_EQ(OnDialog([this] { return SplitEmailAddressList(dialog_.window); }), c.pieces);
    }
}

TEST_F(DialogSupportTest, TheContextMenuReturnsTheChosenCommandAndMovesAPointOffTheScreen)
{
    Open();
    // The answers are used in the order they are queued: 32770 for the first menu, 32769 for the
    // one asked for at x = -5000. The third call finds no answer left and gives 0, the result for
    // no choice.
    driver_->QueueMenu(ScriptedDriver::Choose(32770));
    driver_->QueueMenu(ScriptedDriver::Choose(32769));
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, 32769, u"&Edit");
    AppendMenuW(popup, MF_STRING, 32770, u"&Remove");
    EXPECT_EQ(OnDialog([&] { return TrackDialogContextMenu(popup, dialog_.window, POINT{10, 10}); }), 32770u);
    EXPECT_EQ(OnDialog([&] { return TrackDialogContextMenu(popup, dialog_.window, POINT{-5000, 10}); }), 32769u);
    EXPECT_EQ(OnDialog([&] { return TrackDialogContextMenu(popup, dialog_.window, POINT{10, 10}); }), 0u);
    // The test made the menu and destroys it itself, after using it for three calls.
    DestroyMenu(popup);
}

}  // namespace
