// The plug-in's window searches on the test host's main window tree, beside a bare
// EnumChildWindows walk of the same tree that only collects the handles: the walk every search
// is built on, so the ratio is what the searches add (class names read and compared, the
// thread's result array).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "../common/anchored.h"
#include "KrGUIHandler.h"
#include "KrOEUtility.h"
#include "KrWndUtils.h"
#include "oehost.h"
#include "platform/core_testroot.h"

namespace {

struct World {
    platform::testing::ScopedPlatformRoot root;
    HWND main = nullptr;
    int windows = 0;
    std::shared_ptr<KrOEUtility> utility;
    std::unique_ptr<KrGUIHandler> handler;

    World()
    {
        main = oehost::CreateMainWindow();
        // The panes Outlook Express shows beside those the host plays (folder list, contacts,
        // Outlook bar, status bar...), so that the tree has the size of a real main window.
        for (int pane = 0; pane < 8; ++pane) {
            HWND holder = CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, main, nullptr,
                                          nullptr, nullptr);
            for (int i = 0; i < 5; ++i)
                CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, holder, nullptr, nullptr,
                                nullptr);
        }
        windows = static_cast<int>(KrGetAllChildrenWnds(main, u"", false).size()) + 1;
        utility = std::make_shared<KrOEUtility>();
        handler = std::make_unique<KrGUIHandler>(utility, nullptr, main);
    }
};

World& TheWorld()
{
    static World* world = new World();
    return *world;
}

BOOL CALLBACK Collect(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

void BM_BareWalk(benchmark::State& state)
{
    HWND main = TheWorld().main;
    std::vector<HWND> found;
    for (auto _ : state) {
        found.clear();
        EnumChildWindows(main, &Collect, reinterpret_cast<LPARAM>(&found));
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["windows"] = TheWorld().windows;
}

void BM_AllChildren(benchmark::State& state)
{
    HWND main = TheWorld().main;
    for (auto _ : state) benchmark::DoNotOptimize(KrGetAllChildrenWnds(main, u"", false).data());
    state.counters["windows"] = TheWorld().windows;
}

void BM_ClassSearch(benchmark::State& state)
{
    HWND main = TheWorld().main;
    for (auto _ : state) benchmark::DoNotOptimize(KrGetAllChildrenWnds(main, u"richedit", false).data());
}

void BM_BodyWindow(benchmark::State& state)
{
    KrGUIHandler& handler = *TheWorld().handler;
    HWND main = TheWorld().main;
    for (auto _ : state) benchmark::DoNotOptimize(handler.FindExplorerWindow(main, 1));
    if (!handler.FindExplorerWindow(main, 1)) state.SkipWithError("the body window was not found");
}

BENCHMARK(BM_AllChildren)->Name("KrWndUtils/all_children");
BENCHMARK(BM_BareWalk)->Name("EnumChildWindows/all_children");
BENCHMARK(BM_ClassSearch)->Name("KrWndUtils/class_search");
BENCHMARK(BM_BareWalk)->Name("EnumChildWindows/class_search");
BENCHMARK(BM_BodyWindow)->Name("KrWndUtils/body_window");
BENCHMARK(BM_BareWalk)->Name("EnumChildWindows/body_window");

}  // namespace

int main(int argc, char** argv)
{
    TheWorld();
    return krbench::RunAnchored(argc, argv, "KrWndUtils", "EnumChildWindows");
}
