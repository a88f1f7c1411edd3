#pragma once
// Media control: device tests, audio settings, camera control, mute and
// privacy, server media commands, statistics and the shared video memory.
#include <cstdint>

#include "SDK/Qel/DeviceManager/QelVideoCapturer.h"

struct AppLogic;
struct AppGuiImageParams;
struct QelThread;
struct ZeltoClientRequestDevices_;

void StopCameraTest(AppLogic* logic);
void StopSpeakerTest(AppLogic* logic);
void StopMicrophoneTest(AppLogic* logic);
void* StatisticsThreadEntry(QelThread* thread, void* logic);

// ---------------------------------------------------------------- audio
// The device lists' calls back into the logic when a list changes: the echo
// canceller's setting (user: the user changed it) and the reselection of the
// speaker and the microphone (true when a device was selected).
void LogicUpdateEchoCancellationSetting(AppLogic* logic, bool user);
bool SelectSpeaker(AppLogic* logic);
bool SelectMic(AppLogic* logic);
// The operating system's echo cancellation and gain control of the current
// microphone: 0 none, 1 present but fixed, 2 present and switchable.
uint32_t LogicHasOsAec(AppLogic* logic);
uint32_t LogicHasOsAgc(AppLogic* logic);
bool HaveMicrophone(AppLogic* logic);
void ApplyEchoCancellation(AppLogic* logic, bool enable);
void ApplyAgcSettingToDevice(AppLogic* logic, bool enable);
void ApplyEchoCancellationAndAutoAdjustGain(AppLogic* logic);
bool AuditEchoCancellationState(AppLogic* logic);
void OnGuiSetAudioSetting(AppLogic* logic, bool echo, bool agc);
// 'Speaker Volume V01' as the renderer's playback percent (200 scale, 150
// for "Chat 50" devices).
uint32_t AppSpeakerVolumePercent(uint32_t configured, bool chat50);
void ApplySpeakerVolumeToDevice(AppLogic* logic);
void ApplyMicrophoneVolumeGain(AppLogic* logic);
void ApplyMicrophoneVolumeToDevice(AppLogic* logic, bool remember);
void LogicRestoreMicMasterVolume(AppLogic* logic);
void MuteSpeaker(AppLogic* logic);
void UnmuteSpeaker(AppLogic* logic);
void StartAudioCapt(AppLogic* logic);
bool ZeltoClientIsVoiceProcessingSupported(AppLogic* logic, const char* microphone);
// kind 1 speaker, 2 microphone; `physical` holds 128 bytes.
bool ZeltoClientGetPhysicalDeviceName(AppLogic* logic, uint32_t kind, const char* name,
                                      char* physical);

// ---------------------------------------------------------------- camera
enum
{
    APP_CAMERA_START = 1,
    APP_CAMERA_STOP = 2,
};
// Results of LogicStartStopCamera.
enum
{
    APP_CAMERA_START_FAILED = 0,
    APP_CAMERA_START_PENDING = 1,
    APP_CAMERA_STOP_PENDING = 2,
    APP_CAMERA_INVALID = 3,
    APP_CAMERA_DONE = 4,
};
uint32_t LogicStartStopCamera(AppLogic* logic, int32_t activity);
// criterion 0: a new selection; 1: reconfiguration. The camera's index in
// the camera manager, 30 for none.
uint32_t SelectAndConfigureCameraWithOptimumCapabilities(AppLogic* logic, int32_t criterion);
uint32_t SelectCamera(AppLogic* logic);
int32_t SetVideoCaptureDevice(AppLogic* logic, int32_t index);
bool StartVideoCapt(AppLogic* logic);
void* OnCameraStartThreadEntry(QelThread* thread, void* logic);
void* OnCameraStopThreadEntry(QelThread* thread, void* logic);
const char* VideoModeName(uint32_t preference);
uint32_t AppVideoModeGetMediaFormatRank(const QelVideoCapturerCapability* capability);
bool AppVideoModeLess(const QelVideoCapturerCapability* a, const QelVideoCapturerCapability* b);
bool AppVideoModeEqual(const QelVideoCapturerCapability* a, const QelVideoCapturerCapability* b);
// Steps of the camera configuration that need no devices: the usable modes
// of a camera, ordered and without duplicates, filtered by the preference
// (desktop or room-system rules) or by the configured size limits (both
// non-zero), appended to `out`.
bool AppCameraCandidateModes(const char* name, const QelVector_QelVideoCapturerCapability* modes,
                             uint32_t preference, bool roomSystem, uint32_t maxWidth,
                             uint32_t maxHeight, QelVector_QelVideoCapturerCapability* out);
