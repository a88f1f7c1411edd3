/*
 * Runs one conference membership as a state machine on top of its dialog. Joining sends a command,
 * and the server's accept moves the membership to joined and activates its participant, selection
 * and optional mesh subscriptions, whose documents become handler events. State changes are made
 * under stateLock; commands, subscription calls and handler calls follow after it is released.
 * Events pass through one queue that keeps their order, and handlerLock covers each handler call
 * so that terminating can wait for it. A leave counts acknowledgements and ends the membership
 * with the last one.
 */
#include "QelVizeMembership.h"

#include <cstddef>

#include "QelMeshPackage.h"
#include "QelSelectedParticipantPackage.h"
#include "QelVizePlugInInternal.h"
#include "QelVizeResultCode.h"
#include "QelVizeSubscription.h"
#include "SDK/Qel/Signaling/QelProtocolTranslation.h"

namespace
{

// The 96 positions of the selected-video list.
constexpr uint32_t kGenerations = 96;

// The roster, selection and mesh types must stay next to each other, because IsNotify tests them
// as the range from 3 to 7.
enum EventType
{
    kJoinCompleted = 0,
    kLeaveCompleted = 1,
    kTerminated = 2,
    kSetRoster = 3,
    kModifyRoster = 4,
    kSelectedParticipantsChanged = 5,
    kSetMeshes = 6,
    kModifyMeshes = 7,
    kGenericDataReceived = 8,
};

// One membership event with the payload of its type; the members a type
// does not use stay empty.
struct Event
{
    int32_t type;
    int32_t value; // join result, leave success or terminate reason
    QelVector_QelPerson joined;
    QelVector_QelPerson updated;
    QelVector_QelUri uris; // the left participants, or the selection
    QelVector_QelMesh addedMeshes;
    QelVector_QelMesh updatedMeshes;
    QelVector_QelString removedMeshes;
    QelString texts[4]; // generic data: source, destination, protocol, content
    // These two flags keep an absent source or destination apart from an empty text, so the
    // handler can be given null.
    bool hasSource;
    bool hasDestination;
};

QelLogCategory Category()
{
    return QelVizeSignalingGetLogCategory_();
}

// Steps back from the embedded owner to the membership around it. The pointer must be the owner
// field of a QelVizeMembership; for any other object the result is meaningless.
QelVizeMembership* FromOwner(QelReferenceCountedObject* owner)
{
    return reinterpret_cast<QelVizeMembership*>(reinterpret_cast<char*>(owner) -
                                                offsetof(QelVizeMembership, owner));
}

QelVizeMembership* FromDialog(QelVizeDialog* dialog)
{
    return reinterpret_cast<QelVizeMembership*>(reinterpret_cast<char*>(dialog) -
                                                offsetof(QelVizeMembership, dialog));
}

// All three subscriptions share this one handler field, so it leads to the membership but does not
// tell which subscription called.
QelVizeMembership* FromView(QelSubscriptionHandler* view)
{
    return reinterpret_cast<QelVizeMembership*>(reinterpret_cast<char*>(view) -
                                                offsetof(QelVizeMembership, subscriptionHandler));
}

// Goes through the owner pointer stored at creation, not through the offset of the membership
// field.
QelVizeMembership* FromMembership(QelMembership* membership)
{
    return FromOwner(membership->owner);
}

QelAllocator* AllocatorOf(const QelVizeMembership* m)
{
    return m->stack->allocator;
}

// Every member is constructed even if the type does not use it, so FreeEvent can release an event
// at any stage of filling. Null means there was no memory.
Event* NewEvent(QelVizeMembership* m, int32_t type)
{
    QelAllocator* allocator = AllocatorOf(m);
    auto* e = static_cast<Event*>(QelAllocatorAllocate(allocator, sizeof(Event)));
    if (e == nullptr)
        return nullptr;
    e->type = type;
    e->value = 0;
    QelVector_QelPersonConstructDefault(&e->joined, allocator);
    QelVector_QelPersonConstructDefault(&e->updated, allocator);
    QelVector_QelUriConstructDefault(&e->uris, allocator);
    QelVector_QelMeshConstructDefault(&e->addedMeshes, allocator);
    QelVector_QelMeshConstructDefault(&e->updatedMeshes, allocator);
    QelVector_QelStringConstructDefault(&e->removedMeshes, allocator);
    for (QelString& text : e->texts)
        QelStringConstructDefault(&text, allocator);
    e->hasSource = e->hasDestination = false;
    return e;
}

// Destructs all members whatever the type. The membership is needed for its allocator, so it must
// outlive its events.
void FreeEvent(QelVizeMembership* m, Event* e)
{
    for (QelString& text : e->texts)
        QelStringDestruct(&text);
    QelVector_QelStringDestruct(&e->removedMeshes);
    QelVector_QelMeshDestruct(&e->updatedMeshes);
    QelVector_QelMeshDestruct(&e->addedMeshes);
    QelVector_QelUriDestruct(&e->uris);
    QelVector_QelPersonDestruct(&e->updated);
    QelVector_QelPersonDestruct(&e->joined);
    QelAllocatorDeallocate(AllocatorOf(m), e, sizeof *e);
}

bool IsNotify(int32_t type)
{
    return type >= kSetRoster && type <= kModifyMeshes;
}

// Hands one event to the handler, if there still is one, and frees it.
void DeliverOne(QelVizeMembership* m, Event* e)
{
    {
        // Held for the whole handler call. Terminate takes the same lock to clear the handler, so
        // once it has returned no call is running or can start.
        QelMutexLocker lock(&m->handlerLock);
        QelMembershipHandler* h = m->handler;
        QelMembership* self = &m->membership;
        if (h != nullptr)
        {
            const QelMembershipHandlerPlugIn* t = h->table;
            switch (e->type)
            {
            case kJoinCompleted:
                t->JoinCompleted(h, self, e->value);
                break;
            case kLeaveCompleted:
                t->LeaveCompleted(h, self, e->value != 0);
                break;
            case kTerminated:
                t->Terminated(h, self, e->value);
                break;
            case kSetRoster:
                t->SetRoster(h, self, &e->joined);
                break;
            case kModifyRoster:
                t->ModifyRoster(h, self, &e->joined, &e->updated, &e->uris);
                break;
            case kSelectedParticipantsChanged:
                // The selection, mesh and generic data slots are optional and skipped when null.
                // The others are called unchecked, so a handler's table must fill them.
                if (t->SelectedParticipantsChanged != nullptr)
                    t->SelectedParticipantsChanged(h, self, e->uris.begin,
                                                   QelVector_QelUriSize(&e->uris));
                break;
            case kSetMeshes:
                if (t->SetMeshes != nullptr)
                    t->SetMeshes(h, self, &e->addedMeshes);
                break;
            case kModifyMeshes:
                if (t->ModifyMeshes != nullptr)
                    t->ModifyMeshes(h, self, &e->addedMeshes, &e->updatedMeshes, &e->removedMeshes);
                break;
            case kGenericDataReceived:
                if (t->GenericDataReceived != nullptr)
                    t->GenericDataReceived(
                        h, self, e->hasSource ? QelStringGetCStr(&e->texts[0]) : nullptr,
                        e->hasDestination ? QelStringGetCStr(&e->texts[1]) : nullptr,
                        QelStringGetCStr(&e->texts[2]), QelStringGetCStr(&e->texts[3]));
                break;
            default:
                break;
            }
        }
    }
    // Freed outside the lock, and also when the handler is gone or left the slot empty.
    FreeEvent(m, e);
}

// Events reach the handler one at a time and in the order they were
// raised: whichever thread finds nobody delivering delivers its own event
// and then every event the others queued meanwhile. Notify events count
// only while joined.
void Raise(QelVizeMembership* m, Event* e)
{
    // Callers pass on the null of an event that could not be built; that event is simply lost.
    if (e == nullptr)
        return;
    {
        QelMutexLocker lock(&m->stateLock);
        // The state is tested when the event is raised, not when it is delivered. A roster event
        // queued while joined can therefore still reach the handler after a leave has begun.
        if (IsNotify(e->type) && m->state != QEL_VIZE_MEMBERSHIP_JOINED)
        {
            FreeEvent(m, e);
            return;
        }
        // Another thread is delivering, or this call comes from inside a handler. Queueing keeps
        // the order and avoids entering the handler again; if the queue cannot grow, the event is
        // dropped.
        if (m->delivering)
        {
            void* queued = e;
            if (!QelDeque_QelVoidPtrPushBack(&m->pendingEvents, &queued))
                FreeEvent(m, e);
            return;
        }
        m->delivering = true;
    }
    // A handler may drop the owner's last outside reference; the membership
    // stays until this thread has delivered.
    QelReferenceCountedObjectAddReference(&m->owner);
    // If thread A is delivering event 1 while B raises 2 and 3, B only queues them and returns,
    // and A delivers 2 and 3 before it leaves the loop.
    for (;;)
    {
        DeliverOne(m, e);
        QelMutexLocker lock(&m->stateLock);
        // The queue is found empty and the flag cleared under one lock. If the lock were released
        // in between, an event could be queued with nobody left to deliver it.
        if (QelDeque_QelVoidPtrEmpty(&m->pendingEvents))
        {
            m->delivering = false;
            break;
        }
        // The pointer is read before the pop removes its slot. The lock ends with this pass of the
        // loop, so the next delivery runs without it.
        e = static_cast<Event*>(*QelDeque_QelVoidPtrFront(&m->pendingEvents));
        QelDeque_QelVoidPtrPopFront(&m->pendingEvents);
    }
    // This may be the last reference, so the membership must not be touched after it.
    QelReferenceCountedObjectRemoveReference(&m->owner);
}

// For the events that carry just a number: the join result, the leave's success and the terminate
// reason.
void RaiseValue(QelVizeMembership* m, int32_t type, int32_t value)
{
    Event* e = NewEvent(m, type);
    if (e != nullptr)
        e->value = value;
    Raise(m, e);
}

// Each path that moves the membership to TERMINATED calls this once. The move is made under
// stateLock, so two threads cannot both take it and remove the dialog twice.
void RemoveDialog(QelVizeMembership* m)
{
    QelVizeSignalingStackRemoveDialog_(m->stack, m->dialog.localTag);
}

// What was started could not be carried out: the membership ends, without
// an event, unless something else moved it on meanwhile.
void EndIfStill(QelVizeMembership* m, int32_t state)
{
    {
        QelMutexLocker lock(&m->stateLock);
        // If Terminate ran on another thread meanwhile, it has already removed the dialog, and
        // this must not do so again.
        if (m->state != state)
            return;
        m->state = QEL_VIZE_MEMBERSHIP_TERMINATED;
    }
    RemoveDialog(m);
}

// Sends a command body built by the caller and releases it.
template <class T>
bool SendBody(QelVizeMembership* m, T* value,
              QelVizeCommandBody* (*construct)(QelVizeCommandBody*, const T*, QelAllocator*),
              void (*destruct)(T*), QelVizeDialogResponseCallback onResponse)
{
    // The body is released once the send returns, and the value is destructed even if no body
    // could be made. Callers must not use or destruct the value afterwards.
    QelVizeCommandBody body;
    bool sent = false;
    if (construct(&body, value, AllocatorOf(m)) != nullptr)
    {
        sent = QelVizeDialogSendCommand(&m->dialog, &body, onResponse) != nullptr;
        QelVizeCommandBodyDestruct(&body);
    }
    destruct(value);
    return sent;
}

// One acknowledgement of a leave: the leave's response or a subscription's
// deactivation. The last one ends the membership.
void LeaveAcknowledged(QelVizeMembership* m, bool ok)
{
    bool done = false;
    bool leaveOk = false;
    {
        QelMutexLocker lock(&m->stateLock);
        // One failed acknowledgement marks the whole leave as failed; later successes do not set
        // the flag back.
        if (!ok)
            m->leaveOk = false;
        // The test keeps an acknowledgement that nobody waits for from wrapping the count below
        // zero.
        if (m->pendingAcks > 0)
            --m->pendingAcks;
        // Leaving a joined membership with a mesh starts at 4, for three deactivations and the
        // leave's response, so the fourth acknowledgement in any order ends it. The state test
        // stops a membership that was terminated meanwhile from reporting a completed leave.
        if (m->pendingAcks == 0 && m->state == QEL_VIZE_MEMBERSHIP_LEAVING)
        {
            m->state = QEL_VIZE_MEMBERSHIP_TERMINATED;
            done = true;
            leaveOk = m->leaveOk;
        }
    }
    if (done)
    {
        // The result was copied under the lock. The event is raised before the dialog is removed
        // from the stack.
        RaiseValue(m, kLeaveCompleted, leaveOk ? 1 : 0);
        RemoveDialog(m);
    }
}

void OnLeaveAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool)
{
    // Any answer will do: the server has heard the leave.
    LeaveAcknowledged(FromDialog(dialog), reply != nullptr);
}

