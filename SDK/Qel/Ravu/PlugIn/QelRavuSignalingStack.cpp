/*
 * Carries protocol-neutral signalling calls out as dialogs that exchange XML command and reply
 * documents, and routes the peer's commands back to those dialogs. An outgoing create call
 * resolves a URI to a remote entity, builds an owner object and files its dialog under a fresh
 * local id. An incoming document is parsed, each command that is run goes to the dialog filed
 * under that id or opens a new one, and the results return in a single reply document. The dialog
 * lock guards the map and the id counter, the handler lock guards the application's handlers. Set
 * the precedence before adding listeners, because sockets pick it up as they are added.
 */
#include "QelRavuSignalingStack.h"

#include <cstddef>
#include <cstring>

#include "QelRavuDialog.h"
#include "QelRavuPlugInInternal.h"
#include "QelRavuSession.h"
#include "QelRavuSubscription.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "SDK/Qel/Ravu/QelRavuResultCode.h"
#include "SDK/Qel/Signaling/QelProtocolTranslation.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

namespace
{

const char* Arrow(bool outgoing)
{
    return outgoing ? "--->" : "<---";
}

} // namespace

// Wraps the commands in one document, encodes it to text and hands that to the remote entity as a
// request. NULL means that a step failed or the entity gave no transaction. The document, text and
// request built here are destroyed on every path that constructed them, so a caller has nothing of
// them to free.
QelTransaction* QelRavuSignalingStackSendCommands_(QelRavuSignalingStack* stack,
                                                   const char* fromUriText,
                                                   QelRemoteEntity* remoteEntity,
                                                   const QelRavuCommand* commands, size_t count,
                                                   QelTransactionCallback responseCallback,
                                                   void* userData)
{
    QelAllocator* allocator = stack->messageAllocator;
    QelRavuCommands document;
    if (QelRavuCommandsConstruct(&document, fromUriText, commands, count,
                                 QelRavuCommandsGetVersionNumber(), allocator) == nullptr)
        return nullptr;
    QelTransaction* transaction = nullptr;
    QelString text;
    QelStringConstructDefault(&text, allocator);
    // A document the encoder could not finish is never sent.
    if (QelRavuCommandsEncodeRoot(&document, false, true, &text))
    {
        QelRequest request;
        if (QelRequestConstruct(&request, QelStringGetCStr(&text), 0, allocator) != nullptr)
        {
            transaction =
                QelRemoteEntitySendRequest(remoteEntity, &request, responseCallback, userData);
            QelRequestDestruct(&request);
        }
    }
    // Logging waits until the send has succeeded, since the transaction id that ties a request
    // line to its response line comes from the transaction itself.
    if (transaction != nullptr)
    {
        const QelLogCategory category = QelRavuSignalingGetLogCategory_();
        if (QelLogHasListener_(QEL_LOG_LEVEL_SENT, category))
            QelLogDo_(QEL_LOG_LEVEL_SENT, category, __FILE__, __LINE__,
                      "QelRavuSignalingStackSendCommands_", QelStringGetCStr(&text));
        QelRavuSignalingStackLogCommands_(&document, QelTransactionGetId(transaction), true);
    }
    QelStringDestruct(&text);
    QelRavuCommandsDestruct(&document);
    return transaction;
}

// Writes one line per command, so a document with three commands gives three lines with the same
// transaction id. The listener test comes first to skip the walk when nobody would see the output.
void QelRavuSignalingStackLogCommands_(const QelRavuCommands* commands, uint32_t transactionId,
                                       bool outgoing)
{
    const QelLogCategory category = QelRavuSignalingGetLogCategory_();
    if (!QelLogHasListener_(QEL_LOG_LEVEL_INFO, category))
        return;
    for (const QelRavuCommand* c = commands->command.begin; c != commands->command.end; ++c)
        QEL_LOG_INFO(category, "%s Request %u <%s>", Arrow(outgoing), transactionId,
                     QelRavuCommandBodyName_(c->commandBody.selector));
}

// Replies are labelled from the bodyKind argument, so all lines of one document show that same
// command name. A version mismatch document holds no reply list; it is logged with both version
// numbers and ends there, and other content kinds are passed over silently.
void QelRavuSignalingStackLogReplies_(const QelRavuReplies* replies, uint32_t transactionId,
                                      QelInt bodyKind, bool outgoing)
{
    const QelLogCategory category = QelRavuSignalingGetLogCategory_();
    const QelRavuRepliesContent& content = replies->repliesContent;
    if (content.selector == QELSCIPREPLIESCONTENT_versionMismatch)
    {
        QEL_LOG_ERROR(category, "Version mismatch: Local = %u, %s = %u",
                      static_cast<unsigned>(QelRavuRepliesGetVersionNumber()),
                      QelStringGetCStr(&replies->from),
                      content.value.versionMismatch.attributes.currentVersion);
        return;
    }
    if (content.selector != QELSCIPREPLIESCONTENT_reply)
        return;
    for (const QelRavuReply* r = content.value.reply.begin; r != content.value.reply.end; ++r)
    {
        const QelInt result = r->attributes.result;
        // The whole 2xx range counts as success: 200 and 299 are logged as information, while 199,
        // 300 or 404 are logged as errors.
        const int level = result >= 200 && result <= 299 ? QEL_LOG_LEVEL_INFO : QEL_LOG_LEVEL_ERROR;
        QEL_LOG(level, category, "%s Response %u <%s>: %s", Arrow(outgoing), transactionId,
                QelRavuCommandBodyName_(bodyKind), QelRavuResultCodeToStr(result));
    }
}

