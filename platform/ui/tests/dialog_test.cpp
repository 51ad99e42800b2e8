// Dialogs from templates, the dialog manager, modal loops, message boxes, timers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_base.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel_time.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::ScriptedDriver;
using Match = platform::ui::Match;

// The item order matters: PromptProc records the order of the child windows, and the first test
// compares it with this list. Control 209 has no icon here and the buttons have no single default;
// both are settled in WM_INITDIALOG.
platform::DialogTemplate PromptTemplate()
{
    // Three default push buttons, as some templates declare them; the setup leaves one default.
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.caption = u"Prompt";
    t.cx = 324;
    t.cy = 113;
    t.items = {
        {u"BUTTON", u"Action2", 211, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 100, 90, 64, 16},
        {u"BUTTON", u"Action1", 203, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 176, 90, 64, 16},
        {u"BUTTON", u"Cancel", IDCANCEL, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 252, 90, 64, 16},
        {u"STATIC", u"", 209, SS_ICON, 0, 7, 7, 20, 20},
        {u"STATIC", u"Summary", 205, SS_LEFT, 0, 52, 7, 265, 75},
        {u"BUTTON", u"Don't ask me again", 225, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, 78, 77, 10},
        {u"LISTBOX", u"", 207, LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP, 0, 7, 40, 100, 30},
    };
    // Messages for control 207 that have to be delivered before WM_INITDIALOG: PromptProc counts
    // the list there, and the first test wants 2.
    t.init = {{207, LB_ADDSTRING, u"first"}, {207, LB_ADDSTRING, u"second"}};
    return t;
}

// Passed as the dialog's LPARAM and kept by pointer in DWLP_USER, so it must outlive the modal
// run. The test sets defaultId beforehand; PromptProc fills in the rest, which the test reads once
// the dialog has returned.
struct PromptState {
    std::vector<std::string> events;
    int defaultId = 211;
    // No list has -1 items, so a WM_INITDIALOG that never ran cannot pass for one that found an
    // empty list.
    int listCountAtInit = -1;
    std::vector<int> childOrder;
    bool dontAsk = false;
};

// Needs a PromptState as the creation parameter: WM_INITDIALOG writes through it without a check,
// so a run given 0 works just as long as it fails before that message.
INT_PTR CALLBACK PromptProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    // Null until WM_INITDIALOG has stored the pointer; a message that can come earlier has to test
    // it first.
    auto* st = reinterpret_cast<PromptState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    switch (m) {
        case WM_INITDIALOG: {
            st = reinterpret_cast<PromptState*>(lp);
            SetWindowLongPtrW(hwnd, DWLP_USER, lp);
            st->events.push_back("init");
            st->listCountAtInit = static_cast<int>(SendDlgItemMessageW(hwnd, 207, LB_GETCOUNT, 0, 0));
            // Walks the siblings from the first child on, which should give the template's order:
            // 211, 203, IDCANCEL, 209, 205, 225, 207.
            for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
                st->childOrder.push_back(GetDlgCtrlID(c));
            SendDlgItemMessageW(hwnd, 209, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_WARNING)), 0);
            // The template makes three buttons look like the default, so the other two are
            // restyled as plain ones. With defaultId 211, buttons 203 and IDCANCEL change; the
            // snapshot then calls 211 "default button" and 203 "button".
            for (int id : {211, 203, IDCANCEL})
                if (id != st->defaultId) SendDlgItemMessageW(hwnd, id, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
            // The style is just the look; this tells the dialog manager which id Enter stands for
            // while the focus is on something that is no push button.
            SendMessageW(hwnd, DM_SETDEFID, static_cast<WPARAM>(st->defaultId), 0);
            return TRUE;
        }
        case WM_WINDOWPOSCHANGING:
            // A size of 1 means that "init" alone has been noted, so the first positioning after
            // WM_INITDIALOG is recorded and later ones, which find 2 entries, are not. The null
            // test covers positioning before the state is stored.
            if (st && st->events.size() == 1) st->events.push_back("first-positioning");
            return FALSE;
        case WM_COMMAND:
            // A click on the check box must not end the dialog. The box is an automatic one and
            // flips its own mark, so nothing is left to do here.
            if (LOWORD(wp) == 225) return TRUE;
            if (LOWORD(wp) == 211 || LOWORD(wp) == 203 || LOWORD(wp) == IDCANCEL || LOWORD(wp) == IDOK) {
                // Copied out now because the check box is gone by the time DialogBoxIndirectParamW
                // returns to the test.
                st->dontAsk = IsDlgButtonChecked(hwnd, 225) == BST_CHECKED;
                EndDialog(hwnd, LOWORD(wp));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// Gives each test its own ScriptedDriver, which plays the person: a test queues its answers before
// it opens a dialog, since a modal call does not return until the dialog has ended.
class DialogTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        // A prompt that no test foresaw becomes a failure of that test. The test about unanswered
        // prompts replaces this handler with its own.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, before the base class takes down its root. The
        // clock is reset for the sake of the timer test, which fixes it; otherwise timers in later
        // tests would wait on a clock that stands still.
        platform::ui::ResetDriver();
        platform::ResetClock();
        PlatformRootTest::TearDown();
    }
    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(DialogTest, TemplateOrderInitDataAndInitDialogComeBeforeTheFirstShow)
{
    platform::DialogTemplate t = PromptTemplate();
    PromptState st;
    // Queued before the dialog is opened, and run while it is up. The EXPECTs inside see the state
    // after WM_INITDIALOG: filled list, warning icon and one default button.
    driver_->Queue(Match::Caption(u"Prompt"), [&](const platform::ui::WindowView& v) {
        // What a person sees: the template's texts, one default button, the list's items.
        EXPECT_EQ(v.defaultId, 211);
        EXPECT_EQ(v.Control(211)->kind, "default button");
        EXPECT_EQ(v.Control(203)->kind, "button");
        EXPECT_EQ(v.Control(209)->icon, u"warning");
        EXPECT_EQ(v.Control(207)->items, (std::vector<std::u16string>{u"first", u"second"}));
        // Presses 203 rather than the default 211, so the result shows that the pressed button's
        // id came back and not the default's.
        platform::ui::PressId(v.hwnd, 203);
    });
    INT_PTR r = DialogBoxIndirectParamW(nullptr, &t, nullptr, &PromptProc, reinterpret_cast<LPARAM>(&st));
    EXPECT_EQ(r, 203);
    EXPECT_EQ(st.listCountAtInit, 2);
    EXPECT_EQ(st.childOrder, (std::vector<int>{211, 203, IDCANCEL, 209, 205, 225, 207}));
    // Has to stop the test when entries are missing, as the next two lines index into the vector.
    ASSERT_GE(st.events.size(), 2u);
    EXPECT_EQ(st.events[0], "init");
    EXPECT_EQ(st.events[1], "first-positioning");
}

