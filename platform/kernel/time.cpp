// Wall clock, file-time conversions, tick count and the settable clock.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/internal.h"

namespace {

// Supplies wall-clock time and tick counts, and converts between file times and calendar dates. A
// query for the current time takes an in-process setting first, then KR_PLATFORM_TIME, then the
// host clock, and the calendar functions build on that one value. Setters change the shared state
// under its mutex and notify the listeners after releasing it. Tick counts come from the monotonic
// clock and follow only explicit advances, not a fixed time or an offset.
enum class ClockMode { Host, Offset, Fixed };

// The mutex guards the mode and its values, which must change together. The tick advance is
// atomic, so that tick queries can read it without the lock.
struct ClockState {
    std::mutex mutex;
    bool overridden = false;  // an in-process setting replaces KR_PLATFORM_TIME
    ClockMode mode = ClockMode::Host;
    LONGLONG offset = 0;                    // 100-ns units, for Offset
    ULONGLONG fixed = 0;                    // file time, for Fixed
    std::atomic<ULONGLONG> tickAdvance{0};  // milliseconds added to the tick count
};

ClockState& Clock()
{
    // Allocated once and never destroyed, so the state stays usable while other static objects are
    // torn down at exit.
    static ClockState* state = new ClockState;
    return *state;
}

ULONGLONG HostFileTime()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // One second is 10,000,000 units of 100 ns, and the epoch constant moves the origin from 1970
    // to 1601.
    return static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 100 +
           platform::kFileTimeUnixEpoch;
}

// Days since 1601-01-01 of a civil date (proleptic Gregorian), and back.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end of the year. January and
    // February therefore belong to the year before.
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Counts days from 1 March. For 1 January the shifted month is 10, so (153 * 10 + 2) / 5 gives
    // day 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block of 400 years always has 146097 days. For 1970-01-01 the block is 4 and the day
    // within it 135080, which makes 719468, so the result is 134774.
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468 + 134774;  // 1970 -> 1601 shift
}

