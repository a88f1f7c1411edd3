#pragma once
// A timer allocated on the heap, used with the QelTimer operations (start,
// stop, reset).
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTimer.h"

struct QelCsTimer
{
    QelTimer timer; // first member
    QelAllocator* allocator;
};

// NULL without callback, manager or allocator, or when nothing can be
// allocated.
QelCsTimer* QelCsTimerCreate(QelTimerCallback callback, void* userData,
                             QelTimerManager* timerManager, QelAllocator* allocator);
// Waits for a callback running on another thread; NULL is ignored.
void QelCsTimerDestroy(QelCsTimer* timer);
