/*
 * Keeps the extremes of a measurement over the current and the previous window, plus a running
 * average that decides which samples are outliers. The first sample only seeds the extremes and
 * the window start; a later one moves the average, then updates the current extremes, and last may
 * close the window. The struct owns no memory, so copies are plain assignments and destruction has
 * nothing to release.
 */
#include "QelMediaMinMaxTracker.h"

#include <algorithm>

namespace
{

constexpr QelInt64 kUnset = INT64_MAX;

// a + (b - a) / 16, truncating toward zero, without overflowing on the way.
QelInt64 Smooth(QelInt64 a, QelInt64 b)
{
    // The difference of two 64-bit values may need 65 bits, hence the wider type. Gaps below 16
    // divide to zero, so Smooth(16, 31) stays 16.
    __int128 d = static_cast<__int128>(b) - a;
    return static_cast<QelInt64>(a + d / 16);
}

} // namespace

QelMediaMinMaxTracker* QelMediaMinMaxTrackerConstruct(QelMediaMinMaxTracker* tracker,
                                                      QelInt64 period, QelAllocator* allocator)
{
    tracker->allocator = allocator;
    tracker->period = period;
    tracker->windowStart = kUnset;
    // INT64_MIN and kUnset are neutral for max and min, so the getters can combine both windows
    // before either is filled.
    tracker->currentMax = INT64_MIN;
    tracker->previousMax = INT64_MIN;
    tracker->currentMin = kUnset;
    tracker->previousMin = kUnset;
    tracker->average = kUnset;
    tracker->outlierCount = 0;
    tracker->outlierAverage = kUnset;
    return tracker;
}

QelMediaMinMaxTracker* QelMediaMinMaxTrackerConstructCopy(QelMediaMinMaxTracker* tracker,
                                                          const QelMediaMinMaxTracker* other)
{
    *tracker = *other;
    return tracker;
}

QelMediaMinMaxTracker* QelMediaMinMaxTrackerAssign(QelMediaMinMaxTracker* tracker,
                                                   const QelMediaMinMaxTracker* other)
{
    *tracker = *other;
    return tracker;
}

void QelMediaMinMaxTrackerDestruct(QelMediaMinMaxTracker*) {}

bool QelMediaMinMaxTrackerAddSample(QelMediaMinMaxTracker* t, QelInt64 time, QelInt64 value)
{
    if (t->windowStart == kUnset)
    {
        t->currentMax = t->currentMin = value;
        t->windowStart = time;
        return true;
    }
    // The first sample never enters the average; the second becomes it unsmoothed.
    t->average = t->average == kUnset ? value : Smooth(t->average, value);
    QelInt64 candidate = value;
    // The outlier test uses the average with this sample already folded in.
    if (static_cast<__int128>(value) > static_cast<__int128>(t->average) * 3)
    {
        t->outlierAverage = t->outlierAverage == kUnset ? value : Smooth(t->outlierAverage, value);
        ++t->outlierCount;
        // Up to the third outlier of a window the candidate is the present maximum, which leaves
        // the maximum unchanged.
        candidate = t->outlierCount > 3 ? t->outlierAverage : t->currentMax;
    }
    t->currentMax = std::max(t->currentMax, candidate);
    t->currentMin = std::min(t->currentMin, candidate);

    // The sample is already merged, so the one that crosses the period counts in the window it
    // closes. With period 10, elapsed 10 keeps the window, 11 to 20 roll it over, and 21 only
    // restarts it.
    const __int128 elapsed = static_cast<__int128>(time) - t->windowStart;
    if (elapsed > static_cast<__int128>(t->period) * 2)
    {
        // After a long silence the window restarts but the extremes stay.
        t->windowStart = time;
    }
    else if (elapsed > t->period)
    {
        t->previousMax = t->currentMax;
        t->previousMin = t->currentMin;
        t->currentMax = 0;
        t->currentMin = kUnset;
        t->outlierCount = 0;
        t->outlierAverage = kUnset;
        t->windowStart = time;
    }
    return true;
}

QelInt64 QelMediaMinMaxTrackerGetMin(const QelMediaMinMaxTracker* t)
{
    // An extreme is forgotten at the second roll-over after it was seen, when the previous window
    // is overwritten.
    return std::min(t->currentMin, t->previousMin);
}

QelInt64 QelMediaMinMaxTrackerGetMax(const QelMediaMinMaxTracker* t)
{
    return std::max(t->currentMax, t->previousMax);
}

QelInt64 QelMediaMinMaxTrackerGetJitter(const QelMediaMinMaxTracker* t)
{
    return t->average;
}
