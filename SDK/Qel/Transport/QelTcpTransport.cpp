// The TCP transport: engine choice, listening sockets and their port
// choice, accepting and connecting, the callback guard, and graceful
// destruction with the list of lingering connections.
#include "QelTcpTransport.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <thread>

#include "QelAsyncSender.h"
#include "QelTransportAddress.h"
#include "QelTransportInternal.h"
#include "QelTransportSocketOptionsInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Utils/QelListT.h"

QEL_LIST_DEFINE(QelTcpConnectionPtr)

namespace
{

// Wait flags: a connection may be freed once all four are set.
constexpr uint32_t kSenderClosed = 1;
// Set when reading ends, by end of stream or by an error. An outgoing connection also starts with
// it, because it reads nothing before the connect succeeds.
constexpr uint32_t kReceiveFinished = 2;
// Set by DestroyConnection alone, which is why RaiseEvent must not be called with it.
constexpr uint32_t kDestroyed = 4;
// Set once no connect result is awaited any more: from the start for an accepted connection, after
// OnConnected for an outgoing one, or by a destruction outside the callback.
constexpr uint32_t kConnectFinished = 8;
constexpr uint32_t kAllFlags = 15;

// Normal order is ALIVE, DESTROYING, DESTROYED. A destruction from inside the connection's own
// callback goes through DEFERRED until that callback returns. EXPIRED marks a lingering connection
// that ExpireLingering took over. The receiver is called only in ALIVE, and RaiseEvent frees only
// in DESTROYED.
enum
{
    QEL_TCPCONNECTIONSTATE_ALIVE = 0,
    QEL_TCPCONNECTIONSTATE_DESTROYING = 1,
    QEL_TCPCONNECTIONSTATE_DESTROYED = 2,
    QEL_TCPCONNECTIONSTATE_DEFERRED = 3,
    QEL_TCPCONNECTIONSTATE_EXPIRED = 4,
};

// Ten seconds in nanoseconds, compared with differences of the monotonic clock.
constexpr QelTime kLinger = 10000000000LL;
// The most one readiness event reads. Longer input reaches the receiver in several pieces, one per
// event, so piece boundaries mean nothing to it.
constexpr size_t kReadSize = 1024;
// Bounds the search in a wide port range: with the random first try, at most 65 ports are
// attempted.
constexpr int kMaxExtraPorts = 64;

inline QelLogCategory Category()
{
    return QelTransportGetLogCategory();
}

} // namespace

struct QelTcpSocket
{
    QelTransportSocket base;       // first member
    QelSocketAddress localAddress; // port always 0
    // When set, listenSocket and listener were never constructed and must not be touched.
    bool activeOnly;
    bool hasLocalAddress;
    QelSocket listenSocket;
    QelSocketListener listener;
    QelTransportReceiver* receiver;
    QelTcpTransportEngine* engine;
    QelTcpTransport* transport;
    // Remembered for connections made later; ConstructConnection applies it to each new socket.
    int32_t precedence;
};

struct QelTcpConnection
{
    QelTransportConnection base; // first member
    QelSocketAddress remoteAddress;
    QelSocket socket;
    QelMutex mutex; // recursive
    QelSocketListener listener;
    QelAsyncSender sender;
    QelSemaphore callbackSemaphore; // held while a callback of the connection runs
    // Counts nested or overlapping callbacks; only the step from 0 to 1 takes the semaphore, and
    // only the step back to 0 gives it up.
    int32_t callbackDepth;
    // Recorded at the first callback and kept from then on. DestroyConnection compares it with its
    // own thread to tell a call from inside a callback from one outside.
    pthread_t callbackThread;
    bool callbackThreadRecorded;
    QelConnectionStatus status;
    int state;
    // Guarded by the connection's mutex once the connection is in use.
    uint32_t waitFlags;
    QelTime destroyTime;
    // Written and read under the transport's mutex, not the connection's. It decides whether
    // RaiseEvent or ExpireLingering frees a lingering connection, so that only one does.
    bool expired;
    // Place in the transport's lingering list; null while the connection is not in it.
    QelList_QelTcpConnectionPtrIterator destroyedEntry;
    void* userData;
    QelTransportReceiver* receiver;
    QelTcpTransportEngine* engine;
    QelTcpTransport* transport;
    bool ownerDone; // DestroyConnection ran: counted in the transport's unfreed
};

