#pragma once
// The Opus ("OPUS") decoder plug-in: every received packet becomes one
// "*PCM" frame. Up to three missing packets are recovered from the next
// packet's in-band forward error correction (or concealed by the codec when
// it carries none); packets arriving out of order are dropped.
#include <opus/opus.h>

#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Utils/QelString.h"
#include "Samples/AudioPluginSamples/Common/QelAudioPlugInCommon.h"

struct QelOpusDecoderPlugInInstance
{
    QelDecoder base;
    QelAllocator* allocator;
    uint32_t clockRate;
    uint32_t channels;
    OpusDecoder* state;
    QelMediaFormat format;        // "*PCM"
    uint32_t minimumFrameSize;    // 20 ms, per channel
    uint32_t minimumFrameSamples; // over all channels
    QelPcmFrame decoded;          // the packets' frames, sized by the first packet
    QelPcmFrame concealed;        // the recovered frames, 20 ms at first
    uint32_t nextTimestamp;
    QelAudioPlugInSequence sequence;
    QelClientReceiver* owner;
    void* userData;
    QelString name; // the receiver's, the prefix of the log lines
};

const QelDecoderPlugIn* QelOpusDecoderPlugInGetPlugIn();

QelDecoder* QelOpusDecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                       QelClientReceiver* receiver, void* userData,
                                       QelAllocator* allocator);
void QelOpusDecoderPlugInDestroy(QelDecoder* decoder);
bool QelOpusDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                QelMediaPayload* payload);
bool QelOpusDecoderPlugInReceiveFrame(QelDecoder* decoder, const QelRtpHeader* header,
                                      QelMediaPayload* payload);
uint32_t QelOpusDecoderPlugInGetVersion(QelDecoder* decoder);
void QelOpusDecoderPlugInSetEncoderVersion(QelDecoder* decoder, uint32_t version);
