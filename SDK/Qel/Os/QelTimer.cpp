/*
 * Runs timer callbacks at monotonic times. A manager is split into partitions, each with its own
 * lock, condition and heap of timer blocks ordered by expiry, and a timer stays on the partition
 * it was given at construction. Starting or resetting a timer goes through Schedule, which puts a
 * block into the heap and, where needed, tells the driving thread of an earlier expiry. That
 * thread calls QelTimerManagerExecute, which runs the due callbacks with the lock released and
 * returns the next expiry. Stop and Destruct on other threads wait on the condition until a
 * running callback has returned. Timers must be destructed before their manager.
 */
#include "QelTimer.h"

#include <cstring>

#include "QelAssert.h"
#include "SDK/Qel/Utils/QelHeapT.h"
#include "QelLog.h"

namespace
{

QelLogCategory g_timerCategory = QEL_LOG_CATEGORY_INVALID;

// A callback running longer than this is reported as a WARNING.
constexpr QelTime kSlowCallback = 50000000;

inline long long Secs(QelTime t)
{
    return static_cast<long long>(t / 1000000000);
}
inline long Nanos(QelTime t)
{
    return static_cast<long>(t % 1000000000);
}
inline void* FnPtr(QelTimerCallback f)
{
    return reinterpret_cast<void*>(f);
}

// ---------------------------------------------------------------- heap

typedef QelHeap_QelTimerBlockPtr QelTimerBlockHeap;

inline QelSizeT HeapSize(const QelTimerBlockHeap* h)
{
    return QelHeap_QelTimerBlockPtrSize(h);
}
inline QelTimerBlockPtr HeapFront(const QelTimerBlockHeap* h)
{
    // The heap must not be empty; callers test HeapSize first.
    return *h->begin;
}

// False when the heap cannot grow; the heap is then unchanged.
bool HeapPush(QelTimerBlockHeap* h, QelTimerBlockPtr value)
{
    // Success is read from the size: a push that could not grow the heap leaves it the same.
    const QelSizeT before = HeapSize(h);
    QelHeap_QelTimerBlockPtrPush(h, &value);
    return HeapSize(h) != before;
}

inline void HeapRemoveAt(QelTimerBlockHeap* h, QelSizeT k)
{
    QelHeap_QelTimerBlockPtrRemoveAt(h, k);
}

// ---------------------------------------------------------------- partitions

inline void Lock(QelTimerManagerThread* tmt)
{
    QelMutexLock(&tmt->mutex);
}
inline void Unlock(QelTimerManagerThread* tmt)
{
    QelMutexUnlock(&tmt->mutex);
}
inline void Wait(QelTimerManagerThread* tmt)
{
    // Gives up the partition lock while waiting, so anything read from a timer before the call may
    // have changed after it. Callers therefore wait in a loop that reads the fields again.
    QelConditionWait_(&tmt->condition);
}

// True on the thread inside Execute for this partition (a callback of it).
inline bool OnExecutingThread(const QelTimerManagerThread* tmt)
{
    // Call with the partition lock held. executingThread keeps its old value after Execute ends,
    // so it means something only while executing is true.
    return tmt->executing && pthread_equal(tmt->executingThread, pthread_self());
}

// The driving thread always knows of a time no later than the earliest
// expiry. Only partitions with a first-expiry callback promise this: a
// partition driven by hand has nobody to tell.
void CheckInvariant(const QelTimerManagerThread* tmt)
{
    // lastExpiry is what Execute last returned, lastNotify what was last announced since then. If
    // Execute returned 100 and a timer for 80 is added, 80 is announced and the rule holds through
    // lastNotify. Removing that timer only moves the first expiry later, which costs at most an
    // early wake. During Execute the next expiry is not yet known, so the check is skipped.
    if (tmt->firstExpiryCallback == NULL || tmt->executing || HeapSize(&tmt->timerBlockHeap) == 0)
        return;
    const QelTime first = HeapFront(&tmt->timerBlockHeap)->absoluteExpiryTime;
    QEL_ASSERT(tmt->lastExpiry <= first || tmt->lastNotify <= first);
}

void CheckHeapPosition(const QelTimerManagerThread* tmt, const QelTimerBlock* block)
{
    // Stop and Schedule remove a block by its heapIndex, so a stale index would take another
    // timer's block out of the heap.
    QEL_ASSERT(block->heapIndex < HeapSize(&tmt->timerBlockHeap) &&
               tmt->timerBlockHeap.begin[block->heapIndex] == block);
}

// Freed blocks are kept per partition for reuse (linked through their debug
// word), up to a bound: a busy partition then starts timers without going to
// the allocator. The cache goes back to the allocator with the manager.
constexpr QelSizeT kMaxCachedBlocks = 1024;

// Call with the partition lock held, which guards the free list. The contents are not initialised:
// a cached block still has old values and a link in its debug word, so Schedule fills in each
// field itself.
QelTimerBlock* AllocateBlock(QelTimerManagerThread* tmt)
{
    QelTimerBlock* block = tmt->freeBlocks;
    if (block != NULL)
    {
        tmt->freeBlocks = static_cast<QelTimerBlock*>(block->debug);
        --tmt->freeBlockCount;
        return block;
    }
    return static_cast<QelTimerBlock*>(
        QelAllocatorAllocate(tmt->owner->allocator, sizeof(QelTimerBlock)));
}

void FreeBlock(QelTimerManagerThread* tmt, QelTimerBlock* block)
{
    // With 1024 blocks cached, the next freed one goes straight back to the allocator.
    if (tmt->freeBlockCount < kMaxCachedBlocks)
    {
        block->timer = NULL;
        block->debug = tmt->freeBlocks;
        tmt->freeBlocks = block;
        ++tmt->freeBlockCount;
        return;
    }
    QelAllocatorDeallocate(tmt->owner->allocator, block, sizeof(QelTimerBlock));
}

void CallFirstExpiry(QelTimerManagerThread* tmt, QelTime time)
{
    // Recorded before the call so that CheckInvariant counts the time as known. The callback runs
    // with the partition lock held, and that lock is not recursive: it must not start, stop or
    // execute timers of this partition, only pass the time on.
    tmt->lastNotify = time;
    tmt->firstExpiryCallback(tmt->owner, tmt->firstExpiryData, time);
    QEL_ASSERT(tmt->lastNotify == time);
}

QelTime AbsoluteTime(QelTime time, bool absolute)
{
    if (absolute)
        return time;
    // A negative relative time gives an expiry in the past, which is due at the next Execute. The
    // test below is written as a subtraction because now + time could itself overflow.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    // Saturate: a huge relative time means "practically never".
    if (time > 0 && now > QEL_TIME_NEVER - time)
        return QEL_TIME_NEVER;
    return now + time;
}

// Common path of Start and Reset; a NULL callback keeps the present one. A pending block is moved
// to its new time, otherwise a new block is made. On false the timer keeps the schedule it had.
bool Schedule(QelTimer* timer, QelTime time, bool absolute, QelTimerCallback callback)
{
    QEL_ASSERT((timer) && (timer->tmt != NULL));
    QelTimerManagerThread* tmt = timer->tmt;
    Lock(tmt);
    // The status is read under the lock: Execute changes it.
    QEL_ASSERT((timer) && (timer->tmt != NULL) && (timer->status));
    CheckInvariant(tmt);
    if (timer->timerBlock == NULL)
        QEL_ASSERT((timer->status == QEL_TIMER_CONSTRUCTED) ||
                   (timer->status == QEL_TIMER_STOPPED));
    // stopCount is above 0 while a Stop waits for the callback. Refusing here keeps that callback
    // from starting its timer again behind the Stop. A time of 0 is refused for relative and
    // absolute times alike.
    if (timer->stopCount != 0 || time == 0)
    {
        Unlock(tmt);
        return false;
    }

    QelTimerBlock* block = timer->timerBlock;
    if (block != NULL)
    {
        QEL_LOG_DEBUG(g_timerCategory, "Reset Lock: %p", static_cast<void*>(block));
        if (block->state == QEL_TIMER_BLOCK_EXECUTING)
        {
            // A second reschedule within the same callback does not come here: timerBlock is then
            // already the new pending block, which is simply moved.
            if (OnExecutingThread(tmt))
            {
                // Rescheduled from inside its own callback: the executing
                // block stays with Execute, the new schedule gets a new block.
                block = NULL;
            }
            else
            {
                QEL_LOG_DEBUG(g_timerCategory, "Reset Wait: %p", static_cast<void*>(block));
                // The field is read again on each round, because Execute clears it or the callback
                // replaces it while the lock is given up.
                while (timer->timerBlock != NULL &&
                       timer->timerBlock->state == QEL_TIMER_BLOCK_EXECUTING)
                    Wait(tmt);
                // No block: the callback ended without rescheduling. Else the
                // block the callback made when it rescheduled itself.
                block = timer->timerBlock;
            }
        }
    }

    // Kept for undoing a failed push. When a callback reschedules its own timer, this is the
    // executing block, and Execute must find it attached again.
    QelTimerBlock* const previousBlock = timer->timerBlock;
    const int previousStatus = timer->status;
    bool isNew = false;
    if (block != NULL)
    {
        CheckHeapPosition(tmt, block);
        // The block leaves the heap before its expiry changes, since the heap is ordered by that
        // value. heapIndex is then set to the end position, where a push begins;
        // QelTimerBlockPtrSwap keeps it right as the block moves up.
        HeapRemoveAt(&tmt->timerBlockHeap, block->heapIndex);
        block->absoluteExpiryTime = AbsoluteTime(time, absolute);
        block->heapIndex = HeapSize(&tmt->timerBlockHeap);
    }
    else
    {
        block = AllocateBlock(tmt);
        if (block == NULL)
        {
            Unlock(tmt);
            return false;
        }
        isNew = true;
        block->heapIndex = HeapSize(&tmt->timerBlockHeap);
        block->absoluteExpiryTime = AbsoluteTime(time, absolute);
        block->state = QEL_TIMER_BLOCK_PENDING;
        block->timer = timer;
        timer->timerBlock = block;
        QEL_LOG_DEBUG(g_timerCategory, "Added timer block, expiry time=%lld.%09ld",
                      Secs(block->absoluteExpiryTime), Nanos(block->absoluteExpiryTime));
    }

    block->debug = NULL;
    if (!HeapPush(&tmt->timerBlockHeap, block))
    {
        // Only a new block can meet a full heap (a reused one left a slot):
        // the timer is left as it was.
        QEL_ASSERT(isNew);
        timer->timerBlock = previousBlock;
        timer->status = previousStatus;
        FreeBlock(tmt, block);
        Unlock(tmt);
        return false;
    }
    if (callback != NULL)
        timer->callback = callback;
    timer->status = QEL_TIMER_STARTED;
    QEL_LOG_DEBUG(g_timerCategory, "Reset Lock pushed: %p", static_cast<void*>(block));

    // Inside Execute the driving thread computes its next expiry itself.
    if (tmt->firstExpiryCallback != NULL && !OnExecutingThread(tmt))
    {
        // The new block is the earliest, so the driving thread may be sleeping too long. If
        // Execute returned 100, a timer for 80 is announced, while one for 150 lands behind the
        // front and is not.
        if (block->heapIndex == 0)
        {
            CallFirstExpiry(tmt, block->absoluteExpiryTime);
        }
        else if (tmt->lastExpiry == QEL_TIME_NEVER)
        {
            const QelTime first = HeapFront(&tmt->timerBlockHeap)->absoluteExpiryTime;
            QEL_LOG_DEBUG(g_timerCategory,
                          "Sending extra timer wakeup because last sleep for timer thread %zu was "
                          "infinite.  Inserting heap index %zu, with time %lld.%09ld; first expiry "
                          "is %lld.%09ld",
                          tmt->index, block->heapIndex, Secs(block->absoluteExpiryTime),
                          Nanos(block->absoluteExpiryTime), Secs(first), Nanos(first));
            CallFirstExpiry(tmt, first);
        }
    }

    QEL_LOG_DEBUG(g_timerCategory, "Reset Unlock: %p", static_cast<void*>(block));
    QEL_ASSERT(timer->timerBlock != NULL);
    Unlock(tmt);
    return true;
}

} // namespace

