// The shared voice-processing unit of the process and its two attachable
// devices. See QelAudioApple.h for the threading rules; the main-thread
// work never takes a device's mutex, because a device's Start waits for it
// while holding that mutex.
#include "QelAudioApple.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/Audio/QelAudio.h"
#include "Platform/MainLoop/QelMainLoop.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;
// The one instance of the process, set by QelAudioAppleInitialize and null before it and after
// QelAudioAppleUninitialize.
QelAudioApple* g_apple = nullptr;

// The sample rate requested from the unit. The rate in use is the one read back in
// ConfigureAndStart.
constexpr uint32_t kUnitRate = 32000;
constexpr QelTime kCallbackPoll = QelTimeMsecs(10);
constexpr QelTime kSelectRetry = QelTimeMsecs(200);
constexpr QelTime kAfterDispose = QelTimeMsecs(250);

const char* Text(const QelString* s)
{
    return QelStringGetCStr(s);
}

// Text that does not start with a number gives 0, which the callers treat as no device.
uint32_t DecimalId(const QelString* s)
{
    return static_cast<uint32_t>(std::strtoul(Text(s), nullptr, 10));
}

// The table is kept in the object rather than fetched for each call, so that an instance is
// handled by the table that created it. StartAudioUnit replaces it only while no instance is
// recorded.
const QelAudioVoiceUnitOps* UnitOps(QelAudioApple* a)
{
    return a->unitOps;
}

// Clears a callback's in-progress flag on every way out.
class CallbackScope
{
  public:
    // The flag goes up before the callback reads ioUnit or a device, while StopAudioUnit clears
    // ioUnit before it looks at the flags. So either the callback sees no unit or the stopping
    // thread sees the flag and waits.
    explicit CallbackScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~CallbackScope() { flag_ = false; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

  private:
    std::atomic<bool>& flag_;
};

// A device's start/stop marker, raised from 0 to 1 while the unit works for
// it; the callbacks leave a device with a raised marker alone.
void Raise(std::atomic<int32_t>& marker)
{
    // A marker that is already raised counts one higher, so overlapping operations on a device
    // keep it raised until the last of them has finished.
    int32_t expected = 0;
    if (!marker.compare_exchange_strong(expected, 1))
        ++marker;
}

// Must be paired with exactly one Raise, since the callbacks compare the marker with zero.
void Lower(std::atomic<int32_t>& marker)
{
    --marker;
}

// Polls every 10 ms until both flags are down; a caller interested in one callback passes its flag
// twice. A callback must not call this, as it would wait for its own flag.
void WaitWhile(const std::atomic<bool>& a, const std::atomic<bool>& b)
{
    while (a.load() || b.load())
        QelThreadSleep(kCallbackPoll);
}

// ------------------------------------------------------------ main thread

typedef void (*Companion)(QelAudioApple* apple, QelAudioParameterObjectWrapper* w);

// The arguments of one companion call, packed for the loop's single pointer. It lives on the stack
// of OnMain, which is enough because that call waits for the companion to finish.
struct Handoff
{
    Companion companion;
    QelAudioApple* apple;
    QelAudioParameterObjectWrapper* wrapper;
};

void RunHandoff(void* arg)
{
    auto* h = static_cast<Handoff*>(arg);
    h->companion(h->apple, h->wrapper);
}

// Runs the companion on the main thread and answers its result; directly
// when this is the main thread, or there is no main loop or it has stopped.
bool OnMain(Companion companion, QelAudioApple* a, QelAudioParameterObjectWrapper* w)
{
    QelMainLoop* loop = QelMainLoopGetMain();
    if (!loop || QelMainLoopIsLoopThread(loop))
    {
        companion(a, w);
        return w->returnValue;
    }
    Handoff h = {companion, a, w};
    // The companion leaves its result in the wrapper. The call's own answer only tells whether the
    // companion ran at all, so returnValue is read only when it did.
    if (QelMainLoopPerformAndWait(loop, RunHandoff, &h))
        return w->returnValue;
    // A stopped loop runs nothing more (a host stops the library after its
    // loop has ended): the companion runs here. Refused, a device being
    // destroyed would stay attached to the unit, whose callbacks and the
    // next device's stop would then reach freed memory.
    if (!QelMainLoopIsStopped(loop))
        return false;
    companion(a, w);
    return w->returnValue;
}

// Without a main loop each thread counts as the main one, matching the direct call in OnMain.
bool IsMainThread()
{
    QelMainLoop* loop = QelMainLoopGetMain();
    return !loop || QelMainLoopIsLoopThread(loop);
}

// ------------------------------------------------------------ device helpers

QelAudioDirection DirectionOf(uint32_t bus)
{
    return bus == QEL_AUDIO_VOICE_BUS_INPUT ? QEL_AUDIO_INPUT : QEL_AUDIO_OUTPUT;
}

// The listed device of a direction; false when the list cannot be read or
// the device is not on it.
bool FindDevice(uint32_t id, QelAudioDirection direction, QelAudioDeviceEntry* out, bool quiet)
{
    // The list call may report more devices than fit, so the search stops at the smaller of the
    // two numbers. A device listed after the first 64 counts as absent.
    constexpr size_t kCapacity = 64;
    QelAudioDeviceEntry entries[kCapacity];
    size_t count = 0;
    if (!QelAudioGetOps()->listDevices(direction, entries, kCapacity, &count))
    {
        if (!quiet)
            QEL_LOG_WARNING(g_log, "Unable to get device IDs.");
        return false;
    }
    for (size_t i = 0; i < std::min(count, kCapacity); ++i)
        if (entries[i].id == id)
        {
            *out = entries[i];
            return true;
        }
    return false;
}

// Id 0 is refused without reading the list, and a device with an empty name counts as missing.
// Callers use this to tell an unplugged device from one that can still be used.
bool DeviceExists(uint32_t id, uint32_t bus)
{
    QelAudioDeviceEntry e;
    if (id == 0 || !FindDevice(id, DirectionOf(bus), &e, false))
        return false;
    if (e.name[0] == '\0')
    {
        QEL_LOG_WARNING(g_log, "Unable to get device name.");
        return false;
    }
    return true;
}

// Answers 0 when there is no default device, which SelectDevice takes as nothing to select.
uint32_t GetDefaultDeviceId(bool input)
{
    uint32_t id = 0;
    if (!QelAudioGetOps()->getDefaultDevice(input ? QEL_AUDIO_INPUT : QEL_AUDIO_OUTPUT, &id))
    {
        QEL_LOG_WARNING(g_log, "Unable to get default %s device", input ? "input" : "output");
        return 0;
    }
    return id;
}

// The device is looked up again, both to refuse one that has left the list and to have its name
// for the log. The unit's calls answer 0 for success.
bool SetCurrentDeviceTo(QelAudioApple* a, uint32_t id, uint32_t bus, void* unit)
{
    QelAudioDeviceEntry e;
    if (!FindDevice(id, DirectionOf(bus), &e, true))
    {
        QEL_LOG_WARNING(g_log, "Unable to get name for device %lu", static_cast<unsigned long>(id));
        return false;
    }
    const char* kind = bus == QEL_AUDIO_VOICE_BUS_INPUT ? "capture" : "playback";
    if (UnitOps(a)->setCurrentDevice(unit, static_cast<QelAudioVoiceBus>(bus), id) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to set current %s device to %s (id %lu)", kind, e.name,
                      static_cast<unsigned long>(id));
        return false;
    }
    QEL_LOG_INFO(g_log, "%s device set to %lu (%s)", kind, static_cast<unsigned long>(id), e.name);
    return true;
}

