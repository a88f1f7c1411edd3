// The logic's side of the device lists.
#include "AppDeviceLogic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "AppConfiguration.h"
#include "AppLogInternal.h"

namespace
{

constexpr uint32_t kSpeaker = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT;
constexpr uint32_t kMicrophone = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN;
constexpr uint32_t kCamera = ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
constexpr uint32_t kNone = DEVICE_SELECTION_NO_DEVICE;

struct Request
{
    std::unique_ptr<ZeltoClientRequestDevices_> r{new ZeltoClientRequestDevices_()};
    explicit Request(uint32_t kind)
    {
        r->deviceType = static_cast<int32_t>(kind);
        r->currentIndex = static_cast<int32_t>(kNone);
    }
    ZeltoClientRequestDevices_* get() { return r.get(); }
};

void Fill(ZeltoClientRequestDeviceEntry_* entry, const QelString* name, const QelString* id,
          uint32_t properties)
{
    std::snprintf(entry->deviceName, sizeof(entry->deviceName), "%.127s", QelStringGetCStr(name));
    std::snprintf(entry->deviceId, sizeof(entry->deviceId), "%.256s", QelStringGetCStr(id));
    entry->properties = properties;
}

void CopyField(char* field, const QelString* text)
{
    std::snprintf(field, 128, "%s", text ? QelStringGetCStr(text) : "");
}

std::string EntryName(const ZeltoClientRequestDeviceEntry_* e)
{
    return std::string(e->deviceName, strnlen(e->deviceName, sizeof(e->deviceName)));
}
std::string EntryId(const ZeltoClientRequestDeviceEntry_* e)
{
    return std::string(e->deviceId, strnlen(e->deviceId, sizeof(e->deviceId)));
}

// Name and id of the manager's device at an index; false when none.
bool ManagerDevice(AppDeviceLogic* logic, uint32_t kind, size_t index, std::string* name,
                   std::string* id, bool* suspended)
{
    *suspended = false;
    if (kind == kCamera && logic->videoCapturerManager)
    {
        QelVideoCapturer* c =
            QelVideoCapturerManagerGetCapturerAt(logic->videoCapturerManager, index);
        if (!c)
            return false;
        *name = QelStringGetCStr(QelVideoCapturerGetName(c));
        *id = QelStringGetCStr(QelVideoCapturerGetId(c));
        *suspended = QelVideoCapturerIsSuspended(c);
        return true;
    }
    if (kind == kMicrophone && logic->audioCapturerManager)
    {
        QelAudioCapturer* c =
            QelAudioCapturerManagerGetCapturerAt(logic->audioCapturerManager, index);
        if (!c)
            return false;
        *name = QelStringGetCStr(QelAudioCapturerGetName(c));
        *id = QelStringGetCStr(QelAudioCapturerGetId(c));
        return true;
    }
    if (kind == kSpeaker && logic->audioPlaybackManager)
    {
        QelAudioPlaybackDevice* d =
            QelAudioPlaybackManagerGetPlayerAt(logic->audioPlaybackManager, index);
        if (!d)
            return false;
        *name = QelStringGetCStr(QelAudioPlaybackDeviceGetName(d));
        *id = QelStringGetCStr(QelAudioPlaybackDeviceGetId(d));
        return true;
    }
    return false;
}

size_t ManagerCount(AppDeviceLogic* logic, uint32_t kind)
{
    if (kind == kCamera && logic->videoCapturerManager)
        return QelVideoCapturerManagerGetNumOfCapturers(logic->videoCapturerManager);
    if (kind == kMicrophone && logic->audioCapturerManager)
        return QelAudioCapturerManagerGetNumOfCapturers(logic->audioCapturerManager);
    if (kind == kSpeaker && logic->audioPlaybackManager)
        return QelAudioPlaybackManagerGetNumOfPlaybackDevices(logic->audioPlaybackManager);
    return 0;
}

// Position in the request of the selection manager's chosen device.
int32_t SelectedDeviceInRequest(uint32_t kind, const ZeltoClientRequestDevices_* request)
{
    DeviceDetail chosen;
    DeviceDetailConstructDefault(&chosen, QelMallocAllocatorGet());
    int32_t at = static_cast<int32_t>(kNone);
    if (DeviceSelectionManagerGetSelectedDeviceDetails(kind, &chosen, nullptr))
        for (uint32_t i = 0; i < std::min<uint32_t>(request->numDevices, 30); ++i)
            if (DeviceSelectionManagerIsSameDevice(kind, EntryName(&request->devices[i]).c_str(),
                                                   EntryId(&request->devices[i]).c_str(),
                                                   QelStringGetCStr(&chosen.name),
                                                   QelStringGetCStr(&chosen.id)))
            {
                at = static_cast<int32_t>(i);
                break;
            }
    DeviceDetailDestruct(&chosen);
    return at;
}

std::string SelectedName(uint32_t kind, bool fromConfiguration)
{
    QelString name;
    QelStringConstructDefault(&name, QelMallocAllocatorGet());
    if (fromConfiguration)
        ZeltoClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(
            QelMallocAllocatorGet(), kind, &name);
    else
        DeviceSelectionManagerGetSelectedDeviceName(kind, &name);
    std::string out = QelStringGetCStr(&name);
    QelStringDestruct(&name);
    return out;
}

bool SameName(uint32_t kind, const std::string& a, const std::string& b)
{
    return (a.empty() && b.empty()) ||
           DeviceSelectionManagerIsSameDeviceName(kind, a.c_str(), b.c_str());
}

std::string StoredFirstEntry(uint32_t kind, uint32_t* count)
{
    AppConfiguration* c = DeviceSelectionManagerGetConfiguration();
    *count = 0;
    if (!c)
        return "";
    *count = kind == kCamera       ? AppConfigurationGetNumOfCameras(c)
             : kind == kMicrophone ? AppConfigurationGetNumOfMicrophones(c)
                                   : AppConfigurationGetNumOfSpeakers(c);
    if (*count == 0)
        return "";
    return kind == kCamera       ? AppConfigurationGetCameraAt(c, 0)
           : kind == kMicrophone ? AppConfigurationGetMicrophoneAt(c, 0)
                                 : AppConfigurationGetSpeakerAt(c, 0);
}

std::string StoredEntry(uint32_t kind, uint32_t index)
{
    AppConfiguration* c = DeviceSelectionManagerGetConfiguration();
    if (!c)
        return "";
    return kind == kCamera       ? AppConfigurationGetCameraAt(c, index)
           : kind == kMicrophone ? AppConfigurationGetMicrophoneAt(c, index)
                                 : AppConfigurationGetSpeakerAt(c, index);
}

} // namespace

