// The Zcap client: its queue and thread, parsing and dispatch of received
// documents, sending and numbering, and the map of sent requests waiting
// for their response.
#include <atomic>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

#include "AppZcapClientInternal.h"
#include "AppZcapClientTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "ZCAPEncoder.h"

// Calls from the application become events on a bounded queue, and one thread per client takes
// them off, so parsing, sending, numbering and changes to the map happen in queue order without a
// lock. A queued event carries a copied message, a request ID or a transaction pointer, and a
// successful push of a transaction hands it to the client. A sent request stays in the map with
// its timer until a response, a timeout or Stop takes it out; responses, indications and
// extensions are closed after sending. Initialize comes first, then Create and Start; Destroy
// stops the client before freeing it.
QEL_UNORDERED_DEFINE(AppZcapTransactionId, AppZcapTransactionPtr)

// A queue event: its type, and an owned copy of its data or NULL.
struct ZcapQueueEvent
{
    int32_t type;
    void* data; // owned copy, or NULL
    // Doubles as the size given back to the allocator, so it must stay equal to the size allocated
    // for data; it is 0 when data is NULL.
    size_t length;
};

namespace
{

// Stays invalid until AppZcapClientInitialize has registered the category.
QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;
// What the client needs of the runtime: the log, threads, queues, timers
// and the XML binder.
const QelInitTableEntry g_initTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
};
// Counts successful initializations still open; only the step to 1 registers the log category.
int g_initCount = 0;
std::atomic<bool> g_failThreadStart{false};

// QelTime counts nanoseconds here: 1,000,000 units make one millisecond, so the response timeout
// is 10000 * 1,000,000 = 10,000,000,000 units, or 10 seconds. That value does not fit in 32 bits,
// so the arithmetic has to stay 64-bit.
constexpr QelTime kMillisecond = 1000000LL;
constexpr QelTime kResponseTimeout = 10000 * kMillisecond;
constexpr QelSizeT kQueueCapacity = 15;
constexpr QelSizeT kMapBuckets = 31;

typedef QelUnordered_AppZcapTransactionId__AppZcapTransactionPtr Map;
typedef QelListNode_QelPair_AppZcapTransactionId__AppZcapTransactionPtr MapNode;

// HandleEvent checks the range with CLOSE_TRANSACTION as its upper end, so a new type needs a
// value below it or a changed check there.
enum ZcapQueueEventType
{
    RECEIVED_MESSAGE = 0,
    SEND_RESPONSE = 1,
    SEND_REQUEST = 2,
    SEND_INDICATION = 3,
    SEND_EXTENSION = 4,
    TIMER_EXPIRED = 5,
    CLOSE_TRANSACTION = 6,
};

// The ID is its own hash. Sent requests are numbered by a rising counter, so neighbouring requests
// already differ and need no mixing.
QelSizeT ZcapTransactionIdHash(const AppZcapTransactionId* id)
{
    return *id;
}

// The table starts at type 2, so type 2 reads index 0, "BindUser", and type 9 reads index 7,
// "RemoteControl". Any other type gives an empty string, which keeps the result usable in a log
// format.
const char* TypeName(int32_t type)
{
    static const char* const kNames[] = {
        "BindUser",    "UnbindUser",     "MediaCntrol",         "Keypress",
        "EventNotify", "EventSubscribe", "PublishCapabilities", "RemoteControl"};
    return type >= 2 && type <= 9 ? kNames[type - 2] : "";
}

// Frees the event and its data copy only. A transaction whose pointer is in that data is left
// alone; its closing is a separate step.
void FreeQueueEvent(AppZcapClient_* client, ZcapQueueEvent* event)
{
    if (event->data)
        QelAllocatorDeallocate(client->allocator, event->data, event->length);
    QelAllocatorDeallocate(client->allocator, event, sizeof(*event));
}

// The data holds the bytes of a pointer, not the transaction itself. The length must match a
// pointer's size exactly, and the bytes are copied out rather than read through a cast of the
// buffer; missing or odd-sized data gives null.
AppZcapTransaction_* TransactionOf(const ZcapQueueEvent* event)
{
    AppZcapTransaction_* transaction = nullptr;
    if (event->data && event->length == sizeof(transaction))
        std::memcpy(&transaction, event->data, sizeof(transaction));
    return transaction;
}

// Copies the data, so the caller's buffer is free for reuse on return. On true the queue owns the
// event; on false everything allocated here has been released and the caller still owns whatever
// the data named.
bool PushEventOnZcapQueue(AppZcapClient_* client, int32_t type, const void* data, size_t length)
{
    if (!client || !client->allocator)
        return false;
    // Without a running thread nobody would take the event, so it is refused before anything is
    // allocated.
    if (!client->running.load())
    {
        QEL_LOG_ERROR(g_log, "ZCAP is not started. Dropping event");
        return false;
    }
    auto* event = static_cast<ZcapQueueEvent*>(
        QelAllocatorAllocate(client->allocator, sizeof(ZcapQueueEvent)));
    if (!event)
    {
        QEL_LOG_ERROR(g_log, "QelAllocatorAllocate() could not allocate event!");
        return false;
    }
    event->type = type;
    event->data = nullptr;
    event->length = 0;
    // Empty input is still a valid event: a null pointer or a zero length queues it without data.
    if (data && length)
    {
        event->data = QelAllocatorAllocate(client->allocator, length);
        if (!event->data)
        {
            QEL_LOG_ERROR(g_log, "QelAllocatorAllocate() could not allocate data!");
            QelAllocatorDeallocate(client->allocator, event, sizeof(*event));
            return false;
        }
        std::memcpy(event->data, data, length);
        event->length = length;
    }
    // The retries are bounded, so a full queue delays the caller for a while and then fails,
    // instead of blocking it until room appears.
    if (QelQueueTryPushRetrying(&client->queue, event, 3, 10 * kMillisecond, g_log))
        return true;
    FreeQueueEvent(client, event);
    return false;
}

