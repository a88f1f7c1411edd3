// The display-pacing queue: adds, releases, drops and skips, and the running
// interval statistics behind the early-frame rule.
#include "QelVideoBuffer.h"

#include <atomic>
#include <climits>

#include "QelVideoBufferTesting.h"
#include "QelVideoCommon.h"
#include "QelVideoCommonInternal.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelDequeT.h"

// Queues video frames in media-time order and releases them at the pace of the display.
// QelVideoBufferAddFrame appends; the two getters check the minimum delay, let StartOutput record
// the display interval and drop surplus frames, then hand out the head and remove it.
// QelVideoBufferGetFrame refuses a frame that is too early, while the blocking getter may sleep
// after taking it. Adding, releasing and clearing share the queue, its duration, the output times
// and the statistics under the buffer's mutex. totalDuration has to be recomputed after a change
// to the queue, because the delay rules read it instead of the frames.
QEL_DEQUE_DEFINE(QelVideoBufferImage)

namespace
{

// Limits the queue whatever the media times say: frames with equal times add no duration, so the
// delay limit alone would not stop them.
constexpr size_t kMaxFrames = 16;
constexpr QelTime kMillisecond = 1000000;
constexpr QelTime kDefaultMaxDelay = 70 * kMillisecond;
constexpr QelTime kStatsWindow = 5000000000LL;
// An early frame is held (or waited for) only when it is early by at least
// this much and neither interval is a second or more: after a pause the
// intervals say nothing about the display period.
constexpr QelTime kMinEarly = 10000001;
constexpr QelTime kMaxInterval = 999999999;
// The blocking getter wakes this much before the full early time has passed. As kMinEarly is above
// 10 ms, the sleep is still more than 5 ms.
constexpr QelTime kSleepMargin = 5 * kMillisecond;
// A current delay further than this beyond the queued media time means
// neither side is running; the statistics view then shows the queued time.
constexpr QelTime kStaleDelay = 1001 * kMillisecond;

std::atomic<QelVideoBufferSleepFn> g_sleepForTesting{nullptr};

int Ms(QelTime ns)
{
    return static_cast<int>(ns / kMillisecond);
}

const char* Label(const QelVideoBuffer* b)
{
    return QelStringGetCStr(&b->label);
}

int QueueSize(const QelVideoBuffer* b)
{
    return static_cast<int>(QelDeque_QelVideoBufferImageSize(&b->queue));
}

void StatsConstruct(QelVideoBufferIntervalStats* s, QelAllocator* allocator)
{
    s->allocator = allocator;
    s->windowLength = kStatsWindow;
    // INT64_MAX marks a window with no sample yet, which StatsUpdate tests for. In average and
    // spike it likewise means unset, so the first value is taken whole instead of being smoothed
    // in.
    s->windowStart = INT64_MAX;
    s->maximum = INT64_MIN;
    s->previousMaximum = INT64_MIN;
    s->minimum = INT64_MAX;
    s->previousMinimum = INT64_MAX;
    s->average = INT64_MAX;
    s->spikeCount = 0;
    s->spike = INT64_MAX;
}

// x is a spike when it is more than three times the smoothed average.
bool IsSpike(QelTime x, QelTime average)
{
    // With an average of 16 ms, 48 ms is still normal and 49 ms is a spike. If the product
    // overflows, the true threshold lies above every x for a positive average and below every x
    // for a negative one.
    QelTime threshold;
    if (__builtin_mul_overflow(average, 3, &threshold))
        return average < 0;
    return x > threshold;
}

// Feeds one interval into the current window, then decides whether that window ends. Readers
// combine the current and previous extremes, so a rotation does not wipe out their history.
void StatsUpdate(QelVideoBufferIntervalStats* s, QelTime x, QelTime now)
{
    if (s->windowStart == INT64_MAX)
    {
        s->maximum = s->minimum = x;
        s->windowStart = now;
    }
    else
    {
        // The new value moves the average by a sixteenth before the spike test: average 16 ms and
        // x 80 ms give 20 ms, and 80 exceeds 3 * 20, so x is a spike.
        s->average = s->average == INT64_MAX ? x : s->average + (x - s->average) / 16;
        QelTime v = x;
        if (IsSpike(x, s->average))
        {
            s->spike = s->spike == INT64_MAX ? x : s->spike + (x - s->spike) / 16;
            ++s->spikeCount;
            // The first few spikes of a window do not raise the maximum: one
            // hiccup of the display loop should not make every frame look
            // on time.
            v = s->spikeCount <= 3 ? s->maximum : s->spike;
        }
        if (v > s->maximum)
            s->maximum = v;
        if (v < s->minimum)
            s->minimum = v;
    }
    const QelTime elapsed = now - s->windowStart;
    // With the 5 s window, a sample 6 s after the start rotates the figures, while one 11 s after
    // it only restarts the clock.
    if (elapsed > 2 * s->windowLength)
    {
        // After a long pause the old window says nothing: start a new one
        // but keep its figures until the next rotation.
        s->windowStart = now;
    }
    else if (elapsed > s->windowLength)
    {
        // The average is kept across the rotation, but the spike count and spike average start
        // afresh, so the new window again forgives its first three spikes.
        s->previousMaximum = s->maximum;
        s->maximum = 0;
        s->previousMinimum = s->minimum;
        s->minimum = INT64_MAX;
        s->windowStart = now;
        s->spikeCount = 0;
        s->spike = INT64_MAX;
    }
}

void UpdateDuration(QelVideoBuffer* b)
{
    const QelSizeT size = QelDeque_QelVideoBufferImageSize(&b->queue);
    // The span from first to last media time: frames at 0, 33 and 66 ms give 66 ms, and one frame
    // alone gives 0. The last frame's own display time is not counted.
    b->totalDuration =
        size < 2 ? 0
                 : QelDeque_QelVideoBufferImageBackConst(&b->queue)->frame.elapsedTime -
                       QelDeque_QelVideoBufferImageFrontConst(&b->queue)->frame.elapsedTime;
    QEL_VIDEO_ASSERT(b->totalDuration >= 0, "b->totalDuration >= 0");
}

// The queue must hold a frame. The duration is updated at once because the delay loop in
// QelVideoBufferResize tests it again after each drop.
void DropOldest(QelVideoBuffer* b)
{
    QelDeque_QelVideoBufferImagePopFront(&b->queue);
    UpdateDuration(b);
}

// The mutex and both labels, copied from `other` when given; nothing stays
// made when one fails.
bool ConstructMutexAndLabels(QelVideoBuffer* b, const QelVideoBuffer* other,
                             QelAllocator* allocator)
{
    if (!QelMutexConstruct(&b->mutex))
        return false;
    if (!(other ? QelStringConstructCopy(&b->label, &other->label)
                : QelStringConstructDefault(&b->label, allocator)))
    {
        QelMutexDestruct(&b->mutex);
        return false;
    }
    if (!(other ? QelVideoBufferDebugInfoConstructCopy(&b->debugInfo, &other->debugInfo)
                : QelVideoBufferDebugInfoConstruct(&b->debugInfo, allocator)))
    {
        QelStringDestruct(&b->label);
        QelMutexDestruct(&b->mutex);
        return false;
    }
    return true;
}

// Below the minimum delay: count an underrun and wait for more.
bool Underrun(QelVideoBuffer* b)
{
    ++b->debugInfo.underruns;
    b->waiting = 1;
    return false;
}

// The start of every release: the display's interval counts, then drops and
// skips. False when nothing is left to hand out.
bool StartOutput(QelVideoBuffer* b, QelTime outputInterval, QelTime now)
{
    b->waiting = 0;
    // The interval is recorded before the head frame is judged, so even a call that then hands out
    // nothing adds a sample to the output statistics.
    StatsUpdate(&b->outputStats, outputInterval, now);
    QelVideoBufferResize(b, outputInterval);
    return !QelDeque_QelVideoBufferImageEmpty(&b->queue);
}

// The longest display period seen in this or the last window.
QelTime LongestOutputInterval(const QelVideoBuffer* b)
{
    return b->outputStats.maximum > b->outputStats.previousMaximum ? b->outputStats.maximum
                                                                   : b->outputStats.previousMaximum;
}

// The head frame has been handed out.
void RemoveHead(QelVideoBuffer* b, QelTime now)
{
    // Read before DropOldest removes the head. The next release measures its media step and its
    // display interval from these two values.
    b->lastOutputMediaTime = QelDeque_QelVideoBufferImageFrontConst(&b->queue)->frame.elapsedTime;
    b->lastOutputTime = now;
    DropOldest(b);
    ++b->framesOut;
}

// The record fields that ConstructCopy and Assign carry over, labels aside.
void CopyState(QelVideoBuffer* b, const QelVideoBuffer* other)
{
    b->totalDuration = other->totalDuration;
    b->minDelay = other->minDelay;
    b->maxDelay = other->maxDelay;
    b->waiting = other->waiting;
    b->lastOutputMediaTime = other->lastOutputMediaTime;
    b->lastAddTime = other->lastAddTime;
    b->lastOutputTime = other->lastOutputTime;
    b->framesIn = other->framesIn;
    b->framesOut = other->framesOut;
    b->inputStats = other->inputStats;
    b->outputStats = other->outputStats;
}

void CopyDebugFigures(QelVideoBufferDebugInfo* info, const QelVideoBufferDebugInfo* other)
{
    info->currentDelay = other->currentDelay;
    info->frameRate = other->frameRate;
    info->reserved = other->reserved;
    info->underruns = other->underruns;
    info->overruns = other->overruns;
}

} // namespace

