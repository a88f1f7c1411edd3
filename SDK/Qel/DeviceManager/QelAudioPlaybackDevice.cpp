// The speaker object: its streams, the render path that mixes them, tones
// and the mixed-samples callback.
#include "QelAudioPlaybackDevice.h"

#include <cstring>
#include <new>

#include "QelAudioDeviceBackEnd.h"
#include "QelAudioDeviceCommon.h"
#include "QelAudioPlaybackStream.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelListT.h"

QEL_LIST_DEFINE(QelAudioPlaybackStreamPtr)

namespace
{

// Invalid until Initialize has registered it, and again after Uninitialize.
QelLogCategory g_deviceLog = QEL_LOG_CATEGORY_INVALID;

typedef QelList_QelAudioPlaybackStreamPtrIterator ActiveIterator;

const char* Name(const QelAudioPlaybackDevice* d)
{
    return QelStringGetCStr(&d->name);
}

const char* Id(const QelAudioPlaybackDevice* d)
{
    return QelStringGetCStr(&d->id);
}

// Reads the node's own link, so it must not be used on an erased node. GetSamples goes on from the
// iterator that the erase returns instead.
ActiveIterator Next(ActiveIterator it)
{
    return QelListNodeOf_<QelListNode_QelAudioPlaybackStreamPtr>(it->links.next);
}

// Neither locks nor checks the index; both are left to the caller.
QelAudioPlaybackStream* StreamAt(const QelAudioPlaybackDevice* d, size_t index)
{
    return static_cast<QelAudioPlaybackStream*>(QelVector_QelVoidPtrBeginConst(&d->streams)[index]);
}

// Frees the stream but leaves the containers alone. A caller must have its pointer out of streams
// and activeStreams before it lets go of the device mutex.
void DestroyStream(QelAudioPlaybackDevice* d, QelAudioPlaybackStream* s)
{
    QelAudioPlaybackStreamDestruct(s);
    QelAllocatorDeallocate(d->allocator, s, sizeof(QelAudioPlaybackStream));
}

// Starts or stops every stream in vector order. Runs outside the device
// mutex: a stream takes its own mutex and then the device mutex when it
// receives a frame, so holding the device mutex here could deadlock.
void ForEachStream(QelAudioPlaybackDevice* d, void (*fn)(QelAudioPlaybackStream*))
{
    // The size is read again at each step, so a stream added meanwhile is visited too. Start and
    // Stop hold streamsMutex around this loop, which keeps the removing functions out, so s stays
    // valid after the device mutex is released.
    for (size_t i = 0;; ++i)
    {
        QelAudioPlaybackStream* s;
        {
            QelMutexLocker lock(&d->mutex);
            if (i >= QelVector_QelVoidPtrSize(&d->streams))
                return;
            s = StreamAt(d, i);
        }
        fn(s);
    }
}

const char* ModeName(int32_t mode)
{
    switch (mode)
    {
    case QEL_AUDIO_PLAYBACK_MODE_EXCLUSIVE:
        return "exclusive";
    case QEL_AUDIO_PLAYBACK_MODE_MIXED:
        return "mixed";
    case QEL_AUDIO_PLAYBACK_MODE_DUCKED:
        return "ducked";
    }
    // Reached for a value outside the three modes, so the log lines of SetMode have a printable
    // name for it.
    return "unknown";
}

} // namespace

bool QelAudioPlaybackDeviceInitialize()
{
    g_deviceLog = QelLogRegisterCategory("QelAudioPlaybackDevice", "Audio Playback Device logging");
    if (g_deviceLog == QEL_LOG_CATEGORY_INVALID)
        return false;
    // Functions with a trailing underscore belong to the platform back end. The log category is
    // registered first, and the back end's result decides the outcome.
    return QelAudioPlaybackDeviceInitialize_();
}

void QelAudioPlaybackDeviceUninitialize()
{
    g_deviceLog = QEL_LOG_CATEGORY_INVALID;
    QelAudioPlaybackDeviceUninitialize_();
}

QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstruct(QelAudioPlaybackDevice* d,
                                                        const QelString* name, const QelString* id,
                                                        const QelString* manufacturer,
                                                        void* mixedSamplesData, bool isVirtual,
                                                        QelAllocator* allocator)
{
    // The atomics are constructed in place, because d is storage handed in by the caller and may
    // not hold live objects yet.
    new (&d->startStopInProgress) std::atomic<int32_t>(0);
    new (&d->muted) std::atomic<bool>(false);
    new (&d->volume) std::atomic<uint32_t>(100);
    new (&d->measuredSampleRate) std::atomic<uint32_t>(0);
    d->allocator = allocator;
    d->mixedSamplesData = mixedSamplesData;
    d->isVirtual = isVirtual;
    d->osStarted = false;
    d->platform = nullptr;
    d->samplingRate = 32000;
    d->bitsPerSample = 16;
    d->numberOfChannels = 1;
    d->mixBuffers = nullptr;
    d->mixedSamplesCallback = nullptr;
    // State 2 is stopped, 1 is stopping and 0 is running; Start, Stop and the wait in Start rely
    // on these numbers.
    d->state = 2;
    d->timing = {0, 0, 0};
    d->isBuiltIn = false;
    d->mixer = nullptr;
    // The messages below use the arguments' text, since d->name and d->id may not be constructed
    // when a step fails.
    const char* n = QelStringGetCStr(name);
    const char* i = QelStringGetCStr(id);
    // From here to the device mutex, a failed step destroys the parts before it by hand, in
    // reverse order. The later parts are counted by step instead.
    if (!QelStringConstructCopy(&d->id, id))
    {
        QEL_LOG_ERROR(g_deviceLog,
                      "Failed to construct audio playback device %s (%s): ID construction failed.",
                      n, i);
        return nullptr;
    }
    if (!QelStringConstructCopy(&d->name, name))
    {
        QEL_LOG_ERROR(
            g_deviceLog,
            "Failed to construct audio playback device %s (%s): Name construction failed.", n, i);
        QelStringDestruct(&d->id);
        return nullptr;
    }
    if (!QelStringConstructCopy(&d->manufacturer, manufacturer))
    {
        QEL_LOG_ERROR(g_deviceLog,
                      "Failed to construct audio playback device %s (%s): Manufacturer "
                      "construction failed.",
                      n, i);
        QelStringDestruct(&d->name);
        QelStringDestruct(&d->id);
        return nullptr;
    }
    if (!QelMutexConstruct(&d->mutex))
    {
        QEL_LOG_ERROR(g_deviceLog,
                      "Failed to construct audio playback device %s (%s): Mutex construction "
                      "failed.",
                      n, i);
        QelStringDestruct(&d->manufacturer);
        QelStringDestruct(&d->name);
        QelStringDestruct(&d->id);
        return nullptr;
    }
    QelVector_QelVoidPtrConstructDefault(&d->streams, allocator);
    QelList_QelAudioPlaybackStreamPtrConstructDefault(&d->activeStreams, allocator);
    int step = 0;
    // Each ++step is reached after the call before it has succeeded, so step is the number of
    // finished parts. If the copy into physicalName fails, step is 2, and the cleanup destroys the
    // tone generator and streamsMutex but neither physical string.
    bool ok = QelMutexConstruct(&d->streamsMutex) && ++step &&
              QelToneGeneratorConstruct(&d->toneGenerator, allocator) && ++step &&
              QelStringConstructCopy(&d->physicalName, name) && ++step &&
              QelStringConstructCopy(&d->physicalId, id) && ++step &&
              QelAudioPlaybackDeviceConstruct_(d) && ++step;
    if (ok)
    {
        // One block holds all the mix buffers, so GetSamples needs no allocation for its inputs.
        d->mixBuffers = static_cast<int16_t*>(
            QelAllocatorAllocate(allocator, sizeof(int16_t) * QEL_AUDIO_PLAYBACK_MIX_BUFFERS *
                                                QEL_AUDIO_PLAYBACK_MAX_SAMPLES));
        d->mixer = static_cast<QelAudioEnhMixer*>(
            QelAllocatorAllocate(allocator, sizeof(QelAudioEnhMixer)));
        ok = d->mixBuffers && d->mixer && QelAudioEnhMixerConstruct(d->mixer, 32000, 1);
    }
    if (ok)
    {
        // Buffer k starts k * QEL_AUDIO_PLAYBACK_MAX_SAMPLES samples into the block. GetSamples
        // fills the buffers from 0 upwards, so this table can be passed to the mixer as it stands,
        // together with a count.
        for (uint32_t k = 0; k < QEL_AUDIO_PLAYBACK_MIX_BUFFERS; ++k)
            d->mixInputs[k] = d->mixBuffers + size_t(k) * QEL_AUDIO_PLAYBACK_MAX_SAMPLES;
        return d;
    }
    // The mixer's construction is the last step that can fail, so on this path its memory is freed
    // without a destruct call.
    if (d->mixer)
        QelAllocatorDeallocate(allocator, d->mixer, sizeof(QelAudioEnhMixer));
    if (d->mixBuffers)
        QelAllocatorDeallocate(allocator, d->mixBuffers,
                               sizeof(int16_t) * QEL_AUDIO_PLAYBACK_MIX_BUFFERS *
                                   QEL_AUDIO_PLAYBACK_MAX_SAMPLES);
    // The thresholds mirror the order of the chain above: step 5 means that the back end part was
    // constructed, and lower values skip the parts that were never reached.
    if (step >= 5)
        QelAudioPlaybackDeviceDestruct_(d);
    if (step >= 4)
        QelStringDestruct(&d->physicalId);
    if (step >= 3)
        QelStringDestruct(&d->physicalName);
    if (step >= 2)
        QelToneGeneratorDestruct(&d->toneGenerator);
    if (step >= 1)
        QelMutexDestruct(&d->streamsMutex);
    QelMutexDestruct(&d->mutex);
    QelStringDestruct(&d->manufacturer);
    QelStringDestruct(&d->name);
    QelStringDestruct(&d->id);
    return nullptr;
}