// One side of the set-up: the attached device when it exists, else the
// system's default; a selection that fails is tried once more after 200 ms.
bool SelectDevice(QelAudioApple* a, void* unit, uint32_t attachedId, uint32_t bus)
{
    // With no device attached the id is 0 and the default is used. An attached device 57 that is
    // no longer listed also falls back to the default.
    uint32_t id = attachedId != 0 && DeviceExists(attachedId, bus)
                      ? attachedId
                      : GetDefaultDeviceId(bus == QEL_AUDIO_VOICE_BUS_INPUT);
    // No default device is not a failure: the unit keeps whatever device it has for this side.
    if (id == 0)
        return true;
    if (SetCurrentDeviceTo(a, id, bus, unit))
        return true;
    // This blocks the thread that runs the companion, normally the main thread, for the whole 200
    // ms.
    QelThreadSleep(kSelectRetry);
    return SetCurrentDeviceTo(a, id, bus, unit);
}

// Looks through the inputs first, then the outputs, and answers from the first entry with this id.
// An id that is 0 or on neither list is logged and answered false, the same as a device that is
// not built in.
bool DeviceIsBuiltIn(const QelString* physicalId)
{
    const uint32_t id = DecimalId(physicalId);
    QelAudioDeviceEntry e;
    if (id != 0 &&
        (FindDevice(id, QEL_AUDIO_INPUT, &e, true) || FindDevice(id, QEL_AUDIO_OUTPUT, &e, true)))
        return e.builtIn;
    QEL_LOG_ERROR(g_log, "Failed to get transport type property for audio device %s",
                  Text(physicalId));
    return false;
}

// ------------------------------------------------------------ unit

void DisposeAudioComponentInstances(QelAudioApple* a)
{
    // Disposes each recorded instance and empties the record, after which StartAudioUnit may pick
    // a new operations table. It leaves retainedAudioUnit alone, so a caller that keeps the object
    // in use has to make sure that pointer is null afterwards.
    if (a->componentInstanceCount < 0)
    {
        QEL_LOG_ERROR(g_log, "Component instance count is negative: %d", a->componentInstanceCount);
        return;
    }
    for (int32_t i = 0; i < a->componentInstanceCount; ++i)
    {
        UnitOps(a)->dispose(a->componentInstances[i]);
        QEL_LOG_DEBUG(g_log, "AudioUnit %p is disposed", a->componentInstances[i]);
        a->componentInstances[i] = nullptr;
    }
    a->componentInstanceCount = 0;
}

// Disposes an instance whose set-up failed and forgets it everywhere, so
// that it is neither disposed again nor reused.
void DiscardInstance(QelAudioApple* a, void* unit)
{
    UnitOps(a)->dispose(unit);
    QEL_LOG_DEBUG(g_log, "AudioUnit %p is disposed", unit);
    for (int32_t i = 0; i < a->componentInstanceCount; ++i)
        if (a->componentInstances[i] == unit)
        {
            // Closes the gap so that the record stays dense: with A, B and C recorded, discarding
            // B moves C to index 1, lowers the count to 2 and clears index 2.
            std::copy(a->componentInstances + i + 1,
                      a->componentInstances + a->componentInstanceCount, a->componentInstances + i);
            a->componentInstances[--a->componentInstanceCount] = nullptr;
            break;
        }
    if (a->retainedAudioUnit == unit)
        a->retainedAudioUnit = nullptr;
}

// Releases the array of buffer descriptors, not the sample memory they point to. The size handed
// to the allocator comes from count, so count may be reset only after the release. Calling it
// again does nothing, because the pointer is null by then.
void FreeInputBuffer(QelAudioApple* a)
{
    if (a->inputBuffer.buffers)
        QelAllocatorDeallocate(a->a, a->inputBuffer.buffers,
                               sizeof(QelAudioVoiceBuffer) * a->inputBuffer.count);
    a->inputBuffer.buffers = nullptr;
    a->inputBuffer.count = 0;
    a->inputBufferSize = 0;
}

