/*
 * Builds, encodes and decodes the bodies of RTCP payload-specific feedback. A call passes through
 * up to two dispatch levels: the FMT picks a row of psfb_table, and for application feedback the
 * subtype picks a row of afb_table, with an unknown row as fallback at both. The chosen functions
 * assert that the body is of their kind, then read through a reader limited to the body's octets
 * or write a header followed by the fields. For each kind the length function, writer and reader
 * describe one layout and must be changed together.
 */
#include "QelRtcpPsfb.h"

#include "QelRtcpCodecInternal.h"
#include "QelRtpLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// The vector functions for each entry type are instantiated here, ahead of the bodies that hold
// such vectors.
QEL_VECTOR_DEFINE(QelRtcpPsfbSliItem)
QEL_VECTOR_DEFINE(QelRtcpPsfbFirEntry)
QEL_VECTOR_DEFINE(QelRtcpPsfbTstrEntry)
QEL_VECTOR_DEFINE(QelRtcpPsfbTstaEntry)

namespace
{

// The tag this system's AFB messages begin with, then a 16-bit subtype.
const uint8_t kZeTag[2] = {'Z', 'e'};

// The packet type comes first in the aggregate, where the subpacket union has its tag, so a body
// with this header is dispatched as PSFB.
QelRtcpFeedbackHeader MakeHeader(int fmt, uint32_t sender, uint32_t mediaSource)
{
    return QelRtcpFeedbackHeader{QEL_RTCP_PSFB, fmt, sender, mediaSource};
}

// Asserts that a subpacket is a PSFB of the FMT a row serves.
template <int Fmt> void Check(const QelRtcpSubpacket* sub)
{
    // Equivalence is used rather than equality because the unknown row serves many FMT values: a
    // body with FMT 9 passes the check for the unknown kind.
    QEL_ASSERT(sub->type == QEL_RTCP_PSFB &&
               QelRtcpPsfbTypesAreEquivalent_(sub->psfb.header.feedbackMessageType, Fmt));
}

// Asserts that a subpacket is an AFB of the subtype a row serves.
template <int AfbType> void CheckAfb(const QelRtcpSubpacket* sub)
{
    // The FMT is checked first, since the AFB subtype field means something only when the body is
    // an AFB.
    Check<QEL_RTCP_PSFB_AFB>(sub);
    QEL_ASSERT(QelRtcpPsfbAfbTypesAreEquivalent_(sub->psfb.afb.afb.afbType, AfbType));
}

} // namespace

// Must agree with the filled rows of psfb_table: 1 to 6 and 15 are known, so 0, 7 to 14 and 16 to
// 31 count as unknown. A new FMT needs both its row and a change here.
bool QelRtcpPsfbFeedbackMessageIsUnknown(QelRtcpPsfbType fmt)
{
    return !((fmt >= QEL_RTCP_PSFB_PLI && fmt <= QEL_RTCP_PSFB_TSTA) || fmt == QEL_RTCP_PSFB_AFB);
}

// A subtype added to afb_table has to be added here too, or its bodies would be treated as
// interchangeable with unknown ones.
bool QelRtcpPsfbAfbTypeIsUnknown(QelRtcpPsfbAfbType type)
{
    return type != QEL_RTCP_PSFB_AFB_ABAFB && type != QEL_RTCP_PSFB_AFB_ALBR;
}

// Tells whether two FMT values share a row and a body layout, so that a body can be reused in
// place. FMT 8 and 9 do, as both are unknown; 1 and 2 do not.
bool QelRtcpPsfbTypesAreEquivalent_(int a, int b)
{
    return a == b ||
           (QelRtcpPsfbFeedbackMessageIsUnknown(a) && QelRtcpPsfbFeedbackMessageIsUnknown(b));
}

// The same rule one level down: two differing subtypes are equivalent only if neither has a row of
// its own.
bool QelRtcpPsfbAfbTypesAreEquivalent_(int a, int b)
{
    return a == b || (QelRtcpPsfbAfbTypeIsUnknown(a) && QelRtcpPsfbAfbTypeIsUnknown(b));
}

// ---------------------------------------------------------------- PLI

QelRtcpPsfbPli* QelRtcpPsfbPliConstructDefault(QelRtcpPsfbPli* pli)
{
    return QelRtcpPsfbPliConstructFull(pli, 0, 0);
}

QelRtcpPsfbPli* QelRtcpPsfbPliConstructFull(QelRtcpPsfbPli* pli, uint32_t sender,
                                            uint32_t mediaSource)
{
    pli->header = MakeHeader(QEL_RTCP_PSFB_PLI, sender, mediaSource);
    return pli;
}

QEL_RTCP_DEFINE_PLAIN_BODY_(QelRtcpPsfbPli)

namespace
{

// A PLI has no FCI, so there is nothing to add after the two SSRCs; this fills the writer argument
// of the fixed-body macro.
void WriteNothing(const QelRtcpPsfbPli*, uint8_t**) {}

// Must report success, since a false here would refuse a well-formed PLI.
bool ReadNothing(QelRtcpPsfbPli*, QelRtcpReader_*)
{
    return true;
}

} // namespace

// The 12 is the whole encoded length: 4 octets of RTCP header and 8 for the two SSRCs.
QEL_RTCP_DEFINE_FIXED_BODY_SLOTS_(QelRtcpPsfbPli, psfb.pli, QEL_RTCP_PSFB, QEL_RTCP_PSFB_PLI, 12,
                                  Check<QEL_RTCP_PSFB_PLI>, WriteNothing, ReadNothing)

// ---------------------------------------------------------------- SLI

QelRtcpPsfbSliItem* QelRtcpPsfbSliItemConstructFull(QelRtcpPsfbSliItem* item,
                                                    uint16_t firstLostMblock,
                                                    uint16_t numLostMblocks, uint8_t pictureId)
{
    // Stored as given; the range checks are in the setters below.
    item->firstLostMblock = firstLostMblock;
    item->numLostMblocks = numLostMblocks;
    item->pictureId = pictureId;
    return item;
}

