#pragma once
// Acoustic echo suppression on the microphone path. The playback path hands
// in the mixed reference with its voice flags; the capture path hands in
// microphone frames with theirs and gets them back with the echo removed.
// The suppressor works on 10 ms sub-frames with 50 % overlapping 20 ms
// windows in the frequency domain: a delay-aligned reference, noise floors
// and an echo path magnitude per bin give a suppression gain per bin, a
// comfort noise shaped like the microphone's background fills what was
// removed, and a second, noise-floor-driven stage cleans the residue. The
// echo delay is searched on the two signals (the microphone side), and the
// echo coupling and a per-sub-frame echo gain decide how hard to suppress.
//
// Threads: reference blocks arrive on the playback thread, frames on the
// capture thread; both take the suppressor's recursive mutex, then the
// microphone side's, then the speaker side's. The on flag is atomic.
#include <atomic>

#include "QelAppCapturerAudioInfo.h"
#include "QelAppRendererAudioInfo.h"
#include "QelAudioEchoDetector.h"
#include "QelAudioRFFT.h"
#include "QelAudioResampler.h"
#include "QelAudioSpectral.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"

#define QEL_AUDIO_AES_FLAG_RING 96
#define QEL_AUDIO_AES_HISTORY 10
#define QEL_AUDIO_AES_FLAG_WINDOW 5
#define QEL_AUDIO_AES_MAX_BANDS 64
#define QEL_AUDIO_AES_MAX_SUB_FRAMES 16
#define QEL_AUDIO_AES_MAX_REFERENCE_FLAGS 40

struct QelAudioAES
{
    std::atomic<bool> on;
    int32_t streamCount;
    QelMutex mutex;

    // Everything from here on belongs to one configuration: a
    // re-configuration replaces it as a whole, under the mutex.
    uint32_t sampleRate;     // F
    uint32_t referenceRate;  // the reference resampler converts from it
    uint32_t subFrameLength; // L = F / 100
    uint32_t frameLength;    // M
    uint32_t windowLength;   // 2 L
    uint32_t fftSize;        // N
    uint32_t halfFftSize;    // N / 2
    uint32_t extraDelay;     // E
    uint32_t extraDelayPlusFrame;
    uint32_t refRingLength; // R = E + 25 M
    uint32_t subFrames;     // K = M / L
    int32_t refNoiseCounter;
    int32_t micNoiseCounter;
    int32_t delaySubFrames;
    int32_t delaySamples;
    uint32_t extraDelaySubFrames; // E / L
    uint32_t flagRingLength;      // 96
    uint32_t historyDepth;        // 10

    int32_t refSpeechRing[QEL_AUDIO_AES_FLAG_RING];
    int32_t refPeriodicRing[QEL_AUDIO_AES_FLAG_RING];
    int32_t refActivityRing[QEL_AUDIO_AES_FLAG_RING];
    uint32_t flagWrite;
    uint32_t flagRead;
    int32_t currentRefDecisions[QEL_AUDIO_AES_MAX_SUB_FRAMES];
    int32_t micSpeechWindow[QEL_AUDIO_AES_FLAG_WINDOW]; // entry 0 the newest
    int32_t refSpeechWindow[QEL_AUDIO_AES_FLAG_WINDOW];
    uint32_t refWrite;
    uint32_t refRead;
    uint8_t nearEndOnly;

    QelAudioBandTable bands;

    // Spectral state.
    int32_t subFrameCounter;
    float micLevel;
    float micLevel2;
    float previousRatio;
    int32_t firstFloor;
    float residualLevel; // lambda, dB
    float floorGain;
    float gainScale;
    float gainExponent;
    float micBandNoise[QEL_AUDIO_AES_MAX_BANDS];
    float outputBandPower[QEL_AUDIO_AES_MAX_BANDS];
    float residualBandFloor[QEL_AUDIO_AES_MAX_BANDS];
    float matchBandGain[QEL_AUDIO_AES_MAX_BANDS];
    float residualBandGain[QEL_AUDIO_AES_MAX_BANDS];

    // The frame's echo gains, update flags and correlations per sub-frame.
    float echoGains[QEL_AUDIO_AES_MAX_SUB_FRAMES];
    int32_t updateFlags[QEL_AUDIO_AES_MAX_SUB_FRAMES];
    float coarseCorr[QEL_AUDIO_AES_MAX_SUB_FRAMES];
    float fineCorr[QEL_AUDIO_AES_MAX_SUB_FRAMES];
    float fullCorr[QEL_AUDIO_AES_MAX_SUB_FRAMES];

