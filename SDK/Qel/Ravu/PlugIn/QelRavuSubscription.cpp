/*
 * Runs the four kinds of event dialog: subscriptions and publications this side starts, and the
 * server subscribers and presentities that answer incoming ones. Each object embeds a dialog and a
 * reference count, and callbacks that receive the embedded part step back to the object around it.
 * Outgoing calls check or move the state, send a command, and leave the outcome to a reply
 * callback. Incoming commands store what they carry, ask the application through the stack without
 * the object's lock held, and turn its status into the reply's result. Ending an object takes its
 * dialog out of the stack's map, which drops the map's reference.
 */
#include "QelRavuSubscription.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "QelRavuPlugInInternal.h"
#include "SDK/Qel/Ravu/QelRavuResultCode.h"
#include "SDK/Qel/Signaling/QelProtocolTranslation.h"
#include "SDK/Qel/Signaling/QelSubscriptionStates_.h"

namespace
{

// Asked for in each outgoing subscribe. The three limits below concern publications only.
constexpr uint32_t kSubscribeDuration = 3600;
// Granted when a publish names no expire. It lies between the two limits below, so it needs no
// clamping.
constexpr uint32_t kDefaultExpire = 1800;
// A shorter request is refused and this limit is sent back in the ack.
constexpr uint32_t kMinExpire = 900;
// A longer request is not refused but cut down to this.
constexpr uint32_t kMaxExpire = 7200;

// Steps back from the embedded dialog to the object that holds it, by subtracting the member's
// offset. Nothing checks T, so each command table and reply callback must be used only with
// dialogs of the one type it names.
template <class T> T* Owner(QelRavuDialog* dialog)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(dialog) - offsetof(T, dialog));
}

// The same step back from the reference count, for the delete functions, which receive nothing
// else.
template <class T> T* OwnerOfObject(QelReferenceCountedObject* object)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(object) - offsetof(T, object));
}

// Commands, acks and other short-lived message parts use this allocator. The objects and the
// strings they keep use the stack's internal one.
QelAllocator* Messages(QelRavuDialog* dialog)
{
    return dialog->stack->messageAllocator;
}

// Ties a value, its body constructor and its destructor to one type. The destructor travels with
// the value: no caller here destroys the value after this call, even when it returns false.
template <class T>
bool SendBody(QelRavuDialog* dialog, T* value,
              QelRavuCommandBody* (*construct)(QelRavuCommandBody*, const T*, QelAllocator*),
              void (*destruct)(T*), QelRavuDialogResponseCallback callback, void* userData)
{
    return QelRavuDialogSendBody_(dialog, value, construct, destruct, callback, userData);
}

// Drops the map's reference, which may be the last one, so a caller without a reference of its own
// must not touch the object afterwards.
void Leave(QelRavuDialog* dialog)
{
    QelRavuSignalingStackRemoveDialog_(dialog->stack, dialog->localId);
}

// Moves the state to its final value under the lock; the dialog leaves the
// map when this call ended it. The old state.
int32_t End(QelMutex* lock, int32_t* state, int32_t final, QelRavuDialog* dialog)
{
    // The old value settles races: when two calls set the same final state, only the one that saw
    // a different value removes the dialog.
    int32_t old;
    {
        QelMutexLocker locker(lock);
        old = *state;
        *state = final;
    }
    // Done after the lock is released, because leaving the map may free the owner and the mutex
    // inside it.
    if (old != final)
        Leave(dialog);
    return old;
}

// ------------------------------------------------------------ subscription

bool QelRavuSubscriptionUnsubscribe(QelRavuSubscription* s);

// The hooks through which the shared subscription templates act on this protocol: one takes the
// dialog out of the map, the other sends the unsubscribe.
struct SubscriptionTraits
{
    // The leading :: is needed, since a plain Leave in here would name this member itself.
    static void Leave(QelRavuSubscription* s) { ::Leave(&s->dialog); }
    static bool Unsubscribe(QelRavuSubscription* s) { return QelRavuSubscriptionUnsubscribe(s); }
};

// Reports only whether a reply came. Its result is not looked at, so a refused unsubscribe counts
// the same as an acknowledged one.
void OnUnsubscribeAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool, void*)
{
    QelSubscriptionOnUnsubscribeReply_<SubscriptionTraits>(Owner<QelRavuSubscription>(dialog),
                                                           reply != nullptr);
}

// Names the same package and resources as the subscribe did. Once the command is sent, the rest is
// left to OnUnsubscribeAck; when building or sending fails no reply can come, so the subscription
// is ended here.
bool QelRavuSubscriptionUnsubscribe(QelRavuSubscription* s)
{
    QelRavuUnsubscribe unsubscribe;
    bool built = QelRavuUnsubscribeConstruct(
                     &unsubscribe, s->resources.begin, s->resources.end - s->resources.begin,
                     QelStringGetCStr(&s->package), Messages(&s->dialog)) != nullptr;
    if (built && SendBody(&s->dialog, &unsubscribe, QelRavuCommandBodyConstructUnsubscribe,
                          QelRavuUnsubscribeDestruct, OnUnsubscribeAck, nullptr))
        return true;
    QelSubscriptionEnd_<SubscriptionTraits>(s);
    return false;
}

