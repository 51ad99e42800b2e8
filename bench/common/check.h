// Set-up that fails ends the benchmark program: a measurement of broken work means nothing.
#ifndef BENCH_COMMON_CHECK_H
#define BENCH_COMMON_CHECK_H

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace krbench {

inline void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
        std::abort();
    }
}

}  // namespace krbench

#endif  // BENCH_COMMON_CHECK_H
