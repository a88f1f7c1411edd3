/*
 * Offers TCP connections tunnelled through a relay as ordinary transport connections. An outgoing
 * connection opens an inner connection to the relay, sends an open request naming the destination,
 * queues user data until the relay reports success and from then on exchanges data frames. Inner
 * bytes enter at ReceiverProcessData, pass through the framer to FrameReceived and reach the
 * user's receiver with the connection lock released. Incoming connections have no remote address
 * and pass bytes through unframed. A destroy made inside a framer callback is only noted, and
 * ReceiverProcessData carries it out once the framer has returned, together with a socket destroy
 * that had to wait for it.
 */
#include "QelCsZeltoProxyTcpTransport.h"

#include <cstddef>
#include <new>

#include "QelCsZeltoProxy.h"
#include "QelCsZeltoProxyMessage.h"

namespace
{

// The state decides what a send does: kConnecting and kRequestSent queue it, kOpen passes it on at
// once and kClosed refuses it. Inner data is dropped in kConnecting and kClosed.
enum
{
    kConnecting = QEL_CS_PROXY_STATE_CONNECTING,
    kRequestSent = QEL_CS_PROXY_STATE_REQUEST_SENT,
    kOpen = QEL_CS_PROXY_STATE_OPEN,
    kClosed = QEL_CS_PROXY_STATE_CLOSED,
};

typedef QelCsZeltoProxyTcpTransport Transport;
typedef QelCsZeltoProxyTcpSocket Socket;
typedef QelCsZeltoProxyTcpConnection Connection;

QelLogCategory Log()
{
    return QelCsZeltoProxyGetLog();
}

typedef QelCsProxyRecords<Transport, Socket, Connection> Records;
// The slots receive pointers to the embedded base objects; these helpers lead back to the records
// that contain them.
constexpr auto TransportOf = Records::TransportOf;
constexpr auto SocketOf = Records::SocketOf;
constexpr auto ConnectionOf = Records::ConnectionOf;
constexpr auto SocketOfReceiver = Records::SocketOfReceiver;

const QelCsProxyLogNames kNames = {
    "ProxyTcpTransportConstruct: ",
    "ZeltoProxyTcpTransportAddressCreate: ",
    "ProxyTcpTransportCreateSocket: ",
    "Zelto proxy",
    "Zelto Proxy TCP",
    "Zelto Proxy",
};

// The user holds the base pointer and not the record, so log lines print both and can be matched
// from either side.
void* Base(Connection* c)
{
    return static_cast<void*>(&c->head.base);
}

// ---------------------------------------------------------------- connection records

Connection* ConnectionCreate(Socket* s, const QelTransportAddress* remote, void* userData)
{
    // A null remote makes an incoming connection. The record starts in kConnecting with no inner
    // connection; the caller sets both as needed.
    Transport* t = s->transport;
    auto* c = static_cast<Connection*>(QelAllocatorAllocate(t->allocator, sizeof(Connection)));
    if (!c)
        return nullptr;
    // The allocator hands out raw memory. Value initialisation gives the members not assigned
    // below, such as remoteAddress and the framer flags, their starting values.
    new (c) Connection{};
    c->head.common = &t->head.common;
    c->transport = t;
    c->socket = s;
    c->head.socket = &s->head;
    c->head.userData = userData;
    c->allocator = t->allocator;
    c->head.state = kConnecting;
    // From here on each failure branch undoes the steps before it in reverse order and then
    // returns the memory.
    if (!QelMutexConstruct(&c->head.mutex))
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyTcpTransportConnectionCreate: MutexConstruct failed.");
        QelAllocatorDeallocate(t->allocator, c, sizeof(*c));
        return nullptr;
    }
    if (!QelPacketStreamFramerConstruct(&c->framer, true, t->allocator))
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyTcpTransportConnectionCreate: PacketStreamFramerConstruct "
                             "failed.");
        QelMutexDestruct(&c->head.mutex);
        QelAllocatorDeallocate(t->allocator, c, sizeof(*c));
        return nullptr;
    }
    // The connection keeps its own copy of the address. Whether remoteAddress is set is also the
    // test for framed or unframed traffic in the send and receive paths, so it must stay null for
    // incoming connections.
    if (remote)
    {
        if (!QelTransportAddressConstructCopy(&c->remoteAddressStorage, remote))
        {
            QEL_LOG_ERROR(Log(), "ZeltoProxyTcpTransportConnectionCreate: "
                                 "TransportAddressConstructCopy failed.");
            QelPacketStreamFramerDestruct(&c->framer);
            QelMutexDestruct(&c->head.mutex);
            QelAllocatorDeallocate(t->allocator, c, sizeof(*c));
            return nullptr;
        }
        c->remoteAddress = &c->remoteAddressStorage;
    }
    // The queue and the base are constructed after the last step that can bail out, so the
    // branches above have neither to undo.
    QelList_QelCsProxyQueuedPtrConstructDefault(&c->queue, t->allocator);
    QelTransportConnectionConstructBase(&c->head.base, &t->connectionTable);
    QEL_LOG_INFO(Log(), "Zelto Proxy connection %p (base %p) created", static_cast<void*>(c),
                 Base(c));
    return c;
}

