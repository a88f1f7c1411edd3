// The encoder plug-in: instance construction and destruction, the 26-slot
// table, the frame queue with the "H264 Encoder" thread and its age filter,
// FIR and NACK answers, parameter changes and the packet overheads.
#include "QelH264SvcEncoderPlugIn.h"

#include <cstring>
#include <strings.h>

#include "QelSvcEncoderInternal.h"
#include "SDK/Qel/Media/Common/QelMediaFrame.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/QelVectorT.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

// Wraps an H.264 encoder as a sender plug-in: callers reach it through one shared function table,
// and each instance owns its encoder, frame queue and worker thread. Encode converts a frame and
// queues it; the thread pops it, applies the age filter and passes it to EncodeSample, while
// synchronous mode calls EncodeSample directly. Feedback handlers steer later frames through
// fields such as nextFrameType, mostly under the instance mutex, while the encoder's own settings
// sit behind a second mutex inside the encoder. Configuration changes go through
// QelH264SvcEncoderPlugInSetParams, which also updates packet overheads and PACE. The queue must
// be stopped before the thread can end.
QEL_VECTOR_DEFINE(QelH264SvcEncoderPlugInNonAsoSliceData)
QEL_VECTOR_DEFINE(QelH264SvcEncoderPlugInNonAsoThreadData)

namespace
{
constexpr uint32_t kCacheSize = 1024;
// Number of per-thread slice lists the constructor creates up front, each one empty and with
// completed at 0.
constexpr uint32_t kNonAsoThreads = 32;

QelH264SvcEncoderPlugIn* Instance(QelEncoder* encoder)
{
    return QelEncoderCastToH264SvcEncoderPlugIn(encoder);
}

// The comparison ignores case, so "h264" also selects AVC mode. A null name counts as not AVC,
// which gives the two-layer setup in the constructor.
bool IsAvcName(const char* name)
{
    return name && strcasecmp(name, "H264") == 0;
}

// Declared ahead of its definition because the constructor needs its address to create the encoder
// thread.
void* RunEncoder(QelThread*, void* userData);

// One table serves every encoder instance. Both it and the built flag are touched only while
// TableMutex is held.
QelEncoderPlugIn g_table;
bool g_tableBuilt = false;
QelMutex* TableMutex()
{
    // A function-local static is initialised exactly once, even when several threads arrive
    // together, so the mutex is constructed before its first user gets the pointer.
    static QelMutex mutex;
    static bool made = QelMutexConstruct(&mutex) != nullptr;
    (void)made;
    return &mutex;
}
} // namespace

// ---------------------------------------------------------------- held slices
QelH264SvcEncoderPlugInNonAsoSliceData* QelH264SvcEncoderPlugInNonAsoSliceDataConstructCopy(
    QelH264SvcEncoderPlugInNonAsoSliceData* data,
    const QelH264SvcEncoderPlugInNonAsoSliceData* other)
{
    // The packet is copied first because it is the only step that can fail; on failure the plain
    // fields are not written and the caller gets null.
    if (!QelDataBufferConstructCopy(&data->packet, &other->packet))
        return nullptr;
    data->sLyr = other->sLyr;
    data->lastSliceForThread = other->lastSliceForThread;
    return data;
}

QelH264SvcEncoderPlugInNonAsoSliceData*
QelH264SvcEncoderPlugInNonAsoSliceDataAssign(QelH264SvcEncoderPlugInNonAsoSliceData* data,
                                             const QelH264SvcEncoderPlugInNonAsoSliceData* other)
{
    // If the buffer assignment fails, sLyr and lastSliceForThread keep their old values and null
    // is returned.
    if (!QelDataBufferAssign(&data->packet, &other->packet))
        return nullptr;
    data->sLyr = other->sLyr;
    data->lastSliceForThread = other->lastSliceForThread;
    return data;
}

void QelH264SvcEncoderPlugInNonAsoSliceDataDestruct(QelH264SvcEncoderPlugInNonAsoSliceData* data)
{
    QelDataBufferDestruct(&data->packet);
}

bool QelH264SvcEncoderPlugInNonAsoSliceDataEqual(const QelH264SvcEncoderPlugInNonAsoSliceData*,
                                                 const QelH264SvcEncoderPlugInNonAsoSliceData*)
{
    // Negating a string literal always gives false, so this assertion fires on every call. Held
    // slices may be stored and copied in a vector but must not be searched for by value.
    QEL_ASSERT(!"no equality for held slices");
    return false;
}

bool QelH264SvcEncoderPlugInNonAsoSliceDataLess(const QelH264SvcEncoderPlugInNonAsoSliceData*,
                                                const QelH264SvcEncoderPlugInNonAsoSliceData*)
{
    // Fires on every call in the same way, so a vector of held slices must not be sorted.
    QEL_ASSERT(!"no order for held slices");
    return false;
}

QelH264SvcEncoderPlugInNonAsoThreadData* QelH264SvcEncoderPlugInNonAsoThreadDataConstructCopy(
    QelH264SvcEncoderPlugInNonAsoThreadData* data,
    const QelH264SvcEncoderPlugInNonAsoThreadData* other)
{
    // Copies the whole nested slice list, so one copy of the thread data can cost several packet
    // copies, and a failure in any of them is reported as null.
    if (!QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataConstructCopy(&data->packets,
                                                                       &other->packets))
        return nullptr;
    data->completed = other->completed;
    return data;
}

QelH264SvcEncoderPlugInNonAsoThreadData*
QelH264SvcEncoderPlugInNonAsoThreadDataAssign(QelH264SvcEncoderPlugInNonAsoThreadData* data,
                                              const QelH264SvcEncoderPlugInNonAsoThreadData* other)
{
    if (!QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataAssign(&data->packets, &other->packets))
        return nullptr;
    data->completed = other->completed;
    return data;
}

void QelH264SvcEncoderPlugInNonAsoThreadDataDestruct(QelH264SvcEncoderPlugInNonAsoThreadData* data)
{
    // Only the list needs releasing; completed is a plain value.
    QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataDestruct(&data->packets);
}

bool QelH264SvcEncoderPlugInNonAsoThreadDataEqual(const QelH264SvcEncoderPlugInNonAsoThreadData*,
                                                  const QelH264SvcEncoderPlugInNonAsoThreadData*)
{
    QEL_ASSERT(!"no equality for held slice lists");
    return false;
}