QEL_HEAP_DEFINE(QelTimerBlockPtr)

// ---------------------------------------------------------------- heap elements

QelTimerBlockPtr* QelTimerBlockPtrConstructCopy(QelTimerBlockPtr* p, const QelTimerBlockPtr* other)
{
    *p = *other;
    return p;
}

QelTimerBlockPtr* QelTimerBlockPtrAssign(QelTimerBlockPtr* p, const QelTimerBlockPtr* other)
{
    *p = *other;
    return p;
}

void QelTimerBlockPtrDestruct(QelTimerBlockPtr*) {}

bool QelTimerBlockPtrEqual(const QelTimerBlockPtr* a, const QelTimerBlockPtr* b)
{
    return *a == *b;
}

bool QelTimerBlockPtrLess(const QelTimerBlockPtr* a, const QelTimerBlockPtr* b)
{
    // The earlier expiry comes first, which puts the next due block at the front. Equal times
    // count as less both ways round.
    return (*a)->absoluteExpiryTime <= (*b)->absoluteExpiryTime;
}

bool QelTimerBlockPtrSwap(QelTimerBlockPtr* a, QelTimerBlockPtr* b)
{
    QelTimerBlockPtr t = *a;
    *a = *b;
    *b = t;
    // The index belongs to the slot, not to the block, so it is swapped back after the pointers.
    // With A in slot 0 and B in slot 3, B ends in slot 0 with index 0 and A in slot 3 with index
    // 3.
    const QelSizeT index = (*a)->heapIndex;
    (*a)->heapIndex = (*b)->heapIndex;
    (*b)->heapIndex = index;
    return true;
}

