/*
 * Connects VIZE dialogs to the protocol stack and keeps the registries through which they are
 * found. An incoming request is parsed and checked for its version, then its commands go one after
 * another to an existing dialog or to a newly created subscriber or member, and the results return
 * in one replies document. Outgoing commands are encoded into a request, and packets travel as
 * session messages through a tunnel. One mutex guards the dialog counter, both registries and the
 * two application handlers; it is released before a handler is called or a registry reference is
 * dropped, since either may lead back into the stack.
 */
#include "QelVizeSignalingStack.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "QelVizeDialog.h"
#include "QelVizeMembership.h"
#include "QelVizePlugInInternal.h"
#include "QelVizeResultCode.h"
#include "QelVizeServerMember.h"
#include "QelVizeServerSubscriber.h"
#include "QelVizeSubscription.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelUint32, QelVoidPtr)

QelSizeT QelDialogIdHash(const QelUint32* id)
{
    // Dialog ids are handed out consecutively, so the number itself already spreads well enough to
    // serve as its hash.
    return *id;
}

namespace
{

constexpr QelSizeT kInitialBuckets = 16;
// Written into outgoing documents and demanded of incoming ones: ProcessRequest abandons a request
// that carries another number.
constexpr QelUint kVersion = 5;
// The peer's reader takes no packet text longer than this.
constexpr size_t kMaxPacketText = 10240;

QelLogCategory Category()
{
    return QelVizeSignalingGetLogCategory_();
}

typedef QelListNode_QelPair_QelString__QelVoidPtr ParticipantNode;

// Empties a registry one entry at a time; each entry's reference is dropped
// outside the mutex, as its object may go with it.
template <class Map, class Node>
void Drain(QelVizeSignalingStack* stack, Map* map, Node* (*begin)(Map*), Node* (*end)(Map*),
           Node* (*erase)(Map*, Node*), void (*release)(void*))
{
    // The first entry is looked up afresh on each pass, because releasing an object may remove
    // further entries and no iterator would survive that. With three entries the mutex is taken
    // four times, the last time to find the map empty.
    for (;;)
    {
        void* object = nullptr;
        {
            QelMutexLocker lock(&stack->mutex);
            Node* first = begin(map);
            if (first == end(map))
                return;
            // Copied out first, as erasing the entry ends the node that holds the pointer.
            object = first->value.second;
            erase(map, first);
        }
        release(object);
    }
}

const char* Arrow(bool outgoing)
{
    return outgoing ? "--->" : "<---";
}

// The caller passes its own function name, so that the log line names the sender rather than this
// helper.
void LogSent(const char* function, const QelString* text)
{
    if (QelLogHasListener_(QEL_LOG_LEVEL_SENT, Category()))
        QelLogDo_(QEL_LOG_LEVEL_SENT, Category(), __FILE__, __LINE__, function,
                  QelStringGetCStr(text));
}

// ";tag=" and 16 upper-case hexadecimal digits of 8 random bytes.
void AppendRandomTag(QelString* text)
{
    uint8_t bytes[8] = {};
    QelRandomGetBytes(bytes, sizeof bytes);
    // Five characters of prefix, 16 digits and the terminator make 22, which is 6 + 2 * 8.
    char tag[6 + 2 * sizeof bytes];
    int at = snprintf(tag, sizeof tag, ";tag=");
    for (uint8_t b : bytes)
        at += snprintf(tag + at, sizeof tag - at, "%02X", b);
    QelStringAppendCStr(text, tag);
}

// Abandons a request: the peer's transaction runs into its timeout.
void Abandon(QelRemoteEntity* remote, QelTransaction* transaction)
{
    QelRemoteEntitySendResponse(remote, nullptr, transaction);
}

QelVizeDialog* FindDialog(QelVizeSignalingStack* stack, uint32_t tag)
{
    QelMutexLocker lock(&stack->mutex);
    auto* found = QelUnordered_QelUint32__QelVoidPtrFind(&stack->dialogs, &tag);
    if (found == QelUnordered_QelUint32__QelVoidPtrEnd(&stack->dialogs))
        return nullptr;
    auto* dialog = static_cast<QelVizeDialog*>(found->value.second);
    // Taken while the mutex is still held. Otherwise another thread could remove the dialog
    // between the lookup and this line and drop its last reference.
    QelVizeDialogAddReference(dialog);
    return dialog;
}

// The dialog a command is for, with a reference for the caller, or NULL with
// the error result to answer.
QelVizeDialog* DialogFor(QelVizeSignalingStack* stack, QelRemoteEntity* remote,
                         const QelVizeCommand* command, int32_t* result)
{
    // The ids are named from the peer's side: its local tag is this side's remote tag, and the
    // remote tag it sends, if there is one, is the number this stack gave the dialog. A command
    // without a remote tag can only open a new dialog.
    const uint32_t local = command->base.dialogId.local;
    const QelUint* remoteTag =
        QelProtocolDialogIdGetRemote(const_cast<QelProtocolDialogId*>(&command->base.dialogId));
    *result = QEL_VIZE_RESULT_UNKNOWN_DIALOG;
    if (remoteTag != nullptr)
    {
        QelVizeDialog* dialog = FindDialog(stack, *remoteTag);
        if (dialog == nullptr)
            return nullptr;
        // Refusal leaves the preset UNKNOWN_DIALOG as the answer, and the reference from
        // FindDialog has to be given back first.
        if (!QelVizeDialogAdoptRemoteTag_(dialog, local))
        {
            QelVizeDialogRemoveReference(dialog);
            return nullptr;
        }
        return dialog;
    }
    // Only a subscribe or a conference join may open a dialog. Another kind without a remote tag
    // is answered with the preset UNKNOWN_DIALOG.
    const QelInt kind = QelVizeCommandBodyGetSelector(&command->commandBody);
    if (kind != QELCMCPCOMMANDBODY_subscribe && kind != QELCMCPCOMMANDBODY_conferenceJoin)
        return nullptr;
    {
        // The handler is only tested here, before anything is created. The lock ends with this
        // block because the calls that follow take the same mutex themselves.
        QelMutexLocker lock(&stack->mutex);
        const bool handled = kind == QELCMCPCOMMANDBODY_subscribe
                                 ? stack->subscriptionHandler != nullptr
                                 : stack->membershipHandler != nullptr;
        if (!handled)
        {
            *result = QEL_VIZE_RESULT_NOT_IMPLEMENTED;
            return nullptr;
        }
    }
    const uint32_t tag = QelVizeSignalingStackNextDialogId_(stack);
    QelVizeDialog* dialog = nullptr;
    QelVizeServerMember* member = nullptr;
    if (kind == QELCMCPCOMMANDBODY_subscribe)
    {
        QelVizeServerSubscriber* s = QelVizeServerSubscriberCreate(tag, remote, stack);
        dialog = s == nullptr ? nullptr : QelVizeServerSubscriberGetDialog(s);
    }
    else
    {
        member = QelVizeServerMemberCreate(tag, remote, stack);
        dialog = member == nullptr ? nullptr : QelVizeServerMemberGetDialog(member);
    }
    if (dialog == nullptr)
        return nullptr;
    // The creation reference becomes the caller's.
    if (!QelVizeSignalingStackAddDialog_(stack, dialog))
    {
        // Drops the creation reference. The registry took none, as it refused the dialog.
        QelVizeDialogRemoveReference(dialog);
        return nullptr;
    }
    // Members get a second entry, by client URI, so that subscribers of the same client can find
    // them. If that fails, the dialog entry is undone before the creation reference is dropped, so
    // that the registry does not keep a half-registered member.
    if (member != nullptr && !QelVizeSignalingStackAddParticipant_(stack, member))
    {
        QelVizeSignalingStackRemoveDialog_(stack, QelVizeDialogGetLocalTag(dialog));
        QelVizeDialogRemoveReference(dialog);
        return nullptr;
    }
    QelVizeDialogSetRemoteTag(dialog, local);
    return dialog;
}

// Works through one request and answers it with a single response. A request that cannot be
// parsed, has the wrong version or whose answer cannot be built is abandoned instead. Commands
// processed before such a building failure keep their effect, although the peer gets no reply for
// them.
void ProcessRequest(QelProtocolStack*, QelRemoteEntity* remote, QelTransaction* transaction,
                    QelRequest* request, void* userData)
{
    auto* stack = static_cast<QelVizeSignalingStack*>(userData);
    const uint32_t transactionId = QelTransactionGetId(transaction);
    const QelString* text = QelRequestGetUnparsedWithString_(request);
    QelVizeCommands* commands =
        text == nullptr ? nullptr
                        : QelVizeCommandsCreateFromXmlWithLength(
                              QelStringGetCStr(text), QelStringGetLength(text), stack->allocator);
    if (commands == nullptr)
    {
        QEL_LOG_ERROR(Category(), "Could not parse request %u", transactionId);
        Abandon(remote, transaction);
        return;
    }
    QEL_LOG_RECEIVED(Category(), "%s", QelStringGetCStr(text));
    QelVizeSignalingStackLogCommands_(commands, transactionId, false);
    if (commands->attributes.version != kVersion)
    {
        QEL_LOG_ERROR(Category(), "Invalid VIZE version used by %s", QelRemoteEntityGetUri(remote));
        Abandon(remote, transaction);
        QelVizeCommandsDestroy(commands);
        return;
    }
    const QelUint* atomic = QelVizeCommandsGetAtomicAttribute(commands);
    // With the attribute at 2 or 3 the batch stops after the first command whose result is not OK.
    // Of three commands where the second fails, two replies are sent and the third command is not
    // processed; the first is not undone.
    const bool atomicBatch = atomic != nullptr && (*atomic == 2 || *atomic == 3);
    const char* from = QelVizeCommandsGetFrom(commands);

    QelVector_QelVizeReply replies;
    QelVector_QelVizeReplyConstructDefault(&replies, stack->allocator);
    bool built = true;
    for (QelVizeCommand* c = commands->command.begin; c != commands->command.end && built; ++c)
    {
        int32_t result = QEL_VIZE_RESULT_OK;
        // The reference that comes with the dialog is dropped on each path below, after the
        // command has been processed. For a new dialog this is the creation reference, so from
        // then on the registry keeps it alive.
        QelVizeDialog* dialog = DialogFor(stack, remote, c, &result);
        QelVizeReply reply;
        if (dialog != nullptr)
        {
            QelProtocolDialogId id;
            built = QelProtocolDialogIdConstruct(&id, c->base.dialogId.local, stack->allocator) !=
                    nullptr;
            if (!built)
            {
                QelVizeDialogRemoveReference(dialog);
                break;
            }
            // The reply carries the pair as the peer sees it. If the peer opened a dialog with
            // local tag 7 and this stack numbered it 3, the reply says local 7 and remote 3, and
            // the peer's next command can name 3.
            QelProtocolDialogIdSetRemote(&id, QelVizeDialogGetLocalTag(dialog));
            built =
                QelVizeReplyConstruct(&reply, &id, QEL_VIZE_RESULT_OK, stack->allocator) != nullptr;
            QelProtocolDialogIdDestruct(&id);
            if (built)
            {
                QelVizeDialogProcessCommand(dialog, from, c, &reply);
                // Read back because the dialog changes the prepared OK when it refuses the
                // command. The value also decides whether an atomic batch stops.
                result = static_cast<int32_t>(reply.attributes.result);
            }
            QelVizeDialogRemoveReference(dialog);
        }
        else
            built = QelVizeReplyConstruct(&reply, &c->base.dialogId, static_cast<QelUint>(result),
                                          stack->allocator) != nullptr;
        if (!built)
            break;
        built = QelVector_QelVizeReplyPushBack(&replies, &reply);
        QelVizeReplyDestruct(&reply);
        if (atomicBatch && result != QEL_VIZE_RESULT_OK)
            break;
    }

    bool sent = false;
    QelVizeRepliesContent content;
    // The document is built in layers, content, then replies, then text, then response, and each
    // layer is destructed only if its construction succeeded. sent becomes true only when the
    // innermost step is reached, so a failure at an earlier layer ends in Abandon.
    if (built &&
        QelVizeRepliesContentConstructReply(&content, &replies, stack->allocator) != nullptr)
    {
        QelVizeReplies document;
        if (QelVizeRepliesConstruct(&document, QelRemoteEntityGetLocalUri(remote), &content,
                                    kVersion, stack->allocator) != nullptr)
        {
            QelString out;
            QelStringConstructDefault(&out, stack->allocator);
            QelResponse response;
            if (QelVizeRepliesEncodeRoot(&document, false, true, &out) &&
                QelResponseConstruct(&response, QelStringGetCStr(&out), 0, stack->allocator) !=
                    nullptr)
            {
                sent = true;
                QelRemoteEntitySendResponse(remote, &response, transaction);
                QelResponseDestruct(&response);
                LogSent("QelVizeSignalingStackProcessRequest", &out);
                QelVizeSignalingStackLogReplies_(
                    &document, transactionId,
                    QelVizeCommandBodyGetSelector(&commands->command.begin->commandBody), true);
            }
            QelStringDestruct(&out);
            QelVizeRepliesDestruct(&document);
        }
        QelVizeRepliesContentDestruct(&content);
    }
    if (!sent)
        Abandon(remote, transaction);
    QelVector_QelVizeReplyDestruct(&replies);
    QelVizeCommandsDestroy(commands);
}

// ------------------------------------------------------------ session tunnel

struct AckRecord
{
    // Carries what the acknowledgement needs from TunnelSend to ProcessAck. While a record is
    // pending, a reference on the tunnel's remote entity is held for it.
    QelSessionTunnel* tunnel;
    QelVector_QelTransactionPtr* transactions;
};

void ProcessAck(QelSession*, void* data, bool ok)
{
    auto* record = static_cast<AckRecord*>(data);
    QelSessionTunnel* tunnel = record->tunnel;
    // Remote and allocator are copied out here because the tunnel may be gone by the end of this
    // function. The record is freed before the remote reference is dropped for the same reason.
    QelRemoteEntity* remote = tunnel->remote;
    QelAllocator* allocator = tunnel->allocator;
    QelRemoteEntityTunnelSendAck(remote, ok, record->transactions);
    QelAllocatorDeallocate(allocator, record, sizeof *record);
    // The tunnel may go with the remote entity.
    QelRemoteEntityRemoveReference(remote);
}

// Sends one packet as a session message and arranges for ProcessAck to report its outcome. A text
// of 10240 characters still passes and one of 10241 is refused. False means that nothing remains
// pending from this call.
bool TunnelSend(QelPsTunnel* base, const char* text, size_t length,
                QelVector_QelTransactionPtr* transactions)
{
    auto* tunnel = reinterpret_cast<QelSessionTunnel*>(base);
    if (length > kMaxPacketText)
    {
        QEL_LOG_ERROR(Category(), "Packet of %zu characters too long for the session", length);
        return false;
    }
    auto* record =
        static_cast<AckRecord*>(QelAllocatorAllocate(tunnel->allocator, sizeof(AckRecord)));
    if (record == nullptr)
        return false;
    *record = AckRecord{tunnel, transactions};
    // Taken before the send, because the acknowledgement may come before the send call returns,
    // and ProcessAck drops this reference.
    QelRemoteEntityAddReference(tunnel->remote);
    if (QelSessionSendMessageEx(tunnel->session, "VIZE", text, static_cast<uint32_t>(length),
                                ProcessAck, record))
        return true;
    // The message was not accepted, so the record and the reference that ProcessAck would have
    // released are given back here.
    QelAllocatorDeallocate(tunnel->allocator, record, sizeof *record);
    QelRemoteEntityRemoveReference(tunnel->remote);
    return false;
}

// Gives back the session reference taken in QelSessionTunnelCreate. The cast back from the base,
// here and in TunnelSend, needs base to stay the first field of QelSessionTunnel.
void TunnelDestroy(QelPsTunnel* base)
{
    auto* tunnel = reinterpret_cast<QelSessionTunnel*>(base);
    QelSessionRemoveReference(tunnel->session);
    QelPsTunnelDestruct(&tunnel->base);
    QelAllocatorDeallocate(tunnel->allocator, tunnel, sizeof *tunnel);
}

const QelPsTunnelPlugIn kTunnelTable = {TunnelSend, TunnelDestroy};

} // namespace

