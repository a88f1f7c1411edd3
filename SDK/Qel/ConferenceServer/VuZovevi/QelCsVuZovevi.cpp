// The endpoint client: registration states, the heartbeat tick, the attempt
// rule with its back-off, and the answers to the manager's commands.
#include "QelCsVuZovevi.h"

#include <atomic>
#include <iterator>

#include "QelCsVuZoveviInternal.h"
#include "QelCsVuZoveviTesting.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavoLock.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsOpenSsl.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// The lock of a record, held for a scope.
class Lock : public QelCsRavoScopedLock
{
  public:
    // The mutex is a member of the record, so the record must outlive the scope. Unlock and Relock
    // open a gap within it for calls that must not be made with the lock held.
    explicit Lock(QelCsVuZovevi* owner) : QelCsRavoScopedLock(&owner->mutex) {}
};

constexpr QelTime kSecond = 1000000000LL;
constexpr QelTime kTick = 10 * kSecond;
// Age of an unanswered or refused join, or of an accepted join without authorisation, from which
// the owner is told. Shorter troubles stay in the log. The join case is tested on a tick only, so
// the news can come later than this.
constexpr QelTime kPendingStatusAfter = 30 * kSecond;
// Age of a join attempt from which, while the status is NoComms, the contact is dropped and set up
// again instead of being used for one more send.
constexpr QelTime kRestartAfter = 120 * kSecond;

const QelInitTableEntry g_vuZoveviInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
    {QelCsRavoInitialize, QelCsRavoUninitialize},
};
int g_vuZoveviInitCount = 0;
QelLogCategory g_vuZoveviLog = QEL_LOG_CATEGORY_INVALID;

// These serve the tests. They are atomic because a test thread may set them while a timer thread
// reads the draw.
std::atomic<QelTimerManager*> g_vuZoveviTestTimerManager{nullptr};
std::atomic<bool> g_vuZoveviFixedDraw{false};
std::atomic<uint32_t> g_vuZoveviDraw{0};

QelLogCategory Log()
{
    return g_vuZoveviLog;
}

// The text belongs to the RAVO client, so this may be used only after that client has been
// constructed. The failure messages of Build leave the id out for that reason.
const char* Id(QelCsVuZovevi* ep)
{
    return QelStringGetCStr(&ep->ravoClient.endpointId);
}

// A NULL pointer for %s is undefined behaviour, so optional strings go through here on their way
// to the log.
const char* Text(const QelString* s)
{
    return s ? QelStringGetCStr(s) : "NULL";
}

const char* Present(const void* p)
{
    return p ? "present" : "absent";
}

QelCsVuZovevi* Self(void* userData)
{
    return static_cast<QelCsVuZovevi*>(userData);
}

// Turns the flag into the pointer form that Text and the RAVO calls take. The text member is
// constructed only while the flag is set, so it must not be read without this test.
const QelString* Optional(const QelCsVuZoveviOptionalString& s)
{
    return s.present ? &s.text : nullptr;
}

bool InRunning(QelCsVuZovevi* ep)
{
    return ep->state == QELCSVUZOVEVI_State_Running;
}

// True from the accepted join on, even before authorisation and StartUpdates. Heartbeats, AppMsg,
// AppEvent and Exit need no more than this; conference, ring and alert commands need Running.
bool Registered(QelCsVuZovevi* ep)
{
    return ep->state == QELCSVUZOVEVI_State_WaitStartUpdating ||
           ep->state == QELCSVUZOVEVI_State_Running;
}

// Lock held.
void ChangeStatus(QelCsVuZovevi* ep, QelCsVuZoveviStatus status)
{
    // Callers may report the same condition on each tick; the owner hears of it once.
    if (status == ep->status)
        return;
    QEL_LOG_INFO(Log(), "VuZovevi %s status changed to %s.", Id(ep),
                 QelCsVuZoveviStatusStr(status));
    // Stored before the callback, so that the record already agrees with what the owner is told.
    // The callback runs with the lock held: the owner must not wait in it for another thread that
    // needs this record.
    ep->status = status;
    ep->callbacks.StatusChanged(ep, ep->userData, status, ep->state);
}

// Needs the lock. The state is set before the status, because the callback passes both on. The
// tick goes on in Idle but sends nothing; a change of the manager address starts the client again.
void GoIdle(QelCsVuZovevi* ep, QelCsVuZoveviStatus status)
{
    ep->state = QELCSVUZOVEVI_State_Idle;
    ChangeStatus(ep, status);
}

// The short Join of mode 204: no local address, location or external
// address, and no heartbeat timeout.
bool SendShortJoin(QelCsVuZovevi* ep)
{
    // An earlier accepted join leaves its session ID behind, and it is sent along so that the
    // manager can see which session is meant.
    return QelCsRavoClientJoin(&ep->ravoClient, nullptr, nullptr,
                               ep->hasSessionId ? &ep->sessionId : nullptr,
                               Optional(ep->endpointName), nullptr, nullptr, 0);
}

// Lock held.
void JoinStart(QelCsVuZovevi* ep, bool reset)
{
    ep->state = QELCSVUZOVEVI_State_Joining;
    // The tick measures the age of the attempt from here, for the status after 30 seconds and for
    // the restart after 120.
    ep->joinStartTime = QelTimeGetCurrentMonotonicTime();
    // Assumed until an acknowledgement says otherwise: without any answer, this is the status the
    // tick will publish.
    ep->pendingJoinStatus = QELCSVUZOVEVI_Status_NoComms;
    // A restart after lost contact passes false, so the owner keeps seeing the trouble until a
    // join is really accepted.
    if (reset)
        ChangeStatus(ep, QELCSVUZOVEVI_Status_OK);
    // An older request no longer counts. The flag is set again only when a send succeeds, because
    // only then can an acknowledgement or time-out arrive to clear it; after a failed send the
    // next allowed tick tries again.
    ep->joinOutstanding = 0;
    bool shortJoin = QelCsRavoGetCompatibilityMode() == QELCSRAVO_MODE_1_05;
    // In the 1.05 mode the Join goes out at once. Otherwise a ConnCheck goes first, and its
    // acknowledgement sends the Join.
    bool sent = shortJoin ? SendShortJoin(ep) : QelCsRavoClientConnCheck(&ep->ravoClient, nullptr);
    if (sent)
        ep->joinOutstanding = 1;
    else
        QEL_LOG_INFO(Log(),
                     shortJoin ? "VuZovevi %s: Join send failed."
                               : "VuZovevi %s: ConnCheck send failed.",
                     Id(ep));
}

// Lock held; released while the RAVO client drops the manager contact,
// whose deletion waits for time-outs that may be waiting for this lock.
void Restart(QelCsVuZovevi* ep, Lock& lock, bool reset)
{
    // Before Start there is nothing to restart, and Stop is final.
    if (ep->state == QELCSVUZOVEVI_State_NotStarted || ep->state == QELCSVUZOVEVI_State_Stopped)
        return;
    // Marks the gap in which the lock is open. Acknowledgements that come in meanwhile find
    // neither Joining nor a registered state and change nothing but their outstanding flags.
    ep->state = QELCSVUZOVEVI_State_Disconnected;
    lock.Unlock();
    QelCsRavoClientDisconnectZm(&ep->ravoClient);
    lock.Relock();
    // Another thread may have stopped the client or restarted it during the gap; its state then
    // stands and this restart ends here.
    if (ep->state != QELCSVUZOVEVI_State_Disconnected)
        return;
    // Only a fresh start, such as a new address, forgets the back-off. A restart made by the tick
    // keeps the count, so repeated failures still spread out.
    if (reset)
        ep->backoffCount = 0;
    if (ep->connectToZm)
    {
        QEL_LOG_INFO(Log(), "VuZovevi %s Sending Join (after disconnect) to ZeltoManager.", Id(ep));
        JoinStart(ep, reset);
    }
    else
    {
        QEL_LOG_INFO(Log(), "VuZovevi %s waiting for ZeltoManager to connect.", Id(ep));
        // Without an address to call, the next step is the manager's: ReceivedConnect begins the
        // join.
        ep->state = QELCSVUZOVEVI_State_WaitConnect;
        if (reset)
            ChangeStatus(ep, QELCSVUZOVEVI_Status_OK);
    }
}

