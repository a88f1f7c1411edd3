// The call state machine: the manager's call commands, the results of the
// join, leave and cleanup threads, the remote disconnect, and the answer and
// decline of the page, each a row of the transition table below.
#include "AppCalls.h"
#include "AppConfiguration.h"
#include "AppFecc.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZeltoClientOutEvents.h"

#include <cstring>

namespace
{

constexpr QelTime kRequeueGap = 100 * 1000 * 1000; // 100 ms
// Each requeue sleeps 100 ms, so 61 of them give a running leave or cleanup a little over 6
// seconds to finish before RavoJoin gives up.
constexpr int32_t kMaxJoinRequeues = 61;

// One row per AppState_ value in enum order, because the state itself is the index: a new state
// needs its row at the same position. APP_STATE_WAIT_CALLING shows as public state 0, like idle.
// The two retry states show 3, like joining, so a join being retried does not look like a call
// that is ending, which shows 5.
struct StateRow
{
    const char* name;
    int32_t publicState;
};
// Printed name and public call state (out-event 2500) of each state.
constexpr StateRow kStates[] = {
    {"APP_STATE_IDLE", 0},    {"APP_STATE_ANSWERING", 1},     {"<Unknown>", 0},
    {"APP_STATE_CALLING", 2}, {"APP_STATE_ACCEPTED", 3},      {"APP_STATE_JOINING", 3},
    {"APP_STATE_JOINED", 4},  {"APP_STATE_LEAVING", 5},       {"APP_STATE_LEAVING_RETRY", 3},
    {"APP_STATE_CLEANUP", 5}, {"APP_STATE_CLEANUP_RETRY", 3},
};

// Looked up afresh on every use, and null while the logic has no manager client.
AppRavoEndpoint_* Endpoint(AppLogic* logic)
{
    return logic->ravoClient ? AppRavoClientGetEndpoint(logic->ravoClient) : nullptr;
}

// Gives the caller its own copy, which stays valid after the request the text came from is closed.
// A null text becomes an empty string.
std::string Text(const QelString* text)
{
    return text ? std::string(QelStringGetCStr(text)) : std::string();
}

// A null source counts as empty text, so the target is cleared and does not keep the value of an
// earlier call.
void Copy(char* to, size_t capacity, const char* from)
{
    QelStrLCpy(to, from ? from : "", capacity);
}

bool InStates(int32_t state, std::initializer_list<int32_t> states)
{
    for (int32_t s : states)
        if (s == state)
            return true;
    return false;
}

void ReportLeave(AppLogic* logic)
{
    AppRavoEndpointReportLeave(Endpoint(logic));
}

// Re-posts a manager command after 100 ms; the request stays with the new
// event (closed with it if that event is lost).
bool Requeue(AppLogic* logic, uint32_t code, void* request, const char* fn)
{
    // The handler sleeps on the event thread, so nothing else on the queue is handled for these
    // 100 ms. The command then goes behind the events already waiting, among which may be the
    // thread end that moves the state on.
    QelThreadSleep(kRequeueGap);
    // The event's payload is the pointer itself, not the request it points to, hence the address
    // of the variable and the size of a pointer.
    if (OnEvent(EVENT_SOURCE_RAVO, code, &request, sizeof(request), logic))
        return true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "OnEvent() returned error!");
    if (AppLogicRunningStatus_() == 3)
        AppLogicSendUserMessage(logic, ZELTO_CLIENT_USER_MESSAGE_QUEUE_INTERNAL_ERROR, nullptr);
    // No event took the request over, so it is still owned here; the code tells which kind of
    // request has to be closed.
    AppLogicCloseRavoRequest(logic, code, request);
    return false;
}

// Joins the thread as well as clearing its flag, so it also serves when the thread has already
// ended by itself and posted its timeout.
void StopWaitCalling(AppLogic* logic)
{
    AppLogicStopWorker(logic, &logic->waitCallingThread);
}

