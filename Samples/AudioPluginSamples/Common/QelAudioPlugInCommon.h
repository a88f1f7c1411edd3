#pragma once
// What the audio codec plug-ins (Speex, Opus, RED) share: taking the PCM
// frame out of an encoder's input, the checks of its format, the metadata of
// an audio packet, the receive-order check of a decoder and the delivery of
// a decoded PCM frame to the receiver.
#include <cstdint>

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

// Appends "*PCM", the input format of every audio encoder; false when the
// vector cannot grow.
bool QelAudioPlugInAppendPcmFormat(QelVector_QelMediaFormat* formats);

// The 16-bit PCM frame of a "*PCM" audio frame (and the audio frame through
// audio); NULL for any other frame.
QelPcmFrame* QelAudioPlugInGetPcmFrame(QelMediaFrame* frame, QelAudioFrame** audio);

// Samples per channel of a PCM frame (0 without channels).
uint32_t QelAudioPlugInSamplesPerChannel(const QelPcmFrame* pcm);

// The encoder's checks of a PCM frame, in this order, each logging its ERROR
// line in category: the sample rate equals clockRate; at least minimumSamples
// per channel (the message names codec); the channel count equals channels.
bool QelAudioPlugInCheckPcmFrame(const QelPcmFrame* pcm, uint32_t clockRate,
                                 uint32_t minimumSamples, uint32_t channels, const char* codec,
                                 QelLogCategory category);
// Only the sample rate, as above.
bool QelAudioPlugInCheckSampleRate(const QelPcmFrame* pcm, uint32_t clockRate,
                                   QelLogCategory category);

// An audio packet: the increment, marker set, no FEC, the capture time, not
// cached, not intra, precedence class 1, drop category 0.
QelEncoderPacketMetaData QelAudioPlugInPacketMetaData(uint32_t timestampIncrement,
                                                      int64_t elapsedTime);

// Receive order of a decoder. The first packet sets the reference; a later
// one whose sequence number lies before the expected one (16-bit serial
// arithmetic) is refused with the WARNING "%s Dropping an out of order
// packet" (name first) in category.
struct QelAudioPlugInSequence
{
    uint16_t expected;
    bool started;
};
void QelAudioPlugInSequenceConstruct(QelAudioPlugInSequence* sequence);
// The gap to the expected sequence number (0 for the first packet), or -1
// for a refused packet; the expected number then stays.
int32_t QelAudioPlugInSequenceAccept(QelAudioPlugInSequence* sequence, uint16_t sequenceNumber,
                                     const char* name, QelLogCategory category);

// Gives a PCM frame new storage for count samples (over all channels), their
// values unset; false when it cannot be allocated.
bool QelAudioPlugInAllocatePcmSamples(QelPcmFrame* pcm, uint32_t count, QelAllocator* allocator);

// Hands a decoded frame to the receiver: an audio frame over the PCM frame's
// samples with the given times and the negotiated codec name. False when the
// audio frame cannot be made.
bool QelAudioPlugInDeliverPcmFrame(QelDecoder* decoder, const QelPcmFrame* pcm, int64_t elapsedTime,
                                   int64_t timeStamp, void* userData, QelAllocator* allocator);
