// The interactive user object with its resource library (a fixture beside the tests) and without
// it: texts with their inserts, its boxes and dialogs, and a box nobody can see taken as cancelling.
// What the library lacks, or a library that is missing, the server's own texts and dialogs give,
// and a missing one is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "module/KrCOM2Module.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "user/KrUserImpl.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

// Runs a KrUserImpl against a scripted driver instead of a real screen and checks what it shows
// and returns. The fixture installs a new driver for each test; a test scripts its answers, as a
// standing rule or as queued single answers, before it calls the method that opens the box or
// dialog. Boxes answered by the rule are recorded in boxes_, where texts, icons and captions are
// compared. The tests differ mainly in the library path they give the object: the fixture library,
// a missing one, none, or the installed library, whose strings and dialog layouts are also read
// directly.
std::u16string FixtureLibrary()
{
    // The path starts from the running test binary, so the library is found whatever the working
    // directory is.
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
        // Installed before a test body builds its KrUserImpl, so that even a box raised by the
        // first text meets the script.
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // The driver is taken out before the base class cleans up, so no later window can reach
        // the rules of a finished test.
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    // Answers each message box from here on with the same button, unlike Queue, whose answer
    // serves one box. The view is stored before the button is pressed, so boxes_ lists the boxes
    // in the order they appeared.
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
    // The library's own caption, string 15008, wins over the one given through SetCaption.
    EXPECT_EQ(user.Caption(), u"Test Caption");
    EXPECT_EQ(user.IdentityDisplayText(u"ann@x.example", u"district.example"), u"ann@x.example in district.example");
    // An empty district selects another string: 15006, "%1 alone", in place of 15004, "%1 in %2".
    EXPECT_EQ(user.IdentityDisplayText(u"ann@x.example", u""), u"ann@x.example alone");
    EXPECT_EQ(user.NotAuthorizedText(u"ann", u"d"), u"ann may not read this in d.");
    // The one name fills both inserts: "Fraudulent: %1 (ask %2)." shows bob twice.
    EXPECT_EQ(user.FraudulentMessageText(u"bob"), u"Fraudulent: bob (ask bob).");
    EXPECT_EQ(user.UnverifiableMessageText(u"bob"), u"Unverifiable: bob (ask bob).");
    EXPECT_EQ(user.AuthenticMessageText(u"bob"), u"Authentic from bob.");
    EXPECT_EQ(user.DecryptionFailedText(), u"Decryption failed.");
    EXPECT_FALSE(user.RetryKeyServer(u"a", u"d", u"https://k.example"));

    AnswerBoxes(IDOK);
    user.NotifyNetworkConnectError();  // a text the library lacks: the server's own
    user.NotifyInvalidUserIdentity();
    // An ASSERT, because the lines below index boxes_ and must not run if a box is missing.
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].Control(MESSAGEBOX_TEXT_ID)->text,
              u"The key server cannot be reached.  Please check your network connection and try again.");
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
    // Pressing Cancel is an ordinary "no": the call returns false and does not throw. The queued
    // answer is used up by this box, which leaves the boxes below without one.
    driver_->Queue(Match::MessageBox(), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(user.ConfirmPendingEnrollment(u"a@b.example", u"d"));
    // Nobody answers: the box ends with 0, which the engine takes as the user cancelling.
    EXPECT_THROW(user.NotifySignatureFraudulent(u"changed"), KrUserCancelledException);
    EXPECT_THROW(user.NotifySignatureUnverifiable(u"unknown"), KrUserCancelledException);
    // The same method that returned false for Cancel throws here, because a result of 0 is kept
    // apart from IDCANCEL.
    EXPECT_THROW(user.ConfirmPendingEnrollment(u"a@b.example", u"d"), KrUserCancelledException);
}

