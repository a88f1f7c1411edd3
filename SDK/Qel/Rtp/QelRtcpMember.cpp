/*
 * Keeps the RTP and RTCP state of single sources: local members that send and remote members that
 * are received. Sent packets update a local member's counters and its anchor of monotonic, NTP and
 * RTP time, from which sender reports are extrapolated and round trips computed. Received packets
 * update a remote member's sequence, jitter and NACK state, from which report blocks are filled.
 * Filling a sender report or a report block consumes state: it clears the activity flag, so the
 * next one needs new traffic first. An infinite time stands for "not known yet" throughout.
 */
#include "QelRtcpMember.h"

#include <cstring>
#include <utility>

#include "QelRtpLogInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_UNORDERED_DEFINE(QelRtpSourceId, QelRtcpLocalMember)
QEL_UNORDERED_DEFINE(QelRtpSourceId, QelRtcpRemoteMember)

namespace
{

// QelTime values are treated as nanoseconds throughout.
constexpr int64_t kNsPerSecond = 1000000000;
// Forward jumps shorter than this count as ordinary loss and move the highest sequence number.
constexpr uint16_t kMaxDropout = 3000;
// Packets 1 to 99 behind the highest number count as late and do not move it.
constexpr uint16_t kMaxMisorder = 100;
// Lies above the 16-bit range, so no sequence number can compare equal to it.
constexpr uint32_t kNoBadSeq = 65537;
// Round trips beyond this (about 18 years) cannot come from real reports;
// they also keep the eightfold estimate far from overflow.
constexpr int64_t kMaxRoundTrip = int64_t(1) << 59;

QelTime Now()
{
    return QelTimeGetCurrentMonotonicTime();
}

// Types are compared by their low 8 bits, the same mask SetSdesItem applies when storing, so 257
// finds type 1. The result points into the vector and must not be kept across an insertion or
// removal.
QelRtcpSdesItem* FindItem(const QelRtcpLocalMember* member, int type)
{
    for (QelRtcpSdesItem* item = member->sdesItems.begin; item != member->sdesItems.end; ++item)
    {
        if (item->type == (type & 0xFF))
            return item;
    }
    return nullptr;
}

// Moves the pending profile-specific extension into a report; false when
// its length is not a multiple of 4.
bool MoveExtension(QelRtcpLocalMember* member, QelString* reportExt)
{
    if (member->profileSpecificExt.length % 4 != 0 ||
        !QelStringAssign(reportExt, &member->profileSpecificExt))
        return false;
    // Emptied after the copy has succeeded, so a failed report leaves the extension pending and a
    // successful one carries it once.
    QelStringResize(&member->profileSpecificExt, 0, nullptr);
    return true;
}

void LogSr(const QelRtcpLocalMember* member, const QelRtcpSr* sr, QelTime elapsed,
           uint64_t ntpDelta, uint32_t rtpDelta)
{
    // Skips the calendar formatting below when nobody listens at debug level.
    if (!QelLogHasListener_(QEL_LOG_LEVEL_DEBUG, g_qelRtcpLog))
        return;
    char now[64], recent[64];
    QelTime nowWall, recentWall;
    QelTimeConstructFromNtp(&nowWall, sr->ntpTimestamp);
    QelTimeConstructFromNtp(&recentWall, member->recentNtp);
    QelGregorianTime g;
    QelGregorianTimeGetAsString(QelGregorianTimeConstruct(&g, nowWall), now, sizeof(now));
    QelGregorianTimeGetAsString(QelGregorianTimeConstruct(&g, recentWall), recent, sizeof(recent));
    QEL_LOG_DEBUG(
        g_qelRtcpLog,
        "Sending SR for source %lu, NTP=%llu [%lld / \"%s\"], RTP=%lu, recent NTP=%llu "
        "[%lld / \"%s\"], recent RTP=%lu, elapsed = %lld.%09ld, ntpDelta=%llu / "
        "%lx:%08lx, rtpDelta=%lu, sampleRate=%lu",
        static_cast<unsigned long>(member->ssrc), static_cast<unsigned long long>(sr->ntpTimestamp),
        static_cast<long long>(nowWall), now, static_cast<unsigned long>(sr->rtpTimestamp),
        static_cast<unsigned long long>(member->recentNtp), static_cast<long long>(recentWall),
        recent, static_cast<unsigned long>(member->recentRtp),
        static_cast<long long>(elapsed / kNsPerSecond), static_cast<long>(elapsed % kNsPerSecond),
        static_cast<unsigned long long>(ntpDelta), static_cast<unsigned long>(ntpDelta >> 32),
        static_cast<unsigned long>(ntpDelta & 0xFFFFFFFF), static_cast<unsigned long>(rtpDelta),
        static_cast<unsigned long>(member->sampleRate));
}

} // namespace

