// Leaving a conference in two phases, each on a short-lived worker that
// reports back to the event thread: the leave thread stops the media and
// tells the router (waiting at most 30 s for its acknowledgement), the
// cleanup thread stops the media once more. The event thread destroys the
// participant and its transports and clears the conference status.
#include <cstring>
#include <mutex>

#include "AppConferenceTransportsInternal.h"
#include "AppConfiguration.h"
#include "AppFecc.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "AppPortalInternal.h"
#include "AppSignIn.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "ZeltoClientOutEvents.h"

namespace
{

constexpr QelTime kLeaveTimeout = 30LL * 1000 * 1000 * 1000;

void OnLeaveTimerExpiry(QelTimer*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    logic->leaveTimedOut = true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnLeaveTimerExpiry", "Leave timer expired");
    QelQueueTryPush(&logic->leaveQueue, nullptr);
}

void DrainLeaveQueue(AppLogic* logic)
{
    void* item = nullptr;
    while (QelQueueTryPop(&logic->leaveQueue, &item) == QEL_QUEUE_POP_STATUS_OK)
    {
    }
}

// Arms the leave timer unless stop closed the timers; false when none was
// built.
bool ArmLeaveTimer(AppLogic* logic)
{
    const int result = AppJoinArmTimer(logic, &logic->leaveTimerRecord, &logic->leaveTimer,
                                       OnLeaveTimerExpiry, kLeaveTimeout, "LeaveThreadEntry");
    return result == APP_JOIN_TIMER_ARMED || result == APP_JOIN_TIMER_NOT_STARTED;
}

void DisarmLeaveTimer(AppLogic* logic)
{
    AppJoinDisarmTimer(logic, &logic->leaveTimer);
}

void PostEnd(AppLogic* logic, uint32_t code, const char* fn)
{
    if (!OnEvent(EVENT_SOURCE_INTERNAL, code, nullptr, 0, logic) && AppLogicRunningStatus_() == 3)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, 86, nullptr);
    }
}

void ClearCallNames(AppLogic* logic)
{
    // Requests copy the call title and router address under this lock.
    QelMutexLocker lock(&logic->requestLock);
    logic->callingToUser[0] = '\0';
    logic->conferenceId[0] = '\0';
    logic->callTitle[0] = '\0';
}

} // namespace

void Leave(AppLogic* logic)
{
    const char* fn = "Leave";
    if (!logic->media || !logic->media->participant || logic->state != APP_STATE_JOINED)
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Leave called. Leaving conference");
    DrainLeaveQueue(logic);
    AppFeccClearFeccControlState(logic);
    // The conference client keeps the participant and the renderer: it lets
    // go of them before the leave, so that no chat or camera command still
    // reaches them once cleanup destroys them.
    AppFeccConfClientDetach(logic);
    UpdateState(logic, APP_STATE_LEAVING);
    StopStatistics(logic);
    ClearCallNames(logic);
    logic->waitLeaveAcknowledgement = true;
    if (StartLeave(logic))
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartLeave() returned error!");
    AppLogicSendUserMessage(logic, 33, nullptr);
    ClearConferenceStatus(logic);
}

bool StartLeave(AppLogic* logic)
{
    return AppLogicStartWorker(logic, &logic->leaveThread, "AppLogicLeaveThread", LeaveThreadEntry);
}

bool StartCleanup(AppLogic* logic)
{
    return AppLogicStartWorker(logic, &logic->cleanupThread, "AppLogicCleanupThread",
                               CleanupThreadEntry);
}

