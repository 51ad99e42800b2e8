// The default prompt object driven headless: every IPluginUser prompt on every kind of track with
// the scripted driver pressing each button, the password, identity and safe-list dialogs, the
// flag-secure setting, the window property, and one prompt answered on a console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "baselib/KrBase.h"
#include "mailcom/KrCOM2Lib.h"
#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"
#include "user/CDefaultPluginUser.h"
#include "user/CIDListCom.h"
#include "user/DefaultPluginUserDialogs.h"
#include "user/IdListStore.h"
#include "user/UserResources.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;
using namespace krcom2;

// How each prompt is asked, with the caller's preset answer going in and the answer coming out.
using Ask = std::function<HRESULT(IPluginUser*, KrmEncryptionTrack, LONG*)>;
// Adapts a prompt whose out parameter is its own enum type E to the common Ask signature on LONG,
// so that prompts with different answer enums fit one table. The expression f is called with the
// typed copy of the answer.
template <class E, class F>
Ask Call(F f)
{
    return [f](IPluginUser* u, KrmEncryptionTrack t, LONG* answer) {
        // The caller's value goes in as the preset, so the tests can tell an answer that was
        // written from one left alone.
        E choice = static_cast<E>(*answer);
        // Copied back whatever hr says, so the caller sees the answer even of a call that failed.
        HRESULT hr = f(u, t, &choice);
        *answer = choice;
        return hr;
    };
}
// Wraps one method call in a lambda for Call. The expression must use the names u, t and c for the
// object, the track and the answer; t is voided because some prompts, such as the decrypt ones,
// take no track.
#define ASK(E, expr)                                         \
    Call<E>([](IPluginUser* u, KrmEncryptionTrack t, E* c) { \
        (void)t;                                             \
        return expr;                                         \
    })

// When a prompt opens its dialog: on all tracks, on none, on the secure kinds of track, on the
// insecure track, or wherever the track leaves it a text to show. ShownOn turns these into yes or
// no for a given track.
enum Show { kAlways, kNever, kSecure, kInsecure, kTrackText };
// Fills onSecond in rows without a second button. Such a row has second == 0, so that ending is
// not run and the value is not compared.
constexpr int kNone = 0;

// One row of the expectation table. text, first and second are ids for ServerText, with second ==
// 0 meaning that the second button is hidden. The last five numbers are answers: initial when no
// dialog opens, then one for each button, and onOther when the dialog ends without a scripted
// button press.
struct Case {
    const char* name;
    Ask ask;
    Show show;
    unsigned text;
    unsigned first, second;
    int defaultId;
    const char16_t* icon;
    int initial, onFirst, onSecond, onCancel, onOther;
};

// From the method table of the prompt object: what each prompt shows and how each ending answers.
std::vector<Case> Cases()
{
    using CC = KrmContinueCancelChoice;
    using CIC = KrmContinueInsecureCancelChoice;
    using IC = KrmInsecureCancelChoice;
    // The helper lambdas below capture these by reference. That holds because they run while
    // Cases() is still on the stack; the rows they return keep copies of the values.
    const int A1 = IDC_ACTION1, A2 = IDC_ACTION2, CANCEL = IDCANCEL;
    auto noReencrypt = [&](const char* name, Ask ask, unsigned text) {
        // The shape shared by the prompts about attachments that cannot be encrypted again: one
        // action, which is the default, and a dialog on the secure kinds of track. Continue gives
        // 1, Cancel 2, and no dialog or another ending 0.
        return Case{name, std::move(ask), kSecure, text, 108, 0, A1, u"warning", 0, 1, kNone, 2, 0};
    };
    // The shape shared by the prompts where encryption is impossible: Cancel is the default, so
    // Enter does not send insecurely. The icon can be overridden, as the SenderNoCertNoAuth row
    // does with information.
    auto noEncrypt = [&](const char* name, Ask ask, unsigned text, const char16_t* icon = u"error") {
        return Case{name, std::move(ask), kTrackText, text, 143, 0, CANCEL, icon, 0, 1, kNone, 2, 0};
    };
    // Read a row from its numbers: FormatRTF ends 0, 2, 1, 3, 0, so it answers 2 on the first
    // button, 1 on the second, 3 on Cancel and 0 otherwise. The kNever rows hold a real answer in
    // initial: RulesMatch gives 1 and Reencrypt 2 without a dialog. In the kAlways rows initial is
    // not read, and onOther equals the Cancel answer, 2.
    return {
        {"FlagSecure", ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(t, c)), kTrackText, 174, 108, 0, A1,
         u"warning", 0, 1, kNone, 2, 0},
        {"BCCSupport", ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(t, c)), kTrackText, 104,
         108, 0, CANCEL, u"warning", 0, 1, kNone, 2, 0},
        {"FormatRTF", ASK(CIC, u->EncryptMsg_PickContinueInsecureCancelChoice_ForFormatRTFConvertToText(t, c)),
         kTrackText, 109, 143, 103, A2, u"warning", 0, 2, 1, 3, 0},
        {"Unencryptable", ASK(CIC, u->EncryptMsg_PickContinueInsecureCancelChoice_ForAttachmentUnencryptable(t, c)),
         kTrackText, 112, 143, 103, A2, u"warning", 0, 2, 1, 3, 0},
        {"Conversation", ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForConversationMatch(t, c)), kInsecure, 115,
         103, 0, A1, u"warning", 1, 1, kNone, 2, 1},
        {"RulesMatch", ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(t, c)), kNever, 0, 0, 0, 0, u"", 1,
         0, 0, 0, 0},
        {"Reencrypt",
         ASK(KrmContinueReencryptCancelChoice,
             u->EncryptMsg_PickContinueReencryptCancelChoice_ForAttachmentEncrypted(t, nullptr, c)),
         kNever, 0, 0, 0, 0, u"", 2, 0, 0, 0, 0},
        {"Decrypt",
         ASK(KrmContinueDecryptCancelChoice,
             u->EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(t, nullptr, c)),
         kNever, 0, 0, 0, 0, u"", 1, 0, 0, 0, 0},
        noReencrypt("NoReencryptGeneric",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptGeneric(
                                t, nullptr, nullptr, nullptr, c)),
                    118),
        noReencrypt("NoParamsGeneric",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsGeneric(
                                t, nullptr, nullptr, nullptr, c)),
                    119),
        noReencrypt("NoParamsNoNetwork",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoNetwork(
                                t, nullptr, nullptr, nullptr, c)),
                    120),
        noReencrypt("NoParamsNoServer",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoParamsNoServer(
                                t, nullptr, nullptr, nullptr, nullptr, c)),
                    121),
        noReencrypt("NoCertGeneric",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertGeneric(
                                t, nullptr, nullptr, nullptr, c)),
                    122),
        noReencrypt("NoCertNoNetwork",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoNetwork(
                                t, nullptr, nullptr, nullptr, c)),
                    123),
        noReencrypt("NoCertNoServer",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoServer(
                                t, nullptr, nullptr, nullptr, nullptr, c)),
                    124),
        {"NoCertAsyncAuth",
         ASK(KrmContinueEnrollCancelChoice,
             u->EncryptMsg_PickContinueEnrollCancelChoice_ForAttachmentEncryptedNoReencryptNoCertAsyncAuth(
                 t, nullptr, nullptr, nullptr, nullptr, c)),
         kSecure, 125, 106, 108, A1, u"warning", 0, 2, 1, 3, 0},
        noReencrypt("NoCertNoAuth",
                    ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoReencryptNoCertNoAuth(
                                t, nullptr, nullptr, nullptr, c)),
                    126),
        {"NoDecryptGeneric",
         ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForAttachmentEncryptedNoDecryptGeneric(t, nullptr, nullptr,
                                                                                               nullptr, c)),
         kInsecure, 152, 108, 0, A1, u"warning", 0, 1, kNone, 2, 0},
        {"AsyncAuthReEncrypt",
         ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentReEncrypt(nullptr, nullptr,
                                                                                                  nullptr, c)),
         kAlways, 176, 108, 0, A1, u"information", 0, 1, kNone, 2, 2},
        {"AsyncAuthDecrypt",
         ASK(CC, u->EncryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuthForAttachmentDecrypt(nullptr, nullptr,
                                                                                                nullptr, c)),
         kAlways, 178, 108, 0, A1, u"information", 0, 1, kNone, 2, 2},
        noEncrypt("NoEncryptGeneric", ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(t, c)), 128),
        noEncrypt("RecipientNoSMTP",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoSMTP(t, nullptr, c)), 130),
        noEncrypt(
            "VersionUnsupported",
            ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientVersionUnsupported(t, nullptr, c)),
            110),
        noEncrypt("RecipientNoParamsGeneric",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsGeneric(t, nullptr,
                                                                                                      nullptr, c)),
                  131),
        noEncrypt("RecipientNoParamsNoNetwork",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoNetwork(t, nullptr,
                                                                                                        nullptr, c)),
                  132),
        noEncrypt("RecipientNoParamsNoServer",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptRecipientNoParamsNoServer(
                              t, nullptr, nullptr, nullptr, c)),
                  133),
        noEncrypt("SenderNoSMTP",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoSMTP(t, nullptr, c)), 134),
        noEncrypt(
            "SenderNoParamsGeneric",
            ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsGeneric(t, nullptr, nullptr, c)),
            135),
        noEncrypt(
            "SenderNoParamsNoNetwork",
            ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoNetwork(t, nullptr, nullptr, c)),
            136),
        noEncrypt("SenderNoParamsNoServer",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoParamsNoServer(t, nullptr, nullptr,
                                                                                                    nullptr, c)),
                  137),
        noEncrypt("SenderNoCertGeneric",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertGeneric(t, nullptr, nullptr,
                                                                                                 nullptr, c)),
                  138),
        noEncrypt("SenderNoCertNoNetwork",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoNetwork(t, nullptr, nullptr,
                                                                                                   nullptr, c)),
                  139),
        noEncrypt("SenderNoCertNoServer",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoServer(t, nullptr, nullptr,
                                                                                                  nullptr, nullptr, c)),
                  140),
        {"SenderNoCertAsyncAuth",
         ASK(CIC, u->EncryptMsg_PickContinueInsecureCancelChoice_ForNoEncryptSenderNoCertAsyncAuth(
                      t, nullptr, nullptr, nullptr, nullptr, c)),
         kTrackText, 141, 143, 108, A2, u"information", 0, 2, 1, 3, 0},
        noEncrypt("SenderNoCertNoAuth",
                  ASK(IC, u->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptSenderNoCertNoAuth(t, nullptr, nullptr,
                                                                                                nullptr, c)),
                  142, u"information"),
        {"NeedKeyNoServer",
         ASK(CC, u->DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(nullptr, nullptr, nullptr, c)), kAlways, 165,
         166, 0, A1, u"error", 0, 1, kNone, 2, 2},
        {"NeedKeyAsyncAuth",
         ASK(CC, u->DecryptMsg_PickContinueCancelChoice_ForNeedKeyAsyncAuth(nullptr, nullptr, nullptr, c)), kAlways,
         171, 108, 0, A1, u"information", 0, 1, kNone, 2, 2},
    };
}