void CivilFromDays(LONGLONG z, LONGLONG* y, unsigned* m, unsigned* d)
{
    // Undoes the shift of DaysFromCivil. Day 0 becomes 584694, which is block 4 and day 306 within
    // it, and that leads back to 1 January 1601.
    z = z - 134774 + 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365, so that the last day of a
    // leap year does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<LONGLONG>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is divisible by 400 and has 29 days in February, while 1900 is divisible only by 100
    // and has 28. The month must be 1 to 12, since it indexes the table.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

// KR_PLATFORM_TIME: "YYYY-MM-DDTHH:MM:SSZ" (fixed) or "+N" / "-N" seconds (offset).
bool EnvironmentClock(ClockMode* mode, LONGLONG* offset, ULONGLONG* fixed)
{
    const char* text = std::getenv("KR_PLATFORM_TIME");
    if (text == nullptr || *text == 0) return false;
    if (*text == '+' || *text == '-') {
        char* end = nullptr;
        errno = 0;
        long long seconds = std::strtoll(text, &end, 10);
        // A lone sign converts nothing and leaves end at the sign, so it is refused, as is
        // anything after the digits.
        if (errno != 0 || *end != 0) return false;
        *mode = ClockMode::Offset;
        *offset = static_cast<LONGLONG>(seconds) * 10000000;
        return true;
    }
    // Exactly "YYYY-MM-DDTHH:MM:SSZ": every field all digits, so a sign or a blank cannot slip through.
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
    // The length is settled first, so the loop and the fixed field positions below stay inside the
    // text.
    if (std::strlen(text) != sizeof kShape - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    auto field = [text](size_t at, size_t len) {
        unsigned v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    const unsigned y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
                   s = field(17, 2);
    SYSTEMTIME st{static_cast<WORD>(y),  static_cast<WORD>(mo), 0, static_cast<WORD>(d), static_cast<WORD>(h),
                  static_cast<WORD>(mi), static_cast<WORD>(s),  0};
    FILETIME ft;
    // The shape check accepts any digits. This call applies the calendar limits, so month 13 or 30
    // February leaves the variable without effect.
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    *mode = ClockMode::Fixed;
    *fixed = platform::FileTimeToUInt64(ft);
    return true;
}

ULONGLONG NowFileTime()
{
    ClockState& c = Clock();
    ClockMode mode;
    LONGLONG offset;
    ULONGLONG fixed;
    {
        // Mode and values are copied together, so a concurrent setter cannot pair a new mode with
        // an old value. The host clock is then read without holding the lock.
        std::lock_guard<std::mutex> lock(c.mutex);
        mode = c.mode;
        offset = c.offset;
        fixed = c.fixed;
    }
    if (!c.overridden) {
        ClockMode envMode;
        LONGLONG envOffset = 0;
        ULONGLONG envFixed = 0;
        if (EnvironmentClock(&envMode, &envOffset, &envFixed)) {
            ULONGLONG advance = c.tickAdvance.load() * 10000ull;
            return envMode == ClockMode::Fixed
                       ? envFixed + advance
                       : static_cast<ULONGLONG>(static_cast<LONGLONG>(HostFileTime()) + envOffset) + advance;
        }
    }
    switch (mode) {
        case ClockMode::Fixed:
            // A fixed clock stands still between queries and moves only through AdvanceClock or a
            // new setting.
            return fixed;
        case ClockMode::Offset:
            return static_cast<ULONGLONG>(static_cast<LONGLONG>(HostFileTime()) + offset);
        default:
            return HostFileTime();
    }
}

}  // namespace

namespace platform {

namespace {

std::mutex g_listenersMutex;
std::vector<void (*)()>& Listeners()
{
    static auto* listeners = new std::vector<void (*)()>();
    return *listeners;
}

void ClockChanged()
{
    // Listeners run on a copy with the mutex released, so one may register another listener
    // without deadlocking. One added during the pass is first called at the next change.
    std::vector<void (*)()> copy;
    {
        std::lock_guard<std::mutex> lock(g_listenersMutex);
        copy = Listeners();
    }
    for (auto* fn : copy) fn();
}

}  // namespace

void AddClockListener(void (*listener)())
{
    if (!listener) return;
    std::lock_guard<std::mutex> lock(g_listenersMutex);
    Listeners().push_back(listener);
}

// Replaces an earlier offset or environment setting until ResetClock. The inner scope releases the
// state mutex before the listeners run, so they can query the clock.
void SetFixedTime(const FILETIME& now)
{
    {
        ClockState& c = Clock();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.overridden = true;
        c.mode = ClockMode::Fixed;
        c.fixed = FileTimeToUInt64(now);
    }
    ClockChanged();
}

void SetTimeOffset(LONGLONG hundredNanoseconds)
{
    {
        ClockState& c = Clock();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.overridden = true;
        c.mode = ClockMode::Offset;
        c.offset = hundredNanoseconds;
    }
    ClockChanged();
}

// Moves wall clock and tick count by the same amount. The first call without an in-process setting
// takes over the source in force, and later changes of the environment variable then have no
// effect until ResetClock.
void AdvanceClock(ULONGLONG milliseconds)
{
    {
        ClockState& c = Clock();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.tickAdvance += milliseconds;
        if (!c.overridden) {
            // Keep whatever the host or the environment says, shifted.
            c.overridden = true;
            ClockMode envMode;
            LONGLONG envOffset = 0;
            ULONGLONG envFixed = 0;
            if (EnvironmentClock(&envMode, &envOffset, &envFixed)) {
                c.mode = envMode;
                c.offset = envOffset;
                c.fixed = envFixed + (c.tickAdvance.load() - milliseconds) * 10000ull;
            } else {
                // A host clock becomes an offset of zero, so it keeps running and the shift is
                // added below.
                c.mode = ClockMode::Offset;
                c.offset = 0;
            }
        }
        if (c.mode == ClockMode::Fixed) {
            // One millisecond is 10000 units, so 90000 ms adds 900,000,000.
            c.fixed += milliseconds * 10000ull;
        } else {
            c.mode = ClockMode::Offset;
            c.offset += static_cast<LONGLONG>(milliseconds) * 10000;
        }
    }
    ClockChanged();
}

void ResetClock()
{
    {
        ClockState& c = Clock();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.overridden = false;
        c.mode = ClockMode::Host;
        c.offset = 0;
        c.fixed = 0;
        // Takes back earlier advances too, so the tick count can drop here.
        c.tickAdvance = 0;
    }
    ClockChanged();
}

namespace kernel {
ULONGLONG SteadyMilliseconds()
{
    // Includes the advances made through AdvanceClock, so callers see simulated time pass.
    return GetTickCount64();
}
}  // namespace kernel

}  // namespace platform

void GetSystemTimeAsFileTime(LPFILETIME fileTime)
{
    if (fileTime) *fileTime = platform::UInt64ToFileTime(NowFileTime());
}

void GetSystemTime(LPSYSTEMTIME systemTime)
{
    if (systemTime == nullptr) return;
    FILETIME ft = platform::UInt64ToFileTime(NowFileTime());
    FileTimeToSystemTime(&ft, systemTime);
}

void GetLocalTime(LPSYSTEMTIME systemTime)
{
    if (systemTime == nullptr) return;
    FILETIME utc = platform::UInt64ToFileTime(NowFileTime()), local;
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, systemTime);
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime)
{
    if (fileTime == nullptr || localFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = platform::FileTimeToUInt64(*fileTime);
    // The subtraction is signed, so that dates before 1970 give negative seconds.
    time_t seconds = static_cast<time_t>(
        (static_cast<LONGLONG>(v) - static_cast<LONGLONG>(platform::kFileTimeUnixEpoch)) / 10000000);
    struct tm tm;
    LONGLONG shift = 0;
    // The zone offset is the one in force at the given instant, not today's, so summer time
    // follows the date. An hour east of UTC adds 36,000,000,000 units. If the lookup fails, the
    // shift stays 0 and the result equals UTC.
    if (::localtime_r(&seconds, &tm) != nullptr) shift = static_cast<LONGLONG>(tm.tm_gmtoff) * 10000000;
    *localFileTime = platform::UInt64ToFileTime(static_cast<ULONGLONG>(static_cast<LONGLONG>(v) + shift));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime)
{
    if (fileTime == nullptr || systemTime == nullptr || (fileTime->dwHighDateTime & 0x80000000u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG v = platform::FileTimeToUInt64(*fileTime);
    // Anything finer than a millisecond is dropped, so a round trip through SYSTEMTIME can lose up
    // to 9999 units.
    ULONGLONG ms = v / 10000;
    LONGLONG days = static_cast<LONGLONG>(ms / 86400000ull);
    ULONGLONG rest = ms % 86400000ull;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    systemTime->wYear = static_cast<WORD>(y);
    systemTime->wMonth = static_cast<WORD>(m);
    systemTime->wDay = static_cast<WORD>(d);
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    systemTime->wHour = static_cast<WORD>(rest / 3600000);
    systemTime->wMinute = static_cast<WORD>(rest / 60000 % 60);
    systemTime->wSecond = static_cast<WORD>(rest / 1000 % 60);
    systemTime->wMilliseconds = static_cast<WORD>(rest % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime)
{
    // The month is checked before DaysInMonth uses it as an index, so the order of these
    // conditions matters. The upper year keeps the result below 2^63, where FileTimeToSystemTime
    // still accepts it. The weekday is not looked at.
    if (st == nullptr || fileTime == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
    ULONGLONG ms = static_cast<ULONGLONG>(days) * 86400000ull + st->wHour * 3600000ull + st->wMinute * 60000ull +
                   st->wSecond * 1000ull + st->wMilliseconds;
    *fileTime = platform::UInt64ToFileTime(ms * 10000ull);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    ULONGLONG x = platform::FileTimeToUInt64(*a), y = platform::FileTimeToUInt64(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

ULONGLONG GetTickCount64()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ull +
           Clock().tickAdvance.load();
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the count wraps after about 49.7 days. Differences taken in
    // unsigned arithmetic stay right across one wrap.
    return static_cast<DWORD>(GetTickCount64());
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == INFINITE) {
        // INFINITE taken as a number would end after about 49.7 days, so it gets an endless loop.
        // Sleeping uses real time, and AdvanceClock does not shorten it.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
