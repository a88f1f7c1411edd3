#pragma once
// QelSocketTimerLoop: one thread that runs a socket engine and a timer
// manager together, so that the network and timer callbacks of the
// components living on it run on that thread, one at a time, and need no
// further locking between them.
//
// The thread waits in the engine until the timer manager's next expiry. A
// timer started from any thread with an earlier expiry moves that deadline
// through the manager's first-expiry callback, which also wakes the engine.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"

enum
{
    QEL_SOCKET_TIMER_LOOP_STARTING_ = 0,
    QEL_SOCKET_TIMER_LOOP_RUNNING_ = 1,
    QEL_SOCKET_TIMER_LOOP_STOPPING_ = 2,
    QEL_SOCKET_TIMER_LOOP_STOPPED_ = 3,
};

struct QelSocketTimerLoop
{
    QelMutex mutex; // recursive; guards deadline, state and the thread's start
    QelSocketEngine engine;
    QelTimerManager timerManager;
    QelThread thread;
    bool threadUsed; // started once: a new start needs a new thread record
    char name[QEL_THREAD_NAME_MAX + 1];
    int32_t priority;
    QelTime deadline; // the next timer expiry, QEL_TIME_NEVER when none
    int state;
};

// Built stopped; NULL on failure.
QelSocketTimerLoop* QelSocketTimerLoopConstructStopped(QelSocketTimerLoop* loop, const char* name,
                                                       int32_t priority, QelAllocator* allocator);
// Built and started; NULL (and nothing left behind) when the start fails.
QelSocketTimerLoop* QelSocketTimerLoopConstruct(QelSocketTimerLoop* loop, const char* name,
                                                int32_t priority, QelAllocator* allocator);
// Only from the stopped state; the result of starting the thread.
bool QelSocketTimerLoopStart(QelSocketTimerLoop* loop);
// Ends the thread and waits for it; nothing happens on a stopped loop.
// Never from the loop's own thread.
void QelSocketTimerLoopStop(QelSocketTimerLoop* loop);
// Stops the loop first. The timers and listeners of the loop must be gone.
void QelSocketTimerLoopDestruct(QelSocketTimerLoop* loop);
QelTimerManager* QelSocketTimerLoopGetTimerManager(QelSocketTimerLoop* loop);
QelSocketEngine* QelSocketTimerLoopGetSocketEngine(QelSocketTimerLoop* loop);
uint64_t QelSocketTimerLoopGetPollCount(QelSocketTimerLoop* loop);
uint64_t QelSocketTimerLoopGetSleepCount(QelSocketTimerLoop* loop);