void QelAudioPlaybackDeviceDestruct(QelAudioPlaybackDevice* d)
{
    // Comes first because it logs the name and id, takes both mutexes and walks the streams, which
    // are destroyed below. On a stopped device it returns at once.
    QelAudioPlaybackDeviceStop(d);
    QelStringDestruct(&d->physicalId);
    QelStringDestruct(&d->physicalName);
    QelStringDestruct(&d->manufacturer);
    QelStringDestruct(&d->name);
    QelStringDestruct(&d->id);
    QelToneGeneratorDestruct(&d->toneGenerator);
    QelVector_QelVoidPtrDestruct(&d->streams);
    QelList_QelAudioPlaybackStreamPtrDestruct(&d->activeStreams);
    QelAudioPlaybackDeviceDestruct_(d);
    QelMutexDestruct(&d->streamsMutex);
    QelMutexDestruct(&d->mutex);
    QelAllocatorDeallocate(d->allocator, d->mixBuffers,
                           sizeof(int16_t) * QEL_AUDIO_PLAYBACK_MIX_BUFFERS *
                               QEL_AUDIO_PLAYBACK_MAX_SAMPLES);
    QelAudioEnhMixerDestruct(d->mixer);
    QelAllocatorDeallocate(d->allocator, d->mixer, sizeof(QelAudioEnhMixer));
}

bool QelAudioPlaybackDeviceEqual(const QelAudioPlaybackDevice* a, const QelAudioPlaybackDevice* b)
{
    // The physical id and name are left out, so a virtual device still equals its earlier self
    // after it has been switched to other hardware.
    return QelStringEqual(&a->id, &b->id) && QelStringEqual(&a->name, &b->name);
}

bool QelAudioPlaybackDeviceStart(QelAudioPlaybackDevice* d, uint32_t samplingRate,
                                 uint32_t numberOfChannels, uint32_t bitsPerSample,
                                 void* mixedSamplesData)
{
    const QelAudioDeviceParameter parameters[] = {{samplingRate, "sampling rate"},
                                                  {numberOfChannels, "number of channels"},
                                                  {bitsPerSample, "bits per sample"}};
    // Checked before anything is changed, so refused values leave a running device as it was.
    if (!QelAudioDeviceCheckParameters(g_deviceLog, "audio playback device", Name(d), Id(d),
                                       parameters, 3))
        return false;
    // A Stop under way keeps state 1 until the back end is down; a restart waits for that in steps
    // of 500 ms.
    while (QelAudioPlaybackDeviceGetState(d) == 1)
        QelThreadSleep(QelTimeMsecs(500));

    // streamsMutex is taken before the device mutex, as in Stop and the removing functions; the
    // opposite order could deadlock. It is held to the end, so a Stop cannot slip in between
    // starting the back end and starting the streams.
    QelMutexLocker streams(&d->streamsMutex);
    uint32_t rate, channels;
    {
        QelMutexLocker lock(&d->mutex);
        // A running device keeps its format and its mixedSamplesData; the new values are dropped
        // and the call still succeeds.
        if (d->state == 0)
            return true;
        d->samplingRate = samplingRate;
        d->numberOfChannels = numberOfChannels;
        d->bitsPerSample = bitsPerSample;
        // Set before the back end starts and taken back if it fails, while the format fields keep
        // the new values. A GetSamples on another thread waits for the mutex until the outcome is
        // settled.
        d->state = 0;
        d->osStarted = true;
        d->mixedSamplesData = mixedSamplesData;
        if (!QelAudioPlaybackDeviceStart_(d))
        {
            QEL_LOG_ERROR(g_deviceLog,
                          "Failed to start audio playback device %s (%s): OS specific failure.",
                          Name(d), Id(d));
            d->osStarted = false;
            d->state = 2;
            return false;
        }
        // Read after the back end has started, so the log shows what the fields hold by then, and
        // copied because the mutex is released before logging.
        rate = d->samplingRate;
        channels = d->numberOfChannels;
    }
    ForEachStream(d, QelAudioPlaybackStreamStart);
    QEL_LOG_INFO(g_deviceLog,
                 "Audio playback device %s (%s) started with sample rate:  %u, number of "
                 "channels: %u.",
                 Name(d), Id(d), rate, channels);
    return true;
}