QelPsTunnel* QelSessionTunnelCreate(QelRemoteEntity* remote, void* session, QelAllocator* allocator)
{
    auto* tunnel =
        static_cast<QelSessionTunnel*>(QelAllocatorAllocate(allocator, sizeof(QelSessionTunnel)));
    if (tunnel == nullptr)
        return nullptr;
    // The table routes the protocol stack's send and destroy calls for this tunnel to the two
    // functions above.
    QelPsTunnelConstructBase(&tunnel->base, &kTunnelTable);
    tunnel->session = static_cast<QelSession*>(session);
    // Stored without a reference of its own, since the remote entity holds the tunnel and a count
    // in both directions would keep the two alive for good. The session is counted, as the tunnel
    // uses it for sending until it is destroyed.
    tunnel->remote = remote;
    tunnel->allocator = allocator;
    QelSessionAddReference(tunnel->session);
    return &tunnel->base;
}

// ---------------------------------------------------------------- the stack

QelVizeSignalingStack* QelVizeSignalingStackConstruct(QelVizeSignalingStack* stack,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator)
{
    stack->allocator = allocator;
    stack->nextDialogId = 1;
    stack->membershipHandler = nullptr;
    stack->subscriptionHandler = nullptr;
    // Counts the parts constructed so far, so that a failure destructs just those, in reverse
    // order. If the dialog map fails, built is 3, and the configuration, the protocol stack and
    // the mutex are taken down. A new part needs its own step both in the chain and in the cleanup
    // below.
    int built = 0;
    if (QelMutexConstruct(&stack->mutex) != nullptr && ++built &&
        QelProtocolStackConstruct(&stack->protocolStack, timerManager, stack, allocator) !=
            nullptr &&
        ++built && QelTransactionConfigConstructReliable(&stack->reliableConfig) != nullptr &&
        ++built &&
        QelUnordered_QelUint32__QelVoidPtrConstruct(
            &stack->dialogs, QelDialogIdHash, kInitialBuckets, allocator, allocator) != nullptr &&
        ++built &&
        QelUnordered_QelString__QelVoidPtrConstruct(&stack->participants, QelStringKeyHash,
                                                    kInitialBuckets, allocator,
                                                    allocator) != nullptr)
    {
        // Commands leave at once rather than waiting to share a packet.
        QelTransactionConfigSetSendDelay(&stack->reliableConfig, 0);
        // Registered last, when the registries that ProcessRequest uses exist.
        QelProtocolStackRegisterRequestCallback(&stack->protocolStack, ProcessRequest);
        return stack;
    }
    if (built >= 4)
        QelUnordered_QelUint32__QelVoidPtrDestruct(&stack->dialogs);
    if (built >= 3)
        QelTransactionConfigDestruct(&stack->reliableConfig);
    if (built >= 2)
        QelProtocolStackDestruct(&stack->protocolStack);
    if (built >= 1)
        QelMutexDestruct(&stack->mutex);
    return nullptr;
}

