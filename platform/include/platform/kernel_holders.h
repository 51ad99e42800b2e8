// Waits for what another process holds for a moment only: a table's lock, a database's lock, a
// guard, the answer of a window's process.
//
// Every process of the user holds such a thing for a moment, so a wait for it is bounded: a live
// holder is waited for the whole bound (kHolderWaitMilliseconds, longer for some databases), as a
// busy machine or a long write may keep it that long. A holder that is stopped (Ctrl-Z, a
// debugger) lets go of nothing until it is continued: bounded one by one, the waits of a command
// that meets it at every statement or call would add up to minutes. So once a wait has lasted
// kHolderWaitMilliseconds, the processes holding the resource are looked at (their state in
// /proc): when every one of them is stopped, the wait gives up and the process records them, and
// while they are all still seen stopped (and for kStoppedHolderRecordMilliseconds at most) a wait
// for that resource only looks once. A holder seen running again, or gone, or a resource had,
// gives the full wait back. A holder that cannot be named (another thread of this process, a lock
// whose owner the system does not tell) counts as live.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// How long one wait for a resource held by another process lasts at most while its holder is
// live, and how long a holder seen stopped is waited for before a wait gives up on it.
inline constexpr int kHolderWaitMilliseconds = 5000;
// How long a record of stopped holders stands without a wait that looks at the resource's holders
// again (the holders could have been continued, let go and been stopped again meanwhile).
inline constexpr int kStoppedHolderRecordMilliseconds = 60000;

// The processes (ids) holding a resource now, this one left out; empty when none is known.
using HolderFinder = std::function<std::vector<int>()>;

// Whether process (or thread) `pid` is stopped: by a signal (Ctrl-Z, SIGSTOP) or a debugger.
bool ProcessStopped(int pid);

// The other processes holding a lock (fcntl, open-file-description or flock) that covers any byte
// of [start, start + length) of the file `path` (length 0: to its end); with `writersOnly`, only
// write locks count.
std::vector<int> FileLockHolders(const std::string& path, long long start, long long length, bool writersOnly = false);

// The other processes holding the locks of the SQLite database `path` that keep a reader or a
// writer out (its write, pending and exclusive locks, its shared ones outside write-ahead logging,
// and the write, checkpoint and recovery locks of its log's index).
std::vector<int> DatabaseLockHolders(const std::string& path);

// Whether the holders of `resource` (the same text for the same thing within this process) were
// seen stopped by an earlier wait and all still are: a wait for it then only looks once.
bool HolderSeenStopped(const std::string& resource);
// Milliseconds a wait for `resource` may last now: kHolderWaitMilliseconds, or 0 (look once, do
// not wait) while HolderSeenStopped.
int HolderWaitAllowance(const std::string& resource);
// After a wait for `resource` lasted kHolderWaitMilliseconds: looks at its holders, and answers
// (and records) whether every one of them is stopped. A live holder, or none named, answers false
// and drops any record.
bool HolderStopped(const std::string& resource, const HolderFinder& holders);
// A wait for `resource` had it (or found it free): any record of stopped holders goes.
void HolderHad(const std::string& resource);
// The processes an earlier wait for `resource` gave up on, while every one of them is still seen
// stopped (so that what could not be done is told with who holds it up); empty otherwise.
std::vector<int> StoppedHoldersOf(const std::string& resource);
// How a process is named to a person: its program's name and its id ("KrFiler2 (process 1234)"),
// the id alone when its name cannot be read.
std::string ProcessLabel(int pid);
// The labels of `pids` joined by ", ", ids that name no process (0 and below) left out.
std::string ProcessLabels(const std::vector<int>& pids);

// A SQLite busy handler with those rules, for a connection to the database file `path`:
//   sqlite3_busy_handler(db, platform::HolderBusyHandler, platform::HolderBusyContext(path, bound));
// (the context lives as long as the process). It waits, in short sleeps, for at most `bound`
// milliseconds while the database's holders are live, and gives up once they have been seen
// stopped after kHolderWaitMilliseconds; while they are still seen stopped, a later wait lets
// SQLite look once more after a pause of a few milliseconds and then gives up, so that the
// statement fails with SQLITE_BUSY (HolderSeenStopped(path) then tells why).
int HolderBusyHandler(void* context, int count);
void* HolderBusyContext(const std::string& path, int boundMilliseconds = kHolderWaitMilliseconds);

}  // namespace platform
