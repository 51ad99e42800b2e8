// The process's record of resources whose holder kept them past a bounded wait (see
// platform/kernel_holders.h).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/kernel_holders.h"

namespace platform {
namespace {

struct HolderRecord {
    std::mutex mutex;
    std::set<std::string, std::less<>> outOfReach;
    // Its size, read without the mutex: while nothing is out of reach (nearly always), a wait
    // costs no lock.
    std::atomic<std::size_t> outOfReachCount{0};
    std::set<std::string, std::less<>> contexts;  // the busy handlers' contexts, never freed
};

// A forked child may look at the record while its parent's other threads had it locked.
HolderRecord& TheRecord()
{
    static HolderRecord* record = [] {
        auto* made = new HolderRecord;
        pthread_atfork([] { TheRecord().mutex.lock(); }, [] { TheRecord().mutex.unlock(); },
                       [] { TheRecord().mutex.unlock(); });
        return made;
    }();
    return *record;
}

using BusyClock = std::chrono::steady_clock;

// One thread's busy moment of one database.
struct BusyWait {
    BusyClock::time_point start;
    int allowance = 0;
    // The last call let SQLite try again: when no call of the same wait follows, that try had the
    // lock.
    bool tryingAgain = false;
};

thread_local std::unordered_map<const void*, BusyWait> t_busy;

// The pause before SQLite looks once more at a database out of reach: a holder that has just
// gone on lets go within it.
constexpr int kLookPauseMilliseconds = 10;

}  // namespace

int HolderWaitAllowance(const std::string& resource)
{
    return HolderOutOfReach(resource) ? 0 : kHolderWaitMilliseconds;
}

void HolderWaitEnded(const std::string& resource, bool had)
{
    HolderRecord& record = TheRecord();
    if (had && record.outOfReachCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(record.mutex);
    if (had) {
        record.outOfReach.erase(resource);
    } else {
        record.outOfReach.insert(resource);
    }
    record.outOfReachCount.store(record.outOfReach.size(), std::memory_order_release);
}

bool HolderOutOfReach(const std::string& resource)
{
    HolderRecord& record = TheRecord();
    if (record.outOfReachCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.outOfReach.count(resource) != 0;
}

void* HolderBusyContext(const std::string& path)
{
    HolderRecord& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // Set elements keep their place: the text is the context for the life of the process.
    return const_cast<std::string*>(&*record.contexts.insert(path).first);
}

int HolderBusyHandler(void* context, int count)
{
    const std::string& resource = *static_cast<const std::string*>(context);
    BusyWait& wait = t_busy[context];
    const BusyClock::time_point now = BusyClock::now();
    if (count == 0) {
        if (wait.tryingAgain) HolderWaitEnded(resource, true);
        wait.start = now;
        wait.allowance = HolderWaitAllowance(resource);
    }
    wait.tryingAgain = false;
    if (wait.allowance == 0) {
        if (count > 0) return 0;  // looked once more: still held
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookPauseMilliseconds));
        wait.tryingAgain = true;
        return 1;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.start).count();
    if (spent >= wait.allowance) {
        HolderWaitEnded(resource, false);
        return 0;
    }
    // Short pauses first (most holders let go within milliseconds), then up to 50 ms.
    static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
    const int pause = count < static_cast<int>(std::size(kPauses)) ? kPauses[count] : 50;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<long long>(pause, std::max<long long>(1, wait.allowance - spent))));
    wait.tryingAgain = true;
    return 1;
}

}  // namespace platform
