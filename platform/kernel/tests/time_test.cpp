// File times, system times and the settable clock.
#include <cstdlib>

#include "kernel_test_util.h"

namespace {

// Checks the time conversions against known dates and then the clock that can be set, either
// in-process or through KR_PLATFORM_TIME. Broken-down times are built here with a weekday of 0,
// which the conversion to a file time does not read. The conversion tests depend on no state,
// while the clock tests change process-wide state and share a fixture that restores it.
// Comparisons with the running host clock allow a few seconds of tolerance.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0)
{
    return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

TEST(Time, ConversionsBothWays)
{
    struct Case {
        SYSTEMTIME st;
        ULONGLONG fileTime;
        WORD dayOfWeek;
    } cases[] = {
        {St(1601, 1, 1), 0ull, 1},
        {St(1970, 1, 1), platform::kFileTimeUnixEpoch, 4},
        {St(2000, 2, 29, 12, 30, 15, 250), platform::kFileTimeUnixEpoch + 9518274152500000ull, 2},
        {St(2002, 1, 6), platform::kFileTimeUnixEpoch + 1010275200ull * 10000000, 0},  // weekly validity base, a Sunday
        {St(30827, 12, 31, 23, 59, 59, 999), 0, 0},  // the last representable day: round trip only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.st.wYear);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        if (c.st.wYear != 30827) {
            EXPECT_EQ(platform::FileTimeToUInt64(ft), c.fileTime);
        }
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        if (c.st.wYear != 30827) {
            EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
        }
    }
}

TEST(Time, InvalidValuesAreRefused)
{
    // Each entry breaks one limit: a year below 1601, 29 February in a common year, month 13, 31
    // April, hour 24 and day 0.
    SYSTEMTIME bad[] = {St(1600, 12, 31), St(2023, 2, 29),    St(2023, 13, 1),
                        St(2023, 4, 31),  St(2023, 1, 1, 24), St(2023, 1, 0)};
    for (const auto& st : bad) {
        FILETIME ft;
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    SYSTEMTIME leap = St(1900, 2, 29);
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&leap, &ft)) << "1900 was no leap year";
    // The top bit of the high half makes the value negative when read as a signed 64-bit number,
    // and the conversion refuses it.
    FILETIME negative{0, 0x80000000u};
    SYSTEMTIME out;
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &out));
    // The low half comes first, so a is 1 and b is 2^32. Comparing the low halves first would
    // reverse the result.
    FILETIME a{1, 0}, b{0, 1};
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

class ClockTest : public ::testing::Test {
protected:
    // Both sources must be cleared, because the in-process setting and the environment variable
    // outlive a single test.
    void TearDown() override
    {
        platform::ResetClock();
        ::unsetenv("KR_PLATFORM_TIME");
    }
};

TEST_F(ClockTest, FixedOffsetAndAdvance)
{
    SYSTEMTIME st = St(2010, 5, 6, 7, 8, 9);
    FILETIME fixed;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &fixed));
    platform::SetFixedTime(fixed);
    SYSTEMTIME now;
    GetSystemTime(&now);
    EXPECT_EQ(now.wYear, 2010);
    EXPECT_EQ(now.wSecond, 9);
    DWORD ticks = GetTickCount();
    // 07:08:09 plus 90 seconds gives 07:09:39. The tick count must move by at least as much, and
    // the real time spent between the calls can only add to it.
    platform::AdvanceClock(90 * 1000);
    GetSystemTime(&now);
    EXPECT_EQ(now.wMinute, 9);
    EXPECT_EQ(now.wSecond, 39);
    EXPECT_GE(GetTickCount() - ticks, 90u * 1000);

    FILETIME host;
    // Without the reset the clock would still stand in 2010, and the host reading would be wrong.
    platform::ResetClock();
    GetSystemTimeAsFileTime(&host);
    platform::SetTimeOffset(-365LL * 86400 * 10000000);
    FILETIME shifted;
    GetSystemTimeAsFileTime(&shifted);
    LONGLONG diff = static_cast<LONGLONG>(platform::FileTimeToUInt64(host) - platform::FileTimeToUInt64(shifted));
    EXPECT_NEAR(static_cast<double>(diff) / 1e7, 365.0 * 86400, 5.0);
}

TEST_F(ClockTest, EnvironmentSetsTheClockUntilOverridden)
{
    ::setenv("KR_PLATFORM_TIME", "2031-12-24T18:00:00Z", 1);
    SYSTEMTIME now;
    GetSystemTime(&now);
    EXPECT_EQ(now.wYear, 2031);
    EXPECT_EQ(now.wHour, 18);
    ::setenv("KR_PLATFORM_TIME", "-86400", 1);
    FILETIME shifted, host;
    // The variable is read again on each query while no in-process setting exists, so changing it
    // between two calls is enough.
    GetSystemTimeAsFileTime(&shifted);
    ::unsetenv("KR_PLATFORM_TIME");
    GetSystemTimeAsFileTime(&host);
    EXPECT_NEAR(static_cast<double>(platform::FileTimeToUInt64(host) - platform::FileTimeToUInt64(shifted)) / 1e7,
                86400.0, 5.0);
    ::setenv("KR_PLATFORM_TIME", "2031-12-24T18:00:00Z", 1);
    FILETIME fixed;
    SYSTEMTIME st = St(1999, 1, 1);
    SystemTimeToFileTime(&st, &fixed);
    platform::SetFixedTime(fixed);
    GetSystemTime(&now);
    EXPECT_EQ(now.wYear, 1999) << "an in-process setting wins";
}

}  // namespace

TEST_F(ClockTest, MalformedEnvironmentTimeIsIgnored)
{
    // sscanf-style parsing let signs and blanks through ("2031--1-..." read a month of 4294967295).
    for (const char* text : {"2031-+1-24T18:00:00Z", "2031-12-24T18:00:00", "2031-12-24T18:00:00Z ",
                             " 2031-12-24T18:00:00Z", "2031-12-24 18:00:00Z", "2031-13-24T18:00:00Z"}) {
        ::setenv("KR_PLATFORM_TIME", text, 1);
        SYSTEMTIME now;
        // The sign, the blank in place of T and the wrong lengths fail the shape check. Month 13
        // has the right shape and is refused only by the conversion to a file time.
        GetSystemTime(&now);
        EXPECT_NE(now.wYear, 2031) << text;
    }
}
