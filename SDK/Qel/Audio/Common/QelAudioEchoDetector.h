#pragma once
// Decides from voice activity alone whether far-end speech is followed by
// microphone activity (echo) and when the microphone stays silent after it
// (time to lower a weak coupling estimate).
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTypes.h"

#define QEL_AUDIO_ECHO_DETECTOR_MIC_RING 35
#define QEL_AUDIO_ECHO_DETECTOR_RING 100

struct QelAudioAES;

struct QelAudioEchoDetector
{
    int32_t micActivity[QEL_AUDIO_ECHO_DETECTOR_MIC_RING];
    int32_t micIndex;
    int32_t ringA[QEL_AUDIO_ECHO_DETECTOR_RING]; // 1: far-end speech heard back
    int32_t ringB[QEL_AUDIO_ECHO_DETECTOR_RING]; // 1: far-end speech not heard
    int32_t ringIndex;
    int32_t sumA;
    int32_t sumB;
    int32_t refSubFrameCount; // since the previous microphone frame
    int32_t farEndSpeech;     // cumulative
    uint8_t echo;
    uint8_t weakCoupling;
    int64_t micTotal;
    QelMutex mutex;
};

QelAudioEchoDetector* QelAudioEchoDetectorConstruct(QelAudioEchoDetector* detector);
void QelAudioEchoDetectorReset(QelAudioEchoDetector* detector);
void QelAudioEchoDetectorDestruct(QelAudioEchoDetector* detector);
// One microphone frame of count activity flags against the reference
// periodic flags that arrived since the previous frame.
void QelAudioEchoDetectorRun(QelAudioEchoDetector* detector, QelAudioAES* aes,
                             const int32_t* micActivityFlags, uint32_t count);
void QelAudioEchoDetectorUpdateRefFrameCnt(QelAudioEchoDetector* detector, int32_t n);
void QelAudioEchoDetectorResetRefFrameCnt(QelAudioEchoDetector* detector);
// True for NULL.
bool QelAudioEchoDetectorIsEcho(QelAudioEchoDetector* detector);
// False for NULL.
bool QelAudioEchoDetectorIsTimeToUpdateWeakCoupling(QelAudioEchoDetector* detector);
