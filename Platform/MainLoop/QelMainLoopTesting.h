// The virtual back end of the main loop and the calls that pump a loop by
// hand.
#ifndef QEL_MAIN_LOOP_TESTING_H
#define QEL_MAIN_LOOP_TESTING_H

#include "QelMainLoop.h"

extern const QelMainLoopOps kQelMainLoopVirtualOps;

// Runs the tasks queued at the time of the call on the calling thread (any
// back end); returns how many ran.
size_t QelMainLoopRunPending(QelMainLoop* loop);
// Number of queued tasks.
size_t QelMainLoopPendingCount(const QelMainLoop* loop);

#endif
