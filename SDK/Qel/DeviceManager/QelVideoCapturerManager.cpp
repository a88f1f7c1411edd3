// The camera list on the device-list engine.
#include "QelVideoCapturerManager.h"

#include "QelDeviceManagerT.h"
#include "QelVideoCapturerBackEnd.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Generates the vector functions for device infos that CameraKind calls below and that the back
// end uses to append entries.
QEL_VECTOR_DEFINE(QelVideoCapturerDeviceInfo)

namespace
{

// Invalid until QelVideoCapturerManagerInitialize registers it, and again after the list is shut
// down.
QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;
// The single device list of the process; handles are given it when they start.
QelDeviceManagerInternal g_internal;
// Set as the last step of a successful initialization, so shutting down after a failed one does
// nothing.
bool g_initialized = false;

const char* Str(const QelString* s)
{
    return QelStringGetCStr(s);
}

// Tells the device-list engine how to deal with cameras. It has static members only and keeps no
// state, so what changes lives in the QelDeviceManagerInternal passed in.
struct CameraKind
{
    typedef QelVideoCapturer Device;
    typedef QelVideoCapturerDeviceInfo Info;
    typedef QelVector_QelVideoCapturerDeviceInfo InfoVector;
    // Cameras have no virtual entry, which is why IsVirtual is constantly false and
    // UpdateVirtualEntry is empty.
    static constexpr bool kHasVirtualEntry = false;

    static bool InfoVectorConstruct(InfoVector* v, QelAllocator* allocator)
    {
        return QelVector_QelVideoCapturerDeviceInfoConstructDefault(v, allocator) != nullptr;
    }
    static void InfoVectorDestruct(InfoVector* v)
    {
        QelVector_QelVideoCapturerDeviceInfoDestruct(v);
    }
    static size_t InfoCount(const InfoVector* v)
    {
        return QelVector_QelVideoCapturerDeviceInfoSize(v);
    }
    // The index is not checked and has to be below InfoCount.
    static const Info* InfoAt(const InfoVector* v, size_t i) { return &v->begin[i]; }
    static bool Enumerate(QelDeviceManagerInternal* in, InfoVector* v)
    {
        return QelVideoCapturerManagerGetDeviceList_(in, v);
    }
    // Both id and name have to agree, so a camera that comes back under its old id with a new name
    // does not match the existing device.
    static bool IdMatches(Device* d, const Info* info)
    {
        return QelStringEqual(QelVideoCapturerGetId(d), &info->id) &&
               QelStringEqual(QelVideoCapturerGetName(d), &info->name);
    }
    static bool IsVirtual(Device*) { return false; }
    static const QelString* IdOf(Device* d) { return QelVideoCapturerGetId(d); }
    // The device's memory comes from the list's allocator, and DestroyDevice gives it back there.
    // A camera that cannot be constructed is logged and returned as null.
    static Device* ConstructDevice(QelDeviceManagerInternal* in, const Info* info)
    {
        auto* d = static_cast<Device*>(QelAllocatorAllocate(in->allocator, sizeof(Device)));
        // The order matters: the constructor does not run when the allocation failed.
        if (!d || !QelVideoCapturerConstruct(d, &info->name, &info->id, &info->manufacturer,
                                             in->allocator))
        {
            // Construction failed, so the raw memory is given back without a destructor call.
            if (d)
                QelAllocatorDeallocate(in->allocator, d, sizeof(Device));
            QEL_LOG_WARNING(g_log, "Unable to add Video Capturer Device: %s (%s)", Str(&info->name),
                            Str(&info->id));
            return nullptr;
        }
        // The constructor takes no position, so it is set separately before the device is handed
        // out.
        QelVideoCapturerSetPosition(d, info->position);
        QEL_LOG_INFO(g_log, "Video Capturer Device added: %s (%s)", Str(&info->name),
                     Str(&info->id));
        return d;
    }
    // The destructor runs first, while the memory is still there. Devices not allocated by
    // ConstructDevice must not be passed in.
    static void DestroyDevice(QelDeviceManagerInternal* in, Device* d)
    {
        QelVideoCapturerDestruct(d);
        QelAllocatorDeallocate(in->allocator, d, sizeof(Device));
    }
    static void UpdateVirtualEntry(QelDeviceManagerInternal*, Device*) {}
    static bool StartDetector(QelDeviceManagerInternal* in)
    {
        return QelVideoCapturerManagerStartDeviceDetector_(in);
    }
    static void StopDetector(QelDeviceManagerInternal* in)
    {
        QelVideoCapturerManagerStopDeviceDetector_(in);
    }
    // Reads the name and id from the device, so it has to run before DestroyDevice.
    static void LogRemoved(Device* d)
    {
        QEL_LOG_INFO(g_log, "Video Capturer Device removed: %s (%s)",
                     Str(QelVideoCapturerGetName(d)), Str(QelVideoCapturerGetId(d)));
    }
    static void LogStarted(size_t position)
    {
        QEL_LOG_DEBUG(g_log, "Video Capturer Manager %lu has been started",
                      (unsigned long)position);
    }
    static void LogStopped(size_t position)
    {
        QEL_LOG_DEBUG(g_log, "Video Capturer Manager %lu has been stopped",
                      (unsigned long)position);
    }
};

typedef QelDeviceManagerT<CameraKind> Engine;

} // namespace

