#pragma once
// The client sender's answers to the remote receiver's RTCP feedback
// (NACKs, FIRs, receiver reports) and the bookkeeping the session's send
// path keeps in the retransmission cache for them.
#include <cstdint>

#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/MediaPayload/QelUlpFecRtp.h"
#include "SDK/Qel/Rtp/QelRtcpReport.h"

// Round-trip bounds used to judge repeated requests.
#define QEL_CLIENT_SENDER_MIN_RTT 50000000
#define QEL_CLIENT_SENDER_MAX_RTT 1000000000
// Packets cached longer ago than this are answered with an intra picture.
#define QEL_CLIENT_SENDER_MAX_PACKET_CACHE_TIME 5000000000

// One NACKed packet of the primary stream.
void QelClientSenderProcessNack(QelClientSender* sender, uint16_t sequenceNumber);
// One FIR entry addressed to the source, with its command sequence number.
void QelClientSenderProcessFir(QelClientSender* sender, uint8_t firSequenceNumber);
void QelClientSenderProcessReceiverReport(QelClientSender* sender, uint32_t reporterSsrc,
                                          const QelRtcpReportBlock* reportBlock);
// False when the cache holds no entry for the sequence number.
bool QelClientSenderSetPacketRetransmitTime(QelClientSender* sender, uint16_t sequenceNumber,
                                            QelTime time);
bool QelClientSenderSetPacketQueued(QelClientSender* sender, uint16_t sequenceNumber, bool queued);
bool QelClientSenderSetLastIntraTime(QelClientSender* sender, QelTime time);
uint64_t QelClientSenderGetQueuedIntraCount(QelClientSender* sender);
bool QelClientSenderIncrementQueuedIntraCount(QelClientSender* sender);
bool QelClientSenderDecrementQueuedIntraCount(QelClientSender* sender);
