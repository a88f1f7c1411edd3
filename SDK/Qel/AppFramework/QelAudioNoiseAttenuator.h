#pragma once
// Lowers the outgoing microphone signal while the local talker has been
// silent for a while, so that steady background noise is not sent at full
// level. It keeps a long (5 s) and a short (0.8 s) history of per-10-ms voice
// decisions and a running estimate of the background energy, decides when
// attenuation fades in and out, and gives a sample-by-sample ramp level. The
// microphone chain feeds it and applies the gain. Used by one thread only.
#include <cstdint>

#define VAD_LONG_HISTORY_LENGTH 500
#define VAD_SHORT_HISTORY_LENGTH 80
#define RAMP_LENGTH 3200

struct QelAudioNoiseAttenuator
{
    int32_t longHistory[VAD_LONG_HISTORY_LENGTH];
    int32_t longHistoryLength;
    int32_t longHistoryWritePos;
    int32_t longHistoryVadSum;
    int32_t shortHistory[VAD_SHORT_HISTORY_LENGTH];
    int32_t shortHistoryLength;
    int32_t shortHistoryWritePos;
    int32_t shortHistoryVadSum;
    int32_t hangoverCnt; // ramp position 0..RAMP_LENGTH
    int32_t prevHangoverCnt;
    int32_t state;            // 0 passing, 1 fading in, 2 attenuating, 3 fading out
    int32_t frameCnt;         // sub-frames fed so far
    int32_t noiseFloor;       // mean square of the background, 16-bit units squared
    int32_t attenuationDepth; // the floor in dB above -96 dBFS, 0..96
};

QelAudioNoiseAttenuator* QelAudioNoiseAttenuatorConstruct(QelAudioNoiseAttenuator* attenuator);
void QelAudioNoiseAttenuatorDestruct(QelAudioNoiseAttenuator* attenuator);
void QelAudioNoiseAttenuatorReset(QelAudioNoiseAttenuator* attenuator);
// One frame: per sub-frame its voice flag and samplesPerSubFrame samples of
// one channel, in order. Ignored whole when a pointer is missing or there
// are more flags than the short history holds.
void QelAudioNoiseAttenuatorAddNewData(QelAudioNoiseAttenuator* attenuator, const int32_t* flags,
                                       int32_t flagCount, const int16_t* samples,
                                       int32_t subFrameCount, int32_t samplesPerSubFrame);
// The state after deciding: 0 none, 1 fading in, 2 attenuating, 3 fading out.
int32_t QelAudioNoiseAttenuatorIsAttenuating(QelAudioNoiseAttenuator* attenuator);
// Advances the ramp by one sample and returns its position 0..RAMP_LENGTH.
int32_t QelAudioNoiseAttenuatorGetRampUpDownLevel(QelAudioNoiseAttenuator* attenuator);
int32_t QelAudioNoiseAttenuatorGetAttenuationDepth(const QelAudioNoiseAttenuator* attenuator);
