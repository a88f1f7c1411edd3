/*
 * Serves one event subscription of a remote client, from the subscribe command on its dialog to
 * the unsubscribe or termination that ends it. A subscribe stores the sender's URI, the package
 * and the resources, then passes the subscriber either to a member checked out from the signaling
 * stack or to the application's handler, and the status that comes back decides the reply's
 * result. Event texts travel the other way, through the subscriber table into a notify sent on the
 * dialog. The dialog and the subscriber share one reference count, and ending the subscription
 * takes the dialog out of the stack's registry, which drops the registry's share.
 */
#include "QelVizeServerSubscriber.h"

#include <strings.h>

#include <cstddef>

#include "QelVizePlugInInternal.h"
#include "QelVizeResultCode.h"
#include "QelVizeServerMember.h"

namespace
{

constexpr char kETag[] = "dummyEtag";

QelLogCategory Category()
{
    return QelVizeServerSubscriberGetLogCategory_();
}

// Steps back from the embedded count to the object around it, so the pointer must be the owner
// field of a QelVizeServerSubscriber. Delete depends on this, as the count hands it nothing else.
QelVizeServerSubscriber* FromOwner(QelReferenceCountedObject* owner)
{
    return reinterpret_cast<QelVizeServerSubscriber*>(reinterpret_cast<char*>(owner) -
                                                      offsetof(QelVizeServerSubscriber, owner));
}

QelVizeServerSubscriber* FromDialog(QelVizeDialog* dialog)
{
    return reinterpret_cast<QelVizeServerSubscriber*>(reinterpret_cast<char*>(dialog) -
                                                      offsetof(QelVizeServerSubscriber, dialog));
}

// Follows the stored back pointer instead of an offset, so it works only after
// QelVizeServerSubscriberCreate has set subscriber.owner.
QelVizeServerSubscriber* FromSubscriber(QelServerSubscriber* subscriber)
{
    return static_cast<QelVizeServerSubscriber*>(subscriber->owner);
}

QelAllocator* AllocatorOf(const QelVizeServerSubscriber* s)
{
    return s->stack->allocator;
}

// The subscriber's URI as text for log lines.
struct UriText
{
    explicit UriText(QelVizeServerSubscriber* s)
    {
        // Constructed before the URI is tested, so that the destructor and CStr have a valid
        // string even when no subscribe has stored a URI yet.
        QelStringConstructDefault(&text, AllocatorOf(s));
        if (s->hasSubscriberUri)
            QelUriAppendToString(&s->subscriberUri, &text);
    }
    ~UriText() { QelStringDestruct(&text); }
    // A copy would destruct the same string a second time.
    UriText(const UriText&) = delete;
    UriText& operator=(const UriText&) = delete;
    const char* CStr() const { return QelStringGetCStr(&text); }
    QelString text;
};

// The member's attach operation for a built-in package, or NULL.
void (*AttachFor(const char* package))(QelVizeServerMember*, QelServerSubscriber*)
{
    // Clients write the names in various cases.
    if (strcasecmp(package, "participant") == 0)
        return QelVizeServerMemberSetParticipantPackageSubscriber_;
    if (strcasecmp(package, "selectedParticipant") == 0)
        return QelVizeServerMemberSetSelectedParticipantPackageSubscriber_;
    if (strcasecmp(package, "mesh") == 0)
        return QelVizeServerMemberSetMeshPackageSubscriber_;
    return nullptr;
}

// Attaches to the member of the subscriber's client and conference: 0, or
// 3 when there is none.
int32_t AttachToMember(QelVizeServerSubscriber* s,
                       void (*attach)(QelVizeServerMember*, QelServerSubscriber*))
{
    // Members are filed under the remote URI of the session that carries their dialog, so the same
    // URI is worked out here from this dialog's remote entity. The first resource is the
    // conference id; ProcessSubscribe has already made sure that there is exactly one.
    QelSession* session = QelVizeSignalingStackGetSessionFromRemote_(s->stack, s->dialog.remote);
    QelString uri;
    QelStringConstructDefault(&uri, AllocatorOf(s));
    QelServerMember* member = nullptr;
    if (session != nullptr && QelSessionGetRemoteUri(session, &uri))
        member = QelVizeSignalingStackCheckOutParticipant_(s->stack, QelStringGetCStr(&uri),
                                                           QelStringGetCStr(s->resources.begin));
    QelStringDestruct(&uri);
    if (member == nullptr)
        return 3;
    QelVizeServerMember* m = QelServerMemberCastToVizeServerMember(member);
    attach(m, &s->subscriber);
    // Gives back the reference from the check-out, which kept the member alive during the attach
    // call.
    QelVizeServerMemberRemoveReference(m);
    return 0;
}

// Ends the subscription once, however often it is called. The caller that changes the state does
// the teardown, and a later one returns at the check: an unsubscribe followed by a Terminate calls
// RemoveSubscription one time. The handler is copied under the lock and called after it is
// released.
void End(QelVizeServerSubscriber* s)
{
    QelServerSubscriptionHandler* handler;
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state == QEL_VIZE_SERVER_SUBSCRIBER_TERMINATED)
            return;
        s->state = QEL_VIZE_SERVER_SUBSCRIBER_TERMINATED;
        handler = s->handler;
    }
    if (handler != nullptr)
        handler->table->RemoveSubscription(handler, &s->subscriber, &s->subscriberUri,
                                           QelStringGetCStr(&s->package), &s->resources);
    // The dialog registry's reference may be the last one.
    QelReferenceCountedObjectAddReference(&s->owner);
    QelVizeSignalingStackRemoveDialog_(s->stack, s->dialog.localTag);
    QelReferenceCountedObjectRemoveReference(&s->owner);
}

