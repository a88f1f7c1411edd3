#pragma once
// Noise suppression on the capture path: a short-time spectral method on
// 10 ms sub-frames with a 20 ms sine window. Per-band gains from an adaptive
// noise estimate are interpolated onto the bins, a comfort noise shaped like
// the estimated noise fills what the gains remove, and the signal is rebuilt
// by inverse FFT and overlap-add; the output lags the input by 10 ms.
// Single-precision floats; every operation takes the object's recursive
// mutex (the capture thread runs frames while the application switches,
// queries or resets it).
#include "QelAudioRFFT.h"
#include "QelAudioSpectral.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_NS_MAX_BANDS 64
#define QEL_AUDIO_NS_VOICE_HISTORY 5
#define QEL_AUDIO_NS_RING 5

struct QelAudioNS
{
    QelMutex mutex;
    QelAllocator* allocator;
    uint32_t samplingRate;
    uint32_t subFrameLength; // L = rate / 100
    uint32_t windowLength;   // W = 2 L
    uint32_t fftSize;        // N, a power of two >= W
    uint32_t halfSize;       // H = N / 2
    uint32_t frameSize;      // samples per call
    uint32_t subFramesPerCall;
    QelAudioRFFT rfft; // forward scaled by 1 / N

    QelAudioBandTable bands; // derived at initialisation

    uint8_t on;
    int32_t level; // 0..2, indexes the suppression targets
    int32_t voiceHistory[QEL_AUDIO_NS_VOICE_HISTORY];
    float bandPower[QEL_AUDIO_NS_MAX_BANDS];
    float bandNoise[QEL_AUDIO_NS_MAX_BANDS];
    float bandGains[QEL_AUDIO_NS_MAX_BANDS];
    uint32_t ringCounter;
    uint32_t activeSubFrames;
    uint8_t firstUpdate;
    float suppression; // s, dB
    float floorGain;   // g0 = 10^(s / 20)
    float gainScale;   // c
    float gamma;
    bool unitGains; // test hook: gains of 1 and no comfort noise

    // One block from the allocator holds every array below.
    float* block;
    size_t blockFloats;
    float* window;         // W
    float* analysis;       // W: previous and current sub-frame
    float* overlap;        // L
    float* noiseSpectrum;  // H + 1
    float* binGains;       // H + 1
    float* comfortGains;   // H + 1
    float* powerRing;      // 5 x (H + 1)
    float* smoothRing;     // 5 x (H + 1)
    float* frame;          // N: windowed, zero-padded
    float* spectrum;       // N: X, packed
    float* comfort;        // N: C, packed
    float* comfortPower;   // H + 1
    float* power;          // H + 1: P
    float* synthesis;      // N: inverse output
    float* input;          // frame size: the call's samples as floats
    uint32_t* noiseStates; // W comfort-noise generator states
};

// NULL for a rate other than 8000, 11025, 16000, 22050, 24000, 32000, 44100
// or 48000 Hz, a frame size that is not a whole number of 10 ms sub-frames,
// or when the mutex, the FFT or memory cannot be had (all released).
QelAudioNS* QelAudioNSConstruct(QelAudioNS* ns, uint32_t frameSize, uint32_t samplingRate,
                                QelAllocator* allocator);
void QelAudioNSDestruct(QelAudioNS* ns);
// All adaptive state to its start values, level 1 included.
void QelAudioNSInitial(QelAudioNS* ns);
// QelAudioNSInitial under the mutex; nothing for NULL.
void QelAudioNSReset(QelAudioNS* ns);
void QelAudioNSSetNSOn(QelAudioNS* ns);
void QelAudioNSSetNSOff(QelAudioNS* ns);
bool QelAudioNSIsNSOn(QelAudioNS* ns);
// 0 (22 dB), 1 (16 dB) or 2 (10 dB); another value keeps the old level and
// is logged.
void QelAudioNSSetNsLevel(QelAudioNS* ns, int32_t level);
int32_t QelAudioNSGetNsLevel(QelAudioNS* ns);
// One frame of frameSize samples (input and output may be the same buffer)
// with one speech flag per sub-frame.
void QelAudioNSRunNoiseSuppressor(QelAudioNS* ns, const int16_t* input, const int32_t* speechFlags,
                                  int16_t* output);
// Spreads the B band values over bins 2 .. H - 1 (bin H keeps its value).
void QelAudioMagnitudeInterpolationNS(QelAudioNS* ns, const float* bandValues, float* binValues);
