// The memory provider and the toolkit's allocation functions.
//
// Every toolkit allocation goes through the library context's memory provider, which wipes every
// block before releasing it. Blocks holding key material, locks or thread records are allocated
// with TN_MEMORY_KEY_MATERIAL; the flags word is kept with the block across reallocation.
#ifndef TN_MEMORY_H
#define TN_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "tn/object.h"

#define TN_MEMORY_KEY_MATERIAL 0x20u

// The table a memory Impl builds (slots in the order the providers are specified).
struct TnMemoryProvider {
    void* (*allocate)(size_t size, TnMemoryProvider* provider, uint32_t flags, const char* function, int line);
    void* (*reallocate)(void* block, size_t newSize, TnMemoryProvider* provider, const char* function, int line);
    void (*sizeQuery)(void* block, size_t* outSize, uint32_t* outFlags);
    void (*free)(void* block, TnMemoryProvider* provider);
    void (*fill)(void* block, int value, size_t length);
    void (*copy)(void* destination, const void* source, size_t length);
    void (*move)(void* destination, const void* source, size_t length);
    int (*compare)(const void* first, const void* second, size_t length);
    size_t (*textLength)(const char* text);
    int (*toUpper)(int c);
    int (*toLower)(int c);
    void (*destroy)(TnMemoryProvider** provider);
    uint32_t mode;  // 0 or 1 (default 1), from the Impl's info; no operation consults it
};

// Impl info record of provider Impls (memory: code 288, thread: code 304).
struct TnMemoryImplInfo {
    uint32_t code;               // TN_CODE_MEMORY_IMPL
    uint32_t reserved;           // 0
    void* memoryInfo;            // caller's info: null, or a uint32_t mode (0 or 1)
    TnMemoryProvider* provider;  // out
};

// The memory Impl of the suite: plain heap blocks, every block (header included) wiped on free.
// Name kept from the platform the toolkit was first written for.
int TnMemoryImplWin32(void* handleAddress, void* info, int code);

// Allocates size bytes (uninitialised) through the context's provider. *outBlock is cleared
// first. TN_ERROR_NULL_ARG for a null out or context, TN_ERROR_INVALID_LIB_CTX for another
// object, TN_ERROR_MEMORY when no block is available. Logged under "crypto/api/libctx".
int TnMalloc(TnLibCtx* libCtx, size_t size, uint32_t flags, void** outBlock);

// Grows *blockAddress to newSize bytes keeping its contents (blocks never shrink; a size of 0
// counts as 1). The old block is wiped and freed when a new one is made. On TN_ERROR_MEMORY the
// old block stays valid and in place.
int TnRealloc(TnLibCtx* libCtx, size_t newSize, uint32_t flags, void** blockAddress);

// Wipes and frees *blockAddress and clears it. Does nothing for a null address or block, or when
// the context is null or not a library context. Never logs.
void TnFree(TnLibCtx* libCtx, void** blockAddress);

// Typed forms, so callers need no casts.
template <class T>
inline int TnMalloc(TnLibCtx* libCtx, size_t size, uint32_t flags, T** outBlock)
{
    void* block = nullptr;
    int status = TnMalloc(libCtx, size, flags, outBlock ? &block : nullptr);
    if (outBlock) *outBlock = static_cast<T*>(block);
    return status;
}

template <class T>
inline int TnRealloc(TnLibCtx* libCtx, size_t newSize, uint32_t flags, T** blockAddress)
{
    if (!blockAddress) return TnRealloc(libCtx, newSize, flags, static_cast<void**>(nullptr));
    void* block = const_cast<void*>(static_cast<const void*>(*blockAddress));
    int status = TnRealloc(libCtx, newSize, flags, &block);
    *blockAddress = static_cast<T*>(block);
    return status;
}

template <class T>
inline void TnFree(TnLibCtx* libCtx, T** blockAddress)
{
    if (!blockAddress) return;
    void* block = const_cast<void*>(static_cast<const void*>(*blockAddress));
    TnFree(libCtx, &block);
    *blockAddress = static_cast<T*>(block);
}

#endif  // TN_MEMORY_H
