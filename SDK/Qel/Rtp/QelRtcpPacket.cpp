/*
 * Turns a compound RTCP datagram into a vector of tagged subpackets and back. Work that depends on
 * the packet type goes through a row of function pointers picked by that type, with one shared row
 * for types that have no body of their own. Parsing walks the datagram by each header's length
 * field and decodes into the slots already held, cutting off leftovers at the end. Writing appends
 * each subpacket to one growing string, and the length functions must agree with the writers
 * because the header is sized before the body is filled.
 */
#include "QelRtcpPacket.h"

#include "QelRtcpCodecInternal.h"
#include "QelRtpLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

namespace
{

// Indexed by PT - 200; the feedback rows dispatch again by FMT.
const QelRtcpSubpacketFunctions_ subpacket_table[] = {
    QEL_RTCP_ROW_(QelRtcpSr, QEL_RTCP_SR),     QEL_RTCP_ROW_(QelRtcpRr, QEL_RTCP_RR),
    QEL_RTCP_ROW_(QelRtcpSdes, QEL_RTCP_SDES), QEL_RTCP_ROW_(QelRtcpBye, QEL_RTCP_BYE),
    QEL_RTCP_ROW_(QelRtcpApp, QEL_RTCP_APP),   QEL_RTCP_ROW_(QelRtcpRtpfb, QEL_RTCP_RTPFB),
    QEL_RTCP_ROW_(QelRtcpPsfb, QEL_RTCP_PSFB),
};

// Serves types outside 200..206, so a lookup yields a usable row and callers need no null check.
const QelRtcpSubpacketFunctions_ unknown_funcs = QEL_RTCP_ROW_(QelRtcpUnknown, QEL_RTCP_unknown);

// Building and writing both require a report first. The empty case is tested before the front
// element is touched, since there is none to read.
bool BeginsWithReport(const QelVector_QelRtcpSubpacket* subpackets)
{
    if (QelVector_QelRtcpSubpacketEmpty(subpackets))
        return false;
    const int type = QelVector_QelRtcpSubpacketFrontConst(subpackets)->type;
    return type == QEL_RTCP_SR || type == QEL_RTCP_RR;
}

const QelRtcpSubpacketFunctions_* Row(const QelRtcpSubpacket* sub)
{
    return QelRtcpGetSubpacketFunctionsByType_(sub->type);
}

// Appends to bytes without clearing it, so successive calls lay subpackets end to end.
bool WriteSubpacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    return Row(sub)->writePacket(sub, bytes);
}

// Decodes one subpacket into slot index of the packet. A body that holds an
// allocator and whose type is equivalent is re-decoded in place, keeping its
// storage; other bodies (fixed-size values, which own no storage) are
// re-built with the packet's allocator, so that a feedback body of another
// FMT always finds one. A new slot starts as an empty unknown body, which
// costs no allocation to append.
bool DecodeAt(QelRtcpPacket* packet, size_t index, const QelString* bytes, size_t begin, size_t end,
              int pt, int count)
{
    // The parser advances index by the number of subpackets decoded, so it reaches at most one
    // past the last slot, and that case appends.
    if (index == QelRtcpPacketGetSubpacketCount(packet))
    {
        QelRtcpSubpacket empty;
        QelRtcpSubpacketMakeEmpty_(&empty, packet->allocator);
        if (!QelVector_QelRtcpSubpacketPushBack(&packet->subpackets, &empty))
            return false;
    }
    // The row for the incoming type is kept apart from the row of the body now in the slot: the
    // old one destroys, the new one constructs.
    const QelRtcpSubpacketFunctions_* row = QelRtcpGetSubpacketFunctionsByType_(pt);
    // The address is taken after the append, because growing the vector can move its elements.
    QelRtcpSubpacket* sub = QelVector_QelRtcpSubpacketAt(&packet->subpackets, index);
    if (QelRtcpSubpacketTypesAreEquivalent_(sub->type, pt) && Row(sub)->getAllocatorWrap(sub))
        return row->assignFromBuffer(sub, bytes, begin, end, pt, count);
    // From here the slot holds no live body until a construction succeeds.
    Row(sub)->destructWrap(sub);
    if (row->constructFromBuffer(sub, bytes, begin, end, pt, count, packet->allocator))
        return true;
    // The vector will destroy this slot later, so after a failed construction it must hold a valid
    // body again.
    QelRtcpSubpacketMakeEmpty_(sub, packet->allocator);
    return false;
}