bool QelH264SvcEncoderPlugInNonAsoThreadDataLess(const QelH264SvcEncoderPlugInNonAsoThreadData*,
                                                 const QelH264SvcEncoderPlugInNonAsoThreadData*)
{
    QEL_ASSERT(!"no order for held slice lists");
    return false;
}

// ---------------------------------------------------------------- frame statistics
uint8_t QelH264SvcEncodedFrameStatsGetQp(const QelH264SvcEncodedFrameStats* stats, uint32_t layer)
{
    // Statistics exist for layers 0 and 1 only. A larger index gives 0, so a caller cannot tell a
    // bad index from a stored value of 0.
    return layer < 2 ? stats->qp[layer] : 0;
}
bool QelH264SvcEncodedFrameStatsWasSkipped(const QelH264SvcEncodedFrameStats* stats, uint32_t layer)
{
    // An index of 2 or more reads as not skipped instead of reaching past the array.
    return layer < 2 && stats->skipped[layer] != 0;
}
uint32_t QelH264SvcEncodedFrameStatsGetTemporalLayer(const QelH264SvcEncodedFrameStats* stats)
{
    return stats->temporalLayer;
}
uint32_t QelH264SvcEncodedFrameStatsGetTMode(const QelH264SvcEncodedFrameStats* stats)
{
    return stats->tMode;
}
uint32_t QelH264SvcEncodedFrameStatsGetNumSLyrs(const QelH264SvcEncodedFrameStats* stats)
{
    return stats->numSLyrs;
}

// ---------------------------------------------------------------- construction
QelH264SvcEncoderPlugIn* QelEncoderCastToH264SvcEncoderPlugIn(QelEncoder* encoder)
{
    // Plain reinterpretation without a check: it holds only while base is the first member of the
    // instance and the encoder came from this plug-in's Create.
    return reinterpret_cast<QelH264SvcEncoderPlugIn*>(encoder);
}

// Expects an item whose image was fully constructed. Where conversion failed,
// QelH264SvcEncoderPlugInEncode deallocates the bare item instead, because there is no image to
// destruct.
void QelSvcEncoderFreeItem_(QelH264SvcEncoderPlugIn* instance, QelSvcEncoderQueueItem* item)
{
    QelYuv420ImageDestruct(&item->image);
    QelAllocatorDeallocate(instance->allocator, item, sizeof *item);
}

