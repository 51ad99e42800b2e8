// The Office-document identity choice dialog, answered through the scripted UI driver: the
// blocks' order (owners, editors, then the others, each group case-blind by address), OK without
// a row, a double click, Cancel and the close-dialogs message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/CSelectOfficeDocumentIdentityDialog.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeader.h"
#include "header_fixture.h"
#include "platform/ui_driver.h"
#include "pluginlib/ToskIdentity.h"

namespace officedoctest {
namespace {

using platform::ui::Match;
using platform::ui::ScriptedDriver;
using platform::ui::WindowView;

// Block builds the dialog's input and Rows reads the list back through window messages, so the
// test can check the visible text as well as the block returned. Each answer has to be queued
// before its DoModal call, which doesn't return until the dialog has closed.
class IdentityChoiceTest : public ScriptedDocHeaderTest {
protected:
    // The address goes in only as part of the Base64 text of the encoded identity. The last two
    // arguments are the same for every block, so blocks differ just by identity and rights.
    std::shared_ptr<KrDocAblock> Block(const std::string& address, const std::u16string& rights)
    {
        std::shared_ptr<ToskIdentity> who = Person(address);
        return std::make_shared<KrDocAblock>(KrBase::Base64EncodeToWString(who->Encoding()), rights, u"P7",
                                             u"<ablock/>");
    }
    // The rows as shown: address and rights.
    static std::vector<std::u16string> Rows(HWND dialog)
    {
        HWND list = GetDlgItem(dialog, IDC_OFFICE_IDENTITY_LIST);
        std::vector<std::u16string> rows;
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int row = 0; row < count; ++row) {
            std::u16string line;
            for (int column = 0; column < 2; ++column) {
                // Zeroed for each cell, so a cell that yields no text reads as empty; 128 counts
                // characters including the terminator.
                char16_t text[128] = {};
                LVITEMW item{};
                item.iSubItem = column;
                item.pszText = text;
                item.cchTextMax = 128;
                // The row travels in WPARAM, while the column and the buffer travel in the item.
                SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
                line += (column ? u" " : u"") + std::u16string(text);
            }
            rows.push_back(line);
        }
        return rows;
    }
};

TEST_F(IdentityChoiceTest, OrderChoiceAndCancel)
{
    const std::u16string owner = u"View,Edit,Save,Extract,Print,ObjectModel,FullControl";
    // In a plain character comparison "Z" (0x5A) comes before "a" (0x61), yet ann is expected
    // ahead of zed, whose row shows in lower case.
    std::shared_ptr<KrDocAblock> viewer = Block("vic@open.test", u"View"), zed = Block("Zed@open.test", owner),
                                 editor = Block("ed@open.test", u"View,Edit,Save,Extract"),
                                 ann = Block("ann@open.test", owner);

    std::vector<std::u16string> rows, caption;
    driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [&](const WindowView& view) {
        caption.push_back(view.caption);
        // Copied while the window still exists, since the list can't be queried once DoModal has
        // returned.
        rows = Rows(view.hwnd);
        // OK without a row does nothing; a double click on the second row chooses it.
        platform::ui::PressId(view.hwnd, IDOK);
        platform::ui::DoubleClickItem(GetDlgItem(view.hwnd, IDC_OFFICE_IDENTITY_LIST), 1);
    });
    CSelectOfficeDocumentIdentityDialog dialog(lib, {viewer, zed, editor, ann});
    ASSERT_EQ(dialog.DoModal(nullptr), IDOK);
    EXPECT_EQ(caption, std::vector<std::u16string>{u"Select your identity"});
    EXPECT_EQ(rows, (std::vector<std::u16string>{u"ann@open.test Owner", u"zed@open.test Owner", u"ed@open.test Editor",
                                                 u"vic@open.test Viewer"}));
    // This compares pointers, so the dialog must hand back the very block it was given, not an
    // equal copy.
    EXPECT_EQ(dialog.ChosenAblock(), zed);

    // A row picked and OK.
    driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), [&](const WindowView& view) {
        // Rows count from 0 in display order: row 3 is vic, passed first, whereas index 3 of the
        // input is ann.
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_OFFICE_IDENTITY_LIST), 3);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    CSelectOfficeDocumentIdentityDialog picked(lib, {viewer, zed, editor, ann});
    ASSERT_EQ(picked.DoModal(nullptr), IDOK);
    EXPECT_EQ(picked.ChosenAblock(), viewer);

    driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY), ScriptedDriver::PressButton(IDCANCEL));
    // Posted rather than sent, so the handler returns before the dialog's message loop takes it
    // up.
    driver_->Queue(Match::Template(IDD_SELECT_OFFICE_DOC_IDENTITY),
                   [](const WindowView& view) { PostMessageW(view.hwnd, KrBase::GetCloseDialogsMessage(), 0, 0); });
    // One run for each of the two answers queued above; both must end in IDCANCEL with no block
    // chosen.
    for (int run = 0; run < 2; ++run) {
        CSelectOfficeDocumentIdentityDialog cancelled(lib, {viewer, ann});
        EXPECT_EQ(cancelled.DoModal(nullptr), IDCANCEL);
        EXPECT_EQ(cancelled.ChosenAblock(), nullptr);
    }
}

}  // namespace
}  // namespace officedoctest