// Steps 3 to 8 of the set-up; false leaves the instance to the caller.
bool ConfigureAndStart(QelAudioApple* a, void* unit)
{
    const QelAudioVoiceUnitOps* ops = UnitOps(a);
    // Either device may be absent. Its id is then passed as 0, so that side of the unit runs on
    // the system's default device.
    QelAudioCapturer* mic = a->capturer.load();
    QelAudioPlaybackDevice* speaker = a->playbackDevice.load();
    if (!SelectDevice(a, unit, mic ? DecimalId(&mic->physicalId) : 0, QEL_AUDIO_VOICE_BUS_INPUT) ||
        !SelectDevice(a, unit, speaker ? DecimalId(&speaker->physicalId) : 0,
                      QEL_AUDIO_VOICE_BUS_OUTPUT))
        return false;
    // Mono 32-bit float at 32 kHz, hence 4 bytes per frame.
    const QelAudioVoiceFormat wanted = {kUnitRate, true, 1, 32, 4};
    if (ops->setFormat(unit, QEL_AUDIO_VOICE_BUS_OUTPUT, &wanted) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to set sample rate and format on the playback output");
        return false;
    }
    // The format is read back because the unit may have settled on something else, and the fields
    // below and both callbacks follow this answer. Zero channels are refused: they would make
    // bitsPerSample 0, and the input callback divides by a value derived from it.
    if (ops->getFormat(unit, QEL_AUDIO_VOICE_BUS_OUTPUT, &a->description) != 0 ||
        a->description.channels == 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to set sample rate and format on the playback output");
        return false;
    }
    // For the format requested above this gives 32000 Hz, 1 channel and 32 bits.
    a->samplingRate = static_cast<uint32_t>(a->description.sampleRate);
    a->numberOfChannels = a->description.channels;
    a->bitsPerSample = a->description.channels * a->description.bitsPerChannel;
    // The input side gets the same description as the output side, so one set of rate, channel and
    // float fields serves both callbacks.
    if (ops->setFormat(unit, QEL_AUDIO_VOICE_BUS_INPUT, &a->description) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to set sample rate and format on the capturer output");
        return false;
    }
    // Both callbacks receive the shared object as their context and find the attached devices
    // through it.
    if (ops->setRenderCallback(unit, QelAudioAppleRenderCallback, a) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to set playback callback");
        return false;
    }
    if (ops->setInputCallback(unit, QelAudioAppleInputCallback, a) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to set capture callback");
        return false;
    }
    a->maxFramesPerSlice = 0;
    ops->getMaximumFramesPerSlice(unit, &a->maxFramesPerSlice);
    a->bytesPerFrame = a->description.bytesPerFrame;
    // The descriptors of an earlier set-up go first. The new ones must be in place before the unit
    // starts, since the input callback uses them without checking for null.
    FreeInputBuffer(a);
    const size_t bytes = sizeof(QelAudioVoiceBuffer) * a->numberOfChannels;
    a->inputBuffer.buffers = static_cast<QelAudioVoiceBuffer*>(QelAllocatorAllocate(a->a, bytes));
    if (!a->inputBuffer.buffers)
        return false;
    std::memset(a->inputBuffer.buffers, 0, bytes);
    a->inputBuffer.count = a->numberOfChannels;
    a->inputBufferSize = static_cast<uint32_t>(8 + 16 * a->numberOfChannels);
    // From here on a failure undoes the steps that succeeded, in reverse: a failed start
    // uninitializes the unit and frees the descriptors. Disposing the instance is left to
    // StartAudioUnit.
    if (ops->initialize(unit) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to initialize Audio Unit");
        FreeInputBuffer(a);
        return false;
    }
    if (ops->start(unit) != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to start Audio Unit");
        ops->uninitialize(unit);
        FreeInputBuffer(a);
        return false;
    }
    return true;
}

// Brings up a retained instance or a new one. It returns nothing; success shows only in ioUnit
// being set, which is what Start checks.
void StartAudioUnit(QelAudioApple* a)
{
    if (a->ioUnit.load())
    {
        QEL_LOG_WARNING(g_log, "ioUnit is not NULL");
        return;
    }
    void* unit = a->retainedAudioUnit;
    if (unit)
        QEL_LOG_DEBUG(g_log, "AudioUnit %p is being reused", unit);
    else
    {
        // Switching the table while instances are recorded would have them disposed by functions
        // that did not create them.
        if (a->componentInstanceCount == 0)
            a->unitOps = QelAudioGetOps()->voiceUnit;
        if (!a->unitOps || !a->unitOps->find())
        {
            QEL_LOG_ERROR(g_log, "Component cannot be found");
            return;
        }
        // Instances pile up when a stop found both of their devices gone. This point is reached
        // only with no running and no retained unit, so none of the recorded ones is in use and
        // all can be disposed.
        if (a->componentInstanceCount >= QEL_AUDIO_APPLE_MAX_INSTANCES)
        {
            QEL_LOG_WARNING(g_log,
                            "Number of undisposed component instances in %u. Disposing now...",
                            static_cast<unsigned>(a->componentInstanceCount));
            DisposeAudioComponentInstances(a);
        }
        unit = a->unitOps->newInstance();
        if (!unit)
        {
            QEL_LOG_ERROR(g_log, "Failed to get new component");
            return;
        }
        QEL_LOG_DEBUG(g_log, "New AudioUnit %p has been created", unit);
        // Recorded before the set-up, so that DiscardInstance finds it in the list if the set-up
        // fails.
        a->componentInstances[a->componentInstanceCount++] = unit;
    }
    if (!ConfigureAndStart(a, unit))
    {
        DiscardInstance(a, unit);
        return;
    }
    // Published only after the unit has started. Callbacks that arrive earlier find no unit: the
    // render callback does not ask the device for samples, and the input callback returns at once.
    a->ioUnit = unit;
    QEL_LOG_DEBUG(g_log, "Started audio unit. Max Frames Per Slice %u", a->maxFramesPerSlice);
}

