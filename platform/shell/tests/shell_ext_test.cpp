// Global memory blocks, dropped-file lists, item attributes and the menu items shell extensions add.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/shell_ext.h"
#include "platform/ui.h"

namespace {

using platform::U16;

// Builds a list with CreateFileDropList, reads it back with DragQueryFileW, then offers the reader
// every shorter prefix of the same block.
TEST(ShellExtTest, DroppedFileListsAreReadBackAndCut)
{
    // The second path has 12 UTF-16 units but 14 bytes in UTF-8, so a length counted in the wrong
    // unit would show up.
    const std::vector<std::u16string> paths{u"/tmp/a b.txt", u"/tmp/\u00e9t\u00e9.wpx", u"/x"};
    HGLOBAL list = platform::CreateFileDropList(paths);
    ASSERT_NE(list, nullptr);
    // DragQueryFileW is given the locked address here, cast to HDROP, and not the memory handle
    // itself.
    auto drop = static_cast<HDROP>(GlobalLock(list));
    // The index 0xFFFFFFFF asks for the number of files instead of for a path.
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 3u);
    for (UINT i = 0; i < paths.size(); ++i) {
        WCHAR buffer[64] = {};
        // Without a buffer the call returns the length needed, not counting the terminating null.
        EXPECT_EQ(DragQueryFileW(drop, i, nullptr, 0), paths[i].size());
        EXPECT_EQ(DragQueryFileW(drop, i, buffer, 64), paths[i].size());
        EXPECT_EQ(std::u16string(buffer), paths[i]);
    }
    // Filled with marks so that the terminator must come from the call. Four places hold "/tm" and
    // a null, while the return value is still the full length of 12.
    WCHAR small[4] = {u'?', u'?', u'?', u'?'};
    EXPECT_EQ(DragQueryFileW(drop, 0, small, 4), paths[0].size());
    EXPECT_EQ(std::u16string(small), u"/tm");
    // Three paths have the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(DragQueryFileW(drop, 3, small, 4), 0u);
    GlobalUnlock(list);

    // A list cut short: whole paths only up to the cut, and no header at all is no list.
    const SIZE_T size = GlobalSize(list);
    for (SIZE_T cut = 0; cut < size; ++cut) {
        // A fixed block's handle is its address, so it can be passed as an HDROP without locking.
        // Allocating exactly the cut size leaves no spare bytes that could hide a read past the
        // end.
        HGLOBAL part = GlobalAlloc(GMEM_FIXED, cut);
        std::memcpy(GlobalLock(part), GlobalLock(list), cut);
        const UINT count = DragQueryFileW(static_cast<HDROP>(part), 0xFFFFFFFFu, nullptr, 0);
        EXPECT_LE(count, 3u) << cut;
        // With less than a full DROPFILES header there is no offset to the names, so the count
        // must be zero.
        if (cut < sizeof(DROPFILES)) {
            EXPECT_EQ(count, 0u) << cut;
        }
        EXPECT_EQ(GlobalFree(part), nullptr);
    }
    EXPECT_EQ(GlobalFree(list), nullptr);
    // A freed or made-up handle is no block.
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 0u);
    EXPECT_EQ(GlobalLock(list), nullptr);
    // GlobalFree returns null on success and the handle itself on failure, so getting the list
    // back means that the second free was refused.
    EXPECT_EQ(GlobalFree(list), list);
}

TEST(ShellExtTest, ReleasingAMediumFreesItsBlockOrReleasesItsOwner)
{
    // Zero initialisation leaves pUnkForRelease null, which makes ReleaseStgMedium free the memory
    // block itself.
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = GlobalAlloc(GHND, 16);
    // The handle is copied because the release clears the field, and the old value is needed to
    // ask whether the block is gone.
    HGLOBAL block = medium.hGlobal;
    ReleaseStgMedium(&medium);
    EXPECT_EQ(GlobalSize(block), 0u);
    EXPECT_EQ(medium.hGlobal, nullptr);
    // There is no result to compare: the call simply has to return when given null.
    ReleaseStgMedium(nullptr);
}

