// Named shared memory and the read/write locks built on it.
//
// The counters of a lock change only under its guard (a critical section, or a named mutex for a
// cross-process lock, which the platform hands over when its owner dies). Waiters sleep on the
// reader or writer semaphore, which only wakes them: a woken waiter takes the lock itself under the
// guard, so a wake-up that arrives after a time-out, or twice, costs a look and nothing more.
// Writers go first: a reader is let in only while no writer holds or waits.
//
// A cross-process lock also keeps, per process, what it holds and waits for. Waiters look every
// kSliceMs for processes that have ended and take back their share, so a program killed while
// holding a lock, or while queued for one, never blocks the others for longer than that.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/api/libctx.h"
#include "platform/core.h"
#include "platform/kernel.h"
#include "providers/file/filelock.h"
#include "providers/file/procalive.h"

namespace {

constexpr int kMaxProcesses = 32;
constexpr DWORD kSliceMs = 100;
constexpr LONG kSemaphoreMaximum = 0x7FFFFFFF;

struct ProcessSlot {
    int32_t pid;  // 0: free
    int32_t readHeld;
    int32_t writeHeld;
    int32_t readWaiting;
    int32_t writeWaiting;
    int32_t reserved;
    uint64_t startTime;
};

// The counters. The first three words are the lock's state proper; the rest serves wake-ups and
// the recovery of dead processes' shares.
struct LockData {
    int32_t waitingReaderCount;
    int32_t waitingWriterCount;
    int32_t holderState;  // > 0 readers holding, -1 a writer holding, 0 free
    int32_t pendingReaderWakes;
    int32_t pendingWriterWakes;
    int32_t reserved;
    ProcessSlot processes[kMaxProcesses];
};

// Kernel object names carry the user's id (the objects are the user's alone); a process-local
// lock's semaphores also carry the process id, so that two processes never wake each other's
// waiters by name.
bool ObjectName(const char* prefix, const char* name, bool processLocal, std::u16string& out)
{
    // Appended piece by piece: g++ 12 at -O2 takes "literal" + std::string for an overlapping copy
    // (-Wrestrict).
    std::string text = "u";
    text += std::to_string(::getuid());
    text += '_';
    if (processLocal) {
        text += 'p';
        text += std::to_string(::getpid());
        text += '_';
    }
    text += prefix;
    text += name;
    return platform::Utf8ToUtf16(text, out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process identity
// ---------------------------------------------------------------------------------------------

namespace {

// Reads the state letter and start time of /proc/<pid>/stat; false when the process is gone.
bool ReadProcessStat(pid_t pid, char* state, uint64_t* startTime)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    char* p = std::strrchr(text, ')');
    if (!p) return false;
    ++p;
    // Field 3 is the state, field 22 the start time.
    int field = 2;
    char* save = nullptr;
    for (char* token = strtok_r(p, " ", &save); token; token = strtok_r(nullptr, " ", &save)) {
        ++field;
        if (field == 3) *state = token[0];
        if (field == 22) {
            *startTime = std::strtoull(token, nullptr, 10);
            return true;
        }
    }
    return false;
}

}  // namespace

uint64_t TarnSelfStartTime()
{
    static pid_t cachedPid = 0;
    static uint64_t cachedStart = 0;
    pid_t pid = ::getpid();
    if (__atomic_load_n(&cachedPid, __ATOMIC_ACQUIRE) != pid) {
        char state = 0;
        uint64_t start = 0;
        ReadProcessStat(pid, &state, &start);
        cachedStart = start;
        __atomic_store_n(&cachedPid, pid, __ATOMIC_RELEASE);
    }
    return cachedStart;
}

bool TarnProcessAlive(pid_t pid, uint64_t startTime)
{
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    char state = 0;
    uint64_t start = 0;
    // Without a readable process table the signal test is all there is to go by.
    if (!ReadProcessStat(pid, &state, &start)) return true;
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    return startTime == 0 || start == startTime;
}

// ---------------------------------------------------------------------------------------------
// Shared memory
// ---------------------------------------------------------------------------------------------

struct TarnSharedMemory {
    HANDLE mapping;
    void* view;
};

int TarnSharedMemoryAlloc(TarnSharedMemory** block, uint32_t size, const char* name, TnLibCtx* libCtx)
{
    if (!block || !name) return TN_ERROR_NULL_ARG;
    *block = nullptr;
    std::u16string kernelName;
    if (!ObjectName("TarnSharedMemory_", name, false, kernelName)) return TN_ERROR_UNICODE_TRANSLATION;
    auto* record = static_cast<TarnSharedMemory*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnSharedMemory), 0));
    if (!record) return TN_ERROR_MEMORY;
    record->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, kernelName.c_str());
    if (record->mapping) record->view = MapViewOfFile(record->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!record->view) {
        if (record->mapping) CloseHandle(record->mapping);
        TnFree(libCtx, &record);
        return TN_ERROR_SHARED_MEMORY;
    }
    *block = record;
    return TN_SUCCESS;
}

