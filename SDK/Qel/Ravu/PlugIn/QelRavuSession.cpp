/*
 * Runs one session between two endpoints as a state machine: the owner drives it through a
 * function table, the peer through command bodies the dialog delivers, and answers to sent
 * commands return to a callback chosen at the send. The session lock guards the state, which is
 * moved before a command goes out, and is released before sending or calling the handler. Set-up
 * runs initiate, answer, accept; once active, separate in and out update states track
 * renegotiations while the session state stays put. Failures, refusals, a peer's terminate and a
 * lost refresh meet in one routine that reports, stops the refresh and removes the dialog.
 */
#include "QelRavuSession.h"

#include <cstddef>
#include <cstring>

#include "QelRavuPlugInInternal.h"
#include "SDK/Qel/Ravu/QelRavuResultCode.h"
#include "SDK/Qel/Signaling/QelProtocolTranslation.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Vuzu/QelVuzuTranslation.h"

// Indexed directly by the state value in the log lines, so the order of the texts must follow the
// order of the state constants. A new state needs its text at the same position; a text missing at
// the end would leave a null pointer that a log line then prints.
const char* const QelRavuSessionStateStr[QEL_RAVU_SESSION_STATE_MAX] = {"idle",
                                                                        "initiating",
                                                                        "wait remote accept",
                                                                        "authorizing",
                                                                        "wait local answer",
                                                                        "wait local accept",
                                                                        "delay accept",
                                                                        "active",
                                                                        "terminating",
                                                                        "terminated"};

// One table for both directions: it is indexed by inUpdateState as well as outUpdateState, and the
// texts must stay in the order of the update state constants.
const char* const QelRavuSessionUpdateStateStr[QEL_RAVU_UPDATE_STATE_MAX] = {
    "idle", "initiating", "wait local answer", "wait local accept", "wait remote accept"};

namespace
{

// Seconds. The dialog refreshes at half of this, roughly every seven seconds, so about four
// refreshes fit into one 30-second watchdog period and a single lost one does not end the session.
// Both ends use it: the caller after its initiate is acknowledged, the callee after its handler
// took the offer.
constexpr uint32_t kRefreshExpires = 15;

QelLogCategory Category()
{
    return QelRavuSessionDialogGetLogCategory_();
}

// Steps back from the embedded member to the session around it. This holds only for a dialog that
// lies inside a QelRavuSession, so the callbacks that use it must not be installed on another
// owner's dialog.
QelRavuSession* FromDialog(QelRavuDialog* dialog)
{
    return QelRavuOwnerOf_<QelRavuSession>(dialog, offsetof(QelRavuSession, dialog));
}

// The same step back from the view the owner holds. It relies on kTable being attached only to the
// session member of a QelRavuSession, as the create function does.
QelRavuSession* FromView(QelSession* view)
{
    return QelRavuOwnerOf_<QelRavuSession>(view, offsetof(QelRavuSession, session));
}

// For protocol bodies, which live only for one send. The session's own members and the message
// contexts come from the stack's internal allocator instead, and memory has to go back to the
// allocator it came from.
QelAllocator* Messages(const QelRavuSession* s)
{
    return s->stack->messageAllocator;
}

const char* Direction(const QelRavuSession* s)
{
    return s->incoming ? "incoming" : "outgoing";
}

const char* Remote(const QelRavuSession* s)
{
    return QelStringGetCStr(&s->remoteUri);
}

// "[local/remote/direction]" of the log lines.
#define QEL_RAVU_SESSION_IDS(s)                                                                    \
    static_cast<int>((s)->dialog.localId),                                                         \
        static_cast<int>(QelRavuDialogGetRemoteTag(&(s)->dialog)), Direction(s)

// A missing reply matches no result, so a callback can pass its reply in unchecked, and a negated
// test for OK covers both a refusal and no answer.
bool IsResult(const QelRavuReply* reply, int32_t result)
{
    return reply != nullptr && reply->attributes.result == result;
}

// The terminate reason of a failed initiate, answer or accept.
QelSessionTerminateReason MappedReason(const QelRavuReply* reply, bool noResponse)
{
    // Without a reply there is no result code to map: a timeout becomes "no response", an answer
    // that could not be used becomes a protocol violation.
    if (reply == nullptr)
        return noResponse ? QEL_SESSION_TERMINATE_REASON_NO_RESPONSE
                          : QEL_SESSION_TERMINATE_REASON_PROTOCOL_VIOLATION;
    const int32_t result = reply->attributes.result;
    switch (result)
    {
    // An OK gets this far only when an initiate was acknowledged without the peer's dialog id; the
    // other callbacks return on OK before they ask for a reason.
    case QEL_RAVU_RESULT_OK:
        return QEL_SESSION_TERMINATE_REASON_PROTOCOL_VIOLATION;
    case QEL_RAVU_RESULT_PERMISSION_DENIED:
        return QEL_SESSION_TERMINATE_REASON_REMOTE_REJECTED;
    case QEL_RAVU_RESULT_SHUTTING_DOWN:
        return QEL_SESSION_TERMINATE_REASON_REMOTE_TERMINATED;
    case QEL_RAVU_RESULT_BUSY:
        return QEL_SESSION_TERMINATE_REASON_REMOTE_BUSY;
    default:
        // The named results above win first, then the range decides, both ends included: an
        // otherwise unlisted 404 gives the local error, 500 or 399 the remote one.
        return result >= 400 && result <= 499 ? QEL_SESSION_TERMINATE_REASON_MISC_LOCAL_ERROR
                                              : QEL_SESSION_TERMINATE_REASON_MISC_REMOTE_ERROR;
    }
}

// Runs one handler callback inside the caller guard; skipped once the
// session is stopping or has no handler. No session lock is held.
template <class F> void Call(QelRavuSession* s, F&& callback)
{
    // Stop clears the handler under the lock, so it is read there once into a local. The callback
    // then runs unlocked, which lets the handler call back into the session's own functions, as
    // they take the same lock.
    QelSessionHandler* handler;
    {
        QelMutexLocker lock(&s->lock);
        handler = s->handler;
    }
    // A thread that read the handler just before Stop cleared it is turned away by the guard here.
    // Each successful enter needs the leave below, so nothing may return between the two.
    if (handler == nullptr || !QelCallerGuardEnterCallback(&s->guard))
        return;
    callback(handler, &s->session);
    QelCallerGuardLeaveCallback(&s->guard);
}

// A reference on the session for the length of a call that sends: the
// answer, failure or timeout of what it sends can end the session, and its
// owner can let it go, before the call is done with it (on the stack's
// thread, or inside the send when a failure is delivered at once).
class Hold
{
  public:
    // The dialog counts on its owner's object, so this is a reference on the session itself.
    explicit Hold(QelRavuSession* s) : s_(s) { QelRavuDialogAddReference(&s_->dialog); }
    // This may drop the last reference and delete the session together with its mutex. A Hold must
    // therefore not end while the session lock is held, and nothing after its scope may touch the
    // session unless the caller has a reference of its own.
    ~Hold() { QelRavuDialogRemoveReference(&s_->dialog); }
    // A copy would give back a reference it never took.
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    QelRavuSession* s_;
};

// Sends one body built from value (which is destroyed); true when sent.
template <class T>
bool SendBody(QelRavuSession* s, T* value,
              QelRavuCommandBody* (*construct)(QelRavuCommandBody*, const T*, QelAllocator*),
              void (*destruct)(T*), QelRavuDialogResponseCallback callback, void* userData)
{
    return QelRavuDialogSendBody_(&s->dialog, value, construct, destruct, callback, userData);
}

// The local capabilities in protocol form (copied under the lock, converted
// without it) and their focus flag.
bool LocalVuzu(QelRavuSession* s, QelVuzuCapabilities* vuzu, bool* focus)
{
    // On false vuzu holds nothing to destroy, and both callers destruct it only after true. The
    // local copy is destroyed whether or not the conversion worked.
    QelSessionCapabilities copy;
    {
        QelMutexLocker lock(&s->lock);
        if (QelSessionCapabilitiesConstructCopy(&copy, &s->localCapabilities) == nullptr)
            return false;
    }
    *focus = QelSessionCapabilitiesGetFocus(&copy);
    const bool built = QelVuzuCapabilitiesConstructFromGeneric(vuzu, &copy, Messages(s)) != nullptr;
    QelSessionCapabilitiesDestruct(&copy);
    return built;
}

// The local identities in protocol form; false when there are none.
bool LocalIdentities(QelRavuSession* s, QelVector_QelProtocolIdentity* identities)
{
    // Constructed on both outcomes, unlike the capabilities above: the caller has to destruct the
    // vector after false too.
    QelVector_QelProtocolIdentityConstructDefault(identities, Messages(s));
    QelMutexLocker lock(&s->lock);
    QelProtocolIdentityListAppendFromGeneric(identities, &s->localIdentities);
    return identities->begin != identities->end;
}

// The caller that moves the state to terminated does the work and later ones return at once, so a
// refusal, a lost refresh and the peer's terminate arriving together give one report and one
// removal. The report lets the owner let go of the session, so a caller needs a reference that
// outlasts this call.
void QelRavuSessionDoTerminate(QelRavuSession* s, QelSessionTerminateReason reason, bool report)
{
    int32_t old;
    {
        QelMutexLocker lock(&s->lock);
        if (s->state == QEL_RAVU_SESSION_TERMINATED)
            return;
        old = s->state;
        s->state = QEL_RAVU_SESSION_TERMINATED;
    }
    // The previous state tells who wanted the end. If the owner had already called Terminate, it
    // gets "completed" without a reason, even when the actual trigger was something else, such as
    // a refresh that failed while the terminate was on its way; otherwise it gets "terminated"
    // with the reason.
    const bool completed = old == QEL_RAVU_SESSION_TERMINATING;
    QEL_LOG_INFO(
        Category(), "Terminating session [%d/%d/%s] towards %s for the reason %s, %s to SDK [%s]",
        QEL_RAVU_SESSION_IDS(s), Remote(s), QelSessionTerminateReasonStr[reason],
        report ? "reporting" : "not reporting", completed ? "terminate completed" : "terminated");
    // Callers pass false when the owner learns of the end another way: from the false return of
    // Initiate or Terminate, or from a completion callback made just before.
    if (report)
        Call(s,
             [&](QelSessionHandler* h, QelSession* v)
             {
                 if (completed)
                     QelSessionHandlerTerminateCompleted(h, v);
                 else
                     QelSessionHandlerTerminated(h, v, reason);
             });
    // These come after the report. Commands that arrive in between already find the terminated
    // state and are refused.
    QelRavuDialogStopRefresh(&s->dialog);
    QelRavuSignalingStackRemoveDialog_(s->stack, s->dialog.localId);
}

// Converts received capabilities and stores them as the remote ones; on
// failure nothing is stored. An absent element does not convert. The
// capabilities description has no focus of its own: an initiate or an
// answer states it in its focus flag (absent: not a focus), which is
// recorded with them, so that a caller learns it dialled a conference
// focus; an update (focusFlag NULL, stated false) keeps what was recorded.
bool UpdateRemoteCapabilities_(QelRavuSession* s, const QelVuzuCapabilities* vuzu,
                               const QelBool* focusFlag, bool statesFocus)
{
    QelSessionCapabilities converted;
    if (vuzu == nullptr ||
        QelSessionCapabilitiesConstructFromVuzu(&converted, vuzu, QelTransportManagerGetDefault(),
                                                s->stack->internalAllocator) == nullptr)
    {
        QEL_LOG_ERROR(Category(), "SessionCapabilities failed to construct: [%d/%d/%s] from %s",
                      QEL_RAVU_SESSION_IDS(s), Remote(s));
        return false;
    }
    {
        QelMutexLocker lock(&s->lock);
        // Done under the lock because the kept value is read from the stored capabilities.
        // Example: an initiate with the flag true records a focus; a later update passes
        // statesFocus false, so true is copied into the converted set before the assignment below
        // replaces the old one. Without this step the update would wipe the flag.
        QelSessionCapabilitiesSetFocus(&converted, statesFocus ? focusFlag != nullptr && *focusFlag
                                                               : s->remoteCapabilities.focus);
        QelSessionCapabilitiesAssign(&s->remoteCapabilities, &converted);
    }
    QelSessionCapabilitiesDestruct(&converted);
    return true;
}

// Display name and identities of an answer or offer (under the lock).
void StorePeerDetails(QelRavuSession* s, const char* displayText,
                      const QelVector_QelProtocolIdentity* identities)
{
    // Replaces rather than merges: an answer without a display name or identities empties what an
    // earlier message stored.
    QelMutexLocker lock(&s->lock);
    QelStringAssignCStr(&s->remoteDisplayName, displayText != nullptr ? displayText : "");
    // The conversion appends, so without the clear a second answer from the peer would list its
    // identities twice.
    QelVector_QelIdentityClear(&s->remoteIdentities);
    if (identities != nullptr)
        QelIdentityListAppendFromProtocol(&s->remoteIdentities, identities);
}

// An absent id keeps the stored one, since an accept need not repeat what the initiate said.
void StoreRemoteEndpointId(QelRavuSession* s, const char* endpointId)
{
    if (endpointId == nullptr)
        return;
    QelMutexLocker lock(&s->lock);
    QelStringAssignCStr(&s->remoteEndpointId, endpointId);
}

// ---------------------------------------------------------------- sending

void OnAcceptAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool noResponse,
                 void*)
{
    QelRavuSession* s = FromDialog(dialog);
    // Nothing is left to do on success: the state went to active before the accept was sent.
    if (IsResult(reply, QEL_RAVU_RESULT_OK))
    {
        QEL_LOG_INFO(Category(), "Received an accept-ack from %s", Remote(s));
        return;
    }
    if (reply != nullptr)
        QEL_LOG_INFO(Category(), "Received an accept-nack from %s", Remote(s));
    QEL_LOG_DEBUG(Category(), "Terminating session [%d/%d/%s] towards %s on accept nack",
                  QEL_RAVU_SESSION_IDS(s), Remote(s));
    // No reply comes here as well as a refusal. The owner already believes the session active, so
    // it has to be told.
    QelRavuSessionDoTerminate(s, MappedReason(reply, noResponse), true);
}