// ---------------------------------------------------------------- the stack

namespace
{

constexpr QelSizeT kInitialBuckets = 16;

QelLogCategory Category()
{
    return QelRavuSignalingGetLogCategory_();
}

// Steps back from the embedded view to the stack that contains it. This holds for the view inside
// a QelRavuSignalingStack and no other, which is why the table functions must be given the pointer
// from QelRavuSignalingStackGetSignalingStack.
QelRavuSignalingStack* FromView(QelSignalingStack* view)
{
    return QelRavuOwnerOf_<QelRavuSignalingStack>(view, offsetof(QelRavuSignalingStack, view));
}

// The remote entity of a session protocol URI (one reference for the
// caller), or NULL. URIs that differ only in the user share one.
QelRemoteEntity* GetRemoteByUri(QelRavuSignalingStack* stack, const QelUri* uri,
                                const QelTransportAddress* transportAddress)
{
    if (strcmp(QelUriGetScheme(uri), "ravu") != 0)
    {
        QEL_LOG_ERROR(Category(), "Invalid URI. Not RAVU");
        return nullptr;
    }
    // The URI has to name its transport, because that name picks the transport object from the
    // default manager. There is no fallback to a default transport.
    const char* name = QelUriGetTransportParam(uri);
    if (name == nullptr)
    {
        QEL_LOG_ERROR(Category(), "URI does not specify a transport");
        return nullptr;
    }
    QelTransport* transport =
        QelTransportManagerGetTransport(QelTransportManagerGetDefault(), name);
    if (transport == nullptr)
    {
        QEL_LOG_ERROR(Category(), "No transport registered for %s", name);
        return nullptr;
    }
    // The lookup key is built from a private copy, as the user part must be removed from it while
    // the caller's URI stays whole. Addresses for alice and bob at the same host, port and
    // transport then give the same key and so the same remote entity.
    QelUri keyUri;
    if (QelUriConstructCopy(&keyUri, uri) == nullptr)
        return nullptr;
    QelUriSetName(&keyUri, nullptr);
    QelString key;
    QelStringConstructDefault(&key, stack->internalAllocator);
    QelUriAppendToString(&keyUri, &key);
    QelRemoteEntity* remote = nullptr;
    // An address supplied by the caller is used as it is, and the URI then serves as the key
    // alone. Without one, the address is built from the URI's own host and port; if that fails,
    // remote stays NULL and control still runs through the cleanup below.
    if (transportAddress != nullptr)
        remote = QelProtocolStackGetRemote(&stack->protocolStack, QelStringGetCStr(&key), transport,
                                           transportAddress);
    else
    {
        const char* hostPort = QelUriGetAddress(&keyUri);
        QelTransportAddress address;
        if (hostPort != nullptr && QelTransportAddressConstructFromString(
                                       &address, transport, hostPort, strlen(hostPort)) != nullptr)
        {
            remote = QelProtocolStackGetRemote(&stack->protocolStack, QelStringGetCStr(&key),
                                               transport, &address);
            QelTransportAddressDestruct(&address);
        }
    }
    QelStringDestruct(&key);
    QelUriDestruct(&keyUri);
    return remote;
}

// ------------------------------------------------------------ table operations

bool GetListeners(QelSignalingStack* view, QelVector_QelUri* uris)
{
    // When an append fails, uris keeps the entries added before it, so a caller that gets false
    // must not take the list as complete.
    QelRavuSignalingStack* stack = FromView(view);
    for (const QelUri* u = stack->listeners.begin; u != stack->listeners.end; ++u)
        if (!QelVector_QelUriPushBack(uris, u))
            return false;
    return true;
}

// Registers a new owner's dialog; on failure the creation reference goes
// (destroying it).
template <class T> T* Register(QelRavuSignalingStack* stack, T* owner, QelRemoteEntity* remote)
{
    // Gives back the reference that GetRemoteByUri took for the create function, whether or not an
    // owner was made. The owner was already constructed when the arguments were evaluated, so
    // remote was still held during that time; the create functions must not use it after this
    // call.
    QelProtocolStackRemoveEntityReference_(&stack->protocolStack, remote);
    if (owner == nullptr)
        return nullptr;
    // On success the dialog's owner carries two references, the creation one that passes to the
    // caller and the one the map takes. The dialog therefore stays registered after the caller
    // lets go, until it is removed from the map.
    if (!QelRavuSignalingStackAddDialog_(stack, &owner->dialog))
    {
        QelReferenceCountedObjectRemoveReference(&owner->object);
        return nullptr;
    }
    return owner;
}

QelSession* CreateSession(QelSignalingStack* view, const QelUri* remoteUri,
                          const QelTransportAddress* transportAddress, QelSessionHandler* handler)
{
    QelRavuSignalingStack* stack = FromView(view);
    QelRemoteEntity* remote = GetRemoteByUri(stack, remoteUri, transportAddress);
    if (remote == nullptr)
        return nullptr;
    // The session is given the full URI text, user part included. It can't be recovered from the
    // remote entity, whose key had the user stripped.
    QelString uriText;
    QelStringConstructDefault(&uriText, stack->internalAllocator);
    QelUriAppendToString(remoteUri, &uriText);
    QelRavuSession* session =
        Register(stack,
                 QelRavuSessionCreate(QelRavuSignalingStackNextDialogId_(stack),
                                      QelStringGetCStr(&uriText), remote, handler, stack),
                 remote);
    QelStringDestruct(&uriText);
    return session == nullptr ? nullptr : QelRavuSessionGetSession(session);
}

// Memberships belong to the membership stack. They get no dialog id here and no entry in the
// dialog map; the session passed in is what links the two.
QelMembership* CreateMembership(QelSignalingStack* view, const char* conference,
                                QelSession* session, QelMembershipHandler* handler,
                                const char* meshId)
{
    return QelVizeSignalingStackCreateMembership(&FromView(view)->vizeStack, conference, session,
                                                 handler, meshId);
}

QelSubscription* CreateSubscription(QelSignalingStack* view, const QelUri* remoteUri,
                                    const QelTransportAddress* transportAddress,
                                    const char* package, const QelVector_QelString* resources,
                                    QelSubscriptionHandler* handler)
{
    // Follows the same path as CreateSession: find the remote, draw an id, create the owner, then
    // let Register file the dialog and release the remote.
    QelRavuSignalingStack* stack = FromView(view);
    QelRemoteEntity* remote = GetRemoteByUri(stack, remoteUri, transportAddress);
    if (remote == nullptr)
        return nullptr;
    QelRavuSubscription* subscription =
        Register(stack,
                 QelRavuSubscriptionCreate(QelRavuSignalingStackNextDialogId_(stack), remote,
                                           package, resources, handler, stack),
                 remote);
    return subscription == nullptr ? nullptr : QelRavuSubscriptionGetSubscription(subscription);
}

QelPublication* CreatePublication(QelSignalingStack* view, const QelUri* remoteUri,
                                  const QelTransportAddress* transportAddress,
                                  QelPublicationHandler* handler)
{
    QelRavuSignalingStack* stack = FromView(view);
    QelRemoteEntity* remote = GetRemoteByUri(stack, remoteUri, transportAddress);
    if (remote == nullptr)
        return nullptr;
    QelRavuPublication* publication = Register(
        stack,
        QelRavuPublicationCreate(QelRavuSignalingStackNextDialogId_(stack), remote, handler, stack),
        remote);
    return publication == nullptr ? nullptr : QelRavuPublicationGetPublication(publication);
}

// Without a local URI this replaces the default handler, and NULL clears it. With one, the URI's
// text is the key, and QelRavuSignalingStackInitiateSession_ later looks up the peer's target text
// as it stands, so both sides must spell the URI alike to match.
void SetSessionHandler(QelSignalingStack* view, QelSessionHandler* handler, const QelUri* localUri)
{
    QelRavuSignalingStack* stack = FromView(view);
    QelMutexLocker lock(&stack->handlerLock);
    if (localUri == nullptr)
    {
        stack->defaultSessionHandler = handler;
        return;
    }
    QelPair_QelString__QelVoidPtr entry;
    QelStringConstructDefault(&entry.first, stack->internalAllocator);
    QelUriAppendToString(localUri, &entry.first);
    entry.second = handler;
    // An existing entry is erased for a NULL handler and otherwise updated in place. A NULL
    // handler for an unknown URI does nothing, so no entry is stored with a NULL handler that
    // would hide the default one.
    auto* found = QelUnordered_QelString__QelVoidPtrFind(&stack->sessionHandlers, &entry.first);
    if (found != QelUnordered_QelString__QelVoidPtrEnd(&stack->sessionHandlers))
    {
        if (handler == nullptr)
            QelUnordered_QelString__QelVoidPtrErase(&stack->sessionHandlers, found);
        else
            found->value.second = handler;
    }
    else if (handler != nullptr)
        QelUnordered_QelString__QelVoidPtrInsert(&stack->sessionHandlers, &entry);
    QelStringDestruct(&entry.first);
}

void SetMembershipHandler(QelSignalingStack* view, QelMembershipHandler* handler)
{
    QelVizeSignalingStackSetMembershipHandler(&FromView(view)->vizeStack, handler);
}

void SetSubscriptionHandler(QelSignalingStack* view, QelSubscriptionHandler* handler)
{
    // The inner block releases the handler lock before the membership stack is called, so that
    // this lock is not held while the other stack does its own work. Both stacks receive the same
    // handler.
    QelRavuSignalingStack* stack = FromView(view);
    {
        QelMutexLocker lock(&stack->handlerLock);
        stack->subscriptionHandler = handler;
    }
    QelVizeSignalingStackSetSubscriptionHandler(&stack->vizeStack, handler);
}

void SetPresentityHandler(QelSignalingStack* view, QelPresentityHandler* handler)
{
    QelRavuSignalingStack* stack = FromView(view);
    QelMutexLocker lock(&stack->handlerLock);
    stack->presentityHandler = handler;
}

// The entries are matched to the table's fields by position, so their order must follow the
// declaration of QelSignalingStackPlugIn.
const QelSignalingStackPlugIn kTable = {
    GetListeners,         CreateSession,          CreateMembership,
    CreateSubscription,   CreatePublication,      SetSessionHandler,
    SetMembershipHandler, SetSubscriptionHandler, SetPresentityHandler};

// ------------------------------------------------------------ incoming requests

// The dialog (with a reference on its owner) a command goes to, creating
// the one an opening command asks for; NULL with the result to answer.
QelRavuDialog* DialogFor(QelRavuSignalingStack* stack, QelRemoteEntity* remote,
                         QelRavuCommand* command, bool* opened, int32_t* result)
{
    // The ids are written from the sender's side: local is the peer's id for the dialog and remote
    // is ours. A command with local 7 and remote 3 is looked up here as 3, and 7 is then compared
    // with the peer id the dialog remembers.
    QelProtocolDialogId* id = &command->base.dialogId;
    const uint32_t peerId = id->local;
    const QelUint* ownId = QelProtocolDialogIdGetRemote(id);
    const QelInt kind = QelRavuCommandBodyGetSelector(&command->commandBody);
    *opened = false;
    // Without an id of ours the command can't refer to an existing dialog, so it must be one of
    // the three kinds that open one: publish, subscribe or session initiate. Any other kind is
    // answered as an unknown dialog.
    if (ownId == nullptr)
    {
        QelRavuDialog* dialog = nullptr;
        QelReferenceCountedObject* object = nullptr;
        if (kind == QELSCIPCOMMANDBODY_publish || kind == QELSCIPCOMMANDBODY_subscribe)
        {
            {
                // Publish and subscribe are refused before anything is created when no handler is
                // set. The lock is released again before the create call, so the handler may
                // change meanwhile; the later add functions read it afresh under the lock and
                // report NULL if it has gone.
                QelMutexLocker lock(&stack->handlerLock);
                const bool handled = kind == QELSCIPCOMMANDBODY_publish
                                         ? stack->presentityHandler != nullptr
                                         : stack->subscriptionHandler != nullptr;
                if (!handled)
                {
                    *result = QEL_RAVU_RESULT_NOT_IMPLEMENTED;
                    return nullptr;
                }
            }
            const uint32_t localId = QelRavuSignalingStackNextDialogId_(stack);
            if (kind == QELSCIPCOMMANDBODY_publish)
            {
                QelRavuPresentity* p = QelRavuPresentityCreate(localId, remote, stack);
                if (p != nullptr)
                    dialog = &p->dialog, object = &p->object;
            }
            else
            {
                QelRavuServerSubscriber* s = QelRavuServerSubscriberCreate(localId, remote, stack);
                if (s != nullptr)
                    dialog = &s->dialog, object = &s->object;
            }
            *result = QEL_RAVU_RESULT_UNKNOWN_DIALOG;
        }
        else if (kind == QELSCIPCOMMANDBODY_sessionInitiate)
        {
            // The session starts without a handler, since the one to use depends on the target URI
            // in the offer. The server error set below is the answer if creating or registering
            // the session fails.
            QelRavuSession* s =
                QelRavuSessionCreate(QelRavuSignalingStackNextDialogId_(stack),
                                     QelRemoteEntityGetUri(remote), remote, nullptr, stack);
            if (s != nullptr)
                dialog = &s->dialog, object = &s->object;
            *result = QEL_RAVU_RESULT_MISC_SERVER_ERROR;
        }
        else
        {
            *result = QEL_RAVU_RESULT_UNKNOWN_DIALOG;
            return nullptr;
        }
        if (dialog == nullptr)
            return nullptr;
        // The map takes its own reference here. That is the one which keeps a newly opened dialog
        // alive after ProcessRequest has dropped the creation reference at the end of this
        // command.
        if (!QelRavuSignalingStackAddDialog_(stack, dialog))
        {
            QelReferenceCountedObjectRemoveReference(object);
            return nullptr;
        }
        // The creation reference is the one the caller drops afterwards.
        QelRavuDialogSetRemoteTag(dialog, peerId);
        *opened = true;
        return dialog;
    }
    QelRavuDialog* dialog = nullptr;
    {
        // The reference is taken while the map is still locked. Otherwise another thread could
        // remove the dialog between the lookup and its use, and drop the last reference to it.
        QelMutexLocker lock(&stack->dialogLock);
        auto* found = QelUnordered_QelUint32__QelVoidPtrFind(&stack->dialogs, ownId);
        if (found != QelUnordered_QelUint32__QelVoidPtrEnd(&stack->dialogs))
        {
            dialog = static_cast<QelRavuDialog*>(found->value.second);
            QelRavuDialogAddReference(dialog);
        }
    }
    *result = QEL_RAVU_RESULT_UNKNOWN_DIALOG;
    if (dialog == nullptr)
        return nullptr;
    // A remembered tag of 0 means that the peer's id has not been learned yet, as with a dialog
    // opened from this side, and the first command then sets it. After that the ids must agree:
    // with 7 remembered, a command from local id 9 is answered as an unknown dialog.
    const uint32_t known = QelRavuDialogGetRemoteTag(dialog);
    // A publication takes no commands.
    if ((known != 0 && known != peerId) || dialog->commandTable == nullptr)
    {
        QelRavuDialogRemoveReference(dialog);
        return nullptr;
    }
    if (known == 0)
        QelRavuDialogSetRemoteTag(dialog, peerId);
    // The result still reads unknown dialog on this path too; with a dialog returned, the caller
    // replaces it with the result found in the reply.
    return dialog;
}

// Abandons a request: the peer's transaction times out.
void Abandon(QelRemoteEntity* remote, QelTransaction* transaction)
{
    QelRemoteEntitySendResponse(remote, nullptr, transaction);
}

// Handles one incoming document from parsing to reply. The stack arrives as userData, as it was
// passed when the protocol stack was constructed. Each path through here ends the transaction
// exactly once, either with a response or through Abandon, and a new early return has to do the
// same.
void QelRavuSignalingStackProcessRequest(QelProtocolStack*, QelRemoteEntity* remote,
                                         QelTransaction* transaction, QelRequest* request,
                                         void* userData)
{
    auto* stack = static_cast<QelRavuSignalingStack*>(userData);
    const uint32_t transactionId = QelTransactionGetId(transaction);
    const QelString* text = QelRequestGetUnparsedWithString_(request);
    QelRavuCommands* commands =
        text == nullptr ? nullptr
                        : QelRavuCommandsCreateFromXmlWithLength(QelStringGetCStr(text),
                                                                 QelStringGetLength(text),
                                                                 stack->messageAllocator);
    if (commands == nullptr)
    {
        QEL_LOG_ERROR(Category(), "Could not parse request %u", transactionId);
        Abandon(remote, transaction);
        return;
    }
    QEL_LOG_RECEIVED(Category(), "%s", QelStringGetCStr(text));
    QelRavuSignalingStackLogCommands_(commands, transactionId, false);
    // A document of an unsupported version is dropped as a whole, before any of its commands can
    // touch a dialog.
    if (!QelRavuCommandsCheckVersion(commands))
    {
        QEL_LOG_ERROR(Category(), "Invalid RAVU version used by %s", QelRemoteEntityGetUri(remote));
        Abandon(remote, transaction);
        QelRavuCommandsDestroy(commands);
        return;
    }
    const QelUint* atomic = QelRavuCommandsGetAtomicAttribute(commands);
    // With the values 2 and 3 the loop stops at the first result other than OK. If the second of
    // three commands fails, the peer gets two replies and the third command is not run; with
    // another value or no attribute, all three are run and answered.
    const bool atomicProcessing = atomic != nullptr && (*atomic == 2 || *atomic == 3);
    const char* from = QelRavuCommandsGetFrom(commands);

    QelVector_QelRavuReply replies;
    QelVector_QelRavuReplyConstructDefault(&replies, stack->messageAllocator);
    for (QelRavuCommand* c = commands->command.begin; c != commands->command.end; ++c)
    {
        bool opened = false;
        int32_t result = QEL_RAVU_RESULT_OK;
        QelRavuDialog* dialog = DialogFor(stack, remote, c, &opened, &result);
        QelRavuReply reply;
        if (dialog != nullptr)
        {
            QelProtocolDialogId id;
            // The reply repeats the peer's id as local and adds ours as remote, which is how a
            // peer that has just opened a dialog learns our id. A command with local 7 that opened
            // dialog 3 is answered with local 7 and remote 3.
            QelProtocolDialogIdConstruct(&id, c->base.dialogId.local, stack->messageAllocator);
            QelProtocolDialogIdSetRemote(&id, dialog->localId);
            QelRavuReplyConstruct(&reply, &id, QEL_RAVU_RESULT_OK, stack->messageAllocator);
            QelProtocolDialogIdDestruct(&id);
            // The reply was constructed with OK, so a command that leaves it alone is answered as
            // a success. The final result is read back from the reply, because both the opening
            // check and the atomic stop depend on it.
            QelRavuDialogProcessCommand(dialog, from, c, &reply);
            result = reply.attributes.result;
            // A dialog that its very first command could not open leaves
            // the map at once, so that refused peers cannot pile them up.
            if (opened && (result == QEL_RAVU_RESULT_MISC_CLIENT_ERROR ||
                           result == QEL_RAVU_RESULT_PROTOCOL_VIOLATION ||
                           result == QEL_RAVU_RESULT_INVALID_STATE))
                QelRavuSignalingStackRemoveDialog_(stack, dialog->localId);
            // Balances the reference from DialogFor. After a refused opening the map's reference
            // is already gone, so this may be the last one and destroy the owner; the dialog must
            // not be used below this line.
            QelRavuDialogRemoveReference(dialog);
        }
        else
            QelRavuReplyConstruct(&reply, &c->base.dialogId, result, stack->messageAllocator);
        QelVector_QelRavuReplyPushBack(&replies, &reply);
        QelRavuReplyDestruct(&reply);
        if (atomicProcessing && result != QEL_RAVU_RESULT_OK)
            break;
    }

    // Stays false if the content, the document, its encoding or the response can't be built. The
    // transaction is then abandoned below instead of being left open.
    bool sent = false;
    QelRavuRepliesContent content;
    if (QelRavuRepliesContentConstructReply(&content, &replies, stack->messageAllocator) != nullptr)
    {
        QelRavuReplies document;
        if (QelRavuRepliesConstruct(&document, QelRemoteEntityGetLocalUri(remote), &content,
                                    QelRavuRepliesGetVersionNumber(),
                                    stack->messageAllocator) != nullptr)
        {
            QelString out;
            QelStringConstructDefault(&out, stack->messageAllocator);
            QelResponse response;
            if (QelRavuRepliesEncodeRoot(&document, false, true, &out) &&
                QelResponseConstruct(&response, QelStringGetCStr(&out), 0,
                                     stack->messageAllocator) != nullptr)
            {
                sent = true;
                QelRemoteEntitySendResponse(remote, &response, transaction);
                QelResponseDestruct(&response);
                if (QelLogHasListener_(QEL_LOG_LEVEL_SENT, Category()))
                    QelLogDo_(QEL_LOG_LEVEL_SENT, Category(), __FILE__, __LINE__,
                              "QelRavuSignalingStackProcessCommands", QelStringGetCStr(&out));
                QelRavuSignalingStackLogReplies_(
                    &document, transactionId,
                    QelRavuCommandBodyGetSelector(&commands->command.begin->commandBody), true);
            }
            QelStringDestruct(&out);
            QelRavuRepliesDestruct(&document);
        }
        QelRavuRepliesContentDestruct(&content);
    }
    if (!sent)
        Abandon(remote, transaction);
    QelVector_QelRavuReplyDestruct(&replies);
    // The command document is freed last, since the reply log above still reads the kind of its
    // first command.
    QelRavuCommandsDestroy(commands);
}

} // namespace