// The tracks each row is run on. Cancelled counts as neither secure nor insecure in the helpers
// below, so of the prompts that take the track into account none opens a dialog on it.
const KrmEncryptionTrack kTracks[] = {krmEncryptionTrackSecure, krmEncryptionTrackRules, krmEncryptionTrackConversation,
                                      krmEncryptionTrackInsecure, krmEncryptionTrackCancelled};

// Rules and conversation are reasons to send securely, so they count as secure here. ExpectedText
// and ShownOn both rest on this grouping.
bool Secure(KrmEncryptionTrack t)
{
    return t == krmEncryptionTrackSecure || t == krmEncryptionTrackRules || t == krmEncryptionTrackConversation;
}

// Works out the summary text a dialog must show. An empty result means that a kTrackText prompt
// stays silent on this track, which is how ShownOn uses it.
std::u16string ExpectedText(const Case& c, KrmEncryptionTrack track)
{
    std::u16string text = ServerText(c.text);
    if (c.show != kTrackText) return text;
    // Tested ahead of Secure(), which is also true for the rules track and would return the text
    // without the administrator's sentence.
    if (track == krmEncryptionTrackRules) {
        // The text becomes the rest of a sentence, so its first letter drops to lower case: "This
        // message..." follows "However, " as "this message...". This needs a text that is not
        // empty.
        text[0] = static_cast<char16_t>(std::tolower(text[0]));
        return u"Your administrator has requested that this message be sent securely.  However, " + text;
    }
    // Insecure and cancelled tracks get the empty string, the sign for no dialog.
    return Secure(track) ? text : std::u16string();
}

// Decides which half of the big test a row and track go through: the silent check or the run
// through all endings.
bool ShownOn(const Case& c, KrmEncryptionTrack track)
{
    switch (c.show) {
        case kAlways:
            return true;
        case kNever:
            return false;
        case kSecure:
            return Secure(track);
        case kInsecure:
            return track == krmEncryptionTrackInsecure;
        case kTrackText:
            // Asks ExpectedText instead of repeating the track rule, so the two helpers cannot
            // disagree on when a text exists.
            return !ExpectedText(c, track).empty();
    }
    // Reached by no enumerator of Show; it gives the function a result on the path after the
    // switch.
    return false;
}

// Gives each test a prompt object created through COM, with a scripted driver in place of a
// person. Tests queue their handlers on driver_ before making the call that opens the dialog,
// because that call does not return until the dialog has ended.
class DefaultPluginUserTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // COM has to be running before CoCreateInstance below, and TearDown pairs this with
        // CoUninitialize.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        driver_ = std::make_shared<ScriptedDriver>();
        platform::ui::SetDriver(driver_);
        // Both overrides are held in members so that they last for the whole test and not just for
        // SetUp. They are put in place before the object is created by its CLSID.
        served_ =
            std::make_unique<platform::com::testing::ScopedClassOverride<CDefaultPluginUser>>(CLSID_DefaultPluginUser);
        lists_ = std::make_unique<platform::com::testing::ScopedClassOverride<CIDListCom>>(CLSID_IDListCom);
        ASSERT_EQ(CoCreateInstance(CLSID_DefaultPluginUser, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object_)),
                  S_OK);
        Bstr caption(u"Host Caption");
        // A caption the tests can recognise: finding it on a dialog or box shows that the object's
        // own setting was used and not a built-in title.
        ASSERT_EQ(object_->put_Caption(caption.Get()), S_OK);
        // Both interfaces come from the one object, so a setting made through one of them holds
        // for prompts asked through the other.
        ASSERT_EQ(object_.As(&user_), S_OK);
        ASSERT_EQ(object_.As(&safeList_), S_OK);
    }
    void TearDown() override
    {
        // The interface pointers go first, while the class overrides and COM are still up.
        // Releasing them after CoUninitialize would run the object's clean-up without COM.
        safeList_ = nullptr;
        user_ = nullptr;
        object_ = nullptr;
        lists_.reset();
        served_.reset();
        platform::ui::SetDriver(nullptr);
        // Undoes the journal mode that the manager program test sets. Done here, it also happens
        // when that test stops early at a failed ASSERT.
        platform::ClearLaunchJournalModeSetting();
        CoUninitialize();
        PlatformRootTest::TearDown();
    }
    // Counts the windows shown so far. The transcript grows through the whole test, so tests take
    // the count before a call and compare it afterwards to prove that no dialog opened.
    std::size_t Shown() const
    {
        std::size_t n = 0;
        // rfind with position 0 can match at the start of the line only, so this is a prefix test.
        for (const auto& line : driver_->Transcript())
            if (line.rfind("shown", 0) == 0) ++n;
        return n;
    }

    // Shared with the platform, which uses it to answer dialogs, while the tests keep this handle
    // to queue handlers and read the transcript.
    std::shared_ptr<ScriptedDriver> driver_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<CDefaultPluginUser>> served_;
    std::unique_ptr<platform::com::testing::ScopedClassOverride<CIDListCom>> lists_;
    ComPtr<IDefaultPluginUser> object_;
    ComPtr<IPluginUser> user_;
    ComPtr<ISafeListUI> safeList_;
};

