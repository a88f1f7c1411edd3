// The device managers', cameras', playback devices' and screen manager's
// callbacks of the logic, the cached screen list, and two worker bodies and
// settings other parts use.
//
// The callbacks run on the managers' and devices' own threads: they drop a
// device that is gone from the capturer or renderer at once (so that no
// media call touches it again) and leave everything else to the event
// thread.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "AppConfiguration.h"
#include "AppDomainMatch.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturer.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"

namespace
{
constexpr int32_t kOutEventScreenShareGone = 2851;
constexpr int32_t kMessageEventLost = 86;
// Atomic because the manager callback that stores it and the playback device's callback that loads
// it can run on different threads.
std::atomic<AppLogic*> g_playbackLogic{nullptr};

AppLogic* LogicOf(void* logic)
{
    return static_cast<AppLogic*>(logic);
}

// Maps a missing string to "", so the result can go straight into a %s or a string copy.
const char* Text(const QelString* s)
{
    return s ? QelStringGetCStr(s) : "";
}

// Hands a callback's record to the event queue. If the queue refuses it, the loss is logged, and
// while the logic is running a user message is sent too; during shutdown a refusal is expected to
// matter only to the log.
void Post(AppLogic* logic, uint32_t code, const void* record, uint32_t size, const char* poster)
{
    if (!OnEvent(EVENT_SOURCE_CALLBACK, code, record, size, logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, poster, "OnEvent() returned error!");
        if (logic->running.load())
            AppLogicSendUserMessage(logic, kMessageEventLost, nullptr);
    }
}

// The two registrations are independent: if the first fails, that is logged and the second is
// still tried.
void RegisterSuspendCallbacks(AppLogic* logic, QelVideoCapturer* camera, const char* poster)
{
    if (!QelVideoCapturerRegisterSuspendedCallback(camera, OnVideoCapturerManagerCameraSuspended,
                                                   logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, poster,
                      "QelVideoCapturerRegisterSuspendedCallback() returned error!");
    if (!QelVideoCapturerRegisterUnsuspendedCallback(
            camera, OnVideoCapturerManagerCameraUnsuspended, logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, poster,
                      "QelVideoCapturerRegisterUnsuspendedCallback() returned error!");
}

// The values index kPoster, kNoun and kCode in ManagerEvent, so the order here and in those three
// tables must change together.
enum DeviceKind
{
    kCamera,
    kMicrophone,
    kSpeaker
};

// The device arrives untyped and the kind alone decides the cast, so the two must belong together.
// The device must not be null; ManagerEvent checks that before calling.
const char* DeviceName(DeviceKind kind, void* device)
{
    switch (kind)
    {
    case kCamera:
        return Text(QelVideoCapturerGetName(static_cast<QelVideoCapturer*>(device)));
    case kMicrophone:
        return Text(QelAudioCapturerGetName(static_cast<QelAudioCapturer*>(device)));
    default:
        return Text(QelAudioPlaybackDeviceGetName(static_cast<QelAudioPlaybackDevice*>(device)));
    }
}

// Common body of the three manager callbacks. Event 0 is a device added and 1 a device removed;
// for microphones and speakers 2 means the system default changed. A removed device is first
// detached from the capturer or renderer, and then the event is posted with a note of whether it
// was in use.
void ManagerEvent(DeviceKind kind, QelDeviceManagerHandle* handle, int32_t event, void* device,
                  AppLogic* logic)
{
    static const char* const kPoster[] = {"OnVideoCapturerManagerEvent",
                                          "OnAudioCapturerManagerEvent",
                                          "OnAudioPlaybackManagerEvent"};
    static const char* const kNoun[] = {"Camera", "Microphone", "Speaker"};
    const char* poster = kPoster[kind];
    // This comes before the initialisation check below, so speakers found during start-up get the
    // interrupt callback too. The logic is stored before registering, so a callback that fires at
    // once already finds it.
    if (kind == kSpeaker && event == 0 && device)
    {
        // The device's callback carries no user data: it finds the logic here.
        g_playbackLogic = logic;
        QelAudioPlaybackDeviceRegisterInterruptCallback(
            static_cast<QelAudioPlaybackDevice*>(device), OnAudioPlaybackDeviceInterruptEvent);
    }
    const char* name = device ? DeviceName(kind, device) : "";
    // Until device selection is initialised, devices are only logged and no event is posted.
    // Cameras still need their suspend callbacks here, because this path returns before the
    // registration further down.
    if (!logic->deviceSelectionInitialised)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, poster, "%s found: %s", kNoun[kind], name);
        if (kind == kCamera && event == 0 && device)
            RegisterSuspendCallbacks(logic, static_cast<QelVideoCapturer*>(device), poster);
        return;
    }
    // Default changes exist only for microphones and speakers. They are reported through their own
    // event, with type 2 for a microphone and 1 for a speaker, and other values above 1 are logged
    // and dropped.
    if (kind != kCamera && event > 1)
    {
        if (event == 2)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, poster,
                          kind == kMicrophone ? "OS default microphone changed"
                                              : "OS default speaker changed");
            ZeltoClientReportOSDefaultDeviceChange(logic, kind == kMicrophone ? 2 : 1, name);
        }
        else
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, poster,
                          kind == kMicrophone ? "SDK microphone callback with invalid event %d"
                                              : "SDK speaker callback with invalid event %d",
                          event);
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, poster, "%s %s: %s", kNoun[kind],
                  event == 0 ? "added" : "removed", name);
    // Zero-initialised, so inUse stays false unless the removal branch below sets it.
    AppDeviceEventRecord record{};
    record.manager = handle;
    record.event = event;
    record.device = device;
    QelStrLCpy(record.name, name, sizeof(record.name));
    QelApp_* media = logic->media;
    // Only the device currently set is detached; removing some other camera or microphone must not
    // disturb running media. Without a media object there is nothing to detach from.
    if (event == 1 && media && device)
    {
        bool inUse = false;
        switch (kind)
        {
        case kCamera:
            if (QelAppCapturerGetCamera_(&media->capturer) == device)
            {
                QelAppCapturerSetCamera(&media->capturer, nullptr, nullptr, false);
                inUse = true;
            }
            break;
        case kMicrophone:
            if (QelAppCapturerGetMic_(&media->capturer) == device)
            {
                QelAppCapturerSetMic(&media->capturer, nullptr, true);
                inUse = true;
            }
            break;
        case kSpeaker:
            if (QelAppRendererGetSpeakers_(&media->renderer) == device)
            {
                QelAppRendererSetSpeakers(&media->renderer, nullptr, true, 0);
                inUse = true;
            }
            break;
        }
        // The device is detached in every state, but it counts as in use only outside the idle
        // state. Unplugging the selected microphone while idle therefore clears it from the
        // capturer and still posts inUse as false.
        record.inUse = inUse && logic->state.load() != APP_STATE_IDLE;
    }
    // Registered for each added camera, since the suspend callbacks belong to the camera object
    // and not to the manager.
    if (kind == kCamera && event == 0 && device)
        RegisterSuspendCallbacks(logic, static_cast<QelVideoCapturer*>(device), poster);
    static const uint32_t kCode[] = {APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER,
                                     APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER,
                                     APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER};
    Post(logic, kCode[kind], &record, sizeof(record), poster);
}