QelRavuSignalingStack* QelRavuSignalingStackConstruct(QelRavuSignalingStack* stack,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator)
{
    stack->timerManager = timerManager;
    stack->messageAllocator = allocator;
    stack->internalAllocator = allocator;
    stack->view.table = &kTable;
    // The value -1 stands for no precedence set, in which case QelRavuSignalingStackAddListener
    // leaves the socket's own value alone.
    stack->precedence = -1;
    // Ids start at 1 because 0 has a meaning of its own: DialogFor takes a remote tag of 0 as not
    // yet learned.
    stack->nextDialogId = 1;
    stack->defaultSessionHandler = nullptr;
    stack->subscriptionHandler = nullptr;
    stack->presentityHandler = nullptr;
    // Counts the members built so far, in the order dialog lock, handler lock, protocol stack,
    // dialog map, membership stack. If the dialog map fails, built is 3, and the protocol stack
    // and both locks are undone in reverse. The increments sit inside the condition and are always
    // true there. A member added to the chain needs its own increment and a renumbering of the
    // thresholds below.
    int built = 0;
    if (QelMutexConstruct(&stack->dialogLock) != nullptr && ++built &&
        QelMutexConstruct(&stack->handlerLock) != nullptr && ++built &&
        QelProtocolStackConstruct(&stack->protocolStack, timerManager, stack, allocator) !=
            nullptr &&
        ++built && QelTransactionConfigConstructReliable(&stack->reliableConfig) != nullptr &&
        QelTransactionConfigConstructUnreliable(&stack->unreliableConfig) != nullptr &&
        QelUnordered_QelUint32__QelVoidPtrConstruct(
            &stack->dialogs, QelDialogIdHash, kInitialBuckets, allocator, allocator) != nullptr &&
        ++built && QelVizeSignalingStackConstruct(&stack->vizeStack, timerManager, allocator) &&
        ++built &&
        QelUnordered_QelString__QelVoidPtrConstruct(&stack->sessionHandlers, QelStringKeyHash,
                                                    kInitialBuckets, allocator,
                                                    allocator) != nullptr)
    {
        // Commands leave at once rather than waiting to share a packet.
        QelTransactionConfigSetSendDelay(&stack->reliableConfig, 0);
        QelTransactionConfigSetSendDelay(&stack->unreliableConfig, 0);
        QelVector_QelUriConstructDefault(&stack->listeners, allocator);
        // The callback is registered at the end, when the map, locks and allocators that
        // ProcessRequest works with are in place.
        QelProtocolStackRegisterRequestCallback(&stack->protocolStack,
                                                QelRavuSignalingStackProcessRequest);
        return stack;
    }
    if (built >= 5)
        QelVizeSignalingStackDestruct(&stack->vizeStack);
    if (built >= 4)
        QelUnordered_QelUint32__QelVoidPtrDestruct(&stack->dialogs);
    if (built >= 3)
        QelProtocolStackDestruct(&stack->protocolStack);
    if (built >= 2)
        QelMutexDestruct(&stack->handlerLock);
    if (built >= 1)
        QelMutexDestruct(&stack->dialogLock);
    return nullptr;
}

