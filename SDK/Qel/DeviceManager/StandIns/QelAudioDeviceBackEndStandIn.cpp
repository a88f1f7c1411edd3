// Stand-in for the platform back ends of microphones and speakers until the
// real ones land: the operations the device objects call, over the sound
// layer (Platform/Audio). A device's id is the layer's numeric device id in
// decimal; the virtual entry ("0") plays through the layer's default device.
#include <cstdlib>

#include "Platform/Audio/QelAudio.h"
#include "SDK/Qel/DeviceManager/QelAudioDeviceBackEnd.h"

namespace
{

// Each capturer or playback device owns one, reached through its backEnd or platform pointer.
// stream is the sound layer's handle, and null means that nothing is open.
struct BackEnd
{
    void* stream;
};

// Returns null when the allocation fails, which the constructors pass on as their own failure. The
// memory must go back to the same allocator with the same size, as the Destruct_ functions do.
BackEnd* NewBackEnd(QelAllocator* allocator)
{
    auto* b = static_cast<BackEnd*>(QelAllocatorAllocate(allocator, sizeof(BackEnd)));
    if (b)
        b->stream = nullptr;
    return b;
}

// The layer's id of the device an object stands for; 0 when there is none.
uint32_t DeviceIdOf(const QelString* physicalId, QelAudioDirection direction)
{
    // strtoul reads the leading digits: "12" gives 12, while "0" and text that does not begin with
    // a number give 0. Zero therefore cannot name a device here and leads to the default device
    // below.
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
    // The loop is bounded by the array size as well as by count, so a larger count cannot run past
    // the entries: with 40 devices reported, the first 32 are searched. A device not found among
    // them counts as not built in.
    for (size_t i = 0; i < count && i < 32; ++i)
        if (entries[i].id == id)
            return entries[i].builtIn;
    return false;
}

// Captured blocks carry the wall-clock time of their first sample, derived
// from the layer's monotonic host time.
void OnCapture(void* context, const int16_t* samples, uint32_t numberOfSamples, QelTime hostTime)
{
    // The difference of the two clocks turns a host time into a wall time. With the wall clock at
    // 1000 s and the monotonic clock at 40 s the offset is 960 s, so a block captured at 39.98 s
    // is stamped 999.98 s. It is taken anew for each block, so a corrected wall clock shows from
    // the next block on.
    const QelTime offset = QelTimeGetCurrentWallTime() - QelTimeGetCurrentMonotonicTime();
    QelAudioCapturerAddSamples(static_cast<QelAudioCapturer*>(context), samples, numberOfSamples,
                               hostTime + offset);
}

// The context is the device that was passed to openPlayback, so the device must outlive its
// stream. The result of the device's own sample function goes back to the layer unchanged.
bool OnRender(void* context, int16_t* samples, uint32_t numberOfSamples)
{
    return QelAudioPlaybackDeviceGetSamples(static_cast<QelAudioPlaybackDevice*>(context), samples,
                                            numberOfSamples);
}

// Accepts a null back end and one without a stream. Because the handle is cleared, a Stop_
// followed by a Destruct_ closes the stream once.
void CloseStream(BackEnd* b)
{
    if (b && b->stream)
    {
        QelAudioGetOps()->close(b->stream);
        b->stream = nullptr;
    }
}

// Two answers in one: the return value says that the question could be answered, and out says that
// the feature is absent.
bool Unsupported(bool* out)
{
    *out = false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- microphone

bool QelAudioCapturerInitialize_()
{
    return true;
}

void QelAudioCapturerUninitialize_() {}

QelAudioCapturer* QelAudioCapturerConstruct_(QelAudioCapturer* c)
{
    c->backEnd = NewBackEnd(c->allocator);
    if (!c->backEnd)
        return nullptr;
    // For a virtual entry the device list is not asked at all and builtIn is false. The lookup
    // uses id, whereas streams and volume use physicalId, which a switch of the virtual device
    // replaces.
    c->builtIn = !c->isVirtual && IsBuiltIn(DeviceIdOf(&c->id, QEL_AUDIO_INPUT), QEL_AUDIO_INPUT);
    return c;
}

// The copy gets a back end of its own with no stream open. The source's stream is not shared,
// since its callback context is the source object.
QelAudioCapturer* QelAudioCapturerConstructCopy_(QelAudioCapturer* c, QelAudioCapturer*)
{
    c->backEnd = NewBackEnd(c->allocator);
    return c->backEnd ? c : nullptr;
}

// Leaves the back end as it is: a stream belongs to the object it was opened for and does not move
// with an assignment.
QelAudioCapturer* QelAudioCapturerAssign_(QelAudioCapturer* c, QelAudioCapturer*)
{
    return c;
}

void QelAudioCapturerDestruct_(QelAudioCapturer* c)
{
    // The stream goes first, because it was opened with c as its callback context and its handle
    // lives in the block freed next.
    CloseStream(static_cast<BackEnd*>(c->backEnd));
    QelAllocatorDeallocate(c->allocator, c->backEnd, sizeof(BackEnd));
    c->backEnd = nullptr;
}

// Expects that no stream is open, because the handle is overwritten. On failure b->stream is null
// again, so the capturer can be started anew or destructed.
bool QelAudioCapturerStart_(QelAudioCapturer* c)
{
    auto* b = static_cast<BackEnd*>(c->backEnd);
    const QelAudioStreamFormat wanted = {c->sampleRate, c->channels};
    QelAudioStreamFormat actual = {};
    b->stream = QelAudioGetOps()->openCapture(DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT), &wanted,
                                              &actual, OnCapture, c);
    if (!b->stream)
        return false;
    // What the layer really delivers is kept beside the wanted format, not in place of it:
    // sampleRate and channels still hold the request for the next start.
    c->actualSampleRate = actual.sampleRate;
    c->actualChannels = actual.channels;
    if (!QelAudioGetOps()->start(b->stream))
    {
        CloseStream(b);
        return false;
    }
    return true;
}

void QelAudioCapturerStop_(QelAudioCapturer* c)
{
    CloseStream(static_cast<BackEnd*>(c->backEnd));
}

// Moves the virtual entry v to the target's device by taking over its physicalId and physicalName,
// which the start and volume functions look up. An idle entry just changes these strings and opens
// the new device at its next start.
bool QelAudioCapturerSwitchVirtualDevice_(QelAudioCapturer* v, QelAudioCapturer* target)
{
    QelMutexLocker lock(&v->mutex);
    // Stop_ and Start_ of the back end do not touch started, so the flag stays as it was
    // throughout the switch.
    const bool running = v->started;
    if (running)
        QelAudioCapturerStop_(v);
    QelString oldId, oldName;
    if (!QelStringConstructCopy(&oldId, &v->physicalId))
        return false;
    if (!QelStringConstructCopy(&oldName, &v->physicalName))
    {
        QelStringDestruct(&oldId);
        return false;
    }
    bool ok = QelStringAssign(&v->physicalId, &target->physicalId) &&
              QelStringAssign(&v->physicalName, &target->physicalName);
    if (ok && running)
        ok = QelAudioCapturerStart_(v);
    // Also reached when just the second string could not be assigned, so both are put back before
    // the old device is reopened. The result stays false even if that reopening succeeds.
    if (!ok)
    {
        QelStringAssign(&v->physicalId, &oldId);
        QelStringAssign(&v->physicalName, &oldName);
        if (running)
            QelAudioCapturerStart_(v);
    }
    QelStringDestruct(&oldName);
    QelStringDestruct(&oldId);
    return ok;
}

// The layer offers no voice processing or automatic gain control.
bool QelAudioCapturerSetVoiceProcessing_(QelAudioCapturer*, bool)
{
    return false;
}
bool QelAudioCapturerGetVoiceProcessing_(QelAudioCapturer*, bool*)
{
    return false;
}
bool QelAudioCapturerSetAutoGain_(QelAudioCapturer*, bool)
{
    return false;
}
bool QelAudioCapturerGetAutoGain_(QelAudioCapturer*, bool*)
{
    return false;
}
bool QelAudioCapturerHasVoiceProcessing_(QelAudioCapturer*, bool* out)
{
    return Unsupported(out);
}
bool QelAudioCapturerIsVoiceProcessingSettable_(QelAudioCapturer*, bool* out)
{
    return Unsupported(out);
}
bool QelAudioCapturerHasAutoGain_(QelAudioCapturer*, bool* out)
{
    return Unsupported(out);
}
bool QelAudioCapturerIsAutoGainSettable_(QelAudioCapturer*, bool* out)
{
    return Unsupported(out);
}

// Finds out by trying to read the volume and dropping the value. The return value is true either
// way; the answer is in out.
bool QelAudioCapturerHasMasterVolume_(QelAudioCapturer* c, bool* out)
{
    uint32_t percent = 0;
    *out = QelAudioGetOps()->getVolume(DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT), QEL_AUDIO_INPUT,
                                       0, &percent);
    return true;
}

