// The three waiting phases of a call before a conference, each timed by a
// worker that ticks once a second and reports its end to the event thread;
// the user's cancel; the conference request gate; the bandwidth preset and
// the full-screen monitors.
#include "AppCalls.h"
#include "AppCallsTesting.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "AppMediaControlInternal.h"
#include "AppPortalClient.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelTime.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace
{

// The product is computed in int before it is widened to QelTime. One billion still fits, but
// three seconds written the same way would overflow a 32-bit int.
constexpr QelTime kTick = 1000 * 1000 * 1000; // 1 s
// Workers look at their flag this often within a tick, so that a stop or a
// cleared flag ends them at once rather than at the tick.
constexpr QelTime kPollStep = 10 * 1000 * 1000;
// Rounds are ticks, so the outgoing wait gives up after about 30 seconds and the calling phase
// after about 35.
constexpr int kWaitCallingRounds = 30;
constexpr int kCallingRounds = 35;
constexpr int32_t kProgressEnd = 802;
constexpr int32_t kAnswerTimedOut = 1301;
constexpr int32_t kFullScreenApplied = 250003;
// Upper bound of the receive bandwidth, and also the value used when the user's own limit is
// negative or above it.
constexpr uint32_t kMaxReceiveBandwidth = 100000000;

// Full screen is process-wide, as the renderer's windows are.
std::mutex g_monitorLock;
int32_t g_monitorCount = 1;
// Changed only by an accepted two-monitor request, so the pair outlives a switch to one monitor.
// Guarded, like the count, by g_monitorLock.
int32_t g_lastMonitors[2] = {0, 1};
constexpr int32_t kReapplyMonitors[2] = {1, 0};
// What the last full-screen switch asked the renderer for (test hook).
uint32_t g_appliedCount = 0;
uint32_t g_switches = 0;
int32_t g_appliedMonitors[2] = {-1, -1};

AppRavoEndpoint_* Endpoint(AppLogic* logic)
{
    return logic->ravoClient ? AppRavoClientGetEndpoint(logic->ravoClient) : nullptr;
}

// One tick of a worker on the monotonic clock (which tests drive by hand);
// false when the worker's flag was cleared or the logic stops meanwhile.
bool SleepTick(AppLogic* logic, const AppLogicWorker& worker)
{
    // The deadline is fixed once, so poll steps that oversleep do not add up within a tick. Each
    // tick sets its own deadline, though, so lateness does carry over from tick to tick.
    const QelTime deadline = QelTimeGetCurrentMonotonicTime() + kTick;
    for (;;)
    {
        // The flags are looked at before the clock: a worker stopped just as its deadline passes
        // reports false, not a completed tick.
        if (!worker.running.load() || !logic->running.load())
            return false;
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        if (now >= deadline)
            return true;
        // The last step is shortened to what is left. With 4 ms to go the thread sleeps 4 ms
        // rather than the full 10.
        QelThreadSleep(std::min(deadline - now, kPollStep));
    }
}

// Posts a worker's end; a lost post is the user's problem only while the
// library runs (a stopping logic refuses every post).
void PostEnd(AppLogic* logic, uint32_t code, const char* fn, const char* error)
{
    if (OnEvent(EVENT_SOURCE_INTERNAL, code, nullptr, 0, logic))
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "%s", error);
    // The failure is logged in any case. The user hears of it only while the logic runs and the
    // library status is 3, because a refused post is expected during shutdown.
    if (logic->running.load() && AppLogicRunningStatus_() == 3)
        AppLogicSendUserMessage(logic, ZELTO_CLIENT_USER_MESSAGE_QUEUE_INTERNAL_ERROR, nullptr);
}

const char* PrivacyText(bool on)
{
    return on ? "Privacy On" : "Privacy Off";
}

const char* MutedText(bool on)
{
    return on ? "muted" : "unmuted";
}

// Notes the request for the test hook, then passes it to the renderer. Without a monitor list the
// note reads 0 and -1; with {1, 0} and a count of 2 it reads 1 and 0. The caller must have checked
// logic->media, which is dereferenced here.
void FullScreen(AppLogic* logic, uint32_t count, const int32_t* monitors)
{
    {
        // The lock covers the bookkeeping only and is released before the renderer is called, so a
        // slow switch does not hold up other users of the monitor state.
        std::lock_guard<std::mutex> lock(g_monitorLock);
        g_appliedCount = count;
        ++g_switches;
        g_appliedMonitors[0] = monitors ? monitors[0] : 0;
        g_appliedMonitors[1] = monitors && count > 1 ? monitors[1] : -1;
    }
    QelAppRendererEnableFullScreen(&logic->media->renderer, count, monitors);
}

