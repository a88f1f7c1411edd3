#pragma once
// Voice activity detection on 10 ms sub-frames of 16-bit PCM: per sub-frame
// a speech flag, a periodic (voiced) speech flag and an activity flag, and a
// level in dB per call. The audio is resampled to 8 kHz (first channel),
// high-pass filtered, and analysed by a pitch tracker on every sub-frame and
// by an LPC and two-band energy stage with adaptive noise and signal
// estimates on every second one. Integer arithmetic throughout.
//
// The caller's buffer comes back holding the audio of 10 ms earlier (the
// first 10 ms after construction are silence). A call handles at most eight
// sub-frames; longer blocks are cut into chunks by the caller. There is no
// reset: a new rate or channel count means destruct and construct again.
// No locking: one audio path owns an instance.
#include "QelAudioCircularBuffer.h"
#include "QelAudioResampler.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_VAD_MAX_SUB_FRAMES 8
#define QEL_AUDIO_VAD_SUB_FRAME_8K 80
#define QEL_AUDIO_VAD_HISTORY_8K 248
#define QEL_AUDIO_VAD_HISTORY_2K 62
#define QEL_AUDIO_VAD_AUTOCORRELATION_LAGS 17
#define QEL_AUDIO_VAD_ANALYSIS_LENGTH 161

// Work areas of one instance, allocated with it.
struct QelAudioVadWork
{
    int16_t resampled[2 * QEL_AUDIO_VAD_SUB_FRAME_8K * 2]; // resampler output, spare room
    int64_t frameQ10[QEL_AUDIO_VAD_SUB_FRAME_8K];          // first channel x 2^10
    int64_t highPassed[QEL_AUDIO_VAD_SUB_FRAME_8K];
    int64_t windowed[QEL_AUDIO_VAD_ANALYSIS_LENGTH];
    int64_t residual[QEL_AUDIO_VAD_ANALYSIS_LENGTH];
    int64_t lpc10[11];
    int64_t lpc8[9];
    int64_t lpc8Autocorrelation[9];
    int64_t durbinMatrix[11][11];
    int64_t durbinError[11];
    int64_t durbinReflection[11];
};

struct QelAudioVad
{
    uint32_t frameSize; // interleaved samples per 10 ms
    uint32_t numberOfChannels;
    uint32_t samplingRate;
    QelAllocator* allocator;
    QelAudioResampler* resampler; // device rate to 8 kHz, owned
    QelAudioCircularBuffer* ring; // input ring with the 10 ms delay, owned
    uint32_t frameSize8kHz;       // 80
    // Flags of the sub-frames of the last call (0 or 1).
    int32_t speechFlags[QEL_AUDIO_VAD_MAX_SUB_FRAMES];
    int32_t periodicFlags[QEL_AUDIO_VAD_MAX_SUB_FRAMES];
    int32_t activityFlags[QEL_AUDIO_VAD_MAX_SUB_FRAMES];
    uint32_t numberOfSubFrames; // handled by the last call

    // Detector state; Q30 and Q16 mark scaled values.
    uint32_t subFrameCount; // saturates at 300
    int32_t analysisToggle; // the analysis stage runs when 1
    int32_t rawSpeechRun;
    int32_t energyRun;
    int32_t decision; // N
    int32_t pitchLag;
    int32_t trackedLag;
    int32_t lagHistory[4]; // oldest first
    int32_t lagConsistency[2];
    int32_t periodic;
    int32_t stationary;
    int32_t energyHangover;
    int32_t noiseAdaptationCount;
    int32_t energyAboveCount;
    int32_t fullRateRun;
    int32_t hangoverCount;
    int32_t inHangover;
    int32_t noiseRiseCount;
    int32_t voicedCount;
    int32_t signalAdapted;
    int32_t rateDecision;   // -1, 0, 1
    int32_t energyDecision; // -1, 1
    uint64_t beta;          // Q30
    int64_t spectralDistance;
    int64_t energyThreshold;
    int32_t previousRate;
    int32_t lagWindow[3];     // oldest first
    int32_t trackedWindow[3]; // oldest first
    int32_t snrIndex[2];
    uint64_t noiseEstimate[2];  // B
    uint64_t signalEstimate[2]; // S
    uint64_t smoothedEnergy[2]; // Esm
    uint64_t snrRatio[2];       // Q16
    int64_t noiseFilterAutocorrelation[9];
    int64_t bandEnergy[2];
    int64_t history8k[QEL_AUDIO_VAD_HISTORY_8K]; // high-passed, oldest first
    int64_t history2k[QEL_AUDIO_VAD_HISTORY_2K]; // decimated, oldest first
    int64_t autocorrelationHistory[4][QEL_AUDIO_VAD_AUTOCORRELATION_LAGS]; // newest first
    int64_t averagedAutocorrelation[4][9];                                 // newest first
    int64_t highPassInput[3][2];  // per section: x[n-1], x[n-2]
    int64_t highPassOutput[3][2]; // per section: y[n-1], y[n-2]
    int64_t decimatorState[3];    // newest first
    QelAudioVadWork* work;
};

// NULL (everything released) when an allocation or the resampler fails, and,
// with an ERROR line, for a rate whose 10 ms are not a whole number of 8 kHz
// samples (11025 and 22050 Hz among them), a channel count of 0 or a
// sub-frame above 960 samples, or a frameSize other than rate x channels /
// 100.
QelAudioVad* QelAudioVadConstruct(QelAudioVad* vad, uint32_t samplingRate,
                                  uint32_t numberOfChannels, uint32_t frameSize,
                                  QelAllocator* allocator);
// 32000 Hz, one channel, 320 samples.
QelAudioVad* QelAudioVadConstructDefault(QelAudioVad* vad, QelAllocator* allocator);
void QelAudioVadDestruct(QelAudioVad* vad);

// Returns the sub-frames handled; their flags are in the three arrays. The
// buffer (numberOfSamples interleaved samples) is rewritten with the audio of
// 10 ms earlier. energyDb is left unchanged when no sub-frame completes. A
// call that would handle more than eight sub-frames or overrun the ring is
// refused with an ERROR line: 0 sub-frames, the buffer untouched.
uint32_t QelAudioVadComputeVadAndEnergy(QelAudioVad* vad, int16_t* samples,
                                        uint32_t numberOfSamples, int32_t* energyDb,
                                        uint8_t* anySpeech, uint8_t* anyPeriodic);
uint32_t QelAudioVadComputeEnergyOnly(QelAudioVad* vad, int16_t* samples, uint32_t numberOfSamples,
                                      int32_t* energyDb);
uint32_t QelAudioVadDetectSpeech(QelAudioVad* vad, int16_t* samples, uint32_t numberOfSamples,
                                 int32_t* energyDb, uint8_t* anySpeech, uint8_t* anyPeriodic);

// Levinson-Durbin on the detector's work arrays (order at most 10): writes
// order + 1 Q16 predictor coefficients, the first -65536.
void QelAudioDurbin(QelAudioVad* vad, const int64_t* autocorrelation, int64_t* coefficients,
                    uint32_t order);
// log10(x) x 2^32, within 2e-5 x 2^32 below the exact value for
// 1 <= x <= 2^31; 40080333579 above 2^31.
int64_t QelAudioVadLog10(uint64_t x);
