#pragma once
// Test hooks of the user-interface module.
#include "SDK/Qel/Os/QelTime.h"

// Replaces the render threads' sleeps (the lip-sync poll and the smoothness
// sleep) so that pacing runs on the manual clock; NULL restores real sleeps.
typedef void (*QelWindowSleepFn)(QelTime nanoseconds);
void QelWindowSetSleepHookForTesting(QelWindowSleepFn hook);
