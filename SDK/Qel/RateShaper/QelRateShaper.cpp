// The rate shaper's data, construction and control, feeding with its
// admission, drop and thinning rules, erasure, thresholds, description and
// log routine. The release timer and the statistics have files of their own.
#include "QelRateShaper.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "QelMediaTools.h"
#include "QelRateShaperInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

// State shared by all shapers: log categories, log filter, timer settings and delay statistics.
// Single values are atomics that can be read without a lock; the label is a character array, so
// the module mutex guards it.
QelRateShaperModule_ g_qelRateShaper;

namespace
{

constexpr QelTime kMs = 1000000;
constexpr QelTime kSecond = 1000000000;
constexpr QelTime kLevelChangeHold = 250 * kMs; // a run of recoveries before the level rises
constexpr int32_t kTopDropLevel = QEL_RS_TOP_DROP_LEVEL;

struct CategoryInfo
{
    const char* name;
    const char* description;
};

// Row i is registered into categories[i], so the order must match the QEL_RS_CAT_ constants the
// log calls use.
constexpr CategoryInfo kCategories[QEL_RS_NUM_CATEGORIES] = {
    {"QelRateShaper", "Tx bit rate shaper"},
    {"QelRateShaperSend", "Packets sent by bit rate shaper"},
    {"QelRateShaperDrop", "Packets dropped by bit rate shaper"},
    {"QelRateShaperClean", "Packets cleaned from rate shaper queue"},
    {"QelRateShaperFeed", "Packets fed to the rate shaper"},
    {"QelRateShaperTimer", "Rate Shaper timer"},
    {"QelRateShaperWatch", "Rate Shaper watch for bandwidth change"},
    {"QelRateShaperSeqNum", "Sequence number tracking"},
    {"QelRateShaperThresh", "Thresholds registered by user"},
    {"QelRateShaperDelayStats", "Delay statistics"},
};

bool RateShaperModuleInitialize()
{
    for (int i = 0; i < QEL_RS_NUM_CATEGORIES; ++i)
    {
        const QelLogCategory c =
            QelLogRegisterCategory(kCategories[i].name, kCategories[i].description);
        if (c == QEL_LOG_CATEGORY_INVALID)
            return false;
        g_qelRateShaper.categories[i].store(c);
    }
    if (QelMutexConstruct(&g_qelRateShaper.mutex) == NULL)
        return false;
    // Set only once the mutex exists, so that uninitialising after an earlier failure does not
    // destruct a mutex that was never constructed.
    g_qelRateShaper.mutexReady = true;
    // A fresh start of the module starts the delay statistics afresh.
    g_qelRateShaper.delayStatsEnabled.store(false);
    g_qelRateShaper.delayStatsLogInterval.store(10);
    g_qelRateShaper.delayStatsLogTime.store(0);
    QelRateShaperDelayStatsReset_();
    return true;
}

void RateShaperModuleUninitialize()
{
    if (g_qelRateShaper.mutexReady)
        QelMutexDestruct(&g_qelRateShaper.mutex);
    g_qelRateShaper.mutexReady = false;
    for (auto& c : g_qelRateShaper.categories)
        c.store(QEL_LOG_CATEGORY_INVALID);
}

// The shaper's own row stands last, after the rows for the media tools and the rate trackers.
const QelInitTableEntry kRateShaperTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelMediaToolsInit, QelMediaToolsUninit},
    {QelRateTrackerInit, QelRateTrackerUninit},
    {RateShaperModuleInitialize, RateShaperModuleUninitialize},
};
int g_rateShaperInitCount = 0;

// Steps to the next slot and wraps around: end lies one past the last slot and is itself never
// returned.
QelRateShaperPacket* Advance(const QelRateShaperPacketBuffer* ring, QelRateShaperPacket* p)
{
    ++p;
    return p == ring->end ? ring->begin : p;
}

// Feeds read the thresholds while QelRateShaperSetDelayThreshold may be storing them from another
// thread. The field is a plain integer in the parameters, so both sides go through atomic_ref. The
// category is used as an index unchecked and must be valid.
QelUint64 Threshold(QelRateShaper* s, uint32_t category)
{
    return std::atomic_ref<QelUint64>(s->params.delayThreshold[category])
        .load(std::memory_order_relaxed);
}

uint32_t Kbps(QelUint64 bitsPerSecond)
{
    return QelSaturate32_(bitsPerSecond / 1000);
}

// Puts the plain fields into the state of a shaper that does not work yet: constructed is 0, which
// makes the public calls return early, and stopped is 1. Mutexes, timer, trackers and queues are
// not touched, so it must not run on a constructed shaper that has not been taken apart.
void ClearFields(QelRateShaper* s)
{
    s->sendCallback = NULL;
    s->dropCallback = NULL;
    s->userData = NULL;
    s->scheduledAt = 0;
    s->lastSendTime = 0;
    s->timerRunning = 0;
    s->availBandwidth.store(100000000, std::memory_order_relaxed);
    s->droppedCount.store(0, std::memory_order_relaxed);
    std::memset(&s->params, 0, sizeof s->params);
    s->stopped.store(1, std::memory_order_relaxed);
    s->estimatedWakeTime = 0;
    s->scheduledExpiry = 0;
    s->watch = 0;
    s->lastStatsLog = 0;
    s->constructed = 0;
    s->burst = 0;
    s->cycleBytes = 0;
    s->dropLevel.store(kTopDropLevel, std::memory_order_relaxed);
    s->dropSince.store(0, std::memory_order_relaxed);
    s->recoverSince.store(0, std::memory_order_relaxed);
    for (auto& c : s->categories)
    {
        c.lastFeedTime.store(0, std::memory_order_relaxed);
        c.active.store(0, std::memory_order_relaxed);
    }
    s->hasDescription = 0;
    s->description[0] = '\0';
    s->sourceType = 5;
    QelStrLCpy(s->tag, "invalid", sizeof s->tag);
    s->name[0] = '\0';
    std::memset(s->lastFedSeq, 0, sizeof s->lastFedSeq);
    std::memset(s->lastSentSeq, 0, sizeof s->lastSentSeq);
    std::memset(s->thresholds, 0, sizeof s->thresholds);
    s->destroyedFlag = NULL;
    std::memset(s->delayPercent, 0, sizeof s->delayPercent);
    s->allocator = NULL;
    s->congested.store(0, std::memory_order_relaxed);
}

void ClearMaxima(QelRateShaperQueue* q)
{
    q->maxADelay.store(0, std::memory_order_relaxed);
    q->maxPDelay.store(0, std::memory_order_relaxed);
    q->maxPackets.store(0, std::memory_order_relaxed);
    q->maxFrames.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- thresholds
// Both run under the NORM queue mutex.

QelUint64 ThresholdMeasure(QelRateShaper* s, uint32_t type)
{
    QelRateShaperQueue* norm = &s->queues[QEL_RATE_SHAPER_QUEUE_NORM];
    switch (type)
    {
    case QEL_RATE_SHAPER_THRESHOLD_BYTES:
        return norm->len;
    case QEL_RATE_SHAPER_THRESHOLD_FRAMES:
        return norm->frameCount;
    default:
        return norm->capacity == 0 ? 0 : QelRateShaperPacketBufferSize(norm) * 100 / norm->capacity;
    }
}

void NotifyThreshold(QelRateShaper* s, QelRateShaperThreshold* t, bool crossed, bool changeOnly)
{
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_THRESH,
               "%s Threshold notified: type %u, value %u, crossed %u -> %u, changeOnly %u",
               s->description, t->type, static_cast<uint32_t>(t->value), t->crossed,
               crossed ? 1u : 0u, changeOnly ? 1u : 0u);
    // The state is stored before the call, so that a callback which leads back into the threshold
    // code sees the new state and is not told the same change twice. The callback runs with the
    // NORM queue mutex held and should be short.
    t->crossed = crossed ? 1 : 0;
    t->callback(t->userData, t->type, crossed);
}

