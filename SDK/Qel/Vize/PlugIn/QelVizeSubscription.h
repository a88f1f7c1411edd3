#pragma once
// The client side of one event-package subscription: subscribes to a
// package for a list of resources, hands every notify to its handler and
// answers with the handler's verdict, and unsubscribes. It is never
// refreshed.
//
// Its states and their changes are the shared ones of QelSubscriptionStates_.h
// (lock order: handlerLock, then stateLock).
#include <cstdint>

#include "QelVizeDialog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelSubscriptionStates_.h"
#include "SDK/Qel/Utils/QelStringVector.h"

// The shared subscription states under this protocol's names.
enum QelVizeSubscriptionState
{
    QEL_VIZE_SUBSCRIPTION_IDLE = QEL_SUBSCRIPTION_STATE_IDLE,
    QEL_VIZE_SUBSCRIPTION_SUBSCRIBING = QEL_SUBSCRIPTION_STATE_SUBSCRIBING,
    QEL_VIZE_SUBSCRIPTION_ACTIVE = QEL_SUBSCRIPTION_STATE_ACTIVE,
    QEL_VIZE_SUBSCRIPTION_DEACTIVATEPENDING = QEL_SUBSCRIPTION_STATE_DEACTIVATEPENDING,
    QEL_VIZE_SUBSCRIPTION_UNSUBSCRIBING = QEL_SUBSCRIPTION_STATE_UNSUBSCRIBING,
    QEL_VIZE_SUBSCRIPTION_TERMINATED = QEL_SUBSCRIPTION_STATE_TERMINATED,
};

struct QelVizeSubscription
{
    QelMutex stateLock;   // state, notifyCount, terminatePending, terminateReason
    QelMutex handlerLock; // handler; held during every handler call
    QelReferenceCountedObject owner;
    QelSubscription subscription;
    QelVizeDialog dialog;
    QelString package;
    QelVector_QelString resources;
    int32_t state; // a QelSubscriptionState
    int32_t notifyCount;
    bool terminatePending;
    int32_t terminateReason;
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
