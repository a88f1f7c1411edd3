/*
 * Reads, writes and edits the four-byte NAL unit header of scalable H.264 and the PACSI unit built
 * around it, and finds the layer ids of an RTP payload. File-local readers and writers do the bit
 * work, and the public functions wrap them. A read either moves the caller's buffer or works on a
 * copy that leaves it alone. An encode first makes room for the whole size and then writes, since
 * the writers check nothing themselves. The three records nest, header in PACSI header in PACSI,
 * so one accessor macro serves them all.
 */
#include "QelH264SvcRtp.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "QelH264PayloadLogInternal.h"
#include "QelH264Rtp.h"
#include "QelH264RtpInternal.h"

namespace
{
// One ordinary NAL header byte plus three bytes of SVC extension.
constexpr uint64_t kSvcHeaderBytes = 4;
// The largest value of the 16-bit size field; adding and encoding both enforce it.
constexpr uint64_t kMaxContainedNalBytes = 65535;

// Counts bits, not bytes: callers compare with 32, 24, 16 or 8 and divide by 8 where they need
// bytes.
QelSizeT Remaining(const QelDataBuffer* buffer)
{
    return QelDataBufferGetRemainingReadableBitCount(buffer);
}

uint8_t Bits(QelDataBuffer* buffer, QelSizeT n)
{
    return QelDataBufferReadBits8(buffer, n);
}

// Reads the fields in wire order from the current bit position, which need not be on a byte
// boundary. On failure the result is null, but h may be partly filled and the position may have
// moved, so the caller must drop both.
QelH264SvcHeader* ReadSvcHeader(QelH264SvcHeader* h, QelDataBuffer* b)
{
    // The field widths below add up to exactly 32 bits, so this one test covers every read in the
    // function.
    if (Remaining(b) < 32)
        return nullptr;
    h->f = Bits(b, 1);
    h->nri = Bits(b, 2);
    h->type = Bits(b, 5);
    // The reserved bit has to be 1 and the two reserved bits at the end have to be 3.
    // WriteSvcHeader sets the same constants, so what it writes passes both tests.
    if (Bits(b, 1) != 1) // R
        return nullptr;
    h->i = Bits(b, 1);
    h->prid = Bits(b, 6);
    h->n = Bits(b, 1);
    h->did = Bits(b, 3);
    h->qid = Bits(b, 4);
    h->tid = Bits(b, 3);
    h->u = Bits(b, 1);
    h->d = Bits(b, 1);
    h->o = Bits(b, 1);
    if (Bits(b, 2) != 3) // RR
        return nullptr;
    return h;
}

// Takes 5 bytes at least: the SVC header and one flag byte. Y adds 3 bytes and T adds 2, so the
// longest form is 10 bytes. Each optional part is checked for length before it is read.
QelH264SvcPacsiHeader* ReadPacsiHeader(QelH264SvcPacsiHeader* h, QelDataBuffer* b)
{
    if (ReadSvcHeader(&h->svcHeader, b) == nullptr || Remaining(b) < 8)
        return nullptr;
    h->x = Bits(b, 1);
    h->y = Bits(b, 1);
    const bool donc = Bits(b, 1) != 0; // T: only tells whether a DONC follows
    h->a = Bits(b, 1);
    h->p = Bits(b, 1);
    h->c = Bits(b, 1);
    h->s = Bits(b, 1);
    h->e = Bits(b, 1);
    // Without Y the two fields are absent from the wire; zeroing them keeps a reused record from
    // showing old values.
    h->tl0PicIdx = 0;
    h->idrPicId = 0;
    if (h->y != 0)
    {
        if (Remaining(b) < 24)
            return nullptr;
        h->tl0PicIdx = Bits(b, 8);
        h->idrPicId = QelDataBufferReadBits16(b, 16);
    }
    if (donc)
    {
        if (Remaining(b) < 16)
            return nullptr;
        // The DONC value is skipped, not stored, and T is not kept either. A header read with a
        // DONC and encoded again therefore comes out 2 bytes shorter, with T clear.
        QelDataBufferSkipBits(b, 16);
    }
    return h;
}

// After the header the rest of the buffer must be a run of units, each a 16-bit size and then that
// many bytes. With 7 bytes left, a size of 5 uses them up and the read succeeds; with 8 left, one
// byte remains and it fails. No units at all is valid.
QelH264SvcPacsi* ReadPacsi(QelH264SvcPacsi* pacsi, QelDataBuffer* b, QelAllocator* allocator)
{
    // The vector exists from here on, also on failure, so that a PACSI that
    // failed to read holds nothing and is harmless to destruct.
    QelVector_QelDataBufferConstructDefault(&pacsi->nals, allocator);
    if (ReadPacsiHeader(&pacsi->pacsiHeader, b) == nullptr)
        return nullptr;
    QelDataBuffer nal;
    QelDataBufferConstruct(&nal, 0, nullptr);
    bool ok = true;
    // The loop relies on the sub-buffer call to move the read position past the unit, so that the
    // next turn starts at the next size.
    while (ok && Remaining(b) >= 16)
    {
        const uint16_t size = QelDataBufferReadBits16(b, 16);
        // The order matters: a zero size or one beyond the remaining bytes is refused before a
        // sub-buffer is cut. If 10 bytes were left before the size was read, 8 are left now, so 8
        // passes and 9 fails.
        ok = size != 0 && size <= Remaining(b) / 8 &&
             QelDataBufferAssignSubbufferAtReadPosition(&nal, b, size) &&
             QelVector_QelDataBufferPushBack(&pacsi->nals, &nal);
    }
    QelDataBufferDestruct(&nal);
    // A unit that failed, or a stray byte after the last one.
    if (!ok || Remaining(b) != 0)
    {
        // Units gathered before the failure are dropped as well, so a caller gets all of them or
        // none. The header fields keep what was read.
        QelVector_QelDataBufferDestruct(&pacsi->nals);
        QelVector_QelDataBufferConstructDefault(&pacsi->nals, allocator);
        return nullptr;
    }
    return pacsi;
}

// The writers append at the bit position. The buffer keeps its bytes and
// grows to hold what is written after them (never less than its length).
bool MakeRoom(QelDataBuffer* buffer, uint64_t bytes, QelAllocator* allocator)
{
    // Rounds the end up to whole bytes. At bit position 12, writing 4 bytes ends at bit 44, and
    // (12 + 32 + 7) / 8 gives 6 bytes.
    const uint64_t end = (buffer->bitPos + 8 * bytes + 7) / 8;
    return QelDataBufferEnsureExclusiveCapacity(buffer, std::max<uint64_t>(end, buffer->length),
                                                allocator);
}

// For example nri 3, type 30, did 1, qid 2, tid 3 and zeros elsewhere give 0x7E801263: 0x7E from
// the first byte, 0x80 from the reserved bit, 0x12 from did and qid, 0x63 from tid and the
// trailing reserved bits.
void WriteSvcHeader(const QelH264SvcHeader* h, QelDataBuffer* b)
{
    // Packed into one word so that the fields cut to their widths.
    const uint32_t word = (h->f & 1u) << 31 | (h->nri & 3u) << 29 | (h->type & 31u) << 24 |
                          1u << 23 | (h->i & 1u) << 22 | (h->prid & 63u) << 16 | (h->n & 1u) << 15 |
                          (h->did & 7u) << 12 | (h->qid & 15u) << 8 | (h->tid & 7u) << 5 |
                          (h->u & 1u) << 4 | (h->d & 1u) << 3 | (h->o & 1u) << 2 | 3u;
    QelDataBufferWriteBits32(b, word, 32);
}

// Must match what WritePacsiHeader writes, because the encoders reserve room by this number: 4 + 1
// bytes, plus 3 with Y. There is no DONC case, as none is ever written.
uint64_t PacsiHeaderBytes(const QelH264SvcPacsiHeader* h)
{
    return h->y != 0 ? 8 : 5;
}

void WritePacsiHeader(const QelH264SvcPacsiHeader* h, QelDataBuffer* b)
{
    WriteSvcHeader(&h->svcHeader, b);
    // Bit 5, the place of T, stays 0 because no DONC follows. With only Y and S set the byte is
    // 0x42.
    const uint8_t flags =
        static_cast<uint8_t>((h->x & 1u) << 7 | (h->y & 1u) << 6 | (h->a & 1u) << 4 |
                             (h->p & 1u) << 3 | (h->c & 1u) << 2 | (h->s & 1u) << 1 | (h->e & 1u));
    QelDataBufferWriteBits8(b, flags, 8);
    if (h->y != 0)
    {
        QelDataBufferWriteBits8(b, h->tl0PicIdx, 8);
        QelDataBufferWriteBits16(b, h->idrPicId, 16);
    }
}

// The unit types whose first four bytes have the layout ReadSvcHeader expects. For other types
// those bytes mean something else, so callers test this before they use the ids.
bool IsSvcType(uint8_t type)
{
    return type == QEL_H264_NAL_TYPE_PREFIX || type == QEL_H264_NAL_TYPE_SLICE_EXTENSION ||
           type == QEL_H264_NAL_TYPE_PACSI;
}

// The accessors reach the embedded records (the records begin with them).
template <typename R> auto* SvcHeaderOf(R* record)
{
    using Plain = std::remove_const_t<R>;
    // Chosen at compile time, since the discarded branches name members the other records lack.
    // The auto* result is const when the record is const, which lets getters and setters share
    // this template.
    if constexpr (std::is_same_v<Plain, QelH264SvcHeader>)
        return record;
    else if constexpr (std::is_same_v<Plain, QelH264SvcPacsiHeader>)
        return &record->svcHeader;
    else
        return &record->pacsiHeader.svcHeader;
}

template <typename R> auto* PacsiHeaderOf(R* record)
{
    if constexpr (std::is_same_v<std::remove_const_t<R>, QelH264SvcPacsiHeader>)
        return record;
    else
        return &record->pacsiHeader;
}

// The cast turns a negative value into a very large one, so it fails against a small maximum
// instead of passing.
template <typename T> bool InRange(T value, uint32_t max)
{
    return static_cast<uint32_t>(value) <= max;
}
} // namespace