void QelTimerBlockPtrDump(const QelTimerBlockPtr* p)
{
    QEL_LOG_INFO(g_timerCategory, "%d[%lu]", static_cast<int>((*p)->absoluteExpiryTime),
                 static_cast<unsigned long>((*p)->heapIndex));
}

// ---------------------------------------------------------------- module

bool QelTimerManagerInitialize()
{
    g_timerCategory = QelLogRegisterCategory("QelTimer", "Timer management");
    return g_timerCategory != QEL_LOG_CATEGORY_INVALID;
}

void QelTimerManagerUninitialize() {}

// ---------------------------------------------------------------- manager

namespace
{

// Releases what one partition owns, both at destruction and when construction fails halfway. It
// takes no lock, so no other thread may still use the partition. The owner's allocator must still
// be set, and the condition goes before the mutex it was built on.
void DestroyPartition(QelTimerManagerThread* tmt)
{
    while (tmt->freeBlocks != NULL)
    {
        QelTimerBlock* block = tmt->freeBlocks;
        tmt->freeBlocks = static_cast<QelTimerBlock*>(block->debug);
        QelAllocatorDeallocate(tmt->owner->allocator, block, sizeof(QelTimerBlock));
    }
    tmt->freeBlockCount = 0;
    QelConditionDestruct_(&tmt->condition);
    pthread_mutex_destroy(&tmt->mutex.mutex);
    QelHeap_QelTimerBlockPtrDestruct(&tmt->timerBlockHeap);
}

} // namespace