// Queues the address of the transaction, so what is copied is the pointer's value. After true the
// client owns the transaction and may free it at any moment; after false it still belongs to the
// caller.
bool PushTransaction(AppZcapTransaction_* transaction, int32_t type, const char* failure)
{
    if (!transaction)
        return false;
    if (PushEventOnZcapQueue(transaction->client, type, &transaction, sizeof(transaction)))
        return true;
    if (transaction->client && transaction->client->allocator)
        QEL_LOG_ERROR(g_log, "%s", failure);
    return false;
}

// The expiry names the request by its ID, not by its address: a response
// handled first may hand the transaction over, and its owner may close it
// at once, before the stale expiry is taken off the queue.
void ZcapTransactionTimerExpired(QelTimer*, void* data)
{
    auto* transaction = static_cast<AppZcapTransaction_*>(data);
    const AppZcapTransactionId id = transaction->id;
    QEL_LOG_DEBUG(g_log, "Timer expired for transaction with ID %d", static_cast<int>(id));
    if (!PushEventOnZcapQueue(transaction->client, TIMER_EXPIRED, &id, sizeof(id)))
        QEL_LOG_ERROR(g_log, "Send of ZCAP timer expiry failed");
}

// Setting the pointer to null matters beyond the cleanup: a non-null timer is what marks a
// transaction as waiting in the map.
void DestroyTimer(AppZcapTransaction_* transaction)
{
    if (!transaction->timer)
        return;
    QelTimerDestruct(transaction->timer);
    QelAllocatorDeallocate(transaction->client->allocator, transaction->timer, sizeof(QelTimer));
    transaction->timer = nullptr;
}

// Takes a waiting transaction out of the map and destroys its timer.
void ZcapTransactionClearWait(AppZcapTransaction_* transaction)
{
    AppZcapClient_* client = transaction->client;
    MapNode* node = QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrFind(&client->map,
                                                                                 &transaction->id);
    // The ID alone is not proof enough: the entry is erased only if it holds this very
    // transaction, so another request stored under the same ID would stay in place.
    if (node != QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrEnd(&client->map) &&
        node->value.second == transaction)
        QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrErase(&client->map, node);
    else if (transaction->timer)
        QEL_LOG_WARNING(g_log, "Could not remove transaction from map");
    DestroyTimer(transaction);
}

// Final release: takes the transaction out of waiting, then frees both messages and the memory.
// Pointers to it are invalid afterwards, so it must run once per transaction.
void ZcapTransactionClose(AppZcapTransaction_* transaction)
{
    AppZcapClient_* client = transaction->client;
    // A set timer means the map still points here. Leaving that entry behind would let a later
    // response or Stop reach freed memory.
    if (transaction->timer)
        ZcapTransactionClearWait(transaction);
    AppZcapMessageFree(transaction->message, client->allocator);
    AppZcapMessageFree(transaction->response, client->allocator);
    QelAllocatorDeallocate(client->allocator, transaction, sizeof(*transaction));
}

// Hands the transaction to the event callback, which may close it or queue it for sending. The
// callback runs synchronously on the thread that handles the queue, so further events wait until
// it returns. It is called without a null check, so a client needs one.
void SendZcapEvent(AppZcapClient_* client, AppZcapEventType_ event,
                   AppZcapTransaction_* transaction)
{
    QEL_LOG_DEBUG(g_log, "Sending event %d from channel %s", static_cast<int>(event),
                  client->channel);
    client->eventCallback(event, transaction, client->userData);
}

// The bytes belong to the caller's string, which is destroyed soon after the return, so a send
// callback that needs them later must copy them. With no send callback the text is only logged.
void SendData(AppZcapClient_* client, const QelString* text, AppZcapTransaction_* transaction)
{
    QEL_LOG_DEBUG(g_log, "Sending data of size %d on channel %s",
                  static_cast<int>(QelStringGetLength(text)), client->channel);
    QEL_LOG_SENT(g_log, "%s", QelStringGetCStr(text));
    if (client->sendCallback)
        client->sendCallback(reinterpret_cast<const uint8_t*>(QelStringGetCStr(text)),
                             QelStringGetLength(text), client->userData, transaction);
}

// Encodes a message with the qualified root and sends it.
bool EncodeAndSend(AppZcapClient_* client, const ZCAP20Message* message,
                   AppZcapTransaction_* transaction, const char* encodeFailure)
{
    QelString text;
    if (!QelStringConstructDefault(&text, client->allocator))
    {
        QEL_LOG_ERROR(g_log, "QelStringConstructDefault() failed");
        return false;
    }
    bool ok = message && ZCAP20MessageEncodeRoot(message, true, true, &text);
    if (ok)
        SendData(client, &text, transaction);
    else
        QEL_LOG_ERROR(g_log, "%s", encodeFailure);
    QelStringDestruct(&text);
    return ok;
}