void StopAudioUnit(QelAudioApple* a, bool dispose)
{
    // Taking the pointer away first turns later callbacks back, and the wait then lets the running
    // ones finish. Only after that may the unit be stopped and the input descriptors be freed,
    // since a callback could still be using both.
    void* unit = a->ioUnit.exchange(nullptr);
    WaitWhile(a->inPlaybackCallback, a->inCapturerCallback);
    if (!unit)
        return;
    UnitOps(a)->stop(unit);
    UnitOps(a)->uninitialize(unit);
    FreeInputBuffer(a);
    // Uses the ids recorded by Start, because the companions have usually cleared the device
    // pointers by now. An id of 0 counts as a device that does not exist.
    const bool capturerExists = DeviceExists(a->capturerId, QEL_AUDIO_VOICE_BUS_INPUT);
    const bool playbackExists = DeviceExists(a->playbackDeviceId, QEL_AUDIO_VOICE_BUS_OUTPUT);
    if (dispose)
    {
        // Instances of devices that are all gone stay recorded and are
        // disposed later.
        if (capturerExists || playbackExists)
            DisposeAudioComponentInstances(a);
        a->retainedAudioUnit = nullptr;
        QelThreadSleep(kAfterDispose);
        return;
    }
    // The instance stays in the record as well, so it is still counted and gets disposed with the
    // others if it is not started again.
    a->retainedAudioUnit = unit;
    QEL_LOG_DEBUG(g_log, "AudioUnit %p has been retained", unit);
}

// A unit that already runs counts as success and is not set up again. To take in a newly attached
// device, the companions therefore stop it first.
bool Start(QelAudioApple* a)
{
    if (a->ioUnit.load())
        return true;
    StartAudioUnit(a);
    if (!a->ioUnit.load())
        return false;
    QelAudioCapturer* mic = a->capturer.load();
    QelAudioPlaybackDevice* speaker = a->playbackDevice.load();
    // Remembered for StopAudioUnit, which asks whether these devices still exist at a time when
    // their objects may already be detached.
    a->capturerId = mic ? DecimalId(&mic->physicalId) : 0;
    a->playbackDeviceId = speaker ? DecimalId(&speaker->physicalId) : 0;
    return true;
}

// Does nothing when no unit runs, and answers true on each path. The ids are cleared only after
// StopAudioUnit, which still reads them.
bool Stop(QelAudioApple* a, bool dispose)
{
    if (a->ioUnit.load())
    {
        StopAudioUnit(a, dispose);
        a->capturerId = 0;
        a->playbackDeviceId = 0;
    }
    return true;
}

// The flag makes repeated calls harmless. The input callback must be kept out while this runs, by
// the capturer's marker or by a detached capturer.
void DestroySampleBuffer(QelAudioApple* a)
{
    if (a->sampleAudioBufferBuilt)
        QelAudioBufferDestruct(&a->sampleAudioBuffer);
    a->sampleAudioBufferBuilt = false;
}

// ------------------------------------------------------------ companions

void PlaybackDeviceStartOnMain(QelAudioApple* a, QelAudioParameterObjectWrapper* w)
{
    // Set first, so that each early return reports failure.
    w->returnValue = false;
    if (a->playbackDevice.load())
    {
        QEL_LOG_ERROR(g_log, "Only one playback device can run at a time");
        return;
    }
    // A unit running for the microphone alone is stopped but retained, then set up again below
    // with both devices, because devices are selected only during set-up.
    if (a->capturer.load() && !Stop(a, false))
    {
        QEL_LOG_ERROR(g_log, "Failed to stop audio unit");
        return;
    }
    // Attached before the start, since the set-up reads the physical id through this pointer. A
    // failed start takes it back.
    a->playbackDevice = static_cast<QelAudioPlaybackDevice*>(w->ptrObject);
    if (!Start(a))
    {
        QEL_LOG_ERROR(g_log, "Failed to start audio unit");
        a->playbackDevice = nullptr;
        return;
    }
    w->returnValue = true;
}

void PlaybackDeviceStopOnMain(QelAudioApple* a, QelAudioParameterObjectWrapper* w)
{
    w->returnValue = false;
    if (!a->playbackDevice.load())
    {
        QEL_LOG_DEBUG(g_log, "Playback device already stopped");
        return;
    }
    a->playbackDevice = nullptr;
    QelAudioCapturer* mic = a->capturer.load();
    // A microphone that has been unplugged is detached too; otherwise the unit would be kept
    // running for a device that no longer exists.
    if (mic && !DeviceExists(DecimalId(&mic->physicalId), QEL_AUDIO_VOICE_BUS_INPUT))
        a->capturer = nullptr;
    // The unit is shared, so it goes on running while a capturer remains and is disposed only when
    // both sides are detached.
    if (!a->capturer.load())
    {
        if (!Stop(a, true))
        {
            QEL_LOG_ERROR(g_log, "Failed to stop audio unit");
            return;
        }
        DestroySampleBuffer(a);
    }
    w->returnValue = true;
}