void QelVideoBufferSetSleepForTesting(QelVideoBufferSleepFn sleep)
{
    g_sleepForTesting.store(sleep);
}

// ---------------------------------------------------------------- queue entry

QelVideoBufferImage* QelVideoBufferImageConstruct(QelVideoBufferImage* image,
                                                  const QelVideoFrame* frame,
                                                  uint32_t sequenceNumber, uint8_t flags)
{
    // The frame copy is the only step that can fail, so a null result leaves nothing to destruct.
    if (!QelVideoFrameConstructCopy(&image->frame, frame))
        return nullptr;
    image->sequenceNumber = sequenceNumber;
    image->flags = flags;
    return image;
}

QelVideoBufferImage* QelVideoBufferImageConstructCopy(QelVideoBufferImage* image,
                                                      const QelVideoBufferImage* other)
{
    return QelVideoBufferImageConstruct(image, &other->frame, other->sequenceNumber, other->flags);
}

void QelVideoBufferImageDestruct(QelVideoBufferImage* image)
{
    QelVideoFrameDestruct(&image->frame);
}

// ---------------------------------------------------------------- debug record

QelVideoBufferDebugInfo* QelVideoBufferDebugInfoConstruct(QelVideoBufferDebugInfo* info,
                                                          QelAllocator* allocator)
{
    if (!QelStringConstructDefault(&info->label, allocator))
        return nullptr;
    info->currentDelay = 0;
    info->frameRate = 0;
    info->reserved = 0;
    info->underruns = 0;
    info->overruns = 0;
    return info;
}

