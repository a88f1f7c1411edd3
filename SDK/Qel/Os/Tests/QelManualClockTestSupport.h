#pragma once
// Waits of the tests that end whatever the code under test does. The manual
// clock is handed back on every way out of a test. A failed ASSERT_*
// returns from the test body at once: a clock it left set freezes the time of
// every later test in the program (a deadline measured on it never comes),
// and a sleep that follows the manual clock never ends, so the join of the
// thread asleep in it hangs the program until the batch's time-out.
#include "SDK/Qel/Os/QelOsTesting.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace qeltest
{

// Sleeps back on real time, then the clock cleared: either wakes a thread
// asleep on the manual clock.
inline void ReleaseManualClock()
{
    QelTimeSetSleepsFollowManualClockForTesting(false);
    QelTimeClearManualMonotonicTimeForTesting();
}

// Releases the manual clock when it leaves scope. Declared after the threads
// and workers of a test, it is destroyed before them, so their joins find
// the clock on real time.
struct ManualClockRelease
{
    ManualClockRelease() = default;
    ManualClockRelease(const ManualClockRelease&) = delete;
    ManualClockRelease& operator=(const ManualClockRelease&) = delete;
    ~ManualClockRelease() { ReleaseManualClock(); }
};

// Polls until the predicate holds; false after the timeout (a generous bound
// meant only to turn a hang into a failure on a loaded machine: a thread the
// test waits for that never arrives fails the test instead of spinning until
// the batch's time-out).
inline bool WaitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits until `ended` is set, at most `limit`; false when the time ran out,
// and then the manual clock is released so that a thread still asleep on it
// wakes and its join ends (the caller fails the test on the false).
inline bool WaitEndedOrReleaseClock(const std::atomic<bool>& ended,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    if (WaitUntil([&] { return ended.load(); }, limit))
        return true;
    ReleaseManualClock();
    return false;
}

} // namespace qeltest