void CapturerStartOnMain(QelAudioApple* a, QelAudioParameterObjectWrapper* w)
{
    w->returnValue = false;
    auto* c = static_cast<QelAudioCapturer*>(w->ptrObject);
    if (a->capturer.load())
    {
        QEL_LOG_ERROR(g_log, "Only one capturer can run at a time");
        return;
    }
    // The same restart as for the speaker: the unit is retained and set up again, this time with
    // the microphone selected as well.
    if (a->playbackDevice.load() && !Stop(a, false))
    {
        QEL_LOG_ERROR(g_log, "Failed to stop audio unit previously started for playback");
        return;
    }
    a->capturer = c;
    if (!Start(a))
    {
        QEL_LOG_ERROR(g_log, "Failed to start audio unit");
        a->capturer = nullptr;
        return;
    }
    // The capturer's own fields: its Start holds its mutex and waits for us.
    a->capturerBitsPerSample = c->bitsPerSample;
    a->capturerPacketInterval = c->packetInterval;
    // The unit already calls back at this point. The marker raised by WithMarker makes the input
    // callback return early, so the buffer can be replaced and the packet fields set before any
    // samples arrive.
    DestroySampleBuffer(a);
    // Rate and channels are those of the unit, while the sample width is the one the capturer was
    // started with.
    if (!QelAudioBufferConstruct(&a->sampleAudioBuffer, a->samplingRate, a->capturerBitsPerSample,
                                 a->numberOfChannels, a->a))
    {
        QEL_LOG_ERROR(g_log, "Failed to construct Audio Buffer");
        Stop(a, true);
        a->capturer = nullptr;
        return;
    }
    a->sampleAudioBufferBuilt = true;
    QelAudioBufferAllowSkew(&a->sampleAudioBuffer, false);
    w->returnValue = true;
}

void CapturerStopOnMain(QelAudioApple* a, QelAudioParameterObjectWrapper* w)
{
    w->returnValue = false;
    if (!a->capturer.load())
    {
        QEL_LOG_DEBUG(g_log, "Capturer already stopped");
        return;
    }
    a->capturer = nullptr;
    QelAudioPlaybackDevice* speaker = a->playbackDevice.load();
    // A speaker that has been unplugged is detached as well, so that it does not hold the unit
    // open.
    if (speaker && !DeviceExists(DecimalId(&speaker->physicalId), QEL_AUDIO_VOICE_BUS_OUTPUT))
        a->playbackDevice = nullptr;
    if (!a->playbackDevice.load() && !Stop(a, true))
    {
        QEL_LOG_ERROR(g_log, "Failed to stop audio unit");
        return;
    }
    // The unit may still be running for the speaker here. The buffer can go all the same:
    // QelAudioAppleCapturerStop raised the marker and waited for the input callback, and the
    // capturer is already detached.
    DestroySampleBuffer(a);
    w->returnValue = true;
}

// The voice-processing and gain properties. A companion handed over from
// another thread checks again that the attached microphone is started.
enum PropertyOp
{
    kVoiceSettable,
    kVoiceSet,
    kVoiceGet,
    kGainSettable,
    kGainSet,
    kGainGet
};

// The request behind the wrapper's pointer. The setters leave out null, so only the query cases
// may write through it.
struct PropertyCall
{
    PropertyOp op;
    bool on;
    bool* out;
};

void PropertyOnMain(QelAudioApple* a, QelAudioParameterObjectWrapper* w)
{
    w->returnValue = false;
    auto* call = static_cast<PropertyCall*>(w->ptrObject);
    QelAudioCapturer* c = a->capturer.load();
    void* unit = a->ioUnit.load();
    // The started field is read directly because the main thread must not take the device's mutex.
    // A call that began on the main thread skips the test, as CapturerMayUseProperties has just
    // made it there.
    if (!w->boolObject && (!c || !c->started))
        return;
    // Without a running unit there is nothing to ask, and the false set above stands.
    if (!unit || !c)
        return;
    const QelAudioVoiceUnitOps* ops = UnitOps(a);
    const char* name = Text(&c->name);
    const char* id = Text(&c->id);
    int32_t status = 0;
    uint32_t value = 0;
    switch (call->op)
    {
    case kVoiceSettable:
        status = ops->isPropertySettable(unit, QEL_AUDIO_VOICE_BYPASS, call->out);
        if (status != 0)
            QEL_LOG_WARNING(g_log,
                            "Failed to get kAUVoiceIOProperty_BypassVoiceProcessing property info "
                            "for %s (%s), error %d",
                            name, id, status);
        break;
    case kVoiceSet:
        // The property is a bypass, so its sense is inverted: switching voice processing on writes
        // 0, and the getter reads 0 as on.
        status = ops->setProperty(unit, QEL_AUDIO_VOICE_BYPASS, call->on ? 0 : 1);
        if (status != 0)
            QEL_LOG_WARNING(g_log, "Failed to set Voice processing to %s on %s (%s), error %d",
                            call->on ? "ON" : "OFF", name, id, status);
        break;
    case kVoiceGet:
        status = ops->getProperty(unit, QEL_AUDIO_VOICE_BYPASS, &value);
        if (status != 0)
            QEL_LOG_WARNING(g_log, "Failed to get Voice processing for %s (%s), error %d", name, id,
                            status);
        else
            *call->out = value == 0;
        break;
    case kGainSettable:
        status = ops->isPropertySettable(unit, QEL_AUDIO_VOICE_GAIN_CONTROL, call->out);
        if (status != 0)
            QEL_LOG_WARNING(g_log,
                            "Failed to get kAUVoiceIOProperty_VoiceProcessingEnableAGC property "
                            "info for %s (%s), error %d",
                            name, id, status);
        break;
    case kGainSet:
        // Unlike the bypass, this property is not inverted: 1 means on.
        status = ops->setProperty(unit, QEL_AUDIO_VOICE_GAIN_CONTROL, call->on ? 1 : 0);
        if (status != 0)
            QEL_LOG_WARNING(g_log, "Failed to set AGC to %s on %s (%s), error %d",
                            call->on ? "ON" : "OFF", name, id, status);
        break;
    case kGainGet:
        status = ops->getProperty(unit, QEL_AUDIO_VOICE_GAIN_CONTROL, &value);
        // On failure *out is left as the caller set it, so it is meaningful only when the call
        // answers true.
        if (status == 0)
            *call->out = value != 0;
        break;
    }
    w->returnValue = status == 0;
}

