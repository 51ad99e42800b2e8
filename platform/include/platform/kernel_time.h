// System time, file times and the tick count, over a clock that tests can set.
//
// The wall clock is the host's UTC time, shifted by an offset or replaced by a fixed time when a
// test asks for it (platform::SetFixedTime / SetTimeOffset below, or the environment variable
// KR_PLATFORM_TIME read at each call while no in-process setting is active: an ISO time
// "YYYY-MM-DDTHH:MM:SSZ" fixes the clock, "+N" or "-N" shifts it by N seconds). The tick count is
// monotonic; AdvanceClock moves both the wall clock and the tick count forward, so time-outs
// computed from either see the jump.
#pragma once

#include "platform/core.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;        // 1..31
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
using PSYSTEMTIME = SYSTEMTIME*;

void GetSystemTime(LPSYSTEMTIME systemTime);
// Local time by the host's time zone (TZ).
void GetLocalTime(LPSYSTEMTIME systemTime);
void GetSystemTimeAsFileTime(LPFILETIME fileTime);
// Years 1601 to 30827. FileTimeToSystemTime fails (ERROR_INVALID_PARAMETER) for values with the
// top bit set; SystemTimeToFileTime for fields out of range (the day of the week is ignored and
// recomputed on the way back).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// -1, 0, 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);

// Milliseconds since an arbitrary start (wraps after 49.7 days), plus any AdvanceClock.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Real sleep; does not move a fixed clock.
void Sleep(DWORD milliseconds);

namespace platform {

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;

inline ULONGLONG FileTimeToUInt64(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME UInt64ToFileTime(ULONGLONG v)
{
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Clock controls (process-wide, take effect at once, override KR_PLATFORM_TIME).
void SetFixedTime(const FILETIME& now);           // the wall clock stands still at `now`
void SetTimeOffset(LONGLONG hundredNanoseconds);  // the wall clock runs shifted
void AdvanceClock(ULONGLONG milliseconds);        // moves wall clock (fixed or not) and ticks forward
void ResetClock();                                // back to the host clock (and KR_PLATFORM_TIME, if set)

// Calls `listener` after every change made through the controls above, so that waits computed
// from the clock (timers of the window manager) can look again. Listeners stay for the process.
void AddClockListener(void (*listener)());

}  // namespace platform