void QelRavuSignalingStackDestruct(QelRavuSignalingStack* stack)
{
    // Both stacks are stopped before any member goes, because request processing uses the maps and
    // locks that are torn down below.
    QelProtocolStackStop(&stack->protocolStack);
    QelVizeSignalingStackStop(&stack->vizeStack);
    QelUnordered_QelString__QelVoidPtrDestruct(&stack->sessionHandlers);
    QelVizeSignalingStackDestruct(&stack->vizeStack);
    // Dialogs still registered lose the map's reference, so that those only
    // the map kept go now, while the protocol stack their remote entities
    // belong to still exists. Nothing is sent and no owner is told.
    for (;;)
    {
        QelRavuDialog* dialog = nullptr;
        {
            // Each turn takes the first entry afresh, so the loop holds no iterator while the map
            // may change between turns. The entry is erased under the lock, but its reference is
            // dropped after the block has released it, as that may destroy the owner.
            QelMutexLocker lock(&stack->dialogLock);
            auto* first = QelUnordered_QelUint32__QelVoidPtrBegin(&stack->dialogs);
            if (first == QelUnordered_QelUint32__QelVoidPtrEnd(&stack->dialogs))
                break;
            dialog = static_cast<QelRavuDialog*>(first->value.second);
            QelUnordered_QelUint32__QelVoidPtrErase(&stack->dialogs, first);
        }
        // A dialog that is also referenced elsewhere outlives this loop, so its refresh is stopped
        // before the stack it would work through disappears.
        QelRavuDialogStopRefresh(dialog);
        QelRavuDialogRemoveReference(dialog);
    }
    QelUnordered_QelUint32__QelVoidPtrDestruct(&stack->dialogs);
    QelVector_QelUriDestruct(&stack->listeners);
    QelProtocolStackDestruct(&stack->protocolStack);
    // The locks go last, since the loop above still takes the dialog lock.
    QelMutexDestruct(&stack->handlerLock);
    QelMutexDestruct(&stack->dialogLock);
}

