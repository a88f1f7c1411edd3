#pragma once
// The media session's bandwidth limits, the automatic bandwidth adjustment
// switches and the rates the application reads.
//
// Bit rates are bits per second; 4294967295 stands for unknown or unlimited.
#include <cstdint>

#include "SDK/Qel/Client/QelClientMediaSession.h"

// ---------------------------------------------------------------- connection control
// Connects each media connection to the negotiated remote connection of its
// media type, enables those whose types have enabled sources, takes the
// bandwidth feedback form the remote asks for and starts the 100 ms
// reallocation; the result is the timer's start.
bool QelClientMediaSessionConnect(QelClientMediaSession* session,
                                  const QelVector_QelConnection* remoteConnections,
                                  bool updateReceiveMedia);
// Stops the reallocation and the connections, releases every encoder and
// resets the connections and the adjustment for the next call; false when a
// connection could not be reset (the rest are left as they are).
bool QelClientMediaSessionDisconnect(QelClientMediaSession* session);
// Resets the connections and the adjustment; false at the first connection
// that could not be reset.
bool QelClientMediaSessionReset(QelClientMediaSession* session);

// ---------------------------------------------------------------- bandwidth
// Setting the current value again does nothing; any other value reallocates
// the budget at once.
uint32_t QelClientMediaSessionGetMaxSendBandwidth(QelClientMediaSession* session);
void QelClientMediaSessionSetMaxSendBandwidth(QelClientMediaSession* session,
                                              uint32_t bitsPerSecond);
uint32_t QelClientMediaSessionGetMaxReceiveBandwidth(QelClientMediaSession* session);
void QelClientMediaSessionSetMaxReceiveBandwidth(QelClientMediaSession* session,
                                                 uint32_t bitsPerSecond);
uint32_t QelClientMediaSessionGetRemoteRecvBandwidth(QelClientMediaSession* session);
void QelClientMediaSessionSetMaxRemoteReceiveBandwidth(QelClientMediaSession* session,
                                                       uint32_t bitsPerSecond);

// The adjustment's estimate while it runs in that direction, else unlimited.
uint32_t QelClientMediaSessionGetAvailableSendBandwidth(QelClientMediaSession* session);
uint32_t QelClientMediaSessionGetAvailableRecvBandwidth(QelClientMediaSession* session);
// False, changing nothing, once the running adjustment has an estimate.
bool QelClientMediaSessionSetStartingSendBandwidth(QelClientMediaSession* session,
                                                   uint32_t bitsPerSecond);
bool QelClientMediaSessionEnableAutoSendBandwidth(QelClientMediaSession* session);
bool QelClientMediaSessionDisableAutoSendBandwidth(QelClientMediaSession* session);
bool QelClientMediaSessionIsAutoSendBandwidthEnabled(QelClientMediaSession* session);
bool QelClientMediaSessionEnableAutoReceiveBandwidth(QelClientMediaSession* session);
bool QelClientMediaSessionDisableAutoReceiveBandwidth(QelClientMediaSession* session);
bool QelClientMediaSessionIsAutoReceiveBandwidthEnabled(QelClientMediaSession* session);
uint32_t QelClientMediaSessionGetSendLossEventRate(QelClientMediaSession* session);
uint32_t QelClientMediaSessionGetReceiveLossEventRate(QelClientMediaSession* session);

// Bits received per second of a media type with a connection (0 without);
// QEL_CLIENT_MEDIA_TYPES sums over the types that have one.
uint32_t QelClientMediaSessionGetRecvBitRate(QelClientMediaSession* session, uint32_t mediaType);
// Bits sent per second of a media type.
uint32_t QelClientMediaSessionGetSendBitRate(QelClientMediaSession* session, uint32_t mediaType);

// Threshold sets 0..2 of the delay-difference detection on both directions;
// a higher level keeps the receive-side tracker at set 0.
void QelClientMediaSessionSetAbaThreshold(QelClientMediaSession* session, uint32_t level);

// The shaper of a media type, as the bandwidth manager reports it.
uint32_t QelClientMediaSessionGetLeakyBucketFullness(QelClientMediaSession* session,
                                                     uint32_t mediaType, uint32_t queueIndex,
                                                     uint32_t* perMilleOut, uint32_t* packetsOut,
                                                     QelUint64* bytesOut);
