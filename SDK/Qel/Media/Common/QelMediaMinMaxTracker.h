#pragma once
// Windowed minimum, maximum and smoothed average of a signed 64-bit
// measurement. Samples far above the average (outliers) are kept out of the
// maximum until they stop being rare within a window. A field holding
// INT64_MAX is unset.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

struct QelMediaMinMaxTracker
{
    QelAllocator* allocator;
    QelInt64 period;      // window length, in the unit of the sample times
    QelInt64 windowStart; // unset before the first sample
    QelInt64 currentMax;
    QelInt64 previousMax;
    QelInt64 currentMin;
    QelInt64 previousMin;
    QelInt64 average; // smoothed over all samples, unset until the second one
    QelInt64 outlierCount;
    QelInt64 outlierAverage;
};

QelMediaMinMaxTracker* QelMediaMinMaxTrackerConstruct(QelMediaMinMaxTracker* tracker,
                                                      QelInt64 period, QelAllocator* allocator);
QelMediaMinMaxTracker* QelMediaMinMaxTrackerConstructCopy(QelMediaMinMaxTracker* tracker,
                                                          const QelMediaMinMaxTracker* other);
QelMediaMinMaxTracker* QelMediaMinMaxTrackerAssign(QelMediaMinMaxTracker* tracker,
                                                   const QelMediaMinMaxTracker* other);
void QelMediaMinMaxTrackerDestruct(QelMediaMinMaxTracker* tracker);

bool QelMediaMinMaxTrackerAddSample(QelMediaMinMaxTracker* tracker, QelInt64 time, QelInt64 value);
QelInt64 QelMediaMinMaxTrackerGetMin(const QelMediaMinMaxTracker* tracker);
QelInt64 QelMediaMinMaxTrackerGetMax(const QelMediaMinMaxTracker* tracker);
// The smoothed average; INT64_MAX until the second sample.
QelInt64 QelMediaMinMaxTrackerGetJitter(const QelMediaMinMaxTracker* tracker);
