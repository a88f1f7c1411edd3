// The participant's call: placing, answering, rejecting and ending it, the
// session's reports about it, the peer or conference started once it is
// connected, and the tear-down that ends in a reset to idle.
//
// Every activity that works on the call without holding the participant
// lock holds a call reference; ending a call holds one more for the ending
// itself and one for each outstanding completion (conference leave, session
// terminate). The call becomes terminated when the last reference comes back
// while it is disconnecting; the reset then runs holding the call semaphore,
// which the destructor waits for.
#include <cstring>

#include "QelClientConference.h"
#include "QelClientLogInternal.h"
#include "QelLocalParticipantInternal.h"
#include "SDK/Qel/Client/QelClientMediaSessionControl.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Ice/QelIceMultimediaSession.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"

namespace
{

// SetCallState indexes this directly with the state, so the texts must stay in the order of the
// enum's values. A new state needs its text at the matching position.
const char* const kStateText[] = {
    "IDLE",       "AUTHORIZING", "WAITLOCALANSWER", "DELAYANSWER",
    "CONNECTING", "CONNECTED",   "DISCONNECTING",   "TERMINATED",
};

// Session terminate reasons 0 to 7; any other gives "other error".
const QelLocalParticipantCallEndReason kTerminateReasonToCallEnd[] = {
    QEL_LOCALPARTICIPANT_CALLEND_CONNECTION_FAILURE, QEL_LOCALPARTICIPANT_CALLEND_NO_RESPONSE,
    QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR,        QEL_LOCALPARTICIPANT_CALLEND_REJECTED,
    QEL_LOCALPARTICIPANT_CALLEND_REMOTE_BUSY,        QEL_LOCALPARTICIPANT_CALLEND_REJECTED,
    QEL_LOCALPARTICIPANT_CALLEND_REMOTE_ENDED,       QEL_LOCALPARTICIPANT_CALLEND_NO_RESPONSE,
};

// The table is indexed by the reason itself: reason 4 gives REMOTE_BUSY and reason 6 gives
// REMOTE_ENDED.
QelLocalParticipantCallEndReason TerminateReasonToCallEndReason(QelSessionTerminateReason reason)
{
    // Keeps the index within the eight entries of the table; both ends must be tested, and the
    // upper bound has to move together with the table's length.
    if (reason < 0 || reason > 7)
        return QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR;
    return kTerminateReasonToCallEnd[reason];
}

// Takes failures only: JoinResult handles 0, the success, itself. Result 5, for example, ends the
// call with CONFERENCE_FULL, while an unexpected 8 asserts and is then treated as OTHER_ERROR.
QelLocalParticipantCallEndReason JoinResultToCallEndReason(int32_t result)
{
    switch (result)
    {
    case 1:
        return QEL_LOCALPARTICIPANT_CALLEND_NO_RESPONSE;
    case 3:
        return QEL_LOCALPARTICIPANT_CALLEND_REJECTED;
    case 4:
        return QEL_LOCALPARTICIPANT_CALLEND_UNKNOWN_CONFERENCE;
    case 5:
        return QEL_LOCALPARTICIPANT_CALLEND_CONFERENCE_FULL;
    case 2:
    case 6:
    case 7:
        return QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR;
    default:
        QelDoAssert_("result >= 1 && result <= 7", __func__, __FILE__, __LINE__);
        return QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR;
    }
}

// Lock held.
void SetCallState(QelLocalParticipant* lp, QelLocalParticipantCallState state)
{
    lp->state = state;
    QEL_LOG_INFO(g_qelClientLog, "state = %s", kStateText[state]);
}

// Lock held. The state is disconnecting from here on; one reference stands
// for the ending and one for each completion still to come.
void SetDisconnected_(QelLocalParticipant* lp, bool report, QelLocalParticipantCallEndReason reason)
{
    SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING);
    lp->reportCallEnd = report;
    lp->callEndReason = reason;
    // With no other activity on the call, callRefs goes from 0 to 3 here when both a conference
    // and a session exist. Terminate gives back one, the completed leave the second and the
    // completed session terminate the third, and that last one starts the reset.
    ++lp->callRefs;
    // Only a conference or session present at this moment is counted and waited for. That is why
    // other code looks at the state again, under the lock, before it adds a conference to the
    // call.
    if (lp->conference != nullptr)
    {
        lp->waitingForConf = 1;
        ++lp->callRefs;
    }
    if (lp->session != nullptr)
    {
        lp->waitingForSession = 1;
        ++lp->callRefs;
    }
}