// Handles the first subscribe in three steps: store what the client sent, find someone to serve
// it, and turn the status into a result. The reply arrives holding OK, so a path that leaves it
// alone reports success.
void ProcessSubscribe(QelVizeServerSubscriber* s, const char* from, QelVizeSubscribe* subscribe,
                      QelVizeReply* reply)
{
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state != QEL_VIZE_SERVER_SUBSCRIBER_IDLE)
            return; // a repeated subscribe changes nothing
    }
    if (from == nullptr || QelUriConstructCStr(&s->subscriberUri, from, AllocatorOf(s)) == nullptr)
    {
        reply->attributes.result = QEL_VIZE_RESULT_MISC_CLIENT_ERROR;
        return;
    }
    // Set only once the URI is constructed, because Delete and UriText use this flag to decide
    // whether they may touch subscriberUri.
    s->hasSubscriberUri = true;
    const bool stored =
        QelStringAssignCStr(&s->package, QelVizeSubscribeGetPackage(subscribe)) != nullptr &&
        QelVector_QelStringAssign(&s->resources, QelVizeSubscribeGetResourceConst(subscribe)) !=
            nullptr;
    {
        // Active before the attach or the handler call, so that a Terminate made during that call
        // finds a running subscription to end. The check after the call then sees the terminated
        // state and does not remove the dialog twice.
        QelMutexLocker lock(&s->stateLock);
        s->state = QEL_VIZE_SERVER_SUBSCRIBER_ACTIVE;
    }
    int32_t status;
    if (!stored)
        status = 4;
    else if (QelVector_QelStringSize(&s->resources) != 1)
        // One subscriber serves exactly one conference.
        status = 5;
    else if (auto attach = AttachFor(QelStringGetCStr(&s->package)))
        status = AttachToMember(s, attach);
    else
    {
        QelSubscriptionHandler* installed = nullptr;
        // Stays -1 when no handler is installed. That value lies outside the result table, so the
        // NOT_IMPLEMENTED set below is not overwritten, yet it still counts as a refusal and
        // removes the dialog.
        status = -1;
        QelVizeSignalingStackAddSubscription_(s->stack, &s->subscriber, &installed,
                                              &s->subscriberUri, QelStringGetCStr(&s->package),
                                              &s->resources, &status);
        QelMutexLocker lock(&s->stateLock);
        s->handler = reinterpret_cast<QelServerSubscriptionHandler*>(installed);
        if (installed == nullptr)
            reply->attributes.result = QEL_VIZE_RESULT_NOT_IMPLEMENTED;
    }
    // Indexed by status, so the order matters. A missing member gives 3 and answers
    // UNKNOWN_RESOURCE, a failed store gives 4 and answers MISC_SERVER_ERROR, and two resources
    // give 5 and answer MISC_CLIENT_ERROR.
    static constexpr int32_t kResults[] = {
        QEL_VIZE_RESULT_OK,
        QEL_VIZE_RESULT_PERMISSION_DENIED,
        QEL_VIZE_RESULT_UNKNOWN_PACKAGE,
        QEL_VIZE_RESULT_UNKNOWN_RESOURCE,
        QEL_VIZE_RESULT_MISC_SERVER_ERROR,
        QEL_VIZE_RESULT_MISC_CLIENT_ERROR,
    };
    if (status == 0)
        return;
    if (status > 0 && status <= 5)
        reply->attributes.result = static_cast<QelUint>(kResults[status]);
    // A refused subscriber ends without telling the handler that refused it.
    bool remove;
    {
        QelMutexLocker lock(&s->stateLock);
        remove = s->state != QEL_VIZE_SERVER_SUBSCRIBER_TERMINATED;
        s->state = QEL_VIZE_SERVER_SUBSCRIBER_TERMINATED;
    }
    if (remove)
    {
        // Keeps the object alive until RemoveDialog_ has returned, as in End.
        QelReferenceCountedObjectAddReference(&s->owner);
        QelVizeSignalingStackRemoveDialog_(s->stack, s->dialog.localTag);
        QelReferenceCountedObjectRemoveReference(&s->owner);
    }
}