QelVideoBufferDebugInfo* QelVideoBufferDebugInfoConstructCopy(QelVideoBufferDebugInfo* info,
                                                              const QelVideoBufferDebugInfo* other)
{
    if (!QelStringConstructCopy(&info->label, &other->label))
        return nullptr;
    CopyDebugFigures(info, other);
    return info;
}

QelVideoBufferDebugInfo* QelVideoBufferDebugInfoAssign(QelVideoBufferDebugInfo* info,
                                                       const QelVideoBufferDebugInfo* other)
{
    if (info == other)
        return info;
    // The label goes first because it can fail; the figures are then still untouched.
    if (!QelStringAssign(&info->label, &other->label))
        return nullptr;
    CopyDebugFigures(info, other);
    return info;
}

bool QelVideoBufferDebugInfoEqual(const QelVideoBufferDebugInfo* a,
                                  const QelVideoBufferDebugInfo* b)
{
    return QelStringEqual(&a->label, &b->label) && a->currentDelay == b->currentDelay &&
           a->frameRate == b->frameRate && a->reserved == b->reserved &&
           a->underruns == b->underruns && a->overruns == b->overruns;
}

void QelVideoBufferDebugInfoDestruct(QelVideoBufferDebugInfo* info)
{
    QelStringDestruct(&info->label);
}