// A volume that can be read is reported as settable; no write is tried.
bool QelAudioCapturerIsMasterVolumeSettable_(QelAudioCapturer* c, bool* out)
{
    return QelAudioCapturerHasMasterVolume_(c, out);
}

// When the volume cannot be read, out is left untouched.
bool QelAudioCapturerGetMasterVolume_(QelAudioCapturer* c, int32_t* out)
{
    uint32_t percent = 0;
    if (!QelAudioGetOps()->getVolume(DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT), QEL_AUDIO_INPUT,
                                     0, &percent))
        return false;
    *out = static_cast<int32_t>(percent);
    return true;
}

bool QelAudioCapturerSetMasterVolume_(QelAudioCapturer* c, int32_t percent)
{
    // Negative values are refused before the cast, which would turn -1 into 4294967295.
    return percent >= 0 &&
           QelAudioGetOps()->setVolume(DeviceIdOf(&c->physicalId, QEL_AUDIO_INPUT), QEL_AUDIO_INPUT,
                                       0, static_cast<uint32_t>(percent));
}

bool QelAudioCapturerHasPropertySheet_()
{
    return false;
}
bool QelAudioCapturerLaunchPropertySheet_(QelAudioCapturer*)
{
    return false;
}
bool QelAudioCapturerLaunchPropertySheetDialog_(QelAudioCapturer*)
{
    return false;
}
// The callback is not kept, and false tells the caller that it will not be called.
bool QelAudioCapturerRegisterInterruptCallback_(QelAudioCapturer*,
                                                QelAudioCapturerInterruptCallback, void*)
{
    return false;
}