TEST_F(DialogTest, EnterPressesTheDefaultEscAndTheCloseBoxCancel)
{
    // The key is unused where close is true. The 203 row shows that Enter follows the id set with
    // DM_SETDEFID and not the first button of the template, which is 211.
    struct Case {
        int defaultId;
        UINT key;
        bool close;
        INT_PTR expected;
    } cases[] = {
        {211, VK_RETURN, false, 211},
        {203, VK_RETURN, false, 203},
        {211, VK_ESCAPE, false, IDCANCEL},
        {211, 0, true, IDCANCEL},
    };
    for (const Case& c : cases) {
        platform::DialogTemplate t = PromptTemplate();
        PromptState st;
        st.defaultId = c.defaultId;
        driver_->Queue(Match::Caption(u"Prompt"), [&](const platform::ui::WindowView& v) {
            // The focus sits on the list box, so Enter goes to the dialog's default.
            SetFocus(GetDlgItem(v.hwnd, 207));
            if (c.close)
                platform::ui::Close(v.hwnd);
            else
                platform::ui::PressKey(v.hwnd, c.key);
        });
        EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, &PromptProc, reinterpret_cast<LPARAM>(&st)), c.expected)
            << "default " << c.defaultId << " key " << c.key;
    }
}

TEST_F(DialogTest, CheckBoxStateAndRefusedPressesOnDisabledButtons)
{
    platform::DialogTemplate t = PromptTemplate();
    PromptState st;
    driver_->Queue(Match::Caption(u"Prompt"), [&](const platform::ui::WindowView& v) {
        HWND box = GetDlgItem(v.hwnd, 225);
        // An odd number of presses, so that the final state, checked, differs from the starting
        // one and dontAsk ends up true.
        EXPECT_TRUE(platform::ui::Toggle(box));
        EXPECT_TRUE(platform::ui::Toggle(box));
        EXPECT_TRUE(platform::ui::Toggle(box));
        // 211 is the default here, so disabling it serves both checks: the direct press is
        // refused, and Enter has no button it may press.
        EnableWindow(GetDlgItem(v.hwnd, 211), FALSE);
        EXPECT_FALSE(platform::ui::PressId(v.hwnd, 211));
        // Enter on a disabled default does nothing either.
        SetFocus(GetDlgItem(v.hwnd, 207));
        // Built by hand and given straight to IsDialogMessageW instead of being posted, so its
        // effect can be checked on the next line without waiting for the loop.
        MSG msg{GetDlgItem(v.hwnd, 207), WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
        IsDialogMessageW(v.hwnd, &msg);
        EXPECT_TRUE(IsWindow(v.hwnd));
        // The dialog is still running after the refused presses; without this press of an enabled
        // button the modal call would not return.
        platform::ui::PressId(v.hwnd, 203);
    });
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, &PromptProc, reinterpret_cast<LPARAM>(&st)), 203);
    EXPECT_TRUE(st.dontAsk);  // checked, unchecked, checked
}

// Passing 0 for the PromptState is fine here because each of these runs has to fail before
// WM_INITDIALOG, where PromptProc would write through it.
TEST_F(DialogTest, MissingTemplatesAndBadOwnersGiveMinusOne)
{
    // No template goes by this number, so the lookup fails. The result is -1 and not 0, which lets
    // a caller tell a dialog that could not be made from one that ended with 0.
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(4242), nullptr, &PromptProc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    HMODULE bogus = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x5151));
    EXPECT_EQ(DialogBoxParamW(bogus, MAKEINTRESOURCEW(1), nullptr, &PromptProc, 0), -1);
    platform::DialogTemplate t = PromptTemplate();
    EXPECT_EQ(
        DialogBoxIndirectParamW(nullptr, &t, reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x777777)), &PromptProc, 0),
        -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // One control of an unknown class is enough to fail the whole dialog. The template is changed
    // for good, so this case comes after the one that needs it intact.
    t.items.push_back({u"NoSuchControl", u"", 5, 0, 0, 0, 0, 1, 1});
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, &PromptProc, 0), -1);
    // A message box reports the same bad owner with 0, not with the -1 of the dialog calls.
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x777777)), u"x", u"y", MB_OK), 0);
}