// ---------------------------------------------------------------- buffer

QelVideoBuffer* QelVideoBufferConstruct(QelVideoBuffer* b, QelAllocator* allocator)
{
    if (!ConstructMutexAndLabels(b, nullptr, allocator))
        return nullptr;
    b->allocator = allocator;
    b->totalDuration = 0;
    b->minDelay = 0;
    b->maxDelay = kDefaultMaxDelay;
    b->waiting = 1;
    b->lastOutputMediaTime = 0;
    b->lastAddTime = 0;
    b->lastOutputTime = 0;
    b->framesIn = 0;
    b->framesOut = 0;
    QelDeque_QelVideoBufferImageConstruct(&b->queue, allocator);
    StatsConstruct(&b->inputStats, allocator);
    StatsConstruct(&b->outputStats, allocator);
    return b;
}

QelVideoBuffer* QelVideoBufferConstructCopy(QelVideoBuffer* b, const QelVideoBuffer* other)
{
    if (!ConstructMutexAndLabels(b, other, other->allocator))
        return nullptr;
    b->allocator = other->allocator;
    CopyState(b, other);
    // The copy starts without frames although CopyState has brought totalDuration over. Until a
    // frame is added, a reader must test for an empty queue too, as QelVideoBufferGetDuration
    // does.
    QelDeque_QelVideoBufferImageConstruct(&b->queue, other->allocator);
    return b;
}

QelVideoBuffer* QelVideoBufferAssign(QelVideoBuffer* b, const QelVideoBuffer* other)
{
    if (b == other)
        return b;
    // Both labels are copied before anything changes, so a failure leaves the
    // buffer as it was.
    QelString label;
    if (!QelStringConstructCopy(&label, &other->label))
        return nullptr;
    QelVideoBufferDebugInfo info;
    if (!QelVideoBufferDebugInfoConstructCopy(&info, &other->debugInfo))
    {
        QelStringDestruct(&label);
        return nullptr;
    }
    // The swaps put the new texts into b and the old ones into the temporaries, which are then
    // destroyed. b keeps its own queue, mutex and allocator.
    QelStringSwap(&b->label, &label);
    QelStringSwap(&b->debugInfo.label, &info.label);
    CopyDebugFigures(&b->debugInfo, &info);
    QelStringDestruct(&label);
    QelVideoBufferDebugInfoDestruct(&info);
    CopyState(b, other);
    return b;
}

void QelVideoBufferDestruct(QelVideoBuffer* b)
{
    QelDeque_QelVideoBufferImageDestruct(&b->queue);
    QelVideoBufferDebugInfoDestruct(&b->debugInfo);
    QelStringDestruct(&b->label);
    QelMutexDestruct(&b->mutex);
}

bool QelVideoBufferSetLabel(QelVideoBuffer* b, const char* label)
{
    // A null label counts as an empty one. The debug record carries its own copy of the text; if
    // the first assignment fails, the second is not tried.
    const char* text = label ? label : "";
    return QelStringAssignCStr(&b->label, text) && QelStringAssignCStr(&b->debugInfo.label, text);
}

