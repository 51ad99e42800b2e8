// Shared by the fuzz targets: a property check that stops the run (libFuzzer keeps the input that
// broke it) and a toolkit library context that lives for the whole run.
#ifndef TESTING_FUZZ_KRFUZZ_H
#define TESTING_FUZZ_KRFUZZ_H

#include <cstdio>
#include <cstdlib>

// Fails the run with the broken property named: a target checks what its parser promises, not only
// that nothing crashes.
#define KR_FUZZ_CHECK(cond)                                                                         \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)

// Targets built against the toolkit share its library context: made on first use, kept for the run.
#if __has_include("tn/libctx.h")
#include "tn/libctx.h"

inline TnLibCtx* KrFuzzLib()
{
    static TnLibCtx* const lib = [] {
        TnLibCtx* ctx = nullptr;
        KR_FUZZ_CHECK(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &ctx) == 0);
        return ctx;
    }();
    return lib;
}
#endif

#endif  // TESTING_FUZZ_KRFUZZ_H