// Ends the dialog on whatever WM_COMMAND comes, with the sender's id as the result: 1 for OK, 2
// for Cancel, Esc or the close box. It reads no creation parameter, so its callers pass 0.
INT_PTR CALLBACK EndOnCommand(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_COMMAND) {
        EndDialog(hwnd, LOWORD(wp));
        return TRUE;
    }
    return m == WM_INITDIALOG;
}

platform::DialogTemplate SmallTemplate(std::u16string caption)
{
    platform::DialogTemplate t;
    // WS_VISIBLE is left out: a modal run shows its dialog itself, and the modeless test adds the
    // style on its own.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    t.caption = std::move(caption);
    t.cx = 100;
    t.cy = 50;
    t.items = {{u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 10, 20, 40, 14},
               {u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 55, 20, 40, 14}};
    return t;
}

TEST_F(DialogTest, WorkerThreadDialogOwnedByAnotherThreadsWindowEndedFromOutside)
{
    HWND owner =
        CreateWindowExW(0, u"Static", u"owner", WS_OVERLAPPED, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    // Announces a dialog that the test will end itself, so the driver does not report it as
    // unanswered. It has to come before the thread starts, or the dialog could be up first.
    driver_->Expect(Match::Caption(u"Worker"));
    platform::DialogTemplate t = SmallTemplate(u"Worker");
    // The starting value is neither a button id, nor 42, nor the -1 of a failed creation, so a
    // result that was never stored is recognised.
    std::atomic<INT_PTR> result{-5};
    std::thread worker([&] { result = DialogBoxIndirectParamW(nullptr, &t, owner, &EndOnCommand, 0); });
    auto view = driver_->WaitForWindow(Match::Caption(u"Worker"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->owner, owner);
    EXPECT_NE(view->threadId, GetCurrentThreadId());
    EXPECT_FALSE(IsWindowEnabled(owner));    // disabled for the run
    // 42 belongs to no button of the template, so a result of 42 can have come from this call
    // alone.
    EXPECT_TRUE(EndDialog(view->hwnd, 42));  // from this thread
    // Joined before the checks below: the result is stored, the owner enabled again and the dialog
    // destroyed on the worker's side, and until then the values may still be on their way.
    worker.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(IsWindow(view->hwnd));
    DestroyWindow(owner);
}

TEST_F(DialogTest, ModalLoopsServeCallsFromOtherThreadsAndEndOnQuit)
{
    platform::DialogTemplate t = SmallTemplate(u"Busy");
    // Taken on the thread that will run the dialog; the helper needs the id to hand its calls to
    // that thread.
    DWORD me = GetCurrentThreadId();
    std::atomic<DWORD> ranOn{0};
    driver_->Expect(Match::Caption(u"Busy"));
    std::thread helper([&] {
        ASSERT_TRUE(driver_->WaitForWindow(Match::Caption(u"Busy")));
        // A call handed over from another thread runs on the dialog's thread, inside its loop.
        platform::ui::RunOnThread(me, [&] { ranOn = GetCurrentThreadId(); });
        // PostQuitMessage acts on the calling thread's queue. Called directly from the helper it
        // would leave the dialog's loop running for ever, so it is handed to the dialog's thread.
        platform::ui::RunOnThread(me, [] { PostQuitMessage(3); });
    });
    // A quit ends the run with 0; the exit code 3 is not the dialog's result but travels on in the
    // quit message.
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, &EndOnCommand, 0), 0);
    helper.join();
    EXPECT_EQ(ranOn.load(), me);
    // The quit is posted again for the thread's own loop.
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT alone. Fetching it here also takes it out of the queue,
    // where it would otherwise end the next loop on this thread.
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.wParam, 3u);
}

