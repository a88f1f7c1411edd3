/*
 * Stores, serializes and parses RTCP sender reports, receiver reports and the report blocks both
 * carry. SR and RR differ only in their fixed fields, so shared templates handle the tail of
 * blocks and extension for either struct, and the exported functions add the fixed fields around
 * it. Writing computes the packet length first, lets BeginReport make room and emit the header and
 * source, then moves one cursor through the remaining fields. Parsing takes the same field order
 * through a reader limited to the body. Steps that can fail report it by false or a null pointer.
 */
#include "QelRtcpReport.h"

#include "QelRtcpCodecInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelRtcpReportBlock)

// ---------------------------------------------------------------- report block

QelRtcpReportBlock* QelRtcpReportBlockConstructDefault(QelRtcpReportBlock* block)
{
    *block = QelRtcpReportBlock();
    return block;
}

QelRtcpReportBlock* QelRtcpReportBlockConstructCopy(QelRtcpReportBlock* dst,
                                                    const QelRtcpReportBlock* src)
{
    *dst = *src;
    return dst;
}

QelRtcpReportBlock* QelRtcpReportBlockAssign(QelRtcpReportBlock* dst, const QelRtcpReportBlock* src)
{
    *dst = *src;
    return dst;
}

// A block holds plain integers and owns no memory, so there is nothing to release.
void QelRtcpReportBlockDestruct(QelRtcpReportBlock*) {}

bool QelRtcpReportBlockEqual(const QelRtcpReportBlock*, const QelRtcpReportBlock*)
{
    QelDoAssert_("RTCP report blocks have no equality", __func__, __FILE__, __LINE__);
}

int32_t QelRtcpReportBlockGetPacketsLost(const QelRtcpReportBlock* b)
{
    // Masking first drops bits above the 24 that a direct write to the field may have left there.
    const uint32_t pattern = b->packetsLost & 0xFFFFFF;
    // Bit 23 is the sign, and subtracting 2^24 extends it: 0xFFFFFF is 16777215 - 16777216 = -1
    // and 0x800000 gives -8388608, while 0x7FFFFF stays 8388607.
    return (pattern & 0x800000) ? static_cast<int32_t>(pattern) - 0x1000000
                                : static_cast<int32_t>(pattern);
}

bool QelRtcpReportBlockSetPacketsLost(QelRtcpReportBlock* b, int32_t v)
{
    // Out-of-range input is clamped, not rejected. This has to happen before the mask: otherwise
    // 8388608 would be stored as 0x800000 and read back as -8388608.
    if (v < -8388608)
        v = -8388608;
    else if (v > 8388607)
        v = 8388607;
    // Conversion to unsigned wraps modulo 2^32, so the low 24 bits are the two's-complement
    // pattern: -1 becomes 0xFFFFFFFF and is stored as 0xFFFFFF.
    b->packetsLost = static_cast<uint32_t>(v) & 0xFFFFFF;
    return true;
}

bool QelRtcpAssignReportBlockFromBuffer(QelRtcpReportBlock* block, QelRtcpReader_* reader)
{
    uint32_t lossAndLost;
    // Reads six words in wire order and stops at the first one missing. Fields read before that
    // keep their new values, so the block is complete only when the result is true.
    if (!reader->Read32(&block->source) || !reader->Read32(&lossAndLost) ||
        !reader->Read32(&block->extendedSequenceNumber) || !reader->Read32(&block->jitter) ||
        !reader->Read32(&block->lastSrTime) || !reader->Read32(&block->delaySinceLastSr))
        return false;
    // One word carries both values: 0x40000005 yields lossFraction 0x40 and packetsLost 5.
    block->lossFraction = static_cast<uint8_t>(lossAndLost >> 24);
    block->packetsLost = lossAndLost & 0xFFFFFF;
    return true;
}

