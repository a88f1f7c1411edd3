#pragma once
// Constant tables of the audio code, generated at build time by
// Tools/AudioTableGen/audiotablegen.py (the README there gives each formula).
#include <cstdint>

// Half a sine period scaled to 32767 in 256 steps, then zeros.
extern const int16_t SineTable[264];
// Windowed sinc for 1 to 16 zero crossings, 512 entries per zero crossing.
extern const int16_t SincTable1zc[512];
extern const int16_t SincTable2zc[1024];
extern const int16_t SincTable3zc[1536];
extern const int16_t SincTable4zc[2048];
extern const int16_t SincTable5zc[2560];
extern const int16_t SincTable6zc[3072];
extern const int16_t SincTable7zc[3584];
extern const int16_t SincTable8zc[4096];
extern const int16_t SincTable9zc[4608];
extern const int16_t SincTable10zc[5120];
extern const int16_t SincTable11zc[5632];
extern const int16_t SincTable12zc[6144];
extern const int16_t SincTable13zc[6656];
extern const int16_t SincTable14zc[7168];
extern const int16_t SincTable15zc[7680];
extern const int16_t SincTable16zc[8192];
// log2(1 + k / 256) in Q15 and 2^(-i / 256) in Q15 for k, i = 0..256.
extern const uint16_t log2domain1to2[257];
extern const int16_t antilog2domain0toNeg1[257];
// Leading zero bits of a byte (8 for 0).
extern const uint8_t byteLeadingZeros[256];
// Raised-cosine gain ramps from 0 to 2^23 over rate / 200 entries.
extern const int64_t smoothCurve_8000[40];
extern const int64_t smoothCurve_11025[55];
extern const int64_t smoothCurve_16000[80];
extern const int64_t smoothCurve_22050[110];
extern const int64_t smoothCurve_24000[120];
extern const int64_t smoothCurve_32000[160];
extern const int64_t smoothCurve_44100[220];
extern const int64_t smoothCurve_48000[240];
// The analysis window of the voice activity detector: Kaiser, beta 6, 161
// points in Q30 (peak 2^30 at the centre).
extern const int64_t vadAnalysisWindow[161];
// Gain control: per-sample gain factors in Q30 for a slew of 40 (k/16)^3 dB
// per second, 17 per rate in the order 48000, 44100, 32000, 24000, 22050,
// 16000, 11025, 8000; the target level in Q16 for 0..90 dB; and the
// distances 10^(k/40) in Q23 for k = 0..16 (half-decibel steps).
extern const int64_t agcGainTable[8 * 17];
extern const int64_t agcTargetLevelLinear[91];
extern const int64_t agcDistanceToTargetIndex[17];