AppDeviceLogic* AppDeviceLogicConstruct(AppDeviceLogic* logic,
                                        const AppDeviceLogicCallbacks* callbacks,
                                        QelAllocator* allocator)
{
    if (!logic || !allocator)
        return nullptr;
    std::memset(static_cast<void*>(logic), 0, sizeof(*logic));
    if (!QelMutexConstruct(&logic->localDeviceListLock))
        return nullptr;
    logic->allocator = allocator;
    if (callbacks)
        logic->callbacks = *callbacks;
    return logic;
}

void AppDeviceLogicDestruct(AppDeviceLogic* logic)
{
    if (logic)
        QelMutexDestruct(&logic->localDeviceListLock);
}

void* AppDeviceLogicManagerOf(AppDeviceLogic* logic, uint32_t kind)
{
    switch (kind)
    {
    case kCamera:
        return logic->videoCapturerManager;
    case kMicrophone:
        return logic->audioCapturerManager;
    case kSpeaker:
        return logic->audioPlaybackManager;
    default:
        return nullptr;
    }
}

void GetDevicesFromManager(AppDeviceLogic* logic, ZeltoClientRequestDevices_* request)
{
    const uint32_t kind = static_cast<uint32_t>(request->deviceType);
    std::memset(request, 0, sizeof(*request));
    request->deviceType = static_cast<int32_t>(kind);
    request->currentIndex = DeviceSelectionManagerGetSelectedDeviceIndex(kind);
    if (kind == kCamera)
    {
        const size_t n = std::min<size_t>(ManagerCount(logic, kind), DEVICE_SELECTION_MAX_DEVICES);
        uint32_t packed = 0;
        for (size_t i = 0; i < n; ++i)
        {
            QelVideoCapturer* c =
                logic->videoCapturerManager
                    ? QelVideoCapturerManagerGetCapturerAt(logic->videoCapturerManager, i)
                    : nullptr;
            if (!c || QelVideoCapturerIsSuspended(c))
                continue;
            char name[129];
            std::snprintf(name, sizeof(name), "%.128s",
                          QelStringGetCStr(QelVideoCapturerGetName(c)));
            if (std::strcmp(name, "ZeltoCamera") == 0 ||
                std::strcmp(name, "WebPluginVirtualCamera") == 0)
                continue;
            const bool recommended = DeviceSelectionManagerIsDeviceNameRecommended(kind, name);
            Fill(&request->devices[packed++], QelVideoCapturerGetName(c), QelVideoCapturerGetId(c),
                 recommended ? DEVICE_PROPERTY_RECOMMENDED : 0);
        }
        request->numDevices = packed;
    }
    else if (kind == kMicrophone || kind == kSpeaker)
    {
        const size_t n = std::min<size_t>(ManagerCount(logic, kind), DEVICE_SELECTION_MAX_DEVICES);
        for (size_t i = 0; i < n; ++i)
        {
            const QelString* name = nullptr;
            const QelString* id = nullptr;
            if (kind == kMicrophone)
            {
                if (QelAudioCapturer* c =
                        QelAudioCapturerManagerGetCapturerAt(logic->audioCapturerManager, i))
                {
                    name = QelAudioCapturerGetName(c);
                    id = QelAudioCapturerGetId(c);
                }
            }
            else if (QelAudioPlaybackDevice* d =
                         QelAudioPlaybackManagerGetPlayerAt(logic->audioPlaybackManager, i))
            {
                name = QelAudioPlaybackDeviceGetName(d);
                id = QelAudioPlaybackDeviceGetId(d);
            }
            if (!name || !id)
                continue; // counted, left empty
            const bool recommended =
                DeviceSelectionManagerIsDeviceNameRecommended(kind, QelStringGetCStr(name));
            Fill(&request->devices[i], name, id,
                 DeviceSelectionTypeBitsOfKind(kind) |
                     (recommended ? DEVICE_PROPERTY_RECOMMENDED : 0));
        }
        request->numDevices = static_cast<uint32_t>(n);
    }
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "unknown device type %u!", kind);
}