namespace
{

// Declared ahead because the constructors below store pointers to these tables, whose definitions
// at the end need all the functions first.
extern const QelTransportPlugIn kTransportTable;
extern const QelTransportSocketPlugIn kSocketTable;
extern const QelTransportConnectionPlugIn kConnectionTable;

const auto TransportOf = QelTransportConcrete_<QelTcpTransport, QelTransport>;
const auto SocketOf = QelTransportConcrete_<QelTcpSocket, QelTransportSocket>;
const auto ConnectionOf = QelTransportConcrete_<QelTcpConnection, QelTransportConnection>;

// The memory is zeroed and no constructor runs. Callers rely on the zeros: ConstructConnection,
// for example, does not set ownerDone or destroyedEntry and expects false and null.
template <class T> T* Allocate(QelAllocator* allocator)
{
    void* memory = QelAllocatorAllocate(allocator, sizeof(T));
    if (!memory)
        return nullptr;
    std::memset(memory, 0, sizeof(T));
    return static_cast<T*>(memory);
}

template <class T> void Free(QelAllocator* allocator, T* object)
{
    QelAllocatorDeallocate(allocator, object, sizeof(T));
}

// ---------------------------------------------------------------- engines

QelTcpTransportEngine* PickEngine(QelTcpTransport* t)
{
    return QelTransportPickEngine_(
        t->engines, t->engineCount, &t->statisticsMutex,
        [](size_t i, const QelTcpTransportEngine* e)
        {
            QEL_LOG_DEBUG(Category(),
                          "TCP Engine %u: Listeners: %2d. Connections: %3d. Packets: %5u. Bytes: "
                          "%7u.",
                          static_cast<unsigned>(i), e->listeners, e->connections, e->packets,
                          static_cast<unsigned>(e->bytes));
        },
        [](const QelTcpTransportEngine* e, const QelTcpTransportEngine* b)
        {
            // True when e is less loaded than b. Bytes decide first, connections break a tie in
            // bytes, and listeners break a tie in both: 500 bytes with 2 connections and 9
            // listeners ranks ahead of 500 bytes with 3 connections and 1 listener.
            return e->bytes < b->bytes ||
                   (e->bytes == b->bytes &&
                    (e->connections < b->connections ||
                     (e->connections == b->connections && e->listeners < b->listeners)));
        },
        "Selected TCP engine %d");
}

// The engine counters are changed by engine threads and by the owner's threads, so each change
// goes through the statistics mutex.
void Count(QelTcpTransport* t, int32_t* counter, int32_t delta)
{
    QelMutexLocker lock(&t->statisticsMutex);
    *counter += delta;
}

void CountRead(QelTcpTransport* t, QelTcpTransportEngine* e, size_t length)
{
    QelMutexLocker lock(&t->statisticsMutex);
    // The decay comes before the new packet is added, so that this packet counts in full.
    QelTransportDecayCounts_(&e->packets, &e->bytes, &e->lastDecay,
                             QelTimeGetCurrentMonotonicTime());
    ++e->packets;
    e->bytes += length;
}

// ---------------------------------------------------------------- connections

void OnReadable(QelSocketListener* listener, void* data);
void OnConnected(QelSocketListener* listener, void* data);
void OnSenderClosed(QelAsyncSender* sender, QelSocketStatus status);

// Frees a connection's resources; no callback of it can run afterwards.
void FreeConnection(QelTcpConnection* c)
{
    // Both values are copied out because they are still needed after the connection's memory is
    // gone.
    QelTcpTransport* t = c->transport;
    const bool ownerDone = c->ownerDone;
    Count(t, &c->engine->connections, -1);
    // Detached first: a callback running on the engine thread ends before
    // the rest goes.
    QelSocketListenerDestruct(&c->listener);
    // The sender goes while the mutex and the socket still exist, since its close callback,
    // OnSenderClosed, uses both.
    QelAsyncSenderDestruct(&c->sender);
    QelSemaphoreDestruct_(&c->callbackSemaphore);
    QelMutexDestruct(&c->mutex);
    QelSocketDestruct(&c->socket);
    QelTransportConnectionDestructBase(&c->base);
    Free(t->allocator, c);
    // Only DestroyConnection raises unfreed. Connections refused in OnAccept or failed in
    // CreateConnection were never counted, and counting them down would end the wait in
    // QelTcpTransportDestruct too early.
    if (ownerDone)
    {
        // The last touch of the transport: its destruction may go on.
        QelMutexLocker lock(&t->mutex);
        --t->unfreed;
    }
}

// Builds a connection around its connected or connecting socket.
bool ConstructConnection(QelTcpConnection* c, QelTcpSocket* s, bool incoming)
{
    // The caller has already opened c->socket. When this returns false, the socket and the memory
    // are still the caller's to release; after true, FreeConnection releases everything.
    QelTcpTransport* t = s->transport;
    c->transport = t;
    c->engine = PickEngine(t);
    QelSocketSetNoDelay(&c->socket, true);
    if (QelSocketSetNonblockingMode(&c->socket) != QEL_SOCKETSTATUS_OK)
        return false;
    if (!QelMutexConstruct(&c->mutex))
        return false;
    QelSocketListenerConstruct(&c->listener, &c->socket);
    // An accepted socket can send at once, so its sender gets the listener here. An outgoing one
    // gets it in OnConnected, when there is a connection to write to.
    if (!QelAsyncSenderConstruct(&c->sender, incoming ? &c->listener : nullptr, OnSenderClosed, c,
                                 t->allocator))
    {
        QelMutexDestruct(&c->mutex);
        return false;
    }
    // Starts at 1, meaning no callback is running; the first to acquire it does not wait.
    if (!QelSemaphoreConstruct_(&c->callbackSemaphore, 1))
    {
        QelAsyncSenderDestruct(&c->sender);
        QelMutexDestruct(&c->mutex);
        return false;
    }
    c->callbackDepth = 0;
    c->callbackThreadRecorded = false;
    if (incoming)
    {
        c->status = QEL_CONNECTIONSTATUS_CONNECTED;
        // No event arrives yet: OnAccept adds the listener to the engine only after the receiver
        // has accepted the connection and its user data is stored.
        QelSocketListenerSetCallback(&c->listener, OnReadable,
                                     QEL_SOCKET_LISTENER_CONDITION_READABLE, c);
    }
    else
    {
        c->status = QEL_CONNECTIONSTATUS_INPROGRESS;
    }
    if (s->precedence != QEL_TRANSPORT_PRECEDENCE_NOT_SET)
    {
        // A precedence that cannot be set is only logged; the connection is still usable without
        // it.
        QelSocketStatus status = QelSocketSetPrecedence(&c->socket, s->precedence);
        if (status != QEL_SOCKETSTATUS_OK)
            QEL_LOG_WARNING(Category(), "Unable to set precedence %d on new %s socket: %s",
                            s->precedence, incoming ? "inbound" : "outbound",
                            QelSocketStatusToStr(status));
    }
    // Counted only when no later step can fail, so the early returns above have nothing to take
    // back.
    Count(t, &c->engine->connections, 1);
    c->state = QEL_TCPCONNECTIONSTATE_ALIVE;
    // An accepted connection starts at 8 and still needs 1, 2 and 4 to reach 15. An outgoing one
    // starts at 2; a successful connect clears that to 0 because reading then begins, while a
    // failed one leaves it set, as no end of stream will ever come.
    c->waitFlags = incoming ? kConnectFinished : kReceiveFinished;
    c->expired = false;
    c->userData = nullptr;
    c->receiver = s->receiver;
    QelTransportConnectionConstructBase(&c->base, &kConnectionTable);
    return true;
}

// Puts a destroyed connection at the end of the lingering list. Called with
// the connection's mutex held.
void Linger(QelTcpConnection* c)
{
    c->state = QEL_TCPCONNECTIONSTATE_DESTROYED;
    // Entries are appended as they are destroyed, so the oldest stand in front and ExpireLingering
    // can stop at the first one that is too young.
    c->destroyTime = QelTimeGetCurrentMonotonicTime();
    QelTcpTransport* t = c->transport;
    // Lock order: the connection's mutex first, then the transport's. RaiseEvent nests them the
    // same way; code holding the transport's mutex must not go on to take a connection's.
    QelMutexLocker lock(&t->mutex);
    QelTcpConnectionPtr p = c;
    c->destroyedEntry = QelList_QelTcpConnectionPtrInsert(
        &t->destroyed, QelList_QelTcpConnectionPtrEnd(&t->destroyed), &p);
    // Without room in the list the connection cannot linger: its last event
    // frees it, or nobody does (logged).
    if (!c->destroyedEntry)
        QEL_LOG_ERROR(Category(), "TCP connection %p: cannot keep it for a graceful shutdown",
                      static_cast<void*>(c));
}

// The owner is done with a connection (the mutex held, released here): it
// is freed when nothing more is awaited, else it lingers.
void FinishDestroyed(QelTcpConnection* c)
{
    // Flags and state are handled under one hold of the mutex. An event raised earlier shows in
    // the flags and the connection is freed here; one raised later finds DESTROYED and frees it in
    // RaiseEvent. Neither order loses the last event.
    if (c->waitFlags == kAllFlags)
    {
        // Unlocked first because FreeConnection destroys this mutex.
        QelMutexUnlock(&c->mutex);
        FreeConnection(c);
        return;
    }
    Linger(c);
    QelMutexUnlock(&c->mutex);
}

// Callback guard: true when the receiver may be called.
bool EnterCallback(QelTcpConnection* c)
{
    QelMutexLocker lock(&c->mutex);
    // DestroyConnection leaves ALIVE before it does anything else to the state, so from then on no
    // new callback starts, though events are still processed for the wait flags.
    if (c->state != QEL_TCPCONNECTIONSTATE_ALIVE)
        return false;
    if (c->callbackDepth++ == 0)
    {
        // Acquired with the mutex held. It can wait only for a thread that has left its callback
        // and not yet released the semaphore, and that release does not need the mutex.
        // DestroyConnection also takes the semaphore, but only after the state check above has
        // begun to fail.
        QelSemaphoreAcquire_(&c->callbackSemaphore);
        if (!c->callbackThreadRecorded)
        {
            c->callbackThread = pthread_self();
            c->callbackThreadRecorded = true;
        }
    }
    return true;
}

// Leaves the guard; finishes a destruction deferred by the callback. The
// connection may be gone afterwards.
void LeaveCallback(QelTcpConnection* c)
{
    QelMutexLock(&c->mutex);
    if (--c->callbackDepth > 0)
    {
        QelMutexUnlock(&c->mutex);
        return;
    }
    // Either the connection is still alive, or DestroyConnection runs on another thread and may be
    // waiting for the semaphore.
    if (c->state != QEL_TCPCONNECTIONSTATE_DEFERRED)
    {
        QelMutexUnlock(&c->mutex);
        // Released last, after the mutex: a waiting DestroyConnection may free the connection as
        // soon as it gets the semaphore, so nothing of c may be used after this.
        QelSemaphoreRelease_(&c->callbackSemaphore);
        return;
    }
    // DestroyConnection was called inside this callback and left the rest to its return. The
    // semaphore stays taken, as no further callback can enter.
    FinishDestroyed(c);
}

// Sets a wait flag (never kDestroyed) and frees a destroyed connection whose
// flags are now all set. The connection may be gone afterwards.
void RaiseEvent(QelTcpConnection* c, uint32_t flag)
{
    QelMutexLock(&c->mutex);
    // A flag counts once. OnConnected, for instance, may raise kConnectFinished after
    // DestroyConnection has already set it, and this must not lead to a second round of freeing.
    if (c->waitFlags & flag)
    {
        QelMutexUnlock(&c->mutex);
        return;
    }
    c->waitFlags |= flag;
    if (flag == kSenderClosed)
        c->status = QEL_CONNECTIONSTATUS_CLOSED;
    bool unlinked = false;
    // Example: flags 14 (receiving finished, destroyed, connect finished) become 15 when the
    // sender closes. If the state is still DESTROYING or DEFERRED, nothing is freed here, and
    // FinishDestroyed sees the full flags instead.
    if (c->waitFlags == kAllFlags && c->state == QEL_TCPCONNECTIONSTATE_DESTROYED)
    {
        QelTcpTransport* t = c->transport;
        QelMutexLocker lock(&t->mutex);
        // Checked under the transport's mutex, where ExpireLingering sets expired. If it was
        // quicker, it owns the connection and frees it.
        if (!c->expired && c->destroyedEntry)
        {
            QelList_QelTcpConnectionPtrErase(&t->destroyed, c->destroyedEntry);
            c->destroyedEntry = nullptr;
            unlinked = true;
        }
    }
    QelMutexUnlock(&c->mutex);
    // Runs with both mutexes released: FreeConnection destroys the connection's mutex and may lock
    // the transport's.
    if (unlinked)
        FreeConnection(c);
}

void OnReadable(QelSocketListener*, void* data)
{
    auto* c = static_cast<QelTcpConnection*>(data);
    // Lives on the stack, so the receiver must use or copy the bytes before ProcessData returns.
    uint8_t buffer[kReadSize];
    size_t length = 0;
    QelSocketStatus status = QelSocketRecv(&c->socket, buffer, sizeof(buffer), 0, &length);
    // Level-triggered readiness may report a socket that has nothing after
    // all: that is no end of the stream.
    if (status == QEL_SOCKETSTATUS_WOULD_BLOCK || status == QEL_SOCKETSTATUS_INTERRUPTED)
        return;
    // A successful read of 0 bytes is the peer's orderly end of the stream; any other status left
    // at this point is an error. Both end reading in the same way.
    if (status != QEL_SOCKETSTATUS_OK || length == 0)
    {
        QEL_LOG_INFO(Category(), "TCP connection %p: Connection closed: %s", static_cast<void*>(c),
                     QelSocketStatusToStr(status));
        // A socket at its end stays readable, so with the callback in place this event would
        // repeat without pause.
        QelSocketListenerSetCallback(&c->listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_READABLE,
                                     nullptr);
        if (EnterCallback(c))
        {
            QelTransportReceiverConnectionClosed(c->receiver, &c->base, c->userData);
            LeaveCallback(c);
        }
        // Raised even when the receiver was not called, because a lingering connection waits for
        // just this event. It also keeps the connection in existence if the receiver destroyed it
        // in the callback above: without this flag the set is not full.
        RaiseEvent(c, kReceiveFinished);
        return;
    }
    // Copied before the callback, which may destroy the connection; c is not used after
    // LeaveCallback.
    QelTcpTransport* t = c->transport;
    QelTcpTransportEngine* engine = c->engine;
    // After destruction has begun, the bytes are read and dropped. Reading must go on all the
    // same, or the peer's end of stream behind them would never be reached.
    if (EnterCallback(c))
    {
        QelTransportReceiverProcessData(c->receiver, &c->base, c->userData, buffer, length, 0,
                                        nullptr);
        LeaveCallback(c);
    }
    CountRead(t, engine, length);
}

void OnConnected(QelSocketListener*, void* data)
{
    auto* c = static_cast<QelTcpConnection*>(data);
    // The event only tells that the attempt has ended; the socket's last error tells how.
    QelSocketStatus status = QelSocketGetLastError(&c->socket);
    QEL_LOG_INFO(Category(), "TCP connection %p: Connect completed: %s", static_cast<void*>(c),
                 QelSocketStatusToStr(status));
    QelSocketListenerSetCallback(&c->listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_CONNECTED,
                                 nullptr);
    bool success = false;
    if (status == QEL_SOCKETSTATUS_OK)
    {
        {
            QelMutexLocker lock(&c->mutex);
            // Only INPROGRESS moves on. ShutDown or DestroyConnection may have set CLOSED
            // meanwhile, and that must stay; CONNECTED is already there when the connect succeeded
            // at once.
            if (c->status == QEL_CONNECTIONSTATUS_INPROGRESS)
                c->status = QEL_CONNECTIONSTATUS_CONNECTED;
            // From here an end of stream is awaited. The flag must be cleared before OnReadable is
            // installed; cleared afterwards, it could wipe out an end already reported.
            c->waitFlags &= ~kReceiveFinished;
        }
        success = QelSocketListenerSetCallback(&c->listener, OnReadable,
                                               QEL_SOCKET_LISTENER_CONDITION_READABLE, c) &&
                  QelAsyncSenderSetSocketListener(&c->sender, &c->listener);
    }
    if (!success)
    {
        {
            QelMutexLocker lock(&c->mutex);
            c->status = QEL_CONNECTIONSTATUS_CLOSED;
        }
        // kSenderClosed is set only through the sender's close callback, so a failed connection
        // needs its sender closed as well to collect all its flags.
        QelAsyncSenderCloseNow(&c->sender);
    }
    if (EnterCallback(c))
    {
        QelTransportReceiverConnectComplete(c->receiver, &c->base, c->userData, success);
        LeaveCallback(c);
    }
    // Comes last because this flag keeps the connection until the callback is over. Example: a
    // connect fails, the sender has closed, and the receiver destroys the connection in
    // ConnectComplete. The flags are then 2+1+4 = 7, so LeaveCallback lets it linger, and this
    // call makes them 15 and frees it.
    RaiseEvent(c, kConnectFinished);
}

void OnSenderClosed(QelAsyncSender* sender, QelSocketStatus status)
{
    auto* c = static_cast<QelTcpConnection*>(QelAsyncSenderGetUserData(sender));
    QEL_LOG_INFO(Category(), "TCP connection %p: Async sender closed: %s", static_cast<void*>(c),
                 QelSocketStatusToStr(status));
    // Ends only the sending direction, which tells the peer that no more data follows. Reading
    // goes on until the peer closes its side too.
    QelSocketShutdown(&c->socket, SHUT_WR);
    RaiseEvent(c, kSenderClosed);
}

// Closes lingering connections destroyed 10 s ago or earlier (all of them
// when the transport goes).
void ExpireLingering(QelTcpTransport* t, bool all)
{
    // Works in two steps: due connections move to a local list under the transport's mutex and are
    // freed without it. FreeConnection may lock that mutex itself, and it waits for a running
    // callback, which may want the mutex in RaiseEvent.
    QelList_QelTcpConnectionPtr expired;
    QelList_QelTcpConnectionPtrConstructDefault(&expired, t->allocator);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    {
        QelMutexLocker lock(&t->mutex);
        QelList_QelTcpConnectionPtrIterator it = QelList_QelTcpConnectionPtrBegin(&t->destroyed);
        while (it != QelList_QelTcpConnectionPtrEnd(&t->destroyed))
        {
            QelTcpConnection* connection = *QelList_QelTcpConnectionPtrIteratorContentOf(&it);
            QEL_ASSERT(connection->state == QEL_TCPCONNECTIONSTATE_DESTROYED);
            // With ages of 12 s, 10 s and 9 s, the first two are taken and the loop stops at the
            // third.
            if (!all && now - connection->destroyTime < kLinger)
                break;
            // The next entry is found before the splice, which moves the current one into the
            // other list.
            QelList_QelTcpConnectionPtrIterator next = it;
            QelList_QelTcpConnectionPtrIteratorIncrement(&next);
            // From here RaiseEvent leaves this connection alone, even if its last flag arrives
            // now.
            connection->expired = true;
            QelList_QelTcpConnectionPtrSpliceOne(&expired, QelList_QelTcpConnectionPtrEnd(&expired),
                                                 &t->destroyed, it);
            it = next;
        }
    }
    while (!QelList_QelTcpConnectionPtrEmpty(&expired))
    {
        QelTcpConnection* c = *QelList_QelTcpConnectionPtrFront(&expired);
        QelList_QelTcpConnectionPtrPopFront(&expired);
        {
            // Also waits for a thread that still holds the mutex, such as FinishDestroyed just
            // after putting the connection in the list. The lock ends before FreeConnection
            // destroys the mutex.
            QelMutexLocker lock(&c->mutex);
            if (!all)
            {
                char text[QEL_SOCKETADDRESS_STRING_SIZE];
                QelSocketAddressAsStr(&c->remoteAddress, text, sizeof(text));
                // The flags tell which side was late. With 13 (1+4+8) everything was sent but the
                // peer never closed; with 14 (2+4+8) the sender never finished.
                QEL_LOG_WARNING(
                    Category(),
                    "Graceful shutdown with %s failed. %s. Closing "
                    "connection %p.",
                    text, (c->waitFlags & kSenderClosed) ? "Remote end left open" : "Send blocked",
                    static_cast<void*>(c));
            }
            c->state = QEL_TCPCONNECTIONSTATE_EXPIRED;
            c->destroyedEntry = nullptr;
        }
        FreeConnection(c);
    }
    QelList_QelTcpConnectionPtrDestruct(&expired);
}

// ---------------------------------------------------------------- listening sockets

bool OpenServer(QelTcpTransport* t, QelSocket* socket, const QelSocketAddress* address,
                uint16_t port)
{
    QelSocketAddress local;
    QelSocketAddressConstructCopyWithPort(&local, address, port);
    // Looks at the port of the address, not at the port argument, so reuse applies only to a port
    // asked for explicitly and never to one picked from a range.
    const bool reuse = t->reuseAddress && QelSocketAddressGetPort(address) != 0;
    return QelSocketConstructTcpServer(socket, &local, reuse) != nullptr;
}

// Opens the listening socket on a port of the range.
bool OpenServerSocket(QelTcpTransport* t, QelSocket* socket, const QelSocketAddress* address,
                      uint16_t minPort, uint16_t maxPort)
{
    // A port in the address wins and is the only one tried. Otherwise a range of one port is used
    // as it is, the full range 0 to 65535 leaves the choice to the system, and any other range
    // starts at a random port.
    const uint16_t own = QelSocketAddressGetPort(address);
    uint16_t port;
    bool random = false;
    if (own != 0 || minPort == maxPort)
        port = own != 0 ? own : minPort;
    else if (minPort == 0 && maxPort == 65535)
        port = 0; // the system picks
    else if (!QelTransportRandomPort_(minPort, maxPort, &port))
        return false;
    else
        random = true;
    if (OpenServer(t, socket, address, port))
        return true;
    // Without a random start there was just one candidate, so its failure is final.
    if (!random)
        return false;
    // For 5000 to 5003 the range is 4, giving up to 4 further tries; for 10000 to 10999 it is
    // 1000, cut to 64. The sum is computed as int and cannot overflow 16 bits.
    const int range = maxPort - minPort + 1;
    for (int i = 0; i < (range < kMaxExtraPorts ? range : kMaxExtraPorts); ++i)
    {
        port = QelTransportNextPort_(port, minPort, maxPort);
        if (OpenServer(t, socket, address, port))
            return true;
    }
    return false;
}

void OnAccept(QelSocketListener*, void* data)
{
    auto* s = static_cast<QelTcpSocket*>(data);
    QEL_ASSERT(!s->activeOnly);
    QelTcpTransport* t = s->transport;
    // Allocated before accepting, so that without memory the peer's connection is left waiting in
    // the listening socket rather than accepted and lost.
    auto* c = Allocate<QelTcpConnection>(t->allocator);
    if (!c)
        return;
    // No timer watches the lingering connections. They are checked when a connection is accepted
    // or created, so one can stay longer than its 10 seconds on an idle transport.
    ExpireLingering(t, false);
    QelSocketStatus status = QEL_SOCKETSTATUS_OK;
    if (!QelSocketConstructAccept(&c->socket, &s->listenSocket, &c->remoteAddress, &status))
    {
        // A readiness report with nobody waiting after all is no failure.
        if (status != QEL_SOCKETSTATUS_WOULD_BLOCK && status != QEL_SOCKETSTATUS_INTERRUPTED)
            QEL_LOG_ERROR(Category(), "Accept failed. %s", QelSocketStatusToStr(status));
        Free(t->allocator, c);
        return;
    }
    if (!ConstructConnection(c, s, true))
    {
        QelSocketDestruct(&c->socket);
        Free(t->allocator, c);
        return;
    }
    void* userData = nullptr;
    if (s->receiver)
        userData = QelTransportReceiverNewConnection(s->receiver, &s->base, &c->base, &t->base);
    // Null user data is the receiver's refusal, and a missing receiver counts as one. The
    // connection was fully built by now, so FreeConnection is the right way out.
    if (!userData)
    {
        FreeConnection(c);
        return;
    }
    c->userData = userData;
    // Last step: events may run on the engine thread from here on, and they use the user data
    // stored above.
    QelSocketEngineAddListener(c->engine->engine, &c->listener);
}

// ---------------------------------------------------------------- transport slots

QelTransportSocket* CreateSocket(QelTransport* transport, const QelTransportAddress* address)
{
    QelTcpTransport* t = TransportOf(transport);
    auto* s = Allocate<QelTcpSocket>(t->allocator);
    if (!s)
        return nullptr;
    QelTransportSocketConstructBase(&s->base, &kSocketTable);
    s->transport = t;
    // No address at all is a socket without a local address: it only connects.
    const QelSocketAddress* local = address ? QelTransportAddressGetAddress(address) : nullptr;
    const QelTransportAddressConnectionMode* mode =
        address ? QelTransportAddressGetConnectionMode(address) : nullptr;
    s->hasLocalAddress = local != nullptr;
    // A socket listens only if it has a local address and that address is not marked active.
    s->activeOnly = !local || (mode && *mode == QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
    if (local)
        QelSocketAddressConstructCopyWithPort(&s->localAddress, local, 0);
    else
        QelSocketAddressConstructDefault(&s->localAddress);
    if (!s->activeOnly)
    {
        const uint16_t minPort = QelTransportAddressGetMinPort(address);
        const uint16_t maxPort = QelTransportAddressGetMaxPort(address);
        QEL_ASSERT(minPort <= maxPort);
        if (!OpenServerSocket(t, &s->listenSocket, local, minPort, maxPort))
        {
            QelTransportSocketDestructBase(&s->base);
            Free(t->allocator, s);
            return nullptr;
        }
        // Never blocks the engine thread on a connection that went away.
        QelSocketSetNonblockingMode(&s->listenSocket);
        // Prepared but not yet added to an engine. Start does that once the receiver is known, so
        // no connection is accepted before.
        QelSocketListenerConstruct(&s->listener, &s->listenSocket);
        QelSocketListenerSetCallback(&s->listener, OnAccept,
                                     QEL_SOCKET_LISTENER_CONDITION_ACCEPTING, s);
    }
    s->receiver = nullptr;
    s->engine = PickEngine(t);
    // Active-only sockets are counted as well, and DestroySocket counts them down again in the
    // same way.
    Count(t, &s->engine->listeners, 1);
    s->precedence = QEL_TRANSPORT_PRECEDENCE_NOT_SET;
    return &s->base;
}

void DestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    QelTcpTransport* t = TransportOf(transport);
    QelTcpSocket* s = SocketOf(socket);
    Count(t, &s->engine->listeners, -1);
    if (!s->activeOnly)
    {
        // The listener goes before the socket it watches is closed.
        QelSocketListenerDestruct(&s->listener);
        QelSocketDestruct(&s->listenSocket);
    }
    QelTransportSocketDestructBase(&s->base);
    Free(t->allocator, s);
}

// ICE binds the sockets of a stream's components in pairs and gives no
// second address: the second socket is then made like the first, on the
// next port when the first asks for a port of its own.
bool CreateSocketPair(QelTransport* transport, const QelTransportAddress* address1,
                      const QelTransportAddress* address2, QelTransportSocket** out1,
                      QelTransportSocket** out2)
{
    *out1 = *out2 = nullptr;
    // Without a second address the first serves for both, which works unchanged when its port is
    // 0, since each socket then picks its own. A first port of 5000 leads to 5001 for the second,
    // and 65535 fails because it has no next port.
    const QelTransportAddress* second = address2 ? address2 : address1;
    QelTransportAddress next;
    bool haveNext = false;
    const QelSocketAddress* local = address1 ? QelTransportAddressGetAddress(address1) : nullptr;
    if (!address2 && local && QelSocketAddressGetPort(local) != 0)
    {
        if (QelSocketAddressGetPort(local) == 65535 ||
            !QelTransportAddressConstructCopy(&next, address1))
            return false;
        haveNext = true;
        QelSocketAddress nextPort;
        QelSocketAddressConstructCopyWithPort(
            &nextPort, local, static_cast<uint16_t>(QelSocketAddressGetPort(local) + 1));
        const bool set = QelTransportAddressSetAddress(&next, &nextPort);
        QelSocketAddressDestruct(&nextPort);
        if (!set)
        {
            QelTransportAddressDestruct(&next);
            return false;
        }
        second = &next;
    }
    QelTransportSocket* s1 = CreateSocket(transport, address1);
    QelTransportSocket* s2 = s1 ? CreateSocket(transport, second) : nullptr;
    if (haveNext)
        QelTransportAddressDestruct(&next);
    // Both sockets or none: if the second fails, the first is destroyed and both outputs stay
    // null.
    if (!s2)
    {
        if (s1)
            DestroySocket(transport, s1);
        return false;
    }
    *out1 = s1;
    *out2 = s2;
    return true;
}

// ---------------------------------------------------------------- socket slots

void Start(QelTransportSocket* socket, QelTransportReceiver* receiver)
{
    QelTcpSocket* s = SocketOf(socket);
    // Stored before the listener is added, because OnAccept reads it on the engine thread and
    // refuses connections while it is null.
    s->receiver = receiver;
    if (!s->activeOnly)
        QelSocketEngineAddListener(s->engine->engine, &s->listener);
}

void Stop(QelTransportSocket* socket)
{
    QelTcpSocket* s = SocketOf(socket);
    if (!s->activeOnly)
        QelSocketListenerDestruct(&s->listener); // detaches
    // Cleared only after the listener is detached, so that an accept event does not lose its
    // receiver halfway.
    s->receiver = nullptr;
}

QelTransportConnection* CreateConnection(QelTransportSocket* socket,
                                         const QelTransportAddress* remoteAddress, void* userData,
                                         QelConnectionStatus* status)
{
    QelTcpSocket* s = SocketOf(socket);
    QelTcpTransport* t = s->transport;
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    const QelSocketAddress* remote = QelTransportAddressGetAddress(remoteAddress);
    if (!remote)
        return nullptr;
    auto* c = Allocate<QelTcpConnection>(t->allocator);
    if (!c)
        return nullptr;
    ExpireLingering(t, false);
    c->remoteAddress = *remote;
    // The stored local address has port 0, so each connection is bound to that address with a port
    // chosen by the system. Without a local address, only the address family has to match, and it
    // is taken from the remote side.
    QelSocket* opened =
        s->hasLocalAddress
            ? QelSocketConstructTcpClient(&c->socket, &s->localAddress)
            : QelSocketConstructTcpClientAny(&c->socket, QelIpAddressGetFamily(&remote->ipAddress));
    if (!opened)
    {
        Free(t->allocator, c);
        return nullptr;
    }
    if (!ConstructConnection(c, s, false))
    {
        QelSocketDestruct(&c->socket);
        Free(t->allocator, c);
        return nullptr;
    }
    c->userData = userData;
    // The listener joins the engine before the connect starts, but without a callback for it. That
    // one is installed further down, after the status is stored.
    QelSocketEngineAddListener(c->engine->engine, &c->listener);
    QelSocketStatus started = QelSocketConnect(&c->socket, remote);
    QEL_LOG_INFO(Category(), "TCP connection %p: Connect initiated: %s", static_cast<void*>(c),
                 QelSocketStatusToStr(started));
    QelConnectionStatus result;
    // Even an immediate success goes through OnConnected, which starts the reading and reports
    // ConnectComplete to the receiver.
    if (started == QEL_SOCKETSTATUS_OK)
        result = QEL_CONNECTIONSTATUS_CONNECTED;
    else if (started == QEL_SOCKETSTATUS_WOULD_BLOCK || started == QEL_SOCKETSTATUS_IN_PROGRESS)
        result = QEL_CONNECTIONSTATUS_INPROGRESS;
    else
    {
        FreeConnection(c);
        return nullptr;
    }
    {
        // Stored before OnConnected is installed; done later, it could overwrite the outcome that
        // OnConnected has already written.
        QelMutexLocker lock(&c->mutex);
        c->status = result;
    }
    QelSocketListenerSetCallback(&c->listener, OnConnected, QEL_SOCKET_LISTENER_CONDITION_CONNECTED,
                                 c);
    *status = result;
    return &c->base;
}

void DestroyConnection(QelTransportSocket*, QelTransportConnection* connection)
{
    QelTcpConnection* c = ConnectionOf(connection);
    QEL_LOG_INFO(Category(), "TCP connection %p: destroying", static_cast<void*>(c));
    // Keeps a connect result that has not been handled yet from starting OnConnected during the
    // destruction.
    QelSocketListenerSetCallback(&c->listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_CONNECTED,
                                 nullptr);
    QelMutexLock(&c->mutex);
    const QelConnectionStatus remembered = c->status;
    c->status = QEL_CONNECTIONSTATUS_CLOSED;
    c->state = QEL_TCPCONNECTIONSTATE_DESTROYING;
    const bool onCallbackThread =
        c->callbackThreadRecorded && pthread_equal(c->callbackThread, pthread_self());
    // Waiting for the callback from inside it would never end, so the final steps are left to
    // LeaveCallback.
    const bool deferred = onCallbackThread && c->callbackDepth > 0;
    // Not done when deferred: OnConnected may be the running callback, and it still needs the
    // connection to raise this flag itself.
    if (!deferred)
        c->waitFlags |= kConnectFinished;
    const bool waitForCallback = c->callbackThreadRecorded && !onCallbackThread;
    // Released before the wait below, since LeaveCallback needs the mutex to reach the point where
    // it releases the semaphore.
    QelMutexUnlock(&c->mutex);
    // CLOSED here means that ShutDown, a failed connect or the sender itself has already closed
    // the sender.
    if (remembered != QEL_CONNECTIONSTATUS_CLOSED)
        QelAsyncSenderClose(&c->sender);
    if (waitForCallback)
        QelSemaphoreAcquire_(&c->callbackSemaphore); // no callback of it runs from now on
    {
        QelMutexLocker lock(&c->transport->mutex);
        // Raised before kDestroyed is set. The connection cannot be freed until then, so the
        // matching decrement in FreeConnection comes after this.
        ++c->transport->unfreed;
    }
    QelMutexLock(&c->mutex);
    c->ownerDone = true;
    // Example: with sending, receiving and connecting all finished, 11 becomes 15 and
    // FinishDestroyed frees at once. If the peer has not closed yet, 9 becomes 13 and the
    // connection lingers.
    c->waitFlags |= kDestroyed;
    if (deferred)
    {
        c->state = QEL_TCPCONNECTIONSTATE_DEFERRED; // the callback's return finishes
        QelMutexUnlock(&c->mutex);
        return;
    }
    FinishDestroyed(c);
}

bool ToTransportAddress(QelTcpTransport* t, const QelSocketAddress* socketAddress,
                        QelTransportAddress* address)
{
    return QelTransportAddressConstructFromSocketAddress(address, &t->base, socketAddress) !=
           nullptr;
}

bool SocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address)
{
    QelTcpSocket* s = SocketOf(socket);
    // There is no listening socket to ask, so the stored address with port 0 is reported, or a
    // default one, marked active.
    if (s->activeOnly)
    {
        bool built =
            s->hasLocalAddress
                ? ToTransportAddress(s->transport, &s->localAddress, address)
                : QelTransportAddressConstructDefault(address, &s->transport->base) != nullptr;
        return built && QelTransportAddressSetConnectionMode(
                            address, QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
    }
    // Asks the socket itself, so the caller learns the actual port even when the system or the
    // range search chose it.
    QelSocketAddress bound;
    if (QelSocketGetLocalAddr(&s->listenSocket, &bound) != QEL_SOCKETSTATUS_OK)
        return false;
    return ToTransportAddress(s->transport, &bound, address);
}

bool SocketGetPrecedence(QelTransportSocket* socket, int32_t* precedence)
{
    QelTcpSocket* s = SocketOf(socket);
    // A value set through this socket is returned from memory; otherwise the listening socket is
    // asked, and an active-only socket has no answer.
    if (s->precedence != QEL_TRANSPORT_PRECEDENCE_NOT_SET)
    {
        *precedence = s->precedence;
        return true;
    }
    if (s->activeOnly)
        return false;
    return QelSocketGetPrecedence(&s->listenSocket, precedence) == QEL_SOCKETSTATUS_OK;
}

bool SocketSetPrecedence(QelTransportSocket* socket, int32_t precedence)
{
    QelTcpSocket* s = SocketOf(socket);
    // The value is remembered only if the listening socket took it. It applies to connections made
    // afterwards; existing ones keep theirs.
    if (!s->activeOnly &&
        QelSocketSetPrecedence(&s->listenSocket, precedence) != QEL_SOCKETSTATUS_OK)
        return false;
    s->precedence = precedence;
    return true;
}

bool CheckAddressCompatibility(QelTransportSocket* socket, const QelTransportAddress* remote)
{
    QelTcpSocket* s = SocketOf(socket);
    // Without a local address any remote address fits, because CreateConnection then opens a
    // socket of the remote family.
    if (!s->hasLocalAddress)
        return true;
    const QelSocketAddress* r = QelTransportAddressGetAddress(remote);
    return r && QelIpAddressGetFamily(&r->ipAddress) ==
                    QelIpAddressGetFamily(&s->localAddress.ipAddress);
}

// ---------------------------------------------------------------- connection slots

QelConnectionStatus GetStatus(QelTransportConnection* connection)
{
    QelTcpConnection* c = ConnectionOf(connection);
    QelMutexLocker lock(&c->mutex);
    return c->status;
}

void ShutDown(QelTransportConnection* connection)
{
    QelTcpConnection* c = ConnectionOf(connection);
    QEL_LOG_INFO(Category(), "TCP connection %p: Shutting down.", static_cast<void*>(c));
    {
        QelMutexLocker lock(&c->mutex);
        // Reported as closed at once, although the sender may still be closing. The state stays
        // ALIVE, so the receiver still gets incoming data and the end of the stream.
        c->status = QEL_CONNECTIONSTATUS_CLOSED;
    }
    QelAsyncSenderClose(&c->sender);
}

bool Send(QelTransportConnection* connection, const void* data, size_t length)
{
    return QelAsyncSenderSend(&ConnectionOf(connection)->sender, data, length);
}

bool SendMsg(QelTransportConnection* connection, const struct iovec* buffers, size_t count)
{
    return QelAsyncSenderSendMsg(&ConnectionOf(connection)->sender, buffers, count);
}

bool GetLocalAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    QelTcpConnection* c = ConnectionOf(connection);
    QelSocketAddress bound;
    if (QelSocketGetLocalAddr(&c->socket, &bound) != QEL_SOCKETSTATUS_OK)
        return false;
    return ToTransportAddress(c->transport, &bound, address);
}

