// The local participant's side of remote participants and remote sources:
// registrations in the media session, the application's participant and
// source callbacks, and the show and hide requests it passes on to the
// conference or to the session.
#include "QelClientConference.h"
#include "QelLocalParticipantInternal.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// The caller picks the callback out of lp->callbacks; a null one means the application did not ask
// for this event and is skipped. The remote handle is passed on as it came, so it is borrowed for
// the length of the call.
void RaiseParticipant(QelLocalParticipant* lp, QelLocalParticipantParticipantCallback cb,
                      QelRemoteParticipant* remote)
{
    if (cb != nullptr)
        cb(lp, remote, lp->userData);
}

// Raises a source event with both the source and its owner, so the application need not look the
// participant up itself. The three source events share it, with the caller choosing the callback.
void RaiseSource(QelLocalParticipant* lp, QelLocalParticipantSourceCallback cb,
                 QelRemoteSource* source)
{
    if (cb == nullptr)
        return;
    // This handle lives in the current stack frame, so the pointer given to the callback is good
    // only until the callback returns. An application that wants to keep the participant has to
    // copy the handle.
    QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    cb(lp, &participant, source, lp->userData);
}

} // namespace

// Participants have no entry of their own in the media session; only their sources do. That is why
// adding, removing and updating one comes down to a callback here, while the source functions
// below also register and unregister.
void QelLocalParticipantAddRemoteParticipant_(QelLocalParticipant* lp, QelRemoteParticipant* remote)
{
    RaiseParticipant(lp, lp->callbacks.participantAdded, remote);
}

void QelLocalParticipantRemoveRemoteParticipant_(QelLocalParticipant* lp,
                                                 QelRemoteParticipant* remote)
{
    RaiseParticipant(lp, lp->callbacks.participantRemoved, remote);
}

void QelLocalParticipantUpdateRemoteParticipant_(QelLocalParticipant* lp,
                                                 QelRemoteParticipant* remote)
{
    RaiseParticipant(lp, lp->callbacks.participantUpdated, remote);
}

// Registers the source with the media session first and tells the application last, so sourceAdded
// is raised only for a source that has a receiver. If the allocation or the registration fails,
// the function returns without the callback.
void QelLocalParticipantAddRemoteSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    // The media session gets a heap copy of the handle because the caller's may be short-lived:
    // QelLocalParticipantOnNewSourceReceived_ passes one from its own stack and destroys it
    // straight afterwards.
    auto* handle =
        static_cast<QelRemoteSource*>(QelAllocatorAllocate(lp->allocator, sizeof(QelRemoteSource)));
    if (handle == nullptr)
        return;
    QelRemoteSourceConstructCopy(handle, source);
    QelClientReceiver* receiver = QelClientMediaSessionRegisterRemoteSource(
        &lp->mediaSession, QelRemoteSourceGetProperties(source), handle);
    // Without a receiver the copy still belongs to this function, so it is destructed and its
    // memory returned here. After a successful registration it must not be touched in this way, as
    // it was handed over as the source's user handle.
    if (receiver == nullptr)
    {
        QelRemoteSourceDestruct(handle);
        QelAllocatorDeallocate(lp->allocator, handle, sizeof *handle);
        return;
    }
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    // The receiver carries the participant's name, not the source's.
    QelClientReceiverSetName(receiver, QelRemoteParticipantGetName(&participant));
    RaiseSource(lp, lp->callbacks.sourceAdded, source);
}

// Unregisters before raising the event, the reverse of adding: by the time sourceRemoved runs, the
// media session has already been told to drop the source. The source handle itself stays the
// caller's and is still usable in the callback.
void QelLocalParticipantRemoveRemoteSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    QelClientMediaSessionUnregisterRemoteSource(&lp->mediaSession, QelRemoteSourceGetId(source));
    RaiseSource(lp, lp->callbacks.sourceRemoved, source);
}