// True means that the leave is on its way and OnLeaveAck will count its acknowledgement. On false
// no acknowledgement will come, and the caller has to deal with that.
bool SendLeave(QelVizeMembership* m)
{
    QelVizeConferenceLeave leave;
    return QelVizeConferenceLeaveConstruct(&leave, QelStringGetCStr(&m->conferenceId),
                                           AllocatorOf(m)) != nullptr &&
           SendBody(m, &leave, QelVizeCommandBodyConstructConferenceLeave,
                    QelVizeConferenceLeaveDestruct, OnLeaveAck);
}

// Turns a join that did not succeed into the handler's result code. A null reply is either no
// response at all or one that could not be used.
int32_t JoinResult(const QelVizeReply* reply, bool noResponse)
{
    if (reply == nullptr)
        return noResponse ? QEL_MEMBERSHIP_JOIN_NO_RESPONSE
                          : QEL_MEMBERSHIP_JOIN_PROTOCOL_VIOLATION;
    const QelUint result = reply->attributes.result;
    switch (result)
    {
    // OnJoinAck handles an OK that carries a server tag itself, so an OK that gets here has none,
    // and without it the dialog cannot go on.
    case QEL_VIZE_RESULT_OK: // without the server's tag
        return QEL_MEMBERSHIP_JOIN_PROTOCOL_VIOLATION;
    case QEL_VIZE_RESULT_PERMISSION_DENIED:
        return QEL_MEMBERSHIP_JOIN_FORBIDDEN;
    case QEL_VIZE_RESULT_UNKNOWN_CONFERENCE:
        return QEL_MEMBERSHIP_JOIN_UNKNOWN_CONFERENCE;
    case QEL_VIZE_RESULT_CONFERENCE_FULL:
        return QEL_MEMBERSHIP_JOIN_CONFERENCE_FULL;
    default:
        // Of the codes not listed above, 400 to 499 count as the client's error. Everything else,
        // also a code below 400, counts as the server's.
        return result >= 400 && result <= 499 ? QEL_MEMBERSHIP_JOIN_CLIENT_ERROR
                                              : QEL_MEMBERSHIP_JOIN_SERVER_ERROR;
    }
}

