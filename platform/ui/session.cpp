// What the processes of one session share: window handle values, registered message ids, and
// the delivery of messages to windows of other processes.
//
// Below the platform's runtime folder, in "ui":
//   handles   one 32-bit process id per block of 1024 handle values, appended under an exclusive
//             lock; a handle's block tells which process owns it
//   messages  the registered message names, one per line (UTF-8); line n is id 0xC000 + n
//   p<pid>-<start>.sock  the socket on which process <pid> takes messages for its top-level
//             windows, <start> its start time (platform::StartTimeOf), which tells it from a later
//             process of the same id
//   idle-<pid>-<start>  the kernel's mark that the process waits for input (WaitForInputIdle)
// A process removes its own socket and mark when it ends (at exit, and at a hang-up, an interrupt,
// a termination or a quit that nothing else of it takes); one killed leaves them behind, and the
// next process of the session that opens a window removes those whose process is gone.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "kernel/internal.h"
#include "platform/core_ending.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "platform/kernel_holders.h"
#include "platform/kernel_time.h"
#include "ui/internal.h"
#include "ui/session_wire.h"

namespace fs = std::filesystem;

namespace platform::ui::detail {
namespace {

constexpr DWORD kHandleBase = 0x10000;
constexpr DWORD kBlockSize = 1024;
std::mutex g_sessionMutex;

// System messages whose arguments point into the sender's memory. Another process would follow
// such a pointer into its own address space, so they never cross (WM_COPYDATA carries its block
// along instead). From WM_USER up the meaning depends on the receiving class: see
// ControlMessageCarriesPointer.
bool CarriesPointer(UINT message)
{
    switch (message) {
        case WM_CREATE:
        case WM_NCCREATE:
        case WM_GETMINMAXINFO:
        case WM_DRAWITEM:
        case WM_MEASUREITEM:
        case WM_WINDOWPOSCHANGING:
        case WM_WINDOWPOSCHANGED:
        case WM_HELP:
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_SETTINGCHANGE:
        case WM_NOTIFY:
        case WM_GETDLGCODE:
        case EM_GETSEL:
        case EM_REPLACESEL:
        case LB_ADDSTRING:
        case LB_INSERTSTRING:
        case LB_FINDSTRING:
        case LB_FINDSTRINGEXACT:
        case LB_SELECTSTRING:
        case LB_GETTEXT:
        case LB_GETSELITEMS:
        case CB_ADDSTRING:
        case CB_INSERTSTRING:
        case CB_FINDSTRING:
        case CB_FINDSTRINGEXACT:
        case CB_SELECTSTRING:
        case CB_GETLBTEXT:
        case CB_GETEDITSEL:
        case CB_GETDROPPEDCONTROLRECT:
            return true;
        default:
            return false;
    }
}

// A window's control kind as its own process sees it (state mutex held).
ControlKind ControlKindOf(const Window& w)
{
    return w.cls && w.cls->system ? w.cls->control : ControlKind::None;
}

// Whether this process refuses `message` for its window `hwnd` when another process sends it.
bool RefusedFromElsewhere(HWND hwnd, UINT message)
{
    if (CarriesPointer(message)) return true;
    State& s = GetState();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto w = FindWindowLocked(hwnd);
    return w && ControlMessageCarriesPointer(ControlKindOf(*w), message);
}

bool UiFolder(fs::path* out)
{
    fs::path run;
    if (platform::GetPlatformFolder(platform::PlatformArea::Runtime, &run) != ERROR_SUCCESS) return false;
    fs::path ui = run / "ui";
    std::error_code ec;
    if (!fs::exists(ui, ec)) {
        if (::mkdir(ui.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    *out = ui;
    return true;
}

using platform::kernel::LockedTableFile;

bool ReadAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- handle values -------------------------------------------------------------------------

struct HandleBlock {
    std::string root;
    DWORD base = 0;
    DWORD next = 0;
};
HandleBlock g_block;

DWORD ReserveBlock()
{
    fs::path ui;
    if (!UiFolder(&ui)) return 0;
    LockedTableFile file(ui / "handles");
    if (file.fd() < 0) return 0;
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return 0;
    std::uint32_t blocks = static_cast<std::uint32_t>(st.st_size / 4);
    if (blocks == 0) blocks = 1;  // block 0 is never handed out
    if (blocks >= (0xFFFFFFFFu - kHandleBase) / kBlockSize) return 0;
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    if (::pwrite(file.fd(), &pid, 4, static_cast<off_t>(blocks) * 4) != 4) return 0;
    return kHandleBase + blocks * kBlockSize;
}

DWORD OwnerProcess(DWORD handle)
{
    if (handle < kHandleBase) return 0;
    fs::path ui;
    if (!UiFolder(&ui)) return 0;
    int fd = ::open((ui / "handles").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint32_t pid = 0;
    off_t offset = static_cast<off_t>((handle - kHandleBase) / kBlockSize) * 4;
    bool ok = ::pread(fd, &pid, 4, offset) == 4;
    ::close(fd);
    return ok ? pid : 0;
}

std::string CurrentRoot()
{
    fs::path root;
    platform::GetPlatformRoot(&root);
    return root.string();
}

// ---- the listener --------------------------------------------------------------------------

std::string g_listenerRoot;

// The kernel's start time of this process, read once (once again in a forked child).
std::uint64_t OwnStart()
{
    static std::atomic<pid_t> readBy{0};
    static std::atomic<std::uint64_t> start{0};
    if (readBy.load() != ::getpid()) {
        start.store(platform::StartTimeOf(GetCurrentProcessId()));
        readBy.store(::getpid());
    }
    return start.load();
}

fs::path SocketPath(const fs::path& ui, DWORD pid, std::uint64_t start)
{
    return ui / ("p" + std::to_string(pid) + "-" + std::to_string(start) + ".sock");
}

// Reads "<prefix><pid>-<start><suffix>"; false for any other name.
bool ParseProcessFileName(const std::string& name, std::string_view prefix, std::string_view suffix, DWORD* pid,
                          std::uint64_t* start)
{
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size()) return false;
    if (middle.find_first_not_of("0123456789-") != std::string::npos || middle.find('-', dash + 1) != std::string::npos)
        return false;
    *pid = static_cast<DWORD>(std::strtoul(middle.c_str(), nullptr, 10));
    *start = std::strtoull(middle.c_str() + dash + 1, nullptr, 10);
    return *pid != 0 && *start != 0;
}

// Whether process `pid` started at `start` still runs (a zombie has ended): the id and the start
// time name one process for good, so a later process of the same id is never taken for it.
bool StillRuns(DWORD pid, std::uint64_t start)
{
    if (platform::StartTimeOf(pid) != start) return false;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || (line[close + 2] != 'Z' && line[close + 2] != 'X');
}

// Removes the sockets and idle marks in `ui` of processes that have ended.
void RemoveFilesOfEndedProcesses(const fs::path& ui)
{
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(ui, ec)) {
        const std::string name = entry.path().filename().string();
        DWORD pid = 0;
        std::uint64_t start = 0;
        if (!ParseProcessFileName(name, "p", ".sock", &pid, &start) &&
            !ParseProcessFileName(name, "idle-", "", &pid, &start))
            continue;
        if (!StillRuns(pid, start)) ::unlink(entry.path().c_str());
    }
}

// The files this process made in the session's folders (its socket and idle mark, per platform
// root it used), kept where a signal handler can read them, and removed when the process ends.
// A forked child inherits the record and the exit handler, not the files.
struct OwnFile {
    std::atomic<bool> ready{false};
    char path[PATH_MAX];
};
constexpr int kOwnFiles = 8;
OwnFile g_ownFiles[kOwnFiles];
std::atomic<unsigned> g_ownFilesNext{0};
std::atomic<pid_t> g_ownFilesOwner{0};

void NoteOwnFile(const fs::path& path)
{
    if (path.native().size() >= PATH_MAX) return;
    // The oldest goes when the record is full: a process that moved to another root keeps its
    // latest roots' files.
    OwnFile& slot = g_ownFiles[g_ownFilesNext.fetch_add(1) % kOwnFiles];
    slot.ready.store(false);
    std::memcpy(slot.path, path.c_str(), path.native().size() + 1);
    slot.ready.store(true);
    g_ownFilesOwner.store(::getpid());
}

// Async-signal-safe.
void RemoveOwnFiles()
{
    if (g_ownFilesOwner.load() != ::getpid()) return;
    for (OwnFile& slot : g_ownFiles)
        if (slot.ready.load()) ::unlink(slot.path);
}

// Removes the process's files as an ending signal ends it (see platform::AddEndingStep).
void RemoveOwnFilesAtEnd(int)
{
    RemoveOwnFiles();
}

// A posted message may be the one that ends this process (a quit, say): its sender must still get
// the answer that the message was queued, or it takes the window for gone. Posts still to be
// answered hold off the process's exit for a moment; the answer is a write to a socket, so the
// wait is short, and it is bounded in case the sender no longer reads.
std::atomic<int> g_postsToAnswer{0};

void AnswerPostsBeforeExit()
{
    ULONGLONG deadline = GetTickCount64() + 2000;
    while (g_postsToAnswer.load(std::memory_order_acquire) > 0 && GetTickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class PostToAnswer {
public:
    PostToAnswer() { g_postsToAnswer.fetch_add(1, std::memory_order_acq_rel); }
    ~PostToAnswer() { g_postsToAnswer.fetch_sub(1, std::memory_order_acq_rel); }
    PostToAnswer(const PostToAnswer&) = delete;
    PostToAnswer& operator=(const PostToAnswer&) = delete;
};

void Serve(int fd)
{
    Request req{};
    std::vector<BYTE> data;
    Reply rep{};
    if (!ReadAll(fd, &req, sizeof req) || req.magic != kMagic || req.copyDataSize > (64u << 20)) {
        ::close(fd);
        return;
    }
    if (req.hasCopyData) {
        data.resize(req.copyDataSize);
        if (req.copyDataSize && !ReadAll(fd, data.data(), data.size())) {
            ::close(fd);
            return;
        }
    }
    HWND hwnd = MakeHwnd(req.hwnd);
    bool deliver = req.op == OpPost || req.op == OpSend;
    bool broadcast = req.op == OpBroadcastPost || req.op == OpBroadcastSend;
    if ((deliver && RefusedFromElsewhere(hwnd, req.message)) || (broadcast && CarriesPointer(req.message))) {
        WriteAll(fd, &rep, sizeof rep);  // refused: ok stays 0
        ::close(fd);
        return;
    }
    // A broadcast reaches the application's windows only where the message is the application's.
    auto broadcastTargets = [&req] {
        return TopLevelWindows(
            [&req](const Window& w) { return !ControlMessageCarriesPointer(ControlKindOf(w), req.message); });
    };
    std::optional<PostToAnswer> answering;
    if (req.op == OpPost || req.op == OpBroadcastPost) answering.emplace();
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(req.copyDataTag), req.copyDataSize, data.empty() ? nullptr : data.data()};
    LPARAM lParam = req.hasCopyData ? reinterpret_cast<LPARAM>(&cds) : static_cast<LPARAM>(req.lParam);
    switch (req.op) {
        case OpIsWindow: {
            auto w = Lookup(hwnd);
            if (w) {
                rep.ok = 1;
                rep.threadId = w->threadId;
                rep.processId = GetCurrentProcessId();
                State& s = GetState();
                std::lock_guard<std::recursive_mutex> lock(s.mutex);
                rep.control = static_cast<std::uint32_t>(ControlKindOf(*w));
            }
            break;
        }
        case OpPost:
            rep.ok = Lookup(hwnd) && PostMessageW(hwnd, req.message, req.wParam, lParam) ? 1 : 0;
            break;
        case OpSend: {
            if (!Lookup(hwnd)) break;
            DWORD_PTR result = 0;
            rep.ok =
                SendMessageTimeoutW(hwnd, req.message, req.wParam, lParam, req.flags, req.timeout, &result) ? 1 : 0;
            rep.result = static_cast<std::int64_t>(result);
            break;
        }
        case OpBroadcastPost: {
            for (HWND h : broadcastTargets()) PostMessageW(h, req.message, req.wParam, lParam);
            rep.ok = 1;
            break;
        }
        case OpFindTop: {
            std::u16string payload(data.size() / 2, u'\0');
            std::memcpy(payload.data(), data.data(), payload.size() * 2);
            std::size_t split = payload.find(u'\0');
            std::u16string cls = split == std::u16string::npos ? payload : payload.substr(0, split);
            std::u16string title = split == std::u16string::npos ? std::u16string() : payload.substr(split + 1);
            State& s = GetState();
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            for (HWND h : s.topLevel) {
                auto w = FindWindowLocked(h);
                if (!w) continue;
                if ((req.flags & 1) && w->cls->key != ClassKey(cls)) continue;
                if ((req.flags & 2) && w->text != title) continue;
                rep.ok = 1;
                rep.result = static_cast<std::int64_t>(HandleValue(h));
                break;
            }
            break;
        }
        case OpBroadcastSend: {
            for (HWND h : broadcastTargets()) {
                DWORD_PTR ignored = 0;
                SendMessageTimeoutW(h, req.message, req.wParam, lParam, req.flags, req.timeout, &ignored);
            }
            rep.ok = 1;
            break;
        }
        default:
            break;
    }
    WriteAll(fd, &rep, sizeof rep);
    ::close(fd);
}

void Listen(int listener)
{
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A request may send to a window whose thread is busy: answer each on its own thread so
        // one slow window never holds up the others.
        std::thread([fd] { Serve(fd); }).detach();
    }
}

// Connects to process `pid` through `path`, its socket, waiting at most `milliseconds` while its
// queue of connections or its socket is full (0: not at all, the descriptor stays non-blocking);
// -1 when it does not listen (or has ended).
int Connect(const fs::path& path, int milliseconds)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (milliseconds == 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // A process that is stopped (or hung) accepts nothing and reads nothing: its queue of
    // connections and its socket fill, and a connect or a write to it waits only so long.
    if (milliseconds > 0) {
        const timeval bound{milliseconds / 1000, (milliseconds % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The processes seen stopped when they did not answer a request within its bound, each with the
// connection of the request it left unanswered: while the process is still stopped and that one
// still unanswered, a request to it is only handed over (read when it goes on), not waited for. An
// answer, its end, or the process seen running again gives the full wait back
// (platform/kernel_holders.h keeps which processes are seen stopped); a live one that is slow to
// answer is waited for the whole bound every time.
std::mutex g_unansweredMutex;
std::map<std::string, int> g_unanswered;

// Whether the process whose socket is `path` may be waited for: true at once for one that answered
// its last request, or that is not seen stopped; for one that left it unanswered while stopped,
// whether it has answered (or ended) since.
bool MayWaitFor(const std::string& path)
{
    const bool stopped = platform::HolderSeenStopped(path);
    std::lock_guard<std::mutex> lock(g_unansweredMutex);
    auto it = g_unanswered.find(path);
    if (it != g_unanswered.end()) {
        pollfd p{it->second, POLLIN, 0};
        if (stopped && ::poll(&p, 1, 0) == 0) return false;
        ::close(it->second);
        g_unanswered.erase(it);
    }
    if (stopped) platform::HolderHad(path);
    return true;
}

// Process `pid`, whose socket is `path`, did not answer within the bound the request sent on `fd`:
// kept while the process is seen stopped.
void LeftUnanswered(const std::string& path, DWORD pid, int fd)
{
    if (!platform::HolderStopped(path, [pid] { return std::vector<int>{static_cast<int>(pid)}; })) {
        ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(g_unansweredMutex);
    auto [it, added] = g_unanswered.emplace(path, fd);
    if (!added) {
        ::close(it->second);
        it->second = fd;
    }
}

// Sends one request to `pid` and waits for the answer, serving this thread's sent messages
// meanwhile (the other process may send back to us while it handles ours). A process that left
// its last request unanswered gets the request and is not waited for (false).
bool Exchange(DWORD pid, const Request& req, const void* data, std::size_t size, Reply* rep, UINT waitMs)
{
    fs::path ui;
    if (!UiFolder(&ui)) return false;
    const std::uint64_t start = platform::StartTimeOf(pid);
    if (start == 0) return false;
    const fs::path path = SocketPath(ui, pid, start);
    const bool wait = MayWaitFor(path.string());
    int fd = Connect(path, wait ? platform::kHolderWaitMilliseconds : 0);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, &req, sizeof req) && (size == 0 || WriteAll(fd, data, size));
    // A request it did not take in full within the bound is one left unanswered too.
    bool unanswered = !ok && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (ok) {
        auto queue = CurrentQueue();
        ULONGLONG deadline = waitMs == INFINITE ? 0 : GetTickCount64() + waitMs;
        ok = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, wait ? 10 : 0);
            if (n > 0) {
                ok = ReadAll(fd, rep, sizeof *rep);
                break;
            }
            if (n < 0 && errno != EINTR) break;
            ServeSent(*queue);
            if (!wait || (deadline != 0 && GetTickCount64() >= deadline)) {
                unanswered = true;
                break;
            }
        }
    }
    if (unanswered && wait) {
        LeftUnanswered(path.string(), pid, fd);
    } else {
        ::close(fd);
    }
    return ok;
}

// A WM_COPYDATA block travels after the request; the other side hands its own copy to its
// windows. Returns the bytes to send after the request.
std::pair<const void*, std::size_t> AttachCopyData(Request& req, UINT message, LPARAM lParam)
{
    if (message != WM_COPYDATA) return {nullptr, 0};
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    req.hasCopyData = 1;
    req.lParam = 0;
    if (!cds) return {nullptr, 0};
    req.copyDataTag = cds->dwData;
    req.copyDataSize = cds->lpData ? cds->cbData : 0;
    return {cds->lpData, req.copyDataSize};
}

Request MakeRequest(Op op, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Request r{};
    r.magic = kMagic;
    r.op = op;
    r.hwnd = HandleValue(hwnd);
    r.message = message;
    r.wParam = wParam;
    r.lParam = lParam;
    return r;
}

// Whether window `hwnd` of process `pid` would follow a pointer in `message`. From WM_USER up
// that depends on the window's class, which only its owner knows.
bool RefusedFor(DWORD pid, HWND hwnd, UINT message)
{
    if (CarriesPointer(message)) return true;
    if (message < WM_USER || message >= WM_APP) return false;
    Reply rep{};
    if (!Exchange(pid, MakeRequest(OpIsWindow, hwnd, 0, 0, 0), nullptr, 0, &rep, 5000) || !rep.ok)
        return false;  // gone: the delivery itself fails
    return ControlMessageCarriesPointer(static_cast<ControlKind>(rep.control), message);
}

// The processes of the session that listen, but this one; the socket of one that has ended is
// removed on the way.
std::vector<DWORD> OtherProcesses()
{
    std::vector<DWORD> out;
    fs::path ui;
    if (!UiFolder(&ui)) return out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(ui, ec)) {
        DWORD pid = 0;
        std::uint64_t start = 0;
        if (!ParseProcessFileName(entry.path().filename().string(), "p", ".sock", &pid, &start)) continue;
        if (!StillRuns(pid, start)) {
            ::unlink(entry.path().c_str());
        } else if (pid != GetCurrentProcessId()) {
            out.push_back(pid);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

DWORD AllocateHandleValue()
{
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    std::string root = CurrentRoot();
    if (g_block.base == 0 || g_block.root != root || g_block.next >= kBlockSize) {
        DWORD base = ReserveBlock();
        if (base == 0) return 0;
        g_block = HandleBlock{root, base, 0};
    }
    return g_block.base + g_block.next++;
}

void StartListener()
{
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    std::string root = CurrentRoot();
    if (g_listenerRoot == root) return;
    fs::path ui;
    if (!UiFolder(&ui)) return;
    RemoveFilesOfEndedProcesses(ui);
    fs::path path = SocketPath(ui, GetCurrentProcessId(), OwnStart());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    ::chmod(path.c_str(), 0600);
    g_listenerRoot = root;
    NoteOwnFile(path);
    NoteOwnFile(ui / ("idle-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(OwnStart())));
    static std::once_flag exitHook;
    std::call_once(exitHook, [] {
        // Run in the reverse order: the posts are answered before the socket goes.
        std::atexit(&RemoveOwnFiles);
        std::atexit(&AnswerPostsBeforeExit);
        platform::AddEndingStep(&RemoveOwnFilesAtEnd);
    });
    std::thread([fd] { Listen(fd); }).detach();
}

bool RemoteIsWindow(HWND hwnd, DWORD* threadId, DWORD* processId)
{
    DWORD pid = OwnerProcess(HandleValue(hwnd));
    if (pid == 0 || pid == GetCurrentProcessId()) return false;
    Reply rep{};
    if (!Exchange(pid, MakeRequest(OpIsWindow, hwnd, 0, 0, 0), nullptr, 0, &rep, 5000) || !rep.ok) return false;
    if (threadId) *threadId = rep.threadId;
    if (processId) *processId = rep.processId;
    return true;
}

bool RemotePost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD pid = OwnerProcess(HandleValue(hwnd));
    if (pid != 0 && pid != GetCurrentProcessId() && RefusedFor(pid, hwnd, message)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Reply rep{};
    if (pid == 0 || pid == GetCurrentProcessId() ||
        !Exchange(pid, MakeRequest(OpPost, hwnd, message, wParam, lParam), nullptr, 0, &rep, 5000) || !rep.ok) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

bool RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout, DWORD_PTR* result)
{
    DWORD pid = OwnerProcess(HandleValue(hwnd));
    if (pid == 0 || pid == GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (RefusedFor(pid, hwnd, message)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Request req = MakeRequest(OpSend, hwnd, message, wParam, lParam);
    req.flags = flags;
    req.timeout = timeout;
    auto [data, size] = AttachCopyData(req, message, lParam);
    Reply rep{};
    UINT wait = timeout == INFINITE ? INFINITE : timeout + 5000;
    if (!Exchange(pid, req, data, size, &rep, wait)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (!rep.ok) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (result) *result = static_cast<DWORD_PTR>(rep.result);
    return true;
}

void RemoteBroadcast(UINT message, WPARAM wParam, LPARAM lParam, bool post, UINT flags, UINT timeout)
{
    if ((message == WM_COPYDATA && post) || CarriesPointer(message)) return;
    for (DWORD pid : OtherProcesses()) {
        Request req = MakeRequest(post ? OpBroadcastPost : OpBroadcastSend, nullptr, message, wParam, lParam);
        req.flags = flags;
        req.timeout = timeout;
        auto [data, size] = AttachCopyData(req, message, lParam);
        Reply rep{};
        // A post is answered as soon as it is queued there, and its answer tells the sender
        // nothing it needs: a process that has not answered within a second is stopped or hung,
        // and is passed by (it still reads the request when it goes on).
        Exchange(pid, req, data, size, &rep, post ? 1000 : timeout == INFINITE ? INFINITE : timeout + 5000);
    }
}

HWND RemoteFindTop(const std::u16string* className, const std::u16string* title)
{
    std::u16string payload;
    if (className) payload.append(*className);
    payload.push_back(u'\0');
    if (title) payload.append(*title);
    for (DWORD pid : OtherProcesses()) {
        Request req = MakeRequest(OpFindTop, nullptr, 0, 0, 0);
        req.flags = (className ? 1u : 0u) | (title ? 2u : 0u);
        req.hasCopyData = 1;
        req.copyDataSize = static_cast<std::uint32_t>(payload.size() * 2);
        Reply rep{};
        if (Exchange(pid, req, payload.data(), payload.size() * 2, &rep, 5000) && rep.ok)
            return MakeHwnd(static_cast<DWORD>(rep.result));
    }
    return nullptr;
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;

// ---------------------------------------------------------------------------------------------
// Registered messages
// ---------------------------------------------------------------------------------------------
namespace {

struct MessageCache {
    std::string root;
    std::map<std::u16string, UINT> ids;
};
MessageCache g_messages;
std::mutex g_messagesMutex;

}  // namespace

UINT RegisterWindowMessageW(LPCWSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string key = platform::UpperCase(name);
    std::string utf8;
    if (!platform::Utf16ToUtf8(name, utf8) || utf8.find('\n') != std::string::npos ||
        utf8.find('\r') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_messagesMutex);
    fs::path rootPath;
    platform::GetPlatformRoot(&rootPath);
    if (g_messages.root != rootPath.string()) g_messages = MessageCache{rootPath.string(), {}};
    if (auto it = g_messages.ids.find(key); it != g_messages.ids.end()) return it->second;

    fs::path ui;
    if (!UiFolder(&ui)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    LockedTableFile file(ui / "messages");
    if (file.fd() < 0) {
        SetLastError(file.error());  // ERROR_TIMEOUT: another process keeps the table
        return 0;
    }
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::pread(file.fd(), buf, sizeof buf, static_cast<off_t>(content.size()));
        if (n <= 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    // Every complete line is one name; a torn last line (a writer that died) is ignored and
    // overwritten.
    UINT index = 0;
    std::size_t start = 0;
    std::size_t complete = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) break;
        std::u16string existing = platform::UpperCase(platform::U16(content.substr(start, end - start)));
        UINT id = 0xC000 + index;
        g_messages.ids.emplace(existing, id);
        if (existing == key) return id;
        ++index;
        start = end + 1;
        complete = start;
    }
    if (index >= 0x4000) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return 0;
    }
    std::string line = utf8 + "\n";
    if (::pwrite(file.fd(), line.data(), line.size(), static_cast<off_t>(complete)) !=
            static_cast<ssize_t>(line.size()) ||
        ::ftruncate(file.fd(), static_cast<off_t>(complete + line.size())) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    UINT id = 0xC000 + index;
    g_messages.ids.emplace(key, id);
    return id;
}

UINT RegisterWindowMessageA(LPCSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string w = FromAnsi(name);
    return RegisterWindowMessageW(w.c_str());
}
