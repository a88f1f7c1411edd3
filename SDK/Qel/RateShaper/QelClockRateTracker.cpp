/*
 * Estimates a clock rate by comparing a new timestamp and time pair with each pair held in a
 * bounded deque. Update appends pairs and drops the oldest once the window is full; GetRate only
 * reads them, so a pair counts in later estimates only if it is also passed to Update. Reset
 * empties the deque. Nothing here takes a lock, so calls on one tracker must be serialised by the
 * caller.
 */
#include "QelClockRateTracker.h"

#include "QelRateShaperInternal.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelDequeT.h"

QEL_DEQUE_DEFINE(QelClockRateTrackerSample)

QelClockRateTrackerSample*
QelClockRateTrackerSampleConstructCopy(QelClockRateTrackerSample* sample,
                                       const QelClockRateTrackerSample* other)
{
    sample->time = other->time;
    sample->rtpTimestamp = other->rtpTimestamp;
    return sample;
}

void QelClockRateTrackerSampleDestruct(QelClockRateTrackerSample*) {}

QelClockRateTracker* QelClockRateTrackerConstruct(QelClockRateTracker* ct,
                                                  QelSizeT historyWindowSize,
                                                  QelAllocator* allocator)
{
    QelDeque_QelClockRateTrackerSampleConstruct(&ct->samples, allocator);
    ct->allocator = allocator;
    ct->historyWindowSize = historyWindowSize;
    return ct;
}

void QelClockRateTrackerDestruct(QelClockRateTracker* ct)
{
    QelDeque_QelClockRateTrackerSampleDestruct(&ct->samples);
}

void QelClockRateTrackerUpdate(QelClockRateTracker* ct, uint32_t rtpTimestamp, QelTime time)
{
    // A window of 0 keeps nothing (there would be no oldest sample to drop).
    if (ct->historyWindowSize == 0)
        return;
    // Making room before the push keeps the size within historyWindowSize even for a moment, which
    // the assertion below relies on.
    if (QelDeque_QelClockRateTrackerSampleSize(&ct->samples) >= ct->historyWindowSize)
        QelDeque_QelClockRateTrackerSamplePopFront(&ct->samples);
    const QelClockRateTrackerSample sample{time, rtpTimestamp};
    QelDeque_QelClockRateTrackerSamplePushBack(&ct->samples, &sample);
    QEL_RATE_ASSERT_(
        "QelDequeSize(QelClockRateTrackerSample)(&ct->samples) <= ct->historyWindowSize",
        QelDeque_QelClockRateTrackerSampleSize(&ct->samples) <= ct->historyWindowSize);
}

// Averages the rates against the stored samples, each sample weighing the same whatever its age.
// The stored samples are left as they were.
QelUint64 QelClockRateTrackerGetRate(QelClockRateTracker* ct, uint32_t rtpTimestamp, QelTime time)
{
    const QelSizeT n = QelDeque_QelClockRateTrackerSampleSize(&ct->samples);
    __int128 sum = 0;
    int64_t usable = 0;
    for (QelSizeT i = 0; i < n; ++i)
    {
        const QelClockRateTrackerSample* s = QelDeque_QelClockRateTrackerSampleAt(&ct->samples, i);
        if (s->time == time)
        {
            if (s->rtpTimestamp != rtpTimestamp)
                QEL_LOG_WARNING(g_qelRateTrackerCategory,
                                "Clock rate tracker previous sample %lu and current sample %lu are "
                                "both at monotonic time %lld.%09ld -- time resolution problem?",
                                static_cast<unsigned long>(s->rtpTimestamp),
                                static_cast<unsigned long>(rtpTimestamp),
                                static_cast<long long>(time / 1000000000),
                                static_cast<long>(time % 1000000000));
            // An equal time would make the divisor below zero. The sample is left out of both sum
            // and usable, so it does not pull the mean down.
            continue;
        }
        // Differences in 32 bits: a timestamp that wrapped still counts forward.
        const int64_t ticks = static_cast<int32_t>(rtpTimestamp - s->rtpTimestamp);
        // For example, 1800 ticks over 20000000 ns give 1800 * 1000000000 / 20000000 = 90000 per
        // second. The product fits 64 bits because ticks came from a 32-bit difference; the sum is
        // 128 bits wide so that adding many quotients cannot overflow.
        sum += ticks * 1000000000 / (time - s->time);
        ++usable;
    }
    // A stream running backwards has no meaningful clock rate.
    if (usable == 0 || sum <= 0)
        return 0;
    const __int128 mean = sum / usable;
    return mean > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<QelUint64>(mean);
}

void QelClockRateTrackerReset(QelClockRateTracker* ct)
{
    QelDeque_QelClockRateTrackerSampleClear(&ct->samples);
}