// Converts nanoseconds to NTP's 32.32 fixed-point seconds, rounding down: 500,000,000 ns gives
// 2^31, half a second. The product is formed in 128 bits because it can exceed 64. The interval is
// read as unsigned and so must not be negative.
uint64_t QelRtcpNtpIntervalFromTime(QelTime interval)
{
    // interval * 2^32 / 10^9 = interval * 2^23 / 1953125.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(static_cast<uint64_t>(interval)) *
                                 8388608u / 1953125u);
}

// The inverse conversion, signed because a computed round trip may come out below zero: 2^31 gives
// 500,000,000 ns. The shift rounds towards minus infinity.
int64_t QelRtcpTimeFromNtpInterval(int64_t ntpInterval)
{
    return static_cast<int64_t>(static_cast<__int128>(ntpInterval) * 1953125 >> 23);
}

// Turns a duration into ticks of a clock: 20 ms at 48000 Hz is 20,000,000 * 48000 / 10^9 = 960.
// The 128-bit product cannot overflow, and callers keep the low 32 bits, which matches the
// wrapping of RTP timestamps.
int64_t QelRtcpScaleTime(QelTime elapsed, uint64_t rate)
{
    const __int128 scaled = static_cast<__int128>(elapsed) * static_cast<__int128>(rate) /
                            static_cast<__int128>(kNsPerSecond);
    return static_cast<int64_t>(static_cast<uint64_t>(scaled));
}

// ---------------------------------------------------------------- local member

QelRtcpLocalMember* QelRtcpLocalMemberConstruct(QelRtcpLocalMember* member, QelRtpSourceId ssrc,
                                                uint32_t sampleRate, QelAllocator* allocator)
{
    member->ssrc = ssrc;
    member->sampleRate = sampleRate;
    member->packetCount = 0;
    member->octetCount = 0;
    member->recentNtp = 0;
    member->recentRtp = 0;
    // Marks that no anchor exists yet; PopulateSr and CalculateRoundTripTime test this field
    // before using recentNtp.
    member->recentTime = QEL_TIME_INFINITE;
    QelVector_QelRtcpSdesItemConstructDefault(&member->sdesItems, allocator);
    QelStringConstructDefault(&member->byeReason, allocator);
    QelStringConstructDefault(&member->profileSpecificExt, allocator);
    member->isSender = false;
    member->bye = false;
    return member;
}

QelRtcpLocalMember* QelRtcpLocalMemberConstructCopy(QelRtcpLocalMember* dst,
                                                    const QelRtcpLocalMember* src)
{
    // Building an empty member first gives the assignment a valid destination, and gives the
    // failure path something it can destruct.
    QelRtcpLocalMemberConstruct(dst, src->ssrc, src->sampleRate, src->sdesItems.allocator);
    if (!QelRtcpLocalMemberAssign(dst, src))
    {
        QelRtcpLocalMemberDestruct(dst);
        return nullptr;
    }
    return dst;
}

QelRtcpLocalMember* QelRtcpLocalMemberAssign(QelRtcpLocalMember* dst, const QelRtcpLocalMember* src)
{
    if (dst == src)
        return dst;
    // The copies that can fail come before the plain fields, so on null the counters and the time
    // anchor are still the old ones. Some of the three containers may already hold the new
    // content.
    if (!QelVector_QelRtcpSdesItemAssign(&dst->sdesItems, &src->sdesItems) ||
        !QelStringAssign(&dst->byeReason, &src->byeReason) ||
        !QelStringAssign(&dst->profileSpecificExt, &src->profileSpecificExt))
        return nullptr;
    dst->ssrc = src->ssrc;
    dst->sampleRate = src->sampleRate;
    dst->packetCount = src->packetCount;
    dst->octetCount = src->octetCount;
    dst->recentNtp = src->recentNtp;
    dst->recentRtp = src->recentRtp;
    dst->recentTime = src->recentTime;
    dst->isSender = src->isSender;
    dst->bye = src->bye;
    return dst;
}

void QelRtcpLocalMemberDestruct(QelRtcpLocalMember* member)
{
    QelVector_QelRtcpSdesItemDestruct(&member->sdesItems);
    QelStringDestruct(&member->byeReason);
    QelStringDestruct(&member->profileSpecificExt);
}

// The records hold no pointer to themselves: exchanging them exchanges the
// members.
bool QelRtcpLocalMemberSwap(QelRtcpLocalMember* a, QelRtcpLocalMember* b)
{
    std::swap(*a, *b);
    return true;
}

bool QelRtcpLocalMemberEqual(const QelRtcpLocalMember*, const QelRtcpLocalMember*)
{
    // The function has no return statement, so it relies on the assertion not coming back.
    QelDoAssert_("RTCP local members have no equality", __func__, __FILE__, __LINE__);
}

bool QelRtcpLocalMemberLess(const QelRtcpLocalMember*, const QelRtcpLocalMember*)
{
    QelDoAssert_("RTCP local members have no order", __func__, __FILE__, __LINE__);
}