// Handles the response to the join command. Success here only means that the server knows of the
// request; whether the membership is let in comes later as an accept or a reject.
void OnJoinAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool noResponse)
{
    QelVizeMembership* m = FromDialog(dialog);
    const QelUint* serverTag =
        reply == nullptr ? nullptr : QelProtocolDialogIdGetRemote(&reply->base.dialogId);
    if (reply != nullptr && reply->attributes.result == QEL_VIZE_RESULT_OK && serverTag != nullptr)
    {
        // Stored before the state changes, because the dialog refuses to send a leave while the
        // remote tag is 0.
        QelVizeDialogSetRemoteTag(dialog, *serverTag);
        bool leave = false;
        {
            QelMutexLocker lock(&m->stateLock);
            // Leave was called before the server's tag was known, so its command had to wait and
            // is sent now.
            if (m->state == QEL_VIZE_MEMBERSHIP_LEAVEPENDING)
            {
                m->state = QEL_VIZE_MEMBERSHIP_LEAVING;
                leave = true;
            }
            else if (m->state == QEL_VIZE_MEMBERSHIP_JOINING)
                m->state = QEL_VIZE_MEMBERSHIP_ACKNOWLEDGED;
        }
        // Without a sent leave no response will arrive, so the one acknowledgement it stood for is
        // counted here as failed.
        if (leave && !SendLeave(m))
            LeaveAcknowledged(m, false);
        return;
    }
    const int32_t result = JoinResult(reply, noResponse);
    // The action is chosen under the lock and carried out after it, since raising an event takes
    // the same lock and calls the handler.
    enum
    {
        kNothing,
        kFailed,
        kLeft
    } action = kNothing;
    {
        QelMutexLocker lock(&m->stateLock);
        if (m->state == QEL_VIZE_MEMBERSHIP_JOINING)
        {
            m->state = QEL_VIZE_MEMBERSHIP_TERMINATED;
            action = kFailed;
        }
        else if (m->state == QEL_VIZE_MEMBERSHIP_LEAVEPENDING)
        {
            m->state = QEL_VIZE_MEMBERSHIP_LEAVING;
            // The join failed while a leave was waiting. There is nothing on the server to leave,
            // so no command is sent and the waiting acknowledgement counts as a success.
            action = kLeft;
        }
    }
    if (action == kFailed)
    {
        RaiseValue(m, kJoinCompleted, result);
        RemoveDialog(m);
    }
    else if (action == kLeft)
        LeaveAcknowledged(m, true);
}

// conferenceAccept and conferenceReject.
void ProcessAnswer(QelVizeMembership* m, bool accepted, QelVizeReply* reply)
{
    // Handles both answers, as they differ only in the state they lead to from JOINING or
    // ACKNOWLEDGED. The reply's result is changed only when the answer comes in a state that
    // cannot take it.
    enum
    {
        kNothing,
        kLeft,
        kJoined,
        kRejected
    } action = kNothing;
    {
        QelMutexLocker lock(&m->stateLock);
        switch (m->state)
        {
        // The user left before the server decided. The result tells the server that the dialog is
        // ending, so the leave completes without a command, and a join response that comes later
        // finds no state to change.
        case QEL_VIZE_MEMBERSHIP_LEAVEPENDING:
            reply->attributes.result = QEL_VIZE_RESULT_DIALOG_TERMINATING;
            m->state = QEL_VIZE_MEMBERSHIP_LEAVING;
            action = kLeft;
            break;
        case QEL_VIZE_MEMBERSHIP_LEAVING:
        case QEL_VIZE_MEMBERSHIP_TERMINATED:
            reply->attributes.result = QEL_VIZE_RESULT_DIALOG_TERMINATING;
            break;
        // An answer is taken in JOINING too, because it can overtake the response to the join
        // command.
        case QEL_VIZE_MEMBERSHIP_JOINING:
        case QEL_VIZE_MEMBERSHIP_ACKNOWLEDGED:
            m->state = accepted ? QEL_VIZE_MEMBERSHIP_JOINED : QEL_VIZE_MEMBERSHIP_TERMINATED;
            action = accepted ? kJoined : kRejected;
            break;
        // Reached from IDLE or JOINED, for example by a second accept.
        default:
            reply->attributes.result = QEL_VIZE_RESULT_INVALID_STATE;
            break;
        }
    }
    switch (action)
    {
    case kNothing:
        return;
    case kLeft:
        LeaveAcknowledged(m, true);
        return;
    case kRejected:
        RaiseValue(m, kJoinCompleted, QEL_MEMBERSHIP_JOIN_FORBIDDEN);
        RemoveDialog(m);
        return;
    case kJoined:
        // Raised before the subscriptions are activated, so the handler hears of the join ahead of
        // the first roster, selection or mesh they bring.
        RaiseValue(m, kJoinCompleted, QEL_MEMBERSHIP_JOIN_ACCEPTED);
        QelSubscriptionActivate(m->participantSubscription);
        QelSubscriptionActivate(m->selectedParticipantSubscription);
        if (m->hasMesh)
            QelSubscriptionActivate(m->meshSubscription);
        return;
    }
}

// The server ends the membership.
void ProcessLeave(QelVizeMembership* m, QelVizeReply* reply)
{
    // As with the answers, the lock covers only the choice of action. From JOINED the membership
    // ends at once, with no command sent back and no acknowledgements to wait for.
    enum
    {
        kNothing,
        kLeft,
        kEnded
    } action = kNothing;
    {
        QelMutexLocker lock(&m->stateLock);
        switch (m->state)
        {
        case QEL_VIZE_MEMBERSHIP_LEAVING:
        case QEL_VIZE_MEMBERSHIP_TERMINATED:
            reply->attributes.result = QEL_VIZE_RESULT_DIALOG_TERMINATING;
            break;
        // The server's leave takes the place of the one still waiting to be sent, so the single
        // acknowledgement is counted below.
        case QEL_VIZE_MEMBERSHIP_LEAVEPENDING:
            reply->attributes.result = QEL_VIZE_RESULT_DIALOG_TERMINATING;
            m->state = QEL_VIZE_MEMBERSHIP_LEAVING;
            action = kLeft;
            break;
        case QEL_VIZE_MEMBERSHIP_JOINED:
            m->state = QEL_VIZE_MEMBERSHIP_TERMINATED;
            action = kEnded;
            break;
        // Before the membership is joined there is nothing for the server to end, so a leave in
        // IDLE, JOINING or ACKNOWLEDGED is answered as invalid.
        default:
            reply->attributes.result = QEL_VIZE_RESULT_INVALID_STATE;
            break;
        }
    }
    if (action == kLeft)
        LeaveAcknowledged(m, true);
    else if (action == kEnded)
    {
        RaiseValue(m, kTerminated, QEL_MEMBERSHIP_TERMINATE_REMOTE_LEFT);
        RemoveDialog(m);
    }
}

void ProcessGenericCommand(QelVizeMembership* m, const QelVizeGenericCommand* command)
{
    {
        // Outside these two states the data is dropped and the reply is left as it was, so the
        // server is not told. The lock covers only the test.
        QelMutexLocker lock(&m->stateLock);
        if (m->state != QEL_VIZE_MEMBERSHIP_JOINING && m->state != QEL_VIZE_MEMBERSHIP_JOINED)
            return;
    }
    Event* e = NewEvent(m, kGenericDataReceived);
    if (e == nullptr)
        return;
    const char* source = QelVizeGenericCommandGetSourceAttribute(command);
    const char* destination = QelVizeGenericCommandGetDestinationAttribute(command);
    // An empty source or destination counts as none.
    e->hasSource = source != nullptr && source[0] != '\0';
    e->hasDestination = destination != nullptr && destination[0] != '\0';
    // The order matches the event's text slots, which DeliverOne reads by index: 0 source, 1
    // destination, 2 protocol, 3 content.
    const char* const texts[4] = {source, destination,
                                  QelVizeGenericCommandGetProtocolAttribute(command),
                                  QelVizeGenericCommandGetContent(command)};
    // A missing text leaves its slot empty. For protocol and content the handler then gets an
    // empty string, not null.
    for (int i = 0; i < 4; ++i)
        if (texts[i] != nullptr && QelStringAssignCStr(&e->texts[i], texts[i]) == nullptr)
        {
            FreeEvent(m, e);
            return;
        }
    Raise(m, e);
}

