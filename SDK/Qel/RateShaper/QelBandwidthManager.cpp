/*
 * Routes calls made by source index to that source's rate shaper or bit-rate trackers, which live
 * inside the manager struct itself. Construction marks the sources absent and then builds the
 * first three; from then on a per-source present flag decides whether a call reaches a shaper or
 * falls back to a neutral answer such as 0, false or NULL. Packets and shaper queries go through
 * one lookup helper, while bit-rate calls go through a second one that can divert to a tracker
 * shared by the whole session. An atomic stopped flag, set when the sources are stopped or shut
 * down together, cuts off the bit-rate path but leaves shaper calls working. Construct must
 * succeed before other calls, and pointers handed out stay usable only until destruction.
 */
#include "QelBandwidthManager.h"

namespace
{

// One second in nanoseconds. The overall tracker and the per-source trackers share it, so their
// rates cover the same span and can be compared.
constexpr QelTime kTrackerWindow = 1000000000;

// The source's shaper, or NULL for an index without one.
QelBwMgrMediaSource* Present(QelBandwidthManager* m, uint32_t index)
{
    // The range test must come first, since it keeps the present flag from being read past the
    // array. Index 5, the all-sources value, fails it too, so a function that doesn't handle that
    // value itself does nothing for it.
    if (index >= QEL_BWMGR_NUM_SOURCES || !m->sources[index].present)
        return NULL;
    return &m->sources[index];
}

// A non-NULL result means the source was built, not that it shapes: a source with queue size 0
// also returns its default-constructed shaper.
QelRateShaper* ShaperOf(QelBandwidthManager* m, uint32_t index)
{
    QelBwMgrMediaSource* source = Present(m, index);
    return source == NULL ? NULL : &source->shaper;
}

// The tracker a bit-rate operation addresses: the overall one out of range,
// NULL for an absent source.
QelRateTracker* SelectTracker(QelBandwidthManager* m, uint32_t index, uint32_t trackerIndex)
{
    // Range is tested before presence, so the order decides the odd cases: source 3 with tracker 9
    // gives the overall tracker, while source 3 with tracker 2 gives NULL because that source is
    // never built.
    if (index >= QEL_BWMGR_NUM_SOURCES || trackerIndex >= QEL_BWMGR_NUM_TRACKERS)
        return &m->overallTracker;
    QelBwMgrMediaSource* source = Present(m, index);
    return source == NULL ? NULL : &source->bitRateTrackers[trackerIndex];
}

bool BuildSource(QelBwMgrMediaSource* source, uint32_t index, QelAllocator* allocator,
                 QelTimerManager* timerManager, void* userData,
                 QelRateShaperSendCallback sendCallback, QelRateShaperDropCallback dropCallback,
                 const QelRateShaperParams* params)
{
    source->index = index;
    // Stays 0 until the shaper and trackers are both ready, so a failed build is skipped by the
    // destructor instead of having unbuilt trackers torn down.
    source->present = 0;
    if (params->queueSize == 0)
    {
        // An unshaped source gets no timer manager or callbacks, yet it still receives its
        // trackers below and counts as present, so its bit rates are measured as usual.
        QelRateShaperConstructDefault(&source->shaper);
    }
    else
    {
        if (QelRateShaperConstruct(&source->shaper, params, timerManager, userData, sendCallback,
                                   dropCallback, allocator) == NULL)
            return false;
        QelRateShaperSetDescription(&source->shaper, "", static_cast<int32_t>(index));
    }
    for (QelRateTracker& t : source->bitRateTrackers)
        QelRateTrackerConstruct(&t, kTrackerWindow, allocator);
    source->present = 1;
    return true;
}

} // namespace

QelBandwidthManager* QelBandwidthManagerConstruct(QelBandwidthManager* m, QelAllocator* allocator,
                                                  QelTimerManager* timerManager, void* userData,
                                                  QelRateShaperSendCallback sendCallback,
                                                  QelRateShaperDropCallback dropCallback,
                                                  const QelRateShaperParams params[3])
{
    // Built before anything that can fail, because the failure path destructs this tracker
    // unconditionally.
    QelRateTrackerConstruct(&m->overallTracker, kTrackerWindow, allocator);
    m->lastReallocTime = 0;
    m->stopped.store(0);
    for (uint32_t i = 0; i < QEL_BWMGR_NUM_SOURCES; ++i)
    {
        // Every source is marked absent before the first build. If building source 1 then fails,
        // the destructor releases source 0 and skips 1 to 4, whose memory was never set up.
        m->sources[i].index = i;
        m->sources[i].present = 0;
    }
    for (uint32_t i = 0; i < QEL_BWMGR_NUM_SHAPED_SOURCES; ++i)
    {
        if (!BuildSource(&m->sources[i], i, allocator, timerManager, userData, sendCallback,
                         dropCallback, &params[i]))
        {
            // Cleans up here, so a caller that gets NULL has nothing left to destruct.
            QelBandwidthManagerDestruct(m);
            return NULL;
        }
    }
    return m;
}