// Runs on the client's thread, where a close the queue refuses is done at
// once.
void CloseThroughQueue(AppZcapTransaction_* transaction)
{
    AppZcapClientTransactionClose(transaction);
}

// ---------------------------------------------------------------- received
struct RequestKind
{
    int32_t type;
    AppZcapEventType_ event;
};

// Writes the kind only when it returns true; for an unknown selector the caller's variable stays
// uninitialized and must not be read.
bool RequestKindOf(int selector, RequestKind* kind)
{
    switch (selector)
    {
    case ZCAP20REQUESTSELECTION_bindUser:
        *kind = {APPZCAP_TRANSACTION_BINDUSER, APPZCAP_EVENT_REQUEST_BINDUSER};
        return true;
    case ZCAP20REQUESTSELECTION_unbindUser:
        *kind = {APPZCAP_TRANSACTION_UNBINDUSER, APPZCAP_EVENT_REQUEST_UNBINDUSER};
        return true;
    case ZCAP20REQUESTSELECTION_mediaControl:
        *kind = {APPZCAP_TRANSACTION_MEDIACONTROL, APPZCAP_EVENT_REQUEST_MEDIACONTROL};
        return true;
    case ZCAP20REQUESTSELECTION_keypress:
        *kind = {APPZCAP_TRANSACTION_KEYPRESS, APPZCAP_EVENT_REQUEST_KEYPRESS};
        return true;
    case ZCAP20REQUESTSELECTION_eventNotify:
        *kind = {APPZCAP_TRANSACTION_EVENTNOTIFY, APPZCAP_EVENT_REQUEST_EVENTNOTIFY};
        return true;
    case ZCAP20REQUESTSELECTION_lectureMode:
        *kind = {APPZCAP_TRANSACTION_LECTUREMODE, APPZCAP_EVENT_REQUEST_LECTUREMODE};
        return true;
    case ZCAP20REQUESTSELECTION_joinToLegacy:
        *kind = {APPZCAP_TRANSACTION_LECTUREMODE, APPZCAP_EVENT_REQUEST_JOINTOLEGACY};
        return true;
    default:
        return false;
    }
}

// Returns whether the message was taken. Each failure comes before a transaction exists, so on
// false the caller still owns the message and destroys it.
bool IncomingZcapRequest(AppZcapClient_* client, ZCAP20Message* message)
{
    ZCAP20RequestMessage* request = ZCAP20MessageGetRequest(message);
    if (!request)
    {
        QEL_LOG_ERROR(g_log, "Request not found in ZCAP message");
        return false;
    }
    ZCAP20RequestSelection* body = ZCAP20RequestMessageGetRequestSelection(request);
    // Selector 0 means that no alternative was chosen, which is treated like a missing body.
    if (!body || ZCAP20RequestSelectionGetSelector(body) == 0)
    {
        QEL_LOG_ERROR(g_log, "RequestSelection not found in ZCAP request");
        return false;
    }
    RequestKind kind;
    if (!RequestKindOf(ZCAP20RequestSelectionGetSelector(body), &kind))
    {
        QEL_LOG_ERROR(g_log, "Received unrecognized request");
        return false;
    }
    // This ID was chosen by the other side and is kept for the transaction. Incoming requests are
    // not put into the map, so it cannot clash with the numbers this client gives its own
    // requests.
    uint32_t id = *ZCAP20RequestMessageGetRequestID(request);
    AppZcapTransaction_* transaction = AppZcapTransactionAllocate(client, message, id, kind.type);
    if (!transaction)
    {
        QEL_LOG_ERROR(g_log, "Allocation failed for incoming request");
        return false;
    }
    QEL_LOG_INFO(g_log, "Received %s request on channel %s with request ID %d", TypeName(kind.type),
                 client->channel, static_cast<int>(id));
    // Last use of the transaction here: the callback may already have closed it by the time this
    // returns.
    SendZcapEvent(client, kind.event, transaction);
    return true;
}

// A response is matched to its waiting request; the message is then the
// request's response. Returns whether the message was taken.
bool IncomingZcapResponse(AppZcapClient_* client, ZCAP20Message* message)
{
    ZCAP20ResponseMessage* response = ZCAP20MessageGetResponse(message);
    if (!response)
    {
        QEL_LOG_ERROR(g_log, "Response not found in ZCAP message");
        return false;
    }
    AppZcapTransactionId id = *ZCAP20ResponseMessageGetRequestID(response);
    // A response that comes after the timeout finds no entry, because the expiry removed it; it is
    // then refused and the caller destroys the message.
    MapNode* node = QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrFind(&client->map, &id);
    if (node == QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrEnd(&client->map))
    {
        QEL_LOG_ERROR(g_log, "Could not find transaction for received response");
        return false;
    }
    AppZcapTransaction_* transaction = node->value.second;
    // Waiting ends before the callback runs. An expiry already in the queue then finds no entry
    // for the ID, and the owner is free to close the transaction at once.
    ZcapTransactionClearWait(transaction);
    // Releases a response the transaction may already hold, which the assignment below would
    // otherwise leak.
    AppZcapMessageFree(transaction->response, client->allocator);
    transaction->response = message;
    QEL_LOG_INFO(g_log, "Received %s response on channel %s with request ID %d",
                 TypeName(transaction->type), client->channel, static_cast<int>(id));
    // Only the event-subscribe type has its own response event here; a request of another type is
    // reported as a publish-capabilities response.
    SendZcapEvent(client,
                  transaction->type == APPZCAP_TRANSACTION_EVENTSUBSCRIBE
                      ? APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE
                      : APPZCAP_EVENT_RESPONSE_PUBLISHCAPABILITIES,
                  transaction);
    return true;
}

