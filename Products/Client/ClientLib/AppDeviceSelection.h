#pragma once
// The device selection manager: the current list of speakers, microphones
// and cameras with the device chosen in each, the rules that choose a device
// when a list changes or the user picks one, the echo-cancellation and AGC
// bits of the chosen microphone, and the stored lists and choices in the
// configuration. The lists are process-wide, like the device managers they
// mirror; the learned device-set databases behind them are in
// AppDeviceDatabase.h.
//
// Lock order, everywhere: microphone list, speaker list, camera list, the
// database locks, the configuration's lock. Every operation that needs more
// than one list takes the locks in that order, whichever kind it was asked
// about.
#include <cstdint>

#include "AppDeviceDetail.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelString.h"
#include "ZeltoClientRecords.h"

struct AppConfiguration;

// 'Device Selection Method V02'.
enum DeviceSelectionMethod : uint32_t
{
    DEVICE_SELECTION_METHOD_AUTOMATIC = 0,
    DEVICE_SELECTION_METHOD_KIOSK = 1,
    DEVICE_SELECTION_METHOD_OS_DEFAULT = 2,
    DEVICE_SELECTION_METHOD_OS_DEFAULT_2 = 3,
};

// One current list.
struct CurrentDeviceList
{
    QelMutex lock; // recursive
    QelAllocator* allocator;
    uint32_t kind;     // ZeltoClientDeviceType_
    uint32_t selected; // 30: none
    QelVector_DeviceDetail devices;
    void* owner; // the kind's device manager (QelAudioCapturerManager, ...)
    bool created;
};
typedef CurrentDeviceList CurrentDeviceList_;

struct DeviceSelectionManagerPreference
{
    bool preferenceSet;
    uint32_t firstPreference; // 1: prefer a recommended audio device
    uint32_t laterPreference;
    bool firstAudioSelectionDone;
};

// Reasons of a microphone choice (the bits each sets are in the source).
enum ZeltoClientDeviceSelectionCause
{
    DEVICE_SELECTION_CAUSE_KIOSK = 0,
    DEVICE_SELECTION_CAUSE_REQUESTED = 1,
    DEVICE_SELECTION_CAUSE_USER_OS_DEFAULT_MODE = 2,
    DEVICE_SELECTION_CAUSE_INIT_USER_SPECIFIED = 3,
    DEVICE_SELECTION_CAUSE_INIT_OS_DEFAULT = 4,
    DEVICE_SELECTION_CAUSE_INIT_FIRST = 5,
    DEVICE_SELECTION_CAUSE_AUTO_OS_DEFAULT = 6,
    DEVICE_SELECTION_CAUSE_AUTO_USER_SPECIFIED = 7,
    DEVICE_SELECTION_CAUSE_AUTO_FIRST = 8,
    DEVICE_SELECTION_CAUSE_LIST_CHANGED = 9,
    DEVICE_SELECTION_CAUSE_USER_AUTOMATIC = 10,
    DEVICE_SELECTION_CAUSE_SPEAKER_USER_SPECIFIED = 11,
    DEVICE_SELECTION_CAUSE_SPEAKER_OS_DEFAULT = 12,
    DEVICE_SELECTION_CAUSE_SPEAKER_FIRST = 13,
};

// Dumps lists and databases to the log when non-zero.
extern int DeviceSelectionDebug;

// The configuration record the manager reads and writes (set by the
// application logic before it initialises the manager; NULL: none).
void DeviceSelectionManagerSetConfiguration(AppConfiguration* configuration);
AppConfiguration* DeviceSelectionManagerGetConfiguration();

// ------------------------------------------------------------ lifecycle and lists

// read false: only marks the manager ready. read true: preference defaults,
// both databases, then the camera, microphone and speaker lists from the
// configuration.
bool DeviceSelectionManagerInitialize(QelAllocator* allocator, bool read);
bool DeviceSelectionManagerUninitialize(QelAllocator* allocator);
bool DeviceSelectionManagerUpdateSDKDeviceManagerPtr(QelAllocator* allocator, uint32_t kind,
                                                     void* manager);
// False only when not ready or on bad arguments.
bool DeviceSelectionManagerSetNewDeviceList(QelAllocator* allocator,
                                            const ZeltoClientRequestDevices_* request,
                                            bool useRequestIndex, bool initialising,
                                            bool retainPrevious, bool keepInOsMode, bool force,
                                            void* owner);