QelTimerManager* QelTimerManagerConstruct(QelTimerManager* tm, QelSizeT initialHeapSize,
                                          QelSizeT threadCount, QelAllocator* allocator)
{
    QEL_ASSERT(tm != NULL);
    QEL_ASSERT(allocator != NULL);
    // Zero partitions would make the round-robin in QelTimerConstruct divide by zero. The upper
    // bound keeps the allocation size from wrapping to a small value.
    if (threadCount == 0 || threadCount > SIZE_MAX / sizeof(QelTimerManagerThread))
        return NULL;
    if (QelMutexConstruct(&tm->mutex) == NULL)
        return NULL;
    tm->allocator = allocator;
    tm->partitions = static_cast<QelTimerManagerThread*>(
        QelAllocatorAllocate(allocator, threadCount * sizeof(QelTimerManagerThread)));
    if (tm->partitions == NULL)
    {
        QelMutexDestruct(&tm->mutex);
        return NULL;
    }
    // Rounds up so that the partitions together hold at least the requested number: 10 blocks over
    // 4 partitions reserve 3 each.
    const QelSizeT reserve = (initialHeapSize + threadCount - 1) / threadCount;
    for (QelSizeT i = 0; i < threadCount; ++i)
    {
        QelTimerManagerThread* tmt = &tm->partitions[i];
        tmt->owner = tm;
        tmt->index = i;
        tmt->executing = false;
        tmt->executingThread = pthread_t();
        tmt->firstExpiryCallback = NULL;
        tmt->firstExpiryData = NULL;
        // Start as if the driving thread slept without limit, so that the first timer is
        // announced.
        tmt->lastExpiry = QEL_TIME_NEVER;
        tmt->lastNotify = QEL_TIME_NEVER;
        tmt->freeBlocks = NULL;
        tmt->freeBlockCount = 0;
        // The default attributes give a non-recursive mutex, so code that holds a partition lock
        // must not take it again.
        bool ok = pthread_mutex_init(&tmt->mutex.mutex, NULL) == 0;
        if (ok && QelConditionConstruct_(&tmt->condition, &tmt->mutex) == NULL)
        {
            pthread_mutex_destroy(&tmt->mutex.mutex);
            ok = false;
        }
        // Partitions before i are complete and are taken down whole. Partition i has no heap yet
        // and has released its mutex above, so it is left out.
        if (!ok)
        {
            for (QelSizeT j = 0; j < i; ++j)
                DestroyPartition(&tm->partitions[j]);
            QelAllocatorDeallocate(allocator, tm->partitions,
                                   threadCount * sizeof(QelTimerManagerThread));
            QelMutexDestruct(&tm->mutex);
            return NULL;
        }
        QelHeap_QelTimerBlockPtrConstructN(&tmt->timerBlockHeap, reserve, allocator);
    }
    tm->threadCount = threadCount;
    tm->nextPartition = 0;
    return tm;
}