void QelVizeSignalingStackDestruct(QelVizeSignalingStack* stack)
{
    QelProtocolStackStop(&stack->protocolStack);
    // Members still registered lose the registry's reference first; their
    // dialogs go with the dialog registry, while the protocol stack their
    // remote entities belong to still exists.
    Drain(stack, &stack->participants, QelUnordered_QelString__QelVoidPtrBegin,
          QelUnordered_QelString__QelVoidPtrEnd, QelUnordered_QelString__QelVoidPtrErase,
          [](void* member)
          { QelVizeServerMemberRemoveReference(static_cast<QelVizeServerMember*>(member)); });
    // The maps hold plain pointers, so destructing one releases no object. That is why each is
    // drained first.
    QelUnordered_QelString__QelVoidPtrDestruct(&stack->participants);
    Drain(stack, &stack->dialogs, QelUnordered_QelUint32__QelVoidPtrBegin,
          QelUnordered_QelUint32__QelVoidPtrEnd, QelUnordered_QelUint32__QelVoidPtrErase,
          [](void* dialog) { QelVizeDialogRemoveReference(static_cast<QelVizeDialog*>(dialog)); });
    QelUnordered_QelUint32__QelVoidPtrDestruct(&stack->dialogs);
    QelProtocolStackDestruct(&stack->protocolStack);
    QelTransactionConfigDestruct(&stack->reliableConfig);
    // Last, because both drains lock it.
    QelMutexDestruct(&stack->mutex);
}

