// Run-time choice between the processor's AES and SHA instructions and the portable code.
#pragma once

namespace tarn {

bool CpuHasAesNi();  // AES round instructions and SSE4.1
bool CpuHasShaNi();  // SHA extensions + SSE4.1

// Forces every algorithm onto its portable path (tests compare both paths against the same vectors).
void TarnForcePortableCrypto(bool force);
bool TarnPortableCryptoForced();

inline bool UseAesNi()
{
    return !TarnPortableCryptoForced() && CpuHasAesNi();
}
inline bool UseShaNi()
{
    return !TarnPortableCryptoForced() && CpuHasShaNi();
}

}  // namespace tarn