// Releases the record but not the inner connection, which the caller must have destroyed or
// detached beforehand. The connection lock must not be held, because the mutex is destructed here.
void ConnectionFree(Connection* c)
{
    // Frames still waiting for the relay's answer are dropped: the frames themselves go first,
    // then the list that held them.
    QelCsProxyQueueClear(&c->queue, c->allocator);
    QelList_QelCsProxyQueuedPtrDestruct(&c->queue);
    if (c->remoteAddress)
        QelTransportAddressDestruct(c->remoteAddress);
    QelPacketStreamFramerDestruct(&c->framer);
    QelMutexDestruct(&c->head.mutex);
    QelTransportConnectionDestructBase(&c->head.base);
    // The allocator pointer is stored inside the record, so it is copied out before the destructor
    // runs.
    QelAllocator* allocator = c->allocator;
    c->~Connection();
    QelAllocatorDeallocate(allocator, c, sizeof(*c));
}

// The mutex belongs to this file's larger socket record, so it goes before the shared code frees
// the whole block; the size passed matches the one given at creation.
void SocketFree(Socket* s)
{
    QelMutexDestruct(&s->mutex);
    QelCsProxySocketFree(&s->head, sizeof(*s));
}

// Destroys the connection unless the calling thread is inside its framer:
// then the frame processing finishes the job when it returns.
void ConnectionDestroy(Connection* c)
{
    QEL_LOG_INFO(Log(), "Destroying Zelto Proxy connection %p (base %p)", static_cast<void*>(c),
                 Base(c));
    QelMutexLock(&c->head.mutex);
    // Set even if the destroy is then delayed: sends made later in the same callback are refused,
    // and further frames in the same chunk fall into the default case of FrameReceived.
    c->head.state = kClosed;
    if (c->inFramer)
    {
        // The thread comparison picks out a destroy made from a user callback that this very
        // framer run is making. Freeing at that point would pull the framer from under the code
        // further up the stack.
        const QelThreadId self = QelThreadIdGetCurrent();
        if (QelThreadIdEqual(&c->framerThread, &self))
        {
            c->destroyDelayed = true;
            {
                // The count keeps the socket alive until the postponed work is done, as
                // DestroySocket waits while it is above zero. The socket lock is taken inside the
                // connection lock here, so code holding the socket lock must not take a connection
                // lock.
                QelMutexLocker lock(&c->socket->mutex);
                ++c->socket->delayedConnections;
            }
            QEL_LOG_INFO(Log(),
                         "Destroy of Zelto Proxy connection %p (base %p) delayed until end of "
                         "framer callback",
                         static_cast<void*>(c), Base(c));
            QelMutexUnlock(&c->head.mutex);
            return;
        }
    }
    // The inner pointer is detached under the lock, but the inner transport is called after the
    // unlock, so it is not entered with this lock held. The unlock must also come before
    // ConnectionFree, which destructs the mutex.
    QelTransportConnection* inner = c->head.inner;
    c->head.inner = nullptr;
    QelMutexUnlock(&c->head.mutex);
    if (inner)
        QelTransportSocketDestroyConnection(c->socket->head.innerSocket, inner);
    ConnectionFree(c);
}

QelTransportReceiver* UserReceiver(Connection* c)
{
    return c->socket->head.userReceiver;
}