// Lock held. A session's reports count only for the current call while it
// is neither idle nor ending.
bool IsLiveCallSession(const QelLocalParticipant* lp, const QelSession* session)
{
    return session == lp->session && lp->state != QEL_LOCALPARTICIPANTCALLSTATE_IDLE &&
           lp->state != QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING &&
           lp->state != QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED;
}

// Takes a reference on a connected call so that it can be used without the lock: the call may
// start ending meanwhile, but Reset cannot run and free the session, peer or conference. Each true
// result must be matched by one CheckInCall; after false nothing is held.
bool CheckOutCall(QelLocalParticipant* lp, bool needConference = false)
{
    QelMutexLocker locker(&lp->lock);
    if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED ||
        (needConference && lp->conference == nullptr))
        return false;
    ++lp->callRefs;
    return true;
}

void Reset(QelLocalParticipant* lp);

// Lock held on entry, released on return. Drops count references; the last
// one back while disconnecting terminates the call and resets it.
void ReleaseCallRefsAndUnlock(QelLocalParticipant* lp, int32_t count)
{
    lp->callRefs -= count;
    QEL_ASSERT(lp->callRefs >= 0);
    // Zero references alone do not end a call: a connected call with no activity running also
    // stands at zero. Only the disconnecting state turns the last release into a tear-down.
    if (lp->callRefs != 0 || lp->state != QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING)
    {
        QelMutexUnlock(&lp->lock);
        return;
    }
    SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED);
    // Taken before the lock is released, so there is no gap in which the state is already
    // TERMINATED but the coming reset does not yet hold the semaphore. Reset gives it back as its
    // last step.
    QelSemaphoreAcquire_(&lp->callSemaphore);
    QelMutexUnlock(&lp->lock);
    Reset(lp);
}

// The ending's report, unless the call is already ending. True when the
// caller is to terminate.
bool DisconnectAndReport(QelLocalParticipant* lp, QelLocalParticipantCallEndReason reason)
{
    QelMutexLocker locker(&lp->lock);
    if (lp->state == QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING ||
        lp->state == QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED)
        return false;
    SetDisconnected_(lp, true, reason);
    return true;
}

// Starts the completions the ending waits for: the conference leave first
// (its completion terminates the session), else the session terminate.
void Terminate(QelLocalParticipant* lp)
{
    QelClientConference* conference;
    QelSession* session;
    {
        QelMutexLocker locker(&lp->lock);
        // The flags, not just the pointers, decide what is started, so only completions that
        // SetDisconnected_ counted are asked for. The pointers stay valid after the unlock because
        // the ending reference holds off the reset.
        conference = lp->waitingForConf ? lp->conference : nullptr;
        session = lp->waitingForSession ? lp->session : nullptr;
    }
    bool leaving = false;
    if (conference != nullptr)
    {
        leaving = QelClientConferenceLeave(conference);
        // A leave that could not be started will bring no completion, so its reference is given
        // back here. A plain decrement is enough: the ending reference is still held, so the count
        // cannot reach zero at this point.
        if (!leaving)
        {
            QelMutexLocker locker(&lp->lock);
            lp->waitingForConf = 0;
            --lp->callRefs;
        }
    }
    // Skipped while a leave is under way, because OnLeaveCompleted then terminates the session. If
    // the leave failed to start or there is no conference, the session is terminated right here.
    if (!leaving && session != nullptr && !QelSessionTerminate(session))
    {
        QelMutexLocker locker(&lp->lock);
        // The completion may have arrived during the call and already cleared the flag and dropped
        // the reference. Without this test the same reference would be given back twice.
        if (lp->waitingForSession)
        {
            lp->waitingForSession = 0;
            --lp->callRefs;
        }
    }
    QelMutexLock(&lp->lock);
    ReleaseCallRefsAndUnlock(lp, 1);
}

// The state test and the change to disconnecting happen under one lock, so when several failures
// are noticed at once only the first sets the reason and runs Terminate.
void DisconnectReportAndTerminate(QelLocalParticipant* lp, QelLocalParticipantCallEndReason reason)
{
    if (DisconnectAndReport(lp, reason))
        Terminate(lp);
}

// Call it without the lock: the application may call back into the participant from its handler,
// for instance to end the call, and those functions take the lock.
void Raise(QelLocalParticipant* lp, QelLocalParticipantCallAnsweredCallback cb, bool focus)
{
    if (cb != nullptr)
        cb(lp, focus, lp->userData);
}