const QelServerSubscriberPlugIn kSubscriberTable = {QelVizeServerSubscriberNotify,
                                                    QelVizeServerSubscriberTerminate};
const QelVizeDialogCommandTable kCommandTable = {QelVizeServerSubscriberProcessCommand};

// Runs when the last reference is dropped. The allocator is fetched first, since it is reached
// through the object that is about to be taken apart.
int32_t Delete(QelReferenceCountedObject* owner)
{
    QelVizeServerSubscriber* s = FromOwner(owner);
    QelAllocator* allocator = AllocatorOf(s);
    QelStringDestruct(&s->lastNotify);
    QelVector_QelStringDestruct(&s->resources);
    QelStringDestruct(&s->package);
    if (s->hasSubscriberUri)
        QelUriDestruct(&s->subscriberUri);
    QelVizeDialogDestruct(&s->dialog);
    QelMutexDestruct(&s->stateLock);
    QelReferenceCountedObjectDestruct(&s->owner);
    QelAllocatorDeallocate(allocator, s, sizeof *s);
    return 0;
}

} // namespace

QelVizeServerSubscriber* QelVizeServerSubscriberCreate(uint32_t localTag, QelRemoteEntity* remote,
                                                       QelVizeSignalingStack* stack)
{
    QelAllocator* allocator = stack->allocator;
    auto* s = static_cast<QelVizeServerSubscriber*>(
        QelAllocatorAllocate(allocator, sizeof(QelVizeServerSubscriber)));
    if (s == nullptr)
        return nullptr;
    // Nothing else is constructed at this point, so a failure has only the memory to give back.
    if (QelMutexConstruct(&s->stateLock) == nullptr)
    {
        QelAllocatorDeallocate(allocator, s, sizeof *s);
        return nullptr;
    }
    QelReferenceCountedObjectConstruct(&s->owner, Delete);
    s->subscriber.owner = s;
    s->subscriber.table = &kSubscriberTable;
    s->stack = stack;
    // The dialog is given this object's count, so a reference taken or dropped through the dialog
    // counts for the whole subscriber. The stack relies on that when it releases the creation
    // reference through the dialog.
    QelVizeDialogConstruct(&s->dialog, localTag, &s->owner, remote, stack, &kCommandTable);
    s->hasSubscriberUri = false;
    QelStringConstructDefault(&s->package, allocator);
    QelVector_QelStringConstructDefault(&s->resources, allocator);
    s->state = QEL_VIZE_SERVER_SUBSCRIBER_IDLE;
    s->handler = nullptr;
    QelStringConstructDefault(&s->lastNotify, allocator);
    return s;
}

