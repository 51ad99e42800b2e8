// Accelerator tables: key messages that stand for commands.
#include <deque>
#include <mutex>

#include "ui/internal.h"

namespace {

// Guards the deque of tables, both while a load appends to it and while a translation scans one of
// its entries.
std::mutex g_tablesMutex;
std::deque<std::vector<platform::Accelerator>>& Loaded()
{
    // Appending to a deque never moves the elements already in it, so a handle can be the plain
    // address of its table. A vector would reallocate and leave earlier handles dangling.
    static auto* tables = new std::deque<std::vector<platform::Accelerator>>();  // handles stay valid
    return *tables;
}

bool AltDown(const MSG& msg)
{
    return msg.message == WM_SYSKEYDOWN || msg.message == WM_SYSCHAR;
}

bool Matches(const platform::Accelerator& a, const MSG& msg)
{
    bool alt = (a.flags & FALT) != 0;
    if (alt != AltDown(msg)) return false;
    if (a.flags & FVIRTKEY) {
        bool key = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
        return key && msg.wParam == a.key;
    }
    bool character = msg.message == WM_CHAR || msg.message == WM_SYSCHAR;
    return character && msg.wParam == a.key;
}

}  // namespace

HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name)
{
    auto table = platform::ResourcesOf(instance);
    platform::ResourceId id = platform::ResourceId::From(name);
    if (!table || !table->accelerators.count(id)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    // Copies the resource's table, so loading the same name twice gives two separate handles.
    Loaded().push_back(table->accelerators.at(id));
    return reinterpret_cast<HACCEL>(&Loaded().back());
}

int TranslateAcceleratorW(HWND hwnd, HACCEL table, LPMSG msg)
{
    if (!table || !msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WORD command = 0;
    bool found = false;
    {
        // Held only for the scan. The command is sent after release because its handler may load a
        // table, which would deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_tablesMutex);
        for (const auto& a : *reinterpret_cast<const std::vector<platform::Accelerator>*>(table)) {
            if (Matches(a, *msg)) {
                command = a.command;
                found = true;
                break;
            }
        }
    }
    if (!found || !hwnd) return 0;
    // The high word 1 marks an accelerator; a menu choice has 0 there.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(command, 1), 0);
    return 1;
}