// Crosses the whole table with all five tracks and the endings each row can have. The box that
// stops the flag-secure question is left unchecked throughout, so that prompt keeps appearing from
// one run to the next.
TEST_F(DefaultPluginUserTest, EveryPromptOnEveryTrackForEveryEnding)
{
    for (const Case& c : Cases()) {
        for (KrmEncryptionTrack track : kTracks) {
            SCOPED_TRACE(std::string(c.name) + " on track " + std::to_string(track));
            // No handler is queued on this path. The answer must be the row's initial value and
            // the count of windows must not move.
            if (!ShownOn(c, track)) {
                std::size_t before = Shown();
                // 77 is no answer in the table, whose values run from 0 to 3, so a match proves
                // that the method wrote its out parameter.
                LONG answer = 77;
                EXPECT_EQ(c.ask(user_.Get(), track, &answer), S_OK);
                EXPECT_EQ(answer, c.initial);
                EXPECT_EQ(Shown(), before);
                continue;
            }
            // Ending 0 stands for a dialog that goes away without a scripted button. Its answer
            // differs by row: 0 for FormatRTF, 1 for Conversation, 2 for NeedKeyNoServer.
            std::vector<std::pair<int, int>> endings = {
                {IDC_ACTION1, c.onFirst}, {IDCANCEL, c.onCancel}, {0, c.onOther}};
            // Rows without a second text have that button hidden, so pressing it is no possible
            // ending.
            if (c.second) endings.push_back({IDC_ACTION2, c.onSecond});
            for (auto [button, expected] : endings) {
                WindowView seen;
                // For ending 0 nothing is queued, and the driver meets the dialog without a
                // handler.
                if (button) {
                    // The button is copied into the handler under its own name, while seen is
                    // taken by reference. seen outlives the handler because the dialog opens and
                    // ends inside the ask() call below.
                    driver_->Queue(Match::Template(IDD_PROMPT), [&seen, button = button](const WindowView& view) {
                        // The copy must come before the button press, which ends the dialog; the
                        // checks below then read the copy and not a window that is gone.
                        seen = view;
                        ScriptedDriver::PressButton(button)(view);
                    });
                }
                LONG answer = 77;
                EXPECT_EQ(c.ask(user_.Get(), track, &answer), S_OK);
                EXPECT_EQ(answer, expected) << "ending " << button;
                // Without a handler there was no snapshot, so the control checks would read an
                // empty view.
                if (!button) continue;
                EXPECT_EQ(seen.caption, u"Host Caption");
                // Stops the test here if the summary is missing, because the next line
                // dereferences it.
                ASSERT_NE(seen.Control(IDC_SUMMARY), nullptr);
                EXPECT_EQ(seen.Control(IDC_SUMMARY)->text, ExpectedText(c, track));
                EXPECT_EQ(seen.Control(IDC_ACTION1)->text, ServerText(c.first));
                // The second button stays part of the dialog even when unused, so the check is on
                // its visibility and not on its presence.
                EXPECT_EQ(seen.Control(IDC_ACTION2)->visible, c.second != 0);
                if (c.second) {
                    EXPECT_EQ(seen.Control(IDC_ACTION2)->text, ServerText(c.second));
                }
                EXPECT_EQ(seen.defaultId, c.defaultId);
                EXPECT_EQ(seen.Control(IDC_ICON)->icon, c.icon);
                EXPECT_FALSE(seen.Control(IDC_MORE)->visible);
                // The box to stop asking belongs to the flag-secure prompt alone; in the other
                // rows it must stay hidden.
                EXPECT_EQ(seen.Control(IDC_DONT_ASK)->visible, std::string(c.name) == "FlagSecure");
            }
        }
    }
    // Without a place for the answer the prompt is refused. The rules-match prompt below accepts
    // the same null, in keeping with its row, which opens no dialog.
    EXPECT_EQ(user_->EncryptMsg_PickContinueCancelChoice_ForBCCRecipientBCCSupport(krmEncryptionTrackSecure, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(user_->EncryptMsg_PickContinueCancelChoice_ForRulesMatch(krmEncryptionTrackSecure, nullptr), S_OK);
}

// Drives the dialog class directly, without the prompt object, to reach settings that the table's
// prompts do not use, such as a second action made of a single space.
TEST_F(DefaultPluginUserTest, ABlankSecondActionHidesItsButtonAndEnterPressesTheDefault)
{
    // Runs a prompt dialog whose Enter key is pressed; the ending and what was shown.
    auto run = [this](int templateId, std::u16string second, int defaultButton, WindowView& seen) {
        driver_->Queue(Match::Template(templateId), [&seen](const WindowView& view) {
            seen = view;
            // Enter goes to the dialog and not to a button, so the ending shows which button the
            // dialog treats as its default.
            platform::ui::PressKey(view.hwnd, VK_RETURN);
        });
        CDefaultPluginUserDlg dialog(templateId);
        dialog.SetFirstAction(u"One");
        dialog.SetSecondAction(std::move(second));
        // Counts the actions and is not a control id: 1 ends with IDC_ACTION1 and 2 with
        // IDC_ACTION2 in the checks below.
        dialog.SetDefaultButton(defaultButton);
        return dialog.DoModal(nullptr);
    };
    WindowView seen;
    // A single space counts as no text, so the second button is hidden just as if it had none.
    EXPECT_EQ(run(IDD_PROMPT, u" ", 1, seen), IDC_ACTION1);
    EXPECT_FALSE(seen.Control(IDC_ACTION2)->visible);
    // This test sets no icon, and the icon control is then hidden instead of showing an empty
    // frame.
    EXPECT_FALSE(seen.Control(IDC_ICON)->visible);

    // The wide template obeys the same settings as the normal one.
    EXPECT_EQ(run(IDD_PROMPT_WIDE, u"Two", 2, seen), IDC_ACTION2);
    EXPECT_TRUE(seen.Control(IDC_ACTION2)->visible);
    // The default mark must sit on one button only; the two checks below make sure that neither
    // the first action nor Cancel carries it as well.
    EXPECT_EQ(seen.Control(IDC_ACTION2)->kind, "default button");
    EXPECT_EQ(seen.Control(IDC_ACTION1)->kind, "button");
    EXPECT_EQ(seen.Control(IDCANCEL)->kind, "button");
}

// Compares against the full wording. The table test builds its expectation from the server's
// texts, so it would not notice a change in the wording of the text itself.
TEST_F(DefaultPluginUserTest, TheRulesTrackContinuesTheAdministratorsSentence)
{
    WindowView seen;
    driver_->Queue(Match::Template(IDD_PROMPT), [&](const WindowView& view) {
        seen = view;
        ScriptedDriver::PressButton(IDCANCEL)(view);
    });
    KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
    user_->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(krmEncryptionTrackRules, &choice);
    EXPECT_EQ(seen.Control(IDC_SUMMARY)->text,
              u"Your administrator has requested that this message be sent securely.  However, this message will "
              u"only be sent securely for external recipients. Internal recipients will receive an insecure message. "
              u"Are you sure you want to continue?");
    EXPECT_EQ(choice, krmContinueCancelChoiceCancel);
}

// Follows the stored setting through three dialogs. It is written when the box is checked at the
// moment of Continue, and neither clicks on the box nor a Cancel store anything.
TEST_F(DefaultPluginUserTest, TheFlagSecureQuestionStopsForGoodOnceTheBoxWasChecked)
{
    // Checked and unchecked again: nothing is kept.
    driver_->Queue(Match::Template(IDD_PROMPT), ScriptedDriver::Steps({ScriptedDriver::Check(IDC_DONT_ASK, true),
                                                                       ScriptedDriver::Check(IDC_DONT_ASK, false),
                                                                       ScriptedDriver::PressButton(IDC_ACTION1)}));
    KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
    user_->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(krmEncryptionTrackSecure, &choice);
    EXPECT_EQ(choice, krmContinueCancelChoiceContinue);
    // The last argument is the value for a missing entry, so 0 here covers both no entry and a
    // stored 0.
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSecureSupportWarningCheck", 0), 0u);
    // Checked with Cancel: nothing written either.
    driver_->Queue(Match::Template(IDD_PROMPT), ScriptedDriver::Steps({ScriptedDriver::Check(IDC_DONT_ASK, true),
                                                                       ScriptedDriver::PressButton(IDCANCEL)}));
    user_->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(krmEncryptionTrackSecure, &choice);
    EXPECT_EQ(choice, krmContinueCancelChoiceCancel);
    // The box was checked in that dialog, yet Cancel leaves the entry as it was; a person who
    // backs out is asked again next time.
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSecureSupportWarningCheck", 0), 0u);
    // Checked with Continue: never asked again, whatever the track.
    driver_->Queue(Match::Template(IDD_PROMPT), ScriptedDriver::Steps({ScriptedDriver::Check(IDC_DONT_ASK, true),
                                                                       ScriptedDriver::PressButton(IDC_ACTION1)}));
    user_->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(krmEncryptionTrackSecure, &choice);
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSecureSupportWarningCheck", 0), 1u);
    // From here on no handler is queued. The unchanged count proves that the stored setting
    // answers alone.
    std::size_t before = Shown();
    for (KrmEncryptionTrack track : kTracks) {
        // Reset on each pass, or the Continue from the previous track would hide a call that wrote
        // nothing.
        choice = krmContinueCancelChoiceInvalid;
        EXPECT_EQ(user_->EncryptMsg_PickContinueCancelChoice_ForFlagSecure(track, &choice), S_OK);
        // This holds on the insecure and cancelled tracks too, where the table expects 0 while
        // nothing is stored. The setting therefore has to be looked at before the track.
        EXPECT_EQ(choice, krmContinueCancelChoiceContinue);
    }
    EXPECT_EQ(Shown(), before);
}

// Compares two dialogs of the same template, one with the rearranged buttons and one plain. The
// rectangles are in screen coordinates, so both dialogs must open at the same position for the
// comparison to mean anything.
TEST_F(DefaultPluginUserTest, BackToMessageStandsWhereTheFirstActionStood)
{
    RECT cancel{}, first{}, plainCancel{}, plainFirst{};
    // Returns a handler that writes through the two pointers, so the rectangles must outlive the
    // dialog; here they are locals of the test.
    auto measure = [](RECT* c, RECT* f) {
        return [c, f](const WindowView& view) {
            // Measured before the press, because the buttons are gone once the dialog has ended.
            GetWindowRect(GetDlgItem(view.hwnd, IDCANCEL), c);
            GetWindowRect(GetDlgItem(view.hwnd, IDC_ACTION1), f);
            ScriptedDriver::PressButton(IDCANCEL)(view);
        };
    };
    WindowView seen;
    driver_->Queue(Match::Template(IDD_PROMPT), [&](const WindowView& view) {
        seen = view;
        measure(&cancel, &first)(view);
    });
    KrmInsecureCancelChoice choice = krmInsecureCancelChoiceInvalid;
    // This prompt is not in the table of Cases(), so its answer, button text and default are
    // checked here.
    user_->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptBCCRecipient(krmEncryptionTrackSecure, &choice);
    EXPECT_EQ(choice, krmInsecureCancelChoiceCancel);
    EXPECT_EQ(seen.Control(IDCANCEL)->text, u"<< Back To Message");
    EXPECT_EQ(seen.defaultId, IDCANCEL);
    // The plain layout, measured as the yardstick for the three checks below.
    driver_->Queue(Match::Template(IDD_PROMPT), measure(&plainCancel, &plainFirst));
    user_->EncryptMsg_PickInsecureCancelChoice_ForNoEncryptGeneric(krmEncryptionTrackSecure, &choice);
    EXPECT_EQ(cancel.left, plainFirst.left);
    // The longer label needs room: with a plain Cancel 75 wide, this one has to be 99 wide.
    EXPECT_EQ(cancel.right - cancel.left, plainCancel.right - plainCancel.left + 24);
    // Cancel has taken its place, so the first action has to move right; otherwise the two buttons
    // would overlap.
    EXPECT_GT(first.left, plainFirst.left);
}

// The prompt tells a first attempt from a retry by the previous password it is given: null means
// first, anything else in this test means that the last one was wrong.
TEST_F(DefaultPluginUserTest, PasswordDialogOkWaitsForTextAndTheInvalidLineShowsOnARetry)
{
    std::vector<WindowView> seen;
    driver_->Queue(Match::Template(IDD_ENTER_PASSWORD), [&](const WindowView& view) {
        // Taken twice in the same dialog: once with the field empty and once after typing, to see
        // OK change from disabled to enabled.
        seen.push_back(view);
        ScriptedDriver::Type(IDC_PASSWORD, u"s3cret")(view);
        seen.push_back(platform::ui::Snapshot(view.hwnd));
        ScriptedDriver::PressButton(IDOK)(view);
    });
    BSTR password = nullptr;
    // Null as the previous password makes this a first attempt, so the line above the field
    // explains which password is wanted.
    EXPECT_EQ(user_->Enroll_PickPassword_ForNeedPassword(nullptr, &password), S_OK);
    EXPECT_EQ(platform::com::BstrView(password), u"s3cret");
    // The string belongs to the caller once the call returns, so each successful prompt in this
    // test is followed by a free.
    SysFreeString(password);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].Control(IDOK)->enabled);
    // Until an attempt failed, the line above the field says whose password is asked for.
    EXPECT_TRUE(seen[0].Control(IDC_INVALID_PASSWORD)->visible);
    // The same control carries both messages: the explanation here and the invalid password text
    // in the retry below.
    EXPECT_EQ(seen[0].Control(IDC_INVALID_PASSWORD)->text,
              u"The password of the key store on this computer (not the one you sign in with at the key server).");
    EXPECT_EQ(seen[0].Control(IDC_PASSWORD_LABEL)->text, u"Enter Password:");
    EXPECT_TRUE(seen[1].Control(IDOK)->enabled);
    EXPECT_EQ(seen[0].caption, u"Host Caption");

    seen.clear();
    driver_->Queue(Match::Template(IDD_ENTER_PASSWORD), [&](const WindowView& view) {
        seen.push_back(view);
        ScriptedDriver::Type(IDC_PASSWORD, u"typed")(view);
        ScriptedDriver::PressButton(IDCANCEL)(view);
    });
    Bstr previous(u"wrong");
    // Text was typed before Cancel, so this also shows that a cancelled dialog does not hand out
    // what was entered.
    EXPECT_EQ(user_->DecryptMsg_PickPassword_ForNeedPassword(previous.Get(), &password), S_OK);
    // Cancel yields an empty string and not null. SysStringLen gives 0 for both, so the length
    // check below could not tell them apart.
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(SysStringLen(password), 0u);
    SysFreeString(password);
    EXPECT_TRUE(seen.at(0).Control(IDC_INVALID_PASSWORD)->visible);
    EXPECT_EQ(seen.at(0).Control(IDC_INVALID_PASSWORD)->text, u"Invalid password. Please try again.");

    // Not on a track that encrypts nothing.
    std::size_t before = Shown();
    EXPECT_EQ(user_->EncryptMsg_PickPassword_ForNeedPassword(krmEncryptionTrackCancelled, nullptr, &password), S_OK);
    EXPECT_EQ(SysStringLen(password), 0u);
    SysFreeString(password);
    EXPECT_EQ(Shown(), before);
    // A null previous password is fine, but a null place for the answer is refused.
    EXPECT_EQ(user_->Enroll_PickPassword_ForNeedPassword(nullptr, nullptr), E_INVALIDARG);
}