// ---- life cycle ----------------------------------------------------------------------

QelH264SvcHeader* QelH264SvcHeaderConstruct(QelH264SvcHeader* header)
{
    std::memset(header, 0, sizeof *header);
    return header;
}

QelH264SvcHeader* QelH264SvcHeaderConstructCopy(QelH264SvcHeader* header,
                                                const QelH264SvcHeader* other)
{
    *header = *other;
    return header;
}

QelH264SvcHeader* QelH264SvcHeaderAssign(QelH264SvcHeader* header, const QelH264SvcHeader* other)
{
    if (header != other)
        *header = *other;
    return header;
}

void QelH264SvcHeaderDestruct(QelH264SvcHeader*) {}

QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderConstruct(QelH264SvcPacsiHeader* header)
{
    std::memset(header, 0, sizeof *header);
    // Zeroing alone would leave type 0, so the PACSI type is set afterwards.
    header->svcHeader.type = QEL_H264_NAL_TYPE_PACSI;
    return header;
}

QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderConstructCopy(QelH264SvcPacsiHeader* header,
                                                          const QelH264SvcPacsiHeader* other)
{
    *header = *other;
    return header;
}

QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderAssign(QelH264SvcPacsiHeader* header,
                                                   const QelH264SvcPacsiHeader* other)
{
    if (header != other)
        *header = *other;
    return header;
}

