#pragma once
// The G.711 mu-law ("PCMU") decoder plug-in: every received packet becomes a
// "*PCM" frame of 8000 Hz mono 16-bit samples. Lost packets are counted,
// not concealed.
#include "SDK/Qel/Audio/G711/Codec/Decoder/QelG711Decoder.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

struct QelG711DecoderPlugInInstance
{
    QelDecoder base;
    uint32_t sourceId;
    QelMediaFormat format; // "*PCM"
    QelClientReceiver* receiver;
    QelAllocator* allocator;
    void* userData;
    bool started;
    uint16_t expectedSequence;
    uint32_t firstTimestamp;
    QelG711Decoder codec;
};

const QelDecoderPlugIn* QelG711DecoderPlugInGetPlugIn();

QelDecoder* QelG711DecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                       QelClientReceiver* receiver, void* userData,
                                       QelAllocator* allocator);
void QelG711DecoderPlugInDestroy(QelDecoder* decoder);
bool QelG711DecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                QelMediaPayload* payload);
uint32_t QelG711DecoderPlugInGetVersion(QelDecoder* decoder);
void QelG711DecoderPlugInSetEncoderVersion(QelDecoder* decoder, uint32_t version);
