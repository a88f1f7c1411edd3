// The main-thread loop: the thread that calls QelMainLoopRun serves tasks
// that other threads post to it (camera and audio-unit hand-offs, dialogs),
// timers and watched descriptors (an X server connection, a udev monitor)
// until QelMainLoopStop. How the loop thread sleeps and is woken is a back
// end (a QelMainLoopOps table chosen at construction): the Linux one blocks
// in poll() on an eventfd and the watched descriptors until the next timer
// is due; the virtual one (QelMainLoopTesting.h) never blocks and serves
// only when a test pumps it. Timers read the monotonic clock, so a test that
// sets the manual clock drives them by hand.
#ifndef QEL_MAIN_LOOP_H
#define QEL_MAIN_LOOP_H

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"

#include <stddef.h>
#include <stdint.h>

typedef void (*QelMainLoopTaskFn)(void* arg);

// Descriptor readiness, a bit set.
enum QelMainLoopEvents
{
    QEL_MAIN_LOOP_READABLE = 1,
    QEL_MAIN_LOOP_WRITABLE = 2,
    QEL_MAIN_LOOP_HANG_UP = 4, // error or hang-up; always reported, never asked for
};

// Called on the loop thread with the readiness seen (QelMainLoopEvents).
typedef void (*QelMainLoopWatchFn)(int fd, uint32_t events, void* arg);

// One descriptor of a wait: the back end fills ready.
typedef struct QelMainLoopPollFd
{
    int fd;
    uint32_t events; // asked for
    uint32_t ready;  // seen
} QelMainLoopPollFd;

typedef struct QelMainLoopOps
{
    const char* name;
    // A wake-up object for one loop; NULL on failure.
    void* (*open)(void);
    void (*close)(void* waker);
    // Safe from any thread; a wake before the wait makes the wait return.
    void (*wake)(void* waker);
    // Blocks until woken, one of the descriptors is ready or the timeout
    // (ns; negative: none) has passed, fills their ready bits and returns
    // true. A timeout of 0 only looks. False from a back end that never
    // blocks, which ends QelMainLoopRun (it still fills the ready bits of
    // descriptors that are ready now).
    bool (*wait)(void* waker, QelMainLoopPollFd* fds, size_t count, QelTime timeout);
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
// released with false), timers and watches cancelled. No thread may be
// inside Run.
void QelMainLoopDestruct(QelMainLoop* loop);

// Serves tasks, timers and descriptors on the calling thread until the loop
// is stopped. Returns at once when it was stopped before. Virtual back end:
// serves what is due once and returns (use QelMainLoopRunPending).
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

// Calls fn(arg) on the loop thread once the monotonic clock has advanced by
// delay, then every interval when interval is positive (ticks missed while
// the loop was busy are skipped, not bunched). Returns the timer's id, never
// 0; 0 when the loop is stopped or memory runs out. Any thread.
uint64_t QelMainLoopAddTimer(QelMainLoop* loop, QelTime delay, QelTime interval,
                             QelMainLoopTaskFn fn, void* arg);
// Calls fn(fd, events, arg) on the loop thread whenever fd is ready for one
// of the events (QelMainLoopEvents) or hangs up; the loop does not read or
// close fd. Returns the watch's id, never 0; 0 when the loop is stopped, fd
// is negative or memory runs out. Any thread.
uint64_t QelMainLoopWatchDescriptor(QelMainLoop* loop, int fd, uint32_t events,
                                    QelMainLoopWatchFn fn, void* arg);
// Cancels a timer or a watch (ids are unique across both); false when there
// was nothing to cancel (an unknown id, a one-shot timer that has fired). Once it returns, the
// callback is not running and is not called again, except when called from the callback itself,
// which finishes. Any thread.
bool QelMainLoopCancel(QelMainLoop* loop, uint64_t id);

// The process's main loop, for layers that hand work to the main thread.
void QelMainLoopSetMain(QelMainLoop* loop);
QelMainLoop* QelMainLoopGetMain();

#endif