bool QelVideoBufferSetThresholds(QelVideoBuffer* b, QelTime minDelay, QelTime maxDelay)
{
    QelMutexLocker lock(&b->mutex);
    b->minDelay = minDelay;
    // A negative maximum would drop even the last frame and leave the getters
    // nothing to hand out.
    b->maxDelay = maxDelay < 0 ? 0 : maxDelay;
    return true;
}

bool QelVideoBufferAddFrame(QelVideoBuffer* b, const QelVideoFrame* frame)
{
    QelMutexLocker lock(&b->mutex);
    // Equal times are accepted. An earlier time would make totalDuration negative, so the old
    // frames go first and the queue stays in media order.
    if (!QelDeque_QelVideoBufferImageEmpty(&b->queue) &&
        frame->elapsedTime < QelDeque_QelVideoBufferImageBackConst(&b->queue)->frame.elapsedTime)
    {
        QEL_LOG_WARNING(g_qelVideoBufferLog,
                        "Added frame for (%s) is earlier then the last frame in the buffer. "
                        "Clearing buffer.",
                        Label(b));
        QelDeque_QelVideoBufferImageClear(&b->queue);
    }
    ++b->framesIn;
    b->lastAddTime = QelTimeGetCurrentMonotonicTime();

    QelVideoBufferImage image;
    if (QelVideoBufferImageConstruct(&image, frame, b->framesIn, 0))
    {
        QelDeque_QelVideoBufferImagePushBack(&b->queue, &image);
        QelVideoBufferImageDestruct(&image);
    }
    UpdateDuration(b);
    while (QelDeque_QelVideoBufferImageSize(&b->queue) > kMaxFrames)
    {
        ++b->debugInfo.overruns;
        QEL_LOG_INFO(g_qelVideoBufferLog,
                     "Dropping frame for (%s) due to maximum buffer size limit of %d frames. "
                     "Size %dms. %d Overruns.",
                     Label(b), static_cast<int>(kMaxFrames), Ms(b->totalDuration),
                     static_cast<int>(b->debugInfo.overruns));
        DropOldest(b);
    }
    return true;
}

// Takes no lock itself: StartOutput calls it while the getter holds the mutex.
void QelVideoBufferResize(QelVideoBuffer* b, QelTime outputInterval)
{
    // With the default limit of 70 ms, frames at 0, 33, 66 and 100 ms span 100 ms; one is dropped
    // and the remaining 67 ms pass.
    while (b->totalDuration > b->maxDelay && !QelDeque_QelVideoBufferImageEmpty(&b->queue))
    {
        ++b->debugInfo.overruns;
        QEL_LOG_INFO(g_qelVideoBufferLog,
                     "Dropping frame %d for (%s) due to maximum delay limit of %dms. Size %dms. "
                     "Overruns %d.",
                     static_cast<int>(QelDeque_QelVideoBufferImageFront(&b->queue)->sequenceNumber),
                     Label(b), Ms(b->maxDelay), Ms(b->totalDuration),
                     static_cast<int>(b->debugInfo.overruns));
        DropOldest(b);
    }

    // The display loop has fallen behind when several frames are due at
    // once: keep only the last due frame so that the picture catches up.
    const QelSizeT size = QelDeque_QelVideoBufferImageSize(&b->queue);
    QelSizeT k = 0;
    // A frame is due when its media step from the last output is no longer than the display time
    // that has passed. Media times do not fall along the queue, so the scan stops at the first
    // frame not due.
    while (k < size && QelDeque_QelVideoBufferImageAt(&b->queue, k)->frame.elapsedTime -
                               b->lastOutputMediaTime <=
                           outputInterval)
        ++k;
    if (k == size || k < 2)
        return;
    // Drops k - 1 frames. With the last output at media time 100 ms, an interval of 50 ms and
    // frames at 116, 133, 150 and 166 ms, k is 3: two go and 150 becomes the head.
    for (QelSizeT j = 1; j < k; ++j)
    {
        ++b->debugInfo.overruns;
        QEL_LOG_WARNING(
            g_qelVideoBufferLog,
            "Skipping frame %d (%d of %d) for (%s) due to %dms renderer delay. %d Overruns.",
            static_cast<int>(QelDeque_QelVideoBufferImageFront(&b->queue)->sequenceNumber),
            static_cast<int>(j), static_cast<int>(k - 1), Label(b), Ms(outputInterval),
            static_cast<int>(b->debugInfo.overruns));
        DropOldest(b);
    }
}

