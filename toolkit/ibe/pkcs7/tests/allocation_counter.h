// Counts what a test asks of a library context's memory provider, to show that a reader's memory
// stays in proportion to its input.
#pragma once

#include <cstddef>

#include "crypto/api/libctx.h"
#include "tn/memory.h"

// Counts the bytes asked of the library's memory provider while it lives (one at a time).
class AllocationCounter {
public:
    explicit AllocationCounter(TnLibCtx* lib) : provider_(lib->memory)
    {
        original_ = provider_->allocate;
        total_ = 0;
        provider_->allocate = Count;
    }
    ~AllocationCounter() { provider_->allocate = original_; }
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    static size_t total() { return total_; }

private:
    static void* Count(size_t size, TnMemoryProvider* provider, uint32_t flags, const char* function, int line)
    {
        total_ += size;
        return original_(size, provider, flags, function, line);
    }
    TnMemoryProvider* provider_;
    static inline decltype(TnMemoryProvider::allocate) original_ = nullptr;
    static inline size_t total_ = 0;
};