// Connected with a point-to-point peer: the peer, its announced sources and
// the local sources shown to a peer that does not choose for itself.
bool CreatePeer(QelLocalParticipant* lp, QelSession* session)
{
    auto* peer = static_cast<QelRemoteParticipant*>(
        QelAllocatorAllocate(lp->allocator, sizeof(QelRemoteParticipant)));
    if (peer == nullptr)
        return false;
    QelString name, uriText;
    QelStringConstructDefault(&name, lp->allocator);
    QelStringConstructDefault(&uriText, lp->allocator);
    QelSessionGetRemoteDisplayName(session, &name);
    QelSessionGetRemoteUri(session, &uriText);
    QelUri uri;
    // The parse result is kept separately because the URI may be destructed only if it was
    // constructed, while the two strings are destructed in either case.
    const bool haveUri = QelUriConstructStr(&uri, &uriText, lp->allocator) != nullptr;
    const bool built =
        haveUri && QelRemoteParticipantConstruct(peer, QelStringGetCStr(&name), &uri, nullptr,
                                                 nullptr, lp, lp->allocator) != nullptr;
    if (haveUri)
        QelUriDestruct(&uri);
    QelStringDestruct(&uriText);
    QelStringDestruct(&name);
    if (!built)
    {
        // The constructor did not succeed, so only the raw memory is returned and no destructor
        // runs.
        QelAllocatorDeallocate(lp->allocator, peer, sizeof *peer);
        return false;
    }
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->peer != nullptr)
            QelDoAssert_("lp->peer == NULL", __func__, __FILE__, __LINE__);
        // Published under the lock only once fully constructed, since ApplyRemoteCapabilities
        // reads this pointer under the lock and uses whatever it finds.
        lp->peer = peer;
    }
    QelLocalParticipantAddRemoteParticipant_(lp, peer);

    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, lp->allocator);
    if (QelSessionGetRemoteCapabilities(session, &caps))
    {
        if (caps.sourcesPresent && !QelVector_QelSourceEmpty(&caps.sources))
            QelLocalParticipantUpdatePeerSources(lp, &caps.sources);
        // A peer that can select sources is left to ask for them. For any other peer every local
        // source is shown and its encoder enabled at once.
        if (!caps.sourceSelection)
        {
            QelVector_QelLocalSource sources;
            QelVector_QelLocalSourceConstructDefault(&sources, lp->allocator);
            QelLocalParticipantGetLocalSources(lp, &sources);
            const QelEncoderSize size = {0, 0};
            for (QelLocalSource* s = sources.begin; s != sources.end; ++s)
            {
                if (auto cb = lp->callbacks.showSource)
                    cb(lp, s, 0, 0, 0, lp->userData);
                QelClientMediaSessionEnableEncoder(&lp->mediaSession, QelLocalSourceGetId(s), &size,
                                                   nullptr);
            }
            QelVector_QelLocalSourceDestruct(&sources);
        }
        QelClientMediaSessionSetMaxReceiveBandwidth(&lp->mediaSession,
                                                    static_cast<uint32_t>(caps.bandwidth));
    }
    QelSessionCapabilitiesDestruct(&caps);
    return true;
}

// ---------------------------------------------------------------- conference handlers

QelLocalParticipant* Owner(void* userData)
{
    return static_cast<QelLocalParticipant*>(userData);
}

// Gives back one reference taken earlier. It may be the last one of an ending call, in which case
// the reset and the callEnded callback run in here, so nothing of the call may be used afterwards.
void CheckInCall(QelLocalParticipant* lp)
{
    QelMutexLock(&lp->lock);
    ReleaseCallRefsAndUnlock(lp, 1);
}

// A result that arrives once the call has left CONNECTED is dropped, because the ending is already
// on its way. The reference taken here keeps the call from being reset under the callbacks; after
// a failed join the reset can therefore come no earlier than the CheckInCall at the end.
void JoinResult(QelLocalParticipant* lp, int32_t result, bool answered)
{
    if (!CheckOutCall(lp))
        return;
    if (result == 0)
    {
        // A call placed by this side is reported as answered only now, after the join, since
        // QelLocalParticipantSessionAccepted stays silent when it joins a conference. For an
        // incoming call the local side did the answering, so only conferenceJoined is raised.
        if (answered)
            Raise(lp, lp->callbacks.callAnswered, true);
        if (auto cb = lp->callbacks.conferenceJoined)
            cb(lp, lp->userData);
    }
    else
        DisconnectReportAndTerminate(lp, JoinResultToCallEndReason(result));
    CheckInCall(lp);
}

void OnJoinCompleted(QelClientConference*, int32_t result, void* userData)
{
    JoinResult(Owner(userData), result, true);
}

void OnDialOutJoinCompleted(QelClientConference*, int32_t result, void* userData)
{
    JoinResult(Owner(userData), result, false);
}

