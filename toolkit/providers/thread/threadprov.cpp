// The thread and lock provider: recursive locks, thread-local values whose release function runs
// when a thread ends or its key is destroyed, and the process-wide toolkit lock.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "tn/status.h"
#include "tn/thread.h"

// Recursive because release functions run with the toolkit lock held and may call back into the
// provider: one called by DestroyKey can use SetValue on another key, which takes the same lock
// again. Each lock call needs its own unlock.
struct TnLock {
    std::recursive_mutex mutex;
};

namespace {

// The toolkit lock is made with the first provider and never deleted: thread-exit clean-up may
// run after every library context is gone.
std::atomic<TnLock*> g_toolkitLock{nullptr};

// The static initializer runs once even when several threads make their first provider together.
// The release store pairs with the acquire loads elsewhere, so a thread that sees the pointer also
// sees a fully built mutex.
TnLock* EnsureToolkitLock()
{
    static TnLock* lock = [] {
        TnLock* made = new TnLock;
        g_toolkitLock.store(made, std::memory_order_release);
        return made;
    }();
    return lock;
}

// Holds the values of all threads for one key, which lets DestroyKey release values set by other
// threads. The provider is the one that created the key, and it is handed back to the release
// function.
struct KeyRecord {
    TnThreadProvider* provider;
    TnThreadReleaseFunction release;
    std::map<uint64_t, void*> values;  // thread serial -> value
};

// Keys with a release function, guarded by the toolkit lock.
std::map<TnThreadKey, KeyRecord>& KeyRecords()
{
    // Allocated once and never deleted, so a thread that ends during program shutdown can still
    // walk it.
    static auto* records = new std::map<TnThreadKey, KeyRecord>;
    return *records;
}

// Starts at 1 because 0 means "no key". Numbers only go up, so a new key never meets values that a
// thread still holds under an old one.
std::atomic<TnThreadKey> g_nextKey{1};
std::atomic<uint64_t> g_nextThreadSerial{1};

// Per-thread values; its destructor is the thread-exit hook.
struct ThreadValues {
    // Taken at the thread's first use of this storage. System thread ids can be reused after a
    // thread ends; a serial is not, so it identifies one thread in the key records.
    uint64_t serial = g_nextThreadSerial.fetch_add(1);
    std::unordered_map<TnThreadKey, void*> values;

