#pragma once
// The conversation every membership object embeds: its own dialog tag and
// the peer's, the owner it works for, the remote entity it talks to and the
// stack it sends through. It sends one command at a time and routes the
// response back to the owner.
#include <cstdint>

#include "QelVize.h"
#include "QelVizeSignalingStack.h"
#include "SDK/Qel/Os/QelReferenceCountedObject.h"
#include "SDK/Qel/ProtocolStack/QelRemoteEntity.h"

struct QelVizeDialog;

// An incoming command for the owner; it may change the reply's result.
struct QelVizeDialogCommandTable
{
    void (*processCommand)(QelVizeDialog* dialog, const char* from, QelVizeCommand* command,
                           QelVizeReply* reply);
};

// Called once per sent command: with the first reply of a usable response,
// or with NULL (noResponse tells a missing response from an unusable one).
typedef void (*QelVizeDialogResponseCallback)(QelVizeDialog* dialog, QelVizeReply* reply,
                                              QelTransaction* transaction, bool noResponse);

struct QelVizeDialog
{
    uint32_t localTag;
    uint32_t remoteTag; // 0 until known; read and written atomically
    QelReferenceCountedObject* owner;
    QelRemoteEntity* remote; // one reference from construction to destruction
    QelVizeSignalingStack* stack;
    const QelVizeDialogCommandTable* commandTable;
};

QelVizeDialog* QelVizeDialogConstruct(QelVizeDialog* dialog, uint32_t localTag,
                                      QelReferenceCountedObject* owner, QelRemoteEntity* remote,
                                      QelVizeSignalingStack* stack,
                                      const QelVizeDialogCommandTable* commandTable);
void QelVizeDialogDestruct(QelVizeDialog* dialog);
// NULL when nothing was sent: before the peer's tag is known only
// conferenceJoin and subscribe go out.
QelTransaction* QelVizeDialogSendCommand(QelVizeDialog* dialog, const QelVizeCommandBody* body,
                                         QelVizeDialogResponseCallback onResponse);
void QelVizeDialogProcessResponse(QelTransaction* transaction, QelResponse* response,
                                  void* context);
void QelVizeDialogProcessCommand(QelVizeDialog* dialog, const char* from, QelVizeCommand* command,
                                 QelVizeReply* reply);
void QelVizeDialogAddReference(QelVizeDialog* dialog);
void QelVizeDialogRemoveReference(QelVizeDialog* dialog);
uint32_t QelVizeDialogGetLocalTag(const QelVizeDialog* dialog);
uint32_t QelVizeDialogGetRemoteTag(const QelVizeDialog* dialog);
void QelVizeDialogSetRemoteTag(QelVizeDialog* dialog, uint32_t tag);
// Adopts the tag only while none is known; answers whether the dialog's
// tag now equals it.
bool QelVizeDialogAdoptRemoteTag_(QelVizeDialog* dialog, uint32_t tag);

// Sends a command whose body is made from a value the caller built, and
// destructs the value either way; false when nothing was sent.
template <class T>
bool QelVizeDialogSendValue_(QelVizeDialog* dialog, T* value,
                             QelVizeCommandBody* (*construct)(QelVizeCommandBody*, const T*,
                                                              QelAllocator*),
                             void (*destruct)(T*), QelVizeDialogResponseCallback onResponse)
{
    QelVizeCommandBody body;
    bool sent = false;
    if (construct(&body, value, dialog->stack->allocator) != nullptr)
    {
        sent = QelVizeDialogSendCommand(dialog, &body, onResponse) != nullptr;
        QelVizeCommandBodyDestruct(&body);
    }
    destruct(value);
    return sent;
}