// Ends the whole call, not just the conference. Reason 2 becomes REMOTE_ENDED, 0 becomes
// NO_RESPONSE and any other value OTHER_ERROR. If the call is already ending, the report changes
// nothing.
void OnConferenceTerminated(QelClientConference*, int32_t reason, void* userData)
{
    DisconnectReportAndTerminate(Owner(userData),
                                 reason == 2   ? QEL_LOCALPARTICIPANT_CALLEND_REMOTE_ENDED
                                 : reason == 0 ? QEL_LOCALPARTICIPANT_CALLEND_NO_RESPONSE
                                               : QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR);
}

// The leave is done: now the session may go.
void OnLeaveCompleted(QelClientConference*, bool, void* userData)
{
    QelLocalParticipant* lp = Owner(userData);
    QelSession* session;
    {
        QelMutexLocker locker(&lp->lock);
        // Only the leave this participant started is waited for.
        if (!lp->waitingForConf)
            return;
        lp->waitingForConf = 0; // its reference now stands for this activity
        // Read under the lock together with the flag. The session stays valid after the unlock
        // because the leave's reference is given back only at the end of this handler.
        session = lp->waitingForSession ? lp->session : nullptr;
    }
    if (session != nullptr && !QelSessionTerminate(session))
    {
        QelMutexLocker locker(&lp->lock);
        // As in Terminate, the completion may have taken this reference back already. The
        // decrement cannot reach zero, because the leave's reference is still held until
        // CheckInCall.
        if (lp->waitingForSession)
        {
            lp->waitingForSession = 0;
            --lp->callRefs;
        }
    }
    CheckInCall(lp);
}

void OnSelectionChange(QelClientConference*, const QelRemoteParticipant* participants,
                       const int32_t* oldPositions, const int32_t* newPositions, uint32_t count,
                       uint64_t selectedCount, void* userData)
{
    QelLocalParticipant* lp = Owner(userData);
    if (auto cb = lp->callbacks.selectionChange)
        cb(lp, participants, oldPositions, newPositions, count, selectedCount, lp->userData);
}

// The addressee is not passed on.
void OnGenericDataReceived(QelClientConference*, const char* from, const char*, const char* dataId,
                           const char* content, void* userData)
{
    QelLocalParticipant* lp = Owner(userData);
    if (auto cb = lp->callbacks.genericDataReceived)
        cb(lp, from, dataId, content, lp->userData);
}

// Lock held. The conference of the call, with the participant's handlers,
// or NULL.
QelClientConference* NewConference(QelLocalParticipant* lp, const char* conferenceId, bool outgoing)
{
    auto* c = static_cast<QelClientConference*>(
        QelAllocatorAllocate(lp->allocator, sizeof(QelClientConference)));
    if (c == nullptr)
        return nullptr;
    if (QelClientConferenceConstruct(c, conferenceId, lp, lp, lp->allocator) == nullptr)
    {
        QelAllocatorDeallocate(lp->allocator, c, sizeof *c);
        return nullptr;
    }
    QelClientConferenceRegisterJoinCompletedCallback(c, outgoing ? OnJoinCompleted
                                                                 : OnDialOutJoinCompleted);
    QelClientConferenceRegisterLeaveCompletedCallback(c, OnLeaveCompleted);
    QelClientConferenceRegisterTerminatedCallback(c, OnConferenceTerminated);
    QelClientConferenceRegisterSelectionChangeCallback(c, OnSelectionChange);
    QelClientConferenceRegisterGenericDataReceivedCallback(c, OnGenericDataReceived);
    // Stored last, with the handlers in place. From here on an ending counts a leave for this
    // conference, and Reset takes over its destruction.
    lp->conference = c;
    return c;
}

void DestroyConference(QelLocalParticipant* lp, QelClientConference* c)
{
    if (c == nullptr)
        return;
    QelClientConferenceDestruct(c);
    QelAllocatorDeallocate(lp->allocator, c, sizeof *c);
}