// A generic NACK may carry several FCIs (RFC 4585 section 6.2.1). Each
// becomes a NACK subpacket of its own with the same sender and media
// source, the form this system writes and its users read. Returns the
// number of subpackets decoded, 0 when refused.
size_t DecodeNackFcis(QelRtcpPacket* packet, size_t index, const QelString* bytes, size_t begin,
                      size_t end, int pt, int count)
{
    // The first 12 octets are sender, media source and one FCI, which form an ordinary single
    // NACK.
    if (!DecodeAt(packet, index, bytes, begin, begin + 12, pt, count))
        return 0;
    // A copy by value, not a pointer into the vector, since appending below can move the slots. A
    // plain copy is enough because a NACK body is a fixed-size value without storage.
    QelRtcpSubpacket nack = *QelRtcpPacketGetSubpacket(packet, index);
    QelRtcpReader_ reader(bytes, begin + 12, end);
    size_t decoded = 1;
    while (!reader.AtEnd())
    {
        // Only the two FCI fields change per round, so sender and media source carry over. A body
        // of 20 octets gives one NACK from the first 12 and two more from the remaining 8. A
        // trailing piece shorter than 4 octets refuses the whole packet.
        if (!reader.Read16(&nack.rtpfb.nack.sequenceNumber) ||
            !reader.Read16(&nack.rtpfb.nack.lostPacketBitmap) ||
            !QelRtcpPacketSetSubpacket(packet, index + decoded, &nack))
            return 0;
        ++decoded;
    }
    return decoded;
}

} // namespace

QEL_VECTOR_DEFINE(QelRtcpSubpacket)

// ---------------------------------------------------------------- tables

const QelRtcpSubpacketFunctions_* QelRtcpGetSubpacketFunctionsByType_(int pt)
{
    // The table holds seven rows starting at type 200, so 206 lands on index 6, while 199 or 207
    // gets the unknown row.
    return QelRtcpLookupRow_(subpacket_table, 7, QEL_RTCP_SR, pt, &unknown_funcs);
}

// Two types are equivalent when the same union member and row serve both: 210 and 220 are, 200 and
// 201 are not. In-place assignment and decoding depend on this test.
bool QelRtcpSubpacketTypesAreEquivalent_(int a, int b)
{
    return a == b || (QelRtcpSubpacketTypeIsUnknown(a) && QelRtcpSubpacketTypeIsUnknown(b));
}

void QelRtcpSubpacketMakeEmpty_(QelRtcpSubpacket* sub, QelAllocator* allocator)
{
    QelRtcpUnknownConstructDefault(&sub->unknown, allocator);
}

// Appends length zeroed octets, fills the first four as the header and returns where the body
// starts. Count 1, type 201 and length 32 give 81 C9 00 07, as 32 / 4 - 1 is 7. The returned
// pointer holds only until the string grows again.
uint8_t* QelRtcpWriteSubpacketHeader_(QelString* bytes, unsigned count, int pt, size_t length)
{
    QEL_ASSERT(count < 32);
    // The upper bound is what the 16-bit length field can express: 0x40000 / 4 - 1 is 0xFFFF.
    QEL_ASSERT(length % 4 == 0 && length >= 4 && length <= 0x40000);
    const size_t start = bytes->length;
    const char zero = 0;
    if (!QelStringResize(bytes, start + length, &zero))
        return nullptr;
    // Taken after the resize, which may have moved the data; start was saved as an offset for that
    // reason.
    uint8_t* p = reinterpret_cast<uint8_t*>(bytes->data) + start;
    QelWriteUint8(&p, static_cast<uint8_t>(0x80 | count));
    QelWriteUint8(&p, static_cast<uint8_t>(pt));
    QelWriteUint16(&p, static_cast<uint16_t>(length / 4 - 1));
    return p;
}