// Neither header record owns memory, so their destruct functions have nothing to release.
void QelH264SvcPacsiHeaderDestruct(QelH264SvcPacsiHeader*) {}

QelH264SvcPacsi* QelH264SvcPacsiConstruct(QelH264SvcPacsi* pacsi, QelAllocator* allocator)
{
    QelH264SvcPacsiHeaderConstruct(&pacsi->pacsiHeader);
    QelVector_QelDataBufferConstructDefault(&pacsi->nals, allocator);
    return pacsi;
}

// The vector is copied first because only that step can fail; after a null result the header of
// pacsi has not been written.
QelH264SvcPacsi* QelH264SvcPacsiConstructCopy(QelH264SvcPacsi* pacsi, const QelH264SvcPacsi* other)
{
    if (QelVector_QelDataBufferConstructCopy(&pacsi->nals, &other->nals) == nullptr)
        return nullptr;
    pacsi->pacsiHeader = other->pacsiHeader;
    return pacsi;
}

QelH264SvcPacsi* QelH264SvcPacsiAssign(QelH264SvcPacsi* pacsi, const QelH264SvcPacsi* other)
{
    if (pacsi == other)
        return pacsi;
    // The header is replaced before the vector, so after a null result pacsi already carries the
    // header of other.
    pacsi->pacsiHeader = other->pacsiHeader;
    if (QelVector_QelDataBufferAssign(&pacsi->nals, &other->nals) == nullptr)
        return nullptr;
    return pacsi;
}