// The call is terminated and nothing waits any more: back to idle.
void Reset(QelLocalParticipant* lp)
{
    if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED)
        QelDoAssert_("lp->state == QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED", __func__, __FILE__,
                     __LINE__);
    if (lp->waitingForConf)
        QelDoAssert_("!lp->waitingForConf", __func__, __FILE__, __LINE__);
    if (lp->waitingForSession)
        QelDoAssert_("!lp->waitingForSession", __func__, __FILE__, __LINE__);

    // A failed disconnect does not stop the tear-down. It is remembered, and the next
    // QelLocalParticipantMakeCall resets the media session before it creates a session.
    if (!QelClientMediaSessionDisconnect(&lp->mediaSession))
        lp->mediaSessionNeedsReset = 1;
    if (QelRemoteParticipant* peer = lp->peer)
    {
        QelVector_QelSource none;
        QelVector_QelSourceConstructDefault(&none, lp->allocator);
        // The empty list withdraws the peer's sources while lp->peer is still set; the peer is
        // detached and destroyed only after that.
        QelLocalParticipantUpdatePeerSources(lp, &none);
        QelVector_QelSourceDestruct(&none);
        QelClientMediaSessionDisableAllEncoders(&lp->mediaSession);
        QelLocalParticipantRemoveRemoteParticipant_(lp, peer);
        {
            QelMutexLocker locker(&lp->lock);
            // Cleared under the lock before the destruct, so that nobody who reads lp->peer under
            // the lock can pick up a peer that is being destroyed.
            lp->peer = nullptr;
        }
        QelRemoteParticipantDestruct(peer);
        QelAllocatorDeallocate(lp->allocator, peer, sizeof *peer);
    }
    if (lp->reportCallEnd)
        if (auto cb = lp->callbacks.callEnded)
            cb(lp, nullptr, lp->callEndReason, lp->userData);
    // The current conference may be the one whose delivery runs this reset:
    // it is destroyed with the next call's reset, or with the participant.
    QelClientConference* previous;
    {
        QelMutexLocker locker(&lp->lock);
        // If call one used conference A and call two conference B, the first reset parks A and the
        // second destroys A and parks B. A call without a conference parks NULL and still destroys
        // the one before.
        previous = lp->previousConference;
        lp->previousConference = lp->conference;
        lp->conference = nullptr;
    }
    DestroyConference(lp, previous);
    QelSession* session;
    {
        QelMutexLocker locker(&lp->lock);
        session = lp->session;
        // The pointer is cleared under the lock, but the reference is given back after the unlock.
        // Late reports for this session then no longer match lp->session and are ignored.
        lp->session = nullptr;
        lp->peerIsFocus = 0;
        lp->reportCallEnd = 0;
        lp->callEndReason = 0;
        // From here a new call can start, so all fields of the old one must be cleared by now. The
        // reset itself takes the lock no more after this block: the next call's ending may wait
        // for the semaphore with the lock held, and the release below must still be reached.
        SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_IDLE);
    }
    if (session != nullptr)
        QelSessionRemoveReference(session);
    QelSemaphoreRelease_(&lp->callSemaphore);
}

// Applies what the peer announced in its capabilities: its connections
// (media and codecs), its data ids and its bandwidth.
void ApplyRemoteCapabilities(QelLocalParticipant* lp, const QelSessionCapabilities* caps,
                             bool initial)
{
    if (caps->connectionsPresent)
    {
        QelClientMediaSessionConnect(&lp->mediaSession, &caps->connections, initial);
        QelLocalParticipantSelectCodecs(lp, &caps->connections);
    }
    if (!initial)
    {
        QelRemoteParticipant* peer;
        {
            QelMutexLocker locker(&lp->lock);
            peer = lp->peer;
        }
        if (peer != nullptr && caps->sourcesPresent)
            QelLocalParticipantUpdatePeerSources(lp, &caps->sources);
    }
    if (caps->extensionsPresent)
        QelLocalParticipantProcessRemoteIds(lp, &caps->extensions);
    const uint32_t bandwidth = static_cast<uint32_t>(caps->bandwidth);
    if (initial)
        QelClientMediaSessionSetMaxReceiveBandwidth(&lp->mediaSession, bandwidth);
    else
        QelClientMediaSessionSetMaxRemoteReceiveBandwidth(&lp->mediaSession, bandwidth);
}

} // namespace

// ---------------------------------------------------------------- application side