// Common body of the two camera callbacks, with state 0 for suspended and 1 for unsuspended. Only
// a suspension touches the capturer. An unsuspended camera is merely reported here, so choosing it
// again is left to whoever handles the event.
void CameraState(QelVideoCapturer* camera, AppLogic* logic, int32_t state)
{
    const char* poster = state == 0 ? "OnVideoCapturerManagerCameraSuspended"
                                    : "OnVideoCapturerManagerCameraUnsuspended";
    const char* name = Text(QelVideoCapturerGetName(camera));
    if (!logic->deviceSelectionInitialised)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, poster,
                      state == 0
                          ? "Camera suspended callback before initialization is completed: %s"
                          : "Camera unsuspended callback before initialization is completed: %s",
                      name);
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, poster,
                  state == 0 ? "Camera %s: Suspended" : "Camera %s: Unsuspended", name);
    AppCameraStateRecord record{};
    record.state = state;
    record.camera = camera;
    QelStrLCpy(record.name, name, sizeof(record.name));
    QelApp_* media = logic->media;
    // Setting no camera stops the capturer from using a suspended one. As with a removal, inUse is
    // reported only outside the idle state, and it stays false when another camera is selected.
    if (state == 0 && media && QelAppCapturerGetCamera_(&media->capturer) == camera)
    {
        QelAppCapturerSetCamera(&media->capturer, nullptr, nullptr, false);
        record.inUse = logic->state.load() != APP_STATE_IDLE;
    }
    Post(logic, APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE, &record, sizeof(record), poster);
}