// Runs every 10 seconds while the client is started and does all the retrying: it publishes a join
// problem that has lasted, resends joins, sends heartbeats and restarts a lost contact. It arms
// itself again at the end, so two ticks do not overlap through the timer's own schedule.
void HeartbeatTimer(QelTimer*, void* data)
{
    QelCsVuZovevi* ep = Self(data);
    QEL_LOG_DEBUG(Log(), "VuZovevi %s heartbeat timer executing.", Id(ep));
    Lock lock(ep);
    if (ep->state == QELCSVUZOVEVI_State_Stopped)
    {
        lock.Unlock();
        QEL_LOG_INFO(Log(), "VuZovevi %s heartbeat timer not rescheduled.", Id(ep));
        return;
    }
    QelTime now = QelTimeGetCurrentMonotonicTime();
    if (ep->state == QELCSVUZOVEVI_State_Joining)
    {
        QelTime elapsed = now - ep->joinStartTime;
        // For a join begun at 0 with ticks at 10, 20 and 30, the owner hears of the problem at 30.
        // If an acknowledgement changed the pending status since, the newer one is published.
        if (elapsed >= kPendingStatusAfter)
            ChangeStatus(ep, ep->pendingJoinStatus);
        // The order of the two tests matters: the attempt rule advances its counter on each call,
        // and ticks spent waiting for an answer must not count.
        if (!ep->joinOutstanding && QelCsVuZoveviHeartbeatAttemptRequest(ep))
        {
            // NoComms means that the manager has not answered, so the contact itself is suspect.
            // After ContactLost or ZmSysErr it did answer, and a resend over the same contact is
            // enough.
            if (ep->status == QELCSVUZOVEVI_Status_NoComms && elapsed >= kRestartAfter)
                Restart(ep, lock, false);
            else
            {
                bool shortJoin = QelCsRavoGetCompatibilityMode() == QELCSRAVO_MODE_1_05;
                QEL_LOG_INFO(Log(),
                             shortJoin ? "VuZovevi %s resending join to ZeltoManager."
                                       : "VuZovevi %s resending ConnCheck to ZeltoManager.",
                             Id(ep));
                bool sent = shortJoin ? SendShortJoin(ep)
                                      : QelCsRavoClientConnCheck(&ep->ravoClient, nullptr);
                if (sent)
                    ep->joinOutstanding = 1;
                else
                    QEL_LOG_INFO(Log(),
                                 shortJoin ? "VuZovevi %s join resend failed."
                                           : "VuZovevi %s ConnCheck resend failed.",
                                 Id(ep));
            }
        }
    }
    if (Registered(ep))
    {
        // With a timeout of 40 seconds and the last acknowledgement at 100, the tick at 140 is the
        // first to report NoComms.
        if (now - ep->lastHeartbeatAckTime >= ep->heartbeatTimeout)
            ChangeStatus(ep, QELCSVUZOVEVI_Status_NoComms);
        // As with joins, the attempt rule is asked only when no heartbeat is waiting for its
        // answer. While the status is OK it allows each tick.
        if (!ep->heartbeatOutstanding && QelCsVuZoveviHeartbeatAttemptRequest(ep))
        {
            // The status may have been set just above. The contact is then replaced instead of
            // tested with one more heartbeat, and false keeps both the status and the back-off
            // count.
            if (ep->status == QELCSVUZOVEVI_Status_NoComms)
                Restart(ep, lock, false);
            else
            {
                QEL_LOG_DEBUG(Log(), "VuZovevi %s sending heartbeat.", Id(ep));
                if (QelCsRavoClientHeartbeat(&ep->ravoClient, nullptr))
                    ep->heartbeatOutstanding = 1;
                else
                    QEL_LOG_INFO(Log(), "VuZovevi %s heartbeat send failed.", Id(ep));
            }
        }
    }
    // Tested under the lock, in which StopInternal sets Stopped. A tick that comes after the stop
    // does not arm the timer, and a timer armed before it is cancelled by QelTimerStop.
    if (ep->state != QELCSVUZOVEVI_State_Stopped)
        QelTimerStart(&ep->heartbeatTimer, kTick);
}

// ---------------------------------------------------------------- handlers
// The manager's commands. Each request handle is valid only during the
// call, so an answer the owner gives comes from inside its callback.

void ReceivedStartUpdates(QelCsRavoClient*, void* userData, QelCsRavoRequest* request)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s StartUpdates received.", Id(ep));
    Lock lock(ep);
    if (ep->state == QELCSVUZOVEVI_State_WaitStartUpdating)
    {
        // The answer goes out before the state changes: if it cannot be sent, the client stays in
        // WaitStartUpdating and a repeated command is still accepted.
        if (!QelCsRavoClientStartUpdatesResponse(&ep->ravoClient, request,
                                                 QELCSRAVOPARSERRESULTCODETYPE_OK))
        {
            QEL_LOG_ERROR(Log(), "VuZovevi %s StartUpdates response send failed.", Id(ep));
            return;
        }
        ep->state = QELCSVUZOVEVI_State_Running;
        // Opened before the callback, so that the owner can call back into the client, whose
        // functions take this lock.
        lock.Unlock();
        ep->callbacks.StartUpdates(ep, ep->userData);
        return;
    }
    // A repeated command while Running is answered with OK, since what it asks for is already so;
    // in other states it is refused.
    bool running = InRunning(ep);
    QEL_LOG_WARNING(Log(), "VuZovevi %s received unexpected StartUpdates command, %s.", Id(ep),
                    running ? "ignoring" : "rejected");
    QelCsRavoClientStartUpdatesResponse(&ep->ravoClient, request,
                                        running ? QELCSRAVOPARSERRESULTCODETYPE_OK
                                                : QELCSRAVOPARSERRESULTCODETYPE_unknown);
}

// A command the owner answers itself: handed over while `allowed`, else
// rejected here.
template <typename Respond, typename Call>
void OwnerCommand(QelCsVuZovevi* ep, bool (*allowed)(QelCsVuZovevi*), const char* name,
                  Respond reject, Call call)
{
    Lock lock(ep);
    if (allowed(ep))
    {
        // The owner answers by calling a response function from inside the callback, and that
        // function takes the lock itself. It also tests the state again, because the state can
        // change once the lock is open.
        lock.Unlock();
        call();
        return;
    }
    reject();
    QEL_LOG_WARNING(Log(), "VuZovevi %s received unexpected %s command, rejected.", Id(ep), name);
}

void ReceivedJoinConf(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                      const QelString* conferenceId, const QelString* displayName, uint8_t resume,
                      const QelString* routerId, const QelString* routerAddress,
                      const QelString* routerInfo, const QelDataBuffer* appInfo)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(),
                 "VuZovevi %s JoinConf received (conferenceId:%s, displayName=%s, resume=%s, "
                 "routerId=%s, routerAddr=%s, routerInfo=%s, appInfo=%s).",
                 Id(ep), Text(conferenceId), Text(displayName), resume ? "TRUE" : "FALSE",
                 Text(routerId), Text(routerAddress), Text(routerInfo), Present(appInfo));
    // Only the refusal is sent here. When the command is handed over, the owner has to answer with
    // QelCsVuZoveviJoinConfResponse before its callback returns, while the request is still valid.
    OwnerCommand(
        ep, InRunning, "JoinConf",
        [&] {
            QelCsRavoClientJoinConfResponse(client, request, QELCSRAVOPARSERRESULTCODETYPE_unknown);
        },
        [&]
        {
            ep->callbacks.JoinConf(ep, ep->userData, request, conferenceId, displayName, resume,
                                   routerId, routerAddress, routerInfo, appInfo);
        });
}

void ReceivedStartRing(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                       const QelString* source, QelUint duration, const QelDataBuffer* ringInfo)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s StartRing received (source:%s, duration=%u, ringInfo=%s).",
                 Id(ep), Text(source), duration, Present(ringInfo));
    OwnerCommand(
        ep, InRunning, "StartRing",
        [&] {
            QelCsRavoClientStartRingResponse(client, request,
                                             QELCSRAVOPARSERRESULTCODETYPE_unknown);
        },
        [&] { ep->callbacks.StartRing(ep, ep->userData, request, source, duration, ringInfo); });
}

void ReceivedStartAlert(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                        const QelString* target, const QelDataBuffer* alertInfo)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s StartAlert received (target:%s, alertInfo=%s).", Id(ep),
                 Text(target), Present(alertInfo));
    OwnerCommand(
        ep, InRunning, "StartAlert",
        [&] {
            QelCsRavoClientStartAlertResponse(client, request,
                                              QELCSRAVOPARSERRESULTCODETYPE_unknown);
        },
        [&] { ep->callbacks.StartAlert(ep, ep->userData, request, target, alertInfo); });
}

void ReceivedAppMsg(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                    const QelDataBuffer* message)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s AppMsg received.", Id(ep));
    // Needs only a registered client, so application messages also get through before
    // StartUpdates.
    OwnerCommand(
        ep, Registered, "AppMsg",
        [&] {
            QelCsRavoClientAppMsgResponse(client, request, QELCSRAVOPARSERRESULTCODETYPE_unknown,
                                          nullptr);
        },
        [&] { ep->callbacks.AppMsg(ep, ep->userData, request, message); });
}