// An update leaves the media session's registration as it is; only the application is told.
void QelLocalParticipantUpdateRemoteSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    RaiseSource(lp, lp->callbacks.sourceUpdated, source);
}

// Creates the signalling membership that ties a conference to the current session. Returns NULL
// when the call is not connected or has no session, and otherwise whatever the signalling stack's
// CreateMembership gives. The conference argument is not used.
QelMembership* QelLocalParticipantAddConference_(QelLocalParticipant* lp, QelClientConference*,
                                                 const char* conferenceId,
                                                 QelMembershipHandler* memberHandler)
{
    // The session is taken by hand here because the connected state and the session pointer have
    // to be tested under one lock; testing them separately would let the call end in between.
    QelSession* session;
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED || lp->session == nullptr)
            return nullptr;
        session = lp->session;
        QelSessionAddReference(session);
    }
    // Runs without the participant lock, on the reference taken above. That reference keeps the
    // session alive if the call ends meanwhile, and it is given back as soon as the membership
    // exists or has failed.
    QelMembership* membership = lp->signalingStack->table->CreateMembership(
        lp->signalingStack, conferenceId, session, memberHandler, nullptr);
    QelSessionRemoveReference(session);
    return membership;
}

// QelLocalParticipantAddConference_ stores nothing in the participant, so there is nothing to take
// out again.
void QelLocalParticipantRemoveConference_(QelLocalParticipant*, QelClientConference*) {}

// Sends the request down one of two paths: a source whose participant belongs to a conference is
// shown through that conference, and a source of a direct peer through the session. False means
// there was no session or the chosen path refused.
bool QelLocalParticipantShowSource_(QelLocalParticipant* lp, QelRemoteSource* source,
                                    const QelShowParameters* showParameters)
{
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    if (QelClientConference* c = QelRemoteParticipantGetConference(&participant))
        return QelClientConferenceShowSource_(c, source, showParameters);
    // The checkout adds a reference, so each path below that has a session must end in
    // QelSessionRemoveReference.
    QelSession* session = QelLocalParticipantCheckOutSession_(lp);
    if (session == nullptr)
        return false;
    const bool ok = QelSessionShowSource(session, QelRemoteSourceGetId(source), showParameters);
    QelSessionRemoveReference(session);
    return ok;
}

// Automatic showing exists only in conferences: for a source of a direct peer the result is false
// and nothing is sent.
bool QelLocalParticipantShowSourceAuto_(QelLocalParticipant*, QelRemoteSource* source)
{
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    QelClientConference* c = QelRemoteParticipantGetConference(&participant);
    return c != nullptr && QelClientConferenceShowSourceAuto_(c, source);
}

bool QelLocalParticipantHideSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    // The decoder is cleared before the request goes out and whatever comes of it, so local
    // decoding is given up even when there is no session and the function returns false.
    QelClientMediaSessionClearDecoder(&lp->mediaSession, QelRemoteSourceGetId(source));
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    if (QelClientConference* c = QelRemoteParticipantGetConference(&participant))
        return QelClientConferenceHideSource_(c, source);
    QelSession* session = QelLocalParticipantCheckOutSession_(lp);
    if (session == nullptr)
        return false;
    const bool ok = QelSessionHideSource(session, QelRemoteSourceGetId(source));
    QelSessionRemoveReference(session);
    return ok;
}

// ---------------------------------------------------------------- the peer