// The checks before a property operation; false ends it with *result.
bool CapturerMayUseProperties(QelAudioApple* a, QelAudioCapturer* c, bool setter, bool* out,
                              bool* result)
{
    *result = false;
    if (c == nullptr || !QelAudioCapturerIsStarted(c))
    {
        QEL_LOG_WARNING(g_log,
                        "Voice Processing operations cannot be performed until Audio Capturer is "
                        "started");
        return false;
    }
    bool has = false;
    if (!QelAudioAppleCapturerHasVoiceProcessing(a, c, &has) || !has)
    {
        if (!setter)
        {
            *out = false;
            *result = true;
        }
        return false;
    }
    QelAudioCapturer* attached = a->capturer.load();
    if (!attached)
    {
        QEL_LOG_ERROR(g_log, "Capturer 2 is NULL");
        return false;
    }
    // The caller's object only has to compare equal to the attached one. The operation itself then
    // works on the attached capturer and the shared unit.
    if (!QelAudioCapturerEqual(c, attached))
    {
        QEL_LOG_ERROR(g_log, "Capturer comparison failed");
        return false;
    }
    return true;
}

bool RunProperty(QelAudioApple* a, QelAudioCapturer* c, PropertyOp op, bool on, bool* out)
{
    bool result = false;
    const bool setter = op == kVoiceSet || op == kGainSet;
    if (!CapturerMayUseProperties(a, c, setter, out, &result))
        return result;
    // The call and its wrapper stay on this stack, which is enough because OnMain does not return
    // before the companion has run or been refused.
    PropertyCall call = {op, on, out};
    QelAudioParameterObjectWrapper w;
    QelAudioParameterObjectWrapperInitPtr(&w, &call);
    // boolObject: whether the call starts on the main thread itself.
    w.boolObject = IsMainThread();
    return OnMain(PropertyOnMain, a, &w);
}

// Runs a device's attach or detach with its marker raised.
bool WithMarker(std::atomic<int32_t>& marker, Companion companion, QelAudioApple* a, void* device)
{
    // The marker stays up for the whole hand-over and is lowered whatever the result, so a failed
    // start does not leave the callbacks shut out.
    Raise(marker);
    QelAudioParameterObjectWrapper w;
    QelAudioParameterObjectWrapperInitPtr(&w, device);
    const bool ok = OnMain(companion, a, &w);
    Lower(marker);
    return ok;
}

} // namespace

// ------------------------------------------------------------ wrapper

QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInit(QelAudioParameterObjectWrapper* w)
{
    *w = QelAudioParameterObjectWrapper{false, 0, nullptr, false};
    return w;
}

QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInitBool(QelAudioParameterObjectWrapper* w, bool value)
{
    // Resets the other fields first, so returnValue starts as false in a reused wrapper too. The
    // two variants below work the same way.
    QelAudioParameterObjectWrapperInit(w)->boolObject = value;
    return w;
}

QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInitUint(QelAudioParameterObjectWrapper* w, uint32_t value)
{
    QelAudioParameterObjectWrapperInit(w)->intObject = value;
    return w;
}

QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInitPtr(QelAudioParameterObjectWrapper* w, void* value)
{
    QelAudioParameterObjectWrapperInit(w)->ptrObject = value;
    return w;
}

// ------------------------------------------------------------ callbacks

int32_t QelAudioAppleRenderCallback(void* context, uint32_t frames, QelAudioVoiceBufferList* list)
{
    auto* a = static_cast<QelAudioApple*>(context);
    CallbackScope scope(a->inPlaybackCallback);
    if (list->count == 0)
        return 0;
    QelAudioVoiceBuffer& first = list->buffers[0];
    const uint32_t bytesPerSample = a->bitsPerSample / 8;
    // Computed in 64 bits so that a large frame count cannot overflow. 512 frames of mono float
    // need 512 * 1 * 4 = 2048 bytes.
    const uint64_t wanted = uint64_t(frames) * a->numberOfChannels * bytesPerSample;
    QelAudioPlaybackDevice* speaker = a->playbackDevice.load();
    // While the speaker is being started or stopped the device is not touched and silence is
    // played. The smaller of the two sizes keeps the clearing inside the buffer.
    if (!a->ioUnit.load() || QelAudioPlaybackDeviceIsStartingOrStopping(speaker))
    {
        std::memset(first.data, 0, std::min<uint64_t>(wanted, first.bytes));
        return 0;
    }
    const uint32_t samples = a->numberOfChannels * frames;
    // More samples than the scratch array holds, or a device that delivers none, also give
    // silence, here over the full length of each buffer.
    if (!speaker || samples > QEL_AUDIO_APPLE_RENDER_SAMPLES ||
        !QelAudioPlaybackDeviceGetSamples(speaker, a->renderScratch, samples))
    {
        for (uint32_t i = 0; i < list->count; ++i)
            std::memset(list->buffers[i].data, 0, list->buffers[i].bytes);
        return 0;
    }
    assert(first.bytes >= wanted);
    // Where assertions are compiled out, a buffer that is too short is left untouched instead of
    // being overrun.
    if (first.bytes < wanted)
        return 0;
    if (a->description.isFloat)
    {
        // Maps 16-bit samples to the range from -1 up to just below 1: -32768 becomes -1.0 and
        // 16384 becomes 0.5.
        for (uint32_t i = 0; i < samples; ++i)
            a->renderFloats[i] = a->renderScratch[i] * (1.0f / 32768.0f);
        std::memcpy(first.data, a->renderFloats, size_t(samples) * sizeof(float));
    }
    else
        std::memcpy(first.data, a->renderScratch, size_t(samples) * sizeof(int16_t));
    return 0;
}

