/*
 * Runs TLS on top of another transport: a socket here holds an inner socket, and a connection here
 * holds an inner connection whose bytes pass through OpenSSL BIOs. Received bytes enter at
 * ReceiverProcessData, go into readBio, drive TlsConnect or TlsAccept until the state is OPEN, and
 * then come out of SSL_read_ex for the application's receiver. Sent bytes go through SendData or
 * wait in sendQueue, and FlushOutputBuf passes the output on. The connection's lock guards its
 * state and SSL object and is released around user calls; where both locks are needed, the
 * transport's comes first.
 */
#include "QelCsTlsTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "QelCsTls.h"
#include "QelCsTlsCert.h"
#include "QelCsTlsTransportInternal.h"
#include "SDK/Qel/Utils/QelListT.h"

// These generate the typed list functions used below, whose names carry the element type, such as
// QelList_QelCsTlsQueuedDataPtrPopFront.
QEL_LIST_DEFINE(QelCsTlsTransportConnectionPtr)
QEL_LIST_DEFINE(QelCsTlsQueuedDataPtr)

namespace
{

// Being a QelTime, it makes the products below QelTime as well; 5 * 1000000000 would not fit a
// 32-bit int.
constexpr QelTime kSecond = 1000000000;
// The timer looks every 5 s for handshakes older than 10 s, so the limit is a lower bound. A
// connection that is 9.9 s old at one check stays until the next and goes at about 14.9 s.
constexpr QelTime kAcceptListPeriod = 5 * kSecond;
constexpr QelTime kAcceptTimeout = 10 * kSecond;
// The size of the stack buffer for one SSL_read_ex, and so the largest piece the application gets
// in one call. A record of 5000 bytes arrives as 2048, 2048 and 904.
constexpr size_t kReadSize = 2048;

typedef QelCsTlsTransportConnection Connection;

QelLogCategory Log()
{
    return QelCsTlsGetLog();
}

// This cast and the two after it turn a pointer to the embedded base into one to the object around
// it. They hold only while base is the first member of its struct, and only for objects made by
// this transport.
QelCsTlsTransport* TransportOf(QelTransport* t)
{
    return reinterpret_cast<QelCsTlsTransport*>(t);
}

QelCsTlsTransportSocket* SocketOf(QelTransportSocket* s)
{
    return reinterpret_cast<QelCsTlsTransportSocket*>(s);
}

Connection* ConnectionOf(QelTransportConnection* c)
{
    return reinterpret_cast<Connection*>(c);
}

// The receiver is embedded further inside the socket, so a plain cast will not do: the member's
// offset is subtracted to get back to the start of the socket. The inner socket knows nothing but
// this receiver, which makes this the way from its new connection callback to our socket.
QelCsTlsTransportSocket* SocketOfReceiver(QelTransportReceiver* r)
{
    return reinterpret_cast<QelCsTlsTransportSocket*>(
        reinterpret_cast<char*>(r) - offsetof(QelCsTlsTransportSocket, tlsReceiver));
}

// Self and Base give log lines the untyped pointers that %p expects.
void* Self(Connection* c)
{
    return static_cast<void*>(c);
}

void* Base(Connection* c)
{
    return static_cast<void*>(&c->base);
}

// Declared ahead because the expiry check below destroys connections.
void ConnectionDestroy(Connection* c);

// ---------------------------------------------------------------- accept list

bool AcceptListAdd(Connection* c)
{
    QelCsTlsTransport* t = c->transport;
    QelMutexLocker lock(&t->lock);
    QelCsTlsTransportConnectionPtr p = c;
    c->acceptEntry = QelList_QelCsTlsTransportConnectionPtrInsert(
        &t->acceptList, QelList_QelCsTlsTransportConnectionPtrEnd(&t->acceptList), &p);
    return c->acceptEntry != nullptr;
}

// May be called for a connection that is not listed or was already taken off, because acceptEntry
// is null then. Call it without the connection's lock: AcceptListCheck takes the transport's lock
// first and the connection's second, and the opposite order could deadlock.
void AcceptListRemove(Connection* c)
{
    QelCsTlsTransport* t = c->transport;
    QelMutexLocker lock(&t->lock);
    if (c->acceptEntry)
    {
        QelList_QelCsTlsTransportConnectionPtrErase(&t->acceptList, c->acceptEntry);
        c->acceptEntry = nullptr;
    }
}

// Drops incoming connections whose handshake has not finished 10 s after
// they arrived.
void AcceptListCheck(QelTimer*, void* data)
{
    QelCsTlsTransport* t = static_cast<QelCsTlsTransport*>(data);
    QEL_LOG_DEBUG(Log(), "AcceptListCheck: checking for expired connections");
    // Expired connections are collected first and destroyed after the lock is gone, since
    // ConnectionDestroy takes the transport's lock again through AcceptListRemove.
    std::vector<Connection*> expired;
    {
        QelMutexLocker lock(&t->lock);
        // A transport being destructed gets no more work from the timer, and returning here also
        // leaves the timer unstarted.
        if (t->stopping)
            return;
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        while (!QelList_QelCsTlsTransportConnectionPtrEmpty(&t->acceptList))
        {
            Connection* c = *QelList_QelCsTlsTransportConnectionPtrFront(&t->acceptList);
            // Entries stand in the order they were added, so the first one that is still young
            // ends the search.
            if (now - c->creationTime < kAcceptTimeout)
                break;
            QelList_QelCsTlsTransportConnectionPtrPopFront(&t->acceptList);
            // The list entry is gone, so the pointer to it has to go too; otherwise a later
            // AcceptListRemove would erase an entry that no longer exists.
            c->acceptEntry = nullptr;
            QelMutexLocker connectionLock(&c->lock);
            // The handshake may have ended on another thread just before that thread took the
            // connection off the list. Such a connection is merely unlisted here. Setting CLOSED
            // under the lock claims the others for this function: HandleClose, coming later, finds
            // CLOSED and does not destroy them a second time.
            if (c->state == QEL_CS_TLS_STATE_SERVER_HANDSHAKE)
            {
                c->state = QEL_CS_TLS_STATE_CLOSED;
                expired.push_back(c);
            }
        }
    }
    for (Connection* c : expired)
        ConnectionDestroy(c);
    QelMutexLocker lock(&t->lock);
    // The timer is started anew after each check instead of repeating by itself, so two checks do
    // not overlap. The flag is read again because destruction may have begun while the connections
    // were being destroyed.
    if (!t->stopping)
        QelTimerStart(&t->acceptListTimer, kAcceptListPeriod);
}

// ---------------------------------------------------------------- user calls

QelTransportReceiver* AppReceiver(Connection* c)
{
    return c->socket->appReceiver;
}

// Called with the connection unlocked, because the application may call back into the connection
// or destroy it from here. Without a receiver, before SocketStart or after SocketStop, the result
// is dropped.
void NotifyConnectComplete(Connection* c, bool success)
{
    if (QelTransportReceiver* r = AppReceiver(c))
        QelTransportReceiverConnectComplete(r, &c->base, c->userData, success);
}

// Marks the calling thread as the one inside a user call for the
// connection (locked); false when another thread already is.
bool EnterCallback(Connection* c, std::atomic<bool>* flag)
{
    if (c->callbackMarker)
    {
        QEL_LOG_FATAL(Log(), "TlsTransportConnectionEnterCallback: Simultaneous callbacks not "
                             "supported. TLS connections will not function properly.");
        return false;
    }
    c->callbackMarker = flag;
    return true;
}

// ---------------------------------------------------------------- OpenSSL I/O (locked)

// Hands everything the library wrote to the inner connection in one Send.
bool FlushOutputBuf(Connection* c, size_t* sent)
{
    *sent = 0;
    // Once a renegotiation has been refused nothing more is sent. Failing here ends whichever
    // operation is running, since handshake, read and write all flush through this function.
    if (c->renegotiationRefused)
    {
        QEL_LOG_WARNING(Log(),
                        "TLS Connection %p (base %p) FlushOutputBuf - forcing fail due to "
                        "renegotiation attempt",
                        Self(c), Base(c));
        return false;
    }
    char* pending = nullptr;
    // The pointer leads into the BIO's own memory and reading it this way consumes nothing, so the
    // BIO is reset only after the inner connection has accepted the bytes.
    const long length = BIO_get_mem_data(c->writeBio, &pending);
    // Having nothing to send is a success with *sent at 0. Callers use that 0 to notice that a
    // retry would make no progress.
    if (length <= 0)
        return true;
    if (!c->inner || !QelTransportConnectionSend(c->inner, pending, static_cast<size_t>(length)))
    {
        QEL_LOG_ERROR(Log(), "TLS Connection %p (base %p) FlushOutputBuf - ConnectionSend failed",
                      Self(c), Base(c));
        return false;
    }
    (void)BIO_reset(c->writeBio);
    *sent = static_cast<size_t>(length);
    return true;
}

// Writes bytes into TLS; *written is 0 while a handshake step is pending.
bool SendData(Connection* c, const uint8_t* data, size_t length, size_t* written)
{
    *written = 0;
    if (length == 0)
        return true;
    for (;;)
    {
        size_t done = 0;
        const int r = SSL_write_ex(c->ssl, data, length, &done);
        // The error is fetched before the flush, because SSL_get_error has to follow the failed
        // operation directly, with no other OpenSSL call between them.
        const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
        size_t sent = 0;
        // Flushed whatever the result was: even a write that did not finish can have produced
        // handshake bytes that the peer is waiting for.
        if (!FlushOutputBuf(c, &sent))
        {
            QEL_LOG_ERROR(Log(),
                          "TLS Connection %p (base %p) OpenSslSendData - OpenSslFlushOutputBuf "
                          "failed",
                          Self(c), Base(c));
            return false;
        }
        if (r == 1)
        {
            *written = done;
            return true;
        }
        // TLS needs bytes from the peer before it can go on. That is no failure;
        // ReceiverProcessData tries the queue again when more data has come in.
        if (error == SSL_ERROR_WANT_READ)
            return true;
        if (error == SSL_ERROR_WANT_WRITE)
        {
            // The flush emptied the write BIO, so the same write can now go further. With nothing
            // sent the next round would end the same way, so the loop stops instead of spinning.
            if (sent)
                continue;
            QEL_LOG_INFO(Log(),
                         "TLS Connection %p (base %p) - TLS waiting to write but nothing was sent, "
                         "aborting write attempt",
                         Self(c), Base(c));
            return false;
        }
        char text[256];
        QEL_LOG_INFO(
            Log(),
            "TLS Connection %p (base %p) - write attempt failed (writeResult:%d, sslErr=%d, "
            "err:%s)",
            Self(c), Base(c), r, error, QelCsTlsTransportOpenSslGetLastErrStr(text));
        return false;
    }
}

// The size given back is computed from item->length, which therefore must stay as Enqueue set it.
// Progress is recorded in offset instead.
void FreeQueued(QelCsTlsQueuedData* item, QelAllocator* allocator)
{
    QelAllocatorDeallocate(allocator, item, sizeof(QelCsTlsQueuedData) + item->length);
}

// Header and bytes share one allocation, with the bytes directly behind the header, so one
// deallocation frees both. The data is copied because the caller's buffer need not outlive the
// call. On false nothing is queued and nothing is left allocated.
bool Enqueue(Connection* c, const uint8_t* data, size_t length)
{
    auto* item = static_cast<QelCsTlsQueuedData*>(
        QelAllocatorAllocate(c->allocator, sizeof(QelCsTlsQueuedData) + length));
    if (!item)
        return false;
    item->length = length;
    item->offset = 0;
    item->bytes = reinterpret_cast<uint8_t*>(item + 1);
    std::memcpy(item->bytes, data, length);
    QelCsTlsQueuedDataPtr p = item;
    if (!QelList_QelCsTlsQueuedDataPtrPushBack(&c->sendQueue, &p))
    {
        FreeQueued(item, c->allocator);
        return false;
    }
    return true;
}

// Writes the queue into TLS in order; a remainder stays at the head.
bool SendQueuedData(Connection* c)
{
    while (!QelList_QelCsTlsQueuedDataPtrEmpty(&c->sendQueue))
    {
        QelCsTlsQueuedData* item = *QelList_QelCsTlsQueuedDataPtrFront(&c->sendQueue);
        size_t written = 0;
        // On failure the item stays queued and ConnectionDestroy frees it later.
        if (!SendData(c, item->bytes + item->offset, item->length - item->offset, &written))
        {
            c->state = QEL_CS_TLS_STATE_CLOSED;
            QEL_LOG_WARNING(Log(), "ConnectionSendQueuedData: OpenSslSendData failed, connection "
                                   "failed.");
            return false;
        }
        // If TLS takes 60 of 100 bytes, offset becomes 60, the item stays in front and the next
        // call goes on with the remaining 40. An item of length 0 passes the test below at once
        // and is removed.
        item->offset += written;
        if (item->offset < item->length)
            return true;
        QelList_QelCsTlsQueuedDataPtrPopFront(&c->sendQueue);
        FreeQueued(item, c->allocator);
    }
    return true;
}

// One buffer of Send or SendMsg (locked); index < 0 for Send.
bool SendLocked(Connection* c, const uint8_t* data, size_t length, long index)
{
    if (c->state == QEL_CS_TLS_STATE_CLOSED)
        return false;
    // Direct writing needs an empty queue as well as an open connection, since new bytes would
    // otherwise overtake older ones still waiting. Data sent before the handshake is done goes
    // into the queue, and TlsConnect or TlsAccept sends it on completion.
    if (c->state == QEL_CS_TLS_STATE_OPEN && QelList_QelCsTlsQueuedDataPtrEmpty(&c->sendQueue))
    {
        if (index < 0)
            QEL_LOG_DEBUG(Log(), "TLS connection %p (base %p) sending message", Self(c), Base(c));
        else
            QEL_LOG_DEBUG(Log(), "TLS connection %p (base %p) sending message %lu from list",
                          Self(c), Base(c), static_cast<unsigned long>(index));
        size_t written = 0;
        if (!SendData(c, data, length, &written))
            return false;
        if (written == length)
            return true;
        if (index < 0)
            QEL_LOG_DEBUG(Log(), "TLS connection %p (base %p) queuing partial message", Self(c),
                          Base(c));
        else
            QEL_LOG_DEBUG(Log(),
                          "TLS connection %p (base %p) queuing partial message %lu from list",
                          Self(c), Base(c), static_cast<unsigned long>(index));
        // Only the part that TLS did not take is queued. With 1000 bytes of which none was
        // written, that is the whole message; with 400 written, it is the last 600.
        return Enqueue(c, data + written, length - written);
    }
    if (index < 0)
        QEL_LOG_DEBUG(Log(), "TLS connection %p (base %p) queuing message", Self(c), Base(c));
    else
        QEL_LOG_DEBUG(Log(), "TLS connection %p (base %p) queuing message %lu from list", Self(c),
                      Base(c), static_cast<unsigned long>(index));
    return Enqueue(c, data, length);
}

// ---------------------------------------------------------------- handshakes
// Entered with the connection locked; they always leave it unlocked.

enum class HandshakeStep
{
    Done,
    WantRead, // continues when more bytes arrive
    Failed,
};

// Drives the library's connect or accept as far as the bytes at hand allow,
// flushing after every call (locked).
HandshakeStep RunHandshake(Connection* c, bool accept)
{
    const char* attempt = accept ? "accept" : "connection";
    for (;;)
    {
        const int r = accept ? SSL_accept(c->ssl) : SSL_connect(c->ssl);
        const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
        size_t sent = 0;
        // The flush comes before r is looked at, because the call that completes the handshake can
        // also produce this side's last handshake message. Without sending it the peer would keep
        // waiting, so a failed flush fails the handshake even when r is 1.
        if (!FlushOutputBuf(c, &sent))
        {
            QEL_LOG_INFO(Log(),
                         "TLS Connection %p (base %p) OpenSslFlushOutputBuf failed, aborting %s "
                         "attempt",
                         Self(c), Base(c), attempt);
            return HandshakeStep::Failed;
        }
        if (r == 1)
            return HandshakeStep::Done;
        if (error == SSL_ERROR_WANT_READ)
            return HandshakeStep::WantRead;
        if (error == SSL_ERROR_WANT_WRITE)
        {
            // Progress was made, so the library is called again; without any bytes sent, another
            // round could not end differently.
            if (sent)
                continue;
            QEL_LOG_INFO(Log(),
                         "TLS Connection %p (base %p) - TLS waiting to write but nothing was sent, "
                         "aborting %s attempt",
                         Self(c), Base(c), attempt);
            return HandshakeStep::Failed;
        }
        char text[256];
        QEL_LOG_INFO(Log(),
                     accept ? "TLS Connection %p (base %p) - accept attempt failed "
                              "(acceptResult:%d, sslErr=%d, err:%s)"
                            : "TLS Connection %p (base %p) - connection attempt failed "
                              "(connectResult:%d, sslErr=%d, err:%s)",
                     Self(c), Base(c), r, error, QelCsTlsTransportOpenSslGetLastErrStr(text));
        return HandshakeStep::Failed;
    }
}

// Takes over the held lock and releases it before the application is told. The application may
// destroy the connection in that call, so callers must not touch c after this returns with notify
// set.
bool ConnectFailed(Connection* c, bool notify)
{
    c->state = QEL_CS_TLS_STATE_CLOSED;
    QEL_LOG_ERROR(Log(),
                  "TLS connection %p (base %p) TLS handshake failed, ConnectionTlsConnect "
                  "failed",
                  Self(c), Base(c));
    QelMutexUnlock(&c->lock);
    if (notify)
        NotifyConnectComplete(c, false);
    return false;
}

// Runs the client side from a locked connection in CLIENT_HANDSHAKE. True with *done false means
// that the peer's answer is still awaited. With notify false, as in SocketCreateConnection, the
// application hears nothing from here and the caller reports the result and cleans up. With notify
// true, a false result can mean that the connection was destroyed during the user call.
bool TlsConnect(Connection* c, bool notify, bool* done)
{
    *done = false;
    switch (RunHandshake(c, false))
    {
    case HandshakeStep::WantRead:
        QelMutexUnlock(&c->lock);
        return true;
    case HandshakeStep::Failed:
        return ConnectFailed(c, notify);
    case HandshakeStep::Done:
        break;
    }
    // The check comes before the state turns OPEN and before the queue is written, so that data
    // queued during the handshake does not go to a peer whose certificate names another host.
    if (c->verifyHostName)
    {
        // Pre-shared-key suites present no certificate and pass.
        if (X509* peer = SSL_get1_peer_certificate(c->ssl))
        {
            const bool matches = QelCsTlsCertVerifyHostName(peer, &c->hostName);
            // SSL_get1_peer_certificate hands out a reference of its own, which has to be given
            // back on the matching and the failing path alike.
            X509_free(peer);
            if (!matches)
            {
                c->state = QEL_CS_TLS_STATE_CLOSED;
                QEL_LOG_WARNING(Log(),
                                "TLS connection %p (base %p) failed because destination host name "
                                "(%s) did not verify against server's certificate.",
                                Self(c), Base(c), QelStringGetCStr(&c->hostName));
                QelMutexUnlock(&c->lock);
                if (notify)
                    NotifyConnectComplete(c, false);
                return false;
            }
        }
    }
    // OPEN is set while the lock is still held, so another thread's Send finds either the
    // handshake state and queues, or the open state after the queue has been worked through.
    c->state = QEL_CS_TLS_STATE_OPEN;
    if (!SendQueuedData(c))
    {
        c->state = QEL_CS_TLS_STATE_CLOSED;
        QEL_LOG_ERROR(Log(),
                      "TLS connection %p (base %p) SendQueuedData failed, ConnectionTlsConnect "
                      "failed",
                      Self(c), Base(c));
        QelMutexUnlock(&c->lock);
        if (notify)
            NotifyConnectComplete(c, false);
        return false;
    }
    *done = true;
    if (!notify)
    {
        QelMutexUnlock(&c->lock);
        return true;
    }
    std::atomic<bool> destroyed{false};
    if (!EnterCallback(c, &destroyed))
    {
        QelMutexUnlock(&c->lock);
        return false;
    }
    QEL_LOG_INFO(Log(), "TLS connection %p (base %p) completed", Self(c), Base(c));
    QelMutexUnlock(&c->lock);
    NotifyConnectComplete(c, true);
    // destroyed is a local variable and may be read even if the connection is gone. c itself,
    // including its lock, may be touched only when the flag is still false.
    if (destroyed.load())
        return false;
    QelMutexLock(&c->lock);
    c->callbackMarker = nullptr;
    QelMutexUnlock(&c->lock);
    return true;
}

// Ends an incoming connection. From inside the inner NewConnection the inner
// connection is left to the inner transport, which refuses it.
bool AcceptDrop(Connection* c, bool fromNewConnection)
{
    AcceptListRemove(c);
    if (fromNewConnection)
    {
        QelMutexLock(&c->lock);
        // ConnectionDestroy skips a null inner connection, which is what leaves that connection to
        // the inner transport.
        c->inner = nullptr;
        QelMutexUnlock(&c->lock);
    }
    ConnectionDestroy(c);
    return false;
}

bool AcceptFailed(Connection* c, bool fromNewConnection)
{
    // CLOSED is set before the lock is released, so that AcceptListCheck, should it come in
    // between, does not take the connection for an expired handshake and destroy it as well.
    c->state = QEL_CS_TLS_STATE_CLOSED;
    QEL_LOG_ERROR(Log(),
                  "TLS connection %p (base %p) TLS handshake failed, ConnectionTlsAccept "
                  "failed",
                  Self(c), Base(c));
    QelMutexUnlock(&c->lock);
    return AcceptDrop(c, fromNewConnection);
}

// Runs the server side from a locked connection in SERVER_HANDSHAKE. The application first hears
// of the connection here, once the handshake is complete, and accepts it by returning non-null
// user data. fromNewConnection tells AcceptDrop who has to end the inner connection.
bool TlsAccept(Connection* c, bool* done, bool fromNewConnection)
{
    *done = false;
    switch (RunHandshake(c, true))
    {
    case HandshakeStep::WantRead:
        QelMutexUnlock(&c->lock);
        return true;
    case HandshakeStep::Failed:
        return AcceptFailed(c, fromNewConnection);
    case HandshakeStep::Done:
        break;
    }
    c->state = QEL_CS_TLS_STATE_OPEN;
    if (!SendQueuedData(c))
    {
        QEL_LOG_ERROR(Log(),
                      "TLS connection %p (base %p) SendQueuedData failed, ConnectionTlsAccept "
                      "failed",
                      Self(c), Base(c));
        return AcceptFailed(c, fromNewConnection);
    }
    *done = true;
    std::atomic<bool> destroyed{false};
    if (!EnterCallback(c, &destroyed))
    {
        QelMutexUnlock(&c->lock);
        AcceptListRemove(c);
        return false;
    }
    QEL_LOG_INFO(Log(), "TLS connection %p accepted, notifying app", Self(c));
    QelMutexUnlock(&c->lock);
    // The connection must be off the list before the application sees it:
    // QelCsTlsTransportDestruct destroys whatever is listed, whatever its state. If the handshake
    // finished in its first round the connection was not listed yet, and this does nothing.
    AcceptListRemove(c);
    QelCsTlsTransportSocket* s = c->socket;
    // A socket without a receiver counts as a refusal, as does a receiver that returns null.
    void* userData = s->appReceiver ? QelTransportReceiverNewConnection(
                                          s->appReceiver, &s->base, &c->base, &c->transport->base)
                                    : nullptr;
    if (destroyed.load())
        return false;
    QelMutexLock(&c->lock);
    c->callbackMarker = nullptr;
    if (userData)
    {
        // Stored under the lock after the user call. ReceiverProcessData reads application data
        // only after this function has returned, so the first data call already carries this
        // value.
        c->userData = userData;
        QelMutexUnlock(&c->lock);
        return true;
    }
    c->state = QEL_CS_TLS_STATE_CLOSED;
    QEL_LOG_WARNING(Log(), "TransportReceiverNewConnection rejected new TLS connection %p.",
                    Self(c));
    QelMutexUnlock(&c->lock);
    return AcceptDrop(c, fromNewConnection);
}

// ---------------------------------------------------------------- close

void HandleClose(Connection* c)
{
    QEL_LOG_INFO(Log(), "TLS connection %p (base %p) closed", Self(c), Base(c));
    int old;
    {
        QelMutexLocker lock(&c->lock);
        // Reading the old state and setting CLOSED under one lock makes sure that, of several
        // threads closing the connection, one alone sees the former state and acts on it.
        old = c->state;
        c->state = QEL_CS_TLS_STATE_CLOSED;
    }
    switch (old)
    {
    // An outgoing connection that was not open yet ends with a failed connect instead of a close.
    // The object stays until the application destroys it.
    case QEL_CS_TLS_STATE_CONNECTING:
        QEL_LOG_ERROR(Log(), "TlsReceiverConnectionClosed: Received close on connection which has "
                             "not yet completed.");
        NotifyConnectComplete(c, false);
        break;
    case QEL_CS_TLS_STATE_CLIENT_HANDSHAKE:
        NotifyConnectComplete(c, false);
        break;
    // The application has not heard of this connection, so nobody else would free it. c is invalid
    // after this case.
    case QEL_CS_TLS_STATE_SERVER_HANDSHAKE:
        AcceptListRemove(c);
        ConnectionDestroy(c);
        break;
    // Only here did the application have a working connection, so it gets the close call and
    // remains responsible for destroying the object.
    case QEL_CS_TLS_STATE_OPEN:
        if (QelTransportReceiver* r = AppReceiver(c))
            QelTransportReceiverConnectionClosed(r, &c->base, c->userData);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- connection objects

Connection* ConnectionCreate(QelCsTlsTransportSocket* s, QelTransportConnection* inner)
{
    QelCsTlsTransport* t = s->transport;
    // The allocator returns raw memory and no constructor runs, so a newly added field has to be
    // given its value by hand below.
    auto* c = static_cast<Connection*>(QelAllocatorAllocate(t->allocator, sizeof(Connection)));
    if (!c)
        return nullptr;
    QelTransportConnectionConstructBase(&c->base, &t->connectionTable);
    c->transport = t;
    c->socket = s;
    c->inner = inner;
    c->incoming = inner != nullptr;
    c->allocator = t->allocator;
    c->userData = nullptr;
    c->ssl = nullptr;
    c->readBio = c->writeBio = nullptr;
    c->firstHandshakeInProgress = true;
    c->renegotiationRefused = false;
    c->destroyed = false;
    c->callbackMarker = nullptr;
    c->acceptEntry = nullptr;
    c->verifyHostName = s->verifyHostName == 1;
    // The 10 s limit for incoming handshakes counts from here, not from the moment the connection
    // is listed.
    c->creationTime = QelTimeGetCurrentMonotonicTime();
    c->state = c->incoming ? QEL_CS_TLS_STATE_SERVER_HANDSHAKE : QEL_CS_TLS_STATE_CONNECTING;
    if (!QelMutexConstruct(&c->lock))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConnectionCreate: MutexConstruct failed.");
        QelAllocatorDeallocate(t->allocator, c, sizeof(Connection));
        return nullptr;
    }
    QelList_QelCsTlsQueuedDataPtrConstructDefault(&c->sendQueue, t->allocator);
    if (!QelStringConstructDefault(&c->hostName, t->allocator))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConnectionCreate: StringConstructDefault failed.");
        QelList_QelCsTlsQueuedDataPtrDestruct(&c->sendQueue);
        QelMutexDestruct(&c->lock);
        QelAllocatorDeallocate(t->allocator, c, sizeof(Connection));
        return nullptr;
    }
    // Takes the parts down in reverse order of their construction. It returns null so that the
    // failing path can return its result directly; acceptEntry is still null, so there is no list
    // entry to erase.
    auto undo = [c, t]
    {
        AcceptListRemove(c);
        QelStringDestruct(&c->hostName);
        QelList_QelCsTlsQueuedDataPtrDestruct(&c->sendQueue);
        QelMutexDestruct(&c->lock);
        QelTransportConnectionDestructBase(&c->base);
        QelAllocatorDeallocate(t->allocator, c, sizeof(Connection));
        return nullptr;
    };
    if (!QelCsTlsTransportOpenSslConnectionCreate(c))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConnectionCreate: OpenSslConnectionCreate failed.");
        return undo();
    }
    QEL_LOG_INFO(Log(), "TLS connection %p (base %p) created, incoming=%d", Self(c), Base(c),
                 c->incoming ? 1 : 0);
    return c;
}

