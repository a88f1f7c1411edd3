#include "QelLossEventTracker.h"

#include <algorithm>

#include "QelMediaPayloadLogInternal.h"

namespace
{

constexpr uint32_t kSeqMask = QEL_LOSS_EVENT_TRACKER_SEQ_MODULUS - 1;
constexpr uint32_t kHalf = QEL_LOSS_EVENT_TRACKER_SEQ_MODULUS / 2;
constexpr uint32_t kNoCandidate = QEL_LOSS_EVENT_TRACKER_SEQ_MODULUS + 1;
constexpr size_t kRing = QEL_LOSS_EVENT_TRACKER_NDUPACK;
constexpr size_t kIntervals = QEL_LOSS_EVENT_TRACKER_INTERVALS;
constexpr uint64_t kWeights[kIntervals - 1] = {10, 10, 10, 10, 8, 6, 4, 2};

// Forward distance from a to b modulo 2^24.
uint32_t Dist(uint32_t a, uint32_t b)
{
    return (b - a) & kSeqMask;
}

// b lies after a.
bool After(uint32_t a, uint32_t b)
{
    uint32_t d = Dist(a, b);
    return d != 0 && d < kHalf;
}

size_t OldestRecent(const QelLossEventTracker* t)
{
    return (t->latestRecent + kRing + 1 - t->numRecent) % kRing;
}

const QelLossEventTrackerRecent* Newest(const QelLossEventTracker* t)
{
    return t->numRecent ? &t->recent[t->latestRecent] : &t->beforeRecent;
}

void Count(QelLossEventTracker* t, uint32_t seq)
{
    if (t->received == 0)
    {
        // The first packet is the highest as it stands; stepping onto it from
        // the number before would count a wrap when the first number is 0.
        t->baseSeq = seq;
        t->highestSeq = seq;
    }
    uint32_t step = Dist(t->highestSeq, seq);
    if (step < 3000)
    {
        if (seq < t->highestSeq)
            t->wrapOffset += QEL_LOSS_EVENT_TRACKER_SEQ_MODULUS;
        t->highestSeq = seq;
    }
    else if (Dist(seq, t->highestSeq) >= 100)
    {
        // A jump: counted only once the next packet confirms it.
        if (seq == t->restartCandidate)
        {
            t->baseSeq = seq;
            t->highestSeq = seq;
            t->wrapOffset = 0;
            t->received = 0;
            t->restartCandidate = kNoCandidate;
        }
        else
        {
            t->restartCandidate = (seq + 1) & kSeqMask;
        }
    }
    t->received += 1;
}

QelLossEventTrackerInterval* OpenInterval(QelLossEventTracker* t)
{
    return &t->intervals[t->latestInterval];
}

void Settle(QelLossEventTracker* t, const QelLossEventTrackerRecent* packet)
{
    t->beforeRecent = *packet;
    t->beforeRecent.recvd = true;
    OpenInterval(t)->seqEnd = packet->seq;
}

void NewLoss(QelLossEventTracker* t, uint32_t lost, const QelLossEventTrackerRecent* after,
             bool* lossEventFlag)
{
    const QelLossEventTrackerRecent* before = &t->beforeRecent;
    __int128 span = static_cast<__int128>(after->time - before->time);
    QelTime lossTime = before->time + static_cast<QelTime>(span * Dist(before->seq, lost) /
                                                           Dist(before->seq, after->seq));
    QelLossEventTrackerInterval* open = OpenInterval(t);
    if (t->numIntervals >= 2 && lossTime <= open->time + static_cast<QelTime>(t->rtt) * 1000)
    {
        open->seqEnd = lost;
        return;
    }
    t->latestInterval = (t->latestInterval + 1) % kIntervals;
    t->numIntervals = std::min(kIntervals, t->numIntervals + 1);
    *OpenInterval(t) = QelLossEventTrackerInterval{lost, lost, lossTime};
    t->rtt = after->rtt;
    *lossEventFlag = true;
}

__int128 FloorDiv(__int128 a, __int128 b) // b > 0
{
    __int128 q = a / b;
    return q * b > a ? q - 1 : q;
}

__int128 CeilDiv(__int128 a, __int128 b) // b > 0
{
    return -FloorDiv(-a, b);
}

// A run with this many loss events skips ahead (see LoseRun).
constexpr int kExactEvents = 256;

// Marks the count numbers from first on as lost, all of them between
// beforeRecent and after: the outcome of NewLoss on each in turn, in time
// that does not grow with the run. The peer picks the numbers, so a run may
// span half the number space.
//
// Within the run only the interpolated loss time moves. After a loss that
// opened an event at time T, the numbers whose time stays within T + rtt
// extend it, and the first one beyond opens the next event: its position
// follows from the interpolation directly, so the cost is one step per
// event. Only the last nine events of a run reach the rate. After
// kExactEvents events the run therefore goes on from the first
// event-opening time, in whole round-trip times from the current event,
// that still leaves ten or more events before the run ends. That is exactly
// where one number at a time would have got to whenever the loss times of
// the run are less than 1 ns apart, or every number opens an event of its
// own (a round-trip time or more between them); in between, the later
// events may start a number earlier or later than that walk would have
// started them.
void LoseRun(QelLossEventTracker* t, uint32_t first, uint32_t count,
             const QelLossEventTrackerRecent* after, bool* lossEventFlag)
{
    if (count == 0)
        return;
    const QelLossEventTrackerRecent before = t->beforeRecent;
    const __int128 distance = Dist(before.seq, after->seq);
    const __int128 span = static_cast<__int128>(after->time - before.time);
    const __int128 last = static_cast<__int128>(Dist(before.seq, first)) + count - 1;
    auto seqAt = [&](__int128 x) { return static_cast<uint32_t>(before.seq + x) & kSeqMask; };
    __int128 x = Dist(before.seq, first);
    int events = 0;
    bool skipped = false;
    for (;;)
    {
        NewLoss(t, seqAt(x), after, lossEventFlag);
        if (x == last)
            return;
        QelLossEventTrackerInterval* open = OpenInterval(t);
        // NewLoss's loss time of number x: before.time + span * x / distance.
        // It never decreases along the run; when it cannot grow, every
        // further loss joins the open event.
        if (span <= 0)
        {
            open->seqEnd = seqAt(last);
            return;
        }
        // Past the open event once the offset from before.time exceeds this.
        const __int128 limit =
            static_cast<__int128>(open->time) + static_cast<__int128>(t->rtt) * 1000 - before.time;
        __int128 next = CeilDiv(distance * (limit + 1), span);
        next = next > x + 1 ? next : x + 1;
        if (next > last)
        {
            open->seqEnd = seqAt(last);
            return;
        }
        if (!skipped && ++events >= kExactEvents)
        {
            const __int128 rtt = static_cast<__int128>(t->rtt) * 1000 + 1;
            const __int128 widest = CeilDiv(distance * rtt, span); // most numbers per event
            const __int128 target = last - 10 * widest;
            const __int128 eventOffset = static_cast<__int128>(open->time) - before.time;
            if (target > next)
            {
                const __int128 k = FloorDiv(span * target / distance - eventOffset, rtt);
                const __int128 jump = CeilDiv(distance * (eventOffset + k * rtt), span);
                if (k >= 2 && jump > next)
                {
                    next = jump;
                    skipped = true;
                }
            }
        }
        open->seqEnd = seqAt(next - 1);
        x = next;
    }
}

// The first received packet after ring entry index, or the packet in hand.
const QelLossEventTrackerRecent* ReceivedAfter(const QelLossEventTracker* t, size_t index,
                                               const QelLossEventTrackerRecent* current)
{
    for (size_t i = (index + 1) % kRing; i != (t->latestRecent + 1) % kRing; i = (i + 1) % kRing)
        if (t->recent[i].recvd)
            return &t->recent[i];
    return current;
}

void EvictOldest(QelLossEventTracker* t, const QelLossEventTrackerRecent* current,
                 bool* lossEventFlag)
{
    size_t oldest = OldestRecent(t);
    QelLossEventTrackerRecent entry = t->recent[oldest];
    if (entry.recvd)
        Settle(t, &entry);
    else
        NewLoss(t, entry.seq, ReceivedAfter(t, oldest, current), lossEventFlag);
    t->numRecent -= 1;
}

void Push(QelLossEventTracker* t, const QelLossEventTrackerRecent* entry)
{
    t->latestRecent = t->numRecent ? (t->latestRecent + 1) % kRing : 0;
    t->recent[t->latestRecent] = *entry;
    t->numRecent += 1;
}

void SettleReceived(QelLossEventTracker* t)
{
    while (t->numRecent && t->recent[OldestRecent(t)].recvd)
    {
        Settle(t, &t->recent[OldestRecent(t)]);
        t->numRecent -= 1;
    }
}

} // namespace

