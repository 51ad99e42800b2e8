// Test hooks of the registry beyond those of platform/registry.h: what a store refuses at a chosen
// moment.
#pragma once

#include <string>

#include "platform/registry.h"

namespace platform::registry::testing {

// The next RegSetValueEx of the value `name` of the key that `subKey` of `root` names when the
// write is made (one made since included) fails with `error` and writes nothing, its key opened
// or made as usual: a store that refuses a write. Several may be queued; later writes succeed.
void FailNextSetValue(HKEY root, const std::u16string& subKey, const std::u16string& name, LSTATUS error);
void ClearSetValueFailures();

}  // namespace platform::registry::testing