void LogicRefreshLocalDeviceList(AppDeviceLogic* logic, uint32_t kind)
{
    QelMutexLocker lock(&logic->localDeviceListLock);
    const uint32_t n = static_cast<uint32_t>(
        std::min<size_t>(ManagerCount(logic, kind), DEVICE_SELECTION_MAX_DEVICES));
    if (kind == kCamera)
    {
        logic->numCameras = n;
        for (uint32_t i = 0; i < n; ++i)
            if (QelVideoCapturer* c =
                    QelVideoCapturerManagerGetCapturerAt(logic->videoCapturerManager, i))
            {
                CopyField(logic->cameras[i].name, QelVideoCapturerGetName(c));
                CopyField(logic->cameras[i].id, QelVideoCapturerGetId(c));
                logic->cameras[i].suspended = QelVideoCapturerIsSuspended(c);
            }
    }
    else if (kind == kMicrophone)
    {
        logic->numMicrophones = n;
        for (uint32_t i = 0; i < n; ++i)
            if (QelAudioCapturer* c =
                    QelAudioCapturerManagerGetCapturerAt(logic->audioCapturerManager, i))
            {
                CopyField(logic->microphones[i].name, QelAudioCapturerGetName(c));
                CopyField(logic->microphones[i].id, QelAudioCapturerGetId(c));
                CopyField(logic->microphones[i].physicalName, QelAudioCapturerGetPhysicalName(c));
                bool voice = false;
                logic->microphones[i].voiceProcessing =
                    QelAudioCapturerHasVoiceProcessing(c, &voice) && voice;
            }
    }
    else if (kind == kSpeaker)
    {
        logic->numSpeakers = n;
        for (uint32_t i = 0; i < n; ++i)
            if (QelAudioPlaybackDevice* d =
                    QelAudioPlaybackManagerGetPlayerAt(logic->audioPlaybackManager, i))
            {
                CopyField(logic->speakers[i].name, QelAudioPlaybackDeviceGetName(d));
                CopyField(logic->speakers[i].id, QelAudioPlaybackDeviceGetId(d));
                CopyField(logic->speakers[i].physicalName,
                          QelAudioPlaybackDeviceGetPhysicalName(d));
            }
    }
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "unknown device type %u!", kind);
}

