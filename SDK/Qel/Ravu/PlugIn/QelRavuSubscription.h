#pragma once
// The dialogs that carry events and presence: this side's subscription to a
// peer's event package, the server subscriber a peer's subscribe creates,
// this side's presence publication and the presentity a peer's publish
// creates. None refreshes or expires by itself; each leaves the stack's
// dialog map when it ends.
#include <cstdint>

#include "QelRavuDialog.h"
#include "SDK/Qel/Signaling/QelSubscription.h"

struct QelRavuSubscription
{
    QelMutex stateLock;
    QelMutex handlerLock; // held around every handler call
    QelReferenceCountedObject object;
    QelSubscription subscription;
    QelRavuDialog dialog;
    QelString package;
    QelVector_QelString resources;
    QelString lastETag;
    int32_t state; // a QelSubscriptionState
    int32_t notifyCount;
    uint8_t terminatePending;
    int32_t terminateReason;
    QelSubscriptionHandler* handler;
    QelRavuSignalingStack* stack;
};

struct QelRavuServerSubscriber
{
    QelMutex lock;
    QelReferenceCountedObject object;
    QelServerSubscriber subscriber;
    QelRavuDialog dialog;
    QelUri subscriberUri;
    bool uriBuilt;
    QelString package;
    QelVector_QelString resources;
    int32_t state; // 0 new, 1 subscribed, 2 terminated
    QelSubscriptionHandler* handler;
    QelRavuSignalingStack* stack;
};

struct QelRavuPublication
{
    QelMutex stateLock;
    QelMutex handlerLock;
    QelReferenceCountedObject object;
    QelPublication publication;
    QelString eTag;
    uint32_t grantedExpire;
    QelRavuDialog dialog;
    int32_t state; // 0 new, 1 published, 3 terminated
    int32_t terminateReason;
    QelPublicationHandler* handler;
    QelRavuSignalingStack* stack;
};

struct QelRavuPresentity
{
    QelMutex lock;
    QelReferenceCountedObject object;
    QelRavuDialog dialog;
    QelUri publisherUri;
    bool uriBuilt;
    QelString entity;
    QelString eTag;
    uint32_t grantedExpire;
    int32_t state; // 0 new, 1 publisher known, 2 removed
    QelPresentityHandler* handler;
    QelRavuSignalingStack* stack;
};

// Each returns the new object with one reference for the caller, or NULL.
QelRavuSubscription* QelRavuSubscriptionCreate(uint32_t dialogId, QelRemoteEntity* remoteEntity,
                                               const char* packageText,
                                               const QelVector_QelString* resources,
                                               QelSubscriptionHandler* handler,
                                               QelRavuSignalingStack* stack);
QelRavuServerSubscriber* QelRavuServerSubscriberCreate(uint32_t dialogId,
                                                       QelRemoteEntity* remoteEntity,
                                                       QelRavuSignalingStack* stack);
QelRavuPublication* QelRavuPublicationCreate(uint32_t dialogId, QelRemoteEntity* remoteEntity,
                                             QelPublicationHandler* handler,
                                             QelRavuSignalingStack* stack);
QelRavuPresentity* QelRavuPresentityCreate(uint32_t dialogId, QelRemoteEntity* remoteEntity,
                                           QelRavuSignalingStack* stack);

QelSubscription* QelRavuSubscriptionGetSubscription(QelRavuSubscription* subscription);
QelRavuDialog* QelRavuSubscriptionGetDialog(QelRavuSubscription* subscription);
QelServerSubscriber* QelRavuServerSubscriberGetSubscriber(QelRavuServerSubscriber* subscriber);
QelRavuDialog* QelRavuServerSubscriberGetDialog(QelRavuServerSubscriber* subscriber);
QelPublication* QelRavuPublicationGetPublication(QelRavuPublication* publication);
QelRavuDialog* QelRavuPublicationGetDialog(QelRavuPublication* publication);
QelRavuDialog* QelRavuPresentityGetDialog(QelRavuPresentity* presentity);
