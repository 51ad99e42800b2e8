// Cross-process read/write locks and the process-wide table of locked file paths that the
// locking file provider uses.
//
// Three layers, bottom up: named shared-memory blocks; read/write locks whose counters live in
// process memory (guarded by a critical section) or in shared memory (guarded by a named mutex),
// with two named semaphores to wake waiting readers and writers; and a table of at most 16 paths,
// each slot with its read/write lock "FileLock_<n>". Writers go first: a reader arriving while a
// writer waits waits too.
//
// A cross-process lock remembers which processes hold and wait on it. A process that dies while
// holding or waiting is noticed by the next waiter within a fraction of a second and its share is
// taken back, so a killed program never leaves a path locked; path-table references of dead
// processes are reclaimed when the table is full. The layers return statuses without logging.
#ifndef TARN_PROVIDERS_FILE_FILELOCK_H
#define TARN_PROVIDERS_FILE_FILELOCK_H

#include <cstdint>

#include "tn/file.h"
#include "tn/libctx.h"

#define TN_ACQUIRE_TYPE_READ 1
#define TN_ACQUIRE_TYPE_WRITE 2

#define TN_MAX_FILE_LOCKS 16
#define TARN_FILE_LOCK_PATH_MAX 512  // bytes of path text a table entry holds

// Bit 0 of a lock's flags: shared between processes.
#define TARN_LOCK_CROSS_PROCESS 0x1u

struct TarnSharedMemory;
struct TarnReadWriteLock;
// A slot number from 1 to 16; 0 is no lock.
typedef int32_t TarnFileLock;

// Creates or opens the named block "TarnSharedMemory_" + name, zero-filled when new, and maps all
// of it. TN_ERROR_MEMORY, TN_ERROR_UNICODE_TRANSLATION or TN_ERROR_SHARED_MEMORY; nothing stays
// allocated on failure and *block stays null.
int TarnSharedMemoryAlloc(TarnSharedMemory** block, uint32_t size, const char* name, TnLibCtx* libCtx);
int TarnSharedMemoryGetAddress(TarnSharedMemory* block, void** address);
int TarnSharedMemoryFree(TarnSharedMemory** block, TnLibCtx* libCtx);

// Creates (or joins, for a cross-process lock of the same name) a read/write lock.
// TN_ERROR_INVALID_LIB_CTX for a null context, TN_ERROR_NULL_ARG for a null name,
// TN_ERROR_READ_WRITE_LOCK when a kernel object cannot be made.
int TarnReadWriteLockCreate(TarnReadWriteLock** lock, const char* name, uint32_t flags, TnLibCtx* libCtx);
int TarnReadWriteLockDestroy(TarnReadWriteLock** lock, TnLibCtx* libCtx);
// Time-outs in milliseconds (TN_TIMEOUT_INFINITE waits for ever). TN_ERROR_TIMEOUT when the wait
// ran out, TN_ERROR_READ_WRITE_LOCK when the guard or a wait failed.
int TarnReadWriteLockAcquireRead(TarnReadWriteLock* lock, uint32_t timeout);
int TarnReadWriteLockAcquireWrite(TarnReadWriteLock* lock, uint32_t timeout);
int TarnReadWriteLockRelease(TarnReadWriteLock* lock);
// readers: the number of readers holding the lock; writer: 1 while a writer holds it.
int TarnReadWriteLockCheckAcquired(TarnReadWriteLock* lock, int32_t* readers, int32_t* writer);
// The numbers of readers and writers waiting for the lock.
int TarnReadWriteLockCheckWaiting(TarnReadWriteLock* lock, int32_t* readers, int32_t* writers);

// Counted set-up and tear-down of the process-wide path table; the first user's flag decides
// whether the table is shared between processes.
int TarnFileLockInitialize(uint32_t crossProcess, TnLibCtx* libCtx);
int TarnFileLockCleanup(TnLibCtx* libCtx);
// Finds or claims the table slot of the path (letter case ignored). TN_ERROR_FILE_LOCK for a path
// over 512 bytes, TN_ERROR_FILE_LOCK_TABLE_FULL when 16 other paths are in use.
int TarnFileLockCreate(TarnFileLock* lock, const char* path, TnLibCtx* libCtx);
// Drops one reference on the slot; the last frees it. TN_ERROR_INVALID_FILE_LOCK outside 1..16.
int TarnFileLockDestroy(TarnFileLock* lock, TnLibCtx* libCtx);
int TarnFileLockAcquireRead(TarnFileLock lock, uint32_t timeout);
int TarnFileLockAcquireWrite(TarnFileLock lock, uint32_t timeout);
int TarnFileLockRelease(TarnFileLock lock);

// For tests: the reference count and path of a table slot (0-based), read under the table lock.
int TarnFileLockPeekSlot(int slot, int32_t* refCount, char* path, uint32_t pathSize);

#endif  // TARN_PROVIDERS_FILE_FILELOCK_H