void* LeaveThreadEntry(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    const char* fn = "LeaveThreadEntry";
    StopMedia(logic);
    logic->leaveAcknowledged = false;
    logic->leaveTimedOut = false;
    const bool wait = logic->waitLeaveAcknowledgement;
    bool timer = false;
    if (wait)
        timer = ArmLeaveTimer(logic);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Leaving conference");
    if (logic->media && logic->media->participant)
        QelAppParticipantLeave(&logic->media->participant);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "returned from QelAppParticipantLeave()");
    if (wait)
    {
        void* item = nullptr;
        if (QelQueuePop(&logic->leaveQueue, &item) != QEL_QUEUE_POP_STATUS_OK)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "past QelQueuePop(), queue stopped prematurely!");
        if (!logic->leaveAcknowledged)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "past QelQueuePop(), no callback");
        if (timer)
            DisarmLeaveTimer(logic);
    }
    PostEnd(logic, APP_INTERNALEVENT_LEAVETHREADEND, fn);
    return nullptr;
}

void* CleanupThreadEntry(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "CleanupThreadEntry", "Cleaning up conference");
    StopMedia(logic);
    PostEnd(logic, APP_INTERNALEVENT_CLEANUPTHREADEND, "CleanupThreadEntry");
    return nullptr;
}

void StopMedia(AppLogic* logic)
{
    const char* fn = "StopMedia";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "StopMedia Entry");
    QelApp_* media = logic->media;
    if (media == nullptr)
        return;
    QelAppRendererStop(&media->renderer);
    QelAppCapturerStopPreview(&media->capturer);
    if (logic->mediaReady)
    {
        const uint8_t zero[8] = {};
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, zero, sizeof(zero));
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Stopping camera");
    QelAppCapturerStopVideo(&media->capturer);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Stopping microphone");
    QelAppCapturerStopAudio(&media->capturer, false);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Stopping share");
    QelAppCapturerStopScreenShare(&media->capturer);
    QelAppCapturerStopWindowShare(&media->capturer);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Capturers stopped");
    QelAppRendererSetSpeakers(&media->renderer, nullptr, false, 0);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Speaker stopped");
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "StopMedia Exit");
}

void StopStatistics(AppLogic* logic)
{
    logic->statisticsLogging = false;
    AppLogicStopWorker(logic, &logic->statThread);
}

void DestroyQelAppParticipant(AppLogic* logic)
{
    QelApp_* media = logic->media;
    if (media == nullptr)
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "DestroyQelAppParticipant", "Detaching AppParticipant");
    // Requests still using the participant or its transports finish first.
    AppMediaGateClose(logic);
    AppFeccConfClientDetach(logic);
    if (media->participant)
    {
        QelAppCapturerDetachParticipant_(&media->capturer);
        QelAppRendererDetachParticipant_(&media->renderer);
        QelAppParticipantDestruct(&media->participant);
    }
    DeleteCsTransports(media);
    if (media->srtpFactory)
    {
        auto* factory = static_cast<SrtpFactory*>(media->srtpFactory);
        SrtpFactoryDestruct(factory);
        QelAllocatorDeallocate(logic->allocator, factory, sizeof(SrtpFactory));
        media->srtpFactory = nullptr;
    }
    media->maxSendRate = -1;
    media->maxReceiveRate = -1;
    if (logic->guestLogin)
        media->managerSecured = logic->guestSessionSecured.load();
    else
        media->managerSecured =
            logic->configuration && AppConfigurationGetRavoSecured(logic->configuration) != 0;
    AppMediaGateOpen(logic);
}