void QelLocalParticipantUpdatePeerSources(QelLocalParticipant* lp,
                                          const QelVector_QelSource* sources)
{
    QelRemoteParticipant* peer;
    {
        // The lock covers only the reading of the pointer. It is released before the update
        // because the functions called below raise application callbacks, which must not run under
        // it.
        QelMutexLocker locker(&lp->lock);
        peer = lp->peer;
    }
    // Without a peer there is nobody to own the announced sources, so the list is dropped.
    if (peer == nullptr)
        return;
    // The peer sorts the difference between its known sources and the announced ones into these
    // three lists. Each list then goes through the function that keeps the media session and the
    // application in step, with additions first, then removals, then updates.
    QelVector_QelRemoteSource added, removed, updated;
    QelVector_QelRemoteSourceConstructDefault(&added, lp->allocator);
    QelVector_QelRemoteSourceConstructDefault(&removed, lp->allocator);
    QelVector_QelRemoteSourceConstructDefault(&updated, lp->allocator);
    QelRemoteParticipantUpdateSources_(peer, sources, &added, &removed, &updated);
    for (QelRemoteSource* s = added.begin; s != added.end; ++s)
        QelLocalParticipantAddRemoteSource_(lp, s);
    for (QelRemoteSource* s = removed.begin; s != removed.end; ++s)
        QelLocalParticipantRemoveRemoteSource_(lp, s);
    for (QelRemoteSource* s = updated.begin; s != updated.end; ++s)
        QelLocalParticipantUpdateRemoteSource_(lp, s);
    // The vectors own their elements, so they are destructed only after all callbacks have
    // returned.
    QelVector_QelRemoteSourceDestruct(&updated);
    QelVector_QelRemoteSourceDestruct(&removed);
    QelVector_QelRemoteSourceDestruct(&added);
}

// Media from an RTP source the peer never announced becomes a source of the
// peer as soon as it arrives; conference participants get theirs only from
// the roster.
bool QelLocalParticipantOnNewSourceReceived_(QelClientMediaSession*, QelRtpSourceId sourceId,
                                             uint32_t mediaType, uint32_t, void* userData)
{
    // userData is the participant itself. The call reference keeps an ending call from being reset
    // until QelLocalParticipantCheckInCall_ at the end, so each path after this check has to reach
    // that line.
    auto* lp = static_cast<QelLocalParticipant*>(userData);
    if (!QelLocalParticipantCheckOutCall_(lp, false))
        return false;
    // A null impl marks "no usable peer". It stays null when there is no peer or when a conference
    // is active, and then the media is refused with false.
    QelRemoteParticipant peer = {nullptr};
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->peer != nullptr && lp->conference == nullptr)
            QelRemoteParticipantConstructCopy(&peer, lp->peer);
    }
    bool made = false;
    if (peer.impl != nullptr)
    {
        // A source is built in two layers: the plain record with type and id, then the remote
        // source that links the record to the peer. Each layer is destructed only if its
        // construction succeeded, in the reverse order.
        QelSource record;
        if (QelSourceConstruct(&record, static_cast<QelSourceType>(mediaType), sourceId,
                               lp->allocator) != nullptr)
        {
            QelRemoteSource source;
            if (QelRemoteSourceConstruct(&source, &record, peer.impl, lp->allocator) != nullptr)
            {
                // The peer decides whether the source is accepted. Only an accepted one is
                // registered and announced, and only then does the function return true.
                made = QelRemoteParticipantAddSource(&peer, &source);
                if (made)
                    QelLocalParticipantAddRemoteSource_(lp, &source);
                QelRemoteSourceDestruct(&source);
            }
            QelSourceDestruct(&record);
        }
        QelRemoteParticipantDestruct(&peer);
    }
    QelLocalParticipantCheckInCall_(lp);
    return made;
}

// ---------------------------------------------------------------- participants and selection

bool QelLocalParticipantGetRemoteParticipants(QelLocalParticipant* lp,
                                              QelVector_QelRemoteParticipant* participants)
{
    // False means that the call is not connected. A connected call returns true even when it adds
    // nobody, so callers have to look at the vector to see whether anyone is there.
    if (!QelLocalParticipantCheckOutCall_(lp, false))
        return false;
    QelClientConference* conference;
    {
        // The peer is appended under the lock, as a direct call has just that one participant.
        // With a conference the peer is left out and the roster is used.
        QelMutexLocker locker(&lp->lock);
        conference = lp->conference;
        if (conference == nullptr && lp->peer != nullptr)
            QelVector_QelRemoteParticipantPushBack(participants, lp->peer);
    }
    // The conference is asked after the lock is released; the call reference from the checkout
    // keeps it in place until the check-in.
    if (conference != nullptr)
        QelClientConferenceGetRemoteParticipants(conference, participants);
    QelLocalParticipantCheckInCall_(lp);
    return true;
}

