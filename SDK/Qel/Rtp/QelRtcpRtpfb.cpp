/*
 * Builds, writes and parses the bodies of RTCP transport layer feedback packets and selects the
 * right one by feedback message type, the FMT. A known body supplies helpers that read and write
 * just its own fields, and the slot macros combine them with the common feedback header. A table
 * gathers the functions of each body into a row, and kLevel gives the generic dispatch code the
 * FMT, the row lookup and the equivalence test. FMTs without a body of their own share one unknown
 * handler. The typed views at the end assert the FMT before they return a pointer into the packet.
 */
#include "QelRtcpRtpfb.h"

#include "QelRtcpCodecInternal.h"
#include "QelRtpLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelRtcpRtpfbTmmbrEntry)

namespace
{

// Fills the header by position, so the arguments must follow the member order of
// QelRtcpFeedbackHeader. The packet type is fixed here, which leaves callers only the FMT to
// choose.
QelRtcpFeedbackHeader MakeHeader(int fmt, uint32_t sender, uint32_t mediaSource)
{
    return QelRtcpFeedbackHeader{QEL_RTCP_RTPFB, fmt, sender, mediaSource};
}

// Asserts that a subpacket is an RTPFB of the FMT a row serves.
template <int Fmt> void Check(const QelRtcpSubpacket* sub)
{
    // The FMT is read through the common header, whichever body is held. This is an assertion and
    // not an error result: callers must have selected the body by its FMT beforehand.
    QEL_ASSERT(sub->type == QEL_RTCP_RTPFB &&
               QelRtcpRtpfbTypesAreEquivalent_(sub->rtpfb.header.feedbackMessageType, Fmt));
}

} // namespace

// True for any value but the four named ones, numbers outside the valid FMT range included. A new
// body has to be added here as well as to the table, or its FMT would still count as unknown.
bool QelRtcpRtpfbFeedbackMessageIsUnknown(QelRtcpRtpfbType fmt)
{
    return fmt != QEL_RTCP_RTPFB_NACK && fmt != QEL_RTCP_RTPFB_TMMBR &&
           fmt != QEL_RTCP_RTPFB_TMMBN && fmt != QEL_RTCP_RTPFB_ABAFB;
}

// Unknown FMTs form one class because the same body type holds them: 5 and 9 are equivalent
// although they differ, while 5 and QEL_RTCP_RTPFB_NACK are not. This is what lets Check with
// QEL_RTCP_RTPFB_unknown accept whatever unknown number a packet carries.
bool QelRtcpRtpfbTypesAreEquivalent_(int a, int b)
{
    return a == b ||
           (QelRtcpRtpfbFeedbackMessageIsUnknown(a) && QelRtcpRtpfbFeedbackMessageIsUnknown(b));
}

// ---------------------------------------------------------------- NACK

QelRtcpRtpfbNack* QelRtcpRtpfbNackConstructDefault(QelRtcpRtpfbNack* nack)
{
    return QelRtcpRtpfbNackConstructFull(nack, 0, 0, 0, 0);
}

QelRtcpRtpfbNack* QelRtcpRtpfbNackConstructFull(QelRtcpRtpfbNack* nack, uint32_t sender,
                                                uint32_t mediaSource, uint16_t sequenceNumber,
                                                uint16_t lostPacketBitmap)
{
    // Setting the FMT together with the body fields keeps the two in step, so later checks and
    // dispatch find a NACK.
    nack->header = MakeHeader(QEL_RTCP_RTPFB_NACK, sender, mediaSource);
    nack->sequenceNumber = sequenceNumber;
    nack->lostPacketBitmap = lostPacketBitmap;
    return nack;
}

QEL_RTCP_DEFINE_PLAIN_BODY_(QelRtcpRtpfbNack)

namespace
{

// Two 16-bit fields make 4 octets. With 12 for the packet header, sender and media source, that
// gives the 16 passed to the slot macro below.
void WriteNack(const QelRtcpRtpfbNack* nack, uint8_t** p)
{
    QelWriteUint16(p, nack->sequenceNumber);
    QelWriteUint16(p, nack->lostPacketBitmap);
}

// Must keep the order of WriteNack. A short buffer stops at the first missing field and may leave
// the other one unchanged.
bool ReadNack(QelRtcpRtpfbNack* nack, QelRtcpReader_* reader)
{
    return reader->Read16(&nack->sequenceNumber) && reader->Read16(&nack->lostPacketBitmap);
}

} // namespace

// Exactly one FCI; the compound parser hands each FCI of a longer NACK over
// on its own.
QEL_RTCP_DEFINE_FIXED_BODY_SLOTS_(QelRtcpRtpfbNack, rtpfb.nack, QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_NACK,
                                  16, Check<QEL_RTCP_RTPFB_NACK>, WriteNack, ReadNack)