bool IncomingZcapIndication(AppZcapClient_* client, ZCAP20Message* message)
{
    ZCAP20IndicationMessage* indication = ZCAP20MessageGetIndication(message);
    if (!indication)
    {
        QEL_LOG_ERROR(g_log, "Indication not found in ZCAP message");
        return false;
    }
    ZCAP20IndicationSelection* body = ZCAP20IndicationMessageGetIndicationSelection(indication);
    if (!body || ZCAP20IndicationSelectionGetSelector(body) == 0)
    {
        QEL_LOG_ERROR(g_log, "IndicationSelection not found in ZCAP request");
        return false;
    }
    // Remote control is the one indication accepted; others are refused and their message is
    // destroyed by the caller.
    if (ZCAP20IndicationSelectionGetSelector(body) != ZCAP20INDICATIONSELECTION_remoteControl)
    {
        QEL_LOG_ERROR(g_log, "Received unrecognized indication");
        return false;
    }
    uint32_t id = *ZCAP20IndicationMessageGetIndicationID(indication);
    AppZcapTransaction_* transaction =
        AppZcapTransactionAllocate(client, message, id, APPZCAP_TRANSACTION_REMOTECONTROL);
    if (!transaction)
    {
        QEL_LOG_ERROR(g_log, "Allocation failed for indication transaction");
        return false;
    }
    QEL_LOG_INFO(g_log, "Received %s indication on channel %s with indication ID %d",
                 TypeName(APPZCAP_TRANSACTION_REMOTECONTROL), client->channel,
                 static_cast<int>(id));
    SendZcapEvent(client, APPZCAP_EVENT_INDICATION_REMOTECONTROL, transaction);
    return true;
}

bool IncomingZcapExtension(AppZcapClient_* client, ZCAP20Message* message)
{
    if (!ZCAP20MessageGetExtension(message))
    {
        QEL_LOG_ERROR(g_log, "Extension not found in ZCAP message");
        return false;
    }
    // No ID is read from an extension, so 0 is stored. The client's own numbering starts at 1,
    // because the counter is raised before use.
    AppZcapTransaction_* transaction =
        AppZcapTransactionAllocate(client, message, 0, APPZCAP_TRANSACTION_EXTENSION);
    if (!transaction)
    {
        QEL_LOG_ERROR(g_log, "Allocation failed for extension transaction");
        return false;
    }
    QEL_LOG_INFO(g_log, "Received an extension message on channel %s", client->channel);
    SendZcapEvent(client, APPZCAP_EVENT_EXTENSION, transaction);
    return true;
}

// Turns the queued bytes into a message and passes it to the handler for its kind. A handler that
// returns true has given the message to a transaction, hence the early returns; otherwise it is
// destroyed at the end.
void HandleReceivedZcapMessage(AppZcapClient_* client, const ZcapQueueEvent* event)
{
    QEL_LOG_DEBUG(g_log, "Received RECEIVED_MESSAGE event on queue");
    size_t length = event->data ? event->length : 0;
    // The received bytes carry no terminator of their own, so one byte is added: 5 bytes need a
    // buffer of 6 with the zero at index 5. An event without data becomes an empty string and goes
    // to the parser like any other.
    auto* text = static_cast<char*>(QelAllocatorAllocate(client->allocator, length + 1));
    if (!text)
    {
        QEL_LOG_ERROR(g_log, "Error allocating buffer");
        return;
    }
    if (length)
        std::memcpy(text, event->data, length);
    text[length] = '\0';
    QEL_LOG_DEBUG(g_log, "ZCAP message (size %d, channel %s)", static_cast<int>(length),
                  client->channel);
    QEL_LOG_RECEIVED(g_log, "%s", text);
    ZCAP20Message* message = ZCAP20MessageCreateFromXml(text, client->allocator);
    // The same length + 1 must be given back here, since the allocator is told the size.
    QelAllocatorDeallocate(client->allocator, text, length + 1);
    if (!message)
    {
        QEL_LOG_WARNING(g_log, "ZCAP message parse failed");
        return;
    }
    switch (ZCAP20MessageSelectionGetSelector(ZCAP20MessageGetMessageSelection(message)))
    {
    case ZCAP20MESSAGESELECTION_request:
        if (IncomingZcapRequest(client, message))
            return;
        QEL_LOG_WARNING(g_log, "Failed to handle ZCAP Request");
        break;
    case ZCAP20MESSAGESELECTION_response:
        if (IncomingZcapResponse(client, message))
            return;
        QEL_LOG_WARNING(g_log, "Failed to handle ZCAP Response");
        break;
    case ZCAP20MESSAGESELECTION_indication:
        if (IncomingZcapIndication(client, message))
            return;
        QEL_LOG_WARNING(g_log, "Failed to handle ZCAP Indication");
        break;
    case ZCAP20MESSAGESELECTION_extension:
        if (IncomingZcapExtension(client, message))
            return;
        QEL_LOG_WARNING(g_log, "Failed to handle ZCAP Extension");
        break;
    default:
        QEL_LOG_ERROR(g_log, "Unknown ZCAP message type");
        break;
    }
    // Reached only when no transaction took the message, so this is its single release.
    ZCAP20MessageDestroy(message);
}