// Takes an incoming call from idle to answering. The caller's name and the answer time are read
// out of the request first, then the request is closed, then the page is told and the answer timer
// started.
void RavoInvite(AppLogic* logic, AppRavoEndpointInviteRequest_* request)
{
    const char* fn = "RavoInvite";
    const int32_t state = logic->state;
    // The old call is nearly gone, so the invite is tried again later instead of being refused.
    // The retry variants of these states are not included: there the logic is about to rejoin its
    // conference, and the caller gets busy.
    if (state == APP_STATE_LEAVING || state == APP_STATE_CLEANUP)
    {
        Requeue(logic, APP_RAVO_EVENT_INVITE, request, fn);
        return;
    }
    // Any other state means a call is in progress. The busy answer goes out and the request is
    // closed without touching the data of that call.
    if (state != APP_STATE_IDLE)
    {
        AppRavoEndpointReportAnswer(Endpoint(logic), APP_RAVO_RING_BUSY);
        AppRavoEndpointInviteClose(Endpoint(logic), request);
        return;
    }
    UpdateState(logic, APP_STATE_ANSWERING);
    const QelString* from = AppRavoEndpointGetInviteFrom(request);
    if (from)
        ParseInviteSource(logic, QelStringGetCStr(from));
    const bool autoAnswer =
        logic->configuration && AppConfigurationAutoAnswerEnabled(logic->configuration);
    // Has to be read before the request is closed below. With automatic answering the wait is 0,
    // which also means that no answering thread is started.
    logic->answerWait = autoAnswer ? 0 : AppRavoEndpointGetInviteAnswerWait(request);
    if (!AppRavoEndpointInviteClose(Endpoint(logic), request))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointJoinResponse() returned error");
        return;
    }
    {
        // Requests copy the call title, invite source and router under this lock.
        QelMutexLocker lock(&logic->requestLock);
        // The call types set in this file are 0 for a conference, 1 for an outgoing call and 2 for
        // an incoming one.
        logic->callType = 2;
        Copy(logic->callTitle, sizeof(logic->callTitle), logic->inviteSource);
    }
    ZeltoClientOutEventIncomingCall_ incoming{};
    Copy(incoming.invitingUser, sizeof(incoming.invitingUser), logic->inviteSource);
    incoming.onCallFlag = logic->directCall ? 1 : 0;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL, &incoming, sizeof(incoming));
    // The answering thread is what later raises the timeout handled by AnswerTimeout. If it cannot
    // start, the call is kept and the wait set to 0, so the call goes on without a time limit from
    // this thread.
    if (logic->answerWait != 0 &&
        !AppLogicStartWorker(logic, &logic->answeringThread, "AppLogicAnsweringThread",
                             AnsweringThreadEntry))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartAnswer() returned error!");
        logic->answerWait = 0;
    }
}

// The manager confirms that an outgoing call is ringing. Only APP_STATE_WAIT_CALLING acts on it;
// the other states just log. The request is closed at the end on every path.
void RavoCalling(AppLogic* logic, AppRavoEndpointCallingRequest_* request)
{
    const char* fn = "RavoCalling";
    const int32_t state = logic->state;
    if (state == APP_STATE_WAIT_CALLING)
    {
        // The wait for this very indication is over, so its thread is joined before the calling
        // thread takes its place.
        StopWaitCalling(logic);
        Copy(logic->callingToUser, sizeof(logic->callingToUser),
             Text(AppRavoEndpointGetCallingToUser(request)).c_str());
        ZeltoClientOutEventProgress_ progress{};
        progress.numProgressSteps = 31;
        Copy(progress.caption, sizeof(progress.caption), logic->callingToUser);
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_PROGRESS_800, &progress, sizeof(progress));
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "RAVO Calling - Beginning to start progress indicator");
        // Set before the join request arrives: RavoJoin leaves the call type and title alone for a
        // direct call, and the end reasons are chosen by this flag.
        logic->directCall = true;
        UpdateState(logic, APP_STATE_CALLING);
        {
            QelMutexLocker lock(&logic->requestLock);
            logic->callType = 1;
            Copy(logic->callTitle, sizeof(logic->callTitle), logic->callingToUser);
        }
        // Without the calling thread the call cannot go on, so the status is cleared and the page
        // gets event 802, as it does when the wait for the calling indication times out.
        if (!AppLogicStartWorker(logic, &logic->callingThread, "AppLogicCallingThread",
                                 CallingThreadEntry))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "StartCalling", "QelThreadStart() returned error!");
            logic->callingThread.running = false;
            ClearConferenceStatus(logic);
            AppLogicSendEvent(logic, 802, nullptr, 0);
        }
    }
    else if (state == APP_STATE_JOINED)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Calling while in state APP_STATE_JOINED - no other action allowed");
    }
    else if (state == APP_STATE_JOINING)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Received RAVO calling request in state APP_STATE_JOINING - no other action "
                      "allowed");
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Reject called in state %s on a multipoint conference",
                      AppLogicStateName(state));
    }
    // Closed only here because the called user's name is read from the request further up.
    if (!AppRavoEndpointCallingClose(Endpoint(logic), request))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointCallingResponse() returned error");
}