// ---------------------------------------------------------------------------
// Package notifications

// Turns the document's participants into the roster event's lists.
bool ReadParticipants(QelVizeMembership* m, QelPartPkgParticipantPackage* doc, Event* e)
{
    // False means that a value could not be built or stored, and the caller then drops the whole
    // event. An entry with a bad URI is only logged and skipped, so one bad participant does not
    // cost the others.
    QelAllocator* allocator = AllocatorOf(m);
    for (QelPartPkgParticipant* p = doc->participant.begin; p != doc->participant.end; ++p)
    {
        const char* text = QelPartPkgParticipantGetParticipantUri(p);
        QelUri uri;
        if (QelUriConstructCStr(&uri, text, allocator) == nullptr)
        {
            QEL_LOG_ERROR(Category(), "Invalid URI received in notify: %s", text);
            continue;
        }
        const QelPartPkgParticipantEvent* event = QelPartPkgParticipantGetEvent(p);
        // A participant without an event attribute counts as unknown and, like any other kind not
        // handled below, is passed over without an error.
        const QelPartPkgParticipantEvent kind =
            event == nullptr ? QELPARTPKGPARTICIPANTEVENT_UNKNOWN : *event;
        bool kept = true;
        // Someone who left is reported by URI alone; display text and sources are read only for a
        // join or an update.
        if (kind == QELPARTPKGPARTICIPANTEVENT_leave)
            kept = QelVector_QelUriPushBack(&e->uris, &uri);
        else if (kind == QELPARTPKGPARTICIPANTEVENT_join ||
                 kind == QELPARTPKGPARTICIPANTEVENT_update)
        {
            QelPerson person;
            kept = QelPersonConstruct(&person, &uri, QelPartPkgParticipantGetDisplayText(p),
                                      allocator) != nullptr;
            if (kept)
            {
                const QelVector_QelPartPkgSource* sources = &p->source;
                // The loop stops at the first source that cannot be added, and the person is then
                // not put into a list.
                for (const QelPartPkgSource* s = sources->begin; kept && s != sources->end; ++s)
                {
                    QelSource source;
                    if (QelSourceConstructFromPartPkg(&source, s, allocator) == nullptr)
                        continue; // of a type this side does not know
                    kept = QelPersonAddSource(&person, &source);
                    QelSourceDestruct(&source);
                }
                if (kept)
                    kept = QelVector_QelPersonPushBack(
                        kind == QELPARTPKGPARTICIPANTEVENT_join ? &e->joined : &e->updated,
                        &person);
                QelPersonDestruct(&person);
            }
        }
        // Both outcomes pass here, so the URI is released before the function gives up.
        QelUriDestruct(&uri);
        if (!kept)
            return false;
    }
    return true;
}

// Answers 0 for a usable document and 2 for one that does not parse or has neither a full nor a
// partial status. If memory runs out while the event is built, the event is lost but the answer is
// still 0, as the document was in order.
int32_t NotifyParticipants(QelVizeMembership* m, const char* eventText)
{
    QelPartPkgParticipantPackage* doc =
        QelPartPkgParticipantPackageCreateFromXml(eventText, AllocatorOf(m));
    if (doc == nullptr)
        return 2;
    const QelPartPkgParticipantPackageStatus* status =
        QelPartPkgParticipantPackageGetStatusAttribute(doc);
    int32_t verdict = 2;
    if (status != nullptr && (*status == QELPARTPKGPARTICIPANTPACKAGESTATUS_full ||
                              *status == QELPARTPKGPARTICIPANTPACKAGESTATUS_partial))
    {
        verdict = 0;
        // A full document replaces the handler's roster, a partial one changes it.
        Event* e = NewEvent(m, *status == QELPARTPKGPARTICIPANTPACKAGESTATUS_full ? kSetRoster
                                                                                  : kModifyRoster);
        if (e != nullptr && !ReadParticipants(m, doc, e))
        {
            FreeEvent(m, e);
            e = nullptr;
        }
        Raise(m, e);
    }
    QelPartPkgParticipantPackageDestroy(doc);
    return verdict;
}

// The selection has no full or partial status: each document carries the whole list. An empty list
// still raises an event, which tells the handler that nobody is selected.
int32_t NotifySelection(QelVizeMembership* m, const char* eventText)
{
    QelSelPartPkgSelectedParticipantPackage* doc =
        QelSelPartPkgSelectedParticipantPackageCreateFromXml(eventText, AllocatorOf(m));
    if (doc == nullptr)
        return 2;
    Event* e = NewEvent(m, kSelectedParticipantsChanged);
    const QelVector_QelSelPartPkgSelectedParticipant* selected = &doc->selectedParticipant;
    for (const QelSelPartPkgSelectedParticipant* s = selected->begin;
         e != nullptr && s != selected->end; ++s)
    {
        QelUri uri;
        // An entry that is not a valid URI is left out and the rest of the selection is kept.
        if (QelUriConstructCStr(&uri, QelStringGetCStr(&s->base), AllocatorOf(m)) == nullptr)
            continue;
        const bool kept = QelVector_QelUriPushBack(&e->uris, &uri);
        QelUriDestruct(&uri);
        if (!kept)
        {
            // A shortened selection would look like a real one, so the event is dropped; the null
            // also ends the loop and makes Raise do nothing.
            FreeEvent(m, e);
            e = nullptr;
        }
    }
    Raise(m, e);
    QelSelPartPkgSelectedParticipantPackageDestroy(doc);
    return 0;
}

// One "add" or "update" entry as a mesh value; false when it cannot be
// built.
bool ReadMesh(QelVizeMembership* m, const QelMeshPkgMesh* entry, QelVector_QelMesh* into)
{
    // Foci that join A, leave B and join C give added {A, C} and removed {B}, which are applied to
    // the new mesh in one step before it goes into the caller's list.
    QelAllocator* allocator = AllocatorOf(m);
    QelMesh mesh;
    if (QelMeshConstructCStr(&mesh, QelMeshPkgMeshGetId(entry), allocator) == nullptr)
        return false;
    QelVector_QelMeshMember added;
    QelVector_QelString removed;
    QelVector_QelMeshMemberConstructDefault(&added, allocator);
    QelVector_QelStringConstructDefault(&removed, allocator);
    const char* gateway = QelMeshPkgMeshGetGateway(entry);
    // The gateway is optional. From here on ok carries the first failure past the remaining steps
    // to the shared cleanup.
    bool ok = gateway == nullptr || QelMeshSetGatewayCStr(&mesh, gateway);
    const QelVector_QelMeshPkgFocus* foci = &entry->foci;
    for (const QelMeshPkgFocus* f = foci->begin; ok && f != foci->end; ++f)
    {
        // A leaving focus needs only its id. One that is neither joining nor leaving is ignored.
        if (f->event == QELMESHPKGFOCUSEVENT_leave)
        {
            ok = QelVector_QelStringPushBack(&removed, &f->id);
            continue;
        }
        if (f->event != QELMESHPKGFOCUSEVENT_join)
            continue;
        // An absent display text reads as the empty name.
        QelMeshMember member;
        ok = QelMeshMemberConstruct(&member, &f->id, &f->contactUri, &f->displayText, allocator) !=
             nullptr;
        if (ok)
        {
            ok = QelVector_QelMeshMemberPushBack(&added, &member);
            QelMeshMemberDestruct(&member);
        }
    }
    // An empty list is passed as null, so the mesh sees only the kinds of change that took place.
    ok = ok && QelMeshModifyRoster(&mesh, QelVector_QelMeshMemberEmpty(&added) ? nullptr : &added,
                                   QelVector_QelStringEmpty(&removed) ? nullptr : &removed);
    ok = ok && QelVector_QelMeshPushBack(into, &mesh);
    // Reached with and without an error, so the mesh and both lists are released exactly once.
    QelVector_QelStringDestruct(&removed);
    QelVector_QelMeshMemberDestruct(&added);
    QelMeshDestruct(&mesh);
    return ok;
}