bool LogicAuditDeviceList(AppDeviceLogic* logic, uint32_t kind, ZeltoClientRequestDevices_* request)
{
    request->deviceType = static_cast<int32_t>(kind);
    GetDevicesFromManager(logic, request);
    if (!DeviceSelectionManagerIsSameDeviceList(request))
        return false;
    if (!DeviceSelectionManagerExactSameToSdkDeviceList(request))
    {
        // Same devices, another order: the selection manager follows the
        // manager's order and keeps its choice.
        request->currentIndex = SelectedDeviceInRequest(kind, request);
        if (!DeviceSelectionManagerSetNewDeviceList(logic->allocator, request, true, false, false,
                                                    false, true,
                                                    AppDeviceLogicManagerOf(logic, kind)))
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Failed to update %s list to device selection manager",
                         DeviceSelectionZeltoClientDeviceTypeToCStr(kind));
    }
    return true;
}

bool LogicIsCurrentSelectedDeviceInDeviceList(AppDeviceLogic* logic, uint32_t kind,
                                              ZeltoClientRequestDevices_* request)
{
    if (!request)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid parameter");
        return false;
    }
    if (kind != kCamera && kind != kMicrophone && kind != kSpeaker)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Unknown device type %u", kind);
        return false;
    }
    request->deviceType = static_cast<int32_t>(kind);
    GetDevicesFromManager(logic, request);
    request->currentIndex = static_cast<int32_t>(kNone);
    const int32_t stored = ZeltoClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(
        logic->allocator, kind);
    if (stored < 0 || stored >= static_cast<int32_t>(kNone))
        return false;
    const std::string entry = StoredEntry(kind, static_cast<uint32_t>(stored));
    DeviceDetail detail;
    DeviceDetailConstructDefault(&detail, logic->allocator);
    // An entry of the old format is the bare name.
    std::string name = DeviceSelectionGetDeviceDetailFromText(entry.c_str(), &detail)
                           ? QelStringGetCStr(&detail.name)
                           : entry;
    DeviceDetailDestruct(&detail);
    const uint32_t at = GetDeviceIndexDevicesList(name.c_str(), request);
    if (at >= kNone)
        return false;
    request->currentIndex = static_cast<int32_t>(at);
    return true;
}

uint32_t GetDeviceIndexDevicesList(const char* name, const ZeltoClientRequestDevices_* request)
{
    if (!name || !request)
        return kNone;
    const uint32_t n = std::min<uint32_t>(request->numDevices, DEVICE_SELECTION_MAX_DEVICES);
    for (uint32_t i = 0; i < n; ++i)
        if (DeviceSelectionManagerIsSameDeviceName(static_cast<uint32_t>(request->deviceType),
                                                   EntryName(&request->devices[i]).c_str(), name))
            return i;
    return kNone;
}