void QelAudioPlaybackDeviceStop(QelAudioPlaybackDevice* d)
{
    QelMutexLocker streams(&d->streamsMutex);
    bool wasStarted;
    {
        QelMutexLocker lock(&d->mutex);
        // A second Stop finds nothing to do, which also makes the call in Destruct harmless after
        // an explicit Stop.
        if (d->state == 1 || d->state == 2)
            return;
        // Set before the work below, which runs without the device mutex: from now on IsStarted is
        // false and a new Start waits.
        d->state = 1;
        wasStarted = d->osStarted;
        d->osStarted = false;
    }
    ForEachStream(d, QelAudioPlaybackStreamStop);
    // The back end is stopped after the streams and without the device mutex, so a GetSamples
    // still in progress can take the mutex and finish.
    if (wasStarted)
        QelAudioPlaybackDeviceStop_(d);
    QEL_LOG_INFO(g_deviceLog, "Audio playback device %s (%s) stopped.", Name(d), Id(d));
    // Last, because state 2 is what a waiting Start looks for.
    QelAudioPlaybackDeviceSetState(d, 2);
}

void QelAudioPlaybackDeviceSetState(QelAudioPlaybackDevice* d, int32_t state)
{
    // Changes the field alone; it starts or stops neither the streams nor the back end.
    QelAudioDeviceLockedWrite(&d->mutex, d->state, state);
}

QelAudioPlaybackStream* QelAudioPlaybackDeviceAddStream(QelAudioPlaybackDevice* d, void* userData)
{
    // Held throughout, so other threads that take the mutex find the stream in the vector fully
    // constructed or not at all.
    QelMutexLocker lock(&d->mutex);
    auto* s = static_cast<QelAudioPlaybackStream*>(
        QelAllocatorAllocate(d->allocator, sizeof(QelAudioPlaybackStream)));
    if (!s)
        return nullptr;
    if (!QelAudioPlaybackStreamConstruct(s, userData, d, d->allocator))
    {
        QelAllocatorDeallocate(d->allocator, s, sizeof(QelAudioPlaybackStream));
        return nullptr;
    }
    void* pointer = s;
    // The stream is constructed by now, so a failed push needs the full DestroyStream, where the
    // failure above frees memory alone.
    if (!QelVector_QelVoidPtrPushBack(&d->streams, &pointer))
    {
        DestroyStream(d, s);
        return nullptr;
    }
    return s;
}

bool QelAudioPlaybackDeviceRemoveStream(QelAudioPlaybackDevice* d, QelAudioPlaybackStream* s)
{
    // Held to the end: it keeps a second removal, and the loops of Start and Stop, away from the
    // stream while the device mutex is released.
    QelMutexLocker streams(&d->streamsMutex);
    void** it;
    {
        QelMutexLocker lock(&d->mutex);
        it = QelVector_QelVoidPtrBegin(&d->streams);
        // Compares addresses without touching s, so a stream that belongs to another device gives
        // false.
        while (it != QelVector_QelVoidPtrEnd(&d->streams) && *it != s)
            ++it;
        if (it == QelVector_QelVoidPtrEnd(&d->streams))
            return false;
    }
    // Called with the device mutex released, because of the lock order described at ForEachStream.
    QelAudioPlaybackStreamStop(s);
    QelMutexLocker lock(&d->mutex);
    // The flag tells whether the stream is in the active list. It has to leave that list before it
    // is destroyed, or the next GetSamples would follow a dangling pointer.
    if (s->active)
    {
        for (ActiveIterator a = QelList_QelAudioPlaybackStreamPtrBegin(&d->activeStreams);
             a != QelList_QelAudioPlaybackStreamPtrEnd(&d->activeStreams); a = Next(a))
            if (a->value == s)
            {
                QelList_QelAudioPlaybackStreamPtrErase(&d->activeStreams, a);
                break;
            }
    }
    // The vector may have grown meanwhile: find the stream again.
    it = QelVector_QelVoidPtrBegin(&d->streams);
    // Needs no end test: the stream was found above, and both functions that take streams out need
    // streamsMutex, which has been held since.
    while (*it != s)
        ++it;
    QelVector_QelVoidPtrErase(&d->streams, it);
    DestroyStream(d, s);
    return true;
}