// ---------------------------------------------------------------- TMMBR

QEL_RTCP_DEFINE_ENTRY_BODY_(QelRtcpRtpfbTmmbr, QelRtcpRtpfbTmmbrEntry, fci, QEL_RTCP_RTPFB,
                            QEL_RTCP_RTPFB_TMMBR, SetFci)

QEL_RTCP_DECLARE_SLOTS_(QelRtcpRtpfbTmmbr)
QEL_RTCP_DEFINE_BODY_SLOTS_(QelRtcpRtpfbTmmbr, rtpfb.tmmbr, Check<QEL_RTCP_RTPFB_TMMBR>)

size_t QelRtcpRtpfbTmmbrGetPacketLength(const QelRtcpSubpacket* sub)
{
    Check<QEL_RTCP_RTPFB_TMMBR>(sub);
    // 12 octets of packet header, sender and media source, then 8 for each entry: two entries give
    // 12 + 16 = 28.
    return 12 + 8 * QelVector_QelRtcpRtpfbTmmbrEntrySize(&sub->rtpfb.tmmbr.fci);
}

namespace
{

// Writes 8 octets, the entry size that both the length function and QelRtcpWriteEntries_ are
// given; a new field would have to change all three.
void WriteTmmbrEntry(const QelRtcpRtpfbTmmbrEntry* entry, uint8_t** p)
{
    QelWriteUint32(p, entry->ssrc);
    QelWriteUint32(p, entry->maxBitrate);
}

bool ReadTmmbrEntry(QelRtcpRtpfbTmmbrEntry* entry, QelRtcpReader_* reader)
{
    return reader->Read32(&entry->ssrc) && reader->Read32(&entry->maxBitrate);
}

} // namespace

bool QelRtcpRtpfbTmmbrWritePacket(const QelRtcpSubpacket* sub, QelString* bytes)
{
    Check<QEL_RTCP_RTPFB_TMMBR>(sub);
    const QelRtcpRtpfbTmmbr* tmmbr = &sub->rtpfb.tmmbr;
    // An empty list is refused before anything is written, although parsing accepts one, so a
    // message read without entries cannot be written back. The media source goes out as 0 whatever
    // the header holds.
    return !QelVector_QelRtcpRtpfbTmmbrEntryEmpty(&tmmbr->fci) &&
           QelRtcpWriteEntries_(bytes, QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_TMMBR, tmmbr->header.sender,
                                0, &tmmbr->fci, 8, WriteTmmbrEntry);
}

// Any number of entries, none included.
bool QelRtcpRtpfbTmmbrAssignFromBuffer(QelRtcpSubpacket* sub, const QelString* bytes, size_t begin,
                                       size_t end, int pt, int count)
{
    Check<QEL_RTCP_RTPFB_TMMBR>(sub);
    QelRtcpReader_ reader(bytes, begin, end);
    QelRtcpRtpfbTmmbr* tmmbr = &sub->rtpfb.tmmbr;
    // The count argument is the packet's FMT here, not a number of entries. A failure leaves the
    // old entries untouched.
    if (!QelRtcpReadFeedbackHeader_(&tmmbr->header, &reader, pt, count))
        return false;
    // Only worth a warning: parsing goes on and the value stays readable in the header, though
    // writing the message again replaces it with 0.
    if (tmmbr->header.mediaSource != 0)
        QEL_LOG_WARNING(g_qelRtcpLog, "Non-zero SSRC of media source in RTCP TMMBR message");
    // No entry count is carried on the wire, so the end of the body decides how many entries there
    // are.
    return QelRtcpReadEntries_(&reader, end, &tmmbr->fci, QelVector_QelRtcpRtpfbTmmbrEntryClear,
                               QelVector_QelRtcpRtpfbTmmbrEntryPushBack, ReadTmmbrEntry);
}

// ---------------------------------------------------------------- TMMBN

QelRtcpRtpfbTmmbn* QelRtcpRtpfbTmmbnConstructDefault(QelRtcpRtpfbTmmbn* tmmbn)
{
    return QelRtcpRtpfbTmmbnConstructFull(tmmbn, 0, 0, 0);
}

QelRtcpRtpfbTmmbn* QelRtcpRtpfbTmmbnConstructFull(QelRtcpRtpfbTmmbn* tmmbn, uint32_t sender,
                                                  uint32_t mediaSource, uint32_t maxBitrate)
{
    // Unlike a TMMBR, this body holds a single bitrate in place of a list, so its length is fixed
    // and the given media source is kept.
    tmmbn->header = MakeHeader(QEL_RTCP_RTPFB_TMMBN, sender, mediaSource);
    tmmbn->maxBitrate = maxBitrate;
    return tmmbn;
}