int TarnSharedMemoryGetAddress(TarnSharedMemory* block, void** address)
{
    if (!block || !address) return TN_ERROR_NULL_ARG;
    *address = block->view;
    return TN_SUCCESS;
}

int TarnSharedMemoryFree(TarnSharedMemory** block, TnLibCtx* libCtx)
{
    if (!block || !*block) return TN_SUCCESS;
    TarnSharedMemory* record = *block;
    *block = nullptr;
    if (record->view) UnmapViewOfFile(record->view);
    if (record->mapping) CloseHandle(record->mapping);
    TnFree(libCtx, &record);
    return TN_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Read/write locks
// ---------------------------------------------------------------------------------------------

struct TarnReadWriteLock {
    pthread_mutex_t section;
    bool sectionReady;
    HANDLE mutex;
    TarnSharedMemory* shared;  // present exactly for a cross-process lock
    LockData* data;
    HANDLE readerSemaphore;
    HANDLE writerSemaphore;
};

namespace {

bool CrossProcess(const TarnReadWriteLock* lock)
{
    return lock->shared != nullptr;
}

int Guard(TarnReadWriteLock* lock)
{
    if (!CrossProcess(lock)) return pthread_mutex_lock(&lock->section) == 0 ? TN_SUCCESS : TN_ERROR_READ_WRITE_LOCK;
    // An abandoned guard means its owner died within a few stores; the counters stay usable.
    DWORD r = WaitForSingleObject(lock->mutex, INFINITE);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED ? TN_SUCCESS : TN_ERROR_READ_WRITE_LOCK;
}

void Unguard(TarnReadWriteLock* lock)
{
    if (CrossProcess(lock)) {
        ReleaseMutex(lock->mutex);
    } else {
        pthread_mutex_unlock(&lock->section);
    }
}

void ClampZero(int32_t& value)
{
    if (value < 0) value = 0;
}

// The calling process's slot, claimed when it has none (under the guard). Null when every slot is
// taken by live processes.
ProcessSlot* SelfSlot(LockData* d)
{
    pid_t pid = ::getpid();
    uint64_t start = TarnSelfStartTime();
    ProcessSlot* free = nullptr;
    for (ProcessSlot& slot : d->processes) {
        if (slot.pid == pid && slot.startTime == start) return &slot;
        if (slot.pid == 0 && !free) free = &slot;
    }
    if (free) {
        std::memset(free, 0, sizeof *free);
        free->pid = pid;
        free->startTime = start;
    }
    return free;
}

void ReleaseSlotIfIdle(ProcessSlot* slot)
{
    if (slot && slot->readHeld == 0 && slot->writeHeld == 0 && slot->readWaiting == 0 && slot->writeWaiting == 0)
        std::memset(slot, 0, sizeof *slot);
}

// Takes back what ended processes held or waited for (under the guard).
bool ReapDeadProcesses(LockData* d)
{
    bool reaped = false;
    pid_t self = ::getpid();
    for (ProcessSlot& slot : d->processes) {
        if (slot.pid == 0 || slot.pid == self || TarnProcessAlive(slot.pid, slot.startTime)) continue;
        if (slot.writeHeld > 0 && d->holderState == -1) d->holderState = 0;
        if (slot.readHeld > 0 && d->holderState > 0) {
            d->holderState -= slot.readHeld;
            ClampZero(d->holderState);
        }
        d->waitingReaderCount -= slot.readWaiting;
        d->waitingWriterCount -= slot.writeWaiting;
        ClampZero(d->waitingReaderCount);
        ClampZero(d->waitingWriterCount);
        std::memset(&slot, 0, sizeof slot);
        reaped = true;
    }
    return reaped;
}

bool CanTake(const LockData* d, int type)
{
    if (type == TN_ACQUIRE_TYPE_WRITE) return d->holderState == 0;
    return d->holderState >= 0 && d->waitingWriterCount == 0;
}

void Take(LockData* d, ProcessSlot* me, int type)
{
    if (type == TN_ACQUIRE_TYPE_WRITE) {
        d->holderState = -1;
        if (me) ++me->writeHeld;
    } else {
        ++d->holderState;
        if (me) ++me->readHeld;
    }
}

void AddWaiting(LockData* d, ProcessSlot* me, int type, int32_t delta)
{
    if (type == TN_ACQUIRE_TYPE_WRITE) {
        d->waitingWriterCount += delta;
        ClampZero(d->waitingWriterCount);
        if (me) {
            me->writeWaiting += delta;
            ClampZero(me->writeWaiting);
        }
    } else {
        d->waitingReaderCount += delta;
        ClampZero(d->waitingReaderCount);
        if (me) {
            me->readWaiting += delta;
            ClampZero(me->readWaiting);
        }
    }
}

// Wakes the waiters who may now go: one writer when the lock is free, else every reader when no
// writer waits. Wakes already sent and not yet taken are not sent again.
void WakeWaiters(TarnReadWriteLock* lock)
{
    LockData* d = lock->data;
    if (d->holderState == 0 && d->waitingWriterCount > 0) {
        if (d->pendingWriterWakes < 1 && ReleaseSemaphore(lock->writerSemaphore, 1, nullptr)) d->pendingWriterWakes = 1;
    } else if (d->holderState >= 0 && d->waitingWriterCount == 0 && d->waitingReaderCount > 0) {
        int32_t more = d->waitingReaderCount - d->pendingReaderWakes;
        if (more > 0 && ReleaseSemaphore(lock->readerSemaphore, more, nullptr)) d->pendingReaderWakes += more;
    }
}

int Acquire(TarnReadWriteLock* lock, int type, uint32_t timeout)
{
    if (!lock) return TN_ERROR_NULL_ARG;
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout == TN_TIMEOUT_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout);
    const bool cross = CrossProcess(lock);
    LockData* d = lock->data;

    if (Guard(lock) != TN_SUCCESS) return TN_ERROR_READ_WRITE_LOCK;
    ProcessSlot* me = nullptr;
    if (cross) {
        me = SelfSlot(d);
        if (!me && ReapDeadProcesses(d)) me = SelfSlot(d);
        if (!me) {
            Unguard(lock);
            return TN_ERROR_READ_WRITE_LOCK;
        }
    }
    if (CanTake(d, type)) {
        Take(d, me, type);
        Unguard(lock);
        return TN_SUCCESS;
    }
    AddWaiting(d, me, type, 1);
    Unguard(lock);

    HANDLE semaphore = type == TN_ACQUIRE_TYPE_WRITE ? lock->writerSemaphore : lock->readerSemaphore;
    int32_t& pending = type == TN_ACQUIRE_TYPE_WRITE ? d->pendingWriterWakes : d->pendingReaderWakes;
    for (;;) {
        DWORD wait = kSliceMs;
        if (!infinite) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) left = 0;
            if (static_cast<DWORD>(left) < wait) wait = static_cast<DWORD>(left);
        }
        DWORD r = WaitForSingleObject(semaphore, wait);
        if (Guard(lock) != TN_SUCCESS) return TN_ERROR_READ_WRITE_LOCK;
        if (r == WAIT_OBJECT_0) {
            if (pending > 0) --pending;
        } else if (r == WAIT_TIMEOUT) {
            if (cross) ReapDeadProcesses(d);
        } else {
            AddWaiting(d, me, type, -1);
            WakeWaiters(lock);
            Unguard(lock);
            return TN_ERROR_READ_WRITE_LOCK;
        }
        if (CanTake(d, type)) {
            AddWaiting(d, me, type, -1);
            Take(d, me, type);
            WakeWaiters(lock);  // readers let in together wake the rest of their group
            Unguard(lock);
            return TN_SUCCESS;
        }
        if (!infinite && Clock::now() >= deadline) {
            AddWaiting(d, me, type, -1);
            WakeWaiters(lock);  // a writer giving up may unblock the readers queued behind it
            ReleaseSlotIfIdle(me);
            Unguard(lock);
            return TN_ERROR_TIMEOUT;
        }
        WakeWaiters(lock);
        Unguard(lock);
    }
}

}  // namespace

