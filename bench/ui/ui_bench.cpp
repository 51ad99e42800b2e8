// The window manager's message paths, dialog creation and rich-text reading.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core_testroot.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

// Times sends within a thread and across threads, a post-and-fetch round trip, dialog creation
// with teardown, and RTF streaming. The benchmarks call TheWorld first, since the platform root
// and the BenchEcho class have to exist before windows are made. Echo answers WM_USER with wParam
// plus one, so the result of a send depends on its input.
LRESULT CALLBACK Echo(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_USER) return static_cast<LRESULT>(wp) + 1;
    return DefWindowProcW(hwnd, m, wp, lp);
}

struct World {
    platform::testing::ScopedPlatformRoot root;
    World()
    {
        platform::ui::SetDriver(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Echo;
        wc.lpszClassName = u"BenchEcho";
        RegisterClassExW(&wc);
    }
};
// The static object registers the window class once per process; registering the same name again
// would fail.
World& TheWorld()
{
    static World world;
    return world;
}

HWND MakeEcho()
{
    return CreateWindowExW(0, u"BenchEcho", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

void BM_SendSameThread(benchmark::State& state)
{
    TheWorld();
    HWND w = MakeEcho();
    WPARAM i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(w, WM_USER, i++, 0));
    DestroyWindow(w);
}
BENCHMARK(BM_SendSameThread);

void BM_SendOtherThread(benchmark::State& state)
{
    TheWorld();
    std::atomic<HWND> w{nullptr};
    std::atomic<DWORD> tid{0};
    std::thread t([&] {
        // A window belongs to the thread that creates it, so it is made and destroyed here. Sends
        // from the benchmark thread are answered while this thread waits in GetMessageW.
        w = MakeEcho();
        tid = GetCurrentThreadId();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        DestroyWindow(w);
    });
    while (!w.load()) std::this_thread::yield();
    WPARAM i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(w.load(), WM_USER, i++, 0));
    // PostQuitMessage ends the loop of the thread it is called on, so it has to run there. tid is
    // stored after w, but a send that has returned shows the thread had reached its message loop,
    // so tid is set by now.
    platform::ui::RunOnThread(tid.load(), [] { PostQuitMessage(0); });
    t.join();
}
// Much of the work happens on the other thread, which the benchmark thread's CPU time would miss.
BENCHMARK(BM_SendOtherThread)->UseRealTime();

void BM_PostAndGet(benchmark::State& state)
{
    TheWorld();
    HWND w = MakeEcho();
    MSG msg;
    // Posting before fetching means that a message is already queued, so GetMessageW doesn't wait.
    for (auto _ : state) {
        PostMessageW(w, WM_USER, 1, 0);
        GetMessageW(&msg, nullptr, 0, 0);
        DispatchMessageW(&msg);
    }
    DestroyWindow(w);
}
BENCHMARK(BM_PostAndGet);

INT_PTR CALLBACK Plain(HWND, UINT m, WPARAM, LPARAM)
{
    // TRUE for WM_INITDIALOG lets the system set the initial focus; FALSE leaves other messages to
    // the default dialog handling.
    return m == WM_INITDIALOG;
}

void BM_DialogCreateDestroy(benchmark::State& state)
{
    TheWorld();
    platform::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION;
    t.caption = u"Bench";
    t.cx = 200;
    t.cy = 100;
    for (int i = 0; i < 8; ++i)
        t.items.push_back({u"BUTTON", u"Button", 100 + i, BS_PUSHBUTTON | WS_TABSTOP, 0, 10, 10, 50, 14});
    t.items.push_back({u"COMBOBOX", u"", 300, CBS_DROPDOWN, 0, 10, 30, 100, 60});
    t.items.push_back({u"SysListView32", u"", 301, LVS_REPORT, 0, 10, 50, 100, 60});
    for (auto _ : state) DestroyWindow(CreateDialogIndirectParamW(nullptr, &t, nullptr, &Plain, 0));
}
BENCHMARK(BM_DialogCreateDestroy);

struct Source {
    const std::string* bytes;
    std::size_t pos;
};
DWORD CALLBACK Read(DWORD_PTR cookie, LPBYTE buffer, LONG bytes, LONG* done)
{
    auto* s = reinterpret_cast<Source*>(cookie);
    // Copies what fits or what is left: with 100 bytes remaining and room for 4096, n is 100. The
    // next call gives 0, and a count of 0 ends the stream.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), s->bytes->size() - s->pos);
    std::memcpy(buffer, s->bytes->data() + s->pos, n);
    s->pos += n;
    *done = static_cast<LONG>(n);
    return 0;
}

void BM_RichTextIn(benchmark::State& state)
{
    TheWorld();
    HWND rich = CreateWindowExW(0, u"RichEdit20W", u"", ES_MULTILINE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    std::string rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\pard ";
    while (rtf.size() < static_cast<std::size_t>(state.range(0))) rtf += "Caf\\'e9 and \\b bold\\b0  text\\par\r\n";
    rtf += "}";
    for (auto _ : state) {
        // A new Source starts again at byte 0. SF_RTF without SFF_SELECTION replaces the control's
        // content, so text doesn't pile up over the iterations.
        Source s{&rtf, 0};
        EDITSTREAM es{reinterpret_cast<DWORD_PTR>(&s), 0, &Read};
        SendMessageW(rich, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&es));
    }
    // Counts the real size, which passes 65536 because whole lines are added until it is reached
    // and a closing brace follows.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rtf.size()));
    DestroyWindow(rich);
}
BENCHMARK(BM_RichTextIn)->Arg(64 << 10);

}  // namespace
BENCHMARK_MAIN();