QelH264SvcEncoderPlugIn*
QelH264SvcEncoderPlugInConstruct(QelH264SvcEncoderPlugIn* instance, const QelSource* source,
                                 const QelMedia* media, QelClientSender* owner, void* hostUserData,
                                 QelAllocator* allocator)
{
    // Every field not set below relies on this zero fill, among them averageFrameAge, synchronous,
    // leakyBucketThreshold and the byte counters.
    memset(static_cast<void*>(instance), 0, sizeof *instance);
    instance->allocator = allocator;
    // Undo list: each step that succeeded adds what its failure path must
    // release, in reverse order.
    int built = 0;
    // Each test uses >=, so a failure releases its own level and all lower ones. With built at 5,
    // for example, the encoder, thread, queue and both mutexes go, in that order, and nothing
    // above is touched. A new construction step needs its own number here and a matching release
    // in the destructor.
    auto fail = [&]() -> QelH264SvcEncoderPlugIn*
    {
        if (built >= 10)
            QelEncoderDestruct(&instance->base);
        if (built >= 9)
        {
            QelDataBufferDestruct(&instance->codecVersionSei);
            QelDataBufferDestruct(&instance->scalabilitySei);
        }
        if (built >= 8)
            QelPaceDestruct(&instance->pace);
        if (built >= 7)
        {
            QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataDestruct(&instance->nonAsoThreadData);
            QelVector_QelDataBufferDestruct(&instance->pendingSlices);
        }
        if (built >= 6)
        {
            QelRateTrackerDestruct(&instance->intraFrames);
            QelRateTrackerDestruct(&instance->encodedFrames);
            QelRateTrackerDestruct(&instance->inputFrames);
        }
        if (built >= 5)
            QelH264EncoderDestruct(&instance->encoder);
        if (built >= 4)
            QelThreadDestruct(&instance->encoderThread);
        if (built >= 3)
            QelQueueDestruct(&instance->frameQueue);
        if (built >= 2)
            QelMutexDestruct(&instance->encodeMutex);
        if (built >= 1)
            QelMutexDestruct(&instance->mutex);
        return nullptr;
    };

    if (!QelMutexConstruct(&instance->mutex))
        return fail();
    built = 1;
    if (!QelMutexConstruct(&instance->encodeMutex))
        return fail();
    built = 2;
    if (!QelQueueConstruct(&instance->frameQueue, 2, allocator))
        return fail();
    built = 3;
    // Halfway between the lowest and highest thread priority the platform layer reports.
    const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    // This only creates the thread; it starts at the very end, because RunEncoder works on the
    // instance and must not see it half built.
    if (!QelThreadConstruct(&instance->encoderThread, "H264 Encoder", priority, 0, RunEncoder,
                            instance))
        return fail();
    built = 4;

    // A missing source is treated as type 0. Type 2 turns on the synthetic setting below and also
    // makes Encode drop frames while the leaky bucket threshold is crossed.
    instance->sourceType = source ? static_cast<uint32_t>(QelSourceGetType(source)) : 0;
    QelH264EncCfg cfg;
    QelH264EncCfgConstructDefault(&cfg);
    if (instance->sourceType == 2)
        QelH264EncCfgSetSynthetic(&cfg, true);
    // A starting size only; QelSvcEncoderApplySize_ can replace it later through the normal
    // configuration path.
    QelH264EncCfgSetResolution(&cfg, 32, 32);
    const bool avc = IsAvcName(QelStringGetCStr(&media->codecMimeType));
    // The value 2 marks AVC for the rest of the code: it switches the cache size to 0 and selects
    // the smaller packet overhead.
    instance->encodingMode = avc ? 2 : 0;
    instance->packetizationMode = -1;
    const uint32_t numLayers = avc ? 1 : 2;
    QelH264EncSLyrCfg layers[2];
    // One entry longer than the largest layer count, so the list handed to the encoder always ends
    // in null: one layer and two nulls for AVC, two layers and one null otherwise.
    const QelH264EncSLyrCfg* layerList[3] = {nullptr, nullptr, nullptr};
    for (uint32_t s = 0; s < numLayers; s++)
    {
        QelH264EncSLyrCfgConstructDefault(&layers[s]);
        QelH264EncSLyrCfgSetSMode(&layers[s], 1);
        if (avc)
            QelH264EncSLyrCfgSetTMode(&layers[s], 1);
        layerList[s] = &layers[s];
    }
    // The result is kept instead of tested at once, so the layer and encoder configurations are
    // destructed on both the good and the bad path.
    bool encoderOk = QelH264EncoderConstruct(&instance->encoder, &cfg, layerList, allocator);
    for (uint32_t s = 0; s < numLayers; s++)
        QelH264EncSLyrCfgDestruct(&layers[s]);
    QelH264EncCfgDestruct(&cfg);
    if (!encoderOk)
        return fail();
    built = 5;
    // Only the non-AVC setup receives an operating mode, here a default one. By now built is 5, so
    // a refusal also destructs the encoder.
    if (!avc)
    {
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        encoderOk = QelH264EncoderSetOperatingMode(&instance->encoder, &mode);
        QelOperatingModeDestruct(&mode);
        if (!encoderOk)
            return fail();
    }

    const QelTime second = QelTimeSecs(1);
    if (!QelRateTrackerConstruct(&instance->inputFrames, second, allocator) ||
        !QelRateTrackerConstruct(&instance->encodedFrames, second, allocator) ||
        !QelRateTrackerConstruct(&instance->intraFrames, second, allocator))
    {
        // The trackers are plain until they allocate: destructing all three is
        // safe whichever failed.
        built = 6;
        return fail();
    }
    built = 6;
    QelVector_QelDataBufferConstructDefault(&instance->pendingSlices, allocator);
    QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataConstructDefault(&instance->nonAsoThreadData,
                                                                      allocator);
    built = 7;
    // Template for the resize below, which fills all 32 entries from it. Its list is empty, so the
    // entries start without packets.
    QelH264SvcEncoderPlugInNonAsoThreadData empty;
    QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataConstructDefault(&empty.packets, allocator);
    empty.completed = 0;
    if (!QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataResize(&instance->nonAsoThreadData,
                                                                 kNonAsoThreads, &empty))
        return fail();
    QelH264EncoderSetGetPacketOverheadCallback(&instance->encoder, GetActualPacketOverhead);
    // The same value a FIR sets, so a new encoder behaves as if a FIR were pending, and NACKs are
    // answered with false until the value changes.
    instance->nextFrameType = 3;

    if (!QelPaceConstruct(&instance->pace, allocator))
        return fail();
    built = 8;
    // PACE stays off until QelH264SvcEncoderPlugInEnablePace is called.
    QelPaceSetEnable(&instance->pace, false);
    if (!QelDataBufferConstruct(&instance->scalabilitySei, 1024, allocator) ||
        !QelDataBufferConstruct(&instance->codecVersionSei, 256, allocator))
    {
        // Set before failing so that the first buffer is released when only the second could not
        // be made. The undo step then destructs both, including the one that did not succeed.
        built = 9;
        return fail();
    }
    built = 9;
    // The buffers are created with room for 1024 and 256 bytes, but their content starts out
    // empty.
    QelDataBufferSetLength(&instance->scalabilitySei, 0);
    QelDataBufferSetLength(&instance->codecVersionSei, 0);
    QelH264EncoderRegisterGdCallback(&instance->encoder, QelH264SvcEncoderOnGdInfoSignal, instance);
    instance->pacsiEncoder = EncodePacsi;

    // Connects the instance to the shared table, which is built at this point if no one has asked
    // for it yet.
    if (!QelEncoderConstructBase(&instance->base, QelH264SvcEncoderPlugInGetPlugIn(), media, owner))
        return fail();
    built = 10;

    instance->maxSlicePayload = 1200;
    instance->fec[0] = 1;
    instance->arbitrarySliceOrder[1] = 1;
    instance->arbitrarySliceOrder[2] = 1;
    const uint32_t clockRate = QelMediaGetClockRate(media);
    // A media description that reports a clock rate of 0 falls back to 90000, the usual RTP clock
    // for video.
    instance->rtpClockRate = clockRate ? clockRate : 90000;
    instance->prevSampleTime = INT64_MAX;
    instance->tailSliceAggregation = 1;
    instance->sendCodecVersionSei = 1;

    // Last step that can fail. The thread first waits on the empty queue, and no frame can be
    // queued until Create has returned the encoder, so the age threshold set below is in place
    // before RunEncoder reads it.
    if (!QelThreadStart(&instance->encoderThread))
        return fail();
    instance->hostUserData = hostUserData;
    // In milliseconds, compared with averageFrameAge in the age filter.
    instance->ageBasedEncodingThresh = 40;
    return instance;
}

// The order matters. Stopping the queue lets RunEncoder leave its blocking pop, and the thread has
// to be finished before the queue and encoder it uses are destructed. The encoder goes before the
// mutexes, since its callbacks lock instance->mutex.
void QelH264SvcEncoderPlugInDestruct(QelH264SvcEncoderPlugIn* instance)
{
    QelQueueStop(&instance->frameQueue);
    QelThreadDestruct(&instance->encoderThread);
    // Items a stop left behind.
    void* item = nullptr;
    // After a stop, TryPop answers STOPPED while it still hands out an item. Any other status ends
    // the loop, so item is never used without having been filled.
    while (QelQueueTryPop(&instance->frameQueue, &item) == QEL_QUEUE_POP_STATUS_STOPPED)
        QelSvcEncoderFreeItem_(instance, static_cast<QelSvcEncoderQueueItem*>(item));
    QelQueueDestruct(&instance->frameQueue);
    QelH264EncoderDestruct(&instance->encoder);
    QelMutexDestruct(&instance->mutex);
    QelMutexDestruct(&instance->encodeMutex);
    QelRateTrackerDestruct(&instance->intraFrames);
    QelRateTrackerDestruct(&instance->encodedFrames);
    QelRateTrackerDestruct(&instance->inputFrames);
    QelVector_QelDataBufferDestruct(&instance->pendingSlices);
    QelEncoderDestruct(&instance->base);
    QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataDestruct(&instance->nonAsoThreadData);
    QelPaceDestruct(&instance->pace);
    QelDataBufferDestruct(&instance->codecVersionSei);
    QelDataBufferDestruct(&instance->scalabilitySei);
}

