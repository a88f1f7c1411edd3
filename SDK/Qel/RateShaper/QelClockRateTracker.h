#pragma once
// QelClockRateTracker: how fast a sender's RTP clock really runs, from the
// last few (RTP timestamp, local monotonic time) pairs of a stream: a new
// pair is compared with each stored one and the rates are averaged.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelDeque.h"

struct QelClockRateTrackerSample
{
    QelTime time; // monotonic ns
    uint32_t rtpTimestamp;
};

QelClockRateTrackerSample*
QelClockRateTrackerSampleConstructCopy(QelClockRateTrackerSample* sample,
                                       const QelClockRateTrackerSample* other);
void QelClockRateTrackerSampleDestruct(QelClockRateTrackerSample* sample);

QEL_DEQUE_DECLARE(QelClockRateTrackerSample)

struct QelClockRateTracker
{
    QelDeque_QelClockRateTrackerSample samples; // oldest first
    QelAllocator* allocator;
    QelSizeT historyWindowSize; // the most samples kept
};

QelClockRateTracker* QelClockRateTrackerConstruct(QelClockRateTracker* ct,
                                                  QelSizeT historyWindowSize,
                                                  QelAllocator* allocator);
void QelClockRateTrackerDestruct(QelClockRateTracker* ct);
// Stores a sample, dropping the oldest when the window is full. A sample that
// cannot be stored (no memory, or a window of 0) is dropped silently.
void QelClockRateTrackerUpdate(QelClockRateTracker* ct, uint32_t rtpTimestamp, QelTime time);
// Timestamp units per second; 0 when no stored sample can be compared.
QelUint64 QelClockRateTrackerGetRate(QelClockRateTracker* ct, uint32_t rtpTimestamp, QelTime time);
// Empties the window, keeping its storage.
void QelClockRateTrackerReset(QelClockRateTracker* ct);