// ---------------------------------------------------------------- sending
void HandleSendZcapResponse(AppZcapClient_* client, AppZcapTransaction_* transaction)
{
    QEL_LOG_DEBUG(g_log, "Received SEND_RESPONSE event on queue");
    EncodeAndSend(client, transaction->response, transaction, "Response encoding failed");
    CloseThroughQueue(transaction);
}

// Numbers and encodes the request, enters it into the map, sends it and starts its timer. Each
// failure before the send closes the transaction without an event to the application. On success
// it is not closed here but stays in the map.
void HandleSendZcapRequest(AppZcapClient_* client, AppZcapTransaction_* transaction)
{
    QEL_LOG_DEBUG(g_log, "Received SEND_REQUEST event on queue");
    // The number is given when the event is handled, so IDs follow the sending order. Requests and
    // indications share the counter: a request, an indication and another request get 1, 2 and 3.
    uint32_t id = ++client->lastId;
    transaction->id = id;
    if (!ZCAPEncoderSetRequestId(transaction->message, id))
    {
        QEL_LOG_ERROR(g_log, "Failed setting request ID");
        CloseThroughQueue(transaction);
        return;
    }
    QelString text;
    if (!QelStringConstructDefault(&text, client->allocator))
    {
        QEL_LOG_ERROR(g_log, "QelStringConstructDefault() failed");
        CloseThroughQueue(transaction);
        return;
    }
    // Encoding comes before the timer and the map entry, so a message that cannot be encoded
    // leaves only the string to clean up.
    if (!ZCAP20MessageEncodeRoot(transaction->message, true, true, &text))
    {
        QEL_LOG_ERROR(g_log, "Request encoding failed");
        QelStringDestruct(&text);
        CloseThroughQueue(transaction);
        return;
    }
    auto* timer = static_cast<QelTimer*>(QelAllocatorAllocate(client->allocator, sizeof(QelTimer)));
    if (!timer ||
        !QelTimerConstruct(timer, ZcapTransactionTimerExpired, transaction, client->timerManager))
    {
        QEL_LOG_ERROR(g_log, "ZCAP timer construct failed");
        // The timer was allocated but not constructed, so its memory is returned without a
        // destruct.
        if (timer)
            QelAllocatorDeallocate(client->allocator, timer, sizeof(QelTimer));
        QelStringDestruct(&text);
        CloseThroughQueue(transaction);
        return;
    }
    QelPair_AppZcapTransactionId__AppZcapTransactionPtr pair;
    QelPair_AppZcapTransactionId__AppZcapTransactionPtrConstruct(&pair, &id, &transaction);
    QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrInsertResult inserted =
        QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrInsert(&client->map, &pair);
    QelPair_AppZcapTransactionId__AppZcapTransactionPtrDestruct(&pair);
    if (!inserted.first || !inserted.second)
    {
        QEL_LOG_ERROR(g_log, "Insertion of transaction failed");
        // The transaction does not know the timer yet, so closing it would not free the timer; it
        // has to be destroyed here.
        QelTimerDestruct(timer);
        QelAllocatorDeallocate(client->allocator, timer, sizeof(QelTimer));
        QelStringDestruct(&text);
        CloseThroughQueue(transaction);
        return;
    }
    // From here on the map entry and the timer belong together. Setting the pointer only after the
    // insertion keeps the rule that a transaction with a timer is in the map, which
    // ZcapTransactionClose and the emptying loop in Stop rely on.
    transaction->timer = timer;
    SendData(client, &text, transaction);
    QelStringDestruct(&text);
    // Started after the send, so the time spent in the send callback does not count against the 10
    // seconds.
    if (!QelTimerStart(timer, kResponseTimeout))
        QEL_LOG_ERROR(g_log, "Could not set timer for ZCAP transaction");
}

// An indication expects no answer: it gets a number but no timer and no map entry, and is closed
// at the end even when numbering or encoding failed.
void HandleSendZcapIndication(AppZcapClient_* client, AppZcapTransaction_* transaction)
{
    QEL_LOG_DEBUG(g_log, "Received SEND_INDICATION event on queue");
    uint32_t id = ++client->lastId;
    transaction->id = id;
    if (!ZCAPEncoderSetIndicationId(transaction->message, id))
        QEL_LOG_ERROR(g_log, "Failed setting indication ID");
    else
        EncodeAndSend(client, transaction->message, transaction, "Request encoding failed");
    CloseThroughQueue(transaction);
}

void HandleSendZcapExtension(AppZcapClient_* client, AppZcapTransaction_* transaction)
{
    QEL_LOG_DEBUG(g_log, "Received SEND_EXTENSION event on queue");
    EncodeAndSend(client, transaction->message, transaction, "Request encoding failed");
    CloseThroughQueue(transaction);
}