// The typed password leaves the dialog with the first taker; the dialog keeps no copy.
TEST_F(DefaultPluginUserTest, ThePasswordDialogKeepsNoCopyOnceTaken)
{
    driver_->Queue(
        Match::Template(IDD_ENTER_PASSWORD),
        ScriptedDriver::Steps({ScriptedDriver::Type(IDC_PASSWORD, u"pw"), ScriptedDriver::PressButton(IDOK)}));
    CEnterPasswordDlg dialog;
    ASSERT_EQ(dialog.DoModal(nullptr), IDOK);
    // The first take moves the text out, and the second finds an empty string.
    EXPECT_EQ(dialog.TakePassword(), u"pw");
    EXPECT_EQ(dialog.TakePassword(), u"");
}

// Builds an array of strings in the form the identity prompts take. The caller owns the result and
// must destroy it. A lower bound other than 0 is there to test how the prompt treats such arrays.
SAFEARRAY* Choices(std::vector<std::u16string> texts, LONG lower = 0)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, lower, static_cast<ULONG>(texts.size()));
    for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
        // Element indexes start at the array's lower bound: with lower 1, the first text goes to
        // index 1 and not 0.
        LONG index = lower + i;
        Bstr text(texts[static_cast<std::size_t>(i)]);
        // SafeArrayPutElement stores its own copy of the string, so text may free its BSTR at the
        // end of each pass.
        SafeArrayPutElement(array, &index, text.Get());
    }
    return array;
}