// User calls are made with the connection's lock released (the caller holds
// it exactly once).
void CallConnectComplete(Connection* c, bool success)
{
    QelTransportReceiver* r = UserReceiver(c);
    QelMutexUnlock(&c->head.mutex);
    if (r)
        QelTransportReceiverConnectComplete(r, &c->head.base, c->head.userData, success);
    // Locking again needs the record to have outlived the callback. It is called only while
    // inFramer is set, so a destroy made from the callback on this thread is merely noted.
    QelMutexLock(&c->head.mutex);
}

// Unlocks around the user call in the same way as CallConnectComplete. Both callers set kClosed
// first, so a send tried from inside the callback returns false.
void CallConnectionClosed(Connection* c)
{
    QelTransportReceiver* r = UserReceiver(c);
    QelMutexUnlock(&c->head.mutex);
    if (r)
        QelTransportReceiverConnectionClosed(r, &c->head.base, c->head.userData);
    QelMutexLock(&c->head.mutex);
}

// ---------------------------------------------------------------- sending (locked)

bool SendFrame(Connection* c, const QelDataBuffer* frame)
{
    // The framer adds the stream framing and passes its output to QelCsProxyFramerSendToInner,
    // with the inner connection as context. The connection must therefore have its inner pointer
    // set before a frame is sent.
    return QelStreamFramerSend(QelPacketStreamFramerGetStreamFramer(&c->framer),
                               QelDataBufferGetDataConst(frame), QelDataBufferGetLength(frame),
                               true, QelCsProxyFramerSendToInner, c->head.inner);
}

// Asks the relay to connect to the destination, using the text kept with the address. The state is
// not changed here: SocketCreateConnection moves to kRequestSent itself before it calls this.
bool SendConnectRequest(Connection* c)
{
    const QelCsProxyAddressData* d =
        QelCsProxyAddressGetData(&c->transport->head.common, c->remoteAddress);
    QelDataBuffer frame;
    // When the address data is absent or the construction fails there is no frame to destruct, so
    // this branch returns directly.
    if (!d || !QelCsZeltoProxyOpenTcpConstruct(&frame, &d->text))
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyTcpTransportSendConnectRequest: Can not construct Open "
                             "TCP command.");
        return false;
    }
    const bool ok = SendFrame(c, &frame);
    QelDataBufferDestruct(&frame);
    return ok;
}

// Gives SendConnectRequest the signature of the common.sendRequest hook. The cast works only while
// head is the first member of the connection record.
bool SendRequest(QelCsProxyConnectionHead* head)
{
    return SendConnectRequest(reinterpret_cast<Connection*>(head));
}

// A data frame of the client side, allocated for the queue; NULL on failure.
QelDataBuffer* NewDataFrame(Connection* c, const void* data, size_t length)
{
    // A queued frame outlives the send call, so both the buffer object and its bytes are
    // allocated; QelCsProxyQueuedFree releases the two together.
    auto* b =
        static_cast<QelDataBuffer*>(QelAllocatorAllocate(c->allocator, sizeof(QelDataBuffer)));
    if (!b)
        return nullptr;
    // The 1 selects the client-side type, 2002. Null data or a zero length fails here, and then
    // only the buffer object has to be given back.
    if (!QelCsZeltoProxyTcpDataConstruct(b, data, length, 1))
    {
        QelAllocatorDeallocate(c->allocator, b, sizeof(*b));
        return nullptr;
    }
    return b;
}

// ---------------------------------------------------------------- frames from the relay

