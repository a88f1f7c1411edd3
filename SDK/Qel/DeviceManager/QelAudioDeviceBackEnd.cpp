// The platform back ends of microphones and speakers over the sound layer
// (Platform/Audio). A device's id is the layer's numeric device id in
// decimal; the virtual entry ("0") runs on the layer's default device until
// it is switched to a listed one.
//
// Microphone: the layer delivers blocks of whatever size the server hands
// out, already in the requested format; they go through a ring of whole
// packets and reach QelAudioCapturerAddSamples one packet at a time, each
// stamped with the wall-clock time of its first sample.
//
// Speaker: render requests are served from a 60004-byte render buffer in
// pieces the device's mixer accepts.
//
// Devices on the voice-processing path (QelAudioVoiceBackEnd.h) share the
// process's voice-processing unit instead: a microphone chooses that path at
// construction, the speakers all at initialisation, whenever the sound layer
// offers the unit.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/Audio/QelAudio.h"
#include "QelAudioDeviceBackEnd.h"
#include "QelAudioVoiceBackEnd.h"

namespace
{

// Fewest packets the capture ring holds.
constexpr uint32_t kRingPackets = 5;
constexpr uint32_t kRenderBufferBytes = 60004;

// The layer's id of the device an object stands for; 0 when there is none.
uint32_t DeviceIdOf(const QelString* physicalId, QelAudioDirection direction)
{
    const uint32_t id =
        static_cast<uint32_t>(std::strtoul(QelStringGetCStr(physicalId), nullptr, 10));
    if (id != 0)
        return id;
    uint32_t fallback = 0;
    return QelAudioGetOps()->getDefaultDevice(direction, &fallback) ? fallback : 0;
}

bool IsBuiltIn(uint32_t id, QelAudioDirection direction)
{
    QelAudioDeviceEntry entries[32];
    size_t count = 0;
    if (!QelAudioGetOps()->listDevices(direction, entries, 32, &count))
        return false;
    for (size_t i = 0; i < count && i < 32; ++i)
        if (entries[i].id == id)
            return entries[i].builtIn;
    return false;
}

// Copies one string under the other object's mutex; false when a copy fails.
bool CopyIdentity(QelMutex* mutex, const QelString* id, const QelString* name, QelString* idOut,
                  QelString* nameOut)
{
    QelMutexLocker lock(mutex);
    if (!QelStringConstructCopy(idOut, id))
        return false;
    if (!QelStringConstructCopy(nameOut, name))
    {
        QelStringDestruct(idOut);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- microphone

struct CaptureState
{
    void* stream; // while started
    // The packet ring; allocated at start, touched only by the capture
    // thread while the stream runs.
    int16_t* ring;
    uint32_t ringSamples; // a whole number of packets
    uint32_t packetSamples;
    uint32_t readPosition;
    uint32_t fill;             // samples waiting in the ring
    uint32_t samplesPerSecond; // over all channels
};

CaptureState* CaptureOf(QelAudioCapturer* c)
{
    return static_cast<CaptureState*>(c->backEnd);
}

void FreeRing(QelAudioCapturer* c, CaptureState* s)
{
    if (s->ring)
        QelAllocatorDeallocate(c->allocator, s->ring, size_t(s->ringSamples) * sizeof(int16_t));
    s->ring = nullptr;
    s->ringSamples = 0;
}

void CloseCapture(QelAudioCapturer* c, CaptureState* s)
{
    if (s->stream)
        QelAudioGetOps()->close(s->stream);
    s->stream = nullptr;
    FreeRing(c, s);
}

// Appends a block to the ring and hands every whole packet on as soon as it
// is complete, so a block of any size passes without a byte of unread audio
// being overwritten: what does not fit waits until packets have left.
void OnCapture(void* context, const int16_t* samples, uint32_t numberOfSamples, QelTime hostTime)
{
    auto* c = static_cast<QelAudioCapturer*>(context);
    CaptureState* s = CaptureOf(c);
    const QelTime wallOffset = QelTimeGetCurrentWallTime() - QelTimeGetCurrentMonotonicTime();
    uint32_t appended = 0;
    while (appended < numberOfSamples)
    {
        const uint32_t writePosition = (s->readPosition + s->fill) % s->ringSamples;
        const uint32_t room = std::min(s->ringSamples - s->fill, s->ringSamples - writePosition);
        const uint32_t take = std::min(room, numberOfSamples - appended);
        std::memcpy(s->ring + writePosition, samples + appended, size_t(take) * sizeof(int16_t));
        appended += take;
        s->fill += take;
        while (s->fill >= s->packetSamples)
        {
            // The packet's first sample lies `fill` samples before the end of
            // what has been appended from this block.
            const int64_t offset = int64_t(appended) - int64_t(s->fill);
            const QelTime first = hostTime + offset * 1000000000 / int64_t(s->samplesPerSecond);
            QelAudioCapturerAddSamples(c, s->ring + s->readPosition, s->packetSamples,
                                       first + wallOffset);
            s->readPosition = (s->readPosition + s->packetSamples) % s->ringSamples;
            s->fill -= s->packetSamples;
        }
    }
}

} // namespace

bool QelAudioCapturerInitialize_()
{
    return QelAudioCapturerInitializeIOs_();
}

void QelAudioCapturerUninitialize_()
{
    QelAudioCapturerUninitializeIOs_();
}

namespace
{

bool VoiceUnitOffered()
{
    const char* reason = "";
    return QelAudioGetOps()->voiceProcessingAvailable(&reason);
}

// Built-in microphones (and those of the system's own maker) use the voice
// unit whenever it is offered; others keep the mode they were given.
bool ChooseVoicePath(QelAudioCapturer* c)
{
    if (std::strcmp(QelStringGetCStr(&c->physicalId), "0") != 0)
        c->builtIn = QelAudioCapturerIsBuiltInApple_(c);
    if (!c->builtIn)
    {
        if (!std::strstr(QelStringGetCStr(&c->manufacturer), "Apple"))
            return c->voiceProcessingMode;
        c->builtIn = true;
    }
    if (VoiceUnitOffered())
        c->voiceProcessingMode = true;
    return c->voiceProcessingMode;
}

} // namespace

QelAudioCapturer* QelAudioCapturerConstruct_(QelAudioCapturer* c)
{
    if (ChooseVoicePath(c))
    {
        if (!QelAudioCapturerConstructIOs_(c))
            return nullptr;
        // Every Start switches both on unless the owner changes them.
        c->properties[0].value = true;
        c->properties[1].value = true;
        return c;
    }
    auto* s = static_cast<CaptureState*>(QelAllocatorAllocate(c->allocator, sizeof(CaptureState)));
    if (!s)
        return nullptr;
    std::memset(s, 0, sizeof(*s));
    c->backEnd = s;
    return c;
}

// A copy or an assignment never takes over another capturer's stream.
QelAudioCapturer* QelAudioCapturerConstructCopy_(QelAudioCapturer* c, QelAudioCapturer* o)
{
    if (c->voiceProcessingMode)
        return QelAudioCapturerConstructCopyIOs_(c, o);
    auto* s = static_cast<CaptureState*>(QelAllocatorAllocate(c->allocator, sizeof(CaptureState)));
    if (!s)
        return nullptr;
    std::memset(s, 0, sizeof(*s));
    c->backEnd = s;
    return c;
}

QelAudioCapturer* QelAudioCapturerAssign_(QelAudioCapturer* c, QelAudioCapturer* o)
{
    if (c->voiceProcessingMode)
        return QelAudioCapturerAssignIOs_(c, o);
    return c;
}

void QelAudioCapturerDestruct_(QelAudioCapturer* c)
{
    if (c->voiceProcessingMode)
    {
        QelAudioCapturerDestructIOs_(c);
        c->backEnd = nullptr;
        return;
    }
    CaptureState* s = CaptureOf(c);
    CloseCapture(c, s);
    QelAllocatorDeallocate(c->allocator, s, sizeof(CaptureState));
    c->backEnd = nullptr;
}

bool QelAudioCapturerStart_(QelAudioCapturer* c)
{
    if (c->voiceProcessingMode)
        return QelAudioCapturerStartIOs_(c);
    CaptureState* s = CaptureOf(c);
    const QelAudioStreamFormat wanted = {c->sampleRate, c->channels};
    QelAudioStreamFormat actual = {};
    s->stream = QelAudioGetOps()->openCapture(DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT), &wanted,
                                              &actual, OnCapture, c);
    if (!s->stream)
        return false;
    c->actualSampleRate = actual.sampleRate;
    c->actualChannels = actual.channels;
    s->samplesPerSecond = actual.sampleRate * actual.channels;
    s->packetSamples =
        static_cast<uint32_t>(actual.sampleRate * (c->packetInterval / 1000.0)) * actual.channels;
    s->ringSamples = kRingPackets * s->packetSamples;
    s->readPosition = 0;
    s->fill = 0;
    s->ring = s->packetSamples == 0 ? nullptr
                                    : static_cast<int16_t*>(QelAllocatorAllocate(
                                          c->allocator, size_t(s->ringSamples) * sizeof(int16_t)));
    if (!s->ring || !QelAudioGetOps()->start(s->stream))
    {
        CloseCapture(c, s);
        return false;
    }
    return true;
}

void QelAudioCapturerStop_(QelAudioCapturer* c)
{
    if (c->voiceProcessingMode)
    {
        QelAudioCapturerStopIOs_(c);
        return;
    }
    CloseCapture(c, CaptureOf(c));
}

namespace
{

// On the voice unit the running microphone detaches and attaches again for
// the target's device; as on the hardware path, it detaches without its
// mutex held and goes back to its old device when the new one fails.
bool SwitchOnVoiceUnit(QelAudioCapturer* v, const QelString* newId, const QelString* newName,
                       bool builtIn)
{
    QelMutexLock(&v->mutex);
    const bool running = v->state == 0 && v->started;
    if (running)
    {
        v->state = 1;
        QelMutexUnlock(&v->mutex);
        QelAudioCapturerStopIOs_(v);
        QelMutexLock(&v->mutex);
    }
    QelString oldId, oldName;
    bool ok = CopyIdentity(&v->mutex, &v->physicalId, &v->physicalName, &oldId, &oldName);
    bool restarted = false;
    if (ok)
    {
        const bool oldBuiltIn = v->builtIn;
        ok = QelStringAssign(&v->physicalId, newId) && QelStringAssign(&v->physicalName, newName);
        v->builtIn = builtIn;
        if (ok && running)
            ok = restarted = QelAudioCapturerStartIOs_(v);
        if (!ok)
        {
            QelStringAssign(&v->physicalId, &oldId);
            QelStringAssign(&v->physicalName, &oldName);
            v->builtIn = oldBuiltIn;
            restarted = running && QelAudioCapturerStartIOs_(v);
        }
        QelStringDestruct(&oldName);
        QelStringDestruct(&oldId);
    }
    if (running)
    {
        v->state = 0;
        if (!restarted)
            QelAudioCapturerStop(v);
    }
    QelMutexUnlock(&v->mutex);
    return ok;
}

} // namespace

// The running virtual microphone moves to the target's device in place: the
// object, its mutex, callbacks and format stay. Its stream is closed without
// the capturer's mutex held, since the capture thread takes that mutex for
// every packet; meanwhile the state "stopping" makes the owner's Start wait
// and its Stop leave the rest to the switch.
bool QelAudioCapturerSwitchVirtualDevice_(QelAudioCapturer* v, QelAudioCapturer* target)
{
    QelString newId, newName;
    if (!CopyIdentity(&target->mutex, &target->physicalId, &target->physicalName, &newId, &newName))
        return false;
    const bool builtIn = QelAudioCapturerIsBuiltIn(target);
    if (v->voiceProcessingMode)
    {
        const bool ok = SwitchOnVoiceUnit(v, &newId, &newName, builtIn);
        QelStringDestruct(&newName);
        QelStringDestruct(&newId);
        return ok;
    }
    CaptureState* s = CaptureOf(v);
    QelMutexLock(&v->mutex);
    const bool running = v->state == 0 && s->stream != nullptr;
    void* old = nullptr;
    if (running)
    {
        v->state = 1;
        old = s->stream;
        s->stream = nullptr;
        QelMutexUnlock(&v->mutex);
        QelAudioGetOps()->close(old);
        QelMutexLock(&v->mutex);
        FreeRing(v, s);
    }
    QelString oldId, oldName;
    bool ok = CopyIdentity(&v->mutex, &v->physicalId, &v->physicalName, &oldId, &oldName);
    if (ok)
    {
        ok = QelStringAssign(&v->physicalId, &newId) && QelStringAssign(&v->physicalName, &newName);
        const bool oldBuiltIn = v->builtIn;
        v->builtIn = builtIn;
        if (ok && running && v->packetCallback)
            ok = QelAudioCapturerStart_(v);
        if (!ok)
        {
            QelStringAssign(&v->physicalId, &oldId);
            QelStringAssign(&v->physicalName, &oldName);
            v->builtIn = oldBuiltIn;
        }
        QelStringDestruct(&oldName);
        QelStringDestruct(&oldId);
    }
    if (running)
    {
        // Back on the old device when the new one fails to start; stopped
        // when that fails too or the owner stopped meanwhile (no stream runs
        // now, so the stop joins nothing).
        const bool restarted =
            v->packetCallback && (s->stream != nullptr || QelAudioCapturerStart_(v));
        v->state = 0;
        if (!restarted)
            QelAudioCapturerStop(v);
    }
    QelMutexUnlock(&v->mutex);
    QelStringDestruct(&newName);
    QelStringDestruct(&newId);
    return ok;
}

// The hardware path has no voice processing or automatic gain control:
// both read as off and cannot be set.
bool QelAudioCapturerSetVoiceProcessing_(QelAudioCapturer* c, bool on)
{
    return c->voiceProcessingMode && QelAudioCapturerSetVoiceProcessingIOs_(c, on);
}
bool QelAudioCapturerGetVoiceProcessing_(QelAudioCapturer* c, bool* on)
{
    *on = false;
    return c->voiceProcessingMode ? QelAudioCapturerGetVoiceProcessingIOs_(c, on) : true;
}
bool QelAudioCapturerSetAutoGain_(QelAudioCapturer* c, bool on)
{
    return c->voiceProcessingMode && QelAudioCapturerSetAutoGainIOs_(c, on);
}
bool QelAudioCapturerGetAutoGain_(QelAudioCapturer* c, bool* on)
{
    *on = false;
    return c->voiceProcessingMode ? QelAudioCapturerGetAutoGainIOs_(c, on) : true;
}
bool QelAudioCapturerHasVoiceProcessing_(QelAudioCapturer* c, bool* out)
{
    *out = false;
    return c->voiceProcessingMode ? QelAudioCapturerHasVoiceProcessingIOs_(c, out) : true;
}
bool QelAudioCapturerIsVoiceProcessingSettable_(QelAudioCapturer* c, bool* out)
{
    *out = false;
    return c->voiceProcessingMode ? QelAudioCapturerIsVoiceProcessingSettableIOs_(c, out) : true;
}
bool QelAudioCapturerHasAutoGain_(QelAudioCapturer* c, bool* out)
{
    *out = false;
    return c->voiceProcessingMode ? QelAudioCapturerHasAutoGainIOs_(c, out) : true;
}
bool QelAudioCapturerIsAutoGainSettable_(QelAudioCapturer* c, bool* out)
{
    *out = false;
    return c->voiceProcessingMode ? QelAudioCapturerIsAutoGainSettableIOs_(c, out) : true;
}

namespace
{

// Highest channel element probed for a device volume.
constexpr uint32_t kMaxVolumeElement = 32;

// The element that carries the device's volume: the master (0) when the
// device has one, else its first channel that reads; false when none does.
bool VolumeElement(QelAudioCapturer* c, uint32_t* element, uint32_t* percent)
{
    const uint32_t id = DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT);
    for (uint32_t e = 0; e <= kMaxVolumeElement; ++e)
        if (QelAudioGetOps()->getVolume(id, QEL_AUDIO_INPUT, e, percent))
        {
            *element = e;
            return true;
        }
    return false;
}

} // namespace