QEL_RTCP_DEFINE_PLAIN_BODY_(QelRtcpRtpfbTmmbn)

namespace
{

// One word after the common 12 octets, hence the 16 in the slot macro.
void WriteTmmbn(const QelRtcpRtpfbTmmbn* tmmbn, uint8_t** p)
{
    QelWriteUint32(p, tmmbn->maxBitrate);
}

bool ReadTmmbn(QelRtcpRtpfbTmmbn* tmmbn, QelRtcpReader_* reader)
{
    return reader->Read32(&tmmbn->maxBitrate);
}

} // namespace

QEL_RTCP_DEFINE_FIXED_BODY_SLOTS_(QelRtcpRtpfbTmmbn, rtpfb.tmmbn, QEL_RTCP_RTPFB,
                                  QEL_RTCP_RTPFB_TMMBN, 16, Check<QEL_RTCP_RTPFB_TMMBN>, WriteTmmbn,
                                  ReadTmmbn)

// ---------------------------------------------------------------- ABAFB

QelRtcpRtpfbAbafb* QelRtcpRtpfbAbafbConstructDefault(QelRtcpRtpfbAbafb* abafb)
{
    return QelRtcpRtpfbAbafbConstructFull(abafb, 0, 0, 0, 0, 0, 0);
}

QelRtcpRtpfbAbafb* QelRtcpRtpfbAbafbConstructFull(QelRtcpRtpfbAbafb* abafb, uint32_t sender,
                                                  uint32_t timestamp, uint32_t delay,
                                                  uint32_t dataRate, uint32_t lossRate,
                                                  uint32_t abaDataRate)
{
    *abafb = QelRtcpRtpfbAbafb();
    // The struct was reset as a whole just before, which covers members not assigned here, such as
    // delayIsCalculated. The media source is always 0, as the caller has no parameter for it.
    abafb->header = MakeHeader(QEL_RTCP_RTPFB_ABAFB, sender, 0);
    abafb->timestamp = timestamp;
    abafb->delay = delay;
    abafb->dataRate = dataRate;
    abafb->lossRate = lossRate;
    abafb->abaDataRate = abaDataRate;
    return abafb;
}

QelRtcpRtpfbAbafb* QelRtcpRtpfbAbafbConstructWithCalculatedDelay(
    QelRtcpRtpfbAbafb* abafb, uint32_t sender, uint32_t timestamp, QelTime timestampTime,
    uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate)
{
    // The 0 only fills the delay until the next call supplies timestampTime. That call must come
    // second, because ConstructFull resets the whole struct and would wipe the time again.
    QelRtcpRtpfbAbafbConstructFull(abafb, sender, timestamp, 0, dataRate, lossRate, abaDataRate);
    QelRtcpRtpfbAbafbSetTimestampTime(abafb, timestampTime);
    return abafb;
}

QEL_RTCP_DEFINE_PLAIN_BODY_(QelRtcpRtpfbAbafb)
QEL_RTCP_DEFINE_ABAFB_DELAY_(QelRtcpRtpfbAbafb)

namespace
{

// The delay written is the one of the moment of writing.
void WriteAbafb(const QelRtcpRtpfbAbafb* abafb, uint8_t** p)
{
    QelWriteUint32(p, abafb->timestamp);
    // Goes through the getter and not the delay member, since a calculated delay depends on the
    // current time. Writing one message twice can thus give different octets.
    QelWriteUint32(p, QelRtcpRtpfbAbafbGetDelay(abafb));
    QelWriteUint32(p, abafb->dataRate);
    QelWriteUint32(p, abafb->lossRate);
    QelWriteUint32(p, abafb->abaDataRate);
}

// A read message holds the delay it carried.
bool ReadAbafb(QelRtcpRtpfbAbafb* abafb, QelRtcpReader_* reader)
{
    // Cleared before the reads because the struct may have held a calculated delay earlier; a flag
    // left set would contradict the delay taken from the packet.
    abafb->delayIsCalculated = false;
    return reader->Read32(&abafb->timestamp) && reader->Read32(&abafb->delay) &&
           reader->Read32(&abafb->dataRate) && reader->Read32(&abafb->lossRate) &&
           reader->Read32(&abafb->abaDataRate);
}

} // namespace

// 32 is the common 12 octets plus the five words of WriteAbafb, 20 octets.
QEL_RTCP_DEFINE_FIXED_BODY_SLOTS_(QelRtcpRtpfbAbafb, rtpfb.abafb, QEL_RTCP_RTPFB,
                                  QEL_RTCP_RTPFB_ABAFB, 32, Check<QEL_RTCP_RTPFB_ABAFB>, WriteAbafb,
                                  ReadAbafb)

// ---------------------------------------------------------------- unknown FMT