// The prompt reports a position in the caller's array and uses -1 for no choice, so a caller has
// to check for -1 before indexing.
TEST_F(DefaultPluginUserTest, IdentityDialogAnswersTheChosenIndexElseMinusOne)
{
    // One array serves all calls down to the cancelled track, so it is destroyed after the last of
    // them.
    SAFEARRAY* choices = Choices({u"me@a.example (A)", u"me@b.example (B)"});
    WindowView seen;
    driver_->Queue(Match::Template(IDD_SELECT_IDENTITY), [&](const WindowView& view) {
        seen = view;
        ScriptedDriver::Pick(IDC_IDENTITY_LIST, 1)(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    // Neither a valid position nor -1, so the check below shows that the index was really written.
    LONG index = 77;
    EXPECT_EQ(user_->DecryptMsg_PickIdentityIndex_ForNeedIdentity(choices, &index), S_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(seen.Control(IDC_IDENTITY_LABEL)->text, ServerText(150));
    EXPECT_EQ(seen.Control(IDC_IDENTITY_LIST)->items,
              (std::vector<std::u16string>{u"me@a.example (A)", u"me@b.example (B)"}));
    // The first entry is selected from the start, so OK without a pick would choose position 0.
    EXPECT_EQ(seen.Control(IDC_IDENTITY_LIST)->selected, std::vector<int>{0});

    // A double click chooses as OK does; Cancel answers -1.
    driver_->Queue(Match::Template(IDD_SELECT_IDENTITY), [](const WindowView& view) {
        platform::ui::DoubleClickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 1);
    });
    // The insecure track does open this dialog, unlike most prompts in the table.
    EXPECT_EQ(user_->EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(krmEncryptionTrackInsecure,
                                                                                     nullptr, choices, &index),
              S_OK);
    EXPECT_EQ(index, 1);
    // index still holds 1 from the double click, so the -1 below can come only from this call.
    driver_->Queue(Match::Template(IDD_SELECT_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    EXPECT_EQ(user_->DecryptMsg_PickIdentityIndex_ForNeedIdentity(choices, &index), S_OK);
    EXPECT_EQ(index, -1);
    // Neither secure nor insecure: -1 without a dialog; an empty list: -1 after OK.
    index = 77;
    EXPECT_EQ(user_->EncryptMsg_PickIdentityIndex_ForAttachmentEncryptedNeedIdentity(krmEncryptionTrackCancelled,
                                                                                     nullptr, choices, &index),
              S_OK);
    EXPECT_EQ(index, -1);
    SafeArrayDestroy(choices);
    SAFEARRAY* empty = Choices({});
    // With no entries there is no selection, so even OK has nothing to report and must give -1.
    driver_->Queue(Match::Template(IDD_SELECT_IDENTITY), ScriptedDriver::PressButton(IDOK));
    EXPECT_EQ(user_->DecryptMsg_PickIdentityIndex_ForNeedIdentity(empty, &index), S_OK);
    EXPECT_EQ(index, -1);
    SafeArrayDestroy(empty);
    // An array counted from 1 is refused.
    SAFEARRAY* fromOne = Choices({u"x"}, 1);
    std::size_t before = Shown();
    // Refusal means S_OK with -1 and no dialog, so a caller sees the same answer as for Cancel and
    // gets no error code.
    EXPECT_EQ(user_->DecryptMsg_PickIdentityIndex_ForNeedIdentity(fromOne, &index), S_OK);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(Shown(), before);
    SafeArrayDestroy(fromOne);
}

TEST_F(DefaultPluginUserTest, BoxesStringsWindowAndTheSMimeQuestion)
{
    std::vector<WindowView> boxes;
    // A rule stays in force for all message boxes of this test, whereas a queued handler serves
    // one window. The boxes are kept in the order they appear.
    driver_->Rule(Match::MessageBox(), [&](const WindowView& view) {
        boxes.push_back(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    user_->Startup_Notify_ForNoPolicy();
    user_->Startup_Notify_PolicyResetFailed();
    user_->Enroll_Notify_ForDeterminingDistrict();
    Bstr fraud(u"Changed by someone else.");
    user_->DecryptMsg_Notify_ForSignatureFraudulent(fraud.Get());
    // Four notifications make three boxes. The third box holds the fraud text from the last call,
    // so one of the first three notifications shows nothing.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].Control(MESSAGEBOX_TEXT_ID)->text, ServerText(158));
    EXPECT_EQ(boxes[0].Control(MESSAGEBOX_ICON_ID)->icon, u"error");
    EXPECT_EQ(boxes[1].Control(MESSAGEBOX_ICON_ID)->icon, u"warning");
    EXPECT_EQ(boxes[2].Control(MESSAGEBOX_TEXT_ID)->text, u"Changed by someone else.");
    EXPECT_EQ(boxes[2].caption, u"Host Caption");

    Bstr sender(u"ann@x.example");
    BSTR text = nullptr;
    // Returns a text for the caller to display and opens no window. The sender goes into both
    // sentences, so it appears twice.
    user_->DecryptMsg_PickString_ForNeedDisplayStringForUnverifiableMessage(sender.Get(), &text);
    EXPECT_EQ(platform::com::BstrView(text),
              u"The true author of this message cannot be determined.  The reported author is ann@x.example.\n\n"
              u"Contact ann@x.example if you suspect the contents were changed or written by a third party.");
    SysFreeString(text);

    // Only the low 32 bits of the window are kept; they read back sign-extended.
    EXPECT_EQ(user_->put_ParentHwnd(0x12345678'9ABCDEF0LL), S_OK);
    LONGLONG hwnd = 0;
    EXPECT_EQ(user_->get_ParentHwnd(&hwnd), S_OK);
    // 0x123456789ABCDEF0 keeps its low half, 0x9ABCDEF0. The top bit of that half is set, so it
    // reads back as the negative number 0xFFFFFFFF9ABCDEF0.
    EXPECT_EQ(hwnd, static_cast<LONGLONG>(static_cast<int32_t>(0x9ABCDEF0u)));
    EXPECT_EQ(user_->get_ParentHwnd(nullptr), E_INVALIDARG);
    // Drops the made-up handle before the dialogs further down are opened.
    user_->put_ParentHwnd(0);

    ComPtr<ISMIMESignEncryptUI> smime;
    ASSERT_EQ(object_.As(&smime), S_OK);
    // Preset to Cancel so that the Invalid expected below has to come from the method.
    KrmContinueInsecureCancelChoice choice = krmContinueInsecureCancelChoiceCancel;
    std::size_t before = Shown();
    // Signing in the clear does not encrypt, so there is nothing to ask and the answer stays
    // Invalid.
    EXPECT_EQ(smime->EncryptMsg_Notify_ForSMIMESignEncryptMode(krmEncryptionTrackSecure, krmSMIMESignClear, &choice),
              S_OK);
    EXPECT_EQ(choice, krmContinueInsecureCancelChoiceInvalid);
    EXPECT_EQ(Shown(), before);
    WindowView seen;
    driver_->Queue(Match::Template(IDD_PROMPT_WIDE), [&](const WindowView& view) {
        seen = view;
        ScriptedDriver::PressButton(IDC_ACTION1)(view);
    });
    EXPECT_EQ(smime->EncryptMsg_Notify_ForSMIMESignEncryptMode(krmEncryptionTrackSecure, krmSMIMEEncrypt, &choice),
              S_OK);
    // The single action sends with the other encryption, which counts as Insecure from this
    // program's side, and not as Continue.
    EXPECT_EQ(choice, krmContinueInsecureCancelChoiceInsecure);
    EXPECT_EQ(seen.Control(IDC_ACTION1)->text, u"Send using Outlook Encryption");
    EXPECT_FALSE(seen.Control(IDC_ACTION2)->visible);
    driver_->Queue(Match::Template(IDD_PROMPT_WIDE), ScriptedDriver::PressButton(IDCANCEL));
    smime->EncryptMsg_Notify_ForSMIMESignEncryptMode(krmEncryptionTrackSecure, krmSMIMEEncryptAndSign, &choice);
    EXPECT_EQ(choice, krmContinueInsecureCancelChoiceCancel);
    EXPECT_EQ(smime->EncryptMsg_Notify_ForSMIMESignEncryptMode(krmEncryptionTrackSecure, krmSMIMEEncrypt, nullptr),
              E_INVALIDARG);

    // The caption reads back, also by name; IPluginUser1 is not offered.
    BSTR caption = nullptr;
    EXPECT_EQ(object_->get_Caption(&caption), S_OK);
    EXPECT_EQ(platform::com::BstrView(caption), u"Host Caption");
    SysFreeString(caption);
    VARIANT byName;
    VariantInit(&byName);
    EXPECT_EQ(platform::com::InvokeByName(object_.Get(), u"caption", DISPATCH_PROPERTYGET, {}, &byName), S_OK);
    EXPECT_EQ(platform::com::BstrView(byName.bstrVal), u"Host Caption");
    // The variant owns the string that it received, and clearing it frees that string.
    VariantClear(&byName);
    EXPECT_EQ(object_->get_Caption(nullptr), E_INVALIDARG);
    ComPtr<IPluginUser1> none;
    EXPECT_EQ(object_.As(&none), E_NOINTERFACE);
}

// An outer object that holds the prompt object as its aggregated inner object.
class Outer final : public platform::com::Object<Outer, IDispatch> {
    // Supplies the IDispatch methods from Table(), which has no members here, as the outer object
    // offers nothing of its own.
    PLATFORM_DISPATCH_FROM_TABLE(Outer, Table())

public:
    static const platform::com::DispatchTable<Outer>& Table()
    {
        // Built on the first call and kept for the rest of the program, so the returned reference
        // stays valid.
        static const platform::com::DispatchTable<Outer> t{
            std::initializer_list<platform::com::DispatchMember<Outer>>{}};
        return t;
    }
    // The inner object's own IUnknown, which keeps it alive. It must be cleared while the outer
    // object still exists, since the inner one refers back to it.
    ComPtr<IUnknown> inner;

protected:
    // Offers the inner object's interfaces as the outer object's own. The returned pointer is
    // borrowed: the base class counts the reference for whoever asked. Null means that the
    // interface is not supported, also once inner has been cleared.
    IUnknown* FindInterface(REFIID iid) override
    {
        void* out = nullptr;
        if (inner && SUCCEEDED(inner->QueryInterface(iid, &out))) {
            // Gives back the reference that QueryInterface took, or the count would grow by one
            // for each lookup. For an aggregated interface that count is the outer object's, which
            // the asker keeps alive meanwhile.
            static_cast<IUnknown*>(out)->Release();  // the caller adds its own reference
            return static_cast<IUnknown*>(out);
        }
        return nullptr;
    }
};

TEST_F(DefaultPluginUserTest, AnOuterObjectAggregatesItAndForwardsPrompts)
{
    ComPtr<IDispatch> outerDispatch;
    ASSERT_EQ(Outer::CreateInstance(nullptr, IID_PPV_ARGS(&outerDispatch)), S_OK);
    auto* outer = static_cast<Outer*>(outerDispatch.Get());
    // The outer object is passed as the controlling unknown. COM then allows IID_IUnknown only,
    // since the creator needs the inner object's private IUnknown to control its lifetime.
    ASSERT_EQ(CoCreateInstance(CLSID_DefaultPluginUser, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer->inner)),
              S_OK);
    ComPtr<IPluginUser> user;
    // Asked of the outer object, so the query passes through FindInterface to the inner one.
    ASSERT_EQ(outerDispatch.As(&user), S_OK);
    KrmContinueDecryptCancelChoice choice = krmContinueDecryptCancelChoiceInvalid;
    // This prompt answers without a dialog, so the forwarding is tested with no handler queued.
    EXPECT_EQ(user->EncryptMsg_PickContinueDecryptCancelChoice_ForAttachmentEncrypted(krmEncryptionTrackInsecure,
                                                                                      nullptr, &choice),
              S_OK);
    EXPECT_EQ(choice, krmContinueDecryptCancelChoiceContinue);
    // Asked for anything but IUnknown, the aggregated form is refused.
    ComPtr<IPluginUser> refused;
    EXPECT_EQ(CoCreateInstance(CLSID_DefaultPluginUser, outer, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&refused)),
              CLASS_E_NOAGGREGATION);
    // The borrowed interface goes before the inner object. In the other order user would point
    // into a destroyed object when it is released.
    user = nullptr;
    outer->inner = nullptr;
}

// The rows are children of the list window and not of the dialog, so their ids have to be looked
// up here. The link that shows the whole list, in contrast, sits on the dialog itself.
HWND ListWindow(HWND dialog)
{
    return GetDlgItem(dialog, IDC_ID_LIST);
}

// Posted and not sent, so the handler returns before the link acts and the dialog's own message
// loop does the work. The next queued handler then sees the result.
void Click(HWND link)
{
    PostMessageW(link, WM_LBUTTONDOWN, 0, 0);
}

// Each queued handler makes one click, and the next one for the template sees the dialog after it.
// The order of the queue is therefore the order of the actions, with the message box falling
// between the first and second steps.
TEST_F(DefaultPluginUserTest, SafeListDialogAddsRemovesAndCancelsWithTheRemovedList)
{
    std::optional<std::u16string> text;
    // Puts the first address in the list beforehand, so that adding it from the dialog meets a
    // duplicate.
    ASSERT_EQ(IdListAdd("SafeList", "dup@x.example", text), kIdListOk);
    // The number Send Secure is judged against: it stays enabled while fewer recipients than this
    // have been removed.
    safeList_->SetTotalNumberofRecipients(3);
    std::vector<WindowView> boxes;
    WindowView first, second, last;
    std::u16string rowsAfterAdd;
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        first = view;
        Click(GetDlgItem(ListWindow(view.hwnd), kAddLinkBase + 0));
    });
    driver_->Queue(Match::MessageBox(), [&](const WindowView& view) {
        boxes.push_back(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        HWND list = ListWindow(view.hwnd);
        // A snapshot of the list window, because the row controls checked below are its children.
        second = platform::ui::Snapshot(list);
        Click(GetDlgItem(list, kRemoveLinkBase + 1));
    });
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kRemoveLinkBase + 2)); });
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        Click(GetDlgItem(ListWindow(view.hwnd), kAddLinkBase + 1));  // reads "Removed From Message": nothing
    });
    // Row 0 lost its remove link when it was marked as added, so the lookup finds no window and
    // this click changes nothing.
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kRemoveLinkBase + 0)); });
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        last = view;
        ScriptedDriver::PressButton(IDC_SAFELIST_CANCEL)(view);
    });
    Bstr ids(u"dup@x.example\r\nb@y.example\r\nc@z.example\r\ndropped@no.crlf");
    // S_FALSE tells the caller not to send. The fourth address has no CR LF after it, so it forms
    // no row.
    EXPECT_EQ(safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get()), S_FALSE);

    // The safe-list dialog carries its own caption and not the one set through put_Caption.
    EXPECT_EQ(first.caption, u"Orvanta Postvane");
    EXPECT_EQ(first.Control(IDC_SAFELIST_TEXT)->text, ServerText(181));
    EXPECT_EQ(first.Control(IDC_SAFELIST_ICON)->icon, u"warning");
    ASSERT_NE(first.Control(IDC_SHOW_SAFELIST), nullptr);
    EXPECT_EQ(first.Control(IDC_SHOW_SAFELIST)->text, u"Show SafeList");
    // Three rows: the piece after the last CR LF is dropped.
    ASSERT_NE(second.Control(kIdTextBase + 2), nullptr);
    EXPECT_EQ(second.Control(kIdTextBase + 3), nullptr);
    EXPECT_EQ(second.Control(kIdTextBase + 1)->text, u"b@y.example");
    // The address already listed: marked added, its remove link gone, and the box says so.
    EXPECT_EQ(second.Control(kAddLinkBase + 0)->text, u"Added To SafeList");
    EXPECT_EQ(second.Control(kRemoveLinkBase + 0), nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Control(MESSAGEBOX_TEXT_ID)->text, u"dup@x.example already exists in the SafeList.");
    EXPECT_EQ(boxes[0].Control(MESSAGEBOX_ICON_ID)->icon, u"warning");
    // Two of three removed: Send Secure still possible... then the third cannot be removed (its link
    // is gone), so the dialog is cancelled with two removed.
    EXPECT_TRUE(last.Control(IDC_SEND_SECURE)->enabled);
    BSTR removed = nullptr;
    EXPECT_EQ(safeList_->GetRemovedRecipients(&removed), S_OK);
    // In the order of removal, with a CR LF after each address including the last, which is the
    // form the prompt itself takes.
    EXPECT_EQ(platform::com::BstrView(removed), u"b@y.example\r\nc@z.example\r\n");
    SysFreeString(removed);
    // A null pointer is accepted here, unlike in the prompts that refuse it with E_INVALIDARG.
    EXPECT_EQ(safeList_->GetRemovedRecipients(nullptr), S_OK);
}

