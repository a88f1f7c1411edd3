#pragma once
// The media tools: the frame rate tracker (distinct frames seen during the
// last second), the frame history tracker (recently handled frames per
// source, forgotten after 2.5 s), the record the history tracker stores and a
// tolerance comparison of two rates.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelUnordered.h"

// Module pair, called from the rate shaper's init table: the categories
// "QelFrameRateTracker" and "QelFrameTracker" and the process-wide mutex of
// the frame rate trackers.
bool QelMediaToolsInit();
void QelMediaToolsUninit();

// Two rates within 10 % of each other (integer arithmetic).
bool QelRateEqual(uint32_t a, uint32_t b);

// ---------------------------------------------------------------- frame rate tracker

#define QEL_FRAME_RATE_TRACKER_BUFFER_SIZE 120

struct QelFrameRateTrackerEntry
{
    uint32_t frameId;
    QelTime time;
};

// Construction, copy, destruction and buffer allocation of all frame rate
// trackers run under one process-wide mutex; each tracker's own recursive
// mutex guards its ring.
struct QelFrameRateTracker
{
    QelFrameRateTrackerEntry* buffer; // 120 entries, or NULL while released
    QelSizeT head;                    // oldest entry
    QelSizeT tail;                    // newest entry
    QelSizeT count;                   // entries in use
    QelMutex mutex;
    QelAllocator* allocator;
};

QelFrameRateTracker* QelFrameRateTrackerConstruct(QelFrameRateTracker* tracker,
                                                  QelAllocator* allocator);
QelFrameRateTracker* QelFrameRateTrackerConstructCopy(QelFrameRateTracker* tracker,
                                                      const QelFrameRateTracker* other);
void QelFrameRateTrackerDestruct(QelFrameRateTracker* tracker);
// A fresh, empty buffer when there is none; false when one exists or the
// allocation fails.
bool QelFrameRateTrackerAllocate(QelFrameRateTracker* tracker);
// Without a buffer the tracker ignores updates (false) and reads 0.
void QelFrameRateTrackerDeallocate(QelFrameRateTracker* tracker);
// True when the frame is recorded or already known.
bool QelFrameRateTrackerUpdateWithTime(QelFrameRateTracker* tracker, uint32_t frameId,
                                       QelTime time);
bool QelFrameRateTrackerUpdate(QelFrameRateTracker* tracker, uint32_t frameId);
// Distinct frames of the last second.
QelSizeT QelFrameRateTrackerGetRateWithTime(QelFrameRateTracker* tracker, QelTime time);
QelSizeT QelFrameRateTrackerGetRate(QelFrameRateTracker* tracker);

// ---------------------------------------------------------------- frame history tracker

struct QelMediaFrameInfo
{
    QelUint64 sourceId; // a 32-bit source id in a 64-bit slot
    QelTime time;       // when the frame was added
    QelUint64 frameId;
    QelUint64 info[3]; // the caller's values
};

QelMediaFrameInfo* QelMediaFrameInfoConstructDefault(QelMediaFrameInfo* entry);
QelMediaFrameInfo* QelMediaFrameInfoConstructCopy(QelMediaFrameInfo* entry,
                                                  const QelMediaFrameInfo* other);
QelMediaFrameInfo* QelMediaFrameInfoAssign(QelMediaFrameInfo* entry,
                                           const QelMediaFrameInfo* other);
void QelMediaFrameInfoDestruct(QelMediaFrameInfo* entry);
bool QelMediaFrameInfoSwap(QelMediaFrameInfo* a, QelMediaFrameInfo* b);
// Byte by byte over the whole record.
bool QelMediaFrameInfoEqual(const QelMediaFrameInfo* a, const QelMediaFrameInfo* b);
// The entries have no order: always false.
bool QelMediaFrameInfoLess(const QelMediaFrameInfo* a, const QelMediaFrameInfo* b);
inline void QelMediaFrameInfoDump(const QelMediaFrameInfo*) {}

// Source id -> frames of that source (several entries per key).
QEL_UNORDERED_DECLARE(QelUint32, QelMediaFrameInfo)

struct QelFrameHistoryTracker
{
    QelUnordered_QelUint32__QelMediaFrameInfo frameMap;
    QelTime lastCleanupTime;
    QelAllocator pool; // the map's nodes (72-byte blocks, 200 per page)
    QelAllocator* allocator;
    QelMutex mutex;
};

QelFrameHistoryTracker* QelFrameHistoryTrackerConstruct(QelFrameHistoryTracker* tracker,
                                                        QelAllocator* allocator);
QelFrameHistoryTracker* QelFrameHistoryTrackerConstructCopy(QelFrameHistoryTracker* tracker,
                                                            const QelFrameHistoryTracker* other);
// Destructs the tracker, then copy-constructs it from the other.
QelFrameHistoryTracker* QelFrameHistoryTrackerAssign(QelFrameHistoryTracker* tracker,
                                                     const QelFrameHistoryTracker* other);
void QelFrameHistoryTrackerDestruct(QelFrameHistoryTracker* tracker);
// True when the frame is stored or already known.
bool QelFrameHistoryTrackerAddFrame(QelFrameHistoryTracker* tracker, uint32_t sourceId,
                                    QelUint64 frameId, const QelUint64 info[3], QelTime time);
// True when known; the frame's three values are copied to info.
bool QelFrameHistoryTrackerHasFrame(QelFrameHistoryTracker* tracker, uint32_t sourceId,
                                    QelUint64 frameId, QelUint64 info[3], QelTime time);
// True when known; entry points at the stored record until the next call.
bool QelFrameHistoryTrackerFindFrame(QelFrameHistoryTracker* tracker, uint32_t sourceId,
                                     QelUint64 frameId, QelMediaFrameInfo** entry, QelTime time);
QelAllocator* QelFrameHistoryTrackerGetAllocator(QelFrameHistoryTracker* tracker);
