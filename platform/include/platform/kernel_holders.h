// Waits for what another process holds for a moment only: a table's lock, a database's lock, a
// guard, the answer of a window's process.
//
// Every process of the user holds such a thing for a moment, so a wait for it is bounded
// (kHolderWaitMilliseconds): one that lasts longer has a holder that is stopped (Ctrl-Z, a
// debugger) or hung, and the call fails and says so. Bounded one by one, the waits of a command
// that meets the same holder at every statement or call still add up to minutes. So a process
// keeps, per resource, whether its last wait ran out: while it did, a wait for that resource only
// looks once and gives up at once; a look that finds it free (its holder went on, or ended) gives
// the full wait back. A stopped holder then costs one process about one bounded wait per resource
// it holds, however many times that resource is waited for.
#pragma once

#include <string>

namespace platform {

// How long one wait for a resource held by another process lasts at most.
inline constexpr int kHolderWaitMilliseconds = 5000;

// Milliseconds a wait for `resource` may last now: kHolderWaitMilliseconds, or 0 (look once, do
// not wait) while the last wait for it ran out and no look since found it free. `resource` names
// the thing waited for, the same text for the same thing within this process (a file's path, a
// device and inode).
int HolderWaitAllowance(const std::string& resource);
// How a wait for `resource` ended: `had` when the resource was had (or found free), false when the
// wait ran out or the look found it still held.
void HolderWaitEnded(const std::string& resource, bool had);
// Whether the last wait for `resource` ran out and no look since found it free.
bool HolderOutOfReach(const std::string& resource);

// A SQLite busy handler with those rules, for a connection to the database file `path`:
//   sqlite3_busy_handler(db, platform::HolderBusyHandler, platform::HolderBusyContext(path));
// (the context lives as long as the process). It waits, in short sleeps, for at most the
// allowance of `path`; while the database is out of reach it lets SQLite look once more after a
// pause of a few milliseconds and then gives up, so that the statement fails with SQLITE_BUSY. A
// look that SQLite made at its word and that found the lock free is seen at the next busy moment
// of the database on the same thread, and gives the full wait back from then on.
int HolderBusyHandler(void* context, int count);
void* HolderBusyContext(const std::string& path);

}  // namespace platform
