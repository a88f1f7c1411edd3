/*
 * Reads the monotonic and wall clocks as signed nanoseconds and converts such times to elapsed
 * times, NTP stamps, timevals for OS waits and calendar fields. Tests can put a manual clock, held
 * in atomics, in place of the monotonic one; the wall clock is not affected. Functions that change
 * the manual clock store first and then call QelTimeManualClockNotify, so that threads in
 * QelTimeWaitOnManualClock look at the new state. Elapsed times and timevals go through
 * ElapsedBetween, which clamps, while NTP and calendar conversions go through SplitSeconds, which
 * keeps the fraction non-negative.
 */
#include "QelTime.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "QelAssert.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "QelOsTesting.h"
#include "QelTimeInternal.h"

namespace
{

constexpr int64_t kNsPerSecond = 1000000000LL;

// The manual clock of tests. Reads stay lock-free: the flag is checked first
// and the value read after it, both atomically.
std::atomic<bool> g_manualClockSet{false};
// Keeps its value when the manual clock is cleared; it counts as the time only while
// g_manualClockSet is true.
std::atomic<int64_t> g_manualClockNow{0};
// Sleepers waiting on the manual clock; every change of the clock wakes them.
std::atomic<bool> g_sleepsFollowManualClock{false};
// Guards no data, since the state is atomic: it closes the gap between a waiter's check and its
// wait, in which a notification would otherwise be lost.
std::mutex g_manualWaitMutex;
std::condition_variable g_manualWaitChanged;

// Whole seconds and the nanoseconds within the second, rounded toward the
// past so that times before 1970 split into a valid second and fraction.
void SplitSeconds(QelTime time, int64_t* seconds, int64_t* nanoseconds)
{
    // Division truncates toward zero, so -1 ns first gives s = 0 and ns = -1; the correction below
    // turns that into s = -1 and ns = 999999999.
    int64_t s = time / kNsPerSecond;
    int64_t ns = time % kNsPerSecond;
    if (ns < 0)
    {
        ns += kNsPerSecond;
        --s;
    }
    *seconds = s;
    *nanoseconds = ns;
}

// a - b, never below 0 and without signed overflow.
QelTime ElapsedBetween(QelTime later, QelTime earlier)
{
    if (later <= earlier)
    {
        return 0;
    }
    // Unsigned subtraction gives the true distance even where the signed one would overflow:
    // INT64_MAX minus -1 is 2^63, which is then clamped to INT64_MAX.
    uint64_t d = static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
    return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<QelTime>(d);
}

} // namespace

QelTime* QelTimeConstruct(QelTime* time)
{
    *time = 0;
    return time;
}

QelTime* QelTimeConstructCopy(QelTime* time, const QelTime* other)
{
    *time = *other;
    return time;
}

QelTime* QelTimeAssign(QelTime* time, const QelTime* other)
{
    *time = *other;
    return time;
}

bool QelTimeSwap(QelTime* a, QelTime* b)
{
    QelTime t = *a;
    *a = *b;
    *b = t;
    return true;
}

bool QelTimeEqual(const QelTime* a, const QelTime* b)
{
    return *a == *b;
}
bool QelTimeLess(const QelTime* a, const QelTime* b)
{
    return *a < *b;
}
void QelTimeDestruct(QelTime*) {}

bool QelTimeInitialize()
{
    // CLOCK_MONOTONIC counts nanoseconds directly; there is no timebase to
    // convert, only the clock's presence to confirm.
    struct timespec ts;
    return clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
}

