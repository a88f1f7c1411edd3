/*
 * Assembles and sends the packets for one peer and hands what arrives to the matching
 * transactions. AddTransaction puts a message into the packet under assembly, and SendPacket
 * passes that packet to the tunnel or a connection: at once, when it is full, or when the send
 * timer fires. Incoming packets are split into acks, responses and requests. The remote mutex
 * guards packet, lists and connections; SendPacket only sorts transactions into sent or failed,
 * and UpdateTransactions tells them once the mutex is released. QelRemoteEntityStop_ has to run
 * before QelRemoteEntityDestruct, which frees neither connections nor a pending timer.
 */
#include "QelRemoteEntity.h"

#include <climits>
#include <cstring>

#include "QelProtocolPacket.h"
#include "QelProtocolStack.h"
#include "QelProtocolStackInternal.h"
#include "QelProtocolStackTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

// What queuing an item came to.
enum Outcome
{
    // Also the result when the item was appended and its packet was then refused: the transaction
    // is not on the failed list, so the caller has to tell it.
    kFailed,
    // The packet left with this item in it. The transaction was never put on inPacket, so the
    // caller tells it, while UpdateTransactions tells the others.
    kSent,
    kQueued,
    kQueuedAfterFlush, // a full packet left first: settle its transactions
    // The item was not appended; its transaction is held on waitingForConnection until
    // QelRemoteEntityOnConnectComplete takes it off.
    kWaitingForConnection,
};

QelRemoteEntityPacketObserverForTesting g_observer = nullptr;
void* g_observerData = nullptr;

QelLogCategory Category()
{
    return QelProtocolStackGetLogCategory_();
}

// An empty string yields a literal "", so the result can go straight to a %s or to a constructor
// that takes C text.
const char* CStr(const QelString* s)
{
    return QelStringGetLength(s) == 0 ? "" : QelStringGetCStr(s);
}

// Lets construction and destruction run over the transaction lists by index; i must be below
// kListCount.
QelVector_QelTransactionPtr* Lists(QelRemoteEntity* r, int i)
{
    QelVector_QelTransactionPtr* all[] = {
        &r->waitingForConnection, &r->inPacket,    &r->sent, &r->failed,
        &r->tunnelPending,        &r->tunnelFailed};
    return all[i];
}
// Has to match the number of entries in Lists: a list missing there would be neither constructed
// nor destructed.
constexpr int kListCount = 6;

// Appends with a reference of the list's own.
void Hold(QelVector_QelTransactionPtr* list, QelTransaction* t)
{
    // The reference is taken only if the entry went in, so each entry of a list stands for exactly
    // one reference.
    if (QelVector_QelTransactionPtrPushBack(list, &t))
        QelTransactionAddReference(t);
}

// Moves every entry (with its reference) to the end of another list.
void MoveAll(QelVector_QelTransactionPtr* from, QelVector_QelTransactionPtr* to)
{
    // References travel with the entries and no count changes, except for an entry that cannot be
    // appended: no list holds it any more, so its reference is given up here.
    for (QelTransactionPtr* p = from->begin; p != from->end; ++p)
        if (!QelVector_QelTransactionPtrPushBack(to, p))
            QelTransactionRemoveReference(*p);
    // Empties the source without touching counts, as the references now belong to the other list.
    QelVector_QelTransactionPtrClear(from);
}

void DropAll(QelVector_QelTransactionPtr* list)
{
    for (QelTransactionPtr* p = list->begin; p != list->end; ++p)
        QelTransactionRemoveReference(*p);
    QelVector_QelTransactionPtrClear(list);
}

// The open tag of our packets for the current local and peer URIs, written
// by the packet encoder so that whatever the URIs hold is escaped; the
// closing tag goes to trailer when given. The items already queued stay
// behind the new tag.
bool PrepareHeader(QelRemoteEntity* r, QelString* trailer)
{
    QelAllocator* a = r->stack->allocator;
    QelPacket empty;
    if (QelPacketConstruct(&empty, CStr(&r->localUri), CStr(&r->uri), QelPacketGetVersionNumber(),
                           a) == nullptr)
        return false;
    // An empty packet is encoded and cut at its last '<'. With the text <p a="x"></p> the cut is
    // at 9: the first nine characters are the open tag, the remaining four the closing tag.
    QelString text;
    QelStringConstructDefault(&text, a);
    bool ok = QelPacketEncodeRoot(&empty, false, r->config->compactEncoding, &text);
    QelPacketDestruct(&empty);
    const size_t split = QelStringFindLastOfChar(&text, QelStringGetLength(&text), '<');
    // Nothing in the entity has been changed up to here, so a failed encoding leaves the old
    // header in use.
    ok = ok && split != static_cast<size_t>(-1) && split < QelStringGetLength(&text);
    if (ok)
    {
        // The queued items are copied out before the packet is overwritten. In the constructor
        // headerLength is 0 and the packet empty, so this copy is empty too.
        QelString items;
        QelStringConstructSubstring(&items, &r->packet, r->headerLength,
                                    QelStringGetLength(&r->packet) - r->headerLength, a);
        if (trailer != nullptr)
            QelStringAssignSubstring(trailer, &text, split, QelStringGetLength(&text) - split);
        QelStringAssignSubstring(&r->packet, &text, 0, split);
        QelStringAppend(&r->packet, &items);
        // Must always equal the length of the open tag: SendPacket cuts the packet back to it, and
        // the next call here finds the items behind it.
        r->headerLength = split;
        QelStringDestruct(&items);
    }
    QelStringDestruct(&text);
    return ok;
}

