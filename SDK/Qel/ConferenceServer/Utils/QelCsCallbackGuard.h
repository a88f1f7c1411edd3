#pragma once
// Lets an object be stopped from any thread while other threads may be
// inside its callbacks. Each callback enters the guard first (and runs only
// when that succeeds) and leaves it afterwards. Stop succeeds once: it shuts
// the guard and waits until every other thread has left its callbacks; the
// stopping thread may itself be inside callbacks, which it does not wait for.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelCallbackGuard.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThread.h"

enum
{
    QEL_CS_CALLBACK_GUARD_RUNNING = 0,
    QEL_CS_CALLBACK_GUARD_STOPPING = 1, // a stopper waits
    QEL_CS_CALLBACK_GUARD_STOPPED = 2,
};

struct QelCsCallbackGuard
{
    QelMutex lock;                             // guards every field below
    QelSemaphore semaphore;                    // wakes the single stopper
    QelUnordered_QelThreadId__QelSizeT depths; // thread -> callbacks it is inside
    int state;
    QelSizeT total;        // callbacks entered and not left, over all threads
    QelSizeT stopperDepth; // the stopping thread's own depth
    bool forgetThreads;    // drop a thread's entry when its depth returns to 0
};

QelCsCallbackGuard* QelCsCallbackGuardConstruct(QelCsCallbackGuard* guard, bool forgetThreads,
                                                QelAllocator* allocator);
void QelCsCallbackGuardDestruct(QelCsCallbackGuard* guard);
// False once the guard is stopping or stopped (or the depth cannot be kept).
bool QelCsCallbackGuardEnterCallback(QelCsCallbackGuard* guard);
void QelCsCallbackGuardLeaveCallback(QelCsCallbackGuard* guard);
// True for the one call that stopped the guard.
bool QelCsCallbackGuardStop(QelCsCallbackGuard* guard);
