/*
 * Carries one signalling dialog: it sends commands, hands the replies back to their senders and
 * keeps the session alive with a periodic refresh. A send wraps the body in a command and leaves a
 * heap record with the transaction; the response handler parses the reply, calls the sender's
 * callback, then frees the record and drops the reference that kept the owner alive. Two timers
 * drive the refresh, one resending a stored body at half the expiry time and one ending the
 * session after a period without traffic. They share the refresher's flags with the calling
 * threads under its lock, and callbacks and sends run with that lock released.
 */
#include "QelRavuDialog.h"

#include <atomic>

#include "QelRavuPlugInInternal.h"
#include "SDK/Qel/Ravu/QelRavuResultCode.h"

namespace
{

constexpr QelTime kSecond = 1000000000;
// Times are in nanoseconds, so this is 30 s.
constexpr QelTime kWatchdogPeriod = 30 * kSecond;

// What a sent command's response goes back to.
struct ResponseRecord
{
    // Stays valid until the response because the send takes a reference on the dialog's owner.
    QelRavuDialog* dialog;
    // Kept for the log lines, since the command itself is destructed as soon as the send returns.
    QelInt bodyKind;
    QelRavuDialogResponseCallback callback;
    void* userData;
};

QelLogCategory Category()
{
    return QelRavuSignalingGetLogCategory_();
}

// These kinds may be sent while the remote id is still unknown; SendCommand refuses others until
// it is set.
bool OpensDialog(QelInt kind)
{
    return kind == QELSCIPCOMMANDBODY_sessionInitiate || kind == QELSCIPCOMMANDBODY_subscribe ||
           kind == QELSCIPCOMMANDBODY_publish;
}

// Accepts null, so callers can pass a copy that failed or a body that was never registered. The
// allocator must be the one the body came from.
void FreeBody(QelAllocator* allocator, QelRavuCommandBody* body)
{
    if (body == nullptr)
        return;
    QelRavuCommandBodyDestruct(body);
    QelAllocatorDeallocate(allocator, body, sizeof *body);
}

// A heap copy of a body from the allocator, or NULL.
QelRavuCommandBody* CopyBody(QelAllocator* allocator, const QelRavuCommandBody* body)
{
    auto* copy = static_cast<QelRavuCommandBody*>(QelAllocatorAllocate(allocator, sizeof *body));
    if (copy == nullptr)
        return nullptr;
    if (QelRavuCommandBodyConstructCopy(copy, body) == nullptr)
    {
        // The copy was not constructed, so the raw block goes back without a destruct.
        QelAllocatorDeallocate(allocator, copy, sizeof *copy);
        return nullptr;
    }
    return copy;
}

// Deactivates the refresh and, when this call ended a running refresh,
// reports it: a refusal, a send failure and the watchdog can race, and the
// owner hears of the failure once.
void Fail(QelRavuDialog* dialog)
{
    QelRavuDialogRefresher* r = &dialog->refresher;
    // Deactivate clears the active flag under the lock and answers true to the one call that found
    // it set, so racing callers get past this line once.
    if (!QelRavuDialogRefresherDeactivate(dialog))
        return;
    QelRavuDialogRefreshFailedCallback callback;
    {
        // The callback is read under the lock but called after its release, so it may itself stop
        // the refresh or register a new body, both of which take this lock.
        QelMutexLocker lock(&r->lock);
        callback = r->refreshFailed;
    }
    if (callback != nullptr)
        callback(dialog, dialog->remoteEntity);
}

// Handles the answer to a refresh. An OK counts as traffic for the watchdog, any other result ends
// the refresh at once, and a missing reply changes nothing here.
void RefresherProcessResponse_(QelRavuDialog* dialog, QelRavuReply* reply, QelTransaction*, bool,
                               void*)
{
    // Without a reply the watchdog decides.
    if (reply == nullptr)
        return;
    QelRavuDialogRefresher* r = &dialog->refresher;
    if (reply->attributes.result == QEL_RAVU_RESULT_OK)
    {
        QelMutexLocker lock(&r->lock);
        r->trafficSeen = 1;
        return;
    }
    QEL_LOG_ERROR(Category(), "Terminating session on Refresh NACK (%s)",
                  QelRavuResultCodeToStr(reply->attributes.result));
    Fail(dialog);
}

// Sends the stored body if asked, then arms the refresh timer again; with send false it arms the
// timer alone. When the refresh is inactive or no body is stored it returns before touching the
// timer, so a body has to be registered before StartRefresh for the timer to be armed.
void QelRavuDialogRefresherRefresh_(QelRavuDialogRefresher* r, bool send)
{
    QelRavuDialog* dialog = r->dialog;
    QelRavuCommandBody* command = nullptr;
    uint32_t expires;
    {
        QelMutexLocker lock(&r->lock);
        if (!r->active || r->refreshCommand == nullptr)
            return;
        // Read under the lock because Deactivate sets it to 0; the timer below uses this local
        // value.
        expires = r->expires;
        // The body is sent outside the lock; a copy keeps it alive while a
        // new registration replaces the stored one.
        if (send)
            command = CopyBody(dialog->allocator, r->refreshCommand);
    }
    if (send)
    {
        // A failed copy leaves a null transaction and so ends the refresh just as a failed send
        // does.
        QelTransaction* t =
            command == nullptr
                ? nullptr
                : QelRavuDialogSendCommand(dialog, command, RefresherProcessResponse_, r);
        FreeBody(dialog->allocator, command);
        if (t == nullptr)
        {
            QEL_LOG_ERROR(Category(), "Terminating session on Refresh send failure");
            Fail(dialog);
            return;
        }
    }
    QelTimerStop(&r->refreshTimer);
    // Half the expiry leaves time for the refresh to arrive before the session runs out.
    // Multiplying first keeps the half second of odd values: 45 gives 22.5 s.
    QelTimerStart(&r->refreshTimer, static_cast<QelTime>(expires) * kSecond / 2);
}

void SessionRefresherTimerExpiryCallback(QelTimer*, void* data)
{
    auto* r = static_cast<QelRavuDialogRefresher*>(data);
    bool postponed;
    {
        QelMutexLocker lock(&r->lock);
        // The timer can still fire after a stop, since Deactivate clears the flag before it stops
        // the timers.
        if (!r->active)
            return;
        postponed = r->refreshPostponed != 0;
    }
    // Only the watchdog clears the postponement.
    QelRavuDialogRefresherRefresh_(r, !postponed);
}

// Ends the session when a whole period passes without traffic. With an expiry of 40 s and no other
// traffic, a refresh goes out at 20 s, its reply sets both flags, this clears them at 30 s, and
// the next refresh goes out at 40 s.
void SessionWatchDogTimerExpiryCallback(QelTimer*, void* data)
{
    auto* r = static_cast<QelRavuDialogRefresher*>(data);
    {
        QelMutexLocker lock(&r->lock);
        if (!r->active)
            return;
        if (r->trafficSeen)
        {
            r->trafficSeen = 0;
            r->refreshPostponed = 0;
            // Restarted with the lock held: Deactivate clears active under the same lock and stops
            // the timers afterwards, so its stop cannot come before this start.
            QelTimerStart(&r->watchdogTimer, kWatchdogPeriod);
            return;
        }
    }
    QEL_LOG_ERROR(Category(), "Terminating session on watchdog expiry");
    Fail(r->dialog);
}

} // namespace