// LeaveConf, StopRing and StopAlert: answered here while Running, the owner
// told only once the answer went out.
template <typename Respond, typename Call>
void AnsweredCommand(QelCsVuZovevi* ep, const char* name, Respond respond, Call call)
{
    Lock lock(ep);
    if (!InRunning(ep))
    {
        respond(QELCSRAVOPARSERRESULTCODETYPE_unknown);
        QEL_LOG_WARNING(Log(), "VuZovevi %s received unexpected %s command, rejected.", Id(ep),
                        name);
        return;
    }
    // Sent under the lock, so the state just tested still holds when the answer leaves.
    bool sent = respond(QELCSRAVOPARSERRESULTCODETYPE_OK);
    lock.Unlock();
    // If the answer was not sent, the manager has no confirmation, so the owner is not told and
    // nothing changes on this side.
    if (sent)
        call();
    else
        QEL_LOG_WARNING(Log(), "VuZovevi %s %s response send failed.", Id(ep), name);
}

void ReceivedLeaveConf(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s LeaveConf received.", Id(ep));
    AnsweredCommand(
        ep, "LeaveConf",
        [&](QelCsRavoParserResultCodeType code)
        { return QelCsRavoClientLeaveConfResponse(client, request, code); },
        [&] { ep->callbacks.LeaveConf(ep, ep->userData); });
}

void ReceivedStopRing(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s StopRing received.", Id(ep));
    AnsweredCommand(
        ep, "StopRing",
        [&](QelCsRavoParserResultCodeType code)
        { return QelCsRavoClientStopRingResponse(client, request, code); },
        [&] { ep->callbacks.StopRing(ep, ep->userData); });
}

void ReceivedStopAlert(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                       QelCsRavoParserStopAlertReasonType reason)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s StopAlert received.", Id(ep));
    // The reason is not judged here; it is captured and passed on to the owner as it came.
    AnsweredCommand(
        ep, "StopAlert",
        [&](QelCsRavoParserResultCodeType code)
        { return QelCsRavoClientStopAlertResponse(client, request, code); },
        [&] { ep->callbacks.StopAlert(ep, ep->userData, reason); });
}

void ReceivedEndpointStatus(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s EndpointStatus received.", Id(ep));
    Lock lock(ep);
    if (!Registered(ep))
    {
        QEL_LOG_WARNING(Log(), "VuZovevi %s received unexpected EndpointStatus command, ignoring.",
                        Id(ep));
        // Unlike the other commands, this one gets no refusal when it is unexpected; the request
        // is left without an answer.
        return;
    }
    QelString conferenceId, routerId;
    if (QelStringConstructDefault(&conferenceId, QelMallocAllocatorGet()) == nullptr)
    {
        QEL_LOG_WARNING(Log(),
                        "VuZovevi %s StringConstructDefault error creating EndpointStatus "
                        "conference response, ignoring.",
                        Id(ep));
        return;
    }
    if (QelStringConstructDefault(&routerId, QelMallocAllocatorGet()) == nullptr)
    {
        QelStringDestruct(&conferenceId);
        QEL_LOG_WARNING(Log(),
                        "VuZovevi %s StringConstructDefault error creating EndpointStatus "
                        "routerId response, ignoring.",
                        Id(ep));
        return;
    }
    // These zeros and the empty strings are what the manager is sent for each value that the owner
    // does not fill in.
    uint8_t ringing = 0, alerting = 0;
    QelCsRavoParserLastRingReasonType lastRing = 0;
    QelCsRavoParserLastAlertReasonType lastAlert = 0;
    // The owner fills in the values without the lock, so that it can use the client meanwhile. The
    // strings are locals of this call and no other thread sees them.
    lock.Unlock();
    ep->callbacks.EndpointStatus(ep, ep->userData, &conferenceId, &routerId, &ringing, &lastRing,
                                 &alerting, &lastAlert);
    lock.Relock();
    // Asked again because the client may have been stopped or restarted while the lock was open; a
    // status from before would then answer for a registration that is gone.
    if (Registered(ep))
    {
        if (!QelCsRavoClientEndpointStatusResponse(client, request, &conferenceId, &routerId,
                                                   ringing, lastRing, alerting, lastAlert))
            QEL_LOG_WARNING(Log(), "VuZovevi %s EndpointStatus response send failed.", Id(ep));
    }
    else
        QEL_LOG_WARNING(Log(), "VuZovevi %s stopped during EndpointStatus command, ignoring.",
                        Id(ep));
    QelStringDestruct(&routerId);
    QelStringDestruct(&conferenceId);
}

void ReceivedReset(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                   QelCsRavoParserResetReasonType resetType)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s Reset received (resetOption:%d).", Id(ep),
                 static_cast<int>(resetType));
    Lock lock(ep);
    if (!Registered(ep))
    {
        QelCsRavoClientResetResponse(client, request, QELCSRAVOPARSERRESULTCODETYPE_unknown);
        QEL_LOG_WARNING(Log(), "VuZovevi %s received unexpected Reset command, rejected.", Id(ep));
        return;
    }
    // Answered before going idle, while the client still counts as registered. A failed send does
    // not cancel the reset.
    if (!QelCsRavoClientResetResponse(client, request, QELCSRAVOPARSERRESULTCODETYPE_OK))
        QEL_LOG_WARNING(Log(), "VuZovevi %s Reset response send failed.", Id(ep));
    QelCsVuZoveviStatus status;
    // The client does not restart or shut down anything itself. It turns the request into a
    // status, and the owner, told through StatusChanged, has to act on it.
    switch (resetType)
    {
    case QELCSRAVOPARSERRESETREASONTYPE_shutdown:
        status = QELCSVUZOVEVI_Status_ShutdownRequested;
        break;
    case QELCSRAVOPARSERRESETREASONTYPE_restart:
        status = QELCSVUZOVEVI_Status_RestartRequested;
        break;
    case QELCSRAVOPARSERRESETREASONTYPE_reboot:
        status = QELCSVUZOVEVI_Status_RebootRequested;
        break;
    case QELCSRAVOPARSERRESETREASONTYPE_clear:
        status = QELCSVUZOVEVI_Status_ClearRequested;
        break;
    default:
        QEL_LOG_WARNING(
            Log(), "VuZovevi %s received unknown reset option, dropping communications.", Id(ep));
        status = QELCSVUZOVEVI_Status_BadComms;
        break;
    }
    GoIdle(ep, status);
}

// ---------------------------------------------------------------- acknowledgements
bool StoreOptional(QelString* field, uint8_t* present, const QelString* value)
{
    // An absent value clears the flag but leaves the old text in place; readers go by the flag.
    if (value == nullptr)
    {
        *present = 0;
        return true;
    }
    if (QelStringAssign(field, value) == nullptr)
        return false;
    *present = 1;
    return true;
}

