/*
 * Builds and reads H.264 RTP payloads: aggregates of several NAL units, fragments of a single one,
 * and a test for intra data or parameter sets. The low five bits of the first byte choose the
 * path, and the readers hand out views of the payload instead of copies. The STAP-A iterator
 * serves both the parser and the intra test, each of which walks its own copy of the view. The
 * builders work out the size first, then get the storage and write from bit 0. The only state kept
 * between calls is the read position in the view given to the iterator.
 */
#include "QelH264Rtp.h"

#include <algorithm>

#include "QelH264PayloadLogInternal.h"
#include "QelH264RtpInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{
// Class of NAL unit types 1..30 (index type - 1).
constexpr QelH264RtpPacketType kClassOfType[30] = {
    QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL,     QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL,     QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL, // 1-5: slices
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, // 6-19
    QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL, // 20: coded slice extension
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL,
    QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL, // 21-23
    QEL_H264_RTP_PACKET_TYPE_STAP_A,         QEL_H264_RTP_PACKET_TYPE_STAP_B,
    QEL_H264_RTP_PACKET_TYPE_MTAP16,         QEL_H264_RTP_PACKET_TYPE_MTAP24,
    QEL_H264_RTP_PACKET_TYPE_FU_A,           QEL_H264_RTP_PACKET_TYPE_FU_B,
    QEL_H264_RTP_PACKET_TYPE_PACSI,
};

// An empty payload gives 0, so the type and nal_ref_idc getters need no length check of their own.
uint8_t FirstByte(const QelDataBuffer* payload)
{
    return payload->length != 0 ? payload->data[0] : 0;
}

// The idr_flag of an SVC unit (prefix, slice extension, PACSI): bit 6 of its
// second byte; for other types the type alone decides.
bool Qualifies(uint8_t type, bool idrFlag)
{
    switch (type)
    {
    case QEL_H264_NAL_TYPE_IDR_SLICE:
    case QEL_H264_NAL_TYPE_SPS:
    case QEL_H264_NAL_TYPE_PPS:
    case QEL_H264_NAL_TYPE_SPS_EXTENSION:
    case QEL_H264_NAL_TYPE_SUBSET_SPS:
        return true;
    case QEL_H264_NAL_TYPE_PREFIX:
    case QEL_H264_NAL_TYPE_SLICE_EXTENSION:
    case QEL_H264_NAL_TYPE_PACSI:
        return idrFlag;
    default:
        return false;
    }
}

bool NalQualifies(const QelDataBuffer* nal)
{
    if (nal->length == 0)
        return false;
    // A one-byte unit has no second byte, so its flag counts as clear: 0x6E 0x40 is type 14 with
    // the flag set and qualifies, 0x6E alone does not. The bit is also computed for an SPS, where
    // Qualifies ignores it.
    const bool idrFlag = nal->length >= 2 && (nal->data[1] & 0x40) != 0;
    return Qualifies(nal->data[0] & 0x1F, idrFlag);
}

// A fresh, storage-less view to receive NAL units.
QelDataBuffer EmptyView()
{
    QelDataBuffer view;
    QelDataBufferConstruct(&view, 0, nullptr);
    return view;
}
} // namespace

const char* QelH264RtpPacketTypeGetString(uint32_t type)
{
    switch (type)
    {
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL:
        return "single VCL NAL unit";
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL:
        return "single non-VCL NAL unit";
    case QEL_H264_RTP_PACKET_TYPE_STAP_A:
        return "STAP-A";
    case QEL_H264_RTP_PACKET_TYPE_STAP_B:
        return "STAP-B";
    case QEL_H264_RTP_PACKET_TYPE_MTAP16:
        return "MTAP16";
    case QEL_H264_RTP_PACKET_TYPE_MTAP24:
        return "MTAP24";
    case QEL_H264_RTP_PACKET_TYPE_FU_A:
        return "FU-A";
    case QEL_H264_RTP_PACKET_TYPE_FU_B:
        return "FU-B";
    case QEL_H264_RTP_PACKET_TYPE_PACSI:
        return "PACSI";
    default:
        return "unknown H.264 packet type";
    }
}

