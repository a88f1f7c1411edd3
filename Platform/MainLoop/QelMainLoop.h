// The main-thread loop: the thread that calls QelMainLoopRun serves tasks
// that other threads post to it (camera and audio-unit hand-offs, dialogs)
// until QelMainLoopStop. How the loop thread sleeps and is woken is a back
// end (a QelMainLoopOps table chosen at construction): the Linux one blocks
// on an eventfd; the virtual one (QelMainLoopTesting.h) never blocks and
// runs tasks only when a test pumps it.
#ifndef QEL_MAIN_LOOP_H
#define QEL_MAIN_LOOP_H

#include "SDK/Qel/Os/QelAllocator.h"

#include <stddef.h>

typedef void (*QelMainLoopTaskFn)(void* arg);

typedef struct QelMainLoopOps
{
    const char* name;
    // A wake-up object for one loop; NULL on failure.
    void* (*open)(void);
    void (*close)(void* waker);
    // Safe from any thread; a wake before the wait makes the wait return.
    void (*wake)(void* waker);
    // Blocks until woken and returns true; false from a back end that never
    // blocks, which ends QelMainLoopRun.
    bool (*wait)(void* waker);
} QelMainLoopOps;

// The Linux back end.
extern const QelMainLoopOps kQelMainLoopLinuxOps;

struct QelMainLoopState;

typedef struct QelMainLoop
{
    struct QelMainLoopState* state;
    QelAllocator* allocator;
} QelMainLoop;

// ops NULL: the Linux back end. allocator NULL: the C++ heap.
QelMainLoop* QelMainLoopConstruct(QelMainLoop* loop, const QelMainLoopOps* ops,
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

// The process's main loop, for layers that hand work to the main thread.
void QelMainLoopSetMain(QelMainLoop* loop);
QelMainLoop* QelMainLoopGetMain();

#endif
