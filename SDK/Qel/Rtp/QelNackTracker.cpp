/*
 * Tracks a sliding window of 16-bit sequence numbers in a power-of-two ring, one state per number,
 * and turns the wanted ones into NACK items. Arrivals and requests for newer numbers both advance
 * the window through MoveWindow, which empties the slots of the numbers that leave before those
 * slots serve new ones. The counters of wanted and received slots are changed together with the
 * states, so the queries can rely on them without a scan. Writing NACKs leaves the requests
 * pending; arrival, withdrawal or leaving the window ends them.
 */
#include "QelNackTracker.h"

#include "QelRtpLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelNackTrackerState)

namespace
{

constexpr size_t kMaxWindow = 32768;

// The window size for a requested one: a power of two, so that it divides
// 65536 and no two numbers of one window share a slot, at most half the
// number space, so that "older than the window" stays meaningful.
size_t WindowSize(size_t requested)
{
    size_t size = 1;
    // A request for 100 gives 128; 0 gives 1, so the mask in Slot stays valid.
    while (size < requested && size < kMaxWindow)
        size <<= 1;
    return size;
}

// a precedes b in 16-bit serial arithmetic.
bool Precedes(uint16_t a, uint16_t b)
{
    // The wrapped difference is read as signed: from 65535 to 2 it is 3, so 65535 precedes 2.
    // Equal numbers, and numbers exactly 32768 apart, precede each other in neither direction.
    return static_cast<int16_t>(static_cast<uint16_t>(b - a)) > 0;
}

size_t Size(const QelNackTracker* t)
{
    return QelVector_QelNackTrackerStateSize(&t->state);
}

QelNackTrackerState& Slot(const QelNackTracker* t, uint16_t seq)
{
    // The mask works as a modulo because the size is a power of two: with 8 slots, 65535 uses slot
    // 7 and 0 uses slot 0. The slot does not record which number it stands for, so callers must
    // check the window first.
    return t->state.begin[seq & (Size(t) - 1)];
}

uint16_t WindowStart(const QelNackTracker* t)
{
    // With latest 2 and 8 slots the start is 65531, so the window runs from 65531 to 65535 and
    // then from 0 to 2.
    return static_cast<uint16_t>(t->latestSeqSeen + 1 - Size(t));
}

// seq lies in [windowStart, latestSeqSeen].
bool InWindow(const QelNackTracker* t, uint16_t seq)
{
    return t->sawSomething && static_cast<uint16_t>(t->latestSeqSeen - seq) < Size(t);
}

bool BeforeWindow(const QelNackTracker* t, uint16_t seq)
{
    return Precedes(seq, WindowStart(t));
}

bool IsWanted(QelNackTrackerState s)
{
    return s == QEL_NACK_TRACKER_NEEDED || s == QEL_NACK_TRACKER_NACKED;
}

// Empties a slot, keeping the counters in step.
void Forget(QelNackTracker* t, QelNackTrackerState& slot)
{
    if (IsWanted(slot))
        --t->packetsNeeded;
    else if (slot == QEL_NACK_TRACKER_RECEIVED)
        --t->packetsReceived;
    slot = QEL_NACK_TRACKER_NOT_NEEDED;
}

void ClearCounters(QelNackTracker* t)
{
    t->packetsNeeded = 0;
    t->packetsReceived = 0;
    t->nacksTransmitted = 0;
    t->sawSomething = false;
    t->earliestValid = false;
}

// Moves the window to a newer number: the numbers that leave it are
// forgotten; a jump of the window size or more starts afresh.
void MoveWindow(QelNackTracker* t, uint16_t seq)
{
    if (t->sawSomething)
    {
        if (!Precedes(t->latestSeqSeen, seq))
            return;
        const size_t shift = static_cast<uint16_t>(seq - t->latestSeqSeen);
        if (shift >= Size(t))
        {
            // No old number stays in the window here, so the whole ring is emptied. The reset also
            // zeroes nacksTransmitted and clears both flags; sawSomething is set again below,
            // earliestValid is left to the caller.
            QelNackTrackerReset(t);
        }
        else
        {
            // With 8 slots, latest 20 and a new 23, the start is 13 and numbers 13 to 15 are
            // forgotten; 21 to 23 then take over their slots.
            const uint16_t start = WindowStart(t);
            for (size_t i = 0; i < shift; ++i)
                Forget(t, Slot(t, static_cast<uint16_t>(start + i)));
        }
    }
    t->sawSomething = true;
    t->latestSeqSeen = seq;
}

// The one rule of the clearing operations: a wanted number becomes NOT_NEEDED.
void Withdraw(QelNackTracker* t, uint16_t seq)
{
    QelNackTrackerState& slot = Slot(t, seq);
    if (IsWanted(slot))
    {
        slot = QEL_NACK_TRACKER_NOT_NEEDED;
        --t->packetsNeeded;
    }
}

// Withdraws every number of the window for which inRange holds.
template <class InRange> void WithdrawWhere(QelNackTracker* t, InRange inRange)
{
    if (!t->sawSomething || t->packetsNeeded == 0)
        return;
    const uint16_t start = WindowStart(t);
    for (size_t i = 0; i < Size(t); ++i)
    {
        const uint16_t seq = static_cast<uint16_t>(start + i);
        if (inRange(seq))
            Withdraw(t, seq);
    }
}

// Emits one NACK item.
bool Emit(QelRtcpSubpacket* nack, uint16_t pid, uint16_t blp, QelVector_QelRtcpSubpacket* out)
{
    nack->rtpfb.nack.sequenceNumber = pid;
    nack->rtpfb.nack.lostPacketBitmap = blp;
    if (!QelVector_QelRtcpSubpacketPushBack(out, nack))
        return false;
    QEL_LOG_DEBUG(g_qelRtpNackLog,
                  "Inserted NACK feedback packet: sender %lu source %lu seq %d subsequent 0x%04x.",
                  static_cast<unsigned long>(nack->rtpfb.header.sender),
                  static_cast<unsigned long>(nack->rtpfb.header.mediaSource), int(pid),
                  unsigned(blp));
    return true;
}

} // namespace

