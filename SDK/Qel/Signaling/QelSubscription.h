#pragma once
// The protocol-neutral faces of event subscriptions and presence
// publications, created through the signalling stack's table
// (CreateSubscription, CreatePublication) or handed to its handlers: each
// view is the owner pointer and a table of operations, each handler an
// object whose first word is its table. The dispatch functions check
// nothing; every table entry must be filled.
#include <cstdint>

#include "QelPresence.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelSubscription;
struct QelSubscriptionHandler;
struct QelServerSubscriber;
struct QelServerSubscriptionHandler;
struct QelPublication;
struct QelPublicationHandler;
struct QelPresentityHandler;

// ---------------------------------------------------------------------------
// This side subscribes to an event package at a peer.

struct QelSubscriptionPlugIn
{
    // True when the subscribe went out.
    bool (*Activate)(QelSubscription* subscription);
    // True when the unsubscribe went out or waits for the subscribe's answer.
    bool (*Deactivate)(QelSubscription* subscription);
    // Ends it silently: nothing is sent, the handler hears nothing more.
    void (*Terminate)(QelSubscription* subscription);
};

struct QelSubscription
{
    void* owner;
    const QelSubscriptionPlugIn* table;
};

inline bool QelSubscriptionActivate(QelSubscription* s)
{
    return s->table->Activate(s);
}
inline bool QelSubscriptionDeactivate(QelSubscription* s)
{
    return s->table->Deactivate(s);
}
inline void QelSubscriptionTerminate(QelSubscription* s)
{
    s->table->Terminate(s);
}

// Why a subscription ended (SubscriptionTerminated).
enum
{
    QEL_SUBSCRIPTION_TERMINATE_NO_RESPONSE = 1,
    QEL_SUBSCRIPTION_TERMINATE_PROTOCOL_VIOLATION = 2,
    QEL_SUBSCRIPTION_TERMINATE_FORBIDDEN = 3,
    QEL_SUBSCRIPTION_TERMINATE_UNKNOWN_PACKAGE = 4,
    QEL_SUBSCRIPTION_TERMINATE_UNKNOWN_RESOURCE = 5,
    QEL_SUBSCRIPTION_TERMINATE_CLIENT_ERROR = 7,
    QEL_SUBSCRIPTION_TERMINATE_SERVER_ERROR = 8,
};

// What a subscriber's handler says of a notify: 0 takes it, 1 unknown
// package, 2 package syntax error, 3 server error.
struct QelSubscriptionHandlerPlugIn
{
    int32_t (*Notify)(QelSubscriptionHandler* handler, QelSubscription* subscription,
                      const char* resource, const char* event);
    void (*SubscriptionDeactivated)(QelSubscriptionHandler* handler, QelSubscription* subscription,
                                    bool replyReceived);
    void (*SubscriptionTerminated)(QelSubscriptionHandler* handler, QelSubscription* subscription,
                                   int32_t reason);
};

struct QelSubscriptionHandler
{
    const QelSubscriptionHandlerPlugIn* table;
};

// ---------------------------------------------------------------------------
// A peer subscribed here.

struct QelServerSubscriberPlugIn
{
    // Sends one notify; a notify that cannot be sent is dropped.
    void (*Notify)(QelServerSubscriber* subscriber, const char* resource, const char* event);
    void (*Terminate)(QelServerSubscriber* subscriber);
};

struct QelServerSubscriber
{
    void* owner;
    const QelServerSubscriberPlugIn* table;
};

inline void QelServerSubscriberNotify(QelServerSubscriber* s, const char* resource,
                                      const char* event)
{
    s->table->Notify(s, resource, event);
}
inline void QelServerSubscriberTerminate(QelServerSubscriber* s)
{
    s->table->Terminate(s);
}

// The handler the signalling stack's SetSubscriptionHandler installs is an
// object of this shape (passed as a QelSubscriptionHandler, whose first word
// is then this table). AddSubscription returns a status: 0 keeps the
// subscription, 1 forbidden, 2 unknown package, 3 unknown resource, 4 server
// error, 5 client error.
struct QelServerSubscriptionHandlerPlugIn
{
    int32_t (*AddSubscription)(QelServerSubscriptionHandler* handler,
                               QelServerSubscriber* subscriber, const QelUri* subscriberUri,
                               const char* package, const QelVector_QelString* resources);
    void (*RemoveSubscription)(QelServerSubscriptionHandler* handler,
                               QelServerSubscriber* subscriber, const QelUri* subscriberUri,
                               const char* package, const QelVector_QelString* resources);
};

struct QelServerSubscriptionHandler
{
    const QelServerSubscriptionHandlerPlugIn* table;
};

// ---------------------------------------------------------------------------
// This side publishes its presence at a peer.

struct QelPublicationPlugIn
{
    // Publishes, modifies, or with NULL removes; true when a publish went out.
    bool (*SetStatus)(QelPublication* publication, QelPresenceStatus* status);
};

struct QelPublication
{
    void* owner;
    const QelPublicationPlugIn* table;
};

inline bool QelPublicationSetStatus(QelPublication* p, QelPresenceStatus* status)
{
    return p->table->SetStatus(p, status);
}

// Why a publication ended.
enum
{
    QEL_PUBLICATION_TERMINATE_SEND_FAILED = 0,
    QEL_PUBLICATION_TERMINATE_NO_RESPONSE = 1,
    QEL_PUBLICATION_TERMINATE_PROTOCOL_VIOLATION = 2,
    QEL_PUBLICATION_TERMINATE_FORBIDDEN = 3,
    QEL_PUBLICATION_TERMINATE_CLIENT_ERROR = 4,
    QEL_PUBLICATION_TERMINATE_SERVER_ERROR = 5,
};

struct QelPublicationHandlerPlugIn
{
    void (*Terminated)(QelPublicationHandler* handler, QelPublication* publication, int32_t reason);
};

struct QelPublicationHandler
{
    const QelPublicationHandlerPlugIn* table;
};

// ---------------------------------------------------------------------------
// A peer publishes its presence here. Add and Modify return a status: 0
// taken, 1 forbidden, 2 server error, 3 client error, 4 protocol violation,
// 5 interval too brief.

struct QelPresentityHandlerPlugIn
{
    int32_t (*Add)(QelPresentityHandler* handler, const QelPresenceStatus* status);
    int32_t (*Modify)(QelPresentityHandler* handler, const QelPresenceStatus* status);
    void (*Remove)(QelPresentityHandler* handler, const char* entity);
};

struct QelPresentityHandler
{
    const QelPresentityHandlerPlugIn* table;
};