namespace
{

// Initialized by position: the predicate, then three pairs of logger and message. The pairs must
// keep their order, or a failed check would log the text of another one. The range 0 - 31 is that
// of the five-bit header field that carries the FMT.
const QelRtcpUnknownFeedbackChecks_ kUnknownChecks = {
    QelRtcpRtpfbFeedbackMessageIsUnknown,
    &g_qelRtcpLog,
    "Length of unknown subpacket data is not a multiple of 4",
    &g_qelRtcpLog,
    "Unknown Transport Layer Feedback type is not in the range 0 - 31",
    &g_qelRtcpLog,
    "Length of unknown Transport Layer Feedback data is not a multiple of 4",
};

} // namespace

// The body keeps the FMT it was given, so Check has to work by equivalence here and not by equal
// numbers.
QEL_RTCP_DEFINE_UNKNOWN_FEEDBACK_(QelRtcpRtpfbUnknown, QelRtcpRtpfbType, rtpfb.unknown,
                                  QEL_RTCP_RTPFB, Check<QEL_RTCP_RTPFB_unknown>, kUnknownChecks)

// ---------------------------------------------------------------- tables

namespace
{

// Indexed by FMT - 1; the rows of FMT 1, 2, 3 and 30 are filled.
const QelRtcpSubpacketFunctions_ rtpfb_table[30] = {
    QEL_RTCP_ROW_(QelRtcpRtpfbNack, QEL_RTCP_RTPFB_NACK),
    QEL_RTCP_ROW_(QelRtcpRtpfbTmmbr, QEL_RTCP_RTPFB_TMMBR),
    QEL_RTCP_ROW_(QelRtcpRtpfbTmmbn, QEL_RTCP_RTPFB_TMMBN),
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    QEL_RTCP_ROW_(QelRtcpRtpfbAbafb, QEL_RTCP_RTPFB_ABAFB),
};

// Kept outside the table because it serves many FMTs, including 0 and 31, which have no slot
// there.
const QelRtcpSubpacketFunctions_ unknown_rtpfb_funcs =
    QEL_RTCP_ROW_(QelRtcpRtpfbUnknown, QEL_RTCP_RTPFB_unknown);

} // namespace

const QelRtcpSubpacketFunctions_* QelRtcpGetRtpfbFunctionsByType_(int fmt)
{
    // The arguments 30 and 1 are the table's size and its first FMT: FMT 1 is index 0 and FMT 30
    // index 29. They must change along with the table.
    return QelRtcpLookupRow_(rtpfb_table, 30, 1, fmt, &unknown_rtpfb_funcs);
}

// ---------------------------------------------------------------- RTPFB level

namespace
{

int FmtOf(const QelRtcpSubpacket* sub)
{
    return sub->rtpfb.header.feedbackMessageType;
}

// A zeroed NACK serves as the empty state: it needs no allocator, and its header holds a valid
// FMT, so FmtOf and the row lookup keep working on it.
void MakeEmpty(QelRtcpSubpacket* sub)
{
    QelRtcpRtpfbNackConstructDefault(&sub->rtpfb.nack);
}

// Also initialized by position. Equivalence is passed along with the FMT getter because two
// different unknown FMTs use the same body, which a plain comparison of numbers would miss.
const QelRtcpDispatchLevel_ kLevel = {FmtOf, QelRtcpGetRtpfbFunctionsByType_,
                                      QelRtcpRtpfbTypesAreEquivalent_, MakeEmpty};

} // namespace

// The header's count field is the FMT.
QEL_RTCP_DEFINE_DISPATCH_LEVEL_(QelRtcpRtpfb, kLevel, count)

#define QEL_RTCP_RTPFB_VIEW_(Name, T, m, V)                                                        \
    T* QelRtcpRtpfbGet##Name(QelRtcpRtpfb* rtpfb)                                                  \
    {                                                                                              \
        Check<V>(QelRtcpAsSubpacket_(rtpfb));                                                      \
        return &rtpfb->m;                                                                          \
    }

QEL_RTCP_RTPFB_VIEW_(Nack, QelRtcpRtpfbNack, nack, QEL_RTCP_RTPFB_NACK)
QEL_RTCP_RTPFB_VIEW_(Tmmbr, QelRtcpRtpfbTmmbr, tmmbr, QEL_RTCP_RTPFB_TMMBR)
QEL_RTCP_RTPFB_VIEW_(Tmmbn, QelRtcpRtpfbTmmbn, tmmbn, QEL_RTCP_RTPFB_TMMBN)
QEL_RTCP_RTPFB_VIEW_(Abafb, QelRtcpRtpfbAbafb, abafb, QEL_RTCP_RTPFB_ABAFB)
QEL_RTCP_RTPFB_VIEW_(Unknown, QelRtcpRtpfbUnknown, unknown, QEL_RTCP_RTPFB_unknown)
