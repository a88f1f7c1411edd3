/*
 * Serves one conference member on the server side: it takes the member's commands, passes them to
 * a membership handler and sends roster, selected participants and meshes back as encoded
 * documents. Commands enter through QelVizeServerMemberProcessCommand; a join obtains the handler,
 * which then answers through the table slots. The state moves from idle over authorizing to
 * joined, and documents go out only while it is joined and the package has a subscriber. stateLock
 * guards the state and the subscriber slots, and is released before sending, calling the handler
 * or leaving the stack's registries.
 */
#include "QelVizeServerMember.h"

#include <atomic>
#include <cstddef>

#include "QelMeshPackage.h"
#include "QelParticipantPackage.h"
#include "QelSelectedParticipantPackage.h"
#include "QelVizeMembership.h"
#include "QelVizePlugInInternal.h"
#include "QelVizeResultCode.h"
#include "SDK/Qel/Signaling/QelProtocolTranslation.h"

namespace
{

// Room for a document's frame, then for each entry.
constexpr size_t kDocumentReserve = 1024;
constexpr size_t kParticipantReserve = 300;
constexpr size_t kSelectedReserve = 100;

// Selects one of the subscriber slots: SlotOf maps it to the field, and Attach chooses by it which
// first document the new subscriber gets.
enum Package
{
    kParticipant,
    kSelectedParticipant,
    kMesh,
};

QelLogCategory Category()
{
    return QelVizeServerMemberGetLogCategory_();
}

// Steps back from the embedded reference count to the member around it by the field's offset. This
// works only for an owner that lies inside a QelVizeServerMember.
QelVizeServerMember* FromOwner(QelReferenceCountedObject* owner)
{
    return reinterpret_cast<QelVizeServerMember*>(reinterpret_cast<char*>(owner) -
                                                  offsetof(QelVizeServerMember, owner));
}

// The same step back as FromOwner, for the dialog that hands commands and responses to the
// callbacks here. The dialog must be the one embedded in a member.
QelVizeServerMember* FromDialog(QelVizeDialog* dialog)
{
    return reinterpret_cast<QelVizeServerMember*>(reinterpret_cast<char*>(dialog) -
                                                  offsetof(QelVizeServerMember, dialog));
}

QelAllocator* AllocatorOf(const QelVizeServerMember* m)
{
    return m->stack->allocator;
}

const char* RemoteUri(const QelVizeServerMember* m)
{
    return QelRemoteEntityGetUri(m->dialog.remote);
}

// Reads the handler without stateLock, hence the atomic load; acquire makes what was written
// before the pointer was stored visible too. The result is null before a join has supplied a
// handler and can become null again, so the paths that can meet this test it.
QelServerMembershipHandler* HandlerOf(QelVizeServerMember* m)
{
    return std::atomic_ref<QelServerMembershipHandler*>(m->handler).load(std::memory_order_acquire);
}

// Gives a snapshot only: the state may change as soon as the lock is released. Code that tests the
// state and then changes it, such as accept or boot, must do both under one lock instead of
// calling this.
int32_t StateOf(QelVizeServerMember* m)
{
    QelMutexLocker lock(&m->stateLock);
    return m->state;
}

// Returns the address of the field so that Attach can replace the pointer and the senders can read
// it. The caller holds stateLock for as long as it uses the slot.
QelServerSubscriber** SlotOf(QelVizeServerMember* m, Package package)
{
    switch (package)
    {
    case kParticipant:
        return &m->participantSubscriber;
    case kSelectedParticipant:
        return &m->selectedParticipantSubscriber;
    default:
        return &m->meshSubscriber;
    }
}

// Takes the member out of both registries of the stack.
void RemoveFromStack(QelVizeServerMember* m)
{
    // The registries' references may be the last ones.
    QelVizeServerMemberAddReference(m);
    // One registry is keyed by the member, the other by the dialog's local tag. Both entries have
    // to go, or a terminated member could still be found through the one left behind.
    QelVizeSignalingStackRemoveParticipant_(m->stack, m);
    QelVizeSignalingStackRemoveDialog_(m->stack, m->dialog.localTag);
    // Dropping the extra reference may run Delete, so nothing in this function touches the member
    // afterwards.
    QelVizeServerMemberRemoveReference(m);
}

// Ties the value type to its construct and destruct functions, so a mismatched pair does not
// compile. The destruct function travels with the value, and callers here do not destroy the value
// after this call. A null onResponse means that no callback of this code looks at the answer.
template <class T>
bool SendBody(QelVizeServerMember* m, T* value,
              QelVizeCommandBody* (*construct)(QelVizeCommandBody*, const T*, QelAllocator*),
              void (*destruct)(T*), QelVizeDialogResponseCallback onResponse)
{
    return QelVizeDialogSendValue_(&m->dialog, value, construct, destruct, onResponse);
}

// Examines the member's answer to the accept. OK leaves the member joined; everything else becomes
// a reason for terminating it. A result of 460 gives the client error reason, 503 the server error
// reason, and so does any other result outside 400 to 499 that is not OK.
void OnAcceptAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool noResponse)
{
    QelVizeServerMember* m = FromDialog(dialog);
    int32_t reason;
    // Without a reply there is no result to read, so this test comes first. The flag then
    // separates a member that stayed silent from one whose answer could not be used.
    if (reply == nullptr)
        reason = noResponse ? QEL_SERVER_MEMBER_TERMINATE_NO_RESPONSE
                            : QEL_SERVER_MEMBER_TERMINATE_BAD_RESPONSE;
    else if (reply->attributes.result == QEL_VIZE_RESULT_OK)
        return;
    else if (reply->attributes.result == QEL_VIZE_RESULT_UNKNOWN_DIALOG)
    {
        QEL_LOG_INFO(Category(), "Received UnknownDialog %s", RemoteUri(m));
        // Tested before the client error range: a member that no longer knows the dialog is
        // treated as having left, not as having failed.
        reason = QEL_SERVER_MEMBER_TERMINATE_LEFT;
    }
    else if (reply->attributes.result >= 400 && reply->attributes.result <= 499)
        reason = QEL_SERVER_MEMBER_TERMINATE_CLIENT_ERROR;
    else
        reason = QEL_SERVER_MEMBER_TERMINATE_SERVER_ERROR;
    QEL_LOG_INFO(Category(), "%s: On AcceptAck reason is %d", RemoteUri(m), reason);
    QelVizeServerMemberTerminate_(m, reason);
}

// Sends the accept, or terminates the member when that fails. Callers have already set the state
// to joined and must not hold stateLock, because QelVizeServerMemberTerminate_ takes it.
void SendAccept(QelVizeServerMember* m)
{
    QelVizeConferenceAccept accept;
    // The short circuit matters: an accept that was not constructed is neither sent nor destroyed.
    const bool sent = QelVizeConferenceAcceptConstruct(&accept, AllocatorOf(m)) != nullptr &&
                      SendBody(m, &accept, QelVizeCommandBodyConstructConferenceAccept,
                               QelVizeConferenceAcceptDestruct, OnAcceptAck);
    if (sent)
    {
        QEL_LOG_INFO(Category(), "%s: Sent Accept", RemoteUri(m));
        return;
    }
    QEL_LOG_INFO(Category(), "%s: Sending terminate because of connection failure", RemoteUri(m));
    QelVizeServerMemberTerminate_(m, QEL_SERVER_MEMBER_TERMINATE_SEND_FAILED);
}