int TarnReadWriteLockCreate(TarnReadWriteLock** lock, const char* name, uint32_t flags, TnLibCtx* libCtx)
{
    if (!TarnIsLibCtx(libCtx)) return TN_ERROR_INVALID_LIB_CTX;
    if (!name || !lock) return TN_ERROR_NULL_ARG;
    *lock = nullptr;
    auto* record = static_cast<TarnReadWriteLock*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnReadWriteLock), 0));
    if (!record) return TN_ERROR_MEMORY;
    const bool cross = (flags & TARN_LOCK_CROSS_PROCESS) != 0;
    int status = TN_SUCCESS;
    std::u16string kernelName;
    if (cross) {
        std::string blockName = std::string("ReadWriteLock_") + name;
        status = TarnSharedMemoryAlloc(&record->shared, sizeof(LockData), blockName.c_str(), libCtx);
        if (status == TN_SUCCESS) {
            record->data = static_cast<LockData*>(record->shared->view);
            if (!ObjectName("ReadWriteLockMutex_", name, false, kernelName)) {
                status = TN_ERROR_UNICODE_TRANSLATION;
            } else {
                record->mutex = CreateMutexW(nullptr, FALSE, kernelName.c_str());
                if (!record->mutex) status = TN_ERROR_READ_WRITE_LOCK;
            }
        }
    } else {
        if (pthread_mutex_init(&record->section, nullptr) == 0) {
            record->sectionReady = true;
        } else {
            status = TN_ERROR_READ_WRITE_LOCK;
        }
        if (status == TN_SUCCESS) {
            record->data = static_cast<LockData*>(TARN_ALLOC_ZERO(libCtx, sizeof(LockData), 0));
            if (!record->data) status = TN_ERROR_MEMORY;
        }
    }
    const char* prefixes[2] = {"ReadWriteLockReaderSemaphore_", "ReadWriteLockWriterSemaphore_"};
    HANDLE* semaphores[2] = {&record->readerSemaphore, &record->writerSemaphore};
    for (int i = 0; i < 2 && status == TN_SUCCESS; ++i) {
        if (!ObjectName(prefixes[i], name, !cross, kernelName)) {
            status = TN_ERROR_UNICODE_TRANSLATION;
            break;
        }
        *semaphores[i] = CreateSemaphoreW(nullptr, 0, kSemaphoreMaximum, kernelName.c_str());
        if (!*semaphores[i]) status = TN_ERROR_READ_WRITE_LOCK;
    }
    if (status != TN_SUCCESS) {
        TarnReadWriteLockDestroy(&record, libCtx);
        return status;
    }
    *lock = record;
    return TN_SUCCESS;
}