bool QelRtcpLocalMemberSetSampleRate(QelRtcpLocalMember* member, uint32_t rate)
{
    // Zero would stop RTP time from advancing in extrapolated reports, so the old rate is kept.
    if (rate == 0)
        return false;
    member->sampleRate = rate;
    return true;
}

// The text belongs to the member, so it has to be used or copied before the item is changed or
// removed. Null means there is no such item.
const char* QelRtcpLocalMemberGetSdesItem(const QelRtcpLocalMember* member, int type)
{
    const QelRtcpSdesItem* item = FindItem(member, type);
    return item ? QelStringGetCStr(&item->text) : nullptr;
}

// Null or empty text removes the item, other text replaces or adds it. The changed flag tells
// whether the stored items really differ afterwards: removing an absent item or setting the same
// text succeeds with false.
bool QelRtcpLocalMemberSetSdesItem(QelRtcpLocalMember* member, int type, const char* text,
                                   bool* changed)
{
    // Gives the code below a place to write when the caller does not want the flag.
    bool dummy;
    if (changed == nullptr)
        changed = &dummy;
    *changed = false;
    QelRtcpSdesItem* item = FindItem(member, type);
    if (text == nullptr || *text == '\0')
    {
        if (item == nullptr)
            return true;
        QelVector_QelRtcpSdesItemErase(&member->sdesItems, item);
        *changed = true;
        return true;
    }
    if (item != nullptr)
    {
        if (strcmp(QelStringGetCStr(&item->text), text) == 0)
            return true;
        if (!QelRtcpSdesItemSetText(item, text))
            return false;
        *changed = true;
        return true;
    }
    // The vector receives its own copy of this temporary, which is why it is destructed whether or
    // not the insertion worked.
    QelRtcpSdesItem added;
    QelRtcpSdesItemConstructDefault(&added, member->sdesItems.allocator);
    QelRtcpSdesItemSetType(&added, type & 0xFF);
    const bool ok = QelRtcpSdesItemSetText(&added, text) &&
                    QelVector_QelRtcpSdesItemPushBack(&member->sdesItems, &added);
    QelRtcpSdesItemDestruct(&added);
    *changed = ok;
    return ok;
}

bool QelRtcpLocalMemberHasSdes(const QelRtcpLocalMember* member)
{
    return member->sdesItems.begin != member->sdesItems.end;
}

bool QelRtcpLocalMemberHasCname(const QelRtcpLocalMember* member)
{
    return FindItem(member, QEL_RTCP_SDES_CNAME) != nullptr;
}

bool QelRtcpLocalMemberSetProfileSpecificExt(QelRtcpLocalMember* member, const QelString* ext,
                                             bool append)
{
    // Goes by length and not by terminator, so the extension may contain zero bytes.
    return QelRtcpLocalMemberSetProfileSpecificExtCStrLen(member, ext->data, ext->length, append);
}

bool QelRtcpLocalMemberSetProfileSpecificExtCStrLen(QelRtcpLocalMember* member, const char* bytes,
                                                    size_t length, bool append)
{
    // The extension fills whole 32-bit words of a report. As each piece is a multiple of 4, the
    // appended total is one too, which MoveExtension checks again.
    if (length % 4 != 0)
        return false;
    if (append)
        return QelStringAppendCStrLen(&member->profileSpecificExt, bytes, length) != nullptr;
    return QelStringAssignCStrLen(&member->profileSpecificExt, bytes, length) != nullptr;
}

bool QelRtcpLocalMemberGetByeState(const QelRtcpLocalMember* member, const QelString** reason)
{
    // The reason is handed out as a pointer to the member's own string. While no BYE is set, the
    // caller's pointer is left untouched.
    if (member->bye && reason != nullptr)
        *reason = &member->byeReason;
    return member->bye;
}

bool QelRtcpLocalMemberSetByeState(QelRtcpLocalMember* member, const char* reason)
{
    if (reason == nullptr)
        QelStringResize(&member->byeReason, 0, nullptr);
    else if (!QelStringAssignCStr(&member->byeReason, reason))
        return false;
    // Set after the reason is stored, so a failed copy does not turn the member into a leaving
    // one.
    member->bye = true;
    return true;
}

// These three fields form one anchor and have to change together: PopulateSr adds the time elapsed
// since recentTime to both timestamps, so a mixed set would give a report whose NTP and RTP times
// disagree.
void QelRtcpLocalMemberAssociateTimestamp(QelRtcpLocalMember* member, uint32_t rtpTimestamp,
                                          uint64_t ntp)
{
    member->recentTime = Now();
    member->recentNtp = ntp;
    member->recentRtp = rtpTimestamp;
}