// Ends an outgoing call that the other side did not take. The reason is fetched first, since the
// request is closed before anything else is decided.
void RavoReject(AppLogic* logic, AppRavoEndpointRejectRequest_* request)
{
    const char* fn = "RavoReject";
    const int32_t reason = AppRavoEndpointGetRejectReason(request);
    if (!AppRavoEndpointRejectClose(Endpoint(logic), request))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointRejectResponse() returned error");
        return;
    }
    const int32_t state = logic->state;
    if (state == APP_STATE_CALLING)
    {
        ReportLeave(logic);
        // Only the flag is cleared here; the thread is not joined in this handler. Its end is
        // handled separately, through APP_INTERNALEVENT_CALLINGTHREADEND.
        logic->callingThread.running = false;
        // Reason 3 (declined) becomes message 47, reason 2 (not answered) message 37, and any
        // other reason stays at 32. A call to "ann" that nobody answers thus sends message 37 with
        // the text "ann", while message 32 goes out without a name.
        int32_t message = 32;
        if (reason == 3)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Initiated call to <%s> was declined",
                          logic->callingToUser);
            message = 47;
        }
        else if (reason == 2)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Initiated call to <%s> was not answered",
                          logic->callingToUser);
            message = 37;
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Initiated call to <%s> failed",
                          logic->callingToUser);
        }
        logic->pendingEndReason = message;
        AppLogicSendUserMessage(logic, message, message == 32 ? nullptr : logic->callingToUser);
        // The specific code stands only while the message is sent; ClearConferenceStatus then runs
        // with 105 in this field.
        logic->pendingEndReason = 105;
        ClearConferenceStatus(logic);
    }
    else if (state == APP_STATE_WAIT_CALLING)
    {
        // The call had not yet reached APP_STATE_CALLING, so there is no calling thread or call
        // title from RavoCalling to undo. The logic goes back to idle without a user message.
        StopWaitCalling(logic);
        UpdateState(logic, APP_STATE_IDLE);
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "AppLogic - RavoReject() Not currently in APP_STATE_CALLING, expecting to be "
                      "in this state.  No action taken.");
    }
}

// Shared end of a call that rang or was accepted but never joined. The text is the log format with
// the state name as its only argument, so it may hold one %s or none. The end reason is set before
// the status is cleared.
void EndIncomingCall(AppLogic* logic, const char* fn, const char* text)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, text, AppLogicStateName(logic->state));
    AppLogicSendEvent(logic, 1301, nullptr, 0);
    SetConferenceEndReason(logic, 46);
    ClearConferenceStatus(logic);
}

// The caller gave up. This matters only until the join starts: from APP_STATE_JOINING on, the call
// is ended by RavoLeave or RemoteDisconnect, and a cancel is merely logged.
void RavoCancel(AppLogic* logic, AppRavoEndpointCancelRequest_* request)
{
    const char* fn = "RavoCancel";
    if (!AppRavoEndpointCancelClose(Endpoint(logic), request))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointLeaveResponse() returned error");
        return;
    }
    const int32_t state = logic->state;
    if (state == APP_STATE_ANSWERING || state == APP_STATE_ACCEPTED)
        EndIncomingCall(
            logic, fn,
            "Leave while in state APP_STATE_ANSWERING or APP_STATE_ACCEPTED. Ending call");
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Reject called in state %s",
                      AppLogicStateName(state));
}