// The field has 13 bits on the wire, so 8191 is the largest value. 8192 is refused and the item
// stays unchanged.
bool QelRtcpPsfbSliItemSetFirstLostMblock(QelRtcpPsfbSliItem* item, uint16_t value)
{
    if (value > 0x1FFF)
        return false;
    item->firstLostMblock = value;
    return true;
}

// Same 13-bit limit as the first macroblock, because the two fields share one 32-bit word with the
// picture ID.
bool QelRtcpPsfbSliItemSetNumLostMblocks(QelRtcpPsfbSliItem* item, uint16_t value)
{
    if (value > 0x1FFF)
        return false;
    item->numLostMblocks = value;
    return true;
}

// Six bits remain for the picture ID, which allows 0 to 63.
bool QelRtcpPsfbSliItemSetPictureId(QelRtcpPsfbSliItem* item, uint8_t value)
{
    if (value >= 64)
        return false;
    item->pictureId = value;
    return true;
}

// The items live in a vector, so unlike a PLI this body owns storage. Its length, write and read
// functions follow below, because they depend on the item layout.
QEL_RTCP_DEFINE_ENTRY_BODY_(QelRtcpPsfbSli, QelRtcpPsfbSliItem, items, QEL_RTCP_PSFB,
                            QEL_RTCP_PSFB_SLI, SetItems)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbSli)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbSli, psfb.sli, Check<QEL_RTCP_PSFB_SLI>)

namespace
{

// First (13 bits), Number (13 bits), PictureID (6 bits), big-endian.
void WriteSliItem(const QelRtcpPsfbSliItem* item, uint8_t** p)
{
    // The masks keep an oversized value from spilling into its neighbour. First 1, number 2 and
    // picture 3 give 0x80000 | 0x80 | 0x3, which is 0x00080083.
    QelWriteUint32(p, uint32_t(item->firstLostMblock & 0x1FFF) << 19 |
                          uint32_t(item->numLostMblocks & 0x1FFF) << 6 | (item->pictureId & 0x3F));
}

bool ReadSliItem(QelRtcpPsfbSliItem* item, QelRtcpReader_* reader)
{
    uint32_t word;
    if (!reader->Read32(&word))
        return false;
    // The top field needs no mask, as the shift leaves just its 13 bits. The middle one does:
    // 0x00080083 shifted by 6 is 0x2002, and the mask removes the bit that belongs to the first
    // field, leaving 2.
    item->firstLostMblock = static_cast<uint16_t>(word >> 19);
    item->numLostMblocks = static_cast<uint16_t>(word >> 6 & 0x1FFF);
    item->pictureId = static_cast<uint8_t>(word & 0x3F);
    return true;
}

} // namespace

size_t QelRtcpPsfbSliGetPacketLength(const QelRtcpSubpacket* sub)
{
    Check<QEL_RTCP_PSFB_SLI>(sub);
    // Twelve octets of header and SSRCs plus one word per item, so three items take 24.
    return 12 + 4 * QelVector_QelRtcpPsfbSliItemSize(&sub->psfb.sli.items);
}

bool QelRtcpPsfbSliWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    Check<QEL_RTCP_PSFB_SLI>(sub);
    const QelRtcpPsfbSli* sli = &sub->psfb.sli;
    // The 4 is the size of one encoded item. It must equal what WriteSliItem advances by and the
    // factor in the length function above.
    return QelRtcpWriteEntries_(bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_SLI, sli->header.sender,
                                sli->header.mediaSource, &sli->items, 4, WriteSliItem);
}

bool QelRtcpPsfbSliAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                    size_t end, int pt, int count)
{
    Check<QEL_RTCP_PSFB_SLI>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbSli* sli = &sub->psfb.sli;
    // The header must be read first because it moves the reader past the SSRCs to the first item.
    // The clear function is passed along with the append function, as this body may still hold
    // items of an earlier datagram.
    return QelRtcpReadFeedbackHeader_(&sli->header, &reader, pt, count) &&
           QelRtcpReadEntries_(&reader, end, &sli->items, QelVector_QelRtcpPsfbSliItemClear,
                               QelVector_QelRtcpPsfbSliItemPushBack, ReadSliItem);
}

// ---------------------------------------------------------------- RPSI

QelRtcpPsfbRpsi* QelRtcpPsfbRpsiConstructDefault(QelRtcpPsfbRpsi* rpsi, QelAllocator* allocator)
{
    // Only the string uses the allocator; the other members are plain values.
    rpsi->header = MakeHeader(QEL_RTCP_PSFB_RPSI, 0, 0);
    rpsi->unusedBits = 0;
    rpsi->pt = 0;
    QelStringConstructDefault(&rpsi->rpsi, allocator);
    return rpsi;
}

// Copying the string is the only step that can fail, so it comes first and dst owns nothing after
// a NULL result.
QelRtcpPsfbRpsi* QelRtcpPsfbRpsiConstructCopy(QelRtcpPsfbRpsi* dst, const QelRtcpPsfbRpsi* src)
{
    if (!QelStringConstructCopy(&dst->rpsi, &src->rpsi))
        return nullptr;
    dst->header = src->header;
    dst->unusedBits = src->unusedBits;
    dst->pt = src->pt;
    return dst;
}

// The plain fields follow the string so that they still describe the old bit string if its
// replacement fails.
QelRtcpPsfbRpsi* QelRtcpPsfbRpsiAssign(QelRtcpPsfbRpsi* dst, const QelRtcpPsfbRpsi* src)
{
    if (!QelStringAssign(&dst->rpsi, &src->rpsi))
        return nullptr;
    dst->header = src->header;
    dst->unusedBits = src->unusedBits;
    dst->pt = src->pt;
    return dst;
}

void QelRtcpPsfbRpsiDestruct(QelRtcpPsfbRpsi* rpsi)
{
    QelStringDestruct(&rpsi->rpsi);
}

// The payload type has seven bits and shares its octet with a bit that is written as zero, so 127
// is the largest value accepted.
bool QelRtcpPsfbRpsiSetPt(QelRtcpPsfbRpsi* rpsi, uint8_t value)
{
    if (value & 0x80)
        return false;
    rpsi->pt = value;
    return true;
}