void QelRtcpWriteReportBlockToBuffer(const QelRtcpReportBlock* block, uint8_t** cursor)
{
    QelWriteUint32(cursor, block->source);
    // The cast comes before the shift because an 8-bit value promotes to signed int, where 128 or
    // more shifted by 24 does not fit. The mask keeps stray high bits of packetsLost out of the
    // loss octet.
    QelWriteUint32(cursor, static_cast<uint32_t>(block->lossFraction) << 24 |
                               (block->packetsLost & 0xFFFFFF));
    QelWriteUint32(cursor, block->extendedSequenceNumber);
    QelWriteUint32(cursor, block->jitter);
    QelWriteUint32(cursor, block->lastSrTime);
    QelWriteUint32(cursor, block->delaySinceLastSr);
}

// ---------------------------------------------------------------- SR and RR

namespace
{

// Six 32-bit words, matching the six writes in QelRtcpWriteReportBlockToBuffer.
constexpr size_t kReportBlockLength = 24;
// 4 octets of header, 4 of source, 8 of NTP timestamp and three 4-octet fields: 4 + 4 + 8 + 12.
constexpr size_t kSrFixedLength = 28;
// The header and the source, 4 octets each.
constexpr size_t kRrFixedLength = 8;

// The fields both reports hold after their own: blocks and extension.
template <typename Report> bool ConstructReportTail(Report* report, QelAllocator* allocator)
{
    QelVector_QelRtcpReportBlockConstructDefault(&report->reportBlocks, allocator);
    QelStringConstructDefault(&report->profileSpecificExt, allocator);
    return true;
}

// Builds the tail in raw storage. Afterwards either both members exist or neither does, so a
// caller that gets false must not destruct dst.
template <typename Report> bool CopyReportTail(Report* dst, const Report* src)
{
    if (!QelVector_QelRtcpReportBlockConstructCopy(&dst->reportBlocks, &src->reportBlocks))
        return false;
    if (!QelStringConstructCopy(&dst->profileSpecificExt, &src->profileSpecificExt))
    {
        // The blocks were already built when the string copy failed. The callers just return null,
        // so without this the blocks would leak.
        QelVector_QelRtcpReportBlockDestruct(&dst->reportBlocks);
        return false;
    }
    return true;
}

// Needs a dst that is already constructed. The blocks go first, so false can also mean that they
// were replaced and the extension was not.
template <typename Report> bool AssignReportTail(Report* dst, const Report* src)
{
    return QelVector_QelRtcpReportBlockAssign(&dst->reportBlocks, &src->reportBlocks) &&
           QelStringAssign(&dst->profileSpecificExt, &src->profileSpecificExt);
}

template <typename Report> void DestructReportTail(Report* report)
{
    QelVector_QelRtcpReportBlockDestruct(&report->reportBlocks);
    QelStringDestruct(&report->profileSpecificExt);
}

// Counts octets with the header included. An SR with two blocks and a 4-octet extension takes 28 +
// 48 + 4 = 80.
template <typename Report> size_t ReportLength(const Report* report, size_t fixed)
{
    return fixed + kReportBlockLength * QelVector_QelRtcpReportBlockSize(&report->reportBlocks) +
           report->profileSpecificExt.length;
}

template <typename Report> void WriteReportTail(const Report* report, uint8_t** cursor)
{
    // The cursor carries no bound, so what is written here and by the caller must add up to
    // exactly the ReportLength for which BeginReport made room.
    for (const QelRtcpReportBlock* b = report->reportBlocks.begin; b != report->reportBlocks.end;
         ++b)
        QelRtcpWriteReportBlockToBuffer(b, cursor);
    QelRtcpWriteString_(cursor, &report->profileSpecificExt);
}

// Exactly count blocks, then whatever is left becomes the extension.
template <typename Report> bool ReadReportTail(Report* report, QelRtcpReader_* reader, int count)
{
    // The loop below appends, so blocks from an earlier use have to go first.
    QelVector_QelRtcpReportBlockClear(&report->reportBlocks);
    // With 52 octets left and a count of 2, the blocks take 48 and 4 remain for the extension. A
    // count of 3 would fail inside the third block.
    for (int i = 0; i < count; ++i)
    {
        QelRtcpReportBlock block;
        if (!QelRtcpAssignReportBlockFromBuffer(&block, reader) ||
            !QelVector_QelRtcpReportBlockPushBack(&report->reportBlocks, &block))
            return false;
    }
    // Padding trimmed from a body removes whole words only; anything else
    // could not be written back.
    return reader->Remaining() % 4 == 0 &&
           reader->ReadString(reader->Remaining(), &report->profileSpecificExt);
}

template <typename Report>
bool SetReportBlocks(Report* report, const QelVector_QelRtcpReportBlock* blocks)
{
    return QelVector_QelRtcpReportBlockAssign(&report->reportBlocks, blocks) != nullptr;
}

template <typename Report> bool SetProfileSpecificExt(Report* report, const QelString* ext)
{
    // The length is tested before the assignment, so a refused extension leaves the old one in
    // place. The rule keeps the packet a whole number of 32-bit words, the unit of the RTCP length
    // field.
    return ext->length % 4 == 0 && QelStringAssign(&report->profileSpecificExt, ext) != nullptr;
}

// Header (count = blocks) and the reporter's SSRC; NULL when the string
// cannot grow.
template <typename Report>
uint8_t* BeginReport(const Report* report, int pt, size_t length, QelString* bytes)
{
    // The number of blocks goes into the header because nothing else marks where the blocks end
    // and the extension starts; the parser gets it back as count.
    uint8_t* p = QelRtcpWriteSubpacketHeader_(
        bytes, static_cast<unsigned>(QelVector_QelRtcpReportBlockSize(&report->reportBlocks)), pt,
        length);
    if (p != nullptr)
        QelWriteUint32(&p, report->source);
    return p;
}

} // namespace

