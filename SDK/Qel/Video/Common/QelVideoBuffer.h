#pragma once
// The small jitter and lip-sync queue between a video source (decoded remote
// video, the local preview) and the display loop. The producer adds frames as
// they arrive; the display loop asks once per drawn frame whether one is due.
// Frames are released at the pace of their media time; a frame early by more
// than one display period is held back; with a minimum delay the buffer waits
// until that much media time is queued (to line video up with audio); frames
// beyond 16, beyond the maximum delay, or that the display loop has fallen
// behind on are dropped. Every operation on a shared buffer takes its
// recursive mutex; SetLabel, ConstructCopy and Assign do not and are for
// buffers not yet shared.
#include <cstdint>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelDeque.h"
#include "SDK/Qel/Utils/QelString.h"
#include "QelVideoFrame.h"

// One queue entry.
struct QelVideoBufferImage
{
    QelVideoFrame frame;
    uint32_t sequenceNumber; // the buffer's frames-in count when added: the first frame is 1
    uint8_t flags;           // always 0
};

QelVideoBufferImage* QelVideoBufferImageConstruct(QelVideoBufferImage* image,
                                                  const QelVideoFrame* frame,
                                                  uint32_t sequenceNumber, uint8_t flags);
QelVideoBufferImage* QelVideoBufferImageConstructCopy(QelVideoBufferImage* image,
                                                      const QelVideoBufferImage* other);
void QelVideoBufferImageDestruct(QelVideoBufferImage* image);

QEL_DEQUE_DECLARE(QelVideoBufferImage)

// What the statistics view shows of a buffer.
struct QelVideoBufferDebugInfo
{
    QelString label;
    QelTime currentDelay; // ns
    uint64_t frameRate;   // frames per second
    uint64_t reserved;    // stays 0
    uint32_t underruns;
    uint32_t overruns;
};

QelVideoBufferDebugInfo* QelVideoBufferDebugInfoConstruct(QelVideoBufferDebugInfo* info,
                                                          QelAllocator* allocator);
QelVideoBufferDebugInfo* QelVideoBufferDebugInfoConstructCopy(QelVideoBufferDebugInfo* info,
                                                              const QelVideoBufferDebugInfo* other);
// NULL when the label cannot be copied; the record is then unchanged.
QelVideoBufferDebugInfo* QelVideoBufferDebugInfoAssign(QelVideoBufferDebugInfo* info,
                                                       const QelVideoBufferDebugInfo* other);
bool QelVideoBufferDebugInfoEqual(const QelVideoBufferDebugInfo* a,
                                  const QelVideoBufferDebugInfo* b);
void QelVideoBufferDebugInfoDestruct(QelVideoBufferDebugInfo* info);

// Smoothed running figures of one interval (input or output), restarted in
// windows of 5 s so that an old spike does not count forever.
struct QelVideoBufferIntervalStats
{
    QelAllocator* allocator;
    QelTime windowLength;    // 5 s
    QelTime windowStart;     // monotonic; INT64_MAX: no sample yet
    QelTime maximum;         // INT64_MIN initially
    QelTime previousMaximum; // the last window's
    QelTime minimum;         // INT64_MAX initially
    QelTime previousMinimum; // the last window's
    QelTime average;         // 1/16 smoothing; INT64_MAX: none
    uint32_t spikeCount;     // in this window
    QelTime spike;           // smoothed spike value; INT64_MAX: none
};

struct QelVideoBuffer
{
    QelMutex mutex;
    QelAllocator* allocator;
    QelTime totalDuration; // media time from the first to the last queued frame
    QelTime minDelay;      // 0 by default
    QelTime maxDelay;      // 70 ms by default; never negative
    uint8_t waiting;       // holding frames back to reach the minimum delay
    QelTime lastOutputMediaTime;
    QelTime lastAddTime;    // monotonic
    QelTime lastOutputTime; // monotonic
    QelString label;
    uint32_t framesIn;
    uint32_t framesOut;
    QelVideoBufferDebugInfo debugInfo;
    QelDeque_QelVideoBufferImage queue;
    QelVideoBufferIntervalStats inputStats;
    QelVideoBufferIntervalStats outputStats;
};

// NULL, with nothing left allocated, when the mutex or a label cannot be made.
QelVideoBuffer* QelVideoBufferConstruct(QelVideoBuffer* buffer, QelAllocator* allocator);
// Copies thresholds, flags, times, counters, labels, debug info and
// statistics; the copy starts with an empty queue and its own mutex.
QelVideoBuffer* QelVideoBufferConstructCopy(QelVideoBuffer* buffer, const QelVideoBuffer* other);
// The same items into an existing buffer, whose queue and mutex stay; NULL
// when a label cannot be copied.
QelVideoBuffer* QelVideoBufferAssign(QelVideoBuffer* buffer, const QelVideoBuffer* other);
void QelVideoBufferDestruct(QelVideoBuffer* buffer);

// Sets the label used in the log lines and the debug label; false when a copy
// fails.
bool QelVideoBufferSetLabel(QelVideoBuffer* buffer, const char* label);
// Nanoseconds. A negative maximum is taken as 0 (it would drop every frame).
bool QelVideoBufferSetThresholds(QelVideoBuffer* buffer, QelTime minDelay, QelTime maxDelay);

// Queues a copy of the frame; true (a frame that cannot be copied is dropped).
bool QelVideoBufferAddFrame(QelVideoBuffer* buffer, const QelVideoFrame* frame);
// True with the frame filled when one is due; never waits.
bool QelVideoBufferGetFrame(QelVideoBuffer* buffer, QelVideoFrame* frame);
// Takes the head frame when allowed and, outside the mutex, sleeps until it
// is due when it is early by less than the longest display period.
bool QelVideoBufferGetFrameBlocking(QelVideoBuffer* buffer, QelVideoFrame* frame);
// Drops frames beyond the maximum delay and skips the frames the display loop
// has fallen behind on. The caller holds the mutex.
void QelVideoBufferResize(QelVideoBuffer* buffer, QelTime outputInterval);
void QelVideoBufferClear(QelVideoBuffer* buffer);

// Media time spanned by the queue; 0 when it holds fewer than two frames.
QelTime QelVideoBufferGetDuration(QelVideoBuffer* buffer);
// The same in whole milliseconds, truncated.
int64_t QelVideoBufferGetDurationInMilliseconds(QelVideoBuffer* buffer);

// Refreshes the current delay and copies the debug record into `info` (a
// constructed record) under the mutex, so that the statistics view can read
// it while the producer adds. NULL when the label cannot be copied.
QelVideoBufferDebugInfo* QelVideoBufferGetDebugInfo(QelVideoBuffer* buffer,
                                                    QelVideoBufferDebugInfo* info);