void QelAudioPlaybackDeviceRemoveAllStreams(QelAudioPlaybackDevice* d)
{
    QelMutexLocker streams(&d->streamsMutex);
    QelMutexLocker lock(&d->mutex);
    // Emptied before the streams are destroyed, so no entry points to freed memory. The device
    // mutex keeps GetSamples out until the vector is empty too.
    QelList_QelAudioPlaybackStreamPtrClear(&d->activeStreams);
    for (size_t i = 0; i < QelVector_QelVoidPtrSize(&d->streams); ++i)
        DestroyStream(d, StreamAt(d, i));
    QelVector_QelVoidPtrClear(&d->streams);
}

void QelAudioPlaybackDeviceAddActiveStream(QelAudioPlaybackDevice* d, QelAudioPlaybackStream* s)
{
    QelMutexLocker lock(&d->mutex);
    // Keeps a stream from being listed twice, which would mix it twice into one block.
    if (s->active)
        return;
    // If the list cannot grow, the flag stays false, so a later call tries again.
    if (!QelList_QelAudioPlaybackStreamPtrPushBack(&d->activeStreams, &s))
        return;
    QelAudioPlaybackStreamSetActiveStatus(s, true);
}

// Fills one output block: the active streams and a tone go into separate mix buffers, the mixer
// joins them, and the mixed-samples callback may change the result. numberOfSamples counts all
// channels together. The timing record, the mix buffers and the mixer are used outside the device
// mutex, so two calls for one device must not overlap.
bool QelAudioPlaybackDeviceGetSamples(QelAudioPlaybackDevice* d, int16_t* buffer,
                                      uint32_t numberOfSamples)
{
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    uint32_t rate, channels, bits;
    {
        QelMutexLocker lock(&d->mutex);
        // Copied once, so the whole block is rendered with one format without holding the mutex
        // throughout.
        rate = d->samplingRate;
        channels = d->numberOfChannels;
        bits = d->bitsPerSample;
    }
    // Counted before the size check below, so a refused block still takes part in the measurement.
    const QelAudioDeviceTimingResult timing =
        QelAudioDeviceTimingAdd(&d->timing, now, numberOfSamples, channels, rate);
    if (timing.delayMs >= 0)
        QEL_LOG_DEBUG(g_deviceLog, "Audio playback device %s (%s) delayed for %lld ms.", Name(d),
                      Id(d), static_cast<long long>(timing.delayMs));
    // Zero means that this call produced no new measurement, and the last one is kept.
    if (timing.measuredRate != 0)
    {
        d->measuredSampleRate = timing.measuredRate;
        QEL_LOG_INFO(g_deviceLog, "Audio playback device %s (%s) clock skew %u samples/sec",
                     Name(d), Id(d), timing.measuredRate);
    }
    // A larger block would overrun the mix buffers. The output is left untouched in that case.
    if (numberOfSamples > QEL_AUDIO_PLAYBACK_MAX_SAMPLES)
        return false;

    // One mix buffer stays free for the tone: at most 49 streams are mixed.
    // Streams left out of this block stay active and go first in the next.
    uint32_t n = 0;
    {
        QelMutexLocker lock(&d->mutex);
        ActiveIterator it = QelList_QelAudioPlaybackStreamPtrBegin(&d->activeStreams);
        const ActiveIterator end = QelList_QelAudioPlaybackStreamPtrEnd(&d->activeStreams);
        while (it != end && n < QEL_AUDIO_PLAYBACK_MIX_BUFFERS - 1)
        {
            QelAudioPlaybackStream* s = it->value;
            // A stream without samples for this block leaves the active list. n does not advance
            // then, so the next stream overwrites the same buffer and the filled ones stay
            // gapless, as the mixer needs.
            if (QelAudioPlaybackStreamGetSamples(
                    s, d->mixBuffers + size_t(n) * QEL_AUDIO_PLAYBACK_MAX_SAMPLES, numberOfSamples))
            {
                ++n;
                it = Next(it);
            }
            else
            {
                QelAudioPlaybackStreamSetActiveStatus(s, false);
                it = QelList_QelAudioPlaybackStreamPtrErase(&d->activeStreams, it);
            }
        }
        // Moves the streams that were not reached to the front. With 60 active streams that all
        // have samples, the first 49 are mixed and the last 11 move ahead; the next block takes
        // those 11 and then 38 of the others.
        if (it != end)
            QelList_QelAudioPlaybackStreamPtrSplice(
                &d->activeStreams, QelList_QelAudioPlaybackStreamPtrBegin(&d->activeStreams),
                &d->activeStreams, it, end);
    }
    // n is at most 49 here, so the tone has a buffer left. It is asked for in samples per channel:
    // a stereo block of 1920 samples needs 960. n grows only if the tone was really written.
    if (QelToneGeneratorIsPlaying(&d->toneGenerator) &&
        QelToneGeneratorGetTone(&d->toneGenerator,
                                d->mixBuffers + size_t(n) * QEL_AUDIO_PLAYBACK_MAX_SAMPLES,
                                numberOfSamples / channels, rate, channels))
        ++n;
    QelAudioEnhMixerProc(d->mixer, d->mixInputs, buffer, numberOfSamples, n, rate, channels);
    // With no input the block is overwritten with silence: 1920 samples at 16 bits clear 3840
    // bytes.
    if (n == 0)
        std::memset(buffer, 0, size_t(numberOfSamples) * (bits / 8));

    // Held while the callback runs, so a callback must not wait for another thread that needs this
    // device's mutex.
    QelMutexLocker lock(&d->mutex);
    if (d->mixedSamplesCallback)
    {
        QelPcmFrame frame;
        // If the frame cannot be built, the block keeps the plain mix and the call still succeeds.
        if (QelPcmFrameConstruct(&frame, 16, rate, channels, d->allocator))
        {
            if (QelPcmFrameSetSamples(&frame, numberOfSamples, buffer))
            {
                d->mixedSamplesCallback(d, &frame, d->mixedSamplesData);
                // Taken again after the callback, which may have altered the frame's samples. They
                // are copied back in bytes: 1920 samples at 16 bits make 3840.
                const int16_t* mixed = QelPcmFrameGetSamplesConst(&frame);
                if (mixed)
                    std::memcpy(buffer, mixed,
                                size_t(numberOfSamples) * QelPcmFrameGetBitsPerSample(&frame) / 8);
            }
            QelPcmFrameDestruct(&frame);
        }
    }
    return true;
}