    ~ThreadValues()
    {
        TnLock* lock = g_toolkitLock.load(std::memory_order_acquire);
        // Without the lock no provider was ever made, and CreateKey could not have added a record.
        if (!lock) return;
        std::lock_guard<std::recursive_mutex> guard(lock->mutex);
        for (auto& [key, record] : KeyRecords()) {
            auto it = record.values.find(serial);
            if (it == record.values.end()) continue;
            void* value = it->second;
            // Taken out before the call, so that the value is not found again and released a
            // second time by DestroyKey.
            record.values.erase(it);
            if (record.release) record.release(record.provider, value);
        }
    }
};

ThreadValues& CurrentThreadValues()
{
    thread_local ThreadValues values;
    return values;
}

int GetToolkitLock(TnThreadProvider* /*provider*/, TnLock** outLock)
{
    if (!outLock) return TN_ERROR_NULL_ARG;
    TnLock* lock = g_toolkitLock.load(std::memory_order_acquire);
    if (!lock) return TN_ERROR_TOOLKIT_LOCK;
    *outLock = lock;
    return TN_SUCCESS;
}

int CreateLock(TnThreadProvider* provider, TnLock** outLock)
{
    // The lock is built in memory from the provider's allocator, which is why DestroyLock runs the
    // destructor by hand and then frees the block through the same provider.
    if (!provider || !outLock) return TN_ERROR_NULL_ARG;
    *outLock = nullptr;
    void* block = provider->memory->allocate(sizeof(TnLock), provider->memory, 0, "Win32MThreadCreateLock", __LINE__);
    if (!block) return TN_ERROR_MEMORY;
    *outLock = new (block) TnLock;
    return TN_SUCCESS;
}

int DestroyLock(TnThreadProvider* provider, TnLock** lock)
{
    if (!provider || !lock || !*lock) return TN_SUCCESS;
    (*lock)->~TnLock();
    provider->memory->free(*lock, provider->memory);
    *lock = nullptr;
    return TN_SUCCESS;
}

int Lock(TnThreadProvider* /*provider*/, TnLock* lock)
{
    if (!lock) return TN_ERROR_NULL_ARG;
    lock->mutex.lock();
    return TN_SUCCESS;
}

int Unlock(TnThreadProvider* /*provider*/, TnLock* lock)
{
    if (!lock) return TN_ERROR_NULL_ARG;
    lock->mutex.unlock();
    return TN_SUCCESS;
}

int CreateKey(TnThreadProvider* provider, TnThreadReleaseFunction release, TnThreadKey* outKey)
{
    if (!outKey) return TN_ERROR_NULL_ARG;
    *outKey = 0;
    TnLock* lock = g_toolkitLock.load(std::memory_order_acquire);
    if (!lock) return TN_ERROR_TOOLKIT_LOCK;
    std::lock_guard<std::recursive_mutex> guard(lock->mutex);
    TnThreadKey key = g_nextKey.fetch_add(1);
    // A key without a release function gets no record: its values live only in each thread's own
    // map and nothing is called for them. If the record can't be added, the caller's key stays 0
    // and the number is skipped.
    if (release) {
        try {
            KeyRecords().emplace(key, KeyRecord{provider, release, {}});
        } catch (const std::bad_alloc&) {
            return TN_ERROR_MEMORY;
        }
    }
    *outKey = key;
    return TN_SUCCESS;
}

int DestroyKey(TnThreadProvider* /*provider*/, TnThreadKey* key)
{
    if (!key || *key == 0) return TN_SUCCESS;
    CurrentThreadValues().values.erase(*key);
    TnLock* lock = g_toolkitLock.load(std::memory_order_acquire);
    if (!lock) return TN_ERROR_TOOLKIT_LOCK;
    std::lock_guard<std::recursive_mutex> guard(lock->mutex);
    auto it = KeyRecords().find(*key);
    if (it == KeyRecords().end()) return TN_SUCCESS;
    // Moved out and erased before the release calls, so a release function that comes back with
    // this key finds no record and can't disturb the loop. The toolkit lock stays held throughout.
    KeyRecord record = std::move(it->second);
    KeyRecords().erase(it);
    for (auto& [serial, value] : record.values) record.release(record.provider, value);
    return TN_SUCCESS;
}

int GetValue(TnThreadProvider* /*provider*/, TnThreadKey key, void** outValue)
{
    if (!outValue) return TN_ERROR_NULL_ARG;
    *outValue = nullptr;
    if (key == 0) return TN_ERROR_THREAD_LOCAL_DATA;
    // Reads only the calling thread's own map, so no lock is needed. A key with no value here is a
    // success with null.
    auto& values = CurrentThreadValues().values;
    auto it = values.find(key);
    if (it != values.end()) *outValue = it->second;
    return TN_SUCCESS;
}

int SetValue(TnThreadProvider* /*provider*/, TnThreadKey key, void* value)
{
    if (key == 0) return TN_SUCCESS;
    ThreadValues& mine = CurrentThreadValues();
    try {
        // Null removes the value. Replacing or removing a value does not call the release
        // function; that happens only at thread exit or in DestroyKey.
        if (value)
            mine.values[key] = value;
        else
            mine.values.erase(key);
        TnLock* lock = g_toolkitLock.load(std::memory_order_acquire);
        if (!lock) return TN_ERROR_TOOLKIT_LOCK;
        std::lock_guard<std::recursive_mutex> guard(lock->mutex);
        auto it = KeyRecords().find(key);
        if (it == KeyRecords().end()) return TN_SUCCESS;
        if (value)
            it->second.values[mine.serial] = value;
        else
            it->second.values.erase(mine.serial);
    } catch (const std::bad_alloc&) {
        // If the shared record could not take the value, the thread's copy is dropped too, so it
        // doesn't keep a value that clean-up would never see.
        mine.values.erase(key);
        return TN_ERROR_MEMORY;
    }
    return TN_SUCCESS;
}

int DestroyProvider(TnThreadProvider** provider)
{
    if (!provider || !*provider) return TN_SUCCESS;
    TnThreadProvider* table = *provider;
    // The callbacks were set up with this table, so they are taken down while it still exists.
    qxLockFreeOpenSSLCallbacks(table->memory, table);
    // The allocator's address is stored in the table itself and must be read before the table is
    // freed.
    TnMemoryProvider* memory = table->memory;
    memory->free(table, memory);
    *provider = nullptr;
    return TN_SUCCESS;
}

}  // namespace

// Fills a zeroed function table and hands it over through record->provider, which is written only
// on success. A non-null threadInfo is refused.
int TnThreadImplWin32Multi(void* /*handleAddress*/, void* info, int code)
{
    auto* record = static_cast<TnThreadImplInfo*>(info);
    if (code != TN_CODE_THREAD_IMPL || !record) return TN_ERROR_INVALID_TYPE;
    if (record->threadInfo) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    TnMemoryProvider* memory = record->memory;
    if (!memory) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    auto* table = static_cast<TnThreadProvider*>(
        memory->allocate(sizeof(TnThreadProvider), memory, 0, "TnThreadImplWin32Multi", __LINE__));
    if (!table) return TN_ERROR_MEMORY;
    std::memset(table, 0, sizeof(*table));
    table->getToolkitLock = GetToolkitLock;
    table->createLock = CreateLock;
    table->destroyLock = DestroyLock;
    table->lock = Lock;
    table->unlock = Unlock;
    table->createKey = CreateKey;
    table->destroyKey = DestroyKey;
    table->getValue = GetValue;
    table->setValue = SetValue;
    table->destroy = DestroyProvider;
    table->memory = memory;

    // Must come before the callbacks are set up and the provider is handed out, since
    // GetToolkitLock and CreateKey fail until the lock exists. It stays in place even if the next
    // step fails.
    EnsureToolkitLock();

    int status = qxLockInitOpenSSLCallbacks(memory, table);
    if (status != TN_SUCCESS) {
        memory->free(table, memory);
        return status;
    }
    record->provider = table;
    return TN_SUCCESS;
}
