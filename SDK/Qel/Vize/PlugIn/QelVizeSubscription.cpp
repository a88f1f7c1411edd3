/*
 * Runs the subscribing side of an event subscription carried as commands in a membership dialog.
 * One reference-counted object holds the public view, the dialog and the owner, and callbacks get
 * back to it from whichever part they are handed. Activate sends a subscribe, its reply supplies
 * the peer's dialog tag, and notifies then arrive through the dialog's command table. The state
 * changes themselves are made by shared templates, which call back through Traits to send an
 * unsubscribe or leave the stack's registry.
 */
#include "QelVizeSubscription.h"

#include <cstddef>

#include "QelVizeResultCode.h"

namespace
{

constexpr QelUint kSubscribeDuration = 3600;

// Steps back from the embedded dialog to the object around it, so it is valid only for a dialog
// that is the member of a QelVizeSubscription.
QelVizeSubscription* FromDialog(QelVizeDialog* dialog)
{
    return reinterpret_cast<QelVizeSubscription*>(reinterpret_cast<char*>(dialog) -
                                                  offsetof(QelVizeSubscription, dialog));
}

QelVizeSubscription* FromOwner(QelReferenceCountedObject* owner)
{
    return reinterpret_cast<QelVizeSubscription*>(reinterpret_cast<char*>(owner) -
                                                  offsetof(QelVizeSubscription, owner));
}

// Sends a body built by the caller and releases it.
template <class T>
bool SendBody(QelVizeSubscription* s, T* value,
              QelVizeCommandBody* (*construct)(QelVizeCommandBody*, const T*, QelAllocator*),
              void (*destruct)(T*), QelVizeDialogResponseCallback onResponse)
{
    // The value must be constructed already and is destructed here on success and failure alike,
    // so callers must not release it again. The body is destructed only if its construction
    // succeeded.
    QelVizeCommandBody body;
    bool sent = false;
    if (construct(&body, value, s->stack->allocator) != nullptr)
    {
        sent = QelVizeDialogSendCommand(&s->dialog, &body, onResponse) != nullptr;
        QelVizeCommandBodyDestruct(&body);
    }
    destruct(value);
    return sent;
}

// The registry entry holds a reference on the owner, so removing it may free the subscription;
// don't touch it afterwards unless another reference is held.
void Leave(QelVizeSubscription* s)
{
    QelVizeSignalingStackRemoveDialog_(s->stack, s->dialog.localTag);
}

bool Unsubscribe(QelVizeSubscription* s);

struct Traits
{
    // The :: is needed: inside the struct the plain name finds this member, which would call
    // itself forever.
    static void Leave(QelVizeSubscription* s) { ::Leave(s); }
    static bool Unsubscribe(QelVizeSubscription* s) { return ::Unsubscribe(s); }
};

// Only the arrival of a reply counts here; its result code is not looked at.
void OnUnsubscribeAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool)
{
    QelSubscriptionOnUnsubscribeReply_<Traits>(FromDialog(dialog), reply != nullptr);
}

bool Unsubscribe(QelVizeSubscription* s)
{
    QelVizeUnsubscribe unsubscribe;
    // If construction fails, && skips SendBody, so nothing unbuilt is destructed. Either failure
    // ends the subscription locally, since no reply will come to do it.
    if (QelVizeUnsubscribeConstruct(
            &unsubscribe, s->resources.begin, s->resources.end - s->resources.begin,
            QelStringGetCStr(&s->package), s->stack->allocator) != nullptr &&
        SendBody(s, &unsubscribe, QelVizeCommandBodyConstructUnsubscribe,
                 QelVizeUnsubscribeDestruct, OnUnsubscribeAck))
        return true;
    QelSubscriptionEnd_<Traits>(s);
    return false;
}

void OnSubscribeAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool noResponse)
{
    const QelUint* serverTag =
        reply == nullptr ? nullptr : QelProtocolDialogIdGetRemote(&reply->base.dialogId);
    // An OK result alone is not enough: a reply without the peer's dialog tag counts as a failure,
    // because later commands could not address the dialog.
    const bool success =
        reply != nullptr && reply->attributes.result == QEL_VIZE_RESULT_OK && serverTag != nullptr;
    // Stored before the shared reply step, so that an unsubscribe sent from there already has the
    // tag.
    if (success)
        QelVizeDialogSetRemoteTag(dialog, *serverTag);
    const int32_t reason =
        success ? 0
                : QelSubscriptionTerminateReason(reply != nullptr, noResponse,
                                                 reply != nullptr ? reply->attributes.result : 0);
    QelSubscriptionOnSubscribeReply_<Traits>(FromDialog(dialog), success, reason);
}

