/*
 * Wraps the POSIX sem_* calls, which return nonzero and set errno on failure. The timed wait
 * splits into a plain wait, a single try or a deadline wait, depending on its timeout.
 */
#include "QelSemaphore.h"

#include <cerrno>

#include "QelAssert.h"

QelSemaphore* QelSemaphoreConstruct_(QelSemaphore* semaphore, unsigned int initialCount)
{
    // The 0 shares the semaphore between threads of this process only.
    if (sem_init(&semaphore->sem, 0, initialCount) != 0)
        return NULL;
    return semaphore;
}

void QelSemaphoreDestruct_(QelSemaphore* semaphore)
{
    // No thread may still be blocked here: POSIX leaves that undefined.
    int ret = sem_destroy(&semaphore->sem);
    QEL_ASSERT(ret == 0);
}

void QelSemaphoreAcquire_(QelSemaphore* semaphore)
{
    int ret;
    do
    {
        ret = sem_wait(&semaphore->sem);
    } while (ret != 0 && errno == EINTR);
    QEL_ASSERT(ret == 0);
}

bool QelSemaphoreAcquireTimed_(QelSemaphore* semaphore, QelTime timeout)
{
    if (timeout == QEL_TIME_INFINITE)
    {
        QelSemaphoreAcquire_(semaphore);
        return true;
    }
    if (timeout <= 0)
    {
        int ret;
        do
        {
            ret = sem_trywait(&semaphore->sem);
        } while (ret != 0 && errno == EINTR);
        // EAGAIN means the count was zero, an ordinary false.
        QEL_ASSERT(ret == 0 || errno == EAGAIN);
        return ret == 0;
    }
    // An absolute deadline on CLOCK_MONOTONIC: a wall-clock step neither
    // shortens nor stretches the wait, and a retried wait keeps its deadline.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    QelTime deadline = QelTimeSecs(now.tv_sec) + now.tv_nsec;
    // Comparing with the room left keeps the sum from exceeding QEL_TIME_INFINITE.
    deadline = timeout > QEL_TIME_INFINITE - deadline ? QEL_TIME_INFINITE : deadline + timeout;
    timespec abs;
    // A deadline of 2500000000 ns splits into 2 s and 500000000 ns.
    abs.tv_sec = static_cast<time_t>(deadline / QelTimeSecs(1));
    abs.tv_nsec = static_cast<long>(deadline % QelTimeSecs(1));
    int ret;
    do
    {
        ret = sem_clockwait(&semaphore->sem, CLOCK_MONOTONIC, &abs);
    } while (ret != 0 && errno == EINTR);
    QEL_ASSERT(ret == 0 || errno == ETIMEDOUT);
    return ret == 0;
}

void QelSemaphoreRelease_(QelSemaphore* semaphore)
{
    // Fails if the count would pass SEM_VALUE_MAX.
    int ret = sem_post(&semaphore->sem);
    QEL_ASSERT(ret == 0);
}