void UpdateDeviceSelectionManager(AppDeviceLogic* logic)
{
    static const char* const kFailed[4] = {
        "", "Failed to update speaker device list to device selection manager",
        "Failed to update microphone device list to device selection manager",
        "Failed to update camera device list to device selection manager"};
    bool pairChanged = false;
    for (uint32_t kind : {kCamera, kMicrophone, kSpeaker})
    {
        Request request(kind);
        void* manager = AppDeviceLogicManagerOf(logic, kind);
        DeviceSelectionManagerUpdateSDKDeviceManagerPtr(logic->allocator, kind, manager);
        const std::string before = kind == kCamera ? "" : SelectedName(kind, true);
        if (!LogicAuditDeviceList(logic, kind, request.get()))
        {
            const bool retain =
                LogicIsCurrentSelectedDeviceInDeviceList(logic, kind, request.get());
            if (!DeviceSelectionManagerSetNewDeviceList(logic->allocator, request.get(), false,
                                                        false, retain, false, false, manager))
                APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "%s", kFailed[kind]);
        }
        if (kind != kCamera && !SameName(kind, before, SelectedName(kind, false)))
            pairChanged = true;
    }
    if (DeviceSelectionManagerGetConfiguration() &&
        AppConfigurationGetDeviceSelectionMethod(DeviceSelectionManagerGetConfiguration()) ==
            DEVICE_SELECTION_METHOD_OS_DEFAULT)
    {
        const std::string mic = SelectedName(kMicrophone, false);
        const std::string spk = SelectedName(kSpeaker, false);
        if (!DeviceSelectionManagerSelectCurrentOSDefaultAudioDevices(true))
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Failed find OS default audio devices during initialization");
        if (!SameName(kMicrophone, mic, SelectedName(kMicrophone, false)) ||
            !SameName(kSpeaker, spk, SelectedName(kSpeaker, false)))
            pairChanged = true;
    }
    if (pairChanged && logic->callbacks.updateEchoCancellationSetting)
        logic->callbacks.updateEchoCancellationSetting(logic->callbacks.context, false);
    for (uint32_t kind : {kCamera, kMicrophone, kSpeaker})
        LogicRefreshLocalDeviceList(logic, kind);
}

bool IsCurrentDeviceListInOldFormat(AppDeviceLogic* logic, uint32_t kind, bool* oldFormat)
{
    *oldFormat = false;
    uint32_t count = 0;
    const std::string first = StoredFirstEntry(kind, &count);
    if (count == 0)
        return false;
    DeviceDetail detail;
    DeviceDetailConstructDefault(&detail, logic->allocator);
    const bool read = DeviceSelectionGetDeviceDetailFromText(first.c_str(), &detail);
    DeviceDetailDestruct(&detail);
    const char* kindText = DeviceSelectionZeltoClientDeviceTypeToCStr(kind);
    if (read)
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Stored device details for %s is in new format.",
                     kindText);
    else
    {
        *oldFormat = true;
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Stored device details for %s is in old format.",
                     kindText);
    }
    return true;
}

bool CorrectCurrentDeviceListFormat(AppDeviceLogic* logic, uint32_t kind)
{
    Request request(kind);
    const bool audited = LogicAuditDeviceList(logic, kind, request.get());
    const bool retain = LogicIsCurrentSelectedDeviceInDeviceList(logic, kind, request.get());
    return DeviceSelectionManagerSetNewDeviceList(logic->allocator, request.get(), !audited, false,
                                                  retain, false, false,
                                                  AppDeviceLogicManagerOf(logic, kind));
}

void AppLogicValidateDeviceList(AppDeviceLogic* logic)
{
    static const char* const kFailed[4] = {
        "", "Failed to correct speaker device list from old format.",
        "Failed to correct microphone device list from old format.",
        "Failed to correct camera device list from old format."};
    bool managerReady = false;
    bool speakerConverted = false;
    bool microphoneConverted = false;
    for (uint32_t kind : {kCamera, kMicrophone, kSpeaker})
    {
        bool oldFormat = false;
        if (!IsCurrentDeviceListInOldFormat(logic, kind, &oldFormat) || !oldFormat)
            continue;
        if (!managerReady)
            managerReady = DeviceSelectionManagerInitialize(logic->allocator, false);
        const bool ok = CorrectCurrentDeviceListFormat(logic, kind);
        if (!ok)
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "%s", kFailed[kind]);
        speakerConverted = speakerConverted || (ok && kind == kSpeaker);
        microphoneConverted = microphoneConverted || (ok && kind == kMicrophone);
    }
    if ((speakerConverted || microphoneConverted) && logic->callbacks.updateEchoCancellationSetting)
        logic->callbacks.updateEchoCancellationSetting(logic->callbacks.context, false);
}