// Whether the cached screen list holds the monitor index.
bool KnownScreen(AppLogic* logic, int32_t index)
{
    // The screen count is read under the list's lock. The sign test comes first, so the cast to
    // unsigned sees non-negative indexes only.
    QelMutexLocker lock(&logic->screenListLock);
    return index >= 0 && static_cast<uint32_t>(index) < logic->screenCount;
}

} // namespace

// ------------------------------------------------------------ outgoing wait

void LogicHandleOutGoingCallRequest(AppLogic* logic)
{
    // A request in another state is dropped without a message, which keeps a second call from
    // restarting the wait of the first.
    if (logic->state != APP_STATE_IDLE)
        return;
    // The state is set before the worker starts, because the worker ends without a time-out as
    // soon as it finds another state after a tick.
    UpdateState(logic, APP_STATE_WAIT_CALLING);
    // A failed start leaves the state: the manager's answer still ends it.
    AppLogicStartWorker(logic, &logic->waitCallingThread, "AppLogicWaitCallingThread",
                        WaitCallingThreadEntry);
}

// Posts the time-out only after 30 full ticks in WAIT_CALLING. A cleared flag or a change of state
// ends the worker silently, since whoever caused it already handles the call.
void* WaitCallingThreadEntry(QelThread*, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    for (int round = 0; round < kWaitCallingRounds; ++round)
    {
        if (!SleepTick(logic, logic->waitCallingThread))
            return nullptr;
        if (logic->state != APP_STATE_WAIT_CALLING)
            return nullptr;
    }
    if (!OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_WAITCALLING_THREADEND_TIMEOUT, nullptr, 0,
                 logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "WaitCallingThreadEntry", "OnEvent() returned error!");
    return nullptr;
}

// ------------------------------------------------------------ calling

void* CallingThreadEntry(QelThread*, void* context)
{
    // Unlike the outgoing wait, each way out of this loop leads to the code below it, so a cancel,
    // a change of state and the end of the 35 rounds are all reported to the event thread.
    AppLogic* logic = static_cast<AppLogic*>(context);
    for (int round = 0; round < kCallingRounds; ++round)
    {
        if (!SleepTick(logic, logic->callingThread))
            break;
        // The flag is read again after the tick, so that a StopCalling arriving just then does not
        // let one more progress step go out.
        if (logic->state != APP_STATE_CALLING || !logic->callingThread.running.load())
            break;
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801, nullptr, 0);
    }
    // Sent after the last progress step and before the end is posted, so the page sees the
    // progress close before the event thread starts to clean up.
    AppLogicSendEvent(logic, kProgressEnd, nullptr, 0);
    PostEnd(logic, APP_INTERNALEVENT_CALLINGTHREADEND, "CallingThreadEntry",
            "OnEvent() returned error on calling thread end");
    return nullptr;
}

// Stops the worker before looking at the state, so the thread is cleaned up even when the call has
// already moved on. In that case no cancel is reported and the conference status is left to the
// new phase.
void CallingThreadEnd(AppLogic* logic)
{
    AppLogicStopWorker(logic, &logic->callingThread);
    if (logic->state != APP_STATE_CALLING)
        return;
    // A failed report is only logged. The status is cleared either way, so the client does not
    // stay in CALLING because the other side could not be told.
    if (!AppRavoEndpointReportCancelCall(Endpoint(logic)))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "CallingThreadEnd",
                      "AppRavoEndpointReportCancelCall() returned error");
    ClearConferenceStatus(logic);
}

// Does not wait for the worker. The cleared flag ends SleepTick at its next poll, the worker then
// posts its end, and CallingThreadEnd reports the cancel and clears the status from there.
void StopCalling(AppLogic* logic)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "StopCalling", "Stopping calling thread");
    logic->callingThread.running = false;
}

// ------------------------------------------------------------ answering

void* AnsweringThreadEntry(QelThread*, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    AppLogicWorker& worker = logic->answeringThread;
    // The wait is read once, in ticks; a later change of answerWait does not affect this worker.
    // With 0 the loop is skipped and the time-out is reported at once if the state is still
    // ANSWERING.
    uint32_t left = logic->answerWait;
    while (left != 0)
    {
        if (!SleepTick(logic, worker))
            break;
        // Counted down only after a full tick, so a stop leaves at least 1 here and the code below
        // can tell it from a wait that ran out.
        --left;
        if (logic->state != APP_STATE_ANSWERING)
        {
            worker.running = false;
            return nullptr;
        }
    }
    // Both tests are needed: the count excludes a stopped worker, and the state covers a zero
    // wait, which has not been through the check in the loop.
    if (left == 0 && logic->state == APP_STATE_ANSWERING)
    {
        AppLogicSendEvent(logic, kAnswerTimedOut, nullptr, 0);
        PostEnd(logic, APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT, "AnswerThreadEntry",
                "OnEvent() returned error!");
    }
    // The event thread joins the worker when it handles the time-out or
    // starts the next one.
    worker.running = false;
    return nullptr;
}