// ---------------------------------------------------------------- subpacket

QelRtcpSubpacket* QelRtcpSubpacketConstructCopy(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src)
{
    const QelRtcpSubpacketFunctions_* row = Row(src);
    return row->constructCopyAllocator(dst, src, row->getAllocatorWrap(src));
}

void QelRtcpSubpacketDestruct(QelRtcpSubpacket* sub)
{
    Row(sub)->destructWrap(sub);
}

// Returns NULL on failure. If the kind had to change, dst is then an empty unknown body and its
// former contents are gone.
QelRtcpSubpacket* QelRtcpSubpacketAssign(QelRtcpSubpacket* dst, const QelRtcpSubpacket* src)
{
    // Self-assignment must leave early, before any step that could destroy the source.
    if (dst == src)
        return dst;
    if (QelRtcpSubpacketTypesAreEquivalent_(dst->type, src->type))
        return Row(dst)->assignWrap(dst, src);
    // The allocator has to be read before the destruction below, as it lives inside the body.
    // Fixed-size bodies have none, hence the fallback to the source.
    QelAllocator* allocator = Row(dst)->getAllocatorWrap(dst);
    if (allocator == nullptr)
        allocator = Row(src)->getAllocatorWrap(src);
    Row(dst)->destructWrap(dst);
    if (Row(src)->constructCopyAllocator(dst, src, allocator))
        return dst;
    QelRtcpSubpacketMakeEmpty_(dst, allocator);
    return nullptr;
}

// No value is returned here, so the assertion call must not come back.
bool QelRtcpSubpacketEqual(const QelRtcpSubpacket*, const QelRtcpSubpacket*)
{
    QelDoAssert_("RTCP subpackets have no equality", __func__, __FILE__, __LINE__);
}

size_t QelRtcpSubpacketGetNetworkPacketLength(const QelRtcpSubpacket* sub)
{
    return Row(sub)->getPacketLength(sub);
}

QelAllocator* QelRtcpSubpacketGetAllocator(const QelRtcpSubpacket* sub)
{
    return Row(sub)->getAllocatorWrap(sub);
}

// Each view checks the tag and returns a pointer into the subpacket itself. The pointer loses its
// meaning once the subpacket is assigned or decoded as another kind.
#define QEL_RTCP_VIEW_(Name, T, m, V)                                                              \
    T* QelRtcpSubpacketGet##Name(QelRtcpSubpacket* sub)                                            \
    {                                                                                              \
        QEL_RTCP_CHECK_TYPE_(sub, V);                                                              \
        return &sub->m;                                                                            \
    }

QEL_RTCP_VIEW_(Sr, QelRtcpSr, sr, QEL_RTCP_SR)
QEL_RTCP_VIEW_(Rr, QelRtcpRr, rr, QEL_RTCP_RR)
QEL_RTCP_VIEW_(Sdes, QelRtcpSdes, sdes, QEL_RTCP_SDES)
QEL_RTCP_VIEW_(Bye, QelRtcpBye, bye, QEL_RTCP_BYE)
QEL_RTCP_VIEW_(App, QelRtcpApp, app, QEL_RTCP_APP)
QEL_RTCP_VIEW_(Rtpfb, QelRtcpRtpfb, rtpfb, QEL_RTCP_RTPFB)
QEL_RTCP_VIEW_(Psfb, QelRtcpPsfb, psfb, QEL_RTCP_PSFB)
QEL_RTCP_VIEW_(Unknown, QelRtcpUnknown, unknown, QEL_RTCP_unknown)

// ---------------------------------------------------------------- unknown body

QelRtcpUnknown* QelRtcpUnknownConstructDefault(QelRtcpUnknown* unknown, QelAllocator* allocator)
{
    unknown->type = QEL_RTCP_unknown;
    unknown->subtype = 0;
    QelStringConstructDefault(&unknown->data, allocator);
    return unknown;
}

