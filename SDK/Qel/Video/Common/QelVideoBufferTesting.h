#pragma once
// Test hooks of the video buffer.
#include "SDK/Qel/Os/QelTime.h"

// Replaces the sleep of QelVideoBufferGetFrameBlocking (NULL restores
// QelThreadSleep), so that tests see the requested duration without sleeping.
typedef void (*QelVideoBufferSleepFn)(QelTime nanoseconds);
void QelVideoBufferSetSleepForTesting(QelVideoBufferSleepFn sleep);