// Reports only changes of state. With a value of 1000 bytes, going from 900 to 1100 calls back
// with true, growing to 1200 is silent, and falling to 800 calls back with false.
void ProcessThresholds(QelRateShaper* s)
{
    for (QelRateShaperThreshold& t : s->thresholds)
    {
        if (t.callback == NULL)
            continue;
        const bool crossed = ThresholdMeasure(s, t.type) >= t.value;
        if (crossed != (t.crossed != 0))
            NotifyThreshold(s, &t, crossed, true);
    }
}

// A NULL callback is what marks a threshold as unregistered; ProcessThresholds and the pop of the
// last packet skip such entries. The type is used as an index, so callers check it first.
void ResetThreshold(QelRateShaper* s, uint32_t type)
{
    QelRateShaperThreshold* t = &s->thresholds[type];
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_THRESH,
               "%s Threshold reset: type %u, value %u, crossed %u", s->description, type,
               static_cast<uint32_t>(t->value), t->crossed);
    t->type = type;
    t->value = 0;
    t->crossed = 0;
    t->callback = NULL;
    t->userData = NULL;
}

} // namespace

// ---------------------------------------------------------------- module

bool QelRateShaperInitialize()
{
    return QelInitTableInitializeEx(kRateShaperTable,
                                    sizeof kRateShaperTable / sizeof kRateShaperTable[0],
                                    &g_rateShaperInitCount);
}

void QelRateShaperUninitialize()
{
    QelInitTableUninitializeEx(kRateShaperTable,
                               sizeof kRateShaperTable / sizeof kRateShaperTable[0],
                               &g_rateShaperInitCount);
}

// Sets which shapers and packets the log routine lets through. A NULL label is stored as an empty
// one, which matches each name, and an interval of 0 leaves the present interval in place.
void QelRateShaperSetLogFilter(const char* label, int32_t sourceType, int32_t srcId,
                               uint32_t priority, uint32_t intervalMs)
{
    {
        QelMutexLocker lock(&g_qelRateShaper.mutex);
        QelStrLCpy(g_qelRateShaper.logLabel, label != NULL ? label : "",
                   sizeof g_qelRateShaper.logLabel);
    }
    g_qelRateShaper.logSourceType.store(sourceType);
    g_qelRateShaper.logSourceId.store(srcId);
    g_qelRateShaper.logPriority.store(priority);
    if (intervalMs != 0)
        g_qelRateShaper.logInterval.store(intervalMs);
}

// An output pointer may be NULL when its value is not wanted; the label is copied under the mutex
// so that a half-written one is not seen.
void QelRateShaperGetLogFilter(char* labelOut, int32_t* sourceTypeOut, int32_t* srcIdOut,
                               uint32_t* priorityOut, uint32_t* intervalOut)
{
    if (labelOut != NULL)
    {
        QelMutexLocker lock(&g_qelRateShaper.mutex);
        QelStrLCpy(labelOut, g_qelRateShaper.logLabel, sizeof g_qelRateShaper.logLabel);
    }
    if (sourceTypeOut != NULL)
        *sourceTypeOut = g_qelRateShaper.logSourceType.load();
    if (srcIdOut != NULL)
        *srcIdOut = g_qelRateShaper.logSourceId.load();
    if (priorityOut != NULL)
        *priorityOut = g_qelRateShaper.logPriority.load();
    if (intervalOut != NULL)
        *intervalOut = g_qelRateShaper.logInterval.load();
}

void QelRateShaperSetTimerResolution(uint32_t ms)
{
    g_qelRateShaper.timerResolutionMsec.store(ms);
}

// A range with the minimum above the maximum is refused and the old one stays; equal bounds are
// accepted.
bool QelRateShaperSetDelayRange(uint32_t minMs, uint32_t maxMs)
{
    if (minMs > maxMs)
        return false;
    g_qelRateShaper.minDebugDelayMsec.store(minMs);
    g_qelRateShaper.maxDebugDelayMsec.store(maxMs);
    return true;
}

void QelRateShaperSetTimerWarningThreshold(uint32_t ms)
{
    g_qelRateShaper.timerWarningDelayMsec.store(ms);
}

uint32_t QelRateShaperGetTimerWarningThreshold()
{
    return g_qelRateShaper.timerWarningDelayMsec.load();
}

// ---------------------------------------------------------------- logging

bool QelRateShaperPacketFilter_(int32_t srcId, uint32_t queueIndex)
{
    const int32_t wantedSource = g_qelRateShaper.logSourceId.load(std::memory_order_relaxed);
    const uint32_t wantedQueue = g_qelRateShaper.logPriority.load(std::memory_order_relaxed);
    return (wantedSource == -1 || srcId == -1 || srcId == wantedSource) &&
           (wantedQueue == 3 || queueIndex == 3 || queueIndex == wantedQueue);
}

void QelRateShaperLog_(QelRateShaper* s, int level, QelLogCategory category, const char* file,
                       int line, const char* function, const char* format, ...)
{
    if (level < QEL_LOG_LEVEL_ERROR || level > QEL_LOG_LEVEL_DEBUG)
        return;
    // Tested before the filter and the formatting, so that a line without a listener costs little.
    // That matters on the feed path, which logs for each packet.
    if (!QelLogHasListener_(level, category))
        return;
    // The label and source type filters apply only to a shaper that has been given a name; lines
    // without a shaper, or from an unnamed one, go straight through.
    if (s != NULL && s->hasDescription)
    {
        char label[sizeof g_qelRateShaper.logLabel];
        {
            // The module mutex is held just for this copy. Log lines are often written with a
            // queue mutex held, so code holding the module mutex must not go on to lock a queue,
            // or the two orders could deadlock.
            QelMutexLocker lock(&g_qelRateShaper.mutex);
            QelStrLCpy(label, g_qelRateShaper.logLabel, sizeof label);
        }
        // An empty label or "*" matches each shaper; otherwise the label only has to occur
        // somewhere in the name, so "cam" matches "front cam 2".
        if (label[0] != '\0' && std::strcmp(label, "*") != 0 && s->name[0] != '\0' &&
            std::strstr(s->name, label) == NULL)
            return;
        const int32_t sourceType = g_qelRateShaper.logSourceType.load(std::memory_order_relaxed);
        if (sourceType != 5 && sourceType != s->sourceType)
            return;
    }
    char message[512];
    va_list args;
    va_start(args, format);
    QelVSNPrintf(message, sizeof message, format, args);
    va_end(args);
    QelLogDo_(level, category, file, line, function, message);
}

// ---------------------------------------------------------------- ring

