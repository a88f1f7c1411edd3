#pragma once
// One-shot timers and the partitioned timer manager that owns their expiries.
//
// A manager is split into partitions, one per driving thread. Each partition
// keeps a min-heap of expiry records (timer blocks) ordered by absolute
// monotonic time, its own lock and its own condition. The thread driving
// partition i calls QelTimerManagerExecute(tm, i), which runs every due
// callback of the partition with the lock released and returns the next
// expiry; it then sleeps until that time or until the partition's first-expiry
// callback tells it that an earlier expiry has appeared.
//
// Guarantees:
// - when QelTimerStop returns on another thread, the timer's callback is not
//   running any more (Stop, Reset and Destruct wait for it);
// - a callback may restart, stop or destroy its own timer (Stop from inside
//   the callback cannot wait for itself and returns false);
// - the driving thread is told whenever its earliest expiry moves earlier.
//
// Lock order: partition lock, then the driving thread's own lock (the
// first-expiry callback runs with the partition lock held and must not call
// back into the partition). Callbacks run without any timer lock, so Stop may
// be called from them; but nobody may stop a timer while holding a lock that
// the timer's callback takes.
//
// Tests drive a manager by hand: set the manual monotonic clock (QelTime.h)
// and call QelTimerManagerExecute at the chosen time.
#include <cstdint>

#include "QelAllocator.h"
#include "QelCondition.h"
#include "SDK/Qel/Utils/QelHeap.h"
#include "QelMutex.h"
#include "QelThread.h"
#include "QelTime.h"
#include "QelTypes.h"

struct QelTimer;
struct QelTimerManager;
struct QelTimerBlock;
typedef QelTimerBlock* QelTimerBlockPtr;

// The result of a timer callback is ignored.
typedef void (*QelTimerCallback)(QelTimer* timer, void* data);
// Called with the partition lock held: it must only record the time and wake
// the driving thread.
typedef void (*QelTimerManagerFirstExpiryCallback)(QelTimerManager* tm, void* data,
                                                   QelTime firstExpiry);

enum
{
    QEL_TIMER_DESTRUCTED = 0,
    QEL_TIMER_CONSTRUCTED = 1,
    QEL_TIMER_STARTED = 2,
    QEL_TIMER_STOPPED = 3,
};

enum
{
    QEL_TIMER_BLOCK_PENDING = 1,   // in the heap
    QEL_TIMER_BLOCK_EXECUTING = 2, // taken out by Execute, callback running or about to run
};

// One schedule of a timer (allocated from the manager's allocator).
struct QelTimerBlock
{
    QelSizeT heapIndex; // kept equal to the block's position by every heap move
    QelTime absoluteExpiryTime;
    int state;
    QelTimer* timer; // cleared when the timer is destroyed while the block executes
    void* debug;     // shown only in log records (links the partition's free blocks)
};

// Element functions of the heap of timer blocks. Less holds when the first
// expiry is not later than the second, so a newer block sifted up passes an
// older one of the same time: equal expiries run newest first.
QelTimerBlockPtr* QelTimerBlockPtrConstructCopy(QelTimerBlockPtr* p, const QelTimerBlockPtr* other);
QelTimerBlockPtr* QelTimerBlockPtrAssign(QelTimerBlockPtr* p, const QelTimerBlockPtr* other);
void QelTimerBlockPtrDestruct(QelTimerBlockPtr* p);
bool QelTimerBlockPtrEqual(const QelTimerBlockPtr* a, const QelTimerBlockPtr* b);
bool QelTimerBlockPtrLess(const QelTimerBlockPtr* a, const QelTimerBlockPtr* b);
// Exchanges the pointers and the two blocks' heap indexes.
bool QelTimerBlockPtrSwap(QelTimerBlockPtr* a, QelTimerBlockPtr* b);
void QelTimerBlockPtrDump(const QelTimerBlockPtr* p);

