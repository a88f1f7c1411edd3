/*
 * Binds the generic device-manager engine to speakers and exposes it through plain functions on
 * handles. PlaybackKind supplies the operations that depend on the device kind, such as
 * enumerating, building, comparing and logging, and Engine applies them to g_internal, the one
 * list state behind the handles. Change signals go to g_processor, whose callback takes the
 * start/stop lock and lets Engine bring the list up to date. Initialize must succeed before a
 * handle is started, and Uninitialize takes the pieces down again in reverse order.
 */
#include "QelAudioPlaybackManager.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Platform/Audio/QelAudio.h"
#include "QelAudioDeviceCommon.h"
#include "QelAudioDeviceInfo.h"
#include "QelAudioDeviceList.h"
#include "QelAudioPlaybackStream.h"
#include "QelDeviceManagerT.h"
#include "QelDeviceManagerTesting.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

QelDeviceManagerInternal g_internal;
QelAudioDeviceChangeProcessor g_processor;
// Set once every step of Initialize has succeeded, so Uninitialize does nothing after a failed
// start or when called a second time.
bool g_initialized = false;

const char* Str(const QelString* s)
{
    return QelStringGetCStr(s);
}

// Compile-time policy for the engine template: static functions without state, which receive the
// shared state as a parameter where they need it.
struct PlaybackKind : QelAudioDeviceListKind
{
    typedef QelAudioPlaybackDevice Device;