QelRateShaperPacketBuffer* QelRateShaperPacketBufferConstruct(QelRateShaperQueue* queue,
                                                              QelUint64 capacity,
                                                              QelAllocator* allocator)
{
    QelRateShaperPacketBuffer* ring = &queue->ring;
    // Guards the multiplication below: capacity + 1 entries must stay within the allocator's
    // largest size, so neither the addition nor the product can overflow.
    if (capacity >= QelAllocatorGetMaxSize(allocator) / sizeof(QelRateShaperPacket))
        return NULL;
    // One slot more than the capacity, because read equal to write means empty. The spare slot
    // keeps a full ring distinguishable: a capacity of 3 uses 4 slots, and the fourth push is
    // refused.
    const QelSizeT bytes = (capacity + 1) * sizeof(QelRateShaperPacket);
    ring->begin = static_cast<QelRateShaperPacket*>(QelAllocatorAllocate(allocator, bytes));
    if (ring->begin == NULL)
        return NULL;
    std::memset(static_cast<void*>(ring->begin), 0, bytes);
    ring->end = ring->begin + capacity + 1;
    ring->read = ring->write = ring->begin;
    return ring;
}

void QelRateShaperPacketBufferDestruct(QelRateShaperQueue* queue)
{
    QelRateShaperPacketBuffer* ring = &queue->ring;
    // The size is worked out from the pointers and the memory goes back to queue->allocator, so
    // the queue must hold the same allocator the ring was constructed with.
    if (ring->begin != NULL)
        QelAllocatorDeallocate(queue->allocator, ring->begin,
                               static_cast<QelSizeT>(ring->end - ring->begin) *
                                   sizeof(QelRateShaperPacket));
    ring->begin = ring->end = ring->read = ring->write = NULL;
}

// Copies the entry into the ring and returns its slot, or NULL when the ring is full, in which
// case nothing changes. It takes no lock itself: the caller holds the queue mutex, as for pop and
// peek. The returned slot stays in place until it has been popped and written again.
QelRateShaperPacket* QelRateShaperPacketBufferPush(QelRateShaperQueue* queue,
                                                   const QelRateShaperPacket* entry)
{
    QelRateShaperPacketBuffer* ring = &queue->ring;
    QelRateShaperPacket* next = Advance(ring, ring->write);
    if (next == ring->read)
        return NULL;
    QelRateShaperPacket* slot = ring->write;
    *slot = *entry;
    ring->write = next;
    queue->len += entry->nBytes;
    return slot;
}

bool QelRateShaperPacketBufferPop(QelRateShaperQueue* queue, QelRateShaperPacket* entryOut)
{
    QelRateShaperPacketBuffer* ring = &queue->ring;
    if (ring->read == ring->write)
        return false;
    *entryOut = *ring->read;
    QEL_RATE_ASSERT_("buffer->len >= packet->nBytes", queue->len >= entryOut->nBytes);
    // An erased entry already has nBytes of 0, so its bytes are not subtracted a second time here.
    queue->len -= entryOut->nBytes;
    ring->read = Advance(ring, ring->read);
    return true;
}

// Returns the oldest entry without removing it, erased or not; NULL when the ring is empty.
QelRateShaperPacket* QelRateShaperPacketBufferPeek(QelRateShaperQueue* queue)
{
    QelRateShaperPacketBuffer* ring = &queue->ring;
    return ring->read == ring->write ? NULL : ring->read;
}

// Counts occupied slots, erased entries included.
QelUint64 QelRateShaperPacketBufferSize(QelRateShaperQueue* queue)
{
    QelMutexLocker lock(&queue->mutex);
    const QelRateShaperPacketBuffer* ring = &queue->ring;
    if (ring->write >= ring->read)
        return static_cast<QelUint64>(ring->write - ring->read);
    // The write position has wrapped. With 5 slots, read at index 3 and write at index 1, this
    // gives (5 - 3) + (1 - 0) = 3 entries.
    return static_cast<QelUint64>((ring->end - ring->read) + (ring->write - ring->begin));
}

bool QelRateShaperPacketBufferIsFull(QelRateShaperQueue* queue)
{
    QelMutexLocker lock(&queue->mutex);
    return queue->ring.begin != NULL &&
           Advance(&queue->ring, queue->ring.write) == queue->ring.read;
}

// Builds the mutex, then the ring, then the optional trackers. When NULL is returned nothing is
// left to release, so the caller must not destruct this queue; the unwinding in
// QelRateShaperConstruct covers only the queues that succeeded.
QelRateShaperQueue* QelRateShaperQueueConstruct(QelRateShaperQueue* q, uint32_t index,
                                                QelUint64 queueSize, bool statsEnabled,
                                                QelAllocator* allocator)
{
    q->allocator = allocator;
    q->len = 0;
    q->capacity = queueSize;
    q->frameCount = 0;
    q->index = index;
    ClearMaxima(q);
    q->flushRequested.store(0, std::memory_order_relaxed);
    q->first = q->lastPushed = NULL;
    q->oldestTime = 0;
    q->hasTrackers = statsEnabled ? 1 : 0;
    q->ring.begin = q->ring.end = q->ring.read = q->ring.write = NULL;
    if (QelMutexConstruct(&q->mutex) == NULL)
        return NULL;
    if (QelRateShaperPacketBufferConstruct(q, queueSize, allocator) == NULL)
    {
        QelMutexDestruct(&q->mutex);
        return NULL;
    }
    if (statsEnabled)
    {
        QelRateTrackerConstruct(&q->pDelayTracker, kSecond, allocator);
        QelRateTrackerConstruct(&q->aDelayTracker, kSecond, allocator);
        QelRateTrackerConstruct(&q->frameCountTracker, kSecond, allocator);
        QelRateTrackerConstruct(&q->packetCountTracker, kSecond, allocator);
    }
    return q;
}

void QelRateShaperQueueDestruct(QelRateShaperQueue* q)
{
    if (q->hasTrackers)
    {
        QelRateTrackerDestruct(&q->pDelayTracker);
        QelRateTrackerDestruct(&q->aDelayTracker);
        QelRateTrackerDestruct(&q->frameCountTracker);
        QelRateTrackerDestruct(&q->packetCountTracker);
        q->hasTrackers = 0;
    }
    QelRateShaperPacketBufferDestruct(q);
    QelMutexDestruct(&q->mutex);
}

// ---------------------------------------------------------------- queue helpers

QelUint64 QelRateShaperQueueSize_(QelRateShaperQueue* q)
{
    return QelRateShaperPacketBufferSize(q);
}

QelUint64 QelRateShaperQueueBytes_(QelRateShaperQueue* q)
{
    QelMutexLocker lock(&q->mutex);
    return q->len;
}

uint32_t QelRateShaperQueueFrames_(QelRateShaperQueue* q)
{
    QelMutexLocker lock(&q->mutex);
    return q->frameCount;
}

// Time in ms since the entry now at the head was fed; 0 for an empty queue or when now is 0.
uint32_t QelRateShaperQueueAge_(QelRateShaperQueue* q, QelTime now)
{
    QelMutexLocker lock(&q->mutex);
    if (q->oldestTime == 0 || now == 0)
        return 0;
    return QelMsOf_(now - q->oldestTime);
}

