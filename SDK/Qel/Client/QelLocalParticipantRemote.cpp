// The local participant's side of remote participants and remote sources:
// registrations in the media session, the application's participant and
// source callbacks, and the show and hide requests it passes on to the
// conference or to the session.
#include "QelClientConference.h"
#include "QelLocalParticipantInternal.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"

namespace
{

void RaiseParticipant(QelLocalParticipant* lp, QelLocalParticipantParticipantCallback cb,
                      QelRemoteParticipant* remote)
{
    if (cb != nullptr)
        cb(lp, remote, lp->userData);
}

void RaiseSource(QelLocalParticipant* lp, QelLocalParticipantSourceCallback cb,
                 QelRemoteSource* source)
{
    if (cb == nullptr)
        return;
    QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    cb(lp, &participant, source, lp->userData);
}

} // namespace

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

void QelLocalParticipantAddRemoteSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    auto* handle =
        static_cast<QelRemoteSource*>(QelAllocatorAllocate(lp->allocator, sizeof(QelRemoteSource)));
    if (handle == nullptr)
        return;
    QelRemoteSourceConstructCopy(handle, source);
    QelClientReceiver* receiver = QelClientMediaSessionRegisterRemoteSource(
        &lp->mediaSession, QelRemoteSourceGetProperties(source), handle);
    if (receiver == nullptr)
    {
        QelRemoteSourceDestruct(handle);
        QelAllocatorDeallocate(lp->allocator, handle, sizeof *handle);
        return;
    }
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    QelClientReceiverSetName(receiver, QelRemoteParticipantGetName(&participant));
    RaiseSource(lp, lp->callbacks.sourceAdded, source);
}

void QelLocalParticipantRemoveRemoteSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    QelClientMediaSessionUnregisterRemoteSource(&lp->mediaSession, QelRemoteSourceGetId(source));
    RaiseSource(lp, lp->callbacks.sourceRemoved, source);
}

void QelLocalParticipantUpdateRemoteSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
    RaiseSource(lp, lp->callbacks.sourceUpdated, source);
}

QelMembership* QelLocalParticipantAddConference_(QelLocalParticipant* lp, QelClientConference*,
                                                 const char* conferenceId,
                                                 QelMembershipHandler* memberHandler)
{
    QelSession* session;
    {
        QelMutexLocker locker(&lp->lock);
        if (lp->state != QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED || lp->session == nullptr)
            return nullptr;
        session = lp->session;
        QelSessionAddReference(session);
    }
    QelMembership* membership = lp->signalingStack->table->CreateMembership(
        lp->signalingStack, conferenceId, session, memberHandler, nullptr);
    QelSessionRemoveReference(session);
    return membership;
}

void QelLocalParticipantRemoveConference_(QelLocalParticipant*, QelClientConference*) {}

bool QelLocalParticipantShowSource_(QelLocalParticipant* lp, QelRemoteSource* source,
                                    const QelShowParameters* showParameters)
{
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    if (QelClientConference* c = QelRemoteParticipantGetConference(&participant))
        return QelClientConferenceShowSource_(c, source, showParameters);
    QelSession* session = QelLocalParticipantCheckOutSession_(lp);
    if (session == nullptr)
        return false;
    const bool ok = QelSessionShowSource(session, QelRemoteSourceGetId(source), showParameters);
    QelSessionRemoveReference(session);
    return ok;
}

bool QelLocalParticipantShowSourceAuto_(QelLocalParticipant*, QelRemoteSource* source)
{
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    QelClientConference* c = QelRemoteParticipantGetConference(&participant);
    return c != nullptr && QelClientConferenceShowSourceAuto_(c, source);
}

bool QelLocalParticipantHideSource_(QelLocalParticipant* lp, QelRemoteSource* source)
{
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