// Follows the same answers as the participant document: 2 when it does not parse or its status is
// unusable, otherwise 0, even if the event was lost.
int32_t NotifyMeshes(QelVizeMembership* m, const char* eventText)
{
    QelMeshPkgMeshPackage* doc = QelMeshPkgMeshPackageCreateFromXml(eventText, AllocatorOf(m));
    if (doc == nullptr)
        return 2;
    const QelMeshPkgMeshPackageStatus status = doc->attributes.status;
    if (status != QELMESHPKGMESHPACKAGESTATUS_full && status != QELMESHPKGMESHPACKAGESTATUS_partial)
    {
        QelMeshPkgMeshPackageDestroy(doc);
        return 2;
    }
    Event* e = NewEvent(m, status == QELMESHPKGMESHPACKAGESTATUS_full ? kSetMeshes : kModifyMeshes);
    const QelVector_QelMeshPkgMesh* meshes = &doc->meshes;
    for (const QelMeshPkgMesh* entry = meshes->begin; e != nullptr && entry != meshes->end; ++entry)
    {
        // Entries with an event other than add, update or remove change nothing and do not count
        // as failures.
        bool ok = true;
        if (entry->event == QELMESHPKGMESHEVENT_remove)
            ok = QelVector_QelStringPushBack(&e->removedMeshes, &entry->id);
        else if (entry->event == QELMESHPKGMESHEVENT_add)
            ok = ReadMesh(m, entry, &e->addedMeshes);
        else if (entry->event == QELMESHPKGMESHEVENT_update)
            ok = ReadMesh(m, entry, &e->updatedMeshes);
        // One entry that cannot be kept discards the event, since a mesh list with gaps would
        // mislead the handler.
        if (!ok)
        {
            FreeEvent(m, e);
            e = nullptr;
        }
    }
    Raise(m, e);
    QelMeshPkgMeshPackageDestroy(doc);
    return 0;
}

// ---------------------------------------------------------------------------
// Creation and deletion

const QelMembershipPlugIn kMembershipTable = {
    QelVizeMembershipJoin,
    QelVizeMembershipLeave,
    QelVizeMembershipTerminate,
    QelVizeMembershipAddLocalSource,
    QelVizeMembershipRemoveLocalSource,
    QelVizeMembershipShowRemoteSource,
    QelVizeMembershipShowRemoteSourceAuto,
    QelVizeMembershipHideRemoteSource,
    QelVizeMembershipSetDynamicAudio,
    QelVizeMembershipSetDynamicVideo,
    QelVizeMembershipSetSelfViewPolicy,
    QelVizeMembershipSetDynamicViewPolicy,
    QelVizeMembershipSendGenericData,
};
const QelVizeDialogCommandTable kCommandTable = {QelVizeMembershipProcessCommand};
const QelSubscriptionHandlerPlugIn kSubscriptionHandlerTable = {
    QelVizeMembershipNotify, QelVizeMembershipSubscriptionDeactivated,
    QelVizeMembershipSubscriptionTerminated};

// Ends a subscription silently and drops the membership's reference.
void ReleaseSubscription(QelSubscription* subscription)
{
    // Null when creation failed before this subscription was made.
    if (subscription == nullptr)
        return;
    // Terminated while the reference still holds it, because dropping the reference may free it.
    QelSubscriptionTerminate(subscription);
    QelVizeDialogRemoveReference(
        QelVizeSubscriptionGetDialog(static_cast<QelVizeSubscription*>(subscription->owner)));
}

// Expects every member to be constructed, which is why creation gives even its failed parts a
// default value. The subscriptions go first, as they were given a pointer to this membership's
// handler field; the locks go last.
void DestructParts(QelVizeMembership* m)
{
    ReleaseSubscription(m->meshSubscription);
    ReleaseSubscription(m->selectedParticipantSubscription);
    ReleaseSubscription(m->participantSubscription);
    // Events still queued are freed without being delivered.
    while (!QelDeque_QelVoidPtrEmpty(&m->pendingEvents))
    {
        FreeEvent(m, static_cast<Event*>(*QelDeque_QelVoidPtrFront(&m->pendingEvents)));
        QelDeque_QelVoidPtrPopFront(&m->pendingEvents);
    }
    QelDeque_QelVoidPtrDestruct(&m->pendingEvents);
    QelStringDestruct(&m->meshId);
    QelStringDestruct(&m->conferenceId);
    QelVizeDialogDestruct(&m->dialog);
    QelMutexDestruct(&m->handlerLock);
    QelMutexDestruct(&m->stateLock);
}

// The reference count was constructed with this function and calls it when the last reference is
// gone. The allocator is fetched first because it is reached through the membership that is about
// to be freed.
int32_t Delete(QelReferenceCountedObject* owner)
{
    QelVizeMembership* m = FromOwner(owner);
    QelAllocator* allocator = AllocatorOf(m);
    DestructParts(m);
    QelReferenceCountedObjectDestruct(&m->owner);
    QelAllocatorDeallocate(allocator, m, sizeof *m);
    return 0;
}

// Makes a subscription to one package for this conference, the only entry in the resource list. It
// is not active yet; that happens once the server accepts the join. Null on failure.
QelSubscription* Subscribe(QelVizeMembership* m, QelRemoteEntity* remote, const char* package)
{
    QelVector_QelString resources;
    QelVector_QelStringConstructDefault(&resources, AllocatorOf(m));
    QelSubscription* s = nullptr;
    if (QelVector_QelStringPushBack(&resources, &m->conferenceId))
        s = QelVizeSignalingStackCreateSubscription_(m->stack, remote, package, &resources,
                                                     &m->subscriptionHandler);
    QelVector_QelStringDestruct(&resources);
    return s;
}

} // namespace

