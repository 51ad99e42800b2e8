// Painting. Nothing is drawn: a window's paint is kept as the list of operations it made
// between BeginPaint and EndPaint (frames, fills and texts with their rectangles), which a test
// or the UI driver reads back with platform::ui::LastPaint.
#pragma once

#include <string>
#include <vector>

#include "platform/ui.h"

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

// DrawText formats.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_NOPREFIX 0x00000800
#define DT_END_ELLIPSIS 0x00008000
#define DT_PATH_ELLIPSIS 0x00004000

// The paint's device context; null for a window that does not exist. The update region is the
// client rectangle.
HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);
// A stock brush by number (BLACK_BRUSH...); a system-colour brush by colour index. As with the
// class background, (HBRUSH)(COLOR_xxx + 1) also names a system colour.
HGDIOBJ GetStockObject(int object);
HBRUSH GetSysColorBrush(int index);
// Record the operation on the paint of `dc`; 0 for an unknown device context.
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// `count` -1: up to the terminating zero. Returns a nominal text height (16), 0 on failure.
int DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format);
int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format);
// Records the icon as an operation of kind Icon at (x, y, x + cx, y + cy); its text is the
// icon's name (platform::ui::IconName).
#define DI_NORMAL 0x0003u
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker, UINT flags);
COLORREF SetTextColor(HDC dc, COLORREF colour);  // the previous colour; nothing is drawn
COLORREF SetBkColor(HDC dc, COLORREF colour);

// A device context outside a paint: the drawing calls above are accepted on it and kept, in order,
// as the window's drawing (platform::ui::Drawn). Text is measured with one fixed metric,
// kTextCharWidth pixels a character and kTextHeight high, whatever font is selected, so that
// width rules can be tested. Null for a window that does not exist; GetDC(nullptr) is the screen's.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);  // 1 when the context was released
// The object selected before (null at first); null for an unknown context.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL GetTextExtentPointW(HDC dc, LPCWSTR text, int count, SIZE* size);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size);

namespace platform::ui {

inline constexpr int kTextCharWidth = 7;
inline constexpr int kTextHeight = 16;

struct PaintOperation {
    enum class Kind { Frame, Fill, Text, Icon } kind;
    RECT rect;
    HBRUSH brush;      // frames and fills
    std::string text;  // texts, narrow as given
    UINT format;       // texts
};

// The operations of the window's last finished paint, in order; empty when it never painted.
std::vector<PaintOperation> LastPaint(HWND hwnd);
// The operations drawn on device contexts of GetDC(hwnd), oldest first (owner-drawn menu items
// are drawn on one of their owner's); ClearDrawn forgets them.
std::vector<PaintOperation> Drawn(HWND hwnd);
void ClearDrawn(HWND hwnd);

}  // namespace platform::ui
