/*
 * Drives a partitioned timer manager with one thread per partition. Each thread alternates between
 * running due callbacks through QelTimerManagerExecute and sleeping on its own sleeper until the
 * next expiry. A change of the first expiry reaches it through tlt_notify_timer_expiry, which
 * records the new time under the thread's lock and wakes the sleeper. Stopping uses the same path:
 * a state set under the lock, a wake, then a join. Threads are built after the manager and ended
 * before it, because they call into it.
 */
#include "QelTimerLoop.h"

#include <cstdio>
#include <new>

#include "QelAssert.h"
#include "QelOsTesting.h"

namespace
{

constexpr QelSizeT kInitialHeapSize = 16;

// Call without tlt->lock: Execute takes the partition lock, which comes first in the lock order.
QelTime RunExecute(QelTimerLoop* loop, QelTimerLoopThread* tlt)
{
    const QelTime next = QelTimerManagerExecute(&loop->manager, tlt->index);
    QelTimerLoopExecuteHook hook = loop->executeHook.load(std::memory_order_acquire);
    if (hook != NULL)
        hook(loop, tlt->index, next, loop->executeHookData.load(std::memory_order_acquire));
    return next;
}

void* LoopThreadMain(QelThread*, void* data)
{
    QelTimerLoopThread* tlt = static_cast<QelTimerLoopThread*>(data);
    QelTimerLoop* loop = tlt->owner;

    QelMutexLock(&tlt->lock);
    // StopThread may win the race with a thread that has just been started; the thread then runs
    // no timers and goes straight to STOPPED.
    if (tlt->state != QEL_TIMER_LOOP_THREAD_STOPPING_)
    {
        QEL_ASSERT(tlt->state == QEL_TIMER_LOOP_THREAD_STARTING_);
        tlt->state = QEL_TIMER_LOOP_THREAD_RUNNING_;
        // Cleared before Execute, so that a notification arriving during the run survives for the
        // comparison below. If Execute returns 500 while another thread starts a timer for 200,
        // notified is 200 and the sleep ends at 200.
        tlt->notified = QEL_TIME_NEVER;
        QelMutexUnlock(&tlt->lock);
        QelTime next = RunExecute(loop, tlt);
        QelMutexLock(&tlt->lock);
        while (tlt->state != QEL_TIMER_LOOP_THREAD_STOPPING_)
        {
            // Execute's result may be stale: a timer started on another
            // thread after Execute computed it has notified an earlier time,
            // which must not be overwritten.
            if (tlt->notified < next)
                next = tlt->notified;
            // Stored before the lock is dropped, so a notification during the sleep replaces it
            // and the new value is read back after waking.
            tlt->nextExpiry = next;
            ++tlt->sleepCount;
            QelMutexUnlock(&tlt->lock);

            // A wake given before the sleep begins ends it at once.
            QelInterruptableSleeperSleepUntil(&tlt->sleeper, next);

            QelMutexLock(&tlt->lock);
            if (tlt->state == QEL_TIMER_LOOP_THREAD_STOPPING_)
                break;
            // A notification may have moved the expiry earlier (or later,
            // when the earliest timer was moved).
            next = tlt->nextExpiry;
            // A wake does not prove that a timer is due. With next at 300 and the clock at 250 the
            // thread sleeps again without calling Execute; at 301 it runs. At exactly 300 it goes
            // round the loop once more.
            if (next < QelTimeGetCurrentMonotonicTime())
            {
                tlt->notified = QEL_TIME_NEVER;
                QelMutexUnlock(&tlt->lock);
                next = RunExecute(loop, tlt);
                QelMutexLock(&tlt->lock);
            }
        }
    }
    tlt->state = QEL_TIMER_LOOP_THREAD_STOPPED_;
    QelMutexUnlock(&tlt->lock);
    return NULL;
}

void StopThread(QelTimerLoopThread* tlt)
{
    QelMutexLock(&tlt->lock);
    // Only an earlier StopThread can have led to STOPPED, so QelTimerLoopDestruct may follow
    // QelTimerLoopStop without a second join.
    if (tlt->state == QEL_TIMER_LOOP_THREAD_STOPPED_)
    {
        QelMutexUnlock(&tlt->lock);
        return;
    }
    tlt->state = QEL_TIMER_LOOP_THREAD_STOPPING_;
    QelInterruptableSleeperWake(&tlt->sleeper);
    QelMutexUnlock(&tlt->lock);
    // Joined with the lock free, since the thread must take it to see STOPPING and to set STOPPED;
    // holding it here would deadlock.
    QelThreadJoin(&tlt->thread);
    QelMutexLock(&tlt->lock);
    QEL_ASSERT(tlt->state == QEL_TIMER_LOOP_THREAD_STOPPED_);
    QelMutexUnlock(&tlt->lock);
}

// A thread record whose thread was started.
void DestroyThread(QelTimerLoopThread* tlt)
{
    StopThread(tlt);
    QelThreadDestruct(&tlt->thread);
    QelInterruptableSleeperDestruct(&tlt->sleeper);
    QelMutexDestruct(&tlt->lock);
}

// Builds and starts the thread record of one partition; on failure releases
// what it made.
bool BuildThread(QelTimerLoop* loop, QelSizeT index, const char* name, int32_t priority)
{
    QelTimerLoopThread* tlt = &loop->threads[index];
    snprintf(tlt->name, sizeof(tlt->name), "%s-%u", name, static_cast<unsigned>(index));
    if (QelMutexConstruct(&tlt->lock) == NULL)
        return false;
    if (QelInterruptableSleeperConstruct(&tlt->sleeper) == NULL)
    {
        QelMutexDestruct(&tlt->lock);
        return false;
    }
    if (QelThreadConstruct(&tlt->thread, tlt->name, priority, 0, LoopThreadMain, tlt) == NULL)
    {
        QelInterruptableSleeperDestruct(&tlt->sleeper);
        QelMutexDestruct(&tlt->lock);
        return false;
    }
    // The record is filled in before the callback is registered and the thread started, as either
    // may use it from then on.
    tlt->nextExpiry = QEL_TIME_NEVER;
    tlt->notified = QEL_TIME_NEVER;
    tlt->state = QEL_TIMER_LOOP_THREAD_STARTING_;
    tlt->owner = loop;
    tlt->index = index;
    tlt->sleepCount = 0;
    QelTimerManagerRegisterFirstExpiryCallback(&loop->manager, index, tlt_notify_timer_expiry, tlt);
    if (!QelThreadStart(&tlt->thread))
    {
        QelThreadDestruct(&tlt->thread);
        QelInterruptableSleeperDestruct(&tlt->sleeper);
        QelMutexDestruct(&tlt->lock);
        return false;
    }
    return true;
}

} // namespace

