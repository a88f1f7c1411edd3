#pragma once
// One source of sound on a speaker (a remote participant, a ring tone): a
// jitter-tracking audio buffer at the device's format, fed with decoded
// "*PCM" frames and read block by block by the device's render path. The
// combined gain of device and stream is applied on the way in; frames are
// dropped while either is muted. Created and destroyed only by the device.
#include "SDK/Qel/Audio/Common/QelAudioBuffer.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelAudioPlaybackDevice;

struct QelAudioPlaybackStream
{
    QelMutex mutex; // started, muted, volume and the whole of PlayAudioFrame
    QelAudioPlaybackDevice* device;
    void* userData;
    QelAllocator* allocator;
    QelAudioBuffer audioBuffer;
    bool started;
    bool muted;
    uint32_t volume; // percent, no upper bound
    bool active;     // in the device's active list; written under the device mutex
    QelString name;
};

bool QelAudioPlaybackStreamInitialize();
void QelAudioPlaybackStreamUninitialize();

QelAudioPlaybackStream* QelAudioPlaybackStreamConstruct(QelAudioPlaybackStream* stream,
                                                        void* userData,
                                                        QelAudioPlaybackDevice* device,
                                                        QelAllocator* allocator);
void QelAudioPlaybackStreamDestruct(QelAudioPlaybackStream* stream);
void QelAudioPlaybackStreamSetName(QelAudioPlaybackStream* stream, const char* name);
// False for a frame that is not "*PCM" and when the buffer overflows; true
// (and the frame dropped) while stopped or muted. Scales the caller's frame
// in place (after making its samples its own).
bool QelAudioPlaybackStreamPlayAudioFrame(QelAudioPlaybackStream* stream, QelAudioFrame* frame);
void QelAudioPlaybackStreamStart(QelAudioPlaybackStream* stream);
void QelAudioPlaybackStreamStop(QelAudioPlaybackStream* stream);
bool QelAudioPlaybackStreamIsStarted(QelAudioPlaybackStream* stream);
void QelAudioPlaybackStreamMute(QelAudioPlaybackStream* stream);
void QelAudioPlaybackStreamUnmute(QelAudioPlaybackStream* stream);
bool QelAudioPlaybackStreamIsMuted(QelAudioPlaybackStream* stream);
void QelAudioPlaybackStreamSetVolume(QelAudioPlaybackStream* stream, uint32_t volume);
uint32_t QelAudioPlaybackStreamGetVolume(QelAudioPlaybackStream* stream);
bool QelAudioPlaybackStreamGetSamples(QelAudioPlaybackStream* stream, int16_t* buffer,
                                      uint32_t numberOfSamples);
void QelAudioPlaybackStreamSetActiveStatus(QelAudioPlaybackStream* stream, bool active);
bool QelAudioPlaybackStreamGetActiveStatus(const QelAudioPlaybackStream* stream);
QelAudioPlaybackDevice* QelAudioPlaybackStreamGetPlaybackDevice(const QelAudioPlaybackStream* s);
void* QelAudioPlaybackStreamGetUserData(const QelAudioPlaybackStream* stream);
const QelAudioBufferDebugInfo* QelAudioPlaybackStreamGetDebugInfo(QelAudioPlaybackStream* stream);
int64_t QelAudioPlaybackStreamGetDelay(QelAudioPlaybackStream* stream);
int64_t QelAudioPlaybackStreamGetJitterBufferDelay(QelAudioPlaybackStream* stream);
// The energy change in dB of a gain factor in percent (100: unity).
int32_t QelAudioPlaybackStreamGainToDb(uint64_t factor);
