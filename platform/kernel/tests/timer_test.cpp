// Waitable timers: relative due times, periods, cancellation and waits beside events.
#include "kernel_test_util.h"

namespace {

// Arms timers with short relative delays and checks what waits on them return, alone and next to
// an event. Waits that should succeed get a generous limit of ten seconds, so a slow machine does
// not fail them, while waits that should time out use zero or a few milliseconds. The last test
// checks the error code for each kind of refused request.
class TimerTest : public platform::testing::PlatformRootTest {};

LARGE_INTEGER Relative(LONGLONG milliseconds)
{
    LARGE_INTEGER due;
    // Negative due times are relative and count 100-ns units, so 1 ms becomes -10000.
    due.QuadPart = -milliseconds * 10000;
    return due;
}

TEST_F(TimerTest, SynchronisationTimerSignalsOncePerPeriod)
{
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, u"{089dee76-858c-461a-9deb-68dfe7096bc5}");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // not armed
    LARGE_INTEGER due = Relative(1);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 1, nullptr, nullptr, FALSE));
    // Each successful wait uses up the signal, so the second and third need a new period to
    // expire.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(timer, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(CancelWaitableTimer(timer));
    // Cancelling keeps a signal that was already raised. This wait takes it, so the next one can
    // only succeed if the timer is still running.
    WaitForSingleObject(timer, 0);  // an expiry before the cancel may still be pending
    EXPECT_EQ(WaitForSingleObject(timer, 20), WAIT_TIMEOUT);
    CloseHandle(timer);
}

TEST_F(TimerTest, ManualResetTimerStaysSignalledUntilSetAgain)
{
    HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    LARGE_INTEGER due = Relative(1);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    // Arming again clears the old signal, and a minute is far enough away for the immediate wait
    // to time out.
    due = Relative(60000);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    CloseHandle(timer);
}

TEST_F(TimerTest, WaitsBesideEventsInTheirOrder)
{
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    HANDLE handles[] = {stop, timer};
    LARGE_INTEGER due = Relative(2);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 10000), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // The event has the lower index, so it is reported even if the timer has expired by then.
    SetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 10000), WAIT_OBJECT_0);
    CloseHandle(stop);
    CloseHandle(timer);
}

TEST_F(TimerTest, RefusesWhatItCannotDo)
{
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER absolute;
    absolute.QuadPart = 1;
    EXPECT_FALSE(SetWaitableTimer(timer, &absolute, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    LARGE_INTEGER due = Relative(1);
    EXPECT_FALSE(SetWaitableTimer(timer, &due, -1, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An event is a valid handle of the wrong kind, which must be refused like an invalid one.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    CloseHandle(timer);
}

}  // namespace