int32_t QelAudioAppleInputCallback(void* context, QelTime hostTime, uint32_t bus, uint32_t frames)
{
    auto* a = static_cast<QelAudioApple*>(context);
    // Both clocks are read back to back, so that their difference can later move the host time
    // onto the wall clock.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const QelTime wall = QelTimeGetCurrentWallTime();
    CallbackScope scope(a->inCapturerCallback);
    QelAudioCapturer* mic = a->capturer.load();
    void* unit = a->ioUnit.load();
    // A raised marker means that the capturer or its buffer is being changed on another thread, so
    // this block is dropped.
    if (!mic || !unit || mic->startStopCount.load() > 0)
        return 0;
    (void)bus;
    // The descriptors are filled in again for each call. The data pointer is null because no
    // memory is provided here; the samples are read from wherever renderInput has pointed it.
    for (uint32_t i = 0; i < a->inputBuffer.count; ++i)
    {
        a->inputBuffer.buffers[i].channels = a->numberOfChannels;
        a->inputBuffer.buffers[i].bytes = static_cast<uint32_t>(a->bytesPerFrame * frames);
        a->inputBuffer.buffers[i].data = nullptr;
    }
    // Only a failure here is returned to the unit. Later ones are logged and answered with 0.
    const int32_t status = UnitOps(a)->renderInput(unit, hostTime, frames, &a->inputBuffer);
    if (status != 0)
    {
        QEL_LOG_ERROR(g_log, "Failed to get new audio data");
        return status;
    }
    const QelAudioVoiceBuffer& first = a->inputBuffer.buffers[0];
    const int16_t* samples = a->inputSamples;
    if (a->description.isFloat)
    {
        // 2048 bytes of 32-bit float are 512 samples; the cap keeps the conversion inside
        // inputSamples.
        const uint32_t count =
            std::min<uint32_t>(first.bytes / (a->bitsPerSample / 8), QEL_AUDIO_APPLE_INPUT_SAMPLES);
        const auto* floats = static_cast<const float*>(first.data);
        // Full scale and beyond saturate instead of wrapping around.
        for (uint32_t i = 0; i < count; ++i)
            a->inputSamples[i] = static_cast<int16_t>(
                std::clamp(std::trunc(floats[i] * 32768.0f), -32768.0f, 32767.0f));
    }
    else
        samples = static_cast<const int16_t*>(first.data);
    if (!QelAudioBufferAddSamples(&a->sampleAudioBuffer, samples, frames * a->numberOfChannels,
                                  a->samplingRate, a->numberOfChannels, 0, 0, false))
    {
        QEL_LOG_ERROR(g_log, "Failed to add samples to audio buffer");
        return 0;
    }
    // With a host time of 5.00 s, a monotonic time of 5.01 s and a wall time of 100.01 s the stamp
    // is 100.00 s. Each packet taken out during this callback carries the same stamp.
    const QelTime timeStamp = hostTime + (wall - now);
    // Samples in one packet: 32000 / 1000 * 20 ms * 1 channel = 640.
    const uint32_t count =
        (a->samplingRate / 1000) * a->capturerPacketInterval * a->numberOfChannels;
    // Blocks and packets differ in length, so a remainder waits for the next callback. Blocks of
    // 512 frames at 32 kHz add 16 ms each: the first yields no 20 ms packet, the second makes 32
    // ms, of which one packet leaves and 12 ms stay. A count of 0 would take nothing out and the
    // loop would not end, hence the first test.
    while (count > 0 && QelAudioBufferGetCurrentSizeInMilliseconds(&a->sampleAudioBuffer) >=
                            a->capturerPacketInterval)
    {
        if (count > QEL_AUDIO_APPLE_INPUT_SAMPLES ||
            !QelAudioBufferGetSamples(&a->sampleAudioBuffer, a->packetSamples, count))
        {
            QEL_LOG_ERROR(g_log, "Failed to get %u samples from AudioBuffer", count);
            return 0;
        }
        if (!QelAudioCapturerAddSamples(mic, a->packetSamples, count, timeStamp))
        {
            QEL_LOG_ERROR(g_log, "Failed to add %u samples to audio capturer", count);
            return 0;
        }
    }
    return 0;
}

// ------------------------------------------------------------ module

bool QelAudioAppleInitialize()
{
    // Repeated calls succeed without being counted, so a single QelAudioAppleUninitialize ends the
    // module.
    if (g_apple)
        return true;
    g_log = QelLogRegisterCategory("QelAudioApple", "Audio capture and playback for Apple devices");
    if (g_log == QEL_LOG_CATEGORY_INVALID)
        return false;
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    void* memory = QelAllocatorAllocate(allocator, sizeof(QelAudioApple));
    if (!memory)
        return false;
    std::memset(memory, 0, sizeof(QelAudioApple));
    auto* a = new (memory) QelAudioApple;
    a->ioUnit = nullptr;
    a->playbackDevice = nullptr;
    a->capturer = nullptr;
    a->inPlaybackCallback = false;
    a->inCapturerCallback = false;
    a->a = allocator;
    // Published last, when the object's atomics and allocator are set.
    g_apple = a;
    return true;
}

// Both devices have to be stopped before this call: it disposes the recorded instances and frees
// the object without waiting for callbacks. Without a preceding initialize it does nothing.
void QelAudioAppleUninitialize()
{
    QelAudioApple* a = g_apple;
    if (!a)
        return;
    if (a->componentInstanceCount > 0)
    {
        QEL_LOG_WARNING(g_log, "There are %u undisposed Audio Component instances left",
                        static_cast<unsigned>(a->componentInstanceCount));
        DisposeAudioComponentInstances(a);
    }
    DestroySampleBuffer(a);
    FreeInputBuffer(a);
    // Copied out because the object that holds the allocator is destroyed before its memory is
    // given back.
    QelAllocator* allocator = a->a;
    a->~QelAudioApple();
    QelAllocatorDeallocate(allocator, a, sizeof(QelAudioApple));
    g_log = QEL_LOG_CATEGORY_INVALID;
    g_apple = nullptr;
}

