#pragma once
// The manual clock of tests seen from the sleeping primitives: while it is
// set and a test has asked sleeps to follow it, sleeps measure their
// deadlines on it, and every change of it (set,
// advance, clear) wakes every sleeper so that each checks its own deadline.
#include <functional>

#include "QelTime.h"

// Blocks until `done()` is true, the manual clock reaches `deadline`
// (QEL_TIME_NEVER: never) or the manual clock is cleared. `done` is
// evaluated under the manual clock's lock, so a caller that changes what
// `done` reads and then calls QelTimeManualClockNotify cannot be missed.
// Returns false at once when the manual clock is not set or sleeps do not
// follow it.
bool QelTimeWaitOnManualClock(QelTime deadline, const std::function<bool()>& done);
// Wakes every waiter of QelTimeWaitOnManualClock to look again.
void QelTimeManualClockNotify();