// Call it with neither the connection's nor the transport's lock held, since it takes both. It may
// be called from inside a user call of the same connection: the marker then warns the thread that
// is waiting for that call to return.
void ConnectionDestroy(Connection* c)
{
    QEL_LOG_INFO(Log(), "Destroying TLS connection %p (base %p)", Self(c), Base(c));
    {
        QelMutexLocker lock(&c->lock);
        if (c->destroyed)
            return;
        c->destroyed = true;
        c->state = QEL_CS_TLS_STATE_CLOSED;
        // The thread inside a user call must not touch the connection again.
        if (c->callbackMarker)
            c->callbackMarker->store(true);
        c->callbackMarker = nullptr;
    }
    AcceptListRemove(c);
    // The inner connection goes before the SSL object and the queue, because its callbacks carry c
    // as user data and work on both.
    if (c->inner)
        QelTransportSocketDestroyConnection(c->socket->innerSocket, c->inner);
    SSL_free(c->ssl);
    // The list holds plain pointers, so each item is freed here before its entry is removed;
    // destructing the list alone would not give the items back to the allocator.
    while (!QelList_QelCsTlsQueuedDataPtrEmpty(&c->sendQueue))
    {
        FreeQueued(*QelList_QelCsTlsQueuedDataPtrFront(&c->sendQueue), c->allocator);
        QelList_QelCsTlsQueuedDataPtrPopFront(&c->sendQueue);
    }
    QelList_QelCsTlsQueuedDataPtrDestruct(&c->sendQueue);
    QelStringDestruct(&c->hostName);
    QelMutexDestruct(&c->lock);
    QelTransportConnectionDestructBase(&c->base);
    QelAllocatorDeallocate(c->allocator, c, sizeof(Connection));
}