// All checks run before the string is constructed, so a NULL result leaves nothing to destroy. The
// octets are copied with the given allocator, not with the one data uses.
QelRtcpUnknown* QelRtcpUnknownConstructFull(QelRtcpUnknown* unknown, QelRtcpSubpacketType type,
                                            int subtype, const QelString* data,
                                            QelAllocator* allocator)
{
    if (!QelRtcpSubpacketTypeIsUnknown(type))
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Type field for unknown subpacket is actually a known type");
        return nullptr;
    }
    if (data->length % 4 != 0)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Length of unknown subpacket data is not a multiple of 4");
        return nullptr;
    }
    if (subtype < 0 || subtype > 31)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Unknown subpacket subtype is not in the range 0 - 31");
        return nullptr;
    }
    if (!QelStringConstructCStrLen(&unknown->data, data->data, data->length, allocator))
        return nullptr;
    unknown->type = type;
    unknown->subtype = subtype;
    return unknown;
}

// The string goes first because it is the one step that can fail; dst owns nothing if it does.
QelRtcpUnknown* QelRtcpUnknownConstructCopy(QelRtcpUnknown* dst, const QelRtcpUnknown* src)
{
    if (!QelStringConstructCopy(&dst->data, &src->data))
        return nullptr;
    dst->type = src->type;
    dst->subtype = src->subtype;
    return dst;
}

QelRtcpUnknown* QelRtcpUnknownAssign(QelRtcpUnknown* dst, const QelRtcpUnknown* src)
{
    // Type and subtype change only after the string has been taken over, so a failed assignment
    // does not pair new tags with old data.
    if (!QelStringAssign(&dst->data, &src->data))
        return nullptr;
    dst->type = src->type;
    dst->subtype = src->subtype;
    return dst;
}

void QelRtcpUnknownDestruct(QelRtcpUnknown* unknown)
{
    QelStringDestruct(&unknown->data);
}

bool QelRtcpUnknownSetSubtype(QelRtcpUnknown* unknown, int subtype)
{
    if (subtype < 0 || subtype > 31)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Unknown subpacket subtype is not in the range 0 - 31");
        return false;
    }
    unknown->subtype = subtype;
    return true;
}

// The length must be whole 32-bit words because the RTCP length field counts words; 6 octets are
// refused, 8 are accepted.
bool QelRtcpUnknownSetData(QelRtcpUnknown* unknown, const QelString* data)
{
    if (data->length % 4 != 0)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Length of unknown subpacket data is not a multiple of 4");
        return false;
    }
    return QelStringAssign(&unknown->data, data) != nullptr;
}

QEL_RTCP_DEFINE_GENERIC_SLOTS_(QelRtcpUnknown, unknown, QEL_RTCP_unknown)

bool QelRtcpUnknownWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_unknown);
    const QelRtcpUnknown* u = &sub->unknown;
    // The subtype range of 0 to 31, kept by the constructor and the setter, is what makes this
    // cast and the 5-bit count field valid.
    uint8_t* p = QelRtcpWriteSubpacketHeader_(bytes, static_cast<unsigned>(u->subtype), u->type,
                                              QelRtcpUnknownGetPacketLength(sub));
    if (p == nullptr)
        return false;
    QelRtcpWriteString_(&p, &u->data);
    return true;
}

size_t QelRtcpUnknownGetPacketLength(const QelRtcpSubpacket* sub)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_unknown);
    return QEL_RTCP_HEADER_LENGTH + sub->unknown.data.length;
}

bool QelRtcpUnknownAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                    size_t end, int pt, int count)
{
    QEL_RTCP_CHECK_TYPE_(sub, QEL_RTCP_unknown);
    QelRtcpReader_ reader(bytes, begin, end);
    // A known PT without a body of its own is refused rather than kept
    // under a type the dispatch would not recognise as unknown. A body
    // trimmed by padding may have lost whole words only.
    if (!QelRtcpSubpacketTypeIsUnknown(pt) || reader.Remaining() % 4 != 0 ||
        !reader.ReadString(reader.Remaining(), &sub->unknown.data))
        return false;
    // The received type is stored rather than the generic unknown value, so writing the body again
    // yields the same type octet.
    sub->unknown.type = pt;
    sub->unknown.subtype = count;
    return true;
}

