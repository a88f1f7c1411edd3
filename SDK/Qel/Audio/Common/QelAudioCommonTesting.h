#pragma once
// Test hooks of the audio processing module.
#include "QelAudioNS.h"

// Forces the noise suppressor's gains to 1 and leaves out its comfort noise
// (the spectrum passes untouched), so that the analysis and synthesis path
// alone shows: the output is then the input 10 ms late.
void QelAudioNSSetUnitGainsForTesting(QelAudioNS* ns, bool on);