// Fills storage that the caller provides and returns it, or null with nothing left constructed.
// The dialog holds a reference on the remote entity but takes none on its owner.
QelRavuDialog* QelRavuDialogConstruct(QelRavuDialog* dialog, uint32_t localId,
                                      QelReferenceCountedObject* owner,
                                      QelRemoteEntity* remoteEntity, QelRavuSignalingStack* stack,
                                      const QelRavuDialogCommandTable* commandTable)
{
    dialog->localId = localId;
    dialog->remoteId = 0;
    dialog->owner = owner;
    dialog->remoteEntity = remoteEntity;
    dialog->stack = stack;
    dialog->commandTable = commandTable;
    dialog->allocator = stack->internalAllocator;
    QelRemoteEntityAddReference(remoteEntity);

    // The fields are set before the timers are constructed, because the timer callbacks receive
    // this structure.
    QelRavuDialogRefresher* r = &dialog->refresher;
    r->expires = 0;
    r->active = 0;
    r->trafficSeen = 0;
    r->refreshPostponed = 0;
    r->dialog = dialog;
    r->refreshFailed = nullptr;
    r->refreshCommand = nullptr;
    // The parts built so far are undone, in reverse, when a later one fails.
    int built = 0;
    if (QelTimerConstruct(&r->refreshTimer, SessionRefresherTimerExpiryCallback, r,
                          stack->timerManager) != nullptr &&
        ++built &&
        QelTimerConstruct(&r->watchdogTimer, SessionWatchDogTimerExpiryCallback, r,
                          stack->timerManager) != nullptr &&
        ++built && QelMutexConstruct(&r->lock) != nullptr && ++built &&
        QelStringConstructDefault(&dialog->localUri, dialog->allocator) != nullptr)
        return dialog;
    // The counter is 1 after the refresh timer, 2 after the watchdog and 3 after the lock. If the
    // lock fails it is 2, and the two timers are undone; if the string fails it is 3, and the lock
    // goes too.
    if (built >= 3)
        QelMutexDestruct(&r->lock);
    if (built >= 2)
        QelTimerDestruct(&r->watchdogTimer);
    if (built >= 1)
        QelTimerDestruct(&r->refreshTimer);
    QelRemoteEntityRemoveReference(remoteEntity);
    return nullptr;
}

