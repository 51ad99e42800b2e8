// Benchmarks that measure our code beside an anchor (OpenSSL, libxml2, cp) doing the same work.
// Each case is registered twice, as "<ours>/<case>" and "<anchor>/<case>". RunAnchored runs every
// registered benchmark for several repetitions, the repetitions of all benchmarks interleaved in
// random order so that drift of the machine (other load, frequency, page cache) falls on both
// sides alike, and ends with a table: for each case, our speed divided by the anchor's, as the
// median over the repetitions with the lowest and highest ratio beside it. A ratio above 1 means
// ours is faster. Speed is bytes per second where a benchmark counts bytes, else the inverse of
// the real time per iteration; the i-th repetition of ours is paired with the anchor's i-th.
//
// Command-line flags of Google Benchmark still apply and override the defaults set here
// (--benchmark_repetitions, --benchmark_enable_random_interleaving, --benchmark_filter ...).
#ifndef BENCH_COMMON_ANCHORED_H
#define BENCH_COMMON_ANCHORED_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace krbench {

class AnchoredReporter : public benchmark::ConsoleReporter {
public:
    AnchoredReporter(const std::string& ours, const std::string& anchor)
        : title_(ours + " speed / " + anchor + " speed"), ours_(ours + "/"), anchor_(anchor + "/")
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            double speed = 0;
            if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) {
                speed = it->second.value;
            } else {
                const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                speed = seconds > 0 ? 1 / seconds : 0;
            }
            if (speed <= 0) continue;
            // The name without the repetition suffix Google Benchmark may add.
            std::vector<double>& samples = speeds_[r.run_name.str()];
            const auto at = static_cast<size_t>(std::max<int64_t>(r.repetition_index, 0));
            if (samples.size() <= at) samples.resize(at + 1, 0);
            samples[at] = speed;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const auto& [name, ourSpeeds] : speeds_) {
            if (name.rfind(ours_, 0) != 0) continue;
            const std::string work = name.substr(ours_.size());
            auto other = speeds_.find(anchor_ + work);
            if (other == speeds_.end()) continue;
            std::vector<double> ratios;
            for (size_t i = 0; i < ourSpeeds.size() && i < other->second.size(); ++i)
                if (ourSpeeds[i] > 0 && other->second[i] > 0) ratios.push_back(ourSpeeds[i] / other->second[i]);
            if (ratios.empty()) continue;
            std::sort(ratios.begin(), ratios.end());
            const size_t n = ratios.size();
            const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
            if (!header) {
                std::printf("\n%-40s %8s %8s %8s %5s\n", title_.c_str(), "median", "lowest", "highest", "reps");
                header = true;
            }
            std::printf("%-40s %8.3f %8.3f %8.3f %5zu\n", work.c_str(), median, ratios.front(), ratios.back(), n);
        }
    }

private:
    std::string title_, ours_, anchor_;
    std::map<std::string, std::vector<double>> speeds_;
};

// Runs what is registered, `repetitions` times each, interleaved, and prints the ratio table.
inline int RunAnchored(int argc, char** argv, const char* ours, const char* anchor, int repetitions = 10)
{
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args;
    args.push_back(argv[0]);
    args.push_back(reps.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);  // later flags win
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    AnchoredReporter reporter(ours, anchor);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace krbench

#endif  // BENCH_COMMON_ANCHORED_H
