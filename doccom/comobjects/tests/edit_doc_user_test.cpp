// The edit dialog of the Office-document user list, headless under the scripted UI driver: one
// user or several, the marks on the labels, when OK and Reset are offered, what Reset restores and
// which user type OK gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/CEditDocUserDialog.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using View = platform::ui::WindowView;

// What the dialog shows.
struct Shown {
    std::u16string email;
    std::u16string emailLabel;
    bool readOnly = false;
    std::vector<std::u16string> rights;
    // The index of the chosen entry, or -1 when none is selected.
    int chosen = -1;
    std::u16string rightsLabel;
    bool ok = false;
    bool reset = false;
    // Compares all the fields, so a step also fails when it changes something in the dialog that
    // it should have left alone.
    bool operator==(const Shown&) const = default;
};

// Takes one snapshot, so that the texts and states belong to the same moment; the read-only state
// is read from the style of the edit field instead. The values are listed in the order of the
// fields of Shown, and both have to change together. The OK button is the one with
// IDC_ENCRYPT_BUTTON.
Shown Read(HWND dialog)
{
    const View view = platform::ui::Snapshot(dialog);
    const auto* combo = view.Control(IDC_RIGHTS_COMBO);
    HWND field = GetDlgItem(dialog, IDC_EMAIL_EDIT);
    return {view.Control(IDC_EMAIL_EDIT)->text,
            view.Control(IDC_EMAIL_LABEL)->text,
            (GetWindowLongPtrW(field, GWL_STYLE) & ES_READONLY) != 0,
            combo->items,
            combo->selected.empty() ? -1 : combo->selected.front(),
            view.Control(IDC_RIGHTS_LABEL)->text,
            view.Control(IDC_ENCRYPT_BUTTON)->enabled,
            view.Control(IDC_RESET_BUTTON)->enabled};
}

std::string Show(const Shown& s)
{
    std::u16string rights;
    for (const auto& r : s.rights) rights += r + u"|";
    return KrBase::UTF8StringFromW(s.emailLabel + u"[" + s.email + u"]" + (s.readOnly ? u" read-only " : u" ") +
                                   s.rightsLabel + u"[" + rights + u"]") +
           " #" + std::to_string(s.chosen) + (s.ok ? " ok" : "") + (s.reset ? " reset" : "");
}

// The extra first entry of kFour moves the others by one: Viewer is index 2 here and index 3
// there. Steps that choose by index depend on which list the dialog shows.
const std::vector<std::u16string> kThree = {u"Owner", u"Editor", u"Viewer"};
const std::vector<std::u16string> kFour = {u"Mixed", u"Owner", u"Editor", u"Viewer"};

// One step: an operation on the running dialog, then what it should show.
struct Step {
    std::function<void(HWND)> operation;
    Shown expected;
};

std::function<void(HWND)> Type(std::u16string text)
{
    // The text is captured by value, because the step runs long after this call has returned.
    return [text](HWND d) { platform::ui::SetText(GetDlgItem(d, IDC_EMAIL_EDIT), text); };
}
std::function<void(HWND)> Choose(int index)
{
    return [index](HWND d) { platform::ui::PickItem(GetDlgItem(d, IDC_RIGHTS_COMBO), index); };
}
// Lets a first step check the dialog as it opened, before anything is changed.
void Nothing(HWND) {}
void Reset(HWND d)
{
    platform::ui::PressId(d, IDC_RESET_BUTTON);
}

class EditDocUserTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        // A window that no queued answer matches becomes a test failure with its description.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(EditDocUserTest, FieldsMarksAndButtonsAsTheUserEdits)
{
    const std::u16string a = u"alice@example.test", b = u"bob@example.test";
    struct Case {
        const char* what;
        std::list<DocUserEntry> entries;
        std::vector<Step> steps;
        int end;  // the button that ends the run
        INT_PTR code;
        // What the dialog gives after it has closed. After Cancel that is dutInvalid and an empty
        // address, whatever was edited before.
        IBEDocUserType type;
        std::u16string email;
        int focus;  // the control with the focus after the last step
    } cases[] = {
        {"one user: OK only for a valid change",
         {{a, dutEditor}},
         {{Nothing, {a, u"Email:", false, kThree, 1, u"Rights:", false, false}},
          {Type(b), {b, u"*Email:", false, kThree, 1, u"Rights:", true, true}},
          {Type(u"bob@"), {u"bob@", u"*Email:", false, kThree, 1, u"Rights:", false, true}},
          {Choose(2), {u"bob@", u"*Email:", false, kThree, 2, u"*Rights:", false, true}},
          {Type(u" Bob@example.test "),
           {u" Bob@example.test ", u"*Email:", false, kThree, 2, u"*Rights:", true, true}}},
         IDC_ENCRYPT_BUTTON,
         IDOK,
         dutViewer,
         u" Bob@example.test ",
         IDC_EMAIL_EDIT},
        {"rights changed and changed back",
         {{a, dutEditor}},
         {{Choose(0), {a, u"Email:", false, kThree, 0, u"*Rights:", true, true}},
          {Choose(1), {a, u"Email:", false, kThree, 1, u"Rights:", false, false}}},
         IDCANCEL,
         IDCANCEL,
         dutInvalid,
         u"",
         IDC_EMAIL_EDIT},
        {"an address with capitals starts unchanged",
         {{u"Alice@Example.test", dutOwner}},
         {{Nothing, {u"Alice@Example.test", u"Email:", false, kThree, 0, u"Rights:", false, false}},
          {Type(a), {a, u"Email:", false, kThree, 0, u"Rights:", false, false}}},
         IDCANCEL,
         IDCANCEL,
         dutInvalid,
         u"",
         IDC_EMAIL_EDIT},
        {"several users with the same rights",
         {{a, dutViewer}, {b, dutViewer}},
         {{Nothing, {a + u"," + b, u"Email:", true, kThree, 2, u"Rights:", false, false}},
          {Choose(0), {a + u"," + b, u"Email:", true, kThree, 0, u"*Rights:", true, true}}},
         IDC_ENCRYPT_BUTTON,
         IDOK,
         dutOwner,
         a + u"," + b,
         IDC_RIGHTS_COMBO},
        {"several users with different rights",
         {{a, dutOwner}, {b, dutEditor}, {u"carol@example.test", dutOwner}},
         {{Nothing, {a + u"," + b + u",carol@example.test", u"Email:", true, kFour, 0, u"Rights:", false, false}},
          {Choose(3), {a + u"," + b + u",carol@example.test", u"Email:", true, kFour, 3, u"*Rights:", true, true}}},
         IDC_ENCRYPT_BUTTON,
         IDOK,
         dutViewer,
         a + u"," + b + u",carol@example.test",
         IDC_RIGHTS_COMBO},
        {"Reset restores both fields and focuses the address",
         {{a, dutEditor}},
         {{Type(b), {b, u"*Email:", false, kThree, 1, u"Rights:", true, true}},
          {Choose(0), {b, u"*Email:", false, kThree, 0, u"*Rights:", true, true}},
          {Reset, {a, u"Email:", false, kThree, 1, u"Rights:", false, false}}},
         IDCANCEL,
         IDCANCEL,
         dutInvalid,
         u"",
         IDC_EMAIL_EDIT},
        {"Reset of the rights alone focuses the rights",
         {{a, dutEditor}},
         {{Choose(2), {a, u"Email:", false, kThree, 2, u"*Rights:", true, true}},
          {Reset, {a, u"Email:", false, kThree, 1, u"Rights:", false, false}}},
         IDCANCEL,
         IDCANCEL,
         dutInvalid,
         u"",
         IDC_RIGHTS_COMBO},
    };
    for (const Case& c : cases) {
        // Mismatches are collected while the dialog runs and checked after it has closed, so a
        // wrong step does not keep the dialog from being ended.
        std::vector<std::string> seen;
        int focus = 0;
        // Has to be queued before DoModal, which returns only when the dialog ends. The references
        // stay valid because the locals they name outlive that call.
        driver_->Queue(Match::Caption(u"Edit User"), [&c, &seen, &focus](const View& view) {
            for (const Step& step : c.steps) {
                step.operation(view.hwnd);
                const Shown shown = Read(view.hwnd);
                if (!(shown == step.expected)) seen.push_back(Show(shown) + " != " + Show(step.expected));
            }
            // Read before the ending button is pressed, while the focus is still where the last
            // step left it. With several users the address is read-only, and the rights box is
            // expected to have it.
            focus = GetDlgCtrlID(GetFocus());
            platform::ui::PressId(view.hwnd, c.end);
        });
        CEditDocUserDialog dialog(c.entries);
        EXPECT_EQ(dialog.DoModal(nullptr), c.code) << c.what;
        // With different rights in the list, entry 0 is "Mixed"; choosing entry 3 is Viewer, so
        // dutViewer is expected here.
        EXPECT_EQ(dialog.GetUserType(), c.type) << c.what;
        EXPECT_EQ(dialog.GetEmail(), c.email) << c.what;
        EXPECT_EQ(focus, c.focus) << c.what;
        // Only the first mismatch is printed, since later steps build on it and would often fail
        // as well.
        EXPECT_TRUE(seen.empty()) << c.what << ": " << (seen.empty() ? "" : seen.front());
    }
}

}  // namespace
