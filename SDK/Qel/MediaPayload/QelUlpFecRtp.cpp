/*
 * Keeps the running XOR of a group of RTP packets, reads and writes it as a ULP FEC payload, and
 * rebuilds the one packet still missing from it. A sender starts from an empty packet, adds media
 * packets and encodes the result; a receiver parses a payload, subtracts the media packets it has
 * and, once a single mask bit is left, extracts the last one. Both directions meet in XorPacket,
 * because adding and subtracting are the same XOR. snBase and snMask record which sequence numbers
 * are still inside, so they must change in step with the XORed fields and bytes.
 */
#include "QelUlpFecRtp.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "QelMediaPayloadLogInternal.h"
#include "QelUlpFecRtpInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Rtp/QelRtpBytes.h"
#include "SDK/Qel/Utils/QelListT.h"
#include "SDK/Qel/Utils/QelSharedPtrT.h"

QEL_SHARED_PTR_DEFINE(QelUlpFecPacket)
QEL_LIST_DEFINE(QelSharedPtr_QelUlpFecPacket)

namespace
{

constexpr unsigned kMaskBits = QEL_ULP_FEC_PACKET_BITS_IN_LONG_MASK_;
// Offset 0 from snBase is the highest of these bits, bit 47, and offset 47 is bit 0. With base
// 100, protecting 100 and 103 sets bits 47 and 44.
constexpr uint64_t kMaskAll = (uint64_t(1) << kMaskBits) - 1;
// The low 32 bits of the mask travel only in the long form.
constexpr uint64_t kMaskLongPart = 0xffffffffu;
// Two bytes of flags, counts and payload type, then the 2-byte base, 4-byte timestamp and 2-byte
// length recovery fields.
constexpr QelSizeT kFecHeaderLength = 10;
// A 2-byte protection length and the upper 16 mask bits; the long form adds the other 32 bits.
constexpr QelSizeT kLevelHeaderShort = 4;
constexpr QelSizeT kLevelHeaderLong = 8;
// The protection length travels in 16 bits.
constexpr QelSizeT kMaxProtectionLength = 65535;

// The mask offset of the first (lowest) protected sequence number.
inline unsigned FirstOffset(uint64_t mask)
{
    // countl_zero works on all 64 bits, so the 16 above the mask are taken off: bit 47 gives 16 -
    // 16 = 0. An empty mask would give 48, which is no valid offset, so callers test for zero
    // first.
    return unsigned(std::countl_zero(mask)) - (64 - kMaskBits);
}

// The mask offset of the last (highest) protected sequence number: bit 0 gives 47. The mask must
// not be empty, or the subtraction wraps.
inline unsigned LastOffset(uint64_t mask)
{
    return kMaskBits - 1 - unsigned(std::countr_zero(mask));
}

// The bytes that the protection covers: everything after the fixed RTP header, so contributing
// sources, extension and payload. Two contributing sources and a 100-byte payload make 8 + 100 =
// 108.
inline QelSizeT BodyLength(const QelRtpHeader* header, const QelDataBuffer* payload)
{
    return QelRtpHeaderGetEncodedLength(header) - QEL_RTP_FIXED_HEADER_LENGTH +
           QelDataBufferGetLength(payload);
}

// The header XOR proper; the protection is already exclusive and the header
// fits the scratch.
QelSizeT XorHeader(QelUlpFecPacket* fec, const QelRtpHeader* header)
{
    // The sequence number and the source id are not mixed in. A rebuilt packet takes the first
    // from the mask and the second from its caller.
    fec->pRecovery ^= header->padding ? 1 : 0;
    fec->xRecovery ^= header->extension ? 1 : 0;
    fec->ccRecovery ^= header->contributingSourceCount;
    fec->mRecovery ^= header->marker ? 1 : 0;
    fec->ptRecovery ^= header->payloadType;
    fec->tsRecovery ^= header->timestamp;
    uint8_t scratch[QEL_ULP_FEC_HEADER_SCRATCH_SIZE_];
    const QelSizeT length = QelRtpHeaderToBuf(header, scratch) - scratch;
    const QelSizeT count = length - QEL_RTP_FIXED_HEADER_LENGTH;
    const QelSizeT protection = QelDataBufferGetLength(&fec->payload);
    // A received packet may protect fewer bytes than this header has, so the XOR stops at the end
    // of the protection.
    QelUlpFecRtpXorBytes_SSE2_(QelDataBufferGetData(&fec->payload),
                               scratch + QEL_RTP_FIXED_HEADER_LENGTH,
                               count < protection ? count : protection);
    // The full count is returned even when the XOR was cut short, since it is the offset at which
    // the payload starts in the body.
    return count;
}

// Header, body length and payload; the protection is already exclusive.
void XorPacket(QelUlpFecPacket* fec, const QelRtpHeader* header, const QelDataBuffer* payload)
{
    // XORed in full even if the protection covers only part of the body. Rebuilding compares the
    // recovered length with the protection to notice bytes that were not covered.
    fec->lengthRecovery ^= uint16_t(BodyLength(header, payload));
    const QelSizeT offset = XorHeader(fec, header);
    const QelSizeT protection = QelDataBufferGetLength(&fec->payload);
    // Protection that ends within the header bytes leaves no room for payload; this also keeps the
    // subtraction below from wrapping.
    if (offset >= protection)
        return;
    const QelSizeT room = protection - offset;
    const QelSizeT length = QelDataBufferGetLength(payload);
    QelUlpFecRtpXorBytes_SSE2_(QelDataBufferGetData(&fec->payload) + offset,
                               QelDataBufferGetDataConst(payload), length < room ? length : room);
}

} // namespace

