// Painting as a record of what a window drew.
#include <gtest/gtest.h>

#include "platform/core_testroot_gtest.h"
#include "platform/ui_paint.h"

namespace {

using platform::ui::PaintOperation;

// Gives each test its own 320 by 160 window on top of the base fixture's root. The tests draw with
// the ordinary paint calls and read the outcome back through LastPaint, which changes only when a
// paint ends.
class PaintTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // The default procedure draws nothing of the test's, so the recorded operations come from
        // the test body.
        wc.lpfnWndProc = &DefWindowProcW;
        wc.lpszClassName = u"PaintTestWindow";
        RegisterClassExW(&wc);
        window = CreateWindowExW(0, u"PaintTestWindow", u"", WS_OVERLAPPEDWINDOW, 0, 0, 320, 160, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        DestroyWindow(window);
        PlatformRootTest::TearDown();
    }
    // Null until SetUp fills it; gtest runs TearDown even when the assertion in SetUp fails.
    HWND window = nullptr;
};

TEST_F(PaintTest, APaintKeepsItsOperationsInOrderOnceEnded)
{
    EXPECT_TRUE(platform::ui::LastPaint(window).empty());
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(paint.rcPaint.right, 320);
    EXPECT_EQ(paint.rcPaint.bottom, 160);
    RECT r{1, 2, 300, 150};
    const auto black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    EXPECT_EQ(FrameRect(dc, &r, black), 1);
    EXPECT_EQ(FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW)), 1);
    // A count of 6 keeps "status" out of "status text", while -1 below reads up to the terminator.
    // The result is the text's height, hence 16 for both.
    EXPECT_EQ(DrawTextA(dc, "status text", 6, &r, DT_CENTER | DT_PATH_ELLIPSIS), 16);
    EXPECT_EQ(DrawTextA(dc, "whole", -1, &r, DT_LEFT), 16);
    // Nothing shows before the paint ends.
    EXPECT_TRUE(platform::ui::LastPaint(window).empty());
    EXPECT_TRUE(EndPaint(window, &paint));

    const auto ops = platform::ui::LastPaint(window);
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].kind, PaintOperation::Kind::Frame);
    EXPECT_EQ(ops[0].brush, black);
    EXPECT_EQ(ops[1].kind, PaintOperation::Kind::Fill);
    // A system colour brush is the colour index plus one cast to a handle, not an allocated
    // object.
    EXPECT_EQ(ops[1].brush, reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1)));
    EXPECT_EQ(ops[2].text, "status");
    EXPECT_EQ(ops[2].format, static_cast<UINT>(DT_CENTER | DT_PATH_ELLIPSIS));
    EXPECT_EQ(ops[3].text, "whole");
    EXPECT_EQ(ops[3].rect.top, 2);

    // The next paint replaces it.
    dc = BeginPaint(window, &paint);
    // Nothing was drawn in this paint, so its empty record takes the place of the four operations.
    EXPECT_TRUE(EndPaint(window, &paint));
    EXPECT_TRUE(platform::ui::LastPaint(window).empty());
}

TEST_F(PaintTest, WrongHandlesDrawNothing)
{
    PAINTSTRUCT paint;
    EXPECT_EQ(BeginPaint(nullptr, &paint), nullptr);
    EXPECT_EQ(BeginPaint(window, nullptr), nullptr);
    RECT r{0, 0, 1, 1};
    EXPECT_EQ(FillRect(reinterpret_cast<HDC>(1), &r, nullptr), 0);
    EXPECT_EQ(DrawTextA(reinterpret_cast<HDC>(1), "x", -1, &r, 0), 0);
    EXPECT_EQ(GetStockObject(99), nullptr);
    HDC dc = BeginPaint(window, &paint);
    ASSERT_NE(dc, nullptr);
    // The device context is valid here, so the null text alone causes the 0.
    EXPECT_EQ(DrawTextA(dc, nullptr, -1, &r, 0), 0);
    // The refusal must leave the paint open, or the correct call that follows would fail too.
    EXPECT_FALSE(EndPaint(GetDesktopWindow(), &paint));  // not the window it began on
    EXPECT_TRUE(EndPaint(window, &paint));
    EXPECT_FALSE(EndPaint(window, &paint));  // ended already
}

}  // namespace