void QelH264SvcPacsiDestruct(QelH264SvcPacsi* pacsi)
{
    QelVector_QelDataBufferDestruct(&pacsi->nals);
}

// ---- reading and writing -------------------------------------------------------------------

QelH264SvcHeader* QelH264SvcHeaderConstructFromBufferReadPos(QelH264SvcHeader* header,
                                                             QelDataBuffer* buffer)
{
    // Works on the caller's buffer directly: the position ends up behind the header, which lets
    // the caller go on reading from there.
    return ReadSvcHeader(header, buffer);
}

QelH264SvcHeader* QelH264SvcHeaderConstructFromBuffer(QelH264SvcHeader* header,
                                                      const QelDataBuffer* buffer)
{
    // Reading moves the position, so it is done on a temporary copy and the caller's const buffer
    // stays as it was. The copy is destructed on success and failure alike.
    QelDataBuffer view;
    QelDataBufferConstructCopy(&view, buffer);
    QelH264SvcHeader* result = ReadSvcHeader(header, &view);
    QelDataBufferDestruct(&view);
    return result;
}

QelH264SvcPacsiHeader*
QelH264SvcPacsiHeaderConstructFromBufferReadPos(QelH264SvcPacsiHeader* header,
                                                QelDataBuffer* buffer)
{
    return ReadPacsiHeader(header, buffer);
}

QelH264SvcPacsiHeader* QelH264SvcPacsiHeaderConstructFromBuffer(QelH264SvcPacsiHeader* header,
                                                                const QelDataBuffer* buffer)
{
    QelDataBuffer view;
    QelDataBufferConstructCopy(&view, buffer);
    QelH264SvcPacsiHeader* result = ReadPacsiHeader(header, &view);
    QelDataBufferDestruct(&view);
    return result;
}

QelH264SvcPacsi* QelH264SvcPacsiConstructFromBufferReadPos(QelH264SvcPacsi* pacsi,
                                                           QelDataBuffer* buffer,
                                                           QelAllocator* allocator)
{
    return ReadPacsi(pacsi, buffer, allocator);
}

QelH264SvcPacsi* QelH264SvcPacsiConstructFromBuffer(QelH264SvcPacsi* pacsi,
                                                    const QelDataBuffer* buffer,
                                                    QelAllocator* allocator)
{
    QelDataBuffer view;
    QelDataBufferConstructCopy(&view, buffer);
    QelH264SvcPacsi* result = ReadPacsi(pacsi, &view, allocator);
    QelDataBufferDestruct(&view);
    return result;
}

bool QelH264SvcHeaderEncodeToBuffer(const QelH264SvcHeader* header, QelDataBuffer* buffer,
                                    QelAllocator* allocator)
{
    // Nothing is written unless the room is there, so a failed call adds no partial header.
    if (!MakeRoom(buffer, kSvcHeaderBytes, allocator))
        return false;
    WriteSvcHeader(header, buffer);
    return true;
}

bool QelH264SvcPacsiHeaderEncodeToBuffer(const QelH264SvcPacsiHeader* header, QelDataBuffer* buffer,
                                         QelAllocator* allocator)
{
    if (!MakeRoom(buffer, PacsiHeaderBytes(header), allocator))
        return false;
    WritePacsiHeader(header, buffer);
    return true;
}