// ---------------------------------------------------------------- speaker

bool QelAudioPlaybackDeviceInitialize_()
{
    return true;
}

void QelAudioPlaybackDeviceUninitialize_() {}

QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstruct_(QelAudioPlaybackDevice* d)
{
    d->platform = NewBackEnd(d->allocator);
    if (!d->platform)
        return nullptr;
    // As with the microphone, a virtual entry is not looked up and counts as not built in.
    d->isBuiltIn =
        !d->isVirtual && IsBuiltIn(DeviceIdOf(&d->id, QEL_AUDIO_OUTPUT), QEL_AUDIO_OUTPUT);
    return d;
}

void QelAudioPlaybackDeviceDestruct_(QelAudioPlaybackDevice* d)
{
    // Closed before the block is freed, as the stream calls OnRender with d and its handle is
    // stored in that block.
    CloseStream(static_cast<BackEnd*>(d->platform));
    QelAllocatorDeallocate(d->allocator, d->platform, sizeof(BackEnd));
    d->platform = nullptr;
}

bool QelAudioPlaybackDeviceStart_(QelAudioPlaybackDevice* d)
{
    auto* b = static_cast<BackEnd*>(d->platform);
    const QelAudioStreamFormat wanted = {d->samplingRate, d->numberOfChannels};
    QelAudioStreamFormat actual = {};
    b->stream = QelAudioGetOps()->openPlayback(DeviceIdOf(&d->physicalId, QEL_AUDIO_OUTPUT),
                                               &wanted, &actual, OnRender, d);
    if (!b->stream)
        return false;
    // The output runs in its own format: the device mixes in that format.
    d->samplingRate = actual.sampleRate;
    // Unlike the capturer, the speaker loses the requested format here. If 44100 Hz was asked for
    // and the layer opened 48000 Hz, samplingRate is 48000 from now on.
    d->numberOfChannels = actual.channels;
    if (!QelAudioGetOps()->start(b->stream))
    {
        CloseStream(b);
        return false;
    }
    return true;
}

void QelAudioPlaybackDeviceStop_(QelAudioPlaybackDevice* d)
{
    CloseStream(static_cast<BackEnd*>(d->platform));
}

// Restarts the running virtual entry on the target's device, with the same
// format and user data; the old device is kept when that fails.
bool QelAudioPlaybackDeviceSwitchVirtualDevice_(QelAudioPlaybackDevice* v,
                                                QelAudioPlaybackDevice* target)
{
    // Start needs these again as arguments, so they are read before the device is stopped. Since
    // Start_ stores the layer's format, the restart asks for the format that was running, not for
    // the one first requested.
    uint32_t rate, channels, bits;
    void* data;
    {
        QelMutexLocker lock(&v->mutex);
        rate = v->samplingRate;
        channels = v->numberOfChannels;
        bits = v->bitsPerSample;
        data = v->mixedSamplesData;
    }
    // Stop and both Start calls run outside the locked blocks; the lock of v covers just the
    // reading and writing of its fields.
    QelAudioPlaybackDeviceStop(v);
    QelString oldId, oldName;
    bool ok = false;
    {
        QelMutexLocker lock(&v->mutex);
        if (!QelStringConstructCopy(&oldId, &v->physicalId))
            return false;
        if (!QelStringConstructCopy(&oldName, &v->physicalName))
        {
            QelStringDestruct(&oldId);
            return false;
        }
        ok = QelStringAssign(&v->physicalId, &target->physicalId) &&
             QelStringAssign(&v->physicalName, &target->physicalName);
    }
    if (ok)
        ok = QelAudioPlaybackDeviceStart(v, rate, channels, bits, data);
    if (!ok)
    {
        {
            QelMutexLocker lock(&v->mutex);
            QelStringAssign(&v->physicalId, &oldId);
            QelStringAssign(&v->physicalName, &oldName);
        }
        // The outcome of this restart is not reported: false means that the switch failed, not
        // that the old device is playing again.
        QelAudioPlaybackDeviceStart(v, rate, channels, bits, data);
    }
    QelStringDestruct(&oldName);
    QelStringDestruct(&oldId);
    return ok;
}

bool QelAudioPlaybackDeviceGetMode_(QelAudioPlaybackDevice*, int32_t*)
{
    return false;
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