void QelBwMgrMediaSourceDestruct(QelBwMgrMediaSource* source)
{
    if (!source->present)
        return;
    for (QelRateTracker& t : source->bitRateTrackers)
        QelRateTrackerDestruct(&t);
    QelRateShaperDestruct(&source->shaper);
    // Makes a second call on the same source a no-op, and makes later lookups treat it as absent.
    source->present = 0;
}

void QelBandwidthManagerDestruct(QelBandwidthManager* m)
{
    // Unlike the sources, the overall tracker has no present flag guarding it, so this runs once
    // per successful construction.
    QelRateTrackerDestruct(&m->overallTracker);
    for (QelBwMgrMediaSource& source : m->sources)
        QelBwMgrMediaSourceDestruct(&source);
}

// Starting a source does not clear the stopped flag, so bit-rate calls stay off after a stop of
// all sources. Index 5 is not expanded here; sources are started one at a time.
void QelBandwidthManagerStartSource(QelBandwidthManager* m, uint32_t index)
{
    if (QelRateShaper* shaper = ShaperOf(m, index))
        QelRateShaperStart(shaper);
}

void QelBandwidthManagerStopSource(QelBandwidthManager* m, uint32_t index)
{
    if (index == QEL_BWMGR_ALL_SOURCES)
    {
        for (uint32_t i = 0; i < QEL_BWMGR_NUM_SOURCES; ++i)
        {
            if (QelRateShaper* shaper = ShaperOf(m, i))
                QelRateShaperStop(shaper);
        }
        // Set only after the shapers have been stopped, so bit-rate updates are still counted
        // while the loop runs. Stopping a single source leaves the flag alone.
        m->stopped.store(1);
    }
    else if (QelRateShaper* shaper = ShaperOf(m, index))
    {
        QelRateShaperStop(shaper);
    }
}

void QelBandwidthManagerShutDownSource(QelBandwidthManager* m, uint32_t index)
{
    if (index == QEL_BWMGR_ALL_SOURCES)
    {
        // Set before the loop, the reverse of the stop path: bit-rate updates arriving while the
        // shapers shut down are already ignored.
        m->stopped.store(1);
        for (uint32_t i = 0; i < QEL_BWMGR_NUM_SOURCES; ++i)
        {
            if (QelRateShaper* shaper = ShaperOf(m, i))
                QelRateShaperShutDown(shaper);
        }
    }
    else if (QelRateShaper* shaper = ShaperOf(m, index))
    {
        QelRateShaperShutDown(shaper);
    }
}

bool QelBandwidthManagerSend(QelBandwidthManager* m, uint32_t index, void* packet, QelUint64 nBytes,
                             uint32_t rtpTimestamp, uint16_t seqNum, uint32_t queueIndex,
                             uint8_t category, int32_t srcId)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    // False covers both an absent source and a shaper that did not take the packet; the caller
    // can't tell them apart from the result.
    return shaper != NULL && QelRateShaperFeedPacket(shaper, packet, nBytes, rtpTimestamp, seqNum,
                                                     queueIndex, category, srcId);
}

uint32_t QelBandwidthManagerGetAvailBandwidth(QelBandwidthManager* m, uint32_t index)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    return shaper == NULL ? 0 : QelRateShaperGetAvailBandwidth(shaper);
}

void QelBandwidthManagerSetAvailBandwidth(QelBandwidthManager* m, uint32_t index,
                                          uint32_t bitsPerSecond)
{
    if (QelRateShaper* shaper = ShaperOf(m, index))
        QelRateShaperSetAvailBandwidth(shaper, bitsPerSecond);
}

void QelBandwidthManagerUpdateBitRate(QelBandwidthManager* m, uint32_t index, uint32_t trackerIndex,
                                      QelUint64 amount, QelTime time)
{
    // Checked before the tracker is selected, so the overall tracker freezes together with the
    // per-source ones.
    if (m->stopped.load())
        return;
    if (QelRateTracker* tracker = SelectTracker(m, index, trackerIndex))
        QelRateTrackerUpdateWithTime(tracker, amount, time);
}

QelUint64 QelBandwidthManagerGetBitRate(QelBandwidthManager* m, uint32_t index,
                                        uint32_t trackerIndex, QelTime time)
{
    // Going through the getter applies the stopped check, so 0 can mean no traffic, an absent
    // source or a stopped manager.
    QelRateTracker* tracker = QelBandwidthManagerGetBitRateTracker(m, index, trackerIndex);
    return tracker == NULL ? 0 : QelRateTrackerGetRateWithTime(tracker, time);
}

QelUint64 QelBandwidthManagerGetMax(QelBandwidthManager* m, uint32_t index, uint32_t trackerIndex,
                                    QelTime time)
{
    QelRateTracker* tracker = QelBandwidthManagerGetBitRateTracker(m, index, trackerIndex);
    return tracker == NULL ? 0 : QelRateTrackerGetMax(tracker, time);
}