// A subscribe succeeds only with an OK result and a remote dialog id. An OK without the id counts
// as a failure, because there would be no remote tag to set on the dialog.
void OnSubscribeAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool noResponse,
                    void*)
{
    QelUint* remoteId =
        reply == nullptr ? nullptr : QelProtocolDialogIdGetRemote(&reply->base.dialogId);
    const bool success =
        reply != nullptr && reply->attributes.result == QEL_RAVU_RESULT_OK && remoteId != nullptr;
    // Set before the shared code hears of the success, so that a command sent from there already
    // finds the tag.
    if (success)
        QelRavuDialogSetRemoteTag(dialog, *remoteId);
    // 0 on success. Otherwise the reason comes from whether a reply arrived, whether the wait went
    // unanswered and the result code, with 0 passed as the code when there is no reply.
    const int32_t reason =
        success ? 0
                : QelSubscriptionTerminateReason(reply != nullptr, noResponse,
                                                 reply != nullptr ? reply->attributes.result : 0);
    QelSubscriptionOnSubscribeReply_<SubscriptionTraits>(Owner<QelRavuSubscription>(dialog),
                                                         success, reason);
}

// When the shared start check refuses, nothing is sent and the subscription is not ended. When
// building or sending fails after it, no reply callback will come, so the subscription is ended
// here. True means only that the command went out.
bool SubscriptionActivate(QelSubscription* view)
{
    auto* s = static_cast<QelRavuSubscription*>(view->owner);
    if (!QelSubscriptionStartSubscribe_(s))
        return false;
    QelRavuSubscribe subscribe;
    bool sent = QelRavuSubscribeConstruct(&subscribe, s->resources.begin,
                                          s->resources.end - s->resources.begin,
                                          QelStringGetCStr(&s->package), kSubscribeDuration,
                                          Messages(&s->dialog)) != nullptr &&
                SendBody(&s->dialog, &subscribe, QelRavuCommandBodyConstructSubscribe,
                         QelRavuSubscribeDestruct, OnSubscribeAck, nullptr);
    if (sent)
        return true;
    QelSubscriptionEnd_<SubscriptionTraits>(s);
    return false;
}

bool SubscriptionDeactivate(QelSubscription* view)
{
    return QelSubscriptionDeactivate_<SubscriptionTraits>(
        static_cast<QelRavuSubscription*>(view->owner));
}

void SubscriptionTerminate(QelSubscription* view)
{
    QelSubscriptionTerminate_<SubscriptionTraits>(static_cast<QelRavuSubscription*>(view->owner));
}

// Filled by position, so the entries must keep the order of the fields in the plug-in type.
const QelSubscriptionPlugIn kSubscriptionTable = {SubscriptionActivate, SubscriptionDeactivate,
                                                  SubscriptionTerminate};

