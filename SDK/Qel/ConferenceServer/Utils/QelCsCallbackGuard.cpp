/*
 * Counts callbacks per thread and in total under one mutex, so that a stop can tell the caller's
 * own callbacks from those of other threads. Entering adds to both counts while the guard is
 * running, and leaving takes from both. Stop records the caller's depth and, if the total is
 * higher, blocks on the semaphore until a leave brings the total down to that depth. Each
 * successful enter needs one leave on the same thread, because the depth is looked up by the
 * current thread.
 */
#include "QelCsCallbackGuard.h"

#include "SDK/Qel/Os/QelAssert.h"

namespace
{

constexpr QelSizeT kInitialBuckets = 8;

typedef QelListNode_QelPair_QelThreadId__QelSizeT DepthNode;

} // namespace

QelCsCallbackGuard* QelCsCallbackGuardConstruct(QelCsCallbackGuard* guard, bool forgetThreads,
                                                QelAllocator* allocator)
{
    if (!guard || !allocator)
        return nullptr;
    if (!QelMutexConstruct(&guard->lock))
        return nullptr;
    // Starts at 0 so that the stopper's acquire blocks until a leave releases it.
    if (!QelSemaphoreConstruct_(&guard->semaphore, 0))
    {
        QelMutexDestruct(&guard->lock);
        return nullptr;
    }
    if (!QelUnordered_QelThreadId__QelSizeTConstruct(&guard->depths, QelThreadIdHash,
                                                     kInitialBuckets, allocator, allocator))
    {
        QelSemaphoreDestruct_(&guard->semaphore);
        QelMutexDestruct(&guard->lock);
        return nullptr;
    }
    guard->state = QEL_CS_CALLBACK_GUARD_RUNNING;
    guard->total = 0;
    guard->stopperDepth = 0;
    guard->forgetThreads = forgetThreads;
    return guard;
}

void QelCsCallbackGuardDestruct(QelCsCallbackGuard* guard)
{
    QelUnordered_QelThreadId__QelSizeTDestruct(&guard->depths);
    QelSemaphoreDestruct_(&guard->semaphore);
    QelMutexDestruct(&guard->lock);
}

bool QelCsCallbackGuardEnterCallback(QelCsCallbackGuard* guard)
{
    const QelThreadId self = QelThreadIdGetCurrent();
    QelMutexLocker lock(&guard->lock);
    if (guard->state != QEL_CS_CALLBACK_GUARD_RUNNING)
        return false;
    const QelPair_QelThreadId__QelSizeT entry = {self, 0};
    // The 0 counts only for a thread without an entry; a nested enter gets the existing node back,
    // so its depth goes from 1 to 2.
    QelUnordered_QelThreadId__QelSizeTInsertResult r =
        QelUnordered_QelThreadId__QelSizeTInsert(&guard->depths, &entry);
    if (r.first == nullptr)
        return false;
    ++r.first->value.second;
    ++guard->total;
    return true;
}

void QelCsCallbackGuardLeaveCallback(QelCsCallbackGuard* guard)
{
    const QelThreadId self = QelThreadIdGetCurrent();
    bool wake = false;
    {
        QelMutexLocker lock(&guard->lock);
        DepthNode* it = QelUnordered_QelThreadId__QelSizeTFind(&guard->depths, &self);
        QEL_ASSERT(it != QelUnordered_QelThreadId__QelSizeTEnd(&guard->depths));
        QEL_ASSERT(it->value.second != 0 && guard->total != 0);
        if (--it->value.second == 0 && guard->forgetThreads)
            QelUnordered_QelThreadId__QelSizeTErase(&guard->depths, it);
        --guard->total;
        // With the stopper 1 deep and two callbacks on other threads, the total goes 3, 2, 1 and
        // only the last leave wakes it. Enter refuses once the state is stopping, so the total
        // cannot rise again.
        wake =
            guard->state == QEL_CS_CALLBACK_GUARD_STOPPING && guard->total == guard->stopperDepth;
    }
    if (wake)
        QelSemaphoreRelease_(&guard->semaphore);
}

bool QelCsCallbackGuardStop(QelCsCallbackGuard* guard)
{
    const QelThreadId self = QelThreadIdGetCurrent();
    QelMutexLock(&guard->lock);
    if (guard->state != QEL_CS_CALLBACK_GUARD_RUNNING)
    {
        QelMutexUnlock(&guard->lock);
        return false;
    }
    DepthNode* it = QelUnordered_QelThreadId__QelSizeTFind(&guard->depths, &self);
    guard->stopperDepth =
        it != QelUnordered_QelThreadId__QelSizeTEnd(&guard->depths) ? it->value.second : 0;
    if (guard->total > guard->stopperDepth)
    {
        guard->state = QEL_CS_CALLBACK_GUARD_STOPPING;
        // The wait must happen without the lock, as leaving threads need it to lower the total.
        QelMutexUnlock(&guard->lock);
        QelSemaphoreAcquire_(&guard->semaphore);
        QelMutexLock(&guard->lock);
    }
    guard->state = QEL_CS_CALLBACK_GUARD_STOPPED;
    QelMutexUnlock(&guard->lock);
    return true;
}
