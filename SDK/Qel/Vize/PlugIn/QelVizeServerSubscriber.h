#pragma once
// The conference-server side of one event-package subscription. For the
// roster, selection and mesh packages it attaches itself to the server
// member of the same client and conference, which then sends it documents
// to notify; any other package is offered to the hosting application's
// subscription handler. A repeated document is not sent twice in a row.
//
// stateLock guards the state, the handler and the last notified text; it is
// never held while the member, the handler or the dialog is called.
#include <cstdint>

#include "QelVizeDialog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelSubscription.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelUri.h"

enum QelVizeServerSubscriberState
{
    QEL_VIZE_SERVER_SUBSCRIBER_IDLE = 0,
    QEL_VIZE_SERVER_SUBSCRIBER_ACTIVE = 1,
    QEL_VIZE_SERVER_SUBSCRIBER_TERMINATED = 2,
};

struct QelVizeServerSubscriber
{
    QelMutex stateLock;
    QelReferenceCountedObject owner;
    QelServerSubscriber subscriber; // its owner is this object
    QelVizeDialog dialog;
    QelUri subscriberUri; // valid when hasSubscriberUri
    bool hasSubscriberUri;
    QelString package;
    QelVector_QelString resources;
    int32_t state;
    QelServerSubscriptionHandler* handler; // when the package was offered to it
    QelString lastNotify;
    QelVizeSignalingStack* stack;
};

// With one (creation) reference, or NULL.
QelVizeServerSubscriber* QelVizeServerSubscriberCreate(uint32_t localTag, QelRemoteEntity* remote,
                                                       QelVizeSignalingStack* stack);
QelVizeDialog* QelVizeServerSubscriberGetDialog(QelVizeServerSubscriber* subscriber);
QelServerSubscriber* QelVizeServerSubscriberGetSubscriber(QelVizeServerSubscriber* subscriber);
void QelServerSubscriberAddReference_(QelServerSubscriber* subscriber);
void QelServerSubscriberRemoveReference_(QelServerSubscriber* subscriber);

// The table slots.
void QelVizeServerSubscriberNotify(QelServerSubscriber* s, const char* resource,
                                   const char* eventText);
void QelVizeServerSubscriberTerminate(QelServerSubscriber* s);
// Notify that answers false, with an ERROR, when the notify could not be
// sent (too long for the session, for example); a repeated text is not sent
// again and counts as delivered.
bool QelVizeServerSubscriberSendNotify_(QelServerSubscriber* s, const char* resource,
                                        const char* eventText);

// The dialog's command slot.
void QelVizeServerSubscriberProcessCommand(QelVizeDialog* dialog, const char* from,
                                           QelVizeCommand* command, QelVizeReply* reply);