// ---------------------------------------------------------------- transport slots

QelTransportSocket* CreateSocket(QelTransport* transport, const QelTransportAddress* local)
{
    QelCsTlsTransport* t = TransportOf(transport);
    // An address of another transport carries different data behind it, so it is refused before
    // that data is read.
    if (!local || local->transport != transport)
        return nullptr;
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(local);
    if (!d)
        return nullptr;
    auto* s = static_cast<QelCsTlsTransportSocket*>(
        QelAllocatorAllocate(t->allocator, sizeof(QelCsTlsTransportSocket)));
    if (!s)
        return nullptr;
    QelTransportSocketConstructBase(&s->base, &t->socketTable);
    QelTransportReceiverConstructBase(&s->tlsReceiver, &t->receiverTable);
    s->transport = t;
    s->appReceiver = nullptr;
    s->innerSocket = nullptr;
    // Covers only the two bases and the memory. What QelCsTlsTransportOpenSslSocketCreate set up
    // has to be released first, as the second failure path does.
    auto undo = [s, t]
    {
        QelTransportReceiverDestructBase(&s->tlsReceiver);
        QelTransportSocketDestructBase(&s->base);
        QelAllocatorDeallocate(t->allocator, s, sizeof(QelCsTlsTransportSocket));
        return nullptr;
    };
    if (!QelCsTlsTransportOpenSslSocketCreate(s, d))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportCreateSocket: OpenSslSocketCreate failed.");
        return undo();
    }
    // The inner socket is opened last, on the plain address stored inside the TLS address, so a
    // failure in the TLS setup leaves no inner socket to close.
    s->innerSocket = QelTransportCreateSocket(t->inner, &d->innerAddress);
    if (!s->innerSocket)
    {
        QEL_LOG_ERROR(Log(), "TlsTransportCreateSocket: TransportCreateSocket failed.");
        QelCsTlsTransportOpenSslSocketDestroy(s);
        return undo();
    }
    QEL_LOG_INFO(Log(), "TLS Socket %p (base %p) created", static_cast<void*>(s),
                 static_cast<void*>(&s->base));
    return &s->base;
}

void DestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    QelCsTlsTransport* t = TransportOf(transport);
    // The table belongs to this one transport object, so the comparison also turns away sockets of
    // another TLS transport. The cast below is valid only after it.
    if (!socket || socket->plugIn != &t->socketTable)
        return;
    QelCsTlsTransportSocket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "Destroying TLS socket %p (base %p)", static_cast<void*>(s),
                 static_cast<void*>(&s->base));
    // The inner socket goes first because its callbacks point at tlsReceiver, which is part of the
    // memory released below.
    QelTransportDestroySocket(t->inner, s->innerSocket);
    QelCsTlsTransportOpenSslSocketDestroy(s);
    QelTransportReceiverDestructBase(&s->tlsReceiver);
    QelTransportSocketDestructBase(&s->base);
    QelAllocatorDeallocate(t->allocator, s, sizeof(QelCsTlsTransportSocket));
}

// ---------------------------------------------------------------- socket slots

void SocketStart(QelTransportSocket* socket, QelTransportReceiver* receiver)
{
    QelCsTlsTransportSocket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "TLS socket %p (base %p) starting", static_cast<void*>(s),
                 static_cast<void*>(&s->base));
    // Set before the inner socket starts, because its callbacks may come at once and look for the
    // application's receiver.
    s->appReceiver = receiver;
    QelTransportSocketStart(s->innerSocket, &s->tlsReceiver);
}