// Looks the URI up in the conference if there is one, else compares it with the direct peer's. On
// success the result is a copy constructed in out, which the caller then has to destruct.
QelRemoteParticipant* QelLocalParticipantFindRemoteParticipant_(QelLocalParticipant* lp,
                                                                QelRemoteParticipant* out,
                                                                const QelUri* uri)
{
    // Clearing impl before the first return lets a caller tell from out alone that nothing was
    // found, for instance when the call is not connected.
    out->impl = nullptr;
    if (!QelLocalParticipantCheckOutCall_(lp, false))
        return nullptr;
    QelRemoteParticipant* found = nullptr;
    QelClientConference* conference;
    {
        QelMutexLocker locker(&lp->lock);
        conference = lp->conference;
        if (conference == nullptr && lp->peer != nullptr &&
            QelUriEqual(QelRemoteParticipantGetUri(lp->peer), uri))
            found = QelRemoteParticipantConstructCopy(out, lp->peer);
    }
    if (conference != nullptr)
        found = QelClientConferenceFindRemoteParticipant_(conference, out, uri);
    QelLocalParticipantCheckInCall_(lp);
    return found;
}

bool QelLocalParticipantGetConferenceId(QelLocalParticipant* lp, char* buffer, size_t size)
{
    // Keeps the lock for the whole copy instead of taking a call reference: the id belongs to the
    // conference, and the call is short and raises no callback.
    QelMutexLocker locker(&lp->lock);
    if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED || lp->conference == nullptr)
        return false;
    QelStrLCpy(buffer, QelClientConferenceGetId(lp->conference), size);
    return true;
}

namespace
{

// Runs f on the connected call's conference with a call reference held;
// false without one.
template <typename F> bool WithConference(QelLocalParticipant* lp, F f)
{
    // Asking for a conference in the checkout means that the pointer read below is not null. The
    // call reference then holds off the reset of the call, so f can run without the participant
    // lock and may take it or raise callbacks.
    if (!QelLocalParticipantCheckOutCall_(lp, true))
        return false;
    QelClientConference* conference;
    {
        QelMutexLocker locker(&lp->lock);
        conference = lp->conference;
    }
    // The result is kept until the reference is back, since the check-in may be the one that
    // resets an ending call, after which the conference must not be used.
    const bool ok = f(conference);
    QelLocalParticipantCheckInCall_(lp);
    return ok;
}

} // namespace

// The conference's setter gives no result to pass on, so true means only that there was a
// conference to set it on.
bool QelLocalParticipantSetSelectedListSize(QelLocalParticipant* lp, uint64_t size)
{
    return WithConference(lp,
                          [&](QelClientConference* c)
                          {
                              QelClientConferenceSetSelectedListSize(c, size);
                              return true;
                          });
}

// Here the conference's own answer is returned, so false can mean either no connected conference
// or a policy that it refused. The same holds for the show and hide functions for selected
// participants below.
bool QelLocalParticipantSetSelfViewPolicy(QelLocalParticipant* lp, QelSelfViewPolicy policy)
{
    return WithConference(lp, [&](QelClientConference* c)
                          { return QelClientConferenceSetSelfViewPolicy(c, policy); });
}

// As with the list size, false can only mean that no conference was connected.
bool QelLocalParticipantSetDynamicViewPolicy(QelLocalParticipant* lp, QelDynamicViewPolicy policy)
{
    return WithConference(lp,
                          [&](QelClientConference* c)
                          {
                              QelClientConferenceSetDynamicViewPolicy(c, policy);
                              return true;
                          });
}

