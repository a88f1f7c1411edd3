/*
 * Sends a membership's commands through the signaling stack and turns each response into one
 * callback. A send builds the dialog id from both tags, wraps the body in a command and gives the
 * transaction a small context with the dialog, the command's kind and the callback. The response
 * function later parses the body, calls back and frees that context. Each outstanding command
 * holds a reference on the owner, which keeps the dialog embedded in it alive. The remote tag is
 * the one field changed after construction, so it is read and written atomically.
 */
#include "QelVizeDialog.h"

#include <atomic>

#include "QelVizePlugInInternal.h"

namespace
{

// What a sent command's response goes back to.
struct ResponseContext
{
    QelVizeDialog* dialog;
    QelInt selector;
    QelVizeDialogResponseCallback onResponse;
};

QelLogCategory Category()
{
    return QelVizeSignalingGetLogCategory_();
}

// The const cast lets the getter take a const dialog, as the atomic reference needs a mutable
// field. After construction, every access to the tag goes through here.
std::atomic_ref<uint32_t> RemoteTag(const QelVizeDialog* dialog)
{
    // Written by the stack's request path and by the owner's response path
    // under different locks.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(dialog->remoteTag));
}

} // namespace

// Takes a reference on the remote entity but none on the owner: the dialog is part of the owner,
// and a reference to itself would keep it alive for ever.
QelVizeDialog* QelVizeDialogConstruct(QelVizeDialog* dialog, uint32_t localTag,
                                      QelReferenceCountedObject* owner, QelRemoteEntity* remote,
                                      QelVizeSignalingStack* stack,
                                      const QelVizeDialogCommandTable* commandTable)
{
    dialog->localTag = localTag;
    dialog->remoteTag = 0;
    dialog->owner = owner;
    dialog->remote = remote;
    dialog->stack = stack;
    dialog->commandTable = commandTable;
    QelRemoteEntityAddReference(remote);
    return dialog;
}

void QelVizeDialogDestruct(QelVizeDialog* dialog)
{
    QelRemoteEntityRemoveReference(dialog->remote);
}

// Returns null if any step fails, and then the callback is not called. The body stays the caller's
// in both cases.
QelTransaction* QelVizeDialogSendCommand(QelVizeDialog* dialog, const QelVizeCommandBody* body,
                                         QelVizeDialogResponseCallback onResponse)
{
    const QelInt selector = QelVizeCommandBodyGetSelector(body);
    const uint32_t remoteTag = QelVizeDialogGetRemoteTag(dialog);
    // These two commands open a conversation, so they may go out with the local tag alone. Any
    // other command needs the peer's tag to be matched to its dialog.
    if (remoteTag == 0 && selector != QELCMCPCOMMANDBODY_conferenceJoin &&
        selector != QELCMCPCOMMANDBODY_subscribe)
    {
        QEL_LOG_ERROR(Category(), "%s missing remote dialog ID", QelVizeCommandBodyName_(selector));
        return nullptr;
    }
    QelAllocator* allocator = dialog->stack->allocator;
    QelProtocolDialogId id;
    if (QelProtocolDialogIdConstruct(&id, dialog->localTag, allocator) == nullptr)
        return nullptr;
    if (remoteTag != 0)
        QelProtocolDialogIdSetRemote(&id, remoteTag);
    QelVizeCommand command;
    const bool built = QelVizeCommandConstruct(&command, &id, body, allocator) != nullptr;
    QelProtocolDialogIdDestruct(&id);
    if (!built)
        return nullptr;
    QelTransaction* transaction = nullptr;
    auto* context =
        static_cast<ResponseContext*>(QelAllocatorAllocate(allocator, sizeof(ResponseContext)));
    if (context != nullptr)
    {
        *context = ResponseContext{dialog, selector, onResponse};
        // The transaction keeps the owner alive until its response.
        QelVizeDialogAddReference(dialog);
        transaction = QelVizeSignalingStackSendCommands_(dialog->stack, dialog->remote, &command, 1,
                                                         QelVizeDialogProcessResponse, context);
        // No response will come for a failed send, so the context and the owner reference are
        // given back here. After a successful send they belong to the response function.
        if (transaction == nullptr)
        {
            QelAllocatorDeallocate(allocator, context, sizeof *context);
            QelVizeDialogRemoveReference(dialog);
        }
    }
    QelVizeCommandDestruct(&command);
    return transaction;
}