int32_t QelLocalParticipantMakeCall(QelLocalParticipant* lp, const QelUri* remoteUri)
{
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_IDLE)
            return 1;
        // Claims the participant under the same lock as the idle test: a second
        // QelLocalParticipantMakeCall now gets 1, and an incoming session is refused with 2.
        SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_CONNECTING);
        const char* name = QelUriGetName(remoteUri);
        // The URI's name is kept in case the peer turns out to be a focus: calling a URI named
        // "standup" then joins conference "standup" once the session is accepted. A missing name
        // is stored as empty, which means no join.
        QelStringAssignCStr(&lp->conferenceId, name != nullptr ? name : "");
    }
    QelClientMediaSessionPrepareConnections(&lp->mediaSession);
    if (lp->mediaSession.useIce)
        QelIceMultimediaSessionSetOfferer(&lp->mediaSession.iceSession, true);
    int32_t result = 0;
    if (lp->mediaSessionNeedsReset)
    {
        if (QelClientMediaSessionReset(&lp->mediaSession))
            lp->mediaSessionNeedsReset = 0;
        else
            result = 4;
    }
    QelSession* session = nullptr;
    if (result == 0)
    {
        session = lp->signalingStack->table->CreateSession(lp->signalingStack, remoteUri, nullptr,
                                                           &lp->sessionHandler);
        if (session == nullptr)
            result = 2;
        else
        {
            QelMutexLocker locker(&lp->lock);
            // This reference is given back by Reset. Reports for the session are matched against
            // this pointer, so it has to be set before the session is initiated.
            lp->session = session; // the reference CreateSession gave
        }
    }
    if (session != nullptr)
    {
        QelLocalParticipantSetLocalCapabilities_(lp, session);
        QelSessionSetLocalDisplayName(session, QelStringGetCStr(&lp->displayName));
        if (lp->hasUri)
            QelSessionSetLocalUri(session, lp->localUri);
        QelSessionSetLocalEndpointId(session, QelStringGetCStr(&lp->endpointId));
        {
            QelVector_QelIdentity identities;
            QelVector_QelIdentityConstructDefault(&identities, lp->allocator);
            {
                // The identities are taken under the lock into a local vector, so that the session
                // is called without the lock.
                QelMutexLocker locker(&lp->lock);
                QelVector_QelIdentityAssign(&identities, &lp->productIdentities);
            }
            QelSessionSetLocalIdentity(session, &identities);
            QelVector_QelIdentityDestruct(&identities);
        }
        if (!QelSessionInitiate(session, nullptr))
            result = 3;
    }
    if (result != 0)
    {
        QelMutexLock(&lp->lock);
        // If the state has moved on, something else, such as a session report, is already handling
        // the call. A second SetDisconnected_ would add references that nobody gives back, so only
        // the result is returned.
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTING)
        {
            QelMutexUnlock(&lp->lock);
            return result;
        }
        // When no session was created, only the ending's reference is added, so Terminate resets
        // the participant to idle before this function returns. With a session, a terminate that
        // starts leaves the reset to its completion.
        SetDisconnected_(lp, false, 0);
        QelMutexUnlock(&lp->lock);
        Terminate(lp);
    }
    return result;
}

// Accepts only the call whose session is the current one, so a QelCall kept from an earlier call
// gives false. In states that are not waiting for an answer it returns true and changes nothing.
bool QelLocalParticipantAnswerCall(QelLocalParticipant* lp, QelCall* call)
{
    QelMutexLock(&lp->lock);
    if (call == nullptr || call->session == nullptr || call->session != lp->session)
    {
        QelMutexUnlock(&lp->lock);
        return false;
    }
    switch (lp->state)
    {
    case QEL_LOCALPARTICIPANTCALLSTATE_AUTHORIZING:
        // The application answered inside its callReceived callback, before the remote
        // capabilities were applied. The wish is only noted here;
        // QelLocalParticipantSessionInitiated calls this function again once the setup is done,
        // and the state is then DELAYANSWER.
        SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_DELAYANSWER);
        QelMutexUnlock(&lp->lock);
        return true;
    case QEL_LOCALPARTICIPANTCALLSTATE_WAITLOCALANSWER:
    case QEL_LOCALPARTICIPANTCALLSTATE_DELAYANSWER:
        break;
    default:
        QelMutexUnlock(&lp->lock);
        return true;
    }
    SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED);
    // Keeps the session and the call in place while the accept, the join and the building of the
    // peer run without the lock. The CheckInCall at the end gives it back.
    ++lp->callRefs;
    const bool focus = lp->peerIsFocus;
    QelSession* session = lp->session;
    QelMutexUnlock(&lp->lock);

    bool ok = QelSessionAccept(session);
    if (ok && focus)
    {
        if (!QelVector_QelStringEmpty(&call->conferences))
        {
            QelMutexLock(&lp->lock);
            // The accept ran without the lock, so the call may be ending by now. A conference
            // added after SetDisconnected_ would be neither left nor waited for, which is why the
            // test and NewConference share one lock.
            if (lp->state == QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED)
            {
                // Only the first conference listed in the call is joined.
                QelClientConference* c =
                    NewConference(lp, QelStringGetCStr(call->conferences.begin), false);
                QelMutexUnlock(&lp->lock);
                ok = c != nullptr && QelClientConferenceJoin(c);
            }
            else
                QelMutexUnlock(&lp->lock);
        }
    }
    else if (ok)
        ok = CreatePeer(lp, session);
    if (!ok)
        DisconnectReportAndTerminate(lp, QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR);
    CheckInCall(lp);
    return ok;
}

// Does nothing once the call has been answered, including an answer still delayed. The rejection
// is not reported through callEnded.
void QelLocalParticipantRejectPendingCall(QelLocalParticipant* lp)
{
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_AUTHORIZING &&
            lp->state != QEL_LOCALPARTICIPANTCALLSTATE_WAITLOCALANSWER)
            return;
        SetDisconnected_(lp, false, 0);
    }
    Terminate(lp);
}