void SocketStop(QelTransportSocket* socket)
{
    QelCsTlsTransportSocket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "TLS socket %p (base %p) stopping", static_cast<void*>(s),
                 static_cast<void*>(&s->base));
    // The reverse of SocketStart: the inner socket stops first, and only then is the receiver
    // forgotten. After that, notifications are dropped and new connections refused.
    QelTransportSocketStop(s->innerSocket);
    s->appReceiver = nullptr;
}

// The common end of a failed outgoing connect. Call it unlocked; ConnectionDestroy also ends the
// inner connection if one was already made. The application learns of the failure from the null
// result and the status, not from a callback.
QelTransportConnection* ConnectFailure(Connection* c, QelConnectionStatus* status)
{
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    QEL_LOG_ERROR(Log(), "TlsTransportSocketCreateConnection: TlsTransportConnectionConnect "
                         "failed.");
    ConnectionDestroy(c);
    return nullptr;
}

// Returns the connection with INPROGRESS or CONNECTED in *status, or null with CLOSED. After
// INPROGRESS the outcome follows through the receiver's ConnectComplete; after CONNECTED no such
// call is made.
QelTransportConnection* SocketCreateConnection(QelTransportSocket* socket,
                                               const QelTransportAddress* remote, void* userData,
                                               QelConnectionStatus* status)
{
    QelCsTlsTransportSocket* s = SocketOf(socket);
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(remote);
    Connection* c = d ? ConnectionCreate(s, nullptr) : nullptr;
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "TlsTransportSocketCreateConnection: TlsTransportConnectionCreate "
                             "failed.");
        return nullptr;
    }
    c->userData = userData;
    QEL_LOG_INFO(Log(), "TLS socket %p (base %p) creating outgoing connection %p",
                 static_cast<void*>(s), static_cast<void*>(&s->base), Self(c));
    // The lock is held across the creation of the inner connection. If that completes on another
    // thread before the assignment to c->inner is done, ReceiverConnectComplete waits here for the
    // lock and then finds the connection whole.
    QelMutexLock(&c->lock);
    // The server name travels in the first handshake message, so it must be set before TlsConnect
    // can run.
    if (!QelCsTlsTransportOpenSslSetServerName(c, &d->destHostName))
    {
        QelMutexUnlock(&c->lock);
        return ConnectFailure(c, status);
    }
    // The name is put into the connection now because TlsConnect, which may run long after this
    // call has returned, compares the certificate with c->hostName.
    if (c->verifyHostName && !QelStringAssign(&c->hostName, &d->destHostName))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConnectionConnect: QelStringAssign of host name "
                             "failed.");
        QelMutexUnlock(&c->lock);
        return ConnectFailure(c, status);
    }
    QelConnectionStatus innerStatus = QEL_CONNECTIONSTATUS_CLOSED;
    // Passing c as the inner connection's user data is what brings it back to the Receiver
    // functions below.
    c->inner =
        QelTransportSocketCreateConnection(s->innerSocket, &d->innerAddress, c, &innerStatus);
    if (c->inner && innerStatus == QEL_CONNECTIONSTATUS_INPROGRESS)
    {
        QEL_LOG_INFO(Log(), "TLS connection %p in progress", Self(c));
        QelMutexUnlock(&c->lock);
        *status = QEL_CONNECTIONSTATUS_INPROGRESS;
        return &c->base;
    }
    if (c->inner && innerStatus == QEL_CONNECTIONSTATUS_CONNECTED)
    {
        QEL_LOG_INFO(Log(),
                     "TCP connection for TLS connection %p completed immediately, starting "
                     "TLS connect",
                     Self(c));
        c->state = QEL_CS_TLS_STATE_CLIENT_HANDSHAKE;
        bool done = false;
        // TlsConnect releases the lock on every path, so none is released here. It usually has to
        // wait for the server's answer, which leaves done false and the status at INPROGRESS.
        if (!TlsConnect(c, false, &done))
            return ConnectFailure(c, status);
        *status = QEL_CONNECTIONSTATUS_INPROGRESS;
        if (done)
        {
            *status = QEL_CONNECTIONSTATUS_CONNECTED;
            QEL_LOG_INFO(Log(), "TLS connection %p completed immediately", Self(c));
        }
        return &c->base;
    }
    QEL_LOG_ERROR(Log(), "TlsTransportConnectionConnect: SocketCreateConnection of TCP socket "
                         "failed.");
    QelMutexUnlock(&c->lock);
    return ConnectFailure(c, status);
}

void SocketDestroyConnection(QelTransportSocket* socket, QelTransportConnection* connection)
{
    QEL_LOG_INFO(Log(), "TLS socket %p (base %p) destroying connection %p",
                 static_cast<void*>(socket), static_cast<void*>(socket),
                 static_cast<void*>(connection));
    // The application may call this from inside one of its own callbacks; ConnectionDestroy then
    // flags the waiting caller.
    if (connection)
        ConnectionDestroy(ConnectionOf(connection));
}