// No thread may be inside Execute or any timer call, because the locks are destroyed here without
// being taken.
void QelTimerManagerDestruct(QelTimerManager* tm)
{
    for (QelSizeT i = 0; i < tm->threadCount; ++i)
    {
        QelTimerManagerThread* tmt = &tm->partitions[i];
        // Every timer must be destructed first: a pending block here would
        // dangle from its timer.
        QEL_ASSERT(HeapSize(&tmt->timerBlockHeap) == 0);
        DestroyPartition(tmt);
    }
    QelAllocatorDeallocate(tm->allocator, tm->partitions,
                           tm->threadCount * sizeof(QelTimerManagerThread));
    tm->partitions = NULL;
    tm->threadCount = 0;
    QelMutexDestruct(&tm->mutex);
}

// Runs all blocks of one partition that are due and returns the time to call again, or
// QEL_TIME_NEVER with an empty heap. Drive a partition from one thread at a time: executingThread
// has room for one, and Stop relies on it to recognise calls from within a callback.
QelTime QelTimerManagerExecute(QelTimerManager* tm, QelSizeT threadId)
{
    QEL_ASSERT(threadId < tm->threadCount);
    QelTimerManagerThread* tmt = &tm->partitions[threadId];
    Lock(tmt);
    CheckInvariant(tmt);
    tmt->executing = true;
    tmt->executingThread = pthread_self();
    // Read once for the whole pass. A callback that restarts its timer with a positive delay gets
    // an expiry after this value, so the loop cannot run it over and over. Timers that fall due
    // meanwhile stay for the next call, and the returned time may then already have passed.
    const QelTime now = QelTimeGetCurrentMonotonicTime();

    if (tmt->lastExpiry != QEL_TIME_NEVER)
    {
        // A timer added since the last return may have asked for an earlier wake. With a last
        // expiry of 100 ms, a timer for 80 ms and a wake at 83 ms, the record says 3.000 ms later.
        QelTime requested = tmt->lastExpiry;
        if (HeapSize(&tmt->timerBlockHeap) != 0 &&
            HeapFront(&tmt->timerBlockHeap)->absoluteExpiryTime < requested)
            requested = HeapFront(&tmt->timerBlockHeap)->absoluteExpiryTime;
        const bool late = now >= requested;
        const QelTime d = late ? now - requested : requested - now;
        QEL_LOG_INFO(g_timerCategory,
                     "Timer manager was woken %lld.%03ld ms %s than requested (requested "
                     "%lld.%09ld, woken at %lld.%09ld)",
                     static_cast<long long>(d / 1000000), static_cast<long>((d / 1000) % 1000),
                     late ? "later" : "earlier", Secs(requested), Nanos(requested), Secs(now),
                     Nanos(now));
    }

    // Announcements made before this wake are used up; those that arrive from other threads during
    // the pass count anew.
    tmt->lastNotify = QEL_TIME_NEVER;
    QelTime next = QEL_TIME_NEVER;
    while (HeapSize(&tmt->timerBlockHeap) != 0)
    {
        QelTimerBlock* block = HeapFront(&tmt->timerBlockHeap);
        // A block whose expiry equals now is due.
        if (block->absoluteExpiryTime > now)
        {
            next = block->absoluteExpiryTime;
            break;
        }
        QEL_LOG_DEBUG(g_timerCategory,
                      "Found timer block %p, expiry time=%lld.%09ld, start=%lld.%09ld",
                      static_cast<void*>(block), Secs(block->absoluteExpiryTime),
                      Nanos(block->absoluteExpiryTime), Secs(now), Nanos(now));
        // From here the block is out of the heap and its heapIndex means nothing. The state tells
        // Schedule and Stop not to remove it by index.
        block->state = QEL_TIMER_BLOCK_EXECUTING;
        HeapRemoveAt(&tmt->timerBlockHeap, 0);
        QelTimer* timer = block->timer;
        QEL_LOG_DEBUG(g_timerCategory, "Timer block popped: ptb=%p, ptb->timer=%p",
                      static_cast<void*>(block), static_cast<void*>(timer));
        // Copied under the lock: once it is released, the timer can be changed, or destructed by
        // its own callback. The block itself stays valid until FreeBlock below.
        const QelTimerCallback callback = timer->callback;
        void* const data = timer->data;
        void* const debug = block->debug;
        // Makes Stop and Destruct on other threads wait, even after the callback has given the
        // timer a new block.
        timer->executingBlock = block;
        // Callbacks run unlocked so that they can start, stop or destruct timers of this
        // partition, and so that other threads are not held up by a slow one.
        Unlock(tmt);

        QEL_LOG_DEBUG(
            g_timerCategory,
            "About to execute timer: ptb=%p, ptb->timer=%p, callback=%p, data=%p, debug=%p",
            static_cast<void*>(block), static_cast<void*>(timer), FnPtr(callback), data, debug);
        // The duration only feeds the log record: the clock is read only
        // when somebody listens for it.
        const bool timed = QelLogHasListener_(QEL_LOG_LEVEL_WARNING, g_timerCategory) ||
                           QelLogHasListener_(QEL_LOG_LEVEL_DEBUG, g_timerCategory);
        const QelTime start = timed ? QelTimeGetCurrentMonotonicTime() : 0;
        if (callback != NULL)
            callback(timer, data);
        if (timed)
        {
            // The timer may no longer exist here, so its address is only printed and not followed.
            const QelTime took = QelTimeGetCurrentMonotonicTime() - start;
            QEL_LOG(
                took > kSlowCallback ? QEL_LOG_LEVEL_WARNING : QEL_LOG_LEVEL_DEBUG, g_timerCategory,
                "Timer execution took %lld.%06ld ms: ptb=%p, ptb->timer=%p, callback=%p, "
                "data=%p, debug=%p",
                static_cast<long long>(took / 1000000), static_cast<long>(took % 1000000),
                static_cast<void*>(block), static_cast<void*>(timer), FnPtr(callback), data, debug);
        }

        Lock(tmt);
        // The timer reference is gone when the callback destroyed its timer.
        if (block->timer != NULL)
        {
            QelTimer* t = block->timer;
            t->executingBlock = NULL;
            // Otherwise the callback rescheduled its timer, and timerBlock and status already
            // describe that later state; they must not be overwritten.
            if (t->timerBlock == block)
            {
                // Not rescheduled by the callback.
                t->status = QEL_TIMER_STOPPED;
                t->timerBlock = NULL;
                block->timer = NULL;
            }
        }
        // All waiters are woken, since threads in Stop, Destruct and Schedule share this condition
        // and may wait for different timers. None of them runs before the lock is released, so the
        // block is freed by then.
        QelConditionNotifyAll_(&tmt->condition);
        FreeBlock(tmt, block);
    }

    // Set under the same lock hold that ends executing, so that CheckInvariant does not meet an
    // outdated lastExpiry.
    tmt->lastExpiry = next;
    tmt->executing = false;
    Unlock(tmt);
    return next;
}