// Builds an idle membership with its subscriptions; nothing is sent until Join. The handler is
// only borrowed and has to stay valid until Terminate returns. A null mesh id means a membership
// without a mesh.
QelVizeMembership* QelVizeMembershipCreate(uint32_t localTag, QelRemoteEntity* remote,
                                           const char* conferenceId, QelMembershipHandler* handler,
                                           const char* meshId, QelVizeSignalingStack* stack)
{
    QelAllocator* allocator = stack->allocator;
    auto* m =
        static_cast<QelVizeMembership*>(QelAllocatorAllocate(allocator, sizeof(QelVizeMembership)));
    if (m == nullptr)
        return nullptr;
    // Until both locks exist, failures are undone by hand, since DestructParts would destruct
    // members that were not constructed.
    if (QelMutexConstruct(&m->stateLock) == nullptr)
    {
        QelAllocatorDeallocate(allocator, m, sizeof *m);
        return nullptr;
    }
    if (QelMutexConstruct(&m->handlerLock) == nullptr)
    {
        QelMutexDestruct(&m->stateLock);
        QelAllocatorDeallocate(allocator, m, sizeof *m);
        return nullptr;
    }
    QelReferenceCountedObjectConstruct(&m->owner, Delete);
    m->membership.owner = &m->owner;
    m->membership.table = &kMembershipTable;
    m->stack = stack;
    QelVizeDialogConstruct(&m->dialog, localTag, &m->owner, remote, stack, &kCommandTable);
    m->subscriptionHandler.table = &kSubscriptionHandlerTable;
    QelStringConstructDefault(&m->meshId, allocator);
    m->hasMesh = false;
    QelDeque_QelVoidPtrConstruct(&m->pendingEvents, allocator);
    // Set to null before the first step that can fail, so that DestructParts can tell which ones
    // were made.
    m->participantSubscription = m->selectedParticipantSubscription = m->meshSubscription = nullptr;
    m->state = QEL_VIZE_MEMBERSHIP_IDLE;
    m->delivering = false;
    m->pendingAcks = 0;
    m->leaveOk = true;
    m->handler = handler;
    bool built = QelStringConstructCStr(&m->conferenceId, conferenceId, allocator) != nullptr;
    // Gives the failed string a valid empty value for DestructParts to destruct.
    if (!built)
        QelStringConstructDefault(&m->conferenceId, allocator);
    // The assignments stand inside the condition, so the first failure stops the chain and leaves
    // the later subscriptions null.
    built = built &&
            (m->participantSubscription = Subscribe(m, remote, "participant")) != nullptr &&
            (m->selectedParticipantSubscription = Subscribe(m, remote, "selectedparticipant")) !=
                nullptr;
    if (built && meshId != nullptr)
    {
        m->hasMesh = true;
        // Once a mesh id is given the mesh is required: if its subscription fails, the whole
        // creation fails.
        built = QelStringAssignCStr(&m->meshId, meshId) != nullptr &&
                (m->meshSubscription = Subscribe(m, remote, "mesh")) != nullptr;
    }
    if (built)
        return m;
    // Nothing has seen the membership yet: undo without the reference count.
    m->handler = nullptr;
    DestructParts(m);
    QelReferenceCountedObjectDestruct(&m->owner);
    QelAllocatorDeallocate(allocator, m, sizeof *m);
    return nullptr;
}

QelVizeDialog* QelVizeMembershipGetDialog(QelVizeMembership* membership)
{
    return &membership->dialog;
}

QelMembership* QelVizeMembershipGetMembership(QelVizeMembership* membership)
{
    return &membership->membership;
}

void QelVizeMembershipRemoveReference(QelVizeMembership* membership)
{
    QelReferenceCountedObjectRemoveReference(&membership->owner);
}

// ---------------------------------------------------------------------------
// Table slots

bool QelVizeMembershipJoin(QelMembership* membership)
{
    // A membership can be joined once. IDLE is set at creation and never again, so a second call
    // answers false, even after the membership has ended.
    QelVizeMembership* m = FromMembership(membership);
    {
        QelMutexLocker lock(&m->stateLock);
        if (m->state != QEL_VIZE_MEMBERSHIP_IDLE)
            return false;
        // Set before the command is sent, because the response may arrive on another thread before
        // the send returns and must find JOINING.
        m->state = QEL_VIZE_MEMBERSHIP_JOINING;
    }
    QelVizeConferenceJoin join;
    bool sent = false;
    if (QelVizeConferenceJoinConstruct(&join, QelStringGetCStr(&m->conferenceId), AllocatorOf(m)) !=
        nullptr)
    {
        // The join is destructed here only if the mesh id cannot be set; otherwise SendBody takes
        // care of it.
        if (m->hasMesh &&
            QelVizeConferenceJoinSetMeshId(&join, QelStringGetCStr(&m->meshId)) == nullptr)
            QelVizeConferenceJoinDestruct(&join);
        else
            sent = SendBody(m, &join, QelVizeCommandBodyConstructConferenceJoin,
                            QelVizeConferenceJoinDestruct, OnJoinAck);
    }
    // The caller learns of the failure from the return value; the handler gets no event.
    if (!sent)
        EndIfStill(m, QEL_VIZE_MEMBERSHIP_JOINING);
    return sent;
}

// True means that a leave has begun or is waiting to be sent, and its end is reported by
// LeaveCompleted. False means that the call did not start one, or that a step failed.
bool QelVizeMembershipLeave(QelMembership* membership)
{
    QelVizeMembership* m = FromMembership(membership);
    int32_t from;
    {
        QelMutexLocker lock(&m->stateLock);
        from = m->state;
        switch (from)
        {
        // The server's tag is not known yet, so no leave can be sent. The join's response or the
        // server's answer finishes this, and the one acknowledgement stands for that.
        case QEL_VIZE_MEMBERSHIP_JOINING:
            m->state = QEL_VIZE_MEMBERSHIP_LEAVEPENDING;
            m->pendingAcks = 1;
            return true;
        // The subscriptions are activated only on joining, so just the leave's own response is
        // awaited.
        case QEL_VIZE_MEMBERSHIP_ACKNOWLEDGED:
            m->state = QEL_VIZE_MEMBERSHIP_LEAVING;
            m->pendingAcks = 1;
            break;
        case QEL_VIZE_MEMBERSHIP_JOINED:
            m->state = QEL_VIZE_MEMBERSHIP_LEAVING;
            // Three subscriptions and the leave make 4; without a mesh it is 3. The count is set
            // before anything is sent, so an early acknowledgement already finds it.
            m->pendingAcks = m->hasMesh ? 4 : 3;
            break;
        // There is nothing to leave from IDLE, and a leave under way or a finished membership is
        // not started again.
        default:
            return false;
        }
    }
    bool ok = true;
    if (from == QEL_VIZE_MEMBERSHIP_JOINED)
    {
        ok = QelSubscriptionDeactivate(m->participantSubscription);
        // The call stands before the && so that it is made even if the one before failed. The next
        // two lines follow the same pattern, so the leave is sent in any case.
        ok = QelSubscriptionDeactivate(m->selectedParticipantSubscription) && ok;
        if (m->hasMesh)
            ok = QelSubscriptionDeactivate(m->meshSubscription) && ok;
    }
    ok = SendLeave(m) && ok;
    // Some acknowledgement will not arrive, so the count could not reach zero. The membership is
    // ended here without waiting for the others.
    if (!ok)
        EndIfStill(m, QEL_VIZE_MEMBERSHIP_LEAVING);
    return ok;
}

// Ends the membership from any state at once, with no command to the server and no event to the
// handler.
void QelVizeMembershipTerminate(QelMembership* membership)
{
    QelVizeMembership* m = FromMembership(membership);
    int32_t old;
    {
        // The state is changed first, so notify events raised from now on are dropped before the
        // handler is cleared.
        QelMutexLocker lock(&m->stateLock);
        old = m->state;
        m->state = QEL_VIZE_MEMBERSHIP_TERMINATED;
    }
    {
        // Waits for a handler call in progress; none starts afterwards.
        QelMutexLocker lock(&m->handlerLock);
        m->handler = nullptr;
    }
    // Whoever ended the membership earlier has removed the dialog already.
    if (old != QEL_VIZE_MEMBERSHIP_TERMINATED)
        RemoveDialog(m);
}

// Local sources cannot be changed through this membership: both calls answer false and send
// nothing.
bool QelVizeMembershipAddLocalSource(QelMembership*, const QelSource*)
{
    return false;
}

bool QelVizeMembershipRemoveLocalSource(QelMembership*, const QelSource*)
{
    return false;
}