// Starts the join the manager asks for, whether for a conference, for an outgoing call after
// RavoCalling or for an incoming one after RavoAnswer. In the other states the request is either
// put back on the queue or refused, and a refusal is reported to the manager as a leave.
void RavoJoin(AppLogic* logic, AppRavoEndpointJoinRequest_* request)
{
    const char* fn = "RavoJoin";
    const int32_t state = logic->state;
    if (InStates(state,
                 {APP_STATE_IDLE, APP_STATE_CALLING, APP_STATE_ACCEPTED, APP_STATE_WAIT_CALLING}))
    {
        if (state == APP_STATE_WAIT_CALLING)
            StopWaitCalling(logic);
        // Set before the join thread exists, because JoinEnded accepts a good result only in this
        // state.
        UpdateState(logic, APP_STATE_JOINING);
        // The three texts are copied out here since the request is closed before they are last
        // needed.
        const std::string address = Text(AppRavoEndpointGetJoinRouterAddress(request));
        const std::string router = Text(AppRavoEndpointGetJoinRouterId(request));
        const std::string conference = Text(AppRavoEndpointGetJoinConferenceId(request));
        // The limit is the field size less the terminator: 128 - 1 for the address, and likewise
        // 64 - 1 and 190 - 1 below. A longer value is logged and cut to fit, and the join still
        // goes ahead.
        if (address.size() > 127)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Server URL too long");
        {
            QelMutexLocker lock(&logic->requestLock);
            Copy(logic->routerAddress, sizeof(logic->routerAddress), address.c_str());
        }
        if (router.size() > 63)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Router ID too long");
        Copy(logic->routerId, sizeof(logic->routerId), router.c_str());
        if (conference.size() > 189)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Conference ID too long");
        Copy(logic->conferenceId, sizeof(logic->conferenceId), conference.c_str());
        if (!AppRavoEndpointJoinClose(Endpoint(logic), request))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointJoinResponse() returned error");
        // The manager hears of the join before the attempt is made; each failure further down
        // therefore has to take it back with ReportLeave. A failed report is logged and does not
        // stop the join.
        if (!AppRavoEndpointReportJoin(Endpoint(logic), logic->conferenceId, logic->routerId))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointReportJoin() returned error");
        // A direct call already has its type and title, with the other party's name, from
        // RavoCalling or RavoInvite. Only a conference is titled by its id.
        if (!logic->directCall)
        {
            QelMutexLocker lock(&logic->requestLock);
            logic->callType = 0;
            Copy(logic->callTitle, sizeof(logic->callTitle), logic->conferenceId);
        }
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Request to join conference %s at router %s using address %s",
                      logic->conferenceId, logic->routerId, logic->routerAddress);
        logic->forceProxy =
            logic->configuration && AppConfigurationForceProxyEnabled(logic->configuration);
        // Marks a first attempt; RetryJoin sets it to true for the later ones.
        logic->joinRetry = false;
        if (StartJoin(logic))
        {
            // The count belongs to one run of requeues, so each way out of this function resets it
            // except the requeue itself.
            ravoRetriesForJoin = 0;
            return;
        }
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartJoin() returned error!");
        AppLogicSendUserMessage(logic, 42, nullptr);
        ClearConferenceStatus(logic);
        ReportLeave(logic);
        ravoRetriesForJoin = 0;
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Unexpected state of %s!", AppLogicStateName(state));
    if (state == APP_STATE_LEAVING || state == APP_STATE_CLEANUP)
    {
        // The count runs from 0 to 60 for the 61 permitted requeues. When the join comes round
        // once more the count is 61, and the user gets message 104 instead.
        if (ravoRetriesForJoin < kMaxJoinRequeues)
        {
            ++ravoRetriesForJoin;
            Requeue(logic, APP_RAVO_EVENT_JOIN, request, fn);
            // The manager is told on each round that the client is not in the conference. The
            // request must not be closed here: it now belongs to the new event, or Requeue has
            // closed it already.
            ReportLeave(logic);
            return;
        }
        ravoRetriesForJoin = 0;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "We are stopping any further retries to prevent flooding the network!. But "
                      "client needs to restart");
        AppLogicSendUserMessage(logic, 104, nullptr);
    }
    else
    {
        // Message 52 is for a value outside the AppState_ range. Message 51 is for a known state
        // in which no join can start: answering, joining, joined, or one of the two retry states.
        AppLogicSendUserMessage(logic, state > APP_STATE_CLEANUP_RETRY || state < 0 ? 52 : 51,
                                nullptr);
    }
    AppRavoEndpointJoinClose(Endpoint(logic), request);
    ReportLeave(logic);
    ravoRetriesForJoin = 0;
}

// The manager ends the call. What happens depends on how far it got: a ringing or accepted call
// ends at once, a running join is told to stop, and a joined one waits for the router to
// disconnect.
void RavoLeave(AppLogic* logic, AppRavoEndpointLeaveRequest_* request)
{
    const char* fn = "RavoLeave";
    if (!AppRavoEndpointLeaveClose(Endpoint(logic), request))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointLeaveResponse() returned error!");
        return;
    }
    const int32_t state = logic->state;
    const char* name = AppLogicStateName(state);
    switch (state)
    {
    case APP_STATE_ANSWERING:
    case APP_STATE_ACCEPTED:
        EndIncomingCall(logic, fn, "in state %s, will end call");
        break;
    case APP_STATE_JOINING:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will stop join", name);
        // Both this case and the joined one below record 39 for a direct call and 77 for a
        // conference.
        SetConferenceEndReason(logic, logic->directCall ? 39 : 77);
        if (logic->joinThread.running)
        {
            // The flag goes first, so that the join thread finds it set when the empty queue entry
            // wakes it. JoinEnded reads the flag too, and then treats a retry or timeout result as
            // a failed join.
            logic->joinStopRequested = true;
            QelQueueTryPush(&logic->joinQueue, nullptr);
        }
        break;
    case APP_STATE_JOINED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "in state %s, will wait for remote disconnect from router", name);
        // The state stays APP_STATE_JOINED on purpose: RemoteDisconnect does the cleanup and
        // ignores the event in any other state.
        SetConferenceEndReason(logic, logic->directCall ? 39 : 77);
        AppFeccClearFeccControlState(logic);
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "in unexpected state %s", name);
        break;
    }
}

// The check to make before media is used after a thread has ended; JoinGoodSteps and the cleanup
// path rely on their callers having made it.
bool HaveParticipant(AppLogic* logic)
{
    return logic->media != nullptr && logic->media->participant != nullptr;
}

