// Stands in for the plug-in library in the hook library's tests: each call is one line appended
// to the file named by KR_OE_STUB_LOG,
//   "<pid> attach <class or null> <launcher window> <title>" / "<pid> detach <class>",
// and main and note windows get the "oldproc" property, as the plug-in's subclassing leaves it.
// When KR_OE_STUB_REENTER is set, attaching a note window makes a window on the same thread and
// another note window on a new thread, as the plug-in's own work may.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core_string.h"
#include "platform/ui.h"

namespace {

std::string ClassOf(HWND hwnd)
{
    if (!hwnd) return "null";
    char16_t buffer[256];
    int n = GetClassNameW(hwnd, buffer, 256);
    return platform::U8(std::u16string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)));
}

void Log(const std::string& text)
{
    const char* path = std::getenv("KR_OE_STUB_LOG");
    if (!path) return;
    std::string line = std::to_string(GetCurrentProcessId()) + " " + text + "\n";
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

[[maybe_unused]] HWND MakeNote()
{
    return CreateWindowExW(0, u"ATH_Note", u"inner", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                           nullptr);
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef STUB_WITHOUT_ATTACH
EXPORT int AttachOEWindow(HWND window, HWND launcher)
{
    char16_t title[256] = {};
    if (window) GetWindowTextW(window, title, 256);
    std::string cls = ClassOf(window);
    Log("attach " + cls + " " + std::to_string(reinterpret_cast<ULONG_PTR>(launcher)) + " " + platform::U8(title));
    if (cls == "Outlook Express Browser Class" || cls == "ATH_Note")
        SetPropW(window, u"oldproc", reinterpret_cast<HANDLE>(1));
    static std::atomic<bool> reentered{false};
    if (cls == "ATH_Note" && std::getenv("KR_OE_STUB_REENTER") && !reentered.exchange(true)) {
        DestroyWindow(MakeNote());  // on this thread: KrHook is already busy here
        std::thread([] { DestroyWindow(MakeNote()); }).join();
    }
    return 1;
}
#endif

EXPORT void DetachOEWindow(HWND window)
{
    Log("detach " + ClassOf(window));
}
