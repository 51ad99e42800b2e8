// The wait dialog and the worker controller, headless under the scripted UI driver: how the dialog
// ends for each thing that can happen while the task runs, what it shows, and what Execute gives
// back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/CProgressDialog.h"
#include "doccom/KrAnimatedPicture.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;

using Controller = KrWorkerController<bool, std::exception>;

// With id 0 the window's own caption is read, with another id the text of that child control. The
// buffer holds 256 characters with the terminator, so a text of more than 255 characters comes
// back cut.
std::u16string TextOf(HWND window, int id = 0)
{
    WCHAR buffer[256] = {};
    if (id)
        GetDlgItemTextW(window, id, buffer, 256);
    else
        GetWindowTextW(window, buffer, 256);
    return buffer;
}

// Polls the thread's cancel check as a long task does, then takes a little longer to stop.
bool PollUntilCancelled()
{
    while (!IsThreadCancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The pause keeps the worker busy after the cancel request, so the dialog has time to change
    // its message before the tests read it, and an Execute that did not wait for the task would
    // return before the task has set its flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return true;
}

class WaitDialogTest : public platform::testing::PlatformRootTest {
protected:
    // The base comes first. A window that no script answers turns into a test failure through
    // OnUnanswered. The driver is set globally, which is why TearDown has to take it away again.
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver_);
    }
    // The resource instance is put back here as well as in the test that changes it, because a
    // failed ASSERT there would leave before its own reset and hand the library on to the next
    // test.
    void TearDown() override
    {
        KrCOM3Resources().SetResourceInstance(nullptr);
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }

    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(WaitDialogTest, AQuickTaskClosesTheDialogWithOkAndExecuteReturnsItsValue)
{
    // The task returns false so that Execute's result can be told from a success flag: what comes
    // back is the task's own value.
    Controller controller(nullptr, u"", u"", [](HWND) { return false; });
    EXPECT_FALSE(controller.Execute());
    // The dialog was up and went: nobody had to answer it.
    EXPECT_TRUE(driver_->Unanswered().empty());
}

TEST_F(WaitDialogTest, CancelWhileThePollingTaskRunsSaysCancellingAndEndsAfterTheTask)
{
    // Atomic because the task sets it on the worker's thread while the test reads it on its own.
    std::atomic<bool> returned{false};
    std::u16string shownWhileStopping;
    // The answer has to be queued before Execute, which does not return until the dialog has
    // ended.
    driver_->Queue(Match::Template(IDD_PROGRESS), ScriptedDriver::PressButton(IDCANCEL));
    Controller controller(nullptr, u"Please wait", u"Encrypting File...", [&](HWND dialog) {
        PollUntilCancelled();
        shownWhileStopping = TextOf(dialog, IDC_STATIC);
        returned = true;
        return true;
    });
    // The task returns true after it saw the request, yet Execute throws: a cancelled run gives no
    // value back, even when the task finished normally.
    EXPECT_THROW(controller.Execute(), Controller::UserException);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(shownWhileStopping, u"Cancelling...");
}

TEST_F(WaitDialogTest, TheCloseDialogsMessageFromAnotherThreadActsAsCancel)
{
    const Match wait = Match::Template(IDD_PROGRESS);
    // No scripted step answers this dialog, so it is announced as expected; what ends it is the
    // message from the other thread.
    driver_->Expect(wait);
    std::u16string shownWhileStopping;
    // The thread starts before Execute, which blocks this one, and waits for the window first: a
    // broadcast sent before the dialog exists would find no dialog to close.
    std::thread broadcaster([&] {
        ASSERT_TRUE(driver_->WaitForWindow(wait).has_value());
        KrBase::BroadcastCloseDialogsMessage();
    });
    Controller controller(nullptr, u"", u"", [&](HWND dialog) {
        PollUntilCancelled();
        shownWhileStopping = TextOf(dialog, IDC_STATIC);
        return true;
    });
    EXPECT_THROW(controller.Execute(), Controller::UserException);
    broadcaster.join();
    EXPECT_EQ(shownWhileStopping, u"Cancelling...");
}

