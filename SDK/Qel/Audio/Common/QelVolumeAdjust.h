#pragma once
// Volume scaling, block energy and the energy-to-dB scale of interleaved
// signed 16-bit samples.
#include <cstdint>

// Entry i = round(10^(i / 10)) stands for the level i - 96 dB.
extern const int32_t Tbl_dB[92];

// out[i] = in[i] x volume / 100, truncated toward zero and saturated; in and
// out may be the same buffer. The SSE2 form is the one callers use; the plain
// form is the reference (volumes 0..32767).
void QelVolumeAdjustAmplitude_C_(const int16_t* in, int16_t* out, uint32_t count, int32_t volume);
void QelVolumeAdjustAmplitude_SSE2_(const int16_t* in, int16_t* out, uint32_t count,
                                    int32_t volume);
// -96 for energies of 0 and below, else the largest i with Tbl_dB[i] <= energy, minus 96.
int32_t QelVolumeAdjustEnergy2dB(int32_t energy);
// The largest per-channel mean square of the block (count over all channels),
// in dB when toDb is set. At least one sample per channel is required.
int32_t QelVolumeAdjustGetVolume(const int16_t* samples, uint32_t count, uint32_t channels,
                                 bool toDb);
