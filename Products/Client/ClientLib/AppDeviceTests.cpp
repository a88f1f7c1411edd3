// The camera and microphone tests before a call, and the media object's
// audio debug dialog. (The speaker test plays with the sound players.)
#include "AppDeviceTests.h"

#include <new>

#include "AppConfiguration.h"
#include "AppLogicEvents.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Ui/QelAudioDebugDialog.h"

namespace
{
// The index that means no device: LogicSelectCameraForTest takes it from SelectCamera as failure,
// and the two debug dialog setters at the end turn it into a null device.
constexpr uint32_t kNoDevice = 30;

// A test starts only in IDLE and needs the media object, built when
// missing; false (logged) otherwise.
bool ReadyForTest(AppLogic* logic, const char* fn, const char* what, const char* buildFailed)
{
    const int32_t state = logic->state;
    if (state != APP_STATE_IDLE)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Call processing state %d is invalid to start %s test", state, what);
        return false;
    }
    // The media object is built on the first test that needs it and kept in the logic, so later
    // tests find it and skip the build. Callers rely on logic->media being set once this returns
    // true.
    if (logic->media == nullptr && !CreateQelAppObj(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "%s", buildFailed);
        return false;
    }
    return true;
}
} // namespace

// ---------------------------------------------------------------- camera

bool LogicSelectCameraForTest(AppLogic* logic)
{
    // Reads logic->media without a check, so the caller must have passed ReadyForTest first, as
    // LogicStartCameraTest does.
    QelAppCapturer* capturer = &logic->media->capturer;
    // Without a configuration the stored preference stands in for the configured one, so the
    // comparison below is equal and a camera that is already set is kept.
    const int32_t configured =
        logic->configuration
            ? static_cast<int32_t>(AppConfigurationGetVideoPreferences(logic->configuration))
            : logic->videoPreference;
    if (QelAppCapturerGetCamera_(capturer) != nullptr && configured == logic->videoPreference)
        return true;
    // The user changed the preference since the camera was configured: it is
    // chosen and configured afresh.
    QelAppCapturerSetCamera(capturer, nullptr, nullptr, false);
    if (SelectCamera(logic) == kNoDevice)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "LogicSelectCameraForTest",
                      "Failed to select camera to start camera test");
        return false;
    }
    return true;
}

// Runs readiness, camera choice, preview mode and preview start in that order, and stops at the
// first failure. A failed start leaves the chosen camera in the capturer, so a retry with the same
// preference goes straight to the preview.
bool LogicStartCameraTest(AppLogic* logic)
{
    const char* fn = "LogicStartCameraTest";
    if (!ReadyForTest(logic, fn, "camera",
                      "start camera test - CreateQelAppObj() returned error!") ||
        !LogicSelectCameraForTest(logic))
        return false;
    QelApp_* media = logic->media;
    QelAppRendererSetPreviewMode(&media->renderer, 2);
    if (!QelAppCapturerStartPreview(&media->capturer, &media->renderer))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "Failed to start self-view as part of starting camera test");
        return false;
    }
    // Set last, once the preview runs, so a failed start leaves the flag as it was and nothing has
    // to be undone.
    logic->cameraTestRunning = true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Camera test started");
    return true;
}

// Does not ask whether a test is running: with a media object it stops the preview, clears the
// flag, blanks the frame and returns true, so a repeated stop also reports success.
bool LogicStopCameraTest(AppLogic* logic)
{
    if (logic->media == nullptr)
        return false;
    // The capturer is stopped outside the shared-memory lock: the renderer's
    // read-back takes that lock under its own, so holding it here across the
    // capturer could deadlock. The flag and the blank frame are taken under
    // it, so a frame read back meanwhile is not published over the blank.
    QelAppCapturerStopPreview(&logic->media->capturer);
    {
        QelMutexLocker lock(&logic->sharedMemoryLock);
        logic->cameraTestRunning = false;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicStopCameraTest", "Camera test stopped");
        AppLogicBlankSharedVideoFrame(logic);
    }
    return true;
}

void StopCameraTest(AppLogic* logic)
{
    LogicStopCameraTest(logic);
}

// ---------------------------------------------------------------- microphone

bool LogicSelectMicrophoneForTest(AppLogic* logic)
{
    // A microphone that is already set is kept as it is. Unlike the camera there is no preference
    // to compare, so nothing is chosen again here.
    if (QelAppCapturerGetMic_(&logic->media->capturer) != nullptr)
        return true;
    // Success needs both a true result from SelectMic and a microphone actually present in the
    // capturer, because the capture start that follows works on the capturer alone.
    if (!SelectMic(logic) || QelAppCapturerGetMic_(&logic->media->capturer) == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "LogicSelectMicrophoneForTest",
                      "Failed to select microphone to start microphone test");
        return false;
    }
    return true;
}

