/*
 * Amounts enter through Add, which builds the mutex and ring on demand, picks the newest bucket or
 * moves to the next, and raises the bucket's and the tracker's totals together. The rate, average,
 * maximum and instantaneous getters lock the tracker, let Expire drop buckets at the head, and
 * then compute from what is left, so sum and sampleCount must match the live buckets.
 * QelRateTrackerInit has to succeed before a tracker is constructed, since construction locks
 * g_constructMutex. After Deallocate a tracker stays constructed but refuses updates until
 * Allocate gives it a ring; after Destruct, lazy construction is refused.
 */
#include "QelRateTracker.h"

#include <cstring>

#include "QelRateShaperInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"

QelLogCategory g_qelRateTrackerCategory = QEL_LOG_CATEGORY_INVALID;

namespace
{

constexpr QelUint64 kBuckets = QEL_RATE_TRACKER_NumSampleBuckets;
constexpr QelSizeT kRingBytes = sizeof(QelRateTrackerSampleBucket) * kBuckets;

QelMutex g_constructMutex;
bool g_constructMutexReady = false;

// Integer division: a window of 1 s gives 20 ms, and a window under 50 ns gives 0, where a later
// timestamp than the bucket's first opens a new bucket.
QelTime BucketSpan(const QelRateTracker* x)
{
    return x->historyTime / static_cast<QelTime>(kBuckets);
}

// Leaves the ring's contents alone, so it suits a ring that was just zeroed or is gone. On a used
// ring the old numSamples would keep Add from counting the bucket as newly in use; ClearAll is for
// that case.
void ClearTotals(QelRateTracker* x)
{
    x->tailIdx = 0;
    x->headIdx = 0;
    x->sum = 0;
    x->sampleCount = 0;
    x->bucketCount.store(0, std::memory_order_relaxed);
}

void ClearAll(QelRateTracker* x)
{
    ClearTotals(x);
    std::memset(x->sampleBucket, 0, kRingBytes);
}

// The zeroing matters: numSamples == 0 is how Add recognises an unused bucket.
QelRateTrackerSampleBucket* AllocateRing(QelRateTracker* x)
{
    void* ring = QelAllocatorAllocate(x->allocator, kRingBytes);
    if (ring != NULL)
        std::memset(ring, 0, kRingBytes);
    return static_cast<QelRateTrackerSampleBucket*>(ring);
}

// The internal part (mutex and ring), under the construct mutex.
bool ConstructInternal(QelRateTracker* x)
{
    if (x->constructed.load(std::memory_order_relaxed))
    {
        QEL_LOG_WARNING(g_qelRateTrackerCategory, "Double construction for Rate Tracker");
        return false;
    }
    if (x->destructing)
    {
        QEL_LOG_WARNING(
            g_qelRateTrackerCategory,
            "Rate Tracker internal construction failed: the object is being destructed");
        return false;
    }
    // The mutex comes first and is undone if the ring fails, so constructed stays 0 and the next
    // update tries again from the start.
    if (QelMutexConstruct(&x->mutex) == NULL)
        return false;
    x->sampleBucket = AllocateRing(x);
    if (x->sampleBucket == NULL)
    {
        QelMutexDestruct(&x->mutex);
        return false;
    }
    ClearTotals(x);
    // Published last, with release order: a thread that reads 1 with acquire also sees the
    // finished mutex, ring and totals.
    x->constructed.store(1, std::memory_order_release);
    return true;
}

// Drops the buckets whose first sample is older than the window at time t.
void Expire(QelRateTracker* x, QelTime t)
{
    if (x->bucketCount.load(std::memory_order_relaxed) == 0)
        return;
    QEL_CONTAINER_ASSERT_("x->sampleBucket != NULL", x->sampleBucket != NULL);
    const QelTime newestLast = static_cast<QelTime>(x->sampleBucket[x->tailIdx].lastTime);
    // A reading time behind the newest sample is lifted to that sample, so a late caller does not
    // get negative ages.
    const QelTime now = t > newestLast ? t : newestLast;
    // Even the newest sample has left the window, so the whole ring is cleared without walking it.
    if (now - newestLast > x->historyTime)
    {
        ClearAll(x);
        return;
    }
    // Walks from the oldest bucket and stops at the first one still inside. Age counts from a
    // bucket's first sample, so with a 1 s window a bucket holding samples at 0 and 20 ms goes at
    // 1010 ms, although its last sample is 990 ms old.
    for (;;)
    {
        QelRateTrackerSampleBucket* b = &x->sampleBucket[x->headIdx];
        QelTime age = now - static_cast<QelTime>(b->firstTime);
        if (age < 0)
            age = 0;
        if (age <= x->historyTime)
            break;
        x->sum -= b->sum;
        x->sampleCount -= b->numSamples;
        const QelUint64 left = x->bucketCount.load(std::memory_order_relaxed) - 1;
        x->bucketCount.store(left, std::memory_order_relaxed);
        std::memset(b, 0, sizeof *b);
        // The head stays on the emptied bucket, which is also the tail, so the next sample lands
        // where both indices point.
        if (left == 0)
            break;
        x->headIdx = (x->headIdx + 1) % kBuckets;
    }
    QEL_CONTAINER_ASSERT_("x->sampleCount == 0",
                          x->bucketCount.load(std::memory_order_relaxed) != 0 ||
                              x->sampleCount == 0);
}

QelUint64 RateOf(const QelRateTracker* x)
{
    // The history time is the divisor, so a window of zero or less must answer 0 here. Otherwise
    // 1000 units in a 500 ms window give 2000 per second.
    if (x->sum == 0 || x->historyTime <= 0)
        return 0;
    return QelScaleToSecond_(x->sum, static_cast<QelUint64>(x->historyTime));
}

// Getters return 0 at once, without the lock, on a tracker that has nothing.
bool HasSamples(const QelRateTracker* x)
{
    // The count is an unlocked hint. Callers must cope with a ring that was emptied or freed
    // before they got the mutex; Expire returns on a count of 0 before it touches sampleBucket.
    return x->constructed.load(std::memory_order_acquire) &&
           x->bucketCount.load(std::memory_order_relaxed) != 0;
}

QelUint64 Add(QelRateTracker* x, QelUint64 amount, QelTime time, bool wantRate)
{
    QEL_CONTAINER_ASSERT_("x", x != NULL);
    if (!x->constructed.load(std::memory_order_acquire))
    {
        // This lock ends with the block, before the tracker's mutex is taken. Hence constructed is
        // tested again below: a destruct may have run in between.
        QelMutexLocker lock(&g_constructMutex);
        // Another thread may have built it while this one waited.
        if (!x->constructed.load(std::memory_order_relaxed) && !ConstructInternal(x))
            return 0;
    }
    QelMutexLocker lock(&x->mutex);
    if (!x->constructed.load(std::memory_order_relaxed))
        return 0;
    // The ring is gone after QelRateTrackerDeallocate. It is not rebuilt here; the amount is
    // dropped until QelRateTrackerAllocate is called.
    if (x->sampleBucket == NULL)
    {
        QEL_LOG_WARNING(g_qelRateTrackerCategory,
                        "Failed to update Rate Tracker: buffer is not allocated");
        return 0;
    }
    const QelTime span = BucketSpan(x);
    QelRateTrackerSampleBucket* bucket = &x->sampleBucket[x->tailIdx];
    QEL_CONTAINER_ASSERT_("bucket != NULL", bucket != NULL);
    const QelTime back = static_cast<QelTime>(bucket->lastTime) - time;
    // A backward step is only reported, and the sample is still counted in the newest bucket. A
    // step of 25,400,000 ns prints as 25.400 ms.
    if (bucket->numSamples != 0 && back > span)
    {
        QEL_LOG_INFO(g_qelRateTrackerCategory, "Time has gone backwards by %d.%03d ms",
                     static_cast<int>(back / 1000000), static_cast<int>((back / 1000) % 1000));
    }
    if (x->bucketCount.load(std::memory_order_relaxed) != 0)
    {
        QelTime sinceFirst = time - static_cast<QelTime>(bucket->firstTime);
        if (sinceFirst < 0)
            sinceFirst = 0;
        // With a 20 ms span, a sample exactly 20 ms after the bucket's first one still joins it; a
        // later one opens the next bucket.
        if (sinceFirst > span)
        {
            // The tail moves by one slot however long the gap was, since buckets carry their own
            // times. A pause of 500 ms uses up no slots.
            x->tailIdx = (x->tailIdx + 1) % kBuckets;
            // The ring is full, so the oldest bucket gives up its slot even if it is still inside
            // the window. Its amounts leave the totals first, then the head moves on.
            if (x->tailIdx == x->headIdx)
            {
                QEL_CONTAINER_ASSERT_("x->bucketCount == QEL_RATE_TRACKER_NumSampleBuckets",
                                      x->bucketCount.load(std::memory_order_relaxed) == kBuckets);
                // Down to 49 for now; the first-sample branch below brings it back to 50.
                x->bucketCount.store(kBuckets - 1, std::memory_order_relaxed);
                QelRateTrackerSampleBucket* oldest = &x->sampleBucket[x->headIdx];
                x->sum -= oldest->sum;
                x->sampleCount -= oldest->numSamples;
                x->headIdx = (x->headIdx + 1) % kBuckets;
                // This slot is the new tail. Zeroing it makes the code below treat it as unused
                // and set firstTime.
                std::memset(oldest, 0, sizeof *oldest);
            }
            bucket = &x->sampleBucket[x->tailIdx];
        }
    }
    bucket->lastTime = static_cast<QelUint64>(time);
    if (bucket->numSamples == 0)
    {
        bucket->firstTime = static_cast<QelUint64>(time);
        x->bucketCount.fetch_add(1, std::memory_order_relaxed);
    }
    ++bucket->numSamples;
    bucket->sum += amount;
    if (amount > bucket->max)
        bucket->max = amount;
    ++x->sampleCount;
    x->sum += amount;
    // Plain updates skip expiry, so old buckets can stay in the sum until a getter runs or the
    // ring wraps.
    if (!wantRate)
        return 0;
    Expire(x, time);
    return RateOf(x);
}

} // namespace