void QelRtcpLocalMemberUpdateFromRtp(QelRtcpLocalMember* member, const QelRtpHeader* header,
                                     const QelDataBuffer*, size_t payloadSize, QelTime captureTime)
{
    // The packet is still counted; with rate 0 the RTP time of a report just stays at the anchor.
    if (member->sampleRate == 0)
        QEL_LOG_ERROR(g_qelRtpLog, "Sending RTP for a packet with sample rate 0");
    if (captureTime == QEL_TIME_INFINITE)
    {
        // Without a capture time the timestamp is remembered only while no anchor exists.
        // Replacing the RTP half of an existing anchor would separate it from its NTP half.
        if (member->recentTime == QEL_TIME_INFINITE)
            member->recentRtp = header->timestamp;
    }
    else
    {
        QelRtcpLocalMemberAssociateTimestamp(member, header->timestamp, QelTimeGetNtp(captureTime));
    }
    // The counters cover the member's whole life and are not reset by a report.
    ++member->packetCount;
    member->octetCount += static_cast<uint32_t>(payloadSize);
    // Allows the next PopulateSr call, which clears it again.
    member->isSender = true;
}

// Returns false when no RTP was sent since the last successful sender report; PopulateRr has no
// such condition. A false result can also come from the extension at the end, when sr is already
// partly filled.
bool QelRtcpLocalMemberPopulateSr(QelRtcpLocalMember* member, QelRtcpSr* sr)
{
    if (!member->isSender)
        return false;
    sr->source = member->ssrc;
    sr->senderPacketCount = member->packetCount;
    sr->senderOctetCount = member->octetCount;
    if (member->recentTime == QEL_TIME_INFINITE)
    {
        // An NTP time of zero says that no wall-clock time is known; the latest RTP timestamp seen
        // is reported beside it.
        sr->ntpTimestamp = 0;
        sr->rtpTimestamp = member->recentRtp;
        QEL_LOG_DEBUG(g_qelRtcpLog,
                      "Sending SR for source %lu: never associated timestamps.  NTP=%llu, RTP=%lu.",
                      static_cast<unsigned long>(member->ssrc), 0ull,
                      static_cast<unsigned long>(sr->rtpTimestamp));
    }
    else
    {
        // The times are extrapolated from the association at the clock rate,
        // without overflow however long ago it was made.
        const QelTime elapsed = Now() - member->recentTime;
        // Two seconds after the anchor at 48000 Hz, the NTP time has grown by 2 * 2^32 and the RTP
        // timestamp by 96000.
        const uint64_t ntpDelta = QelRtcpNtpIntervalFromTime(elapsed);
        const uint32_t rtpDelta =
            static_cast<uint32_t>(QelRtcpScaleTime(elapsed, member->sampleRate));
        sr->ntpTimestamp = member->recentNtp + ntpDelta;
        // Unsigned addition wraps modulo 2^32, as RTP timestamps do.
        sr->rtpTimestamp = member->recentRtp + rtpDelta;
        LogSr(member, sr, elapsed, ntpDelta, rtpDelta);
    }
    if (!MoveExtension(member, &sr->profileSpecificExt))
        return false;
    // Cleared last, so a report that failed above can be tried again without new traffic.
    member->isSender = false;
    return true;
}

bool QelRtcpLocalMemberPopulateRr(QelRtcpLocalMember* member, QelRtcpRr* rr)
{
    rr->source = member->ssrc;
    return MoveExtension(member, &rr->profileSpecificExt);
}

bool QelRtcpLocalMemberPopulateSdesChunk(const QelRtcpLocalMember* member, QelRtcpSdesChunk* chunk)
{
    // False stands for both "nothing to describe" and a failed copy.
    if (!QelRtcpLocalMemberHasSdes(member))
        return false;
    chunk->source = member->ssrc;
    return QelVector_QelRtcpSdesItemAssign(&chunk->items, &member->sdesItems) != nullptr;
}

bool QelRtcpLocalMemberPopulateMinimalSdesChunk(const QelRtcpLocalMember* member,
                                                QelRtcpSdesChunk* chunk)
{
    const QelRtcpSdesItem* cname = FindItem(member, QEL_RTCP_SDES_CNAME);
    if (cname == nullptr)
        return false;
    chunk->source = member->ssrc;
    // The chunk may still hold items from earlier use; a minimal chunk must carry the CNAME alone.
    QelVector_QelRtcpSdesItemClear(&chunk->items);
    return QelVector_QelRtcpSdesItemPushBack(&chunk->items, cname);
}

