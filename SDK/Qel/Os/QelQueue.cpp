/*
 * Implements a ring of pointers that threads share under one mutex, with one condition for waiting
 * poppers and one for waiting pushers. The underscore forms take the lock, test the ring and move
 * head or tail. The plain forms call them and log once the lock is released, so logging does not
 * lengthen the time the mutex is held. Stopping sets a flag that nothing here clears, then wakes
 * both kinds of waiter. Construction must come before any other call on a queue, and destruction
 * only after every thread has left it.
 */
#include "QelQueue.h"

#include "QelAssert.h"
#include "QelLog.h"
#include "QelThread.h"

namespace
{

// Stays invalid until QelQueueInitialize runs. The plain forms read it without a lock, so
// initialise before threads start using queues.
QelLogCategory g_queueCategory = QEL_LOG_CATEGORY_INVALID;

// Wraps from the last slot to begin, so the result is never end. With 4 slots, index 2 leads to 3
// and index 3 leads to 0.
inline QelVoidPtr* Next(const QelQueue* q, QelVoidPtr* slot)
{
    ++slot;
    return slot == q->end ? q->begin : slot;
}

inline bool IsEmptyLocked(const QelQueue* q)
{
    return q->head == q->tail;
}
// With capacity 0 the single slot is its own successor, so the ring is empty and full at once and
// no push can succeed.
inline bool IsFullLocked(const QelQueue* q)
{
    return Next(q, q->tail) == q->head;
}

inline QelSizeT SlotCount(const QelQueue* q)
{
    return static_cast<QelSizeT>(q->end - q->begin);
}

inline const char* SuccessText(bool ok)
{
    return ok ? "success" : "error";
}

} // namespace

QelQueue* QelQueueConstruct(QelQueue* queue, QelSizeT capacity, QelAllocator* allocator)
{
    QEL_ASSERT(queue != NULL);
    QEL_ASSERT(allocator != NULL);
    // Keeps both capacity + 1 and the later multiplication by the pointer size from overflowing.
    if (capacity >= SIZE_MAX / sizeof(QelVoidPtr))
        return NULL;
    if (pthread_mutex_init(&queue->mutex.mutex, NULL) != 0)
        return NULL;
    // The conditions are tied to the mutex here, which is why later waits name only the condition.
    // Each failure below undoes the finished steps in reverse order.
    if (QelConditionConstruct(&queue->notEmpty, &queue->mutex) == NULL)
    {
        pthread_mutex_destroy(&queue->mutex.mutex);
        return NULL;
    }
    if (QelConditionConstruct(&queue->notFull, &queue->mutex) == NULL)
    {
        QelConditionDestruct(&queue->notEmpty);
        pthread_mutex_destroy(&queue->mutex.mutex);
        return NULL;
    }
    const QelSizeT slots = capacity + 1;
    QelVoidPtr* ring =
        static_cast<QelVoidPtr*>(QelAllocatorAllocate(allocator, slots * sizeof(QelVoidPtr)));
    if (ring == NULL)
    {
        QelConditionDestruct(&queue->notFull);
        QelConditionDestruct(&queue->notEmpty);
        pthread_mutex_destroy(&queue->mutex.mutex);
        return NULL;
    }
    queue->begin = ring;
    queue->end = ring + slots;
    queue->head = ring;
    queue->tail = ring;
    queue->stopped = false;
    queue->allocator = allocator;
    return queue;
}

// The byte count comes from begin and end, so the ring must be released before those pointers are
// cleared. The mutex goes last because both conditions refer to it.
void QelQueueDestruct(QelQueue* queue)
{
    QelAllocatorDeallocate(queue->allocator, queue->begin, SlotCount(queue) * sizeof(QelVoidPtr));
    queue->begin = queue->end = queue->head = queue->tail = NULL;
    QelConditionDestruct(&queue->notFull);
    QelConditionDestruct(&queue->notEmpty);
    pthread_mutex_destroy(&queue->mutex.mutex);
}