bool SocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address)
{
    QelCsTlsTransportSocket* s = SocketOf(socket);
    QelTransportAddress inner;
    if (!QelTransportSocketGetLocalAddress(s->innerSocket, &inner))
        return false;
    // The application must see an address of the TLS transport, so the inner one is wrapped. The
    // inner address is destructed whether or not the wrapping succeeded.
    const bool ok = QelCsTlsTransportWrapAddress(s->transport, address, &inner);
    QelTransportAddressDestruct(&inner);
    return ok;
}

bool SocketGetPrecedence(QelTransportSocket* socket, int32_t* precedence)
{
    return QelTransportSocketGetPrecedence(SocketOf(socket)->innerSocket, precedence);
}

bool SocketSetPrecedence(QelTransportSocket* socket, int32_t precedence)
{
    return QelTransportSocketSetPrecedence(SocketOf(socket)->innerSocket, precedence);
}

bool SocketCheckAddressCompatibility(QelTransportSocket* socket, const QelTransportAddress* remote)
{
    QelCsTlsTransportSocket* s = SocketOf(socket);
    // The inner address may be taken out only of an address that belongs to this very transport;
    // others count as incompatible.
    if (!remote || remote->transport != &s->transport->base)
        return false;
    QelCsTlsTransportAddress* d = QelCsTlsTransportAddressGetData(remote);
    return d && QelTransportSocketCheckAddressCompatibility(s->innerSocket, &d->innerAddress);
}

// ---------------------------------------------------------------- connection slots

QelConnectionStatus ConnectionGetStatus(QelTransportConnection* connection)
{
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->lock);
    // Only an open connection shows the inner status. During the handshake the inner connection
    // may already be connected, yet the application must see INPROGRESS because TLS is not
    // finished.
    if (c->state == QEL_CS_TLS_STATE_OPEN)
        return QelTransportConnectionGetStatus(c->inner);
    if (c->state == QEL_CS_TLS_STATE_CLOSED)
        return QEL_CONNECTIONSTATUS_CLOSED;
    return QEL_CONNECTIONSTATUS_INPROGRESS;
}

void ConnectionShutDown(QelTransportConnection* connection)
{
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->lock);
    // Before OPEN and after CLOSED the call has no effect.
    if (c->state != QEL_CS_TLS_STATE_OPEN)
        return;
    QEL_LOG_INFO(Log(), "TLS connection %p (base %p) shutting down", Self(c), Base(c));
    QelTransportConnectionShutDown(c->inner);
}

bool ConnectionSend(QelTransportConnection* connection, const void* data, size_t length)
{
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->lock);
    return SendLocked(c, static_cast<const uint8_t*>(data), length, -1);
}

bool ConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                       size_t count)
{
    Connection* c = ConnectionOf(connection);
    if (count == 0)
        return false;
    // One lock for the whole list keeps its buffers together, so that another thread's Send cannot
    // slip in between. If a buffer fails, those before it are already written or queued: with
    // three buffers and the second failing, the first still goes out although the result is false.
    QelMutexLocker lock(&c->lock);
    for (size_t i = 0; i < count; ++i)
        if (!SendLocked(c, static_cast<const uint8_t*>(buffers[i].iov_base), buffers[i].iov_len,
                        static_cast<long>(i)))
            return false;
    return true;
}

// Serves both address slots; remote picks the end. It succeeds only in the OPEN state, so an
// address cannot be asked for during the handshake.
bool WrapInnerAddress(Connection* c, QelTransportAddress* address, bool remote)
{
    QelMutexLocker lock(&c->lock);
    if (c->state != QEL_CS_TLS_STATE_OPEN)
        return false;
    QelTransportAddress inner;
    if (!(remote ? QelTransportConnectionGetRemoteAddress(c->inner, &inner)
                 : QelTransportConnectionGetLocalAddress(c->inner, &inner)))
        return false;
    const bool ok = QelCsTlsTransportWrapAddress(c->transport, address, &inner);
    QelTransportAddressDestruct(&inner);
    return ok;
}

bool ConnectionGetLocalAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    return WrapInnerAddress(ConnectionOf(connection), address, false);
}

bool ConnectionGetRemoteAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    return WrapInnerAddress(ConnectionOf(connection), address, true);
}

size_t ConnectionGetRemoteAddressStr(QelTransportConnection* connection, char* buffer, size_t size)
{
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->lock);
    if (c->state != QEL_CS_TLS_STATE_OPEN)
        return 0;
    return QelTransportConnectionGetRemoteAddressStr(c->inner, buffer, size);
}

// Forwards a call to the inner connection unless the connection is closed.
template <typename Fn, typename... Args>
bool ForwardUnlessClosed(QelTransportConnection* connection, Fn fn, Args... args)
{
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->lock);
    if (c->state == QEL_CS_TLS_STATE_CLOSED || !c->inner)
        return false;
    return fn(c->inner, args...);
}

bool ConnectionGetSendBufferSize(QelTransportConnection* connection, size_t* size)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionGetSendBufferSize, size);
}

bool ConnectionSetSendBufferSize(QelTransportConnection* connection, size_t size)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionSetSendBufferSize, size);
}

bool ConnectionGetRecvBufferSize(QelTransportConnection* connection, size_t* size)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionGetRecvBufferSize, size);
}

bool ConnectionSetRecvBufferSize(QelTransportConnection* connection, size_t size)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionSetRecvBufferSize, size);
}

bool ConnectionGetPrecedence(QelTransportConnection* connection, int32_t* precedence)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionGetPrecedence, precedence);
}

bool ConnectionSetPrecedence(QelTransportConnection* connection, int32_t precedence)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionSetPrecedence, precedence);
}

bool ConnectionGetBackgroundable(QelTransportConnection* connection, bool* backgroundable)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionGetBackgroundable, backgroundable);
}

bool ConnectionSetBackgroundable(QelTransportConnection* connection, bool backgroundable)
{
    return ForwardUnlessClosed(connection, QelTransportConnectionSetBackgroundable, backgroundable);
}

// ---------------------------------------------------------------- receiver slots (inner socket)

void* ReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket* innerSocket,
                            QelTransportConnection* inner, QelTransport*)
{
    QelCsTlsTransportSocket* s = SocketOfReceiver(receiver);
    Connection* c = ConnectionCreate(s, inner);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "TlsReceiverNewConnection: TlsTransportConnectionCreate failed.");
        return nullptr;
    }
    QEL_LOG_INFO(Log(),
                 "TlsReceiverNewConnection: New incoming connection %p (base %p) created from "
                 "socket %p",
                 Self(c), Base(c), static_cast<void*>(innerSocket));
    QelMutexLock(&c->lock);
    bool done = false;
    // c may already be destroyed on this path, so it must not be touched again.
    if (!TlsAccept(c, &done, true))
        return nullptr;
    // Listed only once it is whole: the expiry check on a timer thread may
    // destroy any listed connection.
    if (!done && !AcceptListAdd(c))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConnectionCreate: QelCsTlsTransportAcceptListAdd "
                             "failed.");
        return AcceptDrop(c, true) ? c : nullptr;
    }
    return c;
}