bool QelVizeSignalingStackAddListener(QelVizeSignalingStack* stack, const QelUri* uri)
{
    QelString text;
    QelStringConstructDefault(&text, stack->allocator);
    QelUriAppendToString(uri, &text);
    // Registers the tunnel creator together with the listening address, so that the protocol stack
    // can build a session tunnel for a remote entity when it needs one.
    QelProtocolStackSetTunnelInfo(&stack->protocolStack, QelStringGetCStr(&text),
                                  &stack->reliableConfig, QelSessionTunnelCreate);
    QelStringDestruct(&text);
    return true;
}

bool QelVizeSignalingStackStart(QelVizeSignalingStack* stack)
{
    return QelProtocolStackStart(&stack->protocolStack);
}

void QelVizeSignalingStackStop(QelVizeSignalingStack* stack)
{
    QelProtocolStackStop(&stack->protocolStack);
}

// Opens a membership on the client side: a remote entity under a freshly tagged address, a
// membership with a new dialog number, and an entry in the dialog registry. It returns NULL if the
// remote entity, the membership or the entry fails. On success the creation reference is not
// dropped here and comes in addition to the registry's.
QelMembership* QelVizeSignalingStackCreateMembership(QelVizeSignalingStack* stack,
                                                     const char* conference, QelSession* session,
                                                     QelMembershipHandler* handler,
                                                     const char* meshId)
{
    QelString address;
    QelStringConstructDefault(&address, stack->allocator);
    QelSessionGetRemoteUri(session, &address);
    AppendRandomTag(&address);
    QelRemoteEntity* remote =
        QelProtocolStackGetRemoteTunnel(&stack->protocolStack, QelStringGetCStr(&address), session);
    QelMembership* result = nullptr;
    if (remote != nullptr)
    {
        QelVizeMembership* membership = QelVizeMembershipCreate(
            QelVizeSignalingStackNextDialogId_(stack), remote, conference, handler, meshId, stack);
        // Each membership has its own tagged address on this side too.
        QelStringAssignCStr(&address, "");
        AppendRandomTag(&address);
        QelRemoteEntityAddLocalTag_(remote, QelStringGetCStr(&address));
        if (membership != nullptr)
        {
            if (QelVizeSignalingStackAddDialog_(stack, QelVizeMembershipGetDialog(membership)))
                result = QelVizeMembershipGetMembership(membership);
            else
                QelVizeMembershipRemoveReference(membership);
        }
        // Gives back the reference obtained with the remote entity, whether or not a membership
        // came of it.
        QelRemoteEntityRemoveReference(remote);
    }
    QelStringDestruct(&address);
    return result;
}