QelRateTracker* QelBandwidthManagerGetBitRateTracker(QelBandwidthManager* m, uint32_t index,
                                                     uint32_t trackerIndex)
{
    return m->stopped.load() ? NULL : SelectTracker(m, index, trackerIndex);
}

QelRateTracker* QelBandwidthManagerGetRateTracker(QelBandwidthManager* m, uint32_t index,
                                                  uint32_t trackerIndex)
{
    // Sources 3 and 4 have no trackers to hand out.
    QelBwMgrMediaSource* source = Present(m, index);
    // An out-of-range tracker index gives NULL here rather than falling back to the overall
    // tracker.
    if (source == NULL || trackerIndex >= QEL_BWMGR_NUM_TRACKERS)
        return NULL;
    return &source->bitRateTrackers[trackerIndex];
}

uint32_t QelBandwidthManagerGetLeakyBucketFullness(QelBandwidthManager* m, uint32_t index,
                                                   uint32_t queueIndex, uint32_t* perMilleOut,
                                                   uint32_t* packetsOut, QelUint64* bytesOut)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    // For an absent source the output parameters are left unwritten, so callers should initialise
    // them before the call.
    return shaper == NULL
               ? 0
               : QelRateShaperGetFullness(shaper, queueIndex, perMilleOut, packetsOut, bytesOut);
}

uint32_t QelBandwidthManagerGetLeakyBucketDelay(QelBandwidthManager* m, uint32_t index,
                                                uint32_t queueIndex, uint32_t kind,
                                                uint32_t statType, QelTime time)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    return shaper == NULL ? 0 : QelRateShaperGetDelay(shaper, queueIndex, kind, statType, time);
}

void QelBandwidthManagerGetLeakyBucketSts(QelBandwidthManager* m, uint32_t index,
                                          uint32_t queueIndex, uint32_t kind, uint32_t statType,
                                          uint32_t* delayOut, uint32_t* packetsOut,
                                          uint32_t* droppedOut, int32_t* dropLevelOut)
{
    // With no return value, an absent source shows only in that the four outputs keep their
    // earlier contents.
    if (QelRateShaper* shaper = ShaperOf(m, index))
        QelRateShaperGetSts(shaper, queueIndex, kind, statType, delayOut, packetsOut, droppedOut,
                            dropLevelOut);
}

void QelBandwidthManagerRegisterLeakyBucketThreshold(QelBandwidthManager* m, uint32_t index,
                                                     uint32_t type, QelUint64 value,
                                                     QelRateShaperThresholdCallback callback,
                                                     void* userData)
{
    if (QelRateShaper* shaper = ShaperOf(m, index))
        QelRateShaperThresholdRegister(shaper, type, value, callback, userData);
}

void QelBandwidthManagerUnregisterLeakyBucketThreshold(QelBandwidthManager* m, uint32_t index,
                                                       uint32_t type)
{
    if (QelRateShaper* shaper = ShaperOf(m, index))
        QelRateShaperThresholdUnregister(shaper, type);
}

uint32_t QelBandwidthManagerRemoveSourceFromLeakyBucket(QelBandwidthManager* m, uint32_t index,
                                                        int32_t srcId, uint32_t rtpTimestamp,
                                                        uint16_t seqNum)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    // 0 is returned both for an absent source and when nothing matched.
    return shaper == NULL ? 0
                          : QelRateShaperRemoveSourcePackets(shaper, QEL_RATE_SHAPER_ALL_QUEUES,
                                                             srcId, rtpTimestamp, seqNum, 0);
}

QelRateShaper* QelBandwidthManagerGetRateShaper(QelBandwidthManager* m, uint32_t index)
{
    return ShaperOf(m, index);
}

void QelBandwidthManagerSetDescription(QelBandwidthManager* m, const char* name, uint32_t index)
{
    // The source index is passed along as the number that goes with the name, as it is when a
    // shaped source is built.
    if (QelRateShaper* shaper = ShaperOf(m, index))
        QelRateShaperSetDescription(shaper, name, static_cast<int32_t>(index));
}

const char* QelBandwidthManagerGetDescription(QelBandwidthManager* m, uint32_t index)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    return shaper == NULL ? "" : QelRateShaperGetDescription(shaper);
}

bool QelBandwidthManagerHasDescription(QelBandwidthManager* m, uint32_t index)
{
    QelRateShaper* shaper = ShaperOf(m, index);
    return shaper != NULL && QelRateShaperHasDescription(shaper);
}

QelTime QelBandwidthManagerGetLastReallocTime(QelBandwidthManager* m)
{
    // The manager only stores this time, starting from 0, and nothing here acts on it. It is a
    // plain field, unlike the stopped flag, so callers on different threads must serialise access.
    return m->lastReallocTime;
}

void QelBandwidthManagerSetLastReallocTime(QelBandwidthManager* m, QelTime time)
{
    m->lastReallocTime = time;
}