// A notify is the one command accepted on this dialog. When it is processed without an error, the
// reply keeps the result it came in with.
void QelRavuSubscriptionProcessCommand(QelRavuDialog* dialog, const char*, QelRavuCommand* command,
                                       QelRavuReply* reply)
{
    auto* s = Owner<QelRavuSubscription>(dialog);
    QelRavuNotify* notify = QelRavuCommandBodyGetNotify(&command->commandBody);
    if (QelRavuCommandBodyGetSelector(&command->commandBody) != QELSCIPCOMMANDBODY_notify ||
        notify == nullptr)
    {
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    // The eTag is handed over as a callback, so whether and when lastETag changes is up to the
    // shared notify code.
    const uint32_t result = QelSubscriptionProcessNotify_(
        s, QelRavuNotifyGetResource(notify), QelRavuNotifyGetEvent(notify),
        [&] { QelStringAssignCStr(&s->lastETag, QelRavuNotifyGetETag(notify)); });
    if (result != 0)
        reply->attributes.result = result;
}

const QelRavuDialogCommandTable kSubscriptionCommands = {QelRavuSubscriptionProcessCommand};

int32_t QelRavuSubscriptionDelete(QelReferenceCountedObject* object)
{
    auto* s = OwnerOfObject<QelRavuSubscription>(object);
    // The block must go back to the allocator it came from, which is reached through the stack, so
    // the stack has to outlive its subscriptions.
    QelAllocator* a = s->stack->internalAllocator;
    QelRavuDialogDestruct(&s->dialog);
    QelStringDestruct(&s->package);
    QelVector_QelStringDestruct(&s->resources);
    QelStringDestruct(&s->lastETag);
    QelReferenceCountedObjectDestruct(&s->object);
    QelMutexDestruct(&s->handlerLock);
    QelMutexDestruct(&s->stateLock);
    QelAllocatorDeallocate(a, s, sizeof *s);
    return 0;
}

// ------------------------------------------------------------ server subscriber

void SubscriberTerminate(QelRavuServerSubscriber* s)
{
    // The states are 0 before a subscribe, 1 subscribed and 2 ended.
    int32_t old;
    QelSubscriptionHandler* handler;
    {
        // State and handler are taken in one locked step, so of two terminating calls only one
        // gets past the test below.
        QelMutexLocker lock(&s->lock);
        old = s->state;
        s->state = 2;
        handler = s->handler;
    }
    if (old == 2)
        return;
    // Without a stored handler no application code knows this subscriber, so there is nothing to
    // take back, but the dialog still has to leave the map.
    if (handler != nullptr)
    {
        // The object's own lock is free by now, so a handler that calls Notify from here does not
        // wait on it.
        QelMutexLocker lock(&s->stack->handlerLock);
        reinterpret_cast<QelServerSubscriptionHandler*>(handler)->table->RemoveSubscription(
            reinterpret_cast<QelServerSubscriptionHandler*>(handler), &s->subscriber,
            &s->subscriberUri, QelStringGetCStr(&s->package), &s->resources);
    }
    // Last, because the handler call above still uses the URI, package and resources stored in the
    // object.
    Leave(&s->dialog);
}

// Null texts go out as empty strings. No callback is passed, so the caller learns neither of a
// failed send nor of the other side's answer.
void ServerSubscriberNotify(QelServerSubscriber* view, const char* resource, const char* event)
{
    auto* s = static_cast<QelRavuServerSubscriber*>(view->owner);
    QelRavuNotify notify;
    QelString package;
    {
        // A subscribe command assigns the package under this lock. The copy lets the message be
        // built and sent without holding it.
        QelMutexLocker lock(&s->lock);
        QelStringConstructCopy(&package, &s->package);
    }
    if (QelRavuNotifyConstruct(&notify, resource != nullptr ? resource : "",
                               QelStringGetCStr(&package), event != nullptr ? event : "",
                               "dummyEtag", Messages(&s->dialog)) != nullptr)
        SendBody(&s->dialog, &notify, QelRavuCommandBodyConstructNotify, QelRavuNotifyDestruct,
                 nullptr, nullptr);
    QelStringDestruct(&package);
}

void ServerSubscriberTerminate(QelServerSubscriber* view)
{
    SubscriberTerminate(static_cast<QelRavuServerSubscriber*>(view->owner));
}

const QelServerSubscriberPlugIn kServerSubscriberTable = {ServerSubscriberNotify,
                                                          ServerSubscriberTerminate};

// Handles one subscribe and the unsubscribe that ends it. The subscribe is recorded under the
// lock, offered to the application without it, and answered with a result derived from the
// application's status.
void QelRavuServerSubscriberProcessCommand(QelRavuDialog* dialog, const char* from,
                                           QelRavuCommand* command, QelRavuReply* reply)
{
    auto* s = Owner<QelRavuServerSubscriber>(dialog);
    QelRavuCommandBody* body = &command->commandBody;
    const QelInt kind = QelRavuCommandBodyGetSelector(body);
    // The reply keeps its incoming result here, also when the subscriber had already ended.
    if (kind == QELSCIPCOMMANDBODY_unsubscribe)
    {
        SubscriberTerminate(s);
        return;
    }
    if (kind != QELSCIPCOMMANDBODY_subscribe)
    {
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    QelRavuSubscribe* subscribe = QelRavuCommandBodyGetSubscribe(body);
    {
        QelMutexLocker lock(&s->lock);
        // Only the first subscribe that can be recorded goes on to the application. A later one
        // changes nothing and leaves the reply as it came in.
        if (s->state != 0)
            return;
        // The flag tells the delete function whether there is a URI to destroy. When the sender's
        // text cannot be parsed the state stays 0, so a later subscribe may try again.
        if (!s->uriBuilt)
        {
            if (QelUriConstructCStr(&s->subscriberUri, from, s->stack->internalAllocator) ==
                nullptr)
            {
                reply->attributes.result = QEL_RAVU_RESULT_MISC_CLIENT_ERROR;
                return;
            }
            s->uriBuilt = true;
        }
        // Kept in the object because RemoveSubscription needs the same package and resources after
        // this command is gone.
        QelStringAssignCStr(&s->package, QelRavuSubscribeGetPackage(subscribe));
        QelVector_QelStringAssign(&s->resources, QelRavuSubscribeGetResourceConst(subscribe));
        s->state = 1;
    }
    QelSubscriptionHandler* handler = nullptr;
    int32_t status = 0;
    // Called without the object's lock, because the application's handler runs inside and may send
    // a notify at once, which takes that lock.
    QelRavuSignalingStackAddSubscription_(s->stack, &s->subscriber, &handler, &s->subscriberUri,
                                          QelStringGetCStr(&s->package), &s->resources, &status);
    {
        // Remembered so that SubscriberTerminate knows whom to tell.
        QelMutexLocker lock(&s->lock);
        s->handler = handler;
    }
    // Tested before the status, which starts at 0 and would otherwise read as accepted.
    if (handler == nullptr)
    {
        reply->attributes.result = QEL_RAVU_RESULT_NOT_IMPLEMENTED;
        return;
    }
    // Indexed by the handler's status, so the order is fixed. The presentity table further down
    // differs: status 2 is an unknown package here but a server error there.
    static const int32_t kResults[] = {QEL_RAVU_RESULT_OK,
                                       QEL_RAVU_RESULT_PERMISSION_DENIED,
                                       QEL_RAVU_RESULT_UNKNOWN_PACKAGE,
                                       QEL_RAVU_RESULT_UNKNOWN_RESOURCE,
                                       QEL_RAVU_RESULT_MISC_SERVER_ERROR,
                                       QEL_RAVU_RESULT_MISC_CLIENT_ERROR};
    reply->attributes.result = status >= 0 && status <= 5 ? kResults[status] : QEL_RAVU_RESULT_OK;
    // End is used and not SubscriberTerminate, so the handler that has just refused is not asked
    // to remove the subscription.
    if (status != 0)
        End(&s->lock, &s->state, 2, dialog);
}

const QelRavuDialogCommandTable kServerSubscriberCommands = {QelRavuServerSubscriberProcessCommand};

int32_t QelRavuServerSubscriberDelete(QelReferenceCountedObject* object)
{
    auto* s = OwnerOfObject<QelRavuServerSubscriber>(object);
    QelAllocator* a = s->stack->internalAllocator;
    QelRavuDialogDestruct(&s->dialog);
    // The create function leaves the URI unconstructed, so without this test a dialog that never
    // got a usable subscribe would destroy raw memory.
    if (s->uriBuilt)
        QelUriDestruct(&s->subscriberUri);
    QelStringDestruct(&s->package);
    QelVector_QelStringDestruct(&s->resources);
    QelReferenceCountedObjectDestruct(&s->object);
    QelMutexDestruct(&s->lock);
    QelAllocatorDeallocate(a, s, sizeof *s);
    return 0;
}

// ------------------------------------------------------------ publication

void QelRavuPublicationDoTerminate(QelRavuPublication* p, int32_t reason)
{
    {
        // The states are 0 before the first publish, 1 published or waiting for the ack, and 3
        // ended. Only state 1 can end and nothing leads back from 3, so the handler is told at
        // most once.
        QelMutexLocker lock(&p->stateLock);
        if (p->state != 1)
            return;
        p->state = 3;
        p->terminateReason = reason;
    }
    {
        // The state lock is free by now. A handler that calls SetStatus from here is not blocked
        // by it and gets false, since the state is already 3.
        QelMutexLocker lock(&p->handlerLock);
        if (p->handler != nullptr)
            p->handler->table->Terminated(p->handler, &p->publication, reason);
    }
    // After the callback, which is still given the publication embedded in this object.
    Leave(&p->dialog);
}

// Only an OK with both a remote dialog id and a publish ack keeps the publication alive. Each
// other outcome becomes a terminate reason and ends it.
void OnPublishAck(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool noResponse,
                  void*)
{
    auto* p = Owner<QelRavuPublication>(dialog);
    int32_t reason;
    if (reply == nullptr)
        reason = noResponse ? QEL_PUBLICATION_TERMINATE_NO_RESPONSE
                            : QEL_PUBLICATION_TERMINATE_PROTOCOL_VIOLATION;
    else
    {
        const int32_t result = reply->attributes.result;
        QelUint* remoteId = QelProtocolDialogIdGetRemote(&reply->base.dialogId);
        QelRavuPublishAck* ack = QelRavuReplyGetPublishAck(reply);
        if (result == QEL_RAVU_RESULT_OK && remoteId != nullptr && ack != nullptr)
        {
            QelRavuDialogSetRemoteTag(dialog, *remoteId);
            // An ack without eTag or expire leaves the stored ones as they
            // were.
            const char* eTag = QelRavuPublishAckGetEtag(ack);
            QelUint* expire = QelRavuPublishAckGetExpire(ack);
            // SetStatus reads the eTag under the same lock for its next if-match.
            QelMutexLocker lock(&p->stateLock);
            if (eTag != nullptr)
                QelStringAssignCStr(&p->eTag, eTag);
            if (expire != nullptr)
                p->grantedExpire = *expire;
            return;
        }
        // An OK gets this far only when the id or the ack is missing: without the id it is a
        // protocol violation, with the id but no ack it falls through to client error. Permission
        // denied is tested before the range so that it keeps its own reason. At the edge, 499 is
        // still a client error and 500 a server error.
        if (result == QEL_RAVU_RESULT_OK && remoteId == nullptr)
            reason = QEL_PUBLICATION_TERMINATE_PROTOCOL_VIOLATION;
        else if (result == QEL_RAVU_RESULT_PERMISSION_DENIED)
            reason = QEL_PUBLICATION_TERMINATE_FORBIDDEN;
        else if (result == QEL_RAVU_RESULT_OK || (result >= 400 && result <= 499))
            reason = QEL_PUBLICATION_TERMINATE_CLIENT_ERROR;
        else
            reason = QEL_PUBLICATION_TERMINATE_SERVER_ERROR;
    }
    QelRavuPublicationDoTerminate(p, reason);
}

// The first call publishes without if-match, a later one names the stored eTag, and a null status
// asks for removal with expire 0. True means only that the command was sent; OnPublishAck handles
// the outcome.
bool PublicationSetStatus(QelPublication* view, QelPresenceStatus* status)
{
    auto* p = static_cast<QelRavuPublication*>(view->owner);
    QelAllocator* a = Messages(&p->dialog);
    QelRavuPublish publish;
    QelRavuPublishConstruct(&publish, a);
    {
        QelMutexLocker lock(&p->stateLock);
        // The state moves before the send because QelRavuPublicationDoTerminate acts only on state
        // 1. Left at 0, a failed send would end nothing.
        if (p->state == 0)
            p->state = 1;
        else if (p->state == 1)
            QelRavuPublishSetIfMatch(&publish, QelStringGetCStr(&p->eTag));
        else
        {
            // The command is already constructed, so this early exit has to destroy it itself.
            QelRavuPublishDestruct(&publish);
            return false;
        }
    }
    if (status != nullptr)
    {
        QelPresencePackagePresence presence;
        QelPresencePackagePresenceConstruct(&presence, "", a);
        QelPresenceStatusToPresencePackage(status, &presence);
        QelRavuPublishSetPresence(&publish, &presence);
        QelPresencePackagePresenceDestruct(&presence);
    }
    else
        QelRavuPublishSetExpire(&publish, 0);
    if (SendBody(&p->dialog, &publish, QelRavuCommandBodyConstructPublish, QelRavuPublishDestruct,
                 OnPublishAck, nullptr))
        return true;
    // A command that was not sent gets no reply, so the handler is told here, before the caller
    // sees false.
    QelRavuPublicationDoTerminate(p, QEL_PUBLICATION_TERMINATE_SEND_FAILED);
    return false;
}

const QelPublicationPlugIn kPublicationTable = {PublicationSetStatus};

int32_t QelRavuPublicationDelete(QelReferenceCountedObject* object)
{
    auto* p = OwnerOfObject<QelRavuPublication>(object);
    QelAllocator* a = p->stack->internalAllocator;
    QelRavuDialogDestruct(&p->dialog);
    QelStringDestruct(&p->eTag);
    QelReferenceCountedObjectDestruct(&p->object);
    QelMutexDestruct(&p->handlerLock);
    QelMutexDestruct(&p->stateLock);
    QelAllocatorDeallocate(a, p, sizeof *p);
    return 0;
}

// ------------------------------------------------------------ presentity

std::atomic<int> g_eTagCounter{0};

// The counter is shared by all presentities, and the atomic increment gives each call its own
// number without a lock. The first text is qel-1. The prefix, the longest int and the end mark
// take 16 bytes, so the buffer is ample.
void NewETag(QelString* eTag)
{
    char text[32];
    snprintf(text, sizeof text, "qel-%d", ++g_eTagCounter);
    QelStringAssignCStr(eTag, text);
}

// The expire to grant, or false (status 5) when the asked one is too brief.
bool GrantExpire(const QelUint* asked, uint32_t* granted)
{
    // No expire gives 1800, 600 is refused, 900 to 7200 are granted as asked, and 10000 is cut to
    // 7200.
    if (asked == nullptr)
    {
        *granted = kDefaultExpire;
        return true;
    }
    if (*asked < kMinExpire)
        return false;
    *granted = *asked > kMaxExpire ? kMaxExpire : *asked;
    return true;
}

// GrantExpire, or status 5 with the shortest expire in the ack.
bool Grant(const QelUint* asked, uint32_t* granted, QelRavuPublishAck* ack, int32_t* status)
{
    // Success leaves the status alone, so the caller still has to bring it to 0. Only the refusal
    // writes to the status and the ack.
    if (GrantExpire(asked, granted))
        return true;
    *status = 5;
    QelRavuPublishAckSetMinExpire(ack, kMinExpire);
    return false;
}

// A first publication, or a modification whose eTag matched: grants the
// expire, keeps it with a fresh eTag (and, first, the entity), hands the
// presence to the stack and acks with both once the stack took it.
void Accept(QelRavuPresentity* p, const QelPresencePackagePresence* presence, const QelUint* expire,
            bool first, QelRavuPublishAck* ack, QelPresentityHandler** handler, int32_t* status)
{
    uint32_t granted = 0;
    // A too brief expire returns before anything is stored, so the earlier eTag and expire stay in
    // force.
    if (!Grant(expire, &granted, ack, status))
        return;
    // A local copy lets the new eTag go into the ack after the handler call without taking the
    // lock again.
    QelString eTag;
    QelStringConstructDefault(&eTag, Messages(&p->dialog));
    NewETag(&eTag);
    {
        QelMutexLocker lock(&p->lock);
        p->grantedExpire = granted;
        if (first)
        {
            // Kept because a removal carries no presence to read the entity from. A missing entity
            // is stored as an empty string.
            const char* entity = QelPresencePackagePresenceGetEntityAttribute(presence);
            QelStringAssignCStr(&p->entity, entity != nullptr ? entity : "");
        }
        QelStringAssign(&p->eTag, &eTag);
    }
    // Called without the presentity's lock, as application code runs inside. The handler and the
    // status come back through the pointers.
    if (first)
        QelRavuSignalingStackAddPresentity_(p->stack, handler, presence, status);
    else
        QelRavuSignalingStackModifyPresentity_(p->stack, handler, presence, status);
    // The caller starts the status at 2, so the ack gets its values only if the stack call set it
    // to 0.
    if (*status == 0)
    {
        QelRavuPublishAckSetEtag(ack, QelStringGetCStr(&eTag));
        QelRavuPublishAckSetExpire(ack, granted);
    }
    QelStringDestruct(&eTag);
}

// Sorts a publish by presence, if-match and a zero expire. Presence alone is a first publication,
// presence with if-match a modification, if-match alone a refresh, and if-match with expire 0 a
// removal. Each other mix, such as presence with expire 0, is a protocol violation. The four cases
// leave a status and perhaps a handler, from which the common end builds the reply.
void QelRavuPresentityProcessCommand(QelRavuDialog* dialog, const char* from,
                                     QelRavuCommand* command, QelRavuReply* reply)
{
    auto* p = Owner<QelRavuPresentity>(dialog);
    if (QelRavuCommandBodyGetSelector(&command->commandBody) != QELSCIPCOMMANDBODY_publish)
    {
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    QelRavuPublish* publish = QelRavuCommandBodyGetPublish(&command->commandBody);
    {
        QelMutexLocker lock(&p->lock);
        // State 0 also means that the publisher's URI is not built yet. A sender text that cannot
        // be parsed leaves it at 0, so the next publish tries again.
        if (p->state == 0)
        {
            if (QelUriConstructCStr(&p->publisherUri, from, p->stack->internalAllocator) == nullptr)
            {
                reply->attributes.result = QEL_RAVU_RESULT_MISC_CLIENT_ERROR;
                return;
            }
            p->uriBuilt = true;
            p->state = 1;
        }
    }
    const char* ifMatch = QelRavuPublishGetIfMatch(publish);
    const QelPresencePackagePresence* presence = QelRavuPublishGetPresence(publish);
    const QelUint* expire = QelRavuPublishGetExpire(publish);
    // Absent and zero differ: no expire asks for the default, while zero asks for removal.
    const bool removing = expire != nullptr && *expire == 0;
    QelAllocator* a = Messages(dialog);
    QelRavuPublishAck ack;
    QelRavuPublishAckConstruct(&ack, a);
    bool withAck = false;
    bool endAfterReply = false;
    // In the table below 2 is a server error, so a path that never sets the status reports a
    // failure and not a success.
    int32_t status = 2;
    QelPresentityHandler* handler = nullptr;
    // Takes the lock itself, so it must be called without it. It does not test ifMatch for null,
    // so it belongs only in branches that have done so.
    auto matches = [&]
    {
        QelMutexLocker lock(&p->lock);
        return strcmp(ifMatch, QelStringGetCStr(&p->eTag)) == 0;
    };
    if (presence != nullptr && ifMatch == nullptr && !removing)
    {
        // A first publication.
        withAck = true;
        Accept(p, presence, expire, true, &ack, &handler, &status);
        // A first publication that was not taken leaves nothing to modify or refresh, so its
        // dialog ends once the reply is filled in.
        endAfterReply = status != 0;
    }
    else if (presence != nullptr && ifMatch != nullptr && !removing)
    {
        // A modification.
        withAck = true;
        // A mismatch changes nothing that is stored and, unlike a failed first publication, does
        // not end the dialog.
        if (!matches())
            status = 4;
        else
            Accept(p, presence, expire, false, &ack, &handler, &status);
    }
    else if (ifMatch != nullptr && presence == nullptr && removing)
    {
        int32_t old;
        {
            QelMutexLocker lock(&p->lock);
            old = p->state;
            p->state = 2;
        }
        if (matches())
        {
            QelString entity;
            {
                // Copied under the lock because the stack call below runs application code and is
                // made without it.
                QelMutexLocker lock(&p->lock);
                QelStringConstructCopy(&entity, &p->entity);
            }
            QelRavuSignalingStackRemovePresentity_(p->stack, &handler, QelStringGetCStr(&entity));
            QelStringDestruct(&entity);
            {
                QelMutexLocker lock(&p->lock);
                QelStringAssignCStr(&p->entity, "");
                p->grantedExpire = 0;
            }
            // withAck stays false in this branch, so a removal is answered by the result alone.
            status = 0;
            if (old != 2)
                Leave(dialog);
        }
        else
            status = 4;
    }
    else if (ifMatch != nullptr && presence == nullptr)
    {
        // A refresh.
        withAck = true;
        uint32_t granted = 0;
        if (!matches())
            status = 4;
        else if (Grant(expire, &granted, &ack, &status))
        {
            QelMutexLocker lock(&p->lock);
            p->grantedExpire = granted;
            NewETag(&p->eTag);
            // Read under the same lock that covered the change, so the ack carries exactly the
            // eTag made here.
            QelRavuPublishAckSetEtag(&ack, QelStringGetCStr(&p->eTag));
            status = 0;
        }
    }
    else
    {
        // This exit skips the common end, so the ack has to be destroyed here as well.
        QelRavuPublishAckDestruct(&ack);
        reply->attributes.result = QEL_RAVU_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    {
        // After a removal the map's reference may already be gone, so the caller must hold its own
        // on this object. A handler found by this command replaces the stored one; otherwise the
        // stored one is used.
        QelMutexLocker lock(&p->lock);
        if (handler != nullptr)
            p->handler = handler;
        handler = p->handler;
    }
    // Failures carry the ack too, because a refused expire reports the shortest allowed one
    // through it.
    if (withAck)
    {
        QelRavuReplyBody body;
        if (QelRavuReplyBodyConstructPublishAck(&body, &ack, a) != nullptr)
        {
            QelRavuReplySetReplyBody(reply, &body);
            QelRavuReplyBodyDestruct(&body);
        }
    }
    QelRavuPublishAckDestruct(&ack);
    // Indexed by status, where this function itself uses 4 for an eTag mismatch and 5 for a too
    // brief expire.
    static const int32_t kResults[] = {QEL_RAVU_RESULT_OK,
                                       QEL_RAVU_RESULT_PERMISSION_DENIED,
                                       QEL_RAVU_RESULT_MISC_SERVER_ERROR,
                                       QEL_RAVU_RESULT_MISC_CLIENT_ERROR,
                                       QEL_RAVU_RESULT_PROTOCOL_VIOLATION,
                                       QEL_RAVU_RESULT_INTERVAL_TOO_BRIEF};
    // Until a handler has seen this presentity, the service is not there.
    reply->attributes.result = handler == nullptr           ? QEL_RAVU_RESULT_NOT_IMPLEMENTED
                               : status >= 0 && status <= 5 ? kResults[status]
                                                            : QEL_RAVU_RESULT_MISC_SERVER_ERROR;
    // Last, since dropping the map's reference may release the presentity.
    if (endAfterReply)
        End(&p->lock, &p->state, 2, dialog);
}

const QelRavuDialogCommandTable kPresentityCommands = {QelRavuPresentityProcessCommand};

int32_t QelRavuPresentityDelete(QelReferenceCountedObject* object)
{
    auto* p = OwnerOfObject<QelRavuPresentity>(object);
    QelAllocator* a = p->stack->internalAllocator;
    QelRavuDialogDestruct(&p->dialog);
    // False when no publish with a usable sender text arrived. The URI was then never constructed.
    if (p->uriBuilt)
        QelUriDestruct(&p->publisherUri);
    QelStringDestruct(&p->entity);
    QelStringDestruct(&p->eTag);
    QelReferenceCountedObjectDestruct(&p->object);
    QelMutexDestruct(&p->lock);
    QelAllocatorDeallocate(a, p, sizeof *p);
    return 0;
}

// Allocates a block and builds its lock(s), the count and the dialog; the
// caller fills the rest before anything can reach it.
template <class T> T* Allocate(QelRavuSignalingStack* stack)
{
    // No constructor runs here, so the create functions must construct or assign each field before
    // it is read. Null when the allocation fails.
    return static_cast<T*>(QelAllocatorAllocate(stack->internalAllocator, sizeof(T)));
}

} // namespace

// Builds an idle subscription and sends nothing. Adding its dialog to the stack's map is left to
// the caller. The handler and stack pointers are stored as they are, so both must outlive the
// object. Null when the block or the dialog cannot be made.
QelRavuSubscription* QelRavuSubscriptionCreate(uint32_t dialogId, QelRemoteEntity* remoteEntity,
                                               const char* packageText,
                                               const QelVector_QelString* resources,
                                               QelSubscriptionHandler* handler,
                                               QelRavuSignalingStack* stack)
{
    QelAllocator* a = stack->internalAllocator;
    auto* s = Allocate<QelRavuSubscription>(stack);
    if (s == nullptr)
        return nullptr;
    QelMutexConstruct(&s->stateLock);
    QelMutexConstruct(&s->handlerLock);
    QelReferenceCountedObjectConstruct(&s->object, QelRavuSubscriptionDelete);
    // The plug-in functions receive only this view and find the object through its owner pointer.
    s->subscription = QelSubscription{s, &kSubscriptionTable};
    QelStringConstructCStr(&s->package, packageText != nullptr ? packageText : "", a);
    // Both branches construct the vector, because the delete function destroys it without a test.
    if (resources != nullptr)
        QelVector_QelStringConstructCopy(&s->resources, resources);
    else
        QelVector_QelStringConstructDefault(&s->resources, a);
    QelStringConstructDefault(&s->lastETag, a);
    s->state = QEL_SUBSCRIPTION_STATE_IDLE;
    s->notifyCount = 0;
    s->terminatePending = 0;
    s->terminateReason = 0;
    s->handler = handler;
    s->stack = stack;
    if (QelRavuDialogConstruct(&s->dialog, dialogId, &s->object, remoteEntity, stack,
                               &kSubscriptionCommands) == nullptr)
    {
        // Undone by hand, since the delete function would also destroy the dialog that was never
        // built. A new field with a destructor has to be added both here and there.
        QelStringDestruct(&s->package);
        QelVector_QelStringDestruct(&s->resources);
        QelStringDestruct(&s->lastETag);
        QelMutexDestruct(&s->handlerLock);
        QelMutexDestruct(&s->stateLock);
        QelAllocatorDeallocate(a, s, sizeof *s);
        return nullptr;
    }
    return s;
}

// Takes no package, resources or URI, as the first subscribe command fills them in.
QelRavuServerSubscriber* QelRavuServerSubscriberCreate(uint32_t dialogId,
                                                       QelRemoteEntity* remoteEntity,
                                                       QelRavuSignalingStack* stack)
{
    QelAllocator* a = stack->internalAllocator;
    auto* s = Allocate<QelRavuServerSubscriber>(stack);
    if (s == nullptr)
        return nullptr;
    QelMutexConstruct(&s->lock);
    QelReferenceCountedObjectConstruct(&s->object, QelRavuServerSubscriberDelete);
    s->subscriber = QelServerSubscriber{s, &kServerSubscriberTable};
    s->uriBuilt = false;
    QelStringConstructDefault(&s->package, a);
    QelVector_QelStringConstructDefault(&s->resources, a);
    s->state = 0;
    s->handler = nullptr;
    s->stack = stack;
    if (QelRavuDialogConstruct(&s->dialog, dialogId, &s->object, remoteEntity, stack,
                               &kServerSubscriberCommands) == nullptr)
    {
        QelStringDestruct(&s->package);
        QelVector_QelStringDestruct(&s->resources);
        QelMutexDestruct(&s->lock);
        QelAllocatorDeallocate(a, s, sizeof *s);
        return nullptr;
    }
    return s;
}

QelRavuPublication* QelRavuPublicationCreate(uint32_t dialogId, QelRemoteEntity* remoteEntity,
                                             QelPublicationHandler* handler,
                                             QelRavuSignalingStack* stack)
{
    QelAllocator* a = stack->internalAllocator;
    auto* p = Allocate<QelRavuPublication>(stack);
    if (p == nullptr)
        return nullptr;
    QelMutexConstruct(&p->stateLock);
    QelMutexConstruct(&p->handlerLock);
    QelReferenceCountedObjectConstruct(&p->object, QelRavuPublicationDelete);
    p->publication = QelPublication{p, &kPublicationTable};
    QelStringConstructDefault(&p->eTag, a);
    p->grantedExpire = 0;
    p->state = 0;
    p->terminateReason = 0;
    p->handler = handler;
    p->stack = stack;
    // The command table is null because this side defines no handling of incoming commands. A
    // publication only sends and reads the replies.
    if (QelRavuDialogConstruct(&p->dialog, dialogId, &p->object, remoteEntity, stack, nullptr) ==
        nullptr)
    {
        QelStringDestruct(&p->eTag);
        QelMutexDestruct(&p->handlerLock);
        QelMutexDestruct(&p->stateLock);
        QelAllocatorDeallocate(a, p, sizeof *p);
        return nullptr;
    }
    return p;
}

// Starts in state 0 without a publisher URI or a handler; the first publish supplies the URI, and
// the stack the handler.
QelRavuPresentity* QelRavuPresentityCreate(uint32_t dialogId, QelRemoteEntity* remoteEntity,
                                           QelRavuSignalingStack* stack)
{
    QelAllocator* a = stack->internalAllocator;
    auto* p = Allocate<QelRavuPresentity>(stack);
    if (p == nullptr)
        return nullptr;
    QelMutexConstruct(&p->lock);
    QelReferenceCountedObjectConstruct(&p->object, QelRavuPresentityDelete);
    p->uriBuilt = false;
    QelStringConstructDefault(&p->entity, a);
    QelStringConstructDefault(&p->eTag, a);
    p->grantedExpire = 0;
    p->state = 0;
    p->handler = nullptr;
    p->stack = stack;
    if (QelRavuDialogConstruct(&p->dialog, dialogId, &p->object, remoteEntity, stack,
                               &kPresentityCommands) == nullptr)
    {
        QelStringDestruct(&p->entity);
        QelStringDestruct(&p->eTag);
        QelMutexDestruct(&p->lock);
        QelAllocatorDeallocate(a, p, sizeof *p);
        return nullptr;
    }
    return p;
}

// This getter and those below return addresses inside the object and add no reference, so the
// result is valid only while the caller keeps the object alive.
QelSubscription* QelRavuSubscriptionGetSubscription(QelRavuSubscription* subscription)
{
    return &subscription->subscription;
}

QelRavuDialog* QelRavuSubscriptionGetDialog(QelRavuSubscription* subscription)
{
    return &subscription->dialog;
}

QelServerSubscriber* QelRavuServerSubscriberGetSubscriber(QelRavuServerSubscriber* subscriber)
{
    return &subscriber->subscriber;
}

QelRavuDialog* QelRavuServerSubscriberGetDialog(QelRavuServerSubscriber* subscriber)
{
    return &subscriber->dialog;
}

QelPublication* QelRavuPublicationGetPublication(QelRavuPublication* publication)
{
    return &publication->publication;
}

QelRavuDialog* QelRavuPublicationGetDialog(QelRavuPublication* publication)
{
    return &publication->dialog;
}

// A presentity has no view to hand out, as it is driven by incoming publish commands alone.
QelRavuDialog* QelRavuPresentityGetDialog(QelRavuPresentity* presentity)
{
    return &presentity->dialog;
}
