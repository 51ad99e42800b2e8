// Output buffers of the data-protection functions: callers release them with LocalFree.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>

#include "platform/kernel.h"

namespace platform_dpapi {

inline void* AllocOutput(std::size_t n)
{
    return LocalAlloc(LMEM_FIXED, n == 0 ? 1 : n);
}

// Wipes a buffer that may hold plaintext before it goes back to the heap.
inline void FreeOutput(void* p, std::size_t n)
{
    if (!p) return;
    OPENSSL_cleanse(p, n);
    LocalFree(p);
}

}  // namespace platform_dpapi
