#pragma once
// The echo suppressor's spectral core, shared by its frame flow.
#include "QelAudioAES.h"

// Every spectral array to its initial value, the band tables and the
// comfort-noise generator.
void QelAudioAESInitialiseSpectral(QelAudioAES* aes);
// Sub-frame k of the frame: the flag windows and the reference read
// position are set; micFrame holds the frame's samples as floats; writes
// output[k L .. k L + L - 1].
void QelAudioAESProcessSubFrame(QelAudioAES* aes, uint32_t k, const float* micFrame,
                                int16_t* output);
