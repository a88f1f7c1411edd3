#include "QelAudioPlaybackManager.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Platform/Audio/QelAudio.h"
#include "QelAudioDeviceCommon.h"
#include "QelAudioDeviceInfo.h"
#include "QelAudioPlaybackStream.h"
#include "QelDeviceManagerT.h"
#include "QelDeviceManagerTesting.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelThread.h"

namespace
{

QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

// The change detection of the list: the sound layer's signal only raises
// the flag; the processing thread does the work.
struct PlaybackBackEnd
{
    std::atomic<bool> processingRunning;
    QelThread processingThread;
    std::atomic<int32_t> changePending;
    QelInterruptableSleeper sleeper; // cut short by uninitialise
};

QelDeviceManagerInternal g_internal;
PlaybackBackEnd g_backEnd;
bool g_initialized = false;
std::atomic<uint64_t> g_passes{0};

constexpr size_t kMaxDevices = 64;

void RaiseChange(void* context)
{
    int32_t expected = 0;
    static_cast<PlaybackBackEnd*>(context)->changePending.compare_exchange_strong(expected, 1);
}

const char* Str(const QelString* s)
{
    return QelStringGetCStr(s);
}

struct PlaybackKind
{
    typedef QelAudioPlaybackDevice Device;
    typedef QelAudioDeviceInfo Info;
    typedef QelVector_QelAudioDeviceInfo InfoVector;
    static constexpr bool kHasVirtualEntry = true;

