// The interactive user object with its resource library (a fixture beside the tests) and without
// it: texts with their inserts, its boxes and dialogs, and a box nobody can see taken as cancelling.
#include <gtest/gtest.h>

#include <filesystem>

#include "module/KrCOM2Module.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "user/KrUserImpl.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

std::u16string FixtureLibrary()
{
    fs::path path =
        fs::read_symlink("/proc/self/exe").parent_path() / "mailcom-test-resources" / "KrPluginResources.so";
    std::u16string wide;
    platform::Utf8ToUtf16(path.string(), wide);
    return wide;
}

class InteractiveUserTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    void AnswerBoxes(int button)
    {
        driver_->Rule(Match::MessageBox(), [this, button](const WindowView& view) {
            boxes_.push_back(view);
            ScriptedDriver::PressButton(button)(view);
        });
    }

    std::shared_ptr<ScriptedDriver> driver_;
    std::vector<WindowView> boxes_;
};

TEST_F(InteractiveUserTest, TextsComeFromTheLibraryWithTheirInserts)
{
    KrUserImpl user(FixtureLibrary());
    ASSERT_NE(user.Library(), nullptr);
    user.SetCaption(u"Given caption");
    EXPECT_EQ(user.Caption(), u"Test Caption");
    EXPECT_EQ(user.IdentityDisplayText(u"ann@x.example", u"district.example"), u"ann@x.example in district.example");
    EXPECT_EQ(user.IdentityDisplayText(u"ann@x.example", u""), u"ann@x.example alone");
    EXPECT_EQ(user.NotAuthorizedText(u"ann", u"d"), u"ann may not read this in d.");
    EXPECT_EQ(user.FraudulentMessageText(u"bob"), u"Fraudulent: bob (ask bob).");
    EXPECT_EQ(user.UnverifiableMessageText(u"bob"), u"Unverifiable: bob (ask bob).");
    EXPECT_EQ(user.AuthenticMessageText(u"bob"), u"Authentic from bob.");
    EXPECT_EQ(user.DecryptionFailedText(), u"Decryption failed.");
    EXPECT_FALSE(user.RetryKeyServer(u"a", u"d", u"https://k.example"));

    AnswerBoxes(IDOK);
    user.NotifyNetworkConnectError();  // a text the library lacks: an empty error box
    user.NotifyInvalidUserIdentity();
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].Control(MESSAGEBOX_TEXT_ID)->text, u"");
    EXPECT_EQ(boxes_[0].Control(MESSAGEBOX_ICON_ID)->icon, u"error");
    EXPECT_EQ(boxes_[0].caption, u"Test Caption");
    EXPECT_EQ(boxes_[1].Control(MESSAGEBOX_TEXT_ID)->text, u"Please enter a valid email.");
    EXPECT_TRUE(user.ConfirmPendingEnrollment(u"ann@x.example", u"d.example"));
    EXPECT_EQ(boxes_[2].Control(MESSAGEBOX_TEXT_ID)->text,
              u"Enrolment of ann@x.example in d.example is pending. Start again?");
    EXPECT_EQ(boxes_[2].Control(MESSAGEBOX_ICON_ID)->icon, u"warning");
}

TEST_F(InteractiveUserTest, CancelAndUnseenBoxes)
{
    KrUserImpl user(FixtureLibrary());
    driver_->Queue(Match::MessageBox(), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(user.ConfirmPendingEnrollment(u"a@b.example", u"d"));
    // Nobody answers: the box ends with 0, which the engine takes as the user cancelling.
    EXPECT_THROW(user.NotifySignatureFraudulent(u"changed"), KrUserCancelledException);
    EXPECT_THROW(user.NotifySignatureUnverifiable(u"unknown"), KrUserCancelledException);
    EXPECT_THROW(user.ConfirmPendingEnrollment(u"a@b.example", u"d"), KrUserCancelledException);
}

TEST_F(InteractiveUserTest, TheLibrarysDialogsPickAnIdentityAndAPassword)
{
    KrUserImpl user(FixtureLibrary());
    HINSTANCE before = CKrCOM2Module::Instance().Resources().GetResourceInstance();
    driver_->Queue(Match::Template(15003), [](const WindowView& view) {
        ScriptedDriver::Pick(16001, 1)(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    int index = -7;
    EXPECT_TRUE(user.PickIdentityIndex({u"one", u"two"}, index));
    EXPECT_EQ(index, 1);
    driver_->Queue(Match::Template(15003), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(user.PickIdentityIndex({u"one", u"two"}, index));
    EXPECT_EQ(index, -1);
    driver_->Queue(Match::Template(15003), ScriptedDriver::PressButton(IDOK));
    EXPECT_FALSE(user.PickIdentityIndex({}, index));
    // The module's resource instance is back after each run.
    EXPECT_EQ(CKrCOM2Module::Instance().Resources().GetResourceInstance(), before);

    bool okWasDisabled = false;
    driver_->Queue(Match::Template(15015), [&](const WindowView& view) {
        okWasDisabled = !view.Control(IDOK)->enabled;
        ScriptedDriver::Type(16009, u"pa55")(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    EXPECT_EQ(user.PickPassword(u"old"), u"pa55");
    EXPECT_TRUE(okWasDisabled);
    driver_->Queue(Match::Template(15015), ScriptedDriver::Steps({ScriptedDriver::Type(16009, u"typed"),
                                                                  ScriptedDriver::PressButton(IDCANCEL)}));
    EXPECT_EQ(user.PickPassword(u""), u"");
}

TEST_F(InteractiveUserTest, WithoutTheLibraryTextsAreEmptyButTheErrorBoxStillShows)
{
    KrUserImpl user(u"/nonexistent/KrPluginResources.so");
    EXPECT_EQ(user.Library(), nullptr);
    EXPECT_NE(user.LoadError(), 0u);
    EXPECT_EQ(user.Caption(), u"");
    EXPECT_EQ(user.IdentityDisplayText(u"a", u"d"), u"");
    EXPECT_EQ(user.AttachmentInsecureText(), u"");
    int index = 5;
    EXPECT_FALSE(user.PickIdentityIndex({u"x"}, index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(user.PickPassword(u""), u"");
    AnswerBoxes(IDOK);
    user.NotifyNoPolicy();
    user.NotifyExistingUserIdentity();
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].Control(MESSAGEBOX_TEXT_ID)->text, u"");
    EXPECT_EQ(boxes_[1].Control(MESSAGEBOX_TEXT_ID)->text, u"You have already enrolled that e-mail address.");
    EXPECT_TRUE(driver_->Unanswered().empty());
}

}  // namespace
