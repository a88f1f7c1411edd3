// The microphone object: identity, format, the packetiser and the
// forwarding of properties to the back end.
#include "QelAudioCapturer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "QelAudioDeviceBackEnd.h"
#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Audio/Common/QelAudioMixer.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// Cuts the blocks a microphone back end delivers into fixed-length packets in the format the
// client asked for. Start builds a ring of frames and an audio buffer before it starts the back
// end, which then feeds AddSamples; that buffers each block, cuts packets, applies mute, volume
// and tones and calls the client. Stop halts the back end first and frees the ring and buffer
// afterwards. The state runs from 2 (stopped) to 0 (running), then 1 (stopping) and back to 2, and
// changes under the mutex. QelAudioCapturer functions ending in an underscore belong to the back
// end.
QelLogCategory g_capturerLog = QEL_LOG_CATEGORY_INVALID;

const char* Name(const QelAudioCapturer* c)
{
    return QelStringGetCStr(&c->name);
}

const char* Id(const QelAudioCapturer* c)
{
    return QelStringGetCStr(&c->id);
}

// Destructs the first built frames but frees the memory of the whole ring, so a half-built ring
// can be undone too. The null pointer left behind is what tells Stop that there is nothing to tear
// down.
void DestroyRing(QelAudioCapturer* c, uint32_t built)
{
    for (uint32_t i = 0; i < built; ++i)
        QelPcmFrameDestruct(&c->ring[i]);
    QelAllocatorDeallocate(c->allocator, c->ring, sizeof(QelPcmFrame) * c->ringSize);
    c->ring = nullptr;
}

// The ring of packet frames, each with its own one-packet sample buffer.
bool BuildRing(QelAudioCapturer* c)
{
    c->ring = static_cast<QelPcmFrame*>(
        QelAllocatorAllocate(c->allocator, sizeof(QelPcmFrame) * c->ringSize));
    if (!c->ring)
    {
        QEL_LOG_ERROR(g_capturerLog,
                      "Failed to start audio capturer %s (%s): Failed to construct PCM frame.",
                      Name(c), Id(c));
        return false;
    }
    // Each slot is built in two steps, and a failure undoes exactly what exists: if frame 3 cannot
    // be constructed, frames 0 to 2 are destructed; if only its data buffer fails, frame 3 exists
    // already and i + 1 = 4 frames go.
    for (uint32_t i = 0; i < c->ringSize; ++i)
    {
        if (!QelPcmFrameConstruct(&c->ring[i], c->bitsPerSample, c->sampleRate, c->channels,
                                  c->allocator))
        {
            QEL_LOG_ERROR(g_capturerLog,
                          "Failed to start audio capturer %s (%s): Failed to construct PCM frame.",
                          Name(c), Id(c));
            DestroyRing(c, i);
            return false;
        }
        QelDataBuffer data;
        if (!QelDataBufferConstruct(&data, c->bytesPerPacket, c->allocator))
        {
            QEL_LOG_ERROR(g_capturerLog,
                          "Failed to start audio capturer %s (%s): Failed to construct PCM frame "
                          "data buffer.",
                          Name(c), Id(c));
            DestroyRing(c, i + 1);
            return false;
        }
        QelDataBufferSetLength(&data, c->bytesPerPacket);
        QelPcmFrameSetSamplesFromDataBuffer(&c->ring[i], c->samplesPerPacket, &data);
        QelDataBufferDestruct(&data);
    }
    return true;
}

// Stores the wish before looking at the started flag, so a value set on a stopped capturer
// succeeds at once and reaches the back end when Start replays the properties. Without
// voice-processing mode nothing is stored and the call fails. The two format strings take their
// arguments in different order: done wants the name first, failed the verb first.
bool SetProperty(QelAudioCapturer* c, int index, bool on, bool (*apply)(QelAudioCapturer*, bool),
                 const char* done, const char* failed)
{
    if (!c->voiceProcessingMode)
        return false;
    // The index serves both as the slot and as the property's enum value, so the slots must stay
    // in the order of the enum.
    c->properties[index].property = static_cast<QelAudioDeviceProperty>(index);
    c->properties[index].value = on;
    if (!QelAudioCapturerIsStarted(c))
        return true;
    if (apply(c, on))
    {
        QEL_LOG_INFO(g_capturerLog, done, Name(c), on ? "enabled" : "disabled");
        return true;
    }
    QEL_LOG_WARNING(g_capturerLog, failed, on ? "enable" : "disable", Name(c));
    return false;
}