// ---------------------------------------------------------------------------
// Commands from the member

void ProcessJoin(QelVizeServerMember* m, QelVizeConferenceJoin* join, QelVizeReply* reply)
{
    const char* meshId = QelVizeConferenceJoinGetMeshId(join);
    {
        QelMutexLocker lock(&m->stateLock);
        // Only an idle member can join. Test and change share one lock, so of two joins on the
        // same dialog one gets past here and the other is answered with an invalid state, without
        // disturbing the first.
        if (m->state != QEL_CMCPSERVERMEMBERSTATE_IDLE)
        {
            QEL_LOG_INFO(Category(), "%s: In invalid state in Join %d", RemoteUri(m), m->state);
            reply->attributes.result = QEL_VIZE_RESULT_INVALID_STATE;
            return;
        }
        if (QelStringAssignCStr(&m->conferenceId, QelVizeConferenceJoinGetConference(join)) ==
                nullptr ||
            (meshId != nullptr && QelStringAssignCStr(&m->meshId, meshId) == nullptr))
        {
            // The handler has not been asked yet, so there is nobody to notify; the member only
            // has to leave the registries, which happens below without the lock.
            m->state = QEL_CMCPSERVERMEMBERSTATE_TERMINATED;
            reply->attributes.result = QEL_VIZE_RESULT_OUT_OF_RESOURCES;
        }
        else
            m->state = QEL_CMCPSERVERMEMBERSTATE_AUTHORIZING;
    }
    // The reply doubles as the failure flag of the locked block. This depends on the reply coming
    // in with an OK result.
    if (reply->attributes.result != QEL_VIZE_RESULT_OK)
    {
        RemoveFromStack(m);
        return;
    }
    QelSession* session = QelVizeSignalingStackGetSessionFromRemote_(m->stack, m->dialog.remote);
    bool accepted = false;
    // Called without stateLock because the handler may answer during this call through Accept,
    // Reject or Terminate, which all take that lock. The address of m->handler goes along, and the
    // slot is examined as soon as the call returns.
    QelVizeSignalingStackJoinConference_(m->stack, &m->member, &m->handler, session,
                                         QelStringGetCStr(&m->conferenceId), meshId, &accepted);
    // The outcome is chosen under stateLock and carried out after its release. SendAccept can end
    // in QelVizeServerMemberTerminate_, which locks again, and RemoveFromStack can drop the last
    // reference and with it the mutex.
    enum
    {
        kNothing,
        kDenied,
        kTerminated,
        kAccept,
        kWait,
        kNoHandler,
    } action = kNothing;
    {
        QelMutexLocker lock(&m->stateLock);
        if (HandlerOf(m) == nullptr)
        {
            // The handler went away: the member cannot be served, and it
            // must not stay behind in the registries.
            m->state = QEL_CMCPSERVERMEMBERSTATE_TERMINATED;
            action = kNoHandler;
        }
        else if (!accepted)
        {
            // The refusal overrides an Accept made during the call, so both states end as denied.
            // If the state is already terminated, Reject or Terminate ran during the call and has
            // taken the member out of the registries itself.
            if (m->state == QEL_CMCPSERVERMEMBERSTATE_AUTHORIZING ||
                m->state == QEL_CMCPSERVERMEMBERSTATE_ACCEPTED)
            {
                m->state = QEL_CMCPSERVERMEMBERSTATE_TERMINATED;
                action = kDenied;
            }
            else if (m->state == QEL_CMCPSERVERMEMBERSTATE_TERMINATED)
                action = kTerminated;
        }
        else if (m->state == QEL_CMCPSERVERMEMBERSTATE_ACCEPTED)
        {
            // The handler called Accept during the join, so the states ran authorizing, accepted,
            // joined, and the accept is sent from here rather than from the slot.
            m->state = QEL_CMCPSERVERMEMBERSTATE_JOINED;
            action = kAccept;
        }
        else if (m->state == QEL_CMCPSERVERMEMBERSTATE_AUTHORIZING)
        {
            // The handler took the join but has not decided yet. A later Accept moves this state
            // to joined and sends the accept; a later Reject sends a reject and terminates.
            m->state = QEL_CMCPSERVERMEMBERSTATE_WAITACCEPT;
            action = kWait;
        }
    }
    switch (action)
    {
    case kNothing:
        return;
    case kNoHandler:
        reply->attributes.result = QEL_VIZE_RESULT_NOT_IMPLEMENTED;
        RemoveFromStack(m);
        return;
    case kDenied:
        QEL_LOG_INFO(Category(), "%s: Sending PermissionDenied on Join", RemoteUri(m));
        reply->attributes.result = QEL_VIZE_RESULT_PERMISSION_DENIED;
        RemoveFromStack(m);
        return;
    case kTerminated:
        QEL_LOG_INFO(Category(), "%s: Sending DialogTerminated on Join", RemoteUri(m));
        // No RemoveFromStack here, since whoever set the terminated state has done it already.
        reply->attributes.result = QEL_VIZE_RESULT_DIALOG_TERMINATING;
        return;
    case kAccept:
        QEL_LOG_INFO(Category(), "%s: Sending Accept on Join", RemoteUri(m));
        SendAccept(m);
        return;
    case kWait:
        QEL_LOG_INFO(Category(), "%s: Moving to WaitAccept on Join", RemoteUri(m));
        return;
    }
}

// The parameters of a request; none present when it carries no params.
void ConstructShowParameters(QelShowParameters* parameters, const QelProtocolShowParameters* wire)
{
    if (wire == nullptr)
        QelShowParametersConstruct(parameters);
    else
        QelShowParametersConstructFromProtocol(parameters, wire);
}

// Gate for the show, show-selected and generic commands. A member in any other state, for example
// one still waiting for its accept or one already booted, is told that the dialog is unknown, and
// the handler does not see the command.
bool IsJoined(QelVizeServerMember* m, QelVizeReply* reply)
{
    if (StateOf(m) == QEL_CMCPSERVERMEMBERSTATE_JOINED)
        return true;
    reply->attributes.result = QEL_VIZE_RESULT_UNKNOWN_DIALOG;
    return false;
}

// Chooses the handler slot by the requested stream state. An unlisted state, an empty slot and a
// handler that declines all leave served false and are answered with the same server error.
void ProcessShow(QelVizeServerMember* m, QelVizeConferenceShow* show, QelVizeReply* reply)
{
    if (!IsJoined(m, reply))
        return;
    QelServerMembershipHandler* h = HandlerOf(m);
    const QelServerMembershipHandlerPlugIn* t = h->table;
    const uint32_t sourceId = *QelVizeConferenceShowGetSourceId(show);
    bool served = false;
    switch (*QelVizeConferenceShowGetState(show))
    {
    case QELVIZESTREAMSTATE_on:
        if (t->ShowSource != nullptr)
        {
            QelShowParameters parameters;
            ConstructShowParameters(&parameters, QelVizeConferenceShowGetParams(show));
            served = t->ShowSource(h, &m->member, sourceId, &parameters);
        }
        break;
    case QELVIZESTREAMSTATE_off:
        served = t->HideSource != nullptr && t->HideSource(h, &m->member, sourceId);
        break;
    case QELVIZESTREAMSTATE_auto:
        served = t->ShowSourceAuto != nullptr && t->ShowSourceAuto(h, &m->member, sourceId);
        break;
    default:
        break;
    }
    if (!served)
        reply->attributes.result = QEL_VIZE_RESULT_MISC_SERVER_ERROR;
}

