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

void View(benchmark::State& state, size_t size, bool container)
{
    const std::filesystem::path file = W().ProtectedFile(size, container);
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
    // The sizes go into the names, not the arguments, so that the two sizes pair up in the table.
    for (bool container : {false, true}) {
        const std::string kind = container ? "/pdf" : "/wpx";
        for (const auto& [name, size] : {std::pair<const char*, size_t>{"1GiB", size_t{1} << 30}, {"1MB", 1000 * 1000}})
            benchmark::RegisterBenchmark(
                (name + kind).c_str(),
                [size = size, container](benchmark::State& state) { View(state, size, container); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    return krbench::RunAnchored(argc, argv, "1GiB", "1MB", 10);
}
