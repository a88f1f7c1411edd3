#pragma once
// What the detector's pitch stage shares with its analysis stage.
#include "QelAudioVad.h"

// The LPC and two-band energy stage, run on every second processed
// sub-frame after the pitch stage: updates beta, the rate and energy
// decisions, the runs, the noise and signal estimates and the band energies.
void QelAudioVadAnalyse(QelAudioVad* vad);
