// The process's record of resources whose holders were seen stopped, and how holders are named
// (see platform/kernel_holders.h).
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/internal.h"
#include "platform/kernel_holders.h"
#include "platform/kernel_time.h"

namespace platform {
namespace {

using BusyClock = std::chrono::steady_clock;

// A process as seen once: its id and its start time, so that an id taken again by another
// process is not the same holder.
struct Seen {
    int pid = 0;
    unsigned long long start = 0;
    bool operator==(const Seen&) const = default;
};

// `at` is the tick count (GetTickCount64), which the clock controls move as they move every
// bound computed from it.
struct StoppedHolders {
    std::vector<Seen> holders;
    ULONGLONG at = 0;
};

struct HolderRecord {
    std::mutex mutex;
    std::map<std::string, StoppedHolders, std::less<>> stopped;
    // Its size, read without the mutex: while no holder is seen stopped (nearly always), a wait
    // costs no lock.
    std::atomic<std::size_t> stoppedCount{0};
    std::set<std::pair<std::string, int>> contexts;  // the busy handlers' contexts, never freed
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

// The state letter and start time of task `pid` (a process or a thread); false when it has gone.
bool TaskState(int pid, char* state, unsigned long long* start)
{
    if (pid <= 0) return false;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 is the state, field 22 the start time (in clock ticks after boot).
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 3) *state = field.empty() ? '?' : field[0];
        if (n == 22) {
            *start = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

// The same holders, still there and still stopped.
bool StillStopped(const std::vector<Seen>& holders)
{
    for (const Seen& h : holders) {
        char state = 0;
        unsigned long long start = 0;
        if (!TaskState(h.pid, &state, &start) || start != h.start || (state != 'T' && state != 't')) return false;
    }
    return !holders.empty();
}

// One line of /proc/locks or of a descriptor's "lock:" lines in /proc/<pid>/fdinfo:
//   "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF", a waiter's with "->" after the number.
struct LockLine {
    bool waiter = false;
    std::string kind;
    bool write = false;
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    long long start = 0, end = LLONG_MAX;
};

bool ParseLockLine(const std::string& line, LockLine* out)
{
    std::istringstream in(line);
    std::string number, word, mode, rw, device, start, end;
    if (!(in >> number >> word)) return false;
    if (word == "->") {
        out->waiter = true;
        if (!(in >> word)) return false;
    }
    out->kind = word;
    if (!(in >> mode >> rw >> out->pid >> device >> start >> end)) return false;
    out->write = rw == "WRITE";
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &out->major, &out->minor, &out->inode) != 3) return false;
    out->start = std::strtoll(start.c_str(), nullptr, 10);
    out->end = end == "EOF" ? LLONG_MAX : std::strtoll(end.c_str(), nullptr, 10);
    return true;
}

struct LockQuery {
    dev_t dev;
    ino_t ino;
    long long first, last;
    bool writersOnly;