bool QelH264SvcPacsiEncodeToBuffer(const QelH264SvcPacsi* pacsi, QelDataBuffer* buffer,
                                   QelAllocator* allocator)
{
    // Adds up the whole encoding before the first write. With Y set and units of 10 and 20 bytes
    // it is 8 + 12 + 22 = 42 bytes. A unit that is too long ends the call here, with nothing
    // written yet.
    uint64_t bytes = PacsiHeaderBytes(&pacsi->pacsiHeader);
    const QelSizeT count = QelVector_QelDataBufferSize(&pacsi->nals);
    for (QelSizeT i = 0; i < count; ++i)
    {
        // A longer unit cannot be described by its 16-bit size.
        const QelSizeT length = QelVector_QelDataBufferAtConst(&pacsi->nals, i)->length;
        if (length > kMaxContainedNalBytes)
            return false;
        bytes += length + 2;
    }
    if (!MakeRoom(buffer, bytes, allocator))
        return false;
    WritePacsiHeader(&pacsi->pacsiHeader, buffer);
    for (QelSizeT i = 0; i < count; ++i)
    {
        const QelDataBuffer* nal = QelVector_QelDataBufferAtConst(&pacsi->nals, i);
        QelDataBufferWriteBits16(buffer, static_cast<uint16_t>(nal->length), 16);
        // Everything written is a whole number of bytes, so the offset within a byte stays as it
        // was on entry and all units take the same branch. Off a byte boundary the data goes
        // through the bit writer one byte at a time.
        if (buffer->bitPos % 8 == 0)
        {
            QelDataBufferWriteBytes(buffer, nal->data, nal->length);
            continue;
        }
        for (QelSizeT j = 0; j < nal->length; ++j)
            QelDataBufferWriteBits8(buffer, nal->data[j], 8);
    }
    return true;
}

