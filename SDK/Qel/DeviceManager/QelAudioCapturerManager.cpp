/*
 * Runs one microphone list for the whole process, shared by the handles that callers start and
 * stop. The generic list engine is instantiated with a set of static microphone operations, and
 * the public functions mostly forward to it with the single internal record. Platform work goes
 * through the functions whose names end in an underscore; the back end calls in again to run a
 * change pass or to look up a listed device. Initialise must succeed before a handle is started,
 * because the record and its back end exist only from then until uninitialise.
 */
#include "QelAudioCapturerManager.h"

#include "QelAudioCapturerManagerBackEnd.h"
#include "QelDeviceManagerT.h"
#include "QelDeviceManagerTesting.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;
QelDeviceManagerInternal g_internal;
// Set only after every step of initialise has succeeded, so uninitialise after a failed or absent
// initialise does nothing.
bool g_initialized = false;

const char* Str(const QelString* s)
{
    return QelStringGetCStr(s);
}

QelAudioCapturerManagerBackEnd* BackEndOf(QelDeviceManagerInternal* in)
{
    return static_cast<QelAudioCapturerManagerBackEnd*>(in->backEnd);
}

// The engine's compile-time policy: it has no state, and what an operation needs comes from the
// internal record passed in.
struct CapturerKind : QelAudioDeviceListKind
{
    typedef QelAudioCapturer Device;

    static bool Enumerate(QelDeviceManagerInternal* in, InfoVector* v)
    {
        return QelAudioCapturerManagerGetDeviceList_(in, v);
    }
    static bool IdMatches(Device* d, const Info* info)
    {
        return QelStringEqual(QelAudioCapturerGetId(d), &info->id);
    }
    static bool IsVirtual(Device* d) { return QelAudioCapturerIsVirtual(d); }
    static const QelString* IdOf(Device* d) { return QelAudioCapturerGetId(d); }
    static Device* ConstructDevice(QelDeviceManagerInternal* in, const Info* info)
    {
        // Voice-processing support is asked anew for each device built, so a change to the flag
        // affects later microphones and leaves those already listed as they were.
        return Build<Device>(in->allocator, info, g_log, "Audio Capturer",
                             [in](Device* d, const QelString* name, const QelString* id,
                                  const QelString* manufacturer, bool isVirtual)
                             {
                                 return QelAudioCapturerConstruct(
                                     d, name, id, manufacturer, nullptr, isVirtual,
                                     QelAudioCapturerManagerIsVoiceProcessingSupported(in),
                                     in->allocator);
                             });
    }
    static void DestroyDevice(QelDeviceManagerInternal* in, Device* d)
    {
        QelAudioCapturerDestruct(d);
        // The memory goes back to the allocator that supplied it, after the destructor has
        // released what the object holds.
        QelAllocatorDeallocate(in->allocator, d, sizeof(Device));
    }
    // The switch rebuilds the entry in place: the pointer handles hold stays
    // valid, and a running entry keeps running on the new device.
    static void UpdateVirtualEntry(QelDeviceManagerInternal* in, Device* entry)
    {
        Device* target = QelAudioCapturerManagerGetDefaultDevice_(in);
        // With no default to follow, the entry stays on the device it has, and the next pass tries
        // again.
        if (target == nullptr)
        {
            QEL_LOG_WARNING(g_log, "Failed to get system default capturer");
            return;
        }
        // Physical ids are compared because the virtual entry's own id does not name the device it
        // runs on. If both are "73", nothing is restarted and no event is sent; "73" against "80"
        // goes on to the switch.
        if (QelStringEqual(QelAudioCapturerGetPhysicalId(entry),
                           QelAudioCapturerGetPhysicalId(target)))
            return;
        if (!QelAudioCapturerSwitchVirtualDevice(entry, target))
        {
            QEL_LOG_WARNING(g_log, "Failed to switch default capturer to %s (%s)",
                            Str(QelAudioCapturerGetName(target)),
                            Str(QelAudioCapturerGetId(target)));
            return;
        }
        // Sent only after a successful switch, and it carries the virtual entry, not the physical
        // device behind it.
        QelDeviceManagerT<CapturerKind>::Notify(in, QEL_DEVICE_MANAGER_EVENT_DEFAULT_SWITCHED,
                                                entry);
    }
    static bool StartDetector(QelDeviceManagerInternal* in)
    {
        return QelAudioCapturerManagerStartDeviceDetector_(in);
    }
    static void StopDetector(QelDeviceManagerInternal* in)
    {
        QelAudioCapturerManagerStopDeviceDetector_(in);
    }
    static void LogRemoved(Device* d)
    {
        if (IsVirtual(d))
            QEL_LOG_INFO(g_log, "Virtual Audio Capturer removed: %s (physical id %s)",
                         Str(QelAudioCapturerGetName(d)), Str(QelAudioCapturerGetPhysicalId(d)));
        else
            QEL_LOG_INFO(g_log, "Audio Capturer Device removed: %s (%s)",
                         Str(QelAudioCapturerGetName(d)), Str(QelAudioCapturerGetId(d)));
    }
    static void LogStarted(size_t position)
    {
        QEL_LOG_DEBUG(g_log, "Audio Capturer Manager %lu has been started",
                      (unsigned long)position);
    }
    static void LogStopped(size_t position)
    {
        QEL_LOG_DEBUG(g_log, "Audio Capturer Manager %lu has been stopped",
                      (unsigned long)position);
    }
};

typedef QelDeviceManagerT<CapturerKind> Engine;

} // namespace

