// Mutexes, events, semaphores and shared memory, named and unnamed, and the wait functions.
//
// The state of every synchronisation object lives in shared memory: a private shared mapping for
// an unnamed object, the first page of a file below the runtime area for a named one. The state is
// guarded by a robust process-shared pthread mutex (a holder killed inside the short guarded
// section cannot wedge it; one stopped or hung there is waited for about 5 s at most, and the call
// fails with ERROR_TIMEOUT) and changes are announced through a futex sequence word, which a
// killed waiter cannot corrupt. A named object's file carries open-file-description locks:
//   byte 0                a read lock per process holding the object: the object is alive
//                         exactly while some process holds one;
//   byte kPidBase + pid   a write lock of that process, so that a mutex owned by a process that
//                         died is recognised as abandoned.
// All name look-ups, creations and removals run under a write lock on the folder's ".lock" file.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/file_object.h"

namespace platform::kernel {
namespace {

constexpr std::uint32_t kMagic = 0x4B52534Fu;  // "KRSO"
constexpr off_t kPidBase = off_t(1) << 32;

enum ObjectType : std::uint32_t { kMutex = 1, kEvent = 2, kSemaphore = 3, kMapping = 4 };

struct SyncState {
    std::uint32_t magic;
    std::uint32_t type;
    pthread_mutex_t guard;  // at byte 8 of the page: the tests stop a process holding it
    std::uint32_t seq;      // futex word, bumped on every change a waiter may care about
    std::int32_t signaled;
    std::int32_t manualReset;
    std::int32_t count;
    std::int32_t maximum;
    std::int32_t ownerPid;
    std::int32_t ownerTid;
    std::int32_t recursion;
    std::uint64_t mappingSize;
};

std::size_t PageSize()
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

pid_t ThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void FutexWait(std::uint32_t* word, std::uint32_t expected, int milliseconds)
{
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void FutexWakeAll(std::uint32_t* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void InitState(SyncState* s, std::uint32_t type)
{
    std::memset(s, 0, sizeof(*s));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->guard, &attr);
    pthread_mutexattr_destroy(&attr);
    s->type = type;
    s->magic = kMagic;
}

static_assert(offsetof(SyncState, guard) == 8);

// Takes the guard, waiting at most `milliseconds` for it (0: only when it is free now); false when
// it could not be had. A holder that died leaves the state as consistent as any moment of it.
bool LockState(SyncState* s, int milliseconds)
{
    int rc = 0;
    if (milliseconds <= 0) {
        rc = pthread_mutex_trylock(&s->guard);
    } else {
        struct timespec deadline;
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_clocklock(&s->guard, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&s->guard);
        return true;
    }
    return rc == 0;
}

// The name of a state's guard in the record of waits that ran out: the state's place in this
// process, which is the same for every handle of the object while any is open.
std::string GuardResource(const SyncState* s)
{
    char text[48];
    std::snprintf(text, sizeof text, "sync state %p", static_cast<const void*>(s));
    return text;
}

// A state no longer mapped here: its place may be another's next.
void ForgetGuard(const SyncState* s)
{
    HolderHad(GuardResource(s));
}

// The process holding the guard, by the thread that the robust mutex's word names (a robust
// mutex keeps its owner's thread id there, for the system to let go of it when that thread dies).
std::vector<int> GuardHolders(const SyncState* s)
{
    static_assert(sizeof(pthread_mutex_t) >= sizeof(std::int32_t));
    const std::int32_t word = __atomic_load_n(reinterpret_cast<const std::int32_t*>(&s->guard), __ATOMIC_RELAXED);
    const int tid = word & FUTEX_TID_MASK;
    if (tid == 0 || tid == ThreadId()) return {};
    return {tid};
}

// Takes the guard for a change the caller asked for: false with ERROR_TIMEOUT, nothing changed,
// when a holder keeps it for long (or one seen stopped at the last wait still does).
bool LockForChange(SyncState* s)
{
    const std::string resource = GuardResource(s);
    const bool had = LockState(s, HolderWaitAllowance(resource));
    if (had) {
        HolderHad(resource);
    } else {
        HolderStopped(resource, [s] { return GuardHolders(s); });
    }
    if (had) return true;
    SetLastError(ERROR_TIMEOUT);
    return false;
}

void UnlockState(SyncState* s)
{
    pthread_mutex_unlock(&s->guard);
}

void Announce(SyncState* s)
{
    __atomic_add_fetch(&s->seq, 1u, __ATOMIC_SEQ_CST);
    FutexWakeAll(&s->seq);
}

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

std::uint64_t Fnv1a(std::string_view text, std::uint64_t seed)
{
    std::uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Checks a kernel object name and turns it into a file name of the object folder.
DWORD EncodeName(LPCWSTR name, std::string* fileName)
{
    std::u16string_view n(name);
    if (n.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    std::string space = "l";
    if (n.substr(0, 7) == u"Global\\") {
        space = "g";
        n.remove_prefix(7);
    } else if (n.substr(0, 6) == u"Local\\") {
        n.remove_prefix(6);
    }
    if (n.empty() || n.find(u'\\') != std::u16string_view::npos) return ERROR_BAD_PATHNAME;
    std::string utf8;
    if (!Utf16ToUtf8(n, utf8)) return ERROR_NO_UNICODE_TRANSLATION;
    std::string out = space + "_";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (out.size() > 200) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%s_#%016llx%016llx", space.c_str(),
                      static_cast<unsigned long long>(Fnv1a(utf8, 0xCBF29CE484222325ull)),
                      static_cast<unsigned long long>(Fnv1a(utf8, 0x84222325CBF29CE4ull)));
        out = buf;
    }
    *fileName = std::move(out);
    return ERROR_SUCCESS;
}

// One process's hold on a named object: the descriptor carrying its locks and the state page.
class NamedHolder {
public:
    ~NamedHolder();
    std::string path;
    std::string key;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    SyncState* state = nullptr;
    bool live = false;  // holds its locks and is known by name
};

struct NamedTable {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<NamedHolder>> byPath;
};

NamedTable& Names()
{
    static NamedTable* table = new NamedTable;
    return *table;
}

DWORD ObjectFolder(std::filesystem::path* out)
{
    return RuntimeFolder("kernel/objects", out);
}

// Write lock on the name space; -1 on failure. Held for a moment by whoever creates or drops a
// name: waited for only so long, as a process can be stopped holding it.
int LockNamespace(const std::filesystem::path& folder)
{
    std::string lockPath = (folder / ".lock").string();
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (!LockWithinAllowance(
            lockPath, [&] { return FileLockHolders(lockPath, 0, 1); },
            [&](int ms) { return SetLockWithin(fd, F_WRLCK, 0, 1, ms); })) {
        const int e = errno == EAGAIN || errno == EACCES ? ETIMEDOUT : errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool TakeHolderLocks(int fd)
{
    return SetLock(fd, F_RDLCK, 0, 1, false) && SetLock(fd, F_WRLCK, kPidBase + ::getpid(), 1, false);
}

NamedHolder::~NamedHolder()
{
    if (state) {
        ForgetGuard(state);
        ::munmap(state, PageSize());
    }
    if (fd >= 0) ::close(fd);
    // A holder that never went live is dropped while its creator still holds the name-space lock.
    if (!live) return;
    // The last holder anywhere removes the name; a holder killed instead leaves a dead file, which
    // the next creation of the name reuses and an open ignores.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    int ns = LockNamespace(folder);
    if (ns < 0) return;
    int probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
        if (!Taken(probe, 0)) ::unlink(path.c_str());
        ::close(probe);
    }
    ::close(ns);
}

void ReopenAfterFork()
{
    // The child shares the parent's descriptors, and with them the parent's locks. Give the child
    // locks of its own so that each process's hold ends with that process.
    for (auto& [path, weak] : Names().byPath) {
        auto holder = weak.lock();
        if (!holder) continue;
        int fd = ::open(holder->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        TakeHolderLocks(fd);
        ::close(holder->fd);
        holder->fd = fd;
    }
}

void InstallForkHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { Names().mutex.lock(); }, [] { Names().mutex.unlock(); },
                       [] {
                           Names().mutex.unlock();
                           ReopenAfterFork();
                       });
    });
}

// Finds or creates the named object. `init` fills a fresh state (under the name-space lock).
// `existed` tells whether the name was alive before.
template <class Init>
DWORD OpenNamed(LPCWSTR name, std::uint32_t type, bool create, std::uint64_t dataSize, Init init,
                std::shared_ptr<NamedHolder>* out, bool* existed)
{
    InstallForkHandlers();
    std::string fileName;
    DWORD err = EncodeName(name, &fileName);
    if (err != ERROR_SUCCESS) return err;
    std::filesystem::path folder;
    err = ObjectFolder(&folder);
    if (err != ERROR_SUCCESS) return err;
    std::string path = (folder / fileName).string();

    NamedTable& table = Names();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (auto it = table.byPath.find(path); it != table.byPath.end()) {
        if (auto holder = it->second.lock()) {
            if (holder->state->type != type) return ERROR_INVALID_HANDLE;
            *out = holder;
            *existed = true;
            return ERROR_SUCCESS;
        }
    }
    int ns = LockNamespace(folder);
    if (ns < 0) return errno == ETIMEDOUT ? ERROR_TIMEOUT : ErrnoToWin32(errno);
    struct NsGuard {
        int fd;
        ~NsGuard() { ::close(fd); }
    } nsGuard{ns};

    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
    auto holder = std::make_shared<NamedHolder>();
    holder->fd = fd;  // closed by the holder from here on
    holder->path = path;
    const std::size_t page = PageSize();
    bool alive = Taken(fd, 0);
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrnoToWin32(errno);
    holder->dev = st.st_dev;
    holder->ino = st.st_ino;
    if (alive) {
        if (static_cast<std::size_t>(st.st_size) < page) return ERROR_INVALID_HANDLE;
        void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return ErrnoToWin32(errno);
        holder->state = static_cast<SyncState*>(p);
        if (holder->state->magic != kMagic || holder->state->type != type) return ERROR_INVALID_HANDLE;
        *existed = true;
    } else {
        if (!create) return ERROR_FILE_NOT_FOUND;  // a dead name: its holders are gone
        std::uint64_t data = (dataSize + page - 1) / page * page;
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(page + data)) != 0) {
            return ErrnoToWin32(errno);
        }
        void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return ErrnoToWin32(errno);
        holder->state = static_cast<SyncState*>(p);
        InitState(holder->state, type);
        holder->state->mappingSize = dataSize;
        init(holder->state);
        *existed = false;
    }
    if (!TakeHolderLocks(fd)) return ErrnoToWin32(errno);
    holder->live = true;
    table.byPath[path] = holder;
    *out = std::move(holder);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Synchronisation objects
