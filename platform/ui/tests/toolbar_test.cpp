// The common controls' tool bar and tab strip, text measuring, objects handed over in a message
// result, and system modules a test takes away.
#include <gtest/gtest.h>

#include "platform/com_object.h"
#include "platform/core_library.h"
#include "platform/core_testroot_gtest.h"
#include "platform/oleacc.h"
#include "platform/ui_controls.h"
#include "platform/ui_driver.h"
#include "platform/ui_paint.h"
#include "platform/ui_propsheet.h"

namespace {

// Each tool bar test drives a real parent, tool bar and tool tip built anew by the fixture,
// sending control messages and checking what later messages report. Clicks travel from
// PressToolbarButton through the tool bar to the parent's procedure, which logs WM_COMMAND in this
// shared list for the test to read. Tab texts and text measuring use the same windows. The last
// test needs no window: it passes a COM object through a message result, then hides and restores
// the module that does this.
std::vector<std::pair<UINT, WPARAM>> g_commands;

LRESULT CALLBACK ParentProc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_COMMAND) g_commands.push_back({m, wp});
    return DefWindowProcW(hwnd, m, wp, lp);
}

class ToolbarTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        // The list outlives a test, so it is emptied here; otherwise the count of clicks would
        // include those of an earlier test.
        g_commands.clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &ParentProc;
        wc.lpszClassName = u"ToolbarTestParent";
        // The result goes unchecked because each test of the fixture registers the same class name
        // again; the window creation below needs only that the class exists.
        RegisterClassExW(&wc);
        parent_ = CreateWindowExW(0, u"ToolbarTestParent", u"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 100,
                                  nullptr, nullptr, nullptr, nullptr);
        toolbar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 300, 22, parent_, nullptr,
                                   nullptr, nullptr);
        tooltip_ =
            CreateWindowExW(0, u"tooltips_class32", u"", WS_POPUP, 0, 0, 0, 0, parent_, nullptr, nullptr, nullptr);
        // Must come before any Add: the tool bar registers a tool for each button added from then
        // on, and the tip text test relies on it.
        SendMessageW(toolbar_, TB_SETTOOLTIPS, reinterpret_cast<WPARAM>(tooltip_), 0);
    }
    void TearDown() override
    {
        // Destroying the parent also takes down its child tool bar and the tool tip popup it owns,
        // so neither is destroyed separately.
        DestroyWindow(parent_);
        PlatformRootTest::TearDown();
    }
    // Appends one button at the end, so the order of calls sets the indexes. The string index
    // stays 0 from the zeroed structure, and the result of the message is not checked here.
    void Add(int command, BYTE state, BYTE style, int bitmap = 0)
    {
        TBBUTTON b{};
        b.iBitmap = bitmap;
        b.idCommand = command;
        b.fsState = state;
        b.fsStyle = style;
        SendMessageW(toolbar_, TB_ADDBUTTONSA, 1, reinterpret_cast<LPARAM>(&b));
    }
    HWND parent_ = nullptr;
    HWND toolbar_ = nullptr;
    HWND tooltip_ = nullptr;
};