QelAudioApple* QelAudioAppleGetInternal()
{
    return g_apple;
}

// The rate of the latest set-up; stopping the unit does not reset it.
uint32_t QelAudioAppleGetSamplingRate(QelAudioApple* a)
{
    return a->samplingRate;
}

uint32_t QelAudioAppleGetNumberOfChannels(QelAudioApple* a)
{
    return a->numberOfChannels;
}

bool QelAudioApplePlaybackDeviceStart(QelAudioApple* a, QelAudioPlaybackDevice* d)
{
    return WithMarker(d->startStopInProgress, PlaybackDeviceStartOnMain, a, d);
}

bool QelAudioApplePlaybackDeviceStop(QelAudioApple* a, QelAudioPlaybackDevice* d)
{
    QelAudioPlaybackDevice* attached = a->playbackDevice.load();
    // Stopping a device that is not the attached one succeeds without touching the unit, so a stop
    // may be repeated.
    if (!attached || !QelAudioPlaybackDeviceEqual(attached, d))
        return true;
    // Raised before the wait: a render callback that begins later sees the marker and leaves the
    // device alone, and the wait covers one that was already inside.
    Raise(d->startStopInProgress);
    WaitWhile(a->inPlaybackCallback, a->inPlaybackCallback);
    QelAudioParameterObjectWrapper w;
    QelAudioParameterObjectWrapperInitPtr(&w, d);
    const bool ok = OnMain(PlaybackDeviceStopOnMain, a, &w);
    Lower(d->startStopInProgress);
    return ok;
}

bool QelAudioAppleCapturerStart(QelAudioApple* a, QelAudioCapturer* c)
{
    return WithMarker(c->startStopCount, CapturerStartOnMain, a, c);
}

bool QelAudioAppleCapturerStop(QelAudioApple* a, QelAudioCapturer* c)
{
    QelAudioCapturer* attached = a->capturer.load();
    if (!attached || !QelAudioCapturerEqual(attached, c))
        return true;
    // The same order as for the speaker, with the input callback: marker up, wait, detach on the
    // main thread, marker down.
    Raise(c->startStopCount);
    WaitWhile(a->inCapturerCallback, a->inCapturerCallback);
    QelAudioParameterObjectWrapper w;
    QelAudioParameterObjectWrapperInitPtr(&w, c);
    const bool ok = OnMain(CapturerStopOnMain, a, &w);
    Lower(c->startStopCount);
    return ok;
}

// Each capturer runs on the shared voice-processing unit, so the answer is true for any that is
// not null. Null gives false both in *has and as the result.
bool QelAudioAppleCapturerHasVoiceProcessing(QelAudioApple*, QelAudioCapturer* c, bool* has)
{
    *has = c != nullptr;
    if (!c)
        QEL_LOG_WARNING(g_log, "Audio capturer is NULL");
    return c != nullptr;
}

// Gain control belongs to the same unit, so the answer is the same as for voice processing.
bool QelAudioAppleCapturerHasAutoGain(QelAudioApple* a, QelAudioCapturer* c, bool* has)
{
    return QelAudioAppleCapturerHasVoiceProcessing(a, c, has);
}

bool QelAudioAppleCapturerIsVoiceProcessingSettable(QelAudioApple* a, QelAudioCapturer* c,
                                                    bool* settable)
{
    return RunProperty(a, c, kVoiceSettable, false, settable);
}

// Fails unless the capturer is started and equal to the attached one, since the property lives in
// the running unit.
bool QelAudioAppleCapturerSetVoiceProcessing(QelAudioApple* a, QelAudioCapturer* c, bool on)
{
    return RunProperty(a, c, kVoiceSet, on, nullptr);
}

bool QelAudioAppleCapturerGetVoiceProcessing(QelAudioApple* a, QelAudioCapturer* c, bool* on)
{
    return RunProperty(a, c, kVoiceGet, false, on);
}

bool QelAudioAppleCapturerIsAutoGainSettable(QelAudioApple* a, QelAudioCapturer* c, bool* settable)
{
    return RunProperty(a, c, kGainSettable, false, settable);
}

bool QelAudioAppleCapturerSetAutoGain(QelAudioApple* a, QelAudioCapturer* c, bool on)
{
    return RunProperty(a, c, kGainSet, on, nullptr);
}

bool QelAudioAppleCapturerGetAutoGain(QelAudioApple* a, QelAudioCapturer* c, bool* on)
{
    return RunProperty(a, c, kGainGet, false, on);
}

bool QelAudioApplePlaybackDeviceIsBuiltIn(QelAudioPlaybackDevice* d)
{
    return DeviceIsBuiltIn(&d->physicalId);
}

bool QelAudioAppleCapturerIsBuiltIn(QelAudioCapturer* c)
{
    return DeviceIsBuiltIn(&c->physicalId);
}

void QelAudioApplePlaybackDeviceRegisterInterruptCallback(QelAudioApple* a,
                                                          QelAudioAppleInterruptCallback callback)
{
    a->playbackInterruptCb = callback;
}

void QelAudioAppleCapturerRegisterInterruptCallback(QelAudioApple* a,
                                                    QelAudioAppleInterruptCallback callback)
{
    a->capturerInterruptCb = callback;
}

// Routes cannot be chosen here, so both route functions refuse.
bool QelAudioAppleSetRoute(QelAudioApple*, int32_t)
{
    return false;
}

bool QelAudioAppleSetDefaultRoute(QelAudioApple*)
{
    return false;
}

bool QelAudioApplePlaybackDeviceSetMode(QelAudioApple*, int32_t)
{
    return false;
}

// Reports mode 0 with success, although setting a mode is refused.
bool QelAudioApplePlaybackDeviceGetMode(QelAudioApple*, int32_t* mode)
{
    *mode = 0;
    return true;
}

void QelAudioAppleNotifyServerDied(QelAudioApple*) {}
