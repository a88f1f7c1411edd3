/*
 * Turns packet arrival and send times into smoothed delay and arrival differences. A packet is
 * first compared with the one directly before it, which drives the stall detection, and then with
 * the oldest packet of a sliding queue, which yields the sample. A non-zero discard count links
 * the two steps: while it is set, the queue keeps moving but the averages do not. Two delay
 * averages run side by side, one with bounded input and one nearly unbounded, and the thresholds
 * decide which of them the getter reports.
 */
#include "QelDelayDiffTracker.h"

#include <algorithm>

#include "QelMediaPayloadLogInternal.h"
#include "SDK/Qel/Utils/QelDequeT.h"

QelDelayDiffTrackerPacket*
QelDelayDiffTrackerPacketConstructCopy(QelDelayDiffTrackerPacket* packet,
                                       const QelDelayDiffTrackerPacket* other)
{
    packet->time = other->time;
    packet->ts = other->ts;
    return packet;
}

void QelDelayDiffTrackerPacketDestruct(QelDelayDiffTrackerPacket*) {}

QEL_DEQUE_DEFINE(QelDelayDiffTrackerPacket)

int32_t QelDelayDiffTrackerHolbDefaultTriggerThreshold = 120000000;
int32_t QelDelayDiffTrackerHolbDefaultRecoveryThreshold = 5000000;