// One complete frame; called inside the framer with the lock held once.
void FrameReceived(QelStreamFramer*, const uint8_t* bytes, size_t length, bool, void*,
                   void* callbackData)
{
    Connection* c = static_cast<Connection*>(callbackData);
    QEL_LOG_INFO(Log(), "FramerRecv %p complete message received (len=%lu).", static_cast<void*>(c),
                 static_cast<unsigned long>(length));
    if (length == 0)
        QEL_LOG_WARNING(Log(), "FramerRecv %p provided zero length message.",
                        static_cast<void*>(c));
    // A frame shorter than the header gives type 0, which matches no known type and so ends in the
    // unexpected-message branches below.
    const uint32_t type = QelCsZeltoProxyGetMessageType(bytes, length);
    switch (c->head.state)
    {
    case kConnecting:
        QEL_LOG_WARNING(Log(), "FramerRecv: Unexpected message received from ZeltoProxy while "
                               "opening TCP connection.");
        return;
    case kRequestSent:
        if (type == QEL_CS_ZELTOPROXY_TCP_OPEN_SUCCESS)
        {
            // The state changes before the queue is flushed, but the lock stays held throughout. A
            // send from another thread waits for the lock and cannot overtake the queued frames.
            c->head.state = kOpen;
            QEL_LOG_INFO(Log(),
                         "FramerRecv: Zelto Proxy connection %p (base %p) complete through "
                         "proxy server",
                         static_cast<void*>(c), Base(c));
            while (QelDataBuffer* frame = QelCsProxyQueuePop(&c->queue))
            {
                // A failed send loses this one frame and the loop goes on; the connection is still
                // reported as open.
                if (!SendFrame(c, frame))
                    QEL_LOG_WARNING(Log(), "FramerRecv: Could not send buffered data, data will "
                                           "be lost.");
                QelCsProxyQueuedFree(frame, c->allocator);
            }
            // Reported after the flush, so data the user sends from this callback follows
            // everything queued earlier.
            CallConnectComplete(c, true);
            return;
        }
        // Any answer other than success ends the attempt, whether it is the relay's refusal or an
        // unexpected type. The user gets a failed connect in both cases, and the queued frames
        // stay until the record is freed.
        c->head.state = kClosed;
        if (type == QEL_CS_ZELTOPROXY_TCP_OPEN_FAILURE)
            QEL_LOG_INFO(Log(), "Zelto Proxy connection %p (base %p) failed through proxy server",
                         static_cast<void*>(c), Base(c));
        else
            QEL_LOG_WARNING(Log(), "ZeltoProxyReceiverProcessData: Unexpected message received "
                                   "from Zelto Proxy while waiting for connect result.");
        CallConnectComplete(c, false);
        return;
    case kOpen:
    {
        if (type == QEL_CS_ZELTOPROXY_TCP_DATA_PROXY)
        {
            size_t dataLength = 0;
            // The data pointer leads into the frame and nothing is copied: a 1016-byte frame gives
            // 1000 bytes starting at offset 16.
            const uint8_t* data = QelCsZeltoProxyGetTcpData(bytes, length, &dataLength);
            if (data)
            {
                QelTransportReceiver* r = UserReceiver(c);
                // The lock is released so that the receiver can send on or destroy this connection
                // from inside the call.
                QelMutexUnlock(&c->head.mutex);
                if (r)
                    QelTransportReceiverProcessData(r, &c->head.base, c->head.userData, data,
                                                    dataLength, 0, nullptr);
                QelMutexLock(&c->head.mutex);
                // This return is the only way out of the open case that keeps the connection. An
                // empty data frame, the relay's close and an unexpected type all run on to the
                // closing code below.
                return;
            }
            QEL_LOG_WARNING(Log(),
                            "FramerRecv: Empty or bad TcpData Message received from ZeltoProxy, "
                            "closing connection %p",
                            static_cast<void*>(c));
        }
        else if (type == QEL_CS_ZELTOPROXY_TCP_CLOSED)
            QEL_LOG_INFO(Log(), "FramerRecv:Received from ZeltoProxy on connection %p",
                         static_cast<void*>(c));
        else
            QEL_LOG_WARNING(Log(),
                            "FramerRecv: Unexpected Message Type (%u) received from ZeltoProxy, "
                            "closing connection %p",
                            type, static_cast<void*>(c));
        // Set before the callback, so that frames left in the same chunk are ignored and the user
        // is told of the close once.
        c->head.state = kClosed;
        CallConnectionClosed(c);
        return;
    }
    default:
        return;
    }
}

// ---------------------------------------------------------------- inner receiver

void* ReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket*,
                            QelTransportConnection* innerConnection, QelTransport*)
{
    // The record returned here is what ReceiverProcessData later gets as its userData.
    Socket* s = SocketOfReceiver(receiver);
    Connection* c = ConnectionCreate(s, nullptr, nullptr);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyReceiverNewConnection: "
                             "ZeltoProxyTcpTransportConnectionCreate failed.");
        return nullptr;
    }
    // An incoming connection needs no open request to the relay, so it skips the two waiting
    // states.
    c->head.state = kOpen;
    c->head.inner = innerConnection;
    QEL_LOG_INFO(Log(), "Zelto Proxy new incoming connection %p (base %p) created from socket %p",
                 static_cast<void*>(c), Base(c), static_cast<void*>(s));
    void* userData =
        s->head.userReceiver
            ? QelTransportReceiverNewConnection(s->head.userReceiver, &s->head.base, &c->head.base,
                                                &s->transport->head.base)
            : nullptr;
    // A null result means that the user refused the connection or that no receiver is set; in both
    // cases the new record is dropped.
    if (!userData)
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyReceiverNewConnection: TransportReceiverNewConnection "
                             "failed.");
        // The inner transport closes and frees its connection itself.
        c->head.inner = nullptr;
        ConnectionFree(c);
        return nullptr;
    }
    c->head.userData = userData;
    return c;
}