// ---------------------------------------------------------------- packet

QelRtcpPacket* QelRtcpPacketConstructDefault(QelRtcpPacket* packet, QelAllocator* allocator)
{
    packet->allocator = allocator;
    QelVector_QelRtcpSubpacketConstructDefault(&packet->subpackets, allocator);
    return packet;
}

// The vector copy comes first, so on failure dst holds no subpackets that would need destroying.
QelRtcpPacket* QelRtcpPacketConstructCopy(QelRtcpPacket* dst, const QelRtcpPacket* src)
{
    if (!QelVector_QelRtcpSubpacketConstructCopy(&dst->subpackets, &src->subpackets))
        return nullptr;
    dst->allocator = src->allocator;
    return dst;
}

// Only the subpackets are taken over; dst keeps its own allocator.
QelRtcpPacket* QelRtcpPacketAssign(QelRtcpPacket* dst, const QelRtcpPacket* src)
{
    return QelVector_QelRtcpSubpacketAssign(&dst->subpackets, &src->subpackets) ? dst : nullptr;
}

void QelRtcpPacketDestruct(QelRtcpPacket* packet)
{
    QelVector_QelRtcpSubpacketDestruct(&packet->subpackets);
}

QelRtcpPacket* QelRtcpPacketConstructFromSubpackets(QelRtcpPacket* packet,
                                                    const QelVector_QelRtcpSubpacket* subpackets,
                                                    QelAllocator* allocator)
{
    // Checked before packet is constructed, so this refusal needs no clean-up, unlike the failure
    // below.
    if (!BeginsWithReport(subpackets))
        return nullptr;
    QelRtcpPacketConstructDefault(packet, allocator);
    if (!QelVector_QelRtcpSubpacketAssign(&packet->subpackets, subpackets))
    {
        // Frees the subpackets decoded before the refusal, so the caller must not destroy the
        // packet after NULL.
        QelRtcpPacketDestruct(packet);
        return nullptr;
    }
    return packet;
}

bool QelRtcpPacketSetSubpackets(QelRtcpPacket* packet, const QelVector_QelRtcpSubpacket* subpackets)
{
    return BeginsWithReport(subpackets) &&
           QelVector_QelRtcpSubpacketAssign(&packet->subpackets, subpackets) != nullptr;
}

QelRtcpPacket* QelRtcpPacketConstructFromNetworkPacket(QelRtcpPacket* packet,
                                                       const QelString* bytes,
                                                       QelAllocator* allocator)
{
    QelRtcpPacketConstructDefault(packet, allocator);
    if (!QelRtcpPacketParseNetworkPacket(packet, bytes))
    {
        QelRtcpPacketDestruct(packet);
        return nullptr;
    }
    return packet;
}

