// The socket timer loop: its thread and the first-expiry callback that
// moves the thread's deadline.
#include "QelSocketTimerLoop.h"

#include <cstring>

#include "QelTransportInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Runs a timer manager and a socket engine in turn on one thread. The thread executes due timers,
// publishes the next expiry under the mutex and waits in the engine until then; the first-expiry
// callback and Stop change shared fields and wake the engine. The state goes from stopped to
// starting in Start, to running in the thread, to stopping in Stop, and back to stopped as the
// thread ends.
constexpr QelSizeT kTimerHeapSize = 16;

void OnFirstExpiry(QelTimerManager*, void* data, QelTime firstExpiry)
{
    auto* stl = static_cast<QelSocketTimerLoop*>(data);
    QelMutexLock(&stl->mutex);
    // The deadline is stored before the wakeup, so the woken thread finds the new value once it
    // gets the mutex.
    stl->deadline = firstExpiry;
    QelSocketEngineUserWakeup(&stl->engine);
    QelMutexUnlock(&stl->mutex);
}

void* LoopThreadMain(QelThread*, void* data)
{
    auto* stl = static_cast<QelSocketTimerLoop*>(data);
    QelMutexLock(&stl->mutex);
    // A stop requested before the thread got this far skips the loop altogether.
    if (stl->state != QEL_SOCKET_TIMER_LOOP_STOPPING_)
    {
        QEL_ASSERT(stl->state == QEL_SOCKET_TIMER_LOOP_STARTING_);
        stl->state = QEL_SOCKET_TIMER_LOOP_RUNNING_;
        QelMutexUnlock(&stl->mutex);
        // Timers run with the mutex released, so other threads can still post a deadline or
        // request a stop meanwhile.
        QelTime deadline = QelTimerManagerExecute(&stl->timerManager, 0);
        for (;;)
        {
            QelMutexLock(&stl->mutex);
            // Each break out of the loop leaves with the mutex held; the code after the loop
            // relies on that.
            if (stl->state == QEL_SOCKET_TIMER_LOOP_STOPPING_)
                break;
            // An earlier expiry notified after the manager computed this one
            // has also woken the engine, so the wait below ends at once and
            // the manager runs again.
            stl->deadline = deadline;
            QelMutexUnlock(&stl->mutex);

            QelSocketEngineResult result = QelSocketEngineExecute(&stl->engine, deadline);

            QelMutexLock(&stl->mutex);
            if (result == QEL_SOCKET_ENGINE_DESTRUCTED)
            {
                QEL_LOG_ERROR(QelTransportGetSocketEngineLogCategory(),
                              "QelSocketEngine destructed out from underneath QelSocketTimerLoop");
                break;
            }
            if (stl->state == QEL_SOCKET_TIMER_LOOP_STOPPING_)
                break;
            deadline = stl->deadline;
            QelMutexUnlock(&stl->mutex);
            // Traffic alone does not run the timers: a normal result at time 150 with deadline 200
            // goes back to waiting, while at 200 the manager runs. Other results run it whatever
            // the deadline.
            if (result == QEL_SOCKET_ENGINE_NORMAL && deadline > QelTimeGetCurrentMonotonicTime())
                continue;
            deadline = QelTimerManagerExecute(&stl->timerManager, 0);
        }
    }
    stl->state = QEL_SOCKET_TIMER_LOOP_STOPPED_;
    QelMutexUnlock(&stl->mutex);
    return nullptr;
}

bool ConstructThread(QelSocketTimerLoop* stl)
{
    return QelThreadConstruct(&stl->thread, stl->name, stl->priority, 0, LoopThreadMain, stl) !=
           nullptr;
}

} // namespace