bool QelRavuSignalingStackAddListener(QelRavuSignalingStack* stack, const QelUri* uri,
                                      const QelTransportAddress* transportAddress)
{
    QelString text;
    QelStringConstructDefault(&text, stack->internalAllocator);
    QelUriAppendToString(uri, &text);
    QelTransport* transport = QelTransportAddressGetTransport(transportAddress);
    // The transport is registered before the listener is opened, with the transaction settings
    // that suit its reliability. Both settings have a send delay of 0 from construction.
    QelProtocolStackRegisterTransport(&stack->protocolStack, transport,
                                      QelTransportIsReliable(transport) ? &stack->reliableConfig
                                                                        : &stack->unreliableConfig);
    QelTransportSocket* socket = QelProtocolStackAddListener(
        &stack->protocolStack, QelStringGetCStr(&text), transport, transportAddress);
    if (socket == nullptr)
    {
        // Used for the message alone. If the copy fails, the address is logged as empty and the
        // call still reports the failed bind.
        QelUri copy;
        const bool copied = QelUriConstructCopy(&copy, uri) != nullptr;
        const char* hostPort = copied ? QelUriGetAddress(&copy) : nullptr;
        QEL_LOG_ERROR(Category(), "Could not bind to RAVU signaling address %s. (Port in use?)",
                      hostPort != nullptr ? hostPort : "");
        if (copied)
            QelUriDestruct(&copy);
        QelStringDestruct(&text);
        return false;
    }
    QEL_LOG_INFO(Category(), "Added listener: %s", QelStringGetCStr(&text));
    if (stack->precedence != -1)
        QelTransportSocketSetPrecedence(socket, stack->precedence);
    // The membership stack is told of the first listener and no later one. The test must come
    // before the append below, which makes the list non-empty.
    if (stack->listeners.begin == stack->listeners.end)
        QelVizeSignalingStackAddListener(&stack->vizeStack, uri);
    QelVector_QelUriPushBack(&stack->listeners, uri);
    QelStringDestruct(&text);
    return true;
}