bool GetRemoteAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    QelTcpConnection* c = ConnectionOf(connection);
    // Uses the address stored when the connection was made, so it does not depend on the state of
    // the socket.
    return ToTransportAddress(c->transport, &c->remoteAddress, address);
}

size_t GetRemoteAddressStr(QelTransportConnection* connection, char* buffer, size_t size)
{
    return QelSocketAddressAsStr(&ConnectionOf(connection)->remoteAddress, buffer, size);
}

QelSocket* ConnectionSocket(QelTransportConnection* connection)
{
    return &ConnectionOf(connection)->socket;
}

typedef QelTransportSocketOptions_<QelTransportConnection, ConnectionSocket> Options;

bool GetBackgroundable(QelTransportConnection* connection, bool* backgroundable)
{
    return QelSocketGetBackgroundable(ConnectionSocket(connection), backgroundable) ==
           QEL_SOCKETSTATUS_OK;
}

bool SetBackgroundable(QelTransportConnection* connection, bool backgroundable)
{
    return QelSocketSetBackgroundable(ConnectionSocket(connection), backgroundable) ==
           QEL_SOCKETSTATUS_OK;
}

// The entries of these tables are matched by position, so their order must follow the members of
// the plug-in structs; null marks a slot this transport does not fill.
const QelTransportPlugIn kTransportTable = {
    CreateSocket,
    CreateSocketPair,
    DestroySocket,
    QelTransportIpConstructDefaultAddress_,
    QelTransportIpConstructAddressFromSocketAddress_,
    QelTransportIpConstructAddressFromString_,
    nullptr,
    nullptr,
    nullptr,
    "TCP",
    1,
    0,
    0,
};