QelRtcpSr* QelRtcpSrConstructDefault(QelRtcpSr* sr, QelAllocator* allocator)
{
    sr->type = QEL_RTCP_SR;
    sr->source = 0;
    sr->ntpTimestamp = 0;
    sr->rtpTimestamp = 0;
    sr->senderPacketCount = 0;
    sr->senderOctetCount = 0;
    ConstructReportTail(sr, allocator);
    return sr;
}

QelRtcpSr* QelRtcpSrConstructCopy(QelRtcpSr* dst, const QelRtcpSr* src)
{
    // The tail goes first because it is the only part that can fail; the plain fields follow once
    // it is complete.
    if (!CopyReportTail(dst, src))
        return nullptr;
    dst->type = QEL_RTCP_SR;
    dst->source = src->source;
    dst->ntpTimestamp = src->ntpTimestamp;
    dst->rtpTimestamp = src->rtpTimestamp;
    dst->senderPacketCount = src->senderPacketCount;
    dst->senderOctetCount = src->senderOctetCount;
    return dst;
}

QelRtcpSr* QelRtcpSrAssign(QelRtcpSr* dst, const QelRtcpSr* src)
{
    // A failure returns before any fixed field changes. The type is not copied, since a
    // constructed dst already holds it.
    if (!AssignReportTail(dst, src))
        return nullptr;
    dst->source = src->source;
    dst->ntpTimestamp = src->ntpTimestamp;
    dst->rtpTimestamp = src->rtpTimestamp;
    dst->senderPacketCount = src->senderPacketCount;
    dst->senderOctetCount = src->senderOctetCount;
    return dst;
}

void QelRtcpSrDestruct(QelRtcpSr* sr)
{
    DestructReportTail(sr);
}

QelAllocator* QelRtcpSrGetAllocator(const QelRtcpSr* sr)
{
    // The vector's allocator stands for the whole report, as default construction hands the same
    // one to the string.
    return sr->reportBlocks.allocator;
}

bool QelRtcpSrSetReportBlocks(QelRtcpSr* sr, const QelVector_QelRtcpReportBlock* blocks)
{
    return SetReportBlocks(sr, blocks);
}

bool QelRtcpSrSetProfileSpecificExt(QelRtcpSr* sr, const QelString* ext)
{
    return SetProfileSpecificExt(sr, ext);
}

QEL_RTCP_DEFINE_GENERIC_SLOTS_(QelRtcpSr, sr, QEL_RTCP_SR)

size_t QelRtcpSrGetPacketLength(const QelRtcpSubpacket* sub)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_SR);
    return ReportLength(&sub->sr, kSrFixedLength);
}