bool QelLocalParticipantSetNumberOfLoudestSpeakers(QelLocalParticipant* lp, uint32_t n)
{
    return WithConference(lp, [&](QelClientConference* c)
                          { return QelClientConferenceSetNumberOfLoudestSpeakers(c, n); });
}

// defaultShow is passed on next to showFlags, which the application-facing variants below do
// without.
bool QelLocalParticipantShowSelected_(QelLocalParticipant* lp, const uint32_t* positions,
                                      const bool* showFlags, bool defaultShow,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers)
{
    return WithConference(lp,
                          [&](QelClientConference* c)
                          {
                              return QelClientConferenceShowSelected_(c, positions, showFlags,
                                                                      defaultShow, showParameters,
                                                                      count, hideOthers);
                          });
}

bool QelLocalParticipantShowSelectedEx(QelLocalParticipant* lp, const uint32_t* positions,
                                       const bool* showFlags,
                                       const QelShowParameters* showParameters, uint32_t count,
                                       bool hideOthers)
{
    return WithConference(lp,
                          [&](QelClientConference* c)
                          {
                              return QelClientConferenceShowSelectedEx(
                                  c, positions, showFlags, showParameters, count, hideOthers);
                          });
}

bool QelLocalParticipantShowSelectedN(QelLocalParticipant* lp, const uint32_t* positions,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers)
{
    return WithConference(lp,
                          [&](QelClientConference* c) {
                              return QelClientConferenceShowSelectedN(c, positions, showParameters,
                                                                      count, hideOthers);
                          });
}

bool QelLocalParticipantShowSelected(QelLocalParticipant* lp, uint32_t position,
                                     const QelShowParameters* showParameters)
{
    return WithConference(lp, [&](QelClientConference* c)
                          { return QelClientConferenceShowSelected(c, position, showParameters); });
}

bool QelLocalParticipantHideSelectedN(QelLocalParticipant* lp, const uint32_t* positions,
                                      uint32_t count)
{
    return WithConference(lp, [&](QelClientConference* c)
                          { return QelClientConferenceHideSelectedN(c, positions, count); });
}

bool QelLocalParticipantHideSelected(QelLocalParticipant* lp, uint32_t position)
{
    return WithConference(lp, [&](QelClientConference* c)
                          { return QelClientConferenceHideSelected(c, position); });
}

bool QelLocalParticipantHideAllSelected(QelLocalParticipant* lp)
{
    return WithConference(lp, [&](QelClientConference* c)
                          { return QelClientConferenceHideAllSelected(c); });
}

// ---------------------------------------------------------------- generic data
// Both maps are read and changed on the application's threads and on the
// signalling thread: they are guarded by the participant lock, and no
// callback runs under it.

bool QelLocalParticipantRegisterGenericDataCallback(QelLocalParticipant* lp, const char* dataId,
                                                    QelGenericDataCallback callback, void* userData)
{
    QelMutexLocker locker(&lp->lock);
    // Any result of the map other than success is reported as false.
    return QelGenericDataMapReplace(&lp->genericDataMap, dataId, callback, userData) ==
           QEL_GENERIC_DATA_RESULT_SUCCESS;
}

bool QelLocalParticipantGetRegisteredGenericData(QelLocalParticipant* lp,
                                                 QelVector_QelString* dataIds)
{
    QelMutexLocker locker(&lp->lock);
    return QelGenericDataMapGetRegisteredIds(&lp->genericDataMap, dataIds);
}