// Replaces the octets only; unusedBits is left alone and has to be set to match the new string.
bool QelRtcpPsfbRpsiSetRpsi(QelRtcpPsfbRpsi* rpsi, const QelString* value)
{
    return QelStringAssign(&rpsi->rpsi, value) != nullptr;
}

QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbRpsi)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbRpsi, psfb.rpsi, Check<QEL_RTCP_PSFB_RPSI>)

namespace
{

// Null octets that bring PB, PT and the bit string to a multiple of 4.
size_t RpsiPadding(const QelRtcpPsfbRpsi* rpsi)
{
    // The result is 0 to 3: a string of 2 octets needs none, 3 octets need 3 (5 rounds up to 8),
    // and an empty one needs 2.
    return QelRtcpRoundUp4_(2 + rpsi->rpsi.length) - (2 + rpsi->rpsi.length);
}

// The PB octet: the padding bits plus the unused bits, or for an empty
// string the unused bits alone. False when that value does not fit its
// octet or claims more padding octets than the packet carries: a reader
// would refuse the packet, so the body is not writable.
bool RpsiPb(const QelRtcpPsfbRpsi* rpsi, uint8_t* pb)
{
    const size_t padding = RpsiPadding(rpsi);
    // A string of 3 octets with 2 unused bits has 3 padding octets, so PB is 8 * 3 + 2 = 26. For
    // an empty string, unusedBits already stands for the complete PB value, which is how the
    // decoder stores it.
    const size_t value = rpsi->rpsi.length != 0 ? 8 * padding + rpsi->unusedBits : rpsi->unusedBits;
    // Dividing by 8 gives the padding octets a reader will subtract, and that count may not exceed
    // what follows the PB and PT octets.
    if (value > 255 || value / 8 > rpsi->rpsi.length + padding)
        return false;
    *pb = static_cast<uint8_t>(value);
    return true;
}

} // namespace

// Returns 0 for a body whose PB value cannot be expressed, which is how the packet-level length
// functions learn that it is not writable.
size_t QelRtcpPsfbRpsiGetPacketLength(const QelRtcpSubpacket* sub)
{
    Check<QEL_RTCP_PSFB_RPSI>(sub);
    uint8_t pb;
    if (!RpsiPb(&sub->psfb.rpsi, &pb))
        return 0;
    return 12 + QelRtcpRoundUp4_(2 + sub->psfb.rpsi.rpsi.length);
}

// The length call also asserts the kind of the body. Everything that can be refused for its values
// is refused before the header is appended, so such a body adds no octets to the string.
bool QelRtcpPsfbRpsiWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    const QelRtcpPsfbRpsi* rpsi = &sub->psfb.rpsi;
    const size_t length = QelRtcpPsfbRpsiGetPacketLength(sub);
    uint8_t pb;
    if (length == 0 || !RpsiPb(rpsi, &pb))
        return false;
    uint8_t* p = QelRtcpWriteFeedbackHeader_(bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_RPSI,
                                             rpsi->header.sender, rpsi->header.mediaSource, length);
    if (p == nullptr)
        return false;
    QelWriteUint8(&p, pb);
    QelWriteUint8(&p, rpsi->pt & 0x7F);
    // Only the string itself is copied. The padding octets behind it were already counted in
    // length when the header was made, so they need no step of their own.
    QelRtcpWriteString_(&p, &rpsi->rpsi);
    return true;
}

// Undoes the PB arithmetic of RpsiPb to find where the bit string ends. On a false return the body
// may be partly overwritten, so it must not be used.
bool QelRtcpPsfbRpsiAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                     size_t end, int pt, int count)
{
    Check<QEL_RTCP_PSFB_RPSI>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbRpsi* rpsi = &sub->psfb.rpsi;
    uint8_t pb, payloadType;
    if (!QelRtcpReadFeedbackHeader_(&rpsi->header, &reader, pt, count) || !reader.Read8(&pb) ||
        !reader.Read8(&payloadType))
        return false;
    // The top bit of this octet is not part of the payload type and is dropped rather than
    // refused.
    rpsi->pt = payloadType & 0x7F;
    const size_t paddingOctets = pb / 8;
    // Without this test the subtraction at the end would wrap around for a PB that claims more
    // padding than was received.
    if (reader.Remaining() < paddingOctets)
        return false;
    // Nothing is left for the bit string, so the whole PB value is kept. With 2 octets remaining
    // and a PB of 16, unusedBits becomes 16, and the writer produces 16 again from the empty
    // string.
    if (reader.Remaining() == paddingOctets)
    {
        rpsi->unusedBits = pb;
        QelStringResize(&rpsi->rpsi, 0, nullptr);
        return true;
    }
    // For a PB of 26 with 6 octets remaining, 26 / 8 is 3 octets of padding, so 3 octets are read
    // as the string and 26 & 7 leaves 2 unused bits.
    rpsi->unusedBits = pb & 7;
    return reader.ReadString(reader.Remaining() - paddingOctets, &rpsi->rpsi);
}

// ---------------------------------------------------------------- FIR

QEL_RTCP_DEFINE_ENTRY_BODY_(QelRtcpPsfbFir, QelRtcpPsfbFirEntry, fci, QEL_RTCP_PSFB,
                            QEL_RTCP_PSFB_FIR, SetFci)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbFir)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbFir, psfb.fir, Check<QEL_RTCP_PSFB_FIR>)

namespace
{

// SSRC, sequence number, three reserved octets.
void WriteFirEntry(const QelRtcpPsfbFirEntry* entry, uint8_t** p)
{
    // An entry takes 8 octets: 4, 1 and the 3 reserved ones, which are stepped over and keep the
    // value the string was grown with. The step must stay, or the next entry would overlap this
    // one.
    QelWriteUint32(p, entry->ssrc);
    QelWriteUint8(p, entry->sequenceNumber);
    *p += 3;
}

// The reserved octets are skipped whatever they hold, but they must be present: an entry cut short
// fails here.
bool ReadFirEntry(QelRtcpPsfbFirEntry* entry, QelRtcpReader_* reader)
{
    return reader->Read32(&entry->ssrc) && reader->Read8(&entry->sequenceNumber) && reader->Skip(3);
}

} // namespace