// The running status is tested first, so logic is not dereferenced unless that status is 3. The
// screen callbacks go through this test before they use anything in the logic.
bool ScreensLive(AppLogic* logic)
{
    return AppLogicRunningStatus_() == 3 && logic->running.load();
}

// The posted event carries no data about the screen, only that something changed. A refused event
// gives a warning and, unlike in Post, no user message.
void PostScreenEvent(AppLogic* logic, uint32_t code, const char* poster)
{
    if (!ScreensLive(logic))
        return;
    if (!AppLogicPostInternalEvent(logic, code, nullptr, 0, poster))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, poster, "OnEvent() returned error!");
}

// The distance between two edges, whichever is larger, so that a rectangle with swapped corners
// still has a non-negative size.
int32_t Span(int32_t a, int32_t b)
{
    return a > b ? a - b : b - a;
}
} // namespace

// ------------------------------------------------------------ device managers

void OnVideoCapturerManagerEvent(QelDeviceManagerHandle* handle, int32_t event, void* device,
                                 void* logic)
{
    // The user data given at registration must be the AppLogic, as it is cast back without a
    // check; the same holds for the other callbacks that take a logic pointer.
    ManagerEvent(kCamera, handle, event, device, LogicOf(logic));
}

void OnAudioCapturerManagerEvent(QelDeviceManagerHandle* handle, int32_t event, void* device,
                                 void* logic)
{
    ManagerEvent(kMicrophone, handle, event, device, LogicOf(logic));
}

void OnAudioPlaybackManagerEvent(QelDeviceManagerHandle* handle, int32_t event, void* device,
                                 void* logic)
{
    ManagerEvent(kSpeaker, handle, event, device, LogicOf(logic));
}

void OnVideoCapturerManagerCameraSuspended(QelVideoCapturer* camera, void* logic)
{
    CameraState(camera, LogicOf(logic), 0);
}

void OnVideoCapturerManagerCameraUnsuspended(QelVideoCapturer* camera, void* logic)
{
    CameraState(camera, LogicOf(logic), 1);
}

