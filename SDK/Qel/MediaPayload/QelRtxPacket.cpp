/*
 * Converts between an RTP retransmission payload and its two parts, the original sequence number
 * and the original payload. Parsing takes a view behind the first 2 bytes, and encoding writes the
 * number and the payload back to back into the caller's buffer.
 */
#include "QelRtxPacket.h"

namespace
{
constexpr QelSizeT kOsnLength = 2;
}

QelRtxPacket* QelRtxPacketConstruct(QelRtxPacket* rtx, uint16_t originalSequenceNumber,
                                    const QelDataBuffer* originalPayload)
{
    rtx->originalSequenceNumber = originalSequenceNumber;
    QelDataBufferConstructCopy(&rtx->originalPayload, originalPayload);
    return rtx;
}

QelRtxPacket* QelRtxPacketConstructFromPayload(QelRtxPacket* rtx, const QelDataBuffer* payload)
{
    const QelSizeT length = QelDataBufferGetLength(payload);
    // Exactly 2 bytes are accepted and give an empty original payload.
    if (length < kOsnLength)
        return NULL;
    const uint8_t* bytes = QelDataBufferGetDataConst(payload);
    if (QelDataBufferConstructSubbuffer(&rtx->originalPayload, payload, kOsnLength,
                                        length - kOsnLength) == NULL)
        return NULL;
    // Bytes 0x12 0x34 give 0x1234.
    rtx->originalSequenceNumber = uint16_t(bytes[0] << 8 | bytes[1]);
    return rtx;
}

void QelRtxPacketDestruct(QelRtxPacket* rtx)
{
    QelDataBufferDestruct(&rtx->originalPayload);
}

bool QelRtxPacketEncodePayload(const QelRtxPacket* rtx, QelDataBuffer* out, QelAllocator* allocator)
{
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(
            out, kOsnLength + QelDataBufferGetLength(&rtx->originalPayload), allocator))
        return false;
    // The buffer may come with a length and position from earlier use; both go back to 0 so that
    // the sequence number lands at the start.
    QelDataBufferSetLength(out, 0);
    QelDataBufferSetBitPosition(out, 0);
    QelDataBufferWriteBits16(out, rtx->originalSequenceNumber, 16);
    QelDataBufferWriteBuffer(out, &rtx->originalPayload);
    return true;
}

uint16_t QelRtxPacketGetOriginalSequenceNumber(const QelRtxPacket* rtx)
{
    return rtx->originalSequenceNumber;
}

const QelDataBuffer* QelRtxPacketGetOriginalPayload(const QelRtxPacket* rtx)
{
    return &rtx->originalPayload;
}