bool DeviceSelectionManagerIsSameDeviceList(const ZeltoClientRequestDevices_* request);
bool DeviceSelectionManagerExactSameToSdkDeviceList(const ZeltoClientRequestDevices_* request);
bool DeviceSelectionManagerIsSameDeviceListInConfiguration(
    QelAllocator* allocator, const ZeltoClientRequestDevices_* request);

// ------------------------------------------------------------ queries

// 0 without a list; 31 for an unknown kind.
uint32_t DeviceSelectionManagerGetNumDevices(uint32_t kind);
// 30 none; -2 without a list; -1 for an unknown kind.
int32_t DeviceSelectionManagerGetSelectedDeviceIndex(uint32_t kind);
bool DeviceSelectionManagerGetSelectedDeviceDetails(uint32_t kind, DeviceDetail* detail,
                                                    uint32_t* index);
bool DeviceSelectionManagerGetSelectedDeviceName(uint32_t kind, QelString* name);
bool DeviceSelectionManagerGetSelectedDeviceId(uint32_t kind, QelString* id);
// The name is copied (the list may change once the call returns).
bool DeviceSelectionManagerGetDeviceNameAtIndex(uint32_t kind, uint32_t index, QelString* name);
uint32_t DeviceSelectionManagerGetDeviceIndexByName(uint32_t kind, const char* name);
bool DeviceSelectionManagerGetAllDeviceDetails(uint32_t kind, ZeltoClientRequestDevices_* request);
bool DeviceSelectionManagerGetKioskDeviceDetail(uint32_t kind, DeviceDetail* detail);
// Position of the stored selection in the stored list; -1 when none.
int32_t
ZeltoClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(QelAllocator* allocator,
                                                                         uint32_t kind);
void ZeltoClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(
    QelAllocator* allocator, uint32_t kind, QelString* name);

// ------------------------------------------------------------ names over the current lists

// More than one current device of the kind has a name containing `base`.
bool DeviceSelectionHasMultipleDevicesOfThisName(uint32_t kind, const char* base);
// The recommended test with "Same as system" resolved to its physical device.
bool DeviceSelectionManagerIsDeviceNameRecommended(uint32_t kind, const char* name);
bool DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(uint32_t kind, uint32_t index,
                                                           DeviceDetail* detail);
bool DeviceSelectionManagerIsEchoCancellationNotRecommended(uint32_t microphone, uint32_t speaker);

// ------------------------------------------------------------ the user's choice

bool DeviceSelectionManagerSetSelectedDevice(uint32_t kind, uint32_t index, bool inConference);
bool DeviceSelectionManagerSetAudioSetting(bool echo, bool agc, bool learn);
bool DeviceSelectionManagerEchoCancellationEnabled();
bool DeviceSelectionManagerAgcEnabled();
// Learns the current cameras and audio set when a conference is joined.
bool DeviceSelectionManagerInConference();
bool DeviceSelectionManagerSelectCurrentOSDefaultAudioDevices(bool quiet);
uint32_t DeviceSelectionManagerSelectCurrentOSDefaultAudioDevice(uint32_t kind);
uint32_t DeviceSelectionManagerSelectGivenOSDefaultAudioDevice(uint32_t kind, const char* name);
bool ZeltoClientPrivateSetDeviceSelectionPreference(
    const ZeltoClientPrivateDeviceSelectionPreference_* preference);
// The preference record as it stands (for tests and the debug dialog).
DeviceSelectionManagerPreference DeviceSelectionManagerGetPreference();

// ------------------------------------------------------------ operating-system queries

// The system default microphone or speaker of the device manager.
bool ZeltoClientGetOSDefaultDevice(uint32_t kind, void* manager, QelString* name, QelString* id,
                                   bool quiet);
// The physical device the manager's "Same as system" entry stands for.
bool ZeltoClientGetPhysicalDeviceOfVirtualDevice(uint32_t kind, void* manager, QelString* name,
                                                 QelString* id);
// The names of the default input and output, through the current lists'
// device managers; true when both were found.
bool ZeltoClientGetDefaultSystemAudioDevices(QelString* microphone, QelString* speaker);
