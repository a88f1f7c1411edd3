#pragma once
// QelRateShaper: the leaky-bucket transmit shaper of one outgoing media
// source. Packets are fed with their size, RTP timestamp, sequence number,
// source id, queue and drop category; a timer releases them at the available
// bandwidth through the send callback, or gives them back through the drop
// callback when they had to be discarded. While packets wait, the shaper
// watches the queueing delay and drops the least important packets first.
//
// Queues: 0 LOW, 1 NORM, 2 HIGH; the timer serves HIGH first. Drop
// categories run 0..7, a higher category being less important; categories 0
// and 1 are never dropped for lateness. The drop level (2..8) drops every
// packet whose category is at or above it; it starts at 8.
//
// Delays: the p-delay of queue i is the time the available bandwidth needs
// for everything queued in queues i..2; the a-delay is the age of the oldest
// NORM packet. Both in ms.
//
// Every packet the shaper accepts leaves it through exactly one callback: the
// send callback (whatever it answers, the sender owns the packet afterwards)
// or the drop callback (dropped at release, erased, flushed).
//
// Threads: packets are fed on any thread while the timer runs on its timer
// manager's thread. Lock order: timer mutex, then the queue mutexes in
// ascending order (LOW, NORM, HIGH). The shaper mutex is held while flushed
// packets are handed to the drop callback, and a threshold callback runs with
// the NORM queue's mutex held: neither callback may wait for a thread that
// feeds or destroys this shaper. Send and drop callbacks at release run
// without any shaper lock.
#include <atomic>
#include <cstdint>

#include "QelRateTracker.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/QelTypes.h"

enum
{
    QEL_RATE_SHAPER_QUEUE_LOW = 0,
    QEL_RATE_SHAPER_QUEUE_NORM = 1,
    QEL_RATE_SHAPER_QUEUE_HIGH = 2,
    QEL_RATE_SHAPER_NUM_QUEUES = 3,
    QEL_RATE_SHAPER_ALL_QUEUES = 3, // a queue index that means every queue
};

#define QEL_RATE_SHAPER_NUM_CATEGORIES 8
#define QEL_RATE_SHAPER_NUM_THRESHOLDS 3
#define QEL_RATE_SHAPER_SEQ_SOURCES 1024

// Threshold types (measured on the NORM queue); 3 unregisters all.
enum
{
    QEL_RATE_SHAPER_THRESHOLD_BYTES = 0,
    QEL_RATE_SHAPER_THRESHOLD_FRAMES = 1,
    QEL_RATE_SHAPER_THRESHOLD_FULLNESS = 2,
    QEL_RATE_SHAPER_THRESHOLD_ALL = 3,
};

// Delay kinds and statistic types of QelRateShaperGetDelay/GetSts.
enum
{
    QEL_RATE_SHAPER_DELAY_P = 0, // p-delay of the queue
    QEL_RATE_SHAPER_DELAY_A = 1, // age of the queue's own oldest entry
    QEL_RATE_SHAPER_STAT_CURRENT = 0,
    QEL_RATE_SHAPER_STAT_AVERAGE = 1, // over the last second
    QEL_RATE_SHAPER_STAT_MAX = 2,     // largest among the completed buckets of the last second
    QEL_RATE_SHAPER_STAT_MAX_SINCE_START = 3,
};

struct QelRateShaperParams
{
    QelUint64 queueSize; // packets per queue; 0: unshaped, no shaper is built
    // Per category, the a-delay (ms) above which a packet is late; category
    // 7's is the reference of the proportions and must not be 0.
    QelUint64 delayThreshold[QEL_RATE_SHAPER_NUM_CATEGORIES];
    uint8_t dropOnFeed;             // apply the feed-time drop rules
    QelUint64 minFramesForLateDrop; // frames a queue must hold for a late drop at release
    uint32_t thinningDelay;         // p-delay (ms) that, with a late NORM queue, thins
    uint8_t statsEnabled;           // keep the per-queue statistics trackers
};

// One queued packet, copied by value into the ring.
struct QelRateShaperPacket
{
    void* packet;     // the caller's object, handed back unchanged
    QelUint64 nBytes; // 0 once erased
    uint32_t rtpTimestamp;
    uint8_t category;
    QelTime feedTime;
    uint8_t erased; // removed logically; given to the drop callback when popped
    int32_t srcId;  // -1 matches every log filter
    uint16_t seqNum;
};

