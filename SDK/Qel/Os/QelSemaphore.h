#pragma once
// Counting semaphore over a POSIX unnamed semaphore. The encoder's slice and
// image threads hand work back and forth with it; waits interrupted by a
// signal are resumed, and any other failure of the system call is a broken
// invariant that stops the process.
#include <semaphore.h>

#include "QelTime.h"

struct QelSemaphore
{
    sem_t sem;
};

// NULL when the system refuses the semaphore (the count above SEM_VALUE_MAX).
QelSemaphore* QelSemaphoreConstruct_(QelSemaphore* semaphore, unsigned int initialCount);
void QelSemaphoreDestruct_(QelSemaphore* semaphore);
// Waits until the count is positive, then takes one.
void QelSemaphoreAcquire_(QelSemaphore* semaphore);
// Waits at most timeout (monotonic clock); true when one was taken. A
// timeout of 0 or less only tries; QEL_TIME_INFINITE waits without limit.
bool QelSemaphoreAcquireTimed_(QelSemaphore* semaphore, QelTime timeout);
void QelSemaphoreRelease_(QelSemaphore* semaphore);
