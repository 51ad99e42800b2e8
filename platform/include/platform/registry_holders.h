// Who holds up a write of the registry (see platform/kernel_holders.h).
#pragma once

#include <vector>

namespace platform::registry {

// The processes seen stopped while they held HKEY_CURRENT_USER's hive for a write, as the last
// write that gave up on them recorded, while all of them still are; empty when no write gave up
// so.
std::vector<int> StoppedUserHiveWriters();

}  // namespace platform::registry