// The inner connect has ended. Success starts the TLS handshake, and the application hears of a
// completed connect only when that is finished too.
void ReceiverConnectComplete(QelTransportReceiver*, QelTransportConnection*, void* userData,
                             bool success)
{
    Connection* c = static_cast<Connection*>(userData);
    if (!c)
        return;
    QelMutexLock(&c->lock);
    // The connection may have been closed while the connect was still running; HandleClose has
    // then already told the application, so nothing is reported a second time.
    if (c->state != QEL_CS_TLS_STATE_CONNECTING)
    {
        c->state = QEL_CS_TLS_STATE_CLOSED;
        QEL_LOG_INFO(Log(),
                     "TLS connection %p (base %p) completed TCP connect (success = %d) but wasn't "
                     "in opening state, aborting connection",
                     Self(c), Base(c), success ? 1 : 0);
        QelMutexUnlock(&c->lock);
        return;
    }
    if (success)
    {
        c->state = QEL_CS_TLS_STATE_CLIENT_HANDSHAKE;
        QEL_LOG_INFO(Log(), "TLS connection %p (base %p) completed TCP connect", Self(c), Base(c));
        bool done = false;
        // The result is not needed: with notify set, TlsConnect reports to the application itself.
        // c may be gone afterwards, hence the immediate return.
        TlsConnect(c, true, &done);
        return;
    }
    QelMutexUnlock(&c->lock);
    QEL_LOG_INFO(Log(), "TLS connection %p (base %p) failed, TCP connect unsuccessful", Self(c),
                 Base(c));
    NotifyConnectComplete(c, false);
}

void ReceiverConnectionClosed(QelTransportReceiver*, QelTransportConnection*, void* userData)
{
    if (userData)
        HandleClose(static_cast<Connection*>(userData));
}

// Expects the connection locked and releases it first, because HandleClose takes the same lock.
// normal is 1 when the peer closed TLS in the regular way and only serves the log. After a return
// c may no longer exist.
bool CloseFromRead(Connection* c, int normal)
{
    QelMutexUnlock(&c->lock);
    QEL_LOG_ERROR(Log(),
                  "TlsReceiverProcessData: OpenSslReadData causing connection %p to close (normal "
                  "close=%d).",
                  Self(c), normal);
    HandleClose(c);
    return false;
}

// Takes one piece of the encrypted stream, which need not match record borders: OpenSSL keeps an
// incomplete record until the rest arrives. False tells the inner transport that the connection
// has ended or is gone.
bool ReceiverProcessData(QelTransportReceiver*, QelTransportConnection*, void* userData,
                         const uint8_t* data, size_t length, uint8_t,
                         const QelTransportPacketInfo* packetInfo)
{
    Connection* c = static_cast<Connection*>(userData);
    if (!c)
        return false;
    QEL_LOG_DEBUG(Log(), "TLS connection %p (base %p) received data", Self(c), Base(c));
    QelMutexLock(&c->lock);
    // Bytes that arrive before the connect is reported or after the close have no use here and are
    // dropped without an error.
    if (c->state == QEL_CS_TLS_STATE_CONNECTING || c->state == QEL_CS_TLS_STATE_CLOSED)
    {
        QelMutexUnlock(&c->lock);
        return true;
    }
    bool written = false;
    if (c->renegotiationRefused)
        QEL_LOG_WARNING(Log(),
                        "TLS Connection %p (base %p) OpenSslProcessData - forcing fail due to "
                        "renegotiation attempt",
                        Self(c), Base(c));
    else if (length > 0 &&
             BIO_write(c->readBio, data, static_cast<int>(length)) != static_cast<int>(length))
        QEL_LOG_ERROR(Log(), "TLS Connection %p (base %p) OpenSslProcessData - BIO_write failed",
                      Self(c), Base(c));
    else
        written = true;
    if (!written)
    {
        QEL_LOG_ERROR(Log(),
                      "TlsReceiverProcessData: OpenSslProcessData failed, closing connection.");
        QelMutexUnlock(&c->lock);
        HandleClose(c);
        return false;
    }
    if (c->state == QEL_CS_TLS_STATE_CLIENT_HANDSHAKE ||
        c->state == QEL_CS_TLS_STATE_SERVER_HANDSHAKE)
    {
        bool done = false;
        const bool ok = c->state == QEL_CS_TLS_STATE_CLIENT_HANDSHAKE ? TlsConnect(c, true, &done)
                                                                      : TlsAccept(c, &done, false);
        // Both functions have released the lock. If they failed, c may be destroyed; if they are
        // waiting for the peer, there is no application data to read yet.
        if (!ok || !done)
            return ok;
        // The handshake is complete, but the same bytes may already contain application data, and
        // no further callback would announce them. So the function goes on reading, after checking
        // that the connection was not closed during the user call.
        QelMutexLock(&c->lock);
        if (c->state != QEL_CS_TLS_STATE_OPEN)
        {
            QelMutexUnlock(&c->lock);
            return true;
        }
    }
    // Each round decrypts up to 2048 bytes, delivers them unlocked, and goes on while OpenSSL or
    // the read BIO still holds data.
    for (;;)
    {
        uint8_t buffer[kReadSize];
        size_t got = 0;
        const int r = SSL_read_ex(c->ssl, buffer, sizeof(buffer), &got);
        const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
        size_t sent = 0;
        // Reading can produce output as well, such as an alert or an answer to a key update, and
        // it has to be sent even when no data came out.
        if (!FlushOutputBuf(c, &sent))
        {
            QEL_LOG_ERROR(Log(),
                          "TLS Connection %p (base %p) OpenSslReadData - OpenSslFlushOutputBuf "
                          "failed",
                          Self(c), Base(c));
            return CloseFromRead(c, 0);
        }
        if (r != 1)
        {
            got = 0;
            // The peer has closed TLS in order, so this counts as a normal close.
            if (error == SSL_ERROR_ZERO_RETURN)
                return CloseFromRead(c, 1);
            if (error == SSL_ERROR_WANT_WRITE)
            {
                if (sent)
                    continue;
                QEL_LOG_INFO(Log(),
                             "TLS Connection %p (base %p) - TLS waiting to write but nothing was "
                             "sent, aborting read attempt",
                             Self(c), Base(c));
                return CloseFromRead(c, 0);
            }
            // The peer's close message can have been seen although the read reports another
            // result; it is still a normal close.
            if (SSL_get_shutdown(c->ssl) & SSL_RECEIVED_SHUTDOWN)
                return CloseFromRead(c, 1);
            // Waiting for more bytes is the ordinary end of the loop. The code goes on with got at
            // 0, so the queue below gets its turn before the function returns.
            if (error != SSL_ERROR_WANT_READ)
            {
                char text[256];
                QEL_LOG_INFO(Log(),
                             "TLS Connection %p (base %p) - read attempt failed (readResult:%d, "
                             "sslErr=%d, err:%s)",
                             Self(c), Base(c), r, error,
                             QelCsTlsTransportOpenSslGetLastErrStr(text));
                return CloseFromRead(c, 0);
            }
        }
        // A write that stopped because TLS needed bytes from the peer can continue now that some
        // have been read.
        if (!QelList_QelCsTlsQueuedDataPtrEmpty(&c->sendQueue) && !SendQueuedData(c))
        {
            QelMutexUnlock(&c->lock);
            QEL_LOG_ERROR(Log(),
                          "TlsReceiverProcessData: OpenSslReadData causing connection %p to close "
                          "because sending failed.",
                          Self(c));
            HandleClose(c);
            return false;
        }
        if (got == 0)
        {
            QelMutexUnlock(&c->lock);
            return true;
        }
        // Data can remain in two places: decrypted bytes that did not fit the buffer, and
        // encrypted bytes not yet read. After the first 2048 bytes of a 5000-byte record, 2952 are
        // pending in the SSL object. The encrypted rest may be only part of a record, in which
        // case the next round gets nothing and returns.
        const bool more = SSL_pending(c->ssl) > 0 || BIO_ctrl_pending(c->readBio) > 0;
        std::atomic<bool> destroyed{false};
        // The marker is needed only if the loop touches the connection after the user call. For
        // the last piece it is left out, and the function returns without looking at c again.
        if (more && !EnterCallback(c, &destroyed))
        {
            QelMutexUnlock(&c->lock);
            return true;
        }
        // The plain bytes are in the local buffer, so the lock can be released during delivery and
        // the application may send or destroy from inside the call.
        QelMutexUnlock(&c->lock);
        if (QelTransportReceiver* receiver = AppReceiver(c))
            QelTransportReceiverProcessData(receiver, &c->base, c->userData, buffer, got, 0,
                                            packetInfo);
        if (!more || destroyed.load())
            return true;
        QelMutexLock(&c->lock);
        c->callbackMarker = nullptr;
        if (c->state != QEL_CS_TLS_STATE_OPEN)
        {
            QelMutexUnlock(&c->lock);
            return true;
        }
    }
}