bool QelUlpFecRtpInitialize()
{
    return true;
}

// ---------------------------------------------------------------- XOR

void QelUlpFecRtpXorBytes_Plain_(uint8_t* dst, const uint8_t* src, QelSizeT count)
{
    for (QelSizeT i = 0; i < count; ++i)
        dst[i] ^= src[i];
}

// Gives the same result as the plain loop. With dst 5 bytes past a boundary and count 100, the
// head takes 11 bytes, one 64-byte round and one 16-byte round follow, and the tail takes the last
// 9.
void QelUlpFecRtpXorBytes_SSE2_(uint8_t* dst, const uint8_t* src, QelSizeT count)
{
    // Byte by byte up to the first 16-byte boundary of dst, then whole
    // vectors (aligned stores, unaligned loads from src), then the tail.
    QelSizeT head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
    // A short buffer can end before the boundary. The head then does all the work and count drops
    // to 0, so the aligned loads and stores below are not reached with an unaligned dst.
    if (head > count)
        head = count;
    for (QelSizeT i = 0; i < head; ++i)
        dst[i] ^= src[i];
    dst += head;
    src += head;
    count -= head;
    while (count >= 64)
    {
        __m128i* d = reinterpret_cast<__m128i*>(dst);
        const __m128i* s = reinterpret_cast<const __m128i*>(src);
        const __m128i a = _mm_xor_si128(_mm_load_si128(d), _mm_loadu_si128(s));
        const __m128i b = _mm_xor_si128(_mm_load_si128(d + 1), _mm_loadu_si128(s + 1));
        const __m128i c = _mm_xor_si128(_mm_load_si128(d + 2), _mm_loadu_si128(s + 2));
        const __m128i e = _mm_xor_si128(_mm_load_si128(d + 3), _mm_loadu_si128(s + 3));
        _mm_store_si128(d, a);
        _mm_store_si128(d + 1, b);
        _mm_store_si128(d + 2, c);
        _mm_store_si128(d + 3, e);
        dst += 64;
        src += 64;
        count -= 64;
    }
    while (count >= 16)
    {
        __m128i* d = reinterpret_cast<__m128i*>(dst);
        _mm_store_si128(d, _mm_xor_si128(_mm_load_si128(d),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
        dst += 16;
        src += 16;
        count -= 16;
    }
    for (QelSizeT i = 0; i < count; ++i)
        dst[i] ^= src[i];
}

// ---------------------------------------------------------------- construction

QelUlpFecPacket* QelUlpFecPacketConstruct(QelUlpFecPacket* fec, QelAllocator* allocator)
{
    fec->snBase = 0;
    fec->snMask = 0;
    fec->pRecovery = 0;
    fec->xRecovery = 0;
    fec->ccRecovery = 0;
    fec->mRecovery = 0;
    fec->ptRecovery = 0;
    fec->tsRecovery = 0;
    fec->lengthRecovery = 0;
    QelDataBufferConstruct(&fec->payload, 0, allocator);
    fec->allocator = allocator;
    return fec;
}

void QelUlpFecPacketDestruct(QelUlpFecPacket* fec)
{
    QelDataBufferDestruct(&fec->payload);
}

// Checks sizes before reading what they cover, and constructs fec only once the payload has
// passed. On NULL there is nothing for the caller to destruct: fec was either not yet constructed
// or is destructed again here.
QelUlpFecPacket* QelUlpFecPacketConstructFromPayload(QelUlpFecPacket* fec,
                                                     const QelDataBuffer* payload)
{
    const QelSizeT size = QelDataBufferGetLength(payload);
    if (size < kFecHeaderLength + kLevelHeaderShort)
        return NULL;
    const uint8_t* p = QelDataBufferGetDataConst(payload);
    const uint8_t first = QelReadUint8(&p);
    const uint8_t second = QelReadUint8(&p);
    const bool longMask = (first & 0x40) != 0;
    const QelSizeT headers = kFecHeaderLength + (longMask ? kLevelHeaderLong : kLevelHeaderShort);
    if (size < headers)
        return NULL;
    const uint16_t snBase = QelReadUint16(&p);
    const uint32_t tsRecovery = QelReadUint32(&p);
    const uint16_t lengthRecovery = QelReadUint16(&p);
    const QelSizeT protectionLength = QelReadUint16(&p);
    // The short mask fills bits 47 to 32, so offsets 0 to 15 have the same bits in both forms. A
    // field of 0x9000 means offsets 0 and 3.
    uint64_t mask = uint64_t(QelReadUint16(&p)) << 32;
    if (longMask)
        mask |= QelReadUint32(&p);
    // Written as a subtraction from size, which the check above has shown to be at least headers,
    // so it cannot wrap.
    if (size - headers < protectionLength)
        return NULL;

    QelUlpFecPacketConstruct(fec, QelDataBufferGetAllocator(payload));
    if (QelDataBufferAssignSubbuffer(&fec->payload, payload, headers, protectionLength) == NULL)
    {
        QelUlpFecPacketDestruct(fec);
        return NULL;
    }
    fec->snBase = snBase;
    fec->snMask = mask;
    fec->pRecovery = (first >> 5) & 1;
    fec->xRecovery = (first >> 4) & 1;
    fec->ccRecovery = first & 0x0f;
    fec->mRecovery = second >> 7;
    fec->ptRecovery = second & 0x7f;
    fec->tsRecovery = tsRecovery;
    fec->lengthRecovery = lengthRecovery;
    // Only the first protection level is used; whatever follows it is logged and dropped, and the
    // packet is still accepted.
    const QelSizeT extra = size - headers - protectionLength;
    if (extra != 0)
        QEL_LOG_INFO(g_qelFecLog, "Ignoring FEC layers 1+ (%zu extra bytes) in ULP FEC packet",
                     extra);
    return fec;
}

// ---------------------------------------------------------------- encoding

QelSizeT QelUlpFecPacketGetEncodedLength(const QelUlpFecPacket* fec)
{
    // The long form is needed as soon as an offset of 16 or more is protected. The encoder must
    // choose the form by the same test, because it sizes the buffer with this length.
    return QelDataBufferGetLength(&fec->payload) + kFecHeaderLength +
           ((fec->snMask & kMaskLongPart) != 0 ? kLevelHeaderLong : kLevelHeaderShort);
}

// Writes the fields in the order in which QelUlpFecPacketConstructFromPayload reads them. The
// previous content of out is not kept. On false no length has been set on out.
bool QelUlpFecPacketEncodePayload(const QelUlpFecPacket* fec, QelDataBuffer* out,
                                  QelAllocator* allocator)
{
    // Bits above the 48 of the mask never travel: setting one is a broken
    // invariant of whoever built the packet.
    const QelUlpFecPacket* p = fec;
    QEL_ASSERT((p->snMask & QEL_UINT64_C(0xffff000000000000)) == 0);
    const QelSizeT protection = QelDataBufferGetLength(&fec->payload);
    if (protection > kMaxProtectionLength)
        return false;
    const QelSizeT length = QelUlpFecPacketGetEncodedLength(fec);
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(out, length, allocator))
        return false;
    const bool longMask = (fec->snMask & kMaskLongPart) != 0;
    uint8_t* w = QelDataBufferGetData(out);
    QelWriteUint8(&w, uint8_t((longMask ? 0x40 : 0) | (fec->pRecovery & 1) << 5 |
                              (fec->xRecovery & 1) << 4 | (fec->ccRecovery & 0x0f)));
    QelWriteUint8(&w, uint8_t((fec->mRecovery & 1) << 7 | (fec->ptRecovery & 0x7f)));
    QelWriteUint16(&w, fec->snBase);
    QelWriteUint32(&w, fec->tsRecovery);
    QelWriteUint16(&w, fec->lengthRecovery);
    QelWriteUint16(&w, uint16_t(protection));
    QelWriteUint16(&w, uint16_t(fec->snMask >> 32));
    if (longMask)
        QelWriteUint32(&w, uint32_t(fec->snMask));
    if (protection != 0)
        memcpy(w, QelDataBufferGetDataConst(&fec->payload), protection);
    QelDataBufferSetLength(out, length);
    QelDataBufferSetBitPosition(out, 8 * length);
    return true;
}

// ---------------------------------------------------------------- the mask

bool QelUlpFecPacketContainsSeq(const QelUlpFecPacket* fec, uint16_t seq)
{
    // The cast makes the distance wrap with the sequence numbers: base 65534 and seq 1 give 3. A
    // seq before the base becomes a large offset and fails the range test.
    const uint16_t offset = uint16_t(seq - fec->snBase);
    return offset < kMaskBits && (fec->snMask & QelUlpFecPacketFecMaskBit_(offset)) != 0;
}

bool QelUlpFecPacketContainsOneSeq(const QelUlpFecPacket* fec)
{
    // False for an empty mask as well as for several bits.
    return std::has_single_bit(fec->snMask);
}

bool QelUlpFecPacketContainsAnySeq(const QelUlpFecPacket* fec)
{
    return fec->snMask != 0;
}

uint16_t QelUlpFecPacketGetFirstProtectedSeq(const QelUlpFecPacket* fec)
{
    // An empty mask has no first bit, so the base stands in for it.
    return fec->snMask == 0 ? fec->snBase : uint16_t(fec->snBase + FirstOffset(fec->snMask));
}

uint16_t QelUlpFecPacketGetLastProtectedSeq(const QelUlpFecPacket* fec)
{
    return fec->snMask == 0 ? fec->snBase : uint16_t(fec->snBase + LastOffset(fec->snMask));
}

uint16_t QelUlpFecPacketGetFirstAddableSeq(const QelUlpFecPacket* fec)
{
    // The lowest number that still shares a 48-wide span with the last protected one: last 110
    // gives 63. Numbers in the range may already be taken; QelUlpFecPacketCanAddSeq tests that
    // too.
    return uint16_t(QelUlpFecPacketGetLastProtectedSeq(fec) - (kMaskBits - 1));
}

uint16_t QelUlpFecPacketGetLastAddableSeq(const QelUlpFecPacket* fec)
{
    return uint16_t(QelUlpFecPacketGetFirstProtectedSeq(fec) + (kMaskBits - 1));
}

// Tells whether seq is new and all protected numbers, with seq, still fit in 48 consecutive ones.
// The base need not be protected itself, so beyond the current mask the span is measured from the
// first or last protected number.
bool QelUlpFecPacketCanAddSeq(const QelUlpFecPacket* fec, uint16_t seq)
{
    if (fec->snMask == 0)
        return true;
    const uint16_t offset = uint16_t(seq - fec->snBase);
    // A number already present is refused, since XORing it a second time would cancel it out.
    if (offset < kMaskBits)
        return (fec->snMask & QelUlpFecPacketFecMaskBit_(offset)) == 0;
    if (offset >= 0x8000) // seq precedes the base
        return uint16_t(QelUlpFecPacketGetLastProtectedSeq(fec) - seq) < kMaskBits;
    // The base may move up to the first protected number. With base 100, first protected 110 and
    // seq 150, the offset 50 is too large but 150 - 110 = 40 fits.
    return uint16_t(seq - QelUlpFecPacketGetFirstProtectedSeq(fec)) < kMaskBits;
}

// ---------------------------------------------------------------- protecting

bool QelUlpFecPacketAddMediaPacket(QelUlpFecPacket* fec, const QelRtpHeader* header,
                                   const QelDataBuffer* payload)
{
    const uint16_t seq = header->sequenceNumber;
    if (!QelUlpFecPacketCanAddSeq(fec, seq) || !QelUlpFecMediaPacketIsProtectable_(header, payload))
        return false;
    const QelSizeT body = BodyLength(header, payload);
    // Done before the mask or a recovery field changes, so a failure leaves the protected set as
    // it was. The capacity also covers the zero fill below.
    if (!QelDataBufferEnsureExclusiveCapacity(&fec->payload, body, fec->allocator))
        return false;

    if (fec->snMask == 0)
    {
        fec->snBase = seq;
    }
    else
    {
        const uint16_t offset = uint16_t(seq - fec->snBase);
        if (offset >= 0x8000)
        {
            // Earlier than the base: the base moves back and every
            // protected offset grows.
            fec->snMask >>= uint16_t(fec->snBase - seq);
            fec->snBase = seq;
        }
        else if (offset >= kMaskBits)
        {
            // Too far ahead: the base moves forward to the first protected
            // packet and every offset shrinks by that distance.
            const unsigned shift = FirstOffset(fec->snMask);
            // Only the zero bits before the first protected packet are shifted out, so no
            // protected packet is lost.
            fec->snMask = (fec->snMask << shift) & kMaskAll;
            fec->snBase = uint16_t(fec->snBase + shift);
        }
    }
    fec->snMask |= QelUlpFecPacketFecMaskBit_(uint16_t(seq - fec->snBase));

    const QelSizeT protection = QelDataBufferGetLength(&fec->payload);
    // Shorter packets count as padded with zeros. Growing from 100 to 120 bytes clears the 20 new
    // ones, so that the XOR leaves just the longer packet's bytes there.
    if (protection < body)
    {
        memset(QelDataBufferGetData(&fec->payload) + protection, 0, body - protection);
        QelDataBufferSetLength(&fec->payload, body);
    }
    XorPacket(fec, header, payload);
    return true;
}

// Leaves the mask alone: a caller that uses this directly must keep snMask in step. The storage is
// made exclusive first, because it may be shared with another buffer.
bool QelUlpFecPacketXorMediaPacket(QelUlpFecPacket* fec, const QelRtpHeader* header,
                                   const QelDataBuffer* payload)
{
    if (!QelUlpFecMediaPacketIsProtectable_(header, payload) ||
        !QelDataBufferMakeExclusive(&fec->payload))
        return false;
    XorPacket(fec, header, payload);
    return true;
}

bool QelUlpFecPacketSubtractMediaPacket(QelUlpFecPacket* fec, const QelRtpHeader* header,
                                        const QelDataBuffer* payload)
{
    // The XOR happens inside this condition. The mask bit is cleared only after it succeeded, so a
    // failed call still lists the packet as protected.
    if (!QelUlpFecPacketContainsSeq(fec, header->sequenceNumber) ||
        !QelUlpFecPacketXorMediaPacket(fec, header, payload))
        return false;
    // The base stays where it is even if its own packet goes, so the first protected number can
    // lie after snBase.
    fec->snMask &= ~QelUlpFecPacketFecMaskBit_(uint16_t(header->sequenceNumber - fec->snBase));
    return true;
}

// Replaces a protected packet's header without needing its payload: the old header cancels out and
// the new one goes in. Equal encoded lengths are required because the payload's place in the body
// and lengthRecovery are not adjusted.
bool QelUlpFecPacketUpdateMediaHeader(QelUlpFecPacket* fec, const QelRtpHeader* oldHeader,
                                      const QelRtpHeader* newHeader)
{
    if (!QelUlpFecPacketContainsSeq(fec, oldHeader->sequenceNumber) ||
        oldHeader->sequenceNumber != newHeader->sequenceNumber ||
        QelRtpHeaderGetEncodedLength(oldHeader) != QelRtpHeaderGetEncodedLength(newHeader) ||
        !QelUlpFecHeaderIsProtectable_(oldHeader) || !QelDataBufferMakeExclusive(&fec->payload))
        return false;
    XorHeader(fec, oldHeader);
    XorHeader(fec, newHeader);
    return true;
}

// Mixes in a header alone, leaving mask, length recovery and payload bytes to the caller. The
// result is the offset for the payload; 0 stands for a refusal and also for a header that has
// nothing after its fixed part.
QelSizeT QelUlpFecPacketXorRtpHeader(QelUlpFecPacket* fec, const QelRtpHeader* header)
{
    if (!QelUlpFecHeaderIsProtectable_(header) || !QelDataBufferMakeExclusive(&fec->payload))
        return 0;
    return XorHeader(fec, header);
}

// ---------------------------------------------------------------- rebuilding

bool QelUlpFecPacketGetRecoveredMediaPacket(const QelUlpFecPacket* fec, uint32_t ssrc,
                                            QelRtpHeader* headerOut, QelDataBuffer* payloadOut)
{
    const QelSizeT protection = QelDataBufferGetLength(&fec->payload);
    const QelSizeT length = fec->lengthRecovery;
    // With one packet left, the XORed fields are that packet's own. Protection shorter than its
    // length would leave its end unknown, so nothing is rebuilt.
    if (!QelUlpFecPacketContainsOneSeq(fec) || protection < length)
        return false;

    // From here on headerOut is overwritten, so after a later false its content must not be used.
    QelRtpHeaderClearContributingSources(headerOut);
    QelRtpHeaderRemoveExtension(headerOut);
    headerOut->padding = fec->pRecovery != 0;
    headerOut->marker = fec->mRecovery != 0;
    headerOut->payloadType = fec->ptRecovery & 0x7f;
    headerOut->sequenceNumber = QelUlpFecPacketGetFirstProtectedSeq(fec);
    headerOut->timestamp = fec->tsRecovery;
    headerOut->sourceId = ssrc;

    const uint8_t* const start = QelDataBufferGetDataConst(&fec->payload);
    QelSizeT offset = 0;
    const unsigned csrcCount = fec->ccRecovery & 0x0f;
    if (csrcCount != 0 || fec->xRecovery != 0)
    {
        // The body starts with the header bytes after the fixed 12; they
        // must lie within the recovered length.
        if (length < 4 * QelSizeT(csrcCount))
            return false;
        const uint8_t* p = start;
        for (unsigned i = 0; i < csrcCount; ++i)
            if (!QelRtpHeaderAddContributingSource(headerOut, QelReadUint32(&p)))
                return false;
        offset = 4 * QelSizeT(csrcCount);
        if (fec->xRecovery != 0)
        {
            // offset never exceeds length at these checks, so the subtractions cannot wrap.
            if (length - offset < 4)
                return false;
            const uint16_t profile = QelReadUint16(&p);
            // The extension length counts 4-byte words and leaves out the 4 bytes just read.
            const QelSizeT words = QelReadUint16(&p);
            offset += 4;
            if (length - offset < 4 * words)
                return false;
            QelDataBuffer data;
            if (QelDataBufferConstructSubbuffer(&data, &fec->payload, offset, 4 * words) == NULL)
                return false;
            const bool set = QelRtpHeaderSetExtension(headerOut, profile, &data);
            // Released before the result is tested, so both paths free it.
            QelDataBufferDestruct(&data);
            if (!set)
                return false;
            offset += 4 * words;
        }
    }
    // What remains after the header bytes is the payload: a length of 108 with two contributing
    // sources gives offset 8 and 100 bytes. Protection beyond length is padding from longer
    // packets and is left out.
    return QelDataBufferAssignSubbuffer(payloadOut, &fec->payload, offset, length - offset) != NULL;
}