// A running capturer reports what the back end says, a stopped one the stored wish. Without
// voice-processing mode the answer is off and the call succeeds, unlike SetProperty, which fails
// there.
bool GetProperty(QelAudioCapturer* c, int index, bool* on, bool (*query)(QelAudioCapturer*, bool*),
                 const char* failed)
{
    *on = false;
    if (!c->voiceProcessingMode)
        return true;
    if (QelAudioCapturerIsStarted(c))
    {
        if (!query(c, on))
        {
            QEL_LOG_WARNING(g_capturerLog, failed, Name(c));
            return false;
        }
        return true;
    }
    *on = c->properties[index].value;
    return true;
}

// The fields a copy and an assignment share.
void CopyCommon(QelAudioCapturer* c, const QelAudioCapturer* o)
{
    c->allocator = o->allocator;
    c->started = o->started;
    c->preprocessCallback = o->preprocessCallback;
    c->packetCallback = o->packetCallback;
    c->packetInterval = o->packetInterval;
    c->muted = o->muted.load();
    c->elapsedTime = o->elapsedTime;
    c->timing = o->timing;
    c->measuredSampleRate = o->measuredSampleRate.load();
    c->ringSize = o->ringSize;
    c->ringIndex = o->ringIndex;
    c->isVirtual = o->isVirtual;
    c->voiceProcessingMode = o->voiceProcessingMode;
    std::memcpy(c->properties, o->properties, sizeof(c->properties));
    c->startStopCount = 0;
}

// The object arrives as raw memory, so the atomics are created in place. This has to come before
// SetDefaults, which already assigns to them.
void ConstructAtomics(QelAudioCapturer* c)
{
    new (&c->startStopCount) std::atomic<int32_t>(0);
    new (&c->measuredSampleRate) std::atomic<uint32_t>(0);
    new (&c->volume) std::atomic<uint32_t>(100);
    new (&c->muted) std::atomic<bool>(false);
}

// Leaves a stopped capturer without ring or back end, so that Stop and the failure paths find
// defined values. The packet sizes stay 0 until Start works them out from the format.
void SetDefaults(QelAudioCapturer* c, void* userData, bool isVirtual, bool voiceProcessingMode,
                 QelAllocator* allocator)
{
    c->allocator = allocator;
    c->started = false;
    c->startStopCount = 0;
    c->preprocessCallback = nullptr;
    c->packetCallback = nullptr;
    c->userData = userData;
    c->packetInterval = 40;
    c->backEnd = nullptr;
    c->volume = 100;
    c->muted = false;
    c->actualSampleRate = 32000;
    c->actualChannels = 1;
    c->sampleRate = 32000;
    c->bitsPerSample = 16;
    c->channels = 1;
    c->ringSize = QEL_AUDIO_CAPTURER_RING_SIZE;
    c->ringIndex = 0;
    c->ring = nullptr;
    c->bytesPerPacket = 0;
    c->samplesPerPacket = 0;
    c->state = 2;
    c->elapsedTime = 0;
    c->timing = {0, 0, 0};
    c->measuredSampleRate = 0;
    c->isVirtual = isVirtual;
    c->voiceProcessingMode = voiceProcessingMode;
    c->builtIn = false;
    // Start walks these slots and calls each setter with the stored value; both begin as off.
    c->properties[0] = {QEL_AUDIO_DEVICE_PROPERTY_VOICE_PROCESSING, false,
                        QelAudioCapturerSetVoiceProcessing, QelAudioCapturerGetVoiceProcessing};
    c->properties[1] = {QEL_AUDIO_DEVICE_PROPERTY_AUTO_GAIN_CONTROL, false,
                        QelAudioCapturerSetAutoGain, QelAudioCapturerGetAutoGain};
}

// The array follows the order in which both constructors build the strings, so built names exactly
// the finished ones: if the manufacturer's copy fails, built is 2 and only name and id are
// destructed.
void DestroyStrings(QelAudioCapturer* c, int built)
{
    QelString* strings[] = {&c->name, &c->id, &c->manufacturer, &c->physicalName, &c->physicalId};
    for (int i = 0; i < built; ++i)
        QelStringDestruct(strings[i]);
}

} // namespace