// Predicted delay: how long the bytes waiting in this queue and the higher ones take at the given
// bandwidth. The higher queues count because they are served first. 125000 bytes at 1000000 bit/s
// take 125000 * 8 * 1000 / 1000000 = 1000 ms. No bytes give 0 whatever the bandwidth; waiting
// bytes with a bandwidth of 0 give UINT32_MAX.
uint32_t QelRateShaperPDelayAt_(QelRateShaper* s, uint32_t queueIndex, uint32_t bandwidth)
{
    QelUint64 bytes = 0;
    // Queues are locked in rising index order. A caller may hold the mutex of queueIndex itself,
    // but not that of a higher queue, without turning the order round.
    for (uint32_t i = queueIndex; i < QEL_RATE_SHAPER_NUM_QUEUES; ++i)
        bytes += QelRateShaperQueueBytes_(&s->queues[i]);
    if (bytes == 0)
        return 0;
    if (bandwidth == 0)
        return UINT32_MAX;
    const unsigned __int128 ms = static_cast<unsigned __int128>(bytes) * 8 * 1000 / bandwidth;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint32_t QelRateShaperPDelay_(QelRateShaper* s, uint32_t queueIndex)
{
    return QelRateShaperPDelayAt_(s, queueIndex, s->availBandwidth.load(std::memory_order_relaxed));
}

// The actual delay is always the age of the NORM queue, even when the packet in question belongs
// to LOW or HIGH.
uint32_t QelRateShaperADelay_(QelRateShaper* s, QelTime now)
{
    return QelRateShaperQueueAge_(&s->queues[QEL_RATE_SHAPER_QUEUE_NORM], now);
}

bool QelRateShaperAnyQueued_(QelRateShaper* s)
{
    for (QelRateShaperQueue& q : s->queues)
    {
        if (QelRateShaperQueueSize_(&q) != 0)
            return true;
    }
    return false;
}

// Finds the next packet in strict priority: HIGH first, and LOW only when the other two are empty.
// The entry is copied out under the lock, but by the time it is used another thread may have
// popped or erased the original.
bool QelRateShaperPeekPacket_(QelRateShaper* s, uint32_t* queueOut, QelRateShaperPacket* entryOut)
{
    for (int i = QEL_RATE_SHAPER_QUEUE_HIGH; i >= QEL_RATE_SHAPER_QUEUE_LOW; --i)
    {
        QelRateShaperQueue* q = &s->queues[i];
        QelMutexLocker lock(&q->mutex);
        const QelRateShaperPacket* head = QelRateShaperPacketBufferPeek(q);
        if (head != NULL)
        {
            *queueOut = static_cast<uint32_t>(i);
            *entryOut = *head;
            return true;
        }
    }
    return false;
}

// Removes the head of one queue and brings the frame count, age and thresholds in line with what
// is left. Erased entries come out too, with erased set, so that their packet pointers still reach
// the caller.
bool QelRateShaperPop_(QelRateShaper* s, uint32_t queueIndex, QelRateShaperPacket* entryOut)
{
    QelRateShaperQueue* q = &s->queues[queueIndex];
    QelMutexLocker lock(&q->mutex);
    if (!QelRateShaperPacketBufferPop(q, entryOut))
        return false;
    QelRateShaperPacket* head = QelRateShaperPacketBufferPeek(q);
    if (head == NULL)
    {
        q->frameCount = 0;
        q->oldestTime = 0;
        // Forgetting lastPushed makes the next packet start a new frame, even if it has the same
        // timestamp as the packet that just left.
        q->first = q->lastPushed = NULL;
        if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM)
        {
            // An empty queue resets every threshold, crossed or not.
            for (QelRateShaperThreshold& t : s->thresholds)
            {
                if (t.callback != NULL)
                    NotifyThreshold(s, &t, false, false);
            }
        }
        return true;
    }
    q->first = head;
    q->oldestTime = head->feedTime;
    // A frame has left once the new head has another timestamp. With timestamps 100, 100, 200 the
    // count is 2; the first pop keeps it, since the head is still 100, the second lowers it to 1,
    // and the third empties the queue and sets 0.
    if (head->rtpTimestamp != entryOut->rtpTimestamp && q->frameCount > 0)
        --q->frameCount;
    if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM)
        ProcessThresholds(s);
    return true;
}

// Pops until the queue is empty and hands each packet, erased ones included, to the drop callback,
// then adds the number to droppedCount. The callback runs under the shaper mutex. The optional
// destroyed flag lets the loop notice that the shaper was destructed in the meantime.
void QelRateShaperFlushQueue_(QelRateShaper* s, uint32_t queueIndex, std::atomic<bool>* destroyed)
{
    // A shaper without queues has no constructed mutex either, so this test must come before the
    // lock.
    if (s->queues[queueIndex].capacity == 0)
        return;
    // Locked by hand and not with a QelMutexLocker: if the callback destructs the shaper, the
    // mutex is gone as well, and the early return in the loop must leave without unlocking it.
    QelMutexLock(&s->mutex);
    if (destroyed != NULL && destroyed->load())
    {
        QelMutexUnlock(&s->mutex);
        return;
    }
    uint32_t flushed = 0;
    QelRateShaperPacket entry;
    while (QelRateShaperPop_(s, queueIndex, &entry))
    {
        ++flushed;
        if (s->dropCallback != NULL)
            s->dropCallback(s->userData, entry.packet);
        else
            QEL_RS_LOG(NULL, QEL_LOG_LEVEL_ERROR, QEL_RS_CAT_SHAPER, "Drop callback not defined");
        // Destroyed meanwhile: the shaper must not be touched again.
        if (destroyed != NULL && destroyed->load())
            return;
    }
    s->droppedCount.fetch_add(flushed, std::memory_order_relaxed);
    if (flushed != 0)
        QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_CLEAN,
                   "%s Queue %u has been flushed, %u packets removed", s->description, queueIndex,
                   flushed);
    QelMutexUnlock(&s->mutex);
}

// Marks matching entries as erased instead of taking them out, because a ring can only shrink at
// its head. The bytes are subtracted at once, so the predicted delay falls, but the slots and the
// frame count stay until the entries are popped. Returns how many were newly erased; entries
// erased earlier are not counted again.
uint32_t QelRateShaperQueueEraseAttribute_(QelRateShaper* s, uint32_t queueIndex, int kind,
                                           int64_t value, QelUint64* removedBytes)
{
    // Indexed by kind, so the order must match the QEL_RS_ERASE_ constants.
    static const char* const kReasons[] = {"seqNum", "srcId", "dropCategory"};
    QelRateShaperQueue* q = &s->queues[queueIndex];
    QelMutexLocker lock(&q->mutex);
    uint32_t erased = 0;
    for (QelRateShaperPacket* e = q->ring.read; e != q->ring.write; e = Advance(&q->ring, e))
    {
        if (e->erased)
            continue;
        // Sequence number and source must be equal to the value, while a category matches from the
        // value upwards: a value of 2 erases categories 2 to 7 and spares 0 and 1.
        const bool match = kind == QEL_RS_ERASE_SEQNUM  ? e->seqNum == value
                           : kind == QEL_RS_ERASE_SRCID ? e->srcId == value
                                                        : e->category >= value;
        if (!match)
            continue;
        QEL_RATE_ASSERT_("buffer->len >= packet->nBytes", q->len >= e->nBytes);
        // The size is subtracted and reported before it is zeroed below. Zeroing it keeps the
        // later pop from subtracting it again.
        q->len -= e->nBytes;
        if (removedBytes != NULL)
            *removedBytes += e->nBytes;
        e->nBytes = 0;
        e->erased = 1;
        ++erased;
        QEL_RS_LOG_PACKET(
            s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_CLEAN, e->srcId, queueIndex,
            "%s Packet erased from queue %u. Reason %s, srcId %u, seq# %u, category %u",
            s->description, queueIndex, kReasons[kind], static_cast<uint32_t>(e->srcId), e->seqNum,
            e->category);
    }
    return erased;
}

// ---------------------------------------------------------------- object

