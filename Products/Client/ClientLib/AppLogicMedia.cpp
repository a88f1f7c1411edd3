// Building and destroying the application media object.
#include "AppConfiguration.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicEvents.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "ZeltoClientOutEvents.h"

#include <new>

// Builds and tears down the QelApp_ record that holds a logic's resource monitor, capturer and
// renderer. CreateQelAppObj first destroys a previous record, then constructs the parts in the
// order they depend on each other, and publishes the finished record in logic->media between
// closing and opening the media gate. Up to that point a failure only has to undo local work,
// which one lambda does. DestroyQelAppObj withdraws the record under the same gate and takes the
// parts down in reverse. StartFramework wraps the creation and adds a private event in room system
// mode.
uint16_t signalingPort = 0;

namespace
{

const char kCreate[] = "CreateQelAppObj";

// The read-back target of shared video memory: 4K BGRA.
constexpr uint32_t kSharedVideoBytes = 33177600;
// Out-event: no camera to capture from.
constexpr int32_t kOutEventNoCamera = 600;

// Fills the parameters the renderer is constructed with. The zeroed record leaves reading back
// disabled, and it stays so unless sharing is on and the memory exists.
void ReadBackParams(AppLogic* logic, QelAppRendererGlReadParams* read)
{
    *read = {};
    // Flag and pointer are looked at under one lock, so code that switches sharing under the same
    // lock cannot come between the test and the copy of the pointer.
    QelMutexLock(&logic->sharedMemoryLock);
    if (logic->sharedVideoMemoryOn && logic->sharedVideoMemory)
    {
        read->enabled = 1;
        // 3840 x 2160 pixels of 4 bytes each make these 33177600 bytes.
        read->bufferSize = kSharedVideoBytes;
        read->buffer = logic->sharedVideoMemory;
        read->callback = LogicOnGlReadExtractedFrame;
        read->userData = logic;
    }
    QelMutexUnlock(&logic->sharedMemoryLock);
}

} // namespace