// Callers set the state to active first, because the acknowledgement may be processed before the
// send returns. A failed send ends the session here and is reported to the handler, which is why
// callers can ignore the result; Accept, for one, returns true regardless.
bool QelRavuSessionSendAccept(QelRavuSession* s)
{
    QelRavuSessionAccept accept;
    QelRavuSessionAcceptConstruct(&accept, Messages(s));
    {
        QelMutexLocker lock(&s->lock);
        QelRavuSessionAcceptSetEndpointId(&accept, QelStringGetCStr(&s->localEndpointId));
    }
    if (SendBody(s, &accept, QelRavuCommandBodyConstructSessionAccept, QelRavuSessionAcceptDestruct,
                 OnAcceptAck, nullptr))
    {
        QEL_LOG_INFO(Category(), "Sent an accept to %s", Remote(s));
        return true;
    }
    QEL_LOG_DEBUG(Category(), "Terminating session [%d/%d/%s] towards %s as SendAccept failed",
                  QEL_RAVU_SESSION_IDS(s), Remote(s));
    QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_CONNECTION_FAILURE, true);
    return false;
}

void OnAnswerAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool noResponse,
                 void*)
{
    QelRavuSession* s = FromDialog(dialog);
    {
        QelMutexLocker lock(&s->lock);
        // The answer of a renegotiation: its fate does not end the session.
        if (s->inUpdatePending)
            return;
    }
    // Only the answer of a set-up gets this far. If the peer did not take it there is no session
    // to continue, so the code below ends it and reports.
    if (IsResult(reply, QEL_RAVU_RESULT_OK))
        return;
    QEL_LOG_DEBUG(Category(), "Terminating session [%d/%d/%s] towards %s on answer nack",
                  QEL_RAVU_SESSION_IDS(s), Remote(s));
    QelRavuSessionDoTerminate(s, MappedReason(reply, noResponse), true);
}

// Sends a body carrying the local capabilities: build fills it from their
// protocol form and their focus flag. sentLine is logged when it went out.
template <class T, class Build>
bool SendWithCapabilities(QelRavuSession* s, Build&& build,
                          QelRavuCommandBody* (*construct)(QelRavuCommandBody*, const T*,
                                                           QelAllocator*),
                          void (*destruct)(T*), QelRavuDialogResponseCallback callback,
                          const char* sentLine)
{
    // False covers a failed conversion and a failed send, and in both cases nothing is left for
    // the caller to free.
    QelVuzuCapabilities vuzu;
    bool focus = false;
    if (!LocalVuzu(s, &vuzu, &focus))
        return false;
    T body;
    // The protocol capabilities are destroyed right after this, before the send, so build must
    // leave no pointer to them in the body.
    build(&body, &vuzu, focus);
    QelVuzuCapabilitiesDestruct(&vuzu);
    if (!SendBody(s, &body, construct, destruct, callback, nullptr))
        return false;
    QEL_LOG_INFO(Category(), sentLine, Remote(s));
    return true;
}

// An answer or a re-initiate: the display name, the capabilities and the
// focus flag only when it is set.
template <class T>
void BuildOffer(QelRavuSession* s, T* body, const QelVuzuCapabilities* vuzu, bool focus,
                T* (*construct)(T*, const char*, QelAllocator*),
                QelVuzuCapabilities* (*setCapabilities)(T*, const QelVuzuCapabilities*),
                QelBool* (*setFocus)(T*, QelBool))
{
    {
        QelMutexLocker lock(&s->lock);
        construct(body, QelStringGetCStr(&s->localDisplayName), Messages(s));
    }
    setCapabilities(body, vuzu);
    // Leaving the flag out says the same as false, because the receiving side records an absent
    // flag as not a focus.
    if (focus)
        setFocus(body, true);
}

// Serves the set-up and an incoming renegotiation alike. The caller moves the matching state
// before this call, and OnAnswerAck tells the two apart by inUpdatePending.
bool SendAnswer(QelRavuSession* s)
{
    auto build = [s](QelRavuSessionAnswer* answer, const QelVuzuCapabilities* vuzu, bool focus)
    {
        BuildOffer(s, answer, vuzu, focus, QelRavuSessionAnswerConstruct,
                   QelRavuSessionAnswerSetCapabilities, QelRavuSessionAnswerSetFocusFlag);
        QelVector_QelProtocolIdentity identities;
        // An empty list is left out of the answer altogether; the vector is destroyed either way
        // because it was constructed either way.
        if (LocalIdentities(s, &identities))
            QelRavuSessionAnswerSetIdentity(answer, &identities);
        QelVector_QelProtocolIdentityDestruct(&identities);
    };
    return SendWithCapabilities<QelRavuSessionAnswer>(
        s, build, QelRavuCommandBodyConstructSessionAnswer, QelRavuSessionAnswerDestruct,
        OnAnswerAck, "Sent an answer to %s");
}

void OnUpdateAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool, void*)
{
    QelRavuSession* s = FromDialog(dialog);
    bool report = false;
    {
        QelMutexLocker lock(&s->lock);
        if (reply != nullptr)
            QEL_LOG_INFO(Category(), "Received an update-ack from %s", Remote(s));
        // The mark clears even when no reply came. Left set, it would make later capability
        // changes on the active session wait behind an update that is already over. The handler is
        // told only when a reply arrived.
        if (s->outUpdatePending)
        {
            s->outUpdatePending = 0;
            s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
            report = reply != nullptr;
        }
    }
    // Called like every other callback, with the session lock released: an
    // owner that holds its own lock while it sets capabilities on another
    // thread would otherwise deadlock against this callback.
    if (report)
    {
        QEL_LOG_INFO(Category(),
                     "Calling RemoteUpdated with offer set to FALSE for %s in OnUpdateAck",
                     Remote(s));
        Call(s, [](QelSessionHandler* h, QelSession* v)
             { QelSessionHandlerRemoteUpdated(h, v, false); });
    }
}

bool SendUpdate(QelRavuSession* s)
{
    // The focus flag is dropped because an update has no place for it; the receiver keeps the
    // focus it recorded from the initiate or answer.
    auto build = [s](QelRavuSessionUpdate* update, const QelVuzuCapabilities* vuzu, bool)
    {
        QelRavuSessionUpdateConstruct(update, Messages(s));
        QelRavuSessionUpdateSetCapabilities(update, vuzu);
    };
    return SendWithCapabilities<QelRavuSessionUpdate>(
        s, build, QelRavuCommandBodyConstructSessionUpdate, QelRavuSessionUpdateDestruct,
        OnUpdateAck, "Sent an update to %s");
}

void OnReinitiateAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool, void*)
{
    QelRavuSession* s = FromDialog(dialog);
    QelMutexLocker lock(&s->lock);
    // An OK only says that the offer was received. The update stays pending until the peer's own
    // answer and accept commands arrive and ProcessAnswer and ProcessAccept move it on. A refusal
    // or silence frees the slot here, and the session itself goes on.
    if (IsResult(reply, QEL_RAVU_RESULT_OK) || !s->outUpdatePending)
        return;
    s->outUpdatePending = 0;
    s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
    if (reply == nullptr)
        QEL_LOG_INFO(Category(), "No response received for re-initiate from %s", Remote(s));
}

bool SendReinitiate(QelRavuSession* s)
{
    // The same body kind as a first initiate, but without the target, endpoint id and conference
    // list. The peer knows it as a renegotiation by its own active state.
    auto build = [s](QelRavuSessionInitiate* initiate, const QelVuzuCapabilities* vuzu, bool focus)
    {
        BuildOffer(s, initiate, vuzu, focus, QelRavuSessionInitiateConstruct,
                   QelRavuSessionInitiateSetCapabilities, QelRavuSessionInitiateSetFocusFlag);
    };
    return SendWithCapabilities<QelRavuSessionInitiate>(
        s, build, QelRavuCommandBodyConstructSessionInitiate, QelRavuSessionInitiateDestruct,
        OnReinitiateAck, "Sent an initiate to %s");
}

// Decides under the lock what the current state calls for, stores the follow-up state, and sends
// only after the release. The order matters because the reply can be processed before the send
// returns and must find the new state. The caller needs a reference on the session for the whole
// call.
void QelRavuSessionSendCapabilities_(QelRavuSession* s)
{
    enum
    {
        kNothing,
        kUpdate,
        kAnswer,
        kAnswerThenAccept,
        kReinitiate
    } action = kNothing;
    {
        QelMutexLocker lock(&s->lock);
        switch (s->state)
        {
        case QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT:
        case QEL_RAVU_SESSION_WAIT_LOCAL_ACCEPT:
            QEL_LOG_DEBUG(Category(),
                          "SetLocalCapabilities called while session was being setup;Sending an "
                          "update to %s",
                          Remote(s));
            // The update leaves the out-update idle, so that an accept
            // arriving meanwhile still completes the set-up.
            s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
            // Pending together with an idle out state marks an update sent during set-up.
            // OnUpdateAck clears it. If the peer's accept comes first, neither update branch of
            // ProcessAccept takes it, so it reaches the set-up branch and activates the session.
            s->outUpdatePending = 1;
            action = kUpdate;
            break;
        case QEL_RAVU_SESSION_AUTHORIZING:
        case QEL_RAVU_SESSION_WAIT_LOCAL_ANSWER:
            // Authorizing means the owner called from inside the handler's initiated callback,
            // waiting for the local answer that it called later. Both answer the offer now;
            // IncomingInitiate sees the changed state when the callback returns and leaves it
            // alone.
            s->state = QEL_RAVU_SESSION_WAIT_LOCAL_ACCEPT;
            action = kAnswer;
            break;
        case QEL_RAVU_SESSION_DELAY_ACCEPT:
            // Accept was called before there were capabilities to answer with. Both messages go
            // out now, answer first: a peer running this code takes a set-up accept only after an
            // answer has brought it to "wait remote accept".
            s->state = QEL_RAVU_SESSION_ACTIVE;
            action = kAnswerThenAccept;
            break;
        case QEL_RAVU_SESSION_ACTIVE:
            // The peer's open offer comes before an offer of our own: the new capabilities serve
            // as the answer to it, and no re-initiate is started.
            if (s->inUpdatePending && s->inUpdateState == QEL_RAVU_UPDATE_WAIT_LOCAL_ANSWER)
            {
                QEL_LOG_DEBUG(Category(), "Incoming re-initiate pending; Sending an answer to %s",
                              Remote(s));
                // AcceptUpdate insists on this state, so the owner can accept or reject the
                // renegotiation only after it has been answered.
                s->inUpdateState = QEL_RAVU_UPDATE_WAIT_LOCAL_ACCEPT;
                action = kAnswer;
            }
            else if (s->outUpdatePending)
            {
                QEL_LOG_DEBUG(Category(),
                              "SetLocalCapabilities called while outgoing update "
                              "pending;Postponing re-initiate towards %s",
                              Remote(s));
                // A flag, not a count: three changes made while an update is out lead to one
                // further re-initiate, which carries the capabilities as they are when it is sent.
                // ProcessAccept and AcceptUpdate pick the flag up.
                s->reinitiatePostponed = 1;
            }
            else
            {
                QEL_LOG_DEBUG(Category(),
                              "SetLocalCapabilities called while no outgoing update "
                              "pending;Starting a new re-initiate to %s",
                              Remote(s));
                // ProcessAnswer takes the peer's answer as one to a re-initiate only in this
                // state.
                s->outUpdateState = QEL_RAVU_UPDATE_INITIATING;
                s->outUpdatePending = 1;
                action = kReinitiate;
            }
            break;
        default:
            QEL_LOG_DEBUG(Category(),
                          "SetLocalCapabilities called in an invalid state (%s);No action to %s",
                          QelRavuSessionStateStr[s->state], Remote(s));
            break;
        }
    }
    bool sent = true;
    switch (action)
    {
    case kNothing:
        return;
    case kUpdate:
        sent = SendUpdate(s);
        break;
    case kAnswer:
        sent = SendAnswer(s);
        break;
    case kAnswerThenAccept:
        sent = SendAnswer(s);
        // An accept without its answer would be refused by the peer. The accept's own result is
        // not needed, since a failure there ends the session itself.
        if (sent)
            QelRavuSessionSendAccept(s);
        break;
    case kReinitiate:
        sent = SendReinitiate(s);
        break;
    }
    if (!sent)
    {
        // After an update or re-initiate that never left, no reply will come to clear the marks.
        // Without this the next change of capabilities would be postponed behind it.
        QelMutexLocker lock(&s->lock);
        if (s->outUpdateState == QEL_RAVU_UPDATE_INITIATING)
            s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
        s->outUpdatePending = 0;
    }
}

// ---------------------------------------------------------------- the table

void SetLocalCapabilities(QelSession* view, const QelSessionCapabilities* capabilities)
{
    QelRavuSession* s = FromView(view);
    {
        QelMutexLocker lock(&s->lock);
        QelSessionCapabilitiesAssign(&s->localCapabilities, capabilities);
    }
    // The capabilities are read again under the lock when the message is built, so of two calls
    // racing here both may send the later value.
    const Hold hold(s);
    QelRavuSessionSendCapabilities_(s);
}

// Only stores: the name goes out with the next initiate or answer. The identity and endpoint id
// setters below work the same way, the identities travelling with an initiate or answer, the
// endpoint id with an initiate or accept. A null text clears the value.
void SetLocalDisplayName(QelSession* view, const char* text)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    QelStringAssignCStr(&s->localDisplayName, text != nullptr ? text : "");
}

bool SetLocalUri(QelSession* view, const QelUri* uri)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    // Sets the sender address of later commands in the dialog. The session's own localUri, which
    // GetLocalUri returns, is a separate value taken from the "to" of an incoming offer.
    return QelRavuDialogSetLocalUri(&s->dialog, uri);
}

void SetLocalIdentity(QelSession* view, const QelVector_QelIdentity* identities)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    QelVector_QelIdentityAssign(&s->localIdentities, identities);
}

void SetLocalEndpointId(QelSession* view, const char* text)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    QelStringAssignCStr(&s->localEndpointId, text != nullptr ? text : "");
}

bool GetRemoteCapabilities(QelSession* view, QelSessionCapabilities* out)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    // Stricter than the text getters, which refuse only while idle. The state is already
    // terminated when the handler hears of the end, so inside that callback the capabilities are
    // gone, while the peer's name and URI can still be read.
    if (s->state == QEL_RAVU_SESSION_IDLE || s->state == QEL_RAVU_SESSION_TERMINATED)
        return false;
    QelSessionCapabilitiesAssign(out, &s->remoteCapabilities);
    return true;
}

// Copies one text member unless the session is idle.
bool GetText(QelSession* view, QelString QelRavuSession::*member, QelString* out)
{
    // The member pointer picks the string, so the getters below share one lock and one idle test.
    // An outgoing session knows its remote URI from creation, yet this returns false until
    // Initiate has been called. On false, out is left as it was.
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    if (s->state == QEL_RAVU_SESSION_IDLE)
        return false;
    QelStringAssign(out, &(s->*member));
    return true;
}

bool GetRemoteDisplayName(QelSession* view, QelString* out)
{
    return GetText(view, &QelRavuSession::remoteDisplayName, out);
}

bool GetRemoteUri(QelSession* view, QelString* out)
{
    return GetText(view, &QelRavuSession::remoteUri, out);
}

bool GetLocalUri(QelSession* view, QelString* out)
{
    return GetText(view, &QelRavuSession::localUri, out);
}

bool GetRemoteIdentity(QelSession* view, QelVector_QelIdentity* out)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    if (s->state == QEL_RAVU_SESSION_IDLE)
        return false;
    QelVector_QelIdentityAssign(out, &s->remoteIdentities);
    return true;
}

bool GetRemoteEndpointId(QelSession* view, QelString* out)
{
    QelRavuSession* s = FromView(view);
    QelMutexLocker lock(&s->lock);
    if (s->state == QEL_RAVU_SESSION_IDLE)
        return false;
    // On an outgoing session the id stays empty until the peer's accept brings one; until then the
    // remote URI stands in for it.
    QelStringAssign(out, QelStringGetLength(&s->remoteEndpointId) != 0 ? &s->remoteEndpointId
                                                                       : &s->remoteUri);
    return true;
}

void OnInitiateAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool noResponse,
                   void*)
{
    QelRavuSession* s = FromDialog(dialog);
    bool deferred = false;
    {
        QelMutexLocker lock(&s->lock);
        // A terminate asked for during the initiate is finished by whichever comes first, this
        // acknowledgement or the peer's answer in ProcessAnswer. Clearing the flag under the lock
        // keeps the other from completing it again.
        if (s->deferredTerminate && s->state == QEL_RAVU_SESSION_TERMINATING)
        {
            s->deferredTerminate = 0;
            deferred = true;
        }
    }
    if (deferred)
    {
        QEL_LOG_INFO(Category(),
                     "Processing a deferred Terminate upon receiving initiate-ack for session "
                     "[%d/%d/%s] from %s",
                     QEL_RAVU_SESSION_IDS(s), Remote(s));
        Call(s, [](QelSessionHandler* h, QelSession* v)
             { QelSessionHandlerTerminateCompleted(h, v); });
        // The handler was told just above. The state is still terminating, so a reporting call
        // here would send it the same completion a second time.
        QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_CONNECTION_FAILURE, false);
        return;
    }
    // An OK without the peer's dialog id is of no use, as later commands need that id. It drops
    // through to the end of the function and terminates the session as a protocol violation.
    QelUint* remoteId =
        reply == nullptr ? nullptr : QelProtocolDialogIdGetRemote(&reply->base.dialogId);
    if (IsResult(reply, QEL_RAVU_RESULT_OK) && remoteId != nullptr)
    {
        // From here on commands other than those that open a dialog can go out. The state stays at
        // initiating, because the peer's answer is a command of its own and only ProcessAnswer
        // moves the state on.
        QelRavuDialogSetRemoteTag(dialog, *remoteId);
        QelRavuDialogStartRefresh(dialog, kRefreshExpires);
        QEL_LOG_INFO(Category(), "Received an initiate-ack for session [%d/%d/%s] from %s",
                     QEL_RAVU_SESSION_IDS(s), Remote(s));
        return;
    }
    if (reply != nullptr && !IsResult(reply, QEL_RAVU_RESULT_OK))
        QEL_LOG_INFO(Category(), "Received an initiate-nack for session [%d/%d/%s] from %s",
                     QEL_RAVU_SESSION_IDS(s), Remote(s));
    QEL_LOG_DEBUG(Category(), "Terminating session [%d/%d/%s] towards %s on initiate nack",
                  QEL_RAVU_SESSION_IDS(s), Remote(s));
    QelRavuSessionDoTerminate(s, MappedReason(reply, noResponse), true);
}

// Returns true once the initiate is on its way; whether the peer takes it shows later in the
// handler callbacks.
bool Initiate(QelSession* view, const QelVector_QelString* conferences)
{
    QelRavuSession* s = FromView(view);
    QelRavuSessionInitiate initiate;
    bool focus;
    {
        QelMutexLocker lock(&s->lock);
        if (s->state != QEL_RAVU_SESSION_IDLE)
        {
            QEL_LOG_DEBUG(Category(),
                          "Initiate() called in an invalid state (%s);No action for session "
                          "[%d/%d/%s] towards %s",
                          QelRavuSessionStateStr[s->state], QEL_RAVU_SESSION_IDS(s), Remote(s));
            return false;
        }
        // Built only after the state test, so the early return above has nothing to destroy.
        QelRavuSessionInitiateConstruct(&initiate, QelStringGetCStr(&s->localDisplayName),
                                        Messages(s));
        QelRavuSessionInitiateSetEndpointId(&initiate, QelStringGetCStr(&s->localEndpointId));
        QelRavuSessionInitiateSetTo(&initiate, QelStringGetCStr(&s->remoteUri));
        focus = QelSessionCapabilitiesGetFocus(&s->localCapabilities);
        // Claimed under the same lock as the test for idle, so of two callers only one can send an
        // initiate.
        s->state = QEL_RAVU_SESSION_INITIATING;
        // Before the send: its answer may be processed before the send
        // returns, and logs the direction.
        s->incoming = 0;
    }
    const Hold hold(s);
    QelVuzuCapabilities vuzu;
    // The focus flag was already read together with the state change above, so the one that comes
    // with the conversion is ignored.
    bool unused = false;
    if (LocalVuzu(s, &vuzu, &unused))
    {
        QelRavuSessionInitiateSetCapabilities(&initiate, &vuzu);
        QelVuzuCapabilitiesDestruct(&vuzu);
    }
    if (conferences != nullptr)
        QelRavuSessionInitiateSetConferenceListWithString_(&initiate, conferences);
    // Written even when false, where an answer or re-initiate leaves a false flag out.
    QelRavuSessionInitiateSetFocusFlag(&initiate, focus);
    QelVector_QelProtocolIdentity identities;
    if (LocalIdentities(s, &identities))
        QelRavuSessionInitiateSetIdentity(&initiate, &identities);
    QelVector_QelProtocolIdentityDestruct(&identities);
    if (SendBody(s, &initiate, QelRavuCommandBodyConstructSessionInitiate,
                 QelRavuSessionInitiateDestruct, OnInitiateAck, nullptr))
    {
        QEL_LOG_INFO(Category(), "Sending a new initiate for session [%d/%d/%s] to %s",
                     QEL_RAVU_SESSION_IDS(s), Remote(s));
        return true;
    }
    QEL_LOG_DEBUG(Category(), "Terminating session [%d/%d/%s] towards %s on SendInitiate failed",
                  QEL_RAVU_SESSION_IDS(s), Remote(s));
    // The false return tells the owner, so the handler is not called as well.
    QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_NO_RESPONSE, false);
    return false;
}

bool Accept(QelSession* view)
{
    QelRavuSession* s = FromView(view);
    {
        QelMutexLocker lock(&s->lock);
        if (s->state == QEL_RAVU_SESSION_AUTHORIZING)
        {
            // Called from inside the handler's initiated callback, before the offer was answered.
            // The accept is only noted here and goes out later, either when capabilities are set
            // or when IncomingInitiate regains control.
            s->state = QEL_RAVU_SESSION_DELAY_ACCEPT;
            return true;
        }
        // Outside that callback an accept needs its answer to have been sent, which is what this
        // state stands for.
        if (s->state != QEL_RAVU_SESSION_WAIT_LOCAL_ACCEPT)
            return false;
        s->state = QEL_RAVU_SESSION_ACTIVE;
    }
    const Hold hold(s);
    QelRavuSessionSendAccept(s);
    return true;
}

// The reply is not looked at: whether the peer confirms, refuses or stays silent, the session is
// over on this side.
void OnTerminateAck(QelRavuDialog* dialog, QelRavuReply*, QelTransaction*, bool, void*)
{
    QelRavuSession* s = FromDialog(dialog);
    int32_t old;
    {
        QelMutexLocker lock(&s->lock);
        old = s->state;
        s->state = QEL_RAVU_SESSION_TERMINATED;
    }
    // Another path, such as Stop or a failed refresh, has already ended the session and done the
    // clean-up; doing it again would report the end twice.
    if (old != QEL_RAVU_SESSION_TERMINATING)
        return;
    Call(s, [](QelSessionHandler* h, QelSession* v) { QelSessionHandlerTerminateCompleted(h, v); });
    QelRavuDialogStopRefresh(dialog);
    QelRavuSignalingStackRemoveDialog_(s->stack, dialog->localId);
    QEL_LOG_INFO(Category(), "Received an terminate-ack for session [%d/%d/%s] from %s",
                 QEL_RAVU_SESSION_IDS(s), Remote(s));
}

bool Terminate(QelSession* view)
{
    QelRavuSession* s = FromView(view);
    {
        QelMutexLocker lock(&s->lock);
        switch (s->state)
        {
        case QEL_RAVU_SESSION_INITIATING:
            // Nothing may be sent before the peer's dialog id is known: the
            // end waits for the initiate's answer.
            s->deferredTerminate = 1;
            // Returning true here means the end is under way although no command was sent. The
            // owner gets its completion callback from OnInitiateAck or ProcessAnswer, whichever
            // runs first.
            s->state = QEL_RAVU_SESSION_TERMINATING;
            QEL_LOG_INFO(Category(), "Terminate() deferred for session [%d/%d/%s] towards %s",
                         QEL_RAVU_SESSION_IDS(s), Remote(s));
            return true;
        case QEL_RAVU_SESSION_IDLE:
        case QEL_RAVU_SESSION_TERMINATING:
        case QEL_RAVU_SESSION_TERMINATED:
            QEL_LOG_DEBUG(Category(),
                          "Terminate() called for session [%d/%d/%s] towards %s in invalid state "
                          "(%s)",
                          QEL_RAVU_SESSION_IDS(s), Remote(s), QelRavuSessionStateStr[s->state]);
            return false;
        default:
            // Moved before the send, so that an end arriving from another side meanwhile is
            // reported as this terminate's completion.
            s->state = QEL_RAVU_SESSION_TERMINATING;
            break;
        }
    }
    const Hold hold(s);
    QelRavuSessionTerminate terminate;
    QelRavuSessionTerminateConstruct(&terminate, Messages(s));
    if (SendBody(s, &terminate, QelRavuCommandBodyConstructSessionTerminate,
                 QelRavuSessionTerminateDestruct, OnTerminateAck, nullptr))
    {
        QEL_LOG_INFO(Category(), "Sent an terminate for session [%d/%d/%s] to %s",
                     QEL_RAVU_SESSION_IDS(s), Remote(s));
        return true;
    }
    QEL_LOG_ERROR(Category(), "Failed to send terminate to %s in invalid state (%s)", Remote(s),
                  QelRavuSessionStateStr[QEL_RAVU_SESSION_TERMINATING]);
    // The session ends locally even though the peer could not be told. The false return takes the
    // place of the completion callback.
    QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_TERMINATE_COMPLETED, false);
    return false;
}

// Ends the session on this side only: no command goes to the peer and no callback reports it.
// Terminate is the call that tells the peer.
void Stop(QelSession* view)
{
    QelRavuSession* s = FromView(view);
    // First, so that from here on no new handler callback can start while the state and handler
    // are taken away below.
    QelCallerGuardStop(&s->guard);
    int32_t old;
    {
        QelMutexLocker lock(&s->lock);
        old = s->state;
        s->state = QEL_RAVU_SESSION_TERMINATED;
        s->handler = nullptr;
    }
    // Whoever set the terminated state also stops the refresh and removes the dialog.
    if (old == QEL_RAVU_SESSION_TERMINATED)
        return;
    QelRavuDialogStopRefresh(&s->dialog);
    QelRavuSignalingStackRemoveDialog_(s->stack, s->dialog.localId);
    QEL_LOG_INFO(Category(), "Stopped the session towards %s", Remote(s));
}

