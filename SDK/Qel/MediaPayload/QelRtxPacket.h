#pragma once
// The payload of an RTP retransmission packet (RFC 4588): the 2-byte original
// sequence number (OSN, most significant byte first) of the retransmitted
// packet followed by the original packet's payload. Only the payload codec:
// the retransmission stream's payload type, SSRC and sequence numbers belong
// to the sender and the receiver.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

struct QelRtxPacket
{
    uint16_t originalSequenceNumber;
    QelDataBuffer originalPayload; // shares the storage it came from
};

// Shares the payload's storage; never fails.
QelRtxPacket* QelRtxPacketConstruct(QelRtxPacket* rtx, uint16_t originalSequenceNumber,
                                    const QelDataBuffer* originalPayload);
// Parses a received retransmission payload; the original payload is a view of
// the bytes after the OSN sharing the received storage. NULL when the payload
// is shorter than 2 bytes.
QelRtxPacket* QelRtxPacketConstructFromPayload(QelRtxPacket* rtx, const QelDataBuffer* payload);
void QelRtxPacketDestruct(QelRtxPacket* rtx);

// Makes out an exclusive buffer with room for 2 + the original payload's
// length (dropping its content) and writes the OSN and the original payload
// from its start. False when the room cannot be obtained.
bool QelRtxPacketEncodePayload(const QelRtxPacket* rtx, QelDataBuffer* out,
                               QelAllocator* allocator);

uint16_t QelRtxPacketGetOriginalSequenceNumber(const QelRtxPacket* rtx);
const QelDataBuffer* QelRtxPacketGetOriginalPayload(const QelRtxPacket* rtx);
