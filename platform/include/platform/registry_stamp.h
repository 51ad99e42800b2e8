// How far the registry has been written, for callers that keep answers they worked out from it.
#pragma once

#include <cstdint>

namespace platform::registry {

// Where HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE (and so HKEY_CLASSES_ROOT) stand. Two equal
// stamps, one taken before reading and one later, mean that no process has written either hive in
// between and that the same hives (the same platform root) are meant. GetChangeStamp is false
// when no such promise can be made (a write is under way, or a hive cannot share its change
// counter): then nothing read may be kept. It makes no system call once both hives are open, so a
// hive file removed and made anew behind the registry's back is noticed by the process's next
// registry call that opens that hive, which gives a stamp of its own from then on.
struct ChangeStamp {
    std::uint64_t hive[2] = {};
    std::uint64_t count[2] = {1, 1};
    bool operator==(const ChangeStamp&) const = default;
};
bool GetChangeStamp(ChangeStamp* stamp);

}  // namespace platform::registry