size_t QelRtcpPsfbFirGetPacketLength(const QelRtcpSubpacket* sub)
{
    Check<QEL_RTCP_PSFB_FIR>(sub);
    // Two entries give 12 + 16 = 28 octets.
    return 12 + 8 * QelVector_QelRtcpPsfbFirEntrySize(&sub->psfb.fir.fci);
}

bool QelRtcpPsfbFirWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    Check<QEL_RTCP_PSFB_FIR>(sub);
    const QelRtcpPsfbFir* fir = &sub->psfb.fir;
    // A request without entries is refused before the header is written, so the string is not
    // touched in that case.
    return !QelVector_QelRtcpPsfbFirEntryEmpty(&fir->fci) &&
           QelRtcpWriteEntries_(bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_FIR, fir->header.sender,
                                fir->header.mediaSource, &fir->fci, 8, WriteFirEntry);
}

bool QelRtcpPsfbFirAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                    size_t end, int pt, int count)
{
    Check<QEL_RTCP_PSFB_FIR>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbFir* fir = &sub->psfb.fir;
    // After the SSRCs at least one entry must follow, the same rule the writer applies.
    return QelRtcpReadFeedbackHeader_(&fir->header, &reader, pt, count) && !reader.AtEnd() &&
           QelRtcpReadEntries_(&reader, end, &fir->fci, QelVector_QelRtcpPsfbFirEntryClear,
                               QelVector_QelRtcpPsfbFirEntryPushBack, ReadFirEntry);
}

// ---------------------------------------------------------------- TSTR, TSTA

namespace
{

// SSRC, sequence number, two reserved octets, the index octet.
template <class E> void WriteTstEntry(const E* entry, uint8_t** p)
{
    // Layout of 4 + 1 + 2 + 1 octets, shared by requests and notifications. The template needs
    // only that both entry types have ssrc, sequenceNumber and index.
    QelWriteUint32(p, entry->ssrc);
    QelWriteUint8(p, entry->sequenceNumber);
    *p += 2;
    QelWriteUint8(p, entry->index);
}

template <class E> bool ReadTstEntry(E* entry, QelRtcpReader_* reader)
{
    if (!reader->Read32(&entry->ssrc) || !reader->Read8(&entry->sequenceNumber) ||
        !reader->Skip(2) || !reader->Read8(&entry->index))
        return false;
    // The index occupies the low five bits and the three above it are dropped, so a received 0xE5
    // becomes 5.
    entry->index &= 0x1F;
    return true;
}

} // namespace

// This body owns its entry vector. The read and write functions use the shared entry templates
// above, which therefore have to be defined first.
QEL_RTCP_DEFINE_ENTRY_BODY_(QelRtcpPsfbTstr, QelRtcpPsfbTstrEntry, fci, QEL_RTCP_PSFB,
                            QEL_RTCP_PSFB_TSTR, SetFci)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbTstr)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbTstr, psfb.tstr, Check<QEL_RTCP_PSFB_TSTR>)

size_t QelRtcpPsfbTstrGetPacketLength(const QelRtcpSubpacket* sub)
{
    Check<QEL_RTCP_PSFB_TSTR>(sub);
    // The 8 is the entry size that WriteTstEntry produces; one entry gives 20 octets.
    return 12 + 8 * QelVector_QelRtcpPsfbTstrEntrySize(&sub->psfb.tstr.fci);
}

// The media source is written as 0.
bool QelRtcpPsfbTstrWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    Check<QEL_RTCP_PSFB_TSTR>(sub);
    const QelRtcpPsfbTstr* tstr = &sub->psfb.tstr;
    // The entry test comes first and short-circuits, so an empty request leaves bytes as it was.
    return !QelVector_QelRtcpPsfbTstrEntryEmpty(&tstr->fci) &&
           QelRtcpWriteEntries_(bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_TSTR, tstr->header.sender, 0,
                                &tstr->fci, 8, WriteTstEntry<QelRtcpPsfbTstrEntry>);
}

bool QelRtcpPsfbTstrAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                     size_t end, int pt, int count)
{
    Check<QEL_RTCP_PSFB_TSTR>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbTstr* tstr = &sub->psfb.tstr;
    if (!QelRtcpReadFeedbackHeader_(&tstr->header, &reader, pt, count))
        return false;
    // A sender that fills in this field is tolerated: the value is logged and kept in the header,
    // yet writing the body again sends 0.
    if (tstr->header.mediaSource != 0)
        QEL_LOG_WARNING(g_qelRtcpFeedbackLog, "Non-zero SSRC of media source in RTCP TSTR message");
    // The reader now stands behind the SSRCs, so being at the end means that the message has no
    // entry, and it is refused.
    return !reader.AtEnd() &&
           QelRtcpReadEntries_(&reader, end, &tstr->fci, QelVector_QelRtcpPsfbTstrEntryClear,
                               QelVector_QelRtcpPsfbTstrEntryPushBack,
                               ReadTstEntry<QelRtcpPsfbTstrEntry>);
}

// Same shape as the TSTR body but with an entry type of its own, so the two vectors cannot be
// mixed up by accident.
QEL_RTCP_DEFINE_ENTRY_BODY_(QelRtcpPsfbTsta, QelRtcpPsfbTstaEntry, fci, QEL_RTCP_PSFB,
                            QEL_RTCP_PSFB_TSTA, SetFci)
QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbTsta)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbTsta, psfb.tsta, Check<QEL_RTCP_PSFB_TSTA>)

size_t QelRtcpPsfbTstaGetPacketLength(const QelRtcpSubpacket* sub)
{
    Check<QEL_RTCP_PSFB_TSTA>(sub);
    // Counts as for TSTR: three entries give 12 + 24 = 36 octets.
    return 12 + 8 * QelVector_QelRtcpPsfbTstaEntrySize(&sub->psfb.tsta.fci);
}

bool QelRtcpPsfbTstaWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    Check<QEL_RTCP_PSFB_TSTA>(sub);
    const QelRtcpPsfbTsta* tsta = &sub->psfb.tsta;
    // Unlike TSTR, the stored media source is sent as it is.
    return !QelVector_QelRtcpPsfbTstaEntryEmpty(&tsta->fci) &&
           QelRtcpWriteEntries_(bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_TSTA, tsta->header.sender,
                                tsta->header.mediaSource, &tsta->fci, 8,
                                WriteTstEntry<QelRtcpPsfbTstaEntry>);
}

bool QelRtcpPsfbTstaAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                     size_t end, int pt, int count)
{
    Check<QEL_RTCP_PSFB_TSTA>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbTsta* tsta = &sub->psfb.tsta;
    // A non-zero media source is accepted without a warning here, and a message without entries is
    // refused.
    return QelRtcpReadFeedbackHeader_(&tsta->header, &reader, pt, count) && !reader.AtEnd() &&
           QelRtcpReadEntries_(&reader, end, &tsta->fci, QelVector_QelRtcpPsfbTstaEntryClear,
                               QelVector_QelRtcpPsfbTstaEntryPushBack,
                               ReadTstEntry<QelRtcpPsfbTstaEntry>);
}

// ---------------------------------------------------------------- AFB bodies

namespace
{

// The subtype is kept beside the feedback header because the header's FMT is the same for all AFB
// bodies and cannot tell them apart.
QelRtcpPsfbAfbHeader MakeAfbHeader(int afbType, uint32_t sender, uint32_t mediaSource)
{
    return QelRtcpPsfbAfbHeader{MakeHeader(QEL_RTCP_PSFB_AFB, sender, mediaSource), afbType};
}

// Returns where the message fields start, or NULL if the string could not be grown. length must
// cover the whole subpacket, including the 16 octets of RTCP header, SSRCs, tag and subtype that
// come before those fields.
uint8_t* WriteZeltoAfbHeader(QelString* bytes, const QelRtcpPsfbAfbHeader* afb, size_t length)
{
    uint8_t* p = QelRtcpWriteFeedbackHeader_(bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB,
                                             afb->header.sender, afb->header.mediaSource, length);
    if (p == nullptr)
        return nullptr;
    QelWriteUint8(&p, kZeTag[0]);
    QelWriteUint8(&p, kZeTag[1]);
    QelWriteUint16(&p, static_cast<uint16_t>(afb->afbType));
    return p;
}

// The SSRCs, then the tag with this subtype.
bool ReadZeltoAfbHeader(QelRtcpPsfbAfbHeader* afb, QelRtcpReader_* reader, int pt, int count,
                        int afbType)
{
    // Checks the tag again although dispatch has already looked at it, because these octets must
    // be consumed anyway before the fields. afbType is stored only once tag and subtype have
    // matched.
    uint8_t z, e;
    uint16_t subtype;
    if (!QelRtcpReadFeedbackHeader_(&afb->header, reader, pt, count) || !reader->Read8(&z) ||
        !reader->Read8(&e) || !reader->Read16(&subtype) || z != kZeTag[0] || e != kZeTag[1] ||
        subtype != afbType)
        return false;
    afb->afbType = afbType;
    return true;
}

// The subtype of received AFB octets: the one behind a "Ze" tag, else 0.
int AfbBufferGetAfbType(const QelString* bytes, size_t begin, size_t end)
{
    // Uses a reader of its own, so looking ahead consumes nothing and the decoder chosen by the
    // result starts again at begin. The 8 octets skipped are the two SSRCs.
    QelRtcpReader_ reader(bytes, begin, end);
    uint8_t z, e;
    uint16_t subtype;
    // Fewer than 12 octets or another tag is not an error here; it selects the unknown body, which
    // keeps the octets as they came.
    if (!reader.Skip(8) || !reader.Read8(&z) || !reader.Read8(&e) || !reader.Read16(&subtype) ||
        z != kZeTag[0] || e != kZeTag[1])
        return QEL_RTCP_PSFB_AFB_unknown;
    // May be a subtype without a row: a tag followed by 7 returns 7, and the lookup then falls
    // back to the unknown row.
    return subtype;
}

} // namespace

QelRtcpPsfbAfbAbafb* QelRtcpPsfbAfbAbafbConstructDefault(QelRtcpPsfbAfbAbafb* abafb)
{
    // The last argument starts at 1000000 rather than 0, since a zero average arrival difference
    // draws a warning when the body is written.
    return QelRtcpPsfbAfbAbafbConstructFull(abafb, 0, 0, 0, 0, 0, 0, 0, 1000000);
}

// The value-initialised assignment comes first to clear members that have no argument here, such
// as delayIsCalculated. The media source is set to 0.
QelRtcpPsfbAfbAbafb* QelRtcpPsfbAfbAbafbConstructFull(QelRtcpPsfbAfbAbafb* abafb, uint32_t sender,
                                                      uint32_t timestamp, uint32_t delay,
                                                      uint32_t dataRate, uint32_t lossRate,
                                                      uint32_t abaDataRate,
                                                      uint32_t averageDelayDifference,
                                                      uint32_t averageArrivalDifference)
{
    *abafb = QelRtcpPsfbAfbAbafb();
    abafb->afb = MakeAfbHeader(QEL_RTCP_PSFB_AFB_ABAFB, sender, 0);
    abafb->timestamp = timestamp;
    abafb->delay = delay;
    abafb->dataRate = dataRate;
    abafb->lossRate = lossRate;
    abafb->abaDataRate = abaDataRate;
    abafb->averageDelayDifference = averageDelayDifference;
    abafb->averageArrivalDifference = averageArrivalDifference;
    return abafb;
}

// The order matters: the full constructor resets the entire body, so the timestamp time has to be
// set after it or it would be lost. The delay passed meanwhile is a placeholder 0.
QelRtcpPsfbAfbAbafb* QelRtcpPsfbAfbAbafbConstructWithCalculatedDelay(
    QelRtcpPsfbAfbAbafb* abafb, uint32_t sender, uint32_t timestamp, QelTime timestampTime,
    uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate, uint32_t averageDelayDifference,
    uint32_t averageArrivalDifference)
{
    QelRtcpPsfbAfbAbafbConstructFull(abafb, sender, timestamp, 0, dataRate, lossRate, abaDataRate,
                                     averageDelayDifference, averageArrivalDifference);
    QelRtcpPsfbAfbAbafbSetTimestampTime(abafb, timestampTime);
    return abafb;
}

