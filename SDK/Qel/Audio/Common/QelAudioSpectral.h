#pragma once
// The spectral pieces the noise suppressor and the echo suppressor share:
// the band table and its interpolation onto bins, power spectra of packed
// spectra, the smoothed power ring, the comfort-noise generator, the
// noise-floor rule of the residual stage and the comfort fill.
#include <cstdint>

#include "QelAudioRFFT.h"

#define QEL_AUDIO_BAND_TABLE_MAX 64

// Bins 2..128 in bands of 4 (the first of 2), 128..256 of 8, 256..512 of
// 16; a rate class uses the first 32, 48 or 64, which end at bin N/2.
struct QelAudioBandTable
{
    uint32_t count;
    uint32_t start[QEL_AUDIO_BAND_TABLE_MAX];
    uint32_t end[QEL_AUDIO_BAND_TABLE_MAX]; // exclusive
    uint32_t center[QEL_AUDIO_BAND_TABLE_MAX];
    uint32_t width[QEL_AUDIO_BAND_TABLE_MAX];
    float norm[QEL_AUDIO_BAND_TABLE_MAX];       // 1 / width
    float centerNorm[QEL_AUDIO_BAND_TABLE_MAX]; // 1 / (next centre - centre)
};

// The FFT size and band count of a supported rate; false for another rate.
bool QelAudioSpectralRateClass(uint32_t rate, uint32_t* fftSize, uint32_t* bands);
void QelAudioBandTableInit(QelAudioBandTable* table, uint32_t count);
// Bins 2 up to the first centre take band 0; between two centres linear;
// from the last centre to the end of the last band the last value. Bins 0,
// 1 and N/2 are not written.
void QelAudioBandTableInterpolate(const QelAudioBandTable* table, const float* bandValues,
                                  float* binValues);
// Mean of a per-bin array over each band.
void QelAudioBandMeans(const QelAudioBandTable* table, const float* bins, float* bands);

// |X[k]|^2 for k = 0..N/2 of a packed spectrum.
void QelAudioPowerSpectrum(const float* packed, uint32_t n, float* power);
// The ring of the last five power spectra and their smoothed mean: slot
// counter mod 5 receives power; until the counter reaches 6 its average is
// a copy, then the mean of the five smoothed across bins (three at bins 1
// and N/2 - 1, five elsewhere, bins 0 and N/2 plain). Returns the slot's
// average. scratch holds N/2 + 1 floats.
const float* QelAudioSmoothPowerRing(float* ring, float* average, uint32_t counter,
                                     const float* power, uint32_t half, float* scratch);

// The comfort-noise generator: shift right, the new top bit the parity of
// bits 31, 30, 10 and 0.
uint32_t QelAudioComfortNoiseStep(uint32_t x);
// Seeds 2L states from 3147.
void QelAudioComfortNoiseInit(uint32_t* table, uint32_t windowLength);
// Moves the table on by L states and transforms the windowed noise: the
// comfort spectrum and its power. frame holds N floats of scratch.
void QelAudioComfortNoise(uint32_t* table, uint32_t subFrameLength, const float* window,
                          const QelAudioRFFT* rfft, float* frame, float* spectrum, float* power);

// Floor tracking of the residual stage: falls towards lower observations,
// rises only without speech; faster until settled; at least 1e-6.
inline float QelAudioTrackFloor(float f, float v, bool speech, bool settled)
{
    if (settled)
    {
        if (v < f)
            f = 0.95f * f + (1.0f - 0.95f) * v;
        else if (!speech)
        {
            const float slow = 0.98f * f + (1.0f - 0.98f) * v;
            f = 1.05f * f < slow ? 1.05f * f : slow;
        }
    }
    else
    {
        if (v < f)
            f = 0.5f * f + 0.5f * v;
        else if (!speech)
            f = 0.9f * f + (1.0f - 0.9f) * v;
    }
    return f < 1e-6f ? 1e-6f : f;
}
// Bins 1..N/2 - 1 weaker than the comfort noise are filled up to its level.
void QelAudioComfortAdd(float* spectrum, const float* noise, uint32_t n);
// Bins 1..N/2 - 1 replaced by the comfort noise.
void QelAudioComfortReplace(float* spectrum, const float* noise, uint32_t n);
// The residual gains of a suppression level s in dB: floor gain 10^(s/20),
// scale 10^(6 s / ((39.3333 - 6) 20)), exponent -0.04 s.
void QelAudioResidualParameters(float level, float* floorGain, float* scale, float* exponent);
// Band gains min(1, max(1, scale (power / floor)^exponent) x max(floorGain,
// sqrt(1 / total))); returns total = the sum of floor x width.
float QelAudioResidualBandGains(const QelAudioBandTable* table, const float* power,
                                const float* floor, float floorGain, float scale, float exponent,
                                float* gains);