// Runs the dialog twice on the same object and the same addresses. The first run adds one address,
// removes the other and sends; the second removes both, which leaves nobody to send to.
TEST_F(DefaultPluginUserTest, RemovingEveryRecipientDisablesSendSecureAndAddsGoToTheList)
{
    safeList_->SetTotalNumberofRecipients(2);
    WindowView last;
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kAddLinkBase + 0)); });
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kRemoveLinkBase + 1)); });
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        last = view;
        ScriptedDriver::PressButton(IDC_SEND_SECURE)(view);
    });
    Bstr ids(u"new@x.example\r\nother@y.example\r\n");
    EXPECT_EQ(safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get()), S_OK);
    std::optional<std::u16string> text;
    // Read back from the store and not from the dialog, to prove that the add was saved. The
    // removed address must not show up in it.
    EXPECT_EQ(IdListGetList("SafeList", text), kIdListOk);
    EXPECT_EQ(text, u"new@x.example\r\n");
    EXPECT_TRUE(last.Control(IDC_SEND_SECURE)->enabled);

    // Both removed: Send Secure goes grey, Cancel still ends with the removed list.
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kRemoveLinkBase + 0)); });
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kRemoveLinkBase + 1)); });
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        last = view;
        ScriptedDriver::PressButton(IDC_SAFELIST_CANCEL)(view);
    });
    // The total of 2 set at the start still applies. The address is in the list by now, but its
    // row in the new dialog has a remove link again.
    EXPECT_EQ(safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get()), S_FALSE);
    EXPECT_FALSE(last.Control(IDC_SEND_SECURE)->enabled);
    BSTR removed = nullptr;
    safeList_->GetRemovedRecipients(&removed);
    EXPECT_EQ(platform::com::BstrView(removed), u"new@x.example\r\nother@y.example\r\n");
    SysFreeString(removed);
}