// Looks at the NAL unit type class of the payload and reads the ids from wherever that packet form
// keeps an SVC header. False means no ids were found, and the outputs must then be ignored, since
// the STAP-A branch writes to them before it knows the result.
bool QelH264SvcRtpPacketGetLayerInfo(const QelDataBuffer* payload, uint8_t* tid, uint8_t* did,
                                     uint8_t* qid)
{
    uint8_t tidStore = 0;
    uint8_t didStore = 0;
    uint8_t qidStore = 0;
    // Each output may be null; a local then takes its place, so the branches below can write
    // without testing.
    tid = tid != nullptr ? tid : &tidStore;
    did = did != nullptr ? did : &didStore;
    qid = qid != nullptr ? qid : &qidStore;
    const uint8_t type = QelH264RtpPacketGetNalUnitType(payload);
    QelH264SvcHeader header;
    // An empty payload goes to the default branch whatever type was read from it.
    switch (payload->length != 0 ? QelH264RtpNalTypeClass(type) : QEL_H264_RTP_PACKET_TYPE_UNKNOWN)
    {
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_VCL:
        // Among single slice units only the slice extension starts with an SVC header, so a plain
        // slice yields false without a log entry.
        if (payload->length < kSvcHeaderBytes || type != QEL_H264_NAL_TYPE_SLICE_EXTENSION ||
            QelH264SvcHeaderConstructFromBuffer(&header, payload) == nullptr)
            return false;
        *tid = header.tid;
        *did = header.did;
        *qid = header.qid;
        return true;
    case QEL_H264_RTP_PACKET_TYPE_SINGLE_NON_VCL:
        return false;
    case QEL_H264_RTP_PACKET_TYPE_STAP_A:
    {
        *tid = *did = *qid = 255;
        QelDataBuffer view;
        QelDataBufferConstructCopy(&view, payload);
        QelDataBuffer nal;
        QelDataBufferConstruct(&nal, 0, nullptr);
        bool error = false;
        bool found = false;
        // The index also counts units that are skipped, so a PACSI counts as leading only when it
        // is truly the first unit.
        for (int index = 0; QelH264RtpPacketGetNextNalFromStapA(&view, &nal, &error); ++index)
        {
            const uint8_t nalType = nal.data[0] & 0x1F;
            if (nal.length < kSvcHeaderBytes || !IsSvcType(nalType) ||
                QelH264SvcHeaderConstructFromBuffer(&header, &nal) == nullptr)
                continue;
            *tid = std::min(*tid, header.tid);
            *did = std::min(*did, header.did);
            *qid = std::min(*qid, header.qid);
            found = true;
            // A leading PACSI speaks for the whole packet.
            if (index == 0 && nalType == QEL_H264_NAL_TYPE_PACSI)
                break;
        }
        QelDataBufferDestruct(&nal);
        QelDataBufferDestruct(&view);
        // A parse error wins over units already found, so ids from a broken packet are not
        // reported.
        if (error)
        {
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Error parsing STAP-A");
            return false;
        }
        return found;
    }
    case QEL_H264_RTP_PACKET_TYPE_FU_A:
    {
        QelDataBuffer fragment;
        QelDataBufferConstruct(&fragment, 0, nullptr);
        bool start = false;
        bool end = false;
        uint8_t nalHeader = 0;
        if (!QelH264RtpPacketParseFuA(payload, &fragment, &start, &end, &nalHeader))
        {
            QelDataBufferDestruct(&fragment);
            QEL_LOG_ERROR(g_qelH264PayloadLog, "Error parsing FU-A");
            return false;
        }
        bool result = false;
        // Only the first fragment holds the start of the unit. It must supply three bytes, which
        // with the rebuilt NAL header byte make the four of an SVC header. Later fragments give
        // false without a log entry.
        if (start && fragment.length > 2)
        {
            // The header is split between the FU header and the fragment.
            QelDataBuffer rebuilt;
            if (QelDataBufferConstruct(&rebuilt, kSvcHeaderBytes,
                                       QelDataBufferGetAllocator(payload)) == nullptr)
            {
                QelDataBufferDestruct(&fragment);
                QEL_LOG_ERROR(g_qelH264PayloadLog,
                              "Error constructing buffer fragment for FU-A NAL unit");
                return false;
            }
            QelDataBufferWriteBits8(&rebuilt, nalHeader, 8);
            QelDataBufferWriteBytes(&rebuilt, fragment.data, 3);
            if (IsSvcType(nalHeader & 0x1F) &&
                QelH264SvcHeaderConstructFromBuffer(&header, &rebuilt) != nullptr)
            {
                *tid = header.tid;
                *did = header.did;
                *qid = header.qid;
                result = true;
            }
            QelDataBufferDestruct(&rebuilt);
        }
        QelDataBufferDestruct(&fragment);
        return result;
    }
    default:
        QEL_LOG_ERROR(g_qelH264PayloadLog, "Unsupported NAL unit type %d", static_cast<int>(type));
        return false;
    }
}

// ---- contained NAL units -----------------------------------------------------------------

bool QelH264SvcPacsiAddNal(QelH264SvcPacsi* pacsi, const QelDataBuffer* nal, int16_t index)
{
    if (nal->length > kMaxContainedNalBytes)
        return false;
    if (index < 0)
        return QelVector_QelDataBufferPushBack(&pacsi->nals, nal);
    if (static_cast<QelSizeT>(index) >= QelVector_QelDataBufferSize(&pacsi->nals))
        return false;
    return QelVector_QelDataBufferInsert(&pacsi->nals, pacsi->nals.begin + index, nal) != nullptr;
}

// An index out of range, negative ones included, is ignored without notice.
void QelH264SvcPacsiRemoveNal(QelH264SvcPacsi* pacsi, int16_t index)
{
    if (index >= 0 && static_cast<QelSizeT>(index) < QelVector_QelDataBufferSize(&pacsi->nals))
        QelVector_QelDataBufferErase(&pacsi->nals, pacsi->nals.begin + index);
}

// Hands out the live vector, not a copy. Units added through it bypass the length limit of
// QelH264SvcPacsiAddNal, but the encoder tests each length again.
QelVector_QelDataBuffer* QelH264SvcPacsiGetNals(QelH264SvcPacsi* pacsi)
{
    return &pacsi->nals;
}

QelH264SvcHeader* QelH264SvcPacsiGetSvcHeader(QelH264SvcPacsi* pacsi)
{
    return &pacsi->pacsiHeader.svcHeader;
}