bool QelAudioCapturerHasMasterVolume_(QelAudioCapturer*, bool* out)
{
    *out = true;
    return true;
}

bool QelAudioCapturerIsMasterVolumeSettable_(QelAudioCapturer* c, bool* out)
{
    uint32_t element = 0, percent = 0;
    if (!VolumeElement(c, &element, &percent))
        return false;
    *out = true;
    return true;
}

bool QelAudioCapturerGetMasterVolume_(QelAudioCapturer* c, int32_t* out)
{
    uint32_t element = 0, percent = 0;
    if (!VolumeElement(c, &element, &percent))
        return false;
    *out = static_cast<int32_t>(percent);
    return true;
}

bool QelAudioCapturerSetMasterVolume_(QelAudioCapturer* c, int32_t percent)
{
    uint32_t element = 0, current = 0;
    return percent >= 0 && VolumeElement(c, &element, &current) &&
           QelAudioGetOps()->setVolume(DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT), QEL_AUDIO_INPUT,
                                       element, static_cast<uint32_t>(percent));
}

bool QelAudioCapturerHasPropertySheet_()
{
    return false;
}
// Nothing is shown.
bool QelAudioCapturerLaunchPropertySheet_(QelAudioCapturer*)
{
    return true;
}
bool QelAudioCapturerLaunchPropertySheetDialog_(QelAudioCapturer*)
{
    return true;
}
bool QelAudioCapturerRegisterInterruptCallback_(QelAudioCapturer*,
                                                QelAudioCapturerInterruptCallback, void*)
{
    return false;
}