// The timers go before the lock and the stored body, because their callbacks use both.
void QelRavuDialogDestruct(QelRavuDialog* dialog)
{
    QelRavuDialogRefresher* r = &dialog->refresher;
    QelStringDestruct(&dialog->localUri);
    QelTimerDestruct(&r->refreshTimer);
    QelTimerDestruct(&r->watchdogTimer);
    QelMutexDestruct(&r->lock);
    FreeBody(dialog->allocator, r->refreshCommand);
    r->refreshCommand = nullptr;
    QelRemoteEntityRemoveReference(dialog->remoteEntity);
}

// Returns the transaction, or null if a step failed, in which case the callback is not called from
// here and the caller has to handle the failure. The body stays the caller's.
QelTransaction* QelRavuDialogSendCommand(QelRavuDialog* dialog,
                                         const QelRavuCommandBody* commandBody,
                                         QelRavuDialogResponseCallback responseCallback,
                                         void* userData)
{
    // A URI set on the dialog takes precedence over the remote entity's local one.
    const char* from = QelStringGetLength(&dialog->localUri) != 0
                           ? QelStringGetCStr(&dialog->localUri)
                           : QelRemoteEntityGetLocalUri(dialog->remoteEntity);
    const uint32_t remoteId = QelRavuDialogGetRemoteTag(dialog);
    const QelInt kind = QelRavuCommandBodyGetSelector(commandBody);
    if (remoteId == 0 && !OpensDialog(kind))
    {
        QEL_LOG_ERROR(Category(), "%s missing remote dialog ID", QelRavuCommandBodyName_(kind));
        return nullptr;
    }

    QelAllocator* messages = dialog->stack->messageAllocator;
    QelProtocolDialogId id;
    if (QelProtocolDialogIdConstruct(&id, dialog->localId, messages) == nullptr)
        return nullptr;
    if (remoteId != 0)
        QelProtocolDialogIdSetRemote(&id, remoteId);
    QelRavuCommand command;
    const bool built = QelRavuCommandConstruct(&command, &id, commandBody, messages) != nullptr;
    // Destructed before the result is checked, so both outcomes release it.
    QelProtocolDialogIdDestruct(&id);
    if (!built)
        return nullptr;

    auto* record = static_cast<ResponseRecord*>(
        QelAllocatorAllocate(dialog->allocator, sizeof(ResponseRecord)));
    QelTransaction* transaction = nullptr;
    if (record != nullptr)
    {
        *record = ResponseRecord{dialog, kind, responseCallback, userData};
        // The command in flight keeps the owner alive until its response.
        QelRavuDialogAddReference(dialog);
        // The reference is taken before this call because the response handler drops it and may
        // run on another thread before the call returns.
        transaction =
            QelRavuSignalingStackSendCommands_(dialog->stack, from, dialog->remoteEntity, &command,
                                               1, QelRavuDialogProcessResponse, record);
        // No response will come for a failed send, so the record and the reference are given back
        // here. After a successful one they belong to the response handler and must not be
        // touched.
        if (transaction == nullptr)
        {
            QelAllocatorDeallocate(dialog->allocator, record, sizeof *record);
            QelRavuDialogRemoveReference(dialog);
        }
    }
    QelRavuCommandDestruct(&command);
    return transaction;
}

