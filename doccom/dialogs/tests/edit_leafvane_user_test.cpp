// The edit-user dialog of a protected file's access list, headless under the scripted UI driver:
// the change mark, OK and Reset as the field changes, what OK and Reset leave, and the ways out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/CEditLeafvaneUserDialog.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;

// What the dialog shows: the label, whether OK and Reset are enabled, the field.
struct Shown {
    std::u16string label;
    bool ok = false;
    bool reset = false;
    std::u16string field;
    // The defaulted comparison covers each member, so a field added here is compared too, but Show
    // must be extended by hand to print it.
    bool operator==(const Shown&) const = default;
};

Shown Read(HWND dialog)
{
    // All four values come from one snapshot and so describe the same moment. The controls are
    // dereferenced unchecked, so each of these ids must exist in the dialog.
    const platform::ui::WindowView view = platform::ui::Snapshot(dialog);
    return {view.Control(IDC_EMAIL_LABEL)->text, view.Control(IDOK)->enabled, view.Control(IDC_RESET_BUTTON)->enabled,
            view.Control(IDC_EMAIL_EDIT)->text};
}

std::string Show(const Shown& s)
{
    // Gives the text for a failure message: label "*Email:", field "bob@" and only Reset enabled
    // become "*Email: [bob@] reset".
    return KrBase::UTF8StringFromW(s.label + u" [" + s.field + u"]") + (s.ok ? " ok" : "") + (s.reset ? " reset" : "");
}

// Recognised by its address, not its content. A step holding this pointer leaves the dialog
// untouched and only checks what it shows; the null pointer is what presses Reset.
constexpr char16_t kTyped[] = u"";  // a step that resets instead of typing

class EditLeafvaneUserTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        // A dialog that no queued answer matches fails the test with its description.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // The driver is taken out before the base class tears down, in the reverse order of SetUp,
        // so it does not stay installed for the next test.
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(EditLeafvaneUserTest, MarkOkAndResetFollowTheField)
{
    // The steps of a case run in order in one open dialog, so each starts from the field the
    // previous one left.
    struct Step {
        const char16_t* typed;  // null: press Reset
        Shown expected;
    };
    struct Case {
        const char* what;
        std::u16string given;
        std::vector<Step> steps;
        int end;  // the button that ends the run
        INT_PTR code;
        std::u16string email;
    } cases[] = {
        {"given address unmarked",
         u"alice@example.test",
         {{kTyped, {u"Email:", false, false, u"alice@example.test"}}},
         IDCANCEL,
         IDCANCEL,
         u"alice@example.test"},
        {"another valid address, then the given one again, then other letter case",
         u"alice@example.test",
         {{u"bob@example.test", {u"*Email:", true, true, u"bob@example.test"}},
          {u"alice@example.test", {u"Email:", false, false, u"alice@example.test"}},
          {u"ALICE@Example.TEST", {u"Email:", false, false, u"ALICE@Example.TEST"}}},
         IDCANCEL,
         IDCANCEL,
         u"alice@example.test"},
        {"a given address with capitals is unchanged until changed",
         u"Alice@Example.test",
         {{kTyped, {u"Email:", false, false, u"Alice@Example.test"}},
          {u"alice@example.test", {u"Email:", false, false, u"alice@example.test"}},
          {u"bob@example.test", {u"*Email:", true, true, u"bob@example.test"}}},
         IDCANCEL,
         IDCANCEL,
         u"Alice@Example.test"},
        {"an invalid address stays marked without OK",
         u"alice@example.test",
         {{u"bob@", {u"*Email:", false, true, u"bob@"}}, {u"bob", {u"*Email:", false, true, u"bob"}}},
         IDCANCEL,
         IDCANCEL,
         u"alice@example.test"},
        {"OK trims blanks and keeps the case",
         u"alice@example.test",
         {{u"  Bob@example.test \t", {u"*Email:", true, true, u"  Bob@example.test \t"}}},
         IDOK,
         IDOK,
         u"Bob@example.test"},
        {"Reset restores the given text untouched",
         u" carol@example.test, ",
         {{kTyped, {u"Email:", false, false, u"carol@example.test"}},
          {u"dave@example.test", {u"*Email:", true, true, u"dave@example.test"}},
          {nullptr, {u"Email:", false, false, u" carol@example.test, "}}},
         IDCANCEL,
         IDCANCEL,
         u" carol@example.test, "},
    };
    for (const Case& c : cases) {
        // Mismatches are collected rather than asserted inside the handler, so the remaining steps
        // still run and the closing button is still pressed.
        std::vector<std::string> seen;
        // Queued before DoModal, which does not return until the dialog ends. Capturing by
        // reference works because the handler runs inside that call, while c and seen are alive.
        driver_->Queue(Match::Caption(u"Edit User"), [&c, &seen](const platform::ui::WindowView& view) {
            for (const Step& step : c.steps) {
                // Null has to be tested first, as it would also differ from kTyped and be passed
                // on as text to type.
                if (!step.typed)
                    platform::ui::PressId(view.hwnd, IDC_RESET_BUTTON);
                else if (step.typed != kTyped)
                    platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_EDIT), step.typed);
                const Shown shown = Read(view.hwnd);
                if (!(shown == step.expected)) seen.push_back(Show(shown) + " != " + Show(step.expected));
            }
            // Ends the modal run; without it DoModal below would not return.
            platform::ui::PressId(view.hwnd, c.end);
        });
        CEditLeafvaneUserDialog dialog(c.given);
        EXPECT_EQ(dialog.DoModal(nullptr), c.code) << c.what;
        EXPECT_EQ(dialog.GetEmail(), c.email) << c.what;
        // Only the first mismatch is printed, as later steps build on the same field and may
        // differ merely as a consequence.
        EXPECT_TRUE(seen.empty()) << c.what << ": " << (seen.empty() ? "" : seen.front());
    }
}

TEST_F(EditLeafvaneUserTest, TheCloseDialogsMessageCancels)
{
    // A valid, different address is typed first, so the unchanged result shows that the edit was
    // discarded and not that there was none. The message is posted, not sent, so it is handled
    // from the dialog's message loop after this call returns.
    driver_->Queue(Match::Caption(u"Edit User"), [](const platform::ui::WindowView& view) {
        platform::ui::SetText(GetDlgItem(view.hwnd, IDC_EMAIL_EDIT), u"bob@example.test");
        PostMessageW(view.hwnd, KrBase::GetCloseDialogsMessage(), 0, 0);
    });
    CEditLeafvaneUserDialog dialog(u"alice@example.test");
    EXPECT_EQ(dialog.DoModal(nullptr), IDCANCEL);
    EXPECT_EQ(dialog.GetEmail(), u"alice@example.test");
}

}  // namespace
