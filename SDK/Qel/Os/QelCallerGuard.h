#pragma once
// Protects an object against being stopped while application calls are
// inside its API. Every API function enters and leaves; stopping waits, on a
// semaphore, until the calls of all other threads have left (the stopping
// thread's own nested calls excepted). A stopped guard stays stopped.
#include <semaphore.h>

#include "QelAllocator.h"
#include "QelCallbackGuard.h"
#include "QelMutex.h"
#include "QelTypes.h"

enum
{
    QEL_CALLER_GUARD_OPEN = 0,
    QEL_CALLER_GUARD_STOPPING = 1, // a stopper waits
    QEL_CALLER_GUARD_STOPPED = 2,
};

struct QelCallerGuard
{
    QelMutex mutex;  // recursive; guards every field
    sem_t semaphore; // the stopper waits on it; posted once by the last leave
    QelUnordered_QelThreadId__QelSizeT counts; // thread id -> calls inside
    int state;
    QelSizeT total;        // calls inside over all threads
    QelSizeT stopperCount; // the stopper's own calls inside when it stopped
    bool forgetAtZero;     // erase a thread's entry when its count returns to 0
};

// NULL also when guard or allocator is NULL.
QelCallerGuard* QelCallerGuardConstruct(QelCallerGuard* guard, bool forgetAtZero,
                                        QelAllocator* allocator);
// A NULL guard is ignored.
void QelCallerGuardDestruct(QelCallerGuard* guard);
// False once a stop has begun.
bool QelCallerGuardEnterCallback(QelCallerGuard* guard);
void QelCallerGuardLeaveCallback(QelCallerGuard* guard);
// False when a stop has already begun or finished; true once every other
// thread's calls have left.
bool QelCallerGuardStop(QelCallerGuard* guard);