// Runs once per sent command and consumes the record.
void QelRavuDialogProcessResponse(QelTransaction* transaction, QelResponse* response,
                                  void* recordData)
{
    auto* record = static_cast<ResponseRecord*>(recordData);
    QelRavuDialog* dialog = record->dialog;
    const QelLogCategory category = Category();
    const uint32_t transactionId = QelTransactionGetId(transaction);
    // With no callback and no listener for either log level the body is not parsed, and just the
    // release at the end is done.
    if (record->callback != nullptr || QelLogHasListener_(QEL_LOG_LEVEL_INFO, category) ||
        QelLogHasListener_(QEL_LOG_LEVEL_ERROR, category))
    {
        bool usable = false;
        const QelString* body =
            response == nullptr ? nullptr : QelResponseGetUnparsedWithString_(response);
        if (body != nullptr)
        {
            QelRavuReplies* replies = QelRavuRepliesCreateFromXmlWithLength(
                QelStringGetCStr(body), QelStringGetLength(body), dialog->stack->messageAllocator);
            QEL_LOG_RECEIVED(category, "%s", QelStringGetCStr(body));
            if (replies != nullptr &&
                replies->repliesContent.selector == QELSCIPREPLIESCONTENT_reply &&
                replies->repliesContent.value.reply.begin !=
                    replies->repliesContent.value.reply.end)
            {
                usable = true;
                // Any usable reply counts as traffic, a refusal included. This comes before the
                // callback, so a callback that ends the refresh has the last word.
                QelRavuDialogPostponeRefresh(dialog);
                QelRavuSignalingStackLogReplies_(replies, transactionId, record->bodyKind, false);
                // Only the first reply answers this dialog's one command.
                if (record->callback != nullptr)
                    record->callback(dialog, replies->repliesContent.value.reply.begin, transaction,
                                     false, record->userData);
            }
            // The reply passed to the callback lies inside this document, so the callback must not
            // keep the pointer.
            QelRavuRepliesDestroy(replies);
        }
        if (!usable)
        {
            QEL_LOG_ERROR(category, "%s response received for %s. (Request %u)",
                          response == nullptr ? "No" : "Bogus",
                          QelRavuCommandBodyName_(record->bodyKind), transactionId);
            // The fourth argument tells the two failures apart: true when no response came, false
            // when one came without a usable reply.
            if (record->callback != nullptr)
                record->callback(dialog, nullptr, transaction, response == nullptr,
                                 record->userData);
        }
    }
    // The record goes back first, because dropping the reference may destroy the owner and with it
    // the dialog whose allocator is used here.
    QelAllocatorDeallocate(dialog->allocator, record, sizeof *record);
    QelRavuDialogRemoveReference(dialog);
}

// Without a table or a handler in it the command is ignored and the reply stays as the caller
// prepared it.
void QelRavuDialogProcessCommand(QelRavuDialog* dialog, const char* fromUriText,
                                 QelRavuCommand* command, QelRavuReply* reply)
{
    if (dialog->commandTable != nullptr && dialog->commandTable->processCommand != nullptr)
        dialog->commandTable->processCommand(dialog, fromUriText, command, reply);
}

// The dialog has no count of its own; its lifetime is that of its owner.
void QelRavuDialogAddReference(QelRavuDialog* dialog)
{
    QelReferenceCountedObjectAddReference(dialog->owner);
}