// Reached from the back end's processing thread, which already holds startStopMutex; taking that
// mutex here as well would lock it twice.
bool QelAudioCapturerManagerInternalProcessDeviceChange(QelDeviceManagerInternal* in)
{
    return Engine::ProcessChange(in);
}

QelAudioCapturer* QelAudioCapturerManagerInternalFindListed(QelDeviceManagerInternal* in,
                                                            const char* id)
{
    return Engine::FindListed(in, id);
}

// Brings the layers up in order: log category, platform, microphone objects, internal record, back
// end. A failure undoes the steps after the log category that had succeeded, in reverse. The
// category comes first because the platform step looks it up by name.
bool QelAudioCapturerManagerInitialize()
{
    g_log = QelLogRegisterCategory("QelAudioCapturerManager", "Audio Capturer Manager logging");
    if (g_log == QEL_LOG_CATEGORY_INVALID)
        return false;
    if (!QelAudioCapturerManagerInitialize_())
        return false;
    if (!QelAudioCapturerInitialize())
    {
        QelAudioCapturerManagerUninitialize_();
        return false;
    }
    // Both failing branches fall through to the shared teardown below the chain; only the last
    // branch returns true.
    if (QelDeviceManagerInternalConstruct(&g_internal, QelMallocAllocatorGetDefault()) == nullptr)
        QEL_LOG_WARNING(g_log, "Failed to construct mutex of internal audio capturer manager");
    else if (QelAudioCapturerManagerConstruct_(&g_internal) == nullptr)
    {
        QEL_LOG_WARNING(g_log, "Failed to construct platform specific audio capturer manager");
        // The record was already built when the back end failed, so it is taken down here; the
        // shared teardown does not touch it.
        QelDeviceManagerInternalDestruct(&g_internal);
    }
    else
    {
        g_initialized = true;
        return true;
    }
    QelAudioCapturerUninitialize();
    QelAudioCapturerManagerUninitialize_();
    return false;
}

void QelAudioCapturerManagerUninitialize()
{
    if (!g_initialized)
        return;
    g_initialized = false;
    // The back end goes first: its processing thread locks the record's mutex, so the thread must
    // have ended before the record is destroyed.
    QelAudioCapturerManagerDestruct_(&g_internal);
    QelDeviceManagerInternalDestruct(&g_internal);
    QelAudioCapturerUninitialize();
    QelAudioCapturerManagerUninitialize_();
    g_log = QEL_LOG_CATEGORY_INVALID;
}

QelAudioCapturerManager* QelAudioCapturerManagerConstruct(QelAudioCapturerManager* handle)
{
    return QelDeviceManagerHandleConstruct(handle);
}

void QelAudioCapturerManagerDestruct(QelAudioCapturerManager* handle)
{
    QelDeviceManagerHandleDestruct(handle);
}

bool QelAudioCapturerManagerStart(QelAudioCapturerManager* handle,
                                  QelDeviceManagerCallback callback, void* callbackData)
{
    return Engine::Start(&g_internal, handle, callback, callbackData);
}

bool QelAudioCapturerManagerStartSpecial(QelAudioCapturerManager* handle,
                                         QelDeviceManagerCallback callback, void* callbackData)
{
    // Cleared before Start, so that a device pass set off by starting already builds its
    // microphones without voice processing. The flag is atomic because the processing thread may
    // read it meanwhile.
    BackEndOf(&g_internal)->voiceProcessing = false;
    return QelAudioCapturerManagerStart(handle, callback, callbackData);
}

void QelAudioCapturerManagerStop(QelAudioCapturerManager* handle)
{
    Engine::Stop(handle);
}

bool QelAudioCapturerManagerRescan()
{
    // The back end's change passes take the same mutex, so a rescan and a pass from the processing
    // thread cannot overlap.
    QelMutexLocker lock(&g_internal.startStopMutex);
    // With a count of 1 or more, the result is true without listing anything; at 0 the pass runs
    // here, on the caller's thread.
    if (g_internal.startCount > 0)
        return true;
    return Engine::ProcessChange(&g_internal);
}

uint64_t QelAudioCapturerManagerGetNumOfCapturers(QelAudioCapturerManager* handle)
{
    return Engine::Count(handle);
}

QelAudioCapturer* QelAudioCapturerManagerGetCapturerAt(QelAudioCapturerManager* handle,
                                                       uint64_t index)
{
    return Engine::At(handle, static_cast<size_t>(index));
}

QelAudioCapturer* QelAudioCapturerManagerGetDefaultDevice(QelAudioCapturerManager* handle)
{
    if (handle->internal == nullptr)
        return nullptr;
    // The back end's lookup walks the shared list and expects the caller to hold this mutex.
    QelMutexLocker lock(&g_internal.mutex);
    return QelAudioCapturerManagerGetDefaultDevice_(&g_internal);
}

QelAudioCapturer* QelAudioCapturerManagerGetVirtualDevice(QelAudioCapturerManager* handle)
{
    return Engine::At(handle, 0);
}

bool QelAudioCapturerManagerIsVoiceProcessingSupported(QelDeviceManagerInternal* in)
{
    // Both must agree: if the platform offers the unit but StartSpecial has cleared the flag, true
    // and false give false. The flag is not read when the platform says no.
    return QelAudioCapturerManagerIsVoiceProcessingSupported_(in) &&
           BackEndOf(in)->voiceProcessing.load();
}

uint64_t QelAudioCapturerManagerGetPassCountForTesting()
{
    // The back-end record exists only while initialised, so the check comes before the pointer is
    // followed.
    return g_initialized ? BackEndOf(&g_internal)->processor.passes.load() : 0;
}