QelRateShaper* QelRateShaperConstructDefault(QelRateShaper* s)
{
    ClearFields(s);
    for (QelRateShaperQueue& q : s->queues)
    {
        q.ring.begin = q.ring.end = q.ring.read = q.ring.write = NULL;
        q.allocator = NULL;
        q.len = q.capacity = 0;
        q.hasTrackers = 0;
        q.frameCount = 0;
        q.index = static_cast<uint32_t>(&q - s->queues);
        ClearMaxima(&q);
        q.flushRequested.store(0, std::memory_order_relaxed);
        q.first = q.lastPushed = NULL;
        q.oldestTime = 0;
    }
    return s;
}

QelRateShaper* QelRateShaperConstruct(QelRateShaper* s, const QelRateShaperParams* params,
                                      QelTimerManager* timerManager, void* userData,
                                      QelRateShaperSendCallback sendCallback,
                                      QelRateShaperDropCallback dropCallback,
                                      QelAllocator* allocator)
{
    QelRateShaperConstructDefault(s);
    // A queue size of 0 is no error: the shaper is returned unconstructed, so feeds are refused
    // and the other calls do nothing.
    if (params->queueSize == 0)
        return s;
    // These record how far construction got, so that the failure path releases exactly what
    // exists. They are declared up here because a goto may not jump over an initialisation.
    int built = 0;
    bool timerBuilt = false;
    bool mutexBuilt = false;
    const QelUint64 reference = params->delayThreshold[QEL_RATE_SHAPER_NUM_CATEGORIES - 1];
    // The percentages are taken of category 7's threshold: it must not be 0.
    if (reference == 0)
        goto failed;
    s->params = *params;
    for (int c = 0; c < QEL_RATE_SHAPER_NUM_CATEGORIES; ++c)
    {
        // Each threshold as a percentage of category 7's, rounded to nearest by adding half the
        // divisor. 250 of 600 gives (25000 + 300) / 600 = 42. QelRateShaperSetDelayThreshold later
        // scales with these values.
        const unsigned __int128 percent =
            (static_cast<unsigned __int128>(params->delayThreshold[c]) * 100 + reference / 2) /
            reference;
        s->delayPercent[c] = percent > UINT64_MAX ? UINT64_MAX : static_cast<QelUint64>(percent);
    }
    for (; built < QEL_RATE_SHAPER_NUM_QUEUES; ++built)
    {
        if (QelRateShaperQueueConstruct(&s->queues[built], static_cast<uint32_t>(built),
                                        params->queueSize, params->statsEnabled != 0,
                                        allocator) == NULL)
            goto failed;
    }
    QelRateTrackerConstruct(&s->rxTracker, 2 * kSecond, allocator);
    QelRateTrackerConstruct(&s->txTracker, kSecond, allocator);
    QelRateTrackerConstruct(&s->txInstTracker, 60 * kMs, allocator);
    // The timer is given the address of s, so the shaper must not move in memory from here on.
    if (QelTimerConstruct(&s->timer, QelRateShaperTimerCallback, s, timerManager) == NULL)
        goto failed;
    timerBuilt = true;
    if (QelMutexConstruct(&s->mutex) == NULL)
        goto failed;
    mutexBuilt = true;
    if (QelMutexConstruct(&s->timerMutex) == NULL)
        goto failed;

    s->sendCallback = sendCallback;
    s->dropCallback = dropCallback;
    s->userData = userData;
    s->allocator = allocator;
    // The shaper accepts packets straight away; QelRateShaperStart is needed only after a stop or
    // to reset the counters.
    s->stopped.store(0, std::memory_order_relaxed);
    s->constructed = 1;
    for (uint32_t type = 0; type < QEL_RATE_SHAPER_NUM_THRESHOLDS; ++type)
        ResetThreshold(s, type);
    return s;

failed:
    if (mutexBuilt)
        QelMutexDestruct(&s->mutex);
    if (timerBuilt)
        QelTimerDestruct(&s->timer);
    // The three rate trackers are constructed right after the last queue, so a full count of
    // queues means that they exist as well.
    if (built == QEL_RATE_SHAPER_NUM_QUEUES)
    {
        QelRateTrackerDestruct(&s->rxTracker);
        QelRateTrackerDestruct(&s->txTracker);
        QelRateTrackerDestruct(&s->txInstTracker);
    }
    while (built > 0)
        QelRateShaperQueueDestruct(&s->queues[--built]);
    QEL_RS_LOG(NULL, QEL_LOG_LEVEL_ERROR, QEL_RS_CAT_SHAPER, "%s Rate Shaper construction failed",
               s->description);
    // Resetting everything, after the parts are released, leaves constructed at 0, so a later
    // destruct of the failed shaper does nothing.
    QelRateShaperConstructDefault(s);
    return NULL;
}

// Takes the shaper apart in dependent order: tell a running timer callback to let go, remove the
// timer, return the queued packets through the drop callback, and only then destroy queues,
// trackers and mutexes. Does nothing on a shaper that is not constructed, so a second call after
// the first has finished has no effect.
void QelRateShaperDestruct(QelRateShaper* s)
{
    if (!s->constructed)
        return;
    {
        QelMutexLocker lock(&s->mutex);
        // A run of the timer callback in progress stops touching the shaper
        // (its flag is set before stopped, so that whoever sees the shaper
        // stopped also sees the flag).
        if (s->destroyedFlag != NULL)
        {
            s->destroyedFlag->store(true);
            s->destroyedFlag = NULL;
        }
        s->stopped.store(1);
    }
    QelTimerDestruct(&s->timer);
    // The drop callbacks below could destruct the shaper a second time while constructed is still
    // 1. Such a nested call sets this flag through destroyedFlag; the flush then stops and the
    // assertion reports it.
    std::atomic<bool> doubleDestructed{false};
    {
        QelMutexLocker lock(&s->mutex);
        s->destroyedFlag = &doubleDestructed;
    }
    for (uint32_t i = 0; i < QEL_RATE_SHAPER_NUM_QUEUES; ++i)
    {
        QelRateShaperFlushQueue_(s, i, &doubleDestructed);
        QEL_RATE_ASSERT_("!doubleDestructed", !doubleDestructed.load());
    }
    s->destroyedFlag = NULL;
    for (QelRateShaperQueue& q : s->queues)
        QelRateShaperQueueDestruct(&q);
    QelRateTrackerDestruct(&s->rxTracker);
    QelRateTrackerDestruct(&s->txTracker);
    QelRateTrackerDestruct(&s->txInstTracker);
    QelMutexDestruct(&s->timerMutex);
    QelMutexDestruct(&s->mutex);
    s->constructed = 0;
}

// Accepts feeds again and clears the drop level, its two run times, the category activity, the
// dropped count and the queue maxima. Packets still queued from before a stop are kept, and the
// timer is not armed here; the next feed does that.
void QelRateShaperStart(QelRateShaper* s)
{
    if (!s->constructed)
        return;
    s->stopped.store(0);
    s->droppedCount.store(0);
    s->dropSince.store(0);
    s->recoverSince.store(0);
    s->dropLevel.store(kTopDropLevel);
    for (auto& c : s->categories)
    {
        c.lastFeedTime.store(0);
        c.active.store(0);
    }
    for (QelRateShaperQueue& q : s->queues)
        ClearMaxima(&q);
}

// Refuses further feeds but leaves queued packets and the timer alone; QelRateShaperShutDown is
// the call that empties the queues. On a shaper already stopped it returns early, so the counters
// are cleared only once.
void QelRateShaperStop(QelRateShaper* s)
{
    if (!s->constructed || s->stopped.load())
        return;
    s->stopped.store(1);
    s->droppedCount.store(0);
    s->congested.store(0);
}