// ---------------------------------------------------------------- speaker

namespace
{

struct RenderState
{
    void* stream; // while started
    int16_t buffer[kRenderBufferBytes / sizeof(int16_t)];
};

RenderState* RenderOf(QelAudioPlaybackDevice* d)
{
    return static_cast<RenderState*>(d->platform);
}

// Serves a request of any size through the render buffer, in pieces of
// whole frames that neither exceed the buffer nor the mixer's block limit;
// a piece the device cannot mix is silence.
bool OnRender(void* context, int16_t* samples, uint32_t numberOfSamples)
{
    auto* d = static_cast<QelAudioPlaybackDevice*>(context);
    RenderState* s = RenderOf(d);
    const uint32_t channels = std::max<uint32_t>(1, d->numberOfChannels);
    const uint32_t limit =
        std::min<uint32_t>(QEL_AUDIO_PLAYBACK_MAX_SAMPLES, kRenderBufferBytes / sizeof(int16_t));
    const uint32_t piece = limit / channels * channels;
    for (uint32_t at = 0; at < numberOfSamples; at += piece)
    {
        const uint32_t count = std::min(piece, numberOfSamples - at);
        if (!QelAudioPlaybackDeviceGetSamples(d, s->buffer, count))
            std::memset(s->buffer, 0, size_t(count) * sizeof(int16_t));
        std::memcpy(samples + at, s->buffer, size_t(count) * sizeof(int16_t));
    }
    return true;
}

void CloseRender(RenderState* s)
{
    if (s->stream)
        QelAudioGetOps()->close(s->stream);
    s->stream = nullptr;
}

} // namespace