// ------------------------------------------------------------ cancel

void Cancel(AppLogic* logic, unsigned char terminate)
{
    const char* fn = "Cancel";
    // Read once, so that the branch taken and the state named in the log agree even if another
    // thread changes the state meanwhile.
    const int32_t state = logic->state;
    const char* name = AppLogicStateName(state);
    switch (state)
    {
    case APP_STATE_IDLE:
        if (logic->guestLogin)
        {
            ClearConferenceStatus(logic);
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Cancel in state %s. Guest login cancelled",
                          name);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Cancel in state %s and no valid guest login to cancel", name);
        }
        break;
    case APP_STATE_WAIT_CALLING:
        AppLogicStopWorker(logic, &logic->waitCallingThread);
        break;
    case APP_STATE_CALLING:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will end call", name);
        // Stored before the worker is told to stop, so the flag is already in place when the
        // worker's end is handled. The cancel itself is reported later, by CallingThreadEnd.
        logic->terminateRequested = terminate != 0;
        StopCalling(logic);
        break;
    case APP_STATE_JOINING:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will stop join", name);
        logic->terminateRequested = terminate != 0;
        if (logic->joinThread.running)
        {
            // The request is set before the empty queue entry is pushed, so a join worker woken by
            // that entry finds it. The entry carries no work of its own.
            logic->joinStopRequested = true;
            QelQueueTryPush(&logic->joinQueue, nullptr);
        }
        break;
    case APP_STATE_JOINED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will leave", name);
        logic->terminateRequested = terminate != 0;
        Leave(logic);
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "in state %s - nothing to do", name);
        break;
    }
}

// ------------------------------------------------------------ conference gate

bool LogicHandleSoapRequestForConference(AppLogic* logic,
                                         const ZeltoClientSoapRequestInput_* request)
{
    if (request == nullptr)
        return true;
    const char* format = nullptr;
    // The switch does two jobs: it picks the log text and separates conference requests from the
    // rest. Other types return true here, before the state check, and leave the join wishes alone.
    switch (request->typeRequest)
    {
    case ZELTO_SOAP_JOIN_CONFERENCE:
        format = "Request to join to conference with %s local mic %s and local speaker %s";
        break;
    case ZELTO_SOAP_JOIN_CONFERENCE_BY_NAME:
        format = "Request to join to conference by name with %s local mic %s and local speaker %s";
        break;
    case ZELTO_SOAP_START_MY_CONFERENCE:
        format = "Request to join to users self default room with %s local mic %s and local "
                 "speaker %s";
        break;
    case ZELTO_SOAP_DIRECT_CALL:
        format = "Request to make a direct call with %s local mic %s and local speaker %s";
        break;
    case ZELTO_SOAP_DIRECT_CALL_BY_NAME:
        format = "Request to make a direct call by name with %s local mic %s local speaker %s";
        break;
    case 56:
        format = "Request to join to IPC conference with %s local mic %s and local speaker %s";
        break;
    case ZELTO_SOAP_GUEST_LOG_IN:
        format = "Request to join to guest link with %s local mic %s and local speaker %s";
        break;
    case ZELTO_SOAP_ROOM_LINK_BY_KEY:
        format = "Request to join with room key with %s local mic %s and local speaker %s";
        break;
    default:
        return true;
    }
    const int32_t state = logic->state;
    // The check precedes the assignments below, so a refused request does not disturb the wishes
    // stored by an earlier one.
    if (state == APP_STATE_LEAVING || state == APP_STATE_CLEANUP_RETRY)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "LogicIsItSafeToEnterCallState",
                      "Current state is %d and therefore we can not process request=%d",
                      static_cast<int>(state), static_cast<int>(request->typeRequest));
        return false;
    }
    // Only the value 1 counts as yes; 0 and 2 both give false. All three wishes are overwritten
    // with each accepted conference request, so none is carried over from the last one.
    logic->cameraHiddenOnJoin = request->videoPrivacy == 1;
    logic->muteMicrophoneOnJoin = request->microphoneMute == 1;
    logic->muteSpeakerOnJoin = request->speakerMute == 1;
    // Each format above must take exactly three strings in this order: privacy, microphone,
    // speaker.
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicHandleSoapRequestForConference", format,
                  PrivacyText(logic->cameraHiddenOnJoin), MutedText(logic->muteMicrophoneOnJoin),
                  MutedText(logic->muteSpeakerOnJoin));
    return true;
}