// The generations of a request as the handler takes them; false when a
// copy fails.
bool ReadGenerations(const QelVector_QelVizeGeneration* generations,
                     QelVector_QelGenerationParameters* out)
{
    for (QelVizeGeneration* g = generations->begin; g != generations->end; ++g)
    {
        QelShowParameters hints;
        ConstructShowParameters(&hints, QelVizeGenerationGetParams(g));
        // The state attribute is optional. A generation is enabled only when the attribute is
        // present and on; a missing one counts as disabled.
        const QelVizeGenerationState* state = QelVizeGenerationGetStateAttribute(g);
        QelGenerationParameters parameters;
        if (QelGenerationParametersConstruct(&parameters, *QelVizeGenerationGetIdAttribute(g),
                                             state != nullptr &&
                                                 *state == QELVIZEGENERATIONSTATE_on,
                                             &hints, out->allocator) == nullptr)
            return false;
        const bool kept = QelVector_QelGenerationParametersPushBack(out, &parameters);
        // Destroyed whether or not the push succeeded, which is why the result is kept first and
        // tested afterwards.
        QelGenerationParametersDestruct(&parameters);
        if (!kept)
            return false;
    }
    return true;
}

// Applies the request piece by piece: audio count, self-view policy, dynamic-view policy, then the
// generations. Absent pieces are skipped, as are pieces whose handler slot is empty, except for
// the generations, where an empty slot is an error. Pieces already applied stay applied when the
// generations fail.
void ProcessShowSelected(QelVizeServerMember* m, QelVizeConferenceShowSelected* selected,
                         QelVizeReply* reply)
{
    if (!IsJoined(m, reply))
        return;
    QelServerMembershipHandler* h = HandlerOf(m);
    const QelServerMembershipHandlerPlugIn* t = h->table;
    QelVizeDynamicAudio* audio = QelVizeConferenceShowSelectedGetAudio(selected);
    // Both the audio element and its count are optional, so each level is tested before it is
    // read.
    const QelUint* count = audio == nullptr ? nullptr : QelVizeDynamicAudioGetCount(audio);
    if (count != nullptr && t->SetDynamicAudio != nullptr)
        t->SetDynamicAudio(h, &m->member, *count);
    QelVizeDynamicVideo* video = QelVizeConferenceShowSelectedGetVideo(selected);
    if (video == nullptr)
        return;
    const QelVizeSelfViewPolicy* policy = QelVizeDynamicVideoGetPolicyAttribute(video);
    if (policy != nullptr && t->SetSelfViewPolicy != nullptr)
        t->SetSelfViewPolicy(h, &m->member, QelVizeSelfViewPolicyToSelfViewPolicy(*policy));
    const QelVizeDynamicViewPolicy* viewPolicy =
        QelVizeDynamicVideoGetDynamicViewPolicyAttribute(video);
    if (viewPolicy != nullptr && t->SetDynamicViewPolicy != nullptr)
        t->SetDynamicViewPolicy(h, &m->member,
                                QelVizeDynamicViewPolicyToDynamicViewPolicy(*viewPolicy));
    const QelVector_QelVizeGeneration* generations = QelVizeDynamicVideoGetGenerationConst(video);
    if (generations == nullptr)
        return;
    QelVector_QelGenerationParameters parameters;
    QelVector_QelGenerationParametersConstructDefault(&parameters, AllocatorOf(m));
    // The order of the tests matters: without a slot nothing is copied, and after a failed copy
    // the handler is not given a partial list. The vector is destroyed after either outcome.
    if (t->ShowSelected == nullptr || !ReadGenerations(generations, &parameters) ||
        !t->ShowSelected(h, &m->member, &parameters))
        reply->attributes.result = QEL_VIZE_RESULT_MISC_SERVER_ERROR;
    QelVector_QelGenerationParametersDestruct(&parameters);
}

// Ends the membership at the member's request. Every state but idle and terminated may leave,
// including waiting for accept and booted, so a booted member's own leave completes its removal.
void ProcessLeave(QelVizeServerMember* m, QelVizeConferenceLeave* leave, QelVizeReply* reply)
{
    {
        QelMutexLocker lock(&m->stateLock);
        if (m->state == QEL_CMCPSERVERMEMBERSTATE_IDLE ||
            m->state == QEL_CMCPSERVERMEMBERSTATE_TERMINATED)
        {
            QEL_LOG_INFO(Category(), "%s: Sending UnknownDialog on Leave [state=%d]", RemoteUri(m),
                         m->state);
            reply->attributes.result = QEL_VIZE_RESULT_UNKNOWN_DIALOG;
            return;
        }
        // A leave naming another conference is refused and changes nothing; the member stays as it
        // was.
        if (!QelStringEqualCStr(&m->conferenceId, QelVizeConferenceLeaveGetConference(leave)))
        {
            QEL_LOG_INFO(Category(), "%s: Sending UnknownConference on Leave", RemoteUri(m));
            reply->attributes.result = QEL_VIZE_RESULT_UNKNOWN_CONFERENCE;
            return;
        }
    }
    // Runs after the lock scope because it takes stateLock itself. Should another thread terminate
    // the member in between, this call returns early and the handler is not told twice.
    QelVizeServerMemberTerminate_(m, QEL_SERVER_MEMBER_TERMINATE_LEFT);
    QEL_LOG_INFO(Category(), "%s: terminated; removing dialog on Leave", RemoteUri(m));
}

void ProcessGenericCommand(QelVizeServerMember* m, QelVizeGenericCommand* command,
                           QelVizeReply* reply)
{
    if (!IsJoined(m, reply))
        return;
    QelServerMembershipHandler* h = HandlerOf(m);
    // The slot is optional. Without it the data is dropped and the reply keeps the result it came
    // with.
    if (h->table->GenericDataReceived != nullptr)
        h->table->GenericDataReceived(h, &m->member,
                                      QelVizeGenericCommandGetSourceAttribute(command),
                                      QelVizeGenericCommandGetDestinationAttribute(command),
                                      QelVizeGenericCommandGetProtocolAttribute(command),
                                      QelVizeGenericCommandGetContent(command));
}

// ---------------------------------------------------------------------------
// Documents to the member

// Hands an encoded document to the package's subscriber; false when the
// member is not joined, nobody subscribed, or it could not be sent.
bool SendDocument(QelVizeServerMember* m, Package package, const char* what, const QelString* text)
{
    QelServerSubscriber* subscriber = nullptr;
    {
        QelMutexLocker lock(&m->stateLock);
        // State and slot are tested here even after CanSend, because either may have changed while
        // the document was being built.
        if (m->state != QEL_CMCPSERVERMEMBERSTATE_JOINED)
            return false;
        subscriber = *SlotOf(m, package);
        if (subscriber == nullptr)
            return false;
        // Taken under the lock, this reference keeps the subscriber alive during the unlocked
        // send, even if Attach replaces it in the slot meanwhile.
        QelServerSubscriberAddReference_(subscriber);
    }
    QEL_LOG_DEBUG(Category(), "Sending a %s to [%s]", what, RemoteUri(m));
    QEL_LOG_DEBUG(Category(), "%s", QelStringGetCStr(text));
    const bool sent = QelVizeServerSubscriberSendNotify_(
        subscriber, QelStringGetCStr(&m->conferenceId), QelStringGetCStr(text));
    QelServerSubscriberRemoveReference_(subscriber);
    return sent;
}

