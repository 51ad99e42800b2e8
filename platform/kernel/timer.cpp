// Waitable timers over timerfd: a wait polls the descriptor, and a pass of the wait functions over
// several objects looks at the timer again when it is due.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "kernel/internal.h"

namespace platform::kernel {
namespace {

// Microseconds in a timer second: KR_TIMER_SECOND_US, else one second.
std::int64_t TimerSecondMicroseconds()
{
    // Read once per process, so later changes of the variable have no effect. With 1000, a timer
    // second lasts one millisecond. Empty, malformed or out-of-range text gives the normal second.
    static const std::int64_t value = [] {
        auto text = LookupEnvironment("KR_TIMER_SECOND_US");
        if (!text || text->empty()) return std::int64_t{1000000};
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(text->c_str(), &end, 10);
        if (errno != 0 || *end != 0 || n < 1 || n > 1000000000LL) return std::int64_t{1000000};
        return static_cast<std::int64_t>(n);
    }();
    return value;
}

struct timespec ToTimespec(__int128 nanoseconds)
{
    if (nanoseconds < 1) nanoseconds = 1;  // zero would disarm the descriptor
    // Caps the delay at about 68 years, which also keeps the seconds within a 32-bit time_t.
    const __int128 limit = static_cast<__int128>(INT32_MAX) * 1000000000;
    if (nanoseconds > limit) nanoseconds = limit;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    ts.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return ts;
}

// Combines a timerfd with a latched signal. Expiries reach the latch only when the descriptor is
// read, and one mutex covers both. The object owns the descriptor and closes it when destroyed.
class TimerObject : public Waitable {
public:
    TimerObject(int fd, bool manualReset) : Waitable(Kind::Timer), fd_(fd), manualReset_(manualReset) {}
    ~TimerObject() override { ::close(fd_); }

    BOOL Set(LONGLONG dueTime, LONG period)
    {
        const std::int64_t scale = TimerSecondMicroseconds();
        struct itimerspec timing {};
        // 100-nanosecond units before the start; a timer second lasts `scale` microseconds.
        timing.it_value = ToTimespec(static_cast<__int128>(-static_cast<__int128>(dueTime)) * scale / 10000);
        // The period is in milliseconds, and milliseconds times microseconds per second gives
        // nanoseconds: 1 * 1,000,000 is 1 ms. Period 0 leaves the interval zero, so the timer
        // fires once.
        if (period > 0) timing.it_interval = ToTimespec(static_cast<__int128>(period) * scale);
        std::lock_guard<std::mutex> lock(mutex_);
        // An expiry or signal from the earlier setting must not satisfy a wait on the new one.
        Drain();
        signaled_ = false;
        if (::timerfd_settime(fd_, 0, &timing, nullptr) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
        return TRUE;
    }

    BOOL Cancel()
    {
        // An all-zero setting disarms the descriptor. It also discards unread expiries, which is
        // why they are drained into the latch first.
        struct itimerspec timing {};
        std::lock_guard<std::mutex> lock(mutex_);
        // Expiries that happened before the cancellation still count, as the signal stays.
        if (Drain()) signaled_ = true;
        if (::timerfd_settime(fd_, 0, &timing, nullptr) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
        return TRUE;
    }

    Result TryAcquire(std::uint32_t* token, int) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *token = 0;
        return ReadyUnguarded() ? TakeUnguarded() : kNotReady;
    }

    // Only waits and takes nothing. Another thread may take the signal first, so the caller has to
    // try again afterwards.
    void Block(std::uint32_t, int milliseconds) override
    {
        struct pollfd p {};
        p.fd = fd_;
        p.events = POLLIN;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A latched signal has already been read from the descriptor, so polling could sleep
            // although the timer is signalled.
            if (signaled_) return;
        }
        ::poll(&p, 1, milliseconds);
    }

    std::pair<std::uint64_t, std::uint64_t> OrderKey() const override
    {
        // The address differs between live timers and stays the same for the life of the object,
        // which gives a stable order.
        return {0, reinterpret_cast<std::uintptr_t>(this)};
    }
    // Waits for the mutex and so always succeeds. The Locked methods rely on it being held, and
    // methods that lock for themselves must not be called before Unlock, since the mutex is not
    // recursive.
    bool TryLock() override
    {
        mutex_.lock();  // this process's own, held for a moment
        return true;
    }
    void Unlock() override { mutex_.unlock(); }
    bool ReadyLocked() override { return ReadyUnguarded(); }
    Result TakeLocked() override { return TakeUnguarded(); }
    std::uint32_t TokenLocked() override { return 0; }

    int DueWithin() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signaled_) return 0;
        struct itimerspec now {};
        if (::timerfd_gettime(fd_, &now) != 0) return INT_MAX;
        // No time left means that no further expiry is scheduled.
        if (now.it_value.tv_sec == 0 && now.it_value.tv_nsec == 0) return INT_MAX;
        // Rounds up, so that a waiter does not wake just before the expiry: 1,500,000 ns gives 2
        // ms, and a single nanosecond gives 1.
        const long long ms =
            static_cast<long long>(now.it_value.tv_sec) * 1000 + (now.it_value.tv_nsec + 999999) / 1000000;
        return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

private:
    // Reads the expiries that happened; true when there was one.
    bool Drain()
    {
        std::uint64_t expiries = 0;
        // A read returns the number of expiries and resets it, so several missed periods collapse
        // into one signal. The descriptor is non-blocking, so with nothing to read this fails at
        // once instead of stalling under the mutex.
        return ::read(fd_, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries) && expiries > 0;
    }
    bool ReadyUnguarded()
    {
        if (Drain()) signaled_ = true;
        return signaled_;
    }
    Result TakeUnguarded()
    {
        // A synchronisation timer releases one wait per signal, however many periods passed.
        if (!manualReset_) signaled_ = false;
        return kAcquired;
    }

    std::mutex mutex_;
    int fd_;
    bool manualReset_;
    bool signaled_ = false;
};

// The shared pointer keeps the timer and its descriptor alive for the whole call, even if the
// handle is closed meanwhile.
std::shared_ptr<TimerObject> LookupTimer(HANDLE handle)
{
    auto timer = LookupAs<TimerObject>(handle, Kind::Timer);
    if (!timer) SetLastError(ERROR_INVALID_HANDLE);
    return timer;
}

}  // namespace
}  // namespace platform::kernel

using namespace platform::kernel;

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR)
{
    // The monotonic clock keeps delays independent of changes to the wall clock and of the
    // settable clock.
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    // From here on the object owns the descriptor, and no separate close is needed.
    auto timer = std::make_shared<TimerObject>(fd, manualReset != FALSE);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(timer));
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completion, LPVOID,
                      BOOL resume)
{
    auto object = LookupTimer(timer);
    if (!object) return FALSE;
    if (dueTime == nullptr || period < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Positive due times are absolute and are refused, as are completion routines and waking the
    // system. Zero is accepted and expires almost at once.
    if (dueTime->QuadPart > 0 || completion != nullptr || resume) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return object->Set(dueTime->QuadPart, period);
}

BOOL CancelWaitableTimer(HANDLE timer)
{
    auto object = LookupTimer(timer);
    if (!object) return FALSE;
    return object->Cancel();
}