QelTime QelTimeGetCurrentMonotonicTime()
{
    if (g_manualClockSet.load(std::memory_order_acquire))
    {
        return g_manualClockNow.load(std::memory_order_acquire);
    }
    struct timespec ts;
    int ret = clock_gettime(CLOCK_MONOTONIC, &ts);
    QEL_ASSERT(ret == 0);
    return static_cast<QelTime>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

QelTime QelTimeGetCurrentWallTime()
{
    struct timeval tv;
    int ret = gettimeofday(&tv, nullptr);
    QEL_ASSERT(ret == 0);
    // The source counts microseconds, so the last three decimal digits of the result are 0.
    return static_cast<QelTime>(tv.tv_sec) * kNsPerSecond + static_cast<QelTime>(tv.tv_usec) * 1000;
}

void QelTimeSetManualMonotonicTimeForTesting(QelTime now)
{
    // The value goes in before the flag: a reader whose acquire load sees the flag then also sees
    // this value, not a leftover one.
    g_manualClockNow.store(now, std::memory_order_release);
    g_manualClockSet.store(true, std::memory_order_release);
    QelTimeManualClockNotify();
}

void QelTimeAdvanceManualMonotonicTimeForTesting(QelTime delta)
{
    // Moves the value without setting the flag, so reads do not show the change unless a manual
    // clock is set.
    g_manualClockNow.fetch_add(delta, std::memory_order_acq_rel);
    QelTimeManualClockNotify();
}

void QelTimeClearManualMonotonicTimeForTesting()
{
    // Reads go back to CLOCK_MONOTONIC, whose values bear no relation to the manual ones. Waiters
    // are released even if their deadline was not reached.
    g_manualClockSet.store(false, std::memory_order_release);
    QelTimeManualClockNotify();
}

void QelTimeSetSleepsFollowManualClockForTesting(bool follow)
{
    g_sleepsFollowManualClock.store(follow, std::memory_order_release);
    QelTimeManualClockNotify();
}

void QelTimeManualClockNotify()
{
    // Taking the lock orders the change before any waiter's next check.
    std::lock_guard<std::mutex> lock(g_manualWaitMutex);
    g_manualWaitChanged.notify_all();
}

bool QelTimeWaitOnManualClock(QelTime deadline, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(g_manualWaitMutex);
    if (!g_sleepsFollowManualClock.load(std::memory_order_acquire) ||
        !g_manualClockSet.load(std::memory_order_acquire))
    {
        return false;
    }
    // `done` runs with the non-recursive g_manualWaitMutex held, so it must not change the manual
    // clock or call QelTimeManualClockNotify. Everything is checked again after each wake, which
    // also covers spurious ones. A true result does not tell which condition ended the wait.
    while (
        !done() && g_manualClockSet.load(std::memory_order_acquire) &&
        g_sleepsFollowManualClock.load(std::memory_order_acquire) &&
        (deadline == QEL_TIME_NEVER || g_manualClockNow.load(std::memory_order_acquire) < deadline))
    {
        g_manualWaitChanged.wait(lock);
    }
    return true;
}

bool QelTimeIsManualMonotonicTimeForTesting()
{
    return g_manualClockSet.load(std::memory_order_acquire);
}

QelTime QelTimeGetElapsed(QelTime since)
{
    return ElapsedBetween(QelTimeGetCurrentMonotonicTime(), since);
}

uint32_t QelTimeGetElapsedMsec(QelTime since)
{
    // Part milliseconds are dropped: 1999999 ns gives 1. The cast keeps the low 32 bits, a range
    // of about 49.7 days.
    return static_cast<uint32_t>(QelTimeGetElapsed(since) / 1000000);
}

QelTime QelTimeGetElapsedRelativeTo(QelTime t1, QelTime t0)
{
    return ElapsedBetween(t1, t0);
}

uint32_t QelTimeGetElapsedMsecRelativeTo(QelTime t1, QelTime t0)
{
    return static_cast<uint32_t>(ElapsedBetween(t1, t0) / 1000000);
}

QelTime* QelTimeConstructFromNtp(QelTime* time, uint64_t ntp)
{
    uint64_t seconds = ntp >> 32;
    // The fraction times 10^9 stays below 2^62, so it fits 64 bits; the shift then divides by
    // 2^32, rounding down: 0x80000000 becomes 500000000 ns. Stamps whose seconds are below the
    // epoch offset give negative times.
    uint64_t fraction = ntp & 0xffffffffULL;
    *time = static_cast<QelTime>(seconds) * kNsPerSecond +
            static_cast<QelTime>((fraction * 1000000000ULL) >> 32) -
            QEL_TIME_NTP_EPOCH_OFFSET * kNsPerSecond;
    return time;
}

uint64_t QelTimeGetNtp(QelTime wallTime)
{
    int64_t seconds;
    int64_t nanoseconds;
    SplitSeconds(wallTime, &seconds, &nanoseconds);
    uint64_t ntpSeconds =
        static_cast<uint64_t>(seconds + QEL_TIME_NTP_EPOCH_OFFSET) & 0xffffffffULL;
    // ns * 2^32 / 10^9 exactly: 2^32 / 10^9 = 8388608 / 1953125.
    uint64_t fraction = static_cast<uint64_t>(nanoseconds) * 8388608ULL / 1953125ULL;
    // Half a second becomes exactly 2^31. Both directions round down, so a round trip can lose a
    // nanosecond: 1 ns becomes fraction 4, which converts back to 0.
    return (ntpSeconds << 32) | fraction;
}

struct timeval* QelTimeGetRelativeTimevalFromMonotonicTime(QelTime deadline, struct timeval* tv)
{
    if (deadline == QEL_TIME_NEVER)
    {
        return nullptr;
    }
    // A deadline of 0 gives a zero wait without reading the clock.
    if (deadline == 0)
    {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return tv;
    }
    QelTime d = ElapsedBetween(deadline, QelTimeGetCurrentMonotonicTime());
    if (d <= 0)
    {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return tv;
    }
    // Beyond what a 32-bit seconds field holds: treated as no limit.
    constexpr QelTime kLimit = 2147483646999999999LL;
    // Tested before the rounding below, so that the largest accepted value ends as exactly
    // 2147483646 s and 999999 us.
    if (d > kLimit - 999)
    {
        return nullptr;
    }
    // Rounding down would turn a remaining 1 ns into a zero wait and wake the caller before its
    // deadline. Here 1 ns gives 1 us, and 1000 ns stays 1 us.
    d += 999; // round up to whole microseconds
    tv->tv_sec = static_cast<time_t>(d / kNsPerSecond);
    tv->tv_usec = static_cast<suseconds_t>((d % kNsPerSecond) / 1000);
    return tv;
}

namespace
{
QelGregorianTime* ConstructCalendar(QelGregorianTime* g, QelTime wallTime, bool utc)
{
    int64_t seconds;
    int64_t nanoseconds;
    SplitSeconds(wallTime, &seconds, &nanoseconds);
    time_t t = static_cast<time_t>(seconds);
    // The _r variants write into the caller's struct instead of a shared static one, so threads
    // can convert at the same time.
    struct tm* ok = utc ? gmtime_r(&t, &g->tm) : localtime_r(&t, &g->tm);
    if (ok == nullptr)
    {
        return nullptr;
    }
    g->nanoseconds = nanoseconds;
    return g;
}
} // namespace

QelGregorianTime* QelGregorianTimeConstruct(QelGregorianTime* g, QelTime wallTime)
{
    return ConstructCalendar(g, wallTime, false);
}

QelGregorianTime* QelGregorianTimeConstructUTC(QelGregorianTime* g, QelTime wallTime)
{
    return ConstructCalendar(g, wallTime, true);
}

int QelGregorianTimeGetYear(const QelGregorianTime* g)
{
    return g->tm.tm_year + 1900;
}
int QelGregorianTimeGetMonth(const QelGregorianTime* g)
{
    return g->tm.tm_mon + 1;
}
int QelGregorianTimeGetMonthDay(const QelGregorianTime* g)
{
    return g->tm.tm_mday;
}
int QelGregorianTimeGetHour(const QelGregorianTime* g)
{
    return g->tm.tm_hour;
}
int QelGregorianTimeGetMinute(const QelGregorianTime* g)
{
    return g->tm.tm_min;
}
int QelGregorianTimeGetSecond(const QelGregorianTime* g)
{
    return g->tm.tm_sec;
}
int64_t QelGregorianTimeGetNanosecond(const QelGregorianTime* g)
{
    return g->nanoseconds;
}

char* QelGregorianTimeGetAsString(const QelGregorianTime* g, char* buffer, size_t size)
{
    // With a four-digit year the text has 23 characters, so a size of 24 passes and 23 does not.
    // Milliseconds are cut, not rounded: 999999999 ns prints as .999 and needs no carry into the
    // seconds.
    size_t needed =
        QelSNPrintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", QelGregorianTimeGetYear(g),
                    QelGregorianTimeGetMonth(g), QelGregorianTimeGetMonthDay(g),
                    QelGregorianTimeGetHour(g), QelGregorianTimeGetMinute(g),
                    QelGregorianTimeGetSecond(g), static_cast<int>(g->nanoseconds / 1000000));
    return needed < size ? buffer : nullptr;
}

void QelGregorianTimeDestruct(QelGregorianTime*) {}