// Any packet type may come first here; the SR or RR rule is applied when building from subpackets
// and when writing.
bool QelRtcpPacketParseNetworkPacket(QelRtcpPacket* packet, const QelString* bytes)
{
    const size_t size = bytes->length;
    if (size == 0)
        return false;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes->data);
    size_t offset = 0;
    size_t index = 0;
    while (offset < size)
    {
        // The two top bits carry the RTP version, which must be 2. The size test comes first so
        // that the header octets are there to read.
        if (size - offset < QEL_RTCP_HEADER_LENGTH || (data[offset] & 0xC0) != 0x80)
            return false;
        const uint8_t* p = data + offset + 2;
        // The length field counts 32-bit words after the header: a value of 6 at offset 0 ends the
        // subpacket at 4 + 24 = 28.
        const size_t subEnd = offset + QEL_RTCP_HEADER_LENGTH + 4 * size_t(QelReadUint16(&p));
        if (subEnd > size)
            return false;
        const int count = data[offset] & 0x1F;
        const int pt = data[offset + 1];
        const bool padded = (data[offset] & 0x20) != 0;
        const size_t bodyBegin = offset + QEL_RTCP_HEADER_LENGTH;
        size_t bodyEnd = subEnd;
        if (padded)
        {
            // A padded subpacket ends the compound packet. Two forms are
            // accepted: padding counted inside the length field (RFC 3550:
            // the last octet counts the padding octets, itself included, a
            // multiple of 4) and padding after it, whose last octet counts it
            // (1..127), as older peers of this system write it.
            const uint8_t last = data[size - 1];
            // With the subpacket ending at 28 and a last octet of 4, the body ends at 24. If the
            // datagram has 32 octets instead, the second form applies: 28 + 4 is 32 and the body
            // keeps its end at 28. There the signed cast turns values from 128 up negative, so
            // they cannot match.
            if (subEnd == size)
            {
                if (last == 0 || last % 4 != 0 || last > subEnd - bodyBegin)
                    return false;
                bodyEnd = subEnd - last;
            }
            else if (subEnd + static_cast<int8_t>(last) != size)
            {
                return false;
            }
        }
        size_t decoded = 1;
        // A body of exactly 12 octets holds one FCI and takes the ordinary path.
        if (pt == QEL_RTCP_RTPFB && count == QEL_RTCP_RTPFB_NACK && bodyEnd - bodyBegin > 12)
            decoded = DecodeNackFcis(packet, index, bytes, bodyBegin, bodyEnd, pt, count);
        else if (!DecodeAt(packet, index, bytes, bodyBegin, bodyEnd, pt, count))
            decoded = 0;
        if (decoded == 0)
            return false;
        index += decoded;
        // Whatever follows a padded subpacket is its padding, already checked above, and must not
        // be read as another header.
        if (padded)
            break;
        offset = subEnd;
    }
    // When the slots are reused from a longer datagram, the subpackets past index are stale and
    // are removed here.
    return QelRtcpPacketSetSubpacketCount(packet, index);
}

size_t QelRtcpPacketGetNetworkPacketLength(const QelRtcpPacket* packet)
{
    if (!BeginsWithReport(&packet->subpackets))
        return 0;
    size_t total = 0;
    for (const QelRtcpSubpacket* sub = packet->subpackets.begin; sub != packet->subpackets.end;
         ++sub)
    {
        // A zero from one subpacket makes the whole sum zero, so callers cannot mistake a partial
        // sum for a usable length.
        const size_t length = QelRtcpSubpacketGetNetworkPacketLength(sub);
        if (length == 0)
            return 0;
        total += length;
    }
    return total;
}

// On a failure midway, bytes still holds the subpackets written so far, so its contents count only
// after true.
bool QelRtcpPacketGetNetworkPacket(const QelRtcpPacket* packet, QelString* bytes)
{
    if (!BeginsWithReport(&packet->subpackets))
        return false;
    QelStringResize(bytes, 0, nullptr);
    for (const QelRtcpSubpacket* sub = packet->subpackets.begin; sub != packet->subpackets.end;
         ++sub)
    {
        if (!WriteSubpacket(sub, bytes))
            return false;
    }
    return true;
}