// Only stores the value. Sockets of listeners that were added earlier keep the precedence they
// have.
void QelRavuSignalingStackSetPrecedence(QelRavuSignalingStack* stack, int32_t precedence)
{
    stack->precedence = precedence;
}

// Starts the membership stack first and stops it again if the protocol stack doesn't start, so
// that false means neither was left running by this call.
bool QelRavuSignalingStackStart(QelRavuSignalingStack* stack)
{
    if (!QelVizeSignalingStackStart(&stack->vizeStack))
        return false;
    if (QelProtocolStackStart(&stack->protocolStack))
        return true;
    QelVizeSignalingStackStop(&stack->vizeStack);
    return false;
}

void QelRavuSignalingStackStop(QelRavuSignalingStack* stack)
{
    QelProtocolStackStop(&stack->protocolStack);
    QelVizeSignalingStackStop(&stack->vizeStack);
}

// The view is part of the stack and carries no reference, so it is valid for as long as the stack
// itself.
QelSignalingStack* QelRavuSignalingStackGetSignalingStack(QelRavuSignalingStack* stack)
{
    return &stack->view;
}

// An id is used up even when the creation it was drawn for fails, so gaps in the sequence are
// normal.
uint32_t QelRavuSignalingStackNextDialogId_(QelRavuSignalingStack* stack)
{
    QelMutexLocker lock(&stack->dialogLock);
    return stack->nextDialogId++;
}