// Also ends a call that is still connecting or not yet answered. True means that the ending was
// started here; the callEnded callback with reason LOCAL comes from the reset, possibly before
// this function returns. False means that there was nothing to end or the ending had already
// begun.
bool QelLocalParticipantEndCall(QelLocalParticipant* lp)
{
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state == QEL_LOCALPARTICIPANTCALLSTATE_IDLE ||
            lp->state == QEL_LOCALPARTICIPANTCALLSTATE_DISCONNECTING ||
            lp->state == QEL_LOCALPARTICIPANTCALLSTATE_TERMINATED)
            return false;
        SetDisconnected_(lp, true, QEL_LOCALPARTICIPANT_CALLEND_LOCAL);
    }
    Terminate(lp);
    return true;
}

// When it returns false, the out value is left as it was.
bool QelLocalParticipantIsPeerFocus(QelLocalParticipant* lp, bool* out)
{
    QelMutexLocker locker(&lp->lock);
    if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED)
        return false;
    *out = lp->peerIsFocus;
    return true;
}

QelSession* QelLocalParticipantGetSession(QelLocalParticipant* lp)
{
    return QelLocalParticipantCheckOutSession_(lp);
}

// ---------------------------------------------------------------- session handler

int32_t QelLocalParticipantSessionInitiated(QelSessionHandler* handler, QelSession* session,
                                            bool peerIsFocus,
                                            const QelVector_QelString* conferences)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_IDLE)
            return 2;
        SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_AUTHORIZING);
        lp->peerIsFocus = peerIsFocus;
        // Holds the call through the callback and the setup. If the application rejects in the
        // callback and the terminate starts, the count goes from 1 to 3 and back to 2; the
        // terminate completion and the CheckInCall below bring it to 0, in either order.
        ++lp->callRefs;
        // The session is only passed in here, unlike one from CreateSession, so a reference is
        // taken for lp->session. Reset can then give one back for both kinds of call.
        QelSessionAddReference(session);
        lp->session = session;
    }
    if (lp->mediaSession.useIce)
        QelIceMultimediaSessionSetOfferer(&lp->mediaSession.iceSession, false);

    QelString text;
    QelStringConstructDefault(&text, lp->allocator);
    QelSessionGetRemoteUri(session, &text);
    QelUri remoteUri;
    // An unreadable remote URI does not stop the call: the application gets it with an empty URI
    // instead.
    if (QelUriConstructStr(&remoteUri, &text, lp->allocator) == nullptr)
        QelUriConstruct(&remoteUri, "", "", "", 0, lp->allocator);
    QelStringAssignCStr(&text, "");
    QelSessionGetRemoteDisplayName(session, &text);
    QelCall call;
    const bool haveCall = QelCallConstruct(&call, &remoteUri, QelStringGetCStr(&text), conferences,
                                           session, lp->allocator) != nullptr;
    QelUriDestruct(&remoteUri);
    QelStringDestruct(&text);
    if (haveCall)
        if (auto cb = lp->callbacks.callReceived)
            cb(lp, &call, peerIsFocus, lp->userData);

    int32_t result = 0;
    bool answer = false;
    {
        QelMutexLocker locker(&lp->lock);
        // The callback ran without the lock and may have answered or ended the call, so the state
        // decides how to go on. Only an untouched AUTHORIZING moves to WAITLOCALANSWER.
        if (lp->state == QEL_LOCALPARTICIPANTCALLSTATE_DELAYANSWER)
            answer = true;
        else if (lp->state == QEL_LOCALPARTICIPANTCALLSTATE_AUTHORIZING)
            SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_WAITLOCALANSWER);
        else
            result = 1;
    }
    if (result == 0)
    {
        QelSessionCapabilities caps;
        QelSessionCapabilitiesConstructDefault(&caps, lp->allocator);
        if (QelSessionGetRemoteCapabilities(session, &caps))
            ApplyRemoteCapabilities(lp, &caps, true);
        QelSessionCapabilitiesDestruct(&caps);
        QelSessionSetLocalDisplayName(session, QelStringGetCStr(&lp->displayName));
        QelLocalParticipantSetLocalCapabilities_(lp, session);
        // Comes after both sides' capabilities are in place, because answering accepts the session
        // at once.
        if (answer && haveCall)
            QelLocalParticipantAnswerCall(lp, &call);
    }
    CheckInCall(lp);
    if (haveCall)
        QelCallDestruct(&call);
    return result;
}