// The log category comes first because the back end's own initialisation is reached only when it
// could be registered.
bool QelAudioCapturerInitialize()
{
    g_capturerLog = QelLogRegisterCategory("QelAudioCapturer", "Audio Device Capturer Management");
    if (g_capturerLog == QEL_LOG_CATEGORY_INVALID)
        return false;
    return QelAudioCapturerInitialize_();
}

void QelAudioCapturerUninitialize()
{
    g_capturerLog = QEL_LOG_CATEGORY_INVALID;
    QelAudioCapturerUninitialize_();
}

// Returns null on failure with everything built so far undone again, so the caller must not
// destruct the object then.
QelAudioCapturer* QelAudioCapturerConstruct(QelAudioCapturer* c, const QelString* name,
                                            const QelString* id, const QelString* manufacturer,
                                            void* userData, bool isVirtual,
                                            bool voiceProcessingMode, QelAllocator* allocator)
{
    ConstructAtomics(c);
    SetDefaults(c, userData, isVirtual, voiceProcessingMode, allocator);
    if (!QelMutexConstruct(&c->mutex))
        return nullptr;
    int built = 0;
    // The count goes up only after a copy has succeeded, and since it is then at least 1 the chain
    // goes on.
    bool ok = QelStringConstructCopy(&c->name, name) && ++built &&
              QelStringConstructCopy(&c->id, id) && ++built &&
              QelStringConstructCopy(&c->manufacturer, manufacturer) && ++built &&
              QelStringConstructCopy(&c->physicalName, name) && ++built &&
              QelStringConstructCopy(&c->physicalId, id) && ++built;
    // A virtual capturer shows fixed texts in place of the device's own, while physicalName and
    // physicalId keep the name and id passed in.
    if (ok && isVirtual)
        ok = QelStringAssignCStr(&c->name, "Same as system") && QelStringAssignCStr(&c->id, "0") &&
             QelStringAssignCStr(&c->manufacturer, "Default OS device");
    // The back end is constructed last, on a finished object. If it fails, only the tone generator
    // is undone here; the strings and the mutex follow in the common failure path.
    if (ok && !QelToneGeneratorConstruct(&c->toneGenerator, allocator))
        ok = false;
    else if (ok && !QelAudioCapturerConstruct_(c))
    {
        QelToneGeneratorDestruct(&c->toneGenerator);
        ok = false;
    }
    if (!ok)
    {
        DestroyStrings(c, built);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    return c;
}

// A copy of a running capturer takes over state 0 and the started flag but has no ring. Start on
// it therefore returns true at once without starting anything, and Stop merely moves its state to
// 2.
QelAudioCapturer* QelAudioCapturerConstructCopy(QelAudioCapturer* c, QelAudioCapturer* o)
{
    ConstructAtomics(c);
    QelMutexLocker lock(&o->mutex);
    SetDefaults(c, o->userData, o->isVirtual, o->voiceProcessingMode, o->allocator);
    CopyCommon(c, o);
    c->volume = o->volume.load();
    c->sampleRate = o->sampleRate;
    c->bitsPerSample = o->bitsPerSample;
    c->channels = o->channels;
    c->actualSampleRate = o->actualSampleRate;
    c->actualChannels = o->actualChannels;
    c->state = o->state;
    c->builtIn = o->builtIn;
    if (!QelMutexConstruct(&c->mutex))
        return nullptr;
    int built = 0;
    bool ok = QelStringConstructCopy(&c->name, &o->name) && ++built &&
              QelStringConstructCopy(&c->id, &o->id) && ++built &&
              QelStringConstructCopy(&c->manufacturer, &o->manufacturer) && ++built &&
              QelStringConstructCopy(&c->physicalName, &o->physicalName) && ++built &&
              QelStringConstructCopy(&c->physicalId, &o->physicalId) && ++built;
    if (ok && !QelToneGeneratorConstruct(&c->toneGenerator, c->allocator))
        ok = false;
    else if (ok && !QelAudioCapturerConstructCopy_(c, o))
    {
        QelToneGeneratorDestruct(&c->toneGenerator);
        ok = false;
    }
    if (!ok)
    {
        DestroyStrings(c, built);
        QelMutexDestruct(&c->mutex);
        return nullptr;
    }
    // The copy never owns the other's packet ring or buffer.
    c->ring = nullptr;
    return c;
}

// Name, id and manufacturer follow the other capturer; the physical name and id are not assigned
// here. A null result can leave c partly assigned, because the earlier fields are already
// overwritten.
QelAudioCapturer* QelAudioCapturerAssign(QelAudioCapturer* c, QelAudioCapturer* o)
{
    if (c == o)
        return c;
    QelMutexLocker otherLock(&o->mutex);
    QelMutexLocker lock(&c->mutex);
    // CopyCommon leaves the ring pointer alone; keeping it here as well makes sure that c still
    // holds the frames it has to free in Stop.
    QelPcmFrame* ring = c->ring;
    CopyCommon(c, o);
    c->ring = ring;
    if (!QelStringAssign(&c->name, &o->name) || !QelStringAssign(&c->id, &o->id) ||
        !QelStringAssign(&c->manufacturer, &o->manufacturer))
        return nullptr;
    return QelAudioCapturerAssign_(c, o) ? c : nullptr;
}

void QelAudioCapturerDestruct(QelAudioCapturer* c)
{
    // Stopping first ends deliveries before the back end, strings and mutex that AddSamples uses
    // go away. On a stopped capturer it does no more than clear the callbacks.
    QelAudioCapturerStop(c);
    QelAudioCapturerDestruct_(c);
    DestroyStrings(c, 5);
    QelToneGeneratorDestruct(&c->toneGenerator);
    QelMutexDestruct(&c->mutex);
}

// The physical ids play no part: two virtual capturers fresh from the constructor are equal even
// when they were given different devices, since both carry the same fixed name and the id "0".
bool QelAudioCapturerEqual(const QelAudioCapturer* c, const QelAudioCapturer* o)
{
    return QelStringEqual(&c->id, &o->id) && QelStringEqual(&c->name, &o->name);
}

const QelString* QelAudioCapturerGetName(const QelAudioCapturer* c)
{
    return &c->name;
}
const QelString* QelAudioCapturerGetPhysicalName(const QelAudioCapturer* c)
{
    return &c->physicalName;
}
const QelString* QelAudioCapturerGetId(const QelAudioCapturer* c)
{
    return &c->id;
}
const QelString* QelAudioCapturerGetPhysicalId(const QelAudioCapturer* c)
{
    return &c->physicalId;
}
const QelString* QelAudioCapturerGetManufacturer(const QelAudioCapturer* c)
{
    return &c->manufacturer;
}
void QelAudioCapturerSetUserData(QelAudioCapturer* c, void* userData)
{
    c->userData = userData;
}
void* QelAudioCapturerGetUserData(const QelAudioCapturer* c)
{
    return c->userData;
}
bool QelAudioCapturerIsVirtual(const QelAudioCapturer* c)
{
    return c->isVirtual;
}
bool QelAudioCapturerIsBuiltIn(const QelAudioCapturer* c)
{
    return c->builtIn;
}

// On a capturer that is already running it returns true and ignores the new callback, format and
// user data; to change them, stop it first. A failed start leaves state 2 with ring and buffer
// released, so it can be tried again.
bool QelAudioCapturerStart(QelAudioCapturer* c, QelAudioCapturerPacketCallback callback,
                           uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample,
                           uint32_t packetInterval, void* userData)
{
    const QelAudioDeviceParameter parameters[] = {{sampleRate, "sampling rate"},
                                                  {channels, "number of channels"},
                                                  {bitsPerSample, "bits per sample"},
                                                  {packetInterval, "packet interval"}};
    if (!QelAudioDeviceCheckParameters(g_capturerLog, "audio capturer", Name(c), Id(c), parameters,
                                       4))
        return false;
    // Waits for a Stop in progress on another thread, looking every half second. The mutex must
    // not be held here, because Stop needs it to set state 2.
    while (QelAudioCapturerGetState(c) == 1)
        QelThreadSleep(QelTimeMsecs(500));

    // Held to the end of the function. A block delivered on another thread during the start waits
    // in AddSamples, where the callbacks are read, until the start is decided.
    QelMutexLocker lock(&c->mutex);
    if (c->state == 0)
        return true;
    c->sampleRate = sampleRate;
    c->channels = channels;
    c->bitsPerSample = bitsPerSample;
    c->packetInterval = packetInterval;
    c->packetCallback = callback;
    c->userData = userData;
    // Counts the samples of all channels together: 48000 Hz, 20 ms and 2 channels give 48 * 20 * 2
    // = 1920 samples, which at 16 bits are 3840 bytes.
    c->samplesPerPacket = (sampleRate / 1000) * packetInterval * channels;
    c->bytesPerPacket = c->samplesPerPacket * bitsPerSample / 8;
    // Ring and buffer have to exist before the back end starts, because its first block may use
    // both.
    if (!BuildRing(c))
    {
        c->started = false;
        c->state = 2;
        return false;
    }
    if (!QelAudioBufferConstruct(&c->audioBuffer, sampleRate, bitsPerSample, channels,
                                 c->allocator))
    {
        DestroyRing(c, c->ringSize);
        c->state = 2;
        return false;
    }
    QelAudioBufferAllowSkew(&c->audioBuffer, false);
    QelAudioBufferSetName(&c->audioBuffer, "Audio Capturer");
    // Set before the back end starts and before the properties are replayed: SetProperty passes a
    // value on only when it finds the capturer started.
    c->started = true;
    c->state = 0;
    if (!QelAudioCapturerStart_(c))
    {
        QEL_LOG_ERROR(g_capturerLog, "Failed to start audio capturer %s (%s): OS specific failure.",
                      Name(c), Id(c));
        QelAudioBufferDestruct(&c->audioBuffer);
        DestroyRing(c, c->ringSize);
        c->started = false;
        c->state = 2;
        return false;
    }
    // Results are ignored on purpose of the flow: a property the back end refuses is logged by its
    // setter and does not fail the start. The setters ask IsStarted, which uses the mutex held
    // here, so the mutex must let its owning thread lock it again.
    for (QelAudioCapturerProperty& p : c->properties)
        p.setter(c, p.value);
    QEL_LOG_INFO(g_capturerLog,
                 "Audio capturer %s (%s) started with sample rate:  %u(requested)/%u(actual), "
                 "number of channels: %u(requested)/%u(actual), bitsPerSample: %u, packet "
                 "interval: %u.",
                 Name(c), Id(c), sampleRate, c->actualSampleRate, channels, c->actualChannels,
                 bitsPerSample, packetInterval);
    return true;
}

// The callbacks are cleared even when the capturer is stopped already. A second caller that meets
// state 1 returns at once and does not wait for the first one to finish.
void QelAudioCapturerStop(QelAudioCapturer* c)
{
    bool running;
    {
        QelMutexLocker lock(&c->mutex);
        c->packetCallback = nullptr;
        c->preprocessCallback = nullptr;
        if (c->state == 1 || c->state == 2)
            return;
        // State 1 makes a concurrent Start wait until the ring and buffer are gone; otherwise it
        // could build new ones while the old ones are being freed.
        c->state = 1;
        // The ring exists exactly while this object's back end delivers: a
        // copy or an assignment takes over the started flag of another
        // capturer, never its back end, ring or buffer.
        running = c->ring != nullptr;
        c->started = false;
    }
    if (running)
    {
        // Runs without the mutex, since AddSamples locks it too: a back end that waits for a
        // delivery in progress could otherwise never finish. Only after this call may the ring and
        // buffer be freed.
        QelAudioCapturerStop_(c);
        DestroyRing(c, c->ringSize);
        QelAudioBufferDestruct(&c->audioBuffer);
    }
    QEL_LOG_INFO(g_capturerLog, "Audio Capturer %s (%s) stopped.", Name(c), Id(c));
    // Comes last, as it lets a waiting Start go on.
    QelAudioCapturerSetState(c, 2);
}

// Called with a block in the device's own format; may produce no packet, one or several. Audio
// that does not fill a packet stays in the buffer for the next call. It returns false when the
// buffer or a frame fails, and packets delivered before that stay delivered.
bool QelAudioCapturerAddSamples(QelAudioCapturer* c, const int16_t* samples,
                                uint32_t numberOfSamples, int64_t timeStamp)
{
    // Delay and rate are measured in the format the device delivers: the
    // block's own rate and channel count give its true duration.
    const QelAudioDeviceTimingResult timing =
        QelAudioDeviceTimingAdd(&c->timing, QelTimeGetCurrentMonotonicTime(), numberOfSamples,
                                c->actualChannels, c->actualSampleRate);
    // A negative delay means there is nothing to report.
    if (timing.delayMs >= 0)
        QEL_LOG_DEBUG(g_capturerLog, "Audio capturer %s (%s) delayed for %lld ms.", Name(c), Id(c),
                      static_cast<long long>(timing.delayMs));
    // Zero means that this block brought no new measurement, so the last measured rate stays.
    if (timing.measuredRate != 0)
    {
        c->measuredSampleRate = timing.measuredRate;
        QEL_LOG_INFO(g_capturerLog, "Audio capturer %s (%s) clock skew %u samples/sec", Name(c),
                     Id(c), timing.measuredRate);
    }

    // The callbacks are copied under the mutex and called without it, so other threads are not
    // held up while the client works. A block already past this point finishes with the copies
    // even if Stop clears the fields meanwhile.
    QelAudioCapturerPacketCallback preprocess, packet;
    void* userData;
    {
        QelMutexLocker lock(&c->mutex);
        preprocess = c->preprocessCallback;
        packet = c->packetCallback;
        userData = c->userData;
    }
    // The block goes in with its actual rate and channel count, whereas the buffer was constructed
    // with the requested ones.
    if (!QelAudioBufferAddSamples(&c->audioBuffer, samples, numberOfSamples, c->actualSampleRate,
                                  c->actualChannels, 0, 0, false))
        return false;
    // Lives across the packets of one call: the preprocess callback sees the level of the packet
    // before, or -96 for the first one. A muted packet does not update it.
    int32_t energy = -96;
    // With 40 ms packets, 90 ms in the buffer yield two packets and leave 10 ms for the next
    // block.
    while (QelAudioBufferGetCurrentSizeInMilliseconds(&c->audioBuffer) >= c->packetInterval)
    {
        // Taking the slots in turn gives a client that keeps a frame time until its slot comes
        // round again.
        c->ringIndex = (c->ringIndex + 1) % c->ringSize;
        QelPcmFrame* frame = &c->ring[c->ringIndex];
        // A frame still held elsewhere must not be overwritten with new audio, so it gets samples
        // of its own first.
        if (!QelPcmFrameIsExclusive(frame))
        {
            QEL_LOG_WARNING(g_capturerLog,
                            "Audio capturer %s (%s) buffer not exclusive, making a copy.", Name(c),
                            Id(c));
            if (!QelPcmFrameMakeExclusive(frame))
                return false;
        }
        // Fetched only now, because making the frame exclusive may have changed where its samples
        // are.
        int16_t* pcm = QelPcmFrameGetSamples(frame);
        if (!QelAudioBufferGetSamples(&c->audioBuffer, pcm, c->samplesPerPacket))
            return false;
        // Milliseconds become nanoseconds: a 40 ms packet adds 40,000,000. Added before the frame
        // is built, so each packet carries the time of its end. Start does not reset it, so the
        // count goes on after a restart.
        c->elapsedTime += int64_t(c->packetInterval) * 1000000;
        QelAudioFrame audioFrame;
        bool haveFrame = false;
        // Without a packet callback no audio frame is built, and the preprocess callback is not
        // called either. If the construction fails, the packet is still taken from the buffer but
        // reaches nobody. Packets cut in the same call share one time stamp.
        if (packet)
        {
            haveFrame = QelAudioFrameConstruct(&audioFrame, frame, c->elapsedTime, timeStamp,
                                               c->allocator) != nullptr;
            if (haveFrame)
            {
                QelAudioFrameSetEnergy(&audioFrame, energy);
                QelAudioFrameSetSpeechDetected(&audioFrame, true);
                // Runs before mute, volume and tone, so it sees the microphone's signal even while
                // the capturer is muted.
                if (preprocess)
                    preprocess(c, &audioFrame, userData);
            }
        }
        // A muted capturer still delivers its packets on time, filled with zeros. Tones are not
        // mixed in either, and the tone generator is not asked for samples meanwhile.
        if (c->muted)
            std::memset(pcm, 0, c->bytesPerPacket);
        else
        {
            if (c->volume != 100)
                QelVolumeAdjustAmplitude_SSE2_(pcm, pcm, c->samplesPerPacket,
                                               static_cast<int32_t>(c->volume));
            if (QelToneGeneratorIsPlaying(&c->toneGenerator))
            {
                // The scratch buffer holds 6000 samples: a larger packet takes
                // its tone in scratch-sized pieces of whole frames.
                const uint32_t piece = QEL_AUDIO_CAPTURER_TONE_SAMPLES / c->channels * c->channels;
                for (uint32_t at = 0; at < c->samplesPerPacket; at += piece)
                {
                    // The last piece is what remains: 9600 samples in stereo are taken as 6000 and
                    // 3600. The generator counts per channel, so it is asked for 3000 and then
                    // 1800.
                    const uint32_t count = std::min(piece, c->samplesPerPacket - at);
                    if (!QelToneGeneratorGetTone(&c->toneGenerator, c->toneScratch,
                                                 count / c->channels, c->sampleRate, c->channels))
                        break;
                    const int16_t* inputs[2] = {pcm + at, c->toneScratch};
                    QelAudioMixer(inputs, pcm + at, count, 2);
                }
            }
            // Measured after volume and tone, so the level describes what the client receives.
            energy = QelVolumeAdjustGetVolume(pcm, c->samplesPerPacket, c->channels, true);
        }
        // Adding 96 moves the scale to start at zero: -96 dBFS is shown as 0 dB and -20 dBFS as 76
        // dB.
        QEL_LOG_DEBUG(g_capturerLog,
                      "Audio capturer %s (%s): Energy: \t%d(dBFS) \t %d(dB) \tSpeech: \t%s",
                      Name(c), Id(c), energy, energy + 96, "true");
        if (haveFrame)
        {
            // Replaces the earlier packet's level that the preprocess callback saw with this
            // packet's own.
            QelAudioFrameSetEnergy(&audioFrame, energy);
            QelAudioFrameSetSpeechDetected(&audioFrame, true);
            packet(c, &audioFrame, userData);
            QelAudioFrameDestruct(&audioFrame);
        }
        if (QelAudioBufferGetCurrentSizeInMilliseconds(&c->audioBuffer) < c->packetInterval)
            return true;
    }
    return true;
}

bool QelAudioCapturerIsStarted(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->started);
}