bool QelVideoBufferGetFrame(QelVideoBuffer* b, QelVideoFrame* frame)
{
    QelMutexLocker lock(&b->mutex);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    // Before the first release lastOutputTime is 0, so this is the whole clock reading; from one
    // second upwards it switches off the early rule for that frame.
    const QelTime outputInterval = now - b->lastOutputTime;
    if (QelDeque_QelVideoBufferImageEmpty(&b->queue))
        return false;

    const QelTime sinceAdd = now - b->lastAddTime;
    // With a minimum of 30 ms, more than 90 ms without a new frame lets the rest drain. A minimum
    // of 0 skips this branch and imposes no wait in the next one.
    if (b->minDelay != 0 && sinceAdd > 3 * b->minDelay)
    {
        // The producer has stopped: hand out what is left rather than wait
        // for a minimum delay that will never be reached.
        QEL_LOG_DEBUG(g_qelVideoBufferLog,
                      "In/Out delay %dms exceeds minDelay %dms by 3x for (%s) with queue size of "
                      "%d and totalDelay of %dms. Assuming stream stopped transmitting.",
                      Ms(sinceAdd), Ms(b->minDelay), Label(b), QueueSize(b), Ms(b->totalDuration));
    }
    else if (b->totalDuration < b->minDelay)
    {
        return Underrun(b);
    }
    if (!StartOutput(b, outputInterval, now))
        return false;

    QelVideoBufferImage* head = QelDeque_QelVideoBufferImageFront(&b->queue);
    const QelTime inputInterval = head->frame.elapsedTime - b->lastOutputMediaTime;
    const QelTime early = inputInterval - outputInterval;
    // With a media step of 50 ms, 16 ms since the last output and a longest display period of 17
    // ms, the frame is 34 ms early and held. Holding leaves lastOutputTime alone, so at 33 ms it
    // is only 17 ms early and goes out.
    if (early > LongestOutputInterval(b) && early >= kMinEarly && outputInterval <= kMaxInterval &&
        inputInterval <= kMaxInterval)
    {
        QEL_LOG_INFO(g_qelVideoBufferLog,
                     "Frame %d is %dms early for (%s). Queue size: %d Delay: %dms Fps: %d",
                     static_cast<int>(head->sequenceNumber), Ms(early), Label(b), QueueSize(b),
                     Ms(b->totalDuration), static_cast<int>(b->debugInfo.frameRate));
        return false;
    }

    // A frame the caller cannot receive stays queued: reporting success with
    // the caller's old frame would show a stale picture and lose this one.
    if (!QelVideoFrameAssign(frame, &head->frame))
        return false;
    StatsUpdate(&b->inputStats, inputInterval, now);
    RemoveHead(b, now);
    // The shortest step gives the highest rate of the two windows, not a mean: 40 ms gives 25, and
    // 16666667 ns gives 59 because the division cuts off the fraction.
    const QelTime shortest = b->inputStats.minimum < b->inputStats.previousMinimum
                                 ? b->inputStats.minimum
                                 : b->inputStats.previousMinimum;
    // A shortest interval of 0 or less (a producer that restarted its clock)
    // gives no rate.
    b->debugInfo.frameRate = shortest > 0 ? static_cast<uint64_t>(1000000000LL / shortest) : 0;
    return true;
}