namespace
{
// Whether the speakers use the voice unit; decided at initialisation.
bool g_speakersOnVoiceUnit = false;
} // namespace

bool QelAudioPlaybackDeviceInitialize_()
{
    g_speakersOnVoiceUnit = VoiceUnitOffered();
    return !g_speakersOnVoiceUnit || QelAudioPlaybackDeviceInitializeIOs_();
}

void QelAudioPlaybackDeviceUninitialize_()
{
    if (g_speakersOnVoiceUnit)
        QelAudioPlaybackDeviceUninitializeIOs_();
}

QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstruct_(QelAudioPlaybackDevice* d)
{
    if (g_speakersOnVoiceUnit)
    {
        // The virtual entry is never probed.
        d->isBuiltIn = !d->isVirtual && QelAudioPlaybackDeviceIsBuiltInApple_(d);
        return QelAudioPlaybackDeviceConstructIOs_(d);
    }
    auto* s = static_cast<RenderState*>(QelAllocatorAllocate(d->allocator, sizeof(RenderState)));
    if (!s)
        return nullptr;
    s->stream = nullptr;
    d->platform = s;
    // The virtual entry is never probed.
    d->isBuiltIn =
        !d->isVirtual && IsBuiltIn(DeviceIdOf(&d->id, QEL_AUDIO_OUTPUT), QEL_AUDIO_OUTPUT);
    return d;
}

