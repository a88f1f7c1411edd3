#pragma once
// QelRtpSender: the header of the next packet of one source, with random
// initial sequence number, timestamp and SSRC, advanced packet by packet.
#include "QelRtpHeader.h"

struct QelRtpSender
{
    QelRtpHeader header;
    uint32_t initialTimestamp;
    uint16_t initialSequenceNumber; // 0..32767
};

// NULL when the random source or the header construction fails.
QelRtpSender* QelRtpSenderConstruct(QelRtpSender* sender, QelAllocator* allocator);
void QelRtpSenderDestruct(QelRtpSender* sender);

// The SSRC becomes value in the bits set in mask and fresh random bits
// elsewhere; false (SSRC unchanged) when no random octets can be drawn.
bool QelRtpSenderSetSourceId(QelRtpSender* sender, QelRtpSourceId value, uint32_t mask);
QelRtpSourceId QelRtpSenderGetSourceId(const QelRtpSender* sender);

// Sets payload type and marker, advances sequence number and timestamp and
// returns the header of the packet about to be sent.
QelRtpHeader* QelRtpSenderGetNextPacket(QelRtpSender* sender, uint8_t payloadType,
                                        uint32_t timestampIncrement, bool marker);
// The sequence number handed out last is used again by the next packet; the
// timestamp is not rolled back.
void QelRtpSenderPacketUnused(QelRtpSender* sender);