// The min-heap of one partition (array order, position 0 is the earliest).
QEL_HEAP_DECLARE(QelTimerBlockPtr)

// One partition: the timers of one driving thread.
struct QelTimerManagerThread
{
    QelTimerManager* owner;
    QelSizeT index;
    QelHeap_QelTimerBlockPtr timerBlockHeap;
    QelMutex mutex; // plain (non-recursive); guards the partition, its timers and blocks
    QelTimerManagerFirstExpiryCallback firstExpiryCallback;
    void* firstExpiryData;
    QelCondition condition; // waits for a running callback to finish
    QelThreadId executingThread;
    QelTime lastExpiry; // what the driving thread was last told to sleep until
    QelTime lastNotify; // last time given to the first-expiry callback since the last Execute
    bool executing;
    QelTimerBlock* freeBlocks; // freed blocks kept for reuse
    QelSizeT freeBlockCount;
};

struct QelTimerManager
{
    QelAllocator* allocator;
    QelTimerManagerThread* partitions;
    QelSizeT threadCount;
    QelSizeT nextPartition; // round-robin cursor for new timers
    QelMutex mutex;         // recursive; guards nextPartition only
};

// Embedded in its owner; must not move while constructed.
struct QelTimer
{
    QelTimerCallback callback;
    void* data;
    QelTimerManagerThread* tmt; // chosen at construction, never changed
    QelSizeT stopCount;         // Stops in progress; starts are refused meanwhile
    int status;
    QelTimerBlock* timerBlock;     // the current schedule
    QelTimerBlock* executingBlock; // the block whose callback runs right now
};

// ---------------------------------------------------------------- module
// Os init table pair: registers the "QelTimer" log category.
bool QelTimerManagerInitialize();
void QelTimerManagerUninitialize();

// ---------------------------------------------------------------- manager
QelTimerManager* QelTimerManagerConstruct(QelTimerManager* tm, QelSizeT initialHeapSize,
                                          QelSizeT threadCount, QelAllocator* allocator);
// Every timer of the manager must have been destructed before.
void QelTimerManagerDestruct(QelTimerManager* tm);
// Runs the due callbacks of one partition and returns its next expiry
// (QEL_TIME_NEVER when none is pending). Reads the monotonic clock once.
QelTime QelTimerManagerExecute(QelTimerManager* tm, QelSizeT threadId);
// Set once per partition, before timers are started on it.
void QelTimerManagerRegisterFirstExpiryCallback(QelTimerManager* tm, QelSizeT timerThreadNum,
                                                QelTimerManagerFirstExpiryCallback callback,
                                                void* data);
QelAllocator* QelTimerManagerGetAllocator(QelTimerManager* tm);
QelSizeT QelTimerManagerGetHeapSize(QelTimerManager* tm, QelSizeT threadId);

// ---------------------------------------------------------------- timers
// Picks the next partition round-robin; cannot fail.
QelTimer* QelTimerConstruct(QelTimer* timer, QelTimerCallback callback, void* data,
                            QelTimerManager* tm);
// Start and Reset are one operation: a non-null callback replaces the stored
// one. True when the timer is scheduled. A time of 0 never schedules (and
// leaves an existing schedule alone); a Stop in progress on another thread
// refuses the start.
bool QelTimerStart(QelTimer* timer, QelTime relative);
bool QelTimerStartAbsolute(QelTimer* timer, QelTime absolute);
bool QelTimerReset(QelTimer* timer, QelTime relative, QelTimerCallback callback);
bool QelTimerResetAbsolute(QelTimer* timer, QelTime absolute, QelTimerCallback callback);
// False only from inside the timer's own running callback.
bool QelTimerStop(QelTimer* timer);
// Stops and tears down; may be called from inside the timer's own callback.
// A second call does nothing.
void QelTimerDestruct(QelTimer* timer);
bool QelTimerPending(QelTimer* timer);
bool QelTimerIsInTimerCallback(QelTimer* timer);