// Whether a document would be sent at all, before it is built.
bool CanSend(QelVizeServerMember* m, Package package)
{
    // Spares the work of building a document that nobody would get. A true answer is no promise,
    // as the lock is released on return; SendDocument decides.
    QelMutexLocker lock(&m->stateLock);
    return m->state == QEL_CMCPSERVERMEMBERSTATE_JOINED && *SlotOf(m, package) != nullptr;
}

// Builds the wire form of a source in out. On failure out has been destroyed again and null is
// returned, so the caller destroys it only after success.
QelPartPkgSource* QelPartPkgSourceConstructFromGeneric(QelPartPkgSource* out,
                                                       const QelSource* source,
                                                       QelAllocator* allocator)
{
    if (QelPartPkgSourceConstruct(out, QelSourceGetId(source), QelSourceGetTypeCStr(source),
                                  allocator) == nullptr)
        return nullptr;
    bool ok = QelPartPkgSourceSetNameAttribute(out, QelSourceGetNameCStr(source)) != nullptr;
    // Enabled and the secondary id are written only when they apply; a disabled source simply
    // carries no enabled attribute.
    if (ok && QelSourceIsEnabled(source))
        ok = QelPartPkgSourceSetEnabled(out, true) != nullptr;
    if (ok && QelSourceHasSecondaryId(source))
        ok = QelPartPkgSourceSetSecondaryIdAttribute(out, QelSourceGetSecondaryId(source)) !=
             nullptr;
    QelVector_QelProperty properties;
    // Both vectors are constructed even if an earlier step failed, so that they can be destroyed
    // unconditionally below. The ok flag keeps the steps in between from running.
    QelVector_QelPropertyConstructDefault(&properties, allocator);
    ok = ok && QelSourceGetProperties(source, &properties);
    QelVector_QelVuzuProperty wire;
    QelVector_QelVuzuPropertyConstructDefault(&wire, allocator);
    for (const QelProperty* p = properties.begin; ok && p != properties.end; ++p)
    {
        QelVuzuProperty property;
        QelVuzuPropertyConstructDefaultInternal_(&property, allocator);
        ok = QelVuzuPropertySetNameWithString_(&property, QelPropertyGetName(p)) != nullptr &&
             QelVuzuPropertySetValueWithString_(&property, QelPropertyGetValue(p)) != nullptr &&
             QelVector_QelVuzuPropertyPushBack(&wire, &property);
        // The property is default-constructed on each pass, so it can be destroyed even when
        // setting its name or value failed.
        QelVuzuPropertyDestruct(&property);
    }
    // A source without properties gets no properties element at all.
    if (ok && !QelVector_QelVuzuPropertyEmpty(&wire))
        ok = QelPartPkgSourceSetProperties(out, &wire) != nullptr;
    QelVector_QelVuzuPropertyDestruct(&wire);
    QelVector_QelPropertyDestruct(&properties);
    if (ok)
        return out;
    QelPartPkgSourceDestruct(out);
    return nullptr;
}

// Appends one participant entry; false when it cannot be built.
bool AppendEntry(QelVector_QelPartPkgParticipant* entries, const QelUri* uri,
                 const char* displayText, const QelVector_QelSource* sources,
                 QelPartPkgParticipantEvent event)
{
    QelAllocator* allocator = entries->allocator;
    QelString uriText;
    QelStringConstructDefault(&uriText, allocator);
    QelPartPkgParticipant entry;
    // The entry exists only if both steps succeed, so everything that uses or destroys it sits
    // inside the ok branch. Without a display text, as for participants who left, the URI is shown
    // instead.
    bool ok = QelUriAppendToString(uri, &uriText) &&
              QelPartPkgParticipantConstruct(&entry, QelStringGetCStr(&uriText),
                                             displayText != nullptr ? displayText
                                                                    : QelStringGetCStr(&uriText),
                                             "conf", "0", event, allocator) != nullptr;
    if (ok)
    {
        QelVector_QelPartPkgSource wire;
        QelVector_QelPartPkgSourceConstructDefault(&wire, allocator);
        for (const QelSource* s = sources != nullptr ? sources->begin : nullptr;
             ok && sources != nullptr && s != sources->end; ++s)
        {
            QelPartPkgSource source;
            ok = QelPartPkgSourceConstructFromGeneric(&source, s, allocator) != nullptr;
            if (ok)
            {
                // Only a source that was built is destroyed here; the construct function has
                // already cleaned up after a failure.
                ok = QelVector_QelPartPkgSourcePushBack(&wire, &source);
                QelPartPkgSourceDestruct(&source);
            }
        }
        if (ok && !QelVector_QelPartPkgSourceEmpty(&wire))
            ok = QelPartPkgParticipantSetSource(&entry, &wire) != nullptr;
        ok = ok && QelVector_QelPartPkgParticipantPushBack(entries, &entry);
        QelVector_QelPartPkgSourceDestruct(&wire);
        QelPartPkgParticipantDestruct(&entry);
    }
    QelStringDestruct(&uriText);
    return ok;
}

// Adds one entry per person, all with the same event; a null list counts as empty. It stops at the
// first failure and leaves earlier entries in the vector, which the callers then discard unsent.
bool AppendPersons(QelVector_QelPartPkgParticipant* entries, const QelVector_QelPerson* persons,
                   QelPartPkgParticipantEvent event)
{
    for (const QelPerson* p = persons != nullptr ? persons->begin : nullptr;
         persons != nullptr && p != persons->end; ++p)
        if (!AppendEntry(entries, QelPersonGetUri(p), QelPersonGetName(p), QelPersonGetSources(p),
                         event))
            return false;
    return true;
}

// Treats a null list as empty, so the optional lists of a roster change can be added up without
// separate tests.
size_t SizeOf(const QelVector_QelPerson* persons)
{
    return persons == nullptr ? 0 : QelVector_QelPersonSize(persons);
}

size_t SizeOf(const QelVector_QelUri* uris)
{
    return uris == nullptr ? 0 : QelVector_QelUriSize(uris);
}

// Encodes and sends a participant document of the entries.
bool SendParticipants(QelVizeServerMember* m, const QelVector_QelPartPkgParticipant* entries,
                      QelPartPkgParticipantPackageStatus status, const char* what)
{
    QelPartPkgParticipantPackage package;
    // Both callers return early when they have nobody to report, so the entries are not empty
    // here.
    if (QelPartPkgParticipantPackageConstruct(&package, entries->begin,
                                              QelVector_QelPartPkgParticipantSize(entries), status,
                                              AllocatorOf(m)) == nullptr)
        return false;
    QelPartPkgParticipantPackageSetVersionAttribute(&package,
                                                    QelPartPkgParticipantPackageGetVersionNumber());
    QelString text;
    QelStringConstructDefault(&text, AllocatorOf(m));
    // Reserves for the frame and for each entry up front: three participants ask for 1024 + 3 *
    // 300 = 1924. A failed reservation, encoding or send all give false, and the clean-up below
    // runs in each case.
    bool sent = QelStringReserve(&text, kDocumentReserve +
                                            kParticipantReserve *
                                                QelVector_QelPartPkgParticipantSize(entries)) &&
                QelPartPkgParticipantPackageEncodeRoot(&package, false, true, &text) &&
                SendDocument(m, kParticipant, what, &text);
    QelStringDestruct(&text);
    QelPartPkgParticipantPackageDestruct(&package);
    return sent;
}