// A ring of capacity + 1 slots: full when advancing the write position would
// reach the read position.
struct QelRateShaperPacketBuffer
{
    QelRateShaperPacket* begin;
    QelRateShaperPacket* end;
    QelRateShaperPacket* read;
    QelRateShaperPacket* write;
};

struct QelRateShaperQueue
{
    QelRateShaperPacketBuffer ring;
    QelMutex mutex; // guards the ring, len, frameCount, first, lastPushed, oldestTime
    QelAllocator* allocator;
    QelUint64 len; // queued bytes of the entries not erased
    QelUint64 capacity;
    // Statistics trackers (1 s), present when statsEnabled.
    QelRateTracker pDelayTracker;
    QelRateTracker aDelayTracker;
    QelRateTracker frameCountTracker;
    QelRateTracker packetCountTracker;
    uint8_t hasTrackers;
    uint32_t frameCount; // distinct frames queued
    uint32_t index;
    // Largest values since the last start.
    std::atomic<uint32_t> maxADelay;
    std::atomic<uint32_t> maxPDelay;
    std::atomic<uint32_t> maxPackets;
    std::atomic<uint32_t> maxFrames;
    std::atomic<uint8_t> flushRequested; // served by the timer's next run
    QelRateShaperPacket* first;
    QelRateShaperPacket* lastPushed;
    QelTime oldestTime; // feed time of the head entry, 0 when empty
};

// Returns true when the packet went out.
typedef bool (*QelRateShaperSendCallback)(void* userData, void* packet, uint32_t queueIndex,
                                          uint32_t rtpTimestamp);
typedef void (*QelRateShaperDropCallback)(void* userData, void* packet);
typedef void (*QelRateShaperThresholdCallback)(void* userData, uint32_t type, bool crossed);

struct QelRateShaperCategoryState
{
    std::atomic<QelTime> lastFeedTime;
    std::atomic<uint8_t> active;
};

struct QelRateShaperThreshold
{
    uint32_t type;
    QelUint64 value;
    uint8_t crossed;
    QelRateShaperThresholdCallback callback;
    void* userData;
};

struct QelRateShaper
{
    QelRateShaperQueue queues[QEL_RATE_SHAPER_NUM_QUEUES];
    QelRateShaperSendCallback sendCallback;
    QelRateShaperDropCallback dropCallback;
    void* userData;
    QelTimer timer;
    QelTime scheduledAt;
    QelTime lastSendTime;
    QelMutex mutex;      // guards flushing and destroyedFlag
    QelMutex timerMutex; // guards timerRunning
    uint8_t timerRunning;
    std::atomic<uint32_t> availBandwidth; // bit/s
    std::atomic<uint32_t> droppedCount;
    QelRateShaperParams params;
    std::atomic<uint8_t> stopped;
    // Timer state.
    QelTime estimatedWakeTime; // virtual start of the current or next cycle; 0 when idle
    QelTime scheduledExpiry;
    uint8_t watch; // polling every 10 ms instead of sleeping long
    QelTime lastStatsLog;
    QelRateTracker txInstTracker; // sent bits, 60 ms
    QelRateTracker txTracker;     // sent bits, 1 s
    QelRateTracker rxTracker;     // fed bits, 2 s
    uint8_t constructed;
    QelUint64 burst;
    QelUint64 cycleBytes;
    std::atomic<int32_t> dropLevel;
    std::atomic<QelTime> dropSince;
    std::atomic<QelTime> recoverSince;
    QelRateShaperCategoryState categories[QEL_RATE_SHAPER_NUM_CATEGORIES];
    uint8_t hasDescription;
    char description[128];
    int32_t sourceType;
    char tag[16];
    char name[64];
    uint16_t lastFedSeq[QEL_RATE_SHAPER_SEQ_SOURCES];                  // under the NORM queue mutex
    uint16_t lastSentSeq[QEL_RATE_SHAPER_SEQ_SOURCES];                 // timer thread only
    QelRateShaperThreshold thresholds[QEL_RATE_SHAPER_NUM_THRESHOLDS]; // under the NORM queue mutex
    std::atomic<bool>* destroyedFlag; // the running timer callback's flag, under mutex
    QelUint64 delayPercent[QEL_RATE_SHAPER_NUM_CATEGORIES];
    QelAllocator* allocator;
    std::atomic<uint8_t> congested;
};