QelH264RtpPacketType QelH264RtpNalTypeClass(uint8_t type)
{
    if (type == 0 || type > 30)
        return QEL_H264_RTP_PACKET_TYPE_UNKNOWN;
    // The table starts at type 1, so type 20 reads index 19. The check above keeps 0 from giving
    // index -1 and 31 from running past the last entry.
    return kClassOfType[type - 1];
}

QelH264RtpPacketType QelH264RtpPacketClassify(const QelDataBuffer* payload)
{
    if (payload->length == 0)
        return QEL_H264_RTP_PACKET_TYPE_UNKNOWN;
    return QelH264RtpNalTypeClass(payload->data[0] & 0x1F);
}

uint8_t QelH264RtpPacketGetNalUnitType(const QelDataBuffer* payload)
{
    return FirstByte(payload) & 0x1F;
}

uint8_t QelH264RtpPacketGetNalRefIdc(const QelDataBuffer* payload)
{
    // The mask drops the F bit, which the shift leaves above the two wanted bits: 0xE7 shifts to 7
    // and gives 3.
    return (FirstByte(payload) >> 5) & 0x03;
}

// Makes two passes over the vector: the first validates the units and collects the header bits and
// the total size, the second writes each unit behind a 16-bit length. Both must see the same
// units, since the storage is sized from the first.
bool QelH264RtpPacketBuildStapA(const QelVector_QelDataBuffer* nals, QelDataBuffer* out,
                                QelAllocator* allocator)
{
    // Everything is checked before the output is touched.
    const QelSizeT count = QelVector_QelDataBufferSize(nals);
    uint8_t header = QEL_H264_NAL_TYPE_STAP_A;
    uint8_t nri = 0;
    // Starts at 1 for the STAP-A header byte; each unit adds its length and a two-byte length
    // field. Units of 10 and 20 bytes give 1 + 12 + 22 = 35.
    uint64_t size = 1;
    for (QelSizeT i = 0; i < count; ++i)
    {
        const QelDataBuffer* nal = QelVector_QelDataBufferAtConst(nals, i);
        const QelSizeT length = nal->length;
        // The upper limit is what the 16-bit length field can hold. The zero check has to come
        // before data[0] is read below.
        if (length == 0 || length > QEL_H264_STAP_A_MAX_NAL_BYTES)
        {
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Bad NAL length %lu for NAL %d",
                          static_cast<unsigned long>(length), static_cast<int>(i));
            return false;
        }
        const uint8_t type = nal->data[0] & 0x1F;
        const QelH264RtpPacketType cls = QelH264RtpNalTypeClass(type);
        const bool single = cls == QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL ||
                            cls == QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL;
        if (!single && !(type == QEL_H264_NAL_TYPE_PACSI && i == 0))
        {
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Bad NAL type %d (%d) for NAL unit %lu of STAP",
                          static_cast<int>(cls), static_cast<int>(type),
                          static_cast<unsigned long>(i));
            return false;
        }
        // One unit with its F bit set is enough to set it for the whole aggregate.
        header |= nal->data[0] & 0x80;
        // The field sits in the same bits of every header, so it can be compared without shifting.
        // Units starting with 0x67 and 0x41 give 0x60 and 0x40, and the final header is 0x18 |
        // 0x60 = 0x78.
        nri = std::max<uint8_t>(nri, nal->data[0] & 0x60);
        size += length + 2;
    }
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(out, size, allocator))
        return false;
    QelDataBufferSetBitPosition(out, 0);
    QelDataBufferWriteBits8(out, header | nri, 8);
    for (QelSizeT i = 0; i < count; ++i)
    {
        const QelDataBuffer* nal = QelVector_QelDataBufferAtConst(nals, i);
        QelDataBufferWriteBits16(out, static_cast<uint16_t>(nal->length), 16);
        QelDataBufferWriteBytes(out, nal->data, nal->length);
    }
    return true;
}