QEL_RTCP_DEFINE_PLAIN_BODY_(QelRtcpPsfbAfbAbafb)
QEL_RTCP_DEFINE_ABAFB_DELAY_(QelRtcpPsfbAfbAbafb)

QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbAfbAbafb)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbAfbAbafb, psfb.afb.abafb, CheckAfb<QEL_RTCP_PSFB_AFB_ABAFB>)

size_t QelRtcpPsfbAfbAbafbGetPacketLength(const QelRtcpSubpacket* sub)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_ABAFB>(sub);
    // A fixed size: 16 octets up to and including the subtype, then seven 32-bit fields, 16 + 28 =
    // 44.
    return 44;
}

bool QelRtcpPsfbAfbAbafbWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_ABAFB>(sub);
    const QelRtcpPsfbAfbAbafb* abafb = &sub->psfb.afb.abafb;
    // Only a warning: the zero is still sent as it stands.
    if (abafb->averageArrivalDifference == 0)
        QEL_LOG_WARNING(g_qelRtcpFeedbackLog,
                        "Average arrival difference is 0 when encoding a PSFB AFB ABAFB packet.");
    uint8_t* p = WriteZeltoAfbHeader(bytes, &abafb->afb, 44);
    if (p == nullptr)
        return false;
    QelWriteUint32(&p, abafb->timestamp);
    // The delay goes through its getter because the member is not the value to send for a body
    // built with a timestamp time, where it was set to 0. The field order here must match the
    // decoder below.
    QelWriteUint32(&p, QelRtcpPsfbAfbAbafbGetDelay(abafb));
    QelWriteUint32(&p, abafb->dataRate);
    QelWriteUint32(&p, abafb->lossRate);
    QelWriteUint32(&p, abafb->abaDataRate);
    QelWriteUint32(&p, abafb->averageDelayDifference);
    QelWriteUint32(&p, abafb->averageArrivalDifference);
    return true;
}

// Octets after the 28 of the message are ignored.
bool QelRtcpPsfbAfbAbafbAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes,
                                         size_t begin, size_t end, int pt, int count)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_ABAFB>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbAfbAbafb* abafb = &sub->psfb.afb.abafb;
    // A reused body may have had a calculated delay. The received delay is a plain number, so the
    // flag must be cleared or the getter could disregard it.
    abafb->delayIsCalculated = false;
    // The chain reads in wire order and stops at the first field that is missing. A false result
    // can leave the earlier fields already overwritten.
    return ReadZeltoAfbHeader(&abafb->afb, &reader, pt, count, QEL_RTCP_PSFB_AFB_ABAFB) &&
           reader.Read32(&abafb->timestamp) && reader.Read32(&abafb->delay) &&
           reader.Read32(&abafb->dataRate) && reader.Read32(&abafb->lossRate) &&
           reader.Read32(&abafb->abaDataRate) && reader.Read32(&abafb->averageDelayDifference) &&
           reader.Read32(&abafb->averageArrivalDifference);
}

QelRtcpPsfbAfbAlbr* QelRtcpPsfbAfbAlbrConstructDefault(QelRtcpPsfbAfbAlbr* albr)
{
    return QelRtcpPsfbAfbAlbrConstructFull(albr, 0, 0);
}

// The rate is the only payload; the media source is 0, as for ABAFB.
QelRtcpPsfbAfbAlbr* QelRtcpPsfbAfbAlbrConstructFull(QelRtcpPsfbAfbAlbr* albr, uint32_t sender,
                                                    uint32_t availableLinkBitRate)
{
    albr->afb = MakeAfbHeader(QEL_RTCP_PSFB_AFB_ALBR, sender, 0);
    albr->availableLinkBitRate = availableLinkBitRate;
    return albr;
}

QEL_RTCP_DEFINE_PLAIN_BODY_(QelRtcpPsfbAfbAlbr)

QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbAfbAlbr)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbAfbAlbr, psfb.afb.albr, CheckAfb<QEL_RTCP_PSFB_AFB_ALBR>)

size_t QelRtcpPsfbAfbAlbrGetPacketLength(const QelRtcpSubpacket* sub)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_ALBR>(sub);
    // Sixteen octets of headers, tag and subtype plus the 32-bit rate.
    return 20;
}

bool QelRtcpPsfbAfbAlbrWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_ALBR>(sub);
    const QelRtcpPsfbAfbAlbr* albr = &sub->psfb.afb.albr;
    // The 20 must stay equal to the length function's result, since the packet-level code uses
    // that function to decide whether a subpacket fits.
    uint8_t* p = WriteZeltoAfbHeader(bytes, &albr->afb, 20);
    if (p == nullptr)
        return false;
    QelWriteUint32(&p, albr->availableLinkBitRate);
    return true;
}

// Octets after the rate are ignored.
bool QelRtcpPsfbAfbAlbrAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                        size_t end, int pt, int count)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_ALBR>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbAfbAlbr* albr = &sub->psfb.afb.albr;
    // A body that ends before the four octets of the rate is refused.
    return ReadZeltoAfbHeader(&albr->afb, &reader, pt, count, QEL_RTCP_PSFB_AFB_ALBR) &&
           reader.Read32(&albr->availableLinkBitRate);
}

QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownConstructDefault(QelRtcpPsfbAfbUnknown* unknown,
                                                             QelAllocator* allocator)
{
    // Only the data string depends on the allocator, which is also what later allows this body to
    // be decoded again in place.
    unknown->afb = MakeAfbHeader(QEL_RTCP_PSFB_AFB_unknown, 0, 0);
    QelStringConstructDefault(&unknown->data, allocator);
    return unknown;
}

