// The view access list dialog under the scripted UI driver: one and two columns, an empty list, two
// rows for one address, the rights words, and the custom caption.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "doccom/CViewAccessListDialog.h"
#include "doccom/KrCOM3Resources.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

// Each test runs with its own scripted driver, so dialogs are answered by queued handlers and
// nobody has to click. Show() queues one handler, runs the dialog and returns a copy of what the
// window displayed, which the tests compare after the window has gone.
class ViewAccessListTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        driver_ = std::make_shared<ScriptedDriver>();
        // Whatever the driver reports as unanswered becomes a test failure instead of passing
        // unnoticed.
        driver_->OnUnanswered([](const std::string& what) { ADD_FAILURE() << what; });
        platform::ui::SetDriver(driver_);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the driver goes before the base fixture is torn
        // down.
        platform::ui::SetDriver(nullptr);
        PlatformRootTest::TearDown();
    }
    struct Shown {
        std::u16string caption;
        int columns = 0;
        std::vector<std::u16string> rows;  // the row's cells joined by "|"
    };
    // Runs the dialog, reads what it shows and presses OK.
    Shown Show(CViewAccessListDialog& dialog)
    {
        Shown shown;
        // Queued before DoModal, which blocks until the dialog ends. The handler may capture by
        // reference because it runs while this function is still on the stack.
        driver_->Queue(Match::Template(IDD_VIEW_ACCESS_LIST), [&](const WindowView& view) {
            shown.caption = view.caption;
            // There is no column count to read here, so widths are asked for until one comes back
            // as 0, with a ceiling of 4. The row loop below relies on that count.
            HWND list = GetDlgItem(view.hwnd, IDC_ACCESS_LIST);
            while (shown.columns < 4 && SendMessageW(list, LVM_GETCOLUMNWIDTH, shown.columns, 0) > 0) ++shown.columns;
            const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            for (int row = 0; row < count; ++row) {
                std::u16string line;
                for (int column = 0; column < shown.columns; ++column) {
                    // Cell text longer than 127 characters would be cut to fit this buffer.
                    char16_t text[128] = {};
                    LVITEMW item{};
                    item.iSubItem = column;
                    item.pszText = text;
                    item.cchTextMax = 128;
                    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
                    line += (column ? u"|" : u"") + std::u16string(text);
                }
                shown.rows.push_back(line);
            }
            // Pressed last, since OK ends the dialog and the list can't be read afterwards.
            platform::ui::PressId(view.hwnd, IDOK);
        });
        EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
        return shown;
    }

    std::shared_ptr<ScriptedDriver> driver_;
};

TEST_F(ViewAccessListTest, OneColumnOfAddresses)
{
    // The vector type is spelled out because it selects the constructor, and with it the
    // one-column form.
    CViewAccessListDialog dialog(u"report.pdf", std::vector<std::u16string>{u"ann@x.test", u"bob@x.test"});
    Shown shown = Show(dialog);
    EXPECT_EQ(shown.caption, u"Encrypted File Access List - report.pdf");
    EXPECT_EQ(shown.columns, 1);
    EXPECT_EQ(shown.rows, (std::vector<std::u16string>{u"ann@x.test", u"bob@x.test"}));

    CViewAccessListDialog empty(u"empty.pdf", std::vector<std::u16string>{});
    shown = Show(empty);
    EXPECT_EQ(shown.caption, u"Encrypted File Access List - empty.pdf");
    EXPECT_TRUE(shown.rows.empty());
}

TEST_F(ViewAccessListTest, TwoColumnsWithRightsAndACustomCaption)
{
    // A repeated address must keep both rows, unmerged and in the order given. dutInvalid is
    // expected to read as "Viewer".
    CViewAccessListDialog dialog(u"doc.docx", std::vector<CViewAccessListDialog::UserEntry>{
                                                  {u"ann@x.test", dutOwner},
                                                  {u"ann@x.test", dutEditor},
                                                  {u"bob@x.test", dutViewer},
                                                  {u"cy@x.test", dutInvalid},
                                              });
    dialog.SetCustomCaption(u"Encrypted Document Access List");
    Shown shown = Show(dialog);
    EXPECT_EQ(shown.caption, u"Encrypted Document Access List");
    EXPECT_EQ(shown.columns, 2);
    EXPECT_EQ(shown.rows, (std::vector<std::u16string>{u"ann@x.test|Owner", u"ann@x.test|Editor", u"bob@x.test|Viewer",
                                                       u"cy@x.test|Viewer"}));

    // An empty custom caption leaves the file-name caption.
    CViewAccessListDialog plain(u"doc.docx", std::vector<CViewAccessListDialog::UserEntry>{});
    plain.SetCustomCaption(u"");
    shown = Show(plain);
    EXPECT_EQ(shown.caption, u"Encrypted File Access List - doc.docx");
    EXPECT_TRUE(shown.rows.empty());
}

}  // namespace