// ---------------------------------------------------------------------------------------------

class SyncObject : public Waitable {
public:
    SyncObject() : Waitable(Kind::Sync) {}
    ~SyncObject() override
    {
        if (!holder_ && state_) {
            ForgetGuard(state_);
            ::munmap(state_, sizeof(SyncState));
        }
    }

    static std::shared_ptr<SyncObject> Unnamed(std::uint32_t type)
    {
        void* p = ::mmap(nullptr, sizeof(SyncState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        auto object = std::make_shared<SyncObject>();
        object->state_ = static_cast<SyncState*>(p);
        InitState(object->state_, type);
        return object;
    }
    static std::shared_ptr<SyncObject> Named(std::shared_ptr<NamedHolder> holder)
    {
        auto object = std::make_shared<SyncObject>();
        object->state_ = holder->state;
        object->holder_ = std::move(holder);
        return object;
    }

    SyncState* state() const { return state_; }
    std::uint32_t type() const { return state_->type; }

    Result TryAcquire(std::uint32_t* token, int milliseconds) override
    {
        if (!LockState(state_, milliseconds)) {
            *token = TokenLocked();  // read without the guard, as a waiter may
            return kBusy;
        }
        Result r = ReadyLocked() ? TakeLocked() : kNotReady;
        if (r == kNotReady) *token = TokenLocked();
        UnlockState(state_);
        return r;
    }

    void Block(std::uint32_t token, int milliseconds) override
    {
        // A mutex held elsewhere is re-examined often, since its owner may die without a wake-up.
        if (state_->type == kMutex) milliseconds = std::min(milliseconds, 50);
        FutexWait(&state_->seq, token, milliseconds);
    }

    std::pair<std::uint64_t, std::uint64_t> OrderKey() const override
    {
        if (holder_) return {static_cast<std::uint64_t>(holder_->dev) + 1, holder_->ino};
        return {0, reinterpret_cast<std::uintptr_t>(state_)};
    }
    bool TryLock() override { return LockState(state_, 0); }
    void Unlock() override { UnlockState(state_); }
    std::string GuardResource() const override { return kernel::GuardResource(state_); }
    std::vector<int> GuardHolders() const override { return kernel::GuardHolders(state_); }

    bool ReadyLocked() override
    {
        switch (state_->type) {
            case kMutex:
                return state_->recursion == 0 || IsMine() || OwnerGone();
            case kEvent:
                return state_->signaled != 0;
            case kSemaphore:
                return state_->count > 0;
            default:
                return false;
        }
    }

    Result TakeLocked() override
    {
        switch (state_->type) {
            case kMutex: {
                if (state_->recursion > 0 && IsMine()) {
                    ++state_->recursion;
                    return kAcquired;
                }
                bool abandoned = state_->recursion > 0;
                state_->ownerPid = ::getpid();
                state_->ownerTid = ThreadId();
                state_->recursion = 1;
                return abandoned ? kAbandoned : kAcquired;
            }
            case kEvent:
                if (!state_->manualReset) state_->signaled = 0;
                return kAcquired;
            case kSemaphore:
                --state_->count;
                return kAcquired;
            default:
                return kNotReady;
        }
    }

    std::uint32_t TokenLocked() override { return __atomic_load_n(&state_->seq, __ATOMIC_SEQ_CST); }

    bool IsMine() const { return state_->ownerPid == ::getpid() && state_->ownerTid == ThreadId(); }

private:
    bool OwnerGone() const
    {
        if (state_->ownerPid == ::getpid()) {
            return ::syscall(SYS_tgkill, state_->ownerPid, state_->ownerTid, 0) != 0 && errno == ESRCH;
        }
        if (!holder_) return false;
        return !Taken(holder_->fd, kPidBase + state_->ownerPid);
    }

    SyncState* state_ = nullptr;
    std::shared_ptr<NamedHolder> holder_;
};

std::shared_ptr<SyncObject> LookupSync(HANDLE handle, std::uint32_t type)
{
    auto object = LookupAs<SyncObject>(handle, Kind::Sync);
    if (!object || object->type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

template <class Init>
HANDLE CreateSync(std::uint32_t type, LPCWSTR name, Init init)
{
    std::shared_ptr<SyncObject> object;
    bool existed = false;
    if (name == nullptr || name[0] == 0) {
        object = SyncObject::Unnamed(type);
        if (!object) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        init(object->state());
    } else {
        std::shared_ptr<NamedHolder> holder;
        DWORD err = OpenNamed(name, type, true, 0, init, &holder, &existed);
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return nullptr;
        }
        object = SyncObject::Named(std::move(holder));
    }
    HANDLE h = InsertHandle(object);
    if (h == nullptr) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenSync(std::uint32_t type, LPCWSTR name)
{
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<NamedHolder> holder;
    bool existed = false;
    DWORD err = OpenNamed(
        name, type, false, 0, [](SyncState*) {}, &holder, &existed);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    HANDLE h = InsertHandle(SyncObject::Named(std::move(holder)));
    if (h != nullptr) SetLastError(ERROR_SUCCESS);
    return h;
}

// Narrow names through the ANSI code page; null stays null.
bool WideName(LPCSTR name, std::u16string* out)
{
    if (name == nullptr) return true;
    if (name[0] == 0) {
        out->clear();
        return true;
    }
    DWORD err = CheckedPathA(name, out);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Mappings and views
// ---------------------------------------------------------------------------------------------

class MappingObject : public KernelObject {
public:
    MappingObject() : KernelObject(Kind::Mapping) {}
    ~MappingObject() override
    {
        if (fd >= 0) ::close(fd);
    }
    std::shared_ptr<NamedHolder> holder;  // named: the object file, data after the state page
    int fd = -1;                          // unnamed: a memory file or a duplicate of the file
    std::uint64_t dataOffset = 0;
    std::uint64_t size = 0;
    bool writable = true;
};

struct View {
    std::size_t length;
    std::shared_ptr<NamedHolder> holder;  // a view keeps a named mapping alive
};

struct ViewTable {
    std::mutex mutex;
    std::map<std::uintptr_t, View> views;
};

ViewTable& Views()
{
    static ViewTable* table = new ViewTable;
    return *table;
}

}  // namespace
}  // namespace platform::kernel

using namespace platform::kernel;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name)
{
    return CreateSync(kMutex, name, [&](SyncState* s) {
        if (initialOwner) {
            s->ownerPid = ::getpid();
            s->ownerTid = ThreadId();
            s->recursion = 1;
        }
    });
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name)
{
    std::u16string wide;
    if (!WideName(name, &wide)) return nullptr;
    return CreateMutexW(security, initialOwner, name ? wide.c_str() : nullptr);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name)
{
    return OpenSync(kMutex, name);
}

BOOL ReleaseMutex(HANDLE mutex)
{
    auto object = LookupSync(mutex, kMutex);
    if (!object) return FALSE;
    SyncState* s = object->state();
    if (!LockForChange(s)) return FALSE;  // still owned: a later release may succeed
    if (s->recursion == 0 || !object->IsMine()) {
        UnlockState(s);
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    bool freed = --s->recursion == 0;
    if (freed) {
        s->ownerPid = 0;
        s->ownerTid = 0;
    }
    UnlockState(s);
    if (freed) Announce(s);
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return CreateSync(kEvent, name, [&](SyncState* s) {
        s->manualReset = manualReset ? 1 : 0;
        s->signaled = initialState ? 1 : 0;
    });
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    std::u16string wide;
    if (!WideName(name, &wide)) return nullptr;
    return CreateEventW(security, manualReset, initialState, name ? wide.c_str() : nullptr);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name)
{
    return OpenSync(kEvent, name);
}

BOOL SetEvent(HANDLE event)
{
    auto object = LookupSync(event, kEvent);
    if (!object) return FALSE;
    SyncState* s = object->state();
    if (!LockForChange(s)) return FALSE;
    s->signaled = 1;
    UnlockState(s);
    Announce(s);
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    auto object = LookupSync(event, kEvent);
    if (!object) return FALSE;
    SyncState* s = object->state();
    if (!LockForChange(s)) return FALSE;
    s->signaled = 0;
    UnlockState(s);
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name)
{
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateSync(kSemaphore, name, [&](SyncState* s) {
        s->count = initialCount;
        s->maximum = maximumCount;
    });
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, LPCSTR name)
{
    std::u16string wide;
    if (!WideName(name, &wide)) return nullptr;
    return CreateSemaphoreW(security, initialCount, maximumCount, name ? wide.c_str() : nullptr);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name)
{
    return OpenSync(kSemaphore, name);
}

HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name)
{
    std::u16string wide;
    if (!WideName(name, &wide)) return nullptr;
    return OpenSemaphoreW(access, inherit, name ? wide.c_str() : nullptr);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount)
{
    auto object = LookupSync(semaphore, kSemaphore);
    if (!object) return FALSE;
    if (releaseCount < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SyncState* s = object->state();
    if (!LockForChange(s)) return FALSE;
    if (releaseCount > s->maximum - s->count) {
        UnlockState(s);
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount) *previousCount = s->count;
    s->count += releaseCount;
    UnlockState(s);
    Announce(s);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------------------------
namespace {

std::shared_ptr<Waitable> LookupWaitable(HANDLE handle)
{
    auto object = LookupHandle(handle);
    return std::dynamic_pointer_cast<Waitable>(object);
}

int SliceFor(ULONGLONG deadline, bool infinite, int cap)
{
    if (infinite) return cap;
    ULONGLONG now = SteadyMilliseconds();
    if (now >= deadline) return 0;
    return static_cast<int>(std::min<ULONGLONG>(deadline - now, static_cast<ULONGLONG>(cap)));
}

}  // namespace

namespace platform::kernel {

DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, ULONGLONG* busySince)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupWaitable(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    const bool infinite = milliseconds == INFINITE;
    const ULONGLONG deadline = SteadyMilliseconds() + (infinite ? 0 : milliseconds);
    // With several objects a sleep watches one of them and wakes up often to look at the others.
    int cap = count == 1 ? 1000 : 5;
    // A timer among them is looked at again when it is due, however short its period.
    for (auto& o : objects) cap = std::max(1, std::min(cap, o->DueWithin()));

    // Each object's guard by its name in the record of holders seen stopped; one whose holder was
    // seen stopped at an earlier wait, and still is, is only looked at.
    std::vector<std::string> guards;
    std::vector<bool> outOfReach;
    for (auto& o : objects) {
        guards.push_back(o->GuardResource());
        outOfReach.push_back(!guards.back().empty() && HolderSeenStopped(guards.back()));
    }
    auto seen = [&](std::size_t i) {
        if (!guards[i].empty()) HolderHad(guards[i]);
        outOfReach[i] = false;
    };
    // A pass that began at `passStart` found the objects `busy` (indexes), whose state another
    // process keeps out of sight: WAIT_FAILED once that has lasted the guard's bound (a guard is
    // held for a moment only: its holder is stopped or hung), or at once for one whose holder is
    // still seen stopped, else 0 (the caller's time-out is the slice's to tell).
    auto outOfSight = [&](ULONGLONG passStart, const std::vector<std::size_t>& busy) -> DWORD {
        if (*busySince == 0) *busySince = std::max<ULONGLONG>(passStart, 1);
        const bool again = std::any_of(busy.begin(), busy.end(), [&](std::size_t i) { return outOfReach[i]; });
        if (SteadyMilliseconds() - *busySince < static_cast<ULONGLONG>(kMomentaryHoldMilliseconds)) {
            // A look without a time-out (a poll) is answered by its time-out even so.
            if (!again || (!infinite && passStart >= deadline)) return 0;
        }
        for (std::size_t i : busy) {
            const Waitable* o = objects[i].get();
            if (!guards[i].empty()) HolderStopped(guards[i], [o] { return o->GuardHolders(); });
        }
        SetLastError(ERROR_TIMEOUT);
        return WAIT_FAILED;
    };
    // A guard let go of is not announced: an object out of sight is looked at again soon.
    constexpr int kBusyCap = 10;

    if (!waitAll) {
        for (;;) {
            const ULONGLONG passStart = SteadyMilliseconds();
            // One object is waited for in its guard's own wait, several are each only tried.
            int budget = 0;
            if (count == 1 && !outOfReach[0]) {
                const ULONGLONG spent = *busySince == 0 ? 0 : passStart - std::min(passStart, *busySince);
                ULONGLONG left = spent >= static_cast<ULONGLONG>(kMomentaryHoldMilliseconds)
                                     ? 0
                                     : kMomentaryHoldMilliseconds - spent;
                if (!infinite) left = std::min(left, deadline > passStart ? deadline - passStart : 0);
                budget = static_cast<int>(left);
            }
            std::vector<std::size_t> busy;
            std::uint32_t firstToken = 0;
            for (DWORD i = 0; i < count; ++i) {
                std::uint32_t token = 0;
                Waitable::Result r = objects[i]->TryAcquire(&token, budget);
                if (r != Waitable::kBusy) seen(i);
                if (r == Waitable::kAcquired) return WAIT_OBJECT_0 + i;
                if (r == Waitable::kAbandoned) return WAIT_ABANDONED_0 + i;
                if (r == Waitable::kBusy) busy.push_back(i);
                if (i == 0) firstToken = token;
            }
            if (!busy.empty()) {
                if (DWORD failed = outOfSight(passStart, busy)) return failed;
            } else {
                *busySince = 0;
            }
            int slice = SliceFor(deadline, infinite, !busy.empty() ? std::min(cap, kBusyCap) : cap);
            if (slice <= 0) return WAIT_TIMEOUT;
            objects[0]->Block(firstToken, slice);
        }
    }

    // Wait all: every guard is taken in one global order, so that no two waits deadlock, and the
    // objects are consumed only when all of them are ready. A guard that cannot be had at once
    // lets go of those taken and is tried again after a moment, so that no guard is held while
    // another process keeps one out of reach.
    // Indexes into `objects`, in the order of their keys.
    std::vector<std::size_t> ordered;
    for (std::size_t i = 0; i < objects.size(); ++i) ordered.push_back(i);
    std::sort(ordered.begin(), ordered.end(),
              [&](std::size_t a, std::size_t b) { return objects[a]->OrderKey() < objects[b]->OrderKey(); });
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        if (objects[ordered[i]]->OrderKey() == objects[ordered[i - 1]]->OrderKey()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    for (;;) {
        const ULONGLONG passStart = SteadyMilliseconds();
        std::size_t taken = 0;
        while (taken < ordered.size() && objects[ordered[taken]]->TryLock()) ++taken;
        if (taken < ordered.size()) {
            const std::size_t busy = ordered[taken];
            while (taken > 0) objects[ordered[--taken]]->Unlock();
            if (DWORD failed = outOfSight(passStart, {busy})) return failed;
            int slice = SliceFor(deadline, infinite, std::min(cap, kBusyCap));
            if (slice <= 0) return WAIT_TIMEOUT;
            objects[busy]->Block(objects[busy]->TokenLocked(), slice);
            continue;
        }
        for (std::size_t i = 0; i < objects.size(); ++i) seen(i);
        *busySince = 0;
        Waitable* blocker = nullptr;
        for (std::size_t i : ordered) {
            if (!objects[i]->ReadyLocked()) {
                blocker = objects[i].get();
                break;
            }
        }
        bool abandoned = false;
        std::uint32_t token = 0;
        if (blocker == nullptr) {
            for (std::size_t i : ordered) abandoned |= objects[i]->TakeLocked() == Waitable::kAbandoned;
        } else {
            token = blocker->TokenLocked();
        }
        for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) objects[*it]->Unlock();
        if (blocker == nullptr) return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        int slice = SliceFor(deadline, infinite, cap);
        if (slice <= 0) return WAIT_TIMEOUT;
        blocker->Block(token, slice);
    }
}

}  // namespace platform::kernel

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    ULONGLONG busySince = 0;
    return WaitForObjects(1, &handle, FALSE, milliseconds, &busySince);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    ULONGLONG busySince = 0;
    return WaitForObjects(count, handles, waitAll, milliseconds, &busySince);
}

// ---------------------------------------------------------------------------------------------
// Shared memory
// ---------------------------------------------------------------------------------------------

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name)
{
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    const DWORD pageProtect = protect & 0xFFu;
    if (pageProtect != PAGE_READONLY && pageProtect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto mapping = std::make_shared<MappingObject>();
    mapping->writable = pageProtect == PAGE_READWRITE;
    bool existed = false;
    if (file == INVALID_HANDLE_VALUE) {
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (name != nullptr && name[0] != 0) {
            std::shared_ptr<NamedHolder> holder;
            DWORD err = OpenNamed(
                name, kMapping, true, size, [](SyncState*) {}, &holder, &existed);
            if (err != ERROR_SUCCESS) {
                SetLastError(err);
                return nullptr;
            }
            mapping->size = holder->state->mappingSize;
            mapping->dataOffset = PageSize();
            mapping->holder = std::move(holder);
        } else {
            int fd = ::memfd_create("kr-mapping", MFD_CLOEXEC);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                SetLastError(ErrnoToWin32(errno));
                if (fd >= 0) ::close(fd);
                return nullptr;
            }
            mapping->fd = fd;
            mapping->size = size;
        }
    } else {
        auto source = LookupFile(file);
        if (!source) return nullptr;
        if (name != nullptr && name[0] != 0) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        if (!source->canRead || (mapping->writable && !source->canWrite)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        struct stat st;
        if (::fstat(source->fd, &st) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return nullptr;
        }
        if (size == 0) size = static_cast<std::uint64_t>(st.st_size);
        if (size == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return nullptr;
        }
        if (size > static_cast<std::uint64_t>(st.st_size)) {
            if (!mapping->writable) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            if (::ftruncate(source->fd, static_cast<off_t>(size)) != 0) {
                SetLastError(ErrnoToWin32(errno));
                return nullptr;
            }
        }
        mapping->fd = ::fcntl(source->fd, F_DUPFD_CLOEXEC, 0);
        if (mapping->fd < 0) {
            SetLastError(ErrnoToWin32(errno));
            return nullptr;
        }
        mapping->size = size;
    }
    HANDLE h = InsertHandle(mapping);
    if (h == nullptr) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name)
{
    std::u16string wide;
    if (!WideName(name, &wide)) return nullptr;
    return CreateFileMappingW(file, security, protect, maximumSizeHigh, maximumSizeLow, name ? wide.c_str() : nullptr);
}

HANDLE OpenFileMappingW(DWORD, BOOL, LPCWSTR name)
{
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<NamedHolder> holder;
    bool existed = false;
    DWORD err = OpenNamed(
        name, kMapping, false, 0, [](SyncState*) {}, &holder, &existed);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    auto mapping = std::make_shared<MappingObject>();
    mapping->size = holder->state->mappingSize;
    mapping->dataOffset = PageSize();
    mapping->holder = std::move(holder);
    HANDLE h = InsertHandle(mapping);
    if (h != nullptr) SetLastError(ERROR_SUCCESS);
    return h;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    auto mapping = LookupAs<MappingObject>(handle, Kind::Mapping);
    if (!mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % PageSize() != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    if (offset >= mapping->size || (bytes != 0 && bytes > mapping->size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(mapping->size - offset);
    // FILE_MAP_COPY shares its bit with the query right inside FILE_MAP_ALL_ACCESS: only the copy
    // right on its own asks for a private copy.
    const bool copy = desiredAccess == FILE_MAP_COPY;
    const bool wantsWrite = copy || (desiredAccess & FILE_MAP_WRITE) != 0;
    if (wantsWrite && !copy && !mapping->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int prot = PROT_READ | (wantsWrite ? PROT_WRITE : 0);
    int flags = copy ? MAP_PRIVATE : MAP_SHARED;
    int fd = mapping->holder ? mapping->holder->fd : mapping->fd;
    void* p = ::mmap(nullptr, length, prot, flags, fd, static_cast<off_t>(mapping->dataOffset + offset));
    if (p == MAP_FAILED) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    ViewTable& views = Views();
    std::lock_guard<std::mutex> lock(views.mutex);
    views.views[reinterpret_cast<std::uintptr_t>(p)] = View{length, mapping->holder};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress)
{
    View view;
    {
        ViewTable& views = Views();
        std::lock_guard<std::mutex> lock(views.mutex);
        auto it = views.views.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        if (it == views.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        views.views.erase(it);
    }
    ::munmap(const_cast<void*>(baseAddress), view.length);
    return TRUE;
}

BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes)
{
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(baseAddress) & ~(PageSize() - 1);
    std::size_t length = bytes == 0 ? PageSize() : bytes + (reinterpret_cast<std::uintptr_t>(baseAddress) - base);
    if (::msync(reinterpret_cast<void*>(base), length, MS_SYNC) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}