// ---------------------------------------------------------------- the table
QelEncoderPlugIn* QelH264SvcEncoderPlugInGetPlugIn()
{
    // Held for the whole call, so a second thread cannot receive the table while the first is
    // still filling it.
    QelMutexLocker lock(TableMutex());
    if (!g_tableBuilt)
    {
        // Slots are matched by position. Several neighbours share a signature, such as the frame
        // rate and bit rate setters or Pause and Resume, so swapping two of them would still
        // compile and silently call the wrong one.
        QelEncoderPlugInConstruct(
            &g_table, QelH264SvcEncoderPlugInCreate, QelH264SvcEncoderPlugInDestroy,
            QelH264SvcEncoderPlugInEncode, QelH264SvcEncoderPlugInPreferredMediaFormat,
            QelH264SvcEncoderPlugInMediaFormat, QelH264SvcEncoderPlugInSetTargetResolution,
            QelH264SvcEncoderPlugInSetTargetFrameRate, QelH264SvcEncoderPlugInSetTargetBitRate,
            QelH264SvcEncoderPlugInGetInputFrameRate, QelH264SvcEncoderPlugInGetNominalBitRate,
            QelH264SvcEncoderPlugInGetPreferredBitRate, QelH264SvcEncoderPlugInGetBitRateRange,
            QelH264SvcEncoderPlugInGetCacheSize, QelH264SvcEncoderPlugInProcessNack,
            QelH264SvcEncoderPlugInProcessFir, QelH264SvcEncoderPlugInProcessReceiverReport,
            QelH264SvcEncoderPlugInReset, QelH264SvcEncoderPlugInStop,
            QelH264SvcEncoderPlugInProcessLeakyBucketThresholdNotification,
            QelH264SvcEncoderPlugInGetVersion, QelH264SvcEncoderPlugInSetVersion,
            QelH264SvcEncoderPlugInPause, QelH264SvcEncoderPlugInResume,
            QelH264SvcEncoderPlugInDoesRtx, QelH264SvcEncoderPlugInSetPaceParams,
            QelH264SvcEncoderPlugInGetCurrentQuality);
        g_tableBuilt = true;
    }
    return &g_table;
}

QelEncoder* QelH264SvcEncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                          QelClientSender* owner, void* hostUserData,
                                          QelAllocator* allocator)
{
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(
        QelAllocatorAllocate(allocator, sizeof(QelH264SvcEncoderPlugIn)));
    if (!instance)
        return nullptr;
    // On failure the constructor has already undone its own work, so only the raw memory is left
    // to return.
    if (!QelH264SvcEncoderPlugInConstruct(instance, source, media, owner, hostUserData, allocator))
    {
        QelAllocatorDeallocate(allocator, instance, sizeof *instance);
        return nullptr;
    }
    return &instance->base;
}

void QelH264SvcEncoderPlugInDestroy(QelEncoder* encoder)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    // Read before the destructor runs, because the memory must go back to the same allocator after
    // the instance is no longer valid.
    QelAllocator* allocator = instance->allocator;
    QelH264SvcEncoderPlugInDestruct(instance);
    QelAllocatorDeallocate(allocator, instance, sizeof *instance);
}

// Returns true when the frame was handled, which includes a deliberate drop. False means it was
// missing, of the wrong source type, could not be converted, or could not be queued.
bool QelH264SvcEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    if (!frame || frame->sourceType != 0)
        return false;
    QelVideoFrame* video = QelVideoFrameCastFromMediaFrame(frame);
    // Default to square pixels before asking the frame for its ratio.
    uint32_t parNum = 1;
    uint32_t parDen = 1;
    QelVideoFrameGetPixelAspectRatio(video, &parNum, &parDen);
    // Synchronous mode encodes on the caller's thread. It bypasses the queue and the age filter,
    // so the age passed on is 0, and the image is released as soon as EncodeSample returns.
    if (instance->synchronous)
    {
        QelYuv420Image image;
        if (!QelYuv420ImageConstructFromVideoFrame(&image, video, instance->allocator))
        {
            char text[5];
            QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                          "Unable to convert video frame with format: %s",
                          QelMediaFormatToCStr(&frame->format, text));
            return false;
        }
        EncodeSample(instance, &image, parNum, parDen, QelVideoFrameGetTimeStamp(video),
                     QelVideoFrameGetElapsedTime(video), 0, QelTimeGetCurrentMonotonicTime());
        QelYuv420ImageDestruct(&image);
        return true;
    }
    // While the threshold is crossed, a type 2 source drops the new frame as well as everything
    // waiting. This still counts as success, so the caller does not see an error.
    if (instance->sourceType == 2 && instance->leakyBucketThreshold != 0)
    {
        FlushSampleQueue_(instance);
        return true;
    }
    auto* item = static_cast<QelSvcEncoderQueueItem*>(
        QelAllocatorAllocate(instance->allocator, sizeof(QelSvcEncoderQueueItem)));
    if (!item)
        return false;
    bool converted = false;
    // A frame already in YUV420 carries a ready QelYuv420Image as its frame pointer and takes the
    // copy path; a null pointer there counts as a failed conversion.
    if (QelMediaFormatToFourCC(&frame->format) == QelVideoFrameGetYuv420FourCC())
    {
        auto* shared = static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(video));
        converted = shared && QelYuv420ImageConstructCopy(&item->image, shared);
    }
    else
    {
        // The pitch of a packed buffer is its absolute width times the pixel
        // size, which the dispatcher derives from the format.
        const int32_t width = video->width < 0 ? -video->width : video->width;
        converted = QelYuv420ImageConstructUsingMediaFormat(
                        &item->image, &frame->format, QelVideoFrameGetFrame(video), width, width,
                        video->height, instance->allocator, instance->allocator) != nullptr;
    }
    if (!converted)
    {
        // Only the item's memory is returned, since no image was constructed in it.
        QelAllocatorDeallocate(instance->allocator, item, sizeof *item);
        return false;
    }
    item->timestamp = QelVideoFrameGetTimeStamp(video);
    item->elapsedTime = QelVideoFrameGetElapsedTime(video);
    // Taken after the conversion, so the age measured later covers waiting in the queue and not
    // the time spent converting.
    item->queuedAt = QelTimeGetCurrentMonotonicTime();
    item->parNumerator = parNum;
    item->parDenominator = parDen;
    // A successful push hands the item to the consumer side, which frees it. After that point this
    // function must not touch it; only a failed push leaves it to be freed here.
    if (!QelQueuePush(&instance->frameQueue, item))
    {
        QelSvcEncoderFreeItem_(instance, item);
        return false;
    }
    return true;
}

