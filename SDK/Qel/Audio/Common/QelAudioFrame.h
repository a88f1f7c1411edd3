#pragma once
// The audio kind of media frame. A frame of format "*PCM" owns a QelPcmFrame
// (its base references it, size 0); a frame of any other format carries coded
// payload bytes, either referenced or owned as a copy. Audio frames add
// timing, the codec that made or is to take them, a level and a speech flag.
#include "QelPcmFrame.h"
#include "SDK/Qel/Media/Common/QelMediaFrame.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelAudioFrame
{
    QelMediaFrame base;      // source type 1
    QelInt64 timeStamp;      // wall-clock time, ns
    QelInt64 elapsedTime;    // media time, ns
    QelString codecMimeType; // empty after construction
    void* codecData;         // travels with the codec name
    bool energyPresent;
    int32_t energy; // level in whole dB (-96..-5)
    bool speechDetected;
};

// The four-character code of 16-bit PCM audio, "*PCM".
uint32_t QelAudioFramePcmFourCC();

// A "*PCM" frame holding its own copy of pcmFrame (the samples are shared).
QelAudioFrame* QelAudioFrameConstruct(QelAudioFrame* frame, const QelPcmFrame* pcmFrame,
                                      QelInt64 elapsedTime, QelInt64 timeStamp,
                                      QelAllocator* allocator);
// References the caller's object, which must outlive the frame; with the
// format "*PCM" the object is a QelPcmFrame and the frame keeps a copy of it.
QelAudioFrame* QelAudioFrameConstructFromStaticBuffer(QelAudioFrame* frame, void* object,
                                                      const QelMediaFormat* format,
                                                      QelInt64 elapsedTime, QelInt64 timeStamp,
                                                      QelAllocator* allocator);
// Owns a copy of the size bytes (the way codecs hand out coded audio).
QelAudioFrame* QelAudioFrameConstructFromContiguousBuffer(QelAudioFrame* frame, const void* bytes,
                                                          QelSizeT size,
                                                          const QelMediaFormat* format,
                                                          QelInt64 elapsedTime, QelInt64 timeStamp,
                                                          QelAllocator* allocator);
QelAudioFrame* QelAudioFrameConstruct_(QelAudioFrame* frame, void* object, QelSizeT size,
                                       uint8_t ownership, const QelMediaFormat* format,
                                       QelInt64 elapsedTime, QelInt64 timeStamp,
                                       QelAllocator* allocator);
QelAudioFrame* QelAudioFrameConstructCopy(QelAudioFrame* frame, const QelAudioFrame* other);
// NULL on failure; the destination is then unchanged or, after the payload
// was taken over, differs only in its codec name.
QelAudioFrame* QelAudioFrameAssign(QelAudioFrame* frame, const QelAudioFrame* other);
void QelAudioFrameDestruct(QelAudioFrame* frame);

// The same object when the media frame is an audio frame, else NULL.
QelAudioFrame* QelAudioFrameCastFromMediaFrame(QelMediaFrame* mediaFrame);
QelMediaFrame* QelAudioFrameGetBase(QelAudioFrame* frame);
const QelMediaFormat* QelAudioFrameGetFormat(const QelAudioFrame* frame);
QelAllocator* QelAudioFrameGetAllocator(const QelAudioFrame* frame);
// The QelPcmFrame of a "*PCM" frame, the payload bytes otherwise.
void* QelAudioFrameGetFrame(const QelAudioFrame* frame);
QelSizeT QelAudioFrameGetSize(const QelAudioFrame* frame);
QelInt64 QelAudioFrameGetElapsedTime(const QelAudioFrame* frame);
QelInt64 QelAudioFrameGetTimeStamp(const QelAudioFrame* frame);
bool QelAudioFrameIsPcm(const QelAudioFrame* frame);

bool QelAudioFrameSetCodec(QelAudioFrame* frame, const QelString* mimeType, void* codecData);
const QelString* QelAudioFrameGetCodecMimeType(const QelAudioFrame* frame);
void* QelAudioFrameGetCodecData(const QelAudioFrame* frame);
bool QelAudioFrameSetEnergy(QelAudioFrame* frame, int32_t energy);
int32_t QelAudioFrameGetEnergy(const QelAudioFrame* frame);
bool QelAudioFrameCheckEnergyPresent(const QelAudioFrame* frame);
bool QelAudioFrameSetSpeechDetected(QelAudioFrame* frame, bool flag);
bool QelAudioFrameGetSpeechDetected(const QelAudioFrame* frame);