// Sends the local capabilities again when a re-initiate waited.
void ResumePostponed(QelRavuSession* s, bool postponed, int level, const char* line)
{
    // Callers read and clear the flag under the lock, so one postponed change is resumed once.
    // What is then sent follows from the state at that moment, not from the state in which the
    // change was postponed.
    if (!postponed)
        return;
    QEL_LOG(level, Category(), "%s %s", line, Remote(s));
    QelRavuSessionSendCapabilities_(s);
}

bool AcceptUpdate(QelSession* view, bool accept)
{
    QelRavuSession* s = FromView(view);
    bool postponed;
    {
        QelMutexLocker lock(&s->lock);
        // The renegotiation must have been answered first, by setting local capabilities. Before
        // that, or with none open, there is nothing to accept and the call changes nothing.
        if (!s->inUpdatePending || s->inUpdateState != QEL_RAVU_UPDATE_WAIT_LOCAL_ACCEPT)
            return false;
        s->inUpdateState = QEL_RAVU_UPDATE_IDLE;
        s->inUpdatePending = 0;
        postponed = s->reinitiatePostponed != 0;
        s->reinitiatePostponed = 0;
    }
    const Hold hold(s);
    bool sent;
    if (accept)
    {
        QelRavuSessionAccept body;
        QelRavuSessionAcceptConstruct(&body, Messages(s));
        {
            QelMutexLocker lock(&s->lock);
            QelRavuSessionAcceptSetEndpointId(&body, QelStringGetCStr(&s->localEndpointId));
        }
        // No callback: unlike the accept of a set-up, a refused or lost accept of a renegotiation
        // does not end the session.
        sent = SendBody(s, &body, QelRavuCommandBodyConstructSessionAccept,
                        QelRavuSessionAcceptDestruct, nullptr, nullptr);
        if (sent)
            QEL_LOG_INFO(Category(), "Accepting the re-initiate towards %s", Remote(s));
    }
    else
    {
        QelRavuSessionReject body;
        QelRavuSessionRejectConstruct(&body, Messages(s));
        sent = SendBody(s, &body, QelRavuCommandBodyConstructSessionReject,
                        QelRavuSessionRejectDestruct, nullptr, nullptr);
        if (sent)
            QEL_LOG_INFO(Category(), "Rejecting the re-initiate towards %s", Remote(s));
    }
    // Runs after a rejection or a failed send too, because the incoming update that was in the way
    // is closed in either case. The return value speaks only of the accept or reject itself.
    ResumePostponed(s, postponed, QEL_LOG_LEVEL_INFO, "Doing the post-poned re-initiate towards");
    return sent;
}

// A show or hide request travels as a sessionInitiate whose capabilities hold one receive source
// and nothing else. The receiving ProcessInitiate knows it by that list and passes it to
// IncomingShow instead of starting a renegotiation.
bool QelRavuSessionShowHideSource(QelRavuSession* s, uint32_t sourceId,
                                  const QelShowParameters* parameters, bool show)
{
    QelRavuSessionInitiate initiate;
    {
        QelMutexLocker lock(&s->lock);
        // Tested before the body is constructed, so that returning here leaves nothing to free.
        if (s->state != QEL_RAVU_SESSION_ACTIVE)
            return false;
        QelRavuSessionInitiateConstruct(&initiate, QelStringGetCStr(&s->localDisplayName),
                                        Messages(s));
    }
    // Built from the inside out: parameters into the entry, entry into the list, list into the
    // capabilities, those into the initiate. Each part is destroyed as soon as it has been handed
    // on, so the setters have to copy what they are given.
    QelVuzuReceiveSource entry;
    QelVuzuReceiveSourceConstruct(&entry, sourceId, Messages(s));
    if (parameters != nullptr)
    {
        QelProtocolShowParameters params;
        QelProtocolShowParametersConstructFromGeneric(&params, parameters, Messages(s));
        QelVuzuReceiveSourceSetParams(&entry, &params);
        QelProtocolShowParametersDestruct(&params);
    }
    // Written only for a hide. IncomingShow reads an absent attribute as a show, so a show needs
    // none.
    if (!show)
        QelVuzuReceiveSourceSetEnabledAttribute(&entry, false);
    QelVector_QelVuzuReceiveSource entries;
    QelVector_QelVuzuReceiveSourceConstructDefault(&entries, Messages(s));
    QelVector_QelVuzuReceiveSourcePushBack(&entries, &entry);
    QelVuzuReceiveSourceDestruct(&entry);
    QelVuzuCapabilities capabilities;
    QelVuzuCapabilitiesConstruct(&capabilities, Messages(s));
    QelVuzuCapabilitiesSetReceiveSources(&capabilities, &entries);
    QelVector_QelVuzuReceiveSourceDestruct(&entries);
    QelRavuSessionInitiateSetCapabilities(&initiate, &capabilities);
    QelVuzuCapabilitiesDestruct(&capabilities);
    const Hold hold(s);
    // No callback is given, so true means that the request was sent, not that the peer acted on
    // it.
    if (!SendBody(s, &initiate, QelRavuCommandBodyConstructSessionInitiate,
                  QelRavuSessionInitiateDestruct, nullptr, nullptr))
        return false;
    QEL_LOG_INFO(Category(), "Sent a show command to %s", Remote(s));
    return true;
}

bool ShowSource(QelSession* view, uint32_t sourceId, const QelShowParameters* parameters)
{
    return QelRavuSessionShowHideSource(FromView(view), sourceId, parameters, true);
}

bool HideSource(QelSession* view, uint32_t sourceId)
{
    return QelRavuSessionShowHideSource(FromView(view), sourceId, nullptr, false);
}

// What SendMessageEx reports to when the genericCommand is answered.
struct MessageContext
{
    QelSessionSendMessageCallback callback;
    void* data;
};

void OnGenericCommandAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool,
                         void* userData)
{
    QelRavuSession* s = FromDialog(dialog);
    auto* context = static_cast<MessageContext*>(userData);
    if (context == nullptr)
        return;
    // A refusal and a timeout both arrive as false; only an OK reply gives true.
    if (context->callback != nullptr)
        context->callback(&s->session, context->data, IsResult(reply, QEL_RAVU_RESULT_OK));
    QelAllocatorDeallocate(s->stack->internalAllocator, context, sizeof *context);
}

bool SendGeneric(QelRavuSession* s, const char* protocol, const char* content,
                 MessageContext* context)
{
    {
        // Messages may go out before the session is active, unlike show requests. While the peer's
        // dialog id is still unknown the state test passes but the dialog refuses to send, so the
        // result is false there too.
        QelMutexLocker lock(&s->lock);
        if (s->state == QEL_RAVU_SESSION_IDLE || s->state == QEL_RAVU_SESSION_TERMINATING ||
            s->state == QEL_RAVU_SESSION_TERMINATED)
            return false;
    }
    QelRavuGenericCommand command;
    if (QelRavuGenericCommandConstruct(&command, content != nullptr ? content : "",
                                       protocol != nullptr ? protocol : "", Messages(s)) == nullptr)
        return false;
    return SendBody(s, &command, QelRavuCommandBodyConstructGenericCommand,
                    QelRavuGenericCommandDestruct,
                    context != nullptr ? OnGenericCommandAck : nullptr, context);
}

bool SendMessage(QelSession* view, const char* protocol, const char* content, uint32_t)
{
    return SendGeneric(FromView(view), protocol, content, nullptr);
}

bool SendMessageEx(QelSession* view, const char* protocol, const char* content, uint32_t,
                   QelSessionSendMessageCallback callback, void* callbackData)
{
    QelRavuSession* s = FromView(view);
    // Allocated before the send, because the answer can arrive before the send returns. Once the
    // command is out the context belongs to OnGenericCommandAck, which frees it after the
    // callback.
    auto* context = static_cast<MessageContext*>(
        QelAllocatorAllocate(s->stack->internalAllocator, sizeof(MessageContext)));
    if (context == nullptr)
        return false;
    *context = MessageContext{callback, callbackData};
    if (SendGeneric(s, protocol, content, context))
        return true;
    // Nothing was sent, so the acknowledgement callback will not run and the context is still ours
    // to free. The owner's callback is not called; the false return stands for it.
    QelAllocatorDeallocate(s->stack->internalAllocator, context, sizeof *context);
    return false;
}

// Filled by position, so the order must match the members of QelSessionPlugIn. Several neighbours
// have the same signature, for example the getters of the remote name, remote URI and local URI,
// and the compiler would not notice if two of them were swapped.
const QelSessionPlugIn kTable = {SetLocalCapabilities,
                                 SetLocalDisplayName,
                                 SetLocalUri,
                                 SetLocalIdentity,
                                 SetLocalEndpointId,
                                 GetRemoteCapabilities,
                                 GetRemoteDisplayName,
                                 GetRemoteUri,
                                 GetLocalUri,
                                 GetRemoteIdentity,
                                 GetRemoteEndpointId,
                                 Initiate,
                                 Accept,
                                 Terminate,
                                 Stop,
                                 AcceptUpdate,
                                 ShowSource,
                                 HideSource,
                                 SendMessage,
                                 SendMessageEx};

// ---------------------------------------------------------------- incoming