// Drops either the whole media object or just its participant, as destroyMediaObjectAtCleanup
// says. CleanupDone calls it after joining the cleanup thread. The log lines carry that function's
// name.
void ReleaseMedia(AppLogic* logic)
{
    const char* fn = "CleanupDone";
    if (logic->destroyMediaObjectAtCleanup)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Executing DestroyQelAppObj()");
        DestroyQelAppObj(logic);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "returned from DestroyQelAppObj()");
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Executing DestroyQelAppParticipant()");
        DestroyQelAppParticipant(logic);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "returned from DestroyQelAppParticipant()");
    }
}

// Only ever reports the muted state; there is no counterpart here for unmuting.
void SendMuted(AppLogic* logic, int32_t code)
{
    ZeltoClientOutEventMuted_ muted{};
    muted.isMuted = 1;
    AppLogicSendEvent(logic, code, &muted, sizeof(muted));
}

// Does nothing while the thread runs, so joining again does not start a second one. A failed start
// is logged and the conference goes on without statistics.
void StartStatistics(AppLogic* logic)
{
    if (logic->statThread.running)
        return;
    logic->statisticsLogging = false;
    if (!AppLogicStartWorker(logic, &logic->statThread, "AppLogicStatThread",
                             StatisticsThreadEntry))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "StartStatistics", "StartStatistics() returned error!");
}

// Brings a fresh conference in line with the mute choices made before it, then reports it active.
// It uses media without a check, so JoinEnded calls it only after HaveParticipant.
void JoinGoodSteps(AppLogic* logic)
{
    const char* fn = "JoinGood";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Now in conference");
    QelApp_* media = logic->media;
    // One call silences the microphone for both causes, but each cause has its own event, so the
    // page may get two. With no microphone in use, nothing is unshared and neither event is sent.
    if ((logic->serverMutedAudio || logic->muteMicrophoneOnJoin) &&
        QelAppCapturerGetMic_(&media->capturer))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                      "calling QelAppCapturerUnshareAudio_() to enforce server side muting");
        QelAppCapturerUnshareAudio_(&media->capturer);
        if (logic->serverMutedAudio)
            SendMuted(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN);
        if (logic->muteMicrophoneOnJoin)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "sending ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN");
            SendMuted(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN);
        }
    }
    // Unlike the microphone, the camera yields a single event: the user's own choice to hide it
    // takes precedence over the server's mute.
    if ((logic->cameraHiddenOnJoin || logic->serverMutedVideo) &&
        QelAppCapturerGetCamera_(&media->capturer))
    {
        LogicStartStopCamera(logic, 2);
        SendMuted(logic, logic->cameraHiddenOnJoin ? ZELTO_CLIENT_OUT_EVENT_MUTED_VIDEO
                                                   : ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO);
    }
    // Only the event is sent at this point; the speaker itself is not touched here.
    if (logic->muteSpeakerOnJoin)
        SendMuted(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT);
    // A lecture mode command that came in before the conference was joined is carried out now.
    ApplyPendingLectureModeCommand(logic, fn);
    StartStatistics(logic);
    AppFeccSubscribeNotifyFeccEvent();
    // Without a configuration the participant names are shown.
    const bool labels =
        !logic->configuration || AppConfigurationGetShowConfParticipantName(logic->configuration);
    QelAppRendererEnableLabels(&media->renderer, labels);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Display name is tuned %s", labels ? "on" : "off");
    // The page is told in either case; suppression only swaps the event for its silent variant.
    if (logic->conferenceActiveSuppressed)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE suppressed");
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE_SILENT, nullptr, 0);
    }
    else
    {
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE, nullptr, 0);
    }
}

// Reads just the first byte of the payload. A missing payload counts as false.
bool PayloadTrue(const void* payload)
{
    return payload != nullptr && *static_cast<const uint8_t*>(payload) != 0;
}

// Turns the join thread's result into the next step: joined, failed, or another attempt. The
// thread is joined first, whatever the result, so that a later attempt can use the same worker
// record.
void JoinEnded(AppLogic* logic, uint32_t code, const void* payload)
{
    AppLogicStopWorker(logic, &logic->joinThread);
    const bool terminate = PayloadTrue(payload);
    switch (code)
    {
    case APP_INTERNALEVENT_JOINTHREADEND_GOOD:
        if (terminate)
        {
            // The join succeeded but the call is to end, so it is undone without a retry; the
            // retry cases pass true as the last argument.
            EndJoin(logic, true, false);
        }
        else if (logic->state == APP_STATE_JOINING && HaveParticipant(logic))
        {
            UpdateState(logic, APP_STATE_JOINED);
            JoinGoodSteps(logic);
        }
        else
        {
            // The thread reports success, yet the state has moved on or the participant is gone,
            // so there is nothing left to go on with.
            AppLogicSendUserMessage(logic, 42, nullptr);
            ClearConferenceStatus(logic);
        }
        break;
    case APP_INTERNALEVENT_JOINTHREADEND_BAD:
        JoinBad(logic);
        break;
    case APP_INTERNALEVENT_JOINTHREADEND_RETRY:
    case APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT:
        // A stop asked for during the attempt wins over trying again.
        if (terminate || logic->joinStopRequested)
            JoinBad(logic);
        else
            EndJoin(logic, code == APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT, true);
        break;
    default:
        break;
    }
    // Cleared only after the switch, which still reads it, so that a stop meant for this attempt
    // does not affect the next.
    logic->joinStopRequested = false;
}