QelSocketTimerLoop* QelSocketTimerLoopConstructStopped(QelSocketTimerLoop* stl, const char* name,
                                                       int32_t priority, QelAllocator* allocator)
{
    // Zeroing leaves threadUsed false and the name's last byte 0, so a name cut short by strncpy
    // stays terminated.
    std::memset(static_cast<void*>(stl), 0, sizeof(*stl));
    std::strncpy(stl->name, name ? name : "", sizeof(stl->name) - 1);
    stl->priority = priority;
    if (!QelMutexConstruct(&stl->mutex))
        return nullptr;
    if (!QelSocketEngineConstruct(&stl->engine, allocator))
    {
        QelMutexDestruct(&stl->mutex);
        return nullptr;
    }
    if (!QelTimerManagerConstruct(&stl->timerManager, kTimerHeapSize, 1, allocator))
    {
        QelSocketEngineDestruct(&stl->engine);
        QelMutexDestruct(&stl->mutex);
        return nullptr;
    }
    if (!ConstructThread(stl))
    {
        QelTimerManagerDestruct(&stl->timerManager);
        QelSocketEngineDestruct(&stl->engine);
        QelMutexDestruct(&stl->mutex);
        return nullptr;
    }
    stl->deadline = QEL_TIME_NEVER;
    stl->state = QEL_SOCKET_TIMER_LOOP_STOPPED_;
    // Registered last, because the callback uses the mutex, the engine and the deadline.
    QelTimerManagerRegisterFirstExpiryCallback(&stl->timerManager, 0, OnFirstExpiry, stl);
    return stl;
}

QelSocketTimerLoop* QelSocketTimerLoopConstruct(QelSocketTimerLoop* stl, const char* name,
                                                int32_t priority, QelAllocator* allocator)
{
    if (!QelSocketTimerLoopConstructStopped(stl, name, priority, allocator))
        return nullptr;
    if (!QelSocketTimerLoopStart(stl))
    {
        // The failed start left the loop stopped with threadUsed false, so the Stop inside
        // Destruct returns without joining a thread that never ran.
        QelSocketTimerLoopDestruct(stl);
        return nullptr;
    }
    return stl;
}

bool QelSocketTimerLoopStart(QelSocketTimerLoop* stl)
{
    // Held across the thread start: the new thread blocks on its first lock until threadUsed is
    // set.
    QelMutexLocker lock(&stl->mutex);
    if (stl->state != QEL_SOCKET_TIMER_LOOP_STOPPED_)
        return false;
    if (stl->threadUsed)
    {
        // A thread record runs once; a restarted loop gets a fresh one.
        QelThreadDestruct(&stl->thread);
        if (!ConstructThread(stl))
            return false;
        stl->threadUsed = false;
    }
    stl->state = QEL_SOCKET_TIMER_LOOP_STARTING_;
    if (!QelThreadStart(&stl->thread))
    {
        stl->state = QEL_SOCKET_TIMER_LOOP_STOPPED_;
        return false;
    }
    stl->threadUsed = true;
    return true;
}

void QelSocketTimerLoopStop(QelSocketTimerLoop* stl)
{
    QelMutexLock(&stl->mutex);
    // A loop whose thread ended by itself is stopped as well, but threadUsed sends it on to the
    // join.
    if (stl->state == QEL_SOCKET_TIMER_LOOP_STOPPED_ && !stl->threadUsed)
    {
        QelMutexUnlock(&stl->mutex);
        return;
    }
    if (stl->state != QEL_SOCKET_TIMER_LOOP_STOPPED_)
    {
        stl->state = QEL_SOCKET_TIMER_LOOP_STOPPING_;
        QelSocketEngineUserWakeup(&stl->engine);
    }
    // The thread needs the mutex to reach the stopped state, so joining with it held would
    // deadlock.
    QelMutexUnlock(&stl->mutex);
    QelThreadJoin(&stl->thread);
    QelMutexLock(&stl->mutex);
    QEL_ASSERT(stl->state == QEL_SOCKET_TIMER_LOOP_STOPPED_);
    QelMutexUnlock(&stl->mutex);
}

void QelSocketTimerLoopDestruct(QelSocketTimerLoop* stl)
{
    QelSocketTimerLoopStop(stl);
    QelThreadDestruct(&stl->thread);
    // The manager goes before the engine and the mutex, both of which its callback uses.
    QelTimerManagerDestruct(&stl->timerManager);
    QelSocketEngineDestruct(&stl->engine);
    QelMutexDestruct(&stl->mutex);
}

QelTimerManager* QelSocketTimerLoopGetTimerManager(QelSocketTimerLoop* stl)
{
    QEL_ASSERT(stl);
    return &stl->timerManager;
}

QelSocketEngine* QelSocketTimerLoopGetSocketEngine(QelSocketTimerLoop* stl)
{
    return &stl->engine;
}

uint64_t QelSocketTimerLoopGetPollCount(QelSocketTimerLoop* stl)
{
    return QelSocketEngineGetPollCount(&stl->engine);
}

uint64_t QelSocketTimerLoopGetSleepCount(QelSocketTimerLoop* stl)
{
    return QelSocketEngineGetSleepCount(&stl->engine);
}