void QelVizeSignalingStackSetMembershipHandler(QelVizeSignalingStack* stack,
                                               QelMembershipHandler* handler)
{
    // Locked because DialogFor and JoinConference_ read the pointer on other threads. While it is
    // NULL, a conference join that opens a dialog is answered with NOT_IMPLEMENTED.
    QelMutexLocker lock(&stack->mutex);
    stack->membershipHandler = handler;
}

void QelVizeSignalingStackSetSubscriptionHandler(QelVizeSignalingStack* stack,
                                                 QelSubscriptionHandler* handler)
{
    // While no handler is set, DialogFor turns away new subscribes, including those for the
    // built-in packages that would not need the handler.
    QelMutexLocker lock(&stack->mutex);
    stack->subscriptionHandler = handler;
}

// Offers the subscription to the application's handler. *handlerOut tells the caller whether there
// was one; without it *stateOut is left alone, so the caller must preset it, as ProcessSubscribe
// does with -1.
void QelVizeSignalingStackAddSubscription_(QelVizeSignalingStack* stack,
                                           QelServerSubscriber* subscriber,
                                           QelSubscriptionHandler** handlerOut,
                                           const QelUri* subscriberUri, const char* package,
                                           const QelVector_QelString* resources, int32_t* stateOut)
{
    QelSubscriptionHandler* handler;
    {
        // The pointer is copied under the lock and called after it, so that the handler may call
        // functions of the stack that take the mutex.
        QelMutexLocker lock(&stack->mutex);
        handler = stack->subscriptionHandler;
        *handlerOut = handler;
    }
    if (handler == nullptr)
        return;
    // On the server side the installed handler starts with the server table.
    auto* server = reinterpret_cast<QelServerSubscriptionHandler*>(handler);
    *stateOut =
        server->table->AddSubscription(server, subscriber, subscriberUri, package, resources);
}