// A mesh entry for an added or updated mesh; false when it cannot be built.
bool AppendMesh(QelVector_QelMeshPkgMesh* meshes, const QelMesh* mesh, QelMeshPkgMeshEvent event)
{
    QelAllocator* allocator = meshes->allocator;
    QelMeshPkgMesh entry;
    if (QelMeshPkgMeshConstruct(&entry, QelMeshGetMeshIdCStr(mesh), event, allocator) == nullptr)
        return false;
    const char* gateway = QelMeshGetGatewayCStr(mesh);
    // The gateway is optional; a null one is left out of the entry and is not an error.
    bool ok = gateway == nullptr || QelMeshPkgMeshSetGateway(&entry, gateway) != nullptr;
    QelVector_QelMeshPkgFocus foci;
    QelVector_QelMeshPkgFocusConstructDefault(&foci, allocator);
    const QelVector_QelMeshMember* added = QelMeshGetAdded(mesh);
    for (const QelMeshMember* a = added != nullptr ? added->begin : nullptr;
         ok && added != nullptr && a != added->end; ++a)
    {
        QelMeshPkgFocus focus;
        ok = QelMeshPkgFocusConstruct(&focus, QelMeshMemberGetIdCStr(a), QELMESHPKGFOCUSEVENT_join,
                                      allocator) != nullptr;
        // Leaves the loop before the focus is destroyed, because a failed construct has left
        // nothing to destroy.
        if (!ok)
            break;
        const QelVector_QelString* uris = QelMeshMemberGetUris(a);
        ok =
            (uris == nullptr || QelMeshPkgFocusSetContactUriWithString_(&focus, uris) != nullptr) &&
            QelMeshPkgFocusSetDisplayText(&focus, QelMeshMemberGetNameCStr(a)) != nullptr &&
            QelVector_QelMeshPkgFocusPushBack(&foci, &focus);
        QelMeshPkgFocusDestruct(&focus);
    }
    // Members can only have left a mesh that was known before, so the removed list is read for an
    // update and ignored for an added mesh.
    const QelVector_QelString* removed =
        event == QELMESHPKGMESHEVENT_update ? QelMeshGetRemoved(mesh) : nullptr;
    for (const QelString* id = removed != nullptr ? removed->begin : nullptr;
         ok && removed != nullptr && id != removed->end; ++id)
    {
        QelMeshPkgFocus focus;
        ok = QelMeshPkgFocusConstructWithString_(&focus, id, QELMESHPKGFOCUSEVENT_leave,
                                                 allocator) != nullptr;
        if (!ok)
            break;
        // A leaving member is identified by its id alone; contact URIs and display text are sent
        // only for those who join.
        ok = QelVector_QelMeshPkgFocusPushBack(&foci, &focus);
        QelMeshPkgFocusDestruct(&focus);
    }
    // An entry without any membership change carries no foci element.
    if (ok && !QelVector_QelMeshPkgFocusEmpty(&foci))
        ok = QelMeshPkgMeshSetFoci(&entry, &foci) != nullptr;
    ok = ok && QelVector_QelMeshPkgMeshPushBack(meshes, &entry);
    QelVector_QelMeshPkgFocusDestruct(&foci);
    QelMeshPkgMeshDestruct(&entry);
    return ok;
}

// Builds one document from three lists, each of which may be null. With one mesh added, two
// updated and one removed it holds four entries, in the order add, update, update, remove. The
// status tells the member whether this is the full set or a change.
bool SendMeshes(QelVizeServerMember* m, const QelVector_QelMesh* added,
                const QelVector_QelMesh* updated, const QelVector_QelString* removed,
                QelMeshPkgMeshPackageStatus status)
{
    if (!CanSend(m, kMesh))
        return false;
    QelAllocator* allocator = AllocatorOf(m);
    QelVector_QelMeshPkgMesh meshes;
    QelVector_QelMeshPkgMeshConstructDefault(&meshes, allocator);
    bool ok = true;
    for (const QelMesh* a = added != nullptr ? added->begin : nullptr;
         ok && added != nullptr && a != added->end; ++a)
        ok = AppendMesh(&meshes, a, QELMESHPKGMESHEVENT_add);
    for (const QelMesh* u = updated != nullptr ? updated->begin : nullptr;
         ok && updated != nullptr && u != updated->end; ++u)
        ok = AppendMesh(&meshes, u, QELMESHPKGMESHEVENT_update);
    for (const QelString* r = removed != nullptr ? removed->begin : nullptr;
         ok && removed != nullptr && r != removed->end; ++r)
    {
        // A removed mesh is sent as its id and the event only, since the caller supplies nothing
        // more than the id.
        QelMeshPkgMesh entry;
        ok = QelMeshPkgMeshConstructWithString_(&entry, r, QELMESHPKGMESHEVENT_remove, allocator) !=
             nullptr;
        if (!ok)
            break;
        ok = QelVector_QelMeshPkgMeshPushBack(&meshes, &entry);
        QelMeshPkgMeshDestruct(&entry);
    }
    QelMeshPkgMeshPackage package;
    // The package and the text live only inside this branch. If an entry failed, the package is
    // never constructed, and just the mesh vector is left to destroy.
    if (ok && QelMeshPkgMeshPackageConstruct(&package, status, allocator) != nullptr)
    {
        // An empty list still gives a document, only without a mesh element, unlike the roster
        // functions, which send nothing when there is nothing to report.
        ok = (QelVector_QelMeshPkgMeshEmpty(&meshes) ||
              QelMeshPkgMeshPackageSetMeshes(&package, &meshes) != nullptr);
        QelString text;
        QelStringConstructDefault(&text, allocator);
        ok = ok && QelStringReserve(&text, kDocumentReserve) &&
             QelMeshPkgMeshPackageEncodeRoot(&package, false, true, &text) &&
             SendDocument(m, kMesh, "Mesh Roster Change", &text);
        QelStringDestruct(&text);
        QelMeshPkgMeshPackageDestruct(&package);
    }
    else
        ok = false;
    QelVector_QelMeshPkgMeshDestruct(&meshes);
    return ok;
}

// ---------------------------------------------------------------------------
// Creation and deletion

const QelServerMemberPlugIn kMemberTable = {
    QelVizeServerMemberAccept,
    QelVizeServerMemberReject,
    QelVizeServerMemberBoot,
    QelVizeServerMemberTerminate,
    QelVizeServerMemberNotifyRoster,
    QelVizeServerMemberNotifyRosterChange,
    QelVizeServerMemberNotifySelectedParticipants,
    QelVizeServerMemberNotifyConferenceFoci,
    QelVizeServerMemberGetMeshId,
    QelVizeServerMemberSendGenericData,
};
const QelVizeDialogCommandTable kCommandTable = {QelVizeServerMemberProcessCommand};

