#pragma once
// The application logic's side of the device lists: the device managers'
// lists copied into devices requests and into the local tables that the
// configuration request and the audio and camera code read, the hand-over
// of changed lists to the device selection manager, the conversion of
// device lists stored in an old format, and the index in a device manager
// of the chosen device.
//
// The state lives in AppDeviceLogic, a plain record the application logic
// embeds; what these routines need of the rest of the logic (echo
// cancellation, speaker and microphone reselection, the audio debug dialog)
// comes through AppDeviceLogicCallbacks.
#include <cstdint>

#include "AppDeviceSelection.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturerManager.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackManager.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturerManager.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "ZeltoClientRecords.h"

struct AppDeviceLocalCamera
{
    char name[128];
    char id[128];
    bool suspended;
};

struct AppDeviceLocalMicrophone
{
    char name[128];
    char id[128];
    char physicalName[128];
    bool voiceProcessing;
};

struct AppDeviceLocalSpeaker
{
    char name[128];
    char id[128];
    char physicalName[128];
};

// Every slot may be NULL (nothing is done).
struct AppDeviceLogicCallbacks
{
    void* context;
    // LogicUpdateEchoCancellationSetting(logic, user flag).
    void (*updateEchoCancellationSetting)(void* context, bool user);
    // SelectSpeaker and SelectMic: true when a device was selected.
    bool (*selectSpeaker)(void* context);
    bool (*selectMic)(void* context);
    // Whether the audio debug dialog exists, and what it shows: the index
    // in the playback or capturer manager, 30 for none.
    bool (*audioDebugDialogExists)(void* context);
    void (*audioDebugDialogSetPlayback)(void* context, uint32_t index);
    void (*audioDebugDialogSetCapturer)(void* context, uint32_t index);
};

struct AppDeviceLogic
{
    QelAllocator* allocator;
    // The device managers of the logic (NULL while not constructed).
    QelVideoCapturerManager* videoCapturerManager;
    QelAudioCapturerManager* audioCapturerManager;
    QelAudioPlaybackManager* audioPlaybackManager;
    AppDeviceLogicCallbacks callbacks;
    // The local tables, under the local-device-list lock (recursive).
    QelMutex localDeviceListLock;
    AppDeviceLocalCamera cameras[DEVICE_SELECTION_MAX_DEVICES];
    uint32_t numCameras;
    AppDeviceLocalMicrophone microphones[DEVICE_SELECTION_MAX_DEVICES];
    uint32_t numMicrophones;
    AppDeviceLocalSpeaker speakers[DEVICE_SELECTION_MAX_DEVICES];
    uint32_t numSpeakers;
};

AppDeviceLogic* AppDeviceLogicConstruct(AppDeviceLogic* logic,
                                        const AppDeviceLogicCallbacks* callbacks,
                                        QelAllocator* allocator);
void AppDeviceLogicDestruct(AppDeviceLogic* logic);

// The device manager of a kind, NULL for other kinds.
void* AppDeviceLogicManagerOf(AppDeviceLogic* logic, uint32_t kind);

// Clears the request (all but the kind), sets its current index from the
// selection manager and fills the devices of the kind from its manager.
void GetDevicesFromManager(AppDeviceLogic* logic, ZeltoClientRequestDevices_* request);
void LogicRefreshLocalDeviceList(AppDeviceLogic* logic, uint32_t kind);
// True when the manager's list equals the selection manager's (handing the
// manager's order over when only the order differs).
bool LogicAuditDeviceList(AppDeviceLogic* logic, uint32_t kind,
                          ZeltoClientRequestDevices_* request);
bool LogicIsCurrentSelectedDeviceInDeviceList(AppDeviceLogic* logic, uint32_t kind,
                                              ZeltoClientRequestDevices_* request);
// At construction of the logic: hands all three lists over.
void UpdateDeviceSelectionManager(AppDeviceLogic* logic);
// At library start: converts device lists stored in the old format.
void AppLogicValidateDeviceList(AppDeviceLogic* logic);
bool IsCurrentDeviceListInOldFormat(AppDeviceLogic* logic, uint32_t kind, bool* oldFormat);
bool CorrectCurrentDeviceListFormat(AppDeviceLogic* logic, uint32_t kind);
uint32_t GetDeviceIndexDevicesList(const char* name, const ZeltoClientRequestDevices_* request);
void UpdateAudioDevicesAndDebugDialogSetting(AppDeviceLogic* logic, uint32_t kind);
// Index in the kind's device manager of the chosen device; 30 for none.
uint32_t LogicSelectDevice(AppDeviceLogic* logic, uint32_t kind);