// Entry point for bytes from the inner connection. The result is true even when bytes are dropped
// or the stream proves broken, as the user then hears of it through a callback or not at all; only
// unframed traffic returns the receiver's own verdict.
bool ReceiverProcessData(QelTransportReceiver*, QelTransportConnection*, void* userData,
                         const uint8_t* data, size_t length, uint8_t,
                         const QelTransportPacketInfo* packetInfo)
{
    Connection* c = static_cast<Connection*>(userData);
    QEL_LOG_DEBUG(Log(), "Zelto Proxy connection %p (base %p) received data", static_cast<void*>(c),
                  Base(c));
    QelMutexLock(&c->head.mutex);
    if (c->head.state == kConnecting || c->head.state == kClosed)
    {
        QelMutexUnlock(&c->head.mutex);
        return true;
    }
    // Incoming connections hand the bytes on as they came, packet info included. The receiver
    // pointer is read before the unlock and the call is made without the lock.
    if (!c->remoteAddress)
    {
        QelTransportReceiver* r = UserReceiver(c);
        QelMutexUnlock(&c->head.mutex);
        return !r || QelTransportReceiverProcessData(r, &c->head.base, c->head.userData, data,
                                                     length, 0, packetInfo);
    }
    // User callbacks run with the lock released, so a second call can arrive while the framer is
    // still at work. The framer is not entered twice; those bytes are logged and go no further.
    if (c->inFramer)
    {
        QEL_LOG_ERROR(Log(),
                      "ZeltoProxyReceiverProcessData connection %p (base %p) failed, framer "
                      "already in use.",
                      static_cast<void*>(c), Base(c));
        QelMutexUnlock(&c->head.mutex);
        return true;
    }
    // Both fields are written under the lock before the framer starts, because ConnectionDestroy
    // reads them to decide whether it must wait.
    c->inFramer = true;
    c->framerThread = QelThreadIdGetCurrent();
    if (!QelStreamFramerDataReceived(QelPacketStreamFramerGetStreamFramer(&c->framer), data, length,
                                     nullptr, FrameReceived, c))
    {
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyReceiverProcessData connection %p (base %p) StreamFramer "
                        "error, data probably invalid or corrupted.",
                        static_cast<void*>(c), Base(c));
        // The framer keeps the bad bytes and could never deliver again: the
        // connection ends here instead of hanging silently.
        const int32_t old = c->head.state;
        c->head.state = kClosed;
        // The earlier state picks the matching notice: a failed connect if the answer was still
        // awaited, a close if the connection was open. If FrameReceived had already closed it, the
        // user knows and neither call is made.
        if (old == kRequestSent)
            CallConnectComplete(c, false);
        else if (old == kOpen)
            CallConnectionClosed(c);
    }
    c->inFramer = false;
    // Read while the lock is still held, now that no framer code of this run remains on the stack.
    if (!c->destroyDelayed)
    {
        QelMutexUnlock(&c->head.mutex);
        return true;
    }
    // The socket pointer is copied because it is needed after the connection record has been
    // freed.
    Socket* s = c->socket;
    QelMutexUnlock(&c->head.mutex);
    bool destroySocket = false;
    {
        QelMutexLocker lock(&s->mutex);
        // The decrement stands first so that it happens whatever the flag says. With two delayed
        // connections, the first takes the count from 2 to 1 and leaves the socket; the second
        // reaches 0 and frees it if DestroySocket was called meanwhile. The answer goes into a
        // local, since the socket mutex must be unlocked before SocketFree destructs it.
        destroySocket = --s->delayedConnections == 0 && s->destroyDelayed;
    }
    // The inner connection is destroyed through the inner socket, so this has to come before the
    // socket is freed.
    QelTransportConnection* inner = c->head.inner;
    c->head.inner = nullptr;
    if (inner)
        QelTransportSocketDestroyConnection(s->head.innerSocket, inner);
    ConnectionFree(c);
    if (destroySocket)
        SocketFree(s);
    return true;
}