bool Activate(QelSubscription* view)
{
    auto* s = static_cast<QelVizeSubscription*>(view->owner);
    // A refused start returns without ending anything; only a failure after this point has to be
    // undone by the end step below.
    if (!QelSubscriptionStartSubscribe_(s))
        return false;
    QelVizeSubscribe subscribe;
    if (QelVizeSubscribeConstruct(
            &subscribe, s->resources.begin, s->resources.end - s->resources.begin,
            QelStringGetCStr(&s->package), kSubscribeDuration, s->stack->allocator) != nullptr &&
        SendBody(s, &subscribe, QelVizeCommandBodyConstructSubscribe, QelVizeSubscribeDestruct,
                 OnSubscribeAck))
        return true;
    QelSubscriptionEnd_<Traits>(s);
    return false;
}

bool Deactivate(QelSubscription* view)
{
    return QelSubscriptionDeactivate_<Traits>(static_cast<QelVizeSubscription*>(view->owner));
}

void Terminate(QelSubscription* view)
{
    QelSubscriptionTerminate_<Traits>(static_cast<QelVizeSubscription*>(view->owner));
}

const QelSubscriptionPlugIn kSubscriptionTable = {Activate, Deactivate, Terminate};
const QelVizeDialogCommandTable kCommandTable = {QelVizeSubscriptionProcessCommand};

// Runs as the owner's delete function. The allocator is fetched first because the object is gone
// by the time its memory is returned, and the stack must still be alive to supply it.
int32_t Delete(QelReferenceCountedObject* owner)
{
    QelVizeSubscription* s = FromOwner(owner);
    QelAllocator* allocator = s->stack->allocator;
    QelVizeDialogDestruct(&s->dialog);
    QelStringDestruct(&s->package);
    QelVector_QelStringDestruct(&s->resources);
    QelReferenceCountedObjectDestruct(&s->owner);
    QelMutexDestruct(&s->handlerLock);
    QelMutexDestruct(&s->stateLock);
    QelAllocatorDeallocate(allocator, s, sizeof *s);
    return 0;
}

} // namespace

QelVizeSubscription* QelVizeSubscriptionCreate(uint32_t localTag, QelRemoteEntity* remote,
                                               const char* package,
                                               const QelVector_QelString* resources,
                                               QelSubscriptionHandler* handler,
                                               QelVizeSignalingStack* stack)
{
    QelAllocator* allocator = stack->allocator;
    auto* s = static_cast<QelVizeSubscription*>(
        QelAllocatorAllocate(allocator, sizeof(QelVizeSubscription)));
    if (s == nullptr)
        return nullptr;
    // Counts finished steps so that a failure undoes just those. If the package string fails,
    // built is 2: both mutexes are destructed and the string is skipped. If the resource copy
    // fails, built is 3 and the string goes too.
    int built = 0;
    if (QelMutexConstruct(&s->stateLock) != nullptr && ++built &&
        QelMutexConstruct(&s->handlerLock) != nullptr && ++built &&
        QelStringConstructCStr(&s->package, package, allocator) != nullptr && ++built &&
        QelVector_QelStringConstructCopy(&s->resources, resources) != nullptr)
    {
        QelReferenceCountedObjectConstruct(&s->owner, Delete);
        s->subscription.owner = s;
        s->subscription.table = &kSubscriptionTable;
        s->state = QEL_VIZE_SUBSCRIPTION_IDLE;
        s->notifyCount = 0;
        s->terminatePending = false;
        s->terminateReason = 0;
        s->handler = handler;
        s->stack = stack;
        // Comes after the last step that can fail, so the unwinding below never has a dialog or
        // owner to destruct. The dialog is not registered with the stack here.
        QelVizeDialogConstruct(&s->dialog, localTag, &s->owner, remote, stack, &kCommandTable);
        return s;
    }
    if (built >= 3)
        QelStringDestruct(&s->package);
    if (built >= 2)
        QelMutexDestruct(&s->handlerLock);
    if (built >= 1)
        QelMutexDestruct(&s->stateLock);
    QelAllocatorDeallocate(allocator, s, sizeof *s);
    return nullptr;
}

QelSubscription* QelVizeSubscriptionGetSubscription(QelVizeSubscription* subscription)
{
    return &subscription->subscription;
}

QelVizeDialog* QelVizeSubscriptionGetDialog(QelVizeSubscription* subscription)
{
    return &subscription->dialog;
}

void QelVizeSubscriptionProcessCommand(QelVizeDialog* dialog, const char*, QelVizeCommand* command,
                                       QelVizeReply* reply)
{
    QelVizeSubscription* s = FromDialog(dialog);
    QelVizeNotify* notify = QelVizeCommandBodyGetNotify(&command->commandBody);
    if (QelVizeCommandBodyGetSelector(&command->commandBody) != QELCMCPCOMMANDBODY_notify ||
        notify == nullptr)
    {
        // Notify is the only command accepted in this dialog; others change nothing in the
        // subscription.
        reply->attributes.result = QEL_VIZE_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    const uint32_t result = QelSubscriptionProcessNotify_(s, QelVizeNotifyGetResource(notify),
                                                          QelVizeNotifyGetEvent(notify), [] {});
    // Zero leaves the result already in the reply untouched.
    if (result != 0)
        reply->attributes.result = result;
}