// Reads the header byte on the first call only, then one length field and one unit per call. For
// 0x78 0x00 0x02 0xAA 0xBB the first call gives a view of 0xAA 0xBB and the second returns false
// with error clear. A payload of just the header byte ends cleanly without a unit.
bool QelH264RtpPacketGetNextNalFromStapA(QelDataBuffer* payload, QelDataBuffer* nal, bool* error)
{
    if (payload->bitPos == 0)
    {
        if (payload->length == 0)
        {
            *error = true;
            return false;
        }
        // This read moves the position to 8, which is what makes later calls skip the header
        // check.
        if ((QelDataBufferReadBits8(payload, 8) & 0x1F) != QEL_H264_NAL_TYPE_STAP_A)
        {
            *error = true;
            return false;
        }
    }
    if (QelDataBufferGetRemainingReadableBitCount(payload) < 16)
    {
        // A stray trailing byte is an error; nothing left is the clean end.
        *error = QelDataBufferGetRemainingReadableBitCount(payload) != 0;
        return false;
    }
    const uint16_t size = QelDataBufferReadBits16(payload, 16);
    // Taken after the length field was read, so it counts only bytes the unit could occupy. A
    // length of 5 with 4 bytes left is refused below.
    const QelSizeT remaining = QelDataBufferGetRemainingReadableBitCount(payload) / 8;
    if (size == 0)
    {
        QEL_LOG_DEBUG(g_qelH264PayloadLog, "NAL is zero length");
        *error = true;
        return false;
    }
    if (size > remaining)
    {
        QEL_LOG_DEBUG(g_qelH264PayloadLog,
                      "nal length too big for packet: nalLen %lu > remainingBytes %lu",
                      static_cast<unsigned long>(size), static_cast<unsigned long>(remaining));
        *error = true;
        return false;
    }
    // This call has to move the payload's position past the unit, as nothing else here does and
    // the next call continues from there.
    if (!QelDataBufferAssignSubbufferAtReadPosition(nal, payload, size))
    {
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Unable to construct databuffer for individual NAL");
        *error = true;
        return false;
    }
    return true;
}

bool QelH264RtpPacketParseStapA(const QelDataBuffer* payload, QelVector_QelDataBuffer* nals)
{
    QelVector_QelDataBufferClear(nals);
    if (payload->length == 0)
    {
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Packet is zero length");
        return false;
    }
    if ((payload->data[0] & 0x1F) != QEL_H264_NAL_TYPE_STAP_A)
    {
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Packet is not a STAP-A");
        return false;
    }
    QelDataBuffer view;
    // The iterator needs a view it can advance, and payload is const.
    QelDataBufferConstructCopy(&view, payload);
    QelDataBuffer nal = EmptyView();
    bool error = false;
    while (QelH264RtpPacketGetNextNalFromStapA(&view, &nal, &error))
    {
        if (!QelVector_QelDataBufferPushBack(nals, &nal))
        {
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Unable to append NAL to NAL vector");
            error = true;
            break;
        }
    }
    // Both views are released before the error check, so that neither return below has to do it.
    QelDataBufferDestruct(&nal);
    QelDataBufferDestruct(&view);
    if (error)
    {
        // The size is read before the vector is cleared. It is the zero-based index of the unit
        // that failed: 2 when the third one is bad.
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Error parsing STAP-A NAL %lu",
                      static_cast<unsigned long>(QelVector_QelDataBufferSize(nals)));
        QelVector_QelDataBufferClear(nals);
        return false;
    }
    return true;
}

