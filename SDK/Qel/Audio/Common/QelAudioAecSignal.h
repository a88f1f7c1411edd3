#pragma once
// One side (speaker or microphone) of the echo suppressor's delay search:
// the high-passed signal at full rate and decimated to 2 kHz, each with its
// first difference, which whitens the signal for the correlation. Both sides
// run exactly the same filter and decimation, so that their buffers compare
// sample for sample once aligned by their totals.
#include "QelAudioResampler.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_AEC_DS_RATE 2000
#define QEL_AUDIO_AEC_DS_LENGTH 3200    // 1.6 s at 2 kHz
#define QEL_AUDIO_AEC_SCRATCH 38400     // 400 ms of 48 kHz stereo
#define QEL_AUDIO_AEC_MAX_DECIMATION 24 // 48000 / 2000

struct QelAudioAecSignal
{
    QelAllocator* allocator;
    uint32_t sampleRate; // F
    uint32_t dsRate;     // 2000
    uint32_t decimation; // D = F / 2000
    // Full rate: 1.6 s of D x 2000 samples, with write index and total.
    int16_t* fullRate;
    int16_t* fullRateDiff;
    uint32_t fullRateLength;
    uint32_t fullRateIdx;
    int64_t fullRateTotal;
    // 2 kHz: 1.6 s, the difference in 32 bits.
    int16_t* ds;
    int32_t* dsDiff;
    uint32_t dsIdx;
    int64_t dsTotal;
    QelAudioResampler* resampler; // D x 2000 Hz to 2000 Hz
    int16_t leftover[QEL_AUDIO_AEC_MAX_DECIMATION];
    uint32_t leftoverCount;
    // High-pass filter: the last inputs, a ring of unrounded outputs.
    int32_t hpfInput[4];
    double hpfOutput[4];
    uint32_t hpfIndex;
    int16_t* buf; // scratch: the high-passed block
};

// NULL (nothing left allocated) when memory or the resampler fails.
QelAudioAecSignal* QelAudioAecSignalConstruct(QelAudioAecSignal* signal, uint32_t sampleRate,
                                              QelAllocator* allocator);
void QelAudioAecSignalDestruct(QelAudioAecSignal* signal);
// Buffers and filter states to zero, both write indices to the middle.
void QelAudioAecSignalReset(QelAudioAecSignal* signal);
// Third-order high-pass (the same at every rate), rounded and saturated.
void QelAudioAecSignalHighPass(QelAudioAecSignal* signal, const int16_t* input, int16_t* output,
                               uint32_t count);
// Appends whole groups of D samples (the previous leftover first) to the
// full-rate buffers and their decimation to the 2 kHz buffers; keeps the
// rest as the next leftover.
void QelAudioAecSignalDecimate(QelAudioAecSignal* signal, const int16_t* samples, uint32_t count);