// Counts two ticks and then ends the dialog. The count is shown as the text of the OK button,
// which lets the test, on another thread, see that a tick has been handled.
INT_PTR CALLBACK TimerProc(HWND hwnd, UINT m, WPARAM wp, LPARAM)
{
    static int ticks = 0;
    switch (m) {
        case WM_INITDIALOG:
            // The counter is static and outlives the dialog, so each run has to start it again.
            ticks = 0;
            SetTimer(hwnd, 77, 60000, nullptr);
            return TRUE;
        case WM_TIMER:
            if (wp != 77) return TRUE;
            // The count goes up inside the condition: the first tick writes "one tick", the second
            // "two ticks" and then satisfies the test below.
            SetDlgItemTextW(hwnd, IDOK, ++ticks == 1 ? u"one tick" : u"two ticks");
            if (ticks == 2) {
                KillTimer(hwnd, 77);
                // Ends with 100 + 2 = 102, which is no button's id, so the result proves that the
                // timer ended the dialog.
                EndDialog(hwnd, 100 + ticks);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

TEST_F(DialogTest, TimersFireInsideModalLoopsOnThePlatformClock)
{
    // Fixed before the dialog sets its timer, so that the 60000 ms run from a known moment and
    // pass just when the test moves the clock.
    platform::SetFixedTime(FILETIME{0, 0x01D00000});
    driver_->Expect(Match::Caption(u"Timed"));
    platform::DialogTemplate t = SmallTemplate(u"Timed");
    std::atomic<INT_PTR> result{-5};
    std::thread runner([&] { result = DialogBoxIndirectParamW(nullptr, &t, nullptr, &TimerProc, 0); });
    auto view = driver_->WaitForWindow(Match::Caption(u"Timed"));
    ASSERT_TRUE(view);
    Sleep(50);
    EXPECT_TRUE(IsWindow(view->hwnd));  // a minute has not passed on the platform clock
    // Exactly one period. Moving the clock by 120000 at once could give a single tick, leaving the
    // count at 1 and the dialog open.
    platform::AdvanceClock(60000);
    // One tick per due time: wait for the first before moving the clock again.
    char16_t caption[32] = {};
    // At most 500 rounds of 2 ms, so a tick that never comes shows up in the check below instead
    // of as an endless loop.
    for (int i = 0; i < 500 && std::u16string(caption) != u"one tick"; ++i) {
        GetDlgItemTextW(view->hwnd, IDOK, caption, 32);
        if (std::u16string(caption) != u"one tick") Sleep(2);
    }
    EXPECT_EQ(std::u16string(caption), u"one tick");
    platform::AdvanceClock(60000);
    runner.join();
    EXPECT_EQ(result.load(), 102);
}

TEST_F(DialogTest, MessageBoxesAreDialogsThatCodeCanFindAndPress)
{
    // Yes/No with the second button as default: Enter answers No; Esc cannot end it.
    driver_->Queue(Match::MessageBox(), [](const platform::ui::WindowView& v) {
        EXPECT_EQ(v.caption, u"Title");
        // The text of a message box is a child control with a known id, and can be read like a
        // control of any other dialog.
        HWND text = GetDlgItem(v.hwnd, static_cast<int>(MESSAGEBOX_TEXT_ID));
        char16_t buf[32];
        GetWindowTextW(text, buf, 32);
        EXPECT_EQ(std::u16string(buf), u"Continue?");
        EXPECT_EQ(v.Control(MESSAGEBOX_ICON_ID)->icon, u"question");
        EXPECT_EQ(v.defaultId, IDNO);
        // The search is by the full caption, so the ampersand that marks the access key belongs to
        // it.
        EXPECT_NE(FindWindowExW(v.hwnd, nullptr, u"Button", u"&Yes"), nullptr);
        // A Yes/No box has no Cancel button, so Esc has nothing to press and the box has to stay.
        // The Enter below then presses No, made the default by MB_DEFBUTTON2.
        MSG esc{v.hwnd, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
        IsDialogMessageW(v.hwnd, &esc);
        EXPECT_TRUE(IsWindow(v.hwnd));
        platform::ui::PressKey(v.hwnd, VK_RETURN);
    });
    EXPECT_EQ(MessageBoxW(nullptr, u"Continue?", u"Title", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2), IDNO);

    // A lone OK answers IDOK to Esc; a null caption reads "Error".
    driver_->Queue(Match::MessageBox(), [](const platform::ui::WindowView& v) {
        EXPECT_EQ(v.caption, u"Error");
        platform::ui::PressKey(v.hwnd, VK_ESCAPE);
    });
    EXPECT_EQ(MessageBoxW(nullptr, u"Done", nullptr, MB_OK), IDOK);
    driver_->Queue(Match::MessageBox(), ScriptedDriver::PressButton(IDCANCEL));
    // The narrow-character call has to open the same kind of box, so the driver finds and answers
    // it in the same way.
    EXPECT_EQ(MessageBoxA(nullptr, "Sure?", "T", MB_OKCANCEL | MB_ICONWARNING), IDCANCEL);
}

TEST_F(DialogTest, AnUnansweredPromptFailsAtOnceWithZero)
{
    std::vector<std::string> failures;
    // Takes the place of the fixture's handler, which would turn the prompt wanted here into a
    // failure of the test.
    driver_->OnUnanswered([&](const std::string& what) { failures.push_back(what); });
    // 0 is no button's id, so a caller cannot mistake a prompt without an answer for OK or Cancel.
    EXPECT_EQ(MessageBoxW(nullptr, u"Nobody answers", u"Lonely", MB_OKCANCEL), 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("Lonely"), std::string::npos);
    EXPECT_EQ(driver_->Unanswered().size(), 1u);
    auto transcript = driver_->Transcript();
    bool shown = false;
    // The transcript may hold other lines too, so one that tells of the showing is enough,
    // wherever it stands.
    for (auto& line : transcript) shown = shown || line.find("shown \"Lonely\"") != std::string::npos;
    EXPECT_TRUE(shown);
}

// Control notifications a dialog receives.
struct Notes {
    std::vector<std::string> seen;
};

// Writes down the notifications in the order they arrive; the test compares the whole list, so a
// missing, extra or reordered one fails it. Needs a Notes as the creation parameter.
INT_PTR CALLBACK NotesProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* n = reinterpret_cast<Notes*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    switch (m) {
        case WM_INITDIALOG: {
            SetWindowLongPtrW(hwnd, DWLP_USER, lp);
            n = reinterpret_cast<Notes*>(lp);
            HWND lv = GetDlgItem(hwnd, 204);
            LVCOLUMNW col{};
            col.mask = LVCF_TEXT | LVCF_WIDTH;
            col.pszText = const_cast<LPWSTR>(u"Email Address");
            col.cx = 100;
            SendMessageW(lv, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
            for (const char16_t* a : {u"*me@example.com", u"you@example.com"}) {
                LVITEMW item{};
                item.mask = LVIF_TEXT;
                // An index past the end appends the item. The message returns the place really
                // given, 0 and then 1, and that one is used to set the second column's text.
                item.iItem = 99;
                item.pszText = const_cast<LPWSTR>(a);
                int at = static_cast<int>(SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
                LVITEMW sub{};
                sub.iSubItem = 1;
                sub.pszText = const_cast<LPWSTR>(u"sub");
                SendMessageW(lv, LVM_SETITEMTEXTW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&sub));
            }
            SendDlgItemMessageW(hwnd, 202, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"b@example.com"));
            SendDlgItemMessageW(hwnd, 202, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"a@example.com"));
            // Drops what filling the controls may have caused, so the list starts with the test's
            // own actions.
            n->seen.clear();
            return TRUE;
        }
        case WM_COMMAND:
            if (HIWORD(wp) == EN_CHANGE) n->seen.push_back("EN_CHANGE " + std::to_string(LOWORD(wp)));
            if (HIWORD(wp) == CBN_EDITCHANGE) n->seen.push_back("CBN_EDITCHANGE");
            if (HIWORD(wp) == CBN_SELENDOK) n->seen.push_back("CBN_SELENDOK");
            if (HIWORD(wp) == CBN_SELCHANGE) n->seen.push_back("CBN_SELCHANGE");
            if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(hwnd, LOWORD(wp));
            return TRUE;
        case WM_NOTIFY: {
            auto* h = reinterpret_cast<NMHDR*>(lp);
            if (h->code == LVN_ITEMCHANGED) {
                auto* lv = reinterpret_cast<NMLISTVIEW*>(lp);
                // The notification also comes when an item loses its selection. Moving from item 1
                // to item 0 must note "selected 0" and nothing for item 1, hence the test of the
                // new state.
                if (lv->uNewState & LVIS_SELECTED) n->seen.push_back("selected " + std::to_string(lv->iItem));
            }
            if (h->code == NM_DBLCLK) n->seen.push_back("NM_DBLCLK");
            return TRUE;
        }
        default:
            return FALSE;
    }
}

TEST_F(DialogTest, ControlsNotifyAsTheFirstUsersExpect)
{
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION;
    t.caption = u"Access";
    t.cx = 300;
    t.cy = 200;
    t.items = {
        {u"COMBOBOX", u"", 202, CBS_DROPDOWN | CBS_SORT | WS_TABSTOP, 0, 10, 10, 150, 80},
        {u"SysListView32", u"", 204, LVS_REPORT | LVS_SINGLESEL | WS_TABSTOP, 0, 10, 40, 200, 100},
        {u"EDIT", u"", 210, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, 0, 10, 150, 100, 14},
        {u"BUTTON", u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 200, 150, 40, 14},
    };
    Notes notes;
    driver_->Queue(Match::Caption(u"Access"), [&](const platform::ui::WindowView& v) {
        HWND combo = GetDlgItem(v.hwnd, 202);
        HWND edit = GetDlgItem(combo, COMBOBOX_EDIT_ID);
        ASSERT_NE(edit, nullptr);  // the drop-down kind has its edit child
        EXPECT_EQ(v.Control(202)->items, (std::vector<std::u16string>{u"a@example.com", u"b@example.com"}));
        // Programmatic text on an edit notifies; a combo box's own selection does not.
        SetDlgItemTextW(v.hwnd, 210, u"pw");
        SendMessageW(combo, CB_SETCURSEL, 1, 0);
        char16_t buf[64];
        GetWindowTextW(combo, buf, 64);
        EXPECT_EQ(std::u16string(buf), u"b@example.com");
        // Done through the driver's helpers, as a person would, and so notified: typing gives
        // CBN_EDITCHANGE, picking gives CBN_SELENDOK and then CBN_SELCHANGE.
        platform::ui::SetText(combo, u"typed");
        platform::ui::PickItem(combo, 0);
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);

        HWND lv = GetDlgItem(v.hwnd, 204);
        auto view = platform::ui::Snapshot(v.hwnd);
        EXPECT_EQ(view.Control(204)->items,
                  (std::vector<std::u16string>{u"*me@example.com\tsub", u"you@example.com\tsub"}));
        platform::ui::PickItem(lv, 1);
        // A double click first selects its item, so "selected 0" comes before "NM_DBLCLK".
        platform::ui::DoubleClickItem(lv, 0);
        EXPECT_EQ(SendMessageW(lv, LVM_GETSELECTEDCOUNT, 0, 0), 1);  // single selection
        EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
        char16_t cell[32];
        LVITEMW get{};
        get.iSubItem = 1;
        get.pszText = cell;
        get.cchTextMax = 32;
        // Item 1 is chosen by the message's WPARAM and the column by iSubItem. The result is the
        // number of characters copied, 3 for "sub".
        EXPECT_EQ(SendMessageW(lv, LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&get)), 3);
        EXPECT_EQ(std::u16string(cell), u"sub");
        // The point is x 5, y 39 and has to fall on the second item, index 1. Other heights in the
        // list's layout would call for another point.
        LVHITTESTINFO hit{{5, 20 + 17 + 2}, 0, 0, 0};
        EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), 1);
        platform::ui::PressKey(v.hwnd, VK_RETURN);
    });
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, &NotesProc, reinterpret_cast<LPARAM>(&notes)), IDOK);
    std::vector<std::string> expected = {"EN_CHANGE 210", "CBN_EDITCHANGE", "CBN_SELENDOK", "CBN_SELCHANGE",
                                         "selected 1",    "selected 0",     "NM_DBLCLK"};
    EXPECT_EQ(notes.seen, expected);
}