// Stops feeding first, so that no packet accepted afterwards refills the queues, then stops the
// timer and drops what is queued through the drop callback. The shaper stays constructed and can
// be started again.
void QelRateShaperShutDown(QelRateShaper* s)
{
    if (!s->constructed)
        return;
    s->stopped.store(1);
    QelTimerStop(&s->timer);
    for (uint32_t i = 0; i < QEL_RATE_SHAPER_NUM_QUEUES; ++i)
        QelRateShaperFlushQueue_(s, i, NULL);
    // The timer was stopped without ending its run: let the next feed after a
    // start arm it again.
    QelMutexLocker lock(&s->timerMutex);
    s->timerRunning = 0;
    s->estimatedWakeTime = 0;
}

void QelRateShaperFlushQueue(QelRateShaper* s, uint32_t queueIndex)
{
    if (!s->constructed || queueIndex >= QEL_RATE_SHAPER_NUM_QUEUES)
        return;
    // Only leaves a request: no packet is removed and no callback runs during this call.
    s->queues[queueIndex].flushRequested.store(1);
}

// ---------------------------------------------------------------- feeding

bool QelRateShaperFeedPacket(QelRateShaper* s, void* packet, QelUint64 nBytes,
                             uint32_t rtpTimestamp, uint16_t seqNum, uint32_t queueIndex,
                             uint8_t category, int32_t srcId)
{
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    if (!s->constructed || queueIndex >= QEL_RATE_SHAPER_NUM_QUEUES)
        return false;
    QelRateShaperQueue* q = &s->queues[queueIndex];
    const QelUint64 packets = QelRateShaperQueueSize_(q);
    // capacity cannot be 0 here, because a shaper with a queue size of 0 is never marked
    // constructed. Delays and fullness are taken before the new packet is added, and the rules
    // below work with these values.
    const QelUint64 fullness = packets * 100 / q->capacity;
    const uint32_t pDelay = QelRateShaperPDelay_(s, queueIndex);
    const uint32_t aDelay = QelRateShaperADelay_(s, now);

    if (s->stopped.load())
    {
        QEL_RS_LOG_PACKET(s, QEL_LOG_LEVEL_INFO, QEL_RS_CAT_FEED, srcId, queueIndex,
                          "%s Failed to feed packet: seq# %4u, srcId %3u (Rate Shaper is stopped)",
                          s->description, seqNum, static_cast<uint32_t>(srcId));
        return false;
    }
    if (category >= QEL_RATE_SHAPER_NUM_CATEGORIES)
    {
        QEL_RS_LOG(s, QEL_LOG_LEVEL_ERROR, QEL_RS_CAT_SHAPER, "%s Invalid drop category %u",
                   s->description, category);
        return false;
    }

    const uint32_t bandwidth = s->availBandwidth.load(std::memory_order_relaxed);
    // Counted before the drop rules, so the incoming rate includes packets that are refused
    // further down, but not those of a stopped shaper or with an invalid category.
    const uint32_t rx =
        Kbps(QelRateTrackerUpdateAndGetRateWithTime(&s->rxTracker, nBytes * 8, now));
    const QelUint64 txRate = QelRateTrackerGetRateWithTime(&s->txTracker, now);
    const uint32_t tx = Kbps(txRate);
    const uint32_t txInst = Kbps(QelRateTrackerGetRateWithTime(&s->txInstTracker, now));
    const uint32_t thresh = QelSaturate32_(Threshold(s, category));

    // Categories in use: a feed of category 0 or 1 retires those unfed for 1 s.
    s->categories[category].lastFeedTime.store(now, std::memory_order_relaxed);
    s->categories[category].active.store(1, std::memory_order_relaxed);
    if (category <= 1)
    {
        for (auto& c : s->categories)
        {
            if (c.active.load(std::memory_order_relaxed) &&
                now - c.lastFeedTime.load(std::memory_order_relaxed) > kSecond)
                c.active.store(0, std::memory_order_relaxed);
        }
    }

    // A NORM queue that stays young for 250 ms lets the drop level rise again.
    const int32_t dropLevel = s->dropLevel.load(std::memory_order_relaxed);
    // A drop level of at most 7 is also a valid index into the delay thresholds; above that there
    // is nothing left to raise. Only feeds to NORM of category 2 or higher drive the recovery, so
    // without such traffic the level stays as it is.
    if (category >= 2 && queueIndex == QEL_RATE_SHAPER_QUEUE_NORM && dropLevel <= 7)
    {
        if (aDelay < Threshold(s, static_cast<uint32_t>(dropLevel)))
        {
            const QelTime since = s->recoverSince.load(std::memory_order_relaxed);
            int32_t raised;
            if (since == 0)
            {
                // The first young reading starts the run, and each later feed compares against
                // this time. With readings at 0, 100 and 260 ms the level rises at 260. A single
                // old reading in between sets recoverSince to 0 and the wait starts over.
                s->recoverSince.store(now, std::memory_order_relaxed);
                s->dropSince.store(0, std::memory_order_relaxed);
            }
            else if (now - since > kLevelChangeHold)
            {
                // The run ends with the step, so the next step up needs another full hold time.
                // The level thus climbs one step at a time.
                s->recoverSince.store(0, std::memory_order_relaxed);
                s->dropSince.store(0, std::memory_order_relaxed);
                if (QelRateShaperStepDropLevel_(s, 1, &raised))
                    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DROP, "%s Drop level set to %u",
                               s->description, static_cast<uint32_t>(raised));
            }
        }
        else
        {
            s->recoverSince.store(0, std::memory_order_relaxed);
        }
    }

    // Read again after the recovery step, so that this packet is already judged by the raised
    // level.
    const uint32_t level = static_cast<uint32_t>(s->dropLevel.load(std::memory_order_relaxed));
    auto logFeedDrop = [&](const char* reason)
    {
        QEL_RS_LOG_PACKET(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DROP, srcId, queueIndex,
                          "%s %s: len %4u, seq# %u, srcId %u, category %u, prio %u, dropLevel %u, "
                          "p-delay %4u, a-delay %4u, thresh %u, avBw %4u, rxBr %u, txBr %4u",
                          s->description, reason, static_cast<uint32_t>(nBytes), seqNum,
                          static_cast<uint32_t>(srcId), category, queueIndex, level, pDelay, aDelay,
                          thresh, Kbps(bandwidth), rx, tx);
    };
    bool dropped = false;
    if (s->params.dropOnFeed)
    {
        // LOW is refused for three reasons: its category is at or above the drop level, the NORM
        // queue is older than this category's threshold, or more than 500 ms are waiting while
        // sending already uses over 95 % of the bandwidth. At 1000000 bit/s the last limit is
        // 950000. The 64-bit product keeps high bandwidths from overflowing. NORM is judged by the
        // drop level alone, and HIGH is not refused here.
        if (queueIndex == QEL_RATE_SHAPER_QUEUE_LOW)
            dropped = category >= level || aDelay > thresh ||
                      (pDelay > 500 && txRate > QelUint64{bandwidth} * 95 / 100);
        else if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM)
            dropped = category >= level;
        if (dropped)
            logFeedDrop("Drop (feed)");
    }

    bool queued = false;
    if (!dropped && queueIndex == QEL_RATE_SHAPER_QUEUE_LOW)
    {
        // LOW packets are never thinned: a full LOW queue refuses them.
        if (QelRateShaperPacketBufferIsFull(q))
        {
            dropped = true;
            logFeedDrop("Drop due (BufferIsFull)");
        }
    }
    else if (!dropped)
    {
        // Thinning: a late or nearly full queue sheds every droppable packet.
        if ((aDelay > Threshold(s, 2) && pDelay > s->params.thinningDelay) || fullness > 80)
        {
            // Takes categories 2 and up out of the queue being fed, NORM or HIGH. The fullness
            // limit is strict: in a queue of 100, 80 waiting packets do not trigger it and 81 do.
            // The packet being fed is not thinned itself and goes on to be queued.
            const uint32_t thinned =
                QelRateShaperQueueEraseAttribute_(s, queueIndex, QEL_RS_ERASE_CATEGORY, 2, NULL);
            if (thinned != 0)
                QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_CLEAN,
                           "%s Queue %u thinned, %u packets removed. p-delay %u -> %u, a-delay "
                           "%u -> %u  BR: av %4u, rx %4u, tx %4u, txInst %4u",
                           s->description, queueIndex, thinned, pDelay,
                           QelRateShaperPDelay_(s, queueIndex), aDelay,
                           QelRateShaperQueueAge_(q, now), Kbps(bandwidth), rx, tx, txInst);
        }
    }

    if (!dropped)
    {
        QelMutexLock(&q->mutex);
        // The values are given by position and must follow the order of the fields in
        // QelRateShaperPacket; the 0 is the erased mark and now the feed time.
        const QelRateShaperPacket entry = {packet, nBytes, rtpTimestamp, category,
                                           now,    0,      srcId,        seqNum};
        // The erased entries of a thinning still hold their slots, so the push can find the ring
        // full even right after one.
        QelRateShaperPacket* slot = QelRateShaperPacketBufferPush(q, &entry);
        if (slot == NULL)
        {
            QelMutexUnlock(&q->mutex);
            QEL_RS_LOG_PACKET(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_DROP, srcId, queueIndex,
                              "%s Drop (overflow): len %4u, seq# %u, srcId %u, prio %u (p-delay "
                              "%4u, a-delay %4u) avBw %4u, rxBr %4u, txBr %4u",
                              s->description, static_cast<uint32_t>(nBytes), seqNum,
                              static_cast<uint32_t>(srcId), queueIndex, pDelay, aDelay,
                              Kbps(bandwidth), rx, tx);
        }
        else
        {
            if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM && srcId >= 0 &&
                srcId < QEL_RATE_SHAPER_SEQ_SOURCES)
            {
                const uint16_t previous = s->lastFedSeq[srcId];
                const uint32_t logQueue =
                    g_qelRateShaper.logPriority.load(std::memory_order_relaxed);
                // The cast makes the check wrap: after 65535 the expected number is 0. A gap or
                // reordering is only logged, and the packet stays queued.
                if (seqNum != static_cast<uint16_t>(previous + 1) &&
                    (logQueue == 1 || logQueue == 3))
                    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_SEQNUM,
                               "%s Sequence number misordered for src %u: prev %u, this %u",
                               s->description, static_cast<uint32_t>(srcId), previous, seqNum);
                s->lastFedSeq[srcId] = seqNum;
            }
            // A frame is a run of consecutive packets with one timestamp: 100, 100, 200 count as 2
            // frames. QelRateShaperPop_ counts down by the same rule.
            if (q->lastPushed == NULL || q->lastPushed->rtpTimestamp != rtpTimestamp)
                ++q->frameCount;
            q->lastPushed = slot;
            if (q->first == NULL)
            {
                // first is NULL only while the queue is empty, so this packet becomes the head and
                // the queue's age starts now. Later heads get their time from QelRateShaperPop_.
                q->first = slot;
                q->oldestTime = now;
            }
            // Must run before the unlock, because the thresholds are guarded by the NORM queue
            // mutex.
            if (queueIndex == QEL_RATE_SHAPER_QUEUE_NORM)
                ProcessThresholds(s);
            QelMutexUnlock(&q->mutex);
            queued = true;
            QEL_RS_LOG_PACKET(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_FEED, srcId, queueIndex,
                              "%s Feed: len %4u, seq# %4u, srcId %3u, category %u, prio %u, "
                              "packets %4u, p-delay %4u, a-delay %4u  BR: av %4u, rx %4u, tx "
                              "%4u, txInst %4u",
                              s->description, static_cast<uint32_t>(nBytes), seqNum,
                              static_cast<uint32_t>(srcId), category, queueIndex,
                              static_cast<uint32_t>(packets + 1), pDelay, aDelay, Kbps(bandwidth),
                              rx, tx, txInst);
        }
    }

    // Both calls are made for refused packets too, so even then the timer is given a chance to
    // start for what is already waiting. They come after the queue mutex has been released.
    QelRateShaperUpdateTrackers_(s, queueIndex, now);
    QelRateShaperStartTimer_(s, now);
    return queued;
}