void QelTimerManagerRegisterFirstExpiryCallback(QelTimerManager* tm, QelSizeT timerThreadNum,
                                                QelTimerManagerFirstExpiryCallback callback,
                                                void* data)
{
    QEL_ASSERT(timerThreadNum < tm->threadCount);
    QelTimerManagerThread* tmt = &tm->partitions[timerThreadNum];
    Lock(tmt);
    // Timers that are already pending are not announced. Register while the heap is empty: with
    // lastExpiry and lastNotify still at "never", a pending timer would make the next
    // CheckInvariant assert.
    tmt->firstExpiryCallback = callback;
    tmt->firstExpiryData = data;
    Unlock(tmt);
}

QelAllocator* QelTimerManagerGetAllocator(QelTimerManager* tm)
{
    return tm->allocator;
}

QelSizeT QelTimerManagerGetHeapSize(QelTimerManager* tm, QelSizeT threadId)
{
    QEL_ASSERT(threadId < tm->threadCount);
    QelTimerManagerThread* tmt = &tm->partitions[threadId];
    Lock(tmt);
    // A block whose callback is running has left the heap and is not counted.
    const QelSizeT size = HeapSize(&tmt->timerBlockHeap);
    Unlock(tmt);
    return size;
}

// ---------------------------------------------------------------- timers