// Second stage of leaving: once the leave thread is done, the cleanup thread is started, and its
// end leads to CleanupDone.
void LeaveDone(AppLogic* logic)
{
    const char* fn = "LeaveDone";
    AppLogicStopWorker(logic, &logic->leaveThread);
    const int32_t state = logic->state;
    if ((state == APP_STATE_LEAVING || state == APP_STATE_LEAVING_RETRY) && HaveParticipant(logic))
    {
        // The state carries the purpose along: a plain leave goes from 7 to 9 and ends the call,
        // while a leave for a retry goes from 8 to 10, from which CleanupDone joins again.
        UpdateState(logic,
                    state == APP_STATE_LEAVING ? APP_STATE_CLEANUP : APP_STATE_CLEANUP_RETRY);
        if (StartCleanup(logic))
            return;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartCleanup() returned error!");
        AppLogicSendUserMessage(logic, 33, nullptr);
        // CleanupDone will not run now, so the end of the conference is reported here. On the
        // retry path this event is not sent.
        if (state == APP_STATE_LEAVING)
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
        ClearConferenceStatus(logic);
        return;
    }
    AppLogicSendUserMessage(logic, 33, nullptr);
    ClearConferenceStatus(logic);
}

// Starts another attempt without a new request from the manager. The conference id, router id and
// address that RavoJoin stored are not set again here.
void RetryJoin(AppLogic* logic)
{
    UpdateState(logic, APP_STATE_JOINING);
    logic->joinRetry = true;
    if (StartJoin(logic))
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "RetryJoin", "StartJoin() returned error!");
    AppLogicSendUserMessage(logic, 33, nullptr);
    ClearConferenceStatus(logic);
}

// Last stage of leaving. The media is released once the cleanup thread has been joined, and the
// state then decides between ending the call and joining again.
void CleanupDone(AppLogic* logic)
{
    AppLogicStopWorker(logic, &logic->cleanupThread);
    // Taken before the calls below, so the decision rests on the state in which the cleanup ended.
    const int32_t state = logic->state;
    ReleaseMedia(logic);
    switch (state)
    {
    case APP_STATE_CLEANUP:
        ClearConferenceStatus(logic);
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr, 0);
        break;
    case APP_STATE_CLEANUP_RETRY:
        RetryJoin(logic);
        break;
    // The cleanup ended although the state never moved on to APP_STATE_CLEANUP_RETRY. The user
    // gets message 33, but the join is still retried.
    case APP_STATE_LEAVING_RETRY:
        AppLogicSendUserMessage(logic, 33, nullptr);
        RetryJoin(logic);
        break;
    default:
        AppLogicSendUserMessage(logic, 33, nullptr);
        ClearConferenceStatus(logic);
        break;
    }
}

// The user let the call ring too long. The manager is told that it was not answered, and the call
// is cleared.
void AnswerTimeout(AppLogic* logic)
{
    const char* fn = "AnswerTimeout";
    AppLogicStopWorker(logic, &logic->answeringThread);
    // RavoAnswer does not stop the answering thread, so its timeout can arrive after the call was
    // accepted. The thread has been joined by then and the event is otherwise ignored.
    if (logic->state != APP_STATE_ANSWERING)
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "No response from user. Terminating call");
    if (!AppRavoEndpointReportAnswer(Endpoint(logic), APP_RAVO_RING_NOT_ANSWERED))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointReportAnswer() returned error");
    SetConferenceEndReason(logic, logic->directCall ? 90 : 83);
    ClearConferenceStatus(logic);
}

// Only ever switches an option on: a setting that is off leaves an earlier choice as it was.
// JoinGoodSteps acts on the three flags once the conference is joined.
void SetMuteOptionsFromGlobalSettings(AppLogic* logic)
{
    const char* fn = "SetMuteOptionsFromGlobalSettings";
    AppConfiguration* c = logic->configuration;
    if (!c)
        return;
    if (AppConfigurationHideCameraOnJoinEnabled(c))
    {
        logic->cameraHiddenOnJoin = true;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Camera to be muted because of global setting");
    }
    if (AppConfigurationMuteSpeakerOnJoinEnabled(c))
    {
        logic->muteSpeakerOnJoin = true;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Speaker to be muted because of global setting");
    }
    if (AppConfigurationMuteMicrophoneOnJoinEnabled(c))
    {
        logic->muteMicrophoneOnJoin = true;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Microphone to be muted because of global setting");
    }
}

} // namespace