bool LogicStartMicrophoneForTest(AppLogic* logic)
{
    if (!QelAppCapturerStartAudioForTest(&logic->media->capturer))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "LogicStartMicrophoneForTest",
                      "Failed to start microphone for testing");
        return false;
    }
    // The volume is applied after the capture has started, and not at all when the start fails.
    // LogicStopMicrophoneTest undoes it through LogicRestoreMicMasterVolume.
    ApplyMicrophoneVolumeToDevice(logic, true);
    return true;
}

bool LogicStartMicrophoneTest(AppLogic* logic)
{
    const char* fn = "LogicStartMicrophoneTest";
    if (!ReadyForTest(logic, fn, "microphone",
                      "Start microphone test - CreateQelAppObj() returned error!") ||
        !LogicSelectMicrophoneForTest(logic))
        return false;
    // Set before the start: the capture chain asks whether a microphone is
    // wanted while it starts.
    logic->microphoneTestRunning = true;
    if (!LogicStartMicrophoneForTest(logic))
    {
        // Takes back the flag set before the start, so that a failed test does not leave the
        // capture chain believing that a microphone is wanted.
        logic->microphoneTestRunning = false;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to start microphone test");
        return false;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Microphone test started");
    return true;
}

bool LogicStopMicrophoneTest(AppLogic* logic)
{
    if (logic->media == nullptr)
        return false;
    // Undoes the start in a fixed order: capture stops first, then the master volume is put back,
    // and the flag is cleared last, so it still reads true while the capture chain shuts down.
    QelAppCapturerStopAudio(&logic->media->capturer, false);
    LogicRestoreMicMasterVolume(logic);
    logic->microphoneTestRunning = false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicStopMicrophoneTest", "Microphone test stopped");
    return true;
}

void StopMicrophoneTest(AppLogic* logic)
{
    LogicStopMicrophoneTest(logic);
}

// ---------------------------------------------------------------- audio debug dialog

bool ConstructAudioDebugDialog(AppLogic* logic)
{
    // The dialog belongs to the media object, so without one there is nothing to attach it to. The
    // pointer is overwritten further down, so an existing dialog has to be destructed before this
    // is called again.
    QelApp_* media = logic->media;
    if (media == nullptr)
        return false;
    void* memory = QelAllocatorAllocate(logic->allocator, sizeof(QelAudioDebugDialog));
    if (memory == nullptr)
        return false;
    auto* dialog = new (memory) QelAudioDebugDialog();
    if (!QelAudioDebugDialogConstruct(dialog, nullptr, nullptr, logic->allocator))
    {
        // Construction failed, so just the raw memory goes back, with the same size it was
        // allocated with. media->audioDebugDialog is not touched on this path.
        QelAllocatorDeallocate(logic->allocator, memory, sizeof(QelAudioDebugDialog));
        return false;
    }
    media->audioDebugDialog = dialog;
    return true;
}

void DestructAudioDebugDialog(AppLogic* logic)
{
    QelApp_* media = logic->media;
    if (media == nullptr || media->audioDebugDialog == nullptr)
        return;
    auto* dialog = static_cast<QelAudioDebugDialog*>(media->audioDebugDialog);
    // The pointer is cleared before the dialog is torn down, so Dialog() already answers null
    // during the teardown and a second call returns at the check above.
    media->audioDebugDialog = nullptr;
    QelAudioDebugDialogDestruct(dialog);
    QelAllocatorDeallocate(logic->allocator, dialog, sizeof(QelAudioDebugDialog));
}

namespace
{
QelAudioDebugDialog* Dialog(AppLogic* logic)
{
    return logic->media ? static_cast<QelAudioDebugDialog*>(logic->media->audioDebugDialog)
                        : nullptr;
}
} // namespace

bool AppLogicAudioDebugDialogExists(AppLogic* logic)
{
    return Dialog(logic) != nullptr;
}

void AppLogicAudioDebugDialogSetPlayback(AppLogic* logic, uint32_t index)
{
    QelAudioDebugDialog* dialog = Dialog(logic);
    if (dialog == nullptr)
        return;
    // No device is looked up for index 30 or before the playback manager is built. The dialog is
    // still told, with null, so it does not go on showing the previous player.
    QelAudioPlaybackDevice* device =
        index != kNoDevice && logic->audioPlaybackManagerBuilt
            ? QelAudioPlaybackManagerGetPlayerAt(&logic->audioPlaybackManager, index)
            : nullptr;
    QelAudioDebugDialogSetAudioPlayback(dialog, device);
}

void AppLogicAudioDebugDialogSetCapturer(AppLogic* logic, uint32_t index)
{
    QelAudioDebugDialog* dialog = Dialog(logic);
    if (dialog == nullptr)
        return;
    // The same rule as for playback: index 30 or an unbuilt capturer manager gives null, which
    // replaces the dialog's previous capturer.
    QelAudioCapturer* capturer =
        index != kNoDevice && logic->audioCapturerManagerBuilt
            ? QelAudioCapturerManagerGetCapturerAt(&logic->audioCapturerManager, index)
            : nullptr;
    QelAudioDebugDialogSetAudioCapturer(dialog, capturer);
}
