#pragma once
// The microphone side of the echo suppressor. Once per microphone frame it
// keeps the microphone and speaker sub-frame counts in step, high-passes and
// decimates the microphone like the reference, measures energy and onset,
// searches the echo path delay by normalised cross-correlation of the two
// 2 kHz difference signals (coarse over 10..200 ms, fine over +/-30 ms, a
// full-rate check), keeps a histogram and a running median of the accepted
// delays, learns the echo coupling and decides each sub-frame's echo gain.
#include "QelAudioAecSignal.h"
#include "QelAppRendererAudioInfo.h"
#include "SDK/Qel/Os/QelMutex.h"

#define QEL_AUDIO_AEC_DELAY_BINS 200
#define QEL_AUDIO_AEC_DELAY_RING 40
#define QEL_AUDIO_AEC_LAG_BINS 20

// The state of one kind of energy rise of the microphone after a far-end
// burst.
struct QelAudioAecRise
{
    uint8_t active;
    uint32_t peakEnergy;
    float candidate;
    int32_t lag;
};

// Counts of recent values in bins, with the two most frequent.
struct QelAudioAecHistogram
{
    int32_t counts[QEL_AUDIO_AEC_DELAY_BINS];
    int32_t ring[QEL_AUDIO_AEC_DELAY_RING];
    int32_t ringIndex;
    int32_t recorded;
    int32_t topBin;
    int32_t topCount;
    int32_t secondBin;
    int32_t secondCount;
};

struct QelAppCapturerAudioInfo
{
    int32_t speechFlags[SPK_HIST_FRAME_NUM];
    int32_t silenceRun[SPK_HIST_FRAME_NUM];
    int32_t speechRun[SPK_HIST_FRAME_NUM];
    uint32_t energy[SPK_HIST_FRAME_NUM];
    int32_t writeIndex;
    int64_t totalSubFrames;
    int64_t totalSamples;
    int32_t micFrameIdx;
    QelAudioAecHistogram delays; // bins 10..199 ms
    int32_t delayEstimate;       // ms
    float previousOnsetRatio;
    float onsetState;
    int32_t spkBase; // spkFrameIdx when the microphone side started
    int32_t k0;      // sub-frames per frame then
    int32_t drift;
    uint32_t subFrameLength;
    QelAudioAecSignal signal;
    int32_t xCorrCoarseMinLag; // 2 kHz samples
    int32_t xCorrCoarseMaxLag;
    int32_t xCorrFineRange;
    int32_t xCorrCoarseDsFrameSize; // 400
    int32_t xCorrFineDsFrameSize;   // 80
    int64_t startOffset;            // speaker minus microphone full-rate total
    int64_t dsStartOffset;          // the same at 2 kHz (bd)
    int64_t frameDsOffset;          // speaker minus microphone 2 kHz total, this frame
    float noiseFloor;

    // Echo coupling and gains.
    float couplingFactor;
    int32_t couplingUpdates;
    float echoIndicator;
    float previousEchoGain;
    int32_t lastFrameGains; // 0..4
    float previousEnergyRatio;
    QelAudioAecRise snrRise;
    QelAudioAecRise vadRise;
    QelAudioAecHistogram riseLags; // bins 1..19 sub-frames
    float updateWeighting;

    QelMutex mutex;
    QelAllocator* allocator;
};

QelAppCapturerAudioInfo* QelAppCapturerAudioInfoConstruct(QelAppCapturerAudioInfo* info,
                                                          uint32_t sampleRate,
                                                          uint32_t subFrameLength,
                                                          QelAllocator* allocator);
void QelAppCapturerAudioInfoReset(QelAppCapturerAudioInfo* info);
void QelAppCapturerAudioInfoDestruct(QelAppCapturerAudioInfo* info);
// One microphone frame of M samples and K sub-frames. Outputs the caller has
// preset keep their values where the search does not write them (the first
// frame after a reset only activates the speaker side). activityFlags may be
// raised. level: the suppressor's fast microphone level x 4 x N.
void QelAppCapturerAudioInfoDelayEstimationUpdate(
    QelAppCapturerAudioInfo* micInfo, QelAppRendererAudioInfo* spkInfo, const int32_t* speechFlags,
    int32_t* activityFlags, uint32_t k, float level, const int16_t* samples, uint32_t m,
    float* echoGains, int32_t* updateFlags, int32_t* delaySubFrames, int32_t* delaySamples,
    float* coarseCorr, float* fineCorr, float* fullCorr, bool echoFlag, bool weakCouplingFlag,
    bool nearEndOnly);
// Normalised cross-correlation of difference samples against a reference
// window whose sums the caller slides: adds the entering and removes the
// leaving sample before use.
void QelAppCapturerAudioInfoXCorrProb_(const int32_t* mic, const int32_t* spk, int32_t n,
                                       float* corr, float* powerRatio, float* varianceRatio,
                                       double micMean, double micMeanSquare, double micVariance,
                                       int64_t* spkSum, int64_t* spkSumSquares, int32_t entering,
                                       int32_t leaving);
// The same on 16-bit samples, everything computed here.
void QelAppCapturerAudioInfoXCorrProb2_(const int16_t* a, const int16_t* b, int32_t n, float* corr,
                                        float* powerRatio, float* varianceRatio);
// Records a rise lag of 1..19 sub-frames and sets the update weighting.
void QelAppCapturerAudioInfoMicDelayEstUpdate(QelAppCapturerAudioInfo* micInfo, int32_t lag);