TEST_F(DialogTest, ModelessDialogsUseIsDialogMessage)
{
    platform::DialogTemplate t = SmallTemplate(u"Modeless");
    // No modal run shows this dialog, so it has to ask to be visible.
    t.style |= WS_VISIBLE;
    HWND dlg = CreateDialogIndirectParamW(nullptr, &t, nullptr, &EndOnCommand, 0);
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(IsWindowVisible(dlg));
    EXPECT_FALSE(platform::ui::IsModalDialog(dlg));
    // Posted to the control with the focus, as a real key press would be, to see that Esc works
    // from inside the dialog.
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0);
    MSG msg;
    // PeekMessageW does not wait, so the loop also stops when the queue is empty; an Esc that did
    // nothing fails the check below instead of hanging.
    while (IsWindowVisible(dlg) && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // The dialog manager gets each message first and turns Esc into the Cancel command. A
        // message it has handled must not be dispatched a second time.
        if (!IsDialogMessageW(dlg, &msg)) DispatchMessageW(&msg);
    }
    EXPECT_FALSE(IsWindowVisible(dlg));  // EndDialog hides a modeless dialog
    // EndDialog leaves a modeless dialog in existence, so its creator has to destroy it.
    DestroyWindow(dlg);
}

// A progress dialog in the manner of the send path: hidden until the worker says so, closed by
// its own timer once the worker has ended; the worker only posts to it.
struct Progress {
    // Written by the worker and read by the dialog's timer, hence atomic. The two plain flags are
    // used just on the dialog's thread, which is also the one that checks them afterwards.
    std::atomic<bool> workerDone{false};
    bool visible = false;
    bool wasHiddenAtFirst = false;
};