void ReceivedJoinAck(QelCsRavoClient*, void* userData, void*, uint8_t received,
                     QelCsRavoParserRejectCodeType rejectCode, const QelString* sysVersion,
                     const QelString* sessionId, const QelString* participantId)
{
    QelCsVuZovevi* ep = Self(userData);
    // After a time-out the arguments carry no answer, so the log shows NONE for them, distinct
    // from the NULL of an answer without that field.
    auto Shown = [&](const QelString* s) { return received ? Text(s) : "NONE"; };
    QEL_LOG_INFO(Log(),
                 "VuZovevi %s JoinAck %s (rejectCode=%d, sysVersion=%s, sessionId=%s, "
                 "participantId=%s)",
                 Id(ep), received ? "received" : "timeout", static_cast<int>(rejectCode),
                 Shown(sysVersion), Shown(sessionId), Shown(participantId));
    Lock lock(ep);
    // Cleared before the state test, so that a late or unexpected answer cannot leave the flag set
    // and block the resends of the tick.
    ep->joinOutstanding = 0;
    if (ep->state != QELCSVUZOVEVI_State_Joining)
    {
        QEL_LOG_ERROR(Log(), "VuZovevi %s unexpected JoinAck.", Id(ep));
        return;
    }
    if (!received)
    {
        // The state stays Joining. The tick publishes this status once the attempt is old enough
        // and sends again when the attempt rule allows it.
        ep->pendingJoinStatus = QELCSVUZOVEVI_Status_NoComms;
        return;
    }
    // Kept for refusals too, so the owner can ask for the manager's version after a BadVersion
    // status.
    StoreOptional(&ep->serverSysVersion, &ep->hasServerSysVersion, sysVersion);
    switch (rejectCode)
    {
    case QELCSRAVOPARSERREJECTCODETYPE_OK:
    case QELCSRAVOPARSERREJECTCODETYPE_WaitAuthorization:
    {
        bool authorized = rejectCode == QELCSRAVOPARSERREJECTCODETYPE_OK;
        QEL_LOG_INFO(Log(),
                     authorized ? "VuZovevi %s joined to session %s, waiting for StartUpdates "
                                  "command."
                                : "VuZovevi %s joined to session %s but not yet authorized, "
                                  "waiting for StartUpdates command.",
                     Id(ep), Text(sessionId));
        // Remembered beyond this registration: later joins send it, so that the manager can match
        // them to the same session.
        StoreOptional(&ep->sessionId, &ep->hasSessionId, sessionId);
        StoreOptional(&ep->participantId, &ep->hasParticipantId, participantId);
        ep->state = QELCSVUZOVEVI_State_WaitStartUpdating;
        // An unauthorised client is registered all the same and keeps sending heartbeats; the
        // acknowledgement of one of them brings the authorisation.
        ep->authorized = authorized ? 1 : 0;
        // Both clocks start at the accepted join. Without this the first tick would measure the
        // heartbeat gap from an earlier session, or from 0, and report NoComms at once.
        ep->lastHeartbeatAckTime = ep->joinAcceptedTime = QelTimeGetCurrentMonotonicTime();
        ChangeStatus(ep, QELCSVUZOVEVI_Status_OK);
        break;
    }
    case QELCSRAVOPARSERREJECTCODETYPE_ContactLost:
        QEL_LOG_WARNING(Log(), "VuZovevi %s join rejected due to contact lost condition, retrying.",
                        Id(ep));
        // Only the pending status changes, so this refusal is retried. The owner hears of it if
        // the attempt reaches 30 seconds without success.
        ep->pendingJoinStatus = QELCSVUZOVEVI_Status_ContactLost;
        break;
    case QELCSRAVOPARSERREJECTCODETYPE_SystemError:
        QEL_LOG_ERROR(Log(), "VuZovevi %s join rejected due to ZeltoManager error.", Id(ep));
        ep->pendingJoinStatus = QELCSVUZOVEVI_Status_ZmSysErr;
        break;
    case QELCSRAVOPARSERREJECTCODETYPE_BadSessionId:
        QEL_LOG_WARNING(Log(),
                        "VuZovevi %s join rejected due to bad session ID, app must clear and "
                        "restart.",
                        Id(ep));
        // A retry would send the same session ID again and be refused again, so the client goes
        // idle instead of staying in Joining.
        GoIdle(ep, QELCSVUZOVEVI_Status_BadSessionId);
        break;
    case QELCSRAVOPARSERREJECTCODETYPE_BadVersion:
        QEL_LOG_ERROR(Log(), "VuZovevi %s join rejected due to bad version.", Id(ep));
        GoIdle(ep, QELCSVUZOVEVI_Status_BadVersion);
        break;
    default:
        QEL_LOG_ERROR(Log(), "VuZovevi %s join rejected due to unknown error.", Id(ep));
        // A code that is not known gives no ground for a retry, so the client stops trying and
        // leaves the decision to the owner.
        GoIdle(ep, QELCSVUZOVEVI_Status_BadComms);
        break;
    }
}

// Second step of a join: the manager can be reached, so the real Join follows. The log line and
// the Join use the local address that the acknowledgement reports, unless one was configured.
void ReceivedConnCheckAck(QelCsRavoClient*, void* userData, void*, uint8_t received,
                          const QelString* zmId, const QelString* localAddress)
{
    QelCsVuZovevi* ep = Self(userData);
    Lock lock(ep);
    if (ep->state != QELCSVUZOVEVI_State_Joining)
    {
        // Nothing more will follow from this answer, so the flag must not stay set.
        ep->joinOutstanding = 0;
        QEL_LOG_ERROR(Log(), "VuZovevi %s: unexpected ConnCheckAck.", Id(ep));
        return;
    }
    if (!received)
    {
        ep->pendingJoinStatus = QELCSVUZOVEVI_Status_NoComms;
        ep->joinOutstanding = 0;
        QEL_LOG_INFO(Log(), "VuZovevi %s: ConnCheckAck timeout.", Id(ep));
        return;
    }
    QEL_LOG_INFO(Log(), "VuZovevi %s: ConnCheckAck received from %s (localAddress:%s).", Id(ep),
                 Text(zmId), Text(localAddress));
    // An address given at construction wins over the one reported with the acknowledgement.
    const QelString* local = ep->localAddress.present ? &ep->localAddress.text : localAddress;
    // After a successful send joinOutstanding stays set from the ConnCheck, now standing for the
    // Join; JoinAck or its time-out clears it. The heartbeat timeout goes out as the owner gave
    // it, without the default and the minimum applied locally.
    if (!QelCsRavoClientJoin(&ep->ravoClient, nullptr, local,
                             ep->hasSessionId ? &ep->sessionId : nullptr,
                             Optional(ep->endpointName), Optional(ep->locationTag),
                             Optional(ep->externalAddress), ep->heartbeatTimeoutSeconds))
    {
        // No acknowledgement can come for a Join that never left: clear the
        // flag so that the next allowed tick starts again with a ConnCheck.
        ep->joinOutstanding = 0;
        QEL_LOG_ERROR(Log(), "VuZovevi %s: Could not send Join in ConnCheckAck.", Id(ep));
    }
}

void ReceivedHeartbeatAck(QelCsRavoClient*, void* userData, void*, uint8_t received,
                          QelCsRavoParserHeartbeatStatusType status)
{
    QelCsVuZovevi* ep = Self(userData);
    Lock lock(ep);
    // Cleared for a time-out as well, so that the next allowed tick can send another heartbeat.
    ep->heartbeatOutstanding = 0;
    if (!received || !Registered(ep))
    {
        // A missed answer alone changes no status. The time of the last acknowledgement simply
        // grows older until the tick finds it past the timeout.
        lock.Unlock();
        QEL_LOG_ERROR(Log(), "VuZovevi %s %s HeartbeatAck, ignoring", Id(ep),
                      received ? "unexpected" : "timeout");
        return;
    }
    QelTime now = QelTimeGetCurrentMonotonicTime();
    // Any answer counts as a sign of life, whatever status it carries.
    ep->lastHeartbeatAckTime = now;
    // Taken before the switch, because the OK case changes the flag. Once Running, the client is
    // never waiting, even if StartUpdates came before the flag was set.
    bool waitingForAuthorization =
        ep->state == QELCSVUZOVEVI_State_WaitStartUpdating && !ep->authorized;
    switch (status)
    {
    case QELCSRAVOPARSERHEARTBEATSTATUSTYPE_OK:
        QEL_LOG_INFO(Log(), "VuZovevi %s HeartbeatAck received.", Id(ep));
        if (waitingForAuthorization)
        {
            ep->authorized = 1;
            // Takes back a LongAuthWait that may have been reported during the wait.
            ChangeStatus(ep, QELCSVUZOVEVI_Status_OK);
        }
        break;
    case QELCSRAVOPARSERHEARTBEATSTATUSTYPE_NotAuthorized:
        QEL_LOG_INFO(Log(), "VuZovevi %s HeartbeatAck received, still not authorized.", Id(ep));
        if (waitingForAuthorization)
        {
            // A join accepted at 100 seconds and still not authorised at 130 is reported as
            // LongAuthWait; before that the owner sees no change. The client keeps waiting in
            // either case.
            if (now - ep->joinAcceptedTime >= kPendingStatusAfter)
                ChangeStatus(ep, QELCSVUZOVEVI_Status_LongAuthWait);
        }
        else
        {
            QEL_LOG_ERROR(Log(),
                          "VuZovevi %s HeartbeatAck idicates not authorized after we were "
                          "authorized.",
                          Id(ep));
            // The manager and the client disagree about an authorisation already given, and no
            // retry settles that, so the client goes idle.
            GoIdle(ep, QELCSVUZOVEVI_Status_BadComms);
        }
        break;
    case QELCSRAVOPARSERHEARTBEATSTATUSTYPE_Rejoin:
        QEL_LOG_INFO(Log(), "VuZovevi %s HeartbeatAck received, rejoin requested.", Id(ep));
        // The contact has just worked, so it is kept and a new join starts over it. The earlier
        // session ID is sent along, and passing true sets the status to OK.
        JoinStart(ep, true);
        break;
    default:
        QEL_LOG_ERROR(Log(), "VuZovevi %s HeartbeatAck received, unknown status.", Id(ep));
        GoIdle(ep, QELCSVUZOVEVI_Status_BadComms);
        break;
    }
}

void ReceivedExitAck(QelCsRavoClient*, void* userData, void*, uint8_t received)
{
    QelCsVuZovevi* ep = Self(userData);
    Lock lock(ep);
    if (ep->state != QELCSVUZOVEVI_State_WaitExitAck)
    {
        QEL_LOG_ERROR(Log(), "VuZovevi %s unexpected ExitAck, ignoring", Id(ep));
        return;
    }
    QEL_LOG_INFO(Log(), "VuZovevi %s ExitAck %s, going to idle.", Id(ep),
                 received ? "received" : "timeout");
    // Idle is reached with or without an answer; the status tells the owner whether the manager
    // confirmed the exit.
    GoIdle(ep, received ? QELCSVUZOVEVI_Status_ExitAcked : QELCSVUZOVEVI_Status_ExitFailed);
}