// Computes now - lsr - dlsr, where lsr holds the middle 32 bits of the NTP time of a sender report
// and dlsr the peer's holding time in 1/65536 s. The result is infinite when an input is zero,
// when no anchor exists or when the value is out of bounds, and it may be slightly negative.
QelTime QelRtcpLocalMemberCalculateRoundTripTime(const QelRtcpLocalMember* member, uint32_t lsr,
                                                 uint32_t dlsr)
{
    if (lsr == 0 || dlsr == 0 || member->recentTime == QEL_TIME_INFINITE)
        return QEL_TIME_INFINITE;
    // The full NTP time of the referenced SR: the 2^48 neighbour nearest to
    // the most recent association.
    uint64_t full = uint64_t(lsr) << 16 | (member->recentNtp & 0xFFFF000000000000ull);
    const uint32_t a = static_cast<uint32_t>(full >> 32);
    const uint32_t b = static_cast<uint32_t>(member->recentNtp >> 32);
    // The upper 16 bits were borrowed from recentNtp and are wrong when the seconds have crossed a
    // multiple of 65536 in between. With recent seconds 0x20001 and lsr seconds 0xFFFF, full
    // starts at 0x2FFFF, which is 65534 ahead; subtracting 2^48 gives 0x1FFFF, two seconds before
    // the anchor.
    if (static_cast<int32_t>(a - b) >= 0x8000)
        full -= uint64_t(1) << 48;
    else if (static_cast<int32_t>(b - a) > 0x8000)
        full += uint64_t(1) << 48;
    // Uses the same extrapolation as PopulateSr, so this time is comparable with the NTP times
    // that were sent.
    const uint64_t nowNtp =
        member->recentNtp + QelRtcpNtpIntervalFromTime(Now() - member->recentTime);
    // The shift aligns dlsr's 16.16 format with 32.32. If 0.75 s (0xC0000000) have passed and dlsr
    // is 0x8000, or 0.5 s, then 0x40000000 remains, a round trip of 250 ms.
    const uint64_t rttNtp = nowNtp - full - (uint64_t(dlsr) << 16);
    QelTime rtt = QelRtcpTimeFromNtpInterval(static_cast<int64_t>(rttNtp));
    // Infinite is the value UpdateRoundTripTime ignores, so an impossible result cannot disturb
    // the estimate.
    if (rtt >= kMaxRoundTrip || rtt <= -kMaxRoundTrip)
        rtt = QEL_TIME_INFINITE;
    QEL_LOG_DEBUG(
        g_qelRtcpLog,
        "Calculated RTT for stream from member %p: lsr = %lx, dlsr = %lx, "
        "lastSrFull=%lx:%08lx, recentNtp=%lx:%08lx, nowNtp=%lx:%08lx, "
        "rttNtp=%lx:%08lx, rtt=%lld.%09ld",
        static_cast<const void*>(member), static_cast<unsigned long>(lsr),
        static_cast<unsigned long>(dlsr), static_cast<unsigned long>(full >> 32),
        static_cast<unsigned long>(full & 0xFFFFFFFF),
        static_cast<unsigned long>(member->recentNtp >> 32),
        static_cast<unsigned long>(member->recentNtp & 0xFFFFFFFF),
        static_cast<unsigned long>(nowNtp >> 32), static_cast<unsigned long>(nowNtp & 0xFFFFFFFF),
        static_cast<unsigned long>(rttNtp >> 32), static_cast<unsigned long>(rttNtp & 0xFFFFFFFF),
        static_cast<long long>(rtt / kNsPerSecond), static_cast<long>(rtt % kNsPerSecond));
    return rtt;
}

// ---------------------------------------------------------------- remote member

QelRtcpRemoteMember* QelRtcpRemoteMemberConstruct(QelRtcpRemoteMember* member, QelRtpSourceId ssrc,
                                                  uint32_t sampleRate, QelAllocator* allocator)
{
    member->ssrc = ssrc;
    member->sampleRate = sampleRate;
    member->lastSrNtp = 0;
    member->lastSrArrival = QEL_TIME_INFINITE;
    // Origin of the member's arrival clock, against which jitter is measured.
    member->createdTime = Now();
    member->rttEstimate = QEL_TIME_INFINITE;
    member->cycles = 0;
    member->base_seq = 0;
    member->bad_seq = kNoBadSeq;
    member->received = 0;
    member->expected_prior = 0;
    member->received_prior = 0;
    member->transit = 0;
    member->jitter = 0;
    member->max_seq = 0;
    QelStringConstructDefault(&member->cname, allocator);
    // Only a placeholder: the tracker is not constructed until NackPackets sets nackEnabled, and
    // it must not be used or destructed before that.
    member->nackTracker = QelNackTracker();
    member->nackTracker.state.allocator = allocator;
    member->nackEnabled = false;
    member->activeSinceReport = false;
    member->sendingFir = false;
    // StartFir increments before it returns, so the first request carries sequence number 0.
    member->firSequence = 255;
    member->lossFraction = 0;
    return member;
}

QelRtcpRemoteMember* QelRtcpRemoteMemberConstructCopy(QelRtcpRemoteMember* dst,
                                                      const QelRtcpRemoteMember* src)
{
    QelRtcpRemoteMemberConstruct(dst, src->ssrc, src->sampleRate, src->cname.allocator);
    if (!QelRtcpRemoteMemberAssign(dst, src))
    {
        QelRtcpRemoteMemberDestruct(dst);
        return nullptr;
    }
    return dst;
}