// Counts only for the session of a call that is still connecting, so a repeated report, or one
// that arrives after the ending began, is ignored.
void QelLocalParticipantSessionAccepted(QelSessionHandler* handler, QelSession* session)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    QelMutexLock(&lp->lock);
    if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTING || session != lp->session)
    {
        QelMutexUnlock(&lp->lock);
        return;
    }
    SetCallState(lp, QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED);
    ++lp->callRefs;
    const bool focus = lp->peerIsFocus;
    // With a focus and a conference name, callAnswered waits for the join result. Otherwise it is
    // raised at once, and a point-to-point call gets its peer right after.
    if (focus && QelStringGetLength(&lp->conferenceId) != 0)
    {
        QelClientConference* c = NewConference(lp, QelStringGetCStr(&lp->conferenceId), true);
        if (c == nullptr)
        {
            // The lock is already held here, so the call is marked as ending directly and not
            // through DisconnectReportAndTerminate, which takes the lock itself. No conference was
            // stored, so only the session is waited for.
            SetDisconnected_(lp, true, QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR);
            QelMutexUnlock(&lp->lock);
            Terminate(lp);
        }
        else
        {
            QelMutexUnlock(&lp->lock);
            if (!QelClientConferenceJoin(c))
                DisconnectReportAndTerminate(lp, QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR);
        }
    }
    else
    {
        QelMutexUnlock(&lp->lock);
        Raise(lp, lp->callbacks.callAnswered, focus);
        if (!focus && !CreatePeer(lp, session))
            DisconnectReportAndTerminate(lp, QEL_LOCALPARTICIPANT_CALLEND_OTHER_ERROR);
    }
    CheckInCall(lp);
}

// The ending still goes through Terminate, so a conference is left first. If the session's
// terminate cannot be started, Terminate drops that reference and the reset does not hang on a
// completion.
void QelLocalParticipantSessionTerminated(QelSessionHandler* handler, QelSession* session,
                                          QelSessionTerminateReason reason)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    {
        QelMutexLocker locker(&lp->lock);
        if (!IsLiveCallSession(lp, session))
            return;
        SetDisconnected_(lp, true, TerminateReasonToCallEndReason(reason));
    }
    Terminate(lp);
}

// Only the terminate this participant is waiting for counts: a completion
// that comes late, twice, after a failed terminate or for the session of an
// earlier call holds no reference here and must not release one.
void QelLocalParticipantSessionTerminateCompleted(QelSessionHandler* handler, QelSession* session)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    QelMutexLock(&lp->lock);
    if (!lp->waitingForSession || session != lp->session)
    {
        QelMutexUnlock(&lp->lock);
        return;
    }
    // Cleared before the reference is given back, because this may be the last one and Reset
    // asserts that nothing is waited for.
    lp->waitingForSession = 0;
    ReleaseCallRefsAndUnlock(lp, 1);
}

void QelLocalParticipantSessionRemoteUpdated(QelSessionHandler* handler, QelSession* session,
                                             bool needsAcceptance)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    {
        QelMutexLocker locker(&lp->lock);
        if (!IsLiveCallSession(lp, session))
            return;
        // The capabilities are applied and the update is accepted without the lock; this reference
        // keeps the session and the peer from being torn down meanwhile.
        ++lp->callRefs;
    }
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, lp->allocator);
    if (QelSessionGetRemoteCapabilities(session, &caps))
    {
        // Takes the lock itself to read the peer, so it must run before the locker below. That
        // locker ends with this block, ahead of the accept and CheckInCall.
        ApplyRemoteCapabilities(lp, &caps, false);
        QelMutexLocker locker(&lp->lock);
        // For an outgoing call this is where the flag is learned, and
        // QelLocalParticipantSessionAccepted later uses it to choose between a conference and a
        // peer.
        lp->peerIsFocus = caps.focus;
    }
    QelSessionCapabilitiesDestruct(&caps);
    if (needsAcceptance)
    {
        // The local capabilities are set on the session before the update is accepted.
        QelLocalParticipantSetLocalCapabilities_(lp, session);
        QelSessionAcceptUpdate(session, true);
    }
    CheckInCall(lp);
}

// A local update changes neither the call's state nor its references, so there is nothing to do
// for its result.
void QelLocalParticipantSessionLocalUpdateAccepted(QelSessionHandler*, QelSession*, bool) {}

// ---------------------------------------------------------------- helpers for the remote side

bool QelLocalParticipantCheckOutCall_(QelLocalParticipant* lp, bool needConference)
{
    return CheckOutCall(lp, needConference);
}

// Must be called without the participant lock, which it takes itself. As it may give back the last
// reference of an ending call, the reset and the callEnded callback can run on the caller's
// thread.
void QelLocalParticipantCheckInCall_(QelLocalParticipant* lp)
{
    CheckInCall(lp);
}
