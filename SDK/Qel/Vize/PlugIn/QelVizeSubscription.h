#pragma once
// The client side of one event-package subscription: subscribes to a
// package for a list of resources, hands every notify to its handler and
// answers with the handler's verdict, and unsubscribes. It is never
// refreshed.
//
// Lock order: handlerLock, then stateLock; stateLock is never held while
// sending, removing the dialog or calling the handler.
#include <cstdint>

#include "QelVizeDialog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelStringVector.h"

enum QelVizeSubscriptionState
{
    QEL_VIZE_SUBSCRIPTION_IDLE = 0,
    QEL_VIZE_SUBSCRIPTION_SUBSCRIBING = 1,
    QEL_VIZE_SUBSCRIPTION_ACTIVE = 2,
    QEL_VIZE_SUBSCRIPTION_DEACTIVATEPENDING = 3,
    QEL_VIZE_SUBSCRIPTION_UNSUBSCRIBING = 4,
    QEL_VIZE_SUBSCRIPTION_TERMINATED = 5,
};

struct QelVizeSubscription
{
    QelMutex stateLock;   // state, notifyCount, terminatePending, pendingReason
    QelMutex handlerLock; // handler; held during every handler call
    QelReferenceCountedObject owner;
    QelSubscription subscription;
    QelVizeDialog dialog;
    QelString package;
    QelVector_QelString resources;
    int32_t state;
    int32_t notifyCount;
    bool terminatePending;
    int32_t pendingReason;
    QelSubscriptionHandler* handler; // NULL after Terminate
    QelVizeSignalingStack* stack;
};

// With one (creation) reference, or NULL.
QelVizeSubscription* QelVizeSubscriptionCreate(uint32_t localTag, QelRemoteEntity* remote,
                                               const char* package,
                                               const QelVector_QelString* resources,
                                               QelSubscriptionHandler* handler,
                                               QelVizeSignalingStack* stack);
QelSubscription* QelVizeSubscriptionGetSubscription(QelVizeSubscription* subscription);
QelVizeDialog* QelVizeSubscriptionGetDialog(QelVizeSubscription* subscription);
void QelVizeSubscriptionProcessCommand(QelVizeDialog* dialog, const char* from,
                                       QelVizeCommand* command, QelVizeReply* reply);