// Reports a new system default device by type, 1 for a speaker and 2 for a microphone. A null name
// is stored as the empty text, and a refused event is only logged.
void ZeltoClientReportOSDefaultDeviceChange(AppLogic* logic, int32_t type, const char* name)
{
    AppOsDefaultDeviceRecord record{};
    record.type = type;
    QelStrLCpy(record.name, name ? name : "", sizeof(record.name));
    if (!OnEvent(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED,
                 &record, sizeof(record), logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ZeltoClientReportOSDefaultDeviceChange",
                      "OnEvent() returned error for "
                      "APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED!");
}

void OnAudioPlaybackDeviceInterruptEvent(QelAudioPlaybackDevice* device, bool interrupted, void*)
{
    AppLogic* logic = g_playbackLogic.load();
    const char* fn = "OnAudioPlaybackDeviceInterruptEvent";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Playback device %s interrupt: %s",
                  Text(QelAudioPlaybackDeviceGetName(device)), interrupted ? "Paused" : "Resumed");
    // The pointer is null until a first speaker has been reported as added, so an interrupt before
    // then ends here.
    if (!logic || !logic->deviceSelectionInitialised)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Playback device interrupt event received when device selection is not "
                      "ready");
        return;
    }
    // A pause needs no action. On resume, playback is left alone while the speaker is muted or
    // when there is no media object.
    if (interrupted || logic->speakerMuted.load() || !logic->media)
        return;
    // Restart the conference playback on the device it plays on.
    QelAppRenderer* renderer = &logic->media->renderer;
    // Sets the same device again to restart it. If the renderer has no speakers, nothing is chosen
    // in their place.
    if (QelAudioPlaybackDevice* speakers = QelAppRendererGetSpeakers_(renderer))
        QelAppRendererSetSpeakers(renderer, speakers, false, 1);
}

// ------------------------------------------------------------ screens

void LogicOnScreenAddedEvent(QelScreenManager*, QelScreen*, void* logic)
{
    PostScreenEvent(LogicOf(logic), APP_INTERNALEVENT_SCREEN_ADDED, "LogicOnScreenAddedEvent");
}

// Ends a running share if the removed screen is the one being shared, then reports the removal
// like any other screen event. The check and the stop happen in the callback itself, so capture
// does not go on from a missing screen until the event thread gets to it.
void LogicOnScreenRemovedEvent(QelScreenManager*, QelScreen* screen, void* data)
{
    AppLogic* logic = LogicOf(data);
    if (!ScreensLive(logic))
        return;
    QelApp_* media = logic->media;
    // The screens are compared through QelScreenEqual, not by pointer, so the manager may pass
    // another object for the same screen. Outside the joined state, or when no screen is being
    // shared, only the event below is posted.
    if (screen && media && logic->screenShare && logic->state.load() == APP_STATE_JOINED &&
        QelScreenEqual(static_cast<QelScreen*>(logic->screenShare), screen))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicOnScreenRemovedEvent",
                      "Screen being shared is disconnected - stop sharing");
        // Capture is stopped before the share fields are cleared and before the client is told, so
        // the client hears of the loss only after sharing has ended.
        QelAppCapturerStopScreenShare(&media->capturer);
        logic->screenShare = nullptr;
        logic->sharing = false;
        AppLogicSendEvent(logic, kOutEventScreenShareGone, nullptr, 0);
    }
    PostScreenEvent(logic, APP_INTERNALEVENT_SCREEN_REMOVED, "LogicOnScreenRemovedEvent");
}

// The changed screen and the change flags are ignored; the event says only that some screen
// changed.
void LogicOnScreenChangedEvent(QelScreenManager*, QelScreen*, uint32_t, void* logic)
{
    PostScreenEvent(LogicOf(logic), APP_INTERNALEVENT_SCREEN_CHANGED, "LogicOnScreenChangedEvent");
}

