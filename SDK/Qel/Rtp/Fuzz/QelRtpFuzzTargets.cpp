/*
 * Round-trip checks for the RTP header parser and the RTCP packet parser. Each target feeds the
 * raw input to a parser and returns 0 if it is rejected; otherwise it writes the parsed form into
 * a fresh buffer, parses that, and asserts that the second result agrees with the first. The
 * header target builds everything anew per call, while the RTCP target parses into one static
 * packet that carries its state from one input to the next.
 */
#include "QelRtpFuzzTargets.h"

#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

// Some decoded bodies cannot be written: those whose length is 0 (an RPSI
// claiming more padding than the layout carries), and a TMMBR without
// entries, whose length is still 12.
bool Writable(const QelRtcpSubpacket* sub)
{
    // The type and message type are tested before tmmbr is read, as only they tell that sub holds
    // a TMMBR; keep that order.
    return QelRtcpSubpacketGetNetworkPacketLength(sub) != 0 &&
           !(sub->type == QEL_RTCP_RTPFB &&
             sub->rtpfb.header.feedbackMessageType == QEL_RTCP_RTPFB_TMMBR &&
             sub->rtpfb.tmmbr.fci.begin == sub->rtpfb.tmmbr.fci.end);
}

} // namespace

int QelRtpFuzzHeaderFromBuf(const uint8_t* data, size_t size)
{
    QelAllocator* a = Allocator();
    QelDataBuffer packet, payload;
    QelDataBufferConstruct(&packet, size, a);
    if (size != 0)
        QelDataBufferWriteBytes(&packet, data, size);
    QelDataBufferConstruct(&payload, 0, a);
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    if (QelRtpHeaderFromBuf(&header, &packet, &payload))
    {
        const size_t headerLength = QelRtpHeaderGetEncodedLength(&header);
        const size_t payloadLength = QelDataBufferGetLength(&payload);
        // The parsed parts may cover less than the input; only a sum above its size fails.
        QEL_ASSERT(headerLength + payloadLength <= size);
        QelDataBuffer again, payload2;
        QelDataBufferConstruct(&again, headerLength + payloadLength, a);
        uint8_t* end = QelRtpHeaderToBuf(&header, QelDataBufferGetData(&again));
        QEL_ASSERT(end == QelDataBufferGetData(&again) + headerLength);
        if (payloadLength != 0)
            memcpy(end, QelDataBufferGetDataConst(&payload), payloadLength);
        // Header and payload went in through raw pointers, so the length has to be set by hand
        // before the buffer is parsed.
        QelDataBufferSetLength(&again, headerLength + payloadLength);
        QelDataBufferConstruct(&payload2, 0, a);
        QelRtpHeader header2;
        QelRtpHeaderConstruct(&header2, a);
        QEL_ASSERT(QelRtpHeaderFromBuf(&header2, &again, &payload2));
        QEL_ASSERT(header2.sequenceNumber == header.sequenceNumber &&
                   header2.timestamp == header.timestamp && header2.sourceId == header.sourceId &&
                   header2.contributingSourceCount == header.contributingSourceCount &&
                   QelDataBufferEqual(&payload, &payload2) &&
                   QelDataBufferEqual(&header.extensionData, &header2.extensionData));
        QelRtpHeaderDestruct(&header2);
        QelDataBufferDestruct(&payload2);
        QelDataBufferDestruct(&again);
    }
    QelRtpHeaderDestruct(&header);
    QelDataBufferDestruct(&payload);
    QelDataBufferDestruct(&packet);
    return 0;
}

int QelRtpFuzzRtcpParse(const uint8_t* data, size_t size)
{
    QelAllocator* a = Allocator();
    // One packet for every input, as a session re-parses into its own.
    static QelRtcpPacket* packet = [a]
    {
        // Constructed by the first call and not destructed here. An outcome can thus depend on
        // earlier inputs, so replaying one input alone may not repeat it, and calls must not
        // overlap.
        static QelRtcpPacket p;
        return QelRtcpPacketConstructDefault(&p, a);
    }();
    QelString bytes, written, rewritten;
    QelStringConstructCStrLen(&bytes, reinterpret_cast<const char*>(data), size, a);
    QelStringConstructDefault(&written, a);
    QelStringConstructDefault(&rewritten, a);
    if (QelRtcpPacketParseNetworkPacket(packet, &bytes))
    {
        // Write every subpacket behind an empty receiver report, so that
        // packets not beginning with a report are written too.
        QelRtcpPacket copy;
        QelRtcpPacketConstructDefault(&copy, a);
        QelRtcpSubpacket rr;
        QelRtcpRrConstructDefault(&rr.rr, a);
        QEL_ASSERT(QelRtcpPacketAppendSubpacket(&copy, &rr));
        for (size_t i = 0; i < QelRtcpPacketGetSubpacketCount(packet); ++i)
        {
            const QelRtcpSubpacket* sub = QelRtcpPacketGetSubpacket(packet, i);
            if (Writable(sub))
                QEL_ASSERT(QelRtcpPacketAppendSubpacket(&copy, sub));
        }
        const size_t length = QelRtcpPacketGetNetworkPacketLength(&copy);
        if (length != 0)
        {
            QEL_ASSERT(QelRtcpPacketGetNetworkPacket(&copy, &written));
            QEL_ASSERT(written.length == length);
            // The packet is parsed over its own contents, so subpackets left from before would
            // show up in the second text. The comparison is between the two written forms, not
            // with the input, because the added report and the skipped subpackets can make those
            // differ.
            QEL_ASSERT(QelRtcpPacketParseNetworkPacket(&copy, &written));
            QEL_ASSERT(QelRtcpPacketGetNetworkPacket(&copy, &rewritten));
            QEL_ASSERT(QelStringEqual(&written, &rewritten));
        }
        QelRtcpSubpacketDestruct(&rr);
        QelRtcpPacketDestruct(&copy);
    }
    QelStringDestruct(&rewritten);
    QelStringDestruct(&written);
    QelStringDestruct(&bytes);
    return 0;
}
