#pragma once
// The session protocol engine. So far it holds what its dialogs use: the
// timer manager of their refresh and watchdog timers, the allocator of
// message objects and the allocator of dialogs and small records; and it
// offers the services the dialogs send through and log with.
#include <cstddef>
#include <cstdint>

#include "QelRavu.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/ProtocolStack/QelRemoteEntity.h"
#include "SDK/Qel/ProtocolStack/QelTransaction.h"

struct QelRavuSignalingStack
{
    QelTimerManager* timerManager;
    QelAllocator* messageAllocator;
    QelAllocator* internalAllocator;
};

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

// One summary line per command, "--->" outgoing and "<---" incoming.
void QelRavuSignalingStackLogCommands_(const QelRavuCommands* commands, uint32_t transactionId,
                                       bool outgoing);
// One summary line per reply, named after the command body kind it
// answers, with the result's text; or the version mismatch.
void QelRavuSignalingStackLogReplies_(const QelRavuReplies* replies, uint32_t transactionId,
                                      QelInt bodyKind, bool outgoing);
