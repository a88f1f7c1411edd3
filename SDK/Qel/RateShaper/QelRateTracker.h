#pragma once
// QelRateTracker: the sum of amounts (bytes, bits, frames, milliseconds)
// added over a sliding window of fixed length, answered as a rate per second,
// a mean per sample, a largest sample and an instantaneous rate.
//
// The window is a ring of 50 sample buckets, each spanning a fiftieth of the
// window: memory is constant and old amounts leave the sum a bucket at a
// time, so the window is exact to within one bucket span (2 %). The ring is
// allocated on the first update, so a tracker embedded in a large object
// costs nothing until it is used.
//
// Threads: any thread may update or read a tracker; its recursive mutex
// serialises them. Construction, lazy construction, allocation and
// destruction of every tracker are serialised by one process-wide construct
// mutex (created by QelRateTrackerInit), always taken before a tracker's own.
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_RATE_TRACKER_NumSampleBuckets 50

struct QelRateTrackerSampleBucket
{
    QelUint64 firstTime;  // monotonic ns of the bucket's first sample
    QelUint64 lastTime;   // monotonic ns of its most recent sample
    QelUint64 sum;        // amounts added to the bucket
    QelUint64 max;        // largest single amount
    QelUint64 numSamples; // 0: the bucket is not in use
};

struct QelRateTracker
{
    QelRateTrackerSampleBucket* sampleBucket; // the ring; NULL until first used
    std::atomic<uint8_t> constructed;         // mutex and ring exist
    uint8_t destructing;                      // no lazy construction any more
    QelUint64 tailIdx;                        // newest bucket, receives amounts
    QelUint64 headIdx;                        // oldest bucket still counted
    QelUint64 sum;
    QelUint64 sampleCount;
    std::atomic<QelUint64> bucketCount; // buckets in use, 0..50 (read unlocked by the getters)
    QelMutex mutex;
    QelTime historyTime;
    QelAllocator* allocator;
};

// Module pair, called from the rate shaper's init table: the "QelRateTracker"
// category and the construct mutex.
bool QelRateTrackerInit();
void QelRateTrackerUninit();

// Allocates nothing.
QelRateTracker* QelRateTrackerConstruct(QelRateTracker* tracker, QelTime historyTime,
                                        QelAllocator* allocator);
// NULL when the other has a ring and the copy's cannot be built.
QelRateTracker* QelRateTrackerConstructCopy(QelRateTracker* tracker, const QelRateTracker* other);
void QelRateTrackerDestruct(QelRateTracker* tracker);

// Allocates the ring of a constructed tracker that has none (after
// QelRateTrackerDeallocate); false otherwise.
bool QelRateTrackerAllocate(QelRateTracker* tracker);
// Frees the ring and clears the totals; alreadyLocked: the caller holds the
// construct mutex and the tracker's mutex.
void QelRateTrackerDeallocate(QelRateTracker* tracker, bool alreadyLocked);
void QelRateTrackerReset(QelRateTracker* tracker);

QelTime QelRateTrackerGetHistoryTime(const QelRateTracker* tracker);
// The sum as stored: no expiry, no lock.
QelUint64 QelRateTrackerGetSum(const QelRateTracker* tracker);

void QelRateTrackerUpdateWithTime(QelRateTracker* tracker, QelUint64 amount, QelTime time);
void QelRateTrackerUpdate(QelRateTracker* tracker, QelUint64 amount);
QelUint64 QelRateTrackerUpdateAndGetRateWithTime(QelRateTracker* tracker, QelUint64 amount,
                                                 QelTime time);

// Amount per second over the whole window: sum * 10^9 / history time.
QelUint64 QelRateTrackerGetRateWithTime(QelRateTracker* tracker, QelTime time);
QelUint64 QelRateTrackerGetRate(QelRateTracker* tracker);
// Mean amount per sample.
QelUint64 QelRateTrackerGetAverage(QelRateTracker* tracker, QelTime time);
// Largest single amount of the completed buckets (the newest one is left out).
QelUint64 QelRateTrackerGetMax(QelRateTracker* tracker, QelTime time);
// Rate over the span actually covered by samples, at the current time;
// saturates at the largest 32-bit value.
uint32_t QelRateTrackerGetInstRate(QelRateTracker* tracker);