namespace
{

// A 1 s window with packets at least 10 ms apart holds 1000 / 10 + 1 = 101 of them, counting both
// ends.
constexpr QelSizeT kReservedPackets = 101;
constexpr int64_t kMinSampleSpan = 200000000;
constexpr int64_t kMaxDelayDifference = 1000000000;
constexpr int64_t kMaxSystemDelay = 50000000;
constexpr uint32_t kRecoveredAfter = 3;

int64_t Ms(int64_t ns)
{
    return ns / 1000000;
}

// Send-timestamp difference in ns; the timestamps wrap, so the difference is
// taken as a signed 32-bit number of microseconds.
int64_t TsDiff(uint32_t ts, uint32_t earlier)
{
    // Across a wrap, ts 5 after 0xFFFFFFFB gives 10 us, so 10000 ns. Widening before the
    // multiplication keeps large differences from overflowing.
    return static_cast<int64_t>(static_cast<int32_t>(ts - earlier)) * 1000;
}

// new = (old x 15 + sample) / 16, rounding towards minus infinity.
int64_t Smooth(int64_t average, int64_t sample)
{
    // An average of 10 ms and a sample of 26 ms give (150 + 26) / 16 = 11 ms.
    return (average * 15 + sample) >> 4;
}

// Does not touch the queue, its oldest and last queued packets or the threshold set; the
// constructor initialises those itself.
void ResetValues(QelDelayDiffTracker* t)
{
    t->window = 1000000000;
    t->minSpacing = 10000000;
    t->averageDelayDifference = 0;
    t->useFilteredAverage = true;
    t->filteredDelayDifference = 0;
    t->filterMax = 100000000;
    t->filterMin = -100000000;
    t->aboveThresholdSince = 0;
    t->aboveThresholdHold = 200000000;
    t->sampleCount = 0;
    // Starts at 10 ms and climbs slowly towards the real span: a first sample of 1 s gives (150 +
    // 1000) / 16, about 72 ms.
    t->averageArrivalDifference = 10000000;
    // A zero ts makes the next packet skip the HOLB check, as there is nothing to compare it with.
    t->last = QelDelayDiffTrackerPacket{0, 0};
    t->discardedCount = 0;
    t->consecutiveDelayAfterBlocking = 0;
    t->consecutiveRecovery = 0;
    t->holbStart = QelDelayDiffTrackerPacket{0, 0};
    t->holbTriggerThreshold = QelDelayDiffTrackerHolbDefaultTriggerThreshold;
    t->holbRecoveryThreshold = QelDelayDiffTrackerHolbDefaultRecoveryThreshold;
    t->holbCatchUpThreshold = -5000000;
    t->holbMaxDelayedAgain = 2;
}

// The consecutive-packet check: follows a HOLB through its stall, burst and
// end. False when the packet is out of order and must not be used.
bool TrackHolb(QelDelayDiffTracker* t, const QelDelayDiffTrackerPacket* p, const char* name)
{
    // Differences to the directly preceding packet, not to the window: a positive dd means this
    // packet was held up more than that one.
    int64_t arrivalDiff = p->time - t->last.time;
    int64_t tsDiff = TsDiff(p->ts, t->last.ts);
    int64_t dd = arrivalDiff - tsDiff;
    if (arrivalDiff < 0 || tsDiff < 0)
    {
        QEL_LOG_DEBUG(g_qelDelayDiffTrackerLog,
                      "[%s]: out of order packets???: tsDiff = %d, consecutivePacketArrivalDiff = "
                      "%d, dd = %d ms",
                      name, static_cast<int>(Ms(tsDiff)), static_cast<int>(Ms(arrivalDiff)),
                      static_cast<int>(Ms(dd)));
        return false;
    }
    if (t->discardedCount == 0)
    {
        // With the default of 120 ms, a packet sent 20 ms after its predecessor but arriving 150
        // ms after it has dd = 130 ms and starts a suspected HOLB.
        if (dd > t->holbTriggerThreshold)
        {
            t->holbStart = *p;
            // The count is also the flag for an active HOLB, so it starts at 1 and must not return
            // to 0 before the episode ends.
            t->discardedCount = 1;
            t->consecutiveDelayAfterBlocking = 0;
            t->consecutiveRecovery = 0;
            QEL_LOG_DEBUG(g_qelDelayDiffTrackerLog, "[%s]: potential HOLB: dd = %ld ms", name,
                          static_cast<long>(Ms(dd)));
        }
        return true;
    }
    if (dd > t->holbRecoveryThreshold)
    {
        // Late again although the stall should be over. A catch-up packet clears this count, but
        // packets at the send pace do not.
        t->consecutiveDelayAfterBlocking += 1;
        QEL_LOG_INFO(g_qelDelayDiffTrackerLog,
                     "[%s]: HOLB: consecutiveDelayAfterBlocking = %d, # of discarded packets = "
                     "%d, dd = %ld ms",
                     name, static_cast<int>(t->consecutiveDelayAfterBlocking),
                     static_cast<int>(t->discardedCount), static_cast<long>(Ms(dd)));
        t->consecutiveRecovery = 0;
        // The third such packet ends the suspicion. The queue is left as it is, so the delay now
        // enters the averages as congestion.
        if (t->consecutiveDelayAfterBlocking > t->holbMaxDelayedAgain)
        {
            QEL_LOG_DEBUG(g_qelDelayDiffTrackerLog,
                          "[%s]: HOLB recovering since this might be real congestion: # of "
                          "discarded packets = %d",
                          name, static_cast<int>(t->discardedCount));
            t->discardedCount = 0;
            t->consecutiveDelayAfterBlocking = 0;
        }
    }
    else if (dd < t->holbCatchUpThreshold)
    {
        // Part of the burst: sent 20 ms apart but arriving 1 ms apart gives dd = -19 ms. Recovery
        // has to be counted afresh after it.
        t->discardedCount += 1;
        t->consecutiveDelayAfterBlocking = 0;
        t->consecutiveRecovery = 0;
    }
    else if (++t->consecutiveRecovery < kRecoveredAfter)
    {
        // Within 5 ms of the send pace either way by default. Two such packets still belong to the
        // episode, the third in a row ends it.
        t->discardedCount += 1;
        QEL_LOG_DEBUG(g_qelDelayDiffTrackerLog,
                      "[%s]: HOLB recovering: # of discarded packets = %d, consecutiveRecovery = "
                      "%d, dd = %ld ms",
                      name, static_cast<int>(t->discardedCount),
                      static_cast<int>(t->consecutiveRecovery), static_cast<long>(Ms(dd)));
    }
    else
    {
        QEL_LOG_DEBUG(g_qelDelayDiffTrackerLog, "[%s]: HOLB recovered: # of discarded packets = %d",
                      name, static_cast<int>(t->discardedCount));
        // Cleared before the caller goes on to the window step, so this very packet may already
        // produce a sample.
        t->discardedCount = 0;
        t->consecutiveDelayAfterBlocking = 0;
        t->consecutiveRecovery = 0;
        // The burst is not congestion: take it out of the window again.
        while (!QelDeque_QelDelayDiffTrackerPacketEmpty(&t->packets) &&
               QelDeque_QelDelayDiffTrackerPacketBack(&t->packets)->time > t->holbStart.time)
            QelDeque_QelDelayDiffTrackerPacketPopBack(&t->packets);
        // Comparisons with the threshold are strict, so a bounded average capped here no longer
        // counts as congestion.
        if (t->filteredDelayDifference > t->congestionThreshold)
            t->filteredDelayDifference = t->congestionThreshold;
    }
    // Packets of an active HOLB are accepted too: they enter the window, and the discard count
    // keeps them out of the averages.
    return true;
}

void ChooseReportedAverage(QelDelayDiffTracker* t, QelTime arrival)
{
    // The lowest set reacts to every sample; the others only once the
    // bounded average has stayed high for a while.
    if (t->congestionThreshold == 20000000)
    {
        // The lowest set is recognised by its 20 ms value, so a change of that number in
        // QelAbaThresholdSet_ must be repeated in the test above.
        t->useFilteredAverage = false;
        return;
    }
    // Switching has hysteresis. With thresholds of 50 and 25 ms, the bounded average must pass 50
    // ms to start the 200 ms hold and fall below 25 ms to undo it; in between, both the start time
    // and the choice stay as they are.
    if (t->filteredDelayDifference > t->congestionThreshold)
    {
        if (t->aboveThresholdSince == 0)
            t->aboveThresholdSince = arrival;
        if (arrival - t->aboveThresholdSince >= t->aboveThresholdHold)
            t->useFilteredAverage = false;
    }
    else if (t->filteredDelayDifference < t->increaseThreshold)
    {
        t->aboveThresholdSince = 0;
        t->useFilteredAverage = true;
    }
}

} // namespace