void ClearConferenceStatus(AppLogic* logic)
{
    const char* fn = "ClearConferenceStatus";
    // 1. The manager and the page.
    if (!logic->directRouterJoin)
    {
        AppRavoEndpoint_* endpoint =
            logic->ravoClient ? AppRavoClientGetEndpoint(logic->ravoClient) : nullptr;
        if (endpoint && !AppRavoEndpointReportLeave(endpoint))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointReportLeave() returned error");
        if (logic->pendingEndReason != 105)
        {
            const int32_t reason = logic->pendingEndReason;
            const char* text = nullptr;
            if (reason == 46 || reason == 83 || reason == 90)
                text = logic->callingToUser[0] ? logic->callingToUser : logic->inviteSource;
            else if (reason == 47)
                text = logic->inviteSource;
            AppLogicSendUserMessage(logic, reason, text);
            logic->pendingEndReason = 105;
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
        }
    }
    logic->pendingEndReason = 105;
    // 2. Per-call names and mutes.
    ClearCallNames(logic);
    {
        QelMutexLocker lock(&logic->requestLock);
        logic->routerAddress[0] = '\0';
    }
    logic->routerId[0] = '\0';
    logic->routerUri[0] = '\0';
    logic->muteSpeakerOnJoin = false;
    logic->cameraHiddenOnJoin = false;
    logic->muteMicrophoneOnJoin = false;
    logic->serverMutedAudio = false;
    logic->serverMutedVideo = false;
    logic->retryOn = false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "isRetryOn is %d", 0);
    // 3. Alarms.
    bool anyRaised = false;
    for (int i = 0; i < APP_LOGIC_NUM_ALARMS; ++i)
    {
        anyRaised = anyRaised || logic->cpuAlarmRaised[i];
        logic->cpuAlarmRaised[i] = false;
        logic->cpuAlarmLevel[i] = 0;
    }
    if (anyRaised)
    {
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED, nullptr, 0);
        AppLogicSendPrivateEvent(logic, 200301, nullptr, 0);
    }
    // 4. Further per-call state.
    logic->joinRetry = false;
    logic->forceProxy = false;
    logic->joinViaProxy = false;
    logic->conferenceActiveSuppressed = false;
    AppLogicStopWorker(logic, &logic->delayedCameraThread);
    // 5. Reconnect decision. A guest login ends with its call unless a new
    // guest sign-in arrived during it. A sign-in that cleared the call left
    // no path chosen: the manager connection starts over now.
    bool reset = false;
    if (!logic->directRouterJoin && logic->guestLogin)
    {
        bool reconnected = false;
        if (logic->guestSignInDuringCall)
            logic->guestSignInDuringCall = false;
        else
        {
            logic->guestLogin = false;
            {
                // Requests copy the feature lists under this lock.
                std::lock_guard<std::mutex> lock(AppPortalStateLock());
                logic->portalFeaturesKnown = false;
                std::memset(logic->guestFeatureList, 0, sizeof(logic->guestFeatureList));
            }
            AppLogicSendPrivateEvent(logic, 201300, nullptr, 0);
            reconnected = LogicReconnectSignedInUser(logic);
        }
        if (!reconnected && !logic->offline)
        {
            reset = true;
            if (!LogicResetRavo(logic))
                AppLogicSendPrivateEvent(logic, 201400, nullptr, 0);
        }
    }
    else if (!logic->directRouterJoin && !logic->connectionPathChosen && !logic->offline)
    {
        reset = true;
        LogicResetRavo(logic);
    }
    // 6. Per-call flags.
    logic->directRouterJoin = false;
    logic->terminateRequested = false;
    logic->joinStopRequested = false;
    logic->cameraTestRunning = false;
    logic->microphoneTestRunning = false;
    logic->speakerTestRunning = false;
    // 7. Offline stops the manager client; a network change seen during the
    // call restarts it now.
    if (logic->offline)
        AppRavoClientStop(logic->ravoClient);
    else if (!reset && logic->networkChanged)
        LogicResetRavo(logic);
    // 8. Lecture mode.
    if (logic->lectureMode)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetLectureModeRestoreInfo",
                      "Lecture Mode : Saving :  (%d, %d, %d, %d)", logic->lectureModeRestoreInfo[0],
                      logic->lectureModeRestoreInfo[1], logic->lectureModeRestoreInfo[2], 0);
    logic->lectureMode = false;
    logic->lectureModePendingCommand = 3;
    // No statistics thread outlives its conference: stop would wait for it
    // forever, and the next conference would not start its own.
    StopStatistics(logic);
    // 9. The shared video frame and IDLE, under the shared-memory lock.
    {
        QelMutexLocker lock(&logic->sharedMemoryLock);
        UpdateState(logic, APP_STATE_IDLE);
    }
    // 10.
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED, nullptr, 0);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Conference status cleared");
}
