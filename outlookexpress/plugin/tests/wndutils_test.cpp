/*
 * Exercises the window helpers against real window trees: finding descendants, reading text and
 * list items, and narrowing fields beside a toolbar. Each test builds its windows, calls the
 * helpers, compares the results with literal expectations and destroys the windows again. The
 * fixture registers the host's window classes before each test body, because the oehost windows
 * are created from them. Some checks build on the state left by earlier ones in the same test, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include "KrWndUtils.h"
#include "oehost.h"
#include "platform/core_string.h"
#include "platform/core_testroot_gtest.h"
#include "platform/ui.h"
#include "platform/ui_controls.h"

namespace {

class WndUtilsTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        oehost::RegisterClasses();
    }
};

BOOL CALLBACK CountAll(HWND, LPARAM lp)
{
    // EnumChildWindows passes the address of the caller's counter through unchanged and also
    // visits grandchildren, so this gives a descendant count independent of the helpers. Returning
    // FALSE would stop the walk early.
    ++*reinterpret_cast<int*>(lp);
    return TRUE;
}

TEST_F(WndUtilsTest, SearchesEveryDescendantByClass)
{
    HWND main = oehost::CreateMainWindow();
    HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Write);
    int all = 0;
    EnumChildWindows(main, CountAll, reinterpret_cast<LPARAM>(&all));
    // Without a well-filled tree, the rows expecting `all` matches would prove little: a search
    // that found nothing would pass at zero.
    ASSERT_GT(all, 10);

    // An empty class name matches every descendant in both modes. Letter case is ignored in both
    // too: "richedit20w" finds the four RichEdit20W fields exactly. Only the inexact mode accepts
    // a part of the name, and "RichEdit20WX", longer than the real class, matches nothing. A null
    // parent yields zero, not the desktop's windows.
    struct Case {
        HWND parent;
        std::u16string className;
        bool exact;
        int count;
    } cases[] = {
        {main, u"", false, all},           {main, u"", true, all},
        {note, u"richedit", false, 4},     {note, u"RICHEDIT20", false, 4},
        {note, u"richedit20w", true, 4},   {note, u"richedit", true, 0},
        {note, u"RichEdit20WX", false, 0}, {main, u"atl:syslistview32", true, 1},
        {nullptr, u"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::U8(c.className));
        EXPECT_EQ(KrGetNumChildrenWnds(c.parent, c.className, c.exact), c.count);
        EXPECT_EQ(KrGetAllChildrenWnds(c.parent, c.className, c.exact).size(), static_cast<std::size_t>(c.count));
    }

    // Another thread's search leaves this thread's result alone.
    std::vector<HWND>& fields = KrGetAllChildrenWnds(note, u"RichEdit20W", true);
    // The result is a reference to storage the helper keeps. Were it shared between threads, this
    // search would replace the four entries with more than ten. The join makes sure it has
    // finished before the size is read.
    std::thread([main] { KrGetAllChildrenWnds(main, u"", false); }).join();
    EXPECT_EQ(fields.size(), 4u);

    HWND first = oehost::FindDescendant(note, u"RichEdit20W");
    HWND subject = oehost::FindDescendant(note, u"RichEdit20W", oehost::kSubjectFieldId);
    ASSERT_NE(first, subject);
    // Id 0 accepts any control id, so the first match wins; another id must match as well as the
    // class. Here the class name has to be complete, and an empty one finds nothing, unlike in the
    // counting search above.
    EXPECT_EQ(KrFindChildWindow(note, u"RichEdit20W", 0), first);
    EXPECT_EQ(KrFindChildWindow(note, u"richedit20w", oehost::kSubjectFieldId), subject);
    EXPECT_EQ(KrFindChildWindow(note, u"RichEdit20W", 4242), nullptr);
    EXPECT_EQ(KrFindChildWindow(note, u"RichEdit", 0), nullptr);
    EXPECT_EQ(KrFindChildWindow(note, u"", 0), nullptr);
    EXPECT_EQ(KrFindChildWindow(nullptr, u"RichEdit20W", 0), nullptr);

    EXPECT_EQ(KrGetTopParentWnd(subject), note);
    // A window that is already top-level has nothing above it, and the answer is null, not the
    // window itself.
    EXPECT_EQ(KrGetTopParentWnd(note), nullptr);
    EXPECT_EQ(KrGetTopParentWnd(nullptr), nullptr);

    EXPECT_EQ(KrGetClassName(subject), u"RichEdit20W");
    EXPECT_EQ(KrGetClassName(nullptr), u"");
    DestroyWindow(note);
    // Destroying the note destroyed its child fields too, so this handle is now stale and must
    // give an empty name.
    EXPECT_EQ(KrGetClassName(subject), u"");
    DestroyWindow(main);
}

TEST_F(WndUtilsTest, StreamsOutTrimmedText)
{
    HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Read);
    HWND subject = oehost::FindDescendant(note, u"RichEdit20W", oehost::kSubjectFieldId);
    ASSERT_NE(subject, nullptr);
    // `read` is the expected return value: false when trimming leaves nothing. Inner spaces stay,
    // a lone carriage return inside the text comes out as "\r\n", and the accented letter becomes
    // the single byte E9 of code page 1252.
    struct Case {
        std::u16string content;
        bool read;
        std::string text;
    } cases[] = {
        {u"", false, ""},
        {u" \t \r\n  ", false, ""},
        {u"  Hello world \r\n\t", true, "Hello world"},
        {u"\r\nline one\rline two  ", true, "line one\r\nline two"},
        {u"  caf\u00E9 ", true, "caf\xE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::U8(c.content));
        SetWindowTextW(subject, c.content.c_str());
        // A leftover value shows that the output is overwritten even when the call returns false.
        std::string text = "stale";
        EXPECT_EQ(KrStreamOutText(subject, text), c.read);
        EXPECT_EQ(text, c.text);
    }
    std::u16string wide;
    // Reads what the last row of the table left in the field, so a row added after it changes this
    // expectation.
    EXPECT_EQ(KrStreamOutText(subject, wide), 1);
    EXPECT_EQ(wide, u"caf\u00E9");

    // In UTF-8 the trailing byte of "\u00E0" is 0xA0, the no-break space of code page 1252: only
    // ASCII white space is trimmed, so the character stays whole.
    platform::SetAnsiCodePage(CP_UTF8);
    SetWindowTextW(subject, u"\u00A0 voil\u00E0\t ");
    std::string utf8;
    EXPECT_TRUE(KrStreamOutText(subject, utf8));
    // The leading no-break space (C2 A0) survives, while the tab and space at the end go. The text
    // then ends in C3 A0, whose last byte a trim by code page 1252 would have cut off.
    EXPECT_EQ(utf8, "\xC2\xA0 voil\xC3\xA0");
    EXPECT_EQ(KrStreamOutText(subject, wide), 1);
    EXPECT_EQ(wide, u"\u00A0 voil\u00E0");
    platform::SetAnsiCodePage(1252);

    std::string text = "stale";
    EXPECT_FALSE(KrStreamOutText(nullptr, text));
    EXPECT_EQ(text, "");
    DestroyWindow(note);
}

TEST_F(WndUtilsTest, ReadsListItemsAndTheirData)
{
    HWND note = oehost::CreateNoteWindow(oehost::NoteKind::Read);
    HWND list = oehost::FindDescendant(note, u"SysListView32", oehost::kAttachmentListId);
    ASSERT_NE(list, nullptr);
    // Clears whatever the window came with, so that indexes 0 and 1 are the two items inserted
    // below.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    // The item data is just this address, with no copy of the text behind it, so the array must
    // outlive the list item.
    static const char16_t kPath[] = u"/tmp/report.pdf";
    struct Item {
        const char16_t* text;
        const char16_t* data;
    } items[] = {{u"report.pdf (12 KB)", kPath}, {u"no data.txt", nullptr}};
    for (int i = 0; i < 2; ++i) {
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = i;
        // The structure also serves for reading text back, hence the non-const pointer; inserting
        // does not write through it.
        item.pszText = const_cast<LPWSTR>(items[i].text);
        item.lParam = reinterpret_cast<LPARAM>(items[i].data);
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    EXPECT_EQ(GetListCtrlItemStringW(list, 0), u"report.pdf (12 KB)");
    EXPECT_EQ(GetListCtrlItemStringW(nullptr, 0), u"");
    EXPECT_EQ(GetListCtrlItemDataAsStringW(list, 0), kPath);
    // Null item data and an index past the end both read as an empty string.
    EXPECT_EQ(GetListCtrlItemDataAsStringW(list, 1), u"");
    EXPECT_EQ(GetListCtrlItemDataAsStringW(list, 7), u"");
    // The old entry must vanish: the helper replaces the list's contents and does not append.
    std::list<std::u16string> texts{u"old"};
    GetAllListCtrlItemStringW(list, texts);
    EXPECT_EQ(texts, (std::list<std::u16string>{u"report.pdf (12 KB)", u"no data.txt"}));
    DestroyWindow(note);
}

TEST_F(WndUtilsTest, NarrowsOnlyFieldsAtTheEdgeBesideAToolbar)
{
    HWND top =
        CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
    auto child = [](HWND parent, const char16_t* cls, int x, int y, int w, bool visible = true) {
        return CreateWindowExW(0, cls, u"", WS_CHILD | (visible ? WS_VISIBLE : 0), x, y, w, 20, parent, nullptr,
                               nullptr, nullptr);
    };
    HWND withBar = child(top, u"Static", 0, 0, 300);
    child(withBar, u"ToolbarWindow32", 0, 100, 50);
    HWND withoutBar = child(top, u"Static", 0, 150, 300);
    // The parents are 300 wide and the threshold is 44. A field at 10 with width 290 ends at 300
    // and shrinks to 246; width 246 ends at 256, exactly 300 - 44, and shrinks to 202; width 245
    // ends at 255 and is left alone. The initialisers create the fields, so they exist before the
    // single resize call.
    struct Case {
        HWND field;
        int width;
    } cases[] = {
        {child(withBar, u"RichEdit20W", 10, 0, 290), 246},          // ends at the parent's edge
        {child(withBar, u"RichEdit20W", 10, 25, 246), 202},         // ends exactly 44 pixels in
        {child(withBar, u"RichEdit20W", 10, 50, 245), 245},         // ends further left
        {child(withBar, u"RichEdit20W", 10, 75, 290, false), 290},  // hidden
        {child(withoutBar, u"RichEdit20W", 10, 0, 290), 290},       // parent holds no toolbar
    };
    ResizeOEEnvChildWndsForSignerUI(top, u"RichEdit20W");
    for (const auto& c : cases) {
        RECT r{};
        GetWindowRect(c.field, &r);
        POINT origin{r.left, r.top};
        // GetWindowRect answers in screen coordinates. Converted to the parent's, the left edge
        // must still be at 10: only the right edge may move.
        ScreenToClient(GetParent(c.field), &origin);
        EXPECT_EQ(r.right - r.left, c.width);
        EXPECT_EQ(origin.x, 10);
    }
    DestroyWindow(top);
}

}  // namespace