void QelAudioPlaybackDeviceRegisterMixedSamplesCallback(
    QelAudioPlaybackDevice* d, QelAudioPlaybackDeviceMixedSamplesCallback callback)
{
    // GetSamples calls the callback under this mutex, so once this returns to another thread, the
    // earlier callback is no longer running. Null switches the callback off.
    QelAudioDeviceLockedWrite(&d->mutex, d->mixedSamplesCallback, callback);
}

bool QelAudioPlaybackDeviceGetActiveStreamDebug(QelAudioPlaybackDevice* d,
                                                QelVector_QelAudioBufferDebugInfo* records)
{
    // Appends to records without clearing them. If they cannot grow, the result is false and the
    // entries added so far remain.
    QelMutexLocker lock(&d->mutex);
    for (ActiveIterator it = QelList_QelAudioPlaybackStreamPtrBegin(&d->activeStreams);
         it != QelList_QelAudioPlaybackStreamPtrEnd(&d->activeStreams); it = Next(it))
    {
        if (!QelVector_QelAudioBufferDebugInfoPushBack(
                records, QelAudioPlaybackStreamGetDebugInfo(it->value)))
            return false;
    }
    return true;
}

bool QelAudioPlaybackDeviceSwitchVirtualDevice(QelAudioPlaybackDevice* v,
                                               QelAudioPlaybackDevice* target)
{
    bool running;
    {
        QelMutexLocker lock(&v->mutex);
        // osStarted decides who does the switch: a started device needs the back end to move its
        // output, a stopped one just takes over the target's physical id and name.
        running = v->osStarted;
        if (!running)
        {
            // Stopped: only the device it stands for changes.
            QelMutexLocker targetLock(&target->mutex);
            return QelStringAssign(&v->physicalId, &target->physicalId) &&
                   QelStringAssign(&v->physicalName, &target->physicalName);
        }
    }
    // Called after the device mutex is released, which the inner scope above ensures.
    if (QelAudioPlaybackDeviceSwitchVirtualDevice_(v, target))
        return true;
    QEL_LOG_WARNING(g_deviceLog, "Failed to switch audio playback device from %s (%s) to %s (%s)",
                    Name(v), QelStringGetCStr(&v->physicalId), Name(target),
                    QelStringGetCStr(&target->physicalId));
    return false;
}

