// What the benchmarks of one piece of work at 1, 10 and 100 MB share: input generated as it is
// read and output counted and dropped, so that memory is the code's own; each side registered at
// the three sizes (fewer iterations the larger); our side reporting the process's peak resident
// memory so far, which must not grow with the size (run one size alone with --benchmark_filter to
// read its own peak).
#ifndef BENCH_COMMON_SIZED_RUNS_H
#define BENCH_COMMON_SIZED_RUNS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "check.h"
#include "peak_rss.h"
#include "pluginlib/KrEngine.h"

namespace krbench {

constexpr size_t kMB = 1000 * 1000;

// Pseudo-random bytes (they do not compress), generated as read.
struct Generator {
    size_t size;
    size_t pos = 0;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    size_t Read(void* buffer, size_t capacity)
    {
        const size_t n = std::min(capacity, size - pos);
        auto* out = static_cast<unsigned char*>(buffer);
        for (size_t done = 0; done < n; done += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(out + done, &state, std::min<size_t>(8, n - done));
        }
        pos += n;
        return n;
    }
};

class GeneratedInput : public KrInputStream {
public:
    explicit GeneratedInput(size_t size) : gen_{size} {}
    uint32_t ReadBytes(void* buffer, uint32_t capacity) override
    {
        return static_cast<uint32_t>(gen_.Read(buffer, capacity));
    }
    void UnreadBytes(uint32_t) override {}

private:
    Generator gen_;
};

class CountingOutput : public KrOutputStream {
public:
    void WriteBytes(const void*, uint32_t count) override { written += count; }
    uint64_t written = 0;
};

// One side's runs: the work of the size in MB given as the argument, returning the bytes it wrote.
template <class World, uint64_t (World::*Run)(size_t)>
void MeasureSized(benchmark::State& state, World& world, bool ours)
{
    const size_t size = static_cast<size_t>(state.range(0)) * kMB;
    uint64_t out = 0;
    for (auto _ : state) out = (world.*Run)(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["output_MB"] = static_cast<double>(out) / kMB;
    if (ours) state.counters["peak_rss_MB"] = PeakRssMb();
}

// Registers each named benchmark as "<name>/<n>MB" for 1, 10 and 100 MB.
inline void RegisterSized(std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>> benchmarks)
{
    for (int mb : {1, 10, 100}) {
        const std::string size = std::to_string(mb) + "MB";
        const int iterations = mb == 100 ? 1 : mb == 10 ? 3 : 10;
        for (const auto& [name, function] : benchmarks) {
            benchmark::RegisterBenchmark((std::string(name) + "/" + size).c_str(), function)
                ->Arg(mb)
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace krbench

#endif  // BENCH_COMMON_SIZED_RUNS_H