    static bool InfoVectorConstruct(InfoVector* v, QelAllocator* a)
    {
        return QelVector_QelAudioDeviceInfoConstructDefault(v, a) != nullptr;
    }
    static void InfoVectorDestruct(InfoVector* v) { QelVector_QelAudioDeviceInfoDestruct(v); }
    static size_t InfoCount(const InfoVector* v) { return QelVector_QelAudioDeviceInfoSize(v); }
    static const Info* InfoAt(const InfoVector* v, size_t i)
    {
        return QelVector_QelAudioDeviceInfoBeginConst(v) + i;
    }
    static bool Enumerate(QelDeviceManagerInternal* in, InfoVector* v)
    {
        static QelAudioDeviceEntry entries[kMaxDevices];
        size_t count = 0;
        if (!QelAudioGetOps()->listDevices(QEL_AUDIO_OUTPUT, entries, kMaxDevices, &count))
        {
            QEL_LOG_WARNING(g_log, "Unable to get device IDs.");
            return false;
        }
        for (size_t i = 0; i < count && i < kMaxDevices; ++i)
        {
            // The aggregate device the system builds for voice processing.
            if (strncmp(entries[i].name, "VPAUAggregateAudioDevice", 24) == 0)
                continue;
            char id[24];
            snprintf(id, sizeof id, "%lu", (unsigned long)entries[i].id);
            QelString name, manufacturer, idText;
            QelStringConstructCStr(&name, entries[i].name, in->allocator);
            QelStringConstructCStr(
                &manufacturer, entries[i].manufacturer[0] ? entries[i].manufacturer : "[Unknown]",
                in->allocator);
            QelStringConstructCStr(&idText, id, in->allocator);
            QelAudioDeviceInfo info;
            bool ok = QelAudioDeviceInfoConstruct(&info, &name, &manufacturer, &idText) != nullptr;
            if (ok)
            {
                ok = QelVector_QelAudioDeviceInfoPushBack(v, &info);
                QelAudioDeviceInfoDestruct(&info);
            }
            QelStringDestruct(&idText);
            QelStringDestruct(&manufacturer);
            QelStringDestruct(&name);
            if (!ok)
                return false;
        }
        return true;
    }
    static bool IdMatches(Device* d, const Info* info)
    {
        return QelStringEqual(QelAudioPlaybackDeviceGetId(d), &info->id);
    }
    static bool IsVirtual(Device* d) { return QelAudioPlaybackDeviceIsVirtual(d); }
    static Device* ConstructDevice(QelDeviceManagerInternal* in, const Info* info)
    {
        QelString name, id, manufacturer;
        QelStringConstructCStr(&name, info ? Str(&info->name) : "Same as system", in->allocator);
        QelStringConstructCStr(&id, info ? Str(&info->id) : "0", in->allocator);
        QelStringConstructCStr(&manufacturer, info ? Str(&info->manufacturer) : "Default OS device",
                               in->allocator);
        auto* d = static_cast<Device*>(QelAllocatorAllocate(in->allocator, sizeof(Device)));
        if (d != nullptr &&
            QelAudioPlaybackDeviceConstruct(d, &name, &id, &manufacturer, nullptr, info == nullptr,
                                            in->allocator) == nullptr)
        {
            QelAllocatorDeallocate(in->allocator, d, sizeof(Device));
            d = nullptr;
        }
        if (d != nullptr)
            QEL_LOG_INFO(g_log, "Audio Playback Device added: %s (%s)", Str(&name), Str(&id));
        else
            QEL_LOG_WARNING(g_log, "Unable to add Audio Playback Device: %s (%s)", Str(&name),
                            Str(&id));
        QelStringDestruct(&manufacturer);
        QelStringDestruct(&id);
        QelStringDestruct(&name);
        return d;
    }
    static void DestroyDevice(QelDeviceManagerInternal* in, Device* d)
    {
        QelAudioPlaybackDeviceDestruct(d);
        QelAllocatorDeallocate(in->allocator, d, sizeof(Device));
    }
    // The physical speaker the system uses now, NULL when it is not listed.
    static Device* SystemDefault(QelDeviceManagerInternal* in)
    {
        uint32_t id = 0;
        if (!QelAudioGetOps()->getDefaultDevice(QEL_AUDIO_OUTPUT, &id))
        {
            QEL_LOG_WARNING(g_log, "Unable to get default playback device ID.");
            return nullptr;
        }
        char text[24];
        snprintf(text, sizeof text, "%lu", (unsigned long)id);
        const size_t count = QelDeviceManagerT<PlaybackKind>::DeviceCount(in);
        for (size_t i = 0; i < count; ++i)
        {
            Device* d = QelDeviceManagerT<PlaybackKind>::DeviceAt(in, i);
            if (!IsVirtual(d) && strcmp(Str(QelAudioPlaybackDeviceGetId(d)), text) == 0)
                return d;
        }
        return nullptr;
    }
    static void UpdateVirtualEntry(QelDeviceManagerInternal* in, Device* entry)
    {
        Device* target = SystemDefault(in);
        if (target == nullptr)
        {
            QEL_LOG_WARNING(g_log, "Failed to get system default playback device");
            return;
        }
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
        QelDeviceManagerT<PlaybackKind>::Notify(in, QEL_DEVICE_MANAGER_EVENT_DEFAULT_SWITCHED,
                                                entry);
    }
    static bool StartDetector(QelDeviceManagerInternal*)
    {
        RaiseChange(&g_backEnd);
        QelAudioGetOps()->setChangeListener(&RaiseChange, &g_backEnd);
        return true;
    }
    static void StopDetector(QelDeviceManagerInternal*)
    {
        QelAudioGetOps()->setChangeListener(nullptr, nullptr);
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

void* ProcessingThread(QelThread*, void* userData)
{
    auto* b = static_cast<PlaybackBackEnd*>(userData);
    while (b->processingRunning.load())
    {
        int32_t expected = 1;
        if (b->changePending.compare_exchange_strong(expected, 0))
        {
            Engine::ProcessChange(&g_internal);
            ++g_passes;
            QelDeviceSleepUntil(QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(250),
                                &b->processingRunning, &b->sleeper);
        }
        else
            QelDeviceSleepUntil(QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(10),
                                &b->processingRunning, &b->sleeper);
    }
    return nullptr;
}

bool ConstructBackEnd(PlaybackBackEnd* b)
{
    b->changePending = 0;
    if (QelInterruptableSleeperConstruct(&b->sleeper) == nullptr)
        return false;
    // Set before the thread starts: an uninitialise that comes before the
    // thread has run must still end it.
    b->processingRunning = true;
    if (QelThreadConstruct(&b->processingThread, "Audio Playback Device Processing",
                           QelThreadGetPriorityMax(), 0, &ProcessingThread, b) == nullptr)
    {
        QEL_LOG_ERROR(g_log, "Failed to construct device operation thread");
        QelInterruptableSleeperDestruct(&b->sleeper);
        return false;
    }
    if (!QelThreadStart(&b->processingThread))
    {
        QEL_LOG_ERROR(g_log, "Failed to start device operation thread");
        QelThreadDestruct(&b->processingThread);
        QelInterruptableSleeperDestruct(&b->sleeper);
        return false;
    }
    return true;
}

void DestructBackEnd(PlaybackBackEnd* b)
{
    b->processingRunning = false;
    QelInterruptableSleeperWake(&b->sleeper);
    QelThreadDestruct(&b->processingThread);
    QelInterruptableSleeperDestruct(&b->sleeper);
}

} // namespace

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
    g_internal.backEnd = &g_backEnd;
    if (!ConstructBackEnd(&g_backEnd))
    {
        QEL_LOG_WARNING(g_log, "Failed to construct platform specific audio playback manager");
        QelDeviceManagerInternalDestruct(&g_internal);
        QelAudioPlaybackStreamUninitialize();
        QelAudioPlaybackDeviceUninitialize();
        return false;
    }
    g_passes = 0;
    g_initialized = true;
    return true;
}

void QelAudioPlaybackManagerUninitialize()
{
    if (!g_initialized)
        return;
    g_initialized = false;
    DestructBackEnd(&g_backEnd);
    QelDeviceManagerInternalDestruct(&g_internal);
    QelAudioPlaybackStreamUninitialize();
    QelAudioPlaybackDeviceUninitialize();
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
    if (handle->internal == nullptr)
        return nullptr;
    QelMutexLocker lock(&g_internal.mutex);
    return PlaybackKind::SystemDefault(&g_internal);
}

QelAudioPlaybackDevice* QelAudioPlaybackManagerGetVirtualDevice(QelAudioPlaybackManager* handle)
{
    return Engine::At(handle, 0);
}

uint64_t QelAudioPlaybackManagerGetPassCountForTesting()
{
    return g_passes.load();
}