// Runs when the last reference goes. The slots are read without stateLock, as nobody else can hold
// the member any more. The memory is returned last, to the allocator that provided it.
int32_t Delete(QelReferenceCountedObject* owner)
{
    QelVizeServerMember* m = FromOwner(owner);
    QelAllocator* allocator = AllocatorOf(m);
    for (QelServerSubscriber* s :
         {m->participantSubscriber, m->selectedParticipantSubscriber, m->meshSubscriber})
        if (s != nullptr)
        {
            // Terminated before the slot's reference is dropped, since other holders may keep the
            // subscriber alive longer than this member.
            QelServerSubscriberTerminate(s);
            QelServerSubscriberRemoveReference_(s);
        }
    QelStringDestruct(&m->meshId);
    QelStringDestruct(&m->conferenceId);
    QelVizeDialogDestruct(&m->dialog);
    QelMutexDestruct(&m->stateLock);
    QelReferenceCountedObjectDestruct(&m->owner);
    QelAllocatorDeallocate(allocator, m, sizeof *m);
    return 0;
}

// Puts a subscriber into its slot and sends it a first document with the current content from the
// handler. The slot has to be filled first, because the send functions refuse a package without a
// subscriber. If the member is not joined, the subscriber stays attached but the first document is
// not sent.
void Attach(QelVizeServerMember* m, Package package, QelServerSubscriber* subscriber)
{
    QelServerSubscriber* old;
    // This is the reference the slot holds; Delete or the next Attach for the same package gives
    // it back.
    QelServerSubscriberAddReference_(subscriber);
    {
        QelMutexLocker lock(&m->stateLock);
        QelServerSubscriber** slot = SlotOf(m, package);
        old = *slot;
        *slot = subscriber;
    }
    // Released outside the lock, since dropping a last reference can run the subscriber's own
    // deletion.
    if (old != nullptr)
        QelServerSubscriberRemoveReference_(old);
    QelServerMembershipHandler* h = HandlerOf(m);
    // Without a handler there is no content to report, but the subscriber remains attached for
    // later notifications.
    if (h == nullptr)
        return;
    const QelServerMembershipHandlerPlugIn* t = h->table;
    QelAllocator* allocator = AllocatorOf(m);
    switch (package)
    {
    case kParticipant:
        if (t->GetRoster != nullptr)
        {
            QelVector_QelPerson persons;
            QelVector_QelPersonConstructDefault(&persons, allocator);
            // An empty roster produces no document here, because the notify function returns
            // before building one.
            if (t->GetRoster(h, &m->member, &persons))
                QelVizeServerMemberNotifyRoster(&m->member, nullptr, &persons);
            QelVector_QelPersonDestruct(&persons);
        }
        return;
    case kSelectedParticipant:
        if (t->GetSelectedParticipants != nullptr)
        {
            QelVector_QelUri uris;
            QelVector_QelUriConstructDefault(&uris, allocator);
            // Unlike the roster, an empty selection is still sent, as a document without entries.
            if (t->GetSelectedParticipants(h, &m->member, &uris))
                QelVizeServerMemberNotifySelectedParticipants(&m->member, nullptr, &uris);
            QelVector_QelUriDestruct(&uris);
        }
        return;
    case kMesh:
        if (t->GetMeshes != nullptr)
        {
            QelVector_QelMesh meshes;
            QelVector_QelMeshConstructDefault(&meshes, allocator);
            // Calls SendMeshes directly because the table slot marks its document as partial, and
            // the first one has to be full.
            if (t->GetMeshes(h, &m->member, &meshes))
                SendMeshes(m, &meshes, nullptr, nullptr, QELMESHPKGMESHPACKAGESTATUS_full);
            QelVector_QelMeshDestruct(&meshes);
        }
        return;
    }
}

} // namespace

QelVizeServerMember* QelVizeServerMemberCreate(uint32_t localTag, QelRemoteEntity* remote,
                                               QelVizeSignalingStack* stack)
{
    QelAllocator* allocator = stack->allocator;
    auto* m = static_cast<QelVizeServerMember*>(
        QelAllocatorAllocate(allocator, sizeof(QelVizeServerMember)));
    if (m == nullptr)
        return nullptr;
    // The mutex is constructed first because, after the allocation, it is the only step whose
    // failure is checked. At that point the memory is all there is to undo.
    if (QelMutexConstruct(&m->stateLock) == nullptr)
    {
        QelAllocatorDeallocate(allocator, m, sizeof *m);
        return nullptr;
    }
    // Registers Delete as what runs when the count reaches zero, so the member must be released
    // through its references and not freed directly.
    QelReferenceCountedObjectConstruct(&m->owner, Delete);
    // The generic view points at the owner inside this same object; the casts from QelServerMember
    // rely on exactly this.
    m->member.owner = &m->owner;
    m->member.table = &kMemberTable;
    m->stack = stack;
    // The dialog shares the member's reference count, so a reference taken through it keeps the
    // whole member alive. The command table routes its commands to
    // QelVizeServerMemberProcessCommand.
    QelVizeDialogConstruct(&m->dialog, localTag, &m->owner, remote, stack, &kCommandTable);
    QelStringConstructDefault(&m->conferenceId, allocator);
    QelStringConstructDefault(&m->meshId, allocator);
    m->state = QEL_CMCPSERVERMEMBERSTATE_IDLE;
    // Stays null until a join supplies the handler, so HandlerOf can return null for a new member.
    m->handler = nullptr;
    m->participantSubscriber = m->selectedParticipantSubscriber = m->meshSubscriber = nullptr;
    return m;
}

QelVizeDialog* QelVizeServerMemberGetDialog(QelVizeServerMember* member)
{
    return &member->dialog;
}

QelServerMember* QelVizeServerMemberCastToServerMember(QelVizeServerMember* member)
{
    return &member->member;
}

// Goes through the owner pointer that QelVizeServerMemberCreate stored in the view, and is valid
// only for members created there.
QelVizeServerMember* QelServerMemberCastToVizeServerMember(QelServerMember* member)
{
    return FromOwner(member->owner);
}

const QelVizeServerMember* QelServerMemberConstCastToVizeServerMember(const QelServerMember* member)
{
    return FromOwner(member->owner);
}

void QelVizeServerMemberAddReference(QelVizeServerMember* member)
{
    QelReferenceCountedObjectAddReference(&member->owner);
}

void QelVizeServerMemberRemoveReference(QelVizeServerMember* member)
{
    QelReferenceCountedObjectRemoveReference(&member->owner);
}

const char* QelVizeServerMemberGetConferenceId(const QelVizeServerMember* member)
{
    return QelStringGetCStr(&member->conferenceId);
}

// May return null, for instance before the member has joined; the caller has to test it.
QelServerMembershipHandler* QelVizeServerMemberGetMembershipHandler(QelVizeServerMember* member)
{
    return HandlerOf(member);
}

// Compares under stateLock because the join assigns the id under it. The state plays no part, so a
// booted or terminated member still matches its conference.
bool QelVizeServerMemberIsInConference_(QelVizeServerMember* member, const char* conferenceId)
{
    QelMutexLocker lock(&member->stateLock);
    return QelStringEqualCStr(&member->conferenceId, conferenceId);
}