bool QelRateTrackerInit()
{
    if (g_qelRateTrackerCategory == QEL_LOG_CATEGORY_INVALID)
        g_qelRateTrackerCategory =
            QelLogRegisterCategory("QelRateTracker", "Rate tracker and calculator");
    if (g_qelRateTrackerCategory == QEL_LOG_CATEGORY_INVALID)
        return false;
    // On failure the category is made invalid again, so a repeated init goes through registration
    // once more.
    if (QelMutexConstruct(&g_constructMutex) == NULL)
    {
        g_qelRateTrackerCategory = QEL_LOG_CATEGORY_INVALID;
        return false;
    }
    g_constructMutexReady = true;
    return true;
}

void QelRateTrackerUninit()
{
    // The flag makes this harmless after a failed init or a second uninit.
    if (g_constructMutexReady)
        QelMutexDestruct(&g_constructMutex);
    g_constructMutexReady = false;
    g_qelRateTrackerCategory = QEL_LOG_CATEGORY_INVALID;
}

QelRateTracker* QelRateTrackerConstruct(QelRateTracker* x, QelTime historyTime,
                                        QelAllocator* allocator)
{
    QelMutexLocker lock(&g_constructMutex);
    // The old pointer is overwritten, not freed: a tracker that still owns a ring must go through
    // QelRateTrackerDestruct first.
    x->sampleBucket = NULL;
    x->constructed.store(0, std::memory_order_relaxed);
    x->destructing = 0;
    ClearTotals(x);
    x->historyTime = historyTime;
    x->allocator = allocator;
    return x;
}