// Entry for messages received on a session. The session stands for the tunnel the packet came
// through; the length is not passed on, so the text must be terminated.
void QelVizeSignalingStackProcessMessage(QelVizeSignalingStack* stack, QelSession* session,
                                         const char* text, size_t)
{
    QelProtocolStackProcessPacketFromTunnel(&stack->protocolStack, text, session);
}

// Wraps the commands in one document, encodes it and sends it as a request. NULL means that a step
// failed and nothing is logged as sent. The document and its text are temporary and are destructed
// before the return.
QelTransaction* QelVizeSignalingStackSendCommands_(QelVizeSignalingStack* stack,
                                                   QelRemoteEntity* remote,
                                                   const QelVizeCommand* commands, size_t count,
                                                   QelTransactionCallback responseCallback,
                                                   void* data)
{
    QelVizeCommands document;
    if (QelVizeCommandsConstruct(&document, QelRemoteEntityGetLocalUri(remote), commands, count,
                                 kVersion, stack->allocator) == nullptr)
        return nullptr;
    QelTransaction* transaction = nullptr;
    QelString text;
    QelStringConstructDefault(&text, stack->allocator);
    if (QelVizeCommandsEncodeRoot(&document, false, true, &text))
    {
        QelRequest request;
        if (QelRequestConstruct(&request, QelStringGetCStr(&text), 0, stack->allocator) != nullptr)
        {
            transaction = QelRemoteEntitySendRequest(remote, &request, responseCallback, data);
            QelRequestDestruct(&request);
        }
    }
    // Logged after sending, since the transaction supplies the request number for the log line.
    if (transaction != nullptr)
    {
        LogSent("QelVizeSignalingStackSendCommands_", &text);
        QelVizeSignalingStackLogCommands_(&document, QelTransactionGetId(transaction), true);
    }
    QelStringDestruct(&text);
    QelVizeCommandsDestruct(&document);
    return transaction;
}

uint32_t QelVizeSignalingStackNextDialogId_(QelVizeSignalingStack* stack)
{
    // Two threads must not receive the same number, as it is the dialog's key in the registry. The
    // first number is 1.
    QelMutexLocker lock(&stack->mutex);
    return stack->nextDialogId++;
}

bool QelVizeSignalingStackAddDialog_(QelVizeSignalingStack* stack, QelVizeDialog* dialog)
{
    QelPair_QelUint32__QelVoidPtr entry{QelVizeDialogGetLocalTag(dialog), dialog};
    QelMutexLocker lock(&stack->mutex);
    QelUnordered_QelUint32__QelVoidPtrInsertResult r =
        QelUnordered_QelUint32__QelVoidPtrInsert(&stack->dialogs, &entry);
    // A tag that is already registered comes back with second false and is refused, so an existing
    // dialog is not replaced. No reference is taken in that case.
    if (r.first == nullptr || !r.second)
        return false;
    // Counted before the mutex is released. Otherwise another thread could find the new entry and
    // remove it, dropping a reference that had not been taken yet.
    QelVizeDialogAddReference(dialog);
    return true;
}