// ---------------------------------------------------------------- module
// The ten log categories, the module mutex, the delay histograms; runs the
// module table (utilities, operating-system layer, media tools, rate tracker).
bool QelRateShaperInitialize();
void QelRateShaperUninitialize();

// ---------------------------------------------------------------- object
// A shaper that is not constructed: every operation does nothing or answers 0.
QelRateShaper* QelRateShaperConstructDefault(QelRateShaper* shaper);
// With queueSize 0 the same as QelRateShaperConstructDefault. NULL on failure.
QelRateShaper* QelRateShaperConstruct(QelRateShaper* shaper, const QelRateShaperParams* params,
                                      QelTimerManager* timerManager, void* userData,
                                      QelRateShaperSendCallback sendCallback,
                                      QelRateShaperDropCallback dropCallback,
                                      QelAllocator* allocator);
// Hands every queued packet to the drop callback. May be called from another
// thread while the timer runs, or from inside a send or drop callback.
void QelRateShaperDestruct(QelRateShaper* shaper);
void QelRateShaperStart(QelRateShaper* shaper);
// Refuses feeding; the timer's next run flushes the queues.
void QelRateShaperStop(QelRateShaper* shaper);
// Stops, stops the timer and flushes the queues at once.
void QelRateShaperShutDown(QelRateShaper* shaper);
// The timer flushes the queue on its next run.
void QelRateShaperFlushQueue(QelRateShaper* shaper, uint32_t queueIndex);

// True when queued (the shaper owns the packet until one of the callbacks);
// false when refused (the caller keeps it).
bool QelRateShaperFeedPacket(QelRateShaper* shaper, void* packet, QelUint64 nBytes,
                             uint32_t rtpTimestamp, uint16_t seqNum, uint32_t queueIndex,
                             uint8_t category, int32_t srcId);
// Erases the queued packets of one source whose category is above
// protectedCategory; with a protectedTimestamp other than 0 only those of
// other frames whose sequence numbers precede protectedSeqNum. queueIndex 3:
// all queues. Returns the number erased.
uint32_t QelRateShaperRemoveSourcePackets(QelRateShaper* shaper, uint32_t queueIndex, int32_t srcId,
                                          uint32_t protectedTimestamp, uint16_t protectedSeqNum,
                                          uint8_t protectedCategory);
void QelRateShaperRemoveDuplicateSequenceNum(QelRateShaper* shaper, uint32_t queueIndex,
                                             uint16_t seqNum);

// Thresholds on the NORM queue, edge-triggered: the callback runs on each
// change of the crossed state, and with false whenever the queue empties.
void QelRateShaperThresholdRegister(QelRateShaper* shaper, uint32_t type, QelUint64 value,
                                    QelRateShaperThresholdCallback callback, void* userData);
void QelRateShaperThresholdUnregister(QelRateShaper* shaper, uint32_t type);
bool QelRateShaperThresholdCrossed(QelRateShaper* shaper, uint32_t type, QelUint64 value);

void QelRateShaperSetAvailBandwidth(QelRateShaper* shaper, uint32_t bitsPerSecond);
uint32_t QelRateShaperGetAvailBandwidth(QelRateShaper* shaper);
QelUint64 QelRateShaperGetDelayThreshold(QelRateShaper* shaper, uint32_t category);
// Categories 2..7 get ms scaled by their proportion to category 7.
void QelRateShaperSetDelayThreshold(QelRateShaper* shaper, QelUint64 ms);
void QelRateShaperResetDropState(QelRateShaper* shaper);

void QelRateShaperSetDescription(QelRateShaper* shaper, const char* name, int32_t sourceType);
const char* QelRateShaperGetDescription(QelRateShaper* shaper);
bool QelRateShaperHasDescription(QelRateShaper* shaper);

// Process-wide log filter: label ("" or "*": any), source type (5: any),
// source id (-1: any), queue (3: any) and the interval of the periodic status
// lines (0 leaves it unchanged). labelOut holds at least 64 bytes.
void QelRateShaperSetLogFilter(const char* label, int32_t sourceType, int32_t srcId,
                               uint32_t priority, uint32_t intervalMs);
