#pragma once
// The session protocol engine: one message stack listening on the local
// transport addresses, the map of every live dialog by its local id, the
// handlers of new incoming sessions, subscriptions and publications, and the
// conference membership stack whose packets travel inside sessions. Its
// generic view is the protocol-neutral signalling-stack table.
//
// Locks: the dialog lock guards the dialog map and the id counter and is
// never held while a dialog handles a command; the handler lock guards the
// handlers and is held while Initiated and the subscription and presentity
// handlers run. The handler lock is never taken with the dialog lock held.
#include <cstddef>
#include <cstdint>

#include "QelRavu.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/ProtocolStack/QelProtocolStack.h"
#include "SDK/Qel/ProtocolStack/QelRemoteEntity.h"
#include "SDK/Qel/ProtocolStack/QelTransaction.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelSubscription.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeSignalingStack.h"

struct QelRavuDialog;
struct QelRavuSession;

struct QelRavuSignalingStack
{
    QelMutex dialogLock;
    QelMutex handlerLock;
    QelSignalingStack view;
    QelProtocolStack protocolStack;
    QelTransactionConfig reliableConfig;
    QelTransactionConfig unreliableConfig;
    int32_t precedence; // -1: none
    QelVector_QelUri listeners;
    QelUnordered_QelUint32__QelVoidPtr dialogs; // local id -> QelRavuDialog*
    uint32_t nextDialogId;
    QelVizeSignalingStack vizeStack;
    QelUnordered_QelString__QelVoidPtr sessionHandlers; // local URI text -> handler
    QelSessionHandler* defaultSessionHandler;
    QelSubscriptionHandler* subscriptionHandler;
    QelPresentityHandler* presentityHandler;
    QelTimerManager* timerManager;
    QelAllocator* messageAllocator;
    QelAllocator* internalAllocator;
};

QelRavuSignalingStack* QelRavuSignalingStackConstruct(QelRavuSignalingStack* stack,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator);
// Dialogs still in the map are neither ended nor released.
void QelRavuSignalingStackDestruct(QelRavuSignalingStack* stack);
// Only while stopped; every listener carries the same URI.
bool QelRavuSignalingStackAddListener(QelRavuSignalingStack* stack, const QelUri* uri,
                                      const QelTransportAddress* transportAddress);
void QelRavuSignalingStackSetPrecedence(QelRavuSignalingStack* stack, int32_t precedence);
bool QelRavuSignalingStackStart(QelRavuSignalingStack* stack);
void QelRavuSignalingStackStop(QelRavuSignalingStack* stack);
QelSignalingStack* QelRavuSignalingStackGetSignalingStack(QelRavuSignalingStack* stack);

// ------------------------------------------------------------ for the dialogs

// Wraps the commands in a commands document from fromUriText (version 1,
// compact, without namespace) and sends it to the remote entity as one
// request. The transaction, or NULL when nothing was sent (the callback is
// then never called).
QelTransaction* QelRavuSignalingStackSendCommands_(QelRavuSignalingStack* stack,
                                                   const char* fromUriText,
                                                   QelRemoteEntity* remoteEntity,
                                                   const QelRavuCommand* commands, size_t count,
                                                   QelTransactionCallback responseCallback,
                                                   void* userData);
// The next dialog id (from 1 upward).
uint32_t QelRavuSignalingStackNextDialogId_(QelRavuSignalingStack* stack);
// The map takes a reference on the dialog's owner; false when the id is
// already there or the map cannot grow.
bool QelRavuSignalingStackAddDialog_(QelRavuSignalingStack* stack, QelRavuDialog* dialog);
// Drops the map's reference; an unknown id does nothing.
void QelRavuSignalingStackRemoveDialog_(QelRavuSignalingStack* stack, uint32_t dialogId);
// Picks the handler of a new incoming session (the one registered for
// toUriText, else the default), stores it through handlerOut and, when there
// is one, calls its Initiated under the handler lock with the result stored
// through resultOut.
void QelRavuSignalingStackInitiateSession_(QelRavuSignalingStack* stack, QelSession* session,
                                           QelSessionHandler** handlerOut, const char* toUriText,
                                           bool focus, const QelVector_QelString* conferenceList,
                                           int32_t* resultOut);
void QelRavuSignalingStackAddSubscription_(QelRavuSignalingStack* stack,
                                           QelServerSubscriber* subscriber,
                                           QelSubscriptionHandler** handlerOut,
                                           const QelUri* subscriberUri, const char* package,
                                           const QelVector_QelString* resources,
                                           int32_t* resultOut);
void QelRavuSignalingStackAddPresentity_(QelRavuSignalingStack* stack,
                                         QelPresentityHandler** handlerOut,
                                         const QelPresencePackagePresence* presence,
                                         int32_t* resultOut);
void QelRavuSignalingStackModifyPresentity_(QelRavuSignalingStack* stack,
                                            QelPresentityHandler** handlerOut,
                                            const QelPresencePackagePresence* presence,
                                            int32_t* resultOut);
void QelRavuSignalingStackRemovePresentity_(QelRavuSignalingStack* stack,
                                            QelPresentityHandler** handlerOut, const char* entity);

// One summary line per command, "--->" outgoing and "<---" incoming.
void QelRavuSignalingStackLogCommands_(const QelRavuCommands* commands, uint32_t transactionId,
                                       bool outgoing);
// One summary line per reply, named after the command body kind it
// answers, with the result's text; or the version mismatch.
void QelRavuSignalingStackLogReplies_(const QelRavuReplies* replies, uint32_t transactionId,
                                      QelInt bodyKind, bool outgoing);
