// The process-wide table of locked file paths: 16 slots, each a path with the number of lock
// references on it across every sharing process, and this process's read/write lock per slot.
//
// In cross-process mode a second shared block records how many references each process holds on
// each slot, so that the slots of processes that ended without closing their files can be
// reclaimed when the table runs full.
#include <unistd.h>

#include <cstring>
#include <string>

#include "crypto/api/libctx.h"
#include "providers/file/filelock.h"
#include "providers/file/procalive.h"

namespace {

constexpr int kMaxOwners = 32;

// One slot of the table. The assertion below pins the layout, 4 bytes of count plus 516 of path,
// because in cross-process mode every process reads the same bytes.
struct TarnFileLockPath {
    int32_t refCount;  // 0 or less: the slot is free
    char path[516];
};
static_assert(sizeof(TarnFileLockPath) == 520);

// One process's share of the references, indexed by slot like the path table. Process id and start
// time together identify the owner, since the system can give an ended process's id to a new one.
struct OwnerEntry {
    int32_t pid;  // 0: free
    int32_t refs[TN_MAX_FILE_LOCKS];
    int32_t reserved;
    uint64_t startTime;
};

// State of this process. In cross-process mode table and owners point into shared blocks;
// otherwise table is private memory and owners stays null, which turns the owner bookkeeping off.
// The locks array is always local and filled slot by slot on first use.
struct FileLockTable {
    int users = 0;
    bool crossProcess = false;
    TarnReadWriteLock* pathTableMutex = nullptr;
    TarnFileLockPath* table = nullptr;
    TarnSharedMemory* shared = nullptr;
    TarnSharedMemory* ownersShared = nullptr;
    OwnerEntry* owners = nullptr;
    TarnReadWriteLock* locks[TN_MAX_FILE_LOCKS] = {};
};

FileLockTable gLocks;

constexpr uint32_t kTableBytes = sizeof(TarnFileLockPath) * TN_MAX_FILE_LOCKS;

// Also used to undo an initialization that stopped halfway. It carries on after a failure so that
// the remaining pieces are still released, and returns the last error seen.
int TearDown(TnLibCtx* libCtx)
{
    int last = TN_SUCCESS;
    int status = TarnReadWriteLockDestroy(&gLocks.pathTableMutex, libCtx);
    if (status != TN_SUCCESS) last = status;
    // A set shared block means that table points into it and goes with it; only a private table is
    // freed by itself.
    if (gLocks.shared) {
        status = TarnSharedMemoryFree(&gLocks.shared, libCtx);
        if (status != TN_SUCCESS) last = status;
        status = TarnSharedMemoryFree(&gLocks.ownersShared, libCtx);
        if (status != TN_SUCCESS) last = status;
    } else {
        TnFree(libCtx, &gLocks.table);
    }
    gLocks.table = nullptr;
    gLocks.owners = nullptr;
    for (TarnReadWriteLock*& lock : gLocks.locks) {
        status = TarnReadWriteLockDestroy(&lock, libCtx);
        if (status != TN_SUCCESS) last = status;
    }
    return last;
}

// Compares without regard to case, using the library context's toLower, so two spellings that
// differ only in case share one slot and therefore one lock.
bool SamePath(TnLibCtx* libCtx, const char* stored, const char* path, size_t length)
{
    if (std::strlen(stored) != length) return false;
    auto lower = libCtx->memory->toLower;
    for (size_t i = 0; i < length; ++i) {
        if (lower(static_cast<unsigned char>(stored[i])) != lower(static_cast<unsigned char>(path[i]))) return false;
    }
    return true;
}

// This process's entry in the owner table, claimed when it has none; null when the table is full.
OwnerEntry* SelfOwner()
{
    if (!gLocks.owners) return nullptr;
    pid_t pid = ::getpid();
    uint64_t start = TarnSelfStartTime();
    OwnerEntry* free = nullptr;
    for (int i = 0; i < kMaxOwners; ++i) {
        OwnerEntry& e = gLocks.owners[i];
        // The scan goes through the whole table before a free entry is claimed, because this
        // process's entry may lie behind a gap.
        if (e.pid == pid && e.startTime == start) return &e;
        if (e.pid == 0 && !free) free = &e;
    }
    if (free) {
        std::memset(free, 0, sizeof *free);
        free->pid = pid;
        free->startTime = start;
    }
    return free;
}

// Marks the slot free and wipes its path. The read/write lock in gLocks.locks stays and serves the
// next path that takes this slot.
void ReleaseSlot(int slot)
{
    gLocks.table[slot].refCount = 0;
    std::memset(gLocks.table[slot].path, 0, TARN_FILE_LOCK_PATH_MAX + 1);
}

// Drops the references of processes that have ended (under the table lock).
void ReclaimDeadOwners()
{
    if (!gLocks.owners) return;
    pid_t self = ::getpid();
    for (int i = 0; i < kMaxOwners; ++i) {
        OwnerEntry& e = gLocks.owners[i];
        // Free entries, this process and living processes keep what they hold.
        if (e.pid == 0 || e.pid == self || TarnProcessAlive(e.pid, e.startTime)) continue;
        for (int slot = 0; slot < TN_MAX_FILE_LOCKS; ++slot) {
            if (e.refs[slot] <= 0) continue;
            // Takes off only the dead process's share: with a count of 3 of which it held 2, 1
            // remains and the slot stays in use; had it held all 3, the slot is released.
            gLocks.table[slot].refCount -= e.refs[slot];
            if (gLocks.table[slot].refCount <= 0) ReleaseSlot(slot);
        }
        std::memset(&e, 0, sizeof e);
    }
}

// The slot of the path, or a free slot with the path copied in; -1 when the table is full.
int FindOrClaim(TnLibCtx* libCtx, const char* path, size_t length)
{
    int free = -1;
    for (int slot = 0; slot < TN_MAX_FILE_LOCKS; ++slot) {
        const TarnFileLockPath& e = gLocks.table[slot];
        if (e.refCount > 0) {
            if (SamePath(libCtx, e.path, path, length)) return slot;
        } else if (free < 0) {
            free = slot;
        }
    }
    if (free >= 0) {
        // Clearing the whole field first supplies the terminating zero, as the copy below takes
        // only the characters. The caller has already limited the length.
        std::memset(gLocks.table[free].path, 0, sizeof gLocks.table[free].path);
        std::memcpy(gLocks.table[free].path, path, length);
    }
    return free;
}

// Lock numbers are slot plus one, which leaves 0 to mean no lock.
bool ValidLock(TarnFileLock lock)
{
    return lock >= 1 && lock <= TN_MAX_FILE_LOCKS;
}

}  // namespace