QelRateTracker* QelRateTrackerConstructCopy(QelRateTracker* x, const QelRateTracker* other)
{
    // This call locks and releases the construct mutex itself, before it is taken again below for
    // the copying.
    QelRateTrackerConstruct(x, other->historyTime, other->allocator);
    if (!other->constructed.load(std::memory_order_acquire))
        return x;
    QelMutexLocker lock(&g_constructMutex);
    QelRateTracker* source = const_cast<QelRateTracker*>(other);
    QelMutexLocker sourceLock(&source->mutex);
    // The source was deallocated. The copy stays unbuilt, and its own first update will create its
    // mutex and ring.
    if (source->sampleBucket == NULL)
        return x;
    if (!ConstructInternal(x))
        return NULL;
    // The ring is copied whole, so the source's indices are valid in the copy without adjustment.
    std::memcpy(x->sampleBucket, source->sampleBucket, kRingBytes);
    x->tailIdx = source->tailIdx;
    x->headIdx = source->headIdx;
    x->sum = source->sum;
    x->sampleCount = source->sampleCount;
    x->bucketCount.store(source->bucketCount.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
    return x;
}

void QelRateTrackerDestruct(QelRateTracker* x)
{
    QelMutexLocker lock(&g_constructMutex);
    // Set under the construct mutex before anything else, so an update arriving later fails in
    // ConstructInternal instead of reviving the tracker.
    x->destructing = 1;
    if (!x->constructed.load(std::memory_order_relaxed))
        return;
    QelMutexLock(&x->mutex);
    if (x->sampleBucket != NULL)
        QelAllocatorDeallocate(x->allocator, x->sampleBucket, kRingBytes);
    x->sampleBucket = NULL;
    ClearTotals(x);
    x->constructed.store(0, std::memory_order_release);
    QelMutexUnlock(&x->mutex);
    QelMutexDestruct(&x->mutex);
}

// A tracker that was not updated yet also gets false; its ring comes with the first update.
bool QelRateTrackerAllocate(QelRateTracker* x)
{
    QelMutexLocker lock(&g_constructMutex);
    if (!x->constructed.load(std::memory_order_relaxed))
        return false;
    QelMutexLocker trackerLock(&x->mutex);
    if (x->sampleBucket != NULL)
    {
        QEL_LOG_WARNING(g_qelRateTrackerCategory, "Double memory allocation attempt");
        return false;
    }
    x->sampleBucket = AllocateRing(x);
    if (x->sampleBucket == NULL)
        return false;
    ClearTotals(x);
    return true;
}

void QelRateTrackerDeallocate(QelRateTracker* x, bool alreadyLocked)
{
    if (!alreadyLocked)
        QelMutexLock(&g_constructMutex);
    // constructed is left at 1 and the mutex survives, which is what lets QelRateTrackerAllocate
    // accept the tracker later.
    if (x->constructed.load(std::memory_order_relaxed))
    {
        if (!alreadyLocked)
            QelMutexLock(&x->mutex);
        if (x->sampleBucket != NULL)
            QelAllocatorDeallocate(x->allocator, x->sampleBucket, kRingBytes);
        x->sampleBucket = NULL;
        ClearTotals(x);
        if (!alreadyLocked)
            QelMutexUnlock(&x->mutex);
    }
    if (!alreadyLocked)
        QelMutexUnlock(&g_constructMutex);
}

// Keeps the ring and the window length. The count is tested again under the lock because the ring
// may have been freed since the first look.
void QelRateTrackerReset(QelRateTracker* x)
{
    if (!HasSamples(x))
        return;
    QelMutexLocker lock(&x->mutex);
    if (x->sampleBucket != NULL && x->bucketCount.load(std::memory_order_relaxed) != 0)
        ClearAll(x);
}

QelTime QelRateTrackerGetHistoryTime(const QelRateTracker* x)
{
    return x->historyTime;
}

QelUint64 QelRateTrackerGetSum(const QelRateTracker* x)
{
    return x->sum;
}

void QelRateTrackerUpdateWithTime(QelRateTracker* x, QelUint64 amount, QelTime time)
{
    Add(x, amount, time, false);
}

void QelRateTrackerUpdate(QelRateTracker* x, QelUint64 amount)
{
    Add(x, amount, QelTimeGetCurrentMonotonicTime(), false);
}

QelUint64 QelRateTrackerUpdateAndGetRateWithTime(QelRateTracker* x, QelUint64 amount, QelTime time)
{
    return Add(x, amount, time, true);
}

QelUint64 QelRateTrackerGetRateWithTime(QelRateTracker* x, QelTime time)
{
    if (!HasSamples(x))
        return 0;
    QelMutexLocker lock(&x->mutex);
    Expire(x, time);
    return RateOf(x);
}

QelUint64 QelRateTrackerGetRate(QelRateTracker* x)
{
    return QelRateTrackerGetRateWithTime(x, QelTimeGetCurrentMonotonicTime());
}

QelUint64 QelRateTrackerGetAverage(QelRateTracker* x, QelTime time)
{
    if (!HasSamples(x))
        return 0;
    QelMutexLocker lock(&x->mutex);
    Expire(x, time);
    // Whole-number division: a sum of 10 over 3 samples gives 3. The test covers Expire having
    // removed the last bucket.
    return x->sampleCount == 0 ? 0 : x->sum / x->sampleCount;
}

QelUint64 QelRateTrackerGetMax(QelRateTracker* x, QelTime time)
{
    if (!HasSamples(x))
        return 0;
    QelMutexLocker lock(&x->mutex);
    Expire(x, time);
    QelUint64 largest = 0;
    if (x->bucketCount.load(std::memory_order_relaxed) == 0)
        return 0;
    // Wraps with the ring: head 48 and tail 1 visit 48, 49 and 0. A single live bucket has head
    // equal to tail, so the result is 0.
    for (QelUint64 i = x->headIdx; i != x->tailIdx; i = (i + 1) % kBuckets)
    {
        if (x->sampleBucket[i].max > largest)
            largest = x->sampleBucket[i].max;
    }
    return largest;
}

uint32_t QelRateTrackerGetInstRate(QelRateTracker* x)
{
    if (!HasSamples(x))
        return 0;
    QelMutexLocker lock(&x->mutex);
    Expire(x, QelTimeGetCurrentMonotonicTime());
    if (x->bucketCount.load(std::memory_order_relaxed) == 0 || x->sum == 0)
        return 0;
    // GetCollectionTime_: the span from the oldest sample to the newest.
    QEL_CONTAINER_ASSERT_("(x->sampleBucket[x->tailIdx].numSamples > 0) && "
                          "(x->sampleBucket[x->headIdx].numSamples > 0)",
                          x->sampleBucket[x->tailIdx].numSamples > 0 &&
                              x->sampleBucket[x->headIdx].numSamples > 0);
    // Dividing by the covered span reacts faster than the window: 1000 units within 100 ms give
    // 10000 per second, where GetRate on a 1 s window gives 1000.
    const QelTime span = static_cast<QelTime>(x->sampleBucket[x->tailIdx].lastTime) -
                         static_cast<QelTime>(x->sampleBucket[x->headIdx].firstTime);
    // A lone sample covers no time, and a clock that stepped back can make the span negative; both
    // answer 0.
    if (span <= 0)
        return 0;
    const QelUint64 rate = QelScaleToSecond_(x->sum, static_cast<QelUint64>(span));
    return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}