bool IsDeviceInDisabledState(AppLogic* logic, const char* camera);
uint32_t GetCurrentSelectedDeviceInSDKDeviceList(AppLogic* logic,
                                                 const ZeltoClientRequestDevices_* request);

// ---------------------------------------------------------------- mute and privacy
void SetMicrophoneMute(AppLogic* logic, bool mute);
void SetVideoPrivacy(AppLogic* logic, bool privacy);
void SetMicrophoneMuteByServer(AppLogic* logic, bool mute);
void SetVideoMuteByServer(AppLogic* logic, bool mute);
// record: a ZeltoClientOutEventMediaControl_ (action, media).
void ProcessMediaCommand(AppLogic* logic, const void* record);
void MicrophoneMute(AppLogic* logic);
void MicrophoneUnmute(AppLogic* logic);
void PrivacyOn(AppLogic* logic);
void PrivacyOff(AppLogic* logic);
// Builds the background image from the parameters (freeing their pixels when
// told) and hands it to the renderer.
void SetBackground(AppLogic* logic, AppGuiImageParams* params, bool freePixels);
// "AppLogicSetBackgroundThread": applies the logic's background parameters.
void* SetBackgroundThreadEntry(QelThread* thread, void* logic);
// Hands the stored background image to a freshly built renderer.
void ApplyBackgroundImage(AppLogic* logic);
// rate 0xFFFFFFFF: the stored rate.
void SetMaxSendBandwidth(AppLogic* logic, uint32_t rate, bool flag);
// The room system's video send cap for a total send bandwidth (bit/s).
uint32_t AppVideoSendCapForBandwidth(uint32_t rate);

// ---------------------------------------------------------------- shared video memory
bool AppLogicControlVideoSharedMemory(AppLogic* logic, bool on);
void ZeltoSharedMemRemoveInstance(AppLogic* logic);
void LogicAdjustLayoutRectForVirtualCamera(AppLogic* logic);
// Zeroes the published frame (the end of a camera test).
void AppLogicBlankSharedVideoFrame(AppLogic* logic);
// The renderer's read-back: BGRA rows from the bottom up.
void LogicOnGlReadExtractedFrame(const void* buffer, uint32_t bytes, uint32_t width,
                                 uint32_t height, void* logic);
// Where the frame file lives: "zeltoshared" in $TMPDIR, else /tmp.
void AppSharedVideoMemoryPath(char* path, uint32_t size);

// ---------------------------------------------------------------- media object helpers
// The renderer's tile count, its callbacks and the audio debug dialog.
uint32_t GetNumberOfTiles(AppLogic* logic);
void RegisterRendererCallbacks(AppLogic* logic);
bool ConstructAudioDebugDialog(AppLogic* logic);
void DestructAudioDebugDialog(AppLogic* logic);
// What the dialog shows: the device at that index of the playback or
// capturer manager (30: none).
bool AppLogicAudioDebugDialogExists(AppLogic* logic);
void AppLogicAudioDebugDialogSetPlayback(AppLogic* logic, uint32_t index);
void AppLogicAudioDebugDialogSetCapturer(AppLogic* logic, uint32_t index);