INT_PTR CALLBACK ProgressProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    auto* p = reinterpret_cast<Progress*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    switch (m) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(hwnd, DWLP_USER, lp);
            SetTimer(hwnd, 77, 20, nullptr);
            return TRUE;
        case WM_WINDOWPOSCHANGING:
            // Takes the show request out of the positioning, so the modal run's own attempt to
            // show the dialog has no effect until visible is set. Before WM_INITDIALOG has stored
            // the pointer, p is null and nothing is changed.
            if (p && !p->visible) reinterpret_cast<WINDOWPOS*>(lp)->flags &= ~SWP_SHOWWINDOW;
            return FALSE;
        case WM_APP:
            SetDlgItemTextW(hwnd, 213, u"Encrypting message content...");
            return TRUE;
        case WM_APP + 1:
            p->wasHiddenAtFirst = !IsWindowVisible(hwnd);
            // Must be set before ShowWindow: showing sends WM_WINDOWPOSCHANGING, and the handler
            // above would strip the show flag again.
            p->visible = true;
            ShowWindow(hwnd, SW_SHOW);
            return TRUE;
        case WM_TIMER:
            // The dialog asks every 20 ms whether the worker has ended and closes itself, so its
            // end is decided on its own thread.
            if (wp == 77 && p->workerDone) {
                KillTimer(hwnd, 77);
                EndDialog(hwnd, IDOK);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

TEST_F(DialogTest, AProgressDialogStaysHiddenUntilItsWorkerShowsIt)
{
    platform::DialogTemplate t = SmallTemplate(u"Progress");
    // Replaces the OK and Cancel pair of SmallTemplate. With no OK button left, the IDOK the test
    // expects can come from the timer alone.
    t.items = {{u"BUTTON", u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 67, 39, 50, 16},
               {u"STATIC", u"Please wait.", 213, SS_LEFT, 0, 27, 10, 152, 24}};
    Progress progress;
    std::thread worker([&] {
        auto view = driver_->WaitForWindow(Match::Caption(u"Progress"));
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->visible);
        // Posted messages to one window keep their order, so the label is changed before the
        // dialog is shown; once it is visible, the new text can be checked.
        PostMessageW(view->hwnd, WM_APP, 0, 0);
        PostMessageW(view->hwnd, WM_APP + 1, 0, 0);
        for (int i = 0; i < 500 && !IsWindowVisible(view->hwnd); ++i) Sleep(2);
        EXPECT_TRUE(IsWindowVisible(view->hwnd));
        EXPECT_EQ(platform::ui::Snapshot(view->hwnd).Control(213)->text, u"Encrypting message content...");
        // Has to be the worker's last act: from here on the timer may end the dialog, and the
        // window the lines above look at would be gone.
        progress.workerDone = true;
    });
    // Nothing but Cancel to press: not a prompt, so the scripted driver leaves it running.
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, &ProgressProc, reinterpret_cast<LPARAM>(&progress)), IDOK);
    worker.join();
    EXPECT_TRUE(progress.wasHiddenAtFirst);
    EXPECT_TRUE(driver_->Unanswered().empty());
}

