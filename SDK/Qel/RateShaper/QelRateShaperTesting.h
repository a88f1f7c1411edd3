#pragma once
// Test hooks of the rate shaper.
#include "QelRateShaper.h"

// Called by the release timer when a run has found the queues empty, just
// before it decides under the timer mutex whether to go idle: a test feeds a
// packet here to reproduce a feed racing with the end of a run. NULL removes
// the hook.
typedef void (*QelRateShaperTimerStopHook)(QelRateShaper* shaper);
void QelRateShaperSetTimerStopHookForTesting(QelRateShaperTimerStopHook hook);
