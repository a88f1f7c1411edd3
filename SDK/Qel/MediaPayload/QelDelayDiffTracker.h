#pragma once
// Delay-difference tracker of the receive side of the bandwidth adjustment:
// over a sliding window of about one second it measures how much longer the
// packets took to arrive than they took to be sent (the delay difference)
// and how long the window spans on arrival (the arrival difference).
//
// A single long stall followed by a burst (head-of-line blocking, HOLB) is
// not congestion: while one is suspected the averages stand still, and when
// the packets come back at the send pace the burst is removed from the
// window again. Plain object, no lock: its owner serialises the calls.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelDeque.h"

struct QelDelayDiffTrackerPacket
{
    QelTime time; // arrival
    uint32_t ts;  // send timestamp, microseconds
};

QelDelayDiffTrackerPacket*
QelDelayDiffTrackerPacketConstructCopy(QelDelayDiffTrackerPacket* packet,
                                       const QelDelayDiffTrackerPacket* other);
void QelDelayDiffTrackerPacketDestruct(QelDelayDiffTrackerPacket* packet);

QEL_DEQUE_DECLARE(QelDelayDiffTrackerPacket)

// Process-wide HOLB thresholds (ns), copied into each tracker at
// construction and reset.
extern int32_t QelDelayDiffTrackerHolbDefaultTriggerThreshold;
extern int32_t QelDelayDiffTrackerHolbDefaultRecoveryThreshold;

struct QelDelayDiffTracker
{
    uint32_t window;     // ns; packets older than this relative to the newest leave
    uint32_t minSpacing; // ns between queued packets
    int64_t averageDelayDifference;
    bool useFilteredAverage;
    int64_t filteredDelayDifference;
    int64_t filterMax;
    int64_t filterMin;
    int64_t aboveThresholdSince; // arrival time, 0 = not above
    int64_t aboveThresholdHold;
    int64_t congestionThreshold;
    int64_t increaseThreshold;
    int64_t decreaseThreshold;
    uint32_t sampleCount;
    QelDeque_QelDelayDiffTrackerPacket packets;
    QelDelayDiffTrackerPacket oldest;
    QelDelayDiffTrackerPacket lastQueued;
    int64_t averageArrivalDifference;
    QelDelayDiffTrackerPacket last; // ts 0: no packet seen yet
    uint32_t discardedCount;        // non-zero while HOLB is active
    uint32_t consecutiveDelayAfterBlocking;
    uint32_t consecutiveRecovery;
    QelDelayDiffTrackerPacket holbStart;
    int64_t holbTriggerThreshold;
    int64_t holbRecoveryThreshold;
    int64_t holbCatchUpThreshold;
    int64_t holbMaxDelayedAgain;
    QelAllocator* allocator;
};

// NULL when the window's queue cannot be reserved.
QelDelayDiffTracker* QelDelayDiffTrackerConstruct(QelDelayDiffTracker* tracker,
                                                  QelAllocator* allocator);
void QelDelayDiffTrackerDestruct(QelDelayDiffTracker* tracker);
// Every value back to its initial one except the threshold set and the
// window (queue, oldest and last queued packet).
void QelDelayDiffTrackerReset(QelDelayDiffTracker* tracker);
// 0: 20, 10, 10 ms; 2: 80, 40, 80 ms; others: 50, 25, 50 ms (congestion,
// increase, decrease).
void QelDelayDiffTrackerSetDelayDifferenceThresh(QelDelayDiffTracker* tracker, int32_t set);
void QelDelayDiffTrackerSetHolbThreshold(int32_t trigger, int32_t recovery);
// Feeds one packet; true when the window is long enough (a sample was taken
// or HOLB is active). receiveInfo may be NULL.
bool QelDelayDiffTrackerCalculateDelayDiff(QelDelayDiffTracker* tracker, uint32_t ts,
                                           const char* name, QelTime arrival,
                                           const QelTransportPacketInfo* receiveInfo);
int64_t QelDelayDiffTrackerGetAverageDelayDifference(const QelDelayDiffTracker* tracker);
int64_t QelDelayDiffTrackerGetAverageArrivalDifference(const QelDelayDiffTracker* tracker);

// The three thresholds of a set (ns), shared with the bandwidth algorithm.
void QelAbaThresholdSet_(int32_t set, int64_t* congestion, int64_t* increase, int64_t* decrease);
