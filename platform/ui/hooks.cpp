// Window hooks: per-thread chains of hook procedures, and hooks that one process sets on a thread
// of another.
//
// A hook on a thread of this process lives in this process's table of chains. A hook on a thread
// of another process is a line of the session's hook table, "hooks" in the ui folder below the
// platform's runtime folder:
//   <hook> <type> <installer pid> <installer start> <thread> <thread start> <order> <offset> <path>
// (the procedure is `offset` bytes into the library at `path`; starts are the kernel's start
// times, so that a reused id never inherits a hook). The target thread reads the table at each of
// its hook events, adopts the lines that name it (loading the library by path) and drops the
// hooks whose lines are gone. Hook handles are window-handle values, unique in the session.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/internal.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "ui/internal.h"

namespace fs = std::filesystem;

namespace platform::ui::detail {
namespace {

struct Hook {
    DWORD handle = 0;
    int type = 0;
    HOOKPROC proc = nullptr;
    std::uint64_t threadStart = 0;
    std::uint64_t order = 0;  // monotonic clock at installation: larger is newer
    bool adopted = false;     // set by another process, found in the session's table
};

struct HookTable {
    std::mutex mutex;
    std::map<DWORD, std::vector<Hook>> chains;  // by thread, newest first
    bool anyAdopted = false;
};
HookTable& Hooks()
{
    static auto* table = new HookTable();  // hooks may run while the process exits
    return *table;
}

// The chain whose procedure runs on this thread, for CallNextHookEx.
struct Dispatch {
    const std::vector<Hook>* chain = nullptr;
    std::size_t position = 0;
};
thread_local Dispatch* t_dispatch = nullptr;

std::uint64_t Now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // one clock for every process of the machine
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t StartTime(DWORD id)
{
    return platform::StartTimeOf(id);
}

std::uint64_t OwnThreadStart()
{
    thread_local std::uint64_t start = StartTime(GetCurrentThreadId());
    return start;
}

bool ThreadOfThisProcess(DWORD threadId)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u", static_cast<unsigned>(threadId));
    struct stat st {};
    return ::stat(path, &st) == 0;
}

bool TablePath(fs::path* out)
{
    fs::path run;
    if (platform::GetPlatformFolder(platform::PlatformArea::Runtime, &run) != ERROR_SUCCESS) return false;
    *out = run / "ui" / "hooks";
    return true;
}

struct Line {
    DWORD handle = 0;
    int type = 0;
    DWORD installer = 0;
    std::uint64_t installerStart = 0;
    DWORD thread = 0;
    std::uint64_t threadStart = 0;
    std::uint64_t order = 0;
    std::uint64_t offset = 0;
    std::string path;
};

bool ParseLine(const std::string& text, Line* line)
{
    std::istringstream in(text);
    in >> line->handle >> line->type >> line->installer >> line->installerStart >> line->thread >> line->threadStart >>
        line->order >> line->offset;
    if (!in || in.get() != ' ') return false;
    std::getline(in, line->path);
    return !line->path.empty() && line->path[0] == '/';
}

std::string FormatLine(const Line& l)
{
    std::ostringstream out;
    out << l.handle << ' ' << l.type << ' ' << l.installer << ' ' << l.installerStart << ' ' << l.thread << ' '
        << l.threadStart << ' ' << l.order << ' ' << l.offset << ' ' << l.path << '\n';
    return out.str();
}

bool Alive(DWORD id, std::uint64_t start)
{
    return start != 0 && StartTime(id) == start;
}

// The whole lines of the table open at `fd` (the caller holds its lock).
std::vector<Line> ReadTable(int fd)
{
    std::vector<Line> lines;
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        Line line;
        if (ParseLine(text.substr(start, end - start), &line)) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Rewrites the table under its exclusive lock: `change` edits the lines, dead ones are dropped.
bool EditTable(const std::function<bool(std::vector<Line>&)>& change)
{
    fs::path path;
    if (!TablePath(&path)) return false;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const platform::kernel::LockedTableFile file(path);
    const int fd = file.fd();
    if (fd < 0) return false;
    std::vector<Line> lines = ReadTable(fd);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const Line& l) {
                                   return !Alive(l.installer, l.installerStart) || !Alive(l.thread, l.threadStart);
                               }),
                lines.end());
    bool ok = change(lines);
    if (ok) {
        std::string text;
        for (const Line& l : lines) text += FormatLine(l);
        ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }
    return ok;
}

