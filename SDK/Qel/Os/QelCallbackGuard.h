#pragma once
// Protects an object whose callbacks are called from other threads (timer
// expiries, transport events). Each callback enters the guard first and
// leaves it afterwards; stopping marks the guard so that no new callback
// enters and waits until the callbacks already inside have left, unless the
// stopping thread is itself inside a callback (it cannot wait for itself).
// Entries are counted per thread, so callbacks may nest.
#include "QelAllocator.h"
#include "QelCondition.h"
#include "QelMutex.h"
#include "QelThread.h"
#include "QelTypes.h"
#include "SDK/Qel/Utils/QelUnordered.h"

// Per-thread depths of the guards, thread id -> depth.
QEL_UNORDERED_DECLARE(QelThreadId, QelSizeT)

struct QelCallbackGuard
{
    QelMutex mutex;         // plain (non-recursive); guards every field
    QelCondition condition; // stoppers wait on it
    QelSizeT runningCount;  // entries inside, over all threads and nesting levels
    bool stopping;
    QelThreadId mainCallbackThread; // the thread that entered when runningCount was 0
    QelSizeT mainCallbackRunningCount;
    QelUnordered_QelThreadId__QelSizeT depths; // every other thread inside
};

QelCallbackGuard* QelCallbackGuardConstruct(QelCallbackGuard* guard, QelAllocator* allocator);
// No callback may be inside.
void QelCallbackGuardDestruct(QelCallbackGuard* guard);
// False while stopping (the callback must then return without touching the
// object) or when the depth cannot be stored.
bool QelCallbackGuardEnterCallback(QelCallbackGuard* guard);
// Pairs with a successful enter on the same thread.
void QelCallbackGuardLeaveCallback(QelCallbackGuard* guard);
// Marks stopping and waits for the callbacks inside, unless the caller is
// inside one; a Reset ends the wait early.
void QelCallbackGuardStopCallbacks(QelCallbackGuard* guard);
bool QelCallbackGuardInCallbackThread(QelCallbackGuard* guard);
// Lets callbacks enter again; only when none runs or from inside one.
void QelCallbackGuardReset(QelCallbackGuard* guard);
bool QelCallbackGuardIsStopping(QelCallbackGuard* guard);