void ReceivedEndpointChangedAck(QelCsRavoClient*, void* userData, void* context, uint8_t received,
                                QelCsRavoParserResultCodeType)
{
    QelCsVuZovevi* ep = Self(userData);
    QEL_LOG_INFO(Log(), "VuZovevi %s EndpointChangedAck %s.", Id(ep),
                 received ? "received" : "timeout");
    // The context is the pointer given with the send and lets the owner match the answer to its
    // request. No state of the record is used, so the lock is not taken.
    ep->callbacks.EndpointChanged(ep, ep->userData, context, received);
}

void ReceivedAppEventAck(QelCsRavoClient*, void* userData, void* context, uint8_t received,
                         QelCsRavoParserResultCodeType resultCode)
{
    QelCsVuZovevi* ep = Self(userData);
    // The owner gets two flags: a time-out gives 0 and 0, a refusal 1 and 0, success 1 and 1.
    bool accepted = received && resultCode == QELCSRAVOPARSERRESULTCODETYPE_OK;
    QEL_LOG_INFO(Log(), "VuZovevi %s AppEventAck %s.", Id(ep),
                 accepted ? "received" : (received ? "rejected" : "timeout"));
    ep->callbacks.AppEvent(ep, ep->userData, context, received, accepted ? 1 : 0);
}

void ReceivedConnect(QelCsRavoClient*, void* userData, const QelString* endpointId,
                     const QelString* zmId, const QelString* localAddress, uint8_t accepted)
{
    QelCsVuZovevi* ep = Self(userData);
    Lock lock(ep);
    if (accepted)
    {
        if (ep->state == QELCSVUZOVEVI_State_WaitConnect)
        {
            QEL_LOG_INFO(Log(), "VuZovevi %s: Connect received from %s on %s, sending join.",
                         Id(ep), Text(zmId), Text(localAddress));
            // The manager has called in, so the client can join now. Passing true gives the owner
            // an OK status for the new contact.
            JoinStart(ep, true);
            return;
        }
        QEL_LOG_INFO(Log(), "VuZovevi %s: Connect received during disconnect, dropping.", Id(ep));
        // Dropping the contact waits for its callbacks, and a time-out among
        // them may be waiting for this lock: let go of it meanwhile.
        lock.Unlock();
        QelCsRavoClientDisconnectZm(&ep->ravoClient);
        return;
    }
    // Read before the state is overwritten below, since both the message and the choice of status
    // depend on it.
    bool waiting = ep->state == QELCSVUZOVEVI_State_WaitConnect;
    QEL_LOG_ERROR(Log(),
                  waiting ? "VuZovevi %s: Connect received but ZM expected a different endpoint "
                            "(endpointId:%s, zmId:%s, localAddress:%s)."
                          : "VuZovevi %s: Connect received, connection went bad (endpointId:%s, "
                            "zmId:%s, localAddress:%s).",
                  Id(ep), Text(endpointId), Text(zmId), Text(localAddress));
    bool stored = QelStringAssign(&ep->expectedEndpointId, endpointId) != nullptr;
    ep->state = QELCSVUZOVEVI_State_Idle;
    // BadConnect invites the owner to ask for the expected ID. If that ID could not be stored,
    // InternalError is reported in its place.
    if (!stored && waiting)
    {
        QEL_LOG_ERROR(Log(),
                      "VuZovevi %s: StringAssign of expectedEndpoint failed in Connect received.",
                      Id(ep));
        ChangeStatus(ep, QELCSVUZOVEVI_Status_InternalError);
        return;
    }
    ChangeStatus(ep, QELCSVUZOVEVI_Status_BadConnect);
}

// Filled by position, so the order must be that of the members of the structure. Several handlers,
// such as those for LeaveConf and StopRing, have the same signature, and swapping them would still
// compile.
const QelCsRavoClientCallbacks kRavoCallbacks = {
    ReceivedStartUpdates, ReceivedJoinConf,
    ReceivedLeaveConf,    ReceivedStartRing,
    ReceivedStopRing,     ReceivedStartAlert,
    ReceivedStopAlert,    ReceivedEndpointStatus,
    ReceivedAppMsg,       ReceivedReset,
    ReceivedJoinAck,      ReceivedExitAck,
    ReceivedHeartbeatAck, ReceivedEndpointChangedAck,
    ReceivedAppEventAck,  ReceivedConnCheckAck,
    ReceivedConnect,
};

// The handlers call these pointers without testing them, so construction refuses a table with a
// gap.
bool CallbacksComplete(const QelCsVuZoveviCallbacks* c)
{
    return c->StartUpdates && c->JoinConf && c->LeaveConf && c->StartRing && c->StopRing &&
           c->StartAlert && c->StopAlert && c->EndpointStatus && c->AppMsg && c->EndpointChanged &&
           c->AppEvent && c->StatusChanged;
}

bool CopyOptional(QelCsVuZoveviOptionalString* field, const QelString* value)
{
    field->present = 0;
    // An empty text counts as absent, just like NULL, so there is only one form of "not given" for
    // the rest of the client.
    if (value == nullptr || QelStringGetLength(value) == 0)
        return true;
    // The flag is set after the copy has succeeded, so a failed copy leaves nothing for
    // DropOptional to destroy.
    if (QelStringConstructCopy(&field->text, value) == nullptr)
        return false;
    field->present = 1;
    return true;
}

void DropOptional(QelCsVuZoveviOptionalString* field)
{
    if (field->present)
        QelStringDestruct(&field->text);
    field->present = 0;
}

// What construction built, undone in reverse. `built` counts the steps.
void Undo(QelCsVuZovevi* ep, int built)
{
    // Each step counts one: the mutex is 1, the four strings 2 to 5, the four optional texts 6 to
    // 9, the timer loop 10, the timer 11. The timer goes before the loop whose manager it uses.
    if (built > 10)
        QelTimerDestruct(&ep->heartbeatTimer);
    // A loop exists only when no test manager was in place; a manager that came from a test
    // belongs to the test.
    if (built > 9 && ep->ownLoop)
    {
        QelTimerLoopStop(&ep->timerLoop);
        QelTimerLoopDestruct(&ep->timerLoop);
    }
    QelCsVuZoveviOptionalString* optional[] = {&ep->localAddress, &ep->externalAddress,
                                               &ep->locationTag, &ep->endpointName};
    // No step count is needed, because Build clears the present flags before its first step and
    // each flag tells for itself whether there is a text.
    for (QelCsVuZoveviOptionalString* field : optional)
        DropOptional(field);
    QelString* strings[] = {&ep->expectedEndpointId, &ep->serverSysVersion, &ep->participantId,
                            &ep->sessionId};
    // The array runs from the last string built to the first. With 3 steps done only i = 2 and i =
    // 3 pass, which are participantId and sessionId.
    for (int i = 0; i < 4; ++i)
        if (built > 4 - i)
            QelStringDestruct(strings[i]);
    if (built > 0)
        QelMutexDestruct(&ep->mutex);
}