QelH264SvcPacsiHeader* QelH264SvcPacsiGetPacsiHeader(QelH264SvcPacsi* pacsi)
{
    return &pacsi->pacsiHeader;
}

QelH264SvcHeader* QelH264SvcPacsiHeaderGetSvcHeader(QelH264SvcPacsiHeader* header)
{
    return &header->svcHeader;
}

// Takes over the layer fields but restores the PACSI type, which the copy has just overwritten.
// The flags, tl0PicIdx and idrPicId are left alone, and the result is always true.
bool QelH264SvcPacsiHeaderSetFromSvcHeader(QelH264SvcPacsiHeader* pacsiHeader,
                                           const QelH264SvcHeader* header)
{
    QelH264SvcHeaderAssign(&pacsiHeader->svcHeader, header);
    pacsiHeader->svcHeader.type = QEL_H264_NAL_TYPE_PACSI;
    return true;
}

bool QelH264SvcPacsiSetFromSvcHeader(QelH264SvcPacsi* pacsi, const QelH264SvcHeader* header)
{
    return QelH264SvcPacsiHeaderSetFromSvcHeader(&pacsi->pacsiHeader, header);
}

// ---- field accessors ---------------------------------------------------------------------

#define QEL_H264_SVC_ACCESSOR_DEFINE_(Record, Of, Name, field, Type, max)                          \
    Type Record##Get##Name(const Record* record)                                                   \
    {                                                                                              \
        return Of(record)->field;                                                                  \
    }                                                                                              \
    bool Record##Set##Name(Record* record, Type value)                                             \
    {                                                                                              \
        if (!InRange(value, max))                                                                  \
            return false;                                                                          \
        Of(record)->field = value;                                                                 \
        return true;                                                                               \
    }
// Each of these five macros fixes the record type and the function that reaches the embedded
// header, leaving the four arguments a field list supplies. A setter made this way returns false
// and keeps the old value when the new one exceeds the maximum.
#define QEL_H264_SVC_HEADER_ACCESSOR_(Name, field, Type, max)                                      \
    QEL_H264_SVC_ACCESSOR_DEFINE_(QelH264SvcHeader, SvcHeaderOf, Name, field, Type, max)
#define QEL_H264_SVC_PACSI_HEADER_SVC_ACCESSOR_(Name, field, Type, max)                            \
    QEL_H264_SVC_ACCESSOR_DEFINE_(QelH264SvcPacsiHeader, SvcHeaderOf, Name, field, Type, max)
#define QEL_H264_SVC_PACSI_SVC_ACCESSOR_(Name, field, Type, max)                                   \
    QEL_H264_SVC_ACCESSOR_DEFINE_(QelH264SvcPacsi, SvcHeaderOf, Name, field, Type, max)
#define QEL_H264_SVC_PACSI_HEADER_ACCESSOR_(Name, field, Type, max)                                \
    QEL_H264_SVC_ACCESSOR_DEFINE_(QelH264SvcPacsiHeader, PacsiHeaderOf, Name, field, Type, max)
#define QEL_H264_SVC_PACSI_ACCESSOR_(Name, field, Type, max)                                       \
    QEL_H264_SVC_ACCESSOR_DEFINE_(QelH264SvcPacsi, PacsiHeaderOf, Name, field, Type, max)

// Each list is expanded once per record that holds its fields: the SVC header fields for all three
// records, the PACSI fields for the two that have them. A field added to a list thus gets its
// getters and setters here without further code.
QEL_H264_SVC_HEADER_FIELDS_(QEL_H264_SVC_HEADER_ACCESSOR_)
QEL_H264_SVC_HEADER_FIELDS_(QEL_H264_SVC_PACSI_HEADER_SVC_ACCESSOR_)
QEL_H264_SVC_HEADER_FIELDS_(QEL_H264_SVC_PACSI_SVC_ACCESSOR_)
QEL_H264_SVC_PACSI_FIELDS_(QEL_H264_SVC_PACSI_HEADER_ACCESSOR_)
QEL_H264_SVC_PACSI_FIELDS_(QEL_H264_SVC_PACSI_ACCESSOR_)