TEST_F(DefaultPluginUserTest, AnAddTheStoreRefusesShowsTheErrorBox)
{
    // A list file that cannot be read, saved after this store object's stamp: every add fails.
    std::optional<std::u16string> text;
    // Creates the list file and its folder, so that the file can be overwritten below.
    ASSERT_EQ(IdListAdd("SafeList", "a@b.example", text), kIdListOk);
    WCHAR folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder);
    std::u16string file = std::u16string(folder) + u"/Orvanta/Lists/SafeList.klst";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    // The length is given because the data contains a zero byte, which would end a string early.
    WriteFile(h, "\x09\x00", 2, &written, nullptr);
    // Opened with share mode 0, the file would refuse other opens until this handle is closed, and
    // the add must fail on the contents instead.
    CloseHandle(h);
    std::vector<WindowView> boxes;
    WindowView after;
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(ListWindow(view.hwnd), kAddLinkBase + 0)); });
    driver_->Queue(Match::MessageBox(), [&](const WindowView& view) {
        boxes.push_back(view);
        ScriptedDriver::PressButton(IDOK)(view);
    });
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        after = platform::ui::Snapshot(ListWindow(view.hwnd));
        ScriptedDriver::PressButton(IDC_SAFELIST_CANCEL)(view);
    });
    Bstr ids(u"c@d.example\r\n");
    safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Control(MESSAGEBOX_TEXT_ID)->text, ServerText(187));
    EXPECT_EQ(boxes[0].Control(MESSAGEBOX_ICON_ID)->icon, u"error");
    // The row is as it was: the add link is still offered and the remove link is still there, so
    // the person can try again or drop the recipient.
    EXPECT_EQ(after.Control(kAddLinkBase)->text, u"Add To SafeList");
    EXPECT_NE(after.Control(kRemoveLinkBase), nullptr);
}

TEST_F(DefaultPluginUserTest, TheOutlookExpressHostGetsNoRemoveLinks)
{
    Bstr component(u"KROEP/4.6.3.1");
    // Set before the dialog opens, since the rows are built for the host named here.
    safeList_->put_ComponentID(component.Get());
    WindowView list;
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        list = platform::ui::Snapshot(ListWindow(view.hwnd));
        ScriptedDriver::PressButton(IDC_SEND_SECURE)(view);
    });
    // Two CR LF pairs make two pieces: the address and an empty one.
    Bstr ids(u"a@b.example\r\n\r\n");
    EXPECT_EQ(safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get()), S_OK);
    ASSERT_NE(list.Control(kAddLinkBase + 1), nullptr);  // the empty piece is a row too
    EXPECT_EQ(list.Control(kIdTextBase + 1)->text, u"");
    // Without remove links this host cannot drop a recipient from the dialog, while adding stays
    // possible in both rows.
    EXPECT_EQ(list.Control(kRemoveLinkBase + 0), nullptr);
    EXPECT_EQ(list.Control(kRemoveLinkBase + 1), nullptr);
}

