// A hook library for the cross-process hook tests: it writes each entry call and each hook event
// of the process that loaded it as one line ("<pid> <what> <thread>") to the file named by
// KR_HOOKLIB_LOG, and passes every event on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/core.h"
#include "platform/ui.h"

namespace {

void Log(const char* what, long value)
{
    const char* path = std::getenv("KR_HOOKLIB_LOG");
    if (!path) return;
    char line[128];
    int n = std::snprintf(line, sizeof line, "%u %s %ld %u\n", static_cast<unsigned>(GetCurrentProcessId()), what,
                          value, static_cast<unsigned>(GetCurrentThreadId()));
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    Log("main", static_cast<long>(reason));
    return TRUE;
}

EXPORT LRESULT HookLibCbt(int code, WPARAM wParam, LPARAM lParam)
{
    Log("cbt", code);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