// Delivers a message from the session to the callback registered for its data id. Returns false
// for an id nobody registered, true for one registered with a null callback, and otherwise the
// callback's own answer.
bool QelLocalParticipantSessionProcessMessage(QelSessionHandler* handler, QelSession*,
                                              const char* dataId, const char* data, QelSizeT length)
{
    QelLocalParticipant* lp = QelLocalParticipantFromHandler_(handler);
    // The callback and its user data are copied out under the lock and used after it. The map's
    // node must not be read once the lock is gone, as another thread may replace or remove the
    // entry.
    QelGenericDataCallback callback = nullptr;
    void* userData = nullptr;
    {
        QelMutexLocker locker(&lp->lock);
        QelString key;
        if (QelStringConstructCStr(&key, dataId, lp->allocator) == nullptr)
            return false;
        auto* node = QelUnordered_QelString__QelGenericDataFind(&lp->genericDataMap, &key);
        const bool known = node != QelUnordered_QelString__QelGenericDataEnd(&lp->genericDataMap);
        // The key serves only the lookup, so it is released before either way out; known already
        // holds the outcome.
        QelStringDestruct(&key);
        if (!known)
            return false;
        callback = node->value.second.callback;
        userData = node->value.second.userData;
    }
    // An id registered without a callback counts as handled, so the message is accepted and
    // dropped.
    if (callback == nullptr)
        return true;
    return callback(dataId, data, static_cast<uint32_t>(length), userData, lp);
}

void QelLocalParticipantProcessRemoteIds(QelLocalParticipant* lp, const QelVector_QelString* ids)
{
    // Ids are only added, never taken out: one missing from a later list stays accepted by
    // QelLocalParticipantSendGenericData. Testing first keeps an id that is announced twice from
    // being inserted twice.
    QelMutexLocker locker(&lp->lock);
    for (const QelString* id = ids->begin; id != ids->end; ++id)
        if (!QelRemoteGenericDataMapExists(&lp->remoteGenericDataMap, QelStringGetCStr(id)))
            QelRemoteGenericDataMapInsert(&lp->remoteGenericDataMap, QelStringGetCStr(id));
}

// The state, the announced ids and the session are read under the lock and
// the session is sent on with a reference of its own: a remote terminate on
// the signalling thread may end the call and release the participant's
// reference at any moment.
int32_t QelLocalParticipantSendGenericData(QelLocalParticipant* lp, const char* dataId,
                                           const char* data, uint32_t length)
{
    // Returns 0 when the message was sent, 1 when the remote side never announced the id, 2
    // without a connected session and 3 when the session failed to send. The connection is tested
    // first, so an unknown id on an ended call gives 2, not 1.
    QelSession* session;
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED || lp->session == nullptr)
            return 2;
        if (!QelRemoteGenericDataMapExists(&lp->remoteGenericDataMap, dataId))
            return 1;
        session = lp->session;
        QelSessionAddReference(session);
    }
    // Sending happens outside the lock, so a slow send does not hold up other threads that need
    // the participant.
    const bool sent = QelSessionSendMessage(session, dataId, data, length);
    QelSessionRemoveReference(session);
    return sent ? 0 : 3;
}

// Sends text through the conference, to one participant or, when remote is NULL, with no recipient
// named. The results follow QelLocalParticipantSendGenericData, but the ids announced by the
// remote side are not consulted, so 1 is never returned.
int32_t QelLocalParticipantSendConferenceGenericData(QelLocalParticipant* lp,
                                                     const QelRemoteParticipant* remote,
                                                     const char* dataId, const char* text)
{
    QelString from, to;
    QelStringConstructDefault(&from, lp->allocator);
    QelStringConstructDefault(&to, lp->allocator);
    QelUriAsString(lp->localUri, &from);
    if (remote != nullptr)
        QelUriAsString(QelRemoteParticipantGetUri(remote), &to);
    // This value survives only if the lambda never runs, that is, without a connected conference.
    // Otherwise the lambda overwrites it with 0 or 3.
    int32_t result = 2;
    WithConference(lp,
                   [&](QelClientConference* c)
                   {
                       result =
                           QelClientConferenceSendGenericData_(
                               c, QelStringGetCStr(&from),
                               remote != nullptr ? QelStringGetCStr(&to) : nullptr, dataId, text)
                               ? 0
                               : 3;
                       // WithConference's own result is ignored here, as result already tells the
                       // cases apart.
                       return true;
                   });
    QelStringDestruct(&to);
    QelStringDestruct(&from);
    return result;
}