// Rebuilds the cached screen list that OnGuiGetLocalScreens reads. The screens are fetched into a
// local vector before the lock is taken, so the lock covers only the copying and readers do not
// wait for the screen manager. When the logic is not running the old list is kept.
void UpdateLocalScreenList(AppLogic* logic)
{
    if (!logic->running.load())
        return;
    QelVector_QelScreen screens;
    QelVector_QelScreenConstructDefault(&screens, QelMallocAllocatorGet());
    QelScreenManagerGetScreens(&logic->screenManager, &screens);
    const QelSizeT total = QelVector_QelScreenSize(&screens);
    {
        // Count and entries change under one lock, so a reader can't see a count that belongs to a
        // different set of entries. The block ends the lock before the vector is destroyed.
        QelMutexLocker lock(&logic->screenListLock);
        logic->screenCount = 0;
        // Clearing the whole array removes entries of screens that are gone and the tails of
        // longer old names.
        std::memset(logic->screens, 0, sizeof(logic->screens));
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "UpdateLocalScreenList",
                      "QelScreen - Number of screens %d", static_cast<int>(total));
        // Screens beyond APP_LOGIC_MAX_SCREENS are left out, although the number logged above
        // still includes them.
        for (QelSizeT i = 0; i < total && i < APP_LOGIC_MAX_SCREENS; ++i)
        {
            const QelScreen* s = QelVector_QelScreenAt(&screens, i);
            AppLogicScreen& out = logic->screens[i];
            const QelRectangle* b = QelScreenGetBounds(s);
            const QelRectangle* w = QelScreenGetWorkArea(s);
            // Edges are stored as min x, min y, max x, max y. OnGuiGetLocalScreens relies on this
            // order when it turns them into a position and size.
            const int32_t bounds[4] = {b->minX, b->minY, b->maxX, b->maxY};
            const int32_t work[4] = {w->minX, w->minY, w->maxX, w->maxY};
            std::memcpy(out.bounds, bounds, sizeof(bounds));
            std::memcpy(out.workArea, work, sizeof(work));
            QelStrLCpy(out.id, Text(QelScreenGetId(s)), sizeof(out.id));
            QelStrLCpy(out.name, Text(QelScreenGetName(s)), sizeof(out.name));
            out.densityX = static_cast<int32_t>(QelScreenGetHorizontalPixelDensity(s));
            out.densityY = static_cast<int32_t>(QelScreenGetVerticalPixelDensity(s));
            out.primary = QelScreenIsPrimary(s) ? 1 : 0;
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "UpdateLocalScreenList",
                          "QelScreen index = %d, (%s, %s)", static_cast<int>(i), out.id, out.name);
            // Raised with each entry, so after the loop it equals the number copied and not the
            // number found.
            logic->screenCount = static_cast<uint32_t>(i + 1);
        }
    }
    // The vector was constructed by hand and must be destructed by hand; an early return added
    // above would have to do this as well.
    QelVector_QelScreenDestruct(&screens);
}

// Copies the cached screens into the client's request. It returns true on both paths, so an empty
// list shows only in numSystemDesktops, which is set to 0 first for the case where the logic is
// not running.
bool OnGuiGetLocalScreens(AppLogic* logic, ZeltoClientRequestGetWindowsAndDesktops_* request)
{
    request->numSystemDesktops = 0;
    if (!logic->running.load())
        return true;
    QelMutexLocker lock(&logic->screenListLock);
    // The cache and the request have separate limits, and the smaller count wins so that neither
    // array is overrun.
    const uint32_t count = logic->screenCount < ZELTO_CLIENT_DESKTOPS_MAX
                               ? logic->screenCount
                               : ZELTO_CLIENT_DESKTOPS_MAX;
    for (uint32_t i = 0; i < count; ++i)
    {
        const AppLogicScreen& s = logic->screens[i];
        // The id copy takes the request field's size, so the stored id must be at least that
        // large. The name copy goes by the stored size instead, so there the request field must be
        // the larger or equal one; the memset clears what lies past it.
        std::memcpy(request->desktopId[i], s.id, sizeof(request->desktopId[i]));
        std::memset(request->desktopName[i], 0, sizeof(request->desktopName[i]));
        std::memcpy(request->desktopName[i], s.name, sizeof(s.name));
        ZeltoClientRect_& r = request->desktopRect[i];
        // The smaller edge becomes the origin. Bounds of -1280, 0, 0, 1024, a screen to the left
        // of the main one, give x = -1280, y = 0, width 1280 and height 1024.
        r.x = s.bounds[0] < s.bounds[2] ? s.bounds[0] : s.bounds[2];
        r.y = s.bounds[1] < s.bounds[3] ? s.bounds[1] : s.bounds[3];
        r.width = static_cast<uint32_t>(Span(s.bounds[2], s.bounds[0]));
        r.height = static_cast<uint32_t>(Span(s.bounds[3], s.bounds[1]));
    }
    request->numSystemDesktops = count;
    return true;
}