// Takes the frame first and then delays the return, so the wait falls between the removal and the
// moment the caller can show it. Below the minimum delay it returns false however long ago the
// last frame was added.
bool QelVideoBufferGetFrameBlocking(QelVideoBuffer* b, QelVideoFrame* frame)
{
    QelTime sleep = 0;
    {
        QelMutexLocker lock(&b->mutex);
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        if (QelDeque_QelVideoBufferImageEmpty(&b->queue))
            return false;
        if (b->totalDuration < b->minDelay)
            return Underrun(b);
        const QelTime outputInterval = now - b->lastOutputTime;
        if (!StartOutput(b, outputInterval, now))
            return false;

        QelVideoBufferImage* head = QelDeque_QelVideoBufferImageFront(&b->queue);
        if (!QelVideoFrameAssign(frame, &head->frame))
            return false;
        // The number and the media step are taken before RemoveHead, which removes the head and
        // overwrites lastOutputMediaTime.
        const uint32_t sequenceNumber = head->sequenceNumber;
        const QelTime inputInterval = head->frame.elapsedTime - b->lastOutputMediaTime;
        RemoveHead(b, now);

        const QelTime early = inputInterval - outputInterval;
        // Waits only for less than one display period; a frame that is early by more is returned
        // without a sleep.
        if (early >= kMinEarly && early < LongestOutputInterval(b) &&
            outputInterval <= kMaxInterval && inputInterval <= kMaxInterval)
        {
            QEL_LOG_INFO(g_qelVideoBufferLog,
                         "Frame %d is %dms early for (%s), sleep. Queue size is %d. Delay is %dms.",
                         static_cast<int>(sequenceNumber), Ms(early), Label(b), QueueSize(b),
                         Ms(b->totalDuration));
            // A frame 12 ms early sleeps for 7 ms. lastOutputTime was set before the sleep, so the
            // next output interval includes it.
            sleep = early - kSleepMargin;
        }
    }
    // Outside the mutex: the producer keeps adding while the display waits.
    if (sleep > 0)
    {
        if (QelVideoBufferSleepFn hook = g_sleepForTesting.load())
            hook(sleep);
        else
            QelThreadSleep(sleep);
    }
    return true;
}

void QelVideoBufferClear(QelVideoBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    QelDeque_QelVideoBufferImageClear(&b->queue);
    // Brings the duration to 0. Counters, statistics and the last output times survive, so the
    // next frame is still judged against the last one handed out.
    UpdateDuration(b);
}

QelTime QelVideoBufferGetDuration(QelVideoBuffer* b)
{
    QelMutexLocker lock(&b->mutex);
    return QelDeque_QelVideoBufferImageEmpty(&b->queue) ? 0 : b->totalDuration;
}

int64_t QelVideoBufferGetDurationInMilliseconds(QelVideoBuffer* b)
{
    return QelVideoBufferGetDuration(b) / kMillisecond;
}

QelVideoBufferDebugInfo* QelVideoBufferGetDebugInfo(QelVideoBuffer* b,
                                                    QelVideoBufferDebugInfo* info)
{
    QelMutexLocker lock(&b->mutex);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const QelTime last = b->lastAddTime > b->lastOutputTime ? b->lastAddTime : b->lastOutputTime;
    const QelTime idle = now - last > 0 ? now - last : 0;
    // The time since the last add or output counts as delay: 66 ms queued and 10 ms idle show 76
    // ms, but after 1200 ms idle only the 66 ms. The figure is stored in the buffer's own record
    // before that is copied out.
    b->debugInfo.currentDelay = idle >= kStaleDelay ? b->totalDuration : b->totalDuration + idle;
    return QelVideoBufferDebugInfoAssign(info, &b->debugInfo);
}