int TarnReadWriteLockDestroy(TarnReadWriteLock** lock, TnLibCtx* libCtx)
{
    if (!lock || !*lock) return TN_SUCCESS;
    TarnReadWriteLock* record = *lock;
    *lock = nullptr;
    if (record->shared) {
        TarnSharedMemoryFree(&record->shared, libCtx);
        if (record->mutex) CloseHandle(record->mutex);
    } else {
        TnFree(libCtx, &record->data);
        if (record->sectionReady) pthread_mutex_destroy(&record->section);
    }
    if (record->readerSemaphore) CloseHandle(record->readerSemaphore);
    if (record->writerSemaphore) CloseHandle(record->writerSemaphore);
    TnFree(libCtx, &record);
    return TN_SUCCESS;
}

int TarnReadWriteLockAcquireRead(TarnReadWriteLock* lock, uint32_t timeout)
{
    return Acquire(lock, TN_ACQUIRE_TYPE_READ, timeout);
}

int TarnReadWriteLockAcquireWrite(TarnReadWriteLock* lock, uint32_t timeout)
{
    return Acquire(lock, TN_ACQUIRE_TYPE_WRITE, timeout);
}

int TarnReadWriteLockRelease(TarnReadWriteLock* lock)
{
    if (!lock) return TN_ERROR_NULL_ARG;
    if (Guard(lock) != TN_SUCCESS) return TN_ERROR_READ_WRITE_LOCK;
    LockData* d = lock->data;
    bool wasWriter = d->holderState == -1;
    if (d->holderState >= 1) {
        --d->holderState;
    } else {
        d->holderState = 0;
    }
    if (CrossProcess(lock)) {
        ProcessSlot* me = SelfSlot(d);
        if (me) {
            if (wasWriter) {
                --me->writeHeld;
            } else {
                --me->readHeld;
            }
            ClampZero(me->writeHeld);
            ClampZero(me->readHeld);
            ReleaseSlotIfIdle(me);
        }
    }
    WakeWaiters(lock);
    Unguard(lock);
    return TN_SUCCESS;
}

int TarnReadWriteLockCheckAcquired(TarnReadWriteLock* lock, int32_t* readers, int32_t* writer)
{
    if (!lock || !readers || !writer) return TN_ERROR_NULL_ARG;
    if (Guard(lock) != TN_SUCCESS) return TN_ERROR_READ_WRITE_LOCK;
    int32_t state = lock->data->holderState;
    Unguard(lock);
    *readers = state > 0 ? state : 0;
    *writer = state == -1 ? 1 : 0;
    return TN_SUCCESS;
}

int TarnReadWriteLockCheckWaiting(TarnReadWriteLock* lock, int32_t* readers, int32_t* writers)
{
    if (!lock || !readers || !writers) return TN_ERROR_NULL_ARG;
    if (Guard(lock) != TN_SUCCESS) return TN_ERROR_READ_WRITE_LOCK;
    *readers = lock->data->waitingReaderCount;
    *writers = lock->data->waitingWriterCount;
    Unguard(lock);
    return TN_SUCCESS;
}
