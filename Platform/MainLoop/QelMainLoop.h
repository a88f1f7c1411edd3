// The main-thread loop: the thread that calls QelMainLoopRun serves tasks
// that other threads post to it (camera and audio-unit hand-offs, dialogs)
// until QelMainLoopStop. Two back ends: the Linux one blocks on an eventfd;
// the virtual one never blocks and runs tasks only when a test pumps it.
#ifndef QEL_MAIN_LOOP_H
#define QEL_MAIN_LOOP_H

#include "QelAllocator.h"

#include <stddef.h>

typedef void (*QelMainLoopTaskFn)(void* arg);

typedef enum QelMainLoopBackEnd_ {
  QEL_MAIN_LOOP_BACK_END_EVENTFD = 0,
  QEL_MAIN_LOOP_BACK_END_VIRTUAL = 1
} QelMainLoopBackEnd_;

struct QelMainLoopState;

typedef struct QelMainLoop {
  struct QelMainLoopState* state;
  QelAllocator* allocator;
} QelMainLoop;

QelMainLoop* QelMainLoopConstruct(QelMainLoop* loop, QelMainLoopBackEnd_ backEnd,
                                  QelAllocator* allocator);
// Releases the loop; tasks still queued are dropped (their waiters are
// released with false). No thread may be inside Run.
void QelMainLoopDestruct(QelMainLoop* loop);

// Serves tasks on the calling thread until the loop is stopped. Returns at
// once when it was stopped before. Virtual back end: runs what is queued and
// returns (use QelMainLoopRunPending).
void QelMainLoopRun(QelMainLoop* loop);
// Asks the loop to end and wakes it; safe from any thread, also from a task.
// Tasks not yet run are dropped and their waiters released. Stopping is final.
void QelMainLoopStop(QelMainLoop* loop);
bool QelMainLoopIsStopped(const QelMainLoop* loop);

// Queues fn(arg) for the loop thread. False when the loop is stopped.
bool QelMainLoopPost(QelMainLoop* loop, QelMainLoopTaskFn fn, void* arg);
// Runs fn(arg) on the loop thread and waits until it has run. Called on the
// loop thread itself it runs fn at once. False when the loop was or became
// stopped before fn ran (fn is then not called).
bool QelMainLoopPerformAndWait(QelMainLoop* loop, QelMainLoopTaskFn fn, void* arg);
// True on the thread currently inside QelMainLoopRun/RunPending.
bool QelMainLoopIsLoopThread(const QelMainLoop* loop);

// Virtual back end (also works on the eventfd one): runs the tasks queued at
// the time of the call on the calling thread; returns how many ran.
size_t QelMainLoopRunPending(QelMainLoop* loop);
// Number of queued tasks.
size_t QelMainLoopPendingCount(const QelMainLoop* loop);

// The process's main loop, for layers that hand work to the main thread.
void QelMainLoopSetMain(QelMainLoop* loop);
QelMainLoop* QelMainLoopGetMain();

#endif