// ---------------------------------------------------------------- device info

QelVideoCapturerDeviceInfo* QelVideoCapturerDeviceInfoConstruct(QelVideoCapturerDeviceInfo* info,
                                                                const char* name,
                                                                const char* manufacturer,
                                                                const char* id,
                                                                QelAllocator* allocator)
{
    // The strings are built one after another, and a failure destructs those already made in
    // reverse order. After a null result the info holds nothing to destruct.
    info->position = 0;
    if (!QelStringConstructCStr(&info->name, name, allocator))
        return nullptr;
    if (!QelStringConstructCStr(&info->manufacturer, manufacturer, allocator))
    {
        QelStringDestruct(&info->name);
        return nullptr;
    }
    if (!QelStringConstructCStr(&info->id, id, allocator))
    {
        QelStringDestruct(&info->manufacturer);
        QelStringDestruct(&info->name);
        return nullptr;
    }
    return info;
}

QelVideoCapturerDeviceInfo*
QelVideoCapturerDeviceInfoConstructCopy(QelVideoCapturerDeviceInfo* info,
                                        const QelVideoCapturerDeviceInfo* other)
{
    // Copies by way of the C strings, with the allocator of the source's name for the three
    // strings of the copy.
    if (!QelVideoCapturerDeviceInfoConstruct(info, Str(&other->name), Str(&other->manufacturer),
                                             Str(&other->id), other->name.allocator))
        return nullptr;
    info->position = other->position;
    return info;
}

QelVideoCapturerDeviceInfo*
QelVideoCapturerDeviceInfoAssign(QelVideoCapturerDeviceInfo* info,
                                 const QelVideoCapturerDeviceInfo* other)
{
    // Stops at the first string that fails. Strings assigned before it keep their new text and
    // position stays as it was, but the info can still be destructed.
    if (!QelStringAssign(&info->name, &other->name) ||
        !QelStringAssign(&info->manufacturer, &other->manufacturer) ||
        !QelStringAssign(&info->id, &other->id))
        return nullptr;
    info->position = other->position;
    return info;
}

void QelVideoCapturerDeviceInfoDestruct(QelVideoCapturerDeviceInfo* info)
{
    QelStringDestruct(&info->id);
    QelStringDestruct(&info->manufacturer);
    QelStringDestruct(&info->name);
}

// Position is left out, so two infos that differ in nothing else are equal.
bool QelVideoCapturerDeviceInfoEqual(const QelVideoCapturerDeviceInfo* a,
                                     const QelVideoCapturerDeviceInfo* b)
{
    return QelStringEqual(&a->name, &b->name) &&
           QelStringEqual(&a->manufacturer, &b->manufacturer) && QelStringEqual(&a->id, &b->id);
}

int32_t QelVideoCapturerDeviceInfoGetPosition(const QelVideoCapturerDeviceInfo* info)
{
    return info->position;
}

void QelVideoCapturerDeviceInfoSetPosition(QelVideoCapturerDeviceInfo* info, int32_t position)
{
    info->position = position;
}

// ---------------------------------------------------------------- the list