void QelAudioPlaybackDeviceDestruct_(QelAudioPlaybackDevice* d)
{
    if (g_speakersOnVoiceUnit)
    {
        QelAudioPlaybackDeviceDestructIOs_(d);
        d->platform = nullptr;
        return;
    }
    CloseRender(RenderOf(d));
    QelAllocatorDeallocate(d->allocator, d->platform, sizeof(RenderState));
    d->platform = nullptr;
}

// Every step is checked: a device that cannot be opened or started reports
// the failure and keeps no stream.
bool QelAudioPlaybackDeviceStart_(QelAudioPlaybackDevice* d)
{
    if (g_speakersOnVoiceUnit)
        return QelAudioPlaybackDeviceStartIOs_(d);
    RenderState* s = RenderOf(d);
    d->measuredSampleRate = d->samplingRate;
    const QelAudioStreamFormat wanted = {d->samplingRate, d->numberOfChannels};
    QelAudioStreamFormat actual = {};
    s->stream = QelAudioGetOps()->openPlayback(DeviceIdOf(&d->physicalId, QEL_AUDIO_OUTPUT),
                                               &wanted, &actual, OnRender, d);
    if (!s->stream)
        return false;
    // The output runs in its own format: the device mixes in that format.
    d->samplingRate = actual.sampleRate;
    d->numberOfChannels = actual.channels;
    if (!QelAudioGetOps()->start(s->stream))
    {
        CloseRender(s);
        return false;
    }
    return true;
}

