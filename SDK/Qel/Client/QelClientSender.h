#pragma once
// The client sender: what the encoder host services call of it.
#include <cstdint>

#include "SDK/Qel/Os/QelDataBuffer.h"

struct QelClientSender;
struct QelEncoderPacketMetaData;
struct QelEncoderPlugIn;
struct QelMedia;

// Builds the next RTP header and sends the packet; the bytes sent (0 on failure).
uint32_t QelClientSenderSendEncodedFrame(QelClientSender* sender, QelDataBuffer* packet,
                                         const QelEncoderPacketMetaData* metaData, void* userData,
                                         bool flag);
// The measured send rate, bits per second.
uint32_t QelClientSenderGetBitRate(QelClientSender* sender);
// Resizes the retransmission cache.
bool QelClientSenderSetCacheSize(QelClientSender* sender, uint32_t size);
// The encoder table registered for a payload type of the sender's media
// type, as the remote side negotiated it: the negotiated format is assigned
// into media (constructed by the caller) and the table's user data stored in
// *userData. NULL when the payload type or its codec is unknown.
const QelEncoderPlugIn* QelClientSenderGetEncoderPlugIn(QelClientSender* sender,
                                                        uint32_t payloadType, QelMedia* media,
                                                        void** userData);