void QelAudioPlaybackDeviceSetVolume(QelAudioPlaybackDevice* d, uint32_t volume)
{
    // Caps the value at 500, so 700 is stored as 500. Construct sets 100.
    QelAudioDeviceLockedWrite(&d->mutex, d->volume, volume > 500 ? 500 : volume);
}

void QelAudioPlaybackDeviceMute(QelAudioPlaybackDevice* d)
{
    QelMutexLocker lock(&d->mutex);
    d->muted = true;
    // Resets what the active streams have buffered, so that audio queued before the mute is not
    // played after it.
    for (ActiveIterator it = QelList_QelAudioPlaybackStreamPtrBegin(&d->activeStreams);
         it != QelList_QelAudioPlaybackStreamPtrEnd(&d->activeStreams); it = Next(it))
        QelAudioBufferReset(&it->value->audioBuffer);
}

void QelAudioPlaybackDeviceUnmute(QelAudioPlaybackDevice* d)
{
    QelAudioDeviceLockedWrite(&d->mutex, d->muted, false);
}

void QelAudioPlaybackDevicePlayTone(QelAudioPlaybackDevice* d, char key, uint32_t durationMs)
{
    // The generator gets the sampling rate along with the duration. The tone reaches the output
    // through GetSamples, so nothing is heard while the device is not rendering.
    QelToneGeneratorPlayTone(&d->toneGenerator, key, durationMs, d->samplingRate);
}

void QelAudioPlaybackDeviceStartTone(QelAudioPlaybackDevice* d, char key)
{
    // Takes no duration: this tone is ended by StopTone.
    QelToneGeneratorStartTone(&d->toneGenerator, key);
}

void QelAudioPlaybackDeviceStopTone(QelAudioPlaybackDevice* d)
{
    QelToneGeneratorStopTone(&d->toneGenerator);
}

void QelAudioPlaybackDeviceRegisterInterruptCallback(
    QelAudioPlaybackDevice* d, QelAudioPlaybackDeviceInterruptCallback callback)
{
    // Unlike the mixed-samples callback, this one is handed to the back end, under the device
    // mutex.
    QelMutexLocker lock(&d->mutex);
    QelAudioPlaybackDeviceRegisterInterruptCallback_(d, callback);
}

bool QelAudioPlaybackDeviceGetMode(QelAudioPlaybackDevice* d, int32_t* mode)
{
    return QelAudioPlaybackDeviceGetMode_(d, mode);
}

bool QelAudioPlaybackDeviceSetMode(QelAudioPlaybackDevice* d, int32_t mode)
{
    // The mode is not checked here; the back end accepts or refuses it, and a value without a name
    // is logged as unknown.
    if (QelAudioPlaybackDeviceSetMode_(d, mode))
    {
        QEL_LOG_INFO(g_deviceLog, "Audio playback device %s (%s): Playback mode set to %s", Name(d),
                     Id(d), ModeName(mode));
        return true;
    }
    QEL_LOG_ERROR(g_deviceLog,
                  "Audio playback device %s (%s) failed to set audio playback mode to %s", Name(d),
                  Id(d), ModeName(mode));
    return false;
}