// Removes the entry and drops the registry's reference. An unknown tag does nothing, so a second
// removal of the same dialog is harmless. A caller that still needs the object afterwards must
// hold its own reference, as the subscriber's End does.
void QelVizeSignalingStackRemoveDialog_(QelVizeSignalingStack* stack, uint32_t localTag)
{
    QelVizeDialog* dialog = nullptr;
    {
        QelMutexLocker lock(&stack->mutex);
        auto* found = QelUnordered_QelUint32__QelVoidPtrFind(&stack->dialogs, &localTag);
        if (found == QelUnordered_QelUint32__QelVoidPtrEnd(&stack->dialogs))
            return;
        dialog = static_cast<QelVizeDialog*>(found->value.second);
        QelUnordered_QelUint32__QelVoidPtrErase(&stack->dialogs, found);
    }
    // The owner may go with this reference: no lock of the stack is held.
    QelVizeDialogRemoveReference(dialog);
}

QelSubscription* QelVizeSignalingStackCreateSubscription_(QelVizeSignalingStack* stack,
                                                          QelRemoteEntity* remote,
                                                          const char* package,
                                                          const QelVector_QelString* resources,
                                                          QelSubscriptionHandler* handler)
{
    QelVizeSubscription* s = QelVizeSubscriptionCreate(QelVizeSignalingStackNextDialogId_(stack),
                                                       remote, package, resources, handler, stack);
    if (s == nullptr)
        return nullptr;
    // On success the new subscription has two references, the registry's and the one from its
    // creation, which this function leaves in place. On failure the creation reference is dropped
    // and the object goes.
    if (!QelVizeSignalingStackAddDialog_(stack, &s->dialog))
    {
        QelVizeDialogRemoveReference(&s->dialog);
        return nullptr;
    }
    return &s->subscription;
}

namespace
{

// The participant key of a member: the remote URI of the session that
// carries its dialog. False when the session names none.
bool ParticipantKey(QelVizeSignalingStack* stack, QelVizeServerMember* member, QelString* key)
{
    // The result depends on the dialog's remote entity still having its tunnel. Adding and
    // removing a member both compute the key this way, so the URI has to be the same at both times
    // for the entry to be found.
    QelSession* session = QelVizeSignalingStackGetSessionFromRemote_(stack, member->dialog.remote);
    return session != nullptr && QelSessionGetRemoteUri(session, key);
}

// The first entry under the key whose member passes the test, or NULL; the
// stack mutex is held.
template <class Test>
ParticipantNode* FindParticipant(QelVizeSignalingStack* stack, const QelString* key, Test test)
{
    // One client can have several members, one for each conference it joined, for example, and
    // they share a key. The URI therefore only narrows the search, and the test picks the entry.
    auto range = QelUnordered_QelString__QelVoidPtrEqualRange(&stack->participants, key);
    for (ParticipantNode* it = range.first; it != range.second;
         it = QelListNodeOf_<ParticipantNode>(it->links.next))
        if (test(static_cast<QelVizeServerMember*>(it->value.second)))
            return it;
    return nullptr;
}

} // namespace

bool QelVizeSignalingStackAddParticipant_(QelVizeSignalingStack* stack, QelVizeServerMember* member)
{
    QelPair_QelString__QelVoidPtr entry;
    QelStringConstructDefault(&entry.first, stack->allocator);
    entry.second = member;
    bool inserted = false;
    if (ParticipantKey(stack, member, &entry.first))
    {
        // Taken before the entry becomes visible, because another thread could remove the member
        // as soon as the mutex is free. A failed insertion gives it back below.
        QelVizeServerMemberAddReference(member);
        {
            QelMutexLocker lock(&stack->mutex);
            inserted =
                QelUnorderedInsert__QelString__QelVoidPtr(&stack->participants, &entry) != nullptr;
        }
        if (!inserted)
        {
            QEL_LOG_ERROR(Category(), "Multimap Insert failed when adding %s",
                          QelStringGetCStr(&entry.first));
            QelVizeServerMemberRemoveReference(member);
        }
    }
    QelStringDestruct(&entry.first);
    return inserted;
}

QelServerMember* QelVizeSignalingStackCheckOutParticipant_(QelVizeSignalingStack* stack,
                                                           const char* uriText,
                                                           const char* conferenceId)
{
    QelString key;
    if (QelStringConstructCStr(&key, uriText, stack->allocator) == nullptr)
        return nullptr;
    QelServerMember* found = nullptr;
    {
        QelMutexLocker lock(&stack->mutex);
        // The conference test runs with the stack mutex held, so it must not call back into
        // functions of the stack that lock it.
        if (ParticipantNode* node =
                FindParticipant(stack, &key,
                                [conferenceId](QelVizeServerMember* m)
                                { return QelVizeServerMemberIsInConference_(m, conferenceId); }))
        {
            auto* member = static_cast<QelVizeServerMember*>(node->value.second);
            // Taken under the mutex, so the member cannot disappear between the lookup and the
            // return. It belongs to the caller, who must drop it, as the subscriber's
            // AttachToMember does after attaching.
            QelVizeServerMemberAddReference(member);
            found = QelVizeServerMemberCastToServerMember(member);
        }
    }
    QelStringDestruct(&key);
    return found;
}

