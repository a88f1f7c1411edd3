#pragma once
// Sample-rate conversion of interleaved 16-bit (or 32-bit, filtered on their
// high halves) audio of 1 to 8 channels with a windowed-sinc FIR filter in
// fixed point. Sixteen quality levels choose the filter length (1 to 16 zero
// crossings per side) and the low-pass cutoff; coefficient sets are computed
// per fractional phase and cached, so a fixed rational ratio computes each
// distinct phase once. Memory comes from the allocator once per rate pair;
// a conversion allocates nothing.
//
// Positions are signed 64-bit: bits 49 and up count input frames relative to
// the history, bits 0..48 the fraction (2^49 = one input frame).
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_RESAMPLER_MAX_PHASES 2048
#define QEL_AUDIO_RESAMPLER_HISTORY 8200

struct QelAudioResampler
{
    uint32_t channels;     // 1..8, fixed at initialisation
    uint32_t historyIndex; // next frame slot to write
    uint32_t taps;         // filter length in frames
    uint32_t center;       // taps / 2
    uint32_t outputCount;
    uint32_t cacheHits;
    uint32_t cacheMisses;
    uint32_t paddedFrames;
    uint32_t extraFrames;
    uint32_t phaseCount; // 2^phaseBits
    uint32_t phaseBits;
    uint32_t tapsPow2; // 2^tapsBits
    uint32_t tapsBits;
    int64_t cacheTolerance; // a cached phase serves within 2^-12 of a frame
    uint32_t phaseShift;    // 49 - phaseBits
    uint32_t cacheSize;     // bytes of coefficientCache
    int64_t cachedPhases[QEL_AUDIO_RESAMPLER_MAX_PHASES]; // -2^49: empty
    int16_t* coefficientCache;                            // phaseCount x tapsPow2
    // Ring of taps frames, followed by a copy of it where both fit with 16
    // frames to spare: a window of taps frames from any slot then reads
    // contiguously.
    int16_t history[QEL_AUDIO_RESAMPLER_HISTORY];
    uint32_t inRate; // rates in use, after scaling
    uint32_t outRate;
    int64_t previousPosition;
    int64_t position;
    int64_t step;       // inRate / outRate in position units
    uint32_t tableStep; // sinc table positions (1/256 entries) per input frame
    int16_t gain;
    int32_t cutoff; // Q14 of the lower rate's Nyquist frequency
    const int16_t* sincTable;
    int32_t zeroCrossings;
    int32_t tableSize;
    int32_t tableLast;
    int32_t qualityLevel; // -1: the process-wide default
    QelAllocator* allocator;
    bool initialized;
};

// NULL without an allocator. Nothing is prepared until the first conversion.
QelAudioResampler* QelAudioResamplerConstruct(QelAudioResampler* resampler,
                                              QelAllocator* allocator);
// Levels above 15 become 15.
QelAudioResampler* QelAudioResamplerConstructWithQualityLevel(QelAudioResampler* resampler,
                                                              uint32_t level,
                                                              QelAllocator* allocator);
// Primed with 1024 frames of silence, as after 1024 real frames.
QelAudioResampler* QelAudioResamplerConstructWithDelay(QelAudioResampler* resampler,
                                                       uint32_t inRate, uint32_t outRate,
                                                       uint32_t bytesPerSample, uint32_t channels,
                                                       QelAllocator* allocator);
void QelAudioResamplerDestruct(QelAudioResampler* resampler);

// Converts inFrames frames; *outBytes receives the bytes written (0 on
// failure). bytesPerSample 2 selects 16-bit samples, 4 32-bit ones; the
// channel count is fixed by the first call. The caller sizes out for the
// frames the ratio yields (QelAudioResamplerPredictedNumberOfOutputSamples).
bool QelAudioResamplerResample(QelAudioResampler* resampler, const void* in, uint32_t inRate,
                               void* out, uint32_t outRate, uint32_t* outBytes, uint32_t inFrames,
                               uint32_t bytesPerSample, uint32_t channels);

// The process-wide default level (15 at start); a level above 15 is ignored.
int32_t QelAudioResamplerSetDefaultQualityLevel(uint32_t level);
int32_t QelAudioResamplerGetDefaultQualityLevel();
int32_t QelAudioResamplerGetQualityLevel(const QelAudioResampler* resampler);
// Clears history and counters and prepares the rates (even unchanged ones).
bool QelAudioResamplerReset(QelAudioResampler* resampler, uint32_t inRate, uint32_t outRate,
                            uint32_t channels);

// Helpers with the arithmetic of the above.
void QelAudioResamplerCorrectSampleRateRange(uint32_t* inRate, uint32_t* outRate);
uint32_t QelAudioResamplerGCD(uint32_t a, uint32_t b);
// Filter length in frames for the rates at the resampler's level.
uint32_t QelAudioResamplerRequiredHistoryLength(const QelAudioResampler* resampler, uint32_t inRate,
                                                uint32_t outRate);
void QelAudioResamplerFlushCoeffCache(QelAudioResampler* resampler);
uint32_t QelAudioResamplerPredictedNumberOfOutputSamples(const QelAudioResampler* resampler,
                                                         uint32_t inFrames);
// Input frames the next output frame still needs.
int64_t QelAudioResamplerInputSamplesNeeded(const QelAudioResampler* resampler);
// 1 or a negative error: -1 too many taps, -2 no memory, -3 and -4 table sizes.
int QelAudioResamplerSetSampleRates(QelAudioResampler* resampler, uint32_t inRate,
                                    uint32_t outRate);

// The FIR of one output frame over the history ring: the plain form for any
// channel count, and the SSE2 form for every channel count.
void QelAudioResamplerMultiChannelFir_C_(const QelAudioResampler* resampler,
                                         const int16_t* coefficients, int32_t* out);
void QelAudioResamplerMultiChannelFir_SSE2_(const QelAudioResampler* resampler,
                                            const int16_t* coefficients, int32_t* out);
// The same sums read from the ring's copy as one window, whole vector steps
// over the coefficients' zero padding (the coefficients hold tapsPow2
// entries, zero beyond taps, as the cache holds them); mono and stereo in
// AVX2 where the processor has it. Where the copy does not fit, or below 8
// taps, it is the SSE2 form.
void QelAudioResamplerMultiChannelFirWindow_SSE2_(const QelAudioResampler* resampler,
                                                  const int16_t* coefficients, int32_t* out);

// The table sine of a 16-bit phase (0x8000 = pi), scaled to 32767.
int32_t QelAudioResamplerSin8(int16_t phase);