void InsertNewestFirst(std::vector<Hook>& chain, Hook hook)
{
    auto at = std::find_if(chain.begin(), chain.end(), [&](const Hook& h) { return h.order < hook.order; });
    chain.insert(at, hook);
}

// Takes up the hooks other processes set on this thread, and lets go of those they removed.
void AdoptForeignHooks()
{
    fs::path path;
    HookTable& table = Hooks();
    if (!TablePath(&path)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::lock_guard<std::mutex> lock(table.mutex);
        if (!table.anyAdopted) return;  // nothing was ever set from outside
    }
    std::vector<Line> lines;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Every process that edits the table holds it for a moment. One that holds it for long is
        // stopped or hung: the hooks stay as they are. One seen stopped is waited for once, and
        // while it stays stopped each look passes by at once, rather than hold up every window
        // made meanwhile.
        const bool locked = platform::kernel::LockWithinAllowance(
            path.string(), [&] { return platform::FileLockHolders(path.string(), 0, 0, true); },
            [&](int ms) { return platform::kernel::LockFileWithin(fd, ms, true); });
        if (!locked) {
            ::close(fd);
            return;
        }
        lines = ReadTable(fd);
        ::close(fd);
    }
    DWORD self = GetCurrentThreadId();
    std::uint64_t selfStart = OwnThreadStart();
    std::vector<Line> mine;
    for (Line& l : lines) {
        if (l.thread == self && l.threadStart == selfStart && Alive(l.installer, l.installerStart))
            mine.push_back(std::move(l));
    }
    std::vector<Line> toAdopt;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto& chain = table.chains[self];
        chain.erase(std::remove_if(chain.begin(), chain.end(),
                                   [&](const Hook& h) {
                                       return h.adopted && std::none_of(mine.begin(), mine.end(), [&](const Line& l) {
                                                  return l.handle == h.handle;
                                              });
                                   }),
                    chain.end());
        for (Line& l : mine) {
            if (std::none_of(chain.begin(), chain.end(), [&](const Hook& h) { return h.handle == l.handle; }))
                toAdopt.push_back(l);
        }
    }
    for (const Line& l : toAdopt) {
        std::u16string wide;
        if (!platform::Utf8ToUtf16(l.path, wide)) continue;
        // The library stays loaded for the life of the process, as a hook library does.
        HMODULE module = LoadLibraryW(wide.c_str());
        if (!module) continue;
        link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) continue;
        Hook hook;
        hook.handle = l.handle;
        hook.type = l.type;
        hook.proc = reinterpret_cast<HOOKPROC>(map->l_addr + l.offset);
        hook.threadStart = l.threadStart;
        hook.order = l.order;
        hook.adopted = true;
        std::lock_guard<std::mutex> lock(table.mutex);
        InsertNewestFirst(table.chains[self], hook);
        table.anyAdopted = true;
    }
}

LRESULT RunChain(const std::vector<Hook>& chain, std::size_t position, int code, WPARAM wParam, LPARAM lParam)
{
    if (position >= chain.size()) return 0;
    Dispatch dispatch{&chain, position};
    Dispatch* outer = t_dispatch;
    t_dispatch = &dispatch;
    LRESULT result = chain[position].proc(code, wParam, lParam);
    t_dispatch = outer;
    return result;
}

}  // namespace