bool QelQueuePush_(QelQueue* queue, QelVoidPtr item)
{
    QelMutexLocker lock(&queue->mutex);
    // Both tests run again after every wait, since another pusher may have taken the freed slot or
    // the queue may have been stopped meanwhile.
    while (!queue->stopped)
    {
        if (IsFullLocked(queue))
        {
            QelConditionWait(&queue->notFull);
            continue;
        }
        *queue->tail = item;
        queue->tail = Next(queue, queue->tail);
        QelConditionNotify(&queue->notEmpty);
        return true;
    }
    return false;
}

bool QelQueueTryPush_(QelQueue* queue, QelVoidPtr item)
{
    QelMutexLocker lock(&queue->mutex);
    if (queue->stopped || IsFullLocked(queue))
        return false;
    *queue->tail = item;
    queue->tail = Next(queue, queue->tail);
    QelConditionNotify(&queue->notEmpty);
    return true;
}

namespace
{

// Takes the item at head; the caller holds the mutex and the queue is not empty.
QelQueuePopStatus TakeLocked(QelQueue* queue, QelVoidPtr* item)
{
    *item = *queue->head;
    // The slot keeps its old pointer until a later push overwrites it. Only head and tail decide
    // which slots hold live items.
    queue->head = Next(queue, queue->head);
    if (queue->stopped)
        return QEL_QUEUE_POP_STATUS_STOPPED; // pushers are gone: nobody to wake
    QelConditionNotify(&queue->notFull);
    return QEL_QUEUE_POP_STATUS_OK;
}

} // namespace

QelQueuePopStatus QelQueuePop_(QelQueue* queue, QelVoidPtr* item)
{
    QelMutexLocker lock(&queue->mutex);
    // A stop ends the waiting but not the draining: items still queued are handed out first, and
    // only an empty ring gives the final status.
    while (!queue->stopped && IsEmptyLocked(queue))
        QelConditionWait(&queue->notEmpty);
    if (IsEmptyLocked(queue))
        return QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY;
    return TakeLocked(queue, item);
}

QelQueuePopStatus QelQueueTryPop_(QelQueue* queue, QelVoidPtr* item)
{
    QelMutexLocker lock(&queue->mutex);
    if (IsEmptyLocked(queue))
        return queue->stopped ? QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY : QEL_QUEUE_POP_STATUS_EMPTY;
    return TakeLocked(queue, item);
}

bool QelQueuePeek_(QelQueue* queue, QelVoidPtr* item)
{
    QelMutexLocker lock(&queue->mutex);
    if (IsEmptyLocked(queue))
        return false;
    *item = *queue->head;
    return true;
}

// The flag is set under the mutex, so a waiter cannot test it, miss the change and then sleep
// through the wakeup. Everyone is notified because all waiters must leave, not just one.
void QelQueueStop_(QelQueue* queue)
{
    QelMutexLocker lock(&queue->mutex);
    queue->stopped = true;
    QelConditionNotifyAll(&queue->notFull);
    QelConditionNotifyAll(&queue->notEmpty);
}

bool QelQueuePush(QelQueue* queue, QelVoidPtr item)
{
    const bool ok = QelQueuePush_(queue, item);
    QEL_LOG_DEBUG(g_queueCategory, "Pushing item %p onto queue %p: %s", item,
                  static_cast<void*>(queue), SuccessText(ok));
    return ok;
}

bool QelQueueTryPush(QelQueue* queue, QelVoidPtr item)
{
    const bool ok = QelQueueTryPush_(queue, item);
    QEL_LOG_DEBUG(g_queueCategory, "Trying to push item %p onto queue %p: %s", item,
                  static_cast<void*>(queue), SuccessText(ok));
    return ok;
}

QelQueuePopStatus QelQueuePop(QelQueue* queue, QelVoidPtr* item)
{
    // A local receives the item so that the log prints NULL when nothing was taken, without
    // reading the caller's *item, which may be uninitialised.
    QelVoidPtr taken = NULL;
    const QelQueuePopStatus status = QelQueuePop_(queue, &taken);
    if (status == QEL_QUEUE_POP_STATUS_OK || status == QEL_QUEUE_POP_STATUS_STOPPED)
        *item = taken;
    QEL_LOG_DEBUG(g_queueCategory, "Popping item from queue %p: %s; *item=%p",
                  static_cast<void*>(queue), QelQueuePopStatusGetString(status), taken);
    return status;
}