int TarnFileLockInitialize(uint32_t crossProcess, TnLibCtx* libCtx)
{
    if (!TarnIsLibCtx(libCtx)) return TN_ERROR_INVALID_LIB_CTX;
    TarnToolkitLock toolkitLock(libCtx);
    if (toolkitLock.status() != TN_SUCCESS) return toolkitLock.status();
    // Only the first user builds the table. Later calls just add to the count, and their
    // crossProcess argument has no effect.
    if (++gLocks.users > 1) return TN_SUCCESS;
    gLocks.crossProcess = crossProcess != 0;
    uint32_t flags = gLocks.crossProcess ? TARN_LOCK_CROSS_PROCESS : 0;
    int status = TarnReadWriteLockCreate(&gLocks.pathTableMutex, "FileLockPathTableMutex", flags, libCtx);
    if (status == TN_SUCCESS && gLocks.crossProcess) {
        status = TarnSharedMemoryAlloc(&gLocks.shared, kTableBytes, "FileLockPathTable", libCtx);
        if (status == TN_SUCCESS)
            status = TarnSharedMemoryAlloc(&gLocks.ownersShared, sizeof(OwnerEntry) * kMaxOwners, "FileLockPathOwners",
                                           libCtx);
        if (status == TN_SUCCESS) {
            void* table = nullptr;
            void* owners = nullptr;
            TarnSharedMemoryGetAddress(gLocks.shared, &table);
            TarnSharedMemoryGetAddress(gLocks.ownersShared, &owners);
            gLocks.table = static_cast<TarnFileLockPath*>(table);
            gLocks.owners = static_cast<OwnerEntry*>(owners);
        }
    } else if (status == TN_SUCCESS) {
        gLocks.table = static_cast<TarnFileLockPath*>(TARN_ALLOC_ZERO(libCtx, kTableBytes, 0));
        if (!gLocks.table) status = TN_ERROR_MEMORY;
    }
    // Leaves no user counted, so the next call starts from the beginning.
    if (status != TN_SUCCESS) {
        TearDown(libCtx);
        gLocks.users = 0;
    }
    return status;
}