// An entity with an address sends over the connection it opens itself; one without can only answer
// over the connection the peer opened. May return nullptr in both cases.
QelStackConnection* Connection(QelRemoteEntity* r)
{
    return r->hasAddress ? r->outbound : r->inbound;
}

// Send timers come from the stack's timer pool and have to go back there, not to the general
// allocator.
void FreeTimer(QelRemoteEntity* r, QelTimer* timer)
{
    QelTimerDestruct(timer);
    QelAllocatorDeallocate(&r->stack->timerPool, timer, sizeof(QelTimer));
}

void FreeConnection(QelRemoteEntity* r, QelStackConnection* c)
{
    QelStackConnectionDestruct(c);
    QelAllocatorDeallocate(r->stack->allocator, c, sizeof(QelStackConnection));
}

// Sends the packet under assembly (remote mutex held); its transactions move
// to sent or failed.
bool SendPacket(QelRemoteEntity* r)
{
    // The closing tag is added only now, so that items can simply be appended until the packet
    // leaves.
    QelStringAppend(&r->packet, &r->trailer);
    bool ok = false;
    if (r->tunnel != nullptr)
    {
        // The tunnel reports delivery later, so it is given a heap-allocated list with references
        // of its own, apart from the ones in inPacket.
        auto* handed = static_cast<QelVector_QelTransactionPtr*>(
            QelAllocatorAllocate(r->stack->allocator, sizeof(QelVector_QelTransactionPtr)));
        if (handed != nullptr)
        {
            QelVector_QelTransactionPtrConstructDefault(handed, r->stack->allocator);
            MoveAll(&r->tunnelPending, handed);
            // On success the list belongs to the tunnel's side and comes back through
            // QelRemoteEntityTunnelSendAck, which drops the references and frees it.
            ok = QelPsTunnelSend(r->tunnel, QelStringGetCStr(&r->packet),
                                 QelStringGetLength(&r->packet), handed);
            if (!ok)
            {
                // The tunnel did not take the list. Its references are parked on tunnelFailed,
                // because the mutex is held here; UpdateTransactions drops them later.
                MoveAll(handed, &r->tunnelFailed);
                QelVector_QelTransactionPtrDestruct(handed);
                QelAllocatorDeallocate(r->stack->allocator, handed,
                                       sizeof(QelVector_QelTransactionPtr));
            }
        }
        else
            MoveAll(&r->tunnelPending, &r->tunnelFailed);
    }
    else if (QelStackConnection* c = Connection(r))
        ok =
            QelStackConnectionSend(c, QelStringGetCStr(&r->packet), QelStringGetLength(&r->packet));
    if (ok)
    {
        if (QelLogHasListener(QEL_LOG_LEVEL_SENT, Category()))
        {
            QEL_LOG_SENT(Category(), "%s->%s:", r->constructedLocalUri, CStr(&r->uri));
            QEL_LOG_TEXT(QEL_LOG_LEVEL_SENT, Category(), QelStringGetCStr(&r->packet));
        }
        // Only moved, not told: the mutex is held, so each caller has to run UpdateTransactions
        // after releasing it.
        MoveAll(&r->inPacket, &r->sent);
    }
    else
    {
        QEL_LOG_ERROR(Category(), "Send to %s failed", CStr(&r->uri));
        MoveAll(&r->inPacket, &r->failed);
    }
    // Sent or not, the items and the closing tag are cut off and the open tag stays for the next
    // packet. A retry takes the text from the transaction, not from here.
    QelStringResize(&r->packet, r->headerLength, nullptr);
    return ok;
}

void OnSendTimer(QelTimer* timer, void* data);