// 0 means running, 1 stopping and 2 stopped.
int32_t QelAudioCapturerGetState(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->state);
}

// Changes the number alone; no back end, ring or buffer is touched. Stop uses it for its final
// step.
void QelAudioCapturerSetState(QelAudioCapturer* c, int32_t state)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->state, state);
}

// Null counts as neither starting nor stopping. It reads the atomic counter without the mutex, so
// it answers even while Start holds the lock.
bool QelAudioCapturerIsStartingOrStopping(const QelAudioCapturer* c)
{
    return c != nullptr && c->startStopCount.load() > 0;
}

uint32_t QelAudioCapturerGetPacketInterval(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->packetInterval);
}
// The rate asked for in Start, or 32000 before the first start; the device's own rate may differ
// and is kept in actualSampleRate.
uint32_t QelAudioCapturerGetSamplingRate(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->sampleRate);
}
uint32_t QelAudioCapturerGetBitsPerSample(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->bitsPerSample);
}
uint32_t QelAudioCapturerGetNumberOfChannels(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->channels);
}
// Needs no lock, as AddSamples publishes the value through an atomic. On a newly constructed
// capturer it is 0 until the first measurement.
uint32_t QelAudioCapturerGetMeasuredSampleRate(const QelAudioCapturer* c)
{
    return c->measuredSampleRate.load();
}