namespace
{

// A parameter set with no presence bit counts as no parameters at all, so no empty element is
// sent.
bool HasAnyParameter(const QelShowParameters* parameters)
{
    return parameters != nullptr && parameters->presence != 0;
}

// True only means that the command was sent. No callback is given, so a refusal by the server is
// not reported, and the dialog itself refuses the command while the server's tag is unknown.
bool SendShow(QelVizeMembership* m, uint32_t sourceId, QelVizeStreamState state,
              const QelShowParameters* parameters)
{
    QelAllocator* allocator = AllocatorOf(m);
    QelVizeConferenceShow show;
    if (QelVizeConferenceShowConstruct(&show, sourceId, state, allocator) == nullptr)
        return false;
    if (HasAnyParameter(parameters))
    {
        QelProtocolShowParameters params;
        QelProtocolShowParametersConstructFromGeneric(&params, parameters, allocator);
        const bool set = QelVizeConferenceShowSetParams(&show, &params) != nullptr;
        QelProtocolShowParametersDestruct(&params);
        if (!set)
        {
            // On this path the command value is still owned here; from the call below on, SendBody
            // destructs it.
            QelVizeConferenceShowDestruct(&show);
            return false;
        }
    }
    return SendBody(m, &show, QelVizeCommandBodyConstructConferenceShow,
                    QelVizeConferenceShowDestruct, nullptr);
}

// Sends conferenceShowSelected with the video part or the audio part.
bool SendShowSelected(QelVizeMembership* m, const QelVizeDynamicVideo* video,
                      const QelVizeDynamicAudio* audio)
{
    // Callers pass one part and null for the other. Both parts stay the caller's to destruct.
    QelVizeConferenceShowSelected selected;
    if (QelVizeConferenceShowSelectedConstruct(&selected, AllocatorOf(m)) == nullptr)
        return false;
    if ((video != nullptr && QelVizeConferenceShowSelectedSetVideo(&selected, video) == nullptr) ||
        (audio != nullptr && QelVizeConferenceShowSelectedSetAudio(&selected, audio) == nullptr))
    {
        QelVizeConferenceShowSelectedDestruct(&selected);
        return false;
    }
    return SendBody(m, &selected, QelVizeCommandBodyConstructConferenceShowSelected,
                    QelVizeConferenceShowSelectedDestruct, nullptr);
}

// Sends conferenceShowSelected with a video part that holds what fill puts
// in.
template <class Fill> bool SendVideo(QelVizeMembership* m, Fill fill)
{
    QelVizeDynamicVideo video;
    if (QelVizeDynamicVideoConstruct(&video, AllocatorOf(m)) == nullptr)
        return false;
    // If fill fails, nothing is sent. The video part is destructed here in either case.
    const bool sent = fill(&video) && SendShowSelected(m, &video, nullptr);
    QelVizeDynamicVideoDestruct(&video);
    return sent;
}

// Appends one generation; false when it cannot be built.
bool AddGeneration(QelVector_QelVizeGeneration* generations, uint32_t id, bool enabled,
                   const QelShowParameters* parameters)
{
    // The list's own allocator is used, so no membership is needed here.
    QelAllocator* allocator = generations->allocator;
    QelVizeGeneration generation;
    if (QelVizeGenerationConstruct(&generation, id,
                                   enabled ? QELVIZEGENERATIONSTATE_on : QELVIZEGENERATIONSTATE_off,
                                   allocator) == nullptr)
        return false;
    bool ok = true;
    // Parameters given for a generation that is switched off are ignored.
    if (enabled && HasAnyParameter(parameters))
    {
        QelProtocolShowParameters params;
        QelProtocolShowParametersConstructFromGeneric(&params, parameters, allocator);
        ok = QelVizeGenerationSetParams(&generation, &params) != nullptr;
        QelProtocolShowParametersDestruct(&params);
    }
    ok = ok && QelVector_QelVizeGenerationPushBack(generations, &generation);
    QelVizeGenerationDestruct(&generation);
    return ok;
}

} // namespace

bool QelVizeMembershipShowRemoteSource(QelMembership* membership, uint32_t sourceId,
                                       const QelShowParameters* showParameters)
{
    return SendShow(FromMembership(membership), sourceId, QELVIZESTREAMSTATE_on, showParameters);
}

// Sends the same command as showing and hiding, with the automatic state and no parameters.
bool QelVizeMembershipShowRemoteSourceAuto(QelMembership* membership, uint32_t sourceId)
{
    return SendShow(FromMembership(membership), sourceId, QELVIZESTREAMSTATE_auto, nullptr);
}

bool QelVizeMembershipHideRemoteSource(QelMembership* membership, uint32_t sourceId)
{
    return SendShow(FromMembership(membership), sourceId, QELVIZESTREAMSTATE_off, nullptr);
}

// Asks for count audio streams, always chosen by the loudest speaker.
bool QelVizeMembershipSetDynamicAudio(QelMembership* membership, uint32_t count)
{
    QelVizeMembership* m = FromMembership(membership);
    QelVizeDynamicAudio audio;
    if (QelVizeDynamicAudioConstruct(&audio, count,
                                     QELVIZEDYNAMICAUDIOSTREAMSELECTIONPOLICY_loudestSpeaker,
                                     AllocatorOf(m)) == nullptr)
        return false;
    const bool sent = SendShowSelected(m, nullptr, &audio);
    QelVizeDynamicAudioDestruct(&audio);
    return sent;
}

// The arrays each need count entries unless null. With ids {5, 2, 5} and flags {true, false,
// false}, generation 5 takes entry 2 and is off, and 2 takes entry 1 and is off; they are sent in
// the order 2, 5. If unlisted generations are included, the other 94 are added as off.
bool QelVizeMembershipSetDynamicVideo(QelMembership* membership, const uint32_t* generationIds,
                                      const bool* enabledFlags, bool defaultEnabled,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool includeUnlisted)
{
    QelVizeMembership* m = FromMembership(membership);
    // The entry that names each generation; a later entry wins.
    int64_t position[kGenerations];
    // Minus one marks a generation nobody named. The wider type leaves room for it beside every
    // 32-bit index.
    for (int64_t& p : position)
        p = -1;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Without a list of ids the entries name the generations 0, 1, 2 and so on. Ids of 96 and
        // above are ignored.
        const uint32_t id = generationIds != nullptr ? generationIds[i] : i;
        if (id < kGenerations)
            position[id] = i;
    }
    QelVector_QelVizeGeneration generations;
    QelVector_QelVizeGenerationConstructDefault(&generations, AllocatorOf(m));
    bool ok = true;
    // Going through the ids, not the entries, sends each generation at most once and in rising
    // order.
    for (uint32_t id = 0; ok && id < kGenerations; ++id)
    {
        const int64_t p = position[id];
        if (p >= 0)
            ok = AddGeneration(&generations, id,
                               enabledFlags != nullptr ? enabledFlags[p] : defaultEnabled,
                               showParameters != nullptr ? &showParameters[p] : nullptr);
        else if (includeUnlisted)
            ok = AddGeneration(&generations, id, false, nullptr);
    }
    // The lambda may refer to the local list because SendVideo calls it before returning. An empty
    // list is still sent when nothing was listed.
    ok = ok &&
         SendVideo(m, [&generations](QelVizeDynamicVideo* video)
                   { return QelVizeDynamicVideoSetGeneration(video, &generations) != nullptr; });
    QelVector_QelVizeGenerationDestruct(&generations);
    return ok;
}

// The policy travels as an attribute of a video part that has no generation list, so this command
// names no generation.
bool QelVizeMembershipSetSelfViewPolicy(QelMembership* membership, QelSelfViewPolicy policy)
{
    return SendVideo(FromMembership(membership),
                     [policy](QelVizeDynamicVideo* video)
                     {
                         return QelVizeDynamicVideoSetPolicyAttribute(
                                    video, QelVizeSelfViewPolicyFromSelfViewPolicy(policy)) !=
                                nullptr;
                     });
}

bool QelVizeMembershipSetDynamicViewPolicy(QelMembership* membership, QelDynamicViewPolicy policy)
{
    return SendVideo(FromMembership(membership),
                     [policy](QelVizeDynamicVideo* video)
                     {
                         return QelVizeDynamicVideoSetDynamicViewPolicyAttribute(
                                    video, QelVizeDynamicViewPolicyFromDynamicViewPolicy(policy)) !=
                                nullptr;
                     });
}

