#pragma once
// Mixers of interleaved signed 16-bit streams.
//
// QelAudioMixer adds streams with saturation. QelAudioEnhMixer, the mixer of
// a speaker, adds them in 10 ms blocks and replaces hard clipping by a gain
// reduction with raised-cosine ramps of 5 ms on both sides; to ramp down
// before a clip it hands its output out 5 ms late (a look-ahead delay line).
// It keeps fixed arrays for up to 2 channels at up to 48 kHz and allocates
// nothing while mixing; a call with more channels gets the plain sum.
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_ENH_MIXER_MAX_SAMPLES 960

// Unity gain: gains are in units of 2^-23.
#define SCALE_FACTOR (int64_t(1) << 23)

struct QelAudioEnhMixer
{
    QelMutex mutex;
    int32_t blockLength; // samples per 10 ms block over all channels
    int32_t blockCount;
    int32_t blockIndex;
    int64_t blocksProcessed;
    uint32_t channels;
    uint32_t sampleRate;
    int32_t delayLength;  // channels x smoothLength samples (5 ms)
    int32_t smoothLength; // frames of a gain ramp
    int32_t pendingGains; // entries of carryGains that still apply
    const int64_t* smoothCurve;
    int16_t* lastBlock;   // start of the last block in the caller's output
    int32_t* lastBlock32; // the same for the 32-bit form
    int32_t delayLine[QEL_AUDIO_ENH_MIXER_MAX_SAMPLES]; // output not yet handed out
    int64_t carryGains[QEL_AUDIO_ENH_MIXER_MAX_SAMPLES];
    int32_t backReach;  // ramp of the last clip reaching into the previous block
    int32_t tailLength; // and into the next one
};

// out[i] = the saturated sum of inputs[k][i]; nothing when numberOfInputs is 0.
void QelAudioMixer(const int16_t* const* inputs, int16_t* out, uint32_t count,
                   uint32_t numberOfInputs);

QelAudioEnhMixer* QelAudioEnhMixerConstruct(QelAudioEnhMixer* mixer, uint32_t sampleRate,
                                            uint32_t channels);
// Sets the mixer up for a format: clears the delay line and the carried gains.
void QelAudioEnhMixerInit(QelAudioEnhMixer* mixer, uint32_t sampleRate, uint32_t channels);
void QelAudioEnhMixerReset(QelAudioEnhMixer* mixer);
void QelAudioEnhMixerDestruct(QelAudioEnhMixer* mixer);
// Mixes numberOfInputs streams of count samples into out (count samples).
void QelAudioEnhMixerProc(QelAudioEnhMixer* mixer, const int16_t* const* inputs, int16_t* out,
                          uint32_t count, uint32_t numberOfInputs, uint32_t sampleRate,
                          uint32_t channels);
// The same limiter on one stream of 32-bit pre-summed samples; the output
// lies in -32768..32767.
void QelAudioEnhMixerProcClipping(QelAudioEnhMixer* mixer, const int32_t* in, int32_t* out,
                                  uint32_t count, uint32_t sampleRate, uint32_t channels);
