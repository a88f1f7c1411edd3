#include "QelVizeSubscription.h"

#include <cstddef>

#include "QelVizeResultCode.h"

namespace
{

constexpr QelUint kSubscribeDuration = 3600;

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

// Moves to TERMINATED; the dialog leaves the registry when this call ended
// the subscription. The state before.
int32_t End(QelVizeSubscription* s)
{
    int32_t old;
    {
        QelMutexLocker lock(&s->stateLock);
        old = s->state;
        s->state = QEL_VIZE_SUBSCRIPTION_TERMINATED;
    }
    if (old != QEL_VIZE_SUBSCRIPTION_TERMINATED)
        QelVizeSignalingStackRemoveDialog_(s->stack, s->dialog.localTag);
    return old;
}

void Leave(QelVizeSubscription* s)
{
    QelVizeSignalingStackRemoveDialog_(s->stack, s->dialog.localTag);
}

int32_t Reason(const QelVizeReply* reply, bool noResponse)
{
    if (reply == nullptr)
        return noResponse ? QEL_SUBSCRIPTION_TERMINATE_NO_RESPONSE
                          : QEL_SUBSCRIPTION_TERMINATE_PROTOCOL_VIOLATION;
    const QelUint result = reply->attributes.result;
    switch (result)
    {
    case QEL_VIZE_RESULT_OK: // without the server's tag
        return QEL_SUBSCRIPTION_TERMINATE_PROTOCOL_VIOLATION;
    case QEL_VIZE_RESULT_PERMISSION_DENIED:
        return QEL_SUBSCRIPTION_TERMINATE_FORBIDDEN;
    case QEL_VIZE_RESULT_UNKNOWN_PACKAGE:
        return QEL_SUBSCRIPTION_TERMINATE_UNKNOWN_PACKAGE;
    case QEL_VIZE_RESULT_UNKNOWN_RESOURCE:
        return QEL_SUBSCRIPTION_TERMINATE_UNKNOWN_RESOURCE;
    default:
        return result >= 400 && result <= 499 ? QEL_SUBSCRIPTION_TERMINATE_CLIENT_ERROR
                                              : QEL_SUBSCRIPTION_TERMINATE_SERVER_ERROR;
    }
}

void CallTerminated(QelVizeSubscription* s, int32_t reason)
{
    QelMutexLocker lock(&s->handlerLock);
    if (s->handler != nullptr)
        s->handler->table->SubscriptionTerminated(s->handler, &s->subscription, reason);
}

void CallDeactivated(QelVizeSubscription* s, bool ok)
{
    QelMutexLocker lock(&s->handlerLock);
    if (s->handler != nullptr)
        s->handler->table->SubscriptionDeactivated(s->handler, &s->subscription, ok);
}

void OnUnsubscribeAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool)
{
    QelVizeSubscription* s = FromDialog(dialog);
    // The transaction keeps the subscription alive past its leaving.
    if (End(s) == QEL_VIZE_SUBSCRIPTION_UNSUBSCRIBING)
        CallDeactivated(s, reply != nullptr);
}

bool Unsubscribe(QelVizeSubscription* s)
{
    QelVizeUnsubscribe unsubscribe;
    if (QelVizeUnsubscribeConstruct(
            &unsubscribe, s->resources.begin, s->resources.end - s->resources.begin,
            QelStringGetCStr(&s->package), s->stack->allocator) != nullptr &&
        SendBody(s, &unsubscribe, QelVizeCommandBodyConstructUnsubscribe,
                 QelVizeUnsubscribeDestruct, OnUnsubscribeAck))
        return true;
    End(s);
    return false;
}