bool QelVizeMembershipSendGenericData(QelMembership* membership, const char* source,
                                      const char* destination, const char* protocol,
                                      const char* content)
{
    QelVizeMembership* m = FromMembership(membership);
    {
        // Uses the same two states as incoming generic data. The lock is released before sending,
        // so the state may change in between; the dialog still checks for the server's tag.
        QelMutexLocker lock(&m->stateLock);
        if (m->state != QEL_VIZE_MEMBERSHIP_JOINING && m->state != QEL_VIZE_MEMBERSHIP_JOINED)
            return false;
    }
    QelVizeGenericCommand command;
    if (QelVizeGenericCommandConstruct(&command, content, protocol, AllocatorOf(m)) == nullptr)
        return false;
    // A null source or destination leaves the attribute out. If setting one fails, the command is
    // destructed here because SendBody never gets it.
    if ((source != nullptr &&
         QelVizeGenericCommandSetSourceAttribute(&command, source) == nullptr) ||
        (destination != nullptr &&
         QelVizeGenericCommandSetDestinationAttribute(&command, destination) == nullptr))
    {
        QelVizeGenericCommandDestruct(&command);
        return false;
    }
    return SendBody(m, &command, QelVizeCommandBodyConstructGenericCommand,
                    QelVizeGenericCommandDestruct, nullptr);
}

// ---------------------------------------------------------------------------
// From the server

void QelVizeMembershipProcessCommand(QelVizeDialog* dialog, const char*, QelVizeCommand* command,
                                     QelVizeReply* reply)
{
    // The reply is filled in by the function for each command, and one left unchanged means the
    // command was taken. Commands that a membership does not expect from the server are answered
    // as a protocol violation.
    QelVizeMembership* m = FromDialog(dialog);
    QelVizeCommandBody* body = &command->commandBody;
    switch (QelVizeCommandBodyGetSelector(body))
    {
    case QELCMCPCOMMANDBODY_conferenceAccept:
        ProcessAnswer(m, true, reply);
        return;
    case QELCMCPCOMMANDBODY_conferenceReject:
        ProcessAnswer(m, false, reply);
        return;
    case QELCMCPCOMMANDBODY_conferenceLeave:
        ProcessLeave(m, reply);
        return;
    case QELCMCPCOMMANDBODY_genericCommand:
        ProcessGenericCommand(m, QelVizeCommandBodyGetGenericCommand(body));
        return;
    default:
        reply->attributes.result = QEL_VIZE_RESULT_PROTOCOL_VIOLATION;
        return;
    }
}

int32_t QelVizeMembershipNotify(QelSubscriptionHandler* view, QelSubscription* subscription,
                                const char*, const char* eventText)
{
    // The subscription is recognised by its pointer, since all three share one handler. The answer
    // is 1 for one that is not this membership's; otherwise it is the document's own 0 or 2.
    QelVizeMembership* m = FromView(view);
    if (subscription == m->participantSubscription)
        return NotifyParticipants(m, eventText);
    if (subscription == m->selectedParticipantSubscription)
        return NotifySelection(m, eventText);
    if (m->hasMesh && subscription == m->meshSubscription)
        return NotifyMeshes(m, eventText);
    return 1;
}

void QelVizeMembershipSubscriptionDeactivated(QelSubscriptionHandler* view, QelSubscription*,
                                              bool ok)
{
    // The subscription itself does not matter, because a leave only counts its acknowledgements.
    LeaveAcknowledged(FromView(view), ok);
}

// Does nothing, as the end of a subscription does not end the membership.
void QelVizeMembershipSubscriptionTerminated(QelSubscriptionHandler*, QelSubscription*, int32_t) {}

// ---------------------------------------------------------------------------
// Translations

QelSelfViewPolicy QelVizeSelfViewPolicyToSelfViewPolicy(QelVizeSelfViewPolicy policy)
{
    // The two named policies are returned unchanged, so their numbers must be equal in both
    // enumerations. Any other value becomes showing oneself.
    return policy == QELVIZESELFVIEWPOLICY_Hide_Self ||
                   policy == QELVIZESELFVIEWPOLICY_Show_Self_If_No_Other
               ? policy
               : QEL_SELF_VIEW_POLICY_SHOW_SELF;
}

// The reverse direction, with the same need for equal numbers and the same fallback.
QelVizeSelfViewPolicy QelVizeSelfViewPolicyFromSelfViewPolicy(QelSelfViewPolicy policy)
{
    return policy == QEL_SELF_VIEW_POLICY_HIDE_SELF ||
                   policy == QEL_SELF_VIEW_POLICY_SHOW_SELF_IF_NO_OTHER
               ? policy
               : QELVIZESELFVIEWPOLICY_Show_Self;
}

// Translated by name, not by number. Every value but the one tested becomes showing even if
// statically viewed.
QelDynamicViewPolicy QelVizeDynamicViewPolicyToDynamicViewPolicy(QelVizeDynamicViewPolicy policy)
{
    return policy == QELVIZEDYNAMICVIEWPOLICY_Show_If_Not_Statically_Viewed
               ? QEL_DYNAMIC_VIEW_POLICY_SHOW_IF_NOT_STATICALLY_VIEWED
               : QEL_DYNAMIC_VIEW_POLICY_SHOW_EVEN_IF_STATICALLY_VIEWED;
}

QelVizeDynamicViewPolicy QelVizeDynamicViewPolicyFromDynamicViewPolicy(QelDynamicViewPolicy policy)
{
    return policy == QEL_DYNAMIC_VIEW_POLICY_SHOW_IF_NOT_STATICALLY_VIEWED
               ? QELVIZEDYNAMICVIEWPOLICY_Show_If_Not_Statically_Viewed
               : QELVIZEDYNAMICVIEWPOLICY_Show_Even_If_Statically_Viewed;
}

// Builds a source from a participant document's entry. On null the source is not constructed, so
// the caller must not destruct it; ReadParticipants then leaves out that source and keeps the
// person.
QelSource* QelSourceConstructFromPartPkg(QelSource* source, const QelPartPkgSource* packageSource,
                                         QelAllocator* allocator)
{
    QelSourceType type;
    // The type is looked up first, so an unknown one returns before anything has been constructed.
    if (!QelSourceTypeGetFromCStr(QelPartPkgSourceGetTypeAttribute(packageSource), &type,
                                  allocator) ||
        QelSourceConstruct(source, type, packageSource->attributes.id, allocator) == nullptr)
        return nullptr;
    // The getters take a non-const entry; nothing here writes through the pointer.
    auto* pkg = const_cast<QelPartPkgSource*>(packageSource);
    const char* name = QelPartPkgSourceGetNameAttribute(pkg);
    const QelBool* enabled = QelPartPkgSourceGetEnabled(pkg);
    const QelUint* secondaryId = QelPartPkgSourceGetSecondaryIdAttribute(pkg);
    // An entry that does not say whether it is enabled counts as disabled.
    QelSourceSetMode(source, enabled != nullptr && *enabled);
    if (secondaryId != nullptr)
        QelSourceSetSecondaryId(source, *secondaryId);
    bool ok = name == nullptr || QelSourceSetNameCStr(source, name);
    const QelVector_QelVuzuProperty* properties = &pkg->properties;
    for (const QelVuzuProperty* p = properties->begin; ok && p != properties->end; ++p)
    {
        QelProperty property;
        // The first property that cannot be built or added ends the loop and fails the whole
        // source.
        ok = QelPropertyConstruct(&property, &p->name, &p->value) != nullptr;
        if (ok)
        {
            ok = QelSourceAddProperty(source, &property);
            QelPropertyDestruct(&property);
        }
    }
    if (ok)
        return source;
    // The source was constructed above, so it is released here before the failure is reported.
    QelSourceDestruct(source);
    return nullptr;
}
