// Mutexes and condition variables share the "QelMutex" log category.
#include "QelMutex.h"

#include "QelAssert.h"
#include "QelCondition.h"
#include "QelLog.h"

namespace
{
QelLogCategory g_mutexCategory = QEL_LOG_CATEGORY_INVALID;
}

// Makes the mutex recursive, so a thread may lock it again but must unlock it as many times.
// Returns null if any pthread step fails.
QelMutex* QelMutexConstruct(QelMutex* mutex)
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
    {
        return nullptr;
    }
    QelMutex* result = nullptr;
    if (pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
        pthread_mutex_init(&mutex->mutex, &attributes) == 0)
    {
        result = mutex;
    }
    // Reached on success and failure alike; an initialised mutex no longer depends on its
    // attributes.
    pthread_mutexattr_destroy(&attributes);
    return result;
}

// This and the lock and unlock calls return the pthread result unchanged: 0 on success, otherwise
// an error number.
int QelMutexDestruct(QelMutex* mutex)
{
    return pthread_mutex_destroy(&mutex->mutex);
}
int QelMutexLock(QelMutex* mutex)
{
    return pthread_mutex_lock(&mutex->mutex);
}
int QelMutexUnlock(QelMutex* mutex)
{
    return pthread_mutex_unlock(&mutex->mutex);
}

QelMutex* QelMutexConstruct_(QelMutex* mutex)
{
    return QelMutexConstruct(mutex);
}
int QelMutexDestruct_(QelMutex* mutex)
{
    return QelMutexDestruct(mutex);
}
int QelMutexLock_(QelMutex* mutex)
{
    return QelMutexLock(mutex);
}
int QelMutexUnlock_(QelMutex* mutex)
{
    return QelMutexUnlock(mutex);
}

bool QelMutexInitialize()
{
    g_mutexCategory =
        QelLogRegisterCategory("QelMutex", "Mutexes, semaphores, and condition variables");
    return g_mutexCategory != QEL_LOG_CATEGORY_INVALID;
}

QelCondition* QelConditionConstruct_(QelCondition* condition, QelMutex* monitor)
{
    if (pthread_cond_init(&condition->condition, nullptr) != 0)
    {
        return nullptr;
    }
    // Only the pointer is kept, so the mutex must outlive its use by this condition.
    condition->monitor = monitor;
    condition->waiterCount = 0;
    return condition;
}

void QelConditionDestruct_(QelCondition* condition)
{
    pthread_cond_destroy(&condition->condition);
}

QelMutex* QelConditionGetMonitor_(const QelCondition* condition)
{
    return condition->monitor;
}

int32_t QelConditionGetNumWaiting_(const QelCondition* condition)
{
    return condition->waiterCount;
}

// The caller must hold the monitor, which also guards waiterCount, and hold it just once: the wait
// may release only one level of a recursive lock. Wake-ups can be spurious, so callers should test
// their own condition in a loop.
int32_t QelConditionWait_(QelCondition* x)
{
    // Counted through unsigned arithmetic so that an overflow shows up as a
    // non-positive count instead of undefined behaviour.
    x->waiterCount = static_cast<int32_t>(static_cast<uint32_t>(x->waiterCount) + 1u);
    QEL_ASSERT(x->waiterCount > 0);
    // Releases the monitor while asleep and holds it again on return, so the decrement below is
    // guarded too.
    int ret = pthread_cond_wait(&x->condition, &x->monitor->mutex);
    QEL_ASSERT(ret == 0);
    QEL_ASSERT(x->waiterCount > 0);
    // Returns how many are still waiting: with two waiters, the first to resume gets 1 and the
    // second 0.
    return --x->waiterCount;
}

// Leaves waiterCount alone; each waiter takes itself off after it resumes.
void QelConditionNotify_(QelCondition* condition)
{
    int ret = pthread_cond_signal(&condition->condition);
    QEL_ASSERT(ret == 0);
}

void QelConditionNotifyAll_(QelCondition* condition)
{
    int ret = pthread_cond_broadcast(&condition->condition);
    QEL_ASSERT(ret == 0);
}

// The functions without the trailing underscore forward to those with it; wait and the two notify
// calls also write a debug line first.
QelCondition* QelConditionConstruct(QelCondition* condition, QelMutex* monitor)
{
    return QelConditionConstruct_(condition, monitor);
}

void QelConditionDestruct(QelCondition* condition)
{
    QelConditionDestruct_(condition);
}

QelMutex* QelConditionGetMonitor(const QelCondition* condition)
{
    return QelConditionGetMonitor_(condition);
}

int32_t QelConditionGetNumWaiting(const QelCondition* condition)
{
    return QelConditionGetNumWaiting_(condition);
}

int32_t QelConditionWait(QelCondition* condition)
{
    // Logged before the count goes up, so the number does not include the calling thread.
    QEL_LOG_DEBUG(g_mutexCategory, "x=%p, waiterCount=%d", static_cast<void*>(condition),
                  condition->waiterCount);
    return QelConditionWait_(condition);
}

void QelConditionNotify(QelCondition* condition)
{
    QEL_LOG_DEBUG(g_mutexCategory, "x=%p, waiterCount=%d", static_cast<void*>(condition),
                  condition->waiterCount);
    QelConditionNotify_(condition);
}

void QelConditionNotifyAll(QelCondition* condition)
{
    QEL_LOG_DEBUG(g_mutexCategory, "x=%p, waiterCount=%d", static_cast<void*>(condition),
                  condition->waiterCount);
    QelConditionNotifyAll_(condition);
}