// Stop clears this callback and Start does not set it, so it has to be registered again after each
// Stop. It receives the user data given to Start and takes effect with the next block.
void QelAudioCapturerRegisterPreprocessCallback(QelAudioCapturer* c,
                                                QelAudioCapturerPacketCallback callback)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->preprocessCallback, callback);
}

void QelAudioCapturerSetMixerSample() {}

uint32_t QelAudioCapturerGetVolume(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->volume);
}

// Values above 100 are cut, so 150 becomes 100, at which AddSamples leaves the samples unscaled. A
// change applies from the next packet on, even within a block.
void QelAudioCapturerSetVolume(QelAudioCapturer* c, uint32_t volume)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->volume, volume > 100 ? 100 : volume);
}

void QelAudioCapturerMute(QelAudioCapturer* c)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->muted, true);
}

void QelAudioCapturerUnmute(QelAudioCapturer* c)
{
    QelAudioDeviceLockedWrite(&c->mutex, c->muted, false);
}

bool QelAudioCapturerIsMuted(QelAudioCapturer* c)
{
    return QelAudioDeviceLockedRead(&c->mutex, c->muted);
}

// The tone is only requested here; AddSamples mixes it into the packets, so it is heard while the
// capturer runs unmuted. The generator gets the packet's rate, not the device's, because mixing
// happens after the buffer.
void QelAudioCapturerPlayTone(QelAudioCapturer* c, char key, uint32_t durationMs)
{
    QelToneGeneratorPlayTone(&c->toneGenerator, key, durationMs, c->sampleRate);
}