QelTimer* QelTimerConstruct(QelTimer* timer, QelTimerCallback callback, void* data,
                            QelTimerManager* tm)
{
    QEL_ASSERT(timer);
    QEL_ASSERT(tm != NULL);
    QelMutexLock(&tm->mutex);
    // Timers are dealt out in turn: with 3 partitions they go to 0, 1, 2, 0 and so on. The
    // manager's mutex is needed only for this counter.
    timer->tmt = &tm->partitions[tm->nextPartition];
    tm->nextPartition = (tm->nextPartition + 1) % tm->threadCount;
    QelMutexUnlock(&tm->mutex);
    timer->callback = callback;
    timer->data = data;
    timer->stopCount = 0;
    timer->status = QEL_TIMER_CONSTRUCTED;
    timer->timerBlock = NULL;
    timer->executingBlock = NULL;
    return timer;
}

bool QelTimerStart(QelTimer* timer, QelTime relative)
{
    // On a pending timer this moves the expiry instead of adding a second one.
    return Schedule(timer, relative, false, NULL);
}

bool QelTimerStartAbsolute(QelTimer* timer, QelTime absolute)
{
    return Schedule(timer, absolute, true, NULL);
}

bool QelTimerReset(QelTimer* timer, QelTime relative, QelTimerCallback callback)
{
    return Schedule(timer, relative, false, callback);
}

bool QelTimerResetAbsolute(QelTimer* timer, QelTime absolute, QelTimerCallback callback)
{
    return Schedule(timer, absolute, true, callback);
}

namespace
{

// Waits until the timer's running callback has returned, then cancels a
// schedule it made before the stop began (the stop count refuses later
// ones). The caller holds the partition lock and is counted in stopCount.
void WaitOutRunningCallback(QelTimer* timer, QelTimerManagerThread* tmt)
{
    QEL_LOG_DEBUG(g_timerCategory, "Stop Wait: %p", static_cast<void*>(timer->executingBlock));
    // The wait is on executingBlock rather than timerBlock, because a callback that reschedules
    // its timer replaces timerBlock while it is still running.
    while (timer->executingBlock != NULL)
        Wait(tmt);
    QelTimerBlock* block = timer->timerBlock;
    if (block != NULL)
    {
        CheckHeapPosition(tmt, block);
        HeapRemoveAt(&tmt->timerBlockHeap, block->heapIndex);
        FreeBlock(tmt, block);
        timer->timerBlock = NULL;
    }
}

} // namespace

