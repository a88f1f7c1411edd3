#pragma once
// The redundant-audio ("RED") decoder plug-in: one inner decoder per binding
// (created through the receiver's codec registry); every received RFC 2198
// payload is split into its blocks, and each block not decoded before goes
// to the inner decoder of its payload type, so that a lost packet is filled
// from the redundancy of the next one. The inner decoders hand their frames
// straight to the receiver.
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/MediaPayload/QelRedRtp.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelRedDecoderPlugInInstance
{
    QelDecoder base;
    QelAllocator* allocator;
    uint32_t clockRate;
    QelMediaFormat format; // "*PCM"
    bool started;
    uint32_t innerCount;
    uint16_t lastSequence;
    uint32_t lastTimestamp; // the newest timestamp decoded
    QelRedRtp red;
    QelClientReceiver* receiver;
    QelString name; // the receiver's, the prefix of the log lines
    void* userData;
    QelVector_QelVoidPtr innerDecoders; // in binding order
};

const QelDecoderPlugIn* QelRedDecoderPlugInGetPlugIn();

QelDecoder* QelRedDecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                      QelClientReceiver* receiver, void* userData,
                                      QelAllocator* allocator);
void QelRedDecoderPlugInDestroy(QelDecoder* decoder);
bool QelRedDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                               QelMediaPayload* payload);
bool QelRedDecoderPlugInReceiveFrame(QelDecoder* decoder, const QelRtpHeader* header,
                                     QelMediaPayload* payload);
uint32_t QelRedDecoderPlugInGetVersion(QelDecoder* decoder);
void QelRedDecoderPlugInSetDecoderVersion(QelDecoder* decoder, uint32_t version);