// Takes no duration: it is meant to be ended with StopTone.
void QelAudioCapturerStartTone(QelAudioCapturer* c, char key)
{
    QelToneGeneratorStartTone(&c->toneGenerator, key);
}

void QelAudioCapturerStopTone(QelAudioCapturer* c)
{
    QelToneGeneratorStopTone(&c->toneGenerator);
}

// This query and those up to the master volume go straight to the back end, without the mutex and
// without regard to the started flag or the voice-processing mode.
bool QelAudioCapturerHasVoiceProcessing(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerHasVoiceProcessing_(c, out);
}
bool QelAudioCapturerIsVoiceProcessingSettable(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerIsVoiceProcessingSettable_(c, out);
}
bool QelAudioCapturerHasAutoGain(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerHasAutoGain_(c, out);
}
bool QelAudioCapturerIsAutoGainSettable(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerIsAutoGainSettable_(c, out);
}
bool QelAudioCapturerHasMasterVolume(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerHasMasterVolume_(c, out);
}
bool QelAudioCapturerIsMasterVolumeSettable(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerIsMasterVolumeSettable_(c, out);
}
bool QelAudioCapturerGetMasterVolume(QelAudioCapturer* c, int32_t* out)
{
    return QelAudioCapturerGetMasterVolume_(c, out);
}
bool QelAudioCapturerSetMasterVolume(QelAudioCapturer* c, int32_t percent)
{
    return QelAudioCapturerSetMasterVolume_(c, percent);
}
bool QelAudioCapturerHasPropertySheet()
{
    return QelAudioCapturerHasPropertySheet_();
}
// Asks the same question as for the property sheet, so both answers agree.
bool QelAudioCapturerHasDeviceDialog()
{
    return QelAudioCapturerHasPropertySheet_();
}
// The three launch functions hold the mutex for the whole back-end call; until it returns, Stop
// and the delivery of new blocks wait.
bool QelAudioCapturerLaunchPropertySheet(QelAudioCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return QelAudioCapturerLaunchPropertySheet_(c);
}
bool QelAudioCapturerLaunchPropertySheetDialog(QelAudioCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return QelAudioCapturerLaunchPropertySheetDialog_(c);
}
bool QelAudioCapturerLaunchDeviceDialog(QelAudioCapturer* c)
{
    QelMutexLocker lock(&c->mutex);
    return QelAudioCapturerLaunchPropertySheetDialog_(c);
}
bool QelAudioCapturerRegisterInterruptCallback(QelAudioCapturer* c,
                                               QelAudioCapturerInterruptCallback callback,
                                               void* userData)
{
    QelMutexLocker lock(&c->mutex);
    return QelAudioCapturerRegisterInterruptCallback_(c, callback, userData);
}

