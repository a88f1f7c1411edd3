#pragma once
// The media session's bandwidth limits, the automatic bandwidth adjustment
// switches and the rates the application reads.
//
// Bit rates are bits per second; 4294967295 stands for unknown or unlimited.
#include <cstdint>

#include "SDK/Qel/Client/QelClientMediaSession.h"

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
