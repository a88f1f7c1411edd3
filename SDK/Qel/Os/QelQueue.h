#pragma once
// A bounded, blocking first-in first-out queue of opaque pointers. A full
// queue blocks pushers, an empty one blocks poppers; Stop releases everybody,
// refuses further pushes and lets consumers drain what is left (each such item
// comes out with status Stopped). The queue never owns what the items point to.
//
// The plain names write a DEBUG record in the "QelQueue" category after
// acting; the forms with a trailing underscore act the same way silently.
#include <pthread.h>

#include "QelAllocator.h"
#include "QelCondition.h"
#include "QelLog.h"
#include "QelMutex.h"
#include "QelTime.h"
#include "QelTypes.h"

typedef int QelQueuePopStatus;
enum
{
    QEL_QUEUE_POP_STATUS_OK = 0,
    QEL_QUEUE_POP_STATUS_STOPPED = 1,           // an item, taken after the stop
    QEL_QUEUE_POP_STATUS_EMPTY = 2,             // TryPop only: nothing queued yet
    QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY = 3, // no item, and none will come
};

struct QelQueue
{
    QelMutex mutex; // default (non-recursive) attributes
    QelCondition notEmpty;
    QelCondition notFull;
    // capacity + 1 slots: empty when head == tail, full when the slot after
    // tail is head, so one slot always stays unused.
    QelVoidPtr* begin;
    QelVoidPtr* end;
    QelVoidPtr* head; // next item to pop
    QelVoidPtr* tail; // next free slot
    bool stopped;
    QelAllocator* allocator;
};

QelQueue* QelQueueConstruct(QelQueue* queue, QelSizeT capacity, QelAllocator* allocator);
// Items still queued are dropped without any call.
void QelQueueDestruct(QelQueue* queue);

// Waits while full; false when the queue is or becomes stopped.
bool QelQueuePush(QelQueue* queue, QelVoidPtr item);
// Never waits; false when full or stopped.
bool QelQueueTryPush(QelQueue* queue, QelVoidPtr item);
// For producers that must not block: up to `tries` attempts `gap` apart,
// each failure logged to `category`; false when the queue stayed full or was
// stopped (no further attempt then).
bool QelQueueTryPushRetrying(QelQueue* queue, QelVoidPtr item, int tries, QelTime gap,
                             QelLogCategory category);
// Waits while empty and not stopped. *item is untouched when no item is taken.
QelQueuePopStatus QelQueuePop(QelQueue* queue, QelVoidPtr* item);
QelQueuePopStatus QelQueueTryPop(QelQueue* queue, QelVoidPtr* item);
// The oldest item without removing it; false when empty.
bool QelQueuePeek(QelQueue* queue, QelVoidPtr* item);
void QelQueueStop(QelQueue* queue);

bool QelQueuePush_(QelQueue* queue, QelVoidPtr item);
bool QelQueueTryPush_(QelQueue* queue, QelVoidPtr item);
QelQueuePopStatus QelQueuePop_(QelQueue* queue, QelVoidPtr* item);
QelQueuePopStatus QelQueueTryPop_(QelQueue* queue, QelVoidPtr* item);
bool QelQueuePeek_(QelQueue* queue, QelVoidPtr* item);
void QelQueueStop_(QelQueue* queue);

QelSizeT QelQueueSize(QelQueue* queue);
bool QelQueueIsFull(QelQueue* queue);
bool QelQueueIsStopped(QelQueue* queue);
QelSizeT QelQueueCapacity(const QelQueue* queue);

// "OK", "Stopped", "Empty", "Stopped and empty"; "Invalid queue status" else.
const char* QelQueuePopStatusGetString(QelQueuePopStatus status);

// Os init table pair: registers the "QelQueue" log category.
bool QelQueueInitialize();
void QelQueueUninitialize();