class ShellExtRootTest : public platform::testing::PlatformRootTest {};

TEST_F(ShellExtRootTest, ItemAttributesTellLinksFoldersAndFiles)
{
    const auto base = root().path();
    std::ofstream(base / "file.txt") << "x";
    std::filesystem::create_directory(base / "folder");
    // The link leads to a folder, yet the table expects SFGAO_LINK without SFGAO_FOLDER, so the
    // entry itself is described and not its target.
    std::filesystem::create_symlink(base / "folder", base / "link");
    struct Case {
        const char* name;
        DWORD attributes;  // 0: the call fails
    };
    for (const Case& c :
         {Case{"file.txt", SFGAO_FILESYSTEM | SFGAO_STREAM}, Case{"folder", SFGAO_FILESYSTEM | SFGAO_FOLDER},
          Case{"link", SFGAO_FILESYSTEM | SFGAO_LINK | SFGAO_STREAM}, Case{"missing", 0}}) {
        SCOPED_TRACE(c.name);
        // Zeroed afresh for each case, so the missing file's expected 0 cannot be spoiled by
        // attributes from the case before.
        SHFILEINFOW info{};
        const std::u16string path = U16((base / c.name).string());
        EXPECT_EQ(SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_ATTRIBUTES), c.attributes ? 1u : 0u);
        EXPECT_EQ(info.dwAttributes, c.attributes);
    }
}

TEST(ShellExtTest, MenuItemsWithSubMenusAndADefault)
{
    HMENU menu = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    AppendMenuW(sub, MF_STRING, 10, u"First");
    AppendMenuW(sub, MF_STRING, 11, u"Second");
    // The last argument chooses how the item is named: FALSE means by command id, TRUE by
    // position. Id 11 is therefore reported as position 1 on the next line.
    EXPECT_TRUE(SetMenuDefaultItem(sub, 11, FALSE));
    EXPECT_EQ(GetMenuDefaultItem(sub, TRUE, 0), 1u);
    InsertMenuW(sub, 0, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);  // the default moves with its item
    EXPECT_EQ(GetMenuDefaultItem(sub, FALSE, 0), 11u);
    // The sub-menu now has three entries, at positions 0 to 2, so position 5 names none.
    EXPECT_FALSE(SetMenuDefaultItem(sub, 5, TRUE));

    AppendMenuW(menu, MF_STRING, 1, u"Open");
    // dwTypeData is a pointer to writable text, so the caption needs a string of its own.
    std::u16string caption = u"Tools";
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    // MIIM_TYPE covers both fType and dwTypeData, so the caption needs no further mask bit.
    item.fMask = MIIM_TYPE | MIIM_SUBMENU | MIIM_ID;
    item.fType = MFT_STRING;
    item.dwTypeData = caption.data();
    item.hSubMenu = sub;
    item.wID = 20;
    EXPECT_TRUE(InsertMenuItemW(menu, 0, TRUE, &item));
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    separator.fType = MFT_SEPARATOR;
    // With FALSE the number 1 is a command id, not a position. "Open" stands at position 1 by now,
    // so the result is Tools, separator, Open.
    EXPECT_TRUE(InsertMenuItemW(menu, 1, FALSE, &separator));  // before the item of id 1
    const auto items = platform::ui::MenuItems(menu);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].popup);
    EXPECT_EQ(items[0].id, 20u);
    EXPECT_EQ(items[0].text, u"Tools");
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2].text, u"Open");
    EXPECT_EQ(GetSubMenu(menu, 0), sub);
    const auto entries = platform::ui::MenuItems(sub);
    // After the separator was put in front, "First" is entry 1 and "Second", the default, is entry
    // 2.
    EXPECT_TRUE(entries[2].isDefault);
    EXPECT_FALSE(entries[1].isDefault);
    EXPECT_FALSE(InsertMenuItemW(menu, 0, TRUE, nullptr));
    DestroyMenu(menu);  // and the sub-menu with it
    // A count of -1 is the error answer for a handle that is no longer a menu.
    EXPECT_EQ(GetMenuItemCount(sub), -1);
}

}  // namespace
