#pragma once
// The client receiver: what the decoder host services call of it.
#include <cstdint>

struct QelClientReceiver;
struct QelDecoderPlugIn;
struct QelMedia;
struct QelMediaFrame;
struct QelString;
struct QelThreadPool;

bool QelClientReceiverProcessMedia(QelClientReceiver* receiver, QelMediaFrame* frame);
void QelClientReceiverUpdateDecodedFrameRate(QelClientReceiver* receiver, bool interpolated);
void QelClientReceiverUpdateCodecSpecificByteStats(QelClientReceiver* receiver, uint32_t index,
                                                   uint64_t bytes);
QelThreadPool* QelClientReceiverGetCodecThreadPool(QelClientReceiver* receiver);
void QelClientReceiverSendFir(QelClientReceiver* receiver);
void QelClientReceiverClearFir(QelClientReceiver* receiver);
bool QelClientReceiverSendNack(QelClientReceiver* receiver, uint16_t sequenceNumber);
bool QelClientReceiverClearNack(QelClientReceiver* receiver, uint16_t sequenceNumber);
bool QelClientReceiverIsSendingNack(QelClientReceiver* receiver, uint16_t sequenceNumber);
int64_t QelClientReceiverGetNtpTimestamp(QelClientReceiver* receiver, uint32_t rtpTimestamp);
int64_t QelClientReceiverGetElapsedTime(QelClientReceiver* receiver, uint32_t rtpTimestamp,
                                        uint32_t clockRate);
void QelClientReceiverPacketsLost(QelClientReceiver* receiver, uint32_t count);
void QelClientReceiverPacketsConcealed(QelClientReceiver* receiver, uint32_t count);
// The decoder table registered for a payload type of the receiver's media
// type, as this side accepted it: the format is assigned into media
// (constructed by the caller) and the table's user data stored in *userData.
// NULL when the payload type or its codec is unknown.
const QelDecoderPlugIn* QelClientReceiverGetDecoderPlugIn(QelClientReceiver* receiver,
                                                          uint32_t payloadType, QelMedia* media,
                                                          void** userData);
// Copies the receiver's label into name; false when it cannot be copied.
bool QelClientReceiverGetName(QelClientReceiver* receiver, QelString* name);