// Frees waiting frames without encoding them. A frame the encoder thread has already popped is not
// affected.
void FlushSampleQueue_(QelH264SvcEncoderPlugIn* instance)
{
    void* item = nullptr;
    for (;;)
    {
        const QelQueuePopStatus status = QelQueueTryPop(&instance->frameQueue, &item);
        // OK and STOPPED both deliver an item, so both must be freed; every other status means
        // nothing was handed out.
        if (status != QEL_QUEUE_POP_STATUS_OK && status != QEL_QUEUE_POP_STATUS_STOPPED)
            return;
        QelSvcEncoderFreeItem_(instance, static_cast<QelSvcEncoderQueueItem*>(item));
    }
}

// Decides by a running average, not by the single frame's age, so one late frame rarely causes a
// drop, and drops continue until the average has come down again. Refused frames also update the
// average. Only the encoder thread calls this in RunEncoder, and averageFrameAge is changed
// without a lock.
bool QelSvcEncoderPassesAgeFilter_(QelH264SvcEncoderPlugIn* instance, QelTime now, QelTime queuedAt)
{
    const int64_t age = now - queuedAt;
    QelMutexLock(&instance->encoder.mutex);
    const uint32_t mode = instance->encoder.cfg.ageBasedEncodingMode;
    QelMutexUnlock(&instance->encoder.mutex);
    // Mode 2 turns the filter off and leaves the average where it was.
    if (mode == 2)
        return true;
    // Nine parts old average and one part new age in milliseconds, rounded down. From an average
    // of 40, an age of 49 ms gives 409 / 10 = 40 and passes the threshold of 40, while 50 ms gives
    // 410 / 10 = 41 and is refused. If a frame of age 0 follows, 369 / 10 = 36 passes again.
    instance->averageFrameAge = static_cast<int32_t>(
        (static_cast<int64_t>(instance->averageFrameAge) * 9 + age / 1000000) / 10);
    QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog,
                  "Aged Based Encoding: curTime: %lldns; pushTime: %lldns; frameAge: %lldns.",
                  static_cast<long long>(now), static_cast<long long>(queuedAt),
                  static_cast<long long>(age));
    return instance->averageFrameAge <= instance->ageBasedEncodingThresh;
}

namespace
{
// Body of the encoder thread. It sleeps in the pop until a frame or a stop arrives, and ends only
// when the queue is both stopped and empty, so it also clears out whatever was waiting at the
// stop.
void* RunEncoder(QelThread*, void* userData)
{
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
    for (;;)
    {
        void* taken = nullptr;
        const QelQueuePopStatus status = QelQueuePop(&instance->frameQueue, &taken);
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            break;
        auto* item = static_cast<QelSvcEncoderQueueItem*>(taken);
        // Items popped after a stop arrive with status STOPPED. They skip this block and are freed
        // unencoded, which keeps shutdown short.
        if (status == QEL_QUEUE_POP_STATUS_OK)
        {
            const QelTime start = QelTimeGetCurrentMonotonicTime();
            // The age handed to EncodeSample uses the same start time as the filter, so both judge
            // the frame by the same figure.
            const int64_t age = start - item->queuedAt;
            const bool encode = QelSvcEncoderPassesAgeFilter_(instance, start, item->queuedAt);
            if (encode)
                EncodeSample(instance, &item->image, item->parNumerator, item->parDenominator,
                             item->timestamp, item->elapsedTime, age, start);
            else
            {
                QEL_LOG_INFO(g_qelH264SvcEncoderPlugInFrameDropLog,
                             "source %u. Sample not encoded due to Age-based Encoding.",
                             instance->sourceType);
                QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog,
                              "source %u. Sample not encoded due to Age-based Encoding.",
                              instance->sourceType);
            }
            // The difference is in nanoseconds, so the logged number is in microseconds. It is
            // also written for frames the filter refused.
            QEL_LOG_INFO(g_qelH264SvcEncoderPlugInLog, "Encoded in %lld",
                         static_cast<long long>((QelTimeGetCurrentMonotonicTime() - start) / 1000));
        }
        // Reached for encoded, refused and leftover items alike; this is the one place the thread
        // gives up ownership.
        QelSvcEncoderFreeItem_(instance, item);
    }
    return nullptr;
}
} // namespace

bool QelH264SvcEncoderPlugInPreferredMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, QelVideoFrameGetYuv420FourCC());
    const bool ok = QelVector_QelMediaFormatPushBack(formats, &format);
    QelMediaFormatDestruct(&format);
    return ok;
}

bool QelH264SvcEncoderPlugInMediaFormat(QelEncoder* encoder, QelVector_QelMediaFormat* formats)
{
    // The preferred YUV420 format is pushed before the converter adds the formats it can take.
    QelH264SvcEncoderPlugInPreferredMediaFormat(encoder, formats);
    QelYuv420ImageGetMediaFormats(formats);
    return true;
}

// Size and frame rate requests through the table have no effect; the encoder's size changes
// through the configuration functions further down.
void QelH264SvcEncoderPlugInSetTargetResolution(QelEncoder*, const QelEncoderSize*) {}

void QelH264SvcEncoderPlugInSetTargetFrameRate(QelEncoder*, uint32_t) {}

void QelH264SvcEncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    // Rounds down to whole kilobits, and the rounded value is what both parties get: 1999999
    // becomes 1999 for the encoder and 1999000 for PACE. A request below 1000 becomes 0.
    const uint32_t kbps = bitsPerSecond / 1000;
    QelH264EncoderSetRate(&instance->encoder, kbps);
    QelPaceEncoderParamsUpdateTargetBitrate(&instance->pace, kbps * 1000,
                                            QelTimeGetCurrentMonotonicTime());
}

uint32_t QelH264SvcEncoderPlugInGetInputFrameRate(QelEncoder* encoder)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    // The measured input rate only decides whether frames are arriving. If so, the answer is the
    // encoder's fps value, not the measurement; otherwise it is 0.
    if (QelRateTrackerGetInstRate(&instance->inputFrames) == 0)
        return 0;
    QelH264EncoderQueryLock lock(&instance->encoder);
    return instance->encoder.fps;
}

uint32_t QelH264SvcEncoderPlugInGetNominalBitRate(QelEncoder* encoder)
{
    // The encoder counts in kilobits per second, the table in bits per second.
    return QelH264EncoderGetNominalBitrate(&Instance(encoder)->encoder) * 1000;
}

