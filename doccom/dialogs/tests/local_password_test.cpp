// The local password prompt over a real store with a password lock, answered through the scripted
// UI driver: no dialog when there is nothing to ask, wrong passwords then the right one, the
// growing wait after the third wrong password in a row, an empty password and Cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../../pluginlib/engine/tests/engine_fixture.h"
#include "doccom/CLocalPasswordDialog.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/kernel.h"
#include "platform/ui_driver.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskStorage.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

class LocalPasswordTest : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << "unanswered: " << what; });
        platform::ui::SetDriver(driver_);
        window_ = CreateWindowExW(0, u"STATIC", u"command", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override
    {
        if (window_) DestroyWindow(window_);
        platform::ui::SetDriver(nullptr);
        EngineTest::TearDown();
    }

    // A store locked with `password` whose password was not given in this process.
    std::shared_ptr<KrStoredImpl> LockedStore(const std::u16string& password)
    {
        EXPECT_TRUE(store->SetPasshash(u"", password));
        // A later process: the password lives in the store's files, not in the library.
        store.reset();
        lib.reset();
        ReleaseSharedToskLib();
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        std::shared_ptr<KrStoredImpl> locked = NewStore();
        store = locked;
        EXPECT_TRUE(locked->GetHasPasshash());
        return locked;
    }

    // Types the password and presses OK; records the caption the dialog had.
    ScriptedDriver::Action Try(std::u16string password)
    {
        return [this, password](const WindowView& view) {
            captions_.push_back(view.caption);
            platform::ui::SetText(GetDlgItem(view.hwnd, IDC_PASSWORD_EDIT), password);
            platform::ui::PressId(view.hwnd, IDOK);
        };
    }

    std::shared_ptr<ScriptedDriver> driver_;
    HWND window_ = nullptr;
    std::vector<std::u16string> captions_;
};

TEST_F(LocalPasswordTest, NothingIsAskedWithoutALockOrOnceThePasswordWasGiven)
{
    EXPECT_FALSE(store->GetHasPasshash());
    EXPECT_TRUE(PromptForLocalPasswordIfLocked(window_, store));
    EXPECT_FALSE(PromptForLocalPasswordIfLocked(nullptr, store));
    EXPECT_FALSE(PromptForLocalPasswordIfLocked(window_, nullptr));
    std::shared_ptr<KrStoredImpl> locked = LockedStore(u"right");
    ASSERT_TRUE(locked->SetPasskey(u"right"));
    EXPECT_TRUE(PromptForLocalPasswordIfLocked(window_, locked));
    EXPECT_TRUE(driver_->Transcript().empty());
}

TEST_F(LocalPasswordTest, WrongPasswordsAskAgainUnderTheIncorrectCaption)
{
    std::shared_ptr<KrStoredImpl> locked = LockedStore(u"right");
    ASSERT_FALSE(locked->GetHasPasskey());
    const Match dialog = Match::Template(IDD_LOCAL_PASSWORD);
    // An empty password is offered like any other; the store is not unlocked by it.
    driver_->Queue(dialog, Try(u"wrong"));
    driver_->Queue(dialog, Try(u""));
    driver_->Queue(dialog, Try(u"right"));
    EXPECT_TRUE(PromptForLocalPasswordIfLocked(window_, locked));
    EXPECT_EQ(captions_, (std::vector<std::u16string>{u"Enter Local Password",
                                                      u"Local Password Incorrect: Re-enter Local Password",
                                                      u"Local Password Incorrect: Re-enter Local Password"}));
    EXPECT_TRUE(locked->GetHasPasskey());
}

TEST_F(LocalPasswordTest, CancelGivesFalse)
{
    std::shared_ptr<KrStoredImpl> locked = LockedStore(u"right");
    driver_->Queue(Match::Template(IDD_LOCAL_PASSWORD), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(PromptForLocalPasswordIfLocked(window_, locked));
    EXPECT_FALSE(locked->GetHasPasskey());
}

TEST_F(LocalPasswordTest, FromTheThirdWrongPasswordInARowEachTryWaitsASecondMore)
{
    std::shared_ptr<KrStoredImpl> locked = LockedStore(u"right");
    std::vector<std::u16string> passwords = {u"wrong", u"wrong", u"wrong", u"wrong", u"right"};
    std::vector<int> waits;  // for each try, how often the dialog was seen waiting before it
    int waiting = 0;
    driver_->Rule(Match::Template(IDD_LOCAL_PASSWORD), [&](const WindowView& view) {
        if (!view.Control(IDOK)->enabled) {
            ++waiting;
            // The wait is on the platform's clock: half a second at a time instead of sleeping.
            platform::AdvanceClock(CLocalPasswordDialog::kDelayStepMs / 2);
            return;
        }
        if (passwords.empty()) return;
        waits.push_back(waiting);
        waiting = 0;
        const std::u16string next = passwords.front();
        passwords.erase(passwords.begin());
        Try(next)(view);
    });
    EXPECT_TRUE(PromptForLocalPasswordIfLocked(window_, locked));
    ASSERT_EQ(waits.size(), 5u);
    // Three free tries; the fourth waits one second, the fifth two.
    EXPECT_EQ(waits[0] + waits[1] + waits[2], 0);
    EXPECT_GE(waits[3], 2);
    EXPECT_GE(waits[4], 4);
    EXPECT_TRUE(locked->GetHasPasskey());
}

}  // namespace