// ---------------------------------------------------------------- transport slots

QelTransportSocket* CreateSocket(QelTransport* transport, const QelTransportAddress* local)
{
    Transport* t = TransportOf(transport);
    // The shared code allocates sizeof(Socket) bytes but returns the head, so this file's own
    // members are set up by hand below. The cast needs head to be the first member.
    auto* s = reinterpret_cast<Socket*>(QelCsProxySocketCreate(
        &t->head.common, local, sizeof(Socket), &t->socketTable, &t->receiverTable));
    if (!s)
        return nullptr;
    s->transport = t;
    s->delayedConnections = 0;
    s->destroyDelayed = false;
    QelMutexConstruct(&s->mutex);
    QEL_LOG_INFO(Log(), "Zelto Proxy TCP Client socket %p (base %p) created", static_cast<void*>(s),
                 static_cast<void*>(&s->head.base));
    return &s->head.base;
}

void DestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    // A socket whose table is not this transport's belongs to some other transport and is ignored,
    // as is null.
    if (!socket || socket->plugIn != &TransportOf(transport)->socketTable)
        return;
    Socket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "Destroying Zelto Proxy TCP Client socket %p (base %p)",
                 static_cast<void*>(s), static_cast<void*>(&s->head.base));
    {
        QelMutexLocker lock(&s->mutex);
        // A connection is waiting for its framer to return and still needs this socket.
        // ReceiverProcessData frees the socket when the last such connection is gone. Otherwise
        // the inner block ends first, so that the mutex is unlocked before SocketFree destructs
        // it.
        if (s->delayedConnections != 0)
        {
            s->destroyDelayed = true;
            QEL_LOG_INFO(Log(),
                         "Destroy of Zelto Proxy TCP Client socket %p (base %p) delayed waiting "
                         "for connection in framer",
                         static_cast<void*>(s), static_cast<void*>(&s->head.base));
            return;
        }
    }
    SocketFree(s);
}

// ---------------------------------------------------------------- socket slots

QelTransportConnection* SocketCreateConnection(QelTransportSocket* socket,
                                               const QelTransportAddress* remote, void* userData,
                                               QelConnectionStatus* status)
{
    Socket* s = SocketOf(socket);
    // Stands in for a null status, so that the code below can read and write it without further
    // checks.
    QelConnectionStatus ignored = QEL_CONNECTIONSTATUS_CLOSED;
    if (!status)
        status = &ignored;
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    // The address data supplies the relay's address for the inner connection, while the
    // destination text travels in the open request. Without this data no record is created.
    const QelCsProxyAddressData* d = QelCsProxyAddressGetData(&s->transport->head.common, remote);
    Connection* c = d ? ConnectionCreate(s, remote, userData) : nullptr;
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "ProxyTcpTransportSocketCreateConnection: "
                             "ProxyTcpTransportConnectionCreate failed.");
        return nullptr;
    }
    QEL_LOG_INFO(Log(), "Zelto Proxy TCP socket %p (base %p) creating outgoing connection %p",
                 static_cast<void*>(s), static_cast<void*>(&s->head.base), static_cast<void*>(c));
    bool ok = false;
    {
        // The lock is held across the inner connect, so data arriving on another thread waits in
        // ReceiverProcessData until inner and the state are stored.
        QelMutexLocker lock(&c->head.mutex);
        c->head.state = kConnecting;
        // Passing c as user data is what lets ReceiverProcessData find the record again.
        c->head.inner = QelTransportSocketCreateConnection(s->head.innerSocket,
                                                           &d->proxyServerAddress, c, status);
        if (!c->head.inner)
            QEL_LOG_ERROR(Log(), "ProxyTcpTransportConnectionConnect: SocketCreateConnection of "
                                 "TCP socket failed.");
        else if (*status == QEL_CONNECTIONSTATUS_INPROGRESS)
        {
            QEL_LOG_INFO(Log(), "Zelto Proxy connection %p to proxy server in progress",
                         static_cast<void*>(c));
            // Nothing is sent yet in this branch, and the state stays kConnecting. The open
            // request is left to the sendRequest hook that the constructor installs.
            ok = true;
        }
        else
        {
            *status = QEL_CONNECTIONSTATUS_INPROGRESS;
            // A finished inner connection reaches only the relay. The caller is therefore told
            // that the connect is in progress, and FrameReceived reports the result when the relay
            // answers.
            c->head.state = kRequestSent;
            QEL_LOG_INFO(Log(),
                         "Zelto Proxy connection %p to proxy server completed immediately, "
                         "sending connect request",
                         static_cast<void*>(c));
            ok = SendConnectRequest(c);
            if (!ok)
            {
                QEL_LOG_ERROR(Log(), "ProxyTcpTransportConnectionConnect: SendConnectRequest "
                                     "failed.");
                c->head.state = kClosed;
                *status = QEL_CONNECTIONSTATUS_CLOSED;
            }
        }
    }
    if (ok)
        return &c->head.base;
    QEL_LOG_ERROR(Log(), "ProxyTcpTransportSocketCreateConnection: "
                         "ProxyTcpTransportConnectionConnect failed.");
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    // Called after the block above has released the lock, since ConnectionDestroy takes it itself.
    // It also destroys an inner connection that was already made. The caller learns of the failure
    // from the null result alone.
    ConnectionDestroy(c);
    return nullptr;
}

