#pragma once
// A timer manager with its own threads: one thread per partition runs the
// partition's due timers and sleeps until the next expiry or until a newly
// scheduled timer moves that expiry earlier. The loop begins with its
// manager, so the loop itself is handed to timers as their manager
// (QelTimerLoopGetTimerManager).
//
// Lock order: partition lock, then loop-thread lock (the manager calls
// tlt_notify_timer_expiry with the partition lock held). A loop thread never
// holds its own lock while it runs Execute or sleeps.
#include <atomic>
#include <cstdint>

#include "QelAllocator.h"
#include "QelInterruptableSleeper.h"
#include "QelMutex.h"
#include "QelThread.h"
#include "QelTime.h"
#include "QelTimer.h"
#include "QelTypes.h"

enum
{
    QEL_TIMER_LOOP_THREAD_STARTING_ = 0,
    QEL_TIMER_LOOP_THREAD_RUNNING_ = 1,
    QEL_TIMER_LOOP_THREAD_STOPPING_ = 2,
    QEL_TIMER_LOOP_THREAD_STOPPED_ = 3,
};

struct QelTimerLoop;

struct QelTimerLoopThread
{
    QelMutex lock; // recursive; guards state, nextExpiry, notified and sleepCount
    QelTimerLoop* owner;
    QelInterruptableSleeper sleeper;
    QelThread thread;
    char name[32];      // "<loop name>-<index>", cut to 31 characters
    QelTime nextExpiry; // what the thread sleeps until
    // The earliest expiry notified since the thread last began an Execute:
    // Execute's own result may be stale by the time it returns.
    QelTime notified;
    int state;
    QelSizeT index; // the partition the thread drives
    QelSizeT sleepCount;
};

// Test hook: called on a loop thread each time QelTimerManagerExecute has
// returned, before the thread acts on the result.
typedef void (*QelTimerLoopExecuteHook)(QelTimerLoop* loop, QelSizeT index, QelTime next,
                                        void* data);

struct QelTimerLoop
{
    QelTimerManager manager; // first member: the loop is its own timer manager
    QelTimerLoopThread* threads;
    QelSizeT threadCount;
    std::atomic<QelTimerLoopExecuteHook> executeHook;
    std::atomic<void*> executeHookData;
};

QelTimerLoop* QelTimerLoopConstruct(QelTimerLoop* loop, const char* name, int32_t priority,
                                    QelSizeT threadCount, QelAllocator* allocator);
QelTimerManager* QelTimerLoopGetTimerManager(QelTimerLoop* loop);
// Stops every thread in index order and returns when all have ended.
void QelTimerLoopStop(QelTimerLoop* loop);
// All timers on the loop must have been destructed before.
void QelTimerLoopDestruct(QelTimerLoop* loop);
QelSizeT QelTimerLoopGetSleepCount(QelTimerLoop* loop);

// The first-expiry callback given to the manager (data: the loop thread).
void tlt_notify_timer_expiry(QelTimerManager* tm, void* loopThread, QelTime firstExpiry);
