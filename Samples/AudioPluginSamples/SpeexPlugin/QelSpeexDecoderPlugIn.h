#pragma once
// The Speex ("SPEEX") decoder plug-in: every received payload becomes one
// "*PCM" frame per Speex frame. Up to three missing frames are concealed by
// the codec; packets arriving out of order are dropped.
#include <speex/speex.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_stereo.h>

#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Utils/QelString.h"
#include "Samples/AudioPluginSamples/Common/QelAudioPlugInCommon.h"

struct QelSpeexDecoderPlugInInstance
{
    QelDecoder base;
    QelAllocator* allocator;
    uint32_t clockRate;
    uint32_t channels;
    const SpeexMode* mode;
    SpeexBits bits;
    void* state;
    int32_t frameSize;        // samples per channel
    uint32_t samplesPerFrame; // over all channels
    QelPcmFrame pcm;          // one Speex frame, reused
    uint32_t nextTimestamp;
    QelAudioPlugInSequence sequence;
    QelClientReceiver* owner;
    void* userData;
    QelString name;           // the receiver's, the prefix of the log lines
    SpeexStereoState* stereo; // with two channels
    SpeexCallback stereoHandler;
};

const QelDecoderPlugIn* QelSpeexDecoderPlugInGetPlugIn();

QelDecoder* QelSpeexDecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                        QelClientReceiver* receiver, void* userData,
                                        QelAllocator* allocator);
void QelSpeexDecoderPlugInDestroy(QelDecoder* decoder);
bool QelSpeexDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                 QelMediaPayload* payload);
bool QelSpeexDecoderPlugInReceiveFrame(QelDecoder* decoder, const QelRtpHeader* header,
                                       QelMediaPayload* payload);
uint32_t QelSpeexDecoderPlugInGetVersion(QelDecoder* decoder);
void QelSpeexDecoderPlugInSetEncoderVersion(QelDecoder* decoder, uint32_t version);