void QelVizeSignalingStackRemoveParticipant_(QelVizeSignalingStack* stack,
                                             QelVizeServerMember* member)
{
    QelString key;
    QelStringConstructDefault(&key, stack->allocator);
    bool removed = false;
    if (ParticipantKey(stack, member, &key))
    {
        QelMutexLocker lock(&stack->mutex);
        // The member's own entry: another member of the same client in the
        // same conference keeps its entry.
        if (ParticipantNode* node = FindParticipant(
                stack, &key, [member](QelVizeServerMember* m) { return m == member; }))
        {
            QelUnordered_QelString__QelVoidPtrErase(&stack->participants, node);
            removed = true;
        }
    }
    QelStringDestruct(&key);
    // The member may go with this reference: no lock of the stack is held.
    if (removed)
        QelVizeServerMemberRemoveReference(member);
}

// Asks the application's handler whether the member may join. Without a handler *acceptedOut is
// left alone, so the caller has to preset it; a handler whose JoinConference slot is empty counts
// as a refusal.
void QelVizeSignalingStackJoinConference_(QelVizeSignalingStack* stack, QelServerMember* member,
                                          QelServerMembershipHandler** handlerOut,
                                          QelSession* session, const char* conferenceId,
                                          const char* meshId, bool* acceptedOut)
{
    QelServerMembershipHandler* handler;
    {
        QelMutexLocker lock(&stack->mutex);
        // On the server side the installed handler starts with the server
        // table.
        handler = reinterpret_cast<QelServerMembershipHandler*>(stack->membershipHandler);
        // Published before JoinConference is called, so that code running during that call already
        // finds the member's handler. The release store lets a thread that reads the pointer with
        // acquire also see what was written before it.
        std::atomic_ref<QelServerMembershipHandler*>(*handlerOut)
            .store(handler, std::memory_order_release);
    }
    if (handler == nullptr)
        return;
    *acceptedOut = handler->table->JoinConference != nullptr &&
                   handler->table->JoinConference(handler, member, session, conferenceId, meshId);
}

QelSession* QelVizeSignalingStackGetSessionFromRemote_(QelVizeSignalingStack*,
                                                       QelRemoteEntity* remote)
{
    // The session comes without a reference of its own and is kept alive by the tunnel, so it is
    // to be used only while the remote entity is held. The cast expects a tunnel made by
    // QelSessionTunnelCreate. NULL means that the entity has no tunnel.
    return remote->tunnel == nullptr ? nullptr
                                     : reinterpret_cast<QelSessionTunnel*>(remote->tunnel)->session;
}

void QelVizeSignalingStackLogCommands_(const QelVizeCommands* commands, uint32_t requestId,
                                       bool outgoing)
{
    // Leaves before walking the commands when nobody listens at this level.
    if (!QelLogHasListener_(QEL_LOG_LEVEL_INFO, Category()))
        return;
    for (const QelVizeCommand* c = commands->command.begin; c != commands->command.end; ++c)
        QEL_LOG_INFO(Category(), "%s Request %u <%s>", Arrow(outgoing), requestId,
                     QelVizeCommandBodyName_(c->commandBody.selector));
}

// Logs one line for each reply. The replies do not say which command they answer, so the caller
// passes a single selector and its name appears on all the lines of the document.
void QelVizeSignalingStackLogReplies_(const QelVizeReplies* replies, uint32_t requestId,
                                      QelInt commandSelector, bool outgoing)
{
    const QelVizeRepliesContent& content = replies->content;
    // A version mismatch carries the peer's version instead of replies, so there is nothing
    // further to list.
    if (content.selector == QELCMCPREPLIESCONTENT_versionMismatch)
    {
        QEL_LOG_ERROR(Category(), "Version mismatch: Local = %u, %s = %u", kVersion,
                      QelStringGetCStr(&replies->from),
                      content.value.versionMismatch.attributes.currentVersion);
        return;
    }
    if (content.selector != QELCMCPREPLIESCONTENT_reply)
        return;
    for (const QelVizeReply* r = content.value.reply.begin; r != content.value.reply.end; ++r)
    {
        const QelUint result = r->attributes.result;
        // Results from 200 to 299 are successes and logged as information; 199 or 300 would
        // already be logged as an error.
        const int level = result >= 200 && result <= 299 ? QEL_LOG_LEVEL_INFO : QEL_LOG_LEVEL_ERROR;
        QEL_LOG(level, Category(), "%s Response %u <%s>: %s", Arrow(outgoing), requestId,
                QelVizeCommandBodyName_(commandSelector),
                QelVizeResultCodeToStr(static_cast<int32_t>(result)));
    }
}
