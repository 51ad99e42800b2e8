/*
 * Asks CPUID once for AES and SHA instruction support, caches the answer, and keeps a separate
 * process-wide switch that callers combine with it to force the portable path.
 */
#include "crypto/algorithms/block/cpufeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tarn {
namespace {

struct Features {
    bool aesni = false;
    bool shani = false;
};

Features Detect()
{
    Features f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        const bool sse41 = (c & (1u << 19)) != 0;
        const bool ssse3 = (c & (1u << 9)) != 0;
        const bool aes = (c & (1u << 25)) != 0;
        f.aesni = sse41 && aes;
        // This query overwrites the registers, so the leaf 1 bits are copied out first; on a
        // processor without leaf 7 it fails and shani stays false.
        if (sse41 && ssse3 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            f.shani = (b & (1u << 29)) != 0;
        }
    }
#endif
    return f;
}

const Features& Cached()
{
    static const Features f = Detect();
    return f;
}

std::atomic<bool> g_force_portable{false};

}  // namespace

bool CpuHasAesNi()
{
    return Cached().aesni;
}
bool CpuHasShaNi()
{
    return Cached().shani;
}
void TarnForcePortableCrypto(bool force)
{
    g_force_portable.store(force, std::memory_order_relaxed);
}
bool TarnPortableCryptoForced()
{
    return g_force_portable.load(std::memory_order_relaxed);
}

}  // namespace tarn