    static bool Enumerate(QelDeviceManagerInternal* in, InfoVector* v)
    {
        return QelAudioDeviceListEnumerate(QEL_AUDIO_OUTPUT, v, in->allocator, g_log);
    }
    static bool IdMatches(Device* d, const Info* info)
    {
        return QelStringEqual(QelAudioPlaybackDeviceGetId(d), &info->id);
    }
    static bool IsVirtual(Device* d) { return QelAudioPlaybackDeviceIsVirtual(d); }
    static const QelString* IdOf(Device* d) { return QelAudioPlaybackDeviceGetId(d); }
    static Device* ConstructDevice(QelDeviceManagerInternal* in, const Info* info)
    {
        // The shared Build helper is handed the device constructor as a lambda, because the
        // speaker constructor takes an extra mixed-samples pointer. It is null here; the
        // application can pass its own when it starts the device.
        return Build<Device>(in->allocator, info, g_log, "Audio Playback",
                             [in](Device* d, const QelString* name, const QelString* id,
                                  const QelString* manufacturer, bool isVirtual)
                             {
                                 return QelAudioPlaybackDeviceConstruct(
                                     d, name, id, manufacturer, nullptr, isVirtual, in->allocator);
                             });
    }
    static void DestroyDevice(QelDeviceManagerInternal* in, Device* d)
    {
        // Destruct releases what the device holds, not its memory. The block then goes back to the
        // allocator that the device was built with, under the same size.
        QelAudioPlaybackDeviceDestruct(d);
        QelAllocatorDeallocate(in->allocator, d, sizeof(Device));
    }
    // The physical speaker the system uses now, NULL when it is not listed.
    static Device* SystemDefault(QelDeviceManagerInternal* in)
    {
        char id[QEL_AUDIO_DEVICE_ID_TEXT_SIZE];
        if (!QelAudioDeviceListDefaultId(QEL_AUDIO_OUTPUT, id))
        {
            QEL_LOG_WARNING(g_log, "Unable to get default playback device ID.");
            return nullptr;
        }
        // The sound layer reports an id, and the list is searched for it. A default speaker that
        // has not been listed yet therefore gives null, just as a failed query does.
        return QelDeviceManagerT<PlaybackKind>::FindListed(in, id);
    }
    // Points the virtual entry at the current system default in place, so a pointer the
    // application holds to the entry stays the same across the switch. The list must already
    // contain the new default, since the target is looked up there.
    static void UpdateVirtualEntry(QelDeviceManagerInternal* in, Device* entry)
    {
        Device* target = SystemDefault(in);
        if (target == nullptr)
        {
            QEL_LOG_WARNING(g_log, "Failed to get system default playback device");
            return;
        }
        // Physical ids are compared because they tell which speaker the entry stands for. If the
        // entry is on speaker A and A is still the default, a pass caused by some other device
        // ends here and sends no switch event.
        if (QelStringEqual(QelAudioPlaybackDeviceGetPhysicalId(entry),
                           QelAudioPlaybackDeviceGetPhysicalId(target)))
        {
            QEL_LOG_DEBUG(g_log, "System default playback device is same as current: %s",
                          Str(QelAudioPlaybackDeviceGetPhysicalId(target)));
            return;
        }
        if (!QelAudioPlaybackDeviceSwitchVirtualDevice(entry, target))
        {
            QEL_LOG_WARNING(g_log,
                            "Failed to switch default playback device from %s (%s) to %s (%s)",
                            Str(QelAudioPlaybackDeviceGetName(entry)),
                            Str(QelAudioPlaybackDeviceGetPhysicalId(entry)),
                            Str(QelAudioPlaybackDeviceGetName(target)),
                            Str(QelAudioPlaybackDeviceGetPhysicalId(target)));
            return;
        }
        // Sent after the switch has succeeded, and with the virtual entry rather than the target,
        // so a listener that queries the device sees the new state.
        QelDeviceManagerT<PlaybackKind>::Notify(in, QEL_DEVICE_MANAGER_EVENT_DEFAULT_SWITCHED,
                                                entry);
    }
    static bool StartDetector(QelDeviceManagerInternal*)
    {
        // Subscribing reports no result, so the detector counts as started in every case.
        QelAudioDeviceChangeProcessorSubscribe(&g_processor);
        return true;
    }
    static void StopDetector(QelDeviceManagerInternal*)
    {
        QelAudioDeviceChangeProcessorUnsubscribe(&g_processor);
    }
    static void LogRemoved(Device* d)
    {
        // The virtual entry is logged with its physical id, which shows the speaker it was
        // following when it was removed.
        if (IsVirtual(d))
            QEL_LOG_INFO(g_log, "Virtual Audio Playback Device removed: %s (physical id %s)",
                         Str(QelAudioPlaybackDeviceGetName(d)),
                         Str(QelAudioPlaybackDeviceGetPhysicalId(d)));
        else
            QEL_LOG_INFO(g_log, "Audio Playback Device removed: %s (%s)",
                         Str(QelAudioPlaybackDeviceGetName(d)),
                         Str(QelAudioPlaybackDeviceGetId(d)));
    }
    static void LogStarted(size_t position)
    {
        QEL_LOG_DEBUG(g_log, "Audio Playback Manager %lu has been started",
                      (unsigned long)position);
    }
    static void LogStopped(size_t position)
    {
        QEL_LOG_DEBUG(g_log, "Audio Playback Manager %lu has been stopped",
                      (unsigned long)position);
    }
};

typedef QelDeviceManagerT<PlaybackKind> Engine;

// A pass that comes after the last Stop (its change arrived before) leaves
// the list empty: devices built then would belong to no handle.
void ProcessChange(void*)
{
    // The lock is held over both the count check and the pass, so a stop that takes the same lock
    // cannot slip in between them.
    QelMutexLocker startStop(&g_internal.startStopMutex);
    if (g_internal.startCount > 0)
        Engine::ProcessChange(&g_internal);
}

} // namespace

