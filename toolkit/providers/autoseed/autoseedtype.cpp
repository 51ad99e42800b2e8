// Seeds the FIPS 186 generator from the operating system's generator.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/random/random.h"

// Draws 160 bytes from the operating system in one call and splits them: the first 32 set up the
// FIPS 186 implementation, the other 128 are mixed in through TnSeedRandom once that set-up has
// succeeded. A failed draw stops before either step, and the stack copy is wiped on both paths.
static constexpr const char* kTarnModule = "providers/autoseed/autoseeedtype";

int TnRandomImplCAPIAutoSeed(void* handleAddress, void* info, int code)
{
    if (code != TN_CODE_RANDOM_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* random = handleAddress ? *static_cast<TnRandomObject**>(handleAddress) : nullptr;
    if (!random) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    unsigned char draw[160];
    int err = 0;
    int status = 0;
    if (!TarnOsRandomBytes(draw, sizeof draw, &err)) {
        // Never fall back on a weaker seed: without the operating system's generator there is no
        // random object.
        status = TN_ERROR_RANDOM_OBJECT;
        TARN_LOG_FULL(nullptr, random, status, err, TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, "getrandom error");
    } else {
        TnFips186Info fi{draw,
                         32,
                         nullptr,
                         0,
                         static_cast<TnMpIntCtx*>(info),
                         TN_FIPS186_PRNG_X_GEN | TN_FIPS186_PRNG_DISCARD_FIRST};
        status = TnRandomImplFips186Prng(handleAddress, &fi, code);
        if (status == 0) {
            random->usable = 1;
            // Offset 32 plus 128 bytes ends exactly at 160, so no byte serves both steps; change
            // the array size and both lengths together.
            status = TnSeedRandom(random, draw + 32, 128);
        }
        if (status != 0) TARN_LOG_APPEND(nullptr, random, status);
    }
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as dead stores.
    volatile unsigned char* v = draw;
    for (std::size_t i = 0; i < sizeof draw; ++i) v[i] = 0;
    return status;
}