void HandleTimerExpired(AppZcapClient_* client, const ZcapQueueEvent* event)
{
    AppZcapTransactionId id = 0;
    if (!event->data || event->length != sizeof(id))
    {
        QEL_LOG_ERROR(g_log, "Malformed timer expiry in ZCAP Queue");
        return;
    }
    std::memcpy(&id, event->data, sizeof(id));
    // A response handled first has taken the transaction out of waiting and
    // handed it over; the expiry is then stale.
    MapNode* node = QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrFind(&client->map, &id);
    if (node == QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrEnd(&client->map))
        return;
    AppZcapTransaction_* transaction = node->value.second;
    // As with a response, waiting ends first, so the callback receives a transaction that is in
    // neither the map nor a timer and may close it at once.
    ZcapTransactionClearWait(transaction);
    SendZcapEvent(client, APPZCAP_EVENT_TRANSACTION_TIMEOUT, transaction);
}

void HandleEvent(AppZcapClient_* client, const ZcapQueueEvent* event)
{
    // Received messages and expiries are handled first because their data is not a transaction
    // pointer and must not be read as one.
    if (event->type == RECEIVED_MESSAGE)
    {
        HandleReceivedZcapMessage(client, event);
        return;
    }
    if (event->type == TIMER_EXPIRED)
    {
        HandleTimerExpired(client, event);
        return;
    }
    AppZcapTransaction_* transaction = TransactionOf(event);
    if (!transaction || event->type < 0 || event->type > CLOSE_TRANSACTION)
    {
        QEL_LOG_ERROR(g_log, "Unknnown event type in ZCAP Queue");
        return;
    }
    switch (event->type)
    {
    case SEND_RESPONSE:
        HandleSendZcapResponse(client, transaction);
        break;
    case SEND_REQUEST:
        HandleSendZcapRequest(client, transaction);
        break;
    case SEND_INDICATION:
        HandleSendZcapIndication(client, transaction);
        break;
    case SEND_EXTENSION:
        HandleSendZcapExtension(client, transaction);
        break;
    // Only CLOSE_TRANSACTION gets here: types 0 and 5 returned above, 1 to 4 have their own cases,
    // and the range check refused the rest.
    default:
        ZcapTransactionClose(transaction);
        break;
    }
}

// The client whose thread this is: a close that its own event callback
// makes and the queue refuses (the client stops, or the queue is full and
// only this thread could empty it) is done at once.
thread_local AppZcapClient_* t_threadClient = nullptr;

// Handles one event at a time until the client stops. Events still queued at that point are not
// handled but left for Stop, which reads them only after joining this thread.
void* ZcapThread(QelThread*, void* userData)
{
    auto* client = static_cast<AppZcapClient_*>(userData);
    // Lets AppZcapClientTransactionClose recognize calls made from this thread, such as those from
    // an event callback.
    t_threadClient = client;
    while (client->running.load())
    {
        void* item = nullptr;
        QelQueuePopStatus status = QelQueuePop(&client->queue, &item);
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            break;
        if (status == QEL_QUEUE_POP_STATUS_STOPPED)
        {
            // Stopping: Stop deals with the event and its transaction.
            client->leftover = static_cast<ZcapQueueEvent*>(item);
            break;
        }
        if (status != QEL_QUEUE_POP_STATUS_OK)
        {
            QEL_LOG_ERROR(g_log, "QelQueuePop() returned unknown status of %u!",
                          static_cast<unsigned>(status));
            break;
        }
        auto* event = static_cast<ZcapQueueEvent*>(item);
        HandleEvent(client, event);
        FreeQueueEvent(client, event);
    }
    // Also covers the exit on an unexpected status: later pushes are refused instead of filling a
    // queue that nobody empties.
    client->running.store(false);
    return nullptr;
}

// The allocator is read first because it is stored in the object being destroyed. The explicit
// destructor call matches the placement new in Create. Queue and map are not touched, so a caller
// that has constructed them destructs them beforehand.
void ClientFree(AppZcapClient_* client)
{
    QelAllocator* allocator = client->allocator;
    client->~AppZcapClient_();
    QelAllocatorDeallocate(allocator, client, sizeof(AppZcapClient_));
}

} // namespace

QelLogCategory AppZcapLog()
{
    return g_log;
}

// The memory comes uninitialized, so each field is set here, and a new field must be added too. On
// success the transaction owns the message; on null the message stays with the caller.
AppZcapTransaction_* AppZcapTransactionAllocate(AppZcapClient_* client, ZCAP20Message* message,
                                                AppZcapTransactionId id, int32_t type)
{
    auto* transaction = static_cast<AppZcapTransaction_*>(
        QelAllocatorAllocate(client->allocator, sizeof(AppZcapTransaction_)));
    if (!transaction)
        return nullptr;
    transaction->client = client;
    transaction->id = id;
    transaction->message = message;
    transaction->type = type;
    transaction->response = nullptr;
    transaction->timer = nullptr;
    return transaction;
}

// Destructs the message and returns its memory, so the allocator must be the one it came from.
// Null is accepted, which lets a close pass on a response that was never set.
void AppZcapMessageFree(ZCAP20Message* message, QelAllocator* allocator)
{
    if (!message)
        return;
    ZCAP20MessageDestruct(message);
    QelAllocatorDeallocate(allocator, message, sizeof(ZCAP20Message));
}