bool QelRtcpSrWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_SR);
    const QelRtcpSr* sr = &sub->sr;
    // The returned cursor already stands behind the source. The writes that follow must mirror the
    // read order in QelRtcpSrAssignFromBuffer.
    uint8_t* p = BeginReport(sr, QEL_RTCP_SR, QelRtcpSrGetPacketLength(sub), bytes);
    if (p == nullptr)
        return false;
    // The upper half goes first: 0x0000000180000000 is written as 1 and then 0x80000000.
    QelWriteUint32(&p, static_cast<uint32_t>(sr->ntpTimestamp >> 32));
    QelWriteUint32(&p, static_cast<uint32_t>(sr->ntpTimestamp));
    QelWriteUint32(&p, sr->rtpTimestamp);
    QelWriteUint32(&p, sr->senderPacketCount);
    QelWriteUint32(&p, sr->senderOctetCount);
    WriteReportTail(sr, &p);
    return true;
}

bool QelRtcpSrAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                               size_t end, int, int count)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_SR);
    QelRtcpSr* sr = &sub->sr;
    // The first word read is the source, so begin must lie just past the packet header, whose
    // count arrives as an argument.
    QelRtcpReader_ reader(bytes, begin, end);
    uint32_t ntpHigh, ntpLow;
    if (!reader.Read32(&sr->source) || !reader.Read32(&ntpHigh) || !reader.Read32(&ntpLow) ||
        !reader.Read32(&sr->rtpTimestamp) || !reader.Read32(&sr->senderPacketCount) ||
        !reader.Read32(&sr->senderOctetCount))
        return false;
    // Widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
    sr->ntpTimestamp = static_cast<uint64_t>(ntpHigh) << 32 | ntpLow;
    return ReadReportTail(sr, &reader, count);
}

QelRtcpRr* QelRtcpRrConstructDefault(QelRtcpRr* rr, QelAllocator* allocator)
{
    rr->type = QEL_RTCP_RR;
    rr->source = 0;
    ConstructReportTail(rr, allocator);
    return rr;
}

QelRtcpRr* QelRtcpRrConstructCopy(QelRtcpRr* dst, const QelRtcpRr* src)
{
    if (!CopyReportTail(dst, src))
        return nullptr;
    dst->type = QEL_RTCP_RR;
    dst->source = src->source;
    return dst;
}

QelRtcpRr* QelRtcpRrAssign(QelRtcpRr* dst, const QelRtcpRr* src)
{
    if (!AssignReportTail(dst, src))
        return nullptr;
    dst->source = src->source;
    return dst;
}

void QelRtcpRrDestruct(QelRtcpRr* rr)
{
    DestructReportTail(rr);
}

QelAllocator* QelRtcpRrGetAllocator(const QelRtcpRr* rr)
{
    return rr->reportBlocks.allocator;
}

bool QelRtcpRrSetReportBlocks(QelRtcpRr* rr, const QelVector_QelRtcpReportBlock* blocks)
{
    return SetReportBlocks(rr, blocks);
}

bool QelRtcpRrSetProfileSpecificExt(QelRtcpRr* rr, const QelString* ext)
{
    return SetProfileSpecificExt(rr, ext);
}

QEL_RTCP_DEFINE_GENERIC_SLOTS_(QelRtcpRr, rr, QEL_RTCP_RR)

size_t QelRtcpRrGetPacketLength(const QelRtcpSubpacket* sub)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_RR);
    // An RR without blocks or extension is 8 octets long; one block makes it 32.
    return ReportLength(&sub->rr, kRrFixedLength);
}

bool QelRtcpRrWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_RR);
    const QelRtcpRr* rr = &sub->rr;
    uint8_t* p = BeginReport(rr, QEL_RTCP_RR, QelRtcpRrGetPacketLength(sub), bytes);
    if (p == nullptr)
        return false;
    // BeginReport has already written the source, the only fixed field of an RR, so the tail
    // follows directly.
    WriteReportTail(rr, &p);
    return true;
}

bool QelRtcpRrAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                               size_t end, int, int count)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_RR);
    QelRtcpReader_ reader(bytes, begin, end);
    return reader.Read32(&sub->rr.source) && ReadReportTail(&sub->rr, &reader, count);
}