const char* AppLogicStateName(int32_t state)
{
    return state >= 0 && state <= APP_STATE_CLEANUP_RETRY ? kStates[state].name : "<Unknown>";
}

int32_t AppLogicPublicCallState(int32_t state)
{
    // A value outside the table is reported as 0, the same as idle.
    return state >= 0 && state <= APP_STATE_CLEANUP_RETRY ? kStates[state].publicState : 0;
}

// Stores the state, then tells the page. The event goes out on every call, even if the public
// value stays the same: going from accepted to joining sends 3 twice. Threads and call data are
// left to the caller.
void UpdateState(AppLogic* logic, int32_t state)
{
    logic->state = state;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "UpdateState", "Changing Call state to %s",
                  AppLogicStateName(state));
    int32_t publicState = AppLogicPublicCallState(state);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CALL_STATE, &publicState, sizeof(publicState));
}

// Splits the invite's source into the kind of call and the name. " Conf: Weekly" gives directCall
// false and the source "Weekly"; a plain "ann" gives true and "ann". A null source changes neither
// field.
void ParseInviteSource(AppLogic* logic, const char* source)
{
    if (source == nullptr)
        return;
    while (*source == ' ')
        ++source;
    // The prefix must match exactly, including case; anything else is taken as a direct call with
    // the whole text as the name.
    if (std::strncmp(source, "Conf:", 5) == 0)
    {
        source += 5;
        logic->directCall = false;
    }
    else if (std::strncmp(source, "Call:", 5) == 0)
    {
        source += 5;
        logic->directCall = true;
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "ParseInviteSource",
                      "Invite source without qualifier. Assuming point-to-point call");
        logic->directCall = true;
    }
    // Spaces may also follow the prefix, hence the second pass.
    while (*source == ' ')
        ++source;
    QelMutexLocker lock(&logic->requestLock);
    Copy(logic->inviteSource, sizeof(logic->inviteSource), source);
}

// Entry point for the manager's six call commands. Each handler takes over the request and has to
// see that it is closed or handed on to a new event.
void AppLogicHandleRavoCallEvent(AppLogic* logic, uint32_t code, void* request)
{
    static const char* const kAnnouncements[] = {
        "Received an invite to a point-to-point call",
        "Received a calling indication",
        "Received a call rejected indication",
        "Received call cancel request",
        "Received conference join request",
        "Received request to leave conference",
    };
    // The texts are indexed by the distance from APP_RAVO_EVENT_INVITE, so their order must follow
    // the event codes, and the caller must pass only codes from this group.
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnRavoEvent", "%s",
                  kAnnouncements[code - APP_RAVO_EVENT_INVITE]);
    // The handlers read from or close their request, so none of them runs without one. An empty
    // invite or join leaves no message beyond the announcement above.
    if (request == nullptr)
    {
        switch (code)
        {
        case APP_RAVO_EVENT_CALLING:
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "RavoCalling",
                          "RAVO Calling event received with no parameters");
            break;
        case APP_RAVO_EVENT_REJECT:
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "RavoReject",
                          "RAVO Rejected (StopAlert) event received with no parameters");
            break;
        case APP_RAVO_EVENT_CANCEL:
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "RavoCancel", "Leave called with no parameters");
            break;
        case APP_RAVO_EVENT_LEAVE:
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "RavoLeave", "called with empty request!");
            break;
        default:
            break;
        }
        return;
    }
    // The code alone tells the type behind the untyped pointer, so each case must cast to the type
    // its event was posted with.
    switch (code)
    {
    case APP_RAVO_EVENT_INVITE:
        RavoInvite(logic, static_cast<AppRavoEndpointInviteRequest_*>(request));
        break;
    case APP_RAVO_EVENT_CALLING:
        RavoCalling(logic, static_cast<AppRavoEndpointCallingRequest_*>(request));
        break;
    case APP_RAVO_EVENT_REJECT:
        RavoReject(logic, static_cast<AppRavoEndpointRejectRequest_*>(request));
        break;
    case APP_RAVO_EVENT_CANCEL:
        RavoCancel(logic, static_cast<AppRavoEndpointCancelRequest_*>(request));
        break;
    case APP_RAVO_EVENT_JOIN:
        RavoJoin(logic, static_cast<AppRavoEndpointJoinRequest_*>(request));
        break;
    case APP_RAVO_EVENT_LEAVE:
        RavoLeave(logic, static_cast<AppRavoEndpointLeaveRequest_*>(request));
        break;
    default:
        break;
    }
}