// When a step fails this returns false and logic->media is null: the old object is already gone
// and the new one has not been published yet.
bool CreateQelAppObj(AppLogic* logic)
{
    DestroyQelAppObj(logic);
    AppConfiguration* config = logic->configuration;
    // A window that snaps to the tile grid changes the size of the picture
    // read back from it; the published picture must keep the size its reader
    // was given. Snapping then goes through the snap callback, which puts
    // the window back to the video rectangle.
    const bool snapping = !logic->sharedVideoMemoryOn;
    QelAppRenderer2dLayoutOptions layout;
    if (!QelAppRenderer2dLayoutOptionsConstruct(&layout, 16, 9, 30, 0, true, true, snapping))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate,
                      "QelAppRenderer2dLayoutOptionsConstruct() returned error!");
        AppLogicSendUserMessage(logic, 33, nullptr);
        return false;
    }
    void* memory = QelAllocatorAllocate(logic->allocator, sizeof(QelApp_));
    if (!memory)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate, "could not allocate QelApp object!");
        AppLogicSendUserMessage(logic, 33, nullptr);
        QelAppRenderer2dLayoutOptionsDestruct(&layout);
        return false;
    }
    // The empty parentheses zero the record first, so pointers that are not set in this function,
    // such as conferenceTransports and shareSource, start out null.
    QelApp_* media = new (memory) QelApp_();
    media->participant = nullptr;
    // A port below 1024 and the port 65535 both become 0: 1023 turns into 0, while 1024 and 65534
    // stay.
    if (signalingPort < 1024 || signalingPort == 65535)
        signalingPort = 0;
    // What has been built of the new object, undone on failure.
    bool monitorBuilt = false;
    bool capturerBuilt = false;
    // Undoes the finished steps in reverse order and yields false, so that a failing step can
    // simply return its result. The renderer needs no flag, because its own construction is the
    // last step that can end here. A message of 0 would send no user message.
    auto failed = [&](int32_t message)
    {
        if (message)
            AppLogicSendUserMessage(logic, message, nullptr);
        if (capturerBuilt)
            QelAppCapturerDestruct(&media->capturer);
        if (monitorBuilt)
            QelResourceMonitorDestruct(&media->resourceMonitor);
        media->~QelApp_();
        QelAllocatorDeallocate(logic->allocator, media, sizeof(QelApp_));
        QelAppRenderer2dLayoutOptionsDestruct(&layout);
        return false;
    };

    if (!QelResourceMonitorConstruct(&media->resourceMonitor))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate,
                      "QelResourceMonitorConstruct() returned error!");
        return failed(33);
    }
    monitorBuilt = true;
    QelProcessorGetTimes(&logic->processorTimes);
    // A guest takes the flag from the guest session, other users from the configuration. Without a
    // configuration the manager counts as not secured.
    if (logic->guestLogin)
        media->managerSecured = logic->guestSessionSecured.load();
    else
        media->managerSecured = config && AppConfigurationGetRavoSecured(config) != 0;
    logic->serverMutedAudio = false;
    logic->serverMutedVideo = false;
    logic->videoPreference =
        config ? static_cast<int32_t>(AppConfigurationGetVideoPreferences(config)) : 0;

    QelAppRendererGlReadParams read;
    ReadBackParams(logic, &read);
    QelResourceMonitorSetEncodingCpuPct(&media->resourceMonitor, 55);

    const QelOperatingMode mode = {2, 1, 1};
    // The capturer and later the renderer are given the address of the monitor, so the monitor has
    // to be built before them and destructed after them.
    if (!QelAppCapturerConstruct(&media->capturer, 16, 9, 124416000, &mode, 0,
                                 &media->resourceMonitor, CaptureInfo, nullptr, logic,
                                 logic->allocator))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate, "QelAppCapturerConstruct() returned error!");
        return failed(33);
    }
    capturerBuilt = true;
    QelAppCapturerSetMaxAudioEnergy_(&media->capturer,
                                     config && AppConfigurationGetAudioCaptureEnergy(config));
    QelAppCapturerRegisterEncoderConfigCallback_(&media->capturer, EncoderCallback);
    media->maxSendRate = -1;
    media->maxReceiveRate = -1;

    int32_t renderMode = 0;
    if (logic->renderingMode == 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kCreate,
                      "will pass manual rendering mode to QelAppRendererConstruct*()");
        renderMode = 2;
    }
    const char* label = logic->overlayLabelSet ? logic->overlayLabel : "";
    const bool showNames = !config || AppConfigurationGetShowConfParticipantName(config);
    const bool renderByDefault = !logic->muteDefaultRendering;
    const AppLogicRect& r = logic->videoRect;
    QelAppRenderer* renderer = nullptr;
    // With a parent view the renderer gets the whole rectangle, position included. Without one
    // only the size matters: left 10 and right 650 give a width of 640.
    if (logic->parentView)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, kCreate, "layoutRect: l = %d t = %d r = %u b = %u",
                      r.left, r.top, static_cast<uint32_t>(r.right),
                      static_cast<uint32_t>(r.bottom));
        const QelRectangle rect = {r.left, r.top, r.right, r.bottom};
        renderer = QelAppRendererConstructChild(
            &media->renderer, logic->parentView, &rect, 0, renderMode, &layout,
            GetNumberOfTiles(logic), -1, &media->resourceMonitor, label, RenderInfo, nullptr, &read,
            logic, showNames, renderByDefault, logic->allocator);
        if (!renderer)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate,
                          "QelAppRendererConstructChild() returned error!");
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, kCreate, "about to call QelAppRendererConstruct()");
        renderer = QelAppRendererConstruct(
            &media->renderer, r.right - r.left, r.bottom - r.top, renderMode, &layout,
            GetNumberOfTiles(logic), -1, &media->resourceMonitor, label, RenderInfo, nullptr, &read,
            logic, showNames, renderByDefault, logic->allocator);
        if (!renderer)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate,
                          "QelAppRendererConstruct() returned error!");
    }
    // Message 42 sets a renderer failure apart from the earlier failures, which send 33. The
    // capturer and the monitor are undone by the lambda.
    if (!renderer)
        return failed(42);

    // Both conditions must hold: a Core i7 that reports 2 processors keeps the renderer's ordinary
    // settings.
    if (QelResourceMonitorGetCoreI7(&media->resourceMonitor) &&
        QelResourceMonitorGetNumProcessors(&media->resourceMonitor) >= 4)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kCreate, "Found high end system");
        QelAppRendererSetHighEndSystem_(&media->renderer, true);
        QelAppRendererSetWindowBufferLimit_(&media->renderer, 5);
    }
    QelAppRendererReset(&media->renderer);
    // The pointer changes only while the gate is closed, so a request passing the gate finds
    // either no object or a completely constructed one.
    AppMediaGateClose(logic);
    logic->media = media;
    AppMediaGateOpen(logic);
    logic->mediaReady = true;

    // The helpers from here on receive only the logic, so logic->media is their way to the new
    // object. They must not move above the publishing.
    const uint32_t camera = SelectCamera(logic);
    if (AppLogicGetRoomSystemMode())
        ApplyBackgroundImage(logic);
    if (config)
        AppConfigurationDisablePreferredLayout(config);
    RegisterRendererCallbacks(logic);
    QelAppRendererEnableLabels(&media->renderer, showNames);
    QelAppRendererSetBackgroundColor(&media->renderer, 0, 0, 0);
    // 30 is the index that stands for no device.
    if (camera == 30)
        AppLogicSendEvent(logic, kOutEventNoCamera, nullptr, 0);
    // The dialog is optional: its failure is logged and the creation still succeeds.
    if (!ConstructAudioDebugDialog(logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kCreate,
                      "QelAudioDebugDialogConstruct() failed to construct debug dialog!");
    QelAppRenderer2dLayoutOptionsDestruct(&layout);
    return true;
}

bool StartFramework(AppLogic* logic)
{
    if (!CreateQelAppObj(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "StartFramework", "CreateQelAppObj() returned error!");
        return false;
    }
    if (AppLogicGetRoomSystemMode())
        AppLogicSendPrivateEvent(logic, 250006, nullptr, 0);
    return true;
}

// Does nothing when there is no object, which lets CreateQelAppObj call it unconditionally.
void DestroyQelAppObj(AppLogic* logic)
{
    QelApp_* media = logic->media;
    if (media == nullptr)
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "DestroyQelAppObj", "Destroying AppFramework object");
    // Requests still using the object finish first; new ones see none.
    AppMediaGateClose(logic);
    logic->mediaReady = false;
    DestructAudioDebugDialog(logic);
    // The participant goes the way it was built, while the object is still
    // reachable by its builder's helpers.
    if (media->participant)
        DestroyQelAppParticipant(logic);
    logic->media = nullptr;
    // The monitor goes last of the three, because the renderer and the capturer were both
    // constructed with its address.
    QelAppRendererDestruct(&media->renderer);
    QelAppCapturerDestruct(&media->capturer);
    QelResourceMonitorDestruct(&media->resourceMonitor);
    media->~QelApp_();
    QelAllocatorDeallocate(logic->allocator, media, sizeof(*media));
    // The gate has to open again although no object follows; requests that pass it now find a null
    // pointer.
    AppMediaGateOpen(logic);
}