// Splits a long packet over several datagrams: the caller passes next back as start until it
// equals the subpacket count, since a start at the count is refused. With maxSize 1200, a prefix
// of 100 and subpackets of 600, 400 and 300, the total reaches 700, then 1100; 1400 would be too
// much, so next is start + 2. On failure next is not written.
bool QelRtcpPacketGetPartialNetworkPacket(const QelRtcpPacket* packet, QelString* bytes,
                                          size_t start, size_t maxSize, const QelRtcpPacket* prefix,
                                          size_t* next)
{
    const size_t count = QelRtcpPacketGetSubpacketCount(packet);
    if (start >= count)
        return false;
    QelStringResize(bytes, 0, nullptr);
    const QelRtcpSubpacket* subpackets = packet->subpackets.begin;
    // The output must begin with a report. A non-empty prefix is checked for that by its own
    // writer; without one, the subpacket at start has to be SR or RR.
    if (prefix != nullptr && QelRtcpPacketGetSubpacketCount(prefix) != 0)
    {
        if (!QelRtcpPacketGetNetworkPacket(prefix, bytes))
            return false;
    }
    else if (subpackets[start].type != QEL_RTCP_SR && subpackets[start].type != QEL_RTCP_RR)
    {
        return false;
    }
    const size_t prefixLength = bytes->length;
    size_t index = start;
    for (; index < count; ++index)
    {
        const size_t length = QelRtcpSubpacketGetNetworkPacketLength(&subpackets[index]);
        if (length == 0)
            return false;
        // The string already contains the prefix, so the limit covers prefix and subpackets
        // together.
        if (bytes->length + length > maxSize)
            break;
        if (!WriteSubpacket(&subpackets[index], bytes))
            return false;
    }
    if (index == start)
    {
        const size_t length = QelRtcpSubpacketGetNetworkPacketLength(&subpackets[start]);
        QEL_LOG_WARNING(g_qelRtcpLog,
                        "Partial network packet must violate maxSize %lu: first subpacket %lu "
                        "(type %u) is %lu bytes (after %lu byte prefix)",
                        static_cast<unsigned long>(maxSize), static_cast<unsigned long>(start),
                        static_cast<unsigned>(subpackets[start].type),
                        static_cast<unsigned long>(length),
                        static_cast<unsigned long>(prefixLength));
        if (!WriteSubpacket(&subpackets[start], bytes))
            return false;
        // Exactly one subpacket was written beyond the limit, so the next call starts after it.
        index = start + 1;
    }
    *next = index;
    return true;
}

void QelRtcpPacketReset(QelRtcpPacket* packet)
{
    QelVector_QelRtcpSubpacketClear(&packet->subpackets);
}

// The pointer refers into the vector, so appending, parsing or removing subpackets can invalidate
// it.
QelRtcpSubpacket* QelRtcpPacketGetSubpacket(QelRtcpPacket* packet, size_t index)
{
    if (index >= QelRtcpPacketGetSubpacketCount(packet))
        return nullptr;
    return QelVector_QelRtcpSubpacketAt(&packet->subpackets, index);
}

bool QelRtcpPacketSetSubpacketCount(QelRtcpPacket* packet, size_t count)
{
    QelVector_QelRtcpSubpacket* v = &packet->subpackets;
    if (count < QelVector_QelRtcpSubpacketSize(v))
    {
        QelVector_QelRtcpSubpacketEraseRange(v, v->begin + count, v->end);
        return true;
    }
    // Room is reserved but no subpacket is created: with 3 held and a count of 5, the packet still
    // has 3.
    return QelVector_QelRtcpSubpacketReserve(v, count);
}

bool QelRtcpPacketSetSubpacket(QelRtcpPacket* packet, size_t index, const QelRtcpSubpacket* sub)
{
    const size_t count = QelRtcpPacketGetSubpacketCount(packet);
    if (index < count)
        return QelRtcpSubpacketAssign(QelVector_QelRtcpSubpacketAt(&packet->subpackets, index),
                                      sub) != nullptr;
    if (index == count)
        return QelRtcpPacketAppendSubpacket(packet, sub);
    return false;
}

bool QelRtcpPacketAppendSubpacket(QelRtcpPacket* packet, const QelRtcpSubpacket* sub)
{
    return QelVector_QelRtcpSubpacketPushBack(&packet->subpackets, sub);
}

// No check is made on what comes first; a packet that does not begin with a report is refused
// later, when written.
bool QelRtcpPacketAppendSubpackets(QelRtcpPacket* packet,
                                   const QelVector_QelRtcpSubpacket* subpackets)
{
    return QelVector_QelRtcpSubpacketInsertRange(&packet->subpackets, packet->subpackets.end,
                                                 subpackets->begin, subpackets->end);
}
