#pragma once
// Test hooks of the endpoint client.
#include "SDK/Qel/ConferenceServer/VuZovevi/QelCsVuZovevi.h"

// Endpoint clients constructed while set run their timers on this manager,
// which the test executes by hand, instead of a private timer loop. NULL
// restores the loop.
void QelCsVuZoveviUseTimerManagerForTesting(QelTimerManager* timerManager);
// The back-off's random draw: fixed to `draw` while `fixed`, else random.
void QelCsVuZoveviSetBackoffDrawForTesting(bool fixed, uint32_t draw);
