// The thread and lock provider: locks and thread-local values reached through the library
// context, plus the one process-wide toolkit lock under which the reference counts of thread-safe
// objects change.
#ifndef TN_THREAD_H
#define TN_THREAD_H

#include <cstdint>

#include "tn/memory.h"

struct TnLock;                  // a recursive lock made by the provider
typedef uintptr_t TnThreadKey;  // 0 is never a valid key

struct TnThreadProvider;

// Called for a thread's non-null value when the thread ends and for every remaining value when
// the key is destroyed. It runs under the toolkit lock and must only free memory.
typedef void (*TnThreadReleaseFunction)(TnThreadProvider* provider, void* value);

struct TnThreadProvider {
    // TN_ERROR_TOOLKIT_LOCK when the toolkit lock does not exist, TN_ERROR_NULL_ARG for a null out.
    int (*getToolkitLock)(TnThreadProvider* provider, TnLock** outLock);
    int (*createLock)(TnThreadProvider* provider, TnLock** outLock);
    int (*destroyLock)(TnThreadProvider* provider, TnLock** lock);  // clears *lock; null ignored
    int (*lock)(TnThreadProvider* provider, TnLock* lock);
    int (*unlock)(TnThreadProvider* provider, TnLock* lock);
    // Makes a thread-local key; with a release function each thread's value is released when the
    // thread exits or the key is destroyed.
    int (*createKey)(TnThreadProvider* provider, TnThreadReleaseFunction release, TnThreadKey* outKey);
    // Destroys the key, releasing every thread's value. The caller's key is not cleared.
    int (*destroyKey)(TnThreadProvider* provider, TnThreadKey* key);
    // A value never set reads as null with status 0.
    int (*getValue)(TnThreadProvider* provider, TnThreadKey key, void** outValue);
    int (*setValue)(TnThreadProvider* provider, TnThreadKey key, void* value);
    int (*destroy)(TnThreadProvider** provider);  // clears *provider
    TnMemoryProvider* memory;
};

// Impl info record of the thread Impl (code 304).
struct TnThreadImplInfo {
    uint32_t code;               // TN_CODE_THREAD_IMPL
    void* threadInfo;            // must be null
    TnMemoryProvider* memory;    // the context's memory provider
    TnThreadProvider* provider;  // out
};

// The thread Impl of the suite (recursive locks, thread-local values with thread-exit release).
// Name kept from the platform the toolkit was first written for.
int TnThreadImplWin32Multi(void* handleAddress, void* info, int code);

// Registers or removes one user of OpenSSL on behalf of a thread provider. OpenSSL 3 locks
// itself, so only the count of users is kept.
int qxLockInitOpenSSLCallbacks(TnMemoryProvider* memory, TnThreadProvider* thread);
int qxLockFreeOpenSSLCallbacks(TnMemoryProvider* memory, TnThreadProvider* thread);
// Number of thread providers currently registered as OpenSSL users.
int qxLockOpenSSLUserCount();

#endif  // TN_THREAD_H