// The common end for a leave, a failed accept and the application's own terminate. The first
// caller sets the state under the lock and goes on; later ones return at once, so the handler
// hears of the end at most once from here. The caller must not hold stateLock.
void QelVizeServerMemberTerminate_(QelVizeServerMember* m, int32_t reason)
{
    {
        QelMutexLocker lock(&m->stateLock);
        if (m->state == QEL_CMCPSERVERMEMBERSTATE_TERMINATED)
            return;
        m->state = QEL_CMCPSERVERMEMBERSTATE_TERMINATED;
    }
    // The handler is told before the member leaves the registries, so their references still stand
    // during the call. A null handler, as before a join, is skipped.
    QelServerMembershipHandler* h = HandlerOf(m);
    if (h != nullptr && h->table->MemberTerminated != nullptr)
        h->table->MemberTerminated(h, &m->member, reason);
    RemoveFromStack(m);
}

// ---------------------------------------------------------------------------
// Table slots

bool QelVizeServerMemberAccept(QelServerMember* member)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    {
        QelMutexLocker lock(&m->stateLock);
        switch (m->state)
        {
        case QEL_CMCPSERVERMEMBERSTATE_AUTHORIZING:
            // The join processing sends the accept once the handler returns.
            QEL_LOG_INFO(Category(), "%s: On accept, in authorizing state", RemoteUri(m));
            m->state = QEL_CMCPSERVERMEMBERSTATE_ACCEPTED;
            return true;
        case QEL_CMCPSERVERMEMBERSTATE_WAITACCEPT:
            QEL_LOG_INFO(Category(), "%s: On accept, in WaitAccept", RemoteUri(m));
            // Set before the accept is sent, so a second call finds the wrong state and cannot
            // send another one.
            m->state = QEL_CMCPSERVERMEMBERSTATE_JOINED;
            break;
        default:
            QEL_LOG_INFO(Category(), "%s: On accept, in wrong state %d", RemoteUri(m), m->state);
            return false;
        }
    }
    // True is returned even if sending fails: SendAccept then terminates the member, and the
    // handler learns of it through MemberTerminated.
    SendAccept(m);
    return true;
}

// Refuses a join that is still being authorized or waits for an accept; in any other state it does
// nothing and returns false. The handler gets no MemberTerminated call, since it made the decision
// itself.
bool QelVizeServerMemberReject(QelServerMember* member)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    bool sendReject = false;
    {
        QelMutexLocker lock(&m->stateLock);
        // Only a waiting member needs a reject message, because its join has been processed
        // already. While authorizing, ProcessJoin is still running and reports the refusal in the
        // join's reply.
        if (m->state == QEL_CMCPSERVERMEMBERSTATE_WAITACCEPT)
            sendReject = true;
        else if (m->state != QEL_CMCPSERVERMEMBERSTATE_AUTHORIZING)
            return false;
        m->state = QEL_CMCPSERVERMEMBERSTATE_TERMINATED;
    }
    if (sendReject)
    {
        QelVizeConferenceReject reject;
        // Sending the reject is a best effort. Its result is ignored and no answer is awaited, and
        // the member leaves the registries either way.
        if (QelVizeConferenceRejectConstruct(&reject, AllocatorOf(m)) != nullptr)
            SendBody(m, &reject, QelVizeCommandBodyConstructConferenceReject,
                     QelVizeConferenceRejectDestruct, nullptr);
    }
    RemoveFromStack(m);
    return true;
}

// Asks a joined member to go by sending it a leave. The member stays registered in the booted
// state until its own leave arrives or the application terminates it.
bool QelVizeServerMemberBoot(QelServerMember* member)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    {
        QelMutexLocker lock(&m->stateLock);
        if (m->state != QEL_CMCPSERVERMEMBERSTATE_JOINED)
            return false;
        // From here on documents are held back and the member's show and generic commands are
        // refused, as both need the joined state.
        m->state = QEL_CMCPSERVERMEMBERSTATE_BOOTED;
    }
    QelVizeConferenceLeave leave;
    return QelVizeConferenceLeaveConstruct(&leave, QelStringGetCStr(&m->conferenceId),
                                           AllocatorOf(m)) != nullptr &&
           SendBody(m, &leave, QelVizeCommandBodyConstructConferenceLeave,
                    QelVizeConferenceLeaveDestruct, nullptr);
}

// Always returns true, also for a member that had already been terminated, where the call changes
// nothing.
bool QelVizeServerMemberTerminate(QelServerMember* member)
{
    QelVizeServerMemberTerminate_(QelServerMemberCastToVizeServerMember(member),
                                  QEL_SERVER_MEMBER_TERMINATE_APPLICATION);
    return true;
}

// Sends the whole roster as joins in a document marked full. It returns false without a joined
// member and subscriber, and true without sending when there is nobody to list.
bool QelVizeServerMemberNotifyRoster(QelServerMember* member, QelServerMember*,
                                     const QelVector_QelPerson* persons)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    if (!CanSend(m, kParticipant))
        return false;
    if (SizeOf(persons) == 0)
        return true;
    QelVector_QelPartPkgParticipant entries;
    QelVector_QelPartPkgParticipantConstructDefault(&entries, AllocatorOf(m));
    const bool sent =
        AppendPersons(&entries, persons, QELPARTPKGPARTICIPANTEVENT_join) &&
        SendParticipants(m, &entries, QELPARTPKGPARTICIPANTPACKAGESTATUS_full, "Full Roster");
    QelVector_QelPartPkgParticipantDestruct(&entries);
    return sent;
}

// Reports changes in a document marked partial, with the joined first, then the updated, then
// those who left. One person joined and two left give three entries: join, leave, leave.
bool QelVizeServerMemberNotifyRosterChange(QelServerMember* member, QelServerMember*,
                                           const QelVector_QelPerson* joined,
                                           const QelVector_QelPerson* updated,
                                           const QelVector_QelUri* left)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    if (!CanSend(m, kParticipant))
        return false;
    // Nothing changed, so no document is needed. This counts as success, but only after the check
    // above that the member could be reached.
    if (SizeOf(joined) + SizeOf(updated) + SizeOf(left) == 0)
        return true;
    QelVector_QelPartPkgParticipant entries;
    QelVector_QelPartPkgParticipantConstructDefault(&entries, AllocatorOf(m));
    bool ok = AppendPersons(&entries, joined, QELPARTPKGPARTICIPANTEVENT_join) &&
              AppendPersons(&entries, updated, QELPARTPKGPARTICIPANTEVENT_update);
    // Those who left are known by URI alone, so the entry has no sources and shows the URI as its
    // text.
    for (const QelUri* u = left != nullptr ? left->begin : nullptr;
         ok && left != nullptr && u != left->end; ++u)
        ok = AppendEntry(&entries, u, nullptr, nullptr, QELPARTPKGPARTICIPANTEVENT_leave);
    ok = ok &&
         SendParticipants(m, &entries, QELPARTPKGPARTICIPANTPACKAGESTATUS_partial, "Roster Change");
    QelVector_QelPartPkgParticipantDestruct(&entries);
    return ok;
}