uint32_t QelH264SvcEncoderPlugInGetPreferredBitRate(QelEncoder* encoder)
{
    return QelH264EncoderGetPreferredBitrate(&Instance(encoder)->encoder) * 1000;
}

// Fixed limits of 50 kbit/s and 100 Mbit/s, the same for every instance. Either pointer may be
// null if the caller needs only one bound.
void QelH264SvcEncoderPlugInGetBitRateRange(QelEncoder*, uint32_t* minimum, uint32_t* maximum)
{
    if (minimum)
        *minimum = 50000;
    if (maximum)
        *maximum = 100000000;
}

uint32_t QelH264SvcEncoderPlugInGetCacheSize(QelEncoder* encoder)
{
    // AVC mode asks for no packet cache, in line with QelH264SvcEncoderPlugInDoesRtx, which
    // answers false for H264.
    return Instance(encoder)->encodingMode == 2 ? 0 : kCacheSize;
}

// The sequence number is not looked at. The answer depends only on nextFrameType: false while a
// type 3 frame is pending, true otherwise.
bool QelH264SvcEncoderPlugInProcessNack(QelEncoder* encoder, uint16_t)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    QelMutexLocker lock(&instance->mutex);
    return instance->nextFrameType != 3;
}

// Requests a type 3 frame for the next encode but limits how often this can happen. The sender is
// not told when a request is ignored, since the function returns nothing.
void QelH264SvcEncoderPlugInProcessFir(QelEncoder* encoder)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    QelMutexLocker lock(&instance->mutex);
    // If type 3 is already pending, the rate check is skipped and the assignment below changes
    // nothing.
    if (instance->nextFrameType != 3)
    {
        const QelUint64 rate =
            QelRateTrackerGetRateWithTime(&instance->intraFrames, QelTimeGetCurrentMonotonicTime());
        // Any nonzero rate of recent intra frames is enough to ignore the request, which matches
        // the maximum of 1 in the log text. The tracker was constructed with a period of one
        // second.
        if (rate != 0)
        {
            QEL_LOG_WARNING(g_qelH264SvcEncoderPlugInLog,
                            "Ignoring FIR: current I frame rate %lu is >= max rate %d",
                            static_cast<unsigned long>(rate), 1);
            return;
        }
    }
    instance->nextFrameType = 3;
}

void QelH264SvcEncoderPlugInProcessReceiverReport(QelEncoder*, uint32_t, const QelRtcpReportBlock*)
{
}

// Returns the feedback state to its starting point under the mutex. Frames already queued, the
// rate trackers and the encoder configuration are left alone.
void QelH264SvcEncoderPlugInReset(QelEncoder* encoder)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    QelMutexLocker lock(&instance->mutex);
    instance->nextFrameType = 3;
    instance->leakyBucketThreshold = 0;
    instance->frameRateMeasureStart = 0;
}

// Blocks until the encoder thread has finished the frame in progress and freed the waiting ones.
// It must not be called from that thread, which would then wait for itself. The instance remains
// allocated until Destroy.
void QelH264SvcEncoderPlugInStop(QelEncoder* encoder)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    QelQueueStop(&instance->frameQueue);
    QelThreadJoin(&instance->encoderThread);
}

void QelH264SvcEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder* encoder,
                                                                    bool crossed)
{
    // Read by Encode, where it matters only for source type 2. QelH264SvcEncoderPlugInReset also
    // clears it.
    Instance(encoder)->leakyBucketThreshold = crossed ? 1 : 0;
}

uint32_t QelH264SvcEncoderPlugInGetVersion(QelEncoder*)
{
    return QelH264EncoderGetCodecVersion();
}

void QelH264SvcEncoderPlugInSetVersion(QelEncoder*, uint32_t) {}

void QelH264SvcEncoderPlugInPause(QelEncoder* encoder)
{
    // Zeroing the start on both pause and resume keeps the paused time out of the next frame rate
    // measurement.
    Instance(encoder)->frameRateMeasureStart = 0;
}

void QelH264SvcEncoderPlugInResume(QelEncoder* encoder)
{
    Instance(encoder)->frameRateMeasureStart = 0;
}

bool QelH264SvcEncoderPlugInDoesRtx(const QelMedia* media)
{
    // Null media or a null name is replaced before the comparison, because strcmp must not receive
    // a null pointer.
    const char* name = media ? QelStringGetCStr(&media->codecMimeType) : nullptr;
    return strcmp(name ? name : "", "H264") != 0;
}

void QelH264SvcEncoderPlugInSetPaceParams(QelEncoder* encoder, const QelEncoderSize* minimumSize,
                                          const QelEncoderSize* maximumSize,
                                          uint32_t minimumFrameRate, uint32_t maximumFrameRate,
                                          uint32_t minimumPixelRate, uint32_t maximumPixelRate,
                                          uint32_t minimumBandwidth, uint32_t maximumBandwidth)
{
    QelH264SvcEncoderPlugIn* instance = Instance(encoder);
    QelMutexLocker lock(&instance->mutex);
    // A missing size is passed on as 0 by 0, so the PACE call needs no separate null handling.
    const QelEncoderSize none = {0, 0};
    const QelEncoderSize* minSize = minimumSize ? minimumSize : &none;
    const QelEncoderSize* maxSize = maximumSize ? maximumSize : &none;
    QelPaceSetServerParams(&instance->pace, static_cast<uint32_t>(minSize->width),
                           static_cast<uint32_t>(minSize->height),
                           static_cast<uint32_t>(maxSize->width),
                           static_cast<uint32_t>(maxSize->height), minimumFrameRate,
                           maximumFrameRate, minimumPixelRate, maximumPixelRate, minimumBandwidth,
                           maximumBandwidth, QelTimeGetCurrentMonotonicTime());
}

uint32_t QelH264SvcEncoderPlugInGetCurrentQuality(QelEncoder* encoder)
{
    // The quality is derived from the QP of layer 0 alone.
    return QelVideoQualityGetH264VideoQuality(Instance(encoder)->layerQp[0]);
}