// Queues one item (remote mutex held). A cancelled send timer is handed to
// the caller, who stops and frees it once the mutex is released.
Outcome AddTransaction(QelRemoteEntity* r, const QelString* item, QelTransaction* t,
                       QelTimer** cancelledTimer)
{
    // Checked under the same mutex that QelRemoteEntityStop_ sets it under, so no connection is
    // opened and nothing is queued after the stop.
    if (r->stopped)
        return kFailed;
    // A tunnel has no connection state to ask for and counts as connected.
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CONNECTED;
    if (r->tunnel == nullptr)
    {
        if (QelStackConnection* c = Connection(r))
            status = QelStackConnectionGetSendStatus(c);
        else if (!r->hasAddress)
            return kFailed;
        else
        {
            // First send to an entity with an address: the outbound connection is made on demand,
            // and its constructor reports through status how far it got.
            auto* c = static_cast<QelStackConnection*>(
                QelAllocatorAllocate(r->stack->allocator, sizeof(QelStackConnection)));
            if (c == nullptr)
                return kFailed;
            status = QEL_CONNECTIONSTATUS_CLOSED;
            if (QelStackConnectionConstructOutbound(c, r->stack, r->transport, r->socket, r,
                                                    &r->address, &status) == nullptr)
            {
                QelAllocatorDeallocate(r->stack->allocator, c, sizeof(QelStackConnection));
                return kFailed;
            }
            // Stored even if status is not connected yet, so later sends ask this connection for
            // its status and do not open another.
            r->outbound = c;
        }
    }
    // The connection is still being set up. The transaction is kept aside with a reference and the
    // packet stays as it was.
    if (status == QEL_CONNECTIONSTATUS_INPROGRESS)
    {
        if (t != nullptr)
            Hold(&r->waitingForConnection, t);
        return kWaitingForConnection;
    }
    if (status != QEL_CONNECTIONSTATUS_CONNECTED)
        return kFailed;

    const uint64_t itemLength = QelStringGetLength(item);
    const uint64_t trailerLength = QelStringGetLength(&r->trailer);
    const uint64_t max = r->config->maxPacketSize;
    // Tests the item alone between the two tags: if it does not fit an empty packet, flushing
    // would not help. A packet of exactly max bytes is still allowed.
    if (r->headerLength + trailerLength + itemLength > max)
    {
        QEL_LOG_ERROR(Category(), "Message exceeds maximum packet size");
        return kFailed;
    }
    // Tests the item on top of what is queued. With max 1000, a packet of 700, an item of 250 and
    // a trailer of 60, the sum is 1010, so the queued packet has to leave first.
    const bool full = QelStringGetLength(&r->packet) + itemLength + trailerLength > max;
    // Counts the new transaction in: with maxTransPerPacket 3 and two transactions queued, 2 + 1
    // >= 3 holds and the packet leaves with all three. An item without a transaction never
    // triggers this.
    const bool limit = t != nullptr && QelVector_QelTransactionPtrSize(&r->inPacket) + 1 >=
                                           r->config->maxTransPerPacket;
    bool flushed = false;
    // In both cases the packet the timer was started for leaves now. Clearing sendTimer makes a
    // callback that is already waiting for the mutex do nothing.
    if (full || limit)
    {
        *cancelledTimer = r->sendTimer;
        r->sendTimer = nullptr;
        if (full)
        {
            // Done before the new item is appended, so it starts a fresh packet. The result can be
            // ignored here, since the flushed transactions are now on sent or failed.
            SendPacket(r);
            flushed = true;
        }
    }
    QelStringAppend(&r->packet, item);
    // An item without a transaction, such as an ack, starts no timer of its own; it travels with
    // whatever packet is sent next.
    if (t == nullptr)
        return flushed ? kQueuedAfterFlush : kQueued;
    // Comes after the flush above, so the tunnel's list for a packet names just the transactions
    // in that packet, and before the send below, which hands the list over.
    if (r->tunnel != nullptr)
        Hold(&r->tunnelPending, t);
    // Without a delay each transaction leaves at once. It is not put on inPacket here; the return
    // value tells the caller which notice to give it.
    if (r->config->sendDelay == 0 || limit)
        return SendPacket(r) ? kSent : kFailed;
    Hold(&r->inPacket, t);
    // Only the first transaction of a packet starts the timer, so sendDelay bounds the wait from
    // that one on and later items do not extend it.
    if (QelVector_QelTransactionPtrSize(&r->inPacket) == 1 && r->sendTimer == nullptr)
    {
        auto* timer =
            static_cast<QelTimer*>(QelAllocatorAllocate(&r->stack->timerPool, sizeof(QelTimer)));
        if (timer != nullptr)
        {
            QelTimerConstruct(timer, OnSendTimer, r, r->stack->timerManager);
            r->sendTimer = timer;
            QelTimerStart(timer, r->config->sendDelay);
        }
    }
    return flushed ? kQueuedAfterFlush : kQueued;
}

// Tells the transactions of packets just sent (or not) what happened,
// outside the remote mutex.
void UpdateTransactions(QelRemoteEntity* r)
{
    for (;;)
    {
        // One entry is taken per round and the mutex released before the transaction is called, so
        // the lists may grow or shrink between rounds. The sent list is emptied before the failed
        // one, each from its end.
        QelTransaction* t = nullptr;
        bool wasSent = false;
        {
            QelMutexLocker lock(&r->mutex);
            QelVector_QelTransactionPtr* list =
                !QelVector_QelTransactionPtrEmpty(&r->sent) ? &r->sent : &r->failed;
            if (QelVector_QelTransactionPtrEmpty(list))
                break;
            wasSent = list == &r->sent;
            t = *QelVector_QelTransactionPtrBack(list);
            // The list's reference passes to t and is given up at the end of the round.
            QelVector_QelTransactionPtrPopBack(list);
        }
        if (wasSent)
            QelTransactionSent(t);
        else
            QelTransactionSendFailed(t);
        QelTransactionRemoveReference(t);
    }
    // The tunnel's references on refused packets are only dropped: inPacket held the same
    // transactions, or the sender itself did, and they are told from there.
    if (r->tunnel != nullptr)
    {
        QelVector_QelTransactionPtr dropped;
        QelVector_QelTransactionPtrConstructDefault(&dropped, r->stack->allocator);
        {
            QelMutexLocker lock(&r->mutex);
            // Swapping leaves the entity with an empty list, and the references are dropped after
            // the mutex is released.
            QelVector_QelTransactionPtrSwap(&dropped, &r->tunnelFailed);
        }
        DropAll(&dropped);
        QelVector_QelTransactionPtrDestruct(&dropped);
    }
}

