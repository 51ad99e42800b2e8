// Shared by the fuzz targets: a property check that stops the run (libFuzzer keeps the input that
// broke it) and the toolkit library contexts that live for the whole run.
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

#if __has_include("tn/mpint.h")
#include "tn/mpint.h"

// A fresh library context whose big-number work goes to OpenSSL, for the readers of keys,
// certificates and parameters; targets that need more set on it build theirs from this one.
inline TnLibCtx* KrFuzzNewMpLib()
{
    TnLibCtx* ctx = nullptr;
    TnMpIntCtx* mp = nullptr;
    KR_FUZZ_CHECK(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &ctx) == 0);
    KR_FUZZ_CHECK(TnCreateMpIntCtx(ctx, TnMpIntImplOpenSSL, nullptr, &mp) == 0);
    KR_FUZZ_CHECK(TnSetLibCtxParam(ctx, TnLibCtxParamMpCtx, mp) == 0);
    TnDestroyMpIntCtx(&mp);
    return ctx;
}

// The big-number library context of the run: made on first use, kept for the run.
inline TnLibCtx* KrFuzzMpLib()
{
    static TnLibCtx* const lib = KrFuzzNewMpLib();
    return lib;
}
#endif
#endif

#endif  // TESTING_FUZZ_KRFUZZ_H