int TarnFileLockCleanup(TnLibCtx* libCtx)
{
    if (!TarnIsLibCtx(libCtx)) return TN_ERROR_INVALID_LIB_CTX;
    TarnToolkitLock toolkitLock(libCtx);
    if (toolkitLock.status() != TN_SUCCESS) return toolkitLock.status();
    // Surplus calls are harmless to the count, and the table is torn down when the last user
    // leaves.
    if (gLocks.users <= 0 || --gLocks.users > 0) return TN_SUCCESS;
    return TearDown(libCtx);
}

// Finds or claims the path's slot, makes sure this process has a read/write lock for it and adds
// one reference. It does not acquire that lock; the Acquire functions do.
int TarnFileLockCreate(TarnFileLock* lock, const char* path, TnLibCtx* libCtx)
{
    if (!lock || !path) return TN_ERROR_NULL_ARG;
    *lock = 0;
    if (!TarnIsLibCtx(libCtx)) return TN_ERROR_INVALID_LIB_CTX;
    size_t length = std::strlen(path);
    if (length > TARN_FILE_LOCK_PATH_MAX) return TN_ERROR_FILE_LOCK;
    if (!gLocks.table) return TN_ERROR_FILE_LOCK;
    int status = TarnReadWriteLockAcquireWrite(gLocks.pathTableMutex, TN_TIMEOUT_INFINITE);
    if (status != TN_SUCCESS) return status;
    int slot = FindOrClaim(libCtx, path, length);
    // Looking for dead processes is left until the table is full, then the search runs once more.
    // A private table has no owner records, so there a full table is final.
    if (slot < 0 && gLocks.crossProcess) {
        ReclaimDeadOwners();
        slot = FindOrClaim(libCtx, path, length);
    }
    if (slot < 0) status = TN_ERROR_FILE_LOCK_TABLE_FULL;
    if (status == TN_SUCCESS && !gLocks.locks[slot]) {
        // The name depends on the slot number alone, so each process asks for the same one: slot 3
        // gives "FileLock_3".
        std::string name = "FileLock_" + std::to_string(slot);
        status = TarnReadWriteLockCreate(&gLocks.locks[slot], name.c_str(),
                                         gLocks.crossProcess ? TARN_LOCK_CROSS_PROCESS : 0, libCtx);
        // Undoes a fresh claim only; a slot with a positive count belongs to existing holders and
        // keeps its path.
        if (status != TN_SUCCESS && gLocks.table[slot].refCount <= 0) ReleaseSlot(slot);
    }
    if (status == TN_SUCCESS) {
        // Any count of 0 or less means free, so a negative one is raised to 0 first; otherwise -1
        // would become 0 and the slot just taken would still look free.
        if (gLocks.table[slot].refCount < 0) gLocks.table[slot].refCount = 0;
        ++gLocks.table[slot].refCount;
        if (OwnerEntry* me = SelfOwner()) ++me->refs[slot];
        *lock = slot + 1;
    }
    int released = TarnReadWriteLockRelease(gLocks.pathTableMutex);
    if (status == TN_SUCCESS && released != TN_SUCCESS) {
        status = released;
        *lock = 0;
    }
    return status;
}