// To be called without the remote mutex, which OnSendTimer takes. A null timer, the usual case
// when nothing was cancelled, is ignored.
void StopTimer(QelRemoteEntity* r, QelTimer* timer)
{
    if (timer == nullptr)
        return;
    QelTimerStop(timer);
    FreeTimer(r, timer);
}

void OnSendTimer(QelTimer* timer, void* data)
{
    auto* r = static_cast<QelRemoteEntity*>(data);
    // Held across the send, outside the mutex: whatever the send does with
    // references under the mutex then never drops the last one.
    QelRemoteEntityAddReference(r);
    bool sent = false;
    {
        QelMutexLocker lock(&r->mutex);
        // Another thread may have taken the timer while this callback waited for the mutex. It
        // then owns the timer and has sent the packet, so nothing is left to do here.
        if (r->sendTimer == timer)
        {
            SendPacket(r);
            // Cleared under the mutex together with the send, so the next queued transaction
            // starts a new timer.
            r->sendTimer = nullptr;
            FreeTimer(r, timer);
            sent = true;
        }
    }
    if (sent)
        UpdateTransactions(r);
    // May drop the last reference, so r must not be used after this.
    QelRemoteEntityRemoveReference(r);
}

// Consumes the caller's reference on the transaction; false when it could
// not be sent.
bool SendTransaction(QelRemoteEntity* r, QelTransaction* t)
{
    // AddTransaction sets this if it took the send timer away; StopTimer below then runs with the
    // mutex released.
    QelTimer* cancelled = nullptr;
    Outcome outcome;
    {
        QelMutexLocker lock(&r->mutex);
        outcome = AddTransaction(r, QelTransactionGetMessage(t), t, &cancelled);
    }
    // The switch runs without the mutex, since it calls into the transaction and
    // UpdateTransactions takes the mutex itself.
    const char* kind = QelTransactionIsRequest(t) ? "request" : "response";
    switch (outcome)
    {
    case kFailed:
        QelTransactionSendFailed(t);
        // Needed on failure too: the item may have gone out with others, or after a flush, and
        // those are waiting on the sent or failed list.
        UpdateTransactions(r);
        break;
    case kSent:
        QelTransactionSent(t);
        UpdateTransactions(r);
        break;
    case kQueuedAfterFlush:
        UpdateTransactions(r);
        // The flush concerned earlier transactions only; this one sits in the new packet and is
        // told that it is queued.
        [[fallthrough]];
    case kQueued:
        QelTransactionQueued(t);
        QEL_LOG_DEBUG(Category(), "Queued %s %u", kind, QelTransactionGetId(t));
        break;
    case kWaitingForConnection:
        QelTransactionWaitConnected(t);
        QEL_LOG_INFO(Category(), "%s %u waiting for connection",
                     QelTransactionIsRequest(t) ? "Request" : "Response", QelTransactionGetId(t));
        break;
    }
    QelTransactionRemoveReference(t);
    StopTimer(r, cancelled);
    return outcome != kFailed;
}

// Callback given to the transaction manager for sending a transaction again. SendTransaction
// consumes a reference, so one is added and the manager's own is left alone.
void Resend(QelTransaction* t, void* data)
{
    QelTransactionAddReference(t);
    SendTransaction(static_cast<QelRemoteEntity*>(data), t);
}

void ProcessResponseAck(QelRemoteEntity* r, QelTransactionId id)
{
    QEL_LOG_RECEIVED(Category(), "Response ack %u. (%s)", id, CStr(&r->uri));
    // The first flag tells our own requests (true) from the peer's (false), the second asks for a
    // missing transaction to be created. An ack concerns a request of the peer's, and an unknown
    // one must not create anything.
    QelTransaction* t =
        QelTransactionManagerGetTransaction(&r->transactionManager, id, false, false);
    if (t == nullptr)
    {
        QEL_LOG_INFO(Category(), "Received response ack for unknown response %u from %s", id,
                     CStr(&r->uri));
        return;
    }
    QelTransactionOnRcvdResponseAck(t);
    QelTransactionRemoveReference(t);
}

