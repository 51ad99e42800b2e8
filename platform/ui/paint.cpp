// Painting as a record of operations per window.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core_string.h"
#include "platform/ui_paint.h"

namespace {

// Operations gathered between BeginPaint and EndPaint. EndPaint compares `window` with the handle
// it is given, so a context can only be closed for the window it was opened on.
struct Paint {
    HWND window = nullptr;
    std::vector<platform::ui::PaintOperation> operations;
};

// Guards the maps below and g_nextDc. It is not recursive, so code that holds it must not call
// Record, which takes it itself.
std::mutex g_mutex;
// Open paints by device context (one per BeginPaint), finished ones by window.
std::map<HDC, Paint>& Open()
{
    // Allocated once and never deleted, so no destructor runs at exit and the map stays usable
    // during static destruction. The other map accessors here do the same.
    static auto* open = new std::map<HDC, Paint>();
    return *open;
}
std::map<HWND, std::vector<platform::ui::PaintOperation>>& Finished()
{
    static auto* finished = new std::map<HWND, std::vector<platform::ui::PaintOperation>>();
    return *finished;
}
// BeginPaint and GetDC both draw from this counter under the lock, so a handle value stands for
// either a paint or a GetDC context, not both.
std::uintptr_t g_nextDc = 0x10000;

// Contexts of GetDC, with the object selected into each, and the window each was got for.
std::map<HDC, HGDIOBJ>& Measuring()
{
    static auto* contexts = new std::map<HDC, HGDIOBJ>();
    return *contexts;
}
std::map<HDC, HWND>& MeasuringWindow()
{
    static auto* windows = new std::map<HDC, HWND>();
    return *windows;
}
std::map<HWND, std::vector<platform::ui::PaintOperation>>& DrawnOn()
{
    static auto* drawn = new std::map<HWND, std::vector<platform::ui::PaintOperation>>();
    return *drawn;
}

// The caller must already hold g_mutex.
bool KnownDc(HDC dc)
{
    return Open().count(dc) || Measuring().count(dc);
}

// Appends to the open paint of `dc` or, for a context of GetDC, to what was drawn directly on its
// window. Returns 0 for a context that is unknown, ended or released; the drawing calls turn that
// into their own failure value.
int Record(HDC dc, platform::ui::PaintOperation operation)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Open().find(dc);
    if (it != Open().end()) {
        it->second.operations.push_back(std::move(operation));
        return 1;
    }
    auto window = MeasuringWindow().find(dc);
    if (window == MeasuringWindow().end()) return 0;
    // GetDC accepts a null window, and drawing on such a context is kept under the null key.
    DrawnOn()[window->second].push_back(std::move(operation));
    return 1;
}

}  // namespace

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint)
{
    if (!paint || !IsWindow(hwnd)) return nullptr;
    std::memset(paint, 0, sizeof *paint);
    // The whole client area is reported as the area to paint. The window calls come before the
    // lock, so g_mutex is not held while they run.
    GetClientRect(hwnd, &paint->rcPaint);
    std::lock_guard<std::mutex> lock(g_mutex);
    HDC dc = reinterpret_cast<HDC>(g_nextDc++);
    Open()[dc].window = hwnd;
    paint->hdc = dc;
    return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint)
{
    if (!paint) return FALSE;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Open().find(paint->hdc);
    if (it == Open().end() || it->second.window != hwnd) return FALSE;
    // Replaces the window's previous paint instead of adding to it. An empty paint also replaces
    // it.
    Finished()[hwnd] = std::move(it->second.operations);
    Open().erase(it);
    return TRUE;
}

HGDIOBJ GetStockObject(int object)
{
    // Relies on the stock brushes being numbered without gaps from WHITE_BRUSH (0) to NULL_BRUSH
    // (5); pens and fonts lie outside and give null. BLACK_BRUSH (4) becomes 0x8004.
    if (object < WHITE_BRUSH || object > NULL_BRUSH) return nullptr;
    return reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(0x8000 + object));
}