// A new incoming session: the peer's offer.
void IncomingInitiate(QelRavuSession* s, const char* from, QelRavuSessionInitiate* initiate,
                      QelRavuReply* reply)
{
    QEL_LOG_INFO(Category(), "Received a new initiate for session [%d/%d/%s] from %s",
                 QEL_RAVU_SESSION_IDS(s), from);
    // Checked before anything else is stored: an offer that does not convert leaves the session
    // idle.
    if (!UpdateRemoteCapabilities_(s, QelRavuSessionInitiateGetCapabilities(initiate),
                                   QelRavuSessionInitiateGetFocusFlag(initiate), true))
    {
        QEL_LOG_ERROR(Category(), "Received invalid capabilities in initiate from %s", from);
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    const char* to = QelRavuSessionInitiateGetTo(initiate);
    {
        QelMutexLocker lock(&s->lock);
        QelStringAssignCStr(&s->remoteUri, from);
        if (to != nullptr)
            QelStringAssignCStr(&s->localUri, to);
        const char* endpointId = QelRavuSessionInitiateGetEndpointId(initiate);
        // Without an endpoint id the sender's address takes its place, so an incoming session has
        // one from the start.
        QelStringAssignCStr(&s->remoteEndpointId, endpointId != nullptr ? endpointId : from);
        // Set before the handler is asked, because the handler may already act inside its
        // callback: in this state SetLocalCapabilities sends the answer and Accept is noted for
        // later.
        s->state = QEL_RAVU_SESSION_AUTHORIZING;
    }
    StorePeerDetails(s, QelRavuSessionInitiateGetDisplayText(initiate),
                     QelRavuSessionInitiateGetIdentityConst(initiate));

    const QelBool* focusFlag = QelRavuSessionInitiateGetFocusFlag(initiate);
    const QelVector_QelString* conferences = QelRavuSessionInitiateGetConferenceListConst(initiate);
    int32_t result = 0;
    QelSessionHandler* handler = nullptr;
    // Call cannot be used here, since it needs a handler and this very callback supplies it
    // through the pointer to s->handler. The guard is therefore entered by hand.
    if (QelCallerGuardEnterCallback(&s->guard))
    {
        QelRavuSignalingStackInitiateSession_(s->stack, &s->session, &s->handler, to,
                                              focusFlag != nullptr && *focusFlag, conferences,
                                              &result);
        QelCallerGuardLeaveCallback(&s->guard);
    }
    {
        QelMutexLocker lock(&s->lock);
        handler = s->handler;
    }
    if (handler == nullptr)
    {
        reply->attributes.result = QEL_RAVU_RESULT_MISC_CLIENT_ERROR;
        return;
    }
    if (result != 0)
    {
        // Indexed by the handler's refusal code: 2 gives busy, 5 gives glare, while 7 or a
        // negative code falls outside and becomes the general server error. Entry 0 only fills the
        // place of success, which does not get here.
        static const int32_t kRefusals[] = {0,
                                            QEL_RAVU_RESULT_PERMISSION_DENIED,
                                            QEL_RAVU_RESULT_BUSY,
                                            QEL_RAVU_RESULT_MISC_SERVER_ERROR,
                                            QEL_RAVU_RESULT_MISC_SERVER_ERROR,
                                            QEL_RAVU_RESULT_GLARE,
                                            QEL_RAVU_RESULT_NO_CRYPTO_SUPPORT};
        reply->attributes.result =
            result >= 1 && result <= 6 ? kRefusals[result] : QEL_RAVU_RESULT_MISC_SERVER_ERROR;
        QEL_LOG_DEBUG(Category(), "Initiated callback returned failure for %s, terminating session",
                      from);
        bool remove;
        {
            QelMutexLocker lock(&s->lock);
            // If the handler stopped or terminated the session inside its callback, that path
            // takes care of the dialog, so it is removed here only from the states listed.
            remove = s->state == QEL_RAVU_SESSION_AUTHORIZING ||
                     s->state == QEL_RAVU_SESSION_DELAY_ACCEPT;
        }
        if (remove)
            QelRavuSignalingStackRemoveDialog_(s->stack, s->dialog.localId);
        return;
    }
    bool sendAccept = false;
    {
        QelMutexLocker lock(&s->lock);
        // The state shows what the handler did in its callback. Still authorizing: it did nothing
        // yet, so wait for the answer. Delayed accept: send the accept now. Otherwise a call such
        // as SetLocalCapabilities has already moved the state, and setting it here would throw
        // that step away.
        if (s->state == QEL_RAVU_SESSION_DELAY_ACCEPT)
        {
            s->state = QEL_RAVU_SESSION_ACTIVE;
            sendAccept = true;
        }
        else if (s->state == QEL_RAVU_SESSION_AUTHORIZING)
            s->state = QEL_RAVU_SESSION_WAIT_LOCAL_ANSWER;
    }
    if (sendAccept)
        QelRavuSessionSendAccept(s);
    // The callee's refresh; the caller starts its own in OnInitiateAck, so both ends notice when
    // the other falls silent.
    QelRavuDialogStartRefresh(&s->dialog, kRefreshExpires);
}

// The peer renegotiates.
void IncomingReinitiate(QelRavuSession* s, const char* from, QelRavuSessionInitiate* initiate,
                        QelRavuReply* reply)
{
    int32_t inState;
    {
        QelMutexLocker lock(&s->lock);
        inState = s->inUpdateState;
    }
    if (!UpdateRemoteCapabilities_(s, QelRavuSessionInitiateGetCapabilities(initiate),
                                   QelRavuSessionInitiateGetFocusFlag(initiate), true))
    {
        QEL_LOG_ERROR(Category(), "Received invalid capabilities in update state (%s) from %s",
                      QelRavuSessionUpdateStateStr[inState], from);
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    {
        QelMutexLocker lock(&s->lock);
        // One incoming renegotiation at a time: a second offer is refused until AcceptUpdate has
        // closed the first.
        if (s->inUpdateState != QEL_RAVU_UPDATE_IDLE || s->inUpdatePending)
        {
            QEL_LOG_ERROR(Category(),
                          "Received an re-initiate in an invalid in update state (%s) from %s",
                          QelRavuSessionUpdateStateStr[s->inUpdateState], from);
            reply->attributes.result = QEL_RAVU_RESULT_UPDATE_IN_PROGRESS;
            return;
        }
        // The way of an incoming update from here: "wait local answer" with pending 1; setting
        // local capabilities sends the answer and gives "wait local accept"; AcceptUpdate then
        // returns to idle with pending 0.
        s->inUpdateState = QEL_RAVU_UPDATE_WAIT_LOCAL_ANSWER;
        s->inUpdatePending = 1;
    }
    QEL_LOG_DEBUG(Category(), "Received a re-initiate from %s", from);
    QEL_LOG_INFO(Category(), "Calling RemoteUpdated with offer set to TRUE for %s", from);
    Call(s,
         [](QelSessionHandler* h, QelSession* v) { QelSessionHandlerRemoteUpdated(h, v, true); });
}

void IncomingShow(QelRavuSession* s, const char* from, QelVuzuCapabilities* capabilities)
{
    QEL_LOG_DEBUG(Category(), "Received a show command from %s", from);
    // The caller has checked that the list is there. An empty list calls nothing.
    QelVector_QelVuzuReceiveSource* entries = QelVuzuCapabilitiesGetReceiveSources(capabilities);
    for (QelVuzuReceiveSource* e = entries->begin; e != entries->end; ++e)
    {
        const QelBool* enabled = QelVuzuReceiveSourceGetEnabledAttribute(e);
        const uint32_t id = e->sourceId;
        // Only an attribute that is present and false means hide.
        if (enabled != nullptr && !*enabled)
        {
            Call(s, [id](QelSessionHandler* h, QelSession* v)
                 { QelSessionHandlerHideLocalSource(h, v, id); });
            continue;
        }
        // Lives just for this pass of the loop, so the handler must copy what it wants to keep.
        // Without parameters from the peer it gets the defaults.
        QelShowParameters parameters;
        const QelProtocolShowParameters* given = QelVuzuReceiveSourceGetParams(e);
        if (given != nullptr)
            QelShowParametersConstructFromProtocol(&parameters, given);
        else
            QelShowParametersConstruct(&parameters);
        Call(s, [&](QelSessionHandler* h, QelSession* v)
             { QelSessionHandlerShowLocalSource(h, v, id, &parameters); });
    }
}

void ProcessInitiate(QelRavuSession* s, const char* from, QelRavuSessionInitiate* initiate,
                     QelRavuReply* reply)
{
    // One command kind has four meanings, told apart by the state and the capabilities: a first
    // offer while idle, a show request or a renegotiation while active, and a refresh when it
    // carries no capabilities at all.
    QelVuzuCapabilities* capabilities = QelRavuSessionInitiateGetCapabilities(initiate);
    int32_t state;
    {
        QelMutexLocker lock(&s->lock);
        state = s->state;
    }
    if (state == QEL_RAVU_SESSION_IDLE && capabilities != nullptr)
        return IncomingInitiate(s, from, initiate, reply);
    if (state == QEL_RAVU_SESSION_ACTIVE && capabilities != nullptr)
    {
        // Has to come before the renegotiation: a show request also carries capabilities and would
        // otherwise replace the stored remote ones and leave an update waiting for an answer.
        if (QelVuzuCapabilitiesGetReceiveSources(capabilities) != nullptr)
            return IncomingShow(s, from, capabilities);
        return IncomingReinitiate(s, from, initiate, reply);
    }
    if (capabilities == nullptr &&
        (state == QEL_RAVU_SESSION_INITIATING || state == QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT ||
         state == QEL_RAVU_SESSION_WAIT_LOCAL_ANSWER ||
         state == QEL_RAVU_SESSION_WAIT_LOCAL_ACCEPT || state == QEL_RAVU_SESSION_DELAY_ACCEPT ||
         state == QEL_RAVU_SESSION_ACTIVE))
    {
        QEL_LOG_INFO(Category(), "Received a refresh initiate from %s", from);
        QEL_LOG_INFO(Category(), "Received a refresh initiate from %s", from);
        QelRavuDialogPostponeRefresh(&s->dialog);
        return;
    }
    if (state == QEL_RAVU_SESSION_TERMINATING)
    {
        QEL_LOG_INFO(Category(), "Received an initiate from %s while shutting down", from);
        reply->attributes.result = QEL_RAVU_RESULT_SHUTTING_DOWN;
        return;
    }
    // What remains are combinations with no meaning, such as an initiate without capabilities on
    // an idle session, or one with capabilities while the set-up is still running.
    QEL_LOG_INFO(Category(), "Received an initiate from %s in invalid state (%s)", from,
                 QelRavuSessionStateStr[state]);
    reply->attributes.result = QEL_RAVU_RESULT_INVALID_STATE;
}

void ProcessAnswer(QelRavuSession* s, const char* from, QelRavuSessionAnswer* answer,
                   QelRavuReply* reply)
{
    enum
    {
        kReinitiateAnswer,
        kWrongOutState,
        kDeferredTerminate,
        kSetupAnswer,
        kWrongState
    } kind;
    int32_t state, outState;
    {
        // Classified and moved on in one locked step, so two answers arriving together cannot both
        // count as the expected one. The slower work, logging and handler calls, follows after the
        // release.
        QelMutexLocker lock(&s->lock);
        state = s->state;
        outState = s->outUpdateState;
        // A pending update is looked at first, because the session state alone does not show that
        // an answer belongs to a re-initiate.
        if (s->outUpdatePending)
        {
            if (outState == QEL_RAVU_UPDATE_INITIATING)
            {
                kind = kReinitiateAnswer;
                s->outUpdateState = QEL_RAVU_UPDATE_WAIT_REMOTE_ACCEPT;
            }
            else
                kind = kWrongOutState;
        }
        else if (s->deferredTerminate && state == QEL_RAVU_SESSION_TERMINATING)
        {
            kind = kDeferredTerminate;
            // Cleared here so that the initiate's acknowledgement, should it come later, does not
            // complete the terminate again.
            s->deferredTerminate = 0;
        }
        else if (state == QEL_RAVU_SESSION_INITIATING)
        {
            kind = kSetupAnswer;
            // Moved before the handler hears of the answer. If it sets capabilities inside that
            // callback, the new state makes them go out as an update.
            s->state = QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT;
        }
        else
            kind = kWrongState;
    }
    switch (kind)
    {
    case kWrongOutState:
        QEL_LOG_ERROR(Category(),
                      "Received answer for the re-initiate in an invalid out update state (%s) "
                      "from %s",
                      QelRavuSessionUpdateStateStr[outState], from);
        reply->attributes.result = QEL_RAVU_RESULT_INVALID_STATE;
        return;
    case kDeferredTerminate:
        QEL_LOG_INFO(Category(), "Processing a deferred Terminate upon receiving an answer from %s",
                     from);
        Call(s, [](QelSessionHandler* h, QelSession* v)
             { QelSessionHandlerTerminateCompleted(h, v); });
        QEL_LOG_DEBUG(Category(),
                      "Processing a deferred terminate for session [%d/%d/%s] towards %s on answer",
                      QEL_RAVU_SESSION_IDS(s), Remote(s));
        QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_CONNECTION_FAILURE, false);
        // This refusal is how the peer learns of the end, as no terminate is sent. A peer running
        // this code gets it in OnAnswerAck, where "shutting down" maps to "remote terminated" and
        // ends its session.
        reply->attributes.result = QEL_RAVU_RESULT_SHUTTING_DOWN;
        return;
    case kWrongState:
        QEL_LOG_ERROR(Category(),
                      "Received answer for the initiate in an invalid state (%s) from %s",
                      QelRavuSessionStateStr[state], from);
        reply->attributes.result = QEL_RAVU_RESULT_BUSY;
        return;
    case kReinitiateAnswer:
        QEL_LOG_INFO(Category(), "Received answer for the re-initiate from %s", from);
        break;
    case kSetupAnswer:
        QEL_LOG_INFO(Category(), "Received answer for the initiate from %s", from);
        break;
    }
    // An answer without capabilities, or with capabilities that do not
    // convert, changes nothing more and reaches no callback.
    if (!UpdateRemoteCapabilities_(s, QelRavuSessionAnswerGetCapabilities(answer),
                                   QelRavuSessionAnswerGetFocusFlag(answer), true))
    {
        if (kind == kSetupAnswer)
            QEL_LOG_ERROR(Category(), "Received invalid capabilities in answer from %s", from);
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    StorePeerDetails(s, QelRavuSessionAnswerGetDisplayText(answer),
                     QelRavuSessionAnswerGetIdentityConst(answer));
    QEL_LOG_INFO(Category(), "Calling RemoteUpdated with offer set to FALSE for %s", from);
    Call(s,
         [](QelSessionHandler* h, QelSession* v) { QelSessionHandlerRemoteUpdated(h, v, false); });
}

void ProcessAccept(QelRavuSession* s, const char* from, QelRavuSessionAccept* accept,
                   QelRavuReply* reply)
{
    int32_t state, outState;
    bool reinitiate = false, setup = false, postponed = false;
    {
        QelMutexLocker lock(&s->lock);
        state = s->state;
        outState = s->outUpdateState;
        // The regular end of our re-initiate. The slot is freed and the postponed flag taken under
        // one lock, so a change of capabilities made right after this starts an update of its own.
        if (s->outUpdatePending && outState == QEL_RAVU_UPDATE_WAIT_REMOTE_ACCEPT)
        {
            reinitiate = true;
            s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
            s->outUpdatePending = 0;
            postponed = s->reinitiatePostponed != 0;
            s->reinitiatePostponed = 0;
        }
        else if (s->outUpdatePending && outState != QEL_RAVU_UPDATE_IDLE)
        {
            QEL_LOG_ERROR(Category(),
                          "Received accept for the re-initiate in an invalid out update state "
                          "(%s) from %s",
                          QelRavuSessionUpdateStateStr[outState], from);
            reply->attributes.result = QEL_RAVU_RESULT_INVALID_STATE;
            return;
        }
        else if (state == QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT)
        {
            setup = true;
            s->state = QEL_RAVU_SESSION_ACTIVE;
        }
    }
    if (!reinitiate && !setup)
    {
        QEL_LOG_ERROR(Category(),
                      "Received accept for the initiate in an invalid state (%s) from %s",
                      QelRavuSessionStateStr[state], from);
        reply->attributes.result = QEL_RAVU_RESULT_INVALID_STATE;
        return;
    }
    // Stored before the callbacks below, so the handler can already read the new endpoint id in
    // them. An accept without an id keeps the old one.
    StoreRemoteEndpointId(s, QelRavuSessionAcceptGetEndpointId(accept));
    if (setup)
    {
        QEL_LOG_INFO(Category(), "Received accept for the initiate from %s", from);
        Call(s, [](QelSessionHandler* h, QelSession* v) { QelSessionHandlerAccepted(h, v); });
        return;
    }
    QEL_LOG_INFO(Category(), "Received accept for the re-initiate from %s", from);
    Call(s, [](QelSessionHandler* h, QelSession* v)
         { QelSessionHandlerLocalUpdateAccepted(h, v, true); });
    // Last, after the handler has heard that the previous update was accepted. The slot is free
    // again by now, so on an active session this starts a new re-initiate instead of postponing
    // once more.
    ResumePostponed(s, postponed, QEL_LOG_LEVEL_DEBUG, "Doing the post-poned re-initiate to");
}

void ProcessReject(QelRavuSession* s, const char* from, QelRavuReply* reply)
{
    int32_t state, outState;
    bool reinitiate = false, setup = false;
    {
        QelMutexLocker lock(&s->lock);
        state = s->state;
        outState = s->outUpdateState;
        if (s->outUpdatePending)
        {
            if (outState != QEL_RAVU_UPDATE_WAIT_REMOTE_ACCEPT)
            {
                QEL_LOG_ERROR(Category(),
                              "Received reject for the re-initiate in an invalid out update "
                              "state (%s) from %s",
                              QelRavuSessionUpdateStateStr[outState], from);
                reply->attributes.result = QEL_RAVU_RESULT_INVALID_STATE;
                return;
            }
            reinitiate = true;
            s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
            s->outUpdatePending = 0;
        }
        else
            setup = state == QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT;
    }
    if (reinitiate)
    {
        QEL_LOG_INFO(Category(), "Received reject for the re-initiate from %s", from);
        // Refusing a renegotiation does not end the session; the handler only learns that its
        // offer was turned down.
        Call(s, [](QelSessionHandler* h, QelSession* v)
             { QelSessionHandlerLocalUpdateAccepted(h, v, false); });
        return;
    }
    if (!setup)
    {
        QEL_LOG_ERROR(Category(),
                      "Received reject for the initiate in an invalid state (%s) from %s",
                      QelRavuSessionStateStr[state], from);
        reply->attributes.result = QEL_RAVU_RESULT_INVALID_STATE;
        return;
    }
    QEL_LOG_INFO(Category(), "Received reject for the initiate from %s, Terminating the session",
                 from);
    QEL_LOG_DEBUG(Category(), "Terminating session [%d/%d/%s] towards %s on session reject",
                  QEL_RAVU_SESSION_IDS(s), Remote(s));
    // A reject during set-up leaves nothing to continue. The state was not changed above because
    // this call does it, and it needs the old state to choose the report.
    QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_REMOTE_REJECTED, true);
}

void ProcessTerminate(QelRavuSession* s, const char* from, QelRavuReply* reply)
{
    int32_t state;
    {
        QelMutexLocker lock(&s->lock);
        state = s->state;
    }
    if (state == QEL_RAVU_SESSION_TERMINATED)
    {
        reply->attributes.result = QEL_RAVU_RESULT_UNKNOWN_DIALOG;
        return;
    }
    // Both sides are ending at once. The reply keeps its result, and our own pending terminate, or
    // the awaited answer to the initiate, brings the completion.
    if (state == QEL_RAVU_SESSION_TERMINATING)
        return;
    QEL_LOG_INFO(Category(),
                 "Received terminate for session [%d/%d/%s] from %s, Terminating the session",
                 QEL_RAVU_SESSION_IDS(s), from);
    QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_REMOTE_TERMINATED, true);
}