void ProcessResponse(QelRemoteEntity* r, QelResponse* response)
{
    const QelTransactionId id = *QelResponseGetTransactionIdAttribute(response);
    QEL_LOG_RECEIVED(Category(), "Response %u. (%s)", id, CStr(&r->uri));
    QelTransaction* t =
        QelTransactionManagerGetTransaction(&r->transactionManager, id, true, false);
    if (t == nullptr)
    {
        QEL_LOG_INFO(Category(), "Received response to unknown request %u from %s", id,
                     CStr(&r->uri));
        return;
    }
    // The ack is queued only if the transaction asks for it by returning true.
    if (QelTransactionOnRcvdResponse(t, response))
    {
        QelTimer* cancelled = nullptr;
        Outcome outcome;
        {
            // The scratch string is shared by the whole entity, so it is filled, copied into the
            // packet and emptied within one hold of the mutex.
            QelMutexLocker lock(&r->mutex);
            QelUint ack = id;
            QelUintEncode(&ack, "ack", nullptr, nullptr, r->config->compactEncoding, &r->scratch);
            outcome = AddTransaction(r, &r->scratch, nullptr, &cancelled);
            QelStringResize(&r->scratch, 0, nullptr);
        }
        // No transaction belongs to the ack, so only an earlier packet that had to make room
        // leaves anything to settle.
        if (outcome == kQueuedAfterFlush)
            UpdateTransactions(r);
        StopTimer(r, cancelled);
    }
    QelTransactionRemoveReference(t);
}

void ProcessRequest(QelRemoteEntity* r, QelRequest* request)
{
    const QelTransactionId id = *QelRequestGetTransactionIdAttribute(request);
    QEL_LOG_RECEIVED(Category(), "Request %u. (%s)", id, CStr(&r->uri));
    QelProtocolStack* stack = r->stack;
    QelProtocolStackRequestCallback callback;
    {
        // The callback is copied under the stack's mutex and called after its release. Without one
        // the request is dropped before a transaction is created.
        QelMutexLocker lock(&stack->mutex);
        callback = stack->requestCallback;
    }
    if (callback == nullptr)
        return;
    QelTransaction* t =
        QelTransactionManagerGetTransaction(&r->transactionManager, id, false, true);
    if (t == nullptr)
    {
        QEL_LOG_INFO(Category(), "Ignoring duplicate request %u from %s. Response already acked.",
                     id, CStr(&r->uri));
        return;
    }
    // On true the reference goes to the callback along with the transaction;
    // QelRemoteEntitySendResponse consumes it, even for a null response. On false it is dropped
    // here.
    if (QelTransactionOnRcvdRequest(t))
        callback(stack, r, t, request, stack->userData);
    else
        QelTransactionRemoveReference(t);
}

} // namespace

// ------------------------------------------------------------ tunnels

QelPsTunnel* QelPsTunnelConstructBase(QelPsTunnel* tunnel, const QelPsTunnelPlugIn* plugIn)
{
    // The table is kept by pointer and used for each send and for the destruction, so it has to
    // outlive the tunnel.
    tunnel->plugIn = plugIn;
    return tunnel;
}

void QelPsTunnelDestruct(QelPsTunnel*) {}

bool QelPsTunnelSend(QelPsTunnel* tunnel, const char* text, size_t length,
                     QelVector_QelTransactionPtr* transactions)
{
    return tunnel->plugIn->send(tunnel, text, length, transactions);
}

// Leaves both cleanup and freeing to the plug-in, as only it knows how the tunnel was allocated.
void QelPsTunnelDestroy(QelPsTunnel* tunnel)
{
    tunnel->plugIn->destroy(tunnel);
}

// ------------------------------------------------------------ remote entity

QelRemoteEntity* QelRemoteEntityConstruct(QelRemoteEntity* r, const char* uri, const char* localUri,
                                          const QelTransactionConfig* config,
                                          QelTransport* transport, QelTransportSocket* socket,
                                          const QelTransportAddress* address,
                                          QelProtocolStack* stack)
{
    QEL_LOG_DEBUG(Category(), "Constructing remote = %p", static_cast<void*>(r));
    QelAllocator* a = stack->allocator;
    if (QelMutexConstruct(&r->mutex) == nullptr)
        return nullptr;
    r->stack = stack;
    // Kept by pointer, like the transport and the socket below, so all three have to outlive the
    // entity.
    r->config = config;
    QelStringConstructCStr(&r->uri, uri, a);
    QelStringConstructCStr(&r->localUri, localUri, a);
    for (int i = 0; i < kListCount; ++i)
        QelVector_QelTransactionPtrConstructDefault(Lists(r, i), a);
    QelStringConstructDefault(&r->packet, a);
    QelStringConstructDefault(&r->trailer, a);
    QelStringConstructDefault(&r->scratch, a);
    // PrepareHeader reads the packet, the URIs and this length, so all of them have to be set
    // before it is called.
    r->headerLength = 0;
    const size_t localLength = strlen(localUri);
    r->constructedLocalUri = static_cast<char*>(QelAllocatorAllocate(a, localLength + 1));
    // Counts the steps that can fail, each tried only if the one before succeeded, so the cleanup
    // undoes just what exists. If the address copy fails, built stays 3: manager and URI copy are
    // undone.
    int built = 0; // 1: local URI copy, 2: open tag, 3: transaction manager, 4: address
    if (r->constructedLocalUri != nullptr)
        built = 1;
    if (built == 1 && PrepareHeader(r, &r->trailer))
        built = 2;
    if (built == 2 &&
        QelTransactionManagerConstruct(&r->transactionManager, config, stack->timerManager, a,
                                       &stack->transactionPool, &stack->tableNodePool,
                                       &stack->timerPool, Resend, r) != nullptr)
        built = 3;
    if (built == 3 &&
        (address == nullptr || QelTransportAddressConstructCopy(&r->address, address) != nullptr))
        built = 4;
    if (built != 4)
    {
        if (built >= 3)
            QelTransactionManagerDestruct(&r->transactionManager);
        if (built >= 1)
            QelAllocatorDeallocate(a, r->constructedLocalUri, localLength + 1);
        QelStringDestruct(&r->scratch);
        QelStringDestruct(&r->trailer);
        QelStringDestruct(&r->packet);
        for (int i = 0; i < kListCount; ++i)
            QelVector_QelTransactionPtrDestruct(Lists(r, i));
        QelStringDestruct(&r->localUri);
        QelStringDestruct(&r->uri);
        QelMutexDestruct(&r->mutex);
        return nullptr;
    }
    // The URI as given at construction. It stays unchanged while localUri may be renamed, so it
    // can be read without the mutex.
    memcpy(r->constructedLocalUri, localUri, localLength + 1);
    r->hasAddress = address != nullptr;
    // The creator's reference.
    r->referenceCount = 1;
    r->removed = false;
    r->stopped = false;
    r->sendTimer = nullptr;
    r->nextTransactionId = 1;
    r->transport = transport;
    r->socket = socket;
    r->outbound = nullptr;
    r->inbound = nullptr;
    r->tunnel = nullptr;
    r->userData = nullptr;
    return r;
}

void QelRemoteEntityDestruct(QelRemoteEntity* r)
{
    QEL_LOG_DEBUG(Category(), "Destructing remote = %p", static_cast<void*>(r));
    // Has to come first, as it reads the transaction manager and the URI, both destructed below.
    QelRemoteEntityLogStatistics(r);
    if (r->tunnel != nullptr)
        QelPsTunnelDestroy(r->tunnel);
    if (r->hasAddress)
        QelTransportAddressDestruct(&r->address);
    QelTransactionManagerDestruct(&r->transactionManager);
    QelAllocator* a = r->stack->allocator;
    // The size is worked out from the text again, so the copy must never be shortened or edited.
    QelAllocatorDeallocate(a, r->constructedLocalUri, strlen(r->constructedLocalUri) + 1);
    QelStringDestruct(&r->scratch);
    QelStringDestruct(&r->trailer);
    QelStringDestruct(&r->packet);
    for (int i = 0; i < kListCount; ++i)
    {
        DropAll(Lists(r, i));
        QelVector_QelTransactionPtrDestruct(Lists(r, i));
    }
    QelStringDestruct(&r->localUri);
    QelStringDestruct(&r->uri);
    QelMutexDestruct(&r->mutex);
}

// Flushes what is queued, then detaches connections, timer and transactions under one hold of the
// mutex and releases them outside it. Sends that come later fail on the stopped flag.
void QelRemoteEntityStop_(QelRemoteEntity* r)
{
    QEL_LOG_DEBUG(Category(), "Stopping remote = %p", static_cast<void*>(r));
    QelTimer* timer = nullptr;
    bool sentPacket = false;
    QelStackConnection* connections[2];
    QelVector_QelTransactionPtr taken;
    QelVector_QelTransactionPtrConstructDefault(&taken, r->stack->allocator);
    {
        QelMutexLocker lock(&r->mutex);
        if (r->sendTimer != nullptr)
        {
            timer = r->sendTimer;
            r->sendTimer = nullptr;
            // Comes before the connections are taken away below, because the last packet still
            // needs one to leave on.
            SendPacket(r);
            sentPacket = true;
        }
        connections[0] = r->outbound;
        connections[1] = r->inbound;
        r->outbound = r->inbound = nullptr;
        r->stopped = true;
        // What a flush has sent is already on sent or failed; this takes transactions queued
        // without a running timer.
        MoveAll(&r->inPacket, &taken);
        MoveAll(&r->waitingForConnection, &taken);
    }
    if (sentPacket)
        UpdateTransactions(r);
    StopTimer(r, timer);
    for (QelStackConnection* c : connections)
        if (c != nullptr)
            FreeConnection(r, c);
    DropAll(&taken);
    QelVector_QelTransactionPtrDestruct(&taken);
    QelTransactionManagerStop(&r->transactionManager);
}

namespace
{

QelTransaction* SendRequest(QelRemoteEntity* r, QelRequest* request,
                            QelTransactionCallback callback, void* userData)
{
    // The mutex covers just the numbering, so concurrent requests get different ids: the first
    // gets 1, the next 2.
    QelTransactionId id;
    {
        QelMutexLocker lock(&r->mutex);
        id = r->nextTransactionId++;
    }
    QelTransaction* t = QelTransactionManagerGetTransaction(&r->transactionManager, id, true, true);
    if (t == nullptr)
        return nullptr;
    QelTransactionSetCallback(t, callback, userData);
    QelRequestSetTransactionIdAttribute(request, id);
    // Encoded into the transaction's own message, which is what Resend sends again later.
    QelRequestEncode(request, "request", nullptr, nullptr, r->config->compactEncoding,
                     QelTransactionGetMessage(t));
    return SendTransaction(r, t) ? t : nullptr;
}

} // namespace

QelTransaction* QelRemoteEntitySendRequest(QelRemoteEntity* r, QelRequest* request,
                                           QelTransactionCallback callback, void* userData)
{
    // The answer can arrive, and its callback drop the caller's last
    // reference, on the network thread before the send below has finished
    // with the entity: the call holds a reference of its own until then.
    QelRemoteEntityAddReference(r);
    QelTransaction* t = SendRequest(r, request, callback, userData);
    QelRemoteEntityRemoveReference(r);
    return t;
}

bool QelRemoteEntitySendResponse(QelRemoteEntity* r, QelResponse* response, QelTransaction* t)
{
    // No answer is wanted: the transaction is told to ignore the request, and the caller's
    // reference is consumed just as in a real send.
    if (response == nullptr)
    {
        QelTransactionIgnore(t);
        QelTransactionRemoveReference(t);
        return true;
    }
    QelResponseSetTransactionIdAttribute(response, QelTransactionGetId(t));
    QelString* message = QelTransactionGetMessage(t);
    // Cleared first, so the encoder cannot add the response to text already there.
    QelStringResize(message, 0, nullptr);
    QelResponseEncode(response, "response", nullptr, nullptr, r->config->compactEncoding, message);
    return SendTransaction(r, t);
}

// The version is checked before anything in the packet is acted on. Items are then handled in the
// order they stand, without the mutex, since each handler takes it for itself.
void QelRemoteEntityProcessPacket(QelRemoteEntity* r, QelPacket* packet)
{
    if (g_observer != nullptr)
        g_observer(r, packet, g_observerData);
    QEL_LOG_RECEIVED(Category(), "%s<-%s", r->constructedLocalUri, CStr(&r->uri));
    if (!QelPacketCheckVersion(packet))
    {
        QEL_LOG_ERROR(Category(), "Received packet with incompatible version %d from %s",
                      static_cast<int>(*QelPacketGetVersionAttribute(packet)), CStr(&r->uri));
        return;
    }
    {
        QelMutexLocker lock(&r->mutex);
        const char* dstUri = QelPacketGetDstUriAttribute(packet);
        if (!QelStringEqualCStr(&r->localUri, dstUri))
        {
            // The peer knows us by another name: answer under it. The open
            // tag is written anew, so the peer's text cannot break it.
            QelString previous;
            QelStringConstructCopy(&previous, &r->localUri);
            QelStringAssignCStr(&r->localUri, dstUri);
            // Items already queued go out under the new name as well. If the header cannot be
            // written, the old name is restored, so localUri and the open tag keep agreeing.
            if (PrepareHeader(r, nullptr))
                QEL_LOG_INFO(Category(), "%s thinks my uri is %s", CStr(&r->uri), dstUri);
            else
                QelStringAssign(&r->localUri, &previous);
            QelStringDestruct(&previous);
        }
    }
    // A packet without items has no item vector at all.
    QelVector_QelContent* items = QelPacketGetContent(packet);
    if (items == nullptr)
        return;
    for (QelContent* item = items->begin; item != items->end; ++item)
    {
        switch (QelContentGetSelector(item))
        {
        case QELCONTENT_ack:
            ProcessResponseAck(r, *QelContentGetAck(item));
            break;
        case QELCONTENT_response:
            ProcessResponse(r, QelContentGetResponse(item));
            break;
        case QELCONTENT_request:
            ProcessRequest(r, QelContentGetRequest(item));
            break;
        default:
            break;
        }
    }
}

// Whether the connection came up or not, the waiting list is taken over whole and told outside the
// mutex. A transaction that has to wait again lands on the entity's emptied list, not on the one
// being walked.
void QelRemoteEntityOnConnectComplete(QelRemoteEntity* r, bool connected)
{
    QelVector_QelTransactionPtr waiting;
    QelVector_QelTransactionPtrConstructDefault(&waiting, r->stack->allocator);
    {
        QelMutexLocker lock(&r->mutex);
        QelVector_QelTransactionPtrSwap(&waiting, &r->waitingForConnection);
    }
    for (QelTransactionPtr* p = waiting.begin; p != waiting.end; ++p)
        QelTransactionOnConnectComplete(*p, connected);
    DropAll(&waiting);
    QelVector_QelTransactionPtrDestruct(&waiting);
}

// Takes over the list that SendPacket allocated for the tunnel: references, contents and memory
// are all released here, so the caller must not touch it afterwards.
void QelRemoteEntityTunnelSendAck(QelRemoteEntity* r, bool delivered,
                                  QelVector_QelTransactionPtr* transactions)
{
    for (QelTransactionPtr* p = transactions->begin; p != transactions->end; ++p)
        QelTransactionSendAcked(*p, delivered);
    DropAll(transactions);
    QelVector_QelTransactionPtrDestruct(transactions);
    QelAllocatorDeallocate(r->stack->allocator, transactions, sizeof(QelVector_QelTransactionPtr));
}

void QelRemoteEntityAddLocalTag_(QelRemoteEntity* r, const char* tag)
{
    QelMutexLocker lock(&r->mutex);
    const size_t length = QelStringGetLength(&r->localUri);
    QelStringAppendCStr(&r->localUri, tag);
    // The open tag carries the local URI, so it is rewritten; on failure the tag is cut off again
    // to keep the two in step.
    if (!PrepareHeader(r, nullptr))
        QelStringResize(&r->localUri, length, nullptr);
}

void QelRemoteEntitySetAddress(QelRemoteEntity* r, const QelTransportAddress* address)
{
    QelMutexLocker lock(&r->mutex);
    // Only the first address counts. From then on Connection returns the outbound connection, so
    // the next send opens one if there is none.
    if (!r->hasAddress && QelTransportAddressConstructCopy(&r->address, address) != nullptr)
        r->hasAddress = true;
}

QelStackConnection* QelRemoteEntitySetInboundConnection(QelRemoteEntity* r,
                                                        QelStackConnection* connection)
{
    QelMutexLocker lock(&r->mutex);
    QelStackConnection* previous = r->inbound;
    // The entity forgets the connection it had, and the caller gets it back to deal with; nullptr
    // if there was none.
    r->inbound = connection;
    return previous;
}

// Only forgets the pointer and frees nothing. Afterwards an entity with an address opens a new
// connection at its next send, while one without fails until a new inbound connection is set.
void QelRemoteEntityClearConnection(QelRemoteEntity* r, QelStackConnection* connection)
{
    QelMutexLocker lock(&r->mutex);
    if (r->outbound == connection)
        r->outbound = nullptr;
    if (r->inbound == connection)
        r->inbound = nullptr;
}

void QelRemoteEntitySetTunnel(QelRemoteEntity* remote, QelPsTunnel* tunnel)
{
    QelMutexLocker lock(&remote->mutex);
    QEL_ASSERT(remote->tunnel == NULL);
    // The entity owns the tunnel from here on and destroys it in its destructor. It takes
    // precedence over any connection in SendPacket.
    remote->tunnel = tunnel;
}

// The public pair goes through the stack; the pair with the trailing underscore below only changes
// the count.
void QelRemoteEntityAddReference(QelRemoteEntity* r)
{
    QelProtocolStackAddEntityReference_(r->stack, r);
}

void QelRemoteEntityRemoveReference(QelRemoteEntity* r)
{
    QelProtocolStackRemoveEntityReference_(r->stack, r);
}

void QelRemoteEntityAddReference_(QelRemoteEntity* r)
{
    const int32_t count = r->referenceCount.fetch_add(1) + 1;
    QEL_LOG_DEBUG(Category(), "Remote <%s>: refs = %d. (+)", CStr(&r->uri), count);
}

bool QelRemoteEntityRemoveReference_(QelRemoteEntity* r)
{
    // fetch_sub returns the value from before: with one reference left it gives 1, count becomes 0
    // and the result is true. The caller then has to dispose of the entity, as nothing is freed
    // here.
    const int32_t count = r->referenceCount.fetch_sub(1) - 1;
    QEL_LOG_DEBUG(Category(), "Remote <%s>: refs = %d. (-)", CStr(&r->uri), count);
    return count == 0;
}

const char* QelRemoteEntityGetUri(const QelRemoteEntity* r)
{
    return CStr(&r->uri);
}

const QelString* QelRemoteEntityGetUriString(const QelRemoteEntity* r)
{
    return &r->uri;
}

// Returns the name from construction, even after the peer or a local tag has changed the one used
// in packets.
const char* QelRemoteEntityGetLocalUri(const QelRemoteEntity* r)
{
    return r->constructedLocalUri;
}

void* QelRemoteEntityGetUserData(const QelRemoteEntity* r)
{
    return r->userData;
}

void QelRemoteEntitySetUserData(QelRemoteEntity* r, void* userData)
{
    r->userData = userData;
}

QelStackConnection* QelRemoteEntityGetOutboundConnection(QelRemoteEntity* r)
{
    QelMutexLocker lock(&r->mutex);
    return r->outbound;
}

QelStackConnection* QelRemoteEntityGetInboundConnection(QelRemoteEntity* r)
{
    QelMutexLocker lock(&r->mutex);
    return r->inbound;
}

void QelRemoteEntityCountConnection(QelRemoteEntity* r)
{
    QelTransactionManagerCountConnection(&r->transactionManager);
}

void QelRemoteEntityCountFailedConnect(QelRemoteEntity* r)
{
    QelTransactionManagerCountConnectFailed(&r->transactionManager);
}

void QelRemoteEntityGetStatistics(QelRemoteEntity* r, QelTransactionStatistics* out)
{
    QelTransactionManagerGetStatistics(&r->transactionManager, out);
}

void QelRemoteEntityLogStatistics(QelRemoteEntity* r)
{
    QelTransactionStatistics s;
    QelRemoteEntityGetStatistics(r, &s);
    // A block that does not fit is cut to 699 characters.
    char buffer[700];
    QelTransactionStatisticsFormat(&s, CStr(&r->uri), buffer, sizeof(buffer));
    QEL_LOG_INFO(QelProtocolStackGetStatsLogCategory_(), "%s", buffer);
}

void QelRemoteEntitySetPacketObserverForTesting(QelRemoteEntityPacketObserverForTesting observer,
                                                void* data)
{
    g_observer = observer;
    g_observerData = data;
}