void tlt_notify_timer_expiry(QelTimerManager*, void* loopThread, QelTime firstExpiry)
{
    QelTimerLoopThread* tlt = static_cast<QelTimerLoopThread*>(loopThread);
    QelMutexLock(&tlt->lock);
    // The latest time always replaces nextExpiry, even a later one, while notified keeps the
    // minimum. Notifications of 200 and then 400 leave 400 and 200, and the thread's next sleep is
    // until 200.
    tlt->nextExpiry = firstExpiry;
    if (firstExpiry < tlt->notified)
        tlt->notified = firstExpiry;
    QelInterruptableSleeperWake(&tlt->sleeper);
    QelMutexUnlock(&tlt->lock);
}

QelTimerLoop* QelTimerLoopConstruct(QelTimerLoop* loop, const char* name, int32_t priority,
                                    QelSizeT threadCount, QelAllocator* allocator)
{
    QEL_ASSERT(loop != NULL);
    QEL_ASSERT(name != NULL);
    // Placement new starts the atomics' lifetime in storage the caller supplies, before a loop
    // thread can load them.
    new (&loop->executeHook) std::atomic<QelTimerLoopExecuteHook>(NULL);
    new (&loop->executeHookData) std::atomic<void*>(NULL);
    if (QelTimerManagerConstruct(&loop->manager, kInitialHeapSize, threadCount, allocator) == NULL)
        return NULL;
    loop->threads = static_cast<QelTimerLoopThread*>(
        QelAllocatorAllocate(allocator, threadCount * sizeof(QelTimerLoopThread)));
    if (loop->threads == NULL)
    {
        QelTimerManagerDestruct(&loop->manager);
        return NULL;
    }
    loop->threadCount = threadCount;
    for (QelSizeT i = 0; i < threadCount; ++i)
    {
        if (!BuildThread(loop, i, name, priority))
        {
            // Only records below i have a started thread; BuildThread has already released record
            // i. These threads are joined before the array and the manager they use are released.
            for (QelSizeT j = 0; j < i; ++j)
                DestroyThread(&loop->threads[j]);
            QelAllocatorDeallocate(allocator, loop->threads,
                                   threadCount * sizeof(QelTimerLoopThread));
            QelTimerManagerDestruct(&loop->manager);
            return NULL;
        }
    }
    return loop;
}

QelTimerManager* QelTimerLoopGetTimerManager(QelTimerLoop* tl)
{
    QEL_ASSERT(tl);
    return &tl->manager;
}

void QelTimerLoopStop(QelTimerLoop* loop)
{
    for (QelSizeT i = 0; i < loop->threadCount; ++i)
        StopThread(&loop->threads[i]);
}

void QelTimerLoopDestruct(QelTimerLoop* loop)
{
    for (QelSizeT i = 0; i < loop->threadCount; ++i)
        DestroyThread(&loop->threads[i]);
    // The allocator is read from the manager, so the array has to be freed before the manager is
    // destructed.
    QelAllocatorDeallocate(loop->manager.allocator, loop->threads,
                           loop->threadCount * sizeof(QelTimerLoopThread));
    loop->threads = NULL;
    loop->threadCount = 0;
    QelTimerManagerDestruct(&loop->manager);
}

// Locks one thread at a time, so while the loop runs the total is not a snapshot of a single
// moment.
QelSizeT QelTimerLoopGetSleepCount(QelTimerLoop* loop)
{
    QelSizeT total = 0;
    for (QelSizeT i = 0; i < loop->threadCount; ++i)
    {
        QelTimerLoopThread* tlt = &loop->threads[i];
        QelMutexLock(&tlt->lock);
        total += tlt->sleepCount;
        QelMutexUnlock(&tlt->lock);
    }
    return total;
}

void QelTimerLoopSetExecuteHookForTesting(QelTimerLoop* loop, QelTimerLoopExecuteHook hook,
                                          void* data)
{
    // Data is stored before the hook and loaded after it, so a thread that sees the new hook also
    // sees its data.
    loop->executeHookData.store(data, std::memory_order_release);
    loop->executeHook.store(hook, std::memory_order_release);
}
