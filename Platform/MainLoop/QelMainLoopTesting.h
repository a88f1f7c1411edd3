// The virtual back end of the main loop and the calls that pump a loop by
// hand.
#ifndef QEL_MAIN_LOOP_TESTING_H
#define QEL_MAIN_LOOP_TESTING_H

#include "QelMainLoop.h"

extern const QelMainLoopOps kQelMainLoopVirtualOps;

// Serves on the calling thread (any back end), without blocking, the
// descriptors ready now, the tasks queued at the time of the call and the
// timers due at the monotonic time of the call, in that order; returns how
// many callbacks ran.
size_t QelMainLoopRunPending(QelMainLoop* loop);
// Number of queued tasks.
size_t QelMainLoopPendingCount(const QelMainLoop* loop);
// When the earliest timer is due (monotonic); -1 without timers.
QelTime QelMainLoopNextTimerDue(const QelMainLoop* loop);

#endif