TEST_F(WaitDialogTest, OnlyTheButtonsOwnCommandsCancel)
{
    std::u16string afterNotification;
    // MAKEWPARAM(IDCANCEL, 1) puts 1 in the high word, where a button's click has BN_CLICKED,
    // which is 0. SendMessageW returns after the command was handled, so the text read next shows
    // whether it had an effect; the real press then ends the dialog.
    driver_->Queue(Match::Template(IDD_PROGRESS), [&](const platform::ui::WindowView& view) {
        // A Cancel command that carries a notification code is not the button's.
        SendMessageW(view.hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 1), 0);
        afterNotification = TextOf(view.hwnd, IDC_STATIC);
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    Controller controller(nullptr, u"", u"Working...", [&](HWND) {
        PollUntilCancelled();
        return true;
    });
    EXPECT_THROW(controller.Execute(), Controller::UserException);
    EXPECT_EQ(afterNotification, u"Working...");
}

TEST_F(WaitDialogTest, CancelAfterTheWorkersLastStepStillEndsWithOk)
{
    // Driven at the dialog's level, where the test can see the worker end before it presses Cancel.
    KrWorker<bool, std::exception> worker([](HWND) { return true; });
    // The step blocks the dialog's thread until the worker has finished, so the press arrives
    // while the dialog is still up although nothing is left to cancel.
    driver_->Queue(Match::Template(IDD_PROGRESS), [&](const platform::ui::WindowView& view) {
        // The dialog's thread is here, so no tick can come between the end and the press.
        while (!worker.IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform::ui::PressId(view.hwnd, IDCANCEL);
    });
    INT_PTR code = 0;
    {
        // The dialog works on the worker through a pointer, so the worker is declared outside this
        // block and outlives it.
        CProgressDialog dialog(u"", u"", &worker);
        code = dialog.DoModal(nullptr);
    }
    EXPECT_EQ(code, IDOK);
    // The late press leaves no mark on the worker either, so its value can still be fetched.
    EXPECT_FALSE(worker.WasCancelled());
    EXPECT_TRUE(worker.GetResult());
}

TEST_F(WaitDialogTest, AnOkCommandClosesTheDialogAtOnceAndExecuteWaitsForTheTask)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> dialogGoneBeforeCancel{false};
    // IDOK is sent as a plain command while the task still runs. The dialog closes without a
    // cancel request of its own; the request the task waits for comes after that.
    driver_->Queue(Match::Template(IDD_PROGRESS),
                   [](const platform::ui::WindowView& view) { SendMessageW(view.hwnd, WM_COMMAND, IDOK, 0); });
    Controller controller(nullptr, u"", u"", [&](HWND dialog) {
        while (!IsThreadCancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Taken as soon as the request is seen: the window must be gone by then, which proves the
        // order of closing first and cancelling second.
        dialogGoneBeforeCancel = !IsWindow(dialog);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        returned = true;
        return true;
    });
    // The task's true is dropped here too: a dialog closed before the worker ended counts as
    // cancelled by the user.
    EXPECT_THROW(controller.Execute(), Controller::UserException);
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(dialogGoneBeforeCancel.load());
}

TEST_F(WaitDialogTest, TheDialogShowsItsTextsIconsAndAnimationOverTheDisabledOwner)
{
    HWND owner = CreateWindowExW(0, u"STATIC", u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    HINSTANCE resources = KrCOM3Resources().GetResourceInstance();
    const HANDLE animation = FindResourceW(resources, MAKEINTRESOURCEW(IDR_PROGRESS_ANIMATION), KRCOM3_GIF_TYPE);
    ASSERT_NE(animation, nullptr);

    // The starting values are those the first run must not find (no owner window, owner enabled,
    // no icons), so a field that was not filled fails its check.
    struct Seen {
        std::u16string caption, message;
        HWND dialogOwner = nullptr;
        bool ownerEnabled = true;
        bool icons = false;
        HANDLE picture = nullptr;
        std::u16string iconName;
    };
    // The dialog is looked at from inside the task, while it is sure to be up, and the findings
    // travel back as Execute's return value. The controller is therefore made for Seen instead of
    // bool.
    auto run = [&](std::u16string caption, std::u16string message) {
        Seen seen;
        KrWorkerController<Seen, std::exception> controller(owner, caption, message, [&](HWND dialog) {
            Seen s;
            s.caption = TextOf(dialog);
            s.message = TextOf(dialog, IDC_STATIC);
            // For a popup window that is no child, GetParent gives the owner.
            s.dialogOwner = GetParent(dialog);
            s.ownerEnabled = IsWindowEnabled(owner) != FALSE;
            HICON small = reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0));
            HICON big = reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0));
            s.icons = small && big;
            s.iconName = platform::ui::IconName(small);
            s.picture = reinterpret_cast<HANDLE>(
                SendDlgItemMessageW(dialog, IDC_PROGRESS_PICTURE, STM_GETIMAGE, IMAGE_BITMAP, 0));
            return s;
        });
        return controller.Execute();
    };

    // Empty texts leave those of the dialog's template in place.
    Seen kept = run(u"", u"");
    EXPECT_EQ(kept.caption, u"Please Wait");
    EXPECT_EQ(kept.message, u"Downloading Keys...");
    EXPECT_EQ(kept.dialogOwner, owner);
    EXPECT_FALSE(kept.ownerEnabled);
    EXPECT_TRUE(kept.icons);
    EXPECT_EQ(kept.iconName, u"document server");
    EXPECT_EQ(kept.picture, animation);

    // The loaded caption differs from the template's just in one letter, "Please wait" against
    // "Please Wait", so the check tells a replaced caption from a kept one.
    Seen replaced =
        run(KrCOM3Resources().LoadString(IDS_PLEASE_WAIT), KrCOM3Resources().LoadString(IDS_ENCRYPTING_FILE));
    EXPECT_EQ(replaced.caption, u"Please wait");
    EXPECT_EQ(replaced.message, u"Encrypting File...");
    // The owner was disabled while the dialog was up and must be usable again once Execute has
    // returned.
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