// ---------------------------------------------------------------- direct functions
bool QelH264SvcEncoderPlugInSetParams(QelH264SvcEncoderPlugIn* instance,
                                      const QelH264EncCfg* encCfg,
                                      const QelH264EncSLyrCfg* const* sLyrCfgs)
{
    // Filled in by the encoder and passed on to PACE, which thereby learns whether the change
    // restarted the encoder.
    bool restarted = false;
    QelH264Status status =
        QelH264EncoderSetEncCfgs(&instance->encoder, encCfg, sLyrCfgs, &restarted);
    if (status != QEL_H264_STATUS_Success)
    {
        QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                      "Error setting encoder configuration: %s (Err #%d)",
                      QelH264StatusGetString(status), status);
        return false;
    }
    if (!QelH264SvcEncoderPlugInUpdatePacketOverhead(instance))
        return false;
    status = QelH264EncoderRegisterGdCallback(&instance->encoder, QelH264SvcEncoderOnGdInfoSignal,
                                              instance);
    if (status != QEL_H264_STATUS_Success)
    {
        QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                      "Error Registering GD callback function: %s (Err #%d)",
                      QelH264StatusGetString(status), status);
        return false;
    }
    // Both values are read back under one lock, so PACE gets a frame rate and a layer count that
    // belong together. The lock is released before PACE is called.
    QelMutexLock(&instance->encoder.mutex);
    const uint32_t fps = instance->encoder.fps;
    const uint32_t numSLyrs = instance->encoder.numSLyrs;
    QelMutexUnlock(&instance->encoder.mutex);
    QelPaceSetEncoderParams(&instance->pace, encCfg->width, encCfg->height, fps, numSLyrs,
                            QelH264EncCfgGetOperatingModeConst(encCfg), restarted);
    return true;
}

// Copies the configuration out, lets `change` edit it and applies it again.
template <typename F> static bool ReapplyConfiguration(QelH264SvcEncoderPlugIn* instance, F change)
{
    QelH264EncCfg cfg;
    QelH264EncSLyrCfg layers[QEL_H264_ENC_MAX_SLYRS];
    // One slot more than the maximum layer count and all null, so the list stays null-terminated
    // even when every layer is in use.
    const QelH264EncSLyrCfg* list[QEL_H264_ENC_MAX_SLYRS + 1] = {};
    // One lock covers the configuration, the layer count and the layers, so they describe the same
    // moment. It is dropped before SetParams, which locks the same mutex again.
    QelMutexLock(&instance->encoder.mutex);
    QelH264EncoderGetEncCfg(&instance->encoder, &cfg);
    const uint32_t n = instance->encoder.numSLyrs;
    QelH264EncoderGetEncSLyrCfgs(&instance->encoder, layers);
    QelMutexUnlock(&instance->encoder.mutex);
    for (uint32_t s = 0; s < n; s++)
        list[s] = &layers[s];
    // If change returns false, SetParams is not called and the encoder keeps its configuration.
    // The copies below are destructed in either case.
    const bool ok = change(&cfg) && QelH264SvcEncoderPlugInSetParams(instance, &cfg, list);
    for (uint32_t s = 0; s < n; s++)
        QelH264EncSLyrCfgDestruct(&layers[s]);
    QelH264EncCfgDestruct(&cfg);
    return ok;
}

// Changes picture size and pixel aspect ratio together in one reconfiguration. Both must be
// accepted by the configuration copy before anything reaches the encoder.
bool QelSvcEncoderApplySize_(QelH264SvcEncoderPlugIn* instance, uint32_t width, uint32_t height,
                             uint32_t parNumerator, uint32_t parDenominator)
{
    return ReapplyConfiguration(
        instance,
        [&](QelH264EncCfg* cfg)
        {
            QelH264Status status = QelH264EncCfgSetResolution(cfg, width, height);
            if (status != QEL_H264_STATUS_Success)
            {
                QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                              "Error setting encoder resolution: %s (Err #%d)",
                              QelH264StatusGetString(status), status);
                QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                              "Failed to automagically change resolution to %u x %u", width,
                              height);
                return false;
            }
            status = QelH264EncCfgSetSar(cfg, static_cast<uint16_t>(parNumerator),
                                         static_cast<uint16_t>(parDenominator));
            if (status != QEL_H264_STATUS_Success)
            {
                QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                              "Failed to automagically change pixel aspect ratio to %u:%u",
                              parNumerator, parDenominator);
                return false;
            }
            // Waiting frames are thrown away only after both values were accepted, and before the
            // new configuration is applied. They are gone even if applying it then fails.
            FlushSampleQueue_(instance);
            return true;
        });
}

bool QelH264SvcEncoderPlugInSetMaxThreads(QelH264SvcEncoderPlugIn* instance, uint32_t n)
{
    ReapplyConfiguration(instance, [&](QelH264EncCfg* cfg)
                         { return QelH264EncCfgSetMaxThreads(cfg, n) == QEL_H264_STATUS_Success; });
    return true;
}

bool QelH264SvcEncoderPlugInGetEncCfg(QelH264SvcEncoderPlugIn* instance, QelH264EncCfg* out)
{
    QelH264EncoderGetEncCfg(&instance->encoder, out);
    return true;
}

bool QelH264SvcEncoderPlugInGetSLyrCfg(QelH264SvcEncoderPlugIn* instance,
                                       QelH264EncSLyrCfg* outArray)
{
    // The array needs room for as many entries as the encoder has layers; ReapplyConfiguration
    // provides QEL_H264_ENC_MAX_SLYRS and destructs the filled entries itself.
    QelH264EncoderGetEncSLyrCfgs(&instance->encoder, outArray);
    return true;
}

uint32_t QelH264SvcEncoderPlugInGetNumSLyrs(QelH264SvcEncoderPlugIn* instance)
{
    QelMutexLocker lock(&instance->encoder.mutex);
    return instance->encoder.numSLyrs;
}

uint32_t QelH264SvcEncoderPlugInGetNumSQLyrs(QelH264SvcEncoderPlugIn* instance)
{
    QelMutexLocker lock(&instance->encoder.mutex);
    return instance->encoder.numSQLyrs;
}

uint32_t QelH264SvcEncoderPlugInGetFps(QelH264SvcEncoderPlugIn* instance)
{
    QelMutexLocker lock(&instance->encoder.mutex);
    return instance->encoder.fps;
}

uint32_t QelH264SvcEncoderPlugInGetCodecVersion()
{
    return QelH264EncoderGetCodecVersion();
}

uint32_t QelH264SvcEncoderPlugInGetActiveCodecVersion(QelH264SvcEncoderPlugIn* instance)
{
    QEL_ASSERT(instance && "e");
    return QelH264EncoderGetActiveCodecVersion(&instance->encoder);
}

