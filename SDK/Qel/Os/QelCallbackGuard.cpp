/*
 * Counts the callbacks in progress per thread and lets a stopping thread block until that count
 * reaches zero. The thread that enters an idle guard is tracked in two plain fields, and other
 * threads that join while it is busy get an entry in the depths map, so a single thread never
 * touches the map on entry. Enter raises the total and the thread's own depth, and leave lowers
 * both and wakes the stoppers at zero. Reset clears the stopping flag, which also ends a wait in
 * progress.
 */
#include "QelCallbackGuard.h"

#include "QelAssert.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelThreadId, QelSizeT)

namespace
{

// Assertion with the text of the broken invariant as the guard states it.
#define QEL_GUARD_ASSERT_(text, condition)                                                         \
    ((condition) ? static_cast<void>(0) : QelDoAssert_(text, __func__, __FILE__, __LINE__))

constexpr QelSizeT kInitialBuckets = 4;

typedef QelUnordered_QelThreadId__QelSizeT DepthMap;
typedef QelListNode_QelPair_QelThreadId__QelSizeT DepthNode;

inline bool IsMainThread(const QelCallbackGuard* g, QelThreadId self)
{
    return QelThreadIdEqual(&g->mainCallbackThread, &self);
}

// Inside: the main callback thread with a non-zero depth, or any thread
// with a map entry.
bool CurrentThreadIsExecuting(QelCallbackGuard* g)
{
    // Does not lock: the callers already hold the mutex, which is not recursive.
    const QelThreadId self = QelThreadIdGetCurrent();
    // The main thread stays recorded after its last leave, so a matching id alone does not prove
    // that it is inside.
    if (IsMainThread(g, self) && g->mainCallbackRunningCount != 0)
        return true;
    return QelUnordered_QelThreadId__QelSizeTFind(&g->depths, &self) !=
           QelUnordered_QelThreadId__QelSizeTEnd(&g->depths);
}

} // namespace

QelCallbackGuard* QelCallbackGuardConstruct(QelCallbackGuard* guard, QelAllocator* allocator)
{
    QEL_ASSERT(guard != NULL);
    if (pthread_mutex_init(&guard->mutex.mutex, NULL) != 0)
        return NULL;
    if (QelConditionConstruct(&guard->condition, &guard->mutex) == NULL)
    {
        // Each failure undoes the steps that succeeded, in reverse order.
        pthread_mutex_destroy(&guard->mutex.mutex);
        return NULL;
    }
    if (QelUnordered_QelThreadId__QelSizeTConstruct(&guard->depths, QelThreadIdHash,
                                                    kInitialBuckets, allocator, allocator) == NULL)
    {
        QelConditionDestruct(&guard->condition);
        pthread_mutex_destroy(&guard->mutex.mutex);
        return NULL;
    }
    guard->runningCount = 0;
    guard->stopping = false;
    // This id is never compared: IsMainThread runs only once runningCount is non-zero, and the
    // entry that made it so stored a real id.
    guard->mainCallbackThread = QelThreadId();
    guard->mainCallbackRunningCount = 0;
    return guard;
}

void QelCallbackGuardDestruct(QelCallbackGuard* g)
{
    // Read without the mutex, so no other thread may be using the guard any more.
    QEL_ASSERT(g->runningCount == 0);
    QelUnordered_QelThreadId__QelSizeTDestruct(&g->depths);
    QelConditionDestruct(&g->condition);
    pthread_mutex_destroy(&g->mutex.mutex);
}

bool QelCallbackGuardEnterCallback(QelCallbackGuard* g)
{
    const QelThreadId self = QelThreadIdGetCurrent();
    QelMutexLocker lock(&g->mutex);
    if (g->stopping)
        return false;
    // The total rises before the kind of entry is known, so the failure path below has to take it
    // back.
    if (g->runningCount++ == 0)
    {
        QEL_ASSERT(g->mainCallbackRunningCount == 0);
        g->mainCallbackThread = self;
        g->mainCallbackRunningCount = 1;
        return true;
    }
    if (IsMainThread(g, self))
    {
        ++g->mainCallbackRunningCount;
        return true;
    }
    // Inserting depth 0 and then adding one serves first and nested entries alike: a second thread
    // entering twice goes from 0 to 1 to 2.
    const QelPair_QelThreadId__QelSizeT entry = {self, 0};
    QelUnordered_QelThreadId__QelSizeTInsertResult r =
        QelUnordered_QelThreadId__QelSizeTInsert(&g->depths, &entry);
    if (r.first == NULL)
    {
        // No notify is needed here, since stopping was false and the mutex has been held since.
        --g->runningCount;
        return false;
    }
    ++r.first->value.second;
    return true;
}

void QelCallbackGuardLeaveCallback(QelCallbackGuard* g)
{
    const QelThreadId self = QelThreadIdGetCurrent();
    QelMutexLocker lock(&g->mutex);
    QEL_ASSERT(g->runningCount != 0);
    --g->runningCount;
    if (IsMainThread(g, self))
    {
        // The main thread stays recorded; the next entry into an idle guard
        // replaces it.
        QEL_ASSERT(g->mainCallbackRunningCount != 0);
        --g->mainCallbackRunningCount;
    }
    else
    {
        DepthNode* it = QelUnordered_QelThreadId__QelSizeTFind(&g->depths, &self);
        DepthNode* end = QelUnordered_QelThreadId__QelSizeTEnd(&g->depths);
        QEL_GUARD_ASSERT_("!QelUnorderedMapIteratorEqual(QelThreadId, QelSizeT)(&it, &end)",
                          it != end);
        // A map entry means "inside" to CurrentThreadIsExecuting, so the last leave erases it
        // instead of storing 0.
        if (it->value.second == 1)
        {
            QelUnordered_QelThreadId__QelSizeTErase(&g->depths, it);
        }
        else
        {
            QEL_GUARD_ASSERT_(
                "QelUnorderedMapIteratorContentOf(QelThreadId, QelSizeT)(&it)->second != 0",
                it->value.second != 0);
            --it->value.second;
        }
    }
    if (g->stopping && g->runningCount == 0)
        QelConditionNotifyAll(&g->condition);
}

void QelCallbackGuardStopCallbacks(QelCallbackGuard* g)
{
    QelMutexLocker lock(&g->mutex);
    g->stopping = true;
    // A callback that stops its own guard returns at once with its entry still counted; waiting
    // would block the very leave it waits for.
    if (g->runningCount != 0 && !CurrentThreadIsExecuting(g))
    {
        // Both conditions are rechecked after each wake-up, because it may be spurious or come
        // from a reset.
        while (g->stopping && g->runningCount != 0)
            QelConditionWait(&g->condition);
    }
}

bool QelCallbackGuardInCallbackThread(QelCallbackGuard* g)
{
    QelMutexLocker lock(&g->mutex);
    return g->runningCount != 0 && CurrentThreadIsExecuting(g);
}

void QelCallbackGuardReset(QelCallbackGuard* g)
{
    QelMutexLocker lock(&g->mutex);
    QEL_ASSERT(g->runningCount == 0 || CurrentThreadIsExecuting(g));
    g->stopping = false;
    QelConditionNotifyAll(&g->condition);
}

bool QelCallbackGuardIsStopping(QelCallbackGuard* g)
{
    QelMutexLocker lock(&g->mutex);
    return g->stopping;
}