bool QelRavuSignalingStackAddDialog_(QelRavuSignalingStack* stack, QelRavuDialog* dialog)
{
    QelPair_QelUint32__QelVoidPtr entry{dialog->localId, dialog};
    QelMutexLocker lock(&stack->dialogLock);
    // Fails when the insert gives no entry or when the id is already present; an existing dialog
    // is not replaced. The map's reference is added under the same lock, so that a removal on
    // another thread can't drop it before it has been counted.
    QelUnordered_QelUint32__QelVoidPtrInsertResult r =
        QelUnordered_QelUint32__QelVoidPtrInsert(&stack->dialogs, &entry);
    if (r.first == nullptr || !r.second)
        return false;
    QelRavuDialogAddReference(dialog);
    return true;
}

// An id that is not in the map is ignored, so removing a dialog twice does no harm. This matters
// when a command has already taken its dialog out before ProcessRequest does so.
void QelRavuSignalingStackRemoveDialog_(QelRavuSignalingStack* stack, uint32_t dialogId)
{
    QelRavuDialog* dialog = nullptr;
    {
        QelMutexLocker lock(&stack->dialogLock);
        auto* found = QelUnordered_QelUint32__QelVoidPtrFind(&stack->dialogs, &dialogId);
        if (found == QelUnordered_QelUint32__QelVoidPtrEnd(&stack->dialogs))
            return;
        dialog = static_cast<QelRavuDialog*>(found->value.second);
        QelUnordered_QelUint32__QelVoidPtrErase(&stack->dialogs, found);
    }
    // The owner may go with this reference: no lock of the stack is held.
    QelRavuDialogRemoveReference(dialog);
}