void QelAudioPlaybackDeviceStop_(QelAudioPlaybackDevice* d)
{
    if (g_speakersOnVoiceUnit)
    {
        QelAudioPlaybackDeviceStopIOs_(d);
        return;
    }
    CloseRender(RenderOf(d));
}

// Restarts the running virtual entry on the target's device with the same
// format and user data; the streams stop and start with it. The device's
// mutex is not held across the restart, as the render thread takes it for
// every block. When the start fails the entry keeps its previous device
// and stays stopped.
bool QelAudioPlaybackDeviceSwitchVirtualDevice_(QelAudioPlaybackDevice* v,
                                                QelAudioPlaybackDevice* target)
{
    QelString newId, newName;
    if (!CopyIdentity(&target->mutex, &target->physicalId, &target->physicalName, &newId, &newName))
        return false;
    uint32_t rate, channels, bits;
    void* data;
    {
        QelMutexLocker lock(&v->mutex);
        rate = v->samplingRate;
        channels = v->numberOfChannels;
        bits = v->bitsPerSample;
        data = v->mixedSamplesData;
    }
    QelAudioPlaybackDeviceStop(v);
    QelString oldId, oldName;
    bool ok = CopyIdentity(&v->mutex, &v->physicalId, &v->physicalName, &oldId, &oldName);
    if (ok)
    {
        {
            QelMutexLocker lock(&v->mutex);
            ok = QelStringAssign(&v->physicalId, &newId) &&
                 QelStringAssign(&v->physicalName, &newName);
        }
        if (ok)
            ok = QelAudioPlaybackDeviceStart(v, rate, channels, bits, data);
        if (!ok)
        {
            QelMutexLocker lock(&v->mutex);
            QelStringAssign(&v->physicalId, &oldId);
            QelStringAssign(&v->physicalName, &oldName);
        }
        QelStringDestruct(&oldName);
        QelStringDestruct(&oldId);
    }
    QelStringDestruct(&newName);
    QelStringDestruct(&newId);
    return ok;
}

// Other streams of the system keep playing beside this one.
bool QelAudioPlaybackDeviceGetMode_(QelAudioPlaybackDevice*, int32_t* mode)
{
    *mode = 1;
    return true;
}
bool QelAudioPlaybackDeviceSetMode_(QelAudioPlaybackDevice*, int32_t)
{
    return false;
}
bool QelAudioPlaybackDeviceIsModeSettable_(QelAudioPlaybackDevice*)
{
    return false;
}
bool QelAudioPlaybackDeviceHasPropertySheet_(QelAudioPlaybackDevice*)
{
    return false;
}
bool QelAudioPlaybackDeviceLaunchPropertySheetDialog_(QelAudioPlaybackDevice*)
{
    return false;
}
bool QelAudioPlaybackDeviceSetRoute_(QelAudioPlaybackDevice*, int32_t)
{
    return false;
}
bool QelAudioPlaybackDeviceSetDefaultRoute_(QelAudioPlaybackDevice*)
{
    return false;
}
void QelAudioPlaybackDeviceRegisterInterruptCallback_(QelAudioPlaybackDevice*,
                                                      QelAudioPlaybackDeviceInterruptCallback)
{
}