// TLS here runs over connections only, so single packets are dropped; the function fills the slot
// in the receiver table.
void ReceiverProcessPacket(QelTransportReceiver*, QelTransportSocket*, const uint8_t*, size_t,
                           QelTransport*, const QelTransportAddress*, const QelTransportPacketInfo*)
{
}

} // namespace

// ---------------------------------------------------------------- public

bool QelCsTlsTransportIsTls(const QelTransport* transport)
{
    // Every TLS transport has a table of its own, but they share this function, so its address
    // identifies the kind without naming an instance.
    return transport && transport->plugIn && transport->plugIn->createSocket == CreateSocket;
}

// Builds the object in memory supplied by the caller and returns null on failure, with the parts
// made so far taken down again. Without a timer manager there is no expiry check, and a stalled
// incoming handshake stays listed until it is closed or the transport is destructed.
QelCsTlsTransport* QelCsTlsTransportConstruct(QelCsTlsTransport* t, const char* registerName,
                                              QelTransport* inner, QelTimerManager* timerManager,
                                              QelAllocator* allocator)
{
    if (!t || !inner || !allocator)
        return nullptr;
    if (QelCsTlsTransportOpenSslGetConnectionIndex() < 0)
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConstruct: OpenSslInitialize failed.");
        return nullptr;
    }
    // Comes before the tables, because the transport table receives this string's characters as
    // its name; the string must therefore be kept until the base is destructed.
    if (!QelStringConstructCStr(&t->registerName, registerName ? registerName : "TLS", allocator))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConstruct: StringConstructCStr of registerName failed.");
        return nullptr;
    }
    t->inner = inner;
    t->allocator = allocator;
    t->timerManager = timerManager;
    t->stopping = false;
    QelTransportPlugInConstruct(
        &t->transportTable, CreateSocket, nullptr, DestroySocket,
        QelCsTlsTransportConstructDefaultAddress,
        QelCsTlsTransportConstructAddressFromSocketAddress,
        QelCsTlsTransportConstructAddressFromString, QelCsTlsTransportCopyAddressPlugInData,
        QelCsTlsTransportFreeAddressPlugInData, QelCsTlsTransportGetAddressAsString,
        QelStringGetCStr(&t->registerName), true, false, false);
    QelTransportSocketPlugInConstruct(
        &t->socketTable, SocketStart, SocketStop, SocketCreateConnection, SocketDestroyConnection,
        SocketGetLocalAddress, nullptr, nullptr, nullptr, nullptr, SocketGetPrecedence,
        SocketSetPrecedence, SocketCheckAddressCompatibility);
    QelTransportConnectionPlugInConstruct(
        &t->connectionTable, ConnectionGetStatus, ConnectionShutDown, ConnectionSend,
        ConnectionSendMsg, ConnectionGetLocalAddress, ConnectionGetRemoteAddress,
        ConnectionGetRemoteAddressStr, ConnectionGetSendBufferSize, ConnectionSetSendBufferSize,
        ConnectionGetRecvBufferSize, ConnectionSetRecvBufferSize, ConnectionGetPrecedence,
        ConnectionSetPrecedence, ConnectionGetBackgroundable, ConnectionSetBackgroundable);
    QelTransportReceiverPlugInConstruct(&t->receiverTable, ReceiverNewConnection,
                                        ReceiverConnectComplete, ReceiverConnectionClosed,
                                        ReceiverProcessData, ReceiverProcessPacket);
    QelTransportConstructBase(&t->base, &t->transportTable);
    t->dhParameters = QelCsTlsTransportOpenSslDhCreate();
    if (!t->dhParameters)
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConstruct: OpenSslDhCreate failed.");
        QelTransportDestructBase(&t->base);
        QelStringDestruct(&t->registerName);
        return nullptr;
    }
    QelList_QelCsTlsTransportConnectionPtrConstructDefault(&t->acceptList, allocator);
    if (!QelMutexConstruct(&t->lock))
    {
        QEL_LOG_ERROR(Log(), "TlsTransportConstruct: QelMutexConstruct failed.");
        QelList_QelCsTlsTransportConnectionPtrDestruct(&t->acceptList);
        EVP_PKEY_free(t->dhParameters);
        QelTransportDestructBase(&t->base);
        QelStringDestruct(&t->registerName);
        return nullptr;
    }
    if (timerManager)
        QelTimerConstruct(&t->acceptListTimer, AcceptListCheck, t, timerManager);
    QEL_LOG_INFO(Log(), "TLS Transport %p constructed (registerName:%s, cleanupTimer:%s)",
                 static_cast<void*>(t), QelStringGetCStr(&t->registerName),
                 timerManager ? "Y" : "N");
    // Started last, since AcceptListCheck uses the list and the lock, which must both exist by
    // then.
    if (timerManager)
        QelTimerStart(&t->acceptListTimer, kAcceptListPeriod);
    return t;
}

void QelCsTlsTransportDestruct(QelCsTlsTransport* t)
{
    QEL_LOG_INFO(Log(), "Destructing TLS Transport %p", static_cast<void*>(t));
    {
        QelMutexLocker lock(&t->lock);
        // Set before the timer is destructed, so that a check running at this moment does not
        // start the timer again.
        t->stopping = true;
    }
    if (t->timerManager)
        QelTimerDestruct(&t->acceptListTimer);
    // Incoming connections still in their handshake belong to nobody else.
    for (;;)
    {
        Connection* c = nullptr;
        {
            QelMutexLocker lock(&t->lock);
            if (QelList_QelCsTlsTransportConnectionPtrEmpty(&t->acceptList))
                break;
            c = *QelList_QelCsTlsTransportConnectionPtrFront(&t->acceptList);
            QelList_QelCsTlsTransportConnectionPtrPopFront(&t->acceptList);
            // Taken off by hand, one at a time, and destroyed outside the lock: ConnectionDestroy
            // locks the transport again and, finding acceptEntry null, leaves the list alone.
            c->acceptEntry = nullptr;
        }
        ConnectionDestroy(c);
    }
    QelMutexDestruct(&t->lock);
    QelList_QelCsTlsTransportConnectionPtrDestruct(&t->acceptList);
    EVP_PKEY_free(t->dhParameters);
    QelTransportDestructBase(&t->base);
    QelStringDestruct(&t->registerName);
}

QelTransport* QelCsTlsTransportGetTransport(QelCsTlsTransport* transport)
{
    return &transport->base;
}

// The caller gets its own reference and gives it back with QelCsTlsTransportFreeCert. Test the
// returned pointer before *verifyResult: the 0 written in advance equals X509_V_OK, and it also
// stands there when the peer has presented no certificate.
X509* QelCsTlsTransportGetRemoteCert(QelTransportConnection* connection, long* verifyResult)
{
    if (verifyResult)
        *verifyResult = 0;
    // Comparing the send slot recognises connections of this kind before the cast; those of other
    // transports yield null.
    if (!connection || !connection->plugIn || connection->plugIn->send != ConnectionSend)
        return nullptr;
    Connection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->lock);
    if (c->state == QEL_CS_TLS_STATE_CONNECTING || !c->ssl)
        return nullptr;
    X509* peer = SSL_get1_peer_certificate(c->ssl);
    if (peer && verifyResult)
        *verifyResult = SSL_get_verify_result(c->ssl);
    return peer;
}

void QelCsTlsTransportFreeCert(X509* certificate)
{
    X509_free(certificate);
}