// ------------------------------------------------------------ in-call controls

uint32_t AppBandwidthForLevel(int32_t level)
{
    switch (level)
    {
    case 1:
        return 1048576;
    case 2:
        return 2097152;
    case 3:
        return 3145728;
    case 4:
        return 4120576;
    case 5:
        return 524288;
    case 6:
        return 6291456;
    case 7:
        return 786432;
    case 384:
        return 393216;
    default:
        return 0;
    }
}

void ChangeBandwidths(AppLogic* logic, int32_t level)
{
    QelLocalParticipant* local = AppLocalParticipant(logic);
    if (local == nullptr || !logic->mediaReady)
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ChangeBandwidths", "val: %d", static_cast<int>(level));
    const int32_t limit = logic->bindUserReceiveLimit;
    // A limit from 0 to 100000000 is used as it is; -1 or 200000000 both become 100000000. This is
    // applied for any level, even one without a preset.
    QelLocalParticipantSetMaxReceiveBandwidth(local, limit >= 0 && static_cast<uint32_t>(limit) <=
                                                                       kMaxReceiveBandwidth
                                                         ? static_cast<uint32_t>(limit)
                                                         : kMaxReceiveBandwidth);
    const uint32_t rate = AppBandwidthForLevel(level);
    // An unknown level yields 0 and leaves the current send bandwidth untouched.
    if (rate != 0)
        SetMaxSendBandwidth(logic, rate, true);
}

void SetMonitors(AppLogic* logic, const AppGuiMonitorParams* params)
{
    const char* fn = "SetMonitors";
    if (logic->media == nullptr || !logic->mediaReady)
        return;
    if (params == nullptr)
    {
        int32_t count;
        {
            // Copied out under the lock, which must be released before FullScreen: that function
            // takes the same non-recursive mutex, and holding it across the call would deadlock.
            std::lock_guard<std::mutex> lock(g_monitorLock);
            count = g_monitorCount;
        }
        if (count == 1)
            FullScreen(logic, 1, nullptr);
        else
            FullScreen(logic, 2, kReapplyMonitors);
        return;
    }
    const int32_t count = params->numMonitors;
    // Indexes are checked for a two-monitor request only, as a one-monitor switch names none. The
    // refusal comes before anything is remembered, so the previous choice stays in force.
    if (count == 2)
    {
        // The indexes come from the page: one the screen list does not hold
        // would put a window on no screen.
        for (int32_t index : params->monitors)
        {
            if (!KnownScreen(logic, index))
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "Monitor index %d is not in the screen list; full screen refused",
                              static_cast<int>(index));
                return;
            }
        }
    }
    int32_t monitors[2];
    {
        std::lock_guard<std::mutex> lock(g_monitorLock);
        g_monitorCount = count;
        if (count == 2)
        {
            g_lastMonitors[0] = params->monitors[0];
            g_lastMonitors[1] = params->monitors[1];
        }
        // A local copy, so that FullScreen can run after the lock is released and still get a
        // matching pair.
        monitors[0] = g_lastMonitors[0];
        monitors[1] = g_lastMonitors[1];
    }
    if (count == 2)
        FullScreen(logic, 2, monitors);
    else if (count == 1)
        FullScreen(logic, 1, nullptr);
    if (params->report)
    {
        const int32_t one = 1;
        AppLogicSendPrivateEvent(logic, kFullScreenApplied, &one, sizeof(one));
    }
}

// ------------------------------------------------------------ test hooks

uint32_t AppCallsGetFullScreenForTesting(uint32_t* count, int32_t monitors[2])
{
    // All values are read under one lock, so they belong to the same switch.
    std::lock_guard<std::mutex> lock(g_monitorLock);
    *count = g_appliedCount;
    monitors[0] = g_appliedMonitors[0];
    monitors[1] = g_appliedMonitors[1];
    return g_switches;
}

void AppCallsResetForTesting()
{
    // Restores the start values of the process-wide state. The renderer is not called, so windows
    // already in full screen stay as they are.
    std::lock_guard<std::mutex> lock(g_monitorLock);
    g_monitorCount = 1;
    g_lastMonitors[0] = 0;
    g_lastMonitors[1] = 1;
    g_appliedCount = 0;
    g_switches = 0;
    g_appliedMonitors[0] = g_appliedMonitors[1] = -1;
}