// The warning gives physical ids because a virtual capturer's own id does not tell which device it
// stands for.
bool QelAudioCapturerSwitchVirtualDevice(QelAudioCapturer* v, QelAudioCapturer* target)
{
    if (QelAudioCapturerSwitchVirtualDevice_(v, target))
        return true;
    QEL_LOG_WARNING(g_capturerLog, "Failed to switch audio capturer from %s ('%s') to %s (%s)",
                    Name(v), QelStringGetCStr(&v->physicalId), Name(target),
                    QelStringGetCStr(&target->physicalId));
    return false;
}

// Slot 0 here and slot 1 for automatic gain must match the order in which SetDefaults fills the
// properties, since Start replays each stored value through these same setters.
bool QelAudioCapturerSetVoiceProcessing(QelAudioCapturer* c, bool on)
{
    return SetProperty(c, 0, on, QelAudioCapturerSetVoiceProcessing_,
                       "Voice Processing for audio capturer %s has been %s",
                       "Failed to %s Voice Processing for audio capturer %s");
}

bool QelAudioCapturerGetVoiceProcessing(QelAudioCapturer* c, bool* on)
{
    return GetProperty(c, 0, on, QelAudioCapturerGetVoiceProcessing_,
                       "Failed to get Voice Processing for audio capturer %s");
}

bool QelAudioCapturerSetAutoGain(QelAudioCapturer* c, bool on)
{
    return SetProperty(c, 1, on, QelAudioCapturerSetAutoGain_,
                       "Automatic gain control for audio capturer %s has been %s",
                       "Failed to %s Auto Gain Control for audio capturer %s");
}

bool QelAudioCapturerGetAutoGain(QelAudioCapturer* c, bool* on)
{
    return GetProperty(c, 1, on, QelAudioCapturerGetAutoGain_,
                       "Failed to get Auto Gain Control for audio capturer %s");
}