TEST_F(DialogTest, ADropDownListComboShowsItsSelectedItem)
{
    HWND combo = CreateWindowExW(0, u"ComboBox", u"", WS_OVERLAPPED | CBS_DROPDOWNLIST, 0, 0, 100, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(GetDlgItem(combo, COMBOBOX_EDIT_ID), nullptr);  // no edit child in this kind
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"two"));
    char16_t buf[16] = {u'x'};
    // Nothing is selected yet, so the text is empty, although the list has two items.
    EXPECT_EQ(GetWindowTextW(combo, buf, 16), 0);
    // A start of -1 searches from the top, and the match is by beginning and without regard to
    // case: "T" finds "two" at index 1.
    EXPECT_EQ(SendMessageW(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"T")), 1);
    EXPECT_EQ(GetWindowTextW(combo, buf, 16), 3);
    EXPECT_EQ(std::u16string(buf), u"two");
    // Index 7 is outside the two items. The call fails and also clears the selection, so
    // CB_GETCURSEL below reports none instead of the earlier 1.
    EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 7, 0), CB_ERR);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    DestroyWindow(combo);
}

}  // namespace

TEST_F(DialogTest, SaveAsDialogTakesATypedNameAndReportsWhatItShowed)
{
    // The records outlast a single dialog, so they are emptied for the count of 1 checked below.
    platform::ui::ClearFileDialogRecords();
    // Pairs of a label and a pattern, each ended by a NUL. The literal's own closing NUL follows
    // the last one and makes the empty string that ends the list.
    static const char16_t kFilter[] = u"Text (*.txt)\0*.txt\0All (*.*)\0*.*\0";
    std::u16string file(64, u'\0');
    file.replace(0, 5, u"*.txt");
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = kFilter;
    // Filter numbers start at 1 while the combo box counts from 0: filter 2 is shown as selected
    // item 1, and picking item 0 gives back 1.
    ofn.nFilterIndex = 2;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    // The folder a name goes into is there: a name in a folder that is not is refused.
    const std::filesystem::path in = root().path() / "data" / "in";
    std::filesystem::create_directories(in);
    const std::u16string folder = platform::U16(in.string());
    ofn.lpstrInitialDir = folder.c_str();
    ofn.lpstrDefExt = u"txt";
    // A pattern keeps the dialog open; a relative name is taken in the initial folder and gets the
    // default extension.
    driver_->Queue(Match::Caption(u"Save As"), [](const platform::ui::WindowView& v) {
        EXPECT_EQ(v.Control(edt1)->text, u"*.txt");
        EXPECT_EQ(v.Control(cmb1)->items, (std::vector<std::u16string>{u"Text (*.txt)", u"All (*.*)"}));
        EXPECT_EQ(v.Control(cmb1)->selected, std::vector<int>{1});
        platform::ui::PressId(v.hwnd, IDOK);
        EXPECT_TRUE(IsWindow(v.hwnd));
        platform::ui::PickItem(GetDlgItem(v.hwnd, cmb1), 0);
        platform::ui::SetText(GetDlgItem(v.hwnd, edt1), u"notes");
        platform::ui::PressId(v.hwnd, IDOK);
    });
    ASSERT_TRUE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(std::u16string(file.c_str()), folder + u"/notes.txt");
    EXPECT_EQ(ofn.nFilterIndex, 1u);
    // Both offsets count characters from the start of the path. The name begins after the folder
    // and its slash, at size + 1; "notes." takes 6 more, so the extension begins at size + 7.
    EXPECT_EQ(ofn.nFileOffset, static_cast<WORD>(folder.size() + 1));
    EXPECT_EQ(ofn.nFileExtension, static_cast<WORD>(folder.size() + 7));
    auto records = platform::ui::FileDialogRecords();
    ASSERT_EQ(records.size(), 1u);
    // A record keeps both the filter the caller asked for, 2, and the one that was picked, 1.
    EXPECT_EQ(records[0].filterIndex, 2u);
    EXPECT_EQ(records[0].chosenFilter, 1u);
    EXPECT_EQ(records[0].chosen, folder + u"/notes.txt");

    // Cancel reports no error; a path longer than the buffer does.
    driver_->Queue(Match::Caption(u"Save As"), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    // The buffer is now said to hold 8 characters, fewer than the typed path needs. The call fails
    // although OK was pressed, the error tells this from a cancel, and the record must not count
    // as accepted.
    ofn.nMaxFile = 8;
    driver_->Queue(Match::Caption(u"Save As"), [&folder](const platform::ui::WindowView& v) {
        platform::ui::SetText(GetDlgItem(v.hwnd, edt1), folder + u"/a-long-name.txt");
        platform::ui::PressId(v.hwnd, IDOK);
    });
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
    EXPECT_FALSE(platform::ui::FileDialogRecords().back().accepted);
}

// A name that can stand for no file keeps Save As open after a box, captioned as the dialog, that
// says why; the next name is taken. The folder browser likewise says why a path is no folder.
TEST_F(DialogTest, SaveAsSaysWhyANameStandsForNoFileAndAsksAgain)
{
    const std::filesystem::path base = root().path();
    std::filesystem::create_directories(base / "sub");
    // A folder despite its name. Typing "made" gets the default extension and so meets it.
    std::filesystem::create_directories(base / "made.txt");
    std::ofstream(base / "note.txt") << "a note";
    const std::u16string folder = platform::U16(base.string());
    std::vector<std::u16string> told;
    // A rule goes on answering message boxes, where a queued answer serves one window; the number
    // of boxes differs from case to case. What each box said is kept for the comparison.
    driver_->Rule(Match::MessageBox(), [&told](const platform::ui::WindowView& v) {
        told.push_back(v.caption + u": " + v.Control(MESSAGEBOX_TEXT_ID)->text);
        platform::ui::PressId(v.hwnd, IDOK);
    });
    // Relative names are taken in the initial folder. "sub" is refused as typed because a folder
    // of that name exists, while "made" and "absent" match nothing as they stand and are judged
    // with .txt added.
    struct Case {
        std::u16string typed;
        DWORD flags;
        std::u16string told;
    } cases[] = {
        {u"nosuch/x", 0, u"There is no folder " + folder + u"/nosuch."},
        {u"nosuch/deeper/x", 0, u"There is no folder " + folder + u"/nosuch/deeper."},
        {u"note.txt/x", 0, folder + u"/note.txt is a file, not a folder."},
        {u"sub", 0, u"sub is a folder, not a file."},
        {folder + u"/sub/", OFN_OVERWRITEPROMPT, folder + u"/sub/ is a folder, not a file."},
        {u"nosuch/", 0, u"There is no folder " + folder + u"/nosuch."},
        {u"made", OFN_OVERWRITEPROMPT, u"made.txt is a folder, not a file."},
        {u"absent", OFN_FILEMUSTEXIST, u"absent.txt does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::U8(c.typed));
        told.clear();
        std::u16string file(4096, u'\0');
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = static_cast<DWORD>(file.size());
        ofn.lpstrInitialDir = folder.c_str();
        ofn.lpstrDefExt = u"txt";
        ofn.Flags = c.flags;
        driver_->Queue(Match::Caption(u"Save As"), [&c](const platform::ui::WindowView& v) {
            platform::ui::SetText(GetDlgItem(v.hwnd, edt1), c.typed);
            platform::ui::PressId(v.hwnd, IDOK);
            // The refusal must leave the dialog open; the second name, "note", becomes note.txt,
            // which exists, and ends it.
            EXPECT_TRUE(IsWindow(v.hwnd));
            platform::ui::SetText(GetDlgItem(v.hwnd, edt1), u"note");
            platform::ui::PressId(v.hwnd, IDOK);
        });
        if (c.flags & OFN_OVERWRITEPROMPT) {
            // note.txt is there: its question comes after the refusal, and Yes takes it.
            driver_->Queue(Match::Caption(u"Confirm Save As"), ScriptedDriver::PressButton(IDYES));
        }
        EXPECT_TRUE(GetSaveFileNameW(&ofn));
        EXPECT_EQ(std::u16string(file.c_str()), folder + u"/note.txt");
        ASSERT_GE(told.size(), 1u);
        // Just the first line of the box is compared, so the advice after the line break can be
        // worded freely.
        EXPECT_EQ(told[0].substr(0, told[0].find(u'\n')), u"Save As: " + c.told);
    }

    // The folder browser: a path that is no folder is told, and it asks again.
    told.clear();
    const std::u16string notes = folder + u"/note.txt";
    driver_->Queue(Match::Caption(u"Browse For Folder"), [&](const platform::ui::WindowView& v) {
        // The first two paths are refused and leave the browser open for the next; the third is a
        // folder and ends it.
        for (const std::u16string& typed : {folder + u"/nosuch", notes, folder + u"/sub"}) {
            platform::ui::SetText(GetDlgItem(v.hwnd, edt1), typed);
            platform::ui::PressId(v.hwnd, IDOK);
        }
    });
    BROWSEINFOW info{};
    LPITEMIDLIST chosen = SHBrowseForFolderW(&info);
    ASSERT_NE(chosen, nullptr);
    char16_t path[MAX_PATH] = {};
    EXPECT_TRUE(SHGetPathFromIDListW(chosen, path));
    // The caller owns the returned id list and frees it once the path has been read from it.
    CoTaskMemFree(chosen);
    EXPECT_EQ(std::u16string(path), folder + u"/sub");
    EXPECT_EQ(told,
              (std::vector<std::u16string>{
                  u"Browse For Folder: There is no folder " + folder + u"/nosuch.\nCheck the path and type it again.",
                  u"Browse For Folder: " + notes + u" is a file, not a folder.\nType the path of a folder."}));
}
