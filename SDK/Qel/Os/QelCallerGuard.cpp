/*
 * Counts the API calls in progress per thread and lets one stopper wait for those of all other
 * threads. Entering is possible only in the open state and raises both the thread's entry and the
 * total. The stopper notes how many of the calls are its own, moves the state to stopping and
 * sleeps on the semaphore; the leave that brings the total down to that number posts it. The state
 * only moves forward, so a later stop returns false without waiting.
 */
#include "QelCallerGuard.h"

#include <cerrno>

#include "QelAssert.h"

namespace
{

constexpr QelSizeT kInitialBuckets = 4;

typedef QelListNode_QelPair_QelThreadId__QelSizeT CountNode;

// The calling thread's entry, inserted with 0 when absent; NULL when it
// cannot be stored.
CountNode* OwnEntry(QelCallerGuard* g)
{
    // The caller must hold the mutex until it is done with the returned entry, since another
    // thread's leave may change the map.
    const QelPair_QelThreadId__QelSizeT entry = {QelThreadIdGetCurrent(), 0};
    return QelUnordered_QelThreadId__QelSizeTInsert(&g->counts, &entry).first;
}

} // namespace

QelCallerGuard* QelCallerGuardConstruct(QelCallerGuard* guard, bool forgetAtZero,
                                        QelAllocator* allocator)
{
    if (guard == NULL || allocator == NULL)
        return NULL;
    if (QelMutexConstruct(&guard->mutex) == NULL)
        return NULL;
    if (sem_init(&guard->semaphore, 0, 0) != 0)
    {
        QelMutexDestruct(&guard->mutex);
        return NULL;
    }
    if (QelUnordered_QelThreadId__QelSizeTConstruct(&guard->counts, QelThreadIdHash,
                                                    kInitialBuckets, allocator, allocator) == NULL)
    {
        sem_destroy(&guard->semaphore);
        QelMutexDestruct(&guard->mutex);
        return NULL;
    }
    guard->state = QEL_CALLER_GUARD_OPEN;
    guard->total = 0;
    guard->stopperCount = 0;
    guard->forgetAtZero = forgetAtZero;
    return guard;
}

void QelCallerGuardDestruct(QelCallerGuard* guard)
{
    if (guard == NULL)
        return;
    QelUnordered_QelThreadId__QelSizeTDestruct(&guard->counts);
    sem_destroy(&guard->semaphore);
    QelMutexDestruct(&guard->mutex);
}

bool QelCallerGuardEnterCallback(QelCallerGuard* g)
{
    QelMutexLocker lock(&g->mutex);
    if (g->state != QEL_CALLER_GUARD_OPEN)
        return false;
    CountNode* own = OwnEntry(g);
    if (own == NULL)
        return false;
    ++own->value.second;
    ++g->total;
    return true;
}

void QelCallerGuardLeaveCallback(QelCallerGuard* g)
{
    // Locked by hand instead of with a locker, so that the post below happens after the unlock.
    QelMutexLock(&g->mutex);
    const QelThreadId self = QelThreadIdGetCurrent();
    CountNode* own = QelUnordered_QelThreadId__QelSizeTFind(&g->counts, &self);
    // A leave without an enter on this thread would wrap the counts.
    QEL_ASSERT(own != QelUnordered_QelThreadId__QelSizeTEnd(&g->counts) && own->value.second != 0);
    QEL_ASSERT(g->total != 0);
    if (--own->value.second == 0 && g->forgetAtZero)
        QelUnordered_QelThreadId__QelSizeTErase(&g->counts, own);
    --g->total;
    // Only the stopper's own calls are left: exactly one leave sees this,
    // since nobody enters once the guard is stopping.
    const bool release = g->state == QEL_CALLER_GUARD_STOPPING && g->total == g->stopperCount;
    QelMutexUnlock(&g->mutex);
    if (release)
        sem_post(&g->semaphore);
}

bool QelCallerGuardStop(QelCallerGuard* g)
{
    QelMutexLock(&g->mutex);
    if (g->state != QEL_CALLER_GUARD_OPEN)
    {
        QelMutexUnlock(&g->mutex);
        return false;
    }
    CountNode* own = OwnEntry(g);
    // With two nested calls of the stopper and one of another thread, total is 3 and stopperCount
    // 2; the other thread's leave makes them equal and posts.
    g->stopperCount = own != NULL ? own->value.second : 0;
    // The lookup may just have created this entry, so an unused one is removed again.
    if (own != NULL && own->value.second == 0 && g->forgetAtZero)
        QelUnordered_QelThreadId__QelSizeTErase(&g->counts, own);
    if (g->total > g->stopperCount)
    {
        // Set before unlocking, so that the next leave already knows a stopper waits. A post that
        // comes before the wait is kept by the semaphore.
        g->state = QEL_CALLER_GUARD_STOPPING;
        QelMutexUnlock(&g->mutex);
        int ret;
        do
        {
            // A signal handler can interrupt the wait, which then says nothing about the calls
            // inside.
            ret = sem_wait(&g->semaphore);
        } while (ret != 0 && errno == EINTR);
        QEL_ASSERT(ret == 0);
        QelMutexLock(&g->mutex);
    }
    g->state = QEL_CALLER_GUARD_STOPPED;
    QelMutexUnlock(&g->mutex);
    return true;
}