const QelTransportSocketPlugIn kSocketTable = {
    Start,
    Stop,
    CreateConnection,
    DestroyConnection,
    SocketGetLocalAddress,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SocketGetPrecedence,
    SocketSetPrecedence,
    CheckAddressCompatibility,
};

const QelTransportConnectionPlugIn kConnectionTable = {
    GetStatus,
    ShutDown,
    Send,
    SendMsg,
    GetLocalAddress,
    GetRemoteAddress,
    GetRemoteAddressStr,
    Options::GetSendBufferSize,
    Options::SetSendBufferSize,
    Options::GetRecvBufferSize,
    Options::SetRecvBufferSize,
    Options::GetPrecedence,
    Options::SetPrecedence,
    GetBackgroundable,
    SetBackgroundable,
};

} // namespace

QelTcpTransport* QelTcpTransportConstruct(QelTcpTransport* transport, QelSocketEngine* engine,
                                          QelAllocator* allocator)
{
    return QelTcpTransportConstructEx(transport, &engine, 1, allocator);
}

QelTcpTransport* QelTcpTransportConstructEx(QelTcpTransport* t, QelSocketEngine** engines,
                                            size_t engineCount, QelAllocator* allocator)
{
    if (engineCount == 0)
        return nullptr;
    // Among other things this starts unfreed at 0, which the destructor waits to see again.
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    t->allocator = allocator;
    t->engines =
        QelTransportEnginesConstruct_<QelTcpTransportEngine>(allocator, engines, engineCount);
    if (!t->engines)
        return nullptr;
    t->engineCount = engineCount;
    if (!QelMutexConstruct(&t->statisticsMutex))
    {
        QelTransportEnginesDestruct_(allocator, t->engines, engineCount);
        return nullptr;
    }
    if (!QelMutexConstruct(&t->mutex))
    {
        QelMutexDestruct(&t->statisticsMutex);
        QelTransportEnginesDestruct_(allocator, t->engines, engineCount);
        return nullptr;
    }
    QelList_QelTcpConnectionPtrConstructDefault(&t->destroyed, allocator);
    t->reuseAddress = false;
    QelTransportConstructBase(&t->base, &kTransportTable);
    return t;
}

void QelTcpTransportDestruct(QelTcpTransport* t)
{
    // Each round frees what lingers and then checks unfreed, as a connection may still be on its
    // way into the list or being freed on another thread. Only connections passed to
    // DestroyConnection are counted, so the owner must have destroyed all of its connections
    // before this call.
    for (;;)
    {
        ExpireLingering(t, true);
        {
            QelMutexLocker lock(&t->mutex);
            if (t->unfreed == 0)
                break;
        }
        // A connection finishing on an engine thread, or about to linger.
        std::this_thread::yield();
    }
    QelList_QelTcpConnectionPtrDestruct(&t->destroyed);
    QelMutexDestruct(&t->mutex);
    QelMutexDestruct(&t->statisticsMutex);
    QelTransportEnginesDestruct_(t->allocator, t->engines, t->engineCount);
    QelTransportDestructBase(&t->base);
}

QelTransport* QelTcpTransportGetTransport(QelTcpTransport* t)
{
    return &t->base;
}

void QelTcpTransportSetReuseAddr(QelTcpTransport* t, bool reuse)
{
    // Read without a lock each time a listening socket is opened; sockets that are already open
    // keep their setting.
    t->reuseAddress = reuse;
}