const QelString* QelAudioPlaybackDeviceGetName(QelAudioPlaybackDevice* d)
{
    // The lock ends at the return, and the pointer refers to the device's own string, so it is
    // valid only as long as the device.
    QelMutexLocker lock(&d->mutex);
    return &d->name;
}
// Starts as a copy of the name. SwitchVirtualDevice assigns this string in place, so a caller
// should not hold on to the pointer across a switch.
const QelString* QelAudioPlaybackDeviceGetPhysicalName(QelAudioPlaybackDevice* d)
{
    QelMutexLocker lock(&d->mutex);
    return &d->physicalName;
}
const QelString* QelAudioPlaybackDeviceGetManufacturer(QelAudioPlaybackDevice* d)
{
    QelMutexLocker lock(&d->mutex);
    return &d->manufacturer;
}
// Needs no lock, as no function here changes the id between Construct and Destruct.
const QelString* QelAudioPlaybackDeviceGetId(const QelAudioPlaybackDevice* d)
{
    return &d->id;
}
const QelString* QelAudioPlaybackDeviceGetPhysicalId(const QelAudioPlaybackDevice* d)
{
    return &d->physicalId;
}
int32_t QelAudioPlaybackDeviceGetState(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->state);
}
// Reports osStarted, not the state: while a Stop is under way this is already false and GetState
// still gives 1.
bool QelAudioPlaybackDeviceIsStarted(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->osStarted);
}
uint32_t QelAudioPlaybackDeviceGetVolume(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->volume);
}
bool QelAudioPlaybackDeviceIsMuted(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->muted);
}
uint32_t QelAudioPlaybackDeviceGetSamplingRate(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->samplingRate);
}
uint32_t QelAudioPlaybackDeviceGetNumberOfChannel(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->numberOfChannels);
}
uint32_t QelAudioPlaybackDeviceGetBitsPerSample(QelAudioPlaybackDevice* d)
{
    return QelAudioDeviceLockedRead(&d->mutex, d->bitsPerSample);
}
// Zero until GetSamples has made its first measurement. The value is atomic, so a caller does not
// wait for the mutex.
uint32_t QelAudioPlaybackDeviceGetMeasuredSampleRate(const QelAudioPlaybackDevice* d)
{
    return d->measuredSampleRate.load();
}
bool QelAudioPlaybackDeviceIsVirtual(const QelAudioPlaybackDevice* d)
{
    return d->isVirtual;
}
bool QelAudioPlaybackDeviceIsBuiltIn(const QelAudioPlaybackDevice* d)
{
    return d->isBuiltIn;
}
// Accepts a null device, which counts as idle. The atomic counter can be read while Start holds
// the device mutex for the back end, where GetState would have to wait.
bool QelAudioPlaybackDeviceIsStartingOrStopping(const QelAudioPlaybackDevice* d)
{
    return d != nullptr && d->startStopInProgress.load() > 0;
}
// Read without a lock, as is GetStreamAt below, so the caller must keep streams from being added
// or removed meanwhile.
uint32_t QelAudioPlaybackDeviceNumOfStreams(const QelAudioPlaybackDevice* d)
{
    return static_cast<uint32_t>(QelVector_QelVoidPtrSize(&d->streams));
}
QelAudioPlaybackStream* QelAudioPlaybackDeviceGetStreamAt(const QelAudioPlaybackDevice* d,
                                                          uint32_t index)
{
    // An index equal to the count is already out of range: with three streams, 2 is the last valid
    // one and 3 gives null.
    if (index >= QelAudioPlaybackDeviceNumOfStreams(d))
    {
        QEL_LOG_ERROR(g_deviceLog,
                      "Position %u exceeds the number of present audio playback devices", index);
        return nullptr;
    }
    return StreamAt(d, index);
}
// Asks the back end the same question as HasPropertySheet; the two names share one answer.
bool QelAudioPlaybackDeviceHasDeviceDialog(QelAudioPlaybackDevice* d)
{
    QelMutexLocker lock(&d->mutex);
    return QelAudioPlaybackDeviceHasPropertySheet_(d);
}
bool QelAudioPlaybackDeviceHasPropertySheet(QelAudioPlaybackDevice* d)
{
    QelMutexLocker lock(&d->mutex);
    return QelAudioPlaybackDeviceHasPropertySheet_(d);
}
// Also the same back end call as LaunchPropertySheetDialog. The device mutex is not held, so a
// dialog that stays open does not hold up GetSamples.
bool QelAudioPlaybackDeviceLaunchDeviceDialog(QelAudioPlaybackDevice* d)
{
    return QelAudioPlaybackDeviceLaunchPropertySheetDialog_(d);
}
bool QelAudioPlaybackDeviceLaunchPropertySheetDialog(QelAudioPlaybackDevice* d)
{
    return QelAudioPlaybackDeviceLaunchPropertySheetDialog_(d);
}
// Passed on unchecked and without the device mutex; whether the route is possible is for the back
// end to say.
bool QelAudioPlaybackDeviceSetRoute(QelAudioPlaybackDevice* d, int32_t route)
{
    return QelAudioPlaybackDeviceSetRoute_(d, route);
}
bool QelAudioPlaybackDeviceSetDefaultRoute(QelAudioPlaybackDevice* d)
{
    return QelAudioPlaybackDeviceSetDefaultRoute_(d);
}
bool QelAudioPlaybackDeviceIsModeSettable(QelAudioPlaybackDevice* d)
{
    return QelAudioPlaybackDeviceIsModeSettable_(d);
}
