// The access list of a protected file of 1 MB and of 1 GiB, plain and in the PDF container: only
// the header is read, so the time must hardly grow with the file. The table gives the 1 GiB
// file's speed (inverse time) over the 1 MB file's; the goal is a time ratio of at most 1.2, that
// is a table value of at least 0.83.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../common/anchored.h"
#include "../common/openssl_enc.h"
#include "../common/peak_rss.h"
#include "manager_world.h"

namespace {

krbench::ManagerWorld& W()
{
    static krbench::ManagerWorld world;
    return world;
}

void View(benchmark::State& state)
{
    const std::filesystem::path file =
        W().ProtectedFile(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!W().View(file)) state.SkipWithError("ViewAccessList failed");
        state.SetIterationTime(krbench::Seconds(start));
    }
    state.counters["peak_rss_MB"] = krbench::PeakRssMb();
}

}  // namespace

int main(int argc, char** argv)
{
    for (int container : {0, 1}) {
        const std::string kind = container ? "/pdf" : "/wpx";
        for (const auto& [name, size] : {std::pair<const char*, int64_t>{"1GiB", int64_t{1} << 30}, {"1MB", 1000 * 1000}})
            benchmark::RegisterBenchmark((name + kind).c_str(), View)
                ->Args({size, container})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    return krbench::RunAnchored(argc, argv, "1GiB", "1MB", 10);
}
