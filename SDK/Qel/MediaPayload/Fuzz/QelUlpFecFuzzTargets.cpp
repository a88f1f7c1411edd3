/*
 * Turns fuzz input into either a single FEC decode or a scripted session with a FEC receiver. The
 * decode path checks that encoding and decoding again keeps the packet, then rebuilds a media
 * packet from it. In the receiver path, Script holds the receiver, the media packets that later
 * FEC packets may cover, and a count of rebuilt packets. That count is compared with the
 * receiver's own after each record, so both must be reset together.
 */
#include "QelUlpFecFuzzTargets.h"

#include <cstring>
#include <deque>
#include <vector>

#include "SDK/Qel/MediaPayload/QelUlpFecReceiver.h"
#include "SDK/Qel/MediaPayload/QelUlpFecRtp.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

// A data buffer owning a copy of some bytes.
struct Bytes
{
    Bytes(const uint8_t* data, size_t size)
    {
        QelDataBufferConstruct(&b, size, Allocator());
        // memcpy must not be given a null pointer, even for zero bytes, so an empty input skips
        // it.
        if (size != 0)
            memcpy(b.data, data, size);
        // memcpy goes around the buffer's own write functions, so the length is set by hand.
        b.length = size;
    }
    ~Bytes() { QelDataBufferDestruct(&b); }
    QelDataBuffer b;
};

bool SameBytes(const QelDataBuffer* a, const QelDataBuffer* b)
{
    return a->length == b->length && (a->length == 0 || memcmp(a->data, b->data, a->length) == 0);
}

// A media packet kept for FEC packets built later.
struct Kept
{
    // Kept declares no destructor: Keep, when it drops an entry, and ~Script destruct both members
    // by hand.
    QelRtpHeader header;
    QelDataBuffer payload;
};

const size_t kWindowSizes[] = {0, 1, 2, 3, 8, 16, 47, 64, 256, 1024};

size_t WindowSize(uint8_t byte)
{
    // The modulo makes each byte value a valid index. Byte 25 gives index 5 of the ten entries, a
    // window of 16.
    return kWindowSizes[byte % (sizeof(kWindowSizes) / sizeof(kWindowSizes[0]))];
}

struct Script
{
    // Constructed and destructed by QelUlpFecFuzzReceiver; ~Script frees only the kept packets.
    QelUlpFecReceiver receiver;
    uint64_t callbacks = 0;
    std::deque<Kept> kept; // newest last, at most 48

    static void OnRebuilt(QelUlpFecReceiver* r, void* user, const QelRtpHeader* header,
                          const QelDataBuffer* payload)
    {
        auto* self = static_cast<Script*>(user);
        QEL_ASSERT(header->sourceId == r->mediaSsrc);
        // What follows the fixed RTP header is described by a 16-bit length recovery field in the
        // FEC packet, so a rebuilt packet cannot be longer than that field can express.
        QEL_ASSERT(QelRtpHeaderGetEncodedLength(header) - QEL_RTP_FIXED_HEADER_LENGTH +
                       QelDataBufferGetLength(payload) <=
                   65535);
        ++self->callbacks;
    }

    void Keep(const QelRtpHeader* header, const QelDataBuffer* payload)
    {
        // The oldest packet makes room, so the entries never outnumber the bits of the mask that
        // BuiltFec reads.
        if (kept.size() == QEL_ULP_FEC_PACKET_BITS_IN_LONG_MASK_)
        {
            QelRtpHeaderDestruct(&kept.front().header);
            QelDataBufferDestruct(&kept.front().payload);
            kept.pop_front();
        }
        // The entry is added first and its members are then constructed in place. Adding or
        // removing at the ends of a deque does not move the other entries.
        kept.emplace_back();
        QelRtpHeaderConstructCopy(&kept.back().header, header);
        QelDataBufferConstructCopy(&kept.back().payload, payload);
    }

    void Media(const uint8_t* data, size_t size, bool deliver)
    {
        Bytes packet(data, size);
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, Allocator());
        QelDataBuffer payload;
        QelDataBufferConstruct(&payload, 0, Allocator());
        if (QelRtpHeaderFromBuf(&header, &packet.b, &payload))
        {
            // Kept whether delivered or not, so a later FEC packet can cover both received and
            // lost packets. Bytes that do not parse as RTP are neither kept nor delivered.
            Keep(&header, &payload);
            if (deliver)
                QelUlpFecReceiverMediaPacketReceived(&receiver, &header, &payload);
        }
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
    }

    void BuiltFec(const uint8_t* data, size_t size)
    {
        if (size < 6)
            return;
        uint64_t choice = 0;
        for (int i = 0; i < 6; ++i)
            choice = choice << 8 | data[i];
        QelUlpFecPacket fec;
        QelUlpFecPacketConstruct(&fec, Allocator());
        // Bit 0 stands for the last entry. With three kept packets, a choice of 5 (bits 0 and 2)
        // picks kept[2] and kept[0]; bits beyond the number of kept packets are ignored.
        for (size_t i = 0; i < kept.size(); ++i)
            if ((choice >> (kept.size() - 1 - i)) & 1)
                QelUlpFecPacketAddMediaPacket(&fec, &kept[i].header, &kept[i].payload);
        QelDataBuffer encoded;
        QelDataBufferConstruct(&encoded, 0, Allocator());
        // A choice that covers no packet, or one that cannot be encoded, delivers nothing.
        if (QelUlpFecPacketContainsAnySeq(&fec) &&
            QelUlpFecPacketEncodePayload(&fec, &encoded, Allocator()))
            QelUlpFecReceiverFecPacketReceived(&receiver, &encoded);
        QelDataBufferDestruct(&encoded);
        QelUlpFecPacketDestruct(&fec);
    }

    ~Script()
    {
        for (Kept& k : kept)
        {
            QelRtpHeaderDestruct(&k.header);
            QelDataBufferDestruct(&k.payload);
        }
    }
};

} // namespace