// Copies in two stages: first the string and the tracker, which own memory, then all other fields
// in one struct assignment. The tracker step depends on which sides have NACKs enabled, because a
// disabled member has no constructed tracker to assign to or destroy.
QelRtcpRemoteMember* QelRtcpRemoteMemberAssign(QelRtcpRemoteMember* dst,
                                               const QelRtcpRemoteMember* src)
{
    if (dst == src)
        return dst;
    if (!QelStringAssign(&dst->cname, &src->cname))
        return nullptr;
    if (src->nackEnabled)
    {
        // An enabled destination is assigned to; a disabled one holds no live tracker and needs a
        // copy construction.
        if (dst->nackEnabled ? !QelNackTrackerAssign(&dst->nackTracker, &src->nackTracker)
                             : !QelNackTrackerConstructCopy(&dst->nackTracker, &src->nackTracker))
            return nullptr;
    }
    else if (dst->nackEnabled)
    {
        QelNackTrackerDestruct(&dst->nackTracker);
    }
    // Every plain field; the string and the tracker were handled above.
    const QelString cname = dst->cname;
    // These shallow copies keep dst's own buffers across the struct assignment. Without putting
    // them back, both members would own the source's memory and dst's would be lost.
    const QelNackTracker tracker = dst->nackTracker;
    *dst = *src;
    dst->cname = cname;
    dst->nackTracker = tracker;
    // The tracker stays unconstructed in this case, and its allocator field is put back to the
    // member's own, as the constructor leaves it.
    if (!src->nackEnabled)
        dst->nackTracker.state.allocator = cname.allocator;
    return dst;
}

void QelRtcpRemoteMemberDestruct(QelRtcpRemoteMember* member)
{
    QelStringDestruct(&member->cname);
    // The flag tells whether a tracker was ever constructed here.
    if (member->nackEnabled)
        QelNackTrackerDestruct(&member->nackTracker);
}

bool QelRtcpRemoteMemberSwap(QelRtcpRemoteMember* a, QelRtcpRemoteMember* b)
{
    // The flag travels together with its tracker, so nackEnabled still describes the right one
    // afterwards.
    std::swap(*a, *b);
    return true;
}

bool QelRtcpRemoteMemberEqual(const QelRtcpRemoteMember*, const QelRtcpRemoteMember*)
{
    QelDoAssert_("RTCP remote members have no equality", __func__, __FILE__, __LINE__);
}

bool QelRtcpRemoteMemberLess(const QelRtcpRemoteMember*, const QelRtcpRemoteMember*)
{
    QelDoAssert_("RTCP remote members have no order", __func__, __FILE__, __LINE__);
}

bool QelRtcpRemoteMemberSetSampleRate(QelRtcpRemoteMember* member, uint32_t rate)
{
    if (rate == 0)
        return false;
    member->sampleRate = rate;
    return true;
}

// Stores the CNAME and reports a change only when a different, non-empty name was replaced; the
// first name does not count as one. The previous name is copied to old only if the caller also
// asked for the changed flag.
bool QelRtcpRemoteMemberSetCname(QelRtcpRemoteMember* member, const char* text, bool* changed,
                                 QelString* old)
{
    if (changed != nullptr)
        *changed = false;
    if (member->cname.length == 0)
        return QelStringAssignCStr(&member->cname, text) != nullptr;
    if (strcmp(QelStringGetCStr(&member->cname), text) == 0)
        return true;
    // Has to run before the assignment below, which overwrites the previous name.
    if (changed != nullptr && old != nullptr && !QelStringAssign(old, &member->cname))
        return false;
    if (!QelStringAssignCStr(&member->cname, text))
        return false;
    if (changed != nullptr)
        *changed = true;
    return true;
}

// Starts the sequence statistics over at seq. The prior values are reset as well, because the next
// report's interval would otherwise be taken against counts from the old sequence.
void QelRtcpRemoteMemberInitSeq_(QelRtcpRemoteMember* member, uint16_t seq)
{
    member->base_seq = seq;
    member->max_seq = seq;
    member->bad_seq = kNoBadSeq;
    member->cycles = 0;
    member->received = 0;
    member->expected_prior = 0;
    member->received_prior = 0;
}

