// What one process of the session writes to another's socket: a request, then (WM_COPYDATA and
// window searches) its data, answered by one reply. Anything may connect to the socket, so the
// receiver checks every request as if a stranger wrote it.
#pragma once

#include <cstdint>

namespace platform::ui::detail {

constexpr std::uint32_t kMagic = 0x4B525549;  // "KRUI"

enum Op : std::uint32_t {
    OpIsWindow = 1,
    OpPost = 2,
    OpSend = 3,
    OpBroadcastPost = 4,
    OpBroadcastSend = 5,
    OpFindTop = 6,  // payload: class name, NUL, title (UTF-16); flags: 1 class given, 2 title given
};

struct Request {
    std::uint32_t magic;
    std::uint32_t op;
    std::uint32_t hwnd;
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;
    std::uint32_t flags;
    std::uint32_t timeout;
    std::uint64_t copyDataTag;
    std::uint32_t copyDataSize;  // bytes that follow (WM_COPYDATA)
    std::uint32_t hasCopyData;
};

struct Reply {
    std::uint32_t ok;
    std::uint32_t threadId;
    std::uint32_t processId;
    std::uint32_t control;  // OpIsWindow: the window's ControlKind
    std::int64_t result;
};

}  // namespace platform::ui::detail