// When Stop returns on another thread, the timer's callback is not running:
// this also holds when the running callback already rescheduled or stopped
// its timer (the caller may free what the callback uses).
bool QelTimerStop(QelTimer* timer)
{
    QEL_ASSERT((timer) && (timer->tmt != NULL));
    QelTimerManagerThread* tmt = timer->tmt;
    Lock(tmt);
    // On the executing thread waiting would never end, since the callback to wait for is the
    // caller itself.
    const bool mustWait = timer->executingBlock != NULL && !OnExecutingThread(tmt);
    if (timer->status == QEL_TIMER_CONSTRUCTED || timer->status == QEL_TIMER_STOPPED)
    {
        if (mustWait)
        {
            // A callback that stopped its own timer is still running.
            ++timer->stopCount;
            WaitOutRunningCallback(timer, tmt);
            timer->status = QEL_TIMER_STOPPED;
            --timer->stopCount;
        }
        Unlock(tmt);
        return true;
    }

    QEL_ASSERT((timer->timerBlock) && (timer->status == QEL_TIMER_STARTED));
    QEL_ASSERT(timer == timer->timerBlock->timer);
    CheckInvariant(tmt);
    // The caller must not hold a lock that the callback needs, since the waits below last until
    // the callback has returned.
    ++timer->stopCount;
    QEL_LOG_DEBUG(g_timerCategory, "Stop Lock: %p", static_cast<void*>(timer->timerBlock));

    bool result = true;
    QelTimerBlock* block = timer->timerBlock;
    // A pending block is in the heap and can be taken out at once. That also holds for a callback
    // stopping the schedule it has just made, where the result stays true although the callback is
    // running.
    if (block->state == QEL_TIMER_BLOCK_PENDING)
    {
        CheckHeapPosition(tmt, block);
        HeapRemoveAt(&tmt->timerBlockHeap, block->heapIndex);
        FreeBlock(tmt, block);
        timer->timerBlock = NULL;
        // The pending block may be a reschedule made by a callback that is
        // still running on the driving thread.
        if (mustWait)
            WaitOutRunningCallback(timer, tmt);
    }
    else if (OnExecutingThread(tmt))
    {
        // From inside the timer's own callback: it cannot be waited for. The
        // executing block stays attached; Execute frees it afterwards.
        QEL_ASSERT(block == timer->executingBlock);
        // False tells the callback that its own execution could not be stopped, only a later one
        // prevented.
        result = false;
    }
    else
    {
        WaitOutRunningCallback(timer, tmt);
    }

    timer->status = QEL_TIMER_STOPPED;
    QEL_LOG_DEBUG(g_timerCategory, "Stop Unlock: %p", static_cast<void*>(timer->timerBlock));
    --timer->stopCount;
    Unlock(tmt);
    return result;
}

void QelTimerDestruct(QelTimer* x)
{
    // A destructed timer has no partition (the owner's thread alone changes
    // it); the status itself is read under the lock, Execute changes it.
    QelTimerManagerThread* tmt = x->tmt;
    // A second destruct ends here, since the first one cleared the partition pointer.
    if (tmt == NULL)
        return;
    Lock(tmt);
    if (x->status == QEL_TIMER_DESTRUCTED)
    {
        Unlock(tmt);
        return;
    }
    if (x->status == QEL_TIMER_STARTED)
    {
        // Stop takes the lock itself and the lock is not recursive, so it has to be released
        // around the call.
        Unlock(tmt);
        QelTimerStop(x);
        Lock(tmt);
    }
    QEL_ASSERT((x->status == QEL_TIMER_CONSTRUCTED) || (x->status == QEL_TIMER_STOPPED));
    // A stopped timer can still have its callback running, when the callback did the stopping.
    // Waiting here keeps the timer's memory in place until Execute has finished with it.
    if (x->executingBlock != NULL && !OnExecutingThread(tmt))
    {
        while (x->executingBlock != NULL)
            Wait(tmt);
        QEL_ASSERT(x->status != QEL_TIMER_STARTED);
    }
    // Destroyed from inside its own callback: Execute frees the block
    // without touching the timer again.
    if (x->executingBlock != NULL)
        x->executingBlock->timer = NULL;
    x->status = QEL_TIMER_DESTRUCTED;
    Unlock(tmt);
    x->tmt = NULL;
    x->callback = NULL;
    x->data = NULL;
    x->stopCount = 0;
    x->timerBlock = NULL;
    x->executingBlock = NULL;
}

bool QelTimerPending(QelTimer* timer)
{
    QEL_ASSERT((timer) && (timer->tmt != NULL));
    Lock(timer->tmt);
    // The block stays attached during the callback, so this is also true while the callback runs,
    // until Execute clears it.
    const bool pending = timer->timerBlock != NULL;
    Unlock(timer->tmt);
    return pending;
}

bool QelTimerIsInTimerCallback(QelTimer* timer)
{
    QEL_ASSERT((timer) && (timer->tmt != NULL));
    QelTimerManagerThread* tmt = timer->tmt;
    Lock(tmt);
    // The last condition turns the result false as soon as the callback has rescheduled its timer,
    // because timerBlock is then the new block.
    const bool inside = timer->executingBlock != NULL && OnExecutingThread(tmt) &&
                        timer->timerBlock == timer->executingBlock;
    Unlock(tmt);
    return inside;
}