    // One block from the allocator holds every float array below.
    float* block;
    size_t blockFloats;
    float* refRing;          // R
    float* refFloat;         // 20 M
    float* micFloat;         // 20 M
    float* window;           // 2 L
    float* refWindow;        // N
    float* micWindow;        // N
    float* work;             // N
    float* refSpectrum;      // N
    float* micSpectrum;      // N
    float* refPowerHistory;  // 10 x bins
    float* micPowerHistory;  // 10 x bins
    float* micPowerRing;     // 5 x bins
    float* micPowerAverage;  // 5 x bins
    float* refNoiseFloor;    // bins
    float* refNoiseSmooth;   // bins
    float* micNoiseFloor;    // bins
    float* micNoiseSmooth;   // bins
    float* echoPath;         // bins: H
    float* suppressionGain;  // bins
    float* comfortSpectrum;  // N
    float* comfortPower;     // bins
    float* matchedNoise;     // N
    float* residualNoise;    // N
    float* matchBinGain;     // bins
    float* residualBinGain;  // bins
    float* residualBinFloor; // bins
    float* overlap;          // L
    uint32_t* comfortTable;  // 2 L generator states

    QelAudioRFFT rfft;
    QelAllocator* allocator;
    QelAudioEchoDetector* detector;
    QelAppRendererAudioInfo* spkInfo;
    QelAppCapturerAudioInfo* micInfo;
    QelAudioResampler* resampler; // reference rate to F, 16-bit mono
};

// NULL for a NULL object or allocator, a rate other than 8000, 11025,
// 16000, 22050, 24000, 32000, 44100 or 48000 Hz, a frame that is not 1 to 16
// whole sub-frames, or when a part cannot be made (all released).
QelAudioAES* QelAudioAESConstruct(QelAudioAES* aes, uint32_t frameLength, uint32_t sampleRate,
                                  uint32_t extraDelay, QelAllocator* allocator);
void QelAudioAESDestruct(QelAudioAES* aes);
// Re-configures a constructed suppressor in place for a new frame length,
// rate and extra delay, under its own mutex, keeping the object, its mutex,
// the on flag and the stream count; the state restarts from its initial
// values. On failure the old configuration stays and the result is false.
bool QelAudioAESReconfigure(QelAudioAES* aes, uint32_t frameLength, uint32_t sampleRate,
                            uint32_t extraDelay);
void QelAudioAesSetAesOn(QelAudioAES* aes);
void QelAudioAesSetAesOff(QelAudioAES* aes);
bool QelAudioAesIsAesOn(QelAudioAES* aes);
void QelAudioAESReset(QelAudioAES* aes);
void QelAudioAesAddStream(QelAudioAES* aes);
void QelAudioAesRemoveStream(QelAudioAES* aes);
void QelAudioAesSetStreamNum(QelAudioAES* aes, uint32_t n);
int32_t QelAudioAesGetStreamNum(QelAudioAES* aes);
// The reference: 16-bit interleaved, 1 or 2 channels (sampleCount counts
// all), at most 400 ms; flagCount (at most 40) flags of each kind.
// activityFlags may be raised by the onset rule.
void QelAudioAESUpdateReferenceInformation(QelAudioAES* aes, const int16_t* samples,
                                           uint32_t sampleCount, const int32_t* speechFlags,
                                           const int32_t* periodicFlags, int32_t* activityFlags,
                                           uint32_t flagCount, uint32_t referenceRate,
                                           uint32_t channels);
// One microphone frame of M samples with K flags of each kind; output may be
// micSamples. Returns the echo delay estimate in ms (10..300), 0 for a NULL
// argument.
int32_t QelAudioAESRunEchoSuppressor(QelAudioAES* aes, const int16_t* micSamples,
                                     const int32_t* speechFlags, const int32_t* periodicFlags,
                                     int32_t* activityFlags, int16_t* output);
void QelAudioAESGetLatestSpkVadInfo(QelAudioAES* aes, int32_t* flags, int32_t count);
void QelAudioAESGetCurrentReferenceVadDecesions(QelAudioAES* aes, int32_t* flags, uint32_t* count);
// dB; -99 for NULL or off, at most -80 before seven coupling updates.
int32_t QelAudioAesGetEchoCoupling(QelAudioAES* aes);
// Spreads B band values over bins 2 .. the end of the last band.
void QelAudioMagnitudeInterpolation(QelAudioAES* aes, const float* bandValues, float* binValues);
