#pragma once
// Automatic gain control of the microphone: brings speech to a target level
// in fixed point. Levels are RMS amplitudes in Q16, the gain is Q23 and the
// per-sample gain factors Q30. Speech, noise and short-term levels follow
// asymmetric first-order trackers; the gain moves by a per-sample factor
// whose speed grows with the distance from the target (5 to 40 dB per
// second), never above +40 dB; a look-ahead limiter with raised-cosine
// transitions keeps every sample within 16 bits, for which the output is
// delayed by 5 ms. Every operation takes the object's recursive mutex.
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_OLD_AGC_MAX_SUB_FRAMES 16
#define QEL_AUDIO_OLD_AGC_MAX_SUB_FRAME 480 // samples per channel
#define QEL_AUDIO_OLD_AGC_DELAY_LINE 960
// Delay line plus the largest frame: 16 sub-frames of 480 stereo samples.
#define QEL_AUDIO_OLD_AGC_WORK                                                                     \
    (QEL_AUDIO_OLD_AGC_DELAY_LINE +                                                                \
     QEL_AUDIO_OLD_AGC_MAX_SUB_FRAMES * 2 * QEL_AUDIO_OLD_AGC_MAX_SUB_FRAME)

struct QelAudioOldAgc
{
    QelMutex mutex;
    uint8_t enabled;
    uint8_t muted; // read by the owner, not by the processing
    uint32_t samplingRate;
    uint32_t numberOfChannels;
    uint32_t frameSize;         // interleaved samples per call
    int32_t targetLevelDb;      // as given
    uint32_t rateIndex;         // position in 48000, 44100, ..., 8000
    uint32_t subFrameLength;    // per channel (10 ms; 440 at 44100 Hz)
    uint32_t smoothLength;      // S, 5 ms
    const int64_t* smoothCurve; // S entries, Q23, 0 to 1
    const int64_t* gainTable;   // 17 per-sample factors, Q30
    int64_t minGainStep;        // 5 dB per second
    int64_t maxGainStep;        // 40 dB per second

    uint32_t subFramesPerFrame;
    uint32_t subFrameSamples; // sub-frame length x channels
    int32_t adaptationCount;  // saturates at 20
    int32_t firstStep;
    int32_t speechActive;
    int64_t target;         // Q16
    int64_t activityMargin; // Q30
    int64_t noiseFloor;     // Q16
    int64_t gain;           // Q23
    int64_t upFactor;       // Q30
    int64_t downFactor;     // Q30
    int64_t level1;         // Q16 short-term trackers
    int64_t level2;
    int64_t level3;
    int64_t speechLevel;       // Q16
    int64_t relativeLevel;     // Q23: speech level x gain / target
    int64_t clipLevel;         // Q23 scale
    int64_t speechMinimum;     // Q16
    int64_t backgroundLevel;   // Q16
    int64_t backgroundCeiling; // Q16
    int32_t subFrameFlags[QEL_AUDIO_OLD_AGC_MAX_SUB_FRAMES];
    uint32_t currentSubFrame;
    uint32_t previousSubFramePosition;
    uint32_t delayLength; // D = S x channels
    int16_t delayLine[QEL_AUDIO_OLD_AGC_DELAY_LINE];

    // Work areas: the delay line followed by the frame being processed, the
    // gain of each sample and the limiter's envelopes.
    int16_t work[QEL_AUDIO_OLD_AGC_WORK];
    int64_t scaled[2 * QEL_AUDIO_OLD_AGC_MAX_SUB_FRAME];
    int64_t envelope[QEL_AUDIO_OLD_AGC_MAX_SUB_FRAME];
    int64_t endEnvelope[QEL_AUDIO_OLD_AGC_MAX_SUB_FRAME];
};

// NULL when the mutex cannot be made or the configuration is not supported
// (rate, 1 or 2 channels, at most 16 sub-frames of at most 480 samples per
// channel). The target is used within 40..90 dB. Enabled and muted start
// false.
QelAudioOldAgc* QelAudioOldAgcConstruct(QelAudioOldAgc* agc, uint32_t samplingRate,
                                        uint32_t numberOfChannels, uint32_t frameSize,
                                        int32_t targetLevelDb);
// The configuration and all adaptive state to their start values; NULL for
// an unsupported configuration.
QelAudioOldAgc* QelAudioOldAgcInitialize(QelAudioOldAgc* agc, uint32_t samplingRate,
                                         uint32_t numberOfChannels, uint32_t frameSize);
// Initialize with the current configuration; target, enabled and muted stay.
void QelAudioOldAgcReset(QelAudioOldAgc* agc);
void QelAudioOldAgcDestruct(QelAudioOldAgc* agc);
void QelAudioOldAgcEnable(QelAudioOldAgc* agc);
void QelAudioOldAgcDisable(QelAudioOldAgc* agc);
bool QelAudioOldAgcIsAgcEnabled(QelAudioOldAgc* agc);
void QelAudioOldAgcSetAudioMuting(QelAudioOldAgc* agc);
void QelAudioOldAgcSetAudioUnmuting(QelAudioOldAgc* agc);
// One flag per sub-frame of the next frame: 1 speech, 0 none, negative: do
// not adapt.
void QelAudioOldAgcUpdateVadInfo(QelAudioOldAgc* agc, const int32_t* flags);
// One frame of frameSize interleaved samples in place; nothing while
// disabled.
void QelAudioOldAgcAdjustVolume(QelAudioOldAgc* agc, int16_t* samples);
// One sub-frame of count interleaved samples; the limiter may lower the
// delay-line length of samples right before input.
void QelAudioOldAgcExecuteSubFrame(int16_t* input, int16_t* output, uint32_t count,
                                   QelAudioOldAgc* agc, int32_t flag);
// The limiter's envelope over a sub-frame of length sample frames: minGain
// from startPos to stopPos with raised-cosine attack before and release
// after. Returns whether the attack reaches back before the sub-frame.
bool QelAudioOldAgcGainAdjust(QelAudioOldAgc* agc, int32_t startPos, int32_t stopPos,
                              int32_t length, int64_t minGain, int64_t* envelope);
// The part of the attack before the sub-frame: S entries, 1.0 but for the
// last length ones.
void QelAudioOldAgcGainAdjustEnd(QelAudioOldAgc* agc, int32_t length, int64_t lastGain,
                                 int64_t* envelope);