// Steps 2 to 12 of construction; the number of steps done.
int Build(QelCsVuZovevi* ep, const QelString* sysVersion, const QelString* endpointId,
          const QelString* const optional[4], const QelCsConnMgrProxyInfo* transportInfo,
          int32_t ipPrecedence, uint8_t useTls)
{
    // Indexed by the number of steps done, which is also the index of the step that failed: after
    // the mutex alone, entry 1 names sessionId. A new step needs its text at the same place here
    // and its number in Undo.
    static const char* const failures[] = {
        "MutexConstruct failed.",
        "StringConstructDefault for sessionId failed.",
        "StringConstructDefault for participantId failed.",
        "StringConstructDefault for serverSysVersion failed.",
        "StringConstructDefault for expectedEndpointId failed.",
        "StringConstructCopy for endpointName failed.",
        "StringConstructCopy for locationTag failed.",
        "StringConstructCopy for externalAddress failed.",
        "StringConstructCopy for localAddress failed.",
        "TimerLoopConstruct failed.",
        "TimerConstruct for heartbeat timer failed.",
        "RavoClientConstruct failed.",
    };
    QelAllocator* allocator = QelMallocAllocatorGet();
    QelCsVuZoveviOptionalString* fields[] = {&ep->endpointName, &ep->locationTag,
                                             &ep->externalAddress, &ep->localAddress};
    // Done before anything can fail, so that Undo can rely on the flags after any failure.
    for (QelCsVuZoveviOptionalString* field : fields)
        field->present = 0;
    int step = 0;
    auto fail = [&]
    {
        QEL_LOG_ERROR(Log(), "VuZoveviConstruct failed - %s", failures[step]);
        return step;
    };
    if (QelMutexConstruct(&ep->mutex) == nullptr)
        return fail();
    ++step;
    for (QelString* s :
         {&ep->sessionId, &ep->participantId, &ep->serverSysVersion, &ep->expectedEndpointId})
    {
        if (QelStringConstructDefault(s, allocator) == nullptr)
            return fail();
        ++step;
    }
    for (int i = 0; i < 4; ++i)
    {
        if (!CopyOptional(fields[i], optional[i]))
            return fail();
        ++step;
    }
    // Read once, so a test must set its manager before constructing the client. Later changes do
    // not reach this record.
    QelTimerManager* testManager = g_vuZoveviTestTimerManager.load();
    ep->ownLoop = testManager == nullptr;
    if (ep->ownLoop)
    {
        // On failure the count is still 9, so Undo leaves the loop alone although ownLoop is set.
        if (QelTimerLoopConstruct(&ep->timerLoop, "VuZovevi Timer Manager",
                                  QelThreadGetPriorityMax(), 1, allocator) == nullptr)
            return fail();
        ep->timerManager = QelTimerLoopGetTimerManager(&ep->timerLoop);
    }
    else
        ep->timerManager = testManager;
    ++step;
    // The timer is only built here; QelCsVuZoveviStart arms it.
    if (QelTimerConstruct(&ep->heartbeatTimer, HeartbeatTimer, ep, ep->timerManager) == nullptr)
        return fail();
    ++step;
    int32_t enginePriority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    // The client shares the timer manager, so it has to be destroyed before the loop. It gets the
    // record as user data, which Self turns back in each handler.
    if (QelCsRavoClientConstruct(&ep->ravoClient, sysVersion, endpointId, ep->timerManager, 1,
                                 enginePriority, transportInfo, ipPrecedence, useTls != 0,
                                 &kRavoCallbacks, ep) == nullptr)
        return fail();
    return ++step;
}

void StopInternal(QelCsVuZovevi* ep)
{
    QelCsVuZoveviState old;
    {
        Lock lock(ep);
        // The old state is read and replaced in one locked step, so of several threads that stop
        // at once only one goes on to stop the timer and the client.
        old = ep->state;
        ep->state = QELCSVUZOVEVI_State_Stopped;
    }
    if (old == QELCSVUZOVEVI_State_NotStarted || old == QELCSVUZOVEVI_State_Stopped)
        return;
    // Done without the lock, because a tick or a client callback still running may be waiting for
    // it. Those that get it now find Stopped.
    QelTimerStop(&ep->heartbeatTimer);
    QelCsRavoClientStop(&ep->ravoClient);
    QEL_LOG_INFO(Log(), "VuZovevi %s stopped", Id(ep));
}

template <typename Send>
bool ChangeAddress(QelCsVuZovevi* ep, const QelString* zmId, const QelString* address,
                   const char* kind, Send send)
{
    if (ep == nullptr)
        return false;
    Lock lock(ep);
    // Sent under the lock, so the new address and the connectToZm flag below change together for
    // other threads. A failure leaves the current contact and state as they were.
    if (!send())
    {
        QEL_LOG_ERROR(Log(), "VuZovevi %s: ZM %s %saddress change to %s failed in RAVO Client.",
                      Id(ep), Text(zmId), kind, Text(address));
        return false;
    }
    QEL_LOG_INFO(Log(), "VuZovevi %s: ZM %s %saddress change to %s", Id(ep), Text(zmId), kind,
                 Text(address));
    // A NULL or empty address means that the manager will call in. Before Start the restart below
    // does nothing, and this flag alone carries the choice over to QelCsVuZoveviStart.
    ep->connectToZm = address != nullptr && QelStringGetLength(address) > 0;
    Restart(ep, lock, true);
    return true;
}

// JoinConf, StartRing and StartAlert answers; AppMsg differs in its state
// test and its result data.
bool OwnerResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept, const char* name,
                   bool (*allowed)(QelCsVuZovevi*),
                   bool (*respond)(QelCsRavoClient*, QelCsRavoRequest*,
                                   QelCsRavoParserResultCodeType, const QelDataBuffer*),
                   const QelDataBuffer* resultData)
{
    if (ep == nullptr || request == nullptr)
        return false;
    Lock lock(ep);
    // OK is sent only if the owner accepts and the state still allows the command. Both refusals
    // send the same code and differ only in the log.
    QelCsRavoParserResultCodeType code = QELCSRAVOPARSERRESULTCODETYPE_OK;
    if (!accept)
    {
        QEL_LOG_WARNING(Log(), "VuZovevi %s rejecting %s command because of application request.",
                        Id(ep), name);
        code = QELCSRAVOPARSERRESULTCODETYPE_unknown;
    }
    else if (!allowed(ep))
    {
        QEL_LOG_WARNING(Log(), "VuZovevi %s rejecting %s command because client no longer running.",
                        Id(ep), name);
        code = QELCSRAVOPARSERRESULTCODETYPE_unknown;
    }
    // The request is answered in each case, even when the client has left the state meanwhile, so
    // the manager is not left waiting.
    bool sent = respond(&ep->ravoClient, request, code, resultData);
    if (!sent)
        QEL_LOG_WARNING(Log(), "VuZovevi %s %sResponse send failed.", Id(ep), name);
    return sent;
}

} // namespace

// Decides whether this tick may send. Each call counts, so it must be asked once per tick and only
// when a send could follow. In the three trouble states the attempts thin out; any other status
// allows the send and resets the count.
bool QelCsVuZoveviHeartbeatAttemptRequest(QelCsVuZovevi* ep)
{
    if (ep->status != QELCSVUZOVEVI_Status_ContactLost &&
        ep->status != QELCSVUZOVEVI_Status_ZmSysErr && ep->status != QELCSVUZOVEVI_Status_NoComms)
    {
        ep->backoffCount = 0;
        QEL_LOG_DEBUG(Log(), "BackoffCount reset to 0 because of status %s.",
                      QelCsVuZoveviStatusStr(ep->status));
        return true;
    }
    QelUint n = ep->backoffCount;
    ep->backoffCount = n + 1;
    // The first six calls in trouble all pass, about a minute of ticks at full rate.
    if (n < 6)
        return true;
    QelUint x = n - 6;
    QelUint w = 12;
    // Finds the window that the count falls in and the place within it. Windows are 12, 24, 48
    // calls long and so on, and growth ends at 12288. A count of 20 gives x = 14, then x = 2 in
    // the window of 24.
    while (x >= w && w < 11001)
    {
        x -= w;
        w *= 2;
    }
    // Each window is cut into thirds with an attempt at the start of each: calls 0, 4 and 8 of the
    // window of 12, calls 0, 8 and 16 of the window of 24.
    QelUint p = w / 3;
    if (x == 0)
    {
        uint32_t r = 0;
        if (g_vuZoveviFixedDraw.load())
            r = g_vuZoveviDraw.load();
        else if (!QelRandomGetBytes(&r, sizeof r))
        {
            QEL_LOG_WARNING(Log(), "QelRandomGetBytes failed, skipping random back-off.");
            r = 0;
        }
        // Jumps ahead by a random part of the first third, so that clients that lost the manager
        // together do not return together. In the window of 12 a draw of 3 moves the count to 4,
        // and the very next call is allowed; a draw of 0 waits the full four calls.
        ep->backoffCount += r % p;
        return true;
    }
    // A count of 26 gives x = 8 in the window of 24, where p is 8, and is allowed; 27 gives x = 9
    // and is not.
    return x % p == 0;
}

void QelCsVuZoveviUseTimerManagerForTesting(QelTimerManager* timerManager)
{
    g_vuZoveviTestTimerManager = timerManager;
}

void QelCsVuZoveviSetBackoffDrawForTesting(bool fixed, uint32_t draw)
{
    // The draw is stored before the flag, so a tick that sees the flag also sees the draw that
    // belongs to it.
    g_vuZoveviDraw = draw;
    g_vuZoveviFixedDraw = fixed;
}

// ---------------------------------------------------------------- module
bool QelCsVuZoveviInitialize()
{
    if (!QelInitTableInitializeEx(g_vuZoveviInitTable, std::size(g_vuZoveviInitTable),
                                  &g_vuZoveviInitCount))
        return false;
    // A count of 1 means that this call did the set-up, so the category is registered once and not
    // by each further user.
    if (g_vuZoveviInitCount == 1)
        g_vuZoveviLog = QelLogRegisterCategory("QelCsVuZovevi", "Endpoint Client");
    return true;
}

void QelCsVuZoveviUninitialize()
{
    QelInitTableUninitializeEx(g_vuZoveviInitTable, std::size(g_vuZoveviInitTable),
                               &g_vuZoveviInitCount);
}

QelLogCategory QelCsVuZoveviGetLog()
{
    return g_vuZoveviLog;
}