QelNackTracker* QelNackTrackerConstruct(QelNackTracker* tracker, size_t size,
                                        QelAllocator* allocator)
{
    const QelNackTrackerState none = QEL_NACK_TRACKER_NOT_NEEDED;
    if (!QelVector_QelNackTrackerStateConstructN(&tracker->state, WindowSize(size), &none,
                                                 allocator))
        return nullptr;
    ClearCounters(tracker);
    tracker->earliestSeqReceived = 0;
    tracker->latestSeqSeen = 0;
    return tracker;
}

QelNackTracker* QelNackTrackerConstructCopy(QelNackTracker* dst, const QelNackTracker* src)
{
    if (!QelVector_QelNackTrackerStateConstructCopy(&dst->state, &src->state))
        return nullptr;
    // The struct assignment overwrites dst's own vector with src's pointers, so it is saved before
    // and put back after; otherwise both trackers would own the same ring.
    QelVector_QelNackTrackerState ring = dst->state;
    *dst = *src;
    dst->state = ring;
    return dst;
}

QelNackTracker* QelNackTrackerAssign(QelNackTracker* dst, const QelNackTracker* src)
{
    if (dst == src)
        return dst;
    if (!QelVector_QelNackTrackerStateAssign(&dst->state, &src->state))
        return nullptr;
    QelVector_QelNackTrackerState ring = dst->state;
    *dst = *src;
    dst->state = ring;
    return dst;
}

void QelNackTrackerDestruct(QelNackTracker* tracker)
{
    QelVector_QelNackTrackerStateDestruct(&tracker->state);
}

void QelNackTrackerReset(QelNackTracker* tracker)
{
    for (QelNackTrackerState* s = tracker->state.begin; s != tracker->state.end; ++s)
        *s = QEL_NACK_TRACKER_NOT_NEEDED;
    ClearCounters(tracker);
}

bool QelNackTrackerResize(QelNackTracker* tracker, size_t size)
{
    size = WindowSize(size);
    const size_t old = Size(tracker);
    if (size == old)
        return true;
    QelVector_QelNackTrackerState ring;
    const QelNackTrackerState none = QEL_NACK_TRACKER_NOT_NEEDED;
    if (!QelVector_QelNackTrackerStateConstructN(&ring, size, &none, tracker->state.allocator))
        return false;
    // These are recounted from the states that survive; latestSeqSeen, sawSomething and
    // nacksTransmitted do not depend on the window size and stay.
    tracker->packetsNeeded = 0;
    tracker->packetsReceived = 0;
    tracker->earliestValid = false;
    if (tracker->sawSomething)
    {
        // The newest numbers that fit keep their states, oldest first so
        // that the first received one is the earliest.
        const size_t kept = size < old ? size : old;
        // Shrinking from 8 to 4 with latest 10 copies 7, 8, 9 and 10. Each number is read at its
        // old slot and stored under the new mask; growing to 16 would move 10 from slot 2 to slot
        // 10.
        for (size_t i = kept; i-- > 0;)
        {
            const uint16_t seq = static_cast<uint16_t>(tracker->latestSeqSeen - i);
            const QelNackTrackerState s = Slot(tracker, seq);
            ring.begin[seq & (size - 1)] = s;
            if (IsWanted(s))
                ++tracker->packetsNeeded;
            else if (s == QEL_NACK_TRACKER_RECEIVED)
            {
                if (!tracker->earliestValid)
                    tracker->earliestSeqReceived = seq;
                tracker->earliestValid = true;
                ++tracker->packetsReceived;
            }
        }
    }
    QelVector_QelNackTrackerStateSwap(&tracker->state, &ring);
    QelVector_QelNackTrackerStateDestruct(&ring);
    return true;
}

