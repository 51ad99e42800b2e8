// Bytes that hold a key or clear content inside an object-layer class: every heap block they use
// is wiped before it goes back, whether the bytes are released, replaced or grown. A vector, not a
// string, so that no byte ever lives in an object's own small-string buffer, out of reach of the
// wipe.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

// The heap under the wiping allocator; tests put their own in its place to see what is freed.
struct KrPlainHeap {
    static void* Allocate(std::size_t bytes) { return ::operator new(bytes); }
    static void Free(void* p, std::size_t) noexcept { ::operator delete(p); }
};

template <class T, class Heap = KrPlainHeap>
struct KrWipingAllocator {
    using value_type = T;
    KrWipingAllocator() noexcept = default;
    template <class U>
    KrWipingAllocator(const KrWipingAllocator<U, Heap>&) noexcept
    {
    }
    template <class U>
    struct rebind {
        using other = KrWipingAllocator<U, Heap>;
    };
    T* allocate(std::size_t n) { return static_cast<T*>(Heap::Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        Heap::Free(p, n * sizeof(T));
    }
    friend bool operator==(const KrWipingAllocator&, const KrWipingAllocator&) noexcept { return true; }
};

using ToskSecretBytes = std::vector<unsigned char, KrWipingAllocator<unsigned char>>;

inline ToskSecretBytes ToskSecretFrom(const std::string& bytes)
{
    return ToskSecretBytes(bytes.begin(), bytes.end());
}