// Picks the handler registered for the target URI, or the default one if there is no match, and
// offers it the session. The handler lock is held across the call, so a thread replacing the
// handler waits until the offer has been dealt with. Without a handler, handlerOut is NULL and
// resultOut is left as it was, so the caller must set it beforehand.
void QelRavuSignalingStackInitiateSession_(QelRavuSignalingStack* stack, QelSession* session,
                                           QelSessionHandler** handlerOut, const char* toUriText,
                                           bool focus, const QelVector_QelString* conferenceList,
                                           int32_t* resultOut)
{
    QelMutexLocker lock(&stack->handlerLock);
    QelSessionHandler* handler = stack->defaultSessionHandler;
    if (toUriText != nullptr && !QelUnordered_QelString__QelVoidPtrEmpty(&stack->sessionHandlers))
    {
        QelString to;
        QelStringConstructCStr(&to, toUriText, stack->internalAllocator);
        auto* found = QelUnordered_QelString__QelVoidPtrFind(&stack->sessionHandlers, &to);
        if (found != QelUnordered_QelString__QelVoidPtrEnd(&stack->sessionHandlers))
            handler = static_cast<QelSessionHandler*>(found->value.second);
        QelStringDestruct(&to);
    }
    *handlerOut = handler;
    if (handler != nullptr)
        *resultOut = QelSessionHandlerInitiated(handler, session, focus, conferenceList);
}

void QelRavuSignalingStackAddSubscription_(QelRavuSignalingStack* stack,
                                           QelServerSubscriber* subscriber,
                                           QelSubscriptionHandler** handlerOut,
                                           const QelUri* subscriberUri, const char* package,
                                           const QelVector_QelString* resources, int32_t* resultOut)
{
    // Held while the handler runs, as for sessions, so that it can't be replaced in the middle of
    // the call. With no handler set, resultOut keeps the caller's value.
    QelMutexLocker lock(&stack->handlerLock);
    QelSubscriptionHandler* handler = stack->subscriptionHandler;
    *handlerOut = handler;
    if (handler == nullptr)
        return;
    // The stack's subscription handler is shared with the membership stack;
    // its first word is the server table.
    auto* server = reinterpret_cast<QelServerSubscriptionHandler*>(handler);
    *resultOut =
        server->table->AddSubscription(server, subscriber, subscriberUri, package, resources);
}

namespace
{

// Shared body of adding and modifying a presentity. The presence document is first converted to a
// status, which is destroyed right after the call, so the handler must copy what it wants to keep.
// If the conversion fails, handlerOut is set but the handler isn't called and resultOut keeps the
// caller's value, which therefore has to be a sensible answer already.
void CallPresentity(QelRavuSignalingStack* stack, QelPresentityHandler** handlerOut,
                    const QelPresencePackagePresence* presence, int32_t* resultOut, bool add)
{
    QelMutexLocker lock(&stack->handlerLock);
    QelPresentityHandler* handler = stack->presentityHandler;
    *handlerOut = handler;
    if (handler == nullptr)
        return;
    QelPresenceStatus status;
    QelPresenceStatusConstructDefault(&status, stack->internalAllocator);
    if (QelPresencePackageToPresenceStatus(presence, &status))
        *resultOut =
            add ? handler->table->Add(handler, &status) : handler->table->Modify(handler, &status);
    QelPresenceStatusDestruct(&status);
}

} // namespace

void QelRavuSignalingStackAddPresentity_(QelRavuSignalingStack* stack,
                                         QelPresentityHandler** handlerOut,
                                         const QelPresencePackagePresence* presence,
                                         int32_t* resultOut)
{
    CallPresentity(stack, handlerOut, presence, resultOut, true);
}

void QelRavuSignalingStackModifyPresentity_(QelRavuSignalingStack* stack,
                                            QelPresentityHandler** handlerOut,
                                            const QelPresencePackagePresence* presence,
                                            int32_t* resultOut)
{
    CallPresentity(stack, handlerOut, presence, resultOut, false);
}

// Needs no status conversion, since the entity's name is enough to remove it. There is no result
// to pass back; handlerOut tells the caller whether there was a handler to inform.
void QelRavuSignalingStackRemovePresentity_(QelRavuSignalingStack* stack,
                                            QelPresentityHandler** handlerOut, const char* entity)
{
    QelMutexLocker lock(&stack->handlerLock);
    QelPresentityHandler* handler = stack->presentityHandler;
    *handlerOut = handler;
    if (handler != nullptr)
        handler->table->Remove(handler, entity);
}