void SocketDestroyConnection(QelTransportSocket* socket, QelTransportConnection* connection)
{
    if (!connection)
        return;
    QEL_LOG_INFO(Log(), "Zelto Proxy TCP socket %p (base %p) destroying connection %p",
                 static_cast<void*>(socket), static_cast<void*>(socket),
                 static_cast<void*>(connection));
    // ConnectionDestroy works from the socket stored in the connection; the socket argument serves
    // only the log.
    ConnectionDestroy(ConnectionOf(connection));
}

// ---------------------------------------------------------------- connection slots

bool ConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                       size_t count);

// Sends one block of user data according to the state. On an open outgoing connection it becomes
// one frame, so 100 bytes make a 116-byte relay message, while an incoming connection passes the
// block to the inner one unchanged.
bool ConnectionSend(QelTransportConnection* connection, const void* data, size_t length)
{
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->head.mutex);
    if (c->head.state == kClosed)
        return false;
    if (c->head.state == kOpen && !c->remoteAddress)
        return QelTransportConnectionSend(c->head.inner, data, length);
    if (c->head.state == kOpen)
    {
        QEL_LOG_DEBUG(Log(), "Zelto Proxy connection %p (base %p) sending message",
                      static_cast<void*>(c), Base(c));
        // The frame can live on the stack because it is destructed as soon as the send returns.
        QelDataBuffer frame;
        if (!QelCsZeltoProxyTcpDataConstruct(&frame, data, length, 1))
        {
            QEL_LOG_ERROR(Log(),
                          "Zelto Proxy connection %p (base %p) send message failed - "
                          "TcpDataConstruct failed",
                          static_cast<void*>(c), Base(c));
            return false;
        }
        const bool ok = SendFrame(c, &frame);
        QelDataBufferDestruct(&frame);
        return ok;
    }
    QEL_LOG_DEBUG(Log(), "Zelto Proxy connection %p (base %p) queuing message",
                  static_cast<void*>(c), Base(c));
    // Success here means only that the frame is queued. FrameReceived sends it once the relay
    // accepts, and a failure at that point is only logged.
    return QelCsProxyQueuePush(&c->queue, NewDataFrame(c, data, length), c->allocator);
}