    bool Covers(const LockLine& l) const
    {
        return !l.waiter && l.major == major(dev) && l.minor == minor(dev) && l.inode == ino && l.start <= last &&
               l.end >= first && (l.write || !writersOnly);
    }
};

// The processes whose descriptors of the file hold an open-file-description lock the query covers:
// the system names no process for such a lock, so the descriptors of the other processes are
// looked through (by what /proc tells of each, never by a look through them at the files they are
// open on, which could be on a file system that does not answer). False when not all could be
// seen (the walk cut short by its bound): a holder may then be one not named.
bool AddDescriptionHolders(const std::string& path, const LockQuery& q, std::vector<int>* out)
{
    return kernel::WalkOpenDescriptors(
        path,
        [&](const kernel::OpenDescriptor& d) {
            std::istringstream lines(d.info);
            std::string line;
            while (std::getline(lines, line)) {
                LockLine l;
                if (line.rfind("lock:", 0) == 0 && ParseLockLine(line.substr(5), &l) && l.kind == "OFDLCK" &&
                    q.Covers(l)) {
                    out->push_back(d.pid);
                    return true;
                }
            }
            return false;
        },
        kernel::kDescriptorWalkMilliseconds);
}

// One thread's busy moment of one database.
struct BusyWait {
    BusyClock::time_point start;
    bool lookOnly = false;
    long long nextLook = 0;  // milliseconds into the wait
};

thread_local std::unordered_map<const void*, BusyWait> t_busy;

// The pause before SQLite looks once more at a database whose holders are seen stopped: a holder
// that has just been continued lets go within it.
constexpr int kLookPauseMilliseconds = 10;
// How often a wait that has lasted kHolderWaitMilliseconds looks at the holders again.
constexpr int kLookAgainMilliseconds = 500;

}  // namespace

bool ProcessStopped(int pid)
{
    char state = 0;
    unsigned long long start = 0;
    return TaskState(pid, &state, &start) && (state == 'T' || state == 't');
}

std::vector<int> FileLockHolders(const std::string& path, long long start, long long length, bool writersOnly)
{
    std::vector<int> out;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return out;
    const LockQuery q{st.st_dev, st.st_ino, start, length > 0 ? start + length - 1 : LLONG_MAX, writersOnly};
    std::ifstream locks("/proc/locks");
    std::string line;
    const int self = ::getpid();
    bool description = false;
    while (std::getline(locks, line)) {
        LockLine l;
        if (!ParseLockLine(line, &l) || !q.Covers(l)) continue;
        if (l.pid == -1 && l.kind == "OFDLCK") {
            description = true;
        } else if (l.pid != self) {
            out.push_back(l.pid > 0 ? l.pid : 0);  // 0: a process this one cannot see, never stopped
        }
    }
    if (description) {
        const std::size_t before = out.size();
        const bool whole = AddDescriptionHolders(path, q, &out);
        // A lock whose holder could not be found (this process's own, gone meanwhile, or among
        // the processes a walk cut short did not see) is held by no process seen stopped.
        if (out.size() == before || !whole) out.push_back(0);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<int> DatabaseLockHolders(const std::string& path)
{
    // SQLite's lock bytes of the database file, and of its log's index (write-ahead logging).
    constexpr long long kPending = 0x40000000;
    constexpr long long kSharedFirst = kPending + 2;
    constexpr long long kSharedSize = 510;
    constexpr long long kIndexLocks = 120;
    const std::string index = path + "-shm";
    struct stat st;
    const bool logged = ::stat(index.c_str(), &st) == 0;
    std::vector<int> out = FileLockHolders(path, kPending, 2);
    // With write-ahead logging every connection reads the file under a shared lock, which keeps no
    // one out: there only an exclusive lock counts.
    auto add = [&](std::vector<int> more) { out.insert(out.end(), more.begin(), more.end()); };
    add(FileLockHolders(path, kSharedFirst, kSharedSize, logged));
    if (logged) {
        add(FileLockHolders(index, kIndexLocks, 3));            // write, checkpoint, recovery
        add(FileLockHolders(index, kIndexLocks + 3, 5, true));  // read marks being moved
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool HolderSeenStopped(const std::string& resource)
{
    HolderRecord& record = TheRecord();
    if (record.stoppedCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(record.mutex);
    auto it = record.stopped.find(resource);
    if (it == record.stopped.end()) return false;
    if (GetTickCount64() - it->second.at < static_cast<ULONGLONG>(kStoppedHolderRecordMilliseconds) &&
        StillStopped(it->second.holders))
        return true;
    record.stopped.erase(it);
    record.stoppedCount.store(record.stopped.size(), std::memory_order_release);
    return false;
}

int HolderWaitAllowance(const std::string& resource)
{
    return HolderSeenStopped(resource) ? 0 : kHolderWaitMilliseconds;
}

bool HolderStopped(const std::string& resource, const HolderFinder& holders)
{
    std::vector<Seen> seen;
    bool stopped = false;
    if (holders) {
        for (int pid : holders()) {
            char state = 0;
            Seen s{pid, 0};
            stopped = TaskState(pid, &state, &s.start) && (state == 'T' || state == 't');
            if (!stopped) break;
            seen.push_back(s);
        }
    }
    if (!stopped) {
        HolderHad(resource);
        return false;
    }
    HolderRecord& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.stopped[resource] = StoppedHolders{std::move(seen), GetTickCount64()};
    record.stoppedCount.store(record.stopped.size(), std::memory_order_release);
    return true;
}

void HolderHad(const std::string& resource)
{
    HolderRecord& record = TheRecord();
    if (record.stoppedCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(record.mutex);
    record.stopped.erase(resource);
    record.stoppedCount.store(record.stopped.size(), std::memory_order_release);
}

std::vector<int> StoppedHoldersOf(const std::string& resource)
{
    std::vector<int> pids;
    if (!HolderSeenStopped(resource)) return pids;
    HolderRecord& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    if (auto it = record.stopped.find(resource); it != record.stopped.end())
        for (const Seen& h : it->second.holders) pids.push_back(h.pid);
    return pids;
}

std::string ProcessLabel(int pid)
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    const std::string id = "process " + std::to_string(pid);
    return name.empty() ? id : name + " (" + id + ")";
}

std::string ProcessLabels(const std::vector<int>& pids)
{
    std::string labels;
    for (int pid : pids) {
        if (pid <= 0) continue;
        if (!labels.empty()) labels += ", ";
        labels += ProcessLabel(pid);
    }
    return labels;
}

void* HolderBusyContext(const std::string& path, int boundMilliseconds)
{
    HolderRecord& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // Set elements keep their place: the pair is the context for the life of the process.
    return const_cast<std::pair<std::string, int>*>(&*record.contexts.emplace(path, boundMilliseconds).first);
}

int HolderBusyHandler(void* context, int count)
{
    // Not a structured binding: a lambda below refers to the path.
    const auto& waited = *static_cast<const std::pair<std::string, int>*>(context);
    const std::string& path = waited.first;
    const int bound = waited.second;
    BusyWait& wait = t_busy[context];
    const BusyClock::time_point now = BusyClock::now();
    if (count == 0) {
        wait.start = now;
        wait.lookOnly = HolderSeenStopped(path);
        wait.nextLook = kHolderWaitMilliseconds;
    }
    if (wait.lookOnly) {
        if (count > 0) return 0;  // looked once more: still held
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookPauseMilliseconds));
        return 1;
    }
    const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.start).count();
    if (spent >= wait.nextLook) {
        // Held this long: holders that are all stopped are waited for no longer; a live one is
        // waited for the whole bound, however long it writes.
        if (HolderStopped(path, [&] { return DatabaseLockHolders(path); })) return 0;
        wait.nextLook = spent + kLookAgainMilliseconds;
    }
    if (spent >= bound) return 0;
    // Short pauses first (most holders let go within milliseconds), then up to 50 ms.
    static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
    const int pause = count < static_cast<int>(std::size(kPauses)) ? kPauses[count] : 50;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(pause, std::max(1LL, bound - spent))));
    return 1;
}

}  // namespace platform
