// Test hooks of the policy download. Tests only.
#pragma once

#include <cstdint>

// The waits for the network check, the send and the read (milliseconds); 0 restores the default.
void SetPolicyDownloadWaitsForTesting(uint32_t networkMs, uint32_t sendMs, uint32_t readMs);
// Workers of the download that have not ended yet, including abandoned ones.
int PolicyDownloadWorkersForTesting();