const QelString* QelCsVuZoveviGetRavoVersionStr()
{
    return QelCsRavoGetVersionStr();
}

// ---------------------------------------------------------------- life cycle
QelCsVuZovevi*
QelCsVuZoveviConstruct(QelCsVuZovevi* ep, const QelString* sysVersion, const QelString* endpointId,
                       const QelString* endpointName, const QelString* locationTag,
                       const QelString* externalAddress, const QelString* localAddress,
                       QelUint heartbeatTimeoutSeconds, const QelCsConnMgrProxyInfo* transportInfo,
                       int32_t ipPrecedence, uint8_t useTls,
                       const QelCsVuZoveviCallbacks* callbacks, void* userData)
{
    // Checked before the record is touched. The endpoint ID is required; the other texts may be
    // NULL.
    if (ep == nullptr || endpointId == nullptr || QelStringGetLength(endpointId) == 0 ||
        callbacks == nullptr || !CallbacksComplete(callbacks))
        return nullptr;
    const QelString* optional[4] = {endpointName, locationTag, externalAddress, localAddress};
    // Without a version from the owner, the manager is told the build version of the utilities,
    // which are up only after QelCsVuZoveviInitialize.
    const QelString* version = sysVersion ? sysVersion : QelCsUtilsGetVersion();
    int built = Build(ep, version, endpointId, optional, transportInfo, ipPrecedence, useTls);
    // Anything short of all 12 steps is undone in full, so after a NULL return the record must not
    // be destructed.
    if (built < 12)
    {
        Undo(ep, built);
        return nullptr;
    }
    ep->userData = userData;
    ep->callbacks = *callbacks;
    ep->heartbeatTimeoutSeconds = heartbeatTimeoutSeconds;
    // Given 0 the client uses 40 seconds, given 5 it uses 20, given 60 it uses 60. The minimum of
    // 20 leaves room for two ticks, as heartbeats go out no faster than one per tick.
    QelUint seconds = heartbeatTimeoutSeconds == 0 ? 40 : heartbeatTimeoutSeconds;
    ep->heartbeatTimeout = (seconds < 20 ? 20 : seconds) * kSecond;
    ep->state = QELCSVUZOVEVI_State_NotStarted;
    ep->status = QELCSVUZOVEVI_Status_OK;
    ep->hasSessionId = ep->hasServerSysVersion = ep->hasParticipantId = 0;
    ep->connectToZm = ep->authorized = 0;
    ep->heartbeatOutstanding = ep->joinOutstanding = 0;
    ep->joinAcceptedTime = ep->lastHeartbeatAckTime = ep->joinStartTime = 0;
    ep->pendingJoinStatus = QELCSVUZOVEVI_Status_NoComms;
    ep->backoffCount = 0;
    QEL_LOG_INFO(Log(),
                 "VuZovevi %s Constructed (Name:%s, LocationTag:%s, ExternalAddress:%s, "
                 "HeartbeatTimeout:%u, SysVersion:%s, RAVO Version:%s, OpenSSL version:%s, TLS %s, "
                 "Proxy %s)",
                 Id(ep), Text(Optional(ep->endpointName)), Text(Optional(ep->locationTag)),
                 Text(Optional(ep->externalAddress)), heartbeatTimeoutSeconds,
                 QelStringGetCStr(&ep->ravoClient.sysVersion), QelCsRavoGetVersion(),
                 QelCsOpenSslGetVersion(), useTls ? "ENABLED" : "DISABLED",
                 transportInfo ? "YES" : "NO");
    return ep;
}

void QelCsVuZoveviDestruct(QelCsVuZovevi* ep)
{
    if (ep == nullptr)
        return;
    // The order counts: stopping ends the ticks, the RAVO client goes next while its timer manager
    // still exists, and Undo then takes down the timer, the loop, the strings and the mutex. The
    // log line comes before the client, because Id reads its text.
    StopInternal(ep);
    QEL_LOG_INFO(Log(), "VuZovevi %s Destructed", Id(ep));
    QelCsRavoClientDestruct(&ep->ravoClient);
    Undo(ep, 12);
}

bool QelCsVuZoveviStart(QelCsVuZovevi* ep)
{
    if (ep == nullptr)
        return false;
    Lock lock(ep);
    // A further call changes nothing and still returns true.
    if (ep->state != QELCSVUZOVEVI_State_NotStarted)
        return true;
    // The client is started before JoinStart, which sends through it at once.
    QelCsRavoClientStart(&ep->ravoClient);
    QelTimerStart(&ep->heartbeatTimer, kTick);
    // Set by a change of address made before the start.
    if (ep->connectToZm)
    {
        QEL_LOG_INFO(Log(), "VuZovevi %s started, connecting to ZeltoManager and sending Join.",
                     Id(ep));
        JoinStart(ep, true);
    }
    else
    {
        ep->state = QELCSVUZOVEVI_State_WaitConnect;
        QEL_LOG_INFO(Log(), "VuZovevi %s started, waiting for ZeltoManager to connect.", Id(ep));
    }
    return true;
}

void QelCsVuZoveviStop(QelCsVuZovevi* ep)
{
    if (ep != nullptr)
        StopInternal(ep);
}

// ---------------------------------------------------------------- manager address
bool QelCsVuZoveviAddListenAddress(QelCsVuZovevi* ep, const QelSocketAddress* address)
{
    return ep != nullptr && QelCsRavoClientAddListenAddress(&ep->ravoClient, address);
}

bool QelCsVuZoveviAddListenAddressSecure(QelCsVuZovevi* ep, const QelSocketAddress* address,
                                         const QelString* cert, const QelString* privateKey,
                                         const QelString* keyPassword, const QelString* caList,
                                         uint8_t tls12Only)
{
    return ep != nullptr &&
           QelCsRavoClientAddListenAddressSecure(&ep->ravoClient, address, cert, privateKey,
                                                 keyPassword, caList, tls12Only);
}

bool QelCsVuZoveviChangeZmAddress(QelCsVuZovevi* ep, const QelString* zmId,
                                  const QelString* address)
{
    // The lambda runs inside ChangeAddress, after the NULL test and under the lock, so it can use
    // ep freely.
    return ChangeAddress(
        ep, zmId, address, "",
        [&] { return QelCsRavoClientChangeZmAddress(&ep->ravoClient, zmId, address); });
}

bool QelCsVuZoveviChangeZmAddressSecure(QelCsVuZovevi* ep, const QelString* zmId,
                                        const QelString* address, const QelString* caFile,
                                        const QelString* cert, const QelString* privateKey,
                                        const QelString* keyPassword, uint8_t tls12Only)
{
    return ChangeAddress(ep, zmId, address, "secure ",
                         [&]
                         {
                             return QelCsRavoClientChangeZmAddressSecure(
                                 &ep->ravoClient, zmId, address, caFile, cert, privateKey,
                                 keyPassword, tls12Only);
                         });
}

// ---------------------------------------------------------------- sending
bool QelCsVuZoveviExit(QelCsVuZovevi* ep)
{
    if (ep == nullptr)
        return false;
    Lock lock(ep);
    // There is nothing to leave before a join has been accepted or after the client has gone idle.
    if (!Registered(ep))
    {
        lock.Unlock();
        QEL_LOG_ERROR(Log(), "VuZovevi %s ZM Exit send not allowed.", Id(ep));
        return false;
    }
    if (QelCsRavoClientExit(&ep->ravoClient, nullptr))
    {
        // Heartbeats stop in this state, because the tick sends them only to a registered client.
        // ReceivedExitAck ends it, by answer or by time-out.
        ep->state = QELCSVUZOVEVI_State_WaitExitAck;
        QEL_LOG_INFO(Log(), "VuZovevi %s Exit sent.", Id(ep));
    }
    else
    {
        QEL_LOG_WARNING(Log(), "VuZovevi %s Exit could not be sent.", Id(ep));
        GoIdle(ep, QELCSVUZOVEVI_Status_ExitFailed);
    }
    // True means that the exit was allowed, not that it was sent: a failed send is reported
    // through the ExitFailed status.
    return true;
}

bool QelCsVuZoveviSendEndpointChanged(QelCsVuZovevi* ep, void* context,
                                      const QelString* conferenceId, const QelString* routerId,
                                      uint8_t ringing, QelCsRavoParserLastRingReasonType lastRing,
                                      uint8_t alerting,
                                      QelCsRavoParserLastAlertReasonType lastAlert)
{
    if (ep == nullptr)
        return false;
    Lock lock(ep);
    // Stricter than for AppEvent: the manager must have sent StartUpdates before it is given
    // changes. The context comes back with the EndpointChanged callback.
    if (!InRunning(ep))
    {
        QEL_LOG_ERROR(Log(), "VuZovevi %s ZM EndpointChanged send not allowed.", Id(ep));
        return false;
    }
    bool sent = QelCsRavoClientEndpointChanged(&ep->ravoClient, context, conferenceId, routerId,
                                               ringing, lastRing, alerting, lastAlert);
    QEL_LOG_INFO(Log(), "VuZovevi %s EndpointChanged send %s.", Id(ep),
                 sent ? "successful" : "FAILED");
    return sent;
}

