// The hook library's CBT procedure per event, beside a hook that only passes the event on: events
// of codes it does not act on, and the activation of a window already attached.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../common/anchored.h"
#include "outlookexpress/OELaunchParameters.h"
#include "platform/core_string.h"
#include "platform/core_testroot.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

namespace {

namespace fs = std::filesystem;
using HookProc = LRESULT (*)(int, WPARAM, LPARAM);

// All four benchmarks run this fixed number of iterations, so both sides of each pair time the
// same number of calls.
constexpr std::int64_t kEvents = 1000000;

LRESULT CALLBACK Plain(HWND hwnd, UINT m, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, m, wp, lp);
}

struct World {
    platform::testing::ScopedPlatformRoot root;
    HookProc hook = nullptr;
    HookProc passOn = nullptr;  // the anchor
    HWND main = nullptr;

    World()
    {
        platform::ui::SetDriver(nullptr);
        fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        fs::path folder = root.path() / "install";
        fs::create_directories(folder);
        fs::copy_file(bin.parent_path() / "KrHook.so", folder / "KrHook.so");
        fs::copy_file(bin / "oehook_bench_plugin.so", folder / "KrOutlookExpress.so");
        HMODULE library = LoadLibraryW(platform::U16((folder / "KrHook.so").string()).c_str());
        hook = library ? reinterpret_cast<HookProc>(GetProcAddress(library, "CbtHookProc")) : nullptr;
        // Neither library is freed, because hook and passOn point into them for the whole run.
        HMODULE plugin = LoadLibraryW(platform::U16((folder / "KrOutlookExpress.so").string()).c_str());
        passOn = plugin ? reinterpret_cast<HookProc>(GetProcAddress(plugin, "PassOnHook")) : nullptr;
        if (!hook || !passOn) {
            std::fprintf(stderr, "the hook library could not be loaded\n");
            std::exit(1);
        }
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Plain;
        wc.lpszClassName = outlookexpress::kOEMainWindowClass;
        RegisterClassExW(&wc);
        main = CreateWindowExW(0, outlookexpress::kOEMainWindowClass, u"Outlook Express", WS_OVERLAPPED, 0, 0, 1, 1,
                               nullptr, nullptr, nullptr, nullptr);
        // The first event loads the plug-in, which attaches the main window.
        hook(HCBT_CREATEWND, reinterpret_cast<WPARAM>(main), 0);
        if (!GetPropW(main, u"oldproc")) {
            std::fprintf(stderr, "the main window was not attached\n");
            std::exit(1);
        }
    }
};
World& TheWorld()
{
    static World world;
    return world;
}

// Codes the procedure does not act on (move, minimise, focus, system command...).
constexpr int kOtherCodes[] = {0, 1, 2, 6, 7, 8, 9};

// Ours picks the procedure when the template is instantiated, and the pointer is fetched before
// the loop, so neither the choice nor the lookup of the world is timed.
template <bool Ours>
void BM_OtherCodes(benchmark::State& state)
{
    HookProc proc = Ours ? TheWorld().hook : TheWorld().passOn;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(proc(kOtherCodes[i], 0, 0));
        // Steps through the codes in turn and wraps from index 6 to 0. In 1,000,000 iterations
        // each of the seven codes is passed 142,857 times, and the first once more.
        i = i + 1 == std::size(kOtherCodes) ? 0 : i + 1;
    }
}

template <bool Ours>
void BM_ActivateAttached(benchmark::State& state)
{
    HookProc proc = Ours ? TheWorld().hook : TheWorld().passOn;
    auto main = reinterpret_cast<WPARAM>(TheWorld().main);
    for (auto _ : state) benchmark::DoNotOptimize(proc(HCBT_ACTIVATE, main, 0));
}

// The part before the slash matches the two names main gives to RunAnchored; the part after it is
// the same for both sides of a pair.
BENCHMARK(BM_OtherCodes<true>)->Name("KrHook/other_codes")->Iterations(kEvents);
BENCHMARK(BM_OtherCodes<false>)->Name("CallNextHookEx/other_codes")->Iterations(kEvents);
BENCHMARK(BM_ActivateAttached<true>)->Name("KrHook/activate_attached")->Iterations(kEvents);
BENCHMARK(BM_ActivateAttached<false>)->Name("CallNextHookEx/activate_attached")->Iterations(kEvents);

}  // namespace

int main(int argc, char** argv)
{
    // Builds the world before the runs start, so loading and attaching stay out of the first
    // timing and a failed setup exits with 1 before anything is measured.
    TheWorld();
    return krbench::RunAnchored(argc, argv, "KrHook", "CallNextHookEx");
}
