// The process's peak resident memory so far, which the benchmarks report beside their times.
#ifndef BENCH_COMMON_PEAK_RSS_H
#define BENCH_COMMON_PEAK_RSS_H

#include <sys/resource.h>

namespace krbench {

inline double PeakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

}  // namespace krbench

#endif  // BENCH_COMMON_PEAK_RSS_H
