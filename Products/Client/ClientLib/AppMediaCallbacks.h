#pragma once
// Device-manager, screen-manager and participant callbacks of the logic, the
// renderer's and capturer's callbacks and the small renderer operations the
// in-event and request dispatch call.
//
// The renderer and capturer callbacks run on the framework's renderer,
// scene, receive and encoder threads: they reach the logic only through the
// out-event callback, the event queue and single-word fields, and take no
// renderer or capturer lock of their own.
#include <cstdint>

#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppCpuUsage.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/DeviceManager/QelDeviceManager.h"
#include "SDK/Qel/Ui/QelScreenManager.h"

struct AppLogic;
struct QelAudioPlaybackDevice;
struct QelVideoCapturer;
struct ZeltoClientRequestGetWindowsAndDesktops_;

// ------------------------------------------------------------ devices and screens
void OnVideoCapturerManagerEvent(QelDeviceManagerHandle* handle, int32_t event, void* device,
                                 void* logic);
void OnAudioCapturerManagerEvent(QelDeviceManagerHandle* handle, int32_t event, void* device,
                                 void* logic);
void OnAudioPlaybackManagerEvent(QelDeviceManagerHandle* handle, int32_t event, void* device,
                                 void* logic);
void OnVideoCapturerManagerCameraSuspended(QelVideoCapturer* camera, void* logic);
void OnVideoCapturerManagerCameraUnsuspended(QelVideoCapturer* camera, void* logic);
// interrupted: paused, else resumed.
void OnAudioPlaybackDeviceInterruptEvent(QelAudioPlaybackDevice* device, bool interrupted,
                                         void* logic);
// type: 1 speaker, 2 microphone.
void ZeltoClientReportOSDefaultDeviceChange(AppLogic* logic, int32_t type, const char* name);
void LogicOnScreenAddedEvent(QelScreenManager* manager, QelScreen* screen, void* logic);
void LogicOnScreenRemovedEvent(QelScreenManager* manager, QelScreen* screen, void* logic);
void LogicOnScreenChangedEvent(QelScreenManager* manager, QelScreen* screen, uint32_t flags,
                               void* logic);
void UpdateLocalScreenList(AppLogic* logic);
bool OnGuiGetLocalScreens(AppLogic* logic, ZeltoClientRequestGetWindowsAndDesktops_* request);
bool RefreshStoredValidIpAddress(AppLogic* logic);

// The device event record posted as callback events 1 to 3.
struct AppDeviceEventRecord
{
    QelDeviceManagerHandle* manager;
    int32_t event; // 0 added, 1 removed
    void* device;
    char name[128];
    uint8_t inUse; // the removed device was in use outside IDLE
};
static_assert(sizeof(AppDeviceEventRecord) == 160, "device event record");
struct AppOsDefaultDeviceRecord
{
    int32_t type; // 1 speaker, 2 microphone
    char name[128];
};
static_assert(sizeof(AppOsDefaultDeviceRecord) == 132, "OS default device record");
struct AppCameraStateRecord
{
    int32_t state; // 0 suspended, 1 unsuspended
    QelVideoCapturer* camera;
    char name[128];
    uint8_t inUse;
};
static_assert(sizeof(AppCameraStateRecord) == 152, "camera state record");

// ------------------------------------------------------------ workers and settings
// The body of "AppLogicStartFwThread": starts the framework, then reports
// its end to the event thread.
void StartFwThread(AppLogic* logic);
// The join thread's progress report: false without a report when the join
// is to stop.
bool UpdateProgress(AppLogic* logic);
void OnGuiSetFeccEndpoint(AppLogic* logic, int32_t value);
void OnGuiSetFeccController(AppLogic* logic, int32_t value);
bool IsInSharableWindowsWhiteList(AppLogic* logic, const char* text);
bool IsInApprovedDomainsList(AppLogic* logic, const char* domain);

// ------------------------------------------------------------ renderer and capturer
void CaptureInfo(QelAppCapturer* capturer, QelAppCapturerInfo kind, const void* record,
                 void* logic);
void EncoderCallback(QelAppCapturer* capturer, QelEncoder* encoder, bool isApplication,
                     void* logic);
