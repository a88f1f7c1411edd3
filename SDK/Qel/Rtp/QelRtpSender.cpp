/*
 * Keeps one RTP header as the running state of a stream and steps it forward for each packet.
 * Construction seeds it with random values, QelRtpSenderGetNextPacket advances it and lends it
 * out, and QelRtpSenderPacketUnused takes back one sequence number.
 */
#include "QelRtpSender.h"

#include "QelRtpBytes.h"
#include "SDK/Qel/Os/QelRandom.h"

QelRtpSender* QelRtpSenderConstruct(QelRtpSender* sender, QelAllocator* allocator)
{
    uint8_t timestamp[4];
    uint8_t sequence[2];
    uint8_t ssrc[4];
    // All random octets are drawn before the header is constructed, so a failure here leaves
    // nothing to destruct.
    if (!QelRandomGetBytes(timestamp, sizeof(timestamp)) ||
        !QelRandomGetBytes(sequence, sizeof(sequence)) || !QelRandomGetBytes(ssrc, sizeof(ssrc)))
        return nullptr;
    const uint8_t* p = timestamp;
    sender->initialTimestamp = QelReadUint32(&p);
    p = sequence;
    // The top bit stays clear so that many packets pass before the first
    // wrap (RFC 3550 leaves room for that).
    sender->initialSequenceNumber = QelReadUint16(&p) & 0x7FFF;
    p = ssrc;
    const QelRtpSourceId sourceId = QelReadUint32(&p);
    if (QelRtpHeaderConstruct(&sender->header, allocator) == nullptr)
        return nullptr;
    QelRtpHeaderSetTimestamp(&sender->header, sender->initialTimestamp);
    QelRtpHeaderSetSequenceNumber(&sender->header, sender->initialSequenceNumber);
    QelRtpHeaderSetSourceId(&sender->header, sourceId);
    return sender;
}

void QelRtpSenderDestruct(QelRtpSender* sender)
{
    QelRtpHeaderDestruct(&sender->header);
}

bool QelRtpSenderSetSourceId(QelRtpSender* sender, QelRtpSourceId value, uint32_t mask)
{
    // A full mask leaves no bit to randomize, so this case cannot fail.
    if (mask == 0xFFFFFFFFu)
    {
        QelRtpHeaderSetSourceId(&sender->header, value);
        return true;
    }
    uint8_t random[4];
    if (!QelRandomGetBytes(random, sizeof(random)))
        return false;
    const uint8_t* p = random;
    // With value 0x12340000 and mask 0xFFFF0000 the upper half becomes 0x1234 and the lower half
    // is random.
    QelRtpHeaderSetSourceId(&sender->header, (value & mask) | (QelReadUint32(&p) & ~mask));
    return true;
}

QelRtpSourceId QelRtpSenderGetSourceId(const QelRtpSender* sender)
{
    return QelRtpHeaderGetSourceId(&sender->header);
}

QelRtpHeader* QelRtpSenderGetNextPacket(QelRtpSender* sender, uint8_t payloadType,
                                        uint32_t timestampIncrement, bool marker)
{
    QelRtpHeaderSetPayloadType(&sender->header, payloadType);
    // Advancing comes before use, so the first packet carries initialSequenceNumber + 1. The
    // returned header is the sender's own, and the next call overwrites it.
    QelRtpHeaderIncrementSequenceNumber(&sender->header);
    QelRtpHeaderAdvanceTimestamp(&sender->header, timestampIncrement);
    QelRtpHeaderSetMarker(&sender->header, marker);
    return &sender->header;
}

void QelRtpSenderPacketUnused(QelRtpSender* sender)
{
    // The cast wraps 0 back to 65535, mirroring the increment.
    QelRtpHeaderSetSequenceNumber(
        &sender->header, static_cast<uint16_t>(QelRtpHeaderGetSequenceNumber(&sender->header) - 1));
}
