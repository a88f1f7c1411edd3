#pragma once
// QelBandwidthManager: the outgoing shaping of a media session. One media
// source per media type (0 video, 1 audio, 2 application data, 3 text,
// 4 message), each with its own rate shaper and nine bit-rate trackers, plus
// one overall tracker. Index 5 addresses every source where an operation
// allows it. Only sources 0..2 are built; operations on 3 and 4 do nothing
// and answer 0. The manager decides nothing: it routes each call to the
// source's shaper or tracker. It has no lock of its own.
#include <cstdint>

#include "QelRateShaper.h"
#include "QelRateTracker.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"

#define QEL_BWMGR_NUM_SOURCES 5
#define QEL_BWMGR_NUM_SHAPED_SOURCES 3
#define QEL_BWMGR_ALL_SOURCES 5
#define QEL_BWMGR_NUM_TRACKERS 9

struct QelBwMgrMediaSource
{
    QelRateShaper shaper; // unshaped (default-constructed) when its queue size is 0
    QelRateTracker bitRateTrackers[QEL_BWMGR_NUM_TRACKERS]; // 1 s each
    uint32_t index;
    uint8_t present; // shaper and trackers were built
};

struct QelBandwidthManager
{
    QelBwMgrMediaSource sources[QEL_BWMGR_NUM_SOURCES];
    QelTime lastReallocTime;
    QelRateTracker overallTracker; // 1 s
    // Set when every source is stopped or shut down at once: the bit-rate
    // operations then do nothing and answer 0, for good.
    std::atomic<uint8_t> stopped;
};

// params: three shaper parameter sets, for sources 0, 1 and 2. NULL on failure.
QelBandwidthManager* QelBandwidthManagerConstruct(QelBandwidthManager* manager,
                                                  QelAllocator* allocator,
                                                  QelTimerManager* timerManager, void* userData,
                                                  QelRateShaperSendCallback sendCallback,
                                                  QelRateShaperDropCallback dropCallback,
                                                  const QelRateShaperParams params[3]);
void QelBandwidthManagerDestruct(QelBandwidthManager* manager);
void QelBwMgrMediaSourceDestruct(QelBwMgrMediaSource* source);

void QelBandwidthManagerStartSource(QelBandwidthManager* manager, uint32_t index);
void QelBandwidthManagerStopSource(QelBandwidthManager* manager, uint32_t index);
void QelBandwidthManagerShutDownSource(QelBandwidthManager* manager, uint32_t index);

// True when the source's shaper took the packet; an unshaped source answers
// false and the caller sends or releases the packet itself.
bool QelBandwidthManagerSend(QelBandwidthManager* manager, uint32_t index, void* packet,
                             QelUint64 nBytes, uint32_t rtpTimestamp, uint16_t seqNum,
                             uint32_t queueIndex, uint8_t category, int32_t srcId);

uint32_t QelBandwidthManagerGetAvailBandwidth(QelBandwidthManager* manager, uint32_t index);
void QelBandwidthManagerSetAvailBandwidth(QelBandwidthManager* manager, uint32_t index,
                                          uint32_t bitsPerSecond);

// An index above 4 or a tracker index above 8 selects the overall tracker.
void QelBandwidthManagerUpdateBitRate(QelBandwidthManager* manager, uint32_t index,
                                      uint32_t trackerIndex, QelUint64 amount, QelTime time);
QelUint64 QelBandwidthManagerGetBitRate(QelBandwidthManager* manager, uint32_t index,
                                        uint32_t trackerIndex, QelTime time);
QelUint64 QelBandwidthManagerGetMax(QelBandwidthManager* manager, uint32_t index,
                                    uint32_t trackerIndex, QelTime time);
// The selected tracker, NULL once stopped or for an absent source.
QelRateTracker* QelBandwidthManagerGetBitRateTracker(QelBandwidthManager* manager, uint32_t index,
                                                     uint32_t trackerIndex);
// The source's tracker, without the stopped check; NULL out of range or for
// an absent source.
QelRateTracker* QelBandwidthManagerGetRateTracker(QelBandwidthManager* manager, uint32_t index,
                                                  uint32_t trackerIndex);

uint32_t QelBandwidthManagerGetLeakyBucketFullness(QelBandwidthManager* manager, uint32_t index,
                                                   uint32_t queueIndex, uint32_t* perMilleOut,
                                                   uint32_t* packetsOut, QelUint64* bytesOut);
uint32_t QelBandwidthManagerGetLeakyBucketDelay(QelBandwidthManager* manager, uint32_t index,
                                                uint32_t queueIndex, uint32_t kind,
                                                uint32_t statType, QelTime time);
void QelBandwidthManagerGetLeakyBucketSts(QelBandwidthManager* manager, uint32_t index,
                                          uint32_t queueIndex, uint32_t kind, uint32_t statType,
                                          uint32_t* delayOut, uint32_t* packetsOut,
                                          uint32_t* droppedOut, int32_t* dropLevelOut);
void QelBandwidthManagerRegisterLeakyBucketThreshold(QelBandwidthManager* manager, uint32_t index,
                                                     uint32_t type, QelUint64 value,
                                                     QelRateShaperThresholdCallback callback,
                                                     void* userData);
void QelBandwidthManagerUnregisterLeakyBucketThreshold(QelBandwidthManager* manager, uint32_t index,
                                                       uint32_t type);
// Erases from all queues the source's packets of category 1 or more; with an
// rtpTimestamp other than 0 only those of other frames before seqNum.
uint32_t QelBandwidthManagerRemoveSourceFromLeakyBucket(QelBandwidthManager* manager,
                                                        uint32_t index, int32_t srcId,
                                                        uint32_t rtpTimestamp, uint16_t seqNum);

// NULL for an absent source.
QelRateShaper* QelBandwidthManagerGetRateShaper(QelBandwidthManager* manager, uint32_t index);
void QelBandwidthManagerSetDescription(QelBandwidthManager* manager, const char* name,
                                       uint32_t index);
const char* QelBandwidthManagerGetDescription(QelBandwidthManager* manager, uint32_t index);
bool QelBandwidthManagerHasDescription(QelBandwidthManager* manager, uint32_t index);

QelTime QelBandwidthManagerGetLastReallocTime(QelBandwidthManager* manager);
void QelBandwidthManagerSetLastReallocTime(QelBandwidthManager* manager, QelTime time);