bool QelRtcpRemoteMemberUpdateFromRtp(QelRtcpRemoteMember* member, const QelRtpHeader* header,
                                      const QelDataBuffer*)
{
    const uint16_t seq = header->sequenceNumber;
    const bool first = member->received == 0 && !member->activeSinceReport;
    if (first)
        QelRtcpRemoteMemberInitSeq_(member, seq);
    // The distance is taken modulo 2^16, so a wrap looks like a small step forward: from 65534 to
    // 2 it is 4.
    const uint16_t udelta = static_cast<uint16_t>(seq - member->max_seq);
    if (udelta < kMaxDropout)
    {
        // A forward step to a smaller number means the 16-bit counter wrapped. Each wrap adds
        // 65536 to the extended number, so 2 after 65534 becomes 65538.
        if (seq < member->max_seq)
            member->cycles += 65536;
        member->max_seq = seq;
    }
    else if (udelta <= 65536 - kMaxMisorder)
    {
        // A large jump restarts the sequence only when the following number arrives as well. With
        // 100 as the highest, 20000 merely sets bad_seq to 20001, and a packet 20001 then restarts
        // the count there.
        if (seq == member->bad_seq)
            QelRtcpRemoteMemberInitSeq_(member, seq);
        else
            member->bad_seq = (uint32_t(seq) + 1) & 0xFFFF;
    }
    // Duplicates and late packets count too, so the number received can exceed the number
    // expected.
    ++member->received;
    member->activeSinceReport = true;

    // Interarrival jitter on the member's own arrival clock, which starts at
    // its creation; computed without overflow however long it lives. The
    // first packet sets the relative transit time: the timestamps' random
    // origin is no jitter.
    const uint32_t arrival =
        static_cast<uint32_t>(QelRtcpScaleTime(Now() - member->createdTime, member->sampleRate));
    // The two clocks have unrelated origins, so the transit time means nothing by itself; only its
    // change between packets is used.
    const int32_t transit = static_cast<int32_t>(arrival - header->timestamp);
    if (!first)
    {
        const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(transit) -
                                               static_cast<uint32_t>(member->transit));
        // Negated as unsigned, since the most negative 32-bit value has no positive signed
        // counterpart.
        const uint32_t magnitude = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
        // The estimate is stored sixteenfold, so that it moves by 1/16 of each difference without
        // losing fractions. From 0, two differences of 160 give 160 and then 160 + 160 - 10 = 310,
        // reported as 10 and 19.
        member->jitter += magnitude - ((member->jitter + 8) >> 4);
    }
    member->transit = transit;

    if (member->nackEnabled)
        QelNackTrackerPacketReceived(&member->nackTracker, seq);
    return true;
}

// The two values belong together: a report block returns the NTP time and the delay since this
// arrival, from which the sender of the report computes its round trip.
void QelRtcpRemoteMemberUpdateFromSr(QelRtcpRemoteMember* member, const QelRtcpSr* sr)
{
    member->lastSrNtp = sr->ntpTimestamp;
    member->lastSrArrival = Now();
}

// Fills a block for the interval since the previous one and closes that interval, so each call
// changes the member. False means no packet arrived in between, and the block is left untouched.
bool QelRtcpRemoteMemberPopulateReportBlock(QelRtcpRemoteMember* member, QelRtcpReportBlock* block)
{
    if (!member->activeSinceReport)
        return false;
    const uint32_t extendedMax = member->cycles + member->max_seq;
    // Both ends are counted: base 65534 and extended maximum 65538 make 5 expected packets. With 4
    // received, 1 is lost.
    const uint32_t expected = extendedMax - member->base_seq + 1;
    // Signed, because duplicates can make the loss negative.
    const int32_t lost = static_cast<int32_t>(expected - member->received);
    const uint32_t expectedInterval = expected - member->expected_prior;
    member->expected_prior = expected;
    const uint32_t receivedInterval = member->received - member->received_prior;
    member->received_prior = member->received;
    const int32_t lostInterval = static_cast<int32_t>(expectedInterval - receivedInterval);
    uint8_t fraction = 0;
    member->lossFraction = 0;
    if (expectedInterval != 0 && lostInterval > 0)
    {
        // Loss in 1/256: 1 of 5 gives 51. At least one packet was received in the interval, so the
        // quotient stays below 256. The finer value below is the same ratio in 1/2^32.
        fraction = static_cast<uint8_t>((uint64_t(lostInterval) << 8) / expectedInterval);
        const uint64_t fine = (uint64_t(lostInterval) << 32) / expectedInterval;
        member->lossFraction = fine > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(fine);
    }
    block->source = member->ssrc;
    block->lossFraction = fraction;
    QelRtcpReportBlockSetPacketsLost(block, lost);
    block->extendedSequenceNumber = extendedMax;
    block->jitter = member->jitter >> 4;
    if (member->lastSrArrival == QEL_TIME_INFINITE)
    {
        // Zeros tell the peer that no sender report has arrived; CalculateRoundTripTime treats
        // them as unknown.
        block->lastSrTime = 0;
        block->delaySinceLastSr = 0;
    }
    else
    {
        // The middle 32 bits of the NTP time, the form in which the peer gets its own timestamp
        // back as lsr.
        block->lastSrTime = static_cast<uint32_t>(member->lastSrNtp >> 16);
        // Scaling at 65536 ticks per second gives the unit dlsr uses: 1.5 s becomes 98304.
        block->delaySinceLastSr =
            static_cast<uint32_t>(QelRtcpScaleTime(Now() - member->lastSrArrival, 65536));
    }
    member->activeSinceReport = false;
    return true;
}