// ------------------------------------------------------------ workers and settings

void StartFwThread(AppLogic* logic)
{
    // StartFramework runs to its end on this worker before the end event is posted. Its outcome is
    // not examined here, so the event means that the start has finished, not that it succeeded.
    StartFramework(logic);
    if (!AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_STARTFWTHREADEND, nullptr, 0,
                                   "StartFwThread"))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "StartFwThread", "OnEvent() returned error!");
}

// Sends one progress step to the client. False means a termination or a stop of the join has been
// requested and nothing was sent, so a caller can use the result to decide whether to go on.
bool UpdateProgress(AppLogic* logic)
{
    if (logic->terminateRequested.load() || logic->joinStopRequested.load())
        return false;
    // A join retry takes precedence over the answering state: with both true, step 1001 is sent
    // and not 801.
    const int32_t code = logic->joinRetry ? ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_1001
                         : logic->state.load() == APP_STATE_ANSWERING
                             ? ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801
                             : ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP;
    AppLogicSendEvent(logic, code, nullptr, 0);
    return true;
}

void OnGuiSetFeccEndpoint(AppLogic* logic, int32_t value)
{
    // A missing configuration and a failed setter share the error branch. The value is converted
    // without a range check, so -1 would reach the setter as 4294967295.
    if (logic->configuration &&
        AppConfigurationSetFeccEndpoint(logic->configuration, static_cast<uint32_t>(value)))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnGuiSetFeccEndpoint", "Setting FECC Endpoint to %d",
                      value);
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSetFeccEndpoint",
                      "OnGuiSetFeccEndpoint:AppConfigurationSetFeccEndpoint() returned error!");
}

void OnGuiSetFeccController(AppLogic* logic, int32_t value)
{
    // The order of the operands matters: the configuration pointer is tested before the setter is
    // called with it.
    if (logic->configuration &&
        AppConfigurationSetFeccController(logic->configuration, static_cast<uint32_t>(value)))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnGuiSetFeccController", "Setting FECC Controller to %d",
                      value);
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSetFeccController",
                      "OnGuiSetFeccController:AppConfigurationSetFeccController() returned error!");
}

// True when some list entry occurs anywhere inside the text. The match is case-sensitive and goes
// one way: the entry "Note" matches the text "My Notes", but the entry "My Notes" does not match
// "Note". A null text or a missing configuration gives false.
bool IsInSharableWindowsWhiteList(AppLogic* logic, const char* text)
{
    if (!logic->configuration || !text)
        return false;
    const uint32_t count = AppConfigurationGetNumOfSharableWindowWhiteList(logic->configuration);
    for (uint32_t i = 0; i < count; ++i)
    {
        const std::string entry =
            AppConfigurationGetSharableWindowWhiteListAt(logic->configuration, i);
        // Empty entries have to be skipped, because strstr finds an empty string in every text and
        // one blank entry would admit every window.
        if (!entry.empty() && std::strstr(text, entry.c_str()))
            return true;
    }
    return false;
}

// Asks AppDomainMatch about each approved entry in turn and stops at the first match. An empty
// list, a null domain or a missing configuration gives false, so nothing is approved by default.
bool IsInApprovedDomainsList(AppLogic* logic, const char* domain)
{
    if (!logic->configuration || !domain)
        return false;
    const uint32_t count = AppConfigurationGetNumOfApprovedDomains(logic->configuration);
    // The domain in question is the first argument and the list entry the second; keep that order,
    // as the matching rule in AppDomainMatch need not treat the two alike.
    for (uint32_t i = 0; i < count; ++i)
        if (AppDomainMatch(domain,
                           AppConfigurationGetApprovedDomainNamesListAt(logic->configuration, i)))
            return true;
    return false;
}