bool QelVizeServerMemberNotifySelectedParticipants(QelServerMember* member, QelServerMember*,
                                                   const QelVector_QelUri* uris)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    if (!CanSend(m, kSelectedParticipant))
        return false;
    QelAllocator* allocator = AllocatorOf(m);
    QelSelPartPkgSelectedParticipantPackage package;
    if (QelSelPartPkgSelectedParticipantPackageConstructWithString_(&package, &m->conferenceId,
                                                                    allocator) == nullptr)
        return false;
    QelSelPartPkgSelectedParticipantPackageSetVersionAttribute(
        &package, QelSelPartPkgSelectedParticipantPackageGetVersionNumber());
    QelVector_QelSelPartPkgSelectedParticipant entries;
    QelVector_QelSelPartPkgSelectedParticipantConstructDefault(&entries, allocator);
    QelString uriText;
    QelStringConstructDefault(&uriText, allocator);
    bool ok = true;
    // Numbers the entries by their place in the list: three URIs get 0, 1 and 2. Counting starts
    // again at 0 with each document.
    QelUint generation = 0;
    for (const QelUri* u = uris != nullptr ? uris->begin : nullptr;
         ok && uris != nullptr && u != uris->end; ++u, ++generation)
    {
        // The text is reused for each URI and the next call appends to it. Without clearing, the
        // second entry would contain the first URI as well.
        QelStringAssignCStr(&uriText, "");
        QelSelPartPkgSelectedParticipant entry;
        ok = QelUriAppendToString(u, &uriText) &&
             QelSelPartPkgSelectedParticipantConstructWithString_(&entry, &uriText, generation,
                                                                  allocator) != nullptr;
        // Nothing was constructed in this pass, so the loop ends before the destruct; the vector
        // and the texts are released below.
        if (!ok)
            break;
        ok = QelSelPartPkgSelectedParticipantSetActiveAttribute(&entry, true) != nullptr &&
             QelVector_QelSelPartPkgSelectedParticipantPushBack(&entries, &entry);
        QelSelPartPkgSelectedParticipantDestruct(&entry);
    }
    // With no entries the element is left out, but the document is still sent, so the member
    // learns that the selection is empty.
    if (ok && !QelVector_QelSelPartPkgSelectedParticipantEmpty(&entries))
        ok = QelSelPartPkgSelectedParticipantPackageSetSelectedParticipant(&package, &entries) !=
             nullptr;
    QelString text;
    QelStringConstructDefault(&text, allocator);
    // For five participants this reserves 1024 + 5 * 100 = 1524. A null list counts as zero
    // entries and reserves the frame only.
    ok = ok && QelStringReserve(&text, kDocumentReserve + kSelectedReserve * SizeOf(uris)) &&
         QelSelPartPkgSelectedParticipantPackageEncodeRoot(&package, false, true, &text) &&
         SendDocument(m, kSelectedParticipant, "Selected Participant Change", &text);
    QelStringDestruct(&text);
    QelStringDestruct(&uriText);
    QelVector_QelSelPartPkgSelectedParticipantDestruct(&entries);
    QelSelPartPkgSelectedParticipantPackageDestruct(&package);
    return ok;
}

bool QelVizeServerMemberNotifyConferenceFoci(QelServerMember* member, QelServerMember*,
                                             const QelVector_QelMesh* added,
                                             const QelVector_QelMesh* updated,
                                             const QelVector_QelString* removed)
{
    return SendMeshes(QelServerMemberCastToVizeServerMember(member), added, updated, removed,
                      QELMESHPKGMESHPACKAGESTATUS_partial);
}

const char* QelVizeServerMemberGetMeshId(QelServerMember* member)
{
    return QelStringGetCStr(&QelServerMemberCastToVizeServerMember(member)->meshId);
}

// Sends free-form data to the member outside the subscriptions, so no subscriber is needed. Source
// and destination may be null and are then left out.
bool QelVizeServerMemberSendGenericData(QelServerMember* member, const char* source,
                                        const char* destination, const char* protocol,
                                        const char* content)
{
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    const int32_t state = StateOf(m);
    // Refuses only idle, booted and terminated. Data can therefore already go out while the join
    // is being authorized or waits for its accept, earlier than the roster documents.
    if (state == QEL_CMCPSERVERMEMBERSTATE_IDLE || state == QEL_CMCPSERVERMEMBERSTATE_BOOTED ||
        state == QEL_CMCPSERVERMEMBERSTATE_TERMINATED)
    {
        QEL_LOG_ERROR(Category(), "Could not send data <%s> - server member not in joined state",
                      content);
        return false;
    }
    QelVizeGenericCommand command;
    bool sent = false;
    if (QelVizeGenericCommandConstruct(&command, content, protocol, AllocatorOf(m)) != nullptr)
    {
        // If an attribute cannot be set, the command has not been handed on and is destroyed here.
        // Otherwise SendBody receives the destruct function together with the command.
        if ((source != nullptr &&
             QelVizeGenericCommandSetSourceAttribute(&command, source) == nullptr) ||
            (destination != nullptr &&
             QelVizeGenericCommandSetDestinationAttribute(&command, destination) == nullptr))
            QelVizeGenericCommandDestruct(&command);
        else
            sent = SendBody(m, &command, QelVizeCommandBodyConstructGenericCommand,
                            QelVizeGenericCommandDestruct, nullptr);
    }
    if (!sent)
    {
        QEL_LOG_ERROR(Category(), "Could not send data <%s> - SendCommand failed", content);
        return false;
    }
    QEL_LOG_INFO(Category(), "Sent generic data <%s>", content);
    return true;
}

// The dialog's entry for commands from the member. Each handler changes the reply's result only to
// report a problem, so success is whatever result the reply came in with.
void QelVizeServerMemberProcessCommand(QelVizeDialog* dialog, const char*, QelVizeCommand* command,
                                       QelVizeReply* reply)
{
    QelVizeServerMember* m = FromDialog(dialog);
    QelVizeCommandBody* body = &command->commandBody;
    switch (QelVizeCommandBodyGetSelector(body))
    {
    case QELCMCPCOMMANDBODY_conferenceJoin:
        ProcessJoin(m, QelVizeCommandBodyGetConferenceJoin(body), reply);
        return;
    case QELCMCPCOMMANDBODY_conferenceShow:
        ProcessShow(m, QelVizeCommandBodyGetConferenceShow(body), reply);
        return;
    case QELCMCPCOMMANDBODY_conferenceShowSelected:
        ProcessShowSelected(m, QelVizeCommandBodyGetConferenceShowSelected(body), reply);
        return;
    case QELCMCPCOMMANDBODY_conferenceLeave:
        ProcessLeave(m, QelVizeCommandBodyGetConferenceLeave(body), reply);
        return;
    case QELCMCPCOMMANDBODY_genericCommand:
        ProcessGenericCommand(m, QelVizeCommandBodyGetGenericCommand(body), reply);
        return;
    default:
        // Covers every other command body, including accept and reject, which only travel towards
        // the member.
        reply->attributes.result = QEL_VIZE_RESULT_PROTOCOL_VIOLATION;
        return;
    }
}

// Attaching also sends the current roster at once, so it must be called without stateLock held;
// the two setters below work the same way for their packages.
void QelVizeServerMemberSetParticipantPackageSubscriber_(QelVizeServerMember* member,
                                                         QelServerSubscriber* subscriber)
{
    Attach(member, kParticipant, subscriber);
}

void QelVizeServerMemberSetSelectedParticipantPackageSubscriber_(QelVizeServerMember* member,
                                                                 QelServerSubscriber* subscriber)
{
    Attach(member, kSelectedParticipant, subscriber);
}

void QelVizeServerMemberSetMeshPackageSubscriber_(QelVizeServerMember* member,
                                                  QelServerSubscriber* subscriber)
{
    Attach(member, kMesh, subscriber);
}