int QelUlpFecFuzzDecode(const uint8_t* data, size_t size)
{
    Bytes input(data, size);
    QelUlpFecPacket fec;
    if (QelUlpFecPacketConstructFromPayload(&fec, &input.b) == NULL)
        return 0;
    // A ULP FEC payload starts with a 10-byte header and a level header of at least 4 bytes, so a
    // 20-byte input can hold at most 6 bytes of protection.
    QEL_ASSERT(QelDataBufferGetLength(&fec.payload) + 14 <= size);

    QelDataBuffer encoded;
    QelDataBufferConstruct(&encoded, 0, Allocator());
    QEL_ASSERT(QelUlpFecPacketEncodePayload(&fec, &encoded, Allocator()));
    QEL_ASSERT(QelDataBufferGetLength(&encoded) == QelUlpFecPacketGetEncodedLength(&fec));
    QelUlpFecPacket again;
    QEL_ASSERT(QelUlpFecPacketConstructFromPayload(&again, &encoded) != NULL);
    // The fields are compared rather than the encoded bytes, so the input need not have the exact
    // form the encoder would write.
    QEL_ASSERT(again.snBase == fec.snBase && again.snMask == fec.snMask &&
               again.pRecovery == fec.pRecovery && again.xRecovery == fec.xRecovery &&
               again.ccRecovery == fec.ccRecovery && again.mRecovery == fec.mRecovery &&
               again.ptRecovery == fec.ptRecovery && again.tsRecovery == fec.tsRecovery &&
               again.lengthRecovery == fec.lengthRecovery);
    QEL_ASSERT(SameBytes(&again.payload, &fec.payload));
    QelUlpFecPacketDestruct(&again);
    QelDataBufferDestruct(&encoded);

    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, Allocator());
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, 0, Allocator());
    // No media packet was combined into fec after decoding, so its recovery fields describe the
    // rebuilt packet directly.
    if (QelUlpFecPacketGetRecoveredMediaPacket(&fec, 1, &header, &payload))
    {
        // The rebuilt body lies within the protection and has the recovered
        // length.
        QEL_ASSERT(QelRtpHeaderGetEncodedLength(&header) - QEL_RTP_FIXED_HEADER_LENGTH +
                       QelDataBufferGetLength(&payload) ==
                   fec.lengthRecovery);
        QEL_ASSERT(QelUlpFecPacketContainsSeq(&fec, header.sequenceNumber));
    }
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
    QelUlpFecPacketDestruct(&fec);
    return 0;
}

int QelUlpFecFuzzReceiver(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Script script;
    // The receiver gets the address of script for its callback, so script must stay in place until
    // the receiver is destructed.
    QEL_ASSERT(QelUlpFecReceiverConstruct(&script.receiver, 0x11223344, WindowSize(data[0]),
                                          Script::OnRebuilt, &script, Allocator()) != NULL);
    size_t at = 1;
    // at never passes size, because each length is cut to what is left, so the unsigned
    // subtraction cannot wrap.
    while (size - at >= 3)
    {
        const uint8_t op = data[at];
        size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        // A record that claims 256 bytes when 10 are left gets those 10 and becomes the last one.
        if (length > size - at)
            length = size - at;
        const uint8_t* body = data + at;
        at += length;
        // The modulo gives each byte value a meaning: 8 acts as 2, a lost media packet.
        switch (op % 6)
        {
        case 0:
        case 2:
            script.Media(body, length, op % 6 == 0);
            break;
        case 1:
        {
            Bytes fec(body, length);
            QelUlpFecReceiverFecPacketReceived(&script.receiver, &fec.b);
            break;
        }
        case 3:
            script.BuiltFec(body, length);
            break;
        case 4:
            // A record without a body leaves the window as it is.
            if (length != 0)
                QelUlpFecReceiverSetFecWindow(&script.receiver, WindowSize(body[0]));
            break;
        default:
            QelUlpFecReceiverReset(&script.receiver);
            // The receiver's count starts again after a reset, so this one must too. The kept
            // packets stay, and later FEC can still cover media from before the reset.
            script.callbacks = 0;
            break;
        }
        QEL_ASSERT(QelUlpFecReceiverGetNumPacketsRecovered(&script.receiver) == script.callbacks);
    }
    QelUlpFecReceiverDestruct(&script.receiver);
    return 0;
}

int QelUlpFecFuzzInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    return (data[0] & 1) == 0 ? QelUlpFecFuzzDecode(data + 1, size - 1)
                              : QelUlpFecFuzzReceiver(data + 1, size - 1);
}