// Runs once per sent command. A null response means none arrived.
void QelVizeDialogProcessResponse(QelTransaction* transaction, QelResponse* response,
                                  void* contextData)
{
    auto* context = static_cast<ResponseContext*>(contextData);
    QelVizeDialog* dialog = context->dialog;
    QelAllocator* allocator = dialog->stack->allocator;
    const uint32_t transactionId = QelTransactionGetId(transaction);
    // Parsing is skipped when neither a callback nor a log listener would use the result.
    if (context->onResponse != nullptr || QelLogHasListener_(QEL_LOG_LEVEL_INFO, Category()) ||
        QelLogHasListener_(QEL_LOG_LEVEL_ERROR, Category()))
    {
        // Stays false for a missing response, a body that does not parse, and a document without a
        // reply; all three end in the error branch below.
        bool usable = false;
        const QelString* body =
            response == nullptr ? nullptr : QelResponseGetUnparsedWithString_(response);
        if (body != nullptr)
        {
            QelVizeReplies* replies = QelVizeRepliesCreateFromXmlWithLength(
                QelStringGetCStr(body), QelStringGetLength(body), allocator);
            QEL_LOG_RECEIVED(Category(), "%s", QelStringGetCStr(body));
            if (replies != nullptr)
                QelVizeSignalingStackLogReplies_(replies, transactionId, context->selector, false);
            if (replies != nullptr && replies->content.selector == QELCMCPREPLIESCONTENT_reply &&
                replies->content.value.reply.begin != replies->content.value.reply.end)
            {
                usable = true;
                // Only the first reply answers this dialog's one command.
                if (context->onResponse != nullptr)
                    context->onResponse(dialog, replies->content.value.reply.begin, transaction,
                                        false);
            }
            QelVizeRepliesDestroy(replies);
        }
        if (!usable)
        {
            QEL_LOG_ERROR(Category(), "%s response received for %s. (Request %u)",
                          response == nullptr ? "No" : "Bogus",
                          QelVizeCommandBodyName_(context->selector), transactionId);
            if (context->onResponse != nullptr)
                context->onResponse(dialog, nullptr, transaction, response == nullptr);
        }
    }
    QelAllocatorDeallocate(allocator, context, sizeof *context);
    // This comes last because it may free the owner and the dialog within it. The allocator was
    // fetched earlier for the same reason.
    QelVizeDialogRemoveReference(dialog);
}

void QelVizeDialogProcessCommand(QelVizeDialog* dialog, const char* from, QelVizeCommand* command,
                                 QelVizeReply* reply)
{
    dialog->commandTable->processCommand(dialog, from, command, reply);
}

void QelVizeDialogAddReference(QelVizeDialog* dialog)
{
    QelReferenceCountedObjectAddReference(dialog->owner);
}

void QelVizeDialogRemoveReference(QelVizeDialog* dialog)
{
    QelReferenceCountedObjectRemoveReference(dialog->owner);
}

uint32_t QelVizeDialogGetLocalTag(const QelVizeDialog* dialog)
{
    return dialog->localTag;
}

uint32_t QelVizeDialogGetRemoteTag(const QelVizeDialog* dialog)
{
    return RemoteTag(dialog).load(std::memory_order_acquire);
}

void QelVizeDialogSetRemoteTag(QelVizeDialog* dialog, uint32_t tag)
{
    RemoteTag(dialog).store(tag, std::memory_order_release);
}

// With no tag stored, 7 is adopted and the answer is true. With 7 stored, the exchange fails but
// loads 7 into expected, so 7 is still accepted. With 9 stored, 7 is refused and 9 stays.
bool QelVizeDialogAdoptRemoteTag_(QelVizeDialog* dialog, uint32_t tag)
{
    uint32_t expected = 0;
    return RemoteTag(dialog).compare_exchange_strong(expected, tag, std::memory_order_acq_rel) ||
           expected == tag;
}