// ---------------------------------------------------------------- removal

uint32_t QelRateShaperRemoveSourcePackets(QelRateShaper* s, uint32_t queueIndex, int32_t srcId,
                                          uint32_t protectedTimestamp, uint16_t protectedSeqNum,
                                          uint8_t protectedCategory)
{
    if (!s->constructed || s->stopped.load() || queueIndex > QEL_RATE_SHAPER_ALL_QUEUES)
        return 0;
    // Only categories above the protected one may go: with a protected category of 3, categories 4
    // and up are candidates.
    const uint8_t lowestCategory = static_cast<uint8_t>(protectedCategory + 1);
    uint32_t total = 0;
    const uint32_t firstQueue = queueIndex == QEL_RATE_SHAPER_ALL_QUEUES ? 0 : queueIndex;
    const uint32_t lastQueue = queueIndex == QEL_RATE_SHAPER_ALL_QUEUES ? 2 : queueIndex;
    for (uint32_t i = firstQueue; i <= lastQueue; ++i)
    {
        QelRateShaperQueue* q = &s->queues[i];
        QelMutexLocker lock(&q->mutex);
        if (QelRateShaperPacketBufferPeek(q) == NULL)
            continue;
        const QelUint64 sizeBefore = q->len;
        // Reads the delay with this queue's mutex held, which locks the same mutex again and then
        // those of the higher queues, in rising order.
        const uint32_t pDelayBefore = QelRateShaperPDelay_(s, i);
        uint32_t erased = 0;
        for (QelRateShaperPacket* e = q->ring.read; e != q->ring.write; e = Advance(&q->ring, e))
        {
            if (e->erased || e->srcId != srcId || e->category < lowestCategory)
                continue;
            // A protected timestamp of 0 switches this protection off. Otherwise the whole
            // protected frame stays, and so does each packet from the protected sequence number
            // onwards, compared with wrap-around. With 65534 protected, number 2 differs by 4 and
            // stays, while 65530 differs by -4 and may go.
            if (protectedTimestamp != 0 &&
                (e->rtpTimestamp == protectedTimestamp ||
                 static_cast<int16_t>(static_cast<uint16_t>(e->seqNum - protectedSeqNum)) >= 0))
                continue;
            QEL_RATE_ASSERT_("QueueEraseSource", q->len >= e->nBytes);
            q->len -= e->nBytes;
            e->nBytes = 0;
            e->erased = 1;
            ++erased;
            QEL_RS_LOG_PACKET(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_CLEAN, e->srcId, i,
                              "%s Packet erased from queue %u. Reason SOURCE, srcId %u, seq# %u, "
                              "category %u",
                              s->description, i, static_cast<uint32_t>(e->srcId), e->seqNum,
                              e->category);
        }
        if (erased != 0)
            QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_CLEAN,
                       "%s %u packets (src %u) removed from queue %u. Protected: rtpTs %u, dropCat "
                       "%u, seqNum %u. Size: %u -> %u, p-delay: %u -> %u",
                       s->description, erased, static_cast<uint32_t>(srcId), i, protectedTimestamp,
                       protectedCategory, protectedSeqNum, static_cast<uint32_t>(sizeBefore),
                       static_cast<uint32_t>(q->len), pDelayBefore, QelRateShaperPDelay_(s, i));
        total += erased;
    }
    return total;
}