void ProcessUpdate(QelRavuSession* s, const char* from, QelRavuSessionUpdate* update,
                   QelRavuReply* reply)
{
    int32_t state;
    {
        QelMutexLocker lock(&s->lock);
        state = s->state;
    }
    // Updates belong to the set-up; once active, changes come as a re-initiate. The sending side
    // matches this: it sends an update only while it waits for the remote or the local accept.
    if (state != QEL_RAVU_SESSION_WAIT_REMOTE_ACCEPT && state != QEL_RAVU_SESSION_AUTHORIZING &&
        state != QEL_RAVU_SESSION_WAIT_LOCAL_ACCEPT)
    {
        QEL_LOG_ERROR(Category(), "Received update in an invalid state (%s) from %s",
                      QelRavuSessionStateStr[state], from);
        reply->attributes.result = QEL_RAVU_RESULT_DIALOG_TERMINATING;
        return;
    }
    // An update whose capabilities are missing or do not convert is refused
    // like an offer or an answer would be: nothing stored, no callback.
    if (!UpdateRemoteCapabilities_(s, QelRavuSessionUpdateGetCapabilities(update), nullptr, false))
    {
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    QEL_LOG_INFO(Category(), "Calling RemoteUpdated with offer set to FALSE for %s", from);
    Call(s,
         [](QelSessionHandler* h, QelSession* v) { QelSessionHandlerRemoteUpdated(h, v, false); });
}

void ProcessGenericCommand(QelRavuSession* s, QelRavuGenericCommand* command)
{
    const char* protocol = QelRavuGenericCommandGetProtocolAttribute(command);
    const char* content = QelRavuGenericCommandGetContent(command);
    if (content == nullptr)
        content = "";
    // The length stops at the first zero byte, and an absent content is passed on as an empty
    // text, not as null.
    const size_t length = strlen(content);
    // An exact, case-sensitive match. These messages go to the conference membership protocol's
    // stack and do not reach the handler's message callback; everything else does, an absent
    // protocol name as an empty text.
    if (protocol != nullptr && strcmp(protocol, "VIZE") == 0)
    {
        QelVizeSignalingStackProcessMessage(&s->stack->vizeStack, &s->session, content, length);
        return;
    }
    Call(s,
         [&](QelSessionHandler* h, QelSession* v) {
             QelSessionHandlerProcessMessage(h, v, protocol != nullptr ? protocol : "", content,
                                             length);
         });
}

void QelRavuSessionProcessCommand(QelRavuDialog* dialog, const char* from, QelRavuCommand* command,
                                  QelRavuReply* reply)
{
    QelRavuSession* s = FromDialog(dialog);
    // Done before the command is examined, so one that is refused later still counts as a sign of
    // life from the peer.
    QelRavuDialogPostponeRefresh(dialog);
    QelRavuCommandBody* body = &command->commandBody;
    // The selector decides which getter may be used on the body. Kinds a session does not expect
    // are refused in the default case.
    switch (QelRavuCommandBodyGetSelector(body))
    {
    case QELSCIPCOMMANDBODY_sessionInitiate:
        return ProcessInitiate(s, from, QelRavuCommandBodyGetSessionInitiate(body), reply);
    case QELSCIPCOMMANDBODY_sessionAnswer:
        return ProcessAnswer(s, from, QelRavuCommandBodyGetSessionAnswer(body), reply);
    case QELSCIPCOMMANDBODY_sessionAccept:
        return ProcessAccept(s, from, QelRavuCommandBodyGetSessionAccept(body), reply);
    case QELSCIPCOMMANDBODY_sessionReject:
        return ProcessReject(s, from, reply);
    case QELSCIPCOMMANDBODY_sessionTerminate:
        return ProcessTerminate(s, from, reply);
    case QELSCIPCOMMANDBODY_sessionUpdate:
        return ProcessUpdate(s, from, QelRavuCommandBodyGetSessionUpdate(body), reply);
    case QELSCIPCOMMANDBODY_genericCommand:
        return ProcessGenericCommand(s, QelRavuCommandBodyGetGenericCommand(body));
    default:
        reply->attributes.result = QEL_RAVU_RESULT_MISC_CLIENT_ERROR;
        return;
    }
}

const QelRavuDialogCommandTable kCommands = {QelRavuSessionProcessCommand};

void RefreshFailed(QelRavuDialog* dialog, QelRemoteEntity*)
{
    QelRavuSession* s = FromDialog(dialog);
    // The watchdog's timer holds no reference of its own.
    QelRavuDialogAddReference(dialog);
    QEL_LOG_WARNING(Category(),
                    "Session refresh failed for session [%d/%d/%s] towards %s, Terminating the "
                    "session",
                    QEL_RAVU_SESSION_IDS(s), Remote(s));
    // With a terminate already waiting for its answer, the handler gets that terminate's
    // completion instead of the expiry.
    QelRavuSessionDoTerminate(s, QEL_SESSION_TERMINATE_REASON_SESSION_EXPIRED, true);
    QelRavuDialogRemoveReference(dialog);
}

int32_t QelRavuSessionDelete(QelReferenceCountedObject* object)
{
    auto* s = QelRavuOwnerOf_<QelRavuSession>(object, offsetof(QelRavuSession, object));
    // Fetched first, because the last step needs it after the members that lead to it are gone.
    QelAllocator* allocator = s->stack->internalAllocator;
    // The dialog goes before the rest, because its refresh timers can call back into the session
    // and use its lock, strings and handler.
    QelRavuDialogDestruct(&s->dialog);
    QelSessionDestruct(&s->session);
    QelCallerGuardDestruct(&s->guard);
    QelSessionCapabilitiesDestruct(&s->localCapabilities);
    QelSessionCapabilitiesDestruct(&s->remoteCapabilities);
    QelStringDestruct(&s->localDisplayName);
    QelStringDestruct(&s->remoteDisplayName);
    QelStringDestruct(&s->remoteUri);
    QelStringDestruct(&s->localUri);
    QelVector_QelIdentityDestruct(&s->remoteIdentities);
    QelVector_QelIdentityDestruct(&s->localIdentities);
    QelStringDestruct(&s->localEndpointId);
    QelStringDestruct(&s->remoteEndpointId);
    QelReferenceCountedObjectDestruct(&s->object);
    QelMutexDestruct(&s->lock);
    QelAllocatorDeallocate(allocator, s, sizeof *s);
    return 0;
}

} // namespace