// The length test runs before the copy, so either refusal leaves no string to destroy. data is
// everything that follows the SSRCs, and whole words are needed because the RTCP length field
// counts words.
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownConstructFull(QelRtcpPsfbAfbUnknown* unknown,
                                                          uint32_t sender, uint32_t mediaSource,
                                                          const QelString* data)
{
    if (data->length % 4 != 0 || !QelStringConstructCopy(&unknown->data, data))
        return nullptr;
    unknown->afb = MakeAfbHeader(QEL_RTCP_PSFB_AFB_unknown, sender, mediaSource);
    return unknown;
}

// The header is copied after the string, the one member whose copy can fail.
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownConstructCopy(QelRtcpPsfbAfbUnknown* dst,
                                                          const QelRtcpPsfbAfbUnknown* src)
{
    if (!QelStringConstructCopy(&dst->data, &src->data))
        return nullptr;
    dst->afb = src->afb;
    return dst;
}

// If the string cannot be assigned, dst keeps its old header together with its NULL result to the
// caller.
QelRtcpPsfbAfbUnknown* QelRtcpPsfbAfbUnknownAssign(QelRtcpPsfbAfbUnknown* dst,
                                                   const QelRtcpPsfbAfbUnknown* src)
{
    if (!QelStringAssign(&dst->data, &src->data))
        return nullptr;
    dst->afb = src->afb;
    return dst;
}

void QelRtcpPsfbAfbUnknownDestruct(QelRtcpPsfbAfbUnknown* unknown)
{
    QelStringDestruct(&unknown->data);
}

// Data of 5 octets is refused before the assignment, so the old data stays.
bool QelRtcpPsfbAfbUnknownSetData(QelRtcpPsfbAfbUnknown* unknown, const QelString* data)
{
    return data->length % 4 == 0 && QelStringAssign(&unknown->data, data) != nullptr;
}

QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbAfbUnknown)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpPsfbAfbUnknown, psfb.afb.unknown,
                            CheckAfb<QEL_RTCP_PSFB_AFB_unknown>)

size_t QelRtcpPsfbAfbUnknownGetPacketLength(const QelRtcpSubpacket* sub)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_unknown>(sub);
    // The data follows the SSRCs directly, with no tag added: 8 octets of data give 20.
    return 12 + sub->psfb.afb.unknown.data.length;
}

bool QelRtcpPsfbAfbUnknownWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    const QelRtcpPsfbAfbUnknown* unknown = &sub->psfb.afb.unknown;
    // The kind is asserted inside the length call. The stored octets go out unchanged, so a
    // message received with an unfamiliar tag is written as it arrived.
    uint8_t* p = QelRtcpWriteFeedbackHeader_(
        bytes, QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB, unknown->afb.header.sender,
        unknown->afb.header.mediaSource, QelRtcpPsfbAfbUnknownGetPacketLength(sub));
    if (p == nullptr)
        return false;
    QelRtcpWriteString_(&p, &unknown->data);
    return true;
}

bool QelRtcpPsfbAfbUnknownAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes,
                                           size_t begin, size_t end, int pt, int count)
{
    CheckAfb<QEL_RTCP_PSFB_AFB_unknown>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpPsfbAfbUnknown* unknown = &sub->psfb.afb.unknown;
    if (!QelRtcpReadFeedbackHeader_(&unknown->afb.header, &reader, pt, count))
        return false;
    // A tagged message with a subtype that has no row ends here too. Its subtype is not kept in
    // this field, but tag and subtype remain the first four octets of data.
    unknown->afb.afbType = QEL_RTCP_PSFB_AFB_unknown;
    // Only whole words are accepted, which keeps the length rule that the constructor and setter
    // apply and the writer relies on.
    return reader.Remaining() % 4 == 0 && reader.ReadString(reader.Remaining(), &unknown->data);
}

// ---------------------------------------------------------------- AFB level

namespace
{

// Indexed by subtype - 1, so the order of the rows must follow the subtype values.
const QelRtcpSubpacketFunctions_ afb_table[2] = {
    QEL_RTCP_ROW_(QelRtcpPsfbAfbAbafb, QEL_RTCP_PSFB_AFB_ABAFB),
    QEL_RTCP_ROW_(QelRtcpPsfbAfbAlbr, QEL_RTCP_PSFB_AFB_ALBR),
};

const QelRtcpSubpacketFunctions_ unknown_afb_funcs =
    QEL_RTCP_ROW_(QelRtcpPsfbAfbUnknown, QEL_RTCP_PSFB_AFB_unknown);

// May be called for any AFB body, since each of them begins with the same AFB header.
int AfbTypeOf(const QelRtcpSubpacket* sub)
{
    return sub->psfb.afb.afb.afbType;
}

// Supplies a valid body that needs no allocator, for use where a body must exist but none could be
// built.
void MakeEmptyAfb(QelRtcpSubpacket* sub)
{
    QelRtcpPsfbAfbAbafbConstructDefault(&sub->psfb.afb.abafb);
}

// Joins what the dispatch code needs for this level: how to read the key, find its row, compare
// two keys and make a fallback body.
const QelRtcpDispatchLevel_ kAfbLevel = {AfbTypeOf, QelRtcpGetPsfbAfbFunctionsByType_,
                                         QelRtcpPsfbAfbTypesAreEquivalent_, MakeEmptyAfb};

} // namespace

const QelRtcpSubpacketFunctions_* QelRtcpGetPsfbAfbFunctionsByType_(int afbType)
{
    // The arguments give two rows with keys starting at 1; other subtypes get the unknown row.
    return QelRtcpLookupRow_(afb_table, 2, 1, afbType, &unknown_afb_funcs);
}

// These slots have the same signatures as those of a single body, which lets the whole AFB level
// stand as one row, FMT 15, in psfb_table.
QEL_RTCP_DECLARE_SLOTS_(QelRtcpPsfbAfb)
// The subtype of received octets comes from their tag, looked at before
// decoding.
QEL_RTCP_DEFINE_DISPATCH_LEVEL_(QelRtcpPsfbAfb, kAfbLevel, AfbBufferGetAfbType(bytes, begin, end))