HBRUSH GetSysColorBrush(int index)
{
    // The + 1 follows the Windows convention for a system colour used as a brush, and keeps index
    // 0 from becoming a null handle: COLOR_WINDOW (5) gives 6.
    return reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(index + 1));
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush)
{
    if (!rect) return 0;
    return Record(dc, {platform::ui::PaintOperation::Kind::Frame, *rect, brush, {}, 0});
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush)
{
    if (!rect) return 0;
    return Record(dc, {platform::ui::PaintOperation::Kind::Fill, *rect, brush, {}, 0});
}

int DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format)
{
    if (!text || !rect) return 0;
    // A negative count means the text ends at its terminator; otherwise exactly `count` characters
    // are taken and no terminator is needed.
    std::string s = count < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(count));
    return Record(dc, {platform::ui::PaintOperation::Kind::Text, *rect, nullptr, std::move(s), format}) ? 16 : 0;
}

int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format)
{
    if (!text || !rect) return 0;
    std::u16string s = count < 0 ? std::u16string(text) : std::u16string(text, static_cast<std::size_t>(count));
    // Passed through U8 so that both text calls fill the same field of the operation.
    return Record(dc, {platform::ui::PaintOperation::Kind::Text, *rect, nullptr, platform::U8(s), format}) ? 16 : 0;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT)
{
    if (!icon) return FALSE;
    // Turns position and size into corners: x = 10 with cx = 16 gives a right edge of 26.
    RECT r{x, y, x + cx, y + cy};
    return Record(dc,
                  {platform::ui::PaintOperation::Kind::Icon, r, nullptr, platform::U8(platform::ui::IconName(icon)), 0})
               ? TRUE
               : FALSE;
}

COLORREF SetTextColor(HDC, COLORREF)
{
    return RGB(0, 0, 0);
}

COLORREF SetBkColor(HDC, COLORREF)
{
    return RGB(255, 255, 255);
}

HDC GetDC(HWND hwnd)
{
    if (hwnd && !IsWindow(hwnd)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    HDC dc = reinterpret_cast<HDC>(g_nextDc++);
    // Null means nothing has been selected yet, and it is what the first SelectObject returns.
    Measuring()[dc] = nullptr;
    MeasuringWindow()[dc] = hwnd;
    return dc;
}

int ReleaseDC(HWND, HDC dc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Both maps must lose the entry: Record looks in this one, KnownDc and SelectObject in the
    // other. What was drawn stays until ClearDrawn.
    MeasuringWindow().erase(dc);
    return Measuring().erase(dc) ? 1 : 0;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Measuring().find(dc);
    if (it == Measuring().end()) return nullptr;
    HGDIOBJ old = it->second;
    it->second = object;
    return old;
}

BOOL GetTextExtentPointW(HDC dc, LPCWSTR text, int count, SIZE* size)
{
    if (!size || count < 0 || (count > 0 && !text)) return FALSE;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!KnownDc(dc)) return FALSE;
    }
    // Characters all count the same width, so the text is not read: 5 characters give 5 *
    // kTextCharWidth, and a count of 0 is valid with a null text.
    size->cx = count * platform::ui::kTextCharWidth;
    size->cy = platform::ui::kTextHeight;
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size)
{
    return GetTextExtentPointW(dc, text, count, size);
}

namespace platform::ui {

// Returns a copy, so the caller can walk through it without the lock while drawing goes on.
std::vector<PaintOperation> Drawn(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = DrawnOn().find(hwnd);
    return it == DrawnOn().end() ? std::vector<PaintOperation>() : it->second;
}

void ClearDrawn(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    DrawnOn().erase(hwnd);
}

// Gives the operations of the last paint that EndPaint closed; one still open is not included.
std::vector<PaintOperation> LastPaint(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Finished().find(hwnd);
    return it == Finished().end() ? std::vector<PaintOperation>() : it->second;
}

}  // namespace platform::ui