QelQueuePopStatus QelQueueTryPop(QelQueue* queue, QelVoidPtr* item)
{
    QelVoidPtr taken = NULL;
    const QelQueuePopStatus status = QelQueueTryPop_(queue, &taken);
    if (status == QEL_QUEUE_POP_STATUS_OK || status == QEL_QUEUE_POP_STATUS_STOPPED)
        *item = taken;
    QEL_LOG_DEBUG(g_queueCategory, "Trying to pop item from queue %p: %s; *item=%p",
                  static_cast<void*>(queue), QelQueuePopStatusGetString(status), taken);
    return status;
}

bool QelQueuePeek(QelQueue* queue, QelVoidPtr* item)
{
    QelVoidPtr seen = NULL;
    const bool ok = QelQueuePeek_(queue, &seen);
    if (ok)
        *item = seen;
    QEL_LOG_DEBUG(g_queueCategory, "Peeking at item from queue %p: %s; *item=%p",
                  static_cast<void*>(queue), ok ? "ok" : "no item", seen);
    return ok;
}

void QelQueueStop(QelQueue* queue)
{
    QelQueueStop_(queue);
    QEL_LOG_DEBUG(g_queueCategory, "Stopping queue %p", static_cast<void*>(queue));
}

QelSizeT QelQueueSize(QelQueue* queue)
{
    QelMutexLocker lock(&queue->mutex);
    // The difference turns negative once tail has wrapped past head. With 4 slots, head at 3 and
    // tail at 1, it is -2, and adding 4 gives 2 items.
    const ptrdiff_t d = queue->tail - queue->head;
    return static_cast<QelSizeT>(d < 0 ? d + static_cast<ptrdiff_t>(SlotCount(queue)) : d);
}

bool QelQueueIsFull(QelQueue* queue)
{
    QelMutexLocker lock(&queue->mutex);
    return IsFullLocked(queue);
}

bool QelQueueIsStopped(QelQueue* queue)
{
    QelMutexLocker lock(&queue->mutex);
    return queue->stopped;
}

// Needs no lock, because begin and end do not change between construction and destruction.
QelSizeT QelQueueCapacity(const QelQueue* queue)
{
    return SlotCount(queue) - 1;
}

const char* QelQueuePopStatusGetString(QelQueuePopStatus status)
{
    switch (status)
    {
    case QEL_QUEUE_POP_STATUS_OK:
        return "OK";
    case QEL_QUEUE_POP_STATUS_STOPPED:
        return "Stopped";
    case QEL_QUEUE_POP_STATUS_EMPTY:
        return "Empty";
    case QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY:
        return "Stopped and empty";
    default:
        return "Invalid queue status";
    }
}

bool QelQueueTryPushRetrying(QelQueue* queue, QelVoidPtr item, int tries, QelTime gap,
                             QelLogCategory category)
{
    for (int attempt = 0; attempt < tries; ++attempt)
    {
        if (QelQueueTryPush(queue, item))
            return true;
        // A failed attempt does not say why it failed, so the flag is read separately. A stop is
        // final, which makes further attempts pointless, while a full queue may drain during the
        // sleep.
        if (QelQueueIsStopped(queue))
        {
            QEL_LOG_WARNING(category, "QelQueueTryPush() failed, queue stopped!");
            return false;
        }
        QEL_LOG_ERROR(category, "QelQueueTryPush() failed, queue probably full!");
        QelThreadSleep(gap);
    }
    return false;
}

bool QelQueueInitialize()
{
    g_queueCategory = QelLogRegisterCategory("QelQueue", "Queue management");
    return g_queueCategory != QEL_LOG_CATEGORY_INVALID;
}

void QelQueueUninitialize() {}