void RenderInfo(QelAppRenderer* renderer, uint32_t kind,
                const QelAppRendererParticipantLimitParams* limit, void* logic);
void ParticipantAdded(QelAppRenderer* renderer, QelRemoteParticipant* participant, void* logic);
void ParticipantRemoved(QelAppRenderer* renderer, QelRemoteParticipant* participant, void* logic);
void ParticipantChanged(QelAppRenderer* renderer, QelRemoteParticipant* participant, void* logic);
void SnapResize(void* logic);
void WindowEvent(int32_t event, const void* record, const QelAppRendererEventParams* params,
                 void* logic);
void ParticipantRemoteSourceAddEvent(QelAppRenderer* renderer, uint32_t sourceType,
                                     QelRemoteSource* source, void* logic);
void ParticipantRemoteSourceRemovedEvent(QelAppRenderer* renderer, uint32_t sourceType,
                                         QelRemoteSource* source, void* logic);
int32_t OnCpuUsageChangeEvent(QelAppRenderer* renderer, const QelAppCpuUsageImpactInfo* info,
                              void* logic);
// A received frame of a remote source, handed on to the page as 2810 when it
// is PCM audio.
void ReceivedAcquiredAudioFrame(QelAppRenderer* renderer, QelRemoteSource* source,
                                QelMediaFrame* frame, void* logic);
uint32_t ShareAddEvent(QelAppRenderer* renderer, QelRemoteSource* source, void* logic);
void ShareRemEvent(QelAppRenderer* renderer, QelRemoteSource* source, void* logic);
uint32_t ShareAddEventNoAction(QelAppRenderer* renderer, QelRemoteSource* source, void* logic);
void ShareRemEventNoAction(QelAppRenderer* renderer, QelRemoteSource* source, void* logic);

// The renderer's callbacks of the logic, registered when the media object is
// built.
void RegisterRendererCallbacks(AppLogic* logic);

// The pieces of the callbacks above that work on texts and numbers, for the
// callbacks and the event thread alike.
//
// A share of the participant with this URI added or removed: true when
// reported (the URI fits 256 characters; with noAction, it is not this
// endpoint's own).
bool AppLogicReportShare(AppLogic* logic, const char* uri, bool added, bool noAction);
// The participant limit of the renderer (reason 1 CPU, 2 bandwidth) against
// the remote participants shown.
void AppLogicHandleParticipantLimit(AppLogic* logic, uint32_t limit, uint32_t reason,
                                    uint32_t remoteParticipants);
// The 2810 record of one PCM frame: false (with one log line) when the data
// size is not channels x samples x bits / 8.
bool AppLogicReportAudioFrame(AppLogic* logic, const char* uri, uint32_t sourceId,
                              uint32_t participantNumber, int32_t energy, uint32_t bitsPerSample,
                              uint32_t sampleRate, uint32_t channels, uint32_t samples,
                              const void* data, uint32_t dataSize);
// The renderer's wish to snap the window to a size.
void AppLogicSnapResizeTo(AppLogic* logic, uint32_t width, uint32_t height);

// ------------------------------------------------------------ tiles, shares, label
// The user's tile limit, capped at 16 with the sixteen-tile feature, else 9.
uint32_t GetNumberOfTiles(AppLogic* logic);
void LogicSetParticipantsLimit(AppLogic* logic, uint32_t limit);
void OnGuiSetParticipantsLimit(AppLogic* logic, const void* record);
void EnableShareEvents(AppLogic* logic, bool enable);
// record: {uint32 width, uint32 height, four-character format, 4 bytes,
// pixels}, size the whole record's size. False when refused.
bool OnGuiSendShareFrame(AppLogic* logic, const void* record, uint32_t size);
void AppLogicSetOverlayLabelInfo(AppLogic* logic, const char* text);
// The bytes a frame of the format needs (0: a format or size not taken).
uint64_t AppLogicShareFrameBytes(uint32_t format, uint32_t width, uint32_t height);

// ------------------------------------------------------------ lecture-mode views
void SetLectureModeViews(AppLogic* logic, uint32_t maxParticipants, uint32_t preferred,
                         unsigned char unshare);
void Unshare(AppLogic* logic);
// Returns the maximum given to the renderer.
uint32_t AppSetMaxParticipants(AppLogic* logic, uint32_t count);