void QelRateShaperGetLogFilter(char* labelOut, int32_t* sourceTypeOut, int32_t* srcIdOut,
                               uint32_t* priorityOut, uint32_t* intervalOut);
// The minimum lead of every timer arming.
void QelRateShaperSetTimerResolution(uint32_t ms);
// Debug delay added to every arming, a random whole number of ms in the
// range; 0/0 is off. False (nothing set) when min exceeds max.
bool QelRateShaperSetDelayRange(uint32_t minMs, uint32_t maxMs);
void QelRateShaperSetTimerWarningThreshold(uint32_t ms);
uint32_t QelRateShaperGetTimerWarningThreshold();

// The timer's callback.
void QelRateShaperTimerCallback(QelTimer* timer, void* shaper);

// ---------------------------------------------------------------- ring
QelRateShaperPacketBuffer* QelRateShaperPacketBufferConstruct(QelRateShaperQueue* queue,
                                                              QelUint64 capacity,
                                                              QelAllocator* allocator);
void QelRateShaperPacketBufferDestruct(QelRateShaperQueue* queue);
// The new entry, or NULL when full.
QelRateShaperPacket* QelRateShaperPacketBufferPush(QelRateShaperQueue* queue,
                                                   const QelRateShaperPacket* entry);
bool QelRateShaperPacketBufferPop(QelRateShaperQueue* queue, QelRateShaperPacket* entryOut);
QelRateShaperPacket* QelRateShaperPacketBufferPeek(QelRateShaperQueue* queue);
// Entries, erased ones included.
QelUint64 QelRateShaperPacketBufferSize(QelRateShaperQueue* queue);
bool QelRateShaperPacketBufferIsFull(QelRateShaperQueue* queue);
QelRateShaperQueue* QelRateShaperQueueConstruct(QelRateShaperQueue* queue, uint32_t index,
                                                QelUint64 queueSize, bool statsEnabled,
                                                QelAllocator* allocator);
void QelRateShaperQueueDestruct(QelRateShaperQueue* queue);

// ---------------------------------------------------------------- statistics
uint32_t QelRateShaperGetPacketCnt(QelRateShaper* shaper, uint32_t queueIndex);
// Percent full; also per mille, entries and queued bytes. 0 on a stopped shaper.
uint32_t QelRateShaperGetFullness(QelRateShaper* shaper, uint32_t queueIndex, uint32_t* perMilleOut,
                                  uint32_t* packetsOut, QelUint64* bytesOut);
uint32_t QelRateShaperGetDelay(QelRateShaper* shaper, uint32_t queueIndex, uint32_t kind,
                               uint32_t statType, QelTime now);
void QelRateShaperGetSts(QelRateShaper* shaper, uint32_t queueIndex, uint32_t kind,
                         uint32_t statType, uint32_t* delayOut, uint32_t* packetsOut,
                         uint32_t* droppedOut, int32_t* dropLevelOut);

#define QEL_RATE_SHAPER_DELAY_BUCKETS 12

// One delay histogram: a value v (ms) counts in bucket 0 below 4, in bucket b
// (1..10) from 2^(b+1) to below 2^(b+2), in bucket 11 from 4096.
struct QelRateShaperDelayHistogram
{
    QelUint64 buckets[QEL_RATE_SHAPER_DELAY_BUCKETS];
    QelUint64 total;
    uint32_t max;
};

// The three process-wide histograms: timer skew, queueing, send time.
struct QelRateShaperDelayStats
{
    QelRateShaperDelayHistogram timerSkew;
    QelRateShaperDelayHistogram txQueue;
    QelRateShaperDelayHistogram sendCb;
};

void QelRateShaperDelayStatsEnable(bool flag);
// 0: no periodic report.
void QelRateShaperDelayStatsSetLogInterval(uint32_t seconds);
void QelRateShaperClearDelayStats();
// Each bucket in hundredths of a percent of the total; all 0 when disabled or empty.
void QelRateShaperGetTimerDelayStats(uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS]);
void QelRateShaperGetTxDelayStats(uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS]);
void QelRateShaperGetSendTimeStats(uint32_t out[QEL_RATE_SHAPER_DELAY_BUCKETS]);
uint32_t QelRateShaperGetMaxTimerDelay();
uint32_t QelRateShaperGetMaxTxDelay();
// False when disabled.
bool QelRateShaperGetDelayStats(QelRateShaperDelayStats* out);