bool QelNackTrackerPacketReceived(QelNackTracker* tracker, uint16_t seq)
{
    if (tracker->sawSomething && BeforeWindow(tracker, seq))
    {
        QEL_LOG_DEBUG(g_qelRtpNackLog,
                      "Not tracking packet, s=%p, seq=%d: not in range (latest seen=%d)",
                      static_cast<void*>(tracker), int(seq), int(tracker->latestSeqSeen));
        return false;
    }
    if (!tracker->earliestValid || Precedes(seq, tracker->earliestSeqReceived))
        tracker->earliestSeqReceived = seq;
    // A duplicate changes no counter; a number in the window that nobody requested is counted here
    // without moving anything. Wanted slots fall through, as they also have to leave
    // packetsNeeded.
    if (InWindow(tracker, seq))
    {
        QelNackTrackerState& slot = Slot(tracker, seq);
        if (slot == QEL_NACK_TRACKER_RECEIVED)
            return true;
        if (slot == QEL_NACK_TRACKER_NOT_NEEDED)
        {
            slot = QEL_NACK_TRACKER_RECEIVED;
            ++tracker->packetsReceived;
            tracker->earliestValid = true;
            return true;
        }
    }
    // The first packet, a newer one, or one whose retransmission was wanted.
    MoveWindow(tracker, seq);
    // A move can leave the earliest number behind; it then becomes the window start, whether or
    // not that number arrived. With 8 slots, earliest 5 and a new 20, it becomes 13. The first
    // test catches a number more than half the number space back, which serial arithmetic takes
    // for newer than the latest.
    if (Precedes(tracker->latestSeqSeen, tracker->earliestSeqReceived) ||
        BeforeWindow(tracker, tracker->earliestSeqReceived))
        tracker->earliestSeqReceived = WindowStart(tracker);
    QelNackTrackerState& slot = Slot(tracker, seq);
    if (IsWanted(slot))
        --tracker->packetsNeeded;
    slot = QEL_NACK_TRACKER_RECEIVED;
    tracker->earliestValid = true;
    ++tracker->packetsReceived;
    QEL_LOG_DEBUG(g_qelRtpNackLog,
                  "Missing or new packet received, s=%p, seq=%d, earliest=%d, latest=%d, "
                  "received=%lu, needed=%lu",
                  static_cast<void*>(tracker), int(seq), int(tracker->earliestSeqReceived),
                  int(tracker->latestSeqSeen), static_cast<unsigned long>(tracker->packetsReceived),
                  static_cast<unsigned long>(tracker->packetsNeeded));
    return true;
}

bool QelNackTrackerSendNack(QelNackTracker* tracker, uint16_t seq)
{
    if (tracker->sawSomething && !Precedes(tracker->latestSeqSeen, seq))
    {
        if (BeforeWindow(tracker, seq))
        {
            QEL_LOG_DEBUG(g_qelRtpNackLog,
                          "Not sending NACK for packet, s=%p, seq=%d: not in range (latest "
                          "seen=%d)",
                          static_cast<void*>(tracker), int(seq), int(tracker->latestSeqSeen));
            return false;
        }
        const QelNackTrackerState slot = Slot(tracker, seq);
        if (slot == QEL_NACK_TRACKER_RECEIVED)
        {
            QEL_LOG_DEBUG(g_qelRtpNackLog, "Packet was already received, s=%p, seq=%d",
                          static_cast<void*>(tracker), int(seq));
            return true;
        }
        if (IsWanted(slot))
        {
            QEL_LOG_DEBUG(g_qelRtpNackLog, "Packet was already being NACKed, s=%p, seq=%d",
                          static_cast<void*>(tracker), int(seq));
            return true;
        }
    }
    // Requesting a newer number moves the window as an arrival does; the numbers skipped over stay
    // NOT_NEEDED, so a gap is not requested on its own. For a number already in the window the
    // call changes nothing.
    MoveWindow(tracker, seq);
    Slot(tracker, seq) = QEL_NACK_TRACKER_NEEDED;
    ++tracker->packetsNeeded;
    return true;
}