// Tracker and bandwidth algorithm hold separate copies of these values, so both must be given the
// same set to agree on what congestion is.
void QelAbaThresholdSet_(int32_t set, int64_t* congestion, int64_t* increase, int64_t* decrease)
{
    if (set == 0)
    {
        *congestion = 20000000;
        *increase = 10000000;
        *decrease = 10000000;
    }
    else if (set == 2)
    {
        *congestion = 80000000;
        *increase = 40000000;
        *decrease = 80000000;
    }
    else
    {
        *congestion = 50000000;
        *increase = 25000000;
        *decrease = 50000000;
    }
}

// The queue comes first because its reservation can fail. It is destructed again in that case, so
// after a null result the tracker must not be destructed.
QelDelayDiffTracker* QelDelayDiffTrackerConstruct(QelDelayDiffTracker* tracker,
                                                  QelAllocator* allocator)
{
    tracker->allocator = allocator;
    QelDeque_QelDelayDiffTrackerPacketConstruct(&tracker->packets, allocator);
    // One slot of the ring stays free.
    if (!QelDeque_QelDelayDiffTrackerPacketReserve(&tracker->packets, kReservedPackets + 1))
    {
        QelDeque_QelDelayDiffTrackerPacketDestruct(&tracker->packets);
        return nullptr;
    }
    ResetValues(tracker);
    QelAbaThresholdSet_(0, &tracker->congestionThreshold, &tracker->increaseThreshold,
                        &tracker->decreaseThreshold);
    // Set here because ResetValues keeps them, which lets a later reset carry on with the same
    // window.
    tracker->oldest = QelDelayDiffTrackerPacket{0, 0};
    tracker->lastQueued = QelDelayDiffTrackerPacket{0, 0};
    return tracker;
}

void QelDelayDiffTrackerDestruct(QelDelayDiffTracker* tracker)
{
    QelDeque_QelDelayDiffTrackerPacketDestruct(&tracker->packets);
}

// As the queue survives, samples can resume at once if it still spans enough time, while the
// averages start over.
void QelDelayDiffTrackerReset(QelDelayDiffTracker* tracker)
{
    ResetValues(tracker);
}

void QelDelayDiffTrackerSetDelayDifferenceThresh(QelDelayDiffTracker* tracker, int32_t set)
{
    QelAbaThresholdSet_(set, &tracker->congestionThreshold, &tracker->increaseThreshold,
                        &tracker->decreaseThreshold);
}

// Changes the defaults only. Existing trackers keep their own copies until they are reset.
void QelDelayDiffTrackerSetHolbThreshold(int32_t trigger, int32_t recovery)
{
    QelDelayDiffTrackerHolbDefaultTriggerThreshold = trigger;
    QelDelayDiffTrackerHolbDefaultRecoveryThreshold = recovery;
    QEL_LOG_INFO(g_qelDelayDiffTrackerLog,
                 "HOLB trigger threshold = %d and recovery threshold = %d", trigger, recovery);
}