bool QelH264SvcEncoderPlugInSetSynchronous(QelH264SvcEncoderPlugIn* instance, bool on)
{
    // Takes effect with the next call to Encode. Frames queued before the switch still belong to
    // the encoder thread.
    instance->synchronous = on ? 1 : 0;
    return true;
}

// Sets the nominal per-packet overhead for every combination of quality layer index and temporal
// index. It has to run again after each configuration change because numSQLyrs may have grown.
bool QelH264SvcEncoderPlugInUpdatePacketOverhead(QelH264SvcEncoderPlugIn* instance)
{
    QelMutexLock(&instance->encoder.mutex);
    const uint32_t numSQLyrs = instance->encoder.numSQLyrs;
    QelMutexUnlock(&instance->encoder.mutex);
    const bool avc = instance->encodingMode == 2;
    for (uint32_t sq = 0; sq < numSQLyrs; sq++)
        for (uint32_t t = 0; t < QEL_H264_ENC_MAX_TLYRS; t++)
        {
            // In bits: 384 is 48 bytes for AVC, 520 is 65 bytes for the first layer and 472 is 59
            // bytes for the others, so the first layer carries 6 bytes more per packet.
            const uint32_t bits = avc ? 384 : (sq == 0 ? 520 : 472);
            const QelH264Status status =
                QelH264EncoderSetPacketOverhead(&instance->encoder, sq, t, bits);
            if (status != QEL_H264_STATUS_Success)
            {
                QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                              "Error setting nominal packet overhead for sqlyr %u, tlyr %u to %u: "
                              "%s (Err #%d)",
                              sq, t, bits, QelH264StatusGetString(status), status);
                return false;
            }
        }
    return true;
}

// Reports the overhead measured since the previous call, in bits. With 10000 payload bytes and
// 10480 bytes sent, the result is 480 * 8 = 3840.
uint32_t GetActualPacketOverhead(void* userData)
{
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
    QelMutexLocker lock(&instance->mutex);
    // A packet the sender refused leaves fewer bytes sent than produced: no
    // overhead can be measured then, and the difference must not wrap.
    uint64_t bits = 0;
    if (instance->sentBytes > instance->payloadBytes)
        bits = (instance->sentBytes - instance->payloadBytes) * 8;
    // Both counters are cleared together under the mutex, even when the answer is 0, so every call
    // starts a fresh measurement. A second reader would take away part of the first one's figures.
    instance->sentBytes = 0;
    instance->payloadBytes = 0;
    // The sum is kept in 64 bits and capped, so a very large difference cannot wrap into a small
    // number.
    return bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
}

// ---------------------------------------------------------------- PACE
void QelH264SvcEncoderPlugInEnablePace(QelH264SvcEncoderPlugIn* instance)
{
    // The PACE setters that lock use the same mutex as the signal handler at the end, so a setting
    // does not change in the middle of a signal.
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetEnable(&instance->pace, true);
}

void QelH264SvcEncoderPlugInDisablePace(QelH264SvcEncoderPlugIn* instance)
{
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetEnable(&instance->pace, false);
}

void QelH264SvcEncoderPlugInPaceSetCapability(QelH264SvcEncoderPlugIn* instance, uint32_t width,
                                              uint32_t height, uint32_t frameRate)
{
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetMaxInputParams(&instance->pace, width, height, frameRate);
}

void QelH264SvcEncoderPlugInPaceSetMinimumPixelRateThreshLevel(QelH264SvcEncoderPlugIn* instance,
                                                               uint32_t level)
{
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetMinimumPixelRateThreshLevel(&instance->pace, level);
}

void QelH264SvcEncoderPlugInPaceSetCallback(QelH264SvcEncoderPlugIn* instance,
                                            QelPaceCallback callback)
{
    // Callback and user data are stored by two separate calls, each with its own lock, so a signal
    // arriving between them meets one new and one old value.
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetCallback(&instance->pace, callback);
}

void QelH264SvcEncoderPlugInPaceSetUserData(QelH264SvcEncoderPlugIn* instance, void* userData)
{
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetUserData(&instance->pace, userData);
}

void QelH264SvcEncoderPlugInPaceSetNoResolutionChangeFlag(QelH264SvcEncoderPlugIn* instance,
                                                          bool on)
{
    QelMutexLocker lock(&instance->mutex);
    QelPaceSetNoResolutionChangeFlag(&instance->pace, on);
}

bool QelH264SvcEncoderPlugInPaceGetNoResolutionChangeFlag(QelH264SvcEncoderPlugIn* instance)
{
    return QelPaceGetNoResolutionChangeFlag(&instance->pace);
}

void QelH264SvcEncoderPlugInPaceSetMaxNumberOfFrameRatePoints(QelH264SvcEncoderPlugIn* instance,
                                                              uint32_t count)
{
    QelPaceSetMaxNumberOfFrameRatePoints(&instance->pace, count);
}

uint32_t QelH264SvcEncoderPlugInPaceGetMaxNumberOfFrameRatePoints(QelH264SvcEncoderPlugIn* instance)
{
    return QelPaceGetMaxNumberOfFrameRatePoints(&instance->pace);
}

void QelH264SvcEncoderPlugInSetPaceMode(QelH264SvcEncoderPlugIn* instance, uint32_t mode)
{
    QelPaceSetMode(&instance->pace, mode);
}

// Receives the encoder's signal and sends it one of two ways. If PACE has no usable callback, the
// untouched data goes to the instance's own gdCallback, or nowhere if that is null; otherwise PACE
// handles it under the mutex.
void QelH264SvcEncoderOnGdInfoSignal(const void* gdInfo, void* userData)
{
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
    if (!QelPaceCheckCallback(&instance->pace))
    {
        // Copied to a local so that the null test and the call use the same pointer. The mutex is
        // not held here, so the callback may call functions that lock it.
        const QelH264SvcEncoderPlugInGdCallback callback = instance->gdCallback;
        if (callback)
            callback(gdInfo, instance->userData);
        return;
    }
    uint32_t signal = 0;
    // Only the first four bytes are used, so gdInfo must point to at least that many. Copying them
    // avoids any alignment requirement on the pointer.
    memcpy(&signal, gdInfo, sizeof signal);
    QelMutexLocker lock(&instance->mutex);
    QelPaceOnGdSignal(&instance->pace, signal);
}