bool QelNackTrackerIsSendingNack(const QelNackTracker* tracker, uint16_t seq)
{
    return InWindow(tracker, seq) && IsWanted(Slot(tracker, seq));
}

bool QelNackTrackerClearNack(QelNackTracker* tracker, uint16_t seq)
{
    if (!tracker->sawSomething)
        return true;
    if (!InWindow(tracker, seq))
    {
        QEL_LOG_DEBUG(g_qelRtpNackLog,
                      "Ignoring clear nack, s=%p, seq=%d: not in range (latest seen=%d)",
                      static_cast<void*>(tracker), int(seq), int(tracker->latestSeqSeen));
        return true;
    }
    Withdraw(tracker, seq);
    return true;
}

bool QelNackTrackerClearNacks(QelNackTracker* tracker, uint16_t first, uint16_t last)
{
    // The wrapped distance from first lets the range cross the wrap: from 65534 to 2 the span is 4
    // and covers 65534, 65535, 0 and 1. Equal ends give span 0 and withdraw nothing.
    const uint16_t span = static_cast<uint16_t>(last - first);
    WithdrawWhere(tracker, [first, span](uint16_t seq)
                  { return static_cast<uint16_t>(seq - first) < span; });
    return true;
}

bool QelNackTrackerClearNacksBefore(QelNackTracker* tracker, uint16_t seq)
{
    WithdrawWhere(tracker, [seq](uint16_t s) { return Precedes(s, seq); });
    return true;
}

bool QelNackTrackerHasActiveNacks(const QelNackTracker* tracker)
{
    return tracker->sawSomething && tracker->packetsNeeded != 0;
}

bool QelNackTrackerAppendNackPackets(QelNackTracker* tracker, uint32_t sender, uint32_t mediaSource,
                                     QelVector_QelRtcpSubpacket* out)
{
    if (!QelNackTrackerHasActiveNacks(tracker))
        return true;
    QelRtcpSubpacket nack;
    QelRtcpRtpfbNackConstructFull(&nack.rtpfb.nack, sender, mediaSource, 0, 0);
    uint64_t remaining = tracker->packetsNeeded;
    bool open = false;
    uint16_t pid = 0, blp = 0;
    const uint16_t start = WindowStart(tracker);
    for (size_t i = 0; i < Size(tracker) && remaining != 0; ++i)
    {
        const uint16_t seq = static_cast<uint16_t>(start + i);
        QelNackTrackerState& slot = Slot(tracker, seq);
        if (!IsWanted(slot))
            continue;
        // Only the first request of a number is counted; on later calls the slot is already NACKED
        // and the number is just put into an item again.
        if (slot == QEL_NACK_TRACKER_NEEDED)
        {
            slot = QEL_NACK_TRACKER_NACKED;
            ++tracker->nacksTransmitted;
        }
        --remaining;
        const uint16_t distance = static_cast<uint16_t>(seq - pid);
        if (open && distance >= 1 && distance <= 16)
        {
            // Bit 0 stands for pid + 1 and bit 15 for pid + 16. Wanted 100, 101, 116 and 117 give
            // pid 100 with bitmap 0x8001, and then a second item for 117, whose distance 17 does
            // not fit.
            blp |= static_cast<uint16_t>(1u << (distance - 1));
            continue;
        }
        if (open && !Emit(&nack, pid, blp, out))
            return false;
        open = true;
        pid = seq;
        blp = 0;
    }
    // The loop emits an item only when the next one begins, so the last is still open here.
    return !open || Emit(&nack, pid, blp, out);
}

uint32_t QelNackTrackerGetLossFraction(const QelNackTracker* tracker)
{
    if (!tracker->earliestValid)
        return 0;
    const uint64_t expected =
        uint64_t(static_cast<uint16_t>(tracker->latestSeqSeen - tracker->earliestSeqReceived)) + 1;
    // Also keeps the unsigned subtraction below from wrapping.
    if (tracker->packetsReceived >= expected)
        return 0;
    // Earliest 10, latest 13 and three received give 1 of 4 missing, or 0x40000000. With none
    // received the quotient is 2 to the 32nd, one more than fits, and is capped.
    const uint64_t fraction = ((expected - tracker->packetsReceived) << 32) / expected;
    return fraction > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(fraction);
}