// Gives back one reference; the path is wiped when the last one goes. Number 1 maps to slot 0.
int TarnFileLockDestroy(TarnFileLock* lock, TnLibCtx* /*libCtx*/)
{
    if (!lock) return TN_ERROR_NULL_ARG;
    if (!ValidLock(*lock)) return TN_ERROR_INVALID_FILE_LOCK;
    if (!gLocks.table) return TN_ERROR_FILE_LOCK;
    int slot = *lock - 1;
    int status = TarnReadWriteLockAcquireWrite(gLocks.pathTableMutex, TN_TIMEOUT_INFINITE);
    if (status != TN_SUCCESS) return status;
    if (--gLocks.table[slot].refCount <= 0) ReleaseSlot(slot);
    if (OwnerEntry* me = SelfOwner()) {
        if (me->refs[slot] > 0) --me->refs[slot];
        bool idle = true;
        for (int32_t refs : me->refs) idle = idle && refs == 0;
        // An entry without references is cleared, so another process can claim it.
        if (idle) std::memset(me, 0, sizeof *me);
    }
    *lock = 0;
    return TarnReadWriteLockRelease(gLocks.pathTableMutex);
}

int TarnFileLockAcquireRead(TarnFileLock lock, uint32_t timeout)
{
    if (!ValidLock(lock)) return TN_ERROR_INVALID_FILE_LOCK;
    // Null when this process has not yet created a lock for the slot, even if another process uses
    // it.
    TarnReadWriteLock* rw = gLocks.locks[lock - 1];
    if (!rw) return TN_ERROR_INVALID_OBJ;
    return TarnReadWriteLockAcquireRead(rw, timeout);
}

int TarnFileLockAcquireWrite(TarnFileLock lock, uint32_t timeout)
{
    if (!ValidLock(lock)) return TN_ERROR_INVALID_FILE_LOCK;
    TarnReadWriteLock* rw = gLocks.locks[lock - 1];
    if (!rw) return TN_ERROR_INVALID_OBJ;
    return TarnReadWriteLockAcquireWrite(rw, timeout);
}

int TarnFileLockRelease(TarnFileLock lock)
{
    if (!ValidLock(lock)) return TN_ERROR_INVALID_FILE_LOCK;
    TarnReadWriteLock* rw = gLocks.locks[lock - 1];
    if (!rw) return TN_ERROR_INVALID_OBJ;
    return TarnReadWriteLockRelease(rw);
}

// Reads one slot under the shared side of the table lock, without needing a lock number. The slot
// counts from 0 here, and path may be null when only the count is wanted.
int TarnFileLockPeekSlot(int slot, int32_t* refCount, char* path, uint32_t pathSize)
{
    if (slot < 0 || slot >= TN_MAX_FILE_LOCKS || !refCount) return TN_ERROR_INVALID_FILE_LOCK;
    if (!gLocks.table) return TN_ERROR_FILE_LOCK;
    int status = TarnReadWriteLockAcquireRead(gLocks.pathTableMutex, TN_TIMEOUT_INFINITE);
    if (status != TN_SUCCESS) return status;
    *refCount = gLocks.table[slot].refCount;
    if (path && pathSize) {
        // A longer path is cut to fit, and the last byte is set because strncpy adds no zero when
        // it cuts: "/tmp/a" with pathSize 4 gives "/tm".
        std::strncpy(path, gLocks.table[slot].path, pathSize - 1);
        path[pathSize - 1] = 0;
    }
    return TarnReadWriteLockRelease(gLocks.pathTableMutex);
}