bool QelCsVuZoveviSendAppEvent(QelCsVuZovevi* ep, void* context, const QelDataBuffer* data)
{
    if (ep == nullptr || data == nullptr)
        return false;
    Lock lock(ep);
    if (!Registered(ep))
    {
        QEL_LOG_ERROR(Log(), "VuZovevi %s ZM AppEvent send not allowed.", Id(ep));
        return false;
    }
    // True means only that the event went out; whether it was accepted arrives later in the
    // AppEvent callback, together with the context.
    bool sent = QelCsRavoClientAppEvent(&ep->ravoClient, context, data);
    QEL_LOG_INFO(Log(), "VuZovevi %s AppEvent send %s.", Id(ep), sent ? "successful" : "FAILED");
    return sent;
}

// ---------------------------------------------------------------- answers
namespace
{

// This and the next two give the RAVO responses the one signature that OwnerResponse expects. They
// drop the result data, which these commands do not carry; the AppMsg response fits without an
// adapter.
bool RespondJoinConf(QelCsRavoClient* c, QelCsRavoRequest* r, QelCsRavoParserResultCodeType code,
                     const QelDataBuffer*)
{
    return QelCsRavoClientJoinConfResponse(c, r, code);
}

bool RespondStartRing(QelCsRavoClient* c, QelCsRavoRequest* r, QelCsRavoParserResultCodeType code,
                      const QelDataBuffer*)
{
    return QelCsRavoClientStartRingResponse(c, r, code);
}

bool RespondStartAlert(QelCsRavoClient* c, QelCsRavoRequest* r, QelCsRavoParserResultCodeType code,
                       const QelDataBuffer*)
{
    return QelCsRavoClientStartAlertResponse(c, r, code);
}

} // namespace

bool QelCsVuZoveviJoinConfResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept)
{
    // The log line reads the id, so it needs the same test that OwnerResponse makes for itself.
    if (ep && request)
        QEL_LOG_INFO(Log(), "VuZovevi %s JoinConfResponse:%d", Id(ep), accept ? 1 : 0);
    return OwnerResponse(ep, request, accept, "JoinConf", InRunning, RespondJoinConf, nullptr);
}

bool QelCsVuZoveviStartRingResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept)
{
    if (ep && request)
        QEL_LOG_INFO(Log(), "VuZovevi %s StartRingResponse:%d", Id(ep), accept ? 1 : 0);
    return OwnerResponse(ep, request, accept, "StartRing", InRunning, RespondStartRing, nullptr);
}

bool QelCsVuZoveviStartAlertResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept)
{
    if (ep && request)
        QEL_LOG_INFO(Log(), "VuZovevi %s StartAlertResponse:%d", Id(ep), accept ? 1 : 0);
    return OwnerResponse(ep, request, accept, "StartAlert", InRunning, RespondStartAlert, nullptr);
}

bool QelCsVuZoveviAppMsgResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept,
                                 const QelDataBuffer* resultData)
{
    if (ep && request)
        QEL_LOG_INFO(Log(), "VuZovevi %s AppMsgResponse:%d, msg:%s", Id(ep), accept ? 1 : 0,
                     resultData ? "TRUE" : "FALSE");
    // Registered, not Running, is the condition here, the same as for handing over the message in
    // ReceivedAppMsg.
    return OwnerResponse(ep, request, accept, "AppMsg", Registered, QelCsRavoClientAppMsgResponse,
                         resultData);
}

// ---------------------------------------------------------------- queries
QelCsVuZoveviStatus QelCsVuZoveviGetStatus(QelCsVuZovevi* ep, QelCsVuZoveviState* statePtr)
{
    // State and status are read under one lock, so they belong together. The record must not be
    // NULL here.
    Lock lock(ep);
    if (statePtr)
        *statePtr = ep->state;
    return ep->status;
}

namespace
{

QelString* CopyOut(QelCsVuZovevi* ep, QelString* out, const QelString* value, bool present)
{
    if (ep == nullptr || out == nullptr)
        return nullptr;
    Lock lock(ep);
    // NULL tells the caller that there is no such value; the output string is then left as it was.
    if (!present)
        return nullptr;
    return QelStringAssign(out, value);
}

} // namespace

QelString* QelCsVuZoveviGetExpectedEndpointId(QelCsVuZovevi* ep, QelString* out)
{
    // The stored ID has a meaning only after a refused connection, so it is given out only while
    // the status is BadConnect.
    return CopyOut(ep, out, ep ? &ep->expectedEndpointId : nullptr,
                   ep && ep->status == QELCSVUZOVEVI_Status_BadConnect);
}

QelString* QelCsVuZoveviGetParticipantId(QelCsVuZovevi* ep, QelString* out)
{
    return CopyOut(ep, out, ep ? &ep->participantId : nullptr, ep && ep->hasParticipantId);
}

QelString* QelCsVuZoveviGetServerSysVersion(QelCsVuZovevi* ep, QelString* out)
{
    return CopyOut(ep, out, ep ? &ep->serverSysVersion : nullptr, ep && ep->hasServerSysVersion);
}

const char* QelCsVuZoveviStatusStr(int status)
{
    // Indexed by the numeric status, so the names must stay in the order of the enumeration
    // values.
    static const char* const names[] = {
        "QELCSVUZOVEVI_Status_OK",
        "QELCSVUZOVEVI_Status_ContactLost",
        "QELCSVUZOVEVI_Status_ZmSysErr",
        "QELCSVUZOVEVI_Status_NoComms",
        "QELCSVUZOVEVI_Status_LongAuthWait",
        "QELCSVUZOVEVI_Status_BadConnect",
        "QELCSVUZOVEVI_Status_BadVersion",
        "QELCSVUZOVEVI_Status_BadSessionId",
        "QELCSVUZOVEVI_Status_ExitAcked",
        "QELCSVUZOVEVI_Status_ExitFailed",
        "QELCSVUZOVEVI_Status_BadComms",
        "QELCSVUZOVEVI_Status_RebootRequested",
        "QELCSVUZOVEVI_Status_ShutdownRequested",
        "QELCSVUZOVEVI_Status_RestartRequested",
        "QELCSVUZOVEVI_Status_ClearRequested",
        "QELCSVUZOVEVI_Status_InternalError",
    };
    // The parameter is a plain int and may hold anything: with 16 names, -1 and 16 both give
    // Undefined, as do all values beyond them.
    return status >= 0 && status < static_cast<int>(std::size(names))
               ? names[status]
               : "QELCSVUZOVEVI_Status_Undefined";
}

const char* QelCsVuZoveviStateStr(int state)
{
    // In the numeric order of the states, from 0 for NotStarted to 8 for Stopped; a new state
    // needs its name at the same place.
    static const char* const names[] = {
        "QELCSVUZOVEVI_State_NotStarted", "QELCSVUZOVEVI_State_WaitConnect",
        "QELCSVUZOVEVI_State_Joining",    "QELCSVUZOVEVI_State_WaitStartUpdating",
        "QELCSVUZOVEVI_State_Running",    "QELCSVUZOVEVI_State_WaitExitAck",
        "QELCSVUZOVEVI_State_Idle",       "QELCSVUZOVEVI_State_Disconnected",
        "QELCSVUZOVEVI_State_Stopped",
    };
    return state >= 0 && state < static_cast<int>(std::size(names))
               ? names[state]
               : "QELCSVUZOVEVI_State_Undefined";
}

const char* QelCsVuZoveviLastRingStr(int lastRing)
{
    static const char* const names[] = {
        "QELCSVUZOVEVI_LastRing_None",        "QELCSVUZOVEVI_LastRing_Busy",
        "QELCSVUZOVEVI_LastRing_NotAnswered", "QELCSVUZOVEVI_LastRing_Rejected",
        "QELCSVUZOVEVI_LastRing_Accepted",
    };
    // Values come from outside as plain numbers, so anything but 0 to 4 gets the Undefined text.
    return lastRing >= 0 && lastRing < static_cast<int>(std::size(names))
               ? names[lastRing]
               : "QELCSVUZOVEVI_LastRing_Undefined";
}

const char* QelCsVuZoveviLastAlertStr(int lastAlert)
{
    static const char* const names[] = {"QELCSVUZOVEVI_LastAlert_None",
                                        "QELCSVUZOVEVI_LastAlert_Canceled"};
    // Only 0 and 1 have names.
    return lastAlert >= 0 && lastAlert < static_cast<int>(std::size(names))
               ? names[lastAlert]
               : "QELCSVUZOVEVI_LastAlert_Undefined";
}