TEST_F(InteractiveUserTest, TheLibrarysDialogsPickAnIdentityAndAPassword)
{
    KrUserImpl user(FixtureLibrary());
    HINSTANCE before = CKrCOM2Module::Instance().Resources().GetResourceInstance();
    // The entry has to be picked before OK closes the dialog. Positions count from zero, so 1 is
    // "two".
    driver_->Queue(Match::Template(15003), [](const WindowView& view) {
        ScriptedDriver::Pick(16001, 1)(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    // Neither a pick nor a cancel yields -7, so the value checked below must have been written by
    // the call.
    int index = -7;
    EXPECT_TRUE(user.PickIdentityIndex({u"one", u"two"}, index));
    EXPECT_EQ(index, 1);
    driver_->Queue(Match::Template(15003), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_FALSE(user.PickIdentityIndex({u"one", u"two"}, index));
    // Cancelling overwrites the 1 left by the previous run, so a caller cannot mistake an old
    // index for a choice.
    EXPECT_EQ(index, -1);
    // With an empty list there is nothing to select, so even OK counts as no choice.
    driver_->Queue(Match::Template(15003), ScriptedDriver::PressButton(IDOK));
    EXPECT_FALSE(user.PickIdentityIndex({}, index));
    // The module's resource instance is back after each run.
    EXPECT_EQ(CKrCOM2Module::Instance().Resources().GetResourceInstance(), before);

    bool okWasDisabled = false;
    driver_->Queue(Match::Template(15015), [&](const WindowView& view) {
        // Read before anything is typed: OK is still disabled although "old" was passed in, and
        // the result is the typed text.
        okWasDisabled = !view.Control(IDOK)->enabled;
        ScriptedDriver::Type(16009, u"pa55")(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    EXPECT_EQ(user.PickPassword(u"old"), u"pa55");
    EXPECT_TRUE(okWasDisabled);
    driver_->Queue(Match::Template(15015), ScriptedDriver::Steps({ScriptedDriver::Type(16009, u"typed"),
                                                                  ScriptedDriver::PressButton(IDCANCEL)}));
    // Cancel drops what was typed, so the caller gets an empty string and not "typed".
    EXPECT_EQ(user.PickPassword(u""), u"");
}

TEST_F(InteractiveUserTest, AMissingLibraryIsToldOnceAndTheServersOwnTextsAndDialogsShow)
{
    KrUserImpl user(u"/nonexistent/KrPluginResources.so");
    EXPECT_EQ(user.Library(), nullptr);
    EXPECT_NE(user.LoadError(), 0u);
    // The rule must stand before Caption is called, because that call itself raises the warning
    // box.
    AnswerBoxes(IDOK);
    // The first text it would have given tells it, naming the library and why.
    EXPECT_EQ(user.Caption(), u"Orvanta Encryption");
    ASSERT_EQ(boxes_.size(), 1u);
    const std::u16string told = boxes_[0].Control(MESSAGEBOX_TEXT_ID)->text;
    // Only the part up to the bracket is compared, since the reason that follows it is not fixed
    // by the test.
    EXPECT_NE(told.find(u"cannot be loaded from /nonexistent/KrPluginResources.so ("), std::u16string::npos)
        << platform::U8(told);
    EXPECT_EQ(boxes_[0].Control(MESSAGEBOX_ICON_ID)->icon, u"warning");
    EXPECT_EQ(boxes_[0].caption, u"Orvanta Encryption");
    EXPECT_EQ(user.IdentityDisplayText(u"a@d.example", u"d.example"), u"a@d.example in security district d.example");
    EXPECT_EQ(user.IdentityDisplayText(u"a@d.example", u""), u"a@d.example");
    EXPECT_EQ(user.DecryptionFailedText(), u"Decryption failed.");
    EXPECT_EQ(user.AttachmentInsecureText(), u"This attachment is not protected.");
    // The server's own dialogs use the same template and control ids as the library's, so the same
    // script works on both.
    driver_->Queue(Match::Template(15003), [](const WindowView& view) {
        ScriptedDriver::Pick(16001, 1)(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    int index = 5;
    EXPECT_TRUE(user.PickIdentityIndex({u"x", u"y"}, index));
    EXPECT_EQ(index, 1);
    driver_->Queue(Match::Template(15015),
                   ScriptedDriver::Steps({ScriptedDriver::Type(16009, u"pa55"), ScriptedDriver::PressButton(IDOK)}));
    EXPECT_EQ(user.PickPassword(u""), u"pa55");
    user.NotifyNoPolicy();
    user.NotifyExistingUserIdentity();
    // One warning plus the two notifications just made. The texts and dialogs used in between
    // added no second warning.
    ASSERT_EQ(boxes_.size(), 3u) << "told once";
    // rfind with position 0 can match only at the start, which makes this a "begins with" check
    // that leaves the rest of the text open.
    EXPECT_EQ(boxes_[1].Control(MESSAGEBOX_TEXT_ID)->text.rfind(u"No client policy is available.", 0), 0u);
    EXPECT_EQ(boxes_[2].Control(MESSAGEBOX_TEXT_ID)->text, u"You have already enrolled that e-mail address.");
    EXPECT_TRUE(driver_->Unanswered().empty());
}

// No path asks for the server's own texts: nothing to tell.
TEST_F(InteractiveUserTest, NoLibraryPathGivesTheServersOwnTextsUntold)
{
    KrUserImpl user(u"");
    EXPECT_EQ(user.DecryptionFailedText(), u"Decryption failed.");
    EXPECT_EQ(user.Caption(), u"Orvanta Encryption");
    EXPECT_TRUE(driver_->Transcript().empty());
}

// The library the suite installs beside the server: every text with its inserts, and both dialogs
// with their controls.
TEST_F(InteractiveUserTest, TheInstalledLibraryHoldsEveryTextAndBothDialogs)
{
    std::u16string path;
    platform::Utf8ToUtf16((fs::read_symlink("/proc/self/exe").parent_path() / "KrPluginResources.so").string(), path);
    KrUserImpl user(path);
    ASSERT_NE(user.Library(), nullptr);
    const std::shared_ptr<const platform::ResourceTable> table = platform::ResourcesOf(user.Library());
    ASSERT_TRUE(table);
    // The list includes 15042, which the fixture library lacks. LoadStringW returns 0 for a
    // missing string, and the id is printed to tell which one failed.
    for (UINT id : {15004u, 15006u, 15007u, 15008u, 15011u, 15012u, 15014u, 15025u, 15029u, 15032u, 15033u, 15034u,
                    15035u, 15036u, 15041u, 15042u}) {
        WCHAR text[1024] = {};
        EXPECT_GT(LoadStringW(user.Library(), id, text, 1024), 0) << id;
    }
    EXPECT_EQ(user.IdentityDisplayText(u"bob@x.example", u"x.example"),
              u"bob@x.example in security district x.example");
    EXPECT_EQ(user.NotAuthorizedText(u"bob", u"x.example"),
              u"bob may not read this message in security district x.example.");
    // Checks that no insert was left unfilled without tying the test to the exact wording.
    EXPECT_EQ(user.UnverifiableMessageText(u"ann").find(u"%"), std::u16string::npos);
    EXPECT_EQ(user.DecryptionFailedText(), u"Decryption failed.");
    // Each pair is a dialog and the control that takes its input. That control, OK and Cancel must
    // all be in the layout, because the object and the scripts address them by id.
    for (auto [dialog, control] : {std::pair{15003, 16001}, std::pair{15015, 16009}}) {
        HRSRC found = FindResourceW(user.Library(), MAKEINTRESOURCEW(dialog), RT_DIALOG);
        ASSERT_NE(found, nullptr) << dialog;
        const auto* layout =
            static_cast<const platform::DialogTemplate*>(LockResource(LoadResource(user.Library(), found)));
        ASSERT_NE(layout, nullptr);
        std::vector<int> ids;
        for (const platform::DialogItem& item : layout->items) ids.push_back(item.id);
        for (int id : {control, IDOK, IDCANCEL}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << dialog;
    }
}

}  // namespace