// Turns each buffer into a frame of its own and does not join them. A null or empty entry stops
// the loop, and the frames before it stay sent or queued: for lengths 10, 0 and 20 the first goes
// out, the call returns false and the third is not tried.
bool ConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                       size_t count)
{
    Connection* c = ConnectionOf(connection);
    if (!buffers || count == 0)
        return false;
    QelMutexLocker lock(&c->head.mutex);
    if (c->head.state == kClosed)
        return false;
    if (c->head.state == kOpen && !c->remoteAddress)
        return QelTransportConnectionSendMsg(c->head.inner, buffers, count);
    // Tested once for the whole list. The lock is held until the end, so the state cannot change
    // midway and sends from other threads cannot slip in between the frames.
    const bool open = c->head.state == kOpen;
    QEL_LOG_DEBUG(Log(),
                  open ? "Zelto Proxy connection %p (base %p) sending message list"
                       : "Zelto Proxy connection %p (base %p) queuing message list",
                  static_cast<void*>(c), Base(c));
    for (size_t i = 0; i < count; ++i)
    {
        QelDataBuffer* frame = NewDataFrame(c, buffers[i].iov_base, buffers[i].iov_len);
        if (!frame)
        {
            if (open)
                QEL_LOG_ERROR(Log(),
                              "Zelto Proxy connection %p (base %p) send message list failed - "
                              "TcpDataConstruct failed",
                              static_cast<void*>(c), Base(c));
            return false;
        }
        if (!open)
        {
            if (!QelCsProxyQueuePush(&c->queue, frame, c->allocator))
                return false;
            continue;
        }
        const bool ok = SendFrame(c, frame);
        // An open connection does not queue the frame, so it is released here whether or not the
        // send worked.
        QelCsProxyQueuedFree(frame, c->allocator);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Sets up a transport in storage owned by the caller. A null registerName selects the default name
// and caList may be null; the other pointers are required.
QelCsZeltoProxyTcpTransport* QelCsZeltoProxyTcpTransportConstruct(
    QelCsZeltoProxyTcpTransport* t, const char* registerName, QelTransport* tcp, bool useTls,
    bool tls12Only, const QelString* caList, const QelString* proxyAddress, QelAllocator* allocator)
{
    if (!t || !tcp || !proxyAddress || !allocator)
        return nullptr;
    t->allocator = allocator;
    // The shared part comes first; if the name cannot be copied afterwards, it is undone before
    // returning.
    if (!QelCsProxyTransportCommonConstruct(&t->head.common, &t->head.base, tcp, useTls, tls12Only,
                                            caList, proxyAddress, allocator, Log(), &kNames, true))
        return nullptr;
    if (!QelStringConstructCStr(&t->registerName, registerName ? registerName : "ZeltoProxyTCP",
                                allocator))
    {
        QEL_LOG_ERROR(Log(), "ProxyTcpTransportConstruct: StringConstructCStr of registerName "
                             "failed.");
        QelCsProxyTransportCommonDestruct(&t->head.common);
        return nullptr;
    }
    // Gives the shared code a way to send this protocol's open request without knowing its frame
    // format.
    t->head.common.sendRequest = SendRequest;
    // The entries are matched by position, so their order must follow the members of
    // QelCsProxyStreamSlots.
    static const QelCsProxyStreamSlots kSlots = {
        CreateSocket,   DestroySocket,     SocketCreateConnection, SocketDestroyConnection,
        ConnectionSend, ConnectionSendMsg, ReceiverNewConnection,  ReceiverProcessData};
    // The tables are given the text held in t->registerName, so that string has to exist first and
    // is destructed only after them.
    QelCsProxyStreamTablesConstruct(&t->head, QelStringGetCStr(&t->registerName), &kSlots,
                                    &t->transportTable, &t->socketTable, &t->connectionTable,
                                    &t->receiverTable);
    QEL_LOG_INFO(Log(),
                 "Zelto Proxy TCP Client transport %p constructed (registerName:%s, "
                 "proxyAddress:%s, useTls:%d, useTls12Only:%d, caList=%s)",
                 static_cast<void*>(t), QelStringGetCStr(&t->registerName),
                 QelStringGetCStr(proxyAddress), useTls ? 1 : 0, tls12Only ? 1 : 0,
                 caList ? QelStringGetCStr(caList) : "NULL");
    return t;
}

// Undoes the constructor in reverse order and leaves the storage of t to the caller. Sockets and
// connections point to the transport and its tables, so they must be gone before this is called.
void QelCsZeltoProxyTcpTransportDestruct(QelCsZeltoProxyTcpTransport* t)
{
    if (!t)
        return;
    QEL_LOG_INFO(Log(), "Destructing Zelto Proxy TCP Client transport %p", static_cast<void*>(t));
    QelCsProxyTablesDestruct(&t->head, &t->transportTable, &t->socketTable, &t->connectionTable,
                             &t->receiverTable);
    QelStringDestruct(&t->registerName);
    QelCsProxyTransportCommonDestruct(&t->head.common);
}

// The result is a part of t and must not be used after t has been destructed.
QelTransport* QelCsZeltoProxyTcpTransportGetTransport(QelCsZeltoProxyTcpTransport* t)
{
    return t ? &t->head.base : nullptr;
}