// Follows the first row's text on the screen while the list scrolls. The seven records are, by
// index: the start, a line down, a drag to row 3, the bottom, a line up, a horizontal drag, and
// its release.
TEST_F(DefaultPluginUserTest, TheIdListScrollsItsRowsWithinItsRange)
{
    std::vector<LONG> tops, lefts;
    driver_->Queue(Match::Template(IDD_SAFELIST), [&](const WindowView& view) {
        HWND list = ListWindow(view.hwnd);
        HWND row = GetDlgItem(list, kIdTextBase);
        auto record = [&] {
            RECT r{};
            GetWindowRect(row, &r);
            tops.push_back(r.top);
            lefts.push_back(r.left);
        };
        record();
        // Sent and not posted, so the list has moved by the time record() reads the position.
        SendMessageW(list, WM_VSCROLL, 1, 0);  // a line down
        record();
        // Code 5 is the thumb while it is being dragged, and the high word is its position.
        // Vertical scrolling follows it at once.
        SendMessageW(list, WM_VSCROLL, MAKEWPARAM(5, 3), 0);  // dragged to row 3
        record();
        SendMessageW(list, WM_VSCROLL, 7, 0);  // to the bottom: the last row, not beyond
        // Already at the bottom, so this line down must not move the rows.
        SendMessageW(list, WM_VSCROLL, 1, 0);
        record();
        SendMessageW(list, WM_VSCROLL, 0, 0);  // a line up
        record();
        SendMessageW(list, WM_HSCROLL, MAKEWPARAM(5, 4), 0);  // horizontal drags count on release only
        record();
        // Code 4 is the thumb being released. It moves the rows sideways, whereas the drag before
        // it, with the same position, does not.
        SendMessageW(list, WM_HSCROLL, MAKEWPARAM(4, 4), 0);
        record();
        ScriptedDriver::PressButton(IDC_SAFELIST_CANCEL)(view);
    });
    Bstr ids(u"a@x.example\r\nb@x.example\r\nc@x.example\r\nd@x.example\r\ne@x.example\r\nf@x.example\r\n");
    safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get());
    ASSERT_EQ(tops.size(), 7u);
    // The scroll steps are one dialog base unit: the character height for a row and the average
    // character width for a column.
    const LONG row = HIWORD(GetDialogBaseUnits()), column = LOWORD(GetDialogBaseUnits());
    EXPECT_EQ(tops[1], tops[0] - row);
    EXPECT_EQ(tops[2], tops[0] - 3 * row);
    // Six addresses give rows 0 to 5, so the bottom puts row 5 at the top: five row heights up,
    // even after the extra line down.
    EXPECT_EQ(tops[3], tops[0] - 5 * row);
    EXPECT_EQ(tops[4], tops[0] - 4 * row);
    EXPECT_EQ(lefts[5], lefts[0]);
    // Position 4 on release shifts the rows four columns to the left.
    EXPECT_EQ(lefts[6], lefts[0] - 4 * column);
}

// The path holds a space and a semicolon. It must reach the new process whole, neither split at
// the space nor run through a shell.
TEST_F(DefaultPluginUserTest, ShowSafeListStartsTheManagerProgramWithOneArgument)
{
    // The journal records program starts, which is where the checks read the path and arguments;
    // TearDown clears this mode.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::All);
    platform::ClearLaunchJournal();
    // A path that a command line would split and a shell would read.
    const std::u16string program = u"/opt/Orvanta Tools/KrManager2.exe; touch /tmp/x";
    KrBase::SetMachineRegistryString(u"Software\\Orvanta\\", u"manager2Path", program);
    driver_->Queue(Match::Template(IDD_SAFELIST),
                   [&](const WindowView& view) { Click(GetDlgItem(view.hwnd, IDC_SHOW_SAFELIST)); });
    Bstr ids(u"a@b.example\r\n");
    // No second handler is queued: showing the list ends the dialog, and S_FALSE keeps the message
    // from being sent.
    EXPECT_EQ(safeList_->EncryptMsg_Notify_ForEntriesNotMatchingSafelist(ids.Get()), S_FALSE);
    auto journal = platform::ReadLaunchJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].file, program);
    // Two arguments: the whole path as the program's name, then the one word that tells it what to
    // show.
    EXPECT_EQ(journal[0].argv, (std::vector<std::u16string>{program, u"safelist"}));
    EXPECT_EQ(journal[0].source, u"CreateProcessW");
}

// A pseudo-terminal standing in for a person at the console.
class Terminal {
public:
    // Sets up a pseudo-terminal for the input and a separate pipe for the output, so that the
    // terminal's echo of typed text does not mix with what the driver prints. A step that fails
    // leaves its descriptors at -1, which ok() reports.
    Terminal()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The other end can be opened only after access to it was granted and it was unlocked.
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            outRead_ = fds[0];
            outWrite_ = fds[1];
        }
    }
    // Descriptors that were not opened are still -1 and are skipped, so this also cleans up after
    // a constructor that got half way.
    ~Terminal()
    {
        for (int fd : {master_, slave_, outRead_, outWrite_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0 && outRead_ >= 0; }
    // Written to the master end, the text arrives at the slave end as if typed on a keyboard.
    void Type(const std::string& text)
    {
        EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Takes what is in the pipe now and does not wait for more. What it returns is gone from the
    // pipe, so the caller has to keep it.
    std::string Output()
    {
        std::string out;
        char buf[4096];
        pollfd p{outRead_, POLLIN, 0};
        // The zero timeout makes this a plain check. The write end stays open, so a read from the
        // empty pipe would block instead of reporting the end.
        while (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(outRead_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    int slave() const { return slave_; }
    int out() const { return outWrite_; }
    // What was read of the output meanwhile, kept for the test's checks.
    void Stash(const std::string& text) { stashed_ += text; }
    const std::string& Stashed() const { return stashed_; }

private:
    int master_ = -1, slave_ = -1, outRead_ = -1, outWrite_ = -1;
    std::string stashed_;
};

// The call blocks until the prompt is answered, so a second thread plays the person while the
// test's own thread waits in it.
TEST_F(DefaultPluginUserTest, APromptAnsweredOnTheConsole)
{
    Terminal term;
    ASSERT_TRUE(term.ok());
    // Takes the place of the scripted driver from SetUp for this test; TearDown removes whichever
    // one is set.
    platform::ui::SetDriver(std::make_shared<platform::ui::ConsoleDriver>(term.slave(), term.out()));
    // Enter, once the prompt shows, presses the default: Retry.
    std::thread person([&] {
        std::string shown;
        // A limit, so that a prompt which does not appear cannot keep the loop running for good.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The prompt counts as complete when the output ends with "> ". It may arrive in several
        // pieces, so the test is on all the text gathered so far.
        while (!shown.ends_with("> ") && std::chrono::steady_clock::now() < deadline) {
            shown += term.Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Sent after a timeout too, so that a prompt which came out differently still gets an
        // answer and the checks can report it.
        term.Type("\n");
        // Output() has emptied the pipe, so this text would otherwise be missing from the checks
        // below.
        term.Stash(shown);
    });
    KrmContinueCancelChoice choice = krmContinueCancelChoiceInvalid;
    EXPECT_EQ(user_->DecryptMsg_PickContinueCancelChoice_ForNeedKeyNoServer(nullptr, nullptr, nullptr, &choice), S_OK);
    // Joined before the stash is read: the two threads share it without a lock, and the join makes
    // the other thread's write visible here.
    person.join();
    EXPECT_EQ(choice, krmContinueCancelChoiceContinue);
    // Adds what was printed after Enter to what the other thread had already read.
    std::string out = term.Stashed() + term.Output();
    EXPECT_NE(out.find("Failed to obtain your decryption key"), std::string::npos) << out;
    EXPECT_NE(out.find("Retry"), std::string::npos) << out;
}

}  // namespace