void NoteInputIdle()
{
    static std::atomic<bool> noted{false};
    if (noted.load(std::memory_order_relaxed) || GetCurrentThreadId() != GetCurrentProcessId()) return;
    if (!noted.exchange(true)) platform::MarkInputIdle();
}

LRESULT CallHooks(int type, int code, WPARAM wParam, LPARAM lParam)
{
    AdoptForeignHooks();
    std::vector<Hook> chain;
    {
        HookTable& table = Hooks();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.chains.find(GetCurrentThreadId());
        if (it == table.chains.end()) return 0;
        std::uint64_t start = OwnThreadStart();
        for (const Hook& h : it->second) {
            if (h.type == type && h.threadStart == start) chain.push_back(h);
        }
    }
    return RunChain(chain, 0, code, wParam, lParam);
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId)
{
    if (idHook != WH_CBT && idHook != WH_MSGFILTER) {
        SetLastError(ERROR_INVALID_FILTER_PROC);
        return nullptr;
    }
    if (!proc) {
        SetLastError(ERROR_INVALID_FILTER_PROC);
        return nullptr;
    }
    if (threadId == 0) {
        SetLastError(ERROR_GLOBAL_ONLY_HOOK);
        return nullptr;
    }
    std::uint64_t threadStart = StartTime(threadId);
    if (threadStart == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD handle = AllocateHandleValue();
    if (handle == 0) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return nullptr;
    }
    if (ThreadOfThisProcess(threadId)) {
        Hook hook;
        hook.handle = handle;
        hook.type = idHook;
        hook.proc = proc;
        hook.threadStart = threadStart;
        hook.order = Now();
        HookTable& table = Hooks();
        std::lock_guard<std::mutex> lock(table.mutex);
        InsertNewestFirst(table.chains[threadId], hook);
        return reinterpret_cast<HHOOK>(static_cast<ULONG_PTR>(handle));
    }
    Dl_info info{};
    link_map* map = nullptr;
    if (!module || !dladdr1(reinterpret_cast<void*>(proc), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
        !map || !map->l_name || map->l_name[0] != '/') {
        SetLastError(ERROR_HOOK_NEEDS_HMOD);  // the program's own code cannot be loaded elsewhere
        return nullptr;
    }
    Line line;
    line.handle = handle;
    line.type = idHook;
    line.installer = GetCurrentProcessId();
    line.installerStart = StartTime(line.installer);
    line.thread = threadId;
    line.threadStart = threadStart;
    line.order = Now();
    line.offset = reinterpret_cast<ULONG_PTR>(proc) - map->l_addr;
    line.path = map->l_name;
    if (line.path.find('\n') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!EditTable([&](std::vector<Line>& lines) {
            lines.push_back(line);
            return true;
        })) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return reinterpret_cast<HHOOK>(static_cast<ULONG_PTR>(handle));
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    DWORD handle = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(hook));
    {
        HookTable& table = Hooks();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto& [thread, chain] : table.chains) {
            auto it = std::find_if(chain.begin(), chain.end(),
                                   [handle](const Hook& h) { return h.handle == handle && !h.adopted; });
            if (it != chain.end()) {
                chain.erase(it);
                return TRUE;
            }
        }
    }
    bool found = false;
    if (handle != 0) {
        EditTable([&](std::vector<Line>& lines) {
            auto it = std::find_if(lines.begin(), lines.end(), [handle](const Line& l) { return l.handle == handle; });
            found = it != lines.end();
            if (found) lines.erase(it);
            return true;
        });
    }
    if (!found) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int code, WPARAM wParam, LPARAM lParam)
{
    Dispatch* d = t_dispatch;
    if (!d) return 0;
    return RunChain(*d->chain, d->position + 1, code, wParam, lParam);
}

BOOL CallMsgFilterW(LPMSG msg, int code)
{
    if (!msg) return FALSE;
    return CallHooks(WH_MSGFILTER, code, 0, reinterpret_cast<LPARAM>(msg)) != 0 ? TRUE : FALSE;
}
