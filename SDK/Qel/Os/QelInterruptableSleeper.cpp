// The sleeper keeps its deadlines on CLOCK_MONOTONIC: the condition variable
// is bound to that clock, so a step of the wall clock during a sleep (NTP, a
// user changing the date) neither ends it early nor stretches it.
#include "QelInterruptableSleeper.h"

#include <cerrno>
#include <ctime>

#include "QelAssert.h"
#include "QelTimeInternal.h"

namespace
{

constexpr int64_t kNsPerSecond = 1000000000LL;

int64_t OsMonotonicNow()
{
    struct timespec ts;
    int ret = clock_gettime(CLOCK_MONOTONIC, &ts);
    QEL_ASSERT(ret == 0);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

enum class Deadline
{
    None,   // wait until woken
    Passed, // only collect a pending wake
    At,     // wait until the absolute OS monotonic time
};

// base + delta on the OS monotonic clock; a sum beyond the range means no deadline.
Deadline FromNow(int64_t delta, struct timespec* at)
{
    int64_t now = OsMonotonicNow();
    if (delta > 0 && now > INT64_MAX - delta)
    {
        return Deadline::None;
    }
    int64_t t = now + delta;
    if (t < 0)
    {
        t = 0;
    }
    at->tv_sec = static_cast<time_t>(t / kNsPerSecond);
    at->tv_nsec = static_cast<long>(t % kNsPerSecond);
    return Deadline::At;
}

bool Wait(QelInterruptableSleeper* sleeper, Deadline kind, const struct timespec* at)
{
    int ret = pthread_mutex_lock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    while (!sleeper->woken && kind != Deadline::Passed)
    {
        if (kind == Deadline::None)
        {
            ret = pthread_cond_wait(&sleeper->condition, &sleeper->mutex);
            QEL_ASSERT(ret == 0);
        }
        else
        {
            ret = pthread_cond_timedwait(&sleeper->condition, &sleeper->mutex, at);
            QEL_ASSERT(ret == 0 || ret == ETIMEDOUT);
            if (ret == ETIMEDOUT)
            {
                break;
            }
        }
    }
    bool woken = sleeper->woken;
    sleeper->woken = false;
    ret = pthread_mutex_unlock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    return woken;
}

bool TakeWake(QelInterruptableSleeper* sleeper)
{
    int ret = pthread_mutex_lock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    bool woken = sleeper->woken;
    sleeper->woken = false;
    ret = pthread_mutex_unlock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    return woken;
}

bool IsWoken(QelInterruptableSleeper* sleeper)
{
    int ret = pthread_mutex_lock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    bool woken = sleeper->woken;
    ret = pthread_mutex_unlock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    return woken;
}

// Under the manual clock of tests a sleep ends when woken or when the clock
// is advanced past its deadline; false when the manual clock is not set.
bool WaitManual(QelInterruptableSleeper* sleeper, QelTime deadline, bool* woken)
{
    if (deadline == 0 ||
        !QelTimeWaitOnManualClock(deadline, [sleeper] { return IsWoken(sleeper); }))
    {
        return false;
    }
    *woken = TakeWake(sleeper);
    return true;
}

QelTime ManualDeadline(QelTime relative)
{
    if (relative == QEL_TIME_NEVER || relative == 0)
    {
        return relative;
    }
    QelTime now = QelTimeGetCurrentMonotonicTime();
    return relative > 0 && now > QEL_TIME_NEVER - relative ? QEL_TIME_NEVER : now + relative;
}

} // namespace

QelInterruptableSleeper* QelInterruptableSleeperConstruct(QelInterruptableSleeper* sleeper)
{
    if (pthread_mutex_init(&sleeper->mutex, nullptr) != 0)
    {
        return nullptr;
    }
    pthread_condattr_t attributes;
    bool ok = pthread_condattr_init(&attributes) == 0;
    if (ok)
    {
        ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&sleeper->condition, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    if (!ok)
    {
        pthread_mutex_destroy(&sleeper->mutex);
        return nullptr;
    }
    sleeper->woken = false;
    return sleeper;
}

void QelInterruptableSleeperDestruct(QelInterruptableSleeper* sleeper)
{
    pthread_cond_destroy(&sleeper->condition);
    pthread_mutex_destroy(&sleeper->mutex);
}

bool QelInterruptableSleeperSleep(QelInterruptableSleeper* sleeper, QelTime relative)
{
    bool woken = false;
    if (WaitManual(sleeper, ManualDeadline(relative), &woken))
    {
        return woken;
    }
    struct timespec at = {0, 0};
    Deadline kind = Deadline::Passed;
    if (relative == QEL_TIME_NEVER)
    {
        kind = Deadline::None;
    }
    else if (relative != 0)
    {
        kind = FromNow(relative, &at);
    }
    return Wait(sleeper, kind, &at);
}

bool QelInterruptableSleeperSleepUntil(QelInterruptableSleeper* sleeper, QelTime monotonicDeadline)
{
    bool woken = false;
    if (WaitManual(sleeper, monotonicDeadline, &woken))
    {
        return woken;
    }
    struct timespec at = {0, 0};
    Deadline kind = Deadline::Passed;
    if (monotonicDeadline == QEL_TIME_NEVER)
    {
        kind = Deadline::None;
    }
    else if (monotonicDeadline != 0)
    {
        // The target is on the system's monotonic clock, which tests may drive
        // by hand; the OS wait needs the same distance on the OS clock.
        QelTime now = QelTimeGetCurrentMonotonicTime();
        int64_t delta;
        if (__builtin_sub_overflow(monotonicDeadline, now, &delta))
        {
            delta = monotonicDeadline > now ? INT64_MAX : INT64_MIN;
        }
        kind = delta <= 0 ? Deadline::Passed : FromNow(delta, &at);
    }
    return Wait(sleeper, kind, &at);
}

bool QelInterruptableSleeperWake(QelInterruptableSleeper* sleeper)
{
    int ret = pthread_mutex_lock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    sleeper->woken = true;
    ret = pthread_cond_signal(&sleeper->condition);
    QEL_ASSERT(ret == 0);
    ret = pthread_mutex_unlock(&sleeper->mutex);
    QEL_ASSERT(ret == 0);
    // A sleeper waiting on the manual clock of tests waits there.
    QelTimeManualClockNotify();
    return true;
}