QelRavuSession* QelRavuSessionCreate(uint32_t localDialogId, const char* remoteUriText,
                                     QelRemoteEntity* remoteEntity, QelSessionHandler* handler,
                                     QelRavuSignalingStack* stack)
{
    QelAllocator* a = stack->internalAllocator;
    // Raw memory: no constructor runs, so a new member must be set up here, destroyed in
    // QelRavuSessionDelete and undone in the dialog failure path below.
    auto* s = static_cast<QelRavuSession*>(QelAllocatorAllocate(a, sizeof(QelRavuSession)));
    if (s == nullptr)
        return nullptr;
    if (QelMutexConstruct(&s->lock) == nullptr)
    {
        QelAllocatorDeallocate(a, s, sizeof *s);
        return nullptr;
    }
    QelReferenceCountedObjectConstruct(&s->object, QelRavuSessionDelete);
    // Failures from here on are undone by hand; the delete callback cannot serve, as it would
    // destroy members that do not exist yet.
    if (QelCallerGuardConstruct(&s->guard, false, a) == nullptr)
    {
        QelMutexDestruct(&s->lock);
        QelAllocatorDeallocate(a, s, sizeof *s);
        return nullptr;
    }
    QelSessionConstructBase(&s->session, &s->object, &kTable);
    s->stack = stack;
    // May still be null for an incoming session. Handler callbacks are skipped until
    // IncomingInitiate has obtained one.
    s->handler = handler;
    s->state = QEL_RAVU_SESSION_IDLE;
    s->inUpdateState = QEL_RAVU_UPDATE_IDLE;
    s->outUpdateState = QEL_RAVU_UPDATE_IDLE;
    s->inUpdatePending = 0;
    s->outUpdatePending = 0;
    s->reinitiatePostponed = 0;
    s->deferredTerminate = 0;
    // Taken as incoming until Initiate says otherwise.
    s->incoming = 1;
    QelSessionCapabilitiesConstructDefault(&s->localCapabilities, a);
    QelSessionCapabilitiesConstructDefault(&s->remoteCapabilities, a);
    QelStringConstructDefault(&s->localDisplayName, a);
    QelStringConstructDefault(&s->remoteDisplayName, a);
    // For an incoming session this is provisional: the sender of the first initiate replaces it.
    QelStringConstructCStr(&s->remoteUri, remoteUriText != nullptr ? remoteUriText : "", a);
    QelStringConstructDefault(&s->localUri, a);
    QelVector_QelIdentityConstructDefault(&s->remoteIdentities, a);
    QelVector_QelIdentityConstructDefault(&s->localIdentities, a);
    QelStringConstructDefault(&s->localEndpointId, a);
    QelStringConstructDefault(&s->remoteEndpointId, a);
    if (QelRavuDialogConstruct(&s->dialog, localDialogId, &s->object, remoteEntity, stack,
                               &kCommands) == nullptr)
    {
        // The dialog is not there yet: undo the rest by hand.
        QelSessionCapabilitiesDestruct(&s->localCapabilities);
        QelSessionCapabilitiesDestruct(&s->remoteCapabilities);
        QelStringDestruct(&s->localDisplayName);
        QelStringDestruct(&s->remoteDisplayName);
        QelStringDestruct(&s->remoteUri);
        QelStringDestruct(&s->localUri);
        QelStringDestruct(&s->localEndpointId);
        QelStringDestruct(&s->remoteEndpointId);
        QelSessionDestruct(&s->session);
        QelCallerGuardDestruct(&s->guard);
        QelMutexDestruct(&s->lock);
        QelAllocatorDeallocate(a, s, sizeof *s);
        return nullptr;
    }
    // The refresh: an offer without capabilities whose expires the dialog
    // keeps at its current interval.
    QelRavuSessionInitiate refresh;
    // It is the missing capabilities that make the peer's ProcessInitiate treat this as a refresh
    // and not as an offer.
    QelRavuSessionInitiateConstruct(&refresh, "", stack->messageAllocator);
    QelRavuCommandBody body;
    if (QelRavuCommandBodyConstructSessionInitiate(&body, &refresh, stack->messageAllocator) !=
        nullptr)
    {
        // The dialog keeps a copy of its own, so the body and the initiate can both be destroyed
        // right here.
        QelRavuDialogRegisterRefreshFailedCallback(&s->dialog, &body, RefreshFailed);
        QelRavuCommandBodyDestruct(&body);
    }
    QelRavuSessionInitiateDestruct(&refresh);
    return s;
}

// Neither this nor the dialog getter below adds a reference; the pointer points into the session
// and is good only as long as the session lives.
QelSession* QelRavuSessionGetSession(QelRavuSession* session)
{
    return &session->session;
}

QelRavuDialog* QelRavuSessionGetDialog(QelRavuSession* session)
{
    return &session->dialog;
}
