#pragma once
// One end of a conversation between two session protocol stacks: its own
// dialog id and the peer's, the owner it works for (a session, subscription,
// publication, presentity or server subscriber, which embeds it), the remote
// entity it talks to and the stack it sends through. It sends the owner's
// commands and routes each response back to the owner; for sessions it keeps
// the conversation alive with periodic refreshes and a watchdog that ends it
// when the peer falls silent.
//
// The refresher lock is a leaf lock: it is never held while sending, while
// calling the owner or while taking another lock.
#include <cstdint>

#include "QelRavu.h"
#include "QelRavuSignalingStack.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelReferenceCountedObject.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/ProtocolStack/QelRemoteEntity.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelRavuDialog;

// An incoming command for the owner; it may change the reply's result or add
// a reply body.
struct QelRavuDialogCommandTable
{
    void (*processCommand)(QelRavuDialog* dialog, const char* fromUriText, QelRavuCommand* command,
                           QelRavuReply* reply);
};

// Called once per sent command: with the first reply of a usable response,
// or with NULL (noResponse tells a timeout from an unusable answer). The
// reply lives only during the call.
typedef void (*QelRavuDialogResponseCallback)(QelRavuDialog* dialog, QelRavuReply* reply,
                                              QelTransaction* transaction, bool noResponse,
                                              void* userData);
// The refresh failed (send failure, a refusal or a silent peer).
typedef void (*QelRavuDialogRefreshFailedCallback)(QelRavuDialog* dialog,
                                                   QelRemoteEntity* remoteEntity);

struct QelRavuDialogRefresher
{
    uint32_t expires; // seconds; 0 while inactive
    QelTimer refreshTimer;
    QelTimer watchdogTimer;
    uint8_t active;
    uint8_t trafficSeen;
    uint8_t refreshPostponed;
    QelRavuDialog* dialog;
    QelRavuDialogRefreshFailedCallback refreshFailed;
    QelRavuCommandBody* refreshCommand; // heap copy, or NULL
    QelMutex lock;                      // expires, the flags and refreshCommand
};

struct QelRavuDialog
{
    uint32_t localId;
    uint32_t remoteId; // 0 until the peer's id is known
    QelReferenceCountedObject* owner;
    QelRemoteEntity* remoteEntity; // one reference, held from construction to destruction
    QelRavuSignalingStack* stack;
    const QelRavuDialogCommandTable* commandTable; // NULL for a publication
    QelRavuDialogRefresher refresher;
    QelAllocator* allocator; // the stack's internal allocator
    QelString localUri;      // "from" of our commands when not empty
};

QelRavuDialog* QelRavuDialogConstruct(QelRavuDialog* dialog, uint32_t localId,
                                      QelReferenceCountedObject* owner,
                                      QelRemoteEntity* remoteEntity, QelRavuSignalingStack* stack,
                                      const QelRavuDialogCommandTable* commandTable);
void QelRavuDialogDestruct(QelRavuDialog* dialog);

// The transaction, or NULL: before the peer's id is known only the commands
// that open a dialog (sessionInitiate, subscribe, publish) are sent.
QelTransaction* QelRavuDialogSendCommand(QelRavuDialog* dialog,
                                         const QelRavuCommandBody* commandBody,
                                         QelRavuDialogResponseCallback responseCallback,
                                         void* userData);
// The transaction callback SendCommand installs; record is its response record.
void QelRavuDialogProcessResponse(QelTransaction* transaction, QelResponse* response, void* record);
void QelRavuDialogProcessCommand(QelRavuDialog* dialog, const char* fromUriText,
                                 QelRavuCommand* command, QelRavuReply* reply);

// On the owner's count; at zero the owner's destroy callback runs.
void QelRavuDialogAddReference(QelRavuDialog* dialog);
void QelRavuDialogRemoveReference(QelRavuDialog* dialog);

uint32_t QelRavuDialogGetLocalTag(const QelRavuDialog* dialog);
uint32_t QelRavuDialogGetRemoteTag(const QelRavuDialog* dialog);
void QelRavuDialogSetRemoteTag(QelRavuDialog* dialog, uint32_t id);
// The URI's text form becomes the "from" of every later command.
bool QelRavuDialogSetLocalUri(QelRavuDialog* dialog, const QelUri* uri);

// Stores the callback and a copy of the body to send as refresh; a
// sessionInitiate's expires becomes the current refresh interval.
void QelRavuDialogRegisterRefreshFailedCallback(QelRavuDialog* dialog,
                                                const QelRavuCommandBody* commandBody,
                                                QelRavuDialogRefreshFailedCallback callback);
// Refreshes every expires / 2 seconds unless traffic came since the watchdog
// last looked; the watchdog (every 30 seconds) ends the refresh after a
// period without usable responses or incoming commands. A second start
// keeps the first interval.
void QelRavuDialogStartRefresh(QelRavuDialog* dialog, uint32_t expires);
void QelRavuDialogStopRefresh(QelRavuDialog* dialog);
// Traffic from the peer: the next refresh is not needed.
void QelRavuDialogPostponeRefresh(QelRavuDialog* dialog);
// Stops the refresh; true when it was running (the caller then reports).
bool QelRavuDialogRefresherDeactivate(QelRavuDialog* dialog);
