/*
 * Keeps a timer and the allocator it came from in one heap block, so that destroying it later
 * needs nothing but the pointer.
 */
#include "QelCsTimer.h"

QelCsTimer* QelCsTimerCreate(QelTimerCallback callback, void* userData,
                             QelTimerManager* timerManager, QelAllocator* allocator)
{
    if (!callback || !timerManager || !allocator)
        return nullptr;
    QelCsTimer* t = static_cast<QelCsTimer*>(QelAllocatorAllocate(allocator, sizeof(QelCsTimer)));
    if (!t)
        return nullptr;
    t->allocator = allocator;
    if (!QelTimerConstruct(&t->timer, callback, userData, timerManager))
    {
        QelAllocatorDeallocate(allocator, t, sizeof(QelCsTimer));
        return nullptr;
    }
    return t;
}

void QelCsTimerDestroy(QelCsTimer* timer)
{
    if (!timer)
        return;
    // The timer goes first, because it lives inside the block that the next call gives back.
    QelTimerDestruct(&timer->timer);
    QelAllocatorDeallocate(timer->allocator, timer, sizeof(QelCsTimer));
}