TEST_F(ToolbarTest, ButtonsStringsStatesAndClicks)
{
    Add(10, TBSTATE_ENABLED, BTNS_BUTTON, 3);
    Add(20, TBSTATE_ENABLED, BTNS_CHECK);
    Add(30, 0, BTNS_BUTTON);
    // The list of strings ends at an empty one: the written \0 plus the literal's own terminator.
    // The reply is the index of the first string added, so two strings here make the next call
    // answer 2, and an empty list answers -1.
    EXPECT_EQ(0, SendMessageW(toolbar_, TB_ADDSTRINGA, 0, reinterpret_cast<LPARAM>("One\0Two\0")));
    EXPECT_EQ(2, SendMessageW(toolbar_, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(u"Three\0")));
    EXPECT_EQ(-1, SendMessageW(toolbar_, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(u"")));

    TBBUTTON inserted{};
    inserted.iBitmap = static_cast<int>(SendMessageW(toolbar_, TB_GETBITMAP, 10, 0));
    inserted.idCommand = 40;
    inserted.fsState = TBSTATE_ENABLED;
    inserted.iString = 2;
    // Inserting at index 1 makes the order 10, 40, 20, 30. The later index-based and geometry
    // checks depend on it.
    ASSERT_TRUE(SendMessageW(toolbar_, TB_INSERTBUTTONA, 1, reinterpret_cast<LPARAM>(&inserted)));
    TBBUTTON read{};
    ASSERT_TRUE(SendMessageW(toolbar_, TB_GETBUTTON, 1, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(40, read.idCommand);
    EXPECT_EQ(3, read.iBitmap);
    EXPECT_EQ(2, read.iString);
    EXPECT_EQ(4, SendMessageW(toolbar_, TB_BUTTONCOUNT, 0, 0));

    // Each button added after the tool tip was given has a tool whose text can be set.
    TTTOOLINFOW tool{};
    // A tool is identified by its window and the button's command id, not by the button's index.
    tool.hwnd = toolbar_;
    tool.uId = 40;
    tool.lpszText = const_cast<LPWSTR>(u"Tip");
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    char16_t text[16] = {};
    // The text pointer must be switched to a writable buffer before the read, since TTM_GETTEXTW
    // writes through it; 16 is the buffer's size in characters.
    tool.lpszText = text;
    SendMessageW(tooltip_, TTM_GETTEXTW, 16, reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(std::u16string(u"Tip"), text);
    EXPECT_EQ(tooltip_, reinterpret_cast<HWND>(SendMessageW(toolbar_, TB_GETTOOLTIPS, 0, 0)));

    // Takes an index, unlike TB_GETSTATE, which takes a command id. Index 3 is button 30, so it
    // answers to 31 afterwards and id 30 yields -1.
    EXPECT_TRUE(SendMessageW(toolbar_, TB_SETCMDID, 3, 31));
    EXPECT_EQ(TBSTATE_ENABLED, SendMessageW(toolbar_, TB_GETSTATE, 40, 0));
    EXPECT_EQ(-1, SendMessageW(toolbar_, TB_GETSTATE, 30, 0));
    SendMessageW(toolbar_, TB_PRESSBUTTON, 40, TRUE);
    EXPECT_EQ(TBSTATE_ENABLED | TBSTATE_PRESSED, SendMessageW(toolbar_, TB_GETSTATE, 40, 0));
    SendMessageW(toolbar_, TB_SETSTATE, 40, TBSTATE_ENABLED);
    EXPECT_EQ(TBSTATE_ENABLED, SendMessageW(toolbar_, TB_GETSTATE, 40, 0));

    // Geometry: side by side, hidden buttons take no room.
    RECT r{};
    ASSERT_TRUE(SendMessageW(toolbar_, TB_GETRECT, 20, reinterpret_cast<LPARAM>(&r)));
    EXPECT_EQ(2 * kToolbarButtonWidth, r.left);
    SendMessageW(toolbar_, TB_HIDEBUTTON, 40, TRUE);
    // With 40 hidden, button 20 moves left into the second slot, so a point one pixel into it hits
    // 20. The reply is still index 2, because hidden buttons keep their place in the numbering.
    POINT p{kToolbarButtonWidth + 1, 5};
    EXPECT_EQ(2, SendMessageW(toolbar_, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&p)));
    p.x = 10 * kToolbarButtonWidth;
    EXPECT_EQ(-1, SendMessageW(toolbar_, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&p)));

    // Clicks: the parent hears the command; a check button flips; disabled and hidden ones refuse.
    EXPECT_TRUE(platform::ui::PressToolbarButton(toolbar_, 20));
    EXPECT_TRUE(SendMessageW(toolbar_, TB_ISBUTTONCHECKED, 20, 0));
    EXPECT_TRUE(platform::ui::PressToolbarButton(toolbar_, 10));
    // Button 31 was added with state 0, so it is disabled; 40 is hidden and 99 does not exist.
    // None of them adds to the two commands logged.
    EXPECT_FALSE(platform::ui::PressToolbarButton(toolbar_, 31));
    EXPECT_FALSE(platform::ui::PressToolbarButton(toolbar_, 40));
    EXPECT_FALSE(platform::ui::PressToolbarButton(toolbar_, 99));
    ASSERT_EQ(2u, g_commands.size());
    EXPECT_EQ(20u, LOWORD(g_commands[0].second));
    EXPECT_EQ(10u, LOWORD(g_commands[1].second));

    EXPECT_TRUE(SendMessageW(toolbar_, TB_DELETEBUTTON, 0, 0));
    // Deleting index 0 left three buttons at indexes 0 to 2, so index 3 is now out of range.
    EXPECT_FALSE(SendMessageW(toolbar_, TB_DELETEBUTTON, 3, 0));
    EXPECT_EQ(3, SendMessageW(toolbar_, TB_BUTTONCOUNT, 0, 0));
}

TEST_F(ToolbarTest, TabTextsAndTheFixedTextMetric)
{
    HWND tabs = CreateWindowExW(0, WC_TABCONTROLW, u"", WS_CHILD | WS_VISIBLE, 0, 30, 200, 20, parent_, nullptr,
                                nullptr, nullptr);
    for (const char16_t* name : {u"Edit", u"Source"}) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPWSTR>(name);
        // Index 9 is past the end, so each tab is appended: Edit becomes 0 and Source 1.
        SendMessageW(tabs, TCM_INSERTITEMW, 9, reinterpret_cast<LPARAM>(&item));
    }
    SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
    char16_t text[4] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    // The size counts the terminator, leaving room for three characters of "Source".
    item.cchTextMax = 4;
    ASSERT_TRUE(
        SendMessageW(tabs, TCM_GETITEMW, SendMessageW(tabs, TCM_GETCURSEL, 0, 0), reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(std::u16string(u"Sou"), text);  // cut to the buffer
    EXPECT_FALSE(SendMessageW(tabs, TCM_GETITEMW, 2, reinterpret_cast<LPARAM>(&item)));

    HDC dc = GetDC(toolbar_);
    ASSERT_NE(nullptr, dc);
    EXPECT_EQ(nullptr, SelectObject(dc, reinterpret_cast<HGDIOBJ>(0x55)));
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPointW(dc, u"Send Secure", 11, &size));
    // Every character has the same width, so the 11 characters measure 11 times that constant
    // whatever the letters are.
    EXPECT_EQ(11 * platform::ui::kTextCharWidth, size.cx);
    EXPECT_EQ(platform::ui::kTextHeight, size.cy);
    EXPECT_EQ(1, ReleaseDC(toolbar_, dc));
    // A released device context no longer measures text.
    EXPECT_FALSE(GetTextExtentPointW(dc, u"x", 1, &size));
}

class Thing final : public platform::com::Object<Thing, IOleWindow> {
public:
    STDMETHODIMP GetWindow(HWND* window) override
    {
        *window = nullptr;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return S_OK; }
};

TEST(OleaccTest, AnObjectCrossesAMessageResultOnceAndOnlyFromTheSystemModule)
{
    IOleWindow* thing = nullptr;
    ASSERT_EQ(S_OK, Thing::CreateInstance(nullptr, IID_IOleWindow, reinterpret_cast<void**>(&thing)));
    HMODULE oleacc = LoadLibraryExW(u"OLEACC.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, oleacc);
    auto toResult =
        reinterpret_cast<LRESULT (*)(REFIID, WPARAM, IUnknown*)>(GetProcAddress(oleacc, "LresultFromObject"));
    auto fromResult = reinterpret_cast<LPFNOBJECTFROMLRESULT>(GetProcAddress(oleacc, "ObjectFromLresult"));
    ASSERT_TRUE(toResult && fromResult);
    LRESULT result = toResult(IID_IOleWindow, 0, thing);
    // The message result holds its own reference, so the object survives this release until it is
    // fetched below.
    thing->Release();
    ASSERT_GT(result, 0);
    IUnknown* back = nullptr;
    ASSERT_EQ(S_OK, fromResult(result, IID_IUnknown, 0, reinterpret_cast<void**>(&back)));
    back->Release();
    // The first fetch used the result up; a second one with the same value is refused.
    EXPECT_EQ(E_INVALIDARG, fromResult(result, IID_IUnknown, 0, reinterpret_cast<void**>(&back)));

    platform::HideSystemModule("oleacc.dll", true);
    // Hiding wins even though the module was loaded above and never freed.
    EXPECT_EQ(nullptr, LoadLibraryExW(u"OLEACC.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    platform::HideSystemModule("oleacc.dll", false);
    // Once restored, the module is also found by a lower-case name without its extension.
    EXPECT_NE(nullptr, LoadLibraryExW(u"oleacc", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    // A library of another name is never searched for with the flag.
    EXPECT_EQ(nullptr, LoadLibraryExW(u"libkrplatform.so", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace
