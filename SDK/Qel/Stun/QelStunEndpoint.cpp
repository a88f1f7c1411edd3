/*
 * Runs STUN transactions and message exchange over one transport socket, on datagram, framed or
 * stream transports. Received data comes in through the receiver callbacks, is gathered into whole
 * messages, classified under the endpoint mutex, and handed to the owner's callbacks with that
 * mutex released. Outgoing requests are kept in a table keyed by transaction ID, and a timer
 * resends them until a response, a stop or the last deadline ends them. Each connection's framing
 * state decides whether bytes go out directly or through a stream framer. Callback guards on the
 * endpoint and on each connection bracket the calls to the owner, and teardown stops the guards
 * before it frees anything.
 */
#include "QelStunEndpoint.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "QelStunInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory Category()
{
    return QelStunGetLogCategory();
}

// RAII lock of the endpoint's recursive mutex.
struct Lock
{
    // The mutex is recursive, so helpers such as SendMessage can take it again under a caller's
    // lock. Code that releases the mutex by hand for a callback gives up one level only, so it
    // must run with exactly one level held.
    explicit Lock(QelStunEndpoint* e) : endpoint(e) { QelMutexLock(&endpoint->mutex); }
    ~Lock() { QelMutexUnlock(&endpoint->mutex); }
    QelStunEndpoint* endpoint;
};

QelStunEndpoint* EndpointOf(QelTransportReceiver* receiver)
{
    // Steps back from the embedded receiver member to the endpoint that contains it. This is valid
    // only for a receiver that sits inside a QelStunEndpoint, as the one registered with the
    // socket does.
    return reinterpret_cast<QelStunEndpoint*>(reinterpret_cast<char*>(receiver) -
                                              offsetof(QelStunEndpoint, receiver));
}

template <typename T> T* Allocate(QelAllocator* allocator)
{
    // The memory is zeroed and no constructor runs, so callers build members such as timers,
    // buffers and guards themselves. Returns null when the allocator has no memory.
    void* p = QelAllocatorAllocate(allocator, sizeof(T));
    if (!p)
        return nullptr;
    std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

template <typename T> void Free(QelAllocator* allocator, T* p)
{
    // The size handed back is sizeof(T), so the pointer must have the same type it was allocated
    // with.
    QelAllocatorDeallocate(allocator, p, sizeof(T));
}

// Texts for the log lines.
struct IdText
{
    explicit IdText(const QelDataBuffer* id)
    {
        // The text is built once, so that log lines can use it after the message or the
        // transaction behind the ID is gone.
        QelStunMessagePrintTransactionId(id, text, sizeof(text));
    }
    char text[QEL_STUN_TRANSACTION_ID_TEXT_SIZE];
};

struct PeerText
{
    explicit PeerText(QelTransportConnection* connection)
    {
        // A null connection gives an empty text, so log lines can be written without checking for
        // one.
        text[0] = '\0';
        if (connection)
            QelTransportConnectionGetRemoteAddressStr(connection, text, sizeof(text));
    }
    char text[QEL_SOCKETADDRESS_STRING_SIZE + 16];
};

// The socket as its transport's name and local address.
struct SocketText
{
    explicit SocketText(QelStunEndpoint* endpoint)
    {
        name = QelTransportGetName(endpoint->transport);
        // The address stays an empty string when the socket cannot report a local address. The
        // address object is destructed only when the call has filled it in.
        address[0] = '\0';
        QelTransportAddress local;
        if (QelTransportSocketGetLocalAddress(endpoint->socket, &local))
        {
            QelTransportAddressGetAddressAsStr(&local, address, sizeof(address));
            QelTransportAddressDestruct(&local);
        }
    }
    const char* name;
    char address[QEL_SOCKETADDRESS_STRING_SIZE + 16];
};

// ---------------------------------------------------------------- transaction table
QelSizeT HashId(const QelString* key)
{
    // XORs the key's bytes together as big-endian 32-bit words. The eight bytes 00 00 00 01 00 00
    // 00 03, for example, give 1 ^ 3 = 2. One to three bytes left over at the end do not enter the
    // hash; keys that differ only there share a hash value and are told apart by the table's key
    // comparison.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(QelStringGetCStr(key));
    size_t n = QelStringGetLength(key);
    uint32_t hash = 0;
    for (size_t i = 0; i + 4 <= n; i += 4)
        hash ^= static_cast<uint32_t>(p[i]) << 24 | static_cast<uint32_t>(p[i + 1]) << 16 |
                static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
    return hash;
}

bool KeyOf(const QelDataBuffer* id, QelString* key, QelAllocator* allocator)
{
    // Transaction IDs are binary, so the key is built with an explicit length and zero bytes
    // inside an ID do not cut it short. After a true result the caller must destruct the key.
    return QelStringConstructCStrLen(key,
                                     reinterpret_cast<const char*>(QelDataBufferGetDataConst(id)),
                                     QelDataBufferGetLength(id), allocator) != nullptr;
}

QelStunClientState* Find(QelStunEndpoint* endpoint, const QelDataBuffer* id)
{
    // The key exists only for the lookup and is destructed before the result is examined. The
    // returned state belongs to the table and may be destroyed by another thread once the endpoint
    // lock is released, so callers look it up and act on it under the lock.
    QelString key;
    if (!KeyOf(id, &key, endpoint->allocator))
        return nullptr;
    auto* node = QelUnordered_QelString__QelVoidPtrFind(&endpoint->transactions, &key);
    QelStringDestruct(&key);
    if (node == QelUnordered_QelString__QelVoidPtrEnd(&endpoint->transactions))
        return nullptr;
    return static_cast<QelStunClientState*>(node->value.second);
}

// The outstanding transaction of an ID for the owner's operations; a miss
// is logged.
QelStunClientState* FindOutstanding(QelStunEndpoint* endpoint, const QelDataBuffer* id,
                                    const char* idText)
{
    QelStunClientState* state = Find(endpoint, id);
    if (!state)
        QEL_LOG_DEBUG(Category(),
                      "STUN endpoint %p: transaction ID %s does not match any outstanding "
                      "requests.",
                      static_cast<void*>(endpoint), idText);
    return state;
}

void Remove(QelStunEndpoint* endpoint, const QelDataBuffer* id)
{
    // Takes the entry out of the table but does not free the state it points to; callers follow
    // with DestroyState.
    QelString key;
    if (!KeyOf(id, &key, endpoint->allocator))
        return;
    QelUnordered_QelString__QelVoidPtrEraseKey(&endpoint->transactions, &key);
    QelStringDestruct(&key);
}

void DestroyState(QelStunClientState* state, QelAllocator* allocator)
{
    // The state must no longer be reachable through the endpoint's table when it comes here. The
    // user data pointer is not released, so callers that report it copy it out first.
    QelTimerDestruct(&state->timer);
    QelDataBufferDestruct(&state->transactionId);
    QelDataBufferDestruct(&state->request);
    QelStringDestruct(&state->key);
    Free(allocator, state);
}

// ---------------------------------------------------------------- sending on a connection
bool FramerSend(QelStreamFramer*, const struct iovec* buffers, size_t count, void* sendData)
{
    // Output side of the framer: the framer adds its framing and passes the resulting buffers
    // here, with the connection as its send data.
    auto* connection = static_cast<QelStunConnection*>(sendData);
    return QelTransportConnectionSendMsg(connection->transportConnection, buffers, count);
}

bool MakeOwnFramer(QelStunConnection* connection, QelAllocator* allocator)
{
    // The state changes only after the framer has been constructed. DestroyOwnFramer relies on
    // this, since QEL_STUN_FRAMING_OWN is its only sign that there is a framer to destruct.
    if (!QelStunStreamFramerConstruct(&connection->ownFramer, allocator))
        return false;
    connection->framingState = QEL_STUN_FRAMING_OWN;
    return true;
}

void DestroyOwnFramer(QelStunConnection* connection)
{
    // Leaves the framing state as it was. A caller that keeps the connection must set another
    // state afterwards, or a second call would destruct the same framer again. External framers
    // belong to whoever supplied them and are not touched.
    if (connection->framingState == QEL_STUN_FRAMING_OWN)
        QelStunStreamFramerDestruct(&connection->ownFramer);
}

QelStreamFramer* FramerInUse(QelStunConnection* connection)
{
    // Null means that the connection has no framer: its transport needs none, none has been chosen
    // yet, or the framing is closed.
    if (connection->framingState == QEL_STUN_FRAMING_OWN)
        return QelStunStreamFramerGetStreamFramer(&connection->ownFramer);
    if (connection->framingState == QEL_STUN_FRAMING_EXTERNAL)
        return connection->externalFramer;
    return nullptr;
}

// Sends one STUN message's bytes by the connection's framing state.
bool SendStunBytes(QelStunEndpoint* endpoint, QelStunConnection* connection, const uint8_t* bytes,
                   size_t length)
{
    // An accepted stream connection starts without a framer so that the owner can choose one in
    // its newConnection callback. Sending STUN before that choice settles it in favour of the own
    // STUN framer.
    if (connection->framingState == QEL_STUN_FRAMING_NONE_YET &&
        !MakeOwnFramer(connection, endpoint->allocator))
        return false;
    switch (connection->framingState)
    {
    // These transports keep message boundaries themselves, so one send carries one STUN message
    // and needs no framing.
    case QEL_STUN_FRAMING_CONNECTIONLESS:
    case QEL_STUN_FRAMING_FRAMED:
        return QelTransportConnectionSend(connection->transportConnection, bytes, length);
    case QEL_STUN_FRAMING_EXTERNAL:
    case QEL_STUN_FRAMING_OWN:
        return QelStreamFramerSend(FramerInUse(connection), bytes, length, true, FramerSend,
                                   connection);
    default:
        // Reached when the framing is closed, after which no more STUN goes out on this
        // connection.
        return false;
    }
}

bool SendMessage(QelStunEndpoint* endpoint, const QelStunMessage* message,
                 QelStunConnection* connection)
{
    // Serves indications, responses and parse error replies, which are sent once and not
    // remembered. Requests go through SendStep instead, because their encoded bytes are kept for
    // resending.
    QelDataBuffer encoded;
    QelDataBufferConstruct(&encoded, 0, endpoint->allocator);
    Lock lock(endpoint);
    bool ok = QelStunMessageEncode(message, &encoded, endpoint->allocator);
    if (ok)
    {
        // The listener check keeps the cost of building the address texts away from sends that
        // nobody logs.
        if (QelLogHasListener(QEL_LOG_LEVEL_SENT, Category()))
        {
            IdText id(&message->transactionId);
            SocketText socket(endpoint);
            PeerText peer(connection->transportConnection);
            QEL_LOG_SENT(
                Category(),
                "STUN endpoint %p: sent %lu byte %s packet%s%s from %s socket %s to plugin "
                "connection %s.",
                static_cast<void*>(endpoint),
                static_cast<unsigned long>(QelDataBufferGetLength(&encoded)),
                QelStunMessageClassGetName(QelStunMessageGetClass(message)), " transaction ID ",
                id.text, socket.name, socket.address, peer.text);
        }
        ok = SendStunBytes(endpoint, connection, QelDataBufferGetDataConst(&encoded),
                           QelDataBufferGetLength(&encoded));
    }
    QelDataBufferDestruct(&encoded);
    return ok;
}

// ---------------------------------------------------------------- transactions
uint32_t SendsAllowed(QelStunEndpoint* endpoint)
{
    // A reliable transport does its own retransmission, so a request is sent once there. On an
    // unreliable one it is sent at most seven times, and retransmissions asked for by the owner
    // count towards the seven.
    return QelTransportIsReliable(endpoint->transport) ? 1 : 7;
}

// Moves the deadline for the coming send and makes it.
bool SendStep(QelStunClientState* state)
{
    QelStunEndpoint* endpoint = state->endpoint;
    bool reliable = QelTransportIsReliable(endpoint->transport);
    // With n sends made so far, the wait after this one is 100 ms << n, except after the last. On
    // an unreliable transport sends fall at 0, 100, 300, 700, 1500, 3100 and 6300 ms, and the last
    // wait of 1600 ms ends the transaction at 7900 ms. A reliable transport makes its single send
    // and waits the same 7900 ms in one step.
    uint32_t n = state->sendCount;
    if (n + 1 == SendsAllowed(endpoint))
        state->deadline += reliable ? QelTimeMsecs(7900) : QelTimeMsecs(1600);
    else
        state->deadline += QelTimeMsecs(100) << n;
    // A failed send leaves sendCount unchanged although the deadline has moved. Both callers end
    // the transaction in that case, so the moved deadline is not used.
    if (!SendStunBytes(endpoint, state->connection, QelDataBufferGetDataConst(&state->request),
                       QelDataBufferGetLength(&state->request)))
        return false;
    ++state->sendCount;
    return true;
}

void Expire(QelTimer*, void* data)
{
    // Timer callback of a transaction. It either resends and rearms the timer, or removes the
    // transaction and reports the failure to the owner.
    auto* state = static_cast<QelStunClientState*>(data);
    QelStunEndpoint* endpoint = state->endpoint;
    // Once the guard is entered, each return below has to leave it again, including the early ones
    // inside the locked block.
    if (!QelCallbackGuardEnterCallback(&endpoint->guard))
        return;
    // The callback and user data are copied out here because the state is destroyed before the
    // owner is called.
    QelStunEndpointRequestFailedFn requestFailed = endpoint->requestFailed;
    void* userData = state->userData;
    int32_t status;
    {
        Lock lock(endpoint);
        // Another thread has already begun to finish this transaction and will free the state and
        // report the outcome. Touching the table or the state here would end it twice.
        if (state->stopping)
        {
            QelCallbackGuardLeaveCallback(&endpoint->guard);
            return;
        }
        // All sends are used up and the wait after the last one has passed without a response. On
        // a reliable transport this is the first expiry, at 7900 ms.
        if (state->sendCount >= SendsAllowed(endpoint))
            status = QEL_STUN_REQUEST_FAILED_NO_RESPONSE;
        else if (SendStep(state))
        {
            // Rearming uses the absolute deadline that SendStep has just moved, which keeps the
            // send times on the planned schedule.
            QelTimerStartAbsolute(&state->timer, state->deadline);
            QelCallbackGuardLeaveCallback(&endpoint->guard);
            return;
        }
        else
            status = QEL_STUN_REQUEST_FAILED_SEND;
        state->stopping = true;
        QelDataBuffer id;
        QelDataBufferConstructCopy(&id, &state->transactionId);
        Remove(endpoint, &id);
        QelDataBufferDestruct(&id);
        DestroyState(state, endpoint->allocator);
    }
    // The owner is called with the mutex released and the transaction already gone, so it may
    // start a new request from inside the callback.
    if (requestFailed)
        requestFailed(endpoint, status, userData);
    QelCallbackGuardLeaveCallback(&endpoint->guard);
}

// Finishes a transaction found under the lock: marks it, stops its timer with
// the lock released, removes it. Returns its user data.
void* FinishTransaction(QelStunEndpoint* endpoint, QelStunClientState* state)
{
    // Set before the lock is released, because from then on Expire, a second response or a stop
    // call may look at this state. All of them leave a stopping transaction alone, which makes the
    // caller of this function the only one to end it.
    state->stopping = true;
    void* userData = state->userData;
    // Expire takes this mutex, so stopping the timer with it held could leave the stop and a
    // running Expire waiting for each other. The state stays in the table meanwhile, kept alive by
    // its stopping mark. The caller must hold the lock exactly once for this unlock to release it.
    QelMutexUnlock(&endpoint->mutex);
    QelTimerStop(&state->timer);
    QelMutexLock(&endpoint->mutex);
    QelDataBuffer id;
    QelDataBufferConstructCopy(&id, &state->transactionId);
    Remove(endpoint, &id);
    QelDataBufferDestruct(&id);
    DestroyState(state, endpoint->allocator);
    return userData;
}

// ---------------------------------------------------------------- receiving
enum class Action
{
    // Nothing to deliver: the packet was answered with a parse error response, or it was a
    // response that had to be dropped.
    None,
    // A parsed STUN message for messageReceived; the delivery destructs it after the callback.
    Message,
    // The bytes did not parse as STUN and go to nonStunReceived unchanged.
    NonStun,
};

// What classification hands to the delivery, which runs without the lock.
struct Delivery
{
    Action action = Action::None;
    // Holds a constructed message after classification only when the action is Message. In the
    // other cases it was not constructed or has already been destructed, so it must not be
    // destructed again.
    QelStunMessage message;
    // User data of the request that a response answers. It stays null for requests and indications
    // from the peer.
    void* requestUserData = nullptr;
};

// Under the endpoint lock.
void Classify(QelStunEndpoint* endpoint, const QelDataBuffer* received,
              QelStunConnection* connection, Delivery* delivery)
{
    // Set by the parser when the packet is STUN but faulty; the message it hands back is then the
    // error response to send, not the one received.
    bool errorResponse = false;
    if (!QelStunMessageConstructFromBuffer(&delivery->message, received, endpoint->requireCookie,
                                           &errorResponse, endpoint->allocator))
    {
        delivery->action = Action::NonStun;
        return;
    }
    QelStunMessage* message = &delivery->message;
    if (errorResponse)
    {
        // This is the one use of the endpoint's own key: it signs the error responses generated
        // here. With an empty key they go out without message integrity.
        size_t keyLength = QelStringGetLength(&endpoint->key);
        if (keyLength)
            QelStunMessageAddMessageIntegrity(message, QelStringGetCStr(&endpoint->key), keyLength,
                                              false, endpoint->allocator);
        if (QelLogHasListener(QEL_LOG_LEVEL_INFO, Category()))
        {
            IdText id(&message->transactionId);
            SocketText socket(endpoint);
            PeerText peer(connection->transportConnection);
            QEL_LOG_INFO(Category(),
                         "STUN endpoint %p: error parsing %lu byte packet on %s socket %s from %s "
                         "with transaction ID %s; sending error response.",
                         static_cast<void*>(endpoint),
                         static_cast<unsigned long>(QelDataBufferGetLength(received)), socket.name,
                         socket.address, peer.text, id.text);
        }
        // The caller already holds the endpoint lock and SendMessage takes it a second time, which
        // the recursive mutex permits.
        if (!SendMessage(endpoint, message, connection))
            QEL_LOG_ERROR(Category(), "Error sending STUN parse error response");
        QelStunMessageDestruct(message);
        return;
    }
    uint16_t messageClass = QelStunMessageGetClass(message);
    IdText id(&message->transactionId);
    if (QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, Category()))
    {
        SocketText socket(endpoint);
        PeerText peer(connection->transportConnection);
        QEL_LOG_RECEIVED(Category(),
                         "STUN endpoint %p: received %lu byte %s packet transaction ID %s on %s "
                         "socket %s from %s.",
                         static_cast<void*>(endpoint),
                         static_cast<unsigned long>(QelDataBufferGetLength(received)),
                         QelStunMessageClassGetName(messageClass), id.text, socket.name,
                         socket.address, peer.text);
    }
    // Only responses are matched to the table. Requests and indications pass straight to delivery,
    // and a request that the peer repeats is delivered again each time.
    if (messageClass == QEL_STUN_MESSAGE_CLASS_SuccessResponse ||
        messageClass == QEL_STUN_MESSAGE_CLASS_ErrorResponse)
    {
        QelStunClientState* state = Find(endpoint, &message->transactionId);
        const char* problem = nullptr;
        if (!state)
            problem = "does not match any outstanding requests";
        else if (!state->stopping && QelStringGetLength(&state->key) &&
                 !QelStunMessageCheckMessageIntegrity(message, received,
                                                      QelStringGetCStr(&state->key),
                                                      QelStringGetLength(&state->key)))
            problem = "failed HMAC validation";
        // The order of the tests matters: a missing state always sets a problem, so state is read
        // only when it is not null. A stopping transaction drops its response without a log line.
        if (problem || state->stopping)
        {
            if (problem && QelLogHasListener(QEL_LOG_LEVEL_DEBUG, Category()))
            {
                SocketText socket(endpoint);
                PeerText peer(connection->transportConnection);
                QEL_LOG_DEBUG(Category(),
                              "STUN endpoint %p: response from %s received on %s socket %s with "
                              "transaction ID %s %s.",
                              static_cast<void*>(endpoint), peer.text, socket.name, socket.address,
                              id.text, problem);
            }
            // A response that fails validation leaves its transaction outstanding, with the timer
            // running, so a valid response that arrives later can still complete it.
            QelStunMessageDestruct(message);
            return;
        }
        // Releases the endpoint lock for a moment and destroys the state, so state must not be
        // used after this line.
        delivery->requestUserData = FinishTransaction(endpoint, state);
    }
    delivery->action = Action::Message;
}

// Classifies the received bytes under the lock and delivers them without it.
// The caller holds the endpoint lock exactly once.
void ClassifyAndDeliver(QelStunEndpoint* endpoint, const QelDataBuffer* received,
                        QelStunConnection* connection, const QelTransportPacketInfo* packetInfo)
{
    // The mutex is released around the owner's callbacks so that they can send, stop requests or
    // change the framer without blocking other threads. It is taken again before returning,
    // because the callers still expect to hold it.
    Delivery delivery;
    Classify(endpoint, received, connection, &delivery);
    QelMutexUnlock(&endpoint->mutex);
    if (delivery.action == Action::Message)
    {
        // A null messageReceived discards the message, but it still has to be destructed. By now a
        // matching transaction has been finished, so a response reaches the owner once.
        if (endpoint->messageReceived)
            endpoint->messageReceived(endpoint, &delivery.message, received, connection,
                                      connection->userData, delivery.requestUserData, packetInfo);
        QelStunMessageDestruct(&delivery.message);
    }
    else if (delivery.action == Action::NonStun && endpoint->nonStunReceived)
        endpoint->nonStunReceived(endpoint, QelDataBufferGetDataConst(received),
                                  QelDataBufferGetLength(received), connection,
                                  connection->userData, packetInfo);
    QelMutexLock(&endpoint->mutex);
}

// Appends a piece to the connection's message; a complete one is delivered.
// Under the lock (once).
void Gather(QelStunEndpoint* endpoint, QelStunConnection* connection, const uint8_t* bytes,
            size_t length, bool complete, const QelTransportPacketInfo* packetInfo)
{
    QelDataBuffer* buffer = &connection->receiveBuffer;
    // Each piece goes behind those already held. With 20 bytes gathered and a piece of 12, the
    // capacity asked for is 32, the copy starts at offset 20 and the new length is 32.
    size_t have = QelDataBufferGetLength(buffer);
    if (!QelDataBufferEnsureExclusiveCapacity(buffer, have + length, endpoint->allocator))
    {
        QEL_LOG_ERROR(Category(), "Error constructing buffer for received packet");
        return;
    }
    // A framer may report the end of a message with an empty piece, in which case the bytes
    // pointer is not handed to memcpy.
    if (length)
        std::memcpy(QelDataBufferGetData(buffer) + have, bytes, length);
    QelDataBufferSetLength(buffer, have + length);
    if (QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, Category()))
    {
        SocketText socket(endpoint);
        PeerText peer(connection->transportConnection);
        QEL_LOG_RECEIVED(Category(),
                         "STUN endpoint %p: received %lu bytes from plugin connection %s on %s "
                         "socket %s (%s).",
                         static_cast<void*>(endpoint), static_cast<unsigned long>(length),
                         peer.text, socket.name, socket.address,
                         complete ? "complete" : "incomplete");
    }
    if (!complete)
        return;
    // The swap moves the finished message out and leaves the connection with an empty buffer
    // before the lock is released for delivery. Pieces of the next message therefore start at
    // offset zero and cannot alter the one being delivered.
    QelDataBuffer message;
    QelDataBufferConstruct(&message, 0, endpoint->allocator);
    QelDataBufferSwap(&message, buffer);
    ClassifyAndDeliver(endpoint, &message, connection, packetInfo);
    QelDataBufferDestruct(&message);
}

struct FramerDelivery
{
    // Context for one call into a framer. It lives on the caller's stack and is used only while
    // that call runs.
    QelStunEndpoint* endpoint;
    QelStunConnection* connection;
    const QelTransportPacketInfo* packetInfo;
};

void FramerDeliver(QelStreamFramer*, const uint8_t* bytes, size_t length, bool complete, void*,
                   void* callbackData)
{
    // The framer calls this once for each piece of a message, while the function that fed it holds
    // the endpoint lock. Gather may release and retake that lock before control returns to the
    // framer.
    auto* d = static_cast<FramerDelivery*>(callbackData);
    Gather(d->endpoint, d->connection, bytes, length, complete, d->packetInfo);
}

// Lets a framer deliver the complete messages it still holds.
void FlushFramer(QelStunEndpoint* endpoint, QelStunConnection* connection)
{
    QelStreamFramer* framer = FramerInUse(connection);
    // A framer that is delivering right now cannot be fed again.
    if (!framer || (connection->framingState == QEL_STUN_FRAMING_OWN &&
                    connection->ownFramer.runningDestroyed))
        return;
    // No new bytes come with a flush, so messages delivered from here carry a null packet info.
    FramerDelivery d = {endpoint, connection, nullptr};
    QelStreamFramerDataReceived(framer, nullptr, 0, nullptr, FramerDeliver, &d);
}

QelStunConnection* NewConnectionRecord(QelStunEndpoint* endpoint,
                                       QelTransportConnection* transportConnection)
{
    // The record comes zeroed, so the user data and external framer start as null. The transport
    // connection may be null here too: an opened connection gets its own only after the record
    // exists.
    auto* connection = Allocate<QelStunConnection>(endpoint->allocator);
    if (!connection)
        return nullptr;
    if (!QelCallbackGuardConstruct(&connection->guard, endpoint->allocator))
    {
        Free(endpoint->allocator, connection);
        return nullptr;
    }
    QelDataBufferConstruct(&connection->receiveBuffer, 0, endpoint->allocator);
    connection->transportConnection = transportConnection;
    connection->endpoint = endpoint;
    // Transports that keep message boundaries get their final state at once. A stream starts as
    // NONE_YET until the owner supplies a framer or the own one is made.
    if (QelTransportIsConnectionless(endpoint->transport))
        connection->framingState = QEL_STUN_FRAMING_CONNECTIONLESS;
    else if (QelTransportIsFramed(endpoint->transport))
        connection->framingState = QEL_STUN_FRAMING_FRAMED;
    else
        connection->framingState = QEL_STUN_FRAMING_NONE_YET;
    return connection;
}

void FreeConnectionRecord(QelStunEndpoint* endpoint, QelStunConnection* connection)
{
    // Depends on the framing state being accurate: a caller that has already destroyed the own
    // framer must have changed the state first. The transport connection is not destroyed here.
    DestroyOwnFramer(connection);
    QelDataBufferDestruct(&connection->receiveBuffer);
    QelCallbackGuardDestruct(&connection->guard);
    Free(endpoint->allocator, connection);
}

// ---------------------------------------------------------------- receiver slots
void* ReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket*,
                            QelTransportConnection* transportConnection, QelTransport*)
{
    // Handles a connection started by the peer. The record returned becomes the user data that the
    // later receiver callbacks cast back to QelStunConnection; null refuses the connection.
    QelStunEndpoint* endpoint = EndpointOf(receiver);
    if (!QelCallbackGuardEnterCallback(&endpoint->guard))
        return nullptr;
    QelStunConnection* connection;
    {
        Lock lock(endpoint);
        connection = NewConnectionRecord(endpoint, transportConnection);
        if (connection && QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, Category()))
        {
            SocketText socket(endpoint);
            PeerText peer(transportConnection);
            QEL_LOG_RECEIVED(Category(),
                             "STUN endpoint %p: new connection from plugin connection %s on %s "
                             "socket %s.",
                             static_cast<void*>(endpoint), peer.text, socket.name, socket.address);
        }
    }
    if (connection)
    {
        // Called without the lock so that the owner may already send or attach a stream framer. A
        // null result refuses the connection, and connectionClosed is not called for it.
        connection->userData = endpoint->newConnection(endpoint, connection);
        bool refused = connection->userData == nullptr;
        // Still undecided means that the owner neither attached a framer nor sent anything in the
        // callback. The own framer is made now, so that received data has something to go through.
        if (!refused && connection->framingState == QEL_STUN_FRAMING_NONE_YET)
        {
            Lock lock(endpoint);
            if (!MakeOwnFramer(connection, endpoint->allocator))
                refused = true;
            if (refused)
            {
                // The owner has accepted this connection, so it is told of the close before the
                // record is freed. The lock is given up for that call and retaken so that the
                // enclosing Lock can release it normally.
                QelMutexUnlock(&endpoint->mutex);
                endpoint->connectionClosed(endpoint, connection, connection->userData);
                QelMutexLock(&endpoint->mutex);
            }
        }
        if (refused)
        {
            FreeConnectionRecord(endpoint, connection);
            connection = nullptr;
        }
    }
    QelCallbackGuardLeaveCallback(&endpoint->guard);
    return connection;
}

void ReceiverConnectComplete(QelTransportReceiver* receiver, QelTransportConnection*,
                             void* userData, bool success)
{
    QelStunEndpoint* endpoint = EndpointOf(receiver);
    auto* connection = static_cast<QelStunConnection*>(userData);
    if (!QelCallbackGuardEnterCallback(&endpoint->guard))
        return;
    // The endpoint's guard is entered before the connection's and left after it. The connection's
    // own guard lets one connection be closed while the rest of the endpoint keeps receiving.
    if (QelCallbackGuardEnterCallback(&connection->guard))
    {
        if (QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, Category()))
        {
            SocketText socket(endpoint);
            PeerText peer(connection->transportConnection);
            QEL_LOG_RECEIVED(Category(),
                             "STUN endpoint %p: connect to plugin connection %s from %s socket %s "
                             "%s.",
                             static_cast<void*>(endpoint), peer.text, socket.name, socket.address,
                             success ? "complete" : "failed");
        }
        endpoint->connectComplete(endpoint, connection, connection->userData, success);
        QelCallbackGuardLeaveCallback(&connection->guard);
    }
    QelCallbackGuardLeaveCallback(&endpoint->guard);
}

// The connection's stream ended or could not be unframed: no more data.
void CloseFraming(QelStunConnection* connection)
{
    // Connections without a framer keep their state, since there is nothing to close. For framed
    // streams the CLOSED state makes later sends fail and later data be ignored.
    DestroyOwnFramer(connection);
    if (connection->framingState == QEL_STUN_FRAMING_OWN ||
        connection->framingState == QEL_STUN_FRAMING_EXTERNAL)
        connection->framingState = QEL_STUN_FRAMING_CLOSED;
}

void ReceiverConnectionClosed(QelTransportReceiver* receiver, QelTransportConnection*,
                              void* userData)
{
    // Reports the close but keeps the record, which the owner releases through
    // QelStunEndpointCloseConnection.
    QelStunEndpoint* endpoint = EndpointOf(receiver);
    auto* connection = static_cast<QelStunConnection*>(userData);
    if (!QelCallbackGuardEnterCallback(&endpoint->guard))
        return;
    if (QelCallbackGuardEnterCallback(&connection->guard))
    {
        {
            Lock lock(endpoint);
            if (QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, Category()))
            {
                SocketText socket(endpoint);
                PeerText peer(connection->transportConnection);
                QEL_LOG_RECEIVED(Category(),
                                 "STUN endpoint %p: connection closed on plugin connection %s from "
                                 "%s socket %s.",
                                 static_cast<void*>(endpoint), peer.text, socket.name,
                                 socket.address);
            }
            CloseFraming(connection);
        }
        // Runs after the locked block, with the framing already closed, so STUN that the owner
        // tries to send on a framed stream from this callback is refused.
        endpoint->connectionClosed(endpoint, connection, connection->userData);
        QelCallbackGuardLeaveCallback(&connection->guard);
    }
    QelCallbackGuardLeaveCallback(&endpoint->guard);
}

bool ReceiverProcessData(QelTransportReceiver* receiver, QelTransportConnection*, void* userData,
                         const uint8_t* data, size_t length, uint8_t,
                         const QelTransportPacketInfo* packetInfo)
{
    // Returns false only when the stream can no longer be unframed. Data that arrives after the
    // guards are stopped, or after the framing is closed, is ignored with a true result.
    QelStunEndpoint* endpoint = EndpointOf(receiver);
    auto* connection = static_cast<QelStunConnection*>(userData);
    if (!QelCallbackGuardEnterCallback(&endpoint->guard))
        return true;
    bool ok = true;
    if (QelCallbackGuardEnterCallback(&connection->guard))
    {
        bool failed = false;
        {
            Lock lock(endpoint);
            switch (connection->framingState)
            {
            case QEL_STUN_FRAMING_CONNECTIONLESS:
            case QEL_STUN_FRAMING_FRAMED:
                // Each call brings one whole message on these transports, so it is marked complete
                // and delivered at once.
                Gather(endpoint, connection, data, length, true, packetInfo);
                break;
            case QEL_STUN_FRAMING_EXTERNAL:
            case QEL_STUN_FRAMING_OWN:
            {
                FramerDelivery d = {endpoint, connection, packetInfo};
                // One chunk of stream data may finish several messages or none. The framer calls
                // FramerDeliver for each piece, and the rest of an unfinished message waits for
                // the next chunk.
                if (!QelStreamFramerDataReceived(FramerInUse(connection), data, length, nullptr,
                                                 FramerDeliver, &d))
                {
                    QEL_LOG_WARNING(Category(), "Error unframing received data");
                    // After an unframing error the message boundaries in the stream are lost, so
                    // the framing is closed for good and not resumed at the next chunk.
                    CloseFraming(connection);
                    failed = true;
                }
                break;
            }
            default:
                break;
            }
        }
        if (failed)
        {
            // The owner is told outside the locked block, as with the other callbacks, and before
            // the false result goes back to the transport.
            endpoint->connectionClosed(endpoint, connection, connection->userData);
            ok = false;
        }
        QelCallbackGuardLeaveCallback(&connection->guard);
    }
    QelCallbackGuardLeaveCallback(&endpoint->guard);
    return ok;
}

void ReceiverProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                           const uint8_t* data, size_t length, QelTransport*,
                           const QelTransportAddress* sender,
                           const QelTransportPacketInfo* packetInfo)
{
    QelStunEndpoint* endpoint = EndpointOf(receiver);
    if (!QelCallbackGuardEnterCallback(&endpoint->guard))
        return;
    // The sender as a temporary connection, valid during the callbacks, so
    // that a response sent from them goes back to it.
    QelStunConnection connection;
    std::memset(static_cast<void*>(&connection), 0, sizeof(connection));
    if (QelCallbackGuardConstruct(&connection.guard, endpoint->allocator))
    {
        connection.framingState = QEL_STUN_FRAMING_CONNECTIONLESS;
        connection.endpoint = endpoint;
        // ClassifyAndDeliver expects the lock to be held exactly once, so it is taken directly
        // here and covers the setup as well.
        QelMutexLock(&endpoint->mutex);
        QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
        connection.transportConnection =
            QelTransportSocketCreateConnection(socket, sender, nullptr, &status);
        // Declared without being constructed. Only the last branch, reached after its construct
        // call has succeeded, may use and destruct it.
        QelDataBuffer packet;
        if (!connection.transportConnection)
            QEL_LOG_ERROR(Category(),
                          "STUN endpoint %p: transport=%p, socket=%p, address=%p: "
                          "QelTransportSocketCreateConnection failed.",
                          static_cast<void*>(endpoint), static_cast<void*>(endpoint->transport),
                          static_cast<void*>(socket), static_cast<const void*>(sender));
        else if (!QelDataBufferConstruct(&packet, length, endpoint->allocator))
            QEL_LOG_ERROR(Category(), "Error constructing received packet");
        else
        {
            if (length)
                std::memcpy(QelDataBufferGetData(&packet), data, length);
            QelDataBufferSetLength(&packet, length);
            // A datagram is a whole message by itself, so it skips Gather and the connection's
            // receive buffer.
            ClassifyAndDeliver(endpoint, &packet, &connection, packetInfo);
            QelDataBufferDestruct(&packet);
        }
        QelMutexUnlock(&endpoint->mutex);
        // Runs after the lock is released and only if the connection was created; both failure
        // branches above arrive here too.
        if (connection.transportConnection)
            QelTransportSocketDestroyConnection(socket, connection.transportConnection);
        QelCallbackGuardDestruct(&connection.guard);
    }
    QelCallbackGuardLeaveCallback(&endpoint->guard);
}

// The slots are filled by position, so their order must follow the members of the plug-in type.
const QelTransportReceiverPlugIn kReceiverPlugIn = {
    ReceiverNewConnection, ReceiverConnectComplete, ReceiverConnectionClosed,
    ReceiverProcessData,   ReceiverProcessPacket,
};

// Defaults for the connection callbacks the owner leaves out.
void* AcceptEveryConnection(QelStunEndpoint* endpoint, QelStunConnection*)
{
    // A null result would refuse the connection, so any non-null pointer will do. The endpoint
    // then also appears as the user data of such connections.
    return endpoint;
}

void IgnoreConnectComplete(QelStunEndpoint*, QelStunConnection*, void*, bool) {}

void IgnoreConnectionClosed(QelStunEndpoint*, QelStunConnection*, void*) {}

bool StopState(QelStunEndpoint* endpoint, const QelDataBuffer* transactionId)
{
    // Returns false when the ID is unknown or its transaction is already being ended elsewhere,
    // and requestFailed is not called from here in those cases. On success the owner gets the
    // STOPPED status before this returns.
    QelStunEndpointRequestFailedFn requestFailed = endpoint->requestFailed;
    void* userData;
    {
        Lock lock(endpoint);
        IdText id(transactionId);
        QelStunClientState* state = FindOutstanding(endpoint, transactionId, id.text);
        if (!state)
            return false;
        if (state->stopping)
        {
            QEL_LOG_DEBUG(Category(), "STUN endpoint %p: transaction ID %s is already stopping.",
                          static_cast<void*>(endpoint), id.text);
            return false;
        }
        QEL_LOG_DEBUG(Category(), "STUN endpoint %p: stopping transaction ID %s.",
                      static_cast<void*>(endpoint), id.text);
        // The Lock above is the single level held, as FinishTransaction requires. This also means
        // that the public stop call must not be made with the endpoint mutex already taken.
        userData = FinishTransaction(endpoint, state);
    }
    if (requestFailed)
        requestFailed(endpoint, QEL_STUN_REQUEST_FAILED_STOPPED, userData);
    return true;
}

} // namespace

// ---------------------------------------------------------------- public operations
QelStunEndpoint* QelStunEndpointConstruct(
    QelStunEndpoint* endpoint, QelTransport* transport, QelTransportSocket* socket,
    bool requireCookie, const void* key, size_t keyLength,
    QelStunEndpointMessageReceivedFn messageReceived,
    QelStunEndpointNonStunReceivedFn nonStunReceived, QelStunEndpointRequestFailedFn requestFailed,
    QelStunEndpointNewConnectionFn newConnection, QelStunEndpointConnectCompleteFn connectComplete,
    QelStunEndpointConnectionClosedFn connectionClosed, QelTimerManager* timerManager,
    void* userData, QelAllocator* allocator)
{
    // These pointers are required. Of the callbacks, messageReceived, nonStunReceived and
    // requestFailed may be null and are tested before use, while the three connection callbacks
    // get defaults.
    if (!endpoint || !transport || !socket || !timerManager || !allocator)
        return nullptr;
    // Everything starts at zero, and each later step that fails undoes the earlier ones in reverse
    // order, so a null result leaves nothing to destruct.
    std::memset(static_cast<void*>(endpoint), 0, sizeof(*endpoint));
    if (!QelMutexConstruct(&endpoint->mutex))
        return nullptr;
    if (!QelCallbackGuardConstruct(&endpoint->guard, allocator))
    {
        QelMutexDestruct(&endpoint->mutex);
        return nullptr;
    }
    // A null key gives an empty string whatever the length says, and Classify then adds no
    // integrity to its error responses.
    if (!QelStringConstructCStrLen(&endpoint->key, key ? static_cast<const char*>(key) : "",
                                   key ? keyLength : 0, allocator))
    {
        QelCallbackGuardDestruct(&endpoint->guard);
        QelMutexDestruct(&endpoint->mutex);
        return nullptr;
    }
    // The table starts with 16 buckets and hashes its keys with HashId.
    if (!QelUnordered_QelString__QelVoidPtrConstruct(&endpoint->transactions, HashId, 16, allocator,
                                                     allocator))
    {
        QelStringDestruct(&endpoint->key);
        QelCallbackGuardDestruct(&endpoint->guard);
        QelMutexDestruct(&endpoint->mutex);
        return nullptr;
    }
    endpoint->transport = transport;
    endpoint->socket = socket;
    QelTransportReceiverConstructBase(&endpoint->receiver, &kReceiverPlugIn);
    endpoint->requireCookie = requireCookie;
    endpoint->messageReceived = messageReceived;
    endpoint->nonStunReceived = nonStunReceived;
    endpoint->requestFailed = requestFailed;
    endpoint->newConnection = newConnection ? newConnection : AcceptEveryConnection;
    endpoint->connectComplete = connectComplete ? connectComplete : IgnoreConnectComplete;
    endpoint->connectionClosed = connectionClosed ? connectionClosed : IgnoreConnectionClosed;
    endpoint->timerManager = timerManager;
    endpoint->userData = userData;
    endpoint->allocator = allocator;
    // Comes last because receiver callbacks may begin as soon as the socket is started, and they
    // need the lock, the guard, the table and the callbacks in place.
    QelTransportSocketStart(socket, &endpoint->receiver);
    return endpoint;
}

void QelStunEndpointDestruct(QelStunEndpoint* endpoint)
{
    // Callbacks are stopped first and then the socket, so that neither the timers nor the receiver
    // reach the owner while the transactions are taken apart. Connections are not freed here; the
    // owner closes them while the endpoint still exists, since closing uses its mutex, socket and
    // allocator.
    QelCallbackGuardStopCallbacks(&endpoint->guard);
    QelTransportSocketStop(endpoint->socket);
    for (;;)
    {
        QelStunClientState* state = nullptr;
        {
            // Each transaction is taken out under the lock but destroyed after it is released,
            // because DestroyState destructs a timer whose callback takes the same mutex. The
            // break leaves both the locked block and the loop.
            Lock lock(endpoint);
            auto* node = QelUnordered_QelString__QelVoidPtrBegin(&endpoint->transactions);
            if (node == QelUnordered_QelString__QelVoidPtrEnd(&endpoint->transactions))
                break;
            state = static_cast<QelStunClientState*>(node->value.second);
            state->stopping = true;
            QelUnordered_QelString__QelVoidPtrErase(&endpoint->transactions, node);
        }
        // Requests still outstanding at this point end without a requestFailed call. An owner that
        // needs the notice stops them beforehand.
        DestroyState(state, endpoint->allocator);
    }
    QelUnordered_QelString__QelVoidPtrDestruct(&endpoint->transactions);
    QelStringDestruct(&endpoint->key);
    QelTransportReceiverDestructBase(&endpoint->receiver);
    QelCallbackGuardDestruct(&endpoint->guard);
    QelMutexDestruct(&endpoint->mutex);
}

bool QelStunEndpointSendRequest(QelStunEndpoint* endpoint, const QelStunMessage* request,
                                QelStunConnection* connection, const void* key, size_t keyLength,
                                void* requestUserData, int32_t* status)
{
    // Lets callers pass a null status without a test at each assignment. Failures before the first
    // send leave the FAILED value set below.
    int32_t ignored;
    if (!status)
        status = &ignored;
    *status = QEL_STUN_SEND_STATUS_FAILED;
    if (!endpoint || !request || !connection ||
        QelStunMessageGetClass(request) != QEL_STUN_MESSAGE_CLASS_Request)
        return false;
    // Held to the end, so a response or a timer expiry cannot see the transaction until its first
    // send and its timer are settled.
    Lock lock(endpoint);
    auto* state = Allocate<QelStunClientState>(endpoint->allocator);
    if (!state)
        return false;
    QelTimerConstruct(&state->timer, Expire, state, endpoint->timerManager);
    // Start of the schedule; SendStep adds each wait to this value.
    state->deadline = QelTimeGetCurrentMonotonicTime();
    // The pointer is used again for every resend, so the connection must stay valid until the
    // transaction has ended.
    state->connection = connection;
    state->endpoint = endpoint;
    state->userData = requestUserData;
    QelDataBufferConstruct(&state->request, 0, endpoint->allocator);
    // The request is encoded once and resends use the same bytes, so changing or freeing the
    // caller's message afterwards has no effect on them.
    bool ok = QelDataBufferConstructCopy(&state->transactionId, &request->transactionId) &&
              QelStringConstructCStrLen(&state->key, key ? static_cast<const char*>(key) : "",
                                        key ? keyLength : 0, endpoint->allocator) &&
              QelStunMessageEncode(request, &state->request, endpoint->allocator);
    if (!ok)
    {
        QelTimerDestruct(&state->timer);
        QelDataBufferDestruct(&state->request);
        QelDataBufferDestruct(&state->transactionId);
        Free(endpoint->allocator, state);
        return false;
    }
    QelString idKey;
    // Starts as not inserted, so a failure to build the key takes the same path as a refused
    // insertion.
    QelUnordered_QelString__QelVoidPtrInsertResult inserted = {nullptr, false};
    if (KeyOf(&state->transactionId, &idKey, endpoint->allocator))
    {
        QelPair_QelString__QelVoidPtr pair;
        pair.first = idKey;
        pair.second = state;
        inserted = QelUnordered_QelString__QelVoidPtrInsert(&endpoint->transactions, &pair);
        QelStringDestruct(&idKey);
    }
    // An ID that is already outstanding is not inserted a second time. The new request is dropped
    // and the earlier transaction carries on untouched.
    if (!inserted.second)
    {
        DestroyState(state, endpoint->allocator);
        return false;
    }
    if (SendStep(state))
    {
        // On an unreliable transport the first expiry is 100 ms after the start, on a reliable one
        // 7900 ms.
        QelTimerStartAbsolute(&state->timer, state->deadline);
        return true;
    }
    *status = QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED;
    QEL_LOG_INFO(Category(), "STUN endpoint %p: request transmission failed, status=%d",
                 static_cast<void*>(endpoint), *status);
    // The first send failed, so the entry is taken back out before its state is destroyed. The
    // owner learns of this from the return value and status; requestFailed is not called.
    Remove(endpoint, &request->transactionId);
    DestroyState(state, endpoint->allocator);
    return false;
}

bool QelStunEndpointRetransmitRequest(QelStunEndpoint* endpoint, const QelDataBuffer* transactionId)
{
    Lock lock(endpoint);
    IdText id(transactionId);
    QelStunClientState* state = FindOutstanding(endpoint, transactionId, id.text);
    if (!state)
        return false;
    if (state->stopping)
    {
        QEL_LOG_DEBUG(Category(),
                      "STUN endpoint %p: transaction is stopping, not retransmitting transaction "
                      "ID %s.",
                      static_cast<void*>(endpoint), id.text);
        return false;
    }
    // The limit is shared with the timer's resends. On a reliable transport the first send already
    // reaches it, so a retransmission is always refused there.
    if (state->sendCount >= SendsAllowed(endpoint))
    {
        QEL_LOG_DEBUG(Category(),
                      "STUN endpoint %p: max retransmission count reached, not retransmitting "
                      "transaction ID %s.",
                      static_cast<void*>(endpoint), id.text);
        return false;
    }
    QEL_LOG_DEBUG(Category(), "STUN endpoint %p: retransmitting transaction ID %s.",
                  static_cast<void*>(endpoint), id.text);
    // Sends early without moving the deadline or the timer, but uses up one send. After the first
    // send, for instance, an extra one makes the count 2, so the next expiry sends the third copy
    // and then waits 400 ms instead of 200. If this was the seventh, the next expiry ends the
    // transaction.
    if (!SendStunBytes(endpoint, state->connection, QelDataBufferGetDataConst(&state->request),
                       QelDataBufferGetLength(&state->request)))
        return false;
    ++state->sendCount;
    return true;
}

bool QelStunEndpointStopRequest(QelStunEndpoint* endpoint, const QelDataBuffer* transactionId)
{
    return StopState(endpoint, transactionId);
}

bool QelStunEndpointStopAllRequests(QelStunEndpoint* endpoint)
{
    // The whole table is swapped for an empty one under the lock, so the stopping can run with the
    // lock released. Requests that the owner starts from requestFailed go into the new table and
    // are not stopped by this call.
    QelUnordered_QelString__QelVoidPtr old;
    {
        Lock lock(endpoint);
        // With nothing outstanding the result is false, the same as when the replacement table
        // cannot be set up.
        if (QelUnordered_QelString__QelVoidPtrEmpty(&endpoint->transactions))
            return false;
        if (!QelUnordered_QelString__QelVoidPtrConstruct(
                &old, HashId,
                QelUnordered_QelString__QelVoidPtrBucketCount(&endpoint->transactions),
                endpoint->allocator, endpoint->allocator))
        {
            QEL_LOG_ERROR(Category(), "Unable to construct new (empty) transaction map");
            return false;
        }
        // Until the swap succeeds no transaction has been marked, so a failure here leaves all of
        // them running as before.
        if (!QelUnordered_QelString__QelVoidPtrSwap(&old, &endpoint->transactions))
        {
            QEL_LOG_ERROR(Category(), "Unable to swap (empty) transaction map");
            QelUnordered_QelString__QelVoidPtrDestruct(&old);
            return false;
        }
    }
    // The states are collected first, so the loops below do not walk the map while callbacks are
    // running.
    std::vector<QelStunClientState*> states;
    for (auto* node = QelUnordered_QelString__QelVoidPtrBegin(&old);
         node != QelUnordered_QelString__QelVoidPtrEnd(&old);
         QelList_QelPair_QelString__QelVoidPtrIteratorIncrement(&node))
        states.push_back(static_cast<QelStunClientState*>(node->value.second));
    for (QelStunClientState* state : states)
    {
        void* userData;
        {
            Lock lock(endpoint);
            IdText id(&state->transactionId);
            QEL_LOG_DEBUG(Category(), "STUN endpoint %p: stopping transaction ID %s.",
                          static_cast<void*>(endpoint), id.text);
            state->stopping = true;
            userData = state->userData;
        }
        // The timer is stopped with the lock released, since Expire takes it. An Expire that gets
        // the lock after the stopping mark returns without reporting.
        QelTimerStop(&state->timer);
        if (endpoint->requestFailed)
            endpoint->requestFailed(endpoint, QEL_STUN_REQUEST_FAILED_STOPPED, userData);
    }
    // The states are destroyed in a pass of their own, after the last requestFailed call has
    // returned.
    for (QelStunClientState* state : states)
        DestroyState(state, endpoint->allocator);
    QelUnordered_QelString__QelVoidPtrDestruct(&old);
    return true;
}

bool QelStunEndpointSendIndication(QelStunEndpoint* endpoint, const QelStunMessage* indication,
                                   QelStunConnection* connection)
{
    // Other message classes are refused: a request sent this way would have no transaction to
    // match its response.
    if (QelStunMessageGetClass(indication) != QEL_STUN_MESSAGE_CLASS_Indication)
        return false;
    return SendMessage(endpoint, indication, connection);
}

bool QelStunEndpointSendResponse(QelStunEndpoint* endpoint, const QelStunMessage* response,
                                 QelStunConnection* connection, bool rememberResponse)
{
    // Responses are not stored, so the flag has to be false. When the peer repeats a request, the
    // owner sees it again and answers it again.
    QEL_ASSERT(!rememberResponse);
    uint16_t messageClass = QelStunMessageGetClass(response);
    if (messageClass != QEL_STUN_MESSAGE_CLASS_SuccessResponse &&
        messageClass != QEL_STUN_MESSAGE_CLASS_ErrorResponse)
        return false;
    return SendMessage(endpoint, response, connection);
}

bool QelStunEndpointSendNonStunPacketMsg(QelStunEndpoint* endpoint, const struct iovec* buffers,
                                         size_t count, QelStunConnection* connection)
{
    // Holds the lock so that the framing state and framer cannot be replaced by another thread
    // during the send.
    Lock lock(endpoint);
    switch (connection->framingState)
    {
    case QEL_STUN_FRAMING_CONNECTIONLESS:
    case QEL_STUN_FRAMING_FRAMED:
        return QelTransportConnectionSendMsg(connection->transportConnection, buffers, count);
    case QEL_STUN_FRAMING_EXTERNAL:
        return QelStreamFramerSendMsg(connection->externalFramer, buffers, count, true, FramerSend,
                                      connection);
    default:
        // The own STUN framer carries STUN only.
        return false;
    }
}

bool QelStunEndpointSendNonStunPacket(QelStunEndpoint* endpoint, const void* bytes, size_t length,
                                      QelStunConnection* connection)
{
    // The iovec type has no const base pointer, hence the cast.
    struct iovec buffer = {const_cast<void*>(bytes), length};
    return QelStunEndpointSendNonStunPacketMsg(endpoint, &buffer, 1, connection);
}

QelStunConnection* QelStunEndpointOpenConnection(QelStunEndpoint* endpoint,
                                                 const QelTransportAddress* remoteAddress,
                                                 QelStreamFramer* externalFramer,
                                                 void* connectionUserData, bool* usable)
{
    if (usable)
        *usable = false;
    Lock lock(endpoint);
    QelTransport* transport = QelTransportAddressGetTransport(remoteAddress);
    // Two transport objects with the same name are accepted as the same transport. An address
    // without a transport is refused.
    if (transport != endpoint->transport &&
        (!transport || std::strcmp(QelTransportGetName(transport),
                                   QelTransportGetName(endpoint->transport)) != 0))
        return nullptr;
    QelStunConnection* connection = NewConnectionRecord(endpoint, nullptr);
    if (!connection)
        return nullptr;
    connection->userData = connectionUserData;
    bool ok = true;
    // The framer has to be settled before the transport connection is created, as data could
    // arrive from then on. On datagram and framed transports the external framer argument is
    // ignored.
    if (connection->framingState == QEL_STUN_FRAMING_NONE_YET)
    {
        if (externalFramer)
        {
            connection->externalFramer = externalFramer;
            connection->framingState = QEL_STUN_FRAMING_EXTERNAL;
        }
        else
            ok = MakeOwnFramer(connection, endpoint->allocator);
    }
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    // The record is passed as the connection's user data, which is how the receiver callbacks find
    // it again.
    if (ok)
        connection->transportConnection = QelTransportSocketCreateConnection(
            endpoint->socket, remoteAddress, connection, &status);
    // Covers a failed own framer as well, since the transport connection is then still null. In
    // that case the framing state is still NONE_YET, so freeing the record does not touch the
    // framer that was not built.
    if (!connection->transportConnection)
    {
        QEL_LOG_DEBUG(Category(), "STUN connection open failed");
        FreeConnectionRecord(endpoint, connection);
        return nullptr;
    }
    // A returned connection with usable false exists but is not connected yet; the outcome is
    // reported through connectComplete.
    if (usable)
        *usable = status == QEL_CONNECTIONSTATUS_CONNECTED;
    QEL_LOG_DEBUG(
        Category(), "STUN connection %p open succeeded, transport connection=%p, status=%d",
        static_cast<void*>(connection), static_cast<void*>(connection->transportConnection),
        status == QEL_CONNECTIONSTATUS_CONNECTED ? 1 : 0);
    return connection;
}

void QelStunEndpointCloseConnection(QelStunEndpoint* endpoint, QelStunConnection* connection)
{
    if (!connection)
        return;
    // Done before the lock is taken, because a callback of this connection that is still running
    // may need that lock to finish.
    QelCallbackGuardStopCallbacks(&connection->guard);
    QelTransportConnection* transportConnection;
    {
        Lock lock(endpoint);
        DestroyOwnFramer(connection);
        // Marks the own framer as gone, so that FreeConnectionRecord at the end does not destruct
        // it a second time. An external framer stays with its owner.
        connection->framingState = QEL_STUN_FRAMING_CLOSED;
        transportConnection = connection->transportConnection;
    }
    // The transport connection goes first and outside the lock; the record is freed after it,
    // because the transport holds the record as user data.
    if (transportConnection)
        QelTransportSocketDestroyConnection(endpoint->socket, transportConnection);
    FreeConnectionRecord(endpoint, connection);
}

bool QelStunEndpointSetConnectionStreamFramer(QelStunEndpoint* endpoint,
                                              QelStunConnection* connection,
                                              QelStreamFramer* externalFramer)
{
    // Calls that would change nothing return true early: transports that need no framer, the same
    // external framer again, or a null framer when the own one is in use. The lock must be held
    // only by this function, since the flush releases it for callbacks.
    Lock lock(endpoint);
    int32_t state = connection->framingState;
    if (state == QEL_STUN_FRAMING_CONNECTIONLESS || state == QEL_STUN_FRAMING_FRAMED)
        return true;
    if (state == QEL_STUN_FRAMING_EXTERNAL && externalFramer &&
        connection->externalFramer == externalFramer)
        return true;
    if (state == QEL_STUN_FRAMING_OWN && !externalFramer)
        return true;
    // Messages that the old framer has already completed are delivered before it is replaced, so
    // they are not lost in the switch.
    if (state == QEL_STUN_FRAMING_EXTERNAL || state == QEL_STUN_FRAMING_OWN)
        FlushFramer(endpoint, connection);
    // The flush delivered with the lock released: look at the state again.
    if (connection->framingState == QEL_STUN_FRAMING_CLOSED && state != QEL_STUN_FRAMING_CLOSED)
        return false;
    DestroyOwnFramer(connection);
    if (externalFramer)
    {
        connection->externalFramer = externalFramer;
        connection->framingState = QEL_STUN_FRAMING_EXTERNAL;
        return true;
    }
    // Asking for a null framer goes back to the own STUN framer. It is built anew, without data
    // from the earlier framer.
    connection->externalFramer = nullptr;
    if (MakeOwnFramer(connection, endpoint->allocator))
        return true;
    // The previous framer has been given up, so a connection that had one ends as closed. One that
    // had none stays undecided, and a later STUN send tries again to make the own framer.
    if (connection->framingState != QEL_STUN_FRAMING_NONE_YET)
        connection->framingState = QEL_STUN_FRAMING_CLOSED;
    return false;
}

QelTransportConnection* QelStunConnectionGetTransportConnection(QelStunConnection* connection)
{
    return connection->transportConnection;
}

void* QelStunEndpointGetUserData(QelStunEndpoint* endpoint)
{
    return endpoint->userData;
}