// Erases every queued packet with this sequence number from one queue, whatever its source, a
// single match included.
void QelRateShaperRemoveDuplicateSequenceNum(QelRateShaper* s, uint32_t queueIndex, uint16_t seqNum)
{
    if (!s->constructed || queueIndex >= QEL_RATE_SHAPER_NUM_QUEUES)
        return;
    QelRateShaperQueue* q = &s->queues[queueIndex];
    // Held from the first measurement to the log line, so that the sizes and the erasure describe
    // one state of this queue. The erase routine locks the same recursive mutex again.
    QelMutexLocker lock(&q->mutex);
    const QelUint64 sizeBefore = q->len;
    const uint32_t pDelayBefore = QelRateShaperPDelay_(s, queueIndex);
    QelUint64 removed = 0;
    const uint32_t erased =
        QelRateShaperQueueEraseAttribute_(s, queueIndex, QEL_RS_ERASE_SEQNUM, seqNum, &removed);
    if (erased != 0)
        QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_CLEAN,
                   "%s: %u duplicated seq# %u removed from queue %u. Removed size: %u. Size: %u "
                   "--> %u, p-delay: %u --> %u",
                   s->description, erased, seqNum, queueIndex, static_cast<uint32_t>(removed),
                   static_cast<uint32_t>(sizeBefore), static_cast<uint32_t>(q->len), pDelayBefore,
                   QelRateShaperPDelay_(s, queueIndex));
}

// ---------------------------------------------------------------- thresholds

void QelRateShaperThresholdRegister(QelRateShaper* s, uint32_t type, QelUint64 value,
                                    QelRateShaperThresholdCallback callback, void* userData)
{
    if (!s->constructed || type >= QEL_RATE_SHAPER_NUM_THRESHOLDS)
        return;
    QelMutexLocker lock(&s->queues[QEL_RATE_SHAPER_QUEUE_NORM].mutex);
    QelRateShaperThreshold* t = &s->thresholds[type];
    t->type = type;
    t->value = value;
    t->crossed = 0;
    t->callback = callback;
    t->userData = userData;
    QEL_RS_LOG(s, QEL_LOG_LEVEL_DEBUG, QEL_RS_CAT_THRESH,
               "%s Threshold registered: type %u, value %u", s->description, type,
               static_cast<uint32_t>(value));
}

void QelRateShaperThresholdUnregister(QelRateShaper* s, uint32_t type)
{
    if (!s->constructed || type > QEL_RATE_SHAPER_THRESHOLD_ALL)
        return;
    // Notifications run under this same mutex, so a thread that unregisters waits for one in
    // progress, and userData can be released after the call returns.
    QelMutexLocker lock(&s->queues[QEL_RATE_SHAPER_QUEUE_NORM].mutex);
    if (type == QEL_RATE_SHAPER_THRESHOLD_ALL)
    {
        for (uint32_t t = 0; t < QEL_RATE_SHAPER_NUM_THRESHOLDS; ++t)
            ResetThreshold(s, t);
    }
    else
    {
        ResetThreshold(s, type);
    }
}

// Compares the live measure with the value passed in, not with the registered one, and neither
// calls back nor changes the stored state. A type out of range counts as measuring 0, so only a
// value of 0 is reached.
bool QelRateShaperThresholdCrossed(QelRateShaper* s, uint32_t type, QelUint64 value)
{
    if (type >= QEL_RATE_SHAPER_NUM_THRESHOLDS)
        return value == 0;
    if (!s->constructed)
        return false;
    QelMutexLocker lock(&s->queues[QEL_RATE_SHAPER_QUEUE_NORM].mutex);
    return ThresholdMeasure(s, type) >= value;
}

// ---------------------------------------------------------------- settings

void QelRateShaperSetAvailBandwidth(QelRateShaper* s, uint32_t bitsPerSecond)
{
    if (s->constructed)
        s->availBandwidth.store(bitsPerSecond, std::memory_order_relaxed);
}

uint32_t QelRateShaperGetAvailBandwidth(QelRateShaper* s)
{
    return s->constructed ? s->availBandwidth.load(std::memory_order_relaxed) : 0;
}

QelUint64 QelRateShaperGetDelayThreshold(QelRateShaper* s, uint32_t category)
{
    if (!s->constructed || category >= QEL_RATE_SHAPER_NUM_CATEGORIES)
        return 0;
    return Threshold(s, category);
}

// Scales the thresholds of categories 2 to 7 so that category 7 gets ms and the others keep their
// share. With 300 and 600 at construction, the first has 50 %, so a call with 1000 gives 500 and
// 1000. Categories 0 and 1 keep their values. The shares stay those of construction, so rounding
// does not build up over repeated calls.
void QelRateShaperSetDelayThreshold(QelRateShaper* s, QelUint64 ms)
{
    if (!s->constructed)
        return;
    for (uint32_t c = 2; c < QEL_RATE_SHAPER_NUM_CATEGORIES; ++c)
    {
        const unsigned __int128 scaled =
            static_cast<unsigned __int128>(ms) * s->delayPercent[c] / 100;
        std::atomic_ref<QelUint64>(s->params.delayThreshold[c])
            .store(scaled > UINT64_MAX ? UINT64_MAX : static_cast<QelUint64>(scaled),
                   std::memory_order_relaxed);
    }
}

// Puts the drop level back to the top and ends any run towards a change, without touching queued
// packets or counters.
void QelRateShaperResetDropState(QelRateShaper* s)
{
    if (!s->constructed)
        return;
    s->dropLevel.store(kTopDropLevel);
    s->dropSince.store(0);
    s->recoverSince.store(0);
}

// Builds the prefix of the log lines: type 0 with the name "cam" gives "[Video] cam : ". Without a
// name only the tag and source type change, and hasDescription keeps its value, so a shaper that
// has not been named stays outside the label and source type filters.
void QelRateShaperSetDescription(QelRateShaper* s, const char* name, int32_t sourceType)
{
    if (!s->constructed)
        return;
    const char* tag = sourceType == 2 ? "[Data ]" : sourceType == 0 ? "[Video]" : "[Unsupported]";
    QelStrLCpy(s->tag, tag, sizeof s->tag);
    QelStrLCpy(s->description, tag, sizeof s->description);
    s->sourceType = sourceType;
    if (name != NULL && name[0] != '\0')
    {
        QelStrLCpy(s->name, name, sizeof s->name);
        QelStrLCat(s->description, " ", sizeof s->description);
        QelStrLCat(s->description, s->name, sizeof s->description);
        QelStrLCat(s->description, " : ", sizeof s->description);
        s->hasDescription = 1;
    }
}

const char* QelRateShaperGetDescription(QelRateShaper* s)
{
    // Points into the shaper itself: the text changes with the next QelRateShaperSetDescription
    // and must not be used once the shaper's memory is gone.
    return s->description;
}

bool QelRateShaperHasDescription(QelRateShaper* s)
{
    return s->hasDescription != 0;
}