bool QelVideoCapturerManagerInitialize()
{
    // Comes first because the later steps log their failures with it. From here on, a step that
    // fails undoes the ones before it in reverse order.
    g_log = QelLogRegisterCategory("QelVideoCapturerManager", "Video Capturer Manager logging");
    if (g_log == QEL_LOG_CATEGORY_INVALID || !QelVideoCapturerManagerInitialize_())
        return false;
    if (!QelVideoCapturerInitialize())
    {
        QelVideoCapturerManagerUninitialize_();
        return false;
    }
    if (!QelDeviceManagerInternalConstruct(&g_internal, QelMallocAllocatorGetDefault()))
    {
        QEL_LOG_WARNING(g_log, "Failed to construct mutex of internal video capturer manager");
        QelVideoCapturerUninitialize();
        QelVideoCapturerManagerUninitialize_();
        return false;
    }
    if (!QelVideoCapturerManagerConstruct_(&g_internal))
    {
        QEL_LOG_WARNING(g_log, "Failed to construct platform specific video capturer manager");
        // The platform part failed to construct, so its destruct is not called; the undoing begins
        // with the list itself.
        QelDeviceManagerInternalDestruct(&g_internal);
        QelVideoCapturerUninitialize();
        QelVideoCapturerManagerUninitialize_();
        return false;
    }
    g_initialized = true;
    return true;
}

void QelVideoCapturerManagerUninitialize()
{
    if (!g_initialized)
        return;
    g_initialized = false;
    // Takes down in reverse order. This call removes the change listener, which points at
    // g_internal, so it has to come before g_internal is destructed.
    QelVideoCapturerManagerDestruct_(&g_internal);
    QelDeviceManagerInternalDestruct(&g_internal);
    QelVideoCapturerUninitialize();
    QelVideoCapturerManagerUninitialize_();
    g_log = QEL_LOG_CATEGORY_INVALID;
}

QelVideoCapturerManager* QelVideoCapturerManagerConstruct(QelVideoCapturerManager* handle)
{
    return QelDeviceManagerHandleConstruct(handle);
}

void QelVideoCapturerManagerDestruct(QelVideoCapturerManager* handle)
{
    QelDeviceManagerHandleDestruct(handle);
}

bool QelVideoCapturerManagerStart(QelVideoCapturerManager* handle,
                                  QelDeviceManagerCallback callback, void* callbackData)
{
    return Engine::Start(&g_internal, handle, callback, callbackData);
}

void QelVideoCapturerManagerStop(QelVideoCapturerManager* handle)
{
    // Needs no list argument, unlike Start: the engine works from the handle alone.
    Engine::Stop(handle);
}

bool QelVideoCapturerManagerRescan()
{
    // Held through the whole scan so that the start count tested here cannot change halfway.
    QelMutexLocker lock(&g_internal.startStopMutex);
    // With no list started there is nothing to update, and that counts as success.
    if (g_internal.startCount == 0)
        return true;
    return Engine::ProcessChange(&g_internal);
}

size_t QelVideoCapturerManagerGetNumOfCapturers(QelVideoCapturerManager* handle)
{
    return Engine::Count(handle);
}

QelVideoCapturer* QelVideoCapturerManagerGetCapturerAt(QelVideoCapturerManager* handle,
                                                       size_t index)
{
    return Engine::At(handle, index);
}

QelVideoCapturer* QelVideoCapturerManagerGetDefaultDevice(QelVideoCapturerManager* handle)
{
    // Null when the handle is not attached to a list, so there is no default camera to give.
    QelDeviceManagerInternal* in = handle->internal;
    if (!in)
        return nullptr;
    // Held across the loop so the count and the devices it indexes belong together. It is released
    // on return, so the pointer handed back is no longer covered by it.
    QelMutexLocker lock(&in->mutex);
    for (size_t i = 0; i < Engine::DeviceCount(in); ++i)
        if (!QelVideoCapturerIsSuspended(Engine::DeviceAt(in, i)))
            return Engine::DeviceAt(in, i);
    return nullptr;
}

// The way in for the back end, from its change listener and from the start of detection. Unlike
// QelVideoCapturerManagerRescan it neither takes startStopMutex nor looks at the start count.
bool QelVideoCapturerManagerInternalProcessDeviceChange(QelDeviceManagerInternal* internal)
{
    return Engine::ProcessChange(internal);
}
