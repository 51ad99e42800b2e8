// The process's handle table.
#include <deque>
#include <mutex>
#include <vector>

#include "kernel/internal.h"

namespace platform::kernel {
namespace {

// Handle values are (slot + 1) * 4, as small multiples of four like the system's, so that they
// never collide with null or INVALID_HANDLE_VALUE.
constexpr std::size_t kMaxHandles = 1u << 20;

struct Table {
    std::mutex mutex;
    std::vector<std::shared_ptr<KernelObject>> slots;
    std::deque<std::size_t> freeSlots;  // oldest first, so a closed value is reused as late as possible
};

Table& TheTable()
{
    static Table* table = new Table;  // never destroyed: handles may be closed from exit handlers
    return *table;
}

bool SlotOf(HANDLE handle, std::size_t* slot)
{
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value / 4 > kMaxHandles) return false;
    *slot = value / 4 - 1;
    return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::size_t slot;
    if (t.freeSlots.size() > 64) {
        slot = t.freeSlots.front();
        t.freeSlots.pop_front();
    } else {
        if (t.slots.size() >= kMaxHandles) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        slot = t.slots.size();
        t.slots.emplace_back();
    }
    t.slots[slot] = std::move(object);
    return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle)
{
    std::size_t slot;
    if (!SlotOf(handle, &slot)) return nullptr;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (slot >= t.slots.size()) return nullptr;
    return t.slots[slot];
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle)
{
    std::size_t slot;
    if (!SlotOf(handle, &slot)) return nullptr;
    std::shared_ptr<KernelObject> object;
    Table& t = TheTable();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (slot >= t.slots.size() || !t.slots[slot]) return nullptr;
        object = std::move(t.slots[slot]);
        t.slots[slot].reset();
        t.freeSlots.push_back(slot);
    }
    return object;  // destroyed by the caller, outside the table lock
}

}  // namespace platform::kernel

using namespace platform::kernel;

BOOL CloseHandle(HANDLE handle)
{
    auto object = LookupHandle(handle);
    if (!object || object->kind() == Kind::Find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object.reset();
    RemoveHandle(handle);
    return TRUE;
}