namespace
{

// Steps after the consecutive-packet check: the window and the sample. The
// name is the one the system-delay log line carries.
bool QelDelayDiffTrackerAddPacket_(QelDelayDiffTracker* t, const QelDelayDiffTrackerPacket& packet,
                                   const char* name, const QelTransportPacketInfo* receiveInfo)
{
    const QelTime arrival = packet.time;
    const uint32_t ts = packet.ts;
    // More than 50 ms between sinceTime and arrival keeps the packet out of the window. It has
    // already served as a reference for the consecutive-packet check.
    if (receiveInfo && receiveInfo->sinceTime != QEL_TIME_NEVER &&
        arrival - receiveInfo->sinceTime > kMaxSystemDelay)
    {
        QEL_LOG_INFO(g_qelDelayDiffTrackerLog, "Packet discarded due to system delay of %d ms",
                     static_cast<int>(Ms(arrival - receiveInfo->sinceTime)));
        return false;
    }

    QelDeque_QelDelayDiffTrackerPacket* q = &t->packets;
    if (QelDeque_QelDelayDiffTrackerPacketEmpty(q))
    {
        // A first packet only anchors the window; there is no span to measure yet.
        if (!QelDeque_QelDelayDiffTrackerPacketPushBack(q, &packet))
            return false;
        t->oldest = packet;
        t->lastQueued = packet;
        return false;
    }
    // Thins out dense traffic: of arrivals at 0, 4, 8 and 12 ms only those at 0 and 12 are queued.
    if (arrival < t->lastQueued.time || ts < t->lastQueued.ts ||
        arrival - t->lastQueued.time < static_cast<int64_t>(t->minSpacing))
        return false;
    if (!QelDeque_QelDelayDiffTrackerPacketPushBack(q, &packet))
        return false;
    t->lastQueued = packet;

    // The size check keeps the newest packet in the queue, so Front is valid afterwards even after
    // a long pause.
    while (QelDeque_QelDelayDiffTrackerPacketSize(q) >= 2 &&
           arrival - QelDeque_QelDelayDiffTrackerPacketFront(q)->time > t->window)
        QelDeque_QelDelayDiffTrackerPacketPopFront(q);
    t->oldest = *QelDeque_QelDelayDiffTrackerPacketFront(q);

    int64_t span = arrival - t->oldest.time;
    // Fewer than five packets or less than 200 ms would make the difference too noisy to use.
    if (QelDeque_QelDelayDiffTrackerPacketSize(q) < 5 || span < kMinSampleSpan)
        return false;
    // The caller is told that the window is ready, but the averages it reads are those from before
    // the stall.
    if (t->discardedCount != 0)
        return true;

    int64_t tsSpan = TsDiff(ts, t->oldest.ts);
    // Packets sent over 970 ms that arrive over 1000 ms give dd = 30 ms.
    int64_t dd = span - tsSpan;
    if (dd > kMaxDelayDifference)
        QEL_LOG_WARNING(g_qelDelayDiffTrackerLog,
                        "[%s]: Delay difference is too large: dd = %lld ns: tsDiff = %lld ns (%u "
                        "us - %u us); arrivalDiff = %lld ns (%lld ns - %lld ns)",
                        name, static_cast<long long>(dd), static_cast<long long>(tsSpan), ts,
                        t->oldest.ts, static_cast<long long>(span), static_cast<long long>(arrival),
                        static_cast<long long>(t->oldest.time));
    // Limited after the warning, so that the log shows the full value.
    dd = std::clamp(dd, -kMaxDelayDifference, kMaxDelayDifference);
    t->sampleCount += 1;

    // Bounding the input limits what one outlier can do: from 0, a dd of 1 s moves this average to
    // 6.25 ms and the other one to 62.5 ms.
    t->filteredDelayDifference =
        Smooth(t->filteredDelayDifference, std::clamp(dd, t->filterMin, t->filterMax));
    t->averageDelayDifference = Smooth(t->averageDelayDifference, dd);
    t->averageArrivalDifference = Smooth(t->averageArrivalDifference, span);
    // Must follow the smoothing, since the choice depends on the new bounded average.
    ChooseReportedAverage(t, arrival);
    return true;
}

} // namespace

// Runs the consecutive-packet check before the window step, because the check may end an HOLB and
// trim the queue that the step then appends to.
bool QelDelayDiffTrackerCalculateDelayDiff(QelDelayDiffTracker* t, uint32_t ts, const char* name,
                                           QelTime arrival,
                                           const QelTransportPacketInfo* receiveInfo)
{
    const QelDelayDiffTrackerPacket packet{arrival, ts};
    if (t->last.ts != 0 && !TrackHolb(t, &packet, name))
    {
        // An out-of-order packet still becomes the reference, so the next one is judged against
        // it.
        t->last = packet;
        return false;
    }
    t->last = packet;
    return QelDelayDiffTrackerAddPacket_(t, packet, name, receiveInfo);
}

int64_t QelDelayDiffTrackerGetAverageDelayDifference(const QelDelayDiffTracker* tracker)
{
    return tracker->useFilteredAverage ? tracker->filteredDelayDifference
                                       : tracker->averageDelayDifference;
}

// There is a single arrival average, whichever delay average is being reported.
int64_t QelDelayDiffTrackerGetAverageArrivalDifference(const QelDelayDiffTracker* tracker)
{
    return tracker->averageArrivalDifference;
}