bool AppZcapClientInitialize()
{
    if (!QelInitTableInitializeEx(g_initTable, std::size(g_initTable), &g_initCount))
        return false;
    // A count above 1 means an earlier call has already registered the category.
    if (g_initCount > 1)
        return true;
    g_log = QelLogRegisterCategory("AppZcap", "XML-based application protocol");
    if (g_log != QEL_LOG_CATEGORY_INVALID)
        return true;
    // Takes back this call's count, so a failed initialization needs no matching Uninitialize.
    QelInitTableUninitializeEx(g_initTable, std::size(g_initTable), &g_initCount);
    return false;
}

void AppZcapClientUninitialize()
{
    QelInitTableUninitializeEx(g_initTable, std::size(g_initTable), &g_initCount);
}

// Builds a stopped client; pushes are refused until Start. A null allocator fails like an
// exhausted one, and a null channel becomes an empty name. The timer manager is only stored, and
// is used for each request's timer, so it must outlive those timers.
AppZcapClient_* AppZcapClientCreate(const char* channel, AppZcapEventCallback eventCallback,
                                    AppZcapSendCallback sendCallback, void* userData,
                                    QelTimerManager* timerManager, QelAllocator* allocator)
{
    void* block = allocator ? QelAllocatorAllocate(allocator, sizeof(AppZcapClient_)) : nullptr;
    if (!block)
    {
        QEL_LOG_ERROR(g_log, "Error allocating ZCAP object");
        return nullptr;
    }
    auto* client = new (block) AppZcapClient_();
    QelStrLCpy(client->channel, channel ? channel : "", sizeof(client->channel));
    client->eventCallback = eventCallback;
    client->sendCallback = sendCallback;
    client->userData = userData;
    client->running.store(false);
    client->lastId = 0;
    client->timerManager = timerManager;
    client->allocator = allocator;
    client->threadConstructed = false;
    client->stopped.store(false);
    client->leftover = nullptr;
    if (!QelQueueConstruct(&client->queue, kQueueCapacity, allocator))
    {
        QEL_LOG_ERROR(g_log, "QelQueueConstruct() returned error");
        ClientFree(client);
        return nullptr;
    }
    if (!QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrConstruct(
            &client->map, ZcapTransactionIdHash, kMapBuckets, allocator, allocator))
    {
        QEL_LOG_ERROR(g_log, "Construction of ZCAP map failed");
        // Undoes what has been built so far, in reverse order; the map failed to construct and is
        // not destructed.
        QelQueueDestruct(&client->queue);
        ClientFree(client);
        return nullptr;
    }
    return client;
}

bool AppZcapClientStart(AppZcapClient_* client)
{
    if (!client)
        return false;
    // Takes the middle of the allowed range; limits of 1 and 99, for example, give 50.
    int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    if (!QelThreadConstruct(&client->thread, "ZCAP", priority, 0, ZcapThread, client))
    {
        QEL_LOG_ERROR(g_log, "QelThreadConstruct() returned error!");
        return false;
    }
    // Must be set before the thread starts: the thread tests it first and would end at once if it
    // still read false.
    client->running.store(true);
    client->stopped.store(false);
    if (g_failThreadStart.load() || !QelThreadStart(&client->thread))
    {
        QEL_LOG_ERROR(g_log, "QelThreadStart() returned error!");
        QelThreadDestruct(&client->thread);
        // Nobody would ever take what is pushed from now on.
        client->running.store(false);
        return false;
    }
    // Set only after a successful start; it tells Stop that there is a thread to join.
    client->threadConstructed = true;
    return true;
}

// Refuses new events, wakes and joins the thread, then closes the transactions the client still
// holds. It must be called from another thread than the client's, since it joins that one. Calling
// it again is harmless, as the second pass finds nothing left; Destroy depends on that.
bool AppZcapClientStop(AppZcapClient_* client)
{
    if (!client)
        return true;
    client->running.store(false);
    // Releases a thread blocked in QelQueuePop; clearing the flag alone would not wake it, and the
    // join below would wait on.
    QelQueueStop(&client->queue);
    if (client->threadConstructed)
    {
        QelThreadJoin(&client->thread);
        QelThreadDestruct(&client->thread);
        client->threadConstructed = false;
    }
    // Transactions inside queued sends and closes have no other owner any
    // more: close each once (the owner may have queued a close twice).
    // Expiries are left out: they name a request by its ID, and a waiting
    // request is closed with the map below.
    std::vector<AppZcapTransaction_*> orphans;
    // Collects first and closes later, so that a pointer queued twice is seen before its memory is
    // gone. The list is short, at most 15 queued events and one leftover, so a linear search is
    // enough.
    auto take = [&](ZcapQueueEvent* event)
    {
        AppZcapTransaction_* transaction =
            event->type != RECEIVED_MESSAGE && event->type != TIMER_EXPIRED ? TransactionOf(event)
                                                                            : nullptr;
        if (transaction && std::find(orphans.begin(), orphans.end(), transaction) == orphans.end())
            orphans.push_back(transaction);
        FreeQueueEvent(client, event);
    };
    if (client->leftover)
        take(client->leftover);
    client->leftover = nullptr;
    void* item = nullptr;
    // A stopped queue reports STOPPED for as long as it still yields items; another status ends
    // the draining.
    while (QelQueueTryPop(&client->queue, &item) == QEL_QUEUE_POP_STATUS_STOPPED && item)
    {
        take(static_cast<ZcapQueueEvent*>(item));
        item = nullptr;
    }
    // An orphan may also be waiting in the map, for instance when its owner queued a close after
    // the request was sent. Closing it removes that entry, so the loop below does not meet it
    // again.
    for (AppZcapTransaction_* transaction : orphans)
        ZcapTransactionClose(transaction);
    // Then the sent requests still waiting, without events.
    while (!QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrEmpty(&client->map))
    {
        // The first entry is fetched anew each time because closing erases it. The loop ends
        // because each mapped transaction has a timer, which makes the close take it out of the
        // map.
        MapNode* n = QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrBegin(&client->map);
        ZcapTransactionClose(n->value.second);
    }
    // Set last: until then a close from another thread is refused rather than run beside the
    // cleanup above. Afterwards such a close is done directly by its caller.
    client->stopped.store(true);
    return true;
}

// Transactions the application still holds must be closed before this call, because closing one
// reads its client.
void AppZcapClientDestroy(AppZcapClient_* client)
{
    if (!client)
        return;
    AppZcapClientStop(client);
    QelQueueDestruct(&client->queue);
    QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrDestruct(&client->map);
    ClientFree(client);
}

// True means the bytes were copied and queued; parsing happens later, and its errors are only
// logged.
bool AppZcapClientReceivedMessage(AppZcapClient_* client, const uint8_t* bytes, size_t length)
{
    return PushEventOnZcapQueue(client, RECEIVED_MESSAGE, bytes, length);
}

// The transaction's response must be set before the call. After true the caller must not touch the
// transaction again, since the client closes it once the response has been handled.
bool AppZcapClientSendResponse(AppZcapTransaction_* transaction)
{
    return PushTransaction(transaction, SEND_RESPONSE, "Send of ZCAP response failed");
}

// After true the transaction comes back to the application with a response or timeout event. If
// preparing it fails, or the client stops first, it is closed without an event.
bool AppZcapClientSendRequest(AppZcapTransaction_* transaction)
{
    return PushTransaction(transaction, SEND_REQUEST, "Send of ZCAP request failed");
}

bool AppZcapClientSendIndication(AppZcapTransaction_* transaction)
{
    return PushTransaction(transaction, SEND_INDICATION, "Send of ZCAP indication failed");
}

bool AppZcapClientSendExtension(AppZcapTransaction_* transaction)
{
    return PushTransaction(transaction, SEND_EXTENSION, "Send of ZCAP extension failed");
}

// Returns true when the transaction is closed or its close is queued; the pointer must not be used
// after that. On false for a non-null transaction nothing was freed and the caller still owns it.
bool AppZcapClientTransactionClose(AppZcapTransaction_* transaction)
{
    if (transaction == nullptr)
        return false;
    // The owner is handling an event on the client's thread. No queued event
    // names the transaction (sends and closes hand it over, expiries name a
    // request by its ID), so it can be closed here whenever the queue cannot
    // take the close: while Stop waits for this thread it takes nothing, and
    // when it is full only this thread could make room.
    const bool ownThread = transaction->client == t_threadClient;
    // After a stop no thread takes closes any more, and nothing else holds
    // the transaction: its owner (draining what it still had queued) closes
    // it here.
    if (!ownThread && transaction->client->stopped.load())
    {
        ZcapTransactionClose(transaction);
        return true;
    }
    // On the client's own thread a push is not even tried once the client is stopping, as it would
    // only be refused with an error in the log.
    if (!(ownThread && !transaction->client->running.load()) &&
        PushTransaction(transaction, CLOSE_TRANSACTION,
                        "Send of ZCAP transaction close event failed"))
        return true;
    // Another thread may not close directly while the client's thread can still be using the map,
    // so it is told that the close failed.
    if (!ownThread)
        return false;
    ZcapTransactionClose(transaction);
    return true;
}

// Messages placed in a transaction should be allocated with this allocator, since closing the
// transaction frees them with it.
QelAllocator* AppZcapClientGetAllocator(AppZcapClient_* client)
{
    return client ? client->allocator : nullptr;
}

// The flag is shared by all clients and stays in force until it is cleared.
void AppZcapClientFailThreadStartForTesting(bool fail)
{
    g_failThreadStart.store(fail);
}

bool AppZcapClientIsRunningForTesting(AppZcapClient_* client)
{
    return client->running.load();
}

const char* AppZcapClientGetChannelForTesting(AppZcapClient_* client)
{
    return client->channel;
}

// Reads the map without a lock, so the count is dependable only while no thread is handling this
// client's events.
size_t AppZcapClientGetWaitingCountForTesting(AppZcapClient_* client)
{
    return QelUnordered_AppZcapTransactionId__AppZcapTransactionPtrSize(&client->map);
}

// Makes pushes succeed without a thread, so that a test can handle the events itself. Stop then
// has nothing to join.
void AppZcapClientRunWithoutThreadForTesting(AppZcapClient_* client)
{
    client->running.store(true);
}

// Handles events on the calling thread until the queue is empty and returns their number. Events
// queued by the handlers count too: one queued response gives 2, the send and the close it queues.
size_t AppZcapClientRunQueuedForTesting(AppZcapClient_* client)
{
    size_t handled = 0;
    void* item = nullptr;
    while (QelQueueTryPop(&client->queue, &item) == QEL_QUEUE_POP_STATUS_OK && item)
    {
        auto* event = static_cast<ZcapQueueEvent*>(item);
        HandleEvent(client, event);
        FreeQueueEvent(client, event);
        item = nullptr;
        ++handled;
    }
    return handled;
}