void UpdateAudioDevicesAndDebugDialogSetting(AppDeviceLogic* logic, uint32_t kind)
{
    const AppDeviceLogicCallbacks& cb = logic->callbacks;
    if (!cb.audioDebugDialogExists || !cb.audioDebugDialogExists(cb.context))
        return;
    if (kind == kSpeaker)
    {
        if (cb.selectSpeaker && cb.selectSpeaker(cb.context) && cb.selectMic)
            cb.selectMic(cb.context);
        if (cb.audioDebugDialogSetPlayback)
            cb.audioDebugDialogSetPlayback(cb.context, LogicSelectDevice(logic, kSpeaker));
    }
    else if (kind == kMicrophone)
    {
        if (cb.selectMic && cb.selectMic(cb.context) && cb.selectSpeaker)
            cb.selectSpeaker(cb.context);
        if (cb.audioDebugDialogSetCapturer)
            cb.audioDebugDialogSetCapturer(cb.context, LogicSelectDevice(logic, kMicrophone));
    }
}

uint32_t LogicSelectDevice(AppDeviceLogic* logic, uint32_t kind)
{
    const char* kindText = DeviceSelectionZeltoClientDeviceTypeToCStr(kind);
    Request request(kind);
    void* manager = AppDeviceLogicManagerOf(logic, kind);
    if (!LogicAuditDeviceList(logic, kind, request.get()) &&
        !DeviceSelectionManagerSetNewDeviceList(logic->allocator, request.get(), false, false,
                                                false, false, false, manager))
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to update %s list to device selection manager",
                     kindText);
    DeviceDetail chosen;
    DeviceDetailConstructDefault(&chosen, logic->allocator);
    uint32_t chosenIndex = kNone;
    if (!DeviceSelectionManagerGetSelectedDeviceDetails(kind, &chosen, &chosenIndex))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to get selected device for %s.", kindText);
        DeviceDetailDestruct(&chosen);
        return kNone;
    }
    const std::string chosenName = QelStringGetCStr(&chosen.name);
    const std::string chosenId = QelStringGetCStr(&chosen.id);
    DeviceDetailDestruct(&chosen);
    const size_t count = ManagerCount(logic, kind);
    const size_t n = std::min<size_t>(count, DEVICE_SELECTION_MAX_DEVICES);
    uint32_t found = kNone;
    for (size_t i = 0; i < n; ++i)
    {
        std::string name, id;
        bool suspended = false;
        if (!ManagerDevice(logic, kind, i, &name, &id, &suspended) ||
            !DeviceSelectionManagerIsSameDevice(kind, name.c_str(), id.c_str(), chosenName.c_str(),
                                                chosenId.c_str()))
            continue;
        if (kind == kCamera && suspended)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Found selected camera %s camera is in disabled state",
                         chosenName.c_str());
            return kNone;
        }
        found = static_cast<uint32_t>(i);
        break;
    }
    std::string atChosen, atChosenId;
    bool suspended = false;
    if (chosenIndex < count && found != chosenIndex &&
        ManagerDevice(logic, kind, chosenIndex, &atChosen, &atChosenId, &suspended) &&
        DeviceSelectionManagerIsSameDeviceName(kind, atChosen.c_str(), chosenName.c_str()))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Device %s at index %d and %d are same (%s). So seelcting device at index %d",
                     chosenName.c_str(), static_cast<int>(found), static_cast<int>(chosenIndex),
                     kindText, static_cast<int>(chosenIndex));
        found = chosenIndex;
    }
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device %s at index %d (%s) is selected",
                     chosenName.c_str(), static_cast<int>(found), kindText);
    if (chosenIndex >= count && chosenName.empty())
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "Selected device for %s at index %u is not currect device selection", kindText,
                     chosenIndex);
    return found;
}