#define QEL_RTCP_AFB_VIEW_(Name, T, m, V)                                                          \
    T* QelRtcpPsfbAfbGet##Name(QelRtcpPsfbAfb* afb)                                                \
    {                                                                                              \
        CheckAfb<V>(QelRtcpAsSubpacket_(afb));                                                     \
        return &afb->m;                                                                            \
    }

QEL_RTCP_AFB_VIEW_(Abafb, QelRtcpPsfbAfbAbafb, abafb, QEL_RTCP_PSFB_AFB_ABAFB)
QEL_RTCP_AFB_VIEW_(Albr, QelRtcpPsfbAfbAlbr, albr, QEL_RTCP_PSFB_AFB_ALBR)
QEL_RTCP_AFB_VIEW_(Unknown, QelRtcpPsfbAfbUnknown, unknown, QEL_RTCP_PSFB_AFB_unknown)

// ---------------------------------------------------------------- unknown FMT

namespace
{

// The predicate refuses an FMT that has a body of its own. Each message is paired with the log it
// goes to, given by address so that this constant does not depend on the log's value.
const QelRtcpUnknownFeedbackChecks_ kUnknownChecks = {
    QelRtcpPsfbFeedbackMessageIsUnknown,
    &g_qelRtcpFeedbackLog,
    "Length of Payload Specific Feedback data is not a multiple of 4",
    &g_qelRtcpFeedbackLog,
    "Unknown Payload Specific Feedback type is not in the range 0 - 31",
    &g_qelRtcpFeedbackLog,
    "Length of unknown Payload Specific Feedback data is not a multiple of 4",
};

} // namespace

// The unknown body is generated from the shared feedback macro, with the PSFB type, the check and
// the messages above as its particulars.
QEL_RTCP_DEFINE_UNKNOWN_FEEDBACK_(QelRtcpPsfbUnknown, QelRtcpPsfbType, psfb.unknown, QEL_RTCP_PSFB,
                                  Check<QEL_RTCP_PSFB_unknown>, kUnknownChecks)

// ---------------------------------------------------------------- PSFB level

namespace
{

// Indexed by FMT - 1; the rows of FMT 1..6 and 15 are filled.
const QelRtcpSubpacketFunctions_ psfb_table[15] = {
    QEL_RTCP_ROW_(QelRtcpPsfbPli, QEL_RTCP_PSFB_PLI),
    QEL_RTCP_ROW_(QelRtcpPsfbSli, QEL_RTCP_PSFB_SLI),
    QEL_RTCP_ROW_(QelRtcpPsfbRpsi, QEL_RTCP_PSFB_RPSI),
    QEL_RTCP_ROW_(QelRtcpPsfbFir, QEL_RTCP_PSFB_FIR),
    QEL_RTCP_ROW_(QelRtcpPsfbTstr, QEL_RTCP_PSFB_TSTR),
    QEL_RTCP_ROW_(QelRtcpPsfbTsta, QEL_RTCP_PSFB_TSTA),
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    QEL_RTCP_ROW_(QelRtcpPsfbAfb, QEL_RTCP_PSFB_AFB),
};

// Used for an FMT without a row; such bodies pass the unknown check because that check works by
// equivalence.
const QelRtcpSubpacketFunctions_ unknown_psfb_funcs =
    QEL_RTCP_ROW_(QelRtcpPsfbUnknown, QEL_RTCP_PSFB_unknown);

// Reads the FMT from the header that every PSFB body starts with, so it works before the kind is
// known.
int FmtOf(const QelRtcpSubpacket* sub)
{
    return sub->psfb.header.feedbackMessageType;
}

// A PLI is the fallback because it consists of a header alone: its construction takes no allocator
// and cannot run out of memory.
void MakeEmpty(QelRtcpSubpacket* sub)
{
    QelRtcpPsfbPliConstructDefault(&sub->psfb.pli);
}

// Same scheme as kAfbLevel, keyed by FMT. For an AFB body the row found here leads on to the
// second level.
const QelRtcpDispatchLevel_ kLevel = {FmtOf, QelRtcpGetPsfbFunctionsByType_,
                                      QelRtcpPsfbTypesAreEquivalent_, MakeEmpty};

} // namespace

const QelRtcpSubpacketFunctions_* QelRtcpGetPsfbFunctionsByType_(int fmt)
{
    // Fifteen rows with keys from 1: FMT 15 is index 14, while 0 and 16 to 31 lie outside the
    // table and get the unknown row.
    return QelRtcpLookupRow_(psfb_table, 15, 1, fmt, &unknown_psfb_funcs);
}

// The header's count field is the FMT.
QEL_RTCP_DEFINE_DISPATCH_LEVEL_(QelRtcpPsfb, kLevel, count)

#define QEL_RTCP_PSFB_VIEW_(Name, T, m, V)                                                         \
    T* QelRtcpPsfbGet##Name(QelRtcpPsfb* psfb)                                                     \
    {                                                                                              \
        Check<V>(QelRtcpAsSubpacket_(psfb));                                                       \
        return &psfb->m;                                                                           \
    }

QEL_RTCP_PSFB_VIEW_(Pli, QelRtcpPsfbPli, pli, QEL_RTCP_PSFB_PLI)
QEL_RTCP_PSFB_VIEW_(Sli, QelRtcpPsfbSli, sli, QEL_RTCP_PSFB_SLI)
QEL_RTCP_PSFB_VIEW_(Rpsi, QelRtcpPsfbRpsi, rpsi, QEL_RTCP_PSFB_RPSI)
QEL_RTCP_PSFB_VIEW_(Fir, QelRtcpPsfbFir, fir, QEL_RTCP_PSFB_FIR)
QEL_RTCP_PSFB_VIEW_(Tstr, QelRtcpPsfbTstr, tstr, QEL_RTCP_PSFB_TSTR)
QEL_RTCP_PSFB_VIEW_(Tsta, QelRtcpPsfbTsta, tsta, QEL_RTCP_PSFB_TSTA)
QEL_RTCP_PSFB_VIEW_(Afb, QelRtcpPsfbAfb, afb, QEL_RTCP_PSFB_AFB)
QEL_RTCP_PSFB_VIEW_(Unknown, QelRtcpPsfbUnknown, unknown, QEL_RTCP_PSFB_unknown)