// Smooths the round trip by 1/8 per sample and stores it eightfold. A first sample of 80 ms stores
// 640; a second of 160 ms gives 640 + 160 - 80 = 720, read back as 90 ms.
void QelRtcpRemoteMemberUpdateRoundTripTime(QelRtcpRemoteMember* member, QelTime rtt)
{
    if (rtt == QEL_TIME_INFINITE)
        return;
    if (member->rttEstimate == QEL_TIME_INFINITE)
        member->rttEstimate = 8 * rtt;
    else
        member->rttEstimate = member->rttEstimate + rtt - member->rttEstimate / 8;
    QEL_LOG_DEBUG(g_qelRtcpLog,
                  "Updating round-trip time for member %p: new = %lld.%09ld, est = %lld.%09ld",
                  static_cast<void*>(member), static_cast<long long>(rtt / kNsPerSecond),
                  static_cast<long>(rtt % kNsPerSecond),
                  static_cast<long long>((member->rttEstimate >> 3) / kNsPerSecond),
                  static_cast<long>((member->rttEstimate >> 3) % kNsPerSecond));
}

QelTime QelRtcpRemoteMemberGetRoundTripTime(const QelRtcpRemoteMember* member)
{
    if (member->rttEstimate == QEL_TIME_INFINITE)
        return QEL_TIME_INFINITE;
    // Samples may be slightly negative, so a negative estimate is reported as zero.
    return member->rttEstimate < 0 ? 0 : member->rttEstimate >> 3;
}

// Each start takes a new number, wrapping from 255 to 0, so that the receiver can tell a new
// request from a repeated one.
uint8_t QelRtcpRemoteMemberStartFir(QelRtcpRemoteMember* member)
{
    member->sendingFir = true;
    return ++member->firSequence;
}

// A window of 0 turns NACKs off and destroys the tracker; any other size creates or resizes it.
// Turning off what is already off succeeds.
bool QelRtcpRemoteMemberNackPackets(QelRtcpRemoteMember* member, size_t windowSize)
{
    if (!member->nackEnabled)
    {
        if (windowSize == 0)
            return true;
        if (!QelNackTrackerConstruct(&member->nackTracker, windowSize, member->cname.allocator))
            return false;
        // Set only once construction has succeeded, because the flag makes other methods use the
        // tracker and the destructor destroy it.
        member->nackEnabled = true;
        return true;
    }
    if (windowSize != 0)
        return QelNackTrackerResize(&member->nackTracker, windowSize);
    QelNackTrackerDestruct(&member->nackTracker);
    member->nackEnabled = false;
    return true;
}

void QelRtcpRemoteMemberResetNacks(QelRtcpRemoteMember* member)
{
    if (member->nackEnabled)
        QelNackTrackerReset(&member->nackTracker);
}

bool QelRtcpRemoteMemberSendNack(QelRtcpRemoteMember* member, uint16_t seq)
{
    // The flag is tested first because a disabled member has no constructed tracker. False
    // therefore covers disabled NACKs as well as the tracker's own answer; the wrappers below
    // follow the same pattern.
    return member->nackEnabled && QelNackTrackerSendNack(&member->nackTracker, seq);
}

bool QelRtcpRemoteMemberIsSendingNack(const QelRtcpRemoteMember* member, uint16_t seq)
{
    return member->nackEnabled && QelNackTrackerIsSendingNack(&member->nackTracker, seq);
}

bool QelRtcpRemoteMemberClearNack(QelRtcpRemoteMember* member, uint16_t seq)
{
    return member->nackEnabled && QelNackTrackerClearNack(&member->nackTracker, seq);
}

bool QelRtcpRemoteMemberClearNacks(QelRtcpRemoteMember* member, uint16_t first, uint16_t last)
{
    return member->nackEnabled && QelNackTrackerClearNacks(&member->nackTracker, first, last);
}

bool QelRtcpRemoteMemberClearNacksBefore(QelRtcpRemoteMember* member, uint16_t seq)
{
    return member->nackEnabled && QelNackTrackerClearNacksBefore(&member->nackTracker, seq);
}

uint64_t QelRtcpRemoteMemberGetNacksTransmitted(const QelRtcpRemoteMember* member)
{
    // The count lives in the tracker, so disabling NACKs discards it.
    return member->nackEnabled ? QelNackTrackerGetNacksTransmitted(&member->nackTracker) : 0;
}

bool QelRtcpRemoteMemberHasActiveNacks(const QelRtcpRemoteMember* member)
{
    return member->nackEnabled && QelNackTrackerHasActiveNacks(&member->nackTracker);
}

bool QelRtcpRemoteMemberAppendNackPackets(QelRtcpRemoteMember* member, uint32_t sender,
                                          QelVector_QelRtcpSubpacket* out)
{
    // The member's own SSRC is passed along to name the source being reported on. With NACKs
    // disabled, out is left as it was.
    return member->nackEnabled &&
           QelNackTrackerAppendNackPackets(&member->nackTracker, sender, member->ssrc, out);
}

uint32_t QelRtcpRemoteMemberGetLossFraction(const QelRtcpRemoteMember* member)
{
    // Without a tracker this is the loss of the last report interval in 1/2^32, so 1 of 4 lost
    // reads 0x40000000. It stays unchanged until the next report block is filled.
    return member->nackEnabled ? QelNackTrackerGetLossFraction(&member->nackTracker)
                               : member->lossFraction;
}