// Receives what the worker threads post when they end. The threads do not change the call
// themselves here: the matching handler joins the thread and then moves the state.
void AppLogicHandleCallInternalEvent(AppLogic* logic, uint32_t code, const void* payload)
{
    switch (code)
    {
    case APP_INTERNALEVENT_JOINTHREADEND_GOOD:
    case APP_INTERNALEVENT_JOINTHREADEND_BAD:
    case APP_INTERNALEVENT_JOINTHREADEND_RETRY:
    case APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT:
        JoinEnded(logic, code, payload);
        break;
    // The same call as for a join that timed out: end the present attempt and make another.
    case APP_INTERNALEVENT_LEAVE_AND_RETRY:
        EndJoin(logic, true, true);
        break;
    case APP_INTERNALEVENT_LEAVETHREADEND:
        LeaveDone(logic);
        break;
    case APP_INTERNALEVENT_CLEANUPTHREADEND:
        CleanupDone(logic);
        break;
    case APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT:
        AnswerTimeout(logic);
        break;
    case APP_INTERNALEVENT_CALLINGTHREADEND:
        CallingThreadEnd(logic);
        break;
    case APP_INTERNALEVENT_WAITCALLING_THREADEND_TIMEOUT:
    case APP_INTERNALEVENT_DIRECT_CALL_FAILED:
        // In both cases the outgoing call never got its calling indication. The state returns to
        // idle and event 802 is sent, with no call status to clear.
        StopWaitCalling(logic);
        UpdateState(logic, APP_STATE_IDLE);
        AppLogicSendEvent(logic, 802, nullptr, 0);
        break;
    default:
        break;
    }
}

// The router has dropped the connection, either after RavoLeave or unexpectedly. It counts only
// while joined, so a disconnect during a leave that is already under way does not start a second
// cleanup.
void RemoteDisconnect(AppLogic* logic, const void* payload)
{
    const char* fn = "RemoteDisconnect";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Disconnected from ZeltoRouter");
    if (logic->state != APP_STATE_JOINED || !HaveParticipant(logic))
        return;
    StopStatistics(logic);
    // Without a payload the reason stays -1 and falls into the last branch, which records 80.
    // Reasons 1 and 2 record 78; reason 0 records 39 for a direct call and 80 for a conference.
    int32_t reason = -1;
    if (payload)
        std::memcpy(&reason, payload, sizeof(reason));
    if (reason == 1 || reason == 2)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Connection to server lost");
        SetConferenceEndReason(logic, 78);
    }
    else if (reason == 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Disconnected by server");
        SetConferenceEndReason(logic, logic->directCall ? 39 : 80);
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Disconnected");
        SetConferenceEndReason(logic, 80);
    }
    AppFeccClearFeccControlState(logic);
    // The leaving state and its thread are skipped, as there is no connection left to leave. From
    // here CleanupDone clears the call and reports its end.
    UpdateState(logic, APP_STATE_CLEANUP);
    {
        QelMutexLocker lock(&logic->requestLock);
        logic->callingToUser[0] = '\0';
        logic->conferenceId[0] = '\0';
        logic->callTitle[0] = '\0';
    }
    if (StartCleanup(logic))
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartCleanup() returned error!");
    AppLogicSendUserMessage(logic, 33, nullptr);
    ClearConferenceStatus(logic);
}

// The user accepts the call. No join starts here: the manager answers with a join request, which
// RavoJoin takes in APP_STATE_ACCEPTED.
void RavoAnswer(AppLogic* logic)
{
    const char* fn = "RavoAnswer";
    if (logic->state != APP_STATE_ANSWERING)
        return;
    SetMuteOptionsFromGlobalSettings(logic);
    // If the answer cannot be reported, the state stays at answering and the answer timeout can
    // still end the call.
    if (!AppRavoEndpointReportAnswer(Endpoint(logic), APP_RAVO_RING_ACCEPTED))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointReportAnswer() returned error");
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Response sent to server: fromUserID = %s",
                  logic->inviteSource);
    UpdateState(logic, APP_STATE_ACCEPTED);
    // The ringtone's thread ends with the call answered.
    AppLogicStopWorker(logic, &logic->soundThread);
}

// The user turns the call down. If the report to the manager fails, the call is not cleared and
// remains in the answering state.
void RavoDecline(AppLogic* logic)
{
    const char* fn = "RavoDecline";
    if (logic->state == APP_STATE_ANSWERING)
    {
        if (!AppRavoEndpointReportAnswer(Endpoint(logic), APP_RAVO_RING_REJECTED))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppRavoEndpointReportAnswer() returned error");
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Declined call from user %s",
                          logic->inviteSource);
            ClearConferenceStatus(logic);
        }
    }
    // Sent in every case, even when no call was ringing or the report failed, so the page always
    // gets a reply to its request.
    int32_t code = 301;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ACTION_DONE, &code, sizeof(code));
}
