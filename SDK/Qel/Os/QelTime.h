#pragma once
// All times are QelTime: signed 64-bit nanoseconds. The monotonic clock
// (never set back) serves timers, timeouts and elapsed times; the wall clock
// (since 1970-01-01 UTC) serves log records, calendar texts and NTP stamps.
// QEL_TIME_NEVER (INT64_MAX) means never, or no deadline; QEL_TIME_INFINITE,
// the same value, is the name the media modules use for a time that is never
// or not known.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

typedef int64_t QelTime;

#define QEL_TIME_NEVER INT64_MAX
#define QEL_TIME_INFINITE INT64_MAX

// Element functions for the generic containers.
QelTime* QelTimeConstruct(QelTime* time);
QelTime* QelTimeConstructCopy(QelTime* time, const QelTime* other);
QelTime* QelTimeAssign(QelTime* time, const QelTime* other);
bool QelTimeSwap(QelTime* a, QelTime* b);
bool QelTimeEqual(const QelTime* a, const QelTime* b);
bool QelTimeLess(const QelTime* a, const QelTime* b);
void QelTimeDestruct(QelTime* time);

// Os init table entry (no uninitialise).
bool QelTimeInitialize();

QelTime QelTimeGetCurrentMonotonicTime();
QelTime QelTimeGetCurrentWallTime();

inline constexpr QelTime QelTimeSecs(int64_t n)
{
    return n * 1000000000LL;
}
inline constexpr QelTime QelTimeMsecs(int64_t n)
{
    return n * 1000000LL;
}
inline constexpr QelTime QelTimeUsecs(int64_t n)
{
    return n * 1000LL;
}

// Elapsed times never go negative: a time in the future gives 0.
QelTime QelTimeGetElapsed(QelTime since);
uint32_t QelTimeGetElapsedMsec(QelTime since);
QelTime QelTimeGetElapsedRelativeTo(QelTime t1, QelTime t0);
uint32_t QelTimeGetElapsedMsecRelativeTo(QelTime t1, QelTime t0);

// NTP 32.32: seconds since 1900-01-01 UTC in the upper half, the fraction of
// a second in units of 2^-32 s in the lower half.
#define QEL_TIME_NTP_EPOCH_OFFSET 2208988800LL
QelTime* QelTimeConstructFromNtp(QelTime* time, uint64_t ntp);
uint64_t QelTimeGetNtp(QelTime wallTime);

// The time left until a monotonic deadline, rounded up to whole microseconds,
// as a relative timeval for OS waits; NULL means wait without limit.
struct timeval* QelTimeGetRelativeTimevalFromMonotonicTime(QelTime deadline, struct timeval* tv);

// Broken-down calendar time plus the nanoseconds within the second.
struct QelGregorianTime
{
    struct tm tm;
    int64_t nanoseconds;
};

QelGregorianTime* QelGregorianTimeConstruct(QelGregorianTime* g, QelTime wallTime);
QelGregorianTime* QelGregorianTimeConstructUTC(QelGregorianTime* g, QelTime wallTime);
int QelGregorianTimeGetYear(const QelGregorianTime* g);
int QelGregorianTimeGetMonth(const QelGregorianTime* g); // 1-12
int QelGregorianTimeGetMonthDay(const QelGregorianTime* g);
int QelGregorianTimeGetHour(const QelGregorianTime* g);
int QelGregorianTimeGetMinute(const QelGregorianTime* g);
int QelGregorianTimeGetSecond(const QelGregorianTime* g);
int64_t QelGregorianTimeGetNanosecond(const QelGregorianTime* g);
// "YYYY-MM-DD hh:mm:ss.mmm"; the buffer, or NULL when the text did not fit
// whole (24 bytes are needed).
char* QelGregorianTimeGetAsString(const QelGregorianTime* g, char* buffer, size_t size);
void QelGregorianTimeDestruct(QelGregorianTime* g);