// A 10-byte unit cut as [0, 4) and [4, 10) gives payloads of 5 and 8 bytes: bytes 1 to 3 with S
// set, then bytes 4 to 9 with E set. Each call stands alone; that the ranges adjoin and cover the
// unit is up to the caller.
bool QelH264RtpPacketBuildFuA(const QelDataBuffer* nal, uint64_t start, uint64_t end,
                              QelDataBuffer* out, QelAllocator* allocator)
{
    const uint64_t nalLen = nal->length;
    QEL_ASSERT(nalLen != 0 && start <= end && end <= nalLen);
    // The header byte travels in the FU indicator and header, never as a
    // fragment byte; a range ending at or before it is an empty fragment.
    const uint64_t first = std::max<uint64_t>(start, 1);
    // Raised to first so that last - first cannot go below zero. The range [0, 0) gives 1 and 1, a
    // payload of the two header bytes alone.
    const uint64_t last = std::max(first, end);
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(out, 2 + last - first, allocator))
        return false;
    const uint8_t nalHeader = nal->data[0];
    const bool s = start == 0;
    // A range covering the whole unit gets S but not E, so no fragment built here carries both.
    const bool e = end == nalLen && start != 0;
    QelDataBufferSetBitPosition(out, 0);
    // F and NRI go into the indicator and the type into the FU header: a unit header of 0x65
    // becomes 0x7C 0x85 on the start fragment and 0x7C 0x45 on the end fragment.
    QelDataBufferWriteBits8(out, (nalHeader & 0xE0) | QEL_H264_NAL_TYPE_FU_A, 8);
    QelDataBufferWriteBits8(out, (s ? 0x80 : 0) | (e ? 0x40 : 0) | (nalHeader & 0x1F), 8);
    if (last > first)
        QelDataBufferWriteBytes(out, nal->data + first, last - first);
    return true;
}

// Joins the split header again: 0x7C 0x85 gives a set start flag and the unit header 0x65. The
// flags and nalHeader are written only once the view is assigned, so a failed call leaves them as
// they were.
bool QelH264RtpPacketParseFuA(const QelDataBuffer* payload, QelDataBuffer* fragment,
                              bool* startFlag, bool* endFlag, uint8_t* nalHeader)
{
    if (payload->length < 2)
    {
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Packet is too short for a FU-A");
        return false;
    }
    if ((payload->data[0] & 0x1F) != QEL_H264_NAL_TYPE_FU_A)
    {
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Packet is not a FU-A");
        return false;
    }
    const uint8_t indicator = payload->data[0];
    const uint8_t header = payload->data[1];
    // A payload of exactly two bytes is accepted and gives an empty fragment, so callers must
    // check its length before reading from it.
    if (QelDataBufferAssignSubbuffer(fragment, payload, 2, payload->length - 2) == nullptr)
        return false;
    *startFlag = (header & 0x80) != 0;
    *endFlag = (header & 0x40) != 0;
    *nalHeader = static_cast<uint8_t>((indicator & 0xE0) | (header & 0x1F));
    return true;
}

// Applies one test to a single unit, to the unit behind an FU-A, or to the units of a STAP-A in
// turn. A malformed packet gives false unless a qualifying unit came first.
bool QelH264RtpPacketContainsIntraOrParameterSet(const QelDataBuffer* payload)
{
    if (payload->length == 0)
        return false;
    switch (QelH264RtpPacketClassify(payload))
    {
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL:
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL:
        return NalQualifies(payload);
    case QEL_H264_RTP_PACKET_TYPE_FU_A:
    {
        QelDataBuffer fragment = EmptyView();
        bool start = false;
        bool end = false;
        uint8_t header = 0;
        bool result = false;
        if (!QelH264RtpPacketParseFuA(payload, &fragment, &start, &end, &header))
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Error parsing FU-A");
        else
            // Only the start fragment holds the unit's second byte.
            result = Qualifies(header & 0x1F,
                               start && fragment.length != 0 && (fragment.data[0] & 0x40) != 0);
        QelDataBufferDestruct(&fragment);
        return result;
    }
    case QEL_H264_RTP_PACKET_TYPE_STAP_A:
    {
        QelDataBuffer view;
        QelDataBufferConstructCopy(&view, payload);
        QelDataBuffer nal = EmptyView();
        bool error = false;
        bool found = false;
        // found is tested first, so the walk ends at the first match and does not parse the units
        // behind it.
        while (!found && QelH264RtpPacketGetNextNalFromStapA(&view, &nal, &error))
            found = NalQualifies(&nal);
        if (!found && error)
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Error parsing STAP-A");
        QelDataBufferDestruct(&nal);
        QelDataBufferDestruct(&view);
        return found;
    }
    default:
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Unsupported NAL unit type %d",
                      static_cast<int>(QelH264RtpPacketGetNalUnitType(payload)));
        return false;
    }
}