// Brings up the log category, the device module, the stream module, the shared state and the
// change processor, in that order. Each failing step undoes the module and state set-up completed
// before it, newest first, so a false return needs no Uninitialize call.
bool QelAudioPlaybackManagerInitialize()
{
    g_log = QelLogRegisterCategory("QelAudioPlaybackManager", "Audio Playback Manager logging");
    if (g_log == QEL_LOG_CATEGORY_INVALID)
        return false;
    if (!QelAudioPlaybackDeviceInitialize())
        return false;
    if (!QelAudioPlaybackStreamInitialize())
    {
        QelAudioPlaybackDeviceUninitialize();
        return false;
    }
    if (QelDeviceManagerInternalConstruct(&g_internal, QelMallocAllocatorGetDefault()) == nullptr)
    {
        QelAudioPlaybackStreamUninitialize();
        QelAudioPlaybackDeviceUninitialize();
        return false;
    }
    // Just the address is stored at this point; the processor itself is constructed in the next
    // step.
    g_internal.backEnd = &g_processor;
    if (!QelAudioDeviceChangeProcessorConstruct(&g_processor, "Audio Playback Device Processing",
                                                &ProcessChange, nullptr, g_log))
    {
        QEL_LOG_WARNING(g_log, "Failed to construct platform specific audio playback manager");
        QelDeviceManagerInternalDestruct(&g_internal);
        QelAudioPlaybackStreamUninitialize();
        QelAudioPlaybackDeviceUninitialize();
        return false;
    }
    g_initialized = true;
    return true;
}

void QelAudioPlaybackManagerUninitialize()
{
    if (!g_initialized)
        return;
    g_initialized = false;
    // The processor goes first because its callback locks a mutex inside g_internal and runs the
    // engine on it. Destroying the state before it would leave a late pass working on dead data.
    QelAudioDeviceChangeProcessorDestruct(&g_processor);
    QelDeviceManagerInternalDestruct(&g_internal);
    QelAudioPlaybackStreamUninitialize();
    QelAudioPlaybackDeviceUninitialize();
    // Cleared last, since the teardown steps above may still write to this category.
    g_log = QEL_LOG_CATEGORY_INVALID;
}

QelAudioPlaybackManager* QelAudioPlaybackManagerConstruct(QelAudioPlaybackManager* handle)
{
    return QelDeviceManagerHandleConstruct(handle);
}

void QelAudioPlaybackManagerDestruct(QelAudioPlaybackManager* handle)
{
    QelDeviceManagerHandleDestruct(handle);
}

bool QelAudioPlaybackManagerStart(QelAudioPlaybackManager* handle,
                                  QelDeviceManagerCallback callback, void* callbackData)
{
    return Engine::Start(&g_internal, handle, callback, callbackData);
}

void QelAudioPlaybackManagerStop(QelAudioPlaybackManager* handle)
{
    Engine::Stop(handle);
}

bool QelAudioPlaybackManagerRescan(QelAudioPlaybackManager*)
{
    QelMutexLocker lock(&g_internal.startStopMutex);
    if (g_internal.startCount == 0)
        Engine::ProcessChange(&g_internal);
    return true;
}

size_t QelAudioPlaybackManagerGetNumOfPlaybackDevices(QelAudioPlaybackManager* handle)
{
    return Engine::Count(handle);
}

QelAudioPlaybackDevice* QelAudioPlaybackManagerGetPlayerAt(QelAudioPlaybackManager* handle,
                                                           size_t index)
{
    return Engine::At(handle, index);
}

QelAudioPlaybackDevice* QelAudioPlaybackManagerGetDefaultDevice(QelAudioPlaybackManager* handle)
{
    // A handle that is not attached to the shared state gets null instead of a look at the list.
    if (handle->internal == nullptr)
        return nullptr;
    // The mutex covers the search of the list and is released on return.
    QelMutexLocker lock(&g_internal.mutex);
    return PlaybackKind::SystemDefault(&g_internal);
}

QelAudioPlaybackDevice* QelAudioPlaybackManagerGetVirtualDevice(QelAudioPlaybackManager* handle)
{
    // Relies on the virtual entry holding position 0, ahead of the physical speakers.
    return Engine::At(handle, 0);
}

uint64_t QelAudioPlaybackManagerGetPassCountForTesting()
{
    // Read atomically and without a lock, so a test can poll it while the processing thread runs.
    return g_processor.passes.load();
}