TEST_F(WaitDialogTest, AResourceLibraryWithoutTheTemplateGivesUnexpectedAndNeverStartsTheWorker)
{
    // The library is looked up beside the test's own executable, so the test does not depend on
    // the working directory.
    auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "testlibs" / "doccom" /
                "KrCOM3TestResources.so";
    HMODULE library = LoadLibraryW(platform::U16(path.string()).c_str());
    ASSERT_NE(library, nullptr);
    KrCOM3Resources().SetResourceInstance(library);
    // Texts come from the library first and from the server's own table after it.
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_PLEASE_WAIT), u"Bitte warten");
    EXPECT_EQ(KrCOM3Resources().LoadString(IDS_DOWNLOADING_KEYS), u"Downloading Keys...");

    std::atomic<bool> ran{false};
    // The assignment is also the return value. Had the worker been started, the flag would show it
    // after the exception.
    Controller controller(nullptr, u"", u"", [&](HWND) { return ran = true; });
    EXPECT_THROW(controller.Execute(), Controller::UnexpectedException);
    EXPECT_FALSE(ran.load());
    // The resource instance is reset before FreeLibrary, or later lookups would go to an unloaded
    // library.
    KrCOM3Resources().SetResourceInstance(nullptr);
    FreeLibrary(library);
}

TEST_F(WaitDialogTest, TwoExecuteCallsRunTwoWorkersOnTwoThreads)
{
    // A thread's own count starts at 0 on every new thread (thread ids may be reused once a thread
    // has ended, so they cannot tell two threads apart).
    KrWorkerController<int, std::exception> controller(nullptr, u"", u"", [](HWND) {
        // Two runs on one thread would return 1 and then 2; 1 from both calls means a fresh thread
        // each time.
        static thread_local int runsOnThisThread = 0;
        return ++runsOnThisThread;
    });
    EXPECT_EQ(controller.Execute(), 1);
    EXPECT_EQ(controller.Execute(), 1);
}

TEST_F(WaitDialogTest, TheTasksDeclaredExceptionLeavesExecuteAsItself)
{
    struct Quiet {};
    // Quiet has no base class, so it can be caught outside as Quiet just when the controller
    // carries it as its own declared type.
    KrWorkerController<bool, Quiet, std::exception> quiet(nullptr, u"", u"", [](HWND) -> bool { throw Quiet(); });
    EXPECT_THROW(quiet.Execute(), Quiet);
    Controller any(nullptr, u"", u"", [](HWND) -> bool { throw std::runtime_error("disk full"); });
    // The message is checked as well as the type: "disk full" belongs to the runtime_error, and a
    // copy cut down to its std::exception base would have lost it.
    try {
        any.Execute();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
}

TEST_F(WaitDialogTest, WithoutALoadableAnimationThePictureKeepsItsStillBitmap)
{
    // The wait dialog's picture control, made from the template without the dialog's code: it
    // shows the still bitmap its template names.
    HINSTANCE own = KrCOM3Resources().Self();
    // The procedure answers FALSE to every message, so what the picture shows comes from the
    // template alone.
    HWND dialog = CreateDialogParamW(
        own, MAKEINTRESOURCEW(IDD_PROGRESS), nullptr, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(dialog, nullptr);
    HWND picture = GetDlgItem(dialog, IDC_PROGRESS_PICTURE);
    ASSERT_NE(picture, nullptr);
    // The checks compare handles, so they rely on this load giving the same handle that the
    // control got from its template.
    HANDLE still = LoadImageW(own, MAKEINTRESOURCEW(IDB_PROGRESS_STILL), IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(still, nullptr);
    auto shown = [&] { return reinterpret_cast<HANDLE>(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0)); };

    EXPECT_EQ(shown(), still);
    // Attached but without a loaded picture: both failed loads must leave the control's bitmap
    // untouched, and Draw must refuse instead of clearing it.
    KrAnimatedPicture missing;
    ASSERT_TRUE(missing.Attach(picture));
    EXPECT_FALSE(missing.Load(own, MAKEINTRESOURCEW(IDR_PROGRESS_ANIMATION + 1), KRCOM3_GIF_TYPE));
    // A bitmap is no GIF.
    EXPECT_FALSE(missing.Load(own, MAKEINTRESOURCEW(IDB_PROGRESS_STILL), RT_BITMAP));
    EXPECT_FALSE(missing.Draw());
    EXPECT_FALSE(missing.IsPlaying());
    EXPECT_EQ(shown(), still);

    {
        // The block ends the picture's life while the control still exists; its destructor has to
        // give the still bitmap back, which the check after the block sees.
        KrAnimatedPicture playing;
        ASSERT_TRUE(playing.Attach(picture));
        ASSERT_TRUE(playing.Load(own, MAKEINTRESOURCEW(IDR_PROGRESS_ANIMATION), KRCOM3_GIF_TYPE));
        EXPECT_TRUE(playing.Draw());
        EXPECT_TRUE(playing.IsPlaying());
        EXPECT_EQ(shown(), playing.Picture());
    }
    EXPECT_EQ(shown(), still);
    DestroyWindow(dialog);
}

}  // namespace