QelVizeDialog* QelVizeServerSubscriberGetDialog(QelVizeServerSubscriber* subscriber)
{
    return &subscriber->dialog;
}

QelServerSubscriber* QelVizeServerSubscriberGetSubscriber(QelVizeServerSubscriber* subscriber)
{
    return &subscriber->subscriber;
}

void QelServerSubscriberAddReference_(QelServerSubscriber* subscriber)
{
    QelReferenceCountedObjectAddReference(&FromSubscriber(subscriber)->owner);
}

void QelServerSubscriberRemoveReference_(QelServerSubscriber* subscriber)
{
    QelReferenceCountedObjectRemoveReference(&FromSubscriber(subscriber)->owner);
}

bool QelVizeServerSubscriberSendNotify_(QelServerSubscriber* subscriber, const char* resource,
                                        const char* eventText)
{
    QelVizeServerSubscriber* s = FromSubscriber(subscriber);
    const UriText uri(s);
    {
        QelMutexLocker lock(&s->stateLock);
        // Compared and stored under one lock, so that of two threads bringing the same text only
        // one goes on to send it.
        if (QelStringEqualCStr(&s->lastNotify, eventText))
        {
            QEL_LOG_WARNING(Category(), "%s/%s: repeated notify: <%s>", uri.CStr(),
                            QelStringGetCStr(&s->package), eventText);
            return true;
        }
        // Taken back below when the notify does not go out, so that the
        // same text may be tried again.
        if (QelStringAssignCStr(&s->lastNotify, eventText) == nullptr)
            QelStringAssignCStr(&s->lastNotify, "");
    }
    QEL_LOG_DEBUG(Category(), "%s/%s: sending notify: <%s>", uri.CStr(),
                  QelStringGetCStr(&s->package), eventText);
    QelVizeNotify notify;
    const bool sent =
        QelVizeNotifyConstruct(&notify, resource, QelStringGetCStr(&s->package), eventText, kETag,
                               AllocatorOf(s)) != nullptr &&
        QelVizeDialogSendValue_(&s->dialog, &notify, QelVizeCommandBodyConstructNotify,
                                QelVizeNotifyDestruct, nullptr);
    if (sent)
        return true;
    QEL_LOG_ERROR(Category(), "%s/%s: could not send a notify of %zu characters", uri.CStr(),
                  QelStringGetCStr(&s->package), strlen(eventText));
    QelMutexLocker lock(&s->stateLock);
    // Cleared only while it is still this call's text. If A fails after another thread has stored
    // B, B stays, and a repeat of B is still recognised.
    if (QelStringEqualCStr(&s->lastNotify, eventText))
        QelStringAssignCStr(&s->lastNotify, "");
    return false;
}

// The table slot returns nothing, so the outcome is dropped here; callers that need it use
// QelVizeServerSubscriberSendNotify_.
void QelVizeServerSubscriberNotify(QelServerSubscriber* subscriber, const char* resource,
                                   const char* eventText)
{
    QelVizeServerSubscriberSendNotify_(subscriber, resource, eventText);
}

void QelVizeServerSubscriberTerminate(QelServerSubscriber* subscriber)
{
    End(FromSubscriber(subscriber));
}

// Reached through the dialog's command table. An unsubscribe leaves the reply as it came, which is
// OK, even when the subscription has already ended.
void QelVizeServerSubscriberProcessCommand(QelVizeDialog* dialog, const char* from,
                                           QelVizeCommand* command, QelVizeReply* reply)
{
    QelVizeServerSubscriber* s = FromDialog(dialog);
    QelVizeCommandBody* body = &command->commandBody;
    switch (QelVizeCommandBodyGetSelector(body))
    {
    case QELCMCPCOMMANDBODY_subscribe:
        ProcessSubscribe(s, from, QelVizeCommandBodyGetSubscribe(body), reply);
        return;
    case QELCMCPCOMMANDBODY_unsubscribe:
        End(s);
        return;
    default:
        reply->attributes.result = QEL_VIZE_RESULT_PROTOCOL_VIOLATION;
        return;
    }
}