void OnSubscribeAck(QelVizeDialog* dialog, QelVizeReply* reply, QelTransaction*, bool noResponse)
{
    QelVizeSubscription* s = FromDialog(dialog);
    const QelUint* serverTag =
        reply == nullptr ? nullptr : QelProtocolDialogIdGetRemote(&reply->base.dialogId);
    const bool success =
        reply != nullptr && reply->attributes.result == QEL_VIZE_RESULT_OK && serverTag != nullptr;
    const int32_t reason = success ? 0 : Reason(reply, noResponse);
    if (success)
        QelVizeDialogSetRemoteTag(dialog, *serverTag);
    enum
    {
        kNothing,
        kTerminated,
        kLeave,
        kUnsubscribe,
        kDeactivateFailed
    } action = kNothing;
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state == QEL_VIZE_SUBSCRIPTION_SUBSCRIBING)
        {
            if (success)
                s->state = QEL_VIZE_SUBSCRIPTION_ACTIVE;
            else
            {
                s->state = QEL_VIZE_SUBSCRIPTION_TERMINATED;
                if (s->notifyCount > 0)
                {
                    // The last notify in progress reports.
                    s->terminatePending = true;
                    s->pendingReason = reason;
                    action = kLeave;
                }
                else
                    action = kTerminated;
            }
        }
        else if (s->state == QEL_VIZE_SUBSCRIPTION_DEACTIVATEPENDING)
        {
            s->state =
                success ? QEL_VIZE_SUBSCRIPTION_UNSUBSCRIBING : QEL_VIZE_SUBSCRIPTION_TERMINATED;
            action = success ? kUnsubscribe : kDeactivateFailed;
        }
    }
    switch (action)
    {
    case kNothing:
        return;
    case kTerminated:
        Leave(s);
        CallTerminated(s, reason);
        return;
    case kLeave:
        Leave(s);
        return;
    case kUnsubscribe:
        if (!Unsubscribe(s))
            CallDeactivated(s, false);
        return;
    case kDeactivateFailed:
        CallDeactivated(s, false);
        Leave(s);
        return;
    }
}

bool Activate(QelSubscription* view)
{
    auto* s = static_cast<QelVizeSubscription*>(view->owner);
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state != QEL_VIZE_SUBSCRIPTION_IDLE)
            return false;
        s->state = QEL_VIZE_SUBSCRIPTION_SUBSCRIBING;
    }
    QelVizeSubscribe subscribe;
    if (QelVizeSubscribeConstruct(
            &subscribe, s->resources.begin, s->resources.end - s->resources.begin,
            QelStringGetCStr(&s->package), kSubscribeDuration, s->stack->allocator) != nullptr &&
        SendBody(s, &subscribe, QelVizeCommandBodyConstructSubscribe, QelVizeSubscribeDestruct,
                 OnSubscribeAck))
        return true;
    End(s);
    return false;
}

bool Deactivate(QelSubscription* view)
{
    auto* s = static_cast<QelVizeSubscription*>(view->owner);
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state == QEL_VIZE_SUBSCRIPTION_SUBSCRIBING)
        {
            s->state = QEL_VIZE_SUBSCRIPTION_DEACTIVATEPENDING;
            return true;
        }
        if (s->state != QEL_VIZE_SUBSCRIPTION_ACTIVE)
            return false;
        s->state = QEL_VIZE_SUBSCRIPTION_UNSUBSCRIBING;
    }
    return Unsubscribe(s);
}

void Terminate(QelSubscription* view)
{
    auto* s = static_cast<QelVizeSubscription*>(view->owner);
    {
        QelMutexLocker lock(&s->handlerLock);
        s->handler = nullptr;
    }
    End(s);
}

const QelSubscriptionPlugIn kSubscriptionTable = {Activate, Deactivate, Terminate};
const QelVizeDialogCommandTable kCommandTable = {QelVizeSubscriptionProcessCommand};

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
        s->pendingReason = 0;
        s->handler = handler;
        s->stack = stack;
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
        reply->attributes.result = QEL_VIZE_RESULT_PROTOCOL_VIOLATION;
        return;
    }
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state != QEL_VIZE_SUBSCRIPTION_SUBSCRIBING &&
            s->state != QEL_VIZE_SUBSCRIPTION_ACTIVE)
            return;
        ++s->notifyCount;
    }
    {
        QelMutexLocker lock(&s->handlerLock);
        if (s->handler != nullptr)
        {
            static constexpr QelUint kResults[] = {
                QEL_VIZE_RESULT_OK, QEL_VIZE_RESULT_UNKNOWN_PACKAGE,
                QEL_VIZE_RESULT_PACKAGE_SYNTAX_ERROR, QEL_VIZE_RESULT_MISC_SERVER_ERROR};
            const int32_t verdict = s->handler->table->Notify(s->handler, &s->subscription,
                                                              QelVizeNotifyGetResource(notify),
                                                              QelVizeNotifyGetEvent(notify));
            if (verdict >= 0 && verdict <= 3)
                reply->attributes.result = kResults[verdict];
        }
    }
    bool report = false;
    int32_t reason = 0;
    {
        QelMutexLocker lock(&s->stateLock);
        if (--s->notifyCount == 0 && s->terminatePending)
        {
            s->terminatePending = false;
            reason = s->pendingReason;
            report = true;
        }
    }
    if (report)
        CallTerminated(s, reason);
}