void QelRavuDialogRemoveReference(QelRavuDialog* dialog)
{
    QelReferenceCountedObjectRemoveReference(dialog->owner);
}

uint32_t QelRavuDialogGetLocalTag(const QelRavuDialog* dialog)
{
    return dialog->localId;
}

uint32_t QelRavuDialogGetRemoteTag(const QelRavuDialog* dialog)
{
    // Set once by the stack's thread while the owner's threads send.
    return std::atomic_ref<const uint32_t>(dialog->remoteId).load(std::memory_order_acquire);
}

void QelRavuDialogSetRemoteTag(QelRavuDialog* dialog, uint32_t id)
{
    // The release store pairs with the acquire load in GetRemoteTag. Storing 0 would mark the
    // remote id as unknown again.
    std::atomic_ref<uint32_t>(dialog->remoteId).store(id, std::memory_order_release);
}

bool QelRavuDialogSetLocalUri(QelRavuDialog* dialog, const QelUri* uri)
{
    // The URI is appended to the string, so without this a second call would join the new text to
    // the old.
    QelStringAssignCStr(&dialog->localUri, "");
    QelUriAppendToString(uri, &dialog->localUri);
    return true;
}

void QelRavuDialogRegisterRefreshFailedCallback(QelRavuDialog* dialog,
                                                const QelRavuCommandBody* commandBody,
                                                QelRavuDialogRefreshFailedCallback callback)
{
    QelRavuDialogRefresher* r = &dialog->refresher;
    // The copy is made before the lock is taken and the old body is freed after its release, which
    // keeps the locked part to a swap of pointers.
    QelRavuCommandBody* copy = CopyBody(dialog->allocator, commandBody);
    QelRavuCommandBody* previous;
    {
        QelMutexLocker lock(&r->lock);
        r->refreshFailed = callback;
        if (copy != nullptr && copy->selector == QELSCIPCOMMANDBODY_sessionInitiate)
            QelRavuSessionInitiateSetExpires(&copy->value.sessionInitiate, r->expires);
        previous = r->refreshCommand;
        r->refreshCommand = copy;
    }
    FreeBody(dialog->allocator, previous);
}

// Does nothing while a refresh is running, so the first expiry stays in force until it is stopped.
void QelRavuDialogStartRefresh(QelRavuDialog* dialog, uint32_t expires)
{
    QelRavuDialogRefresher* r = &dialog->refresher;
    {
        QelMutexLocker lock(&r->lock);
        if (r->active)
            return;
        r->active = 1;
        r->expires = expires;
    }
    // Sends nothing and arms the first timer. The active flag has to be set by now, or the call
    // would return without doing so.
    QelRavuDialogRefresherRefresh_(r, false);
    QelTimerStart(&r->watchdogTimer, kWatchdogPeriod);
}

void QelRavuDialogStopRefresh(QelRavuDialog* dialog)
{
    // The result is ignored, so a deliberate stop does not reach the refresh failed callback.
    QelRavuDialogRefresherDeactivate(dialog);
}

// Notes traffic from the peer. The refresh timer keeps running, but its expiries send nothing
// until the watchdog clears the flag.
void QelRavuDialogPostponeRefresh(QelRavuDialog* dialog)
{
    QelRavuDialogRefresher* r = &dialog->refresher;
    QelMutexLocker lock(&r->lock);
    r->trafficSeen = 1;
    r->refreshPostponed = 1;
}

// Returns true if this call ended a running refresh, which is how Fail reports it once. It may run
// inside a timer callback, as when the watchdog expires.
bool QelRavuDialogRefresherDeactivate(QelRavuDialog* dialog)
{
    QelRavuDialogRefresher* r = &dialog->refresher;
    bool wasActive = false;
    {
        QelMutexLocker lock(&r->lock);
        if (r->active)
        {
            r->expires = 0;
            r->active = 0;
            wasActive = true;
        }
    }
    // Stopped with the lock released, since the timer callbacks take it, and stopped even if the
    // refresh was already inactive.
    QelTimerStop(&r->watchdogTimer);
    QelTimerStop(&r->refreshTimer);
    return wasActive;
}