QelLossEventTracker* QelLossEventTrackerConstruct(QelLossEventTracker* tracker)
{
    QelLossEventTrackerReset(tracker);
    return tracker;
}

void QelLossEventTrackerReset(QelLossEventTracker* t)
{
    *t = QelLossEventTracker{};
    t->restartCandidate = kNoCandidate;
}

void QelLossEventTrackerDestruct(QelLossEventTracker*) {}

void QelLossEventTrackerUpdate(QelLossEventTracker* t, uint32_t seq, uint32_t rtt, QelTime arrival,
                               bool* lossEventFlag)
{
    seq &= kSeqMask;
    QEL_LOG_DEBUG(g_qelTfrcLossLog,
                  "t=%p: packet %lu received, rtt=%u.  t->numRecent=%lu, t->numIntervals=%lu, "
                  "t->beforeRecent.seq=%lu, t->latestRecent.seq=%lu",
                  static_cast<void*>(t), static_cast<unsigned long>(seq), rtt,
                  static_cast<unsigned long>(t->numRecent),
                  static_cast<unsigned long>(t->numIntervals),
                  static_cast<unsigned long>(t->beforeRecent.seq),
                  static_cast<unsigned long>(Newest(t)->seq));
    *lossEventFlag = false;
    const QelLossEventTrackerRecent current{seq, arrival, rtt, true};
    if (!t->beforeRecent.recvd)
    {
        t->beforeRecent = current;
        t->numIntervals = 1;
        t->latestInterval = 0;
        t->intervals[0] = QelLossEventTrackerInterval{seq, seq, arrival};
        t->rtt = rtt;
        Count(t, seq);
        return;
    }
    Count(t, seq);

    const QelLossEventTrackerRecent* newest = Newest(t);
    uint32_t gap = std::min(Dist(newest->seq, seq), Dist(seq, newest->seq));
    if (gap >= 65536)
        QEL_LOG_WARNING(
            g_qelTfrcLossLog,
            "Session sequence number gap of %lu (> 65535) seen in loss event tracker "
            "%p: latest packet %lu received at time %lld.%09ld, previous packet %lu "
            "received at time %lld.%09ld.",
            static_cast<unsigned long>(gap), static_cast<void*>(t), static_cast<unsigned long>(seq),
            static_cast<long long>(arrival / 1000000000), static_cast<long>(arrival % 1000000000),
            static_cast<unsigned long>(newest->seq),
            static_cast<long long>(newest->time / 1000000000),
            static_cast<long>(newest->time % 1000000000));

    bool behindLatest = t->numRecent && Dist(seq, t->recent[t->latestRecent].seq) >= kRing &&
                        Dist(seq, t->recent[t->latestRecent].seq) < kHalf;
    if (!After(t->beforeRecent.seq, seq) || behindLatest)
    {
        QEL_LOG_INFO(g_qelTfrcLossLog,
                     "t=%p: ignoring out-of-order or duplicate packet %lu: t->numRecent=%lu, "
                     "t->beforeRecent.seq=%lu, t->latestRecent.seq=%lu",
                     static_cast<void*>(t), static_cast<unsigned long>(seq),
                     static_cast<unsigned long>(t->numRecent),
                     static_cast<unsigned long>(t->beforeRecent.seq),
                     static_cast<unsigned long>(Newest(t)->seq));
        return;
    }

    if (t->numRecent == 0)
    {
        uint32_t d = Dist(t->beforeRecent.seq, seq);
        if (d == 1)
        {
            Settle(t, &current);
            return;
        }
        // Numbers too far back to be reordering are lost at once; the
        // nearest ones may still arrive.
        if (d > kRing)
            LoseRun(t, (t->beforeRecent.seq + 1) & kSeqMask, d - kRing, &current, lossEventFlag);
        uint32_t inRing = std::min<uint32_t>(kRing, d);
        for (uint32_t back = inRing - 1; back > 0; --back)
        {
            const QelLossEventTrackerRecent missing{(seq - back) & kSeqMask, 0, 0, false};
            Push(t, &missing);
        }
        Push(t, &current);
        return;
    }

    uint32_t latest = t->recent[t->latestRecent].seq;
    if (After(latest, seq) && Dist(latest, seq) > kRing)
    {
        // Beyond the ring: every entry in it settles, the numbers up to the
        // last three before the packet are lost, and those three open the
        // ring again, as advancing one number at a time would leave them.
        while (t->numRecent)
            EvictOldest(t, &current, lossEventFlag);
        LoseRun(t, (latest + 1) & kSeqMask, Dist(latest, seq) - kRing, &current, lossEventFlag);
        for (uint32_t back = kRing - 1; back > 0; --back)
        {
            const QelLossEventTrackerRecent missing{(seq - back) & kSeqMask, 0, 0, false};
            Push(t, &missing);
        }
        Push(t, &current);
    }
    else if (After(latest, seq))
    {
        for (uint32_t s = (latest + 1) & kSeqMask;; s = (s + 1) & kSeqMask)
        {
            if (t->numRecent == kRing)
                EvictOldest(t, &current, lossEventFlag);
            const QelLossEventTrackerRecent missing{s, 0, 0, false};
            Push(t, s == seq ? &current : &missing);
            if (s == seq)
                break;
        }
    }
    else
    {
        // Inside the ring: a late packet fills its hole.
        size_t index = (t->latestRecent + kRing - Dist(seq, latest)) % kRing;
        if (!t->recent[index].recvd)
            t->recent[index] = current;
    }
    SettleReceived(t);
}

uint32_t QelLossEventTrackerGetRate(const QelLossEventTracker* t)
{
    if (t->numIntervals < 2)
        return 0;
    size_t n = t->numIntervals - 1;
    auto length = [t](size_t i)
    {
        const QelLossEventTrackerInterval& interval =
            t->intervals[(t->latestInterval + kIntervals - i) % kIntervals];
        return static_cast<uint64_t>(Dist(interval.seq, interval.seqEnd)) + 1;
    };
    uint64_t w = 0, i0 = 0, i1 = 0;
    for (size_t i = 0; i < n; ++i)
    {
        w += kWeights[i];
        i0 += kWeights[i] * length(i);
        i1 += kWeights[i] * length(i + 1);
    }
    uint64_t mean = std::max(i0, i1);
    if (mean == w)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>((w << 32) / mean);
}

uint64_t QelLossEventTrackerGetPacketsReceived(const QelLossEventTracker* tracker)
{
    return tracker->received;
}

uint64_t QelLossEventTrackerGetPacketsExpected(const QelLossEventTracker* tracker)
{
    if (tracker->received == 0)
        return 0;
    return tracker->wrapOffset + tracker->highestSeq - tracker->baseSeq + 1;
}