uint32_t QelClientMediaSessionGetLeakyBucketDelay(QelClientMediaSession* session,
                                                  uint32_t mediaType, uint32_t queueIndex,
                                                  uint32_t kind, uint32_t statType, QelTime time);
void QelClientMediaSessionGetLeakyBucketSts(QelClientMediaSession* session, uint32_t mediaType,
                                            uint32_t queueIndex, uint32_t kind, uint32_t statType,
                                            uint32_t* delayOut, uint32_t* packetsOut,
                                            uint32_t* droppedOut, int32_t* dropLevelOut);
// One media type's send side now: its shaper's rate, the encoders' target,
// the encoded, retransmitted and sent rates and the normal queue's delay;
// all 0 for QEL_CLIENT_MEDIA_TYPES.
void QelClientMediaSessionGetBandwidthSummary(QelClientMediaSession* session, uint32_t mediaType,
                                              uint32_t kind, uint32_t statType,
                                              uint32_t* outAvailable, uint32_t* outTarget,
                                              uint32_t* outEncoded, uint32_t* outRetransmitted,
                                              uint32_t* outSent, uint32_t* outDelay);
// A sentence for the user about the uplink: the available bandwidth when it
// is below the maximum, else a suggestion to raise the maximum by 10 %.
void QelClientMediaSessionRunChannelStateDiagnostics(QelClientMediaSession* session,
                                                     QelString* text);

// ---------------------------------------------------------------- callbacks
// Each stores one callback; NULL removes it.
void QelClientMediaSessionRegisterEncoderCreatedCallback(
    QelClientMediaSession* session, QelClientMediaSessionEncoderCallback callback);
void QelClientMediaSessionRegisterEncoderDestroyedCallback(
    QelClientMediaSession* session, QelClientMediaSessionEncoderCallback callback);
void QelClientMediaSessionRegisterDecoderCreatedCallback(
    QelClientMediaSession* session, QelClientMediaSessionDecoderCallback callback);
void QelClientMediaSessionRegisterDecoderDestroyedCallback(
    QelClientMediaSession* session, QelClientMediaSessionDecoderCallback callback);
void QelClientMediaSessionRegisterReceivedMediaCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedMediaCallback callback);
void QelClientMediaSessionRegisterNetworkErrorCallback(
    QelClientMediaSession* session, QelClientMediaSessionNetworkErrorCallback callback);
void QelClientMediaSessionRegisterReceivedRtpCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedRtpCallback callback);
void QelClientMediaSessionRegisterReceivedNackCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedNackCallback callback);
void QelClientMediaSessionRegisterReceivedFirCallback(
    QelClientMediaSession* session, QelClientMediaSessionReceivedFirCallback callback);
void QelClientMediaSessionRegisterLocalSourceRemovedCallback_(
    QelClientMediaSession* session, QelClientMediaSessionSourceRemovedCallback callback);
void QelClientMediaSessionRegisterRemoteSourceRemovedCallback_(
    QelClientMediaSession* session, QelClientMediaSessionSourceRemovedCallback callback);
void QelClientMediaSessionRegisterSendPacketCallback_(
    QelClientMediaSession* session, QelClientMediaSessionSendPacketCallback callback);
void QelClientMediaSessionRegisterRequestIntraCallback(
    QelClientMediaSession* session, QelClientMediaSessionRequestIntraCallback callback);
void QelClientMediaSessionRegisterNewSourceCallback(
    QelClientMediaSession* session, QelClientMediaSessionNewSourceCallback callback);
void QelClientMediaSessionRegisterRtpSessionConnectivityCheckFailedCallback(
    QelClientMediaSession* session, QelClientMediaSessionConnectivityCheckFailedCallback callback);

// Notifications of the send side to the owner, inside the caller guard:
// nothing once destruction has begun, and destruction waits for those in
// progress.
void QelClientMediaSessionOnEncoderCreated_(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                            QelEncoder* encoder, void* localSourceUserData);
void QelClientMediaSessionOnEncoderDestroyed_(QelClientMediaSession* session,
                                              QelRtpSourceId sourceId, QelEncoder* encoder,
                                              void* localSourceUserData);
void QelClientMediaSessionOnLocalSourceRemoved_(QelClientMediaSession* session,
                                                void* localSourceUserData);
