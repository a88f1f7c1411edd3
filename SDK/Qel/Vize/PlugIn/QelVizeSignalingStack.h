#pragma once
// The conference membership stack. The session protocol stack embeds one:
// it constructs it, names its tunnel, starts and stops it with itself,
// forwards memberships and handlers to it and hands it the membership
// packets that arrive inside sessions. The packets are message-stack
// packets whose bodies are "commands" and "replies" documents; they travel
// through a session tunnel, never a socket of their own.
//
// The mutex guards only the registry, the dialog counter and the handlers;
// no dialog, handler or protocol stack is called under it.
#include <cstddef>
#include <cstdint>

#include "QelVize.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/ProtocolStack/QelProtocolStack.h"
#include "SDK/Qel/ProtocolStack/QelRemoteEntity.h"
#include "SDK/Qel/ProtocolStack/QelTransaction.h"
#include "SDK/Qel/ProtocolStack/QelTransactionConfig.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelSubscription.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "SDK/Qel/Utils/QelUri.h"

// Dialog registries: local dialog tag -> dialog.
QEL_UNORDERED_DECLARE(QelUint32, QelVoidPtr)
QelSizeT QelDialogIdHash(const QelUint32* id);

struct QelVizeDialog;
struct QelVizeServerMember;
struct QelServerMember;
struct QelServerMembershipHandler;

struct QelVizeSignalingStack
{
    QelMutex mutex;
    QelProtocolStack protocolStack;
    QelTransactionConfig reliableConfig;
    QelUnordered_QelUint32__QelVoidPtr dialogs; // each entry holds a reference on the owner
    // Server members by the remote URI of the session that carries them
    // (several per key); each entry holds a reference on the member.
    QelUnordered_QelString__QelVoidPtr participants;
    uint32_t nextDialogId;
    QelMembershipHandler* membershipHandler;
    QelSubscriptionHandler* subscriptionHandler;
    QelAllocator* allocator;
};

QelVizeSignalingStack* QelVizeSignalingStackConstruct(QelVizeSignalingStack* stack,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator);
void QelVizeSignalingStackDestruct(QelVizeSignalingStack* stack);
// The URI's text becomes the name under which membership peers are reached
// through sessions.
bool QelVizeSignalingStackAddListener(QelVizeSignalingStack* stack, const QelUri* uri);
// False when it cannot start (for example when it already runs).
bool QelVizeSignalingStackStart(QelVizeSignalingStack* stack);
void QelVizeSignalingStackStop(QelVizeSignalingStack* stack);
QelMembership* QelVizeSignalingStackCreateMembership(QelVizeSignalingStack* stack,
                                                     const char* conference, QelSession* session,
                                                     QelMembershipHandler* handler,
                                                     const char* meshId);
void QelVizeSignalingStackSetMembershipHandler(QelVizeSignalingStack* stack,
                                               QelMembershipHandler* handler);
void QelVizeSignalingStackSetSubscriptionHandler(QelVizeSignalingStack* stack,
                                                 QelSubscriptionHandler* handler);
// A membership packet that arrived on the session (NUL-terminated; the
// length is not needed).
void QelVizeSignalingStackProcessMessage(QelVizeSignalingStack* stack, QelSession* session,
                                         const char* text, size_t length);

// Services of the dialogs.
QelTransaction* QelVizeSignalingStackSendCommands_(QelVizeSignalingStack* stack,
                                                   QelRemoteEntity* remote,
                                                   const QelVizeCommand* commands, size_t count,
                                                   QelTransactionCallback responseCallback,
                                                   void* data);
// Takes the next local dialog tag.
uint32_t QelVizeSignalingStackNextDialogId_(QelVizeSignalingStack* stack);
// False when the tag is registered already; the entry holds a reference on
// the dialog's owner.
bool QelVizeSignalingStackAddDialog_(QelVizeSignalingStack* stack, QelVizeDialog* dialog);
void QelVizeSignalingStackRemoveDialog_(QelVizeSignalingStack* stack, uint32_t localTag);
QelSubscription* QelVizeSignalingStackCreateSubscription_(QelVizeSignalingStack* stack,
                                                          QelRemoteEntity* remote,
                                                          const char* package,
                                                          const QelVector_QelString* resources,
                                                          QelSubscriptionHandler* handler);
// Hands a peer's subscription to the installed handler: the handler goes to
// *handlerOut (NULL when none is installed, and then *stateOut is left as
// it is); otherwise its AddSubscription status goes to *stateOut.
void QelVizeSignalingStackAddSubscription_(QelVizeSignalingStack* stack,
                                           QelServerSubscriber* subscriber,
                                           QelSubscriptionHandler** handlerOut,
                                           const QelUri* subscriberUri, const char* package,
                                           const QelVector_QelString* resources, int32_t* stateOut);
// The participant registry of the server side. CheckOut gives the member
// registered under the session URI for the conference, with a reference for
// the caller, or NULL; Remove drops the member's entry (nothing when none).
bool QelVizeSignalingStackAddParticipant_(QelVizeSignalingStack* stack,
                                          QelVizeServerMember* member);
QelServerMember* QelVizeSignalingStackCheckOutParticipant_(QelVizeSignalingStack* stack,
                                                           const char* uriText,
                                                           const char* conferenceId);
void QelVizeSignalingStackRemoveParticipant_(QelVizeSignalingStack* stack,
                                             QelVizeServerMember* member);
// Hands a peer's join to the installed membership handler: the handler goes
// to *handlerOut (written atomically; NULL when none is installed), its
// JoinConference answer to *acceptedOut (false when it has none).
void QelVizeSignalingStackJoinConference_(QelVizeSignalingStack* stack, QelServerMember* member,
                                          QelServerMembershipHandler** handlerOut,
                                          QelSession* session, const char* conferenceId,
                                          const char* meshId, bool* acceptedOut);
QelSession* QelVizeSignalingStackGetSessionFromRemote_(QelVizeSignalingStack* stack,
                                                       QelRemoteEntity* remote);
void QelVizeSignalingStackLogCommands_(const QelVizeCommands* commands, uint32_t requestId,
                                       bool outgoing);
void QelVizeSignalingStackLogReplies_(const QelVizeReplies* replies, uint32_t requestId,
                                      QelInt commandSelector, bool outgoing);

// The tunnel that carries a remote entity's packets in a session: each
// packet goes out as a "genericCommand" with protocol "VIZE".
struct QelSessionTunnel
{
    QelPsTunnel base;    // first member: the send and destroy slots
    QelSession* session; // one reference
    QelRemoteEntity* remote;
    QelAllocator* allocator;
};

QelPsTunnel* QelSessionTunnelCreate(QelRemoteEntity* remote, void* session,
                                    QelAllocator* allocator);
